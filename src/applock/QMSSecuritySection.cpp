// The security section: its controls and their state, the sheet mechanism, the master password
// (set, change, remove), console verification, Touch ID unlock, the lock timeout, the default
// unlock method and "Lock Now". One-time codes and recovery codes are in QMSSecuritySectionOTP.cpp.

#include "applock/QMSSecuritySection.h"

#include "model/QMSKeychain.h"

#include <algorithm>
#include <cmath>

#include "applock/QMSAppSecurity.h"
#include "model/QMSKeychain.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Font.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/NotificationCenter.h"
#include "shell/QMSToast.h"

using appkit::Button;
using appkit::Rect;
using appkit::TextField;
using foundation::Value;

namespace {

constexpr const char *kConsoleKey = "securityRequireConsoleAuthentication";
// Stored in seconds, although the combo box shows and takes minutes.
constexpr const char *kTimeoutKey = "securityLockTimeoutSeconds";
constexpr const char *kMethodKey = "securityDefaultUnlockMethod";
// Parallel to kMethodTitles, and the index is also the item's place in the pop-up: item 3 is
// stored as "otp". refreshSecurityControls addresses items 2 and 3 by number, so a new order must
// be made in all three places.
constexpr const char *kMethods[] = {"auto", "password", "touchID", "otp"};
constexpr const char *kMethodTitles[] = {QMS_LOCALIZABLE("Automatic"), QMS_LOCALIZABLE("Master Password"), QMS_LOCALIZABLE("Fingerprint"),
                                         QMS_LOCALIZABLE("OTP")};
// Left edge of the section's column. Its rows are 290 wide and end at 888, which is also where the
// "Remove" links end (822 + 66).
constexpr double kLeft = 598;

std::shared_ptr<TextField> sectionLabel(bool bold) {
    // Created empty: refreshLocalizedContent fills in the text, so the first showing and a later
    // change of language take the same path.
    auto label = TextField::labelWithString("");
    if (bold) label->setFont(appkit::Font::boldSystemFont(13));
    return label;
}

std::shared_ptr<Button> pushButton() {
    auto button = Button::withTitle("");
    button->setBezelStyle(appkit::BezelStyle::Rounded);
    return button;
}

// A label (at y + 27, 340 × 18) over a field (at y, 340 × 24) that carries its text for accessibility.
template <class Field>
std::shared_ptr<Field> labelledField(const std::string &label, appkit::View &view, double y) {
    // A field with its label takes up y to y + 45, so sheets stack them 55 apart: with fields at 0
    // and 55, the lower label ends at 45 and leaves a gap of 10.
    auto title = TextField::labelWithString(label);
    title->setFrame({0, y + 27, 340, 18});
    auto field = Field::make(Rect{0, y, 340, 24});
    field->setAccessibilityLabel(label);
    view.addSubview(title);
    view.addSubview(field);
    return field;
}

// Forgets a typed password: the field's value and an editor's copy of it.
void clearPassword(TextField &field) {
    field.abortEditing();
    field.setStringValue("");
}

// The same for every password field under view (a sheet's accessory view).
void clearPasswordFields(const std::shared_ptr<appkit::View> &view) {
    // Null is accepted because an alert may have no accessory view. The walk stops at a password
    // field and otherwise goes down through all subviews.
    if (!view) return;
    if (auto field = std::dynamic_pointer_cast<appkit::SecureTextField>(view)) return clearPassword(*field);
    for (const auto &child : view->subviews()) clearPasswordFields(child);
}

std::shared_ptr<Button> removeButton() {
    auto button = Button::withTitle("");
    button->setBordered(false);
    // Right alignment keeps the word at the column's right edge however long its translation is.
    button->setAlignment(appkit::TextAlignment::Right);
    return button;
}

// A borderless "Remove" beside its check box reads as a link, not as a label: its title is drawn
// in the link colour (dimmed like any title while the button is disabled).
void setLinkTitle(Button &button, const std::string &title) {
    appkit::TextAttributes attributes;
    attributes.font = button.font();
    attributes.foregroundColor = appkit::Color::linkColor();
    button.setAttributedTitle(appkit::AttributedString(title, attributes));
    button.setAccessibilityLabel(title);
}

}  // namespace

std::shared_ptr<QMSSecuritySection> QMSSecuritySection::make(std::shared_ptr<QMSAppConfig> config, std::weak_ptr<QMSAppLockController> lock) {
    // The section must be owned by a shared_ptr: actions take weak_from_this, which would be empty
    // otherwise and make every button do nothing, and buildInPane calls shared_from_this, which
    // would throw.
    return std::make_shared<QMSSecuritySection>(std::move(config), std::move(lock));
}

// The lock controller is held weakly, so each use has to expect that it is gone.
QMSSecuritySection::QMSSecuritySection(std::shared_ptr<QMSAppConfig> config, std::weak_ptr<QMSAppLockController> lock)
    : config_(std::move(config)), lock_(std::move(lock)) {}

QMSSecuritySection::~QMSSecuritySection() {
    // A sheet left open outlives the section only without the passwords typed into it.
    if (activeSecurityAlert_) clearPasswordFields(activeSecurityAlert_->accessoryView());
    // The removal sheet is no alert and has its field in a member of its own, so it is cleared
    // separately.
    if (removePasswordField_) clearPassword(*removePasswordField_);
}

// Wraps a method as a button action. The section owns the buttons, so the action holds it weakly
// to avoid a cycle; a click after the section's end does nothing. While run executes, the locked
// pointer keeps the section alive even if the handler drops its last other owner.
appkit::Action QMSSecuritySection::action(const char *name, std::function<void(QMSSecuritySection &)> run) {
    std::weak_ptr<QMSSecuritySection> weak = weak_from_this();
    return appkit::Action(name, [weak, run](appkit::Object *) {
        if (auto self = weak.lock()) run(*self);
    });
}

std::shared_ptr<appkit::Window> QMSSecuritySection::paneWindow() const {
    // The result is null once the pane is gone or while it sits in no window, so callers that open
    // sheets test it first.
    auto pane = pane_.lock();
    return pane ? pane->window() : nullptr;
}

void QMSSecuritySection::postSecurityChange() {
    // Callers post after the new state is stored, so a receiver that reads the settings at once
    // sees the new values.
    foundation::NotificationCenter::defaultCenter().post(QMSAppSecurityDidChangeNotification, this);
}

// Changes one setting in memory and on disk, or neither. When the save fails the former value is
// put back; a key that had none gets whenAbsent instead of a null. For example, turning console
// verification off for the first time finds no stored value, and a failed save leaves true in
// memory. Without a configuration it reports failure like a failed save.
bool QMSSecuritySection::storeSetting(const char *key, Value value, Value whenAbsent) {
    if (!config_) return false;
    const Value previous = config_->configForKey(key);
    config_->setConfigForKey(key, std::move(value));
    if (config_->saveConfig()) return true;
    config_->setConfigForKey(key, previous.isNull() ? whenAbsent : previous);
    return false;
}

// ---- Controls -------------------------------------------------------------------------------------

void QMSSecuritySection::buildInPane(appkit::View &pane) {
    // The pane must already be owned by a shared_ptr. It is kept weakly, as the pane's owner
    // decides how long it lives.
    pane_ = std::static_pointer_cast<appkit::View>(pane.shared_from_this());
    securitySectionLabel = sectionLabel(true);
    masterPasswordLabel = sectionLabel(false);
    masterPasswordButton = pushButton();
    masterPasswordButton->setAction(action("editMasterPassword:", [](QMSSecuritySection &s) { s.editMasterPassword(); }));
    removeMasterPasswordButton = pushButton();
    removeMasterPasswordButton->setAction(action("removeMasterPassword:", [](QMSSecuritySection &s) { s.removeMasterPassword(); }));
    otpButton = Button::checkbox("");
    otpButton->setAction(action("toggleOTP:", [](QMSSecuritySection &s) { s.toggleOTP(); }));
    // The link runs the same toggle as its check box. It is shown only while the box is on, so
    // pressing it means turning the unlock off.
    removeOTPButton = removeButton();
    removeOTPButton->setAction(action("toggleOTP:", [](QMSSecuritySection &s) { s.toggleOTP(); }));
    biometricButton = Button::checkbox("");
    biometricButton->setAction(action("toggleBiometric:", [](QMSSecuritySection &s) { s.toggleBiometric(); }));
    removeBiometricButton = removeButton();
    removeBiometricButton->setAction(action("toggleBiometric:", [](QMSSecuritySection &s) { s.toggleBiometric(); }));
    requireConsoleAuthenticationButton = Button::checkbox("");
    requireConsoleAuthenticationButton->setLineBreakMode(appkit::LineBreakMode::ByWordWrapping);
    requireConsoleAuthenticationButton->setAction(
        action("toggleConsoleAuthentication:", [](QMSSecuritySection &s) { s.toggleConsoleAuthentication(); }));
    lockTimeoutLabel = TextField::wrappingLabelWithString("");
    lockTimeoutLabel->setMaximumNumberOfLines(2);
    lockTimeoutComboBox = appkit::ComboBox::make({kLeft, 0, 180, 32});
    lockTimeoutComboBox->addItemsWithObjectValues({std::begin(kTimeoutItems), std::end(kTimeoutItems)});
    // The combo box reports through its delegate, in comboBoxSelectionDidChange and
    // controlTextDidEndEditing, instead of through an action like the buttons.
    lockTimeoutComboBox->setDelegate(std::static_pointer_cast<appkit::ComboBoxDelegate>(shared_from_this()));
    lockTimeoutUnitLabel = sectionLabel(false);
    defaultUnlockMethodLabel = sectionLabel(false);
    defaultUnlockMethodPopUp = appkit::PopUpButton::make({kLeft, 0, 290, 32});
    // refreshSecurityControls enables the items one by one; automatic enabling would override its
    // choices.
    defaultUnlockMethodPopUp->setAutoenablesItems(false);
    for (const char *title : kMethodTitles) defaultUnlockMethodPopUp->addItemWithTitle(QMSLocalizedString(title));
    defaultUnlockMethodPopUp->setAction(
        action("changeDefaultUnlockMethod:", [](QMSSecuritySection &s) { s.changeDefaultUnlockMethod(); }));
    lockNowButton = pushButton();
    lockNowButton->setAction(action("lockNow:", [](QMSSecuritySection &s) { s.lockNow(); }));

    for (const std::shared_ptr<appkit::View> &view : std::initializer_list<std::shared_ptr<appkit::View>>{
             securitySectionLabel, masterPasswordLabel, masterPasswordButton, removeMasterPasswordButton, otpButton, removeOTPButton,
             biometricButton, removeBiometricButton, requireConsoleAuthenticationButton, lockTimeoutLabel, lockTimeoutComboBox,
             lockTimeoutUnitLabel, defaultUnlockMethodLabel, defaultUnlockMethodPopUp, lockNowButton}) {
        // Rows keep their distance to the pane's top edge when it is resized.
        view->setAutoresizingMask(appkit::Autoresizing::MinYMargin);
        pane.addSubview(view);
    }
    // Comes last because it touches every control made above: it sets the texts, places the
    // timeout rows and then fills in the state.
    refreshLocalizedContent();
}

void QMSSecuritySection::layoutInPane(appkit::View &pane) {
    // Coordinates grow upwards, so fromTop is the distance from the pane's top to a row's bottom
    // edge. In a pane 600 high the master password button gets y = 600 - 119 = 481 and reaches up
    // to 513.
    const double h = pane.frame().height();
    auto row = [&](const std::shared_ptr<appkit::View> &view, double fromTop, double x, double width, double height) {
        view->setFrame({x, h - fromTop, width, height});
    };
    row(securitySectionLabel, 41, kLeft, 290, 16);
    row(masterPasswordLabel, 78, kLeft, 290, 16);
    row(masterPasswordButton, 119, kLeft, 290, 32);
    row(removeMasterPasswordButton, 157, kLeft, 290, 32);
    row(otpButton, 203, kLeft, 218, 24);
    row(removeOTPButton, 203, 822, 66, 24);
    row(biometricButton, 239, kLeft, 218, 24);
    row(removeBiometricButton, 239, 822, 66, 24);
    row(requireConsoleAuthenticationButton, 279, kLeft, 290, 32);
    // The remaining rows depend on how many lines the timeout label needs, so they are placed by a
    // method that can also run alone when the texts change.
    layoutSecurityTimeoutControls();
}

void QMSSecuritySection::layoutSecurityTimeoutControls() {
    auto pane = pane_.lock();
    // Can be reached before the controls exist or after the pane is gone; there is nothing to
    // place then.
    if (!pane || !lockTimeoutLabel) return;
    const double h = pane->frame().height();
    const appkit::Font font = lockTimeoutLabel->font();
    const double needed = appkit::TextMetrics::shared().wrappedHeight(lockTimeoutLabel->stringValue(), font, 290);
    // The label is 18 high for one line and 34 for two, with its top fixed at h - 295. The extra
    // 16 goes into d and moves every row below down: the combo box sits at h - 349 or at h - 365.
    const double labelHeight = needed > 19 ? 34 : 18, d = labelHeight - 18;
    lockTimeoutLabel->setFrame({kLeft, h - 295 - labelHeight, 290, labelHeight});
    lockTimeoutComboBox->setFrame({kLeft, h - 349 - d, 180, 32});
    // Centred on the combo box: that spans h - 349 to h - 317 and this h - 341 to h - 325, both
    // with their middle at h - 333.
    lockTimeoutUnitLabel->setFrame({788, h - 341 - d, 100, 16});
    defaultUnlockMethodLabel->setFrame({kLeft, h - 380 - d, 290, 18});
    defaultUnlockMethodPopUp->setFrame({kLeft, h - 418 - d, 290, 32});
    lockNowButton->setFrame({kLeft, h - 461 - d, 290, 32});
}

void QMSSecuritySection::refreshLocalizedContent() {
    // Before buildInPane there are no controls to fill.
    if (!securitySectionLabel) return;
    securitySectionLabel->setStringValue(QMSLocalizedString("Security"));
    masterPasswordLabel->setStringValue(QMSLocalizedString("Master Password"));
    removeMasterPasswordButton->setTitle(QMSLocalizedString("Remove Master Password..."));
    otpButton->setTitle(QMSLocalizedString("Use OTP to Unlock"));
    setLinkTitle(*removeOTPButton, QMSLocalizedString("Remove"));
    biometricButton->setTitle(QMSLocalizedString("Use Fingerprint to Unlock"));
    setLinkTitle(*removeBiometricButton, QMSLocalizedString("Remove"));
    requireConsoleAuthenticationButton->setTitle(QMSLocalizedString("Require authentication to open Console or SFTP"));
    lockTimeoutLabel->setStringValue(QMSLocalizedString("Auto-lock after"));
    lockTimeoutUnitLabel->setStringValue(QMSLocalizedString("minutes"));
    defaultUnlockMethodLabel->setStringValue(QMSLocalizedString("Default Unlock Method"));
    // A new text may wrap where the old one did not, so the rows below the label are placed again.
    layoutSecurityTimeoutControls();
    // Items are retitled in place, not rebuilt, so their order and indexes stay as kMethods needs
    // them.
    for (int i = 0; i < 4; ++i) defaultUnlockMethodPopUp->itemAtIndex(i)->setTitle(QMSLocalizedString(kMethodTitles[i]));
    lockNowButton->setTitle(QMSLocalizedString("Lock Now"));
    refreshSecurityControls();
}

void QMSSecuritySection::refreshSecurityControls() {
    // Brings the controls in line with the stored state. It also serves as the undo for a refused
    // click: a check box flips by itself when clicked, and this sets it back to what is really
    // stored.
    if (!masterPasswordButton) return;
    // Only a master password whose item was read counts as set here; one the keyring cannot
    // tell about is shown as such, with nothing to change, remove or lock meanwhile.
    const auto state = QMSAppSecurity::masterPasswordState();
    const bool m = state == QMSAppSecurity::MasterPasswordState::Set;
    const bool unavailable = state == QMSAppSecurity::MasterPasswordState::Unavailable;
    const bool o = m && QMSAppSecurity::isOTPEnabled();
    // Kept apart from availability, because the unlock can be switched on while no fingerprint
    // device is available. The check box then stays visible and usable, so that it can be switched
    // off, whereas the pop-up's fingerprint item needs both.
    const bool b = QMSAppSecurity::isBiometricEnabled();
    const bool a = QMSAppSecurity::isBiometricAvailable();
    masterPasswordButton->setTitle(unavailable ? QMSLocalizedString("Keyring Unavailable")
                                   : m         ? QMSLocalizedString("Change Master Password...")
                                               : QMSLocalizedString("Set Master Password..."));
    masterPasswordButton->setEnabled(!unavailable);
    removeMasterPasswordButton->setEnabled(m);
    otpButton->setEnabled(m);
    otpButton->setOn(o);
    removeOTPButton->setHidden(!otpButton->isOn());
    requireConsoleAuthenticationButton->setEnabled(m);
    const Value console = config_ ? config_->configForKey(kConsoleKey) : Value();
    // A missing value counts as on, matching the default that toggleConsoleAuthentication uses.
    requireConsoleAuthenticationButton->setOn(m && console.boolValue(true));
    biometricButton->setHidden(!(a || b));
    biometricButton->setEnabled((a || b) && m);
    biometricButton->setOn(m && b);
    removeBiometricButton->setHidden(!(m && b));

    defaultUnlockMethodPopUp->setEnabled(m);
    defaultUnlockMethodPopUp->itemAtIndex(0)->setEnabled(true);
    defaultUnlockMethodPopUp->itemAtIndex(1)->setEnabled(true);
    defaultUnlockMethodPopUp->itemAtIndex(2)->setEnabled(a && b);
    // Touch ID is offered only where the computer has it, like its box.
    defaultUnlockMethodPopUp->itemAtIndex(2)->setHidden(!(a || b));
    defaultUnlockMethodPopUp->itemAtIndex(3)->setEnabled(o);
    const Value stored = config_ ? config_->configForKey(kMethodKey) : Value();
    std::string method = stored.stringValue("auto");
    // Changes only what is shown. A stored "otp" while codes are off appears as Automatic but
    // stays stored, so the choice returns once codes are on again.
    if ((method == "touchID" && !(a && b)) || (method == "otp" && !o)) method = "auto";
    const auto found = std::find_if(std::begin(kMethods), std::end(kMethods), [&](const char *m) { return method == m; });
    // A stored name that is not in kMethods also falls back to the first item, Automatic.
    defaultUnlockMethodPopUp->selectItemAtIndex(found == std::end(kMethods) ? 0 : int(found - std::begin(kMethods)));

    lockTimeoutComboBox->setEnabled(m);
    lockNowButton->setEnabled(m);

    if (!config_) return;
    const Value storedTimeout = config_->configForKey(kTimeoutKey);
    // The lock's own reading: whole minutes of 1 to 86400 s, anything else 300 s.
    const auto minutes = static_cast<std::int64_t>(QMSAppLockController::lockTimeoutForSetting(storedTimeout)) / 60;
    lockTimeoutComboBox->setStringValue(std::to_string(minutes));
    // The stored value is brought to the form shown: an integer 900 reads as 15 minutes and is
    // left alone, while a value that is not an integer, or differs from minutes * 60, is replaced
    // by that product. Without this the box and the configuration would disagree.
    if (!(storedTimeout.isInteger() && *storedTimeout.asInteger() == minutes * 60)) {
        config_->setConfigForKey(kTimeoutKey, Value(minutes * 60));
        if (!config_->saveConfig()) {
            // The old value goes back exactly as it was, so the next refresh finds the mismatch
            // again and makes another attempt.
            config_->setConfigForKey(kTimeoutKey, storedTimeout);
            securityMessage(QMSLocalizedString("Could not save the lock timeout."), true);
        }
    }
}

// ---- Messages and sheets ------------------------------------------------------------------------------

void QMSSecuritySection::securityMessage(const std::string &message, bool error) {
    // An empty text shows nothing. Successes and progress notes go to the pane's window even while
    // a sheet is open; errors go to the sheet the user is working in.
    if (message.empty()) return;
    if (!error) {
        QMSToastShow(paneWindow(), QMSToastKindSuccess, message);
        return;
    }
    // The removal sheet comes first, then the open alert; the pane's window is used only when
    // neither is up.
    std::shared_ptr<appkit::Window> target = paneWindow();
    if (removePasswordSheet_ && removePasswordSheet_->isVisible())
        target = removePasswordSheet_;
    else if (activeSecurityAlert_)
        target = activeSecurityAlert_->window();
    QMSToastShow(target, QMSToastKindError, message);
}

std::shared_ptr<appkit::SecureTextField> QMSSecuritySection::securityPasswordFieldWithLabel(const std::string &label, appkit::View &view,
                                                                                            double y) {
    auto field = labelledField<appkit::SecureTextField>(label, view, y);
    field->setAutomaticTextCompletionEnabled(false);
    return field;
}

std::shared_ptr<TextField> QMSSecuritySection::securityCodeFieldWithLabel(const std::string &label, appkit::View &view, double y) {
    return labelledField<TextField>(label, view, y);
}

// Shows one of the section's sheets. Its first button runs validation: true closes the sheet and
// leads to completion, false keeps it open. A validation that has to wait for an answer returns
// false and later ends the alert itself with the first button's response, which leads to the same
// completion.
void QMSSecuritySection::presentSecurityAlert(const std::shared_ptr<appkit::Alert> &alert, const std::shared_ptr<appkit::View> &firstResponder,
                                              std::function<bool()> validation, std::function<void()> completion) {
    auto window = paneWindow();
    // Without a window nothing is shown and neither callback ever runs.
    if (!window) return;
    // Set before the sheet begins, because the end handler compares against this member and may
    // already run inside beginSheetModal.
    activeSecurityAlert_ = alert;
    securityValidation_ = std::move(validation);
    alert->window()->setInitialFirstResponder(firstResponder);
    std::weak_ptr<QMSSecuritySection> weak = weak_from_this();
    // The handler holds the alert strongly, so the password fields still exist to be cleared even
    // when the section is gone by then.
    alert->beginSheetModal(window, [weak, alert, completion = std::move(completion)](appkit::ModalResponse response) {
        // Whatever the answer, the sheet's passwords have been used or dropped.
        clearPasswordFields(alert->accessoryView());
        auto self = weak.lock();
        if (!self) return;
        std::function<void()> alternate;
        // The handler resets only its own sheet's state; if another alert has become the active
        // one, that alert's validation and secret must survive.
        if (self->activeSecurityAlert_ == alert) {
            // The bind sheet's secret and QR code live only as long as the sheet.
            self->bindingQR_.reset();
            self->bindingSecret_.clear();
            alternate = std::move(self->securityAlternateAction_);
            // Reset before completion or the alternate runs, since either may open the next sheet:
            // editMasterPassword, for one, refuses while an alert is active. That is also why the
            // alternate action was moved into a local first.
            self->activeSecurityAlert_ = nullptr;
            self->securityValidation_ = nullptr;
            self->securityAlternateAction_ = nullptr;
        }
        if (response == appkit::Response::AlertFirstButton && completion) completion();
        if (response == appkit::Response::AlertSecondButton && alternate) alternate();
        // Also reached by Cancel, where it returns a check box that was clicked to its stored
        // state.
        self->refreshSecurityControls();
    });
    // If the sheet has already ended inside beginSheetModal, there is no button left to set up and
    // no field to focus.
    if (activeSecurityAlert_ != alert) return;
    // The first button no longer ends the alert directly; it goes through confirmSecurityAlert, so
    // that a failed validation can leave the sheet and its input in place.
    if (!alert->buttons().empty())
        alert->buttons().front()->setAction(action("confirmSecurityAlert:", [](QMSSecuritySection &s) { s.confirmSecurityAlert(); }));
    // Focus is given on the next turn of the main queue, once the sheet is up. The sheet may have
    // closed by then, hence the test that it is still the active one.
    foundation::DispatchQueue::main().async([weak, alert, first = std::weak_ptr<appkit::View>(firstResponder)] {
        auto self = weak.lock();
        auto view = first.lock();
        if (self && view && self->activeSecurityAlert_ == alert) alert->window()->makeFirstResponder(view);
    });
}

void QMSSecuritySection::confirmSecurityAlternate() {
    // Skips validation. The end handler sees the second button's response and runs the alternate
    // action stored for this sheet.
    if (activeSecurityAlert_) activeSecurityAlert_->endWith(appkit::Response::AlertSecondButton);
}

void QMSSecuritySection::confirmSecurityAlert() {
    auto alert = activeSecurityAlert_;
    if (!alert) return;
    // Run from a copy: validation may end the sheet, which sets the member to null, and the
    // function must not be destroyed while it executes.
    auto validation = securityValidation_;
    if (validation && !validation()) {
        // A box clicked into a state that was not taken shows the true one again.
        refreshSecurityControls();
        return;
    }
    // Ended only if it is still the active alert, since validation may itself have closed or
    // replaced it.
    if (activeSecurityAlert_ == alert) alert->endWith(appkit::Response::AlertFirstButton);
}

// ---- Master password ------------------------------------------------------------------------------------

bool QMSSecuritySection::beginMasterPasswordSetup() {
    // Opens the sheet only when it is certain that no password is set; an unavailable keyring
    // opens nothing. The result is true in each case, so it does not tell whether a sheet was
    // shown.
    if (QMSAppSecurity::masterPasswordState() == QMSAppSecurity::MasterPasswordState::NotSet) editMasterPassword();
    return true;
}

namespace {

// Why a master password was not saved. A first password has no current one to check: a keyring
// that was not created (its prompt dismissed) or stayed locked refused it.
std::string masterPasswordFailure(bool change, security::OSStatus status, const std::string &changeFailed) {
    if (change) return changeFailed;
    if (status == security::errSecInteractionNotAllowed)
        return QMSLocalizedString("The keyring was not created or unlocked, so nothing was saved.");
    return QMSLocalizedString("Could not save the master password. Check Keychain access.");
}

}  // namespace

void QMSSecuritySection::editMasterPassword() {
    // One sheet at a time.
    if (activeSecurityAlert_) return;
    // Read afresh, because the keyring's state may have changed since the button was last
    // refreshed.
    const auto state = QMSAppSecurity::masterPasswordState();
    if (state == QMSAppSecurity::MasterPasswordState::Unavailable) {
        refreshSecurityControls();
        return;
    }
    const bool change = state == QMSAppSecurity::MasterPasswordState::Set;
    auto alert = appkit::Alert::make();
    // The heading names what the button opened: its title without the trailing "...".
    std::string heading = change ? QMSLocalizedString("Change Master Password...") : QMSLocalizedString("Set Master Password...");
    // Translations may end in three dots or in the single ellipsis character, so both are tried.
    // "Set Master Password..." becomes "Set Master Password"; a title made of dots alone is kept,
    // so the heading is never empty.
    for (const std::string dots : {"...", "\u2026"})
        if (heading.size() > dots.size() && heading.compare(heading.size() - dots.size(), dots.size(), dots) == 0)
            heading.erase(heading.size() - dots.size());
    alert->setMessageText(heading);
    auto save = alert->addButtonWithTitle(QMSLocalizedString("Save"));
    alert->addButtonWithTitle(QMSLocalizedString("Cancel"));
    // 55 for each field: three when changing, two for a first password.
    auto accessory = std::make_shared<appkit::View>(Rect{0, 0, 340, change ? 165.0 : 110.0});
    std::shared_ptr<appkit::SecureTextField> current;
    if (change) current = securityPasswordFieldWithLabel(QMSLocalizedString("Current Master Password"), *accessory, 110);
    auto fresh = securityPasswordFieldWithLabel(QMSLocalizedString("New Master Password"), *accessory, 55);
    auto confirm = securityPasswordFieldWithLabel(QMSLocalizedString("Confirm Master Password"), *accessory, 0);
    alert->setAccessoryView(accessory);

    // Shared by the validation and the callbacks it starts. While it is true an answer is
    // outstanding, and another press of Save must not start a second write or fingerprint request.
    auto pending = std::make_shared<bool>(false);
    std::weak_ptr<QMSSecuritySection> weak = weak_from_this();
    std::weak_ptr<appkit::Alert> weakAlert = alert;
    auto validation = [weak, weakAlert, change, current, fresh, confirm, save, pending]() -> bool {
        auto self = weak.lock();
        if (!self) return false;
        const std::string password = fresh->stringValue();
        // Input is checked before anything is asked or written, so a typing mistake leads to no
        // keyring or fingerprint prompt.
        if (!QMSAppSecurity::isLongEnoughMasterPassword(password)) {
            self->securityMessage(QMSLocalizedString("Use at least 8 characters for the master password."), true);
            return false;
        }
        if (confirm->stringValue() != password) {
            self->securityMessage(QMSLocalizedString("Master passwords do not match."), true);
            return false;
        }
        const std::string failed = QMSLocalizedString("Could not save the master password. Check the current password and Keychain access.");
        // Changing a password is proved by the current one, so it needs no fingerprint. A first
        // password comes this way only when no fingerprint device is available.
        if (change || !QMSAppSecurity::isBiometricAvailable()) {
            if (*pending) return false;
            const std::optional<std::string> currentText = change ? std::optional(current->stringValue()) : std::nullopt;
            // Where the keychain may interact, the write happens right here and its result decides
            // whether the sheet closes.
            if (!security::Keychain::interactionRefusedHere()) {
                const bool saved = QMSAppSecurity::setMasterPassword(password, currentText);
                if (!saved) self->securityMessage(masterPasswordFailure(change, QMSAppSecurity::lastWriteStatus(), failed), true);
                return saved;
            }
            // The keyring may ask the user (to create or unlock it): the write runs on the
            // keychain's queue while the sheet stays up, answerable only by Cancel meanwhile.
            *pending = true;
            save->setEnabled(false);
            self->securityMessage(QMSLocalizedString("Waiting for the keyring…"), false);
            security::Keychain::performWithResult(
                [password, currentText] {
                    // Works on copies only and touches neither the section nor its controls,
                    // because it runs off the main thread.
                    const bool saved = QMSAppSecurity::setMasterPassword(password, currentText);
                    // The status is read in the same job as the write, before another write can
                    // replace it.
                    return std::make_pair(saved, saved ? security::errSecSuccess : QMSAppSecurity::lastWriteStatus());
                },
                [weak, weakAlert, save, pending, failed, change](std::pair<bool, security::OSStatus> result) {
                    *pending = false;
                    auto self = weak.lock();
                    auto alert = weakAlert.lock();
                    // Cancel may have closed the sheet during the wait, and a different one may be
                    // open by now. The answer then concerns no sheet on screen and must not close
                    // or report on the wrong one.
                    if (!self || !alert || self->activeSecurityAlert_ != alert || !alert->window()->isVisible()) return;
                    save->setEnabled(true);
                    if (result.first) {
                        // Validation returned false long ago, so the sheet is ended from here; its
                        // end handler then runs completion.
                        alert->endWith(appkit::Response::AlertFirstButton);
                        return;
                    }
                    self->securityMessage(masterPasswordFailure(change, result.second, failed), true);
                });
            // Keeps the sheet open while the keyring is at work.
            return false;
        }
        // A first password where Touch ID exists: Touch ID must match before anything is stored,
        // and is switched on with it.
        if (*pending) return false;
        *pending = true;
        save->setEnabled(false);
        QMSAppSecurity::authenticateDeviceBiometricsWithReason(
            QMSLocalizedString("Verify your fingerprint to set the master password."),
            [weak, weakAlert, password, save, pending, failed](bool success, std::optional<foundation::Error> error) {
                *pending = false;
                auto self = weak.lock();
                auto alert = weakAlert.lock();
                // The same test as for the keyring's answer; here nothing has been stored yet, so
                // leaving also means that no password is set.
                if (!self || !alert || self->activeSecurityAlert_ != alert || !alert->window()->isVisible()) return;
                save->setEnabled(true);
                if (!success) {
                    // Someone who dismissed the prompt knows why nothing was saved; only a real
                    // failure is reported.
                    if (!QMSAppLockController::isAuthenticationCancellation(error))
                        self->securityMessage(QMSLocalizedString("Fingerprint verification failed. The master password was not saved."), true);
                    return;
                }
                // There is no current password to give. Storing comes before enabling the
                // fingerprint, as setBiometricEnabled is given this password as its proof.
                if (!QMSAppSecurity::setMasterPassword(password, std::nullopt)) {
                    self->securityMessage(failed, true);
                    return;
                }
                if (!QMSAppSecurity::setBiometricEnabled(true, password, std::nullopt, nullptr)) {
                    // The setup is meant to be all or nothing: if fingerprint unlock cannot be
                    // switched on, the password just stored is removed again and the user may
                    // retry.
                    if (QMSAppSecurity::removeMasterPassword(password)) {
                        self->securityMessage(QMSLocalizedString("Could not enable fingerprint unlock. The master password was not saved."), true);
                    } else {
                        // The password could not be taken back, so one is set now. Save stays
                        // disabled because this sheet was built for a first password and has no
                        // field for the current one.
                        save->setEnabled(false);
                        self->securityMessage(
                            QMSLocalizedString("Could not enable fingerprint unlock. The master password remains set; cancel and check Security settings."),
                            true);
                    }
                    return;
                }
                alert->endWith(appkit::Response::AlertFirstButton);
            });
        return false;
    };
    auto completion = [weak, change] {
        auto self = weak.lock();
        if (!self) return;
        bool saved = true;
        // Setting a first password also switches console verification on; changing a password
        // leaves that choice alone.
        if (!change && self->config_) {
            // Kept in memory even when the save fails.
            self->config_->setConfigForKey(kConsoleKey, Value(true));
            saved = self->config_->saveConfig();
        }
        // Posted even when the console setting was not saved, because the password itself has
        // changed.
        self->postSecurityChange();
        // The notice is taken only after a successful save, so an error message does not use it
        // up.
        if (saved && QMSKeychain::takeFileStoreNotice())
            QMSToastShow(self->paneWindow(), QMSToastKindWarning,
                         QMSLocalizedString("Saved. No keyring is available, so passwords are kept in a file only you can read."));
        else if (saved)
            self->securityMessage(QMSLocalizedString("Master password saved."), false);
        else
            self->securityMessage(QMSLocalizedString("Could not save console verification setting."), true);
    };
    // Typing starts in the topmost field: the current password when changing, the new one
    // otherwise.
    presentSecurityAlert(alert, change ? std::static_pointer_cast<appkit::View>(current) : fresh, validation, completion);
}

void QMSSecuritySection::removeMasterPassword() {
    auto window = paneWindow();
    // One removal sheet at a time, and none without a window to attach it to.
    if (removePasswordSheet_ || !window) return;
    const bool touchID = QMSAppLockController::biometricUnlockUsable();
    struct Entry {
        const char *title;
        appkit::Action run;
    };
    // The order is the buttons' order from left to right, and later code relies on it: Remove is
    // the last, Cancel the one before it, and the fingerprint entry, when present, has index 1.
    std::vector<Entry> entries{{QMS_LOCALIZABLE("Force Remove..."),
                                action("forceRemoveMasterPasswordFromSheet:", [](QMSSecuritySection &s) { s.forceRemoveMasterPasswordFromSheet(); })}};
    if (touchID)
        entries.push_back({QMS_LOCALIZABLE("Remove with Fingerprint"), action("confirmRemoveMasterPasswordWithBiometrics:", [](QMSSecuritySection &s) {
                               s.confirmRemoveMasterPasswordWithBiometrics();
                           })});
    entries.push_back({QMS_LOCALIZABLE("Cancel"), action("cancelRemoveMasterPassword:", [](QMSSecuritySection &s) { s.cancelRemoveMasterPassword(); })});
    entries.push_back({QMS_LOCALIZABLE("Remove"), action("confirmRemoveMasterPassword:", [](QMSSecuritySection &s) { s.confirmRemoveMasterPassword(); })});

    std::vector<std::shared_ptr<Button>> buttons;
    double total = 0;
    for (const auto &entry : entries) {
        auto button = pushButton();
        button->setTitle(QMSLocalizedString(entry.title));
        button->setAction(entry.run);
        // The title's width rounded up plus 44 of padding, and at least 92, so that short words
        // still make a full-sized button.
        const double width =
            std::max(92.0, std::ceil(appkit::TextMetrics::shared().lineWidth(button->title(), appkit::Font::systemFont(13))) + 44);
        button->setFrame({0, 20, width, 32});
        total += width;
        buttons.push_back(button);
    }
    // Gaps of 8 between buttons and a margin of 24 on each side. Widths of 120, 92 and 92 need 304
    // + 16 + 48 = 368, so the minimum of 520 applies; long translations widen the panel instead of
    // being cut.
    const double panelWidth = std::max(520.0, total + 8 * double(buttons.size() - 1) + 48);
    double x = panelWidth - 24;
    // Placed from the right margin leftwards. In a panel 520 wide x starts at 496; a last button
    // of 92 lands at 404 and a neighbour of the same width at 404 - 8 - 92 = 304.
    for (auto it = buttons.rbegin(); it != buttons.rend(); ++it) {
        x -= (*it)->frame().width();
        (*it)->setFrame({x, 20, (*it)->frame().width(), 32});
        x -= 8;
    }
    buttons[buttons.size() - 2]->setKeyEquivalent(appkit::Key::Escape);
    buttons.back()->setKeyEquivalent(appkit::Key::Return);

    auto panel = appkit::Panel::make({0, 0, panelWidth, 220}, appkit::WindowStyle::Titled);
    panel->setTitle(QMSLocalizedString("Remove Master Password..."));
    // Leaves the panel's lifetime to the shared pointers that hold it.
    panel->setReleasedWhenClosed(false);
    auto content = std::make_shared<appkit::View>(Rect{0, 0, panelWidth, 220});
    panel->setContentView(content);
    // An unlock that is switched on is mentioned even when its device is unavailable, since
    // removal disables it too.
    const bool biometrics = QMSAppSecurity::isBiometricAvailable() || QMSAppSecurity::isBiometricEnabled();
    auto text = TextField::wrappingLabelWithString(
        biometrics ? QMSLocalizedString("Removing the master password also disables OTP, fingerprint unlock, and automatic locking.")
                   : QMSLocalizedString("Removing the master password also disables OTP and automatic locking."));
    text->setFrame({24, 148, panelWidth - 48, 42});
    auto label = TextField::labelWithString(QMSLocalizedString("Current Master Password"));
    label->setFrame({24, 116, panelWidth - 48, 18});
    removePasswordField_ = appkit::SecureTextField::make({24, 89, panelWidth - 48, 24});
    removePasswordField_->setAutomaticTextCompletionEnabled(false);
    removePasswordField_->setAccessibilityLabel(label->stringValue());
    for (const std::shared_ptr<appkit::View> &view : std::initializer_list<std::shared_ptr<appkit::View>>{text, label, removePasswordField_})
        content->addSubview(view);
    for (const auto &button : buttons) content->addSubview(button);
    removeBiometricAuthButton_ = touchID ? buttons[1] : nullptr;
    removeBiometricAuthPending_ = false;
    // Set before the sheet begins, because removalSheetDidEnd ignores any panel that is not this
    // one.
    removePasswordSheet_ = panel;

    std::weak_ptr<QMSSecuritySection> weak = weak_from_this();
    const bool attached = window->beginSheet(panel, [weak, panel](appkit::ModalResponse response) {
        if (auto self = weak.lock()) self->removalSheetDidEnd(panel, response);
    });
    // Runs the usual cleanup as if cancelled. Otherwise removePasswordSheet_ would stay set and
    // block every later attempt to open the sheet.
    if (!attached) {
        removalSheetDidEnd(panel, appkit::Response::Cancel);
        return;
    }
    panel->makeFirstResponder(removePasswordField_);
}

void QMSSecuritySection::removalSheetDidEnd(const std::shared_ptr<appkit::Panel> &sheet, appkit::ModalResponse response) {
    // A second call for the same sheet, or a late one for an older sheet, stops here; past this
    // line the password field is known to exist.
    if (removePasswordSheet_ != sheet) return;
    clearPassword(*removePasswordField_);
    removePasswordSheet_ = nullptr;
    removePasswordField_ = nullptr;
    removeBiometricAuthButton_ = nullptr;
    removeBiometricAuthPending_ = false;
    sheet->orderOut();
    refreshSecurityControls();
    // The response carries the outcome: the second button asks for a forced removal, the first
    // means that the password has already been removed, and any other leaves it in place. This is
    // acted on only after the sheet's state is reset, so the forced removal starts from the pane's
    // window without this sheet.
    if (response == appkit::Response::AlertSecondButton) {
        if (auto lock = this->lock()) lock->requestForceRemoveMasterPasswordFromWindow(paneWindow());
    } else if (response == appkit::Response::AlertFirstButton) {
        postSecurityChange();
        securityMessage(QMSLocalizedString("Master password removed."), false);
    }
}

void QMSSecuritySection::confirmRemoveMasterPassword() {
    if (!removePasswordSheet_) return;
    // Removal comes first and the sheet ends only on success; after a wrong password it stays open
    // with the error shown on it.
    if (QMSAppSecurity::removeMasterPassword(removePasswordField_->stringValue())) {
        if (auto parent = removePasswordSheet_->sheetParent()) parent->endSheet(removePasswordSheet_, appkit::Response::AlertFirstButton);
        return;
    }
    securityMessage(QMSLocalizedString("Could not remove the master password. Check the current password and Keychain access."), true);
}

void QMSSecuritySection::confirmRemoveMasterPasswordWithBiometrics() {
    // The pending flag stops a second fingerprint request while the first is unanswered.
    if (!removePasswordSheet_ || !removeBiometricAuthButton_ || removeBiometricAuthPending_) return;
    removeBiometricAuthPending_ = true;
    removeBiometricAuthButton_->setEnabled(false);
    auto sheet = removePasswordSheet_;
    std::weak_ptr<QMSSecuritySection> weak = weak_from_this();
    QMSAppSecurity::authenticateBiometricallyWithReason(
        QMSLocalizedString("Remove Master Password..."), [weak, sheet](bool success, std::optional<foundation::Error> error) {
            auto self = weak.lock();
            // The sheet may have been closed, or closed and opened anew, before the answer came.
            // The flag and the button are left alone then, since removalSheetDidEnd has already
            // reset them.
            if (!self || self->removePasswordSheet_ != sheet || !sheet->isVisible()) return;
            self->removeBiometricAuthPending_ = false;
            self->removeBiometricAuthButton_->setEnabled(true);
            if (success) {
                // The fingerprint stands in for the typed password, so the removal that takes no
                // password is used.
                if (QMSAppSecurity::forceRemoveMasterPassword()) {
                    if (auto parent = sheet->sheetParent()) parent->endSheet(sheet, appkit::Response::AlertFirstButton);
                } else {
                    self->securityMessage(QMSLocalizedString("Could not remove the master password. Check Keychain access."), true);
                }
                return;
            }
            if (!QMSAppLockController::isAuthenticationCancellation(error))
                self->securityMessage(QMSLocalizedString("Fingerprint verification failed. The master password was not removed."), true);
        });
}

void QMSSecuritySection::forceRemoveMasterPasswordFromSheet() {
    // Only closes the sheet; the request itself is made in removalSheetDidEnd once the sheet is
    // out of the way.
    if (removePasswordSheet_)
        if (auto parent = removePasswordSheet_->sheetParent()) parent->endSheet(removePasswordSheet_, appkit::Response::AlertSecondButton);
}

void QMSSecuritySection::cancelRemoveMasterPassword() {
    // The third response matches neither branch of removalSheetDidEnd, so only the cleanup runs.
    if (removePasswordSheet_)
        if (auto parent = removePasswordSheet_->sheetParent()) parent->endSheet(removePasswordSheet_, appkit::Response::AlertThirdButton);
}

// ---- Console verification ---------------------------------------------------------------------------------

void QMSSecuritySection::toggleConsoleAuthentication() {
    // The click has already flipped the box, so the refresh is needed to show the stored state
    // again.
    if (!QMSAppSecurity::hasMasterPassword() || !config_) {
        refreshSecurityControls();
        return;
    }
    // Derived from the stored value, not from the box. With nothing stored the setting counts as
    // on, so the first click turns it off.
    const bool turnOn = !config_->configForKey(kConsoleKey).boolValue(true);
    std::weak_ptr<QMSSecuritySection> weak = weak_from_this();
    auto apply = [weak, turnOn] {
        auto self = weak.lock();
        if (!self) return;
        if (!self->storeSetting(kConsoleKey, Value(turnOn), Value(true))) {
            self->securityMessage(QMSLocalizedString("Could not save console verification setting."), true);
        } else if (turnOn) {
            // Switching verification on also ends an earlier unlock, so that one does not carry
            // over into the stricter setting.
            if (auto lock = self->lock()) lock->invalidateProtectedActionUnlock();
        }
        self->refreshSecurityControls();
    };
    // Making the setting stricter needs no proof; only turning it off has to be authorized below.
    if (turnOn) {
        apply();
        return;
    }
    auto lock = this->lock();
    if (!lock) {
        refreshSecurityControls();
        return;
    }
    lock->authorizeProtectedActionForWindow(paneWindow(), QMSLocalizedString("To turn off verification for Console and SFTP"),
                                            [weak, apply](bool authorized) {
                                                // apply refreshes the controls itself; after a
                                                // refusal the refresh here puts the tick back.
                                                if (authorized)
                                                    apply();
                                                else if (auto self = weak.lock())
                                                    self->refreshSecurityControls();
                                            });
}

// completion is moved from only when true is returned. On false the lock controller is gone, the
// caller's function is untouched, and the caller has to decide what to do with it.
bool QMSSecuritySection::authorizeProtectedAction(const std::string &reason, std::function<void(bool authorized)> &completion) {
    auto lock = this->lock();
    if (!lock) return false;
    lock->authorizeProtectedActionForWindow(paneWindow(), reason, std::move(completion));
    return true;
}

// ---- Touch ID unlock ------------------------------------------------------------------------------------------

void QMSSecuritySection::toggleBiometric() {
    const bool enabled = QMSAppSecurity::isBiometricEnabled();
    if (activeSecurityAlert_) {
        refreshSecurityControls();
        return;
    }
    // An available device is required only for switching on; an unlock already enabled can be
    // switched off without one.
    if (!QMSAppSecurity::hasMasterPassword() || (!enabled && !QMSAppSecurity::isBiometricAvailable())) {
        securityMessage(QMSLocalizedString("Fingerprint unlock is unavailable."), true);
        refreshSecurityControls();
        return;
    }
    // With one-time codes on, the sheet gets a second field and is 110 high instead of 55.
    const bool codes = QMSAppSecurity::isOTPEnabled();
    auto alert = appkit::Alert::make();
    alert->setMessageText(enabled ? QMSLocalizedString("Disable Fingerprint Unlock") : QMSLocalizedString("Enable Fingerprint Unlock"));
    alert->addButtonWithTitle(enabled ? QMSLocalizedString("Disable") : QMSLocalizedString("Enable"));
    alert->addButtonWithTitle(QMSLocalizedString("Cancel"));
    auto accessory = std::make_shared<appkit::View>(Rect{0, 0, 340, codes ? 110.0 : 55.0});
    auto password = securityPasswordFieldWithLabel(QMSLocalizedString("Current Master Password"), *accessory, codes ? 55 : 0);
    auto code = codes ? securityCodeFieldWithLabel(QMSLocalizedString("Verification or Recovery Code"), *accessory, 0) : nullptr;
    alert->setAccessoryView(accessory);
    std::weak_ptr<QMSSecuritySection> weak = weak_from_this();
    auto validation = [weak, enabled, password, code]() -> bool {
        auto self = weak.lock();
        if (!self) return false;
        foundation::Error error;
        // Spaces around a pasted code are dropped. Without one-time codes no code is passed at
        // all, which differs from passing an empty one.
        const std::optional<std::string> otp = code ? std::optional(foundation::text::trim(code->stringValue())) : std::nullopt;
        // The direction was fixed when the sheet opened. Switching on and switching off both go
        // through the same check of the password and, where used, the code.
        if (QMSAppSecurity::setBiometricEnabled(!enabled, password->stringValue(), otp, &error)) return true;
        // A code number has meaning only within its domain, so both are compared; any other error
        // is shown with its number.
        if (error.domain == QMSAppSecurityErrorDomain && error.code == QMSAppSecurityErrorRejected)
            self->securityMessage(QMSLocalizedString("Master password or verification code is incorrect."), true);
        else if (error.domain == QMSAppSecurityErrorDomain && error.code == QMSAppSecurityErrorBiometrics)
            self->securityMessage(QMSLocalizedString("Fingerprint unlock is unavailable."), true);
        else
            self->securityMessage(foundation::QMSFormat("%@ (%ld)", QMSLocalizedString("Could not update fingerprint unlock. Check your credentials and Keychain access."),
                                            long(error.code)),
                                  true);
        return false;
    };
    auto completion = [weak, enabled] {
        auto self = weak.lock();
        if (!self) return;
        self->postSecurityChange();
        // enabled is the state before the change, so true here means that the unlock has just been
        // switched off.
        self->securityMessage(enabled ? QMSLocalizedString("Fingerprint unlock disabled.") : QMSLocalizedString("Fingerprint unlock enabled."), false);
    };
    presentSecurityAlert(alert, password, validation, completion);
}

// ---- Timeout, default method, Lock Now -------------------------------------------------------------------------

void QMSSecuritySection::comboBoxSelectionDidChange(appkit::ComboBox &comboBox) {
    // A choice from the list and typed text arrive through different delegate calls; both end in
    // saveLockTimeout, and both check that the sender is this combo box.
    if (&comboBox == lockTimeoutComboBox.get()) saveLockTimeout();
}

void QMSSecuritySection::controlTextDidEndEditing(appkit::TextField &field, appkit::TextMovement) {
    if (&field == lockTimeoutComboBox.get()) saveLockTimeout();
}

void QMSSecuritySection::saveLockTimeout() {
    if (!lockTimeoutComboBox) return;
    std::string text = foundation::text::trim(lockTimeoutComboBox->stringValue());
    // "00015" is fifteen minutes: leading zeros do not count towards the length.
    if (const auto first = text.find_first_not_of('0'); text.size() > 1) text.erase(0, std::min(first, text.size() - 1));
    // At most four digits are accepted, enough for 1440 and too few for stoi to overflow. "000"
    // has been cut to "0" by now: it passes here and is refused by the range below.
    const bool digits = !text.empty() && text.size() <= 4 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    const int minutes = digits ? std::stoi(text) : 0;
    if (minutes < 1 || minutes > 1440) {
        securityMessage(QMSLocalizedString("Enter a lock timeout from 1 to 1440 minutes."), true);
        // Puts the stored number of minutes back in place of the refused text.
        refreshSecurityControls();
        return;
    }
    // 15 minutes are stored as 900. If the save fails and no value was stored before, 300 is put
    // back, the same default the lock uses.
    if (storeSetting(kTimeoutKey, Value(std::int64_t(minutes) * 60), Value(std::int64_t(300))))
        postSecurityChange();
    else
        securityMessage(QMSLocalizedString("Could not save the lock timeout."), true);
}

void QMSSecuritySection::changeDefaultUnlockMethod() {
    const int index = defaultUnlockMethodPopUp ? defaultUnlockMethodPopUp->indexOfSelectedItem() : -1;
    // No selection gives -1, and 4 is the length of kMethods, which is indexed next.
    if (index < 0 || index >= 4) return;
    // On success the pop-up already shows the new choice; after a failure the refresh selects the
    // stored one again.
    if (storeSetting(kMethodKey, Value(std::string(kMethods[index])), Value(std::string("auto")))) return;
    refreshSecurityControls();
    securityMessage(QMSLocalizedString("Could not save the default unlock method."), true);
}

// Only sends the request; the locking is left to whoever receives the notification.
void QMSSecuritySection::lockNow() { foundation::NotificationCenter::defaultCenter().post(QMSAppSecurityLockRequestedNotification, this); }

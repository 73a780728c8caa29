/*
 * Builds three dialogs in code: a confirmation sheet, a confirmation dialog and an administrator
 * password dialog. Each make() creates the controller first and then asks for its window, which
 * runs loadWindow; the setters rely on the controls made there. Button clicks end the sheet,
 * prompt or modal run with Response::OK or Response::Cancel, and that code is how the choice
 * reaches the caller. The password dialog may first store or remove a keychain item, and can stay
 * open while the keyring waits for the user.
 */
#include "shell/QMSConfirmationDialogs.h"

#include <algorithm>
#include <cmath>

#include "model/QMSKeychain.h"
#include "model/QMSUser.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/ControlMetrics.h"
#include "platform/appkit/PromptWindow.h"
#include "platform/appkit/TextMetrics.h"
#include "shell/QMSInterfaceText.h"

using namespace appkit;

namespace {

constexpr double kSheetTextWidth = 335, kSheetTextHeight = 76, kIconButtonGap = 12;
// A flexible margin below a view keeps its distance from the window's top when the height changes,
// and one above keeps its distance from the bottom. growForText and moveStuff correct positions on
// the strength of this, so a view's mask and its place in their lists must be changed together.
constexpr unsigned kStickToTop = Autoresizing::MinYMargin;
constexpr unsigned kStickToBottom = Autoresizing::MaxYMargin;

// Returns the view with its own type, so that a caller can place it and keep it in one expression.
// Without a mask the view follows the top of the window, and that includes the buttons.
template <class T>
std::shared_ptr<T> place(const std::shared_ptr<View> &content, std::shared_ptr<T> view, Rect frame,
                         unsigned mask = kStickToTop) {
    view->setFrame(frame);
    view->setAutoresizingMask(mask);
    content->addSubview(view);
    return view;
}

// A push button whose click runs method on the controller while it lives.
template <class Controller>
std::shared_ptr<Button> actionButton(const std::string &title, const std::shared_ptr<Controller> &owner,
                                     const char *name, void (Controller::*method)()) {
    // The controller's window holds the button and the button holds this action, so a strong
    // pointer here would close a cycle and keep the controller alive for good.
    std::weak_ptr<Controller> weak = owner;
    return Button::withTitle(title, Action(name, [weak, method](Object *) {
                                 if (auto c = weak.lock()) (c.get()->*method)();
                             }));
}

std::shared_ptr<TextField> wrappingText(const std::string &text, double size = 13) {
    auto field = TextField::wrappingLabelWithString(text);
    field->setFont(Font::systemFont(size));
    field->setLineBreakMode(LineBreakMode::ByWordWrapping);
    return field;
}

std::shared_ptr<Window> makeDialogWindow(double width, double height, unsigned style) {
    auto window = Window::make({0, 0, width, height}, style);
    window->setContentView(View::make({0, 0, width, height}));
    // The window is owned through shared pointers, so closing it must not release it as well.
    window->setReleasedWhenClosed(false);
    return window;
}

// Makes window taller by what text needs beyond its frame at its width (a long translation): the
// text takes the new room below it and the views under it move down with the window's foot.
void growForText(Window &window, TextField &text, std::initializer_list<std::shared_ptr<View>> below) {
    const double width = text.frame().width(), height = text.frame().height();
    // The label draws its text inside a padding on both sides, so the wrapping is measured at the
    // narrower width. Rounding up keeps the last line from losing a fraction of a point.
    const double needed = std::ceil(
        TextMetrics::shared().wrappedHeight(text.stringValue(), text.font(), width - 2 * ControlMetrics::LabelPadding));
    if (needed <= height) return;
    const double grow = needed - height;
    const Rect frame = window.frame();
    // Resizing moves the views that stick to the top up by grow, so the frames below are read only
    // after this call. With a height of 76 and 100 needed, grow is 24: a text at y 88 goes to 112
    // and is set back to 88 with height 100, which leaves its top as far from the window's top as
    // before.
    window.setFrame({frame.origin, {frame.width(), frame.height() + grow}}, true);
    for (const auto &view : below) {
        // Callers pass the results of accessors that can be null, and such a view is passed over.
        if (!view) continue;
        const Rect v = view->frame();
        view->setFrameOrigin({v.minX(), v.minY() - grow});
    }
    const Rect f = text.frame();
    text.setFrame({f.minX(), f.minY() - grow, f.width(), f.height() + grow});
    window.contentView()->setNeedsDisplay(true);
}

}  // namespace

// Fits both buttons to their titles while the right edge of confirm stays put. With confirm at x
// 340 and 90 wide, a title needing 130 moves its left edge to 300, and a cancel button of 90 then
// starts at 300 - 12 - 90 = 198. Widths only grow: a shorter title set later keeps the wider
// button. If either button is null, neither is touched.
void QMSLayoutActionButtonPair(const std::shared_ptr<Button> &cancel, const std::shared_ptr<Button> &confirm) {
    if (!cancel || !confirm) return;
    const Rect confirmFrame = confirm->frame(), cancelFrame = cancel->frame();
    const double confirmWidth = std::max(confirmFrame.width(), std::ceil(confirm->intrinsicContentSize().width));
    const double cancelWidth = std::max(cancelFrame.width(), std::ceil(cancel->intrinsicContentSize().width));
    const double confirmLeft = confirmFrame.minX() + confirmFrame.width() - confirmWidth;
    confirm->setFrame({confirmLeft, confirmFrame.minY(), confirmWidth, confirmFrame.height()});
    cancel->setFrame({confirmLeft - 12 - cancelWidth, cancelFrame.minY(), cancelWidth, cancelFrame.height()});
}

// ---- QMSConfirmationSheet -----------------------------------------------------------------------

QMSConfirmationSheet::QMSConfirmationSheet() = default;

std::shared_ptr<QMSConfirmationSheet> QMSConfirmationSheet::make() {
    auto sheet = std::make_shared<QMSConfirmationSheet>();
    // Asking for the window runs loadWindow, which makes the buttons that awakeFromNib lays out,
    // so this order matters. It cannot move into the constructor, since loadWindow needs a shared
    // pointer to the finished object.
    sheet->window();
    sheet->awakeFromNib();
    return sheet;
}

void QMSConfirmationSheet::loadWindow() {
    auto window = makeDialogWindow(450, 180, WindowStyle::Titled | WindowStyle::DocModalWindow);
    auto content = window->contentView();
    auto self = sharedAs<QMSConfirmationSheet>();
    image_ = place(content, std::make_shared<ImageView>(Rect{}), {20, 100, 64, 64});
    image_->setImage(Image::named(kImageNameApplicationIcon));
    // Lies over the lower right corner of the icon: both end at x 84. It starts hidden.
    subImage_ = place(content, std::make_shared<ImageView>(Rect{}), {56, 96, 28, 28});
    subImage_->setHidden(true);
    confirmationTextField_ =
        place(content, wrappingText(QMSInterfaceString("Are you sure?", QMSConfirmationSheetTable)),
              {95, 88, kSheetTextWidth, kSheetTextHeight});
    // Sticks to the bottom, unlike the buttons, so it keeps its place when the height changes and
    // is not among the views that moveStuff shifts.
    auto box = place(content, Button::checkbox(QMSInterfaceString("Do not ask again", QMSConfirmationSheetTable)),
                     {95, 56, kSheetTextWidth, 18}, kStickToBottom);
    box->setHidden(true);
    showAgainBox_ = box;
    cancelButton_ = place(content,
                          actionButton(QMSInterfaceString("Cancel", QMSConfirmationSheetTable), self, "cancelClicked:",
                                       &QMSConfirmationSheet::cancelClicked),
                          {238, 12, 90, 32});
    cancelButton_->setKeyEquivalent("\x1b");
    confirmButton_ = place(content,
                           actionButton(QMSInterfaceString("OK", QMSConfirmationSheetTable), self, "okayClicked:",
                                        &QMSConfirmationSheet::okayClicked),
                           {340, 12, 90, 32});
    confirmButton_->setKeyEquivalent("\r");
    setWindow(window);
}

void QMSConfirmationSheet::awakeFromNib() { QMSLayoutActionButtonPair(cancelButton_, confirmButton_); }

// Fits the sheet's height to the current text, so it belongs after setConfirmationText, which
// leaves the frames alone. It grows first; after growth the text has no spare height, and the
// shrinking step then does nothing.
void QMSConfirmationSheet::moveStuff() {
    growForText(*window(), *confirmationTextField_, {confirmButton_, cancelButton_});
    // A short text leaves no tall empty band between it and the buttons: the sheet shrinks by the
    // room the text does not need, as far as the icon beside it leaves room above the buttons.
    const TextField &text = *confirmationTextField_;
    const double needed = std::ceil(
        TextMetrics::shared().wrappedHeight(text.stringValue(), text.font(), text.frame().width() - 2 * ControlMetrics::LabelPadding));
    // The icon comes down with the top edge, so it limits the shrinking. In the initial layout
    // that is 100 - 44 - 12 = 44 points: a text needing 16 of its 76 could give up 60, but the
    // sheet loses only 44. A second call then finds an icon room of 0 and changes nothing.
    const double iconRoom = image_->frame().minY() - std::max(confirmButton_->frame().maxY(), cancelButton_->frame().maxY()) - kIconButtonGap;
    const double shrink = std::min(text.frame().height() - std::max(needed, 0.0), iconRoom);
    // Also skips negative values, which arise when the icon has no room to give.
    if (shrink >= 1) {
        auto window = this->window();
        const Rect frame = window->frame();
        window->setFrame({frame.origin, {frame.width(), frame.height() - shrink}}, true);
        // The reverse of growForText: the lower window height pulled these views down by shrink,
        // and adding it puts them back at their distance from the bottom.
        for (const auto &view : {confirmButton_, cancelButton_}) view->setFrameOrigin({view->frame().minX(), view->frame().minY() + shrink});
        const Rect f = confirmationTextField_->frame();
        confirmationTextField_->setFrame({f.minX(), f.minY() + shrink, f.width(), f.height() - shrink});
    }
}

void QMSConfirmationSheet::setConfirmationText(const std::string &text) { confirmationTextField_->setStringValue(text); }

void QMSConfirmationSheet::setConfirmButtonText(const std::string &text) {
    confirmButton_->setTitle(text);
    // The new title may need a wider button, and widening confirm also moves cancel.
    QMSLayoutActionButtonPair(cancelButton_, confirmButton_);
}

void QMSConfirmationSheet::setCancelButtonText(const std::string &text) {
    cancelButton_->setTitle(text);
    QMSLayoutActionButtonPair(cancelButton_, confirmButton_);
}

// Changes visibility only; confirm keeps its place and the gap stays.
void QMSConfirmationSheet::setCancelButtonHidden(bool hidden) { cancelButton_->setHidden(hidden); }

void QMSConfirmationSheet::setWindowImage(std::shared_ptr<Image> image) { image_->setImage(std::move(image)); }

void QMSConfirmationSheet::cancelClicked() {
    // Without a parent window there is no sheet to end, and the click does nothing.
    if (auto p = parent()) p->endSheet(window(), Response::Cancel);
}

void QMSConfirmationSheet::okayClicked() {
    if (auto p = parent()) p->endSheet(window(), Response::OK);
}

// ---- QMSConfirmationDialogWindowController ------------------------------------------------------

std::shared_ptr<QMSConfirmationDialogWindowController> QMSConfirmationDialogWindowController::make() {
    auto controller = std::make_shared<QMSConfirmationDialogWindowController>();
    // No separate layout call is needed here, because loadWindow ends by calling windowDidLoad.
    controller->window();
    return controller;
}

void QMSConfirmationDialogWindowController::loadWindow() {
    auto window = makeDialogWindow(460, 190, WindowStyle::Titled);
    window->setTitle(QMSInterfaceString("Confirm", QMSConfirmationDialogTable));
    auto content = window->contentView();
    auto self = sharedAs<QMSConfirmationDialogWindowController>();
    auto icon = place(content, std::make_shared<ImageView>(Rect{}), {20, 110, 64, 64});
    icon->setImage(Image::named(kImageNameApplicationIcon));
    auto message = place(content, TextField::labelWithString(QMSInterfaceString("Confirm", QMSConfirmationDialogTable)),
                         {100, 150, 340, 20});
    message->setFont(Font::boldSystemFont(13));
    messageText_ = message;
    confirmationTextField_ = place(content, wrappingText(""), {100, 92, 340, 52});
    auto sub = place(content, wrappingText("", 11), {100, 56, 340, 32});
    sub->setSelectable(true);
    subTextField_ = sub;
    auto deny = place(content,
                      actionButton(QMSInterfaceString("Cancel", QMSConfirmationDialogTable), self, "cancelClicked:",
                                   &QMSConfirmationDialogWindowController::cancelClicked),
                      {248, 12, 90, 32});
    deny->setKeyEquivalent("\x1b");
    denyButton_ = deny;
    auto confirm = place(content,
                         actionButton(QMSInterfaceString("Continue", QMSConfirmationDialogTable), self, "okayClicked:",
                                      &QMSConfirmationDialogWindowController::okayClicked),
                         {350, 12, 90, 32});
    confirm->setKeyEquivalent("\r");
    confirmButton_ = confirm;
    setWindow(window);
    // Has to follow the creation of both buttons, since their layout is done in there.
    windowDidLoad();
}

void QMSConfirmationDialogWindowController::windowDidLoad() {
    WindowController::windowDidLoad();
    QMSLayoutActionButtonPair(denyButton(), confirmButton());
}

// Shown as a prompt window (side by side with others) the dialog ends its own prompt; run
// modally, the modal run.
void QMSConfirmationDialogWindowController::cancelClicked() {
    if (!appkit::endPromptWindow(window().get(), Response::Cancel)) Application::shared().stopModalWithCode(Response::Cancel);
}

void QMSConfirmationDialogWindowController::okayClicked() {
    if (!appkit::endPromptWindow(window().get(), Response::OK)) Application::shared().stopModalWithCode(Response::OK);
}

// The window grows at once, with no second call as the sheet needs. It never shrinks again, so a
// short text set after a long one leaves the taller window.
void QMSConfirmationDialogWindowController::setConfirmationText(const std::string &text) {
    auto f = confirmationTextField();
    if (!f) return;
    f->setStringValue(text);
    growForText(*window(), *f, {subTextField(), denyButton(), confirmButton()});
}

// Does not resize anything: the text has to fit the 32 points its field was given.
void QMSConfirmationDialogWindowController::setSubText(const std::string &text) {
    if (auto f = subTextField()) f->setStringValue(text);
}

// ---- QMSAdminPasswordDialogWindowController -----------------------------------------------------

std::shared_ptr<QMSAdminPasswordDialogWindowController> QMSAdminPasswordDialogWindowController::make() {
    auto controller = std::make_shared<QMSAdminPasswordDialogWindowController>();
    controller->window();
    // Needs the controls that the line above had loadWindow create.
    controller->awakeFromNib();
    return controller;
}

void QMSAdminPasswordDialogWindowController::loadWindow() {
    auto window = makeDialogWindow(460, 210, WindowStyle::Titled);
    window->setTitle(QMSInterfaceString("Administrator Password", QMSAdminPasswordDialogTable));
    auto content = window->contentView();
    auto self = sharedAs<QMSAdminPasswordDialogWindowController>();
    image_ = place(content, std::make_shared<ImageView>(Rect{}), {20, 126, 64, 64});
    image_->setImage(Image::named(kImageNameApplicationIcon));
    confirmationTextField_ = place(
        content,
        wrappingText(QMSInterfaceString("This connection needs the password of an administrator of this computer.",
                                        QMSAdminPasswordDialogTable)),
        {100, 146, 340, 44});
    auto nameLabel = place(content, TextField::labelWithString(QMSInterfaceString("Name:", QMSAdminPasswordDialogTable)),
                           {100, 116, 80, 20});
    nameLabel->setAlignment(TextAlignment::Right);
    nameField_ = place(content, TextField::textFieldWithString(""), {186, 114, 254, 22});
    // The name is shown for information and comes from setNameFieldText; the user cannot edit it.
    nameField_->setEnabled(false);
    auto passwordLabel = place(
        content, TextField::labelWithString(QMSInterfaceString("Password:", QMSAdminPasswordDialogTable)),
        {100, 84, 80, 20});
    passwordLabel->setAlignment(TextAlignment::Right);
    passwordField_ = place(content, SecureTextField::make(), {186, 82, 254, 22});
    saveCheckBox_ = place(
        content, Button::checkbox(QMSInterfaceString("Save this password in my keychain", QMSAdminPasswordDialogTable)),
        {186, 54, 264, 18});
    cancelButton_ = place(content,
                          actionButton(QMSInterfaceString("Cancel", QMSAdminPasswordDialogTable), self, "cancelClicked:",
                                       &QMSAdminPasswordDialogWindowController::cancelClicked),
                          {248, 12, 90, 32});
    cancelButton_->setKeyEquivalent("\x1b");
    confirmButton_ = place(content,
                           actionButton(QMSInterfaceString("OK", QMSAdminPasswordDialogTable), self, "okayClicked:",
                                        &QMSAdminPasswordDialogWindowController::okayClicked),
                           {350, 12, 90, 32});
    confirmButton_->setKeyEquivalent("\r");
    // The name field is disabled, so the password is the one text to type and gets the keyboard
    // first.
    window->setInitialFirstResponder(std::weak_ptr<View>(passwordField_));
    setWindow(window);
}

void QMSAdminPasswordDialogWindowController::awakeFromNib() {
    QMSLayoutActionButtonPair(cancelButton_, confirmButton_);
    passwordField_->setStringValue("");
    passwordField_->setAutomaticTextCompletionEnabled(false);
    // Declares the content as a one-time code rather than a stored password.
    passwordField_->setContentType("oneTimeCode");
}

void QMSAdminPasswordDialogWindowController::setConfirmationText(const std::string &text) {
    confirmationTextField_->setStringValue(text);
}

void QMSAdminPasswordDialogWindowController::setNameFieldText(const std::string &text) { nameField_->setStringValue(text); }

void QMSAdminPasswordDialogWindowController::setConfirmButtonText(const std::string &text) {
    confirmButton_->setTitle(text);
    QMSLayoutActionButtonPair(cancelButton_, confirmButton_);
}

void QMSAdminPasswordDialogWindowController::setCancelButtonText(const std::string &text) {
    cancelButton_->setTitle(text);
    QMSLayoutActionButtonPair(cancelButton_, confirmButton_);
}

void QMSAdminPasswordDialogWindowController::setWindowImage(std::shared_ptr<Image> image) {
    image_->setImage(std::move(image));
}

void QMSAdminPasswordDialogWindowController::cancelClicked() {
    // A save may still be under way. Its answer compares generations and now returns early, so it
    // cannot end a later modal run with OK.
    ++saveGeneration_;
    // Puts the text and controls back, so the dialog is not left in its waiting state if it is
    // shown again.
    endWaitingForKeychain();
    Application::shared().stopModalWithCode(Response::Cancel);
}

// Ends the modal run with OK, at once or after the password has been saved. With the box off it
// also has any stored item removed, without waiting for the result. After a failed save it leaves
// the keychain alone, because then the code cleared the box and not the user.
void QMSAdminPasswordDialogWindowController::okayClicked() {
    if (waitingForKeychain_) return;
    if (saveCheckBox_->state() == ControlStateValue::Off || saveFailed_) {
        // Nothing to wait for: where a locked keyring must ask, the item goes on the keychain's queue.
        if (!saveFailed_)
            QMSKeychain::whenAnswered([] { return QMSKeychain::removeKeyChainItem(kKeychainItemName, 0); }, [](bool) {});
        Application::shared().stopModalWithCode(Response::OK);
        return;
    }
    const std::string user = QMSUser::currentUser()->userName();
    // Copied into the work below, which may run only after the keyring has been unlocked and must
    // not read the controls then.
    const std::string typed = password();
    std::weak_ptr<QMSAdminPasswordDialogWindowController> weak = sharedAs<QMSAdminPasswordDialogWindowController>();
    const unsigned generation = ++saveGeneration_;
    const bool answered = QMSKeychain::whenAnswered(
        [user, typed] {
            const bool exists = QMSKeychain::keyChainItemExists(kKeychainItemName, 0);
            // A keyring that stayed locked answers the look-up already.
            if (const auto status = QMSKeychain::lastStatus(); !exists && status != security::errSecItemNotFound) return status;
            // Adding and updating are separate calls, so the look-up above decides which one
            // applies. Only a clear "not found" leads to adding; any other failed look-up has
            // already returned its status.
            const bool saved = exists ? QMSKeychain::updateKeyChainItem(kKeychainItemName, kKeychainItemName, user, typed, 0)
                                      : QMSKeychain::addKeyChainItem(kKeychainItemName, user, typed, 0);
            return saved ? security::errSecSuccess : QMSKeychain::lastStatus();
        },
        [weak, generation](security::OSStatus status) {
            auto self = weak.lock();
            // The answer counts only while the dialog exists and no cancel or newer save has
            // raised the generation since.
            if (!self || generation != self->saveGeneration_) return;
            // Must come before the failure text and the disabled box are set, because it restores
            // the earlier text and enables the box again. If the answer came at once, waiting
            // never began and this does nothing.
            self->endWaitingForKeychain();
            if (status == security::errSecSuccess) {
                Application::shared().stopModalWithCode(Response::OK);
                return;
            }
            // Said in the dialog, which stays: OK now goes on without the saved password.
            self->saveFailed_ = true;
            // With the box off and saveFailed_ set, the next OK takes the short path at the top
            // and ends the run without another try.
            self->saveCheckBox_->setState(ControlStateValue::Off);
            self->saveCheckBox_->setEnabled(false);
            self->confirmationTextField_->setStringValue(QMSLocalizedString("The password could not be saved to Keychain.") +
                                                         " " + QMSKeychain::failureReason(status));
        });
    // True means that the callback has already dealt with the answer, so the waiting state must
    // not be entered: nothing would end it.
    if (answered) return;
    // The keyring asks the user first: the dialog says so and waits for its answer.
    waitingForKeychain_ = true;
    // Kept for endWaitingForKeychain, which shows it again.
    shownText_ = confirmationTextField_->stringValue();
    confirmationTextField_->setStringValue(QMSLocalizedString("Waiting for the keyring\u2026"));
    // Cancel stays enabled, so the user can leave while the keyring is still asking.
    confirmButton_->setEnabled(false);
    saveCheckBox_->setEnabled(false);
}

void QMSAdminPasswordDialogWindowController::endWaitingForKeychain() {
    // Called on every cancel and every valid answer, also when nothing was waiting; without this
    // check it would put an old or empty shownText_ over the current message.
    if (!waitingForKeychain_) return;
    waitingForKeychain_ = false;
    confirmationTextField_->setStringValue(shownText_);
    confirmButton_->setEnabled(true);
    saveCheckBox_->setEnabled(true);
}

std::string QMSAdminPasswordDialogWindowController::password() const {
    // Characters typed but not yet committed count too.
    if (auto editor = passwordField_->currentEditor()) return editor->string();
    return passwordField_->stringValue();
}

// Turning saving off also clears the box, so OK then takes the path that removes a stored item.
// Turning it on leaves the box as it is.
void QMSAdminPasswordDialogWindowController::enableSavePassword(bool enable) {
    saveCheckBox_->setEnabled(enable);
    if (!enable) saveCheckBox_->setState(ControlStateValue::Off);
}

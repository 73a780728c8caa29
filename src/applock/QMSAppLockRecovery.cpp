// Master-password recovery from the unlock panel: the reset sheet (a new master password after
// Touch ID, a one-time code or an unused recovery code) and the forced removal of the master
// password with every saved SSH credential, after the device owner's identity check.

#include "applock/QMSAppLockController.h"
#include "applock/QMSAppSecurity.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/Application.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Format.h"
#include "shell/QMSToast.h"

using appkit::Button;
using appkit::Rect;
using appkit::TextField;

namespace {

// The choice of method travels as an item tag, not as a position in the pop-up, because either
// entry can be missing. With codes only, the code entry sits at index 0 but still carries tag 1,
// so comparing indexes would take it for the fingerprint entry.
constexpr long kRecoveryMethodTouchID = 0, kRecoveryMethodCode = 1;

std::shared_ptr<TextField> label(const std::string &text, const Rect &frame) {
    auto field = TextField::labelWithString(text);
    field->setFrame(frame);
    return field;
}

}  // namespace

// ---- The reset sheet ----------------------------------------------------------------------------

void QMSAppLockController::requestMasterPasswordRecovery() {
    // Only one recovery surface may be up at a time: an open reset sheet, a running owner check or
    // an open removal alert each make this a no-op, as does an app that is not locked.
    if (!appLocked_ || masterRecoveryPanel_ || forceRemovalPending_ || forceRemovalConfirmationAlert_) return;
    ++unlockGeneration_;
    const bool touchID = biometricUnlockUsable();
    const bool codes = QMSAppSecurity::isOTPEnabled();
    // With neither a usable fingerprint nor one-time codes there is no way to prove identity for a
    // reset, so the request goes straight to forced removal. This also guarantees that the pop-up
    // built below has at least one entry.
    if (!touchID && !codes) {
        requestForceRemoveMasterPasswordFromWindow(unlockPanel_);
        return;
    }
    buildMasterRecoveryPanel(touchID, codes);
    // This slot holds whichever recovery window is attached to the unlock panel. The removal alert
    // uses the same slot, so each user clears it when it goes away.
    unlockRecoveryAlertWindow_ = masterRecoveryPanel_;
    // Run once by hand, since no user choice has fired the pop-up's action yet. It matches the
    // code row to the entry selected at the start.
    masterRecoveryMethodChanged();
    std::weak_ptr<QMSAppLockController> weak = weak_from_this();
    auto sheet = masterRecoveryPanel_;
    // The handler holds the controller weakly, so an open sheet does not keep it alive, and holds
    // the sheet itself to recognise which one ended.
    unlockPanel_->beginSheet(sheet, [weak, sheet](appkit::ModalResponse) {
        // Ended from outside (not by "Cancel" or a reset): forget the sheet as "Cancel" does.
        auto self = weak.lock();
        // The pointer comparison separates the two ways of ending. Cancelling clears
        // masterRecoveryPanel_ before it ends the sheet, so the test fails here and the cleanup
        // does not run twice. A sheet ended by other code still matches and is cleaned up now.
        if (self && self->masterRecoveryPanel_ == sheet && !self->masterRecoveryPending_) self->cancelMasterPasswordRecovery();
    });
    masterRecoveryPanel_->makeFirstResponder(masterRecoveryPasswordField_);
}

// Builds the sheet and stores the controls that the other recovery methods read. At least one flag
// must be true, or the pop-up stays empty. Frames count upwards from the bottom edge: the error
// text spans 44 to 86, the code field starts at 91 and its label at 121, so changing one height
// means moving the rows above it.
void QMSAppLockController::buildMasterRecoveryPanel(bool touchID, bool codes) {
    auto panel = appkit::Panel::make({0, 0, 440, 390}, appkit::WindowStyle::Titled);
    panel->setTitle(QMSLocalizedString("Reset Master Password"));
    // The shared pointers own the panel. Without this, closing it could also release it and leave
    // them pointing at a dead window.
    panel->setReleasedWhenClosed(false);
    auto action = [this](void (QMSAppLockController::*run)()) { return controllerAction(run); };
    // Fingerprint recovery is named only where the computer has it; elsewhere the codes are the way.
    auto explanation = TextField::wrappingLabelWithString(
        touchID ? QMSLocalizedString("Verify with your fingerprint or an OTP code to set a new master password. Saved SSH credentials "
                                     "and private key paths will be kept.")
                : QMSLocalizedString("Verify with an OTP code or a recovery code to set a new master password. Saved SSH credentials "
                                     "and private key paths will be kept."));
    explanation->setFrame({20, 319, 400, 60});
    masterRecoveryPasswordField_ = appkit::SecureTextField::make({20, 270, 400, 26});
    masterRecoveryConfirmationField_ = appkit::SecureTextField::make({20, 212, 400, 26});
    masterRecoveryMethodPopUp_ = appkit::PopUpButton::make({20, 153, 400, 27});
    // Added first, so fingerprint leads the list when both methods are offered.
    if (touchID) masterRecoveryMethodPopUp_->addItemWithTitle(QMSLocalizedString("Fingerprint"))->setTag(kRecoveryMethodTouchID);
    if (codes) masterRecoveryMethodPopUp_->addItemWithTitle(QMSLocalizedString("OTP Code or Recovery Code"))->setTag(kRecoveryMethodCode);
    masterRecoveryMethodPopUp_->setAction("masterRecoveryMethodChanged:", action(&QMSAppLockController::masterRecoveryMethodChanged));
    masterRecoveryCodeLabel_ = label(QMSLocalizedString("Verification or Recovery Code"), {20, 121, 400, 18});
    masterRecoveryCodeField_ = TextField::make({20, 91, 400, 26});
    masterRecoveryErrorLabel_ = TextField::wrappingLabelWithString("");
    masterRecoveryErrorLabel_->setFrame({20, 44, 400, 42});
    masterRecoveryErrorLabel_->setTextColor(appkit::Color::systemRedColor());
    auto forceRemove = Button::withTitle(QMSLocalizedString("Force Remove..."));
    forceRemove->setFrame({20, 12, 170, 28});
    forceRemove->setBordered(false);
    forceRemove->setAlignment(appkit::TextAlignment::Left);
    forceRemove->setAction("forceRemoveFromRecovery:", action(&QMSAppLockController::forceRemoveFromRecovery));
    auto cancel = Button::withTitle(QMSLocalizedString("Cancel"));
    cancel->setFrame({232, 12, 86, 28});
    cancel->setKeyEquivalent(appkit::Key::Escape);
    cancel->setAction("cancelMasterPasswordRecovery:", action(&QMSAppLockController::cancelMasterPasswordRecovery));
    masterRecoverySaveButton_ = Button::withTitle(QMSLocalizedString("Save"));
    masterRecoverySaveButton_->setFrame({324, 12, 96, 28});
    masterRecoverySaveButton_->setKeyEquivalent(appkit::Key::Return);
    masterRecoverySaveButton_->setAction("confirmMasterPasswordRecovery:", action(&QMSAppLockController::confirmMasterPasswordRecovery));

    auto content = std::make_shared<appkit::View>(panel->contentRectForFrameRect(panel->frame()));
    panel->setContentView(content);
    for (const std::shared_ptr<appkit::View> &view : std::initializer_list<std::shared_ptr<appkit::View>>{
             explanation, label(QMSLocalizedString("New Master Password"), {20, 300, 400, 18}), masterRecoveryPasswordField_,
             label(QMSLocalizedString("Confirm Master Password"), {20, 242, 400, 18}), masterRecoveryConfirmationField_,
             label(QMSLocalizedString("Verification Method"), {20, 183, 400, 18}), masterRecoveryMethodPopUp_,
             masterRecoveryCodeLabel_, masterRecoveryCodeField_, masterRecoveryErrorLabel_, forceRemove, cancel, masterRecoverySaveButton_})
        content->addSubview(view);
    // Assigned last, once every control exists, because the other methods take a non-null panel as
    // proof that the fields can be used.
    masterRecoveryPanel_ = panel;
}

// Serves both as the pop-up's action and as the initial setup of the sheet. Text already typed in
// the code field survives a switch of method; confirming reads it only on the code path.
void QMSAppLockController::masterRecoveryMethodChanged() {
    if (!masterRecoveryPanel_) return;
    auto item = masterRecoveryMethodPopUp_->selectedItem();
    // A missing selection counts as "not code", which hides the code row.
    const bool code = item && item->tag() == kRecoveryMethodCode;
    masterRecoveryCodeLabel_->setHidden(!code);
    masterRecoveryCodeField_->setHidden(!code);
    masterRecoveryErrorLabel_->setStringValue("");
}

// Closes the sheet for Cancel, for the step to forced removal and after a successful reset. It
// does nothing while a fingerprint reset is pending, so a caller that needs the sheet closed must
// clear masterRecoveryPending_ first.
void QMSAppLockController::cancelMasterPasswordRecovery() {
    if (masterRecoveryPending_ || !masterRecoveryPanel_) return;
    auto sheet = masterRecoveryPanel_;
    // Cleared before endSheet below, so that the sheet's completion handler sees a different
    // pointer and does not call back into this method.
    masterRecoveryPanel_ = nullptr;
    unlockRecoveryAlertWindow_ = nullptr;
    // The casts give the list a single element type, as the two password fields are secure fields
    // and the code field is a plain one.
    for (const auto &field : {std::static_pointer_cast<TextField>(masterRecoveryPasswordField_),
                              std::static_pointer_cast<TextField>(masterRecoveryConfirmationField_), masterRecoveryCodeField_}) {
        // Editing is dropped before the text is replaced. Otherwise the active field editor could
        // still hold what was typed and write it back.
        field->abortEditing();
        field->setStringValue("");
    }
    if (unlockPanel_) unlockPanel_->endSheet(sheet);
    sheet->orderOut();
    if (unlockPanel_ && unlockPanel_->isVisible()) unlockPanel_->makeKeyAndOrderFront();
}

void QMSAppLockController::forceRemoveFromRecovery() {
    if (masterRecoveryPending_) return;
    cancelMasterPasswordRecovery();
    // Deferred to a later turn so that the reset sheet can finish ending before another sheet is
    // attached to the same window. The unlock panel is read when the task runs, not now, and a
    // null one is rejected by the method called.
    runLater(0, [](QMSAppLockController &self) { self.requestForceRemoveMasterPasswordFromWindow(self.unlockPanel_); });
}

// Checks the waiting time, then the new password, then identity by the chosen method. Each early
// failure leaves the sheet open with its message, so the user can correct the entry and save
// again.
void QMSAppLockController::confirmMasterPasswordRecovery() {
    if (masterRecoveryPending_ || !masterRecoveryPanel_) return;
    auto fail = [this](const std::string &text) { masterRecoveryErrorLabel_->setStringValue(text); };
    // The wait is shared with ordinary unlocking and applies to both recovery methods. It is
    // measured in uptime, so changing the wall clock does not shorten it. With nextUnlockAttempt_
    // at 130, a try at 125 is refused and one at 130 goes ahead.
    if (foundation::uptime() < nextUnlockAttempt_) return fail(QMSLocalizedString("Too many attempts. Try again shortly."));
    std::string password = masterRecoveryPasswordField_->stringValue();
    std::string confirmation = masterRecoveryConfirmationField_->stringValue();
    // Both results are taken before anything is wiped, as the comparison needs the two strings
    // intact. Length is reported first: "abc" against "abd" fails both tests but shows only the
    // length message.
    const bool longEnough = QMSAppSecurity::isLongEnoughMasterPassword(password);
    const bool same = password == confirmation;
    QMSAppSecurity::wipe(confirmation);
    if (!longEnough || !same) {
        QMSAppSecurity::wipe(password);
        return fail(longEnough ? QMSLocalizedString("The master passwords do not match.")
                               : QMSLocalizedString("Use at least 8 characters for the master password."));
    }
    auto item = masterRecoveryMethodPopUp_->selectedItem();
    if (item && item->tag() == kRecoveryMethodTouchID) {
        // Set before the request starts. Until the callback clears it, Save, Cancel and Force
        // Remove all return at once, although only Save and the input controls are greyed out.
        masterRecoveryPending_ = true;
        // This captures the bare controller pointer, so the callback may run it only after its
        // weak pointer has been locked.
        auto enableControls = [this](bool enabled) {
            masterRecoverySaveButton_->setEnabled(enabled);
            masterRecoveryMethodPopUp_->setEnabled(enabled);
            masterRecoveryPasswordField_->setEnabled(enabled);
            masterRecoveryConfirmationField_->setEnabled(enabled);
        };
        enableControls(false);
        std::weak_ptr<QMSAppLockController> weak = weak_from_this();
        auto sheet = masterRecoveryPanel_;
        QMSAppSecurity::resetMasterPasswordWithBiometricsReason(
            password, QMSLocalizedString("Verify your identity to reset the master password."),
            [weak, sheet, enableControls](bool success, std::optional<foundation::Error>) {
                auto self = weak.lock();
                if (!self) return;
                // Must come before finishMasterPasswordRecovery, which closes the sheet through
                // cancelMasterPasswordRecovery, and that returns early while the flag is set.
                self->masterRecoveryPending_ = false;
                enableControls(true);
                // The result belongs to the sheet that started the request. If that one has been
                // replaced or dropped, its outcome must not change the current state.
                if (self->masterRecoveryPanel_ != sheet) return;
                if (success)
                    self->finishMasterPasswordRecovery();
                else
                    self->masterRecoveryErrorLabel_->setStringValue(
                        QMSLocalizedString("Could not reset the master password. Check your fingerprint and Keychain access."));
            });
        // Wiped as soon as the call returns, without waiting for the fingerprint result, because
        // the callback does not use this string.
        QMSAppSecurity::wipe(password);
        return;
    }
    std::string code = masterRecoveryCodeField_->stringValue();
    // The code path finishes within this call, so it needs no pending flag. Both secrets are wiped
    // before the result is looked at, which covers success and failure alike.
    const bool reset = QMSAppSecurity::resetMasterPasswordOtpCode(password, code);
    QMSAppSecurity::wipe(password);
    QMSAppSecurity::wipe(code);
    if (reset) return finishMasterPasswordRecovery();
    // Only a rejected code counts towards the waiting time here. A failed fingerprint reset shows
    // its message without adding an attempt.
    countFailedAttempt();
    fail(QMSLocalizedString("Could not reset the master password. Check the code and Keychain access."));
}

// The order matters: the sheet is closed and its fields cleared first, then the app is unlocked,
// then observers are told, and the main window is brought up before the toast that is shown on it.
void QMSAppLockController::finishMasterPasswordRecovery() {
    cancelMasterPasswordRecovery();
    completeUnlock();
    foundation::NotificationCenter::defaultCenter().post(QMSAppSecurityDidChangeNotification, this);
    host_->showPrefsWindow();
    QMSToastShow(mainWindow(), QMSToastKindSuccess, QMSLocalizedString("Master password reset. Saved SSH credentials were kept."));
}

// ---- Forced removal ------------------------------------------------------------------------------

void QMSAppLockController::requestForceRemoveMasterPasswordFromWindow(const std::shared_ptr<appkit::Window> &window) {
    // The window may be the unlock panel or another one, and hosts both the alert and later
    // messages. Nothing happens without a master password, or while another removal alert or owner
    // check is active.
    if (!window || !QMSAppSecurity::hasMasterPassword() || forceRemovalPending_ || forceRemovalConfirmationAlert_) return;
    auto alert = appkit::Alert::make();
    alert->setAlertStyle(appkit::AlertStyle::Critical);
    alert->setMessageText(QMSLocalizedString("Force Remove Master Password?"));
    // Touch ID is named only where the computer has it.
    alert->setInformativeText(
        QMSAppSecurity::isBiometricAvailable() || QMSAppSecurity::isBiometricEnabled()
            ? QMSLocalizedString("This permanently removes the master password, app OTP, fingerprint unlock, saved SSH passwords, and "
                                 "SSH identity file paths for host presets, local forwards, remote forwards, and SOCKS proxies. Other "
                                 "passwords and private key files are not deleted. You will need to enter SSH credentials and choose "
                                 "private keys again.")
            : QMSLocalizedString("This permanently removes the master password, app OTP, saved SSH passwords, and SSH identity file "
                                 "paths for host presets, local forwards, remote forwards, and SOCKS proxies. Other passwords and "
                                 "private key files are not deleted. You will need to enter SSH credentials and choose private keys "
                                 "again."));
    const std::string word = QMSLocalizedString("Agree");
    auto accessory = std::make_shared<appkit::View>(Rect{0, 0, 420, 82});
    auto prompt = TextField::wrappingLabelWithString(foundation::QMSFormat(QMSLocalizedString("Type %@ to enable Force Remove."), word));
    prompt->setFrame({0, 41, 420, 38});
    auto field = TextField::make({0, 6, 420, 26});
    // The placeholder doubles as the stored expected word. Later checks compare the typed text
    // with it, so they follow the localized word. The match is exact: where the word is "Agree",
    // typing "agree" leaves the button disabled.
    field->setPlaceholderString(word);
    accessory->addSubview(prompt);
    accessory->addSubview(field);
    alert->setAccessoryView(accessory);
    alert->addButtonWithTitle(QMSLocalizedString("Cancel"));
    auto confirm = alert->addButtonWithTitle(QMSLocalizedString("Force Remove"));
    confirm->setKeyEquivalent("");
    confirm->setEnabled(false);
    alert->window()->setInitialFirstResponder(field);

    forceRemovalConfirmationAlert_ = alert;
    forceRemovalConfirmationField_ = field;
    forceRemovalConfirmButton_ = confirm;
    std::weak_ptr<QMSAppLockController> weak = weak_from_this();
    // Observes this field alone, and the token is kept in a member so that the alert's completion
    // can drop it.
    forceRemovalFieldObserver_ = foundation::NotificationCenter::defaultCenter().addObserver(
        appkit::kControlTextDidChangeNotification, field.get(), [weak](const foundation::Notification &) {
            if (auto self = weak.lock()) self->forceRemovalConfirmationDidChange();
        });
    // Only an alert on the unlock panel is recorded as its recovery window; one opened from
    // elsewhere leaves the slot alone.
    if (window == unlockPanel_) unlockRecoveryAlertWindow_ = alert->window();
    alert->beginSheetModal(window, [weak, alert, field, window](appkit::ModalResponse response) {
        auto self = weak.lock();
        if (!self) return;
        // The word is tested again when the alert ends, so the removal does not depend on the
        // button's enabled state alone. The captured field is used because the member is cleared
        // below.
        const bool chosen = response == appkit::Response::AlertSecondButton && field->stringValue() == field->placeholderString();
        // Shared state is cleared only if it still belongs to this alert, and before the identity
        // check starts, so that a later request is not blocked by a finished alert.
        if (self->forceRemovalConfirmationAlert_ == alert) {
            self->forceRemovalFieldObserver_ = foundation::ObserverToken();
            self->forceRemovalConfirmationAlert_ = nullptr;
            self->forceRemovalConfirmationField_ = nullptr;
            self->forceRemovalConfirmButton_ = nullptr;
            if (self->unlockRecoveryAlertWindow_ == alert->window()) self->unlockRecoveryAlertWindow_ = nullptr;
        }
        if (chosen) self->authenticateAndForceRemoveMasterPasswordFromWindow(window);
    });
}

void QMSAppLockController::forceRemovalConfirmationDidChange() {
    if (!forceRemovalConfirmationField_ || !forceRemovalConfirmButton_) return;
    forceRemovalConfirmButton_->setEnabled(forceRemovalConfirmationField_->stringValue() ==
                                           forceRemovalConfirmationField_->placeholderString());
}

// Runs the owner check in the background: biometrics if they can be evaluated, otherwise the
// account password. Every outcome that reaches the living controller ends in ownerCheckDidEnd,
// which is what lowers the pending flag; a new exit path must do the same or later removals stay
// blocked.
void QMSAppLockController::authenticateAndForceRemoveMasterPasswordFromWindow(const std::shared_ptr<appkit::Window> &window) {
    if (forceRemovalPending_) return;
    forceRemovalPending_ = true;
    std::weak_ptr<QMSAppLockController> weak = weak_from_this();
    // Settings and prompt availability are copied here, so the background block does not read the
    // controller's members.
    const QMSOwnerPAMSettings pam = ownerPAMSettings_;
    const bool canPrompt = window && ownerPasswordPrompt_ != nullptr;
    const std::string reason = QMSLocalizedString("Verify your identity to remove the master password.");
    // Ends the check on the main thread; nothing: cancelled (silently).
    auto end = [weak, window](std::optional<QMSOwnerCheckResult> result) {
        foundation::DispatchQueue::main().async([weak, window, result] {
            if (auto self = weak.lock()) self->ownerCheckDidEnd(window, result);
        });
    };
    foundation::DispatchQueue::global(foundation::QoS::UserInitiated).async([weak, window, pam, canPrompt, reason, end] {
        auto context = security::AuthenticationContext::make();
        if (context->canEvaluatePolicy(security::AuthenticationPolicy::DeviceOwnerAuthenticationWithBiometrics)) {
            context->setLocalizedFallbackTitle(std::string());
            context->evaluatePolicy(security::AuthenticationPolicy::DeviceOwnerAuthenticationWithBiometrics, reason,
                                    [end](bool success, std::optional<foundation::Error> error) {
                                        // A failed or cancelled biometric check ends the whole
                                        // attempt. The password route is taken only when
                                        // biometrics cannot be evaluated at all, not as a second
                                        // try.
                                        if (success)
                                            end(QMSOwnerCheckResult::Success);
                                        else
                                            end(isAuthenticationCancellation(error) ? std::nullopt
                                                                                    : std::optional(QMSOwnerCheckResult::Failed));
                                    });
            return;
        }
        // The owner's policy: the account password of the running user, asked on the main thread.
        if (!canPrompt || !QMSOwnerPAMAvailable(pam)) return end(QMSOwnerCheckResult::Unavailable);
        foundation::DispatchQueue::main().async([weak, window, reason] {
            auto self = weak.lock();
            if (!self) return;
            self->ownerPasswordPrompt_(window, reason, [weak, window](std::optional<std::string> password) {
                auto self = weak.lock();
                if (!self) return;
                // No password means that the prompt was cancelled, which ends the check without a
                // message. An empty password is still a value and goes on to be checked.
                if (!password) return self->ownerCheckDidEnd(window, std::nullopt);
                self->checkOwnerPasswordThenRemove(window, *password);
                QMSAppSecurity::wipe(*password);
            });
        });
    });
}

// Checks the password on a worker queue, so a slow PAM answer does not freeze the interface, and
// brings the result back to the main queue. The secret sits behind a shared pointer so that copies
// of the block share one buffer, and wiping it once covers them all.
void QMSAppLockController::checkOwnerPasswordThenRemove(const std::shared_ptr<appkit::Window> &window, const std::string &password) {
    std::weak_ptr<QMSAppLockController> weak = weak_from_this();
    const QMSOwnerPAMSettings pam = ownerPAMSettings_;
    // The worker's own copy, wiped there; the caller wipes its own.
    auto secret = std::make_shared<std::string>(password);
    foundation::DispatchQueue::global(foundation::QoS::UserInitiated).async([weak, window, pam, secret] {
        const QMSOwnerCheckResult result = QMSCheckOwnerPassword(*secret, pam);
        QMSAppSecurity::wipe(*secret);
        foundation::DispatchQueue::main().async([weak, window, result] {
            if (auto self = weak.lock()) self->ownerCheckDidEnd(window, result);
        });
    });
}

// The common end of the owner check, run on the main thread. The flag is lowered first for every
// outcome, so the user can try again after a failure or cancellation.
void QMSAppLockController::ownerCheckDidEnd(const std::shared_ptr<appkit::Window> &window, std::optional<QMSOwnerCheckResult> result) {
    forceRemovalPending_ = false;
    if (!result) return;
    switch (*result) {
    case QMSOwnerCheckResult::Success:
        // Asked again because the master password may have gone while the identity check was open;
        // in that case there is nothing left to remove.
        if (QMSAppSecurity::hasMasterPassword()) performForcedMasterPasswordRemovalFromWindow(window);
        break;
    case QMSOwnerCheckResult::Failed:
        QMSToastShow(window, QMSToastKindError, QMSLocalizedString("Identity verification failed. Nothing was removed."));
        break;
    case QMSOwnerCheckResult::Unavailable:
        QMSToastShow(window, QMSToastKindError, QMSLocalizedString("Identity verification is unavailable. Nothing was removed."));
        break;
    }
}

void QMSAppLockController::performForcedMasterPasswordRemovalFromWindow(const std::shared_ptr<appkit::Window> &window) {
    auto tree = host_->connections();
    host_->refreshAfterConnectionsReload();
    // The order is deliberate: saved SSH authentication goes first, and the master password is
    // removed only if that succeeded. A missing tree or a failed first step therefore leaves the
    // master password in place. If only the second step fails, the credentials are already
    // cleared, which is why the message warns about it.
    const bool removed = tree && tree->removeSavedSSHAuthentication() && QMSAppSecurity::forceRemoveMasterPassword();
    if (!removed) {
        QMSToastShow(window, QMSToastKindError,
                              QMSLocalizedString("Force removal failed. The master password remains. Some connection settings may already have been "
                              "cleared; retry after checking Keychain and disk access."));
        return;
    }
    host_->closeAllConsoleWindows();
    // Refreshed a second time so that the interface reflects the connections without their saved
    // credentials.
    host_->refreshAfterConnectionsReload();
    host_->refreshGeneralPane();
    // Read before the notification is posted, since observers may change the lock state, and the
    // steps below depend on how things stood beforehand.
    const bool wasLocked = appLocked_;
    foundation::NotificationCenter::defaultCenter().post(QMSAppSecurityDidChangeNotification, this);
    ++unlockGeneration_;
    failedUnlockAttempts_ = 0;
    // Zero lifts any waiting time, as uptime is never below it.
    nextUnlockAttempt_ = 0;
    auto toastWindow = window;
    // If the app was locked, the request's window may be on its way out, so the main window is
    // shown first and takes the toast. Otherwise the message stays on the window where the removal
    // was requested.
    if (wasLocked) {
        host_->showPrefsWindow();
        toastWindow = mainWindow();
    }
    QMSToastShow(toastWindow, QMSToastKindSuccess, QMSLocalizedString("Master password and saved SSH authentication removed."));
}

// The unlock panel: master password, one-time code and Touch ID, the first method offered, the
// five-failure block and the panel's delayed steps.

#include <algorithm>
#include <cmath>

#include "applock/QMSAppLockController.h"
#include "applock/QMSAppLockImages.h"
#include "applock/QMSAppLockPromptViews.h"
#include "applock/QMSAppSecurity.h"
#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Font.h"
#include "platform/foundation/Clock.h"

using appkit::Application;
using appkit::Button;
using appkit::Rect;
using appkit::TextField;

namespace {

// These strings are the values kept in the settings, so changing one makes a stored choice
// unrecognisable. "auto" is valid as the default method but is not accepted as the last-used one:
// rememberUnlockMethod is called here with the three real methods.
constexpr const char *kMethodPassword = "password", *kMethodTouchID = "touchID", *kMethodOTP = "otp", *kMethodAuto = "auto";

std::shared_ptr<TextField> label(const Rect &frame) {
    auto field = TextField::labelWithString("");
    field->setFrame(frame);
    return field;
}

}  // namespace

// Tells a dismissed system prompt from a real failure, so that unlockWithBiometrics can stay
// silent for the former. A failure that carries no error counts as a real one and does get a
// message.
bool QMSAppLockController::isAuthenticationCancellation(const std::optional<foundation::Error> &error) {
    if (!error) return false;
    if (error->domain == "NSOSStatusErrorDomain" && error->code == -128) return true;
    return error->domain == security::kLAErrorDomain &&
           (error->code == security::kLAErrorUserCancel || error->code == security::kLAErrorSystemCancel ||
            error->code == security::kLAErrorAppCancel);
}

// Both the user's setting and the present availability are asked on each call, so the answer can
// change while the panel is up. Callers ask again instead of keeping an old result.
bool QMSAppLockController::biometricUnlockUsable() {
    return QMSAppSecurity::isBiometricEnabled() && QMSAppSecurity::isBiometricAvailable();
}

// Runs once, from showUnlockPanel, while unlockPanel_ is still null. The member is assigned at the
// very end, so other methods can take a non-null unlockPanel_ to mean that the views and fields
// exist too. Titles, final button frames and visibility are left to
// refreshUnlockPanelLocalization.
void QMSAppLockController::buildUnlockPanel() {
    auto views = QMSMakeAppLockPromptViews();
    auto panel = views.panel;
    panel->setLevel(appkit::WindowLevel::Status);
    panel->setHidesOnDeactivate(false);
    panel->setCollectionBehavior(appkit::CollectionBehavior::CanJoinAllSpaces | appkit::CollectionBehavior::FullScreenAuxiliary);
    auto content = panel->contentView();
    // The callbacks below hold the controller weakly: the controller owns the views that store
    // them, and a strong reference would form a cycle that keeps both alive.
    std::weak_ptr<QMSAppLockController> weak = weak_from_this();
    auto action = [this](void (QMSAppLockController::*run)()) { return controllerAction(run); };

    unlockIconView_ = views.icon;
    unlockTitleLabel_ = views.title;
    unlockPasswordLabel_ = label({24, 258, 372, 17});
    unlockPasswordField_ = views.passwordField;
    // Passing the password field as the sender limits the observer to that field; without it,
    // editing in another text field would call the handler as well.
    unlockFieldObserver_ = foundation::NotificationCenter::defaultCenter().addObserver(
        appkit::kControlTextDidBeginEditingNotification, unlockPasswordField_.get(), [weak](const foundation::Notification &) {
            if (auto self = weak.lock()) self->unlockFieldDidBeginEditing();
        });
    unlockOTPLabel_ = label({24, 270, 372, 17});
    unlockOTPSlotsView_ = views.codeSlots;
    // Typed digits travel from the slots into unlockOTPField_, and unlockOTPFieldDidChange then
    // filters them and writes the result back to the slots. Verification reads the field, not the
    // slots.
    unlockOTPSlotsView_->setCodeChanged([weak](const std::string &code) {
        auto self = weak.lock();
        if (!self) return;
        self->unlockOTPField_->setStringValue(code);
        self->unlockOTPFieldDidChange();
    });
    // This field is not added to the panel's content below. It serves as the store for the code
    // and for whether code entry is enabled, while the slots view is what the user sees.
    unlockOTPField_ = TextField::make();
    unlockErrorLabel_ = views.errorLabel;
    // The false here gives a provisional frame; the refresh sets the frame again once it knows
    // whether the code button is shown beside it.
    unlockBiometricButton_ = QMSAppLockGlyphButton(QMSAppLockTouchIDButtonFrame(false));
    unlockBiometricButton_->setAccessibilityLabel(QMSLocalizedString("Unlock with Fingerprint"));
    unlockBiometricButton_->setAction("unlockWithBiometrics:", action(&QMSAppLockController::unlockWithBiometrics));
    unlockOTPButton_ = QMSAppLockGlyphButton(QMSAppLockCodeButtonFrame(false));
    unlockOTPButton_->setImage(QMSAppLockGlyph("number.square", 32));
    unlockOTPButton_->setAction("toggleUnlockOTP:", action(&QMSAppLockController::toggleUnlockOTP));
    unlockForceRemoveButton_ = Button::withTitle("");
    unlockForceRemoveButton_->setFrame({24, 16, 156, 30});
    unlockForceRemoveButton_->setBordered(false);
    unlockForceRemoveButton_->setAlignment(appkit::TextAlignment::Left);
    unlockForceRemoveButton_->setAction("requestMasterPasswordRecovery:", action(&QMSAppLockController::requestMasterPasswordRecovery));
    unlockLaterButton_ = Button::withTitle("");
    unlockLaterButton_->setFrame({184, 16, 94, 30});
    unlockLaterButton_->setAction("dismissUnlockPanel:", action(&QMSAppLockController::dismissUnlockPanel));
    unlockButton_ = Button::withTitle("");
    unlockButton_->setFrame({286, 16, 110, 30});
    // Return reaches unlockApplication even when the password field is hidden, which is why that
    // method checks the Touch ID flags itself.
    unlockButton_->setKeyEquivalent(appkit::Key::Return);
    unlockButton_->setAction("unlockApplication:", action(&QMSAppLockController::unlockApplication));

    for (const std::shared_ptr<appkit::View> &view :
         std::initializer_list<std::shared_ptr<appkit::View>>{unlockIconView_, unlockTitleLabel_, unlockPasswordLabel_, unlockPasswordField_,
                                                               unlockOTPLabel_, unlockOTPSlotsView_, unlockErrorLabel_, unlockBiometricButton_,
                                                               unlockOTPButton_, unlockForceRemoveButton_, unlockLaterButton_, unlockButton_})
        content->addSubview(view);
    for (const auto &label : {unlockPasswordLabel_, unlockOTPLabel_}) label->setAutoresizingMask(appkit::Autoresizing::MinYMargin);
    unlockPanel_ = panel;
}

void QMSAppLockController::unlockFieldDidBeginEditing() {
    // The field has an editor just while it is being edited, and the spacing belongs to that
    // editor, so it has to be set again whenever editing begins.
    auto editor = unlockPasswordField_ ? unlockPasswordField_->currentEditor() : nullptr;
    if (!editor) return;
    appkit::TextAttributes attributes = editor->typingAttributes();
    attributes.kern = 1.5;
    editor->setTypingAttributes(attributes);
}

// ---- Showing the panel ---------------------------------------------------------------------------

void QMSAppLockController::chooseFirstUnlockMethod() {
    // The choice falls from the last-used method to the configured default and then to "auto". For
    // example, with last "otp" while codes are off and default "touchID" while Touch ID is
    // unusable, m becomes "auto"; both flags end up false and the password field is shown.
    const bool touchID = biometricUnlockUsable();
    const bool codes = QMSAppSecurity::isOTPEnabled();
    auto isMethod = [](const std::string &m) { return m == kMethodPassword || m == kMethodTouchID || m == kMethodOTP; };
    // Password and "auto" can't be unusable, so the last fallback below settles the matter.
    auto unusable = [&](const std::string &m) { return (m == kMethodTouchID && !touchID) || (m == kMethodOTP && !codes); };
    std::string fallback = setting("securityDefaultUnlockMethod").stringValue();
    // An unknown non-empty default is not replaced. It matches none of the tests below, so both
    // flags stay false and the panel opens on the password.
    if (fallback.empty()) fallback = kMethodAuto;
    std::string m = setting("securityLastUnlockMethod").stringValue();
    if (!isMethod(m)) m = fallback;
    if (unusable(m)) m = fallback;
    if (unusable(m)) m = kMethodAuto;
    // At most one of the two flags is set here. Under "auto" with both methods usable Touch ID
    // wins; with codes alone the code entry opens.
    biometricUnlockScheduled_ = touchID && (m == kMethodAuto || m == kMethodTouchID);
    unlockOTPExpanded_ = !biometricUnlockScheduled_ && codes && (m == kMethodOTP || (m == kMethodAuto && !touchID));
}

void QMSAppLockController::showUnlockPanel() {
    if (!appLocked_) return;
    deferUnlockUntilRequested_ = false;
    auto &app = Application::shared();
    // A second call while the panel is up just brings it forward. Going through the full path
    // would wipe what the user is typing and queue the delayed steps twice.
    if (unlockPanel_ && unlockPanel_->isVisible()) {
        // While the recovery alert is visible the panel must not take the keyboard from it, so the
        // call then does nothing.
        if (!(unlockRecoveryAlertWindow_ && unlockRecoveryAlertWindow_->isVisible())) {
            app.activate(true);
            unlockPanel_->makeKeyAndOrderFront();
            unlockPanel_->orderFrontRegardless();
        }
        return;
    }
    auto screens = appkit::Screen::screens();
    // A remembered screen may have been unplugged since, so it counts only if it is still in the
    // current list. Otherwise the preferences window's screen, the main screen and the first
    // listed screen are tried in that order.
    auto connected = [&](const std::shared_ptr<appkit::Screen> &screen) {
        return screen && std::any_of(screens.begin(), screens.end(), [&](const auto &s) { return s == screen; });
    };
    auto target = unlockTargetScreen_;
    if (!connected(target)) {
        auto prefs = host_->prefsWindowController();
        target = prefs ? prefs->lastUsedScreen() : nullptr;
        if (!target) target = appkit::Screen::mainScreen();
        if (!target && !screens.empty()) target = screens.front();
    }
    unlockTargetScreen_ = target;
    if (!unlockPanel_) buildUnlockPanel();
    // The method must be chosen before the refresh below, which reads the two flags to decide what
    // is visible.
    chooseFirstUnlockMethod();
    emptyUnlockInputs();
    unlockErrorLabel_->setStringValue("");
    // The inputs open after kInputOpenDelay, so keys still on their way from another window when
    // the panel appears do not land in them. The refresh derives the Unlock button's state from
    // these switches, so they are set before it.
    unlockPasswordField_->setEnabled(false);
    unlockOTPField_->setEnabled(false);
    unlockOTPSlotsView_->setInputEnabled(false);
    refreshUnlockPanelLocalization();
    unlockButton_->setEnabled(false);
    if (target) {
        // Rounding down keeps the origin on whole points: a panel 421 wide on a screen whose
        // middle is at 720 starts at 509, not 509.5.
        const Rect screen = target->frame(), frame = unlockPanel_->frame();
        unlockPanel_->setFrameOrigin({std::floor(screen.midX() - frame.width() / 2), std::floor(screen.midY() - frame.height() / 2)});
    }
    app.activate(true);
    unlockPanel_->makeFirstResponder(nullptr);
    unlockPanel_->makeKeyAndOrderFront();
    unlockPanel_->orderFrontRegardless();

    // Delayed steps carry the generation they were started under. dismissUnlockPanel raises the
    // number, so a step from a panel that was closed and shown again finds a mismatch and does
    // nothing.
    const std::uint64_t generation = unlockGeneration_;
    runLater(kInputOpenDelay, [generation](QMSAppLockController &self) {
        if (self.unlockGeneration_ != generation || !self.appLocked_ || !self.unlockPanel_->isVisible()) return;
        self.unlockPasswordField_->setEnabled(true);
        self.unlockOTPField_->setEnabled(true);
        self.unlockOTPSlotsView_->setInputEnabled(true);
        // The refresh has to follow the enabling, since the Unlock button's state is computed from
        // it, and precede the focus call, which skips a hidden password field. With Touch ID
        // scheduled the password stays hidden and the focus is left alone.
        self.refreshUnlockPanelLocalization();
        self.focusUnlockInput();
    });
    if (biometricUnlockScheduled_)
        runLater(kBiometricStartDelay, [generation](QMSAppLockController &self) {
            // The scheduled flag is tested again because pressing the Touch ID button or opening
            // code entry clears it in the meantime; without the test a second request could start
            // or the code entry be interrupted.
            if (self.unlockGeneration_ != generation || !self.biometricUnlockScheduled_) return;
            const bool keyAndVisible = self.unlockPanel_->isVisible() && self.unlockPanel_->isKeyWindow();
            if (self.appLocked_ && keyAndVisible) {
                self.unlockWithBiometrics();
                return;
            }
            // Touch ID is not started for a panel that lacks the keyboard. Clearing the flag
            // before the refresh brings the password field back, which would otherwise stay hidden
            // waiting for a request that is not coming.
            self.biometricUnlockScheduled_ = false;
            self.refreshUnlockPanelLocalization();
            if (keyAndVisible) self.focusUnlockInput();
        });
}

// ---- What the panel shows ---------------------------------------------------------------------------

bool QMSAppLockController::otpEntryShown() const { return QMSAppSecurity::isOTPEnabled() && unlockOTPExpanded_; }

// Besides the texts, this recomputes visibility, enabled states and layout from the flags. Code
// that changes unlockOTPExpanded_ or a Touch ID flag has to call it, or the panel keeps showing
// the former state.
void QMSAppLockController::refreshUnlockPanelLocalization() {
    if (!unlockPanel_) return;
    unlockPanel_->setTitle("Tallowgate");
    unlockTitleLabel_->setStringValue(QMSLocalizedString("Tallowgate is locked"));
    unlockPasswordLabel_->setStringValue(QMSLocalizedString("Master Password"));
    unlockOTPLabel_->setStringValue(QMSLocalizedString("OTP Code"));
    unlockButton_->setTitle(QMSLocalizedString("Unlock"));
    unlockLaterButton_->setTitle(QMSLocalizedString("Later"));
    appkit::TextAttributes linkStyle;
    linkStyle.font = appkit::Font::systemFont(13);
    linkStyle.foregroundColor = appkit::Color::linkColor();
    unlockForceRemoveButton_->setTitle(QMSLocalizedString("Forgot Password..."));
    unlockForceRemoveButton_->setAttributedTitle(appkit::AttributedString(QMSLocalizedString("Forgot Password..."), linkStyle));
    QMSFitAppLockPromptTitle(*unlockTitleLabel_);
    QMSArrangeAppLockPromptButtons({{unlockLaterButton_.get(), 94}, {unlockButton_.get(), 110}}, unlockForceRemoveButton_.get(),
                                   unlockErrorLabel_.get());

    const bool codes = QMSAppSecurity::isOTPEnabled();
    const bool codeShown = codes && unlockOTPExpanded_;
    // At most one entry is visible. While Touch ID is scheduled or running without code entry
    // open, neither is, so there is no field to type into until Touch ID ends.
    const bool passwordShown = !codeShown && !biometricUnlockScheduled_ && !biometricUnlockPending_;
    unlockPasswordLabel_->setHidden(!passwordShown);
    unlockPasswordField_->setHidden(!passwordShown);
    unlockOTPLabel_->setHidden(!codeShown);
    unlockOTPSlotsView_->setHidden(!codeShown);
    unlockButton_->setHidden(false);
    // A code needs six characters: "12345" leaves the button off. The password side asks just for
    // an open field, so an empty password can be submitted; verifyMasterPassword refuses it.
    unlockButton_->setEnabled((passwordShown && unlockPasswordField_->isEnabled()) ||
                              (codeShown && unlockOTPField_->isEnabled() && unlockOTPField_->stringValue().size() == 6));

    unlockOTPButton_->setHidden(!codes);
    unlockOTPButton_->setAccessibilityLabel(QMSLocalizedString("OTP Code"));
    unlockOTPButton_->setToolTip(QMSLocalizedString("OTP Code"));
    unlockOTPButton_->setContentTintColor(appkit::Color::controlAccentColor());

    const bool touchID = biometricUnlockUsable();
    unlockBiometricButton_->setImage(QMSAppLockGlyph("touchid", QMSAppLockTouchIDGlyphSide(codes)));
    unlockBiometricButton_->setHidden(!touchID);
    if (touchID) {
        // Disabled during a request so that a second one cannot be asked for; unlockWithBiometrics
        // makes the same check for its other caller, the delayed start.
        unlockBiometricButton_->setEnabled(!biometricUnlockPending_);
        unlockBiometricButton_->setContentTintColor(appkit::Color::controlAccentColor());
        unlockBiometricButton_->setToolTip(QMSLocalizedString("Unlock with Fingerprint"));
    } else {
        unlockBiometricButton_->setEnabled(false);
        unlockBiometricButton_->setContentTintColor(appkit::Color::secondaryLabelColor());
        unlockBiometricButton_->setToolTip(QMSLocalizedString("Fingerprint unlock is unavailable."));
    }
    // Each button's frame depends on whether the other one is shown, so both are placed after the
    // two visibility decisions.
    unlockBiometricButton_->setFrame(QMSAppLockTouchIDButtonFrame(codes));
    unlockOTPButton_->setFrame(QMSAppLockCodeButtonFrame(touchID));
    QMSFitAppLockPromptHeight(*unlockPanel_, {unlockBiometricButton_.get(), unlockOTPButton_.get()}, *unlockErrorLabel_);

    // This comes after the button state above because, while code entry is shown, it sets the
    // Unlock button again from the slots' own input switch.
    updateUnlockOTPSlots();
    if (appLocked_) useLockedMenus();
}

// ---- Code entry ---------------------------------------------------------------------------------------

void QMSAppLockController::unlockOTPFieldDidChange() {
    const std::string proposed = unlockOTPField_->stringValue();
    const std::string digits = QMSOTPCodeSlotsView::digitsOfCode(proposed);
    // Written back only when filtering removed something, so the stored code and the slots agree
    // on the digits alone.
    if (digits != proposed) unlockOTPField_->setStringValue(digits);
    updateUnlockOTPSlots();
    // The token rises on every change, including incomplete codes. If the sixth digit gives token
    // 6 and a deletion gives 7, the step waiting with 6 finds the mismatch and does not submit.
    const std::uint64_t token = ++otpAutoVerifyToken_;
    if (digits.size() != 6) return;
    const std::uint64_t generation = unlockGeneration_;
    // The delayed step keeps its own copy of the digits and submits if the field still holds them,
    // so a code that was emptied or replaced meanwhile is not sent.
    runLater(kOTPAutoVerifyDelay, [token, generation, digits](QMSAppLockController &self) {
        if (self.otpAutoVerifyToken_ != token || self.unlockGeneration_ != generation || !self.appLocked_ || !self.otpEntryShown() ||
            !self.unlockPanel_->isVisible() || self.unlockOTPField_->stringValue() != digits)
            return;
        // Going through unlockApplication puts automatic submission under the same block and
        // failure count as the button.
        self.unlockApplication();
    });
}

// Copies the code one way, from the stored field to the slots, and marks them focused from the
// panel's first responder at this moment. To show a focus change it must run after that change.
void QMSAppLockController::updateUnlockOTPSlots() {
    if (!unlockPanel_) return;
    const std::string code = unlockOTPField_->stringValue();
    unlockOTPSlotsView_->setCode(code);
    const bool shown = otpEntryShown();
    unlockOTPSlotsView_->setInputFocused(shown && unlockPanel_->firstResponder() == unlockOTPSlotsView_);
    // The button is touched only while code entry is shown; otherwise the state computed for the
    // password must stand. After a failed code the field is empty, so the button goes off until
    // six digits are there again.
    if (shown) unlockButton_->setEnabled(unlockOTPSlotsView_->inputEnabled() && code.size() == 6);
}

// The panel's keyboard goes to the entry shown: the slots, or the password field (so that the
// password can be typed without a click first). Nothing while the panel is not key or Touch ID runs.
void QMSAppLockController::focusUnlockInput() {
    if (!unlockPanel_->isKeyWindow()) return;
    if (otpEntryShown())
        unlockPanel_->makeFirstResponder(unlockOTPSlotsView_);
    else if (!unlockPasswordField_->isHidden() && unlockPasswordField_->isEnabled() && !unlockPasswordField_->isBeingEdited())
        unlockPanel_->makeFirstResponder(unlockPasswordField_);
}

// ---- Verifying -----------------------------------------------------------------------------------------

void QMSAppLockController::emptyUnlockInputs() {
    if (!unlockPanel_) return;
    // Editing is ended before the text is replaced, so that the editor's half-typed text cannot
    // come back into the emptied field. It also lets focusUnlockInput, which skips a field being
    // edited, give the field the keyboard again.
    unlockPasswordField_->abortEditing();
    unlockPasswordField_->setStringValue("");
    unlockOTPField_->setStringValue("");
    unlockOTPSlotsView_->setCode("");
}

void QMSAppLockController::showUnlockError(const std::string &text) { unlockErrorLabel_->setStringValue(text); }

void QMSAppLockController::countFailedAttempt() {
    // What was typed is never logged.
    QMS_LOG_WARN("app_lock event=unlock_failed attempt=%d", int(failedUnlockAttempts_) + 1);
    // Reaching the limit sets the end of the block and starts the count afresh, so after the wait
    // the user has the full number of tries again. The time is measured in uptime, so changing the
    // system clock does not shorten the wait.
    if (++failedUnlockAttempts_ >= kMaxFailedAttempts) {
        nextUnlockAttempt_ = foundation::uptime() + kBlockSeconds;
        failedUnlockAttempts_ = 0;
    }
}

// Shared by the button, the Return key and the automatic code check. A code is decided at once; a
// password may be checked on the keychain's queue, in which case this returns first and
// finishPasswordUnlock runs later.
void QMSAppLockController::unlockApplication() {
    if (!appLocked_ || !unlockPanel_) return;
    const bool codeShown = otpEntryShown();
    // With Touch ID scheduled or running the password field is hidden, so Return would submit an
    // empty password and cost the user a failed attempt. An open code entry may still be
    // submitted.
    if ((biometricUnlockScheduled_ || biometricUnlockPending_) && !codeShown) return;
    // The block is tested before either kind of check: a try during it is neither verified nor
    // counted, and it does not extend the wait.
    if (foundation::uptime() < nextUnlockAttempt_) {
        showUnlockError(QMSLocalizedString("Too many attempts. Try again shortly."));
        return;
    }
    if (codeShown) {
        // Only the six-digit time code is accepted here; recovery codes go through the
        // second-factor methods of QMSAppSecurity and cannot be spent on this panel.
        if (QMSAppSecurity::verifyOTPCode(unlockOTPField_->stringValue())) {
            rememberUnlockMethod(kMethodOTP);
            completeUnlock();
            return;
        }
    } else {
        if (unlockCheckPending_) return;  // the keyring is asked already; its answer decides
        // The typed text of a field being edited is the field's text already.
        std::string password = unlockPasswordField_->stringValue();
        // A keyring whose unlock prompt was dismissed earlier may ask again now the user tries.
        security::Keychain::userAskedToUnlock();
        if (security::Keychain::interactionRefusedHere()) {
            // The keyring may have to ask the user to unlock it: the check runs on the keychain's
            // queue while the panel and everything else go on, and the panel says it waits.
            unlockCheckPending_ = true;
            // Taken before the check leaves this thread, so the answer can be matched against the
            // panel it was asked for.
            const std::uint64_t generation = unlockGeneration_;
            // The password has been copied out already, so the panel need not hold it during the
            // wait, however long the keyring takes.
            emptyUnlockInputs();
            showUnlockError(QMSLocalizedString("Waiting for the keyring…"));
            std::weak_ptr<QMSAppLockController> weak = weak_from_this();
            // The first function owns the password, touches no controller state and wipes its copy
            // before returning. The second receives just the result and the status, and it alone
            // works on the controller.
            security::Keychain::performWithResult(
                [password = std::move(password)]() mutable {
                    security::OSStatus status = security::errSecSuccess;
                    const bool verified = QMSAppSecurity::verifyMasterPassword(password, &status);
                    QMSAppSecurity::wipe(password);
                    return std::make_pair(verified, status);
                },
                [weak, generation](std::pair<bool, security::OSStatus> answer) {
                    auto self = weak.lock();
                    if (!self) return;
                    // Cleared before the early return below. If a stale answer left it set, later
                    // password tries would be turned away as still pending.
                    self->unlockCheckPending_ = false;
                    // An answer for a panel dismissed meanwhile is dropped, even when the password
                    // was right.
                    if (!self->appLocked_ || self->unlockGeneration_ != generation) return;
                    // The keyring's prompt held the keyboard while it was up, and a window manager
                    // need not give it back to the panel: the panel the user unlocks from takes it
                    // again, so the next try is typed where it belongs.
                    if (!answer.first && self->unlockPanel_ && self->unlockPanel_->isVisible() &&
                        !(self->unlockRecoveryAlertWindow_ && self->unlockRecoveryAlertWindow_->isVisible())) {
                        Application::shared().activate(true);
                        self->unlockPanel_->makeKeyAndOrderFront();
                    }
                    self->finishPasswordUnlock(answer.first, answer.second);
                });
            return;
        }
        security::OSStatus keychainStatus = security::errSecSuccess;
        const bool verified = QMSAppSecurity::verifyMasterPassword(password, &keychainStatus);
        QMSAppSecurity::wipe(password);
        finishPasswordUnlock(verified, keychainStatus);
        return;
    }
    // Just a refused code gets this far: the password branch returns on every path and does its
    // counting in finishPasswordUnlock.
    countFailedAttempt();
    emptyUnlockInputs();
    focusUnlockInput();
    updateUnlockOTPSlots();
    showUnlockError(QMSLocalizedString("Verification failed. Please try again."));
}

// Ends a password check for both the direct and the queued path. The status separates a wrong
// password from a keychain that could not be read.
void QMSAppLockController::finishPasswordUnlock(bool verified, security::OSStatus keychainStatus) {
    if (verified) {
        // A match proves that the stored verifier could be read, whatever was assumed before.
        masterPasswordReadable_ = true;
        rememberUnlockMethod(kMethodPassword);
        completeUnlock();
        return;
    }
    emptyUnlockInputs();
    focusUnlockInput();
    updateUnlockOTPSlots();
    // A keychain that stays locked (or does not answer) cannot check any password: say so,
    // and count no attempt against the user.
    if (keychainStatus != security::errSecSuccess && keychainStatus != security::errSecItemNotFound) {
        QMS_LOG_WARN("app_lock event=unlock_unavailable keychain_status=%d", int(keychainStatus));
        showUnlockError(keychainStatus == security::errSecNotAvailable
                            ? QMSLocalizedString("The keyring did not answer. Unlock it and try again.")
                            : QMSLocalizedString("The keychain is locked or not available. Unlock it and try again."));
        return;
    }
    countFailedAttempt();
    showUnlockError(QMSLocalizedString("Master password or verification code is incorrect."));
}

void QMSAppLockController::toggleUnlockOTP() {
    if (!appLocked_ || !QMSAppSecurity::isOTPEnabled() || !unlockPanel_) return;
    // Must come before the flag is flipped, since otpEntryShown reads it. Closing code entry
    // cancels nothing: a Touch ID request started from its button goes on, and the password field
    // stays hidden until it ends.
    if (!otpEntryShown()) cancelPendingUnlockBiometrics();
    unlockOTPExpanded_ = !unlockOTPExpanded_;
    emptyUnlockInputs();
    unlockErrorLabel_->setStringValue("");
    refreshUnlockPanelLocalization();
    // The keyboard is released first because the entry that held it may have just been hidden. The
    // next call then picks the visible one, and the slots are updated last so that their focus
    // mark is right.
    unlockPanel_->makeFirstResponder(nullptr);
    focusUnlockInput();
    updateUnlockOTPSlots();
}

// ---- Touch ID ---------------------------------------------------------------------------------------------

void QMSAppLockController::unlockWithBiometrics() {
    if (!appLocked_ || biometricUnlockPending_ || !biometricUnlockUsable() || !unlockPanel_) return;
    // Scheduled turns into pending before the refresh, so the password field stays hidden without
    // a gap and the Touch ID button is disabled.
    biometricUnlockScheduled_ = false;
    biometricUnlockPending_ = true;
    unlockPanel_->makeFirstResponder(nullptr);
    refreshUnlockPanelLocalization();
    const std::uint64_t generation = unlockGeneration_;
    // The number identifies this request. cancelPendingUnlockBiometrics raises it, so the late
    // answer of a cancelled request is ignored and cannot clear the state of a newer one.
    const std::uint64_t attempt = ++biometricUnlockAttempt_;
    std::weak_ptr<QMSAppLockController> weak = weak_from_this();
    auto context = QMSAppSecurity::authenticateBiometricallyWithReason(
        QMSLocalizedString("Unlock"), [weak, generation, attempt](bool success, std::optional<foundation::Error> error) {
            auto self = weak.lock();
            if (!self || self->biometricUnlockAttempt_ != attempt) return;
            self->unlockBiometricContext_ = nullptr;
            self->biometricUnlockPending_ = false;
            // The panel is refreshed before the lock and generation checks, so its password field
            // comes back even when the answer itself is dropped.
            if (self->unlockPanel_->isVisible()) self->refreshUnlockPanelLocalization();
            if (!self->appLocked_ || self->unlockGeneration_ != generation) return;
            if (success) {
                self->rememberUnlockMethod(kMethodTouchID);
                self->completeUnlock();
                return;
            }
            if (self->unlockPanel_->isVisible()) self->focusUnlockInput();
            // A cancelled prompt leaves the panel quietly on the password or code. A real failure
            // shows a message but does not go through countFailedAttempt.
            if (!isAuthenticationCancellation(error))
                self->showUnlockError(QMSLocalizedString("Your fingerprint could not unlock Tallowgate. Use your master password or OTP code."));
        });
    // The completion may have run already (a precondition failed): then there is nothing to keep.
    if (biometricUnlockAttempt_ == attempt && biometricUnlockPending_) unlockBiometricContext_ = context;
}

void QMSAppLockController::cancelPendingUnlockBiometrics() {
    // Raised before the context is invalidated: if that makes the completion run at once, it
    // already finds a foreign number and returns. The flags are therefore cleared here, and a
    // caller that keeps the panel open has to refresh it.
    ++biometricUnlockAttempt_;
    if (unlockBiometricContext_) unlockBiometricContext_->invalidate();
    unlockBiometricContext_ = nullptr;
    biometricUnlockPending_ = false;
    biometricUnlockScheduled_ = false;
}

// ---- Method and "Later" ------------------------------------------------------------------------------------

void QMSAppLockController::rememberUnlockMethod(const std::string &method) {
    auto config = host_->appConfig();
    if (!config) return;
    // Read before being overwritten, so that a failed save can put it back and the settings in
    // memory do not run ahead of the saved ones. Where there was no string, an empty one is
    // stored, which chooseFirstUnlockMethod treats as no last-used method.
    const foundation::Value previous = config->configForKey("securityLastUnlockMethod");
    config->setConfigForKey("securityLastUnlockMethod", foundation::Value(method));
    if (!config->saveConfig())
        config->setConfigForKey("securityLastUnlockMethod", previous.isString() ? previous : foundation::Value(std::string()));
}

// Hides the panel and leaves the app locked. Raising the generation retires whatever is still
// waiting: with 4 becoming 5, the delayed steps and a keyring answer that carry 4 do nothing. The
// inputs are emptied when the panel is next shown.
void QMSAppLockController::dismissUnlockPanel() {
    cancelPendingUnlockBiometrics();
    ++unlockGeneration_;
    if (!unlockPanel_) return;
    unlockPanel_->makeFirstResponder(nullptr);
    unlockPanel_->orderOut();
}

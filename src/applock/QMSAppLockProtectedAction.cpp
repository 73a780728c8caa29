// Identity prompts before protected actions: the sheet that asks for Touch ID, a one-time code or
// the master password before a console, an SFTP browser or a security change, its own failure
// count and block, and the console scopes a success unlocks.

#include "applock/QMSAppLockController.h"
#include "applock/QMSAppLockImages.h"
#include "applock/QMSAppLockPromptViews.h"
#include "applock/QMSAppSecurity.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Font.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "shell/QMSToast.h"

using appkit::Application;
using appkit::Button;
using appkit::Rect;
using appkit::TextField;
using Method = QMSAppLockController::ProtectedActionMethod;

// ---- Scopes -------------------------------------------------------------------------------------

std::string QMSAppLockController::consoleScopeForConnection(const QMSConnection::Pointer &connection) const {
    // The scope string is the key under which an unlock is remembered, so it must come out the
    // same on each call for the same target. A host profile takes precedence over the connection
    // that refers to it, so connections resolving to one profile share one unlock: a profile with
    // UUID "A1" gives "connection:A1" for them all. No connection means the local console.
    if (!connection) return "local-console";
    auto subject = connection->resolvedHostProfile();
    if (!subject) subject = connection;
    const std::string uuid = subject->configForKey("UUID").stringValue();
    if (!uuid.empty()) return "connection:" + uuid;
    const std::string file = subject->configForKey("systemSSHSourceFile").stringValue();
    // Entries without a UUID that come from an SSH configuration file are told apart by file and
    // name together, as the same name may occur in two files.
    if (!file.empty() && !subject->name().empty()) return "system-ssh:" + file + ":" + subject->name();

    // What is left has no lasting identity, so it gets a generated scope tied to the object's
    // address. Expired entries must go before the lookup: a new connection can be allocated at a
    // freed address and would otherwise inherit the old one's scope, and with it its unlock. The
    // map holds weak references, so it keeps no connection alive.
    for (auto it = temporaryConsoleScopes_.begin(); it != temporaryConsoleScopes_.end();)
        it = it->second.first.expired() ? temporaryConsoleScopes_.erase(it) : std::next(it);
    auto &entry = temporaryConsoleScopes_[subject.get()];
    if (entry.second.empty()) entry = {subject, "temporary:" + QMSConnection::generateConnectionUUID()};
    return entry.second;
}

// The application lock overrides remembered scopes: while it is on, the answer is false even for a
// scope that was unlocked before.
bool QMSAppLockController::isConsoleOrSFTPUnlockedForConnection(const QMSConnection::Pointer &connection) const {
    return !appLocked_ && unlockedConsoleScopes_.contains(consoleScopeForConnection(connection));
}

void QMSAppLockController::authorizeConsoleOrSFTPForConnection(const QMSConnection::Pointer &connection,
                                                               const std::shared_ptr<appkit::Window> &window, const std::string &reason,
                                                               ProtectedActionCompletion completion) {
    // An unlocked scope needs no prompt; the completion then runs before this method returns, so
    // callers must be ready for both an immediate and a later answer.
    if (isConsoleOrSFTPUnlockedForConnection(connection)) {
        if (completion) completion(true);
        return;
    }
    // The scope is worked out before the prompt and captured as a string, so the success is
    // recorded for what was asked about even if the connection changes while the sheet is up.
    const std::string scope = consoleScopeForConnection(connection);
    std::weak_ptr<QMSAppLockController> weak = weak_from_this();
    authorizeProtectedActionForWindow(window, reason, [weak, scope, completion](bool verified) {
        auto self = weak.lock();
        // The lock state is checked again because the application may have locked between the
        // question and the answer. If the controller is gone the completion still runs, with
        // false.
        const bool unlocked = verified && self && !self->appLocked_;
        if (unlocked) self->unlockedConsoleScopes_.insert(scope);
        if (completion) completion(unlocked);
    });
}

// ---- Asking -------------------------------------------------------------------------------------

void QMSAppLockController::authorizeProtectedActionForWindow(const std::shared_ptr<appkit::Window> &window, const std::string &reason,
                                                             ProtectedActionCompletion completion) {
    // One prompt at a time: a second request is answered false at once and leaves the pending one
    // and its completion untouched. Without a master password there is nothing to fall back on, so
    // the action is refused, not let through.
    if (!QMSAppSecurity::hasMasterPassword() || appLocked_ || protectedActionPending_) {
        if (completion) completion(false);
        return;
    }
    auto target = window ? window : Application::shared().keyWindow();
    // The block is held as an uptime value and is tested before any state is set, so a blocked
    // request has nothing to clean up.
    if (foundation::uptime() < nextProtectedActionAttempt_) {
        QMSToastShow(target, QMSToastKindError, QMSLocalizedString("Too many attempts. Try again shortly."));
        if (completion) completion(false);
        return;
    }
    // These three are set before the prompt is shown because showing can fail at once, and
    // finishProtectedAction then needs the completion in place to report false.
    protectedActionPending_ = true;
    protectedActionReason_ = reason;
    protectedActionCompletion_ = std::move(completion);
    showProtectedActionPromptForWindow(target);
}

// ---- The prompt -----------------------------------------------------------------------------------

void QMSAppLockController::buildProtectedActionPanel(bool touchID, bool codes) {
    auto views = QMSMakeAppLockPromptViews();
    auto panel = views.panel;
    auto content = panel->contentView();
    auto action = [this](void (QMSAppLockController::*run)()) { return controllerAction(run); };

    views.title->setStringValue(QMSLocalizedString("Verify Your Identity"));
    protectedReasonLabel_ = TextField::wrappingLabelWithString(protectedActionReason_);
    protectedReasonLabel_->setFrame({120, 280, 276, 30});
    protectedReasonLabel_->setFont(appkit::Font::systemFont(12));
    protectedReasonLabel_->setTextColor(appkit::Color::secondaryLabelColor());
    protectedReasonLabel_->setMaximumNumberOfLines(2);
    protectedReasonLabel_->setLineBreakMode(appkit::LineBreakMode::ByWordWrapping);
    protectedInputLabel_ = TextField::labelWithString("");
    protectedInputLabel_->setFrame({24, 258, 372, 17});
    protectedPasswordField_ = views.passwordField;
    // Both entries start disabled; showProtectedActionPromptForWindow opens them after
    // kPromptInputOpenDelay.
    protectedPasswordField_->setEnabled(false);
    protectedOTPSlotsView_ = views.codeSlots;
    protectedOTPSlotsView_->setInputEnabled(false);
    protectedErrorLabel_ = views.errorLabel;

    // Each glyph button's place depends on whether the other shows: side by side they start at x
    // 114 and 218, alone at 160 or 166.
    protectedBiometricButton_ = QMSAppLockGlyphButton(QMSAppLockTouchIDButtonFrame(codes));
    protectedBiometricButton_->setImage(QMSAppLockGlyph("touchid", QMSAppLockTouchIDGlyphSide(codes)));
    protectedBiometricButton_->setAccessibilityLabel(QMSLocalizedString("Fingerprint"));
    protectedBiometricButton_->setToolTip(QMSLocalizedString("Fingerprint"));
    protectedBiometricButton_->setHidden(!touchID);
    protectedBiometricButton_->setAction("verifyProtectedActionWithBiometrics:",
                                         action(&QMSAppLockController::verifyProtectedActionWithBiometrics));
    protectedOTPButton_ = QMSAppLockGlyphButton(QMSAppLockCodeButtonFrame(touchID));
    protectedOTPButton_->setImage(QMSAppLockGlyph("number.square", 32));
    protectedOTPButton_->setHidden(!codes);
    protectedOTPButton_->setAction("switchProtectedActionInput:", action(&QMSAppLockController::switchProtectedActionInput));
    protectedCancelButton_ = Button::withTitle(QMSLocalizedString("Cancel"));
    protectedCancelButton_->setFrame({184, 16, 94, 30});
    protectedCancelButton_->setKeyEquivalent(appkit::Key::Escape);
    protectedCancelButton_->setAction("cancelProtectedAction:", action(&QMSAppLockController::cancelProtectedAction));
    protectedVerifyButton_ = Button::withTitle(QMSLocalizedString("Verify"));
    protectedVerifyButton_->setFrame({286, 16, 110, 30});
    protectedVerifyButton_->setKeyEquivalent(appkit::Key::Return);
    protectedVerifyButton_->setEnabled(false);
    protectedVerifyButton_->setAction("verifyProtectedAction:", action(&QMSAppLockController::verifyProtectedAction));

    QMSFitAppLockPromptTitle(*views.title);
    // This replaces the two frames set above when a translated title needs more room. With short
    // titles the result is the same: Verify is 110 wide and ends at 396, so it starts at 286;
    // Cancel ends 8 points before it at 278 and starts at 184.
    QMSArrangeAppLockPromptButtons({{protectedCancelButton_.get(), 94}, {protectedVerifyButton_.get(), 110}}, nullptr, nullptr);

    for (const std::shared_ptr<appkit::View> &view : std::initializer_list<std::shared_ptr<appkit::View>>{
             views.icon, views.title, protectedReasonLabel_, protectedInputLabel_, protectedPasswordField_, protectedOTPSlotsView_, protectedErrorLabel_,
             protectedBiometricButton_, protectedOTPButton_, protectedCancelButton_, protectedVerifyButton_})
        content->addSubview(view);
    // These two labels are not among the shared views, so they need the same mask here to keep
    // their distance to the top edge when the panel is made lower.
    for (const auto &label : {protectedReasonLabel_, protectedInputLabel_}) label->setAutoresizingMask(appkit::Autoresizing::MinYMargin);
    protectedActionPanel_ = panel;
}

// Builds and attaches the sheet, then schedules the opening of the entries and the first Touch ID
// check. Each way of not showing the prompt goes through finishProtectedAction, so the caller
// still gets its answer and the pending flag is cleared.
void QMSAppLockController::showProtectedActionPromptForWindow(const std::shared_ptr<appkit::Window> &window) {
    if (!window) {
        finishProtectedAction(false);
        return;
    }
    const bool touchID = biometricUnlockUsable();
    // Whether codes are on is read once per prompt; the layout, switching and verification all use
    // this stored value, so they agree while the sheet is up.
    protectedCodesOn_ = QMSAppSecurity::isOTPEnabled();
    buildProtectedActionPanel(touchID, protectedCodesOn_);
    auto panel = protectedActionPanel_;

    protectedOTPCode_.clear();
    std::weak_ptr<QMSAppLockController> weak = weak_from_this();
    // The controller holds the slots view, so the handler keeps only a weak reference to avoid a
    // cycle. Input is reduced to digits and written back to the slots, and the sixth digit submits
    // by itself. That call comes last because it may end the prompt and drop these views.
    protectedOTPSlotsView_->setCodeChanged([weak](const std::string &proposed) {
        auto self = weak.lock();
        if (!self || !self->protectedActionPending_ || self->protectedActionMethod_ != Method::OTP) return;
        const std::string digits = QMSOTPCodeSlotsView::digitsOfCode(proposed);
        self->protectedOTPCode_ = digits;
        self->protectedOTPSlotsView_->setCode(digits);
        self->protectedVerifyButton_->setEnabled(digits.size() == 6);
        if (digits.size() == 6) self->verifyProtectedAction();
    });
    // Touch ID is preferred, then a code, then the master password.
    protectedActionMethod_ = touchID ? Method::Biometrics : protectedCodesOn_ ? Method::OTP : Method::Password;
    refreshProtectedActionInput();

    // This covers a sheet that is ended from elsewhere. When finishProtectedAction ends it, the
    // panel member is already null, the comparison fails and the completion is not run a second
    // time.
    const bool attached = window->beginSheet(panel, [weak, panel](appkit::ModalResponse) {
        auto self = weak.lock();
        if (self && self->protectedActionPanel_ == panel) self->finishProtectedAction(false);
    });
    if (!attached) {
        // Another sheet is up on that window: the prompt cannot show.
        finishProtectedAction(false);
        return;
    }
    panel->makeFirstResponder(nullptr);

    // The delayed work compares the captured panel with the current one, since by then the prompt
    // may have closed or another may have taken its place.
    runLater(kPromptInputOpenDelay, [panel](QMSAppLockController &self) {
        if (self.protectedActionPanel_ != panel || !panel->isVisible()) return;
        self.protectedPasswordField_->setEnabled(true);
        self.protectedOTPSlotsView_->setInputEnabled(true);
        // Verify depends on the password field being enabled, so the refresh must follow the two
        // lines above.
        self.refreshProtectedActionInput();
        // The entry shown takes the keyboard: the code slots, or the password field, so what is
        // typed as the prompt opens is not lost.
        if (panel->isKeyWindow() && self.protectedActionMethod_ != Method::Biometrics)
            panel->makeFirstResponder(self.protectedActionMethod_ == Method::OTP
                                          ? std::static_pointer_cast<appkit::Responder>(self.protectedOTPSlotsView_)
                                          : std::static_pointer_cast<appkit::Responder>(self.protectedPasswordField_));
    });
    if (touchID)
        runLater(kBiometricStartDelay, [panel](QMSAppLockController &self) {
            // Touch ID starts by itself only if the user is still here and has not switched to
            // another method during the delay.
            if (self.protectedActionPanel_ != panel || !panel->isVisible() || !Application::shared().isActive() ||
                self.protectedActionMethod_ != Method::Biometrics)
                return;
            self.verifyProtectedActionWithBiometrics();
        });
}

// Derives the prompt's visible state from the chosen method, so it must be called after a change
// of method, focus or entry state. With Touch ID chosen both entries and their label are hidden,
// and the switch button offers the code.
void QMSAppLockController::refreshProtectedActionInput() {
    if (!protectedActionPanel_) return;
    const bool code = protectedActionMethod_ == Method::OTP, password = protectedActionMethod_ == Method::Password;
    protectedInputLabel_->setStringValue(code ? QMSLocalizedString("OTP Code") : QMSLocalizedString("Master Password"));
    // The code slots reach up to 258 and the password field to 250, so the label sits higher for
    // codes. The frames are given for the full 390-point content and shifted down if the panel is
    // lower now.
    protectedInputLabel_->setFrame(QMSAppLockPromptUpperFrame(*protectedActionPanel_->contentView(), code ? Rect{24, 270, 372, 17} : Rect{24, 258, 372, 17}));
    protectedInputLabel_->setHidden(!code && !password);
    protectedPasswordField_->setHidden(!password);
    protectedOTPSlotsView_->setHidden(!code);
    const std::string other = code ? QMSLocalizedString("Master Password") : QMSLocalizedString("OTP Code");
    protectedOTPButton_->setAccessibilityLabel(other);
    protectedOTPButton_->setToolTip(other);
    // A code must be complete before Verify is enabled, while a password of any length, even an
    // empty one, may be submitted. A running Touch ID check disables it for both.
    protectedVerifyButton_->setEnabled(!protectedBiometricPending_ &&
                                       ((code && protectedOTPCode_.size() == 6) || (password && protectedPasswordField_->isEnabled())));
    protectedOTPSlotsView_->setInputFocused(code && protectedActionPanel_->firstResponder() == protectedOTPSlotsView_);
    // This comes after the hidden states are settled, as the height depends on which glyph buttons
    // show. With neither, the entry's bottom moves from 223 to 101 (53 + 36 + 12) and the content
    // becomes 268 points high.
    QMSFitAppLockPromptHeight(*protectedActionPanel_, {protectedBiometricButton_.get(), protectedOTPButton_.get()}, *protectedErrorLabel_);
}

// Clears both entries and the stored code. The null checks matter because finishProtectedAction
// also calls this when no panel was built. Editing is ended before the text is cleared, so that a
// pending edit does not survive it.
void QMSAppLockController::emptyProtectedActionInputs() {
    if (protectedPasswordField_) {
        protectedPasswordField_->abortEditing();
        protectedPasswordField_->setStringValue("");
    }
    protectedOTPCode_.clear();
    if (protectedOTPSlotsView_) protectedOTPSlotsView_->setCode("");
}

// Toggles between code and password. From Touch ID it goes to the code, which needs codes to be
// on; leaving the code for the password is possible in either case.
void QMSAppLockController::switchProtectedActionInput() {
    if (!protectedActionPanel_ || (protectedActionMethod_ != Method::OTP && !protectedCodesOn_)) return;
    protectedActionMethod_ = protectedActionMethod_ == Method::OTP ? Method::Password : Method::OTP;
    emptyProtectedActionInputs();
    protectedErrorLabel_->setStringValue("");
    refreshProtectedActionInput();
    // The keyboard goes to the entry now shown, so the password can be typed without a click.
    if (protectedActionMethod_ == Method::OTP)
        protectedActionPanel_->makeFirstResponder(protectedOTPSlotsView_);
    else if (!protectedPasswordField_->isHidden() && protectedPasswordField_->isEnabled())
        protectedActionPanel_->makeFirstResponder(protectedPasswordField_);
    else
        protectedActionPanel_->makeFirstResponder(nullptr);
    // The slots' focus mark is read from the first responder, which has changed since the refresh
    // above.
    refreshProtectedActionInput();
}

// ---- Verifying --------------------------------------------------------------------------------------

void QMSAppLockController::resetProtectedActionFailures() {
    protectedActionFailedAttempts_ = 0;
    nextProtectedActionAttempt_ = 0;
}

// Checks the entry of the current method once. It is ignored while Touch ID is running, so two
// checks cannot finish the same prompt.
void QMSAppLockController::verifyProtectedAction() {
    if (!protectedActionPending_ || !protectedActionPanel_ || protectedBiometricPending_) return;
    bool verified = false;
    if (protectedActionMethod_ == Method::OTP && protectedCodesOn_) {
        verified = QMSAppSecurity::verifyOTPCode(protectedOTPCode_);
    } else if (protectedActionMethod_ == Method::Password) {
        std::string password = protectedPasswordField_->stringValue();
        verified = QMSAppSecurity::verifyMasterPassword(password);
        // The local copy of the password is wiped as soon as it has been compared.
        QMSAppSecurity::wipe(password);
    }
    // The entries are emptied whatever the outcome, before any branch can return or end the
    // prompt.
    emptyProtectedActionInputs();
    // A correct answer does not count if the application has locked or the master password is
    // gone; this ends the prompt without adding a failure.
    if (appLocked_ || !QMSAppSecurity::hasMasterPassword()) {
        finishProtectedAction(false);
        return;
    }
    if (verified) {
        resetProtectedActionFailures();
        finishProtectedAction(true);
        return;
    }
    // The failure that reaches kMaxFailedAttempts skips this branch and starts the block.
    // finishProtectedAction does not touch the count, so failures add up across prompts until a
    // success or a block resets it.
    if (++protectedActionFailedAttempts_ < kMaxFailedAttempts) {
        protectedErrorLabel_->setStringValue(QMSLocalizedString("Verification failed. Please try again."));
        // Emptying the field ended its editing: the next try is typed into it again.
        if (protectedActionMethod_ == Method::OTP)
            protectedActionPanel_->makeFirstResponder(protectedOTPSlotsView_);
        else if (protectedPasswordField_->isEnabled() && !protectedPasswordField_->isHidden())
            protectedActionPanel_->makeFirstResponder(protectedPasswordField_);
        refreshProtectedActionInput();
        return;
    }
    nextProtectedActionAttempt_ = foundation::uptime() + kBlockSeconds;
    // The count restarts at zero, so a full set of tries is available once the block is over.
    protectedActionFailedAttempts_ = 0;
    // The parent window is fetched first because finishing detaches the sheet and clears the
    // panel; the toast then appears on the window that remains.
    auto window = protectedActionPanel_->sheetParent();
    finishProtectedAction(false);
    QMSToastShow(window, QMSToastKindError, QMSLocalizedString("Too many attempts. Try again shortly."));
}

// Runs one Touch ID check, from the button or from the automatic start. The answer arrives through
// a completion that is tied to this panel and this attempt.
void QMSAppLockController::verifyProtectedActionWithBiometrics() {
    if (!protectedActionPending_ || !protectedActionPanel_ || protectedBiometricPending_ || !biometricUnlockUsable()) return;
    protectedActionMethod_ = Method::Biometrics;
    emptyProtectedActionInputs();
    protectedErrorLabel_->setStringValue("");
    protectedActionPanel_->makeFirstResponder(nullptr);
    // Set before the refresh so that the refresh already sees a check in progress. Cancel is left
    // enabled below, so the user can still leave the prompt.
    protectedBiometricPending_ = true;
    refreshProtectedActionInput();
    for (const auto &control : {protectedBiometricButton_, protectedVerifyButton_, protectedOTPButton_}) control->setEnabled(false);
    protectedPasswordField_->setEnabled(false);
    protectedOTPSlotsView_->setInputEnabled(false);

    auto panel = protectedActionPanel_;
    const std::uint64_t attempt = ++protectedBiometricAttempt_;
    std::weak_ptr<QMSAppLockController> weak = weak_from_this();
    auto context = QMSAppSecurity::authenticateBiometricallyWithReason(
        QMSLocalizedString("Verify Your Identity"), [weak, panel, attempt](bool success, std::optional<foundation::Error> error) {
            auto self = weak.lock();
            // finishProtectedAction raises the attempt number, so an answer that arrives after the
            // prompt has ended, or that belongs to an earlier check, is dropped here.
            if (!self || self->protectedActionPanel_ != panel || self->protectedBiometricAttempt_ != attempt) return;
            self->protectedBiometricContext_ = nullptr;
            self->protectedBiometricPending_ = false;
            if (success && !self->appLocked_ && QMSAppSecurity::hasMasterPassword()) {
                self->resetProtectedActionFailures();
                self->finishProtectedAction(true);
                return;
            }
            // Touch ID may have become unusable since the check began. Its button is then hidden,
            // the code button moves from x 218 to 166, and the method falls back to a code or the
            // password. If it is still usable, the method stays Touch ID and the user can retry or
            // switch. This path adds nothing to the failure count.
            const bool usable = biometricUnlockUsable();
            self->protectedBiometricButton_->setHidden(!usable);
            self->protectedBiometricButton_->setEnabled(usable);
            self->protectedOTPButton_->setEnabled(true);
            self->protectedOTPButton_->setFrame(QMSAppLockCodeButtonFrame(usable));
            self->protectedPasswordField_->setEnabled(true);
            self->protectedOTPSlotsView_->setInputEnabled(true);
            if (!usable) self->protectedActionMethod_ = self->protectedCodesOn_ ? Method::OTP : Method::Password;
            self->refreshProtectedActionInput();
            if (self->protectedActionMethod_ == Method::OTP && panel->isKeyWindow()) panel->makeFirstResponder(self->protectedOTPSlotsView_);
            // A check the user cancelled is not reported as an error.
            if (!isAuthenticationCancellation(error))
                self->protectedErrorLabel_->setStringValue(QMSLocalizedString("Verification failed. Please try again."));
        });
    // The completion may have run already (a precondition failed): then there is nothing to keep.
    if (protectedBiometricAttempt_ == attempt && protectedBiometricPending_) protectedBiometricContext_ = context;
}

// ---- Ending -------------------------------------------------------------------------------------------

void QMSAppLockController::finishProtectedAction(bool result) {
    // The single way out of a prompt, whatever the result; it also works when no panel was built.
    // The member is cleared before the sheet ends, so the sheet's own handler finds no match and
    // does not finish again.
    auto panel = std::move(protectedActionPanel_);
    protectedActionPanel_ = nullptr;
    if (panel) {
        if (auto parent = panel->sheetParent()) parent->endSheet(panel);
        panel->orderOut();
        // The prompt may end from inside one of its controls (the sixth digit): the panel and
        // its views outlive the event that is being handled.
        foundation::DispatchQueue::main().async([panel] {});
    }
    // The number is raised before the context is invalidated, so an answer that the invalidation
    // itself triggers is already out of date.
    ++protectedBiometricAttempt_;
    if (protectedBiometricContext_) protectedBiometricContext_->invalidate();
    protectedBiometricContext_ = nullptr;
    protectedBiometricPending_ = false;
    // This must come before the views are released below, since it clears the typed text through
    // them.
    emptyProtectedActionInputs();
    protectedActionReason_.clear();
    protectedPasswordField_ = nullptr;
    protectedOTPSlotsView_ = nullptr;
    protectedReasonLabel_ = protectedInputLabel_ = protectedErrorLabel_ = nullptr;
    protectedVerifyButton_ = protectedCancelButton_ = protectedBiometricButton_ = protectedOTPButton_ = nullptr;
    // The pending flag is cleared and the completion moved out before it is called. The completion
    // may therefore ask for another protected action straight away, and it cannot run twice.
    protectedActionPending_ = false;
    auto completion = std::move(protectedActionCompletion_);
    protectedActionCompletion_ = nullptr;
    if (completion) completion(result);
}

#pragma once
// The app lock: while a master password exists the application starts locked, locks itself after
// the idle time of the settings, on "Lock Now" and on QMSAppSecurityLockRequestedNotification.
// Locked, every window is hidden, the status menu and the main menu offer only "Unlock
// Tallowgate" and "Quit", the Dock icon goes away, and the unlock panel (master password,
// one-time code or Touch ID) is the only way back; its "Forgot Password..." link resets the
// master password with a second factor or removes it by force after the owner's own account
// password. Main thread only (the owner's PAM check runs on a worker and reports back here).
//
// Delayed work (the panel's 250 ms and 300 ms steps, a running Touch ID check, the automatic code
// check) captures unlockGeneration (and its own token) and does nothing once it changed.

#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "applock/QMSAppLockHost.h"
#include "applock/QMSOTPCodeSlotsView.h"
#include "platform/security/Keychain.h"
#include "applock/QMSOwnerAuthentication.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/Screen.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/ValueControls.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/security/AuthenticationContext.h"
#include "shell/QMSAppLockInterface.h"

// Standard user default: the user asked not to be reminded to set a master password.
inline constexpr const char *QMSMasterPasswordReminderDismissedKey = "QMSMasterPasswordReminderDismissed";

class QMSAppLockController : public QMSAppLockInterface, public std::enable_shared_from_this<QMSAppLockController> {
public:
    // Who asked for a lock: the idle check, the status menu's "Lock Now" (the panel then waits
    // until asked for), or the lock request notification.
    enum class LockSender { None, StatusMenu, Notification };

    static std::shared_ptr<QMSAppLockController> make(std::shared_ptr<QMSAppLockHost> host);
    explicit QMSAppLockController(std::shared_ptr<QMSAppLockHost> host);
    ~QMSAppLockController() override;

    // ---- QMSAppLockInterface ---------------------------------------------------------------
    bool appLocked() const override { return appLocked_; }
    bool masterPasswordConfigured() const override { return masterPasswordConfigured_; }
    bool hasMasterPassword() const override;
    bool masterPasswordReadable() const override;
    bool isConsoleOrSFTPUnlockedForConnection(const QMSConnection::Pointer &connection) const override;
    void authorizeConsoleOrSFTPForConnection(const QMSConnection::Pointer &connection, const std::shared_ptr<appkit::Window> &window,
                                             const std::string &reason, ProtectedActionCompletion completion) override;
    void authorizeProtectedActionForWindow(const std::shared_ptr<appkit::Window> &window, const std::string &reason,
                                           ProtectedActionCompletion completion) override;
    void invalidateProtectedActionUnlock() override { unlockedConsoleScopes_.clear(); }
    void setShowPreferencesAfterUnlock(bool show) override { showPreferencesAfterUnlock_ = show; }
    void setWindowHiddenByUser(bool hidden) override { windowHiddenByUser_ = hidden; }
    void showUnlockPanel() override;
    void installSecurityMonitoring() override;
    void applyDockVisibilityForLockState() override;
    void presentMasterPasswordReminderIfNeededClosingWindow(bool close) override;
    void refreshUnlockPanelLocalization() override;
    // The status menu's "Lock Now".
    void lockApplication() override { lockApplicationFrom(LockSender::StatusMenu); }
    void toggleMainWindowFromStatusMenu() override;
    void hideWindowFromStatusMenu() override;
    void preferencesWindowWasHidden() override;

    // ---- Lock and idle monitoring --------------------------------------------------------------
    void lockApplicationFrom(LockSender sender);
    // The idle check of the 1 s timer and of activation.
    void securityTimerFired();
    void securitySettingsDidChange();
    void securityApplicationDidBecomeActive();
    void securityApplicationDidResignActive();
    void windowDidBecomeKeyWhileLocked(const std::shared_ptr<appkit::Window> &window);
    bool shouldRestoreWindowAfterUnlock(const std::shared_ptr<appkit::Window> &window) const;
    void restoreWindowsHiddenForLock();
    void useLockedMenus();
    void completeUnlock();
    void quitWhileLocked();
    // The idle time before a lock for a stored securityLockTimeoutSeconds: 1 to 86400 rounded up
    // to whole minutes, anything else (missing, not a number, out of range) 300.
    static double lockTimeoutForSetting(const foundation::Value &setting);
    void masterPasswordReminderSuppressionChanged();

    // ---- Unlock panel ------------------------------------------------------------------------------
    void unlockOTPFieldDidChange();
    void updateUnlockOTPSlots();
    void unlockApplication();
    void toggleUnlockOTP();
    void unlockWithBiometrics();
    void cancelPendingUnlockBiometrics();
    void rememberUnlockMethod(const std::string &method);
    void dismissUnlockPanel();
    // Whether Touch ID is set up and can be evaluated; whether one-time codes are on.
    static bool biometricUnlockUsable();
    // A Touch ID or owner check that the user, the system or the application cancelled (shows nothing).
    static bool isAuthenticationCancellation(const std::optional<foundation::Error> &error);

    // ---- Recovery and forced removal ----------------------------------------------------------------
    void requestMasterPasswordRecovery();
    void masterRecoveryMethodChanged();
    void cancelMasterPasswordRecovery();
    void forceRemoveFromRecovery();
    void confirmMasterPasswordRecovery();
    void finishMasterPasswordRecovery();
    void requestForceRemoveMasterPasswordFromWindow(const std::shared_ptr<appkit::Window> &window);
    void forceRemovalConfirmationDidChange();
    void authenticateAndForceRemoveMasterPasswordFromWindow(const std::shared_ptr<appkit::Window> &window);
    void performForcedMasterPasswordRemovalFromWindow(const std::shared_ptr<appkit::Window> &window);
    // How the owner is asked for the account password (default: the toolkit sheet) and which PAM
    // stack checks it (default: the running user through the "tallowgate" or "login" service).
    void setOwnerPasswordPrompt(QMSOwnerPasswordPrompt prompt) { ownerPasswordPrompt_ = std::move(prompt); }
    void setOwnerPAMSettings(QMSOwnerPAMSettings settings) { ownerPAMSettings_ = std::move(settings); }

    // ---- Identity prompts before protected actions -----------------------------------------------
    // The factor the prompt asks for.
    enum class ProtectedActionMethod : std::int64_t { Biometrics = 0, OTP = 1, Password = 2 };
    // What a console or SFTP identity check unlocks: "local-console" without a connection,
    // "connection:UUID" of the host preset the connection uses (else of the connection itself),
    // "system-ssh:FILE:HOST" for a host of the user's ssh configuration, and otherwise
    // "temporary:UUID", made at the first request and kept while that connection object lives.
    std::string consoleScopeForConnection(const QMSConnection::Pointer &connection) const;
    void showProtectedActionPromptForWindow(const std::shared_ptr<appkit::Window> &window);
    void refreshProtectedActionInput();
    void switchProtectedActionInput();
    void verifyProtectedAction();
    void verifyProtectedActionWithBiometrics();
    void cancelProtectedAction() { finishProtectedAction(false); }
    // Ends the prompt (the sheet first) and calls the caller's completion once with result.
    void finishProtectedAction(bool result);

    bool protectedActionPending() const { return protectedActionPending_; }
    const std::set<std::string> &unlockedConsoleScopes() const { return unlockedConsoleScopes_; }
    std::int64_t protectedActionFailedAttempts() const { return protectedActionFailedAttempts_; }
    double nextProtectedActionAttempt() const { return nextProtectedActionAttempt_; }
    ProtectedActionMethod protectedActionMethod() const { return protectedActionMethod_; }
    const std::string &protectedActionReason() const { return protectedActionReason_; }
    const std::string &protectedOTPCode() const { return protectedOTPCode_; }
    std::shared_ptr<appkit::Panel> protectedActionPanel() const { return protectedActionPanel_; }
    std::shared_ptr<appkit::TextField> protectedReasonLabel() const { return protectedReasonLabel_; }
    std::shared_ptr<appkit::SecureTextField> protectedPasswordField() const { return protectedPasswordField_; }
    std::shared_ptr<QMSOTPCodeSlotsView> protectedOTPSlotsView() const { return protectedOTPSlotsView_; }
    std::shared_ptr<appkit::TextField> protectedInputLabel() const { return protectedInputLabel_; }
    std::shared_ptr<appkit::TextField> protectedErrorLabel() const { return protectedErrorLabel_; }
    std::shared_ptr<appkit::Button> protectedVerifyButton() const { return protectedVerifyButton_; }
    std::shared_ptr<appkit::Button> protectedCancelButton() const { return protectedCancelButton_; }
    std::shared_ptr<appkit::Button> protectedBiometricButton() const { return protectedBiometricButton_; }
    std::shared_ptr<appkit::Button> protectedOTPButton() const { return protectedOTPButton_; }
    bool protectedBiometricPending() const { return protectedBiometricPending_; }

    // ---- State (read by tests and the security section) -------------------------------------------------
    bool deferUnlockUntilRequested() const { return deferUnlockUntilRequested_; }
    bool pendingActivationCheck() const { return pendingActivationCheck_; }
    double lastUserActivity() const { return lastUserActivity_; }
    std::uint64_t unlockGeneration() const { return unlockGeneration_; }
    bool windowHiddenByUser() const { return windowHiddenByUser_; }
    bool showPreferencesAfterUnlock() const { return showPreferencesAfterUnlock_; }
    const std::vector<std::shared_ptr<appkit::Window>> &windowsHiddenForLock() const { return windowsHiddenForLock_; }
    std::shared_ptr<appkit::Window> windowToFocusAfterUnlock() const { return windowToFocusAfterUnlock_; }
    std::shared_ptr<appkit::Menu> lockedStatusMenu() const { return lockedStatusMenu_; }
    std::shared_ptr<appkit::Screen> unlockTargetScreen() const { return unlockTargetScreen_; }
    std::shared_ptr<appkit::Alert> masterPasswordReminderAlert() const { return reminderAlert_; }

    std::shared_ptr<appkit::Panel> unlockPanel() const { return unlockPanel_; }
    std::shared_ptr<appkit::ImageView> unlockIconView() const { return unlockIconView_; }
    std::shared_ptr<appkit::TextField> unlockTitleLabel() const { return unlockTitleLabel_; }
    std::shared_ptr<appkit::TextField> unlockPasswordLabel() const { return unlockPasswordLabel_; }
    std::shared_ptr<appkit::TextField> unlockOTPLabel() const { return unlockOTPLabel_; }
    std::shared_ptr<appkit::TextField> unlockErrorLabel() const { return unlockErrorLabel_; }
    std::shared_ptr<appkit::SecureTextField> unlockPasswordField() const { return unlockPasswordField_; }
    std::shared_ptr<QMSOTPCodeSlotsView> unlockOTPSlotsView() const { return unlockOTPSlotsView_; }
    std::shared_ptr<appkit::TextField> unlockOTPField() const { return unlockOTPField_; }
    std::shared_ptr<appkit::Button> unlockButton() const { return unlockButton_; }
    std::shared_ptr<appkit::Button> unlockBiometricButton() const { return unlockBiometricButton_; }
    std::shared_ptr<appkit::Button> unlockOTPButton() const { return unlockOTPButton_; }
    std::shared_ptr<appkit::Button> unlockLaterButton() const { return unlockLaterButton_; }
    std::shared_ptr<appkit::Button> unlockForceRemoveButton() const { return unlockForceRemoveButton_; }
    bool unlockOTPExpanded() const { return unlockOTPExpanded_; }
    std::int64_t failedUnlockAttempts() const { return failedUnlockAttempts_; }
    double nextUnlockAttempt() const { return nextUnlockAttempt_; }
    bool biometricUnlockScheduled() const { return biometricUnlockScheduled_; }
    bool biometricUnlockPending() const { return biometricUnlockPending_; }

    std::shared_ptr<appkit::Window> unlockRecoveryAlertWindow() const { return unlockRecoveryAlertWindow_; }
    std::shared_ptr<appkit::Panel> masterRecoveryPanel() const { return masterRecoveryPanel_; }
    std::shared_ptr<appkit::SecureTextField> masterRecoveryPasswordField() const { return masterRecoveryPasswordField_; }
    std::shared_ptr<appkit::SecureTextField> masterRecoveryConfirmationField() const { return masterRecoveryConfirmationField_; }
    std::shared_ptr<appkit::PopUpButton> masterRecoveryMethodPopUp() const { return masterRecoveryMethodPopUp_; }
    std::shared_ptr<appkit::TextField> masterRecoveryCodeLabel() const { return masterRecoveryCodeLabel_; }
    std::shared_ptr<appkit::TextField> masterRecoveryCodeField() const { return masterRecoveryCodeField_; }
    std::shared_ptr<appkit::TextField> masterRecoveryErrorLabel() const { return masterRecoveryErrorLabel_; }
    std::shared_ptr<appkit::Button> masterRecoverySaveButton() const { return masterRecoverySaveButton_; }
    std::shared_ptr<appkit::Alert> forceRemovalConfirmationAlert() const { return forceRemovalConfirmationAlert_; }
    std::shared_ptr<appkit::TextField> forceRemovalConfirmationField() const { return forceRemovalConfirmationField_; }
    std::shared_ptr<appkit::Button> forceRemovalConfirmButton() const { return forceRemovalConfirmButton_; }
    bool forceRemovalPending() const { return forceRemovalPending_; }
    bool masterRecoveryPending() const { return masterRecoveryPending_; }

    // Delays and limits.
    static constexpr double kTimerInterval = 1.0, kDockRefreshDelayAfterHide = 0.25;
    static constexpr double kInputOpenDelay = 0.25, kBiometricStartDelay = 0.3, kOTPAutoVerifyDelay = 0.12;
    static constexpr double kPromptInputOpenDelay = 0.2;
    static constexpr std::int64_t kMaxFailedAttempts = 5;
    static constexpr double kBlockSeconds = 30;

private:
    // ---- Lock (QMSAppLockController.cpp)
    std::shared_ptr<appkit::Window> mainWindow() const;
    bool mainWindowVisible() const;
    std::shared_ptr<appkit::Window> statusItemWindow() const;
    bool isLockOwnWindow(const appkit::Window *window) const;
    void giveBackMenus();
    void afterUnlockOnMainQueue();
    void runLater(double seconds, std::function<void(QMSAppLockController &)> work);
    // A control action that runs run on this controller while it lives.
    std::function<void(appkit::Object *)> controllerAction(void (QMSAppLockController::*run)());
    foundation::Value setting(const char *key) const;
    bool settingIsOn(const char *key, bool fallback) const;
    // Ends an open identity prompt with NO (the application locks, the master password went).
    void finishPendingProtectedAction() {
        if (protectedActionPending_) finishProtectedAction(false);
    }

    // ---- Unlock panel (QMSAppLockUnlockPanel.cpp)
    void buildUnlockPanel();
    // Editing of the password field began: its typed characters are spaced out (kern 1.5).
    void unlockFieldDidBeginEditing();
    void chooseFirstUnlockMethod();
    bool otpEntryShown() const;
    void focusUnlockInput();
    void showUnlockError(const std::string &text);
    void countFailedAttempt();
    void emptyUnlockInputs();

    // ---- Identity prompts (QMSAppLockProtectedAction.cpp)
    void buildProtectedActionPanel(bool touchID, bool codes);
    void emptyProtectedActionInputs();
    void resetProtectedActionFailures();

    // ---- Recovery (QMSAppLockRecovery.cpp)
    void buildMasterRecoveryPanel(bool touchID, bool codes);
    void checkOwnerPasswordThenRemove(const std::shared_ptr<appkit::Window> &window, const std::string &password);
    // Ends a forced removal's identity check (nothing: cancelled, silently) and removes on success.
    void ownerCheckDidEnd(const std::shared_ptr<appkit::Window> &window, std::optional<QMSOwnerCheckResult> result);

    std::shared_ptr<QMSAppLockHost> host_;

    // Lock state.
    bool appLocked_ = false;
    bool masterPasswordConfigured_ = false;
    double lastUserActivity_ = 0;
    bool pendingActivationCheck_ = false;
    bool deferUnlockUntilRequested_ = false;
    std::shared_ptr<foundation::Timer> securityTimer_;
    int activityMonitor_ = 0;
    std::shared_ptr<appkit::Menu> lockedStatusMenu_, unlockedStatusMenu_, unlockedMainMenu_;
    std::shared_ptr<appkit::Screen> unlockTargetScreen_;
    std::vector<std::shared_ptr<appkit::Window>> windowsHiddenForLock_;
    std::shared_ptr<appkit::Window> windowToFocusAfterUnlock_;
    std::uint64_t unlockGeneration_ = 0;
    bool showPreferencesAfterUnlock_ = false;
    bool windowHiddenByUser_ = false;
    std::vector<foundation::ObserverToken> observers_;
    bool monitoringInstalled_ = false;
    std::shared_ptr<appkit::Alert> reminderAlert_;

    // Unlock panel.
    std::shared_ptr<appkit::Panel> unlockPanel_;
    std::shared_ptr<appkit::ImageView> unlockIconView_;
    std::shared_ptr<appkit::TextField> unlockTitleLabel_, unlockPasswordLabel_, unlockOTPLabel_, unlockErrorLabel_;
    std::shared_ptr<appkit::SecureTextField> unlockPasswordField_;
    std::shared_ptr<QMSOTPCodeSlotsView> unlockOTPSlotsView_;
    std::shared_ptr<appkit::TextField> unlockOTPField_;
    std::shared_ptr<appkit::Button> unlockButton_, unlockBiometricButton_, unlockOTPButton_, unlockLaterButton_, unlockForceRemoveButton_;
    bool unlockOTPExpanded_ = false;
    std::int64_t failedUnlockAttempts_ = 0;
    double nextUnlockAttempt_ = 0;
    bool biometricUnlockScheduled_ = false;
    bool biometricUnlockPending_ = false;
    // A master password check waits for the keyring (its unlock prompt may be up).
    bool unlockCheckPending_ = false;
    // Whether the master password's item could be read at the last look (launch, unlock, a
    // change of the security settings); the status menu goes by it and never reads the keychain.
    bool masterPasswordReadable_ = false;
    // The end of a master password check: unlocks, or says why not.
    void finishPasswordUnlock(bool verified, security::OSStatus keychainStatus);
    std::shared_ptr<security::AuthenticationContext> unlockBiometricContext_;
    std::uint64_t biometricUnlockAttempt_ = 0;
    std::uint64_t otpAutoVerifyToken_ = 0;

    // Identity prompts; the failure count and block are separate from the unlock panel's.
    bool protectedActionPending_ = false;
    std::set<std::string> unlockedConsoleScopes_;
    // The scopes of connections without a lasting identity, by record, while the record lives.
    mutable std::map<const QMSConnection *, std::pair<std::weak_ptr<QMSConnection>, std::string>> temporaryConsoleScopes_;
    std::int64_t protectedActionFailedAttempts_ = 0;
    double nextProtectedActionAttempt_ = 0;
    std::shared_ptr<appkit::Panel> protectedActionPanel_;
    std::string protectedActionReason_;
    ProtectedActionCompletion protectedActionCompletion_;
    ProtectedActionMethod protectedActionMethod_ = ProtectedActionMethod::Password;
    std::string protectedOTPCode_;
    bool protectedCodesOn_ = false;
    std::shared_ptr<appkit::SecureTextField> protectedPasswordField_;
    std::shared_ptr<QMSOTPCodeSlotsView> protectedOTPSlotsView_;
    std::shared_ptr<appkit::TextField> protectedReasonLabel_, protectedInputLabel_, protectedErrorLabel_;
    std::shared_ptr<appkit::Button> protectedVerifyButton_, protectedCancelButton_, protectedBiometricButton_, protectedOTPButton_;
    std::shared_ptr<security::AuthenticationContext> protectedBiometricContext_;
    bool protectedBiometricPending_ = false;
    std::uint64_t protectedBiometricAttempt_ = 0;

    // Recovery and forced removal.
    std::shared_ptr<appkit::Window> unlockRecoveryAlertWindow_;
    std::shared_ptr<appkit::Panel> masterRecoveryPanel_;
    std::shared_ptr<appkit::SecureTextField> masterRecoveryPasswordField_, masterRecoveryConfirmationField_;
    std::shared_ptr<appkit::PopUpButton> masterRecoveryMethodPopUp_;
    std::shared_ptr<appkit::TextField> masterRecoveryCodeLabel_, masterRecoveryCodeField_, masterRecoveryErrorLabel_;
    std::shared_ptr<appkit::Button> masterRecoverySaveButton_;
    bool masterRecoveryPending_ = false;
    std::shared_ptr<appkit::Alert> forceRemovalConfirmationAlert_;
    std::shared_ptr<appkit::TextField> forceRemovalConfirmationField_;
    std::shared_ptr<appkit::Button> forceRemovalConfirmButton_;
    foundation::ObserverToken forceRemovalFieldObserver_;
    foundation::ObserverToken unlockFieldObserver_;
    bool forceRemovalPending_ = false;
    QMSOwnerPasswordPrompt ownerPasswordPrompt_;
    QMSOwnerPAMSettings ownerPAMSettings_;
};

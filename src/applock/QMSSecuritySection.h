#pragma once
// The "Security" section of the General tab: setting, changing and removing the master password,
// binding one-time codes (QR code, recovery codes), Touch ID unlock, identity checks before
// consoles and SFTP browsers, the idle-lock timeout, the default unlock method and "Lock Now".
//
// Every factor changes through QMSAppSecurity inside a sheet on the main window that asks for the
// proof the change needs; a sheet's first button runs a validation and ends the sheet only when
// it passes. Settled changes of a factor or of the timeout post
// QMSAppSecurityDidChangeNotification (the lock re-reads its state). Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "applock/QMSAppLockController.h"
#include "model/QMSAppConfig.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/Bitmap.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextFieldVariants.h"
#include "platform/appkit/Window.h"
#include "shell/QMSGeneralPaneSection.h"

// The recommended authenticator app's page, opened by the "Recommended" link.
inline constexpr const char *QMSRecommendedAuthenticatorURL = "https://2fas.com/";

class QMSSecuritySection : public QMSGeneralPaneSection,
                           public appkit::ComboBoxDelegate,
                           public std::enable_shared_from_this<QMSSecuritySection> {
public:
    // config: the settings the pane holds; lock: the application's lock (identity prompts, forced
    // removal).
    static std::shared_ptr<QMSSecuritySection> make(std::shared_ptr<QMSAppConfig> config, std::weak_ptr<QMSAppLockController> lock);
    QMSSecuritySection(std::shared_ptr<QMSAppConfig> config, std::weak_ptr<QMSAppLockController> lock);
    ~QMSSecuritySection() override;

    // ---- QMSGeneralPaneSection
    void buildInPane(appkit::View &pane) override;
    void layoutInPane(appkit::View &pane) override;
    void refreshLocalizedContent() override;
    void refreshSecurityControls() override;
    // Runs editMasterPassword when no master password is set.
    bool beginMasterPasswordSetup() override;
    bool authorizeProtectedAction(const std::string &reason, std::function<void(bool authorized)> &completion) override;

    // ---- The timeout box's delegate: a chosen item and the end of editing save the timeout.
    void comboBoxSelectionDidChange(appkit::ComboBox &comboBox) override;
    void controlTextDidEndEditing(appkit::TextField &field, appkit::TextMovement movement) override;

    // ---- Operations
    void layoutSecurityTimeoutControls();
    // A label (at y + 27, 340 × 18) and a password field (at y, 340 × 24) added to view.
    std::shared_ptr<appkit::SecureTextField> securityPasswordFieldWithLabel(const std::string &label, appkit::View &view, double y);
    // The same with a plain field, for a typed code.
    std::shared_ptr<appkit::TextField> securityCodeFieldWithLabel(const std::string &label, appkit::View &view, double y);
    // A toast: success on the pane's window; an error on the removal sheet, else the active
    // alert, else the pane's window. Nothing for an empty message.
    void securityMessage(const std::string &message, bool error);
    // Shows alert as a sheet whose first button runs validation (YES ends it with 1000, which runs
    // completion); firstResponder takes the keyboard once the sheet is up. However the sheet ends,
    // its password fields are emptied.
    void presentSecurityAlert(const std::shared_ptr<appkit::Alert> &alert, const std::shared_ptr<appkit::View> &firstResponder,
                              std::function<bool()> validation, std::function<void()> completion);
    void confirmSecurityAlternate();
    void confirmSecurityAlert();
    void editMasterPassword();
    void removeMasterPassword();
    void confirmRemoveMasterPassword();
    void confirmRemoveMasterPasswordWithBiometrics();
    void forceRemoveMasterPasswordFromSheet();
    void cancelRemoveMasterPassword();
    void toggleConsoleAuthentication();
    void toggleOTP();
    void open2FASAuthenticatorWebsite();
    void presentOTPRecoveryCodes(const std::string &codes);
    void toggleBiometric();
    void saveLockTimeout();
    void changeDefaultUnlockMethod();
    void lockNow();

    // The label of the otpauth URI ("Tallowgate @ " and the computer name, else the host name,
    // else "Mac") and the URI for a base32 secret.
    static std::string otpAuthLabel();
    static std::string otpAuthURI(const std::string &base32Secret);
    // The URI's QR code, each module 5 × 5 pixels (medium error correction); nothing when it
    // cannot be encoded.
    static std::optional<appkit::Bitmap> otpQRBitmap(const std::string &uri);
    // The proposed name of a recovery-codes file at wall time seconds (local time).
    static std::string recoveryCodesFileName(double wallTime);

    // ---- Controls and sheet state (tests)
    std::shared_ptr<appkit::TextField> securitySectionLabel, masterPasswordLabel, lockTimeoutLabel, lockTimeoutUnitLabel,
        defaultUnlockMethodLabel;
    std::shared_ptr<appkit::Button> masterPasswordButton, removeMasterPasswordButton, otpButton, removeOTPButton, biometricButton,
        removeBiometricButton, requireConsoleAuthenticationButton, lockNowButton;
    std::shared_ptr<appkit::ComboBox> lockTimeoutComboBox;
    std::shared_ptr<appkit::PopUpButton> defaultUnlockMethodPopUp;
    std::shared_ptr<appkit::Alert> activeSecurityAlert() const { return activeSecurityAlert_; }
    std::shared_ptr<appkit::Panel> removePasswordSheet() const { return removePasswordSheet_; }
    std::shared_ptr<appkit::SecureTextField> removePasswordField() const { return removePasswordField_; }
    std::shared_ptr<appkit::Button> removeBiometricAuthButton() const { return removeBiometricAuthButton_; }
    // The recovery-codes sheet now shown, and its codes (tests read them off the sheet).
    std::shared_ptr<appkit::Alert> recoveryCodesAlert() const { return recoveryCodesAlert_; }
    // The QR image and the base32 secret of the bind sheet now shown.
    std::optional<appkit::Bitmap> bindingQRBitmap() const { return bindingQR_; }
    std::string bindingSecret() const { return bindingSecret_; }
    // The button that covers the recommended app's logo.
    std::shared_ptr<appkit::Button> recommendedLogoButton() const { return recommendedLogoButton_; }

    // Timeout items in minutes.
    static constexpr const char *kTimeoutItems[] = {"1", "5", "10", "15", "30", "60", "120"};

private:
    std::shared_ptr<appkit::Window> paneWindow() const;
    std::shared_ptr<QMSAppLockController> lock() const { return lock_.lock(); }
    void postSecurityChange();
    // Sets key to value and saves; on failure puts fallback (the old value, or when there was
    // none the default given) back in memory and answers false.
    bool storeSetting(const char *key, foundation::Value value, foundation::Value whenAbsent);
    void removalSheetDidEnd(const std::shared_ptr<appkit::Panel> &sheet, appkit::ModalResponse response);
    void bindOTP();
    void unbindOTP();
    void saveRecoveryCodes(const std::string &codes);
    // An action that runs run while the section lives.
    appkit::Action action(const char *name, std::function<void(QMSSecuritySection &)> run);

    std::shared_ptr<QMSAppConfig> config_;
    std::weak_ptr<QMSAppLockController> lock_;
    std::weak_ptr<appkit::View> pane_;
    std::vector<foundation::ObserverToken> observers_;

    std::shared_ptr<appkit::Alert> activeSecurityAlert_;
    std::function<bool()> securityValidation_;
    std::function<void()> securityAlternateAction_;
    std::shared_ptr<appkit::Panel> removePasswordSheet_;
    std::shared_ptr<appkit::SecureTextField> removePasswordField_;
    std::shared_ptr<appkit::Button> removeBiometricAuthButton_;
    bool removeBiometricAuthPending_ = false;
    std::shared_ptr<appkit::Alert> recoveryCodesAlert_;
    std::optional<appkit::Bitmap> bindingQR_;
    std::string bindingSecret_;
    std::shared_ptr<appkit::Button> recommendedLogoButton_;
};

#pragma once
// The confirmation sheet, the confirmation dialog and the administrator-password dialog: small
// window controllers built in code, each standing for its interface file ("ConfirmationSheet",
// "QMSConfirmationDialogWindow", "QMSAdminPasswordDialog") and taking its default texts from the
// table of that name. Sheets end with 1 for confirm and 0 for cancel; the dialogs stop the
// application's modal run with the same codes.

#include <memory>
#include <string>

#include "platform/appkit/Button.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/ValueControls.h"
#include "platform/appkit/ViewController.h"
#include "platform/appkit/Window.h"

class QMSConnection;

inline constexpr const char *QMSConfirmationSheetTable = "ConfirmationSheet";
inline constexpr const char *QMSConfirmationDialogTable = "QMSConfirmationDialogWindow";
inline constexpr const char *QMSAdminPasswordDialogTable = "QMSAdminPasswordDialog";

// Widens either button to its title (never narrows), keeps the confirm button's right edge,
// bottom and height, and puts the cancel button 12 points left of it. Nothing when one is absent.
void QMSLayoutActionButtonPair(const std::shared_ptr<appkit::Button> &cancel,
                               const std::shared_ptr<appkit::Button> &confirm);

// A sheet with a text, an image, an optional "don't ask again" box and two buttons.
class QMSConfirmationSheet : public appkit::WindowController {
public:
    // Builds the window at once, so every outlet is set.
    static std::shared_ptr<QMSConfirmationSheet> make();
    QMSConfirmationSheet();

    void loadWindow() override;
    void awakeFromNib();
    // Grows the sheet for a text that needs more than 76 points at width 335.
    void moveStuff();

    void setConfirmationText(const std::string &text);
    void setConfirmButtonText(const std::string &text);
    void setCancelButtonText(const std::string &text);
    void setCancelButtonHidden(bool hidden);
    void setWindowImage(std::shared_ptr<appkit::Image> image);
    void cancelClicked();
    void okayClicked();

    std::shared_ptr<appkit::TextField> confirmationTextField() const { return confirmationTextField_; }
    std::shared_ptr<appkit::Button> cancelButton() const { return cancelButton_; }
    std::shared_ptr<appkit::Button> confirmButton() const { return confirmButton_; }
    std::shared_ptr<appkit::ImageView> image() const { return image_; }
    std::shared_ptr<appkit::ImageView> subImage() const { return subImage_; }
    std::shared_ptr<appkit::Button> showAgainBox() const { return showAgainBox_.lock(); }
    std::shared_ptr<appkit::Window> parent() const { return parent_.lock(); }
    void setParent(const std::shared_ptr<appkit::Window> &parent) { parent_ = parent; }

private:
    std::shared_ptr<appkit::TextField> confirmationTextField_;
    std::shared_ptr<appkit::Button> cancelButton_, confirmButton_;
    std::shared_ptr<appkit::ImageView> image_, subImage_;
    std::weak_ptr<appkit::Button> showAgainBox_;
    std::weak_ptr<appkit::Window> parent_;
};

// An application-modal dialog with a text, a sub-text, a deny and a confirm button.
class QMSConfirmationDialogWindowController : public appkit::WindowController {
public:
    static std::shared_ptr<QMSConfirmationDialogWindowController> make();

    void loadWindow() override;
    void windowDidLoad() override;
    void cancelClicked();
    void okayClicked();
    void setConfirmationText(const std::string &text);
    void setSubText(const std::string &text);

    std::shared_ptr<appkit::TextField> confirmationTextField() const { return confirmationTextField_.lock(); }
    std::shared_ptr<appkit::Button> denyButton() const { return denyButton_.lock(); }
    std::shared_ptr<appkit::Button> confirmButton() const { return confirmButton_.lock(); }
    std::shared_ptr<appkit::TextField> subTextField() const { return subTextField_.lock(); }
    std::shared_ptr<appkit::TextField> messageText() const { return messageText_.lock(); }

private:
    std::weak_ptr<appkit::TextField> confirmationTextField_, subTextField_, messageText_;
    std::weak_ptr<appkit::Button> denyButton_, confirmButton_;
};

// Asks for the administrator's password, with a box to keep it in the keychain (the legacy item
// "Tallowgate", type 0, account: the current user's login name).
class QMSAdminPasswordDialogWindowController : public appkit::WindowController {
public:
    static constexpr const char *kKeychainItemName = "Tallowgate";

    static std::shared_ptr<QMSAdminPasswordDialogWindowController> make();

    void loadWindow() override;
    void awakeFromNib();
    void setConfirmationText(const std::string &text);
    void setNameFieldText(const std::string &text);
    void setConfirmButtonText(const std::string &text);
    void setCancelButtonText(const std::string &text);
    void setWindowImage(std::shared_ptr<appkit::Image> image);
    // Stops the modal run with 0; the keychain is left alone (a save that waits for the keyring
    // no longer ends the dialog).
    void cancelClicked();
    // Stores (box ticked: replaces or adds) or removes (box off) the saved password, then stops
    // the modal run with 1. A keyring that must ask the user first keeps the dialog up, saying
    // that it waits, until it answered; a password it did not take is said in the dialog with
    // the reason, and the next OK goes on without saving it.
    void okayClicked();
    // Whether a save waits for the keyring.
    bool isWaitingForKeychain() const { return waitingForKeychain_; }
    // The password field's current text.
    std::string password() const;
    // Enables the save box; disabling also unticks it.
    void enableSavePassword(bool enable);

    std::shared_ptr<appkit::TextField> confirmationTextField() const { return confirmationTextField_; }
    std::shared_ptr<appkit::Button> cancelButton() const { return cancelButton_; }
    std::shared_ptr<appkit::Button> confirmButton() const { return confirmButton_; }
    std::shared_ptr<appkit::TextField> nameField() const { return nameField_; }
    std::shared_ptr<appkit::SecureTextField> passwordField() const { return passwordField_; }
    std::shared_ptr<appkit::ImageView> image() const { return image_; }
    std::shared_ptr<appkit::Button> saveCheckBox() const { return saveCheckBox_; }
    std::shared_ptr<appkit::Window> parent() const { return parent_.lock(); }
    void setParent(const std::shared_ptr<appkit::Window> &parent) { parent_ = parent; }
    std::shared_ptr<QMSConnection> connection() const { return connection_.lock(); }
    void setConnection(const std::shared_ptr<QMSConnection> &connection) { connection_ = connection; }

private:
    std::shared_ptr<appkit::TextField> confirmationTextField_, nameField_;
    std::shared_ptr<appkit::SecureTextField> passwordField_;
    std::shared_ptr<appkit::Button> cancelButton_, confirmButton_, saveCheckBox_;
    std::shared_ptr<appkit::ImageView> image_;
    std::weak_ptr<appkit::Window> parent_;
    std::weak_ptr<QMSConnection> connection_;
    void endWaitingForKeychain();
    bool waitingForKeychain_ = false;
    bool saveFailed_ = false;
    unsigned saveGeneration_ = 0;
    std::string shownText_;
};

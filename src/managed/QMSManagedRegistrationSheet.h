#pragma once
// The sheet that asks for the management-server account: user name, password and its
// verification. OK is enabled exactly when the user name and password are not empty and the
// verification equals the password; OK ends the sheet on parent with 1, Cancel with 0. Built in
// code in place of its interface file "QMSManagedRegistrationSheet"; made once and reused.
//
// Main thread only.

#include <memory>
#include <string>

#include "platform/appkit/Button.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/ViewController.h"
#include "platform/appkit/Window.h"

inline constexpr const char *QMSManagedRegistrationSheetTable = "QMSManagedRegistrationSheet";

class QMSManagedRegistrationSheet : public appkit::WindowController, public appkit::TextFieldDelegate {
public:
    // Loads the window at once, makes itself the fields' delegate and sets the OK button's state.
    static std::shared_ptr<QMSManagedRegistrationSheet> make();
    QMSManagedRegistrationSheet() = default;

    void loadWindow() override;
    void windowDidLoad() override;
    // Sizes the buttons to their titles; the password fields get no completion and the
    // one-time-code content type, so nothing offers to fill or remember them.
    void awakeFromNib();
    void enableOkayButton();
    void checkFields() { enableOkayButton(); }
    void registerClicked();
    void cancelClicked();
    void controlTextDidChange(appkit::TextField &field) override;

    // The window the sheet is attached to.
    std::shared_ptr<appkit::Window> parent() const { return parent_.lock(); }
    void setParent(const std::shared_ptr<appkit::Window> &parent) { parent_ = parent; }

    // A field's text, the text being typed while it is edited.
    static std::string currentText(const appkit::TextField &field);

    std::shared_ptr<appkit::TextField> userNameField;
    std::shared_ptr<appkit::SecureTextField> passwordField, verifyField;
    std::shared_ptr<appkit::Button> helpButton, cancelButton, okayButton;

private:
    std::weak_ptr<appkit::Window> parent_;
};

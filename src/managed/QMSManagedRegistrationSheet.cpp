/*
 * Builds and runs a small account form shown as a sheet. make() creates the window, hooks the
 * three fields to the sheet and sets the OK button; after that, typing in a field leads through
 * controlTextDidChange to enableOkayButton. The sheet stores and sends nothing itself: its buttons
 * end it on the parent window with a response code, and the code that began it reads the fields. A
 * parent must therefore be set with setParent before the sheet is shown.
 */
#include "managed/QMSManagedRegistrationSheet.h"

#include "model/QMSLog.h"
#include "platform/appkit/TextView.h"
#include "shell/QMSConfirmationDialogs.h"
#include "shell/QMSInterfaceText.h"

using namespace appkit;

namespace {

constexpr double kWidth = 420, kHeight = 190, kLabelX = 20, kLabelWidth = 110, kFieldX = 136, kFieldWidth = 260;

std::string text(const char *key) { return QMSInterfaceString(key, QMSManagedRegistrationSheetTable); }

template <class T>
std::shared_ptr<T> place(const std::shared_ptr<View> &content, std::shared_ptr<T> view, Rect frame) {
    view->setFrame(frame);
    content->addSubview(view);
    return view;
}

}  // namespace

std::shared_ptr<QMSManagedRegistrationSheet> QMSManagedRegistrationSheet::make() {
    auto sheet = std::make_shared<QMSManagedRegistrationSheet>();
    // window() comes first because it loads the controls that awakeFromNib, the delegate loop and
    // enableOkayButton dereference.
    sheet->window();
    sheet->awakeFromNib();
    std::weak_ptr<TextFieldDelegate> delegate = sheet;
    for (TextField *field : {static_cast<TextField *>(sheet->userNameField.get()), static_cast<TextField *>(sheet->passwordField.get()),
                             static_cast<TextField *>(sheet->verifyField.get())})
        field->setDelegate(delegate);
    sheet->enableOkayButton();
    return sheet;
}

void QMSManagedRegistrationSheet::loadWindow() {
    auto window = Window::make({0, 0, kWidth, kHeight}, WindowStyle::Titled | WindowStyle::DocModalWindow);
    window->setContentView(View::make({0, 0, kWidth, kHeight}));
    // The window is reused for later registrations, so closing it must not release it.
    window->setReleasedWhenClosed(false);
    window->setTitle(text("Register with Management Server"));
    auto content = window->contentView();
    auto label = [&](const char *key, double y) {
        auto field = place(content, TextField::labelWithString(text(key)), {kLabelX, y, kLabelWidth, 17});
        field->setAlignment(TextAlignment::Right);
    };
    // A label's origin is 3 points above that of its field, here 143 against 140, because a label
    // is 17 points high and a field 22.
    label("User name:", 143);
    label("Password:", 111);
    label("Verify:", 79);
    userNameField = place(content, TextField::make(), {kFieldX, 140, kFieldWidth, 22});
    passwordField = place(content, std::make_shared<SecureTextField>(Rect{}), {kFieldX, 108, kFieldWidth, 22});
    verifyField = place(content, std::make_shared<SecureTextField>(Rect{}), {kFieldX, 76, kFieldWidth, 22});
    userNameField->setAccessibilityLabel(text("User name"));
    passwordField->setAccessibilityLabel(text("Password"));
    verifyField->setAccessibilityLabel(text("Verify password"));

    // The buttons belong to the sheet and hold these actions, so a strong pointer here would keep
    // the sheet alive through its own buttons.
    std::weak_ptr<QMSManagedRegistrationSheet> weak = sharedAs<QMSManagedRegistrationSheet>();
    auto run = [weak](void (QMSManagedRegistrationSheet::*method)()) {
        return [weak, method](Object *) {
            if (auto self = weak.lock()) (self.get()->*method)();
        };
    };
    // The help button has no action of its own.
    helpButton = place(content, Button::withTitle(""), {18, 14, 25, 25});
    helpButton->setBezelStyle(BezelStyle::HelpButton);
    cancelButton = place(content, Button::withTitle(text("Cancel"), Action("cancelClicked:", run(&QMSManagedRegistrationSheet::cancelClicked))),
                         {218, 12, 90, 32});
    cancelButton->setKeyEquivalent("\x1b");
    okayButton = place(content, Button::withTitle(text("OK"), Action("registerClicked:", run(&QMSManagedRegistrationSheet::registerClicked))),
                       {310, 12, 90, 32});
    okayButton->setKeyEquivalent("\r");
    window->setInitialFirstResponder(userNameField);
    setWindow(window);
}

void QMSManagedRegistrationSheet::windowDidLoad() {
    WindowController::windowDidLoad();
    QMS_LOG_DEBUG("Regi window awake (did load)...");
}

void QMSManagedRegistrationSheet::awakeFromNib() {
    QMSLayoutActionButtonPair(cancelButton, okayButton);
    for (auto &field : {passwordField, verifyField}) {
        field->setAutomaticTextCompletionEnabled(false);
        field->setContentType("oneTimeCode");
    }
}

std::string QMSManagedRegistrationSheet::currentText(const TextField &field) {
    auto editor = field.currentEditor();
    return editor ? editor->string() : field.stringValue();
}

void QMSManagedRegistrationSheet::enableOkayButton() {
    const std::string password = currentText(*passwordField);
    // With a user name, the password "abc" and the verification "ab", OK stays off; typing the "c"
    // turns it on. Two empty password fields equal each other, hence the separate test for an
    // empty password.
    okayButton->setEnabled(!currentText(*userNameField).empty() && !password.empty() && currentText(*verifyField) == password);
}

void QMSManagedRegistrationSheet::registerClicked() {
    // The parent is held weakly; once it is gone, the click does nothing.
    if (auto p = parent()) p->endSheet(window(), Response::OK);
}

void QMSManagedRegistrationSheet::cancelClicked() {
    if (auto p = parent()) p->endSheet(window(), Response::Cancel);
}

void QMSManagedRegistrationSheet::controlTextDidChange(TextField &field) {
    // The name serves the log line alone. Whichever field changed, the full rule runs again, since
    // editing the password can break a match that held before.
    const char *name = &field == userNameField.get() ? "Username" : &field == passwordField.get() ? "Password" : "Verify";
    QMS_LOG_DEBUG("%@", name);
    enableOkayButton();
}

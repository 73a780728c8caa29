// The prompts of a connection's life: transport questions, SSH passwords, security-key touches,
// host-key confirmations and the administrator password.

#include "shell/QMSController.h"

#include <algorithm>

#include "model/QMSLocalization.h"
#include "model/QMSUser.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/Font.h"
#include "platform/appkit/Screen.h"
#include "platform/appkit/TextField.h"
#include "platform/foundation/Format.h"
#include "shell/QMSAppDelegate.h"
#include "platform/appkit/PromptWindow.h"
#include "shell/QMSHostKeyOwnerText.h"
#include "shell/QMSRevealableSecretField.h"
#include "tunnel/QMSFIDO2Signer.h"
#include "tunnel/QMSLibSSH2Transport.h"
#include "tunnel/QMSSSHAuthenticationRequest.h"

using foundation::QMSFormat;

namespace {

// Shared by the labels, input fields and container of the transport prompt, so that its rows line
// up; the SSH password prompt sets its own width.
constexpr double kPromptWidth = 340;

// Takes the first match in the order the application lists its windows, and returns null when no
// other window is visible.
std::shared_ptr<appkit::Window> firstVisibleWindowExcept(const appkit::Window *except) {
    for (const auto &w : appkit::Application::shared().orderedWindows())
        if (w.get() != except && w->isVisible()) return w;
    return nullptr;
}

// Both widths are needed: the preferred layout width decides where the text wraps and so how tall
// the label is, and the constraint holds the label to that width. The transport prompt measures
// its total height from these labels.
std::shared_ptr<appkit::TextField> wrappingLabel(const std::string &text) {
    auto label = appkit::TextField::wrappingLabelWithString(text);
    label->setPreferredMaxLayoutWidth(kPromptWidth);
    label->widthAnchor().constraintEqualToConstant(kPromptWidth)->setActive(true);
    return label;
}

}  // namespace

// ---- Placement ----------------------------------------------------------------------------------

std::shared_ptr<appkit::Window> QMSController::promptAnchorWindow(const appkit::Window *alertWindow) const {
    // Tries the connections window, then the key window, the main window and finally another
    // visible window. A loaded but hidden connections window stays in this variable as the last
    // resort.
    std::shared_ptr<appkit::Window> anchor;
    if (auto delegate = appDelegate())
        if (auto prefs = delegate->prefsWindowController(); prefs && prefs->isWindowLoaded()) anchor = prefs->window();
    if (anchor && anchor->isVisible()) return anchor;
    auto &app = appkit::Application::shared();
    if (auto key = app.keyWindow(); key && key->isVisible()) return key;
    if (auto main = app.mainWindow(); main && main->isVisible()) return main;
    if (auto other = firstVisibleWindowExcept(alertWindow)) return other;
    // Reached when nothing is visible: the result is null or the hidden connections window, from
    // which alertOrigin takes the screen but not the centre.
    return anchor;
}

// Centres a window of the given size over the anchor, then moves it inside the visible part of the
// screen. With an anchor at x 100 and 800 wide, a 300 wide alert gets x = 100 + 400 - 150 = 350.
appkit::Point QMSController::alertOrigin(const appkit::Size &size, const appkit::Window *alertWindow) const {
    auto anchor = promptAnchorWindow(alertWindow);
    std::shared_ptr<appkit::Screen> screen;
    if (anchor) {
        screen = anchor->screen();
        // An anchor that reports no screen is matched by its frame; the first screen it overlaps
        // is taken.
        if (!screen)
            for (const auto &s : appkit::Screen::screens())
                if (s->frame().intersects(anchor->frame())) {
                    screen = s;
                    break;
                }
    }
    if (!screen) screen = appkit::Screen::mainScreen();
    appkit::Rect visible = screen ? screen->visibleFrame() : appkit::Rect{0, 0, 0, 0};
    // A hidden anchor has only chosen the screen; the alert is then centred in the visible area of
    // that screen.
    appkit::Rect reference = anchor && anchor->isVisible() ? anchor->frame() : visible;
    double x = reference.minX() + reference.width() / 2 - size.width / 2;
    double y = reference.minY() + reference.height() / 2 - size.height / 2;
    // On a visible area from 0 to 1000, a 300 wide alert centred at x = 900 is pulled back to 700.
    // The upper limit is applied last, so it wins when the alert is larger than the area;
    // vertically, where y grows upwards, this keeps the top edge in view.
    x = std::min(std::max(x, visible.minX()), visible.minX() + visible.width() - size.width);
    y = std::min(std::max(y, visible.minY()), visible.minY() + visible.height() - size.height);
    return {x, y};
}

void QMSController::placeAlert(appkit::Alert &alert) const {
    auto window = alert.window();
    if (!window) return;
    // Centred at the size the alert will show at.
    alert.layout();
    // The alert's own window is passed along so that the search for any other visible window does
    // not pick it as its own anchor.
    window->setFrameOrigin(alertOrigin(window->frame().size, window.get()));
}

// ---- Transport questions ------------------------------------------------------------------------

void QMSController::showSSHAuthenticationPrompt(const std::shared_ptr<QMSSSHAuthenticationRequest> &request) {
    // Runs the whole exchange for one request: builds the rows, shows the alert modally and then
    // either answers or cancels the request. The call returns only after the modal run has ended.
    // A request that is already cancelled gets no prompt and no answer.
    if (!request || request->isCancelled()) return;
    auto alert = appkit::Alert::make();
    alert->setMessageText(QMSLocalizedString("Authentication Required"));

    // Rows holds everything shown, from top to bottom, while fields holds just the inputs in
    // prompt order. The answers are read from fields, so each prompt must add exactly one entry
    // there.
    std::vector<std::shared_ptr<appkit::View>> rows;
    std::vector<std::shared_ptr<appkit::View>> fields;
    if (!request->connectionContext().empty()) {
        auto label = wrappingLabel(request->connectionContext());
        label->setFont(appkit::Font::systemFont(12));
        label->setTextColor(appkit::Color::secondaryLabelColor());
        rows.push_back(label);
    }
    if (!request->serverName().empty()) {
        // Texts from the server stay plain labels: nothing in them is interpreted.
        auto label = appkit::TextField::labelWithString(request->serverName());
        label->setFont(appkit::Font::boldSystemFont());
        rows.push_back(label);
    }
    if (!request->instruction().empty()) rows.push_back(wrappingLabel(request->instruction()));
    for (const auto &prompt : request->prompts()) {
        // A prompt that is no dictionary, or has no text, still gets an empty label and a field,
        // so the number of answers matches the number of prompts. Echo starts as false, so a
        // prompt that does not say otherwise gets a concealed field.
        std::string text;
        bool echo = false;
        if (prompt.isDictionary()) {
            const auto &d = *prompt.asDictionary();
            if (const foundation::Value *v = d.find(QMSSSHAuthenticationPromptTextKey); v && v->isString()) text = *v->asString();
            if (const foundation::Value *v = d.find(QMSSSHAuthenticationPromptEchoKey)) echo = v->boolValue();
        }
        rows.push_back(wrappingLabel(text));
        if (echo) {
            auto field = appkit::TextField::make({0, 0, kPromptWidth, 24});
            // What is typed here answers a login question, so no completions are offered for it.
            field->setAutomaticTextCompletionEnabled(false);
            field->widthAnchor().constraintEqualToConstant(kPromptWidth)->setActive(true);
            field->heightAnchor().constraintEqualToConstant(24)->setActive(true);
            rows.push_back(field);
            fields.push_back(field);
        } else {
            auto field = QMSRevealableSecretField::make(kPromptWidth);
            rows.push_back(field);
            fields.push_back(field);
        }
    }
    if (!rows.empty()) {
        auto stack = appkit::StackView::make(rows);
        stack->setOrientation(appkit::UserInterfaceLayoutOrientation::Vertical);
        stack->setAlignment(appkit::LayoutAttribute::Leading);
        stack->setSpacing(6);
        stack->setTranslatesAutoresizingMaskIntoConstraints(false);
        // The height of 1 is provisional; the real one is known only after the stack is pinned to
        // the container and measured.
        auto container = std::make_shared<appkit::View>(appkit::Rect{0, 0, kPromptWidth, 1});
        container->addSubview(stack);
        appkit::LayoutConstraint::activate({stack->leadingAnchor().constraintEqualTo(container->leadingAnchor()),
                                            stack->trailingAnchor().constraintEqualTo(container->trailingAnchor()),
                                            stack->topAnchor().constraintEqualTo(container->topAnchor()),
                                            stack->bottomAnchor().constraintEqualTo(container->bottomAnchor())});
        // The accessory view gets its frame by hand from the measured rows, so this must come
        // after the constraints and before the view is given to the alert, which is laid out
        // around it.
        double height = std::max(1.0, stack->fittingSize().height);
        container->setFrameSize({kPromptWidth, height});
        alert->setAccessoryView(container);
    }
    alert->addButtonWithTitle(QMSLocalizedString("Continue"));
    // The order of the buttons gives the responses their meaning: Continue is the first button and
    // Cancel the second. The SSH password prompt has them the other way round.
    auto cancel = alert->addButtonWithTitle(QMSLocalizedString("Cancel"));
    cancel->setKeyEquivalent(appkit::Key::Escape);

    // A secret field is a composite view, so the keyboard focus has to go to the secure field
    // inside it; an echoing field takes the focus itself.
    auto responderOf = [](const std::shared_ptr<appkit::View> &field) -> std::shared_ptr<appkit::View> {
        if (auto secret = std::dynamic_pointer_cast<QMSRevealableSecretField>(field)) return secret->secureField();
        return field;
    };
    if (!fields.empty()) alert->window()->setInitialFirstResponder(responderOf(fields.front()));

    // The request holds the handler below, so a strong pointer in it would keep the alert alive
    // for as long as the request keeps the handler.
    std::weak_ptr<appkit::Alert> weakAlert = alert;
    // The transport gave up: end this alert's own run, which may not be the innermost when
    // several prompts are open (it then returns once the runs above it have).
    bool installed = request->installCancellationHandler([weakAlert] {
        auto a = weakAlert.lock();
        if (!a || !a->window()->isVisible()) return;
        // The second button is Cancel, so a run ended from here takes the same path as the user's
        // own Cancel.
        appkit::Application::shared().stopModalForWindow(a->window().get(), appkit::Response::AlertSecondButton);
        a->window()->close();
    });
    // Without a handler, the transport could not close the prompt when it gives up, so none is
    // shown.
    if (!installed) return;

    appkit::Application::shared().activate(true);
    placeAlert(*alert);
    if (!fields.empty()) {
        std::weak_ptr<appkit::View> first = responderOf(fields.front());
        // Queued before runModal, since that call returns only when the prompt is over; the block
        // gets its turn while the modal run is processing the main queue. Both pointers are weak,
        // and a window that is no longer visible is left alone.
        foundation::DispatchQueue::main().async([weakAlert, first] {
            auto a = weakAlert.lock();
            auto f = first.lock();
            if (a && f && a->window()->isVisible()) a->window()->makeFirstResponder(f);
        });
    }
    appkit::ModalResponse response = alert->runModal();
    // The request may have been cancelled while the alert was open, so it is asked again before
    // anything typed is sent. Every other outcome ends in cancel().
    if (response == appkit::Response::AlertFirstButton && !request->isCancelled()) {
        QMSSSHAuthenticationRequest::Responses values;
        // Values keep the order of the prompts: a concealed password prompt followed by an echoing
        // code prompt gives {password, code}. The static cast holds because the loop above creates
        // only these two kinds of field. A request without prompts is answered with an empty list.
        for (const auto &field : fields) {
            if (auto secret = std::dynamic_pointer_cast<QMSRevealableSecretField>(field))
                values.push_back(secret->stringValue());
            else
                values.push_back(std::static_pointer_cast<appkit::TextField>(field)->stringValue());
        }
        request->respondWithValues(values);
    } else {
        request->cancel();
    }
}

// ---- SSH password -------------------------------------------------------------------------------

void QMSController::promptForSSHPasswordForConnection(const QMSConnection::Pointer &connection,
                                                      const PasswordCompletion &completion, bool lastRefused,
                                                      const QMSConnection::Pointer &forConnection) {
    // The owner is the connection that the prompt is filed under and named after, while the user
    // name and server come from the connection argument. The two differ when the password is for a
    // jump host.
    const QMSConnection::Pointer owner = forConnection ? forConnection : connection;
    // One prompt per connection: a newer one (a second Connect) replaces the one still open.
    if (auto open = sshPasswordPrompts_.find(owner); open != sshPasswordPrompts_.end()) {
        // The alert is copied out and its entry erased before the window is dismissed, so the
        // pointer stays valid and the old prompt's handler finds no entry of its own to remove,
        // even if it runs at once.
        auto alert = open->second;
        sshPasswordPrompts_.erase(open);
        appkit::dismissPromptWindow(alert->window().get());
    }
    auto user = connection->effectiveSSHConfigForKey(ConnectionConfigKey::sshUsername);
    auto server = connection->effectiveSSHConfigForKey(ConnectionConfigKey::sshServer);
    // Without a server setting, the host profile's display name is shown, and an empty text if
    // there is none either.
    std::string serverText = server.isString() ? *server.asString() : connection->hostProfileDisplayName().value_or("");
    auto alert = appkit::Alert::make();
    alert->setMessageText(QMSLocalizedString("SSH Password Required"));
    const std::string request =
        QMSFormat(QMSLocalizedString(lastRefused ? QMS_LOCALIZABLE("The SSH server refused the password. Enter the SSH password for %@ on %@ again.")
                                                 : QMS_LOCALIZABLE("Enter the SSH password for %@ on %@.")),
                  user.isString() ? *user.asString() : std::string(), serverText);
    // Named after the connection (and the jump host the password is for), since two connections
    // to one server would ask the same otherwise.
    std::string named = owner->name();
    if (connection != owner) named += "\n" + QMSHostKeyOwnerText(*connection, true);
    alert->setInformativeText(QMSFormat("%@\n\n%@", named, request));
    auto field = QMSRevealableSecretField::make(300);
    field->secureField()->setPlaceholderString(QMSLocalizedString("Password"));
    field->plainField()->setPlaceholderString(QMSLocalizedString("Password"));
    field->secureField()->setContentType("oneTimeCode");
    alert->setAccessoryView(field);
    // Cancel is added first here, so Connect is the second button, which is what the handler below
    // checks for. Connect is given the Return key explicitly.
    auto cancel = alert->addButtonWithTitle(QMSLocalizedString("Cancel"));
    cancel->setKeyEquivalent(appkit::Key::Escape);
    auto connect = alert->addButtonWithTitle(QMSLocalizedString("Connect"));
    connect->setKeyEquivalent(appkit::Key::Return);
    alert->window()->setInitialFirstResponder(field->secureField());

    appkit::Application::shared().activate(true);
    placeAlert(*alert);
    std::weak_ptr<appkit::Alert> weakAlert = alert;
    std::weak_ptr<QMSRevealableSecretField> weakField = field;
    foundation::DispatchQueue::main().async([weakAlert, weakField] {
        auto a = weakAlert.lock();
        auto f = weakField.lock();
        if (!a || !f || !a->window()->isVisible()) return;
        // The focus goes to whichever of the two inner fields is showing at that moment, as the
        // user may already have revealed the password.
        if (f->isRevealed())
            a->window()->makeFirstResponder(f->plainField());
        else
            a->window()->makeFirstResponder(f->secureField());
    });
    // Filed before the prompt begins, so that a later request for the same owner can find it and
    // the handler can remove it.
    sshPasswordPrompts_[owner] = alert;
    auto weak = weakSelf();
    // Used only to compare identities, never dereferenced.
    const appkit::Alert *shown = alert.get();
    alert->beginPrompt([weak, owner, shown, field, completion](appkit::ModalResponse response) {
        // The entry is removed only if it still belongs to this alert; otherwise a replaced prompt
        // that ends late would remove its successor's entry. The completion runs even when the
        // controller is gone.
        if (auto self = weak.lock())
            if (auto it = self->sshPasswordPrompts_.find(owner); it != self->sshPasswordPrompts_.end() && it->second.get() == shown)
                self->sshPasswordPrompts_.erase(it);
        // Stays empty unless Connect was pressed, so the caller can tell a cancelled prompt from
        // an empty password, which arrives as an empty string.
        std::optional<std::string> result;
        if (response == appkit::Response::AlertSecondButton) result = field->stringValue();
        if (completion) completion(result);
    });
}

// ---- Security-key touch -------------------------------------------------------------------------

std::shared_ptr<appkit::Alert> QMSController::fido2AlertForSigner(const QMSFIDO2Signer *signer) const {
    // The map is keyed by the signer's address, which a new signer may reuse after the old one is
    // destroyed. Checking the weak pointer keeps a leftover entry from passing for the new
    // signer's alert.
    auto it = activeFIDO2Alerts_.find(signer);
    if (it == activeFIDO2Alerts_.end() || it->second.first.expired()) return nullptr;
    return it->second.second;
}

void QMSController::showFIDO2TouchPrompt(const std::shared_ptr<QMSFIDO2Signer> &signer) {
    // Serves both ends of a touch: the signer's own state decides whether its alert is opened or
    // closed, so this is to be called again when the wait is over.
    if (!signer) return;
    // Entries of signers that are gone are dropped (the map holds them weakly).
    for (auto it = activeFIDO2Alerts_.begin(); it != activeFIDO2Alerts_.end();)
        it = it->second.first.expired() ? activeFIDO2Alerts_.erase(it) : std::next(it);
    auto existing = fido2AlertForSigner(signer.get());
    if (!signer->isWaitingForTouch()) {
        if (!existing) return;
        activeFIDO2Alerts_.erase(signer.get());
        auto window = existing->window();
        // The alert may be a sheet or an application-modal window, and each is ended in its own
        // way. The response passed is also that of the Cancel button, but the completion ignores
        // it and looks at the signer, which no longer waits, so nothing is cancelled.
        if (auto parent = window->sheetParent())
            parent->endSheet(window, appkit::Response::AlertFirstButton);
        else if (window->isVisible() &&
                 appkit::Application::shared().stopModalForWindow(window.get(), appkit::Response::AlertFirstButton))
            window->orderOut();  // an alert under another prompt ends when that one does
        return;
    }
    // A repeated call for a signer that is still waiting leaves its open alert as it is.
    if (existing || signer->isCancelled()) return;

    auto alert = appkit::Alert::make();
    alert->setMessageText(QMSLocalizedString("Touch your security key"));
    alert->setInformativeText(QMSFormat(QMSLocalizedString("Touch %@ to continue SSH authentication."), signer->deviceName()));
    auto cancel = alert->addButtonWithTitle(QMSLocalizedString("Cancel"));
    cancel->setKeyEquivalent(appkit::Key::Escape);
    // Filed before the alert is shown: runModal below blocks, and the call that reports the end of
    // the wait has to find the alert meanwhile.
    activeFIDO2Alerts_[signer.get()] = {signer, alert};

    auto &app = appkit::Application::shared();
    // Unlike promptAnchorWindow, this does not prefer the connections window; the sheet goes on
    // the window the user is working in.
    std::shared_ptr<appkit::Window> anchor;
    if (auto key = app.keyWindow(); key && key->isVisible())
        anchor = key;
    else if (auto main = app.mainWindow(); main && main->isVisible())
        anchor = main;
    else
        anchor = firstVisibleWindowExcept(alert->window().get());

    auto weak = weakSelf();
    std::weak_ptr<QMSFIDO2Signer> weakSigner = signer;
    const QMSFIDO2Signer *key = signer.get();
    // Runs however the alert ends. A signer still waiting means the user dismissed the alert, so
    // it is cancelled; after a touch the wait is already over and only the map entry goes. The raw
    // pointer serves just as the map key.
    auto completion = [weak, weakSigner, key](appkit::ModalResponse) {
        if (auto self = weak.lock()) self->activeFIDO2Alerts_.erase(key);
        auto s = weakSigner.lock();
        if (s && s->isWaitingForTouch()) s->cancel();
    };
    app.activate(true);
    // A sheet returns at once and reports through the completion later, while without a visible
    // window the call blocks here until the alert has ended.
    if (anchor && anchor->isVisible())
        alert->beginSheetModal(anchor, completion);
    else
        completion(alert->runModal());
}

// ---- Host keys and the administrator password ---------------------------------------------------

std::shared_ptr<QMSConfirmationDialogWindowController> QMSController::confirmHostKey(const QMSConnection::Pointer &host,
                                                                                     const std::string &key, bool replace,
                                                                                     bool jumpHost,
                                                                                     std::function<void(bool)> completion) {
    auto dialog = QMSConfirmationDialogWindowController::make();
    // This member holds only the latest dialog; an earlier one still open is kept by the capture
    // in its own handler.
    confirmationDialog_ = dialog;
    const std::string question =
        replace ? QMSLocalizedString("Warning: The host key fingerprint of this server has changed. Please confirm the "
                                     "new host key fingerprint below is valid:")
                : QMSLocalizedString("The authenticity of this host cannot be confirmed. Please confirm the host key "
                                     "fingerprint below is valid:");
    dialog->setConfirmationText(host ? QMSFormat("%@\n\n%@", QMSHostKeyOwnerText(*host, jumpHost), question) : question);
    dialog->setSubText(key);
    auto &app = appkit::Application::shared();
    app.activate(true);
    auto window = dialog->window();
    // Centred over the connections window when it shows, else over the window in front, else on
    // the screen, as the other prompts about a connection. A prompt already open at that place
    // leaves the next one a step lower and to the right, so both can be seen and answered.
    appkit::Point origin = alertOrigin(window->frame().size, window.get());
    // With a prompt already at (400, 300), the next goes to (424, 276). The map is only read here;
    // the new dialog is returned and not added to it.
    for (const auto &[connection, open] : hostKeyPrompts_)
        if (open && open->window()->isVisible() && open->window()->frame().origin == origin) origin = {origin.x + 24, origin.y - 24};
    window->setFrameOrigin(origin);
    appkit::beginPromptWindow(window, [dialog, completion = std::move(completion)](appkit::ModalResponse response) {
        dialog->window()->close();
        // A termination ends the prompt without an answer; only the confirm button trusts the
        // key, a prompt closed any other way is no confirmation.
        if (response == appkit::Response::Abort) return;
        if (completion) completion(response == appkit::Response::OK);
    });
    return dialog;
}

// Asks for the administrator password and blocks until the dialog ends. True means that the
// password has been handed to the connection's process, which must therefore exist before the
// call.
bool QMSController::authenticateConnection(const QMSConnection::Pointer &connection) {
    passwordDialog_ = QMSAdminPasswordDialogWindowController::make();
    passwordDialog_->setConnection(connection);
    if (auto user = QMSUser::currentUser()) passwordDialog_->setNameFieldText(user->fullName());
    // The name is shown for information only: the password asked for is that of the current user.
    passwordDialog_->nameField()->setEnabled(false);
    // Saving is offered only when the setting is exactly 1; any other value turns it off.
    passwordDialog_->enableSavePassword(appConfig_->configForKey("allowSavePassword").integerValue() == 1);
    auto window = passwordDialog_->window();
    window->makeFirstResponder(passwordDialog_->passwordField());
    auto &app = appkit::Application::shared();
    app.activate(true);
    appkit::ModalResponse response = app.runModalForWindow(window);
    window->close();
    // Any response but 1 leaves the process without a new password, and the caller must not go on
    // as if it were authenticated.
    if (response != 1) return false;
    connection->connectionProcess()->setPasswd(passwordDialog_->password());
    return true;
}

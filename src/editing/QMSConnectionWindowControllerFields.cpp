// The editor's field rules, check-box handlers, file pickers and the hostname-script check.

#include <sys/stat.h>

#include "connections/QMSConnectionViewController.h"
#include "editing/QMSConnectionWindowController.h"
#include "editing/QMSEditorLayoutViews.h"
#include "editing/QMSTypeEditorSupport.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/Application.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Paths.h"
#include "tunnel/QMSGetScriptOutput.h"

using namespace appkit;
using foundation::Dictionary;
using foundation::Value;
namespace Keys = ConnectionConfigKey;

namespace {

// Only meaningful together with the "NSCocoaErrorDomain" check in the script completion handler,
// where it marks a cancelled run whose result is dropped without touching the field's marker.
constexpr long kCancelledCode = 3072;

// Expands a leading tilde before asking the file system, since stat does not do so itself. An
// empty path counts as missing. stat follows symbolic links, so a dangling link is missing too,
// while a directory passes as existing.
bool pathExists(const std::string &path) {
    struct stat info {};
    return !path.empty() && ::stat(foundation::paths::expandTilde(path).c_str(), &info) == 0;
}

}  // namespace

// A missing message hides the marker and ignores the type, which is why callers clear with a type
// of 0. The marker is state as well as decoration: applySubmissionRule reads its visibility and
// type, and toggleUseScript reads its visibility to decide whether to empty the script field. It
// must stay callable without an instance, because the script completion handler uses it without
// capturing this.
void QMSConnectionWindowController::mark(QMSPopoverTextField &field, const std::optional<std::string> &message,
                                         PopoverMessageType type) {
    if (!message) {
        field.setButtonHidden(true);
        return;
    }
    field.setButtonPopoverMessage(message, type);
}

std::string QMSConnectionWindowController::invalidHostMessage(const std::string &text) {
    return foundation::QMSFormat(QMSLocalizedString("\"%@\" does not appear to be a valid IP or hostname. Please check your entry to "
                                                    "make sure it is well-formed and does not contain any illegal characters."),
                                 text);
}

// Returns true when the caller has nothing more to check, which covers both the empty and the
// invalid case. False means the text passed isValidPort and the marker has not been touched, so
// the caller still has to set or clear it.
bool QMSConnectionWindowController::markEmptyOrInvalidPort(QMSPopoverTextField &field) {
    const std::string text = field.stringValue();
    if (text.empty()) {
        // Its placeholder is a random default, except for the SSH port (whose marker stays).
        if (&field != sshPortField.get())
            mark(field,
                 QMSLocalizedString("The default port for this field has been chosen randomly. Please confirm it is the desired port and "
                                    "modify if necessary."),
                 kPopoverMessageWarning);
        return true;
    }
    if (!QMSConnection::isValidPort(text)) {
        mark(field, foundation::QMSFormat(QMSLocalizedString("\"%@\" is not a valid port number. Please enter a number between 1 and 65535."), text),
             kPopoverMessageError);
        return true;
    }
    return false;
}

// Looks past unsaved edits in config: first the value saved with the connection, then the default
// for its type. A stored null counts as not stored and falls through to the default. With no
// connection, the controller's own type picks the defaults.
Value QMSConnectionWindowController::storedOrDefaultValue(const std::string &key) const {
    if (connection) {
        Value stored = connection->storedConfigForKey(key);
        if (!stored.isNull()) return stored;
    }
    return QMSConnection::defaultConfigForType(connection ? connection->type() : type)[key];
}

// Without an explicit user, the account running the program is judged, here and in the name and
// port lookups alike.
bool QMSConnectionWindowController::userIsAdministrator() const {
    return (user ? user : QMSUser::currentUser())->isMemberOfAdminGroup();
}

std::string QMSConnectionWindowController::userFullName() const { return (user ? user : QMSUser::currentUser())->fullName(); }

// --- Field events

void QMSConnectionWindowController::controlTextDidChange(TextField &field) {
    // Special fields are routed away first. Post-connect fields and forward socket paths return
    // early, so neither reaches the binding, stepper and marker steps below.
    if (postConnectFieldDidChange(field)) return;
    if (auto row = forwardEndpointRowForSocketField(field)) {
        config.set(row->pathKey, field.stringValue());
        updateForwardEndpointSubmission();
        return;
    }
    controlValueChanged(field);
    syncSteppersWithFields();
    // Typing an identity while a host profile is linked makes the identity this connection's own,
    // so the override flag is set along with the edit.
    if (&field == sshIdentityField.get() && !config.string(Keys::hostProfileUUID).empty())
        config.set(Keys::hostIdentityOverride, true);
    // Checking the script field means running the script. Stopping here keeps a keystroke from
    // starting a run on a half-typed path; the check waits until editing ends.
    if (&field == scriptField.get()) return;
    fieldDidEndEditing(field);
}

// Repeats the routing of controlTextDidChange for the final text. For the script field this is the
// text event that leads to a run, since the change handler stops short of it.
void QMSConnectionWindowController::controlTextDidEndEditing(TextField &field, TextMovement) {
    if (auto row = forwardEndpointRowForSocketField(field)) {
        config.set(row->pathKey, field.stringValue());
        updateForwardEndpointSubmission();
        return;
    }
    if (postConnectFieldDidChange(field)) return;
    controlValueChanged(field);
    fieldDidEndEditing(field);
}

// Picks the rule by comparing field addresses, then recomputes the submission state. The popover
// cast gives null for a plain text field, so a field added to a branch that dereferences it must
// be a QMSPopoverTextField; the three number fields pass the plain reference instead. While
// disableValidation is set, neither markers nor the submission state change here.
void QMSConnectionWindowController::fieldDidEndEditing(TextField &field) {
    if (disableValidation) return;
    auto *popover = dynamic_cast<QMSPopoverTextField *>(&field);
    const TextField *f = &field;
    if (f == nameField.get()) {
        validateNameField(*popover);
    } else if (f == sshServerField.get()) {
        validateSSHAddressField(*popover);
    } else if (f == localAddressField.get()) {
        validateLocalAddressField(*popover);
    } else if (f == remoteHostField.get()) {
        validateRemoteHostField(*popover);
    } else if (f == sshPortField.get() || f == localPortField.get() || f == remoteHostPortField.get() ||
               f == httpProxyPortField.get()) {
        // One rule serves all four ports. The privileged-port test inside it applies to the local
        // port alone.
        validateGeneralPortField(*popover);
    } else if (f == sshUsernameField.get()) {
        validateUsernameField(*popover);
    } else if (f == sshIdentityField.get()) {
        validateSSHIdentityField(*popover);
    } else if (bindDeviceField && f == bindDeviceField.get()) {
        validateBindDeviceField(*popover);
    } else if (f == autoReconnectTime.get()) {
        validateNumberField(field, Keys::reconnectInterval);
    } else if (f == sshServerAliveCountMax.get()) {
        validateNumberField(field, Keys::sshServerAliveCountMax);
    } else if (f == sshServerAliveInterval.get()) {
        validateNumberField(field, Keys::sshServerAliveInterval);
    } else if (f == httpProxyAddressField.get()) {
        validateProxyAddressField(*popover);
    } else if (f == scriptField.get()) {
        // The script's answer arrives through a completion handler, so the server field is checked
        // next with the text it holds now and again by the handler once a hostname has been
        // returned.
        validateHostnameScript(*popover);
        validateSSHAddressField(*sshServerField);
    }
    // Runs for fields without a rule of their own as well, because filling or emptying a required
    // field can change the result.
    applySubmissionRule();
}

// Computes the answer afresh from the current fields, so callers may repeat it freely but must
// update the markers first. Submission is refused for a visible empty required field, a visible
// error marker or a forward socket configuration error. A warning alone does not refuse it.
void QMSConnectionWindowController::applySubmissionRule() {
    bool enabled = true;
    for (auto &field : requiredFields)
        if (field && !field->isHiddenOrHasHiddenAncestor() && field->stringValue().empty()) enabled = false;
    for (auto &f : allFields) {
        // The list may hold plain text fields, which carry no marker; the cast yields null for
        // them and they are skipped. Hidden fields are skipped as well, so an error the user
        // cannot see does not hold back submission.
        auto field = std::dynamic_pointer_cast<QMSPopoverTextField>(f);
        if (field && !field->isHiddenOrHasHiddenAncestor() && !field->isButtonHidden() && field->popoverType() == kPopoverMessageError)
            enabled = false;
    }
    if (QMSConnection::forwardSocketConfigurationErrorForType(type, config)) enabled = false;
    setSubmissionEnabled(enabled);
}

// Goes through fieldDidEndEditing rather than the single rules, so disableValidation is honoured
// and the submission state follows each check.
void QMSConnectionWindowController::revalidateDisplayedSSHFields() {
    for (auto &field : {sshServerField, sshPortField, sshUsernameField}) fieldDidEndEditing(*field);
}

// --- Rules

bool QMSConnectionWindowController::checkConnectionName(const std::string &name) const {
    // The pane is held weakly. If it is gone or has no root contents, there is nothing to compare
    // with and the name is accepted.
    auto pane = connectionController.lock();
    auto root = pane ? pane->rootContents() : nullptr;
    if (!root || !root->checkDuplicateName(name, type)) return true;
    // The duplicate found may be the edited connection itself. Editing "Office" and leaving the
    // name alone returns true, while giving a new connection the name "Office" returns false when
    // that name is taken.
    return isConnectionEdit && connection && connection->name() == name;
}

void QMSConnectionWindowController::validateNameField(QMSPopoverTextField &field) {
    const std::string name = field.stringValue();
    if (name.empty())
        mark(field,
             QMSLocalizedString("A name must be supplied for the connection. Please enter a descriptive label to identify the "
                                "connection such as \"Authentication Server\", \"Cloud Intranet\", etc."),
             kPopoverMessageError);
    else if (!checkConnectionName(name))
        mark(field,
             foundation::QMSFormat(QMSLocalizedString("A local forward connection with the name \"%@\" already exists. Please select another name."),
                                   name),
             kPopoverMessageError);
    else
        mark(field, std::nullopt, 0);
}

// For hosts that have no fallback: empty text is an error and therefore blocks submission. The
// caller supplies only the empty-field wording; the malformed case shares one message.
void QMSConnectionWindowController::markRequiredHost(QMSPopoverTextField &field, const std::string &emptyMessage) {
    const std::string text = field.stringValue();
    if (text.empty())
        mark(field, emptyMessage, kPopoverMessageError);
    else if (!QMSIsHostOrIP(text))
        mark(field, invalidHostMessage(text), kPopoverMessageError);
    else
        mark(field, std::nullopt, 0);
}

// Differs from markRequiredHost in two ways: empty text is only a warning, because a default
// applies, and "*" is accepted before the host check as the way to name all interfaces. The format
// must contain one "%@", which receives the rejected text.
void QMSConnectionWindowController::markBindAddress(QMSPopoverTextField &field, const std::string &blankWarning,
                                                     const std::string &invalidFormat) {
    const std::string text = field.stringValue();
    if (text.empty())
        mark(field, blankWarning, kPopoverMessageWarning);
    else if (text != "*" && !QMSIsHostOrIP(text))
        mark(field, foundation::QMSFormat(invalidFormat, text), kPopoverMessageError);
    else
        mark(field, std::nullopt, 0);
}

// The script box excuses only an empty server. Text that is present, typed or returned by the
// script, still has to pass the host check.
void QMSConnectionWindowController::validateSSHAddressField(QMSPopoverTextField &field) {
    if (field.stringValue().empty() && useScriptBox->isOn())
        mark(field, std::nullopt, 0);  // the script fills it
    else
        markRequiredHost(
            field, QMSLocalizedString("The remote SSH server host name or IP address is required. Please enter a valid host name or IP address."));
}

void QMSConnectionWindowController::validateLocalAddressField(QMSPopoverTextField &field) {
    markBindAddress(
        field,
        QMSLocalizedString("If this field is left blank, \"localhost\" will be used for the default value. In this configuration, only "
                           "local programs will have access to the forward via the loopback interface. If you would like to make the "
                           "forward available to all hosts on your network, enter \"*\" to bind to all interfaces. Or, if you would "
                           "like to bind to just one of this machine's specific IP addresses, you can enter it (or it's associated "
                           "hostname)."),
        QMSLocalizedString("\"%@\" does not appear to be a valid IP or hostname. This value should be the hostname or IP address of "
                           "an interface on this host. If you want only local programs to have access to the forward via the "
                           "loopback interface, use \"localhost\" or 127.0.0.1 for the address (or leave the field blank). If you "
                           "want all hosts on your network to have access to the forward, use \"*\"."));
}

// Shares the local address rule entirely, including its messages, so a change to one changes both.
void QMSConnectionWindowController::validateBindDeviceField(QMSPopoverTextField &field) { validateLocalAddressField(field); }

void QMSConnectionWindowController::validateRemoteHostField(QMSPopoverTextField &field) {
    markRequiredHost(
        field, QMSLocalizedString("The remote host host name or IP address to forward the connection to is required. Please enter a valid "
                                  "host name or IP address. In some cases this may be the SSH server itself, in which case \"localhost\" "
                                  "can be specified. In other cases it may be a server only accessible to the SSH server via one of it's "
                                  "networks."));
}

void QMSConnectionWindowController::validateGeneralPortField(QMSPopoverTextField &field) {
    // A disabled port cannot be corrected by the user, so its marker is removed whatever the text.
    // With "70000" in the proxy port and the proxy then switched off, the error disappears and no
    // longer blocks submission.
    if (!field.isEnabled()) {
        mark(field, std::nullopt, 0);
        return;
    }
    if (markEmptyOrInvalidPort(field)) return;
    // std::stol throws on text that does not start with a number. The early return above keeps
    // empty and rejected text away from it, so that check must come first.
    const long port = std::stol(field.stringValue());
    // Suppose the user may not bind 443 and enters it as the local port: an administrator gets a
    // warning and can still submit, anyone else gets an error that blocks. Local port 8080 fails
    // the range test and clears the marker without asking mayBindPort, and 22 as the SSH port
    // clears it because the field is not the local one.
    if (&field == localPortField.get() && port < 1024 && !(user ? user : QMSUser::currentUser())->mayBindPort(port)) {
        if (userIsAdministrator())
            mark(field,
                 foundation::QMSFormat(
                     QMSLocalizedString("Please note binding to ports less than 1024 requires administrative privileges. You will be "
                                        "prompted for your password when the connection starts. If the account \"%@\" loses "
                                        "administrative privileges, the connection will fail."),
                     userFullName()),
                 kPopoverMessageWarning);
        else
            mark(field,
                 foundation::QMSFormat(
                     QMSLocalizedString("The current account \"%@\" does not have the administrative privileges required to bind to ports "
                                        "less than 1024. Please make this account an administrator or log in as a user with "
                                        "administrative privileges."),
                     userFullName()),
                 kPopoverMessageError);
    } else {
        mark(field, std::nullopt, 0);
    }
}

void QMSConnectionWindowController::validateUsernameField(QMSPopoverTextField &field) {
    if (field.stringValue().empty())
        mark(field, QMSLocalizedString("An SSH username must be supplied for the connection."), kPopoverMessageError);
    else
        mark(field, std::nullopt, 0);
}

// The path matters only while the custom identity box is on; otherwise the marker is cleared even
// if the file is missing. The check box handler and the file picker call this directly, without
// fieldDidEndEditing, so it has to refresh the submission state itself.
void QMSConnectionWindowController::validateSSHIdentityField(QMSPopoverTextField &field) {
    const std::string path = field.stringValue();
    if (!useCustomIDBox->isOn())
        mark(field, std::nullopt, 0);
    else if (path.empty())
        mark(field, QMSLocalizedString("Click the button to the right to specify the location of a valid SSH identitfy file."), kPopoverMessageError);
    else if (!pathExists(path))
        mark(field, QMSLocalizedString("Specified file no longer exists. Please choose another file using the button to the right."), kPopoverMessageError);
    else
        mark(field, std::nullopt, 0);
    // The identity is one rule among the others: a good file never enables Add on its own.
    if (!disableValidation) applySubmissionRule();
}

// With the proxy off, leftover text in the address is ignored and its marker cleared. This rule
// does not recompute the submission state, so it should be reached through fieldDidEndEditing.
void QMSConnectionWindowController::validateProxyAddressField(QMSPopoverTextField &field) {
    if (!useHTTPProxyBox->isOn())
        mark(field, std::nullopt, 0);
    else
        markRequiredHost(
            field, QMSLocalizedString("The proxy server host name or IP address is required. Please enter a valid host name or IP address."));
}

// Number fields get no marker: text that is not a number is replaced at once by the saved value
// or, failing that, the type's default. Typing "abc" as the reconnect interval therefore puts the
// previous or default interval back instead of showing an error.
void QMSConnectionWindowController::validateNumberField(TextField &field, const std::string &key) {
    if (QMSEditorBinder::isNumberText(field.stringValue())) return;
    setFieldValue(field, QMSEditorBinder::textOf(storedOrDefaultValue(key)));
}

// --- Hostname script

void QMSConnectionWindowController::validateHostnameScript(QMSPopoverTextField &field) {
    // At most one run counts at a time. The older one is cancelled before its replacement is
    // stored.
    if (hostnameScriptValidation) hostnameScriptValidation->cancel();
    // The path is taken from config and not from the field passed in, so an edit must have reached
    // config before this is called.
    const std::string path = config.string(Keys::hostnameScriptFile);
    auto check = std::make_shared<QMSGetScriptOutput>(path);
    check->setTimeoutInterval(hostnameScriptTimeout);
    if (connection) {
        // The weak reference lets the check ask for the connection's name when it needs it without
        // keeping the connection alive. A connection that does not exist yet gets no provider.
        std::weak_ptr<QMSConnection> weakConnection = connection;
        check->setConnectionNameProvider([weakConnection]() -> std::optional<std::string> {
            if (auto c = weakConnection.lock()) return c->name();
            return std::nullopt;
        });
    }
    // Both members are set before the run starts, because the completion handler compares against
    // them to decide whether its result is still wanted.
    hostnameScriptValidation = check;
    hostnameScriptPath_ = path;
    std::weak_ptr<QMSConnectionWindowController> weak = sharedAs<QMSConnectionWindowController>();
    // The handler holds the check weakly too. A strong capture would make the check own itself for
    // as long as it stores its handler.
    std::weak_ptr<QMSGetScriptOutput> weakCheck = check;
    check->runWithCompletionHandler([weak, weakCheck](const std::optional<std::string> &output,
                                                      const std::optional<foundation::Error> &error) {
        auto self = weak.lock();
        auto run = weakCheck.lock();
        // Drops results that arrive too late. If script A is replaced by script B while A is
        // running, the member already points at B, so A's answer cannot overwrite the server field
        // or the marker.
        if (!self || !run || self->hostnameScriptValidation != run) return;
        self->hostnameScriptValidation.reset();
        // The path can also change without a new run having started, for example while the user is
        // typing. The finished run is released first, then its answer is discarded if it belongs
        // to another path.
        if (self->config.string(Keys::hostnameScriptFile) != self->hostnameScriptPath_) return;
        if (error && error->domain == "NSCocoaErrorDomain" && error->code == kCancelledCode) return;
        auto &scriptField = *self->scriptField;
        if (error) {
            mark(scriptField, error->localizedDescription(), kPopoverMessageError);
        } else if (const std::string text = output.value_or(""); text.empty() || text.size() >= 256 || !QMSIsHostOrIP(text)) {
            // Output is refused when it is empty, has 256 or more characters, or is not a host or
            // IP; 255 is the longest accepted. The refused text is shown below the message, so the
            // user can see what the script printed.
            mark(scriptField,
                 QMSLocalizedString("The specified script did not return a valid hostname or IP address. The returned value was:") + "\n\n " + text,
                 kPopoverMessageError);
        } else {
            mark(scriptField, std::nullopt, 0);
            self->setFieldValue(*self->sshServerField, text);
            // Remembers that the server text came from the script, so that unticking the box can
            // take it back without discarding a server the user typed.
            self->serverFilledByScript = true;
            self->validateSSHAddressField(*self->sshServerField);
        }
        // The caller's own submission check ran before this answer was known, so the state is
        // recomputed here for the new marker and server text.
        self->applySubmissionRule();
    });
}

// --- Check boxes

void QMSConnectionWindowController::toggleUseCustomSSHOptions(Object *) {
    if (!customSSHOptions) return;
    const bool on = useCustomSSHOptionsBox && useCustomSSHOptionsBox->isOn();
    // Focus is given up before the box is locked, so that a view which no longer takes text does
    // not remain the window's first responder.
    if (auto w = customSSHOptions->window(); !on && w && w->focusedView() == customSSHOptions) w->makeFirstResponder(nullptr);
    customSSHOptions->setEditable(on);
    customSSHOptions->setSelectable(on);
    customSSHOptions->setTextColor(on ? std::nullopt : std::optional<Color>(Color::disabledControlTextColor()));
    customSSHOptions->setBackgroundColor(on ? Color::textBackgroundColor() : Color::windowBackgroundColor());
    customSSHOptions->setNeedsDisplay(true);
    // Its resize grip (a dark bar under the box) goes with it while it takes no text.
    if (auto handle = customOptionsResizeHandle.lock()) handle->setHidden(!on);
}

// A null sender means the controls are only being brought into line with their state. The override
// flag and the key password notice are reserved for a real click, so a programmatic refresh
// changes no settings and opens no sheet.
void QMSConnectionWindowController::toggleUseCustomID(Object *sender) {
    const bool linked = !config.string(Keys::hostProfileUUID).empty();
    if (sender && linked) config.set(Keys::hostIdentityOverride, true);
    if (useCustomIDBox->isOn()) {
        sshIdentityField->setEnabled(true);
        selectIDButton->setEnabled(true);
        // The notice appears only while the "showPasswordDialog" setting is true, and needs
        // appConfig to be present.
        if (sender && appConfig && appConfig->configForKey("showPasswordDialog").boolValue()) {
            auto host = presentationWindow();
            auto sheet = QMSConfirmationSheet::make();
            sheet->setConfirmationText(QMSLocalizedString(
                "When using an SSH key for authentication, only public key authentication is attempted. If your key is secured with a "
                "password, please enter it in the connection tab."));
            sheet->setCancelButtonHidden(true);
            if (auto box = sheet->showAgainBox()) {
                box->setHidden(false);
                box->setOn(false);
            }
            sheet->moveStuff();
            sheet->setParent(host);
            confirmSheet = sheet;
            std::weak_ptr<QMSConnectionWindowController> weak = sharedAs<QMSConnectionWindowController>();
            // The sheet is captured strongly so that its check box can still be read after it
            // closes, while the controller is captured weakly and may be gone by then.
            host->beginSheet(sheet->window(), [weak, sheet](ModalResponse) {
                auto self = weak.lock();
                if (!self) return;
                // Clears the member only if it still refers to this sheet, leaving a sheet opened
                // later untouched.
                if (self->confirmSheet == sheet) self->confirmSheet.reset();
                auto box = sheet->showAgainBox();
                if (box && box->isOn() && self->appConfig) {
                    // A ticked box means the notice is not wanted again. The setting is saved
                    // straight away, independently of whether the connection itself is saved.
                    self->appConfig->setConfigForKey("showPasswordDialog", false);
                    self->appConfig->saveConfig();
                }
            });
        }
    } else {
        sshIdentityField->setEnabled(false);
        selectIDButton->setEnabled(false);
    }
    // Needed for both directions: switching on with an empty path shows the error at once, and
    // switching off removes an old one so that it stops blocking submission.
    validateSSHIdentityField(*sshIdentityField);
}

void QMSConnectionWindowController::toggleUseScript(Object *sender) {
    // The server stays locked only for a managed connection whose stored sshServerEnabled is the
    // number 0. If the value is absent or not a number, the field can be enabled again.
    const bool serverAllowed = !(connection && connection->isManaged() &&
                                 connection->storedConfigForKey(Keys::sshServerEnabled).isNumber() &&
                                 connection->storedConfigForKey(Keys::sshServerEnabled).integerValue() == 0);
    if (useScriptBox->isOn()) {
        scriptField->setEnabled(true);
        selectScriptButton->setEnabled(true);
        // The script supplies the server while the box is on, so the field is closed to typing.
        sshServerField->setEnabled(false);
        // Ending the edit runs the script again and refreshes the server. Without a stored path
        // there is nothing to run.
        if (config.contains(Keys::hostnameScriptFile)) fieldDidEndEditing(*scriptField);
        return;
    }
    // What the shown fields hold is what gets stored: a refused script goes, and so does a
    // server the script wrote when the user unticks the box. A server the user typed stays.
    if (!scriptField->isButtonHidden()) {
        setFieldValue(*scriptField, "");
        scriptField->setButtonHidden(true);
    }
    if (sender && serverFilledByScript)
        setFieldValue(*sshServerField, connection ? QMSEditorBinder::textOf(connection->storedConfigForKey(Keys::sshServer)) : "");
    // Cleared whether or not the text was restored. If "alpha" was saved and the script wrote
    // "beta", a click that unticks the box brings "alpha" back, and a new connection gets an empty
    // field. A null sender leaves "beta" in place, but it now counts as ordinary text.
    serverFilledByScript = false;
    scriptField->setEnabled(false);
    selectScriptButton->setEnabled(false);
    sshServerField->setEnabled(serverAllowed);
}

// The fields are enabled or disabled before being checked, because the port rule clears its marker
// by looking at the field's enabled state. Reversing the order would leave a bad port's error
// behind after the proxy is switched off.
void QMSConnectionWindowController::toggleUseHTTPProxy(Object *) {
    const bool on = useHTTPProxyBox->isOn();
    httpProxyAddressField->setEnabled(on);
    httpProxyPortField->setEnabled(on);
    if (httpProxyPortSeparatorLabel) httpProxyPortSeparatorLabel->setEnabled(on);
    useHTTPPasswordBox->setEnabled(on);
    if (!on) {
        fieldDidEndEditing(*httpProxyAddressField);
        fieldDidEndEditing(*httpProxyPortField);
    }
    // The credentials depend on the proxy box as well, so their state must be refreshed after each
    // change here.
    toggleUseHTTPPassword(nullptr);
}

// Both boxes must be on. Switching the proxy off disables the credentials but leaves the password
// box ticked, so switching it on again restores the earlier arrangement.
void QMSConnectionWindowController::toggleUseHTTPPassword(Object *) {
    const bool on = useHTTPPasswordBox->isOn() && useHTTPProxyBox->isOn();
    httpProxyUsernameField->setEnabled(on);
    httpProxyPasswordField->setEnabled(on);
    // The captions fade with the fields they name.
    for (const auto &caption : {httpProxyUsernameLabel, httpProxyPasswordLabel})
        if (caption) caption->setEnabled(on);
}

// Makes sure the interval holds a number whenever the box changes, in either direction.
void QMSConnectionWindowController::toggleReconnect(Object *) { validateNumberField(*autoReconnectTime, Keys::reconnectInterval); }

// As with the identity, changing compression while a host profile is linked records that this
// connection departs from the profile.
void QMSConnectionWindowController::compressDataChanged(Object *) {
    if (!config.string(Keys::hostProfileUUID).empty()) config.set(Keys::hostCompressionOverride, true);
}

// --- File pickers

void QMSConnectionWindowController::selectCustomID(Object *) { runFileChooser(true); }

void QMSConnectionWindowController::selectHostnameScript(Object *) { runFileChooser(false); }

void QMSConnectionWindowController::runFileChooser(bool identity) {
    auto panel = OpenPanel::openPanel();
    if (identity) {
        // The delegate is kept in a member so that it lives as long as the sheet is open; the
        // completion handler releases it.
        delegate = std::make_shared<QMSSelectIdentityDelegate>();
        panel->setDelegate(delegate);
        // Browsing for an identity starts from a folder worked out from the current path, whereas
        // the script picker starts in the home folder.
        panel->setDirectoryURL(QMSIdentityFileStartFolder(sshIdentityField->stringValue()));
    } else {
        selectScriptDelegate = std::make_shared<QMSSelectHostnameScriptDelegate>();
        panel->setDelegate(selectScriptDelegate);
        panel->setDirectoryURL(foundation::paths::home());
    }
    std::weak_ptr<QMSConnectionWindowController> weak = sharedAs<QMSConnectionWindowController>();
    // Capturing the panel keeps it available for reading the chosen path, while the weak
    // controller reference lets the window go away with the sheet still open.
    panel->beginSheetModal(presentationWindow(), [weak, panel, identity](ModalResponse response) {
        auto self = weak.lock();
        if (!self) return;
        // The delegate is released before the response is examined, so cancelling cleans up as
        // well.
        if (identity)
            self->delegate.reset();
        else
            self->selectScriptDelegate.reset();
        if (response != Response::OK) return;
        const std::string path = panel->URL();
        if (identity) {
            self->setFieldValue(*self->sshIdentityField, path);
            // Picking a file counts as overriding the profile's identity, just as typing a path
            // does, but an empty result does not.
            if (!path.empty() && !self->config.string(Keys::hostProfileUUID).empty())
                self->config.set(Keys::hostIdentityOverride, true);
            self->validateSSHIdentityField(*self->sshIdentityField);
        } else {
            self->setFieldValue(*self->scriptField, path);
            // Takes the same route as finished typing, so the chosen script is run and the server
            // field checked again.
            self->fieldDidEndEditing(*self->scriptField);
        }
    });
}

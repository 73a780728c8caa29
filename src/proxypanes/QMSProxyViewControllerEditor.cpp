// The proxy server editor sheet: opening it for a new or a stored server, the form's dependent
// controls, the password fields, saving (document through the store, password through the
// keychain) and cancelling.

#include <vector>

#include "model/QMSKeychain.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/TextView.h"
#include "platform/foundation/Identifiers.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Text.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyconfig/QMSProxySettings.h"
#include "proxypanes/QMSProxyServerForm.h"
#include "proxypanes/QMSProxyViewController.h"
#include "shell/QMSBundledSymbolIcon.h"

using namespace appkit;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

constexpr const char *kServerGone = QMS_LOCALIZABLE("Proxy server no longer exists.");
constexpr const char *kPasswordUnavailable = QMS_LOCALIZABLE("Password unavailable - enter it again");
constexpr const char *kKeychainWriteFailed = QMS_LOCALIZABLE("Could not save proxy password in Keychain.");
constexpr const char *kCredentialsInvalid = QMS_LOCALIZABLE("Enter a username and password (each at most 255 UTF-8 bytes).");
constexpr const char *kHostPortInvalid = QMS_LOCALIZABLE("Enter a valid host and port.");

// Works on the field's stored text, so a caller has to end or validate a running edit first, as
// saveServer does before it reads the host.
std::string trimmed(const TextField &field) { return foundation::text::trim(field.stringValue()); }

const std::string &idOf(const Dictionary &proxy) { return QMSString(proxy, proxykeys::kID); }

// The index in proxies of the first server whose id is proxyID, or -1.
int indexOfProxy(const Array &proxies, const std::string &proxyID) {
    // The index counts elements that are not dictionaries too, so it addresses the array directly:
    // for a number, then records "a" and "b", looking up "b" gives 2. With duplicate ids the first
    // record wins.
    for (size_t i = 0; i < proxies.size(); ++i)
        if (const Dictionary *proxy = proxies[i].asDictionary(); proxy && idOf(*proxy) == proxyID) return int(i);
    return -1;
}

// Tells observers that a password changed. The password lives in the keychain and not in the
// document, so a comparison of documents alone would not show the change.
void postCredentialsChanged() {
    foundation::NotificationCenter::defaultCenter().post(QMSProxyConfigurationDidChangeNotification, nullptr,
                                                         Dictionary{{QMSProxyConfigurationCredentialsChangedKey, true}});
}

// Stores password for proxyID and reads it back; false when either fails or differs.
bool storeVerifiedPassword(const std::string &password, const std::string &proxyID) {
    // A failed write ends the expression before the read. A read that finds nothing gives an empty
    // optional, which equals no string and so also counts as failure.
    return QMSProxyConfiguration::setPassword(password, proxyID) && QMSProxyConfiguration::passwordForProxyID(proxyID) == password;
}

// Puts back the password proxyID had (none: removes it), on the keychain's queue.
void restorePassword(const std::string &proxyID, const std::optional<std::string> &oldPassword) {
    // The captures are copies because the work runs on the keychain's queue, possibly after the
    // caller's strings are gone. An empty old password is treated like none, so the entry is
    // removed instead of being stored empty.
    security::Keychain::perform([proxyID, oldPassword] {
        if (oldPassword && !oldPassword->empty())
            (void)QMSProxyConfiguration::setPassword(*oldPassword, proxyID);
        else
            (void)QMSProxyConfiguration::removePasswordForProxyID(proxyID);
    });
}

}  // namespace

// Maps each action name to a member function without parameters; the sender is dropped. The
// password visibility button must exist before this runs, because its action is set at the end.
void QMSProxyViewController::registerEditorActions() {
    using Pane = QMSProxyViewController;
    const std::pair<const char *, void (Pane::*)()> actions[] = {
        {"addServer:", &Pane::addServer},
        {"editSelectedServer:", &Pane::editSelectedServer},
        {"proxyTypeChanged:", &Pane::proxyTypeChanged},
        {"authenticationChanged:", &Pane::authenticationChanged},
        {"autoConnectChanged:", &Pane::autoConnectChanged},
        {"autoDisconnectChanged:", &Pane::autoDisconnectChanged},
        {"saveServer:", &Pane::saveServer},
        {"cancelEditor:", &Pane::cancelEditor},
        {"testServer:", &Pane::testServer},
        {"confirmRemoveSelectedServer:", &Pane::confirmRemoveSelectedServer},
        {"togglePasswordVisibility:", &Pane::togglePasswordVisibility},
    };
    auto weak = weakSelf();
    // Each action holds the pane weakly, so a registered action neither keeps the pane alive nor
    // calls into a destroyed one. The capture "method = method" makes a plain copy, since C++17
    // does not allow a structured binding to be captured by name.
    for (const auto &[name, method] : actions)
        registerAction(name, [weak, method = method](Object *) {
            if (auto self = weak.lock()) ((*self).*method)();
        });
    // The eye button swaps the fields itself (the widget's own swap would keep the password in both).
    passwordVisibilityButton->setAction(whenAlive("togglePasswordVisibility:", &Pane::togglePasswordVisibility));
}

void QMSProxyViewController::showEditorMessage(const std::string &text, bool problem) {
    editorMessageLabel->setStringValue(text);
    editorMessageLabel->setTextColor(problem ? Color::systemRedColor() : Color::secondaryLabelColor());
}

// ---- Opening

const Dictionary *QMSProxyViewController::selectedProxy() const {
    // Without a loaded view there is no table and so no selection. The list is rebuilt on each
    // call, but its pointers lead into configuration_, so the returned record outlives the local
    // list.
    if (!table) return nullptr;
    DisplayList list = displayProxies();
    const int row = table->selectedRow();
    return row >= 0 && size_t(row) < list.size() ? list[size_t(row)] : nullptr;
}

// Asks for the view only if it is loaded, so the question does not build the pane as a side
// effect.
std::shared_ptr<Window> QMSProxyViewController::paneWindow() const {
    auto pane = viewIfLoaded();
    return pane ? pane->window() : nullptr;
}

void QMSProxyViewController::addServer() { beginAddingServerInWindow(paneWindow()); }

// Resets every control that an earlier edit may have changed, because new and stored servers share
// one panel. The window is checked before anything is reset, so a refused call leaves a form open
// on that window as it was.
void QMSProxyViewController::beginAddingServerInWindow(const std::shared_ptr<Window> &window) {
    // Loading the view builds the panel and its controls. The call can come from outside the pane
    // before it was ever shown, when those members would still be null.
    view();
    if (!window || window->attachedSheet()) return;
    cancelProxyTest();
    // The index of -1 marks a new server: proxyTypeChanged then adapts the default port, and
    // saveServer appends a record instead of looking for one.
    editingServerIndex = -1;
    editingServerID.clear();
    serverEditor->setTitle(QMSLocalizedString("Add Proxy Server"));
    autoConnectRow->setHidden(true);
    autoDisconnectRow->setHidden(true);
    typePopup->selectItemAtIndex(0);
    proxyTypeChanged();
    // Editing an SSH-linked server disables these controls, so they are enabled again here. This
    // has to come before authenticationChanged below, which reads whether the authentication
    // button is enabled and then switches the credential fields off, as authentication starts off.
    for (const std::shared_ptr<Control> &control : std::vector<std::shared_ptr<Control>>{
             nameField, typePopup, hostField, portField, authenticationButton, usernameField, passwordField, notesField})
        control->setEnabled(true);
    showEditorMessage("");
    for (auto &field : {nameField, hostField, usernameField, notesField}) field->setStringValue("");
    portField->setStringValue("1080");
    authenticationButton->setOn(false);
    resetPasswordFieldWithValue("");
    passwordField->setPlaceholderString("");
    visiblePasswordField->setPlaceholderString("");
    authenticationChanged();
    presentEditorInWindow(window);
}

void QMSProxyViewController::editSelectedServer() {
    if (const Dictionary *proxy = selectedProxy()) beginEditingServerWithID(idOf(*proxy), paneWindow());
}

// Goes through the table's selection to find the server: reload, select by id, then read the
// selected row. An id that has disappeared clears the selection, so the row check below catches it
// and the sheet is not opened.
void QMSProxyViewController::beginEditingServerWithID(std::string proxyID, const std::shared_ptr<Window> &window) {
    if (!window || proxyID.empty() || window->attachedSheet()) return;
    view();
    cancelProxyTest();
    reloadConfiguration();
    selectProxyWithID(proxyID);
    const int row = table->selectedRow();
    if (row < 0 || size_t(row) >= displayProxies().size()) {
        showProxyToast(QMSToastKindError, QMSLocalizedString(kServerGone), window);
        return;
    }
    // This is a display row, not a position in the stored array. Reordering can make it stale
    // during the edit, so saveServer uses only its sign and finds the record again through
    // editingServerID.
    editingServerIndex = row;
    editingServerID = idOf(*displayProxies()[size_t(row)]);
    loadServerIntoEditorAtRow(row);
    serverEditor->setTitle(nameField->stringValue().empty() ? QMSLocalizedString("Proxy Server") : nameField->stringValue());
    showEditorMessage("");
    presentEditorInWindow(window);
}

void QMSProxyViewController::presentEditorInWindow(const std::shared_ptr<Window> &window) {
    window->beginSheet(serverEditor);
    serverEditor->makeFirstResponder(nameField);
}

// Fills the form from the record at a display row; a row out of range leaves the form unchanged.
// The dependent controls are brought in line after the buttons they follow have been set.
void QMSProxyViewController::loadServerIntoEditorAtRow(int row) {
    DisplayList list = displayProxies();
    if (row < 0 || size_t(row) >= list.size()) return;
    // A copy: reloads during the edit replace the document the row points into.
    const Dictionary record = *list[size_t(row)];
    ProxyServer server(record);
    const bool linked = server.isSSHLinked();
    typePopup->selectItemAtIndex(server.isHTTPS() ? 1 : 0);
    proxyTypeChanged();
    // The auto-connect rows apply to SSH-linked servers only. For these the other fields are shown
    // but disabled below, which matches saveServer: it writes just the three connection settings
    // of a linked record.
    autoConnectRow->setHidden(!linked);
    autoDisconnectRow->setHidden(!linked);
    autoConnectButton->setOn(server.isAutoConnect());
    autoDisconnectButton->setOn(server.isAutoDisconnect());
    idleDisconnectField->setStringValue(QMSProxyNumberText(record.find(proxykeys::kIdleDisconnectSeconds), "300"));
    autoConnectChanged();
    for (const std::shared_ptr<Control> &control : std::vector<std::shared_ptr<Control>>{
             nameField, typePopup, hostField, portField, authenticationButton, usernameField, passwordField, notesField})
        control->setEnabled(!linked);
    nameField->setStringValue(server.name());
    hostField->setStringValue(server.host());
    usernameField->setStringValue(server.username());
    notesField->setStringValue(QMSString(record, proxykeys::kNotes));
    portField->setStringValue(QMSProxyNumberText(record.find(proxykeys::kPort), "1080"));
    authenticationButton->setOn(server.isAuthEnabled());
    // A password that cannot be read becomes an empty field. If the record has authentication on,
    // the placeholder then asks for the password again; with authentication off, an empty password
    // is normal and no hint appears.
    const std::string password = QMSProxyConfiguration::passwordForProxyID(server.id()).value_or("");
    resetPasswordFieldWithValue(password);
    const std::string placeholder = server.isAuthEnabled() && password.empty() ? QMSLocalizedString(kPasswordUnavailable) : std::string();
    passwordField->setPlaceholderString(placeholder);
    visiblePasswordField->setPlaceholderString(placeholder);
    // Must follow the enabling loop and setOn above, since it reads both states. For a linked
    // server the authentication button is disabled, so the credential fields stay disabled even
    // when authentication is on.
    authenticationChanged();
}

// ---- Dependent controls

void QMSProxyViewController::proxyTypeChanged() {
    const bool https = typePopup->indexOfSelectedItem() == 1;
    hostField->setPlaceholderString(https ? "proxy.example.com" : "socks.example.com");
    // A stored server keeps its port when the type changes; only the host's placeholder follows.
    if (editingServerIndex >= 0) return;
    const std::optional<std::int64_t> port = QMSParseFormInteger(portField->stringValue());
    // Replaces the port only while it is one of the two defaults. Choosing HTTPS turns 1080 into
    // 443 and choosing SOCKS turns 443 back into 1080, while a typed 8080, or text that is not a
    // number, stays.
    if (port && (*port == 1080 || *port == 443)) portField->setStringValue(https ? "443" : "1080");
}

// A disabled authentication button counts as off, which keeps a linked server's credentials locked
// whatever the button shows.
void QMSProxyViewController::authenticationChanged() {
    const bool on = authenticationButton->isEnabled() && authenticationButton->isOn();
    usernameField->setEnabled(on);
    passwordField->setEnabled(on);
    visiblePasswordField->setEnabled(on);
    passwordVisibilityButton->setEnabled(on);
    // Labels 5 and 6 are dimmed together with the credential fields. Index 6 needs at least seven
    // labels; with fewer, neither is touched.
    if (formLabels.size() > 6) {
        formLabels[5]->setEnabled(on);
        formLabels[6]->setEnabled(on);
    }
}

void QMSProxyViewController::autoConnectChanged() {
    const bool on = autoConnectButton->isOn();
    autoDisconnectButton->setEnabled(on);
    // Auto-disconnect cannot stay on without auto-connect. Its mark is cleared and not remembered,
    // so switching auto-connect back on leaves it off until the user sets it again.
    if (!on) autoDisconnectButton->setOn(false);
    autoDisconnectChanged();
}

void QMSProxyViewController::autoDisconnectChanged() {
    // Depends on the button's enabled state too, so autoConnectChanged must set that state before
    // it calls this.
    const bool on = autoDisconnectButton->isEnabled() && autoDisconnectButton->isOn();
    idleDisconnectField->setEnabled(on);
    idleDisconnectUnitLabel->setEnabled(on);
}

// ---- Password fields

std::string QMSProxyViewController::currentPassword() const {
    // The cast gives both branches the common base type, since the two password fields are of
    // different classes and the conditional operator needs one type.
    const TextField &shown = passwordVisible ? static_cast<const TextField &>(*visiblePasswordField) : *passwordField;
    // While a field is being edited, the newest characters are in its editor and not yet in
    // stringValue. Saving without this check could miss what was just typed.
    if (auto editor = shown.currentEditor()) return editor->string();
    return shown.stringValue();
}

void QMSProxyViewController::resetPasswordFieldWithValue(const std::string &value) {
    // An edit in progress would write its text back when it ends.
    passwordField->abortEditing();
    visiblePasswordField->abortEditing();
    passwordField->setStringValue(value);
    visiblePasswordField->setStringValue("");
    passwordField->setHidden(false);
    visiblePasswordField->setHidden(true);
    // Set before the button is updated, because updatePasswordVisibilityButton picks its icon and
    // tool tip from this flag.
    passwordVisible = false;
    passwordBox->setRevealed(false);
    updatePasswordVisibilityButton();
}

void QMSProxyViewController::togglePasswordVisibility() {
    std::shared_ptr<TextField> from = passwordVisible ? std::shared_ptr<TextField>(visiblePasswordField) : passwordField;
    std::shared_ptr<TextField> to = passwordVisible ? std::shared_ptr<TextField>(passwordField) : visiblePasswordField;
    // Read before passwordVisible flips, since currentPassword uses the flag to choose the field;
    // after the flip it would read the field that is still empty.
    const std::string text = currentPassword();
    // The default is a caret after the last character, used when the field has no editor. A
    // running editor's selection replaces it, and must be read before the focus moves away. The
    // length is in UTF-16 units, so a character outside the basic plane counts as two.
    TextRange selection{foundation::text::utf16Length(text), 0};
    if (auto editor = from->currentEditor()) selection = editor->selectedRange();
    to->setStringValue(text);
    from->setHidden(true);
    to->setHidden(false);
    passwordVisible = !passwordVisible;
    passwordBox->setRevealed(passwordVisible);
    updatePasswordVisibilityButton();
    // The target has to be visible and filled by now: giving it the focus creates the editor in
    // which the selection is restored below.
    serverEditor->makeFirstResponder(to);
    if (auto editor = to->currentEditor()) {
        const size_t length = editor->length();
        // Keeps the restored range inside the new editor's text. With location 4 and length 3, a
        // text of 10 units keeps all 3, one of 6 units shortens the range to 2, and one of 3 units
        // leaves the selection alone.
        if (selection.location <= length)
            editor->setSelectedRange({selection.location, std::min(selection.length, length - selection.location)});
    }
    // One field holds the password.
    from->abortEditing();
    // Comes after abortEditing, so that an edit that was still open cannot put the password back
    // into the hidden field.
    from->setStringValue("");
}

void QMSProxyViewController::updatePasswordVisibilityButton() {
    passwordVisibilityButton->setImage(QMSSymbolImage(passwordVisible ? "eye.slash" : "eye", kImageNameQuickLookTemplate));
    passwordVisibilityButton->setContentTintColor(Color::secondaryLabelColor());
    const std::string tip = QMSLocalizedString(passwordVisible ? QMS_LOCALIZABLE("Hide input") : QMS_LOCALIZABLE("Show input"));
    passwordVisibilityButton->setToolTip(tip);
    passwordVisibilityButton->setAccessibilityLabel(tip);
}

// ---- Saving and closing

void QMSProxyViewController::closeEditor(ModalResponse returnCode) {
    // The test is dropped first, so its result does not arrive in a form that is closing or
    // already shows another server. The panel may have no parent, in which case only the cleanup
    // happens.
    cancelProxyTest();
    if (auto parent = serverEditor->sheetParent()) parent->endSheet(serverEditor, returnCode);
    resetPasswordFieldWithValue("");
}

void QMSProxyViewController::cancelEditor() { closeEditor(Response::Cancel); }

// Checks the form, then stores the password, then the document, so a saved record does not refer
// to a password that the keychain refused. A save can run in two passes: when the keyring may have
// to ask the user, the first pass returns early and the keychain's answer calls this method again
// with storedPassword_ set.
void QMSProxyViewController::saveServer() {
    // The field being typed in keeps its text in the field editor until editing ends.
    for (auto &field : {nameField, hostField, portField, usernameField, notesField, idleDisconnectField}) field->validateEditing();
    const std::string host = trimmed(*hostField);
    const std::optional<long> port = QMSParseProxyPort(portField->stringValue());
    if (!port || !QMSProxyHostIsValid(host)) return showEditorMessage(QMSLocalizedString(kHostPortInvalid));

    // Starts from a fresh load instead of configuration_, so that changes saved elsewhere while
    // the sheet was open are not overwritten. The edits go into a copy of the proxies array, which
    // is put back into the document just before saving.
    std::optional<Dictionary> loaded = QMSProxyConfiguration::load();
    if (!loaded) return;
    const Array *storedProxies = loaded->array(proxykeys::kProxies);
    if (!storedProxies) return;
    Array proxies = *storedProxies;
    const bool editing = editingServerIndex >= 0;
    // Looked up again by id, as the stored array need not be in display order and may have changed
    // since the sheet opened. A server removed meanwhile is reported and not created anew.
    const int index = editing ? indexOfProxy(proxies, editingServerID) : -1;
    if (editing && index < 0) return showEditorMessage(QMSLocalizedString(kServerGone));
    configuration_ = *loaded;
    // Points into the local proxies array and is null while adding. It must not be used after the
    // element at index is replaced or the array is moved, so the comparison with the new record
    // comes first.
    const Dictionary *old = editing ? proxies[size_t(index)].asDictionary() : nullptr;

    if (old && ProxyServer(*old).isSSHLinked()) {
        std::optional<std::int64_t> idle = QMSParseFormInteger(trimmed(*idleDisconnectField));
        // Both limits are allowed: 60 and 3600 pass, while 59, 3601 and text that is not a number
        // are refused. The check applies even when auto-disconnect is off, because the value is
        // stored in any case.
        if (!idle || *idle < 60 || *idle > 3600)
            return showEditorMessage(QMSLocalizedString(QMS_LOCALIZABLE("Enter an idle timeout between 60 and 3600 seconds.")));
        // Starting from a copy of the old record keeps all its other fields, whatever the disabled
        // form controls show.
        Dictionary record = *old;
        record.set(proxykeys::kAutoConnect, std::int64_t(autoConnectButton->isOn() ? 1 : 0));
        record.set(proxykeys::kAutoDisconnect, std::int64_t(autoDisconnectButton->isOn() ? 1 : 0));
        record.set(proxykeys::kIdleDisconnectSeconds, *idle);
        proxies[size_t(index)] = std::move(record);
        configuration_.set(proxykeys::kProxies, std::move(proxies));
        if (auto saved = QMSProxyConfiguration::save(configuration_); !saved)
            return showEditorMessage(saved.error().localizedDescription());
        table->reloadData();
        closeEditor(Response::OK);
        return;
    }

    // Takes the stored password out of the member, so that it serves one pass only and a later
    // save cannot pick it up by mistake.
    std::optional<StoredPassword> stored = std::exchange(storedPassword_, std::nullopt);
    // A second pass for a new server must reuse the id of the first, because the keychain already
    // holds the password under it. A fresh UUID would leave that entry without a record, and the
    // new record without a password.
    const std::string proxyID = editing ? editingServerID : stored ? stored->proxyID : foundation::makeUUID();
    const bool authenticate = authenticationButton->isOn();
    const std::string username = authenticate ? trimmed(*usernameField) : std::string();
    std::optional<std::string> oldPassword;
    bool passwordChanged = false;
    if (authenticate) {
        const std::string password = currentPassword();
        if (!QMSProxyCredentialsAreValid(username, password))
            return showEditorMessage(QMSLocalizedString(kCredentialsInvalid));
        // The keychain already took exactly this password, so it is not asked again. The old
        // password and the changed flag are carried over because the rollback further down needs
        // them. If the user typed something else during the wait, the texts differ and the new
        // password takes the normal way.
        if (stored && stored->proxyID == proxyID && stored->password == password) {
            oldPassword = stored->oldPassword;
            passwordChanged = stored->changed;
        } else if (security::Keychain::interactionRefusedHere()) {
            // The keyring asks the user first: the password goes to the keychain on its own
            // queue, the editor says that it waits, and the save runs again once it answered.
            if (passwordSaveWaiting_)
                return showEditorMessage(
                    QMSLocalizedString("The last save is still waiting for the keyring. Answer its prompt first."));
            // Blocks a second save until the answer arrives. The flag is needed besides the
            // disabled button, because saveServer can also be called directly.
            passwordSaveWaiting_ = true;
            saveButton->setEnabled(false);
            showEditorMessage(QMSLocalizedString("Waiting for the keyring\u2026"), false);
            auto weak = weakSelf();
            security::Keychain::performWithResult(
                [proxyID, password] {
                    // This function runs away from the pane, so it works on captured copies only
                    // and touches no control. It returns what a second pass needs: the id, the
                    // password, the previous password and whether a write was needed.
                    StoredPassword result{proxyID, password, std::nullopt, false};
                    // A keyring that stays locked answers the look-up already, with its reason.
                    auto held = security::Keychain::copyMatching(QMSProxyConfiguration::passwordQueryForProxyID(proxyID));
                    // Not finding an entry is normal for a server without a password and goes on
                    // to the write. Any other failure ends here with its own status, so that the
                    // message can give the actual reason.
                    if (!held && held.status() != security::errSecItemNotFound) return std::make_pair(result, held.status());
                    result.oldPassword = QMSProxyConfiguration::passwordForProxyID(proxyID);
                    // An equal password needs no write and leaves changed false, so no
                    // notification and no rollback follow. When no entry exists the optional is
                    // empty, which differs from any typed password and leads to the write.
                    if (password == result.oldPassword) return std::make_pair(result, security::errSecSuccess);
                    result.changed = true;
                    return std::make_pair(result, storeVerifiedPassword(password, proxyID) ? security::errSecSuccess
                                                                                          : security::errSecIO);
                },
                [weak](std::pair<StoredPassword, security::OSStatus> outcome) {
                    auto self = weak.lock();
                    if (!self) return;
                    // Cleared before the outcome is examined, so that every path below, including
                    // failure and a closed sheet, allows the next save.
                    self->passwordSaveWaiting_ = false;
                    self->saveButton->setEnabled(true);
                    if (outcome.second != security::errSecSuccess)
                        return self->showEditorMessage(QMSLocalizedString(kKeychainWriteFailed) + " " +
                                                       QMSKeychain::failureReason(outcome.second));
                    if (!self->serverEditor->sheetParent()) {
                        // The editor closed meanwhile: the server was not saved, so its old
                        // password comes back.
                        if (outcome.first.changed) restorePassword(outcome.first.proxyID, outcome.first.oldPassword);
                        return;
                    }
                    self->showEditorMessage("");
                    // Has to be set before saveServer runs, which consumes it. The second pass
                    // reads the form anew, so edits made during the wait are checked and saved as
                    // well.
                    self->storedPassword_ = outcome.first;
                    self->saveServer();
                });
            return;
        } else {
            oldPassword = QMSProxyConfiguration::passwordForProxyID(proxyID);
            if (password != oldPassword) {
                // On failure the method returns before the document is touched, and the sheet
                // stays open with the message.
                if (!storeVerifiedPassword(password, proxyID)) return showEditorMessage(QMSLocalizedString(kKeychainWriteFailed));
                passwordChanged = true;
            }
        }
    }

    Dictionary record = QMSProxyServerRecord({proxyID, nameField->stringValue(), typePopup->indexOfSelectedItem() == 1 ? kProxyTypeHTTPS : kProxyTypeSOCKS5,
                                              host, *port, authenticate, username, trimmed(*notesField)},
                                             old);
    // When only the password differs, the document would be written with equivalent content, so
    // the save is skipped and just the notification goes out. A new server has no old record and
    // takes the other branch.
    if (old && passwordChanged && QMSProxyValuesEquivalent(Value(record), Value(*old))) {
        postCredentialsChanged();
    } else {
        if (old)
            proxies[size_t(index)] = std::move(record);
        else
            proxies.push_back(std::move(record));
        configuration_.set(proxykeys::kProxies, std::move(proxies));
        // configuration_ already contains the new record at this point. If saving fails, the
        // password is put back and reloadConfiguration below replaces the unsaved document, while
        // the sheet stays open for another try.
        if (auto saved = QMSProxyConfiguration::save(configuration_); !saved) {
            if (passwordChanged) {
                // Keychain and document stay consistent: the old password comes back.
                if (oldPassword && !oldPassword->empty())
                    QMSProxyConfiguration::setPassword(*oldPassword, proxyID);
                else
                    QMSProxyConfiguration::removePasswordForProxyID(proxyID);
            }
            showEditorMessage(saved.error().localizedDescription());
            reloadConfiguration();
            return;
        }
        table->reloadData();
        // The saved record may appear at a different row, for example when it is new, so the
        // selection is set by id after the table has reloaded.
        selectProxyWithID(proxyID);
        if (passwordChanged) postCredentialsChanged();
    }
    resetPasswordFieldWithValue("");
    passwordField->setPlaceholderString("");
    visiblePasswordField->setPlaceholderString("");
    // With authentication off the stored password is removed, but only after the record was saved,
    // so a failed save does not cost the user the password. If the removal fails, the server still
    // counts as saved: the status line reports it and the sheet closes as usual.
    if (!authenticate && !QMSProxyConfiguration::removePasswordForProxyID(proxyID))
        showStatusBesideNotice(QMSLocalizedString(QMS_LOCALIZABLE("Proxy saved, but its old password could not be removed from Keychain.")), true);
    else
        showStatusBesideNotice(QMSLocalizedString(QMS_LOCALIZABLE("Proxy server saved.")), false);
    closeEditor(Response::OK);
}

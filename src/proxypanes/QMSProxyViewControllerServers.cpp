// Operations on one stored server that the pane and the rest of the application request by
// proxy id: duplicate, remove (after a confirmation) and the proxy test, from the editor's form
// or for a stored server.

#include <algorithm>

#include "model/QMSLocalization.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Identifiers.h"
#include "platform/foundation/Text.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyconfig/QMSProxySettings.h"
#include "proxypanes/QMSProxyServerForm.h"
#include "proxypanes/QMSProxyViewController.h"
#include "shell/QMSConfirmationDialogs.h"

using namespace appkit;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

// These constants hold lookup keys. Each use passes them through QMSLocalizedString, so the text
// follows the language in force when it is shown.
constexpr const char *kServerGoneText = QMS_LOCALIZABLE("Proxy server no longer exists.");
constexpr const char *kTesting = QMS_LOCALIZABLE("Testing proxy...");

// Hands back a reference, so removeServer copies the id into its own string before it replaces the
// proxies list.
const std::string &serverIDOf(const Dictionary &proxy) { return QMSString(proxy, proxykeys::kID); }

// "label: message" as a toast of kind on window.
void labelledToast(const std::shared_ptr<Window> &window, ToastKind kind, const std::string &label, const std::string &message) {
    QMSToastShow(window, kind, foundation::QMSFormat("%@: %@", label, message));
}

}  // namespace

// ---- Duplicating

std::optional<std::string> QMSProxyViewController::duplicateServerWithID(std::string proxyID,
                                                                         const std::shared_ptr<Window> &window) {
    // A window that already shows a sheet is refused silently, as are a null window and an empty
    // id; the caller sees only nullopt.
    if (!window || proxyID.empty() || window->attachedSheet()) return std::nullopt;
    // The copy is made in a freshly loaded document, not in configuration_, so the pane's own
    // state stays untouched until the save has succeeded.
    std::optional<Dictionary> document = QMSProxyConfiguration::load();
    const Array *stored = document ? document->array(proxykeys::kProxies) : nullptr;
    Array proxies = stored ? *stored : Array{};
    // The list size stands for "not found", and the loop stops at the first match. With three
    // servers and a match at 1, sourceIndex goes from 3 to 1.
    size_t sourceIndex = proxies.size();
    for (size_t i = 0; i < proxies.size() && sourceIndex == proxies.size(); ++i)
        if (const Dictionary *proxy = proxies[i].asDictionary(); proxy && serverIDOf(*proxy) == proxyID && !ProxyServer(*proxy).isSSHLinked())
            sourceIndex = i;
    // This also covers a document that failed to load: the list is then empty and 0 == 0 holds.
    // Past this point document can be dereferenced.
    if (sourceIndex == proxies.size()) {
        QMSToastShow(window, QMSToastKindError, QMSLocalizedString(kServerGoneText));
        return std::nullopt;
    }
    // Copied out because the insert below may move the elements of proxies.
    const Dictionary source = *proxies[sourceIndex].asDictionary();
    ProxyServer server(source);
    const std::string newID = foundation::makeUUID();
    bool passwordStored = false;
    // The password goes to the Keychain under the new id before the document is saved, so a saved
    // copy that needs a password already has one.
    if (server.isAuthEnabled()) {
        const std::string password = QMSProxyConfiguration::passwordForProxyID(proxyID).value_or("");
        if (password.empty()) {
            QMSToastShow(window, QMSToastKindError, QMSLocalizedString(QMS_LOCALIZABLE("Password unavailable - enter it again")));
            return std::nullopt;
        }
        // The entry is read back and compared, and only an exact match counts as stored. The
        // removal also clears an entry that was written but reads back differently.
        if (!QMSProxyConfiguration::setPassword(password, newID) || QMSProxyConfiguration::passwordForProxyID(newID) != password) {
            QMSProxyConfiguration::removePasswordForProxyID(newID);
            QMSToastShow(window, QMSToastKindError, QMSLocalizedString(QMS_LOCALIZABLE("Could not save proxy password in Keychain.")));
            return std::nullopt;
        }
        passwordStored = true;
    }
    // The copy inherits every field of the source, then gets its own id and name and starts with
    // traffic not paused, even if the source is paused.
    Dictionary copy = source;
    copy.set(proxykeys::kID, newID);
    copy.set(proxykeys::kName, QMSDuplicateProxyName(server.displayName(), proxies));
    copy.set(proxykeys::kTrafficPaused, false);
    // The copy lands directly below its source: with the source at index 1 of three, the copy
    // becomes index 2 and the old index 2 moves to 3.
    proxies.insert(proxies.begin() + long(sourceIndex) + 1, std::move(copy));
    document->set(proxykeys::kProxies, std::move(proxies));

    // A source filed under a category passes that category on to the copy. A source without an
    // assignment leaves this dictionary as it was.
    if (const Dictionary *organization = document->dictionary(proxykeys::kProxyOrganization)) {
        const Dictionary *assignments = organization->dictionary(proxykeys::kAssignments);
        const std::string category = assignments ? QMSString(*assignments, proxyID) : std::string();
        if (!category.empty()) {
            Dictionary newAssignments = *assignments;
            newAssignments.set(newID, category);
            const Value *categories = organization->find(proxykeys::kCategories);
            // The replacement is built from copies before set overwrites the dictionary that
            // organization, assignments and categories point into. A missing category list becomes
            // an empty array.
            document->set(proxykeys::kProxyOrganization, Dictionary{{proxykeys::kCategories, categories ? *categories : Value(Array{})},
                                                                   {proxykeys::kAssignments, std::move(newAssignments)}});
        }
    }
    // A refused save takes back the Keychain entry made for the new id, as no stored server would
    // refer to it.
    if (auto saved = QMSProxyConfiguration::save(*document); !saved) {
        if (passwordStored) QMSProxyConfiguration::removePasswordForProxyID(newID);
        std::string message = saved.error().localizedDescription();
        QMSToastShow(window, QMSToastKindError, message.empty() ? QMSLocalizedString(QMS_LOCALIZABLE("Could not save proxy settings.")) : message);
        return std::nullopt;
    }
    // The reload must come first: the pane knows the new id only after it has read the saved
    // document.
    reloadConfiguration();
    selectProxyWithID(newID);
    QMSToastShow(window, QMSToastKindSuccess, QMSLocalizedString(QMS_LOCALIZABLE("Proxy server saved.")));
    return newID;
}

// ---- Removing

void QMSProxyViewController::confirmRemoveSelectedServer() {
    if (const Dictionary *proxy = selectedProxy()) confirmRemovingServerWithID(serverIDOf(*proxy), paneWindow());
}

// Checks the server twice, before the sheet opens and again after OK, since the configuration can
// change while the sheet is up. The removal itself is left to removeServer, which works on the
// selected row.
void QMSProxyViewController::confirmRemovingServerWithID(std::string proxyID, const std::shared_ptr<Window> &window) {
    if (!window || proxyID.empty() || window->attachedSheet()) return;
    // Asking for the view makes sure the table and the status label exist, because this can be
    // called before the pane was ever shown.
    view();
    // The selected row's record after a fresh load, unless it is missing or SSH-linked.
    auto selectedManual = [this, proxyID]() -> std::optional<Dictionary> {
        // The lambda holds a bare this. The sheet's completion calls it only after weak.lock() has
        // succeeded, and self then keeps the pane alive during the call.
        reloadConfiguration();
        selectProxyWithID(proxyID);
        const Dictionary *proxy = selectedProxy();
        if (!proxy || ProxyServer(*proxy).isSSHLinked()) return std::nullopt;
        return *proxy;
    };
    std::optional<Dictionary> record = selectedManual();
    if (!record) return;
    if (auto reason = QMSProxyConfiguration::deletionBlockReasonForProxyID(proxyID, Value(configuration_))) {
        showProxyToast(QMSToastKindError, *reason, window);
        return;
    }
    auto sheet = QMSConfirmationSheet::make();
    // The first placeholder takes the lowercased noun and the second the display name, giving for
    // example: delete the proxy server named "Office"?
    sheet->setConfirmationText(foundation::QMSFormat(QMSLocalizedString(QMS_LOCALIZABLE("Are you sure you want to delete the %@ named \"%@\"?")),
                                                     foundation::text::lowercase(QMSLocalizedString(QMS_LOCALIZABLE("Proxy Server"))),
                                                     ProxyServer(*record).displayName()));
    sheet->moveStuff();
    sheet->setParent(window);
    auto weak = weakSelf();
    std::weak_ptr<Window> weakWindow = window;
    // The sheet is captured strongly so that its object lives as long as this completion, while
    // the pane and the window are held weakly.
    window->beginSheet(sheet->window(), [weak, weakWindow, sheet, proxyID, selectedManual](ModalResponse response) {
        auto self = weak.lock();
        if (!self || response != Response::OK) return;
        if (!selectedManual()) return;
        if (auto reason = QMSProxyConfiguration::deletionBlockReasonForProxyID(proxyID, Value(self->configuration_))) {
            self->showProxyToast(QMSToastKindError, *reason, weakWindow.lock());
            return;
        }
        // removeServer returns nothing and reports trouble only through the status label. Clearing
        // the label first means that any text found there afterwards comes from this removal.
        self->showStatus("", false);
        self->removeServer();
        if (const std::string status = self->statusLabel->stringValue(); !status.empty())
            self->showProxyToast(QMSToastKindError, status, weakWindow.lock());
    });
}

// Removes the selected server from configuration_, saves, and only then updates the table and the
// Keychain. It relies on configuration_ being current, which confirmRemovingServerWithID ensures
// by reloading just before.
void QMSProxyViewController::removeServer() {
    const Dictionary *selected = selectedProxy();
    if (!selected || ProxyServer(*selected).isSSHLinked()) return;
    const std::string proxyID = serverIDOf(*selected);
    Array remaining = proxies();
    auto found = std::find_if(remaining.begin(), remaining.end(), [&](const Value &value) {
        const Dictionary *proxy = value.asDictionary();
        return proxy && serverIDOf(*proxy) == proxyID;
    });
    if (found == remaining.end()) return;
    remaining.erase(found);
    configuration_.set(proxykeys::kProxies, std::move(remaining));
    // The server's category assignment goes with it, so no assignment is left for an id that is
    // gone. The categories themselves stay, even one that is now empty.
    if (const Dictionary *organization = configuration_.dictionary(proxykeys::kProxyOrganization)) {
        const Dictionary *assignments = organization->dictionary(proxykeys::kAssignments);
        if (assignments && assignments->contains(proxyID)) {
            Dictionary assigned = *assignments;
            assigned.erase(proxyID);
            const Value *categories = organization->find(proxykeys::kCategories);
            Value kept = categories ? *categories : Value(Array{});
            configuration_.set(proxykeys::kProxyOrganization,
                               Dictionary{{proxykeys::kCategories, std::move(kept)}, {proxykeys::kAssignments, std::move(assigned)}});
        }
    }
    if (auto saved = QMSProxyConfiguration::save(configuration_); !saved) {
        // configuration_ has already lost the server here, so it is read again to match what is
        // still stored.
        reloadConfiguration();
        // The store says what was refused: a rule that still uses the server is only one cause.
        showStatus(saved.error().localizedDescription(), true);
        return;
    }
    table->reloadData();
    // Without this the old row index could select a neighbour: after row 1 of three is removed,
    // the former row 2 sits at 1.
    table->deselectAll();
    updateSelectionActions();
    // The password goes last, so a refused save leaves the server with its password intact. A
    // failure here is reported, but the server stays removed.
    if (!QMSProxyConfiguration::removePasswordForProxyID(proxyID))
        showStatus(QMSLocalizedString(QMS_LOCALIZABLE("Proxy removed, but its password could not be removed from Keychain.")), true);
}

// ---- The proxy test

void QMSProxyViewController::cancelProxyTest() {
    // Dropping the token matters as much as flagging it: the completion in testServer compares its
    // own token with this member and ignores a result that no longer matches.
    if (proxyTestCancellation) proxyTestCancellation->setCancelled(true);
    proxyTestCancellation.reset();
    if (testButton) testButton->setEnabled(true);
}

// Tests what the form shows now, without saving it. The result goes to the editor's message line,
// whereas testServerWithID answers with toasts.
void QMSProxyViewController::testServer() {
    // Commits text still being typed, so that the values read below are the ones on screen.
    for (auto &field : {hostField, portField, usernameField}) field->validateEditing();
    const std::string host = foundation::text::trim(hostField->stringValue());
    const std::optional<long> port = QMSParseProxyPort(portField->stringValue());
    // Index 1 is HTTPS because buildEditorPanel adds SOCKS5 first; the two must keep the same
    // order.
    const bool isHTTPS = typePopup->indexOfSelectedItem() == 1;
    if (!port || !QMSProxyTestProxyURL(host, *port, isHTTPS)) return showEditorMessage(QMSLocalizedString(QMS_LOCALIZABLE("Enter a valid host and port.")));
    std::string username, password;
    if (authenticationButton->isOn()) {
        username = foundation::text::trim(usernameField->stringValue());
        password = currentPassword();
        if (!QMSProxyCredentialsAreValid(username, password))
            return showEditorMessage(QMSLocalizedString(QMS_LOCALIZABLE("Enter a username and password (each at most 255 UTF-8 bytes).")));
    }
    auto cancellation = QMSProxyTestCancellation::make();
    // The member names the current run, and the completion captures the same token to recognise
    // itself.
    proxyTestCancellation = cancellation;
    testButton->setEnabled(false);
    showEditorMessage(QMSLocalizedString(kTesting), false);
    auto weak = weakSelf();
    QMSRunProxyTest(host, *port, isHTTPS, username, password, cancellation, [weak, cancellation](bool ok, const std::string &message) {
        auto self = weak.lock();
        // A late result is dropped if the pane is gone, the run was cancelled or replaced, or the
        // editor is no longer attached as a sheet. After a cancel and a second test, the first
        // result therefore cannot re-enable the button early.
        if (!self || self->proxyTestCancellation != cancellation || !self->serverEditor->sheetParent()) return;
        self->proxyTestCancellation.reset();
        self->testButton->setEnabled(true);
        self->showEditorMessage(message, !ok);
    });
}

// Tests the stored record, not the form, and needs no loaded view. An open sheet does not block
// it, since it only shows toasts.
void QMSProxyViewController::testServerWithID(std::string proxyID, const std::shared_ptr<Window> &window) {
    if (!window || proxyID.empty()) return;
    std::optional<Dictionary> document = QMSProxyConfiguration::load();
    const Dictionary *record = document ? ProxySettingsReader(*document).proxyWithID(proxyID) : nullptr;
    if (!record) {
        QMSToastShow(window, QMSToastKindError, QMSLocalizedString(kServerGoneText));
        return;
    }
    ProxyServer server(*record);
    const std::string &host = server.host();
    const Value *portValue = record->find(proxykeys::kPort);
    // A missing or non-numeric port becomes 0 and so fails the 1 to 65535 check below, as 70000
    // would.
    const std::int64_t port = portValue && portValue->isNumber() ? portValue->integerValue() : 0;
    std::string username, password;
    if (server.isAuthEnabled()) {
        username = server.username();
        password = QMSProxyConfiguration::passwordForProxyID(proxyID).value_or("");
    }
    const std::string label = server.displayName();
    if (port < 1 || port > 65535 || !QMSProxyTestProxyURL(host, long(port), server.isHTTPS()) ||
        (server.isAuthEnabled() && (username.empty() || password.empty()))) {
        labelledToast(window, QMSToastKindError, label, QMSLocalizedString(QMS_LOCALIZABLE("Invalid proxy configuration.")));
        return;
    }
    labelledToast(window, QMSToastKindInformation, label, QMSLocalizedString(kTesting));
    std::weak_ptr<Window> weakWindow = window;
    // Nobody keeps this test's cancellation: it always runs to its end.
    QMSRunProxyTest(host, long(port), server.isHTTPS(), username, password, QMSProxyTestCancellation::make(),
                    [weakWindow, label](bool ok, const std::string &message) {
                        auto shown = weakWindow.lock();
                        // The result is shown only if the window still exists and is visible;
                        // otherwise it is discarded.
                        if (!shown || !shown->isVisible()) return;
                        labelledToast(shown, ok ? QMSToastKindSuccess : QMSToastKindError, label, message);
                    });
}

// The connections pane's list actions that need no editor: duplicating with its naming rule,
// deleting with its question and the SOCKS refusal, the list's double click, the context actions
// and the quick forward from a host preset, which stores and starts a new connection.

#include "editing/QMSConnectionEditors.h"

#include "connections/QMSConnectionViewController.h"
#include "editing/QMSQuickForwardSheet.h"
#include "editing/QMSTypeEditorSupport.h"
#include "model/QMSConnectionContainer.h"
#include "model/QMSKeychain.h"
#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Text.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "shell/QMSToast.h"
#include "tunnel/QMSLibSSH2Transport.h"

using namespace appkit;
using foundation::Dictionary;
using foundation::Value;

namespace {

// Kept as the untranslated key: each use passes it through QMSLocalizedString when the toast is
// shown.
const std::string kCouldNotSave = "Could not save settings.";

}  // namespace

// --- Duplicate

std::string QMSConnectionEditors::duplicateNameForConnection(const QMSConnection::Pointer &item) const {
    auto p = pane();
    auto root = p ? p->rootContents() : nullptr;
    const std::string name = item->name();
    std::string candidate = foundation::QMSFormat(QMSLocalizedString("%@ Copy"), name);
    // With the pane or its tree gone there is nothing to compare with, so the first candidate is
    // returned unchecked.
    if (!root) return candidate;
    // The loop tests the current candidate before it builds the next one. With "Web Copy" and "Web
    // Copy 2" taken, copying "Web" tries both and returns "Web Copy 3"; with neither taken the
    // body never runs and "Web Copy" stands. Copying "Web Copy" itself starts from "Web Copy
    // Copy", since an existing suffix is not stripped.
    for (int n = 2; root->checkDuplicateName(candidate, item->type()); ++n)
        candidate = foundation::QMSFormat(QMSLocalizedString("%@ Copy %d"), name, n);
    return candidate;
}

void QMSConnectionEditors::duplicateConnection(Object *) {
    auto p = pane();
    auto item = p ? p->selectedConnection : nullptr;
    if (!item || QMSIsSystemSSHItem(item)) return;
    Dictionary settings = item->connectionConfig();
    // The UUID identifies one record: keychain passwords are filed under it and proxy entries
    // refer to it by sourceUUID. A copy that kept it would share both with its source.
    settings.erase("UUID");
    const std::string name = duplicateNameForConnection(item);
    settings.set("name", name);
    // The record settles the type (a managed type 6 becomes 7, 8 or 9).
    const ConnectionType type = QMSConnection::initWithName(name, item->type(), settings)->type();
    // The empty old name makes this an add, not a replacement. The returned record is not needed
    // here, because the write's outcome is read from the pane's flag just below.
    finishAddEditConnection(1, type, "", settings);
    // The copy stays in memory either way; only the user must learn that it was not written.
    if (!p->lastConnectionWriteSucceeded) QMSToastShow(paneWindow(), QMSToastKindError, QMSLocalizedString(kCouldNotSave));
}

// --- Delete

std::optional<std::string> QMSConnectionEditors::deletionBlockReasonForSOCKSConnection(const QMSConnection::Pointer &connection) const {
    if (!connection || (connection->type() != ConnectionTypeSOCKSProxy && connection->type() != ConnectionTypeManagedSOCKSProxy))
        return std::nullopt;
    const std::string uuid = connection->connectionConfig().string("UUID");
    // Proxy entries are matched by UUID, so a record without one cannot be matched and is not
    // blocked.
    if (uuid.empty()) return std::nullopt;
    auto configuration = QMSProxyConfiguration::load();
    if (!configuration) return std::nullopt;
    const foundation::Array *proxies = configuration->array("proxies");
    if (!proxies) return std::nullopt;
    // The check by proxy ID takes the whole configuration as a Value, so it is wrapped once here,
    // outside the loop.
    const Value document(*configuration);
    for (const Value &entry : *proxies) {
        const Dictionary *proxy = entry.asDictionary();
        // Several entries may come from the same connection. An entry without a reason does not
        // end the search; the first one that gives a reason decides.
        if (!proxy || proxy->string("sourceUUID") != uuid) continue;
        if (auto reason = QMSProxyConfiguration::deletionBlockReasonForProxyID(proxy->string("id"), document)) return reason;
    }
    return std::nullopt;
}

void QMSConnectionEditors::minusClicked(Object *) {
    auto p = pane();
    auto item = p ? p->selectedConnection : nullptr;
    auto window = p ? p->prefsWindow() : nullptr;
    if (!item || QMSIsSystemSSHItem(item)) return;
    // Refusing before the sheet opens spares the user a question whose answer could not be carried
    // out. finishDelete asks again, because the answer arrives later.
    if (auto reason = deletionBlockReasonForSOCKSConnection(item)) {
        QMSToastShow(paneWindow(), QMSToastKindError, *reason);
        return;
    }
    if (!window) return;
    // Item and parent are both captured now, so the deletion acts on the record the question named
    // even if the selection changes while the sheet is up.
    auto parent = item->parent();
    auto sheet = QMSConfirmationSheet::make();
    p->confirmSheet = sheet;
    sheet->setConfirmationText(foundation::QMSFormat(QMSLocalizedString("Are you sure you want to delete the %@ named \"%@\"?"),
                                                     foundation::text::lowercase(QMSConnection::nameforType(item->type())), item->name()));
    sheet->moveStuff();
    sheet->setParent(window);
    std::weak_ptr<QMSConnectionEditors> weakSelf = shared_from_this();
    window->beginSheet(sheet->window(), [weakSelf, item, parent](ModalResponse response) {
        auto self = weakSelf.lock();
        auto p = self ? self->pane() : nullptr;
        if (!p) return;
        // The pane's hold on the sheet ends with either answer; only OK goes on to the deletion.
        p->confirmSheet.reset();
        if (response == Response::OK) self->finishDelete(item, parent);
    });
}

void QMSConnectionEditors::finishDelete(const QMSConnection::Pointer &item, const QMSConnection::Pointer &parent) {
    auto p = pane();
    auto root = p ? p->rootContents() : nullptr;
    if (!root) return;
    // The proxy settings may have changed while the question was up.
    if (auto reason = deletionBlockReasonForSOCKSConnection(item)) {
        QMSToastShow(paneWindow(), QMSToastKindError, *reason);
        return;
    }
    // The record's keychain items, known hosts, ssh_config and log go only once a file that no
    // longer lists it is written: after a failed write the next launch brings it back with all of
    // them, while the next successful save (of any change) carries the removal out.
    QMSDeferredStoredItemRemoval removal(root);
    // The guard above has to exist before this call and outlast saveConnections below, because it
    // ties the clean-up of stored items to that write.
    root->removeConnection(item);
    if (p->minusButton) p->minusButton->setEnabled(false);
    if (p->actionButton) p->actionButton->setEnabled(false);
    // A section left without content goes together with its last record. It stays when it still
    // has children, when its saved layout lists a folder, even an empty one, or when it is the
    // host section. A record directly under the root has no section to drop.
    if (parent && parent != root) {
        bool keep = parent->hasChildren() && !parent->children().empty();
        // Held in a local because layout and the entries read in the loop point into it.
        const Dictionary sectionSettings = parent->connectionConfig();
        if (const foundation::Array *layout = sectionSettings.array("folderLayoutV1"))
            for (const Value &entry : *layout)
                if (const Dictionary *d = entry.asDictionary(); d && d->string("kind") == "folder") keep = true;
        if (QMSListSectionType(parent) == ConnectionTypeHost) keep = true;
        if (!keep) {
            root->removeConnection(parent);
            p->showFilterBarIfNeeded();
            p->checkNeedsEmptyTable();
        }
    }
    p->reloadConnectionListPreservingSelection();
    // A failed write does not put the record back: it stays out of the tree in memory, and the
    // toast is the only sign of the failure.
    if (!root->saveConnections()) QMSToastShow(paneWindow(), QMSToastKindError, QMSLocalizedString(kCouldNotSave));
    p->selectConnection(nullptr);
}

// --- Double click, toggle and context actions

void QMSConnectionEditors::doubleClickRow(Object *sender) {
    auto p = pane();
    auto *outline = dynamic_cast<OutlineView *>(sender);
    if (!p || !outline) return;
    // An action that did not come from a click on a row has a negative clickedRow; the selected
    // row stands in for it. If that is negative too, nothing happens.
    int row = outline->clickedRow() >= 0 ? outline->clickedRow() : outline->selectedRow();
    if (row < 0) return;
    auto item = outline->itemAtRow(row).as<QMSConnection>();
    if (!item || item->type() == ConnectionTypeContainer) return;
    // This must come before the plain check for an open editor. Another item's double click has to
    // raise the discard question, while one on the item being edited falls through to the next
    // check and does nothing.
    if (shouldConfirmEditorSwitchToConnection(item)) {
        confirmEditorSwitchToConnection(item);
        return;
    }
    if (isDetailEditorActive()) return;
    if (item->status() & ConnectionStatusInvalid) {
        Application::shared().beep();
        return;
    }
    // Selecting comes first because toggleSelectedConnection acts on the pane's selection, not on
    // an argument. A host then opens a console and a plain forward is toggled if the pane allows
    // it; other types, the managed ones included, are just selected.
    p->selectConnection(item);
    if (item->type() == ConnectionTypeHost)
        p->consoles->openConsoleForConnection(item, true);
    else if ((item->type() == ConnectionTypeLocalForward || item->type() == ConnectionTypeRemoteForward ||
              item->type() == ConnectionTypeSOCKSProxy) &&
             p->canBatchConnectConnection(item))
        p->toggleSelectedConnection(nullptr);
}

void QMSConnectionEditors::clickOkay(Object *) { QMS_LOG_DEBUG("Clicked OKay!"); }

void QMSConnectionEditors::contextEditConnection(Object *sender) {
    auto p = pane();
    auto item = QMSRepresentedConnection(sender);
    if (!p || !p->supportsConnectionContextMenu(item) || isDetailEditorActive()) return;
    p->selectConnection(item);
    editConnection(item);
}

void QMSConnectionEditors::contextDuplicateConnection(Object *sender) {
    auto p = pane();
    auto item = QMSRepresentedConnection(sender);
    if (!p || !p->supportsConnectionContextMenu(item) || isDetailEditorActive()) return;
    // The menu may have been opened on a row that is not selected, and duplicateConnection reads
    // the selection, so the row's item is selected first.
    p->selectConnection(item);
    duplicateConnection(nullptr);
}

void QMSConnectionEditors::contextDeleteConnection(Object *sender) {
    auto p = pane();
    auto item = QMSRepresentedConnection(sender);
    if (!p || !p->supportsConnectionContextMenu(item) || isDetailEditorActive()) return;
    // The test is stopped before the deletion is asked about, so it stays stopped even if the user
    // then cancels.
    if (p->hostTestSource.lock() == item) stopHostTest();
    p->selectConnection(item);
    minusClicked(nullptr);
}

// --- Quick forward from a host preset

void QMSConnectionEditors::contextQuickAddForward(Object *sender) {
    auto p = pane();
    auto host = QMSRepresentedConnection(sender);
    auto *menuItem = dynamic_cast<MenuItem *>(sender);
    if (!p || !host || !menuItem || host->type() != ConnectionTypeHost || QMSIsSystemSSHItem(host)) return;
    const ConnectionType type = ConnectionType(menuItem->tag());
    // The tag is cast without a check above, so this is what keeps values other than 1, 2 and 3
    // out of the sheet.
    if (!isPlainForward(type)) return;
    auto sheet = QMSQuickForwardSheet::initWithHost(host, type);
    std::weak_ptr<QMSConnectionEditors> weakSelf = shared_from_this();
    std::weak_ptr<QMSConnectionViewController> weakPane = p;
    sheet->isNameAvailable = [weakPane, type](const std::string &name) {
        auto pane = weakPane.lock();
        auto root = pane ? pane->rootContents() : nullptr;
        // Without a tree or with an empty name the answer is no, so the sheet never takes a name
        // that could not be checked.
        return root && !name.empty() && !root->checkDuplicateName(name, type);
    };
    sheet->onConfirm = [weakSelf, type](const Dictionary &settings, std::function<void(bool, bool)> completion) {
        if (auto self = weakSelf.lock())
            self->confirmQuickForward(type, settings, std::move(completion));
        else
            completion(false, false);
    };
    sheet->onCancel = [weakPane] {
        if (auto pane = weakPane.lock()) pane->activeQuickForwardSheet.reset();
    };
    // The pane's reference keeps the sheet alive after this method returns; the queued block below
    // holds it weakly.
    p->activeQuickForwardSheet = sheet;
    std::weak_ptr<QMSQuickForwardSheet> weakSheet = sheet;
    foundation::DispatchQueue::main().async([weakSelf, weakSheet] {
        auto self = weakSelf.lock();
        auto sheet = weakSheet.lock();
        auto pane = self ? self->pane() : nullptr;
        // Presenting waits for a later turn of the main queue. If another request has replaced the
        // sheet by then, or it was dropped, the comparison fails and the old one is not shown.
        if (pane && sheet && pane->activeQuickForwardSheet == sheet) sheet->presentInWindow(self->paneWindow());
    });
}

void QMSConnectionEditors::confirmQuickForward(ConnectionType type, const Dictionary &settings, std::function<void(bool, bool)> completion) {
    Dictionary stored = settings;
    // The UUID is made here, before any record exists, because the keychain item has to be filed
    // under it first and the record must then carry the same one.
    const std::string uuid = QMSConnection::generateConnectionUUID();
    stored.set("UUID", uuid);
    // The password goes to the keychain here; the container must not move it again.
    stored.set("_quickAddCredentialsPrepared", true);
    std::string password;
    if (const Value *value = stored.find("sshPassword"); value && value->asString()) password = *value->asString();
    // Taken out of the settings whether or not it was empty, so the record is built without the
    // password.
    stored.erase("sshPassword");
    const bool hasPassword = !password.empty();

    std::weak_ptr<QMSConnectionEditors> weakSelf = shared_from_this();
    // Both roads end here, with or without a password, and on the main thread. Everything is
    // captured by value because the keychain road runs it after this method has returned.
    auto finish = [weakSelf, type, stored, uuid, hasPassword, completion] {
        auto self = weakSelf.lock();
        auto pane = self ? self->pane() : nullptr;
        auto record = pane ? self->finishAddEditConnection(1, type, "", stored) : nullptr;
        if (!record) {
            // No record was made, so the password stored a moment ago would belong to nothing; it
            // is removed again, off the main thread.
            if (hasPassword)
                foundation::DispatchQueue::global().async([uuid] { QMSKeychain::removeConnectionPasswordForUUID(uuid, "ssh"); });
            completion(false, false);
            return;
        }
        // The connection stays in memory and still starts; the user must learn that the file
        // was not written (its keychain item would be orphaned at the next launch).
        if (!pane->lastConnectionWriteSucceeded)
            QMSToastShow(self->paneWindow(), QMSToastKindError, QMSLocalizedString(kCouldNotSave));
        pane->activeQuickForwardSheet.reset();
        // toggleConnection takes its connection from the sender's represented object, so a
        // temporary menu item carries the new record to it.
        auto toggle = MenuItem::make(record->name());
        toggle->setRepresentedObject(record);
        pane->toggleConnection(toggle.get());
        completion(true, false);
    };
    if (!hasPassword) {
        finish();
        return;
    }
    // The keychain may keep its caller waiting, so it is used off the main thread, and the result
    // returns to the main queue before the pane is touched. If the password is refused, no
    // connection is added and the completion gets (false, true), which sets this apart from a
    // failed store, (false, false).
    foundation::DispatchQueue::global().async([password, uuid, finish, completion] {
        const bool saved = QMSKeychain::setConnectionPassword(password, uuid, "ssh");
        foundation::DispatchQueue::main().async([saved, finish, completion] {
            if (saved)
                finish();
            else
                completion(false, true);
        });
    });
}

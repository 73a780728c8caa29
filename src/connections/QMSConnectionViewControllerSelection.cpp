// The pane's selection and its following of connection statuses: taking the connections root,
// one coalesced row refresh per burst of status changes, error toasts for connections that newly
// fail, selecting an item from code or from a click in a section list.

#include <set>

#include "connections/QMSConnectionViewController.h"
#include "model/QMSConnectionErrorState.h"
#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/UserDefaults.h"
#include "shell/QMSToast.h"

using namespace appkit;
using foundation::Value;

namespace {

// The delay that gathers a burst of status changes into one row refresh, in seconds.
constexpr double kStatusRefreshDelay = 0.05;
// A connection whose settings the managed sync is rewriting offers no row actions.
constexpr ConnectionStatus kOnlyUpdatingConfig = ConnectionStatusUpdatingConfig;

std::string stringUUIDOf(const QMSConnection::Pointer &item) {
    auto uuid = item->storedConfigForKey(ConnectionConfigKey::UUID);
    return uuid.isString() ? uuid.stringValue() : std::string();
}

}  // namespace

void QMSConnectionViewController::setRootContents(QMSConnections::Pointer root) {
    rootContents_ = std::move(root);
    // Errors present now are known, never toasted.
    presentedConnectionErrors = {};
    lastErrorScan_.reset();
    updateConnectionErrorToastsShowingNewErrors(false);
    // The pane's observation of a root ends with the pane, or when another root replaces it.
    statusUpdatedObservation_.reset();
    if (rootContents_) {
        std::weak_ptr<QMSConnectionViewController> weakSelf = sharedAs<QMSConnectionViewController>();
        statusUpdatedObservation_ = rootContents_->observeStatusUpdated([weakSelf] {
            if (auto self = weakSelf.lock()) self->connectionStatusesDidUpdate();
        });
    }
    if (!isViewLoaded()) return;
    discardConnectionGroupLists();
    rebuildConnectionFolderLayout();
    installIndependentConnectionGroupLists();
    reloadIndependentConnectionGroupLists();
}

void QMSConnectionViewController::connectionStatusesDidUpdate() {
    updateConnectionErrorToastsShowingNewErrors(true);
    if (statusRefreshScheduled) return;
    statusRefreshScheduled = true;
    std::weak_ptr<QMSConnectionViewController> weakSelf = sharedAs<QMSConnectionViewController>();
    foundation::DispatchQueue::main().asyncAfter(kStatusRefreshDelay, [weakSelf] {
        if (auto self = weakSelf.lock()) self->refreshConnectionStatusesAfterCoalescing();
    });
}

void QMSConnectionViewController::connectionManagerRegisteredDidChange() {
    QMS_LOG_DEBUG("Registration happened!");
    reloadIndependentConnectionGroupLists();
    selectConnection(selectedConnection);
}

void QMSConnectionViewController::refreshConnectionStatusesAfterCoalescing() {
    statusRefreshScheduled = false;
    refreshVisibleConnectionStatuses();
    updateGroupStatusViews();
    if (auto pending = pendingPrimaryActionConnection.lock()) {
        ConnectionStatus state = pending->status() & ConnectionStatusStateMask;
        bool reacted = pendingPrimaryActionDisconnect
                           ? state != ConnectionStatusConnecting && state != ConnectionStatusConnected
                           : state == ConnectionStatusConnecting || state == ConnectionStatusConnected ||
                                 state == ConnectionStatusError || state == ConnectionStatusAuthFailed;
        if (reacted) pendingPrimaryActionConnection.reset();
    }
    updatePrimaryActionForConnection(selectedConnection);
}

std::vector<std::shared_ptr<OutlineView>> QMSConnectionViewController::connectionLists() const {
    std::vector<std::shared_ptr<OutlineView>> lists;
    if (groupOutlineViews)
        for (auto &[type, outline] : *groupOutlineViews) lists.push_back(outline);
    if (lists.empty() && outlineView) lists.push_back(outlineView);
    return lists;
}

void QMSConnectionViewController::refreshVisibleConnectionStatuses() {
    for (auto &outline : connectionLists()) {
        std::vector<QMSConnection::Pointer> rows;
        for (int row = 0; row < outline->numberOfRows(); ++row)
            if (auto item = outline->itemAtRow(row).as<QMSConnection>(); item && item->type() != ConnectionTypeContainer)
                rows.push_back(item);
        for (auto &item : rows) outline->reloadItem(item);
    }
    if (!selectedConnection) return;
    if (auto outline = outlineViewForConnection(selectedConnection)) {
        int row = outline->rowForItem(selectedConnection);
        if (row >= 0 && row != outline->selectedRow()) outline->selectRowIndexes({row});
    }
}

void QMSConnectionViewController::updateConnectionErrorToastsShowingNewErrors(bool showNew) {
    auto window = prefsWindow();
    if (!window && isViewLoaded()) window = view()->window();
    auto visible = [&] { return window && window->isVisible(); };
    if (showNew && !visible()) return;
    // Most status changes (a connection connecting, a burst of them) cannot change the errors: the
    // scan would find exactly what it recorded last time and toast nothing.
    const std::uint64_t generation = QMSConnectionErrorStateGeneration(), treeGeneration = QMSConnectionTreeGeneration();
    std::string unknownError = QMSLocalizedString("An unknown error occurred.");
    if (lastErrorScan_ && lastErrorScan_->generation == generation && lastErrorScan_->unknownErrorText == unknownError) return;
    // The connections the scan looks at (children of the root's children, with a UUID) change
    // far less often than their statuses: their list is kept until the tree changes.
    const bool rebuilt = !lastErrorScan_ || lastErrorScan_->treeGeneration != treeGeneration;
    if (rebuilt) {
        errorScanEntries_.clear();
        std::set<std::string> uuids;
        errorScanUUIDsUnique_ = true;
        if (rootContents_)
            for (auto &container : rootContents_->children())
                for (auto &connection : container->children())
                    if (std::string uuid = stringUUIDOf(connection); !uuid.empty()) {
                        errorScanUUIDsUnique_ = uuids.insert(uuid).second && errorScanUUIDsUnique_;
                        errorScanEntries_.push_back({connection, connection->connectionStatus(), std::move(uuid), std::nullopt});
                    }
    }
    auto messageOf = [&](const ErrorScanEntry &entry) {
        std::string message = entry.record->valueForKey(ConnectionStatusKey::message).stringValue();
        return message.empty() ? unknownError : message;
    };
    auto toast = [&](const ErrorScanEntry &entry, const std::string &message) {
        if (showNew && visible()) QMSToastShow(window, QMSToastKindError, entry.connection->name() + "\n" + message);
    };
    if (!rebuilt && errorScanUUIDsUnique_) {
        // Each entry remembers what the last check recorded for it, which is what
        // presentedConnectionErrors holds under its UUID: only the entries that differ now are
        // recorded again (and toasted).
        for (auto &entry : errorScanEntries_) {
            if (!(entry.record->currentStatus() & ConnectionStatusError)) {
                if (entry.knownMessage) presentedConnectionErrors.erase(entry.uuid);
                entry.knownMessage.reset();
                continue;
            }
            std::string message = messageOf(entry);
            if (entry.knownMessage == message) continue;
            presentedConnectionErrors.set(entry.uuid, message);
            entry.knownMessage = message;
            toast(entry, message);
        }
    } else {
        foundation::Dictionary known;
        for (auto &entry : errorScanEntries_) {
            entry.knownMessage.reset();
            if (!(entry.record->currentStatus() & ConnectionStatusError)) continue;
            std::string message = messageOf(entry);
            known.set(entry.uuid, message);
            entry.knownMessage = message;
            auto shown = presentedConnectionErrors.find(entry.uuid);
            if (shown && shown->isString() && shown->stringValue() == message) continue;
            toast(entry, message);
        }
        presentedConnectionErrors = std::move(known);
    }
    lastErrorScan_ = ErrorScan{generation, treeGeneration, std::move(unknownError)};
}

// --- Selecting

void QMSConnectionViewController::rememberNavigationSelectionKind(const std::string &kind, const std::string &identifier) {
    foundation::UserDefaults::standard().set("QMSLastSelectedNavigationItem", Value(foundation::Dictionary{{"kind", kind}, {"id", identifier}}));
}

void QMSConnectionViewController::selectConnection(const QMSConnection::Pointer &item) {
    selectedManualProxyID.reset();
    if (manualProxyTable) manualProxyTable->deselectAll();
    if (!hostEditorActive && hostTestTransport && hostTestSource.lock() != item) stopHostTest();
    if (!item) {
        for (auto &outline : connectionLists()) outline->deselectAll();
        if (outlineView) outlineView->deselectAll();
        if (minusButton) minusButton->setEnabled(false);
        if (actionButton) actionButton->setEnabled(false);
    } else {
        bool actionable = !QMSIsSystemSSHItem(item) && item->status() != kOnlyUpdatingConfig;
        if (minusButton) minusButton->setEnabled(actionable);
        if (actionButton) actionButton->setEnabled(actionable);
        setMenuforConnection(item);
        auto outline = outlineViewForConnection(item);
        if (!groupScrollViews.empty()) {
            // Containers and folders by their section's type, connections by their own.
            long type = item->type() == ConnectionTypeContainer ? QMSListSectionType(item) : item->type();
            if (exclusiveGroupExpansion) {
                std::vector<long> others;
                for (auto &[key, scroll] : groupScrollViews)
                    if (key != type) others.push_back(key);
                for (long key : others) {
                    setIndependentGroup(key, false);
                    if (auto section = listSectionForType(key)) saveExpansionState(false, section);
                    if (groupOutlineViews)
                        if (auto list = groupOutlineViews->find(key); list != groupOutlineViews->end()) list->second->deselectAll();
                }
            }
            setIndependentGroup(type, true);
            if (auto section = listSectionForType(type)) saveExpansionState(true, section);
            if (groupListDocumentView) groupListDocumentView->layoutSubtreeIfNeeded();
        }
        if (outline) {
            for (auto parent = displayParentForListItem(item); parent && QMSIsConnectionFolder(parent.get()) && !QMSIsSystemSSHItem(parent);
                 parent = displayParentForListItem(parent))
                outline->expandItem(parent);
            int row = outline->rowForItem(item);
            if (row >= 0 && row != outline->selectedRow()) {
                outline->scrollRowToVisible(row);
                outline->selectRowIndexes({row});
            }
        }
    }
    selectedConnection = item;
    refreshToolbarConsoleButton();
    if (item) {
        std::string uuid = stringUUIDOf(item);
        if (!uuid.empty()) {
            foundation::UserDefaults::standard().set("QMSLastSelectedConnectionUUID", Value(uuid));
            rememberNavigationSelectionKind("connection", uuid);
        }
    }
    showConnectionDetails(item);
}

void QMSConnectionViewController::tableClicked(Object *sender) {
    auto *outline = dynamic_cast<OutlineView *>(sender);
    if (!outline) return;
    const Event *event = currentEvent();
    bool leftClick = event && (event->type == EventType::LeftMouseDown || event->type == EventType::LeftMouseUp);
    int row = outline->clickedRow();
    if (row < 0 && leftClick) {
        // A click into the empty part of a list.
        selectConnection(nullptr);
        return;
    }
    if (row < 0) row = outline->selectedRow();
    if (row < 0) return;
    Item clicked = outline->itemAtRow(row);
    auto item = clicked.as<QMSConnection>();
    if (!item) return;
    if (item->type() != ConnectionTypeContainer) {
        if (shouldConfirmEditorSwitchToConnection(item)) {
            confirmEditorSwitchToConnection(item);
        } else {
            setGroupMode(false);
            selectConnection(item);
        }
        return;
    }
    if (!QMSIsConnectionFolder(item.get())) return;
    selectConnection(nullptr);
    // Reached with the arrow keys, the folder's row stays highlighted (no connection is selected)
    // so the next key goes on from it.
    if (event && event->type == EventType::KeyDown) {
        outline->selectRowIndexes({row});
        return;
    }
    // The triangle is the outline view's own; the rest of a folder's row toggles it.
    if (!leftClick || outline->frameOfOutlineCellAtRow(row).contains(outline->convertPointFrom(event->locationInWindow, nullptr))) return;
    if (outline->isItemExpanded(clicked))
        outline->collapseItem(clicked);
    else
        outline->expandItem(clicked);
}

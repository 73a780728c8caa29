/*
 * Connects the connections pane to the sharing code: two adapters answer the share and restore
 * actions from the pane, and a service held by the pane passes its calls on to those actions.
 * Installing builds the adapters, then the actions over them, then the service that keeps both.
 * The adapters and the service refer back to the pane weakly, because a strong reference would
 * close an ownership cycle. Adapter calls that need the pane lock that reference first and, once
 * the pane is gone, give null, false or no value, or do nothing.
 */
#include "sharing/QMSConnectionPaneSharing.h"

namespace {

// A folder the user made in a list (the folders of the system's SSH hosts are not theirs).
bool isPaneUserFolder(const QMSConnection::Pointer &item) {
    return item && QMSIsConnectionFolder(item.get()) && !QMSIsSystemSSHItem(item);
}

}  // namespace

QMSConnection::Pointer QMSConnectionPaneShareAccess::rootContents() const {
    auto pane = pane_.lock();
    return pane ? pane->rootContents() : nullptr;
}

QMSConnection::Pointer QMSConnectionPaneShareAccess::displayParentForListItem(const QMSConnection::Pointer &item) const {
    auto pane = pane_.lock();
    return pane ? pane->displayParentForListItem(item) : nullptr;
}

bool QMSConnectionPaneShareAccess::isUserFolder(const QMSConnection::Pointer &item) const { return isPaneUserFolder(item); }

std::optional<std::string> QMSConnectionPaneShareAccess::appLanguageSetting() const {
    auto pane = pane_.lock();
    auto owner = pane ? pane->prefsController() : nullptr;
    auto config = owner ? owner->appConfig() : nullptr;
    if (!config) return std::nullopt;
    // Kept in a named local because asString gives a pointer into it; the text is copied out
    // before the local goes away. A setting that is not a string counts as no setting.
    const foundation::Value value = config->configForKey("appLanguage");
    if (const std::string *language = value.asString()) return *language;
    return std::nullopt;
}

std::shared_ptr<appkit::Window> QMSConnectionPaneShareAccess::paneWindow() const {
    auto pane = pane_.lock();
    if (!pane) return nullptr;
    // The preferences window wins. The view is asked for its window only once it is loaded, since
    // in AppKit merely reading a controller's view loads it.
    if (auto window = pane->prefsWindow()) return window;
    return pane->isViewLoaded() ? pane->view()->window() : nullptr;
}

QMSConnections::Pointer QMSConnectionPaneRestoreAccess::rootContents() const {
    auto pane = pane_.lock();
    return pane ? pane->rootContents() : nullptr;
}

QMSConnection::Pointer QMSConnectionPaneRestoreAccess::finishAddEditConnection(int response, ConnectionType type,
                                                                              const std::string &oldName,
                                                                              const foundation::Dictionary &config) {
    auto pane = pane_.lock();
    return pane ? pane->editing->finishAddEditConnection(response, type, oldName, config) : nullptr;
}

// Also false when the pane is gone, so a lost pane is not mistaken for a finished write.
bool QMSConnectionPaneRestoreAccess::lastConnectionWriteSucceeded() const {
    auto pane = pane_.lock();
    return pane && pane->lastConnectionWriteSucceeded;
}

QMSConnection::Pointer QMSConnectionPaneRestoreAccess::listSectionForType(long type) const {
    auto pane = pane_.lock();
    return pane ? pane->listSectionForType(type) : nullptr;
}

// The result points into the pane's own map and the lock ends on return, so use it at once and do
// not store it. Null means that the type has no entry, which differs from an empty list; find is
// used so that asking does not create one.
std::vector<QMSConnection::Pointer> *QMSConnectionPaneRestoreAccess::listChildrenForType(long type) {
    auto pane = pane_.lock();
    if (!pane) return nullptr;
    auto found = pane->listChildrenByType.find(type);
    return found != pane->listChildrenByType.end() ? &found->second : nullptr;
}

void QMSConnectionPaneRestoreAccess::registerListFolder(const std::string &folderID, const QMSConnection::Pointer &folder) {
    if (auto pane = pane_.lock()) pane->listFoldersByID[folderID] = folder;
}

bool QMSConnectionPaneRestoreAccess::isUserFolder(const QMSConnection::Pointer &item) const { return isPaneUserFolder(item); }

bool QMSConnectionPaneRestoreAccess::saveFolderLayoutForSection(const QMSConnection::Pointer &section,
                                                                const std::optional<foundation::Value> &previousLayout) {
    auto pane = pane_.lock();
    return pane && pane->saveFolderLayoutForSection(section, previousLayout);
}

void QMSConnectionPaneRestoreAccess::reloadConnectionListPreservingSelection() {
    if (auto pane = pane_.lock()) pane->reloadConnectionListPreservingSelection();
}

void QMSConnectionPaneRestoreAccess::revealFolder(long type, const QMSConnection::Pointer &folder) {
    auto pane = pane_.lock();
    if (!pane) return;
    // Comes before the lookups below, so they see the pane after this change. The type's own
    // outline is preferred, then the one the pane names for the folder; with neither, nothing is
    // expanded.
    pane->setIndependentGroup(type, true);
    std::shared_ptr<appkit::OutlineView> outline;
    if (pane->groupOutlineViews) {
        auto found = pane->groupOutlineViews->find(type);
        if (found != pane->groupOutlineViews->end()) outline = found->second;
    }
    if (!outline) outline = pane->outlineViewForConnection(folder);
    if (outline) outline->expandItem(folder);
}

void QMSConnectionPaneRestoreAccess::selectManualProxy(const std::string &proxyID) {
    auto pane = pane_.lock();
    if (!pane) return;
    // The selected id and the remembered navigation are both set before the reload, so the section
    // reloads with the new selection in place.
    pane->selectedManualProxyID = proxyID;
    pane->rememberNavigationSelectionKind("manualProxy", proxyID);
    pane->reloadManualProxySection();
}

std::shared_ptr<appkit::Window> QMSConnectionPaneRestoreAccess::paneWindow() const {
    // A temporary share adapter over the same weak pointer, so both adapters pick the window by
    // one rule.
    return QMSConnectionPaneShareAccess(pane_).paneWindow();
}

void QMSConnectionShareService::addShareActionsForConnection(const QMSConnection::Pointer &item, appkit::Menu &menu,
                                                              bool enabled) {
    actions_->addShareActionsForConnection(item, menu, enabled, pane_.lock());
}

std::shared_ptr<QMSShareActions> QMSInstallSharing(QMSConnectionViewController &pane) {
    auto self = pane.sharedAs<QMSConnectionViewController>();
    auto actions = std::make_shared<QMSShareActions>(std::make_shared<QMSConnectionPaneShareAccess>(self));
    actions->registerActions(pane);
    auto restore = std::make_shared<QMSShareRestoreActions>(std::make_shared<QMSConnectionPaneRestoreAccess>(self));
    restore->registerActions(pane);
    // Replaces the service the pane had before. The service shares ownership of both action
    // objects, so they live on when the caller drops the returned pointer.
    pane.sharing = std::make_shared<QMSConnectionShareService>(actions, restore, self);
    return actions;
}

void QMSInstallSharingOnConnectionPanes() {
    QMSConnectionViewController::setSharingFactory([](QMSConnectionViewController &pane) -> std::shared_ptr<QMSConnectionSharing> {
        // The call has already stored the service in pane.sharing; the factory returns that same
        // object, not a second one.
        QMSInstallSharing(pane);
        return pane.sharing;
    });
}

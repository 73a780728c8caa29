#include "sharing/QMSConnectionPaneSharing.h"

QMSConnection::Pointer QMSConnectionPaneShareAccess::rootContents() const {
    auto pane = pane_.lock();
    return pane ? pane->rootContents() : nullptr;
}

QMSConnection::Pointer QMSConnectionPaneShareAccess::displayParentForListItem(const QMSConnection::Pointer &item) const {
    auto pane = pane_.lock();
    return pane ? pane->displayParentForListItem(item) : nullptr;
}

bool QMSConnectionPaneShareAccess::isUserFolder(const QMSConnection::Pointer &item) const {
    return item && QMSIsConnectionFolder(item.get()) && !QMSIsSystemSSHItem(item);
}

std::optional<std::string> QMSConnectionPaneShareAccess::appLanguageSetting() const {
    auto pane = pane_.lock();
    auto owner = pane ? pane->prefsController() : nullptr;
    auto config = owner ? owner->appConfig() : nullptr;
    if (!config) return std::nullopt;
    const foundation::Value value = config->configForKey("appLanguage");
    if (const std::string *language = value.asString()) return *language;
    return std::nullopt;
}

std::shared_ptr<appkit::Window> QMSConnectionPaneShareAccess::paneWindow() const {
    auto pane = pane_.lock();
    if (!pane) return nullptr;
    if (auto window = pane->prefsWindow()) return window;
    return pane->isViewLoaded() ? pane->view()->window() : nullptr;
}

void QMSConnectionShareService::addShareActionsForConnection(const QMSConnection::Pointer &item, appkit::Menu &menu,
                                                              bool enabled) {
    actions_->addShareActionsForConnection(item, menu, enabled, pane_.lock());
}

std::shared_ptr<QMSShareActions> QMSInstallSharing(QMSConnectionViewController &pane) {
    auto self = pane.sharedAs<QMSConnectionViewController>();
    auto actions = std::make_shared<QMSShareActions>(std::make_shared<QMSConnectionPaneShareAccess>(self));
    actions->registerActions(pane);
    pane.sharing = std::make_shared<QMSConnectionShareService>(actions, self);
    return actions;
}

void QMSInstallSharingOnConnectionPanes() {
    QMSConnectionViewController::setSharingFactory([](QMSConnectionViewController &pane) -> std::shared_ptr<QMSConnectionSharing> {
        QMSInstallSharing(pane);
        return pane.sharing;
    });
}

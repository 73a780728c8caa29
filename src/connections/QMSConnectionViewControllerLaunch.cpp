// The launch points of the list's menus: remote consoles, SFTP browsers (one per connection,
// embedded as a tab of the console pane unless detached), the proxy browser of a SOCKS proxy and
// the local console.

#include "connections/QMSConnectionViewController.h"
#include "model/QMSLocalization.h"
#include "platform/foundation/Format.h"

using namespace appkit;

namespace {

// One SFTP browser per key: the connection's "UUID", else its address while it lives.
std::string sftpKeyFor(const QMSConnection::Pointer &connection) {
    const foundation::Value uuid = connection->storedConfigForKey(ConnectionConfigKey::UUID);
    if (!uuid.isNull()) return uuid.stringValue();
    return foundation::QMSFormat("%p", static_cast<const void *>(connection.get()));
}

}  // namespace

void QMSConnectionViewController::contextOpenConsoleOnRight(Object *sender) {
    if (auto connection = QMSRepresentedConnection(sender)) consoles->openConsoleForConnection(connection, true);
}

void QMSConnectionViewController::contextOpenConsole(Object *sender) {
    if (auto connection = QMSRepresentedConnection(sender)) consoles->openConsoleForConnection(connection, false);
}

void QMSConnectionViewController::contextOpenSFTP(Object *sender) {
    auto connection = QMSRepresentedConnection(sender);
    if (!supportsConnectionContextMenu(connection)) return;
    if (requiresProtectedConsoleAuthenticationForConnection(connection)) {
        const std::string name = connection->name().empty() ? QMSLocalizedString("Host") : connection->name();
        std::weak_ptr<QMSConnectionViewController> weakSelf = sharedAs<QMSConnectionViewController>();
        appLock()->authorizeConsoleOrSFTPForConnection(
            connection, prefsWindow(), foundation::QMSFormat(QMSLocalizedString("To open SFTP for %@"), name),
            [weakSelf, connection](bool authorized) {
                auto self = weakSelf.lock();
                if (!self || !authorized || !self->supportsConnectionContextMenu(connection)) return;
                self->openSFTPForConnection(connection);
            });
        return;
    }
    openSFTPForConnection(connection);
}

void QMSConnectionViewController::openSFTPForConnection(const QMSConnection::Pointer &connection) {
    const std::string key = sftpKeyFor(connection);
    auto existing = sftpWindows.find(key);
    if (existing == sftpWindows.end()) {
        createEmbeddedSFTPForConnection(connection, key);
        return;
    }
    if (embeddedConsoleTabs) {
        const auto &tabs = embeddedConsoleTabs->tabViewItems();
        for (size_t i = 0; i < tabs.size(); ++i) {
            if (tabs[i]->identifier() != key) continue;
            showEmbeddedConsolePane();
            embeddedConsoleTabs->selectTabViewItemAt(int(i));
            return;
        }
    }
    consoles->showSFTPWindow(*existing->second);
}

void QMSConnectionViewController::createEmbeddedSFTPForConnection(const QMSConnection::Pointer &connection, const std::string &key) {
    if (sftpWindows.contains(key)) return;
    auto browser = consoles->makeEmbeddedSFTP(connection);
    if (!browser) return;
    sftpWindows[key] = browser;
    showEmbeddedConsolePane();
    if (!embeddedConsoleTabs) return;
    auto tab = std::make_shared<TabViewItem>(key);
    tab->setLabel(foundation::QMSFormat("SFTP · %@", connection->name()));
    tab->setView(consoles->sftpEmbeddedView(*browser));
    embeddedConsoleTabs->addTabViewItem(tab);
    embeddedConsoleTabs->selectTabViewItemAt(int(embeddedConsoleTabs->tabViewItems().size()) - 1);
}

void QMSConnectionViewController::contextOpenProxyBrowser(Object *sender) {
    auto connection = QMSRepresentedConnection(sender);
    if (!connection || connection->type() != ConnectionTypeSOCKSProxy ||
        (connection->status() & (ConnectionStatusInvalid | ConnectionStatusUpdatingConfig)))
        return;
    auto owner = prefsController();
    if (auto controller = owner ? owner->controller() : nullptr) controller->openProxyBrowserForSOCKSConnection(connection);
}

void QMSConnectionViewController::openLocalConsole(Object *sender) {
    auto *item = dynamic_cast<MenuItem *>(sender);
    auto *view = dynamic_cast<View *>(sender);
    const long tag = item ? item->tag() : view ? view->tag() : 0;
    openLocalConsoleEmbedded(tag == 1);
}

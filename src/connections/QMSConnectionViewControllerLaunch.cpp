// The launch points of the list's menus: remote consoles, SFTP browsers (one per connection,
// embedded as a tab of the console pane unless detached), the proxy browser of a SOCKS proxy and
// the local console (reused while one is open), closing embedded browsers and forgetting detached
// ones whose window closed, and bringing the console pane back.

#include <algorithm>

#include "connections/QMSConnectionViewController.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Identifiers.h"

using namespace appkit;

namespace {

// One SFTP browser per key: the connection's "UUID", else its address while it lives.
std::string sftpKeyFor(const QMSConnection::Pointer &connection) {
    const foundation::Value uuid = connection->storedConfigForKey(ConnectionConfigKey::UUID);
    if (!uuid.isNull()) return uuid.stringValue();
    return foundation::QMSFormat("%p", static_cast<const void *>(connection.get()));
}

std::string uuidOf(const QMSConnection::Pointer &connection) {
    return connection ? connection->storedConfigForKey(ConnectionConfigKey::UUID).stringValue() : std::string();
}

// Brings a console's or browser's own window forward with the application.
void bringForward(const std::shared_ptr<Window> &window) {
    if (!window) return;
    Application::shared().activate(true);
    window->makeKeyAndOrderFront();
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

// --- SFTP browsers closing

void QMSConnectionViewController::closeEmbeddedSFTP(Object &browser) {
    consoles->closeSFTPEmbedded(browser);
    std::set<std::string> keys;
    std::erase_if(sftpWindows, [&](const auto &entry) {
        if (entry.second.get() != &browser) return false;
        keys.insert(entry.first);
        return true;
    });
    if (embeddedConsoleTabs) {
        const auto tabs = embeddedConsoleTabs->tabViewItems();
        for (const auto &tab : tabs)
            if (keys.contains(tab->identifier())) embeddedConsoleTabs->removeTabViewItem(tab);
    }
    consoles->refreshEmbeddedConsoleTabStrip();
    if (embeddedConsoleTabCount() == 0 && !embeddedConsolePaneHidden()) showConnectionDetails(selectedConnection);
}

void QMSConnectionViewController::observeDetachedSFTPWindow(const Window &window) {
    std::weak_ptr<QMSConnectionViewController> weakSelf = sharedAs<QMSConnectionViewController>();
    sftpWindowCloseObservers[&window] = foundation::NotificationCenter::defaultCenter().addObserver(
        kWindowWillCloseNotification, &window, [weakSelf](const foundation::Notification &note) {
            if (auto self = weakSelf.lock()) self->sftpWindowDidClose(note);
        });
}

void QMSConnectionViewController::sftpWindowDidClose(const foundation::Notification &note) {
    sftpWindowCloseObservers.erase(note.object);
    std::erase_if(sftpWindows, [&](const auto &entry) {
        auto window = entry.second ? consoles->sftpWindow(*entry.second) : nullptr;
        return window && window.get() == note.object;
    });
}

// --- Local console

std::shared_ptr<TabViewItem> QMSConnectionViewController::firstEmbeddedConsoleForConnection(const QMSConnection::Pointer &connection,
                                                                                            bool local) const {
    if (!embeddedConsoleTabs) return nullptr;
    for (const auto &tab : embeddedConsoleTabs->tabViewItems()) {
        auto found = embeddedConsolesByUUID.find(tab->identifier());
        if (found != embeddedConsolesByUUID.end() && found->second && consoleBelongsTo(*found->second, connection, local)) return tab;
    }
    return nullptr;
}

std::shared_ptr<Object> QMSConnectionViewController::firstWindowConsoleForConnection(const QMSConnection::Pointer &connection,
                                                                                   bool local) const {
    for (const auto &window : Application::shared().orderedWindows())
        for (const auto &console : consoleWindows)
            if (console && consoles->consoleWindow(*console) == window && consoleBelongsTo(*console, connection, local)) return console;
    return nullptr;
}

bool QMSConnectionViewController::consoleBelongsTo(const Object &console, const QMSConnection::Pointer &connection, bool local) const {
    if (local && consoles->isLocalConsole(console)) return true;
    if (!connection) return false;
    auto source = consoleSourceConnection(console);
    return source && (source == connection || (!uuidOf(source).empty() && uuidOf(source) == uuidOf(connection)));
}

void QMSConnectionViewController::openLocalConsoleEmbedded(bool embedded, const std::shared_ptr<TabViewItem> &afterTab) {
    if (!afterTab) {
        if (embedded) {
            if (auto tab = firstEmbeddedConsoleForConnection(nullptr, true)) {
                showEmbeddedConsolePane();
                embeddedConsoleTabs->selectTabViewItemWithIdentifier(tab->identifier());
                consoles->focusEmbeddedConsole(*embeddedConsolesByUUID.at(tab->identifier()));
                return;
            }
        }
        if (auto console = firstWindowConsoleForConnection(nullptr, true)) {
            bringForward(consoles->consoleWindow(*console));
            return;
        }
    }
    auto appConfig = prefsController() ? prefsController()->appConfig() : nullptr;
    const foundation::Value appearance = appConfig ? appConfig->configForKey(QMSConsoleAppearanceKey) : foundation::Value();
    foundation::Dictionary configuration;
    configuration.set("local", true);
    configuration.set("title", QMSLocalizedString("Local Console"));
    configuration.set(QMSConsoleAppearanceKey, appearance.isString() ? appearance.stringValue() : std::string("auto"));
    auto window = prefsWindow();
    auto console = consoles->makeConsole(configuration, embedded, window ? window->screen() : nullptr);
    if (!console) return;
    if (!embedded) {
        consoleWindows.insert(console);
        consoles->openConsole(*console, false);
        return;
    }
    const std::string key = foundation::makeUUID();
    embeddedConsolesByUUID[key] = console;
    showEmbeddedConsolePane();
    if (!embeddedConsoleTabs) return;
    auto tab = std::make_shared<TabViewItem>(key);
    tab->setLabel(configuration.string("title"));
    tab->setView(consoles->consoleTerminalView(*console));
    const auto &tabs = embeddedConsoleTabs->tabViewItems();
    auto anchor = std::find(tabs.begin(), tabs.end(), afterTab);
    if (afterTab && anchor != tabs.end())
        embeddedConsoleTabs->insertTabViewItem(tab, size_t(anchor - tabs.begin()) + 1);
    else
        embeddedConsoleTabs->addTabViewItem(tab);
    embeddedConsoleTabs->selectTabViewItemWithIdentifier(key);
    consoles->openConsole(*console, true);
}

// --- Show Right Console

void QMSConnectionViewController::showExistingRightConsole(Object *) {
    if (embeddedConsoleTabCount() < 1) return;
    showEmbeddedConsolePane();
    refreshToolbarConsoleButton();
    auto selected = embeddedConsoleTabs ? embeddedConsoleTabs->selectedTabViewItem() : nullptr;
    auto found = selected ? embeddedConsolesByUUID.find(selected->identifier()) : embeddedConsolesByUUID.end();
    if (found == embeddedConsolesByUUID.end() || !found->second) return;
    // The focus waits for the current event: the click that chose the command would take it back.
    std::weak_ptr<QMSConnectionViewController> weakSelf = sharedAs<QMSConnectionViewController>();
    std::weak_ptr<Object> weakConsole = found->second;
    foundation::DispatchQueue::main().async([weakSelf, weakConsole] {
        auto self = weakSelf.lock();
        auto console = weakConsole.lock();
        if (!self || !console || self->embeddedConsolePaneHidden() || !self->embeddedConsoleTabs) return;
        auto tab = self->embeddedConsoleTabs->selectedTabViewItem();
        auto shown = tab ? self->embeddedConsolesByUUID.find(tab->identifier()) : self->embeddedConsolesByUUID.end();
        if (shown != self->embeddedConsolesByUUID.end() && shown->second == console) self->consoles->focusEmbeddedConsole(*console);
    });
}

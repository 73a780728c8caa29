// The launch points of the list's menus: remote consoles, SFTP browsers (one per connection,
// embedded as a tab of the console pane unless detached), the proxy browser of a SOCKS proxy and
// the local console (reused while one is open), closing embedded browsers and forgetting detached
// ones whose window closed, and bringing the console pane back.

#include <algorithm>
#include <cstdint>
#include <string>

#include "connections/QMSConnectionViewController.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Identifiers.h"

using namespace appkit;

namespace {

// One SFTP browser per key: the connection's "UUID", else (none, empty or not a string) its
// address, which the browser keeps alive with the connection it holds.
std::string sftpKeyFor(const QMSConnection::Pointer &connection) {
    const foundation::Value uuid = connection->storedConfigForKey(ConnectionConfigKey::UUID);
    if (uuid.isString() && !uuid.stringValue().empty()) return uuid.stringValue();
    // Formatted here: a pointer handed to QMSFormat would become a boolean, the same for all.
    return "connection@" + std::to_string(reinterpret_cast<std::uintptr_t>(connection.get()));
}

// A missing connection and a missing UUID both give an empty string, so callers must not take two
// empty results as a match; consoleBelongsTo tests for that.
std::string uuidOrEmpty(const QMSConnection::Pointer &connection) {
    return connection ? connection->storedConfigForKey(ConnectionConfigKey::UUID).stringValue() : std::string();
}

// Brings a console's or browser's own window forward with the application.
void bringForward(const std::shared_ptr<Window> &window) {
    // The application is activated first, then the window takes the keyboard focus. The last call
    // puts it in front even if the activation has not taken effect yet. A missing window is
    // ignored.
    if (!window) return;
    Application::shared().activate(true);
    window->makeKeyAndOrderFront();
    window->orderFrontRegardless();
}

}  // namespace

// Nothing happens if the sender represents no connection. This command and contextOpenConsole
// differ only in the last argument.
void QMSConnectionViewController::contextOpenConsoleOnRight(Object *sender) {
    if (auto connection = QMSRepresentedConnection(sender)) consoles->openConsoleForConnection(connection, true);
}

void QMSConnectionViewController::contextOpenConsole(Object *sender) {
    if (auto connection = QMSRepresentedConnection(sender)) consoles->openConsoleForConnection(connection, false);
}

// Opens the browser at once, or for a protected connection only after the user has been
// authorized. The prompt answers through a callback, so the method returns while the question is
// still open.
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
                // Checked again after the wait: the pane may be gone, the user may have refused,
                // or the connection may no longer support the command. The captured pointer keeps
                // the connection itself alive until then.
                if (!self || !authorized || !self->supportsConnectionContextMenu(connection)) return;
                self->openSFTPForConnection(connection);
            });
        return;
    }
    openSFTPForConnection(connection);
}

// Keeps to one browser per key. Without an entry it creates an embedded one; an entry with a tab
// has that tab selected; an entry without a tab is taken as detached and its window is shown.
void QMSConnectionViewController::openSFTPForConnection(const QMSConnection::Pointer &connection) {
    const std::string key = sftpKeyFor(connection);
    auto existing = sftpWindows.find(key);
    if (existing == sftpWindows.end()) {
        createEmbeddedSFTPForConnection(connection, key);
        return;
    }
    // The index is -1 both when there is no tab view and when the browser is in none of its tabs,
    // so both cases go on to the window below.
    if (const int index = embeddedConsoleTabs ? embeddedConsoleTabs->indexOfTabViewItemWithIdentifierObject(existing->second.get()) : -1;
        index >= 0) {
        showEmbeddedConsolePane();
        embeddedConsoleTabs->selectTabViewItemAt(index);
        return;
    }
    consoles->showSFTPWindow(*existing->second);
}

void QMSConnectionViewController::createEmbeddedSFTPForConnection(const QMSConnection::Pointer &connection, const std::string &key) {
    // Repeats the caller's test, because a second browser under the same key would replace the
    // first in the map.
    if (sftpWindows.contains(key)) return;
    auto browser = consoles->makeEmbeddedSFTP(connection);
    if (!browser) return;
    sftpWindows[key] = browser;
    showEmbeddedConsolePane();
    if (!embeddedConsoleTabs) return;
    auto tab = std::make_shared<TabViewItem>(key);
    // The tab is identified by the browser object itself; openSFTPForConnection and
    // closeEmbeddedSFTP find the tab by comparing this pointer, not by the key.
    tab->setIdentifierObject(browser);
    tab->setLabel(foundation::QMSFormat("SFTP · %@", connection->name()));
    tab->setView(consoles->sftpEmbeddedView(*browser));
    embeddedConsoleTabs->addTabViewItem(tab);
    // The new tab was appended, so it is the last one: with four tabs its index is 3.
    embeddedConsoleTabs->selectTabViewItemAt(int(embeddedConsoleTabs->tabViewItems().size()) - 1);
}

void QMSConnectionViewController::contextOpenProxyBrowser(Object *sender) {
    auto connection = QMSRepresentedConnection(sender);
    // The status is a set of bits, so either of the two named here is enough to block the command,
    // whatever other bits are set.
    if (!connection || connection->type() != ConnectionTypeSOCKSProxy ||
        (connection->status() & (ConnectionStatusInvalid | ConnectionStatusUpdatingConfig)))
        return;
    // The owner or its controller may be missing; the command then does nothing.
    auto owner = prefsController();
    if (auto controller = owner ? owner->controller() : nullptr) controller->openProxyBrowserForSOCKSConnection(connection);
}

// The sender may be a menu item or a view. Tag 1 asks for the embedded console; another tag, or a
// sender of neither kind (tag 0), asks for one in its own window.
void QMSConnectionViewController::openLocalConsole(Object *sender) {
    auto *item = dynamic_cast<MenuItem *>(sender);
    auto *view = dynamic_cast<View *>(sender);
    const long tag = item ? item->tag() : view ? view->tag() : 0;
    openLocalConsoleEmbedded(tag == 1);
}

// --- SFTP browsers closing

void QMSConnectionViewController::closeEmbeddedSFTP(Object &browser) {
    // The browser is closed first, while the map and the tab still refer to it. Then its map entry
    // goes, so that the next request for the connection creates a new browser, and then its tab.
    consoles->closeSFTPEmbedded(browser);
    std::erase_if(sftpWindows, [&](const auto &entry) { return entry.second.get() == &browser; });
    if (embeddedConsoleTabs) {
        // This has to be a copy, because removing a tab changes the tab view's own list during the
        // loop. The copy also keeps the removed tab, and through it the browser, alive until the
        // loop is done.
        const auto tabs = embeddedConsoleTabs->tabViewItems();
        for (const auto &tab : tabs)
            if (tab->identifierObject().get() == &browser) embeddedConsoleTabs->removeTabViewItem(tab);
    }
    consoles->refreshEmbeddedConsoleTabStrip();
    // Comes after the removal, since it counts the tabs that are left.
    showDetailsWhenNoConsoleTabLeft();
}

void QMSConnectionViewController::showDetailsWhenNoConsoleTabLeft() {
    // Closing the consoles while the pane is torn down (also from its destructor) rebuilds nothing.
    if (tornDown_) return;
    // Returns to the details of the selected connection when the last tab is gone and the console
    // pane still shows. If the pane is already hidden, the detail area is in use and is left
    // alone.
    if (embeddedConsoleTabCount() == 0 && !embeddedConsolePaneHidden()) showConnectionDetails(selectedConnection);
}

// Registers for the closing of this one window and stores the observer under the window's address,
// the same pointer the notification later carries. The weak pointer keeps the registration from
// holding the pane alive.
void QMSConnectionViewController::observeDetachedSFTPWindow(const Window &window) {
    std::weak_ptr<QMSConnectionViewController> weakSelf = sharedAs<QMSConnectionViewController>();
    sftpWindowCloseObservers[&window] = foundation::NotificationCenter::defaultCenter().addObserver(
        kWindowWillCloseNotification, &window, [weakSelf](const foundation::Notification &note) {
            if (auto self = weakSelf.lock()) self->sftpWindowDidClose(note);
        });
}

void QMSConnectionViewController::sftpWindowDidClose(const foundation::Notification &note) {
    sftpWindowCloseObservers.erase(note.object);
    // The notification names the window but not the browser, so the entry is found by asking for
    // the window of every browser. One without a window does not match and stays. After this,
    // opening SFTP for the connection creates a new browser.
    std::erase_if(sftpWindows, [&](const auto &entry) {
        auto window = entry.second ? consoles->sftpWindow(*entry.second) : nullptr;
        return window && window.get() == note.object;
    });
}

// --- Local console

std::shared_ptr<TabViewItem> QMSConnectionViewController::firstEmbeddedConsoleForConnection(const QMSConnection::Pointer &connection,
                                                                                            bool local) const {
    // Returns the first match in tab order, or null when there is no tab view or no match.
    if (!embeddedConsoleTabs) return nullptr;
    for (const auto &tab : embeddedConsoleTabs->tabViewItems())
        if (auto object = tab->identifierObject(); object && consoleBelongsTo(*object, connection, local)) return tab;
    return nullptr;
}

std::shared_ptr<Object> QMSConnectionViewController::firstWindowConsoleForConnection(const QMSConnection::Pointer &connection,
                                                                                   bool local) const {
    // Goes through the application's windows from front to back, so of several matching consoles
    // the frontmost is returned; the collection of consoles alone would not tell which that is.
    for (const auto &window : Application::shared().orderedWindows())
        for (const auto &console : consoleWindows)
            if (console && consoles->consoleWindow(*console) == window && consoleBelongsTo(*console, connection, local)) return console;
    return nullptr;
}

// Decides in a fixed order. A local console matches when one is asked for, without needing a
// connection. Otherwise both sides need a connection: two system SSH items are compared by name
// alone, and the rest match as the same object or by equal UUIDs.
bool QMSConnectionViewController::consoleBelongsTo(const Object &console, const QMSConnection::Pointer &connection, bool local) const {
    if (local && consoles->isLocalConsole(console)) return true;
    if (!connection) return false;
    auto source = consoleSourceConnection(console);
    if (!source) return false;
    if (QMSIsSystemSSHItem(connection) && QMSIsSystemSSHItem(source)) return source->name() == connection->name();
    // The UUID must not be empty: two connections without one would both give "" and count as the
    // same.
    return source == connection || (!uuidOrEmpty(source).empty() && uuidOrEmpty(source) == uuidOrEmpty(connection));
}

// Brings up a console that is already open and returns true if it found one, so that the caller
// creates none. An embedded request looks at the tabs first and then also accepts a console in its
// own window; a request for a window does not look at the tabs.
bool QMSConnectionViewController::showOpenConsoleForConnection(const QMSConnection::Pointer &connection, bool local, bool embedded) {
    if (embedded)
        if (auto tab = firstEmbeddedConsoleForConnection(connection, local)) {
            showEmbeddedConsolePane();
            embeddedConsoleTabs->selectTabViewItemAt(embeddedConsoleTabs->indexOfTabViewItemWithIdentifierObject(tab->identifierObject().get()));
            consoles->focusEmbeddedConsole(*tab->identifierObject());
            return true;
        }
    auto console = firstWindowConsoleForConnection(connection, local);
    if (console) bringConsoleWindowForward(*console);
    return console != nullptr;
}

// Falls back to "auto" when there is no configuration or the stored value is not a string. A
// stored string is passed on unchecked.
std::string QMSConnectionViewController::consoleAppearance() const {
    auto appConfig = prefsController() ? prefsController()->appConfig() : nullptr;
    const foundation::Value appearance = appConfig ? appConfig->configForKey(QMSConsoleAppearanceKey) : foundation::Value();
    return appearance.isString() ? appearance.stringValue() : std::string("auto");
}

void QMSConnectionViewController::bringConsoleWindowForward(const Object &console) { bringForward(consoles->consoleWindow(console)); }

void QMSConnectionViewController::addEmbeddedConsoleTab(const std::shared_ptr<Object> &console, const std::string &key, const std::string &label,
                                                        const std::shared_ptr<TabViewItem> &afterTab) {
    // showExistingRightConsole tells consoles from SFTP browsers by this map, so an embedded
    // console has to be entered here.
    embeddedConsolesByUUID[key] = console;
    showEmbeddedConsolePane();
    if (!embeddedConsoleTabs) return;
    auto tab = std::make_shared<TabViewItem>(key);
    tab->setIdentifierObject(console);
    tab->setLabel(label);
    auto terminal = consoles->consoleTerminalView(*console);
    // A screen reader names the console after its tab.
    if (terminal) terminal->setAccessibilityLabel(label);
    tab->setView(terminal);
    const auto &tabs = embeddedConsoleTabs->tabViewItems();
    // The new tab goes directly behind afterTab: if that is at index 1, the new one is inserted at
    // 2. If afterTab is null or no longer among the tabs, the new tab goes to the end.
    auto anchor = std::find(tabs.begin(), tabs.end(), afterTab);
    if (afterTab && anchor != tabs.end())
        embeddedConsoleTabs->insertTabViewItem(tab, size_t(anchor - tabs.begin()) + 1);
    else
        embeddedConsoleTabs->addTabViewItem(tab);
    // The position depends on the branch taken above, so the index is looked up by the console
    // object. The console is opened last, once its view is in the selected tab.
    embeddedConsoleTabs->selectTabViewItemAt(embeddedConsoleTabs->indexOfTabViewItemWithIdentifierObject(console.get()));
    consoles->refreshEmbeddedConsoleTabStrip();
    consoles->openConsole(*console, true);
}

// Without afterTab, an open local console is brought up instead of creating another. A given
// afterTab skips that search and creates a new console next to that tab.
void QMSConnectionViewController::openLocalConsoleEmbedded(bool embedded, const std::shared_ptr<TabViewItem> &afterTab) {
    if (!afterTab && showOpenConsoleForConnection(nullptr, true, embedded)) return;
    foundation::Dictionary configuration;
    configuration.set("local", true);
    configuration.set("title", QMSLocalizedString("Local Console"));
    configuration.set(QMSConsoleAppearanceKey, consoleAppearance());
    auto window = prefsWindow();
    auto console = consoles->makeConsole(configuration, embedded, window ? window->screen() : nullptr);
    if (!console) return;
    if (!embedded) {
        // Consoles with their own window are kept in this collection, which
        // firstWindowConsoleForConnection searches; without the entry the next request would open
        // a second one.
        consoleWindows.insert(console);
        consoles->openConsole(*console, false);
        return;
    }
    // A local console has no connection whose UUID could serve as its key, so it gets a fresh one
    // and several can stand side by side in the map.
    addEmbeddedConsoleTab(console, foundation::makeUUID(), configuration.string("title"), afterTab);
}

// --- Show Right Console

void QMSConnectionViewController::showExistingRightConsole(Object *) {
    // With no tab to show, the pane is left as it is.
    if (embeddedConsoleTabCount() < 1) return;
    showEmbeddedConsolePane();
    refreshToolbarConsoleButton();
    // The selected tab's console; an SFTP browser's tab has none.
    auto selectedConsole = [](const QMSConnectionViewController &pane) -> std::shared_ptr<Object> {
        // The pane comes in as a parameter instead of being captured, because the lambda is copied
        // into the queued block below, which may run after the pane is gone.
        auto tab = pane.embeddedConsoleTabs ? pane.embeddedConsoleTabs->selectedTabViewItem() : nullptr;
        auto object = tab ? tab->identifierObject() : nullptr;
        const bool console = object && std::ranges::any_of(pane.embeddedConsolesByUUID, [&](const auto &entry) { return entry.second == object; });
        return console ? object : nullptr;
    };
    auto console = selectedConsole(*this);
    if (!console) return;
    // The focus waits for the current event: the click that chose the command would take it back.
    std::weak_ptr<QMSConnectionViewController> weakSelf = sharedAs<QMSConnectionViewController>();
    std::weak_ptr<Object> weakConsole = console;
    foundation::DispatchQueue::main().async([weakSelf, weakConsole, selectedConsole] {
        auto self = weakSelf.lock();
        auto console = weakConsole.lock();
        // Between queuing and running, the pane may have been hidden or another tab selected. The
        // focus moves only if the same console is still the selected one.
        if (!self || !console || self->embeddedConsolePaneHidden()) return;
        if (selectedConsole(*self) == console) self->consoles->focusEmbeddedConsole(*console);
    });
}

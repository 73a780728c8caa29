// The list's context menus by kind and status, the row action menu, the list options with their
// defaults and effects, and the launch points (SFTP tabs, the app lock's prompt, the proxy
// browser) over recording doubles.

#include <filesystem>

#include <gtest/gtest.h>

#include "connections/QMSConnectionViewController.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Identifiers.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/system/Workspace.h"
#include "support/AppKitDriver.h"
#include "support/ControllerPaneSupport.h"
#include "support/FakeDesktopApplications.h"
#include "support/QMSControllerTestSupport.h"
#include "support/TempHome.h"
#include "tunnel/QMSConnectionProcess.h"
#include "ViewTestSupport.h"

using namespace appkit;
using controller_test::runnerOf;
using foundation::Dictionary;

namespace {

// The whole status word: the state half, then the synchronisation half (which a stored state keeps).
void setWord(const QMSConnection::Pointer &c, ConnectionStatus status) {
    // Two calls because the halves are set apart: for idle plus updating, the first passes the
    // state bits and the second the updating bit. A plain state passes no synchronisation bits in
    // the second call, which has to clear flags left by an earlier case; the host menu test counts
    // on that when it goes from updating back to idle.
    c->setStatus(status & ConnectionStatusStateMask);
    c->setStatus(status & ~ConnectionStatusStateMask);
}

// "Title" for an enabled item, "(Title)" for a disabled one, "-" for a separator.
std::vector<std::string> dump(const Menu &menu, size_t from = 0) {
    // Items before the given index are skipped, which is how the row action menu test passes over
    // the button's own item. An index at or past the end gives an empty list.
    std::vector<std::string> out;
    for (size_t i = from; i < menu.items().size(); ++i) {
        const auto &item = *menu.items()[i];
        // Separators are handled before the title is read, so they are not looked up in the
        // language tables.
        if (item.isSeparatorItem()) {
            out.push_back("-");
            continue;
        }
        // The table check after this is non-fatal, so an unknown title is reported while the full
        // list is still returned and compared.
        out.push_back(item.isEnabled() ? item.title() : "(" + item.title() + ")");
        // A title the language tables don't know stays English in every language.
        EXPECT_TRUE(QMSLocalizedInterfaceValueForKey(item.title(), QMSDefaultLocalizationTable))
            << "\"" << item.title() << "\" is not in the language tables";
    }
    return out;
}

// An SFTP browser: its own window once detached, and whether it was told to end embedded.
class Browser : public Object {
public:
    // Null means the browser still lives in a tab; a test detaches it by assigning a window here.
    std::shared_ptr<Window> window;
    bool closedEmbedded = false;
};

// A console: how it was made, and what it was told.
class MenuConsole : public Object {
public:
    // Kept whole, so a test can compare every key the pane put in.
    Dictionary configuration;
    bool local = false, embedded = false;
    int opens = 0, focuses = 0;
    // Null for an embedded console, so code must check how the console was made before using it.
    std::shared_ptr<Window> window;
};

// Lets a test pretend that an editor fills the detail pane, the condition under which the pane
// offers no context menu.
class MenuEditingDouble : public QMSNoConnectionEditing {
public:
    bool editorOpen = false;
    bool isDetailEditorActive() const override { return editorOpen; }
};

// Adds one fixed item and hands the enabled flag straight through, so the dumped menu shows what
// the pane decided about sharing for that status.
class SharingDouble : public QMSNoConnectionSharing {
public:
    void addShareActionsForConnection(const QMSConnection::Pointer &, Menu &menu, bool enabled) override {
        menu.addItemWithTitle("Generate Share QR Code")->setEnabled(enabled);
    }
};

// The console service over the pane's own tab view: consoles and browsers are recording objects,
// a console for a window gets a window of its own.
class MenuConsolesDouble : public QMSNoConnectionConsoles {
public:
    // Plain pointer back to the pane this double is given to. SetUp fills it in before any test
    // runs, because the tab count and showing the pane both go through it.
    QMSConnectionViewController *pane = nullptr;
    // Cleared when the pane is shown; a test sets it again to act as if the console pane had been
    // hidden afterwards.
    bool paneHidden = true;
    // The first number counts SFTP browsers only; consoles are counted by the size of
    // madeConsoles.
    int made = 0, stripRefreshes = 0;
    // Addresses are stored for identity checks only and don't keep the browsers alive.
    std::vector<const Object *> windowsShown;
    std::vector<std::pair<QMSConnection::Pointer, bool>> consolesOpened;
    std::vector<std::shared_ptr<MenuConsole>> madeConsoles;
    std::vector<const void *> duplicatesForwarded;
    // Counts tabs of both kinds, SFTP and console, and is zero until the first showing has made
    // the tab view.
    int embeddedConsoleTabCount() const override {
        return pane->embeddedConsoleTabs ? int(pane->embeddedConsoleTabs->tabViewItems().size()) : 0;
    }
    bool embeddedConsolePaneHidden() const override { return paneHidden; }
    void openConsoleForConnection(const QMSConnection::Pointer &c, bool embedded) override { consolesOpened.push_back({c, embedded}); }
    // The tab view is made once and kept, so showing the pane again doesn't lose the tabs already
    // in it.
    void showEmbeddedConsolePane() override {
        if (!pane->embeddedConsoleTabs) pane->embeddedConsoleTabs = std::make_shared<TabView>();
        paneHidden = false;
    }
    std::shared_ptr<Object> makeEmbeddedSFTP(const QMSConnection::Pointer &) override {
        ++made;
        return std::make_shared<Browser>();
    }
    std::shared_ptr<View> sftpEmbeddedView(Object &) override { return View::make({0, 0, 10, 10}); }
    void showSFTPWindow(Object &browser) override { windowsShown.push_back(&browser); }
    std::shared_ptr<Window> sftpWindow(const Object &browser) const override { return static_cast<const Browser &>(browser).window; }
    // There is no separate flag: a browser counts as embedded exactly while it has no window, so
    // giving it one changes this answer at once.
    bool isEmbeddedSFTP(const Object &browser) const override { return !static_cast<const Browser &>(browser).window; }
    // Only records the call. Taking the tab and the map entries away is left to the pane, which is
    // what the closing tests check.
    void closeSFTPEmbedded(Object &browser) override { static_cast<Browser &>(browser).closedEmbedded = true; }
    void refreshEmbeddedConsoleTabStrip() override { ++stripRefreshes; }
    // Whether the console is local comes from the configuration's "local" key, so a pane that
    // forgot to set it would get a console that doesn't count as local. The requested screen is
    // ignored.
    std::shared_ptr<Object> makeConsole(const Dictionary &configuration, bool embedded, const std::shared_ptr<Screen> &) override {
        auto console = std::make_shared<MenuConsole>();
        console->configuration = configuration;
        console->local = configuration.boolean("local");
        console->embedded = embedded;
        // The window is made here but not shown; it comes forward only when openConsole is called.
        if (!embedded) console->window = Window::make({0, 0, 300, 200});
        madeConsoles.push_back(console);
        return console;
    }
    // The flag must match the one given when the console was made, since an embedded console has
    // no window to bring forward.
    void openConsole(Object &console, bool embedded) override {
        auto &c = static_cast<MenuConsole &>(console);
        ++c.opens;
        if (!embedded) c.window->makeKeyAndOrderFront();
    }
    std::shared_ptr<View> consoleTerminalView(Object &) override { return View::make({0, 0, 10, 10}); }
    void focusEmbeddedConsole(Object &console) override { ++static_cast<MenuConsole &>(console).focuses; }
    std::shared_ptr<Window> consoleWindow(const Object &console) const override { return static_cast<const MenuConsole &>(console).window; }
    bool isLocalConsole(const Object &console) const override { return static_cast<const MenuConsole &>(console).local; }
    void consoleDuplicateRequested(const void *console) override { duplicatesForwarded.push_back(console); }
};

// Stands in for the password prompt: a request is held, not answered, and the test plays the user
// by calling the stored completion with true or false. It reports nothing as unlocked, so an
// earlier approval doesn't spare the next request.
class MenuLockDouble : public QMSDefaultAppLock {
public:
    MenuLockDouble() : QMSDefaultAppLock({}) {}
    // Off by default, so the tests that aren't about protection open things without a prompt.
    bool master = false;
    bool masterPasswordConfigured() const override { return master; }
    bool isConsoleOrSFTPUnlockedForConnection(const QMSConnection::Pointer &) const override { return false; }
    void authorizeConsoleOrSFTPForConnection(const QMSConnection::Pointer &, const std::shared_ptr<Window> &, const std::string &reason,
                                             ProtectedActionCompletion completion) override {
        // Reasons pile up, one for each prompt, while the completion holds only the latest
        // request; a test has to answer one before it makes the next.
        reasons.push_back(reason);
        pending = std::move(completion);
    }
    std::vector<std::string> reasons;
    ProtectedActionCompletion pending;
};

// The real controller with its lock replaced and its detail changes recorded; the menu and tab
// logic under test is the inherited code.
class MenuPane : public QMSConnectionViewController {
public:
    std::shared_ptr<MenuLockDouble> lock = std::make_shared<MenuLockDouble>();
    std::shared_ptr<QMSAppLockInterface> appLock() const override { return lock; }
    const void *proxyServiceObject() const override { return this; }
    std::vector<QMSConnection::Pointer> detailsShown;
    // Records first and then runs the real method, so the pane behaves as usual while the test
    // learns which connection was shown and how often.
    void showConnectionDetails(const QMSConnection::Pointer &item) override {
        detailsShown.push_back(item);
        QMSConnectionViewController::showConnectionDetails(item);
    }
};

// Builds a small list of three sections (two hosts, a local forward, a SOCKS proxy) and a pane
// wired to the doubles. The tests then call the pane's actions directly and read the result from
// the doubles, the tabs or the maps.
class MenusTest : public ::testing::Test {
protected:
    // The stored list options are cleared before the pane is made, because the standard defaults
    // are shared by the whole process and some tests here write them.
    void SetUp() override {
        for (const char *key : {"QMSExclusiveGroupExpansion", "QMSShowConnectionSubtitles", "QMSShowItemCounts"})
            foundation::UserDefaults::standard().set(key, nullptr);
        // The short UUIDs matter: the pane files SFTP browsers under them, and tests look them up
        // as "H" and "O".
        host = viewtest::connection("host", ConnectionTypeHost, {{"UUID", "H"}});
        other = viewtest::connection("other", ConnectionTypeHost, {{"UUID", "O"}});
        local = viewtest::connection("local", ConnectionTypeLocalForward, {{"UUID", "L"}});
        socks = viewtest::connection("socks", ConnectionTypeSOCKSProxy, {{"UUID", "S"}});
        root = QMSConnections::init();
        std::vector<QMSConnection::Pointer> sections = {viewtest::section("Hosts", 10, {host, other}), viewtest::section("Local", 1, {local}),
                                                        viewtest::section("SOCKS", 3, {socks})};
        // Parents are set by hand alongside the children, so the tree can be walked both ways.
        for (auto &s : sections) s->setParent(root);
        root->setChildren(sections);
        pane = QMSConnectionViewController::make<MenuPane>();
        pane->editing = editing;
        pane->sharing = std::make_shared<SharingDouble>();
        // The link goes both ways: the double needs the pane's tab view, and the pane calls the
        // double as its console service.
        consoles->pane = pane.get();
        pane->consoles = consoles;
        pane->setPrefsController(owner);
        pane->setPrefsWindow(window);
        pane->setRootContents(root);
        // The view is asked for last, when the doubles, the owner, the window and the tree are in
        // place, so whatever it builds can use them.
        pane->view();
    }
    std::shared_ptr<MenuItem> itemFor(const QMSConnection::Pointer &c, long tag = 0) {
        auto item = MenuItem::make("");
        item->setRepresentedObject(c);
        item->setTag(tag);
        return item;
    }

    // Order matters here: members are built from top to bottom and destroyed in reverse. The
    // temporary home and the AppKit scope therefore exist before the owner and the window, and the
    // pane goes away before all of them.
    testsupport::TempHome home;
    appkit_test::AppKitScope scope;
    std::shared_ptr<viewtest::ConfigOwner> owner = std::make_shared<viewtest::ConfigOwner>();
    std::shared_ptr<Window> window = Window::make({0, 0, 900, 600});
    std::shared_ptr<MenuEditingDouble> editing = std::make_shared<MenuEditingDouble>();
    std::shared_ptr<MenuConsolesDouble> consoles = std::make_shared<MenuConsolesDouble>();
    QMSConnections::Pointer root;
    QMSConnection::Pointer host, other, local, socks;
    std::shared_ptr<MenuPane> pane;
};

// The same host goes through several status words, so each case also shows that nothing of the
// previous menu or status is left over.
TEST_F(MenusTest, HostPresetMenusFollowTheStatusBitsAndTheHostTest) {
    struct Case {
        const char *what;
        ConnectionStatus status;
        std::vector<std::string> expected;
    };
    // Positions count here: "Test Connection" is entry 4, after three open items and a separator,
    // and the host test checks below index it.
    const std::vector<std::string> usable = {"Open Console", "Open Console (Window)", "Open SFTP", "-", "Test Connection", "-",
                                             "Add Local Forward", "Add Remote Forward", "Add SOCKS Proxy", "-", "Edit...", "Duplicate",
                                             "-", "Generate Share QR Code", "-", "New Category", "-", "Delete..."};
    // Both flags drop the three "Add" items altogether and disable the open, test and edit items.
    // They differ in the rest: an invalid host can still be duplicated, shared and deleted, while
    // one being updated keeps only "New Category" enabled.
    const Case cases[] = {
        {"idle", ConnectionStatusIdle, usable},
        {"invalid", ConnectionStatusIdle | ConnectionStatusInvalid,
         {"(Open Console)", "(Open Console (Window))", "(Open SFTP)", "-", "(Test Connection)", "-", "(Edit...)", "Duplicate", "-",
          "Generate Share QR Code", "-", "New Category", "-", "Delete..."}},
        {"updating", ConnectionStatusIdle | ConnectionStatusUpdatingConfig,
         {"(Open Console)", "(Open Console (Window))", "(Open SFTP)", "-", "(Test Connection)", "-", "(Edit...)", "(Duplicate)", "-",
          "(Generate Share QR Code)", "-", "New Category", "-", "(Delete...)"}},
    };
    for (const auto &c : cases) {
        setWord(host, c.status);
        auto menu = pane->contextMenuForConnection(host);
        ASSERT_TRUE(menu) << c.what;
        // With automatic enabling on, AppKit would work out the enabled state itself and override
        // the flags set for the status.
        EXPECT_FALSE(menu->autoenablesItems());
        EXPECT_EQ(dump(*menu), c.expected) << c.what;
        EXPECT_EQ(pane->selectedConnection, host) << "asking selects the row";
    }
    // The last case left the host updating, a state whose menu has no "Add" items, so it goes back
    // to idle before they are looked up.
    setWord(host, ConnectionStatusIdle);
    auto menu = pane->contextMenuForConnection(host);
    ASSERT_TRUE(menu && menu->findItem("Add Remote Forward"));
    // The tag carries the connection type, which lets one action serve several items.
    EXPECT_EQ(menu->findItem("Add Remote Forward")->tag(), ConnectionTypeRemoteForward);
    EXPECT_EQ(menu->findItem("New Category")->tag(), ConnectionTypeHost);
    // The category item carries a type but no connection, unlike the items that act on the clicked
    // row.
    EXPECT_FALSE(menu->findItem("New Category")->representedObject().has_value());
    EXPECT_EQ(menu->findItem("Duplicate")->keyEquivalent(), "d");

    // A test of this host reads "Cancel Test"; a test of another host disables the item.
    pane->hostTestTransport = std::shared_ptr<QMSLibSSH2Transport>(reinterpret_cast<QMSLibSSH2Transport *>(new char), [](auto *p) {
        // The object is really a single char, cast so that the pane sees a non-null transport. It
        // must be cast back to be freed as what it was allocated as, and nothing may call a method
        // on it.
        delete reinterpret_cast<char *>(p);
    });
    // The pane tells its own test from another's by comparing this connection with the clicked
    // one.
    pane->hostTestSource = host;
    EXPECT_EQ(dump(*pane->contextMenuForConnection(host))[4], "Cancel Test");
    pane->hostTestSource = other;
    EXPECT_EQ(dump(*pane->contextMenuForConnection(host))[4], "(Test Connection)");
    // Lets go of the pretended transport before the next step, so no host test is running and the
    // pane isn't torn down holding something that isn't a transport.
    pane->hostTestTransport.reset();

    // No menu while an editor occupies the detail pane.
    editing->editorOpen = true;
    EXPECT_FALSE(pane->contextMenuForConnection(host));
}

// Each case compares only the start of the menu, where the state shows; the common tail is checked
// once at the end.
TEST_F(MenusTest, ForwardMenusByStateReconnectAndPreciseCounters) {
    struct Case {
        const char *what;
        QMSConnection::Pointer item;
        ConnectionStatus status;
        bool reconnecting;
        std::vector<std::string> head;
    };
    // The same error state reads "Cancel Retry" while a reconnect is waiting and "Connect" when
    // none is. The updating flag leaves the connected proxy's entries in place but disables them,
    // while an unknown host key or the invalid flag replaces them with a disabled "No Actions".
    const Case cases[] = {
        {"idle local", local, ConnectionStatusIdle, false, {"Connect", "(Temporarily Block Forwarding Traffic)", "-", "Open Console"}},
        {"error waiting", local, ConnectionStatusError, true, {"Cancel Retry", "(Temporarily Block Forwarding Traffic)"}},
        {"error", local, ConnectionStatusError, false, {"Connect"}},
        {"auth failed", local, ConnectionStatusAuthFailed, false, {"Connect"}},
        {"unknown key", local, ConnectionStatusUnknownHostKey, false, {"(No Actions)"}},
        {"connected, no precise counters", socks, ConnectionStatusConnected, false,
         {"Disconnect", "(Temporarily Block SOCKS Traffic)", "Add Rule", "-", "Open proxy browser", "-", "Open Console"}},
        {"connected, updating", socks, ConnectionStatusConnected | ConnectionStatusUpdatingConfig, false,
         {"(Disconnect)", "(Temporarily Block SOCKS Traffic)", "(Add Rule)", "-", "(Open proxy browser)"}},
        {"invalid", local, ConnectionStatusIdle | ConnectionStatusInvalid, false, {"(No Actions)"}},
    };
    for (const auto &c : cases) {
        setWord(c.item, c.status);
        c.item->setReconnecting(c.reconnecting);
        auto menu = pane->contextMenuForConnection(c.item);
        ASSERT_TRUE(menu) << c.what;
        auto items = dump(*menu);
        // Must be fatal: a menu shorter than the expected start would make the copy in the next
        // check read past the end.
        ASSERT_GE(items.size(), c.head.size()) << c.what;
        EXPECT_EQ(std::vector<std::string>(items.begin(), items.begin() + long(c.head.size())), c.head) << c.what;
    }
    // An invalid forward keeps duplicate, share, category and delete.
    setWord(local, ConnectionStatusIdle | ConnectionStatusInvalid);
    local->setReconnecting(false);
    // The last eight entries are compared, so the check doesn't depend on how many state items
    // come before them.
    auto items = dump(*pane->contextMenuForConnection(local));
    EXPECT_EQ(std::vector<std::string>(items.end() - 8, items.end()),
              (std::vector<std::string>{"(Edit...)", "Duplicate", "-", "Generate Share QR Code", "-", "New Category", "-", "Delete..."}));

    // Managed and other types have none.
    auto managed = viewtest::connection("managed", ConnectionTypeManagedLocalForward, {{"UUID", "M"}});
    EXPECT_FALSE(pane->contextMenuForConnection(managed));
}

// A host read from an SSH configuration file is recognised by its source file key. Its menu offers
// a copy as a preset in place of editing, duplicating and deleting.
TEST_F(MenusTest, SystemHostMenusKeepAutomaticEnablingAndContainersGoToTheirOwnMenu) {
    auto system = viewtest::connection("alias", ConnectionTypeHost, {{"systemSSHSourceFile", "/h/.ssh/config"}});
    auto menu = pane->contextMenuForConnection(system);
    ASSERT_TRUE(menu);
    // The opposite of the preset menus, which switch this off and set each item by hand.
    EXPECT_TRUE(menu->autoenablesItems());
    EXPECT_EQ(dump(*menu), (std::vector<std::string>{"Open Console", "Open Console (Window)", "Open SFTP", "-", "Copy as Host Preset", "-",
                                                     "Generate Share QR Code", "-", "Refresh SSH Hosts"}));
    EXPECT_FALSE(menu->findItem("Refresh SSH Hosts")->representedObject().has_value());
    EXPECT_EQ(pane->selectedConnection, system);
    EXPECT_TRUE(pane->contextMenuForConnection(root->children()[0])) << "containers have their own menu";
    editing->editorOpen = true;
    // The open editor blocks this menu as well, so both kinds of host follow the same rule.
    EXPECT_FALSE(pane->contextMenuForConnection(system));
}

// One button serves all cases, so entries that setMenuforConnection failed to remove would show up
// in the next comparison.
TEST_F(MenusTest, TheRowActionMenuPerState) {
    // A pull-down button shows its first item as its face, so that item isn't a choice and has to
    // survive each rebuild.
    pane->actionButton = PopUpButton::make({}, true);
    pane->actionButton->itemMenu()->addItemWithTitle("face");
    struct Case {
        const char *what;
        QMSConnection::Pointer item;
        ConnectionStatus status;
        bool reconnecting;
        std::vector<std::string> expected;
    };
    auto managed = viewtest::connection("managed", ConnectionTypeManagedLocalForward, {{"UUID", "M"}});
    // The wording differs from the context menu: a failed forward reads "Retry" here and "Connect"
    // there. An invalid one loses "Edit...", and a managed one has no "Duplicate".
    const Case cases[] = {
        {"host", host, ConnectionStatusIdle, false, {"Edit...", "Duplicate", "-", "Delete..."}},
        {"idle", local, ConnectionStatusIdle, false, {"Connect", "-", "Edit...", "Delete...", "Duplicate"}},
        {"idle waiting", local, ConnectionStatusIdle, true, {"Cancel Retry", "-", "Edit...", "Delete...", "Duplicate"}},
        {"error", local, ConnectionStatusError, false, {"Retry", "-", "Edit...", "Delete...", "Duplicate"}},
        {"error waiting", local, ConnectionStatusError, true, {"Cancel Retry", "-", "Edit...", "Delete...", "Duplicate"}},
        {"connected", local, ConnectionStatusConnected, false, {"Disconnect", "-", "Edit...", "Delete...", "Duplicate"}},
        {"unknown key", local, ConnectionStatusUnknownHostKey, false, {"(Unknown Connection State)", "-", "Edit...", "Delete...", "Duplicate"}},
        {"invalid", local, ConnectionStatusInvalid, false, {"(No Actions)", "-", "Delete...", "Duplicate"}},
        {"managed", managed, ConnectionStatusIdle, false, {"Connect", "-", "Edit...", "Delete..."}},
    };
    for (const auto &c : cases) {
        setWord(c.item, c.status);
        c.item->setReconnecting(c.reconnecting);
        pane->setMenuforConnection(c.item);
        auto menu = pane->actionButton->itemMenu();
        EXPECT_EQ(menu->items().front()->title(), "face");
        // Starts at 1 to leave out the face, which the line before has checked.
        EXPECT_EQ(dump(*menu, 1), c.expected) << c.what;
    }
    // A system host has no row actions, so the entries of the previous case are cleared and just
    // the face remains.
    pane->setMenuforConnection(viewtest::connection("alias", ConnectionTypeHost, {{"systemSSHSourceFile", "/f"}}));
    EXPECT_EQ(pane->actionButton->itemMenu()->numberOfItems(), 1);
}

TEST_F(MenusTest, ListOptionsShowTheirDefaultsAndTheTogglesWriteThem) {
    EXPECT_TRUE(pane->exclusiveGroupExpansion);
    EXPECT_TRUE(pane->showsConnectionSubtitles);
    EXPECT_FALSE(pane->showsItemCounts);
    auto button = Button::make();
    // The tag says which section the header button belongs to.
    button->setTag(ConnectionTypeHost);
    pane->view()->addSubview(button);
    std::vector<std::string> shown;
    std::vector<ControlStateValue> states;
    // Runs while the menu is up. Titles and states are copied out, because the menu is only lent
    // to the callback.
    scope.responder->onMenu = [&](Menu &menu) {
        shown = dump(menu);
        // Separators are included, so the positions match the dumped titles: 2 is the one-group
        // option, 3 the subtitles, 4 the counts.
        for (auto &item : menu.items()) states.push_back(item->state());
        EXPECT_EQ(menu.lastPopUpView().get(), button.get());
        EXPECT_EQ(menu.lastPopUpLocation().x, 0);
        EXPECT_EQ(menu.lastPopUpLocation().y, 0);
    };
    // Goes through the selector name, as a click on the header would. The positions read from the
    // states below exist only if this brought the menu up.
    ASSERT_TRUE(pane->tryToPerform("showHostGroupMenu:", button.get()));
    EXPECT_EQ(shown, (std::vector<std::string>{"New Category", "-", "Expand One Group at a Time", "Show Item Subtitles", "Show Item Counts",
                                              "(Show Right Console)", "-", "Open Local Console", "Open Local Console (Window)"}));
    EXPECT_EQ(states[2], ControlStateValue::On);
    EXPECT_EQ(states[3], ControlStateValue::On);
    EXPECT_EQ(states[4], ControlStateValue::Off);

    auto &defaults = foundation::UserDefaults::standard();
    pane->toggleItemCounts(nullptr);
    EXPECT_TRUE(defaults.boolean("QMSShowItemCounts"));
    // A header without a count label is passed over; those that have one must show it at once,
    // without the list being rebuilt by the test.
    for (auto &[type, header] : pane->groupHeaderButtons)
        if (auto label = header->superview()->viewWithTag(QMSConnectionViewController::kSectionCountTag)) {
            EXPECT_FALSE(label->isHidden());
        }
    pane->toggleConnectionSubtitles(nullptr);
    // The fallback of true makes this meaningful: had the toggle written nothing, the missing key
    // would read as true and the check would fail.
    EXPECT_FALSE(defaults.boolean("QMSShowConnectionSubtitles", true));
    if (pane->manualProxyTable) {
        EXPECT_EQ(pane->manualProxyTable->rowHeight(), 28);
    }
    // Row heights are 28 without subtitles and 40 with them. Outlines with fewer than two rows
    // have no row 1 to measure and are skipped.
    for (auto &[type, outline] : *pane->groupOutlineViews)
        if (outline->numberOfRows() > 1) {
            EXPECT_EQ(outline->rectOfRow(1).size.height, 28) << type;
        }
    // The second toggle has to bring the taller rows back, which shows that the height follows the
    // option both ways.
    pane->toggleConnectionSubtitles(nullptr);
    if (pane->manualProxyTable) {
        EXPECT_EQ(pane->manualProxyTable->rowHeight(), 40);
    }
    pane->toggleExclusiveGroupExpansion(nullptr);
    EXPECT_FALSE(defaults.boolean("QMSExclusiveGroupExpansion", true));

    // The local console items say where it opens.
    auto embedded = MenuItem::make("");
    // Tag 1 asks for a tab; the item made below keeps the default tag and so asks for a window.
    embedded->setTag(1);
    pane->openLocalConsole(embedded.get());
    pane->openLocalConsole(MenuItem::make("", Action(), "").get());
    // Two are made because a window request doesn't settle for the local console already open in a
    // tab.
    ASSERT_EQ(consoles->madeConsoles.size(), 2u);
    EXPECT_TRUE(consoles->madeConsoles[0]->embedded);
    EXPECT_FALSE(consoles->madeConsoles[1]->embedded);
}

// The option starts on, so it is turned off first; only then can all the sections be opened
// together before it is turned on again.
TEST_F(MenusTest, TurningExclusiveExpansionOnKeepsOnlyTheFirstExpandedSection) {
    pane->toggleExclusiveGroupExpansion(nullptr);
    for (auto &[type, scroll] : pane->groupScrollViews) pane->setIndependentGroup(type, true);
    pane->toggleExclusiveGroupExpansion(nullptr);
    std::vector<long> open;
    // Walks the tree, not the map, so the result is in list order and "first" means the topmost
    // section. Sections without a scroll view are skipped.
    for (auto &child : root->children()) {
        auto scroll = pane->groupScrollViews.find(QMSListSectionType(child));
        if (scroll != pane->groupScrollViews.end() && !scroll->second->isHidden()) open.push_back(scroll->first);
    }
    EXPECT_EQ(open, std::vector<long>{ConnectionTypeHost});
}

// Follows one browser through its life: opened in a tab, selected again, detached into a window,
// closed, and opened anew.
TEST_F(MenusTest, SFTPOpensOneTabThenSelectsItOrBringsItsWindowForward) {
    auto item = itemFor(host);
    pane->contextOpenSFTP(item.get());
    ASSERT_TRUE(pane->embeddedConsoleTabs);
    ASSERT_EQ(pane->embeddedConsoleTabs->tabViewItems().size(), 1u);
    EXPECT_EQ(pane->embeddedConsoleTabs->tabViewItems()[0]->label(), "SFTP · host");
    pane->embeddedConsoleTabs->addTabViewItem(std::make_shared<TabViewItem>("console"));
    // Moves the selection away, so that the browser's tab being selected afterwards can only come
    // from the second request.
    pane->embeddedConsoleTabs->selectTabViewItemAt(1);
    pane->contextOpenSFTP(item.get());
    EXPECT_EQ(consoles->made, 1);
    EXPECT_EQ(pane->embeddedConsoleTabs->indexOfSelectedTabViewItem(), 0);

    // Detached (no tab, a window of its own), its window comes forward.
    auto &browser = static_cast<Browser &>(*pane->sftpWindows["H"]);
    browser.window = Window::make({0, 0, 400, 300});
    // The pane learns of a detached window's closing through this call, which the test makes by
    // hand because it detached the browser by hand.
    pane->observeDetachedSFTPWindow(*browser.window);
    // The tab must go too: while it exists, a request would select it and not look for a window.
    pane->embeddedConsoleTabs->removeTabViewItem(pane->embeddedConsoleTabs->tabViewItems()[0]);
    pane->contextOpenSFTP(item.get());
    EXPECT_EQ(consoles->windowsShown, std::vector<const Object *>{&browser});
    // Another window closing forgets nothing; its own closing forgets it, so a new tab is made.
    Window::make({0, 0, 100, 100})->close();
    EXPECT_TRUE(pane->sftpWindows.contains("H"));
    // Closing drops the map's entry and may free the browser, so the reference taken above isn't
    // used after this.
    browser.window->close();
    EXPECT_FALSE(pane->sftpWindows.contains("H"));
    pane->contextOpenSFTP(item.get());
    EXPECT_EQ(consoles->made, 2);
    // The plain console tab is still in front, so the new browser's tab is the last one. It is
    // identified by the connection's UUID.
    EXPECT_EQ(pane->embeddedConsoleTabs->tabViewItems().back()->identifier(), "H");

    // Not for types without a context menu.
    pane->contextOpenSFTP(itemFor(viewtest::connection("m", ConnectionTypeManagedLocalForward)).get());
    EXPECT_EQ(consoles->made, 2);
}

// Connections without a usable "UUID" (none, empty, not a string) get a browser each, reopened
// for the same connection; the browser holds its connection, so the connections here live on too.
TEST_F(MenusTest, ConnectionsWithoutAUsableUUIDGetABrowserEach) {
    // Two of them share the empty string, so using it as a key would give both the same browser:
    // three would be made, not four.
    const std::vector<QMSConnection::Pointer> unnamed = {
        viewtest::connection("none", ConnectionTypeHost),
        viewtest::connection("empty", ConnectionTypeHost, {{"UUID", ""}}),
        viewtest::connection("number", ConnectionTypeHost, {{"UUID", std::int64_t(7)}}),
        viewtest::connection("empty too", ConnectionTypeLocalForward, {{"UUID", ""}}),
    };
    // The temporary item lives until the end of the statement, which is long enough for the action
    // to read it.
    for (auto &c : unnamed) pane->contextOpenSFTP(itemFor(c).get());
    EXPECT_EQ(consoles->made, 4);
    EXPECT_EQ(pane->sftpWindows.size(), 4u);
    EXPECT_FALSE(pane->sftpWindows.contains(""));
    // The second round must find the four browsers again, so whatever stands in for the UUID has
    // to stay the same for a connection.
    for (auto &c : unnamed) pane->contextOpenSFTP(itemFor(c).get());
    EXPECT_EQ(consoles->made, 4);
}

// Closing the last browser normally brings the details back; during teardown that would rebuild
// views that are about to go.
TEST_F(MenusTest, TearingDownClosesEmbeddedBrowsersWithoutRebuildingTheDetails) {
    pane->contextOpenSFTP(itemFor(host).get());
    ASSERT_EQ(pane->embeddedConsoleTabs->tabViewItems().size(), 1u);
    // Forgets whatever was recorded while the pane was set up and the browser opened, so only
    // teardown can add to the list.
    pane->detailsShown.clear();
    pane->teardown();
    EXPECT_TRUE(pane->sftpWindows.empty());
    EXPECT_TRUE(pane->detailsShown.empty());
}

TEST_F(MenusTest, ProtectedSFTPAsksFirstAndOpensOnlyOnApproval) {
    // Both conditions are set up: a master password exists and the preference asks for
    // authentication.
    pane->lock->master = true;
    owner->config->setConfigForKey("securityRequireConsoleAuthentication", true);
    auto item = itemFor(other);
    pane->contextOpenSFTP(item.get());
    // Fatal, because the stored completion called next exists only if the prompt was requested.
    ASSERT_EQ(pane->lock->reasons, std::vector<std::string>{"To open SFTP for other"});
    pane->lock->pending(false);
    EXPECT_EQ(consoles->made, 0);
    // After a refusal, asking again has to prompt again, which is why two reasons are recorded in
    // the end.
    pane->contextOpenSFTP(item.get());
    pane->lock->pending(true);
    EXPECT_EQ(consoles->made, 1);
    EXPECT_EQ(pane->lock->reasons.size(), 2u);
    EXPECT_TRUE(pane->sftpWindows.contains("O"));
}

TEST_F(MenusTest, ConsoleItemsOpenEmbeddedOrInAWindow) {
    // The action decides the place: the "right" one asks for a tab, the other for a window,
    // whatever the type of connection.
    pane->contextOpenConsoleOnRight(itemFor(host).get());
    pane->contextOpenConsole(itemFor(local).get());
    ASSERT_EQ(consoles->consolesOpened.size(), 2u);
    // The outer parentheses keep the macro from taking the comma inside the braces as the start of
    // another argument.
    EXPECT_EQ(consoles->consolesOpened[0], (std::pair<QMSConnection::Pointer, bool>{host, true}));
    EXPECT_EQ(consoles->consolesOpened[1], (std::pair<QMSConnection::Pointer, bool>{local, false}));
}

TEST_F(MenusTest, ClosingEmbeddedSFTPDropsItsTabAndTheLastOneBringsTheDetailsBack) {
    // A connection other than the two with browsers, so the details that come back are clearly
    // those of the selection and not of the closed browser.
    pane->selectedConnection = local;
    pane->contextOpenSFTP(itemFor(host).get());
    pane->contextOpenSFTP(itemFor(other).get());
    // These shared pointers keep the browsers alive after the pane has dropped them, so their
    // flags can still be read.
    auto hostBrowser = std::static_pointer_cast<Browser>(pane->sftpWindows["H"]);
    auto otherBrowser = std::static_pointer_cast<Browser>(pane->sftpWindows["O"]);
    // The same browser under a second key (a connection without a UUID) goes with it.
    pane->sftpWindows["alias"] = hostBrowser;
    pane->detailsShown.clear();

    pane->closeEmbeddedSFTP(*hostBrowser);
    EXPECT_TRUE(hostBrowser->closedEmbedded);
    // Three entries go down to one: "H" and "alias" held the same browser, and "O" is left.
    EXPECT_EQ(pane->sftpWindows.size(), 1u);
    ASSERT_EQ(pane->embeddedConsoleTabs->tabViewItems().size(), 1u);
    EXPECT_EQ(pane->embeddedConsoleTabs->tabViewItems()[0]->identifier(), "O");
    EXPECT_EQ(consoles->stripRefreshes, 1);
    // One tab remains, so the console pane still has something to show and the details stay away.
    EXPECT_TRUE(pane->detailsShown.empty());

    pane->closeEmbeddedSFTP(*otherBrowser);
    EXPECT_TRUE(pane->sftpWindows.empty());
    EXPECT_EQ(pane->detailsShown, std::vector<QMSConnection::Pointer>{local});

    // With the console pane not showing, the detail area is left alone.
    pane->contextOpenSFTP(itemFor(host).get());
    // Set after opening, since opening a browser shows the pane and would undo it.
    consoles->paneHidden = true;
    pane->detailsShown.clear();
    pane->closeEmbeddedSFTP(*pane->sftpWindows["H"]);
    EXPECT_TRUE(pane->detailsShown.empty());

    // Closing all ends embedded browsers the same way.
    pane->contextOpenSFTP(itemFor(host).get());
    pane->closeAllConsoleWindows();
    EXPECT_TRUE(pane->sftpWindows.empty());
    EXPECT_TRUE(pane->embeddedConsoleTabs->tabViewItems().empty());
}

// Adds consoles that are already open, so the tests can check when a local console is reused and
// when a new one is made.
class LocalConsoleTest : public MenusTest {
protected:
    // A local (or remote) console already open as a tab or in its own window.
    std::shared_ptr<MenuConsole> existing(bool embedded, bool isLocal = true) {
        // Made here and not through the console service, so madeConsoles lists just what the pane
        // itself created.
        auto console = std::make_shared<MenuConsole>();
        console->local = isLocal;
        console->embedded = embedded;
        if (embedded) {
            // Also marks the pane as visible, so a test that wants it hidden has to say so after
            // this call.
            consoles->showEmbeddedConsolePane();
            // The map's size makes the key ("tab0", then "tab1"), which stays unique as long as no
            // entry is removed in between.
            const std::string key = "tab" + std::to_string(pane->embeddedConsolesByUUID.size());
            pane->embeddedConsolesByUUID[key] = console;
            auto tab = std::make_shared<TabViewItem>(key);
            // The map entry, the tab's identifier and the tab's object all name the same console,
            // as the pane needs to get from a tab to its console.
            tab->setIdentifierObject(console);
            pane->embeddedConsoleTabs->addTabViewItem(tab);
        } else {
            console->window = Window::make({0, 0, 300, 200});
            // Brought to the front but not made key, so a later check for the key window shows
            // what the pane did.
            console->window->orderFront();
            pane->consoleWindows.insert(console);
        }
        return console;
    }
    size_t tabCount() const { return pane->embeddedConsoleTabs ? pane->embeddedConsoleTabs->tabViewItems().size() : 0; }
};

TEST_F(LocalConsoleTest, AnOpenLocalConsoleIsReusedAsTheRequestAllows) {
    // An embedded request selects and focuses the first local tab (remote consoles don't count).
    existing(true, false);
    auto tab = existing(true);
    existing(false);
    // The remote console's tab is selected, so ending on index 1 proves that it was passed over
    // for the local one.
    pane->embeddedConsoleTabs->selectTabViewItemAt(0);
    consoles->paneHidden = true;
    pane->openLocalConsoleEmbedded(true);
    EXPECT_EQ(pane->embeddedConsoleTabs->indexOfSelectedTabViewItem(), 1);
    EXPECT_EQ(tab->focuses, 1);
    EXPECT_FALSE(consoles->paneHidden);
    EXPECT_TRUE(consoles->madeConsoles.empty());

    // A window request ignores the tabs and brings the local console's window forward.
    auto other = Window::make({0, 0, 100, 100});
    // Takes the key status first, so the console's window can only have it afterwards if the
    // request gave it back.
    other->makeKeyAndOrderFront();
    // The windows are held in an associative container, so the console is found by its flag and
    // not by a position.
    auto windowed = *std::find_if(pane->consoleWindows.begin(), pane->consoleWindows.end(),
                                  [](auto &c) { return static_cast<MenuConsole &>(*c).local; });
    pane->openLocalConsoleEmbedded(false);
    EXPECT_TRUE(static_cast<MenuConsole &>(*windowed).window->isKeyWindow());
    EXPECT_TRUE(Application::shared().isActive());
    EXPECT_TRUE(consoles->madeConsoles.empty());
}

// The fallback goes one way: an embedded request is satisfied by a local window, but a window
// request makes a new console when there is only a tab.
TEST_F(LocalConsoleTest, AnEmbeddedRequestFallsBackToTheWindowAndAWindowRequestNeverTakesATab) {
    auto windowed = existing(false);
    auto other = Window::make({0, 0, 100, 100});
    other->makeKeyAndOrderFront();
    pane->openLocalConsoleEmbedded(true);
    EXPECT_TRUE(windowed->window->isKeyWindow());
    EXPECT_TRUE(consoles->madeConsoles.empty());

    // Forgetting the window leaves the tab made next as the only local console the second request
    // could find.
    pane->consoleWindows.clear();
    existing(true);
    pane->openLocalConsoleEmbedded(false);
    ASSERT_EQ(consoles->madeConsoles.size(), 1u);
    auto made = consoles->madeConsoles[0];
    EXPECT_FALSE(made->embedded);
    EXPECT_EQ(made->opens, 1);
    EXPECT_TRUE(pane->consoleWindows.contains(made));
    EXPECT_EQ(tabCount(), 1u);
}

TEST_F(LocalConsoleTest, ANewEmbeddedConsoleGetsItsConfigurationAndASelectedTab) {
    // Without a stored console appearance the configuration says "auto".
    pane->openLocalConsoleEmbedded(true);
    // Changed between the two requests, so each console shows the setting in force when it was
    // made: "auto" first, then "dark".
    owner->config->setConfigForKey("consoleAppearance", "dark");
    pane->openLocalConsoleEmbedded(false);
    ASSERT_EQ(consoles->madeConsoles.size(), 2u);
    auto tabbed = consoles->madeConsoles[0];
    EXPECT_EQ(tabbed->configuration, (Dictionary{{"local", true}, {"title", "Local Console"}, {"consoleAppearance", "auto"}}));
    EXPECT_EQ(consoles->madeConsoles[1]->configuration.string("consoleAppearance"), "dark");
    EXPECT_EQ(tabbed->opens, 1);
    ASSERT_EQ(tabCount(), 1u);
    auto tab = pane->embeddedConsoleTabs->tabViewItems()[0];
    EXPECT_EQ(tab->label(), "Local Console");
    // Each new tab gets a generated UUID, and the same string is the key under which the pane
    // files the console.
    EXPECT_TRUE(foundation::isUUID(tab->identifier()));
    EXPECT_EQ(pane->embeddedConsolesByUUID.at(tab->identifier()), tabbed);
    EXPECT_EQ(pane->embeddedConsoleTabs->indexOfSelectedTabViewItem(), 0);
    EXPECT_FALSE(consoles->paneHidden);
}

// Passing a tab asks for a duplicate. The search for a console to reuse is then left out, even
// though a local tab is open.
TEST_F(LocalConsoleTest, ADuplicateTabGoesRightAfterItsOwnAndReusesNothing) {
    auto first = existing(true);
    existing(true, false);
    pane->openLocalConsoleEmbedded(true, pane->embeddedConsoleTabs->tabViewItems()[0]);
    ASSERT_EQ(consoles->madeConsoles.size(), 1u);
    ASSERT_EQ(tabCount(), 3u);
    // The local tab is at 0 and the remote one was at 1, so the new tab takes 1 and the remote one
    // moves to 2.
    auto inserted = pane->embeddedConsoleTabs->tabViewItems()[1];
    EXPECT_EQ(pane->embeddedConsolesByUUID.at(inserted->identifier()), consoles->madeConsoles[0]);
    EXPECT_EQ(pane->embeddedConsoleTabs->indexOfSelectedTabViewItem(), 1);
    // Had the existing console been reused, it would have been focused.
    EXPECT_EQ(first->focuses, 0);

    // A tab that is not in the tab view: the new tab goes to the end.
    pane->openLocalConsoleEmbedded(true, std::make_shared<TabViewItem>("gone"));
    ASSERT_EQ(consoles->madeConsoles.size(), 2u);
    EXPECT_EQ(pane->embeddedConsolesByUUID.at(pane->embeddedConsoleTabs->tabViewItems().back()->identifier()), consoles->madeConsoles[1]);

    // The duplicate request itself goes to the console service.
    foundation::NotificationCenter::defaultCenter().post(QMSConnectionViewController::kSSHConsoleDuplicateRequested, first.get());
    EXPECT_EQ(consoles->duplicatesForwarded, std::vector<const void *>{first.get()});
}

TEST_F(LocalConsoleTest, ShowRightConsoleFocusesTheSelectedConsoleAfterTheCurrentEvent) {
    // The condition is always false, so the loop runs its full 0.05 seconds: enough for queued
    // steps, and with a firm end when there are none.
    auto run = [] { foundation::RunLoop::main().runUntil([] { return false; }, 0.05); };
    // Without tabs nothing shows.
    pane->showExistingRightConsole(nullptr);
    EXPECT_TRUE(consoles->paneHidden);

    auto console = existing(true);
    auto second = existing(true);
    pane->embeddedConsoleTabs->selectTabViewItemAt(0);
    consoles->paneHidden = true;
    pane->showExistingRightConsole(nullptr);
    EXPECT_FALSE(consoles->paneHidden);
    // Nothing is focused yet, because the focus is queued on the run loop and comes only once it
    // turns.
    EXPECT_EQ(console->focuses, 0);
    run();
    EXPECT_EQ(console->focuses, 1);

    // The queued step gives up when another tab was selected or the pane was hidden meanwhile.
    pane->showExistingRightConsole(nullptr);
    // The selection changes after the request but before the loop runs, so the queued step finds
    // another tab than the one it was meant for.
    pane->embeddedConsoleTabs->selectTabViewItemAt(1);
    run();
    // Tab 1 is now the selected one, so this request is for the second console; hiding the pane
    // before the loop runs cancels it.
    pane->showExistingRightConsole(nullptr);
    consoles->paneHidden = true;
    run();
    EXPECT_EQ(console->focuses, 1);
    EXPECT_EQ(second->focuses, 0);

    // An SFTP tab has nothing to focus.
    pane->contextOpenSFTP(itemFor(host).get());
    pane->showExistingRightConsole(nullptr);
    run();
    // The sum stays at the one focus from the start, so neither console was focused in place of
    // the browser.
    EXPECT_EQ(console->focuses + second->focuses, 1);
}

// The proxy browser item over a real status-menu controller with fake runners and a fake browser:
// a SOCKS proxy whose configuration is being updated (or that is invalid) asks for nothing, while
// the same proxy connected opens the browser and an idle one is started for it.
class ProxyBrowserLaunchTest : public controller_test::ControllerTest {
protected:
    void TearDown() override {
        // The pane goes first, since it reaches the controller through its owner and the base
        // class ends that controller's test.
        pane.reset();
        ControllerTest::TearDown();
        std::error_code ignored;
        // The error code form is used so that a folder which was not created doesn't make the
        // teardown throw.
        std::filesystem::remove_all(foundation::paths::join(foundation::paths::applicationSupport(), "Proxy Browser"), ignored);
    }
    testsupport::FakeDesktopApplications apps;
    std::shared_ptr<viewtest::ControllerOwner> owner;
    std::shared_ptr<MenuPane> pane;
};

TEST_F(ProxyBrowserLaunchTest, OnlyAUsableSOCKSProxyReachesTheBrowser) {
    apps.add("chromium.desktop", {"http", "https"});
    // Fatal, because without a registered browser the checks below that nothing is launched would
    // pass for the wrong reason.
    ASSERT_TRUE(testsupport::eventually([] { return sys::Workspace::applicationForBundleIdentifier("chromium.desktop").has_value(); }));
    pane = QMSConnectionViewController::make<MenuPane>();
    owner = std::make_shared<viewtest::ControllerOwner>(controller);
    pane->setPrefsController(owner);
    pane->setRootContents(tree);
    auto socks = add("socks", ConnectionTypeSOCKSProxy, {{"UUID", "S"}});
    auto forward = add("forward", ConnectionTypeLocalForward, {{"UUID", "F"}});
    // Sets the status first and then calls the action directly, so the checks reach the action
    // itself and not just the disabled menu item.
    auto open = [&](const QMSConnection::Pointer &c, ConnectionStatus status) {
        setWord(c, status);
        auto item = MenuItem::make("");
        item->setRepresentedObject(c);
        pane->contextOpenProxyBrowser(item.get());
    };

    for (ConnectionStatus refused : {ConnectionStatus(0x40004), ConnectionStatusConnected | ConnectionStatusInvalid,
                                     ConnectionStatusIdle | ConnectionStatusUpdatingConfig})
        open(socks, refused);
    // A connected forward has the right state but the wrong type, so the type has to be checked as
    // well.
    open(forward, ConnectionStatusConnected);
    EXPECT_TRUE(controller->pendingProxyBrowserConnections().empty());
    EXPECT_EQ(runnerOf(socks).starts, 0);
    // Launches arrive later, so their absence needs a wait: the helper returns early if one
    // appears and otherwise gives up after 0.5 seconds.
    EXPECT_FALSE(testsupport::eventually([&] { return !apps.launches("chromium.desktop").empty(); }, 0.5));

    // Already connected, so the browser is opened without a start in between.
    open(socks, ConnectionStatusConnected);
    EXPECT_TRUE(testsupport::eventually([&] { return apps.launches("chromium.desktop").size() == 1; }));
    open(socks, ConnectionStatusIdle);
    // An idle proxy has nothing to browse through yet, so it is remembered as pending while its
    // runner is started.
    EXPECT_EQ(controller->pendingProxyBrowserConnections(), std::set<QMSConnection::Pointer>{socks});
    EXPECT_TRUE(pump([&] { return runnerOf(socks).starts == 1; }));
}

}  // namespace

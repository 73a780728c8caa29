// The connections pane: set-up from the user defaults, appearing and disappearing, the
// navigation rail and its overlay, the toolbar's add menu, button states and selection
// indicator, the list sections, their heights and expansion, and the selection restore.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ViewTestSupport.h"
#include "connections/QMSConnectionViewController.h"
#include "platform/appkit/AnimationContext.h"
#include "platform/appkit/Application.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "shell/QMSToolbarImages.h"

using namespace appkit;

namespace {

// Runs a real connections pane over small hand-built trees and compares its members with expected
// values. The fixture empties the pane's stored settings and loads the toolbar images, a test may
// then store settings of its own, and load() builds the pane, usually inside a key window.
// Settings meant for the set-up have to be stored before load(), which is when the pane reads
// them. A subclass of the pane counts calls into neighbouring parts and answers its questions from
// plain fields. Helper functions give containers, folders and items a type and an id; sections are
// addressed by that type number, with -1 for Proxy Servers.
const char *const kPaneDefaults[] = {"QMSLastConnectionPanelGroupMode", "QMSExclusiveGroupExpansion", "QMSShowConnectionSubtitles",
                                     "QMSShowItemCounts",               "QMSNavigationCollapsed",     "QMSConnectionGroupExpandedStates",
                                     "QMSLastSelectedNavigationItem",   "QMSLastSelectedConnectionUUID"};

// Stores an empty value under each listed key. The standard defaults are shared by the tests of a
// process, so a setting the pane writes but the list above lacks would carry over from one test
// into the next.
void clearPaneDefaults() {
    for (const char *key : kPaneDefaults) foundation::UserDefaults::standard().set(key, foundation::Value());
}

void setDefault(const char *key, foundation::Value value) { foundation::UserDefaults::standard().set(key, std::move(value)); }

// The pane with its neighbours' services recorded or answered by the test.
class TestPane : public QMSConnectionViewController {
public:
    // Call counters, zero for each new pane. A test that calls load() again therefore starts
    // counting afresh and does not see the calls of the earlier pane.
    int sshRescans = 0, sshFileEventStops = 0, resignKeyCalls = 0, groupsShown = 0, consoleOpens = 0;
    int tabs = 0, consolesClosed = 0, shareWorkCancelled = 0, hostTestsStopped = 0, configurationChanges = 0;
    // Answers for the overrides below, together with tabs: by default no console is open and no
    // detail editor is active. After changing one by hand a test has to call
    // refreshToolbarConsoleButton(), as a plain field tells nobody that it changed.
    bool paneHidden = true, editor = false;
    void closeAllConsoleWindows() override { ++consolesClosed; }
    void cancelShareWork() override { ++shareWorkCancelled; }
    void stopHostTest() override { ++hostTestsStopped; }
    void manualProxyConfigurationDidChange(const foundation::Notification &) override { ++configurationChanges; }
    // Each id the pane asked for is kept here, refused ones included, while knownProxies decides
    // which of them are accepted.
    std::vector<std::string> proxySelections;
    std::set<std::string> knownProxies;
    // The list heights just before the stored expansion is applied.
    std::map<long, double> heightsBeforeRestore;

    void refreshSystemSSHHosts() override { ++sshRescans; }
    void stopSystemSSHFileEvents() override { ++sshFileEventStops; }
    // Counts and then runs the real handler. Without the forwarded call the overlay would stay
    // open when its window stops being key, which the overlay test checks.
    void navigationWindowDidResignKey() override {
        ++resignKeyCalls;
        QMSConnectionViewController::navigationWindowDidResignKey();
    }
    int embeddedConsoleTabCount() const override { return tabs; }
    bool embeddedConsolePaneHidden() const override { return paneHidden; }
    bool isDetailEditorActive() const override { return editor; }
    // Opens nothing, but leaves the fields as an opened console would, so the button states worked
    // out afterwards see a visible console pane. The maximum keeps tabs that are already there: 0
    // becomes 1, 2 stays 2.
    void openLocalConsoleEmbedded(bool, const std::shared_ptr<TabViewItem> &) override {
        ++consoleOpens;
        tabs = std::max(tabs, 1);
        paneHidden = false;
    }
    // Replaces the real method without calling it, so no group pane is built. Setting
    // groupPaneVisible is enough for the toolbar to treat the groups as shown.
    void showConnectionGroups() override {
        ++groupsShown;
        groupPaneVisible = true;
    }
    // An unknown id is recorded and refused, and the current proxy selection is left as it was;
    // the caller can then fall back to another selection.
    bool selectManualProxyWithID(const std::string &id) override {
        proxySelections.push_back(id);
        if (!knownProxies.count(id)) return false;
        selectedManualProxyID = id;
        return true;
    }
    const void *proxyServiceObject() const override { return this; }
    // The folder layout of a container: the items its section lists (its children when unset).
    std::map<const QMSConnection *, std::vector<QMSConnection::Pointer>> layout;
    // The lookup goes by the item's address, so an entry applies to that very object and not to
    // another one of the same name. An entry with an empty list counts as set and hides the
    // children. The item's own children stay unchanged, which lets a container hold plain items
    // while its section lists folders.
    std::vector<QMSConnection::Pointer> visibleListChildrenForItem(const QMSConnection::Pointer &item) const override {
        if (auto it = layout.find(item.get()); it != layout.end()) return it->second;
        return QMSConnectionViewController::visibleListChildrenForItem(item);
    }
    // The copy has to be taken before the real method runs, since that one recalculates the
    // heights: a list built with 90 points may have 80 or 0 afterwards. Clearing first leaves just
    // the values of the latest restore.
    void restoreConnectionOutlineExpansion() override {
        heightsBeforeRestore.clear();
        for (auto &[type, constraint] : groupScrollHeightConstraints) heightsBeforeRestore[type] = constraint->constant();
        QMSConnectionViewController::restoreConnectionOutlineExpansion();
    }
};

// A container of a section type (it keeps the type while empty) holding children.
QMSConnection::Pointer container(const std::string &name, long type, std::vector<QMSConnection::Pointer> children = {}) {
    auto c = viewtest::connection(name, ConnectionTypeContainer, {{"folderSectionType", foundation::Value(std::int64_t(type))}});
    for (auto &child : children) child->setParent(c);
    c->setChildren(std::move(children));
    return c;
}

// The id doubles as the folder's name. Its expansion is stored under "folder:" plus this id, so
// folder("closed", 10) belongs to the key "folder:closed". The type goes into
// folderConnectionType, which gives an empty folder a section although it has no item to take a
// type from.
QMSConnection::Pointer folder(const std::string &id, long type, std::vector<QMSConnection::Pointer> children = {}) {
    auto f = viewtest::connection(id, ConnectionTypeContainer,
                                  {{"folderID", foundation::Value(id)}, {"folderConnectionType", foundation::Value(std::int64_t(type))}});
    for (auto &child : children) child->setParent(f);
    f->setChildren(std::move(children));
    return f;
}

// Without an explicit id the UUID is derived from the name: "h1" gets "h1-uuid". The selection
// tests rely on this form, and two items of the same name would share one id.
QMSConnection::Pointer item(const std::string &name, ConnectionType type, const std::string &uuid = {}) {
    return viewtest::connection(name, type, {{"UUID", foundation::Value(uuid.empty() ? name + "-uuid" : uuid)}});
}

// The containers learn their parent before the vector is moved into the root. Their order is kept,
// and it matters: with exclusive expansion and no stored states, the first section is the one that
// opens.
QMSConnections::Pointer rootWith(std::vector<QMSConnection::Pointer> containers) {
    auto root = QMSConnections::init();
    for (auto &c : containers) c->setParent(root);
    root->setChildren(std::move(containers));
    return root;
}

// Hosts, local forwards, remote forwards, SOCKS proxies, one item each.
QMSConnections::Pointer fourSections() {
    // The type numbers 10, 1, 2 and 3 are also the section keys, while the position in the root
    // differs: children()[1] is the container of type 1. The pane adds Proxy Servers under -1 by
    // itself, so four containers give five sections.
    return rootWith({container("Hosts", 10, {item("h1", 10)}), container("Local", 1, {item("l1", 1)}),
                     container("Remote", 2, {item("r1", 2)}), container("SOCKS", 3, {item("s1", 3)})});
}

// Holds one pane and one window at a time. Defaults, image catalog and recorded animation
// durations live outside the fixture, so they are reset around each test.
class PaneTest : public ::testing::Test {
protected:
    // The catalog is emptied before the images are loaded, so a test sees the images of this
    // directory and none left over from other tests.
    void SetUp() override {
        clearPaneDefaults();
        ImageCatalog::shared().reset();
        QMSLoadToolbarImages(CONNECTIONS_IMAGES_DIR);
        AnimationContext::clearRecordedDurations();
    }
    // The pane and then the window are released before the defaults are cleared, so a setting
    // written while they go away is removed as well.
    void TearDown() override {
        pane.reset();
        window.reset();
        clearPaneDefaults();
        ImageCatalog::shared().reset();
    }

    // A loaded pane over root (nullptr: the pane loads its own), optionally in a key window.
    void load(QMSConnections::Pointer root, bool inWindow = true,
              std::map<const QMSConnection *, std::vector<QMSConnection::Pointer>> layout = {}) {
        // A test may call load() repeatedly; the assignment drops the fixture's hold on the
        // previous pane. The defaults are not touched, so a setting stored by the old pane is what
        // the new one starts with.
        pane = QMSConnectionViewController::make<TestPane>();
        // The layout has to be in place before the root is set and the view is loaded, because
        // building the sections asks for the visible children.
        pane->layout = std::move(layout);
        // A null root is not passed on. The pane then finds none when its view loads and reads its
        // own.
        if (root) pane->setRootContents(root);
        if (inWindow) {
            window = Window::make({0, 0, 900, 600});
            // The pane gets to know its window before view() is first called, so the window is
            // already available while the view is being set up.
            pane->setPrefsWindow(window);
            window->setContentView(pane->view());
            // Ordering the window in is what makes the pane appear, and with that it starts the
            // ssh watching and counts a first rescan.
            window->makeKeyAndOrderFront();
            pane->view()->layoutSubtreeIfNeeded();
        } else {
            // Called for its effect alone: the view is loaded and the sections are built, but with
            // no window the pane does not appear.
            pane->view();
        }
    }

    // Gives the list viewport height points (the sections divide it).
    void setViewportHeight(double height) {
        // The resize handler is called by hand, so the new heights are in the constraints when
        // this returns and need no layout pass.
        pane->scrollView->setFrameSize({272, height});
        pane->connectionGroupViewportDidResize();
    }

    // A section that was not built makes at() throw, which fails the test instead of passing for a
    // height of 0. The same goes for open().
    double listHeight(long type) { return pane->groupScrollHeightConstraints.at(type)->constant(); }
    bool open(long type) { return !pane->groupScrollViews.at(type)->isHidden(); }
    // Tells a state stored as closed from one that was not stored: the latter gives nullopt, as
    // does a default that is missing or no dictionary. Comparing the result with false therefore
    // fails when nothing was written.
    std::optional<bool> stored(const std::string &key) {
        auto states = foundation::UserDefaults::standard().object("QMSConnectionGroupExpandedStates");
        if (!states || !states->isDictionary()) return std::nullopt;
        auto v = states->asDictionary()->find(key);
        if (!v) return std::nullopt;
        return v->boolValue();
    }

    // Declared ahead of the pane and the window, so it is constructed before them and destroyed
    // after them.
    appkit_test::AppKitScope scope;
    std::shared_ptr<TestPane> pane;
    std::shared_ptr<Window> window;
};

// --- Set-up and life cycle

TEST_F(PaneTest, ListSettingsComeFromTheDefaultsWithAbsentAndWrongTypesReadAsDefaults) {
    // The rows cover nothing stored, two settings turned off, three turned on, and values of the
    // wrong type. Exclusive expansion and subtitles default to true, the others to false. The
    // number 1 counts as true, whereas the strings "NO" and "YES" and a dictionary are ignored: in
    // the last row "NO" leaves exclusive expansion on and "YES" leaves the counts off.
    struct Case {
        std::map<std::string, foundation::Value> stored;
        bool groupMode, exclusive, subtitles, counts, collapsed;
    };
    const std::vector<Case> cases = {
        {{}, false, true, true, false, false},
        {{{"QMSExclusiveGroupExpansion", foundation::Value(false)}, {"QMSShowConnectionSubtitles", foundation::Value(false)}},
         false, false, false, false, false},
        {{{"QMSLastConnectionPanelGroupMode", foundation::Value(true)},
          {"QMSShowItemCounts", foundation::Value(std::int64_t(1))},
          {"QMSNavigationCollapsed", foundation::Value(true)}},
         true, true, true, true, true},
        {{{"QMSExclusiveGroupExpansion", foundation::Value("NO")},
          {"QMSShowItemCounts", foundation::Value("YES")},
          {"QMSNavigationCollapsed", foundation::Value(foundation::Dictionary{})}},
         false, true, true, false, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // Without this, the values of one row would still be stored for the next, and the defaults
        // of the last row would not be tested.
        clearPaneDefaults();
        for (auto &[key, value] : cases[i].stored) setDefault(key.c_str(), value);
        load(fourSections());
        EXPECT_EQ(pane->groupMode(), cases[i].groupMode) << i;
        EXPECT_EQ(pane->exclusiveGroupExpansion, cases[i].exclusive) << i;
        EXPECT_EQ(pane->showsConnectionSubtitles, cases[i].subtitles) << i;
        EXPECT_EQ(pane->showsItemCounts, cases[i].counts) << i;
        EXPECT_EQ(pane->navigationCollapsed, cases[i].collapsed) << i;
    }
}

TEST_F(PaneTest, AGivenRootIsKeptAndNotReadFromDiskAMissingOneIsLoaded) {
    // Out of a window: appearing scans too.
    auto root = fourSections();
    load(root, false);
    EXPECT_EQ(pane->rootContents(), root);
    EXPECT_EQ(pane->sshRescans, 0);

    // The count of 1 checked below comes from this load alone, because it is read from a new pane.
    // The local variable keeps the first root alive, so the comparison of the two pointers cannot
    // be fooled by a reused address.
    load(nullptr, false);
    ASSERT_TRUE(pane->rootContents());
    EXPECT_NE(pane->rootContents(), root);
    EXPECT_EQ(pane->sshRescans, 1) << "a pane that loads its own root scans the ssh configuration";
}

TEST_F(PaneTest, AppearingTwiceObservesResignKeyOnceAndDisappearingStopsWatching) {
    load(fourSections());
    EXPECT_TRUE(pane->isAppeared()) << "the pane appears with its window";
    EXPECT_TRUE(pane->systemSSHWatchingEnabled);
    EXPECT_EQ(pane->sshRescans, 1);
    // A second appearance without a disappearance in between scans the ssh configuration again but
    // must not add a second observer; the one notification posted next would otherwise be counted
    // twice.
    pane->viewDidAppear();
    EXPECT_EQ(pane->sshRescans, 2);
    foundation::NotificationCenter::defaultCenter().post(kWindowDidResignKeyNotification, window.get());
    EXPECT_EQ(pane->resignKeyCalls, 1);

    // The rail has to be collapsed before the overlay is shown, as the overlay takes the place of
    // a sidebar that is hidden.
    pane->toggleNavigationPinned(nullptr);
    pane->showNavigationOverlay();
    ASSERT_TRUE(pane->navigationOverlayVisible);
    // Taken before the window goes away, so that the single step of the generation can be
    // measured. Work that remembers the old number can tell that it is out of date.
    unsigned generation = pane->systemSSHEventGeneration;
    window->orderOut();
    EXPECT_FALSE(pane->isAppeared());
    EXPECT_FALSE(pane->navigationOverlayVisible);
    EXPECT_FALSE(pane->navigationEventMonitor);
    EXPECT_FALSE(pane->systemSSHWatchingEnabled);
    EXPECT_EQ(pane->systemSSHEventGeneration, generation + 1) << "a rescan scheduled before is void";
    EXPECT_EQ(pane->sshFileEventStops, 1);
    foundation::NotificationCenter::defaultCenter().post(kWindowDidResignKeyNotification, window.get());
    EXPECT_EQ(pane->resignKeyCalls, 1) << "no observation after disappearing";
}

// Teardown runs twice, and each counter must still read 1 afterwards: the second call has to find
// nothing left to end. The configuration notification is posted once before and once after, which
// shows that the observer worked and is then gone.
TEST_F(PaneTest, TeardownEndsTheMonitorObserversAndNeighbourWorkOnce) {
    load(fourSections());
    foundation::NotificationCenter::defaultCenter().post("QMSProxyConfigurationDidChangeNotification");
    EXPECT_EQ(pane->configurationChanges, 1);
    pane->toggleNavigationPinned(nullptr);
    pane->showNavigationOverlay();
    ASSERT_TRUE(pane->navigationEventMonitor);
    pane->teardown();
    pane->teardown();
    EXPECT_FALSE(pane->navigationEventMonitor);
    EXPECT_EQ(pane->consolesClosed, 1);
    EXPECT_EQ(pane->shareWorkCancelled, 1);
    EXPECT_EQ(pane->hostTestsStopped, 1);
    EXPECT_EQ(pane->sshFileEventStops, 1);
    foundation::NotificationCenter::defaultCenter().post("QMSProxyConfigurationDidChangeNotification");
    EXPECT_EQ(pane->configurationChanges, 1);
    // The removed monitor no longer sees Escape.
    appkit_test::pressKey("\x1b", 0, window, KeyCode::Escape);
    // Teardown removes the monitor but does not close the overlay, so the flag is still set here.
    // With a monitor left behind, Escape would have cleared it.
    EXPECT_TRUE(pane->navigationOverlayVisible);
}

TEST_F(PaneTest, RegisteredChangesRebuildTheListsAndKeepTheSelection) {
    class Manager : public QMSConnectionManagerInterface {
    public:
        bool isRegistered() const override { return registered; }
        // Keeps the handler so that the test can report a change whenever it likes. The returned
        // token is a plain non-null object; dropping it does not end the observation here.
        std::shared_ptr<void> observeRegistered(std::function<void(bool)> h) override {
            handler = std::move(h);
            return std::make_shared<int>(0);
        }
        bool registered = false;
        std::function<void(bool)> handler;
    };
    // Supplies the manager and null for everything else, so the pane has to be set up without a
    // controller or a configuration.
    class Owner : public QMSConnectionPaneOwner {
    public:
        std::shared_ptr<QMSConnectionManagerInterface> connectionManager() override { return manager; }
        std::shared_ptr<QMSController> controller() override { return nullptr; }
        std::shared_ptr<QMSAppConfig> appConfig() override { return nullptr; }
        std::shared_ptr<Manager> manager = std::make_shared<Manager>();
    };
    auto owner = std::make_shared<Owner>();
    auto root = fourSections();
    // Built by hand because load() has no place for an owner: the owner must be set before view()
    // is called, or the pane would have no manager to observe during set-up.
    pane = QMSConnectionViewController::make<TestPane>();
    pane->setPrefsController(owner);
    pane->setRootContents(root);
    pane->view();
    ASSERT_TRUE(owner->manager->handler);
    auto l1 = root->children()[1]->children()[0];
    ASSERT_EQ(pane->groupOutlineViews->at(1)->numberOfRows(), 1);
    pane->selectConnection(l1);
    ASSERT_EQ(pane->outlineViewForConnection(l1)->selectedRow(), 0);
    // The name is changed behind the pane's back. The header shows it only after the manager's
    // handler has run, while the selected item must survive that refresh.
    root->children()[1]->setName("Local renamed");
    owner->manager->handler(true);
    EXPECT_EQ(pane->groupHeaderButtons.at(1)->title(), "Local renamed");
    EXPECT_EQ(pane->selectedConnection, l1);
    EXPECT_EQ(pane->outlineViewForConnection(l1)->selectedRow(), pane->outlineViewForConnection(l1)->rowForItem(l1));
}

// --- Navigation rail and overlay

TEST_F(PaneTest, PresentationStates) {
    load(fourSections());
    struct State {
        const char *name;
        bool collapsed, overlay;
        double leading;
        bool sidebarShown, overlayShown, expandedBackdrop, collapsedBackdrop, railInView, monitor;
    };
    const State states[] = {
        {"pinned", false, false, 300, true, false, true, false, false, false},
        {"collapsed", true, false, 52, false, false, false, true, true, false},
        {"overlay", true, true, 52, true, true, false, false, false, true},
        {"pinned again", false, false, 300, true, false, true, false, false, false},
    };
    for (const auto &s : states) {
        if (s.collapsed != pane->navigationCollapsed) pane->toggleNavigationPinned(nullptr);
        if (s.overlay) pane->showNavigationOverlay();
        EXPECT_EQ(pane->navigationDetailLeadingConstraint->constant(), s.leading) << s.name;
        EXPECT_EQ(pane->scrollView->alphaValue(), s.sidebarShown ? 1 : 0) << s.name;
        EXPECT_EQ(pane->scrollView->isHidden(), !s.sidebarShown) << s.name;
        EXPECT_EQ(pane->groupButton->isHidden(), !s.sidebarShown) << s.name;
        EXPECT_EQ(pane->filterBar->isHidden(), !s.sidebarShown) << s.name;
        EXPECT_EQ(!pane->navigationOverlay->isHidden(), s.overlayShown) << s.name;
        EXPECT_EQ(!pane->navigationExpandedBackdrop->isHidden(), s.expandedBackdrop) << s.name;
        EXPECT_EQ(!pane->navigationCollapsedBackdrop->isHidden(), s.collapsedBackdrop) << s.name;
        // The rail is a direct subview of the pane just in the collapsed state; while the overlay
        // is open it must not be one.
        EXPECT_EQ(pane->navigationRail->superview() == pane->view(), s.railInView) << s.name;
        EXPECT_EQ(pane->navigationEventMonitor.has_value(), s.monitor) << s.name;
        EXPECT_EQ(pane->navigationPinButton->toolTip(), s.collapsed ? "Keep Sidebar Open" : "Collapse Sidebar") << s.name;
    }
    EXPECT_EQ(foundation::UserDefaults::standard().boolean("QMSNavigationCollapsed", true), false);
    // The collapsed detail sits in front of the backdrop; the rail is frontmost.
    pane->toggleNavigationPinned(nullptr);
    // Subviews are ordered from back to front, so the last one is frontmost and a larger index
    // lies above a smaller one.
    auto &subviews = pane->view()->subviews();
    EXPECT_EQ(subviews.back(), pane->navigationRail);
    auto indexOf = [&](const std::shared_ptr<View> &v) { return std::find(subviews.begin(), subviews.end(), v) - subviews.begin(); };
    EXPECT_GT(indexOf(pane->detailContainer), indexOf(pane->navigationCollapsedBackdrop));
    EXPECT_TRUE(foundation::UserDefaults::standard().boolean("QMSNavigationCollapsed"));
}

TEST_F(PaneTest, OverlayClosesOnEscapeAndOutsideClicksOnlyInItsWindow) {
    load(fourSections());
    pane->toggleNavigationPinned(nullptr);
    std::vector<Event> passed;
    int token = 0;
    // The recorder is registered after the overlay's monitor: it sees only what the overlay lets through.
    auto openOverlay = [&] {
        // Each opening adds the overlay's monitor anew, so the recorder is removed and added again
        // to stay behind it. An older recorder would get the events first, and as it swallows what
        // it sees, the overlay would no longer hear Escape or clicks.
        pane->showNavigationOverlay();
        ASSERT_TRUE(pane->navigationOverlayVisible);
        if (token) Application::shared().removeMonitor(token);
        // Returning nullopt ends the event here, so the recorded keys and clicks do not reach the
        // window's views and cannot change the pane.
        token = Application::shared().addLocalMonitorForEvents(kEventMaskAny, [&](const Event &e) -> std::optional<Event> {
            passed.push_back(e);
            return std::nullopt;
        });
    };
    openOverlay();

    appkit_test::pressKey("a", 0, window, 0);
    EXPECT_TRUE(pane->navigationOverlayVisible) << "other keys pass";
    ASSERT_EQ(passed.size(), 1u);
    appkit_test::pressKey("\x1b", 0, window, KeyCode::Escape);
    EXPECT_FALSE(pane->navigationOverlayVisible);
    EXPECT_EQ(passed.size(), 1u) << "Escape is swallowed";

    openOverlay();
    Application::shared().sendEvent(Event::mouse(EventType::LeftMouseDown, {150, 300}, window));
    EXPECT_TRUE(pane->navigationOverlayVisible) << "a click inside the overlay keeps it";
    auto other = Window::make({1000, 0, 200, 200});
    // The same point as the outside click further down, but in another window, so that only the
    // window makes the difference.
    Application::shared().sendEvent(Event::mouse(EventType::LeftMouseDown, {600, 300}, other));
    EXPECT_TRUE(pane->navigationOverlayVisible) << "another window's click does nothing";
    // The count is taken now because earlier clicks were let through too; what matters is that the
    // next one adds exactly one.
    size_t before = passed.size();
    Application::shared().sendEvent(Event::mouse(EventType::LeftMouseDown, {600, 300}, window));
    EXPECT_FALSE(pane->navigationOverlayVisible);
    EXPECT_EQ(passed.size(), before + 1) << "the outside click still acts";

    // The pane appeared with its window, so it hears the window stop being key.
    openOverlay();
    foundation::NotificationCenter::defaultCenter().post(kWindowDidResignKeyNotification, window.get());
    EXPECT_FALSE(pane->navigationOverlayVisible);
    // The recorder refers to local variables of this test, so it must be gone before they are.
    Application::shared().removeMonitor(token);
}

TEST_F(PaneTest, SubviewOrderPutsUnlistedViewsBehindAndListedOnesInListOrder) {
    auto a = View::make(), b = View::make(), c = View::make(), d = View::make();
    std::vector<const View *> order = {a.get(), b.get()};
    struct Case {
        const View *x, *y;
        int expected;
    };
    // A negative result puts x behind y. With a and b listed, a against b gives -1 by position.
    // The unlisted c against a gives -1 as well, because unlisted views go behind listed ones, and
    // c against d gives 0 since neither has a place in the list.
    const Case cases[] = {{a.get(), b.get(), -1}, {b.get(), a.get(), 1}, {a.get(), a.get(), 0},
                          {c.get(), d.get(), 0},  {c.get(), a.get(), -1}, {a.get(), c.get(), 1}};
    for (const auto &k : cases) EXPECT_EQ(QMSNavigationSubviewComparison(k.x, k.y, order), k.expected);
}

TEST_F(PaneTest, RailAddButtonOpensTheMenuBesideItWithoutTheOverlay) {
    load(fourSections());
    pane->toggleNavigationPinned(nullptr);
    auto &add = pane->navigationRailButtons.at(1);
    // A fixed size makes the expected point predictable: x is the width of 32 plus a gap of 4,
    // hence 36, and y is the height of 32. The menu is the one owned by the toolbar's add button,
    // shown from the rail button.
    add->setFrameSize({32, 32});
    appkit_test::click(*add);
    EXPECT_FALSE(pane->navigationOverlayVisible);
    auto menu = pane->addButton->itemMenu();
    EXPECT_EQ(menu->lastPopUpView(), add);
    EXPECT_EQ(menu->lastPopUpLocation().x, 36);
    EXPECT_EQ(menu->lastPopUpLocation().y, 32);
}

// With exclusive expansion on by default, Hosts starts open and the forwards closed. One click on
// the rail button shows the overlay, opens section 1, closes Hosts and Proxy Servers, and stores
// the new states of 1 and 10.
TEST_F(PaneTest, RailSectionButtonOpensItsCollapsedSectionExclusivelyAndScrollsToIt) {
    load(fourSections());
    ASSERT_TRUE(open(10));
    ASSERT_FALSE(open(1));
    pane->toggleNavigationPinned(nullptr);
    appkit_test::click(*pane->navigationRailButtons.at(3));  // local forwards
    EXPECT_TRUE(pane->navigationOverlayVisible);
    EXPECT_TRUE(open(1));
    EXPECT_FALSE(open(10));
    EXPECT_FALSE(open(QMSConnectionViewController::kProxyServersSection));
    EXPECT_EQ(stored("1"), true);
    EXPECT_EQ(stored("10"), false);
    EXPECT_EQ(pane->navigationRailButtons.at(3)->toolTip(), "Local");
}

// --- Toolbar

TEST_F(PaneTest, CompletingTheAddMenuTwiceLeavesOneCopyOfEachItem) {
    load(fourSections());
    auto menu = pane->addButton->itemMenu();
    // A restore-share item of the layout with its separator goes.
    menu->addItem(MenuItem::separator());
    menu->addItem(MenuItem::make("Restore Share...", Action("contextRestoreShare:")));
    pane->completeAddMenu();
    std::vector<std::pair<std::string, long>> seen;
    // Title and tag are compared in menu order, with "-" for a separator. An item added a second
    // time, or the restore-share item left in place, would make the list longer than expected.
    for (auto &i : menu->items()) seen.emplace_back(i->isSeparatorItem() ? "-" : i->title(), i->tag());
    const std::vector<std::pair<std::string, long>> expected = {
        {"", 0},        {"New Host...", 9101},         {"-", 9102},           {"New Local Forward...", 0},
        {"New Remote Forward...", 0}, {"New SOCKS Proxy...", 0}, {"New Managed Connection...", 0}, {"-", 9104},
        {"New Proxy Server...", 0},   {"New Proxy Rule...", 0},  {"-", 9103},                     {"Scan QR Code", 90402},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(menu->itemAt(1)->attributedTitle());
    EXPECT_TRUE(menu->itemAt(3)->attributedTitle());
    EXPECT_FALSE(menu->itemAt(6)->attributedTitle()) << "the managed item keeps its plain title";
    EXPECT_EQ(menu->itemAt(11)->target(), pane);
}

// The editor disables both console buttons whatever else is open. The right console needs at least
// one tab and counts as selected when its pane is visible. Indicator 0 marks the groups, 1 the
// right console and -1 nothing. In the fifth row both panes are showing: the right button stays
// selected, yet the indicator goes to 0 because the groups take precedence.
TEST_F(PaneTest, ConsoleButtonStatesFollowEditorTabsPaneAndGroupsWithRailMirroring) {
    load(fourSections());
    struct Case {
        bool editor;
        int tabs;
        bool paneHidden, groups;
        bool console, right, rightSelected;
        long indicator;
    };
    const Case cases[] = {
        {false, 0, true, false, true, false, false, -1},  {false, 1, true, false, true, true, false, -1},
        {false, 1, false, false, true, true, true, 1},    {true, 1, false, false, false, false, false, -1},
        {false, 2, false, true, true, true, true, 0},     {false, 0, true, true, true, false, false, 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto &k = cases[i];
        pane->editor = k.editor;
        pane->tabs = k.tabs;
        pane->paneHidden = k.paneHidden;
        pane->groupPaneVisible = k.groups;
        // The values above were written straight into the fields, so the buttons keep their old
        // state until this call works them out again.
        pane->refreshToolbarConsoleButton();
        EXPECT_EQ(pane->consoleButton->isEnabled(), k.console) << i;
        EXPECT_EQ(pane->rightConsoleButton->isEnabled(), k.right) << i;
        EXPECT_EQ(pane->rightConsoleButton->selectedForToolbar(), k.rightSelected) << i;
        EXPECT_EQ(*pane->rightConsoleButton->contentTintColor(), k.right ? Color::labelColor() : Color::disabledControlTextColor()) << i;
        EXPECT_EQ(pane->groupButton->selectedForToolbar(), k.groups) << i;
        EXPECT_EQ(pane->toolbarCapsuleContentView->selectedIndex(), k.indicator) << i;
        EXPECT_EQ(pane->navigationRailButtons[7]->isEnabled(), k.console) << i;
        EXPECT_EQ(pane->navigationRailButtons[8]->isEnabled(), k.right) << i;
        EXPECT_EQ(pane->navigationRailButtons[8]->selectedForToolbar(), k.rightSelected) << i;
        EXPECT_EQ(pane->navigationRailButtons[6]->selectedForToolbar(), k.groups) << i;
    }
    // Section buttons (and their rail buttons) are enabled only for sections that exist.
    load(rootWith({container("Hosts", 10, {item("h1", 10)}), container("SOCKS", 3)}));
    // The buttons stand for Hosts, local forwards, remote forwards and SOCKS in that order. The
    // SOCKS container holds no items and still enables its button, as the container's existence
    // decides and not its contents.
    std::vector<bool> enabled;
    for (auto &b : pane->sectionButtons) enabled.push_back(b->isEnabled());
    EXPECT_EQ(enabled, (std::vector<bool>{true, false, false, true}));
    EXPECT_FALSE(pane->navigationRailButtons[3]->isEnabled());
    EXPECT_EQ(pane->sectionButtons[1]->toolTip(), "");
    // A screen reader still hears which section the disabled button stands for.
    EXPECT_EQ(pane->sectionButtons[1]->accessibilityLabel(), "Show or Hide Local Forwards") << "told apart from the section's header";
    EXPECT_EQ(pane->navigationRailButtons[3]->accessibilityLabel(), "Local Forwards");
    EXPECT_EQ(pane->navigationRailButtons[3]->toolTip(), "");
}

TEST_F(PaneTest, IndicatorCrossFadesPulsesAndStaysStillOutsideAWindow) {
    load(fourSections());
    // Loading may have animated something, so the record is emptied just before each step that is
    // measured.
    AnimationContext::clearRecordedDurations();
    appkit_test::click(*pane->consoleButton);
    EXPECT_EQ(pane->consoleOpens, 1);
    EXPECT_EQ(pane->toolbarCapsuleContentView->selectedIndex(), 1);
    EXPECT_EQ(AnimationContext::recordedDurations(), (std::vector<double>{0.18}));
    EXPECT_EQ(pane->toolbarCapsuleContentView->selectionViews()[1]->alphaValue(), 1);

    AnimationContext::clearRecordedDurations();
    // The right console is already selected, so the indicator has nowhere to move and pulses: it
    // dims to 0.72 within 0.09 seconds and returns to 1 within 0.14.
    appkit_test::click(*pane->rightConsoleButton);
    auto indicator = pane->toolbarCapsuleContentView->selectionViews()[1];
    EXPECT_EQ(indicator->alphaValue(), 0.72);
    // The way back is started only once the run loop turns, so the loop runs until the second
    // duration is recorded, for two seconds at most. The dimmed value has to be checked before
    // this.
    foundation::RunLoop::main().runUntil([&] { return AnimationContext::recordedDurations().size() >= 2; }, 2.0);
    EXPECT_EQ(AnimationContext::recordedDurations(), (std::vector<double>{0.09, 0.14}));
    EXPECT_EQ(indicator->alphaValue(), 1);

    // The group pane wins over the right console.
    AnimationContext::clearRecordedDurations();
    appkit_test::click(*pane->groupButton);
    EXPECT_TRUE(pane->groupMode());
    EXPECT_EQ(pane->toolbarCapsuleContentView->selectedIndex(), 0);
    EXPECT_TRUE(foundation::UserDefaults::standard().boolean("QMSLastConnectionPanelGroupMode"));

    // The group mode stored by the click above is still in the defaults when this pane is built;
    // opening the console nevertheless puts the indicator on 1.
    load(fourSections(), false);
    AnimationContext::clearRecordedDurations();
    pane->openToolbarLocalConsole(nullptr);
    EXPECT_EQ(pane->toolbarCapsuleContentView->selectedIndex(), 1);
    EXPECT_TRUE(AnimationContext::recordedDurations().empty()) << "no animation outside a window";
}

// A first click merely gives the button the keyboard focus. A double click reaches the button as
// two presses with click counts 1 and 2, and the action runs on the second, so it happens once per
// double click.
TEST_F(PaneTest, GroupNavigationButtonActsOnlyOnADoubleClick) {
    auto button = std::make_shared<QMSGroupNavigationButton>(Rect{10, 10, 80, 24});
    int actions = 0;
    button->setAction("open:", [&](Object *) { ++actions; });
    auto win = viewtest::windowWith(button);
    button->mouseDown(Event::mouse(EventType::LeftMouseDown, {20, 20}, win, 1));
    EXPECT_EQ(actions, 0);
    EXPECT_EQ(win->firstResponder(), button);
    button->mouseDown(Event::mouse(EventType::LeftMouseDown, {20, 20}, win, 2));
    EXPECT_EQ(actions, 1);
}

TEST_F(PaneTest, IconButtonBackdrops) {
    struct Case {
        bool rail, selected, hovering, highlighted, enabled;
        double alpha;
    };
    // In the toolbar, hovering gives 0.06 and pressing 0.12, but a selected button draws no
    // backdrop even while hovered, since the capsule's indicator already marks it. A rail button
    // has no such indicator and shows its selection with 0.12. A disabled button stays at 0 under
    // the pointer.
    const Case cases[] = {
        {false, false, true, false, true, 0.06}, {false, false, false, true, true, 0.12}, {false, true, true, false, true, 0},
        {true, true, false, false, true, 0.12},  {true, false, true, false, true, 0.06},  {false, false, true, false, false, 0},
    };
    for (const auto &k : cases) {
        QMSConnectionIconButton button(Rect{0, 0, 26, 24});
        button.setNavigationRailButton(k.rail);
        button.setSelectedForToolbar(k.selected);
        button.setHovering(k.hovering);
        button.setHighlighted(k.highlighted);
        button.setEnabled(k.enabled);
        EXPECT_EQ(button.backdropAlpha(), k.alpha);
    }
}

// --- Sections

TEST_F(PaneTest, SectionsBuiltBeforeLayoutUseTheDefaultViewport) {
    load(fourSections());
    auto root = rootWith({container("Hosts", 10, {item("h1", 10)}), container("Local", 1), container("Remote", 2),
                          container("SOCKS", 3), container("Managed", 6)});
    // A list without a size is what the pane meets when its sections are built ahead of the first
    // layout. Setting a root with a different set of containers then forces a rebuild in that
    // condition.
    pane->scrollView->setFrameSize({0, 0});
    pane->setRootContents(root);
    Rect document = pane->groupListDocumentView->frame();
    EXPECT_EQ(document.width(), 280);
    EXPECT_EQ(document.height(), 600);
    // Five containers and Proxy Servers make six lists. Connection lists are built with 90 points
    // and the proxy list with 80, whether or not the restore is about to close them.
    ASSERT_EQ(pane->heightsBeforeRestore.size(), 6u);
    for (long type : {10L, 1L, 2L, 3L, 6L}) EXPECT_EQ(pane->heightsBeforeRestore[type], 90) << type;
    EXPECT_EQ(pane->heightsBeforeRestore[-1], 80);
    // The restore divides a zero viewport: the open list gets the minimum.
    EXPECT_EQ(listHeight(10), 80);
    EXPECT_EQ(listHeight(1), 0);
    EXPECT_EQ(pane->outlineView, pane->groupOutlineViews->at(10));
}

TEST_F(PaneTest, CountsRebuildsAndRetitles) {
    setDefault("QMSShowItemCounts", foundation::Value(true));
    auto a = item("a", 10), b = item("b", 10), c = item("c", 10);
    auto hosts = container("Hosts", 10, {a, b, c});
    auto root = rootWith({hosts, container("Local", 1)});
    // Hosts lists two folders, one with three items and one empty. The expected count is 3: items
    // inside folders are counted, the folders themselves are not, and the empty one adds nothing.
    load(root, true, {{hosts.get(), {folder("f", 10, {a, b, c}), folder("empty", 10)}}});
    auto countOf = [&](long type) {
        // The count label is found by its tag in the view that holds the header button. If there
        // is none, the "?" makes the comparison fail with a readable value.
        auto label = std::dynamic_pointer_cast<TextField>(pane->groupHeaderButtons.at(type)->superview()->viewWithTag(94276));
        return label ? label->stringValue() : std::string("?");
    };
    EXPECT_EQ(countOf(10), "3");
    EXPECT_EQ(countOf(1), "0");
    EXPECT_EQ(countOf(-1), "0");
    EXPECT_EQ(pane->groupHeaderButtons.at(1)->superview()->viewWithTag(94276)->isHidden(), false);

    // Kept to compare identity: the same object after a reload means the section was retitled in
    // place, a different one means it was built anew.
    auto sections = pane->groupListSections.at(10);
    root->children()[1]->setName("Local Forwards");
    pane->reloadIndependentConnectionGroupLists();
    EXPECT_EQ(pane->groupListSections.at(10), sections) << "a rename only retitles";
    EXPECT_EQ(pane->groupHeaderButtons.at(1)->title(), "Local Forwards");

    auto remote = container("Remote", 2);
    remote->setParent(root);
    auto children = root->children();
    children.push_back(remote);
    // The root now has a third container, so the next reload finds a changed set of sections and
    // cannot just retitle. Proxy Servers is not among the outline views, which is why three are
    // expected and not four.
    root->setChildren(children);
    pane->reloadIndependentConnectionGroupLists();
    EXPECT_NE(pane->groupListSections.at(10), sections) << "a new container rebuilds";
    EXPECT_EQ(pane->groupOutlineViews->size(), 3u);
    EXPECT_TRUE(pane->groupHeaderButtons.count(2));
}

// Starts with no connection section, adds one, empties the tree and adds another. After each
// addition the list must be visible with the new record in it and the placeholder hidden, so the
// way back from empty is covered as well as the first step.
TEST_F(PaneTest, APaneBuiltOnAnEmptyTreeListsTheFirstConnectionAndTheOneAfterEmptying) {
    auto root = rootWith({});
    load(root);
    auto addSection = [&](const std::string &name) {
        auto record = item(name, 1);
        auto local = container("Local", 1, {record});
        local->setParent(root);
        // Replaces whatever the root held, so the tree has exactly one section after this call.
        root->setChildren({local});
        pane->checkNeedsEmptyTable();
        pane->reloadIndependentConnectionGroupLists();
        return record;
    };
    auto expectListed = [&](const QMSConnection::Pointer &record) {
        ASSERT_TRUE(pane->groupOutlineViews);
        ASSERT_TRUE(pane->groupOutlineViews->count(1));
        auto outline = pane->groupOutlineViews->at(1);
        EXPECT_GE(outline->rowForItem(record), 0);
        EXPECT_EQ(pane->outlineViewForConnection(record), outline);
        EXPECT_TRUE(pane->groupListSections.count(1));
        EXPECT_TRUE(pane->groupListSections.count(QMSConnectionViewController::kProxyServersSection));
        EXPECT_EQ(pane->scrollView->documentView(), pane->groupListDocumentView) << "the list shows the built sections";
        EXPECT_FALSE(pane->scrollView->isHidden());
        EXPECT_TRUE(pane->emptyView->isHidden());
    };
    expectListed(addSection("web"));
    // The last connection and its section go; another one comes.
    root->setChildren({});
    pane->checkNeedsEmptyTable();
    pane->reloadIndependentConnectionGroupLists();
    // The map of outline views still exists but has no entries. The built document stays in the
    // scroll view, because Proxy Servers remains as a section without any container.
    EXPECT_TRUE(pane->groupOutlineViews->empty());
    EXPECT_EQ(pane->scrollView->documentView(), pane->groupListDocumentView);
    expectListed(addSection("db"));
}

TEST_F(PaneTest, OddTreesBuildWithoutLooping) {
    // Two containers whose names stand for no type share section 0; an empty folder counts 0.
    auto unknownA = viewtest::connection("Something", ConnectionTypeContainer);
    auto unknownB = viewtest::connection("Something else", ConnectionTypeContainer);
    auto root = rootWith({unknownA, unknownB, container("Local", 1)});
    load(root, true, {{unknownA.get(), {folder("empty", 0)}}});
    ASSERT_TRUE(pane->groupOutlineViews);
    // Both unnamed-type containers map to key 0, so three containers give two outline views, under
    // 0 and 1. The reload below must compare such a tree as unchanged; otherwise each refresh
    // would rebuild the sections.
    EXPECT_EQ(QMSListSectionType(unknownA), 0);
    EXPECT_TRUE(pane->groupOutlineViews->count(0));
    EXPECT_EQ(pane->groupOutlineViews->size(), 2u);
    auto before = pane->groupListDocumentView;
    pane->reloadIndependentConnectionGroupLists();
    EXPECT_EQ(pane->groupListDocumentView, before) << "an unchanged tree is only refreshed";
}

TEST_F(PaneTest, OutlineViewForConnection) {
    auto emptyFolder = folder("ef", 1);
    auto h1 = item("h1", 10);
    auto local = container("Local", 1);
    auto root = rootWith({container("Hosts", 10, {h1}), local});
    load(root, true, {{local.get(), {emptyFolder}}});
    auto &outlines = *pane->groupOutlineViews;
    // Null and a type without a section both fall back to the pane's own list, so callers get an
    // outline view in these cases too.
    EXPECT_EQ(pane->outlineViewForConnection(nullptr), pane->outlineView);
    EXPECT_EQ(pane->outlineViewForConnection(h1), outlines.at(10));
    EXPECT_EQ(pane->outlineViewForConnection(emptyFolder), outlines.at(1)) << "an empty folder by its folder type";
    EXPECT_EQ(pane->outlineViewForConnection(root->children()[1]), outlines.at(1)) << "a container by its section type";
    EXPECT_EQ(pane->outlineViewForConnection(item("x", 3)), pane->outlineView) << "no section: the pane's list";
}

// --- Heights, expansion and selection

TEST_F(PaneTest, OpenListsShareTheViewport) {
    // With exclusive expansion the restore would leave just one connection section open, and there
    // would be nothing to share.
    setDefault("QMSExclusiveGroupExpansion", foundation::Value(false));
    load(fourSections());
    // Headers and spacing take 150 points for five sections, which leaves 550 of the 700. Five
    // open lists get 110 each; with three of them closed, the remaining two get 275 each and the
    // closed ones 0.
    setViewportHeight(700);
    for (long type : {10L, 1L, 2L, 3L, -1L}) EXPECT_EQ(listHeight(type), 110) << type;
    pane->setIndependentGroup(2, false);
    pane->setIndependentGroup(3, false);
    pane->setIndependentGroup(-1, false);
    EXPECT_EQ(listHeight(10), 275);
    EXPECT_EQ(listHeight(1), 275);
    EXPECT_EQ(listHeight(2), 0);

    for (long type : {2L, 3L, -1L}) pane->setIndependentGroup(type, true);
    // Now 150 points remain, which would be 30 per list, so the minimum of 80 applies. Five times
    // 80 plus the 150 gives a document of 550, taller than the viewport.
    setViewportHeight(300);
    for (long type : {10L, 1L, 2L, 3L, -1L}) EXPECT_EQ(listHeight(type), 80) << type;
    EXPECT_EQ(pane->groupListDocumentView->frame().height(), 550) << "the stack scrolls";
}

TEST_F(PaneTest, ExclusiveExpansionBothWays) {
    load(fourSections());
    // No stored states: the first section opens, later ones close and are stored closed.
    EXPECT_TRUE(open(10));
    for (long type : {1L, 2L, 3L}) {
        EXPECT_FALSE(open(type));
        EXPECT_EQ(stored(std::to_string(type)), false);
    }
    EXPECT_TRUE(open(-1));

    auto proxyHeader = pane->groupHeaderButtons.at(-1);
    pane->setIndependentGroup(-1, false);
    // The toggle acts like a click on the header and enforces exclusivity, unlike
    // setIndependentGroup, which changes the one section it is given. The proxy section was closed
    // first so that this toggle opens it.
    pane->toggleIndependentGroup(proxyHeader.get());
    EXPECT_TRUE(open(-1));
    EXPECT_FALSE(open(10));
    EXPECT_EQ(stored("10"), false);

    pane->toggleIndependentGroup(pane->groupHeaderButtons.at(2).get());
    EXPECT_TRUE(open(2));
    EXPECT_FALSE(open(-1)) << "opening a section closes Proxy Servers";
    EXPECT_EQ(stored("2"), true);
    // The state of Proxy Servers is not written to this dictionary, even though the section has
    // just been opened and closed.
    EXPECT_EQ(stored("-1"), std::nullopt);

    // Closing never opens or closes another.
    pane->setIndependentGroup(3, true);
    pane->toggleIndependentGroup(pane->groupHeaderButtons.at(2).get());
    EXPECT_FALSE(open(2));
    EXPECT_TRUE(open(3));
}

TEST_F(PaneTest, FolderStatesAndMalformedStoredStates) {
    setDefault("QMSExclusiveGroupExpansion", foundation::Value(false));
    auto a = item("a", 10), b = item("b", 10), c = item("c", 1);
    auto absent = folder("absent", 10, {a});
    auto closed = folder("closed", 10, {b});
    auto inClosedSection = folder("elsewhere", 1, {c});
    // Stored before load() so that the first restore uses it. Folders have the prefix "folder:"
    // and sections their bare type number. The entry for section 2 is a string, which is not
    // accepted as a state, so that section opens as if nothing were stored.
    setDefault("QMSConnectionGroupExpandedStates",
               foundation::Value(foundation::Dictionary{{"folder:closed", foundation::Value(false)},
                                                        {"1", foundation::Value(false)},
                                                        {"2", foundation::Value("NO")}}));
    auto hosts = container("Hosts", 10, {a, b}), local = container("Local", 1, {c});
    auto root = rootWith({hosts, local, container("Remote", 2)});
    load(root, true, {{hosts.get(), {absent, closed}}, {local.get(), {inClosedSection}}});
    auto hostsList = pane->groupOutlineViews->at(10);
    EXPECT_TRUE(hostsList->isItemExpanded(absent));
    EXPECT_FALSE(hostsList->isItemExpanded(closed));
    EXPECT_FALSE(open(1));
    EXPECT_FALSE(pane->groupOutlineViews->at(1)->isItemExpanded(inClosedSection)) << "a closed section's folders are left alone";
    EXPECT_TRUE(open(2)) << "a non-bool state reads as absent";

    // Saving keeps states of folders not visited and writes the open sections' folders.
    hostsList->collapseItem(absent);
    // Only folders of open sections are visited: the collapsed one is written as false, while the
    // folder in closed section 1 gets no entry. The old states are merged in and not replaced, so
    // the entry for that section survives.
    pane->saveConnectionGroupExpansionStates();
    EXPECT_EQ(stored("folder:absent"), false);
    EXPECT_EQ(stored("folder:closed"), false);
    EXPECT_EQ(stored("1"), false);
    EXPECT_EQ(stored("folder:elsewhere"), std::nullopt);

    // Defaults of the wrong type: every section opens.
    setDefault("QMSConnectionGroupExpandedStates", foundation::Value("not a dictionary"));
    pane->restoreConnectionOutlineExpansion();
    EXPECT_TRUE(open(1));
}

TEST_F(PaneTest, SelectionRestoreOrderWaitsForTheSSHConfigScan) {
    auto h1 = item("h1", 10), l1 = item("l1", 1);
    auto root = rootWith({container("Hosts", 10, {h1}), container("Local", 1, {l1})});
    load(root);

    // A remembered proxy that exists wins.
    pane->knownProxies = {"p1"};
    setDefault("QMSLastSelectedNavigationItem",
               foundation::Value(foundation::Dictionary{{"kind", foundation::Value("manualProxy")}, {"id", foundation::Value("p1")}}));
    // Cleared so that a selection found after expandList() is the work of this restore and not
    // left over from loading.
    pane->selectedConnection = nullptr;
    pane->expandList();
    EXPECT_EQ(pane->selectedManualProxyID, "p1");

    // A remembered connection by id.
    pane->selectedManualProxyID.reset();
    setDefault("QMSLastSelectedNavigationItem",
               foundation::Value(foundation::Dictionary{{"kind", foundation::Value("connection")}, {"id", foundation::Value("l1-uuid")}}));
    pane->expandList();
    EXPECT_EQ(pane->selectedConnection, l1);

    // A host of the ssh_config that is not loaded yet: nothing until the scan completed.
    pane->selectedConnection = nullptr;
    // With the navigation item gone, the connection UUID is the only memory left, and the restore
    // has to fall back to it.
    setDefault("QMSLastSelectedNavigationItem", foundation::Value());
    setDefault("QMSLastSelectedConnectionUUID", foundation::Value("ssh-host"));
    pane->expandList();
    EXPECT_EQ(pane->selectedConnection, nullptr);
    // The stored id must survive the wait. Selecting the first host meanwhile would overwrite it,
    // and the ssh host could no longer be restored once the scan is done.
    EXPECT_EQ(foundation::UserDefaults::standard().object("QMSLastSelectedConnectionUUID")->stringValue(), "ssh-host");
    auto sshHost = viewtest::connection("ssh", 10, {{"UUID", foundation::Value("ssh-host")}, {"systemSSHSourceFile", foundation::Value("/c")}});
    auto fileFolder = folder("system-ssh-file:/c", 10, {sshHost});
    pane->systemSSHFolder = folder("system-ssh-hosts", 10, {fileFolder});
    // The folder and this flag together stand for a finished scan. The host is found through the
    // ssh folder, two levels down, without being added to the root.
    pane->systemSSHScanCompleted = true;
    pane->expandList();
    EXPECT_EQ(pane->selectedConnection, sshHost);

    // Gone for good: forgotten, and the first item is selected; kinds that are not strings are ignored.
    pane->selectedConnection = nullptr;
    setDefault("QMSLastSelectedNavigationItem",
               foundation::Value(foundation::Dictionary{{"kind", foundation::Value(std::int64_t(1))}, {"id", foundation::Value(true)}}));
    // The scan counts as completed from the step before, so an unknown id is no longer a reason to
    // wait and the first item is taken.
    setDefault("QMSLastSelectedConnectionUUID", foundation::Value("gone"));
    pane->expandList();
    EXPECT_EQ(pane->selectedConnection, h1);
    EXPECT_EQ(foundation::UserDefaults::standard().object("QMSLastSelectedNavigationItem"),
              foundation::Value(foundation::Dictionary{{"kind", "connection"}, {"id", "h1-uuid"}}))
        << "the unusable values are replaced by the first item";
    EXPECT_EQ(foundation::UserDefaults::standard().object("QMSLastSelectedConnectionUUID")->stringValue(), "h1-uuid")
        << "selecting the first item remembers it";

    // Group mode shows the groups instead.
    pane->setGroupMode(true);
    pane->expandList();
    // The total covers the whole test: no earlier restore showed the groups, and switching the
    // mode and expanding the list together do so once.
    EXPECT_EQ(pane->groupsShown, 1);
}

TEST_F(PaneTest, EmptyRootShowsThePlaceholderInEveryRailState) {
    load(rootWith({}));
    ASSERT_TRUE(pane->groupOutlineViews);
    EXPECT_TRUE(pane->groupOutlineViews->empty()) << "no containers: no connection section";
    EXPECT_TRUE(pane->groupListSections.count(QMSConnectionViewController::kProxyServersSection)) << "Proxy Servers is built";
    // Step 0 checks the pinned sidebar, step 1 the collapsed rail and step 2 the overlay; the
    // change to the next state comes at the end of a step. The list must stay hidden even in the
    // overlay, where a tree with connections would show it.
    for (int step = 0; step < 3; ++step) {
        EXPECT_FALSE(pane->emptyView->isHidden()) << step;
        EXPECT_TRUE(pane->scrollView->isHidden()) << step;
        // The placeholder stands above the list and the sidebar backdrop.
        const auto &views = pane->view()->subviews();
        auto at = [&](const std::shared_ptr<View> &v) { return std::find(views.begin(), views.end(), v) - views.begin(); };
        EXPECT_GT(at(pane->emptyView), at(pane->scrollView)) << step;
        if (pane->navigationExpandedBackdrop && !pane->navigationExpandedBackdrop->isHidden()) {
            EXPECT_GT(at(pane->emptyView), at(pane->navigationExpandedBackdrop)) << step;
        }
        if (step == 0) pane->toggleNavigationPinned(nullptr);
        if (step == 1) pane->showNavigationOverlay();
        // The emptiness check runs again after each change of state, since showing or hiding the
        // sidebar also sets the visibility of the list.
        pane->checkNeedsEmptyTable();
    }
}

}  // namespace

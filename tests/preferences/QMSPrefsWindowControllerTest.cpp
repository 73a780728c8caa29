// The main window: its saved frame read back on changing screens, the zoom modes of the title bar
// and the zoom button, tab and sub-tab switching, full-screen traffic panels, and the texts after
// a language change.

#include <cmath>
#include <limits>

#include "PrefsWindowTestSupport.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/WindowRenderer.h"
#include "platform/foundation/Clock.h"
#include "shell/QMSAppDelegate.h"
#include "shell/QMSToolbarImages.h"
#include "support/GoldenImage.h"

using namespace appkit;
using prefstest::PrefsWindowTest;

namespace {

// Cases for the saved frame, zoom mode and last display. A case writes the defaults with save(),
// makes the window with makePrefs(), then reads frame(), zoomMode() and the defaults back. Saving
// comes before making, since the frame is restored while the controller is being made.
class PrefsFrameTest : public PrefsWindowTest {
protected:
    // The display UUID is written just when one is given. With an empty uuid an earlier value
    // stays in the defaults, so a case that needs it absent calls forgetWindowState() first.
    void save(const std::string &frame, std::int64_t mode = 0, const std::string &uuid = {}) {
        auto &defaults = foundation::UserDefaults::standard();
        defaults.set(QMSPrefsWindowFrameKey, foundation::Value(frame));
        defaults.set(QMSPrefsWindowZoomModeKey, foundation::Value(mode));
        if (!uuid.empty()) defaults.set(QMSPrefsWindowLastDisplayUUIDKey, foundation::Value(uuid));
    }
    // Nothing saved for the window. The keys are removed rather than the defaults reset: a reset
    // reads the domain file anew, which holds what an earlier case saved once the deferred write
    // of the defaults ran (half a second after a change, so only in a slow run).
    void forgetWindowState() {
        auto &defaults = foundation::UserDefaults::standard();
        for (const char *key : {QMSPrefsWindowFrameKey, QMSPrefsWindowZoomModeKey, QMSPrefsWindowLastDisplayUUIDKey})
            defaults.remove(key);
    }
    Rect frame() { return prefs->window()->frame(); }
    // A click sent through the application, as the display sends it (window coordinates).
    void click(Point p, int count) {
        // Press and release carry the same click count, so a double click arrives as one pair with
        // count 2, without a pair of count 1 before it.
        Application::shared().sendEvent(Event::mouse(EventType::LeftMouseDown, p, prefs->window(), count));
        Application::shared().sendEvent(Event::mouse(EventType::LeftMouseUp, p, prefs->window(), count));
    }
    // Window coordinates count upwards from the bottom edge, so the middle of the title bar lies
    // half its height below the top: a frame 850 high with a title bar of 28 would be clicked at y
    // 836.
    void doubleClickTitleBar() { click({300, frame().height() - prefs->window()->titlebarHeight() / 2}, 2); }
    // Aims at the centre of the button's own frame, so the click goes through the same hit testing
    // as a user's and follows the button if it moves.
    void clickZoomButton() {
        auto zoom = prefs->window()->standardWindowButton(WindowButton::Zoom);
        click({zoom->frame().midX(), zoom->frame().midY()}, 1);
    }
};

}  // namespace

// Table-driven: each round clears the saved state, saves its own, changes the screens if asked and
// makes a fresh window, whose frame is compared before it is shown. A frame that can't be restored
// is instead checked after showWindow().
TEST_F(PrefsFrameTest, SavedFramesComeBackOnAScreenThatIsThere) {
    // The minimum size is measured from a throwaway window, so the expected frames follow the
    // interface's layout. The inner block ends that window before the first round starts.
    Size minimum;
    {
        auto probe = makePrefs();
        minimum = probe->minimumFrameSize();
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // An empty uuid means that no display is saved, and expected is read just when restored is
    // true. removeSecond takes the second screen away before the window is made.
    struct Case {
        const char *what;
        std::string saved;
        std::int64_t mode;
        bool removeSecond;
        std::string uuid;
        bool restored;
        Rect expected;
    };
    // The first screen's visible frame is 1440 by 875. A saved {1300, 600} with height 850 would
    // reach up to 1450, so y is pulled down to 875 - 850 = 25 and x back to 1440 less the width.
    // With its screen removed, the same height is centred instead: 437.5 - 425 = 12.5. Saved
    // widths of 950 and 2000 both come back as the minimum width.
    const Case cases[] = {
        {"2000 wide comes back at the minimum width", "{{100, 15}, {2000, 850}}", 0, false, {}, true, {100, 15, minimum.width, 850}},
        {"taller than the visible frame: its height", "{{100, 0}, {950, 5000}}", 0, false, {}, true,
         {100, 0, minimum.width, firstVisible.height()}},
        {"never below the minimum height", "{{100, 40}, {950, 100}}", 0, false, {}, true, {100, 40, minimum.width, minimum.height}},
        {"clamped into the visible frame", "{{1300, 600}, {950, 850}}", 0, false, {}, true,
         {1440 - minimum.width, 875 - 850, minimum.width, 850}},
        {"on the second screen, remembered", "{{2000, 100}, {950, 850}}", 0, false, "UUID-SECOND", true,
         {2000, 100, minimum.width, 850}},
        {"on a removed screen: centred on the first", "{{2000, 100}, {950, 850}}", 0, true, "UUID-SECOND", true,
         {720 - minimum.width / 2, 437.5 - 425, minimum.width, 850}},
        {"mode 1 fills the visible height", "{{100, 15}, {950, 850}}", 1, false, {}, true, {100, 0, minimum.width, 875}},
        {"mode 2 fills the visible frame", "{{100, 15}, {950, 850}}", 2, false, {}, true, {0, 0, 1440, 875}},
        {"an unknown mode is mode 0", "{{100, 15}, {950, 850}}", 7, false, {}, true, {100, 15, minimum.width, 850}},
        {"empty text", "", 0, false, {}, false, {}},
        {"unparsable text", "{{a, b}, {c, d}}", 0, false, {}, false, {}},
        {"a NaN", "{{" + std::to_string(nan) + ", 50}, {950, 780}}", 0, false, {}, false, {}},
        {"an empty rectangle", "{{100, 50}, {0, 780}}", 0, false, {}, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Needed in each round because save() skips an empty uuid: without it the "UUID-SECOND" of
        // an earlier round would still be there for the cases that name no display.
        forgetWindowState();
        // With an empty text nothing is saved at all, so that round runs as a first launch does.
        if (!c.saved.empty()) save(c.saved, c.mode, c.uuid);
        // The screen has to go before makePrefs(), since the choice of a screen for the saved
        // frame is part of making the window.
        if (c.removeSecond) Screen::removeScreen(2);
        prefs = makePrefs();
        EXPECT_EQ(prefs->restoredWindowFrame(), c.restored);
        if (c.restored) {
            EXPECT_EQ(frame(), c.expected);
            // The saved mode 7 reads back as 0, while modes 0, 1 and 2 are kept.
            EXPECT_EQ(prefs->zoomMode(), c.mode == 7 ? 0 : c.mode);
        } else {
            // Left at the interface's size and centred on the last used screen when shown.
            prefs->showWindow();
            EXPECT_EQ(frame().size, minimum);
            // 720 is the middle of the first screen's 1440 points.
            EXPECT_DOUBLE_EQ(frame().midX(), 720);
        }
        // The window goes before the second screen returns, so it doesn't live through a change of
        // screens that the case isn't about.
        prefs.reset();
        if (c.removeSecond) {
            // Put back with the same display number and UUID, so that the later rounds have two
            // screens again and removeScreen(2) would still find this one.
            auto second = std::make_shared<Screen>(Rect{1440, 0, 1920, 1080}, secondVisible, 1.0, 2, "Side");
            second->setDisplayUUID("UUID-SECOND");
            Screen::addScreen(second);
        }
    }
}

// In mode 2 the window fills the screen, but the saved frame is kept as the one to return to. It
// is clamped on the way back: 1300 becomes 1440 less the minimum width, and 600 becomes 25.
TEST_F(PrefsFrameTest, ASavedFullScreenZoomFillsTheScreenAndTheZoomButtonGivesTheClampedFrameBack) {
    save("{{1300, 600}, {950, 850}}", 2);
    prefs = makePrefs();
    prefs->showWindow();
    EXPECT_EQ(frame(), firstVisible);
    clickZoomButton();
    const Size minimum = prefs->minimumFrameSize();
    EXPECT_EQ(frame(), (Rect{1440 - minimum.width, 875 - 850, minimum.width, 850}));
    EXPECT_EQ(prefs->zoomMode(), 0);
    auto &defaults = foundation::UserDefaults::standard();
    // The saved text is parsed before comparing, so the check rests on the numbers and not on how
    // they are written out.
    EXPECT_EQ(rectFromString(defaults.string(QMSPrefsWindowFrameKey)), frame());
    EXPECT_EQ(defaults.integer(QMSPrefsWindowZoomModeKey), 0);
}

TEST_F(PrefsFrameTest, ATitleBarDoubleClickFillsTheHeightAndASecondRestoresTheExactFrame) {
    prefs = makePrefs();
    prefs->showWindow();
    // The height is 13.5 points off the opening one, so going back to the default size, or to
    // whole points, would fail the exact comparison at the end.
    const Rect start{200, 100, frame().width(), frame().height() + 13.5};
    prefs->window()->setFrame(start);
    doubleClickTitleBar();
    EXPECT_EQ(prefs->zoomMode(), 1);
    // Mode 1 changes just the vertical extent: x stays 200 and the width stays, while y goes from
    // 100 to 0 and the height to 875.
    EXPECT_EQ(frame(), (Rect{200, 0, start.width(), 875}));
    // While zoomed the frame before zoom is what is saved.
    EXPECT_EQ(rectFromString(foundation::UserDefaults::standard().string(QMSPrefsWindowFrameKey)), start);
    EXPECT_EQ(foundation::UserDefaults::standard().integer(QMSPrefsWindowZoomModeKey), 1);
    doubleClickTitleBar();
    EXPECT_EQ(prefs->zoomMode(), 0);
    EXPECT_EQ(frame(), start);
}

// From mode 0 the zoom button normally enlarges the window. One that already covers the screen
// counts as zoomed although its mode is 0, and with no earlier frame to return to it gets the
// minimum size.
TEST_F(PrefsFrameTest, TheZoomButtonOnAWindowCoveringTheScreenShrinksItToACentredMinimumFrame) {
    prefs = makePrefs();
    prefs->showWindow();
    // The left and bottom edges are one point inside the visible frame, while the right edge (1 +
    // 1439 = 1440) and the top (1 + 874 = 875) touch it.
    prefs->window()->setFrame({1, 1, 1439, 874});  // within 2 points of the visible frame, mode 0
    clickZoomButton();
    const Size minimum = prefs->minimumFrameSize();
    // 720 and 437.5 are the centre of the 1440 by 875 visible frame, less half the minimum size
    // each way.
    EXPECT_EQ(frame(), (Rect{720 - minimum.width / 2, 437.5 - minimum.height / 2, minimum.width, minimum.height}));
    EXPECT_EQ(prefs->zoomMode(), 0);
}

TEST_F(PrefsFrameTest, MovingAZoomedWindowTwoPointsEndsTheZoomAndSavesModeZeroAtOnce) {
    prefs = makePrefs();
    prefs->showWindow();
    clickZoomButton();
    ASSERT_EQ(prefs->zoomMode(), 2);
    // The zoomed window stands at {0, 0}, so this is one point each way, under the two that end a
    // zoom.
    prefs->window()->setFrameOrigin({1, 1});
    EXPECT_EQ(prefs->zoomMode(), 2) << "a point is not a move";
    // Three points from the zoomed origin and two from the last position.
    prefs->window()->setFrameOrigin({3, 1});
    EXPECT_EQ(prefs->zoomMode(), 0);
    auto &defaults = foundation::UserDefaults::standard();
    // Read without a turn of the run loop in between, so the save must happen within the move
    // itself and not in deferred work.
    EXPECT_EQ(defaults.integer(QMSPrefsWindowZoomModeKey), 0);
    EXPECT_EQ(rectFromString(defaults.string(QMSPrefsWindowFrameKey)), frame());

    // A move onto the second screen remembers it; the next window opens there.
    prefs->window()->setFrameOrigin({2000, 100});
    // The second screen spans x from 1440 to 3360, so an origin at 2000 puts the window on it.
    EXPECT_EQ(defaults.string(QMSPrefsWindowLastDisplayUUIDKey), "UUID-SECOND");
    EXPECT_EQ(prefs->lastUsedScreen()->displayID(), 2u);
}

// ---- Tabs

TEST_F(PrefsWindowTest, TheWindowOpensOnConnectionsAndTheToolbarHoldsTheSixTabs) {
    prefs = makePrefs();
    auto toolbar = prefs->window()->toolbar();
    ASSERT_TRUE(toolbar);
    std::vector<std::string> ids;
    for (auto &item : toolbar->items()) ids.push_back(item->itemIdentifier());
    // The flexible space is an item of its own in front of the tabs, so code that walks the items
    // must skip it. The order here is the order shown.
    EXPECT_EQ(ids, (std::vector<std::string>{kToolbarFlexibleSpaceItemIdentifier, "TOOLBAR_RULES", "TOOLBAR_CONNECTIONS",
                                             "TOOLBAR_AUTOMATION", "TOOLBAR_GENERAL", "TOOLBAR_LOGS", "TOOLBAR_INFO"}));
    EXPECT_EQ(toolbar->selectedItemIdentifier(), "TOOLBAR_CONNECTIONS");
    EXPECT_EQ(prefs->currentTab(), PrefsTab::Connections);
    EXPECT_EQ(prefs->currentView(), prefs->connectionViewController->view());
    // The identifier and the label differ: TOOLBAR_RULES is the tab labelled "Proxy", and "Rules"
    // is one of its sub-tabs.
    EXPECT_EQ(toolbar->itemWithIdentifier("TOOLBAR_RULES")->label(), "Proxy");
    EXPECT_EQ(toolbar->identifier(), "Prefs Toolbar");
    EXPECT_EQ(toolbar->itemWithIdentifier("TOOLBAR_RULES")->possibleLabels(),
              (std::vector<std::string>{"Connections", "Proxy", "  \u200AProxy\u200A\u200A  "}));
    // An identifier that belongs to no tab gives no item, even when asked for insertion.
    EXPECT_EQ(prefs->itemForItemIdentifier(*toolbar, "NOT_A_TAB", true), nullptr);
    EXPECT_EQ(prefs->window()->title(), "Tallowgate");
    EXPECT_EQ(prefs->window()->contentMinSize(), QMSPrefsWindowController::kSharedContentSize);
    EXPECT_FALSE(prefs->generalViewController->isViewLoaded()) << "the General pane loads when first shown";
}

TEST_F(PrefsWindowTest, TheCurrentTabAgainOnlyReloadsTheShownProxySubPane) {
    prefs = makePrefs();
    auto toolbar = prefs->window()->toolbar();
    auto proxyTab = toolbar->itemWithIdentifier("TOOLBAR_RULES");
    proxyTab->performAction();
    EXPECT_EQ(prefs->currentView(), prefs->routingSectionView);
    EXPECT_EQ(*log, std::vector<std::string>{"rules.reload"}) << "the Rules sub-tab is selected at start";
    EXPECT_EQ(prefs->rulesPage.controller->view()->superview(), prefs->routingSubtabContentView);
    proxyTab->performAction();
    // The second click adds one more reload and nothing else, so the pane shown gets fresh data
    // without being built again.
    EXPECT_EQ(*log, (std::vector<std::string>{"rules.reload", "rules.reload"}));

    // Sub-tabs: the proxy pane's controls join the header once.
    prefs->routingSubtabControl->setSelectedSegment(1);
    // The segment is set first and the handler called after it, since the handler reads the
    // selected segment to choose the pane.
    prefs->routingSubtabChanged();
    EXPECT_EQ(log->back(), "dns.reload");
    EXPECT_EQ(prefs->proxyViewController->proxyControlsView()->superview(), prefs->routingSectionView);
    // The Rules view leaves the view tree when DNS takes its place, though its controller lives on
    // in rulesPage.
    EXPECT_FALSE(prefs->rulesPage.controller->view()->superview());

    auto general = toolbar->itemWithIdentifier("TOOLBAR_GENERAL");
    general->performAction();
    auto generalView = prefs->generalViewController->view();
    EXPECT_EQ(generalView->superview(), prefs->contentHostView);
    // General has no sub-pane to reload, so choosing it again must leave both the view and the log
    // as they are.
    const size_t calls = log->size();
    general->performAction();
    EXPECT_EQ(prefs->currentView(), generalView);
    EXPECT_EQ(log->size(), calls);
}

// The arrows move along the proxy sub-tabs while the sub-tab control keeps the keyboard; a field
// being edited in the sub-pane that goes away ends its editing.
TEST_F(PrefsWindowTest, TheArrowsMoveAlongTheProxySubTabsAndTheKeyboardStaysOnThem) {
    prefs = makePrefs();
    auto window = prefs->window();
    window->toolbar()->itemWithIdentifier("TOOLBAR_RULES")->performAction();
    window->makeKeyAndOrderFront();
    auto tabs = prefs->routingSubtabControl;
    // The segments are Servers at 0, DNS at 1 and Rules at 2. Starting on Rules leaves room for
    // two steps to the left.
    ASSERT_EQ(tabs->selectedSegment(), 2);
    ASSERT_TRUE(window->makeFirstResponder(tabs));
    for (int expected : {1, 0}) {
        appkit_test::pressKey(Key::LeftArrow, 0, window, KeyCode::LeftArrow);
        EXPECT_EQ(tabs->selectedSegment(), expected);
        if (expected == 1) { EXPECT_EQ(log->back(), "dns.reload"); }
        EXPECT_EQ(window->firstResponder(), tabs) << "the keyboard left the sub-tabs on segment " << expected;
    }

    auto note = TextField::textFieldWithString("typed");
    note->setFrame({10, 10, 120, 24});
    // The field is placed inside the pane shown now, so switching to segment 1 takes it away in
    // the middle of editing.
    prefs->routingSubtabContentView->subviews().front()->addSubview(note);
    ASSERT_TRUE(appkit_test::focus(*note));
    tabs->setSelectedSegment(1);
    prefs->routingSubtabChanged();
    EXPECT_FALSE(note->isBeingEdited());
    EXPECT_EQ(appkit_test::focusedField(window), nullptr);
}

TEST_F(PrefsWindowTest, ConnectionsExpandsItsListThenScrollsItsRelatedLogsOnTheNextTurnIfStillShown) {
    prefs = makePrefs();
    // Runs what making the window has queued, so that the cleared log holds just what the tab
    // clicks below cause.
    pump();
    log->clear();
    auto toolbar = prefs->window()->toolbar();
    toolbar->itemWithIdentifier("TOOLBAR_GENERAL")->performAction();
    toolbar->itemWithIdentifier("TOOLBAR_CONNECTIONS")->performAction();
    // Leaves Connections before the run loop turns. The scroll queued by the click before looks at
    // the shown tab when it runs, and does nothing here.
    toolbar->itemWithIdentifier("TOOLBAR_LOGS")->performAction();
    pump();
    EXPECT_TRUE(log->empty()) << "gone by the next turn";
    toolbar->itemWithIdentifier("TOOLBAR_CONNECTIONS")->performAction();
    EXPECT_TRUE(log->empty());
    pump();
    EXPECT_EQ(*log, std::vector<std::string>{"relatedLogs.scroll"});
}

TEST_F(PrefsWindowTest, NavigationOpensTheProxyServersTheRulesSheetAndPagesWithoutAFactoryShowAPlaceholder) {
    // Cleared before makePrefs(), so the window is made with no factory to ask and fills the pages
    // with placeholders.
    QMSPrefsWindowController::setPageFactories({});
    prefs = makePrefs();
    prefs->showProxyView();
    EXPECT_EQ(prefs->currentTab(), PrefsTab::Rules);
    EXPECT_EQ(prefs->proxyViewController->view()->superview(), prefs->routingSubtabContentView);
    prefs->showGeneralView();
    EXPECT_EQ(prefs->currentTab(), PrefsTab::General);

    // Without a Rules pane the sub-tab shows the placeholder and a rule from a log does nothing more.
    prefs->beginProxyRule("curl", "example.org", "443", "");
    // The sub-tab still changes to Rules, as it would with a real pane; what is left out is the
    // sheet.
    EXPECT_EQ(prefs->routingSubtabControl->selectedSegment(), 2);
    auto placeholder = prefs->rulesPage.controller->view();
    EXPECT_EQ(placeholder->superview(), prefs->routingSubtabContentView);
    auto text = std::dynamic_pointer_cast<TextField>(placeholder->subviews().at(0));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->stringValue(), "Rules is not available in this version.");
    prefs->window()->toolbar()->itemWithIdentifier("TOOLBAR_INFO")->performAction();
    EXPECT_EQ(prefs->currentTab(), PrefsTab::Info);
}

TEST_F(PrefsWindowTest, TheProxyServerCommandsOpenTheProxyPanesSheetsOnTheMainWindow) {
    prefs = makePrefs();
    // What the connections pane's Proxy Servers section reaches through the window's commands.
    auto commands = std::dynamic_pointer_cast<QMSManualProxyPrefsCommands>(std::shared_ptr<QMSPrefsWindowController>(prefs));
    ASSERT_TRUE(commands);
    // An unknown ID gives no new ID and opens no sheet.
    EXPECT_EQ(commands->duplicateProxyServerWithID("no-such-proxy"), std::nullopt);
    EXPECT_FALSE(prefs->window()->attachedSheet());
    commands->beginAddingProxyServer();
    auto sheet = prefs->window()->attachedSheet();
    ASSERT_TRUE(sheet);
    // The sheet belongs to the proxy pane but hangs on the main window, although the Proxy tab was
    // not opened first.
    EXPECT_EQ(sheet, prefs->proxyViewController->serverEditor);
    EXPECT_EQ(sheet->title(), "Add Proxy Server");
}

TEST_F(PrefsWindowTest, ARuleFromALogOpensTheRulesSubTabAndItsSheet) {
    prefs = makePrefs();
    prefs->showGeneralView();
    log->clear();
    prefs->beginProxyRule("curl", "example.org", "443", "0123abcd");
    EXPECT_EQ(prefs->currentTab(), PrefsTab::Rules);
    // The reloads come before the rule, so the sheet opens on a pane that is already up to date.
    // Host and port reach the pane separately and are joined by the log entry.
    EXPECT_EQ(*log, (std::vector<std::string>{"rules.reload", "rules.reload", "rules.rule curl example.org:443 0123abcd"}));
}

// ---- Full-screen traffic panels

namespace {
// The window steps aside while a traffic panel is in full screen and returns after a delay. The
// cases drive that delay with a manual clock, so they take no real time.
class FullScreenTest : public PrefsWindowTest {
protected:
    void SetUp() override {
        PrefsWindowTest::SetUp();
        prefs = makePrefs();
        panel = Window::make({50, 50, 300, 200});
        // This behaviour is what marks a window as one that the main window makes way for; a plain
        // window in full screen leaves it visible.
        panel->setCollectionBehavior(CollectionBehavior::FullScreenPrimary);
        // The window comes back by itself just while the application is active, so the cases start
        // from that state.
        Application::shared().activate();
    }
    void advance(double seconds) {
        // Moving the clock runs nothing by itself; the turn of the run loop after it fires the
        // timers that are now due.
        clock->advance(seconds);
        appkit_test::pumpOnce();
    }
    // A member, so the manual clock is in place before SetUp() makes the window controller and its
    // timers.
    foundation::ManualClockScope clock;
    std::shared_ptr<Window> panel;
};
}  // namespace

TEST_F(FullScreenTest, APinnedPanelInFullScreenHidesTheWindowUntilOneAndAHalfSecondsAfterItLeaves) {
    prefs->showWindow();
    // A window that is no full-screen primary one changes nothing.
    auto other = Window::make({0, 0, 100, 100});
    other->toggleFullScreen();
    EXPECT_TRUE(prefs->window()->isVisible());
    other->toggleFullScreen();

    panel->toggleFullScreen();
    EXPECT_FALSE(prefs->window()->isVisible());
    EXPECT_TRUE(prefs->prefsHiddenForTrafficFullscreen());
    panel->toggleFullScreen();
    // 1.4 seconds fall just short of the delay of one and a half; the 0.2 that follow bring the
    // total to 1.6 and pass it.
    advance(1.4);
    EXPECT_FALSE(prefs->window()->isVisible());
    advance(0.2);
    EXPECT_TRUE(prefs->window()->isVisible());
    EXPECT_FALSE(prefs->prefsHiddenForTrafficFullscreen());
}

TEST_F(FullScreenTest, TheWindowStaysHiddenWhileTheApplicationIsInactiveOrWhenItWasHiddenBefore) {
    prefs->showWindow();
    panel->toggleFullScreen();
    panel->toggleFullScreen();
    // The panel has left full screen and the delay is running. Deactivating before it ends means
    // that the timer finds the application inactive and leaves the window hidden.
    Application::shared().deactivate();
    advance(2);
    EXPECT_FALSE(prefs->window()->isVisible());
    // The next desktop change while nothing is in full screen brings it back.
    foundation::NotificationCenter::defaultCenter().post(kActiveSpaceDidChangeNotification);
    // The application is still inactive here, so a desktop change brings the window back without
    // waiting for activation.
    EXPECT_TRUE(prefs->window()->isVisible());

    // Hidden by hand before the panel enters full screen, so there is nothing to restore when it
    // leaves, even with the application active again.
    prefs->window()->orderOut();
    Application::shared().activate();
    panel->toggleFullScreen();
    panel->toggleFullScreen();
    advance(2);
    EXPECT_FALSE(prefs->window()->isVisible());
}

// ---- Closing and texts

TEST_F(PrefsWindowTest, ClosingTheWindowTellsTheAppLock) {
    // Counts the calls in place of a real lock, so that a missing or doubled notice shows up as a
    // number other than 1.
    class Lock : public QMSDefaultAppLock {
    public:
        Lock() : QMSDefaultAppLock({}) {}
        int hidden = 0;
        void preferencesWindowWasHidden() override { ++hidden; }
    };
    auto delegate = std::make_shared<QMSAppDelegate>();
    auto lock = std::make_shared<Lock>();
    delegate->setAppLock(lock);
    // The window reaches the lock through the application's delegate, so both must be in place
    // before it closes.
    Application::shared().setDelegate(delegate);
    prefs = makePrefs();
    prefs->showWindow();
    prefs->window()->performClose();
    EXPECT_EQ(lock->hidden, 1);
    EXPECT_FALSE(prefs->window()->isVisible());
    // The application object is shared by the cases of this process, so the delegate is taken off
    // again.
    Application::shared().setDelegate({});
}

TEST_F(PrefsWindowTest, ALanguageRefreshReachesTheLoadedPanesInOrder) {
    prefs = makePrefs();
    prefs->refreshLocalizedContent();
    EXPECT_TRUE(log->empty()) << "no sub-pane view is loaded yet";
    prefs->showProxyView();
    // Asking a controller for its view loads it. The refresh reaches loaded panes alone, so
    // without these calls the log would stay empty as above.
    prefs->dnsPage.controller->view();
    prefs->rulesPage.controller->view();
    prefs->infoPage.controller->view();
    // Drops the reload entries that opening the Proxy tab left behind.
    log->clear();
    prefs->refreshLocalizedContent();
    EXPECT_EQ(*log, (std::vector<std::string>{"dns.refresh", "rules.refresh", "info.refresh"}));
    EXPECT_EQ(prefs->routingSubtabControl->labelForSegment(0), "Servers");
    EXPECT_EQ(prefs->window()->subtitle(), "Private and secure connectivity for clients and servers.");
}

TEST_F(PrefsWindowTest, ALanguageChangeRefreshesTheConnectionsPaneOnce) {
    struct Editing : QMSNoConnectionEditing {
        int resets = 0;
        void resetConnectionWindowControllers() override { ++resets; }
    };
    prefs = makePrefs();
    // The view is loaded first, so that the pane takes part in the language change, and the
    // counter is set in after it.
    prefs->connectionViewController->view();
    auto editing = std::make_shared<Editing>();
    prefs->connectionViewController->editing = editing;
    // What a language change runs: the pane's own observer, and the application delegate's
    // refresh of the window.
    foundation::NotificationCenter::defaultCenter().post(QMSLanguageDidChangeNotification);
    prefs->refreshLocalizedContent();
    // Both paths of a language change run above, yet the editors are reset once. A reset in each
    // of them would count 2.
    EXPECT_EQ(editing->resets, 1);
}

// ---- Golden snapshot

TEST_F(PrefsWindowTest, TheMainWindowOnTheGeneralTabMatchesItsGolden) {
    // The toolbar's images must be loaded before the window is made and drawn, or its items would
    // differ from the golden image.
    ASSERT_GT(QMSLoadToolbarImages(), 0);
    prefs = makePrefs();
    prefs->showWindow();
    prefs->showGeneralView();
    // Fixes the light appearance, so the picture does not depend on the appearance the run starts
    // with.
    prefs->window()->setAppearance(Appearance::aqua());
    appkit_test::expectWindowMatchesGolden(*prefs->window(), std::string(PREFERENCES_GOLDEN_DIR) + "/main-window-general-light.png");
}

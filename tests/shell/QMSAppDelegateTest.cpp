/*
 * Drives the app delegate through its status menu, its update reminder dot and the hover tip, and
 * checks the default lock and proxy service that stand in for real ones. Tests set plain flags on
 * fakes the delegate shares, ask it to refresh or click an entry, and then read titles, enabled
 * states and recorded calls. Proxy actions stay open until a test runs the stored completion.
 * Anything timed runs on a manual clock: advance it first, then pump once so that due work is
 * executed. The hover fixture builds on the menu fixture and adds the clock, the mouse position
 * and the button's screen frame.
 */
#include "shell/QMSAppDelegate.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {

// Actions never finish by themselves: each is logged and its completion kept, so a test chooses
// when it ends and with which result. The state query is the exception and answers at once.
class DelegateFakeProxyService : public QMSDefaultProxyService {
public:
    bool running = false, reinitializing = false, checking = false, mismatch = false;
    // The cases below show its effect on an idle, matching service: 1 offers Initialize, 2
    // Reinitialize, 3 Start, and 0 gives no usable action.
    ProxyExtensionState state = 0;
    std::string notice;
    std::vector<std::string> calls;
    // Holds only the latest action's completion; a second recorded action replaces it.
    ErrorCompletion pending;

    std::string proxyNotice() const override { return notice; }

    bool isRunning() const override { return running; }
    bool isReinitializing() const override { return reinitializing; }
    bool isCheckingExtensionState() const override { return checking; }
    bool extensionVersionMismatch() const override { return mismatch; }
    ProxyExtensionState extensionState() const override { return state; }
    // Answers before returning, with the state the test has set, and leaves pending alone. Set
    // state before triggering a refresh, or the old value is reported.
    void refreshExtensionStateWithCompletion(ExtensionStateCompletion completion) override {
        calls.push_back("refresh");
        if (completion) completion(state, std::nullopt);
    }
    void stopWithCompletion(ErrorCompletion c) override { record("stop", std::move(c)); }
    void initializeExtensionWithCompletion(ErrorCompletion c) override { record("initialize", std::move(c)); }
    void reinitializeExtensionWithCompletion(ErrorCompletion c) override { record("reinitialize", std::move(c)); }
    void startWithCompletion(ErrorCompletion c) override { record("start", std::move(c)); }

private:
    // Must not call c: the tests of the busy state depend on the action still being open when the
    // click returns.
    void record(const char *name, ErrorCompletion c) {
        calls.push_back(name);
        pending = std::move(c);
    }
};

// The base gets no window controller, so lock state comes purely from the two flags. Unlock
// requests are counted instead of opening a panel.
class FakeLock : public QMSDefaultAppLock {
public:
    FakeLock() : QMSDefaultAppLock({}) {}
    bool locked = false, password = false;
    int unlockPanels = 0;
    bool appLocked() const override { return locked; }
    bool masterPasswordConfigured() const override { return password; }
    void showUnlockPanel() override { ++unlockPanels; }
};

class AppDelegateTest : public ::testing::Test {
protected:
    // The fakes are handed over before the menu is made, so the delegate never works on its own
    // collaborators here. Errors go into alerts, where a test can count them.
    void SetUp() override {
        delegate = std::make_shared<QMSAppDelegate>();
        delegate->setProxyService(proxy);
        delegate->setAppLock(lock);
        delegate->setPrefsWindowController(prefs);
        delegate->setErrorPresenter([this](const foundation::Error &e) { alerts.push_back(e); });
        menu = delegate->makeStatusMenu();
    }
    // The system status bar is shared by the whole process, so an item added by one test would
    // still be there in the next.
    void TearDown() override { StatusBar::system().reset(); }

    // The entries a user sees (hidden ones left out).
    std::vector<std::string> titles() const {
        // Filtering uses the hidden flag alone. The Option alternate "Hide Window" is therefore
        // listed although it needs the modifier to show, while the empty proxy notice is left out.
        std::vector<std::string> out;
        for (const auto &item : menu->items())
            if (!item->isHidden()) out.push_back(item->isSeparatorItem() ? "-" : item->title());
        return out;
    }

    std::shared_ptr<DelegateFakeProxyService> proxy = std::make_shared<DelegateFakeProxyService>();
    std::shared_ptr<FakeLock> lock = std::make_shared<FakeLock>();
    std::shared_ptr<QMSDefaultPrefsWindowController> prefs = std::make_shared<QMSDefaultPrefsWindowController>();
    std::shared_ptr<QMSAppDelegate> delegate;
    std::shared_ptr<Menu> menu;
    std::vector<foundation::Error> alerts;
};

TEST_F(AppDelegateTest, InstallRestoresEntriesAfterRebuildEachOnce) {
    const std::vector<std::string> expected{"Show Main Window", "Lock Now", "Hide Window", "-",
                                            "Transparent Proxy Status Unavailable", "-", "Preferences...", "Quit"};
    delegate->installProxyStatusMenuItem();
    EXPECT_EQ(titles(), expected);
    // Installing again must leave one copy of each entry, because the delegate calls for it
    // whenever the menu may have been rebuilt.
    delegate->installProxyStatusMenuItem();
    EXPECT_EQ(titles(), expected);

    // The status-menu controller rebuilds everything above "Preferences..." with its own entries.
    while (menu->itemAt(0)->title() != "Preferences...") menu->removeItemAt(0);
    // After the loop "Preferences..." is at index 0, so "web" lands directly above it, with the
    // delegate's own entries gone.
    menu->insertItem(MenuItem::make("web"), 0);
    delegate->installProxyStatusMenuItem();
    std::vector<std::string> rebuilt = expected;
    // Indexes 0 to 5 of the expected list are the delegate's entries up to the second separator.
    // Slot 6 is thus just before "Preferences...", which shows that the entries are put back above
    // "web" and not below it.
    rebuilt.insert(rebuilt.begin() + 6, "web");
    EXPECT_EQ(titles(), rebuilt);

    // As an alternate, this entry takes the place of "Lock Now" while Option is held, so both
    // share one slot in the open menu.
    EXPECT_TRUE(delegate->hideWindowStatusMenuItem()->isAlternate());
    EXPECT_EQ(delegate->hideWindowStatusMenuItem()->keyEquivalentModifierMask(), Modifier::Option);
    auto shown = [&](unsigned modifiers) {
        std::vector<std::string> out;
        for (const auto &item : menu->visibleItems(modifiers)) out.push_back(item->isSeparatorItem() ? "-" : item->title());
        // Only the first two entries matter here; the range needs at least two visible items.
        return std::vector<std::string>(out.begin(), out.begin() + 2);
    };
    EXPECT_EQ(shown(0), (std::vector<std::string>{"Show Main Window", "Lock Now"}));
    EXPECT_EQ(shown(Modifier::Option), (std::vector<std::string>{"Show Main Window", "Hide Window"}));
}

// The rows fix the precedence. Running wins over everything for the title, even with a check under
// way and state 1. A version mismatch turns state 3 into Reinitialize. A check changes the title
// only in state 0, but disables Start in state 3. Reinitializing and the lock keep the title and
// just disable the entry.
TEST_F(AppDelegateTest, ProxyEntryTitleAndEnabledFollowServiceAndLock) {
    struct Case {
        bool running, checking, mismatch, reinitializing, locked;
        ProxyExtensionState state;
        const char *title;
        bool enabled;
    } cases[] = {
        {true, false, false, false, false, 3, "Stop Transparent Proxy", true},
        {true, true, false, false, false, 1, "Stop Transparent Proxy", true},
        {false, false, false, false, false, 1, "Initialize Transparent Proxy", true},
        {false, false, false, false, false, 2, "Reinitialize Transparent Proxy", true},
        {false, false, true, false, false, 3, "Reinitialize Transparent Proxy", true},
        {false, false, false, false, false, 3, "Start Transparent Proxy", true},
        {false, true, false, false, false, 3, "Start Transparent Proxy", false},
        {false, true, false, false, false, 0, "Checking Transparent Proxy...", false},
        {false, false, false, false, false, 0, "Transparent Proxy Status Unavailable", false},
        {false, false, false, true, false, 3, "Start Transparent Proxy", false},
        {true, false, false, false, true, 3, "Stop Transparent Proxy", false},
    };
    delegate->installProxyStatusMenuItem();
    for (const auto &c : cases) {
        proxy->running = c.running;
        proxy->checking = c.checking;
        proxy->mismatch = c.mismatch;
        proxy->reinitializing = c.reinitializing;
        proxy->state = c.state;
        lock->locked = c.locked;
        // The fake announces no changes, so the delegate has to be told to read the flags again.
        delegate->refreshProxyStatusMenuItem();
        auto item = delegate->proxyStatusMenuItem();
        EXPECT_EQ(item->title(), c.title) << c.title << " state " << c.state;
        EXPECT_EQ(item->isEnabled(), c.enabled) << c.title << " state " << c.state;
        // Menu validation is a second path to the enabled state and must agree with the item, or
        // the entry could differ between a refresh and the menu opening.
        EXPECT_EQ(delegate->validateMenuItem(*item), c.enabled);
    }
}

// Both window entries need only an unlocked app. "Lock Now" also needs a master password: without
// one, the first row leaves it disabled although nothing is locked.
TEST_F(AppDelegateTest, LockAndWindowEntriesFollowLockState) {
    struct Case {
        bool locked, password, mainEnabled, lockEnabled;
    } cases[] = {
        {false, false, true, false},
        {false, true, true, true},
        {true, true, false, false},
    };
    delegate->installProxyStatusMenuItem();
    for (const auto &c : cases) {
        lock->locked = c.locked;
        lock->password = c.password;
        delegate->refreshProxyStatusMenuItem();
        EXPECT_EQ(delegate->mainWindowStatusMenuItem()->isEnabled(), c.mainEnabled);
        EXPECT_EQ(delegate->hideWindowStatusMenuItem()->isEnabled(), c.mainEnabled);
        EXPECT_EQ(delegate->lockStatusMenuItem()->isEnabled(), c.lockEnabled);
        EXPECT_EQ(delegate->validateMenuItem(*delegate->mainWindowStatusMenuItem()), c.mainEnabled);
        EXPECT_EQ(delegate->validateMenuItem(*delegate->lockStatusMenuItem()), c.lockEnabled);
    }
}

// Both callbacks run before the calls return, so answers can be read without pumping. The order in
// the vector is the call order: the console request gets true, the other protected action false.
TEST(DefaultAppLockTest, WithoutAMasterPasswordConsolesOpenAndOtherProtectedActionsAreRefusedAtOnce) {
    QMSDefaultAppLock standIn({});
    std::vector<bool> answers;
    standIn.authorizeConsoleOrSFTPForConnection(nullptr, nullptr, "To open a console", [&](bool ok) { answers.push_back(ok); });
    standIn.authorizeProtectedActionForWindow(nullptr, "To turn off verification for Console and SFTP",
                                              [&](bool ok) { answers.push_back(ok); });
    EXPECT_EQ(answers, (std::vector<bool>{true, false}));
    EXPECT_TRUE(standIn.isConsoleOrSFTPUnlockedForConnection(nullptr));
}

TEST_F(AppDelegateTest, MainWindowEntryShowsAndHidesTheWindow) {
    // This lock is given the same window controller as the delegate, so both act on one window and
    // hiding it can be seen from either side.
    auto standIn = std::make_shared<QMSDefaultAppLock>(prefs);
    delegate->setAppLock(standIn);
    delegate->installProxyStatusMenuItem();
    EXPECT_EQ(delegate->mainWindowStatusMenuItem()->title(), "Show Main Window");
    delegate->mainWindowStatusMenuItem()->performAction();
    EXPECT_TRUE(prefs->window()->isVisible());
    EXPECT_EQ(prefs->window()->title(), "Tallowgate");
    // The wording depends on whether the window is visible, so the menu state is refreshed before
    // the title is read.
    delegate->refreshStatusMenuState();
    EXPECT_EQ(delegate->mainWindowStatusMenuItem()->title(), "Hide Main Window");
    // Hiding through the menu must also be remembered as the user's choice, not just take the
    // window off screen.
    delegate->hideWindowStatusMenuItem()->performAction();
    EXPECT_FALSE(prefs->window()->isVisible());
    EXPECT_TRUE(standIn->windowHiddenByUser());
}

TEST(DefaultAppLockTest, AClosedMainWindowIsHiddenByTheUserAndTheDockFollowsAQuarterSecondLater) {
    // Time stands still until it is advanced, so the delay can be tested from both sides without
    // waiting.
    foundation::ManualClockScope clock;
    appkit_test::AppKitScope scope;
    auto prefs = std::make_shared<QMSDefaultPrefsWindowController>();
    prefs->showWindow();
    std::vector<bool> dock;
    auto lock = std::make_shared<QMSDefaultAppLock>(prefs, [&](bool visible) { dock.push_back(visible); });
    prefs->window()->close();
    // The test reports the hiding itself after closing the window; this call is what starts the
    // delayed dock change.
    lock->preferencesWindowWasHidden();
    EXPECT_TRUE(lock->windowHiddenByUser());
    // 0.2 s is short of the quarter second, so the dock must not have changed. The next 0.1 s
    // brings the total to 0.3 s and the single false arrives.
    clock->advance(0.2);
    appkit_test::pumpOnce();
    EXPECT_TRUE(dock.empty());
    clock->advance(0.1);
    appkit_test::pumpOnce();
    EXPECT_EQ(dock, std::vector<bool>{false});

    // A lock that is gone by then does nothing.
    lock->preferencesWindowWasHidden();
    // The delayed work is still queued when its lock is destroyed. It must notice that and skip
    // the callback, so the count stays at 1 even a full second later.
    lock.reset();
    clock->advance(1);
    appkit_test::pumpOnce();
    EXPECT_EQ(dock.size(), 1u);
}

// Follows the pending flag through one success and one failure. Each way of finishing must clear
// it, or the entry would stay disabled for good.
TEST_F(AppDelegateTest, InitializeClickRunsOnceAndDisablesUntilCompletion) {
    proxy->state = 1;
    delegate->installProxyStatusMenuItem();
    auto item = delegate->proxyStatusMenuItem();
    EXPECT_EQ(item->title(), "Initialize Transparent Proxy");
    EXPECT_TRUE(item->performAction());
    EXPECT_FALSE(item->isEnabled());
    delegate->toggleProxyFromStatusMenu();  // ignored while pending
    EXPECT_EQ(proxy->calls, std::vector<std::string>{"initialize"});

    // Set before the completion runs, so that the refresh it triggers already reports 3 and the
    // entry moves on from Initialize to Start.
    proxy->state = 3;
    proxy->pending(std::nullopt);
    // Not running and state was not 3: the extension's state is checked again.
    EXPECT_EQ(proxy->calls, (std::vector<std::string>{"initialize", "refresh"}));
    EXPECT_TRUE(item->isEnabled());
    EXPECT_EQ(item->title(), "Start Transparent Proxy");
    EXPECT_TRUE(alerts.empty());

    // State 3 makes the same entry choose a different action, since the click acts on the current
    // state and not on the earlier title.
    item->performAction();
    EXPECT_EQ(proxy->calls.back(), "start");
    proxy->pending(foundation::Error("NSPOSIXErrorDomain", 60));
    // Stops the test here if no alert came, as the next line indexes the vector.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].code, 60);
    EXPECT_TRUE(item->isEnabled());
    EXPECT_FALSE(delegate->proxyMenuActionPending());
}

TEST_F(AppDelegateTest, ProxyClickIgnoredOrUnlocksWhenNothingSensible) {
    delegate->installProxyStatusMenuItem();
    proxy->state = 0;
    delegate->toggleProxyFromStatusMenu();
    proxy->state = 3;
    proxy->checking = true;
    delegate->toggleProxyFromStatusMenu();
    EXPECT_TRUE(proxy->calls.empty());
    // Checking is still true at this point, yet the click now asks for the unlock panel. The lock
    // is thus tested before the service's state, and the proxy itself is still not touched.
    lock->locked = true;
    delegate->toggleProxyFromStatusMenu();
    EXPECT_EQ(lock->unlockPanels, 1);
    EXPECT_TRUE(proxy->calls.empty());
}

// The state changes after the entry was installed, so the new title shows that opening the menu
// reads it again, with exactly one query.
TEST_F(AppDelegateTest, MenuWillOpenRefreshesExtensionState) {
    delegate->installProxyStatusMenuItem();
    proxy->state = 2;
    delegate->menuWillOpen(*menu);
    EXPECT_EQ(proxy->calls, std::vector<std::string>{"refresh"});
    EXPECT_EQ(delegate->proxyStatusMenuItem()->title(), "Reinitialize Transparent Proxy");
}

// Why the proxy does not intercept shows under its entry, disabled, and only while there is a reason.
TEST_F(AppDelegateTest, TheProxyEntrySaysWhyInterceptionIsOff) {
    delegate->installProxyStatusMenuItem();
    auto notice = delegate->proxyNoticeMenuItem();
    ASSERT_TRUE(notice);
    // The notice belongs to the proxy entry and must follow it directly, with no separator or
    // other entry between.
    EXPECT_EQ(menu->indexOfItem(notice.get()), menu->indexOfItem(delegate->proxyStatusMenuItem().get()) + 1);
    EXPECT_TRUE(notice->isHidden());
    // With state 3 and a reason set, the notice appears while the entry above keeps its Start
    // title: the reason explains the situation but does not change the action.
    proxy->state = 3;
    proxy->notice = "The machine's traffic is not intercepted: the interception helper is not installed.";
    delegate->menuWillOpen(*menu);
    EXPECT_FALSE(notice->isHidden());
    EXPECT_FALSE(notice->isEnabled());
    EXPECT_EQ(notice->title(), proxy->notice);
    EXPECT_EQ(delegate->proxyStatusMenuItem()->title(), "Start Transparent Proxy");
    // An empty notice hides the same item again; it is not removed, so the pointer held here stays
    // valid for checks.
    proxy->notice.clear();
    delegate->menuWillOpen(*menu);
    EXPECT_TRUE(notice->isHidden());
}

TEST_F(AppDelegateTest, StandInServiceLeavesEntryUnavailable) {
    delegate->setProxyService(std::make_shared<QMSDefaultProxyService>());
    delegate->installProxyStatusMenuItem();
    EXPECT_EQ(delegate->proxyStatusMenuItem()->title(), "Transparent Proxy Status Unavailable");
    EXPECT_FALSE(delegate->proxyStatusMenuItem()->isEnabled());
    bool shutdownDone = false;
    QMSDefaultProxyService().shutdownForApplicationTerminationWithCompletion([&](std::optional<foundation::Error> e) {
        shutdownDone = !e.has_value();
    });
    EXPECT_TRUE(shutdownDone);
    bool startFailed = false;
    QMSDefaultProxyService().startWithCompletion([&](std::optional<foundation::Error> e) { startFailed = e.has_value(); });
    EXPECT_TRUE(startFailed);
}

TEST_F(AppDelegateTest, UpdateDotWithAndWithoutVersion) {
    delegate->setupStatusItem();
    auto button = delegate->statusItem()->button();
    EXPECT_EQ(button->toolTip(), "Tallowgate");
    EXPECT_TRUE(delegate->updateReminderDot()->isHidden());
    // The dot lies on top of the button, so it must refuse hits; otherwise a click on it would not
    // reach the button and open the menu.
    EXPECT_EQ(delegate->updateReminderDot()->hitTest({1, 1}), nullptr);
    EXPECT_EQ(delegate->statusItem()->menu(), menu);
    // 6 x 6 points, 2 points below the top and inside the trailing edge, in either orientation.
    button->layoutSubtreeIfNeeded();
    auto dot = delegate->updateReminderDot()->frame();
    auto bounds = button->bounds();
    EXPECT_EQ(dot.size.width, 6);
    EXPECT_EQ(dot.size.height, 6);
    EXPECT_EQ(bounds.maxX() - dot.maxX(), 2);
    // In a flipped view the top edge is minY, otherwise maxY, so the gap of 2 has to be measured
    // from different ends.
    EXPECT_EQ(button->isFlipped() ? dot.minY() - bounds.minY() : bounds.maxY() - dot.maxY(), 2);

    // An empty version still shows the dot but gives no text. The tooltip is then empty, and the
    // accessibility label falls back to the app name so the button is not left unnamed.
    delegate->setUpdateReminderVisible(true, "");
    EXPECT_FALSE(delegate->updateReminderDot()->isHidden());
    EXPECT_FALSE(delegate->updateReminderText().has_value());
    EXPECT_EQ(button->toolTip(), "");
    EXPECT_EQ(button->accessibilityLabel(), "Tallowgate");

    delegate->setUpdateReminderVisible(true, "2.1");
    EXPECT_EQ(delegate->updateReminderText(), "Version 2.1 is available.");
    EXPECT_EQ(button->accessibilityLabel(), "Version 2.1 is available.");

    // The visible flag decides, not the version: passing "2.1" again still hides the dot and
    // restores the plain tooltip.
    delegate->setUpdateReminderVisible(false, "2.1");
    EXPECT_TRUE(delegate->updateReminderDot()->isHidden());
    EXPECT_EQ(button->toolTip(), "Tallowgate");
}

TEST_F(AppDelegateTest, UpdateAnnouncementFromWorkerLandsOnMainThread) {
    delegate->setupStatusItem();
    std::thread worker([&] { delegate->setUpdateReminderVisible(true, "3.0"); });
    // Once joined, the worker's call has returned. The missing text below therefore proves that
    // the update was queued and not applied on the worker's thread.
    worker.join();
    EXPECT_FALSE(delegate->updateReminderText().has_value());  // not yet: queued for the main thread
    appkit_test::pumpOnce();
    EXPECT_EQ(delegate->updateReminderText(), "Version 3.0 is available.");
    EXPECT_FALSE(delegate->updateReminderDot()->isHidden());
}

// For a 24 wide button at 500 the centre is 512, so a 120 wide tip starts at 452. At 2 the result
// would be -46 and is raised to 0; at 1430 it would be 1382 and is lowered to 1320. The last two
// rows show that the limits come from the visible frame's own origin: 1402 becomes 1440, not 0.
TEST(UpdateReminderTipFrameTest, CentredBelowButtonAndClampedToVisibleFrame) {
    struct Case {
        Rect button;
        Rect visible;
        double x;
    } cases[] = {
        {{500, 876, 24, 24}, {0, 0, 1440, 875}, 512 - 60},                  // centred
        {{2, 876, 24, 24}, {0, 0, 1440, 875}, 0},                          // clamped left
        {{1430, 876, 24, 24}, {0, 0, 1440, 875}, 1440 - 120},              // clamped right
        {{1450, 1076, 24, 24}, {1440, 0, 1920, 1075}, 1440},               // second screen, left edge
        {{3350, 1076, 24, 24}, {1440, 0, 1920, 1075}, 1440 + 1920 - 120},  // second screen, right edge
    };
    for (const auto &c : cases) {
        auto frame = QMSAppDelegate::updateReminderTipFrame(c.button, 120, c.visible);
        EXPECT_DOUBLE_EQ(frame.minX(), c.x);
        // The offset of 35 is the tip's height of 30 plus a gap of 5: for a button at 876 the tip
        // spans 841 to 871.
        EXPECT_DOUBLE_EQ(frame.minY(), c.button.minY() - 35);
        EXPECT_DOUBLE_EQ(frame.size.width, 120);
        EXPECT_DOUBLE_EQ(frame.size.height, 30);
    }
}

}  // namespace

#include "platform/appkit/Screen.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/foundation/Clock.h"

namespace {

// Shares the menu fixture's fakes, but the mouse position and text metrics it sets are global and
// have to be put back afterwards.
class UpdateReminderHoverTest : public AppDelegateTest {
protected:
    void SetUp() override {
        AppDelegateTest::SetUp();
        // Fixed metrics keep the tip's size independent of the fonts on the machine.
        TextMetrics::install(std::make_shared<FakeTextMetrics>());
        delegate->setupStatusItem();
        button = delegate->statusItem()->button();
        // Goes from the button to its window (null means window coordinates) and then to the
        // screen, because the mouse location is compared in screen coordinates.
        frame = button->window()->convertRectToScreen(button->convertRectTo(button->bounds(), nullptr));
    }
    void TearDown() override {
        setMouseLocation({0, 0});
        TextMetrics::install(nullptr);
        AppDelegateTest::TearDown();
    }
    // Moves time in one step and pumps once. Tests split their waits so that one poll can notice
    // the mouse before the hover delay is measured.
    void advance(double seconds) {
        (*clock).advance(seconds);
        appkit_test::pumpOnce();
    }
    bool tipShown() const {
        // There may be no panel before the first tip, which counts as not shown.
        auto panel = delegate->updateReminderTipPanel();
        return panel && panel->isVisible();
    }
    void restMouseOnButton() { setMouseLocation({frame.midX(), frame.midY()}); }

    // Both scopes are members, so they are in place before SetUp creates the delegate and any
    // timer it starts.
    foundation::ManualClockScope clock;
    appkit_test::AppKitScope scope;
    std::shared_ptr<StatusBarButton> button;
    Rect frame;
};

// The button touches the right edge of the screen, which is why the tip tests below also exercise
// the clamping.
TEST_F(UpdateReminderHoverTest, StatusButtonSitsAtTopOfFirstScreen) {
    auto screen = Screen::screens().front()->frame();
    EXPECT_DOUBLE_EQ(frame.maxX(), screen.maxX());
    EXPECT_LE(frame.maxY(), screen.maxY());
    EXPECT_GE(frame.minY(), screen.maxY() - StatusBar::system().thickness());
}

TEST_F(UpdateReminderHoverTest, TipAppearsAfterHalfSecondBelowButtonAndHidesOnLeave) {
    delegate->setUpdateReminderVisible(true, "2.0");
    EXPECT_TRUE(delegate->updateReminderHoverTimerRunning());
    restMouseOnButton();
    // The delay counts from the poll that first sees the mouse: 0.30 s later is too early, 0.60 s
    // later is past the half second.
    advance(0.15);  // hover starts
    advance(0.30);
    EXPECT_FALSE(tipShown());
    advance(0.30);
    ASSERT_TRUE(tipShown());
    auto tip = delegate->updateReminderTipPanel()->frame();
    EXPECT_DOUBLE_EQ(tip.size.height, 30);
    EXPECT_DOUBLE_EQ(tip.minY(), frame.minY() - 35);
    EXPECT_LE(tip.maxX(), Screen::screens().front()->visibleFrame().maxX());
    EXPECT_FALSE(delegate->updateReminderTipPanel()->isOpaque());

    setMouseLocation({10, 10});
    advance(0.15);
    EXPECT_FALSE(tipShown());
}

// Without a version there is no text to show, so no timer may run, however long the mouse rests on
// the button.
TEST_F(UpdateReminderHoverTest, EmptyVersionRunsNoHoverPoll) {
    delegate->setUpdateReminderVisible(true, "");
    EXPECT_FALSE(delegate->updateReminderHoverTimerRunning());
    restMouseOnButton();
    advance(1.0);
    EXPECT_FALSE(tipShown());
}

TEST_F(UpdateReminderHoverTest, OpeningMenuHidesTipUntilMouseHasLeft) {
    delegate->setUpdateReminderVisible(true, "2.0");
    restMouseOnButton();
    advance(0.15);
    advance(0.60);
    ASSERT_TRUE(tipShown());
    // Starts as true, so the check for false also proves that the menu handler was really called
    // during the click.
    bool shownWhileTracking = true;
    scope.responder->onMenu = [&](Menu &) { shownWhileTracking = tipShown(); };
    delegate->statusItem()->click();
    EXPECT_FALSE(shownWhileTracking);
    advance(0.15);
    advance(1.0);
    EXPECT_FALSE(tipShown());  // suppressed while the mouse stays on the button
    // One poll with the mouse elsewhere lifts the suppression. The hover then starts afresh and
    // needs the full delay again.
    setMouseLocation({10, 10});
    advance(0.15);
    restMouseOnButton();
    advance(0.15);
    advance(0.60);
    EXPECT_TRUE(tipShown());
}

}  // namespace

// The delegate's launch (set-up after 150 ms, window requests meanwhile, silent start), quit and
// termination, the hand-off answer, the proxy version prompt, the UDP relay consent queue and the
// menus' language refresh.

#include <cerrno>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "model/QMSConnection.h"
#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "model/QMSLogInternal.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/system/ScriptCommandServer.h"
#include "platform/system/commandclient/ScriptCommandClient.h"
#include "shell/QMSAppDelegate.h"
#include "shell/QMSAppleScriptCommand.h"
#include "shell/QMSAppKitPresentation.h"
#include "shell/QMSInstanceGuard.h"
#include "shell/QMSMainMenu.h"
#include "support/AppKitDriver.h"
#include "support/TempHome.h"

using namespace appkit;

namespace {

// Stands in for the proxy service and answers inside the call itself, so a counter and its
// completion's effects are in place as soon as the delegate's request returns. Tests choose the
// outcome beforehand through the mismatch flag and the two errors, and a reinitialize is answered
// without an error.
class FakeProxyService : public QMSDefaultProxyService {
public:
    bool mismatch = false;
    int shutdowns = 0, restores = 0, reinitializes = 0;
    // Handed to the completions as they are: an empty optional means the stop or restore
    // succeeded, a value makes it fail. They are read at the time of the call, so a test may set
    // or clear them between two quits.
    std::optional<foundation::Error> shutdownError, restoreError;
    bool extensionVersionMismatch() const override { return mismatch; }
    void refreshExtensionStateWithCompletion(ExtensionStateCompletion completion) override {
        if (completion) completion(3, std::nullopt);
    }
    void restorePreviousRunningStateWithCompletion(ErrorCompletion c) override {
        ++restores;
        c(restoreError);
    }
    void reinitializeExtensionWithCompletion(ErrorCompletion c) override {
        ++reinitializes;
        c(std::nullopt);
    }
    void shutdownForApplicationTerminationWithCompletion(ErrorCompletion c) override {
        ++shutdowns;
        c(shutdownError);
    }
};

// Records what the delegate asks of its controller without starting or stopping anything. The
// flags are plain fields that tests flip before or during a run, and connections is filled by the
// tests so that a lookup by UUID finds them.
class FakeController : public QMSDefaultAppController {
public:
    bool active = false, showOnLaunch = false, saveSucceeds = true;
    int fastStops = 0, launchStarts = 0, saves = 0, localized = 0;
    std::vector<QMSConnection::Pointer> connections;
    bool hasActiveConnections() const override { return active; }
    bool hasRunningConnections() const override { return running; }
    bool running = false;  // a stopped connection's runner has not ended yet
    void fastStopAllConnections() override { ++fastStops; }
    void startServicesAndConnectionsConfiguredForLaunch() override { ++launchStarts; }
    void refreshLocalizedContent() override { ++localized; }
    bool showPreferencesOnLaunch() const override { return showOnLaunch; }
    bool showInDock() const override { return dock; }
    bool dock = true;
    // Compares the UUID in each stored configuration and returns the first match, or nullptr when
    // no connection in the list carries it.
    QMSConnection::Pointer findConnectionWithUUID(std::string_view uuid) const override {
        for (const auto &c : connections)
            if (c->storedConfigForKey(ConnectionConfigKey::UUID) == foundation::Value(std::string(uuid))) return c;
        return nullptr;
    }
    // The attempt is counted before the result is chosen, so a save that is made to fail still
    // shows up in saves.
    bool saveConnections() override {
        ++saves;
        return saveSucceeds;
    }
};

// Builds a delegate wired to the two fakes and to a clock that moves when a test advances it.
// Nothing is launched in SetUp: a test calls launch() for the delayed path or setupApplication()
// to skip the delay.
class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        foundation::UserDefaults::resetForTesting();
        QMSInstanceGuard::resetForTesting();
        // Termination ends in this counter instead of ending the process, so a test can go on and
        // look at the state a quit leaves behind.
        Application::shared().setTerminationHandler([this] { ++terminated; });
        delegate = std::make_shared<QMSAppDelegate>();
        delegate->setProxyService(proxy);
        // The lambda reads the controller member when the delegate asks for one, not when the
        // factory is installed. A test can therefore put a new fake in the member until set-up
        // runs, as the Quit test does.
        delegate->setControllerFactory([this](QMSAppDelegate &) { return controller; });
        // Errors meant for the user are collected here in order, so no alert has to be answered
        // for them.
        delegate->setErrorPresenter([this](const foundation::Error &e) { presented.push_back(e); });
        menu = delegate->makeStatusMenu();
        Application::shared().setDelegate(delegate);
        // No reminder sheet in these tests.
        foundation::UserDefaults::standard().set("QMSMasterPasswordReminderDismissed", foundation::Value(true));
    }
    void TearDown() override {
        StatusBar::system().reset();
        foundation::UserDefaults::resetForTesting();
    }

    // Launch with the set-up done (the 150 ms passed on the manual clock).
    void launch() {
        // A failed ASSERT in this helper leaves the helper alone, not the calling test, which then
        // runs on with a half-finished launch.
        delegate->applicationDidFinishLaunching();
        ASSERT_TRUE(appkit_test::pump([&] { return clockAdvancedWhenPending(); }));
        // Having a controller is not taken as proof that the launch got to its services, so the
        // start request is waited for separately.
        ASSERT_TRUE(appkit_test::pump([&] { return controller->launchStarts > 0; }));
    }
    // A condition with a side effect: each evaluation moves the manual clock by 0.2 s, past the
    // 150 ms delay, and pump may evaluate it several times. Tests that need an exact time have to
    // advance the clock themselves.
    bool clockAdvancedWhenPending() {
        clock->advance(0.2);
        return delegate->controller() != nullptr;
    }
    std::shared_ptr<Window> mainWindow() { return delegate->prefsWindowController()->window(); }

    // Members are built in this order and destroyed in reverse, so the fixture lets go of its
    // menu, delegate and fakes before the clock, the AppKit scope and the temporary home go away.
    // Keep home and the two scopes first.
    testsupport::TempHome home;
    appkit_test::AppKitScope scope;
    foundation::ManualClockScope clock;
    std::shared_ptr<FakeProxyService> proxy = std::make_shared<FakeProxyService>();
    std::shared_ptr<FakeController> controller = std::make_shared<FakeController>();
    std::shared_ptr<QMSAppDelegate> delegate;
    std::shared_ptr<Menu> menu;
    std::vector<foundation::Error> presented;
    int terminated = 0;
};

TEST_F(LaunchTest, SetUpWaits150msAndShowsAWindowRequestedMeanwhile) {
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(delegate->statusItem());
    delegate->applicationShouldHandleReopen(false);  // the Dock icon clicked during launch
    // The condition is never true, so the queue runs for the whole 0.2 s of real time while the
    // manual clock stands still. No controller afterwards shows that the delay is measured on the
    // manual clock.
    appkit_test::pump([] { return false; }, 0.2);
    EXPECT_EQ(delegate->controller(), nullptr);
    clock->advance(0.1);
    appkit_test::pump([] { return false; }, 0.1);
    EXPECT_EQ(delegate->controller(), nullptr);
    // The manual clock now stands at 0.1 + 0.06 = 0.16 s, just past the 0.15 s delay; at 0.1 s the
    // set-up had not run.
    clock->advance(0.06);
    ASSERT_TRUE(appkit_test::pump([&] { return controller->launchStarts == 1; }));
    // showOnLaunch is false here, so the window is up because of the reopen request made before a
    // controller existed; the delegate has to remember it across the delay.
    EXPECT_TRUE(mainWindow()->isVisible());
    // Scheduling again changes nothing.
    delegate->scheduleApplicationSetup();
    appkit_test::pump([] { return false; }, 0.05);
    EXPECT_EQ(controller->launchStarts, 1);
    // SetUp clears the defaults and writes just the reminder key, so this value does not come from
    // the test.
    EXPECT_EQ(foundation::UserDefaults::standard().integer("SUScheduledCheckInterval"), 3600);
}

// Three reasons to show the window are set up together: the preference, a reminder that is due and
// a request made before the launch. The silent start has to win over each of them.
TEST_F(LaunchTest, SilentStartSuppressesTheWindowEvenWhenAskedFor) {
    // Connects the settings code to the toolkit's application object, so the Dock checks below see
    // real changes. The connection is process-wide and is taken down at the end of the test.
    QMSAppKitPresentation::install();
    controller->showOnLaunch = true;
    foundation::UserDefaults::standard().set("QMSMasterPasswordReminderDismissed", foundation::Value(false));
    delegate->prepareForSilentStartup();
    delegate->showPrefsWindow();
    launch();
    EXPECT_FALSE(mainWindow()->isVisible());
    EXPECT_EQ(delegate->applicationDockMenu(), nullptr);
    EXPECT_FALSE(Application::shared().showsDockIcon());  // no window, no Dock icon
    // Later requests are honoured.
    delegate->applicationShouldHandleReopen(false);
    EXPECT_TRUE(mainWindow()->isVisible());
    EXPECT_TRUE(Application::shared().showsDockIcon());
    controller->dock = false;
    // The window is still open, so the icon disappears because of the changed setting alone.
    // Changing the fake's flag does nothing by itself; this call makes the app lock read it again.
    delegate->appLock()->applyDockVisibilityForLockState();
    EXPECT_FALSE(Application::shared().showsDockIcon());
    // With a window on screen the Dock menu exists and begins with that window's title; while the
    // window was hidden the delegate returned no menu.
    auto dockMenu = delegate->applicationDockMenu();
    ASSERT_TRUE(dockMenu);
    EXPECT_EQ(dockMenu->itemAt(0)->title(), mainWindow()->title());
    // Later tests in the same process would otherwise still have their Dock and appearance
    // settings sent to the application object.
    QMSAppConfig::setApplicationPresentation(nullptr);
}

// A reminder is due (no master password, not dismissed): the launch opens the main window for it.
// No master password can be set yet, so the app lock's stand-in has no reminder to show and
// closes the window again; a window that was to be shown anyway stays.
class ReminderLaunchTest : public LaunchTest {
protected:
    // Launches with the reminder due; whether the main window is visible at the end.
    bool windowVisibleAfterLaunchWithReminderDue(bool showOnLaunch) {
        // Reverses what SetUp stored, which is there to keep the reminder out of the other tests.
        foundation::UserDefaults::standard().set("QMSMasterPasswordReminderDismissed", foundation::Value(false));
        controller->showOnLaunch = showOnLaunch;
        delegate->applicationDidFinishLaunching();
        // Repeats the steps of launch() with EXPECT, because gtest's ASSERT macros return without
        // a value and cannot be used in a function that returns bool.
        EXPECT_TRUE(appkit_test::pump([&] { return clockAdvancedWhenPending(); }));
        EXPECT_TRUE(appkit_test::pump([&] { return controller->launchStarts > 0; }));
        return mainWindow()->isVisible();
    }
};

TEST_F(ReminderLaunchTest, AWindowOpenedForTheReminderIsClosedAgain) {
    // The end state looks the same whether the window was opened and closed or not opened at all,
    // so an observer notes whether a window became key in between.
    bool shownMeanwhile = false;
    auto observer = foundation::NotificationCenter::defaultCenter().addObserver(
        appkit::kWindowDidBecomeKeyNotification, nullptr, [&](const foundation::Notification &) { shownMeanwhile = true; });
    EXPECT_FALSE(windowVisibleAfterLaunchWithReminderDue(false));
    EXPECT_TRUE(shownMeanwhile);
}

TEST_F(ReminderLaunchTest, AWindowShownOnLaunchStays) { EXPECT_TRUE(windowVisibleAfterLaunchWithReminderDue(true)); }

TEST_F(LaunchTest, AFailedLaunchRestoreLogsTheDescriptionOfWhatEndedIt) {
    const std::string description = "the cleanup guardian did not report ready within 30 s of its launch";
    proxy->restoreError = foundation::Error::posix(ETIMEDOUT, description);
    launch();
    ASSERT_TRUE(appkit_test::pump([&] { return proxy->restores > 0; }));
    bool logged = false;
    // The message must match in full, including the domain, the numeric code and the quoted
    // description. logged stays false when no entry matches, and also when the matching entry has
    // a level other than WARN.
    for (const auto &e : QMSRecentLogEntries())
        if (e.string("message") == "Transparent Proxy event=launch_restore result=error error_domain=NSPOSIXErrorDomain error_code=" +
                                       std::to_string(ETIMEDOUT) + " error_description=\"" + description + "\"")
            logged = e.string("level") == "WARN";
    EXPECT_TRUE(logged);
}

TEST_F(LaunchTest, HandOffShowsTheWindowOfAGuardOwner) {
    launch();
    // Makes sure the plain launch left the window hidden, so that its appearance below can be
    // credited to the hand-off.
    EXPECT_FALSE(mainWindow()->isVisible());
    delegate->handleInstanceHandoff();
    EXPECT_TRUE(mainWindow()->isVisible());
}

// Runs three quits in one test, each with a fresh delegate and controller. Cancelling must leave
// no trace: no termination, no proxy stop and no stopped connections.
TEST_F(LaunchTest, Quit) {
    struct Case {
        const char *name;
        bool active;
        const char *answer;  // the confirmation's button, nullptr when none is expected
        bool terminates;
    };
    const Case cases[] = {
        {"nothing active", false, nullptr, true},
        {"active, Cancel", true, "Cancel", false},
        {"active, Quit", true, "Quit", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The reset clears what SetUp had installed on the shared application, so the responder,
        // the termination handler and the delegate are installed again for each case.
        Application::shared().resetForTesting();
        auto responder = std::make_shared<appkit_test::ScriptedResponder>();
        Application::shared().setModalResponder(responder);
        Application::shared().setTerminationHandler([this] { ++terminated; });
        delegate = std::make_shared<QMSAppDelegate>();
        delegate->setProxyService(proxy);
        delegate->setControllerFactory([this](QMSAppDelegate &) { return controller; });
        Application::shared().setDelegate(delegate);
        // Replacing the fake after the factory was installed is fine, because the factory reads
        // the member when setupApplication() calls for a controller.
        controller = std::make_shared<FakeController>();
        controller->active = c.active;
        proxy->shutdowns = 0;
        terminated = 0;
        delegate->setupApplication();
        if (c.answer) responder->clickButton("Are you sure you want to quit Tallowgate?", c.answer);

        delegate->quit();
        // Holds for a cancelled quit as well as a finished one, so it marks the end of the
        // attempt, not its success; the checks below tell the two apart.
        ASSERT_TRUE(appkit_test::pump([&] { return !delegate->terminationPending(); }));
        // Without active connections the quit must not ask at all, which is why the number of
        // alerts is checked along with the result.
        EXPECT_EQ(responder->seen().size(), c.answer ? 1u : 0u);
        EXPECT_EQ(terminated, c.terminates ? 1 : 0);
        EXPECT_EQ(proxy->shutdowns, c.terminates ? 1 : 0);
        EXPECT_EQ(controller->fastStops, c.terminates ? 1 : 0);
        EXPECT_EQ(delegate->terminationCleanupComplete(), c.terminates);
    }
}

// A quit waits for the stopped connections to end, so the lines they log as they end are in the
// log file when the program exits.
TEST_F(LaunchTest, QuitWritesTheLogOnceTheStoppedConnectionsHaveEnded) {
    // The log opens its file once per process: an earlier test's log is in that test's home,
    // removed with it, so this test's lines go to a file of its own.
    QMSResetLoggingForTesting();
    delegate->setupApplication();
    // Set after the set-up and before the quit, so the delegate finds a runner still at work once
    // it has asked the connections to stop.
    controller->running = true;
    // The process id keeps the marker apart from lines that another run of the tests may have
    // logged.
    const std::string marker = "quit-test run ended " + std::to_string(::getpid());
    Application::shared().terminate();
    for (int i = 0; i < 20; ++i) {  // a second of waiting, well inside the quit's bound
        clock->advance(0.05);
        appkit_test::pump([] { return false; }, 0.01);
    }
    EXPECT_EQ(terminated, 0) << "the quit went on while a connection was still ending";
    // The run ends: its last line, then the runner is no longer running.
    QMS_LOG_INFO("%@", marker);
    controller->running = false;
    // The comma expression moves the manual clock by 0.05 s on each pass before testing, since the
    // quit's waiting depends on that clock. The 10 is the limit for pump itself.
    ASSERT_TRUE(appkit_test::pump([&] { return clock->advance(0.05), terminated == 1; }, 10));
    // The termination handler just counts, so the process is still alive here and nothing has been
    // flushed by an exit. The line must already have reached the file when the quit was let
    // through.
    std::ifstream in(QMSLogFilePath());
    bool written = false;
    for (std::string line; std::getline(in, line);) written = written || line.find(marker) != std::string::npos;
    EXPECT_TRUE(written);
}

TEST_F(LaunchTest, ASecondRequestWhilePendingStopsTheProxyOnce) {
    QMSProxyServiceInterface::ErrorCompletion held;
    // Keeps the completion instead of calling it, which leaves the quit pending for as long as the
    // test wants. The test ends the wait by calling held itself.
    struct HoldingProxy : FakeProxyService {
        QMSProxyServiceInterface::ErrorCompletion *held;
        void shutdownForApplicationTerminationWithCompletion(ErrorCompletion c) override {
            ++shutdowns;
            *held = std::move(c);
        }
    };
    auto holding = std::make_shared<HoldingProxy>();
    holding->held = &held;
    delegate->setProxyService(holding);
    delegate->setupApplication();
    Application::shared().terminate();
    EXPECT_TRUE(delegate->terminationPending());
    // While the proxy stop is outstanding a further request is answered with Later and joins the
    // quit in progress. After the clean-up the same call answers Now, as the last line checks.
    EXPECT_EQ(delegate->applicationShouldTerminate(), TerminateReply::Later);
    Application::shared().terminate();
    EXPECT_EQ(holding->shutdowns, 1);
    // Reports a stop without error; this lets the pending quit go on to stop the connections and
    // terminate.
    held(std::nullopt);
    ASSERT_TRUE(appkit_test::pump([&] { return terminated == 1; }));
    EXPECT_EQ(controller->fastStops, 1);
    EXPECT_EQ(delegate->applicationShouldTerminate(), TerminateReply::Now);
}

// A failed proxy stop must undo the quit completely: the error is presented, the pending state is
// cleared and the application stays. If the pending state survived, the later quit would be taken
// for a repeat and would not stop the proxy again.
TEST_F(LaunchTest, AProxyStopErrorKeepsTheApplicationAndALaterQuitStartsOver) {
    delegate->setupApplication();
    proxy->shutdownError = foundation::Error::make("test", 60, "The proxy did not stop in time.");
    Application::shared().terminate();
    ASSERT_TRUE(appkit_test::pump([&] { return !presented.empty(); }));
    EXPECT_EQ(presented[0].localizedDescription(), "The proxy did not stop in time.");
    EXPECT_EQ(terminated, 0);
    EXPECT_FALSE(delegate->terminationPending());
    EXPECT_FALSE(Application::shared().isTerminating());
    // The proxy is stopped before the connections, so an error there leaves the connections
    // untouched.
    EXPECT_EQ(controller->fastStops, 0);

    proxy->shutdownError.reset();
    delegate->quit();
    ASSERT_TRUE(appkit_test::pump([&] { return terminated == 1; }));
    // Two stops in total: the one that failed and the one made by the second quit.
    EXPECT_EQ(proxy->shutdowns, 2);
    EXPECT_EQ(controller->fastStops, 1);
}

TEST_F(LaunchTest, MainMenuItemsReachTheDelegateAndStandardActionsTheApplication) {
    auto mainMenu = delegate->installMainMenu();
    ASSERT_EQ(Application::shared().mainMenu(), mainMenu);
    ASSERT_EQ(mainMenu->numberOfItems(), 3);
    // The third top-level menu is registered as the application's windows menu; the position
    // matters here as much as the count above.
    EXPECT_EQ(Application::shared().windowsMenu(), mainMenu->itemAt(2)->submenu());
    delegate->setupApplication();

    ASSERT_TRUE(mainMenu->findItem("Preferences...")->performAction());
    EXPECT_TRUE(mainWindow()->isVisible());
    ASSERT_TRUE(mainMenu->findItem("Hide Tallowgate")->performAction());
    EXPECT_TRUE(Application::shared().isHidden());
    // Command-Q goes through the main menu to the delegate's quit.
    Application::shared().sendEvent(Event::key(EventType::KeyDown, "q", 0, Modifier::Command));
    ASSERT_TRUE(appkit_test::pump([&] { return terminated == 1; }));
    EXPECT_EQ(proxy->shutdowns, 1);
}

TEST_F(LaunchTest, CommandCommaBringsTheMainWindowBackOnItsGeneralTab) {
    // The window's controller, noting when the General tab is chosen.
    struct Prefs : QMSDefaultPrefsWindowController {
        int generalShown = 0;
        void showGeneralView() override { ++generalShown; }
    };
    // The test keeps its own reference so it can read the counter after the delegate has taken the
    // controller from the factory.
    auto prefs = std::make_shared<Prefs>();
    // Has to come before the launch, so that the delegate takes its window controller from here;
    // the check after launch() confirms that it did.
    delegate->setPrefsWindowControllerFactory([prefs] { return prefs; });
    delegate->installMainMenu();
    launch();
    ASSERT_EQ(delegate->prefsWindowController(), prefs);
    // Puts the window away first, so that being visible afterwards must come from the key
    // equivalent.
    mainWindow()->orderOut();
    Application::shared().sendEvent(Event::key(EventType::KeyDown, ",", 0, Modifier::Command));
    EXPECT_TRUE(mainWindow()->isVisible());
    EXPECT_EQ(prefs->generalShown, 1) << "as the status menu's Preferences... does";
}

// Works without a delegate: settings go through the installed presentation straight to the shared
// application object, so this test needs the AppKit scope but not the launch fixture.
TEST(AppKitPresentationTest, SettingsApplyAppearanceAndDockVisibilityToTheApplication) {
    appkit_test::AppKitScope scope;
    QMSAppKitPresentation::install();
    auto &app = Application::shared();
    QMSAppConfig::applyAppearancePreference(foundation::Value("dark"));
    EXPECT_EQ(app.appearance(), Appearance::darkAqua());
    QMSAppConfig::applyAppearancePreference(foundation::Value("system"));
    // The system setting removes the explicit appearance instead of storing another one, so the
    // value set for dark must be gone.
    EXPECT_FALSE(app.appearance());
    EXPECT_TRUE(QMSAppConfig::applyDockVisibilityPreference(false));
    EXPECT_EQ(app.activationPolicy(), ActivationPolicy::Accessory);
    EXPECT_TRUE(QMSAppConfig::applyDockVisibilityPreference(true));
    EXPECT_TRUE(app.showsDockIcon());
    QMSAppConfig::setApplicationPresentation(nullptr);
}

// ---- Version prompt -------------------------------------------------------------------------

class VersionPromptTest : public LaunchTest {
protected:
    // The mismatch has to be in place before the launch, which is when the prompt is decided.
    // Answers to sheets are deferred, so the prompt can be seen attached before its answer
    // arrives.
    void SetUp() override {
        LaunchTest::SetUp();
        proxy->mismatch = true;
        scope.responder->deferKind(ModalKind::Sheet);
    }
};

TEST_F(VersionPromptTest, LaterWithTheBoxSilencesThisVersionOnlyAndClosesAWindowOpenedForIt) {
    // The second button is Later and the final true ticks the box. Both are needed for the version
    // to be stored as dismissed.
    scope.responder->answerMessage("Transparent Proxy extension version mismatch",
                                   ModalAnswer{Response::AlertSecondButton, {}, true});
    launch();
    ASSERT_TRUE(appkit_test::pump([&] { return delegate->proxyVersionPromptShown(); }));
    ASSERT_TRUE(appkit_test::pump([&] { return !mainWindow()->attachedSheet(); }));
    EXPECT_FALSE(mainWindow()->isVisible());  // opened for the prompt, closed after "Later"
    // Choosing Later also leaves the previous running state alone: no restore is requested while
    // the versions differ.
    EXPECT_EQ(proxy->restores, 0);
    EXPECT_EQ(foundation::UserDefaults::standard().string(QMSProxyVersionPromptDismissedVersionKey), QMSCurrentAppVersionIdentifier());

    // The next launch of the same version asks nothing.
    StatusBar::system().reset();
    // A new delegate over the same user defaults plays the part of the next launch; the dismissed
    // version is what carries over.
    delegate = std::make_shared<QMSAppDelegate>();
    delegate->setProxyService(proxy);
    // A fresh fake starts with launchStarts at 0. With the old one, the second wait in launch()
    // would be satisfied at once by the previous launch.
    controller = std::make_shared<FakeController>();
    delegate->setControllerFactory([this](QMSAppDelegate &) { return controller; });
    delegate->makeStatusMenu();
    launch();
    // Gives a prompt time to turn up before its absence is checked; checking at once could pass
    // too early.
    appkit_test::pump([] { return false; }, 0.05);
    EXPECT_FALSE(delegate->proxyVersionPromptPending());
    EXPECT_FALSE(delegate->proxyVersionPromptShown());

    // Another version prompts again.
    foundation::UserDefaults::standard().set(QMSProxyVersionPromptDismissedVersionKey, foundation::Value("0.9/1"));
    StatusBar::system().reset();
    delegate = std::make_shared<QMSAppDelegate>();
    delegate->setProxyService(proxy);
    controller = std::make_shared<FakeController>();
    delegate->setControllerFactory([this](QMSAppDelegate &) { return controller; });
    delegate->makeStatusMenu();
    launch();
    EXPECT_TRUE(appkit_test::pump([&] { return delegate->proxyVersionPromptShown(); }));
}

TEST_F(VersionPromptTest, WaitsBehindAnotherSheetAndReinitializeKeepsTheWindow) {
    scope.responder->answerMessage("Transparent Proxy extension version mismatch", ModalAnswer{Response::AlertFirstButton, {}, {}});
    controller->showOnLaunch = true;
    auto other = Window::make({0, 0, 100, 50});
    // Supplies a window controller ahead of the launch, because the other sheet must already be on
    // the main window when the prompt becomes due.
    delegate->setPrefsWindowController(std::make_shared<QMSDefaultPrefsWindowController>());
    mainWindow()->makeKeyAndOrderFront();
    ASSERT_TRUE(mainWindow()->beginSheet(other));
    launch();
    appkit_test::pump([] { return false; }, 0.05);
    // Pending and shown are separate states: the prompt is remembered while the other sheet is up,
    // and becomes shown once that sheet ends.
    EXPECT_TRUE(delegate->proxyVersionPromptPending());
    EXPECT_FALSE(delegate->proxyVersionPromptShown());

    mainWindow()->endSheet(other);
    ASSERT_TRUE(appkit_test::pump([&] { return proxy->reinitializes == 1; }));
    EXPECT_TRUE(delegate->proxyVersionPromptShown());
    EXPECT_TRUE(mainWindow()->isVisible());
}

// ---- UDP relay consent ----------------------------------------------------------------------

class ConsentTest : public LaunchTest {
protected:
    // Makes a connection the delegate will ask about: it has its own UUID, is in the controller's
    // list so it can be looked up, and is connecting, since an idle one is declined without an
    // alert.
    QMSConnection::Pointer socks(const std::string &name) {
        foundation::Dictionary config;
        config.set("UUID", foundation::Value(QMSConnection::generateConnectionUUID()));
        config.set("sshServer", foundation::Value("127.0.0.1"));
        auto c = QMSConnection::initWithName(name, 3, config);
        c->setStatus(ConnectionStatusConnecting);
        controller->connections.push_back(c);
        return c;
    }
    // Plays the connection's side of a request. The pending flag is set before posting, and the
    // revision sent is the one just incremented, so the notification describes the connection's
    // current request.
    static void request(const QMSConnection::Pointer &c) {
        c->setSocksUDPConsentPending(true);
        foundation::Dictionary info;
        info.set("revision", foundation::Value(std::int64_t(c->incrementSocksUDPConsentRevision())));
        foundation::NotificationCenter::defaultCenter().post(QMSUDPRelayConsentRequestedNotification, c.get(), info);
    }
    // The scripted answers are matched by this text, so the curly quotation marks must be the same
    // as in the alert.
    static std::string message(const std::string &name) { return "Allow UDP over SSH for \u201c" + name + "\u201d?"; }
};

TEST_F(ConsentTest, TwoRequestsAskOneAfterTheOther) {
    delegate->setupApplication();
    delegate->showPrefsWindow();  // the alerts become sheets on the main window, answered later
    auto a = socks("A"), b = socks("B");
    // A answers "Allow" with the box; B gets "Don't Allow".
    scope.responder->answerMessage(message("A"), ModalAnswer{Response::AlertSecondButton, {}, true});
    scope.responder->answerMessage(message("B"), ModalAnswer{Response::AlertFirstButton, {}, true});
    request(a);
    request(b);  // raised while A's alert is up
    EXPECT_TRUE(delegate->udpConsentAlertActive());
    // The queue counts waiting requests and leaves out the one on screen: with A's alert up and B
    // raised, its length is 1.
    EXPECT_EQ(delegate->udpConsentQueueLength(), 1u);
    // B is answered last, so its cleared flag means both requests are done.
    ASSERT_TRUE(appkit_test::pump([&] { return !b->socksUDPConsentPending(); }));
    ASSERT_EQ(scope.responder->seen().size(), 2u);
    EXPECT_EQ(scope.responder->seen()[0].message, message("A"));
    EXPECT_EQ(scope.responder->seen()[1].message, message("B"));

    EXPECT_FALSE(a->socksUDPConsentDenied());
    // Allowing takes effect twice: the endpoint is authorized for the running connection, and
    // because the box was ticked it is also stored for later runs. The denial for B is stored in
    // the same way, as a dismissed endpoint.
    EXPECT_EQ(a->socksUDPRuntimeAuthorizedEndpoint(), a->socksUDPEndpoint());
    EXPECT_EQ(a->storedConfigForKey(ConnectionConfigKey::socksUDPEnabled), foundation::Value(true));
    EXPECT_EQ(a->storedConfigForKey(ConnectionConfigKey::socksUDPAuthorizedEndpoint), foundation::Value(a->socksUDPEndpoint()));
    EXPECT_TRUE(b->socksUDPConsentDenied());
    EXPECT_EQ(b->storedConfigForKey(ConnectionConfigKey::socksUDPEnabled), foundation::Value(false));
    EXPECT_EQ(b->storedConfigForKey(ConnectionConfigKey::socksUDPDismissedEndpoint), foundation::Value(b->socksUDPEndpoint()));
    // One save per answer, as both came with the box ticked; the declines in the next test save
    // nothing.
    EXPECT_EQ(controller->saves, 2);
    EXPECT_FALSE(delegate->udpConsentAlertActive());
}

TEST_F(ConsentTest, IdleConnectionsAreDeclinedWithoutAnAlertAndNobodyAnsweringDeclines) {
    delegate->setupApplication();
    auto idle = socks("Idle");
    // Undoes the connecting status given by socks(), as if the connection had stopped before its
    // request was handled.
    idle->setStatus(ConnectionStatusIdle);
    request(idle);
    // Checked without pumping, so the decline must happen while the notification is being posted.
    EXPECT_TRUE(idle->socksUDPConsentDenied());
    EXPECT_FALSE(idle->socksUDPConsentPending());
    EXPECT_TRUE(scope.responder->seen().empty());

    // No modal responder at all: the toolkit cancels, which declines.
    Application::shared().setModalResponder(nullptr);
    auto unanswered = socks("Unanswered");
    request(unanswered);
    EXPECT_TRUE(unanswered->socksUDPConsentDenied());
    EXPECT_FALSE(unanswered->socksUDPConsentPending());
    EXPECT_EQ(controller->saves, 0);
}

TEST_F(ConsentTest, AFailedSaveRestoresTheSettingsAndStillAllowsThisRun) {
    delegate->setupApplication();
    controller->saveSucceeds = false;
    auto c = socks("A");
    // A copy taken before the request, to compare the whole configuration with after the failed
    // save.
    const auto before = c->connectionConfig();
    scope.responder->answerMessage(message("A"), ModalAnswer{Response::AlertSecondButton, {}, true});
    request(c);
    ASSERT_TRUE(appkit_test::pump([&] { return !c->socksUDPConsentPending(); }));
    // The box was ticked, so the settings were to be stored; when the save fails they must go
    // back, or memory and disk would disagree. The consent itself still holds for this run.
    EXPECT_EQ(c->connectionConfig(), before);
    EXPECT_FALSE(c->socksUDPConsentDenied());
    EXPECT_EQ(controller->saves, 1);
}

// ---- Language -------------------------------------------------------------------------------

TEST_F(LaunchTest, ALanguageChangeReTitlesStatusAndMainMenuFromTheCanonicalTitles) {
    home.writeFile("prefix/share/tallowgate/localization/de.json", R"({"tables": {
        "Localizable": {"Preferences...": "Einstellungen...", "Quit": "Beenden"},
        "MainMenuTitles": {"Edit": "Bearbeiten", "Copy": "Kopieren", "Quit Tallowgate": "Tallowgate beenden"}}})");
    home.writeFile("prefix/share/tallowgate/localization/fr.json", R"({"tables": {
        "Localizable": {"Preferences...": "Réglages...", "Quit": "Quitter"},
        "MainMenuTitles": {"Edit": "Édition", "Copy": "Copier", "Quit Tallowgate": "Quitter Tallowgate"}}})");
    // Points the resource lookup at the two small tables written above, and the reset that follows
    // makes sure tables loaded earlier are not used in their place.
    foundation::Bundle::setMainPrefix(home.root() + "/prefix");
    QMSResetLocalizationForTesting();
    QMSSetCurrentLanguage("en");
    auto mainMenu = delegate->installMainMenu();
    // An item added without a canonical title (first visit records it).
    mainMenu->findItem("Edit")->submenu()->addItem(MenuItem::make("Copy"));
    delegate->setupApplication();

    // Collects the last two status menu items, the Edit title, the built-in Copy at index 4, the
    // added Copy at the end of that menu, and the last item of the application menu.
    auto titles = [&] {
        auto edit = mainMenu->itemAt(1);
        return std::vector<std::string>{menu->items().end()[-2]->title(), menu->items().back()->title(), edit->title(),
                                        edit->submenu()->itemAt(4)->title(),
                                        edit->submenu()->items().back()->title(),
                                        mainMenu->itemAt(0)->submenu()->items().back()->title()};
    };
    EXPECT_EQ(titles(), (std::vector<std::string>{"Preferences...", "Quit", "Edit", "Copy", "Copy", "Quit Tallowgate"}));
    QMSSetCurrentLanguage("de");
    // Setting the language does not touch the menus by itself; this notification is what makes the
    // delegate give them new titles.
    foundation::NotificationCenter::defaultCenter().post(QMSLanguageDidChangeNotification);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Einstellungen...", "Beenden", "Bearbeiten", "Kopieren", "Kopieren",
                                                  "Tallowgate beenden"}));
    // Going from German straight to French shows that the lookup starts from the recorded English
    // title. Kopieren is no key in the French table, so a lookup by the current title could not
    // arrive at Copier.
    QMSSetCurrentLanguage("fr");
    foundation::NotificationCenter::defaultCenter().post(QMSLanguageDidChangeNotification);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Réglages...", "Quitter", "Édition", "Copier", "Copier", "Quitter Tallowgate"}));
    // One refresh for each of the two notifications, and none from the set-up.
    EXPECT_EQ(controller->localized, 2);
    // The loaded tables and the prefix are process-wide and belong to this test's temporary home,
    // so both are reset for the tests that follow.
    QMSResetLocalizationForTesting();
    foundation::Bundle::setMainPrefix("");
}

TEST_F(LaunchTest, SwitchingLanguagesAtRunTimeReTitlesBothMenusFromTheShippedTables) {
    // The staged language files of the build, changed the way the general pane changes them.
    foundation::Bundle::setMainPrefix("");
    QMSResetLocalizationForTesting();
    const char *savedLanguage = std::getenv("LANGUAGE");
    // Copied because a later setenv may invalidate the text getenv returned. After that the
    // pointer just tells whether the variable was set at all.
    const std::string restoreLanguage = savedLanguage ? savedLanguage : "";
    QMSSetCurrentLanguage("en");
    auto mainMenu = delegate->installMainMenu();
    delegate->setupApplication();

    auto titles = [&] {
        auto edit = mainMenu->itemAt(1);
        return std::vector<std::string>{menu->items().end()[-2]->title(), menu->items().back()->title(), edit->title(),
                                        edit->submenu()->itemAt(4)->title(),
                                        mainMenu->itemAt(0)->submenu()->items().back()->title()};
    };
    // Same order as titles() returns, since the two lists are compared position by position. The
    // menus draw on two tables, so each key names its own.
    const std::vector<std::pair<std::string, std::string>> keys = {{"Preferences...", QMSDefaultLocalizationTable},
                                                                   {"Quit", QMSDefaultLocalizationTable},
                                                                   {"Edit", "MainMenuTitles"},
                                                                   {"Copy", "MainMenuTitles"},
                                                                   {"Quit Tallowgate", "MainMenuTitles"}};
    EXPECT_EQ(titles(), (std::vector<std::string>{"Preferences...", "Quit", "Edit", "Copy", "Quit Tallowgate"}));

    struct Step {
        std::string setting, language, expectedCode;
    };
    // The auto step takes its language from the environment: in fr_FR.UTF-8:de the first entry
    // wins and is cut down to fr. The other steps name the language directly and leave LANGUAGE as
    // it is.
    for (const Step &step : {Step{"de", "", "de"}, Step{"ja", "", "ja"}, Step{"auto", "fr_FR.UTF-8:de", "fr"}}) {
        SCOPED_TRACE(step.setting);
        if (!step.language.empty()) setenv("LANGUAGE", step.language.c_str(), 1);
        const std::string code = QMSResolveLanguage(step.setting);
        ASSERT_EQ(code, step.expectedCode);
        QMSApplyProcessLanguagePreference(step.setting);
        QMSSetCurrentLanguage(code);
        foundation::NotificationCenter::defaultCenter().post(QMSLanguageDidChangeNotification);
        // Expected titles are looked up in the shipped tables instead of being written out here,
        // so rewording a translation does not break the test.
        std::vector<std::string> expected;
        for (const auto &[key, table] : keys) {
            auto text = QMSLocalizedInterfaceValueForKey(key, table);
            ASSERT_TRUE(text) << key;
            // A text equal to its key would let the comparison below pass even if the menus had
            // stayed in English.
            EXPECT_NE(*text, key) << "no " << code << " translation of " << key;
            expected.push_back(*text);
        }
        EXPECT_EQ(titles(), expected);
    }
    // A variable that was not set before is removed again, not left behind as an empty one.
    if (savedLanguage) setenv("LANGUAGE", restoreLanguage.c_str(), 1);
    else unsetenv("LANGUAGE");
    QMSResetLocalizationForTesting();
}

}  // namespace

namespace {

// Adds what the script commands need: a root container whose children can be listed, and start and
// stop calls that succeed without doing anything.
class ScriptableFakeController : public FakeController {
public:
    QMSConnection::Pointer root = QMSConnection::initWithName("root", ConnectionTypeContainer);
    QMSConnection::Pointer scriptingRootConnection() const override { return root; }
    bool startConnectionForScripting(const QMSConnection::Pointer &, std::string *) override { return true; }
    void stopConnectionForScripting(const QMSConnection::Pointer &) override {}
};

// The delegate gets scriptable here, not the base fixture's controller. launch() watches the base
// fake's counter, which would stay at 0, so tests of this class call
// applicationDidFinishLaunching() themselves.
class ScriptingLaunchTest : public LaunchTest {
protected:
    void SetUp() override {
        LaunchTest::SetUp();
        auto office = QMSConnection::initWithName("Office", ConnectionTypeSOCKSProxy,
                                                  QMSConnection::defaultConfigForType(ConnectionTypeSOCKSProxy));
        scriptable->root->setChildren({office});
        delegate->setControllerFactory([this](QMSAppDelegate &) { return scriptable; });
    }
    // Sends command from another thread while the main queue runs and the manual clock moves.
    sys::ScriptCallResult call(const std::string &command) {
        // The client call blocks until it has a reply, and the reply depends on the main queue
        // that this thread is pumping, so the call has to run on a thread of its own.
        auto reply = std::async(std::launch::async, [command] {
            return sys::callScriptCommand(sys::defaultCommandSocketPath(), command, std::nullopt, 20);
        });
        appkit_test::pump([&] {
            // Moving the clock on every pass lets the set-up delay run out while the command
            // waits; at 0.05 s a pass, the 150 ms are over after a few passes.
            clock->advance(0.05);
            return reply.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
        }, 20);
        // Blocks until the client thread is done, even if pump gave up first; the client's own
        // limit of 20 is what ends that wait.
        return reply.get();
    }
    std::shared_ptr<ScriptableFakeController> scriptable = std::make_shared<ScriptableFakeController>();
};

TEST_F(ScriptingLaunchTest, TheEndpointListensFromLaunchFinishedAndCommandsWaitForTheSetUp) {
    EXPECT_EQ(delegate->scriptingEndpoint(), nullptr);
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(delegate->scriptingEndpoint());
    EXPECT_EQ(delegate->scriptingEndpoint()->socketPath(), sys::defaultCommandSocketPath());
    // The endpoint already listens while there is still no controller, so the list command that
    // follows arrives before there is anything to list.
    EXPECT_EQ(delegate->controller(), nullptr);

    auto list = call("list");
    ASSERT_EQ(list.outcome, sys::ScriptCallOutcome::Result) << list.detail;
    // The command was held until the set-up had finished, and then answered from the scripting
    // root with the connection's name and type.
    EXPECT_EQ(list.lines, std::vector<std::string>{"Office (SOCKS Proxy)"});
    EXPECT_TRUE(delegate->controller());

    auto quit = call("quit");
    EXPECT_EQ(quit.lines, std::vector<std::string>{"Exit requested."});
    // The reply comes back before the application is gone; the termination follows on the main
    // queue, and the clock keeps moving because the quit may have waits of its own.
    EXPECT_TRUE(appkit_test::pump([&] {
        clock->advance(0.05);
        return terminated > 0;
    }));
}

}  // namespace

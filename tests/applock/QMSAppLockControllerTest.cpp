// The lock on the manual clock: starting locked, the idle timeout, locks from the status menu and
// in the background, windows hidden and shown again, the locked menus, removing the master
// password while locked, and the master-password reminder.

#include <gtest/gtest.h>

#include "AppLockTestSupport.h"
#include "shell/QMSAppDelegate.h"
#include "platform/foundation/RunLoop.h"
#include "platform/system/Workspace.h"
#include "support/WaitFor.h"
#include "support/WaitingKeychainStore.h"

using appkit::Application;
using appkit::Window;
using foundation::Value;
using namespace applocktest;

namespace {

std::vector<std::string> titles(const appkit::Menu &menu) {
    std::vector<std::string> out;
    for (const auto &item : menu.items()) out.push_back(item->isSeparatorItem() ? "-" : item->title());
    return out;
}

std::shared_ptr<Window> titledWindow(const std::string &title) {
    auto window = Window::make({100, 100, 300, 200});
    window->setTitle(title);
    return window;
}

}  // namespace

TEST_F(AppLockTest, StartsLockedWithTheLockedMenusAndShowsThePanelWhenTheMainWindowIsAskedFor) {
    setMasterPassword();
    auto normalMainMenu = appkit::Menu::make("Main");
    Application::shared().setMainMenu(normalMainMenu);
    start();
    ASSERT_TRUE(lock->appLocked());
    EXPECT_TRUE(lock->masterPasswordConfigured());
    EXPECT_FALSE(panelVisible());  // no panel by itself at start
    EXPECT_EQ(host->item->menu(), lock->lockedStatusMenu());
    EXPECT_EQ(titles(*lock->lockedStatusMenu()), (std::vector<std::string>{"Unlock Tallowgate", "-", "Quit"}));
    auto lockedMain = Application::shared().mainMenu();
    ASSERT_EQ(lockedMain->numberOfItems(), 1);
    EXPECT_EQ(lockedMain->itemAt(0)->title(), "Tallowgate");
    EXPECT_EQ(titles(*lockedMain->itemAt(0)->submenu()), (std::vector<std::string>{"Unlock Tallowgate", "-", "Quit"}));
    EXPECT_EQ(lockedMain->itemAt(0)->submenu()->itemAt(2)->keyEquivalent(), "q");

    showMainWindow();
    EXPECT_TRUE(panelVisible());
    EXPECT_FALSE(mainWindow()->isVisible());
    advance(0.3);
    typePassword(kMasterPassword);
    appkit_test::click(*lock->unlockButton());
    EXPECT_FALSE(lock->appLocked());
    EXPECT_FALSE(panelVisible());
    EXPECT_EQ(host->item->menu(), host->menu);
    EXPECT_EQ(Application::shared().mainMenu(), normalMainMenu);
    EXPECT_TRUE(mainWindow()->isVisible());  // asked for while locked
    EXPECT_EQ(host->config->configForKey("securityLastUnlockMethod").stringValue(), "password");
    pump();
    EXPECT_EQ(host->proxyPromptCalls, 1);
    EXPECT_EQ(host->proxyRestoreCalls, 1);
}

TEST_F(AppLockTest, WithoutAMasterPasswordNothingLocksAndSettingOneDoesNotLockAtOnce) {
    start();
    EXPECT_FALSE(lock->appLocked());
    advance(400);
    EXPECT_FALSE(lock->appLocked());
    setMasterPassword();
    // The flag follows the change notice; the store answers at once.
    EXPECT_FALSE(lock->masterPasswordConfigured());
    EXPECT_TRUE(lock->hasMasterPassword());
    foundation::NotificationCenter::defaultCenter().post(QMSAppSecurityDidChangeNotification);
    EXPECT_TRUE(lock->masterPasswordConfigured());
    EXPECT_FALSE(lock->appLocked());
    advance(299);
    EXPECT_FALSE(lock->appLocked());
    advance(1.5);
    EXPECT_TRUE(lock->appLocked());  // the idle time counts from the change
}

// A suspend stops the monotonic clock but not the wall clock: the night counts as idle, and the
// wake itself runs the check.
TEST_F(AppLockTest, TimeAsleepCountsAsIdleAndTheWakeLocksAtOnce) {
    setMasterPassword();
    start();
    lock->completeUnlock();
    advance(60);
    EXPECT_FALSE(lock->appLocked());
    clock->setWallTime(clock->wallTime() + 8 * 3600);  // asleep: the uptime stands still
    sys::Workspace::notificationCenter().post(sys::kWorkspaceDidWakeNotification);
    EXPECT_TRUE(lock->appLocked());

    // A wake soon after activity leaves it open; a clock set back delays nothing beyond the timeout.
    lock->completeUnlock();
    clock->setWallTime(clock->wallTime() - 3600);
    sys::Workspace::notificationCenter().post(sys::kWorkspaceDidWakeNotification);
    advance(299);
    EXPECT_FALSE(lock->appLocked());
    advance(1.5);
    EXPECT_TRUE(lock->appLocked());
}

TEST_F(AppLockTest, TimeoutSettingsRoundUpToMinutesAndOddValuesMeanFiveMinutes) {
    const std::vector<std::pair<Value, double>> table = {
        {Value(std::int64_t(1)), 60},      {Value(std::int64_t(60)), 60},     {Value(std::int64_t(61)), 120},
        {Value(std::int64_t(86400)), 86400}, {Value(std::int64_t(0)), 300},   {Value(std::int64_t(-1)), 300},
        {Value(std::int64_t(86401)), 300}, {Value(), 300},                    {Value("120"), 300},
        {Value(90.5), 120},
    };
    for (const auto &[setting, expected] : table)
        EXPECT_EQ(QMSAppLockController::lockTimeoutForSetting(setting), expected) << setting.description();

    // End to end: 61 s locks after 120 s without activity; a mouse move starts the count again.
    setMasterPassword();
    host->config->setConfigForKey("securityLockTimeoutSeconds", Value(std::int64_t(61)));
    start();
    lock->completeUnlock();
    advance(100);
    Application::shared().sendEvent(appkit::Event::mouse(appkit::EventType::MouseMoved, {1, 1}));
    advance(119);
    EXPECT_FALSE(lock->appLocked());
    advance(1.5);
    EXPECT_TRUE(lock->appLocked());
}

TEST_F(AppLockTest, AnOpenMenuDelaysTheIdleLock) {
    setMasterPassword();
    start();
    lock->completeUnlock();
    // While a menu tracks, the run loop is in event-tracking mode: the idle timer waits.
    bool advanced = false;
    foundation::RunLoop::main().runInMode(foundation::RunLoopMode::EventTracking, [&] {
        if (!advanced) clock->advance(400);
        advanced = true;
        return false;
    }, 0.1);
    EXPECT_FALSE(lock->appLocked());
    pump();
    EXPECT_TRUE(lock->appLocked());
}

TEST_F(AppLockTest, AStatusMenuLockShowsNoPanelUntilUnlockIsChosen) {
    setMasterPassword();
    start();
    lock->completeUnlock();
    showMainWindow();
    lock->lockApplication();
    EXPECT_TRUE(lock->appLocked());
    EXPECT_TRUE(lock->deferUnlockUntilRequested());
    EXPECT_FALSE(panelVisible());
    EXPECT_FALSE(mainWindow()->isVisible());
    Application::shared().deactivate();
    Application::shared().activate(true);
    EXPECT_FALSE(panelVisible());
    // A lock request while locked only brings up the panel.
    ASSERT_TRUE(appkit_test::openMenuAndPick(*host->item, *scope.responder, "Unlock Tallowgate"));
    pump();
    EXPECT_TRUE(panelVisible());
    EXPECT_FALSE(lock->deferUnlockUntilRequested());
}

TEST_F(AppLockTest, AnIdleLockInTheBackgroundShowsThePanelOnActivationOnlyWhenWindowsWereHidden) {
    setMasterPassword();
    start();
    lock->completeUnlock();
    pump();
    lock->hideWindowFromStatusMenu();  // the unlock showed the main window; the user hides it
    Application::shared().deactivate();
    advance(301);
    ASSERT_TRUE(lock->appLocked());
    EXPECT_FALSE(panelVisible());
    Application::shared().activate(true);
    EXPECT_FALSE(panelVisible());  // nothing was hidden

    lock->completeUnlock();
    pump();
    showMainWindow();
    Application::shared().deactivate();
    EXPECT_TRUE(lock->pendingActivationCheck());
    advance(301);
    ASSERT_TRUE(lock->appLocked());
    EXPECT_FALSE(panelVisible());
    EXPECT_EQ(lock->windowsHiddenForLock(), std::vector<std::shared_ptr<Window>>{mainWindow()});
    Application::shared().activate(true);
    EXPECT_TRUE(panelVisible());
}

TEST_F(AppLockTest, WindowsHiddenByTheLockComeBackWithTheirSheetsButTransientAndUntitledOnesDoNot) {
    setMasterPassword();
    host->config->setConfigForKey("keepPreferencesWindowOnTop", Value(true));
    start();
    lock->completeUnlock();
    showMainWindow();
    auto sheet = titledWindow("Sheet");
    mainWindow()->attachSheet(sheet, nullptr);
    auto transient = titledWindow("Transient");
    transient->setCollectionBehavior(appkit::CollectionBehavior::Transient);
    transient->orderFront();
    auto untitled = Window::make({0, 0, 100, 100}, appkit::WindowStyle::Borderless);
    untitled->orderFront();
    mainWindow()->makeKeyAndOrderFront();

    lock->lockApplicationFrom(QMSAppLockController::LockSender::Notification);
    for (const auto &w : {mainWindow(), sheet, transient, untitled}) EXPECT_FALSE(w->isVisible()) << w->title();
    EXPECT_EQ(lock->windowsHiddenForLock(), std::vector<std::shared_ptr<Window>>{mainWindow()});
    EXPECT_TRUE(panelVisible());  // in front: the panel at once

    // A window opened while locked (a script, an alert) is hidden at once and comes back later.
    auto opened = titledWindow("Opened");
    opened->makeKeyAndOrderFront();
    pump();
    EXPECT_FALSE(opened->isVisible());
    auto transientLater = titledWindow("Transient later");
    transientLater->setCollectionBehavior(appkit::CollectionBehavior::Transient);
    transientLater->makeKeyAndOrderFront();
    EXPECT_FALSE(transientLater->isVisible());
    EXPECT_EQ(lock->windowsHiddenForLock().size(), 2u);

    lock->completeUnlock();
    pump();
    EXPECT_TRUE(mainWindow()->isVisible());
    EXPECT_TRUE(opened->isVisible());
    EXPECT_FALSE(transient->isVisible());
    EXPECT_FALSE(untitled->isVisible());
    EXPECT_FALSE(transientLater->isVisible());
    // The sheet is not the lock's to show: it comes back with its window, and has the keyboard.
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(sheet->isKeyWindow());
    EXPECT_EQ(mainWindow()->level(), appkit::WindowLevel::Floating);
}

TEST_F(AppLockTest, WithoutTheDockIconWindowsStayHiddenAfterTheUnlock) {
    setMasterPassword();
    host->config->setConfigForKey("showInDock", Value(false));
    start();
    lock->completeUnlock();
    showMainWindow();
    lock->lockApplication();
    EXPECT_FALSE(Application::shared().showsDockIcon());
    lock->completeUnlock();
    pump();
    EXPECT_FALSE(mainWindow()->isVisible());
    EXPECT_TRUE(lock->windowsHiddenForLock().empty());

    // With the Dock icon the main window comes back (shown even when it was not visible).
    host->config->setConfigForKey("showInDock", Value(true));
    lock->lockApplication();
    lock->completeUnlock();
    pump();
    EXPECT_TRUE(mainWindow()->isVisible());
    EXPECT_TRUE(Application::shared().showsDockIcon());
}

TEST_F(AppLockTest, RemovingTheMasterPasswordWhileLockedUnlocksWithoutVerification) {
    setMasterPassword();
    host->config->setConfigForKey("securityLastUnlockMethod", Value("password"));
    start();
    showMainWindow();  // asked for while locked: the panel
    ASSERT_TRUE(panelVisible());
    ASSERT_TRUE(QMSAppSecurity::forceRemoveMasterPassword());
    foundation::NotificationCenter::defaultCenter().post(QMSAppSecurityDidChangeNotification);
    EXPECT_FALSE(lock->appLocked());
    EXPECT_FALSE(lock->masterPasswordConfigured());
    EXPECT_FALSE(panelVisible());
    EXPECT_EQ(host->item->menu(), host->menu);
    EXPECT_EQ(host->config->configForKey("securityLastUnlockMethod").stringValue(), "");
    pump();
    EXPECT_EQ(host->proxyPromptCalls, 1);
    EXPECT_EQ(host->proxyRestoreCalls, 1);
}

TEST_F(AppLockTest, TheStatusMenuWindowEntriesHideAndShowTheMainWindowOnlyWhileUnlocked) {
    setMasterPassword();
    start();
    lock->toggleMainWindowFromStatusMenu();
    EXPECT_EQ(host->showPrefsCalls, 0);
    lock->completeUnlock();
    pump();
    ASSERT_TRUE(mainWindow()->isVisible());
    lock->toggleMainWindowFromStatusMenu();
    EXPECT_FALSE(mainWindow()->isVisible());
    EXPECT_TRUE(lock->windowHiddenByUser());
    lock->toggleMainWindowFromStatusMenu();
    EXPECT_TRUE(mainWindow()->isVisible());
    EXPECT_FALSE(lock->windowHiddenByUser());
    // The Dock icon follows 250 ms after a hide.
    EXPECT_TRUE(Application::shared().showsDockIcon());
    lock->hideWindowFromStatusMenu();
    advance(0.2);
    EXPECT_TRUE(Application::shared().showsDockIcon());
    advance(0.1);
    EXPECT_FALSE(Application::shared().showsDockIcon());
}

TEST_F(AppLockTest, TheReminderBoxRetitlesItsButtonAndDismissesTheReminderForGood) {
    scope.responder->deferKind(appkit::ModalKind::Alert);
    start();
    showMainWindow();
    lock->presentMasterPasswordReminderIfNeededClosingWindow(true);
    auto alert = lock->masterPasswordReminderAlert();
    ASSERT_TRUE(alert);
    pump();
    EXPECT_EQ(alert->window()->sheetParent(), mainWindow());
    EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"Set Up Now", "Remind Me Later"}));
    // Without biometrics (as on Linux) the reminder offers OTP alone.
    EXPECT_EQ(alert->informativeText(), "A master password lets you lock Tallowgate. You can then enable OTP to unlock "
                                        "the app and access consoles.");
    appkit_test::click(*alert->suppressionButton());
    EXPECT_EQ(alert->buttons()[1]->title(), "Don't Remind Me Again");
    appkit_test::click(*alert->suppressionButton());
    EXPECT_EQ(alert->buttons()[1]->title(), "Remind Me Later");
    appkit_test::click(*alert->suppressionButton());
    appkit_test::click(*alert->buttons()[1]);
    pump();
    EXPECT_TRUE(foundation::UserDefaults::standard().boolean(QMSMasterPasswordReminderDismissedKey));
    EXPECT_FALSE(mainWindow()->isVisible());  // opened only for the reminder

    showMainWindow();
    lock->presentMasterPasswordReminderIfNeededClosingWindow(false);
    EXPECT_FALSE(lock->masterPasswordReminderAlert());

    // Escape puts it away as "Remind Me Later" does, remembering nothing.
    foundation::UserDefaults::standard().set(QMSMasterPasswordReminderDismissedKey, foundation::Value(false));
    lock->presentMasterPasswordReminderIfNeededClosingWindow(false);
    auto again = lock->masterPasswordReminderAlert();
    ASSERT_TRUE(again);
    pump();
    appkit_test::pressKey(appkit::Key::Escape, 0, again->window());
    pump();
    EXPECT_FALSE(mainWindow()->attachedSheet());
    EXPECT_FALSE(lock->masterPasswordReminderAlert());
    EXPECT_FALSE(foundation::UserDefaults::standard().boolean(QMSMasterPasswordReminderDismissedKey));
}

// The status menu offers "Lock Now" only on a master password whose item the keyring read at the
// last look (launch, unlock, a change): one it cannot tell about (no keyring, or a locked one) is
// not offered, whether the lock took it for a password at launch or at a later change, and the
// entry comes back once the keyring answers. Opening the menu never reads the keychain.
TEST_F(AppLockTest, TheStatusMenuOffersLockNowOnlyWhileTheMasterPasswordCanBeRead) {
    auto delegate = std::make_shared<QMSAppDelegate>();
    delegate->setAppLock(lock);
    auto statusMenu = delegate->makeStatusMenu();
    delegate->installProxyStatusMenuItem();
    auto entry = delegate->lockStatusMenuItem();
    auto offered = [&] {
        delegate->refreshProxyStatusMenuItem();
        EXPECT_EQ(delegate->validateMenuItem(*entry), entry->isEnabled());
        return entry->isEnabled();
    };

    setMasterPassword();
    start();
    EXPECT_FALSE(offered());  // locked
    lock->completeUnlock();
    EXPECT_TRUE(offered());
    security::Keychain::failAlways(security::Keychain::Operation::Copy, security::errSecNotAvailable);
    EXPECT_TRUE(offered()) << "the menu read the keychain";
    foundation::NotificationCenter::defaultCenter().post(QMSAppSecurityDidChangeNotification);
    EXPECT_FALSE(offered());
    security::Keychain::clearFaults();
    foundation::NotificationCenter::defaultCenter().post(QMSAppSecurityDidChangeNotification);
    EXPECT_TRUE(offered());

    // No master password, and the keyring stops answering before the next change notice.
    ASSERT_TRUE(QMSAppSecurity::removeAccount(QMSMasterPasswordAccount));
    foundation::NotificationCenter::defaultCenter().post(QMSAppSecurityDidChangeNotification);
    EXPECT_FALSE(offered());
    security::Keychain::failAlways(security::Keychain::Operation::Copy, security::errSecInteractionNotAllowed);
    foundation::NotificationCenter::defaultCenter().post(QMSAppSecurityDidChangeNotification);
    EXPECT_TRUE(lock->masterPasswordConfigured());  // the lock itself stays on the safe side
    EXPECT_FALSE(offered());
    security::Keychain::clearFaults();
}

namespace {

// With a keychain whose lookups may wait for the user (a locked keyring's unlock prompt), the
// master password is checked on the keychain's queue: the panel says it waits, another Unlock
// starts no second check, the main loop goes on, and the answer unlocks, or says that the keyring
// did not answer (its prompt timed out) without counting a failed attempt.
TEST_F(AppLockTest, AMasterPasswordCheckThatWaitsForTheKeyringLeavesThePanelResponsive) {
    auto store = std::make_shared<testsupport::WaitingKeychainStore>();
    security::Keychain::setBackend(store);
    setMasterPassword();
    start();
    ASSERT_TRUE(lock->appLocked());
    openPanel();

    for (security::OSStatus answer : {security::errSecNotAvailable, security::errSecSuccess}) {
        SCOPED_TRACE(answer);
        store->close();
        typePassword(kMasterPassword);
        appkit_test::click(*lock->unlockButton());
        EXPECT_EQ(lock->unlockErrorLabel()->stringValue(), "Waiting for the keyring…");
        ASSERT_TRUE(testsupport::waitFor([&] { return store->waiting() == 1; }, 10, 0.01));
        typePassword(kMasterPassword);
        appkit_test::click(*lock->unlockButton());
        bool fired = false;
        auto timer = foundation::Timer::scheduled(0.01, false, [&](foundation::Timer &) { fired = true; });
        advance(0.02);
        EXPECT_TRUE(appkit_test::pump([&] { return fired; }, 5)) << "a timer waited for the keyring";
        EXPECT_EQ(store->waiting(), 1) << "a second check started";
        EXPECT_TRUE(lock->appLocked());

        store->open(answer);
        ASSERT_TRUE(appkit_test::pump([&] { return lock->unlockErrorLabel()->stringValue() != "Waiting for the keyring…" || !lock->appLocked(); }, 10));
        if (answer == security::errSecSuccess) {
            EXPECT_FALSE(lock->appLocked());
        } else {
            EXPECT_TRUE(lock->appLocked());
            EXPECT_EQ(lock->unlockErrorLabel()->stringValue(), "The keyring did not answer. Unlock it and try again.");
            EXPECT_EQ(lock->failedUnlockAttempts(), 0);
        }
    }
    security::Keychain::setBackend(nullptr);
}

}  // namespace

// The application delegate's launch, set-up, main-window, reopen, Dock menu, hand-off, quit and
// termination work.

#include <cmath>

#include "model/QMSAppConfig.h"
#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/appkit/Alert.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/DistributedNotificationCenter.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/UserDefaults.h"
#include "shell/QMSAppDelegate.h"
#include "shell/QMSInstanceGuard.h"
#include "shell/QMSMainMenu.h"
#include "shell/QMSUpdaterDefaults.h"

using appkit::Menu;
using appkit::MenuItem;

// ---- Menus ----------------------------------------------------------------------------------

std::shared_ptr<Menu> QMSAppDelegate::installMainMenu() {
    auto mainMenu = QMSMakeMainMenu(sharedAs<appkit::Responder>());
    appkit::Application::shared().setMainMenu(mainMenu);
    return mainMenu;
}

// ---- Launch ---------------------------------------------------------------------------------

void QMSAppDelegate::awakeFromNib() {
    // A copy that does not own the instance guard builds no interface here;
    // applicationDidFinishLaunching then makes it hand off to the running copy and quit.
    if (!QMSInstanceGuard::ownsTheGuard()) return;
    setupStatusItem();
    // Callbacks capture a raw this, so each also carries a weak reference to alive_. Once the
    // delegate and its token are gone, lock() fails and the callback returns before touching a
    // member.
    std::weak_ptr<bool> alive = alive_;
    handoffObserver_ = foundation::DistributedNotificationCenter::defaultCenter().addObserver(
        QMSInstanceHandoffNotification, "", [this, alive](const foundation::DistributedNotification &) {
            if (alive.lock()) handleInstanceHandoff();
        });
    // A copy started meanwhile may have handed off while this one was still starting.
    if (QMSInstanceGuard::takeHandoffReceivedBeforeInterface()) {
        // Queued rather than called directly, so the hand-off is handled after awakeFromNib has
        // returned.
        foundation::DispatchQueue::main().async([this, alive] {
            if (alive.lock()) handleInstanceHandoff();
        });
    }
}

void QMSAppDelegate::applicationDidFinishLaunching() {
    // The ownership test comes before any set-up, so a second copy never starts the scripting
    // endpoint or schedules the controller's creation.
    if (!QMSInstanceGuard::ownsTheGuard()) {
        QMSInstanceGuard::handOffToRunningInstanceAndTerminate();
        return;
    }
    setupStatusItem();
    startScriptingEndpoint();
    scheduleApplicationSetup();
}

void QMSAppDelegate::handleInstanceHandoff() {
    // Works at any point of the launch: before set-up has run, showPrefsWindow just records the
    // request and the window appears from launchBlock.
    if (!QMSInstanceGuard::ownsTheGuard()) return;
    QMS_LOG_INFO("Tallowgate event=instance_handoff_received");
    showPrefsWindow();
}

void QMSAppDelegate::scheduleApplicationSetup() {
    // Launch and an early showPrefsWindow can both ask for set-up; the flag lets the first call
    // through, so launchBlock is not queued twice.
    if (applicationSetupScheduled_) return;
    applicationSetupScheduled_ = true;
    // The start time is fixed before logging is prepared, so the two overlap instead of adding up.
    // If the preparation uses 0.3 s of a 1 s delay, launchBlock waits another 0.7 s; if it takes
    // longer than the delay, wait is zero or less and launchBlock runs at once.
    const double startTime = foundation::uptime() + kSetupDelay;
    std::weak_ptr<bool> alive = alive_;
    // Logging is prepared off the main thread to keep the interface responsive, then the work
    // returns to the main queue, because launchBlock handles windows and menus.
    foundation::DispatchQueue::global(foundation::QoS::UserInitiated).async([this, alive, startTime] {
        QMSPrepareLogging();
        foundation::DispatchQueue::main().async([this, alive, startTime] {
            if (!alive.lock()) return;
            const double wait = startTime - foundation::uptime();
            auto run = [this, alive] {
                if (alive.lock()) launchBlock();
            };
            if (wait > 0)
                foundation::DispatchQueue::main().asyncAfter(wait, run);
            else
                run();
        });
    });
}

void QMSAppDelegate::launchBlock() {
    // Must come first: it creates the controller, window controller and lock that the steps below
    // use.
    setupApplication();
    // Suppression outranks both reasons to open the window: a request made before set-up had
    // finished, and the controller's own launch setting.
    if (!suppressPreferencesOnLaunch_ && (showPreferencesWhenReady_ || (controller_ && controller_->showPreferencesOnLaunch())))
        showPrefsWindow();
    bool reminderDue = false, openedForReminder = false;
    if (!suppressPreferencesOnLaunch_ && !masterPasswordConfigured() &&
        !foundation::UserDefaults::standard().boolean("QMSMasterPasswordReminderDismissed")) {
        reminderDue = true;
        // openedForReminder becomes true just when the window was still hidden at this point, so
        // the reminder can tell a window opened for its sake from one that was already showing.
        if (!mainWindowVisible()) {
            showPrefsWindow();
            openedForReminder = true;
        }
    }
    std::weak_ptr<bool> alive = alive_;
    // Put off to a later pass of the main queue, after the window work above. The values are
    // captured by copy because the locals are gone by then.
    foundation::DispatchQueue::main().async([this, alive, reminderDue, openedForReminder] {
        if (!alive.lock()) return;
        if (reminderDue && appLock_) appLock_->presentMasterPasswordReminderIfNeededClosingWindow(openedForReminder);
        checkProxyExtensionOnLaunch();
        if (controller_) controller_->startServicesAndConnectionsConfiguredForLaunch();
    });
}

void QMSAppDelegate::setupApplication() {
    setupStatusItem();
    auto service = proxyService();
    service->refreshStatus();
    refreshProxyExtensionState();
    // Everything below is done once. A repeated call refreshes the status and stops here, so
    // observers are not registered twice and controllers are not replaced.
    if (controller_) return;
    // The default controller steps in both when no factory is set and when the factory returns
    // null, so controller_ is non-null from here on.
    controller_ = controllerFactory_ ? controllerFactory_(*this) : nullptr;
    if (!controller_) controller_ = std::make_shared<QMSDefaultAppController>();
    controller_->notifyIfPendingApplicationUpdateCompleted();
    if (!prefsWindowController_) {
        prefsWindowController_ = prefsFactory_ ? prefsFactory_() : nullptr;
        if (!prefsWindowController_) prefsWindowController_ = std::make_shared<QMSDefaultPrefsWindowController>();
    }
    if (!appLock_) {
        // The lock's callback holds the controller weakly and so does not prolong its life. With
        // the controller gone, the preference is applied as false.
        std::weak_ptr<QMSAppControllerInterface> weakController = controller_;
        appLock_ = std::make_shared<QMSDefaultAppLock>(prefsWindowController_, [weakController](bool windowVisible) {
            auto controller = weakController.lock();
            QMSAppConfig::applyDockVisibilityPreference(windowVisible && controller && controller->showInDock());
        });
    }

    std::weak_ptr<bool> alive = alive_;
    auto &center = foundation::NotificationCenter::defaultCenter();
    // When a sheet on this window ends, a version prompt that was held back by it gets another
    // try.
    if (auto window = prefsWindowController_->window())
        sheetObserver_ = center.addObserver(appkit::kWindowDidEndSheetNotification, window.get(), [this, alive](const foundation::Notification &) {
            if (alive.lock()) proxyPromptSheetDidEnd();
        });
    appLock_->installSecurityMonitoring();
    consentObserver_ = center.addObserver(QMSUDPRelayConsentRequestedNotification, nullptr, [this, alive](const foundation::Notification &n) {
        if (alive.lock()) udpRelayConsentRequested(n);
    });
    appLock_->applyDockVisibilityForLockState();
    languageObserver_ = center.addObserver(QMSLanguageDidChangeNotification, nullptr, [this, alive](const foundation::Notification &) {
        if (alive.lock()) languageDidChange();
    });
    auto &defaults = foundation::UserDefaults::standard();
    // Each default is written just when nothing is stored under its key, so a user's choice
    // survives later launches.
    if (!defaults.persistentObject(QMSUpdaterScheduledCheckIntervalKey))
        defaults.set(QMSUpdaterScheduledCheckIntervalKey, foundation::Value(std::int64_t(3600)));
    if (!defaults.persistentObject(QMSUpdaterAutomaticallyUpdatesKey))
        defaults.set(QMSUpdaterAutomaticallyUpdatesKey, foundation::Value(false));
    if (!defaults.persistentObject(QMSUpdaterEnableAutomaticChecksKey))
        defaults.set(QMSUpdaterEnableAutomaticChecksKey, foundation::Value(true));
    refreshLocalizedMenuItems();
}

std::shared_ptr<appkit::Window> QMSAppDelegate::mainWindow() const {
    // Gives null until the window controller reports its window loaded, so callers must check the
    // result.
    if (!prefsWindowController_ || !prefsWindowController_->isWindowLoaded()) return nullptr;
    return prefsWindowController_->window();
}

bool QMSAppDelegate::mainWindowVisible() const {
    auto window = mainWindow();
    return window && window->isVisible();
}

void QMSAppDelegate::showPrefsWindow() {
    // Too early to show anything: the wish is recorded for launchBlock, and set-up is scheduled
    // unless that has already happened.
    if (!prefsWindowController_ || !controller_) {
        showPreferencesWhenReady_ = true;
        scheduleApplicationSetup();
        return;
    }
    // While locked, the unlock panel takes the window's place and the lock is told to show the
    // preferences afterwards. showGeneralPreferencesWhenReady_ is left set, so the later call
    // still opens the general view.
    if (locked()) {
        appLock_->setShowPreferencesAfterUnlock(true);
        appLock_->showUnlockPanel();
        return;
    }
    if (appLock_) appLock_->setWindowHiddenByUser(false);
    if (showGeneralPreferencesWhenReady_) {
        // Cleared on use, so the next plain request does not switch views again.
        showGeneralPreferencesWhenReady_ = false;
        prefsWindowController_->showGeneralView();
    }
    prefsWindowController_->showWindow();
    if (appLock_) appLock_->applyDockVisibilityForLockState();
    appkit::Application::shared().activate(true);
    if (auto window = prefsWindowController_->window()) window->makeKeyAndOrderFront();
    refreshProxyStatusMenuItem();
    // The version prompt may have been waiting for an unlocked, visible window, so it is tried
    // again on a later pass of the main queue.
    if (proxyVersionPromptPending_ && mainWindowVisible()) {
        std::weak_ptr<bool> alive = alive_;
        foundation::DispatchQueue::main().async([this, alive] {
            if (alive.lock()) presentProxyVersionPromptIfNeeded();
        });
    }
}

void QMSAppDelegate::showGeneralPreferences() {
    // Set before the call because showPrefsWindow reads it, possibly much later if set-up or an
    // unlock has to come first.
    showGeneralPreferencesWhenReady_ = true;
    showPrefsWindow();
}

bool QMSAppDelegate::applicationShouldHandleReopen(bool) {
    if (!mainWindowVisible()) showPrefsWindow();
    return true;
}

std::shared_ptr<Menu> QMSAppDelegate::applicationDockMenu() {
    auto window = mainWindow();
    // No item is offered unless the window is visible; its title then labels the single entry.
    if (!window || !window->isVisible()) return nullptr;
    auto dockMenu = Menu::make();
    auto item = MenuItem::make(window->title(), appkit::Action("showPrefsWindow:"), "");
    item->setTarget(sharedAs<appkit::Responder>());
    dockMenu->addItem(item);
    return dockMenu;
}

// ---- Quit -----------------------------------------------------------------------------------

void QMSAppDelegate::quit() {
    if (controller_ && controller_->hasActiveConnections()) {
        auto alert = appkit::Alert::make();
        alert->setAlertStyle(appkit::AlertStyle::Warning);
        alert->addButtonWithTitle(QMSLocalizedString("Quit"));
        alert->addButtonWithTitle(QMSLocalizedString("Cancel"));
        alert->setMessageText(QMSLocalizedString("Are you sure you want to quit Tallowgate?"));
        alert->setInformativeText(QMSLocalizedString("Quitting the application will force all active connections to stop."));
        appkit::Application::shared().activate(true);
        auto response = alert->runModal();
        // The first button added is Quit, so any other response leaves the application running.
        // Changing the button order would reverse the meaning.
        if (response != appkit::Response::AlertFirstButton) return;
    }
    appkit::Application::shared().terminate();
}

appkit::TerminateReply QMSAppDelegate::applicationShouldTerminate() {
    // The first request starts the clean-up and answers Later. Repeats during it also get Later
    // without a second shutdown, and once it has succeeded the answer is Now.
    if (terminationCleanupComplete_) return appkit::TerminateReply::Now;
    if (terminationPending_) return appkit::TerminateReply::Later;
    terminationPending_ = true;
    // Prompts about connections that are about to stop have no question left.
    if (controller_) controller_->closeConnectionPrompts();
    std::weak_ptr<bool> alive = alive_;
    proxyService()->shutdownForApplicationTerminationWithCompletion([this, alive](std::optional<foundation::Error> error) {
        if (alive.lock()) finishTermination(std::move(error));
    });
    return appkit::TerminateReply::Later;
}

namespace {

// How long a quit waits for the stopped connections to end before it writes the log regardless.
constexpr double kQuitWaitForStoppedConnections = 5.0;

}  // namespace

void QMSAppDelegate::finishTermination(std::optional<foundation::Error> error) {
    // An error means the quit is refused, so the connections are left running.
    if (!error && controller_) controller_->fastStopAllConnections();
    // The stopped connections log their end (and their last state) as their runs finish, on
    // their own threads and then here: the log is written once they have, so it holds every
    // connection's end when the program exits. A quit the proxy refused stopped none of them:
    // there is nothing to wait for before saying so.
    if (error || !controller_ || !controller_->hasRunningConnections()) {
        flushLogsAndReply(std::move(error));
        return;
    }
    waitForStoppedConnections(foundation::uptime() + kQuitWaitForStoppedConnections, std::move(error));
}

void QMSAppDelegate::waitForStoppedConnections(double deadline, std::optional<foundation::Error> error) {
    std::weak_ptr<bool> alive = alive_;
    // Polls on the main queue instead of blocking it, since the ending runs need that queue for
    // their last work. The wait ends when no connection runs or the deadline passes.
    if (controller_ && controller_->hasRunningConnections() && foundation::uptime() < deadline) {
        // Each second of the wait says what it still waits for.
        const double waited = foundation::uptime() - (deadline - kQuitWaitForStoppedConnections);
        // Logs about once a second although the check repeats every 0.05 s. The first pass, near 0
        // s, sets the next mark to 1 without logging; a pass at 1.03 s logs and moves the mark to
        // 2.
        if (waited >= nextQuitWaitLog_) {
            nextQuitWaitLog_ = std::floor(waited) + 1;
            if (waited >= 1) QMS_LOG_INFO("quit: waiting for the stopped connections to end (%@)", controller_->runningConnectionNames());
        }
        foundation::DispatchQueue::main().asyncAfter(0.05, [this, alive, deadline, error] {
            if (alive.lock()) waitForStoppedConnections(deadline, error);
        });
        return;
    }
    nextQuitWaitLog_ = 0;
    // One more pass of the main queue: the statuses the last runs queued as they ended.
    foundation::DispatchQueue::main().async([this, alive, error] {
        if (alive.lock()) flushLogsAndReply(error);
    });
}

void QMSAppDelegate::flushLogsAndReply(std::optional<foundation::Error> error) {
    std::weak_ptr<bool> alive = alive_;
    QMSFlushLogsWithCompletion([this, alive, error](const std::string &, const std::optional<foundation::Error> &) {
        if (!alive.lock()) return;
        // Cleared on both outcomes, so that after a refused quit the user can try again.
        terminationPending_ = false;
        auto &app = appkit::Application::shared();
        if (!error) {
            // Set before the reply, so a further termination request is answered with Now. A
            // failed log flush does not stop the quit, as its error is not looked at.
            terminationCleanupComplete_ = true;
            app.replyToApplicationShouldTerminate(true);
            return;
        }
        // The pending termination is cancelled first and the error is shown afterwards, in an
        // application that keeps running.
        app.replyToApplicationShouldTerminate(false);
        presentError(*error);
    });
}

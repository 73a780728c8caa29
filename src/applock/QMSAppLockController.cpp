// The lock itself: start, idle check, locking and unlocking, hidden windows, locked menus, Dock
// icon, activation, the status menu's window entries and the master-password reminder.

#include "applock/QMSAppLockController.h"

#include <algorithm>

#include "applock/QMSAppSecurity.h"
#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/appkit/Application.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/system/Workspace.h"

using appkit::Application;
using appkit::Menu;
using appkit::MenuItem;
using appkit::Window;

// Moves the application between locked and unlocked and keeps its windows, menus and Dock icon in
// step. installSecurityMonitoring reads the password state and sets up the timer, event monitor
// and observers; these lead to lockApplicationFrom, which remembers and hides the windows and
// swaps the menus. completeUnlock, or removal of the master password while locked, undoes that.
// appLocked_ has to change before the Dock icon is refreshed, because the refresh reads it.
// Callbacks hold the controller weakly through weak_from_this, so it has to be owned by a
// shared_ptr, as it is here.
std::shared_ptr<QMSAppLockController> QMSAppLockController::make(std::shared_ptr<QMSAppLockHost> host) {
    return std::make_shared<QMSAppLockController>(std::move(host));
}

QMSAppLockController::QMSAppLockController(std::shared_ptr<QMSAppLockHost> host)
    : host_(std::move(host)), ownerPasswordPrompt_(QMSShowOwnerPasswordSheet) {}

// A monitor number of 0 means none was added. Callbacks that still arrive later find their weak
// reference empty and do nothing.
QMSAppLockController::~QMSAppLockController() {
    if (securityTimer_) securityTimer_->invalidate();
    if (activityMonitor_) Application::shared().removeMonitor(activityMonitor_);
    cancelPendingUnlockBiometrics();
}

// Even with 0 seconds the work is queued, so it runs after the caller has returned. It is dropped
// if the controller is gone by then, but the lock state is not checked: work that depends on it
// has to look again itself.
void QMSAppLockController::runLater(double seconds, std::function<void(QMSAppLockController &)> work) {
    std::weak_ptr<QMSAppLockController> weak = weak_from_this();
    auto block = [weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    };
    if (seconds > 0)
        foundation::DispatchQueue::main().asyncAfter(seconds, std::move(block));
    else
        foundation::DispatchQueue::main().async(std::move(block));
}

// The weak reference avoids a cycle: the controller owns menus and alerts whose items hold this
// action.
std::function<void(appkit::Object *)> QMSAppLockController::controllerAction(void (QMSAppLockController::*run)()) {
    return [weak = weak_from_this(), run](appkit::Object *) {
        if (auto self = weak.lock()) ((*self).*run)();
    };
}

foundation::Value QMSAppLockController::setting(const char *key) const {
    auto config = host_->appConfig();
    return config ? config->configForKey(key) : foundation::Value();
}

// A missing configuration reads as null, so it gives the fallback just as a missing key does.
bool QMSAppLockController::settingIsOn(const char *key, bool fallback) const {
    const foundation::Value value = setting(key);
    return value.isNull() ? fallback : value.boolValue(fallback);
}

// Null until the preferences window has been loaded, so each caller has to check the result.
std::shared_ptr<Window> QMSAppLockController::mainWindow() const {
    auto prefs = host_->prefsWindowController();
    if (!prefs || !prefs->isWindowLoaded()) return nullptr;
    return prefs->window();
}

bool QMSAppLockController::mainWindowVisible() const {
    auto window = mainWindow();
    return window && window->isVisible();
}

std::shared_ptr<Window> QMSAppLockController::statusItemWindow() const {
    auto item = host_->statusItem();
    return item && item->button() ? item->button()->window() : nullptr;
}

// These windows may stay up while locked. The status item's window is among them because its menu
// offers the way to unlock. A null window is not one of them.
bool QMSAppLockController::isLockOwnWindow(const Window *window) const {
    if (!window) return false;
    if (window == unlockPanel_.get() || window == unlockRecoveryAlertWindow_.get()) return true;
    // Sheets on the unlock panel (the owner's password prompt) belong to it.
    if (unlockPanel_ && window->sheetParent() == unlockPanel_) return true;
    auto statusWindow = statusItemWindow();
    return statusWindow && window == statusWindow.get();
}

namespace {

// Idle time is counted on the wall clock: the monotonic one stops while the computer sleeps, and
// a night of sleep must count as a night without activity.
double activityClock() { return foundation::Clock::current().wallTime(); }

}  // namespace

bool QMSAppLockController::hasMasterPassword() const { return QMSAppSecurity::hasMasterPassword(); }

// Goes by the state last read, not by a new look. It can be false while the application is locked,
// when a password exists but could not be read.
bool QMSAppLockController::masterPasswordReadable() const { return masterPasswordConfigured_ && masterPasswordReadable_; }

// ---- Start -----------------------------------------------------------------------------------

void QMSAppLockController::installSecurityMonitoring() {
    // A second run would add another timer, monitor and set of observers.
    if (monitoringInstalled_) return;
    monitoringInstalled_ = true;
    lastUserActivity_ = activityClock();
    {
        // Any state but NotSet counts as configured, so a password that exists but cannot be read
        // still starts the application locked.
        const auto state = QMSAppSecurity::masterPasswordState();
        masterPasswordConfigured_ = state != QMSAppSecurity::MasterPasswordState::NotSet;
        masterPasswordReadable_ = state == QMSAppSecurity::MasterPasswordState::Set;
    }
    appLocked_ = masterPasswordConfigured_;
    if (appLocked_) {
        ++unlockGeneration_;
        // The lock a launch starts in is logged like every other.
        QMS_LOG_INFO("app_lock event=locked source=launch");
    }

    using appkit::EventType;
    using appkit::eventMaskFor;
    const appkit::EventMask mask = eventMaskFor(EventType::LeftMouseDown) | eventMaskFor(EventType::RightMouseDown) |
                                   eventMaskFor(EventType::OtherMouseDown) | eventMaskFor(EventType::MouseMoved) |
                                   eventMaskFor(EventType::KeyDown) | eventMaskFor(EventType::ScrollWheel);
    std::weak_ptr<QMSAppLockController> weak = weak_from_this();
    activityMonitor_ = Application::shared().addLocalMonitorForEvents(mask, [weak](const appkit::Event &event) -> std::optional<appkit::Event> {
        auto self = weak.lock();
        // After the application was left, events do not count until the activation check has run.
        // Otherwise the first mouse movement on return would wipe out the idle time that check has
        // to measure.
        if (self && !self->appLocked_ && !self->pendingActivationCheck_) self->lastUserActivity_ = activityClock();
        return event;
    });
    securityTimer_ = foundation::Timer::scheduled(kTimerInterval, true, [weak](foundation::Timer &) {
        if (auto self = weak.lock()) self->securityTimerFired();
    });

    auto &center = foundation::NotificationCenter::defaultCenter();
    // Ties each handler to the controller's life and keeps the token in observers_.
    auto observe = [&](const char *name, std::function<void(QMSAppLockController &, const foundation::Notification &)> handler) {
        observers_.push_back(center.addObserver(name, nullptr, [weak, handler](const foundation::Notification &n) {
            if (auto self = weak.lock()) handler(*self, n);
        }));
    };
    // The timer may not fire for a while after a wake: check at once.
    observers_.push_back(sys::Workspace::notificationCenter().addObserver(sys::kWorkspaceDidWakeNotification, nullptr,
                                                                          [weak](const foundation::Notification &) {
                                                                              if (auto self = weak.lock()) self->securityTimerFired();
                                                                          }));
    observe(QMSAppSecurityDidChangeNotification, [](QMSAppLockController &self, const foundation::Notification &) { self.securitySettingsDidChange(); });
    observe(QMSAppSecurityLockRequestedNotification,
            [](QMSAppLockController &self, const foundation::Notification &) { self.lockApplicationFrom(LockSender::Notification); });
    observe(appkit::kApplicationDidBecomeActiveNotification,
            [](QMSAppLockController &self, const foundation::Notification &) { self.securityApplicationDidBecomeActive(); });
    observe(appkit::kApplicationDidResignActiveNotification,
            [](QMSAppLockController &self, const foundation::Notification &) { self.securityApplicationDidResignActive(); });
    observe(appkit::kWindowDidBecomeKeyNotification, [](QMSAppLockController &self, const foundation::Notification &n) {
        // The notification carries only a plain pointer. The search finds the shared pointer that
        // the handler needs to keep the window, and ignores an object that is not in the
        // application's list.
        for (const auto &window : Application::shared().windows())
            if (window.get() == n.object) {
                self.windowDidBecomeKeyWhileLocked(window);
                return;
            }
    });

    host_->refreshProxyStatusMenuItem();
    if (appLocked_) useLockedMenus();
}

// ---- Idle check ------------------------------------------------------------------------------

double QMSAppLockController::lockTimeoutForSetting(const foundation::Value &value) {
    std::int64_t t = 0;
    // A real loses its fraction, so 0.5 becomes 0. It is clamped first because converting a double
    // outside the range of the integer is undefined; 1e12 is still far beyond the accepted range
    // and ends at the default.
    if (value.isInteger())
        t = *value.asInteger();
    else if (value.isReal())
        t = static_cast<std::int64_t>(std::clamp(*value.asReal(), -1e12, 1e12));
    else if (value.isBool())
        t = value.boolValue() ? 1 : 0;
    // Integer division rounds up: 61 gives 120 / 60 * 60 = 120, while 60 gives 119 / 60 * 60 = 60.
    // A stored true counts as 1 and gives 60; false, 0 and 86401 give 300.
    if (t >= 1 && t <= 86400) return double((t + 59) / 60 * 60);
    return 300;
}

void QMSAppLockController::securityTimerFired() {
    // The timer keeps running while locked and without a password, so neither change has to stop
    // or restart it.
    if (appLocked_ || !masterPasswordConfigured_) return;
    const double timeout = lockTimeoutForSetting(setting("securityLockTimeoutSeconds"));
    const double now = activityClock();
    // A clock set back would otherwise hold the lock off for as long as it went back.
    if (now < lastUserActivity_) lastUserActivity_ = now;
    // Reaching the limit is enough: with a timeout of 300, a last activity at 1000 locks at the
    // first check from 1300 on.
    if (now - lastUserActivity_ >= timeout) lockApplicationFrom(LockSender::None);
}

// ---- Locking ---------------------------------------------------------------------------------

void QMSAppLockController::lockApplicationFrom(LockSender sender) {
    // Without a password there would be nothing to unlock with, so the request is ignored.
    if (!masterPasswordConfigured_) return;
    // A second pass would find the windows already hidden and replace windowsHiddenForLock_ with a
    // list that lacks them, so a repeated request only shows the panel.
    if (appLocked_) {
        showUnlockPanel();
        return;
    }
    // Answers a waiting identity prompt with false before the lock, so its action does not go
    // ahead and its sheet is gone before the windows are listed.
    finishPendingProtectedAction();
    auto &app = Application::shared();
    // Active state, key window and screen have to be read before the loop below hides the windows,
    // which can change them.
    const bool wasActive = app.isActive();
    auto keyWindow = app.keyWindow();
    auto main = mainWindow();
    auto prefs = host_->prefsWindowController();
    // The unlock panel's target is the screen of the visible main window, else the one the
    // preferences controller last used, else none.
    unlockTargetScreen_ = main && main->isVisible() ? main->screen() : (prefs ? prefs->lastUsedScreen() : nullptr);
    appLocked_ = true;
    QMS_LOG_INFO("app_lock event=locked source=%@",
                 std::string(sender == LockSender::StatusMenu     ? "status_menu"
                             : sender == LockSender::Notification ? "notification"
                                                                  : "app"));
    // Consoles opened up by an earlier identity check need a new one after the unlock.
    invalidateProtectedActionUnlock();
    // After "Lock Now" the panel stays away even when the application becomes active again, until
    // it is asked for.
    deferUnlockUntilRequested_ = sender == LockSender::StatusMenu;
    // Makes delayed steps that belong to the time before this lock do nothing.
    ++unlockGeneration_;

    std::vector<std::shared_ptr<Window>> hidden;
    auto statusWindow = statusItemWindow();
    for (const auto &window : app.windows()) {
        if (!window->isVisible() || window == unlockPanel_ || window == statusWindow) continue;
        // Every window that reaches this point is hidden, but only those that pass the check are
        // noted. Sheets, untitled windows and transient ones therefore do not come back by
        // themselves.
        if (shouldRestoreWindowAfterUnlock(window)) hidden.push_back(window);
        window->orderOut();
    }
    windowsHiddenForLock_ = hidden;
    // The key window gets the focus back only if it will be restored; if a sheet was key, for
    // example, the last window in the list takes its place. With an empty list there is none.
    windowToFocusAfterUnlock_ = nullptr;
    if (keyWindow && std::find(hidden.begin(), hidden.end(), keyWindow) != hidden.end())
        windowToFocusAfterUnlock_ = keyWindow;
    else if (!hidden.empty())
        windowToFocusAfterUnlock_ = hidden.back();

    applyDockVisibilityForLockState();
    useLockedMenus();
    // A lock in the background does not put the panel over another application.
    // securityApplicationDidBecomeActive shows it on return if windows were hidden.
    if (wasActive && sender != LockSender::StatusMenu) showUnlockPanel();
}

// Asked when a window is hidden and again before it is shown, because it may have become a sheet
// or changed its style in between.
bool QMSAppLockController::shouldRestoreWindowAfterUnlock(const std::shared_ptr<Window> &window) const {
    if (!window || isLockOwnWindow(window.get())) return false;
    if (window->sheetParent()) return false;
    if (!(window->styleMask() & appkit::WindowStyle::Titled)) return false;
    return !(window->collectionBehavior() & appkit::CollectionBehavior::Transient);
}

// Catches windows that other code opens during the lock: they are hidden as soon as they become
// key and noted, so they appear after the unlock instead of being lost.
void QMSAppLockController::windowDidBecomeKeyWhileLocked(const std::shared_ptr<Window> &window) {
    if (!appLocked_ || !window || isLockOwnWindow(window.get()) || !window->isVisible()) return;
    window->orderOut();
    if (shouldRestoreWindowAfterUnlock(window)) {
        // The first choice stands: a window opened during the lock gets the focus only if none was
        // remembered.
        if (!windowToFocusAfterUnlock_) windowToFocusAfterUnlock_ = window;
        // The same window may become key several times during one lock, but is listed once.
        if (std::find(windowsHiddenForLock_.begin(), windowsHiddenForLock_.end(), window) == windowsHiddenForLock_.end())
            windowsHiddenForLock_.push_back(window);
    }
    if (Application::shared().isActive()) showUnlockPanel();
}

void QMSAppLockController::useLockedMenus() {
    if (!unlockedStatusMenu_) unlockedStatusMenu_ = host_->statusMenu();
    // Both locked menus: "Unlock Tallowgate", a separator and "Quit" (with quitKey).
    auto addLockedItems = [this](Menu &menu, const std::string &quitKey) {
        menu.addItem(MenuItem::make(QMSLocalizedString("Unlock Tallowgate"),
                                    appkit::Action("showUnlockPanel:", controllerAction(&QMSAppLockController::showUnlockPanel)), ""));
        menu.addItem(MenuItem::separator());
        menu.addItem(MenuItem::make(QMSLocalizedString("Quit"),
                                    appkit::Action("quitWhileLocked:", controllerAction(&QMSAppLockController::quitWhileLocked)), quitKey));
    };
    if (!lockedStatusMenu_) lockedStatusMenu_ = Menu::make("Tallowgate");
    // The menu object is reused, so it is emptied before the entries are added again with freshly
    // looked-up titles.
    lockedStatusMenu_->removeAllItems();
    addLockedItems(*lockedStatusMenu_, "");
    if (auto item = host_->statusItem()) item->setMenu(lockedStatusMenu_);

    auto &app = Application::shared();
    // Saved only if nothing is saved yet. A second call while locked would otherwise take the
    // locked menu for the normal one, and the unlock would give that back.
    if (!unlockedMainMenu_) unlockedMainMenu_ = app.mainMenu();
    auto submenu = Menu::make("Tallowgate");
    addLockedItems(*submenu, "q");
    auto appItem = MenuItem::make("Tallowgate");
    appItem->setSubmenu(submenu);
    auto mainMenu = Menu::make("Tallowgate");
    mainMenu->addItem(appItem);
    app.setMainMenu(mainMenu);
}

void QMSAppLockController::applyDockVisibilityForLockState() {
    // All three conditions are needed for an icon, so callers change the lock state and the
    // windows first and call this afterwards.
    QMSAppConfig::applyDockVisibilityPreference(mainWindowVisible() && !appLocked_ && settingIsOn("showInDock", true));
}

// ---- Unlocking -------------------------------------------------------------------------------

void QMSAppLockController::giveBackMenus() {
    if (auto item = host_->statusItem()) item->setMenu(unlockedStatusMenu_);
    if (unlockedMainMenu_) Application::shared().setMainMenu(unlockedMainMenu_);
    // Emptied so that the next lock saves the main menu in use at that time.
    unlockedMainMenu_ = nullptr;
}

void QMSAppLockController::afterUnlockOnMainQueue() {
    // Both callers run restoreWindowsHiddenForLock first, so the block it may have queued to
    // restore the focus comes ahead of these prompts on the main queue.
    runLater(0, [](QMSAppLockController &self) {
        self.host_->presentProxyVersionPromptIfNeeded();
        self.host_->restoreProxyAfterLaunchIfNeeded();
    });
}

void QMSAppLockController::completeUnlock() {
    // Logged only for a real change, since the steps below also work when the application is not
    // locked.
    if (appLocked_) QMS_LOG_INFO("app_lock event=unlocked");
    // The running Touch ID check is cancelled and the generation raised, so that a late answer or
    // delayed step of the panel does not act on the unlocked application.
    cancelPendingUnlockBiometrics();
    ++unlockGeneration_;
    failedUnlockAttempts_ = 0;
    nextUnlockAttempt_ = 0;
    appLocked_ = false;
    deferUnlockUntilRequested_ = false;
    // Events were not counted while locked. With the old time in place, the next timer check could
    // lock again at once.
    lastUserActivity_ = activityClock();
    if (unlockPanel_) {
        // The panel object is kept for the next lock, so the typed password and code must not stay
        // in it.
        emptyUnlockInputs();
        unlockOTPExpanded_ = false;
        unlockPanel_->makeFirstResponder(nullptr);
        unlockPanel_->orderOut();
    }
    // If the main window is still hidden, this leaves the icon off; the block queued by
    // restoreWindowsHiddenForLock applies it again once the window is visible.
    applyDockVisibilityForLockState();
    giveBackMenus();
    restoreWindowsHiddenForLock();
    if (showPreferencesAfterUnlock_) {
        // Cleared before the call, so the request holds for one unlock.
        showPreferencesAfterUnlock_ = false;
        host_->showPrefsWindow();
    }
    host_->refreshProxyStatusMenuItem();
    afterUnlockOnMainQueue();
}

void QMSAppLockController::restoreWindowsHiddenForLock() {
    // Without a Dock icon the windows stay hidden and the list is dropped.
    if (!settingIsOn("showInDock", true)) {
        windowsHiddenForLock_.clear();
        windowToFocusAfterUnlock_ = nullptr;
        return;
    }
    windowHiddenByUser_ = false;
    std::shared_ptr<Window> lastShown;
    for (const auto &window : windowsHiddenForLock_)
        if (shouldRestoreWindowAfterUnlock(window)) {
            window->orderFront();
            lastShown = window;
        }
    // The remembered window counts only if it is visible after the loop; otherwise the last window
    // shown gets the focus, or none if the list gave nothing.
    auto focus = windowToFocusAfterUnlock_ && windowToFocusAfterUnlock_->isVisible() ? windowToFocusAfterUnlock_ : lastShown;
    windowsHiddenForLock_.clear();
    windowToFocusAfterUnlock_ = nullptr;
    runLater(0, [focus](QMSAppLockController &self) {
        // A new lock may have come between queueing and running, and its hidden windows must stay
        // hidden.
        if (self.appLocked_) return;
        auto &app = Application::shared();
        app.unhide();
        // The preferences window is opened even when only other windows were restored.
        if (self.mainWindowVisible())
            self.applyDockVisibilityForLockState();
        else
            self.host_->showPrefsWindow();
        app.activate(true);
        // Nothing may have been restored, or the window may have been closed since.
        if (!focus || !focus->isVisible()) return;
        if (focus == self.mainWindow())
            focus->setLevel(self.settingIsOn("keepPreferencesWindowOnTop", false) ? appkit::WindowLevel::Floating
                                                                                   : appkit::WindowLevel::Normal);
        // Comes last, so that the remembered window ends up in front of whatever the steps above
        // brought forward.
        focus->makeKeyAndOrderFront();
    });
}

// ---- Security changes and activation -----------------------------------------------------------

void QMSAppLockController::securitySettingsDidChange() {
    invalidateProtectedActionUnlock();
    // A password set just now starts with a full idle period instead of the time already passed.
    lastUserActivity_ = activityClock();
    // Taken before the state is read again, to tell a removal from a password that was never
    // there.
    const bool had = masterPasswordConfigured_;
    {
        const auto state = QMSAppSecurity::masterPasswordState();
        masterPasswordConfigured_ = state != QMSAppSecurity::MasterPasswordState::NotSet;
        masterPasswordReadable_ = state == QMSAppSecurity::MasterPasswordState::Set;
    }
    // An identity prompt has nothing to check against once the password is gone, so its caller
    // gets false.
    if (!masterPasswordConfigured_) finishPendingProtectedAction();
    if (had && !masterPasswordConfigured_) rememberUnlockMethod("");
    // The password went while the application was locked, as after a forced removal. No password
    // is left to enter, so the lock is lifted here with the same return of menus and windows as in
    // completeUnlock.
    if (!masterPasswordConfigured_ && appLocked_) {
        appLocked_ = false;
        if (unlockPanel_) unlockPanel_->orderOut();
        applyDockVisibilityForLockState();
        giveBackMenus();
        restoreWindowsHiddenForLock();
        afterUnlockOnMainQueue();
    }
    host_->refreshProxyStatusMenuItem();
}

// Stops the event monitor from renewing the activity time until the check on return has run.
void QMSAppLockController::securityApplicationDidResignActive() { pendingActivationCheck_ = true; }

void QMSAppLockController::securityApplicationDidBecomeActive() {
    // Must come before the flag is cleared, so that it measures from the last activity before the
    // application was left. With a timeout of 300 and 400 seconds away, it locks here if the timer
    // has not done so already.
    securityTimerFired();
    pendingActivationCheck_ = false;
    if (!appLocked_ || deferUnlockUntilRequested_) return;
    const bool recoveryShown = unlockRecoveryAlertWindow_ && unlockRecoveryAlertWindow_->isVisible();
    if (unlockPanel_ && unlockPanel_->isVisible()) {
        // The panel is not raised over an open recovery alert.
        if (!recoveryShown) unlockPanel_->orderFrontRegardless();
    } else if (!windowsHiddenForLock_.empty()) {
        // With no windows hidden, as after a launch that starts locked, activation alone does not
        // open the panel.
        showUnlockPanel();
    }
}

void QMSAppLockController::quitWhileLocked() { Application::shared().terminate(); }

// ---- Status-menu window entries ----------------------------------------------------------------

void QMSAppLockController::hideWindowFromStatusMenu() {
    // While locked, only the menu entry is refreshed.
    if (!appLocked_)
        if (auto window = mainWindow()) {
            window->orderOut();
            preferencesWindowWasHidden();
        }
    host_->refreshProxyStatusMenuItem();
}

void QMSAppLockController::toggleMainWindowFromStatusMenu() {
    if (appLocked_) return;
    auto window = mainWindow();
    auto &app = Application::shared();
    // A window in the Dock or in a hidden application does not count as shown, so the entry brings
    // it back instead of hiding it.
    if (window && window->isVisible() && !window->isMiniaturized() && !app.isHidden()) {
        hideWindowFromStatusMenu();
        return;
    }
    app.unhide();
    if (window && window->isMiniaturized()) window->deminiaturize();
    host_->showPrefsWindow();
}

void QMSAppLockController::preferencesWindowWasHidden() {
    windowHiddenByUser_ = true;
    // The delay lets a window that is hidden and soon shown again keep its Dock icon: if it is
    // visible after 0.25 seconds, nothing changes.
    runLater(kDockRefreshDelayAfterHide, [](QMSAppLockController &self) {
        if (!self.mainWindowVisible()) self.applyDockVisibilityForLockState();
    });
}

// ---- Master-password reminder ------------------------------------------------------------------

void QMSAppLockController::presentMasterPasswordReminderIfNeededClosingWindow(bool close) {
    auto window = mainWindow();
    // A window that already has a sheet is left alone, as the reminder is a sheet itself.
    if (!window || !window->isVisible() || window->attachedSheet() || QMSAppSecurity::hasMasterPassword() ||
        foundation::UserDefaults::standard().boolean(QMSMasterPasswordReminderDismissedKey))
        return;
    auto alert = appkit::Alert::make();
    alert->setMessageText(QMSLocalizedString("Set a master password"));
    // Touch ID is offered only where the computer has it.
    alert->setInformativeText(QMSAppSecurity::isBiometricAvailable()
                                  ? QMSLocalizedString("A master password lets you lock Tallowgate. You can then enable "
                                                       "fingerprint or OTP to unlock the app and access consoles.")
                                  : QMSLocalizedString("A master password lets you lock Tallowgate. You can then enable OTP to "
                                                       "unlock the app and access consoles."));
    // The order of the buttons matters: the response below tells them apart as first and second,
    // and the suppression box renames the one at index 1.
    auto setUp = alert->addButtonWithTitle(QMSLocalizedString("Set Up Now"));
    setUp->setKeyEquivalent(appkit::Key::Return);
    // Escape puts the reminder away as "Remind Me Later" does.
    alert->addButtonWithTitle(QMSLocalizedString("Remind Me Later"))->setKeyEquivalent(appkit::Key::Escape);
    alert->setShowsSuppressionButton(true);
    auto box = alert->suppressionButton();
    box->setTitle(QMSLocalizedString("Don't Remind Me Again"));
    box->setOn(false);
    box->setAction("masterPasswordReminderSuppressionChanged:", controllerAction(&QMSAppLockController::masterPasswordReminderSuppressionChanged));
    alert->window()->setInitialFirstResponder(setUp);
    // Kept so that the action of the suppression box can reach the alert while it is open.
    reminderAlert_ = alert;
    std::weak_ptr<QMSAppLockController> weak = weak_from_this();
    // The block holds the alert and the window until the sheet ends, but the controller only
    // weakly, so the choice is saved and the window closed even if the controller has gone.
    alert->beginSheetModal(window, [weak, alert, window, close](appkit::ModalResponse response) {
        auto self = weak.lock();
        // Compared first, so that the end of this alert does not clear a newer one.
        if (self && self->reminderAlert_ == alert) self->reminderAlert_ = nullptr;
        if (response == appkit::Response::AlertFirstButton) {
            if (!self) return;
            // Waits for the next turn of the main queue, so that this sheet can end before the
            // password setup opens. The window stays open even if close is set, because the setup
            // needs it.
            self->runLater(0, [](QMSAppLockController &me) {
                me.host_->showPrefsWindow();
                if (auto prefs = me.host_->prefsWindowController()) prefs->showMasterPasswordSetup();
            });
            return;
        }
        // The box counts only together with the second button; ticking it and then choosing "Set
        // Up Now" saves nothing.
        if (response == appkit::Response::AlertSecondButton && alert->suppressionButton()->isOn())
            foundation::UserDefaults::standard().set(QMSMasterPasswordReminderDismissedKey, foundation::Value(true));
        if (close) {
            window->close();
            if (self) self->applyDockVisibilityForLockState();
        }
    });
}

void QMSAppLockController::masterPasswordReminderSuppressionChanged() {
    // The action can come when no reminder is open, and index 1 below needs two buttons.
    if (!reminderAlert_ || reminderAlert_->buttons().size() < 2) return;
    reminderAlert_->buttons()[1]->setTitle(reminderAlert_->suppressionButton()->isOn() ? QMSLocalizedString("Don't Remind Me Again")
                                                                                       : QMSLocalizedString("Remind Me Later"));
}

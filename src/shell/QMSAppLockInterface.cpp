#include "shell/QMSAppLockInterface.h"

#include "platform/foundation/Dispatch.h"

bool QMSDefaultAppLock::mainWindowVisible() const {
    // The loaded check comes before window() is used. A miniaturized window counts as not visible,
    // so the toggle shows it instead of hiding it.
    auto prefs = prefs_.lock();
    return prefs && prefs->isWindowLoaded() && prefs->window()->isVisible() && !prefs->window()->isMiniaturized();
}

void QMSDefaultAppLock::applyDockVisibilityForLockState() {
    if (dockVisibility_) dockVisibility_(mainWindowVisible());
}

void QMSDefaultAppLock::toggleMainWindowFromStatusMenu() {
    auto prefs = prefs_.lock();
    if (!prefs) return;
    if (mainWindowVisible()) {
        hideWindowFromStatusMenu();
        return;
    }
    setWindowHiddenByUser(false);
    prefs->showWindow();
    applyDockVisibilityForLockState();
}

void QMSDefaultAppLock::hideWindowFromStatusMenu() {
    auto prefs = prefs_.lock();
    if (!prefs) return;
    setWindowHiddenByUser(true);
    if (prefs->isWindowLoaded()) prefs->window()->orderOut();
    applyDockVisibilityForLockState();
}

void QMSDefaultAppLock::presentMasterPasswordReminderIfNeededClosingWindow(bool close) {
    auto prefs = prefs_.lock();
    if (!close || !prefs || !prefs->isWindowLoaded()) return;
    prefs->window()->close();
    applyDockVisibilityForLockState();
}

void QMSDefaultAppLock::preferencesWindowWasHidden() {
    setWindowHiddenByUser(true);
    std::weak_ptr<bool> alive = alive_;
    // The block captures this unowned, so it tests the flag before it touches the lock.
    foundation::DispatchQueue::main().asyncAfter(kDockRefreshDelayAfterHide, [this, alive] {
        if (alive.lock()) applyDockVisibilityForLockState();
    });
}

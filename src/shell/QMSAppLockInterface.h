#pragma once
// What the status menu and the launch sequence use of the app lock: whether the application is
// locked, whether a master password exists, and the actions of the lock and window entries.
// The application installs the real lock; the stand-in never locks, has no master password (so
// consoles open at once and other protected actions are refused) and only shows and hides the
// main window.

#include <functional>
#include <memory>
#include <string>

#include "model/QMSConnection.h"
#include "shell/QMSPrefsWindowControllerInterface.h"

class QMSAppLockInterface {
public:
    using ProtectedActionCompletion = std::function<void(bool authorized)>;
    virtual ~QMSAppLockInterface() = default;

    virtual bool appLocked() const = 0;
    virtual bool masterPasswordConfigured() const = 0;
    // Asks the security store itself whether a master password exists (an error of the store
    // counts as yes), for checks that must not trust a flag cached at the last change.
    virtual bool hasMasterPassword() const { return masterPasswordConfigured(); }
    // Whether the master password's item was read from the security store just now (neither
    // absent nor an error of the store): what the status menu offers "Lock Now" on.
    virtual bool masterPasswordReadable() const { return masterPasswordConfigured(); }
    // Whether consoles and SFTP browsers of connection may open without asking again: the
    // application is unlocked and the connection's console scope is among the unlocked ones.
    virtual bool isConsoleOrSFTPUnlockedForConnection(const QMSConnection::Pointer &connection) const = 0;
    // Asks for the user's identity before a console or SFTP browser of connection opens (a sheet
    // on window, the key window when none); YES at once for an unlocked scope. Callers ask only
    // while a master password exists and console verification is on. completion runs once, on
    // the main thread, possibly before the call returns.
    virtual void authorizeConsoleOrSFTPForConnection(const QMSConnection::Pointer &connection, const std::shared_ptr<appkit::Window> &window,
                                                     const std::string &reason, ProtectedActionCompletion completion) = 0;
    // The same prompt before any other protected action; NO at once without a master password.
    virtual void authorizeProtectedActionForWindow(const std::shared_ptr<appkit::Window> &window, const std::string &reason,
                                                   ProtectedActionCompletion completion) = 0;
    // Forgets every console scope unlocked so far: the next console asks again.
    virtual void invalidateProtectedActionUnlock() = 0;
    virtual void setShowPreferencesAfterUnlock(bool show) = 0;
    virtual void setWindowHiddenByUser(bool hidden) = 0;
    virtual void showUnlockPanel() = 0;
    virtual void installSecurityMonitoring() = 0;
    virtual void applyDockVisibilityForLockState() = 0;
    virtual void presentMasterPasswordReminderIfNeededClosingWindow(bool close) = 0;
    virtual void refreshUnlockPanelLocalization() = 0;
    // The actions of "Lock Now", "Show Main Window" / "Hide Main Window" and "Hide Window".
    virtual void lockApplication() = 0;
    virtual void toggleMainWindowFromStatusMenu() = 0;
    virtual void hideWindowFromStatusMenu() = 0;
    // The main window was closed (hidden) by the user.
    virtual void preferencesWindowWasHidden() = 0;
};

// The stand-in: never locked, no master password. The window entries show and hide the main
// window of prefs; Dock visibility goes through dockVisibility (the application installs the
// settings' apply operation) with whether the main window is visible.
class QMSDefaultAppLock : public QMSAppLockInterface {
public:
    using DockVisibility = std::function<void(bool windowVisible)>;
    QMSDefaultAppLock(std::weak_ptr<QMSPrefsWindowControllerInterface> prefs, DockVisibility dockVisibility = {})
        : prefs_(std::move(prefs)), dockVisibility_(std::move(dockVisibility)) {}

    bool appLocked() const override { return false; }
    bool masterPasswordConfigured() const override { return false; }
    bool isConsoleOrSFTPUnlockedForConnection(const QMSConnection::Pointer &) const override { return true; }
    void authorizeConsoleOrSFTPForConnection(const QMSConnection::Pointer &, const std::shared_ptr<appkit::Window> &, const std::string &,
                                             ProtectedActionCompletion completion) override {
        if (completion) completion(true);
    }
    void authorizeProtectedActionForWindow(const std::shared_ptr<appkit::Window> &, const std::string &,
                                           ProtectedActionCompletion completion) override {
        if (completion) completion(false);
    }
    void invalidateProtectedActionUnlock() override {}
    void setShowPreferencesAfterUnlock(bool) override {}
    void setWindowHiddenByUser(bool hidden) override { windowHiddenByUser_ = hidden; }
    void showUnlockPanel() override {}
    void installSecurityMonitoring() override {}
    void applyDockVisibilityForLockState() override;
    // No master password can be set yet, so no reminder is ever due: the main window that the
    // launch opened for it (close) is closed again.
    void presentMasterPasswordReminderIfNeededClosingWindow(bool close) override;
    void refreshUnlockPanelLocalization() override {}
    void lockApplication() override {}
    void toggleMainWindowFromStatusMenu() override;
    void hideWindowFromStatusMenu() override;
    // Marks the window hidden by the user and applies the Dock visibility again 250 ms later,
    // once the window is gone from the screen.
    void preferencesWindowWasHidden() override;
    static constexpr double kDockRefreshDelayAfterHide = 0.25;

    bool windowHiddenByUser() const { return windowHiddenByUser_; }

private:
    bool mainWindowVisible() const;
    std::weak_ptr<QMSPrefsWindowControllerInterface> prefs_;
    DockVisibility dockVisibility_;
    bool windowHiddenByUser_ = false;
    // Expires with the lock: delayed work does nothing afterwards.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

#pragma once
// What the app lock needs of the application delegate, the status-menu controller and the main
// window. The application wraps its delegate in one; tests implement it on the toolkit.

#include <memory>

#include "model/QMSAppConfig.h"
#include "model/QMSConnections.h"
#include "platform/appkit/Menu.h"
#include "shell/QMSPrefsWindowControllerInterface.h"

class QMSAppLockHost {
public:
    virtual ~QMSAppLockHost() = default;

    // The status item and the normal status menu (the one the item shows while unlocked).
    virtual std::shared_ptr<appkit::StatusItem> statusItem() const = 0;
    virtual std::shared_ptr<appkit::Menu> statusMenu() const = 0;
    // The main window's controller, or nullptr before set-up.
    virtual std::shared_ptr<QMSPrefsWindowControllerInterface> prefsWindowController() const = 0;
    // Shows the main window (the unlock panel instead while locked).
    virtual void showPrefsWindow() = 0;
    // Work that waits while the application is locked and runs after an unlock.
    virtual void presentProxyVersionPromptIfNeeded() = 0;
    virtual void restoreProxyAfterLaunchIfNeeded() = 0;
    // Re-applies the titles and enabled states of the status menu's window, lock and proxy entries.
    virtual void refreshProxyStatusMenuItem() = 0;
    // The application settings, or nullptr before set-up.
    virtual std::shared_ptr<QMSAppConfig> appConfig() const = 0;
    // The connection tree: the main window's, else the status-menu controller's.
    virtual QMSConnections::Pointer connections() const = 0;
    // The connections pane, when its view is loaded (nothing otherwise): close every console and
    // SFTP window; rebuild after the tree's settings changed.
    virtual void closeAllConsoleWindows() = 0;
    virtual void refreshAfterConnectionsReload() = 0;
    // The general pane, when its view is loaded: re-applies its texts and states.
    virtual void refreshGeneralPane() = 0;
};

#include "QMSAppPrefsWindow.h"

#include "preferences/QMSPrefsWindowController.h"
#include "shell/QMSControllerApp.h"

void QMSInstallPrefsWindow(const std::shared_ptr<QMSAppDelegate> &delegate) {
    // Pages of other libraries. Each one left out shows a page that says it is not available:
    // the DNS and Rules sub-panes of the Proxy tab, the Automation and Info tabs, and the
    // related-logs scroll of the connections pane.
    QMSPrefsWindowController::setPageFactories({});

    std::weak_ptr<QMSAppDelegate> weak = delegate;
    // The delegate makes the window after the status-menu controller, whose tree, settings and
    // management client the window's panes share.
    delegate->setPrefsWindowControllerFactory([weak]() -> std::shared_ptr<QMSPrefsWindowControllerInterface> {
        auto prefs = QMSPrefsWindowController::make();
        auto delegate = weak.lock();
        auto app = delegate ? std::dynamic_pointer_cast<QMSControllerApp>(delegate->controller()) : nullptr;
        if (app) {
            const auto &controller = app->controller();
            prefs->setController(controller);
            prefs->setConnectionList(controller->connections());
            prefs->setAppConfig(controller->appConfig());
            prefs->setConnectionManager(controller->connectionManager());
        }
        return prefs;
    });
}

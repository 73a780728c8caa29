#include "QMSAppPrefsWindow.h"

#include "preferences/QMSPrefsWindowController.h"
#include "proxypanes/QMSDNSViewController.h"
#include "proxypanes/QMSRulesViewController.h"
#include "shell/QMSControllerApp.h"

void QMSInstallPrefsWindow(const std::shared_ptr<QMSAppDelegate> &delegate) {
    // Pages of other libraries. Each one left out shows a page that says it is not available:
    // the Automation and Info tabs, and the related-logs scroll of the connections pane.
    QMSPrefsPageFactories pages;
    pages.dns = [] {
        auto dns = QMSDNSViewController::make();
        std::weak_ptr<QMSDNSViewController> weak = dns;
        QMSPrefsPage page;
        page.controller = dns;
        page.reload = [weak] {
            if (auto pane = weak.lock()) pane->reloadSettings();
        };
        page.refreshLocalizedContent = [weak] {
            if (auto pane = weak.lock()) pane->refreshLocalizedContent();
        };
        return page;
    };
    pages.rules = [] {
        auto rules = QMSRulesViewController::make();
        std::weak_ptr<QMSRulesViewController> weak = rules;
        QMSPrefsPage page;
        page.controller = rules;
        page.reload = [weak] {
            if (auto pane = weak.lock()) pane->reloadConfiguration();
        };
        page.refreshLocalizedContent = [weak] {
            if (auto pane = weak.lock()) pane->refreshLocalizedContent();
        };
        page.beginAddingRule = [weak](const std::optional<std::string> &proxyID, const std::shared_ptr<appkit::Window> &window) {
            if (auto pane = weak.lock()) pane->beginAddingRuleWithProxyID(proxyID, window);
        };
        // The rule from a log entry opens on the pane's own window, which the main window shows.
        page.beginRule = [weak](const std::string &application, const std::string &host, const std::string &port,
                                const std::shared_ptr<appkit::Window> &) {
            if (auto pane = weak.lock()) pane->beginRuleWithApplication(application, host, port);
        };
        return page;
    };
    QMSPrefsWindowController::setPageFactories(std::move(pages));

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

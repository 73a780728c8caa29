#include "QMSAppPrefsWindow.h"

#include "managed/QMSManagementSection.h"
#include "preferences/QMSAutomationViewController.h"
#include "preferences/QMSInfoViewController.h"
#include "preferences/QMSPrefsWindowController.h"
#include "proxypanes/QMSDNSViewController.h"
#include "proxypanes/QMSRulesViewController.h"
#include "shell/QMSControllerApp.h"

namespace {

// method of pane, called only while the pane lives: the window owns the page's controller, and
// the page's operations must not keep it alive.
template <typename Pane, typename... Args>
std::function<void(Args...)> whileAlive(const std::shared_ptr<Pane> &pane, void (Pane::*method)(Args...)) {
    return [weak = std::weak_ptr<Pane>(pane), method](Args... args) {
        if (auto alive = weak.lock()) (alive.get()->*method)(args...);
    };
}

// The page of pane, reloaded by reload each time it is shown.
template <typename Pane>
QMSPrefsPage panePage(const std::shared_ptr<Pane> &pane, void (Pane::*reload)()) {
    QMSPrefsPage page;
    page.controller = pane;
    page.reload = whileAlive(pane, reload);
    page.refreshLocalizedContent = whileAlive(pane, &Pane::refreshLocalizedContent);
    return page;
}

}  // namespace

void QMSInstallPrefsWindow(const std::shared_ptr<QMSAppDelegate> &delegate) {
    // Pages of other libraries (a page left out shows one that says it is not available).
    QMSPrefsPageFactories pages;
    pages.scrollRelatedLogsToLatest = [](QMSConnectionViewController &pane) { pane.scrollRelatedLogsToLatestIfAutoScrollEnabled(); };
    std::weak_ptr<QMSAppDelegate> weak = delegate;
    pages.info = [] {
        auto info = QMSInfoViewController::make();
        QMSPrefsPage page;
        page.controller = info;
        page.refreshLocalizedContent = whileAlive(info, &QMSInfoViewController::refreshLocalizedContent);
        return page;
    };
    pages.automation = [weak] {
        auto delegate = weak.lock();
        auto app = delegate ? std::dynamic_pointer_cast<QMSControllerApp>(delegate->controller()) : nullptr;
        auto automation = QMSAutomationViewController::make(app ? app->controller()->appConfig() : nullptr);
        QMSPrefsPage page;
        page.controller = automation;
        page.reload = whileAlive(automation, &QMSAutomationViewController::refreshAutomationPagePreferences);
        return page;
    };
    pages.dns = [] { return panePage(QMSDNSViewController::make(), &QMSDNSViewController::reloadSettings); };
    pages.rules = [] {
        auto rules = QMSRulesViewController::make();
        // Shown again: texts, rules and the connection monitor as they are now. The pane's own
        // appear hook does the same when its view enters the shown window; both are plain reloads.
        QMSPrefsPage page = panePage(rules, &QMSRulesViewController::reloadForDisplay);
        page.beginAddingRule = whileAlive(rules, &QMSRulesViewController::beginAddingRuleWithProxyID);
        // The rule from a log entry opens on the pane's own window, which the main window shows.
        page.beginRule = [beginRule = whileAlive(rules, &QMSRulesViewController::beginRuleWithApplication)](
                             const std::string &application, const std::string &host, const std::string &port,
                             const std::string &proxyReference,
                             const std::shared_ptr<appkit::Window> &) { beginRule(application, host, port, proxyReference); };
        return page;
    };
    // The General tab's management-server section drives the pane's management client.
    QMSGeneralViewController::addSectionFactory([](QMSGeneralViewController &pane) -> std::shared_ptr<QMSGeneralPaneSection> {
        QMSManagementSection::Host host;
        host.appConfig = pane.appConfig();
        host.client = std::dynamic_pointer_cast<QMSConnectionManagerClient>(pane.connectionManager());
        std::weak_ptr<QMSGeneralViewController> weak = pane.sharedAs<QMSGeneralViewController>();
        host.defaultName = [weak] {
            auto alive = weak.lock();
            return alive ? alive->defaultName() : std::string();
        };
        host.window = [weak]() -> std::shared_ptr<appkit::Window> {
            auto alive = weak.lock();
            return alive ? alive->paneWindow() : nullptr;
        };
        return QMSManagementSection::make(std::move(host));
    });
    QMSPrefsWindowController::setPageFactories(std::move(pages));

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

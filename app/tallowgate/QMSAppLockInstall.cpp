/*
 * Connects the app lock to the shell. The lock asks its host for windows, settings and
 * connections, and the host finds each one afresh by starting from the delegate and casting down
 * to the concrete controller. Nothing found is cached, so a call made before an object exists, or
 * after the delegate is gone, returns null or does nothing. Installing loads the images, gives the
 * lock to the delegate and registers a section factory that refers to the lock weakly.
 */
#include "QMSAppLockInstall.h"

#include "applock/QMSAppLockController.h"
#include "applock/QMSAppLockImages.h"
#include "applock/QMSSecuritySection.h"
#include "connections/QMSConnectionViewController.h"
#include "preferences/QMSGeneralViewController.h"
#include "preferences/QMSPrefsWindowController.h"
#include "shell/QMSControllerApp.h"

namespace {

// Holds the delegate weakly: the delegate owns the lock, which owns this host.
class DelegateLockHost final : public QMSAppLockHost {
public:
    explicit DelegateLockHost(std::weak_ptr<QMSAppDelegate> delegate) : delegate_(std::move(delegate)) {}

    std::shared_ptr<appkit::StatusItem> statusItem() const override {
        auto d = delegate_.lock();
        return d ? d->statusItem() : nullptr;
    }
    std::shared_ptr<appkit::Menu> statusMenu() const override {
        auto d = delegate_.lock();
        return d ? d->menu() : nullptr;
    }
    std::shared_ptr<QMSPrefsWindowControllerInterface> prefsWindowController() const override {
        auto d = delegate_.lock();
        return d ? d->prefsWindowController() : nullptr;
    }
    void showPrefsWindow() override {
        if (auto d = delegate_.lock()) d->showPrefsWindow();
    }
    void presentProxyVersionPromptIfNeeded() override {
        if (auto d = delegate_.lock()) d->presentProxyVersionPromptIfNeeded();
    }
    void restoreProxyAfterLaunchIfNeeded() override {
        if (auto d = delegate_.lock()) d->restoreProxyAfterLaunchIfNeeded();
    }
    void refreshProxyStatusMenuItem() override {
        if (auto d = delegate_.lock()) d->refreshProxyStatusMenuItem();
    }
    std::shared_ptr<QMSAppConfig> appConfig() const override {
        auto controller = statusMenuController();
        return controller ? controller->appConfig() : nullptr;
    }
    // The main window's list wins when the window exists and has one; otherwise the status-menu
    // controller's tree is used, so the lock can reach the connections with no main window.
    QMSConnections::Pointer connections() const override {
        if (auto prefs = mainWindowController(); prefs && prefs->connectionList()) return prefs->connectionList();
        auto controller = statusMenuController();
        return controller ? controller->connections() : nullptr;
    }
    void closeAllConsoleWindows() override {
        if (auto pane = loadedConnectionsPane()) pane->closeAllConsoleWindows();
    }
    void refreshAfterConnectionsReload() override {
        if (auto pane = loadedConnectionsPane()) pane->refreshAfterConnectionsReload();
    }
    // A General pane whose view has not been loaded is skipped.
    void refreshGeneralPane() override {
        auto prefs = mainWindowController();
        auto general = prefs ? prefs->generalViewController : nullptr;
        if (general && general->isViewLoaded()) general->refreshLocalizedContent();
    }

private:
    // Casting a null pointer gives null, so a missing delegate, a missing controller and one of
    // another type all end as null here.
    std::shared_ptr<QMSController> statusMenuController() const {
        auto d = delegate_.lock();
        auto app = d ? std::dynamic_pointer_cast<QMSControllerApp>(d->controller()) : nullptr;
        return app ? app->controller() : nullptr;
    }
    std::shared_ptr<QMSPrefsWindowController> mainWindowController() const {
        return std::dynamic_pointer_cast<QMSPrefsWindowController>(prefsWindowController());
    }
    // Null unless the pane's view is loaded, which turns the console and reload calls above into
    // no-ops until then.
    std::shared_ptr<QMSConnectionViewController> loadedConnectionsPane() const {
        auto prefs = mainWindowController();
        auto pane = prefs ? prefs->connectionViewController : nullptr;
        return pane && pane->isViewLoaded() ? pane : nullptr;
    }

    std::weak_ptr<QMSAppDelegate> delegate_;
};

}  // namespace

void QMSInstallAppLock(const std::shared_ptr<QMSAppDelegate> &delegate) {
    QMSLoadAppLockImages();
    auto lock = QMSAppLockController::make(std::make_shared<DelegateLockHost>(delegate));
    delegate->setAppLock(lock);
    // The General tab's Security section works on this lock and the pane's settings.
    QMSGeneralViewController::addSectionFactory([weak = std::weak_ptr<QMSAppLockController>(lock)](QMSGeneralViewController &pane) {
        // The factory stays registered after this function returns, so it passes on the weak
        // pointer; a shared one would keep the lock alive after the delegate let it go.
        return QMSSecuritySection::make(pane.appConfig(), weak);
    });
}

/*
 * Joins the shell and the process's proxy service in both directions. Shell actions create the
 * service on first use, while state queries read it only if it already exists and otherwise give a
 * default. In return, the service reaches the connection tree and the open consoles through weak
 * references to the delegate, looked up again on each call. Installation sets up both directions,
 * then logs changes of the proxy menu entry's title.
 */
#include "QMSAppProxyService.h"

#include "connections/QMSConnectionPaneConsoleRegistry.h"
#include "preferences/QMSPrefsWindowController.h"
#include "model/QMSLog.h"
#include "shell/QMSControllerApp.h"

// Only actions may go through here. The const queries test service_ directly, because asking for a
// state must not create the service.
const std::shared_ptr<QMSProxyService> &QMSAppProxyService::service() {
    if (!service_) service_ = QMSProxyService::sharedService();
    return service_;
}

void QMSAppProxyService::refreshExtensionStateWithCompletion(ExtensionStateCompletion completion) {
    service()->refreshExtensionStateWithCompletion(
        [completion = std::move(completion)](long state, std::optional<foundation::Error> error) {
            // The caller may pass no completion, and calling an empty std::function throws.
            if (completion) completion(state, std::move(error));
        });
}

std::optional<std::string> QMSAppProxyService::installedExtensionVersion() const {
    return service_ ? service_->installedExtensionVersion() : std::nullopt;
}
std::optional<std::string> QMSAppProxyService::installedExtensionBuild() const {
    return service_ ? service_->installedExtensionBuild() : std::nullopt;
}
std::optional<std::string> QMSAppProxyService::bundledExtensionVersion() const {
    return service_ ? service_->bundledExtensionVersion() : std::nullopt;
}
std::optional<std::string> QMSAppProxyService::bundledExtensionBuild() const {
    return service_ ? service_->bundledExtensionBuild() : std::nullopt;
}

// Before the first action, a temporary default service supplies the text, so the wording is the
// shell's own for that state.
std::string QMSAppProxyService::statusText() const {
    return service_ ? service_->statusText() : QMSDefaultProxyService().statusText();
}

namespace {

std::shared_ptr<QMSController> controllerOf(const std::weak_ptr<QMSAppDelegate> &delegate) {
    auto owner = delegate.lock();
    auto app = owner ? std::dynamic_pointer_cast<QMSControllerApp>(owner->controller()) : nullptr;
    return app ? app->controller() : nullptr;
}

}  // namespace

QMSConnection::Pointer QMSAppProxyConnectionController::connections() const {
    auto controller = controllerOf(delegate_);
    return controller ? controller->connections() : nullptr;
}

// Without a controller the start is refused with false, and the reason is written only if the
// caller passed a message pointer.
bool QMSAppProxyConnectionController::startConnectionForScripting(const QMSConnection::Pointer &connection, std::string *message) {
    auto controller = controllerOf(delegate_);
    if (!controller) {
        if (message) *message = "Tallowgate is still starting.";
        return false;
    }
    return controller->startConnectionForScripting(connection, message);
}

void QMSAppProxyConnectionController::stopConnectionForScripting(const QMSConnection::Pointer &connection) {
    if (auto controller = controllerOf(delegate_)) controller->stopConnectionForScripting(connection);
}

foundation::ObserverToken QMSInstallProxyService(const std::shared_ptr<QMSAppDelegate> &delegate) {
    delegate->setProxyService(std::make_shared<QMSAppProxyService>());
    QMSProxyConnectionController::install(std::make_shared<QMSAppProxyConnectionController>(delegate));
    // The consoles and SFTP browsers of the main window's connections pane (none is open while
    // there is no main window).
    std::weak_ptr<QMSAppDelegate> weak = delegate;
    // The pane is looked up at each request, so a main window made after installation is found.
    // The weak capture keeps the installed registry from holding the delegate alive.
    QMSConsoleRegistry::install(std::make_shared<QMSConnectionPaneConsoleRegistry>([weak]() -> std::shared_ptr<QMSConnectionViewController> {
        auto delegate = weak.lock();
        auto prefs = delegate ? std::dynamic_pointer_cast<QMSPrefsWindowController>(delegate->prefsWindowController()) : nullptr;
        return prefs ? prefs->connectionViewController : nullptr;
    }));
    // Held by pointer because logTitle is copied into the observer and again into each queued
    // call; every copy must compare with the same last title.
    auto lastTitle = std::make_shared<std::string>();
    auto logTitle = [weak, lastTitle] {
        auto owner = weak.lock();
        auto item = owner ? owner->proxyStatusMenuItem() : nullptr;
        // Repeated titles are dropped: three changes that read A, A, B log two lines. A change of
        // the enabled state alone logs nothing, nor does an empty title at the start, which equals
        // the initial string.
        if (!item || item->title() == *lastTitle) return;
        *lastTitle = item->title();
        QMS_LOG_INFO("Status menu event=proxy_entry title=\"%@\" enabled=%d", *lastTitle, item->isEnabled() ? 1 : 0);
    };
    // Read one turn later: the delegate's own observer of the change re-titles the entry first.
    return foundation::NotificationCenter::defaultCenter().addObserver(
        QMSShellProxyServiceDidChangeNotification, nullptr, foundation::DispatchQueue::main(),
        [logTitle](const foundation::Notification &) { foundation::DispatchQueue::main().async(logTitle); });
}

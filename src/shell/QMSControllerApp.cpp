/*
 * Adapts the status-menu controller to the interface the application delegate uses. The delegate
 * calls the installed factory to obtain the adapter, whose queries then read the controller's
 * connection collection and configuration afresh on each call. While either is still null, they
 * answer false, empty or null.
 */
#include "shell/QMSControllerApp.h"

void QMSControllerApp::installOn(QMSAppDelegate &delegate) {
    delegate.setControllerFactory([](QMSAppDelegate &owner) -> std::shared_ptr<QMSAppControllerInterface> {
        // The delegate must already be owned by a shared_ptr, or shared_from_this() throws.
        auto self = std::static_pointer_cast<QMSAppDelegate>(owner.shared_from_this());
        auto controller = QMSController::initWithDelegate(self);
        // Stops here because the adapter's methods dereference controller_ without a null check.
        if (!controller) return nullptr;
        return std::make_shared<QMSControllerApp>(std::move(controller));
    });
}

bool QMSControllerApp::hasActiveConnections() const {
    const auto &connections = controller_->connections();
    return connections && connections->hasActiveConnections();
}

bool QMSControllerApp::hasRunningConnections() const {
    const auto &connections = controller_->connections();
    if (!connections) return false;
    // A record without a process counts as not running; the first running one ends the search.
    for (const auto &record : connections->allConnections())
        if (auto runner = record->connectionProcess(); runner && runner->isRunning()) return true;
    return false;
}

std::string QMSControllerApp::runningConnectionNames() const {
    std::string names;
    const auto &connections = controller_->connections();
    if (!connections) return names;
    // Names keep collection order: running "A" and "B" around a stopped "C" give "A, B".
    for (const auto &record : connections->allConnections())
        if (auto runner = record->connectionProcess(); runner && runner->isRunning())
            names += (names.empty() ? "" : ", ") + record->name();
    return names;
}

bool QMSControllerApp::showPreferencesOnLaunch() const {
    const auto &config = controller_->appConfig();
    return config && config->configForKey("showPreferencesOnLaunch").boolValue();
}

bool QMSControllerApp::showInDock() const {
    const auto &config = controller_->appConfig();
    return config && config->configForKey("showInDock").boolValue();
}

QMSConnection::Pointer QMSControllerApp::findConnectionWithUUID(std::string_view uuid) const {
    const auto &connections = controller_->connections();
    return connections ? connections->findConnectionWithUUID(uuid) : nullptr;
}

bool QMSControllerApp::saveConnections() {
    const auto &connections = controller_->connections();
    // False means either no collection or a failed save.
    return connections && connections->saveConnections();
}

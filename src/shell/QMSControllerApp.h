#pragma once
// The application delegate's view of the status-menu controller: the delegate speaks to it only
// through QMSAppControllerInterface, so its own tests can use a stand-in.

#include <memory>

#include "shell/QMSAppControllerInterface.h"
#include "shell/QMSAppDelegate.h"
#include "shell/QMSController.h"

class QMSControllerApp final : public QMSAppControllerInterface {
public:
    explicit QMSControllerApp(std::shared_ptr<QMSController> controller) : controller_(std::move(controller)) {}

    // Installs the factory that makes the real controller when the delegate finishes launching.
    static void installOn(QMSAppDelegate &delegate);

    const std::shared_ptr<QMSController> &controller() const { return controller_; }

    bool hasActiveConnections() const override;
    void fastStopAllConnections() override { controller_->fastStopAllConnections(); }
    void startServicesAndConnectionsConfiguredForLaunch() override { controller_->startServicesAndConnectionsConfiguredForLaunch(); }
    void notifyIfPendingApplicationUpdateCompleted() override { controller_->notifyIfPendingApplicationUpdateCompleted(); }
    void refreshLocalizedContent() override { controller_->refreshLocalizedContent(); }
    bool showPreferencesOnLaunch() const override;
    bool showInDock() const override;
    QMSConnection::Pointer findConnectionWithUUID(std::string_view uuid) const override;
    bool saveConnections() override;

private:
    std::shared_ptr<QMSController> controller_;
};

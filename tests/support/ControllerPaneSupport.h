#pragma once
// Owners of the connections pane for tests.

#include <memory>

#include "connections/QMSConnectionViewController.h"
#include "model/QMSAppConfig.h"

namespace viewtest {

// For tests that run a real status-menu controller (ControllerPeerSupport.h,
// QMSControllerTestSupport.h): it hands the pane that controller.
class ControllerOwner : public QMSConnectionPaneOwner {
public:
    explicit ControllerOwner(std::shared_ptr<QMSController> controller) : controller_(std::move(controller)) {}
    std::shared_ptr<QMSConnectionManagerInterface> connectionManager() override { return nullptr; }
    std::shared_ptr<QMSController> controller() override { return controller_; }
    std::shared_ptr<QMSAppConfig> appConfig() override { return controller_->appConfig(); }

private:
    std::shared_ptr<QMSController> controller_;
};

// For tests without a controller: settings of its own, no controller and no connection manager.
class ConfigOwner : public QMSConnectionPaneOwner {
public:
    std::shared_ptr<QMSAppConfig> config = std::make_shared<QMSAppConfig>();
    std::shared_ptr<QMSConnectionManagerInterface> connectionManager() override { return nullptr; }
    std::shared_ptr<QMSController> controller() override { return nullptr; }
    std::shared_ptr<QMSAppConfig> appConfig() override { return config; }
};

}  // namespace viewtest

#pragma once
// The pane's owner for tests that run a real status-menu controller (ControllerPeerSupport.h,
// QMSControllerTestSupport.h): it hands the pane that controller.

#include <memory>

#include "connections/QMSConnectionViewController.h"

namespace viewtest {

class ControllerOwner : public QMSConnectionPaneOwner {
public:
    explicit ControllerOwner(std::shared_ptr<QMSController> controller) : controller_(std::move(controller)) {}
    std::shared_ptr<QMSConnectionManagerInterface> connectionManager() override { return nullptr; }
    std::shared_ptr<QMSController> controller() override { return controller_; }
    std::shared_ptr<QMSAppConfig> appConfig() override { return controller_->appConfig(); }

private:
    std::shared_ptr<QMSController> controller_;
};

}  // namespace viewtest

#pragma once
// The application delegate's view of the status-menu controller: the delegate speaks to it only
// through QMSAppControllerInterface, so its own tests can use a stand-in; the scripting commands
// reach it through QMSScriptingControllerInterface.

#include <memory>

#include "shell/QMSAppControllerInterface.h"
#include "shell/QMSAppDelegate.h"
#include "shell/QMSController.h"
#include "shell/QMSControllerScripting.h"

class QMSControllerApp final : public QMSAppControllerInterface, public QMSScriptingControllerInterface {
public:
    explicit QMSControllerApp(std::shared_ptr<QMSController> controller)
        : controller_(std::move(controller)), scripting_(controller_) {}

    // Installs the factory that makes the real controller when the delegate finishes launching.
    static void installOn(QMSAppDelegate &delegate);

    const std::shared_ptr<QMSController> &controller() const { return controller_; }

    bool hasActiveConnections() const override;
    bool hasRunningConnections() const override;
    std::string runningConnectionNames() const override;
    void closeConnectionPrompts() override { controller_->closeConnectionPrompts(); }
    void fastStopAllConnections() override { controller_->fastStopAllConnections(); }
    void startServicesAndConnectionsConfiguredForLaunch() override { controller_->startServicesAndConnectionsConfiguredForLaunch(); }
    void notifyIfPendingApplicationUpdateCompleted() override { controller_->notifyIfPendingApplicationUpdateCompleted(); }
    void refreshLocalizedContent() override { controller_->refreshLocalizedContent(); }
    bool showPreferencesOnLaunch() const override;
    bool showInDock() const override;
    QMSConnection::Pointer findConnectionWithUUID(std::string_view uuid) const override;
    bool saveConnections() override;

    // The scripting commands' operations.
    QMSConnection::Pointer scriptingRootConnection() const override { return scripting_.scriptingRootConnection(); }
    bool startConnectionForScripting(const QMSConnection::Pointer &connection, std::string *error) override {
        return scripting_.startConnectionForScripting(connection, error);
    }
    void stopConnectionForScripting(const QMSConnection::Pointer &connection) override {
        scripting_.stopConnectionForScripting(connection);
    }

private:
    std::shared_ptr<QMSController> controller_;
    QMSControllerScripting scripting_;
};

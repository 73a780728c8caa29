#pragma once
// What the application delegate's launch, quit and prompts use of the status-menu controller.
// The delegate creates one at set-up through a factory the application installs; until then a
// stand-in without connections answers.

#include <memory>
#include <string>
#include <string_view>

#include "model/QMSAppConfig.h"
#include "model/QMSConnection.h"
#include "shell/QMSAppleScriptCommand.h"

class QMSAppDelegate;

class QMSAppControllerInterface {
public:
    virtual ~QMSAppControllerInterface() = default;

    // Whether any connection is connecting or connected (the quit confirmation asks then).
    virtual bool hasActiveConnections() const = 0;
    // Stops every connection at once (termination).
    virtual void fastStopAllConnections() = 0;
    // Whether any connection's runner has not ended yet (a quit waits for the stopped ones).
    virtual bool hasRunningConnections() const { return false; }
    // The names of those connections, comma-separated (the quit's log says what it waits for).
    virtual std::string runningConnectionNames() const { return {}; }
    // Closes every prompt about a connection unanswered (a quit).
    virtual void closeConnectionPrompts() {}
    // Starts what the settings start at launch (after the launch window decision).
    virtual void startServicesAndConnectionsConfiguredForLaunch() = 0;
    // Announces an application update installed since the last launch.
    virtual void notifyIfPendingApplicationUpdateCompleted() = 0;
    // Re-applies the status menu's texts in the current language.
    virtual void refreshLocalizedContent() = 0;
    // The settings showPreferencesOnLaunch and showInDock.
    virtual bool showPreferencesOnLaunch() const = 0;
    virtual bool showInDock() const = 0;
    // The connection tree's connection with that "UUID", and saving the tree.
    virtual QMSConnection::Pointer findConnectionWithUUID(std::string_view uuid) const = 0;
    virtual bool saveConnections() = 0;
};

// The stand-in: no connections, nothing started, nothing to save; the two settings come from the
// application settings file (loaded, and created when missing, as the real controller does).
// Scripts see an empty connection tree.
class QMSDefaultAppController : public QMSAppControllerInterface, public QMSScriptingControllerInterface {
public:
    QMSDefaultAppController() : config_(std::make_shared<QMSAppConfig>()) {}
    bool hasActiveConnections() const override { return false; }
    void fastStopAllConnections() override {}
    void startServicesAndConnectionsConfiguredForLaunch() override {}
    void notifyIfPendingApplicationUpdateCompleted() override {}
    void refreshLocalizedContent() override {}
    bool showPreferencesOnLaunch() const override { return config_->configForKey("showPreferencesOnLaunch").boolValue(); }
    bool showInDock() const override { return config_->configForKey("showInDock").boolValue(); }
    QMSConnection::Pointer findConnectionWithUUID(std::string_view) const override { return nullptr; }
    bool saveConnections() override { return false; }
    QMSConnection::Pointer scriptingRootConnection() const override { return scriptingRoot_; }
    bool startConnectionForScripting(const QMSConnection::Pointer &, std::string *) override { return false; }
    void stopConnectionForScripting(const QMSConnection::Pointer &) override {}

private:
    std::shared_ptr<QMSAppConfig> config_;
    QMSConnection::Pointer scriptingRoot_ = QMSConnection::initWithName("", ConnectionTypeContainer);
};

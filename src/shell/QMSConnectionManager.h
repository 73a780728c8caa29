#pragma once
// The management-server client of managed connections, as the status-menu controller owns it.
// The managed-connections layer installs a factory for the real client; without one this
// stand-in keeps what it is given and connects nowhere.

#include <functional>
#include <memory>

class QMSConnections;
class QMSAppConfig;

class QMSConnectionManager {
public:
    // A client that is not yet connected; it keeps tree to synchronise the managed connections.
    // Made by the installed factory when there is one.
    static std::shared_ptr<QMSConnectionManager> initWithConnections(const std::shared_ptr<QMSConnections> &tree);
    using Factory = std::function<std::shared_ptr<QMSConnectionManager>(const std::shared_ptr<QMSConnections> &tree)>;
    // The application installs the real client's factory at launch; an empty one restores the stand-in.
    static void setFactory(Factory factory);
    virtual ~QMSConnectionManager() = default;

    // The settings the client reads its server address and instance settings from.
    virtual void setAppConfig(const std::shared_ptr<QMSAppConfig> &config) { appConfig_ = config; }
    // With true, an unexpected disconnect from the server schedules a new attempt.
    virtual void setReconnectOnDisconnect(bool reconnect) { reconnectOnDisconnect_ = reconnect; }
    // Connects to the management server (the stand-in only counts the calls).
    virtual void start() { ++startCount_; }
    // Disconnects from the management server without a retry (the stand-in only counts the calls).
    virtual void stop() { ++stopCount_; }

    std::shared_ptr<QMSConnections> connections() const { return connections_.lock(); }
    std::shared_ptr<QMSAppConfig> appConfig() const { return appConfig_.lock(); }
    bool reconnectOnDisconnect() const { return reconnectOnDisconnect_; }
    int startCount() const { return startCount_; }
    int stopCount() const { return stopCount_; }

protected:
    QMSConnectionManager() = default;
    std::weak_ptr<QMSConnections> connections_;
    std::weak_ptr<QMSAppConfig> appConfig_;
    bool reconnectOnDisconnect_ = false;
    int startCount_ = 0;
    int stopCount_ = 0;
};

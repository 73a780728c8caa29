#pragma once
// What the connection record needs of the engine that runs it. The record owns one runner for its
// whole life (an edit that replaces the record hands the runner on); the tunnel layer provides the
// real one through setFactory. Until a factory is installed records get a runner that does nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QMSConnection;

class QMSConnectionRunner {
public:
    using Factory = std::function<std::shared_ptr<QMSConnectionRunner>(const std::shared_ptr<QMSConnection> &)>;

    virtual ~QMSConnectionRunner() = default;

    // Binds the runner to the record it runs (held weakly).
    virtual void setConnection(const std::weak_ptr<QMSConnection> &connection) = 0;
    // The record it runs, or nullptr when that record is gone.
    virtual std::shared_ptr<QMSConnection> connection() const = 0;

    // Starts one run; the outcome arrives as status updates on the connection.
    virtual void startConnection() = 0;
    // Polite stop; with wait it returns only when the engine is down or was killed.
    virtual void stopConnection(bool wait) = 0;
    // Forced stop, used before a reconnect.
    virtual void hardStopConnection() = 0;
    // True while a run is under way.
    virtual bool isRunning() const = 0;
    // Pauses or resumes the forwarding of traffic, and whether it is paused.
    virtual void setForwardingTrafficPaused(bool paused) = 0;
    virtual bool isForwardingTrafficPaused() const = 0;

    // True when the engine counts bytes exactly.
    virtual bool usesPreciseTrafficCounters() const { return false; }
    // Payload bytes received and sent in the current run (0 without counters).
    virtual std::uint64_t receivedPayloadBytes() const { return 0; }
    virtual std::uint64_t sentPayloadBytes() const { return 0; }
    // Active SOCKS clients; -1 when the engine cannot tell.
    virtual std::int64_t activeSOCKSClientCount() const { return -1; }
    // True when the next start hands the connection's ssh_config file to an external ssh, so a
    // value that cannot be written safely into that file must stop the start.
    virtual bool readsSSHConfigFile() const { return true; }
    // Hands over the administrator password the next start uses to gain rights (engines that
    // never need one ignore it).
    virtual void setPasswd(std::optional<std::string> password) {}
    // Counts the runs that really started (a start refused because one is already under way does
    // not count); 0 for engines that do not count.
    virtual std::uint64_t trafficSessionGeneration() const { return 0; }

    // Installs the factory every new record uses; nullptr restores the runner that does nothing.
    static void setFactory(Factory factory);
    // A new runner for connection from the installed factory, already bound to it.
    static std::shared_ptr<QMSConnectionRunner> makeRunner(const std::shared_ptr<QMSConnection> &connection);
};

// The runner of records made while no engine is installed: never runs, ignores every request.
class QMSIdleConnectionRunner : public QMSConnectionRunner {
public:
    void setConnection(const std::weak_ptr<QMSConnection> &connection) override { connection_ = connection; }
    std::shared_ptr<QMSConnection> connection() const override { return connection_.lock(); }
    void startConnection() override {}
    void stopConnection(bool) override {}
    void hardStopConnection() override {}
    bool isRunning() const override { return false; }
    void setForwardingTrafficPaused(bool) override {}
    bool isForwardingTrafficPaused() const override { return false; }

private:
    std::weak_ptr<QMSConnection> connection_;
};

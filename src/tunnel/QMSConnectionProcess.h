#pragma once
// The runner of a connection: carries out one start with one of two engines and supervises it
// until it ends. The in-process transport (QMSConnectionTransport) serves local, remote and SOCKS
// forwards unless settings rule it out; every other start runs the expect script
// "ssh_manager.exp" from the resource folder as a child process, whose output lines
// ("KIND:number|message|argument") become status updates of the connection.
//
// install() makes it the runner of every new connection record and provides the hostname
// script runs of the start preparation.
//
// Threads: startConnection runs on the start-preparation queue (under the record lock), the stops
// on the caller's thread; output lines are parsed on the serial queue "app.tallowgate.ssh-output",
// termination handling ends on the main thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/QMSConnection.h"
#include "model/QMSConnectionRunner.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Process.h"
#include "tunnel/QMSConnectionTransport.h"

class QMSSecurityKeyPromptChannel;

// User-defaults keys of the engine choice.
inline constexpr const char *QMSLibSSH2TransportEnabled = "QMSLibSSH2TransportEnabled";
inline constexpr const char *QMSLibSSH2LocalForwardEnabled = "QMSLibSSH2LocalForwardEnabled";

// Exit codes of the runner script ("EXIT:<code>|message|argument").
enum SSHManagerExitCode : long {
    SSHManagerExitStopped = 0,          // stopped on request (idle)
    SSHManagerExitParentGone = 2,       // the application went away (idle)
    SSHManagerExitConnectionLost = 4,   // ssh ended after the tunnel was up (error)
    SSHManagerExitConnectFailed = 5,    // ssh could not reach or set up the tunnel (error)
    SSHManagerExitPasswordRefused = 3,  // authentication failed with the given password
    SSHManagerExitNoPassword = 16,      // a password was asked for but none was given
    SSHManagerExitKeyRefused = 19,      // public key (or every method) refused
    SSHManagerExitUnknownHostKey = 23,  // argument: the key's fingerprint
    SSHManagerExitHostKeyChanged = 26,  // argument: the new key's fingerprint
    SSHManagerExitIdle = 28,            // nothing to do (idle)
    SSHManagerExitConfiguration = 35,   // the configuration cannot be used; argument: the UUID
};

class QMSConnectionProcess : public QMSConnectionRunner, public std::enable_shared_from_this<QMSConnectionProcess> {
public:
    // A runner for connection (held weakly); creates the output queue.
    static std::shared_ptr<QMSConnectionProcess> initWithConnection(const std::shared_ptr<QMSConnection> &connection);
    ~QMSConnectionProcess() override;

    // Installs this runner as every new record's runner and the hostname script runs.
    static void install();
    // Installs the in-process transport; nullptr leaves every start to the external runner.
    static void setTransportFactory(QMSConnectionTransport::Factory factory);
    // Why a start of a forward runs through the OpenSSH client rather than the in-process transport.
    enum class ExternalRunnerReason {
        None,               // the in-process transport runs it
        NotAForward,        // not a local, remote or SOCKS forward
        TransportOff,       // the user defaults switch the in-process transport off
        CustomSSHOptions,   // "addSSHOptions" is on (whatever the box holds)
        HostnameScript,     // "useScriptForHostname" is on
        SystemProxy,        // a SOCKS proxy with "autoConfigProxy" on
        PrivilegedPort,     // a local port below 1024: administrator rights
        HomeSharing,        // advertised as the Bonjour service "home-sharing"
        SecurityKey,        // a security-key identity that this libssh2 cannot sign with
    };
    static ExternalRunnerReason externalRunnerReason(const QMSConnection &connection);
    // The rule that chooses the in-process transport for connection: no reason against it.
    static bool shouldHandleConnection(const QMSConnection &connection);
    // For a SOCKS proxy that runs through the OpenSSH client for reason: why its UDP over SSH is
    // not carried, localised (empty for None).
    static std::string udpNotCarriedText(ExternalRunnerReason reason);
    // Whether error is the in-process transport's refusal of a security-key identity because
    // the installed libssh2 (older than 1.11) cannot sign with one. The places that need the
    // in-process transport (the SFTP browser, the host test) then say so in their own words.
    static bool isSecurityKeyUnsupportedError(const foundation::Error &error);
    // Whether one of the connection's identity files is a security-key identity.
    static bool usesSecurityKeyIdentity(const QMSConnection &connection);
    // The script's path: the resource folder joined with "/ssh_manager.exp".
    static std::string scriptPath();
    // Replaces the script path (tests run fake scripts); empty restores the default.
    static void setScriptPathForTesting(std::string path);

    void setConnection(const std::weak_ptr<QMSConnection> &connection) override;
    std::shared_ptr<QMSConnection> connection() const override;

    void startConnection() override;
    void stopConnection(bool wait) override;
    void hardStopConnection() override;
    bool isRunning() const override { return running_.load(); }
    void setForwardingTrafficPaused(bool paused) override { forwardingTrafficPaused_.store(paused); }
    bool isForwardingTrafficPaused() const override { return forwardingTrafficPaused_.load(); }

    bool usesPreciseTrafficCounters() const override;
    std::uint64_t receivedPayloadBytes() const override;
    std::uint64_t sentPayloadBytes() const override;
    std::int64_t activeSOCKSClientCount() const override;
    // True when the next start runs the external OpenSSH runner (the in-process transport never
    // reads the ssh_config file).
    bool readsSSHConfigFile() const override;
    // Incremented by every start that passes the "already allocated" guard.
    std::uint64_t trafficSessionGeneration() const override { return trafficSessionGeneration_.load(); }

    // The administrator password handed to the script (memory only); nullopt when none.
    std::optional<std::string> passwd() const;
    void setPasswd(std::optional<std::string> password) override;

    // The arguments and the exact environment of the script for the connection. Reading the
    // confirmed host-key fingerprint removes it from the settings.
    std::vector<std::string> scriptArguments(const QMSConnection::Pointer &connection) const;
    foundation::Environment scriptEnvironment(const QMSConnection::Pointer &connection) const;

    // The whole lines of a chunk, each with its line feed; text after the last line feed is dropped.
    static std::vector<std::string> splitLines(std::string_view text);
    // Handles every line of a chunk for the record that owns the run now (main thread).
    void processDataLines(std::string_view text);
    // Handles the end of the script's process (main thread).
    void connectionTerminated();

    // The output queue ("app.tallowgate.ssh-output").
    const foundation::DispatchQueue &outputQueue() const { return outputQueue_; }

private:
    QMSConnectionProcess();
    void handleLine(const QMSConnection::Pointer &connection, const std::string &line);
    // Hands a chunk of task's output (read on the output queue) to processDataLines on the main
    // thread, unless task is no longer the running process by then.
    void processOutputOnMain(std::string text, std::weak_ptr<foundation::Process> task);
    void dropProcess();

    mutable std::mutex mutex_;  // guards the fields below it
    std::weak_ptr<QMSConnection> connection_;
    std::shared_ptr<foundation::Process> process_;
    std::shared_ptr<QMSConnectionTransport> transport_;
    std::optional<std::string> passwd_;
    std::shared_ptr<QMSSecurityKeyPromptChannel> promptChannel_;  // OpenSSH's security-key questions

    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};  // the running process was asked to stop
    std::atomic<bool> stopKilled_{false};     // that stop's wait ran out and it sent SIGKILL itself
    std::atomic<bool> forwardingTrafficPaused_{false};
    std::atomic<std::uint64_t> trafficSessionGeneration_{0};
    foundation::DispatchQueue outputQueue_;
};

#pragma once
// The in-process SSH engine on libssh2. One object serves one run at a time: the connection
// runner makes one per start, the host editor one per host test, the SFTP client one in SFTP
// mode. A run goes: UDP-consent wait (SOCKS), connect through the hop chain (direct, through an
// HTTP CONNECT proxy, or relayed through any number of jump hosts), host-key check and
// authentication on every hop, then either the end of a host test, the SFTP loop, or the
// forwarding loop; and always the same end: cleanup, then exactly one status (or the host-test
// completion, or the SFTP client's end callback).
//
// Threads: every run executes on the transport's serial worker queue inside its group; stop may
// come from any thread and only sets flags, cancels prompts and signers and shuts descriptors
// down (never closes them); statuses, the termination handler, the host-test completion and the
// SFTP client's callbacks run on the main thread.

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/QMSConnection.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Error.h"
#include "tunnel/QMSAuthenticationPrompter.h"
#include "tunnel/QMSConnectionTransport.h"
#include "tunnel/QMSLibSSH2ChannelBridge.h"
#include "tunnel/QMSLibSSH2Error.h"
#include "tunnel/QMSLibSSH2ForwardChannel.h"
#include "tunnel/QMSRemoteScript.h"
#include "tunnel/QMSSFTPTransportClient.h"
#include "tunnel/QMSUDPRelayProtocol.h"

class QMSFIDO2Signer;
class QMSScriptOutputLogger;

// A stored setting as text for log lines and prompts: a string as it is, a number (ports may be
// stored either way) in decimal.
inline std::string QMSLibSSH2SettingText(const foundation::Value &value) {
    if (const std::int64_t *number = value.asInteger()) return std::to_string(*number);
    if (const double *real = value.asReal()) return std::to_string(static_cast<long long>(*real));
    return value.stringValue();
}

// What a run does once connected; fixed at creation.
enum TransportMode : long {
    TransportModeLocalForward = 0,
    TransportModeRemoteForward = 1,
    TransportModeSOCKSProxy = 2,
    TransportModeSFTP = 3,
};

// Texts of the frame and the connect sequence (English keys of the localisation tables).
// Seconds between the SFTP loop's keepalive checks.
inline constexpr double kSFTPKeepAliveCheckInterval = 30.0;
// The wall clock in seconds since 2001: the clock the forwarding and SOCKS records keep times on.
inline double QMSLibSSH2ReferenceNow() { return foundation::wallTime() - foundation::Date::kReferenceDateOffset; }
// The receive window and packet size "session" channels are opened with.
inline constexpr unsigned kSessionChannelWindow = 2097152;
inline constexpr unsigned kSessionChannelPacket = 32768;

inline constexpr const char *QMSLibSSH2InitFailedText = "Unable to initialize the SSH library.";
inline constexpr const char *QMSSFTPUnavailableText = "The SSH server does not provide SFTP.";
inline constexpr const char *QMSConnectionSuccessfulText = "Connection successful";
inline constexpr const char *QMSTerminatedUnexpectedlyText = "SSH connection terminated unexpectedly.";
inline constexpr const char *QMSJumpHostUnavailableText =
    "A selected jump host is unavailable. Edit this connection and choose the host again.";
inline constexpr const char *QMSJumpChannelFailedText = "Unable to open a channel through the jump host.";
inline constexpr const char *QMSJumpSocketPairFailedText = "Unable to create the jump-host connection channel.";
inline constexpr const char *QMSSessionInitFailedText = "Unable to initialize the SSH session.";
inline constexpr const char *QMSHandshakeFailedText = "Unable to connect to remote host.";
// A failed SSH handshake with the server of a hop, with its host and port and the reason.
inline constexpr const char *QMSHandshakeTimedOutText =
    "Unable to connect to the SSH server %1$@ on port %2$@: the SSH handshake timed out.";
inline constexpr const char *QMSHandshakeNotSSHText =
    "Unable to connect to the SSH server %1$@ on port %2$@: the server does not speak SSH.";
inline constexpr const char *QMSHandshakeClosedText =
    "Unable to connect to the SSH server %1$@ on port %2$@: the server closed the connection.";
inline constexpr const char *QMSHandshakeRejectedText =
    "Unable to connect to the SSH server %1$@ on port %2$@: the SSH handshake failed.";
// A handshake the server ended with a disconnect message, with the server's own words.
inline constexpr const char *QMSHandshakeDisconnectedText =
    "Unable to connect to the SSH server %1$@ on port %2$@. The server closed the connection: %3$@";
// What the server said when it closed the connection (its disconnect message's description).
inline constexpr const char *QMSServerDisconnectedText = "The server closed the connection: %@";
// text, then (after a space) QMSServerDisconnectedText with the words session's server closed the
// connection with, if it sent any; text alone otherwise.
std::string QMSTextWithServerDisconnect(const std::string &text, LIBSSH2_SESSION *session);

// The text of a failed handshake with host:port: result is libssh2's error; banner says what the
// server sent as its identification line: 1 an SSH one, -1 something else, 0 nothing.
std::string handshakeFailureText(const std::string &host, long port, int result, int banner);
inline constexpr const char *QMSRemoteListenerFailedText = "Unable to create the remote forwarding listener.";

// The one status a run's error becomes (see QMSLibSSH2Transport::statusForError).
struct QMSTransportStatusReport {
    ConnectionStatus status = ConnectionStatusError;
    std::optional<std::string> data;
    std::optional<std::string> args;
};

class QMSLibSSH2Transport : public QMSConnectionTransport, public std::enable_shared_from_this<QMSLibSSH2Transport> {
public:
    using HostTestCompletion = std::function<void(const std::optional<foundation::Error> &)>;

    // A transport for connection (held weakly) with its runner, worker queue
    // "app.tallowgate.libssh2", group, next diagnostic id and the mode its type gives.
    static std::shared_ptr<QMSLibSSH2Transport> initWithConnection(const QMSConnection::Pointer &connection);
    // A transport whose runs open the SFTP subsystem for client (held weakly).
    static std::shared_ptr<QMSLibSSH2Transport> initSFTPWithConnection(const QMSConnection::Pointer &connection,
                                                                      const std::weak_ptr<QMSSFTPTransportClient> &client);
    // Makes this transport the connection runner's in-process engine.
    static void install();
    // The fingerprint of the key trusted for a host preset (its known-hosts file), or nullopt
    // for other records, a preset without "UUID" or one whose key was never accepted.
    static std::optional<std::string> trustedHostKeyFingerprintForHost(const QMSConnection &host);
    // What the application installs at launch: the connection runner of every record (the
    // external OpenSSH runner and the hostname script runs) with this transport as its
    // in-process engine.
    static void installWithConnectionRunner();
    // Waits until every transport's run in this process has ended (their sessions closed), at most
    // seconds; true when none is left. The process waits for this before it exits, because
    // libcrypto's exit handlers free what a session still disconnecting would use.
    static bool waitForRunsToEnd(double seconds);
    // The forwarding mode of a connection type: 2 and 8 remote, 3 and 9 SOCKS, else local.
    static TransportMode modeForConnectionType(ConnectionType type);
    // The status, text and arguments that the error ending a run is reported with.
    static QMSTransportStatusReport statusForError(const foundation::Error &error);
    // An error in the transport's domain whose description is message.
    static foundation::Error errorWithCode(long code, const std::string &message);
    // The marker a step fails with when the user cancelled (no error is reported for it).
    static foundation::Error cancellation() { return foundation::Error(); }
    // True for the cancellation marker.
    static bool isCancellation(const foundation::Error &error) { return error.domain.empty(); }

    ~QMSLibSSH2Transport() override;

    // ---- QMSConnectionTransport -----------------------------------------------------------------

    void setTerminationHandler(std::function<void()> handler) override;
    // Starts one run on the worker; ignored while running.
    void start() override;
    // Requests the stop; with wait, waits up to 5 s for the run to end.
    void stopAndWait(bool wait) override;
    // Rebinds this run and its SOCKS workers to connection (held weakly).
    void setConnection(const QMSConnection::Pointer &connection) override;
    // Payload bytes of this run (own counters plus those of the secondary workers).
    std::uint64_t totalReceivedPayloadBytes() const override;
    std::uint64_t totalSentPayloadBytes() const override;
    std::int64_t totalActiveSOCKSClients() const override;

    // ---- Host test and state --------------------------------------------------------------------

    // Runs a connect that ends right after authentication and calls completion on the main
    // thread (no error: verified; NSCocoaErrorDomain 3072: stopped). Ignored while running.
    void testHostWithCompletion(HostTestCompletion completion);
    // Bytes waiting in forwarded channels' buffers (0 without channels), saturating. On the worker
    // queue the live sum; elsewhere the sum as the forwarding loop last published it.
    std::uint64_t forwardBufferedByteCount() const;
    // The prefix of every transport log line.
    std::string diagnosticContext() const;

    bool isRunning() const { return running_.load(); }
    bool isStopRequested() const { return stopRequested_.load(); }
    TransportMode mode() const { return mode_; }
    std::uint64_t diagnosticID() const { return diagnosticID_; }
    // The error that ended the last run (nullopt after a clean or stopped run).
    std::optional<foundation::Error> terminalError() const;
    // The transport's own connection authenticated without asking the user.
    bool automaticAuthentication() const { return automaticAuthentication_.load(); }
    bool isSecondaryWorker() const { return secondaryWorker_; }
    std::shared_ptr<QMSConnection> connection() const;

    // ---- Run steps (worker queue) ---------------------------------------------------------------

    // Connects through the hop chain and authenticates every hop; fails with the error, or with
    // the cancellation marker when the user cancelled a prompt.
    foundation::Expected<void> connectAndAuthenticate();
    // Authenticates session for owner (one hop). Fails with codes 2, 6-10, or with the
    // cancellation marker.
    foundation::Expected<void> authenticateSession(LIBSSH2_SESSION *session, const QMSConnection::Pointer &owner);
    // An error with code and fallback as its text; logs the session's own last error text (the
    // log redacts it as every line).
    foundation::Error sessionErrorForSession(LIBSSH2_SESSION *session, long code, const std::string &fallback) const;
    // Queues the one status of error.
    void reportError(const foundation::Error &error);
    // Queues a status on the main thread (a secondary worker reports nothing).
    void queueStatus(ConnectionStatus status, std::optional<std::string> data, std::optional<std::string> args);

    // Opens the forwarding endpoint of the mode (local listener or remote listener).
    foundation::Expected<void> openForwardingEndpoint();
    // Serves the forwards until stop, a session restart, or a failure of the session.
    void runForwardingLoop();

    // ---- Forwarding engine (worker queue) --------------------------------------------------------

    // One poll over the listener, the SSH socket and every record's sockets; false ends the loop.
    // listenerReady (may be null) receives whether a client waits on the listener.
    bool waitForForwardingActivity(bool *listenerReady);
    // Admission rule of SOCKS clients: true while this session may take a new client.
    bool canAcceptSOCKSClient() const;
    // Accepts up to 8 waiting local clients; false ends the loop.
    bool acceptPendingLocalClients();
    // Accepts the channels the server opened for the remote listener; false ends the loop.
    bool acceptPendingRemoteChannels();
    // One service pass over every record: opens channels, relays bytes, closes finished records.
    void serviceChannels();
    // Writes what is pending for the record's local socket (one write).
    void flushPendingLocalDataForChannel(QMSLibSSH2ForwardChannel &record);
    // Completes (or fails) the non-blocking connect of the record's local socket.
    void updatePendingLocalConnection(QMSLibSSH2ForwardChannel &record);
    // Closes the record's sockets and frees its channel; false when it must be tried again later.
    bool closeForwardChannel(QMSLibSSH2ForwardChannel &record);
    // Counts a closed record and logs it with event when it lived 30 s or more.
    void logChannelEnd(const QMSLibSSH2ForwardChannel &record, const std::string &event);
    // Appends the 10-byte SOCKS reply with code to the record's pendingToLocal.
    static void appendSOCKSReply(std::uint8_t code, QMSLibSSH2ForwardChannel &record);
    // Reads SOCKS handshake bytes of a record in state 1 or 2 into its socksInput.
    void readSOCKSHandshakeForChannel(QMSLibSSH2ForwardChannel &record, char *buffer, std::size_t length);
    // Advances the SOCKS handshake of a record in state 1 or 2 (SOCKS server).
    void processSOCKSHandshakeForChannel(QMSLibSSH2ForwardChannel &record);
    // One step of a UDP association (states 5 and 6); false sends the record on to the next at once.
    bool serviceUDPAssociationForChannel(QMSLibSSH2ForwardChannel &record, char *buffer, std::size_t length);
    // The service pass's UDP step for a record in state 5 or 6: the control-connection check, the
    // wait for the probe, the set-up time-outs and the one-open-in-flight rule around the
    // association step. openInFlight is the pass's flag.
    void serviceUDPStepForChannel(QMSLibSSH2ForwardChannel &record, bool &openInFlight, char *buffer,
                                  std::size_t length);
    // Appends the success reply of UDP ASSOCIATE (127.0.0.1 and the record's udpPort).
    static void appendSOCKSUDPReplyToChannel(QMSLibSSH2ForwardChannel &record);
    // True while the UDP probe is pending and its channel is not open (it counts as an open in flight).
    bool udpProbeChannelPending() const;

    // ---- SOCKS worker pool and UDP probe (worker queue of the primary) ---------------------------

    // Starts the pool of SOCKS worker sessions, or recovers it (at most every 5 s).
    void startSecondarySOCKSSessions();
    // Turns the primary whose session needs a restart into the coordinator of its workers; true
    // when it did.
    bool enterSOCKSCoordinatorMode();
    // Supervises the workers until none runs or awaits replacement; error receives the first
    // worker's terminal error when the loop ended without a stop.
    void runSOCKSCoordinatorLoop(std::optional<foundation::Error> &error);
    // One non-blocking step of the remote Python probe (nothing unless it is pending).
    void serviceUDPCapabilityProbe();
    // Ends the current probe command with reason.
    void finishPythonVersionAttempt(const std::string &reason);
    // Whether the server has Python 3 (a PythonCapability value).
    std::int64_t udpPython3Capability() const;
    // The probe still has work to do.
    bool isUDPCapabilityProbePending() const { return udpCapabilityProbePending_.load(); }
    // The primary gave up its own session and only supervises workers.
    bool isSOCKSCoordinator() const { return socksCoordinator_.load(); }
    // A copy of the primary's worker list.
    std::vector<std::shared_ptr<QMSLibSSH2Transport>> secondaryTransports() const;
    // SOCKS counters of this session (any thread).
    std::uint64_t socksConnectRequests() const { return socksConnectRequests_.load(); }
    std::uint64_t socksIPv4Requests() const { return socksIPv4Requests_.load(); }
    std::uint64_t socksIPv6Requests() const { return socksIPv6Requests_.load(); }
    std::uint64_t socksDomainRequests() const { return socksDomainRequests_.load(); }
    std::uint64_t rejectedSOCKSClients() const { return rejectedSOCKSClients_.load(); }
    // The live records (worker queue only).
    const std::vector<std::shared_ptr<QMSLibSSH2ForwardChannel>> &channels() const { return channels_; }
    // Asks the loop to end so the session can be replaced.
    void setForwardingRestartNeeded() { forwardingRestartNeeded_.store(true); }
    bool isForwardingRestartNeeded() const { return forwardingRestartNeeded_.load(); }
    // Counters of the forwarding engine (any thread).
    std::uint64_t acceptedLocalClients() const { return acceptedLocalClients_.load(); }
    std::uint64_t acceptedRemoteChannels() const { return acceptedRemoteChannels_.load(); }
    std::uint64_t openedSSHChannels() const { return openedSSHChannels_.load(); }
    std::uint64_t connectedLocalTargets() const { return connectedLocalTargets_.load(); }
    std::uint64_t closedChannels() const { return closedChannels_.load(); }
    std::uint64_t receivedPayloadBytes() const { return receivedPayloadBytes_.load(); }
    std::uint64_t sentPayloadBytes() const { return sentPayloadBytes_.load(); }

    // ---- Remote script (worker queue) ------------------------------------------------------------

    // Prepares the script of a remote forward when the settings ask for one.
    void prepareRemoteScript();
    // Advances the script by up to 16 non-blocking steps.
    void serviceRemoteScript();
    // Logs the failure with the libssh2 result code and releases the script.
    void failRemoteScriptWithCode(int code);
    // Finishes both output loggers and drops them.
    void logRemoteScriptOutput();
    // The script's current phase (any thread).
    RemoteScriptPhase remoteScriptPhase() const { return remoteScriptPhase_.load(); }

    // ---- SFTP hooks -----------------------------------------------------------------------------

    // Marks the command queue finished and drops the queued commands without running them.
    void finishSFTPCommands();
    // Queues an SFTP command block for the worker (any thread). Dropped, without a word, when a
    // stop was requested, the queue is finished or command is empty; the worker is woken anyway.
    // Blocks run one at a time, in the order their submissions took the lock.
    void submitSFTPCommand(std::function<void()> command);
    // Tells the SFTP client, at most once per transport, that SFTP is up (nullopt) or failed.
    void notifySFTPReady(const std::optional<foundation::Error> &error);
    // Calls the SFTP client on the main thread, naming this transport, while both still exist.
    using SFTPClientCall = void (QMSSFTPTransportClient::*)(const QMSLibSSH2Transport *, const std::optional<foundation::Error> &);
    void tellSFTPClient(SFTPClientCall call, const std::optional<foundation::Error> &error);
    // Waits up to 250 ms for the SSH socket (less when a signal comes); false when stopping or the
    // socket failed.
    bool waitForSFTPActivity();
    // Worker: the session can serve no further request (one broke off with the connection in an
    // unknown state); the SFTP loop ends after the running block and the run ends with error (the
    // first one given).
    void abandonSFTPSession(const foundation::Error &error);
    bool isSFTPSessionAbandoned() const { return sftpSessionFailure_.has_value(); }
    // Runs queued SFTP commands until stop or a failed keepalive; at idle passes, sends a
    // keepalive once 30 s (foundation clock) have passed since the last one.
    void runSFTPLoop();
    // Keepalives the SFTP loop has tried to send in this transport's life (tests).
    std::uint64_t sftpKeepAliveAttempts() const { return sftpKeepAliveAttempts_.load(); }
    // The SFTP handle of the run (null outside SFTP mode).
    LIBSSH2_SFTP *sftp() const { return sftp_; }

    // ---- Chain state (worker; for tests while a run is stopped at a known point) ----------------

    LIBSSH2_SESSION *session() const { return session_; }
    int sshSocket() const;
    int listenerSocket() const;
    std::size_t intermediateSessionCount() const { return intermediateSessions_.size(); }
    std::size_t channelBridgeCount() const { return channelBridges_.size(); }
    std::size_t transportSocketCount() const { return transportSockets_.size(); }

    // ---- Security keys --------------------------------------------------------------------------

    // The signer running now, and the error the last one left (set by the signing callback).
    void setCurrentFIDO2Signer(std::shared_ptr<QMSFIDO2Signer> signer);
    std::optional<foundation::Error> currentFIDO2Error() const;
    void setCurrentFIDO2Error(std::optional<foundation::Error> error);
    // Sets the stop flag without the rest of a stop (a cancelled security-key touch).
    void requestStopFlag() { stopRequested_.store(true); }
    // Tests: called on the worker after each jump hop (1-based) has signed in, before the next
    // hop is opened through it; nullptr removes it.
    static void setJumpHopConnectedHookForTesting(std::function<void(QMSLibSSH2Transport &, std::size_t hop)> hook);
    // The transport's prompter (prompts of every hop).
    QMSAuthenticationPrompter &prompter() { return prompter_; }

private:
    explicit QMSLibSSH2Transport(const QMSConnection::Pointer &connection);
    void runTransport();
    void endRun(std::optional<foundation::Error> error);
    void cleanup();
    void setSSHSocket(int fd);
    void setListenerSocket(int fd);
    bool checkHostKey(LIBSSH2_SESSION *session, const QMSConnection::Pointer &hop, bool isTarget,
                      foundation::Error &error);
    foundation::Error jumpHostError(foundation::Error error, const QMSConnection::Pointer &owner) const;
    bool forwardingTrafficPaused() const;
    std::uint64_t liveBufferedByteCount() const;
    void publishBufferedByteCount();
    void logForwardingSummary();
    bool visitForwardChannel(QMSLibSSH2ForwardChannel &record, std::size_t &buffered, bool &openInFlight,
                             std::size_t readBudget, char *buffer);
    bool relayForwardChannel(QMSLibSSH2ForwardChannel &record, std::size_t &buffered, std::size_t readBudget,
                             char *buffer);
    void closeRemainingForwardChannels();
    void releaseRemoteScript();
    void releaseUDPCapabilityProbe();
    void givePythonCapabilityToWorkers();
    bool poolAllowed(const QMSConnection::Pointer &connection) const;

    mutable std::mutex connectionMutex_;  // guards connection_: an edit may rebind it during a run
    std::weak_ptr<QMSConnection> connection_;
    std::weak_ptr<QMSConnectionRunner> connectionProcess_;
    foundation::DispatchQueue workerQueue_;
    foundation::DispatchGroup workerGroup_;
    const TransportMode mode_;
    const std::uint64_t diagnosticID_;
    bool secondaryWorker_ = false;  // set once, before the worker starts

    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> automaticAuthentication_{false};
    QMSAuthenticationPrompter prompter_;

    mutable std::mutex stateMutex_;  // guards the fields below up to the descriptors
    std::function<void()> terminationHandler_;
    HostTestCompletion hostTestCompletion_;
    std::optional<foundation::Error> terminalError_;
    std::shared_ptr<QMSFIDO2Signer> currentFIDO2Signer_;
    std::optional<foundation::Error> currentFIDO2Error_;
    std::vector<std::shared_ptr<QMSLibSSH2Transport>> secondaryTransports_;

    // The descriptors a stop shuts down. A stop reads and shuts them under this lock and cleanup
    // forgets them under it before closing, so a late stop never touches a reused descriptor.
    mutable std::mutex descriptorMutex_;
    int sshSocket_ = -1;
    int listenerSocket_ = -1;

    // Worker-only state of a run.
    LIBSSH2_SESSION *session_ = nullptr;
    LIBSSH2_LISTENER *remoteListener_ = nullptr;
    std::vector<LIBSSH2_SESSION *> intermediateSessions_;
    std::vector<std::shared_ptr<QMSLibSSH2ChannelBridge>> channelBridges_;
    std::vector<int> transportSockets_;

    std::atomic<std::uint64_t> receivedPayloadBytes_{0};
    std::atomic<std::uint64_t> sentPayloadBytes_{0};
    std::atomic<std::uint64_t> activeSOCKSClients_{0};
    std::atomic<std::uint64_t> acceptedLocalClients_{0};
    std::atomic<std::uint64_t> acceptedRemoteChannels_{0};
    std::atomic<std::uint64_t> socksConnectRequests_{0};
    std::atomic<std::uint64_t> rejectedSOCKSClients_{0};
    std::atomic<std::uint64_t> queuedSOCKSConnectTimeouts_{0};
    std::atomic<std::uint64_t> socksChannelOpenTimeouts_{0};
    std::atomic<std::uint64_t> openedSSHChannels_{0};
    std::atomic<std::uint64_t> closedChannels_{0};
    std::atomic<std::uint64_t> connectedLocalTargets_{0};
    std::atomic<std::uint64_t> socksIPv4Requests_{0};
    std::atomic<std::uint64_t> socksIPv6Requests_{0};
    std::atomic<std::uint64_t> socksDomainRequests_{0};

    // Forwarding engine state (worker only, apart from the atomics).
    std::vector<std::shared_ptr<QMSLibSSH2ForwardChannel>> channels_;
    std::weak_ptr<QMSLibSSH2ForwardChannel> pendingSOCKSOpenChannel_;
    bool pendingSOCKSOpenUsesSession_ = false;
    double pendingSOCKSCancelStartedAt_ = 0;
    bool forwardingNeedsImmediateService_ = false;
    // The last wait saw the SSH socket readable: its bytes are acknowledged at once after the pass.
    bool sshSocketWasReadable_ = false;
    // The server's end of the SSH socket was seen while streams were open: one more pass reads
    // what it sent before it closed, then the loop ends.
    bool sshSocketHungUp_ = false;
    std::atomic<bool> forwardingRestartNeeded_{false};
    int forwardingSessionLostResult_ = 0;  // a channel call found the session's connection gone
    long serverAliveInterval_ = 0;         // seconds between keep-alives that ask for a reply
    long serverAliveCountMax_ = 0;         // unanswered intervals before the server counts as gone
    double lastForwardingSummaryAt_ = 0;
    std::atomic<std::uint64_t> publishedBufferedBytes_{0};
    // Settings the engine reads on every accept and pass, taken once when the endpoint opens.
    std::string forwardTargetHost_;
    std::int64_t forwardTargetPort_ = 0;
    bool forwardTargetIsUnix_ = false;
    std::string forwardTargetSocketPath_;

    // SOCKS worker pool (primary; secondaryTransports_ is guarded by stateMutex_).
    bool secondarySOCKSSessionsStarted_ = false;
    std::atomic<bool> socksCoordinator_{false};
    double lastSOCKSPoolRecoveryAt_ = 0;

    // UDP probe (worker only) and the capability a primary also copies into its workers
    // (the three fields below the probe, under stateMutex_).
    QMSRemotePythonProbe pythonProbe_;
    std::atomic<bool> udpCapabilityProbePending_{false};
    LIBSSH2_CHANNEL *udpCapabilityChannel_ = nullptr;
    bool udpCapabilityCommandStarted_ = false;
    bool udpCapabilityClosing_ = false;
    bool pythonVersionTryNext_ = false;
    std::int64_t udpPython3Capability_ = 0;
    std::string remotePythonExecutable_;
    std::string remoteHostType_;

    // Remote script state (worker only).
    std::optional<std::string> remoteScriptData_;
    std::uint64_t remoteScriptOffset_ = 0;
    std::atomic<RemoteScriptPhase> remoteScriptPhase_{RemoteScriptPhaseIdle};
    LIBSSH2_CHANNEL *remoteScriptChannel_ = nullptr;
    QMSRemoteScriptShell remoteScriptShell_ = QMSRemoteScriptShell::POSIX;
    std::unique_ptr<QMSScriptOutputLogger> remoteScriptStdoutLogger_;
    std::unique_ptr<QMSScriptOutputLogger> remoteScriptStderrLogger_;

    // SFTP state.
    std::weak_ptr<QMSSFTPTransportClient> sftpClient_;
    LIBSSH2_SFTP *sftp_ = nullptr;
    std::mutex sftpMutex_;  // the SFTP condition's lock
    std::condition_variable sftpCondition_;
    std::deque<std::function<void()>> sftpCommands_;
    bool sftpCommandsFinished_ = false;
    std::atomic<bool> sftpReadySent_{false};
    std::atomic<bool> sftpRunStarted_{false};
    std::atomic<std::uint64_t> sftpKeepAliveAttempts_{0};
    std::optional<foundation::Error> sftpSessionFailure_;  // worker only
};

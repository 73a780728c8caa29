#pragma once
// The owner liveness protocol: the network extension may only carry traffic while the
// application that configured it (its owner) is alive.
//
// The application runs QMSProxyOwnerServer: a Unix stream socket in the application-group
// container that admits only the companion extension (same user, the installed extension
// binary) and answers each ping "P" with "A". The extension runs QMSProxyOwnerWatchdog: it
// connects to the endpoint named in its provider configuration, admits only the companion
// application as the peer, pings every 5 seconds, watches the owner process, and reports the
// loss of the owner once, with a reason, on the main queue.
//
// Wire protocol: single bytes, no framing; any other byte is a protocol fault.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/security/PeerIdentity.h"

// OwnerConfiguration keys (put into both providers' configurations).
inline constexpr const char *QMSOwnerEndpointKey = "ownerEndpoint";
inline constexpr const char *QMSOwnerDirectoryKey = "ownerDirectory";

// Loss reasons reported by the watchdog.
inline constexpr const char *QMSOwnerLossProcessExited = "owner_process_exited";
inline constexpr const char *QMSOwnerLossHeartbeatTimeout = "owner_heartbeat_timeout";
inline constexpr const char *QMSOwnerLossProtocolInvalid = "owner_protocol_invalid";

inline constexpr char QMSOwnerPing = 'P';
inline constexpr char QMSOwnerAcknowledge = 'A';
// At most this many clients are served at once.
inline constexpr int QMSOwnerMaximumClients = 8;

// Seconds on the process clock (monotonic; a test's manual clock when one is installed).
double QMSOwnerClock();
// Whether endpoint follows the endpoint rules: "o-" prefix, at most 40 characters, only
// "o-0123456789abcdef".
bool QMSOwnerEndpointIsValid(const std::string &endpoint);
// The socket address of endpoint inside directory (an absolute path); false when the endpoint is
// not valid or the path does not fit the address. With directoryFD, a path too long for the
// address is reached through /proc/self/fd of an O_PATH descriptor of the folder, returned in
// *directoryFD (else -1); the caller closes it once bind or connect is done.
bool QMSOwnerAddress(const std::string &directory, const std::string &endpoint, struct sockaddr_un *address,
                     int *directoryFD = nullptr);
// A close-on-exec, non-blocking Unix stream socket, or -1 with errno of the failing step.
// (Sends use MSG_NOSIGNAL: Linux has no per-socket no-SIGPIPE option.)
int QMSOwnerSocket();
// Whether the socket's peer runs as our user from the executable installed for identifier; the
// peer's identity goes to token. A refused signature check is logged with its status.
bool QMSOwnerAuthenticate(int socket, const std::string &requiredIdentifier, security::PeerIdentity *token);

// The application's side. Create with make(); all socket work runs on the server's serial queue.
class QMSProxyOwnerServer : public std::enable_shared_from_this<QMSProxyOwnerServer> {
public:
    // A server for the owner directory with a fresh endpoint name for this process.
    static std::shared_ptr<QMSProxyOwnerServer> make(std::string directory);
    ~QMSProxyOwnerServer();
    QMSProxyOwnerServer(const QMSProxyOwnerServer &) = delete;
    QMSProxyOwnerServer &operator=(const QMSProxyOwnerServer &) = delete;

    const std::string &endpoint() const { return endpoint_; }
    const std::string &directory() const { return directory_; }
    // {ownerEndpoint, ownerDirectory}.
    foundation::Dictionary ownerConfiguration() const;
    // Starts listening (at once when already listening); a POSIX error on failure (ENAMETOOLONG
    // when the endpoint or path is not acceptable). Must not be called from the server's queue.
    foundation::Expected<void> start();
    // Stops serving and removes the socket file; safe when not started. Not from the server's queue.
    void stop();
    // Whether the server listens.
    bool isListening() const;
    // Registered clients (read on the server's queue).
    int clientCount() const;
    // Whether the server holds its keep-awake activity (while clients exist).
    bool isHoldingActivity() const;
    // The server's serial queue ("app.tallowgate.owner-heartbeat").
    const foundation::DispatchQueue &queue() const { return queue_; }

    // Test support: replaces the endpoint name before start() (to try invalid names).
    void setEndpointForTesting(std::string endpoint) { endpoint_ = std::move(endpoint); }

private:
    explicit QMSProxyOwnerServer(std::string directory);
    void tick();
    void dropClient(int fd);
    void closeEverything();

    std::string directory_;
    std::string endpoint_;
    std::string socketPath_;
    foundation::DispatchQueue queue_;
    std::optional<foundation::TimerSource> timer_;
    std::atomic<int> listener_{-1};
    std::map<int, double> clients_;  // socket -> last seen (QMSOwnerClock)
    std::atomic<int> clientCount_{0};
    std::atomic<bool> activity_{false};
};

// The extension's side. Create with make(); all socket work runs on the watchdog's serial queue.
class QMSProxyOwnerWatchdog : public std::enable_shared_from_this<QMSProxyOwnerWatchdog> {
public:
    using LossHandler = std::function<void(const std::string &reason)>;

    // A watchdog for the OwnerConfiguration of a provider configuration. The directory is taken
    // only when it is the application-group container's standard path; otherwise connecting fails.
    static std::shared_ptr<QMSProxyOwnerWatchdog> make(const foundation::Dictionary &ownerConfiguration);
    // A watchdog for an explicit directory (nothing: none) and endpoint.
    static std::shared_ptr<QMSProxyOwnerWatchdog> make(std::optional<std::string> directory, std::string endpoint);
    ~QMSProxyOwnerWatchdog();
    QMSProxyOwnerWatchdog(const QMSProxyOwnerWatchdog &) = delete;
    QMSProxyOwnerWatchdog &operator=(const QMSProxyOwnerWatchdog &) = delete;

    // Connects, waits for the first "A" and starts monitoring; returns at once. completion runs
    // once on the main queue with whether monitoring started; lossHandler runs at most once on
    // the main queue with the reason when the owner is lost.
    void start(LossHandler lossHandler, std::function<void(bool)> completion);
    // Ends monitoring without a report (also before the start completes).
    void stop();
    bool isStopped() const { return stopped_.load(); }
    // Seconds without "A" after which the owner is lost (30).
    double timeout() const { return timeout_; }
    const std::optional<std::string> &directory() const { return directory_; }
    const std::string &endpoint() const { return endpoint_; }

private:
    QMSProxyOwnerWatchdog(std::optional<std::string> directory, std::string endpoint);
    bool connectToOwner();
    void tick();
    void loseOwner(const std::string &reason);
    void closeSocket();

    std::atomic<bool> stopped_{false};
    int socketFD_ = -1;
    std::optional<std::string> directory_;
    std::string endpoint_;
    foundation::DispatchQueue queue_;
    std::optional<foundation::TimerSource> timer_;
    std::optional<security::PeerIdentity> ownerToken_;
    double lastReply_ = 0;
    double lastPing_ = 0;
    double timeout_ = 30.0;
    unsigned missingChecks_ = 0;
    LossHandler lossHandler_;
};

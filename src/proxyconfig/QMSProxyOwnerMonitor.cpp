/*
 * Lets one process notice that another has gone, through pings over a Unix socket in the
 * application-group folder. The server listens under a name of its own, authenticates clients and
 * answers their pings from a one-second timer; its ownerConfiguration() holds the folder and name
 * that the watchdog needs. The watchdog must connect and receive one answer before start() reports
 * success. After that it pings from its own timer and reports a loss when the process is gone, a
 * reply is wrong or replies stop. Each class does this work on its own serial queue, and a stopped
 * watchdog does not start again.
 */
#include "proxyconfig/QMSProxyOwnerMonitor.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "model/QMSLog.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Identifiers.h"
#include "proxyconfig/QMSProxyConfiguration.h"

using foundation::Dictionary;
using foundation::DispatchQueue;
using foundation::Error;
using foundation::Expected;
using foundation::Value;

namespace {

constexpr double kServerTickInterval = 1.0;
constexpr double kServerTickLeeway = 0.1;
constexpr double kClientIdleLimit = 60.0;
constexpr double kWatchdogTickInterval = 1.0;
constexpr double kWatchdogTickLeeway = 0.2;
constexpr double kPingInterval = 5.0;
constexpr int kConnectWaitMilliseconds = 500;
constexpr int kFirstReplyWaitMilliseconds = 2000;
constexpr const char *kGroupContainersFolder = "Group Containers";

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Waits for events on fd for up to milliseconds of real time; 0 on time-out, -1 on error.
int waitFor(int fd, short events, int milliseconds) {
    struct pollfd p {fd, events, 0};
    int r;
    do {
        r = ::poll(&p, 1, milliseconds);
    } while (r < 0 && errno == EINTR);
    return r;
}

// With MSG_NOSIGNAL a closed peer gives an error instead of SIGPIPE, which by default ends the
// process; with MSG_DONTWAIT a full buffer counts as failure rather than blocking the queue.
bool sendByte(int fd, char byte) { return ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1; }

// The path of a container that the watchdog accepts: absolute, already in standard form, the
// application group's folder inside "Group Containers".
bool acceptableOwnerDirectory(const std::string &path) {
    if (path.empty() || path[0] != '/' || path.size() < 2 || path.back() == '/') return false;
    std::vector<std::string> parts;
    size_t start = 1;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // Rejects "/a//b", "/a/./b" and "/a/../b" instead of rewriting them, so the last two parts
        // can be compared as plain text below.
        if (part.empty() || part == "." || part == "..") return false;
        parts.push_back(std::move(part));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts.size() >= 2 && parts.back() == QMSProxyAppGroupIdentifier &&
           parts[parts.size() - 2] == kGroupContainersFolder;
}

// The socket's file-system path: endpoint inside directory.
std::string ownerSocketPath(const std::string &directory, const std::string &endpoint) {
    return directory.back() == '/' ? directory + endpoint : directory + "/" + endpoint;
}

}  // namespace

double QMSOwnerClock() { return foundation::uptime(); }

bool QMSOwnerEndpointIsValid(const std::string &endpoint) {
    if (endpoint.size() > 40 || endpoint.rfind("o-", 0) != 0) return false;
    for (char c : endpoint)
        if (!std::strchr("o-0123456789abcdef", c) || c == '\0') return false;
    return true;
}

// For a long path, *directoryFD receives an open descriptor that the caller closes after bind or
// connect: the address goes through /proc/self/fd and resolves only while it is open. For a short
// path it stays -1. Without a directoryFD pointer a long path fails.
bool QMSOwnerAddress(const std::string &directory, const std::string &endpoint, struct sockaddr_un *address,
                     int *directoryFD) {
    if (directoryFD) *directoryFD = -1;
    if (directory.empty() || directory[0] != '/' || !QMSOwnerEndpointIsValid(endpoint)) return false;
    std::string path = ownerSocketPath(directory, endpoint);
    // The path and its terminating NUL must fit the address. A group container under a long home
    // folder does not: the kernel then resolves the folder through a descriptor instead.
    if (path.size() >= sizeof(address->sun_path)) {
        if (!directoryFD) return false;
        int fd = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        path = "/proc/self/fd/" + std::to_string(fd) + "/" + endpoint;
        if (path.size() >= sizeof(address->sun_path)) {
            ::close(fd);
            return false;
        }
        *directoryFD = fd;
    }
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, path.data(), path.size());
    return true;
}

int QMSOwnerSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

bool QMSOwnerAuthenticate(int socket, const std::string &requiredIdentifier, security::PeerIdentity *token) {
    auto identity = security::PeerIdentity::ofSocket(socket);
    if (!identity) return false;
    auto verified = security::verifyPeer(*identity, requiredIdentifier);
    if (!verified) {
        QMS_LOG_DEBUG("Tallowgate owner monitor event=handshake_failed stage=peer_signature status=%d",
                      static_cast<long>(verified.error().code));
        return false;
    }
    // Written only after the check has passed, so a failed call leaves the caller's token as it
    // was.
    if (token) *token = *identity;
    return true;
}

// ---- Server ----

std::shared_ptr<QMSProxyOwnerServer> QMSProxyOwnerServer::make(std::string directory) {
    // start() takes a weak pointer to the object for its timer, which works only when a shared
    // pointer owns it.
    return std::shared_ptr<QMSProxyOwnerServer>(new QMSProxyOwnerServer(std::move(directory)));
}

QMSProxyOwnerServer::QMSProxyOwnerServer(std::string directory)
    : directory_(std::move(directory)), queue_(DispatchQueue::serial("app.tallowgate.owner-heartbeat")) {
    // The random part is lowered to suit QMSOwnerEndpointIsValid(), which takes only lower-case
    // hex. Process 4660 gives a name like "o-1234-9f3c01de", well under the 40-character limit.
    std::string uuid = foundation::makeUUID().substr(0, 8);
    for (char &c : uuid)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    endpoint_ = foundation::QMSFormat("o-%x-%@", static_cast<long>(::getpid()), uuid);
}

QMSProxyOwnerServer::~QMSProxyOwnerServer() { closeEverything(); }

Dictionary QMSProxyOwnerServer::ownerConfiguration() const {
    return Dictionary{{QMSOwnerEndpointKey, Value(endpoint_)}, {QMSOwnerDirectoryKey, Value(directory_)}};
}

bool QMSProxyOwnerServer::isListening() const { return listener_.load() >= 0; }
int QMSProxyOwnerServer::clientCount() const { return clientCount_.load(); }
bool QMSProxyOwnerServer::isHoldingActivity() const { return activity_.load(); }

Expected<void> QMSProxyOwnerServer::start() {
    if (listener_.load() >= 0) return {};
    int failure = 0;
    bool ran = queue_.sync([&] {
        struct sockaddr_un address {};
        int directoryFD = -1;
        if (!QMSOwnerAddress(directory_, endpoint_, &address, &directoryFD)) {
            failure = ENAMETOOLONG;
            return;
        }
        const std::string path = ownerSocketPath(directory_, endpoint_);
        int fd = QMSOwnerSocket();
        if (fd < 0 || ::bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0) {
            // errno is saved before close can change it. A failed bind made no socket file, so
            // unlike the branch below nothing is unlinked: a file already at the path may belong
            // to another server.
            failure = errno;
            if (fd >= 0) ::close(fd);
            if (directoryFD >= 0) ::close(directoryFD);
            return;
        }
        if (directoryFD >= 0) ::close(directoryFD);
        // chmod comes before listen, so the file is already limited to its owner when the first
        // connection can succeed. It takes the full path, because the length limit of sun_path
        // does not apply to it and the directory descriptor is already closed.
        if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, QMSOwnerMaximumClients) != 0) {
            failure = errno;
            ::close(fd);
            ::unlink(path.c_str());
            return;
        }
        socketPath_ = path;
        listener_ = fd;
        timer_.emplace(queue_);
        std::weak_ptr<QMSProxyOwnerServer> weak = weak_from_this();
        timer_->setEventHandler([weak] {
            if (auto self = weak.lock()) self->tick();
        });
        timer_->schedule(0, kServerTickInterval, kServerTickLeeway);
        timer_->resume();
    });
    if (!ran) return Error::posix(EDEADLK, "the owner server cannot be started from its own queue");
    if (failure) return Error::posix(failure);
    return {};
}

void QMSProxyOwnerServer::stop() { queue_.sync([this] { closeEverything(); }); }

// Runs on the queue from stop(), and directly from the destructor, when no reference is left for a
// tick to take. The exchange makes the listener's close and unlink happen once per start, however
// often this is called.
void QMSProxyOwnerServer::closeEverything() {
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    for (auto &[fd, lastSeen] : clients_) ::close(fd);
    clients_.clear();
    clientCount_ = 0;
    activity_ = false;
    int fd = listener_.exchange(-1);
    if (fd >= 0) {
        ::close(fd);
        ::unlink(socketPath_.c_str());
    }
}

void QMSProxyOwnerServer::dropClient(int fd) {
    ::close(fd);
    clients_.erase(fd);
}

void QMSProxyOwnerServer::tick() {
    int listener = listener_.load();
    if (listener < 0) return;
    const double now = QMSOwnerClock();
    // At most QMSOwnerMaximumClients connections are taken per tick; others wait in the listen
    // backlog. One that comes when the table is full, or fails authentication, is closed at once.
    for (int i = 0; i < QMSOwnerMaximumClients; ++i) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        bool accepted = int(clients_.size()) < QMSOwnerMaximumClients && ::fcntl(fd, F_GETFL) != -1 &&
                        QMSOwnerAuthenticate(fd, security::kTransparentProxyIdentifier, nullptr);
        if (!accepted) {
            QMS_LOG_DEBUG("Tallowgate owner monitor event=handshake_failed stage=client_authentication");
            ::close(fd);
            continue;
        }
        clients_[fd] = now;
    }
    // The descriptors are copied first because dropClient() erases from clients_, which would
    // invalidate the iterator of a loop over the map itself.
    std::vector<int> fds;
    for (const auto &[fd, lastSeen] : clients_) fds.push_back(fd);
    for (int fd : fds) {
        char byte = 0;
        ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        if (n == 1) {
            // One byte is read per client and tick. A byte other than a ping, or an answer that
            // cannot be sent, ends the connection.
            if (byte == QMSOwnerPing && sendByte(fd, QMSOwnerAcknowledge)) clients_[fd] = now;
            else dropClient(fd);
        } else if (n == 0) {
            dropClient(fd);
        } else if (wouldBlock(errno)) {
            // Only an answered ping renews the time. A client last heard at 100 is dropped by the
            // first tick after 160; pings 5 seconds apart stay far from that.
            if (now - clients_[fd] > kClientIdleLimit) dropClient(fd);
        } else {
            dropClient(fd);
        }
    }
    clientCount_ = int(clients_.size());
    // The application keeps a process activity while the extension depends on its answers
    // (there is no idle-sleep assertion to take on Linux; the flag records the state).
    activity_ = !clients_.empty();
}

// ---- Watchdog ----

std::shared_ptr<QMSProxyOwnerWatchdog> QMSProxyOwnerWatchdog::make(const Dictionary &ownerConfiguration) {
    std::optional<std::string> directory;
    const Value *dir = ownerConfiguration.find(QMSOwnerDirectoryKey);
    // A folder that fails the check is left out rather than reported here: connectToOwner() then
    // fails, and start() completes with false.
    if (dir && dir->isString() && acceptableOwnerDirectory(*dir->asString())) directory = *dir->asString();
    return make(std::move(directory), ownerConfiguration.string(QMSOwnerEndpointKey));
}

std::shared_ptr<QMSProxyOwnerWatchdog> QMSProxyOwnerWatchdog::make(std::optional<std::string> directory,
                                                                   std::string endpoint) {
    return std::shared_ptr<QMSProxyOwnerWatchdog>(new QMSProxyOwnerWatchdog(std::move(directory), std::move(endpoint)));
}

QMSProxyOwnerWatchdog::QMSProxyOwnerWatchdog(std::optional<std::string> directory, std::string endpoint)
    : directory_(std::move(directory)),
      endpoint_(std::move(endpoint)),
      queue_(DispatchQueue::serial("app.tallowgate.owner-watchdog")) {}

QMSProxyOwnerWatchdog::~QMSProxyOwnerWatchdog() {
    if (timer_) timer_->cancel();
    closeSocket();
}

void QMSProxyOwnerWatchdog::closeSocket() {
    if (socketFD_ >= 0) ::close(socketFD_);
    socketFD_ = -1;
}

bool QMSProxyOwnerWatchdog::connectToOwner() {
    struct sockaddr_un address {};
    int directoryFD = -1;
    if (!directory_ || !QMSOwnerAddress(*directory_, endpoint_, &address, &directoryFD)) {
        QMS_LOG_DEBUG("Tallowgate owner monitor event=handshake_failed stage=endpoint_invalid");
        return false;
    }
    int fd = QMSOwnerSocket();
    if (fd < 0) {
        QMS_LOG_DEBUG("Tallowgate owner monitor event=handshake_failed stage=socket errno=%d", errno);
        if (directoryFD >= 0) ::close(directoryFD);
        return false;
    }
    int err = 0;
    int connected = ::connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address));
    // A Unix connect resolves the path at once, even when it then waits for the listener.
    if (directoryFD >= 0) ::close(directoryFD);
    if (connected != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            // Writable means only that the connect has finished. SO_ERROR holds the outcome and
            // overwrites err, with 0 for success.
            int r = waitFor(fd, POLLOUT, kConnectWaitMilliseconds);
            socklen_t length = sizeof(err);
            if (r == 0) err = ETIMEDOUT;
            else if (r < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
        }
    }
    if (err) {
        QMS_LOG_DEBUG("Tallowgate owner monitor event=handshake_failed stage=connect errno=%d", err);
        ::close(fd);
        return false;
    }
    security::PeerIdentity token;
    // The first authenticated owner is remembered, and a reconnect must reach that same process;
    // another process is refused even if it has the right identifier.
    bool accepted = QMSOwnerAuthenticate(fd, security::kApplicationIdentifier, &token) &&
                    (!ownerToken_ || ownerToken_->isSameProcess(token));
    if (!accepted) {
        QMS_LOG_DEBUG("Tallowgate owner monitor event=handshake_failed stage=owner_authentication");
        ::close(fd);
        return false;
    }
    ownerToken_ = token;
    closeSocket();
    socketFD_ = fd;
    return true;
}

void QMSProxyOwnerWatchdog::start(LossHandler lossHandler, std::function<void(bool)> completion) {
    auto self = shared_from_this();
    // The handshake blocks this queue, not the caller: up to 0.5 seconds for the connect and 2 for
    // the first reply. The completion is then called on the main queue.
    queue_.async([self, lossHandler = std::move(lossHandler), completion = std::move(completion)]() mutable {
        bool started = false;
        if (!self->stopped_ && self->connectToOwner()) {
            char reply = 0;
            bool replied = sendByte(self->socketFD_, QMSOwnerPing) &&
                           waitFor(self->socketFD_, POLLIN, kFirstReplyWaitMilliseconds) > 0 &&
                           ::recv(self->socketFD_, &reply, 1, MSG_DONTWAIT) == 1 && reply == QMSOwnerAcknowledge;
            if (replied && !self->stopped_) {
                // The loss handler is kept only now, so a failed start is reported through the
                // completion alone and not also as a loss.
                self->lossHandler_ = std::move(lossHandler);
                self->lastPing_ = self->lastReply_ = QMSOwnerClock();
                self->timer_.emplace(self->queue_);
                std::weak_ptr<QMSProxyOwnerWatchdog> weak = self;
                self->timer_->setEventHandler([weak] {
                    if (auto strong = weak.lock()) strong->tick();
                });
                self->timer_->schedule(kWatchdogTickInterval, kWatchdogTickInterval, kWatchdogTickLeeway);
                self->timer_->resume();
                started = true;
            } else if (!self->stopped_) {
                QMS_LOG_DEBUG("Tallowgate owner monitor event=handshake_failed stage=first_reply");
            }
        }
        if (!started) self->closeSocket();
        // stop() sets stopped_ at once, but its cleanup waits behind this block, so a stop during
        // the handshake turns the result to false here.
        bool result = started && !self->stopped_;
        if (completion) DispatchQueue::main().async([completion = std::move(completion), result] { completion(result); });
    });
}

void QMSProxyOwnerWatchdog::tick() {
    if (stopped_) return;
    const double now = QMSOwnerClock();
    if (ownerToken_) {
        bool missing = false, decided = false;
        auto info = security::PeerIdentity::ofProcess(ownerToken_->pid);
        if (info && ownerToken_->startTime != 0 && info->startTime != ownerToken_->startTime) {
            missing = decided = true;  // the process id now belongs to another process
        }
        // Signal 0 only tests for the process. Nothing but ESRCH counts as gone; EPERM, for
        // example, means that it exists.
        if (!decided) missing = ::kill(ownerToken_->pid, 0) != 0 && errno == ESRCH;
        // Two checks in a row are needed: gone, present, gone counts 1, 0, 1 and reports nothing,
        // while gone, gone reaches 2.
        missingChecks_ = missing ? missingChecks_ + 1 : 0;
    }
    if (missingChecks_ >= 2) return loseOwner(QMSOwnerLossProcessExited);
    // A broken connection is not a loss by itself: a tick without a socket tries to reconnect.
    // lastReply_ keeps its old value meanwhile, so reconnecting does not extend the time-out; only
    // an acknowledgement does.
    if (socketFD_ < 0) {
        (void)connectToOwner();
    } else {
        char buf[16];
        ssize_t n = ::recv(socketFD_, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
            for (ssize_t i = 0; i < n; ++i)
                if (buf[i] != QMSOwnerAcknowledge) return loseOwner(QMSOwnerLossProtocolInvalid);
            lastReply_ = now;
        } else if (n == 0 || !wouldBlock(errno)) {
            closeSocket();
        }
        // lastPing_ moves only when the byte was sent, so a failed ping is tried again on the next
        // tick.
        if (socketFD_ >= 0 && now - lastPing_ >= kPingInterval && sendByte(socketFD_, QMSOwnerPing)) lastPing_ = now;
    }
    if (now - lastReply_ >= timeout_) loseOwner(QMSOwnerLossHeartbeatTimeout);
}

void QMSProxyOwnerWatchdog::loseOwner(const std::string &reason) {
    // The handler is taken out first, so a loss is reported once. It is posted to the main queue
    // after the timer and the socket are gone.
    LossHandler handler = std::move(lossHandler_);
    lossHandler_ = nullptr;
    stopped_ = true;
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    closeSocket();
    if (handler) DispatchQueue::main().async([handler = std::move(handler), reason] { handler(reason); });
}

void QMSProxyOwnerWatchdog::stop() {
    stopped_ = true;
    // The block owns a reference, so the object lives until its timer and socket have been
    // released on the queue, even if the caller drops its own at once.
    auto self = shared_from_this();
    queue_.async([self] {
        self->lossHandler_ = nullptr;
        if (self->timer_) {
            self->timer_->cancel();
            self->timer_.reset();
        }
        self->closeSocket();
    });
}

#include "platform/netext/Interceptor.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <malloc.h>
#include <map>
#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Identifiers.h"
#include "platform/netext/FlowOwner.h"
#include "platform/netext/NetextLog.h"
#include "platform/system/SocketDiag.h"

namespace netext {

namespace {

// A UDP client that has sent nothing and been sent nothing for this long is let go.
constexpr int kUDPIdleSeconds = 120;
// A DNS client ends once every query it sent is answered; one whose query went unanswered waits
// no longer than a resolver waits before it asks again.
constexpr int kDNSIdleSeconds = 10;
// How many workers at most open new UDP clients' flows (each looks up the program and offers
// the flow): a burst of lookups waits its turn for them instead of taking a thread each. Each
// takes the next client waiting, so one whose offer is slow holds up no other.
constexpr size_t kUDPOpeners = 4;
// How long an opener with nothing to do waits for the next client before it ends.
constexpr int kOpenerLingerMilliseconds = 100;
// Datagrams taken from one socket per turn of the datagram loop, so that no socket starves the
// others.
constexpr int kDatagramsPerTurn = 64;
// Datagrams read from a listener by one receive, and the room for each.
constexpr size_t kListenerBatch = 8;
constexpr size_t kListenerSlot = 65536;
static_assert(kListenerSlot > kMaxDatagramSize);
// Tags of the datagram loop's epoll set. A UDP client's tag, in the answer loop's set, is its number.
constexpr std::uint64_t kWakeTag = 1ull << 62;
constexpr std::uint64_t kListenerTag = 1ull << 63;

socklen_t lengthOf(const sockaddr_storage &a) { return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A client on this machine that went away without its end reaching the listener (the reset its
// kernel sends for it leaves no socket of the user's, so the table never diverts it) acknowledges
// nothing again. When nothing was sent to it, the keep-alive probes find that out; when something
// was, the gone client's socket is found missing instead (ClientWatch). No bound on the time
// unacknowledged data may wait: a client that stops reading (a paused download, a stopped
// terminal) closes its window for as long as it likes and answers the probes of it. Set on the
// TCP listeners: every connection they accept inherits it, without calls of its own.
void watchClientEnds(int fd) {
    int one = 1, idle = 60, interval = 10, count = 3;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// How often the accepted connections are checked for a client that is gone.
constexpr double kClientCheckSeconds = 10;

// A TCP socket's addresses as the socket tables give them, one form for IPv4 and IPv4-mapped
// IPv6: its own address and port, then its peer's.
std::string connectionKey(const std::uint8_t local[16], std::uint16_t localPort, const std::uint8_t remote[16], std::uint16_t remotePort) {
    std::string key(36, '\0');
    std::memcpy(key.data(), local, 16);
    std::memcpy(key.data() + 16, &localPort, 2);
    std::memcpy(key.data() + 18, remote, 16);
    std::memcpy(key.data() + 34, &remotePort, 2);
    return key;
}

// The 16-byte (IPv6 or IPv4-mapped) form of an address, and its port in network order.
void mappedForm(const sockaddr_storage &address, std::uint8_t out[16], std::uint16_t &port) {
    std::memset(out, 0, 16);
    if (address.ss_family == AF_INET6) {
        const auto &a = reinterpret_cast<const sockaddr_in6 &>(address);
        std::memcpy(out, &a.sin6_addr, 16);
        port = a.sin6_port;
    } else {
        const auto &a = reinterpret_cast<const sockaddr_in &>(address);
        out[10] = out[11] = 0xff;
        std::memcpy(out + 12, &a.sin_addr, 4);
        port = a.sin_port;
    }
}

std::string connectionKey(const sockaddr_storage &local, const sockaddr_storage &remote) {
    std::uint8_t l[16], r[16];
    std::uint16_t lp = 0, rp = 0;
    mappedForm(local, l, lp);
    mappedForm(remote, r, rp);
    return connectionKey(l, lp, r, rp);
}

// The accepted connections, checked now and then for a client whose socket is gone: such a
// connection is ended as a reset would end it, and the flow over it (directly or through a
// provider) with it. A connection leaves the list once its own socket is gone.
class ClientWatch {
public:
    void add(const sockaddr_storage &client, const sockaddr_storage &destination) {
        std::lock_guard lock(mutex_);
        watched_.push_back({connectionKey(destination, client), connectionKey(client, destination), now()});
    }

    // Runs a check when one is due and none runs; returns at once (the check runs on queue).
    void checkIfDue(foundation::DispatchQueue &queue, const std::shared_ptr<void> &keepAlive) {
        {
            std::lock_guard lock(mutex_);
            if (checking_ || watched_.empty() || now() - lastCheck_ < kClientCheckSeconds) return;
            checking_ = true;
            lastCheck_ = now();
        }
        queue.async([this, keepAlive] {
            check();
            std::lock_guard lock(mutex_);
            checking_ = false;
        });
    }

private:
    struct Watched {
        std::string own;     // our accepted socket: the destination's address, the client's
        std::string client;  // the client's socket: the other way round
        double since;
    };
    struct Socket {
        std::uint8_t family;
        inet_diag_sockid id;
    };

    void check() {
        std::vector<Watched> due;
        const double started = now();
        {
            std::lock_guard lock(mutex_);
            for (const auto &w : watched_)
                if (started - w.since >= kClientCheckSeconds) due.push_back(w);
        }
        if (due.empty()) return;
        // Every TCP socket of this network namespace, in any state (a client's that closed in
        // order waits in TIME_WAIT and still counts).
        sys::SocketDiag diag;
        std::map<std::string, Socket> sockets;
        for (std::uint8_t family : {std::uint8_t(AF_INET), std::uint8_t(AF_INET6)}) {
            const bool complete = diag.dump(family, IPPROTO_TCP, 0, [&](const inet_diag_msg &m, const void *, int) {
                std::uint8_t local[16] = {}, remote[16] = {};
                if (m.idiag_family == AF_INET) {
                    local[10] = local[11] = remote[10] = remote[11] = 0xff;
                    std::memcpy(local + 12, m.id.idiag_src, 4);
                    std::memcpy(remote + 12, m.id.idiag_dst, 4);
                } else {
                    std::memcpy(local, m.id.idiag_src, 16);
                    std::memcpy(remote, m.id.idiag_dst, 16);
                }
                sockets[connectionKey(local, m.id.idiag_sport, remote, m.id.idiag_dport)] = Socket{m.idiag_family, m.id};
            });
            if (!complete) return;  // a partial list would take clients for gone
        }
        std::set<std::string> over;
        for (const auto &w : due) {
            auto own = sockets.find(w.own);
            if (own == sockets.end()) {
                over.insert(w.own);  // the flow ended
            } else if (!sockets.count(w.client)) {
                static std::atomic<bool> told{false};
                if (!diag.destroy(own->second.family, IPPROTO_TCP, own->second.id) && !told.exchange(true))
                    netextLog("WARN", "a connection whose client is gone could not be ended (the kernel's SOCK_DESTROY failed)");
                over.insert(w.own);
            }
        }
        std::lock_guard lock(mutex_);
        std::erase_if(watched_, [&](const Watched &w) { return over.count(w.own) > 0; });
    }

    std::mutex mutex_;
    std::vector<Watched> watched_;
    bool checking_ = false;
    double lastCheck_ = 0;
};

// A listening socket on the loopback address of family that accepts diverted traffic.
int transparentSocket(int family, int type) {
    // A listener never blocks in accept(): a connection that went away after poll() must not
    // hold the listening worker past stop().
    int fd = ::socket(family, type | SOCK_CLOEXEC | (type == SOCK_STREAM ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    interception::markOwnSocket(fd);  // accepted sockets inherit it: their packets are never diverted
    if (type == SOCK_STREAM) watchClientEnds(fd);
    bool ok;
    sockaddr_storage ss{};
    if (family == AF_INET) {
        ok = ::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one) == 0;
        if (type == SOCK_DGRAM) ok = ok && ::setsockopt(fd, SOL_IP, IP_RECVORIGDSTADDR, &one, sizeof one) == 0;
        auto &a = reinterpret_cast<sockaddr_in &>(ss);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
        ok = ::setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &one, sizeof one) == 0 &&
             ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0;
        if (type == SOCK_DGRAM) ok = ok && ::setsockopt(fd, SOL_IPV6, IPV6_RECVORIGDSTADDR, &one, sizeof one) == 0;
        auto &a = reinterpret_cast<sockaddr_in6 &>(ss);
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
    }
    if (!ok || ::bind(fd, reinterpret_cast<sockaddr *>(&ss), lengthOf(ss)) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 512) != 0)) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

std::uint16_t portOf(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return 0;
    return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(ss).sin6_port : reinterpret_cast<sockaddr_in &>(ss).sin_port);
}

bool isLoopback(const sockaddr_storage &address) {
    if (address.ss_family == AF_INET) return (ntohl(reinterpret_cast<const sockaddr_in &>(address).sin_addr.s_addr) >> 24) == 127;
    if (address.ss_family != AF_INET6) return false;
    const in6_addr &a = reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
}

// A socket that sends as if from `from` (an address of another host, or of this one), bound to
// it with IP_TRANSPARENT; -1 when it cannot be had.
int answerSocket(const sockaddr_storage &from) {
    int fd = ::socket(from.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (from.ss_family == AF_INET) ::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one);
    else ::setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &one, sizeof one);
    interception::markOwnSocket(fd);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&from), lengthOf(from)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends one datagram to client as if from `from` (the address the client sent to), from a
// socket of its own.
void sendFrom(const sockaddr_storage &from, const sockaddr_storage &client, const void *data, size_t size) {
    int fd = answerSocket(from);
    if (fd < 0) return;
    ::sendto(fd, data, size, 0, reinterpret_cast<const sockaddr *>(&client), lengthOf(client));
    ::close(fd);
}

// Whether address is one of this machine's own (a socket may be bound to it without
// IP_TRANSPARENT), where a program of this machine may be the server.
bool isOwnAddress(const sockaddr_storage &address) {
    if (isLoopback(address)) return true;
    int fd = ::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    sockaddr_storage any = address;
    if (any.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6 &>(any).sin6_port = 0;
    else reinterpret_cast<sockaddr_in &>(any).sin_port = 0;
    const bool own = ::bind(fd, reinterpret_cast<const sockaddr *>(&any), lengthOf(any)) == 0 || errno != EADDRNOTAVAIL;
    ::close(fd);
    return own;
}

// The sockets that answers leave from, kept per address answered from while they are in use,
// so that a burst of lookups to one server costs no socket per answer. Only for addresses of
// other hosts: a socket kept bound to an address and port of this machine (a resolver on
// 127.0.0.53) would take datagrams sent to that server, so answers from there leave from a
// socket of their own each. Used by one thread.
class AnswerSockets {
public:
    ~AnswerSockets() { closeIdle(-1); }

    void send(const sockaddr_storage &from, const sockaddr_storage &client, const void *data, size_t size) {
        const std::string key(reinterpret_cast<const char *>(&from), lengthOf(from));
        auto it = kept_.find(key);
        if (it == kept_.end()) {
            if (kept_.size() >= kCapacity) return sendFrom(from, client, data, size);
            // An address of ours is noted as such (no socket), so that it is asked once a while.
            int fd = -1;
            if (!isOwnAddress(from)) {
                if ((fd = answerSocket(from)) < 0) return;
                // Nothing is read from it: what arrives (nothing should) is kept to the minimum.
                int smallest = 1;
                ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
            }
            it = kept_.emplace(key, Kept{fd, 0}).first;
        }
        it->second.lastUse = now();
        if (it->second.fd < 0) return sendFrom(from, client, data, size);
        if (::sendto(it->second.fd, data, size, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&client), lengthOf(client)) < 0 &&
            errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) {
            // The address may have become one of ours, or gone from the routes: asked again next time.
            ::close(it->second.fd);
            kept_.erase(it);
        }
    }

    // Closes the sockets unused for idleSeconds (all when negative).
    void closeIdle(double idleSeconds) {
        const double t = now();
        for (auto it = kept_.begin(); it != kept_.end();) {
            if (idleSeconds < 0 || t - it->second.lastUse > idleSeconds) {
                if (it->second.fd >= 0) ::close(it->second.fd);
                it = kept_.erase(it);
            } else {
                ++it;
            }
        }
    }

private:
    static constexpr size_t kCapacity = 16;
    struct Kept {
        int fd;
        double lastUse;
    };
    std::map<std::string, Kept> kept_;
};

// Ends a TCP connection with a reset, as a refused connection would.
void resetAndClose(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

// Waits until a send to fd may go on (or would fail at once).
void waitWritable(int fd) {
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {}
}

// A socket connecting to destination (non-blocking, with our mark so it is never diverted); -1
// when the connection cannot even begin.
int beginConnect(const sockaddr_storage &destination) {
    int fd = ::socket(destination.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    interception::markOwnSocket(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&destination), lengthOf(destination)) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the connection fd began, once it may be written to, was made (no error noted on it).
bool connectionMade(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// Whether the connection fd began has been made (waits for it).
bool finishConnect(int fd) {
    waitWritable(fd);
    return connectionMade(fd);
}

// Notes that a descriptor could not be had (error: its errno): the first time at ERROR in the
// log, and every time for the Proxy tab, which says so for a while.
void noteDescriptorShortage(int error) {
    if (error != EMFILE && error != ENFILE) return;
    interception::noteOutOfDescriptors();
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true))
        netextLog("ERROR", "the extension ran out of file descriptors (%s): connections and lookups are refused until some end",
                  std::strerror(error));
}

std::uint16_t portOfAddress(const sockaddr_storage &address) {
    return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 &>(address).sin6_port
                                               : reinterpret_cast<const sockaddr_in &>(address).sin_port);
}

}  // namespace

void relayStreams(int a, int b, const std::function<void()> &beforeAnswer) {
    // What arrives is passed on at once: the sender chose how to group its writes, and the relay
    // adds no wait for an acknowledgement of its own (Nagle).
    int one = 1;
    for (int fd : {a, b}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    bool open[2] = {true, true};
    // One buffer per thread: the workers that relay are kept for the next flows, so a flow
    // costs no allocation of its own.
    constexpr size_t kBufferSize = 64 * 1024;
    static thread_local std::unique_ptr<char[]> buffer;
    if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
    char *const buf = buffer.get();
    bool beforeAnswerDue = bool(beforeAnswer);
    auto runBeforeAnswer = [&] {
        if (!beforeAnswerDue) return;
        beforeAnswerDue = false;
        beforeAnswer();
    };
    while (open[0] || open[1]) {
        for (int i = 0; i < 2; ++i) p[i].events = open[i] ? POLLIN : 0;
        // While beforeAnswer is due the relay only looks: it runs then rather than wait.
        const int ready = ::poll(p, 2, beforeAnswerDue ? 0 : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) {
            runBeforeAnswer();
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (!open[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (i == 1) runBeforeAnswer();
            int from = p[i].fd, dest = p[1 - i].fd;
            // Either end may be non-blocking (a flow made of a descriptor shares its file status).
            ssize_t n = ::recv(from, buf, kBufferSize, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n <= 0) {
                open[i] = false;
                ::shutdown(dest, SHUT_WR);
                continue;
            }
            for (ssize_t off = 0; off < n;) {
                ssize_t w = ::send(dest, buf + off, size_t(n - off), MSG_NOSIGNAL);
                if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                    if (errno != EINTR) waitWritable(dest);
                    continue;
                }
                if (w <= 0) {
                    open[0] = open[1] = false;
                    break;
                }
                off += w;
            }
            // The far end's answer to what was passed on takes a while.
            runBeforeAnswer();
        }
    }
    runBeforeAnswer();
}

Endpoint endpointOfAddress(const sockaddr_storage &address) {
    char host[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (address.ss_family == AF_INET) {
        auto &a = reinterpret_cast<const sockaddr_in &>(address);
        ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
        port = ntohs(a.sin_port);
    } else if (address.ss_family == AF_INET6) {
        auto &a = reinterpret_cast<const sockaddr_in6 &>(address);
        ::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
        port = ntohs(a.sin6_port);
    } else {
        return Endpoint{};
    }
    return Endpoint::host(host, std::to_string(port));
}

std::optional<sockaddr_storage> addressOfEndpoint(const Endpoint &endpoint) {
    if (!endpoint.isHostEndpoint()) return std::nullopt;
    int port = endpoint.portNumber();
    if (port <= 0 && endpoint.port() != "0") return std::nullopt;
    sockaddr_storage ss{};
    auto &a4 = reinterpret_cast<sockaddr_in &>(ss);
    auto &a6 = reinterpret_cast<sockaddr_in6 &>(ss);
    if (::inet_pton(AF_INET, endpoint.hostname().c_str(), &a4.sin_addr) == 1) {
        a4.sin_family = AF_INET;
        a4.sin_port = htons(std::uint16_t(port));
        return ss;
    }
    ss = {};
    if (::inet_pton(AF_INET6, endpoint.hostname().c_str(), &a6.sin6_addr) == 1) {
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(std::uint16_t(port));
        return ss;
    }
    return std::nullopt;
}

// One UDP client address: its datagrams go to a provider's flow (frames on our socket pair end)
// or directly (a socket of ours), until it has been idle for a while. Until its flow is made
// (its program looked up and the flow offered, on a worker) its datagrams wait in `early`.
// The descriptor is closed with the last reference: the datagram loop never writes to a number
// that another socket may have been given in the meantime.
struct UDPClient {
    // Fixed before the client is shared.
    std::string key;
    sockaddr_storage source{};            // the client's address
    sockaddr_storage firstDestination{};  // where its first datagram went
    bool dns = false;                     // a DNS client (its first datagram went to port 53)
    std::uint64_t tag = 0;                // its number in the datagram loop's set, once watched
    std::mutex mutex;
    int fd = -1;                              // guarded by mutex until ready
    bool ready = false;                       // guarded by mutex
    bool direct = false;                      // set before ready
    struct Early {
        foundation::Data data;
        sockaddr_storage destination;
    };
    std::vector<Early> early;                 // guarded by mutex
    std::atomic<std::uint64_t> socket{0};     // the client's socket (inode), when found
    std::atomic<double> lastActivity{0};
    std::atomic<bool> ended{false};
    std::atomic<int> unanswered{0};           // datagrams passed on less answers carried back
    std::atomic<bool> inSet{false};           // in the answer loop's set
    std::atomic<bool> unwatched{false};       // let go by unwatch
    UDPClient() = default;
    UDPClient(const UDPClient &) = delete;
    UDPClient &operator=(const UDPClient &) = delete;
    ~UDPClient() {
        if (fd >= 0) ::close(fd);
    }
};

// Datagrams kept for a client whose flow is being made; more are dropped, as a full flow's are.
constexpr size_t kEarlyDatagrams = 32;
// A client quiet for this long has its socket looked up again before its next datagram: the
// program may have ended and another one been given the same address and port (a stream of
// datagrams is not slowed by a look-up each). DNS queries are looked up each time: a lookup is
// decided by its program's rules.
constexpr double kRecheckAfterSeconds = 0.05;

struct Interceptor::State {
    Offer offer;
    OwnerLookup owner;
    DirectFlows direct;
    int tcp4 = -1, tcp6 = -1, udp4 = -1, udp6 = -1;
    std::string ipv6Problem;  // why there are no IPv6 listeners
    int wake[2] = {-1, -1};  // written to when the listeners close
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::map<int, int> waiting;  // TCP listeners' turns queued or waiting, per listener (guarded by mutex)
    std::condition_variable listeningEnded;
    std::map<std::string, std::shared_ptr<UDPClient>> clients;
    // The datagram loop's epoll set (the UDP listeners and the wake pipe), and the answer loop's
    // (every UDP client's socket); the clients it watches by their tags (guarded by watchMutex).
    // Two threads, so that the lookups arriving are read while the answers of earlier ones are
    // carried back.
    int datagramEvents = -1;
    int answerEvents = -1;
    std::mutex watchMutex;
    std::map<std::uint64_t, std::shared_ptr<UDPClient>> watched;
    std::uint64_t nextTag = 1;       // guarded by watchMutex
    size_t endedSinceTrim = 0;       // clients ended since memory was last given back (watchMutex)
    bool listenersReleased = false;  // guarded by watchMutex
    std::condition_variable released;
    // New UDP clients waiting for an opener, and the openers at work (guarded by openMutex).
    std::mutex openMutex;
    std::deque<std::shared_ptr<UDPClient>> waitingToOpen;
    size_t openersAtWork = 0;
    size_t idleOpeners = 0;  // of those at work, the ones waiting for the next client
    std::condition_variable openWork;
    // Runs the TCP listeners' turns, each connection and each UDP client's answers: its workers
    // are kept for the next flows instead of a thread started per flow, and it never makes a flow
    // wait for another.
    foundation::DispatchQueue flows = foundation::DispatchQueue::concurrent("netext.interception");
    ClientWatch clientWatch;

    ~State() {
        for (int fd : wake)
            if (fd >= 0) ::close(fd);
        for (int fd : {datagramEvents, answerEvents})
            if (fd >= 0) ::close(fd);
    }

    // The flow's metadata; socket: the client's socket, when found (findFlowSocket).
    FlowMetadata metadata(const std::optional<FlowSocket> &socket) {
        FlowMetadata m = owner && socket ? owner(*socket) : FlowMetadata{};
        if (m.flowIdentifier.empty()) m.flowIdentifier = foundation::makeUUID();
        return m;
    }

    // Workers wait for each TCP listener's next connection, which wakes one of them; that one
    // serves it on the thread its arrival woke. A second waiting worker keeps the next
    // connection from waiting while the first is busy, so the waiting is handed to a new worker
    // only when none is left, and a worker goes back to waiting after its connection while
    // fewer than kWaitingWorkers wait.
    static constexpr int kWaitingWorkers = 2;

    // Whether no worker waits for or is about to wait for a connection (mutex held).
    bool noneListening() const {
        return std::ranges::all_of(waiting, [](const auto &entry) { return entry.second == 0; });
    }

    void listenOn(int listener) {
        {
            std::lock_guard lock(mutex);
            ++waiting[listener];
        }
        flows.async([self = selfRef(), listener] { self->listenTurn(listener); });
    }

    void listenTurn(int listener) {
        // Its own epoll set, so that a connection wakes one waiting worker only (exclusive).
        int events = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event connection{EPOLLIN | EPOLLEXCLUSIVE, {.fd = listener}}, stopped{EPOLLIN, {.fd = wake[0]}};
        if (events >= 0 && (::epoll_ctl(events, EPOLL_CTL_ADD, listener, &connection) != 0 ||
                            ::epoll_ctl(events, EPOLL_CTL_ADD, wake[0], &stopped) != 0)) {
            ::close(events);
            events = -1;  // then every waiting worker is woken, and all but one go back to waiting
        }
        for (;;) {
            const int client = nextConnection(events, listener);
            bool handOn;
            {
                std::lock_guard lock(mutex);
                handOn = --waiting[listener] == 0 && client >= 0 && !stopping;
            }
            listeningEnded.notify_all();
            if (client < 0) break;
            if (handOn) listenOn(listener);
            serveConnection(client);
            std::lock_guard lock(mutex);
            if (stopping || waiting[listener] >= kWaitingWorkers) break;
            ++waiting[listener];
        }
        if (events >= 0) ::close(events);
    }

    // The next connection on listener, accepted; -1 once the listeners close. events: the
    // worker's epoll set (-1: none, poll instead).
    int nextConnection(int events, int listener) {
        for (;;) {
            bool stopped = false;
            if (events >= 0) {
                epoll_event ready[2];
                const int n = ::epoll_wait(events, ready, 2, -1);
                if (n < 0 && errno != EINTR) return -1;
                for (int i = 0; i < n; ++i) stopped = stopped || ready[i].data.fd == wake[0];
            } else {
                pollfd p[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
                if (::poll(p, 2, -1) < 0 && errno != EINTR) return -1;
                stopped = p[1].revents & POLLIN;
            }
            if (stopped || stopping) return -1;
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) return client;
            // Out of descriptors or memory: the connection waits in the backlog a moment
            // instead of this worker spinning on it. (EAGAIN: another worker took it.)
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                noteDescriptorShortage(errno);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }

    std::shared_ptr<State> selfRef();
    std::weak_ptr<State> weakSelf;

    void serveConnection(int client) {
        sockaddr_storage peer{}, destination{};
        socklen_t pl = sizeof peer, dl = sizeof destination;
        if (::getpeername(client, reinterpret_cast<sockaddr *>(&peer), &pl) != 0 ||
            ::getsockname(client, reinterpret_cast<sockaddr *>(&destination), &dl) != 0) {
            ::close(client);
            return;
        }
        if (refused(destination)) {
            resetAndClose(client);
            return;
        }
        clientWatch.add(peer, destination);
        const Endpoint remote = endpointOfAddress(destination);
        // A flow that goes directly whatever its program has its connection begun at once, while
        // its program is looked up; it is decided with that before a byte goes either way (the
        // rules may have changed in between: a flow decided otherwise is offered, and the
        // connection begun is reset).
        int upstream = direct.ahead && direct.ahead(remote) ? beginConnect(destination) : -1;
        const FlowMetadata flowMetadata = metadata(owner ? findFlowSocket(IPPROTO_TCP, peer, destination) : std::nullopt);
        if (!direct.decide || !direct.decide(remote, flowMetadata)) {
            if (upstream >= 0) {
                resetAndClose(upstream);
                upstream = -1;
            }
            int copy = ::fcntl(client, F_DUPFD_CLOEXEC, 0);
            if (copy >= 0 && offer(false, remote, copy, flowMetadata)) {
                ::close(client);  // the provider holds its own copy
                return;
            }
        }
        if (upstream < 0) upstream = beginConnect(destination);
        if (upstream < 0 || !finishConnect(upstream)) {
            if (upstream >= 0) ::close(upstream);
            resetAndClose(client);
            return;
        }
        relayStreams(client, upstream);
        ::close(client);
        ::close(upstream);
    }

    // Reads the UDP listeners on one thread: their datagrams go to their clients' flows. Once the
    // listeners close (stop) it lets them go and ends.
    void datagramLoop() {
        // Not cleared: only what arrives is written and read.
        std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kListenerBatch * kListenerSlot]);
        for (;;) {
            epoll_event ready[8];
            const int n = ::epoll_wait(datagramEvents, ready, 8, -1);
            if (n < 0 && errno != EINTR) break;
            bool stopped = false;
            for (int i = 0; i < n; ++i) {
                const std::uint64_t tag = ready[i].data.u64;
                if (tag == kWakeTag) stopped = true;
                else if (!stopped && (tag & kListenerTag)) receiveDatagrams(int(tag & 0xffffffffu), buf.get());
            }
            if (stopped || stopping) break;
        }
        releaseListeners();
    }

    // Carries the clients' answers back to them and ends idle clients, on a thread of its own.
    // It outlives stop() while clients it serves have not ended.
    void answerLoop() {
        std::vector<std::uint8_t> buf(kMaxDatagramSize + 600);
        double lastSweep = now();
        AnswerSockets answers;
        for (;;) {
            epoll_event ready[64];
            const int n = ::epoll_wait(answerEvents, ready, 64, 1000);
            if (n < 0 && errno != EINTR) break;
            for (int i = 0; i < n; ++i) carryAnswers(ready[i].data.u64, buf, answers);
            if (now() - lastSweep >= 1) {
                lastSweep = now();
                sweepIdleClients();
                answers.closeIdle(kDNSIdleSeconds);
                clientWatch.checkIfDue(flows, selfRef());
            }
            if (stopping) {
                bool released;
                {
                    std::lock_guard lock(watchMutex);
                    released = listenersReleased;
                }
                std::lock_guard lock(mutex);
                if (released && clients.empty()) break;
            }
        }
    }

    // The datagram loop no longer reads the listeners (or the wake pipe): stop may close them.
    void releaseListeners() {
        std::lock_guard once(watchMutex);
        if (listenersReleased) return;
        for (int fd : {wake[0], udp4, udp6})
            if (fd >= 0) (void)::epoll_ctl(datagramEvents, EPOLL_CTL_DEL, fd, nullptr);
        listenersReleased = true;
        released.notify_all();
    }

    // Takes what waits on a UDP listener and passes each datagram to its client, several at a
    // time.
    void receiveDatagrams(int sock, std::uint8_t *buf) {
        struct Slot {
            sockaddr_storage from;
            char control[256];
            iovec iov;
        };
        Slot slots[kListenerBatch];
        mmsghdr messages[kListenerBatch];
        for (int taken = 0; taken < kDatagramsPerTurn;) {
            for (size_t k = 0; k < kListenerBatch; ++k) {
                slots[k].iov = {buf + k * kListenerSlot, kMaxDatagramSize + 1};
                messages[k] = {};
                messages[k].msg_hdr.msg_name = &slots[k].from;
                messages[k].msg_hdr.msg_namelen = sizeof slots[k].from;
                messages[k].msg_hdr.msg_iov = &slots[k].iov;
                messages[k].msg_hdr.msg_iovlen = 1;
                messages[k].msg_hdr.msg_control = slots[k].control;
                messages[k].msg_hdr.msg_controllen = sizeof slots[k].control;
            }
            const int n = ::recvmmsg(sock, messages, kListenerBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0) return;
            for (int k = 0; k < n; ++k) {
                sockaddr_storage destination{};
                bool found = false;
                msghdr &msg = messages[k].msg_hdr;
                for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                    if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR) ||
                        (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR)) {
                        std::memcpy(&destination, CMSG_DATA(c), std::min<size_t>(c->cmsg_len - CMSG_LEN(0), sizeof destination));
                        found = true;
                    }
                }
                if (found) datagram(slots[k].from, destination, buf + size_t(k) * kListenerSlot, messages[k].msg_len);
            }
            taken += n;
            if (n < int(kListenerBatch)) return;  // the listener is empty
        }
    }

    // Carries a watched client's answers back to it (as if from where it sent to); ends it when
    // its flow ended or, for a DNS client, once every query is answered.
    void carryAnswers(std::uint64_t tag, std::vector<std::uint8_t> &in, AnswerSockets &answers) {
        std::shared_ptr<UDPClient> client;
        {
            std::lock_guard lock(watchMutex);
            auto it = watched.find(tag);
            if (it == watched.end()) return;
            client = it->second;
        }
        bool finished = false;
        for (int taken = 0; taken < kDatagramsPerTurn && !finished; ++taken) {
            sockaddr_storage from{};
            socklen_t fromLen = sizeof from;
            ssize_t r = ::recvfrom(client->fd, in.data(), in.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fromLen);
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
            if (r <= 0 && !client->direct) {
                finished = true;  // the provider ended the flow
                break;
            }
            if (r < 0) break;  // an error a direct socket reports (a refusal over there): nothing to carry
            client->lastActivity = now();
            if (client->direct) {
                answers.send(from, client->source, in.data(), size_t(r));
            } else if (auto frame = decodeDatagramFrame(in.data(), size_t(r))) {
                auto origin = addressOfEndpoint(frame->second);
                answers.send(origin ? *origin : client->firstDestination, client->source, frame->first.data(), frame->first.size());
            } else {
                continue;
            }
            if (client->dns) {
                // Ended under its lock, so that a query arriving meanwhile is either counted
                // before (and its answer awaited) or goes to a new client.
                std::lock_guard lock(client->mutex);
                if (--client->unanswered <= 0) {
                    client->ended = true;
                    finished = true;
                }
            }
        }
        if (finished) unwatch(client);
    }

    static double idleLimit(const UDPClient &client) { return client.dns ? kDNSIdleSeconds : kUDPIdleSeconds; }

    // Ends the clients that have been idle too long; gives memory back after a burst.
    void sweepIdleClients() {
        std::vector<std::shared_ptr<UDPClient>> idle;
        {
            std::lock_guard lock(watchMutex);
            const double t = now();
            for (auto &[tag, client] : watched)
                if (t - client->lastActivity > idleLimit(*client)) idle.push_back(client);
        }
        for (auto &client : idle) {
            {
                // Still idle once nothing can be delivered to it: a datagram that came meanwhile
                // keeps it.
                std::lock_guard lock(client->mutex);
                if (now() - client->lastActivity <= idleLimit(*client)) continue;
                client->ended = true;
            }
            unwatch(client);
        }
        // A burst of lookups leaves the allocator's free lists large: they go back to the
        // system once the burst is over.
        bool trim = false;
        {
            std::lock_guard lock(watchMutex);
            trim = endedSinceTrim >= 512 && watched.size() < 16;
            if (trim) endedSinceTrim = 0;
        }
        if (trim) ::malloc_trim(0);
    }

    // Adds a client whose flow is made to the answer loop's set; false when it cannot be
    // watched (then it ends). The set is changed outside watchMutex, which the answer loop takes
    // for every answer: a client is known before it is watched, so its first answer finds it, and
    // it stays known until it is no longer watched, so no answer of a client that has ended is
    // left waiting in the set unread. Its descriptor is open as long as the client is referenced.
    bool watch(const std::shared_ptr<UDPClient> &client) {
        {
            std::lock_guard lock(watchMutex);
            client->tag = nextTag++;
            watched[client->tag] = client;
        }
        epoll_event e{EPOLLIN, {.u64 = client->tag}};
        if (::epoll_ctl(answerEvents, EPOLL_CTL_ADD, client->fd, &e) == 0) {
            client->inSet = true;
            if (!client->unwatched) return true;
            // Let go meanwhile (its address is another socket's now): out of the set again.
            if (client->inSet.exchange(false)) (void)::epoll_ctl(answerEvents, EPOLL_CTL_DEL, client->fd, nullptr);
            return true;
        }
        std::lock_guard lock(watchMutex);
        watched.erase(client->tag);
        return false;
    }

    void unwatch(const std::shared_ptr<UDPClient> &client) {
        bool wasWatched;
        {
            std::lock_guard lock(watchMutex);
            wasWatched = watched.erase(client->tag) > 0;
            if (wasWatched) ++endedSinceTrim;
        }
        if (wasWatched) {
            client->unwatched = true;
            if (client->inSet.exchange(false)) (void)::epoll_ctl(answerEvents, EPOLL_CTL_DEL, client->fd, nullptr);
        }
        endClient(client, client->key);
        // The descriptor closes with the last reference (a datagram on its way may hold one).
    }

    // Whether a flow to destination is refused. The table diverts loopback only for DNS, and
    // the listeners themselves are on loopback: anything else that reaches them there was sent
    // to them, and offered or let go directly it would come back to them, hop after hop.
    static bool refused(const sockaddr_storage &destination) { return isLoopback(destination) && portOfAddress(destination) != 53; }

    // Every call on the datagram loop's side returns at once: a client whose flow is still being
    // made keeps the datagram, one whose flow does not take it now (full) loses it, as UDP may.
    void datagram(const sockaddr_storage &from, const sockaddr_storage &destination, const std::uint8_t *data, size_t size) {
        if (refused(destination)) return;
        std::string key(reinterpret_cast<const char *>(&from), lengthOf(from));
        std::shared_ptr<UDPClient> client;
        {
            std::lock_guard lock(mutex);
            auto it = clients.find(key);
            if (it != clients.end() && !it->second->ended) client = it->second;
        }
        if (client && client->socket != 0 && (portOfAddress(destination) == 53 || now() - client->lastActivity > kRecheckAfterSeconds)) {
            // Another socket at the same address (the program ended and its port was given to
            // another one) is another program's flow.
            auto socket = findFlowSocket(IPPROTO_UDP, from, destination);
            if (socket && socket->inode != client->socket) {
                unwatch(client);
                client.reset();
            }
        }
        if (!client) return newClient(key, from, destination, data, size);
        client->lastActivity = now();
        {
            std::lock_guard lock(client->mutex);
            // Delivered only to a client that has not ended: the answer loop may have ended it
            // since it was found (its last query answered), and would never read this one's answer.
            if (!client->ended) {
                if (!client->ready) {
                    if (client->early.size() < kEarlyDatagrams) client->early.push_back({foundation::Data(data, data + size), destination});
                    return;
                }
                deliver(*client, destination, data, size);
                return;
            }
        }
        // Its next query is a new client's (the same address, a flow of its own).
        newClient(key, from, destination, data, size);
    }

    // A client for the datagrams from `from`, with this first one; its flow is made by an opener.
    void newClient(const std::string &key, const sockaddr_storage &from, const sockaddr_storage &destination,
                   const std::uint8_t *data, size_t size) {
        auto client = std::make_shared<UDPClient>();
        client->key = key;
        client->source = from;
        client->firstDestination = destination;
        client->dns = portOfAddress(destination) == 53;
        client->lastActivity = now();
        client->early.push_back({foundation::Data(data, data + size), destination});
        {
            std::lock_guard lock(mutex);
            clients[key] = client;
        }
        open(client);
    }

    // Passes one datagram on without waiting (client's mutex held, its flow made).
    static void deliver(UDPClient &client, const sockaddr_storage &destination, const std::uint8_t *data, size_t size) {
        ssize_t sent;
        if (client.direct) {
            sent = ::sendto(client.fd, data, size, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&destination), lengthOf(destination));
        } else {
            foundation::Data frame = encodeDatagramFrame(foundation::Data(data, data + size), endpointOfAddress(destination));
            sent = ::send(client.fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        if (sent >= 0) ++client.unanswered;
    }

    void endClient(const std::shared_ptr<UDPClient> &client, const std::string &key) {
        {
            std::lock_guard lock(client->mutex);
            client->ended = true;
        }
        std::lock_guard lock(mutex);
        auto it = clients.find(key);
        if (it != clients.end() && it->second == client) clients.erase(it);
    }

    // Has the client's flow made by an opener: one that waits for work, else a new one while
    // fewer than kUDPOpeners work, else the first that is done with its client. An idle opener
    // counts for one waiting client only: clients that come in a burst, before the woken opener
    // has taken its own, get openers of their own rather than all waiting behind that one
    // (whose offer may be slow).
    void open(std::shared_ptr<UDPClient> client) {
        {
            std::lock_guard lock(openMutex);
            waitingToOpen.push_back(std::move(client));
            if (waitingToOpen.size() <= idleOpeners) {
                openWork.notify_one();
                return;
            }
            if (idleOpeners > 0) openWork.notify_one();
            if (openersAtWork >= kUDPOpeners) return;
            ++openersAtWork;
        }
        flows.async([self = selfRef()] { self->openWaitingClients(); });
    }

    // An opener's work: the clients waiting, one after another. It waits a moment for the next
    // one before it ends, so that a burst of lookups is served by the same few workers.
    void openWaitingClients() {
        for (;;) {
            std::shared_ptr<UDPClient> client;
            {
                std::unique_lock lock(openMutex);
                if (waitingToOpen.empty()) {
                    ++idleOpeners;
                    openWork.wait_for(lock, std::chrono::milliseconds(kOpenerLingerMilliseconds), [&] { return !waitingToOpen.empty(); });
                    --idleOpeners;
                }
                if (waitingToOpen.empty()) {
                    --openersAtWork;
                    return;
                }
                client = std::move(waitingToOpen.front());
                waitingToOpen.pop_front();
            }
            openClient(std::move(client));
        }
    }

    // Makes a new client's flow (its program looked up, the flow offered, or a socket of ours
    // when no provider takes it), passes on what came meanwhile, then has the datagram loop carry
    // its answers. Runs on one of the openers.
    void openClient(std::shared_ptr<UDPClient> client) {
        const sockaddr_storage &from = client->source, &destination = client->firstDestination;
        const std::optional<FlowSocket> socket = findFlowSocket(IPPROTO_UDP, from, destination);
        if (socket) client->socket = socket->inode;
        int fd = -1;
        bool isDirect = false;
        size_t passedOn = 0;  // of the early datagrams, those already in the flow when it is offered
        int pair[2];
        // Neither end waits: ours is sent and read without waiting, and so is the flow's.
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) == 0) {
            // What came so far is handed to the flow as it is made, as read already: a provider
            // that reads at once finds it there, without waiting to be woken for it, and without
            // a trip through the socket pair.
            std::vector<foundation::Data> first;
            std::vector<Endpoint> firstFor;
            {
                std::lock_guard lock(client->mutex);
                for (const auto &early : client->early) {
                    first.push_back(early.data);
                    firstFor.push_back(endpointOfAddress(early.destination));
                }
            }
            const size_t handed = first.size();
            const FlowMetadata flowMetadata = metadata(socket);
            bool took;
            {
                FlowFirstDatagrams firstDatagrams(pair[1], std::move(first), std::move(firstFor));
                {
                    // The flow's first read and answer run here once the offer has returned.
                    FlowWorkAfterOffer afterOffer;
                    took = offer(true, endpointOfAddress(destination), pair[1], flowMetadata);
                }
                if (took && firstDatagrams.taken()) passedOn = handed;
            }
            if (took) fd = pair[0];
            else {
                ::close(pair[0]);
                passedOn = 0;  // they go directly instead
            }
        } else {
            noteDescriptorShortage(errno);
        }
        if (fd < 0 && (fd = ::socket(destination.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) >= 0) {
            interception::markOwnSocket(fd);
            isDirect = true;
        } else if (fd < 0) {
            noteDescriptorShortage(errno);
        }
        {
            std::lock_guard lock(client->mutex);
            client->fd = fd;
            client->direct = isDirect;
            client->ready = true;
            client->unanswered += int(passedOn);
            if (fd >= 0)
                for (size_t i = passedOn; i < client->early.size(); ++i)
                    deliver(*client, client->early[i].destination, client->early[i].data.data(), client->early[i].data.size());
            client->early.clear();
            client->early.shrink_to_fit();
        }
        // A client ended meanwhile (its address is another socket's now) is not watched.
        if (fd < 0 || client->ended || !watch(client)) endClient(client, client->key);
    }
};

std::shared_ptr<Interceptor::State> Interceptor::State::selfRef() { return weakSelf.lock(); }

foundation::Expected<std::shared_ptr<Interceptor>> Interceptor::start(Offer offer, OwnerLookup owner, DirectFlows direct) {
    auto state = std::make_shared<State>();
    state->weakSelf = state;
    state->offer = std::move(offer);
    state->owner = std::move(owner);
    state->direct = std::move(direct);
    state->tcp4 = transparentSocket(AF_INET, SOCK_STREAM);
    if (state->tcp4 < 0) return foundation::Error::posix(errno, "Cannot open the transparent listener (CAP_NET_ADMIN is needed).");
    state->udp4 = transparentSocket(AF_INET, SOCK_DGRAM);
    if (state->udp4 < 0 || ::pipe2(state->wake, O_CLOEXEC) != 0) {
        int saved = errno;
        for (int fd : {state->tcp4, state->udp4})
            if (fd >= 0) ::close(fd);
        return foundation::Error::posix(saved, "Cannot open the transparent listener.");
    }
    // IPv6 only where the machine has it (the loopback address ::1); why not is kept to be told.
    state->tcp6 = transparentSocket(AF_INET6, SOCK_STREAM);
    state->udp6 = state->tcp6 >= 0 ? transparentSocket(AF_INET6, SOCK_DGRAM) : -1;
    if (state->udp6 < 0) {
        state->ipv6Problem = std::strerror(errno);
        if (state->tcp6 >= 0) ::close(state->tcp6);
        state->tcp6 = -1;
    }
    state->datagramEvents = ::epoll_create1(EPOLL_CLOEXEC);
    state->answerEvents = ::epoll_create1(EPOLL_CLOEXEC);
    bool watching = state->datagramEvents >= 0 && state->answerEvents >= 0;
    epoll_event wakeEvent{EPOLLIN, {.u64 = kWakeTag}};
    watching = watching && ::epoll_ctl(state->datagramEvents, EPOLL_CTL_ADD, state->wake[0], &wakeEvent) == 0;
    for (int fd : {state->udp4, state->udp6}) {
        epoll_event e{EPOLLIN, {.u64 = kListenerTag | std::uint64_t(std::uint32_t(fd))}};
        watching = watching && (fd < 0 || ::epoll_ctl(state->datagramEvents, EPOLL_CTL_ADD, fd, &e) == 0);
    }
    if (!watching) {
        int saved = errno;
        for (int fd : {state->tcp4, state->tcp6, state->udp4, state->udp6})
            if (fd >= 0) ::close(fd);
        return foundation::Error::posix(saved, "Cannot watch the transparent listeners.");
    }
    for (int fd : {state->tcp4, state->tcp6})
        for (int i = 0; fd >= 0 && i < State::kWaitingWorkers; ++i) state->listenOn(fd);
    // The answer loop outlives stop() while clients it serves have not ended: it keeps the state.
    std::thread([state] { state->datagramLoop(); }).detach();
    std::thread([state] { state->answerLoop(); }).detach();
    std::shared_ptr<Interceptor> interceptor(new Interceptor());
    interceptor->state_ = state;
    return interceptor;
}

interception::Plan Interceptor::plan() const {
    interception::Plan p;
    p.tcpPort = portOf(state_->tcp4);
    p.udpPort = portOf(state_->udp4);
    p.tcpPort6 = portOf(state_->tcp6);
    p.udpPort6 = portOf(state_->udp6);
    return p;
}

std::optional<std::string> Interceptor::ipv6Unavailable() const {
    if (state_->tcp6 >= 0) return std::nullopt;
    return state_->ipv6Problem;
}

void Interceptor::stop() {
    if (!state_ || state_->stopping.exchange(true)) return;
    char byte = 1;
    (void)!::write(state_->wake[1], &byte, 1);
    {
        std::unique_lock lock(state_->watchMutex);
        state_->released.wait(lock, [this] { return state_->listenersReleased; });
    }
    {
        std::unique_lock lock(state_->mutex);
        state_->listeningEnded.wait(lock, [this] { return state_->noneListening(); });
    }
    for (int fd : {state_->tcp4, state_->tcp6, state_->udp4, state_->udp6})
        if (fd >= 0) ::close(fd);
}

Interceptor::~Interceptor() { stop(); }

}  // namespace netext

/*
 * Opens outbound TCP connections and moves bytes over them within time limits. A connect resolves
 * the host through a replaceable resolver, tries the addresses in order on a non-blocking socket
 * and hands back a blocking one; the address that worked goes into a process-wide table that can
 * later be read without a lookup. The deadline-based read and write helpers alternate between poll
 * and a non-blocking transfer, working out the time left on each round. The resolver and the table
 * have separate mutexes, and neither is held during a lookup or a connect.
 */
#include "extension/QMSProxySockets.h"
#include "platform/netext/Interception.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Text.h"

namespace {

std::mutex gResolverMutex;
QMSHostResolver gResolver;

// Returns a copy, so the lookup itself runs without the lock and a slow resolver does not hold up
// QMSSetHostResolver.
QMSHostResolver currentResolver() {
    std::lock_guard lock(gResolverMutex);
    return gResolver;
}

// The addresses connections to each host and port reached, newest first.
struct ReachedAddresses {
    static constexpr size_t kHosts = 256, kPerHost = 4;
    std::mutex mutex;
    std::map<std::pair<std::string, std::uint16_t>, std::deque<sockaddr_storage>> known;
};

ReachedAddresses &reachedAddresses() {
    static ReachedAddresses reached;
    return reached;
}

void noteReached(const std::string &host, int port, const QMSResolvedAddress &address) {
    if (port <= 0 || port > 65535) return;
    auto &reached = reachedAddresses();
    std::lock_guard lock(reached.mutex);
    auto key = std::make_pair(host, std::uint16_t(port));
    // The table stays bounded by starting over: a new host and port arriving when 256 pairs are
    // known empties the whole map, while a pair already known leaves it alone.
    if (reached.known.size() >= ReachedAddresses::kHosts && !reached.known.count(key)) reached.known.clear();
    auto &list = reached.known[key];
    // An address already listed moves to the front instead of appearing twice. The comparison
    // covers the whole sockaddr_storage, so it depends on the unused bytes being zero, which the
    // system resolver ensures by copying into a value-initialized entry; a replacement resolver
    // has to do the same.
    for (auto it = list.begin(); it != list.end(); ++it)
        if (std::memcmp(&*it, &address.address, sizeof(sockaddr_storage)) == 0) {
            list.erase(it);
            break;
        }
    list.push_front(address.address);
    if (list.size() > ReachedAddresses::kPerHost) list.pop_back();
}

// Milliseconds for poll: ceil(seconds * 1000), at least 0, capped at INT_MAX.
int pollMilliseconds(double seconds) {
    double ms = std::ceil(seconds * 1000.0);
    // A negative value would make poll wait without limit, and converting a double beyond the int
    // range is undefined, so both ends are clamped before the cast. Rounding up turns 0.4 ms into
    // 1 rather than a zero wait that would spin.
    if (ms <= 0) return 0;
    if (ms >= double(INT_MAX)) return INT_MAX;
    return int(ms);
}

bool setBlocking(int fd, bool blocking) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

}  // namespace

std::vector<QMSResolvedAddress> QMSSystemResolveHost(const std::string &host, const std::string &port) {
    std::vector<QMSResolvedAddress> result;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a fixed socket type getaddrinfo may list the same address once per type, and the
    // connect loop would try it repeatedly.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0 || !list) return result;
    for (addrinfo *ai = list; ai; ai = ai->ai_next) {
        if (!ai->ai_addr || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        QMSResolvedAddress entry;
        entry.family = ai->ai_family;
        entry.socketType = ai->ai_socktype;
        entry.protocol = ai->ai_protocol;
        std::memcpy(&entry.address, ai->ai_addr, ai->ai_addrlen);
        entry.length = ai->ai_addrlen;
        result.push_back(entry);
    }
    ::freeaddrinfo(list);
    return result;
}

void QMSSetHostResolver(QMSHostResolver resolver) {
    std::lock_guard lock(gResolverMutex);
    gResolver = std::move(resolver);
}

std::vector<QMSResolvedAddress> QMSResolveHostForConnect(const std::string &host, const std::string &port) {
    QMSHostResolver resolver = currentResolver();
    return resolver ? resolver(host, port) : QMSSystemResolveHost(host, port);
}

std::vector<sockaddr_storage> QMSAddressesReachedFor(const std::string &host, std::uint16_t port) {
    auto &reached = reachedAddresses();
    std::lock_guard lock(reached.mutex);
    // Uses find rather than the index operator, so asking about an unknown host adds no entry.
    // Hosts match by exact text, including letter case.
    auto it = reached.known.find(std::make_pair(host, port));
    if (it == reached.known.end()) return {};
    return {it->second.begin(), it->second.end()};
}

double QMSRemainingTime(double deadline) {
    double remaining = deadline - foundation::uptime();
    return remaining > 0 ? remaining : 0;
}

void QMSSetSocketTimeouts(int fd, double seconds) {
    // A negative value becomes 0, which turns the time-outs off. Otherwise the fraction goes to
    // microseconds: 2.5 gives 2 seconds and 500000 microseconds.
    if (seconds < 0) seconds = 0;
    timeval tv{};
    tv.tv_sec = time_t(seconds);
    tv.tv_usec = suseconds_t((seconds - double(tv.tv_sec)) * 1e6);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int QMSConnectHostWithTimeout(const std::string &host, int port, int timeout) {
    // The clock starts before the lookup, and all addresses share one budget: with a timeout of
    // 10, a lookup of 3 seconds leaves 7 for all attempts together.
    double start = foundation::uptime();
    std::vector<QMSResolvedAddress> addresses = QMSResolveHostForConnect(host, std::to_string(port));
    if (addresses.empty()) return -1;
    double deadline = start + timeout;
    for (const auto &address : addresses) {
        if (foundation::uptime() >= deadline) return -1;
        int fd = ::socket(address.family, address.socketType | SOCK_CLOEXEC, address.protocol);
        // A family this system cannot open a socket for is skipped, so a later address can still
        // succeed.
        if (fd < 0) continue;
        netext::interception::markOwnSocket(fd);  // the interception never takes the extension's own traffic
        // Linux has no SO_NOSIGPIPE; every send of these clients passes MSG_NOSIGNAL instead.
        if (!setBlocking(fd, false)) {
            ::close(fd);
            continue;
        }
        bool connected = false;
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&address.address), address.length) == 0) {
            connected = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int rc;
            do {
                rc = ::poll(&p, 1, pollMilliseconds(deadline - foundation::uptime()));
            } while (rc < 0 && errno == EINTR);
            if (rc > 0) {
                // A finished non-blocking connect makes the socket writable whether it succeeded
                // or failed; SO_ERROR tells which.
                int pending = 0;
                socklen_t len = sizeof pending;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) == 0 && pending == 0) connected = true;
            }
        }
        // The callers expect a blocking socket, so an attempt counts only once the flag is
        // restored. The address is recorded after that, which keeps failed attempts out of the
        // table.
        if (connected && setBlocking(fd, true)) {
            QMSSetSocketTimeouts(fd, timeout);
            noteReached(host, port, address);
            return fd;
        }
        ::close(fd);
    }
    return -1;
}

int QMSConnectHostBeforeDeadline(const std::string &host, int port, int limit, double deadline) {
    double remaining = QMSRemainingTime(deadline);
    if (remaining <= 0) return -1;
    // Rounding up keeps a short remainder usable: 0.3 seconds becomes 1, where truncation would
    // give a timeout of 0. The limit is compared as a double, so a distant deadline cannot
    // overflow the int.
    double seconds = std::ceil(remaining);
    int timeout = seconds < double(limit) ? int(seconds) : limit;
    return QMSConnectHostWithTimeout(host, port, timeout);
}

bool QMSWaitSocketUntil(int fd, bool forWriting, double deadline) {
    for (;;) {
        double remaining = deadline - foundation::uptime();
        if (remaining <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd p{fd, short(forWriting ? POLLOUT : POLLIN), 0};
        int rc = ::poll(&p, 1, pollMilliseconds(remaining));
        // POLLHUP alone still counts as ready, so the caller can read what is buffered and then
        // see the end of the stream. An interrupted poll goes round again with a freshly computed
        // remainder.
        if (rc > 0) return (p.revents & (POLLERR | POLLNVAL)) == 0;
        if (rc == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR) return false;
    }
}

bool QMSWriteAllUntil(int fd, const void *bytes, size_t length, double deadline) {
    const auto *p = static_cast<const std::uint8_t *>(bytes);
    size_t done = 0;
    while (done < length) {
        if (!QMSWaitSocketUntil(fd, true, deadline)) return false;
        // MSG_DONTWAIT matters because fd may be blocking: a send larger than the free buffer
        // space would otherwise wait past the deadline. A partial send advances done, and EAGAIN
        // leads back to the wait.
        ssize_t n = ::send(fd, p + done, length - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            done += size_t(n);
        } else if (n == 0) {
            return false;
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
    }
    return true;
}

bool QMSReadExactUntil(int fd, void *buffer, size_t length, double deadline) {
    auto *p = static_cast<std::uint8_t *>(buffer);
    size_t done = 0;
    while (done < length) {
        if (!QMSWaitSocketUntil(fd, false, deadline)) return false;
        ssize_t n = ::recv(fd, p + done, length - done, MSG_DONTWAIT);
        if (n > 0) {
            done += size_t(n);
        } else if (n == 0) {
            // The peer closed before length bytes arrived. Bytes read so far are already taken
            // from the socket and stay in the buffer, so the call cannot simply be repeated.
            return false;
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
    }
    return true;
}

bool QMSWriteAll(int fd, const void *bytes, size_t length) {
    const auto *p = static_cast<const std::uint8_t *>(bytes);
    size_t done = 0;
    while (done < length) {
        // Has no deadline of its own: when a send time-out set on fd expires, send fails with
        // EAGAIN and the result is false. A non-blocking fd with a full buffer fails the same way.
        ssize_t n = ::send(fd, p + done, length - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

bool QMSTargetHostTextIsUsable(const std::string &host, bool rejectWhitespace) {
    if (host.empty() || host.size() > 255) return false;
    // This check must come before the decoding loop, which takes sequence lengths from the lead
    // byte and reads the continuation bytes without testing bounds.
    if (!foundation::text::isValidUTF8(host)) return false;
    size_t i = 0;
    while (i < host.size()) {
        auto lead = static_cast<unsigned char>(host[i]);
        char32_t c;
        size_t n;
        if (lead < 0x80) {
            c = lead;
            n = 1;
        } else if (lead < 0xE0) {
            c = lead & 0x1F;
            n = 2;
        } else if (lead < 0xF0) {
            c = lead & 0x0F;
            n = 3;
        } else {
            c = lead & 0x07;
            n = 4;
        }
        // Each continuation byte adds six bits. For the bytes C3 A9 the lead leaves 3, and 3
        // shifted by six plus 0x29 gives U+00E9.
        for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(host[i + k]) & 0x3F);
        i += n;
        if (foundation::text::isControl(c)) return false;
        if (rejectWhitespace && foundation::text::isWhitespaceOrNewline(c)) return false;
    }
    return true;
}

const foundation::DispatchQueue &QMSProxyUtilityQueue() {
    static const foundation::DispatchQueue queue = foundation::DispatchQueue::global(foundation::QoS::Utility);
    return queue;
}

#include "tunnel/QMSSessionActivity.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/foundation/Clock.h"

namespace tunnel {

namespace {

// Keyed by the address of the session's abstract pointer: libssh2 hands exactly that address
// to the receive callback, and it is unique per live session.
struct Stamp {
    std::atomic<double> lastInbound{0};
    std::atomic<int> lastPending{-1};  // unread bytes seen by the last check
};

struct StampRegistry {
    std::mutex mutex;
    std::unordered_map<void **, std::shared_ptr<Stamp>> stamps;
};

StampRegistry &stampRegistry() {
    static StampRegistry *r = new StampRegistry;  // never destroyed: workers may read during exit
    return *r;
}

std::shared_ptr<Stamp> stampFor(void **key) {
    StampRegistry &r = stampRegistry();
    std::lock_guard lock(r.mutex);
    auto it = r.stamps.find(key);
    return it == r.stamps.end() ? nullptr : it->second;
}

// Bytes the calling thread's reads may still take under a ScopedReceiveLimit; negative: no cap.
thread_local long tReceiveLeft = -1;
// Whether the calling thread's reads take the socket's end for "would block".
thread_local bool tEndAsWouldBlock = false;

ssize_t stampingReceive(libssh2_socket_t socket, void *buffer, size_t length, int flags, void **abstract) {
    if (tReceiveLeft == 0) return -EAGAIN;
    ssize_t n = ::recv(socket, buffer, length, flags);
    if (n < 0) return -errno;  // libssh2 expects a negated errno on failure
    if (n == 0 && tEndAsWouldBlock) return -EAGAIN;
    if (n > 0 && tReceiveLeft > 0) tReceiveLeft = n >= tReceiveLeft ? 0 : tReceiveLeft - long(n);
    if (n > 0)
        if (auto stamp = stampFor(abstract)) stamp->lastInbound.store(foundation::Clock::current().uptime());
    return n;
}

}  // namespace

void trackInboundActivity(LIBSSH2_SESSION *session) {
    if (!session) return;
    void **key = libssh2_session_abstract(session);
    {
        StampRegistry &r = stampRegistry();
        std::lock_guard lock(r.mutex);
        auto stamp = std::make_shared<Stamp>();
        stamp->lastInbound.store(foundation::Clock::current().uptime());
        r.stamps[key] = stamp;
    }
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
#endif
    libssh2_session_callback_set(session, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void *>(&stampingReceive));
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

void forgetInboundActivity(LIBSSH2_SESSION *session) {
    if (!session) return;
    StampRegistry &r = stampRegistry();
    std::lock_guard lock(r.mutex);
    r.stamps.erase(libssh2_session_abstract(session));
}

std::optional<double> lastInboundActivity(LIBSSH2_SESSION *session) {
    if (!session) return std::nullopt;
    auto stamp = stampFor(libssh2_session_abstract(session));
    if (!stamp) return std::nullopt;
    return stamp->lastInbound.load();
}

bool isServerSilent(LIBSSH2_SESSION *session, int socket, double interval, long countMax, double now) {
    if (!session || countMax <= 0 || interval <= 0) return false;
    auto stamp = stampFor(libssh2_session_abstract(session));
    if (!stamp) return false;
    int pending = 0;
    if (socket >= 0 && ::ioctl(socket, FIONREAD, &pending) == 0) {
        if (pending > 0 && pending != stamp->lastPending.load()) stamp->lastInbound.store(now);
        stamp->lastPending.store(pending);
    }
    return now - stamp->lastInbound.load() > interval * double(countMax);
}

void freeTrackedSession(LIBSSH2_SESSION *session) {
    if (!session) return;
    forgetInboundActivity(session);
    libssh2_session_free(session);
}

int sendKeepAlive(LIBSSH2_SESSION *session, int *secondsToNext) {
    const int rc = libssh2_keepalive_send(session, secondsToNext);
    return rc == LIBSSH2_ERROR_BAD_USE ? LIBSSH2_ERROR_EAGAIN : rc;
}

ScopedReceiveLimit::ScopedReceiveLimit(std::size_t bytes) { tReceiveLeft = long(bytes); }

ScopedReceiveLimit::~ScopedReceiveLimit() { tReceiveLeft = -1; }

ScopedEndAsWouldBlock::ScopedEndAsWouldBlock() { tEndAsWouldBlock = true; }

ScopedEndAsWouldBlock::~ScopedEndAsWouldBlock() { tEndAsWouldBlock = false; }

ServerAliveLimits serverAliveLimits(long configuredInterval, long configuredCountMax) {
    ServerAliveLimits limits;
    limits.keepaliveInterval = configuredInterval > 0 ? configuredInterval : 1;
    limits.silentCountMax = configuredInterval > 0 && configuredCountMax > 0 ? configuredCountMax : 0;
    return limits;
}

}  // namespace tunnel

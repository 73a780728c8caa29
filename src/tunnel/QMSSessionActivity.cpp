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
    std::mutex disconnectMutex;
    std::optional<std::string> disconnectDescription;  // sanitised; set once a disconnect arrived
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

// Called by libssh2 on the thread that read the server's SSH_MSG_DISCONNECT (message may be null
// when the packet was too short to hold one).
void recordingDisconnect(LIBSSH2_SESSION *, int, const char *message, int messageLength, const char *,
                         int, void **abstract) {
    auto stamp = stampFor(abstract);
    if (!stamp) return;
    std::string description;
    if (message && messageLength > 0)
        description = sanitizedServerText(std::string_view(message, std::size_t(messageLength)));
    std::lock_guard lock(stamp->disconnectMutex);
    if (!description.empty()) stamp->disconnectDescription = std::move(description);
}

// The code point of the UTF-8 sequence at text[i] and its length; length 0 for an invalid one
// (bad lead or continuation byte, overlong form, surrogate, beyond U+10FFFF, cut short).
std::pair<char32_t, std::size_t> decodeUTF8(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || i + length > text.size()) return {0, 0};
    char32_t cp = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return {0, 0};
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return {0, 0};
    return {cp, length};
}

bool isDroppedCharacter(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF || cp == 0xFFFD;
}

}  // namespace

std::string sanitizedServerText(std::string_view text, std::size_t maxCharacters) {
    std::string out;
    std::size_t characters = 0;
    bool pendingSpace = false;
    bool cut = false;
    for (std::size_t i = 0; i < text.size();) {
        auto [cp, length] = decodeUTF8(text, i);
        if (length == 0) {
            ++i;
            continue;
        }
        const std::string_view piece = text.substr(i, length);
        i += length;
        if (cp == ' ' || cp == '\t' || cp == '\n' || cp == '\r' || cp == 0x0B || cp == 0x0C || cp == 0xA0) {
            pendingSpace = !out.empty();
            continue;
        }
        if (isDroppedCharacter(cp)) continue;
        if (characters + (pendingSpace ? 1 : 0) + 1 > maxCharacters) {
            cut = true;
            break;
        }
        if (pendingSpace) {
            out += ' ';
            ++characters;
            pendingSpace = false;
        }
        out.append(piece);
        ++characters;
    }
    if (cut) out += "\xE2\x80\xA6";  // …
    return out;
}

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
    libssh2_session_callback_set(session, LIBSSH2_CALLBACK_DISCONNECT, reinterpret_cast<void *>(&recordingDisconnect));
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

std::optional<std::string> serverDisconnectDescription(LIBSSH2_SESSION *session) {
    if (!session) return std::nullopt;
    auto stamp = stampFor(libssh2_session_abstract(session));
    if (!stamp) return std::nullopt;
    std::lock_guard lock(stamp->disconnectMutex);
    return stamp->disconnectDescription;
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

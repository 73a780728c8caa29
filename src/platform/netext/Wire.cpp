/*
 * Carries property-list messages and file descriptors over Unix stream sockets, with frames built
 * by encode() and parsed by takeFrame(). A Channel reads on its dispatch queue: readAvailable()
 * gathers bytes and descriptors, hands each complete message to the handler, and finish() ends the
 * channel on hang-up, malformed input or close(). Blocking callers use exchange() instead, which
 * sends one message and waits for one reply. Set a channel's handlers before start(), since a
 * message that arrives without a handler is dropped. Received descriptors belong to their Message,
 * which closes them unless takeFd() hands them out.
 */
#include "platform/netext/Wire.h"

#include "platform/netext/NetworkTypes.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/PropertyList.h"

namespace netext::wire {

using foundation::Data;
using foundation::Dictionary;
using foundation::Error;
using foundation::Expected;

namespace {
// Limit on a received length prefix, 16777216 bytes: takeFrame() rejects a larger one at once
// instead of buffering towards it.
constexpr size_t kMaxFrame = 16 * 1024 * 1024;
// Sizes the control buffers of sendFrame() and readSome(), and caps the fdCount that takeFrame()
// accepts.
constexpr size_t kMaxFds = 16;

// The count goes into a copy because body belongs to the caller, and only when descriptors are
// passed. The receiver relies on it to tell which message the descriptors belong to.
Expected<Data> encode(const Dictionary &body, size_t fdCount) {
    Dictionary copy = body;
    if (fdCount) copy.set("fdCount", int(fdCount));
    auto bytes = foundation::writePropertyList(copy, foundation::PropertyListFormat::Binary);
    if (!bytes) return bytes.error();
    Data frame(4);
    std::uint32_t n = std::uint32_t(bytes->size());
    // Big-endian: a body of 258 bytes gets the prefix 00 00 01 02, which takeFrame() reads back as
    // 1 * 256 + 2.
    frame[0] = std::uint8_t(n >> 24); frame[1] = std::uint8_t(n >> 16); frame[2] = std::uint8_t(n >> 8); frame[3] = std::uint8_t(n);
    frame.insert(frame.end(), bytes->begin(), bytes->end());
    return frame;
}

// Sends frame with fds attached to its first bytes; waits while the socket is full.
bool sendFrame(int fd, const Data &frame, const std::vector<int> &fds) {
    size_t off = 0;
    bool fdsSent = fds.empty();
    while (off < frame.size()) {
        iovec iov{const_cast<std::uint8_t *>(frame.data() + off), frame.size() - off};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
        if (!fdsSent) {
            msg.msg_control = control;
            // msg_controllen covers the padded space while cmsg_len excludes the trailing padding.
            // For one descriptor on 64-bit Linux that is 24 against 20.
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
            cmsghdr *c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that would
        // end the process. MSG_DONTWAIT makes a full socket return EAGAIN even when the descriptor
        // is in blocking mode.
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // The poll result is not needed: after room appears or a second passes, the loop
                // simply tries the send again.
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 1000);
                continue;
            }
            return false;
        }
        // A stream send may take only part of the frame. The descriptors went with that first
        // part, so attaching them to the rest would deliver duplicates.
        fdsSent = true;
        off += size_t(n);
    }
    return true;
}

// Reads once into buffer, collecting passed descriptors. Returns bytes read, 0 at end, -1 on error (errno).
ssize_t readSome(int fd, std::vector<std::uint8_t> &buffer, std::vector<int> &fds, int flags) {
    std::uint8_t chunk[64 * 1024];
    iovec iov{chunk, sizeof chunk};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Close-on-exec is set as the descriptors arrive, so a fork and exec on another thread cannot
    // inherit them.
    ssize_t n = ::recvmsg(fd, &msg, flags | MSG_CMSG_CLOEXEC);
    if (n < 0) return -1;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The payload length is what remains after the aligned header: two passed descriptors
        // leave 8 bytes, and 8 / 4 gives 2.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int passed;
            std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            fds.push_back(passed);
        }
    }
    buffer.insert(buffer.end(), chunk, chunk + n);
    return n;
}

// Takes one complete message from the front of buffer: 1 done, 0 incomplete, -1 malformed.
int takeFrame(std::vector<std::uint8_t> &buffer, std::vector<int> &fds, Message &out) {
    if (buffer.size() < 4) return 0;
    size_t n = (size_t(buffer[0]) << 24) | (size_t(buffer[1]) << 16) | (size_t(buffer[2]) << 8) | buffer[3];
    if (n > kMaxFrame) return -1;
    if (buffer.size() < 4 + n) return 0;
    auto value = foundation::readPropertyList(std::string_view(reinterpret_cast<const char *>(buffer.data() + 4), n));
    // The frame leaves the buffer before its body is checked. This is harmless to callers, since
    // both treat -1 as the end of the connection.
    buffer.erase(buffer.begin(), buffer.begin() + long(4 + n));
    if (!value || !value->isDictionary()) return -1;
    out.body = *value->asDictionary();
    // A negative count is treated as 0. A count above what has arrived, or above kMaxFds, makes
    // the message malformed.
    size_t count = size_t(std::max<std::int64_t>(0, out.body.integer("fdCount")));
    if (count > fds.size() || count > kMaxFds) return -1;
    // Descriptors are matched to messages by arrival order. If three have arrived and this message
    // claims two, the third stays in fds for a following message.
    out.fds.assign(fds.begin(), fds.begin() + long(count));
    fds.erase(fds.begin(), fds.begin() + long(count));
    return 1;
}

// The path must fit with its terminating zero. On Linux sun_path holds 108 bytes, so 107
// characters pass and 108 set ok to false.
sockaddr_un address(const std::string &path, bool &ok) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ok = path.size() < sizeof addr.sun_path;
    if (ok) std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}
}  // namespace

void registerDefaultExecutables() {
    foundation::Bundle main = foundation::Bundle::main();
    if (main.prefix().empty()) return;
    // An identifier that already has an executable keeps it, so repeated calls change nothing and
    // an earlier registration wins.
    if (security::CodeRequirement::executableFor(kBrokerIdentifier).empty())
        security::CodeRequirement::registerExecutable(kBrokerIdentifier, main.helperPath(kBrokerExecutableName));
    if (security::CodeRequirement::executableFor(kFlowInjectorIdentifier).empty())
        security::CodeRequirement::registerExecutable(kFlowInjectorIdentifier,
                                                      foundation::paths::join(main.binPath(), "tgflow"));
}

std::string brokerSocketPath() { return foundation::paths::join(foundation::paths::runtime(), "netext-broker.sock"); }

int Message::takeFd(size_t i) {
    if (i >= fds.size()) return -1;
    int fd = fds[i];
    // The slot stays in place as -1, so other indexes do not shift, the destructor skips it, and a
    // second take of the same index returns -1.
    fds[i] = -1;
    return fd;
}

Message &Message::operator=(Message &&o) noexcept {
    if (this != &o) {
        // Descriptors still held here would leak once the vector is replaced, so they are closed
        // first.
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
        body = std::move(o.body);
        fds = std::move(o.fds);
        o.fds.clear();
    }
    return *this;
}

Dictionary errorDictionary(const Error &error) {
    Dictionary d{{"domain", error.domain}, {"code", error.code}, {"description", error.localizedDescription()}};
    // Of userInfo only these two keys cross the wire, and only as strings; other entries are left
    // out of the dictionary.
    for (const char *key : {kInterceptionReasonKey, kInterceptionDetailKey})
        if (const foundation::Value *v = error.userInfo.find(key); v && v->isString()) d.set(key, *v);
    return d;
}

Error errorFromDictionary(const Dictionary &d) {
    Error error = Error::make(d.string("domain"), long(d.integer("code")), d.string("description"));
    for (const char *key : {kInterceptionReasonKey, kInterceptionDetailKey})
        if (const foundation::Value *v = d.find(key); v && v->isString()) error.userInfo.set(key, *v);
    return error;
}

std::optional<Error> replyError(const Dictionary &reply) {
    if (const Dictionary *e = reply.dictionary("error")) return errorFromDictionary(*e);
    return std::nullopt;
}

Message::~Message() {
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

// ---- Channel

Channel::Channel(int fd, foundation::DispatchQueue queue, security::PeerIdentity peer)
    : fd_(fd), queue_(std::move(queue)), peer_(std::move(peer)) {
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

// The constructor is private, so std::make_shared cannot reach it. Shared ownership is required
// because start() calls shared_from_this().
std::shared_ptr<Channel> Channel::make(int fd, foundation::DispatchQueue queue, security::PeerIdentity peer) {
    return std::shared_ptr<Channel>(new Channel(fd, std::move(queue), std::move(peer)));
}

Channel::~Channel() {
    if (source_) source_->cancel();
    std::lock_guard lock(sendMutex_);
    // finish() closes the socket itself, and closing the number again could hit an unrelated
    // descriptor that has since reused it.
    if (!closed_) ::close(fd_);
    // These arrived but were never claimed by a complete message, so no Message owns them.
    for (int fd : pendingFds_) ::close(fd);
}

void Channel::setMessageHandler(MessageHandler handler) {
    std::lock_guard lock(handlerMutex_);
    handler_ = std::move(handler);
}

void Channel::setCloseHandler(std::function<void()> handler) {
    std::lock_guard lock(handlerMutex_);
    closeHandler_ = std::move(handler);
}

void Channel::start() {
    foundation::ReadSource source(fd_, queue_);
    // The channel holds the source and the source holds this handler, so a strong reference would
    // keep the channel alive in a cycle.
    std::weak_ptr<Channel> weak = shared_from_this();
    source.setEventHandler([weak] {
        if (auto self = weak.lock()) self->readAvailable();
    });
    // Stored before resume() so that finish() can cancel the source even when the first event ends
    // the channel.
    source_ = source;
    source.resume();
}

void Channel::readAvailable() {
    if (isClosed()) return;
    ssize_t n = readSome(fd_, buffer_, pendingFds_, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // Zero means the peer hung up; any error other than the transient ones above is treated the
    // same way.
    if (n <= 0) {
        finish();
        return;
    }
    // One read can bring several messages, or only part of one. Complete frames are handled here,
    // and the remainder waits in buffer_ for the next event.
    for (;;) {
        Message message;
        int r = takeFrame(buffer_, pendingFds_, message);
        if (r == 0) break;
        if (r < 0) {
            finish();
            return;
        }
        MessageHandler handler;
        {
            std::lock_guard lock(handlerMutex_);
            // The handler runs from a copy and without the lock, so it may replace handlers or
            // call close(), which clears handler_, while it is still executing.
            handler = handler_;
        }
        if (handler) handler(message);
        // The handler may have closed the channel; messages still buffered are then not delivered.
        if (isClosed()) return;
    }
}

bool Channel::send(Dictionary body, const std::vector<int> &fds) {
    auto frame = encode(body, fds.size());
    if (!frame) return false;
    std::lock_guard lock(sendMutex_);
    if (closed_) return false;
    // The mutex is held for the whole frame, so frames from different threads cannot interleave
    // and finish() cannot close the socket halfway through one.
    return sendFrame(fd_, *frame, fds);
}

bool Channel::isClosed() const {
    std::lock_guard lock(sendMutex_);
    return closed_;
}

void Channel::close() { finish(); }

void Channel::finish() {
    {
        std::lock_guard lock(sendMutex_);
        // Hang-up, malformed input and close() can all lead here; the first caller does the work
        // and later ones return, which keeps the close handler to a single call.
        if (closed_) return;
        closed_ = true;
        if (source_) source_->cancel();
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
    }
    std::function<void()> closeHandler;
    {
        std::lock_guard lock(handlerMutex_);
        // Both handlers are cleared to release whatever they captured, which may include
        // references back to this channel.
        closeHandler = std::move(closeHandler_);
        closeHandler_ = nullptr;
        handler_ = nullptr;
    }
    // Queued rather than called directly, so it does not run inside close() while the caller may
    // hold its own locks.
    if (closeHandler) queue_.async(closeHandler);
}

// ---- Sockets

Expected<int> listenUnix(const std::string &path) {
    bool ok;
    sockaddr_un addr = address(path, ok);
    if (!ok) return Error::posix(ENAMETOOLONG, "socket path too long: " + path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error::posix(errno);
    ::unlink(path.c_str());
    // The socket is created 0600 from the start: no window in which another user could connect.
    mode_t old = ::umask(0177);
    // The mask 0177 turns the default 0777 into 0600. The unlink above matters too, because bind
    // fails with EADDRINUSE when the path already exists.
    int rc = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    // Saved at once, before later calls can overwrite errno.
    int err = errno;
    ::umask(old);
    if (rc != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 64) != 0) {
        // When bind succeeded, the failure came from chmod or listen, so errno is read again;
        // otherwise the saved bind error stands.
        if (rc == 0) err = errno;
        ::close(fd);
        return Error::posix(err, "cannot listen on " + path);
    }
    return fd;
}

Expected<int> connectUnix(const std::string &path) {
    bool ok;
    sockaddr_un addr = address(path, ok);
    if (!ok) return Error::posix(ENAMETOOLONG, "socket path too long: " + path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error::posix(errno);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        int err = errno;
        ::close(fd);
        return Error::posix(err, "cannot connect to " + path);
    }
    return fd;
}

Expected<int> connectVerified(const std::string &path, const std::string &requiredIdentifier) {
    auto fd = connectUnix(path);
    if (!fd) return fd.error();
    // The check comes before anything is sent, so a peer that fails it sees neither a message nor
    // a descriptor.
    auto peer = security::verifySocketPeer(*fd, requiredIdentifier);
    if (!peer) {
        ::close(*fd);
        return peer.error();
    }
    return *fd;
}

bool sendMessage(int fd, const Dictionary &body, const std::vector<int> &fds) {
    auto frame = encode(body, fds.size());
    return frame && sendFrame(fd, *frame, fds);
}

Expected<Message> receiveMessage(int fd, double timeoutSeconds) {
    std::vector<std::uint8_t> buffer;
    std::vector<int> fds;
    // One deadline covers the whole reply, so a peer that sends it in small pieces does not extend
    // the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    for (;;) {
        Message message;
        int r = takeFrame(buffer, fds, message);
        if (r > 0) {
            // Only the first message is returned. Descriptors beyond its fdCount have no owner and
            // are closed.
            for (int extra : fds) ::close(extra);
            return message;
        }
        if (r < 0) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // The remainder is truncated to whole milliseconds, so 0.9 ms left counts as 0 and gives
        // ETIMEDOUT.
        if (left <= 0) {
            for (int extra : fds) ::close(extra);
            return Error::posix(ETIMEDOUT, "no answer from the broker");
        }
        pollfd p{fd, POLLIN, 0};
        int pr = ::poll(&p, 1, int(left));
        if (pr < 0 && errno == EINTR) continue;
        // A poll timeout is not reported here; the next pass finds no time left and returns the
        // error.
        if (pr <= 0) continue;
        ssize_t n = readSome(fd, buffer, fds, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
    // Reached on a malformed frame, a read error or end of stream, all of which are reported as
    // ECONNRESET.
    for (int extra : fds) ::close(extra);
    return Error::posix(ECONNRESET, "the broker closed the connection");
}

Expected<Message> exchange(int fd, const Dictionary &body, const std::vector<int> &fds, double timeoutSeconds) {
    if (!sendMessage(fd, body, fds)) return Error::posix(EPIPE, "cannot send to the broker");
    return receiveMessage(fd, timeoutSeconds);
}

}  // namespace netext::wire

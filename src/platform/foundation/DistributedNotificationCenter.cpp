/*
 * Carries notifications between processes as binary property lists, one message per connection
 * over sequenced-packet Unix sockets. post() encodes the message, lists the socket folder, calls
 * sendTo() for the peers in turn on the caller's thread and queues a copy for this process through
 * deliver(). On the receiving side startListening() ties acceptAll() to the listening socket,
 * acceptAll() gives an accepted connection its own read source, and readConnection() decodes the
 * message and passes it to deliver(). The mutex in State guards the listening fields, while the
 * connection map belongs to the serial queue.
 */
#include "platform/foundation/DistributedNotificationCenter.h"
#include "platform/foundation/UnixSocket.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/PropertyList.h"

namespace foundation {

namespace {

// A connection that has not delivered its message by then is closed.
constexpr double kConnectionTimeoutSeconds = 5;

std::string socketName(pid_t pid) { return "dn-" + std::to_string(pid) + ".sock"; }

// The fixed parts "dn-" and ".sock" take 3 + 5 = 8 characters, so "dn-.sock" is refused and at
// least one character must stand between them. The ".tmp" names used by startListening() fail the
// suffix test, which keeps post() away from sockets that are still being set up.
bool isSocketName(const char *name) {
    std::string_view n(name);
    return n.size() > 8 && n.starts_with("dn-") && n.ends_with(".sock");
}

// An empty object is left out of the message instead of being sent as an empty string.
Expected<Data> encode(const std::string &name, const std::string &object, const Dictionary &userInfo) {
    Dictionary message{{"name", Value(name)}, {"userInfo", Value(userInfo)}};
    if (!object.empty()) message.set("object", Value(object));
    return writePropertyList(Value(std::move(message)), PropertyListFormat::Binary);
}

// The bytes come from another process, so the type is tested at each level before use. A missing
// or empty name rejects the message, while a missing userInfo just leaves the dictionary empty.
// senderPid stays 0 here; readConnection() fills it in from the kernel's credentials and not from
// the message.
std::optional<DistributedNotification> decode(const Data &bytes) {
    auto value = readPropertyList(bytes);
    if (!value) return std::nullopt;
    const Dictionary *message = value->asDictionary();
    if (!message) return std::nullopt;
    const Value *name = message->find("name");
    if (!name || !name->asString() || name->asString()->empty()) return std::nullopt;
    DistributedNotification n;
    n.name = *name->asString();
    n.object = message->string("object");
    if (const Dictionary *info = message->dictionary("userInfo")) n.userInfo = *info;
    return n;
}

// Sends one message to the socket at path. Removes the socket when nobody listens on it.
bool sendTo(const std::string &path, const Data &bytes) {
    struct stat before;
    // lstat() does not follow links, so a symbolic link at path is refused. The result also
    // records device and inode before connecting, which later lets the removal apply to this very
    // socket and not to a successor of the same name.
    if (::lstat(path.c_str(), &before) != 0 || !S_ISSOCK(before.st_mode) || before.st_uid != ::geteuid()) return false;
    sockaddr_un addr;
    if (!fillUnixAddress(path, addr)) return false;
    // A sequenced-packet socket keeps message boundaries, so no length prefix is needed. Being
    // non-blocking, connect() fails at once when the peer's backlog is full, and one busy peer
    // cannot stall the whole post.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        // close() may overwrite errno, so it is saved first.
        int err = errno;
        ::close(fd);
        // ENOENT stays silent because the peer merely removed its socket after the lstat() above;
        // other errors are reported and leave the file in place.
        if (err == ECONNREFUSED) {
            // Sockets are bound under a temporary name and renamed once listening, so a refused
            // connection means the owner is gone. Remove it unless it was replaced meanwhile.
            removeUnixSocketIfUnchanged(path, before.st_dev, before.st_ino);
        } else if (err != ENOENT) {
            std::fprintf(stderr, "DistributedNotificationCenter: cannot reach %s: %s\n", path.c_str(), std::strerror(err));
        }
        return false;
    }
    // Never hand a notification to a listener of another user.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
        ::close(fd);
        return false;
    }
    ssize_t sent;
    // With MSG_NOSIGNAL a peer that has already closed causes an EPIPE error instead of a SIGPIPE
    // that could end this process.
    do sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    ::close(fd);
    // True means the kernel took the whole message, not that an observer has seen it.
    return sent == ssize_t(bytes.size());
}

}  // namespace

// Shared so that blocks can outlive a call: deliver() captures a strong reference until its block
// has run, while the read sources capture weak ones. State holds those sources, so strong
// references in their handlers would form a cycle.
struct DistributedNotificationCenter::State : std::enable_shared_from_this<DistributedNotificationCenter::State> {
    NotificationCenter local;
    DispatchQueue queue = DispatchQueue::serial("net.quillmoor.Tallowgate.DistributedNotificationCenter");

    // Guards listenFd, path, dev, ino and listener.
    mutable std::mutex mutex;
    // -1 means not listening.
    int listenFd = -1;
    std::string path;
    // Device and inode of the socket file as created, so that a different file under the same name
    // is not unlinked.
    dev_t dev = 0;
    ino_t ino = 0;
    std::optional<ReadSource> listener;

    // Open connections; used on queue only.
    std::map<std::uint64_t, ReadSource> connections;
    // Connections are keyed by this counter and not by descriptor, because the kernel reuses
    // descriptor numbers: a late timeout for an old descriptor 9 could otherwise close a new
    // connection that also got 9.
    std::uint64_t nextConnection = 1;

    // The block owns the notification, and the posted object pointer refers to that copy.
    // Observers may therefore use it only during the call and must copy what they want to keep.
    void deliver(DistributedNotification n) {
        DispatchQueue::main().async([self = shared_from_this(), n = std::move(n)] {
            self->local.post(Notification{n.name, &n, n.userInfo});
        });
    }

    void acceptAll(int fd) {
        for (;;) {
            int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) {
                // Both errors leave the listening socket usable: a signal interrupted the call, or
                // one client gave up before it was accepted. Other errors, such as EAGAIN with no
                // client waiting, end the loop until the next event.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            ucred cred{};
            socklen_t len = sizeof cred;
            if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
                std::fprintf(stderr, "DistributedNotificationCenter: dropped a connection from uid %u pid %d\n",
                             unsigned(cred.uid), int(cred.pid));
                ::close(c);
                continue;
            }
            std::uint64_t id = nextConnection++;
            ReadSource source(c, queue);
            std::weak_ptr<State> weak = weak_from_this();
            pid_t pid = cred.pid;
            source.setEventHandler([weak, id, c, pid] {
                if (auto self = weak.lock()) self->readConnection(id, c, pid);
            });
            // From here on the cancel handler owns the descriptor, so other code must cancel the
            // source and not close c itself.
            source.setCancelHandler([c] { ::close(c); });
            connections.emplace(id, source);
            source.resume();
            // The timer is not withdrawn when the connection ends early; closeConnection() then
            // finds no entry for the id and does nothing.
            queue.asyncAfter(kConnectionTimeoutSeconds, [weak, id] {
                if (auto self = weak.lock()) self->closeConnection(id);
            });
        }
    }

    void readConnection(std::uint64_t id, int fd, pid_t pid) {
        // The extra byte exposes oversized messages: one of 65537 bytes fills the buffer and fails
        // the size test, and a longer one sets MSG_TRUNC.
        Data buffer(kMaxMessageSize + 1);
        iovec iov{buffer.data(), buffer.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
        // No message yet, so the connection stays open for the next event or the timeout.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        // n is 0 when the peer closed without sending. That case, read errors and oversized
        // messages fall through to the close without a log line.
        if (n > 0 && size_t(n) <= kMaxMessageSize && !(msg.msg_flags & MSG_TRUNC)) {
            buffer.resize(size_t(n));
            if (auto notification = decode(buffer)) {
                notification->senderPid = pid;
                deliver(std::move(*notification));
            } else {
                std::fprintf(stderr, "DistributedNotificationCenter: dropped a malformed message from pid %d\n", int(pid));
            }
        }
        closeConnection(id);
    }

    // Reached both after a read and from the timeout, so an unknown id must be harmless.
    // Cancelling leads to the cancel handler, which closes the descriptor.
    void closeConnection(std::uint64_t id) {
        auto it = connections.find(id);
        if (it == connections.end()) return;
        ReadSource source = it->second;
        connections.erase(it);
        source.cancel();
        // Release the handle after the handler that may be running now has returned.
        queue.async([source] {});
    }

    // Removes this process's socket file if it is still the one this process created. Caller holds mutex.
    void unlinkOwnSocketLocked() const { removeUnixSocketIfUnchanged(path, dev, ino); }
};

namespace {

// Lets the exit handler, which takes no arguments, find the state. The center it belongs to is
// never deleted, so the pointer stays valid at exit.
DistributedNotificationCenter::State *g_defaultState = nullptr;

void removeSocketAtExit() {
    if (!g_defaultState) return;
    std::lock_guard lock(g_defaultState->mutex);
    g_defaultState->unlinkOwnSocketLocked();
}

}  // namespace

DistributedNotificationCenter &DistributedNotificationCenter::defaultCenter() {
    static DistributedNotificationCenter *center = [] {
        // Never destroyed: delivery blocks may still be queued when the process ends.
        auto *c = new DistributedNotificationCenter();
        g_defaultState = c->state_.get();
        std::atexit(removeSocketAtExit);
        return c;
    }();
    return *center;
}

DistributedNotificationCenter::DistributedNotificationCenter() : state_(std::make_shared<State>()) {}

std::string DistributedNotificationCenter::socketFolder() { return paths::join(paths::runtime(), "distributed"); }

ObserverToken DistributedNotificationCenter::addObserver(std::string name, std::string object,
                                                         DistributedNotificationHandler handler) {
    // Registration goes on after a failure: notifications posted by this process need no socket,
    // and a later addObserver() tries to listen again.
    if (auto listening = startListening(); !listening)
        std::fprintf(stderr, "DistributedNotificationCenter: cannot listen: %s\n",
                     listening.error().localizedDescription().c_str());
    // The local center gets no object to match, since the object pointer differs for each
    // delivery; the sender's text is compared in the handler instead.
    return state_->local.addObserver(std::move(name), nullptr,
                                     [object = std::move(object), handler = std::move(handler)](const Notification &n) {
                                         // The cast relies on deliver() being the one place that
                                         // posts to local, with a DistributedNotification as
                                         // object.
                                         const auto *dn = static_cast<const DistributedNotification *>(n.object);
                                         if (!object.empty() && dn->object != object) return;
                                         handler(*dn);
                                     });
}

Expected<int> DistributedNotificationCenter::post(const std::string &name, const std::string &object,
                                                  const Dictionary &userInfo) {
    if (name.empty()) return Error::posix(EINVAL, "A distributed notification needs a name");
    auto bytes = encode(name, object, userInfo);
    if (!bytes) return bytes.error();
    // Receivers drop messages above the same limit, so the sender fails early with an error.
    if (bytes->size() > kMaxMessageSize) return Error::posix(EMSGSIZE, "The distributed notification is too large");

    std::string folder = socketFolder();
    // This process's own socket is skipped, as its observers are served directly below and would
    // otherwise be notified twice.
    std::string own = socketName(::getpid());
    std::vector<std::string> peers;
    if (DIR *dir = ::opendir(folder.c_str())) {
        // Names are collected before anything is sent, because sendTo() may delete entries from
        // this folder.
        while (dirent *e = ::readdir(dir)) {
            if (isSocketName(e->d_name) && own != e->d_name) peers.push_back(paths::join(folder, e->d_name));
        }
        ::closedir(dir);
    } else if (errno != ENOENT) {
        // A folder that does not exist counts as having no peers, so the post still reaches local
        // observers and returns 0.
        return Error::posix(errno, "Cannot read " + folder);
    }
    int reached = 0;
    for (const auto &peer : peers)
        if (sendTo(peer, *bytes)) ++reached;

    if (state_->local.observerCount() > 0)
        state_->deliver(DistributedNotification{name, object, userInfo, ::getpid()});
    return reached;
}

Expected<void> DistributedNotificationCenter::startListening() {
    State &s = *state_;
    std::lock_guard lock(s.mutex);
    // Makes repeated calls harmless. The fields below are set only after publishing succeeded, so
    // a failed attempt leaves the center not listening and can be retried.
    if (s.listenFd >= 0) return {};

    std::string folder = socketFolder();
    if (auto prepared = preparePrivateSocketFolder(folder); !prepared) return prepared.error();

    pid_t pid = ::getpid();
    std::string finalPath = paths::join(folder, socketName(pid));
    std::string tempPath = paths::join(folder, "dn-" + std::to_string(pid) + ".tmp");
    // Bind under a temporary name and publish only once listening, so that a poster never
    // mistakes a socket that is still being set up for one whose owner died.
    auto published = publishListeningUnixSocket(finalPath, tempPath, SOCK_SEQPACKET);
    if (!published) return published.error();
    const int fd = published->fd;
    s.listenFd = fd;
    s.path = finalPath;
    s.dev = published->dev;
    s.ino = published->ino;
    ReadSource source(fd, s.queue);
    std::weak_ptr<State> weak = state_;
    source.setEventHandler([weak, fd] {
        if (auto self = weak.lock()) self->acceptAll(fd);
    });
    source.setCancelHandler([fd] { ::close(fd); });
    source.resume();
    s.listener = source;
    return {};
}

void DistributedNotificationCenter::stopListening() {
    State &s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.listenFd < 0) return;
    // Must come before path is cleared, since the removal needs path, dev and ino. Connections
    // already accepted are not touched and can still deliver.
    s.unlinkOwnSocketLocked();
    if (s.listener) s.listener->cancel();
    s.listener.reset();
    // The descriptor is only forgotten here; closing it is the job of the listener's cancel
    // handler.
    s.listenFd = -1;
    s.path.clear();
}

bool DistributedNotificationCenter::isListening() const {
    std::lock_guard lock(state_->mutex);
    return state_->listenFd >= 0;
}

std::string DistributedNotificationCenter::socketPath() const {
    std::lock_guard lock(state_->mutex);
    return state_->path;
}

}  // namespace foundation

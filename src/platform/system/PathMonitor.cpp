/*
 * Watches for network changes and delivers paths to a handler on the monitor's queue. The netlink
 * source takes a kernel event as a mere signal: it reads both tables afresh and passes the path on
 * if it differs from the last one. PathMonitor wraps whichever source it has, moves each path to
 * its own queue and checks for cancellation on the way. Pending work holds weak references, so it
 * does not keep a waiting source or monitor state alive, and update callbacks run with no mutex
 * held.
 */
#include "platform/system/PathMonitor.h"

#include <atomic>
#include <cerrno>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <optional>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace sys {

namespace {

std::mutex gFactoryMutex;
std::function<std::shared_ptr<PathSource>()> gFactory;

// Sends one dump request of type on fd and reads the answer into snapshot; false on failure.
bool dump(int fd, int type, std::uint32_t sequence, NetlinkSnapshot &snapshot) {
    struct {
        nlmsghdr header;
        rtgenmsg body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = std::uint16_t(type);
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = sequence;
    request.body.rtgen_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0) return false;
    std::vector<std::uint8_t> buffer(64 * 1024);
    // An answer may span several reads, each adding to snapshot until the end message arrives. The
    // cap keeps an endless stream from holding the caller.
    for (int reads = 0; reads < 4096; ++reads) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (parseNetlinkMessages(buffer.data(), std::size_t(n), snapshot)) return true;
    }
    return false;
}

std::optional<NetworkPath> currentPath() {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return std::nullopt;
    // The two seconds apply to each recv, not to the whole dump; when they run out, dump answers
    // false.
    timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    NetlinkSnapshot snapshot;
    bool ok = dump(fd, RTM_GETLINK, 1, snapshot) && dump(fd, RTM_GETROUTE, 2, snapshot);
    ::close(fd);
    // A failed read gives no path at all, so it is not mistaken for Unsatisfied.
    if (!ok) return std::nullopt;
    return pathFromNetlink(snapshot);
}

class NetlinkPathSource final : public PathSource, public std::enable_shared_from_this<NetlinkPathSource> {
public:
    void start(std::function<void(const NetworkPath &)> update) override {
        std::lock_guard lock(mutex_);
        // A set update_ marks the source as started, so a second start is ignored until cancel()
        // clears it.
        if (update_) return;
        update_ = std::move(update);
        int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (fd >= 0) {
            sockaddr_nl local{};
            local.nl_family = AF_NETLINK;
            // The subscription is in place before the first refresh is queued, so a change that
            // falls between the two still brings another look. If bind fails, the first refresh is
            // queued all the same.
            local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
            if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
                ::close(fd);
                fd = -1;
            }
        }
        std::weak_ptr<NetlinkPathSource> weak = weak_from_this();
        if (fd >= 0) {
            events_.emplace(fd, queue_);
            events_->setEventHandler([weak, fd] {
                // Any event may change the path: drain the socket, then look at the tables again.
                std::uint8_t buffer[8192];
                while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
                }
                if (auto self = weak.lock()) self->refresh();
            });
            events_->setCancelHandler([fd] { ::close(fd); });
            events_->resume();
        }
        queue_.async([weak] {
            if (auto self = weak.lock()) self->refresh();
        });
    }

    void cancel() override {
        std::lock_guard lock(mutex_);
        update_ = nullptr;
        if (events_) events_->cancel();
        events_.reset();
    }

private:
    void refresh() {
        // Runs without mutex_, since the reads may wait for seconds and cancel() needs that lock.
        auto path = currentPath();
        if (!path) return;
        std::function<void(const NetworkPath &)> update;
        {
            std::lock_guard lock(mutex_);
            // An event that leaves the path as it was, such as a route added to another table,
            // ends here.
            if (!update_ || (last_ && *last_ == *path)) return;
            last_ = *path;
            update = update_;
        }
        update(*path);
    }

    std::mutex mutex_;
    foundation::DispatchQueue queue_ = foundation::DispatchQueue::serial("sys.path-monitor");
    std::optional<foundation::ReadSource> events_;
    std::function<void(const NetworkPath &)> update_;
    std::optional<NetworkPath> last_;
};

}  // namespace

// weak_from_this() works only on an object owned by a shared_ptr, hence make_shared.
std::shared_ptr<PathSource> makeNetlinkPathSource() { return std::make_shared<NetlinkPathSource>(); }

void ManualPathSource::start(std::function<void(const NetworkPath &)> update) {
    std::lock_guard lock(mutex_);
    update_ = std::move(update);
}

void ManualPathSource::cancel() {
    std::lock_guard lock(mutex_);
    update_ = nullptr;
}

void ManualPathSource::post(const NetworkPath &path) {
    std::function<void(const NetworkPath &)> update;
    {
        std::lock_guard lock(mutex_);
        // Copied so that the callback runs unlocked and may call cancel() itself.
        update = update_;
    }
    if (update) update(path);
}

bool ManualPathSource::isStarted() const {
    std::lock_guard lock(mutex_);
    return bool(update_);
}

struct PathMonitor::State {
    std::mutex mutex;
    foundation::DispatchQueue queue;
    UpdateHandler handler;
    std::atomic<bool> cancelled{false};
};

PathMonitor::PathMonitor(foundation::DispatchQueue queue, std::shared_ptr<PathSource> source)
    : state_(std::make_shared<State>()), source_(std::move(source)) {
    state_->queue = std::move(queue);
    if (!source_) {
        std::lock_guard lock(gFactoryMutex);
        // The factory runs with gFactoryMutex locked, so it must not call setDefaultSourceFactory
        // or create a monitor without a source.
        source_ = gFactory ? gFactory() : makeNetlinkPathSource();
    }
}

PathMonitor::~PathMonitor() { cancel(); }

void PathMonitor::setUpdateHandler(UpdateHandler handler) {
    std::lock_guard lock(state_->mutex);
    state_->handler = std::move(handler);
}

void PathMonitor::start() {
    std::weak_ptr<State> weak = state_;
    source_->start([weak](const NetworkPath &path) {
        auto state = weak.lock();
        if (!state || state->cancelled) return;
        state->queue.async([weak, path] {
            auto state = weak.lock();
            // Checked again because cancel() may come between queueing and running. The handler is
            // read just after, so one set in the meantime gets this path.
            if (!state || state->cancelled) return;
            UpdateHandler handler;
            {
                std::lock_guard lock(state->mutex);
                handler = state->handler;
            }
            if (handler) handler(path);
        });
    });
}

void PathMonitor::cancel() {
    // The flag is set before the source stops and is never cleared, so start() cannot revive a
    // cancelled monitor. The exchange lets the destructor follow an explicit cancel() without
    // stopping the source twice.
    if (state_->cancelled.exchange(true)) return;
    source_->cancel();
}

void PathMonitor::setDefaultSourceFactory(std::function<std::shared_ptr<PathSource>()> factory) {
    std::lock_guard lock(gFactoryMutex);
    // Monitors that already exist keep their source; the factory is consulted only at
    // construction.
    gFactory = std::move(factory);
}

}  // namespace sys

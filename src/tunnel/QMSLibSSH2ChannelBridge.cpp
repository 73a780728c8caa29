#include "tunnel/QMSLibSSH2ChannelBridge.h"

#include "platform/foundation/Clock.h"
#include "tunnel/QMSSessionActivity.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "tunnel/QMSLibSSH2Sockets.h"

std::shared_ptr<QMSLibSSH2ChannelBridge> QMSLibSSH2ChannelBridge::initWithSession(LIBSSH2_SESSION *parentSession,
                                                                                LIBSSH2_CHANNEL *channel,
                                                                                int bridgeSocket, int sessionSocket) {
    return std::shared_ptr<QMSLibSSH2ChannelBridge>(
        new QMSLibSSH2ChannelBridge(parentSession, channel, bridgeSocket, sessionSocket));
}

QMSLibSSH2ChannelBridge::QMSLibSSH2ChannelBridge(LIBSSH2_SESSION *parentSession, LIBSSH2_CHANNEL *channel,
                                                 int bridgeSocket, int sessionSocket)
    : parentSession_(parentSession), channel_(channel), bridgeSocket_(bridgeSocket), sessionSocket_(sessionSocket) {}

QMSLibSSH2ChannelBridge::~QMSLibSSH2ChannelBridge() {
    // The relay holds a strong reference while it runs, so it has ended (or never started).
}

void QMSLibSSH2ChannelBridge::start() {
    if (started_.exchange(true)) return;
    libssh2_session_set_blocking(parentSession_, 0);
    QMSLibSSH2SocketOperations::setNonBlocking(bridgeSocket_, true);
    originalSessionSocketFlags_ = sessionSocket_ >= 0 ? ::fcntl(sessionSocket_, F_GETFL) : -1;
    if (originalSessionSocketFlags_ >= 0) ::fcntl(sessionSocket_, F_SETFL, originalSessionSocketFlags_ | O_NONBLOCK);
    auto self = shared_from_this();
    foundation::DispatchQueue::global(foundation::QoS::UserInitiated).async([self] {
        self->relay();
        // However the relay ended, the session behind the bridge sees its connection end at once
        // instead of waiting for bytes that will never come.
        ::shutdown(self->bridgeSocket_, SHUT_RDWR);
        self->ended_.store(true);
        self->stopped_.signal();
    });
}

void QMSLibSSH2ChannelBridge::stopAndWait() {
    stopRequested_.store(true);
    if (bridgeSocket_ >= 0) ::shutdown(bridgeSocket_, SHUT_RDWR);
    if (started_.load()) stopped_.wait();
    if (sessionSocket_ >= 0 && originalSessionSocketFlags_ >= 0) ::fcntl(sessionSocket_, F_SETFL, originalSessionSocketFlags_);
}

namespace {

// The bytes of one direction: read in at the end, taken out at the front. Taking out moves an
// offset, so no send shifts what is left; the bytes move down only when the free room at the end
// runs short and the front has room to give.
class ByteQueue {
public:
    explicit ByteQueue(std::size_t capacity) : bytes_(capacity) {}
    std::size_t size() const { return end_ - begin_; }
    bool empty() const { return begin_ == end_; }
    const char *data() const { return bytes_.data() + begin_; }
    // Room for at least wanted more bytes at the end, or all there is (the capacity less size()).
    char *space(std::size_t wanted, std::size_t &available) {
        if (bytes_.size() - end_ < wanted && begin_ > 0) {
            std::memmove(bytes_.data(), bytes_.data() + begin_, size());
            end_ -= begin_;
            begin_ = 0;
        }
        available = bytes_.size() - end_;
        return bytes_.data() + end_;
    }
    void added(std::size_t count) { end_ += count; }
    void removed(std::size_t count) {
        begin_ += count;
        if (begin_ == end_) begin_ = end_ = 0;
    }

private:
    std::vector<char> bytes_;
    std::size_t begin_ = 0, end_ = 0;
};

}  // namespace

void QMSLibSSH2ChannelBridge::relay() {
    using Clock = std::chrono::steady_clock;
    // Each queue holds what a direction reads ahead of its destination, a read more than the most
    // it fills up to, so the last read before the limit still finds its whole room.
    ByteQueue towardsBridge(kMaximumQueuedBytes + kReadSize);
    ByteQueue towardsChannel(kMaximumQueuedBytes + kReadSize);
    bool channelEOF = false;
    bool bridgeWriteShutdown = false;
    // The jump host's end of the connection was seen: one more pass reads what it sent before.
    bool parentClosed = false;
    auto lastKeepAlive = Clock::now();

    // Queue -> bridge socket, as much as the socket takes; false when the socket failed.
    auto sendTowardsBridge = [&](bool &moved) {
        if (towardsBridge.empty()) return true;
        ssize_t n = ::send(bridgeSocket_, towardsBridge.data(), towardsBridge.size(), MSG_NOSIGNAL);
        if (n > 0) {
            towardsBridge.removed(std::size_t(n));
            moved = true;
            return true;
        }
        return !(n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    };

    while (!stopRequested_.load()) {
        bool moved = false;

        // Channel -> queue towards the bridge socket, read straight into the queue (libssh2 fills a
        // read from as many received packets as it holds) and passed on after each read. A read
        // decrypts at most a slice of what waits on the parent's socket: libssh2 would otherwise
        // decrypt all of it (as much as a megabyte while a download runs) before the next hop got
        // a byte, and the two sessions would take turns instead of working at once.
        bool received = false;
        std::size_t passed = 0;
        while (towardsBridge.size() < kMaximumQueuedBytes && passed < kChannelBytesPerPass) {
            std::size_t room = 0;
            char *end = towardsBridge.space(kReadSize, room);
            ssize_t n;
            {
                tunnel::ScopedReceiveLimit slice(kChannelReadSlice);
                std::optional<tunnel::ScopedEndAsWouldBlock> lastPackets;
                if (parentClosed) lastPackets.emplace();
                n = libssh2_channel_read(channel_, end, room);
            }
            if (n == LIBSSH2_ERROR_EAGAIN) break;
            if (n < 0) return;
            if (n == 0) {
                if (libssh2_channel_eof(channel_)) channelEOF = true;
                break;
            }
            towardsBridge.added(std::size_t(n));
            passed += std::size_t(n);
            moved = received = true;
            if (!sendTowardsBridge(moved)) return;
        }
        // The jump host holds its next small packet until this one is acknowledged.
        if (received) QMSLibSSH2SocketOperations::acknowledgeAtOnce(sessionSocket_);
        if (!sendTowardsBridge(moved)) return;
        if (parentClosed) {
            // The jump host is gone: the session behind the bridge gets the bytes it sent last
            // (given a moment to take them) and their end, then the bridge's end.
            const auto giveUp = Clock::now() + std::chrono::seconds(2);
            while (!towardsBridge.empty() && !stopRequested_.load() && Clock::now() < giveUp) {
                bool sent = false;
                if (!sendTowardsBridge(sent)) break;
                pollfd writable{bridgeSocket_, POLLOUT, 0};
                if (!sent) ::poll(&writable, 1, 25);
            }
            return;
        }
        // Bridge socket -> queue towards the channel: as much as the socket holds and the queue
        // has room for, in one read.
        if (towardsChannel.size() < kMaximumQueuedBytes) {
            std::size_t room = 0;
            char *end = towardsChannel.space(kReadSize, room);
            ssize_t n = ::recv(bridgeSocket_, end, room, 0);
            if (n == 0) return;  // the next hop's session closed its end
            if (n > 0) {
                towardsChannel.added(std::size_t(n));
                moved = true;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return;
            }
        }
        // Queue -> channel: libssh2 sends at most a packet a call, so it is called until the queue
        // is empty or the channel takes no more for now. Before it sends, a write decrypts what
        // waits on the parent's socket (looking for window adjusts); unsliced, that was everything
        // a download had in flight, so the next hop's read requests waited for it and got to the
        // jump host only once the server had run dry, while the next hop had nothing to decrypt.
        while (!towardsChannel.empty()) {
            ssize_t n;
            {
                tunnel::ScopedReceiveLimit slice(kChannelReadSlice);
                n = libssh2_channel_write(channel_, towardsChannel.data(), towardsChannel.size());
            }
            if (n > 0) {
                towardsChannel.removed(std::size_t(n));
                moved = true;
                continue;
            }
            if (n < 0 && n != LIBSSH2_ERROR_EAGAIN) return;
            break;
        }
        if (channelEOF && towardsBridge.empty() && !bridgeWriteShutdown) {
            ::shutdown(bridgeSocket_, SHUT_WR);
            bridgeWriteShutdown = true;
        }
        if (stopRequested_.load()) break;

        if (Clock::now() - lastKeepAlive >= std::chrono::seconds(1)) {
            int next = 0;
            int rc = tunnel::sendKeepAlive(parentSession_, &next);
            if (rc == 0 || rc == LIBSSH2_ERROR_EAGAIN) lastKeepAlive = Clock::now();
            else return;
            if (tunnel::isServerSilent(parentSession_, sessionSocket_, serverAliveInterval_, serverAliveCountMax_,
                                       foundation::uptime())) {
                // The jump host stopped answering: the session behind the bridge sees its end.
                ::shutdown(bridgeSocket_, SHUT_RDWR);
                return;
            }
        }

        if (!moved) {
            pollfd fds[2]{};
            fds[0].fd = bridgeSocket_;
            if (towardsChannel.size() < kMaximumQueuedBytes) fds[0].events |= POLLIN;
            if (!towardsBridge.empty()) fds[0].events |= POLLOUT;
            fds[1].fd = sessionSocket_;
            // With the queue towards the bridge full, nothing reads the parent's socket, so its
            // waiting bytes must not wake the relay (it would spin until the next hop reads);
            // a write waiting for the jump host's window adjust still needs to hear it.
            fds[1].events = POLLRDHUP;
            if (towardsBridge.size() < kMaximumQueuedBytes || !towardsChannel.empty()) fds[1].events |= POLLIN;
            if (libssh2_session_block_directions(parentSession_) & LIBSSH2_SESSION_BLOCK_OUTBOUND)
                fds[1].events |= POLLOUT;
            int rc = ::poll(fds, 2, 25);
            if (rc > 0 && (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL | POLLRDHUP))) {
                // Its last packets may have come with the jump host's end: read them first.
                if (parentClosed || (fds[1].revents & POLLNVAL)) return;
                parentClosed = true;
                continue;
            }
            if (rc > 0 && (fds[1].revents & POLLIN)) QMSLibSSH2SocketOperations::acknowledgeAtOnce(sessionSocket_);
        }
    }
}

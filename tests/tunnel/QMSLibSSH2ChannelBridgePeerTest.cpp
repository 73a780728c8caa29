// The relay of a jump hop against a real sshd on loopback: a direct-tcpip channel to a local
// server that sends without end (and counts what it receives), bridged to a socket pair whose far
// end the test reads (or not) and writes.

#include "tunnel/QMSLibSSH2ChannelBridge.h"

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/SSHServerFixture.h"
#include "support/TempHome.h"
#include "tunnel/QMSLibSSH2Handles.h"
#include "tunnel/QMSLibSSH2Sockets.h"
#include "tunnel/QMSSessionActivity.h"

namespace {

using Clock = std::chrono::steady_clock;

// The byte a flood sends at offset.
char floodByte(std::uint64_t offset) { return char((offset * 131) ^ (offset >> 9)); }

// A loopback server that sends floodByte() to its one client until the client goes or stop().
class FloodServer {
public:
    bool start() {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(listener_.get(), 1) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return false;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            client_.store(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client_.load() >= 0)
                reader_ = std::thread([this, fd = client_.load()] {
                    char incoming[4096];
                    for (ssize_t n; (n = ::recv(fd, incoming, sizeof incoming, 0)) > 0;) received_ += std::uint64_t(n);
                });
            std::vector<char> chunk(65536);
            for (std::uint64_t offset = 0; client_.load() >= 0;) {
                for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = floodByte(offset + i);
                ssize_t n = ::send(client_.load(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                offset += std::uint64_t(n);  // the next chunk starts where this send stopped
                sent_.store(offset);
            }
        });
        return true;
    }
    void stop() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        if (int fd = client_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (reader_.joinable()) reader_.join();
        if (int fd = client_.exchange(-1); fd >= 0) ::close(fd);
    }
    ~FloodServer() { stop(); }
    std::uint16_t port() const { return port_; }
    std::uint64_t sent() const { return sent_.load(); }
    std::uint64_t received() const { return received_.load(); }

private:
    tunnel::FileDescriptor listener_;
    std::atomic<int> client_{-1};
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> received_{0};
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::thread reader_;
};

// A relay between a real sshd's direct-tcpip channel to a flood server and one end of a socket
// pair; the test holds the other end (nextHop) as the next hop does.
class QMSLibSSH2ChannelBridgePeerTest : public testsupport::TempHomeTest {
protected:
    // receiveBuffer > 0: the session socket's receive buffer, set before the handshake.
    void startRelay(int receiveBuffer = 0) {
        ASSERT_TRUE(server.start()) << server.log();
        ASSERT_TRUE(flood.start());
        QMSInitializeLibSSH2();
        auto connected = QMSLibSSH2SocketOperations("ctx=bridge").connectSocketToHost("127.0.0.1", server.port());
        ASSERT_TRUE(connected);
        sessionSocket.reset(*connected);
        if (receiveBuffer > 0) ::setsockopt(sessionSocket.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        session = tunnel::makeSession();
        ASSERT_TRUE(session);
        tunnel::trackInboundActivity(session.get());
        libssh2_session_set_blocking(session.get(), 1);
        ASSERT_EQ(libssh2_session_handshake(session.get(), sessionSocket.get()), 0);
        const std::string user = server.userName();
        ASSERT_EQ(libssh2_userauth_publickey_fromfile_ex(session.get(), user.c_str(), unsigned(user.size()),
                                                         server.userPublicKeyPath().c_str(),
                                                         server.userKeyPath().c_str(), nullptr),
                  0);
        channel = libssh2_channel_direct_tcpip_ex(session.get(), "127.0.0.1", flood.port(), "127.0.0.1", 0);
        ASSERT_NE(channel, nullptr);
        int pair[2] = {-1, -1};
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        nextHop.reset(pair[0]);
        bridgeEnd.reset(pair[1]);
        bridge = QMSLibSSH2ChannelBridge::initWithSession(session.get(), channel, bridgeEnd.get(), sessionSocket.get());
        bridge->start();
    }

    // Waits (20 s at most) until what state() gives has stayed the same for half a second.
    template <typename State>
    static void waitUntilSteady(State state) {
        auto last = state();
        auto steadySince = Clock::now();
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline && Clock::now() - steadySince < std::chrono::milliseconds(500)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (auto now = state(); now != last) {
                last = now;
                steadySince = Clock::now();
            }
        }
    }

    // Stops the relay before the flood, the channel and the session go; also when an assertion
    // ended the test.
    void TearDown() override {
        if (bridge) bridge->stopAndWait();
        bridge.reset();
        flood.stop();
        if (session) {
            libssh2_session_set_blocking(session.get(), 1);
            libssh2_session_set_timeout(session.get(), 1000);
            if (channel) libssh2_channel_free(channel);
            libssh2_session_disconnect(session.get(), "test done");
            tunnel::forgetInboundActivity(session.get());
        }
        server.stop();
        testsupport::TempHomeTest::TearDown();
    }

    testsupport::SSHServerFixture server;
    FloodServer flood;
    tunnel::FileDescriptor sessionSocket;
    tunnel::SessionHandle session;
    LIBSSH2_CHANNEL *channel = nullptr;
    tunnel::FileDescriptor nextHop, bridgeEnd;
    std::shared_ptr<QMSLibSSH2ChannelBridge> bridge;
};

}  // namespace

// A next hop that reads nothing, then slowly, then fast gets every byte in order, however the
// relay sliced its reads of the jump host's socket and whenever its queue ran full.
TEST_F(QMSLibSSH2ChannelBridgePeerTest, SlowNextHopGetsEveryByteInOrder) {
    startRelay();
    if (HasFatalFailure()) return;

    // Everything between the flood and the unread socket pair fills up: the flood stops sending.
    waitUntilSteady([&] { return flood.sent(); });
    const std::uint64_t last = flood.sent();
    ASSERT_GT(last, std::uint64_t(QMSLibSSH2ChannelBridge::kMaximumQueuedBytes));
    EXPECT_FALSE(bridge->hasEnded());

    // The next hop reads slowly for a while (the relay's queue stays full while the jump host's
    // bytes keep arriving), then as fast as it can.
    std::vector<char> buffer(1 << 14);
    std::uint64_t offset = 0, wrong = 0;
    auto take = [&](int timeoutMilliseconds) {
        pollfd readable{nextHop.get(), POLLIN, 0};
        if (::poll(&readable, 1, timeoutMilliseconds) <= 0) return true;
        ssize_t n = ::recv(nextHop.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EAGAIN) return true;
        if (n <= 0) return false;
        for (ssize_t i = 0; i < n; ++i)
            if (buffer[std::size_t(i)] != floodByte(offset + std::uint64_t(i))) ++wrong;
        offset += std::uint64_t(n);
        return true;
    };
    const auto slowEnd = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < slowEnd) {
        ASSERT_TRUE(take(0)) << "the bridge ended early at byte " << offset;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(bridge->hasEnded());
    // The bytes come in the flood's order, more than all that was queued.
    const std::uint64_t wanted = last + (4u << 20);
    const auto readDeadline = Clock::now() + std::chrono::seconds(60);
    while (offset < wanted && Clock::now() < readDeadline)
        ASSERT_TRUE(take(1000)) << "the bridge ended early at byte " << offset;
    EXPECT_GE(offset, wanted);
    EXPECT_EQ(wrong, 0u);
}

// While the jump host's bytes wait unread (the next hop reads nothing, so the relay's queue is
// full), bytes the next hop sends still go on at once, and the relay decrypts no more than a slice
// of what waits before it sends them: the next hop's read requests must reach the server while
// the reply to the earlier ones is still on its way, or a download runs dry between them.
TEST_F(QMSLibSSH2ChannelBridgePeerTest, TheNextHopsBytesGoOnWithoutDecryptingAllThatWaits) {
    // Room for all the channel's window lets the jump host send, whatever the machine's defaults.
    startRelay(4 << 20);
    if (HasFatalFailure()) return;

    // The flood fills everything up to the unread socket pair, the relay's queue and the channel's
    // window; what the window still let the jump host send waits on the session's socket.
    auto waiting = [&] {
        int pending = 0;
        return ::ioctl(sessionSocket.get(), FIONREAD, &pending) == 0 ? std::size_t(pending) : std::size_t(0);
    };
    waitUntilSteady([&] { return std::make_pair(flood.sent(), waiting()); });
    // What a write may decrypt first: a slice and one read of libssh2's buffer at most.
    const std::size_t slice = QMSLibSSH2ChannelBridge::kChannelReadSlice + 32768;
    const std::size_t before = waiting();
    ASSERT_GT(before, 2 * slice);

    const char request[] = "the next read request";
    ASSERT_EQ(::send(nextHop.get(), request, sizeof request, MSG_NOSIGNAL), ssize_t(sizeof request));
    const auto sendDeadline = Clock::now() + std::chrono::seconds(10);
    while (flood.received() < sizeof request && Clock::now() < sendDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(flood.received(), sizeof request);
    EXPECT_GE(waiting() + slice, before);
    EXPECT_FALSE(bridge->hasEnded());
}

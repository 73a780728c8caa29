// The interception listeners without the table: connections made straight to the TCP listener
// on loopback are offered like diverted ones (their destination is the listener itself).

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/netext/Interceptor.h"
#include "support/LoopbackSocket.h"

namespace {

using namespace netext;

std::uint16_t loopbackPortOf(const sockaddr_storage &address) {
    return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
}

// The client whose connection accepted is: its port is the accepted end's peer port.
int clientOf(int accepted, const std::vector<int> &clients) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(accepted, reinterpret_cast<sockaddr *>(&peer), &length) != 0) return -1;
    for (int client : clients) {
        sockaddr_storage own{};
        length = sizeof own;
        if (::getsockname(client, reinterpret_cast<sockaddr *>(&own), &length) == 0 && loopbackPortOf(own) == loopbackPortOf(peer)) return client;
    }
    return -1;
}

// Flows are offered side by side (each offer here waits until all have come), and stop()
// closes the listener without waiting for the flows under way, which go on afterwards.
TEST(InterceptorTest, ConnectionsAreOfferedSideBySideAndStopLeavesFlowsUnderWay) {
    if (::geteuid() != 0) GTEST_SKIP() << "transparent listeners need CAP_NET_ADMIN";
    constexpr int kFlows = 4;
    // Shared with the offers, which may still be returning when the test ends.
    struct Offers {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<int> taken;  // the offered descriptors, owned by the test once offered
        bool release = false;
    };
    auto offers = std::make_shared<Offers>();
    auto &[mutex, changed, taken, release] = *offers;
    auto started = Interceptor::start(
        [offers](bool udp, const Endpoint &, int fd, const FlowMetadata &metadata) {
            std::unique_lock lock(offers->mutex);
            if (udp || metadata.flowIdentifier.empty()) {
                ::close(fd);
                return false;
            }
            offers->taken.push_back(fd);
            offers->changed.notify_all();
            offers->changed.wait(lock, [&] { return offers->release; });
            return true;
        },
        nullptr);
    ASSERT_TRUE(started) << started.error().localizedDescription();
    std::shared_ptr<Interceptor> interceptor = *started;
    const std::uint16_t port = interceptor->plan().tcpPort;
    ASSERT_NE(port, 0);

    std::vector<int> clients;
    for (int i = 0; i < kFlows; ++i) clients.push_back(testsupport::connectLoopbackTCP(port));
    for (int fd : clients) ASSERT_GE(fd, 0);
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return offers->taken.size() == size_t(kFlows); }))
            << taken.size() << " of " << kFlows << " flows offered";
    }

    interceptor->stop();  // returns although every offer is still under way
    EXPECT_LT(testsupport::connectLoopbackTCP(port), 0) << "the listener is closed";
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();

    std::lock_guard lock(mutex);
    for (int fd : taken) {
        // The flow's descriptor still talks to its client after stop.
        const int client = clientOf(fd, clients);
        ASSERT_GE(client, 0);
        const char byte = 'x';
        ASSERT_TRUE(testsupport::sendAllBytes(fd, &byte, 1));
        timeval timeout{5, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char got = 0;
        EXPECT_EQ(::recv(client, &got, 1, 0), 1);
        EXPECT_EQ(got, byte);
    }
    for (int fd : taken) ::close(fd);
    for (int fd : clients) ::close(fd);
}

// A relay whose end is non-blocking (as the client's is once a flow was made of its descriptor
// and not taken) waits for a slow reader instead of dropping the rest of the stream.
TEST(InterceptorTest, RelayWaitsForASlowReaderOnANonBlockingEnd) {
    int client[2], server[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, server), 0);
    ::fcntl(client[0], F_SETFL, ::fcntl(client[0], F_GETFL) | O_NONBLOCK);
    std::thread relay([&] {
        relayStreams(client[0], server[0]);
        ::close(client[0]);
        ::close(server[0]);
    });
    constexpr size_t kBytes = 8 << 20;
    std::thread sender([&] {
        std::vector<char> chunk(64 * 1024, 'z');
        for (size_t sent = 0; sent < kBytes; sent += chunk.size()) testsupport::sendAllBytes(server[1], chunk.data(), chunk.size());
        ::shutdown(server[1], SHUT_WR);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the relay's sends to the client fill its buffer
    timeval timeout{10, 0};
    ::setsockopt(client[1], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    size_t received = 0;
    std::vector<char> buffer(64 * 1024);
    for (ssize_t n; (n = ::recv(client[1], buffer.data(), buffer.size(), 0)) > 0;) received += size_t(n);
    EXPECT_EQ(received, kBytes);
    ::shutdown(client[1], SHUT_WR);
    sender.join();
    relay.join();
    ::close(client[1]);
    ::close(server[1]);
}

}  // namespace

// The interception listeners without the table (with it, in a private network namespace:
// InterceptorNamespacePeerTest.cpp), and the relay.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/netext/Interceptor.h"
#include "support/LoopbackSocket.h"

namespace {

using namespace netext;

// A connection or a datagram sent to a listener itself (its port is there for anyone to see) is
// refused: offered, or let go directly, it would reach the listener again, hop after hop, each
// hop holding a socket and a worker, until the extension runs out of descriptors.
TEST(InterceptorTest, TrafficToTheListenersThemselvesIsRefusedAndNeverLoops) {
    if (::geteuid() != 0) GTEST_SKIP() << "transparent listeners need CAP_NET_ADMIN";
    auto offers = std::make_shared<std::atomic<int>>(0);
    auto started = Interceptor::start(
        [offers](bool, const Endpoint &, int fd, const FlowMetadata &) {
            ++*offers;
            ::close(fd);
            return false;  // directly: back to the listener, were it let through
        },
        nullptr);
    ASSERT_TRUE(started) << started.error().localizedDescription();
    std::shared_ptr<Interceptor> interceptor = *started;
    const interception::Plan plan = interceptor->plan();

    const int client = testsupport::connectLoopbackTCP(plan.tcpPort);
    ASSERT_GE(client, 0);
    timeval timeout{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char byte = 0;
    EXPECT_EQ(::recv(client, &byte, 1, 0), -1) << "reset";
    EXPECT_EQ(errno, ECONNRESET);
    ::close(client);

    const int datagrams = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = testsupport::loopbackAddress(plan.udpPort);
    EXPECT_EQ(::sendto(datagrams, "x", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 1);
    ::close(datagrams);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(offers->load(), 0);
    interceptor->stop();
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

// The association's local relay socket on loopback, and the warning for an exposed SOCKS listener.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "tunnel/QMSSOCKS5Log.h"
#include "tunnel/QMSUDPRelayProtocol.h"
#include "tunnel/QMSUDPRelaySocket.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Closes its descriptor at the end of the scope, also when a failed assertion leaves the test
// early. Copying one would close the same descriptor twice, so the helpers take it by reference.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Port 0 lets the system pick a free port, so tests do not collide over a fixed one.
sockaddr_in loopbackAddress(std::uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return in;
}

// A connected loopback TCP pair: the server side is what the engine accepted.
void tcpPair(Fd &client, Fd &server) {
    Fd listener{::socket(AF_INET, SOCK_STREAM, 0)};
    auto address = loopbackAddress(0);
    socklen_t length = sizeof address;
    // Fatal assertions need a function returning void, so the sockets are handed back through the
    // parameters.
    ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.fd, 1), 0);
    // Replaces port 0 in the address with the port the system chose, which connect needs.
    ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr *>(&address), &length), 0);
    client.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the connection from the listen queue, so connect can return before
    // accept is called and one thread is enough.
    ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    server.fd = ::accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(server.fd, 0);
}

// The caller owns the returned descriptor. Binding gives each client a loopback address and port
// of its own, which is how the relay can tell two senders apart.
int udpClient() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    auto address = loopbackAddress(0);
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    return fd;
}

// Waits at most 2 seconds and ignores the outcome: if nothing arrives, the checks after it fail
// instead of the test hanging.
void waitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 2000);
}

TEST(UDPRelayLocalSocket, OpensOnLoopbackForALoopbackClientOnly) {
    Fd client, server;
    tcpPair(client, server);
    auto relay = QMSUDPRelayOpenLocalSocket(server.fd);
    // Takes over closing before the first assertion can leave the test.
    Fd owned{relay.fd};
    ASSERT_GE(relay.fd, 0);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockname(relay.fd, reinterpret_cast<sockaddr *>(&bound), &length), 0);
    // relay.port is in host byte order, so the bound port is converted before comparing.
    EXPECT_EQ(ntohs(bound.sin_port), relay.port);
    EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
    char byte;
    // Nothing has been sent yet, so a non-blocking socket fails at once with EAGAIN, while a
    // blocking one would stop the test here.
    EXPECT_EQ(::recv(relay.fd, &byte, 1, 0), -1) << "non-blocking";
    EXPECT_EQ(errno, EAGAIN);

    // A peer that is not an IP client (here a Unix socket pair) is refused.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Fd a{pair[0]}, b{pair[1]};
    auto refused = QMSUDPRelayOpenLocalSocket(a.fd);
    EXPECT_EQ(refused.fd, -1);
    EXPECT_FALSE(QMSUDPRelayClientIsLoopback(a.fd));
    // An invalid descriptor has no peer address and counts as not loopback.
    EXPECT_FALSE(QMSUDPRelayClientIsLoopback(-1));
}

TEST(UDPRelayLocalSocket, FirstSenderIsTheClientAndOnlyItsWholeDatagramsAreFramed) {
    Fd client, server;
    tcpPair(client, server);
    auto relay = QMSUDPRelayOpenLocalSocket(server.fd);
    Fd owned{relay.fd};
    ASSERT_GE(relay.fd, 0);
    auto to = loopbackAddress(relay.port);
    Fd first{udpClient()}, other{udpClient()};
    auto send = [&](int fd, const Bytes &d) {
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    };
    Bytes good{0, 0, 0, 1, 127, 0, 0, 1, 0, 53, 'x'};
    // This must be the first datagram, because the first sender becomes the peer that later
    // datagrams are compared with.
    send(first.fd, good);
    send(other.fd, good);                                 // another local source: dropped
    send(first.fd, Bytes{0, 0, 1, 1, 127, 0, 0, 1, 0, 53});  // fragment: dropped
    send(first.fd, Bytes{0, 0, 0});                       // too short: dropped
    send(first.fd, good);
    waitReadable(relay.fd);
    // waitReadable returns as soon as one datagram is there. The pause gives the other four time
    // to queue, since a single read call is expected to see them.
    usleep(50 * 1000);

    QMSUDPRelayPeer peer;
    Bytes pending;
    std::uint64_t bytesToSSH = 0;
    ASSERT_EQ(QMSUDPRelayReadClientDatagrams(relay.fd, peer, pending, bytesToSSH), QMSUDPRelayReadStatus::Ok);
    ASSERT_TRUE(peer.isKnown());
    Bytes expected;
    QMSUDPRelayAppendFrame(expected, good);
    QMSUDPRelayAppendFrame(expected, good);
    EXPECT_EQ(pending, expected);
    // The counter leaves out the length prefixes: 2 * 11 = 22 bytes are counted, while pending
    // holds 2 * (4 + 11) = 30.
    EXPECT_EQ(bytesToSSH, 2 * good.size());

    // Answers go back to the client's address only.
    Bytes answer{0, 0, 0, 1, 9, 9, 9, 9, 0, 53, 'y'};
    ASSERT_TRUE(QMSUDPRelaySendToClient(relay.fd, peer, answer));
    waitReadable(first.fd);
    // The buffer is larger than the answer, so extra bytes would show in the received size and not
    // be cut off unseen. MSG_DONTWAIT makes a missing answer fail instead of block.
    Bytes got(100);
    ssize_t n = ::recv(first.fd, got.data(), got.size(), MSG_DONTWAIT);
    ASSERT_EQ(n, static_cast<ssize_t>(answer.size()));
    got.resize(static_cast<size_t>(n));
    EXPECT_EQ(got, answer);
    EXPECT_FALSE(QMSUDPRelaySendToClient(relay.fd, QMSUDPRelayPeer{}, answer)) << "client address not yet known";
}

// The limit keeps one busy client from holding the caller in a single read. What is left stays
// queued in the socket for the next call.
TEST(UDPRelayLocalSocket, ReadsAtMost16DatagramsPerVisit) {
    Fd client, server;
    tcpPair(client, server);
    auto relay = QMSUDPRelayOpenLocalSocket(server.fd);
    Fd owned{relay.fd};
    auto to = loopbackAddress(relay.port);
    Fd sender{udpClient()};
    Bytes d{0, 0, 0, 1, 1, 2, 3, 4, 0, 1};
    for (int i = 0; i < 20; ++i) ::sendto(sender.fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    usleep(50 * 1000);
    QMSUDPRelayPeer peer;
    Bytes pending;
    std::uint64_t total = 0;
    QMSUDPRelayReadClientDatagrams(relay.fd, peer, pending, total);
    // Each datagram has 10 bytes, so the first call brings the total to 160. The second adds the
    // remaining four and reaches 200, as the counter is added to and not reset.
    EXPECT_EQ(total, 16 * d.size());
    QMSUDPRelayReadClientDatagrams(relay.fd, peer, pending, total);
    EXPECT_EQ(total, 20 * d.size());
}

TEST(SOCKS5ListenerExposure, WarnsForEveryAddressButLoopback) {
    // Builds an address with port 1080 for either family and returns the optional warning, which
    // is empty when there is nothing to warn about.
    auto check = [](int family, const char *address) {
        sockaddr_storage s{};
        socklen_t length;
        if (family == AF_INET) {
            auto *in = reinterpret_cast<sockaddr_in *>(&s);
            in->sin_family = AF_INET;
            in->sin_port = htons(1080);
            inet_pton(AF_INET, address, &in->sin_addr);
            length = sizeof *in;
        } else {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&s);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(1080);
            inet_pton(AF_INET6, address, &in6->sin6_addr);
            length = sizeof *in6;
        }
        return QMSSOCKS5ListenerExposureWarning(reinterpret_cast<sockaddr *>(&s), length);
    };
    EXPECT_FALSE(check(AF_INET, "127.0.0.1"));
    EXPECT_FALSE(check(AF_INET6, "::1"));
    // The wildcard address accepts connections on every interface, so it is warned about like a
    // concrete outside address.
    auto any = check(AF_INET, "0.0.0.0");
    ASSERT_TRUE(any);
    EXPECT_EQ(any->level, "WARN");
    EXPECT_EQ(any->message, "event=socks5_listener_not_loopback address=0.0.0.0 port=1080 authentication=none");
    auto any6 = check(AF_INET6, "::");
    ASSERT_TRUE(any6);
    EXPECT_EQ(any6->message, "event=socks5_listener_not_loopback address=:: port=1080 authentication=none");
    EXPECT_TRUE(check(AF_INET, "192.168.1.5"));

    // A real listener on 127.0.0.1 is not warned about.
    Fd listener{::socket(AF_INET, SOCK_STREAM, 0)};
    auto address = loopbackAddress(0);
    ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // This form takes a descriptor instead of an address. The socket is bound but not listening,
    // which is enough for it to have a local address.
    EXPECT_FALSE(QMSSOCKS5WarnIfListenerExposed("[test]", listener.fd));
}

}  // namespace

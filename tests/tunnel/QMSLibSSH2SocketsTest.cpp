// Sockets of the in-process transport against loopback listeners of the test itself: the
// first-hop connect with its retry schedule (manual clock), interface binding, listeners and
// the non-blocking connects; the request and reply parsing of the HTTP CONNECT tunnel.

#include "tunnel/QMSLibSSH2Sockets.h"

#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <csignal>
#include <cstring>
#include <netinet/tcp.h>
#include <sys/un.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Format.h"
#include "support/LoopbackSocket.h"
#include "support/TempHome.h"
#include "tunnel/QMSLibSSH2Error.h"
#include "tunnel/QMSLibSSH2Handles.h"
#include "tunnel/TunnelTestSupport.h"

using tunnel::FileDescriptor;

namespace {

// Checks results through system calls of its own: helpers read family and port back with
// getsockname or finish a non-blocking connect with poll, and tests query flags and options on the
// returned descriptor. The parsing tests are plain tables and open no socket. Retry behaviour
// shows only in the log, so those tests run the blocking connect on a second thread and follow it
// by the marker given as the first constructor argument. That marker and the searched text must
// stay the same.
std::string descriptionOf(const foundation::Error &e) { return e.localizedDescription(); }

// The result of getsockname is not checked; on failure the zeroed struct yields family 0, which
// matches neither AF_INET nor AF_INET6.
int socketFamily(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return address.ss_family;
}

// Tells a test which port the kernel chose after it listened on port 0. The port field is in
// network byte order, hence ntohs; a family other than AF_INET6 is read as IPv4, so pass only
// internet sockets.
std::uint16_t socketPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
}

// True only once the TCP handshake is complete. No accept is needed on the other side, because the
// kernel completes connections into the listen backlog by itself.
bool connectsTo(const char *numericHost, std::uint16_t port) {
    bool connecting = false;
    FileDescriptor fd(QMSLibSSH2SocketOperations::nonblockingSocketToHost(numericHost, port, connecting));
    if (!fd) return false;
    if (!connecting) return true;
    // The connect is still in progress: the socket becomes writable when it ends, and after 2
    // seconds without that it counts as failed.
    pollfd p{fd.get(), POLLOUT, 0};
    if (poll(&p, 1, 2000) != 1) return false;
    // POLLOUT is raised for a failed connect as well, so only SO_ERROR tells success (0) from,
    // say, ECONNREFUSED.
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    return error == 0;
}

// The Unix socket test needs the temporary home for its socket file; the TCP tests use only ports.
class SocketTest : public testsupport::TempHomeTest {};

}  // namespace

TEST(HTTPConnectRequestTest, RequestLinesForPlainAndIPv6HostsAndCredentials) {
    // The expected text is compared byte for byte, so header order and the closing empty line
    // count too. A host with colons gets brackets in both places, otherwise the port could not be
    // told from the address. The credentials are flag, name and password; "user:pass" in Base64
    // gives dXNlcjpwYXNz.
    struct Case {
        std::string host;
        long port;
        QMSHTTPProxyCredentials credentials;
        std::string expected;
    } cases[] = {
        {"ssh.example.org", 22, {}, "CONNECT ssh.example.org:22 HTTP/1.1\r\nHost: ssh.example.org:22\r\n"
                                    "Proxy-Connection: Keep-Alive\r\n\r\n"},
        {"fe80::1", 2222, {}, "CONNECT [fe80::1]:2222 HTTP/1.1\r\nHost: [fe80::1]:2222\r\n"
                              "Proxy-Connection: Keep-Alive\r\n\r\n"},
        {"h", 1, {true, "user", "pass"}, "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\nProxy-Connection: Keep-Alive\r\n"
                                         "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n"},
        // An absent name counts as empty: ":secret".
        {"h", 1, {true, std::nullopt, "secret"}, "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\nProxy-Connection: Keep-Alive\r\n"
                                                 "Proxy-Authorization: Basic OnNlY3JldA==\r\n\r\n"},
        // Credentials are sent only when the proxy needs a password.
        {"h", 1, {false, "user", "pass"}, "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\nProxy-Connection: Keep-Alive\r\n\r\n"},
        // UTF-8 bytes of the name and password.
        {"h", 1, {true, "j\xC3\xBCrg", "p\xC3\xA4ss"}, "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\nProxy-Connection: Keep-Alive\r\n"
                                                       "Proxy-Authorization: Basic asO8cmc6cMOkc3M=\r\n\r\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(QMSLibSSH2SocketOperations::httpConnectRequest(c.host, c.port, c.credentials), c.expected) << c.host;
}

TEST(HTTPConnectRequestTest, StatusCodeOfTheFirstLine) {
    // The status is the number at the start of the second word of the first line: "200abc" gives
    // 200 and "abc" gives 0, while a first line of one word gives no value. A line break ends the
    // search, so a 200 on the next line is not taken. The no-break space literal is split in two
    // because a hex escape would otherwise swallow the digits after it.
    struct Case {
        std::string header;
        std::optional<long> status;
    } cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", 200},
        {"HTTP/1.0 200\r\nX: y\r\n\r\n", 200},
        {"HTTP/2 407 Proxy Authentication Required\r\n\r\n", 407},
        {"  HTTP/1.1 \t 503 busy\r\n\r\n", 503},
        {"HTTP/1.1\r\n200 on the next line\r\n\r\n", std::nullopt},
        {"", std::nullopt},
        {"garbage\r\n\r\n", std::nullopt},
        {"HTTP/1.1 abc\r\n\r\n", 0},
        {"HTTP/1.1 200abc\r\n\r\n", 200},
        {"HTTP/1.1\xA0" "200\r\n\r\n", 200},  // Latin-1 no-break space separates words too
        {"HTTP/1.1 99999999999999999999999\r\n\r\n", std::nullopt},
    };
    for (const auto &c : cases) {
        auto status = QMSLibSSH2SocketOperations::httpProxyStatusCode(c.header);
        if (!c.status) {
            // The overflowing number is the exception among the rows with nullopt: a value must
            // come back, but which one is left open. What matters is that it cannot pass for 200.
            if (c.header.find("9999") != std::string::npos) {
                ASSERT_TRUE(status.has_value());
                EXPECT_NE(*status, 200);
            } else {
                EXPECT_FALSE(status.has_value()) << c.header;
            }
        } else {
            EXPECT_EQ(status, c.status) << c.header;
        }
    }
}

TEST(SocketBindingTest, InterfaceNameFromBindToDeviceValue) {
    // The name is the text in the last pair of parentheses, wherever that stands: "USB (10/100)
    // LAN (eth1)" gives eth1, not 10/100. A bare name, an empty pair or a closing parenthesis
    // before the opening one gives an empty name, which means no binding.
    struct Case {
        std::string value, name;
    } cases[] = {
        {"en0", ""},
        {"No", ""},
        {"Nein", ""},
        {"Wi-Fi (wlan0)", "wlan0"},
        {"(lo) 127.0.0.2", "lo"},
        {"USB (10/100) LAN (eth1)", "eth1"},
        {"Broken )(", ""},
        {"Empty ()", ""},
        {"(lo)", "lo"},
    };
    for (const auto &c : cases) EXPECT_EQ(QMSLibSSH2SocketOperations::interfaceNameForBindToDevice(c.value), c.name);
}

TEST_F(SocketTest, ConnectsToAListenerInBlockingModeWithNoDelay) {
    std::uint16_t port = 0;
    FileDescriptor listener(tunneltest::loopbackListener(port));
    ASSERT_TRUE(listener);
    QMSLibSSH2SocketOperations ops("ctx=plain");
    auto fd = ops.connectSocketToHost("127.0.0.1", port);
    ASSERT_TRUE(fd) << descriptionOf(fd.error());
    FileDescriptor owned(*fd);
    // Callers get a blocking descriptor, unlike those from the listener and
    // nonblockingSocketToHost, which keep O_NONBLOCK set.
    EXPECT_EQ(fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
    int nodelay = 0;
    socklen_t length = sizeof nodelay;
    getsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length);
    // Any non-zero value means the option is on, so the test does not insist on 1.
    EXPECT_NE(nodelay, 0);
}

TEST_F(SocketTest, ConnectsToLocalhostByName) {
    std::uint16_t port = 0;
    FileDescriptor listener(tunneltest::loopbackListener(port));
    QMSLibSSH2SocketOperations ops("ctx=byname");
    auto fd = ops.connectSocketToHost("localhost", port);
    ASSERT_TRUE(fd) << descriptionOf(fd.error());
    FileDescriptor owned(*fd);
    EXPECT_EQ(socketFamily(*fd), AF_INET);
}

// An HTTP proxy in front of the server that cannot be reached is named, with why.
TEST_F(SocketTest, ARefusedHTTPProxyIsNamedWithItsPortAndTheReason) {
    std::uint16_t port = 0;
    // The descriptor is held until the connect has returned, so that no other process can take the
    // port and start listening on it meanwhile.
    const int reserved = testsupport::bindRefusingLoopbackPort(port);
    ASSERT_GE(reserved, 0);
    // The false as third argument makes the error speak of the HTTP proxy; the retry test below
    // leaves it out and gets the text for a server.
    auto fd = QMSLibSSH2SocketOperations("ctx=proxyrefused").connectSocketToHost("127.0.0.1", port, false);
    ::close(reserved);
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(descriptionOf(fd.error()), "Unable to connect to the HTTP proxy 127.0.0.1 on port " + std::to_string(port) +
                                             ": the connection was refused.");
}

TEST_F(SocketTest, RefusedConnectIsRetriedFourTimesOnTheSchedule) {
    tunneltest::StandardErrorLog log;
    // Must be in place before the worker starts, so that the retry waits become timers on this
    // clock and the test need not sit through them.
    foundation::ManualClockScope clock;
    std::uint16_t port = testsupport::freeTCPPort();
    QMSLibSSH2SocketOperations ops("ctx=retryschedule");
    std::atomic<bool> done{false};
    std::optional<foundation::Expected<int>> result;
    // Taken before the worker exists, so that timers already pending are not mistaken for its
    // retry wait.
    size_t baseline = clock->pendingTimers();
    const std::string failedMarker = "ctx=retryschedule event=ssh_tcp_connect_failed";
    std::vector<double> failureTimes;  // clock time advanced when each failed attempt was logged
    // True when the worker is parked in a retry wait or has finished. In between it is busy with
    // an attempt, and moving the clock then would log the failure at a wrong time.
    auto waiting = [&] { return clock->pendingTimers() > baseline || done; };
    std::thread worker([&] {
        // The result has no lock of its own: it is written before done is set and read only after
        // the join.
        result.emplace(ops.connectSocketToHost("127.0.0.1", port));
        done = true;
    });
    double advanced = 0;
    ASSERT_TRUE(tunneltest::waitFor(waiting));
    for (;;) {
        while (failureTimes.size() < log.count(failedMarker)) failureTimes.push_back(advanced);
        // Checked after the failures are collected, because the fourth one is logged just before
        // the worker ends and would be lost the other way round.
        if (done) break;
        // The expected times are multiples of this step, so each failure shows up on the step that
        // ends its wait: 0.5 is reached after 10 steps, 3.0 after 60.
        clock->advance(0.05);
        advanced += 0.05;
        ASSERT_LT(advanced, 10.0) << "the retry wait does not end";
        ASSERT_TRUE(tunneltest::waitFor(waiting));
    }
    worker.join();
    ASSERT_FALSE(result->ok());
    // A failed interface binding carries code 1 too, so the text has to be compared as well.
    EXPECT_TRUE(result->error().is(QMSLibSSH2ErrorDomain, 1));
    EXPECT_EQ(descriptionOf(result->error()),
              foundation::QMSFormat(QMSSocketConnectRefusedText, "127.0.0.1", std::to_string(port)));
    EXPECT_NEAR(advanced, 3.0, 0.01);
    ASSERT_EQ(failureTimes.size(), 4u) << log.text();
    // Sums of the waits 0.5, 1.0 and 1.5 seconds; the first attempt comes without a wait, and none
    // follows the fourth.
    const double expected[] = {0, 0.5, 1.5, 3.0};
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(failureTimes[i], expected[i], 0.01) << "attempt " << i + 1;
    std::string text = log.text();
    // Attempts count from 1; family=2 is AF_INET.
    for (int attempt = 1; attempt <= 4; ++attempt)
        EXPECT_NE(text.find("attempt=" + std::to_string(attempt) + " family=2 errno=" + std::to_string(ECONNREFUSED)),
                  std::string::npos);
    // Four attempts have three waits between them. Each line carries the number of the attempt to
    // come, hence 2 for the first and 4 for the last.
    EXPECT_EQ(log.count("ctx=retryschedule event=ssh_tcp_retry_scheduled"), 3u);
    EXPECT_NE(text.find("event=ssh_tcp_retry_scheduled attempt=2 errno=" + std::to_string(ECONNREFUSED)), std::string::npos);
    EXPECT_NE(text.find("event=ssh_tcp_retry_scheduled attempt=4 errno="), std::string::npos);
}

TEST_F(SocketTest, StopDuringTheRetryWaitEndsWithoutFurtherAttempts) {
    std::uint16_t port = testsupport::freeTCPPort();
    std::atomic<bool> stop{false};
    const std::string marker = tunneltest::uniqueMarker("ctx=retrystop");
    QMSLibSSH2SocketOperations ops(marker, "", [&] { return stop.load(); });
    std::optional<foundation::Expected<int>> result;
    auto started = std::chrono::steady_clock::now();
    std::thread worker([&] { result.emplace(ops.connectSocketToHost("127.0.0.1", port)); });
    // Stopping only after this line is logged puts the stop inside the first wait, not before or
    // during the first attempt.
    ASSERT_TRUE(tunneltest::waitFor([&] { return !tunneltest::loggedLines(marker + " event=ssh_tcp_retry_scheduled").empty(); }));
    stop = true;
    worker.join();
    // This test runs on real time. The first wait would last 500 ms, so an end within 450 ms shows
    // that it was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(450));
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(tunneltest::loggedLines(marker + " event=ssh_tcp_connect_failed").size(), 1u);
}

TEST_F(SocketTest, UnknownInterfaceFailsEveryAddressWithTheBindingError) {
    std::uint16_t port = 0;
    // The listener would accept the connection, so the failure can only come from the interface.
    FileDescriptor listener(tunneltest::loopbackListener(port));
    const std::string marker = tunneltest::uniqueMarker("ctx=badif");
    QMSLibSSH2SocketOperations ops(marker, "Ethernet (nosuchif0)");
    auto fd = ops.connectSocketToHost("127.0.0.1", port);
    ASSERT_FALSE(fd);
    EXPECT_TRUE(fd.error().is(QMSLibSSH2ErrorDomain, 1));
    EXPECT_EQ(descriptionOf(fd.error()), QMSSocketBindInterfaceFailedText);
    // A binding error is final: unlike a refused connect, it schedules no retry.
    EXPECT_TRUE(tunneltest::loggedLines(marker + " event=ssh_tcp_retry_scheduled").empty());
}

TEST_F(SocketTest, DisplayNameWithInterfaceInParenthesesBindsToThatInterface) {
    std::uint16_t port = 0;
    FileDescriptor listener(tunneltest::loopbackListener(port));
    // A value without an interface in parentheses (a localised "No" of an older file, a bare
    // name) binds nothing.
    for (std::string value : {"", "No", "Nein", "lo", "Loopback (lo)", "(lo) 127.0.0.1"}) {
        // Enough for this list, where each opening parenthesis has its closing one and a name
        // between them.
        const bool binds = value.find('(') != std::string::npos;
        QMSLibSSH2SocketOperations ops("ctx=lo", value);
        auto fd = ops.connectSocketToHost("127.0.0.1", port);
        if (!fd && geteuid() != 0 && binds) {
            // Binding to a device may need privileges the test user lacks; then it must fail
            // with the binding error and nothing else.
            EXPECT_EQ(descriptionOf(fd.error()), QMSSocketBindInterfaceFailedText);
            continue;
        }
        ASSERT_TRUE(fd) << value << ": " << descriptionOf(fd.error());
        FileDescriptor owned(*fd);
        // An unbound socket reports length 0 and leaves the buffer alone, so the zero fill is what
        // makes the name read as empty. The buffer must hold IFNAMSIZ bytes, or the kernel refuses
        // the query.
        char name[IFNAMSIZ] = {};
        socklen_t length = sizeof name;
        ASSERT_EQ(getsockopt(*fd, SOL_SOCKET, SO_BINDTODEVICE, name, &length), 0);
        EXPECT_STREQ(name, binds ? "lo" : "") << value;
    }
}

TEST_F(SocketTest, BindingRejectsOtherFamilies) {
    QMSLibSSH2SocketOperations ops("ctx=family", "(lo)");
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    auto bound = ops.bindSocket(fd.get(), AF_UNIX);
    ASSERT_FALSE(bound);
    EXPECT_EQ(descriptionOf(bound.error()), QMSSocketBindInterfaceFailedText);
    // The same kind of socket passes when the value names no interface, since there is nothing to
    // bind.
    EXPECT_TRUE(QMSLibSSH2SocketOperations("", "No").bindSocket(fd.get(), AF_UNIX));
}

TEST_F(SocketTest, ListenerAddresses) {
    // "localhost", an empty address and one with blanks around it bind 127.0.0.1 only.
    for (std::string address : {"localhost", "", " 127.0.0.1\n"}) {
        // Port 0 lets the kernel choose a free port, so the test cannot collide with a running
        // service.
        auto fd = QMSLibSSH2SocketOperations::listeningSocketAtAddress(address, 0);
        ASSERT_TRUE(fd) << address;
        FileDescriptor owned(*fd);
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        getsockname(*fd, reinterpret_cast<sockaddr *>(&bound), &length);
        EXPECT_EQ(bound.sin_family, AF_INET);
        // INADDR_LOOPBACK is in host byte order, so the bound address is converted before the
        // comparison.
        EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
        EXPECT_NE(fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
    }
}

TEST_F(SocketTest, WildcardIPv6ListenerAlsoAcceptsIPv4) {
    auto fd = QMSLibSSH2SocketOperations::listeningSocketAtAddress("::", 0);
    if (!fd) GTEST_SKIP() << "no IPv6 on this host";
    FileDescriptor owned(*fd);
    ASSERT_EQ(socketFamily(*fd), AF_INET6);
    std::uint16_t port = socketPort(*fd);
    // Works only while IPV6_V6ONLY is off on the listener; IPv4 clients then arrive as mapped
    // addresses such as ::ffff:127.0.0.1.
    EXPECT_TRUE(connectsTo("127.0.0.1", port));
    EXPECT_TRUE(connectsTo("::1", port));
}

TEST_F(SocketTest, StarListenerTakesTheFirstFamilyOfTheResolver) {
    auto fd = QMSLibSSH2SocketOperations::listeningSocketAtAddress("*", 0);
    ASSERT_TRUE(fd);
    FileDescriptor owned(*fd);
    // Repeats the wildcard lookup, with no host and AI_PASSIVE, because the order of the families
    // depends on the host's configuration and cannot be written down as a constant.
    addrinfo hints{}, *list = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    ASSERT_EQ(getaddrinfo(nullptr, "0", &hints, &list), 0);
    int firstFamily = list->ai_family;
    freeaddrinfo(list);
    EXPECT_EQ(socketFamily(*fd), firstFamily);
    // Has to hold for either family, so an IPv6 listener must take IPv4 clients here too.
    EXPECT_TRUE(connectsTo("127.0.0.1", socketPort(*fd)));
}

TEST_F(SocketTest, ListenerOnAPortInUseFailsWithCode3) {
    std::uint16_t port = 0;
    // Stays open to the end of the test, which keeps the port occupied during the second listen.
    FileDescriptor taken(tunneltest::loopbackListener(port));
    auto fd = QMSLibSSH2SocketOperations::listeningSocketAtAddress("127.0.0.1", port);
    ASSERT_FALSE(fd);
    EXPECT_TRUE(fd.error().is(QMSLibSSH2ErrorDomain, 3));
    // The message names the port and the address that could not be listened on.
    EXPECT_EQ(descriptionOf(fd.error()), "Could not request local forwarding on port " + std::to_string(port) +
                                             " (address 127.0.0.1): the port is already in use.");
}

TEST_F(SocketTest, NonblockingTCPConnects) {
    std::uint16_t port = 0;
    FileDescriptor listener(tunneltest::loopbackListener(port));
    // Its value after the call is not checked, as a loopback connect may finish at once or still
    // be under way; connectsTo copes with both.
    bool connecting = true;
    FileDescriptor fd(QMSLibSSH2SocketOperations::nonblockingSocketToHost("127.0.0.1", port, connecting));
    ASSERT_TRUE(fd);
    EXPECT_NE(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_TRUE(connectsTo("127.0.0.1", port));

    // A closed port either fails at once or reports the refusal as the pending error.
    std::uint16_t closed = testsupport::freeTCPPort();
    FileDescriptor refused(QMSLibSSH2SocketOperations::nonblockingSocketToHost("127.0.0.1", closed, connecting));
    // Nothing listens on this port, so a descriptor can only mean a connect still in progress. The
    // refusal is then read through a fresh connect in connectsTo.
    if (refused) {
        ASSERT_TRUE(connecting);
        EXPECT_FALSE(connectsTo("127.0.0.1", closed));
    }
}

TEST_F(SocketTest, NonblockingUnixConnects) {
    std::string path = tempHome().root() + "/s.sock";
    FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying one byte less than the array into a zeroed struct keeps the path terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);

    // Starts as true so that the check below proves the call cleared it: a Unix stream connect
    // with room in the backlog completes at once.
    bool connecting = true;
    FileDescriptor fd(QMSLibSSH2SocketOperations::nonblockingUnixSocketAtPath(path, connecting));
    ASSERT_TRUE(fd);
    EXPECT_NE(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_FALSE(connecting);

    EXPECT_EQ(QMSLibSSH2SocketOperations::nonblockingUnixSocketAtPath(tempHome().root() + "/missing.sock", connecting), -1);
    EXPECT_EQ(QMSLibSSH2SocketOperations::nonblockingUnixSocketAtPath("", connecting), -1);
    // 104 bytes and more are refused before a socket is made; 103 is the longest accepted.
    std::string longPath = "/" + std::string(103, 'a');
    // The slash and 103 letters make 104 bytes, the shortest length that is refused.
    EXPECT_EQ(QMSLibSSH2SocketOperations::nonblockingUnixSocketAtPath(longPath, connecting), -1);
    EXPECT_FALSE(connecting);
}

TEST(SocketFlagsTest, SetNonBlockingKeepsOtherFlagsAndIgnoresBadDescriptors) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    FileDescriptor a(fds[0]), b(fds[1]);
    // O_APPEND stands for the flags that must survive. F_SETFL replaces the whole set of status
    // flags, so setNonBlocking has to read them first and change one bit, both when setting and
    // when clearing.
    fcntl(b.get(), F_SETFL, fcntl(b.get(), F_GETFL) | O_APPEND);
    QMSLibSSH2SocketOperations::setNonBlocking(b.get(), true);
    EXPECT_NE(fcntl(b.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(b.get(), F_GETFL) & O_APPEND, 0);
    QMSLibSSH2SocketOperations::setNonBlocking(b.get(), false);
    EXPECT_EQ(fcntl(b.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(b.get(), F_GETFL) & O_APPEND, 0);
    // Nothing is asserted for these two; they only have to return without harm to the test
    // process.
    QMSLibSSH2SocketOperations::setNonBlocking(-1, true);
    QMSLibSSH2SocketOperations::setNonBlocking(987654, false);
}

TEST(LibSSH2InitializationTest, InitialisesOnceAndIgnoresSIGPIPE) {
    EXPECT_EQ(QMSLibSSH2InitializationResult(), 0);
    // A repeated call must report the same success as the first.
    EXPECT_EQ(QMSLibSSH2InitializationResult(), 0);
    struct sigaction current {};
    // With a null new action sigaction only reads the current one. While SIGPIPE is ignored, a
    // write to a closed connection fails with EPIPE instead of ending the process.
    sigaction(SIGPIPE, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
    tunnel::SessionHandle session = tunnel::makeSession();
    EXPECT_TRUE(session);
}

// The proxy clients' wire formats against scripted peers (a socket pair whose far end holds the
// proxy's answers in advance), their parsers, and the connect helpers on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <optional>

#include "ExtensionTestHelpers.h"
#include "proxyconfig/QMSFlowFailureReason.h"
#include "extension/QMSHTTPSProxyClient.h"
#include "extension/QMSProxySockets.h"
#include "extension/QMSSOCKSClient.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Identifiers.h"

using exttest::proxyRecord;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A SOCKS5 exchange with a scripted proxy: the proxy's answers are written before the client
// runs; afterwards wire holds what the client sent.
struct Scripted {
    bool ok = false;
    std::string reason;
    // 0xEE is a value that no test expects, so a test that finds 0 knows the client wrote it and
    // did not just leave the field alone.
    std::uint8_t replyCode = 0xEE;
    std::optional<std::string> boundHost;
    // Starts outside the port range for the same purpose: a port of 0 could be a real answer.
    int boundPort = -1;
    Bytes wire;
};

// Works without a second thread, because a socket pair buffers both directions: the client finds
// each answer waiting and its own bytes pile up at the far end. The answers must therefore be
// short enough for the socket buffer, and they cannot depend on what the client sends.
Scripted runSOCKS(const Bytes &answers, const std::string &host, int port, const foundation::Dictionary &proxy,
                  const std::string &password, std::uint8_t command = kQMSSOCKSCommandConnect) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // With an empty script nothing is written and the far end stays open, so the client sees
    // silence, not an end of stream.
    if (!answers.empty()) {
        EXPECT_EQ(::send(pair[1], answers.data(), answers.size(), 0), ssize_t(answers.size()));
    }
    Scripted s;
    // Half a second is the longest that a script with missing bytes can hold up a test, since the
    // client then waits until the deadline.
    s.ok = QMSSOCKSRequest(pair[0], host, port, proxy, password, command, foundation::uptime() + 0.5, &s.boundHost,
                           &s.boundPort, &s.reason, &s.replyCode);
    // Must come before the two closes, as it reads what the client left in the far end's buffer.
    // It also runs after a failure, which lets a test prove that nothing was sent.
    s.wire = exttest::drain(pair[1]);
    ::close(pair[0]);
    ::close(pair[1]);
    return s;
}

// Lets a test write an exchange message by message while the comparison is made on one flat byte
// string.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Version 5 and method 0, the server's answer to the greeting.
const Bytes kNoAuthChosen = {0x05, 0x00};
const Bytes kIPv4Success = {0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x1F, 0x90};

}  // namespace

TEST(SOCKSClientTest, ConnectWireFormatForEachAddressType) {
    struct Case {
        std::string host;
        Bytes address;
    };
    // The first byte is the address type. An IPv4 or IPv6 address follows with its fixed 4 or 16
    // bytes, while a name needs a length byte: "example.org" has 11 characters. The host's text
    // alone decides which form the client picks.
    const std::vector<Case> cases = {
        {"10.1.2.3", {0x01, 10, 1, 2, 3}},
        {"::1", {0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"example.org", {0x03, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'o', 'r', 'g'}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        auto s = runSOCKS(cat({kNoAuthChosen, kIPv4Success}), c.host, 443, proxyRecord("SOCKS5", "p", 1), "");
        ASSERT_TRUE(s.ok) << s.reason;
        EXPECT_EQ(s.replyCode, 0);
        EXPECT_EQ(s.boundHost.value_or(""), "127.0.0.1");
        EXPECT_EQ(s.boundPort, 8080);
        // The greeting offers one method, number 0. The request that follows has version 5,
        // command 1 and a reserved zero, then the address and port 443 as 0x01 0xBB (256 + 187).
        Bytes expected = cat({{0x05, 0x01, 0x00}, {0x05, 0x01, 0x00}, c.address, {0x01, 0xBB}});
        EXPECT_EQ(s.wire, expected);
    }
}

TEST(SOCKSClientTest, UsernamePasswordSubNegotiation) {
    auto proxy = proxyRecord("SOCKS5", "p", 1, true, "ann");
    // Three answers in a row: method 2 chosen, credentials accepted (status 0 in a message of
    // version 1), then the CONNECT reply.
    auto s = runSOCKS(cat({{0x05, 0x02}, {0x01, 0x00}, kIPv4Success}), "1.2.3.4", 80, proxy, "pw");
    ASSERT_TRUE(s.ok) << s.reason;
    // With credentials in use the greeting offers method 2 alone. The next message has its own
    // version number 1 and a length byte before each part: 3 for "ann", 2 for "pw". Port 80 goes
    // out as 0, 80.
    Bytes expected = cat({{0x05, 0x01, 0x02}, {0x01, 3, 'a', 'n', 'n', 2, 'p', 'w'}, {0x05, 0x01, 0x00, 0x01, 1, 2, 3, 4, 0, 80}});
    EXPECT_EQ(s.wire, expected);

    // A status other than 0 refuses the credentials. The script ends there, so the client has to
    // give up on that answer and not wait for a CONNECT reply.
    auto refused = runSOCKS(cat({{0x05, 0x02}, {0x01, 0x01}}), "1.2.3.4", 80, proxy, "pw");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.reason, flowreason::kSOCKSAuthFailed);
}

TEST(SOCKSClientTest, FailuresBeforeAnythingIsSent) {
    struct Case {
        const char *what;
        std::string host;
        foundation::Dictionary proxy;
        std::string password;
        const char *reason;
    };
    // User name, password and host each travel behind a single length byte, so 255 is the limit
    // and 256 is the first length that cannot be sent.
    const std::string longName(256, 'a');
    // Some literals are split after a hex escape because "b" is itself a hex digit and would be
    // read as part of the escape. The host with a NUL is built with an explicit length, as it
    // would otherwise end after "a".
    const std::vector<Case> cases = {
        {"256-byte user name", "1.2.3.4", proxyRecord("SOCKS5", "p", 1, true, longName), "pw", flowreason::kSOCKSCredentialsMissing},
        {"256-byte password", "1.2.3.4", proxyRecord("SOCKS5", "p", 1, true, "u"), longName, flowreason::kSOCKSCredentialsMissing},
        {"empty password", "1.2.3.4", proxyRecord("SOCKS5", "p", 1, true, "u"), "", flowreason::kSOCKSCredentialsMissing},
        {"empty user name", "1.2.3.4", proxyRecord("SOCKS5", "p", 1, true, ""), "pw", flowreason::kSOCKSCredentialsMissing},
        {"256-byte host", longName, proxyRecord("SOCKS5", "p", 1), "", flowreason::kSOCKSConnectRequestFailed},
        {"empty host", "", proxyRecord("SOCKS5", "p", 1), "", flowreason::kSOCKSConnectRequestFailed},
        {"line break in host", "evil.org\r\nx", proxyRecord("SOCKS5", "p", 1), "", flowreason::kSOCKSConnectRequestFailed},
        {"NUL in host", std::string("a\0b", 3), proxyRecord("SOCKS5", "p", 1), "", flowreason::kSOCKSConnectRequestFailed},
        {"DEL in host", "a\x7f" "b", proxyRecord("SOCKS5", "p", 1), "", flowreason::kSOCKSConnectRequestFailed},
        {"invalid UTF-8 host", "a\xff" "b", proxyRecord("SOCKS5", "p", 1), "", flowreason::kSOCKSConnectRequestFailed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The script would let a plain exchange succeed, so a failure here comes from the client's
        // own check of its input.
        auto s = runSOCKS(cat({kNoAuthChosen, kIPv4Success}), c.host, 80, c.proxy, c.password);
        EXPECT_FALSE(s.ok);
        EXPECT_EQ(s.reason, c.reason);
        // A bad host is caught before the greeting too, even though its reason names the CONNECT
        // request; the proxy never sees half an exchange.
        EXPECT_TRUE(s.wire.empty()) << s.wire.size() << " bytes sent";
    }
    // 255 bytes is still a name.
    auto s = runSOCKS(cat({kNoAuthChosen, kIPv4Success}), std::string(255, 'b'), 80, proxyRecord("SOCKS5", "p", 1), "");
    // The largest length that fits, which pins the limit from the other side: a check that refused
    // 255 would fail here.
    EXPECT_TRUE(s.ok) << s.reason;
}

TEST(SOCKSClientTest, ReplyFailures) {
    struct Case {
        const char *what;
        Bytes answers;
        // 1 is CONNECT and 3 is UDP ASSOCIATE. The command changes the reason for a refusal: code
        // 5 to CONNECT is a rejected target, code 7 to UDP ASSOCIATE is an unavailable relay.
        std::uint8_t command;
        const char *reason;
        std::uint8_t replyCode;
    };
    // The refusals stop after the four header bytes, so the client must decide from the code
    // without waiting for an address. The malformed replies carry code 0 and still have to fail: a
    // wrong version, reserved byte or address type, a name of length 0, or two address bytes where
    // four are due.
    const std::vector<Case> cases = {
        {"no answer at all", {}, 1, flowreason::kSOCKSGreetingFailed, 0},
        {"method FF", {0x05, 0xFF}, 1, flowreason::kSOCKSMethodRejected, 0},
        {"version 4 greeting reply", {0x04, 0x00}, 1, flowreason::kSOCKSMethodRejected, 0},
        {"reply code 5", cat({kNoAuthChosen, {0x05, 0x05, 0x00, 0x01}}), 1, flowreason::kSOCKSTargetRejected, 5},
        {"UDP associate refused", cat({kNoAuthChosen, {0x05, 0x07, 0x00, 0x01}}), 3, flowreason::kUDPRelayUnavailable, 7},
        {"bad reply version", cat({kNoAuthChosen, {0x04, 0x00, 0x00, 0x01}}), 1, flowreason::kSOCKSConnectReplyFailed, 0},
        {"bad reserved byte", cat({kNoAuthChosen, {0x05, 0x00, 0x01, 0x01}}), 1, flowreason::kSOCKSConnectReplyFailed, 0},
        {"unknown address type", cat({kNoAuthChosen, {0x05, 0x00, 0x00, 0x02, 1, 2, 3, 4, 0, 1}}), 1, flowreason::kSOCKSConnectReplyFailed, 0},
        {"zero name length", cat({kNoAuthChosen, {0x05, 0x00, 0x00, 0x03, 0x00, 0, 1}}), 1, flowreason::kSOCKSConnectReplyFailed, 0},
        {"short address", cat({kNoAuthChosen, {0x05, 0x00, 0x00, 0x01, 1, 2}}), 1, flowreason::kSOCKSConnectReplyFailed, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The silent and the cut-off scripts run until the deadline of runSOCKS, as the far end is
        // not closed while the client reads.
        auto s = runSOCKS(c.answers, "1.2.3.4", 80, proxyRecord("SOCKS5", "p", 1), "", c.command);
        EXPECT_FALSE(s.ok);
        EXPECT_EQ(s.reason, c.reason);
        // A proxy's code is passed on only when the reply is a proper refusal; in the other cases
        // it is 0, written by the client over the 0xEE start value.
        EXPECT_EQ(s.replyCode, c.replyCode);
    }
}

TEST(SOCKSClientTest, BoundAddressForms) {
    auto udp = runSOCKS(cat({kNoAuthChosen, {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0x30, 0x39}}), "0.0.0.0", 0,
                        proxyRecord("SOCKS5", "p", 1), "", kQMSSOCKSCommandUDPAssociate);
    ASSERT_TRUE(udp.ok) << udp.reason;
    EXPECT_EQ(udp.boundHost.value_or("<none>"), "0.0.0.0");
    EXPECT_EQ(udp.boundPort, 12345);
    // The greeting takes bytes 0 to 2 and the request's version is byte 3, so the command is byte
    // 4.
    EXPECT_EQ(udp.wire[4], 0x03) << "UDP ASSOCIATE command";

    // A bound name is length-prefixed like a requested one: 4 bytes of text, then the port 0x0035
    // = 53. Reading the length wrongly would shift the port.
    auto named = runSOCKS(cat({kNoAuthChosen, {0x05, 0x00, 0x00, 0x03, 4, 'r', 'e', 'l', 'y', 0x00, 0x35}}), "a.b", 1,
                          proxyRecord("SOCKS5", "p", 1), "");
    ASSERT_TRUE(named.ok);
    EXPECT_EQ(named.boundHost.value_or(""), "rely");
    EXPECT_EQ(named.boundPort, 53);

    // Sixteen address bytes and port 0x0100. With the port bytes swapped the result would be 1,
    // not 256.
    Bytes v6Reply = {0x05, 0x00, 0x00, 0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0x00};
    auto v6 = runSOCKS(cat({kNoAuthChosen, v6Reply}), "a.b", 1, proxyRecord("SOCKS5", "p", 1), "");
    ASSERT_TRUE(v6.ok);
    // The text is the shortened form, with the run of zero groups written as "::".
    EXPECT_EQ(v6.boundHost.value_or(""), "2001:db8::1");
    EXPECT_EQ(v6.boundPort, 256);
}

TEST(HTTPSConnectRequestTest, RequestText) {
    struct Case {
        std::string host;
        int port;
        std::string authority;
    };
    // An IPv6 address needs brackets, or its colons could not be told from the one before the
    // port. A host that already has them is not wrapped again.
    const std::vector<Case> cases = {
        {"example.org", 443, "example.org:443"},
        {"::1", 8443, "[::1]:8443"},
        {"[::1]", 8443, "[::1]:8443"},
        {"10.0.0.1", 22, "10.0.0.1:22"},
    };
    for (const auto &c : cases) {
        std::string reason;
        auto text = QMSHTTPSConnectRequest(c.host, c.port, proxyRecord("HTTPS", "p", 1), "", &reason);
        ASSERT_TRUE(text) << c.host;
        // Compares the whole text, so an additional header or a missing empty line at the end
        // fails the test. The authority has to be the same in the request line and in Host.
        EXPECT_EQ(*text, "CONNECT " + c.authority + " HTTP/1.1\r\nHost: " + c.authority +
                             "\r\nProxy-Connection: Keep-Alive\r\n\r\n");
    }
    std::string reason;
    // A colon is allowed in the password, since Basic credentials are split at the first one:
    // "bob:pa:ss" is user "bob" with password "pa:ss". In the user name it would move that split,
    // and the next test expects it to be refused.
    auto authed = QMSHTTPSConnectRequest("h", 1, proxyRecord("HTTPS", "p", 1, true, "bob"), "pa:ss", &reason);
    ASSERT_TRUE(authed);
    EXPECT_NE(authed->find("Proxy-Authorization: Basic " + foundation::base64Encode(std::string("bob:pa:ss")) + "\r\n"),
              std::string::npos);
}

TEST(HTTPSConnectRequestTest, UnusableInputIsRefusedBeforeContactingTheProxy) {
    // A listener stands in for the proxy: nobody may connect to it.
    std::uint16_t port = 0;
    int listener = exttest::listenLoopback(&port);
    ASSERT_GE(listener, 0);
    struct Case {
        const char *what;
        std::string host;
        foundation::Dictionary proxy;
        std::string password;
        const char *reason;
    };
    // Line breaks and spaces would change the request line or add headers, so such hosts are
    // refused whole, not escaped. The no-break space is two bytes in UTF-8, which shows that the
    // check goes beyond ASCII blanks. A bad host gives the TLS reason although no handshake took
    // place; bad credentials have a reason of their own.
    const std::vector<Case> cases = {
        {"line break in host", "a.org\r\nX-Evil: 1", proxyRecord("HTTPS", "p", 1), "", flowreason::kHTTPSTLSFailed},
        {"space in host", "a b", proxyRecord("HTTPS", "p", 1), "", flowreason::kHTTPSTLSFailed},
        {"tab in host", "a\tb", proxyRecord("HTTPS", "p", 1), "", flowreason::kHTTPSTLSFailed},
        {"no-break space in host", "a\xc2\xa0" "b", proxyRecord("HTTPS", "p", 1), "", flowreason::kHTTPSTLSFailed},
        {"control character", "a\x01" "b", proxyRecord("HTTPS", "p", 1), "", flowreason::kHTTPSTLSFailed},
        {"256-byte host", std::string(256, 'h'), proxyRecord("HTTPS", "p", 1), "", flowreason::kHTTPSTLSFailed},
        {"empty brackets", "[]", proxyRecord("HTTPS", "p", 1), "", flowreason::kHTTPSTLSFailed},
        {"empty host", "", proxyRecord("HTTPS", "p", 1), "", flowreason::kHTTPSTLSFailed},
        {"colon in user name", "h", proxyRecord("HTTPS", "p", 1, true, "a:b"), "pw", flowreason::kHTTPSCredentialsMissing},
        {"line break in user name", "h", proxyRecord("HTTPS", "p", 1, true, "a\nb"), "pw", flowreason::kHTTPSCredentialsMissing},
        {"empty password", "h", proxyRecord("HTTPS", "p", 1, true, "a"), "", flowreason::kHTTPSCredentialsMissing},
        {"empty user name", "h", proxyRecord("HTTPS", "p", 1, true, ""), "pw", flowreason::kHTTPSCredentialsMissing},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::shared_ptr<QMSProxyTLSTunnel> tunnel;
        std::string reason;
        int fd = QMSHTTPSConnect("127.0.0.1", "proxy.test", port, c.host, 443, c.proxy, c.password, 2, &tunnel, &reason);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(reason, c.reason);
        EXPECT_FALSE(tunnel);
        // The kernel completes a connection to a listening socket even if nobody accepts it, and
        // the listener then becomes readable. A zero time-out is enough, because a connect made
        // inside the call would already be queued.
        pollfd p{listener, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0) << "the proxy was contacted";
    }
    ::close(listener);
}

TEST(HTTPSConnectReplyTest, StatusLineParsing) {
    // The accepted cases show how lenient the parser is: blanks before and between the parts, a
    // lower-case protocol name, and text directly after the digits, so "200OK" gives 200. A
    // missing version, a status on the next line or a missing number gives no status. A number too
    // large for long is held at LONG_MAX, so it cannot wrap round to a valid status.
    const std::vector<std::pair<std::string, std::optional<long>>> cases = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", 200},
        {"HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", 407},
        {"HTTP/2 403\r\n\r\n", 403},
        {"  HTTP/1.1   200OK\r\n\r\n", 200},
        {"http/1.1 200 ok\r\n\r\n", 200},
        {"HTTP/ 200\r\n\r\n", std::nullopt},
        {"HTTP/1.1\r\n200\r\n\r\n", std::nullopt},
        {"HTTP/1.1 abc\r\n\r\n", std::nullopt},
        {"SSH-2.0-OpenSSH\r\n\r\n", std::nullopt},
        {"HTTP/1.1 99999999999999999999999\r\n\r\n", LONG_MAX},
        {"", std::nullopt},
    };
    for (const auto &[header, status] : cases) EXPECT_EQ(QMSHTTPConnectReplyStatus(header), status) << header;
}

TEST(HTTPSConnectReplyTest, HeaderEndsAtTheEmptyLineOrTheCap) {
    // Builds a reader over a fixed text. The text and the offset are shared pointers, so copies of
    // the reader go on from the same position and the reader can outlive this call.
    auto readerFor = [](std::string input) {
        auto data = std::make_shared<std::string>(std::move(input));
        auto offset = std::make_shared<size_t>(0);
        return [data, offset](std::uint8_t *buffer, size_t length) {
            // All or nothing: a request for more than is left fails and consumes nothing, as a
            // stream that ends too early would.
            if (*offset + length > data->size()) return false;
            std::memcpy(buffer, data->data() + *offset, length);
            *offset += length;
            return true;
        };
    };
    // The result stops after the empty line. Bytes behind it belong to the tunnelled stream and
    // must not be taken for header text.
    EXPECT_EQ(QMSReadHTTPConnectReplyHeader(readerFor("HTTP/1.1 200 OK\r\n\r\nTUNNELLED")), "HTTP/1.1 200 OK\r\n\r\n");
    // The status line is complete but the input ends before the empty line, so there is no header
    // at all, not a partial one.
    EXPECT_EQ(QMSReadHTTPConnectReplyHeader(readerFor("HTTP/1.1 200 OK\r\n")), std::nullopt);
    // The 21 bytes are the 17 of the status line with its line break and the 4 of the closing line
    // breaks, so the filler brings the total exactly to the limit, which is still accepted.
    std::string exact = "HTTP/1.1 200 OK\r\n" + std::string(kQMSHTTPConnectReplyLimit - 21, 'x') + "\r\n\r\n";
    ASSERT_EQ(exact.size(), kQMSHTTPConnectReplyLimit);
    EXPECT_EQ(QMSReadHTTPConnectReplyHeader(readerFor(exact)), exact);
    // Here the filler alone is as long as the limit, so the cap is reached before the empty line
    // and the result is empty even though the header does end later.
    std::string over = "HTTP/1.1 200 OK\r\n" + std::string(kQMSHTTPConnectReplyLimit, 'x') + "\r\n\r\n";
    EXPECT_EQ(QMSReadHTTPConnectReplyHeader(readerFor(over)), std::nullopt);
}

// ---- Connecting ----

class ProxySocketsTest : public ::testing::Test {
protected:
    // Puts the system resolver back after each test, also when an ASSERT left it early. A resolver
    // set by a test can hold references to that test's locals and must not be called after them.
    void TearDown() override { QMSSetHostResolver(nullptr); }
};

TEST_F(ProxySocketsTest, SecondAddressIsUsedWhenTheFirstRefuses) {
    // 127.0.0.2 has nothing listening on the echo server's port: the connect is refused there. A
    // socket bound to that address and port, but not listening, keeps a parallel test from
    // listening there meanwhile.
    std::optional<exttest::EchoServer> echoServer;
    int holder = -1;
    for (int attempt = 0; attempt < 20 && holder < 0; ++attempt) {
        echoServer.emplace();
        sockaddr_in second{};
        second.sin_family = AF_INET;
        second.sin_port = htons(echoServer->port());
        second.sin_addr.s_addr = htonl(0x7F000002u);
        holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (holder >= 0 && ::bind(holder, reinterpret_cast<sockaddr *>(&second), sizeof second) != 0) {
            ::close(holder);
            // Back to -1, so the loop goes on and the check after it fails if no round succeeded.
            holder = -1;
        }
    }
    ASSERT_GE(holder, 0) << "no port free on both 127.0.0.1 and 127.0.0.2";
    exttest::EchoServer &echo = *echoServer;
    std::vector<std::string> tried;
    // Stands in for name lookup and answers one name with two addresses, the refusing one first.
    // It records each call, so the test can see how often a lookup was made.
    QMSSetHostResolver([&](const std::string &host, const std::string &port) {
        tried.push_back(host + ":" + port);
        std::vector<QMSResolvedAddress> out;
        for (const char *ip : {"127.0.0.2", "127.0.0.1"}) {
            auto more = QMSSystemResolveHost(ip, port);
            out.insert(out.end(), more.begin(), more.end());
        }
        return out;
    });
    int fd = QMSConnectHostWithTimeout("proxy.example", echo.port(), 3);
    ASSERT_GE(fd, 0);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ASSERT_EQ(::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len), 0);
    EXPECT_EQ(ntohl(peer.sin_addr.s_addr), 0x7F000001u);
    // One lookup serves both attempts; the second address comes from the same list, not from
    // asking again.
    ASSERT_EQ(tried.size(), 1u);
    EXPECT_EQ(tried[0], "proxy.example:" + std::to_string(echo.port()));
    EXPECT_EQ(exttest::roundTrip(fd, "second address"), "second address");
    // The socket is blocking with the time-out as receive time-out.
    timeval tv{};
    // Set again because getpeername has written the size of the address into it.
    len = sizeof tv;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 3);
    ::close(fd);
    ::close(holder);
}

TEST_F(ProxySocketsTest, FailuresAnswerMinusOne) {
    std::uint16_t port = 0;
    int listener = exttest::listenLoopback(&port);
    ::close(listener);
    // The listener is closed by now, so its port refuses the connection.
    EXPECT_EQ(QMSConnectHostWithTimeout("127.0.0.1", port, 2), -1) << "refused";
    // An empty list is how a resolver reports an unknown name; there is then no address to try.
    QMSSetHostResolver([](const std::string &, const std::string &) { return std::vector<QMSResolvedAddress>{}; });
    EXPECT_EQ(QMSConnectHostWithTimeout("nowhere.invalid", 80, 2), -1) << "not resolved";
    QMSSetHostResolver(nullptr);
    EXPECT_EQ(QMSConnectHostBeforeDeadline("127.0.0.1", port, 5, foundation::uptime() - 1), -1) << "deadline passed";
    // A deadline five seconds in the past gives 0, not -5, so the result can be used as a wait
    // time without a check for negative values.
    EXPECT_DOUBLE_EQ(QMSRemainingTime(foundation::uptime() - 5), 0);
    EXPECT_GT(QMSRemainingTime(foundation::uptime() + 5), 4.5);
}

TEST_F(ProxySocketsTest, ReadsAndWritesStopAtTheDeadline) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    char buffer[4];
    auto start = std::chrono::steady_clock::now();
    // Cleared first, so the ETIMEDOUT below must have been set by this call.
    errno = 0;
    EXPECT_FALSE(QMSReadExactUntil(pair[0], buffer, 4, foundation::uptime() + 0.2));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ASSERT_EQ(::send(pair[1], "ab", 2, 0), 2);
    // Two of the four bytes arrive, which still counts as failure. They are used up all the same:
    // were they left in the socket, the one-byte read after the close would find data instead of
    // the end.
    EXPECT_FALSE(QMSReadExactUntil(pair[0], buffer, 4, foundation::uptime() + 0.2)) << "short read";
    ASSERT_EQ(::send(pair[1], "abcd", 4, 0), 4);
    EXPECT_TRUE(QMSReadExactUntil(pair[0], buffer, 4, foundation::uptime() + 1));
    ::close(pair[1]);
    // The end of stream fails at once and has to be told from success by the result alone, with
    // time still left on the deadline.
    EXPECT_FALSE(QMSReadExactUntil(pair[0], buffer, 1, foundation::uptime() + 1)) << "end of stream";
    // Writing to a closed peer has to come back as a failed call; a SIGPIPE with its default
    // action would end the whole test process.
    EXPECT_FALSE(QMSWriteAllUntil(pair[0], "x", 1, foundation::uptime() + 1)) << "peer gone";
    ::close(pair[0]);
}

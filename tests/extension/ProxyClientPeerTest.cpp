// The proxy clients against real proxies on loopback: microsocks and danted for SOCKS5,
// stunnel in front of tinyproxy for HTTPS.

#include <gtest/gtest.h>

#include "ExtensionTestHelpers.h"
#include "proxyconfig/QMSFlowFailureReason.h"
#include "extension/QMSHTTPSProxyClient.h"
#include "extension/QMSProxySockets.h"
#include "extension/QMSSOCKSClient.h"
#include "platform/foundation/Clock.h"
#include "support/SOCKSServerFixture.h"
#include "support/StunnelFixture.h"
#include "support/TempHome.h"
#include "support/TinyproxyFixture.h"

using exttest::proxyRecord;

namespace {

// Runs the SOCKS5 and HTTPS proxy clients against proxy processes on loopback and checks either
// the stream they hand back or the failure reason they report. A SOCKS test goes through
// socksConnect, which opens the TCP connection and then negotiates on it; an HTTPS test first
// calls startProxy and then connect, because connect, record and logs dereference fixtures that
// startProxy creates. Success is shown by a round trip to an echo server behind the proxy.
// Descriptors are owned by FdCloser on the SOCKS side and by the Outcome destructor on the HTTPS
// side, so an assertion that leaves a test early still releases them.
struct SOCKSOutcome {
    bool ok = false;
    std::string reason;
    // Zero is also the SOCKS5 success code, so this value has a meaning only together with ok and
    // reason.
    std::uint8_t replyCode = 0;
    std::optional<std::string> boundHost;
    int boundPort = 0;
    // Stays open after a refused negotiation too: the caller closes it whether ok is true or
    // false.
    int fd = -1;
};

SOCKSOutcome socksConnect(std::uint16_t proxyPort, const std::string &targetHost, int targetPort,
                          const foundation::Dictionary &proxy, const std::string &password) {
    SOCKSOutcome out;
    // One absolute deadline covers both steps, so a slow TCP connect leaves less time for the
    // negotiation instead of starting a new eight-second allowance.
    double deadline = foundation::uptime() + 8;
    out.fd = QMSConnectHostBeforeDeadline("127.0.0.1", proxyPort, 8, deadline);
    if (out.fd < 0) {
        // The SOCKS client has not run at this point and has set no reason, so this text tells a
        // dead proxy apart from a refused negotiation in the assertion output.
        out.reason = "<no connection to the proxy>";
        return out;
    }
    out.ok = QMSSOCKSRequest(out.fd, targetHost, targetPort, proxy, password, kQMSSOCKSCommandConnect, deadline,
                             &out.boundHost, &out.boundPort, &out.reason, &out.replyCode);
    return out;
}

// Declared right after the connect and before the first ASSERT, since a failed ASSERT returns from
// the test at once. A negative descriptor is skipped. It must not be copied, as each copy would
// close the same number.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

class SOCKSClientPeerTest : public testsupport::TempHomeTest {};

TEST_F(SOCKSClientPeerTest, MicrosocksWithoutAuthenticationCarriesTheStream) {
    exttest::EchoServer echo;
    testsupport::MicrosocksFixture socks;
    ASSERT_TRUE(socks.start());
    auto result = socksConnect(socks.port(), "127.0.0.1", echo.port(), proxyRecord("SOCKS5", "127.0.0.1", socks.port()), "");
    FdCloser closer{result.fd};
    ASSERT_TRUE(result.ok) << result.reason << "\n" << socks.log();
    EXPECT_EQ(result.replyCode, 0);
    EXPECT_TRUE(result.boundHost.has_value());
    EXPECT_EQ(exttest::roundTrip(result.fd, "hello through socks"), "hello through socks");
}

TEST_F(SOCKSClientPeerTest, MicrosocksUsernamePasswordAcceptsTheRightPasswordOnly) {
    exttest::EchoServer echo;
    testsupport::MicrosocksFixture socks({.username = "alice", .password = "s3cret"});
    ASSERT_TRUE(socks.start());
    auto proxy = proxyRecord("SOCKS5", "127.0.0.1", socks.port(), true, "alice");

    // The target is a name here, so the request carries the domain form and the proxy does the
    // lookup.
    auto good = socksConnect(socks.port(), "localhost", echo.port(), proxy, "s3cret");
    FdCloser c1{good.fd};
    ASSERT_TRUE(good.ok) << good.reason << "\n" << socks.log();
    EXPECT_EQ(exttest::roundTrip(good.fd, "authenticated"), "authenticated");

    auto bad = socksConnect(socks.port(), "127.0.0.1", echo.port(), proxy, "wrong");
    FdCloser c2{bad.fd};
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.reason, flowreason::kSOCKSAuthFailed);
    // The refusal comes in the username/password exchange, before any CONNECT request is sent, so
    // there is no reply code to report.
    EXPECT_EQ(bad.replyCode, 0);
}

TEST_F(SOCKSClientPeerTest, MicrosocksDemandingAuthenticationRejectsNoAuthenticationMethod) {
    testsupport::MicrosocksFixture socks({.username = "alice", .password = "s3cret"});
    ASSERT_TRUE(socks.start());
    // The record has no authentication, so the client offers only method 0 and the proxy turns it
    // down. The exchange ends before the target is named, which is why port 9 needs no listener.
    auto result = socksConnect(socks.port(), "127.0.0.1", 9, proxyRecord("SOCKS5", "127.0.0.1", socks.port()), "");
    FdCloser closer{result.fd};
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.reason, flowreason::kSOCKSMethodRejected);
}

TEST_F(SOCKSClientPeerTest, DantedOfferingOnlyUsernameMethodAnswersFF) {
    testsupport::DantedFixture socks({.requireUsername = true});
    ASSERT_TRUE(socks.start());
    // As the client offers method 0 alone and the server wants a user name, no common method
    // exists; the answer 05 FF has to read as a rejected method, not as failed authentication.
    auto result = socksConnect(socks.port(), "127.0.0.1", 9, proxyRecord("SOCKS5", "127.0.0.1", socks.port()), "");
    FdCloser closer{result.fd};
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.reason, flowreason::kSOCKSMethodRejected) << socks.log();
}

TEST_F(SOCKSClientPeerTest, DantedConnectToAClosedPortGivesReplyFive) {
    // Binding a listener and closing it again gives a port number that was just free, so the
    // proxy's own connect to it is refused.
    std::uint16_t closedPort = 0;
    int listener = exttest::listenLoopback(&closedPort);
    ASSERT_GE(listener, 0);
    ::close(listener);  // nothing listens there now
    testsupport::DantedFixture socks;
    ASSERT_TRUE(socks.start());
    auto result = socksConnect(socks.port(), "127.0.0.1", closedPort, proxyRecord("SOCKS5", "127.0.0.1", socks.port()), "");
    FdCloser closer{result.fd};
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.reason, flowreason::kSOCKSTargetRejected) << socks.log();
    // Code 5 is "connection refused" in SOCKS5. It is kept beside the general reason, so a caller
    // can tell this refusal from the other codes that also give a rejected target.
    EXPECT_EQ(result.replyCode, 5);
}

TEST_F(SOCKSClientPeerTest, DantedCarriesAStreamToAnIPv4Target) {
    exttest::EchoServer echo;
    testsupport::DantedFixture socks;
    ASSERT_TRUE(socks.start());
    auto result = socksConnect(socks.port(), "127.0.0.1", echo.port(), proxyRecord("SOCKS5", "127.0.0.1", socks.port()), "");
    FdCloser closer{result.fd};
    ASSERT_TRUE(result.ok) << result.reason << "\n" << socks.log();
    // The bound address is the proxy's own end of its connection to the target, which is a
    // loopback address because the echo server is on loopback. The port is chosen by the system,
    // so only its being non-zero can be checked.
    EXPECT_EQ(result.boundHost.value_or(""), "127.0.0.1");
    EXPECT_GT(result.boundPort, 0);
    EXPECT_EQ(exttest::roundTrip(result.fd, "via dante"), "via dante");
}

// ---- HTTPS proxies: stunnel (TLS) in front of tinyproxy (CONNECT) ----

class HTTPSProxyClientPeerTest : public testsupport::TempHomeTest {
protected:
    // The callers read and write plain bytes on fd while tunnel carries them over TLS, so both
    // have to live as long as the stream is used.
    struct Outcome {
        int fd = -1;
        std::shared_ptr<QMSProxyTLSTunnel> tunnel;
        std::string reason;
        // Runs after failed connects as well, then with fd at -1 and no tunnel. A test declares
        // its Outcome after the echo server, so the stream is closed before that server goes away.
        ~Outcome() { QMSCloseHTTPSProxy(fd, tunnel); }
    };

    // Starts tinyproxy with options and stunnel in front of it with a certificate for
    // "proxy.test" and 127.0.0.1.
    bool startProxy(testsupport::TinyproxyOptions options = {}) {
        // The order matters: the certificate needs the authority, and stunnel needs the
        // certificate and the port of a running tinyproxy. The first failing step returns false
        // and leaves the later members empty.
        ca_.emplace();
        if (!ca_->valid()) return false;
        auto cert = ca_->issue("proxy.test", {"proxy.test"}, {"127.0.0.1"});
        if (!cert) return false;
        tinyproxy_.emplace(std::move(options));
        if (!tinyproxy_->start()) return false;
        stunnel_.emplace(*cert, tinyproxy_->port());
        if (!stunnel_->start()) return false;
        // Makes the client accept the test authority for as long as this object lives; without it
        // every handshake would fail on an unknown issuer.
        trust_.emplace(ca_->caFile());
        return true;
    }

    void connect(Outcome &out, const std::string &serverName, const std::string &targetHost, int targetPort,
                 const foundation::Dictionary &proxy, const std::string &password = {}) {
        out.fd = QMSHTTPSConnect("127.0.0.1", serverName, stunnel_->port(), targetHost, targetPort, proxy, password, 8,
                                 &out.tunnel, &out.reason);
    }

    // Reads the port of stunnel, so it can be called only after startProxy has succeeded.
    foundation::Dictionary record(bool auth = false, const std::string &user = {}) {
        return proxyRecord("HTTPS", "proxy.test", stunnel_->port(), auth, user);
    }

    // Joins both logs, since a failed connect may come from the TLS half or from the CONNECT half.
    std::string logs() const { return tinyproxy_->log() + "\n" + stunnel_->log(); }

    // Members are destroyed in reverse order: trust ends first, then stunnel stops before the
    // tinyproxy it forwards to, and the authority goes last.
    std::optional<testsupport::TestCertificateAuthority> ca_;
    std::optional<testsupport::TinyproxyFixture> tinyproxy_;
    std::optional<testsupport::StunnelFixture> stunnel_;
    std::optional<testsupport::CAFileScope> trust_;
};

TEST_F(HTTPSProxyClientPeerTest, ConnectAnswered200CarriesTheStream) {
    exttest::EchoServer echo;
    ASSERT_TRUE(startProxy());
    Outcome out;
    connect(out, "proxy.test", "127.0.0.1", echo.port(), record());
    ASSERT_GE(out.fd, 0) << out.reason << "\n" << logs();
    ASSERT_TRUE(out.tunnel);
    EXPECT_TRUE(out.tunnel->isReady());
    EXPECT_EQ(exttest::roundTrip(out.fd, "hello through tls"), "hello through tls");
    // 100000 bytes do not fit in one TLS record, which holds at most 16384, so the tunnel has to
    // split and rejoin them. The repeating alphabet makes lost or swapped pieces show up in the
    // comparison.
    std::string big(100000, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
    EXPECT_EQ(exttest::roundTrip(out.fd, big), big);
}

TEST_F(HTTPSProxyClientPeerTest, AddressAsServerNameIsCheckedAgainstTheCertificateAddresses) {
    exttest::EchoServer echo;
    ASSERT_TRUE(startProxy());
    Outcome out;
    connect(out, "127.0.0.1", "127.0.0.1", echo.port(), record());
    ASSERT_GE(out.fd, 0) << out.reason << "\n" << logs();
    EXPECT_EQ(exttest::roundTrip(out.fd, "by address"), "by address");
}

TEST_F(HTTPSProxyClientPeerTest, StoppingTheTunnelEndsTheCallersStream) {
    exttest::EchoServer echo;
    ASSERT_TRUE(startProxy());
    Outcome out;
    connect(out, "proxy.test", "127.0.0.1", echo.port(), record());
    ASSERT_GE(out.fd, 0) << out.reason;
    out.tunnel->stop();
    EXPECT_TRUE(out.tunnel->isStopped());
    EXPECT_EQ(out.tunnel->relayFD(), -1);
    pollfd p{out.fd, POLLIN, 0};
    // Waits for the end to become readable within three seconds, so the recv below cannot block
    // the test.
    ASSERT_EQ(::poll(&p, 1, 3000), 1);
    char c;
    // Zero is an orderly end of stream; a reset would give -1 and fail the test.
    EXPECT_EQ(::recv(out.fd, &c, 1, 0), 0);
}

TEST_F(HTTPSProxyClientPeerTest, BasicAuthenticationAndStatus407) {
    exttest::EchoServer echo;
    ASSERT_TRUE(startProxy({.basicAuthUser = "bob", .basicAuthPassword = "hunter2", .extraConfigLines = {}}));
    {
        // Without credentials tinyproxy answers 407, the one status reported as an authentication
        // failure.
        Outcome out;
        connect(out, "proxy.test", "127.0.0.1", echo.port(), record());
        EXPECT_LT(out.fd, 0);
        EXPECT_EQ(out.reason, flowreason::kHTTPSAuthFailed) << logs();
        EXPECT_FALSE(out.tunnel);
    }
    {
        Outcome out;
        // tinyproxy answers wrong credentials with 401, not 407: only 407 reads as an
        // authentication failure, any other status as a rejected target.
        connect(out, "proxy.test", "127.0.0.1", echo.port(), record(true, "bob"), "wrong");
        EXPECT_LT(out.fd, 0);
        EXPECT_EQ(out.reason, flowreason::kHTTPSTargetRejected);
    }
    {
        Outcome out;
        connect(out, "proxy.test", "127.0.0.1", echo.port(), record(true, "bob"), "hunter2");
        ASSERT_GE(out.fd, 0) << out.reason << "\n" << logs();
        EXPECT_EQ(exttest::roundTrip(out.fd, "authorised"), "authorised");
    }
}

TEST_F(HTTPSProxyClientPeerTest, ForbiddenConnectPortGivesTargetRejected) {
    exttest::EchoServer echo;
    // Only port 443 may be tunnelled; the echo server's port is refused with 403.
    ASSERT_TRUE(startProxy({.basicAuthUser = {}, .basicAuthPassword = {}, .extraConfigLines = {"ConnectPort 443"}}));
    Outcome out;
    connect(out, "proxy.test", "127.0.0.1", echo.port(), record());
    EXPECT_LT(out.fd, 0);
    // The status is 403, so the reason is the same as for a target that the proxy cannot reach.
    EXPECT_EQ(out.reason, flowreason::kHTTPSTargetRejected) << logs();
}

TEST_F(HTTPSProxyClientPeerTest, TLSFailuresAreHTTPSTLSFailed) {
    exttest::EchoServer echo;
    ASSERT_TRUE(startProxy());
    {
        SCOPED_TRACE("certificate issued for another name");
        Outcome out;
        connect(out, "wrong.test", "127.0.0.1", echo.port(), record());
        EXPECT_LT(out.fd, 0);
        EXPECT_EQ(out.reason, flowreason::kHTTPSTLSFailed);
    }
    {
        SCOPED_TRACE("address not in the certificate");
        Outcome out;
        connect(out, "127.0.0.2", "127.0.0.1", echo.port(), record());
        EXPECT_EQ(out.reason, flowreason::kHTTPSTLSFailed);
    }
    {
        SCOPED_TRACE("CA not trusted");
        // The test authority's scope ends before the new one, which names a file that does not
        // exist, begins. The certificate's name is right, so only the unknown issuer can fail the
        // handshake.
        trust_.reset();
        testsupport::CAFileScope systemOnly("/nonexistent/ca.pem");
        Outcome out;
        connect(out, "proxy.test", "127.0.0.1", echo.port(), record());
        EXPECT_EQ(out.reason, flowreason::kHTTPSTLSFailed);
    }
    {
        SCOPED_TRACE("plain TCP peer that does not speak TLS");
        Outcome out;
        // Goes to tinyproxy directly, past stunnel, so the handshake gets no TLS answer. Trust was
        // dropped in the block above, which does not matter here: no certificate is ever received.
        out.fd = QMSHTTPSConnect("127.0.0.1", "proxy.test", tinyproxy_->port(), "127.0.0.1", echo.port(), record(), "", 3,
                                 &out.tunnel, &out.reason);
        EXPECT_LT(out.fd, 0);
        EXPECT_EQ(out.reason, flowreason::kHTTPSTLSFailed);
    }
}

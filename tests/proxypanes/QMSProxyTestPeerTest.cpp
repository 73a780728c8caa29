// The proxy test against real proxies on loopback: microsocks and danted for SOCKS5, stunnel in
// front of tinyproxy for an HTTPS proxy (its certificate from a throw-away CA), a listener that
// never answers. The tunnel's target is a local listener.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "SilentListener.h"
#include "platform/foundation/RunLoop.h"
#include "proxypanes/QMSProxyTest.h"
#include "support/SOCKSServerFixture.h"
#include "support/StunnelFixture.h"
#include "support/TempHome.h"
#include "support/TinyproxyFixture.h"

namespace panetest {
namespace {

constexpr const char *kOK = "Proxy test succeeded.";

class ProxyTestPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(target.port(), 0);
        QMSSetProxyTestTargetForTesting(QMSProxyTestTarget{"127.0.0.1", target.port(), 5000, 10000});
    }
    void TearDown() override { QMSSetProxyTestTargetForTesting(std::nullopt); }

    // Runs one test and waits for its completion on the main thread.
    ProxyTestResult run(const std::string &host, long port, bool https, const std::string &user = {}, const std::string &password = {}) {
        std::optional<ProxyTestResult> result;
        QMSRunProxyTest(host, port, https, user, password, QMSProxyTestCancellation::make(),
                        [&](bool ok, const std::string &message) { result = ProxyTestResult{ok, message}; });
        foundation::RunLoop::main().runUntil([&] { return result.has_value(); }, 30);
        EXPECT_TRUE(result) << "no completion";
        return result.value_or(ProxyTestResult{false, "no completion"});
    }

    SilentListener target;
};

TEST_F(ProxyTestPeerTest, SOCKS5ServersLoginsAndRefusals) {
    testsupport::MicrosocksFixture open;
    ASSERT_TRUE(open.start());
    EXPECT_EQ(run("127.0.0.1", open.port(), false), (ProxyTestResult{true, kOK})) << open.log();

    testsupport::MicrosocksFixture login({.username = "alice", .password = "s3cret"});
    ASSERT_TRUE(login.start());
    EXPECT_EQ(run("127.0.0.1", login.port(), false, "alice", "s3cret"), (ProxyTestResult{true, kOK})) << login.log();
    EXPECT_EQ(run("127.0.0.1", login.port(), false, "alice", "wrong"),
              (ProxyTestResult{false, "SOCKS5 username/password authentication failed."}));

    // A server that only offers username/password to a client that offers none.
    testsupport::DantedFixture danted({.requireUsername = true});
    ASSERT_TRUE(danted.start());
    EXPECT_EQ(run("127.0.0.1", danted.port(), false), (ProxyTestResult{false, "SOCKS5 handshake or authentication failed."}))
        << danted.log();

    // A working server whose target refuses: the server's reply, not a handshake failure.
    const std::uint16_t closed = testsupport::freeTCPPort();
    QMSSetProxyTestTargetForTesting(QMSProxyTestTarget{"127.0.0.1", long(closed), 5000, 10000});
    EXPECT_EQ(run("127.0.0.1", open.port(), false),
              (ProxyTestResult{false, "SOCKS5 server rejected the target connection. (127.0.0.1:" + std::to_string(closed) + ", SOCKS5 reply 5)"}))
        << open.log();
    QMSSetProxyTestTargetForTesting(QMSProxyTestTarget{"127.0.0.1", target.port(), 5000, 10000});
    // A proxy that is not there is named, with why.
    const std::string refused = " (127.0.0.1:" + std::to_string(closed) + ", the connection was refused)";
    EXPECT_EQ(run("127.0.0.1", closed, false), (ProxyTestResult{false, "Could not connect to SOCKS5 server." + refused}));
    EXPECT_EQ(run("127.0.0.1", closed, true),
              (ProxyTestResult{false, "Could not establish a secure connection to the HTTPS proxy." + refused}));
}

TEST_F(ProxyTestPeerTest, SOCKS5ServerOnIPv6Loopback) {
    testsupport::MicrosocksFixture socks({.listenAddress = "::1"});
    ASSERT_TRUE(socks.start());
    EXPECT_EQ(run("::1", socks.port(), false), (ProxyTestResult{true, kOK})) << socks.log();
    EXPECT_EQ(run("0:0:0:0:0:0:0:1", socks.port(), false), (ProxyTestResult{true, kOK}));

    // An IPv6 target is asked for as one, and a refusal names it in brackets.
    const std::uint16_t closed = testsupport::freeTCPPort();
    QMSSetProxyTestTargetForTesting(QMSProxyTestTarget{"::1", long(closed), 5000, 10000});
    EXPECT_EQ(run("::1", socks.port(), false),
              (ProxyTestResult{false, "SOCKS5 server rejected the target connection. ([::1]:" + std::to_string(closed) + ", SOCKS5 reply 5)"}))
        << socks.log();
}

TEST_F(ProxyTestPeerTest, HTTPSProxyAnswersAndCertificates) {
    testsupport::TestCertificateAuthority ca;
    ASSERT_TRUE(ca.valid());
    auto certificate = ca.issue("proxy.test", {"proxy.test"}, {"127.0.0.1"});
    ASSERT_TRUE(certificate);
    testsupport::TinyproxyFixture proxy({.basicAuthUser = "user", .basicAuthPassword = "pass"});
    ASSERT_TRUE(proxy.start());
    testsupport::StunnelFixture tls(*certificate, proxy.port());
    ASSERT_TRUE(tls.start());
    testsupport::TinyproxyFixture onlyPortOne({.extraConfigLines = {"ConnectPort 1"}});
    ASSERT_TRUE(onlyPortOne.start());
    testsupport::StunnelFixture tlsOnlyPortOne(*certificate, onlyPortOne.port());
    ASSERT_TRUE(tlsOnlyPortOne.start());
    {
        testsupport::CAFileScope trust(ca.caFile());
        EXPECT_EQ(run("127.0.0.1", tls.port(), true, "user", "pass"), (ProxyTestResult{true, kOK})) << tls.log() << proxy.log();
        // Without credentials tinyproxy answers 407; wrong ones get 401, which is not the proxy
        // asking for a login: a refusal like any other status.
        EXPECT_EQ(run("127.0.0.1", tls.port(), true), (ProxyTestResult{false, "HTTPS proxy authentication failed."}));
        EXPECT_EQ(run("127.0.0.1", tls.port(), true, "user", "wrong"),
                  (ProxyTestResult{false, "HTTPS proxy rejected the target connection. (127.0.0.1:" + std::to_string(target.port()) + ", HTTP 401)"}));
        EXPECT_EQ(run("127.0.0.1", tlsOnlyPortOne.port(), true),
                  (ProxyTestResult{false, "HTTPS proxy rejected the target connection. (127.0.0.1:" + std::to_string(target.port()) + ", HTTP 403)"}))
            << onlyPortOne.log();
    }
    // Another CA is trusted: the proxy's certificate is not.
    testsupport::TestCertificateAuthority other;
    ASSERT_TRUE(other.valid());
    testsupport::CAFileScope trustOther(other.caFile());
    EXPECT_EQ(run("127.0.0.1", tls.port(), true, "user", "pass"),
              (ProxyTestResult{false, "Could not establish a secure connection to the HTTPS proxy."}));
}

TEST_F(ProxyTestPeerTest, AProxyThatNeverAnswersTimesOut) {
    SilentListener silent;
    QMSSetProxyTestTargetForTesting(QMSProxyTestTarget{"127.0.0.1", target.port(), 300, 600});
    EXPECT_EQ(run("127.0.0.1", silent.port(), false), (ProxyTestResult{false, "Proxy test timed out."}));
    EXPECT_EQ(run("127.0.0.1", silent.port(), true), (ProxyTestResult{false, "Proxy test timed out."}));
    EXPECT_EQ(silent.connectionCount(), 2);
}

TEST_F(ProxyTestPeerTest, ACancelledTestEndsItsTransferAtOnceAndNeverCompletes) {
    SilentListener silent;
    // Time-outs far beyond the waits below: only the cancellation can end the transfer in time.
    QMSSetProxyTestTargetForTesting(QMSProxyTestTarget{"127.0.0.1", target.port(), 120000, 120000});
    auto cancellation = QMSProxyTestCancellation::make();
    bool completed = false;
    QMSRunProxyTest("127.0.0.1", silent.port(), false, "", "", cancellation, [&](bool, const std::string &) { completed = true; });
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return silent.connectionCount() == 1; }, 10));
    EXPECT_EQ(silent.closedCount(), 0) << "the proxy never answers: the test waits";
    cancellation->setCancelled(true);
    EXPECT_TRUE(foundation::RunLoop::main().runUntil([&] { return silent.closedCount() == 1; }, 15))
        << "the cancelled transfer closes its connection long before its time-out";
    // Its end is not reported: a later test's completion comes, the cancelled one's never does.
    QMSSetProxyTestTargetForTesting(QMSProxyTestTarget{"127.0.0.1", target.port(), 400, 800});
    EXPECT_EQ(run("127.0.0.1", silent.port(), false), (ProxyTestResult{false, "Proxy test timed out."}));
    EXPECT_FALSE(completed);
}

}  // namespace
}  // namespace panetest

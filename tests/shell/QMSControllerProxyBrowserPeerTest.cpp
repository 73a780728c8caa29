// The proxy browser's request against a real sshd: an idle SOCKS proxy is started and the
// browser (a fake that records its arguments) opens once, when the connection is up; a failed
// login drops the request without a browser or a report. In-process engine.

#include <filesystem>

#include <gtest/gtest.h>

#include "support/ControllerPeerSupport.h"
#include "platform/foundation/Paths.h"
#include "platform/system/Workspace.h"
#include "support/FakeDesktopApplications.h"

namespace ConfigKey = ConnectionConfigKey;
using foundation::Dictionary;
using foundation::RunLoop;
using foundation::Value;

namespace {

// Checks the proxy-browser request end to end: a controller with the in-process engine signs in to
// a real sshd, while a fake Chromium entry records how it is launched. SetUp must finish before a
// request is made, because the controller picks the browser from what the workspace reports. Each
// test then puts a SOCKS connection in record, makes the request and runs the main run loop until
// the login has succeeded or failed. The pending set and the recorded launches tell the outcome.
class ControllerProxyBrowserPeerTest : public controller_peer::ControllerPeerTest {
protected:
    void SetUp() override {
        startController(controller_peer::Runner::InProcess);
        QMSClearLogs();
        apps.add("chromium.desktop", {"http", "https"});
        // The workspace may notice a new desktop entry only after a delay. Without this wait a
        // request could find no browser and fail for a reason the test is not about.
        ASSERT_TRUE(testsupport::eventually(
            [] { return sys::Workspace::applicationForBundleIdentifier("chromium.desktop").has_value(); }));
    }
    void TearDown() override {
        // The controller side is torn down first, then the profile folders go. The error_code
        // overload keeps a missing folder, as after the failed login, from throwing.
        ControllerPeerTest::TearDown();
        std::error_code ignored;
        std::filesystem::remove_all(foundation::paths::join(foundation::paths::applicationSupport(), "Proxy Browser"), ignored);
    }

    QMSConnection::Pointer addSOCKS(const testsupport::SSHServerFixture &server, const std::string &user) {
        localPort = testsupport::freeTCPPort();
        auto config = signIn(server, user,
                             {{ConfigKey::localBindAddress, Value("127.0.0.1")},
                              {ConfigKey::localBindPort, Value(std::to_string(localPort))}});
        // The UDP consent request is dismissed for the server, so the start waits for no prompt.
        auto probe = QMSConnection::initWithName("probe", ConnectionTypeSOCKSProxy, config);
        // The probe is built from the same config only to compute the endpoint value, and is not
        // added to the controller. The key has to be set before addConnection receives the config.
        config.set(ConfigKey::socksUDPDismissedEndpoint, probe->socksUDPEndpoint());
        return addConnection("socks", ConnectionTypeSOCKSProxy, config);
    }

    testsupport::FakeDesktopApplications apps;
    std::uint16_t localPort = 0;
};

TEST_F(ControllerProxyBrowserPeerTest, RequestForAnIdleProxyStartsItAndOpensOneBrowserOnceConnected) {
    testsupport::SSHServerFixture server;
    ASSERT_TRUE(server.start());
    record = addSOCKS(server, server.userName());
    controller->openProxyBrowserForSOCKSConnection(record);
    // A second request before the connection is up is absorbed.
    controller->openProxyBrowserForSOCKSConnection(record);
    EXPECT_EQ(controller->pendingProxyBrowserConnections().size(), 1u);
    EXPECT_TRUE(apps.launches("chromium.desktop").empty());
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return state() == ConnectionStatusConnected; }, 30)) << recentLog() << server.log();
    ASSERT_TRUE(testsupport::eventually([&] { return !apps.launches("chromium.desktop").empty(); }));
    // A negative check needs time to fail: half a second is allowed for a second launch caused by
    // the absorbed request.
    EXPECT_FALSE(testsupport::eventually([&] { return apps.launches("chromium.desktop").size() > 1; }, 0.5));
    auto args = apps.launches("chromium.desktop").at(0);
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(args[1], "--proxy-server=socks5://127.0.0.1:" + std::to_string(localPort));
    EXPECT_EQ(args[5], "about:blank");
    EXPECT_TRUE(controller->pendingProxyBrowserConnections().empty());
}

TEST_F(ControllerProxyBrowserPeerTest, FailedLoginDropsTheRequestSilently) {
    testsupport::SSHServerFixture server;
    ASSERT_TRUE(server.start());
    record = addSOCKS(server, "tg-no-such-user");
    controller->openProxyBrowserForSOCKSConnection(record);
    // Statuses are bits, so one mask accepts any of the three ways the attempt can end.
    ASSERT_TRUE(RunLoop::main().runUntil(
        [&] { return state() & (ConnectionStatusIdle | ConnectionStatusError | ConnectionStatusAuthFailed); }, 30))
        << recentLog();
    // The predicate is never true, so the loop runs its full half second and a late launch or log
    // entry would still be caught below.
    RunLoop::main().runUntil([] { return false; }, 0.5);
    EXPECT_TRUE(controller->pendingProxyBrowserConnections().empty());
    EXPECT_TRUE(apps.launches("chromium.desktop").empty());
    for (const auto &entry : QMSRecentLogEntries())
        EXPECT_EQ(entry.string("message").find("proxy browser"), std::string::npos) << entry.string("message");
}

}  // namespace

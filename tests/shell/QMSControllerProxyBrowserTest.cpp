// The proxy browser: its command line and profile folders, the choice of browser, and the
// request that waits for a connection, against fake browsers that record their arguments.

#include <filesystem>

#include "QMSControllerAppsSupport.h"

#include "platform/foundation/Paths.h"
#include "platform/system/Workspace.h"
#include "shell/QMSToast.h"

using namespace controller_test;
using foundation::Dictionary;
using testsupport::eventually;

namespace {

// The same UUID in two spellings: connections are configured with the lower-case one, while
// profile folders are expected under the upper-case one. Comparing against the second proves that
// the folder name is normalized.
constexpr const char *kUUID = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char *kCanonicalUUID = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

// Drives the controller's two entry points with fake browsers: the URL variant opens a browser
// straight away, and the plain request may first have to start the connection and wait. A test
// installs the browsers it wants, adds a SOCKS connection with socks(), makes the request and
// reads the recorded arguments. Connection progress is simulated by setting or queueing statuses,
// so no server is involved. Launches and log entries add up within a test unless it clears them,
// which is why some expected counts include earlier steps.
class ControllerProxyBrowserTest : public ControllerAppsTest {
protected:
    void TearDown() override {
        ControllerAppsTest::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(profilesRoot(), ec);
    }
    static std::string profilesRoot() {
        return foundation::paths::join(foundation::paths::applicationSupport(), "Proxy Browser");
    }
    // Mirrors the expected layout, one folder per browser with one leaf per connection and port,
    // such as "chromium.desktop/<UUID>-1080" under the root.
    static std::string profile(const std::string &browser, const std::string &leaf) {
        return profilesRoot() + "/" + browser + "/" + leaf;
    }
    // Installs exactly the named browsers (of the three) and waits until the workspace sees that.
    void installBrowsers(const std::vector<std::string> &ids) {
        // Walking the controller's own list also removes browsers left from an earlier call, so a
        // test can shrink the set step by step.
        for (const auto &id : QMSController::proxyBrowserBundleIdentifiers()) {
            if (std::find(ids.begin(), ids.end(), id) != ids.end()) apps.add(id, {"http", "https"});
            else apps.remove(id);
        }
        // Both directions are polled: a wanted browser must be visible and an unwanted one gone.
        // Otherwise the next request could still choose a browser that was just removed.
        ASSERT_TRUE(eventually([&] {
            for (const auto &id : QMSController::proxyBrowserBundleIdentifiers()) {
                bool wanted = std::find(ids.begin(), ids.end(), id) != ids.end();
                if (sys::Workspace::applicationForBundleIdentifier(id).has_value() != wanted) return false;
            }
            return true;
        }));
    }
    QMSConnection::Pointer socks(const std::string &name, const std::string &address, const std::string &port,
                                 Dictionary extra = {}) {
        extra[ConnectionConfigKey::localBindAddress] = address;
        extra[ConnectionConfigKey::localBindPort] = port;
        // The address and port arguments override extra, but a UUID given in extra is kept. That
        // lets a test pass one that does not parse.
        if (!extra.contains(ConnectionConfigKey::UUID)) extra[ConnectionConfigKey::UUID] = kUUID;
        return add(name, ConnectionTypeSOCKSProxy, extra);
    }
    std::vector<std::vector<std::string>> waitForLaunches(const std::string &id, std::size_t count) {
        // The result of the wait is ignored on purpose: on a timeout the launches so far are
        // returned and the caller's size check fails. The count is a minimum, so surplus launches
        // are returned too.
        eventually([&] { return apps.launches(id).size() >= count; });
        return apps.launches(id);
    }
};

TEST_F(ControllerProxyBrowserTest, StartsWithExactlySixArgumentsAndTheLocalEndpointAsProxy) {
    installBrowsers({"chromium.desktop"});
    struct Case {
        std::string address, proxy, loggedHost;
    } cases[] = {
        {"::", "socks5://[::1]:1080", "::1"},
        // The log hides IPv4 addresses.
        {"0.0.0.0", "socks5://127.0.0.1:1080", "<redacted-address>"},
        {"*", "socks5://127.0.0.1:1080", "<redacted-address>"},
        {"", "socks5://127.0.0.1:1080", "<redacted-address>"},
        {"192.0.2.7", "socks5://192.0.2.7:1080", "<redacted-address>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        // Launches and logs are cleared for each case so that the counts of one below belong to
        // this address alone.
        apps.clearLaunches();
        QMSClearLogs();
        auto record = socks("proxy", c.address, "1080");
        controller->openProxyBrowserForSOCKSConnectionURL(record, std::nullopt);
        auto launches = waitForLaunches("chromium.desktop", 1);
        ASSERT_EQ(launches.size(), 1u);
        const std::string folder = profile("chromium.desktop", std::string(kCanonicalUUID) + "-1080");
        // The whole vector is compared, so an extra, missing or reordered argument fails.
        EXPECT_EQ(launches[0], (std::vector<std::string>{"--user-data-dir=" + folder, "--proxy-server=" + c.proxy,
                                                          "--disable-quic", "--no-first-run", "--new-window",
                                                          "about:blank"}));
        EXPECT_TRUE(std::filesystem::is_directory(folder));
        EXPECT_EQ(logged("INFO", "proxy browser opened through local SOCKS endpoint " + c.loggedHost + ":1080").size(), 1u);
        // The next case adds a connection with the same name and UUID, so this one has to go
        // first.
        tree->removeConnection(record);
    }
}

TEST_F(ControllerProxyBrowserTest, ChromeBeforeEdgeBeforeChromiumWithOneProfilePerBrowserConnectionAndPort) {
    installBrowsers({"google-chrome.desktop", "microsoft-edge.desktop", "chromium.desktop"});
    auto first = socks("first", "127.0.0.1", "1080");
    controller->openProxyBrowserForSOCKSConnectionURL(first, std::nullopt);
    ASSERT_EQ(waitForLaunches("google-chrome.desktop", 1).size(), 1u);

    // Taking away the preferred browser each time shows the order: with all three Chrome is
    // chosen, without it Edge, and at last Chromium.
    installBrowsers({"microsoft-edge.desktop", "chromium.desktop"});
    controller->openProxyBrowserForSOCKSConnectionURL(first, std::nullopt);
    ASSERT_EQ(waitForLaunches("microsoft-edge.desktop", 1).size(), 1u);

    installBrowsers({"chromium.desktop"});
    // Another port, and a connection whose UUID does not parse.
    first->setConfigForKey(ConnectionConfigKey::localBindPort, "2080");
    controller->openProxyBrowserForSOCKSConnectionURL(first, std::nullopt);
    auto odd = socks("odd", "127.0.0.1", "1080", {{ConnectionConfigKey::UUID, "not-a-uuid"}});
    controller->openProxyBrowserForSOCKSConnectionURL(odd, std::nullopt);
    // Both requests go to Chromium, so two launches are awaited: the first connection on port 2080
    // and the odd one on 1080.
    ASSERT_EQ(waitForLaunches("chromium.desktop", 2).size(), 2u);

    const std::string leaf = std::string(kCanonicalUUID) + "-1080";
    // A UUID that does not parse gives the leaf "default-1080". The first connection has three
    // folders by now, because a change of browser or of port each leads to a new profile.
    for (const auto &folder : {profile("google-chrome.desktop", leaf), profile("microsoft-edge.desktop", leaf),
                               profile("chromium.desktop", std::string(kCanonicalUUID) + "-2080"),
                               profile("chromium.desktop", "default-1080")})
        EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
}

TEST_F(ControllerProxyBrowserTest, FailuresAreReportedAndOpenNothing) {
    installBrowsers({});
    auto record = socks("proxy", "127.0.0.1", "1080");
    controller->openProxyBrowserForSOCKSConnectionURL(record, std::nullopt);
    EXPECT_EQ(logged("WARN", "Chrome, Edge or Chromium is required to open the proxy browser.").size(), 1u);

    installBrowsers({"chromium.desktop"});
    // 0 and 65536 lie just outside the valid range 1 to 65535, and an empty port is no number at
    // all.
    for (const std::string port : {"0", "65536", ""}) {
        record->setConfigForKey(ConnectionConfigKey::localBindPort, port);
        controller->openProxyBrowserForSOCKSConnectionURL(record, std::nullopt);
    }
    // An address that would add a proxy rule (or an argument) of its own.
    record->setConfigForKey(ConnectionConfigKey::localBindPort, "1080");
    // The port is valid again, so only the address can cause the refusal. A semicolon separates
    // rules in a proxy list, a space could start another argument, and a slash has no place in a
    // host.
    for (const std::string address : {"127.0.0.1;http=evil.example", "host.example --no-sandbox", "a/b"}) {
        record->setConfigForKey(ConnectionConfigKey::localBindAddress, address);
        controller->openProxyBrowserForSOCKSConnectionURL(record, std::nullopt);
    }
    // Three bad ports and three bad addresses make six warnings, one for each request.
    EXPECT_EQ(logged("WARN", "Invalid local SOCKS endpoint.").size(), 6u);
    EXPECT_TRUE(nothingStarts());

    // A browser whose program cannot run is no browser (GIO leaves its entry out).
    installBrowsers({"chromium.desktop"});
    // With only the owner's read bit left, the program is still on disk but can no longer be
    // executed.
    std::filesystem::permissions(apps.executablePath("chromium.desktop"), std::filesystem::perms::owner_read);
    record->setConfigForKey(ConnectionConfigKey::localBindAddress, "127.0.0.1");
    controller->openProxyBrowserForSOCKSConnectionURL(record, std::nullopt);
    // The log was not cleared, so this count includes the warning from the start of the test.
    EXPECT_EQ(logged("WARN", "Chrome, Edge or Chromium is required to open the proxy browser.").size(), 2u);
    EXPECT_TRUE(nothingStarts());
}

TEST_F(ControllerProxyBrowserTest, AFailureShowsAnErrorToastOverTheMainWindow) {
    installBrowsers({});
    auto window = prefs->window();
    // The toast is looked up in the window's content view, so the window needs one before the
    // failure happens.
    window->setContentView(std::make_shared<appkit::View>(appkit::Rect{0, 0, 600, 400}));
    window->makeKeyAndOrderFront();
    controller->openProxyBrowserForSOCKSConnectionURL(socks("proxy", "127.0.0.1", "1080"), std::nullopt);
    ASSERT_TRUE(pump([&] { return QMSCurrentToast(*window->contentView()) != nullptr; }));
    EXPECT_EQ(QMSCurrentToast(*window->contentView())->kind(), 2);
}

TEST_F(ControllerProxyBrowserTest, ARequestStartsTheConnectionAndOpensOneBrowserOnceConnected) {
    installBrowsers({"chromium.desktop"});
    auto record = socks("proxy", "127.0.0.1", "1080");
    controller->openProxyBrowserForSOCKSConnection(record);
    // The start arrives through the run loop, so it is pumped until the fake runner has counted
    // one. The exact count is checked after that.
    pump([&] { return runnerOf(record).starts > 0; });
    EXPECT_EQ(runnerOf(record).starts, 1);
    EXPECT_EQ(controller->pendingProxyBrowserConnections().count(record), 1u);

    // A second request while it waits changes nothing.
    record->setStatus(ConnectionStatusConnecting);
    controller->openProxyBrowserForSOCKSConnection(record);
    EXPECT_EQ(controller->pendingProxyBrowserConnections().size(), 1u);
    EXPECT_EQ(runnerOf(record).starts, 1);
    EXPECT_TRUE(nothingStarts());

    // The queued change to connected is what releases the waiting request: the browser opens and
    // the pending entry is removed.
    record->queueStatusUpdate(ConnectionStatusConnected);
    auto launches = waitForLaunches("chromium.desktop", 1);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].back(), "about:blank");
    EXPECT_TRUE(controller->pendingProxyBrowserConnections().empty());

    // Connected: a request opens at once.
    controller->openProxyBrowserForSOCKSConnection(record);
    // Two launches in total, the earlier one included. The unchanged start count shows that a live
    // connection is not started again.
    EXPECT_EQ(waitForLaunches("chromium.desktop", 2).size(), 2u);
    EXPECT_EQ(runnerOf(record).starts, 1);
}

TEST_F(ControllerProxyBrowserTest, AFailedLoginDropsTheRequestSilently) {
    installBrowsers({"chromium.desktop"});
    auto record = socks("proxy", "127.0.0.1", "1080");
    controller->openProxyBrowserForSOCKSConnection(record);
    pump([&] { return runnerOf(record).starts > 0; });
    // The request must be seen waiting first, or the empty set at the end would prove nothing.
    ASSERT_EQ(controller->pendingProxyBrowserConnections().size(), 1u);
    record->setStatus(ConnectionStatusConnecting);
    record->queueStatusUpdate(ConnectionStatusAuthFailed, std::string("Permission denied"));
    pump();
    EXPECT_TRUE(controller->pendingProxyBrowserConnections().empty());
    EXPECT_TRUE(logged("WARN", "proxy browser").empty());
    EXPECT_TRUE(nothingStarts());
}

TEST_F(ControllerProxyBrowserTest, InvalidUpdatingAndNonSOCKSConnectionsAreIgnored) {
    installBrowsers({"chromium.desktop"});
    auto invalid = socks("invalid", "127.0.0.1", "1080");
    invalid->setStatus(ConnectionStatusInvalid);
    auto updating = socks("updating", "127.0.0.1", "1081");
    // The idle bit alone would allow a start. The updating bit set beside it must hold the request
    // back.
    updating->setStatus(ConnectionStatusIdle | ConnectionStatusUpdatingConfig);
    auto local = add("local", ConnectionTypeLocalForward, {});
    for (const auto &c : {invalid, updating, local}) controller->openProxyBrowserForSOCKSConnection(c);
    pump();
    EXPECT_TRUE(controller->pendingProxyBrowserConnections().empty());
    for (const auto &c : {invalid, updating, local}) EXPECT_EQ(runnerOf(c).starts, 0);
    EXPECT_TRUE(nothingStarts());
}

TEST_F(ControllerProxyBrowserTest, PostConnectActionOpensItsStartURLUnlessARequestWaits) {
    installBrowsers({"chromium.desktop"});
    auto record = socks("proxy", "127.0.0.1", "1080",
                        {{ConnectionConfigKey::postConnectAction, 3},
                         {ConnectionConfigKey::postConnectURL, " https://start.example/page "}});
    // Nobody requests a browser here: the post-connect settings alone open it when the connection
    // comes up. The spaces around the configured URL must be gone from the argument.
    record->queueStatusUpdate(ConnectionStatusConnected);
    auto launches = waitForLaunches("chromium.desktop", 1);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].back(), "https://start.example/page");

    // Requested while connecting: the waiting request opens "about:blank", once.
    apps.clearLaunches();
    // Going back to idle makes the next connected status a new transition, so the post-connect
    // action is due again and competes with the waiting request.
    record->queueStatusUpdate(ConnectionStatusIdle, std::string());
    record->setStatus(ConnectionStatusConnecting);
    controller->openProxyBrowserForSOCKSConnection(record);
    record->queueStatusUpdate(ConnectionStatusConnected);
    launches = waitForLaunches("chromium.desktop", 1);
    // If the action and the request both opened a browser, the second launch would show up within
    // this wait.
    EXPECT_FALSE(eventually([&] { return apps.launches("chromium.desktop").size() > 1; }, 0.3));
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].back(), "about:blank");

    // A start URL with credentials is refused.
    apps.clearLaunches();
    record->queueStatusUpdate(ConnectionStatusIdle, std::string());
    record->setConfigForKey(ConnectionConfigKey::postConnectURL, "https://u:p@start.example/");
    record->queueStatusUpdate(ConnectionStatusConnected);
    // The connection still comes up. Only the browser is left out, and the warning names the
    // reason without repeating the URL and its password.
    EXPECT_EQ(logged("WARN", "SOCKS post-connect URL was not opened because the custom URL is invalid").size(), 1u);
    EXPECT_TRUE(nothingStarts());
}

}  // namespace

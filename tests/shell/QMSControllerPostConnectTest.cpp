// Post-connect open actions and window levels, driven through status updates, against fake
// desktop applications that record how they were started.

#include <algorithm>

#include "QMSControllerAppsSupport.h"

#include "platform/appkit/Application.h"
#include "platform/foundation/Identifiers.h"
#include "platform/system/Workspace.h"
#include "shell/QMSToast.h"

using namespace controller_test;
using foundation::Dictionary;
using testsupport::eventually;

namespace {

class ControllerPostConnectTest : public ControllerAppsTest {
protected:
    void SetUp() override {
        ControllerAppsTest::SetUp();
        sys::Workspace::clearActivatedApplicationsForTesting();
        // A default web handler and a default VNC handler.
        apps.add("tg-web.desktop", {"http", "https"});
        apps.add("tg-vnc.desktop", {"vnc"});
        apps.setDefaults({{"http", "tg-web.desktop"}, {"https", "tg-web.desktop"}, {"vnc", "tg-vnc.desktop"}});
        ASSERT_TRUE(waitForDefault("http", "tg-web.desktop"));
        ASSERT_TRUE(waitForDefault("vnc", "tg-vnc.desktop"));
    }
    void TearDown() override {
        ControllerAppsTest::TearDown();
        sys::Workspace::clearActivatedApplicationsForTesting();
    }
    static bool waitForDefault(const std::string &scheme, const std::string &id) {
        auto probe = foundation::URL::parse(scheme + "://probe.invalid/");
        return eventually([&] {
            auto app = sys::Workspace::applicationToOpenURL(*probe);
            return app && app->bundleIdentifier == id;
        });
    }
    static bool waitInstalled(const std::string &id, bool installed = true) {
        return eventually([&] { return sys::Workspace::applicationForBundleIdentifier(id).has_value() == installed; });
    }
    // The one start of id, waiting for it; empty when there was none or more than one.
    std::vector<std::string> onlyLaunch(const std::string &id) {
        eventually([&] { return !apps.launches(id).empty(); });
        auto launches = apps.launches(id);
        EXPECT_EQ(launches.size(), 1u) << id;
        return launches.size() == 1 ? launches[0] : std::vector<std::string>{};
    }
    void connect(const QMSConnection::Pointer &c) { c->queueStatusUpdate(ConnectionStatusConnected); }
};

TEST_F(ControllerPostConnectTest, LocalForwardOnLocalhostOpensTheWebPageOnLocalhostAndVNCOnLoopback) {
    struct Case {
        int action;
        std::string scheme, app, url;
    } cases[] = {
        {1, "", "tg-web.desktop", "http://localhost:8080"},
        {1, "https", "tg-web.desktop", "https://localhost:8080"},
        {2, "", "tg-vnc.desktop", "vnc://127.0.0.1:8080"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        Dictionary config{{ConnectionConfigKey::postConnectAction, c.action},
                          {ConnectionConfigKey::localBindAddress, "localhost"},
                          {ConnectionConfigKey::localBindPort, "8080"}};
        if (!c.scheme.empty()) config[ConnectionConfigKey::postConnectScheme] = c.scheme;
        auto record = add("web", ConnectionTypeLocalForward, config);
        connect(record);
        auto args = onlyLaunch(c.app);
        ASSERT_EQ(args.size(), 1u);
        // The URL type may end an empty path with "/".
        EXPECT_TRUE(args[0] == c.url || args[0] == c.url + "/") << args[0];
        EXPECT_EQ(sys::Workspace::activatedApplicationsForTesting().back(), c.app);
        apps.clearLaunches();
    }
}

TEST_F(ControllerPostConnectTest, CustomURLWithAUserNameIsRefusedOnALocalForwardAndOpenedOnARemoteForward) {
    const std::string url = "http://bob@intranet.example:81/page";
    auto window = prefs->window();
    window->setContentView(std::make_shared<appkit::View>(appkit::Rect{0, 0, 600, 400}));
    window->makeKeyAndOrderFront();
    // The URL is skipped, and both the log and the user learn which one and why; the user is
    // shown it without the user name.
    auto local = add("local", ConnectionTypeLocalForward,
                     {{ConnectionConfigKey::postConnectAction, 1},
                      {ConnectionConfigKey::postConnectURL, "http://bob:secret@intranet.example:81/page"}});
    connect(local);
    ASSERT_TRUE(pump([&] {
        auto toast = QMSCurrentToast(*window->contentView());
        return toast && toast->kind() == QMSToastKindError;
    }));
    EXPECT_EQ(QMSCurrentToast(*window->contentView())->accessibilityLabel(),
              "local: Could not open http://intranet.example:81/page: Use a complete HTTP or HTTPS URL without a "
              "username or password.");
    EXPECT_EQ(logged("WARN", "post-connect web URL was not opened because the custom URL is not an HTTP or HTTPS URL "
                             "without a user name or password")
                  .size(),
              1u);
    EXPECT_TRUE(logged("WARN", "local endpoint is invalid").empty());
    EXPECT_TRUE(nothingStarts());

    auto remote = add("remote", ConnectionTypeRemoteForward,
                      {{ConnectionConfigKey::postConnectAction, 1}, {ConnectionConfigKey::postConnectURL, "  " + url + "\n"}});
    connect(remote);
    EXPECT_EQ(onlyLaunch("tg-web.desktop"), std::vector<std::string>{url});

    // A remote forward's URL that does not parse is logged and opens nothing more.
    auto broken = add("broken", ConnectionTypeRemoteForward,
                      {{ConnectionConfigKey::postConnectAction, 1}, {ConnectionConfigKey::postConnectURL, "no url here"}});
    connect(broken);
    EXPECT_EQ(logged("WARN", "post-connect URL was not opened because the custom URL is invalid").size(), 1u);
    EXPECT_TRUE(nothingStarts(1));
    EXPECT_EQ(apps.totalLaunches(), 1u);
}

// An URL nothing opens: the user is told which URL and why (a toast on the main window while it
// shows, else a notification), and the log says both.
TEST_F(ControllerPostConnectTest, AnURLNothingOpensIsToldToTheUserWithTheURLAndTheReason) {
    const std::string url = "tg-nohandler://intranet.example/page";
    const std::string told = "Could not open " + url + ": No application is set to open tg-nohandler links.";
    controller->appConfig()->setConfigForKey("useNotificationCenter", true);
    centre->setAuthorizationStatus(sys::NotificationAuthorizationStatus::Authorized);
    auto hidden = add("hidden", ConnectionTypeRemoteForward,
                      {{ConnectionConfigKey::postConnectAction, 1}, {ConnectionConfigKey::postConnectURL, url}});
    connect(hidden);
    ASSERT_TRUE(pump([&] {
        for (const auto &n : centre->delivered())
            if (n.title == "hidden" && n.body == told) return true;
        return false;
    })) << "no window shows: a notification";
    const auto lines = logged("WARN", "could not open the configured post-connect URL");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("No application is set to open tg-nohandler links."), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("macOS"), std::string::npos);
    EXPECT_TRUE(nothingStarts());

    auto window = prefs->window();
    window->setContentView(std::make_shared<appkit::View>(appkit::Rect{0, 0, 600, 400}));
    window->makeKeyAndOrderFront();
    auto shown = add("shown", ConnectionTypeRemoteForward,
                     {{ConnectionConfigKey::postConnectAction, 1}, {ConnectionConfigKey::postConnectURL, url}});
    connect(shown);
    ASSERT_TRUE(pump([&] {
        auto toast = QMSCurrentToast(*window->contentView());
        return toast && toast->kind() == QMSToastKindError;
    })) << "the error toast follows the connect's own toast";
    EXPECT_EQ(QMSCurrentToast(*window->contentView())->accessibilityLabel(), "shown: " + told);

    // A URL with a user name and password is shown without them; the log keeps the password out.
    auto withCredentials = add("credentials", ConnectionTypeRemoteForward,
                               {{ConnectionConfigKey::postConnectAction, 1},
                                {ConnectionConfigKey::postConnectURL, "tg-nohandler://bob:secret@intranet.example/page"}});
    connect(withCredentials);
    ASSERT_TRUE(pump([&] {
        auto toast = QMSCurrentToast(*window->contentView());
        return toast && toast->kind() == QMSToastKindError && toast->accessibilityLabel().starts_with("credentials: ");
    }));
    EXPECT_EQ(QMSCurrentToast(*window->contentView())->accessibilityLabel(), "credentials: " + told);
    for (const auto &line : logged("WARN", "could not open the configured post-connect URL"))
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(ControllerPostConnectTest, VNCSchemeFollowsTheChosenApplicationsURLTypes) {
    struct Case {
        std::vector<std::string> schemes;
        std::string expected;
    } cases[] = {
        {{"VNC"}, "vnc"},
        {{"rfb", "vncserver"}, "vncserver"},
        {{"vnc-connect", "vnc"}, "vnc"},
        {{"myvnc"}, "vnc"},
        {{}, "vnc"},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string id = "tg-viewer-" + std::to_string(n++) + ".desktop";
        SCOPED_TRACE(id);
        apps.add(id, c.schemes);
        ASSERT_TRUE(waitInstalled(id));
        // A user name only ever goes to the system's own screen-sharing application.
        auto record = add(id, ConnectionTypeLocalForward,
                          {{ConnectionConfigKey::postConnectAction, 2},
                           {ConnectionConfigKey::localBindAddress, "*"},
                           {ConnectionConfigKey::localBindPort, "5901"},
                           {ConnectionConfigKey::postConnectVNCBundleID, id},
                           {ConnectionConfigKey::postConnectVNCUsername, "bob"}});
        connect(record);
        auto args = onlyLaunch(id);
        ASSERT_EQ(args.size(), 1u);
        EXPECT_TRUE(args[0] == c.expected + "://127.0.0.1:5901" || args[0] == c.expected + "://127.0.0.1:5901/") << args[0];
    }
    EXPECT_TRUE(apps.launches("tg-vnc.desktop").empty());
}

TEST_F(ControllerPostConnectTest, VNCFailures) {
    // The chosen application is gone.
    auto gone = add("gone", ConnectionTypeLocalForward,
                    {{ConnectionConfigKey::postConnectAction, 2}, {ConnectionConfigKey::postConnectVNCBundleID, "tg-no-viewer.desktop"}});
    connect(gone);
    EXPECT_EQ(logged("WARN", "selected VNC application is no longer available").size(), 1u);
    // No valid port.
    auto badPort = add("port", ConnectionTypeLocalForward,
                       {{ConnectionConfigKey::postConnectAction, 2}, {ConnectionConfigKey::localBindPort, "70000"}});
    connect(badPort);
    EXPECT_EQ(logged("WARN", "post-connect VNC target was not opened because the local port is invalid").size(), 1u);
    // A bookmark that no longer resolves, without a chosen application: nothing opens.
    auto mark = add("mark", ConnectionTypeLocalForward,
                    {{ConnectionConfigKey::postConnectAction, 2},
                     {ConnectionConfigKey::postConnectVNCAppBookmark,
                      foundation::base64Encode(std::string_view("/nonexistent/viewer.desktop"))}});
    connect(mark);
    EXPECT_EQ(logged("WARN", "selected VNC application could not be restored from its security bookmark").size(), 1u);
    auto unknown = add("unknown", ConnectionTypeLocalForward, {{ConnectionConfigKey::postConnectAction, 7}});
    connect(unknown);
    EXPECT_EQ(logged("WARN", "post-connect action has an unknown value").size(), 1u);
    EXPECT_TRUE(nothingStarts());
}

TEST_F(ControllerPostConnectTest, VNCBookmarkOpensTheBookmarkedApplication) {
    auto path = apps.add("tg-marked.desktop", {"vnc"});
    auto app = sys::Workspace::applicationAtPath(path);
    ASSERT_TRUE(app);
    auto record = add("mark", ConnectionTypeLocalForward,
                      {{ConnectionConfigKey::postConnectAction, 2},
                       {ConnectionConfigKey::localBindPort, "5900"},
                       {ConnectionConfigKey::postConnectVNCAppBookmark, sys::Workspace::bookmarkForApplication(*app)}});
    connect(record);
    auto args = onlyLaunch("tg-marked.desktop");
    ASSERT_EQ(args.size(), 1u);
    EXPECT_EQ(args[0].rfind("vnc://127.0.0.1:5900", 0), 0u);
    EXPECT_TRUE(apps.launches("tg-vnc.desktop").empty());
}

TEST_F(ControllerPostConnectTest, ConfiguredBrowserOpensTheURLAndAGoneOneOpensNothing) {
    apps.add("tg-browser.desktop", {"http", "https"});
    ASSERT_TRUE(waitInstalled("tg-browser.desktop"));
    auto record = add("chosen", ConnectionTypeSOCKSProxy,
                      {{ConnectionConfigKey::postConnectAction, 1},
                       {ConnectionConfigKey::postConnectURL, "https://status.example/"},
                       {ConnectionConfigKey::postConnectBrowserBundleID, "tg-browser.desktop"}});
    connect(record);
    EXPECT_EQ(onlyLaunch("tg-browser.desktop"), std::vector<std::string>{"https://status.example/"});
    EXPECT_TRUE(apps.launches("tg-web.desktop").empty());

    apps.remove("tg-browser.desktop");
    ASSERT_TRUE(waitInstalled("tg-browser.desktop", false));
    auto again = add("again", ConnectionTypeSOCKSProxy,
                     {{ConnectionConfigKey::postConnectAction, 1},
                      {ConnectionConfigKey::postConnectURL, "https://status.example/"},
                      {ConnectionConfigKey::postConnectBrowserBundleID, "tg-browser.desktop"}});
    connect(again);
    EXPECT_EQ(logged("WARN", "The selected browser is no longer installed.").size(), 1u);
    EXPECT_TRUE(nothingStarts(1));
    EXPECT_EQ(apps.totalLaunches(), 1u);
}

TEST_F(ControllerPostConnectTest, OpenActionsOnReconnectOnlyWhenAsked) {
    auto record = add("re", ConnectionTypeRemoteForward,
                      {{ConnectionConfigKey::postConnectAction, 1}, {ConnectionConfigKey::postConnectURL, "http://r.example/"}});
    record->setReconnecting(true);
    connect(record);
    EXPECT_TRUE(nothingStarts());
    record->queueStatusUpdate(ConnectionStatusIdle, std::string());
    record->setConfigForKey(ConnectionConfigKey::postConnectOpenOnReconnect, true);
    record->setReconnecting(true);
    connect(record);
    EXPECT_EQ(onlyLaunch("tg-web.desktop"), std::vector<std::string>{"http://r.example/"});
}

TEST_F(ControllerPostConnectTest, RaisedWindowsAreLoweredOnceAndRestoredWhenTheApplicationIsActiveAgain) {
    auto &app = appkit::Application::shared();
    app.activate();
    auto floating = appkit::Window::make();
    floating->setLevel(appkit::WindowLevel::Floating);
    auto normal = appkit::Window::make();
    app.deactivate();

    auto record = add("re", ConnectionTypeRemoteForward,
                      {{ConnectionConfigKey::postConnectAction, 1}, {ConnectionConfigKey::postConnectURL, "http://one.example/"}});
    connect(record);
    EXPECT_EQ(onlyLaunch("tg-web.desktop").size(), 1u);
    EXPECT_EQ(floating->level(), appkit::WindowLevel::Normal);
    EXPECT_EQ(normal->level(), appkit::WindowLevel::Normal);
    ASSERT_EQ(controller->externalActivationWindowLevels().size(), 1u);

    // A second open while lowered keeps the levels recorded by the first.
    floating->setLevel(appkit::WindowLevel::ModalPanel);
    controller->lowerAppWindowsForExternalActivation();
    EXPECT_EQ(floating->level(), appkit::WindowLevel::ModalPanel);
    ASSERT_EQ(controller->externalActivationWindowLevels().size(), 1u);
    EXPECT_EQ(controller->externalActivationWindowLevels()[0].second, appkit::WindowLevel::Floating);

    app.activate();
    pump();
    EXPECT_EQ(floating->level(), appkit::WindowLevel::Floating);
    EXPECT_EQ(normal->level(), appkit::WindowLevel::Normal);
    EXPECT_TRUE(controller->externalActivationWindowLevels().empty());

    // A failed open while active puts the levels back at once.
    controller->lowerAppWindowsForExternalActivation();
    EXPECT_EQ(floating->level(), appkit::WindowLevel::Normal);
    controller->finishOpeningExternalApplication(std::nullopt, foundation::Error::posix(ENOENT), "[ctx]", "could not open");
    pump();
    EXPECT_EQ(floating->level(), appkit::WindowLevel::Floating);
    EXPECT_EQ(logged("WARN", "[ctx] could not open").size(), 1u);
}

}  // namespace

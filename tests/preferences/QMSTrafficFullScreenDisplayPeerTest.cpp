// A pinned traffic panel put in full screen by the window manager (openbox on Xvfb, asked as
// wmctrl -b add,fullscreen asks it): the panel shows its connection's name, the main window is
// ordered out, and both come back when the panel leaves full screen. The main window itself is
// kept out of full screen.

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "logviews/QMSTrafficMonitor.h"
#include "model/QMSAppConfig.h"
#include "model/QMSConnection.h"
#include "model/QMSConnections.h"
#include "platform/appkit/Application.h"
#include "platform/foundation/UserDefaults.h"
#include "preferences/QMSPrefsWindowController.h"
#include "shell/QMSAppDelegate.h"
#include "shell/QMSController.h"
#include "support/AppKitDriver.h"
#include "support/OpenboxWindowManager.h"
#include "support/TempHome.h"
#include "support/ToolkitOnXvfb.h"

using namespace appkit;

namespace {

class TrafficFullScreenDisplayPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        foundation::UserDefaults::resetForTesting();
        // Tall enough for the main window's smallest frame.
        ASSERT_TRUE(x.start(1280, 1024));
        ASSERT_TRUE(wm.start(x.name())) << "openbox (package openbox) did not manage the display";
        QMSInstallTrafficMonitorFactory();
    }
    void TearDown() override {
        wm.stop();
        foundation::UserDefaults::resetForTesting();
    }
    std::string xprop(const std::string &arguments) {
        return testsupport::runCommandPumping("timeout 10 xprop " + arguments).value_or("");
    }
    bool managed(std::uint32_t id) { return xprop("-id " + std::to_string(id) + " WM_STATE").find("Normal") != std::string::npos; }
    bool viewable(std::uint32_t id) {
        return testsupport::runCommandPumping("timeout 10 xwininfo -id " + std::to_string(id)).value_or("").find("IsViewable") !=
               std::string::npos;
    }
    // Asks the window manager to put id in full screen or out of it, as wmctrl -b does for a
    // user: the EWMH client message to the root window, from another client.
    bool askFullScreen(std::uint32_t id, bool on) {
        xcb_connection_t *c = xcb_connect(x.name().c_str(), nullptr);
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            return false;
        }
        auto atom = [c](const char *name) {
            auto *reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
            const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
            std::free(reply);
            return a;
        };
        xcb_client_message_event_t m = {};
        m.response_type = XCB_CLIENT_MESSAGE;
        m.format = 32;
        m.window = id;
        m.type = atom("_NET_WM_STATE");
        m.data.data32[0] = on ? 1 : 0;
        m.data.data32[1] = atom("_NET_WM_STATE_FULLSCREEN");
        m.data.data32[3] = 2;  // from a pager or a tool the user runs
        xcb_send_event(c, 0, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY, reinterpret_cast<const char *>(&m));
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        xcb_disconnect(c);
        return true;
    }

    testsupport::TempHome home;
    appkit_test::AppKitScope scope;
    testsupport::ToolkitOnXvfb x;
    testsupport::OpenboxWindowManager wm;
};

}  // namespace

TEST_F(TrafficFullScreenDisplayPeerTest, APinnedPanelInFullScreenShowsItsNameAndTheMainWindowWaitsUntilItLeaves) {
    auto prefs = QMSPrefsWindowController::make();
    prefs->setConnectionList(QMSConnections::init());
    prefs->setAppConfig(std::make_shared<QMSAppConfig>());
    prefs->showWindow();
    auto main = prefs->window();
    main->makeKeyAndOrderFront();
    std::uint32_t mainId = 0;
    ASSERT_TRUE(x.pump([&] { return (mainId = x.backend().nativeWindow(*main)) != 0 && managed(mainId); }, 30));

    auto delegate = std::make_shared<QMSAppDelegate>();
    auto controller = QMSController::initWithDelegate(delegate);
    auto connection = QMSConnection::makeRecord("Office Tunnel", ConnectionTypeLocalForward, {});
    controller->pinTrafficForConnection(connection, Rect{200, 300, 300, 116});
    ASSERT_EQ(controller->pinnedTrafficPanels().size(), 1u);
    auto panel = controller->pinnedTrafficPanels().begin()->second;
    auto monitor = std::dynamic_pointer_cast<QMSLiveTrafficMonitorView>(panel->contentView()->subviews().at(0));
    ASSERT_TRUE(monitor);
    std::uint32_t panelId = 0;
    ASSERT_TRUE(x.pump([&] { return (panelId = x.backend().nativeWindow(*panel)) != 0 && managed(panelId); }, 30));
    EXPECT_TRUE(monitor->connectionTitleLabel->isHidden());

    // The user puts the panel in full screen through the window manager.
    ASSERT_TRUE(askFullScreen(panelId, true));
    ASSERT_TRUE(x.pump([&] { return panel->isFullScreen(); }, 30)) << xprop("-id " + std::to_string(panelId) + " _NET_WM_STATE");
    EXPECT_FALSE(monitor->connectionTitleLabel->isHidden());
    EXPECT_EQ(monitor->connectionTitleLabel->stringValue(), "Office Tunnel");
    EXPECT_TRUE(x.pump([&] { return !main->isVisible() && !viewable(mainId); }, 30)) << "the main window is ordered out";
    EXPECT_TRUE(x.pump([&] { return panel->frame() == Rect{0, 0, 1280, 1024}; }, 30)) << appkit::toString(panel->frame());

    // The main window itself stays out of full screen, asked as it may be.
    main->toggleFullScreen();
    EXPECT_FALSE(main->isFullScreen());

    // It leaves full screen: the name goes, and the main window is back 1.5 s later.
    Application::shared().activate();
    ASSERT_TRUE(askFullScreen(panelId, false));
    ASSERT_TRUE(x.pump([&] { return !panel->isFullScreen(); }, 30));
    EXPECT_TRUE(monitor->connectionTitleLabel->isHidden());
    EXPECT_TRUE(x.pump([&] { return main->isVisible() && viewable(mainId); }, 30)) << "the main window came back";
    EXPECT_TRUE(viewable(panelId));
    EXPECT_FALSE(main->isFullScreen());
    monitor->stopMonitoring();
}

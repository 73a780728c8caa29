// Opening an application brings it forward on an X11 desktop (a private Xvfb with openbox): the
// launch carries a startup-notification ID with the server's time, and the windows of the
// application (found by their class) are activated through the window manager, over the window
// that had the focus. The application's windows are the test's own.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system/Workspace.h"
#include "platform/system/X11WindowActivation.h"
#include "support/FakeDesktopApplications.h"
#include "support/WaitFor.h"
#include "support/XvfbDisplay.h"

using sys::Workspace;

namespace {

class WindowActivationPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Workspace::clearActivatedApplicationsForTesting();
        ASSERT_TRUE(xvfb.start());
        c = xcb_connect(xvfb.name().c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(c));
        root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    }
    void TearDown() override {
        if (c) xcb_disconnect(c);
        if (openbox > 0) {
            ::kill(openbox, SIGTERM);
            ::waitpid(openbox, nullptr, 0);
        }
        xvfb.stop();
        Workspace::clearActivatedApplicationsForTesting();
    }
    xcb_atom_t atom(const char *name) {
        auto *reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return a;
    }
    std::uint32_t rootWindowProperty(const char *name) {
        auto *reply = xcb_get_property_reply(c, xcb_get_property(c, 0, root, atom(name), XCB_ATOM_WINDOW, 0, 1), nullptr);
        std::uint32_t value = 0;
        if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 4)
            value = *static_cast<const std::uint32_t *>(xcb_get_property_value(reply));
        std::free(reply);
        return value;
    }
    // A mapped top-level window of this test's own with WM_CLASS instance and class.
    xcb_window_t window(const std::string &instance, const std::string &className) {
        xcb_window_t id = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, id, root, 50, 50, 200, 120, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          0, nullptr);
        const std::string wmClass = instance + '\0' + className + '\0';
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, std::uint32_t(wmClass.size()),
                            wmClass.data());
        xcb_map_window(c, id);
        xcb_flush(c);
        if (openbox > 0) managed(id);
        return id;
    }
    // Waits until the window manager manages id (WM_STATE set). openbox announces itself before
    // it handles requests, and a window mapped meanwhile may never be managed: it is mapped again
    // every second until it is.
    bool managed(xcb_window_t id) {
        const xcb_atom_t state = atom("WM_STATE");
        for (int i = 1; i <= 150; ++i) {
            auto *reply = xcb_get_property_reply(c, xcb_get_property(c, 0, id, state, state, 0, 1), nullptr);
            const bool set = reply && reply->format == 32;
            std::free(reply);
            if (set) return true;
            if (i % 10 == 0) {
                xcb_unmap_window(c, id);
                xcb_map_window(c, id);
                xcb_flush(c);
            }
            ::usleep(100 * 1000);
        }
        return false;
    }
    bool startOpenbox() {
        openbox = ::fork();
        if (openbox == 0) {
            ::execlp("openbox", "openbox", "--sm-disable", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        // Ready once it has put up its check window and manages the windows it is given.
        return openbox > 0 && testsupport::waitFor([&] { return rootWindowProperty("_NET_SUPPORTING_WM_CHECK") != 0; }, 15, 0.05);
    }

    testsupport::XvfbDisplay xvfb;
    xcb_connection_t *c = nullptr;
    xcb_window_t root = 0;
    pid_t openbox = -1;
};

}  // namespace

TEST_F(WindowActivationPeerTest, OpeningAnApplicationLaunchesItWithAStartupIDAndBringsItsWindowsForward) {
    ASSERT_TRUE(startOpenbox()) << "openbox (package openbox) did not manage the display";
    // The viewer runs already, behind another application's window that has the focus.
    const xcb_window_t viewer = window("tgviewer", "TgViewer");
    ASSERT_TRUE(testsupport::waitFor([&] { return rootWindowProperty("_NET_ACTIVE_WINDOW") == viewer; }, 10, 0.05));
    const xcb_window_t other = window("tgother", "TgOther");
    ASSERT_TRUE(testsupport::waitFor([&] { return rootWindowProperty("_NET_ACTIVE_WINDOW") == other; }, 10, 0.05));

    // Its second start hands the URL over and ends, as single-instance programs do; it records
    // the startup-notification ID it was given.
    testsupport::FakeDesktopApplications apps;
    const std::string program = (apps.binFolder() / "tgviewer-start").string();
    const std::string record = program + ".started";
    {
        std::ofstream script(program);
        script << "#!/bin/sh\nprintf '%s\\n%s\\n' \"$DESKTOP_STARTUP_ID\" \"$1\" > \"" << record << ".tmp\"\nmv \"" << record
               << ".tmp\" \"" << record << "\"\n";
    }
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const std::string entry = apps.add("tgviewer.desktop", {"vnc"}, {.extraLines = {"StartupNotify=true", "StartupWMClass=TgViewer"},
                                                                     .exec = program + " %u"});
    auto application = Workspace::applicationAtPath(entry);
    ASSERT_TRUE(application);
    auto target = foundation::URL::parse("vnc://127.0.0.1:5901");
    ASSERT_TRUE(target);
    std::optional<Workspace::RunningApplication> started;
    Workspace::openURL(*target, *application, true, [&](const auto &running, const auto &) { started = running; });
    ASSERT_TRUE(started);
    EXPECT_GT(started->processIdentifier, 0);
    EXPECT_EQ(Workspace::activatedApplicationsForTesting(), std::vector<std::string>{"tgviewer.desktop"});

    ASSERT_TRUE(testsupport::waitFor([&] { return std::filesystem::exists(record); }, 10, 0.05));
    std::ifstream in(record);
    std::string startupID, url;
    std::getline(in, startupID);
    std::getline(in, url);
    EXPECT_EQ(url, "vnc://127.0.0.1:5901");
    EXPECT_EQ(startupID, started->startupID);
    const auto time = startupID.rfind("_TIME");
    ASSERT_NE(time, std::string::npos) << startupID;
    EXPECT_GT(std::stoul(startupID.substr(time + 5)), 0u) << "the server's time of the launch";

    EXPECT_TRUE(testsupport::waitFor([&] { return rootWindowProperty("_NET_ACTIVE_WINDOW") == viewer; }, 10, 0.05))
        << "the viewer's window came forward";
}

TEST_F(WindowActivationPeerTest, WithoutAWindowManagerOrAMatchingWindowNothingIsAskedFor) {
    window("tgviewer", "TgViewer");
    EXPECT_EQ(sys::x11::activateWindows({0, {"TgViewer"}}, xvfb.name()), 0) << "no client list without a window manager";
    ASSERT_TRUE(startOpenbox());
    const xcb_window_t viewer = window("tgviewer2", "TgViewer2");
    ASSERT_TRUE(testsupport::waitFor([&] { return rootWindowProperty("_NET_ACTIVE_WINDOW") == viewer; }, 10, 0.05));
    EXPECT_EQ(sys::x11::activateWindows({0, {"nothing-here"}}, xvfb.name()), 0);
    EXPECT_EQ(sys::x11::activateWindows({0, {"TGVIEWER2"}}, xvfb.name()), 1) << "classes compare without case";
    EXPECT_EQ(sys::x11::activateWindows({0, {"tgviewer2"}}, "no-such-display:99"), 0);
}

TEST_F(WindowActivationPeerTest, AServerThatDoesNotAnswerHoldsTheCallerAFewSecondsAtMost) {
    // Another client holds the server (a grab): nothing it is asked is answered meanwhile.
    xcb_grab_server(c);
    xcb_flush(c);
    for (const char *what : {"server time", "activation"}) {
        const auto start = std::chrono::steady_clock::now();
        if (std::string(what) == "server time")
            EXPECT_EQ(sys::x11::serverTime(xvfb.name()), 0u);
        else
            EXPECT_EQ(sys::x11::activateWindows({0, {"TgViewer"}}, xvfb.name()), 0);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, 8) << what;
    }
    xcb_ungrab_server(c);
    xcb_flush(c);
    EXPECT_GT(sys::x11::serverTime(xvfb.name()), 0u) << "answered again once the server is free";
}

TEST(StartupNotificationTimeTest, TheTimeIsReadFromTheIDsLastTimeFieldOnly) {
    const std::pair<std::string, std::uint32_t> cases[] = {
        {"tallowgate-12-1-viewer_TIME12345", 12345},
        {sys::x11::startupNotificationID("viewer", 4000000000u), 4000000000u},
        {"launcher_TIME1_TIME77", 77},
        {"no-time-here", 0},
        {"ends_TIME", 0},
        {"letters_TIME12a", 0},
        {"too-large_TIME4294967296", 0},
        {"", 0},
    };
    for (const auto &[id, time] : cases) EXPECT_EQ(sys::x11::startupNotificationTime(id), time) << id;
}

#pragma once
// A window manager (openbox) on a test's own X server, for suites that check what a desktop does
// with the application's windows. Header only (its includer links xcb, as the suites that link
// the display backend do): start() forks openbox on display and waits until it manages the
// screen; the object ends it (and only it) when it goes.
//
//     testsupport::OpenboxWindowManager wm;
//     ASSERT_TRUE(wm.start(xvfb.name())) << "openbox (package openbox) did not manage the display";

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <string>

#include "support/XvfbDisplay.h"
#include "support/WaitFor.h"

namespace testsupport {

class OpenboxWindowManager {
public:
    OpenboxWindowManager() = default;
    OpenboxWindowManager(const OpenboxWindowManager &) = delete;
    OpenboxWindowManager &operator=(const OpenboxWindowManager &) = delete;
    ~OpenboxWindowManager() { stop(); }

    // Starts openbox on display and waits (the main loop turning) until it manages windows;
    // false when it did not within seconds. It announces itself before it handles requests, and
    // a window mapped meanwhile may never be managed: it is ready once it has managed a window of
    // its own client (mapped again every second until it is).
    bool start(const std::string &display, double seconds = 30) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("DISPLAY", display.c_str(), 1);
            ::execlp("openbox", "openbox", "--sm-disable", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        if (pid_ < 0) return false;
        xcb_connection_t *c = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            return false;
        }
        const xcb_window_t probe = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root, 0, 0, 20, 20, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_map_window(c, probe);
        xcb_flush(c);
        const std::string state = "timeout 10 xprop -display " + display + " -id " + std::to_string(probe) + " WM_STATE";
        int tries = 0;
        const bool managed = waitFor([&] {
            if (runCommandPumping(state, 12).value_or("").find("Normal") != std::string::npos) return true;
            if (++tries % 10 == 0) {
                xcb_unmap_window(c, probe);
                xcb_map_window(c, probe);
                xcb_flush(c);
            }
            return false;
        }, seconds, 0.1);
        xcb_destroy_window(c, probe);
        xcb_flush(c);
        xcb_disconnect(c);
        return managed;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

}  // namespace testsupport

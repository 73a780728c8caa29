#pragma once
// Bringing another application's windows forward on an X11 desktop, as launchers and task bars
// do: the window manager is asked through _NET_ACTIVE_WINDOW (source: a pager) with the server's
// time, and launches carry a startup-notification ID with that time, so the window manager lets
// the started or asked application take the focus.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sys::x11 {

// The X server's time now (of a property change on a window of our own); 0 when display (empty:
// $DISPLAY) cannot be reached.
std::uint32_t serverTime(const std::string &display = {});

// A startup-notification ID for a launch of program at time: unique in this process and ending in
// "_TIME<time>", as the startup-notification specification has it.
std::string startupNotificationID(const std::string &program, std::uint32_t time);

// Which windows are the application's: its process, or the window class (either part of WM_CLASS,
// compared without case) its desktop entry gives or its program is named.
struct WindowMatch {
    pid_t processIdentifier = 0;
    std::vector<std::string> classes;
};

// The time a startup-notification ID carries ("..._TIME<time>"); 0 when it carries none.
std::uint32_t startupNotificationTime(const std::string &id);

// Asks the window manager to activate every top-level window match finds, bottom to top in its
// stacking order, so they all come forward and the topmost has the focus. The request carries
// time, the user's time of what asked for it (0: the server's time now). How many it asked for;
// 0 without a display, a window manager or such a window.
int activateWindows(const WindowMatch &match, const std::string &display = {}, std::uint32_t time = 0);

}  // namespace sys::x11

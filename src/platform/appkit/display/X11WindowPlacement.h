#pragma once
// Where a toolkit window's client area goes on an X screen and back: the frame (toolkit
// coordinates, bottom-left origin, title bar and toolbar band included) against the client
// window's root position and size, with the window manager's decoration (_NET_FRAME_EXTENTS)
// above the client. Also the window manager hints of a window's level and modality.

#include <xcb/xcb.h>

#include <cstdint>
#include <functional>

#include "platform/appkit/Geometry.h"

namespace appkit {
class Window;
}

namespace appkit::display {

// The decoration a window manager drew around a client (_NET_FRAME_EXTENTS); unknown without one.
struct FrameExtents {
    int left = 0, right = 0, top = 0, bottom = 0;
    bool known = false;
    bool operator==(const FrameExtents &) const = default;
};

// A client window's top-left corner on the root window and its size, in pixels.
struct ClientGeometry {
    int x = 0, y = 0, width = 1, height = 1;
    bool operator==(const ClientGeometry &) const = default;
};

// The largest size an X window can take.
inline constexpr int kMostWindowPixels = 32767;

// Where window's client area goes for frame on a root rootHeight pixels high. The toolkit's
// title bar stands for the decoration until the window manager tells its size.
ClientGeometry clientGeometryForFrame(const Window &window, const Rect &frame, const FrameExtents &extents, int rootHeight);
// The frame for a client geometry the window manager chose; sizes are clamped to 1 ..
// kMostWindowPixels, so no empty or negative frame reaches layout.
Rect frameForClientGeometry(const Window &window, ClientGeometry client, const FrameExtents &extents, int rootHeight);

// The height of the decoration above window's client: the window manager's, else the toolkit's
// title bar.
double decorationTop(const Window &window, const Rect &frame, const FrameExtents &extents);
// client moved (and shrunk) so that it and its decoration lie on area (root pixels, y down).
ClientGeometry keepOnArea(ClientGeometry client, const FrameExtents &extents, int decorationTop, const Rect &area);

// Reads _NET_FRAME_EXTENTS of id (unknown when unset or malformed; values clamped to 0 .. 1000).
FrameExtents readFrameExtents(xcb_connection_t *connection, xcb_window_t id, xcb_atom_t property);
// The root position of id's top-left corner; false when the server does not answer.
bool rootPosition(xcb_connection_t *connection, xcb_window_t id, xcb_window_t root, int &x, int &y);

using AtomLookup = std::function<xcb_atom_t(const char *)>;
// The window manager states a window's level and modality ask for.
struct WindowStates {
    bool above = false;  // floating levels, and titled windows over pop-up levels
    bool modal = false;  // sheets and modal panels
    bool skipTaskbar = false;  // an application without a task-bar presence (accessory activation),
                               // and windows left out of window cycling
    bool skipPager = false;    // left out of window cycling, or transient
    bool sticky = false;       // on every desktop (_NET_WM_DESKTOP 0xFFFFFFFF as well)
    bool fullScreen = false;
    bool operator==(const WindowStates &) const = default;
};
// The _NET_WM_DESKTOP of a window shown on every desktop.
inline constexpr std::uint32_t kAllDesktops = 0xFFFFFFFF;
WindowStates statesForWindow(const Window &window);
// Writes _NET_WM_STATE (and _NET_WM_DESKTOP) of an unmapped window, or asks the window manager to
// change the states of a mapped one (client messages to the root window, as EWMH asks; a window
// that leaves every desktop but one stays on currentDesktop).
void applyWindowStates(xcb_connection_t *connection, xcb_window_t root, xcb_window_t id, bool mapped, WindowStates now,
                       WindowStates before, const AtomLookup &atom, std::uint32_t currentDesktop = 0);
// Whether the _NET_WM_STATE of id holds the state named name (false when unset or unreadable).
bool hasWindowState(xcb_connection_t *connection, xcb_window_t id, const AtomLookup &atom, const char *name);

}  // namespace appkit::display

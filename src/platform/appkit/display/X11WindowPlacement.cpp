/*
 * Converts between toolkit frames, whose y grows upwards, and client window positions on the X
 * root, whose y grows downwards, and handles a window's state hints. clientGeometryForFrame and
 * frameForClientGeometry are opposites that share decorationTop, so both must use the same extents
 * and root height for a round trip to hold. readFrameExtents supplies those extents, and
 * keepOnArea corrects a geometry before it is used. statesForWindow works out the wanted hints,
 * which applyWindowStates writes or requests depending on whether the window is mapped.
 */
#include "platform/appkit/display/X11WindowPlacement.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "platform/appkit/Application.h"
#include "platform/appkit/Window.h"

namespace appkit::display {

namespace {
int clampPixels(double v) { return int(std::clamp(std::lround(v), 1L, long(kMostWindowPixels))); }
}  // namespace

// With unknown extents the height of the toolkit's own title bar is derived by subtraction: a
// frame 428 high whose client is 400 high gives 28.
double decorationTop(const Window &window, const Rect &frame, const FrameExtents &extents) {
    if (extents.known) return extents.top;
    return frame.height() - window.clientRectForFrameRect(frame).height();
}

// Size is settled before position, because the far-edge limits depend on it. On a 1920 wide area
// with borders of 4, a width of 2000 becomes 1912, and x then ends at 4 whatever it was.
ClientGeometry keepOnArea(ClientGeometry g, const FrameExtents &e, int top, const Rect &area) {
    if (area.isEmpty()) return g;
    const int areaLeft = int(area.minX()), areaTop = int(area.minY()), areaWidth = int(area.width()), areaHeight = int(area.height());
    // An area narrower than the borders gives zero or less here; the clamp raises it to 1, since X
    // refuses windows without width or height.
    g.width = std::clamp(std::min(g.width, areaWidth - e.left - e.right), 1, kMostWindowPixels);
    g.height = std::clamp(std::min(g.height, areaHeight - top - e.bottom), 1, kMostWindowPixels);
    // The far edges first, then the near ones, so the title bar stays reachable.
    g.x = std::min(g.x, areaLeft + areaWidth - e.right - g.width);
    g.x = std::max(g.x, areaLeft + e.left);
    g.y = std::min(g.y, areaTop + areaHeight - e.bottom - g.height);
    g.y = std::max(g.y, areaTop + top);
    return g;
}

// The y axis flips here: with a root 1080 high, a frame whose maxY is 980 and a decoration of 28,
// the client's y is 1080 - 980 + 28 = 128.
ClientGeometry clientGeometryForFrame(const Window &window, const Rect &frame, const FrameExtents &extents, int rootHeight) {
    Rect client = window.clientRectForFrameRect(frame);
    ClientGeometry g;
    g.width = clampPixels(client.width());
    g.height = clampPixels(client.height());
    g.x = int(std::lround(frame.minX())) + extents.left;
    g.y = int(std::lround(rootHeight - frame.maxY() + decorationTop(window, frame, extents)));
    return g;
}

Rect frameForClientGeometry(const Window &window, ClientGeometry client, const FrameExtents &extents, int rootHeight) {
    client.width = std::clamp(client.width, 1, kMostWindowPixels);
    client.height = std::clamp(client.height, 1, kMostWindowPixels);
    Rect frame = window.frameRectForClientRect({0, 0, double(client.width), double(client.height)});
    // The size must be final before the next steps, as decorationTop may measure this frame and
    // the origin is computed from its height.
    frame.size.width = std::max(1.0, frame.width());
    frame.size.height = std::max(1.0, frame.height());
    // Undoes the flip of clientGeometryForFrame: client y 128 less a decoration of 28 is 100, and
    // 1080 - 100 gives the frame's top at 980. Taking off the height then yields the bottom-left
    // origin.
    double top = double(rootHeight) - (client.y - decorationTop(window, frame, extents));
    frame.origin = {double(client.x - extents.left), top - frame.height()};
    return frame;
}

FrameExtents readFrameExtents(xcb_connection_t *connection, xcb_window_t id, xcb_atom_t property) {
    FrameExtents e;
    auto cookie = xcb_get_property(connection, 0, id, property, XCB_ATOM_CARDINAL, 0, 4);
    if (auto *reply = xcb_get_property_reply(connection, cookie, nullptr)) {
        // Four 32-bit values make 16 bytes; they come as left, right, top, bottom, the same order
        // as the fields of FrameExtents.
        if (reply->format == 32 && xcb_get_property_value_length(reply) >= 16) {
            auto *v = static_cast<std::uint32_t *>(xcb_get_property_value(reply));
            // The limit is applied while the value is still unsigned, so a huge one becomes 1000
            // and cannot turn negative as an int.
            auto sane = [](std::uint32_t x) { return int(std::min<std::uint32_t>(x, 1000)); };
            e = {sane(v[0]), sane(v[1]), sane(v[2]), sane(v[3]), true};
        }
        std::free(reply);
    }
    return e;
}

// Translates the window's own point 0,0 to the root, which gives the right place even when a
// window manager has reparented it. x and y stay untouched on failure.
bool rootPosition(xcb_connection_t *connection, xcb_window_t id, xcb_window_t root, int &x, int &y) {
    auto cookie = xcb_translate_coordinates(connection, id, root, 0, 0);
    auto *reply = xcb_translate_coordinates_reply(connection, cookie, nullptr);
    if (!reply) return false;
    x = reply->dst_x;
    y = reply->dst_y;
    std::free(reply);
    return true;
}

WindowStates statesForWindow(const Window &window) {
    WindowStates s;
    // Floating levels, and titled windows above them (pop-up levels without a title bar are
    // override-redirect and above by themselves).
    // An application-modal window blocks every other: it stays above them all while it runs.
    const bool runsModal = Application::shared().modalWindow().get() == &window;
    // A titled window at PopUpMenu level is kept above, while an untitled one at that level is not
    // asked for here.
    s.above = runsModal || (window.level() >= WindowLevel::Floating &&
                            (window.level() < WindowLevel::PopUpMenu || (window.styleMask() & WindowStyle::Titled)));
    s.modal = runsModal || window.isSheet() || window.level() == WindowLevel::ModalPanel;
    // The task bar stands where the Dock would: an accessory application keeps its windows out.
    s.skipTaskbar = Application::shared().activationPolicy() != ActivationPolicy::Regular;
    // Spaces are desktops here: a window on all spaces is on every desktop, and one left out of
    // window cycling (or shown only for a moment) stays out of pagers and task bars.
    const unsigned behavior = window.collectionBehavior();
    s.sticky = (behavior & CollectionBehavior::CanJoinAllSpaces) != 0;
    s.skipPager = (behavior & (CollectionBehavior::IgnoresCycle | CollectionBehavior::Transient)) != 0;
    s.skipTaskbar = s.skipTaskbar || (behavior & CollectionBehavior::IgnoresCycle) != 0;
    s.fullScreen = window.isFullScreen();
    return s;
}

// An unmapped window gets its complete state written, so before plays no part; for a mapped one
// only the differences between now and before are sent, so before must be what was last asked for.
void applyWindowStates(xcb_connection_t *connection, xcb_window_t root, xcb_window_t id, bool mapped, WindowStates now,
                       WindowStates before, const AtomLookup &atom, std::uint32_t currentDesktop) {
    xcb_atom_t state = atom("_NET_WM_STATE");
    const xcb_atom_t desktop = atom("_NET_WM_DESKTOP");
    if (!mapped) {
        std::vector<xcb_atom_t> states;
        if (now.above) states.push_back(atom("_NET_WM_STATE_ABOVE"));
        if (now.modal) states.push_back(atom("_NET_WM_STATE_MODAL"));
        if (now.skipTaskbar) states.push_back(atom("_NET_WM_STATE_SKIP_TASKBAR"));
        if (now.skipPager) states.push_back(atom("_NET_WM_STATE_SKIP_PAGER"));
        if (now.sticky) states.push_back(atom("_NET_WM_STATE_STICKY"));
        if (now.fullScreen) states.push_back(atom("_NET_WM_STATE_FULLSCREEN"));
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, state, XCB_ATOM_ATOM, 32, std::uint32_t(states.size()),
                            states.data());
        // Without a desktop of its own the window manager puts it on the one shown.
        if (now.sticky)
            xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, desktop, XCB_ATOM_CARDINAL, 32, 1, &kAllDesktops);
        else
            xcb_delete_property(connection, id, desktop);
        return;
    }
    // EWMH requests go to the root with both substructure masks, which is how they reach the
    // window manager; the window they concern is named inside the message.
    auto send = [&](xcb_atom_t type, std::uint32_t d0, std::uint32_t d1, std::uint32_t d2, std::uint32_t d3) {
        xcb_client_message_event_t m = {};
        m.response_type = XCB_CLIENT_MESSAGE;
        m.format = 32;
        m.window = id;
        m.type = type;
        m.data.data32[0] = d0;
        m.data.data32[1] = d1;
        m.data.data32[2] = d2;
        m.data.data32[3] = d3;
        xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char *>(&m));
    };
    // _NET_WM_STATE_ADD / _REMOVE, from an application.
    auto ask = [&](bool on, const char *name) { send(state, on ? 1 : 0, atom(name), 0, 1); };
    if (now.above != before.above) ask(now.above, "_NET_WM_STATE_ABOVE");
    if (now.modal != before.modal) ask(now.modal, "_NET_WM_STATE_MODAL");
    if (now.skipTaskbar != before.skipTaskbar) ask(now.skipTaskbar, "_NET_WM_STATE_SKIP_TASKBAR");
    if (now.skipPager != before.skipPager) ask(now.skipPager, "_NET_WM_STATE_SKIP_PAGER");
    // Stickiness is requested twice, as a state and as a desktop number, so that the two agree.
    // The 1 after the desktop marks the request as coming from an application.
    if (now.sticky != before.sticky) {
        ask(now.sticky, "_NET_WM_STATE_STICKY");
        send(desktop, now.sticky ? kAllDesktops : currentDesktop, 1, 0, 0);
    }
    if (now.fullScreen != before.fullScreen) ask(now.fullScreen, "_NET_WM_STATE_FULLSCREEN");
}

bool hasWindowState(xcb_connection_t *connection, xcb_window_t id, const AtomLookup &atom, const char *name) {
    const xcb_atom_t wanted = atom(name);
    bool found = false;
    // Reads at most 64 atoms. An empty value makes v equal to end, so the search finds nothing and
    // the result is false.
    auto cookie = xcb_get_property(connection, 0, id, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 0, 64);
    if (auto *reply = xcb_get_property_reply(connection, cookie, nullptr)) {
        if (reply->format == 32) {
            const auto *v = static_cast<const xcb_atom_t *>(xcb_get_property_value(reply));
            const auto *end = v + xcb_get_property_value_length(reply) / 4;
            found = std::find(v, end, wanted) != end;
        }
        std::free(reply);
    }
    return found;
}

}  // namespace appkit::display

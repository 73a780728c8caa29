#pragma once
// The XEmbed system tray (freedesktop System Tray protocol): finding the tray, the icon window
// it embeds and its dock request, and painting the icon at whatever size the tray gives it.

#include <cairo.h>
#include <xcb/xcb.h>

#include <functional>
#include <memory>
#include <vector>

#include "platform/appkit/display/StatusNotifierItem.h"
#include "platform/appkit/display/X11WindowPlacement.h"

namespace appkit::display {

// The size trays are asked for at least (and take as the icon's base size).
inline constexpr int kTrayIconSide = 22;

// The window that owns the tray selection _NET_SYSTEM_TRAY_S0 now, 0 without a tray.
xcb_window_t trayManager(xcb_connection_t *connection, const AtomLookup &atom);
// An icon window for the tray: mapped by XEmbed (_XEMBED_INFO), with size hints of at least
// kTrayIconSide square, so trays built on GtkSocket give it a usable size.
xcb_window_t createTrayIconWindow(xcb_connection_t *connection, const xcb_screen_t &screen, const AtomLookup &atom);
// Asks tray to embed icon (SYSTEM_TRAY_REQUEST_DOCK); the tray's own events are watched from
// now on (StructureNotify), so its end is seen.
void requestDock(xcb_connection_t *connection, xcb_window_t tray, xcb_window_t icon, const AtomLookup &atom);
// Paints pixmap (non-premultiplied ARGB bytes) centred on a surface width x height pixels,
// over a transparent (parent-relative) background.
void paintTrayPixmap(cairo_surface_t *surface, const StatusNotifierItem::Pixmap &pixmap, int width, int height);

// The icons of the status items docked in the tray, and the tray they are docked in.
class X11TrayIcons {
public:
    // surfaceFor makes the cairo surface of a window of ours (the display keeps cairo's device).
    using SurfaceFactory = std::function<cairo_surface_t *(xcb_window_t, int, int)>;
    X11TrayIcons(xcb_connection_t *connection, const xcb_screen_t &screen, AtomLookup atom, SurfaceFactory surfaceFor)
        : connection_(connection), screen_(screen), atom_(std::move(atom)), surfaceFor_(std::move(surfaceFor)) {}
    ~X11TrayIcons() { clear(); }
    X11TrayIcons(const X11TrayIcons &) = delete;
    X11TrayIcons &operator=(const X11TrayIcons &) = delete;

    // Docks an icon for item in the tray there is now; false without a tray.
    bool dock(StatusItem &item);
    bool isDocked(const StatusItem &item) const;
    bool empty() const { return icons_.empty(); }
    // The item whose icon window is id (a click on it), nullptr for other windows.
    std::shared_ptr<StatusItem> itemFor(xcb_window_t id) const;
    void paintAll();
    // Destroys the icon windows (they may be gone with the tray already) and forgets the tray.
    void clear();

    enum class Change { None, Handled, TrayAppeared, TrayVanished };
    // Exposures and sizes of our icons, a tray's announcement on the root window (MANAGER),
    // the end of the tray or of an icon with it (the icons are cleared then). Everything else,
    // also from other clients, is None.
    Change handle(xcb_generic_event_t *event);

private:
    struct Icon {
        std::weak_ptr<StatusItem> item;
        xcb_window_t id = 0;
        cairo_surface_t *surface = nullptr;
        int width = kTrayIconSide, height = kTrayIconSide;  // as the tray sized it
    };
    void paint(Icon &icon);
    Icon *find(xcb_window_t id);

    xcb_connection_t *connection_;
    const xcb_screen_t &screen_;
    AtomLookup atom_;
    SurfaceFactory surfaceFor_;
    std::vector<Icon> icons_;
    xcb_window_t tray_ = 0;
};

}  // namespace appkit::display

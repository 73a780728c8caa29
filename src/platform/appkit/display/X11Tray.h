#pragma once
// The XEmbed system tray (freedesktop System Tray protocol): finding the tray, the icon window
// it embeds and its dock request, and painting the icon at whatever size the tray gives it.

#include <cairo.h>
#include <xcb/xcb.h>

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

}  // namespace appkit::display

/*
 * Puts status items into the system tray as small windows that the tray embeds, and keeps them
 * painted. dock() finds the tray, creates the window and sends the request; from then on handle()
 * reacts to the events that size, expose or end it. The icon list and the tray it belongs to are
 * cleared together, so icons of an earlier tray never mix with those of the present one. Painting
 * goes through cairo onto a surface made for each window, after the window's background has been
 * cleared.
 */
#include "platform/appkit/display/X11Tray.h"

#include <cairo-xcb.h>

#include <algorithm>
#include <cstdlib>

#include "platform/appkit/Menu.h"

namespace appkit::display {

xcb_window_t trayManager(xcb_connection_t *connection, const AtomLookup &atom) {
    auto cookie = xcb_get_selection_owner(connection, atom("_NET_SYSTEM_TRAY_S0"));
    xcb_get_selection_owner_reply_t *reply = xcb_get_selection_owner_reply(connection, cookie, nullptr);
    // A failed request gives a null reply and counts as having no tray.
    xcb_window_t tray = reply ? reply->owner : xcb_window_t(XCB_NONE);
    std::free(reply);
    return tray;
}

xcb_window_t createTrayIconWindow(xcb_connection_t *connection, const xcb_screen_t &screen, const AtomLookup &atom) {
    xcb_window_t icon = xcb_generate_id(connection);
    // The tray's background shows through where the icon is transparent.
    std::uint32_t values[] = {XCB_BACK_PIXMAP_PARENT_RELATIVE, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS |
                                                                   XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, icon, screen.root, 0, 0, kTrayIconSide, kTrayIconSide, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen.root_visual, XCB_CW_BACK_PIXMAP | XCB_CW_EVENT_MASK, values);
    // The window is not mapped here: the mapped flag asks the embedding tray to do that.
    std::uint32_t info[] = {0 /* version */, 1 /* mapped */};
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, icon, atom("_XEMBED_INFO"), atom("_XEMBED_INFO"), 32, 2, info);
    // WM_NORMAL_HINTS: flags, then minimum (5, 6) and base (15, 16) sizes.
    enum : std::uint32_t { PMinSize = 16, PBaseSize = 256 };
    std::uint32_t hints[18] = {};
    hints[0] = PMinSize | PBaseSize;
    hints[5] = hints[6] = hints[15] = hints[16] = kTrayIconSide;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, icon, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    // WM_CLASS is two strings in a row, instance then class, each ending in NUL. sizeof counts the
    // inner NUL and the final one, 22 bytes in all.
    const char wmClass[] = "tallowgate\0Tallowgate";
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, icon, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof wmClass, wmClass);
    return icon;
}

void requestDock(xcb_connection_t *connection, xcb_window_t tray, xcb_window_t icon, const AtomLookup &atom) {
    std::uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    // Selected before the request is sent, so that the tray's end is noticed even if it comes
    // right after docking. An event mask is kept per client, so the tray's own selection is
    // untouched.
    xcb_change_window_attributes(connection, tray, XCB_CW_EVENT_MASK, &events);
    xcb_client_message_event_t dock = {};
    dock.response_type = XCB_CLIENT_MESSAGE;
    dock.format = 32;
    dock.window = tray;
    dock.type = atom("_NET_SYSTEM_TRAY_OPCODE");
    dock.data.data32[0] = XCB_CURRENT_TIME;
    dock.data.data32[1] = 0;  // SYSTEM_TRAY_REQUEST_DOCK
    dock.data.data32[2] = icon;
    // With an empty event mask the server delivers the message to the client that created the tray
    // window.
    xcb_send_event(connection, 0, tray, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&dock));
}

// pixmap.argb must hold width * height * 4 bytes, rows without padding; only empty dimensions are
// checked here.
void paintTrayPixmap(cairo_surface_t *surface, const StatusNotifierItem::Pixmap &pixmap, int width, int height) {
    if (!surface || pixmap.width <= 0 || pixmap.height <= 0) return;
    cairo_surface_t *image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixmap.width, pixmap.height);
    cairo_surface_flush(image);
    unsigned char *data = cairo_image_surface_get_data(image);
    int stride = cairo_image_surface_get_stride(image);
    for (int y = 0; y < pixmap.height; ++y)
        for (int x = 0; x < pixmap.width; ++x) {
            const std::uint8_t *p = &pixmap.argb[size_t(y * pixmap.width + x) * 4];
            // Premultiplied, as cairo keeps it.
            std::uint32_t a = p[0], r = p[1] * a / 255, g = p[2] * a / 255, b = p[3] * a / 255;
            // Cairo's ARGB32 is a 32-bit word in native byte order, hence the shifts instead of a
            // byte copy. Half-transparent red (128, 255, 0, 0) becomes 0x80800000, as 255 * 128 /
            // 255 = 128.
            reinterpret_cast<std::uint32_t *>(data + y * stride)[x] = (a << 24) | (r << 16) | (g << 8) | b;
        }
    // Cairo must be told that the pixels were written behind its back, or it may draw from stale
    // contents.
    cairo_surface_mark_dirty(image);
    cairo_t *cr = cairo_create(surface);
    // A parent-relative background is the tray's: clearing the window shows it again.
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    // A 22 pixel icon in a 24 pixel window starts at 1. A pixmap larger than the window gets a
    // negative offset and is cropped on both sides.
    cairo_set_source_surface(cr, image, (width - pixmap.width) / 2, (height - pixmap.height) / 2);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(image);
    cairo_surface_flush(surface);
}

// Each call adds an icon, even for an item that has one already; isDocked() answers that
// beforehand. Nothing is painted yet: that follows from the exposure or resize events, or from
// paintAll().
bool X11TrayIcons::dock(StatusItem &item) {
    xcb_window_t tray = trayManager(connection_, atom_);
    if (tray == XCB_NONE) return false;
    // A new tray: icons docked in the one before went with it.
    if (tray != tray_) clear();
    // Set after clear(), which resets it to 0.
    tray_ = tray;
    // An icon window the tray embeds; it shows the item's icon and takes its clicks.
    Icon icon;
    // Held weakly, so a docked icon does not keep its item alive; paint() skips an icon whose item
    // is gone.
    icon.item = item.sharedAs<StatusItem>();
    icon.id = createTrayIconWindow(connection_, screen_, atom_);
    requestDock(connection_, tray, icon.id, atom_);
    icon.surface = surfaceFor_(icon.id, icon.width, icon.height);
    icons_.push_back(icon);
    return true;
}

bool X11TrayIcons::isDocked(const StatusItem &item) const {
    return std::any_of(icons_.begin(), icons_.end(), [&](auto &i) { return i.item.lock().get() == &item; });
}

std::shared_ptr<StatusItem> X11TrayIcons::itemFor(xcb_window_t id) const {
    for (auto &icon : icons_)
        if (icon.id == id) return icon.item.lock();
    return nullptr;
}

// The pointer leads into icons_, so it is good only until dock() or clear() changes the list.
X11TrayIcons::Icon *X11TrayIcons::find(xcb_window_t id) {
    for (auto &icon : icons_)
        if (icon.id == id) return &icon;
    return nullptr;
}

void X11TrayIcons::paint(Icon &icon) {
    auto item = icon.item.lock();
    if (!item || !icon.surface) return;
    // The icon fills the largest square the tray gives (at least a few pixels).
    const int side = std::max(4, std::min(icon.width, icon.height));
    // Width and height 0 mean up to the window's edges. Clearing first removes the old icon, which
    // would otherwise show through transparent pixels of the new one. The first 0 asks for no
    // Expose event, which would make handle() paint again without end.
    xcb_clear_area(connection_, 0, icon.id, 0, 0, 0, 0);
    paintTrayPixmap(icon.surface, StatusNotifierItem::iconPixmap(*item, side), icon.width, icon.height);
}

void X11TrayIcons::paintAll() {
    for (auto &icon : icons_) paint(icon);
}

void X11TrayIcons::clear() {
    for (auto &icon : icons_) {
        // The surface goes before its window, as cairo may still hold resources on that window.
        if (icon.surface) cairo_surface_destroy(icon.surface);
        xcb_destroy_window(connection_, icon.id);  // an error for a window gone already is ignored
    }
    icons_.clear();
    tray_ = 0;
}

X11TrayIcons::Change X11TrayIcons::handle(xcb_generic_event_t *event) {
    // The top bit marks events sent by another client, as MANAGER announcements are; masking it
    // lets them match.
    switch (event->response_type & 0x7f) {
    case XCB_CLIENT_MESSAGE: {
        auto *e = reinterpret_cast<xcb_client_message_event_t *>(event);
        // The announcement carries the selection's atom in its second word; managers of other
        // selections are ignored.
        if (e->window != screen_.root || e->format != 32 || e->type != atom_("MANAGER") ||
            e->data.data32[1] != atom_("_NET_SYSTEM_TRAY_S0"))
            return Change::None;
        return Change::TrayAppeared;
    }
    case XCB_DESTROY_NOTIFY: {
        auto *e = reinterpret_cast<xcb_destroy_notify_event_t *>(event);
        // The loss of a single icon window counts as the loss of the tray, and all icons are
        // cleared. The DestroyNotify events that clear() itself causes arrive when the list no
        // longer holds those windows, so they give None.
        if ((!tray_ || e->window != tray_) && !find(e->window)) return Change::None;
        clear();
        return Change::TrayVanished;
    }
    case XCB_CONFIGURE_NOTIFY: {
        auto *e = reinterpret_cast<xcb_configure_notify_event_t *>(event);
        Icon *icon = find(e->window);
        if (!icon) return Change::None;
        const int width = std::clamp(int(e->width), 1, kMostWindowPixels), height = std::clamp(int(e->height), 1, kMostWindowPixels);
        // A mere move needs no repaint. On a resize the surface must learn the new size before
        // painting, since cairo does not follow the window by itself.
        if (width != icon->width || height != icon->height) {
            icon->width = width;
            icon->height = height;
            cairo_xcb_surface_set_size(icon->surface, width, height);
            paint(*icon);
        }
        return Change::Handled;
    }
    case XCB_EXPOSE: {
        auto *e = reinterpret_cast<xcb_expose_event_t *>(event);
        Icon *icon = find(e->window);
        if (!icon) return Change::None;
        // count is the number of Expose events still to come for this window; waiting for 0 paints
        // the whole icon once per batch.
        if (e->count == 0) paint(*icon);
        return Change::Handled;
    }
    default: return Change::None;
    }
}

}  // namespace appkit::display

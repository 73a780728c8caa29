/*
 * Turns the toolkit's cursor kinds into server-side X cursors and sets them on windows. A request
 * to show a cursor first checks what the window last got, then takes the cursor from a per-kind
 * cache, which opens the font and creates the glyph cursor on a miss. The destructor still sends
 * requests, so the object has to go before its connection is closed.
 */
#include "platform/appkit/display/X11Cursors.h"

#include <cstring>

#include <xcb/xfixes.h>

#include "platform/appkit/View.h"

namespace appkit::display {

namespace {
// Glyphs of the standard X cursor font (X11/cursorfont.h); the mask is the next glyph.
struct Glyph {
    std::uint16_t index;
    const char *name;
};
Glyph glyphFor(Cursor cursor) {
    switch (cursor) {
    case Cursor::Arrow: return {68, "left_ptr"};
    case Cursor::PointingHand: return {60, "hand2"};
    case Cursor::IBeam: return {152, "xterm"};
    case Cursor::ResizeLeftRight: return {108, "sb_h_double_arrow"};
    case Cursor::ResizeUpDown: return {116, "sb_v_double_arrow"};
    case Cursor::OpenHand: return {58, "hand1"};
    case Cursor::ClosedHand: return {52, "fleur"};
    case Cursor::Crosshair: return {34, "crosshair"};
    case Cursor::OperationNotAllowed: return {0, "X_cursor"};
    }
    // Reached only by a value outside the cases above, which then gets the arrow.
    return {68, "left_ptr"};
}
}  // namespace

X11Cursors::~X11Cursors() {
    if (!connection_ || xcb_connection_has_error(connection_)) return;
    for (auto &[kind, cursor] : cursors_) xcb_free_cursor(connection_, cursor);
    if (font_) xcb_close_font(connection_, font_);
}

const char *X11Cursors::name(Cursor cursor) { return glyphFor(cursor).name; }

xcb_cursor_t X11Cursors::cursorFor(Cursor cursor) {
    auto it = cursors_.find(int(cursor));
    if (it != cursors_.end()) return it->second;
    // Zero means not opened yet: the first cursor opens the font and later ones share it.
    if (!font_) {
        font_ = xcb_generate_id(connection_);
        xcb_open_font(connection_, font_, 6, "cursor");
    }
    Glyph glyph = glyphFor(cursor);
    xcb_cursor_t id = xcb_generate_id(connection_);
    // Black on white, as the desktop's plain cursors.
    xcb_create_glyph_cursor(connection_, id, font_, font_, glyph.index, std::uint16_t(glyph.index + 1), 0, 0, 0, 0xffff, 0xffff,
                            0xffff);
    xcb_xfixes_set_cursor_name(connection_, id, std::uint16_t(std::strlen(glyph.name)), glyph.name);
    // Arrow, for example, is built from glyph 68 with mask 69 and found here next time.
    cursors_[int(cursor)] = id;
    return id;
}

void X11Cursors::show(xcb_window_t window, Cursor cursor) {
    auto it = shown_.find(window);
    // A window id used again needs forget() first, or a stale entry would suppress the change
    // here.
    if (it != shown_.end() && it->second == int(cursor)) return;
    shown_[window] = int(cursor);
    std::uint32_t value = cursorFor(cursor);
    xcb_change_window_attributes(connection_, window, XCB_CW_CURSOR, &value);
    xcb_flush(connection_);
}

}  // namespace appkit::display

#pragma once
// The pointer shapes of the toolkit's cursors on an X11 display: the X cursor font's glyphs, each
// created once, named through XFixes (so other clients can tell which shape shows) and set on
// the window under the pointer.

#include <cstdint>
#include <map>

#include <xcb/xcb.h>

namespace appkit {
enum class Cursor;
}

namespace appkit::display {

class X11Cursors {
public:
    explicit X11Cursors(xcb_connection_t *connection) : connection_(connection) {}
    ~X11Cursors();
    X11Cursors(const X11Cursors &) = delete;
    X11Cursors &operator=(const X11Cursors &) = delete;

    // Shows cursor over window (nothing when it already shows there).
    void show(xcb_window_t window, Cursor cursor);
    // The window went away: forgets what it showed.
    void forget(xcb_window_t window) { shown_.erase(window); }
    // The cursor font's name of cursor's glyph ("xterm", "hand2" ...), as its XFixes name.
    static const char *name(Cursor cursor);

private:
    xcb_cursor_t cursorFor(Cursor cursor);
    xcb_connection_t *connection_;
    xcb_font_t font_ = 0;
    std::map<int, xcb_cursor_t> cursors_;
    std::map<xcb_window_t, int> shown_;
};

}  // namespace appkit::display

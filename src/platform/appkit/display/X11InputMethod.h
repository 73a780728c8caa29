#pragma once
// Input methods on an X11 display through XIM (xcb-imdkit's client): the server that XMODIFIERS
// names ("@im=fcitx") gets the key presses of windows whose focused view takes text; it answers
// with text to commit, a composition to show (on the spot, drawn by the toolkit) or the key back.
// Its candidate window follows the caret (the input context's spot location).

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <xcb/xcb.h>

struct _xcb_xim_t;

namespace appkit::display {

// The input method's name in an XMODIFIERS value ("@im=fcitx" gives "fcitx"); empty when it names
// none (unset, no "@im=", or "@im=none").
std::string inputMethodName(const char *xmodifiers);

// The text of a composition after an XIM preedit-draw: length characters from first replaced
// by text (UTF-8; characters are code points).
std::string applyPreeditChange(const std::string &preedit, std::size_t first, std::size_t length, const std::string &text);

class X11InputMethod {
public:
    struct Hooks {
        // A key the input method did not take, to be handled as if it had not been there.
        std::function<void(xcb_key_press_event_t *)> key;
        // Text to insert in the focus of window.
        std::function<void(xcb_window_t window, const std::string &text)> commit;
        // The composition in window now (empty: none), its caret a byte offset in text.
        std::function<void(xcb_window_t window, const std::string &text, std::size_t caret)> preedit;
    };

    X11InputMethod() = default;
    ~X11InputMethod() { close(); }
    X11InputMethod(const X11InputMethod &) = delete;
    X11InputMethod &operator=(const X11InputMethod &) = delete;

    // Starts talking to the server named name on connection; the server may come later (the
    // connection then follows its announcement). False when name is empty.
    bool setUp(xcb_connection_t *connection, int screen, const std::string &name, Hooks hooks);
    // Leaves the server (before the connection closes).
    void close();
    // Whether the server has accepted the connection.
    bool isOpen() const { return open_; }
    // Hands event to the XIM protocol; true when it was the protocol's.
    bool filter(xcb_generic_event_t *event);
    // Sends a key press in window to the server; false when the window has no input context yet
    // (the key is then handled as usual).
    bool forwardKey(xcb_key_press_event_t *event);
    // window took or lost the input focus: its context is made and focused, or unfocused.
    void focusIn(xcb_window_t window);
    void focusOut(xcb_window_t window);
    // window is gone: its context too.
    void forget(xcb_window_t window);
    // The caret is at x, y (pixels in window, y its lower edge): the candidate window goes there.
    void setSpot(xcb_window_t window, int x, int y);
    // Drops window's composition at the server (the focus moved to another view).
    void reset(xcb_window_t window);

private:
    struct Context {
        std::uint16_t ic = 0;  // 0 while the server has not made it
        bool focused = false;
        bool hasSpot = false;
        int spotX = 0, spotY = 0;
        std::size_t style = 0;  // the index of the input style asked for
        std::string preedit;
        std::size_t caret = 0;  // in characters
    };
    // The library's callbacks, which call the methods below.
    struct Callbacks;
    friend struct Callbacks;
    void opened();
    void createContext(xcb_window_t window);
    void contextCreated(std::uint16_t ic);
    void sendSpot(xcb_window_t window, Context &context);
    Context *contextFor(std::uint16_t ic, xcb_window_t *window = nullptr);
    std::string decode(const char *text, std::size_t length) const;
    void committed(std::uint16_t ic, const std::string &text);
    void preeditChanged(std::uint16_t ic, std::optional<std::string> text, std::size_t first, std::size_t length,
                        std::size_t caret);
    void caretMoved(std::uint16_t ic, std::size_t caret);
    void disconnected();

    xcb_connection_t *connection_ = nullptr;
    _xcb_xim_t *im_ = nullptr;
    bool open_ = false;
    Hooks hooks_;
    std::map<xcb_window_t, Context> contexts_;
    std::deque<xcb_window_t> creating_;  // windows whose contexts the server has yet to answer, in order
};

}  // namespace appkit::display

#pragma once
// Keyboard of an X11 display through xkbcommon: the server's keymap and layout state, compose
// sequences from the locale, and the translation of key presses into the toolkit's key events.

#include <cstdint>
#include <optional>
#include <string>

#include <xcb/xcb.h>

struct xkb_context;
struct xkb_keymap;
struct xkb_state;
struct xkb_compose_table;
struct xkb_compose_state;

namespace appkit {
class Menu;
class MenuItem;
}  // namespace appkit

namespace appkit::display {

// What one key press means for the toolkit.
struct KeyInput {
    std::string characters, charactersIgnoringModifiers;
    unsigned short keyCode = 0;  // the toolkit's key code for the special keys, else 0
    unsigned modifiers = 0;      // Modifier:: bits (Ctrl stands for Command)
};

class X11Keyboard {
public:
    X11Keyboard() = default;
    ~X11Keyboard();
    X11Keyboard(const X11Keyboard &) = delete;
    X11Keyboard &operator=(const X11Keyboard &) = delete;

    // Sets up XKB on the connection and reads the core keyboard's keymap; false without XKB.
    bool setUp(xcb_connection_t *connection);
    // The XKB extension's first event code (its events carry a sub-type).
    std::uint8_t firstEvent() const { return firstEvent_; }
    // Handles an XKB event: keymap changes reload the keymap, state changes update the layout
    // and modifiers.
    void handleXkbEvent(const xcb_generic_event_t *event);
    // Translates a key press; nullopt when it produces nothing (a modifier, a dead key while
    // composing).
    std::optional<KeyInput> press(xcb_keycode_t keycode, std::uint16_t xState);
    // The toolkit's modifier bits for an X state mask.
    static unsigned modifiersFromState(std::uint16_t xState);
    // The key equivalent's characters and key code for a keysym (Return, Escape, arrows...),
    // nullopt for keys that are text.
    static std::optional<KeyInput> specialKey(std::uint32_t keysym);
    // What an open menu shows beside item for its key equivalent ("Ctrl+Shift+Z"); empty when
    // it has none or the key would not reach the item: only items of the main menu, of a context
    // menu (the key view's context menu takes its keys) and items whose key the main menu has
    // show one.
    static std::string keyEquivalentLabel(const MenuItem &item);

private:
    bool reloadKeymap();
    xcb_connection_t *connection_ = nullptr;
    std::int32_t deviceId_ = -1;
    std::uint8_t firstEvent_ = 0;
    xkb_context *context_ = nullptr;
    xkb_keymap *keymap_ = nullptr;
    xkb_state *state_ = nullptr;
    xkb_compose_table *composeTable_ = nullptr;
    xkb_compose_state *compose_ = nullptr;
};

}  // namespace appkit::display

/*
 * Turns X key codes into the toolkit's key input, using a local copy of the server's keymap and
 * modifier state held by xkbcommon. setUp() loads that copy and subscribes to XKB events, and
 * handleXkbEvent() keeps it current from then on; until the keymap is loaded, press() returns
 * nothing. press() sorts a key in a fixed order: modifiers, special keys, compose sequences, plain
 * text. It reads the layout state without changing it, while the compose state carries over from
 * one press to the next. The menu functions at the end use no keyboard state and only decide
 * whether an item's key is shown.
 */
#include "platform/appkit/display/X11Keyboard.h"

#include <clocale>
#include <cstdlib>

// The XCB header has a struct field called explicit, a keyword in C++, so the word is renamed just
// while that header is read.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include "platform/appkit/Application.h"
#include "platform/appkit/Event.h"
#include "platform/appkit/Menu.h"

namespace appkit::display {

namespace {

// xkb_keysym_to_utf8 counts the terminating NUL in its result: "a" returns 2 and gives one byte. A
// keysym without text returns 0 and an overfull buffer -1, and both give an empty string.
std::string keysymText(xkb_keysym_t sym) {
    char buffer[16] = {};
    int n = xkb_keysym_to_utf8(sym, buffer, sizeof buffer);
    return n > 1 ? std::string(buffer, size_t(n - 1)) : std::string();
}

// Shift_L to Hyper_R is one contiguous keysym range that also covers Control, Caps Lock, Meta, Alt
// and Super. The keysyms named one by one lie outside it.
bool isModifierKeysym(xkb_keysym_t sym) {
    return (sym >= XKB_KEY_Shift_L && sym <= XKB_KEY_Hyper_R) || sym == XKB_KEY_ISO_Level3_Shift ||
           sym == XKB_KEY_ISO_Level5_Shift || sym == XKB_KEY_Mode_switch || sym == XKB_KEY_Num_Lock ||
           sym == XKB_KEY_ISO_Next_Group || sym == XKB_KEY_ISO_Prev_Group;
}

}  // namespace

// Each pointer is tested because setUp() can stop halfway, or never run, and leave the later ones
// null.
X11Keyboard::~X11Keyboard() {
    if (compose_) xkb_compose_state_unref(compose_);
    if (composeTable_) xkb_compose_table_unref(composeTable_);
    if (state_) xkb_state_unref(state_);
    if (keymap_) xkb_keymap_unref(keymap_);
    if (context_) xkb_context_unref(context_);
}

// The order matters: the extension must be set up before the device can be asked for, and the
// context must exist before a keymap or compose table. On failure, what was already made stays in
// the members for the destructor to release.
bool X11Keyboard::setUp(xcb_connection_t *connection) {
    connection_ = connection;
    if (!xkb_x11_setup_xkb_extension(connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &firstEvent_, nullptr))
        return false;
    deviceId_ = xkb_x11_get_core_keyboard_device_id(connection);
    if (deviceId_ < 0) return false;
    context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context_) return false;
    if (!reloadKeymap()) return false;

    // The usual locale precedence, where an empty variable counts as unset: LC_ALL="" with
    // LANG=de_DE.UTF-8 takes the German locale.
    const char *locale = std::getenv("LC_ALL");
    if (!locale || !*locale) locale = std::getenv("LC_CTYPE");
    if (!locale || !*locale) locale = std::getenv("LANG");
    if (!locale || !*locale) locale = "C";
    composeTable_ = xkb_compose_table_new_from_locale(context_, locale, XKB_COMPOSE_COMPILE_NO_FLAGS);
    // Compose support is optional. Without a table for the locale compose_ stays null, and press()
    // goes straight to plain text.
    if (composeTable_) compose_ = xkb_compose_state_new(composeTable_, XKB_COMPOSE_STATE_NO_FLAGS);

    // Keymap and state changes (layouts switched, keys remapped by another client).
    std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY |
                           XCB_XKB_EVENT_TYPE_STATE_NOTIFY;
    std::uint16_t mapParts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP |
                             XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS | XCB_XKB_MAP_PART_KEY_ACTIONS |
                             XCB_XKB_MAP_PART_VIRTUAL_MODS | XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
    // Passing the same mask as the events to change and as those to select in full asks for them
    // with all their details, so no detail list follows.
    xcb_xkb_select_events(connection, xcb_xkb_id_t(deviceId_), events, 0, events, mapParts, mapParts, nullptr);
    return true;
}

// Both new objects are built before the old ones are released, so a failed reload leaves the
// previous keymap and state working. They are replaced together because a state belongs to the
// keymap it was made from.
bool X11Keyboard::reloadKeymap() {
    xkb_keymap *keymap = xkb_x11_keymap_new_from_device(context_, connection_, deviceId_, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) return false;
    xkb_state *state = xkb_x11_state_new_from_device(keymap, connection_, deviceId_);
    if (!state) {
        xkb_keymap_unref(keymap);
        return false;
    }
    if (state_) xkb_state_unref(state_);
    if (keymap_) xkb_keymap_unref(keymap_);
    keymap_ = keymap;
    state_ = state;
    return true;
}

void X11Keyboard::handleXkbEvent(const xcb_generic_event_t *event) {
    // Every XKB event starts with the same header: its sub-type follows the response type.
    struct Header {
        std::uint8_t responseType, xkbType;
        std::uint16_t sequence;
        xcb_timestamp_t time;
        std::uint8_t deviceID;
    };
    auto *header = reinterpret_cast<const Header *>(event);
    // XKB reports on other keyboards too; their layouts must not overwrite the core keyboard's
    // state.
    if (deviceId_ >= 0 && header->deviceID != deviceId_) return;
    switch (header->xkbType) {
    case XCB_XKB_NEW_KEYBOARD_NOTIFY:
    case XCB_XKB_MAP_NOTIFY: reloadKeymap(); break;
    case XCB_XKB_STATE_NOTIFY: {
        auto *s = reinterpret_cast<const xcb_xkb_state_notify_event_t *>(event);
        // The server sends the complete state, so it replaces the local one instead of being added
        // to it. Single key presses are not fed in as well, which would count modifiers twice.
        if (state_)
            xkb_state_update_mask(state_, s->baseMods, s->latchedMods, s->lockedMods, xkb_layout_index_t(s->baseGroup),
                                  xkb_layout_index_t(s->latchedGroup), xkb_layout_index_t(s->lockedGroup));
        break;
    }
    default: break;
    }
}

// Ctrl becomes Command and Mod4 becomes Control, so Ctrl+Shift gives Command | Shift. Bits not
// listed, such as Mod2 or held pointer buttons, are dropped.
unsigned X11Keyboard::modifiersFromState(std::uint16_t s) {
    unsigned m = 0;
    if (s & XCB_MOD_MASK_SHIFT) m |= Modifier::Shift;
    if (s & XCB_MOD_MASK_LOCK) m |= Modifier::CapsLock;
    if (s & XCB_MOD_MASK_CONTROL) m |= Modifier::Command;
    if (s & XCB_MOD_MASK_1) m |= Modifier::Option;
    if (s & XCB_MOD_MASK_4) m |= Modifier::Control;
    return m;
}

// modifiers stays 0 here; press() fills it in.
std::optional<KeyInput> X11Keyboard::specialKey(std::uint32_t sym) {
    auto key = [](const char *chars, unsigned short code) {
        KeyInput k;
        k.characters = k.charactersIgnoringModifiers = chars;
        k.keyCode = code;
        return k;
    };
    switch (sym) {
    case XKB_KEY_Return: return key(Key::Return, KeyCode::Return);
    case XKB_KEY_KP_Enter: return key(Key::Enter, KeyCode::Enter);
    case XKB_KEY_Escape: return key(Key::Escape, KeyCode::Escape);
    // Shift+Tab usually arrives as ISO_Left_Tab. Both become Tab, and the Shift bit in modifiers
    // tells them apart.
    case XKB_KEY_Tab:
    case XKB_KEY_ISO_Left_Tab: return key(Key::Tab, KeyCode::Tab);
    case XKB_KEY_BackSpace: return key(Key::Delete, KeyCode::Delete);
    case XKB_KEY_Left: return key(Key::LeftArrow, KeyCode::LeftArrow);
    case XKB_KEY_Right: return key(Key::RightArrow, KeyCode::RightArrow);
    case XKB_KEY_Up: return key(Key::UpArrow, KeyCode::UpArrow);
    case XKB_KEY_Down: return key(Key::DownArrow, KeyCode::DownArrow);
    // The function-key characters of forward delete, Home, End, Page Up and Page Down.
    case XKB_KEY_Delete: return key("\xEF\x9C\xA8", 117);
    case XKB_KEY_Home: return key("\xEF\x9C\xA9", 115);
    case XKB_KEY_End: return key("\xEF\x9C\xAB", 119);
    case XKB_KEY_Page_Up: return key("\xEF\x9C\xAC", 116);
    // The menu key: the function-key character of the context menu.
    case XKB_KEY_Menu: return key("\xEF\x9C\xB5", 110);
    case XKB_KEY_Page_Down: return key("\xEF\x9C\xAD", 121);
    default: return std::nullopt;
    }
}

std::optional<KeyInput> X11Keyboard::press(xcb_keycode_t keycode, std::uint16_t xState) {
    if (!state_) return std::nullopt;
    xkb_keysym_t sym = xkb_state_key_get_one_sym(state_, keycode);
    if (sym == XKB_KEY_NoSymbol || isModifierKeysym(sym)) return std::nullopt;
    unsigned modifiers = modifiersFromState(xState);
    // Special keys come before compose, and they abandon a sequence already begun: after a dead
    // key, Escape is delivered as Escape and the next letter starts afresh.
    if (auto special = specialKey(sym)) {
        special->modifiers = modifiers;
        if (compose_) xkb_compose_state_reset(compose_);
        return special;
    }
    KeyInput input;
    input.modifiers = modifiers;
    // Ctrl and Mod4 shortcuts bypass compose, so they neither extend nor cancel a pending
    // sequence. Alt is not included: Alt with a letter still goes through compose and the text
    // branch.
    bool command = (modifiers & (Modifier::Command | Modifier::Control)) != 0;
    if (compose_ && !command) {
        xkb_compose_state_feed(compose_, sym);
        switch (xkb_compose_state_get_status(compose_)) {
        case XKB_COMPOSE_COMPOSING: return std::nullopt;
        // The key that breaks a sequence is swallowed along with it, and the reset lets the next
        // key start clean.
        case XKB_COMPOSE_CANCELLED: xkb_compose_state_reset(compose_); return std::nullopt;
        case XKB_COMPOSE_COMPOSED: {
            char buffer[64] = {};
            // Unlike keysymText(), this count leaves out the NUL: dead acute then e gives "é", two
            // bytes, with n = 2.
            int n = xkb_compose_state_get_utf8(compose_, buffer, sizeof buffer);
            xkb_compose_state_reset(compose_);
            if (n <= 0) return std::nullopt;
            input.characters = input.charactersIgnoringModifiers = std::string(buffer, size_t(n));
            return input;
        }
        case XKB_COMPOSE_NOTHING: break;
        }
    }
    // The keysym is lowered, so Ctrl+Shift+Z gives "z" with Shift left in modifiers.
    if (command) {
        // Key equivalents name the key's own character ("q" for Ctrl-Q), not a control code.
        input.characters = input.charactersIgnoringModifiers = keysymText(xkb_keysym_to_lower(sym));
    } else {
        char buffer[64] = {};
        int n = xkb_state_key_get_utf8(state_, keycode, buffer, sizeof buffer);
        // The text follows layout and modifiers; the keysym's own character is the fallback when
        // xkbcommon gives none.
        input.characters = n > 0 ? std::string(buffer, size_t(n)) : keysymText(sym);
        // Only letter case is undone, not the Shift level: Shift+A gives "A" and "a", but Shift+1
        // on a US layout gives "!" in both fields.
        input.charactersIgnoringModifiers = keysymText(xkb_keysym_to_lower(sym));
    }
    // Keys without text that specialKey() does not list, such as F5, end here.
    if (input.characters.empty()) return std::nullopt;
    return input;
}

namespace {
// Whether menu holds, in it or its submenus, an item with key and modifiers.
bool holdsKey(const Menu &menu, const std::string &key, unsigned mask) {
    // The mask must be equal, not merely contained: a search for Ctrl+Z does not stop at an item
    // with Ctrl+Shift+Z.
    for (const auto &item : menu.items()) {
        if (item->keyEquivalent() == key && item->keyEquivalentModifierMask() == mask && !item->isHidden()) return true;
        if (item->submenu() && holdsKey(*item->submenu(), key, mask)) return true;
    }
    return false;
}

// Climbs from the item's menu to the topmost one, so an item deep in a submenu is judged by the
// menu bar or pop-up it hangs from. An item in no menu is not reached.
bool keyReaches(const MenuItem &item) {
    auto menu = item.menu();
    if (!menu) return false;
    auto root = menu;
    while (auto up = root->supermenu()) root = up;
    auto main = Application::shared().mainMenu();
    if (main && root == main) return true;
    // A context menu: opened for a view that is not a button (pop-up and status buttons open
    // theirs as a click does, and their keys are not taken).
    if (auto view = root->lastPopUpView(); view && !dynamic_cast<Button *>(view.get())) return true;
    // For other menus, such as a pop-up button's, the label is still shown if the main menu has a
    // visible item with the same key and modifiers.
    return main && holdsKey(*main, item.keyEquivalent(), item.keyEquivalentModifierMask());
}
}  // namespace

std::string X11Keyboard::keyEquivalentLabel(const MenuItem &item) {
    if (item.keyEquivalent().empty() || !keyReaches(item)) return {};
    return item.keyEquivalentText();
}

}  // namespace appkit::display

#include "platform/system/X11WindowActivation.h"

#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace sys::x11 {

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// One connection for one request; closed with the object.
struct Connection {
    xcb_connection_t *c = nullptr;
    xcb_screen_t *screen = nullptr;
    explicit Connection(const std::string &display) {
        const char *name = display.empty() ? std::getenv("DISPLAY") : display.c_str();
        if (!name || !*name) return;
        int number = 0;
        c = xcb_connect(name, &number);
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            c = nullptr;
            return;
        }
        auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < number && it.rem; ++i) xcb_screen_next(&it);
        screen = it.data;
    }
    ~Connection() {
        if (c) xcb_disconnect(c);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    explicit operator bool() const { return c && screen; }

    xcb_atom_t atom(const char *name) {
        auto *reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return a;
    }
    // A property's 32-bit values.
    std::vector<std::uint32_t> cardinals(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
        std::vector<std::uint32_t> values;
        auto *reply = xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 4096), nullptr);
        if (reply && reply->format == 32) {
            auto *data = static_cast<const std::uint32_t *>(xcb_get_property_value(reply));
            values.assign(data, data + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        return values;
    }
    // WM_CLASS: the instance and the class name.
    std::vector<std::string> windowClass(xcb_window_t window) {
        std::vector<std::string> names;
        auto *reply = xcb_get_property_reply(c, xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr);
        if (reply && reply->format == 8) {
            const char *data = static_cast<const char *>(xcb_get_property_value(reply));
            const int length = xcb_get_property_value_length(reply);
            for (int at = 0; at < length;) {
                const std::string name(data + at, strnlen(data + at, size_t(length - at)));
                names.push_back(lower(name));
                at += int(name.size()) + 1;
            }
        }
        std::free(reply);
        return names;
    }
    std::uint32_t time() {
        // A property change on a window of our own comes back with the server's time.
        xcb_window_t window = xcb_generate_id(c);
        const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
        const xcb_atom_t property = atom("TALLOWGATE_TIME");
        xcb_change_property(c, XCB_PROP_MODE_APPEND, window, property, XCB_ATOM_STRING, 8, 0, nullptr);
        xcb_flush(c);
        std::uint32_t time = 0;
        while (xcb_generic_event_t *event = xcb_wait_for_event(c)) {
            const bool found = (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                               reinterpret_cast<xcb_property_notify_event_t *>(event)->window == window;
            if (found) time = reinterpret_cast<xcb_property_notify_event_t *>(event)->time;
            std::free(event);
            if (found) break;
        }
        xcb_destroy_window(c, window);
        xcb_flush(c);
        return time;
    }
};

}  // namespace

std::uint32_t serverTime(const std::string &display) {
    Connection connection(display);
    return connection ? connection.time() : 0;
}

std::string startupNotificationID(const std::string &program, std::uint32_t time) {
    static std::atomic<unsigned> launches{0};
    std::string name;
    for (char c : program) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return "tallowgate-" + std::to_string(::getpid()) + "-" + std::to_string(++launches) + "-" + name + "_TIME" + std::to_string(time);
}

int activateWindows(const WindowMatch &match, const std::string &display) {
    Connection x(display);
    if (!x) return 0;
    const xcb_window_t root = x.screen->root;
    std::vector<std::uint32_t> windows = x.cardinals(root, x.atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW);
    if (windows.empty()) windows = x.cardinals(root, x.atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
    std::vector<std::string> classes;
    for (const auto &name : match.classes)
        if (!name.empty()) classes.push_back(lower(name));
    const xcb_atom_t pidAtom = x.atom("_NET_WM_PID"), active = x.atom("_NET_ACTIVE_WINDOW");
    std::vector<xcb_window_t> ours;
    for (xcb_window_t window : windows) {
        bool mine = false;
        if (match.processIdentifier > 0) {
            auto pid = x.cardinals(window, pidAtom, XCB_ATOM_CARDINAL);
            mine = !pid.empty() && pid[0] == std::uint32_t(match.processIdentifier);
        }
        for (const auto &name : mine ? std::vector<std::string>{} : x.windowClass(window))
            mine = mine || std::find(classes.begin(), classes.end(), name) != classes.end();
        if (mine) ours.push_back(window);
    }
    if (ours.empty()) return 0;
    const std::uint32_t time = x.time();
    for (xcb_window_t window : ours) {
        xcb_client_message_event_t e = {};
        e.response_type = XCB_CLIENT_MESSAGE;
        e.format = 32;
        e.window = window;
        e.type = active;
        e.data.data32[0] = 2;  // from a pager or task bar: the user asked for it
        e.data.data32[1] = time;
        e.data.data32[2] = 0;
        xcb_send_event(x.c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char *>(&e));
    }
    std::free(xcb_get_input_focus_reply(x.c, xcb_get_input_focus(x.c), nullptr));
    return int(ours.size());
}

}  // namespace sys::x11

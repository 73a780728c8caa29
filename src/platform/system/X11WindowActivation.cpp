#include "platform/system/X11WindowActivation.h"

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace sys::x11 {

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// How long one request may wait for the server's answers, all round trips together: it runs on
// the main thread, and a server that does not answer (grabbed by another client) must not hang it.
constexpr auto kAnswerTime = std::chrono::seconds(2);

// One connection for one request; closed with the object.
struct Connection {
    xcb_connection_t *c = nullptr;
    xcb_screen_t *screen = nullptr;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kAnswerTime;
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

    // Waits until the server sent something or the deadline passed; false when it passed.
    bool waitForServer() {
        if (xcb_connection_has_error(c)) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
        return ::poll(&p, 1, int(left)) >= 0;
    }
    // The reply to the request of sequence, or nullptr when it failed or did not come in time.
    template <class Reply>
    Reply *reply(unsigned sequence) {
        xcb_flush(c);
        for (;;) {
            void *answer = nullptr;
            xcb_generic_error_t *error = nullptr;
            if (xcb_poll_for_reply(c, sequence, &answer, &error)) {
                std::free(error);
                return static_cast<Reply *>(answer);
            }
            if (!waitForServer()) return nullptr;
        }
    }
    xcb_atom_t atom(const char *name) {
        auto *reply = this->reply<xcb_intern_atom_reply_t>(xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name).sequence);
        xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return a;
    }
    // A property's 32-bit values.
    std::vector<std::uint32_t> cardinals(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
        std::vector<std::uint32_t> values;
        auto *reply = this->reply<xcb_get_property_reply_t>(xcb_get_property(c, 0, window, property, type, 0, 4096).sequence);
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
        auto *reply = this->reply<xcb_get_property_reply_t>(xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256).sequence);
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
        for (bool found = false; !found;) {
            xcb_generic_event_t *event = xcb_poll_for_event(c);
            if (!event) {
                if (!waitForServer()) break;
                continue;
            }
            found = (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                    reinterpret_cast<xcb_property_notify_event_t *>(event)->window == window;
            if (found) time = reinterpret_cast<xcb_property_notify_event_t *>(event)->time;
            std::free(event);
        }
        xcb_destroy_window(c, window);
        xcb_flush(c);
        return time;
    }
};

// Runs work on a thread of its own and waits for its result no longer than the answer time: even
// making the connection waits as long as the server does not serve it. A late result is dropped
// (abandoned is set first, so the work can leave out what would act late).
template <class T>
T withinAnswerTime(std::function<T(const std::atomic<bool> &abandoned)> work, T otherwise) {
    auto result = std::make_shared<std::promise<T>>();
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    std::future<T> answer = result->get_future();
    std::thread([work = std::move(work), result, abandoned] { result->set_value(work(*abandoned)); }).detach();
    if (answer.wait_for(kAnswerTime + std::chrono::milliseconds(200)) == std::future_status::ready) return answer.get();
    *abandoned = true;
    return otherwise;
}

int activateWindowsNow(const WindowMatch &match, const std::string &display, std::uint32_t time, const std::atomic<bool> &abandoned);

}  // namespace

std::uint32_t serverTime(const std::string &display) {
    return withinAnswerTime<std::uint32_t>([display](const std::atomic<bool> &) {
        Connection connection(display);
        return connection ? connection.time() : 0;
    }, 0);
}

std::string startupNotificationID(const std::string &program, std::uint32_t time) {
    static std::atomic<unsigned> launches{0};
    std::string name;
    for (char c : program) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return "tallowgate-" + std::to_string(::getpid()) + "-" + std::to_string(++launches) + "-" + name + "_TIME" + std::to_string(time);
}

std::uint32_t startupNotificationTime(const std::string &id) {
    const auto at = id.rfind("_TIME");
    if (at == std::string::npos || at + 5 >= id.size()) return 0;
    std::uint64_t time = 0;
    for (char c : id.substr(at + 5)) {
        if (c < '0' || c > '9') return 0;
        time = time * 10 + std::uint64_t(c - '0');
        if (time > 0xFFFFFFFFu) return 0;
    }
    return std::uint32_t(time);
}

int activateWindows(const WindowMatch &match, const std::string &display, std::uint32_t time) {
    return withinAnswerTime<int>([match, display, time](const std::atomic<bool> &abandoned) {
        return activateWindowsNow(match, display, time, abandoned);
    }, 0);
}

namespace {

int activateWindowsNow(const WindowMatch &match, const std::string &display, std::uint32_t givenTime, const std::atomic<bool> &abandoned) {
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
    const std::uint32_t time = givenTime ? givenTime : x.time();
    // Too late: the caller went on without it, and a window coming forward now would surprise.
    if (abandoned) return 0;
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
    std::free(x.reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(x.c).sequence));
    return int(ours.size());
}

}  // namespace

}  // namespace sys::x11

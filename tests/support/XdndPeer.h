#pragma once
// Another program's side of XDND drag and drop on the test's X server, played with raw xcb (header
// only, so the support library needs no X11): a source that drags a text/uri-list over a window
// and drops it, and a target window that takes a drop by reading text/uri-list or by direct save
// (XdndDirectSave0). Its events are read by poll(), which a test calls as its loop turns.
//
//     testsupport::XdndPeer peer(display);
//     peer.uriList = "file:///tmp/a\r\n";
//     peer.enter(ourWindow, {"text/uri-list"});
//     peer.position(ourWindow, x, y);
//     pump([&] { peer.poll(); return peer.status.has_value(); });

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class XdndPeer {
public:
    explicit XdndPeer(const std::string &display) : connection_(xcb_connect(display.c_str(), nullptr)) {
        if (xcb_connection_has_error(connection_)) return;
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        source_ = xcb_generate_id(connection_);
        std::uint32_t values[] = {1u, std::uint32_t(XCB_EVENT_MASK_PROPERTY_CHANGE)};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, source_, screen_->root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_flush(connection_);
    }
    ~XdndPeer() { xcb_disconnect(connection_); }
    XdndPeer(const XdndPeer &) = delete;
    XdndPeer &operator=(const XdndPeer &) = delete;

    bool isConnected() const { return screen_ && !xcb_connection_has_error(connection_); }
    xcb_atom_t atom(const char *name) {
        auto *reply = xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return a;
    }
    std::string atomName(xcb_atom_t a) {
        std::string name;
        if (auto *reply = xcb_get_atom_name_reply(connection_, xcb_get_atom_name(connection_, a), nullptr)) {
            name.assign(xcb_get_atom_name_name(reply), size_t(xcb_get_atom_name_name_length(reply)));
            std::free(reply);
        }
        return name;
    }

    // The XDND version window says it takes drops by (XdndAware), nullopt when it says nothing.
    std::optional<std::uint32_t> awareVersion(xcb_window_t window) {
        std::optional<std::uint32_t> version;
        auto *reply = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, atom("XdndAware"), XCB_ATOM_ATOM, 0, 1), nullptr);
        if (reply && xcb_get_property_value_length(reply) == 4)
            version = *static_cast<const std::uint32_t *>(xcb_get_property_value(reply));
        std::free(reply);
        return version;
    }

    // ---- As the source of a drag over another client's window

    // What the source hands over for text/uri-list (and the file managers' own URI-list types),
    // and whether it answers requests at all (a
    // source that hangs does not).
    std::string uriList;
    bool answersRequests = true;
    // The target's last XdndStatus (accepted, and its action's name) and its XdndFinished.
    struct Answer {
        bool accepted = false;
        std::string action;
    };
    std::optional<Answer> status, finished;
    // The targets the other side asked the selection for.
    std::vector<std::string> requested;

    // Starts a drag of types over target: owns XdndSelection and sends XdndEnter (version 5).
    void enter(xcb_window_t target, const std::vector<std::string> &types) {
        std::vector<xcb_atom_t> atoms;
        for (const auto &t : types) atoms.push_back(atom(t.c_str()));
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, source_, atom("XdndTypeList"), XCB_ATOM_ATOM, 32,
                            std::uint32_t(atoms.size()), atoms.data());
        xcb_set_selection_owner(connection_, source_, atom("XdndSelection"), XCB_CURRENT_TIME);
        std::uint32_t t[3] = {0, 0, 0};
        for (size_t i = 0; i < 3 && i < atoms.size(); ++i) t[i] = atoms[i];
        send(target, target, "XdndEnter", {source_, (5u << 24) | (atoms.size() > 3 ? 1u : 0u), t[0], t[1], t[2]});
    }
    // The pointer at root (x, y) over target; status is cleared until the target answers.
    void position(xcb_window_t target, int x, int y, const char *action = "XdndActionCopy") {
        status.reset();
        send(target, target, "XdndPosition",
             {source_, 0, (std::uint32_t(x) << 16) | std::uint32_t(y), XCB_CURRENT_TIME, atom(action)});
    }
    void drop(xcb_window_t target) { send(target, target, "XdndDrop", {source_, 0, XCB_CURRENT_TIME, 0, 0}); }
    void leave(xcb_window_t target) { send(target, target, "XdndLeave", {source_, 0, 0, 0, 0}); }

    // ---- As a target window of another client's drag

    struct TargetLog {
        bool entered = false, left = false, dropped = false;
        std::vector<std::string> types;     // offered at enter
        int positions = 0;                  // positions seen
        std::optional<std::string> data;    // what the drop handed over (text/uri-list)
        std::optional<std::string> saved;   // the direct-save answer ("S", "E", "F")
        bool finishedSent = false;
    } target;
    // Where a direct-save target asks the promised file to be saved (empty: it reads text/uri-list).
    std::string directSaveURI;

    // A mapped XdndAware window at root (x, y) of width x height.
    xcb_window_t makeTarget(int x, int y, int width, int height) {
        targetWindow_ = xcb_generate_id(connection_);
        std::uint32_t values[] = {screen_->white_pixel, 1u, std::uint32_t(XCB_EVENT_MASK_PROPERTY_CHANGE)};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, targetWindow_, screen_->root, std::int16_t(x), std::int16_t(y),
                          std::uint16_t(width), std::uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        std::uint32_t version = 5;
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, targetWindow_, atom("XdndAware"), XCB_ATOM_ATOM, 32, 1, &version);
        xcb_map_window(connection_, targetWindow_);
        xcb_flush(connection_);
        return targetWindow_;
    }

    // Handles what has arrived.
    void poll() {
        while (xcb_generic_event_t *event = xcb_poll_for_event(connection_)) {
            handle(*event);
            std::free(event);
        }
    }

private:
    void send(xcb_window_t to, xcb_window_t about, const char *type, std::initializer_list<std::uint32_t> data) {
        xcb_client_message_event_t m = {};
        m.response_type = XCB_CLIENT_MESSAGE;
        m.format = 32;
        m.window = about;
        m.type = atom(type);
        int i = 0;
        for (auto d : data) m.data.data32[i++] = d;
        xcb_send_event(connection_, 0, to, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&m));
        xcb_flush(connection_);
    }
    std::string readProperty(xcb_window_t id, xcb_atom_t property, xcb_atom_t *type = nullptr) {
        std::string out;
        auto *reply = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 1, id, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr);
        if (!reply) return out;
        if (type) *type = reply->type;
        out.assign(static_cast<const char *>(xcb_get_property_value(reply)), size_t(xcb_get_property_value_length(reply)));
        std::free(reply);
        return out;
    }
    void handle(xcb_generic_event_t &event) {
        const std::uint8_t type = event.response_type & 0x7f;
        if (type == XCB_CLIENT_MESSAGE) {
            auto &e = reinterpret_cast<xcb_client_message_event_t &>(event);
            const auto &d = e.data.data32;
            // A target's answers name our window as theirs (GTK's sources ignore others).
            if ((e.type == atom("XdndStatus") || e.type == atom("XdndFinished")) && e.window != source_) {
            } else if (e.type == atom("XdndStatus")) {
                status = Answer{bool(d[1] & 1), atomName(d[4])};
            } else if (e.type == atom("XdndFinished")) {
                finished = Answer{bool(d[1] & 1), atomName(d[2])};
            } else if (e.type == atom("XdndEnter")) {
                target.entered = true;
                dragSource_ = d[0];
                if (d[1] & 1) {
                    std::string list;
                    auto *reply = xcb_get_property_reply(
                        connection_, xcb_get_property(connection_, 0, dragSource_, atom("XdndTypeList"), XCB_ATOM_ATOM, 0, 64), nullptr);
                    if (reply) {
                        auto *atoms = static_cast<xcb_atom_t *>(xcb_get_property_value(reply));
                        for (int i = 0; i < xcb_get_property_value_length(reply) / 4; ++i) target.types.push_back(atomName(atoms[i]));
                        std::free(reply);
                    }
                } else {
                    for (int i = 2; i < 5; ++i)
                        if (d[i]) target.types.push_back(atomName(d[i]));
                }
            } else if (e.type == atom("XdndPosition")) {
                ++target.positions;
                send(dragSource_, dragSource_, "XdndStatus", {targetWindow_, 1u | 2u, 0, 0, atom("XdndActionCopy")});
            } else if (e.type == atom("XdndLeave")) {
                target.left = true;
            } else if (e.type == atom("XdndDrop")) {
                target.dropped = true;
                if (!directSaveURI.empty()) {
                    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, dragSource_, atom("XdndDirectSave0"), atom("text/plain"), 8,
                                        std::uint32_t(directSaveURI.size()), directSaveURI.data());
                    xcb_convert_selection(connection_, targetWindow_, atom("XdndSelection"), atom("XdndDirectSave0"),
                                          atom("PEER_DROP"), d[2]);
                } else {
                    xcb_convert_selection(connection_, targetWindow_, atom("XdndSelection"), atom("text/uri-list"), atom("PEER_DROP"),
                                          d[2]);
                }
                xcb_flush(connection_);
            }
        } else if (type == XCB_SELECTION_NOTIFY) {
            auto &e = reinterpret_cast<xcb_selection_notify_event_t &>(event);
            if (e.requestor != targetWindow_) return;
            std::string value = e.property == XCB_NONE ? std::string() : readProperty(targetWindow_, e.property);
            if (e.target == atom("XdndDirectSave0")) target.saved = value;
            else if (e.property != XCB_NONE) target.data = value;
            const bool ok = e.target == atom("XdndDirectSave0") ? value == "S" : e.property != XCB_NONE;
            send(dragSource_, dragSource_, "XdndFinished", {targetWindow_, ok ? 1u : 0u, ok ? atom("XdndActionCopy") : 0u, 0, 0});
            target.finishedSent = true;
        } else if (type == XCB_SELECTION_REQUEST) {
            auto &e = reinterpret_cast<xcb_selection_request_event_t &>(event);
            requested.push_back(atomName(e.target));
            if (!answersRequests) return;
            xcb_selection_notify_event_t notify = {};
            notify.response_type = XCB_SELECTION_NOTIFY;
            notify.time = e.time;
            notify.requestor = e.requestor;
            notify.selection = e.selection;
            notify.target = e.target;
            notify.property = XCB_NONE;
            if (e.target == atom("text/uri-list") || e.target == atom("application/x-kde4-urilist") ||
                e.target == atom("x-special/gnome-copied-files")) {
                // GNOME's own type holds the same lines after what a paste is to do.
                const std::string data = e.target == atom("x-special/gnome-copied-files") ? "copy\n" + uriList : uriList;
                xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, e.requestor, e.property, e.target, 8,
                                    std::uint32_t(data.size()), data.data());
                notify.property = e.property;
            }
            xcb_send_event(connection_, 0, e.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&notify));
            xcb_flush(connection_);
        }
    }

    xcb_connection_t *connection_;
    xcb_screen_t *screen_ = nullptr;
    xcb_window_t source_ = 0, targetWindow_ = 0, dragSource_ = 0;
};

}  // namespace testsupport

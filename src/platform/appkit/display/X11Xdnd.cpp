/*
 * Speaks the XDND protocol in both directions through one hidden window, own_, which owns the drag
 * selection and holds the properties exchanged. For drops in, in_ lives from XdndEnter to leave or
 * drop: the first position fetches the URLs, and positions are answered from what the view says.
 * For drags out, out_ lives from the first foreign window met until the target finishes, with at
 * most one position awaiting its status. Promised files are fetched only after the drop, and the
 * selection answer waits for them. Timers bound the waits on other programs; they rely on
 * weak_from_this, so the object must be held by a shared_ptr.
 */
#include "platform/appkit/display/X11Xdnd.h"

#include <glib.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/appkit/DragDestination.h"
#include "platform/appkit/FilePromise.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/RunLoop.h"

namespace appkit::display {

namespace {

// The version advertised and the highest one spoken; with a peer the lower of the two versions is
// used.
constexpr std::uint32_t kVersion = 5;
// The lowest version we talk: older sources and targets differ in what they send.
constexpr std::uint32_t kOldestVersion = 3;

// URI lists end their lines with CR LF, the last one included.
std::string joinLines(const std::vector<std::string> &lines) {
    std::string out;
    for (const auto &line : lines) out += line + "\r\n";
    return out;
}

}  // namespace

// A drop in under way: where it comes from, what it offers, and what the view under the
// pointer said last.
struct X11Xdnd::Incoming {
    xcb_window_t source = 0, target = 0;
    std::uint32_t version = 0;
    xcb_atom_t listType = XCB_NONE;  // the type of file URLs the source offers, if any
    // Moves from Unasked to Asked on the first position and to Read on the answer or timeout.
    // While it is Asked, positions and drops are only noted. A source without a URL type stays
    // Unasked and is answered at once.
    enum class Data { Unasked, Asked, Read } data = Data::Unasked;
    std::unique_ptr<IncomingDrag> drag;
    bool positioned = false;  // a position waits for its status
    int x = 0, y = 0;
    xcb_timestamp_t time = XCB_CURRENT_TIME;
    xcb_atom_t action = XCB_NONE;
    // The drop came while the URLs were still on their way; whoever sets data to Read must then
    // carry it out.
    bool dropPending = false;
    std::shared_ptr<foundation::Timer> timer;
};

// Promised files being kept in a folder: the ones written, and who waits for the end.
struct X11Xdnd::Keeping {
    // Promises that have not reported yet. It can still be above zero once done is set, which
    // means that the wait ran out.
    size_t waiting = 0;
    // One slot for each promise, in their order; a slot stays empty when its file failed or has
    // not arrived.
    std::vector<std::string> written;
    bool failed = false;
    bool done = false;
    std::vector<std::function<void(Keeping &)>> whenDone;
    std::shared_ptr<foundation::Timer> timer;

    // Runs the waiters once, whether the last promise or the timer gets here first. The list is
    // moved out beforehand, so a waiter that touches this object does not disturb the loop.
    void end() {
        if (done) return;
        done = true;
        if (timer) timer->invalidate();
        auto waiters = std::move(whenDone);
        for (auto &w : waiters) w(*this);
    }
};

// A drag of ours over other programs' windows, and after its drop until the target finished.
struct X11Xdnd::Outgoing {
    std::weak_ptr<DraggingSession> session;
    std::shared_ptr<Pasteboard> pasteboard;
    std::vector<std::string> fileURLs;                            // files the items name
    std::vector<std::shared_ptr<FilePromiseProvider>> promises;  // files still to be fetched
    std::optional<std::string> text;                              // plain text of the first item
    xcb_timestamp_t time = XCB_CURRENT_TIME;
    Target target;
    // statusPending holds back further positions until the target answers; sawStatus tells a
    // target that refused from one that has not spoken yet.
    bool statusPending = false, sawStatus = false, accepted = false;
    // action is what the target's last status granted, proposed is what our last position asked
    // for.
    xcb_atom_t action = XCB_NONE, proposed = XCB_NONE;
    // x and y hold a position not sent yet. Later moves overwrite it, so a slow target gets the
    // newest one and not a backlog.
    bool positionQueued = false;
    int x = 0, y = 0;
    // Once dropped is set, no leave follows from leaveTarget and out_ stays until finishOutgoing,
    // because the target fetches the data after the drop.
    bool dropped = false, dropWhenStatus = false;
    std::function<void(unsigned)> finished;
    std::shared_ptr<foundation::Timer> timer;
    std::shared_ptr<Keeping> staged;  // promises kept in a staging folder for text/uri-list
    std::shared_ptr<Keeping> saved;   // the promise kept where XdndDirectSave0 asked
};

// Creates the hidden window that stands for this program as drag source and as requestor of
// dragged data. It is input-only, one pixel large and off screen, and override-redirect keeps
// window managers from handling it.
X11Xdnd::X11Xdnd(xcb_connection_t *connection, const xcb_screen_t &screen, AtomLookup atom, Hooks hooks)
    : connection_(connection), screen_(screen), atom_(std::move(atom)), hooks_(std::move(hooks)) {
    own_ = xcb_generate_id(connection_);
    // The values must follow the order of their mask bits, lowest first: override-redirect, then
    // the event mask.
    std::uint32_t values[] = {1u, std::uint32_t(XCB_EVENT_MASK_PROPERTY_CHANGE)};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, own_, screen_.root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    for (const char *n : {"XdndAware", "XdndProxy", "XdndEnter", "XdndPosition", "XdndStatus", "XdndLeave", "XdndDrop",
                          "XdndFinished", "XdndSelection", "XdndTypeList", "XdndActionCopy", "XdndActionMove", "XdndActionLink",
                          "XdndActionAsk", "XdndActionPrivate", "XdndDirectSave0", "text/uri-list", "text/plain",
                          "text/plain;charset=utf-8", "UTF8_STRING", "TARGETS", "TALLOWGATE_XDND", "INCR",
                          "application/x-kde4-urilist", "x-special/gnome-copied-files"})
        atom_(n);
}

// Ends what is under way, so that a hovered view and a waiting drag session both hear of it.
// Staging folders are removed only here and not after each drag, which leaves the receiving
// program time to read the files.
X11Xdnd::~X11Xdnd() {
    if (in_ && in_->drag) in_->drag->exited();
    if (out_ && out_->finished) {
        auto finished = std::move(out_->finished);
        finished(DragOperation::None);
    }
    if (own_) xcb_destroy_window(connection_, own_);
    for (const auto &folder : stagingFolders_) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
}

// The property's value is the protocol version, and its presence on a toplevel is what makes
// sources send their messages there.
void X11Xdnd::advertise(xcb_window_t id) {
    std::uint32_t version = kVersion;
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, id, atom_("XdndAware"), XCB_ATOM_ATOM, 32, 1, &version);
}

// The server gives a client a range of ids with a common base. With base 0x04600000 and mask
// 0x001fffff, id 0x04600007 is ours and 0x04800007 is not.
bool X11Xdnd::isOurs(xcb_window_t id) const {
    const xcb_setup_t *setup = xcb_get_setup(connection_);
    return (id & ~setup->resource_id_mask) == setup->resource_id_base;
}

// Accepts file URIs without a host, with localhost or with this machine's name, and decodes
// percent escapes. A URI naming another machine gives nothing, since its path would point at an
// unrelated local file.
std::optional<std::string> X11Xdnd::localPathForURI(const std::string &uri) {
    gchar *host = nullptr;
    gchar *path = g_filename_from_uri(uri.c_str(), &host, nullptr);
    std::optional<std::string> out;
    if (path) {
        const bool local = !host || std::strcmp(host, "localhost") == 0 || std::strcmp(host, g_get_host_name()) == 0;
        if (local && path[0] == '/') out = path;
    }
    g_free(path);
    g_free(host);
    return out;
}

std::vector<std::string> X11Xdnd::localPathsOfURIList(const std::string &list) {
    std::vector<std::string> paths;
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find('\n', start);
        if (end == std::string::npos) end = list.size();
        std::string line = list.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t' || line.back() == '\0'))
            line.pop_back();
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        if (auto path = localPathForURI(line.substr(first))) paths.push_back(*path);
    }
    return paths;
}

// The window that receives the event and the window it is about are separate, as they differ when
// a target uses a proxy. The flush matters because the peer's next step depends on this message.
void X11Xdnd::send(xcb_window_t to, xcb_window_t about, const char *type, std::uint32_t d0, std::uint32_t d1, std::uint32_t d2,
                   std::uint32_t d3, std::uint32_t d4) {
    xcb_client_message_event_t m = {};
    m.response_type = XCB_CLIENT_MESSAGE;
    m.format = 32;
    m.window = about;
    m.type = atom_(type);
    m.data.data32[0] = d0;
    m.data.data32[1] = d1;
    m.data.data32[2] = d2;
    m.data.data32[3] = d3;
    m.data.data32[4] = d4;
    xcb_send_event(connection_, 0, to, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&m));
    xcb_flush(connection_);
}

// Returns no bytes when the read fails or the value exceeds the limit, but type is still set in
// the second case. With remove, the server deletes the property only if the whole value was read.
std::vector<std::uint8_t> X11Xdnd::readProperty(xcb_window_t id, xcb_atom_t property, xcb_atom_t &type, bool remove) {
    std::vector<std::uint8_t> bytes;
    type = XCB_NONE;
    // At most 4 MB: URL lists and file names are far smaller.
    auto *reply = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, remove ? 1 : 0, id, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr);
    if (!reply) return bytes;
    type = reply->type;
    const int length = xcb_get_property_value_length(reply);
    if (length > 0 && reply->bytes_after == 0) {
        const auto *value = static_cast<const std::uint8_t *>(xcb_get_property_value(reply));
        bytes.assign(value, value + length);
    }
    std::free(reply);
    return bytes;
}

// Returns true for events that belong to drag and drop, so the caller can pass the others on.
bool X11Xdnd::handle(xcb_generic_event_t *event) {
    // The top bit marks events sent by another client, as drag messages are: 161 & 0x7f gives 33,
    // the client message type.
    const std::uint8_t type = event->response_type & 0x7f;
    if (type == XCB_CLIENT_MESSAGE) {
        auto *e = reinterpret_cast<xcb_client_message_event_t *>(event);
        if (e->format != 32) return false;
        if (e->type == atom_("XdndEnter") || e->type == atom_("XdndPosition") || e->type == atom_("XdndLeave") ||
            e->type == atom_("XdndDrop")) {
            incomingMessage(e);
            return true;
        }
        if (e->type == atom_("XdndStatus") || e->type == atom_("XdndFinished")) {
            statusArrived(e);
            return true;
        }
        return false;
    }
    if (type == XCB_SELECTION_REQUEST) {
        auto *e = reinterpret_cast<xcb_selection_request_event_t *>(event);
        if (e->selection != atom_("XdndSelection")) return false;
        selectionRequested(e);
        return true;
    }
    if (type == XCB_SELECTION_NOTIFY) {
        auto *e = reinterpret_cast<xcb_selection_notify_event_t *>(event);
        // Only conversions requested for own_ are ours; other requestors in this program handle
        // their own answers.
        if (e->requestor != own_) return false;
        if (e->selection == atom_("XdndSelection")) sourceAnswered(e);
        return true;
    }
    // Losing the selection changes no state here; the event is merely claimed when it concerns
    // own_.
    if (type == XCB_SELECTION_CLEAR) {
        auto *e = reinterpret_cast<xcb_selection_clear_event_t *>(event);
        return e->owner == own_;
    }
    return false;
}

// --- Drops in

void X11Xdnd::incomingMessage(xcb_client_message_event_t *e) {
    const auto &d = e->data.data32;
    if (e->type == atom_("XdndEnter")) {
        // A new enter replaces a drag still held, for instance when its source went away without
        // sending a leave.
        endIncoming();
        const std::uint32_t version = d[1] >> 24;
        // in_ stays empty for such a source, so its later messages are ignored by the check
        // further down.
        if (version < kOldestVersion) return;
        in_ = std::make_unique<Incoming>();
        in_->source = d[0];
        in_->target = e->window;
        in_->version = std::min(version, kVersion);
        std::vector<xcb_atom_t> types;
        // Bit 0 says that the source has more than three types and lists them in a property on its
        // window; otherwise up to three stand in the message itself, with zeros for unused places.
        if (d[1] & 1) {
            xcb_atom_t listType = XCB_NONE;
            auto bytes = readProperty(in_->source, atom_("XdndTypeList"), listType, false);
            types.resize(bytes.size() / 4);
            if (!types.empty()) std::memcpy(types.data(), bytes.data(), types.size() * 4);
        } else {
            for (int i = 2; i < 5; ++i)
                if (d[i]) types.push_back(d[i]);
        }
        // File managers offer their files as a URI list; some (older KDE and GNOME programs) under
        // a type of their own that holds the same lines ("copy" or "cut" before them for GNOME's).
        for (const char *name : {"text/uri-list", "application/x-kde4-urilist", "x-special/gnome-copied-files"})
            if (std::find(types.begin(), types.end(), atom_(name)) != types.end()) {
                in_->listType = atom_(name);
                break;
            }
        // The pasteboard starts out empty; sourceAnswered fills it before the view is first asked
        // about the drag.
        in_->drag = std::make_unique<IncomingDrag>(std::make_shared<Pasteboard>("xdnd-drop"), DragOperation::Every);
        return;
    }
    // Messages from a source other than the current one are stale or out of order and must not
    // move or end this drag.
    if (!in_ || d[0] != in_->source) return;
    if (e->type == atom_("XdndLeave")) {
        endIncoming();
        return;
    }
    if (e->type == atom_("XdndPosition")) {
        in_->positioned = true;
        // Root coordinates come packed in one value, x in the high half: 0x012C00C8 is x 300, y
        // 200.
        in_->x = int(d[2] >> 16);
        in_->y = int(d[2] & 0xffff);
        in_->time = d[3] ? d[3] : XCB_CURRENT_TIME;
        in_->action = in_->version >= 2 ? d[4] : atom_("XdndActionCopy");
        // The request is made here and not on enter because it should carry the source's
        // timestamp, which arrives with a position.
        if (in_->listType != XCB_NONE && in_->data == Incoming::Data::Unasked) {
            // The URLs are asked for once, here: until they come the source waits for its status.
            in_->data = Incoming::Data::Asked;
            xcb_convert_selection(connection_, own_, atom_("XdndSelection"), in_->listType, atom_("TALLOWGATE_XDND"), in_->time);
            xcb_flush(connection_);
            std::weak_ptr<X11Xdnd> weak = weak_from_this();
            const xcb_window_t source = in_->source;
            // Without an answer the drag goes on with an empty pasteboard. The source is compared
            // again because another drag may have taken over before the timer fires.
            in_->timer = foundation::Timer::scheduled(kSourceWait, false, [weak, source](foundation::Timer &) {
                auto self = weak.lock();
                if (!self || !self->in_ || self->in_->source != source || self->in_->data != Incoming::Data::Asked) return;
                log("display: the program dragging over our window did not hand over its URLs; its drop is refused");
                self->in_->data = Incoming::Data::Read;
                if (self->in_->dropPending) self->dropIncoming();
                else self->answerPosition();
            }, foundation::commonModes());
            return;
        }
        // The new coordinates are stored already; one status follows when the URLs arrive, for the
        // latest position.
        if (in_->data == Incoming::Data::Asked) return;
        answerPosition();
        return;
    }
    if (e->type == atom_("XdndDrop")) {
        in_->dropPending = true;
        if (in_->data == Incoming::Data::Asked) return;  // dropped once the URLs came
        dropIncoming();
    }
}

namespace {
// The operation bit of an action, None for Ask, Private and unknown ones.
unsigned operationOf(xcb_atom_t action, const AtomLookup &atom) {
    if (action == atom("XdndActionCopy")) return DragOperation::Copy;
    if (action == atom("XdndActionMove")) return DragOperation::Move;
    if (action == atom("XdndActionLink")) return DragOperation::Link;
    return DragOperation::None;
}
// The action that reports operations: the one asked for when allowed, else copy, move or link.
xcb_atom_t actionFor(unsigned operations, xcb_atom_t asked, const AtomLookup &atom) {
    // A view that allows copy and move keeps a requested move, but a source asking for
    // XdndActionAsk gets copy, as operationOf has no bit for it.
    if (operations == DragOperation::None) return XCB_NONE;
    if (operations & operationOf(asked, atom)) return asked;
    if (operations & DragOperation::Copy) return atom("XdndActionCopy");
    if (operations & DragOperation::Move) return atom("XdndActionMove");
    if (operations & DragOperation::Link) return atom("XdndActionLink");
    return atom("XdndActionPrivate");
}
}  // namespace

// Passes the last position to the view and returns the operations it allows. When no window takes
// drops there, the drag is told that it left.
unsigned X11Xdnd::moveIncomingDrag() {
    auto window = hooks_.windowTakingDrops(in_->target);
    if (!window) {
        in_->drag->exited();
        return DragOperation::None;
    }
    // Root pixels (y down) to the window's coordinates through the screen's (y up).
    const Point screenPoint{double(in_->x), double(screen_.height_in_pixels) - double(in_->y)};
    // The window expects coordinates with y up, so on a screen 1080 high a root y of 100 was
    // turned into 980 first.
    return in_->drag->movedTo(*window, window->convertPointFromScreen(screenPoint));
}

// Sends one status for the position waiting, and none when there is none, so a source gets no
// answer it did not ask for.
void X11Xdnd::answerPosition() {
    if (!in_ || !in_->positioned) return;
    in_->positioned = false;
    const unsigned operations = moveIncomingDrag();
    const xcb_atom_t action = actionFor(operations, in_->action, atom_);
    // Bit 1: every move is to be reported (the answer depends on the view under the pointer).
    // Answers name the source as their window: GTK's source finds its drag by that field.
    send(in_->source, in_->source, "XdndStatus", in_->target, (action != XCB_NONE ? 1u : 0u) | 2u, 0, 0,
         in_->version >= 2 ? action : 0);
}

void X11Xdnd::dropIncoming() {
    if (!in_) return;
    // The last position is where the drop goes; one still waiting for its status counts.
    if (in_->positioned) {
        moveIncomingDrag();
        in_->positioned = false;
    }
    // These are copied because in_ is given up before the view's drop code runs. Messages handled
    // during that code then find no drag, and a new enter can start its own.
    const xcb_window_t source = in_->source, target = in_->target;
    const std::uint32_t version = in_->version;
    const xcb_atom_t asked = in_->action;
    auto incoming = std::move(in_);
    const unsigned done = incoming->drag->drop();
    const xcb_atom_t action = actionFor(done, asked, atom_);
    // Version 5 added the success bit and the action performed; earlier sources get only the
    // target window.
    if (version >= 5) send(source, source, "XdndFinished", target, action != XCB_NONE ? 1u : 0u, action, 0, 0);
    else send(source, source, "XdndFinished", target, 0, 0, 0, 0);
}

// Receives the URLs requested on the first position, then resumes whichever step was held back,
// the drop or the status.
void X11Xdnd::sourceAnswered(xcb_selection_notify_event_t *e) {
    if (!in_ || in_->data != Incoming::Data::Asked) {
        // An answer after the timeout or for a drag already ended is thrown away, and its property
        // removed so that it does not linger on own_.
        if (e->property != XCB_NONE) xcb_delete_property(connection_, own_, e->property);
        return;
    }
    in_->data = Incoming::Data::Read;
    if (in_->timer) in_->timer->invalidate();
    // No property means that the source refused the conversion. The pasteboard then stays empty,
    // and the view decides on that basis.
    if (e->property != XCB_NONE) {
        xcb_atom_t type = XCB_NONE;
        auto bytes = readProperty(own_, e->property, type, true);
        if (type == atom_("INCR")) {
            log("display: a dragged list of URLs came in pieces (INCR), which is not read; the drop is refused");
        } else {
            std::vector<PasteboardItem> items;
            for (const auto &path : localPathsOfURIList(std::string(bytes.begin(), bytes.end()))) {
                PasteboardItem item;
                item.setString(fileURLForPath(path), kPasteboardTypeFileURL);
                items.push_back(std::move(item));
            }
            // Writing is skipped for a list without local files, so the view does not see an offer
            // with nothing in it.
            if (!items.empty()) in_->drag->pasteboard()->writeObjects(items);
        }
    }
    if (in_->dropPending) dropIncoming();
    else answerPosition();
}

// Takes the state out first and stops its timer, then tells the view; a call without a drag does
// nothing.
void X11Xdnd::endIncoming() {
    if (!in_) return;
    auto incoming = std::move(in_);
    if (incoming->timer) incoming->timer->invalidate();
    incoming->drag->exited();
}

// --- Drags out

std::optional<X11Xdnd::Target> X11Xdnd::awareTarget(xcb_window_t id) {
    // Decides whether a window speaks XDND and where its messages go. With a valid proxy, the
    // version is the proxy's and the messages are sent there, though they still name the original
    // window.
    xcb_atom_t type = XCB_NONE;
    auto aware = readProperty(id, atom_("XdndAware"), type, false);
    auto proxyBytes = readProperty(id, atom_("XdndProxy"), type, false);
    xcb_window_t proxy = 0;
    if (type == XCB_ATOM_WINDOW && proxyBytes.size() >= 4) {
        std::memcpy(&proxy, proxyBytes.data(), 4);
        // A proxy counts only when it names itself as well (one left over from a gone program
        // does not).
        auto again = readProperty(proxy, atom_("XdndProxy"), type, false);
        xcb_window_t self = 0;
        if (again.size() >= 4) std::memcpy(&self, again.data(), 4);
        if (self != proxy) proxy = 0;
        else aware = readProperty(proxy, atom_("XdndAware"), type, false);
    }
    // Too short or missing means that the window does not take part, and the caller looks further
    // down the tree.
    if (aware.size() < 4) return std::nullopt;
    std::uint32_t version = 0;
    std::memcpy(&version, aware.data(), 4);
    if (version < kOldestVersion) return std::nullopt;
    return Target{id, proxy ? proxy : id, int(std::min(version, kVersion))};
}

// Three outcomes: nullopt when the pointer is over our own window or nothing, a Target with window
// 0 over a foreign window that takes no drops, and a full Target otherwise. draggingMoved depends
// on the difference.
std::optional<X11Xdnd::Target> X11Xdnd::targetAt(int x, int y) {
    auto *tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, screen_.root), nullptr);
    if (!tree) return std::nullopt;
    const xcb_window_t *children = xcb_query_tree_children(tree);
    const int count = xcb_query_tree_children_length(tree);
    std::vector<xcb_window_t> stack(children, children + count);
    std::free(tree);
    // The top-level windows, topmost first; the requests go out together.
    std::vector<xcb_get_window_attributes_cookie_t> attributes;
    std::vector<xcb_get_geometry_cookie_t> geometries;
    for (auto id : stack) {
        attributes.push_back(xcb_get_window_attributes(connection_, id));
        geometries.push_back(xcb_get_geometry(connection_, id));
    }
    xcb_window_t top = 0;
    // The server lists children bottom first, hence the backward walk. It goes on after the top
    // window is found, so that the replies to the remaining requests are collected and freed too.
    for (int i = count - 1; i >= 0; --i) {
        auto *a = xcb_get_window_attributes_reply(connection_, attributes[size_t(i)], nullptr);
        auto *g = xcb_get_geometry_reply(connection_, geometries[size_t(i)], nullptr);
        const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        // Geometry sizes leave out the border, which lies on both sides: x 100, width 200 and
        // border 1 cover pixels 100 to 301.
        const bool under = g && x >= g->x && y >= g->y && x < g->x + g->width + 2 * g->border_width &&
                           y < g->y + g->height + 2 * g->border_width;
        std::free(a);
        std::free(g);
        const xcb_window_t id = stack[size_t(i)];
        // Our own pop-ups (the drag's image) are not in the way; our windows hide what is below.
        if (!top && viewable && under && (!isOurs(id) || hooks_.showsOurWindow(id))) top = id;
    }
    if (!top) return std::nullopt;
    // Down from the top-level (a window manager's frame) to the program's window under the point.
    xcb_window_t id = top;
    // Frames can nest, so the search steps to the child under the point until a window is aware;
    // 16 levels bound the number of round trips.
    for (int depth = 0; id && depth < 16; ++depth) {
        // Over our own windows the toolkit's own dragging takes over, which the caller learns from
        // nullopt.
        if (hooks_.showsOurWindow(id)) return std::nullopt;
        if (auto target = awareTarget(id)) return target;
        auto *t = xcb_translate_coordinates_reply(
            connection_, xcb_translate_coordinates(connection_, screen_.root, id, std::int16_t(x), std::int16_t(y)), nullptr);
        xcb_window_t child = t ? t->child : 0;
        std::free(t);
        id = child;
    }
    return Target{};
}

// Sorts the dragged items into existing files, promised files and text, publishes the matching
// types on own_, and takes the selection. The type list must be in place before enterTarget, which
// reads it back.
void X11Xdnd::beginOutgoing(DraggingSession &session) {
    out_ = std::make_unique<Outgoing>();
    out_->session = session.sharedAs<DraggingSession>();
    out_->pasteboard = session.pasteboard();
    for (const auto &item : out_->pasteboard->pasteboardItems()) {
        // A file URL is preferred over a promise when an item has both, so that nothing is fetched
        // that already exists.
        if (auto url = item.stringForType(kPasteboardTypeFileURL); url && pathForFileURL(*url)) out_->fileURLs.push_back(*url);
        else if (auto provider = std::dynamic_pointer_cast<FilePromiseProvider>(item.objectForType(kPasteboardTypeFilePromise)))
            out_->promises.push_back(provider);
    }
    out_->text = out_->pasteboard->stringForType(kPasteboardTypeString);
    out_->time = hooks_.lastEventTime();
    // What a target may ask for. One promised file is offered by direct save alone: file
    // managers that also read text/uri-list pick that first and ask for it while the drag is
    // under way, when the file does not exist yet.
    std::vector<xcb_atom_t> types;
    // Direct save covers one file only; two promises, or a promise beside a real file, go through
    // text/uri-list and a staging folder.
    const bool directSave = out_->promises.size() == 1 && out_->fileURLs.empty();
    if (directSave) {
        types.push_back(atom_("XdndDirectSave0"));
        // The name the target is to save under (it answers with the whole URI).
        std::string name;
        if (auto delegate = out_->promises.front()->delegate())
            name = delegate->fileNameForType(*out_->promises.front(), out_->promises.front()->fileType());
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, own_, atom_("XdndDirectSave0"), atom_("text/plain"), 8,
                            std::uint32_t(name.size()), name.data());
    }
    if (!directSave && (!out_->fileURLs.empty() || !out_->promises.empty())) types.push_back(atom_("text/uri-list"));
    if (!directSave && (!out_->fileURLs.empty() || !out_->promises.empty() || out_->text))
        for (const char *t : {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain"}) types.push_back(atom_(t));
    // This property is the single record of the offer: enterTarget and the TARGETS answer both
    // read it.
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, own_, atom_("XdndTypeList"), XCB_ATOM_ATOM, 32,
                        std::uint32_t(types.size()), types.data());
    // Targets fetch the data from the selection's owner, so ownership is taken before the first
    // enter goes out.
    xcb_set_selection_owner(connection_, own_, atom_("XdndSelection"), out_->time);
    xcb_flush(connection_);
}

// Returns nullopt when the drag is not over another program, else the operation that the target
// would perform. The calls also drive the protocol: leave for the old target, enter for the new
// one, then a position.
std::optional<unsigned> X11Xdnd::draggingMoved(DraggingSession &session, Point screenPoint) {
    if (out_ && out_->session.lock().get() != &session) {
        // A new drag while the last one's target has not finished: that one is done as it stands.
        finishOutgoing(out_->accepted ? operationOf(out_->action, atom_) : DragOperation::None);
    }
    // Flips y from the toolkit's upward axis to root pixels: on a screen 1080 high, 980 becomes
    // 100.
    const int x = int(screenPoint.x), y = int(double(screen_.height_in_pixels) - screenPoint.y);
    auto found = targetAt(x, y);
    if (!found) {
        if (out_) leaveTarget();
        return std::nullopt;
    }
    if (!out_) beginOutgoing(session);
    out_->time = hooks_.lastEventTime();
    // The old target must get its leave before the new one's enter. Window 0, an unaware window,
    // only causes the leave.
    if (found->window != out_->target.window) {
        leaveTarget();
        if (found->window) enterTarget(*found);
    }
    if (!out_->target.window) return DragOperation::None;
    const unsigned mask = session.sourceOperationMask();
    // A position can propose one action, so copy goes before move and move before link; a mask
    // with none of them still proposes copy.
    out_->proposed = mask & DragOperation::Copy   ? atom_("XdndActionCopy")
                     : mask & DragOperation::Move ? atom_("XdndActionMove")
                     : mask & DragOperation::Link ? atom_("XdndActionLink")
                                                  : atom_("XdndActionCopy");
    out_->x = x;
    out_->y = y;
    // While a status is outstanding the position waits, and statusArrived sends it. Moves to 10,
    // 11 and 12 during that wait lead to one message, for 12.
    out_->positionQueued = true;
    if (!out_->statusPending) sendPosition();
    // Until the target first answered, the drag counts as taken: the drop waits for its answer.
    if (!out_->sawStatus) return operationOf(out_->proposed, atom_);
    return out_->accepted ? operationOf(out_->action, atom_) : DragOperation::None;
}

// Resets the conversation, since answers from the previous target say nothing about this one.
void X11Xdnd::enterTarget(const Target &target) {
    out_->target = target;
    out_->statusPending = out_->sawStatus = out_->accepted = false;
    out_->action = XCB_NONE;
    xcb_atom_t type = XCB_NONE;
    auto bytes = readProperty(own_, atom_("XdndTypeList"), type, false);
    std::vector<xcb_atom_t> types(bytes.size() / 4);
    if (!types.empty()) std::memcpy(types.data(), bytes.data(), types.size() * 4);
    std::uint32_t t[3] = {0, 0, 0};
    for (size_t i = 0; i < 3 && i < types.size(); ++i) t[i] = types[i];
    // Files offer four types, the URI list and three text ones, so bit 0 is set and the target
    // reads the property: 0x05000001 at version 5. Direct save offers one type, which fits in the
    // message.
    send(target.messages, target.window, "XdndEnter", own_, (std::uint32_t(target.version) << 24) | (types.size() > 3 ? 1u : 0u),
         t[0], t[1], t[2]);
}

void X11Xdnd::leaveTarget() {
    // After a drop a leave would contradict it, so the target is kept until it finishes.
    if (!out_ || !out_->target.window || out_->dropped) return;
    send(out_->target.messages, out_->target.window, "XdndLeave", own_, 0, 0, 0, 0);
    out_->target = {};
    out_->statusPending = out_->sawStatus = out_->accepted = out_->positionQueued = false;
}

void X11Xdnd::sendPosition() {
    if (!out_ || !out_->target.window || !out_->positionQueued) return;
    out_->positionQueued = false;
    out_->statusPending = true;
    // The casts to 16 bits keep a negative y from overwriting x: -1 becomes 0xFFFF in the low half
    // alone.
    send(out_->target.messages, out_->target.window, "XdndPosition", own_, 0,
         (std::uint32_t(std::uint16_t(out_->x)) << 16) | std::uint16_t(out_->y), out_->time, out_->proposed);
}

// From here on the target has kFinishWait to fetch the data and report. If it does not, the drag
// ends with no operation, so that the session is not left waiting.
void X11Xdnd::sendDrop() {
    send(out_->target.messages, out_->target.window, "XdndDrop", own_, 0, out_->time, 0, 0);
    std::weak_ptr<X11Xdnd> weak = weak_from_this();
    out_->timer = foundation::Timer::scheduled(kFinishWait, false, [weak](foundation::Timer &) {
        auto self = weak.lock();
        if (!self || !self->out_) return;
        log("display: the program a drag was dropped on did not say it finished; the drag ends");
        self->finishOutgoing(DragOperation::None);
    }, foundation::commonModes());
}

void X11Xdnd::statusArrived(xcb_client_message_event_t *e) {
    // Answers name their window, which filters out a late status from a target that the pointer
    // has already left.
    if (!out_ || e->data.data32[0] != out_->target.window) return;
    if (e->type == atom_("XdndFinished")) {
        if (!out_->dropped) return;
        // Targets before version 5 do not report a result, so the last action they granted is
        // taken as done; version 5 ones can still report failure here.
        unsigned operation = operationOf(out_->action, atom_);
        if (out_->target.version >= 5)
            operation = (e->data.data32[1] & 1) ? operationOf(e->data.data32[2], atom_) : DragOperation::None;
        finishOutgoing(operation);
        return;
    }
    out_->statusPending = false;
    out_->sawStatus = true;
    out_->accepted = e->data.data32[1] & 1;
    out_->action = out_->accepted ? (out_->target.version >= 2 ? e->data.data32[4] : atom_("XdndActionCopy")) : XCB_NONE;
    // The target accepted with an action that has no operation bit, such as Ask or Private; the
    // one we proposed stands in for it, so that the acceptance is not read as a refusal.
    if (out_->accepted && operationOf(out_->action, atom_) == DragOperation::None) out_->action = out_->proposed;
    // The mouse was released before this status came; now it is known whether to send the drop or
    // to withdraw.
    if (out_->dropWhenStatus) {
        out_->dropWhenStatus = false;
        if (out_->accepted) {
            sendDrop();
        } else {
            send(out_->target.messages, out_->target.window, "XdndLeave", own_, 0, 0, 0, 0);
            finishOutgoing(DragOperation::None);
        }
        return;
    }
    if (!out_->dropped && out_->positionQueued) sendPosition();
}

// Ends in one of three ways: dropped now, after the outstanding status, or refused. finished runs
// once in each case, at once or through finishOutgoing.
void X11Xdnd::drop(DraggingSession &session, std::function<void(unsigned)> finished) {
    if (!out_ || out_->session.lock().get() != &session || !out_->target.window) {
        finished(DragOperation::None);
        return;
    }
    out_->finished = std::move(finished);
    out_->dropped = true;
    out_->time = hooks_.lastEventTime();
    if (out_->statusPending) {
        out_->dropWhenStatus = true;
        std::weak_ptr<X11Xdnd> weak = weak_from_this();
        // The check of dropWhenStatus makes this timer harmless once the status has arrived and
        // the drop has gone out.
        out_->timer = foundation::Timer::scheduled(kSourceWait, false, [weak](foundation::Timer &) {
            auto self = weak.lock();
            if (!self || !self->out_ || !self->out_->dropWhenStatus) return;
            self->send(self->out_->target.messages, self->out_->target.window, "XdndLeave", self->own_, 0, 0, 0, 0);
            self->finishOutgoing(DragOperation::None);
        }, foundation::commonModes());
        return;
    }
    if (!out_->accepted) {
        send(out_->target.messages, out_->target.window, "XdndLeave", own_, 0, 0, 0, 0);
        finishOutgoing(DragOperation::None);
        return;
    }
    sendDrop();
}

void X11Xdnd::draggingExited(DraggingSession &session) {
    // After the drop the state must survive the pointer's exit, as selectionRequested still serves
    // the target from it.
    if (!out_ || out_->session.lock().get() != &session || out_->dropped) return;
    leaveTarget();
    out_.reset();
}

// out_ is emptied before finished runs, so the callback may start another drag. Selection requests
// that arrive afterwards are refused, while answers already waiting for files still go out.
void X11Xdnd::finishOutgoing(unsigned operation) {
    if (!out_) return;
    auto out = std::move(out_);
    if (out->timer) out->timer->invalidate();
    xcb_delete_property(connection_, own_, atom_("XdndDirectSave0"));
    xcb_flush(connection_);
    if (out->finished) out->finished(operation);
}

// --- Our selection while we drag out

void X11Xdnd::reply(const xcb_selection_request_event_t &request, const std::optional<std::string> &data, xcb_atom_t type) {
    // Older requestors leave the property unset; ICCCM then has the answer stored under the
    // target's name.
    const xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
    // One change_property carries the whole answer; a longer one than the server takes would end
    // our connection.
    const std::size_t mostBytes = std::size_t(xcb_get_maximum_request_length(connection_)) * 4 - 24;
    // Missing and oversized data are both refused, which notify expresses as no property. An empty
    // string is a valid answer.
    const bool answered = data && data->size() <= mostBytes;
    if (answered)
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property, type, 8,
                            std::uint32_t(data->size()), data->data());
    notify(request, answered ? property : XCB_NONE);
}

// Must follow the property change, because the requestor reads the property as soon as it gets
// this event. Time, selection and target are echoed so that it can match the answer.
void X11Xdnd::notify(const xcb_selection_request_event_t &request, xcb_atom_t property) {
    xcb_selection_notify_event_t event = {};
    event.response_type = XCB_SELECTION_NOTIFY;
    event.time = request.time;
    event.requestor = request.requestor;
    event.selection = request.selection;
    event.target = request.target;
    event.property = property;
    xcb_send_event(connection_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&event));
    xcb_flush(connection_);
}

// Serves the dragged data by type. Unknown types, and requests without a drag under way, are
// refused rather than ignored, so the requestor does not wait in vain.
void X11Xdnd::selectionRequested(xcb_selection_request_event_t *e) {
    const xcb_selection_request_event_t request = *e;
    if (!out_) {
        reply(request, std::nullopt, XCB_NONE);
        return;
    }
    if (request.target == atom_("TARGETS")) {
        xcb_atom_t type = XCB_NONE;
        auto bytes = readProperty(own_, atom_("XdndTypeList"), type, false);
        std::vector<xcb_atom_t> targets(bytes.size() / 4);
        if (!targets.empty()) std::memcpy(targets.data(), bytes.data(), targets.size() * 4);
        targets.push_back(atom_("TARGETS"));
        const xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                            std::uint32_t(targets.size()), targets.data());
        notify(request, property);
        return;
    }
    if (request.target == atom_("XdndDirectSave0")) {
        answerDirectSave(request);
        return;
    }
    if (request.target == atom_("text/uri-list")) {
        answerURIList(request, request.target, true);
        return;
    }
    if (request.target == atom_("text/plain") || request.target == atom_("text/plain;charset=utf-8") ||
        request.target == atom_("UTF8_STRING")) {
        // With files in the drag, the text types carry their URLs one per line; the item's own
        // text is given only when there are no files.
        if (out_->fileURLs.empty() && out_->promises.empty()) reply(request, out_->text, request.target);
        else answerURIList(request, request.target, false);
        return;
    }
    reply(request, std::nullopt, XCB_NONE);
}

namespace {
// Asks every promise to be kept in folder; keeping ends when all told how they went, or when
// wait seconds passed.
template <class Keeping>
std::shared_ptr<Keeping> keepPromises(const std::vector<std::shared_ptr<FilePromiseProvider>> &promises, const std::string &folder,
                                      double wait) {
    auto keeping = std::make_shared<Keeping>();
    // Set before the first request, since a promise may report at once: with three promises, one
    // early report leaves 2 and does not end the keeping.
    keeping->waiting = promises.size();
    keeping->written.resize(promises.size());
    // The timer is owned by keeping, so a strong reference in its callback would form a cycle that
    // holds both.
    std::weak_ptr<Keeping> weak = keeping;
    keeping->timer = foundation::Timer::scheduled(wait, false, [weak](foundation::Timer &) {
        if (auto k = weak.lock()) k->end();
    }, foundation::commonModes());
    for (size_t i = 0; i < promises.size(); ++i) {
        // These callbacks hold keeping strongly, so a fetch goes on and its waiters get called
        // even if the drag has ended by then.
        FilePromiseReceiver(promises[i]).receivePromisedFiles(
            folder, [keeping, i](const std::string &path, const std::optional<foundation::Error> &error) {
                if (error) keeping->failed = true;
                else keeping->written[i] = path;
                // Reports after the timeout still fill written and count down; end then returns
                // early, and a later request sees the additional files.
                if (keeping->waiting > 0 && --keeping->waiting == 0) keeping->end();
            });
    }
    // Nobody would report for an empty list, so it ends here and not at the timeout.
    if (promises.empty()) keeping->end();
    return keeping;
}
}  // namespace

void X11Xdnd::answerURIList(const xcb_selection_request_event_t &request, xcb_atom_t type, bool asList) {
    auto urls = out_->fileURLs;
    // Holds a plain this, so it may run only directly or after whenKept has locked the weak
    // pointer. No lines at all means refusal, not an empty text.
    auto answer = [this, request, type, asList](std::vector<std::string> lines) {
        std::string text = asList ? joinLines(lines) : std::string();
        if (!asList)
            for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
        reply(request, lines.empty() ? std::nullopt : std::optional<std::string>(text), type);
    };
    if (out_->promises.empty()) {
        answer(urls);
        return;
    }
    // Promised files exist only once fetched: not while the drag is under way (a target looking
    // at what is dragged gets the files there are), and after the drop only in a staging folder
    // of ours, once written there.
    if (!out_->dropped) {
        answer(urls);
        return;
    }
    // The fetch starts with the first request after the drop; further ones, perhaps for another
    // type, share its result.
    if (!out_->staged) {
        std::string pattern = (std::filesystem::temp_directory_path() / "tallowgate-drag-XXXXXX").string();
        // mkdtemp replaces the X characters inside the string, so pattern afterwards holds the
        // real folder name.
        if (!::mkdtemp(pattern.data())) {
            log("display: no staging folder for the dragged files: " + std::string(std::strerror(errno)));
            answer(urls);
            return;
        }
        stagingFolders_.push_back(pattern);
        out_->staged = keepPromises<Keeping>(out_->promises, pattern, kStagingWait);
    }
    std::weak_ptr<X11Xdnd> weak = weak_from_this();
    auto whenKept = [weak, urls, answer](Keeping &keeping) mutable {
        auto self = weak.lock();
        if (!self) return;
        // Fetched files follow the ones that already existed; empty slots of failed or late
        // promises are left out, so the target gets a partial list.
        for (const auto &path : keeping.written)
            if (!path.empty()) urls.push_back(fileURLForPath(path));
        if (keeping.waiting > 0) log("display: a dragged file was not fetched in time for the program it was dropped on");
        answer(urls);
    };
    // Keeping may have ended inside keepPromises already, and a waiter added after that would
    // never be called.
    if (out_->staged->done) whenKept(*out_->staged);
    else out_->staged->whenDone.push_back(whenKept);
}

void X11Xdnd::answerDirectSave(const xcb_selection_request_event_t &request) {
    // The target wrote where it wants the file into our XdndDirectSave0 property.
    xcb_atom_t type = XCB_NONE;
    auto bytes = readProperty(own_, atom_("XdndDirectSave0"), type, false);
    auto path = localPathForURI(std::string(bytes.begin(), bytes.end()));
    // Until the target writes its URI, the property holds the bare file name from beginOutgoing,
    // which gives no path. That case, a request before the drop and a URI on another machine are
    // all answered with E.
    if (!out_->dropped || out_->promises.size() != 1 || !path) {
        reply(request, std::string("E"), XCB_ATOM_STRING);
        return;
    }
    if (!out_->saved) {
        // The promise is kept in the folder of the given path: /tmp/x/a.txt leads to /tmp/x. A
        // repeated request does not fetch again.
        out_->saved = keepPromises<Keeping>(out_->promises, std::filesystem::path(*path).parent_path().string(), kDirectSaveWait);
    }
    std::weak_ptr<X11Xdnd> weak = weak_from_this();
    auto whenKept = [weak, request](Keeping &keeping) {
        auto self = weak.lock();
        if (!self) return;
        // Still being fetched when the wait ended: it is on its way (the transfer shows it).
        self->reply(request, std::string(keeping.failed ? "E" : "S"), XCB_ATOM_STRING);
    };
    if (out_->saved->done) whenKept(*out_->saved);
    else out_->saved->whenDone.push_back(whenKept);
}

}  // namespace appkit::display

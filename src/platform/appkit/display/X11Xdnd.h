#pragma once
// Drag and drop with other programs on the display, by the XDND protocol (version 5).
//
// Drops in: every window of ours is XdndAware. A drag another program (a file manager) runs
// over one becomes an IncomingDrag of the toolkit: the first position asks the source for its
// text/uri-list (the XdndSelection; or the same list under a file manager's own type), whose
// local file URLs make the drag's pasteboard; the status answered is what the view under the
// pointer allows, and the drop goes to that view.
//
// Drags out: a drag of ours whose pointer leaves our windows goes on to the XdndAware window
// under it (or the proxy it names). We own the XdndSelection meanwhile and answer its requests:
// text/uri-list and text/plain with the URLs of the dragged files. One promised file (a remote
// file not fetched yet) is offered by XdndDirectSave0 alone: the target names the folder, the
// promise is kept there and the target hears "S" once the file is written (or once the wait
// below ends while it is still being written) or "E" when it failed. Several promised files are
// offered as text/uri-list: after the drop they are kept in a staging folder of ours and their
// URLs handed over once written (a target that asks before the drop gets none).
// No request waits without end: each is answered within a fixed time.

#include <xcb/xcb.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/DraggingSession.h"
#include "platform/appkit/display/X11WindowPlacement.h"

namespace foundation {
class Timer;
}

namespace appkit {
class IncomingDrag;
class Pasteboard;
class Window;
}  // namespace appkit

namespace appkit::display {

class X11Xdnd : public OutsideDropTargets, public std::enable_shared_from_this<X11Xdnd> {
public:
    struct Hooks {
        // The window of ours that native window id shows and that takes input now (no modal
        // window keeps it); nullptr otherwise.
        std::function<std::shared_ptr<Window>(xcb_window_t)> windowTakingDrops;
        // Whether id is a native window that shows one of our windows.
        std::function<bool(xcb_window_t)> showsOurWindow;
        // The server time of the last pointer event we had.
        std::function<xcb_timestamp_t()> lastEventTime;
    };
    // How long a target waits for a promised file before hearing that it is coming (seconds), how
    // long the staged files of a text/uri-list request are waited for, how long the source of a
    // drop in may take to hand over its URLs, and how long a target may take to finish a drop.
    static constexpr double kDirectSaveWait = 3, kStagingWait = 20, kSourceWait = 5, kFinishWait = 60;

    X11Xdnd(xcb_connection_t *connection, const xcb_screen_t &screen, AtomLookup atom, Hooks hooks);
    ~X11Xdnd() override;
    X11Xdnd(const X11Xdnd &) = delete;
    X11Xdnd &operator=(const X11Xdnd &) = delete;

    // Marks a window of ours as taking drops from other programs.
    void advertise(xcb_window_t id);
    // Handles event when it belongs to drag and drop with other programs; true then.
    bool handle(xcb_generic_event_t *event);
    // The window that is the source of our drags out and reads the drops in.
    xcb_window_t window() const { return own_; }

    // OutsideDropTargets
    std::optional<unsigned> draggingMoved(DraggingSession &session, Point screenPoint) override;
    void drop(DraggingSession &session, std::function<void(unsigned)> finished) override;
    void draggingExited(DraggingSession &session) override;

    // The local path a URI names: file URIs of no host, "localhost" or this machine's name,
    // percent-decoded; nullopt for any other URI.
    static std::optional<std::string> localPathForURI(const std::string &uri);
    // The local paths of a text/uri-list, in its order (comments and other URIs left out).
    static std::vector<std::string> localPathsOfURIList(const std::string &list);

private:
    struct Incoming;
    struct Outgoing;
    struct Keeping;
    struct Target {
        xcb_window_t window = 0;    // the XdndAware window under the pointer
        xcb_window_t messages = 0;  // where messages go: the window, or the proxy it names
        int version = 0;
    };
    // What is under root point (x, y) for a drag out: nullopt when it is a window of ours (or
    // none); a target of window 0 when another program's window there takes no drops.
    std::optional<Target> targetAt(int x, int y);
    std::optional<Target> awareTarget(xcb_window_t id);
    bool isOurs(xcb_window_t id) const;
    void send(xcb_window_t to, xcb_window_t about, const char *type, std::uint32_t d0, std::uint32_t d1, std::uint32_t d2,
              std::uint32_t d3, std::uint32_t d4);
    std::vector<std::uint8_t> readProperty(xcb_window_t id, xcb_atom_t property, xcb_atom_t &type, bool remove);

    // Drops in
    void incomingMessage(xcb_client_message_event_t *e);
    // Tells the incoming drag where the pointer is on the target window (it exits when that window
    // takes no drops now): the operations the view there allows.
    unsigned moveIncomingDrag();
    void answerPosition();
    void dropIncoming();
    void sourceAnswered(xcb_selection_notify_event_t *e);
    void endIncoming();

    // Drags out
    void beginOutgoing(DraggingSession &session);
    void enterTarget(const Target &target);
    void leaveTarget();
    void sendPosition();
    void sendDrop();
    void statusArrived(xcb_client_message_event_t *e);
    void finishOutgoing(unsigned operation);
    void selectionRequested(xcb_selection_request_event_t *e);
    // Answers request with data of type (format 8), or refuses it when data is nullopt.
    void reply(const xcb_selection_request_event_t &request, const std::optional<std::string> &data, xcb_atom_t type);
    // Tells the requestor its answer is in property (XCB_NONE: refused).
    void notify(const xcb_selection_request_event_t &request, xcb_atom_t property);
    // The URLs of the drag's files for a text/uri-list request: answered now for files that exist,
    // after the promised ones are kept otherwise.
    void answerURIList(const xcb_selection_request_event_t &request, xcb_atom_t type, bool asList);
    void answerDirectSave(const xcb_selection_request_event_t &request);

    xcb_connection_t *connection_;
    const xcb_screen_t &screen_;
    AtomLookup atom_;
    Hooks hooks_;
    xcb_window_t own_ = 0;
    std::unique_ptr<Incoming> in_;
    std::unique_ptr<Outgoing> out_;
    std::vector<std::string> stagingFolders_;  // removed when we go
};

}  // namespace appkit::display

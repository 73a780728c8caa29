#include <cairo-xcb.h>
#include <xcb/randr.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>
// xkb.h names a field "explicit".
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unistd.h>
#include <map>
#include <optional>
#include <vector>

#include "platform/appkit/Alert.h"
#include "platform/appkit/AnimationClock.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/CairoGraphicsContext.h"
#include "platform/appkit/DraggingSession.h"
#include "platform/appkit/GestureRecognizer.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/MouseTracking.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/Popover.h"
#include "platform/appkit/Screen.h"
#include "platform/appkit/SeeThroughWindow.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextInput.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/WindowRenderer.h"
#include "platform/appkit/accessibility/AccessibilityBridge.h"
#include "platform/appkit/display/DisplayBackend.h"
#include "platform/appkit/display/StatusNotifierItem.h"
#include "platform/appkit/display/X11Cursors.h"
#include "platform/appkit/display/X11Drag.h"
#include "platform/appkit/display/X11FrameChanges.h"
#include "platform/appkit/display/X11InputMethod.h"
#include "platform/appkit/display/X11Keyboard.h"
#include "platform/appkit/display/X11SmoothScroll.h"
#include "platform/appkit/display/X11WebViewHost.h"
#include "platform/appkit/display/X11Xdnd.h"
#include "platform/appkit/display/X11Tray.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/appkit/display/X11WindowIcon.h"
#include "platform/appkit/display/X11WindowPlacement.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"

namespace appkit::display {

namespace {

std::weak_ptr<DisplayBackend> &current() {
    static std::weak_ptr<DisplayBackend> backend;
    return backend;
}

// Menu rows as the toolkit measures them (Menu::size).
constexpr double kMenuRow = 22, kMenuSeparator = 11, kMenuMargin = 5;
// Presses this close in time (ms) and place (pixels) count as one multi-click.
constexpr std::uint32_t kDoubleClickMs = 500;
constexpr int kDoubleClickSlop = 4;
// A control's tool tip shows once the pointer rested on it this long (seconds), as GTK's do.
constexpr double kToolTipDelay = 0.5;

class X11Display;

// Answers tracked menus by opening them on the display; everything else goes to the responder
// that was installed before (or is left to the user, who sees the alert or sheet).
class DisplayResponder : public ModalResponder {
public:
    DisplayResponder(std::weak_ptr<X11Display> display, std::shared_ptr<ModalResponder> previous)
        : display_(std::move(display)), previous_(std::move(previous)) {}
    std::optional<ModalAnswer> answer(const ModalRequest &request) override {
        if (previous_) return previous_->answer(request);
        return std::nullopt;
    }
    MenuAnswer trackMenu(Menu &menu) override;
    std::shared_ptr<ModalResponder> previous() const { return previous_; }

private:
    std::weak_ptr<X11Display> display_;
    std::shared_ptr<ModalResponder> previous_;
};

struct NativeWindow {
    std::weak_ptr<Window> window;
    xcb_window_t id = 0;
    cairo_surface_t *surface = nullptr;
    int width = 0, height = 0;  // client size in pixels (content and toolbar band)
    bool mapped = false;
    bool exposed = false;  // the server has shown it since it was last mapped
    // What the expose events so far of the current series asked for, in client pixels.
    std::optional<Rect> exposedArea;
    // Areas (client pixels) drawn by animation frames right after their shape grew there: the
    // server exposes them, but it drew them already (the image went after the shape change).
    std::vector<Rect> drawnAfterReshape;
    bool iconic = false;   // the window manager shows it minimised (WM_STATE Iconic)
    // Frames: paints made while exposed, the count last covered by a request for an answer,
    // and the count the server has answered for.
    std::uint64_t painted = 0, asked = 0, shown = 0;
    std::string title;
    ClientGeometry geometry;  // as last asked for or reported by the server
    FrameExtents extents;     // the window manager's decoration
    bool movedFromOutside = false;  // the server reported a place or size we did not ask for
    WindowStates states;
    unsigned styleMask = 0;  // as the window manager was last told it
    std::vector<xcb_rectangle_t> holes;  // the see-through areas cut out of it, client pixels
    // The frame-sized image the server shows, so a paint sends only the pixels that changed.
    display::SentFrame sent;
};

struct PopUpMenu {
    std::weak_ptr<Menu> menu;
    xcb_window_t id = 0;
    cairo_surface_t *surface = nullptr;
    int width = 0, height = 0;
    std::vector<std::shared_ptr<MenuItem>> items;  // as shown
    std::vector<double> tops;                      // each row's top, pixels
    // Per row, the window a row's own view is hosted in while shown (none for plain rows): it lays
    // the view out and hands it the pointer and keys as any window does, though never mapped.
    std::vector<std::shared_ptr<Window>> hosts;
    int x = 0, y = 0;  // the window's top-left on the root window, pixels
    int highlighted = -1;
    int pointerRow = -1;  // the view row the pointer is over (its host hears the moves)
    int pressedRow = -1;  // the view row a press went to: the drags and the release follow it
    // A release chooses only after a press in the menu or a drag to another row: the release of
    // the click that opened the menu (over the button it opened from) leaves it open.
    bool pressed = false;
    int openedRow = -2;  // the row under the pointer when it first moved (-2: not yet)
    bool dragged = false;
    std::vector<std::shared_ptr<Menu>> submenus;   // the submenus opened in place, innermost last
};

// The window that shows view as a menu row of width: laid out, drawn, pointer and keys as in any
// window. Its level says it is a menu's, whose views track the pointer as the key window's do.
std::shared_ptr<Window> hostItemView(const std::shared_ptr<View> &view, double width) {
    auto host = std::make_shared<Window>(Rect{0, 0, width, std::max(1.0, view->frame().height())}, WindowStyle::Borderless);
    host->setLevel(WindowLevel::PopUpMenu);
    host->setContentView(view);
    return host;
}

// Gives the views of p's rows back to their items (out of the hosts).
void unhostItemViews(PopUpMenu &p) {
    for (auto &host : p.hosts)
        if (host) host->setContentView(nullptr);
    p.hosts.clear();
}

// Windows the window manager leaves alone: pop-up levels without a title bar (lists, tips). A
// titled window at such a level (a scanner over everything) stays movable: it is kept above
// others by the window manager instead.
bool isOverrideRedirect(const Window &w) { return w.level() >= WindowLevel::PopUpMenu && !(w.styleMask() & WindowStyle::Titled); }

// What the window manager shows in w's title bar: its title, or for a sheet without one the
// title bar of the window it belongs to (an empty bar says nothing about what the sheet is for).
// The window's own title stays empty for the code that reads it.
std::string titleBarText(const Window &w) {
    if (!w.title().empty()) return w.title();
    auto parent = w.sheetParent();
    return parent ? titleBarText(*parent) : std::string();
}

// Lays out the rows of menu in p (items, tops, size, the hosts of views).
void layOutMenu(PopUpMenu &p, Menu &menu) {
    unhostItemViews(p);
    p.items = menu.visibleItems(0);
    p.tops.clear();
    p.highlighted = p.pointerRow = p.pressedRow = -1;
    p.width = std::max(60, int(std::ceil(menu.size().width)));
    double y = kMenuMargin;
    for (auto &item : p.items) {
        p.tops.push_back(y);
        auto view = item->isSeparatorItem() ? nullptr : item->view();
        p.hosts.push_back(view ? hostItemView(view, p.width) : nullptr);
        y += item->isSeparatorItem() ? kMenuSeparator : view ? view->frame().height() : kMenuRow;
    }
    p.height = int(std::ceil(y + kMenuMargin));
}

class X11Display : public DisplayBackend, public ChangeObserver, public std::enable_shared_from_this<X11Display> {
public:
    ~X11Display() override { disconnect(); }

    bool open(const std::string &name);
    bool isConnected() const override { return connection_ != nullptr; }
    void paintPending() override;
    void processEvents() override;
    bool readEvents();
    void handlePending();
    std::uint32_t nativeWindow(const Window &window) const override {
        auto it = windows_.find(&window);
        return it == windows_.end() ? 0 : it->second.id;
    }
    bool isShowingLatestFrame(const Window &window) const override;
    std::uint32_t menuWindow() const override { return popUp_ ? popUp_->id : 0; }
    std::uint32_t dragImageWindow() const override { return dragImage_ ? dragImage_->window() : 0; }
    std::uint32_t toolTipWindow() const override { return tip_.id; }
    std::string toolTipText() const override { return tip_.id ? tip_.text : std::string(); }
    std::string statusItemHost() const override { return statusHost_; }
    void disconnect() override;

    void objectDidChange(Object &object, std::string_view property) override;
    bool openMenu(Menu &menu);

private:
    xcb_atom_t atom(const char *name);
    // The name of an atom ("" when the server does not answer).
    std::string atomName(xcb_atom_t atom);
    void watchConnection();
    bool checkConnection();
    void readScreens();
    void scheduleWork();
    // The frame clock: a timer for the next animation frame, armed only while something shown
    // animates, at most kAnimationFrameInterval after the last.
    void scheduleAnimationFrame();
    // Draws what an animation frame changed, each area alone.
    void paintAnimationFrame(const std::vector<AnimationDamage> &damage);
    void paintArea(NativeWindow &n, const Rect &area);
    // Puts image (drawn for w) at place in n, over w's opaque background, clipped to place.
    void showImage(NativeWindow &n, Window &w, CairoGraphicsContext &image, const Rect &place);
    std::shared_ptr<foundation::Timer> frameTimer_;
    double frameTimerDue_ = 0, lastAnimationFrame_ = -1;
    // The last frame moved something only in see-through windows: each such frame reshapes its
    // window (and the server exposes the reshaped band), so they come at half the pace.
    bool lastFrameReshapedOnly_ = false;
    void syncWindows();
    void syncWindow(Window &w);
    void createNative(Window &w, NativeWindow &n);
    void destroyNative(NativeWindow &n);
    void setTitle(NativeWindow &n, const std::string &title);
    // _NET_WM_ICON from the application icon (removed while it has none).
    void setWindowIcon(const NativeWindow &n);
    std::shared_ptr<Image> windowIconImage_;
    std::vector<std::uint32_t> windowIcon_;
    void setSizeHints(Window &w, NativeWindow &n);
    void setWindowManagerHints(Window &w, NativeWindow &n);
    void windowManagerStateChanged(NativeWindow &n);
    void cutHoles(Window &w, NativeWindow &n);
    // Draws the window whole; sends all of it with whole (the server lost or never had its
    // content), else only the areas that differ from the last frame sent.
    void paint(NativeWindow &n, bool whole = false);
    void askForFrameAnswer();
    void readFrameAnswer();
    Point toXScreen(Point p, double height = 0) const;
    cairo_surface_t *surfaceFor(xcb_window_t id, int width, int height);
    NativeWindow *findNative(xcb_window_t id);
    void handle(xcb_generic_event_t *event);
    void handleButton(xcb_button_press_event_t *e, bool press);
    void handleMotion(xcb_motion_notify_event_t *e);
    void handleKey(xcb_key_press_event_t *e);
    // A key press as the toolkit's key event (the input method passed it on, or there is none).
    void handleKeyPress(xcb_key_press_event_t *e);
    // Smooth scrolling (XInput 2.1): the scroll valuators of the pointer devices, the windows'
    // selection of their motions, and a motion that scrolls.
    void setUpSmoothScrolling();
    void readScrollDevices();
    void selectSmoothScrolling(xcb_window_t id);
    void handleSmoothMotion(const xcb_input_motion_event_t *e);
    // The input method's text and composition for the focused view of native window id.
    void commitInput(xcb_window_t id, const std::string &text);
    void showComposition(xcb_window_t id, const std::string &text, size_t caretByte);
    // Tells the input method where the caret of n's window is (after a paint), and drops its
    // composition when the focus moved to another view meanwhile.
    void followCaret(NativeWindow &n);
    void handleClientMessage(xcb_client_message_event_t *e);
    // The server or the window manager moved or resized a client window.
    void windowConfigured(NativeWindow &n, xcb_configure_notify_event_t *e);
    // Where the client of w goes for the frame the application set: with its decoration on the
    // work area of its screen. When that is not where the frame says, the frame follows.
    ClientGeometry placeClient(Window &w, NativeWindow &n);
    // One of our windows lost the focus: the application resigns active unless another of
    // ours has it now.
    void focusLeftWindow();
    // Gives n's window the keyboard: asks the window manager to activate it (_NET_ACTIVE_WINDOW
    // with the time of the user's last input), then focuses it directly, as a window manager
    // that answers nothing (or refuses) leaves it.
    void activateNative(NativeWindow &n);
    // The native window of w while the server shows it (mapped, and exposed since): a window not
    // yet viewable cannot take the keyboard. Null otherwise.
    NativeWindow *shownNative(const Window &w);
    // Gives w the keyboard (activateNative; raised above the others first with raise) when the
    // server shows it, and remembers it as the focused window. False when it is not shown yet.
    bool focusWhenShown(Window &w, bool raise = false);
    // The window blocked by modal took a click or its close box: a beep, and modal comes forward.
    void bringModalForward(Window &modal);
    // The window a panel, modal window or sheet is transient for (0: none).
    xcb_window_t ownerFor(Window &w);
    // The application-modal window that keeps input from w, if any (not w itself, its sheets,
    // windows above its level, or panels that work when modal).
    std::shared_ptr<Window> blockedByModal(const Window &w) const;
    // A press at p (window coordinates) of a window movable by its background that hit no
    // control, view taking the keyboard or view recognising gestures: it drags the window.
    bool startsBackgroundMove(Window &w, Point p) const;
    AtomLookup atomLookup() {
        return [this](const char *name) { return atom(name); };
    }
    void handleSelectionRequest(xcb_selection_request_event_t *e);
    void takeClipboardIfChanged();
    void handleSelectionNotify(xcb_selection_notify_event_t *e);
    void watchClipboardOwner();
    void readForeignClipboard(xcb_timestamp_t time);
    void setUpStatusItems();
    void dockInTray(StatusItem &item);
    void logIfStatusItemInvisible();
    // Pop-up menus
    void paintMenu();
    void menuKey(const KeyInput &key);
    // The pointer at root (x, y): pressed, released or moved (held: with the first button down).
    void menuPointer(int x, int y, bool release, bool press, bool held = false);
    // The enabled row at (x, y) of the open menu, -1 for none.
    int menuRowAt(int x, int y) const;
    void closeMenu(const std::shared_ptr<MenuItem> &chosen);
    // Draws again every window of ours the server shows (mapped, exposed, not minimised).
    void repaintShownWindows();
    // Return or Space on a row with a view. In a list, Space clicks the selected row's control
    // and Return closes the menu with the list's choices as they are; elsewhere both click the
    // row's first control. The menu closes when that ended its tracking.
    void activateItemView(int row, bool returnKey);
    // The keyboard entered a row with a view (step: down 1, up -1): its first view that takes
    // keys gets them.
    void focusItemView(int row, int step);
    // Shows a submenu in place of the open menu's rows (nullptr: back to the enclosing menu).
    void showSubmenu(const std::shared_ptr<Menu> &submenu);
    // Tells the menu where its window is (after opening or resizing it).
    void reportMenuFrame();
    // Highlights row of the open menu (-1: none), telling the shown menu's delegate first.
    void highlightMenuRow(int row);

    xcb_connection_t *connection_ = nullptr;
    cairo_device_t *device_ = nullptr;  // cairo's state for the connection, finished before it closes
    xcb_screen_t *screen_ = nullptr;
    xcb_visualtype_t *visual_ = nullptr;
    std::optional<foundation::ReadSource> source_;
    std::deque<std::unique_ptr<xcb_generic_event_t, void (*)(void *)>> pending_;
    std::optional<unsigned> frameAnswer_;  // the request whose answer confirms painted frames
    std::shared_ptr<foundation::Timer> clipboardTimer_;
    X11Keyboard keyboard_;
    X11InputMethod inputMethod_;
    std::weak_ptr<TextView> composingView_;  // the view showing the input method's composition
    std::unique_ptr<X11Cursors> cursors_;
    std::uint8_t randrEvent_ = 0;
    std::uint8_t xinputOpcode_ = 0;  // XInput 2.1 or later: smooth scrolling
    SmoothScroll smoothScroll_;
    std::map<const Window *, NativeWindow> windows_;
    std::vector<const Window *> dirty_;
    bool allDirty_ = false, workScheduled_ = false, statusDirty_ = false;
    bool hasShape_ = false, hasXkb_ = false;
    // The application's bell: the XKB bell (desktops hear of it and sound or flash it), the core
    // bell on a server without XKB.
    void ringBell();
    const Window *focused_ = nullptr;  // the key window last given the input focus
    std::map<std::string, xcb_atom_t> atoms_;
    std::shared_ptr<DisplayResponder> responder_;
    std::optional<PopUpMenu> popUp_;
    std::optional<Point> nextMenuPosition_;  // X screen pixels
    std::unique_ptr<X11DragImage> dragImage_;
    // Drags to and from other programs.
    std::shared_ptr<X11Xdnd> xdnd_;
    xcb_timestamp_t lastInputTime_ = XCB_CURRENT_TIME;  // of the last pointer or key event
    // A window dragged by its background: where the pointer and the window started.
    struct BackgroundMove {
        std::weak_ptr<Window> window;
        int rootX = 0, rootY = 0;
        Point origin;
    };
    std::optional<BackgroundMove> backgroundMove_;
    // Tool tips: where the pointer rests (window and point), the timer that shows the tip there,
    // and the tip's own window while shown.
    struct ToolTip {
        std::weak_ptr<Window> window;
        Point point;
        int rootX = 0, rootY = 0;
        std::shared_ptr<foundation::Timer> timer;
        xcb_window_t id = 0;
        int width = 0, height = 0;
        std::string text;
    } tip_;
    // The pointer moved to point of w (root rootX, rootY): a tip shown for another text goes, and
    // the tip of what is under the pointer shows after the delay.
    void pointerRests(const std::shared_ptr<Window> &w, Point point, int rootX, int rootY);
    // The tool tip of the view under point of w ("" for none).
    static std::string toolTipAt(Window &w, Point point);
    void showToolTip();
    void paintToolTip();
    void hideToolTip();
    // Multi-clicks
    std::uint32_t lastPressTime_ = 0;
    int lastPressButton_ = 0, lastPressX_ = 0, lastPressY_ = 0, clickCount_ = 0;
    xcb_window_t lastPressWindow_ = 0;
    // Status items
    std::string statusHost_;
    std::vector<std::weak_ptr<StatusItem>> knownItems_;
    bool invisibleLogged_ = false;
    xcb_window_t lastForeignOwner_ = 0;
    std::vector<std::unique_ptr<StatusNotifierItem>> notifierItems_;
    int awaitingHost_ = 0;  // notifier items without a first answer from the watcher
    std::unique_ptr<X11TrayIcons> trayIcons_;
    // A tray came (its MANAGER announcement): items not shown anywhere dock in it.
    void trayAppeared();
    // The tray went away (the panel restarts): the icons go, and the next tray is waited for.
    void trayVanished();
    // Takes back the "not visible" line once the status item shows somewhere.
    void noteStatusItemVisible();
    // Clipboard
    xcb_window_t clipboardOwner_ = 0;
    long clipboardChange_ = -1;
    bool ownsClipboard_ = false;
    std::uint8_t xfixesEvent_ = 0;  // first XFixes event, 0 without the extension (the owner is polled)
    bool lostLogged_ = false;
};

MenuAnswer DisplayResponder::trackMenu(Menu &menu) {
    if (auto display = display_.lock(); display && display->openMenu(menu)) return MenuAnswer::later();
    if (previous_) return previous_->trackMenu(menu);
    return MenuAnswer::cancel();
}

std::string X11Display::atomName(xcb_atom_t a) {
    std::string name;
    if (auto *reply = xcb_get_atom_name_reply(connection_, xcb_get_atom_name(connection_, a), nullptr)) {
        name.assign(xcb_get_atom_name_name(reply), size_t(xcb_get_atom_name_name_length(reply)));
        std::free(reply);
    }
    return name;
}

xcb_atom_t X11Display::atom(const char *name) {
    auto it = atoms_.find(name);
    if (it != atoms_.end()) return it->second;
    auto cookie = xcb_intern_atom(connection_, 0, std::uint16_t(std::strlen(name)), name);
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(connection_, cookie, nullptr);
    xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    atoms_[name] = a;
    return a;
}

bool X11Display::open(const std::string &name) {
    int screenNumber = 0;
    connection_ = xcb_connect(name.empty() ? nullptr : name.c_str(), &screenNumber);
    if (!connection_ || xcb_connection_has_error(connection_)) {
        if (connection_) xcb_disconnect(connection_);
        connection_ = nullptr;
        return false;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    screen_ = it.data;
    for (auto d = xcb_screen_allowed_depths_iterator(screen_); d.rem; xcb_depth_next(&d))
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
            if (v.data->visual_id == screen_->root_visual) visual_ = v.data;
    if (!visual_) {
        xcb_disconnect(connection_);
        connection_ = nullptr;
        return false;
    }
    hasXkb_ = keyboard_.setUp(connection_);
    if (!hasXkb_) log("display: no XKB on the display; keys are not read");
    // The input method XMODIFIERS names ("@im=fcitx") composes the text typed into views that take text.
    inputMethod_.setUp(connection_, screenNumber, inputMethodName(std::getenv("XMODIFIERS")),
                       {[this](xcb_key_press_event_t *e) { handleKeyPress(e); },
                        [this](xcb_window_t id, const std::string &text) { commitInput(id, text); },
                        [this](xcb_window_t id, const std::string &text, size_t caret) { showComposition(id, text, caret); }});
    cursors_ = std::make_unique<X11Cursors>(connection_);

    const xcb_query_extension_reply_t *shape = xcb_get_extension_data(connection_, &xcb_shape_id);
    hasShape_ = shape && shape->present;
    if (!hasShape_) log("display: no Shape extension on the display; see-through areas of windows are drawn over");

    // Screens from RandR, kept up to date.
    const xcb_query_extension_reply_t *randr = xcb_get_extension_data(connection_, &xcb_randr_id);
    if (randr && randr->present) {
        randrEvent_ = randr->first_event;
        xcb_randr_select_input(connection_, screen_->root, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
    }
    std::uint32_t rootEvents = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, screen_->root, XCB_CW_EVENT_MASK, &rootEvents);
    readScreens();
    setUpSmoothScrolling();

    // A window of our own owns the clipboard.
    clipboardOwner_ = xcb_generate_id(connection_);
    std::uint32_t ownerValues[] = {1u, std::uint32_t(XCB_EVENT_MASK_PROPERTY_CHANGE)};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, clipboardOwner_, screen_->root, -10, -10, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, ownerValues);

    for (const char *n : {"WM_PROTOCOLS", "WM_DELETE_WINDOW", "_NET_WM_NAME", "UTF8_STRING", "WM_TRANSIENT_FOR",
                          "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DIALOG", "_NET_WM_WINDOW_TYPE_UTILITY",
                          "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WORKAREA", "_NET_CURRENT_DESKTOP", "CLIPBOARD",
                          "TARGETS", "text/plain", "text/plain;charset=utf-8", "image/png", "TALLOWGATE_SELECTION",
                          "_NET_SYSTEM_TRAY_S0", "_NET_SYSTEM_TRAY_OPCODE", "MANAGER", "_XEMBED_INFO", "_NET_WM_PID"})
        atom(n);
    watchClipboardOwner();
    xdnd_ = std::make_shared<X11Xdnd>(
        connection_, *screen_, atomLookup(),
        X11Xdnd::Hooks{[this](xcb_window_t id) -> std::shared_ptr<Window> {
                           auto *n = findNative(id);
                           auto w = n ? n->window.lock() : nullptr;
                           return w && !blockedByModal(*w) ? w : nullptr;
                       },
                       [this](xcb_window_t id) { return findNative(id) != nullptr; },
                       [this] { return lastInputTime_; }});
    DraggingSession::setOutsideDropTargets(xdnd_);
    trayIcons_ = std::make_unique<X11TrayIcons>(connection_, *screen_, atomLookup(), [this](xcb_window_t id, int width, int height) {
        return surfaceFor(id, width, height);
    });

    // Tracked menus open on the display from now on; the user has as long as they like.
    responder_ = std::make_shared<DisplayResponder>(weak_from_this(), Application::shared().modalResponder());
    Application::shared().setModalResponder(responder_);
    Menu::setTrackingTimeout(24 * 3600);
    Application::shared().setModalTimeout(24 * 3600);

    addChangeObserver(this);
    Application::shared().setBellRinger([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->ringBell();
    });
    watchConnection();
    // What is copied here reaches the clipboard through the change hook; a copy in another
    // application through XFixes' notice. A server without XFixes is asked who owns it.
    std::weak_ptr<X11Display> weak = weak_from_this();
    if (!xfixesEvent_)
        clipboardTimer_ = foundation::Timer::scheduled(0.25, true, [weak](foundation::Timer &) {
            if (auto self = weak.lock(); self && self->isConnected()) {
                self->takeClipboardIfChanged();
                // Its round trip may have read events into xcb's queue, where the socket no
                // longer shows them: handle them now.
                self->processEvents();
            }
        }, foundation::commonModes());
    takeClipboardIfChanged();  // what was copied before the display came
    syncWindows();
    setUpStatusItems();
    xcb_flush(connection_);
    // Web views show their pages through engines plugged into windows over their frames.
    installWebViewHost(name, [weak](const Window &w) -> std::uint32_t {
        auto self = weak.lock();
        if (!self || !self->isConnected()) return 0;
        std::uint32_t id = self->nativeWindow(w);
        if (id) xcb_flush(self->connection_);
        return id;
    });
    return true;
}

void X11Display::watchConnection() {
    source_.emplace(xcb_get_file_descriptor(connection_), foundation::DispatchQueue::main());
    std::weak_ptr<X11Display> weak = weak_from_this();
    // The source only reads, so it keeps firing while an event's handler runs a nested loop; the
    // events are handled in a block of their own on the main queue.
    source_->setEventHandler([weak] {
        auto self = weak.lock();
        if (!self || !self->readEvents()) {
            if (self) self->checkConnection();
            return;
        }
        foundation::DispatchQueue::main().async([weak] {
            if (auto self = weak.lock()) self->handlePending();
        });
    });
    source_->resume();
}

bool X11Display::checkConnection() {
    if (!connection_) return false;
    if (!xcb_connection_has_error(connection_)) return true;
    if (!lostLogged_) {
        lostLogged_ = true;
        log("display: the X server went away; the application goes on without a display");
    }
    disconnect();
    return false;
}

void X11Display::disconnect() {
    if (!connection_) return;
    accessibility::Bridge::stop();
    uninstallWebViewHost();
    removeChangeObserver(this);
    Application::shared().setBellRinger(nullptr);
    if (clipboardTimer_) clipboardTimer_->invalidate();
    clipboardTimer_.reset();
    if (frameTimer_) frameTimer_->invalidate();
    frameTimer_.reset();
    if (source_) {
        source_->cancel();
        source_.reset();
    }
    pending_.clear();
    frameAnswer_.reset();
    if (tip_.timer) tip_.timer->invalidate();
    tip_ = {};
    if (popUp_) {
        if (popUp_->surface) cairo_surface_destroy(popUp_->surface);
        auto menu = popUp_->menu.lock();
        unhostItemViews(*popUp_);
        popUp_.reset();
        if (menu && menu->isTracking()) menu->cancelTracking();
    }
    for (auto &[w, n] : windows_)
        if (n.surface) cairo_surface_destroy(n.surface);
    windows_.clear();
    trayIcons_.reset();
    cursors_.reset();
    dragImage_.reset();
    DraggingSession::setOutsideDropTargets(nullptr);
    xdnd_.reset();
    inputMethod_.close();
    if (auto view = composingView_.lock()) unmarkText(*view);
    notifierItems_.clear();
    if (responder_ && Application::shared().modalResponder() == responder_)
        Application::shared().setModalResponder(responder_->previous());
    responder_.reset();
    // cairo keeps per-connection state that must not outlive the connection.
    if (device_) {
        cairo_device_finish(device_);
        cairo_device_destroy(device_);
        device_ = nullptr;
    }
    xcb_disconnect(connection_);
    connection_ = nullptr;
    statusHost_.clear();
}

void X11Display::readScreens() {
    std::vector<std::shared_ptr<Screen>> screens;
    double rootHeight = screen_->height_in_pixels;
    // The work area (without panels) of the desktop, when the window manager says.
    std::optional<Rect> workArea;
    auto cookie = xcb_get_property(connection_, 0, screen_->root, atom("_NET_WORKAREA"), XCB_ATOM_CARDINAL, 0, 4);
    if (auto *reply = xcb_get_property_reply(connection_, cookie, nullptr)) {
        if (reply->format == 32 && xcb_get_property_value_length(reply) >= 16) {
            auto *v = static_cast<std::uint32_t *>(xcb_get_property_value(reply));
            workArea = Rect{double(v[0]), rootHeight - double(v[1]) - double(v[3]), double(v[2]), double(v[3])};
        }
        std::free(reply);
    }
    if (randrEvent_) {
        auto c = xcb_randr_get_monitors(connection_, screen_->root, 1);
        if (auto *reply = xcb_randr_get_monitors_reply(connection_, c, nullptr)) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem; xcb_randr_monitor_info_next(&it)) {
                auto *m = it.data;
                Rect frame{double(m->x), rootHeight - double(m->y) - double(m->height), double(m->width), double(m->height)};
                Rect visible = frame;
                if (workArea) visible = frame.intersection(*workArea);
                auto s = std::make_shared<Screen>(frame, visible, 1.0, std::uint32_t(m->name), "Display " + std::to_string(screens.size() + 1));
                s->setDisplayUUID(atomName(m->name));
                if (m->primary)
                    screens.insert(screens.begin(), s);
                else
                    screens.push_back(s);
            }
            std::free(reply);
        }
    }
    if (screens.empty()) {
        Rect frame{0, 0, double(screen_->width_in_pixels), rootHeight};
        screens.push_back(std::make_shared<Screen>(frame, workArea ? frame.intersection(*workArea) : frame, 1.0, 1, "Display"));
    }
    Screen::resetScreens();
    auto defaults = Screen::screens();
    for (auto &s : screens) Screen::addScreen(s);
    for (auto &d : defaults) {
        bool ours = std::any_of(screens.begin(), screens.end(), [&](auto &s) { return s->displayID() == d->displayID(); });
        if (!ours) Screen::removeScreen(d->displayID());
    }
}

cairo_surface_t *X11Display::surfaceFor(xcb_window_t id, int width, int height) {
    cairo_surface_t *surface = cairo_xcb_surface_create(connection_, id, visual_, width, height);
    if (!device_ && cairo_surface_get_device(surface)) device_ = cairo_device_reference(cairo_surface_get_device(surface));
    return surface;
}

Point X11Display::toXScreen(Point p, double height) const {
    return {p.x, double(screen_->height_in_pixels) - p.y - height};
}

NativeWindow *X11Display::findNative(xcb_window_t id) {
    for (auto &[w, n] : windows_)
        if (n.id == id) return n.window.expired() ? nullptr : &n;
    return nullptr;
}

void X11Display::objectDidChange(Object &object, std::string_view property) {
    if (!connection_) return;
    if (auto *w = dynamic_cast<Window *>(&object)) {
        if (property == "visible" || property == "frame" || property == "title" || property == "keyWindow" ||
            property == "attachedSheet" || property == "styleMask" || property == "minSize" || property == "maxSize" ||
            property == "contentMinSize" || property == "contentMaxSize" || property == "miniaturized" ||
            property == "level" || property == "transparentRegion")
            allDirty_ = true;  // windows are synced in the same pass
        dirty_.push_back(w);
    } else if (auto *v = dynamic_cast<View *>(&object)) {
        if (dynamic_cast<StatusBarButton *>(v)) statusDirty_ = true;
        if (auto w = v->window()) dirty_.push_back(w.get());
    } else if (dynamic_cast<Menu *>(&object) || dynamic_cast<MenuItem *>(&object)) {
        if (!popUp_) return;  // an open pop-up is painted in every pass
    } else if (dynamic_cast<StatusItem *>(&object)) {
        statusDirty_ = true;
    } else if (dynamic_cast<Application *>(&object) && property == "applicationIconImage") {
        for (auto &[w, n] : windows_)
            if (n.id && !n.window.expired() && !isOverrideRedirect(*n.window.lock())) setWindowIcon(n);
        xcb_flush(connection_);
        return;
    } else if (dynamic_cast<Pasteboard *>(&object)) {
        // Taken in the pass after this turn, once the copy has written its items.
        if (&object != Pasteboard::general().get()) return;
    } else if (auto *drag = dynamic_cast<DraggingSession *>(&object)) {
        // The image follows the pointer at once, not with the next paint.
        if (!dragImage_)
            dragImage_ = std::make_unique<X11DragImage>(connection_, *screen_, [this](xcb_window_t id, int width, int height) {
                return surfaceFor(id, width, height);
            });
        dragImage_->update(*drag);
        return;
    } else {
        allDirty_ = true;  // the application's appearance, activation, hiding ...
    }
    scheduleWork();
}

void X11Display::ringBell() {
    if (!checkConnection()) return;
    // The bell belongs to the key window, so a desktop's visual bell flashes that one.
    xcb_window_t window = XCB_NONE;
    if (auto key = Application::shared().keyWindow()) window = nativeWindow(*key);
    if (hasXkb_)
        xcb_xkb_bell(connection_, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_ID_DFLT_XI_CLASS, XCB_XKB_ID_DFLT_XI_ID, 0, 0, 0, 0, 0,
                     XCB_NONE, window);
    else
        xcb_bell(connection_, 0);
    xcb_flush(connection_);
}

void X11Display::scheduleWork() {
    if (workScheduled_) return;
    workScheduled_ = true;
    std::weak_ptr<X11Display> weak = weak_from_this();
    // Damage is coalesced: one pass per run-loop turn.
    foundation::DispatchQueue::main().async([weak] {
        if (auto self = weak.lock()) self->paintPending();
    });
}

void X11Display::paintPending() {
    workScheduled_ = false;
    if (!checkConnection()) return;
    bool all = allDirty_;
    allDirty_ = false;
    auto dirty = std::move(dirty_);
    dirty_.clear();
    if (all) syncWindows();
    for (auto &[w, n] : windows_) {
        if (!n.mapped) continue;
        bool wanted = all || std::find(dirty.begin(), dirty.end(), w) != dirty.end();
        if (wanted) paint(n);
    }
    if (all || statusDirty_) {
        statusDirty_ = false;
        setUpStatusItems();
        for (auto &sni : notifierItems_) sni->refresh();
        trayIcons_->paintAll();
    }
    takeClipboardIfChanged();
    if (popUp_) paintMenu();
    askForFrameAnswer();
    xcb_flush(connection_);
    processEvents();
    scheduleAnimationFrame();
}

void X11Display::scheduleAnimationFrame() {
    if (!connection_) return;
    const double now = foundation::uptime();
    const auto next = nextAnimationFrame(now);
    if (!next) {
        if (frameTimer_) frameTimer_->invalidate();
        frameTimer_.reset();
        return;
    }
    const double due = std::max(*next, lastAnimationFrame_ + kAnimationFrameInterval * (lastFrameReshapedOnly_ ? 2 : 1));
    if (frameTimer_ && frameTimer_->isValid() && frameTimerDue_ <= due) return;
    if (frameTimer_) frameTimer_->invalidate();
    frameTimerDue_ = due;
    std::weak_ptr<X11Display> weak = weak_from_this();
    // Common modes: animations go on while a menu tracks or a modal window runs.
    frameTimer_ = foundation::Timer::scheduled(std::max(0.0, due - now), false, [weak](foundation::Timer &) {
        auto self = weak.lock();
        if (!self || !self->connection_) return;
        self->frameTimer_.reset();
        self->lastAnimationFrame_ = foundation::uptime();
        self->paintAnimationFrame(advanceAnimationFrame(self->lastAnimationFrame_));
        self->scheduleAnimationFrame();
    }, foundation::commonModes());
}

void X11Display::paintAnimationFrame(const std::vector<AnimationDamage> &damage) {
    if (!checkConnection()) return;
    lastFrameReshapedOnly_ = !damage.empty() && std::all_of(damage.begin(), damage.end(), [](const AnimationDamage &d) {
        return dynamic_cast<SeeThroughWindow *>(d.window.get()) != nullptr;
    });
    for (const auto &d : damage) {
        auto it = windows_.find(d.window.get());
        if (it == windows_.end() || !it->second.mapped) continue;
        // A window waiting for a whole paint gets it in the pass after this turn.
        if (allDirty_ || std::find(dirty_.begin(), dirty_.end(), d.window.get()) != dirty_.end()) continue;
        // A view moving over a see-through area takes its own pixels with it.
        NativeWindow &n = it->second;
        const bool seeThrough = dynamic_cast<SeeThroughWindow *>(d.window.get()) != nullptr;
        if (seeThrough) cutHoles(*d.window, n);
        paintArea(n, d.rect);
        if (seeThrough) {
            if (n.drawnAfterReshape.size() >= 8) n.drawnAfterReshape.erase(n.drawnAfterReshape.begin());
            n.drawnAfterReshape.push_back({std::floor(d.rect.minX()), std::floor(double(n.height) - d.rect.maxY()),
                                           std::ceil(d.rect.width()) + 1, std::ceil(d.rect.height()) + 1});
        }
    }
    askForFrameAnswer();
    xcb_flush(connection_);
}

void X11Display::paintArea(NativeWindow &n, const Rect &area) {
    auto w = n.window.lock();
    if (!w || !n.surface) return;
    // The window was laid out for its last whole paint, and animations move nothing in the
    // layout: only the area is drawn, into an image of its size, and only it is sent.
    const Rect frame = w->frame();
    const double contentHeight = w->contentRectForFrameRect(frame).height();
    const double top = frame.height() - contentHeight;  // the title bar in the frame's image
    const int fw = std::max(1, int(std::lround(frame.width()))), fh = std::max(1, int(std::lround(frame.height())));
    const int x0 = std::clamp(int(std::floor(area.minX())), 0, fw), x1 = std::clamp(int(std::ceil(area.maxX())), 0, fw);
    const int y0 = std::clamp(int(std::floor(top + contentHeight - area.maxY())), 0, fh);
    const int y1 = std::clamp(int(std::ceil(top + contentHeight - area.minY())), 0, fh);
    if (x1 <= x0 || y1 <= y0) return;
    const Rect pixels{double(x0), double(y0), double(x1 - x0), double(y1 - y0)};
    CairoGraphicsContext image(x1 - x0, y1 - y0);
    image.translate(-x0, -y0);
    drawWindowArea(*w, image, pixels);
    // The client window shows the frame's image below the title bar the window manager draws.
    const double clientTop = frame.height() - w->clientRectForFrameRect(frame).height();
    showImage(n, *w, image, {pixels.minX(), pixels.minY() - clientTop, pixels.width(), pixels.height()});
    auto *surface = static_cast<cairo_surface_t *>(image.surface());
    cairo_surface_flush(surface);
    n.sent.keepArea(cairo_image_surface_get_data(surface), cairo_image_surface_get_stride(surface), {x0, y0, x1 - x0, y1 - y0});
    if (n.exposed) ++n.painted;
}

void X11Display::showImage(NativeWindow &n, Window &w, CairoGraphicsContext &image, const Rect &place) {
    cairo_t *cr = cairo_create(n.surface);
    cairo_rectangle(cr, place.minX(), place.minY(), place.width(), place.height());
    cairo_clip(cr);
    // The X window has no alpha: what the drawing left transparent or translucent shows the
    // window's background, opaque, not black.
    ColorComponents background = w.backgroundColor().resolved(w.effectiveAppearance());
    if (background.alpha < 1) background = Color::windowBackgroundColor().resolved(w.effectiveAppearance());
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgb(cr, background.red, background.green, background.blue);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_set_source_surface(cr, static_cast<cairo_surface_t *>(image.surface()), place.minX(), place.minY());
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(n.surface);
}

void X11Display::syncWindows() {
    auto windows = Application::shared().windows();
    // Forget windows that are gone.
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (it->second.window.expired()) {
            destroyNative(it->second);
            it = windows_.erase(it);
        } else {
            ++it;
        }
    }
    // Parents before their sheets, so a sheet can name its parent.
    std::stable_sort(windows.begin(), windows.end(), [](auto &a, auto &b) { return !a->isSheet() && b->isSheet(); });
    for (auto &w : windows) syncWindow(*w);
    // A window made key takes the input focus (once: the user may click elsewhere afterwards),
    // as soon as the server shows it: a window not yet viewable cannot take it, so one just
    // mapped takes it at its first exposure.
    auto key = Application::shared().keyWindow();
    if (!key) focused_ = nullptr;
    if (key && key.get() != focused_ && !popUp_) focusWhenShown(*key);
}

NativeWindow *X11Display::shownNative(const Window &w) {
    auto it = windows_.find(&w);
    // (A minimised window is no place for the keyboard: asking to focus it would show it again.)
    return it != windows_.end() && it->second.mapped && it->second.exposed && !it->second.iconic ? &it->second : nullptr;
}

bool X11Display::focusWhenShown(Window &w, bool raise) {
    auto *n = shownNative(w);
    if (!n) return false;
    if (raise) {
        // Above the window clicked (a window manager restacks it in its own layer).
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(connection_, n->id, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    }
    activateNative(*n);
    focused_ = &w;
    return true;
}

void X11Display::activateNative(NativeWindow &n) {
    xcb_client_message_event_t m = {};
    m.response_type = XCB_CLIENT_MESSAGE;
    m.format = 32;
    m.window = n.id;
    m.type = atom("_NET_ACTIVE_WINDOW");
    m.data.data32[0] = 1;  // from an application
    m.data.data32[1] = lastInputTime_;
    m.data.data32[2] = focused_ ? nativeWindow(*focused_) : 0;
    xcb_send_event(connection_, 0, screen_->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&m));
    xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_PARENT, n.id, XCB_CURRENT_TIME);
}

void X11Display::bringModalForward(Window &modal) {
    Application::shared().beep();
    modal.makeKeyAndOrderFront();
    focusWhenShown(modal, true);
    xcb_flush(connection_);
}

xcb_window_t X11Display::ownerFor(Window &w) {
    if (auto parent = w.sheetParent()) {
        // A window manager keeps a dialog right above its owner, in the owner's layer or its own:
        // while a window of the application floats (a console), a sheet is owned by it so that
        // it comes above it too.
        for (auto &other : Application::shared().orderedWindows())
            if (other.get() != &w && other->isVisible() && other->level() >= WindowLevel::Floating &&
                other->level() < WindowLevel::PopUpMenu && nativeWindow(*other))
                return nativeWindow(*other);
        return nativeWindow(*parent);
    }
    if (!dynamic_cast<Panel *>(&w) && w.level() != WindowLevel::ModalPanel && Application::shared().modalWindow().get() != &w)
        return 0;
    // Over the main window while it is shown, else over the window in front that can be main
    // (a modal window that made itself main goes over the window in front).
    auto main = Application::shared().mainWindow();
    if (!main || main.get() == &w || !main->isVisible()) {
        main = nullptr;
        for (auto &other : Application::shared().orderedWindows())
            if (other.get() != &w && nativeWindow(*other) && other->canBecomeMainWindow()) {
                main = other;
                break;
            }
    }
    return main ? nativeWindow(*main) : 0;
}

void X11Display::createNative(Window &w, NativeWindow &n) {
    n.geometry = placeClient(w, n);
    n.width = n.geometry.width;
    n.height = n.geometry.height;
    Point origin{double(n.geometry.x), double(n.geometry.y)};
    n.id = xcb_generate_id(connection_);
    bool popUp = isOverrideRedirect(w);
    std::uint32_t events = XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_BUTTON_PRESS |
                           XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_ENTER_WINDOW |
                           XCB_EVENT_MASK_LEAVE_WINDOW | XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                           XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_PROPERTY_CHANGE;
    std::uint32_t values[] = {screen_->white_pixel, popUp ? 1u : 0u, events};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, n.id, screen_->root, std::int16_t(origin.x), std::int16_t(origin.y),
                      std::uint16_t(n.width), std::uint16_t(n.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    selectSmoothScrolling(n.id);
    xcb_atom_t protocols[] = {atom("WM_DELETE_WINDOW")};
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, n.id, atom("WM_PROTOCOLS"), XCB_ATOM_ATOM, 32, 1, protocols);
    const char wmClass[] = "tallowgate\0Tallowgate";
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, n.id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof wmClass, wmClass);
    std::uint32_t pid = std::uint32_t(::getpid());
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, n.id, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);

    // It takes the keyboard when focused (a window manager that reads no hint may not focus it).
    std::uint32_t wmHints[9] = {1 | 2, 1, 1};  // flags: input, state; input: yes; state: normal
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, n.id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, wmHints);
    if (!popUp) {
        setWindowManagerHints(w, n);
        setWindowIcon(n);
    }
    n.states = statesForWindow(w);
    applyWindowStates(connection_, screen_->root, n.id, false, n.states, {}, atomLookup());
    // Files dragged from other programs may be dropped on it.
    if (!popUp) xdnd_->advertise(n.id);
    n.surface = surfaceFor(n.id, n.width, n.height);
    setSizeHints(w, n);
}

// What the window manager may do with the window and draws around it, as its style says: its
// type (sheets and application-modal windows are dialogs over their owner, other panels
// utilities) and the Motif hints, which most window managers follow for the buttons they offer
// (openbox keeps a minimise button on every window and takes the size hints for the rest).
void X11Display::setWindowManagerHints(Window &w, NativeWindow &n) {
    const unsigned style = w.styleMask();
    n.styleMask = style;
    xcb_atom_t type = atom("_NET_WM_WINDOW_TYPE_NORMAL");
    if (w.sheetParent() || w.level() == WindowLevel::ModalPanel || Application::shared().modalWindow().get() == &w)
        type = atom("_NET_WM_WINDOW_TYPE_DIALOG");
    else if (dynamic_cast<Panel *>(&w))
        type = atom("_NET_WM_WINDOW_TYPE_UTILITY");
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, n.id, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &type);
    enum : std::uint32_t { Functions = 1, Decorations = 2 };
    enum : std::uint32_t { Resize = 2, Move = 4, Minimize = 8, Maximize = 16, Close = 32 };
    enum : std::uint32_t { Border = 2, ResizeHandle = 4, Title = 8, Menu = 16, MinimizeButton = 32, MaximizeButton = 64 };
    std::uint32_t functions = Move, decorations = 0;
    // A window without a title bar (a popover's panel) gets no decoration from the window manager.
    if (style & WindowStyle::Titled) decorations = Border | Title | Menu;
    if (style & WindowStyle::Resizable) {
        functions |= Resize | Maximize;
        if (decorations) decorations |= ResizeHandle | MaximizeButton;
    }
    if (style & WindowStyle::Miniaturizable) {
        functions |= Minimize;
        if (decorations) decorations |= MinimizeButton;
    }
    if (style & WindowStyle::Closable) functions |= Close;
    std::uint32_t motif[5] = {Functions | Decorations, functions, decorations, 0, 0};
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, n.id, atom("_MOTIF_WM_HINTS"), atom("_MOTIF_WM_HINTS"), 32, 5, motif);
}

// The window manager minimised the window (its title-bar button, a task bar) or showed it again.
// A window its style does not let minimise, iconified all the same (openbox offers it on every
// window), comes back, unless it went with the window it belongs to; another is miniaturized
// as if the application had asked, and deminiaturized when it is shown again.
void X11Display::windowManagerStateChanged(NativeWindow &n) {
    auto w = n.window.lock();
    if (!w || !n.mapped) return;
    auto *reply = xcb_get_property_reply(connection_, xcb_get_property(connection_, 0, n.id, atom("WM_STATE"), atom("WM_STATE"), 0, 1),
                                         nullptr);
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply) < 4) {
        std::free(reply);
        return;
    }
    const bool iconic = *static_cast<std::uint32_t *>(xcb_get_property_value(reply)) == 3;  // IconicState
    std::free(reply);
    const bool minimisable = (w->styleMask() & WindowStyle::Miniaturizable) != 0;
    if (iconic && !minimisable && !ownerFor(*w)) {
        xcb_map_window(connection_, n.id);  // mapping an iconic window asks for it to be shown again
        return;
    }
    // A sheet or panel minimised with its window follows that window.
    if (!minimisable || iconic == n.iconic) return;
    n.iconic = iconic;
    if (iconic)
        w->miniaturize();
    else
        w->deminiaturize();
}

void X11Display::setSizeHints(Window &w, NativeWindow &n) {
    // WM_NORMAL_HINTS: flags, x, y, width, height, min, max, increments, aspects, base, gravity.
    std::uint32_t hints[18] = {};
    enum : std::uint32_t { USPosition = 1, PPosition = 4, PMinSize = 16, PMaxSize = 32, PWinGravity = 512 };
    Size min = w.contentMinSize(), max = w.contentMaxSize();
    if (!(w.styleMask() & WindowStyle::Resizable)) min = max = {double(n.width), double(n.height)};
    // Static gravity: the window manager puts the client where we ask and its decoration around it.
    hints[0] = USPosition | PPosition | PMinSize | PMaxSize | PWinGravity;
    hints[17] = 10;
    hints[5] = std::uint32_t(std::max(1.0, min.width));
    hints[6] = std::uint32_t(std::max(1.0, min.height));
    hints[7] = std::uint32_t(std::clamp(max.width, 1.0, 32767.0));
    hints[8] = std::uint32_t(std::clamp(max.height, 1.0, 32767.0));
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, n.id, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
}

// The window's see-through areas are cut out of what it shows and of where it takes the pointer:
// the windows beneath show there (to the eye and to a capture of the screen) and take the clicks.
void X11Display::cutHoles(Window &w, NativeWindow &n) {
    auto *seeThrough = dynamic_cast<SeeThroughWindow *>(&w);
    if (!hasShape_ || (!seeThrough && n.holes.empty())) return;
    std::vector<xcb_rectangle_t> holes;
    for (const Rect &r : seeThrough ? seeThrough->effectiveTransparentRegion() : std::vector<Rect>{}) {
        // Window coordinates (bottom-left origin) to the client's pixels (top-left, below the title bar).
        double x0 = std::max(0.0, std::round(r.minX())), x1 = std::min(double(n.width), std::round(r.maxX()));
        double y0 = std::max(0.0, std::round(n.height - r.maxY())), y1 = std::min(double(n.height), std::round(n.height - r.minY()));
        if (x1 > x0 && y1 > y0)
            holes.push_back({std::int16_t(x0), std::int16_t(y0), std::uint16_t(x1 - x0), std::uint16_t(y1 - y0)});
    }
    auto same = [](const xcb_rectangle_t &a, const xcb_rectangle_t &b) {
        return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
    };
    if (std::equal(holes.begin(), holes.end(), n.holes.begin(), n.holes.end(), same)) return;
    for (xcb_shape_kind_t kind : {XCB_SHAPE_SK_BOUNDING, XCB_SHAPE_SK_INPUT}) {
        if (holes.empty()) {
            xcb_shape_mask(connection_, XCB_SHAPE_SO_SET, kind, n.id, 0, 0, XCB_NONE);  // the plain rectangle again
            continue;
        }
        // Large enough for any size the window takes later; the holes are cut from it.
        xcb_rectangle_t whole{0, 0, 32767, 32767};
        xcb_shape_rectangles(connection_, XCB_SHAPE_SO_SET, kind, XCB_CLIP_ORDERING_UNSORTED, n.id, 0, 0, 1, &whole);
        xcb_shape_rectangles(connection_, XCB_SHAPE_SO_SUBTRACT, kind, XCB_CLIP_ORDERING_UNSORTED, n.id, 0, 0,
                             std::uint32_t(holes.size()), holes.data());
    }
    n.holes = std::move(holes);
}

void X11Display::setWindowIcon(const NativeWindow &n) {
    auto icon = Application::shared().applicationIconImage();
    if (icon != windowIconImage_) {
        windowIconImage_ = icon;
        windowIcon_ = icon ? windowIconProperty(*icon) : std::vector<std::uint32_t>{};
    }
    if (windowIcon_.empty())
        xcb_delete_property(connection_, n.id, atom("_NET_WM_ICON"));
    else
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, n.id, atom("_NET_WM_ICON"), XCB_ATOM_CARDINAL, 32,
                            std::uint32_t(windowIcon_.size()), windowIcon_.data());
}

void X11Display::setTitle(NativeWindow &n, const std::string &title) {
    n.title = title;
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, n.id, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        std::uint32_t(title.size()), title.data());
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, n.id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        std::uint32_t(title.size()), title.data());
}

void X11Display::destroyNative(NativeWindow &n) {
    if (n.surface) cairo_surface_destroy(n.surface);
    n.surface = nullptr;
    if (n.id) inputMethod_.forget(n.id);
    if (n.id) xcb_destroy_window(connection_, n.id);
    if (n.id && cursors_) cursors_->forget(n.id);
    n.id = 0;
    n.mapped = false;
}

void X11Display::syncWindow(Window &w) {
    auto it = windows_.find(&w);
    bool show = w.isVisible() && !w.isMiniaturized() && !Application::shared().isHidden();
    if (it == windows_.end()) {
        if (!show) return;
        // A window shown where it was made, at the screen's corner (no place of its own): a panel
        // or modal window over the window it belongs to, another centred on the pointer's screen.
        if (w.frame().origin == Point{0, 0} && !w.isSheet() && !isOverrideRedirect(w)) placeOverOwningWindow(w);
        NativeWindow n;
        n.window = w.sharedAs<Window>();
        createNative(w, n);
        it = windows_.emplace(&w, n).first;
    }
    NativeWindow &n = it->second;
    if (const std::string title = titleBarText(w); n.title != title) setTitle(n, title);
    // A frame set by the application moves and resizes the client window.
    ClientGeometry g = clientGeometryForFrame(w, w.frame(), n.extents, screen_->height_in_pixels);
    if (g != n.geometry) {
        g = placeClient(w, n);
        n.geometry = g;
        std::uint32_t values[] = {std::uint32_t(std::int32_t(g.x)), std::uint32_t(std::int32_t(g.y)), std::uint32_t(g.width),
                                  std::uint32_t(g.height)};
        xcb_configure_window(connection_, n.id,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    }
    if (g.width != n.width || g.height != n.height) {
        n.width = g.width;
        n.height = g.height;
        cairo_xcb_surface_set_size(n.surface, n.width, n.height);
        setSizeHints(w, n);
    } else if (w.styleMask() != n.styleMask && !isOverrideRedirect(w)) {
        setSizeHints(w, n);  // resizable or not from now on
    }
    if (w.styleMask() != n.styleMask && !isOverrideRedirect(w)) setWindowManagerHints(w, n);
    cutHoles(w, n);
    if (WindowStates states = statesForWindow(w); states != n.states) {
        applyWindowStates(connection_, screen_->root, n.id, n.mapped, states, n.states, atomLookup());
        n.states = states;
    }
    if (show && !n.mapped) {
        // A window manager forgets a withdrawn window's states, owner and place: every map
        // says them again, so a window shown again is as above and as placed as the first time.
        if (xcb_window_t owner = ownerFor(w))
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, n.id, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32, 1, &owner);
        else
            xcb_delete_property(connection_, n.id, XCB_ATOM_WM_TRANSIENT_FOR);
        n.states = statesForWindow(w);
        applyWindowStates(connection_, screen_->root, n.id, false, n.states, {}, atomLookup());
        if (!isOverrideRedirect(w)) setWindowManagerHints(w, n);  // a sheet or a modal run now, maybe not before
        std::uint32_t place[] = {std::uint32_t(std::int32_t(n.geometry.x)), std::uint32_t(std::int32_t(n.geometry.y)),
                                 std::uint32_t(n.geometry.width), std::uint32_t(n.geometry.height)};
        xcb_configure_window(connection_, n.id,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, place);
        xcb_map_window(connection_, n.id);
        n.mapped = true;
    } else if (show && n.mapped && n.iconic) {
        // Deminiaturized or ordered front while the window manager shows it minimised: mapping
        // it again asks for it to be shown.
        xcb_map_window(connection_, n.id);
    } else if (!show && n.mapped && !(n.iconic && w.isVisible() && w.isMiniaturized() && !Application::shared().isHidden())) {
        // (One the window manager minimised stays its icon.)
        xcb_unmap_window(connection_, n.id);
        n.mapped = false;
        n.exposed = false;
        n.sent.forget();
        n.iconic = false;
    }
}

void X11Display::paint(NativeWindow &n, bool whole) {
    auto w = n.window.lock();
    if (!w || !n.surface) return;
    // What the preparation and the drawing change (layout, the table rows and scrollers they
    // place again each time) is drawn in this frame, so it leaves no damage behind.
    const size_t damaged = dirty_.size();
    prepareWindowForDrawing(*w);
    Rect frame = w->frame();
    Rect client = w->clientRectForFrameRect(frame);
    int fw = std::max(1, int(std::lround(frame.width()))), fh = std::max(1, int(std::lround(frame.height())));
    CairoGraphicsContext image(fw, fh);
    drawWindow(*w, image);
    dirty_.erase(std::remove(dirty_.begin() + std::ptrdiff_t(damaged), dirty_.end(), w.get()), dirty_.end());
    // The window manager draws the title bar: the content and the toolbar's band are shown.
    double titlebar = frame.height() - client.height();
    auto *surface = static_cast<cairo_surface_t *>(image.surface());
    cairo_surface_flush(surface);
    const unsigned char *pixels = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const int top = int(std::lround(titlebar));
    // Only what changed since the last frame, while the server still shows that frame whole
    // (exposed, and the native window no larger than the image).
    std::vector<display::PixelArea> areas;
    const bool partial = !whole && n.exposed && !n.sent.empty() && top >= 0 && n.width <= fw && n.height + top <= fh;
    if (partial) areas = n.sent.changes(pixels, stride, fw, fh);
    n.sent.keep(pixels, stride, fw, fh);
    if (!partial) {
        // All of the native window, should it be larger than the frame for a moment.
        showImage(n, *w, image, {0, -titlebar, double(std::max(fw, n.width)), std::max(double(fh), n.height + titlebar)});
    } else {
        for (auto area : areas) {
            // Rows of the title bar's band are not in the client window.
            const int from = std::max(area.y, top);
            if (from >= area.y + area.height) continue;
            area = {area.x, from, area.width, area.y + area.height - from};
            // The area alone goes to the server, in an image of its own size.
            CairoGraphicsContext piece(area.width, area.height);
            auto *target = static_cast<cairo_surface_t *>(piece.surface());
            cairo_t *cr = cairo_create(target);
            cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
            cairo_set_source_surface(cr, surface, -area.x, -area.y);
            cairo_paint(cr);
            cairo_destroy(cr);
            showImage(n, *w, piece, {double(area.x), double(area.y - top), double(area.width), double(area.height)});
        }
        if (areas.empty()) {
            noteWindowDrawn(*w);
            followCaret(n);
            return;
        }
    }
    // A paint before the server shows the window is lost: only later ones are frames.
    if (n.exposed) ++n.painted;
    noteWindowDrawn(*w);
    followCaret(n);
}

void X11Display::askForFrameAnswer() {
    // One question at a time: frames painted meanwhile are asked about once it is answered.
    if (frameAnswer_ || !connection_) return;
    bool unasked = false;
    for (auto &[w, n] : windows_)
        if (n.asked != n.painted) {
            n.asked = n.painted;
            unasked = true;
        }
    // The server handles a client's requests in order: its answer comes after the paints.
    if (unasked) frameAnswer_ = xcb_get_input_focus(connection_).sequence;
}

void X11Display::readFrameAnswer() {
    if (!frameAnswer_) return;
    void *reply = nullptr;
    xcb_generic_error_t *error = nullptr;
    if (!xcb_poll_for_reply(connection_, *frameAnswer_, &reply, &error)) return;
    std::free(reply);
    std::free(error);
    frameAnswer_.reset();
    for (auto &[w, n] : windows_) n.shown = n.asked;
    askForFrameAnswer();
    if (frameAnswer_) xcb_flush(connection_);
}

bool X11Display::isShowingLatestFrame(const Window &window) const {
    auto it = windows_.find(&window);
    if (it == windows_.end()) return false;
    const NativeWindow &n = it->second;
    bool damaged = allDirty_ || std::find(dirty_.begin(), dirty_.end(), &window) != dirty_.end();
    return n.exposed && n.painted > 0 && n.shown == n.painted && !damaged;
}

bool X11Display::readEvents() {
    if (!checkConnection()) return false;
    bool any = false;
    while (xcb_generic_event_t *event = xcb_poll_for_event(connection_)) {
        pending_.emplace_back(event, &std::free);
        any = true;
    }
    // Reading events took in what the server sent, the answer about frames too.
    readFrameAnswer();
    return any;
}

void X11Display::handlePending() {
    // Handling an event may run a nested loop (a menu tracks, a modal window runs): events read
    // meanwhile are handled there, from the same queue.
    while (connection_) {
        // Requests answered meanwhile (the input method's) may have read events into xcb's queue,
        // where the socket no longer shows them.
        if (pending_.empty()) {
            xcb_generic_event_t *queued = xcb_poll_for_queued_event(connection_);
            if (!queued) break;
            pending_.emplace_back(queued, &std::free);
        }
        auto event = std::move(pending_.front());
        pending_.pop_front();
        handle(event.get());
    }
    if (connection_) {
        askForFrameAnswer();
        xcb_flush(connection_);
    }
    checkConnection();
}

void X11Display::processEvents() {
    readEvents();
    handlePending();
}

void X11Display::handle(xcb_generic_event_t *event) {
    std::uint8_t type = event->response_type & 0x7f;
    if (inputMethod_.filter(event)) return;
    if (xdnd_ && xdnd_->handle(event)) return;
    switch (trayIcons_->handle(event)) {
    case X11TrayIcons::Change::TrayAppeared: trayAppeared(); return;
    case X11TrayIcons::Change::TrayVanished: trayVanished(); return;
    case X11TrayIcons::Change::Handled: return;
    case X11TrayIcons::Change::None: break;
    }
    if (keyboard_.firstEvent() && type == keyboard_.firstEvent()) {
        keyboard_.handleXkbEvent(event);
        return;
    }
    if (xfixesEvent_ && type == xfixesEvent_ + XCB_XFIXES_SELECTION_NOTIFY) {
        // Events come in the server's order: the last one tells who owns the clipboard now.
        auto *e = reinterpret_cast<xcb_xfixes_selection_notify_event_t *>(event);
        if (e->selection != atom("CLIPBOARD")) return;
        ownsClipboard_ = e->owner == clipboardOwner_;
        if (e->owner != XCB_NONE && e->owner != clipboardOwner_) readForeignClipboard(e->selection_timestamp);
        return;
    }
    if (randrEvent_ && type == randrEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
        readScreens();
        if (auto d = Application::shared().delegate()) d->applicationDidChangeScreenParameters();
        return;
    }
    if (type == XCB_GE_GENERIC && xinputOpcode_ && reinterpret_cast<xcb_ge_generic_event_t *>(event)->extension == xinputOpcode_) {
        const auto xiType = reinterpret_cast<xcb_ge_generic_event_t *>(event)->event_type;
        if (xiType == XCB_INPUT_MOTION) handleSmoothMotion(reinterpret_cast<xcb_input_motion_event_t *>(event));
        if (xiType == XCB_INPUT_HIERARCHY) {
            // A pointer came or went: its valuators, and the windows' selection of them, anew.
            readScrollDevices();
            for (auto &[window, n] : windows_)
                if (n.id) selectSmoothScrolling(n.id);
        }
        return;
    }
    switch (type) {
    case 0: break;  // an error of a request on a window that went away: nothing to do
    case XCB_EXPOSE: {
        auto *e = reinterpret_cast<xcb_expose_event_t *>(event);
        if (popUp_ && e->window == popUp_->id) {
            if (e->count == 0) paintMenu();
        } else if (tip_.id && e->window == tip_.id) {
            if (e->count == 0) paintToolTip();
        } else if (auto *n = findNative(e->window)) {
            const bool first = !n->exposed;
            n->exposed = true;
            const Rect asked{double(e->x), double(e->y), double(e->width), double(e->height)};
            n->exposedArea = n->exposedArea ? n->exposedArea->unionWith(asked) : asked;
            if (e->count == 0) {
                const Rect area = *n->exposedArea;
                n->exposedArea.reset();
                // A window the server showed whole before gets back just what it lost (a band a
                // shape change uncovers, where another window was); the first expose, or one of
                // a window waiting for a whole paint anyway, draws it whole.
                auto w = n->window.lock();
                const bool waiting = allDirty_ || std::find(dirty_.begin(), dirty_.end(), w.get()) != dirty_.end();
                const bool drawnAlready = std::any_of(n->drawnAfterReshape.begin(), n->drawnAfterReshape.end(), [&](const Rect &r) {
                    return r.minX() <= area.minX() && r.minY() <= area.minY() && r.maxX() >= area.maxX() && r.maxY() >= area.maxY();
                });
                n->drawnAfterReshape.clear();
                if (first || waiting || !w)
                    paint(*n, true);
                else if (!drawnAlready)
                    paintArea(*n, {area.minX(), double(n->height) - area.maxY(), area.width(), area.height()});
            }
            // Viewable now: a key window waiting for the keyboard takes it.
            if (auto w = n->window.lock(); first && w && w == Application::shared().keyWindow() && focused_ != w.get() && !popUp_)
                focusWhenShown(*w);
        }
        break;
    }
    case XCB_BUTTON_PRESS: handleButton(reinterpret_cast<xcb_button_press_event_t *>(event), true); break;
    case XCB_BUTTON_RELEASE: handleButton(reinterpret_cast<xcb_button_press_event_t *>(event), false); break;
    case XCB_MOTION_NOTIFY: handleMotion(reinterpret_cast<xcb_motion_notify_event_t *>(event)); break;
    case XCB_ENTER_NOTIFY:
    case XCB_LEAVE_NOTIFY: {
        auto *e = reinterpret_cast<xcb_enter_notify_event_t *>(event);
        auto *n = findNative(e->event);
        if (!n) break;
        auto w = n->window.lock();
        Point p{double(e->event_x), double(n->height - e->event_y)};
        if (type == XCB_LEAVE_NOTIFY) hideToolTip();
        // The scroll valuators may have moved over other windows: their next positions start anew.
        if (type == XCB_ENTER_NOTIFY) smoothScroll_.resetPositions();
        Application::shared().sendEvent(Event::mouse(type == XCB_ENTER_NOTIFY ? EventType::MouseEntered : EventType::MouseExited,
                                                     p, w, 0, X11Keyboard::modifiersFromState(e->state)));
        break;
    }
    case XCB_KEY_PRESS: handleKey(reinterpret_cast<xcb_key_press_event_t *>(event)); break;
    case XCB_FOCUS_IN: {
        auto *e = reinterpret_cast<xcb_focus_in_event_t *>(event);
        if (e->mode == XCB_NOTIFY_MODE_GRAB || e->mode == XCB_NOTIFY_MODE_UNGRAB) break;
        if (auto *n = findNative(e->event)) {
            auto w = n->window.lock();
            // A focus that comes after the window was ordered out (its unmap still on the way)
            // neither makes it key again nor activates the application.
            if (!w || !w->isVisible() || !n->mapped) break;
            // A window under a sheet or an application-modal window passes the keyboard on to it.
            if (auto modal = blockedByModal(*w))
                if (auto *shown = shownNative(*modal)) {
                    xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_PARENT, shown->id, XCB_CURRENT_TIME);
                    break;
                }
            focused_ = w.get();
            inputMethod_.focusIn(n->id);
            if (!w->isKeyWindow() && w->canBecomeKeyWindow()) w->makeKeyWindow();
            // The window the user brought forward is the main one again: the dialogs it opens next
            // are its own, not those of a window above it that was main before (a scanner).
            if (!w->isMainWindow() && w->canBecomeMainWindow()) w->makeMainWindow();
            if (!Application::shared().isActive()) Application::shared().activate();
        }
        break;
    }
    case XCB_FOCUS_OUT: {
        auto *e = reinterpret_cast<xcb_focus_out_event_t *>(event);
        if (e->mode == XCB_NOTIFY_MODE_GRAB || e->mode == XCB_NOTIFY_MODE_UNGRAB || e->detail == XCB_NOTIFY_DETAIL_INFERIOR) break;
        if (findNative(e->event)) {
            inputMethod_.focusOut(e->event);
            focusLeftWindow();
        }
        break;
    }
    case XCB_CONFIGURE_NOTIFY: {
        auto *e = reinterpret_cast<xcb_configure_notify_event_t *>(event);
        // Only our own windows: the root's and other clients' configurations are not ours to take.
        if (auto *n = findNative(e->window); n && e->event == e->window) windowConfigured(*n, e);
        break;
    }
    case XCB_CLIENT_MESSAGE: handleClientMessage(reinterpret_cast<xcb_client_message_event_t *>(event)); break;
    case XCB_SELECTION_REQUEST: handleSelectionRequest(reinterpret_cast<xcb_selection_request_event_t *>(event)); break;
    case XCB_SELECTION_CLEAR: ownsClipboard_ = false; break;
    case XCB_SELECTION_NOTIFY: handleSelectionNotify(reinterpret_cast<xcb_selection_notify_event_t *>(event)); break;
    case XCB_PROPERTY_NOTIFY: {
        auto *e = reinterpret_cast<xcb_property_notify_event_t *>(event);
        if (e->window == screen_->root && e->atom == atom("_NET_WORKAREA")) {
            readScreens();
        } else if (e->window == screen_->root && e->atom == atom("_NET_CURRENT_DESKTOP")) {
            foundation::NotificationCenter::defaultCenter().post(kActiveSpaceDidChangeNotification, nullptr);
        } else if (auto *n = findNative(e->window); n && e->atom == atom("WM_STATE") && e->state == XCB_PROPERTY_NEW_VALUE) {
            windowManagerStateChanged(*n);
        } else if (auto *n = findNative(e->window); n && e->atom == atom("_NET_FRAME_EXTENTS")) {
            // The decoration of a withdrawn window goes with it; the one it had comes back with it.
            if (!n->mapped) break;
            const bool first = !n->extents.known;
            n->extents = readFrameExtents(connection_, n->id, e->atom);
            if (auto w = n->window.lock()) {
                if (first && n->extents.known && !n->movedFromOutside) {
                    // The decoration's first size, as the window manager takes the window on: the
                    // frame stays where the application put it (a saved frame comes back where it
                    // was left) and the client moves inside it.
                    syncWindow(*w);
                } else {
                    // The decoration changed: the same client area now stands for another frame.
                    w->setFrame(frameForClientGeometry(*w, n->geometry, n->extents, screen_->height_in_pixels));
                }
            }
        }
        break;
    }
    default: break;  // events we do not use
    }
}

void X11Display::handleButton(xcb_button_press_event_t *e, bool press) {
    hideToolTip();
    lastInputTime_ = e->time;
    if (popUp_) {
        menuPointer(e->root_x, e->root_y, !press, press);
        return;
    }
    if (auto item = trayIcons_->itemFor(e->event)) {
        // A tray icon: a left click runs the item (its menu opens at the pointer), a right click
        // opens the menu.
        if (press || (e->detail != 1 && e->detail != 3)) return;
        nextMenuPosition_ = Point{double(e->root_x), double(e->root_y)};
        if (e->detail == 1 || item->menu()) item->click();
        nextMenuPosition_.reset();
        return;
    }
    auto *n = findNative(e->event);
    if (!n) return;
    auto w = n->window.lock();
    Point p{double(e->event_x), double(n->height - e->event_y)};
    setMouseLocation(w->convertPointToScreen(p));
    if (auto modal = blockedByModal(*w)) {
        // The sheet or modal window keeps the input; a click elsewhere beeps and brings it forward.
        if (press && e->detail <= 3) bringModalForward(*modal);
        return;
    }
    if (backgroundMove_ || (press && e->detail == 1 && startsBackgroundMove(*w, p))) {
        if (press) backgroundMove_ = BackgroundMove{w, e->root_x, e->root_y, w->frame().origin};
        else if (e->detail == 1) backgroundMove_.reset();
        return;
    }
    unsigned modifiers = X11Keyboard::modifiersFromState(e->state);
    if (e->detail >= 4 && e->detail <= 7) {
        // A notch the server emulated from valuators already scrolled smoothly is dropped.
        if (!press || !smoothScroll_.takesWheelButton(e->detail)) return;
        double dx = e->detail == 6 ? 1 : e->detail == 7 ? -1 : 0, dy = e->detail == 4 ? 1 : e->detail == 5 ? -1 : 0;
        Application::shared().sendEvent(Event::scroll(p, dx, dy, w, false));
        return;
    }
    if (press) {
        bool again = e->detail == lastPressButton_ && e->event == lastPressWindow_ && e->time - lastPressTime_ <= kDoubleClickMs &&
                     std::abs(e->event_x - lastPressX_) <= kDoubleClickSlop && std::abs(e->event_y - lastPressY_) <= kDoubleClickSlop;
        clickCount_ = again ? clickCount_ + 1 : 1;
        lastPressButton_ = e->detail;
        lastPressWindow_ = e->event;
        lastPressTime_ = e->time;
        lastPressX_ = e->event_x;
        lastPressY_ = e->event_y;
        if (!w->isKeyWindow() && w->canBecomeKeyWindow()) w->makeKeyAndOrderFront();
    }
    EventType type;
    switch (e->detail) {
    case 1: type = press ? EventType::LeftMouseDown : EventType::LeftMouseUp; break;
    case 3: type = press ? EventType::RightMouseDown : EventType::RightMouseUp; break;
    default: type = press ? EventType::OtherMouseDown : EventType::OtherMouseUp; break;
    }
    Event event = Event::mouse(type, p, w, clickCount_, modifiers);
    event.buttonNumber = e->detail == 1 ? 0 : e->detail == 3 ? 1 : 2;
    Application::shared().sendEvent(event);
}

void X11Display::handleMotion(xcb_motion_notify_event_t *e) {
    lastInputTime_ = e->time;
    if (popUp_) {
        menuPointer(e->root_x, e->root_y, false, false, e->state & XCB_BUTTON_MASK_1);
        return;
    }
    if (backgroundMove_) {
        if (auto moved = backgroundMove_->window.lock())
            moved->setFrameOrigin({backgroundMove_->origin.x + (e->root_x - backgroundMove_->rootX),
                                   backgroundMove_->origin.y - (e->root_y - backgroundMove_->rootY)});
        return;
    }
    auto *n = findNative(e->event);
    if (!n) return;
    auto w = n->window.lock();
    Point p{double(e->event_x), double(n->height - e->event_y)};
    setMouseLocation(w->convertPointToScreen(p));
    if (blockedByModal(*w)) return;
    bool dragging = e->state & XCB_BUTTON_MASK_1;
    if (dragging) hideToolTip();
    else pointerRests(w, p, e->root_x, e->root_y);
    const xcb_window_t id = n->id;
    Application::shared().sendEvent(Event::mouse(dragging ? EventType::LeftMouseDragged : EventType::MouseMoved, p, w,
                                                 dragging ? clickCount_ : 0, X11Keyboard::modifiersFromState(e->state)));
    // The pointer's shape follows the views under it (a drag keeps the shape it started with).
    if (!dragging && cursors_ && findNative(id)) cursors_->show(id, cursorAtPoint(*w, p));
}

void X11Display::handleKey(xcb_key_press_event_t *e) {
    hideToolTip();
    lastInputTime_ = e->time;
    // Keys for a view that takes text go through the input method, which sends back what it
    // does not use.
    if (!popUp_) {
        auto *n = findNative(e->event);
        auto w = n ? n->window.lock() : nullptr;
        if (w && !blockedByModal(*w) && textInputView(*w) && inputMethod_.forwardKey(e)) return;
    }
    handleKeyPress(e);
}

void X11Display::commitInput(xcb_window_t id, const std::string &text) {
    auto *n = findNative(id);
    auto w = n ? n->window.lock() : nullptr;
    if (!w || blockedByModal(*w)) return;
    composingView_.reset();
    if (auto view = textInputView(*w)) {
        commitText(*view, text);
    } else {
        Application::shared().sendEvent(Event::key(EventType::KeyDown, text, 0, 0, w, text));
    }
}

void X11Display::showComposition(xcb_window_t id, const std::string &text, size_t caretByte) {
    auto *n = findNative(id);
    auto w = n ? n->window.lock() : nullptr;
    auto view = w ? textInputView(*w) : nullptr;
    if (auto old = composingView_.lock(); old && old != view) unmarkText(*old);
    composingView_.reset();
    if (!view) return;
    if (text.empty()) {
        unmarkText(*view);
        return;
    }
    setMarkedText(*view, text, foundation::text::utf16OffsetForUTF8(text, std::min(caretByte, text.size())));
    composingView_ = view;
}

void X11Display::followCaret(NativeWindow &n) {
    auto w = n.window.lock();
    if (!w || w.get() != focused_) return;
    auto view = textInputView(*w);
    if (auto composing = composingView_.lock(); composing && composing != view) {
        inputMethod_.reset(n.id);
        composingView_.reset();
    }
    if (auto caret = textInputCaretRect(*w))
        inputMethod_.setSpot(n.id, int(std::lround(caret->minX())), int(std::lround(n.height - caret->minY())));
}

namespace {
double fromFixed(xcb_input_fp3232_t v) { return double(v.integral) + double(v.frac) / 4294967296.0; }
double fromFixed(xcb_input_fp1616_t v) { return double(v) / 65536.0; }
}  // namespace

void X11Display::setUpSmoothScrolling() {
    const xcb_query_extension_reply_t *xinput = xcb_get_extension_data(connection_, &xcb_input_id);
    if (!xinput || !xinput->present) return;
    auto *version = xcb_input_xi_query_version_reply(connection_, xcb_input_xi_query_version(connection_, 2, 2), nullptr);
    const bool smooth = version && (version->major_version > 2 || (version->major_version == 2 && version->minor_version >= 1));
    std::free(version);
    if (!smooth) return;
    xinputOpcode_ = xinput->major_opcode;
    // Pointers plugged in or out change the devices scrolled with.
    struct {
        xcb_input_event_mask_t head;
        std::uint32_t mask;
    } hierarchy{{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_HIERARCHY};
    xcb_input_xi_select_events(connection_, screen_->root, 1, &hierarchy.head);
    readScrollDevices();
}

void X11Display::readScrollDevices() {
    smoothScroll_.forgetDevices();
    auto *reply = xcb_input_xi_query_device_reply(connection_, xcb_input_xi_query_device(connection_, XCB_INPUT_DEVICE_ALL), nullptr);
    if (!reply) return;
    for (auto it = xcb_input_xi_query_device_infos_iterator(reply); it.rem; xcb_input_xi_device_info_next(&it)) {
        const xcb_input_xi_device_info_t *info = it.data;
        if (info->type != XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER || !info->enabled) continue;
        std::vector<ScrollAxis> axes;
        for (auto c = xcb_input_xi_device_info_classes_iterator(info); c.rem; xcb_input_device_class_next(&c)) {
            if (c.data->type != XCB_INPUT_DEVICE_CLASS_TYPE_SCROLL) continue;
            const auto *scroll = reinterpret_cast<const xcb_input_scroll_class_t *>(c.data);
            axes.push_back({scroll->number, scroll->scroll_type == XCB_INPUT_SCROLL_TYPE_HORIZONTAL, fromFixed(scroll->increment)});
        }
        smoothScroll_.setDevice(info->deviceid, std::move(axes));
    }
    std::free(reply);
}

void X11Display::selectSmoothScrolling(xcb_window_t id) {
    if (!xinputOpcode_) return;
    // Motions of each pointer that scrolls smoothly, from the device itself: the core pointer's
    // own events (the core motion and buttons this display reads) stay as they are.
    const std::vector<int> devices = smoothScroll_.devices();
    if (devices.empty()) return;
    struct Mask {
        xcb_input_event_mask_t head;
        std::uint32_t mask;
    };
    std::vector<Mask> masks;
    for (int device : devices) masks.push_back({{xcb_input_device_id_t(device), 1}, XCB_INPUT_XI_EVENT_MASK_MOTION});
    xcb_input_xi_select_events(connection_, id, std::uint16_t(masks.size()), &masks.front().head);
}

void X11Display::handleSmoothMotion(const xcb_input_motion_event_t *e) {
    auto *event = const_cast<xcb_input_motion_event_t *>(e);
    const std::uint32_t *mask = xcb_input_button_press_valuator_mask(event);
    const int words = xcb_input_button_press_valuator_mask_length(event);
    const xcb_input_fp3232_t *value = xcb_input_button_press_axisvalues(event);
    const int count = xcb_input_button_press_axisvalues_length(event);
    std::vector<std::pair<int, double>> values;
    for (int bit = 0; bit < words * 32 && int(values.size()) < count; ++bit)
        if (mask[bit / 32] & (1u << (bit % 32))) values.emplace_back(bit, fromFixed(value[values.size()]));
    // The positions are followed even while the scroll goes nowhere, so the next one is a change.
    auto notches = smoothScroll_.motion(e->sourceid, values);
    if (!notches || popUp_ || backgroundMove_) return;
    auto *n = findNative(e->event);
    auto w = n ? n->window.lock() : nullptr;
    if (!w || blockedByModal(*w)) return;
    lastInputTime_ = e->time;
    hideToolTip();
    const Point p{fromFixed(e->event_x), n->height - fromFixed(e->event_y)};
    Application::shared().sendEvent(Event::scroll(p, notches->dx, notches->dy, w, false));
}

void X11Display::handleKeyPress(xcb_key_press_event_t *e) {
    auto input = keyboard_.press(e->detail, e->state);
    if (!input) return;
    if (popUp_) {
        menuKey(*input);
        return;
    }
    auto *n = findNative(e->event);
    std::shared_ptr<Window> w = n ? n->window.lock() : Application::shared().keyWindow();
    if (!w) return;
    // Keys typed while a modal window runs are its keys, wherever the focus went.
    if (auto modal = blockedByModal(*w)) w = modal;
    Application::shared().sendEvent(Event::key(EventType::KeyDown, input->characters, input->keyCode, input->modifiers, w,
                                               input->charactersIgnoringModifiers));
}

void X11Display::windowConfigured(NativeWindow &n, xcb_configure_notify_event_t *e) {
    auto w = n.window.lock();
    // A withdrawn window is moved about by the window manager letting it go; that is no move of
    // the window's: it shows where its frame says next time.
    if (!w || !n.mapped) return;
    // A window manager's synthetic notice has root coordinates; a real one those in the parent
    // (the decoration's frame once the client is reparented): ask the server where it is.
    ClientGeometry g{e->x, e->y, e->width, e->height};
    if (!(e->response_type & 0x80) && !rootPosition(connection_, n.id, screen_->root, g.x, g.y)) return;
    g.width = std::clamp(g.width, 1, kMostWindowPixels);
    g.height = std::clamp(g.height, 1, kMostWindowPixels);
    if (g == n.geometry) return;
    n.geometry = g;
    n.movedFromOutside = true;
    if (g.width != n.width || g.height != n.height) {
        n.width = g.width;
        n.height = g.height;
        cairo_xcb_surface_set_size(n.surface, n.width, n.height);
    }
    // Reports did-move and did-resize; the frame now matches, so nothing is sent back.
    w->setFrame(frameForClientGeometry(*w, g, n.extents, screen_->height_in_pixels));
    if (n.mapped) paint(n, true);
}

ClientGeometry X11Display::placeClient(Window &w, NativeWindow &n) {
    const int rootHeight = screen_->height_in_pixels;
    Rect frame = w.frame();
    ClientGeometry asked = clientGeometryForFrame(w, frame, n.extents, rootHeight);
    auto screen = Screen::forRect(frame);
    if (!screen || isOverrideRedirect(w)) return asked;
    Rect visible = screen->visibleFrame();
    Rect area{visible.minX(), rootHeight - visible.maxY(), visible.width(), visible.height()};
    ClientGeometry g = keepOnArea(asked, n.extents, int(std::lround(decorationTop(w, frame, n.extents))), area);
    if (g != asked) {
        n.geometry = g;  // what the frame now follows, so the change is not sent back
        w.setFrame(frameForClientGeometry(w, g, n.extents, rootHeight));
    }
    return g;
}

std::shared_ptr<Window> X11Display::blockedByModal(const Window &w) const {
    // A window with a sheet takes no input of its own: its innermost sheet has it.
    if (auto sheet = w.attachedSheet(); sheet && sheet->isVisible()) {
        while (auto inner = sheet->attachedSheet()) {
            if (!inner->isVisible()) break;
            sheet = inner;
        }
        return sheet;
    }
    auto modal = Application::shared().modalWindow();
    if (!modal || modal.get() == &w || !modal->isVisible()) return nullptr;
    // Every titled window waits for an application-modal one, whatever its level; lists, tips
    // and popovers without a title bar stay usable (the modal window's own open over it).
    if (!(w.styleMask() & WindowStyle::Titled)) return nullptr;
    for (auto parent = w.sheetParent(); parent; parent = parent->sheetParent())
        if (parent == modal) return nullptr;
    if (auto *panel = dynamic_cast<const Panel *>(&w); panel && panel->worksWhenModal()) return nullptr;
    return modal;
}

bool X11Display::startsBackgroundMove(Window &w, Point p) const {
    if (!w.isMovableByWindowBackground() || !w.contentView() || w.standardWindowButtonAt(p)) return false;
    auto hit = w.contentView()->hitTest(p);
    if (!hit) return true;
    // A label that cannot be selected is part of the background.
    const auto field = std::dynamic_pointer_cast<TextField>(hit);
    const bool label = field && !field->isEditable() && !field->isSelectable();
    if (!label && (std::dynamic_pointer_cast<Control>(hit) || hit->acceptsFirstResponder())) return false;
    // A view that recognises clicks or drags, or sits in one that does, takes the press.
    for (auto v = hit; v; v = v->superview())
        if (!gestureRecognizers(*v).empty()) return false;
    return true;
}

void X11Display::focusLeftWindow() {
    auto *reply = xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
    if (!reply) return;
    xcb_window_t focus = reply->focus;
    std::free(reply);
    if (findNative(focus) || (popUp_ && focus == popUp_->id)) return;
    // A window of ours just shown as key takes the focus once the server shows it: the focus
    // left the window it replaces (hidden as a lock hides it), not the application.
    if (auto key = Application::shared().keyWindow(); key && key.get() != focused_) {
        auto it = windows_.find(key.get());
        if (it != windows_.end() && it->second.mapped && !it->second.exposed) return;
    }
    // The user went to another application: transient popovers close as on a click outside.
    Popover::clickOutside(nullptr);
    if (Application::shared().isActive()) Application::shared().deactivate();
}

void X11Display::handleClientMessage(xcb_client_message_event_t *e) {
    if (e->format != 32) return;
    if (e->type == atom("WM_PROTOCOLS") && e->data.data32[0] == atom("WM_DELETE_WINDOW")) {
        if (auto *n = findNative(e->window)) {
            auto w = n->window.lock();
            if (auto modal = blockedByModal(*w)) {
                bringModalForward(*modal);
                return;
            }
            // The close box: the window asks its delegate and closes (or stays). A window shown
            // without a title bar (a popover's panel) closes as its owner says.
            if (w->styleMask() & WindowStyle::Closable)
                w->performClose();
            else if (!(w->styleMask() & WindowStyle::Titled))
                w->close();
        }
    }
}

// --- Tool tips

namespace {
// A tip shows one line per line of its text, in the small system font.
Font toolTipFont() { return Font::systemFont(12); }
std::vector<std::string> toolTipLines(const std::string &text) {
    std::vector<std::string> lines;
    for (size_t start = 0;;) {
        size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return lines;
        start = end + 1;
    }
}
}  // namespace

std::string X11Display::toolTipAt(Window &w, Point point) {
    auto root = w.contentView();
    if (!root) return {};
    for (auto v = root->hitTest(point); v; v = v->superview())
        if (!v->toolTip().empty()) return v->toolTip();
    return {};
}

void X11Display::pointerRests(const std::shared_ptr<Window> &w, Point point, int rootX, int rootY) {
    if (tip_.id && toolTipAt(*w, point) != tip_.text) hideToolTip();
    if (tip_.id) return;
    tip_.window = w;
    tip_.point = point;
    tip_.rootX = rootX;
    tip_.rootY = rootY;
    if (tip_.timer) tip_.timer->invalidate();
    std::weak_ptr<X11Display> weak = weak_from_this();
    tip_.timer = foundation::Timer::scheduled(kToolTipDelay, false, [weak](foundation::Timer &) {
        if (auto self = weak.lock(); self && self->isConnected()) self->showToolTip();
    }, foundation::commonModes());
}

void X11Display::showToolTip() {
    auto w = tip_.window.lock();
    if (!w || !w->isVisible() || popUp_ || tip_.id) return;
    const std::string text = toolTipAt(*w, tip_.point);
    if (text.empty()) return;
    const Font font = toolTipFont();
    const std::vector<std::string> lines = toolTipLines(text);
    const double lh = std::ceil(TextMetrics::shared().lineHeight(font));
    double widest = 0;
    for (auto &line : lines) widest = std::max(widest, TextMetrics::shared().lineWidth(line, font));
    const int width = std::min(int(std::ceil(widest)) + 12, int(screen_->width_in_pixels));
    const int height = int(lh * double(lines.size())) + 8;
    // Below and right of the pointer, kept on the screen.
    const int x = std::clamp(tip_.rootX + 4, 0, std::max(0, screen_->width_in_pixels - width));
    int y = tip_.rootY + 20;
    if (y + height > screen_->height_in_pixels) y = std::max(0, tip_.rootY - 8 - height);
    tip_.id = xcb_generate_id(connection_);
    tip_.text = text;
    std::uint32_t values[] = {screen_->white_pixel, 1, XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, tip_.id, screen_->root, std::int16_t(x), std::int16_t(y),
                      std::uint16_t(width), std::uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_atom_t type = atom("_NET_WM_WINDOW_TYPE_TOOLTIP");
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, tip_.id, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &type);
    tip_.width = width;
    tip_.height = height;
    xcb_map_window(connection_, tip_.id);
    paintToolTip();
    xcb_flush(connection_);
}

void X11Display::paintToolTip() {
    if (!tip_.id) return;
    const Font font = toolTipFont();
    const double lh = std::ceil(TextMetrics::shared().lineHeight(font));
    const int width = tip_.width, height = tip_.height;
    const std::vector<std::string> lines = toolTipLines(tip_.text);
    CairoGraphicsContext ctx(width, height);
    const Appearance appearance = Application::shared().effectiveAppearance();
    ctx.setAppearance(appearance);
    ctx.setFillColor(appearance.isDark() ? Color::white(0.22) : Color::white(0.98));
    ctx.fillRect({0, 0, double(width), double(height)});
    ctx.setStrokeColor(Color::separatorColor());
    ctx.setLineWidth(1);
    ctx.strokeRect({0.5, 0.5, width - 1.0, height - 1.0});
    for (size_t i = 0; i < lines.size(); ++i)
        ctx.drawText(lines[i], {6, 4 + lh * double(i), width - 12.0, lh}, {font, Color::labelColor()});
    cairo_surface_t *surface = surfaceFor(tip_.id, width, height);
    cairo_t *cr = cairo_create(surface);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, static_cast<cairo_surface_t *>(ctx.surface()), 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
}

void X11Display::hideToolTip() {
    if (tip_.timer) tip_.timer->invalidate();
    tip_.timer.reset();
    if (!tip_.id) return;
    xcb_destroy_window(connection_, tip_.id);
    tip_.id = 0;
    tip_.text.clear();
    xcb_flush(connection_);
}

// --- Pop-up menus

bool X11Display::openMenu(Menu &menu) {
    if (!connection_ || popUp_) return false;
    hideToolTip();
    PopUpMenu p;
    p.menu = menu.sharedAs<Menu>();
    layOutMenu(p, menu);

    // Where its top-left goes: the place of a status-item request; the asked place in the view
    // it was popped up in, or on the screen when popped up without a view; else the pointer
    // (a view that is not on the display).
    Point where;
    auto view = menu.lastPopUpView();
    if (nextMenuPosition_) {
        where = *nextMenuPosition_;
        nextMenuPosition_.reset();
    } else if (view && view->window() && nativeWindow(*view->window())) {
        auto w = view->window();
        Point inWindow = view->convertPointTo(menu.lastPopUpLocation(), nullptr);
        Point screen = w->convertPointToScreen(inWindow);
        where = toXScreen(screen);
    } else if (!view) {
        where = toXScreen(menu.lastPopUpLocation());
    } else {
        auto c = xcb_query_pointer(connection_, screen_->root);
        if (auto *reply = xcb_query_pointer_reply(connection_, c, nullptr)) {
            where = {double(reply->root_x), double(reply->root_y)};
            std::free(reply);
        }
    }
    int x = std::clamp(int(where.x), 0, std::max(0, screen_->width_in_pixels - p.width));
    int yTop = std::clamp(int(where.y), 0, std::max(0, screen_->height_in_pixels - p.height));

    p.id = xcb_generate_id(connection_);
    std::uint32_t values[] = {screen_->white_pixel, 1,
                              XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                  XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_KEY_PRESS};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, p.id, screen_->root, std::int16_t(x), std::int16_t(yTop),
                      std::uint16_t(p.width), std::uint16_t(p.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_atom_t type = atom("_NET_WM_WINDOW_TYPE_POPUP_MENU");
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, p.id, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &type);
    p.surface = surfaceFor(p.id, p.width, p.height);
    p.x = x;
    p.y = yTop;
    xcb_map_window(connection_, p.id);
    popUp_ = std::move(p);
    reportMenuFrame();
    // The row under the pointer as it opens: a release there (of the click that opened it) is no
    // choice.
    if (auto *pointer = xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, popUp_->id), nullptr)) {
        popUp_->openedRow = pointer->same_screen ? menuRowAt(pointer->win_x, pointer->win_y) : -1;
        std::free(pointer);
    }
    // The menu takes the keyboard and the pointer while it is open.
    xcb_grab_keyboard(connection_, 1, popUp_->id, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    xcb_grab_pointer(connection_, 1, popUp_->id,
                     XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION,
                     XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME);
    // A pop-up list opens with its chosen row highlighted, over the button.
    if (auto positioning = menu.positioningItem())
        if (auto it = std::find(popUp_->items.begin(), popUp_->items.end(), positioning); it != popUp_->items.end())
            highlightMenuRow(int(it - popUp_->items.begin()));
    paintMenu();
    xcb_flush(connection_);
    scheduleWork();  // handles what the pointer query may have queued
    return true;
}

void X11Display::paintMenu() {
    if (!popUp_ || !popUp_->surface) return;
    auto menu = popUp_->menu.lock();
    if (!menu || !menu->isTracking()) {
        closeMenu(nullptr);
        return;
    }
    PopUpMenu &p = *popUp_;
    CairoGraphicsContext ctx(p.width, p.height);
    Appearance appearance = Application::shared().effectiveAppearance();
    ctx.setAppearance(appearance);
    ctx.setFillColor(appearance.isDark() ? Color::white(0.17) : Color::white(0.96));
    ctx.fillRect({0, 0, double(p.width), double(p.height)});
    ctx.setStrokeColor(Color::separatorColor());
    ctx.setLineWidth(1);
    ctx.strokeRect({0.5, 0.5, p.width - 1.0, p.height - 1.0});
    Menu &shown = p.submenus.empty() ? *menu : *p.submenus.back();
    Font font = shown.font() ? *shown.font() : Font::menuFont();
    for (size_t i = 0; i < p.items.size(); ++i) {
        auto &item = p.items[i];
        double top = p.tops[i];
        if (item->isSeparatorItem()) {
            ctx.setStrokeColor(Color::separatorColor());
            ctx.strokeLine({6, top + kMenuSeparator / 2}, {p.width - 6.0, top + kMenuSeparator / 2});
            continue;
        }
        // An item with a view of its own shows that view, laid out in its host, as its row.
        if (auto &host = p.hosts[i]; host && host->contentView()) {
            prepareWindowForDrawing(*host);
            ctx.saveGState();
            ctx.translate(0, top);
            ctx.clipToRect({0, 0, double(p.width), host->contentView()->frame().height()});
            drawViewHierarchy(*host->contentView(), ctx);
            ctx.restoreGState();
            continue;
        }
        Rect row{4, top, p.width - 8.0, kMenuRow};
        bool highlighted = int(i) == p.highlighted;
        if (highlighted) {
            ctx.setFillColor(Color::controlAccentColor());
            ctx.fillRoundedRect(row, 4);
        }
        Color color = !item->isEnabled() ? Color::disabledControlTextColor()
                      : highlighted      ? Color::whiteColor()
                                         : Color::labelColor();
        double lh = std::ceil(TextMetrics::shared().lineHeight(font));
        double textTop = std::round(top + (kMenuRow - lh) / 2);
        const Menu::RowLayout layout = shown.rowLayout(*item, p.width);
        if (item->state() == ControlStateValue::On) ctx.drawText("\u2713", {layout.stateX, textTop, 14, lh}, {font, color});
        if (auto image = item->image()) {
            const double side = std::min(16.0, kMenuRow - 4);
            ctx.drawImage(*image, {layout.imageX, std::round(top + (kMenuRow - side) / 2), side, side},
                          image->isTemplate() ? std::optional<Color>(color) : std::nullopt);
        }
        TextStyle titleStyle{font, color};
        titleStyle.lineBreakMode = LineBreakMode::ByTruncatingTail;
        // Text and the images an attributed title holds, side by side.
        double x = layout.titleX;
        const double titleEnd = layout.titleX + layout.titleWidth;
        for (const auto &piece : item->titlePieces(font)) {
            if (x >= titleEnd) break;
            if (piece.attachment) {
                if (auto image = piece.attachment->image) {
                    const Size size = piece.attachment->bounds.isEmpty() ? image->size() : piece.attachment->bounds.size;
                    ctx.drawImage(*image, {x, std::round(top + (kMenuRow - size.height) / 2), size.width, size.height},
                                  image->isTemplate() ? std::optional<Color>(color) : std::nullopt);
                }
            } else {
                ctx.drawText(piece.text, {x, textTop, titleEnd - x, lh}, titleStyle);
            }
            x += piece.width;
        }
        if (std::string key = X11Keyboard::keyEquivalentLabel(*item); !key.empty()) {
            ctx.drawText(key, {layout.keyX, textTop, layout.keyWidth + 1, lh}, {font, color, TextAlignment::Right});
        } else if (item->hasSubmenu()) {
            ctx.drawText("\u25B8", {p.width - 20.0, textTop, 12, lh}, {font, color});
        }
    }
    cairo_t *cr = cairo_create(p.surface);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, static_cast<cairo_surface_t *>(ctx.surface()), 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(p.surface);
}

namespace {
// The first enabled, shown control in view's hierarchy (view itself first).
std::shared_ptr<Control> firstControlIn(const std::shared_ptr<View> &view) {
    if (!view || view->isHidden()) return nullptr;
    if (auto control = std::dynamic_pointer_cast<Control>(view); control && control->isEnabled() && !std::dynamic_pointer_cast<TableView>(view))
        return control;
    for (auto &sub : view->subviews())
        if (auto found = firstControlIn(sub)) return found;
    return nullptr;
}

// The view of host's hierarchy that has the keyboard, if any.
std::shared_ptr<View> keyViewOf(Window &host) {
    auto view = std::dynamic_pointer_cast<View>(host.firstResponder());
    return view && view->window().get() == &host ? view : nullptr;
}

// The first view of view's hierarchy that takes the keyboard.
std::shared_ptr<View> firstKeyViewIn(const std::shared_ptr<View> &view) {
    if (!view || view->isHidden()) return nullptr;
    if (view->acceptsFirstResponder()) return view;
    for (auto &sub : view->subviews())
        if (auto found = firstKeyViewIn(sub)) return found;
    return nullptr;
}
}  // namespace

void X11Display::activateItemView(int row, bool returnKey) {
    auto host = popUp_->hosts[size_t(row)];
    if (!host) return;
    std::shared_ptr<Control> control;
    if (auto table = std::dynamic_pointer_cast<TableView>(keyViewOf(*host))) {
        if (table->selectedRow() >= 0) control = firstControlIn(table->rowViewAtRow(table->selectedRow(), true));
        // Return chooses the row and closes: an unticked box is ticked, a ticked one stays (a
        // list never falls back to another control, that would undo what was just chosen).
        if (returnKey) {
            auto box = std::dynamic_pointer_cast<Button>(control);
            if (box && box->isCheckbox() && !box->isOn()) box->performClick();
            if (popUp_) closeMenu(nullptr);
            return;
        }
    } else {
        control = firstControlIn(host->contentView());
    }
    if (control) control->performClick();
    if (!popUp_) return;
    auto menu = popUp_->menu.lock();
    if (!menu || !menu->isTracking()) closeMenu(nullptr);
    else paintMenu();
}

void X11Display::focusItemView(int row, int step) {
    auto host = popUp_->hosts[size_t(row)];
    if (!host || keyViewOf(*host)) return;
    auto view = firstKeyViewIn(host->contentView());
    if (!view) return;
    host->makeFirstResponder(view);
    // A list entered with the keyboard starts at the end it was entered from.
    if (auto table = std::dynamic_pointer_cast<TableView>(view); table && table->numberOfRows() > 0 && table->selectedRow() < 0) {
        int first = step < 0 ? table->numberOfRows() - 1 : 0;
        table->selectRowIndexes({first});
        table->scrollRowToVisible(first);
    }
}

void X11Display::menuKey(const KeyInput &key) {
    PopUpMenu &p = *popUp_;
    auto selectable = [&](int i) { return !p.items[size_t(i)]->isSeparatorItem() && p.items[size_t(i)]->isEnabled(); };
    int count = int(p.items.size());
    // The arrows stop at the first and the last item (they do not wrap round).
    auto move = [&](int step) {
        for (int i = p.highlighted + step; i >= 0 && i < count; i += step) {
            if (selectable(i)) {
                highlightMenuRow(i);
                if (!popUp_) return;
                focusItemView(i, step);
                break;
            }
        }
        paintMenu();
    };
    // A highlighted row's view with the keyboard takes the keys: a list its arrows until its
    // last row (then the menu moves on), a field everything but Escape and Tab.
    if (p.highlighted >= 0 && p.hosts[size_t(p.highlighted)] && key.characters != Key::Escape && key.characters != Key::Tab) {
        auto &host = p.hosts[size_t(p.highlighted)];
        if (auto view = keyViewOf(*host)) {
            auto table = std::dynamic_pointer_cast<TableView>(view);
            const bool down = key.characters == Key::DownArrow, up = key.characters == Key::UpArrow;
            const bool atEdge = table && ((down && table->selectedRow() >= table->numberOfRows() - 1) || (up && table->selectedRow() <= 0));
            const bool toView = table ? (down || up) && !atEdge : !(down || up || key.characters == Key::Return);
            if (toView) {
                Application::shared().sendEvent(Event::key(EventType::KeyDown, key.characters, key.keyCode, key.modifiers, host,
                                                           key.charactersIgnoringModifiers));
                if (popUp_) paintMenu();
                return;
            }
        }
    }
    if (key.characters == Key::DownArrow || key.characters == Key::Tab) {
        if (p.highlighted < 0) p.highlighted = -1;
        move(1);
    } else if (key.characters == Key::UpArrow) {
        if (p.highlighted < 0) p.highlighted = count;
        move(-1);
    } else if ((key.characters == Key::Escape || key.characters == Key::LeftArrow) && !p.submenus.empty()) {
        showSubmenu(nullptr);
    } else if (key.characters == Key::Escape) {
        closeMenu(nullptr);
    } else if (key.characters == Key::Return || key.characters == Key::Enter || key.characters == " " ||
               key.characters == Key::RightArrow) {
        if (p.highlighted < 0 || !selectable(p.highlighted)) return;
        auto item = p.items[size_t(p.highlighted)];
        if (item->hasSubmenu())
            showSubmenu(item->submenu());
        else if (key.characters != Key::RightArrow && p.hosts[size_t(p.highlighted)])
            activateItemView(p.highlighted, key.characters != " ");
        else if (key.characters != Key::RightArrow)
            closeMenu(item);
    } else {
        // A letter moves to the next item whose title starts with it.
        for (int n = 1; n <= count; ++n) {
            int i = (std::max(p.highlighted, -1) + n) % count;
            const std::string title = p.items[size_t(i)]->displayTitle();
            if (selectable(i) && !title.empty() && key.charactersIgnoringModifiers.size() == 1 &&
                std::tolower(static_cast<unsigned char>(title[0])) ==
                    std::tolower(static_cast<unsigned char>(key.charactersIgnoringModifiers[0]))) {
                highlightMenuRow(i);
                paintMenu();
                break;
            }
        }
    }
}

int X11Display::menuRowAt(int x, int y) const {
    const PopUpMenu &p = *popUp_;
    if (x < 0 || y < 0 || x >= p.width || y >= p.height) return -1;
    for (size_t i = 0; i < p.items.size(); ++i) {
        auto view = p.hosts[i] ? p.hosts[i]->contentView() : nullptr;
        double h = p.items[i]->isSeparatorItem() ? kMenuSeparator : view ? view->frame().height() : kMenuRow;
        if (y >= p.tops[i] && y < p.tops[i] + h && !p.items[i]->isSeparatorItem() && p.items[i]->isEnabled()) return int(i);
    }
    return -1;
}

void X11Display::menuPointer(int rootX, int rootY, bool release, bool press, bool held) {
    PopUpMenu &p = *popUp_;
    // The menu has the pointer wherever it goes: where it is stays known (a window beside the
    // menu may ask).
    setMouseLocation({double(rootX), double(screen_->height_in_pixels - rootY)});
    auto c = xcb_translate_coordinates(connection_, screen_->root, p.id, std::int16_t(rootX), std::int16_t(rootY));
    xcb_translate_coordinates_reply_t *reply = xcb_translate_coordinates_reply(connection_, c, nullptr);
    if (!reply) return;
    int x = reply->dst_x, y = reply->dst_y;
    std::free(reply);
    bool inside = x >= 0 && y >= 0 && x < p.width && y < p.height;
    int row = menuRowAt(x, y);
    if (press && !inside) {
        closeMenu(nullptr);
        return;
    }
    if (press) p.pressed = true;
    if (p.openedRow == -2) p.openedRow = row;
    else if (row != p.openedRow) p.dragged = true;
    if (row != p.highlighted) {
        highlightMenuRow(row);
        if (!popUp_) return;
        paintMenu();
    }
    // A row with a view of its own: the pointer goes to its views through the host, as in a
    // window (the press, the drags and the release to the view that took the press).
    const int viewRow = p.pressedRow >= 0 ? p.pressedRow : row >= 0 && p.hosts[size_t(row)] ? row : -1;
    auto hostPoint = [&](int r) {
        auto &host = p.hosts[size_t(r)];
        double h = host->contentView()->frame().height();
        return Point{double(x), h - (y - p.tops[size_t(r)])};
    };
    if (p.pointerRow >= 0 && p.pointerRow != viewRow) {
        auto old = p.hosts[size_t(p.pointerRow)];
        p.pointerRow = -1;
        if (old) old->sendEvent(Event::mouse(EventType::MouseMoved, {-1e6, -1e6}, old, 0));  // exits its tracking areas
    }
    if (viewRow >= 0) {
        p.pointerRow = viewRow;
        auto host = p.hosts[size_t(viewRow)];
        EventType type = press     ? EventType::LeftMouseDown
                         : release ? EventType::LeftMouseUp
                         : held    ? EventType::LeftMouseDragged
                                   : EventType::MouseMoved;
        if (press) p.pressedRow = viewRow;
        if (release) p.pressedRow = -1;
        Application::shared().sendEvent(Event::mouse(type, hostPoint(viewRow), host, press || release ? 1 : 0));
        if (!popUp_) return;
        auto menu = popUp_->menu.lock();
        if (!menu || !menu->isTracking()) closeMenu(nullptr);
        else paintMenu();
        return;
    }
    if (release && row >= 0 && (p.pressed || p.dragged)) {
        auto item = p.items[size_t(row)];
        if (item->hasSubmenu())
            showSubmenu(item->submenu());
        else
            closeMenu(item);
    }
}

void X11Display::showSubmenu(const std::shared_ptr<Menu> &submenu) {
    PopUpMenu &p = *popUp_;
    auto root = p.menu.lock();
    if (!root) return;
    if (submenu) {
        submenu->update();
        p.submenus.push_back(submenu);
    } else if (!p.submenus.empty()) {
        p.submenus.pop_back();
    }
    Menu &shown = p.submenus.empty() ? *root : *p.submenus.back();
    layOutMenu(p, shown);
    std::uint32_t size[] = {std::uint32_t(p.width), std::uint32_t(p.height)};
    xcb_configure_window(connection_, p.id, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    cairo_xcb_surface_set_size(p.surface, p.width, p.height);
    reportMenuFrame();
    paintMenu();
    xcb_flush(connection_);
}

void X11Display::reportMenuFrame() {
    if (!popUp_) return;
    const PopUpMenu &p = *popUp_;
    if (auto menu = p.menu.lock()) {
        Point bottomLeft = toXScreen({double(p.x), double(p.y)}, p.height);
        menu->setFrameOnScreen({bottomLeft.x, bottomLeft.y, double(p.width), double(p.height)});
    }
}

void X11Display::highlightMenuRow(int row) {
    PopUpMenu &p = *popUp_;
    p.highlighted = row;
    // The menu shown (a submenu opened in place, else the menu itself) tells its delegate.
    auto shown = p.submenus.empty() ? p.menu.lock() : p.submenus.back();
    if (shown) shown->highlightItem(row >= 0 ? p.items[size_t(row)] : nullptr);
}

void X11Display::closeMenu(const std::shared_ptr<MenuItem> &chosen) {
    if (!popUp_) return;
    auto menu = popUp_->menu.lock();
    xcb_ungrab_keyboard(connection_, XCB_CURRENT_TIME);
    xcb_ungrab_pointer(connection_, XCB_CURRENT_TIME);
    if (popUp_->surface) cairo_surface_destroy(popUp_->surface);
    xcb_destroy_window(connection_, popUp_->id);
    unhostItemViews(*popUp_);
    popUp_.reset();
    // The chosen item's action runs before the server's requests to draw what the menu covered
    // are read: a long one would leave an empty patch there meanwhile. Our windows are drawn
    // now, after the menu's destruction in the request stream, so the server shows them there.
    const bool acting = chosen && menu && menu->isTracking();
    if (acting) repaintShownWindows();
    xcb_flush(connection_);
    if (!menu || !menu->isTracking()) return;
    if (chosen)
        menu->chooseItem(chosen);
    else
        menu->cancelTracking();
}

void X11Display::repaintShownWindows() {
    // Sent whole: what a closed menu covered is lost on the server, though nothing changed in
    // the windows' own drawing. Drawing lays views out, which may add or remove windows: the
    // list is taken first.
    std::vector<std::weak_ptr<Window>> shown;
    for (auto &[window, n] : windows_)
        if (n.mapped && n.exposed && !n.iconic) shown.push_back(n.window);
    for (auto &weak : shown) {
        auto w = weak.lock();
        auto it = w ? windows_.find(w.get()) : windows_.end();
        if (it != windows_.end() && it->second.mapped && it->second.exposed && !it->second.iconic) paint(it->second, true);
    }
}

// --- Status items

void X11Display::setUpStatusItems() {
    auto &items = StatusBar::system().items();
    bool added = false;
    for (auto &item : items) {
        if (!item->isVisible()) continue;
        bool known = std::any_of(knownItems_.begin(), knownItems_.end(), [&](auto &k) { return k.lock() == item; });
        if (known) continue;
        knownItems_.push_back(item);
        added = true;
        std::string error;
        if (auto sni = StatusNotifierItem::create(item, {}, &error)) {
            std::weak_ptr<X11Display> weak = weak_from_this();
            sni->onMenuPosition = [weak](int x, int y) {
                if (auto self = weak.lock()) self->nextMenuPosition_ = Point{double(x), double(y)};
            };
            // The watcher answers later. Without one at first the item goes to the tray; a watcher
            // that comes (or comes back) later takes it as well.
            ++awaitingHost_;
            std::weak_ptr<StatusItem> weakItem = item;
            sni->onHostChange = [weak, weakItem, answered = false](bool registered) mutable {
                auto self = weak.lock();
                if (!self || !self->isConnected()) return;
                const bool first = !answered;
                answered = true;
                if (first) --self->awaitingHost_;
                if (registered) {
                    self->statusHost_ = "StatusNotifierItem";
                    self->noteStatusItemVisible();
                } else if (auto item = weakItem.lock(); item && first) {
                    self->dockInTray(*item);
                    self->trayIcons_->paintAll();
                    xcb_flush(self->connection_);
                }
                if (first) self->logIfStatusItemInvisible();
            };
            notifierItems_.push_back(std::move(sni));
            continue;
        }
        dockInTray(*item);
    }
    if (added) logIfStatusItemInvisible();
}

void X11Display::logIfStatusItemInvisible() {
    if (awaitingHost_ == 0 && statusHost_.empty() && !invisibleLogged_ && (invisibleLogged_ = true))
        log("display: no StatusNotifierWatcher and no system tray; the status item is not visible (tgcli still works)");
}

void X11Display::dockInTray(StatusItem &item) {
    if (!trayIcons_->dock(item)) return;
    statusHost_ = "XEmbed";
    noteStatusItemVisible();
}

void X11Display::trayAppeared() {
    // The watcher shows the item already, or is still to answer (it then says where it goes).
    if (statusHost_ == "StatusNotifierItem" || awaitingHost_ > 0) return;
    for (auto &weak : knownItems_)
        if (auto item = weak.lock(); item && item->isVisible() && !trayIcons_->isDocked(*item)) dockInTray(*item);
    trayIcons_->paintAll();
    xcb_flush(connection_);
}

void X11Display::trayVanished() {
    if (statusHost_ == "XEmbed") {
        statusHost_.clear();
        log("display: the system tray went away; the status item waits for the next one");
        invisibleLogged_ = false;
        logIfStatusItemInvisible();
    }
    // A tray that took over at once (a restarted panel) gets the item again.
    if (trayManager(connection_, atomLookup()) != XCB_NONE) trayAppeared();
    xcb_flush(connection_);
}

void X11Display::noteStatusItemVisible() {
    if (!invisibleLogged_) return;
    invisibleLogged_ = false;
    log(LogLevel::Info, "display: the status item is visible now (" +
                            std::string(statusHost_ == "XEmbed" ? "system tray" : "StatusNotifierWatcher") + ")");
}

// --- Clipboard

// Every change of the clipboard's owner is told by XFixes, also when an application that keeps
// one owner window copies again: each is read. Without XFixes the owner is polled, which sees
// only a change of the owner window.
void X11Display::watchClipboardOwner() {
    const xcb_query_extension_reply_t *xfixes = xcb_get_extension_data(connection_, &xcb_xfixes_id);
    if (!xfixes || !xfixes->present) return;
    auto version = xcb_xfixes_query_version_reply(connection_, xcb_xfixes_query_version(connection_, 4, 0), nullptr);
    if (!version) return;
    std::free(version);
    xfixesEvent_ = xfixes->first_event;
    xcb_xfixes_select_selection_input(connection_, clipboardOwner_, atom("CLIPBOARD"),
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
    // What was copied before we came is read once.
    auto owner = xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, atom("CLIPBOARD")), nullptr);
    if (owner && owner->owner != XCB_NONE && owner->owner != clipboardOwner_) readForeignClipboard(XCB_CURRENT_TIME);
    std::free(owner);
}

// Asks the foreign owner for the clipboard's text; the answer arrives as a selection notify.
void X11Display::readForeignClipboard(xcb_timestamp_t time) {
    ownsClipboard_ = false;
    xcb_convert_selection(connection_, clipboardOwner_, atom("CLIPBOARD"), atom("UTF8_STRING"),
                          atom("TALLOWGATE_SELECTION"), time);
    xcb_flush(connection_);
}

void X11Display::takeClipboardIfChanged() {
    auto board = Pasteboard::general();
    if (board->changeCount() == clipboardChange_) {
        if (xfixesEvent_) return;
        // Text another application copied is read into the general pasteboard.
        auto c = xcb_get_selection_owner(connection_, atom("CLIPBOARD"));
        xcb_get_selection_owner_reply_t *reply = xcb_get_selection_owner_reply(connection_, c, nullptr);
        xcb_window_t owner = reply ? reply->owner : XCB_NONE;
        std::free(reply);
        if (owner != XCB_NONE && owner != clipboardOwner_ && owner != lastForeignOwner_) {
            lastForeignOwner_ = owner;
            readForeignClipboard(XCB_CURRENT_TIME);
        } else if (owner == XCB_NONE || owner == clipboardOwner_) {
            lastForeignOwner_ = 0;
        }
        return;
    }
    clipboardChange_ = board->changeCount();
    if (board->types().empty()) return;
    xcb_set_selection_owner(connection_, clipboardOwner_, atom("CLIPBOARD"), XCB_CURRENT_TIME);
    ownsClipboard_ = true;
}

void X11Display::handleSelectionRequest(xcb_selection_request_event_t *e) {
    xcb_selection_notify_event_t reply = {};
    reply.response_type = XCB_SELECTION_NOTIFY;
    reply.time = e->time;
    reply.requestor = e->requestor;
    reply.selection = e->selection;
    reply.target = e->target;
    reply.property = XCB_NONE;
    xcb_atom_t property = e->property == XCB_NONE ? e->target : e->property;
    auto board = Pasteboard::general();
    auto text = board->stringForType(kPasteboardTypeString);
    auto png = board->dataForType(kPasteboardTypePNG);
    // One change_property carries the whole answer; one longer than the server takes in a request
    // would end our connection, so such an answer is refused (the requestor gets no property).
    const std::size_t mostBytes = std::size_t(xcb_get_maximum_request_length(connection_)) * 4 - 24;
    if (text && text->size() > mostBytes) text.reset();
    if (png && png->size() > mostBytes) png.reset();
    if (e->selection == atom("CLIPBOARD") && ownsClipboard_) {
        if (e->target == atom("TARGETS")) {
            std::vector<xcb_atom_t> targets = {atom("TARGETS")};
            if (text)
                for (const char *t : {"UTF8_STRING", "text/plain", "text/plain;charset=utf-8", "STRING"}) targets.push_back(atom(t));
            if (png) targets.push_back(atom("image/png"));
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, e->requestor, property, XCB_ATOM_ATOM, 32,
                                std::uint32_t(targets.size()), targets.data());
            reply.property = property;
        } else if (text && (e->target == atom("UTF8_STRING") || e->target == atom("text/plain") ||
                            e->target == atom("text/plain;charset=utf-8") || e->target == XCB_ATOM_STRING)) {
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, e->requestor, property, e->target, 8,
                                std::uint32_t(text->size()), text->data());
            reply.property = property;
        } else if (png && e->target == atom("image/png")) {
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, e->requestor, property, e->target, 8,
                                std::uint32_t(png->size()), png->data());
            reply.property = property;
        }
    }
    xcb_send_event(connection_, 0, e->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&reply));
    xcb_flush(connection_);
}

void X11Display::handleSelectionNotify(xcb_selection_notify_event_t *e) {
    if (e->requestor != clipboardOwner_ || e->property == XCB_NONE) return;
    // At most 4 MB of text; larger (incremental) transfers are not read.
    auto c = xcb_get_property(connection_, 1, clipboardOwner_, e->property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20);
    xcb_get_property_reply_t *reply = xcb_get_property_reply(connection_, c, nullptr);
    if (!reply) return;
    if (reply->format == 8 && (reply->type == atom("UTF8_STRING") || reply->type == XCB_ATOM_STRING) && reply->bytes_after == 0) {
        std::string text(static_cast<const char *>(xcb_get_property_value(reply)), size_t(xcb_get_property_value_length(reply)));
        auto board = Pasteboard::general();
        board->clearContents();
        board->setString(text);
        clipboardChange_ = board->changeCount();
    }
    std::free(reply);
}

}  // namespace

std::shared_ptr<DisplayBackend> connectDisplay(const std::string &displayName) {
    std::string name = displayName;
    if (name.empty()) {
        const char *env = std::getenv("DISPLAY");
        if (!env || !*env) return nullptr;
        name = env;
    }
    if (auto existing = current().lock(); existing && existing->isConnected()) return existing;
    auto backend = std::make_shared<X11Display>();
    if (!backend->open(name)) return nullptr;
    current() = backend;
    // Screen readers see the windows the display shows (when the desktop runs an accessibility bus).
    accessibility::Bridge::start();
    return backend;
}

std::shared_ptr<DisplayBackend> currentDisplay() { return current().lock(); }

}  // namespace appkit::display

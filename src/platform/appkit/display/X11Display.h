#pragma once
// The X11 display backend's own declarations, shared by its files: X11Display.cpp (connection,
// painting, status items), X11DisplayWindows.cpp (native windows, stacking, focus),
// X11DisplayEvents.cpp (input and tool tips), X11DisplayMenus.cpp (pop-up menus) and
// X11DisplayClipboard.cpp (selections).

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
#include "platform/appkit/WindowTabs.h"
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
    // The tab group the window was shown for: the native window is the group's frame, which
    // shows whichever tab is selected (and stays when the tab it showed closes or is torn off).
    std::weak_ptr<WindowTabGroup> tabGroup;
    xcb_window_t id = 0;
    cairo_surface_t *surface = nullptr;
    int width = 0, height = 0;  // client size in pixels (content, toolbar band and tab strip)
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
    xcb_window_t owner = 0;  // the window it is transient for (WM_TRANSIENT_FOR), 0: none
    ClientGeometry geometry;  // as last asked for or reported by the server
    FrameExtents extents;     // the window manager's decoration
    bool movedFromOutside = false;  // the server reported a place or size we did not ask for
    WindowStates states;
    // The full-screen state last asked of the window manager until it shows it: its reports
    // from before the request say nothing of the window's wish.
    std::optional<bool> fullScreenAsked;
    unsigned styleMask = 0;  // as the window manager was last told it
    std::vector<xcb_rectangle_t> holes;  // the see-through areas cut out of it, client pixels
    std::vector<xcb_rectangle_t> drawnShape;  // a window not opaque: the runs of its drawing it keeps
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
std::shared_ptr<Window> hostItemView(const std::shared_ptr<View> &view, double width);

// Gives the views of p's rows back to their items (out of the hosts).
void unhostItemViews(PopUpMenu &p);

// Windows the window manager leaves alone: pop-up levels without a title bar (lists, tips). A
// titled window at such a level (a scanner over everything) stays movable: it is kept above
// others by the window manager instead.
inline bool isOverrideRedirect(const Window &w) { return w.level() >= WindowLevel::PopUpMenu && !(w.styleMask() & WindowStyle::Titled); }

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
    // Draws area (window coordinates) and sends it; with send false only keeps what it drew as
    // the frame the server has (an area the window's shape hides, which the server shows again,
    // with what it held, only when the shape takes it back).
    void paintArea(NativeWindow &n, const Rect &area, bool send = true);
    // Puts image (drawn for w) at place in n, over w's opaque background, clipped to place.
    void showImage(NativeWindow &n, Window &w, CairoGraphicsContext &image, const Rect &place);
    std::shared_ptr<foundation::Timer> frameTimer_;
    double frameTimerDue_ = 0, lastAnimationFrame_ = -1;
    // The last frame moved something only in see-through windows: each such frame reshapes its
    // window (and the server exposes the reshaped band), so they come at half the pace.
    bool lastFrameReshapedOnly_ = false;
    void syncWindows();
    // A tab group shows its selected tab in the native window of the tab it showed before.
    void passFramesToSelectedTabs();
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
    // The window manager changed n's _NET_WM_STATE: full screen entered or left by the user
    // reaches the window (a window that forbids it is taken out again).
    void windowManagerStatesChanged(NativeWindow &n);
    // Sends n the states w asks for now (those that differ from what the window manager was told).
    void updateWindowStates(Window &w, NativeWindow &n);
    // The desktop the window manager shows (_NET_CURRENT_DESKTOP; 0 when unknown).
    std::uint32_t currentDesktop();
    // The server's time now (a property change on a window of ours comes back with it); the
    // last input's time when the server does not answer.
    xcb_timestamp_t serverTimeNow();
    // The application asked to come forward (activated while none of its windows had the
    // keyboard): its next activation carries the server's time of that moment, not the time of
    // the last input it saw, so a window manager that prevents focus stealing lets it come.
    bool activationRequested_ = false;
    bool handlingFocusIn_ = false;
    void cutHoles(Window &w, NativeWindow &n);
    // The parts of area (window coordinates) that the holes cut out of n leave shown.
    std::vector<Rect> shownPartsOf(const NativeWindow &n, const Rect &area) const;
    // The parts of area that the holes hide.
    std::vector<Rect> hiddenPartsOf(const NativeWindow &n, const Rect &area) const;
    // Shapes a window that is not opaque to what its drawing (frame-sized pixels, the client
    // window starting top rows down) made opaque.
    void shapeToDrawing(NativeWindow &n, const unsigned char *pixels, int stride, int width, int height, int top);
    static constexpr unsigned kShapeOpaqueAlpha = 40;
    // Draws the window whole; sends all of it with whole (the server lost or never had its
    // content), else only the areas that differ from the last frame sent.
    void paint(NativeWindow &n, bool whole = false);
    void askForFrameAnswer();
    void readFrameAnswer();
    Point toXScreen(Point p, double height = 0) const;
    cairo_surface_t *surfaceFor(xcb_window_t id, int width, int height);
    NativeWindow *findNative(xcb_window_t id);
    void handle(xcb_generic_event_t *event);
    // Our native window id of a pointer event, nullptr when none: the pointer's place in it (x, y
    // from its top-left) goes to inWindow, in the window's coordinates, and becomes the mouse location.
    NativeWindow *notePointerOver(xcb_window_t id, std::int16_t x, std::int16_t y, Point &inWindow);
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
    // Makes n transient for owner (0: for none).
    void setOwner(NativeWindow &n, xcb_window_t owner);
    // True while id is the native window of one of our windows.
    bool ownsNative(xcb_window_t id) const;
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
    // PRIMARY: owned while the selection pasteboard holds text selected here; a middle click
    // in one of our windows waits for another owner's text (pendingMiddleClick_) before it goes
    // to the window, which pastes it.
    void takePrimaryIfChanged();
    void readForeignPrimary(Event middleClick, xcb_timestamp_t time);
    void deliverMiddleClick();
    // PRIMARY as another program gave it for a waiting middle click: text, or nothing to paste.
    void setForeignPrimary(const std::optional<std::string> &text);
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
    long primaryChange_ = -1;
    bool ownsPrimary_ = false;
    std::optional<Event> pendingMiddleClick_;
    std::shared_ptr<foundation::Timer> primaryTimer_;
    std::uint8_t xfixesEvent_ = 0;  // first XFixes event, 0 without the extension (the owner is polled)
    bool lostLogged_ = false;
};

}  // namespace appkit::display

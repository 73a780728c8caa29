#pragma once
// Windows and panels: frame, content, key and main state, first responder and key-view loop,
// sheets, delegate callbacks (also posted as notifications, object: the Window*).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/Appearance.h"
#include "platform/appkit/Color.h"
#include "platform/appkit/Event.h"
#include "platform/appkit/Geometry.h"

namespace appkit {

class Button;
class View;
class ViewController;
class WindowController;
class Toolbar;
class Screen;
class FieldEditor;
class LayoutEngine;
enum class WindowOrderingMode;

// Modal and sheet results.
using ModalResponse = long;
namespace Response {
inline constexpr ModalResponse OK = 1, Cancel = 0, Stop = -1000, Abort = -1001, Continue = -1002;
inline constexpr ModalResponse AlertFirstButton = 1000, AlertSecondButton = 1001, AlertThirdButton = 1002;
}  // namespace Response

namespace WindowStyle {
inline constexpr unsigned Borderless = 0, Titled = 1, Closable = 2, Miniaturizable = 4, Resizable = 8,
                          UtilityWindow = 16, DocModalWindow = 64, NonactivatingPanel = 128,
                          UnifiedTitleAndToolbar = 4096, HUDWindow = 8192, FullScreen = 16384,
                          FullSizeContentView = 32768;
inline constexpr unsigned Standard = Titled | Closable | Miniaturizable | Resizable;
}  // namespace WindowStyle

namespace WindowLevel {
inline constexpr int Normal = 0, Floating = 3, ModalPanel = 8, MainMenu = 24, Status = 25, PopUpMenu = 101, ScreenSaver = 1000;
}

namespace CollectionBehavior {
inline constexpr unsigned Default = 0, CanJoinAllSpaces = 1, MoveToActiveSpace = 2, Managed = 4, Transient = 8,
                          Stationary = 16, ParticipatesInCycle = 32, IgnoresCycle = 64, FullScreenPrimary = 128,
                          FullScreenAuxiliary = 256, FullScreenNone = 512;
}

enum class TitleVisibility { Visible, Hidden };
// The buttons of the title bar.
enum class WindowButton { Close, Miniaturize, Zoom };
// Whether a window joins others of its tabbing identifier as a tab (recorded; windows join only
// through addTabbedWindow).
enum class TabbingMode { Automatic, Preferred, Disallowed };

inline constexpr const char *kWindowDidBecomeKeyNotification = "NSWindowDidBecomeKeyNotification";
inline constexpr const char *kWindowDidResignKeyNotification = "NSWindowDidResignKeyNotification";
inline constexpr const char *kWindowDidBecomeMainNotification = "NSWindowDidBecomeMainNotification";
inline constexpr const char *kWindowDidResignMainNotification = "NSWindowDidResignMainNotification";
inline constexpr const char *kWindowWillCloseNotification = "NSWindowWillCloseNotification";
inline constexpr const char *kWindowDidMoveNotification = "NSWindowDidMoveNotification";
inline constexpr const char *kWindowDidResizeNotification = "NSWindowDidResizeNotification";
inline constexpr const char *kWindowDidEndLiveResizeNotification = "NSWindowDidEndLiveResizeNotification";
inline constexpr const char *kWindowWillEnterFullScreenNotification = "NSWindowWillEnterFullScreenNotification";
inline constexpr const char *kWindowDidEnterFullScreenNotification = "NSWindowDidEnterFullScreenNotification";
inline constexpr const char *kWindowDidExitFullScreenNotification = "NSWindowDidExitFullScreenNotification";
inline constexpr const char *kWindowDidMiniaturizeNotification = "NSWindowDidMiniaturizeNotification";
// Posted after a sheet was detached, before its completion runs; object: the parent Window*.
inline constexpr const char *kWindowDidEndSheetNotification = "NSWindowDidEndSheetNotification";

class Window;
struct TabStripPress;

// The windows shown as tabs of one frame, in tab order. The selected one is shown with a tab
// strip above its content; the others are ordered out until they are selected.
class WindowTabGroup : public Object {
public:
    std::vector<std::shared_ptr<Window>> windows() const;
    std::shared_ptr<Window> selectedWindow() const { return selected_.lock(); }
    // Shows window (one of the group) in the group's frame in place of the selected one; it
    // becomes key when the one it replaces was.
    void setSelectedWindow(const std::shared_ptr<Window> &window);

private:
    friend class Window;
    std::vector<std::weak_ptr<Window>> windows_;
    std::weak_ptr<Window> selected_;
    std::shared_ptr<TabStripPress> press_;  // a press in the tab strip being tracked
};

// Every method is optional.
class WindowDelegate {
public:
    virtual ~WindowDelegate() = default;
    virtual bool windowShouldClose(Window &window) { return true; }
    virtual void windowWillClose(Window &window) {}
    virtual void windowDidBecomeKey(Window &window) {}
    virtual void windowDidResignKey(Window &window) {}
    virtual void windowDidBecomeMain(Window &window) {}
    virtual void windowDidResignMain(Window &window) {}
    virtual void windowDidMove(Window &window) {}
    virtual void windowDidResize(Window &window) {}
    virtual void windowWillEnterFullScreen(Window &window) {}
    virtual void windowDidEnterFullScreen(Window &window) {}
    virtual void windowWillExitFullScreen(Window &window) {}
    virtual void windowDidExitFullScreen(Window &window) {}
    virtual void windowDidMiniaturize(Window &window) {}
    virtual void windowDidDeminiaturize(Window &window) {}
    virtual void windowDidEndSheet(Window &window) {}
    // A resize by the user (Window::resizeByUser): the size the window takes instead of toSize,
    // and the end of the live resize.
    virtual Size windowWillResize(Window &window, Size toSize) { return toSize; }
    // Asked by zoom() before it changes the frame to toFrame; false leaves the window as it is.
    virtual bool windowShouldZoom(Window &window, Rect toFrame) { return true; }
    virtual void windowDidEndLiveResize(Window &window) {}
};

class Window : public Responder {
public:
    // A window whose content area is contentRect (screen coordinates).
    explicit Window(Rect contentRect = {0, 0, 480, 270}, unsigned styleMask = WindowStyle::Standard);
    ~Window() override;
    static std::shared_ptr<Window> make(Rect contentRect = {0, 0, 480, 270}, unsigned styleMask = WindowStyle::Standard);

    APPKIT_PROPERTY(std::string, title, setTitle)
    APPKIT_PROPERTY(std::string, subtitle, setSubtitle)
    APPKIT_PROPERTY(std::string, identifier, setIdentifier)
    APPKIT_PROPERTY(std::string, tabbingIdentifier, setTabbingIdentifier)
    APPKIT_PROPERTY(TabbingMode, tabbingMode, setTabbingMode, TabbingMode::Automatic)
    APPKIT_PROPERTY(int, level, setLevel, WindowLevel::Normal)
    APPKIT_PROPERTY(unsigned, collectionBehavior, setCollectionBehavior, CollectionBehavior::Default)
    APPKIT_PROPERTY(Size, minSize, setMinSize)
    APPKIT_PROPERTY(Size, maxSize, setMaxSize, Size{1e7, 1e7})
    APPKIT_PROPERTY(Size, contentMinSize, setContentMinSize)
    APPKIT_PROPERTY(Size, contentMaxSize, setContentMaxSize, Size{1e7, 1e7})
    APPKIT_PROPERTY(Color, backgroundColor, setBackgroundColor, Color::windowBackgroundColor())
    APPKIT_PROPERTY(double, alphaValue, setAlphaValue, 1.0)
    APPKIT_PROPERTY_EX(bool, opaque_, isOpaque, setOpaque, "opaque", true)
    APPKIT_PROPERTY(bool, hasShadow, setHasShadow, true)
    APPKIT_PROPERTY(TitleVisibility, titleVisibility, setTitleVisibility, TitleVisibility::Visible)
    APPKIT_PROPERTY(bool, titlebarAppearsTransparent, setTitlebarAppearsTransparent, false)
    APPKIT_PROPERTY_EX(bool, movableByBackground_, isMovableByWindowBackground, setMovableByWindowBackground, "movableByWindowBackground", false)
    APPKIT_PROPERTY_EX(bool, releasedWhenClosed_, isReleasedWhenClosed, setReleasedWhenClosed, "releasedWhenClosed", true)
    APPKIT_PROPERTY(bool, hidesOnDeactivate, setHidesOnDeactivate, false)
    // Mouse events sent to the window are dropped (clicks pass to what lies beneath).
    APPKIT_PROPERTY(bool, ignoresMouseEvents, setIgnoresMouseEvents, false)
    APPKIT_PROPERTY_EX(bool, documentEdited_, isDocumentEdited, setDocumentEdited, "documentEdited", false)
    APPKIT_PROPERTY(bool, isExcludedFromWindowsMenu, setExcludedFromWindowsMenu, false)
    APPKIT_PROPERTY(std::weak_ptr<View>, initialFirstResponder, setInitialFirstResponder)
    APPKIT_PROPERTY(std::weak_ptr<View>, defaultButton, setDefaultButton)
public:
    // The name under which the frame is kept in the standard user defaults ("NSWindow Frame
    // <name>", as "x y width height"); empty: not kept.
    const std::string &frameAutosaveName() const { return frameAutosaveName_; }
    // Sets the name and, when the defaults hold a frame under it, moves the window there; the frame
    // is saved after every move or resize from then on. Returns whether a saved frame was applied.
    bool setFrameAutosaveName(std::string name);
    // Moves the window to the frame saved under name, kept on a screen's visible frame; false
    // when none is saved or it is unreadable.
    bool setFrameUsingName(const std::string &name);
    // Saves the current frame under name.
    void saveFrameUsingName(const std::string &name) const;
    unsigned styleMask() const { return styleMask_; }
    void setStyleMask(unsigned mask);

    // --- Content
    std::shared_ptr<View> contentView() const { return contentView_; }
    // Installs view as the content view, sized to the content area.
    void setContentView(std::shared_ptr<View> view);
    std::shared_ptr<ViewController> contentViewController() const { return contentViewController_; }
    // Installs the controller's view as the content view.
    void setContentViewController(std::shared_ptr<ViewController> controller);
    std::shared_ptr<WindowController> windowController() const { return windowController_.lock(); }
    void setWindowController(const std::shared_ptr<WindowController> &controller);
    std::shared_ptr<Toolbar> toolbar() const { return toolbar_; }
    void setToolbar(std::shared_ptr<Toolbar> toolbar);
    std::shared_ptr<WindowDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<WindowDelegate> delegate) { delegate_ = std::move(delegate); }
    std::shared_ptr<Responder> nextResponder() const override;

    // --- Geometry (screen coordinates, bottom-left origin)
    Rect frame() const { return frame_; }
    // Moves and resizes (kept within min and max size); reports did-move and did-resize, and
    // nothing when the frame stays as it is.
    void setFrame(const Rect &frame, bool display = true);
    void setFrameOrigin(Point origin) { setFrame({origin, frame_.size}); }
    // Puts the top-left corner at topLeft, kept on the screen's visible frame (constrainFrameRect).
    void setFrameTopLeftPoint(Point topLeft);
    // Puts the top-left corner at topLeft (the window's own when topLeft is the origin) and
    // returns where the next window of a cascade goes: down and to the right, back to the
    // visible frame's top-left corner when that would leave it.
    Point cascadeTopLeftFromPoint(Point topLeft);
    // frame moved (and shrunk, down to the window's minimum size) so that it lies on the visible
    // frame of screen (the screen frame shows most on when null): no part off screen or under
    // a panel. A window larger than the visible frame keeps its top-left corner on it.
    Rect constrainFrameRect(Rect frame, const Screen *screen = nullptr) const;
    void setContentSize(Size size);
    // A live resize by the user dragging the bottom-right corner through the sizes given: each
    // step asks the delegate's windowWillResize and keeps the top-left corner; then the live
    // resize ends (did-end-live-resize to the delegate and as a notification).
    void resizeByUser(const std::vector<Size> &steps);
    bool inLiveResize() const { return inLiveResize_; }
    Rect contentRectForFrameRect(const Rect &frame) const;
    Rect frameRectForContentRect(const Rect &content) const;
    // The area below the title bar in screen coordinates: the content area, except that a
    // titled window whose content view extends under the title bar (FullSizeContentView)
    // still lays its content out below it.
    Rect contentLayoutRect() const;
    // Height of the title bar (0 for untitled and full-screen windows).
    double titlebarHeight() const;
    // Height of the toolbar's band under the title bar (0 without a visible toolbar, and for
    // untitled and full-screen windows). The band is part of the frame, not of the content.
    double toolbarHeight() const;
    // The frame without its title bar: the content area and the toolbar's band above it. This
    // is the client area a window manager's decorated window shows.
    Rect clientRectForFrameRect(const Rect &frame) const;
    Rect frameRectForClientRect(const Rect &client) const;
    // Centres the window a little above the middle of its screen's visible frame (kept on it).
    void center();
    std::shared_ptr<Screen> screen() const;
    Rect convertRectToScreen(const Rect &rect) const;
    Rect convertRectFromScreen(const Rect &rect) const;
    Point convertPointToScreen(Point p) const;
    Point convertPointFromScreen(Point p) const;
    double backingScaleFactor() const;

    // --- Ordering, key and main
    bool isVisible() const { return visible_; }
    bool isKeyWindow() const;
    bool isMainWindow() const;
    virtual bool canBecomeKeyWindow() const;
    virtual bool canBecomeMainWindow() const;
    void orderFront();
    void orderFrontRegardless() { orderFront(); }
    void orderBack();
    void orderOut();
    void makeKeyWindow();
    void makeMainWindow();
    void makeKeyAndOrderFront();
    // Asks the delegate, then closes; returns whether the window closed.
    bool performClose();
    // Closes at once (will-close is still reported).
    virtual void close();
    bool isMiniaturized() const { return miniaturized_; }
    void miniaturize();
    void deminiaturize();
    bool isZoomed() const { return zoomed_; }
    // Toggles between the user frame and the screen's visible frame, when the delegate agrees.
    // A double click on the title bar (outside its buttons) zooms too.
    void zoom();
    // A button of the title bar (titled windows; nullptr otherwise), made on first use. Its frame
    // is in window coordinates; a click on it in the title bar performs its action, which by
    // default closes, miniaturizes or zooms the window (callers may set another target and action).
    std::shared_ptr<Button> standardWindowButton(WindowButton which);
    // The title-bar button the title bar shows at p (window coordinates), nullptr for none.
    std::shared_ptr<Button> standardWindowButtonAt(Point p);
    bool isFullScreen() const { return (styleMask_ & WindowStyle::FullScreen) != 0; }
    // Enters or leaves full screen on the window's screen; a window whose collection behaviour
    // forbids full screen (FullScreenNone) stays as it is.
    void toggleFullScreen();
    // The window manager put the window in full screen or took it out (the user asked it
    // there): the same notices as toggleFullScreen, while the frame follows what the window
    // manager shows. False, and nothing changes, when the window already is so or forbids it.
    bool fullScreenChangedByWindowManager(bool fullScreen);

    // --- Tabs
    // Adds window as a tab of this window's tab group, above (right of) or below this one; it
    // leaves any group it was in. The tab group shares this window's frame; a window that was
    // shown becomes the selected tab, another waits ordered out until it is ordered front.
    void addTabbedWindow(const std::shared_ptr<Window> &window, WindowOrderingMode ordered);
    // The windows of this window's tab group (this one included) in tab order; just this window
    // when it has no tabs.
    std::vector<std::shared_ptr<Window>> tabbedWindows() const;
    // The group this window is a tab of (nullptr while it stands alone).
    std::shared_ptr<WindowTabGroup> tabGroup() const { return tabGroup_; }
    // Selects the tab after (before) this window's group's selected one, wrapping around.
    void selectNextTab();
    void selectPreviousTab();
    // Takes this window out of its tab group into a frame of its own (offset from the group's),
    // shown and key when it was the shown tab; the group shows its neighbour instead.
    void moveTabToNewWindow();
    // Height of the tab strip under the title bar and toolbar (0 unless the window has tabs).
    double tabBarHeight() const;
    // The tab strip at p (window coordinates) takes a press, the drags that follow and the
    // release: selects, closes, reorders or tears off tabs. False when the event is not its.
    bool sendToTabStrip(const Event &event);

    // --- Responders
    std::shared_ptr<Responder> firstResponder() const;
    // Makes responder first (nullptr: the window itself); false when the current one refuses to
    // resign or the new one refuses to become first.
    bool makeFirstResponder(std::shared_ptr<Responder> responder);
    // Moves the first responder along the key-view loop; false when nothing can take it. While a
    // field is edited, the loop continues from that field.
    bool selectNextKeyView();
    bool selectPreviousKeyView();
    // Makes the first key view after (before) view in the loop first responder.
    bool selectKeyViewFollowing(const std::shared_ptr<View> &view);
    bool selectKeyViewPreceding(const std::shared_ptr<View> &view);
    // The view whose keyboard focus the first responder stands for: the edited field while the
    // field editor is first responder, else the first responder when it is a view.
    std::shared_ptr<View> focusedView() const;
    // The window's field editor (created when create is set and there is none yet).
    std::shared_ptr<FieldEditor> fieldEditor(bool create = true);
    // Ends the editing of a field: the first responder becomes the window itself (false when the
    // field refuses to end editing).
    bool endEditing() { return makeFirstResponder(nullptr); }
    // Gives the first responder to initialFirstResponder, else to the first view of the key-view
    // loop (reading order) that can take it. Done on every showing, when the window is first
    // made key after being hidden, unless a first responder was chosen since it was hidden.
    void chooseInitialFirstResponder();
    // Links the content view's key views in reading order (top to bottom, then left to right).
    void recalculateKeyViewLoop();
    // A sheet or an application-modal window takes the keyboard from this window: the view that
    // has it (or had it last, when editing ended just before) gets it back when the window is
    // key again with nothing else chosen.
    void keepKeyboardForModal();

    // --- Events
    // Dispatches: mouse events to the view under the point (context menus pop up for right
    // clicks; drags and the release go to the view that took the press; the toolbar's band
    // above the content takes its own clicks), key events as key equivalents first, then to the first responder.
    virtual void sendEvent(const Event &event);
    // Tries the default button for Return, and buttons with a matching key equivalent.
    bool performKeyEquivalent(const Event &event) override;
    // A key that reached the window along the responder chain: Escape without Command, Option
    // or Control is the cancel operation; other keys go on to the window's controller.
    void keyDown(const Event &event) override;
    // Sends the "cancelOperation:" action (sender: the window) to the first responder that
    // performs it: the first responder and the chain after it (views, view controllers, the
    // window, its controller), then the window's delegate when it is a responder. False when
    // none performs it.
    bool cancelOperation();

    // --- Sheets
    // Attaches sheet and calls completion with endSheet's code. Refuses (logs, returns false)
    // when a sheet is already attached. The application's modal responder is asked for an answer.
    bool beginSheet(std::shared_ptr<Window> sheet, std::function<void(ModalResponse)> completion = {});
    // Attaches a sheet without asking the modal responder (alerts and panels ask in their own terms).
    bool attachSheet(std::shared_ptr<Window> sheet, std::function<void(ModalResponse)> completion);
    void endSheet(const std::shared_ptr<Window> &sheet, ModalResponse returnCode = Response::Stop);
    std::shared_ptr<Window> attachedSheet() const { return attachedSheet_; }
    std::shared_ptr<Window> sheetParent() const { return sheetParent_.lock(); }
    bool isSheet() const { return sheetParent() != nullptr; }

    // --- Appearance
    const std::optional<Appearance> &appearance() const { return appearance_; }
    void setAppearance(std::optional<Appearance> appearance);
    Appearance effectiveAppearance() const;
    // Tells every view of the window that the effective appearance changed.
    void notifyAppearanceChanged();

    // --- Layout
    // Solves the content view tree's constraints and sets the frames (LayoutEngine), then runs
    // the views' layout() top-down. Views that layout() added to the tree (the rows a table
    // realises) and constraints activated or deactivated meanwhile (by a frame-change observer
    // that rearranges a row for its new width) are solved by a further pass, so nothing is drawn
    // by the constraints it no longer has.
    void layoutIfNeeded();
    // A view joined the window's view tree (counted so the layout pass sees additions), and the
    // count so far.
    void noteViewAdded() { ++viewsAdded_; }
    std::uint64_t viewsAddedCount() const { return viewsAdded_; }
    // A constraint of the window's views was activated or deactivated (counted likewise).
    void noteConstraintsChanged() { ++constraintsChanged_; }
    // The window's layout engine (created on first use); it keeps the solver between passes.
    LayoutEngine &layoutEngine();

    // Process-unique number of this window.
    int windowNumber() const { return number_; }
    void display() {}
    void invalidateShadow() {}

protected:
    // Puts the window in the application's window list (needs a shared owner).
    void registerWithApplication();
    void didChangeKey(bool key);
    void didChangeMain(bool main);

private:
    // The view kept by keepKeyboardForModal takes the keyboard again (nothing else has it).
    void giveKeyboardBack();
    friend class Application;
    friend class WindowTabGroup;
    void post(const char *notification);
    // Enters or leaves full screen with the delegate's and observers' notices on either side;
    // coverScreen gives the frame the screen's (the window manager sets it itself otherwise).
    void changeFullScreen(bool fullScreen, bool coverScreen);
    // What the title bar and the toolbar's band take off the top of the frame (0 with a
    // full-size content view).
    double frameTopInset() const;
    // Where a sheet of size goes: centred, its top at the bottom of the title bar and toolbar.
    Point sheetOriginFor(Size size) const;
    // Hands a mouse event to the toolbar when its press was in the toolbar's band.
    bool sendToToolbar(const Event &event);
    // Hands a press in the title bar to its buttons, or zooms on a double click; false when the
    // event is elsewhere.
    bool sendToTitlebar(const Event &event);
    template <class F>
    void tellDelegate(F f) {
        if (auto d = delegate()) f(*d);
    }

    Rect frame_;
    bool inLiveResize_ = false;
    unsigned styleMask_;
    std::shared_ptr<View> contentView_;
    std::shared_ptr<ViewController> contentViewController_;
    std::weak_ptr<WindowController> windowController_;
    std::weak_ptr<WindowDelegate> delegate_;
    std::shared_ptr<Toolbar> toolbar_;
    std::shared_ptr<Button> windowButtons_[3];
    std::weak_ptr<Responder> firstResponder_;
    std::weak_ptr<View> lastFocusedView_;   // the view that last had the keyboard
    // A text's selection (UTF-16 location and length) as its editing ended, set again with it.
    std::optional<std::pair<std::size_t, std::size_t>> lastFocusedSelection_;
    std::weak_ptr<View> keyboardAfterModal_;  // gets it back when a sheet or modal window ends
    std::weak_ptr<View> mouseDownView_;  // takes the drags and the release of its press
    bool toolbarTracking_ = false;       // the press went to the toolbar's band
    std::shared_ptr<Window> attachedSheet_;
    std::weak_ptr<Window> sheetParent_;
    std::function<void(ModalResponse)> sheetCompletion_;
    std::optional<Appearance> appearance_;
    std::optional<Rect> userFrame_;
    std::shared_ptr<FieldEditor> fieldEditor_;
    std::shared_ptr<WindowTabGroup> tabGroup_;
    // Leaves the tab group: its neighbour is selected in its place (shown there when this one
    // was). The strip of the windows left and of this one changes.
    void leaveTabGroup();
    // Tells the group's windows that their tabs changed: each content area follows the strip.
    static void tabsChanged(const std::vector<std::shared_ptr<Window>> &windows);
    // Ctrl+Tab and Ctrl+Shift+Tab between tabs.
    bool performTabSwitchKey(const Event &event);
    std::unique_ptr<LayoutEngine> layoutEngine_;
    std::uint64_t viewsAdded_ = 0, constraintsChanged_ = 0;
    std::string frameAutosaveName_;
    bool visible_ = false, miniaturized_ = false, zoomed_ = false, registered_ = false, initialResponderChosen_ = false;
    bool responderChosen_ = false;  // makeFirstResponder ran since the window was last hidden
    bool closing_ = false;          // close() runs: the window takes the keyboard no more
    int number_;
};

class Panel : public Window {
public:
    using Window::Window;
    static std::shared_ptr<Panel> make(Rect contentRect = {0, 0, 480, 270}, unsigned styleMask = WindowStyle::Titled | WindowStyle::Closable);
    APPKIT_PROPERTY_EX(bool, floatingPanel_, isFloatingPanel, setFloatingPanel, "floatingPanel", false)
    APPKIT_PROPERTY(bool, becomesKeyOnlyIfNeeded, setBecomesKeyOnlyIfNeeded, false)
    APPKIT_PROPERTY(bool, worksWhenModal, setWorksWhenModal, false)
public:
    bool canBecomeMainWindow() const override { return false; }
};

}  // namespace appkit

#pragma once
// Popovers: a content view controller shown next to a rectangle of a view, in a borderless panel
// of its own (so its controls live in a window and can take focus).
//
// Closing: close() closes at once; performClose() asks the delegate first. Transient popovers
// close when the user interacts anywhere outside them, semitransient ones only when the
// interaction is in one of the application's windows; headless, tests say so with
// Popover::clickOutside(). Escape typed in a popover's own panel closes it whatever its behaviour
// (after its responder chain declined the cancel: a field that cancels with Escape keeps it);
// Escape typed in another window closes the newest transient or semitransient one.

#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/Geometry.h"
#include "platform/appkit/Object.h"
#include "platform/appkit/ViewController.h"

namespace appkit {

class Popover;
class Panel;

enum class PopoverBehavior { ApplicationDefined, Transient, Semitransient };

inline constexpr const char *kPopoverWillShowNotification = "NSPopoverWillShowNotification";
inline constexpr const char *kPopoverDidShowNotification = "NSPopoverDidShowNotification";
inline constexpr const char *kPopoverWillCloseNotification = "NSPopoverWillCloseNotification";
inline constexpr const char *kPopoverDidCloseNotification = "NSPopoverDidCloseNotification";

// Every method is optional.
class PopoverDelegate {
public:
    virtual ~PopoverDelegate() = default;
    // Asked by performClose and outside clicks; false keeps the popover open.
    virtual bool popoverShouldClose(Popover &popover) { return true; }
    virtual void popoverWillShow(Popover &popover) {}
    virtual void popoverDidShow(Popover &popover) {}
    virtual void popoverWillClose(Popover &popover) {}
    virtual void popoverDidClose(Popover &popover) {}
};

// Where a popover of size shows beside anchor (screen coordinates) inside area (its screen's
// visible frame; empty: anywhere): on preferredEdge, on the opposite edge when the preferred one
// has not the room and the opposite has more, and moved along to stay whole inside area.
Rect popoverFrame(const Rect &anchor, Size size, RectEdge preferredEdge, const Rect &area);

class Popover : public Object {
public:
    Popover();
    ~Popover() override;
    static std::shared_ptr<Popover> make() { return std::make_shared<Popover>(); }

    APPKIT_PROPERTY(std::shared_ptr<ViewController>, contentViewController, setContentViewController)
    APPKIT_PROPERTY(PopoverBehavior, behavior, setBehavior, PopoverBehavior::ApplicationDefined)
    // The content size (zero: the controller's preferred size, else its view's size).
    APPKIT_PROPERTY(Size, contentSize, setContentSize)
    APPKIT_PROPERTY(bool, animates, setAnimates, true)
    APPKIT_PROPERTY(std::optional<Appearance>, appearance, setAppearance)
public:
    std::shared_ptr<PopoverDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<PopoverDelegate> delegate) { delegate_ = std::move(delegate); }

    // Shows the content next to rect (in view's coordinates) on edge. A popover already shown
    // moves to the new place. Refused (logged) when view is not in a window or there is no content.
    bool showRelativeTo(const Rect &rect, const std::shared_ptr<View> &view, RectEdge preferredEdge);
    // Closes at once (will-close, did-close); nothing when not shown.
    void close();
    // Asks the delegate, then closes; returns whether it closed.
    bool performClose();
    bool isShown() const { return shown_; }
    // Where it was last shown.
    Rect positioningRect() const { return positioningRect_; }
    std::shared_ptr<View> positioningView() const { return positioningView_.lock(); }
    RectEdge preferredEdge() const { return edge_; }
    // The panel holding the content while shown.
    std::shared_ptr<Panel> window() const { return window_; }
    // How many times it was shown (tests).
    int showCount() const { return showCount_; }

    // Every popover shown now, oldest first.
    static std::vector<std::shared_ptr<Popover>> shownPopovers();
    // A user click outside the popovers: in window (one of the application's windows) or, when
    // null, outside the application. Transient popovers close, semitransient ones too when the
    // click was in a window of the application (not their own), each when its delegate agrees.
    // Returns how many closed.
    static int clickOutside(const std::shared_ptr<Window> &window = nullptr);

private:
    std::weak_ptr<PopoverDelegate> delegate_;
    std::shared_ptr<Panel> window_;
    std::weak_ptr<View> positioningView_;
    Rect positioningRect_;
    RectEdge edge_ = RectEdge::MaxY;
    bool shown_ = false;
    int showCount_ = 0;
};

}  // namespace appkit

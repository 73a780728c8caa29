#pragma once
// The retained view: hierarchy, geometry, visibility, identity, accessibility, layer
// properties, constraints, tracking areas and hit testing. Every setter reports through the
// change hook (Object.h).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/Appearance.h"
#include "platform/appkit/Color.h"
#include "platform/appkit/Constraint.h"
#include "platform/appkit/Event.h"
#include "platform/appkit/Geometry.h"
#include "platform/appkit/LayerAnimation.h"
#include "platform/foundation/Value.h"

namespace appkit {

class View;
class Window;
class Menu;
class ScrollView;
class ViewController;
struct DraggingInfo;

// View notifications (object: the View*).
inline constexpr const char *kViewFrameDidChangeNotification = "NSViewFrameDidChangeNotification";
inline constexpr const char *kViewBoundsDidChangeNotification = "NSViewBoundsDidChangeNotification";

namespace Autoresizing {
inline constexpr unsigned NotSizable = 0, MinXMargin = 1, WidthSizable = 2, MaxXMargin = 4, MinYMargin = 8,
                          HeightSizable = 16, MaxYMargin = 32;
}

enum class WindowOrderingMode { Above, Below };
enum class Cursor { Arrow, PointingHand, IBeam, ResizeLeftRight, ResizeUpDown, OpenHand, ClosedHand, Crosshair, OperationNotAllowed };
// The cursor stack of the application (main thread): a pushed cursor shows until it is popped,
// over whatever cursor rects say (a drag shows its closed hand everywhere). Popping an empty stack
// does nothing; pushedCursor is the top, nullopt when the stack is empty.
void pushCursor(Cursor cursor);
void popCursor();
std::optional<Cursor> pushedCursor();

namespace TrackingOption {
inline constexpr unsigned MouseEnteredAndExited = 0x01, MouseMoved = 0x02, CursorUpdate = 0x04,
                          ActiveWhenFirstResponder = 0x10, ActiveInKeyWindow = 0x20, ActiveInActiveApp = 0x40,
                          ActiveAlways = 0x80, AssumeInside = 0x100, InVisibleRect = 0x200, EnabledDuringMouseDrag = 0x400;
}

struct TrackingArea {
    Rect rect;
    unsigned options = 0;
    std::weak_ptr<Responder> owner;
    foundation::Dictionary userInfo;
};

struct CursorRect {
    Rect rect;
    Cursor cursor = Cursor::Arrow;
    bool operator==(const CursorRect &) const = default;
};

// Layer-backed drawing properties of a view. Changes report as "layer.<property>" on the view.
class Layer {
public:
    explicit Layer(View &owner) : owner_(owner) {}
    double cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(double r);
    double borderWidth() const { return borderWidth_; }
    void setBorderWidth(double w);
    const std::optional<Color> &borderColor() const { return borderColor_; }
    void setBorderColor(std::optional<Color> c);
    const std::optional<Color> &backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(std::optional<Color> c);
    bool masksToBounds() const { return masksToBounds_; }
    void setMasksToBounds(bool m);
    double opacity() const { return opacity_; }
    void setOpacity(double o);
    double zPosition() const { return zPosition_; }
    void setZPosition(double z);
    bool isOpaque() const { return opaque_; }
    void setOpaque(bool o);
    double shadowOpacity() const { return shadowOpacity_; }
    void setShadowOpacity(double o);
    // Shadow colour (none: the default black), offset, blur radius and outline.
    const std::optional<Color> &shadowColor() const { return shadowColor_; }
    void setShadowColor(std::optional<Color> c);
    Size shadowOffset() const { return shadowOffset_; }
    void setShadowOffset(Size offset);
    double shadowRadius() const { return shadowRadius_; }
    void setShadowRadius(double r);
    // The shadow's outline: a rounded rectangle (none: the layer's own shape).
    struct ShadowPath {
        Rect rect;
        double cornerWidth = 0, cornerHeight = 0;
        bool operator==(const ShadowPath &) const = default;
    };
    const std::optional<ShadowPath> &shadowPath() const { return shadowPath_; }
    void setShadowPath(std::optional<ShadowPath> path);

    // Animations by key. Adding under a key replaces the animation held there; an empty key
    // gets a key of its own. Each change reports as "layer.animations".
    void addAnimation(BasicAnimation animation, const std::string &key);
    // The animation under key while it runs (one removed on completion is gone once it ended).
    const BasicAnimation *animationForKey(const std::string &key) const;
    // The keys of the running animations, sorted.
    std::vector<std::string> animationKeys() const;
    void removeAnimation(const std::string &key);
    void removeAllAnimations();
    // Whether any animation is held (running or not yet dropped).
    bool hasAnimations() const { return !animations_.empty(); }
    // The value the running animation of keyPath gives now, else model (also while motion is
    // reduced).
    double presentationValue(const std::string &keyPath, double model) const;

private:
    friend class View;
    void changed(const char *name);
    void dropEndedAnimations() const;
    // A property set from before to after: inside an animation group of some duration, it moves
    // there from where it is drawn now (an animation under keyPath); outside one, an animation
    // of it still running ends, so it shows the new value at once.
    void implicitChange(const char *keyPath, double before, double after);
    View &owner_;
    double cornerRadius_ = 0, borderWidth_ = 0, opacity_ = 1, zPosition_ = 0, shadowOpacity_ = 0;
    std::optional<Color> borderColor_, backgroundColor_, shadowColor_;
    Size shadowOffset_{0, -3};
    double shadowRadius_ = 3;
    std::optional<ShadowPath> shadowPath_;
    bool masksToBounds_ = false, opaque_ = false;
    mutable std::map<std::string, BasicAnimation> animations_;
    unsigned long unnamedAnimations_ = 0;
};

class View : public Responder {
public:
    View();
    explicit View(Rect frame);
    ~View() override;
    static std::shared_ptr<View> make(Rect frame = {}) { return std::make_shared<View>(frame); }

    // --- Hierarchy
    std::shared_ptr<View> superview() const { return superview_.lock(); }
    const std::vector<std::shared_ptr<View>> &subviews() const { return subviews_; }
    // Adds view on top of the others (removing it from its old superview first).
    void addSubview(std::shared_ptr<View> view);
    // Adds view just above or below relativeTo (on top or at the bottom when relativeTo is null).
    void addSubview(std::shared_ptr<View> view, WindowOrderingMode place, const std::shared_ptr<View> &relativeTo);
    // Replaces all subviews with views, in that order.
    void setSubviews(std::vector<std::shared_ptr<View>> views);
    void replaceSubview(const std::shared_ptr<View> &oldView, std::shared_ptr<View> newView);
    void removeFromSuperview();
    // Reorders the subviews with a strict-weak-order "comes before" predicate (stable).
    void sortSubviews(const std::function<bool(const View &, const View &)> &before);
    bool isDescendantOf(const View &view) const;
    // The nearest common ancestor (a view counts as its own ancestor), or nullptr.
    std::shared_ptr<View> ancestorSharedWith(const View &view) const;
    // The nearest ancestor of type T, or nullptr.
    template <class T>
    std::shared_ptr<T> enclosing() const {
        for (auto v = superview(); v; v = v->superview())
            if (auto t = std::dynamic_pointer_cast<T>(v)) return t;
        return nullptr;
    }
    std::shared_ptr<ScrollView> enclosingScrollView() const;
    std::shared_ptr<Window> window() const { return window_.lock(); }
    // The view controller whose view this is (set by ViewController), or nullptr.
    std::shared_ptr<ViewController> viewController() const;
    std::shared_ptr<Responder> nextResponder() const override;

    // --- Geometry
    Rect frame() const { return frame_; }
    // Sets the frame in the superview's coordinates; bounds follow its size, subviews autoresize.
    virtual void setFrame(const Rect &frame);
    void setFrameOrigin(Point origin) { setFrame({origin, frame_.size}); }
    void setFrameSize(Size size) { setFrame({frame_.origin, size}); }
    Rect bounds() const { return bounds_; }
    void setBounds(const Rect &bounds);
    void setBoundsOrigin(Point origin) { setBounds({origin, bounds_.size}); }
    // Flipped views have their origin top-left. Subclasses override, or call setFlipped.
    virtual bool isFlipped() const { return flipped_; }
    void setFlipped(bool flipped);
    // Converts a point from view's coordinates (window coordinates when view is null).
    Point convertPointFrom(Point point, const View *view) const;
    // Converts a point to view's coordinates (window coordinates when view is null).
    Point convertPointTo(Point point, const View *view) const;
    Rect convertRectFrom(const Rect &rect, const View *view) const;
    Rect convertRectTo(const Rect &rect, const View *view) const;
    // Screen coordinates through the window (the window frame's origin added).
    Rect convertRectToScreen(const Rect &rect) const;
    // The part of the bounds not clipped by an enclosing clip view or the window (headless: the
    // bounds when nothing clips).
    Rect visibleRect() const;
    void scrollRectToVisible(const Rect &rect);
    unsigned autoresizingMask() const { return autoresizingMask_; }
    void setAutoresizingMask(unsigned mask);
    bool autoresizesSubviews() const { return autoresizesSubviews_; }
    void setAutoresizesSubviews(bool on);
    // Called after the frame size changed: applies the subviews' autoresizing masks.
    virtual void resizeSubviewsWithOldSize(Size oldSize);
    bool postsFrameChangedNotifications() const { return postsFrameChanged_; }
    void setPostsFrameChangedNotifications(bool on) { postsFrameChanged_ = on; }
    bool postsBoundsChangedNotifications() const { return postsBoundsChanged_; }
    void setPostsBoundsChangedNotifications(bool on) { postsBoundsChanged_ = on; }

    // --- Visibility
    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden);
    bool isHiddenOrHasHiddenAncestor() const;
    double alphaValue() const { return alphaValue_; }
    // Inside an animation group the view fades to the new value (see Layer::implicitChange).
    void setAlphaValue(double alpha);

    // --- Identity
public:
    virtual long tag() const { return tag_; }
    void setTag(long tag);
    // This view or the first descendant (depth first) whose tag is tag.
    std::shared_ptr<View> viewWithTag(long tag);
    // This view or the first descendant whose identifier is identifier.
    std::shared_ptr<View> viewWithIdentifier(const std::string &identifier);
    APPKIT_PROPERTY(std::string, identifier, setIdentifier)
    APPKIT_PROPERTY(std::string, toolTip, setToolTip)

    // --- Accessibility
    APPKIT_PROPERTY(std::string, accessibilityLabel, setAccessibilityLabel)
    APPKIT_PROPERTY(std::string, accessibilityHelp, setAccessibilityHelp)
    APPKIT_PROPERTY(std::string, accessibilityRole, setAccessibilityRole)
    APPKIT_PROPERTY(std::string, accessibilityValue, setAccessibilityValue)
    APPKIT_PROPERTY(std::string, accessibilityIdentifier, setAccessibilityIdentifier)
    APPKIT_PROPERTY_EX(bool, accessibilityElement_, isAccessibilityElement, setAccessibilityElement, "accessibilityElement", false)

    // --- Layer and display
public:
    bool wantsLayer() const { return wantsLayer_; }
    void setWantsLayer(bool wants);
    // The layer properties (kept whether or not wantsLayer is on).
    Layer &layer() { return layer_; }
    const Layer &layer() const { return layer_; }
    bool needsDisplay() const { return needsDisplay_; }
    void setNeedsDisplay(bool needs = true);
    // Runs drawRect(bounds) and clears needsDisplay (no pixels are produced headlessly).
    void display();
    virtual void drawRect(const Rect &dirtyRect) {}
    bool needsLayout() const { return needsLayout_; }
    void setNeedsLayout(bool needs = true) { needsLayout_ = needs; }
    // Lays out this view and its subviews: in a window, the window's constraints are solved
    // first (Window::layoutIfNeeded); then layout() runs top-down and needsLayout clears.
    void layoutSubtreeIfNeeded();
    // Runs layout() on this view and its subviews top-down, clearing needsLayout (no solving).
    void layoutSubtreeCallbacks();
    virtual void layout() {}
    // The animator proxy: the view itself. Frame and alpha changes made inside an animation group
    // of some duration animate (the properties take their new values at once).
    View &animator() { return *this; }

    // --- Appearance
    const std::optional<Appearance> &appearance() const { return appearance_; }
    void setAppearance(std::optional<Appearance> appearance);
    // The view's own appearance, else its superview's, window's, or the application's.
    Appearance effectiveAppearance() const;
    // Called when the effective appearance changed (also for descendants).
    virtual void viewDidChangeEffectiveAppearance() {}

    // --- Constraints
    LayoutAnchor leadingAnchor() { return anchor(LayoutAttribute::Leading); }
    LayoutAnchor trailingAnchor() { return anchor(LayoutAttribute::Trailing); }
    LayoutAnchor leftAnchor() { return anchor(LayoutAttribute::Left); }
    LayoutAnchor rightAnchor() { return anchor(LayoutAttribute::Right); }
    LayoutAnchor topAnchor() { return anchor(LayoutAttribute::Top); }
    LayoutAnchor bottomAnchor() { return anchor(LayoutAttribute::Bottom); }
    LayoutAnchor widthAnchor() { return anchor(LayoutAttribute::Width); }
    LayoutAnchor heightAnchor() { return anchor(LayoutAttribute::Height); }
    LayoutAnchor centerXAnchor() { return anchor(LayoutAttribute::CenterX); }
    LayoutAnchor centerYAnchor() { return anchor(LayoutAttribute::CenterY); }
    LayoutAnchor firstBaselineAnchor() { return anchor(LayoutAttribute::FirstBaseline); }
    LayoutAnchor lastBaselineAnchor() { return anchor(LayoutAttribute::LastBaseline); }
    LayoutAnchor anchor(LayoutAttribute attribute);
    // The constraints installed on this view.
    const std::vector<std::shared_ptr<LayoutConstraint>> &constraints() const { return constraints_; }
    void addConstraint(std::shared_ptr<LayoutConstraint> constraint);
    void addConstraints(const std::vector<std::shared_ptr<LayoutConstraint>> &constraints);
    void removeConstraint(const std::shared_ptr<LayoutConstraint> &constraint);
    void removeConstraints(const std::vector<std::shared_ptr<LayoutConstraint>> &constraints);
    // The first active constraint whose first item is this view with attribute (and whose second
    // item is secondItem when given), searched on this view and its ancestors.
    std::shared_ptr<LayoutConstraint> constraintFor(LayoutAttribute attribute, const View *secondItem = nullptr) const;
    // Every active constraint that has this view as first or second item.
    std::vector<std::shared_ptr<LayoutConstraint>> constraintsInvolving() const;
    APPKIT_PROPERTY(bool, translatesAutoresizingMaskIntoConstraints, setTranslatesAutoresizingMaskIntoConstraints, true)
public:
    float contentHuggingPriority(LayoutOrientation o) const { return hugging_[int(o)]; }
    void setContentHuggingPriority(float p, LayoutOrientation o);
    float contentCompressionResistancePriority(LayoutOrientation o) const { return compression_[int(o)]; }
    void setContentCompressionResistancePriority(float p, LayoutOrientation o);
    // The natural size, -1 for a dimension without one (the layout issue measures text).
    virtual Size intrinsicContentSize() const { return {-1, -1}; }
    void invalidateIntrinsicContentSize() { propertyDidChange("intrinsicContentSize"); }
    // The smallest size the constraints under this view allow (the layout engine solves them
    // with the size pulled to zero at FittingSizeCompression); without constraints below it,
    // the intrinsic size where known, else the frame.
    virtual Size fittingSize() const;
    // The distance from the top of the view to its first text baseline; negative when the view
    // has no text (its baseline is then its bottom edge).
    virtual double firstBaselineOffsetFromTop() const { return -1; }
    // The distance from the last text baseline to the bottom of the view; negative: no text.
    virtual double lastBaselineOffsetFromBottom() const { return -1; }

    // --- Events
    // The deepest visible descendant (or this view) containing point, given in the superview's
    // coordinates; nullptr when the point is outside or the view hidden.
    virtual std::shared_ptr<View> hitTest(Point pointInSuperview);
    virtual bool acceptsFirstMouse(const Event *event) const { return false; }
    virtual bool mouseDownCanMoveWindow() const { return !isOpaque(); }
    virtual bool isOpaque() const { return false; }
    // The context menu; by default the view's menu.
    virtual std::shared_ptr<Menu> menuForEvent(const Event &event) { return menu_; }
    // The context menu that menuForEvent gave has closed.
    virtual void contextMenuDidClose() {}
    std::shared_ptr<Menu> menu() const { return menu_; }
    void setMenu(std::shared_ptr<Menu> menu);
    void rightMouseDown(const Event &e) override;
    // Looks for a subview that handles a key equivalent (depth first).
    bool performKeyEquivalent(const Event &e) override;
    const std::vector<TrackingArea> &trackingAreas() const { return trackingAreas_; }
    void addTrackingArea(TrackingArea area);
    // Removes the areas owned by owner (all when owner is null).
    void removeTrackingAreas(const Responder *owner = nullptr);
    virtual void updateTrackingAreas() {}
    const std::vector<CursorRect> &cursorRects() const { return cursorRects_; }
    void addCursorRect(const Rect &rect, Cursor cursor);
    void discardCursorRects();
    virtual void resetCursorRects() {}
    std::shared_ptr<View> nextKeyView() const { return nextKeyView_.lock(); }
    void setNextKeyView(const std::shared_ptr<View> &view);
    // The view whose nextKeyView is this one (searched in the window), or nullptr.
    std::shared_ptr<View> previousKeyView() const;
    // Whether tabbing may stop here: accepts first responder and not hidden.
    virtual bool canBecomeKeyView() const;

    // --- Drag destination (a drag reaches a view only when it registered one of its types)
    void registerForDraggedTypes(std::vector<std::string> types);
    void unregisterDraggedTypes();
    const std::vector<std::string> &registeredDraggedTypes() const { return draggedTypes_; }
    // The drag operation (DragOperation bits) the view would perform; default none.
    virtual unsigned draggingEntered(DraggingInfo &info) { return 0; }
    virtual unsigned draggingUpdated(DraggingInfo &info) { return 0; }
    virtual void draggingExited(DraggingInfo *info) {}
    virtual bool prepareForDragOperation(DraggingInfo &info) { return true; }
    virtual bool performDragOperation(DraggingInfo &info) { return false; }
    virtual void concludeDragOperation(DraggingInfo *info) {}

    // --- Callbacks
    virtual void viewWillMoveToWindow(Window *newWindow) {}
    virtual void viewDidMoveToWindow() {}
    virtual void viewWillMoveToSuperview(View *newSuperview) {}
    virtual void viewDidMoveToSuperview() {}
    virtual void didAddSubview(View &subview) {}
    virtual void willRemoveSubview(View &subview) {}

    // Extra fields for dumpViewTree ("title=\"OK\" enabled=0"); subclasses add theirs.
    virtual std::string dumpAttributes() const { return {}; }
    // Reports a change of a subclass property through the change hook.
    void noteChange(std::string_view property) { propertyDidChange(property); }

protected:
    friend class Window;
    friend class Layer;
    friend class ViewController;
    friend class LayoutConstraint;
    // Sets the window link of this subtree (Window and the view hierarchy call it).
    void setWindowRecursive(const std::shared_ptr<Window> &window);
    void notifyAppearanceChanged();
    // Begins (appeared) or ends the appearance of the controllers of this view and the views
    // under it, top-down. Beginning needs the subtree to be in a visible window; a controller
    // already in the state asked for is left alone, so the calls repeat safely.
    void setControllersAppeared(bool appeared);

private:
    void insertSubviewAt(std::shared_ptr<View> view, size_t index);
    void removeSubviewAt(size_t index);
    Point toSuperview(Point p) const;
    Point fromSuperview(Point p) const;

    std::weak_ptr<View> superview_;
    std::weak_ptr<Window> window_;
    std::weak_ptr<ViewController> viewController_;
    std::vector<std::shared_ptr<View>> subviews_;
    Rect frame_, bounds_;
    double alphaValue_ = 1.0;
    bool flipped_ = false, hidden_ = false, wantsLayer_ = false, needsDisplay_ = false, needsLayout_ = false;
    bool autoresizesSubviews_ = true, postsFrameChanged_ = false, postsBoundsChanged_ = false;
    unsigned autoresizingMask_ = 0;
    long tag_ = -1;
    Layer layer_;
    std::optional<Appearance> appearance_;
    std::vector<std::shared_ptr<LayoutConstraint>> constraints_;
    float hugging_[2] = {LayoutPriority::DefaultLow, LayoutPriority::DefaultLow};
    float compression_[2] = {LayoutPriority::DefaultHigh, LayoutPriority::DefaultHigh};
    std::shared_ptr<Menu> menu_;
    std::vector<TrackingArea> trackingAreas_;
    std::vector<CursorRect> cursorRects_;
    std::weak_ptr<View> nextKeyView_;
    std::vector<std::string> draggedTypes_;
};

// An indented dump of a view tree, one line per view: type, frame, title, hidden, enabled
// (for reviewers and failing tests).
std::string dumpViewTree(const View &root);

}  // namespace appkit

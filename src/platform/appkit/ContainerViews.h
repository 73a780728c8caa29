#pragma once
// Views that hold other views: scroll, clip and scroller, stack, split, tab, box, visual effect.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/View.h"

namespace appkit {

class ViewController;

// Shows part of its document view; its bounds origin is the scroll position.
class ClipView : public View {
public:
    using View::View;
    std::shared_ptr<View> documentView() const { return document_; }
    void setDocumentView(std::shared_ptr<View> view);
    // Follows the document view, so a flipped document scrolls from the top.
    bool isFlipped() const override { return document_ ? document_->isFlipped() : View::isFlipped(); }
    // A text document is sized again to fill a taller or shorter clip.
    void setFrame(const Rect &frame) override;
    // Moves the visible area's origin to point (document coordinates), kept inside the document.
    void scrollToPoint(Point point);
    // Scrolls the least distance that shows rect (clip coordinates); returns whether it moved.
    bool scrollRectToVisible(const Rect &rect);
    // The bounds origin point kept inside the document.
    Point constrainScrollPoint(Point point) const;
    // The document's visible part in document coordinates.
    Rect documentVisibleRect() const;
    APPKIT_PROPERTY(bool, drawsBackground, setDrawsBackground, true)
    APPKIT_PROPERTY(Color, backgroundColor, setBackgroundColor, Color::controlBackgroundColor())

private:
    void moveOrigin(Point origin);
    std::shared_ptr<View> document_;
};

enum class ScrollerStyle { Legacy, Overlay };
enum class ScrollerKnobStyle { Default, Dark, Light };
enum class ScrollerPart { NoPart, DecrementPage, Knob, IncrementPage, KnobSlot };
enum class ScrollElasticity { Automatic, None, Allowed };
enum class BorderType { NoBorder, LineBorder, BezelBorder, GrooveBorder };

class Scroller : public View {
public:
    using View::View;
    // The thickness of a scroller of style (15 legacy, 15 overlay, as the framework reports).
    static double scrollerWidth(ScrollerStyle style = ScrollerStyle::Overlay) { return style == ScrollerStyle::Legacy ? 15 : 15; }
    // Whether the class can show as an overlay scroller (subclasses decide for themselves).
    virtual bool isCompatibleWithOverlayScrollers() const { return true; }
    // The rectangle of a part in the scroller's coordinates (from knob position and proportion).
    virtual Rect rectForPart(ScrollerPart part) const;
    // Part rectangles run from the top, as in a flipped view.
    bool isFlipped() const override { return true; }
    // Draws the slot (rectForPart KnobSlot, highlighted as the scroller is), then the knob.
    void drawRect(const Rect &dirty) override;
    // Default: a rounded translucent bar inside the knob rectangle (nothing without a knob).
    virtual void drawKnob();
    // Default: nothing (an overlay scroller shows no slot).
    virtual void drawKnobSlotInRect(const Rect &slot, bool highlight) {}
    bool isVertical() const { return bounds().height() >= bounds().width(); }
    // The pointer drags the knob (the document follows) or pages the scroll view by a click in
    // the slot before or after the knob.
    void mouseDown(const Event &e) override;
    void mouseDragged(const Event &e) override;
    void mouseUp(const Event &e) override;
public:
    APPKIT_PROPERTY(ScrollerStyle, scrollerStyle, setScrollerStyle, ScrollerStyle::Overlay)
    APPKIT_PROPERTY(ScrollerKnobStyle, knobStyle, setKnobStyle, ScrollerKnobStyle::Default)
    APPKIT_PROPERTY(double, doubleValue, setDoubleValue, 0)
    APPKIT_PROPERTY(double, knobProportion, setKnobProportion, 1)
    APPKIT_PROPERTY_EX(bool, enabled_, isEnabled, setEnabled, "enabled", true)
    // Whether the knob is being dragged (the user holds it).
    APPKIT_PROPERTY_EX(bool, highlighted_, isHighlighted, setHighlighted, "highlighted", false)

private:
    // Where in the knob the pointer took it (along the scroller), while dragging.
    double grabOffset_ = 0;
};

// Scroller classes by name, for code that picks a scroller class at run time: a factory of
// fresh instances is registered under the class's name.
using ScrollerFactory = std::function<std::shared_ptr<Scroller>()>;
void registerScrollerClass(const std::string &name, ScrollerFactory factory);
// The factory registered under name, or an empty function.
ScrollerFactory scrollerClassNamed(const std::string &name);
void unregisterScrollerClass(const std::string &name);

class ScrollView : public View {
public:
    ScrollView() : ScrollView(Rect{}) {}
    explicit ScrollView(Rect frame);
    static std::shared_ptr<ScrollView> make(Rect frame = {}) { return std::make_shared<ScrollView>(frame); }

    std::shared_ptr<ClipView> contentView() const { ensureParts(); return clip_; }
    // Replaces the clip view (its document view moves over).
    void setContentView(std::shared_ptr<ClipView> clip);
    std::shared_ptr<View> documentView() const { return contentView()->documentView(); }
    void setDocumentView(std::shared_ptr<View> view);
    std::shared_ptr<Scroller> verticalScroller() const { return vertical_; }
    void setVerticalScroller(std::shared_ptr<Scroller> scroller);
    std::shared_ptr<Scroller> horizontalScroller() const { return horizontal_; }
    void setHorizontalScroller(std::shared_ptr<Scroller> scroller);
    bool hasVerticalScroller() const { return hasVertical_; }
    void setHasVerticalScroller(bool on);
    bool hasHorizontalScroller() const { return hasHorizontal_; }
    void setHasHorizontalScroller(bool on);
    ScrollerStyle scrollerStyle() const { return style_; }
    void setScrollerStyle(ScrollerStyle style);
    // Lays out the clip view and scrollers inside the bounds (called after frame changes). The
    // header of a table document sits at the top, the clip view below it, so what is drawn
    // there is what clicks hit.
    virtual void tile();
    // Tiles first: columns or a header may have come since the last frame change.
    std::shared_ptr<View> hitTest(Point pointInSuperview) override;
    void setFrame(const Rect &frame) override;
    // The document's visible part in document coordinates.
    Rect documentVisibleRect() const { return contentView()->documentVisibleRect(); }
    Size contentSize() const { return contentView()->frame().size; }
    // Scrolls the document so point (document coordinates) is the visible origin.
    void scrollToPoint(Point point);
    void scrollToTop();
    // Shows overlay scrollers briefly, as after a scroll (headless: counted).
    void flashScrollers();
    int flashScrollersCount() const { return flashCount_; }
    // Updates the scrollers' knobs after the clip view moved.
    void reflectScrolledClipView(const std::shared_ptr<ClipView> &clip);
    // Scrolls the document to the position a scroller's value (0 top or left, 1 bottom or right) means.
    void scrollToScrollerValue(const Scroller &scroller, double value);
    // Scrolls by one visible page along the scroller's direction (pages < 0: back towards the top or left).
    void scrollByPages(const Scroller &scroller, double pages);
    // Scrolls the document by the event's deltas (positive deltaY: towards the top); a wheel notch
    // moves wheelStep of the visible length. A view already at its end passes the event on.
    void scrollWheel(const Event &e) override;
    static double wheelStep(double visibleLength);
    APPKIT_PROPERTY(bool, autohidesScrollers, setAutohidesScrollers, false)
    APPKIT_PROPERTY(BorderType, borderType, setBorderType, BorderType::NoBorder)
    APPKIT_PROPERTY(bool, drawsBackground, setDrawsBackground, true)
    APPKIT_PROPERTY(Color, backgroundColor, setBackgroundColor, Color::controlBackgroundColor())
    APPKIT_PROPERTY(ScrollElasticity, horizontalScrollElasticity, setHorizontalScrollElasticity, ScrollElasticity::Automatic)
    APPKIT_PROPERTY(ScrollElasticity, verticalScrollElasticity, setVerticalScrollElasticity, ScrollElasticity::Automatic)
    APPKIT_PROPERTY(EdgeInsets, contentInsets, setContentInsets)
    APPKIT_PROPERTY(bool, automaticallyAdjustsContentInsets, setAutomaticallyAdjustsContentInsets, true)

private:
    // Subviews cannot be added in a constructor (no shared owner yet): the clip view and the
    // scrollers are installed on first use.
    void ensureParts() const;
    mutable bool partsInstalled_ = false;
    std::weak_ptr<View> header_;  // the table header shown above the clip view
    std::shared_ptr<ClipView> clip_;
    std::shared_ptr<Scroller> vertical_, horizontal_;
    bool hasVertical_ = false, hasHorizontal_ = false;
    // Whether the document needed each scroller when autohiding last decided (see tile()).
    bool verticalNeeded_ = false, horizontalNeeded_ = false;
    ScrollerStyle style_ = ScrollerStyle::Overlay;
    int flashCount_ = 0;
};

enum class UserInterfaceLayoutOrientation { Horizontal, Vertical };
enum class StackViewDistribution { GravityAreas, Fill, FillEqually, FillProportionally, EqualSpacing, EqualCentering };
enum class StackViewGravity { Top = 1, Leading = 1, Center = 2, Bottom = 3, Trailing = 3 };

class StackView : public View {
public:
    using View::View;
    static std::shared_ptr<StackView> make(std::vector<std::shared_ptr<View>> views);
    const std::vector<std::shared_ptr<View>> &arrangedSubviews() const { return arranged_; }
    // Appends view to the arranged views (and to the subviews); the stack positions it, so it
    // stops translating its autoresizing mask.
    void addArrangedSubview(std::shared_ptr<View> view);
    // Appends view in a gravity area (leading, centre or trailing; top, centre or bottom).
    void addView(std::shared_ptr<View> view, StackViewGravity gravity);
    // The gravity area of an arranged view (Leading unless added with addView).
    StackViewGravity gravityOf(const View &view) const;
    void insertArrangedSubview(std::shared_ptr<View> view, size_t index);
    // Removes view from the arranged views only (it stays a subview, as in the framework).
    void removeArrangedSubview(const std::shared_ptr<View> &view);
    void setCustomSpacing(double spacing, const std::shared_ptr<View> &afterView);
    // The custom spacing after view, or the stack's spacing.
    double customSpacingAfter(const std::shared_ptr<View> &view) const;
    void willRemoveSubview(View &subview) override;
    APPKIT_PROPERTY(UserInterfaceLayoutOrientation, orientation, setOrientation, UserInterfaceLayoutOrientation::Horizontal)
    APPKIT_PROPERTY(LayoutAttribute, alignment, setAlignment, LayoutAttribute::CenterY)
    APPKIT_PROPERTY(StackViewDistribution, distribution, setDistribution, StackViewDistribution::GravityAreas)
    APPKIT_PROPERTY(double, spacing, setSpacing, 8)
    APPKIT_PROPERTY(EdgeInsets, edgeInsets, setEdgeInsets)
    APPKIT_PROPERTY(bool, detachesHiddenViews, setDetachesHiddenViews, true)

private:
    std::vector<std::shared_ptr<View>> arranged_;
    std::vector<std::pair<std::weak_ptr<View>, double>> customSpacing_;
    std::vector<std::pair<const View *, StackViewGravity>> gravity_;
};

enum class SplitViewDividerStyle { Thick = 1, Thin = 2, PaneSplitter = 3 };

class SplitView : public View {
public:
    using View::View;
    // Its subviews are the panes; vertical means side-by-side panes with vertical dividers.
    APPKIT_PROPERTY_EX(bool, vertical_, isVertical, setVertical, "vertical", false)
    APPKIT_PROPERTY(SplitViewDividerStyle, dividerStyle, setDividerStyle, SplitViewDividerStyle::Thin)
    APPKIT_PROPERTY(std::string, autosaveName, setAutosaveName)
public:
    // The first pane is at the top of a stacked split view, as positions count from there.
    bool isFlipped() const override { return true; }
    double dividerThickness() const { return dividerStyle() == SplitViewDividerStyle::Thin ? 1 : 9; }
    // Moves divider index so the pane before it ends at position; panes are re-laid out. The
    // delegate's limits are not asked: the caller means this position.
    void setPosition(double position, int dividerIndex);
    // Moves divider index as the user's drag does: within the delegate's limits. Dragged
    // beyond a limit by more than half the distance to the end of a pane that may collapse,
    // that pane collapses (hidden, no size); a collapsed pane dragged open is shown again.
    void dragDivider(int dividerIndex, double position);
    // Lays the panes out along the split axis, dividing the space in proportion to their sizes.
    void adjustSubviews();
    bool isSubviewCollapsed(const View &pane) const { return pane.isHidden(); }
    // A new size goes to the first pane along the split axis (the others keep theirs while it
    // has room); every pane fills the split view across it.
    void resizeSubviewsWithOldSize(Size oldSize) override;
    // The divider under point (this view's coordinates, within 3 points of it), or -1.
    int dividerAtPoint(Point point) const;
    void mouseDown(const Event &e) override;
    void mouseDragged(const Event &e) override;
    void mouseUp(const Event &e) override;
    // Called after a divider moved.
    std::function<void(SplitView &)> onDidResizeSubviews;
    // The delegate's limits of divider index's position: given the proposed bound, each
    // returns the bound to keep (unset: the proposed one, the edges of the two panes).
    std::function<double(SplitView &, double proposedMinimum, int dividerIndex)> constrainMinCoordinate;
    std::function<double(SplitView &, double proposedMaximum, int dividerIndex)> constrainMaxCoordinate;
    // Whether a drag may collapse pane (unset: no pane collapses).
    std::function<bool(SplitView &, View &pane)> canCollapseSubview;

private:
    int draggedDivider_ = -1;
};

class TabViewItem : public Object {
public:
    explicit TabViewItem(std::string identifier = {}) : identifier_(std::move(identifier)) {}
    APPKIT_PROPERTY(std::string, identifier, setIdentifier)
    APPKIT_PROPERTY(std::string, label, setLabel)
    APPKIT_PROPERTY(std::string, toolTip, setToolTip)
    APPKIT_PROPERTY(std::shared_ptr<View>, view, setView)
    // The object the item stands for (held strongly), when an object identifies it rather than a text.
    APPKIT_PROPERTY(std::shared_ptr<Object>, identifierObject, setIdentifierObject)
public:
    std::shared_ptr<ViewController> viewController() const { return viewController_; }
    // Sets the controller and takes its view.
    void setViewController(std::shared_ptr<ViewController> vc);

private:
    std::shared_ptr<ViewController> viewController_;
};

enum class TabViewType { TopTabsBezelBorder, NoTabsBezelBorder, NoTabsLineBorder, NoTabsNoBorder };

class TabView : public View {
public:
    using View::View;
    const std::vector<std::shared_ptr<TabViewItem>> &tabViewItems() const { return items_; }
    void addTabViewItem(std::shared_ptr<TabViewItem> item);
    void insertTabViewItem(std::shared_ptr<TabViewItem> item, size_t index);
    void removeTabViewItem(const std::shared_ptr<TabViewItem> &item);
    // Shows the item's view as the only content subview; out of range is ignored.
    void selectTabViewItemAt(int index);
    void selectTabViewItemWithIdentifier(const std::string &identifier);
    std::shared_ptr<TabViewItem> selectedTabViewItem() const;
    int indexOfSelectedTabViewItem() const { return selected_; }
    int indexOfTabViewItemWithIdentifier(const std::string &identifier) const;
    // The index of the first item whose identifierObject is object; -1 when none (or object is null).
    int indexOfTabViewItemWithIdentifierObject(const Object *object) const;
    APPKIT_PROPERTY(TabViewType, tabViewType, setTabViewType, TabViewType::TopTabsBezelBorder)
public:
    // Where the selected item's view goes: the bounds less the tab strip along the top (top tabs
    // only) and the border's inset.
    Rect contentRect() const;
    // The tab of item index in the strip (empty for other types or out of range).
    Rect rectOfTabAt(int index) const;
    // Draws the strip (the selected tab highlighted) and the border around the content.
    void drawRect(const Rect &dirtyRect) override;
    // A click on a tab selects its item.
    void mouseDown(const Event &e) override;
    // The selected view follows the content rectangle.
    void setFrame(const Rect &frame) override;
    // Called after the selection changed.
    std::function<void(TabView &, TabViewItem &)> onDidSelect;

private:
    std::vector<std::shared_ptr<TabViewItem>> items_;
    int selected_ = -1;
};

enum class BoxType { Primary, Separator, Custom };
enum class TitlePosition { NoTitle, AboveTop, AtTop, BelowTop, AboveBottom, AtBottom, BelowBottom };

class Box : public View {
public:
    Box() : Box(Rect{}) {}
    explicit Box(Rect frame);
    std::shared_ptr<View> contentView() const;
    void setContentView(std::shared_ptr<View> view);
    APPKIT_PROPERTY(std::string, title, setTitle)
    APPKIT_PROPERTY(BoxType, boxType, setBoxType, BoxType::Primary)
    APPKIT_PROPERTY(TitlePosition, titlePosition, setTitlePosition, TitlePosition::AtTop)
    APPKIT_PROPERTY(Color, borderColor, setBorderColor, Color::separatorColor())
    APPKIT_PROPERTY(Color, fillColor, setFillColor, Color::clear())
    APPKIT_PROPERTY(double, cornerRadius, setCornerRadius, 0)
    APPKIT_PROPERTY(double, borderWidth, setBorderWidth, 1)
    APPKIT_PROPERTY(Size, contentViewMargins, setContentViewMargins, Size{5, 5})
    APPKIT_PROPERTY_EX(bool, transparent_, isTransparent, setTransparent, "transparent", false)
public:
    std::string dumpAttributes() const override;

private:
    mutable std::shared_ptr<View> content_;
};

enum class VisualEffectMaterial { Titlebar, Selection, Menu, Popover, Sidebar, HeaderView, Sheet, WindowBackground, HUDWindow, FullScreenUI, ToolTip, ContentBackground, UnderWindowBackground, UnderPageBackground };
enum class VisualEffectBlendingMode { BehindWindow, WithinWindow };
enum class VisualEffectState { FollowsWindowActiveState, Active, Inactive };

// A plain view that keeps its material settings (no blur is drawn).
class VisualEffectView : public View {
public:
    using View::View;
    APPKIT_PROPERTY(VisualEffectMaterial, material, setMaterial, VisualEffectMaterial::WindowBackground)
    APPKIT_PROPERTY(VisualEffectBlendingMode, blendingMode, setBlendingMode, VisualEffectBlendingMode::BehindWindow)
    APPKIT_PROPERTY(VisualEffectState, state, setState, VisualEffectState::FollowsWindowActiveState)
    APPKIT_PROPERTY_EX(bool, emphasized_, isEmphasized, setEmphasized, "emphasized", false)
};

}  // namespace appkit

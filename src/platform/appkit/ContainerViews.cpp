/*
 * Implements the scrolling, stacking, splitting, tabbed and boxed containers. A scroll view's
 * position is its clip view's bounds origin: knob drags, paging, the wheel and direct requests go
 * through the clip view's clamping, and the result is reflected back into the knobs and a table's
 * header. ScrollView::tile places those parts and runs again when something that affects the room
 * changes. Split views divide their length by setting pane frames directly, while a tab view
 * installs the page of its selected item. The stack view code keeps order, gravity and spacing,
 * and sets no frames itself.
 */
#include "platform/appkit/ContainerViews.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "platform/appkit/ControlDrawing.h"
#include "platform/appkit/ControlMetrics.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/LayoutEngine.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/appkit/TableHeaderView.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/TextView.h"
#include "platform/appkit/ViewController.h"

namespace appkit {

// --- ClipView

namespace {
// A text view fills at least the room it is shown in (its empty part takes clicks, and its focus
// ring goes round all of it).
void fitTextDocument(const std::shared_ptr<View> &document) {
    if (auto text = std::dynamic_pointer_cast<TextView>(document)) text->sizeToFitText();
}
}  // namespace

// The origin is reset directly rather than through moveOrigin, so an enclosing scroll view is not
// told from here; ScrollView::setDocumentView tiles afterwards, which brings the knobs up to date.
// Null leaves the clip view empty.
void ClipView::setDocumentView(std::shared_ptr<View> view) {
    if (document_) document_->removeFromSuperview();
    document_ = std::move(view);
    if (document_) addSubview(document_);
    setBoundsOrigin({0, 0});
    fitTextDocument(document_);
    propertyDidChange("documentView");
}

void ClipView::setFrame(const Rect &frame) {
    // Read before View::setFrame replaces it. A change of width alone does not refit the text
    // document.
    const double oldHeight = this->frame().height();
    View::setFrame(frame);
    if (frame.height() != oldHeight) fitTextDocument(document_);
}

// Limits a scroll origin to the document. With a document from 0 to 500 and a view 200 long, 400
// becomes 300. The inner max matters when the document is shorter than the view: the upper limit
// then equals the lower one, as std::clamp needs, and the document stays at its minimum edge.
Point ClipView::constrainScrollPoint(Point p) const {
    if (!document_) return {0, 0};
    Rect doc = document_->frame();
    Size size = bounds().size;
    double maxX = std::max(doc.minX(), doc.maxX() - size.width);
    double maxY = std::max(doc.minY(), doc.maxY() - size.height);
    return {std::clamp(p.x, doc.minX(), maxX), std::clamp(p.y, doc.minY(), maxY)};
}

void ClipView::scrollToPoint(Point point) { moveOrigin(constrainScrollPoint(point)); }

void ClipView::moveOrigin(Point origin) {
    // An unchanged origin returns early, so the scroll view is not notified for nothing. Callers
    // that need the knobs refreshed regardless call reflectScrolledClipView themselves.
    if (origin == bounds().origin) return;
    setBoundsOrigin(origin);
    // The scroll view's knobs and a table's header follow every scroll, whoever asked for it.
    if (auto scroll = std::dynamic_pointer_cast<ScrollView>(superview()); scroll && scroll->contentView().get() == this)
        scroll->reflectScrolledClipView(sharedAs<ClipView>());
}

// Scrolls by the least distance that shows r, and tells whether anything moved. With 0 to 100
// visible, a rect from 150 to 180 scrolls to 80, just enough for its far edge. One from 150 to 300
// does not fit, so the smaller value, 150, shows its near edge instead.
bool ClipView::scrollRectToVisible(const Rect &r) {
    Rect b = bounds();
    Point o = b.origin;
    if (r.minX() < b.minX())
        o.x = r.minX();
    else if (r.maxX() > b.maxX())
        o.x = std::min(r.minX(), r.maxX() - b.width());
    if (r.minY() < b.minY())
        o.y = r.minY();
    else if (r.maxY() > b.maxY())
        o.y = std::min(r.minY(), r.maxY() - b.height());
    o = constrainScrollPoint(o);
    if (o == b.origin) return false;
    moveOrigin(o);
    return true;
}

// The clip view's bounds are converted into the document's own coordinates, then cut to the
// document, because the clip view can be larger than what it shows.
Rect ClipView::documentVisibleRect() const {
    if (!document_) return {};
    return document_->convertRectFrom(bounds(), this).intersection(document_->bounds());
}

// --- Scroller

Rect Scroller::rectForPart(ScrollerPart part) const {
    Rect b = bounds();
    if (part == ScrollerPart::KnobSlot) return b;
    if (part != ScrollerPart::Knob) return {};
    double proportion = std::clamp(knobProportion(), 0.0, 1.0);
    // No knob when everything is visible or the scroller is disabled. The mouse handlers rely on
    // the empty rect to ignore presses.
    if (proportion >= 1 || !isEnabled()) return {};
    double value = std::clamp(doubleValue(), 0.0, 1.0);
    // The knob's length is the visible part's share, but never shorter than a pointer can take.
    constexpr double kMinimumKnob = 20;
    if (isVertical()) {
        // The length is also capped at the slot, so a scroller shorter than the minimum is filled
        // by its knob. On a 200-point slot, a proportion of 0.05 asks for 10 points and gets 20; a
        // value of 0.5 then puts the knob at (200 - 20) * 0.5 = 90.
        double h = std::min(b.height(), std::max(kMinimumKnob, b.height() * proportion));
        return {b.minX(), b.minY() + (b.height() - h) * value, b.width(), h};
    }
    double w = std::min(b.width(), std::max(kMinimumKnob, b.width() * proportion));
    return {b.minX() + (b.width() - w) * value, b.minY(), w, b.height()};
}

namespace {
// The scroller's position and length along its direction, from the top or left.
double along(const Scroller &s, Point p) { return s.isVertical() ? p.y : p.x; }
double lengthOf(const Scroller &s, const Rect &r) { return s.isVertical() ? r.height() : r.width(); }
double startOf(const Scroller &s, const Rect &r) { return s.isVertical() ? r.minY() : r.minX(); }
}  // namespace

// A press on the knob remembers where it was gripped and sets the highlight, which mouseDragged
// takes as the sign that a drag is under way. A press beside the knob moves one page and starts no
// drag.
void Scroller::mouseDown(const Event &e) {
    auto scroll = std::dynamic_pointer_cast<ScrollView>(superview());
    if (!scroll || !isEnabled()) return;
    const Point p = convertPointFrom(e.locationInWindow, nullptr);
    const Rect knob = rectForPart(ScrollerPart::Knob);
    if (knob.isEmpty()) return;
    if (knob.contains(p)) {
        grabOffset_ = along(*this, p) - startOf(*this, knob);
        setHighlighted(true);
        return;
    }
    // A click in the slot pages towards it.
    scroll->scrollByPages(*this, along(*this, p) < startOf(*this, knob) ? -1 : 1);
}

void Scroller::mouseDragged(const Event &e) {
    auto scroll = std::dynamic_pointer_cast<ScrollView>(superview());
    if (!scroll || !isHighlighted()) return;
    const Point p = convertPointFrom(e.locationInWindow, nullptr);
    const Rect slot = rectForPart(ScrollerPart::KnobSlot), knob = rectForPart(ScrollerPart::Knob);
    // The knob travels the slot less its own length. With a slot of 200, a knob of 20 and a grip 5
    // points in, a pointer at 95 gives (95 - 5) / 180 = 0.5. Values past either end are clamped by
    // scrollToScrollerValue.
    const double travel = lengthOf(*this, slot) - lengthOf(*this, knob);
    if (travel <= 0) return;
    // Subtracting the grip offset keeps the knob from jumping so that its start lies under the
    // pointer.
    scroll->scrollToScrollerValue(*this, (along(*this, p) - grabOffset_ - startOf(*this, slot)) / travel);
}

void Scroller::mouseUp(const Event &) { setHighlighted(false); }

// --- ScrollView

ScrollView::ScrollView(Rect frame) : View(frame), clip_(std::make_shared<ClipView>(Rect{{0, 0}, frame.size})) {
    // The clip view follows the scroll view's size, also in a layout pass that sizes the scroll
    // view by constraints while the document view is pinned to the clip view.
    clip_->setAutoresizingMask(Autoresizing::WidthSizable | Autoresizing::HeightSizable);
}

// Links the clip view on first use, since a constructor has no shared pointer to itself yet. It is
// const so that accessors can trigger it, and does nothing once the parts are in.
void ScrollView::ensureParts() const {
    if (partsInstalled_) return;
    auto self = const_cast<ScrollView *>(this);
    if (!self->weak_from_this().lock()) return;  // not owned yet: nothing can be linked
    // Set before tile runs, because tile returns at once while this is false.
    partsInstalled_ = true;
    // The clip view fills the scroll view, also where a layout pass places it (a document view
    // pinned to the clip view's width follows the scroll view).
    clip_->setAutoresizingMask(Autoresizing::WidthSizable | Autoresizing::HeightSizable);
    self->View::addSubview(clip_);
    self->tile();
}

// Swaps the clip view and carries the document over, unless the new clip view brings its own. A
// null clip view is ignored, so clip_ stays set.
void ScrollView::setContentView(std::shared_ptr<ClipView> clip) {
    if (!clip) return;
    ensureParts();
    auto doc = clip_->documentView();
    // The document is detached from the old clip view first; otherwise it would still be that
    // view's document when the new one adopts it.
    clip_->setDocumentView(nullptr);
    clip_->removeFromSuperview();
    clip_ = std::move(clip);
    clip_->setAutoresizingMask(Autoresizing::WidthSizable | Autoresizing::HeightSizable);
    // Placed below the other subviews, so overlay scrollers stay on top of the content.
    View::addSubview(clip_, WindowOrderingMode::Below, nullptr);
    if (doc && !clip_->documentView()) clip_->setDocumentView(doc);
    tile();
    propertyDidChange("contentView");
}

void ScrollView::setDocumentView(std::shared_ptr<View> view) {
    contentView()->setDocumentView(std::move(view));
    tile();
    propertyDidChange("documentView");
}

namespace {
std::map<std::string, ScrollerFactory> &scrollerClasses() {
    // The map is never destroyed, so the functions using it still work while other static objects
    // are torn down at exit.
    static auto *classes = new std::map<std::string, ScrollerFactory>;
    return *classes;
}
}  // namespace

void registerScrollerClass(const std::string &name, ScrollerFactory factory) { scrollerClasses()[name] = std::move(factory); }

// An unknown name gives a default-constructed factory, so the caller has to test the result before
// calling it. Registering a name again replaces its factory.
ScrollerFactory scrollerClassNamed(const std::string &name) {
    auto it = scrollerClasses().find(name);
    return it == scrollerClasses().end() ? ScrollerFactory{} : it->second;
}

void unregisterScrollerClass(const std::string &name) { scrollerClasses().erase(name); }

void ScrollView::flashScrollers() {
    ++flashCount_;
    propertyDidChange("flashScrollers");
}

namespace {

// Sets a scroller's knob only where it moved: tiling runs in every drawing pass, and a scroller
// told its unchanged values would have its window drawn again, pass after pass.
void reflectIn(Scroller &scroller, double proportion, double value) {
    if (scroller.knobProportion() != proportion) scroller.setKnobProportion(proportion);
    if (scroller.doubleValue() != value) scroller.setDoubleValue(value);
}

}  // namespace

void ScrollView::reflectScrolledClipView(const std::shared_ptr<ClipView> &clip) {
    if (!clip || !clip->documentView()) return;
    Rect doc = clip->documentView()->frame(), visible = clip->bounds();
    if (vertical_) {
        double range = doc.height() - visible.height();
        // With a document of 1000 and 200 visible, the range is 800 and an offset of 200 gives
        // 0.25. A document that fits has no range and reads 0, which also avoids dividing by zero.
        double value = range > 0 ? std::clamp((visible.minY() - doc.minY()) / range, 0.0, 1.0) : 0;
        // The scroller's value counts from the top; an unflipped document starts at its bottom.
        if (!clip->isFlipped() && range > 0) value = 1 - value;
        reflectIn(*vertical_, doc.height() > 0 ? std::min(1.0, visible.height() / doc.height()) : 1, value);
    }
    if (horizontal_) {
        double range = doc.width() - visible.width();
        reflectIn(*horizontal_, doc.width() > 0 ? std::min(1.0, visible.width() / doc.width()) : 1,
                  range > 0 ? std::clamp((visible.minX() - doc.minX()) / range, 0.0, 1.0) : 0);
    }
    // A table's header moves sideways with its rows.
    if (auto header = header_.lock(); header && clip == clip_ && header->bounds().minX() != visible.minX())
        header->setBoundsOrigin({visible.minX(), header->bounds().minY()});
}

// The inverse of reflectScrolledClipView. With a range of 800, a value of 0.25 gives an offset of
// 200 in a flipped clip view, and 600 in an unflipped one, where the top of the document has the
// largest y.
void ScrollView::scrollToScrollerValue(const Scroller &scroller, double value) {
    auto clip = contentView();
    auto document = clip->documentView();
    if (!document) return;
    value = std::clamp(value, 0.0, 1.0);
    const Rect doc = document->frame(), visible = clip->bounds();
    Point origin = visible.origin;
    // The scroller is recognised by identity; whatever is not the vertical one is treated as
    // horizontal.
    if (&scroller == vertical_.get()) {
        const double range = std::max(0.0, doc.height() - visible.height());
        origin.y = doc.minY() + (clip->isFlipped() ? value : 1 - value) * range;
    } else {
        origin.x = doc.minX() + value * std::max(0.0, doc.width() - visible.width());
    }
    clip->scrollToPoint(origin);
    // moveOrigin reflects only when the origin changes. This call also covers the case where
    // clamping left it as it was.
    reflectScrolledClipView(clip);
}

void ScrollView::scrollByPages(const Scroller &scroller, double pages) {
    auto clip = contentView();
    if (!clip->documentView()) return;
    const Rect visible = clip->bounds();
    Point origin = visible.origin;
    // A page keeps a little of what was visible, so the reader keeps their place.
    if (&scroller == vertical_.get()) {
        // Keeps 16 points or a tenth of the view, whichever is less: a height of 100 steps by 90,
        // one of 400 by 384, and the two rules meet at 160. An unflipped clip view moves the other
        // way, so that positive pages still go down.
        const double step = pages * std::max(visible.height() - 16, visible.height() * 0.9);
        origin.y += clip->isFlipped() ? step : -step;
    } else {
        origin.x += pages * std::max(visible.width() - 16, visible.width() * 0.9);
    }
    clip->scrollToPoint(origin);
    reflectScrolledClipView(clip);
}

// A length of 1000 gives a step of 100. Lengths below 1 are raised to 1, so the step never falls
// below one point.
double ScrollView::wheelStep(double visibleLength) {
    // GTK's step: the page length to the power of 2/3 (about three lines of a 400-point page).
    return std::pow(std::max(visibleLength, 1.0), 2.0 / 3.0);
}

void ScrollView::scrollWheel(const Event &e) {
    auto clip = contentView();
    const Point before = clip->bounds().origin;
    Point origin = before;
    if (clip->documentView()) {
        const Size visible = clip->bounds().size;
        // Precise deltas are already distances and are used as they are; coarse ones count notches
        // and are multiplied by the step for the visible length.
        const double dx = e.scrollingDeltaX * (e.hasPreciseScrollingDeltas ? 1 : wheelStep(visible.width));
        const double dy = e.scrollingDeltaY * (e.hasPreciseScrollingDeltas ? 1 : wheelStep(visible.height));
        origin.x -= dx;
        // A positive delta goes back towards the top, which means a smaller y in a flipped clip
        // view and a larger one in an unflipped view.
        origin.y += clip->isFlipped() ? -dy : dy;
        clip->scrollToPoint(origin);
        reflectScrolledClipView(clip);
    }
    // A scroll view that cannot move further that way passes the wheel on to the one around it.
    if (clip->bounds().origin == before && (e.scrollingDeltaX != 0 || e.scrollingDeltaY != 0)) View::scrollWheel(e);
}

void ScrollView::setVerticalScroller(std::shared_ptr<Scroller> scroller) {
    ensureParts();
    if (vertical_) vertical_->removeFromSuperview();
    vertical_ = std::move(scroller);
    // Forgetting the earlier need makes tile treat a present need as newly begun, so a replacement
    // scroller that arrives hidden is shown if it is wanted.
    verticalNeeded_ = false;
    if (vertical_ && hasVertical_) View::addSubview(vertical_);
    tile();
    propertyDidChange("verticalScroller");
}

void ScrollView::setHorizontalScroller(std::shared_ptr<Scroller> scroller) {
    ensureParts();
    if (horizontal_) horizontal_->removeFromSuperview();
    horizontal_ = std::move(scroller);
    horizontalNeeded_ = false;
    if (horizontal_ && hasHorizontal_) View::addSubview(horizontal_);
    tile();
    propertyDidChange("horizontalScroller");
}

// Turning the scroller off only takes it out of the view; the object is kept and put back when it
// is turned on again. The frame given to a new scroller is provisional, as tile sets the real one
// when the scroller shows.
void ScrollView::setHasVerticalScroller(bool on) {
    ensureParts();
    hasVertical_ = on;
    verticalNeeded_ = false;
    if (on && !vertical_) vertical_ = std::make_shared<Scroller>(Rect{0, 0, 15, 100});
    if (vertical_) {
        if (on && !vertical_->superview()) View::addSubview(vertical_);
        if (!on) vertical_->removeFromSuperview();
    }
    tile();
    propertyDidChange("hasVerticalScroller");
}

void ScrollView::setHasHorizontalScroller(bool on) {
    ensureParts();
    hasHorizontal_ = on;
    horizontalNeeded_ = false;
    if (on && !horizontal_) horizontal_ = std::make_shared<Scroller>(Rect{0, 0, 100, 15});
    if (horizontal_) {
        if (on && !horizontal_->superview()) View::addSubview(horizontal_);
        if (!on) horizontal_->removeFromSuperview();
    }
    tile();
    propertyDidChange("hasHorizontalScroller");
}

void ScrollView::setScrollerStyle(ScrollerStyle style) {
    style_ = style;
    if (vertical_) vertical_->setScrollerStyle(style);
    if (horizontal_) horizontal_->setScrollerStyle(style);
    tile();
    propertyDidChange("scrollerStyle");
}

// Works out which scrollers and header show, then gives the clip view what is left. It also runs
// from hitTest and may repeat often, so frames and hidden states are set only where they differ.
void ScrollView::tile() {
    if (!partsInstalled_) return;
    Rect b = bounds();
    double border = borderType() == BorderType::NoBorder ? 0 : 1;
    Rect content = b.insetBy(border, border);
    double w = Scroller::scrollerWidth(style_);
    bool legacy = style_ == ScrollerStyle::Legacy;
    // A table's header takes the top of the content area.
    std::shared_ptr<View> header;
    // The header is wanted only for a table that has one, with at least one column and the header
    // not hidden; otherwise the variable stays null and a header installed earlier is taken out
    // below.
    if (auto table = std::dynamic_pointer_cast<TableView>(clip_->documentView());
        table && table->hasHeaderView() && table->numberOfColumns() > 0)
        if (auto h = table->headerView(); h && !h->isHidden()) header = h;
    // Scrollers that autohide show only while the document is larger than the room it has.
    bool showVertical = hasVertical_ && vertical_, showHorizontal = hasHorizontal_ && horizontal_;
    if (autohidesScrollers()) {
        if (auto doc = clip_->documentView()) {
            const Size room{content.width(), content.height() - (header ? ControlMetrics::TableHeaderHeight : 0)};
            const Size size = doc->frame().size;
            // Each legacy scroller takes room from the other direction, so horizontal need is
            // tested twice. With 200 by 200 of room, scrollers 15 wide and a document of 190 by
            // 300, the width fits at first; the vertical scroller leaves 185, and now both show.
            // The half point absorbs rounding.
            showHorizontal = showHorizontal && size.width > room.width + 0.5;
            showVertical = showVertical && size.height > room.height - (showHorizontal && legacy ? w : 0) + 0.5;
            showHorizontal = showHorizontal || (hasHorizontal_ && horizontal_ && showVertical && legacy &&
                                                size.width > room.width - w + 0.5);
        } else {
            showVertical = showHorizontal = false;
        }
        // A scroller shows when the need for it begins and hides when that ends. In between it
        // stays as its owner puts it: a view that hides idle scrollers (until the pointer moves
        // over it) keeps them hidden through the layouts that follow.
        auto follow = [](const std::shared_ptr<Scroller> &scroller, bool needed, bool &wasNeeded) {
            if (!needed && !scroller->isHidden()) scroller->setHidden(true);
            else if (needed && !wasNeeded && scroller->isHidden()) scroller->setHidden(false);
            wasNeeded = needed;
            return !scroller->isHidden();
        };
        // The answer is what is actually visible, not what is needed: when the owner has hidden a
        // needed scroller, no room is reserved for it below.
        if (vertical_ && hasVertical_) showVertical = follow(vertical_, showVertical, verticalNeeded_);
        if (horizontal_ && hasHorizontal_) showHorizontal = follow(horizontal_, showHorizontal, horizontalNeeded_);
    } else if (!legacy && showHorizontal) {
        // An overlay scroller along the bottom lies over the last row or line: it shows only while
        // the document is wider than the room, so one whose columns fit hides nothing.
        auto doc = clip_->documentView();
        showHorizontal = doc && doc->frame().width() > content.width() + 0.5;
        // Equality here means the two disagree, since one flag says hidden and the other shown.
        if (horizontal_->isHidden() == showHorizontal) horizontal_->setHidden(!showHorizontal);
    }
    if (showVertical) {
        // Where both legacy scrollers show, each stops short of the corner they would share.
        // Overlay scrollers keep their full length.
        const Rect frame{content.maxX() - w, content.minY(), w, content.height() - (showHorizontal && legacy ? w : 0)};
        if (vertical_->frame() != frame) vertical_->setFrame(frame);
    }
    if (showHorizontal) {
        const Rect frame{content.minX(), isFlipped() ? content.maxY() - w : content.minY(), content.width() - (showVertical && legacy ? w : 0), w};
        if (horizontal_->frame() != frame) horizontal_->setFrame(frame);
    }
    Rect clipFrame = content;
    // Only legacy scrollers take space from the content; overlay ones lie over it. In an unflipped
    // view the bottom scroller sits at the low y, so the clip view has to start above it as well
    // as shrink.
    if (legacy && showVertical) clipFrame.size.width -= w;
    if (legacy && showHorizontal) {
        clipFrame.size.height -= w;
        if (!isFlipped()) clipFrame.origin.y += w;
    }
    // Removes a header that is no longer wanted, but only while it is still this view's subview;
    // it may have been moved elsewhere meanwhile.
    if (auto old = header_.lock(); old && old != header && old->superview().get() == this) old->removeFromSuperview();
    header_ = header;
    if (header) {
        // Capped at the height that is left, so a very short scroll view gets a clip view of zero
        // height rather than a negative one.
        const double height = std::min(ControlMetrics::TableHeaderHeight, clipFrame.height());
        clipFrame.size.height -= height;
        Rect headerFrame{clipFrame.minX(), isFlipped() ? content.minY() : content.maxY() - height, clipFrame.width(), height};
        if (isFlipped()) clipFrame.origin.y += height;
        if (header->superview().get() != this) View::addSubview(header);
        if (header->frame() != headerFrame) header->setFrame(headerFrame);
    }
    if (clip_->frame() != clipFrame) clip_->setFrame(clipFrame);
    // Comes last because the knob proportions depend on the clip view's new size, and the header
    // must already be linked to follow the sideways offset.
    reflectScrolledClipView(clip_);
}

// Tiles first, so the search uses current positions even if the document has changed size since
// the last layout.
std::shared_ptr<View> ScrollView::hitTest(Point pointInSuperview) {
    tile();
    return View::hitTest(pointInSuperview);
}

void ScrollView::setFrame(const Rect &frame) {
    View::setFrame(frame);
    tile();
}

void ScrollView::scrollToPoint(Point point) { contentView()->scrollToPoint(point); }

void ScrollView::scrollToTop() {
    auto clip = contentView();
    auto doc = clip->documentView();
    if (!doc) return;
    clip->scrollToPoint(doc->isFlipped() ? Point{0, 0} : Point{0, doc->frame().maxY() - clip->bounds().height()});
}

// --- StackView

std::shared_ptr<StackView> StackView::make(std::vector<std::shared_ptr<View>> views) {
    auto s = std::make_shared<StackView>();
    for (auto &v : views) s->addArrangedSubview(v);
    return s;
}

void StackView::addArrangedSubview(std::shared_ptr<View> view) { insertArrangedSubview(std::move(view), arranged_.size()); }

// Adds a view or moves one already arranged. Null is ignored, and an index past the end appends.
void StackView::insertArrangedSubview(std::shared_ptr<View> view, size_t index) {
    if (!view) return;
    // Removing the view first avoids a duplicate but can shorten the list, so the index is limited
    // against the size afterwards. Re-adding the last of three views asks for index 3 and is
    // placed at 2.
    std::erase(arranged_, view);
    arranged_.insert(arranged_.begin() + long(std::min(index, arranged_.size())), view);
    if (view->superview().get() != this) addSubview(view);
    // The stack is meant to position its views through constraints, so the view's own mask must
    // not add constraints that would compete.
    view->setTranslatesAutoresizingMaskIntoConstraints(false);
    propertyDidChange("arrangedSubviews");
}

// Replaces any earlier gravity for the view before arranging it, so gravityOf finds a single
// entry. Views without an entry count as Leading.
void StackView::addView(std::shared_ptr<View> view, StackViewGravity gravity) {
    if (!view) return;
    std::erase_if(gravity_, [&](auto &g) { return g.first == view.get(); });
    gravity_.push_back({view.get(), gravity});
    addArrangedSubview(std::move(view));
}

StackViewGravity StackView::gravityOf(const View &view) const {
    for (auto &[v, g] : gravity_)
        if (v == &view) return g;
    return StackViewGravity::Leading;
}

// Takes the view out of the arrangement only; it remains a subview until it is removed from its
// superview.
void StackView::removeArrangedSubview(const std::shared_ptr<View> &view) {
    std::erase(arranged_, view);
    std::erase_if(gravity_, [&](auto &g) { return g.first == view.get(); });
    propertyDidChange("arrangedSubviews");
}

// Drops the records of a subview that is leaving. gravity_ holds raw pointers, so an entry left
// behind could later match a different view at the same address.
void StackView::willRemoveSubview(View &subview) {
    std::erase_if(arranged_, [&](auto &v) { return v.get() == &subview; });
    std::erase_if(gravity_, [&](auto &g) { return g.first == &subview; });
}

// Replaces any earlier value for the same view. The view is held weakly, so a custom spacing does
// not keep it alive.
void StackView::setCustomSpacing(double spacing, const std::shared_ptr<View> &afterView) {
    std::erase_if(customSpacing_, [&](auto &p) { return p.first.lock() == afterView; });
    customSpacing_.push_back({afterView, spacing});
    propertyDidChange("customSpacing");
}

double StackView::customSpacingAfter(const std::shared_ptr<View> &view) const {
    for (auto &[v, s] : customSpacing_)
        if (v.lock() == view) return s;
    return spacing();
}

// --- SplitView

void SplitView::adjustSubviews() {
    auto panes = subviews();
    if (panes.empty()) return;
    Rect b = bounds();
    double total = isVertical() ? b.width() : b.height();
    double dividers = dividerThickness() * double(panes.size() - 1);
    double current = 0;
    for (auto &p : panes) current += isVertical() ? p->frame().width() : p->frame().height();
    // Shares the length left after the dividers in proportion to present sizes. With a total of
    // 610, a 10-point divider and panes of 100 and 200, 600 is available, so they become 200 and
    // 400 at positions 0 and 210. If all are at zero, each gets an equal share.
    double available = std::max(0.0, total - dividers);
    double pos = 0;
    for (auto &p : panes) {
        double size = current > 0 ? (isVertical() ? p->frame().width() : p->frame().height()) * available / current
                                  : available / double(panes.size());
        if (isVertical())
            p->setFrame({pos, 0, size, b.height()});
        else
            p->setFrame({0, pos, b.width(), size});
        pos += size + dividerThickness();
    }
}

// Moves one divider by resizing just the two panes beside it; their outer edges stay put, so other
// panes are unaffected. An index without a pane on both sides is ignored.
void SplitView::setPosition(double position, int dividerIndex) {
    auto panes = subviews();
    if (dividerIndex < 0 || size_t(dividerIndex) + 1 >= panes.size()) return;
    auto &a = panes[size_t(dividerIndex)];
    auto &b = panes[size_t(dividerIndex) + 1];
    if (isVertical()) {
        double end = b->frame().maxX();
        double start = a->frame().minX();
        // With the pair spanning 0 to 300 and a 10-point divider, a request for 400 becomes 290,
        // which leaves the second pane at 300 with no width.
        position = std::clamp(position, start, end - dividerThickness());
        a->setFrame({start, a->frame().minY(), position - start, a->frame().height()});
        double bx = position + dividerThickness();
        b->setFrame({bx, b->frame().minY(), end - bx, b->frame().height()});
    } else {
        double end = b->frame().maxY();
        double start = a->frame().minY();
        position = std::clamp(position, start, end - dividerThickness());
        a->setFrame({a->frame().minX(), start, a->frame().width(), position - start});
        double by = position + dividerThickness();
        b->setFrame({b->frame().minX(), by, b->frame().width(), end - by});
    }
    propertyDidChange("dividerPosition");
    if (onDidResizeSubviews) onDidResizeSubviews(*this);
}

// Applies the owner's limits and collapsing before handing the position to setPosition. Without
// the callbacks, the divider can move over the whole span of its two panes.
void SplitView::dragDivider(int dividerIndex, double position) {
    auto panes = subviews();
    if (dividerIndex < 0 || size_t(dividerIndex) + 1 >= panes.size()) return;
    auto &a = panes[size_t(dividerIndex)];
    auto &b = panes[size_t(dividerIndex) + 1];
    const bool v = isVertical();
    const double start = v ? a->frame().minX() : a->frame().minY();
    const double end = (v ? b->frame().maxX() : b->frame().maxY()) - dividerThickness();
    double minimum = constrainMinCoordinate ? constrainMinCoordinate(*this, start, dividerIndex) : start;
    double maximum = constrainMaxCoordinate ? constrainMaxCoordinate(*this, end, dividerIndex) : end;
    // The callbacks may return anything, so their limits are brought into the span. The maximum is
    // held at or above the minimum, which means that the minimum wins when the two cross.
    minimum = std::clamp(minimum, start, end);
    maximum = std::clamp(maximum, minimum, end);
    bool collapseA = false, collapseB = false;
    if (position < minimum) {
        // A pane that may collapse does so once the pointer is past halfway between its limit and
        // its edge. With a start of 0 and a minimum of 100, dragging to 40 collapses it and 70
        // stops at 100.
        collapseA = canCollapseSubview && canCollapseSubview(*this, *a) && position < (start + minimum) / 2;
        position = collapseA ? start : minimum;
    } else if (position > maximum) {
        collapseB = canCollapseSubview && canCollapseSubview(*this, *b) && position > (maximum + end) / 2;
        position = collapseB ? end : maximum;
    }
    // Dragging back out of the collapse zone shows the pane again, because the flag is worked out
    // afresh on each drag.
    if (a->isHidden() != collapseA) a->setHidden(collapseA);
    if (b->isHidden() != collapseB) b->setHidden(collapseB);
    setPosition(position, dividerIndex);
}

namespace {

unsigned alongSplit(const SplitView &split) {
    return split.isVertical() ? Autoresizing::MinXMargin | Autoresizing::WidthSizable | Autoresizing::MaxXMargin
                              : Autoresizing::MinYMargin | Autoresizing::HeightSizable | Autoresizing::MaxYMargin;
}

// One pane with a flexible size or margin along the split is enough to make the whole split view
// resize by masks.
bool panesCarryMasksAlongSplit(const SplitView &split) {
    const unsigned along = alongSplit(split);
    return std::any_of(split.subviews().begin(), split.subviews().end(), [&](const auto &p) { return p->autoresizingMask() & along; });
}

}  // namespace

// Expresses the rule of resizeSubviewsWithOldSize as a mask: the first pane stretches, the later
// ones keep their length and move, and all fill the split crosswise. The two have to be changed
// together. Panes with masks of their own along the split keep those.
unsigned splitViewPaneAutoresizing(const SplitView &split, const View &pane) {
    if (panesCarryMasksAlongSplit(split)) return pane.autoresizingMask();
    const bool vertical = split.isVertical();
    const unsigned across = vertical ? Autoresizing::HeightSizable : Autoresizing::WidthSizable;
    const bool first = !split.subviews().empty() && split.subviews().front().get() == &pane;
    if (vertical) return across | (first ? Autoresizing::WidthSizable : Autoresizing::MinXMargin);
    return across | (first ? Autoresizing::HeightSizable : Autoresizing::MinYMargin);
}

void SplitView::resizeSubviewsWithOldSize(Size oldSize) {
    auto panes = subviews();
    if (panes.empty()) return;
    // Panes that say along the split how they resize share the change as their masks say.
    if (panesCarryMasksAlongSplit(*this)) {
        View::resizeSubviewsWithOldSize(oldSize);
        return;
    }
    const bool v = isVertical();
    const Rect b = bounds();
    const double total = v ? b.width() : b.height();
    // Gives the first pane whatever the dividers and later panes leave. With panes of 200 and 100
    // and a 10-point divider, shrinking from 310 to 250 makes the first 140 and keeps the second
    // at 100, now starting at 150.
    double others = dividerThickness() * double(panes.size() - 1);
    for (size_t i = 1; i < panes.size(); ++i) others += v ? panes[i]->frame().width() : panes[i]->frame().height();
    double first = std::max(0.0, total - others);
    double pos = 0;
    for (size_t i = 0; i < panes.size(); ++i) {
        double size = i == 0 ? first : (v ? panes[i]->frame().width() : panes[i]->frame().height());
        // Later panes shrink only when the room runs out. At a total of 90 in the same example,
        // the first pane is 0 and the second starts at 10 with 80 instead of 100.
        if (i > 0) size = std::min(size, std::max(0.0, total - pos));
        panes[i]->setFrame(v ? Rect{pos, 0, size, b.height()} : Rect{0, pos, b.width(), size});
        pos += size + dividerThickness();
    }
}

// Accepts 3 points on either side, so that a thin divider can be caught: one that is 1 thick at
// 100 answers from 97 to 104. Only the coordinate along the split is tested. Where zones overlap,
// the earlier divider wins; -1 means none.
int SplitView::dividerAtPoint(Point point) const {
    const auto &panes = subviews();
    for (size_t i = 0; i + 1 < panes.size(); ++i) {
        const double edge = isVertical() ? panes[i]->frame().maxX() : panes[i]->frame().maxY();
        const double at = isVertical() ? point.x : point.y;
        if (at >= edge - 3 && at <= edge + dividerThickness() + 3) return int(i);
    }
    return -1;
}

// Remembers the divider for the rest of the gesture, so dragging goes on even when the pointer
// leaves it. A press elsewhere stores -1, which sends the later events to View.
void SplitView::mouseDown(const Event &e) {
    draggedDivider_ = dividerAtPoint(convertPointFrom(e.locationInWindow, nullptr));
    if (draggedDivider_ < 0) View::mouseDown(e);
}

void SplitView::mouseDragged(const Event &e) {
    if (draggedDivider_ < 0) return View::mouseDragged(e);
    Point p = convertPointFrom(e.locationInWindow, nullptr);
    dragDivider(draggedDivider_, isVertical() ? p.x : p.y);
}

void SplitView::mouseUp(const Event &e) {
    if (draggedDivider_ < 0) return View::mouseUp(e);
    draggedDivider_ = -1;
}

// --- TabView

void TabViewItem::setViewController(std::shared_ptr<ViewController> vc) {
    viewController_ = std::move(vc);
    // The page is taken from the controller at this moment. Clearing the controller leaves the
    // item's present view in place.
    if (viewController_) setView(viewController_->view());
    propertyDidChange("viewController");
}

void TabView::addTabViewItem(std::shared_ptr<TabViewItem> item) { insertTabViewItem(std::move(item), items_.size()); }

void TabView::insertTabViewItem(std::shared_ptr<TabViewItem> item, size_t index) {
    if (!item) return;
    items_.insert(items_.begin() + long(std::min(index, items_.size())), item);
    // An insertion at or before the selected item shifts it, so the same item stays selected: with
    // item 1 selected, inserting at 1 makes the selection 2. The index is only corrected;
    // onDidSelect is not called for it.
    if (selected_ >= 0 && size_t(selected_) >= index) ++selected_;
    propertyDidChange("tabViewItems");
    // The first item added to an empty tab view becomes selected at once.
    if (selected_ < 0) selectTabViewItemAt(0);
}

void TabView::removeTabViewItem(const std::shared_ptr<TabViewItem> &item) {
    auto it = std::find(items_.begin(), items_.end(), item);
    if (it == items_.end()) return;
    int index = int(it - items_.begin());
    bool wasSelected = index == selected_;
    if (wasSelected && item->view()) item->view()->removeFromSuperview();
    items_.erase(it);
    // Removing an earlier item moves the selection down with its item, for example from 2 to 1
    // when item 0 goes.
    if (index < selected_) --selected_;
    propertyDidChange("tabViewItems");
    if (wasSelected) {
        // Cleared first, because selectTabViewItemAt returns early for the current index, which
        // may now belong to another item. Removing the last of three selects index 1, the new
        // last; removing an earlier selected one selects the item that took its place.
        selected_ = -1;
        if (!items_.empty()) selectTabViewItemAt(std::min(index, int(items_.size()) - 1));
    }
}

// Out-of-range indices and the current one are ignored, so onDidSelect runs only for a real
// change. It is called last, when the new page is already installed.
void TabView::selectTabViewItemAt(int index) {
    if (index < 0 || size_t(index) >= items_.size()) return;
    if (index == selected_) return;
    if (auto old = selectedTabViewItem(); old && old->view()) old->view()->removeFromSuperview();
    selected_ = index;
    auto item = items_[size_t(index)];
    if (auto v = item->view()) {
        // The page fills the content area and follows it when the tab view is resized, also when
        // a layout pass sizes the tab view (the page's mask is what the pass keeps it to).
        v->setAutoresizingMask(Autoresizing::WidthSizable | Autoresizing::HeightSizable);
        v->setFrame(contentRect());
        addSubview(v);
    }
    propertyDidChange("selectedTabViewItem");
    setNeedsDisplay(true);
    if (onDidSelect) onDidSelect(*this, *item);
}

// An unknown identifier gives -1, which the selection ignores, so the present page stays.
void TabView::selectTabViewItemWithIdentifier(const std::string &identifier) {
    selectTabViewItemAt(indexOfTabViewItemWithIdentifier(identifier));
}

namespace {
constexpr double kTabStripHeight = 24, kTabPadding = 14, kTabBorderInset = 1;

bool hasTopTabs(const TabView &tabs) { return tabs.tabViewType() == TabViewType::TopTabsBezelBorder; }
bool hasBorder(const TabView &tabs) { return tabs.tabViewType() != TabViewType::NoTabsNoBorder; }
}  // namespace

// The y axis points up here, so the strip at the top is taken off the height alone. A 200 by 100
// view with top tabs gives 198 by 75 at (1, 1): the strip takes 24, and the height loses one
// inset, at the bottom. Sizes stop at zero.
Rect TabView::contentRect() const {
    Rect r = bounds();
    if (hasTopTabs(*this)) r.size.height = std::max(0.0, r.height() - kTabStripHeight);
    if (hasBorder(*this)) {
        r.origin.x += kTabBorderInset;
        r.origin.y += kTabBorderInset;
        r.size.width = std::max(0.0, r.width() - 2 * kTabBorderInset);
        r.size.height = std::max(0.0, r.height() - kTabBorderInset);
    }
    return r;
}

// Measures all the labels on each call, so tabs need no stored layout; drawing and clicking share
// it and therefore agree. Without top tabs, or for a bad index, the rect is empty.
Rect TabView::rectOfTabAt(int index) const {
    if (!hasTopTabs(*this) || index < 0 || size_t(index) >= items_.size()) return {};
    const Font font = Font::systemFont(13);
    std::vector<double> widths;
    double total = 0;
    for (auto &item : items_) {
        widths.push_back(std::ceil(TextMetrics::shared().lineWidth(item->label(), font)) + 2 * kTabPadding);
        total += widths.back();
    }
    // Tabs are centred as a group, on a whole point. In a width of 300, labels 40 and 60 wide make
    // tabs of 68 and 88, 156 together, starting at 72 and 140. Tabs wider than the view run past
    // both sides.
    double x = std::floor((bounds().width() - total) / 2);
    for (int i = 0; i < index; ++i) x += widths[size_t(i)];
    return {x, bounds().height() - kTabStripHeight, widths[size_t(index)], kTabStripHeight};
}

void TabView::drawRect(const Rect &) {
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    const auto palette = control_drawing::Palette::current();
    if (hasBorder(*this)) {
        Rect border = contentRect();
        // A one-point stroke is centred on its path. Moving the path half a point out of the
        // content area keeps the line in the inset, clear of the page.
        border = {border.minX() - 0.5, border.minY() - 0.5, border.width() + 1, border.height() + 1};
        ctx->setFillColor(palette.alternateRow());
        ctx->fillRoundedRect(border, 5);
        ctx->setStrokeColor(palette.bezelBorder());
        ctx->setLineWidth(1);
        ctx->strokeRoundedRect(border, 5);
    }
    if (!hasTopTabs(*this) || items_.empty()) return;
    const Font font = Font::systemFont(13);
    Rect strip = rectOfTabAt(0);
    // The strip runs from the first tab to the end of the last one and is drawn behind them all,
    // so only the selected tab needs a fill of its own.
    strip.size.width = rectOfTabAt(int(items_.size()) - 1).maxX() - strip.minX();
    strip = {strip.minX(), strip.minY() + 2, strip.width(), strip.height() - 4};
    ctx->setFillColor(palette.bezel());
    ctx->fillRoundedRect(strip, 5);
    ctx->setStrokeColor(palette.bezelBorder());
    ctx->strokeRoundedRect(strip, 5);
    for (int i = 0; i < int(items_.size()); ++i) {
        Rect tab = rectOfTabAt(i);
        tab = {tab.minX(), tab.minY() + 2, tab.width(), tab.height() - 4};
        const bool selected = i == selected_;
        if (selected) {
            ctx->setFillColor(Color::controlAccentColor());
            ctx->fillRoundedRect(tab, 5);
        }
        control_drawing::drawLine(*ctx, items_[size_t(i)]->label(), tab, font,
                                  selected ? Color::white(1) : Color::labelColor(), TextAlignment::Center);
    }
}

// Tests the full 24-point tab height, though the drawn shape is 2 points shorter at the top and
// bottom. Clicks outside the tabs go on to View.
void TabView::mouseDown(const Event &e) {
    const Point p = convertPointFrom(e.locationInWindow, nullptr);
    for (int i = 0; i < int(items_.size()); ++i)
        if (rectOfTabAt(i).contains(p)) {
            selectTabViewItemAt(i);
            return;
        }
    View::mouseDown(e);
}

void TabView::setFrame(const Rect &frame) {
    View::setFrame(frame);
    // Only the selected page is fitted; the others get their frame when they are selected.
    if (auto item = selectedTabViewItem(); item && item->view()) item->view()->setFrame(contentRect());
}

// Null while nothing is selected, which includes the moment in removeTabViewItem between clearing
// the selection and choosing the next one.
std::shared_ptr<TabViewItem> TabView::selectedTabViewItem() const {
    return selected_ >= 0 && size_t(selected_) < items_.size() ? items_[size_t(selected_)] : nullptr;
}

int TabView::indexOfTabViewItemWithIdentifier(const std::string &identifier) const {
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i]->identifier() == identifier) return int(i);
    return -1;
}

// Compares by identity, not by value: two equal but separate objects do not match. Null gives -1,
// so items without an identifier object are never found by it.
int TabView::indexOfTabViewItemWithIdentifierObject(const Object *object) const {
    if (!object) return -1;
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i]->identifierObject().get() == object) return int(i);
    return -1;
}

// --- Box

Box::Box(Rect frame) : View(frame) {}

std::shared_ptr<View> Box::contentView() const {
    // The content view is created on first request, at the box's size at that time. It can be
    // linked only once the box is held by a shared pointer, so before that this may return null.
    if (!content_ && const_cast<Box *>(this)->weak_from_this().lock()) {
        auto self = const_cast<Box *>(this);
        content_ = std::make_shared<View>(bounds());
        self->addSubview(content_);
    }
    return content_;
}

// Passing null removes the content view, but the next contentView() call then creates a new, empty
// one.
void Box::setContentView(std::shared_ptr<View> view) {
    if (content_) content_->removeFromSuperview();
    content_ = std::move(view);
    if (content_) addSubview(content_);
    propertyDidChange("contentView");
}

std::string Box::dumpAttributes() const { return title().empty() ? std::string() : "title=\"" + title() + "\""; }

}  // namespace appkit

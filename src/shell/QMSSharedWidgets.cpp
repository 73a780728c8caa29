/*
 * Implements the behaviour of the shared widgets: scrollers that follow user activity, simple
 * backgrounds, a connection cell with two layouts and a tinted pin button. In the scroll view,
 * pointer and wheel events record the time, reveal the scrollers the content needs and restart a
 * one-shot timer, which later hides them. Scrolling from code does not count as activity and tries
 * to hide them at once. The pin button derives its tint from its pressed and hover states, so each
 * change of either must end in a refresh.
 */
#include "shell/QMSSharedWidgets.h"

#include <algorithm>

#include "model/QMSLog.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/TextField.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "shell/QMSBundledSymbolIcon.h"
#include "shell/QMSThinScroller.h"

using namespace appkit;

namespace {
// A flash follows the previous one by at least kFlashInterval while the pointer moves.
constexpr double kIdleSeconds = 1.2, kHeldRecheckSeconds = 0.3, kFlashInterval = 0.15;
}

// ---- QMSTableHoverScrollView --------------------------------------------------------------------

std::shared_ptr<QMSTableHoverScrollView> QMSTableHoverScrollView::make(Rect frame) {
    auto view = std::make_shared<QMSTableHoverScrollView>(frame);
    view->setUp();
    return view;
}

void QMSTableHoverScrollView::setUp() {
    setHasVerticalScroller(true);
    setHasHorizontalScroller(true);
    setAutohidesScrollers(true);
    setScrollerStyle(ScrollerStyle::Overlay);
    // Registration has to come before the lookup by name on the next line.
    QMSThinScroller::registerClass();
    if (auto thin = scrollerClassNamed(QMSThinScrollerClassName)) {
        // Each direction needs its own scroller object, so the factory is called twice; a null
        // result keeps the scroller already there.
        if (auto vertical = thin()) setVerticalScroller(vertical);
        if (auto horizontal = thin()) setHorizontalScroller(horizontal);
    }
}

void QMSTableHoverScrollView::updateTrackingAreas() {
    ScrollView::updateTrackingAreas();
    // Without the removal, areas would pile up with each update and an event would arrive several
    // times.
    if (hasTrackingArea_) removeTrackingAreas(this);
    addTrackingArea({visibleRect(),
                     TrackingOption::MouseEnteredAndExited | TrackingOption::MouseMoved |
                         TrackingOption::ActiveInKeyWindow | TrackingOption::InVisibleRect,
                     sharedAs<Responder>(),
                     {}});
    hasTrackingArea_ = true;
}

void QMSTableHoverScrollView::mouseEntered(const Event &e) {
    ScrollView::mouseEntered(e);
    recordUserInteraction();
    // Flash times come from event timestamps and interaction times from wallTime(); the two must
    // not be compared with each other.
    lastScrollerFlashTime_ = e.timestamp;
    flashScrollers();
}

void QMSTableHoverScrollView::mouseMoved(const Event &e) {
    ScrollView::mouseMoved(e);
    recordUserInteraction();
    // After a flash at 10.00, a move at 10.10 only records activity, while one at 10.20 flashes
    // again.
    if (e.timestamp - lastScrollerFlashTime_ >= kFlashInterval) {
        lastScrollerFlashTime_ = e.timestamp;
        flashScrollers();
    }
}

void QMSTableHoverScrollView::scrollWheel(const Event &e) {
    // Recorded first, so the scrollers are already revealed when the base class scrolls.
    recordUserInteraction();
    ScrollView::scrollWheel(e);
}

void QMSTableHoverScrollView::recordUserInteraction() {
    lastUserInteractionTime_ = foundation::wallTime();
    revealOverflowingScrollers();
    scheduleHideCheck(kIdleSeconds);
}

void QMSTableHoverScrollView::scheduleHideCheck(double seconds) {
    // Only one check stays pending: a burst of moves leads to a single check, timed from the last
    // of them.
    if (hideScrollerTimer_) hideScrollerTimer_->invalidate();
    std::weak_ptr<QMSTableHoverScrollView> weak = sharedAs<QMSTableHoverScrollView>();
    hideScrollerTimer_ = foundation::Timer::scheduled(seconds, false, [weak](foundation::Timer &) {
        if (auto self = weak.lock()) self->hideScrollersIfIdle();
    });
}

void QMSTableHoverScrollView::revealOverflowingScrollers() {
    auto clip = contentView();
    auto document = documentView();
    if (!document) return;
    const Size doc = document->frame().size, visible = clip->bounds().size;
    // The half point absorbs rounding: content 300.4 high in a 300 point view shows no scroller,
    // content 301 high does.
    if (auto v = verticalScroller()) v->setHidden(doc.height <= visible.height + 0.5);
    if (auto h = horizontalScroller()) h->setHidden(doc.width <= visible.width + 0.5);
}

void QMSTableHoverScrollView::hideScrollersIfIdle() {
    // Needed because scrollTable() also calls this directly, possibly right after the user moved
    // the pointer.
    if (foundation::wallTime() - lastUserInteractionTime_ < kIdleSeconds) return;
    auto v = verticalScroller(), h = horizontalScroller();
    if (!(v && v->isHighlighted()) && !(h && h->isHighlighted())) {
        if (v) v->setHidden(true);
        if (h) h->setHidden(true);
        return;
    }
    // A knob held still sends no events, so the check keeps rescheduling itself until the knob is
    // released.
    scheduleHideCheck(kHeldRecheckSeconds);
}

void QMSTableHoverScrollView::scrollTableToLastRow(const std::shared_ptr<TableView> &table) {
    // An empty table yields row -1, which scrollTable() ignores.
    if (table) scrollTable(table, table->numberOfRows() - 1);
}

void QMSTableHoverScrollView::scrollTable(const std::shared_ptr<TableView> &table, int row) {
    // A table inside another scroll view is refused, since its row rectangles would not match this
    // clip view.
    if (!table || row < 0 || table->enclosingScrollView().get() != this || row >= table->numberOfRows()) return;
    auto clip = contentView();
    Rect r = table->rectOfRow(row);
    const Rect b = clip->bounds();
    const double y0 = b.minY(), h = b.height();
    // The last row goes as far up as the table lets it: above an overlay scroller along the
    // bottom, which the table leaves room for below its rows.
    const bool last = row == table->numberOfRows() - 1;
    // Stretches the row to the table's end: a row from 480 to 500 in a table 512 high counts as 32
    // high, so the space below it scrolls into view too.
    if (last) r.size.height = std::max(r.height(), table->bounds().maxY() - r.minY());
    double top;
    // With 100 to 300 visible, a row from 310 to 330 gives top 130, one from 40 to 60 gives 40,
    // and one from 150 to 170 leaves 100. The last row is aligned even when already visible;
    // content shorter than the view gives 0.
    if (last || r.maxY() > y0 + h) top = std::max(r.maxY() - h, 0.0);
    else top = r.minY() < y0 ? r.minY() : y0;
    if (top != y0) {
        clip->scrollToPoint({b.minX(), top});
        // Moving the clip view alone does not update the scroller knobs.
        reflectScrolledClipView(clip);
    }
    hideScrollersIfIdle();
    if (hideAfterScrollQueued_) return;
    // Several scrolls before the queue runs share one queued hide, which catches scrollers shown
    // again after the direct call above.
    hideAfterScrollQueued_ = true;
    std::weak_ptr<QMSTableHoverScrollView> weak = sharedAs<QMSTableHoverScrollView>();
    foundation::DispatchQueue::main().async([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->hideAfterScrollQueued_ = false;
        self->hideScrollersIfIdle();
    });
}

// ---- QMSEmptyView and FilterBarView -------------------------------------------------------------

void QMSEmptyView::drawRect(const Rect &dirtyRect) {
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    // The colour is read at drawing time; setFillColor() itself requests no redraw.
    ctx->setFillColor(fillColor_ ? *fillColor_ : Color::whiteColor());
    ctx->fillRect(dirtyRect);
}

Color FilterBarView::gradientColor() { return Color::sRGB(208.0 / 255, 208.0 / 255, 208.0 / 255, 1); }

void FilterBarView::drawRect(const Rect &dirtyRect) {
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    Rect d = dirtyRect;
    const Rect line{d.minX(), 0, d.width(), 1};
    const bool drawLine = d.intersects(line);
    // Takes the line's point off the dirty area, so a redraw of the line alone (height 1) leaves
    // height 0 and skips the grey fill.
    if (drawLine) d = {d.minX(), d.minY() + 1, d.width(), d.height() - 1};
    if (!d.isEmpty()) {
        // The gradient runs from one grey to the same grey: a flat fill.
        ctx->setFillColor(gradientColor());
        // Follows the dirty area only horizontally; vertically it fills everything above the line,
        // 29 points of a bar 30 high.
        ctx->fillRect({d.minX(), 1, d.width(), bounds().height() - 1});
    }
    if (drawLine) {
        ctx->setFillColor(Color::white(0.65, 1));
        ctx->fillRect(line);
    }
}

// ---- QMSConnectionCellView ----------------------------------------------------------------------

void QMSConnectionCellView::setShowsSubtitle(bool shows) {
    // Created on first use, since it needs the name field, which the owner fills in later;
    // afterwards the same constraint is reused.
    if (!connectionNameCenterYConstraint && connectionName) {
        connectionNameCenterYConstraint = connectionName->centerYAnchor().constraintEqualTo(centerYAnchor());
    }
    if (serverName) serverName->setHidden(!shows);
    std::vector<std::shared_ptr<LayoutConstraint>> pair;
    for (const auto &c : {connectionNameTopConstraint, serverNameBottomConstraint})
        if (c) pair.push_back(c);
    if (shows) {
        // In both branches the old layout is switched off before the new one goes on, so the
        // conflicting vertical constraints are never active together.
        if (connectionNameCenterYConstraint) LayoutConstraint::deactivate({connectionNameCenterYConstraint});
        LayoutConstraint::activate(pair);
    } else {
        LayoutConstraint::deactivate(pair);
        if (connectionNameCenterYConstraint) LayoutConstraint::activate({connectionNameCenterYConstraint});
    }
}

// ---- QMSPinButton -------------------------------------------------------------------------------

std::shared_ptr<QMSPinButton> QMSPinButton::make(Rect frame) {
    auto button = std::make_shared<QMSPinButton>(frame);
    button->commonPinSetup();
    return button;
}

void QMSPinButton::commonPinSetup() {
    setTitle("");
    setBezelStyle(BezelStyle::RegularSquare);
    setBordered(false);
    setImagePosition(ImagePosition::ImageOnly);
    setImageScaling(ImageScaling::None);
    auto image = QMSSymbolImage("pin.fill", kImageNameActionTemplate);
    // The content tint colour applies to template images, so the state colours depend on this.
    if (image) image->setTemplate(true);
    setImage(image);
    refreshVisualState();
}

void QMSPinButton::refreshVisualState() {
    // Pressed wins over hover: a pressed button under the pointer shows the accent colour.
    if (isHighlighted()) setContentTintColor(Color::controlAccentColor());
    else setContentTintColor(hovered_ ? Color::labelColor() : Color::secondaryLabelColor());
}

void QMSPinButton::updateTrackingAreas() {
    Button::updateTrackingAreas();
    if (hasTrackingArea_) removeTrackingAreas(this);
    // Active in every window state, so hovering also works when the window is not key, unlike in
    // the table scroll view.
    addTrackingArea({bounds(),
                     TrackingOption::MouseEnteredAndExited | TrackingOption::ActiveAlways | TrackingOption::InVisibleRect,
                     sharedAs<Responder>(),
                     {}});
    hasTrackingArea_ = true;
}

void QMSPinButton::mouseEntered(const Event &) {
    hovered_ = true;
    refreshVisualState();
}

void QMSPinButton::mouseExited(const Event &) {
    hovered_ = false;
    refreshVisualState();
}

void QMSPinButton::setHighlighted(bool highlighted) {
    // The base class must store the state first, because refreshVisualState() reads it back
    // through isHighlighted().
    Button::setHighlighted(highlighted);
    refreshVisualState();
}

void QMSPinButton::viewDidChangeEffectiveAppearance() {
    Button::viewDidChangeEffectiveAppearance();
    refreshVisualState();
}

// ---- Open-panel delegates -----------------------------------------------------------------------

void QMSSelectIdentityDelegate::didChangeToDirectoryURL(SavePanel &, const std::string &) {
    // The panel callbacks from here on only log; none of them alters the panel or its selection.
    QMS_LOG_DEBUG("didChangeDirectory...");
}

void QMSSelectIdentityDelegate::willExpand(SavePanel &, bool expanding) {
    QMS_LOG_DEBUG("Expanding: %d", expanding ? 1 : 0);
}

void QMSSelectIdentityDelegate::panelSelectionDidChange(SavePanel &) { QMS_LOG_DEBUG("Selection changed..."); }

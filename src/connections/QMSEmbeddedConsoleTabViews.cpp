/*
 * Relays tab drags from the strip to its drop target, paints the tab decorations and runs the
 * close button's hover effect. The target is looked up afresh for each drag callback, so it may
 * disappear in the middle of a drag, after which the strip answers with no operation or false. The
 * hover effect runs from a tracking area through enter and exit events to the opacity of a
 * separate disc view.
 */
#include "connections/QMSEmbeddedConsoleTabViews.h"

#include <algorithm>

#include "platform/appkit/AnimationContext.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Window.h"

using namespace appkit;

// --- QMSEmbeddedConsoleTabStripView

QMSEmbeddedConsoleTabStripView::QMSEmbeddedConsoleTabStripView(Rect frame) : View(frame) {
    registerForDraggedTypes({QMSEmbeddedTabPasteboardType});
}

unsigned QMSEmbeddedConsoleTabStripView::draggingEntered(DraggingInfo &info) {
    auto target = dropTarget();
    return target ? target->draggingEntered(info) : DragOperation::None;
}

unsigned QMSEmbeddedConsoleTabStripView::draggingUpdated(DraggingInfo &info) {
    auto target = dropTarget();
    return target ? target->draggingUpdated(info) : DragOperation::None;
}

bool QMSEmbeddedConsoleTabStripView::prepareForDragOperation(DraggingInfo &info) {
    auto target = dropTarget();
    return target && target->prepareForDragOperation(info);
}

bool QMSEmbeddedConsoleTabStripView::performDragOperation(DraggingInfo &info) {
    auto target = dropTarget();
    return target && target->performDragOperation(info);
}

// --- Drawing views

void QMSEmbeddedConsoleTabSeparatorView::drawRect(const Rect &dirty) {
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    ctx->setFillColor(Color::separatorColor().withAlphaComponent(0.12));
    ctx->fillRect(bounds());
}

void QMSEmbeddedConsoleTabBackgroundView::drawRect(const Rect &dirty) {
    auto *ctx = GraphicsContext::current();
    // Leaves before saveGState, so every save is matched by the restore at the end.
    if (!ctx || !selected_) return;
    ctx->saveGState();
    // Set before the fills so that the system colors resolve for this view's light or dark
    // appearance.
    ctx->setAppearance(effectiveAppearance());
    Rect b = bounds();
    ctx->setFillColor(Color::controlBackgroundColor().withAlphaComponent(0.75));
    ctx->fillRect(b);
    // Four device pixels along the origin edge (the bottom of this unflipped view).
    auto w = window();
    // Without a window the scale becomes 1 and the bar is 4 points high; at a backing scale of 2
    // it is 2 points.
    double scale = std::max(1.0, w ? w->backingScaleFactor() : 0);
    ctx->setFillColor(Color::controlAccentColor());
    ctx->fillRect({b.minX(), b.minY(), b.width(), 4 / scale});
    ctx->restoreGState();
}

void QMSEmbeddedTabHoverBackground::drawRect(const Rect &dirty) {
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    ctx->setFillColor(Color::labelColor().withAlphaComponent(0.09));
    // Fills the whole bounds, so the shape is a circle only when the view is square.
    ctx->fillOval(bounds());
}

// --- Buttons

void QMSDraggableTabButton::resetCursorRects() {
    Button::resetCursorRects();
    addCursorRect(bounds(), Cursor::OpenHand);
}

void QMSEmbeddedTabCloseButton::updateTrackingAreas() {
    Button::updateTrackingAreas();
    // The old area goes before a new one is added; otherwise repeated calls would pile up areas.
    if (hoverTrackingArea_) {
        removeTrackingAreas(this);
        hoverTrackingArea_.reset();
    }
    TrackingArea area;
    area.options = TrackingOption::MouseEnteredAndExited | TrackingOption::ActiveInKeyWindow | TrackingOption::InVisibleRect;
    area.owner = sharedAs<Responder>();
    hoverTrackingArea_ = area;
    addTrackingArea(area);
}

void QMSEmbeddedTabCloseButton::setHoverBackgroundVisible(bool visible) {
    auto background = hoverBackground();
    AnimationContext::runAnimationGroup([&](AnimationContext &context) {
        context.setDuration(0.15);
        // Going through the animator makes the change fade over the group's duration; setting the
        // alpha directly would jump. Without a disc nothing is animated.
        if (background) background->animator().setAlphaValue(visible ? 1 : 0);
    });
}

/*
 * Draws the hop action button and the panel around the hop list. Pointer enter and exit events set
 * the button's hover flag and tint and ask for a redraw, and the next draw pass reads that flag
 * together with the enabled state.
 */
#include "editing/QMSJumpHostViews.h"

#include <algorithm>

#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Window.h"

using namespace appkit;

QMSJumpHostActionButton::QMSJumpHostActionButton(Rect frame) : Button(frame) {
    setContentTintColor(Color::secondaryLabelColor());
}

void QMSJumpHostActionButton::mouseEntered(const Event &) {
    hovered_ = true;
    setContentTintColor(isEnabled() ? Color::labelColor() : Color::secondaryLabelColor());
    setNeedsDisplay();
}

void QMSJumpHostActionButton::mouseExited(const Event &) {
    hovered_ = false;
    setContentTintColor(Color::secondaryLabelColor());
    setNeedsDisplay();
}

void QMSJumpHostActionButton::drawRect(const Rect &dirtyRect) {
    if (auto *ctx = GraphicsContext::current(); ctx && hovered_ && isEnabled()) {
        ctx->saveGState();
        ctx->setFillColor(Color::labelColor().withAlphaComponent(0.09));
        ctx->fillPath(BezierPath::roundedRect(bounds().insetBy(1, 1), 5, 5));
        ctx->restoreGState();
    }
    Button::drawRect(dirtyRect);
}

void QMSJumpHostPanelView::drawRect(const Rect &dirtyRect) {
    View::drawRect(dirtyRect);
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    auto w = window();
    const double line = 1 / std::max(1.0, w ? w->backingScaleFactor() : 1.0);
    // The inset of half a line keeps the whole stroke inside the bounds: at a scale of 2 the line
    // is 0.5 points, one pixel, and the inset 0.25. Without a window the scale counts as 1.
    const auto outline = BezierPath::roundedRect(bounds().insetBy(line / 2, line / 2), 6, 6);
    ctx->saveGState();
    ctx->setFillColor(Color::controlBackgroundColor());
    ctx->fillPath(outline);
    ctx->setStrokeColor(Color::separatorColor().withAlphaComponent(0.42));
    ctx->setLineWidth(line);
    ctx->strokePath(outline);
    ctx->restoreGState();
}

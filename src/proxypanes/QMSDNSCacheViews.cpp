/*
 * Paints the rounded background behind the DNS cache table and repaints it when the appearance
 * changes.
 */
#include "proxypanes/QMSDNSCacheViews.h"

#include <algorithm>

#include "platform/appkit/Color.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Window.h"

using namespace appkit;

void QMSDNSCachePanelView::drawRect(const Rect &dirty) {
    View::drawRect(dirty);
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    auto shown = window();
    // At scale 2 this is 0.25 points; without a window the scale counts as 1, giving 0.5. The
    // floor of 1 also prevents division by zero.
    const double inset = 0.5 / std::max(shown ? shown->backingScaleFactor() : 1.0, 1.0);
    const double radius = QMSRoundedBorderView::kCornerRadius;
    ctx->saveGState();
    ctx->setFillColor(Color::controlBackgroundColor());
    ctx->fillPath(BezierPath::roundedRect(bounds().insetBy(inset, inset), radius, radius));
    ctx->restoreGState();
}

void QMSDNSCachePanelView::viewDidChangeEffectiveAppearance() {
    View::viewDidChangeEffectiveAppearance();
    setNeedsDisplay();
}

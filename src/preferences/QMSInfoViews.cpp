/*
 * Draws the Info tab's views and passes pointer, size and layout changes on through two callbacks,
 * hoverChanged and didLayout. An empty callback is skipped. The only state kept between calls here
 * is the hover view's tracking-area flag.
 */
#include "preferences/QMSInfoViews.h"

#include "platform/appkit/GraphicsContext.h"
#include "shell/QMSThinScroller.h"

using namespace appkit;

void QMSInfoPanelView::drawRect(const Rect &) {
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    const double pixel = QMSHairlineWidth(*this);
    // A stroke is centred on its path, so the path moves in by half a line: with a hairline of 0.5
    // the inset is 0.25 and the whole line stays inside the bounds.
    const Rect frame = bounds().insetBy(pixel / 2, pixel / 2);
    ctx->setFillColor(Color::controlBackgroundColor());
    ctx->fillRoundedRect(frame, 6);
    ctx->setStrokeColor(Color::separatorColor().withAlphaComponent(0.42));
    ctx->setLineWidth(pixel);
    ctx->strokeRoundedRect(frame, 6);
}

void QMSWebsiteQRHoverImageView::updateTrackingAreas() {
    ImageView::updateTrackingAreas();
    // Later calls replace the area instead of adding a second one, which would report each
    // crossing twice.
    if (hasTrackingArea_) removeTrackingAreas(this);
    addTrackingArea({visibleRect(),
                     TrackingOption::MouseEnteredAndExited | TrackingOption::ActiveInKeyWindow | TrackingOption::InVisibleRect,
                     sharedAs<Responder>(),
                     {}});
    hasTrackingArea_ = true;
}

void QMSWebsiteQRHoverImageView::mouseEntered(const Event &) {
    if (hoverChanged) hoverChanged(true);
}

void QMSWebsiteQRHoverImageView::mouseExited(const Event &) {
    if (hoverChanged) hoverChanged(false);
}

void QMSWebsiteQRPreviewView::drawRect(const Rect &dirtyRect) {
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    ctx->saveGState();
    ctx->setAppearance(effectiveAppearance());
    ctx->setFillColor(Color::windowBackgroundColor().withAlphaComponent(0.96));
    ctx->fillRect(dirtyRect);
    ctx->restoreGState();
}

void QMSWebsiteQRPreviewView::viewDidChangeEffectiveAppearance() {
    setNeedsDisplay(true);
    for (const auto &subview : subviews()) subview->setNeedsDisplay(true);
}

void QMSInfoPageView::setFrame(const Rect &frame) {
    // Read before View::setFrame overwrites it. A pure move keeps the size and calls nothing here.
    const Size old = this->frame().size;
    View::setFrame(frame);
    if (old != frame.size && didLayout) didLayout();
}

void QMSInfoPageView::layout() {
    View::layout();
    if (didLayout) didLayout();
}

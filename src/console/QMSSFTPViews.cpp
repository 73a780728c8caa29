/*
 * Settles a table's selection before its context menu opens, and paints a table's rounded frame
 * and its loading cover. The painting methods need a current graphics context and do nothing
 * without one.
 */
#include "console/QMSSFTPViews.h"

#include "platform/appkit/GraphicsContext.h"

using namespace appkit;

std::shared_ptr<Menu> QMSSFTPTableView::menuForEvent(const Event &event) {
    // A null view means window coordinates, which is what the event's location is given in.
    const int row = rowAtPoint(convertPointFrom(event.locationInWindow, nullptr));
    if (row < 0) deselectAll();
    else if (!isRowSelected(row)) selectRowIndexes({row});
    return TableView::menuForEvent(event);
}

void QMSSFTPTableBorderView::drawRect(const Rect &) {
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    const Rect b = bounds();
    const Rect outline = b.insetBy(0.5, 0.5);
    const double strip = 3;
    ctx->saveGState();
    ctx->clipToRects({Rect{b.minX(), b.minY(), b.width(), strip}, Rect{b.minX(), b.maxY() - strip, b.width(), strip},
                      Rect{b.minX(), b.minY(), strip, b.height()}, Rect{b.maxX() - strip, b.minY(), strip, b.height()}});
    // The strips are filled with the window's colour first and then, inside the rounded outline,
    // with the table's, which leaves the window's colour in the square corners.
    ctx->setFillColor(Color::windowBackgroundColor());
    ctx->fillRect(b);
    Color inside = Color::controlBackgroundColor();
    if (auto scroll = scrollView.lock())
        if (auto document = scroll->contentView(); document && document->drawsBackground()) inside = document->backgroundColor();
    ctx->setFillColor(inside);
    ctx->fillRoundedRect(outline, 6);
    ctx->restoreGState();
    ctx->setStrokeColor(Color::separatorColor());
    ctx->setLineWidth(1);
    ctx->strokePath(BezierPath::roundedRect(outline, 6, 6));
}

void QMSSFTPLoadingOverlayView::drawRect(const Rect &) {
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    ctx->setFillColor(Color::controlBackgroundColor().withAlphaComponent(0.94));
    ctx->fillRect(bounds());
}

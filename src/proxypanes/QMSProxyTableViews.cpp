/*
 * Paints the background of linked proxies' rows and the frame around the proxy table, and sets up
 * table columns. Both drawing methods paint into the current graphics context, keep their clip and
 * fill colour inside a saved graphics state, and hand over to the inherited drawing where the look
 * is the shared one. The dark or light tint is chosen anew at each draw.
 */
#include "proxypanes/QMSProxyTableViews.h"

#include "platform/appkit/GraphicsContext.h"

using namespace appkit;

void QMSProxyTableRowView::drawBackgroundInRect(const Rect &dirty) {
    if (!linkedSSH()) {
        QMSAccentSelectionRowView::drawBackgroundInRect(dirty);
        return;
    }
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    bool dark = effectiveAppearance().bestMatch({Appearance::kAqua, Appearance::kDarkAqua}) == Appearance::kDarkAqua;
    ctx->saveGState();
    ctx->setFillColor(dark ? Color::sRGB(0.20, 0.21, 0.22, 1) : Color::sRGB(0.94, 0.95, 0.96, 1));
    ctx->fillRect(dirty);
    ctx->restoreGState();
}

void QMSProxyTableBorderView::drawRect(const Rect &dirty) {
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    Rect b = bounds();
    const double band = kBandWidth;
    auto scroll = scrollView();
    ctx->saveGState();
    // Both fills below cover more than the edges, so this clip keeps them off the table's
    // interior.
    ctx->clipToRects({{b.minX(), b.minY(), b.width(), band},
                      {b.minX(), b.maxY() - band, b.width(), band},
                      {b.minX(), b.minY(), band, b.height()},
                      {b.maxX() - band, b.minY(), band, b.height()}});
    ctx->setFillColor(Color::windowBackgroundColor());
    ctx->fillRect(b);
    // The scroll view is held weakly; once it is gone, the standard control background stands in.
    ctx->setFillColor(scroll ? scroll->backgroundColor() : Color::controlBackgroundColor());
    ctx->fillPath(outline());
    ctx->restoreGState();
    // Drawn last, with the clip lifted, so the fills cannot cover the border line.
    QMSRoundedBorderView::drawRect(dirty);
}

std::shared_ptr<TableColumn> QMSProxyPaneTableColumn(const std::string &identifier, double width, double minWidth, unsigned resizing) {
    auto column = TableColumn::make(identifier, width);
    column->setMinWidth(minWidth);
    column->setWidth(width);
    column->setResizingMask(resizing);
    column->headerCell()->setTextColor(Color::secondaryLabelColor());
    return column;
}

/*
 * Draws a table's header, its row selection and a rounded border. Each drawing method does nothing
 * without a current graphics context, and otherwise brackets its changes between saving and
 * restoring the graphics state so that later drawing is unaffected. Colours are applied while
 * drawing, so each view asks for a repaint when its appearance changes.
 */
#include "shell/QMSTableStyleViews.h"

#include <algorithm>
#include <cmath>

#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/TextMetrics.h"
#include "shell/QMSThinScroller.h"

using namespace appkit;

// --- QMSTableHeaderView

void QMSTableHeaderView::drawRect(const Rect &dirty) {
    auto *ctx = GraphicsContext::current();
    auto table = tableView();
    if (!ctx) return;
    ctx->saveGState();
    // The header has no superview of its own: it draws in its table's appearance.
    ctx->setAppearance(table ? table->effectiveAppearance() : effectiveAppearance());
    Rect b = bounds();
    ctx->setFillColor(Color::controlBackgroundColor());
    ctx->fillRect(b);
    if (table) {
        const auto &descriptors = table->sortDescriptors();
        int count = table->numberOfColumns();
        for (int i = 0; i < count; ++i) {
            Rect header = headerRectOfColumn(i);
            if (header.isEmpty() || !header.intersects(dirty)) continue;
            const auto &column = table->tableColumns()[size_t(i)];
            auto cell = column->headerCell();
            // Only the first descriptor, the one that decides first, gets a chevron; further sort
            // columns show none.
            bool sorted = showsSortIndicator() && !descriptors.empty() && descriptors.front().key == column->identifier();
            Rect title = cell->titleRectForBounds(header);
            // A sorted column gives up more title width, leaving room for the chevron; a column
            // too narrow for both ends at 0 and its text is skipped.
            double width = std::max(0.0, title.width() - (sorted ? kSortedTitlePadding : kTitlePadding));
            // The line height is rounded up but capped at the header's, and the text box is then
            // centred on midY.
            double height = std::min(std::ceil(TextMetrics::shared().lineHeight(cell->font())), header.height());
            std::string text = cell->stringValue();
            if (width > 0 && !text.empty())
                ctx->drawText(text, {title.minX() + 6, header.midY() - height / 2, width, height},
                              TextStyle{cell->font(), cell->textColor(), cell->alignment(), LineBreakMode::ByTruncatingTail});
            if (sorted) {
                // Midway between the title's room and the divider: a title filling its room
                // keeps a clear gap before the chevron.
                double x = header.maxX() - 8, y = header.midY();
                // The sign makes the chevron point up for ascending and down for descending in
                // either coordinate system. Ascending and flipped gives d = -1, which puts the
                // middle point at y - 2, higher on screen because y grows downwards there.
                double d = descriptors.front().ascending != isFlipped() ? 1 : -1;
                BezierPath chevron;
                chevron.moveTo({x - 3, y - 2 * d});
                chevron.lineTo({x, y + 2 * d});
                chevron.lineTo({x + 3, y - 2 * d});
                ctx->setStrokeColor(cell->textColor());
                ctx->setLineWidth(1.5);
                ctx->strokePath(chevron);
            }
            // The last column has no divider. The others stop 8 short of the top and bottom, so a
            // header 28 high gets a line of 12, and one under 16 gets none.
            if (i < count - 1) {
                ctx->setFillColor(Color::separatorColor());
                ctx->fillRect({header.maxX() - 1, header.minY() + 8, 1, std::max(0.0, header.height() - 16)});
            }
        }
    }
    double t = QMSHairlineWidth(*this);
    ctx->setFillColor(Color::separatorColor());
    // The hairline belongs on the bottom edge, which is the largest y when flipped and the
    // smallest otherwise.
    ctx->fillRect({b.minX(), isFlipped() ? b.minY() + b.height() - t : b.minY(), b.width(), t});
    ctx->restoreGState();
}

void QMSTableHeaderView::viewDidChangeEffectiveAppearance() {
    TableHeaderView::viewDidChangeEffectiveAppearance();
    setNeedsDisplay();
}

// --- QMSAccentSelectionRowView

void QMSAccentSelectionRowView::drawSelectionInRect(const Rect &dirty) {
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    // The fill is translucent, so it is kept to the part being redrawn; painting beyond that could
    // blend the tint twice and darken it.
    Rect r = bounds().intersection(dirty);
    if (r.isEmpty()) return;
    ctx->saveGState();
    ctx->setCompositingOperation(CompositingOperation::SourceOver);
    ctx->setFillColor(Color::controlAccentColor().withAlphaComponent(0.18));
    ctx->fillRect(r);
    ctx->restoreGState();
}

void QMSAccentSelectionRowView::viewDidChangeEffectiveAppearance() {
    TableRowView::viewDidChangeEffectiveAppearance();
    setNeedsDisplay();
}

// --- QMSRoundedBorderView

BezierPath QMSRoundedBorderView::outline() const {
    // A stroke is centred on its path, so insetting by half the line width of 1 keeps the whole
    // border inside the bounds.
    return BezierPath::roundedRect(bounds().insetBy(0.5, 0.5), kCornerRadius, kCornerRadius);
}

void QMSRoundedBorderView::drawRect(const Rect &) {
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    ctx->saveGState();
    ctx->setStrokeColor(Color::separatorColor().withAlphaComponent(0.24));
    ctx->setLineWidth(1);
    ctx->strokePath(outline());
    ctx->restoreGState();
}

void QMSRoundedBorderView::viewDidChangeEffectiveAppearance() {
    View::viewDidChangeEffectiveAppearance();
    setNeedsDisplay();
}

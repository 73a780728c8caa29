/*
 * Paints the row and header backgrounds of the connection list: flat fills with hairlines,
 * translucent folder tints, the selection, and the vertical guide line tying members to their
 * folder. A connection row draws its guide last, from the background pass when unselected and from
 * the selection pass when selected, so that no fill covers it. The guide's position comes either
 * from a given centre or from the folder's disclosure cell in the enclosing outline. The drawing
 * code needs a current graphics context and does nothing without one.
 */
#include "connections/QMSConnectionRowViews.h"

#include <cmath>

#include "connections/QMSConnectionListViews.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/OutlineView.h"
#include "platform/appkit/Window.h"

using namespace appkit;

namespace {

// Fills rect clipped to dirty (nothing when they do not meet).
void fillClipped(GraphicsContext &ctx, const Rect &rect, const Rect &dirty) {
    // The caller sets the fill colour beforehand. Limiting the fill to the dirty part matters for
    // translucent colours, which would darken if laid again over pixels not being redrawn.
    Rect r = rect.intersection(dirty);
    if (!r.isEmpty()) ctx.fillRect(r);
}

// The guide line from top to bottom of bounds at x, inset 8 points at a first or last member.
void fillGuide(GraphicsContext &ctx, const View &view, double x, bool first, bool last, const Rect &dirty) {
    Rect b = view.bounds();
    // The insets refer to what the user sees as top and bottom. A first member 28 points tall gets
    // a 20-point line, starting at y 8 in a flipped view and at y 0 in an unflipped one. A sole
    // member gets 12 points, and a row of 16 points or less that is both first and last gets none.
    double top = first ? 8 : 0, bottom = last ? 8 : 0;
    double height = b.height() - top - bottom;
    if (height <= 0) return;
    Rect line{x, b.minY() + (view.isFlipped() ? top : bottom), 1, height};
    // The saved state keeps this clip from affecting later drawing.
    ctx.saveGState();
    ctx.clipToRect(dirty);
    ctx.fillRect(line);
    ctx.restoreGState();
}

}  // namespace

// --- QMSConnectionGroupRowView

void QMSConnectionGroupRowView::drawBackgroundInRect(const Rect &dirty) {
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    Rect b = bounds();
    ctx->setFillColor(Color::controlBackgroundColor());
    fillClipped(*ctx, b, dirty);
    ctx->setFillColor(Color::separatorColor());
    // In a row view minY is the top edge, unlike in the unflipped section header below, where the
    // same expression gives the bottom edge.
    fillClipped(*ctx, {b.minX(), b.minY(), b.width(), QMSHairlineWidth(*this)}, dirty);
}

// --- QMSConnectionGroupHeaderView

void QMSConnectionGroupHeaderView::drawRect(const Rect &dirty) {
    View::drawRect(dirty);
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    Rect b = bounds();
    double hairline = QMSHairlineWidth(*this);
    ctx->setFillColor(Color::controlBackgroundColor());
    fillClipped(*ctx, b, dirty);
    ctx->setFillColor(Color::separatorColor());
    fillClipped(*ctx, {b.minX(), b.minY(), b.width(), hairline}, dirty);
    if (drawsTopSeparator()) fillClipped(*ctx, {b.minX(), b.maxY() - hairline, b.width(), hairline}, dirty);
}

void QMSConnectionGroupHeaderView::viewDidChangeEffectiveAppearance() {
    View::viewDidChangeEffectiveAppearance();
    setNeedsDisplay();
    Color title = QMSConnectionGroupTitleColor(this);
    for (auto &sub : subviews()) {
        auto button = std::dynamic_pointer_cast<Button>(sub);
        if (!button || !button->image()) continue;
        // Title buttons are recognised by an image on the leading side; other buttons keep their
        // colours.
        if (button->imagePosition() != ImagePosition::ImageLeft && button->imagePosition() != ImagePosition::ImageLeading) continue;
        button->setContentTintColor(title);
        QMSSetActionButtonTitleColor(*button, title);
        button->setNeedsDisplay();
    }
}

// --- QMSConnectionRowView

void QMSConnectionRowView::drawBackgroundInRect(const Rect &dirty) {
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    std::optional<Color> tint = folderTintColor();
    bool fallback = false;
    // A folder header without a colour of its own gets a faint gray; a member row without one gets
    // no tint at all.
    if (!tint && folderHeader()) {
        tint = Color::systemGrayColor();
        fallback = true;
    }
    if (tint) {
        bool dark = QMSUsesDarkAppearance(this);
        double alpha;
        // The system header test comes first, so such a header uses 0.06 or 0.045 even with the
        // gray fallback. Otherwise, in dark appearance, a coloured header gets 0.07, a gray one
        // 0.035 and a member row 0.05.
        if (systemFolderHeader())
            alpha = dark ? 0.06 : 0.045;
        else if (folderHeader())
            alpha = fallback ? (dark ? 0.035 : 0.018) : (dark ? 0.07 : 0.04);
        else
            alpha = dark ? 0.05 : 0.025;
        ctx->saveGState();
        ctx->setCompositingOperation(CompositingOperation::SourceOver);
        ctx->setFillColor(tint->withAlphaComponent(alpha));
        fillClipped(*ctx, bounds(), dirty);
        ctx->restoreGState();
    }
    // A selected row draws its guide over the selection instead.
    if (!isSelected()) drawFolderGuideInRect(dirty);
}

void QMSConnectionRowView::drawSelectionInRect(const Rect &dirty) {
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    auto w = window();
    // A row without a window is treated like one in a window that is not key and gets the
    // unemphasized colour.
    if (w && w->isKeyWindow())
        ctx->setFillColor(Color::selectedContentBackgroundColor().withAlphaComponent(QMSUsesDarkAppearance(this) ? 0.24 : 0.16));
    else
        ctx->setFillColor(Color::unemphasizedSelectedContentBackgroundColor().withAlphaComponent(0.38));
    fillClipped(*ctx, bounds(), dirty);
    // Drawn after the selection fill, which would otherwise tint the line.
    drawFolderGuideInRect(dirty);
}

void QMSConnectionRowView::drawFolderGuideInRect(const Rect &dirty) {
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    // A proxy guide takes precedence over a folder guide. Subtracting 0.5 centres the one-point
    // line on the given x.
    if (manualProxyFolderGuide()) {
        ctx->setFillColor(QMSRoundedControlBorderColor(this));
        fillGuide(*ctx, *this, manualProxyGuideCenterX() - 0.5, manualProxyGuideFirst(), manualProxyGuideLast(), dirty);
        return;
    }
    auto folder = folderGuideFolder();
    if (!folder) return;
    auto scroll = enclosingScrollView();
    auto outline = scroll ? std::dynamic_pointer_cast<OutlineView>(scroll->documentView()) : nullptr;
    if (!outline) return;
    // The guide is skipped when the folder is gone, is not shown in this outline, or has no
    // disclosure cell to align with.
    int row = outline->rowForItem(Item(folder));
    if (row < 0) return;
    Rect disclosure = outline->frameOfOutlineCellAtRow(row);
    if (disclosure.isEmpty()) return;
    // The cell's frame is in the outline's coordinates, so its centre is converted to this row's.
    // A centre of 17.3 then rounds from 16.8 to 17, and the line covers 17 to 18.
    double centre = convertPointFrom({disclosure.midX(), disclosure.midY()}, outline.get()).x;
    ctx->setFillColor(QMSRoundedControlBorderColor(this));
    fillGuide(*ctx, *this, std::round(centre - 0.5), folderGuideFirst(), folderGuideLast(), dirty);
}

// --- QMSGroupOverviewHeaderView

void QMSGroupOverviewHeaderView::drawRect(const Rect &dirty) {
    View::drawRect(dirty);
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    Rect b = bounds();
    ctx->setFillColor(Color::controlBackgroundColor());
    fillClipped(*ctx, b, dirty);
    // The hairline is translucent and blends with the fill beneath it, so the fill has to come
    // first.
    ctx->setFillColor(Color::separatorColor().withAlphaComponent(0.22));
    ctx->fillRect({b.minX(), b.minY(), b.width(), QMSHairlineWidth(*this)});
}

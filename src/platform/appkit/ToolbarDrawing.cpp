// The toolbar's band: its items (image over label), the selected item marked, the pressed one
// darker, and the overflow button when items do not fit.

#include <cmath>

#include "platform/appkit/ControlDrawing.h"
#include "platform/appkit/Toolbar.h"
#include "platform/appkit/View.h"
#include "platform/appkit/WindowRenderer.h"

namespace appkit {

// Draws what Toolbar::layout returns for the band's width, so which items show and whether there
// is an overflow button is settled before anything is painted. Item frames and the button's
// rectangle count from the band's corner, which the translate makes the origin; the outer save and
// restore undo that for the caller. An item with its own view is handed to drawViewHierarchy and
// gets no image or label here.
void drawToolbar(Toolbar &toolbar, GraphicsContext &ctx, const Rect &band) {
    const bool dark = ctx.state().appearance.isDark();
    const Font font = Toolbar::labelFont();
    const double labelHeight = control_drawing::lineHeight(font);
    const bool images = toolbar.displayMode() != ToolbarDisplayMode::LabelOnly;
    const bool labels = toolbar.displayMode() != ToolbarDisplayMode::IconOnly;
    const double side = toolbar.imageSide();
    ToolbarLayout layout = toolbar.layout(band.width());
    ctx.saveGState();
    ctx.translate(band.minX(), band.minY());
    for (auto &placed : layout.shown) {
        ToolbarItem &item = *placed.item;
        const Rect &r = placed.frame;
        const std::string &id = item.itemIdentifier();
        if (id == kToolbarFlexibleSpaceItemIdentifier || id == kToolbarSpaceItemIdentifier) continue;
        const bool selected = !toolbar.selectedItemIdentifier().empty() && toolbar.selectedItemIdentifier() == id;
        const bool pressed = toolbar.pressedItemIdentifier() == id;
        if (selected || pressed) {
            // The two marks add up: selected and pressed together give black at 0.16 in a light
            // appearance, or white at 0.16 * 1.5 = 0.24 in a dark one.
            double alpha = (selected ? 0.08 : 0) + (pressed ? 0.08 : 0);
            ctx.setFillColor(dark ? Color::white(1, alpha * 1.5) : Color::white(0, alpha));
            ctx.fillRoundedRect(r.insetBy(2, 3), 6);
        }
        if (auto view = item.view()) {
            Rect f = view->frame();
            ctx.saveGState();
            // Centres the view in its slot and cancels the view's own origin. With r.midX() at 130
            // and a view 40 wide at x 5, the shift is 110 - 5 = 105, so the frame's left edge
            // lands on 110.
            ctx.translate(std::round(r.midX() - f.width() / 2) - f.minX(), std::round(r.midY() - f.height() / 2) - f.minY());
            drawViewHierarchy(*view, ctx);
            ctx.restoreGState();
            continue;
        }
        Color tint = !item.isEnabled() ? Color::disabledControlTextColor()
                     : selected        ? Color::controlAccentColor()
                                       : Color::secondaryLabelColor();
        double contentHeight = (images ? side : 0) + (images && labels ? Toolbar::kImageLabelGap : 0) + (labels ? labelHeight : 0);
        double top = std::round(r.minY() + (r.height() - contentHeight) / 2);
        if (images) {
            if (auto image = item.image()) {
                Rect where{std::round(r.midX() - side / 2), top, side, side};
                ctx.drawImage(*image, where, image->isTemplate() ? std::optional<Color>(tint) : std::nullopt);
            }
            // Moves down even when the item has no image, so its label stays where it would be
            // under one.
            top += side + Toolbar::kImageLabelGap;
        }
        if (labels)
            ctx.drawText(item.label(), {r.minX(), top, r.width(), labelHeight},
                         {font, item.isEnabled() ? (selected ? Color::controlAccentColor() : Color::labelColor()) : tint,
                          TextAlignment::Center, LineBreakMode::ByTruncatingTail});
    }
    if (!layout.overflowButton.isEmpty()) {
        const Rect &b = layout.overflowButton;
        ctx.drawText("\u00BB", {b.minX(), std::round(b.midY() - 9), b.width(), 18},
                     {Font::systemFont(15), Color::labelColor(), TextAlignment::Center});
    }
    ctx.restoreGState();
}

}  // namespace appkit

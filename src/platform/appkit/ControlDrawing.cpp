/*
 * Works out the geometry of small control pieces and draws some of them into the caller's context.
 * Text lines and bezels are centred in the given rectangle and rounded to whole points; bezels
 * then move by half a point.
 */
#include "platform/appkit/ControlDrawing.h"

#include <algorithm>
#include <cmath>

#include "platform/appkit/Button.h"
#include "platform/appkit/ControlMetrics.h"
#include "platform/appkit/TextMetrics.h"

namespace appkit::control_drawing {

double lineHeight(const Font &font) { return std::ceil(TextMetrics::shared().lineHeight(font)); }

Font buttonTitleFont(const Button &button) {
    // Index 0 needs a first character, so an empty title takes the button's font, as does a first
    // run without one.
    if (button.hasAttributedTitle() && !button.title().empty())
        if (auto own = button.attributedTitle().attributesAt(0).font) return *own;
    return button.font();
}

void drawLine(GraphicsContext &ctx, const std::string &text, const Rect &rect, const Font &font, const Color &color,
              TextAlignment alignment, LineBreakMode mode) {
    double lh = lineHeight(font);
    TextStyle style{font, color, alignment, mode};
    ctx.drawText(text, {rect.minX(), std::round(rect.minY() + (rect.height() - lh) / 2), rect.width(), lh}, style);
}

void drawChevron(GraphicsContext &ctx, Point centre, bool up, const Color &color) {
    BezierPath p;
    // With up, the tip is 2 above centre and the ends 1 below, 3 in all.
    double dy = up ? -2 : 2;
    p.moveTo({centre.x - 3, centre.y - dy / 2});
    p.lineTo({centre.x, centre.y + dy});
    p.lineTo({centre.x + 3, centre.y - dy / 2});
    ctx.setStrokeColor(color);
    ctx.setLineWidth(1.5);
    ctx.setLineCap(LineCap::Round);
    ctx.setLineJoin(LineJoin::Round);
    ctx.strokePath(p);
}

Rect pushBezelRect(const Rect &r) {
    const double h = std::min(r.height(), ControlMetrics::PushButtonHeight);
    // For r 80 x 30 at the origin this gives y 4.5, width 79 and height 21.
    return {r.minX() + 0.5, std::round(r.minY() + (r.height() - h) / 2) + 0.5, r.width() - 1, h - 1};
}

Rect helpButtonCircle(const Rect &r) {
    const double side = std::min({r.width(), r.height(), 22.0});
    return {std::round(r.minX() + (r.width() - side) / 2) + 0.5, std::round(r.minY() + (r.height() - side) / 2) + 0.5, side - 1,
            side - 1};
}

void drawFocusRing(GraphicsContext &ctx, const BezierPath &shape) {
    // Saved because the clip would otherwise confine whatever the caller draws next to shape.
    ctx.saveGState();
    // Stroked twice as wide and clipped to the shape: the band lies inside, where the view draws.
    ctx.clipToPath(shape);
    ctx.setStrokeColor(Color::controlAccentColor().withAlphaComponent(0.6));
    ctx.setLineWidth(4);
    ctx.strokePath(shape);
    ctx.restoreGState();
}

}  // namespace appkit::control_drawing

#include "platform/appkit/ControlDrawing.h"

#include <cmath>

#include "platform/appkit/TextMetrics.h"

namespace appkit::control_drawing {

double lineHeight(const Font &font) { return std::ceil(TextMetrics::shared().lineHeight(font)); }

void drawLine(GraphicsContext &ctx, const std::string &text, const Rect &rect, const Font &font, const Color &color,
              TextAlignment alignment, LineBreakMode mode) {
    double lh = lineHeight(font);
    TextStyle style{font, color, alignment, mode};
    ctx.drawText(text, {rect.minX(), std::round(rect.minY() + (rect.height() - lh) / 2), rect.width(), lh}, style);
}

void drawChevron(GraphicsContext &ctx, Point centre, bool up, const Color &color) {
    BezierPath p;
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

}  // namespace appkit::control_drawing

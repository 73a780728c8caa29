#pragma once
// Implementation detail of the toolkit's drawing: the plain control colours and the small pieces
// (a centred line of text, a chevron) that the renderer and the controls that draw themselves
// share, so a control looks the same whoever draws it.

#include <string>

#include "platform/appkit/Appearance.h"
#include "platform/appkit/GraphicsContext.h"

namespace appkit {
class Button;
}

namespace appkit::control_drawing {

// Plain control colours for the two appearances.
struct Palette {
    bool dark;
    // The palette of the current appearance (Appearance::current()).
    static Palette current() { return {Appearance::current().isDark()}; }
    Color bezel() const { return dark ? Color::white(1, 0.22) : Color::white(1); }
    Color pressedBezel() const { return dark ? Color::white(1, 0.34) : Color::white(0.86); }
    Color bezelBorder() const { return dark ? Color::white(1, 0.12) : Color::white(0, 0.22); }
    Color fieldBorder() const { return dark ? Color::white(1, 0.2) : Color::white(0, 0.3); }
    Color track() const { return dark ? Color::white(1, 0.15) : Color::white(0, 0.12); }
    Color header() const { return dark ? Color::white(0.16) : Color::white(0.97); }
    Color titlebar() const { return dark ? Color::white(0.22) : Color::white(0.91); }
    Color alternateRow() const { return dark ? Color::white(1, 0.04) : Color::white(0, 0.035); }
};

// The height of a line of font, rounded up to whole points.
double lineHeight(const Font &font);

// The font a button's title is measured and drawn in: its attributed title's own (that of the
// first run), else the button's font.
Font buttonTitleFont(const Button &button);

// Text on one line, vertically centred in rect.
void drawLine(GraphicsContext &ctx, const std::string &text, const Rect &rect, const Font &font, const Color &color,
              TextAlignment alignment = TextAlignment::Natural, LineBreakMode mode = LineBreakMode::ByTruncatingTail);

// A small chevron (6 x 3) around centre, pointing up (in y-down space) or down.
void drawChevron(GraphicsContext &ctx, Point centre, bool up, const Color &color);

// The rounded bezel (radius 5) of a bordered push button in r: at most a push button high,
// centred, on half points so its one-point edge is sharp.
Rect pushBezelRect(const Rect &r);
// The circle of a help button in r: at most 22 across, centred.
Rect helpButtonCircle(const Rect &r);
// The focus ring of the key view along shape: an accent-coloured band two points wide just
// inside it.
void drawFocusRing(GraphicsContext &ctx, const BezierPath &shape);

}  // namespace appkit::control_drawing

/*
 * Draws share text as a styled QR bitmap and accepts a drawing once it has been read back.
 * QMSShareQRCodePremiumWithIconCancellable walks a fixed series of attempts: it renders the text,
 * checks the full-size bitmap and a scaled copy with the detector, and prefers a drawing that the
 * plain reader reads too. Rendering paints from the bottom up: modules, glass shading, crossings,
 * arrows, finders, icon and last a white frame. The pipe helpers draw into
 * GraphicsContext::current(), so a CurrentScope must be in force when they run. Symbol widths here
 * include one light module on each side of the standard symbol.
 */
#include "sharing/QMSShareQRCode.h"

#include <algorithm>
#include <cmath>

#include "platform/appkit/CairoGraphicsContext.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileWriting.h"
#include "platform/system/QRCodeDetector.h"
#include "platform/system/QRCodeGenerator.h"
#include "sharing/QMSShareQRContent.h"
#include "sharing/QMSShareQRToken.h"

using appkit::BezierPath;
using appkit::ColorComponents;
using appkit::GraphicsContext;
using appkit::Point;
using appkit::Rect;

namespace {

// Limit in bytes on the encoded message of a text with the token prefix; a longer one is turned
// down before anything is rendered. Text without the prefix is not held to it.
constexpr std::size_t kMaxShareQRMessage = 1852;

struct StyleLook {
    ColorComponents base;
    const char *letter;
};

StyleLook lookFor(QMSShareQRStyle style) {
    auto rgb = [](int r, int g, int b) { return ColorComponents{r / 255.0, g / 255.0, b / 255.0, 1}; };
    switch (style) {
    case 1: return {rgb(180, 83, 24), "L"};
    case 2: return {rgb(112, 68, 166), "R"};
    case 3: return {rgb(22, 115, 74), "D"};
    case 5: return {rgb(40, 101, 176), "P"};
    default: return {rgb(82, 97, 113), "H"};
    }
}

// Depth of the module tint, where t and u run from 0 to 1 across and down the grid and a higher
// result is darker. Style 1 falls from 0.8 at the left to 0.2 at the right, style 2 rises instead,
// and style 3 peaks at 0.8 in the middle column; their horizontal arrows point toward the darker
// side.
double gradientValue(QMSShareQRStyle style, double t, double u) {
    switch (style) {
    case 1: return 0.8 - 0.6 * t;
    case 2: return 0.2 + 0.6 * t;
    case 3: return 0.8 - 0.6 * std::abs(2 * t - 1);
    default: return 0.3 * t + 0.7 * u;
    }
}

ColorComponents blend(const ColorComponents &c, double fraction, bool towardWhite) {
    double target = towardWhite ? 1 : 0;
    return {c.red + (target - c.red) * fraction, c.green + (target - c.green) * fraction,
            c.blue + (target - c.blue) * fraction, c.alpha};
}

appkit::Color color(const ColorComponents &c) { return appkit::Color::deviceRGB(c.red, c.green, c.blue, c.alpha); }

// Replays the elements so that many pieces form one path that can be clipped and stroked in one
// go. In curveTo the end point comes before the two control points.
void appendPath(BezierPath &to, const BezierPath &from) {
    for (const auto &e : from.elements()) {
        switch (e.kind) {
        case BezierPath::Element::Kind::MoveTo: to.moveTo(e.point); break;
        case BezierPath::Element::Kind::LineTo: to.lineTo(e.point); break;
        case BezierPath::Element::Kind::CurveTo: to.curveTo(e.point, e.control1, e.control2); break;
        case BezierPath::Element::Kind::Close: to.close(); break;
        }
    }
}

void fillDisc(GraphicsContext &g, Point centre, double diameter, const ColorComponents &c) {
    g.setFillColor(color(c));
    g.fillOval(Rect{centre.x - diameter / 2, centre.y - diameter / 2, diameter, diameter});
}

// Icon side in modules before the cap of a fifth of the grid. From attempt 16 on the icon is
// smallest, which clears fewer modules and leaves error correction less to repair.
double attemptFactor(int attempt) { return attempt == 14 ? 8.4 : attempt == 15 ? 7.2 : 6.0; }
double letterModules(int attempt) { return attempt == 14 ? 2.0 : attempt == 15 ? 1.8 : 1.0; }

}  // namespace

// Types 7, 8 and 9 share the looks of 1, 2 and 3. A type without a case, such as a host (10), gets
// style 0, which has its own colour and letter but no arrows.
QMSShareQRStyle QMSShareQRStyleForType(long long type) {
    switch (type) {
    case 1: case 7: return 1;
    case 2: case 8: return 2;
    case 3: case 9: return 3;
    case 1001: return 5;
    default: return 0;
    }
}

// t is clamped, so a colour loses at most 16% of its brightness: t of 0.5 gives the factor 0.92.
// The result is opaque whatever the alpha of c.
ColorComponents QMSShareQRGradientColor(const ColorComponents &c, double t) {
    double f = 1 - 0.16 * std::clamp(t, 0.0, 1.0);
    return {c.red * f, c.green * f, c.blue * f, 1};
}

// Coordinates of the alignment pattern centres, used for rows and columns alike and shifted by one
// for the light border. Version 7 (w = 47) gives 7, 39 and 23. Version 1 has no alignment
// patterns, so widths below 27 give an empty list.
std::vector<int> QMSShareQRAlignmentSet(int w) {
    int version = (w - 19) / 4;
    if (w < 27 || version < 2) return {};
    // For version 7 this is 35 / 4 = 8 in integers, doubled to 16. Version 32 needs its own case
    // because the formula would give 28 where the QR standard uses 26.
    int step = version == 32 ? 26 : 2 * ((4 * version + 2 * (version / 7) + 5) / (2 * (version / 7) + 2));
    std::vector<int> set{7};
    for (int i = 0, v = w - 8; i < version / 7 + 1; ++i, v -= step) set.push_back(v);
    return set;
}

int QMSShareQRSmallCopySide(int w) {
    // 320 pixels while they give at least 2 pixels a module (w up to 152, version 33). Larger
    // symbols cannot be sampled at 320 pixels by any reader; they are read from the 320-point
    // view only on a double-density screen (640 pixels), so they are checked at 3 pixels a module.
    const int modules = w + 8;
    // Version 34 has w = 155, so its 163 modules are checked at 489 pixels.
    if (320 >= 2 * modules) return 320;
    return 3 * modules;
}

// True from w = 152 up, in practice from version 34 (w = 155). It tests the same quotient as
// QMSShareQRModuleSize, so the two must change together.
bool QMSShareQRUsesSquareFinders(int w) { return 640.0 / (w + 8) <= 4; }

// Whole pixels, so that module edges fall on pixel edges. Rounding up keeps the bitmap at least
// 640 pixels wide: w = 23 gives 640 / 31 = 20.6, hence 21 pixels a module and a side of 651.
int QMSShareQRModuleSize(int w) { return std::max(4, static_cast<int>(std::ceil(640.0 / (w + 8)))); }

// Narrows the current clip to the round-ended stroke of path, 0.84 of width wide. The clip and the
// changed line settings stay behind, so callers save the graphics state before it and restore it
// afterwards.
void QMSShareQRClipPipe(const BezierPath &path, double width) {
    GraphicsContext *g = GraphicsContext::current();
    if (!g) return;
    g->setLineWidth(0.84 * width);
    g->setLineCap(appkit::LineCap::Round);
    g->setLineJoin(appkit::LineJoin::Round);
    g->clipToStrokedPath(path);
}

// A dark stroke fills the clipped outline and five narrower ones go on top, from a shaded one at
// the lower right to a thin bright one at the upper left, so the path looks like a tube lit from
// the upper left. The shifts assume a drawing space with y up.
void QMSShareQRGlassPipe(const BezierPath &path, const ColorComponents &c, double width) {
    GraphicsContext *g = GraphicsContext::current();
    if (!g || path.isEmpty()) return;
    g->saveGState();
    QMSShareQRClipPipe(path, width);
    g->setLineCap(appkit::LineCap::Round);
    g->setLineJoin(appkit::LineJoin::Round);
    g->setLineWidth(0.84 * width);
    g->setStrokeColor(color(blend(c, 0.48, false)));
    g->strokePath(path);
    // Shift, line width and tint; the first two are fractions of width, and a negative tint goes
    // toward black. With width 10 the last layer is 0.9 wide, moved 2 left and 2 up, and 66%
    // toward white. Later layers cover earlier ones, so the order matters.
    static const double layers[5][3] = {{0.1, 0.66, -0.22}, {0.035, 0.58, 0}, {-0.035, 0.43, 0.12}, {-0.12, 0.25, 0.35}, {-0.2, 0.09, 0.66}};
    for (const auto &layer : layers) {
        // Each copy is the same path drawn in a shifted user space; the clip stays where it was set.
        g->saveGState();
        g->translate(layer[0] * width, -layer[0] * width);
        g->setLineWidth(layer[1] * width);
        g->setStrokeColor(color(blend(c, std::abs(layer[2]), layer[2] >= 0)));
        g->strokePath(path);
        g->restoreGState();
    }
    g->restoreGState();
}

// Gives the pipes a faint trace of the icon, stretched over rect, through a luminosity blend at
// 16%. It works on what the canvas already shows, so it has to follow the glass shading.
void QMSShareQRArtworkLighting(const BezierPath &path, const appkit::Bitmap *image, const Rect &rect, double width) {
    GraphicsContext *g = GraphicsContext::current();
    if (!g || !image || path.isEmpty()) return;
    auto *canvas = dynamic_cast<appkit::CairoGraphicsContext *>(g);
    if (!canvas) {
        g->saveGState();
        QMSShareQRClipPipe(path, width);
        g->setBlendMode(appkit::BlendMode::Luminosity);
        g->setAlpha(0.16);
        g->setImageInterpolation(appkit::ImageInterpolation::High);
        g->drawBitmap(*image, rect);
        g->restoreGState();
        return;
    }
    // The stroked clip collects what is drawn in a layer of its own, where a luminosity blend
    // would see nothing below it. So the icon is blended over a copy of the whole canvas first,
    // and that lit copy is then laid over the canvas through the pipes' outline.
    const appkit::Bitmap below = appkit::Bitmap::fromContext(*canvas);
    appkit::CairoGraphicsContext lit(canvas->width(), canvas->height());
    // Copied pixel for pixel before the flip. The flip then gives lit the same y-up space as the
    // canvas, so that rect means the same place in both.
    below.drawInto(lit, 0, 0, below.width(), below.height(), appkit::ImageInterpolation::None);
    lit.translate(0, canvas->height());
    lit.scale(1, -1);
    {
        // lit is current for this block alone: QMSShareQRClipPipe below takes the current context,
        // which must be the canvas again by then.
        GraphicsContext::CurrentScope scope(&lit);
        lit.setBlendMode(appkit::BlendMode::Luminosity);
        lit.setAlpha(0.16);
        lit.setImageInterpolation(appkit::ImageInterpolation::High);
        lit.drawBitmap(*image, rect);
    }
    const appkit::Bitmap lighted = appkit::Bitmap::fromContext(lit);
    g->saveGState();
    QMSShareQRClipPipe(path, width);
    g->setImageInterpolation(appkit::ImageInterpolation::None);
    // This lines up because the renderer's drawing space has one unit to the pixel and its origin
    // at the bottom left.
    g->drawBitmap(lighted, Rect{0, 0, double(canvas->width()), double(canvas->height())});
    g->restoreGState();
}

// Draws a single attempt, which sets the icon size, the letter size and, for token text, one
// message byte. A null icon is allowed and leaves the centre modules in place. Nothing is returned
// for empty text or when encoding or the canvas fails.
std::optional<appkit::Bitmap> QMSShareQRCodeBitmapRenderedForStyle(std::string_view text, const appkit::Bitmap *icon,
                                                                  int attempt, QMSShareQRStyle style,
                                                                  QMSShareQRRenderInfo *info) {
    if (text.empty()) return std::nullopt;
    auto message = QMSShareQRMessage(text);
    if (!message) return std::nullopt;
    // Attempts 17 to 23 put the digit '1' to '7' in the sixth byte (18 + 32 = 50, which is '2').
    // Changed data gives a changed module pattern, and so another chance to be readable at the
    // same icon size. QMSShareQRCodeMatchesPlainly has to accept these digits.
    if (attempt >= 17 && attempt <= 23 && text.starts_with(kQMSShareTokenPrefix) && message->size() > 5)
        (*message)[5] = static_cast<std::uint8_t>(attempt + 32);
    auto code = sys::QRCodeGenerate(*message, sys::QRCorrectionLevel::H);
    // The module loop divides by w - 1, so a degenerate width must stop here.
    if (!code || code->width < 3) return std::nullopt;

    const int w = code->width;
    const double m = QMSShareQRModuleSize(w);
    const int side = static_cast<int>(m) * (w + 8);
    const double offset = 4 * m, area = m * w;
    // Icon side s and cleared radius r in pixels. With w = 43 and m = 13, attempt 14 gives 8.4 /
    // 43 = 0.195, so s is 8.4 modules or 109.2 pixels and r is 65.5. Small symbols meet the cap: w
    // = 27 gets 5.4 modules whatever the attempt.
    const double s = std::min(attemptFactor(attempt) / w, 0.2) * area, r = 0.6 * s;
    const double gridCentre = offset + area / 2;
    const StyleLook look = lookFor(style);
    const std::vector<int> alignment = QMSShareQRAlignmentSet(w);
    // The two lists stay empty until the drawing is finished, so info is complete only when a
    // bitmap is returned.
    if (info) *info = QMSShareQRRenderInfo{w, static_cast<int>(m), s, r, {}, {}};

    appkit::CairoGraphicsContext canvas(side, side);
    if (canvas.width() != side) return std::nullopt;
    // Drawing space: origin at the bottom left, y up.
    canvas.translate(0, side);
    canvas.scale(1, -1);
    GraphicsContext::CurrentScope scope(&canvas);
    GraphicsContext &g = canvas;
    g.setFillColor(appkit::Color::deviceRGB(1, 1, 1));
    g.fillRect(Rect{0, 0, double(side), double(side)});
    g.saveGState();
    // The grid is clipped to a rounded rectangle of radius 5 m. Clipping every one of the many
    // drawing calls to a curved outline costs more than the drawing itself; as the canvas is
    // white, the same picture comes from painting the canvas white outside that outline last
    // (an edge pixel of coverage c keeps c of the drawing either way).
    const BezierPath gridOutline = BezierPath::roundedRect(Rect{offset, offset, area, area}, 5 * m, 5 * m);

    // Counts as light whatever lies outside the grid and, with an icon, the modules whose centres
    // are within r plus a quarter module of the middle. Neighbours are tested through it too, so
    // pipes stop at the cleared disc.
    auto dark = [&](int x, int y) {
        if (x < 0 || y < 0 || x >= w || y >= w) return false;
        if (icon && std::hypot((x + 0.5 - w / 2.0) * m, (y + 0.5 - w / 2.0) * m) < r + 0.25 * m) return false;
        return code->dark(x, y);
    };
    // Lower-left corner of a module. Rows count down from the top while drawing space runs up, so
    // row 0 lies at offset + (w - 1) * m.
    auto corner = [&](int x, int y) { return Point{offset + x * m, offset + (w - 1 - y) * m}; };
    auto centreOf = [&](int x, int y) { Point c = corner(x, y); return Point{c.x + m / 2, c.y + m / 2}; };
    // The middle 36% of the grid in both directions, kept free of arrows and crossings because the
    // icon sits there.
    auto inCentralZone = [&](int x, int y) {
        return std::abs(x + 0.5 - w / 2.0) < 0.18 * w && std::abs(y + 0.5 - w / 2.0) < 0.18 * w;
    };
    auto near = [&](int v) {
        return std::any_of(alignment.begin(), alignment.end(), [&](int a) { return std::abs(a - v) <= 2; });
    };

    // Collects the pipe pieces so that the glass is shaded once over the whole network. Shading
    // module by module would lay one piece's shadow over its neighbour's highlight.
    BezierPath pipes;
    std::vector<std::pair<Point, Point>> chevrons;
    std::vector<Point> junctions;
    const ColorComponents white{1, 1, 1, 1};
    for (int y = 0; y < w; ++y) {
        for (int x = 0; x < w; ++x) {
            const bool isDark = dark(x, y);
            const ColorComponents mc = QMSShareQRGradientColor(look.base, gradientValue(style, x / double(w - 1), y / double(w - 1)));
            const Point c = centreOf(x, y);
            // The parts a reader needs to locate and identify the symbol stay full squares: the
            // border, the finders with their format bits, the timing lines at 7 and, from version
            // 7 (w = 47), the two version blocks.
            bool plain = x == 0 || y == 0 || x == w - 1 || y == w - 1 || (x < 10 && y < 10) || (x >= w - 9 && y < 10) ||
                         (y >= w - 9 && x < 10) || x == 7 || y == 7 || (x == 9 && y < 17) || (y == 9 && x < 17) ||
                         (w >= 47 && ((y >= w - 12 && x < 7) || (y < 7 && x >= w - 12)));
            // The canvas is white and no earlier module reaches into a light one (pipe caps end
            // inside dark neighbours), so the white squares and discs of light modules are
            // already there and are not painted again.
            if (plain) {
                if (isDark) {
                    g.setFillColor(color(mc));
                    Point k = corner(x, y);
                    g.fillRect(Rect{k.x, k.y, m, m});
                }
                continue;
            }
            // Alignment patterns become separate dots and are not joined into pipes. Timing lines
            // and finder corners do not get here, as the plain test comes first.
            if (near(x) && near(y)) {
                if (isDark) fillDisc(g, c, 0.86 * m, mc);
                continue;
            }
            if (!isDark) continue;
            // Neighbour midpoints in drawing space: left, right, above (y - 1), below (y + 1).
            bool left = dark(x - 1, y), right = dark(x + 1, y), up = dark(x, y - 1), down = dark(x, y + 1);
            // Two dark neighbours each draw their half up to the midpoint of the shared edge.
            // Because of the order used here, a straight run has its two ends in mids[0] and
            // mids[1].
            std::vector<Point> mids;
            if (left) mids.push_back({c.x - m / 2, c.y});
            if (right) mids.push_back({c.x + m / 2, c.y});
            if (up) mids.push_back({c.x, c.y + m / 2});
            if (down) mids.push_back({c.x, c.y - m / 2});
            if (mids.empty()) {
                fillDisc(g, c, 0.84 * m, blend(mc, 0.2, false));
                fillDisc(g, c, 0.68 * m, mc);
                std::vector<appkit::GradientStop> stops = {{0, blend(mc, 0.44, false)}, {0.48, mc}, {0.76, blend(mc, 0.48, true)}, {1, mc}};
                double h = 0.42 * m;
                // 135 degrees: from the top left to the bottom right of the disc.
                g.fillPathWithLinearGradient(BezierPath::oval(Rect{c.x - h, c.y - h, 2 * h, 2 * h}), Point{c.x - h, c.y + h},
                                             Point{c.x + h, c.y - h}, stops);
                continue;
            }
            BezierPath piece;
            bool horizontal = left && right && !up && !down, vertical = up && down && !left && !right;
            if (horizontal || vertical) {
                piece.moveTo(mids[0]);
                piece.lineTo(mids[1]);
            } else if (mids.size() == 2) {
                // A bend: both control points lie k of the way from an end to the module centre,
                // which comes close to a quarter circle of radius m / 2.
                const double k = 0.55228475;
                Point p0 = mids[0], p1 = mids[1];
                piece.moveTo(p0);
                piece.curveTo(p1, {p0.x + k * (c.x - p0.x), p0.y + k * (c.y - p0.y)}, {p1.x + k * (c.x - p1.x), p1.y + k * (c.y - p1.y)});
            } else {
                // One, three or four neighbours give spokes from the centre; with a single spoke
                // the round cap closes the pipe's end.
                for (Point p : mids) {
                    piece.moveTo(c);
                    piece.lineTo(p);
                }
            }
            g.setLineCap(appkit::LineCap::Round);
            g.setLineJoin(appkit::LineJoin::Round);
            g.setLineWidth(0.84 * m);
            g.setStrokeColor(color(blend(mc, 0.2, false)));
            g.strokePath(piece);
            g.setLineWidth(0.68 * m);
            g.setStrokeColor(color(mc));
            g.strokePath(piece);
            appendPath(pipes, piece);

            // Arrows sit on straight pipes at sparse positions, such as column 21 and row 15, and
            // stop at 14 so that they disturb few modules. Vertical pipes get them in style 3
            // alone.
            if ((horizontal || vertical) && style != 0 && x % 14 == 7 && y % 10 == 5 && chevrons.size() < 14 && !inCentralZone(x, y)) {
                if (horizontal) {
                    double dx = style == 1 ? -1 : style == 2 ? 1 : (x < w / 2.0 ? 1 : -1);
                    chevrons.push_back({c, {dx, 0}});
                } else if (style == 3) {
                    // Drawing space runs up, so -1 in the upper half points down, toward the
                    // middle row.
                    chevrons.push_back({c, {0, y < w / 2.0 ? -1.0 : 1.0}});
                }
            }
            // Crossings are remembered, at most 16, and drawn later because their bars must lie on
            // top of the finished glass.
            if (mids.size() == 4 && x % 4 == 0 && y % 4 == 0 && junctions.size() < 16 && !inCentralZone(x, y))
                junctions.push_back(c);
        }
    }

    const ColorComponents glass = QMSShareQRGradientColor(look.base, 0.45);
    QMSShareQRGlassPipe(pipes, glass, m);
    if (icon) QMSShareQRArtworkLighting(pipes, icon, Rect{offset, offset, area, area}, m);
    // Makes the horizontal pipe seem to pass over the vertical one. Glass of 0.86 * 0.84 = 0.72 m
    // on a dark bar of 0.84 m leaves a dark rim of about 0.06 m above and below, and the clip cuts
    // off the glass's round ends.
    for (Point j : junctions) {
        g.saveGState();
        g.clipToRect(Rect{j.x - 0.42 * m, j.y - 0.42 * m, 0.84 * m, 0.84 * m});
        BezierPath bar = BezierPath::line({j.x - 0.42 * m, j.y}, {j.x + 0.42 * m, j.y});
        g.setLineCap(appkit::LineCap::Butt);
        g.setLineWidth(0.84 * m);
        g.setStrokeColor(color(blend(glass, 0.58, false)));
        g.strokePath(bar);
        QMSShareQRGlassPipe(bar, glass, 0.86 * m);
        g.restoreGState();
    }
    ColorComponents chevronColour = blend({look.base.red * 0.888, look.base.green * 0.888, look.base.blue * 0.888, 1}, 0.5, false);
    g.setStrokeColor(color(chevronColour));
    g.setLineWidth(0.16 * m);
    g.setLineJoin(appkit::LineJoin::Round);
    g.setLineCap(appkit::LineCap::Butt);
    for (auto [p, d] : chevrons) {
        // D is one module along the arrow and N is D turned by 90 degrees. For d = (1, 0) the tip
        // lies 0.85 m right of p and the tails 0.85 m left, 0.28 m above and below. The arrow thus
        // reaches into both neighbours, which are dark since the pipe is straight.
        Point D{m * d.x, m * d.y}, N{-D.y, D.x};
        BezierPath arrow;
        arrow.moveTo({p.x - 0.85 * D.x + 0.28 * N.x, p.y - 0.85 * D.y + 0.28 * N.y});
        arrow.lineTo({p.x + 0.85 * D.x, p.y + 0.85 * D.y});
        arrow.lineTo({p.x - 0.85 * D.x - 0.28 * N.x, p.y - 0.85 * D.y - 0.28 * N.y});
        g.strokePath(arrow);
    }

    const std::pair<int, int> finders[3] = {{1, 1}, {w - 8, 1}, {1, w - 8}};
    // Readers measure the module size on a finder's outline. Where the module size sits at its
    // 4-pixel floor (versions 34 to 40) the rounded outline reads as a smaller square, so the
    // module size comes out too small and the symbol's size too large, and no reader finds the
    // code even at full size: there the finders keep square corners.
    const double finderRounding = QMSShareQRUsesSquareFinders(w) ? 0 : 1;
    for (int i = 0; i < 3; ++i) {
        auto [fx, fy] = finders[i];
        // The finder's 7 x 7 square: its lower-left corner is that of module (fx, fy + 6).
        Point k = corner(fx, fy + 6);
        Rect square{k.x, k.y, 7 * m, 7 * m};
        // The loop has already filled this area with square modules; without the white their
        // corners would show around the rounded outline.
        g.setFillColor(color(white));
        g.fillRect(square);
        g.setFillColor(color(look.base));
        g.fillRoundedRect(square, finderRounding * 2 * m);
        g.setFillColor(color(white));
        // Insets of one and two modules leave squares of 7, 5 and 3 modules, the 1:1:3:1:1
        // proportion by which readers recognise a finder.
        g.fillRoundedRect(square.insetBy(m, m), finderRounding * 1.3 * m);
        g.setFillColor(color(look.base));
        g.fillRoundedRect(square.insetBy(2 * m, 2 * m), finderRounding * m);
        // Only the top-left finder carries the style's letter, white and centred in its dark 3 x 3
        // core.
        if (i == 0) {
            appkit::TextStyle ts;
            ts.font = appkit::Font::systemFont(letterModules(attempt) * m);
            ts.color = appkit::Color::deviceRGB(1, 1, 1);
            ts.alignment = appkit::TextAlignment::Center;
            ts.lineBreakMode = appkit::LineBreakMode::ByClipping;
            auto &metrics = appkit::TextMetrics::shared();
            double tw = metrics.lineWidth(look.letter, ts.font), th = metrics.lineHeight(ts.font);
            Point fc{square.minX() + 3.5 * m, square.minY() + 3.5 * m};
            g.drawText(look.letter, Rect{fc.x - tw / 2 - 1, fc.y - th / 2, tw + 2, th}, ts);
        }
    }

    if (icon) {
        Rect box{gridCentre - s / 2, gridCentre - s / 2, s, s};
        double yb = box.minY() + 0.18 * s;
        // Half the chord of the cleared circle at the height yb, 0.32 s below the centre. With r =
        // 0.6 s it is about 0.51 s, so a connector starts just outside the icon's box.
        double h = std::sqrt(std::max(0.0, r * r - (0.32 * s) * (0.32 * s)));
        int row = std::clamp(static_cast<int>(std::floor((offset + w * m - yb) / m)), 0, w - 1);
        double yr = centreOf(0, row).y;
        for (int direction : {-1, 1}) {
            double x0 = gridCentre + direction * h;
            int column = std::clamp(static_cast<int>(std::floor((x0 - offset) / m)), 0, w - 1);
            Point start{x0, yb};
            // Looks outward through up to five columns for a dark module to join, staying off the
            // light border. If there is none, the connector starts at the edge of the cleared
            // circle.
            for (int n = 0; n < 5; ++n, column += direction) {
                if (column < 1 || column > w - 2) break;
                if (dark(column, row)) {
                    start = {centreOf(column, row).x, yr};
                    break;
                }
            }
            BezierPath connector;
            connector.moveTo(start);
            connector.lineTo({start.x, yb});
            connector.lineTo({direction < 0 ? box.minX() + 0.035 * s : box.maxX() - 0.035 * s, yb});
            // Dividing by 0.84 cancels the pipe's own factor, so the connector shows 0.1 s wide.
            // The icon is drawn afterwards, over the inner ends.
            QMSShareQRGlassPipe(connector, look.base, 0.1 * s / 0.84);
        }
        g.setImageInterpolation(appkit::ImageInterpolation::High);
        g.drawBitmap(*icon, Rect{box.minX(), box.minY() - 0.01 * s, s, s});
    }
    // Under the even-odd rule the canvas rectangle and the rounded outline together select just
    // the area between them, which is then painted white.
    BezierPath outside = BezierPath::rect(Rect{0, 0, double(side), double(side)});
    appendPath(outside, gridOutline);
    g.saveGState();
    g.clipToPath(outside, appkit::FillRule::EvenOdd);
    g.setFillColor(color(white));
    g.fillRect(Rect{0, 0, double(side), double(side)});
    g.restoreGState();
    g.restoreGState();
    if (info) {
        info->chevrons = chevrons;
        info->junctions = junctions;
    }
    return appkit::Bitmap::fromContext(canvas);
}

// An empty folder means the main bundle's resources. A missing file gives nothing, and the
// renderer accepts a null icon in that case.
std::optional<appkit::Bitmap> QMSShareQRApplicationIcon(const std::string &resourceFolder) {
    const std::string folder = resourceFolder.empty() ? foundation::Bundle::main().resourcePath() : resourceFolder;
    auto png = foundation::readFile(folder + "/images/AppIcon.png");
    if (!png) return std::nullopt;
    return appkit::Bitmap::fromPNG(std::vector<std::uint8_t>(png->begin(), png->end()));
}

namespace {

// Passes a bare pointer to the pixels, so the bitmap must outlive the result; both callers use it
// within the same expression.
sys::QRDetectorImage detectorImage(const appkit::Bitmap &bitmap) {
    return {bitmap.rgba().data(), bitmap.width(), bitmap.height(), bitmap.bytesPerRow(), sys::QRDetectorImage::Format::RGBA8};
}

}  // namespace

// Requires exactly one symbol in the picture, whose decoded content equals expected. A drawing
// with a changed attempt digit passes only if its content still comes out as the same text.
bool QMSShareQRCodeMatches(const appkit::Bitmap *bitmap, std::string_view expected) {
    if (!bitmap) return false;
    auto found = sys::QRCodeDetect(detectorImage(*bitmap));
    if (!found || found->size() != 1) return false;
    auto text = QMSShareQRContent((*found)[0]);
    return text && *text == expected;
}

// Compares the raw bytes read with the encoded message, not the decoded text, so a changed attempt
// digit has to be allowed for explicitly.
bool QMSShareQRCodeMatchesPlainly(const appkit::Bitmap *bitmap, std::string_view expected) {
    auto message = QMSShareQRMessage(expected);
    if (!bitmap || !message) return false;
    auto found = sys::QRCodeReadPlainly(detectorImage(*bitmap));
    if (!found || found->size() != 1) return false;
    const std::string &read = found->front();
    std::string wanted(message->begin(), message->end());
    // A share's rendering may carry its attempt's digit in place of the message's sixth byte.
    if (expected.starts_with(kQMSShareTokenPrefix) && read.size() == wanted.size() && wanted.size() > 5 &&
        read[5] >= '0' && read[5] <= '7')
        wanted[5] = read[5];
    return read == wanted;
}

// Returns nothing when cancelled, even if a usable drawing was already found, when a token message
// is too long, when a render fails, or when no attempt could be read. An empty cancelled function
// means the search is not interrupted.
std::optional<appkit::Bitmap> QMSShareQRCodePremiumWithIconCancellable(std::string_view text, const appkit::Bitmap *icon,
                                                                      QMSShareQRStyle style,
                                                                      const std::function<bool()> &cancelled) {
    auto isCancelled = [&] { return cancelled && cancelled(); };
    if (text.starts_with(kQMSShareTokenPrefix)) {
        auto message = QMSShareQRMessage(text);
        if (message && message->size() > kMaxShareQRMessage) return std::nullopt;
    }
    // The first attempt whose small copy, the size the share dialog shows, a plain reader reads
    // too; failing that, the first the detector reads at both sizes. The detector reads some
    // small copies that other readers of a screenshot do not (the larger cleared centres of the
    // first attempts, the shaded pipes at under 4 pixels a module).
    std::optional<appkit::Bitmap> readOnlyByTheDetector;
    for (int attempt = 14; attempt <= 23; ++attempt) {
        if (isCancelled()) return std::nullopt;
        QMSShareQRRenderInfo info;
        auto bitmap = QMSShareQRCodeBitmapRenderedForStyle(text, icon, attempt, style, &info);
        if (!bitmap) return std::nullopt;
        if (isCancelled()) return std::nullopt;
        // A failed check moves on to the next attempt, whereas a failed render above ends the
        // search.
        if (!QMSShareQRCodeMatches(&*bitmap, text)) continue;
        const int side = QMSShareQRSmallCopySide(info.w);
        auto small = bitmap->scaled(side, side, appkit::ImageInterpolation::High);
        if (!small || !QMSShareQRCodeMatches(&*small, text)) continue;
        if (isCancelled()) return std::nullopt;
        if (QMSShareQRCodeMatchesPlainly(&*small, text)) return bitmap;
        // Keeps the earliest fallback, which has the largest icon among those that the detector
        // read at both sizes.
        if (!readOnlyByTheDetector) readOnlyByTheDetector = std::move(bitmap);
    }
    return readOnlyByTheDetector;
}

// Captions go into added strips above and below, so the code and its light margin stay uncovered.
// Sizes follow the width: at 640 pixels scale is 2, the font 22, the margin 24 and the text width
// 592. With two empty captions the bitmap comes back unchanged.
std::optional<appkit::Bitmap> QMSShareQRCodeAddCaptions(const appkit::Bitmap &bitmap, const std::string &top,
                                                       const std::string &bottom) {
    if (top.empty() && bottom.empty()) return bitmap;
    const double W = bitmap.width(), H = bitmap.height(), scale = W / 320;
    appkit::TextStyle ts;
    ts.font = appkit::Font::systemFont(11 * scale);
    ts.color = appkit::Color::deviceRGB(0, 0, 0);
    ts.alignment = appkit::TextAlignment::Center;
    ts.lineBreakMode = appkit::LineBreakMode::ByWordWrapping;
    const double margin = 12 * scale, textWidth = W - 2 * margin;
    auto &metrics = appkit::TextMetrics::shared();
    double topHeight = top.empty() ? 0 : std::ceil(metrics.wrappedHeight(top, ts.font, textWidth));
    double bottomHeight = bottom.empty() ? 0 : std::ceil(metrics.wrappedHeight(bottom, ts.font, textWidth));
    int height = static_cast<int>(H + std::ceil(topHeight + bottomHeight));
    // Tries the enlarged size first and gives up before drawing if no bitmap of that size can be
    // made.
    if (!appkit::Bitmap::create(static_cast<int>(W), height)) return std::nullopt;
    appkit::CairoGraphicsContext canvas(static_cast<int>(W), height);
    canvas.translate(0, height);
    canvas.scale(1, -1);
    GraphicsContext::CurrentScope scope(&canvas);
    canvas.setFillColor(appkit::Color::deviceRGB(1, 1, 1));
    canvas.fillRect(Rect{0, 0, W, double(height)});
    // With y up, the bottom caption starts at 0, the code stands on top of it and the top caption
    // begins at bottomHeight + H.
    canvas.drawBitmap(bitmap, Rect{0, bottomHeight, W, H});
    if (!top.empty()) canvas.drawText(top, Rect{margin, bottomHeight + H, textWidth, topHeight}, ts);
    if (!bottom.empty()) canvas.drawText(bottom, Rect{margin, 0, textWidth, bottomHeight}, ts);
    return appkit::Bitmap::fromContext(canvas);
}

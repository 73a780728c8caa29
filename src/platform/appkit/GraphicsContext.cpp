/*
 * Builds vector paths, keeps the stack of drawing states and turns drawing calls into readable
 * records. A path collects elements and remembers the simple shape it was made as; a context takes
 * it through fillPath or strokePath. Saving, restoring and transforming change state_ first and
 * then call a hook, so a subclass can mirror the step. The recording context copies the whole
 * state into a DrawOperation at each call, and the text is made later from that copy. Paths that
 * fill or stroke themselves find their context through a per-thread pointer, set and put back by
 * CurrentScope.
 */
#include "platform/appkit/GraphicsContext.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "platform/appkit/TextLayout.h"
#include "platform/appkit/TextTruncation.h"

namespace appkit {

// --- BezierPath

namespace {
// The control-point distance that makes a cubic curve approximate a quarter circle.
constexpr double kKappa = 0.5522847498;

// %g keeps six significant digits and drops trailing zeros, so 1.0 reads "1" and a third reads
// "0.333333"; 32 bytes hold its longest result.
std::string numberText(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

std::string components(const ColorComponents &c) {
    return "rgba(" + numberText(c.red) + ", " + numberText(c.green) + ", " + numberText(c.blue) + ", " + numberText(c.alpha) + ")";
}
}  // namespace

// Maps two opposite corners, then sorts them, because a negative scale swaps top and bottom. With
// sy = -1 and ty = 100, y from 10 to 30 maps to 90 and 70, which gives y = 70 and height 20.
Rect Transform::apply(const Rect &r) const {
    Point a = apply(r.origin), b = apply(Point{r.maxX(), r.maxY()});
    return {std::min(a.x, b.x), std::min(a.y, b.y), std::abs(b.x - a.x), std::abs(b.y - a.y)};
}

BezierPath BezierPath::rect(const Rect &r) {
    BezierPath p;
    p.appendRect(r);
    return p;
}

BezierPath BezierPath::roundedRect(const Rect &r, double xRadius, double yRadius) {
    BezierPath p;
    p.appendRoundedRect(r, xRadius, yRadius);
    return p;
}

BezierPath BezierPath::oval(const Rect &r) {
    BezierPath p;
    p.appendOval(r);
    return p;
}

BezierPath BezierPath::line(Point from, Point to) {
    BezierPath p;
    p.moveTo(from);
    p.lineTo(to);
    // Must come last: moveTo and lineTo each set the shape back to Custom.
    p.shape_ = Shape::Line;
    return p;
}

// Each primitive resets the shape, so a rectangle that gets one more element no longer describes
// itself as a rectangle.
void BezierPath::moveTo(Point p) {
    elements_.push_back({Element::Kind::MoveTo, p, {}, {}});
    shape_ = Shape::Custom;
}

void BezierPath::lineTo(Point p) {
    elements_.push_back({Element::Kind::LineTo, p, {}, {}});
    shape_ = Shape::Custom;
}

void BezierPath::curveTo(Point end, Point c1, Point c2) {
    elements_.push_back({Element::Kind::CurveTo, end, c1, c2});
    shape_ = Shape::Custom;
}

void BezierPath::close() {
    elements_.push_back({Element::Kind::Close, {}, {}, {}});
    shape_ = Shape::Custom;
}

void BezierPath::appendRect(const Rect &r) {
    // Read before the first moveTo, which makes the list non-empty. Only a path that began empty
    // gets the named shape at the end; otherwise the primitives leave it Custom.
    bool first = elements_.empty();
    moveTo(r.origin);
    lineTo({r.maxX(), r.minY()});
    lineTo({r.maxX(), r.maxY()});
    lineTo({r.minX(), r.maxY()});
    close();
    if (first) {
        shape_ = Shape::Rect;
        shapeRect_ = r;
    }
}

void BezierPath::appendRoundedRect(const Rect &r, double rx, double ry) {
    bool first = elements_.empty();
    // Half a side is the most a corner can take before it meets its neighbour: a width of 10 with
    // radius 8 gives 5, and the straight part shrinks to nothing. std::clamp needs ordered bounds,
    // so the width and height must not be negative.
    rx = std::clamp(rx, 0.0, r.width() / 2);
    ry = std::clamp(ry, 0.0, r.height() / 2);
    // Distance of each control point from the end of its arc, towards the corner: a radius of 10
    // gives about 5.52.
    double kx = rx * kKappa, ky = ry * kKappa;
    double x0 = r.minX(), x1 = r.maxX(), y0 = r.minY(), y1 = r.maxY();
    moveTo({x0 + rx, y0});
    lineTo({x1 - rx, y0});
    curveTo({x1, y0 + ry}, {x1 - rx + kx, y0}, {x1, y0 + ry - ky});
    lineTo({x1, y1 - ry});
    curveTo({x1 - rx, y1}, {x1, y1 - ry + ky}, {x1 - rx + kx, y1});
    lineTo({x0 + rx, y1});
    curveTo({x0, y1 - ry}, {x0 + rx - kx, y1}, {x0, y1 - ry + ky});
    lineTo({x0, y0 + ry});
    curveTo({x0 + rx, y0}, {x0, y0 + ry - ky}, {x0 + rx - kx, y0});
    close();
    if (first) {
        shape_ = Shape::RoundedRect;
        shapeRect_ = r;
        // The horizontal radius after clamping, so a rectangle 10 wide asked for 8 describes
        // itself with r=5.
        radius_ = rx;
    }
}

void BezierPath::appendOval(const Rect &r) {
    bool first = elements_.empty();
    double cx = r.midX(), cy = r.midY(), rx = r.width() / 2, ry = r.height() / 2;
    double kx = rx * kKappa, ky = ry * kKappa;
    // Starts at the point with the largest x and passes the largest y, smallest x and smallest y
    // in four quarter curves, ending where it began.
    moveTo({cx + rx, cy});
    curveTo({cx, cy + ry}, {cx + rx, cy + ky}, {cx + kx, cy + ry});
    curveTo({cx - rx, cy}, {cx - kx, cy + ry}, {cx - rx, cy + ky});
    curveTo({cx, cy - ry}, {cx - rx, cy - ky}, {cx - kx, cy - ry});
    curveTo({cx + rx, cy}, {cx + kx, cy - ry}, {cx + rx, cy - ky});
    close();
    if (first) {
        shape_ = Shape::Oval;
        shapeRect_ = r;
    }
}

// A cubic curve stays inside the hull of its four points, so this box holds the path but can be
// larger. A curve from (0, 0) to (10, 0) with controls (0, 10) and (10, 10) gives height 10,
// though it rises only to 7.5. An empty path gives a zero rect.
Rect BezierPath::bounds() const {
    bool any = false;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    auto add = [&](Point p) {
        // The first point seeds both corners; starting from the zeros would pull the origin into
        // every box.
        if (!any) {
            x0 = x1 = p.x;
            y0 = y1 = p.y;
            any = true;
            return;
        }
        x0 = std::min(x0, p.x);
        y0 = std::min(y0, p.y);
        x1 = std::max(x1, p.x);
        y1 = std::max(y1, p.y);
    };
    for (auto &e : elements_) {
        // Close carries only a placeholder point, which must not count.
        if (e.kind == Element::Kind::Close) continue;
        add(e.point);
        if (e.kind == Element::Kind::CurveTo) {
            add(e.control1);
            add(e.control2);
        }
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

std::string BezierPath::description() const {
    switch (shape_) {
    case Shape::Rect: return "rect " + toString(shapeRect_);
    case Shape::RoundedRect: return "roundedRect " + toString(shapeRect_) + " r=" + numberText(radius_);
    case Shape::Oval: return "oval " + toString(shapeRect_);
    // Indexing is valid because only line() sets this shape, with exactly two elements, and a
    // later primitive resets it.
    case Shape::Line: return "line " + toString(elements_[0].point) + " " + toString(elements_[1].point);
    case Shape::Custom: break;
    }
    return "path " + std::to_string(elements_.size()) + " elements " + toString(bounds());
}

void BezierPath::fill() const {
    if (auto *c = GraphicsContext::current()) c->fillPath(*this);
}

void BezierPath::stroke() const {
    if (auto *c = GraphicsContext::current()) c->strokePath(*this);
}

// --- GraphicsContext

namespace {
// One pointer per thread, so making a context current on one thread leaves the others as they
// were.
thread_local GraphicsContext *currentContext = nullptr;
}

GraphicsContext *GraphicsContext::current() { return currentContext; }

// The initialiser saves the old pointer before the body replaces it, so scopes nest and must end
// in reverse order. A null context makes BezierPath::fill and stroke do nothing inside the scope.
GraphicsContext::CurrentScope::CurrentScope(GraphicsContext *context) : previous_(currentContext) { currentContext = context; }
GraphicsContext::CurrentScope::~CurrentScope() { currentContext = previous_; }

void GraphicsContext::saveGState() {
    stack_.push_back(state_);
    didSave();
}

void GraphicsContext::restoreGState() {
    // An unmatched restore changes nothing and skips the hook, so each didRestore answers an
    // earlier didSave.
    if (stack_.empty()) return;
    state_ = std::move(stack_.back());
    stack_.pop_back();
    didRestore();
}

void GraphicsContext::setLineDash(std::vector<double> pattern, double phase) {
    // Drops negative lengths but keeps zeros: {4, -1, 2} becomes {4, 2}.
    std::erase_if(pattern, [](double d) { return d < 0; });
    state_.dash = std::move(pattern);
    state_.dashPhase = phase;
}

// The offset is in user units, so it is scaled before it joins the device translation: sx = 2, tx
// = 5 and dx = 10 give tx = 25. The hook gets the unscaled offset.
void GraphicsContext::translate(double dx, double dy) {
    state_.transform.tx += state_.transform.sx * dx;
    state_.transform.ty += state_.transform.sy * dy;
    didTransform(1, 1, dx, dy);
}

// Leaves tx and ty alone, so the user origin stays at its device point. Order matters: scale by 2
// then translate by 10 moves 20 device units, the reverse order 10.
void GraphicsContext::scale(double sx, double sy) {
    state_.transform.sx *= sx;
    state_.transform.sy *= sy;
    didTransform(sx, sy, 0, 0);
}

void GraphicsContext::drawTextLayout(TextLayout &layout, Point origin, double top, double bottom) {
    // Layout y grows downwards from the origin, so it is subtracted when user y grows upwards.
    // With origin y 100 and a piece at 20 of height 15, the flipped rect starts at 120; the
    // unflipped one has its top at 80 and so starts at 65.
    double down = isFlipped() ? 1 : -1;
    for (const auto &piece : layout.pieces(top, bottom)) {
        Rect r = piece.rect;
        double y = origin.y + down * r.minY();
        drawText(piece.text, {origin.x + r.minX(), isFlipped() ? y : y - r.height(), r.width(), r.height()},
                 TextStyle{layout.font(), layout.color(), TextAlignment::Natural, LineBreakMode::ByWordWrapping});
    }
}

// Empty text or a rect without width returns before any state changes. The save and restore pair
// confines the clip, which can only be narrowed otherwise. The half unit of slack absorbs
// rounding: in a rect 20 high, a layout of 20.4 passes and one of 20.6 is noted as truncated.
void GraphicsContext::drawAttributedText(const AttributedString &text, const Rect &rect, const TextStyle &style) {
    if (text.empty() || rect.width() <= 0) return;
    TextLayout layout;
    layout.setText(text, style.font, style.color, style.alignment);
    layout.setWidth(rect.width());
    saveGState();
    clipToRect(rect);
    drawTextLayout(layout, {rect.minX(), isFlipped() ? rect.minY() : rect.maxY()}, 0, rect.height());
    restoreGState();
    // Its lines wrap at the width: what needs more height than the rectangle has loses lines.
    if (layout.height() > rect.height() + 0.5) TextTruncationRecorder::noteTruncated(text.string(), rect.width());
}

// State has no field for the clip, so the hook is where a subclass learns of it.
void GraphicsContext::clipToRects(const std::vector<Rect> &rects) { didClip(rects); }

// --- Recording

std::string DrawOperation::description() const {
    std::string s;
    switch (kind) {
    case Kind::Fill: s = "fill " + path.description() + " " + components(state.fill); break;
    case Kind::Stroke:
        s = "stroke " + path.description() + " " + components(state.stroke) + " width=" + numberText(state.lineWidth);
        if (!state.dash.empty()) {
            s += " dash=[";
            for (size_t i = 0; i < state.dash.size(); ++i) s += (i ? ", " : "") + numberText(state.dash[i]);
            s += "]";
        }
        // Default caps and joins are left out, so the text names only what was changed.
        if (state.cap != LineCap::Butt) s += state.cap == LineCap::Round ? " cap=round" : " cap=square";
        if (state.join != LineJoin::Miter) s += state.join == LineJoin::Round ? " join=round" : " join=bevel";
        break;
    case Kind::Text:
        // The style holds an unresolved colour, unlike the fill and stroke colours, which were
        // resolved when set. The appearance copied with the operation gives the colour as of the
        // drawing call.
        s = "text \"" + text + "\" " + toString(rects.empty() ? Rect{} : rects[0]) + " " + style.font.description() + " " +
            components(style.color.resolved(state.appearance));
        break;
    case Kind::Image:
        s = "image " + text + " " + toString(rects.empty() ? Rect{} : rects[0]);
        if (tint) s += " tint=" + components(tint->resolved(state.appearance));
        break;
    case Kind::Clip:
        s = "clip";
        // A set rule marks a clip to a path; a clip to rects leaves it empty and lists its rects
        // below.
        if (clipRule) {
            s += " " + path.description();
            if (clipStroked) s += " stroked width=" + numberText(state.lineWidth);
            else if (*clipRule == FillRule::EvenOdd) s += " even-odd";
        }
        for (auto &r : rects) s += " " + toString(r);
        break;
    case Kind::Gradient:
        s = "gradient " + path.description();
        if (rects.size() == 2) s += " from " + toString(rects[0].origin) + " to " + toString(rects[1].origin);
        for (auto &stop : stops) s += " " + numberText(stop.location) + ":" + components(stop.color);
        break;
    case Kind::Bitmap:
        s = "bitmap " + text + " " + toString(rects.empty() ? Rect{} : rects[0]);
        if (state.interpolation != ImageInterpolation::High)
            s += state.interpolation == ImageInterpolation::None ? " interpolation=none" : " interpolation=low";
        break;
    }
    // Alpha, compositing and blend mode affect painting, not clipping, so clip lines omit them;
    // default values add nothing.
    if (kind != Kind::Clip) {
        if (state.alpha != 1) s += " alpha=" + numberText(state.alpha);
        if (state.compositing == CompositingOperation::Clear) s += " clear";
        if (state.blendMode == BlendMode::Luminosity) s += " blend=luminosity";
    }
    return s;
}

std::string RecordingGraphicsContext::dump() const {
    std::string out;
    for (auto &op : operations_) out += op.description() + "\n";
    return out;
}

// Path and state are copied, so later changes to either leave the record as it was. Coordinates
// stay in user space, with the transform kept beside them in the state.
void RecordingGraphicsContext::fillPath(const BezierPath &path) {
    DrawOperation op;
    op.kind = DrawOperation::Kind::Fill;
    op.path = path;
    op.state = state_;
    operations_.push_back(std::move(op));
}

void RecordingGraphicsContext::strokePath(const BezierPath &path) {
    DrawOperation op;
    op.kind = DrawOperation::Kind::Stroke;
    op.path = path;
    op.state = state_;
    operations_.push_back(std::move(op));
}

// Alignment and line break mode are kept in the style, though the description does not print them.
void RecordingGraphicsContext::drawText(const std::string &text, const Rect &rect, const TextStyle &style) {
    DrawOperation op;
    op.kind = DrawOperation::Kind::Text;
    op.text = text;
    op.rects = {rect};
    op.style = style;
    op.state = state_;
    operations_.push_back(std::move(op));
}

void RecordingGraphicsContext::drawImage(const Image &image, const Rect &rect, const std::optional<Color> &tint) {
    DrawOperation op;
    op.kind = DrawOperation::Kind::Image;
    // Keeps the image's description, not the image, so tests compare by that text.
    op.text = image.description();
    op.rects = {rect};
    op.tint = tint;
    op.state = state_;
    operations_.push_back(std::move(op));
}

// Saves and restores are not recorded, so a dump shows where a clip begins but not where it ends.
void RecordingGraphicsContext::didClip(const std::vector<Rect> &rects) {
    DrawOperation op;
    op.kind = DrawOperation::Kind::Clip;
    op.rects = rects;
    op.state = state_;
    operations_.push_back(std::move(op));
}

void RecordingGraphicsContext::fillPathWithLinearGradient(const BezierPath &path, Point start, Point end,
                                                          const std::vector<GradientStop> &stops) {
    DrawOperation op;
    op.kind = DrawOperation::Kind::Gradient;
    op.path = path;
    // The start must come first: the description prints the origins of these two rects as "from"
    // and "to".
    op.rects = {Rect{start.x, start.y, 0, 0}, Rect{end.x, end.y, 0, 0}};
    op.stops = stops;
    op.state = state_;
    operations_.push_back(std::move(op));
}

void RecordingGraphicsContext::drawBitmap(const Bitmap &bitmap, const Rect &rect) {
    DrawOperation op;
    op.kind = DrawOperation::Kind::Bitmap;
    // Records the size alone, such as "16x8"; the contents are not kept.
    op.text = std::to_string(bitmap.width()) + "x" + std::to_string(bitmap.height());
    op.rects = {rect};
    op.state = state_;
    operations_.push_back(std::move(op));
}

void RecordingGraphicsContext::didClipToPath(const BezierPath &path, FillRule rule, bool stroked) {
    DrawOperation op;
    op.kind = DrawOperation::Kind::Clip;
    op.path = path;
    // Setting the rule, even for a stroked clip, is what makes the description print the path.
    op.clipRule = rule;
    op.clipStroked = stroked;
    op.state = state_;
    operations_.push_back(std::move(op));
}

}  // namespace appkit

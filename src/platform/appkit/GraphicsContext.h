#pragma once
// Drawing: paths, the graphics state (colours, line width, dash, caps, joins, alpha,
// compositing, transform, clip) and the operations views use in drawRect through
// GraphicsContext::current(). Two contexts implement it: RecordingGraphicsContext keeps a list of
// the operations (for tests of custom drawing) and CairoGraphicsContext paints pixels.
//
// Coordinates are user space: the renderer sets the transform so a view draws in its own bounds
// (y up unless the view is flipped). Colours resolve against the context's appearance when set.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/AttributedString.h"
#include "platform/appkit/Bitmap.h"
#include "platform/appkit/Color.h"
#include "platform/appkit/Font.h"
#include "platform/appkit/Geometry.h"
#include "platform/appkit/Image.h"

namespace appkit {

class TextLayout;

enum class LineCap { Butt, Round, Square };
enum class LineJoin { Miter, Round, Bevel };
// SourceOver paints over what is there; Clear erases to transparent where the shape covers.
enum class CompositingOperation { SourceOver, Clear };
// Luminosity keeps the hue and saturation of what is there and takes the source's luminance.
enum class BlendMode { Normal, Luminosity };
// Which points a self-crossing or nested path encloses.
enum class FillRule { NonZero, EvenOdd };

// One colour of a gradient at a location from 0 (start point) to 1 (end point).
struct GradientStop {
    double location = 0;
    ColorComponents color;
};

// A path of lines and cubic curves. Paths made by the shape constructors remember their shape,
// so recordings read "rect", "oval" instead of a list of curves.
class BezierPath {
public:
    enum class Shape { Custom, Rect, RoundedRect, Oval, Line };
    struct Element {
        enum class Kind { MoveTo, LineTo, CurveTo, Close } kind;
        Point point;          // the end point
        Point control1, control2;  // curves only
    };

    BezierPath() = default;
    static BezierPath rect(const Rect &r);
    static BezierPath roundedRect(const Rect &r, double xRadius, double yRadius);
    static BezierPath oval(const Rect &r);
    static BezierPath line(Point from, Point to);

    void moveTo(Point p);
    void lineTo(Point p);
    void curveTo(Point end, Point control1, Point control2);
    void close();
    // Appends a closed rectangle, rounded rectangle or oval (the shape becomes Custom when the
    // path already had elements).
    void appendRect(const Rect &r);
    void appendRoundedRect(const Rect &r, double xRadius, double yRadius);
    void appendOval(const Rect &r);

    const std::vector<Element> &elements() const { return elements_; }
    bool isEmpty() const { return elements_.empty(); }
    Shape shape() const { return shape_; }
    // The rect of a Rect, RoundedRect or Oval shape (the bounds for others).
    Rect shapeRect() const { return shape_ == Shape::Custom || shape_ == Shape::Line ? bounds() : shapeRect_; }
    double cornerRadius() const { return radius_; }
    // The bounds of the points (control points included).
    Rect bounds() const;
    // "rect {{0, 0}, {10, 10}}", "roundedRect ... r=4", "oval ...", "line {0, 0} {5, 5}", "path 7 elements".
    std::string description() const;

    // Fills or strokes the path in GraphicsContext::current() (nothing without one).
    void fill() const;
    void stroke() const;

private:
    std::vector<Element> elements_;
    Shape shape_ = Shape::Custom;
    Rect shapeRect_;
    double radius_ = 0;
};

struct TextStyle {
    Font font;
    Color color = Color::labelColor();
    TextAlignment alignment = TextAlignment::Natural;
    // Truncating modes shorten with "…" to the rect's width; wrapping modes wrap inside it.
    LineBreakMode lineBreakMode = LineBreakMode::ByTruncatingTail;
};

// Scale and translation from user space to device space (device: y down, one unit a pixel).
struct Transform {
    double sx = 1, sy = 1, tx = 0, ty = 0;
    Point apply(Point p) const { return {sx * p.x + tx, sy * p.y + ty}; }
    Rect apply(const Rect &r) const;
    bool operator==(const Transform &) const = default;
};

class GraphicsContext {
public:
    struct State {
        ColorComponents fill{0, 0, 0, 1}, stroke{0, 0, 0, 1};
        double lineWidth = 1;
        std::vector<double> dash;
        double dashPhase = 0;
        LineCap cap = LineCap::Butt;
        LineJoin join = LineJoin::Miter;
        double alpha = 1;
        CompositingOperation compositing = CompositingOperation::SourceOver;
        BlendMode blendMode = BlendMode::Normal;
        ImageInterpolation interpolation = ImageInterpolation::High;  // for drawBitmap
        Transform transform;
        Appearance appearance;
    };

    virtual ~GraphicsContext() = default;

    // The context views draw into while the renderer runs (nullptr otherwise).
    static GraphicsContext *current();
    // Makes context current for the life of the scope (the previous one afterwards).
    class CurrentScope {
    public:
        explicit CurrentScope(GraphicsContext *context);
        ~CurrentScope();
        CurrentScope(const CurrentScope &) = delete;
        CurrentScope &operator=(const CurrentScope &) = delete;

    private:
        GraphicsContext *previous_;
    };

    // --- State (saved and restored as a whole, clip and transform included)
    void saveGState();
    void restoreGState();
    const State &state() const { return state_; }
    // The appearance colours set from now on resolve against.
    void setAppearance(const Appearance &appearance) { state_.appearance = appearance; }
    void setFillColor(const Color &color) { state_.fill = color.resolved(state_.appearance); }
    void setStrokeColor(const Color &color) { state_.stroke = color.resolved(state_.appearance); }
    void setLineWidth(double width) { state_.lineWidth = width; }
    // An empty pattern draws solid lines.
    void setLineDash(std::vector<double> pattern, double phase = 0);
    void setLineCap(LineCap cap) { state_.cap = cap; }
    void setLineJoin(LineJoin join) { state_.join = join; }
    // Multiplies every colour's alpha (0...1).
    void setAlpha(double alpha) { state_.alpha = alpha; }
    void setCompositingOperation(CompositingOperation op) { state_.compositing = op; }
    void setBlendMode(BlendMode mode) { state_.blendMode = mode; }
    void setImageInterpolation(ImageInterpolation interpolation) { state_.interpolation = interpolation; }
    void translate(double dx, double dy);
    void scale(double sx, double sy);
    // True when user space has y growing downwards on the device (a flipped view).
    bool isFlipped() const { return state_.transform.sy > 0; }
    // Intersects the clip with rect, or with the union of rects.
    void clipToRect(const Rect &rect) { clipToRects({rect}); }
    void clipToRects(const std::vector<Rect> &rects);
    // Intersects the clip with the area the path encloses by the rule.
    void clipToPath(const BezierPath &path, FillRule rule = FillRule::NonZero) { didClipToPath(path, rule, false); }
    // Intersects the clip with the outline of the path stroked at the current line width, caps
    // and joins. Call it inside saveGState: the Cairo context applies it as a mask when that state
    // is restored, so drawing shows only after the matching restoreGState.
    void clipToStrokedPath(const BezierPath &path) { didClipToPath(path, FillRule::NonZero, true); }

    // --- Drawing
    void fillRect(const Rect &r) { fillPath(BezierPath::rect(r)); }
    void strokeRect(const Rect &r) { strokePath(BezierPath::rect(r)); }
    void fillRoundedRect(const Rect &r, double radius) { fillPath(BezierPath::roundedRect(r, radius, radius)); }
    void strokeRoundedRect(const Rect &r, double radius) { strokePath(BezierPath::roundedRect(r, radius, radius)); }
    void fillOval(const Rect &r) { fillPath(BezierPath::oval(r)); }
    void strokeOval(const Rect &r) { strokePath(BezierPath::oval(r)); }
    void strokeLine(Point from, Point to) { strokePath(BezierPath::line(from, to)); }
    virtual void fillPath(const BezierPath &path) = 0;
    virtual void strokePath(const BezierPath &path) = 0;
    // Draws text upright in rect (top-left of the rect's visual top), aligned and truncated or
    // wrapped as style says.
    virtual void drawText(const std::string &text, const Rect &rect, const TextStyle &style) = 0;
    // Draws the part of layout between top and bottom (layout coordinates) with the layout's
    // top-left at origin; the text stays upright. The base form draws each paragraph's plain
    // text (recordings show it as text operations).
    virtual void drawTextLayout(TextLayout &layout, Point origin, double top, double bottom);
    // Draws attributed text laid out at rect's width from rect's top (paragraph styles apply;
    // runs without a font or colour take style's), clipped to rect.
    void drawAttributedText(const AttributedString &text, const Rect &rect, const TextStyle &style);
    // Draws image scaled into rect; a tint paints the image's shape in that colour.
    virtual void drawImage(const Image &image, const Rect &rect, const std::optional<Color> &tint = std::nullopt) = 0;
    // Draws what follows, until the matching end, on a layer of its own that is then laid over
    // what was there: clearing inside it clears only the layer (a layer-backed view). Pairs
    // nest and stay within one saved state.
    virtual void beginTransparencyLayer() {}
    virtual void endTransparencyLayer() {}
    // Fills the path with a linear gradient from start to end (user space); colours before the
    // first stop and after the last repeat the end stops.
    virtual void fillPathWithLinearGradient(const BezierPath &path, Point start, Point end,
                                            const std::vector<GradientStop> &stops) {}
    // Draws the bitmap upright into rect, sampled by the state's interpolation.
    virtual void drawBitmap(const Bitmap &bitmap, const Rect &rect) {}

protected:
    // Implementations mirror the state stack, transform and clip into their own machinery.
    virtual void didSave() {}
    virtual void didRestore() {}
    virtual void didTransform(double sx, double sy, double dx, double dy) {}
    virtual void didClip(const std::vector<Rect> &rects) = 0;
    virtual void didClipToPath(const BezierPath &path, FillRule rule, bool stroked) {}

    State state_;

private:
    std::vector<State> stack_;
};

// One recorded operation, with the state it was drawn in.
struct DrawOperation {
    enum class Kind { Fill, Stroke, Text, Image, Clip, Gradient, Bitmap };
    Kind kind = Kind::Fill;
    BezierPath path;               // fill and stroke
    std::vector<Rect> rects;       // clip: the rects of the union; text, image, bitmap: the rect;
                                   // gradient: the start and end points as empty rects
    std::vector<GradientStop> stops;  // gradient
    std::optional<FillRule> clipRule;  // clip to a path (path set): the rule, NonZero for strokes
    bool clipStroked = false;          // clip to the path's stroked outline
    std::string text;              // text; image: the image's description
    TextStyle style;               // text
    std::optional<Color> tint;     // image
    GraphicsContext::State state;  // at the time of the operation
    // "fill rect {{0, 0}, {10, 10}} rgba(1, 0, 0, 1)", "stroke line ... width=2 dash=[4, 2]",
    // "text \"OK\" {{...}}", "image NSCaution {{...}}", "clip {{...}}".
    std::string description() const;
};

// Keeps every drawing operation in order; nothing is painted.
class RecordingGraphicsContext : public GraphicsContext {
public:
    const std::vector<DrawOperation> &operations() const { return operations_; }
    // The descriptions, one a line.
    std::string dump() const;
    void clear() { operations_.clear(); }

    void fillPath(const BezierPath &path) override;
    void strokePath(const BezierPath &path) override;
    void drawText(const std::string &text, const Rect &rect, const TextStyle &style) override;
    void drawImage(const Image &image, const Rect &rect, const std::optional<Color> &tint = std::nullopt) override;
    void fillPathWithLinearGradient(const BezierPath &path, Point start, Point end,
                                    const std::vector<GradientStop> &stops) override;
    void drawBitmap(const Bitmap &bitmap, const Rect &rect) override;

protected:
    void didClip(const std::vector<Rect> &rects) override;
    void didClipToPath(const BezierPath &path, FillRule rule, bool stroked) override;

private:
    std::vector<DrawOperation> operations_;
};

}  // namespace appkit

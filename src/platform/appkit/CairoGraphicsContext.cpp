#include "platform/appkit/CairoGraphicsContext.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/appkit/BitmapSupport.h"
#include "platform/appkit/IconTheme.h"
#include "platform/appkit/PangoSupport.h"
#include "platform/appkit/TextLayout.h"
#include "platform/appkit/TextTruncation.h"

namespace appkit {

struct CairoGraphicsContext::Impl {
    cairo_surface_t *surface = nullptr;
    cairo_t *cr = nullptr;
    PangoContext *pango = nullptr;
    int depth = 0;  // saveGState calls not yet restored
    // Stroked clips: a group was pushed at this depth; its mask is composited at the restore.
    struct StrokedClip {
        int depth;
        cairo_surface_t *mask;
    };
    std::vector<StrokedClip> strokedClips;
};

CairoGraphicsContext::CairoGraphicsContext(int width, int height) : impl_(std::make_unique<Impl>()) {
    impl_->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(1, width), std::max(1, height));
    impl_->cr = cairo_create(impl_->surface);
    cairo_set_antialias(impl_->cr, CAIRO_ANTIALIAS_GRAY);
    pango_support::lock();
    impl_->pango = pango_font_map_create_context(pango_support::pinnedFontMap());
    pango_support::configure(impl_->pango);
    pango_support::unlock();
}

CairoGraphicsContext::~CairoGraphicsContext() {
    while (!impl_->strokedClips.empty()) {
        impl_->depth = impl_->strokedClips.back().depth;
        finishStrokedClips();
    }
    pango_support::lock();
    g_object_unref(impl_->pango);
    pango_support::unlock();
    cairo_destroy(impl_->cr);
    cairo_surface_destroy(impl_->surface);
}

int CairoGraphicsContext::width() const { return cairo_image_surface_get_width(impl_->surface); }
int CairoGraphicsContext::height() const { return cairo_image_surface_get_height(impl_->surface); }
void *CairoGraphicsContext::surface() const { return impl_->surface; }

uint32_t CairoGraphicsContext::pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= width() || y >= height()) return 0;
    cairo_surface_flush(impl_->surface);
    const unsigned char *data = cairo_image_surface_get_data(impl_->surface);
    int stride = cairo_image_surface_get_stride(impl_->surface);
    uint32_t p;
    std::memcpy(&p, data + size_t(y) * size_t(stride) + size_t(x) * 4, 4);
    uint32_t a = p >> 24;
    if (a == 0) return 0;
    auto un = [&](uint32_t c) { return std::min<uint32_t>(255, (c * 255 + a / 2) / a); };
    return (a << 24) | (un((p >> 16) & 0xff) << 16) | (un((p >> 8) & 0xff) << 8) | un(p & 0xff);
}

bool CairoGraphicsContext::writePNG(const std::string &path, std::string *error) const {
    cairo_surface_flush(impl_->surface);
    cairo_status_t status = cairo_surface_write_to_png(impl_->surface, path.c_str());
    if (status != CAIRO_STATUS_SUCCESS) {
        if (error) *error = std::string("cannot write ") + path + ": " + cairo_status_to_string(status);
        return false;
    }
    return true;
}

void CairoGraphicsContext::beginTransparencyLayer() { cairo_push_group(impl_->cr); }

void CairoGraphicsContext::endTransparencyLayer() {
    cairo_pop_group_to_source(impl_->cr);
    cairo_paint(impl_->cr);
}

void CairoGraphicsContext::didSave() {
    cairo_save(impl_->cr);
    ++impl_->depth;
}

void CairoGraphicsContext::didRestore() {
    finishStrokedClips();
    cairo_restore(impl_->cr);
    --impl_->depth;
}

void CairoGraphicsContext::finishStrokedClips() {
    cairo_t *cr = impl_->cr;
    while (!impl_->strokedClips.empty() && impl_->strokedClips.back().depth == impl_->depth) {
        cairo_surface_t *mask = impl_->strokedClips.back().mask;
        impl_->strokedClips.pop_back();
        cairo_pattern_t *group = cairo_pop_group(cr);
        cairo_save(cr);
        cairo_identity_matrix(cr);
        // The popped group's pattern carries the user-space matrix; it is laid down in device
        // space here, so its matrix goes too (else a flipped context gets its group upside down).
        cairo_matrix_t identity;
        cairo_matrix_init_identity(&identity);
        cairo_pattern_set_matrix(group, &identity);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        cairo_set_source(cr, group);
        cairo_mask_surface(cr, mask, 0, 0);
        cairo_restore(cr);
        cairo_pattern_destroy(group);
        cairo_surface_destroy(mask);
    }
}

void CairoGraphicsContext::didTransform(double sx, double sy, double dx, double dy) {
    if (dx != 0 || dy != 0) cairo_translate(impl_->cr, dx, dy);
    if (sx != 1 || sy != 1) cairo_scale(impl_->cr, sx, sy);
}

void CairoGraphicsContext::didClip(const std::vector<Rect> &rects) {
    cairo_t *cr = impl_->cr;
    cairo_new_path(cr);
    for (auto &r : rects) {
        if (r.isEmpty()) continue;
        // Every rectangle wound the same way, so the non-zero rule gives their union.
        Rect d = state_.transform.apply(r);
        cairo_save(cr);
        cairo_identity_matrix(cr);
        cairo_rectangle(cr, d.minX(), d.minY(), d.width(), d.height());
        cairo_restore(cr);
    }
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    cairo_clip(cr);
}

namespace {

void tracePath(cairo_t *cr, const BezierPath &path) {
    cairo_new_path(cr);
    for (auto &e : path.elements()) {
        switch (e.kind) {
        case BezierPath::Element::Kind::MoveTo: cairo_move_to(cr, e.point.x, e.point.y); break;
        case BezierPath::Element::Kind::LineTo: cairo_line_to(cr, e.point.x, e.point.y); break;
        case BezierPath::Element::Kind::CurveTo:
            cairo_curve_to(cr, e.control1.x, e.control1.y, e.control2.x, e.control2.y, e.point.x, e.point.y);
            break;
        case BezierPath::Element::Kind::Close: cairo_close_path(cr); break;
        }
    }
}

cairo_operator_t operatorFor(const GraphicsContext::State &state) {
    if (state.compositing == CompositingOperation::Clear) return CAIRO_OPERATOR_CLEAR;
    return state.blendMode == BlendMode::Luminosity ? CAIRO_OPERATOR_HSL_LUMINOSITY : CAIRO_OPERATOR_OVER;
}

void applyStrokeStyle(cairo_t *cr, const GraphicsContext::State &state) {
    cairo_set_line_width(cr, state.lineWidth);
    cairo_set_dash(cr, state.dash.empty() ? nullptr : state.dash.data(), int(state.dash.size()), state.dashPhase);
    cairo_set_line_cap(cr, state.cap == LineCap::Round ? CAIRO_LINE_CAP_ROUND
                           : state.cap == LineCap::Square ? CAIRO_LINE_CAP_SQUARE
                                                          : CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr, state.join == LineJoin::Round ? CAIRO_LINE_JOIN_ROUND
                            : state.join == LineJoin::Bevel ? CAIRO_LINE_JOIN_BEVEL
                                                            : CAIRO_LINE_JOIN_MITER);
}

// Strokes the path. A path of many subpaths is stroked a batch of subpaths at a time: Cairo
// turns one stroke into one polygon and sorts all its edges together, which grows much faster
// than the number of subpaths when they overlap (a few seconds for the ten thousand pieces of a
// drawn QR code). Only where batches give the same picture: an opaque source laid over, no dash.
void strokeInBatches(cairo_t *cr, const BezierPath &path, bool batchable) {
    constexpr int kSubpathsPerBatch = 8;
    int subpaths = 0;
    for (const auto &e : path.elements())
        if (e.kind == BezierPath::Element::Kind::MoveTo) ++subpaths;
    if (!batchable || subpaths <= kSubpathsPerBatch) {
        tracePath(cr, path);
        cairo_stroke(cr);
        return;
    }
    cairo_new_path(cr);
    int inBatch = 0;
    for (const auto &e : path.elements()) {
        switch (e.kind) {
        case BezierPath::Element::Kind::MoveTo:
            if (inBatch == kSubpathsPerBatch) {
                cairo_stroke(cr);
                inBatch = 0;
            }
            ++inBatch;
            cairo_move_to(cr, e.point.x, e.point.y);
            break;
        case BezierPath::Element::Kind::LineTo: cairo_line_to(cr, e.point.x, e.point.y); break;
        case BezierPath::Element::Kind::CurveTo:
            cairo_curve_to(cr, e.control1.x, e.control1.y, e.control2.x, e.control2.y, e.point.x, e.point.y);
            break;
        case BezierPath::Element::Kind::Close: cairo_close_path(cr); break;
        }
    }
    cairo_stroke(cr);
}

void setSource(cairo_t *cr, const ColorComponents &c, const GraphicsContext::State &state) {
    cairo_set_operator(cr, operatorFor(state));
    cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha * state.alpha);
}

bool isPNG(const std::vector<unsigned char> &data) {
    static const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    return data.size() > sizeof signature && std::equal(std::begin(signature), std::end(signature), data.begin());
}

struct PngSurfaceReader {
    const std::vector<unsigned char> *data;
    size_t offset = 0;
    static cairo_status_t read(void *closure, unsigned char *out, unsigned int length) {
        auto *r = static_cast<PngSurfaceReader *>(closure);
        if (r->offset + length > r->data->size()) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(out, r->data->data() + r->offset, length);
        r->offset += length;
        return CAIRO_STATUS_SUCCESS;
    }
};

}  // namespace

void CairoGraphicsContext::fillPath(const BezierPath &path) {
    cairo_t *cr = impl_->cr;
    tracePath(cr, path);
    setSource(cr, state_.fill, state_);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    cairo_fill(cr);
}

void CairoGraphicsContext::strokePath(const BezierPath &path) {
    cairo_t *cr = impl_->cr;
    setSource(cr, state_.stroke, state_);
    cairo_set_line_width(cr, state_.lineWidth);
    cairo_set_dash(cr, state_.dash.empty() ? nullptr : state_.dash.data(), int(state_.dash.size()), state_.dashPhase);
    cairo_set_line_cap(cr, state_.cap == LineCap::Round ? CAIRO_LINE_CAP_ROUND
                           : state_.cap == LineCap::Square ? CAIRO_LINE_CAP_SQUARE
                                                           : CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr, state_.join == LineJoin::Round ? CAIRO_LINE_JOIN_ROUND
                            : state_.join == LineJoin::Bevel ? CAIRO_LINE_JOIN_BEVEL
                                                             : CAIRO_LINE_JOIN_MITER);
    const bool opaqueOver = state_.stroke.alpha * state_.alpha >= 1 && operatorFor(state_) == CAIRO_OPERATOR_OVER;
    strokeInBatches(cr, path, opaqueOver && state_.dash.empty());
}

void CairoGraphicsContext::drawText(const std::string &text, const Rect &rect, const TextStyle &style) {
    if (text.empty() || rect.width() <= 0) return;
    cairo_t *cr = impl_->cr;
    Rect d = state_.transform.apply(rect);
    pango_support::lock();
    cairo_save(cr);
    // Text is always upright: draw in device space at the rect's visual top-left.
    cairo_identity_matrix(cr);
    // What the views the text is drawn in and the image show.
    double clipX0 = 0, clipY0 = 0, clipX1 = 0, clipY1 = 0;
    cairo_clip_extents(cr, &clipX0, &clipY0, &clipX1, &clipY1);
    pango_cairo_update_context(cr, impl_->pango);
    PangoLayout *layout = pango_layout_new(impl_->pango);
    pango_support::setNoHyphens(layout);
    // Device space is scaled for a backing scale above 1: the text grows with it.
    double deviceScale = std::abs(state_.transform.sy);
    PangoFontDescription *font = pango_support::describe(
        deviceScale > 0 && deviceScale != 1 ? style.font.withSize(style.font.pointSize() * deviceScale) : style.font);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_text(layout, text.data(), int(text.size()));
    pango_layout_set_width(layout, int(std::lround(d.width() * PANGO_SCALE)));
    pango_support::setAlignment(layout, style.alignment);
    switch (style.lineBreakMode) {
    case LineBreakMode::ByTruncatingTail: pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END); break;
    case LineBreakMode::ByTruncatingHead: pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_START); break;
    case LineBreakMode::ByTruncatingMiddle: pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_MIDDLE); break;
    case LineBreakMode::ByClipping: {
        // No wrapping: measure on one line and place it by hand.
        pango_layout_set_width(layout, -1);
        PangoRectangle logical;
        pango_layout_get_extents(layout, nullptr, &logical);
        double w = double(logical.width) / PANGO_SCALE;
        if (style.alignment == TextAlignment::Center) d.origin.x += (d.width() - w) / 2;
        if (style.alignment == TextAlignment::Right) d.origin.x += d.width() - w;
        break;
    }
    case LineBreakMode::ByWordWrapping: pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR); break;
    case LineBreakMode::ByCharWrapping: pango_layout_set_wrap(layout, PANGO_WRAP_CHAR); break;
    }
    bool truncating = style.lineBreakMode == LineBreakMode::ByTruncatingTail || style.lineBreakMode == LineBreakMode::ByTruncatingHead ||
                      style.lineBreakMode == LineBreakMode::ByTruncatingMiddle || style.lineBreakMode == LineBreakMode::ByClipping;
    if (truncating) pango_layout_set_single_paragraph_mode(layout, TRUE);
    PangoRectangle ink, logical;
    pango_layout_get_extents(layout, &ink, &logical);
    auto points = [](int units) { return double(units) / PANGO_SCALE; };
    const double inkX0 = d.minX() + points(ink.x), inkX1 = inkX0 + points(ink.width);
    const double inkY0 = d.minY() + points(ink.y), inkY1 = inkY0 + points(ink.height);
    // Clipped at its rectangle. A text that fits keeps the ink its glyphs reach beyond their
    // advances at either end (the hook of a leading "J", a slanted last letter): the measured
    // width is the advances', and the view's padding around the text has room for it.
    const bool clippedAtWidth = style.lineBreakMode == LineBreakMode::ByClipping && points(logical.width) > d.width() + 0.5;
    double left = d.minX(), right = d.maxX();
    if (!clippedAtWidth && ink.width > 0) {
        left = std::min(left, std::floor(inkX0));
        right = std::max(right, std::ceil(inkX1));
    }
    cairo_rectangle(cr, left, d.minY(), right - left, d.height());
    cairo_clip(cr);
    ColorComponents c = style.color.resolved(state_.appearance);
    setSource(cr, c, state_);
    cairo_move_to(cr, d.minX(), d.minY());
    pango_cairo_show_layout(cr, layout);
    // Cut off: shortened with an ellipsis, wider than its rectangle when clipped, ink below its
    // rectangle when wrapped (a line lost), or ink beside what the views it is drawn in show (a
    // label reaching out of its superview or the window) by more than an anti-aliased edge.
    // Above and below, an enclosing view's clip is a scroll position, not a cut.
    bool cut = pango_layout_is_ellipsized(layout) || clippedAtWidth;
    if (!truncating) cut = cut || (ink.height > 0 && inkY1 > d.maxY() + 0.5);
    const bool shown = ink.width > 0 && inkX0 < clipX1 && inkX1 > clipX0 && inkY0 < clipY1 && inkY1 > clipY0;
    cut = cut || (shown && (inkX0 < clipX0 - 1 || inkX1 > clipX1 + 1));
    if (cut) TextTruncationRecorder::noteTruncated(text, rect.width());
    g_object_unref(layout);
    cairo_restore(cr);
    pango_support::unlock();
}

void CairoGraphicsContext::drawTextLayout(TextLayout &layout, Point origin, double top, double bottom) {
    cairo_t *cr = impl_->cr;
    Point d = state_.transform.apply(origin);
    double scale = std::abs(state_.transform.sy);
    pango_support::lock();
    cairo_save(cr);
    // Text is always upright: device space, scaled for a backing scale above 1.
    cairo_identity_matrix(cr);
    cairo_translate(cr, d.x, d.y);
    if (scale > 0 && scale != 1) cairo_scale(cr, scale, scale);
    cairo_set_operator(cr, operatorFor(state_));
    layout.show(cr, impl_->pango, {0, 0}, state_.appearance, state_.alpha, top, bottom);
    cairo_restore(cr);
    pango_support::unlock();
}

void CairoGraphicsContext::drawImage(const Image &image, const Rect &rect, const std::optional<Color> &tint) {
    cairo_t *cr = impl_->cr;
    Rect d = state_.transform.apply(rect);
    if (d.isEmpty()) return;
    Size natural = image.size();
    if (natural.width <= 0 || natural.height <= 0) natural = rect.size;
    cairo_surface_t *source = nullptr;
    std::unique_ptr<CairoGraphicsContext> drawn;
    if (isPNG(image.data())) {
        PngSurfaceReader reader{&image.data()};
        source = cairo_image_surface_create_from_png_stream(&PngSurfaceReader::read, &reader);
        if (cairo_surface_status(source) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(source);
            source = nullptr;
        }
    } else if (image.hasDrawingHandler()) {
        // Draw the handler's content at the device size, in the image's own coordinates.
        int w = std::max(1, int(std::ceil(d.width()))), h = std::max(1, int(std::ceil(d.height())));
        drawn = std::make_unique<CairoGraphicsContext>(w, h);
        drawn->setAppearance(state_.appearance);
        drawn->scale(double(w) / natural.width, double(h) / natural.height);
        if (!image.isFlipped()) {
            drawn->translate(0, natural.height);
            drawn->scale(1, -1);
        }
        GraphicsContext::CurrentScope scope(drawn.get());
        image.draw(Rect{0, 0, natural.width, natural.height});
        source = cairo_surface_reference(static_cast<cairo_surface_t *>(drawn->surface()));
        natural = {double(w), double(h)};
    } else {
        // A symbol or standard image: the desktop icon theme's icon, rendered at the device size.
        // A name the theme does not know draws nothing.
        const std::string icon = icon_theme::iconNameFor(image.isSymbol() ? image.symbolName() : image.name());
        int w = std::max(1, int(std::lround(d.width()))), h = std::max(1, int(std::lround(d.height())));
        source = static_cast<cairo_surface_t *>(icon_theme::renderIcon(icon_theme::lookupIcon(icon, std::max(w, h)), w, h));
    }
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_set_operator(cr, state_.compositing == CompositingOperation::Clear ? CAIRO_OPERATOR_CLEAR : CAIRO_OPERATOR_OVER);
    if (source) {
        double sw = cairo_image_surface_get_width(source), sh = cairo_image_surface_get_height(source);
        cairo_translate(cr, d.minX(), d.minY());
        cairo_scale(cr, d.width() / sw, d.height() / sh);
        if (tint) {
            ColorComponents c = tint->resolved(state_.appearance);
            cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha * state_.alpha);
            cairo_mask_surface(cr, source, 0, 0);
        } else {
            cairo_set_source_surface(cr, source, 0, 0);
            cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
            cairo_paint_with_alpha(cr, state_.alpha);
        }
        cairo_surface_destroy(source);
    }
    cairo_restore(cr);
}

void CairoGraphicsContext::didClipToPath(const BezierPath &path, FillRule rule, bool stroked) {
    cairo_t *cr = impl_->cr;
    if (!stroked) {
        tracePath(cr, path);
        cairo_set_fill_rule(cr, rule == FillRule::EvenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
        cairo_clip(cr);
        return;
    }
    // Cairo cannot turn a stroke into a path: the stroke is painted into an alpha mask in device
    // space, and what is drawn from now on goes into a group composited through that mask.
    cairo_surface_t *mask = cairo_image_surface_create(CAIRO_FORMAT_A8, width(), height());
    cairo_t *mc = cairo_create(mask);
    cairo_matrix_t matrix;
    cairo_get_matrix(cr, &matrix);
    // The user-space matrix leaves out a group's device offset, so it maps onto the canvas.
    cairo_set_matrix(mc, &matrix);
    applyStrokeStyle(mc, state_);
    cairo_set_source_rgba(mc, 0, 0, 0, 1);
    strokeInBatches(mc, path, state_.dash.empty());
    cairo_destroy(mc);
    cairo_push_group(cr);
    impl_->strokedClips.push_back({impl_->depth, mask});
}

void CairoGraphicsContext::fillPathWithLinearGradient(const BezierPath &path, Point start, Point end,
                                                      const std::vector<GradientStop> &stops) {
    if (stops.empty()) return;
    cairo_t *cr = impl_->cr;
    tracePath(cr, path);
    cairo_pattern_t *pattern = cairo_pattern_create_linear(start.x, start.y, end.x, end.y);
    for (const GradientStop &stop : stops)
        cairo_pattern_add_color_stop_rgba(pattern, std::clamp(stop.location, 0.0, 1.0), stop.color.red,
                                          stop.color.green, stop.color.blue, stop.color.alpha * state_.alpha);
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    cairo_set_operator(cr, operatorFor(state_));
    cairo_set_source(cr, pattern);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    cairo_fill(cr);
    cairo_pattern_destroy(pattern);
}

void CairoGraphicsContext::drawBitmap(const Bitmap &bitmap, const Rect &rect) {
    cairo_t *cr = impl_->cr;
    Rect d = state_.transform.apply(rect);
    if (d.isEmpty()) return;
    cairo_save(cr);
    cairo_set_operator(cr, operatorFor(state_));
    bitmap_support::paint(bitmap, cr, d.minX(), d.minY(), d.width(), d.height(), state_.interpolation, state_.alpha);
    cairo_restore(cr);
}

}  // namespace appkit

/*
 * Cuts attributed text into blocks and turns a block into a Pango layout only when a query needs
 * it. setText makes the blocks and setWidth gives each an estimated height; ensure then replaces
 * an estimate with real figures, and updateOffsets sums the heights into tops_. Since a new layout
 * can move the blocks below it, code that needs final positions calls ensure first, updateOffsets
 * next, and only then reads tops_. The cached layouts serve measuring and hit testing; show builds
 * coloured ones afresh and places them by the cached figures.
 */
#include "platform/appkit/TextLayout.h"

#include <algorithm>
#include <cmath>

#include "platform/appkit/PangoSupport.h"
#include "platform/appkit/TextMetrics.h"

namespace appkit {

namespace {

constexpr double kDefaultTabInterval = 28;

struct PangoLock {
    PangoLock() { pango_support::lock(); }
    ~PangoLock() { pango_support::unlock(); }
    PangoLock(const PangoLock &) = delete;
    PangoLock &operator=(const PangoLock &) = delete;
};

// The measuring context every layout is made in (the pinned fonts, fixed options).
PangoContext *measuringContext() {
    static PangoContext *context = [] {
        PangoContext *c = pango_font_map_create_context(pango_support::pinnedFontMap());
        pango_support::configure(c);
        return c;
    }();
    return context;
}

// UTF-8 continuation bytes have the top bits 10, so stepping back past them finds the start of the
// character: in "aé" (bytes 61 C3 A9) position 2 moves to 1. The end of the string is returned
// unchanged.
size_t codePointStartAtOrBefore(const std::string &s, size_t at) {
    at = std::min(at, s.size());
    while (at > 0 && at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    return at;
}

guint16 channel(double v) { return guint16(std::lround(std::clamp(v, 0.0, 1.0) * 65535)); }

// Offsets are bytes within the block's layout, with to excluded. The list takes ownership of attr,
// so callers do not free it.
void insertAttr(PangoAttrList *list, PangoAttribute *attr, size_t from, size_t to) {
    attr->start_index = guint(from);
    attr->end_index = guint(to);
    pango_attr_list_insert(list, attr);
}

// Where a paragraph's lines sit horizontally.
struct Geometry {
    double x = 0, width = -1, indent = 0;
};

// Pango has one left edge plus a first-line indent, so the smaller of the two indents becomes x
// and their difference the indent. First 0 and head 20 give x 0 and indent -20, a hanging
// paragraph; first 30 and head 10 give x 10 and indent 20. A later slice of a cut paragraph uses
// the head indent for both, which leaves indent 0.
Geometry paragraphGeometry(const ParagraphStyle &p, double width, bool firstBlock) {
    double first = firstBlock ? p.firstLineHeadIndent : p.headIndent;
    double head = p.headIndent;
    Geometry g;
    g.x = std::max(0.0, std::min(first, head));
    g.indent = first - head;
    if (width > 0) {
        // A positive tail indent counts from the leading edge, others from the trailing edge.
        double right = p.tailIndent > 0 ? std::min(width, p.tailIndent) : width + p.tailIndent;
        g.width = std::max(1.0, right - g.x);
    }
    return g;
}

}  // namespace

// Holds its layout as a plain pointer with one reference and no destructor, so code that drops a
// block or its layout must unref it. Copies would share that reference; blocks are copied only
// before they are laid out.
struct TextLayout::Block {
    size_t start = 0, end = 0;  // bytes of the text, the paragraph's newline excluded
    bool first = true;          // starts its paragraph
    bool last = true;           // ends its paragraph
    double estimate = 0;
    // Laid out: the layout and the figures it gave.
    PangoLayout *layout = nullptr;
    double height = 0, spaceBefore = 0, spaceAfter = 0, x = 0, lineWidth = 0;
    double total() const { return layout ? spaceBefore + height + spaceAfter : estimate; }
};

struct TextLayout::Impl {
    // Builds the Pango layout of text[start, end) with the paragraph style at start. With an
    // appearance, colours are set too (for drawing).
    static PangoLayout *build(PangoContext *context, const TextLayout &owner, const Block &b, const Appearance *appearance,
                              double alpha, ParagraphStyle *styleOut);
};

// Measuring and drawing both come through here, so that the drawn lines break where the measured
// ones did. The caller holds the Pango lock and must unref the returned layout. Offsets handed to
// Pango count from b.start, as the layout gets just the block's bytes.
PangoLayout *TextLayout::Impl::build(PangoContext *context, const TextLayout &o, const Block &b, const Appearance *appearance,
                                     double alpha, ParagraphStyle *styleOut) {
    const std::string &s = o.text_.string();
    PangoLayout *layout = pango_layout_new(context);
    PangoFontDescription *base = pango_support::describe(o.font_);
    pango_layout_set_font_description(layout, base);
    pango_font_description_free(base);
    pango_layout_set_text(layout, s.data() + b.start, int(b.end - b.start));
    PangoAttrList *list = pango_attr_list_new();
    TextRange effective;
    // An empty last line starts at the end of the text, where there is no character to ask about,
    // so it takes the attributes of the last one: for "ab\n" the block at 3 asks at 2.
    TextAttributes at = o.text_.attributesAt(b.start < s.size() ? b.start : (s.empty() ? 0 : s.size() - 1), &effective);
    ParagraphStyle style;
    style.alignment = o.alignment_;
    style.defaultTabInterval = kDefaultTabInterval;
    // A paragraph style replaces the defaults as a whole, the layout's own alignment included.
    if (at.paragraphStyle) style = *at.paragraphStyle;
    if (b.end == b.start && at.font) {
        // An empty line takes its height from the font of the text around it.
        PangoFontDescription *d = pango_support::describe(*at.font);
        pango_layout_set_font_description(layout, d);
        pango_font_description_free(d);
    }
    auto insertForeground = [&](const Color &color, size_t from, size_t to) {
        ColorComponents c = color.resolved(*appearance);
        insertAttr(list, pango_attr_foreground_new(channel(c.red), channel(c.green), channel(c.blue)), from, to);
        insertAttr(list, pango_attr_foreground_alpha_new(channel(c.alpha * alpha)), from, to);
    };
    // Goes in before the runs and spans the block; the colours of runs are inserted later and
    // override it where they apply.
    if (appearance) insertForeground(o.color_, 0, b.end - b.start);
    for (const auto &run : o.text_.runs()) {
        // Clips the run to this block and rebases it: for a block starting at 4096, a run over
        // [4000, 4100) becomes [0, 4).
        size_t from = std::max(run.range.location, b.start), to = std::min(run.range.end(), b.end);
        if (from >= to) continue;
        from -= b.start;
        to -= b.start;
        const TextAttributes &a = run.attributes;
        if (a.font) {
            Font f = *a.font;
            if (a.superscript && *a.superscript != 0) f = f.withSize(f.pointSize() * 0.75);
            PangoFontDescription *d = pango_support::describe(f);
            insertAttr(list, pango_attr_font_desc_new(d), from, to);
            pango_font_description_free(d);
        }
        // Superscript adds to an explicit offset, by 0.35 of the layout font's size per level; a
        // negative level lowers the text. At 12 points, level 1 rises 4.2 points, 4301 in Pango
        // units.
        double rise = a.baselineOffset.value_or(0);
        if (a.superscript && *a.superscript != 0) rise += *a.superscript * o.font_.pointSize() * 0.35;
        if (rise != 0) insertAttr(list, pango_attr_rise_new(int(std::lround(rise * PANGO_SCALE))), from, to);
        if (a.kern && *a.kern != 0) insertAttr(list, pango_attr_letter_spacing_new(int(std::lround(*a.kern * PANGO_SCALE))), from, to);
        // A link shows as one: underlined (unless its style says otherwise), in the link colour.
        if ((a.underlineStyle && *a.underlineStyle != 0) || (a.link && !a.underlineStyle))
            insertAttr(list, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE), from, to);
        if (a.strikethroughStyle && *a.strikethroughStyle != 0) insertAttr(list, pango_attr_strikethrough_new(TRUE), from, to);
        if (appearance) {
            if (a.link) insertForeground(Color::linkColor(), from, to);
            else if (a.foregroundColor) insertForeground(*a.foregroundColor, from, to);
            if (a.backgroundColor) {
                ColorComponents c = a.backgroundColor->resolved(*appearance);
                insertAttr(list, pango_attr_background_new(channel(c.red), channel(c.green), channel(c.blue)), from, to);
                insertAttr(list, pango_attr_background_alpha_new(channel(c.alpha * alpha)), from, to);
            }
        }
    }
    pango_support::addNoHyphens(list);
    pango_layout_set_attributes(layout, list);
    pango_attr_list_unref(list);

    Geometry g = paragraphGeometry(style, o.width_, b.first);
    if (g.width > 0) {
        pango_layout_set_width(layout, int(std::lround(g.width * PANGO_SCALE)));
        pango_layout_set_wrap(layout, style.lineBreakMode == LineBreakMode::ByCharWrapping ? PANGO_WRAP_CHAR : PANGO_WRAP_WORD_CHAR);
    }
    pango_layout_set_indent(layout, int(std::lround(g.indent * PANGO_SCALE)));
    pango_support::setAlignment(layout, style.alignment);
    if (style.lineSpacing > 0) pango_layout_set_spacing(layout, int(std::lround(style.lineSpacing * PANGO_SCALE)));
    // Tab stops count from the text's leading edge; the layout starts at g.x.
    std::vector<double> stops = style.tabStops;
    if (stops.empty() && style.defaultTabInterval > 0) stops.push_back(style.defaultTabInterval);
    std::vector<double> local;
    for (double t : stops)
        if (t - g.x > 0) local.push_back(t - g.x);
    if (!local.empty()) {
        // Pango carries on past the last stop at the distance between the last two, so one extra
        // stop makes the default interval continue: stops 40 and 100 with interval 28 give 40,
        // 100, 128, then 156.
        if (style.tabStops.size() && style.defaultTabInterval > 0) local.push_back(local.back() + style.defaultTabInterval);
        // TRUE makes the positions pixels, which is why they are not multiplied by PANGO_SCALE
        // like the other lengths.
        PangoTabArray *tabs = pango_tab_array_new(int(local.size()), TRUE);
        for (size_t i = 0; i < local.size(); ++i) pango_tab_array_set_tab(tabs, int(i), PANGO_TAB_LEFT, int(std::lround(local[i])));
        pango_layout_set_tabs(layout, tabs);
        pango_tab_array_free(tabs);
    }
    if (styleOut) *styleOut = style;
    return layout;
}

TextLayout::TextLayout() : impl_(std::make_unique<Impl>()) {}

TextLayout::~TextLayout() {
    PangoLock lock;
    for (auto &b : blocks_)
        if (b.layout) g_object_unref(b.layout);
}

// Cuts at newlines first, then slices long paragraphs. "ab\n\ncd" gives [0, 2), [3, 3) and [4, 6):
// an empty line has a block of its own, and so has the place after a final newline. Even empty
// text yields one block, so blocks_ is empty only before the first call.
void TextLayout::setText(const AttributedString &text, const Font &font, const Color &color, TextAlignment alignment) {
    {
        PangoLock lock;
        for (auto &b : blocks_)
            if (b.layout) g_object_unref(b.layout);
    }
    blocks_.clear();
    text_ = text;
    font_ = font;
    color_ = color;
    alignment_ = alignment;
    const std::string &s = text_.string();
    size_t pos = 0;
    while (true) {
        size_t nl = s.find('\n', pos);
        size_t end = nl == std::string::npos ? s.size() : nl;
        bool first = true;
        size_t at = pos;
        do {
            size_t stop = end;
            // For 10000 ASCII bytes without spaces the slices are [0, 4096), [4096, 8192) and
            // [8192, 10000). With a space at byte 4000 the first one ends at 4001 instead, keeping
            // the space on its own side.
            if (end - at > kMaxBlockBytes) {
                stop = codePointStartAtOrBefore(s, at + kMaxBlockBytes);
                // Only a space near the cut counts: looking further back would rescan a long
                // line without spaces for every block.
                for (size_t k = stop; k > at && stop - k < 512; --k)
                    if (s[k - 1] == ' ') {
                        stop = k;
                        break;
                    }
            }
            Block b;
            b.start = at;
            b.end = stop;
            b.first = first;
            b.last = stop == end;
            blocks_.push_back(b);
            first = false;
            at = stop;
        } while (at < end);
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    setWidth(width_);
}

// Wrapping depends on the width, so every layout is dropped and its block goes back to an
// estimate, even when the width is the one already set. The estimate takes a character as 0.55 of
// the font size and counts bytes: at 10 points and width 220 a line takes 40, so 100 bytes count
// as 3 lines. Without wrapping a block counts as one line.
void TextLayout::setWidth(double width) {
    width_ = width;
    PangoLock lock;
    double lh = TextMetrics::shared().lineHeight(font_);
    double perLine = width > 0 ? std::max(1.0, width / (font_.pointSize() * 0.55)) : 1e18;
    for (auto &b : blocks_) {
        if (b.layout) g_object_unref(b.layout);
        b.layout = nullptr;
        double chars = double(b.end - b.start);
        b.estimate = std::max(1.0, std::ceil(chars / perLine)) * lh;
    }
    offsetsValid_ = false;
}

size_t TextLayout::blockCount() const { return blocks_.size(); }

size_t TextLayout::laidOutBlockCount() const {
    return size_t(std::count_if(blocks_.begin(), blocks_.end(), [](const Block &b) { return b.layout != nullptr; }));
}

// Lays out block i unless it already has a layout. Its total() changes from the estimate to the
// measured height, so tops_ is stale afterwards and must be refreshed by updateOffsets before it
// is read.
void TextLayout::ensure(size_t i) {
    Block &b = blocks_[i];
    if (b.layout) return;
    PangoLock lock;
    ParagraphStyle style;
    b.layout = Impl::build(measuringContext(), *this, b, nullptr, 1, &style);
    PangoRectangle logical;
    pango_layout_get_extents(b.layout, nullptr, &logical);
    b.height = double(logical.height) / PANGO_SCALE;
    b.lineWidth = double(logical.x + logical.width) / PANGO_SCALE;
    // Spacing belongs to paragraphs, not slices, and is left off the outer edges of the text.
    // Between two paragraphs both amounts add up: 6 after the upper and 4 before the lower make a
    // gap of 10.
    b.spaceBefore = b.first && i > 0 ? style.paragraphSpacingBefore : 0;
    b.spaceAfter = b.last && i + 1 < blocks_.size() ? style.paragraphSpacing : 0;
    b.x = paragraphGeometry(style, width_, b.first).x;
    offsetsValid_ = false;
}

// Running sums: totals of 16 and 32 give 0, 16 and 48, so tops_[i + 1] is the bottom of block i
// and the last entry the whole height.
void TextLayout::updateOffsets() {
    if (offsetsValid_) return;
    tops_.assign(blocks_.size() + 1, 0);
    for (size_t i = 0; i < blocks_.size(); ++i) tops_[i + 1] = tops_[i] + blocks_[i].total();
    offsetsValid_ = true;
}

double TextLayout::height() {
    updateOffsets();
    return tops_.empty() ? 0 : tops_.back();
}

// Sees only blocks already laid out, so a caller that wants the width of the whole text has to lay
// all of it out first.
double TextLayout::usedWidth() {
    double w = 0;
    for (auto &b : blocks_)
        if (b.layout) w = std::max(w, b.x + b.lineWidth);
    return w;
}

// A newline's index belongs to the block before it: with blocks [0, 2), [3, 3) and [4, 6), index 2
// gives block 0 and index 3 block 1. Where a paragraph was cut, the shared boundary goes to the
// later slice.
size_t TextLayout::blockForIndex(size_t index) const {
    // The last block that starts at or before index.
    auto it = std::upper_bound(blocks_.begin(), blocks_.end(), index, [](size_t v, const Block &b) { return v < b.start; });
    return it == blocks_.begin() ? 0 : size_t(it - blocks_.begin()) - 1;
}

// The last entry of tops_ is the total height, not a block, and stays out of the search. With tops
// 0, 16 and 48, y 16 gives block 1; points above the text give the first block and points below it
// the last.
size_t TextLayout::blockForY(double y) {
    updateOffsets();
    auto it = std::upper_bound(tops_.begin(), tops_.end() - 1, y);
    size_t i = it == tops_.begin() ? 0 : size_t(it - tops_.begin()) - 1;
    return std::min(i, blocks_.empty() ? 0 : blocks_.size() - 1);
}

// Blocks above top keep their estimates, so positions further down can still shift when those are
// laid out later.
void TextLayout::layOut(double top, double bottom) {
    if (blocks_.empty()) return;
    // Laying out changes heights below: walk until the laid-out blocks cover the range.
    for (size_t i = blockForY(top); i < blocks_.size(); ++i) {
        ensure(i);
        updateOffsets();
        if (tops_[i + 1] >= bottom) break;
    }
}

Rect TextLayout::caretRect(size_t index) {
    if (blocks_.empty()) return {0, 0, 1, TextMetrics::shared().lineHeight(font_)};
    index = std::min(index, text_.length());
    size_t i = blockForIndex(index);
    ensure(i);
    updateOffsets();
    Block &b = blocks_[i];
    size_t local = std::min(index, b.end) - b.start;
    PangoLock lock;
    PangoRectangle strong;
    pango_layout_get_cursor_pos(b.layout, int(local), &strong, nullptr);
    return {b.x + double(strong.x) / PANGO_SCALE, tops_[i] + b.spaceBefore + double(strong.y) / PANGO_SCALE, 1,
            double(strong.height) / PANGO_SCALE};
}

// indexAt gives the caret place nearest the point, which is after a character when its far half is
// hit, so the characters on both sides are candidates. Each is tested against the box between its
// own caret and the next one.
std::optional<std::string> TextLayout::linkAt(Point at) {
    const std::string &s = text_.string();
    const size_t index = std::min(indexAt(at), s.size());
    auto isContinuation = [&](size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
    size_t before = index;
    while (before > 0 && isContinuation(--before)) {}
    // The character before or after the nearest caret place, whichever the point is over.
    for (size_t start : {before, index}) {
        if (start >= s.size()) continue;
        size_t end = start + 1;
        while (isContinuation(end)) ++end;
        const Rect from = caretRect(start), to = caretRect(end);
        const bool sameLine = std::abs(from.minY() - to.minY()) < 0.5;
        // A next caret on another line cannot bound the character, so a far-off edge stands in.
        // The min and max in the test handle right-to-left text, where the next caret lies to the
        // left.
        const double right = sameLine ? to.minX() : from.minX() + 1e6;
        if (at.y < from.minY() || at.y >= from.maxY() || at.x < std::min(from.minX(), right) || at.x >= std::max(from.minX(), right))
            continue;
        if (auto link = text_.attributesAt(start).link) return link;
    }
    return std::nullopt;
}

size_t TextLayout::indexAt(Point p) {
    if (blocks_.empty()) return 0;
    size_t i = blockForY(p.y);
    ensure(i);
    updateOffsets();
    // Laying the block out may have moved it: look again once.
    size_t again = blockForY(p.y);
    if (again != i) {
        i = again;
        ensure(i);
        updateOffsets();
    }
    Block &b = blocks_[i];
    PangoLock lock;
    int index = 0, trailing = 0;
    // Points in the spacing above or below the lines count as on the first or last line; the 0.01
    // keeps y inside the last line.
    double y = std::clamp(p.y - tops_[i] - b.spaceBefore, 0.0, std::max(0.0, b.height - 0.01));
    pango_layout_xy_to_index(b.layout, int(std::lround((p.x - b.x) * PANGO_SCALE)), int(std::lround(y * PANGO_SCALE)), &index, &trailing);
    const char *text = pango_layout_get_text(b.layout);
    const char *at = text + index;
    // trailing counts characters, not bytes: 0 for the leading half of a cluster, else its length.
    // For "e" with a combining acute (1 + 2 bytes), trailing 2 moves index 0 to 3.
    for (int k = 0; k < trailing && *at; ++k) at = g_utf8_next_char(at);
    return b.start + std::min(size_t(at - text), b.end - b.start);
}

std::vector<Rect> TextLayout::selectionRects(size_t from, size_t to, double top, double bottom) {
    std::vector<Rect> rects;
    if (blocks_.empty() || from >= to) return rects;
    layOut(top, bottom);
    updateOffsets();
    for (size_t i = blockForY(top); i < blocks_.size() && tops_[i] < bottom; ++i) {
        Block &b = blocks_[i];
        if (b.end < from && !(b.end == from && from < to)) continue;
        if (b.start >= to) break;
        ensure(i);
        updateOffsets();
        PangoLock lock;
        PangoLayoutIter *iter = pango_layout_get_iter(b.layout);
        do {
            PangoLayoutLine *line = pango_layout_iter_get_line_readonly(iter);
            PangoRectangle ext;
            pango_layout_iter_get_line_extents(iter, nullptr, &ext);
            size_t ls = b.start + size_t(line->start_index), le = ls + size_t(line->length);
            size_t s = std::max(from, ls), e = std::min(to, le);
            double y = tops_[i] + b.spaceBefore + double(ext.y) / PANGO_SCALE, h = double(ext.height) / PANGO_SCALE;
            // The second case is an empty overlap in a selection that goes on, such as an empty
            // line: with blocks [0, 2), [3, 3) and [4, 6) and a selection of [1, 5), the middle
            // line has s and e both 3 and is still filled across the width.
            if (s < e || (s == e && to > le && from <= le)) {
                int *ranges = nullptr, n = 0;
                // Mixed text directions can split one byte range into several stretches on the
                // line, so Pango returns a list of start and end pairs.
                pango_layout_line_get_x_ranges(line, int(s - b.start), int(e - b.start), &ranges, &n);
                double maxX = b.x;
                for (int k = 0; k < n; ++k) {
                    double x0 = b.x + double(ranges[2 * k]) / PANGO_SCALE, x1 = b.x + double(ranges[2 * k + 1]) / PANGO_SCALE;
                    if (x1 > x0) rects.push_back({x0, y, x1 - x0, h});
                    maxX = std::max(maxX, x1);
                }
                g_free(ranges);
                // A selection that runs on past the line's end covers the rest of the line.
                if (to > le && width_ > maxX) rects.push_back({maxX, y, width_ - maxX, h});
            }
        } while (pango_layout_iter_next_line(iter));
        pango_layout_iter_free(iter);
    }
    return rects;
}

TextLayout::LineSpan TextLayout::lineAt(size_t index) {
    LineSpan span;
    if (blocks_.empty()) return span;
    size_t i = blockForIndex(index);
    ensure(i);
    Block &b = blocks_[i];
    PangoLock lock;
    int line = 0, x = 0;
    pango_layout_index_to_line_x(b.layout, int(std::min(index, b.end) - b.start), FALSE, &line, &x);
    PangoLayoutLine *l = pango_layout_get_line_readonly(b.layout, line);
    span.start = b.start + (l ? size_t(l->start_index) : 0);
    span.end = l ? b.start + size_t(l->start_index + l->length) : b.end;
    // Concerns only this block: the last line of a slice is not wrapped, even when the paragraph
    // goes on in the next slice.
    span.wrapped = l && line + 1 < pango_layout_get_line_count(b.layout);
    return span;
}

size_t TextLayout::lineStart(size_t index) { return lineAt(index).start; }

// "hello world" broken after its space has lines [0, 6) and [6, 11): index 2 gives 5 and index 8
// gives 11. Returning 6 for the first would put the caret at the start of the second line.
size_t TextLayout::lineEnd(size_t index) {
    LineSpan span = lineAt(index);
    // A wrapped line ends before the space it broke at, so the caret stays on that line.
    if (span.wrapped && span.end > span.start) {
        const std::string &s = text_.string();
        size_t prev = span.end - 1;
        while (prev > span.start && (static_cast<unsigned char>(s[prev]) & 0xC0) == 0x80) --prev;
        return prev;
    }
    return span.end;
}

std::vector<TextLayout::Piece> TextLayout::pieces(double top, double bottom) {
    std::vector<Piece> out;
    if (blocks_.empty()) return out;
    layOut(top, bottom);
    updateOffsets();
    for (size_t i = blockForY(top); i < blocks_.size() && tops_[i] < bottom; ++i) {
        ensure(i);
        updateOffsets();
        const Block &b = blocks_[i];
        out.push_back({text_.string().substr(b.start, b.end - b.start), {0, tops_[i], width_, b.total()}});
    }
    return out;
}

// The cached layouts carry no colours and belong to the measuring context, so a coloured layout is
// built in context on each call and released after painting. Position and spacing come from the
// cached block, which keeps the glyphs in line with the carets and selection rects.
void TextLayout::show(cairo_t *cr, PangoContext *context, Point origin, const Appearance &appearance, double alpha, double top,
                      double bottom) {
    if (blocks_.empty()) return;
    layOut(top, bottom);
    updateOffsets();
    PangoLock lock;
    pango_cairo_update_context(cr, context);
    for (size_t i = blockForY(top); i < blocks_.size() && tops_[i] < bottom; ++i) {
        const Block &b = blocks_[i];
        if (!b.layout) continue;
        PangoLayout *layout = Impl::build(context, *this, b, &appearance, alpha, nullptr);
        cairo_move_to(cr, origin.x + b.x, origin.y + tops_[i] + b.spaceBefore);
        pango_cairo_show_layout(cr, layout);
        g_object_unref(layout);
    }
}

// The range up to 1e18 forces every block to be laid out, so no estimate is left in the sum. The
// colour has no effect, as measuring ignores colours.
double attributedTextHeight(const AttributedString &text, const Font &font, double width) {
    TextLayout layout;
    layout.setText(text, font, Color::labelColor());
    layout.setWidth(width);
    layout.layOut(0, 1e18);
    return layout.height();
}

}  // namespace appkit

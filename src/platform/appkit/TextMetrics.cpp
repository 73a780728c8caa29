/*
 * Measures text behind one shared object, either an installed replacement or a lazily made Pango
 * implementation. The fake metrics compute from character counts, while the Pango ones reset a
 * single layout for each measurement and cache most of the numbers. pango_support supplies what
 * the layouts depend on: the lock, a font map limited to fixed font files, and common rendering
 * options. For the Pango metrics, attributed text that is one plain line is measured directly and
 * the rest goes through TextLayout, whose estimates in turn ask the shared metrics for line
 * heights.
 */
#include "platform/appkit/TextMetrics.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangofc-fontmap.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <unordered_map>

#include "platform/appkit/Object.h"
#include "platform/appkit/PangoSupport.h"
#include "platform/appkit/TextLayout.h"

#if defined(__SANITIZE_ADDRESS__)
// fontconfig 2.14 loses track of the character sets it builds while scanning an application font
// file (FcConfigAppFontAddFile); that is the library's, not ours. Its frames have no frame
// pointers, so the suppression names the library. The pinned font map and cairo's font caches
// stay reachable until exit and are not torn down: cairo aborts a reset of its static data while
// a font of another thread's layout is still alive.
extern "C" const char *__lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

namespace appkit {

// --- Shared metrics

namespace {
// Guards the two pointers below, not the objects they point to.
std::mutex sharedMutex;
std::shared_ptr<TextMetrics> installed;
std::shared_ptr<TextMetrics> pangoMetrics;

// UTF-8 code points of text, as byte offsets of their starts.
std::vector<size_t> codePointStarts(const std::string &text) {
    std::vector<size_t> starts;
    for (size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    return starts;
}
}  // namespace

// Pango metrics are made on first use, so installing others beforehand avoids building them here.
// The reference outlives the lock: whoever calls install must make sure nobody still uses the
// previous object, unless something else owns it.
TextMetrics &TextMetrics::shared() {
    std::lock_guard lock(sharedMutex);
    if (installed) return *installed;
    if (!pangoMetrics) pangoMetrics = makePangoTextMetrics();
    return *pangoMetrics;
}

// A null pointer brings shared() back to the Pango metrics.
void TextMetrics::install(std::shared_ptr<TextMetrics> metrics) {
    std::lock_guard lock(sharedMutex);
    installed = std::move(metrics);
}

// Works in whole code points, so a multi-byte character is never split. Clipping and wrapping
// modes return the text as it is. The 0.01 absorbs rounding, so that text given exactly its own
// measured width is not cut.
std::string TextMetrics::truncated(const std::string &text, const Font &font, double maxWidth, LineBreakMode mode) {
    if (mode == LineBreakMode::ByClipping || mode == LineBreakMode::ByWordWrapping || mode == LineBreakMode::ByCharWrapping)
        return text;
    if (lineWidth(text, font) <= maxWidth + 0.01) return text;
    static const std::string ellipsis = "\xE2\x80\xA6";
    auto starts = codePointStarts(text);
    size_t n = starts.size();
    auto piece = [&](size_t from, size_t to) {  // code points [from, to)
        size_t a = from < n ? starts[from] : text.size(), b = to < n ? starts[to] : text.size();
        return text.substr(a, b - a);
    };
    auto candidate = [&](size_t keep) {  // keep code points of the original
        switch (mode) {
        case LineBreakMode::ByTruncatingHead: return ellipsis + piece(n - keep, n);
        case LineBreakMode::ByTruncatingMiddle: {
            // The odd character goes to the head: keeping 5 of "abcdefgh" gives "abc…gh".
            size_t head = (keep + 1) / 2, tail = keep / 2;
            return piece(0, head) + ellipsis + piece(n - tail, n);
        }
        default: return piece(0, keep) + ellipsis;
        }
    };
    // The longest candidate that fits: widths grow with keep, so search.
    size_t lo = 0, hi = n;
    while (lo < hi) {
        // Rounding up matters: with lo 0 and hi 1 it tries 1, whereas rounding down would try 0
        // forever. If nothing fits, lo stays 0 and the result is the ellipsis alone, which may be
        // wider than maxWidth.
        size_t mid = (lo + hi + 1) / 2;
        if (lineWidth(candidate(mid), font) <= maxWidth + 0.01)
            lo = mid;
        else
            hi = mid - 1;
    }
    return candidate(lo);
}

namespace {
// The font of text when it is one run that only sets a font, colours and plain word wrapping,
// so that it measures as plain text; nullopt otherwise.
std::optional<Font> plainFont(const AttributedString &text, const Font &font) {
    const auto runs = text.runs();
    if (runs.size() > 1) return std::nullopt;
    if (runs.empty()) return font;
    TextAttributes a = runs.front().attributes;
    if (a.paragraphStyle && !(*a.paragraphStyle == ParagraphStyle{})) return std::nullopt;
    const Font f = a.font.value_or(font);
    // Works by elimination on a copy: what does not stop the text from measuring as plain is taken
    // off, and whatever is left sends it to the full layout.
    a.font.reset();
    a.paragraphStyle.reset();
    a.foregroundColor.reset();
    a.backgroundColor.reset();
    return a.empty() ? std::optional<Font>(f) : std::nullopt;
}
}  // namespace

// The shortcut saves building a TextLayout for plain labels; text with a newline, richer runs or
// too little width falls through to it. lineWidth and lineHeight are overridden by the subclasses,
// so the shortcut uses their figures, and the cache of the Pango metrics.
double TextMetrics::attributedHeight(const AttributedString &text, const Font &font, double width) {
    // One line of plain text that fits needs no layout.
    if (text.string().find('\n') == std::string::npos)
        if (auto f = plainFont(text, font); f && lineWidth(text.string(), *f) <= width) return lineHeight(*f);
    return attributedTextHeight(text, font, width);
}

// --- Fake metrics

namespace {
// The lines text takes when words (split at spaces) of em per character fill lines of firstWidth,
// then otherWidth.
int fakeWrappedLines(const std::string &text, double em, double firstWidth, double otherWidth) {
    // Greedy filling, at least one line even for empty text. With em 6 and both widths 36, "aa bbb
    // c" puts 12 + 6 + 18 = 36 on the first line, and adding 6 + 6 for "c" would make 48, so the
    // result is 2.
    int lines = 1;
    double line = 0;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t space = text.find(' ', pos);
        std::string word = text.substr(pos, space == std::string::npos ? std::string::npos : space - pos);
        double w = double(codePointStarts(word).size()) * em;
        // Testing line > 0 keeps a word wider than the line in one piece on a line of its own,
        // without an empty line before it. firstWidth counts only until the first break.
        if (line > 0 && line + em + w > (lines == 1 ? firstWidth : otherWidth)) {
            ++lines;
            line = w;
        } else {
            line += (line > 0 ? em : 0) + w;
        }
        if (space == std::string::npos) break;
        pos = space + 1;
    }
    return lines;
}
}  // namespace

double FakeTextMetrics::lineWidth(const std::string &text, const Font &font) {
    return double(codePointStarts(text).size()) * font.pointSize() * 0.6;
}

double FakeTextMetrics::wrappedHeight(const std::string &text, const Font &font, double width) {
    return fakeWrappedLines(text, font.pointSize() * 0.6, width, width) * lineHeight(font);
}

// Adds up the paragraphs between newlines, each with the font and style found at its first byte; a
// later run in the same paragraph has no say. Only the head indents are taken from the style. A
// final newline adds one more empty line, as in TextLayout.
double FakeTextMetrics::attributedHeight(const AttributedString &text, const Font &font, double width) {
    const std::string &s = text.string();
    double height = 0;
    size_t start = 0;
    while (true) {
        size_t end = s.find('\n', start);
        if (end == std::string::npos) end = s.size();
        const TextAttributes at = text.attributesAt(std::min(start, s.empty() ? 0 : s.size() - 1));
        const Font f = at.font.value_or(font);
        const ParagraphStyle style = at.paragraphStyle.value_or(ParagraphStyle{});
        const std::string paragraph = s.substr(start, end - start);
        const double first = std::max(width - style.firstLineHeadIndent, 1.0), other = std::max(width - style.headIndent, 1.0);
        height += fakeWrappedLines(paragraph, f.pointSize() * 0.6, first, other) * lineHeight(f);
        if (end == s.size()) break;
        start = end + 1;
    }
    return height;
}

// A fixed inset box, empty for empty text: 10 characters at 10 points give x 0.5, y 2, width 59
// and height 9.
Rect FakeTextMetrics::glyphBounds(const std::string &text, const Font &font) {
    double w = lineWidth(text, font);
    if (w <= 0) return {};
    return {font.pointSize() * 0.05, font.pointSize() * 0.2, w - font.pointSize() * 0.1, font.pointSize() * 0.9};
}

// --- Pango support

namespace pango_support {

namespace {
// Recursive because calls nest: TextLayout::setWidth holds it while it asks for a line height, and
// the Pango metrics lock again to measure one.
std::recursive_mutex pangoMutex;

struct PinnedFile {
    const char *directory;
    const char *name;
};
const PinnedFile kPinnedFiles[] = {
    {kPinnedFontDirectory, "DejaVuSans.ttf"},
    {kPinnedFontDirectory, "DejaVuSans-Bold.ttf"},
    {kPinnedFontDirectory, "DejaVuSans-Oblique.ttf"},
    {kPinnedFontDirectory, "DejaVuSans-BoldOblique.ttf"},
    {kPinnedFontDirectory, "DejaVuSansMono.ttf"},
    {kPinnedFontDirectory, "DejaVuSansMono-Bold.ttf"},
    {kPinnedFontDirectory, "DejaVuSansMono-Oblique.ttf"},
    {kPinnedFontDirectory, "DejaVuSansMono-BoldOblique.ttf"},
    // One collection with a proportional and a monospaced face, each with Han, Kana and Hangul.
    {kPinnedCJKFontDirectory, "wqy-zenhei.ttc"},
};
// The families asked for: DejaVu first, so Latin, Greek and Cyrillic text keeps DejaVu's figures,
// then the face that has the CJK characters DejaVu lacks.
constexpr const char *kProportionalFamilies = "DejaVu Sans,WenQuanYi Zen Hei";
constexpr const char *kMonospacedFamilies = "DejaVu Sans Mono,WenQuanYi Zen Hei Mono";
}  // namespace

void lock() { pangoMutex.lock(); }
void unlock() { pangoMutex.unlock(); }

PangoFontMap *pinnedFontMap() {
    static PangoFontMap *map = [] {
        // An empty configuration (no system configuration files, no system font folders) that
        // only knows the pinned files: the figures cannot change with what else is installed.
        FcConfig *config = FcConfigCreate();
        int dejaVu = 0, cjk = 0;
        // A missing or unreadable file is skipped; a family is reported only when none of its
        // files loaded. The two counts are told apart by comparing pointers, so the table has to
        // name the directory constants themselves.
        for (const PinnedFile &file : kPinnedFiles) {
            std::string path = std::string(file.directory) + "/" + file.name;
            if (std::filesystem::exists(path) && FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8 *>(path.c_str())))
                ++(file.directory == kPinnedCJKFontDirectory ? cjk : dejaVu);
        }
        if (dejaVu == 0)
            log(std::string("text: no DejaVu fonts in ") + kPinnedFontDirectory + " (install fonts-dejavu-core); text will not render");
        if (cjk == 0)
            log(std::string("text: no WenQuanYi Zen Hei in ") + kPinnedCJKFontDirectory +
                " (install fonts-wqy-zenhei); Chinese, Japanese and Korean text will not render");
        // The FreeType kind is asked for because the cast below needs a fontconfig-based map to
        // give the configuration to.
        PangoFontMap *fm = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
        pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(fm), config);
        // Gives up this function's reference; the font map holds its own.
        FcConfigDestroy(config);
        return fm;
    }();
    return map;
}

// The caller frees the result. The font's family only decides between the monospaced and the
// proportional list; other family names are not passed on to Pango. Sizes below 1 point are raised
// to 1.
PangoFontDescription *describe(const Font &font) {
    PangoFontDescription *d = pango_font_description_new();
    bool mono = font.isFixedPitch() || font.familyName() == Font::kMonospacedFamily;
    pango_font_description_set_family(d, mono ? kMonospacedFamilies : kProportionalFamilies);
    pango_font_description_set_weight(d, font.isBold() ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(d, font.isItalic() ? PANGO_STYLE_OBLIQUE : PANGO_STYLE_NORMAL);
    // One point is one pixel at the toolkit's scale of 1.
    pango_font_description_set_absolute_size(d, std::max(1.0, font.pointSize()) * PANGO_SCALE);
    return d;
}

// With hinting off and glyph positions unrounded, widths grow in proportion to the size instead of
// jumping to whole pixels. A context used for drawing needs the same settings as the measuring
// one, or lines could break in other places than measured.
void configure(PangoContext *context) {
    cairo_font_options_t *options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(context, options);
    cairo_font_options_destroy(options);
    pango_cairo_context_set_resolution(context, 72);
    pango_context_set_round_glyph_positions(context, FALSE);
}

// Meant for a fresh layout: justification is a separate Pango flag, which the other cases do not
// clear. Natural goes to the default branch.
void setAlignment(PangoLayout *layout, TextAlignment alignment) {
    switch (alignment) {
    case TextAlignment::Center: pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER); break;
    case TextAlignment::Right: pango_layout_set_alignment(layout, PANGO_ALIGN_RIGHT); break;
    case TextAlignment::Justified: pango_layout_set_justify(layout, TRUE); break;
    default: pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT); break;
    }
}

// Pango otherwise adds a visible hyphen where it breaks inside a word, text that is not in the
// string.
void addNoHyphens(PangoAttrList *list) { pango_attr_list_insert(list, pango_attr_insert_hyphens_new(FALSE)); }

// Replaces all attributes the layout had; a list that carries others too takes addNoHyphens
// instead. The layout keeps its own reference to the list.
void setNoHyphens(PangoLayout *layout) {
    PangoAttrList *list = pango_attr_list_new();
    addNoHyphens(list);
    pango_layout_set_attributes(layout, list);
    pango_attr_list_unref(list);
}

}  // namespace pango_support

// --- Pango metrics

namespace {

// One layout serves all measurements: setUp overwrites its font, text and width, so a measurement
// must hold mutex_ from setUp until it has read the result. Results go into cache_, which has a
// mutex of its own so that a hit does not wait for Pango work elsewhere.
class PangoTextMetrics : public TextMetrics {
public:
    PangoTextMetrics() {
        pango_support::lock();
        context_ = pango_font_map_create_context(pango_support::pinnedFontMap());
        pango_support::configure(context_);
        layout_ = pango_layout_new(context_);
        // Set once, as setUp leaves the attributes alone.
        pango_support::setNoHyphens(layout_);
        pango_support::unlock();
    }
    ~PangoTextMetrics() override {
        g_object_unref(layout_);
        g_object_unref(context_);
    }

    // The key holds width 0 because an unwrapped line does not depend on one; the -1 turns
    // wrapping off.
    double lineWidth(const std::string &text, const Font &font) override {
        return cached('w', text, font, 0, [&] { return logical(text, font, -1).width; });
    }
    double wrappedHeight(const std::string &text, const Font &font, double width) override {
        return cached('h', text, font, width, [&] { return logical(text, font, width).height; });
    }
    // Pango gives an empty layout the height of one line, so no sample text is needed.
    double lineHeight(const Font &font) override {
        return cached('l', {}, font, 0, [&] { return logical("", font, -1).height; });
    }
    double baseline(const Font &font) override {
        return cached('b', {}, font, 0, [&] {
            std::lock_guard lock(mutex_);
            setUp("", font, -1);
            return double(pango_layout_get_baseline(layout_)) / PANGO_SCALE;
        });
    }
    // Ink extents, the area the glyphs cover, rather than the logical box that widths and heights
    // come from; text without ink, such as spaces, gives an empty rect. Not cached, as the cache
    // holds single numbers.
    Rect glyphBounds(const std::string &text, const Font &font) override {
        std::lock_guard lock(mutex_);
        setUp(text, font, -1);
        PangoRectangle ink, log;
        pango_layout_get_extents(layout_, &ink, &log);
        if (ink.width <= 0 || ink.height <= 0) return {};
        return {double(ink.x) / PANGO_SCALE, double(ink.y) / PANGO_SCALE, double(ink.width) / PANGO_SCALE,
                double(ink.height) / PANGO_SCALE};
    }
    std::string name() const override { return "pango"; }
    double attributedHeight(const AttributedString &text, const Font &font, double width) override {
        // Cached when the runs set nothing but fonts, colours and paragraph styles (all that
        // changes the height is then in the key).
        std::string key;
        for (const auto &run : text.runs()) {
            TextAttributes rest = run.attributes;
            rest.foregroundColor.reset();
            rest.backgroundColor.reset();
            // exchange takes the value out and clears the field in one go, so that rest ends up
            // with only the attributes that rule out caching.
            const std::optional<Font> runFont = std::exchange(rest.font, std::nullopt);
            const std::optional<ParagraphStyle> style = std::exchange(rest.paragraphStyle, std::nullopt);
            if (!rest.empty()) return TextMetrics::attributedHeight(text, font, width);
            key += std::to_string(run.range.location) + ":" + std::to_string(run.range.length);
            if (runFont) key += "f" + runFont->familyName() + std::to_string(runFont->pointSize()) + (runFont->isBold() ? "b" : "");
            if (style) {
                // Resets the fields written to the key below; a difference that remains, such as
                // tab stops, means the style holds something the key lacks, and the call goes
                // uncached. A field may be reset here only if it is also written to the key.
                ParagraphStyle unkeyed = *style;
                unkeyed.lineBreakMode = LineBreakMode::ByWordWrapping;
                unkeyed.alignment = TextAlignment::Natural;
                unkeyed.firstLineHeadIndent = unkeyed.headIndent = unkeyed.tailIndent = 0;
                unkeyed.lineSpacing = unkeyed.paragraphSpacing = unkeyed.paragraphSpacingBefore = 0;
                if (!(unkeyed == ParagraphStyle{})) return TextMetrics::attributedHeight(text, font, width);
                key += "p" + std::to_string(int(style->lineBreakMode)) + "," + std::to_string(int(style->alignment)) + "," +
                       std::to_string(style->firstLineHeadIndent) + "," + std::to_string(style->headIndent) + "," +
                       std::to_string(style->tailIndent) + "," + std::to_string(style->lineSpacing) + "," +
                       std::to_string(style->paragraphSpacing) + "," + std::to_string(style->paragraphSpacingBefore);
            }
            key += ";";
        }
        return cached('a', key + "|" + text.string(), font, width, [&] { return TextMetrics::attributedHeight(text, font, width); });
    }

private:
    struct Extent {
        double width, height;
    };
    // Requires mutex_.
    void setUp(const std::string &text, const Font &font, double width) {
        // Font, text and width are all set again, as the layout still holds those of the previous
        // measurement. A negative width has to take off the one a wrapped measurement left behind.
        PangoFontDescription *d = pango_support::describe(font);
        pango_layout_set_font_description(layout_, d);
        pango_font_description_free(d);
        pango_layout_set_text(layout_, text.data(), int(text.size()));
        if (width >= 0) {
            pango_layout_set_width(layout_, int(std::lround(width * PANGO_SCALE)));
            pango_layout_set_wrap(layout_, PANGO_WRAP_WORD_CHAR);
        } else {
            pango_layout_set_width(layout_, -1);
        }
    }
    Extent logical(const std::string &text, const Font &font, double width) {
        std::lock_guard lock(mutex_);
        setUp(text, font, width);
        PangoRectangle log;
        pango_layout_get_extents(layout_, nullptr, &log);
        return {double(log.width) / PANGO_SCALE, double(log.height) / PANGO_SCALE};
    }
    template <class F>
    double cached(char kind, const std::string &text, const Font &font, double width, F compute) {
        // kind keeps the width and the height of the same text apart. Numbers are written with six
        // decimals, so widths that agree to that precision share an entry.
        std::string key;
        key.reserve(text.size() + 48);
        key += kind;
        key += font.familyName();
        key += '|';
        key += std::to_string(font.pointSize()) + (font.isBold() ? "b" : "") + (font.isItalic() ? "i" : "") +
               (font.isFixedPitch() ? "m" : "");
        key += '|';
        key += std::to_string(width);
        key += '|';
        key += text;
        {
            std::lock_guard lock(cacheMutex_);
            if (auto it = cache_.find(key); it != cache_.end()) return it->second;
        }
        // Runs without cacheMutex_: attributedHeight computes through lineWidth and lineHeight,
        // which come back into cached, and the mutex is not recursive. Two threads may therefore
        // compute the same key; emplace keeps the first value.
        double value = compute();
        std::lock_guard lock(cacheMutex_);
        // Starts over when full rather than tracking use, which holds the cache to 8193 entries at
        // most.
        if (cache_.size() > 8192) cache_.clear();
        cache_.emplace(std::move(key), value);
        return value;
    }

    // Pango objects are used under the process-wide Pango lock as well.
    struct Lock {
        void lock() { pango_support::lock(); }
        void unlock() { pango_support::unlock(); }
    } mutex_;
    std::mutex cacheMutex_;
    std::unordered_map<std::string, double> cache_;
    PangoContext *context_ = nullptr;
    PangoLayout *layout_ = nullptr;
};

}  // namespace

std::shared_ptr<TextMetrics> makePangoTextMetrics() { return std::make_shared<PangoTextMetrics>(); }

}  // namespace appkit

#pragma once
// Text measurement for layout and drawing: single-line width, wrapped height at a width,
// line height, baseline and glyph outline bounds of a text in a font. The production metrics
// come from Pango with fonts pinned to the DejaVu files of Debian's fonts-dejavu-core, with
// WenQuanYi Zen Hei (fonts-wqy-zenhei) for the Han, Kana and Hangul characters DejaVu lacks (never
// the system's font configuration), so figures are the same on every machine. Tests of other code
// may install FakeTextMetrics, whose figures are simple arithmetic.

#include <memory>
#include <string>

#include "platform/appkit/AttributedString.h"
#include "platform/appkit/Font.h"
#include "platform/appkit/Geometry.h"

namespace appkit {

// Where the pinned font files live: DejaVu (fonts-dejavu-core) and the CJK fallback
// (fonts-wqy-zenhei).
inline constexpr const char *kPinnedFontDirectory = "/usr/share/fonts/truetype/dejavu";
inline constexpr const char *kPinnedCJKFontDirectory = "/usr/share/fonts/truetype/wqy";

class TextMetrics {
public:
    virtual ~TextMetrics() = default;
    // The advance width of text on one line (no wrapping), in points.
    virtual double lineWidth(const std::string &text, const Font &font) = 0;
    // The height of text word-wrapped at width (a single line's height for empty text).
    virtual double wrappedHeight(const std::string &text, const Font &font, double width) = 0;
    // The height of one line of text in font (ascent plus descent plus leading).
    virtual double lineHeight(const Font &font) = 0;
    // The distance from the top of a line to its baseline (the font's ascent).
    virtual double baseline(const Font &font) = 0;
    // The bounds of the glyph outlines of text on one line, relative to the line's top-left
    // corner with y growing downwards; empty for text without ink (spaces).
    virtual Rect glyphBounds(const std::string &text, const Font &font) = 0;
    // A short name for dumps ("pango", "fake").
    virtual std::string name() const = 0;
    // The height of attributed text word-wrapped at width, as a label lays it out: line breaks
    // end paragraphs, and each paragraph's first-line and head indents narrow its lines. The
    // default lays the text out with TextLayout.
    virtual double attributedHeight(const AttributedString &text, const Font &font, double width);

    // text shortened with "…" so its width fits maxWidth, cut at the head, middle or tail as
    // mode says (clipping and wrapping modes cut nothing); text itself when it fits.
    std::string truncated(const std::string &text, const Font &font, double maxWidth, LineBreakMode mode);

    // The metrics in use: the installed ones, else the Pango metrics (created on first use).
    static TextMetrics &shared();
    // Installs metrics for the whole process (tests); nullptr restores the Pango metrics.
    static void install(std::shared_ptr<TextMetrics> metrics);
};

// Deterministic metrics: every character is 0.6 em wide, a line is 1.2 em high with the
// baseline at 0.9 em, and wrapping breaks at spaces. For tests of layout and drawing code.
class FakeTextMetrics : public TextMetrics {
public:
    double lineWidth(const std::string &text, const Font &font) override;
    double wrappedHeight(const std::string &text, const Font &font, double width) override;
    double lineHeight(const Font &font) override { return font.pointSize() * 1.2; }
    double baseline(const Font &font) override { return font.pointSize() * 0.9; }
    Rect glyphBounds(const std::string &text, const Font &font) override;
    std::string name() const override { return "fake"; }
    // Each paragraph wraps as wrappedHeight does at width less its indents (the first line less
    // firstLineHeadIndent, later lines less headIndent), in the font of its first run.
    double attributedHeight(const AttributedString &text, const Font &font, double width) override;
};

// The Pango metrics on the pinned fonts.
std::shared_ptr<TextMetrics> makePangoTextMetrics();

}  // namespace appkit

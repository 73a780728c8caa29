#pragma once
// Lays out attributed text in paragraphs at a width: fonts, colours, underlines and the paragraph
// style of each paragraph (alignment, line spacing, spacing before and after, first-line, head
// and tail indents, tab stops). Text views, labels and fields draw and measure through it.
//
// Long texts stay cheap: the text is cut into blocks (a paragraph, or a slice of a very long
// one), and only the blocks that a caller asks about are laid out with Pango; the others count
// with an estimated height until then. Indices are UTF-8 byte offsets into the whole text;
// coordinates have y growing downwards from the top of the text, x from its left edge.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/AttributedString.h"
#include "platform/appkit/Color.h"
#include "platform/appkit/Font.h"
#include "platform/appkit/Geometry.h"

struct _cairo;
struct _PangoContext;

namespace appkit {

class Appearance;

class TextLayout {
public:
    // A block longer than this many bytes is cut (at a space where one is near).
    static constexpr size_t kMaxBlockBytes = 4 * 1024;

    TextLayout();
    ~TextLayout();
    TextLayout(const TextLayout &) = delete;
    TextLayout &operator=(const TextLayout &) = delete;

    // The text, and the font, colour and alignment of runs that do not set their own.
    void setText(const AttributedString &text, const Font &font, const Color &color,
                 TextAlignment alignment = TextAlignment::Natural);
    // Wrapping width (<= 0: lines never wrap).
    void setWidth(double width);
    double width() const { return width_; }
    const AttributedString &text() const { return text_; }
    const Font &font() const { return font_; }
    const Color &color() const { return color_; }

    // The total height (blocks not laid out yet count with their estimate).
    double height();
    // The widest laid-out line.
    double usedWidth();
    // Lays out the blocks that intersect [top, bottom].
    void layOut(double top, double bottom);
    // How many blocks there are, and how many have been laid out (tests of laziness).
    size_t blockCount() const;
    size_t laidOutBlockCount() const;

    // The caret at index: a thin rect as high as its line.
    Rect caretRect(size_t index);
    // The index nearest to point.
    size_t indexAt(Point point);
    // The link of the character under point (a run with a link attribute), if any; none beside
    // or between the lines.
    std::optional<std::string> linkAt(Point point);
    // Rects covering [from, to) within the lines that intersect [top, bottom].
    std::vector<Rect> selectionRects(size_t from, size_t to, double top, double bottom);
    // The start or end of the visual line holding index.
    size_t lineStart(size_t index);
    size_t lineEnd(size_t index);

    // One block as it is drawn: its plain text and its rect (y includes the spacing before it;
    // a continuation of a cut paragraph keeps no first-line indent or spacing before).
    struct Piece {
        std::string text;
        Rect rect;
    };
    // The blocks that intersect [top, bottom], laid out.
    std::vector<Piece> pieces(double top, double bottom);

    // Paints the blocks that intersect [top, bottom] with their colours, the text's top-left at
    // origin in cr's user space (under the toolkit's Pango lock; CairoGraphicsContext calls it).
    void show(_cairo *cr, _PangoContext *context, Point origin, const Appearance &appearance, double alpha, double top,
              double bottom);

    struct Impl;

private:
    struct Block;
    // The visual line holding index: its byte range, and whether a later line of its block follows.
    struct LineSpan {
        size_t start = 0, end = 0;
        bool wrapped = false;
    };
    LineSpan lineAt(size_t index);
    size_t blockForIndex(size_t index) const;
    size_t blockForY(double y);
    void ensure(size_t block);
    void updateOffsets();

    AttributedString text_;
    Font font_;
    Color color_;
    TextAlignment alignment_ = TextAlignment::Natural;
    double width_ = 0;
    std::vector<Block> blocks_;
    std::vector<double> tops_;  // top of each block; size blocks_ + 1
    bool offsetsValid_ = false;
    std::unique_ptr<Impl> impl_;
};

// The height of attributed text laid out at width (paragraph spacing counted).
double attributedTextHeight(const AttributedString &text, const Font &font, double width);

}  // namespace appkit

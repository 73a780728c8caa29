#pragma once

#include <functional>
// Attributed strings: UTF-8 text with runs of attributes (font, colours, paragraph style,
// superscript, baseline offset, links, text attachments). Ranges count UTF-8 bytes.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/Color.h"
#include "platform/appkit/Font.h"
#include "platform/appkit/Geometry.h"
#include "platform/appkit/Image.h"

namespace appkit {

enum class TextAlignment { Natural, Left, Right, Center, Justified };
enum class LineBreakMode { ByWordWrapping, ByCharWrapping, ByClipping, ByTruncatingHead, ByTruncatingTail, ByTruncatingMiddle };

struct ParagraphStyle {
    TextAlignment alignment = TextAlignment::Natural;
    LineBreakMode lineBreakMode = LineBreakMode::ByWordWrapping;
    double lineSpacing = 0, paragraphSpacing = 0, paragraphSpacingBefore = 0;
    double firstLineHeadIndent = 0, headIndent = 0, tailIndent = 0;
    double minimumLineHeight = 0, maximumLineHeight = 0, lineHeightMultiple = 0;
    std::vector<double> tabStops;
    double defaultTabInterval = 0;
    bool operator==(const ParagraphStyle &) const = default;
};

// An inline image in text; it occupies one object-replacement character (U+FFFC).
struct TextAttachment {
    std::shared_ptr<Image> image;
    Rect bounds;  // empty: the image's size on the baseline
};

struct TextAttributes {
    std::optional<Font> font;
    std::optional<Color> foregroundColor, backgroundColor, underlineColor, strikethroughColor;
    std::optional<ParagraphStyle> paragraphStyle;
    std::optional<int> superscript, underlineStyle, strikethroughStyle;
    std::optional<double> baselineOffset, kern;
    std::optional<std::string> link, toolTip;
    std::shared_ptr<TextAttachment> attachment;

    // Sets every attribute that other sets.
    void merge(const TextAttributes &other);
    bool empty() const;
    bool operator==(const TextAttributes &) const = default;
};

struct TextRange {
    size_t location = 0, length = 0;
    size_t end() const { return location + length; }
    bool operator==(const TextRange &) const = default;
};

class AttributedString {
public:
    static constexpr const char *kAttachmentCharacter = "\xEF\xBF\xBC";

    struct Run {
        TextRange range;
        TextAttributes attributes;
        bool operator==(const Run &) const = default;
    };

    AttributedString() = default;
    AttributedString(std::string text, TextAttributes attributes = {});
    // A one-character string holding the attachment.
    static AttributedString withAttachment(std::shared_ptr<TextAttachment> attachment);

    const std::string &string() const { return text_; }
    size_t length() const { return text_.size(); }
    bool empty() const { return text_.empty(); }
    void append(const AttributedString &other);
    void append(const std::string &text, const TextAttributes &attributes = {});
    // Adds attributes over range (existing other attributes stay).
    void addAttributes(const TextAttributes &attributes, TextRange range);
    // Replaces all attributes over range.
    void setAttributes(const TextAttributes &attributes, TextRange range);
    // Replaces the characters of range with plain text taking the attributes of its first character.
    void replaceCharacters(TextRange range, const std::string &text);
    // The attributes at a byte index; effective receives the run's range.
    TextAttributes attributesAt(size_t index, TextRange *effective = nullptr) const;
    // Runs in order, adjacent equal runs joined.
    std::vector<Run> runs() const;
    // Every attachment, in text order.
    std::vector<std::shared_ptr<TextAttachment>> attachments() const;

    bool operator==(const AttributedString &o) const { return text_ == o.text_ && runs() == o.runs(); }

private:
    // Splits the runs at range's ends and applies change to the attributes of the runs inside it.
    void rewriteRuns(TextRange range, const std::function<void(TextAttributes &)> &change);
    void normalize();
    std::string text_;
    std::vector<Run> runs_;  // covers text_ exactly when not empty
};

}  // namespace appkit

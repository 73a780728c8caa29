#pragma once
// Text as the accessibility bus counts it: offsets in characters (code points), segments by
// character, word, sentence, line or paragraph, and the change between two texts.

#include <string>
#include <utility>

namespace appkit::accessibility {

int characterCount(const std::string &text);
// The characters [start, end) of text (clamped).
std::string textRange(const std::string &text, int start, int end);
// The code point at offset, 0 outside the text.
char32_t codePointAt(const std::string &text, int offset);

enum class Granularity { Character, Word, Sentence, Line, Paragraph };
// The bus's granularity numbers (GetStringAtOffset) and boundary types (GetTextAtOffset).
Granularity granularityOf(unsigned number);
Granularity granularityOfBoundary(unsigned boundary);
// The segment of granularity g at offset (where 0), the one before it (-1) or after it (1), as
// [start, end) offsets; {offset, offset} when there is none. A word takes the spaces after it, a
// line its line break.
std::pair<int, int> segmentAt(const std::string &text, int offset, Granularity g, int where = 0);

// What turned before into after: at start, removed gave way to inserted (lengths in characters).
struct TextChange {
    int start = 0;
    std::string removed, inserted;
    int removedLength = 0, insertedLength = 0;
};
TextChange textChange(const std::string &before, const std::string &after);

}  // namespace appkit::accessibility

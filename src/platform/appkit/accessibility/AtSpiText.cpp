/*
 * Turns UTF-8 strings into character offsets and back, cuts them into segments and finds what
 * changed between two of them. The functions that take text rest on one table of byte offsets,
 * used directly for counting and slicing and through decode where the character values matter.
 * Because they share that table, an offset from one function fits the others for the same string.
 * Nothing is cached: each such call walks its whole text again, so a loop over offsets costs a
 * full pass per step.
 */
#include "platform/appkit/accessibility/AtSpiText.h"

#include <algorithm>
#include <vector>

namespace appkit::accessibility {

namespace {

// The byte offsets where each character starts, and the text's size at the end.
std::vector<size_t> characterStarts(const std::string &text) {
    // The extra last entry lets character k be the bytes from starts[k] up to starts[k + 1], even
    // for the last one. "aé" is the bytes 61 C3 A9 and gives {0, 1, 3}; an empty text gives {0},
    // so the table is never empty.
    std::vector<size_t> starts;
    // A byte of the form 10xxxxxx continues a character and starts none. The cast keeps the test
    // independent of whether char is signed.
    for (size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    starts.push_back(text.size());
    return starts;
}

// The code point of each character that characterStarts finds, so both count alike; a
// sequence that is not UTF-8 is U+FFFD.
std::vector<char32_t> decode(const std::string &text) {
    const auto starts = characterStarts(text);
    std::vector<char32_t> out;
    // Stops before the closing entry, which is a size and not a character; an empty text runs no
    // turn.
    for (size_t k = 0; k + 1 < starts.size(); ++k) {
        const size_t at = starts[k], size = starts[k + 1] - at;
        // Held as unsigned, since with a signed char the bytes from 0x80 up would be negative and
        // pass the c < 0x80 test below.
        const unsigned char c = text[at];
        // The length the lead byte announces, read from its high bits: 110 is two bytes, 1110
        // three, 11110 four. Anything else gives 0, which matches no real size and so ends as
        // U+FFFD.
        const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A character cut short or followed by surplus continuation bytes still yields exactly one
        // entry, which keeps the indexes here in step with characterStarts.
        if (len != size) {
            out.push_back(0xFFFD);
            continue;
        }
        // Takes the payload bits of the lead byte, then six more from each continuation byte. For
        // C3 A9 that is 3, then (3 << 6) | 0x29 = 0xE9.
        char32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (text[at + i] & 0x3F);
        out.push_back(cp);
    }
    return out;
}

// Line breaks count as spaces too, so code that must stop at one has to test isBreak as well.
bool isSpace(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0xA0; }
// A carriage return is only a space: in "ab\r\n" it stays inside the line, and the line feed after
// it ends the line.
bool isBreak(char32_t c) { return c == '\n'; }
bool endsSentence(char32_t c) { return c == '.' || c == '!' || c == '?'; }

}  // namespace

// One less than the table's size, because of the closing entry.
int characterCount(const std::string &text) { return int(characterStarts(text).size()) - 1; }

std::string textRange(const std::string &text, int start, int end) {
    auto starts = characterStarts(text);
    const int count = int(starts.size()) - 1;
    // Start is clamped first so that it can serve as the lower bound for end. A reversed range
    // therefore gives an empty string, and so does an end of -1, which does not mean the end of
    // the text here. For "añb" the table is {0, 1, 3, 4}, so the range 1 to 2 takes two bytes from
    // byte 1.
    start = std::clamp(start, 0, count);
    end = std::clamp(end, start, count);
    return text.substr(starts[size_t(start)], starts[size_t(end)] - starts[size_t(start)]);
}

char32_t codePointAt(const std::string &text, int offset) {
    auto cps = decode(text);
    // A NUL character inside the text also gives 0, so the result alone does not tell it from an
    // offset outside.
    return offset >= 0 && size_t(offset) < cps.size() ? cps[size_t(offset)] : 0;
}

Granularity granularityOf(unsigned number) {
    switch (number) {
    case 0: return Granularity::Character;
    case 1: return Granularity::Word;
    case 2: return Granularity::Sentence;
    case 3: return Granularity::Line;
    // Numbers above 4 are not refused; they count as paragraphs, as 4 does.
    default: return Granularity::Paragraph;
    }
}

Granularity granularityOfBoundary(unsigned boundary) {
    switch (boundary) {
    case 0: return Granularity::Character;
    // Boundary types 1 and 2 give the same segments, and so do 3 and 4; anything from 5 up is a
    // line.
    case 1:
    case 2: return Granularity::Word;
    case 3:
    case 4: return Granularity::Sentence;
    default: return Granularity::Line;
    }
}

std::pair<int, int> segmentAt(const std::string &text, int offset, Granularity g, int where) {
    auto cps = decode(text);
    const int n = int(cps.size());
    // The segment that holds position p (a position at the very end belongs to the last one).
    auto segment = [&](int p) -> std::pair<int, int> {
        // Must come before the clamp, whose upper bound would be -1 for an empty text.
        if (n == 0) return {0, 0};
        p = std::clamp(p, 0, n - 1);
        // Already the answer for a character; the other cases widen it around p.
        int start = p, end = p + 1;
        switch (g) {
        case Granularity::Character: break;
        case Granularity::Word:
            // A word and the spaces after it; spaces before the first word go with it.
            while (start > 0 && !(isSpace(cps[size_t(start - 1)]) && !isSpace(cps[size_t(start)]))) --start;
            // The forward scan restarts at the word, not at p, so a position in the trailing
            // spaces gets the whole segment: in "ab  cd", position 3 gives {0, 4}.
            end = start;
            while (end < n && !isSpace(cps[size_t(end)])) ++end;
            while (end < n && isSpace(cps[size_t(end)]) && !isBreak(cps[size_t(end)])) ++end;
            if (end < n && isBreak(cps[size_t(end)])) ++end;
            // The scan takes at most one line break, so in a run of breaks it can end before p. In
            // "a\n\nb" with p at 2 it stops at 2, and this makes it 3, so the segment still holds
            // p.
            if (end <= p) end = p + 1;
            break;
        case Granularity::Sentence:
            while (start > 0 && !(endsSentence(cps[size_t(start - 1)]) || isBreak(cps[size_t(start - 1)]))) --start;
            while (start < p && isSpace(cps[size_t(start)])) ++start;
            // Starts at p so that the scan finds the first end mark or break from there on. In
            // "Hi. Yo." position 0 gives {0, 4}, with the space after the mark, and position 4
            // gives {4, 7}.
            end = p;
            while (end < n && !endsSentence(cps[size_t(end)]) && !isBreak(cps[size_t(end)])) ++end;
            if (end < n) ++end;
            while (end < n && isSpace(cps[size_t(end)])) ++end;
            break;
        case Granularity::Line:
        // Lines and paragraphs are the same here: both run between line feeds, and wrapping on
        // screen plays no part.
        case Granularity::Paragraph:
            while (start > 0 && !isBreak(cps[size_t(start - 1)])) --start;
            end = p;
            while (end < n && !isBreak(cps[size_t(end)])) ++end;
            // Takes in the line break itself; the last line may have none. In "ab\ncd" position 2,
            // the break, gives {0, 3}.
            if (end < n) ++end;
            break;
        }
        return {start, end};
    };
    // The offset just past the last character is allowed, as a caret can stand there. Others
    // outside the text give an empty range whatever where asks for.
    if (offset < 0 || offset > n) return {offset, offset};
    auto at = segment(offset);
    // Steps to the character just before the current segment and takes the segment around it. For
    // words in "ab cd", offset 4 lies in {3, 5}, so position 2 is looked up and gives {0, 3}.
    if (where < 0) return at.first > 0 ? segment(at.first - 1) : std::pair<int, int>{0, 0};
    // The current segment's end is the next one's first position. With nothing left, the result is
    // the empty range at the end of the text.
    if (where > 0) return at.second < n ? segment(at.second) : std::pair<int, int>{n, n};
    // After a final line break the end of the text is a new, empty line, not part of the one
    // before: "ab\n" at 3 gives {3, 3}.
    if (offset == n && n > 0 && g != Granularity::Character && isBreak(cps[size_t(n - 1)])) return {n, n};
    // No character stands at the end, though segment would clamp to the last one; for "abc" at 3 a
    // word is {0, 3} but a character is {3, 3}.
    if (offset == n && g == Granularity::Character) return {n, n};
    return at;
}

TextChange textChange(const std::string &before, const std::string &after) {
    // Comparing code points and not bytes keeps a change from splitting a character: é and è share
    // their first byte but count as one whole character replaced.
    auto a = decode(before), b = decode(after);
    size_t prefix = 0;
    while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
    // The common ending may use only what the common beginning left over. From "aa" to "aaa" the
    // prefix is 2, so the suffix must stay 0; counting the same letters twice would make the
    // unsigned subtractions below wrap.
    size_t suffix = 0;
    while (suffix < a.size() - prefix && suffix < b.size() - prefix && a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) ++suffix;
    TextChange change;
    // From "cat" to "cart" the prefix is 2 and the suffix 1, so start is 2, nothing is removed and
    // "r" is inserted. Equal texts give both lengths 0, with start at the end of the text.
    change.start = int(prefix);
    change.removedLength = int(a.size() - prefix - suffix);
    change.insertedLength = int(b.size() - prefix - suffix);
    // The removed part is cut from the old text and the inserted part from the new one, both at
    // the same start, since everything before it is equal.
    change.removed = textRange(before, change.start, change.start + change.removedLength);
    change.inserted = textRange(after, change.start, change.start + change.insertedLength);
    return change;
}

}  // namespace appkit::accessibility

/*
 * Provides the text services of the program on UTF-8 strings: lengths and cuts in UTF-16 units,
 * trimming, case mapping, comparison, encodings, dates, versions, web links and regular
 * expressions, mostly through ICU. Text is walked by one decoder that reads ill-formed bytes as
 * U+FFFD, so counts, cuts and regex offsets agree with each other. Formatters and matchers carry
 * state while they work, so DateFormatter and Regex keep mutex-guarded pools and lend each call an
 * object of its own. Regex converts its input to UTF-16, matches there and maps the results back
 * to byte offsets, while a replacement list stays in UTF-16 from its first step to its last.
 */
#include "platform/foundation/Text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/coll.h>
#include <unicode/datefmt.h>
#include <unicode/measfmt.h>
#include <unicode/measunit.h>
#include <unicode/measure.h>
#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace foundation {

namespace {

// NSCocoaErrorDomain codes used for text failures.
constexpr long kFileReadInapplicableStringEncodingError = 261;
constexpr long kFileReadUnknownStringEncodingError = 264;
constexpr long kFileWriteInapplicableStringEncodingError = 517;
constexpr long kFormattingError = 2048;

const uint8_t *bytes(std::string_view s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// Length of the leading run of ASCII bytes.
size_t asciiPrefixLength(std::string_view s) {
    // Eight bytes are tested at once through their high bits, then single bytes find the exact
    // end. With ten ASCII letters followed by "é" (12 bytes), one word passes, the byte loop takes
    // over at 8 and stops at 10.
    const uint8_t *p = bytes(s);
    size_t n = s.size(), i = 0;
    while (i + 8 <= n) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w & 0x8080808080808080ull)
            break;
        i += 8;
    }
    while (i < n && p[i] < 0x80)
        ++i;
    return i;
}

// Decodes the code point at i (advancing i); invalid sequences give U+FFFD, one per maximal
// invalid subsequence.
inline char32_t nextCodePoint(std::string_view s, int64_t &i) {
    UChar32 c;
    int64_t length = int64_t(s.size());
    U8_NEXT(bytes(s), i, length, c);
    return c < 0 ? char32_t(0xFFFD) : char32_t(c);
}

// Code points above U+FFFF need a surrogate pair in UTF-16.
inline size_t unitsOf(char32_t c) { return c > 0xFFFF ? 2 : 1; }

// Ill-formed bytes become U+FFFD here too. ICU counts in int32_t, so the size has to fit in one.
icu::UnicodeString toUnicode(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())));
}

std::string toUTF8(const icu::UnicodeString &u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

// An empty name means ICU's current default locale, not the root locale.
icu::Locale localeNamed(const std::string &name) {
    return name.empty() ? icu::Locale::getDefault() : icu::Locale(name.c_str());
}

// Collators are costly to open and not meant to be shared between threads: one per thread,
// locale and flavour.
// The C/POSIX locale names no language; ICU maps it to "en_US_POSIX", whose collation orders by
// code point and so puts every upper-case letter before "a". Such names collate by the root rules,
// which order as users of any language expect.
icu::Locale collationLocale(const std::string &name) {
    icu::Locale locale = localeNamed(name);
    const std::string language = locale.getLanguage();
    const std::string variant = locale.getVariant();
    if (language.empty() || language == "c" || language == "posix" || variant == "POSIX")
        return icu::Locale::getRoot();
    return locale;
}

// The returned pointer belongs to this thread's cache, which drops no entry while the thread runs;
// it must not be handed to another thread. A collator that could not be made is cached as null, so
// collate falls back without trying to open it again. The key is the name as given, so an entry
// for the empty name keeps the default locale it was built with.
icu::Collator *collatorFor(const std::string &locale, bool numeric) {
    thread_local std::map<std::pair<std::string, bool>, std::unique_ptr<icu::Collator>> cache;
    auto key = std::make_pair(locale, numeric);
    auto it = cache.find(key);
    if (it != cache.end())
        return it->second.get();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(collationLocale(locale), status));
    if (U_FAILURE(status) || !c) {
        // ICU functions return at once when handed a failed status, so it is cleared before the
        // root collator is tried.
        status = U_ZERO_ERROR;
        c.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status))
            c.reset();
    }
    if (c) {
        // Secondary strength tells accents apart but not case: "File" equals "file", while
        // "resume" and "résumé" differ.
        c->setStrength(icu::Collator::SECONDARY);
        if (numeric)
            c->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    }
    return cache.emplace(key, std::move(c)).first->second.get();
}

// Orders by the locale's rules and reduces the result to -1, 0 or 1. Without a usable collator, or
// when the comparison fails, the order is that of the case-folded code points.
int collate(std::string_view a, std::string_view b, const std::string &locale, bool numeric) {
    icu::Collator *c = collatorFor(locale, numeric);
    if (!c)
        return text::caseInsensitiveCompare(a, b);
    UErrorCode status = U_ZERO_ERROR;
    UCollationResult r = c->compareUTF8(icu::StringPiece(a.data(), int32_t(a.size())),
                                        icu::StringPiece(b.data(), int32_t(b.size())), status);
    if (U_FAILURE(status))
        return text::caseInsensitiveCompare(a, b);
    return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

std::unique_ptr<icu::TimeZone> timeZoneNamed(const std::string &name) {
    if (name.empty())
        return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault());
    std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(name)));
    // ICU answers an unknown name with its special unknown zone instead of null, so both are
    // checked and replaced by UTC.
    if (!tz || *tz == icu::TimeZone::getUnknown())
        tz.reset(icu::TimeZone::createTimeZone("UTC"));
    return tz;
}

// Lenient decoding: every unassigned or ill-formed input sequence becomes U+FFFD (some ICU
// tables would give U+001A instead).
void substituteReplacementCharacter(const void *, UConverterToUnicodeArgs *args, const char *, int32_t,
                                    UConverterCallbackReason reason, UErrorCode *err) {
    // The converter also calls this when it is reset, closed or cloned. Those reasons come after
    // UCNV_IRREGULAR and carry no input to replace.
    if (reason > UCNV_IRREGULAR)
        return;
    // The error is cleared before writing; left set, it would end the conversion at this sequence.
    static const UChar replacement = 0xFFFD;
    *err = U_ZERO_ERROR;
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, err);
}

// A converter per call: opening one is cheap (the tables are shared and cached by ICU).
struct Converter {
    // Stays null when the name is unknown, so users check both the status and this pointer.
    UConverter *c = nullptr;
    explicit Converter(const std::string &name, UErrorCode &status) { c = ucnv_open(name.c_str(), &status); }
    ~Converter() {
        if (c)
            ucnv_close(c);
    }
};

// The ICU form of a date or time style.
icu::DateFormat::EStyle icuStyle(text::DateStyle style) {
    switch (style) {
    case text::DateStyle::None: return icu::DateFormat::kNone;
    case text::DateStyle::Short: return icu::DateFormat::kShort;
    case text::DateStyle::Medium: return icu::DateFormat::kMedium;
    case text::DateStyle::Long: return icu::DateFormat::kLong;
    case text::DateStyle::Full: return icu::DateFormat::kFull;
    }
    return icu::DateFormat::kNone;
}

}  // namespace

namespace text {

// ---- UTF-16 lengths and cuts -------------------------------------------------------------

size_t utf16Length(std::string_view utf8) {
    // Each ASCII byte is one unit, so only the rest is decoded. "aé😀" is 7 bytes and 1 + 1 + 2 = 4
    // units.
    size_t ascii = asciiPrefixLength(utf8);
    if (ascii == utf8.size())
        return ascii;
    size_t units = ascii;
    int64_t i = int64_t(ascii), n = int64_t(utf8.size());
    while (i < n)
        units += unitsOf(nextCodePoint(utf8, i));
    return units;
}

// Returns the byte offset of the longest prefix that fits in the given units, rounding down so
// that a surrogate pair is never split. In "a😀b", 2 units give offset 1 because the emoji would
// reach 3; 3 units give offset 5. A count beyond the text gives its full size.
size_t utf8OffsetForUTF16(std::string_view utf8, size_t units) {
    size_t ascii = asciiPrefixLength(utf8);
    if (units <= ascii)
        return units;
    size_t count = ascii;
    int64_t i = int64_t(ascii), n = int64_t(utf8.size());
    while (i < n) {
        int64_t start = i;
        size_t next = count + unitsOf(nextCodePoint(utf8, i));
        if (next > units)
            return size_t(start);
        count = next;
    }
    return utf8.size();
}

// The inverse of utf8OffsetForUTF16 for offsets on character boundaries. An offset past the end
// counts as the end. One that falls inside a character cuts it, and the incomplete bytes count as
// U+FFFD: offset 1 in "é" gives 1 unit.
size_t utf16OffsetForUTF8(std::string_view utf8, size_t byteOffset) {
    if (byteOffset > utf8.size())
        byteOffset = utf8.size();
    size_t units = 0;
    int64_t i = 0, n = int64_t(byteOffset);
    std::string_view head = utf8.substr(0, byteOffset);
    while (i < n)
        units += unitsOf(nextCodePoint(head, i));
    return units;
}

std::string prefixUTF16(std::string_view utf8, size_t maxUnits) {
    return std::string(utf8.substr(0, utf8OffsetForUTF16(utf8, maxUnits)));
}

// Drops whole code points from the front until at least the excess is gone, so the result may be
// shorter than maxUnits but not longer. For "a😀b" and 2 units the excess is 4 - 2 = 2; dropping
// "a" gives 1 and the emoji 3, which leaves "b".
std::string suffixUTF16(std::string_view utf8, size_t maxUnits) {
    size_t total = utf16Length(utf8);
    if (total <= maxUnits)
        return std::string(utf8);
    size_t drop = total - maxUnits, dropped = 0;
    int64_t i = 0, n = int64_t(utf8.size());
    while (i < n && dropped < drop)
        dropped += unitsOf(nextCodePoint(utf8, i));
    return std::string(utf8.substr(size_t(i)));
}

// Unlike prefixUTF16 this rounds up: the cut moves forward to the end of the user-visible
// character it falls in, so the result can exceed maxUnits. For "e" plus a combining acute and
// "x", a limit of 1 covers byte 1, which is no boundary, and the cut moves to 3, keeping the
// accent.
std::string prefixComposedUTF16(std::string_view utf8, size_t maxUnits) {
    if (maxUnits == 0)
        return {};
    // The byte offset where the first maxUnits units are covered (after a straddling pair).
    size_t units = 0;
    int64_t i = 0, n = int64_t(utf8.size());
    while (i < n && units < maxUnits)
        units += unitsOf(nextCodePoint(utf8, i));
    if (i >= n)
        return std::string(utf8);
    // A break iterator holds its text and position, so each thread keeps its own and reuses it
    // between calls.
    thread_local std::unique_ptr<icu::BreakIterator> characters;
    UErrorCode status = U_ZERO_ERROR;
    if (!characters)
        characters.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without an iterator the cut stays between code points, though it may separate a letter from
    // its accent.
    if (!characters || U_FAILURE(status))
        return std::string(utf8.substr(0, size_t(i)));
    // Over a UTF-8 UText the iterator counts in bytes, so its positions can be compared with i
    // directly.
    UText ut = UTEXT_INITIALIZER;
    utext_openUTF8(&ut, utf8.data(), int64_t(utf8.size()), &status);
    characters->setText(&ut, status);
    int32_t end = int32_t(i);
    // isBoundary also moves the iterator to the first boundary at or after the offset, which is
    // why current() then holds the end of the character.
    if (U_SUCCESS(status) && !characters->isBoundary(end)) {
        int32_t next = characters->current();
        if (next != icu::BreakIterator::DONE && next > end)
            end = next;
    }
    // Detach the iterator from our buffer before it goes away.
    UText empty = UTEXT_INITIALIZER;
    utext_openUTF8(&empty, "", 0, &status);
    characters->setText(&empty, status);
    utext_close(&empty);
    utext_close(&ut);
    return std::string(utf8.substr(0, size_t(end)));
}

// ---- White space and character classes ---------------------------------------------------

bool isWhitespace(char32_t c) {
    // Within ASCII only space and tab count; line breaks are left to isWhitespaceOrNewline. Beyond
    // it the Unicode space separators count, among them the no-break space U+00A0.
    if (c < 0x80)
        return c == ' ' || c == '\t';
    return u_charType(UChar32(c)) == U_SPACE_SEPARATOR;
}

bool isWhitespaceOrNewline(char32_t c) {
    // The range covers line feed, vertical tab, form feed and carriage return; the others are next
    // line, line separator and paragraph separator, none of which is a space separator.
    return isWhitespace(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Includes format characters as well as controls, so the zero width joiner and the soft hyphen
// count, as do tab and newline.
bool isControl(char32_t c) {
    int8_t t = u_charType(UChar32(c));
    return t == U_CONTROL_CHAR || t == U_FORMAT_CHAR;
}

std::string trim(std::string_view utf8, bool includeNewlines) {
    auto blank = includeNewlines ? isWhitespaceOrNewline : isWhitespace;
    int64_t i = 0, n = int64_t(utf8.size());
    // first == n means that nothing but blanks has been seen so far. For text that is all blank or
    // empty, lastEnd stays 0 and the check after the loop returns an empty string.
    int64_t first = n, lastEnd = 0;
    while (i < n) {
        int64_t start = i;
        char32_t c = nextCodePoint(utf8, i);
        if (!blank(c)) {
            if (first == n)
                first = start;
            // Moves on with each non-blank character, so blanks between words stay and only those
            // after the last one are cut.
            lastEnd = i;
        }
    }
    if (first >= lastEnd)
        return {};
    return std::string(utf8.substr(size_t(first), size_t(lastEnd - first)));
}

// Tabs and line breaks go too, and emoji built with zero width joiners fall apart into their
// members. Ill-formed bytes decode to U+FFFD, which is no control, so they are copied through
// unchanged.
std::string removingControlCharacters(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    int64_t i = 0, n = int64_t(utf8.size());
    while (i < n) {
        int64_t start = i;
        char32_t c = nextCodePoint(utf8, i);
        if (!isControl(c))
            out.append(utf8.substr(size_t(start), size_t(i - start)));
    }
    return out;
}

// ---- Case ---------------------------------------------------------------------------------

std::string foldCase(std::string_view utf8) {
    // For plain ASCII, Unicode folding is just A-Z to a-z, so ICU is not needed.
    if (asciiPrefixLength(utf8) == utf8.size()) {
        std::string out(utf8);
        for (char &ch : out)
            if (ch >= 'A' && ch <= 'Z')
                ch = char(ch - 'A' + 'a');
        return out;
    }
    std::string out;
    out.reserve(utf8.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    // Full folding can change the length: "ß" becomes "ss", so "Straße" and "STRASSE" fold alike.
    // Offsets into folded text therefore do not apply to the original.
    icu::CaseMap::utf8Fold(0, icu::StringPiece(utf8.data(), int32_t(utf8.size())), sink, nullptr, status);
    // On failure the text is returned unfolded, so comparisons still work but respect case.
    return U_SUCCESS(status) ? out : std::string(utf8);
}

namespace {

// Maps letter case: plain ASCII in the root locale without ICU, everything else through ICU's
// case mapping (icuMap is CaseMap::utf8ToLower or utf8ToUpper).
template <class IcuMap>
std::string mapCase(std::string_view utf8, const std::string &locale, char from, char to, IcuMap icuMap) {
    // A named locale goes through ICU even for ASCII, since languages differ there: Turkish
    // lowercases "I" to a dotless "ı".
    if (locale.empty() && asciiPrefixLength(utf8) == utf8.size()) {
        std::string out(utf8);
        for (char &ch : out)
            if (ch >= from && ch <= char(from + 25))
                ch = char(ch - from + to);
        return out;
    }
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    // To ICU "" means the root locale, whereas a null pointer would mean the default one. The
    // result then does not depend on the user's settings.
    icuMap(locale.empty() ? "" : locale.c_str(), 0, icu::StringPiece(utf8.data(), int32_t(utf8.size())), sink,
           nullptr, status);
    return U_SUCCESS(status) ? out : std::string(utf8);
}

}  // namespace

std::string lowercase(std::string_view utf8, const std::string &locale) {
    // The ICU function is overloaded and cannot be passed by name; inside the lambda the argument
    // types select the form that writes to a sink.
    return mapCase(utf8, locale, 'A', 'a', [](auto &&...a) { icu::CaseMap::utf8ToLower(a...); });
}

std::string uppercase(std::string_view utf8, const std::string &locale) {
    return mapCase(utf8, locale, 'a', 'A', [](auto &&...a) { icu::CaseMap::utf8ToUpper(a...); });
}

// Folds both sides in full on each call and reduces the result to -1, 0 or 1. It takes no account
// of language, so the order is the same for every user.
int caseInsensitiveCompare(std::string_view a, std::string_view b) {
    // UTF-8 byte order is code point order.
    int r = foldCase(a).compare(foldCase(b));
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// Digits compare one by one, so "file10" comes before "file2".
int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b, const std::string &locale) {
    return collate(a, b, locale, false);
}

// Runs of digits compare as numbers, so "file2" comes before "file10".
int localizedStandardCompare(std::string_view a, std::string_view b, const std::string &locale) {
    return collate(a, b, locale, true);
}

bool containsCaseInsensitive(std::string_view haystack, std::string_view needle) {
    // An empty needle is reported as not contained, although find would locate it at 0.
    // hasPrefixCaseInsensitive treats an empty prefix the same way.
    if (needle.empty())
        return false;
    return foldCase(haystack).find(foldCase(needle)) != std::string::npos;
}

bool hasPrefixCaseInsensitive(std::string_view s, std::string_view prefix) {
    if (prefix.empty())
        return false;
    std::string fs = foldCase(s), fp = foldCase(prefix);
    // When s is shorter than the prefix, compare takes what there is and finds it unequal.
    return fs.compare(0, fp.size(), fp) == 0;
}

// ---- UTF-8 validity and encodings ------------------------------------------------------

bool isValidUTF8(std::string_view s) {
    size_t ascii = asciiPrefixLength(s);
    int64_t i = int64_t(ascii), n = int64_t(s.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(bytes(s), i, n, c);
        // The test is for the negative value U8_NEXT gives on an ill-formed sequence, so a
        // correctly encoded U+FFFD in the text is still valid.
        if (c < 0)
            return false;
    }
    return true;
}

// Well-formed text comes back unchanged. Otherwise each maximal ill-formed sequence becomes the
// three bytes of U+FFFD and the rest is copied as it is: "a", 0xFF, "b" grows from 3 bytes to 5.
std::string repairUTF8(std::string_view s) {
    if (isValidUTF8(s))
        return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    int64_t i = 0, n = int64_t(s.size());
    while (i < n) {
        int64_t start = i;
        UChar32 c;
        U8_NEXT(bytes(s), i, n, c);
        if (c < 0)
            out.append("\xEF\xBF\xBD");
        else
            out.append(s.substr(size_t(start), size_t(i - start)));
    }
    return out;
}

// Converts bytes in a named encoding to UTF-8. Strict mode returns an error at the first sequence
// that cannot be read, lenient mode puts U+FFFD in its place, and an unknown encoding name fails
// in both.
Expected<std::string> decode(std::string_view input, const std::string &encoding, bool strict) {
    UErrorCode status = U_ZERO_ERROR;
    Converter conv(encoding, status);
    if (U_FAILURE(status) || !conv.c)
        return Error::make(kCocoaErrorDomain, kFileReadUnknownStringEncodingError,
                           "The text encoding \"" + encoding + "\" is not supported.");
    ucnv_setToUCallBack(conv.c, strict ? UCNV_TO_U_CALLBACK_STOP : substituteReplacementCharacter, nullptr,
                        nullptr, nullptr, &status);
    // Worst case: one UTF-16 unit per input byte, plus one for a flushed partial sequence.
    std::vector<UChar> buffer(input.size() + 2);
    int32_t length = ucnv_toUChars(conv.c, buffer.data(), int32_t(buffer.size()), input.data(),
                                   int32_t(input.size()), &status);
    // ICU reports the full length it needs even when the buffer is too small, so one retry with
    // that size plus a terminator is enough.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        buffer.resize(size_t(length) + 1);
        status = U_ZERO_ERROR;
        ucnv_resetToUnicode(conv.c);
        length = ucnv_toUChars(conv.c, buffer.data(), int32_t(buffer.size()), input.data(), int32_t(input.size()),
                               &status);
    }
    if (U_FAILURE(status))
        return Error::make(kCocoaErrorDomain, kFileReadInapplicableStringEncodingError,
                           "The text is not valid " + encoding + " (" + u_errorName(status) + ").");
    std::string out;
    // This form of UnicodeString only refers to the buffer and makes no copy, so the buffer has to
    // stay alive and unchanged until the UTF-8 is written.
    icu::UnicodeString(false, buffer.data(), length).toUTF8String(out);
    return out;
}

// Converts UTF-8 to a named encoding. Strict mode fails on a character the encoding lacks, while
// lenient mode keeps the substitution a newly opened ICU converter uses.
Expected<std::string> encode(std::string_view utf8, const std::string &encoding, bool strict) {
    UErrorCode status = U_ZERO_ERROR;
    Converter conv(encoding, status);
    if (U_FAILURE(status) || !conv.c)
        return Error::make(kCocoaErrorDomain, kFileReadUnknownStringEncodingError,
                           "The text encoding \"" + encoding + "\" is not supported.");
    if (strict) {
        // Checked before the conversion because toUnicode would turn bad bytes into U+FFFD, which
        // a Unicode encoding can represent, and the error would then go unnoticed.
        if (!isValidUTF8(utf8))
            return Error::make(kCocoaErrorDomain, kFileWriteInapplicableStringEncodingError,
                               "The text is not valid UTF-8.");
        ucnv_setFromUCallBack(conv.c, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    }
    icu::UnicodeString u = toUnicode(utf8);
    // The converter states its largest output per UTF-16 unit, and the 16 spare bytes leave room
    // for extras such as a byte order mark. Ten units at 3 bytes each give 46.
    int32_t capacity = u.length() * ucnv_getMaxCharSize(conv.c) + 16;
    std::string out(size_t(capacity), '\0');
    int32_t length = ucnv_fromUChars(conv.c, out.data(), capacity, u.getBuffer(), u.length(), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(size_t(length) + 1, '\0');
        status = U_ZERO_ERROR;
        ucnv_resetFromUnicode(conv.c);
        length = ucnv_fromUChars(conv.c, out.data(), int32_t(out.size()), u.getBuffer(), u.length(), &status);
    }
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING)
        return Error::make(kCocoaErrorDomain, kFileWriteInapplicableStringEncodingError,
                           "The text cannot be represented in " + encoding + " (" + u_errorName(status) + ").");
    // The buffer was sized for the worst case and filled with nulls, so it is cut to the bytes
    // actually written.
    out.resize(size_t(length));
    return out;
}

std::string formatDate(const Date &date, const std::string &pattern, const std::string &locale,
                       const std::string &timeZone) {
    // Builds a formatter for this one call. Code that formats many dates with one pattern does
    // better to keep a DateFormatter.
    return DateFormatter(pattern, locale, timeZone).format(date);
}

// The date matters because it decides whether daylight saving applies. ICU gives both parts in
// milliseconds: one hour of standard offset plus one of daylight saving is 7200000 / 1000 = 7200
// seconds. Returns 0 when the offset cannot be determined.
long gmtOffsetSeconds(const Date &date, const std::string &timeZone) {
    auto tz = timeZoneNamed(timeZone);
    int32_t raw = 0, dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    tz->getOffset(UDate(date.secondsSince1970 * 1000.0), false, raw, dst, status);
    if (U_FAILURE(status))
        return 0;
    return long(raw + dst) / 1000;
}

std::string formatDate(const Date &date, DateStyle dateStyle, DateStyle timeStyle, const std::string &locale,
                       const std::string &timeZone) {
    std::unique_ptr<icu::DateFormat> f(
        icu::DateFormat::createDateTimeInstance(icuStyle(dateStyle), icuStyle(timeStyle), localeNamed(locale)));
    if (!f)
        return {};
    // The format takes ownership of the zone, hence the release().
    f->adoptTimeZone(timeZoneNamed(timeZone).release());
    icu::UnicodeString out;
    // Adding 0.5 before floor rounds to the nearest millisecond, before 1970 as well: 1000.9999
    // becomes 1001 and -1.7 becomes -2.
    f->format(UDate(std::floor(date.secondsSince1970 * 1000.0 + 0.5)), out);
    return toUTF8(out);
}

// Writes the count with its unit spelled out and in the right plural, such as "3 hours" in
// English. If ICU fails at any step, the bare number is returned.
std::string formatHours(long long hours, const std::string &locale) {
    UErrorCode status = U_ZERO_ERROR;
    icu::MeasureFormat format(localeNamed(locale), UMEASFMT_WIDTH_WIDE, status);
    if (U_FAILURE(status))
        return std::to_string(hours);
    icu::Measure measure(icu::Formattable(int64_t(hours)), icu::MeasureUnit::createHour(status), status);
    if (U_FAILURE(status))
        return std::to_string(hours);
    icu::UnicodeString out;
    icu::FieldPosition position(icu::FieldPosition::DONT_CARE);
    format.formatMeasures(&measure, 1, out, position, status);
    return U_FAILURE(status) ? std::to_string(hours) : toUTF8(out);
}

void refreshLocalTimeZone() {
    ::tzset();
    // ICU keeps a default zone of its own that tzset does not touch, so it is detected again and
    // replaced. A DateFormatter built earlier keeps the zone it was given at construction.
    icu::TimeZone::adoptDefault(icu::TimeZone::detectHostTimeZone());
}

namespace {

// The numeric components of a version text; empty when it does not start with a digit.
std::vector<unsigned long long> versionComponents(std::string_view text) {
    std::vector<unsigned long long> components;
    size_t i = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        unsigned long long value = 0;
        // A component too large for 64 bits sticks at the highest value instead of wrapping. The
        // bound guarantees that value * 10 + 9 still fits, and the highest value itself lies above
        // the bound, so further digits leave it there.
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
            value = value > (~0ull - 9) / 10 ? ~0ull : value * 10 + unsigned(text[i] - '0');
        components.push_back(value);
        // Skip a suffix such as "-beta" up to the next dot.
        while (i < text.size() && text[i] != '.') ++i;
        // Steps over the dot. "1.2-beta.3" gives 1, 2, 3, while "1.x.3" gives just 1 because the
        // loop ends at a part without a leading digit.
        if (i < text.size()) ++i;
    }
    return components;
}

}  // namespace

// Compares component by component as numbers, so "1.10" is newer than "1.9". Missing components
// count as 0, which makes "1.2" equal to "1.2.0", and suffixes are ignored, so "1.2-beta" equals
// "1.2". There is no answer when either text does not begin with a digit.
std::optional<int> compareVersions(std::string_view a, std::string_view b) {
    const auto left = versionComponents(a);
    const auto right = versionComponents(b);
    if (left.empty() || right.empty()) return std::nullopt;
    for (size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        const auto x = i < left.size() ? left[i] : 0;
        const auto y = i < right.size() ? right[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// Finds http and https addresses and reports each with its byte range in utf8. Only the end of a
// match is ever trimmed, so the location of the match remains that of the link.
std::vector<TextLink> detectWebLinks(std::string_view utf8) {
    // Compiled once, on the first call. The lookbehind rejects a scheme glued to a preceding
    // letter or digit.
    static const auto candidates =
        Regex::compile(R"((?<![\p{L}\p{N}])https?://[^\s<>"'`]+)", RegexCaseInsensitive);
    std::vector<TextLink> links;
    if (!candidates) return links;
    for (const RegexMatch &m : candidates->allMatches(utf8)) {
        std::string url(utf8.substr(m.ranges[0].location, m.ranges[0].length));
        // Trailing punctuation belongs to the sentence, a closing bracket to an opening one
        // before the address, unless the address itself opened it.
        for (bool trimmed = true; trimmed && !url.empty();) {
            const char last = url.back();
            trimmed = std::string_view(".,;:!?").find(last) != std::string_view::npos;
            for (auto [open, close] : {std::pair{'(', ')'}, std::pair{'[', ']'}, std::pair{'{', '}'}})
                if (last == close && std::count(url.begin(), url.end(), open) < std::count(url.begin(), url.end(), close))
                    trimmed = true;
            if (trimmed) url.pop_back();
        }
        // "://" is certain to be found, since the pattern requires it and "/" is never trimmed. An
        // address with nothing left after it, or no host before the path, query or fragment, is
        // skipped.
        const size_t hostStart = url.find("://") + 3;
        if (hostStart >= url.size() || url[hostStart] == '/' || url[hostStart] == '?' || url[hostStart] == '#') continue;
        // Braced values are evaluated left to right, so the size is read before the string is
        // moved away.
        links.push_back({m.ranges[0].location, url.size(), std::move(url)});
    }
    return links;
}

}  // namespace text

// ---- DateFormatter ---------------------------------------------------------------------------

struct DateFormatter::Impl {
    std::string pattern;
    std::unique_ptr<icu::SimpleDateFormat> prototype;  // never used directly; cloned per user
    std::mutex mutex;
    std::vector<std::unique_ptr<icu::SimpleDateFormat>> pool;

    // A formatter for the calling thread's exclusive use; give it back with release().
    std::unique_ptr<icu::SimpleDateFormat> acquire() {
        {
            std::lock_guard lock(mutex);
            if (!pool.empty()) {
                auto f = std::move(pool.back());
                pool.pop_back();
                return f;
            }
        }
        // Cloning happens outside the lock, which is possible because the prototype is not changed
        // after construction. Without a prototype the result is null, the sign of a formatter that
        // could not be built.
        return prototype ? std::unique_ptr<icu::SimpleDateFormat>(prototype->clone()) : nullptr;
    }
    void release(std::unique_ptr<icu::SimpleDateFormat> f) {
        if (!f)
            return;
        std::lock_guard lock(mutex);
        // At most 16 idle clones are kept; one returned beyond that is destroyed.
        if (pool.size() < 16)
            pool.push_back(std::move(f));
    }
};

// A pattern or locale that ICU rejects does not throw. The prototype stays empty, so format
// returns an empty string and parse returns nothing, while pattern() still gives the text passed
// in.
DateFormatter::DateFormatter(const std::string &pattern, const std::string &locale, const std::string &timeZone)
    : impl_(std::make_unique<Impl>()) {
    impl_->pattern = pattern;
    UErrorCode status = U_ZERO_ERROR;
    auto f = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString::fromUTF8(pattern), localeNamed(locale),
                                                     status);
    if (U_FAILURE(status))
        return;
    f->adoptTimeZone(timeZoneNamed(timeZone).release());
    // Applies to parsing: a date such as 31 February is refused instead of rolling over into
    // March.
    f->setLenient(false);
    impl_->prototype = std::move(f);
}

DateFormatter::DateFormatter(text::DateStyle dateStyle, text::DateStyle timeStyle, const std::string &locale,
                             const std::string &timeZone)
    : impl_(std::make_unique<Impl>()) {
    std::unique_ptr<icu::DateFormat> made(icu::DateFormat::createDateTimeInstance(
        icuStyle(dateStyle), icuStyle(timeStyle), localeNamed(locale)));
    // ICU's style formats are pattern formats; anything else leaves the formatter empty.
    auto *simple = dynamic_cast<icu::SimpleDateFormat *>(made.get());
    if (!simple)
        return;
    // simple points to the same object, so made has to let go before f takes ownership, or it
    // would be deleted twice.
    made.release();
    std::unique_ptr<icu::SimpleDateFormat> f(simple);
    f->adoptTimeZone(timeZoneNamed(timeZone).release());
    f->setLenient(false);
    icu::UnicodeString pattern;
    // Reads back the pattern ICU chose for the styles and locale, so that pattern() works for this
    // constructor as well.
    f->toPattern(pattern);
    impl_->pattern = toUTF8(pattern);
    impl_->prototype = std::move(f);
}

DateFormatter::~DateFormatter() = default;

const std::string &DateFormatter::pattern() const { return impl_->pattern; }

std::string DateFormatter::format(const Date &date) const {
    auto f = impl_->acquire();
    if (!f)
        return {};
    icu::UnicodeString out;
    // Rounded to the millisecond, so a date made from whole milliseconds never prints one less.
    f->format(UDate(std::floor(date.secondsSince1970 * 1000.0 + 0.5)), out);
    impl_->release(std::move(f));
    return toUTF8(out);
}

// Accepts the text only when it matches the pattern from start to end. The borrowed clone goes
// back to the pool before the result is judged, so a failed parse does not lose it.
std::optional<Date> DateFormatter::parse(std::string_view text) const {
    auto f = impl_->acquire();
    if (!f)
        return std::nullopt;
    icu::UnicodeString u = toUnicode(text);
    icu::ParsePosition pos(0);
    UDate d = f->parse(u, pos);
    impl_->release(std::move(f));
    // ICU stops quietly where the pattern ends, so leftover text shows only in the index, which is
    // compared with the UTF-16 length.
    if (pos.getErrorIndex() >= 0 || pos.getIndex() != u.length())
        return std::nullopt;
    // ICU dates count milliseconds, Date counts seconds.
    return Date{d / 1000.0};
}

// ---- Regex ----------------------------------------------------------------------------------
//
// Matching runs on UTF-16: ICU's matcher is about twice as fast on UTF-16 text as on a UTF-8
// UText, which outweighs one conversion in and (only when something matched) one out.

struct Regex::Impl {
    std::string pattern;
    unsigned options = 0;
    std::unique_ptr<icu::RegexPattern> compiled;
    size_t groups = 0;
    mutable std::mutex mutex;
    mutable std::vector<std::unique_ptr<icu::RegexMatcher>> pool;
};

namespace {

// A matcher borrowed from the expression's pool and reset to text, which must outlive the lease.
class Lease {
public:
    Lease(const Regex::Impl &impl, const icu::UnicodeString &text) : impl_(impl) {
        {
            // The lock covers only taking a matcher out. Creating one and resetting it to the text
            // happen afterwards, so other threads do not wait for that.
            std::lock_guard lock(impl.mutex);
            if (!impl.pool.empty()) {
                m_ = std::move(impl.pool.back());
                impl.pool.pop_back();
            }
        }
        UErrorCode status = U_ZERO_ERROR;
        if (!m_)
            m_.reset(impl.compiled->matcher(status));
        // A failed creation leaves the lease empty. It then tests false, and callers must check
        // that before using the arrow.
        if (U_FAILURE(status))
            m_.reset();
        if (m_)
            m_->reset(text);
    }
    ~Lease() {
        if (!m_)
            return;
        // The pooled matcher still refers to the caller's text; it is never read again before
        // the next reset() replaces it.
        std::lock_guard lock(impl_.mutex);
        // At most 64 idle matchers are kept; any beyond that are destroyed with their lease.
        if (impl_.pool.size() < 64)
            impl_.pool.push_back(std::move(m_));
    }
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;
    icu::RegexMatcher *operator->() const { return m_.get(); }
    explicit operator bool() const { return m_ != nullptr; }

private:
    const Regex::Impl &impl_;
    std::unique_ptr<icu::RegexMatcher> m_;
};

// The UTF-16 form of text; invalid UTF-8 reads as U+FFFD per maximal invalid subsequence.
icu::UnicodeString utf16Of(std::string_view text) {
    if (asciiPrefixLength(text) != text.size())
        return toUnicode(text);
    // ASCII widens unit for unit.
    icu::UnicodeString u;
    int32_t n = int32_t(text.size());
    // getBuffer hands out the string's own storage for writing, and the string may not be used
    // until releaseBuffer sets its length. Null means that the memory could not be had.
    UChar *buffer = u.getBuffer(n);
    if (!buffer)
        return toUnicode(text);
    for (int32_t i = 0; i < n; ++i)
        buffer[i] = UChar(uint8_t(text[size_t(i)]));
    u.releaseBuffer(n);
    return u;
}

// Maps UTF-16 indexes of a converted text back to byte offsets of the original UTF-8, walking
// forward from the last answer (match positions mostly increase). The walk decodes exactly as the
// conversion did, one U+FFFD per maximal invalid subsequence, so offsets stay in the original.
class OffsetMap {
public:
    explicit OffsetMap(std::string_view utf8) : utf8_(utf8), identity_(asciiPrefixLength(utf8) == utf8.size()) {}
    size_t operator()(int32_t index) {
        // In pure ASCII a unit is a byte, so the index is already the offset.
        if (identity_)
            return size_t(index);
        // Walking backwards is not possible, so an earlier index starts again from the beginning.
        // That happens within one match: after the whole match's end at 9, a first group starting
        // at 2 lies behind.
        if (size_t(index) < u16_) {
            u16_ = 0;
            u8_ = 0;
        }
        // For "é1", index 1 is reached after one step with u8_ at 2, the byte offset of "1".
        while (u16_ < size_t(index) && u8_ < int64_t(utf8_.size()))
            u16_ += unitsOf(nextCodePoint(utf8_, u8_));
        return size_t(u8_);
    }

private:
    std::string_view utf8_;
    bool identity_;
    size_t u16_ = 0;
    int64_t u8_ = 0;
};

// Range 0 is the whole match and range g is capture group g, all as byte offsets into the original
// text. Groups that took no part in the match have a start of -1 and keep their default range.
RegexMatch currentMatch(const Lease &m, size_t groups, OffsetMap &map) {
    RegexMatch match;
    match.ranges.resize(groups + 1);
    for (size_t g = 0; g <= groups; ++g) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t s = m->start(int32_t(g), status);
        int32_t e = m->end(int32_t(g), status);
        if (U_SUCCESS(status) && s >= 0) {
            size_t s8 = map(s);
            size_t e8 = map(e);
            match.ranges[g] = {s8, e8 - s8};
        }
    }
    return match;
}

// A replacement template split into literal text and group references.
struct TemplatePart {
    icu::UnicodeString literal;
    int32_t group = -1;  // >= 0: the text of that group
};

// Reads "\x" as a literal x, "$1" as a numbered group and "${name}" as a named one. Pending
// literal text is flushed before each group, so the parts stay in template order. A reference to a
// group that does not exist adds nothing to the replacement.
std::vector<TemplatePart> parseTemplate(std::string_view templ, const Regex::Impl &impl) {
    std::vector<TemplatePart> parts;
    std::string literal;
    auto flush = [&] {
        if (!literal.empty())
            parts.push_back({toUnicode(literal), -1});
        literal.clear();
    };
    for (size_t i = 0; i < templ.size(); ++i) {
        char ch = templ[i];
        if (ch == '\\' && i + 1 < templ.size()) {
            // Takes one byte. If that starts a longer character, the remaining bytes follow as
            // ordinary literals and the character stays whole. A backslash at the very end of the
            // template is kept as itself.
            literal.push_back(templ[++i]);
        } else if (ch == '$' && i + 1 < templ.size() && templ[i + 1] >= '0' && templ[i + 1] <= '9') {
            // The first digit always counts; further digits while the number stays a valid group.
            size_t group = size_t(templ[++i] - '0');
            while (i + 1 < templ.size() && templ[i + 1] >= '0' && templ[i + 1] <= '9') {
                size_t next = group * 10 + size_t(templ[i + 1] - '0');
                // With one group, "$12" means group 1 followed by a literal "2"; with twelve
                // groups it means group 12.
                if (next > impl.groups)
                    break;
                group = next;
                ++i;
            }
            flush();
            if (group <= impl.groups)
                parts.push_back({{}, int32_t(group)});
        } else if (ch == '$' && i + 1 < templ.size() && templ[i + 1] == '{') {
            size_t close = templ.find('}', i + 2);
            if (close == std::string_view::npos) {
                // Without a closing brace the "$" is plain text, and the "{" and what follows are
                // read as usual.
                literal.push_back(ch);
                continue;
            }
            std::string_view name = templ.substr(i + 2, close - i - 2);
            UErrorCode status = U_ZERO_ERROR;
            int32_t g = impl.compiled->groupNumberFromName(name.data(), int32_t(name.size()), status);
            flush();
            if (U_SUCCESS(status))
                parts.push_back({{}, g});
            // Continues at the brace, which the loop's own increment then passes.
            i = close;
        } else {
            literal.push_back(ch);
        }
    }
    flush();
    return parts;
}

// Replaces every match in input; returns the count (out is untouched when it is 0).
size_t replaceUTF16(const Regex::Impl &impl, const icu::UnicodeString &input,
                    const std::vector<TemplatePart> &parts, icu::UnicodeString &out) {
    Lease m(impl, input);
    if (!m)
        return 0;
    size_t count = 0;
    // The end of the last match in input. What lies between it and the next match is copied over
    // unchanged. Replacing digits by "#" in "a1b2" appends "a", "#", "b", "#", and the tail after
    // position 4 is empty.
    int32_t copied = 0;
    while (m->find()) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t s = m->start(status);
        int32_t e = m->end(status);
        if (U_FAILURE(status))
            break;
        // Cleared only once a match is certain. A caller may pass a string that still holds older
        // text, as RegexReplacementList::apply does.
        if (count == 0)
            out.remove();
        out.append(input, copied, s - copied);
        for (const TemplatePart &p : parts) {
            if (p.group < 0) {
                out.append(p.literal);
                continue;
            }
            int32_t gs = m->start(p.group, status);
            int32_t ge = m->end(p.group, status);
            // A group that took no part in the match has start -1 and contributes nothing.
            if (U_SUCCESS(status) && gs >= 0 && ge >= gs)
                out.append(input, gs, ge - gs);
            // A failure on one group must not carry over, since ICU would then ignore the calls
            // for the next.
            status = U_ZERO_ERROR;
        }
        copied = e;
        ++count;
    }
    if (count)
        out.append(input, copied, input.length() - copied);
    return count;
}

// Translates each option bit by itself, so options combine freely and bits without a counterpart
// here are ignored.
uint32_t icuFlags(unsigned options) {
    uint32_t f = 0;
    if (options & RegexCaseInsensitive)
        f |= UREGEX_CASE_INSENSITIVE;
    if (options & RegexAllowCommentsAndWhitespace)
        f |= UREGEX_COMMENTS;
    if (options & RegexIgnoreMetacharacters)
        f |= UREGEX_LITERAL;
    if (options & RegexDotMatchesLineSeparators)
        f |= UREGEX_DOTALL;
    if (options & RegexAnchorsMatchLines)
        f |= UREGEX_MULTILINE;
    if (options & RegexUseUnixLineSeparators)
        f |= UREGEX_UNIX_LINES;
    if (options & RegexUseUnicodeWordBoundaries)
        f |= UREGEX_UWORD;
    return f;
}

}  // namespace

// text must be the one that was searched, since the ranges are byte offsets into it. A group
// number out of range or a group that did not match gives an empty string.
std::string RegexMatch::group(std::string_view text, size_t n) const {
    if (n >= ranges.size() || !ranges[n].found() || ranges[n].location > text.size())
        return {};
    return std::string(text.substr(ranges[n].location, ranges[n].length));
}

// A pattern ICU cannot compile is returned as an error with ICU's name for the problem and the
// position it reports.
Expected<Regex> Regex::compile(std::string_view pattern, unsigned options) {
    auto impl = std::make_shared<Impl>();
    impl->pattern = std::string(pattern);
    impl->options = options;
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    impl->compiled.reset(icu::RegexPattern::compile(toUnicode(pattern), icuFlags(options), parseError, status));
    if (U_FAILURE(status) || !impl->compiled)
        return Error::make(kCocoaErrorDomain, kFormattingError,
                           "The value \"" + impl->pattern + "\" is invalid: " + u_errorName(status) +
                               " at offset " + std::to_string(parseError.offset) + ".");
    // The group count is a matcher's property; that first matcher seeds the pool.
    std::unique_ptr<icu::RegexMatcher> first(impl->compiled->matcher(status));
    if (U_FAILURE(status) || !first)
        return Error::make(kCocoaErrorDomain, kFormattingError,
                           "The value \"" + impl->pattern + "\" is invalid: " + u_errorName(status) + ".");
    impl->groups = size_t(first->groupCount());
    impl->pool.push_back(std::move(first));
    // The Impl is handed over as const and shared, so copies of a Regex use the same compiled
    // pattern and the same pool of matchers.
    return Regex(std::shared_ptr<const Impl>(std::move(impl)));
}

const std::string &Regex::pattern() const {
    // The method returns a reference, so an expression without a pattern needs a string that
    // outlives the call.
    static const std::string empty;
    return impl_ ? impl_->pattern : empty;
}

unsigned Regex::options() const { return impl_ ? impl_->options : 0; }

size_t Regex::numberOfCaptureGroups() const { return impl_ ? impl_->groups : 0; }

bool Regex::search(std::string_view text) const {
    if (!impl_)
        return false;
    icu::UnicodeString u = utf16Of(text);
    // The matcher refers to u and does not copy it. Declared after u, the lease ends first and
    // returns the matcher while u still exists. The other search methods rely on the same order.
    Lease m(*impl_, u);
    return m && m->find();
}

bool Regex::matchesEntirely(std::string_view text) const {
    if (!impl_)
        return false;
    icu::UnicodeString u = utf16Of(text);
    Lease m(*impl_, u);
    UErrorCode status = U_ZERO_ERROR;
    // matches() asks for the whole text, unlike find(), which is content with any part of it.
    return m && m->matches(status) && U_SUCCESS(status);
}

std::optional<RegexMatch> Regex::firstMatch(std::string_view text) const {
    if (!impl_)
        return std::nullopt;
    icu::UnicodeString u = utf16Of(text);
    Lease m(*impl_, u);
    if (!m || !m->find())
        return std::nullopt;
    OffsetMap map(text);
    return currentMatch(m, impl_->groups, map);
}

std::vector<RegexMatch> Regex::allMatches(std::string_view text) const {
    std::vector<RegexMatch> out;
    if (!impl_)
        return out;
    icu::UnicodeString u = utf16Of(text);
    Lease m(*impl_, u);
    // One map serves all matches, so later ones continue the walk instead of decoding the text
    // from the start each time.
    OffsetMap map(text);
    while (m && m->find())
        out.push_back(currentMatch(m, impl_->groups, map));
    return out;
}

// Only counts, so the positions are not mapped back to bytes.
size_t Regex::numberOfMatches(std::string_view text) const {
    if (!impl_)
        return 0;
    icu::UnicodeString u = utf16Of(text);
    Lease m(*impl_, u);
    size_t n = 0;
    while (m && m->find())
        ++n;
    return n;
}

std::string Regex::replaceAll(std::string_view text, std::string_view templ) const {
    std::string out(text);
    replaceAllInPlace(out, templ);
    return out;
}

// Returns the number of replacements. Without a match the text keeps its exact bytes; after one it
// is rewritten from UTF-16, so ill-formed bytes outside the matches come out as U+FFFD too.
size_t Regex::replaceAllInPlace(std::string &text, std::string_view templ) const {
    if (!impl_)
        return 0;
    icu::UnicodeString u = utf16Of(text), out;
    size_t count = replaceUTF16(*impl_, u, parseTemplate(templ, *impl_), out);
    if (count) {
        text.clear();
        out.toUTF8String(text);
    }
    return count;
}

// ---- RegexReplacementList -------------------------------------------------------------------

struct RegexReplacementList::Step {
    Regex regex;
    std::vector<TemplatePart> parts;
};

// These are defined here because the list owns its steps through unique_ptr, and destroying one
// needs the complete Step type.
RegexReplacementList::RegexReplacementList() = default;
RegexReplacementList::~RegexReplacementList() = default;
RegexReplacementList::RegexReplacementList(RegexReplacementList &&) noexcept = default;
RegexReplacementList &RegexReplacementList::operator=(RegexReplacementList &&) noexcept = default;

void RegexReplacementList::add(const Regex &regex, std::string_view templ) {
    // An invalid expression is left out without a report, so size() counts only the rules that
    // will run.
    if (!regex.isValid())
        return;
    steps_.push_back(std::make_unique<Step>(Step{regex, parseTemplate(templ, *regex.impl_)}));
}

size_t RegexReplacementList::size() const { return steps_.size(); }

// Runs the steps in the order they were added, each on the result of the one before: "a" to "b"
// followed by "b" to "c" turns "a" into "c". The text is converted to UTF-16 once and back at most
// once, whatever the number of steps.
std::string RegexReplacementList::apply(std::string_view text) const {
    icu::UnicodeString current = utf16Of(text), next;
    bool changed = false;
    for (const auto &step : steps_) {
        if (replaceUTF16(*step->regex.impl_, current, step->parts, next)) {
            // After the swap, next holds the previous text, and its storage is used again by the
            // next step that matches.
            current.swap(next);
            changed = true;
        }
    }
    // With no replacement the original is returned without converting back. Ill-formed bytes are
    // repaired all the same, so the result is valid UTF-8 either way.
    if (!changed)
        return text::isValidUTF8(text) ? std::string(text) : text::repairUTF8(text);
    return toUTF8(current);
}

std::string Regex::escapedPattern(std::string_view text) {
    static constexpr std::string_view meta = "\\*?+[](){}^$|./-#&~ \t\n\r";
    std::string out;
    out.reserve(text.size() * 2);
    for (char ch : text) {
        if (meta.find(ch) != std::string_view::npos) {
            switch (ch) {
            // The continue goes to the next character of the for loop, so the raw tab or line
            // break is not added after its escape. The default case falls through to the push_back
            // below.
            case '\t': out += "\\t"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            default: out.push_back('\\');
            }
        }
        out.push_back(ch);
    }
    return out;
}

// Makes text stand for itself in a template. Only "\" and "$" start something in parseTemplate, so
// "$5" becomes "\$5" and is read back as a literal "$5"; a brace has no meaning without a "$"
// before it.
std::string Regex::escapedTemplate(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 4);
    for (char ch : text) {
        if (ch == '\\' || ch == '$')
            out.push_back('\\');
        out.push_back(ch);
    }
    return out;
}

}  // namespace foundation

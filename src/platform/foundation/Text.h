#pragma once
// Text helpers over UTF-8 std::string, backed by ICU: UTF-16 lengths and cuts, Unicode white
// space, case-insensitive and localised comparison, compiled regular expressions, date
// formatting with patterns, and text-encoding conversion.
//
// Offsets and lengths are in UTF-8 bytes unless a name says UTF16. Invalid UTF-8 input never
// crashes: it reads as U+FFFD per maximal invalid subsequence.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Lifetime.h"
#include "platform/foundation/Value.h"

namespace foundation {

namespace text {

// ---- UTF-16 lengths and cuts -------------------------------------------------------------

// The number of UTF-16 code units that utf8 occupies.
size_t utf16Length(std::string_view utf8);
// The UTF-8 byte offset of UTF-16 unit offset units (clamped to the end; an offset that falls
// inside a surrogate pair moves back to the start of the pair).
size_t utf8OffsetForUTF16(std::string_view utf8, size_t units);
// The UTF-16 unit offset of a UTF-8 byte offset (clamped to the end).
size_t utf16OffsetForUTF8(std::string_view utf8, size_t byteOffset);
// The longest prefix of at most maxUnits UTF-16 units; never splits a surrogate pair (a pair
// that would straddle the limit is left out whole).
std::string prefixUTF16(std::string_view utf8, size_t maxUnits);
// The longest suffix of at most maxUnits UTF-16 units; never splits a surrogate pair.
std::string suffixUTF16(std::string_view utf8, size_t maxUnits);
// The whole user-perceived characters (extended grapheme clusters) that cover the first
// maxUnits UTF-16 units; may run past maxUnits to finish the last character.
std::string prefixComposedUTF16(std::string_view utf8, size_t maxUnits);

// ---- White space and character classes ---------------------------------------------------

// True for Unicode space separators (Zs) and horizontal tab.
bool isWhitespace(char32_t c);
// isWhitespace, plus line and paragraph breaks (LF, VT, FF, CR, NEL, U+2028, U+2029).
bool isWhitespaceOrNewline(char32_t c);
// True for control and format characters (general categories Cc and Cf).
bool isControl(char32_t c);
// Removes white space (and line breaks when includeNewlines) from both ends.
std::string trim(std::string_view utf8, bool includeNewlines = true);
// Removes every control and format character (Cc, Cf).
std::string removingControlCharacters(std::string_view utf8);

// ---- Case ---------------------------------------------------------------------------------

// Full Unicode case folding ("Straße" -> "strasse").
std::string foldCase(std::string_view utf8);
// Lower / upper case under locale ("" is the root locale: no Turkish dotless i surprises).
std::string lowercase(std::string_view utf8, const std::string &locale = {});
std::string uppercase(std::string_view utf8, const std::string &locale = {});
// Compares by code point after full case folding: <0, 0 or >0. Not localised.
int caseInsensitiveCompare(std::string_view a, std::string_view b);
// Compares with the locale's collation rules at secondary strength: letter case is ignored,
// accents are not. An empty locale is the process's default locale.
int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b, const std::string &locale = {});
// Like a file manager sorts names: collation at secondary strength with digits compared as numbers
// ("file 9" < "file 10").
int localizedStandardCompare(std::string_view a, std::string_view b, const std::string &locale = {});
// True when haystack contains needle ignoring letter case (full case folding). An empty needle
// is never contained.
bool containsCaseInsensitive(std::string_view haystack, std::string_view needle);
// True when s starts with prefix ignoring letter case.
bool hasPrefixCaseInsensitive(std::string_view s, std::string_view prefix);

// ---- UTF-8 validity and encodings ------------------------------------------------------

// True when bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool isValidUTF8(std::string_view bytes);
// bytes with every maximal invalid subsequence replaced by U+FFFD; valid input comes back unchanged.
std::string repairUTF8(std::string_view bytes);
// Decodes bytes in the named encoding (IANA or ICU names: "Shift_JIS", "EUC-JP", "ISO-2022-JP",
// "GB18030", "Big5", "windows-1252", "UTF-16LE" ...) to UTF-8. strict: an invalid or unmappable
// sequence is an error (NSCocoaErrorDomain 261); otherwise it becomes U+FFFD. An unknown
// encoding name is NSCocoaErrorDomain 264.
Expected<std::string> decode(std::string_view bytes, const std::string &encoding, bool strict = false);
// Encodes UTF-8 text in the named encoding. strict: a character the encoding cannot hold (or
// invalid UTF-8) is an error (NSCocoaErrorDomain 517); otherwise the encoding's substitute is used.
Expected<std::string> encode(std::string_view utf8, const std::string &encoding, bool strict = false);

// ---- Dates -------------------------------------------------------------------------------

// Formats date with an ICU pattern (e.g. "yyyy-MM-dd'T'HH:mm:ss.SSSZZZZZ") in locale and time zone.
// timeZone is "UTC", "" for the local zone, or an Olson name ("Europe/Berlin"). Compiles the
// pattern on every call: keep a DateFormatter for repeated use.
std::string formatDate(const Date &date, const std::string &pattern, const std::string &locale = "en_US_POSIX",
                       const std::string &timeZone = "UTC");

// The offset of timeZone (as for formatDate, "" the local zone) from GMT at date, in seconds;
// east of Greenwich is positive, daylight saving time included.
long gmtOffsetSeconds(const Date &date, const std::string &timeZone = "");

// The locale's own date and time styles (ICU's short, medium, long and full forms); None leaves
// that part out.
enum class DateStyle { None, Short, Medium, Long, Full };
// date written in locale's dateStyle and timeStyle forms, in timeZone ("" the local zone).
std::string formatDate(const Date &date, DateStyle dateStyle, DateStyle timeStyle, const std::string &locale,
                       const std::string &timeZone = "");

// A count of hours written out in locale's wide units ("1 hour", "2 hours", "2 Stunden").
std::string formatHours(long long hours, const std::string &locale);

// Reads the local time zone again (TZ, else /etc/localtime): the zone "" stands for is the one
// read at first use until this is called.
void refreshLocalTimeZone();

// ---- Versions ----------------------------------------------------------------------------

// Compares two version texts ("2.0.0", "3", "10.4.1-beta") component by component as numbers:
// <0, 0 or >0. Components are the dot-separated parts up to the first one that does not start
// with a digit; a component's number is its leading digits; missing components count as 0
// ("2" equals "2.0.0"). Nothing when either text does not start with a number.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

// ---- Web links -----------------------------------------------------------------------------

// A web address found in a text: its byte range and the address as written.
struct TextLink {
    size_t location = 0, length = 0;
    std::string url;
    bool operator==(const TextLink &) const = default;
};
// The http and https addresses in utf8, in order. One starts with the scheme (any case) and
// "://" where no letter or digit comes just before, has a host, and runs to white space, a quote
// or an angle bracket; sentence punctuation at its end, and closing brackets that close nothing
// inside it, are left out ("(see https://a.example/x)." gives "https://a.example/x").
std::vector<TextLink> detectWebLinks(std::string_view utf8);

}  // namespace text

// A compiled ICU date pattern with a locale and a time zone. Safe to use from many threads at once.
class DateFormatter {
public:
    // timeZone as for text::formatDate. An invalid time zone name falls back to UTC.
    explicit DateFormatter(const std::string &pattern, const std::string &locale = "en_US_POSIX",
                           const std::string &timeZone = "UTC");
    // The locale's own dateStyle and timeStyle forms (as text::formatDate writes them), compiled
    // once; "" is the current locale and the local time zone. pattern() is the pattern they stand for.
    DateFormatter(text::DateStyle dateStyle, text::DateStyle timeStyle, const std::string &locale = {},
                  const std::string &timeZone = {});
    ~DateFormatter();
    DateFormatter(const DateFormatter &) = delete;
    DateFormatter &operator=(const DateFormatter &) = delete;

    // The formatted date.
    std::string format(const Date &date) const;
    // Parses text with the pattern (leniency off); nothing when it does not match the pattern.
    std::optional<Date> parse(std::string_view text) const;
    const std::string &pattern() const FOUNDATION_LIFETIMEBOUND;

    struct Impl;
private:
    std::unique_ptr<Impl> impl_;
};

// Options of a regular expression; combine with |.
enum RegexOptions : unsigned {
    RegexCaseInsensitive = 1u << 0,          // (?i)
    RegexAllowCommentsAndWhitespace = 1u << 1,  // (?x)
    RegexIgnoreMetacharacters = 1u << 2,     // the pattern is a literal text
    RegexDotMatchesLineSeparators = 1u << 3, // (?s)
    RegexAnchorsMatchLines = 1u << 4,        // (?m)
    RegexUseUnixLineSeparators = 1u << 5,    // only \n ends a line
    RegexUseUnicodeWordBoundaries = 1u << 6, // (?w)
};

// One match: byte ranges into the searched text; a group that did not take part has npos offsets.
struct RegexMatch {
    struct Range {
        size_t location = std::string::npos;
        size_t length = 0;
        bool found() const { return location != std::string::npos; }
    };
    std::vector<Range> ranges;  // [0] is the whole match, [n] capture group n

    // The text of group n in text (the text that was searched), empty when the group did not take part.
    std::string group(std::string_view text, size_t n = 0) const;
};

// A compiled ICU regular expression (look-behind, inline flags like (?i), \b, Unicode classes).
// Compiled once; every member is const and safe to call from many threads at once: matchers are
// kept in a small pool, not created per call.
class Regex {
public:
    // Compiles pattern; a syntax error is NSCocoaErrorDomain 2048 naming the ICU error and offset.
    static Expected<Regex> compile(std::string_view pattern, unsigned options = 0);
    // An invalid expression that matches nothing; compile() makes useful ones.
    Regex() = default;

    bool isValid() const { return impl_ != nullptr; }
    const std::string &pattern() const FOUNDATION_LIFETIMEBOUND;
    unsigned options() const;
    size_t numberOfCaptureGroups() const;

    // True when the expression matches somewhere in text.
    bool search(std::string_view text) const;
    // True when the expression matches the whole of text.
    bool matchesEntirely(std::string_view text) const;
    // The first match, if any.
    std::optional<RegexMatch> firstMatch(std::string_view text) const;
    // Every non-overlapping match, in order.
    std::vector<RegexMatch> allMatches(std::string_view text) const;
    // The number of non-overlapping matches.
    size_t numberOfMatches(std::string_view text) const;
    // text with every match replaced by the template: "$n" is group n (as many digits as form a
    // valid group number), "${name}" a named group, "\x" the character x literally.
    std::string replaceAll(std::string_view text, std::string_view templ) const;
    // Replaces in place; returns the number of replacements (0 leaves text untouched).
    size_t replaceAllInPlace(std::string &text, std::string_view templ) const;

    // pattern with every metacharacter escaped, to match it literally.
    static std::string escapedPattern(std::string_view text);
    // text with "$" and "\" escaped, to use it literally as a replacement template.
    static std::string escapedTemplate(std::string_view text);

    struct Impl;
private:
    friend class RegexReplacementList;
    explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

// An ordered list of replacements applied one after another to the result of the previous one
// (e.g. log redaction). The text is converted for matching once for the whole list, not once per
// expression, and back only when something matched. apply() is safe from many threads at once.
class RegexReplacementList {
public:
    RegexReplacementList();
    ~RegexReplacementList();
    RegexReplacementList(RegexReplacementList &&) noexcept;
    RegexReplacementList &operator=(RegexReplacementList &&) noexcept;

    // Appends a replacement (template as for Regex::replaceAll); an invalid regex is ignored.
    void add(const Regex &regex, std::string_view templ);
    size_t size() const;
    // text after every replacement in order (invalid UTF-8 comes back repaired).
    std::string apply(std::string_view text) const;

    struct Step;
private:
    std::vector<std::unique_ptr<Step>> steps_;
};

}  // namespace foundation

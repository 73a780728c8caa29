/*
 * Checks the text helpers with fixed inputs: UTF-16 lengths and cuts of UTF-8 strings, trimming,
 * case, regular expressions, dates, encodings, version numbers and web links. Many tests walk a
 * table of cases and name the failing row in the message. Text outside ASCII is mostly written as
 * byte escapes, so that expected offsets can be counted from the literals. The thread tests share
 * one object between eight threads, count mismatches in an atomic and check it after the joins.
 * One test changes the TZ variable of the whole process and has to put it back, and the encoding
 * test lets the iconv program produce its input.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Process.h"
#include "platform/foundation/Text.h"
#include "support/TempHome.h"

using namespace foundation;

namespace {

const std::string kGrin = "\xF0\x9F\x98\x80";  // U+1F600, a surrogate pair in UTF-16
const std::string kEAcute = "\xC3\xA9";        // U+00E9
// U+FFFD, three bytes in UTF-8, which stands in the expected results wherever input bytes could
// not be decoded.
const std::string kReplacement = "\xEF\xBF\xBD";

}  // namespace

// ---- UTF-16 lengths and cuts -------------------------------------------------------------

TEST(TextTest, UTF16LengthCountsUnits) {
    // Units are neither bytes nor characters: two kanji are six bytes but 2 units, and "a", the
    // emoji and "b" give 1 + 2 + 1 = 4. An invalid byte counts as 1, the length of the replacement
    // character.
    struct Case { std::string text; size_t units; } cases[] = {
        {"", 0}, {"abc", 3}, {kEAcute, 1}, {"\xE6\x97\xA5\xE6\x9C\xAC", 2}, {kGrin, 2},
        {"a" + kGrin + "b", 4}, {"\xFF", 1}, {std::string(100, 'x') + kGrin, 102},
    };
    for (const auto &c : cases)
        EXPECT_EQ(text::utf16Length(c.text), c.units) << c.text;
}

TEST(TextTest, PrefixUTF16NeverSplitsASurrogatePair) {
    const std::string mixed = "a" + kGrin + "b";
    // The limit counts UTF-16 units, and one past the end returns the whole text. Two emoji cut at
    // 3 keep only the first: it uses 2 units, and the second would bring the total to 4.
    struct Case { std::string text; size_t units; std::string expected; } cases[] = {
        {"abc", 2, "ab"},
        {"abc", 10, "abc"},
        {"", 5, ""},
        {mixed, 0, ""},
        {mixed, 1, "a"},
        {mixed, 2, "a"},  // the pair would straddle the limit: left out whole
        {mixed, 3, "a" + kGrin},
        {mixed, 4, mixed},
        {kGrin, 1, ""},
        {kGrin + kGrin, 3, kGrin},
        {kEAcute + "x", 1, kEAcute},
        {"\xE6\x97\xA5\xE6\x9C\xAC", 1, "\xE6\x97\xA5"},
    };
    for (const auto &c : cases) {
        std::string cut = text::prefixUTF16(c.text, c.units);
        EXPECT_EQ(cut, c.expected) << "cut of " << c.text << " at " << c.units;
        EXPECT_TRUE(text::isValidUTF8(cut));
        // Less than the limit is allowed, because a pair that does not fit is dropped: the mixed
        // text cut at 2 gives "a", which is 1 unit.
        EXPECT_LE(text::utf16Length(cut), c.units);
    }
}

TEST(TextTest, SuffixUTF16NeverSplitsASurrogatePair) {
    const std::string mixed = "a" + kGrin + "b";
    // The same rule counted from the end: for the mixed text and a limit of 2, "b" takes 1 unit
    // and the pair before it would make 3, so only "b" is left.
    struct Case { std::string text; size_t units; std::string expected; } cases[] = {
        {"abc", 2, "bc"}, {"abc", 3, "abc"}, {mixed, 1, "b"}, {mixed, 2, "b"},
        {mixed, 3, kGrin + "b"}, {mixed, 0, ""}, {mixed, 9, mixed},
    };
    for (const auto &c : cases)
        EXPECT_EQ(text::suffixUTF16(c.text, c.units), c.expected) << c.text << " " << c.units;
}

TEST(TextTest, ComposedPrefixCoversWholeCharacters) {
    const std::string eCombining = "e\xCC\x81";                                // e + U+0301
    const std::string flag = "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5";             // regional indicators J P
    // This cut rounds up where prefixUTF16 rounds down, so the result may be longer than the
    // limit. A limit of 1 falls inside "e" plus its accent and returns both units. The flag is two
    // surrogate pairs, 4 units, and comes back whole for 1 as well as for 4; only 5 reaches the
    // "x". A limit of 0 still gives nothing.
    struct Case { std::string text; size_t units; std::string expected; } cases[] = {
        {"abc", 2, "ab"},
        {eCombining + "x", 1, eCombining},
        {flag + "x", 1, flag},
        {flag + "x", 4, flag},
        {flag + "x", 5, flag + "x"},
        {"ab", 0, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(text::prefixComposedUTF16(c.text, c.units), c.expected) << c.text << " " << c.units;
}

TEST(TextTest, OffsetConversionsBetweenUTF8AndUTF16) {
    const std::string s = "a" + kGrin + "b";
    // In this string "a" is byte 0 and unit 0, the emoji is bytes 1 to 4 and units 1 to 2, and "b"
    // is byte 5 and unit 3. Offsets past the end are clamped to the length, 6 bytes or 4 units.
    EXPECT_EQ(text::utf8OffsetForUTF16(s, 1), 1u);
    EXPECT_EQ(text::utf8OffsetForUTF16(s, 2), 1u);  // inside the pair: back to its start
    EXPECT_EQ(text::utf8OffsetForUTF16(s, 3), 5u);
    EXPECT_EQ(text::utf8OffsetForUTF16(s, 99), s.size());
    EXPECT_EQ(text::utf16OffsetForUTF8(s, 5), 3u);
    EXPECT_EQ(text::utf16OffsetForUTF8(s, 99), 4u);
}

// ---- White space, control characters -----------------------------------------------------

TEST(TextTest, TrimUsesUnicodeWhiteSpace) {
    // U+00A0, U+3000 and U+2028; the last is a line separator, so whether it is trimmed depends on
    // the newlines flag.
    const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", lineSep = "\xE2\x80\xA8";
    const std::string zeroWidth = "\xE2\x80\x8B";  // Cf, not white space
    // With newlines set to false a line break stops the trimming and shields the spaces behind it:
    // " x \n" loses its leading space, but the space before the break stays. Text made of white
    // space alone becomes empty.
    struct Case { std::string text; bool newlines; std::string expected; } cases[] = {
        {"  hello world \t", true, "hello world"},
        {nbsp + ideographic + "x" + nbsp, true, "x"},
        {"\r\n x \n", true, "x"},
        {"\n x \n", false, "\n x \n"},
        {" x \n", false, "x \n"},
        {lineSep + "x" + lineSep, true, "x"},
        {lineSep + "x", false, lineSep + "x"},
        {zeroWidth + "x", true, zeroWidth + "x"},
        {" \t\n ", true, ""},
        {"", true, ""},
        {kGrin + " ", true, kGrin},
    };
    for (const auto &c : cases)
        EXPECT_EQ(text::trim(c.text, c.newlines), c.expected) << "[" << c.text << "]";
}

TEST(TextTest, RemovesControlAndFormatCharacters) {
    // The literal is split because a hex escape swallows all hex digits after it: without the gap,
    // \x01 and "b" would be read as one escape. Tab goes too, along with U+0001, U+200B and
    // U+007F.
    EXPECT_EQ(text::removingControlCharacters("a\x01" "b\xE2\x80\x8B" "c\x7F" "d\te"), "abcde");
    EXPECT_TRUE(text::isControl(0x200E));  // left-to-right mark, Cf
    EXPECT_FALSE(text::isControl(U'a'));
}

// ---- Case ---------------------------------------------------------------------------------

TEST(TextTest, CaseInsensitiveComparisons) {
    // The sharp s folds to "ss", so strings of different lengths can be equal; a comparison
    // character by character would miss this.
    EXPECT_EQ(text::caseInsensitiveCompare("Stra\xC3\x9F" "e", "STRASSE"), 0);
    EXPECT_LT(text::caseInsensitiveCompare("abc", "ABD"), 0);
    EXPECT_GT(text::caseInsensitiveCompare("b", "A"), 0);
    EXPECT_EQ(text::caseInsensitiveCompare("\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"), 0);  // ÉTÉ / été

    EXPECT_EQ(text::localizedCaseInsensitiveCompare("r\xC3\xA9sum\xC3\xA9", "R\xC3\x89SUM\xC3\x89", "en"), 0);
    EXPECT_NE(text::localizedCaseInsensitiveCompare("resume", "r\xC3\xA9sum\xC3\xA9", "en"), 0);  // accents count
    EXPECT_LT(text::localizedCaseInsensitiveCompare("apple", "Banana", "en"), 0);
    EXPECT_LT(text::localizedCaseInsensitiveCompare("\xC3\xA4pfel", "zebra", "de"), 0);  // ä sorts with a
    // Runs of digits compare as numbers, 9 before 10. Compared by character, "1" would sort before
    // "9" and turn the order round.
    EXPECT_LT(text::localizedStandardCompare("file 9", "File 10", "en"), 0);
    // A locale that names no language (C, POSIX, and the process's own on a host without LANG)
    // still sorts without regard to letter case: ICU's code-point order would put "Banana" first.
    for (const char *locale : {"", "C", "POSIX", "C.UTF-8", "en_US_POSIX"}) {
        SCOPED_TRACE(locale);
        EXPECT_LT(text::localizedStandardCompare("apple", "Banana", locale), 0);
        EXPECT_LT(text::localizedStandardCompare("item 9", "Item 10", locale), 0);
        EXPECT_LT(text::localizedCaseInsensitiveCompare("alpha", "Beta", locale), 0);
        EXPECT_EQ(text::localizedCaseInsensitiveCompare("Alpha", "alpha", locale), 0);
    }

    EXPECT_TRUE(text::containsCaseInsensitive("Hello World", "WORLD"));
    // The search also works on folded text, so "SS" is found although the input holds a single
    // sharp s.
    EXPECT_TRUE(text::containsCaseInsensitive("Stra\xC3\x9F" "e", "SS"));
    EXPECT_FALSE(text::containsCaseInsensitive("Hello", "xyz"));
    // An empty search text counts as not contained, unlike std::string::find, which finds it at 0.
    EXPECT_FALSE(text::containsCaseInsensitive("Hello", ""));
    EXPECT_TRUE(text::hasPrefixCaseInsensitive("Warning: disk", "WARN"));

    EXPECT_EQ(text::uppercase("error: x"), "ERROR: X");
    // Upper case can make a text longer, so its length must not be taken from the input.
    EXPECT_EQ(text::uppercase("stra\xC3\x9F" "e"), "STRASSE");
    // The result depends on the language given: Turkish maps "I" to the dotless letter, while the
    // call without a language gives a plain "i".
    EXPECT_EQ(text::lowercase("I", "tr"), "\xC4\xB1");  // Turkish dotless i
    EXPECT_EQ(text::lowercase("I"), "i");
}

// ---- Regular expressions ------------------------------------------------------------------

TEST(TextTest, RegexReplacementsWithGroupsLookBehindAndInlineFlags) {
    // Some rows pin down the template rules. "x*" matches the empty text at four places in "abc",
    // before each letter and at the end, which gives "-a-b-c-". A group that took no part, or that
    // the pattern does not have, writes nothing. A backslash makes the next dollar literal, and in
    // "$$1" the first dollar is literal and "$1" is the group, so the result is "$1 costs $a". In
    // the path row the look-behind spares "a/b", since a letter precedes its slash.
    struct Case { std::string pattern, templ, input, expected; } cases[] = {
        {"(?is)^(PATH|ARGS|TXT|Config from JSON|Socket (?:ReceiveMessage|Event|JSON)):\\s*.*$", "$1: <redacted>",
         "PATH: /usr/bin\nsecond line", "PATH: <redacted>"},
        {"(?is)^(INFO Message Received):.*?( with code: [0-9]+)$", "$1: <redacted>$2",
         "INFO Message Received: secret stuff with code: 42", "INFO Message Received: <redacted> with code: 42"},
        {"(?i)(password|token)(\\s*[:=]\\s*)([^,;\\s}]+)", "$1$2<redacted>",
         "PassWord = hunter2, TOKEN:abc", "PassWord = <redacted>, TOKEN:<redacted>"},
        {"(?i)\\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\\.[A-Z]{2,}\\b", "<redacted-user-host>",
         "mail Bob.Smith@Example.org now", "mail <redacted-user-host> now"},
        {"(?<![A-Za-z0-9])(?:~|/)(?:[^\\s,;\\]\\[\\)\\(<>\"']+)", "<redacted-path>",
         "open /etc/passwd and a/b, ~/key (x)", "open <redacted-path> and a/b, <redacted-path> (x)"},
        {"x*", "-", "abc", "-a-b-c-"},
        {"(a)(b)?", "[$2|$1]", "ac", "[|a]c"},
        {"(a)", "\\$1 costs $$1", "a", "$1 costs $a"},
        {"(a)", "$9", "a", ""},
        {"(?<word>\\w+)", "<${word}>", "hi", "<hi>"},
        {"\xF0\x9F\x98\x80", ":)", "a" + kGrin + "b" + kGrin, "a:)b:)"},
        {"(\\p{Han}+)", "[$1]", "x\xE6\x97\xA5\xE6\x9C\xAC" "y", "x[\xE6\x97\xA5\xE6\x9C\xAC]y"},
        {"nomatch", "z", "text", "text"},
    };
    for (const auto &c : cases) {
        auto re = Regex::compile(c.pattern);
        ASSERT_TRUE(re.ok()) << c.pattern << ": " << re.error().localizedDescription();
        EXPECT_EQ(re->replaceAll(c.input, c.templ), c.expected) << c.pattern;
    }
}

TEST(TextTest, ReplacementListAppliesEachStepToThePreviousResult) {
    RegexReplacementList list;
    list.add(*Regex::compile("(?i)(password)(\\s*=\\s*)(\\S+)"), "$1$2<redacted>");
    list.add(*Regex::compile("<redacted>"), "[$0]");  // sees the first step's output
    list.add(*Regex::compile("(?<![A-Za-z0-9])/[^\\s]+"), "<redacted-path>");
    // An empty Regex is not added, which is why the size below is 3 after four calls.
    list.add(Regex(), "ignored");
    EXPECT_EQ(list.size(), 3u);
    // Step by step: the password rule gives "PASSWORD = <redacted> /etc/hosts", the second rule
    // puts brackets round the marker, and the third replaces the path. In another order the second
    // rule would find no marker.
    EXPECT_EQ(list.apply("PASSWORD = x /etc/hosts"), "PASSWORD = [<redacted>] <redacted-path>");
    EXPECT_EQ(list.apply("nothing here"), "nothing here");
    EXPECT_EQ(list.apply("\xE6\x97\xA5 password=\xE6\x9C\xAC " + kGrin), "\xE6\x97\xA5 password=[<redacted>] " + kGrin);
    // No step matches here, yet the invalid byte is replaced: apply returns valid UTF-8 also for
    // text it otherwise leaves alone.
    EXPECT_EQ(list.apply("bad \xFF"), "bad " + kReplacement);
}

TEST(TextTest, RegexMatchesReportByteRanges) {
    auto re = Regex::compile("([0-9]{4})-([0-9]{4})", RegexCaseInsensitive);
    ASSERT_TRUE(re.ok());
    EXPECT_EQ(re->numberOfCaptureGroups(), 2u);
    const std::string input = "\xE6\x97\xA5 1234-5678 and 0000-1111";
    auto first = re->firstMatch(input);
    ASSERT_TRUE(first.has_value());
    // The kanji takes 3 bytes and the space 1, so the match starts at byte 4; counted in UTF-16
    // units it would be 2.
    EXPECT_EQ(first->ranges[0].location, 4u);
    // The group is cut out of the string handed in, so this has to be the same string that was
    // searched.
    EXPECT_EQ(first->group(input, 2), "5678");
    auto all = re->allMatches(input);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].group(input, 1), "0000");
    EXPECT_EQ(re->numberOfMatches(input), 2u);
    EXPECT_TRUE(re->search(input));
    // search accepts a match anywhere, while matchesEntirely wants the pattern to cover the whole
    // input.
    EXPECT_FALSE(re->matchesEntirely(input));
    EXPECT_TRUE(re->matchesEntirely("1234-5678"));

    std::string inPlace = "a1b22";
    auto digits = Regex::compile("[0-9]+");
    ASSERT_TRUE(digits.ok());
    // The return value counts replacements, not characters: "22" is one match of "[0-9]+", so with
    // the "1" it is 2.
    EXPECT_EQ(digits->replaceAllInPlace(inPlace, "#"), 2u);
    EXPECT_EQ(inPlace, "a#b#");

    // Ranges stay byte offsets past characters outside the basic plane and invalid bytes.
    const std::string wide = kGrin + "\xFF" + kEAcute + "1234-5678";
    auto wideMatch = re->firstMatch(wide);
    ASSERT_TRUE(wideMatch.has_value());
    // The emoji takes 4 bytes, the invalid byte 1 and the accented letter 2, so the digits start
    // at byte 7. The invalid byte must count as the one byte it is in the input and not as the
    // three of its replacement.
    EXPECT_EQ(wideMatch->ranges[0].location, 7u);
    EXPECT_EQ(wideMatch->group(wide, 1), "1234");

    auto optional = Regex::compile("(x)?y");
    ASSERT_TRUE(optional.ok());
    auto m = optional->firstMatch("y");
    ASSERT_TRUE(m.has_value());
    // An optional group that took no part is "not found", which is different from a group that
    // matched empty text.
    EXPECT_FALSE(m->ranges[1].found());
}

TEST(TextTest, RegexOptionsAndEscaping) {
    auto caseless = Regex::compile("hello", RegexCaseInsensitive);
    ASSERT_TRUE(caseless.ok());
    EXPECT_TRUE(caseless->search("say HELLO"));

    auto lines = Regex::compile("^b$", RegexAnchorsMatchLines);
    ASSERT_TRUE(lines.ok());
    EXPECT_TRUE(lines->search("a\nb\nc"));
    auto noLines = Regex::compile("^b$");
    ASSERT_TRUE(noLines.ok());
    // Without the option the anchors hold only at the ends of the whole text, so a "b" on a line
    // of its own is not found.
    EXPECT_FALSE(noLines->search("a\nb\nc"));

    // A collection of characters that mean something in a pattern, with the space, "#" and "-"
    // that matter in some modes or places.
    const std::string literal = "a.b*c(d)[e]{2}^$|\\/?+ #-";
    auto escaped = Regex::compile(Regex::escapedPattern(literal));
    ASSERT_TRUE(escaped.ok()) << Regex::escapedPattern(literal);
    EXPECT_TRUE(escaped->matchesEntirely(literal));
    // Left unescaped, "a.b*c" would match "axbbc", so this input shows that the dot and the star
    // have become literal.
    EXPECT_FALSE(escaped->matchesEntirely("axbbc(d)[e]{2}^$|\\/?+ #-"));

    auto glob = Regex::compile("^" + Regex::escapedPattern("web-*.example.com") + "$");
    ASSERT_TRUE(glob.ok());
    EXPECT_TRUE(glob->search("web-*.example.com"));
    // The escaped star is a plain character and no wildcard, so only a host name with a real star
    // matches.
    EXPECT_FALSE(glob->search("web-1.example.com"));

    auto money = Regex::compile("X");
    ASSERT_TRUE(money.ok());
    // Templates have their own special characters, the dollar and the backslash. Unescaped, "$1"
    // would ask for a group this pattern does not have.
    EXPECT_EQ(money->replaceAll("X", Regex::escapedTemplate("$1\\")), "$1\\");

    auto bad = Regex::compile("(unclosed");
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().is(kCocoaErrorDomain, 2048));
    // A Regex made without a pattern can be used, and its search finds nothing.
    EXPECT_FALSE(Regex().search("anything"));
}

TEST(TextTest, RegexIsSafeToShareBetweenThreads) {
    auto re = Regex::compile("(?i)(password)(\\s*=\\s*)(\\w+)");
    ASSERT_TRUE(re.ok());
    const Regex shared = *re;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // The input differs for each thread and pass, so a result that mixed up the state
                // of two calls would not equal the expected text.
                std::string input = "user " + std::to_string(t) + " password = s" + std::to_string(i) + " end";
                std::string expected = "user " + std::to_string(t) + " password = <redacted> end";
                if (shared.replaceAll(input, "$1$2<redacted>") != expected)
                    ++wrong;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// ---- Dates --------------------------------------------------------------------------------

TEST(TextTest, FormatsDatesWithPatternsLocaleAndTimeZone) {
    const Date date{1700000000.123};  // 2023-11-14 22:13:20.123 UTC
    // Tokyo is nine hours ahead, so 22:13 becomes 07:13 on the next day. The pattern letters ZZZZZ
    // write "Z" for offset zero and "+09:00" otherwise. Quotes keep the "T" literal, and the last
    // row shows that the locale chooses the names of days and months.
    struct Case { std::string pattern, locale, zone, expected; } cases[] = {
        {"yyyy-MM-dd'T'HH:mm:ss.SSSZZZZZ", "en_US_POSIX", "UTC", "2023-11-14T22:13:20.123Z"},
        {"yyyy-MM-dd'T'HH:mm:ss.SSSZZZZZ", "en_US_POSIX", "Asia/Tokyo", "2023-11-15T07:13:20.123+09:00"},
        {"yyyyMMdd-HHmmss", "en_US_POSIX", "UTC", "20231114-221320"},
        {"EEE, dd MMM yyyy HH:mm:ss", "en_US_POSIX", "UTC", "Tue, 14 Nov 2023 22:13:20"},
        {"EEEE d MMMM", "de_DE", "UTC", "Dienstag 14 November"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(text::formatDate(date, c.pattern, c.locale, c.zone), c.expected) << c.pattern << " " << c.zone;

    // Whole milliseconds survive the double round trip.
    for (long long ms : {1700000000001LL, 1700000000123LL, 1700000000999LL}) {
        std::string f = text::formatDate(Date{double(ms) / 1000.0}, "SSS");
        // Adding 1000 and cutting off the first digit pads to three places: 1 becomes "1001" and
        // then "001". A double may lie just below the whole millisecond, so a formatter that
        // simply cut off the rest could print one too few.
        EXPECT_EQ(f, std::to_string(ms % 1000 + 1000).substr(1)) << ms;
    }
}

// Zone offsets with their daylight saving time, the locale's own styles, hours written out, and
// the local zone read again after TZ changed.
TEST(TextTest, ZoneOffsetsStylesHoursAndTheLocalZone) {
    const Date winter{1700000000};  // 2023-11-14 22:13:20 UTC
    const Date summer{1690000000};  // 2023-07-22 04:26:40 UTC
    EXPECT_EQ(text::gmtOffsetSeconds(winter, "Asia/Kolkata"), 5 * 3600 + 1800);
    EXPECT_EQ(text::gmtOffsetSeconds(winter, "America/Sao_Paulo"), -3 * 3600);
    EXPECT_EQ(text::gmtOffsetSeconds(winter, "UTC"), 0);
    EXPECT_EQ(text::gmtOffsetSeconds(winter, "Europe/Berlin"), 3600);
    EXPECT_EQ(text::gmtOffsetSeconds(summer, "Europe/Berlin"), 7200) << "daylight saving time counts";

    std::string shortMedium = text::formatDate(winter, text::DateStyle::Short, text::DateStyle::Medium, "en_US", "UTC");
    // Date and time are checked apart because the text between and after them, such as the kind of
    // space before PM, can differ between ICU releases. The time is on the 12-hour clock, so 22
    // reads 10.
    EXPECT_EQ(shortMedium.substr(0, 9), "11/14/23,") << shortMedium;
    EXPECT_NE(shortMedium.find("10:13:20"), std::string::npos) << shortMedium;
    std::string german = text::formatDate(winter, text::DateStyle::Short, text::DateStyle::Medium, "de", "UTC");
    EXPECT_EQ(german, "14.11.23, 22:13:20");
    // The style None leaves its part out together with the separator; 22:13:20 plus nine hours is
    // 07:13:20.
    EXPECT_EQ(text::formatDate(winter, text::DateStyle::None, text::DateStyle::Medium, "de", "Asia/Tokyo"), "07:13:20");
    // A formatter compiled once from the styles writes what the one-off call writes.
    const DateFormatter germanStyles(text::DateStyle::Short, text::DateStyle::Medium, "de", "UTC");
    EXPECT_EQ(germanStyles.format(winter), german);
    EXPECT_EQ(germanStyles.pattern(), "dd.MM.yy, HH:mm:ss");
    // Exact equality is possible because the date has whole seconds, the smallest unit this
    // pattern writes. The two-digit year "23" has to come back as 2023.
    EXPECT_EQ(germanStyles.parse(german)->secondsSince1970, winter.secondsSince1970);

    // The number selects the singular or plural form in the given language, so 1 and 2 need
    // separate checks.
    EXPECT_EQ(text::formatHours(1, "en"), "1 hour");
    EXPECT_EQ(text::formatHours(2, "en"), "2 hours");
    EXPECT_EQ(text::formatHours(99, "en_US"), "99 hours");
    EXPECT_EQ(text::formatHours(2, "de"), "2 Stunden");

    const char *saved = std::getenv("TZ");
    // The value is copied before setenv, which may invalidate the pointer from getenv. Afterwards
    // the pointer serves only to tell an unset variable from one that was set, even to an empty
    // value.
    std::string savedValue = saved ? saved : "";
    ::setenv("TZ", "Asia/Kolkata", 1);
    // Follows each change of TZ in this test, the restoring one included, so that the calls after
    // it see the new local zone.
    text::refreshLocalTimeZone();
    EXPECT_EQ(text::gmtOffsetSeconds(winter), 5 * 3600 + 1800);
    // An empty zone name means the local zone: 22:13 plus 5:30 is 03:43 on the next day.
    EXPECT_EQ(text::formatDate(winter, "HH:mm", "en_US_POSIX", ""), "03:43");
    ::setenv("TZ", "UTC", 1);
    text::refreshLocalTimeZone();
    EXPECT_EQ(text::gmtOffsetSeconds(winter), 0);
    // A variable that was unset must be unset again and not left empty; later tests in this
    // process share the environment.
    saved ? ::setenv("TZ", savedValue.c_str(), 1) : ::unsetenv("TZ");
    text::refreshLocalTimeZone();
}

TEST(TextTest, DateFormatterParsesWhatItFormatsAndIsThreadSafe) {
    DateFormatter f("yyyy-MM-dd'T'HH:mm:ss.SSSZZZZZ");
    auto parsed = f.parse("2023-11-14T22:13:20.500Z");
    ASSERT_TRUE(parsed.has_value());
    // Half a second has an exact binary form, so the fraction loses nothing on the way.
    EXPECT_DOUBLE_EQ(parsed->secondsSince1970, 1700000000.5);
    EXPECT_FALSE(f.parse("not a date").has_value());
    // The whole input has to be used up: a correct date followed by other text is refused.
    EXPECT_FALSE(f.parse("2023-11-14T22:13:20.500Z trailing").has_value());

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // Each thread gets its own day and each pass its own second, and 500 passes stay
                // within that day, so no two calls share a date. Whole seconds allow the exact
                // comparison below.
                Date d{1700000000.0 + t * 86400 + i};
                auto back = f.parse(f.format(d));
                if (!back || back->secondsSince1970 != d.secondsSince1970)
                    ++wrong;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// ---- UTF-8 and encodings ------------------------------------------------------------------

TEST(TextTest, UTF8ValidityAndRepair) {
    // The number of replacements follows the longest piece that could still begin a character. F0
    // 9F 98 is a correct start cut short and becomes one replacement. C0 can't start anything, A0
    // can't follow ED and 90 can't follow F4, so in those rows each byte gets its own. The row of
    // 40 letters puts the bad byte behind a long ASCII run.
    struct Case { std::string bytes; bool valid; std::string repaired; } cases[] = {
        {"abc", true, "abc"},
        {kEAcute + kGrin, true, kEAcute + kGrin},
        {"a\xFF" "b", false, "a" + kReplacement + "b"},
        {"\xC3", false, kReplacement},
        {"\xC0\xAF", false, kReplacement + kReplacement},               // overlong
        {"\xED\xA0\x80", false, kReplacement + kReplacement + kReplacement},  // surrogate
        {"\xF4\x90\x80\x80", false, kReplacement + kReplacement + kReplacement + kReplacement},
        {"\xF0\x9F\x98" "x", false, kReplacement + "x"},                 // truncated: one maximal subpart
        {std::string(40, 'a') + "\x80", false, std::string(40, 'a') + kReplacement},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(text::isValidUTF8(c.bytes), c.valid) << c.repaired;
        EXPECT_EQ(text::repairUTF8(c.bytes), c.repaired);
        // Whatever the input was, the repaired text must itself pass the validity check.
        EXPECT_TRUE(text::isValidUTF8(text::repairUTF8(c.bytes)));
    }
}

class TextEncodingTest : public testsupport::TempHomeTest {};

TEST_F(TextEncodingTest, DecodesIconvFixturesBackToTheOriginal) {
    REQUIRE_PROGRAM(iconv, "iconv", "libc-bin");
    const std::string japanese = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82"
                                 "\xB9\xE3\x83\x88\xE3\x80\x81\xE3\x81\xB2\xE3\x82\x89\xE3\x81\x8C\xE3\x81\xAA"
                                 "\xE3\x80\x82 ABC 123";  // 日本語のテキスト、ひらがな。 ABC 123
    const std::string simplified = "\xE7\xAE\x80\xE4\xBD\x93\xE4\xB8\xAD\xE6\x96\x87\xE6\xB5\x8B\xE8\xAF\x95\xEF"
                                   "\xBC\x8C\xE6\xB1\x89\xE5\xAD\x97\xE3\x80\x82 " + kGrin;  // 简体中文测试，汉字。 😀
    const std::string traditional = "\xE7\xB9\x81\xE9\xAB\x94\xE4\xB8\xAD\xE6\x96\x87\xE6\xB8\xAC\xE8\xA9\xA6\xEF"
                                    "\xBC\x8C\xE6\xBC\xA2\xE5\xAD\x97\xE3\x80\x82";  // 繁體中文測試，漢字。
    // The first name is for the iconv program and the second for the library. The texts are chosen
    // to fit their encoding: GB18030 and UTF-16 can hold the emoji, so only those two rows include
    // it.
    struct Case { std::string iconvName, icuName, text; } cases[] = {
        {"SHIFT_JIS", "Shift_JIS", japanese},
        {"EUC-JP", "EUC-JP", japanese},
        {"ISO-2022-JP", "ISO-2022-JP", japanese},
        {"GB18030", "GB18030", simplified},
        {"BIG5", "Big5", traditional},
        {"WINDOWS-1252", "windows-1252", "Caf" + kEAcute + " na\xC3\xAFve"},
        {"UTF-16LE", "UTF-16LE", japanese + kGrin},
    };
    // This first write only yields the path; the loop puts each row's text into the same file
    // before iconv reads it.
    std::string source = tempHome().writeFile("source.txt", "");
    for (const auto &c : cases) {
        tempHome().writeFile("source.txt", c.text);
        auto fixture = runProcess(iconv, {"-f", "UTF-8", "-t", c.iconvName, source}, std::nullopt, 30);
        ASSERT_TRUE(fixture.ok()) << fixture.error().localizedDescription();
        ASSERT_EQ(fixture->exitStatus, 0) << c.iconvName << ": " << fixture->standardError;
        // If iconv had handed the UTF-8 back unchanged, the decoding below would prove nothing
        // about the encoding.
        ASSERT_NE(fixture->standardOutput, c.text) << c.iconvName;

        auto decoded = text::decode(fixture->standardOutput, c.icuName, true);
        ASSERT_TRUE(decoded.ok()) << c.icuName << ": " << decoded.error().localizedDescription();
        EXPECT_EQ(*decoded, c.text) << c.icuName;

        auto encoded = text::encode(c.text, c.icuName, true);
        ASSERT_TRUE(encoded.ok()) << c.icuName;
        // The encoded bytes are checked by decoding them and not against iconv's output, so
        // another byte form of the same text would pass too.
        EXPECT_EQ(*text::decode(*encoded, c.icuName, true), c.text) << c.icuName;
    }
}

TEST(TextTest, StrictConversionReportsInvalidInput) {
    // 0x81 starts a two-byte Shift_JIS character; 0x20 cannot follow it.
    auto strict = text::decode("A\x81 B", "Shift_JIS", true);
    // The last argument chooses between the two behaviours: true turns the bad sequence into an
    // error, false puts a replacement character in its place and goes on.
    ASSERT_FALSE(strict.ok());
    EXPECT_TRUE(strict.error().is(kCocoaErrorDomain, 261));
    auto lenient = text::decode("A\x81 B", "Shift_JIS", false);
    ASSERT_TRUE(lenient.ok());
    // Only a replacement between the intact "A" and "B" is asked for; how many there are and
    // whether the space survives is left open.
    EXPECT_NE(lenient->find(kReplacement), std::string::npos);
    EXPECT_EQ(lenient->front(), 'A');
    EXPECT_EQ(lenient->back(), 'B');

    EXPECT_FALSE(text::decode("\xFF", "UTF-8", true).ok());
    EXPECT_EQ(*text::decode("a\xFF", "UTF-8", false), "a" + kReplacement);

    auto unknown = text::decode("abc", "no-such-encoding", false);
    // An unknown encoding name is an error in the lenient mode too, since there is nothing to
    // decode with.
    ASSERT_FALSE(unknown.ok());
    EXPECT_TRUE(unknown.error().is(kCocoaErrorDomain, 264));

    auto unencodable = text::encode(kGrin, "Shift_JIS", true);
    ASSERT_FALSE(unencodable.ok());
    EXPECT_TRUE(unencodable.error().is(kCocoaErrorDomain, 517));
    // In lenient mode a character the encoding lacks does not make the call fail; what is written
    // in its place is not checked.
    EXPECT_TRUE(text::encode(kGrin, "Shift_JIS", false).ok());
    EXPECT_EQ(*text::encode("\xE6\x97\xA5", "Shift_JIS", true), "\x93\xFA");
}

TEST(TextVersionTest, ComparesComponentsAsNumbers) {
    struct Case {
        const char *a;
        const char *b;
        std::optional<int> expected;
    };
    // Parts compare as numbers, so 2.10 is above 2.9, and missing parts count as 0, so "2" equals
    // "2.0.0". In each part only the leading digits count: "1.2-rc1.4" reads as 1, 2, 4. A part
    // too long for an integer must still compare as larger than 1. A text that does not start with
    // a number, on either side, gives no result at all.
    const Case cases[] = {
        {"2.0.0", "3", -1},       {"3", "2.0.0", 1},         {"2", "2.0.0", 0},        {"2.10", "2.9", 1},
        {"1.2.3", "1.2.3", 0},    {"1.2.3-beta", "1.2.3", 0}, {"1.2-rc1.4", "1.2.4", 0}, {"10.0", "9.99.99", 1},
        {"0.1.0", "0.0.9", 1},    {"99999999999999999999999", "1", 1},
        {"", "1", std::nullopt},  {"v2.0", "1", std::nullopt}, {"2.0", "beta", std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(text::compareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(TextLinksTest, FindsWebAddressesWithoutTheSentenceAroundThem) {
    // Punctuation that belongs to the sentence is cut off, but a closing bracket stays if its
    // opening one lies inside the address: "Tunnel_(network)!" loses only the "!", while "x)."
    // loses both. The scheme is recognised in capitals and returned as written. In the row without
    // results, the scheme is glued to a letter, is not a web scheme, or has no host after it.
    const struct {
        std::string text;
        std::vector<std::string> urls;
    } cases[] = {
        {"Website: https://tallowgate.quillmoor.net", {"https://tallowgate.quillmoor.net"}},
        {"See HTTP://a.example/x?y=1#z, then http://b.example.", {"HTTP://a.example/x?y=1#z", "http://b.example"}},
        {"(see https://a.example/x).", {"https://a.example/x"}},
        {"https://en.example/wiki/Tunnel_(network)!", {"https://en.example/wiki/Tunnel_(network)"}},
        {"<https://a.example/p> \"https://b.example\"", {"https://a.example/p", "https://b.example"}},
        {"line\nhttps://a.example/" + kGrin + " end", {"https://a.example/" + kGrin}},
        {"xhttps://a.example ftp://b.example https:// https:///path mailto:a@b.example", {}},
        {"", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> urls;
        for (const auto &link : text::detectWebLinks(c.text)) {
            // Location and length are byte positions in the input, so cutting there must give back
            // the url itself, also where an emoji is part of the address.
            EXPECT_EQ(c.text.substr(link.location, link.length), link.url);
            urls.push_back(link.url);
        }
        // Compares the number and the order of the links as well, so a missed, extra or swapped
        // one fails.
        EXPECT_EQ(urls, c.urls);
    }
}

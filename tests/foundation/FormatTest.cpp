/*
 * Pins down a printf-like formatter that works on typed values, and a formatter for byte counts.
 * Because each argument carries its own kind, a directive that meets another kind converts it, and
 * one without an argument has a defined result. The variadic form turns C++ arguments into the
 * same values as the table passes directly. Most rules sit in the tables, so a change in behaviour
 * shows up as a changed row.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "platform/foundation/Format.h"

using namespace foundation;

namespace {

// One row: the whole output must match, so the "|" in some formats makes padding at the end
// visible.
struct FormatCase {
    const char *fmt;
    // An empty list is not the same as a null value: "%d" gives "0" for Value() but stays "%d"
    // when there is no argument at all.
    std::vector<Value> args;
    std::string expected;
};

}  // namespace

// Integers are cut to the width the directive names: -1 gives 4294967295 for "%u" and the 64-bit
// maximum for "%lu", 300 under "%hhd" is 300 - 256 = 44, and 65537 under "%hd" is 1. Text is read
// up to its first non-digit, so "42abc" gives 42, and reals lose their fraction. Precision on text
// counts characters, not bytes, so an accented letter is never split.
TEST(FormatTest, TableOfDirectives) {
    // Without an argument, "%@" and "%s" print "(null)" while number directives stay as written. A
    // star takes an argument of its own: "%*d" with only 5 uses it as the width, finds no number
    // and is left alone, and a width of -4 means 4 with left alignment. In "%1$*2$d" the value 7
    // gets its width 4 from the second argument. Unreadable directives consume nothing, so in "%k
    // then %d" the 5 goes to "%d". "%.0f" of 2.5 gives 2 because ties go to the even digit.
    const FormatCase cases[] = {
        // Plain text and escapes.
        {"", {}, ""},
        {"no directives \u2014 just text", {}, "no directives \u2014 just text"},
        {"%%", {}, "%"},
        {"%d%%", {50}, "50%"},
        {"100%", {}, "100%"},
        // Objects.
        {"%@", {"text"}, "text"},
        {"[%@]", {Value()}, "[(null)]"},
        {"%@", {42}, "42"},
        {"%@", {-7}, "-7"},
        {"%@", {3.5}, "3.5"},
        {"%@", {true}, "1"},
        {"%@ and %@", {"a", 2}, "a and 2"},
        {"%5@|%-5@|", {"ab", "cd"}, "   ab|cd   |"},
        {"%.2@", {"h\u00e9llo"}, "h\u00e9"},
        {"%@", {Data{1, 2}}, "{length = 2, bytes = 0x0102}"},
        // Integers.
        {"%d", {42}, "42"},
        {"%i", {-42}, "-42"},
        {"%ld", {std::numeric_limits<std::int64_t>::max()}, "9223372036854775807"},
        {"%lld", {std::numeric_limits<std::int64_t>::min()}, "-9223372036854775808"},
        {"%lu", {std::uint64_t(18446744073709551615ull)}, "18446744073709551615"},
        {"%llu", {123}, "123"},
        {"%u", {-1}, "4294967295"},
        {"%lu", {-1}, "18446744073709551615"},
        {"%zu", {7}, "7"},
        {"%x", {255}, "ff"},
        {"%X", {255}, "FF"},
        {"%#x", {255}, "0xff"},
        {"%o", {8}, "10"},
        {"%02d", {5}, "05"},
        {"%02d:%02d", {3, 7}, "03:07"},
        {"%5d|", {42}, "   42|"},
        {"%-5d|", {42}, "42   |"},
        {"%+d", {5}, "+5"},
        {"% d", {5}, " 5"},
        {"%.3d", {7}, "007"},
        {"%hhd", {300}, "44"},
        {"%hd", {65537}, "1"},
        {"%d", {true}, "1"},
        {"%d", {"42abc"}, "42"},
        {"%d", {3.9}, "3"},
        {"%d", {Value()}, "0"},
        {"%#d", {5}, "5"},
        // Floating point.
        {"%f", {3.14159}, "3.141590"},
        {"%.1f", {3.14159}, "3.1"},
        {"%.1f", {99.95}, "100.0"},
        {"%.1f MB", {1536.0 / 1024}, "1.5 MB"},
        {"%5.2f|", {3.14159}, " 3.14|"},
        {"%-8.3f|", {2.0}, "2.000   |"},
        {"%.0f", {2.5}, "2"},
        {"%f", {2}, "2.000000"},
        {"%.2f", {"1.234"}, "1.23"},
        {"%e", {12345.678}, "1.234568e+04"},
        {"%g", {0.0001}, "0.0001"},
        {"%G", {1e-10}, "1E-10"},
        {"%Lf", {1.5}, "1.500000"},
        {"%.1f", {std::numeric_limits<double>::infinity()}, "inf"},
        // Strings and characters.
        {"%s", {"abc"}, "abc"},
        {"%.2s", {"abcdef"}, "ab"},
        {"%s", {Value()}, "(null)"},
        {"%s", {12}, "12"},
        {"%c", {65}, "A"},
        {"%C", {0x20AC}, "\u20ac"},
        {"%c", {"\u00e9t\u00e9"}, "\u00e9"},
        {"%3c|", {'x'}, "  x|"},
        {"%p", {255}, "0xff"},
        // Star width and precision.
        {"%*d", {5, 42}, "   42"},
        {"%-*d|", {4, 1}, "1   |"},
        {"%*d|", {-4, 1}, "1   |"},
        {"%.*f", {2, 3.14159}, "3.14"},
        {"%.*s", {3, "abcdef"}, "abc"},
        // Positional arguments.
        {"%1$@", {"a"}, "a"},
        {"%2$@ %1$@", {"a", "b"}, "b a"},
        {"%1$@ %2$@ %1$@", {"a", "b"}, "a b a"},
        {"%2$d of %1$d", {10, 3}, "3 of 10"},
        {"%1$.1f%%", {12.345}, "12.3%"},
        {"%2$05d", {0, 42}, "00042"},
        {"%1$*2$d|", {7, 4}, "   7|"},
        // Missing arguments.
        {"%@", {}, "(null)"},
        {"%@ %@", {"a"}, "a (null)"},
        {"%s", {}, "(null)"},
        {"%d", {}, "%d"},
        {"%d and %d", {1}, "1 and %d"},
        {"%5.2f", {}, "%5.2f"},
        {"%3$@", {"a", "b"}, "(null)"},
        {"%3$d", {"a", "b"}, "%3$d"},
        {"%c", {}, "%c"},
        {"%x", {}, "%x"},
        {"%*d", {5}, "%*d"},
        // Unreadable directives stay as written.
        {"%y", {1}, "%y"},
        {"%n", {1}, "%n"},
        {"%", {}, "%"},
        {"abc%", {1}, "abc%"},
        {"%5", {1}, "%5"},
        {"%l", {1}, "%l"},
        {"%0$@", {"a"}, "%0$@"},
        {"%1$", {"a"}, "%1$"},
        {"%99999999999999999999d", {1}, "%99999999999999999999d"},
        {"%.99999999999999999999f", {1.0}, "%.99999999999999999999f"},
        {"%*d", {1000000, 1}, "%*d"},
        {"%k then %d", {5}, "%k then 5"},
    };
    for (const auto &c : cases) {
        // The format is printed on failure, as the row number is not.
        EXPECT_EQ(QMSFormat(c.fmt, c.args), c.expected) << "format: " << c.fmt;
    }
}

TEST(FormatTest, VariadicConvenienceConvertsArguments) {
    std::string s = "str";
    std::string_view sv = "view";
    const char *nullText = nullptr;
    // A null char pointer has to become a null value; building a string from it would be
    // undefined.
    EXPECT_EQ(QMSFormat("%@ %@ %@ %@", s, sv, "lit", nullText), "str view lit (null)");
    EXPECT_EQ(QMSFormat("%d %ld %lu %u", 1, 2L, size_t(3), 4u), "1 2 3 4");
    EXPECT_EQ(QMSFormat("%lld %llu", std::int64_t(-5), std::uint64_t(6)), "-5 6");
    // 2.25 is exact in binary, so one decimal is a true tie and goes to the even digit: 2.2.
    EXPECT_EQ(QMSFormat("%.1f %f", 2.25f, 1.0), "2.2 1.000000");
    EXPECT_EQ(QMSFormat("%@ %d", true, false), "1 0");
    // Containers print over several lines with four spaces of indent, even for one element.
    EXPECT_EQ(QMSFormat("%@", Value(Array{1})), "(\n    1\n)");
    EXPECT_EQ(QMSFormat("plain"), "plain");
    EXPECT_EQ(QMSFormat("%@"), "(null)");
    EXPECT_EQ(QMSFormat("%d items", short(3)), "3 items");
    // A char stays a character; it is not turned into its number.
    EXPECT_EQ(QMSFormat("%c", 'z'), "z");
}

TEST(FormatTest, LargeOutputIsComplete) {
    std::string longText(5000, 'x');
    EXPECT_EQ(QMSFormat("<%@>", longText), "<" + longText + ">");
    // The number is padded with 3999 spaces, so the last character shows that the end was not cut
    // off.
    std::string padded = QMSFormat("%4000d", 1);
    EXPECT_EQ(padded.size(), 4000u);
    EXPECT_EQ(padded.back(), '1');
    std::string huge = QMSFormat("%.300f", 1e300);
    // 1e300 has 301 digits before the point, then the point itself and 300 decimals: 602
    // characters.
    EXPECT_EQ(huge.size(), 301u + 1 + 300);
}

// Units step by 1000. KB are rounded to whole numbers, MB to one decimal and GB and above to two,
// after which trailing zeros go: 1499 gives "1 KB", 1500 "2 KB", 1550000 "1.6 MB" and 1200000000
// "1.2 GB".
TEST(ByteCountTest, FileStyleUsesDecimalUnitsAndDropsTrailingZeros) {
    // Rounding can carry into the next unit: 999500 would be 1000 KB and becomes "1 MB", and
    // 999950000 would be 1000.0 MB and becomes "1 GB". Zero and one have wordings of their own.
    struct Case {
        std::uint64_t bytes;
        const char *text;
    } cases[] = {
        {0, "Zero KB"},          {1, "1 byte"},        {2, "2 bytes"},          {999, "999 bytes"},
        {1000, "1 KB"},          {1499, "1 KB"},       {1500, "2 KB"},          {999499, "999 KB"},
        {999500, "1 MB"},        {1000000, "1 MB"},    {1550000, "1.6 MB"},     {12345678, "12.3 MB"},
        {999950000, "1 GB"},     {1230000000, "1.23 GB"}, {1200000000, "1.2 GB"}, {5000000000000, "5 TB"},
        {UINT64_MAX, "18.45 EB"},
    };
    for (const auto &c : cases) EXPECT_EQ(foundation::formatByteCount(c.bytes), c.text) << c.bytes;
}

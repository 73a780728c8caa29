/*
 * Expands printf-style format strings with Value arguments and renders byte counts as short texts.
 * Formatter copies plain text through and hands each '%' to directive(), which parses position,
 * flags, width, precision and length into a Spec and then picks an append function by conversion.
 * Text conversions pad by code points in appendPadded(), while most numeric ones rebuild a C
 * format and go through snprintf under the C locale. Directives that cannot be read, and non-text
 * ones without an argument, are copied to the output as written.
 */
#include "platform/foundation/Format.h"

#include <clocale>
#include <cmath>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <charconv>
#include <limits>
#include <locale.h>

namespace foundation {

namespace {

// Larger widths or precisions are treated as unreadable directives rather than allocating.
constexpr long kMaxWidth = 4096;

// Only None, H and HH alter how a value is printed. The other lengths are parsed so that the
// conversion letter after them is found, and the value keeps its 64 bits.
enum class Length { None, HH, H, L, LL, BigL, Z, T, J };

struct Spec {
    bool minus = false, plus = false, space = false, hash = false, zero = false, quote = false;
    long width = -1;      // -1: none
    long precision = -1;  // -1: none
    Length length = Length::None;
    char conversion = 0;
};

// The C locale for snprintf, so that numbers never take a user locale's decimal comma.
locale_t cLocale() {
    // Created once and kept for the life of the process. The result is null if creation fails, and
    // CLocaleScope then leaves the locale alone.
    static locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    return loc;
}

// uselocale() switches the calling thread only, so other threads keep their locale. The destructor
// puts the previous one back on every way out of the scope, and copying is disabled because a copy
// would restore it a second time.
class CLocaleScope {
public:
    CLocaleScope() : previous_(cLocale() ? uselocale(cLocale()) : locale_t(nullptr)) {}
    ~CLocaleScope() {
        if (previous_) uselocale(previous_);
    }
    CLocaleScope(const CLocaleScope &) = delete;
    CLocaleScope &operator=(const CLocaleScope &) = delete;

private:
    locale_t previous_;
};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", stored as C3 A9,
// counts as one. The text is not validated.
size_t codePointCount(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// The byte length of the first count code points of s.
size_t prefixBytes(std::string_view s, size_t count) {
    size_t seen = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // Stops at the first byte of the next code point, so a sequence is never split: for
            // "é!" and count 1 the result is 2.
            if (seen == count) return i;
            ++seen;
        }
    }
    return s.size();
}

// Surrogates and values above 0x10FFFF become U+FFFD, as UTF-8 cannot carry them. The payload is
// spread over bytes in groups of six bits from the low end: U+20AC gives E2 82 AC.
void appendUTF8(std::string &out, std::uint32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// Text with precision (a limit in characters) and width (padding with spaces).
void appendPadded(std::string &out, std::string_view text, const Spec &spec) {
    // Precision cuts before width pads, so "abcdef" with width 5 and precision 3 becomes two
    // spaces and "abc".
    if (spec.precision >= 0) text = text.substr(0, prefixBytes(text, size_t(spec.precision)));
    if (spec.width <= 0) {
        out += text;
        return;
    }
    size_t chars = codePointCount(text);
    size_t pad = size_t(spec.width) > chars ? size_t(spec.width) - chars : 0;
    if (!spec.minus) out.append(pad, ' ');
    out += text;
    if (spec.minus) out.append(pad, ' ');
}

// A missing argument and a null value both print "(null)", which obeys width and precision like
// other text: "%.3@" gives "(nu". Integers without width or precision take a direct path that
// needs no temporary string.
void appendDescription(std::string &out, const Value *arg, const Spec &spec) {
    if (!arg || arg->isNull()) {
        appendPadded(out, "(null)", spec);
    } else if (auto *s = arg->asString()) {
        appendPadded(out, *s, spec);
    } else if (auto *i = arg->asInteger(); i && spec.width < 0 && spec.precision < 0) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, *i);
        out.append(buf, r.ptr);
    } else {
        appendPadded(out, arg->description(), spec);
    }
}

// Builds "%<flags><width>.<precision><length><conversion>" for snprintf.
void buildCFormat(char *buf, const Spec &spec, const char *length, char conversion) {
    // The caller's 40 bytes are enough because width and precision are at most 4096, four digits
    // each. With '%', five flags, the dot, a two-letter length, the conversion and the terminator
    // that makes 19. Raising kMaxWidth means checking this sum and the 8-byte limits below.
    char *p = buf;
    *p++ = '%';
    if (spec.minus) *p++ = '-';
    if (spec.plus) *p++ = '+';
    if (spec.space) *p++ = ' ';
    if (spec.hash) *p++ = '#';
    if (spec.zero) *p++ = '0';
    if (spec.width >= 0) {
        auto r = std::to_chars(p, p + 8, spec.width);
        p = r.ptr;
    }
    if (spec.precision >= 0) {
        *p++ = '.';
        auto r = std::to_chars(p, p + 8, spec.precision);
        p = r.ptr;
    }
    for (; *length; ++length) *p++ = *length;
    *p++ = conversion;
    *p = 0;
}

template <class T>
void appendPrintf(std::string &out, const Spec &spec, const char *length, char conversion, T value) {
    char cfmt[40];
    buildCFormat(cfmt, spec, length, conversion);
    // Must stay in scope for both snprintf calls, otherwise the second could print a different
    // decimal separator or length than the first measured.
    CLocaleScope scope;
    char buf[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The value's type must match length and conversion, since the compiler cannot check a format
    // built at run time.
    int n = std::snprintf(buf, sizeof buf, cfmt, value);
    if (n < 0) return;
    if (size_t(n) < sizeof buf) {
        out.append(buf, size_t(n));
        return;
    }
    size_t old = out.size();
    // snprintf also writes a terminating null, so one extra byte is reserved and trimmed again
    // afterwards. "%.200f" of 1.5 takes this path with 202 characters.
    out.resize(old + size_t(n) + 1);
    std::snprintf(out.data() + old, size_t(n) + 1, cfmt, value);
    out.resize(old + size_t(n));
#pragma GCC diagnostic pop
}

void appendSigned(std::string &out, const Spec &spec, std::int64_t v) {
    // Narrow types wrap as C would print them; plain %d prints the whole number, since our
    // arguments are never narrower than their value.
    if (spec.length == Length::HH) v = static_cast<signed char>(v);
    else if (spec.length == Length::H) v = static_cast<short>(v);
    // Without width, precision or sign flags the remaining flags cannot change the digits, so
    // snprintf is skipped. For example 300 under "%hhd" has wrapped to 44 above and is written
    // directly.
    if (spec.width < 0 && spec.precision < 0 && !spec.plus && !spec.space) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, r.ptr);
        return;
    }
    Spec s = spec;
    s.hash = false;  // '#' with %d is undefined in C
    appendPrintf(out, s, "ll", 'd', static_cast<long long>(v));
}

void appendUnsigned(std::string &out, const Spec &spec, char conversion, std::int64_t v) {
    // Starts from the full 64-bit pattern, which the cases below narrow: -1 prints as 255 with
    // "%hhu", as 4294967295 with "%u" and as sixteen f digits with "%lx". A plain "%u" of a value
    // below the 32-bit range keeps all 64 bits.
    std::uint64_t u = static_cast<std::uint64_t>(v);
    switch (spec.length) {
    case Length::HH: u = static_cast<unsigned char>(v); break;
    case Length::H: u = static_cast<unsigned short>(v); break;
    case Length::None:
        // A negative int printed with %u or %x shows its 32-bit pattern, as in C.
        if (v < 0 && v >= std::numeric_limits<std::int32_t>::min()) u = static_cast<std::uint32_t>(v);
        break;
    default: break;
    }
    Spec s = spec;
    if (conversion == 'u') s.hash = false;  // '#' with %u is undefined in C
    appendPrintf(out, s, "ll", conversion, static_cast<unsigned long long>(u));
}

void appendCharacter(std::string &out, const Value *arg, const Spec &spec) {
    std::string ch;
    if (auto *s = arg->asString()) {
        // A string argument contributes its first code point, or nothing when empty.
        ch = std::string_view(*s).substr(0, prefixBytes(*s, 1));
    } else {
        // Zero prints no character. A negative number is reduced to its low byte and taken as a
        // code point, so -1 becomes U+00FF.
        std::int64_t cp = arg->integerValue();
        if (cp > 0) appendUTF8(ch, cp > 0x10FFFF ? 0xFFFD : std::uint32_t(cp));
        else if (cp < 0) appendUTF8(ch, static_cast<unsigned char>(cp));
    }
    Spec s = spec;
    // Precision does not apply to a single character; left in place, "%.0c" would erase it.
    s.precision = -1;
    appendPadded(out, ch, s);
}

// Reads a decimal number at fmt[i], advancing i. -1 when there is no digit; kMaxWidth + 1
// when it is too large.
long readNumber(std::string_view fmt, size_t &i) {
    if (i >= fmt.size() || fmt[i] < '0' || fmt[i] > '9') return -1;
    long n = 0;
    for (; i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9'; ++i) {
        // Stops adding once the limit is passed, which rules out overflow, but the loop still
        // consumes the digits so that i ends up after the whole number. "99999" stops at 9999 and
        // yields 4097.
        if (n <= kMaxWidth) n = n * 10 + (fmt[i] - '0');
    }
    return n > kMaxWidth ? kMaxWidth + 1 : n;
}

// Holds views of the caller's format and arguments without copying them, so both must outlive
// run().
class Formatter {
public:
    Formatter(std::string_view fmt, const Value *args, size_t count) : fmt_(fmt), args_(args), count_(count) {}

    std::string run() {
        std::string out;
        out.reserve(fmt_.size() + 16 * count_);
        size_t i = 0;
        while (i < fmt_.size()) {
            size_t pct = fmt_.find('%', i);
            if (pct == std::string_view::npos) {
                out.append(fmt_.substr(i));
                break;
            }
            out.append(fmt_.substr(i, pct - i));
            // directive() returns an index beyond the '%', so the loop always advances.
            i = directive(out, pct);
        }
        return out;
    }

private:
    // Null marks an index past the end; callers decide whether that prints "(null)" or leaves the
    // directive as written.
    const Value *argument(size_t index) const { return index < count_ ? &args_[index] : nullptr; }

    // Reads "*" or "*N$" at fmt[i] for a width or precision; false when unreadable or missing.
    bool starArgument(size_t &i, long &value) {
        ++i;  // '*'
        size_t j = i;
        // Reads ahead with j and moves i only when a '$' follows, since digits without it are not
        // a position.
        long pos = readNumber(fmt_, j);
        const Value *arg = nullptr;
        if (pos >= 0 && j < fmt_.size() && fmt_[j] == '$') {
            if (pos < 1 || pos > kMaxWidth) return false;
            arg = argument(size_t(pos - 1));
            i = j + 1;
        } else {
            // An unnumbered star takes the next argument before the value does: "%*d" with 5 and
            // 42 uses 5 as width and prints 42 after three spaces.
            arg = argument(next_++);
        }
        if (!arg) return false;
        std::int64_t v = arg->integerValue();
        if (v > kMaxWidth || v < -kMaxWidth) return false;
        value = long(v);
        return true;
    }

    // Formats the directive starting at fmt[start] == '%' and returns the index after it.
    size_t directive(std::string &out, size_t start) {
        size_t i = start + 1;
        // Copies the directive from its '%' up to end and returns end, so the text after it is
        // processed as usual.
        auto asWritten = [&](size_t end) {
            out.append(fmt_.substr(start, end - start));
            return end;
        };
        if (i >= fmt_.size()) return asWritten(i);
        if (fmt_[i] == '%') {
            out += '%';
            return i + 1;
        }

        Spec spec;
        // Positional argument "N$".
        std::optional<size_t> position;
        {
            // Digits may be a position or a width, so they are read through j first. "%2$d" sets
            // position 1 and moves on, while "%5d" leaves i where it was and 5 is read again as
            // width.
            size_t j = i;
            long n = readNumber(fmt_, j);
            if (n >= 0 && j < fmt_.size() && fmt_[j] == '$') {
                if (n < 1 || n > kMaxWidth) return asWritten(j + 1);
                position = size_t(n - 1);
                i = j + 1;
            }
        }
        for (; i < fmt_.size(); ++i) {
            char c = fmt_[i];
            if (c == '-') spec.minus = true;
            else if (c == '+') spec.plus = true;
            else if (c == ' ') spec.space = true;
            else if (c == '#') spec.hash = true;
            else if (c == '0') spec.zero = true;
            else if (c == '\'') spec.quote = true;
            else break;
        }
        if (i < fmt_.size() && fmt_[i] == '*') {
            long w = 0;
            if (!starArgument(i, w)) return asWritten(i);
            // A negative star width means left alignment, as in C: -6 acts like the '-' flag with
            // width 6.
            if (w < 0) {
                spec.minus = true;
                w = -w;
            }
            spec.width = w;
        } else {
            spec.width = readNumber(fmt_, i);
            if (spec.width > kMaxWidth) return asWritten(i);
        }
        if (i < fmt_.size() && fmt_[i] == '.') {
            ++i;
            if (i < fmt_.size() && fmt_[i] == '*') {
                long p = 0;
                if (!starArgument(i, p)) return asWritten(i);
                // A negative star precision counts as none given, whereas a dot without digits,
                // handled below, means 0.
                spec.precision = p < 0 ? -1 : p;
            } else {
                long p = readNumber(fmt_, i);
                if (p > kMaxWidth) return asWritten(i);
                spec.precision = p < 0 ? 0 : p;
            }
        }
        if (i < fmt_.size()) {
            char c = fmt_[i];
            if (c == 'h') {
                ++i;
                spec.length = Length::H;
                if (i < fmt_.size() && fmt_[i] == 'h') {
                    ++i;
                    spec.length = Length::HH;
                }
            } else if (c == 'l') {
                ++i;
                spec.length = Length::L;
                if (i < fmt_.size() && fmt_[i] == 'l') {
                    ++i;
                    spec.length = Length::LL;
                }
            } else if (c == 'q') {
                ++i;
                spec.length = Length::LL;
            } else if (c == 'L') {
                ++i;
                spec.length = Length::BigL;
            } else if (c == 'z') {
                ++i;
                spec.length = Length::Z;
            } else if (c == 't') {
                ++i;
                spec.length = Length::T;
            } else if (c == 'j') {
                ++i;
                spec.length = Length::J;
            }
        }
        // The format ended before a conversion letter, as in "100%5", so the fragment is kept as
        // text.
        if (i >= fmt_.size()) return asWritten(i);
        spec.conversion = fmt_[i++];

        // Checked before an argument is fetched, so an unknown conversion does not use one up and
        // shift those that follow.
        switch (spec.conversion) {
        case '@': case 's': case 'S': case 'd': case 'i': case 'u': case 'x': case 'X': case 'o':
        case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
        case 'c': case 'C': case 'p':
            break;
        default:
            // Unknown conversions and %n are copied as written.
            return asWritten(i);
        }

        // A position does not move next_: in "%2$@ %@" the second directive still takes the first
        // argument.
        const Value *arg = position ? argument(*position) : argument(next_++);
        switch (spec.conversion) {
        case '@':
        case 's':
        case 'S':
            appendDescription(out, arg, spec);
            break;
        case 'd':
        case 'i':
            if (!arg) return asWritten(i);
            appendSigned(out, spec, arg->integerValue());
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            if (!arg) return asWritten(i);
            appendUnsigned(out, spec, spec.conversion, arg->integerValue());
            break;
        case 'p': {
            if (!arg) return asWritten(i);
            // "0x" and at most 16 hex digits need 18 of the 24 bytes. The view is bounded by r.ptr
            // because to_chars() adds no terminator.
            char buf[24] = "0x";
            auto r = std::to_chars(buf + 2, buf + sizeof buf, static_cast<std::uint64_t>(arg->integerValue()), 16);
            Spec s = spec;
            // As a text limit, precision would cut off digits of the address.
            s.precision = -1;
            appendPadded(out, std::string_view(buf, size_t(r.ptr - buf)), s);
            break;
        }
        case 'c':
        case 'C':
            if (!arg) return asWritten(i);
            appendCharacter(out, arg, spec);
            break;
        default: {  // floating point
            if (!arg) return asWritten(i);
            Spec s = spec;
            s.quote = false;
            // The parsed length is dropped because a double is passed; with "L" snprintf would
            // expect a long double.
            appendPrintf(out, s, "", spec.conversion, arg->doubleValue());
            break;
        }
        }
        return i;
    }

    std::string_view fmt_;
    const Value *args_;
    size_t count_;
    // Index of the next argument for directives and stars that name no position.
    size_t next_ = 0;
};

}  // namespace

// args must point to at least count values; lookups beyond count give no argument instead of
// reading past the end.
std::string QMSFormatValues(std::string_view fmt, const Value *args, size_t count) {
    return Formatter(fmt, args, count).run();
}

std::string QMSFormat(std::string_view fmt, const std::vector<Value> &args) {
    return QMSFormatValues(fmt, args.data(), args.size());
}

}  // namespace foundation

namespace foundation {

// Units step by 1000, and values below 1000 are written as whole bytes. Larger ones are rounded to
// the unit's number of decimals, so 1234567 gives "1.2 MB" and 1500 gives "2 KB".
std::string formatByteCount(std::uint64_t bytes) {
    if (bytes == 0) return "Zero KB";
    if (bytes == 1) return "1 byte";
    if (bytes < 1000) return std::to_string(bytes) + " bytes";
    static const char *const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    static const int decimals[] = {0, 1, 2, 2, 2, 2};
    double value = double(bytes) / 1000;
    size_t unit = 0;
    for (;;) {
        const double scale = std::pow(10.0, decimals[unit]);
        const double rounded = std::round(value * scale) / scale;
        // Tests the rounded value, so that "1000 KB" never appears: 999950 rounds to 1000 at KB,
        // moves on to 0.99995 MB and prints "1 MB". The second condition keeps unit inside the
        // tables.
        if (rounded < 1000 || unit + 1 == std::size(units)) {
            char text[48];
            std::snprintf(text, sizeof text, "%.*f", decimals[unit], rounded);
            std::string out = text;
            // Zeros are trimmed only after a decimal point; without this test "500" would shrink
            // to "5".
            if (out.find('.') != std::string::npos) {
                while (out.back() == '0') out.pop_back();
                if (out.back() == '.') out.pop_back();
            }
            return out + " " + units[unit];
        }
        value /= 1000;
        ++unit;
    }
}

}  // namespace foundation

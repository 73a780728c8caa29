/*
 * Reads integers and texts out of loosely typed values and checks strings for length and unwanted
 * characters. Conversions return nothing for a value of an unsupported kind. The character checks
 * share one UTF-8 walk, which tolerates malformed bytes instead of failing.
 */
#include "sharing/QMSShareValueChecks.h"

#include <cmath>
#include <cstdio>

#include "platform/foundation/Text.h"

using foundation::Value;

namespace {

// Calls visit with each code point of utf8; a byte that does not start a well-formed sequence
// reads as U+FFFD, which is neither a control character nor white space.
template <class Visit>
bool anyCodePoint(std::string_view utf8, Visit visit) {
    size_t i = 0;
    const size_t n = utf8.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        char32_t cp = 0xFFFD;
        size_t length = 1;
        if (c < 0x80) {
            // Lead bytes C0 and C1 are left out because they could only start overlong two-byte
            // forms.
            cp = c;
        } else if (c >= 0xC2 && c <= 0xF4) {
            size_t need = c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
            char32_t value = c & (need == 1 ? 0x1F : need == 2 ? 0x0F : 0x07);
            size_t j = 1;
            for (; j <= need && i + j < n; ++j) {
                unsigned char next = static_cast<unsigned char>(utf8[i + j]);
                if ((next & 0xC0) != 0x80) break;
                value = (value << 6) | (next & 0x3F);
            }
            // Only a sequence with all its continuation bytes is considered. Overlong forms,
            // surrogates and values past U+10FFFF then keep U+FFFD.
            if (j == need + 1) {
                bool overlong = (need == 2 && value < 0x800) || (need == 3 && value < 0x10000);
                bool surrogate = value >= 0xD800 && value <= 0xDFFF;
                if (!overlong && !surrogate && value <= 0x10FFFF) {
                    cp = value;
                    // The walk skips ahead only after a valid sequence. In E2 0A the E2 counts as
                    // one bad byte, and the line feed is still visited.
                    length = need + 1;
                }
            }
        }
        if (visit(cp)) return true;
        i += length;
    }
    return false;
}

}  // namespace

std::optional<std::int64_t> QMSShareIntegerOfNumber(const Value &value) {
    if (const bool *b = value.asBool()) return *b ? 1 : 0;
    if (const std::int64_t *i = value.asInteger()) return *i;
    if (const double *d = value.asReal()) {
        // NaN and huge values are settled first, since casting a double outside the integer's
        // range is undefined. The bounds sit slightly inside that range; -2.7 becomes -2.
        if (std::isnan(*d)) return 0;
        if (*d >= 9.2e18) return INT64_MAX;
        if (*d <= -9.2e18) return INT64_MIN;
        return static_cast<std::int64_t>(std::trunc(*d));
    }
    return std::nullopt;
}

std::optional<std::string> QMSShareTextOfValue(const Value &value) {
    if (const std::string *s = value.asString()) return *s;
    if (const bool *b = value.asBool()) return std::string(*b ? "1" : "0");
    if (const std::int64_t *i = value.asInteger()) return std::to_string(*i);
    if (const double *d = value.asReal()) {
        // Whole numbers below 1e15 are written without a fraction or exponent, so 5.0 gives "5".
        // Others use 17 significant digits, enough to read the same double back.
        if (std::isfinite(*d) && *d == std::trunc(*d) && std::fabs(*d) < 1e15)
            return std::to_string(static_cast<std::int64_t>(*d));
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%.17g", *d);
        return std::string(buffer);
    }
    return std::nullopt;
}

// Counts UTF-16 units, not bytes, so a character beyond U+FFFF counts as two.
std::size_t QMSShareLength(std::string_view text) { return foundation::text::utf16Length(text); }

bool QMSShareHasControlCharacter(std::string_view text) {
    return anyCodePoint(text, [](char32_t c) { return foundation::text::isControl(c); });
}

bool QMSShareHasWhitespace(std::string_view text) {
    return anyCodePoint(text, [](char32_t c) { return foundation::text::isWhitespaceOrNewline(c); });
}

bool QMSShareIsPlainString(const Value &value, std::size_t maxLength) {
    const std::string *s = value.asString();
    if (!s) return false;
    // A character takes at most three UTF-8 bytes per UTF-16 unit: longer texts need no count.
    if (s->size() > 4 * maxLength) return false;
    // An empty string passes, and maxLength itself is still allowed.
    return QMSShareLength(*s) <= maxLength && !QMSShareHasControlCharacter(*s);
}

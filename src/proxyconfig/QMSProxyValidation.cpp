/*
 * Checks and parses the small text formats of the settings: addresses, ports, ranges, CIDR blocks,
 * host and application patterns, and DNS names. The functions keep no state and report bad input
 * through false, null or an empty optional. The address formats all rest on QMSParseIPAddress,
 * which wraps inet_pton. QMSValidHostPattern combines the address parsers in a fixed order before
 * it falls back to a plain name check, and QMSNormalizedDNSBootstrapName cleans its text before
 * handing it to QMSValidDNSListPattern.
 */
#include "proxyconfig/QMSProxyValidation.h"

#include <arpa/inet.h>
#include <cmath>
#include <cstring>

#include "platform/foundation/Text.h"

using foundation::Array;
using foundation::Value;

namespace {

// Copies text into a NUL-terminated buffer for inet_pton; false when it cannot be an address.
bool terminated(std::string_view text, char (&buf)[64]) {
    // One byte stays reserved for the terminator, so 63 characters is the limit; the longest
    // textual IPv6 address is shorter than that.
    if (text.empty() || text.size() >= sizeof(buf)) return false;
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    return true;
}

std::string_view trimSpacesAndTabs(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the next code point of UTF-8 text at i; an invalid sequence reads as U+FFFD and
// advances one byte.
char32_t nextCodePoint(std::string_view s, size_t &i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the number of continuation bytes: 0xE2 >> 4 is 14, so
    // two follow. A stray continuation byte matches no case and yields -1.
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (extra == 0) {
        ++i;
        return c;
    }
    // i + extra is the index of the last byte of the sequence, so a sequence cut off by the end of
    // the text is refused before any read past it.
    if (extra < 0 || i + static_cast<size_t>(extra) >= s.size()) {
        ++i;
        return 0xFFFD;
    }
    // The shifted mask keeps just the payload bits of the lead byte. For E2 82 AC, extra is 2 and
    // the mask 0x0F, leaving 2; adding six bits from each following byte gives 0x82 and then
    // 0x20AC.
    char32_t cp = c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    i += static_cast<size_t>(extra) + 1;
    return cp;
}

}  // namespace

std::optional<QMSIPAddress> QMSParseIPAddress(std::string_view text, int family) {
    char buf[64];
    if (!terminated(text, buf)) return std::nullopt;
    QMSIPAddress a;
    a.family = family;
    if (family == kFamilyIPv4) {
        if (::inet_pton(AF_INET, buf, a.bytes.data()) != 1) return std::nullopt;
    } else if (family == kFamilyIPv6) {
        if (::inet_pton(AF_INET6, buf, a.bytes.data()) != 1) return std::nullopt;
    } else {
        return std::nullopt;
    }
    return a;
}

std::optional<QMSIPAddress> QMSParseIPAddressByColon(std::string_view text) {
    // A colon occurs in IPv6 text but not in dotted IPv4, so one parse is enough here.
    return QMSParseIPAddress(text, text.find(':') != std::string_view::npos ? kFamilyIPv6 : kFamilyIPv4);
}

bool QMSValidIPAddress(std::string_view text) {
    return QMSParseIPAddress(text, kFamilyIPv4) || QMSParseIPAddress(text, kFamilyIPv6);
}

bool QMSValidPort(const Value *value, bool defaultWhenMissing) {
    if (!value || value->isNull()) return defaultWhenMissing;
    if (!value->isNumber()) return false;
    if (value->isReal()) {
        double d = *value->asReal();
        if (!std::isfinite(d)) return false;
        // Truncation comes before the range test, matching how ProxyServer::port() converts:
        // 65535.9 passes as 65535, while 0.5 becomes 0 and fails.
        d = std::trunc(d);
        return d >= 1 && d <= 65535;
    }
    std::int64_t n = value->integerValue();
    return n >= 1 && n <= 65535;
}

// One element that is not a non-empty string rejects the whole list. An empty array is returned as
// it is, so callers can tell "no conditions" from a null, unusable value.
const Array *QMSConditions(const Value *value) {
    if (!value) return nullptr;
    const Array *a = value->asArray();
    if (!a) return nullptr;
    for (const Value &v : *a) {
        const std::string *s = v.asString();
        if (!s || s->empty()) return nullptr;
    }
    return a;
}

bool QMSValidApplicationPattern(std::string_view text) {
    if (text == "*") return true;
    if (text.empty()) return false;
    // Records whether anything besides wildcards was seen: "com.example.*" is accepted, "**" or
    // "?" is not, and a lone "*" was already accepted above.
    bool other = false;
    for (size_t i = 0; i < text.size();) {
        char32_t c = nextCodePoint(text, i);
        if (foundation::text::isWhitespaceOrNewline(c)) return false;
        if (c != '*' && c != '?') other = true;
    }
    return other;
}

bool QMSParsePortRange(std::string_view text, std::uint16_t *low, std::uint16_t *high) {
    std::string_view parts[2];
    int count = 0;
    size_t start = 0;
    while (true) {
        size_t dash = text.find('-', start);
        // Tested before storing, so a third piece, as in "1-2-3", ends the parse instead of
        // writing past the two-element array.
        if (count == 2) return false;
        parts[count++] = text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    unsigned values[2] = {0, 0};
    for (int i = 0; i < count; ++i) {
        std::string_view p = trimSpacesAndTabs(parts[i]);
        // Five digits at most keep v below 100000, so the sum cannot overflow before the range
        // test. Leading zeros are allowed: "00080" reads as 80.
        if (p.empty() || p.size() > 5) return false;
        unsigned v = 0;
        for (char c : p) {
            if (!isDigit(c)) return false;
            v = v * 10 + unsigned(c - '0');
        }
        if (v < 1 || v > 65535) return false;
        values[i] = v;
    }
    if (count == 2 && values[1] < values[0]) return false;
    // The outputs are written only after all checks have passed, so a failed parse leaves them
    // untouched. "8000 - 8080" gives 8000 and 8080, and the single port "443" gives 443 for both
    // ends.
    if (low) *low = static_cast<std::uint16_t>(values[0]);
    if (high) *high = static_cast<std::uint16_t>(count == 2 ? values[1] : values[0]);
    return true;
}

bool QMSAddressInCIDR(std::string_view address, std::string_view block) {
    if (address.empty()) return false;
    size_t slash = block.find('/');
    if (slash == std::string_view::npos || block.find('/', slash + 1) != std::string_view::npos) return false;
    std::string_view network = block.substr(0, slash);
    std::string_view prefixText = block.substr(slash + 1);
    // The network part decides the family and the address is parsed in that same family, so an
    // IPv4 address is never inside an IPv6 block or the reverse.
    int family = network.find(':') != std::string_view::npos ? kFamilyIPv6 : kFamilyIPv4;
    if (prefixText.empty() || prefixText.size() > 4) return false;
    int prefix = 0;
    for (char c : prefixText) {
        if (!isDigit(c)) return false;
        prefix = prefix * 10 + (c - '0');
    }
    if (prefix > (family == kFamilyIPv4 ? 32 : 128)) return false;
    auto net = QMSParseIPAddress(network, family);
    auto addr = QMSParseIPAddress(address, family);
    if (!net || !addr) return false;
    int whole = prefix / 8;
    if (std::memcmp(net->bytes.data(), addr->bytes.data(), whole) != 0) return false;
    int bits = prefix % 8;
    // Without this guard a /128 prefix would index byte 16, one past the end of an IPv6 address.
    if (bits) {
        std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - bits));
        if ((net->bytes[whole] & mask) != (addr->bytes[whole] & mask)) return false;
    }
    return true;
}

std::optional<std::string> QMSIPv4WildcardCIDR(std::string_view text) {
    std::string_view parts[4];
    int count = 0;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        if (count == 4) return std::nullopt;
        parts[count++] = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (count != 4 || parts[3] != "*") return std::nullopt;
    for (int i = 0; i < 3; ++i) {
        std::string_view p = parts[i];
        if (p.empty() || p.size() > 3) return std::nullopt;
        for (char c : p)
            if (!isDigit(c)) return std::nullopt;
        if (p.size() > 1 && p[0] == '0') return std::nullopt;
        int v = 0;
        for (char c : p) v = v * 10 + (c - '0');
        if (v > 255) return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() + 4);
    out.append(parts[0]).append(".").append(parts[1]).append(".").append(parts[2]).append(".0/24");
    return out;
}

bool QMSParseIPRange(std::string_view text, QMSIPAddress *low, QMSIPAddress *high, int *family) {
    size_t dash = text.find('-');
    if (dash == std::string_view::npos || text.find('-', dash + 1) != std::string_view::npos) return false;
    std::string_view a = trimSpacesAndTabs(text.substr(0, dash));
    std::string_view b = trimSpacesAndTabs(text.substr(dash + 1));
    int fam = a.find(':') != std::string_view::npos ? kFamilyIPv6 : kFamilyIPv4;
    auto lo = QMSParseIPAddress(a, fam);
    auto hi = QMSParseIPAddress(b, fam);
    if (!lo || !hi) return false;
    // inet_pton stores addresses in network byte order, most significant byte first, so memcmp
    // orders them numerically. Equal ends are accepted as a range of one address.
    if (std::memcmp(lo->bytes.data(), hi->bytes.data(), lo->length()) > 0) return false;
    if (low) *low = *lo;
    if (high) *high = *hi;
    if (family) *family = fam;
    return true;
}

bool QMSValidHostPattern(std::string_view text) {
    if (text == "*") return true;
    if (foundation::text::caseInsensitiveCompare(text, "%ComputerName%") == 0 ||
        foundation::text::caseInsensitiveCompare(text, "%SimpleHostnames%") == 0)
        return true;
    if (QMSIPv4WildcardCIDR(text)) return true;
    size_t slash = text.find('/');
    if (slash != std::string_view::npos) return QMSAddressInCIDR(text.substr(0, slash), text);
    size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        if (QMSParseIPRange(text)) return true;
        if (text.find('-', dash + 1) == std::string_view::npos &&
            (QMSValidIPAddress(text.substr(0, dash)) || QMSValidIPAddress(text.substr(dash + 1))))
            return false;
    }
    if (QMSValidIPAddress(text)) return true;
    if (text.empty()) return false;
    bool nonDigit = false;
    for (char c : text)
        if (!isDigit(c)) nonDigit = true;
    // Text made only of digits, such as "12345", is refused as a host name.
    if (!nonDigit) return false;
    if (text.front() == '.' || text.back() == '.' || text.find("..") != std::string_view::npos) return false;
    static constexpr std::string_view allowed =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._*?:";
    for (char c : text)
        if (allowed.find(c) == std::string_view::npos) return false;
    return true;
}

bool QMSValidDNSListPattern(std::string_view text) {
    // Only one leading "*." is removed, so the length limit and the star check apply to the rest.
    // Upper case is not in the allowed set and fails.
    if (text.starts_with("*.")) text.remove_prefix(2);
    if (text.empty() || text.size() > 253) return false;
    if (text.find('*') != std::string_view::npos) return false;
    static constexpr std::string_view allowed = "abcdefghijklmnopqrstuvwxyz0123456789-_";
    size_t labelLength = 0;
    for (char c : text) {
        if (c == '.') {
            if (labelLength == 0) return false;
            labelLength = 0;
            continue;
        }
        if (allowed.find(c) == std::string_view::npos) return false;
        if (++labelLength > 63) return false;
    }
    // A trailing dot resets the label length to 0, so "example.com." fails here just as an empty
    // label inside the name fails in the loop.
    return labelLength > 0;
}

std::optional<std::string> QMSNormalizedDNSBootstrapName(const Value &value) {
    const std::string *s = value.asString();
    if (!s) return std::nullopt;
    // Lower-casing and the removal of trailing dots must come before validation, which refuses
    // both upper case and a final dot.
    std::string name = foundation::text::lowercase(foundation::text::trim(*s, true));
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty() || name.find('*') != std::string::npos || QMSValidIPAddress(name) ||
        !QMSValidDNSListPattern(name))
        return std::nullopt;
    return name;
}

std::string QMSASCIILowercase(std::string_view text) {
    std::string out(text);
    // Bytes outside A to Z stay as they are, so UTF-8 sequences and the text's length are
    // preserved.
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

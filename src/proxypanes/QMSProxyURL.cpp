#include "proxypanes/QMSProxyURL.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>
#include <utility>

#include "platform/foundation/Text.h"

namespace {

// The code point at offset (advanced past it), or nothing for invalid UTF-8.
std::optional<char32_t> nextCodePoint(const std::string &text, size_t &offset) {
    const auto lead = static_cast<unsigned char>(text[offset]);
    const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
    if (length == 0 || offset + length > text.size()) return std::nullopt;
    char32_t c = length == 1 ? lead : lead & (0x7f >> length);
    for (size_t k = 1; k < length; ++k) {
        const auto byte = static_cast<unsigned char>(text[offset + k]);
        if ((byte & 0xc0) != 0x80) return std::nullopt;
        c = (c << 6) | (byte & 0x3f);
    }
    offset += length;
    return c;
}

bool isAllowedZoneCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
           c == '~';
}

// An IPv6 literal with an optional zone: the address in its shortest form and the zone, or
// nothing. libcurl keeps at most 15 bytes of a zone.
std::optional<std::pair<std::string, std::string>> splitIPv6(const std::string &host) {
    const size_t percent = host.find('%');
    const std::string address = host.substr(0, percent);
    const std::string zone = percent == std::string::npos ? std::string() : host.substr(percent + 1);
    if (percent != std::string::npos) {
        if (zone.empty() || zone.size() > 15) return std::nullopt;
        for (char c : zone)
            if (!isAllowedZoneCharacter(c)) return std::nullopt;
    }
    in6_addr binary{};
    if (::inet_pton(AF_INET6, address.c_str(), &binary) != 1) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET6, &binary, text, sizeof text)) return std::nullopt;
    return std::make_pair(std::string(text), zone);
}

// A part of a parsed URL, or nothing when libcurl has none.
std::optional<std::string> urlPart(CURLU *url, CURLUPart part) {
    char *value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
}

// Whether libcurl reads url back with exactly this scheme, host, zone and port.
bool readsBackAs(const std::string &url, const char *scheme, const std::string &host, const std::string &zone, long port) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
    return urlPart(parsed.get(), CURLUPART_SCHEME) == scheme && urlPart(parsed.get(), CURLUPART_HOST) == host &&
           urlPart(parsed.get(), CURLUPART_ZONEID).value_or("") == zone &&
           urlPart(parsed.get(), CURLUPART_PORT) == std::to_string(port);
}

// The host's own form: the characters a proxy host may hold (see QMSProxyHostIsValid).
bool hostHasValidForm(const std::string &host) {
    if (host.empty()) return false;
    for (unsigned char c : host)
        if (c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '[' || c == ']') return false;
    // Other white space and control characters (non-breaking space, line separators, ...).
    if (host != foundation::text::removingControlCharacters(host)) return false;
    for (size_t i = 0; i < host.size();) {
        std::optional<char32_t> c = nextCodePoint(host, i);
        if (!c || foundation::text::isWhitespaceOrNewline(*c)) return false;
    }
    return host.find(':') == std::string::npos || splitIPv6(host).has_value();
}

}  // namespace

bool QMSProxyHostIsValid(const std::string &host) {
    // What the editor saves must be what Test Connection (and so libcurl) can reach, for both kinds.
    return QMSProxyTestProxyURL(host, 1080, false).has_value() && QMSProxyTestProxyURL(host, 443, true).has_value();
}

std::optional<std::string> QMSProxyTestProxyURL(const std::string &host, long port, bool isHTTPS) {
    if (!hostHasValidForm(host) || port < 1 || port > 65535) return std::nullopt;
    const char *scheme = isHTTPS ? "https" : "socks5h";
    std::string urlHost = host, zone;
    std::string authority = host;
    if (host.find(':') != std::string::npos) {
        auto ipv6 = splitIPv6(host);
        if (!ipv6) return std::nullopt;
        urlHost = "[" + ipv6->first + "]";
        zone = ipv6->second;
        authority = zone.empty() ? urlHost : "[" + ipv6->first + "%25" + zone + "]";
    }
    std::string url = std::string(scheme) + "://" + authority + ":" + std::to_string(port);
    if (!readsBackAs(url, scheme, urlHost, zone, port)) return std::nullopt;
    return url;
}

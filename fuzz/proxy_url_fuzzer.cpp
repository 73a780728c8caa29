// Fuzzes the proxy URL the proxy test hands to libcurl with any host bytes: the host is refused,
// or libcurl reads the URL back with exactly the scheme, host and port meant (an IPv6 host as the
// same address in brackets, its zone unchanged), so a host can never pick another scheme, add a
// login or a path, or name another proxy.
// Input: one byte of flags (bit 0: HTTPS), two bytes of port (big-endian), then the host.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "proxypanes/QMSProxyURL.h"

namespace {

std::string part(CURLU *url, CURLUPart which) {
    char *value = nullptr;
    if (curl_url_get(url, which, &value, 0) != CURLUE_OK || !value) return "<none>";
    std::string text(value);
    curl_free(value);
    return text;
}

bool sameIPv6(const std::string &a, const std::string &b) {
    in6_addr x{}, y{};
    return ::inet_pton(AF_INET6, a.c_str(), &x) == 1 && ::inet_pton(AF_INET6, b.c_str(), &y) == 1 && std::memcmp(&x, &y, sizeof x) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const bool https = data[0] & 1;
    const long port = (long(data[1]) << 8) | data[2];
    const std::string host(reinterpret_cast<const char *>(data + 3), size - 3);
    std::optional<std::string> url = QMSProxyTestProxyURL(host, port, https);
    if (!url) return 0;
    if (!QMSProxyHostIsValid(host) || port < 1) __builtin_trap();
    CURLU *parsed = curl_url();
    if (curl_url_set(parsed, CURLUPART_URL, url->c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) __builtin_trap();
    if (part(parsed, CURLUPART_SCHEME) != (https ? "https" : "socks5h")) __builtin_trap();
    if (part(parsed, CURLUPART_PORT) != std::to_string(port)) __builtin_trap();
    if (part(parsed, CURLUPART_USER) != "<none>" || part(parsed, CURLUPART_PASSWORD) != "<none>") __builtin_trap();
    const std::string readHost = part(parsed, CURLUPART_HOST);
    const size_t percent = host.find('%');
    if (host.find(':') == std::string::npos) {
        if (readHost != host) __builtin_trap();
    } else {
        const std::string zone = percent == std::string::npos ? "<none>" : host.substr(percent + 1);
        if (readHost.size() < 2 || readHost.front() != '[' || readHost.back() != ']' ||
            !sameIPv6(readHost.substr(1, readHost.size() - 2), host.substr(0, percent)) || part(parsed, CURLUPART_ZONEID) != zone)
            __builtin_trap();
    }
    curl_url_cleanup(parsed);
    return 0;
}

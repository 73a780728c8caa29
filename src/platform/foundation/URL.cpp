#include "platform/foundation/URL.h"

#include <glib.h>

#include <cctype>
#include <memory>

namespace foundation {
namespace {

struct UriFree {
    void operator()(GUri *uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriFree>;

std::string text(const char *s) { return s ? std::string(s) : std::string(); }

// Flags for reading: user and password apart, and the path, query and fragment kept escaped so
// that the text written back is the text read.
constexpr GUriFlags kParseFlags =
    GUriFlags(G_URI_FLAGS_HAS_PASSWORD | G_URI_FLAGS_ENCODED_PATH | G_URI_FLAGS_ENCODED_QUERY |
              G_URI_FLAGS_ENCODED_FRAGMENT);

bool fill(GUri *uri, URLComponents &c, std::string &out) {
    const char *scheme = g_uri_get_scheme(uri);
    if (!scheme || !*scheme) return false;
    c.scheme = text(scheme);
    for (auto &ch : c.scheme) ch = static_cast<char>(g_ascii_tolower(ch));
    c.user = text(g_uri_get_user(uri));
    c.password = text(g_uri_get_password(uri));
    c.host = text(g_uri_get_host(uri));
    int port = g_uri_get_port(uri);
    c.port = port >= 0 ? std::optional<int>(port) : std::nullopt;
    c.path = text(g_uri_get_path(uri));
    if (const char *q = g_uri_get_query(uri)) c.query = q;
    if (const char *f = g_uri_get_fragment(uri)) c.fragment = f;
    char *joined = g_uri_to_string(uri);
    if (!joined) return false;
    out = joined;
    g_free(joined);
    return true;
}

// A scheme: a letter, then letters, digits, "+", "-" and ".".
bool isScheme(std::string_view s) {
    if (s.empty() || !g_ascii_isalpha(s.front())) return false;
    for (char ch : s)
        if (!g_ascii_isalnum(ch) && ch != '+' && ch != '-' && ch != '.') return false;
    return true;
}

// Flags that read every part as written: nothing decoded (the host neither, as NON_DNS keeps it).
constexpr GUriFlags kVerbatimFlags =
    GUriFlags(G_URI_FLAGS_HAS_PASSWORD | G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS);

bool sameText(const char *a, const char *b) { return (!a && !b) || (a && b && std::string_view(a) == b); }

// Whether a and b have the same parts apart from the scheme.
bool samePartsButScheme(GUri *a, GUri *b) {
    return sameText(g_uri_get_user(a), g_uri_get_user(b)) && sameText(g_uri_get_password(a), g_uri_get_password(b)) &&
           sameText(g_uri_get_auth_params(a), g_uri_get_auth_params(b)) && sameText(g_uri_get_host(a), g_uri_get_host(b)) &&
           g_uri_get_port(a) == g_uri_get_port(b) && sameText(g_uri_get_path(a), g_uri_get_path(b)) &&
           sameText(g_uri_get_query(a), g_uri_get_query(b)) && sameText(g_uri_get_fragment(a), g_uri_get_fragment(b));
}

}  // namespace

std::optional<std::string> URL::replacingScheme(std::string_view text, std::string_view scheme) {
    if (!isScheme(scheme) || !parse(text)) return std::nullopt;
    // A URL that parses starts with its scheme and a colon; the rest is kept byte for byte (a
    // join by GLib would normalise escapes such as "%41").
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string out = std::string(scheme) + std::string(text.substr(colon));
    // The result must read back as the same URL under the new scheme, or it is no answer.
    const std::string owned(text);
    UriPtr before(g_uri_parse(owned.c_str(), kVerbatimFlags, nullptr));
    UriPtr after(g_uri_parse(out.c_str(), kVerbatimFlags, nullptr));
    if (!before || !after || !samePartsButScheme(before.get(), after.get()) || !parse(out)) return std::nullopt;
    return out;
}

std::optional<URL> URL::parse(std::string_view input) {
    std::string owned(input);
    // White space and control characters are no part of a URL's text (escaped, they are).
    for (unsigned char ch : owned)
        if (ch <= 0x20 || ch == 0x7f) return std::nullopt;
    UriPtr uri(g_uri_parse(owned.c_str(), kParseFlags, nullptr));
    if (!uri) return std::nullopt;
    URL url;
    if (!fill(uri.get(), url.c_, url.text_)) return std::nullopt;
    return url;
}

std::optional<URL> URL::fromComponents(const URLComponents &c) {
    if (c.scheme.empty()) return std::nullopt;
    if (c.port && (*c.port < 0 || *c.port > 65535)) return std::nullopt;
    auto hasNul = [](const std::string &s) { return s.find('\0') != std::string::npos; };
    if (hasNul(c.scheme) || hasNul(c.user) || hasNul(c.password) || hasNul(c.host) || hasNul(c.path) ||
        (c.query && hasNul(*c.query)) || (c.fragment && hasNul(*c.fragment)))
        return std::nullopt;
    // The URL always has an authority (host, possibly empty), so its path is empty or absolute:
    // GLib refuses any other path with a critical warning rather than a plain failure.
    if (!c.path.empty() && c.path.front() != '/') return std::nullopt;
    // Every part is escaped on joining (no ENCODED flag), then read back with the reading flags.
    char *joined = g_uri_join_with_user(
        G_URI_FLAGS_HAS_PASSWORD, c.scheme.c_str(), c.user.empty() ? nullptr : c.user.c_str(),
        c.password.empty() ? nullptr : c.password.c_str(), nullptr, c.host.c_str(), c.port ? *c.port : -1,
        c.path.c_str(), c.query ? c.query->c_str() : nullptr, c.fragment ? c.fragment->c_str() : nullptr);
    if (!joined) return std::nullopt;
    std::string built(joined);
    g_free(joined);
    auto url = parse(built);
    if (!url || url->host() != c.host || url->user() != c.user || url->password() != c.password) return std::nullopt;
    return url;
}

std::string URL::stringWithoutUserInfo() const {
    // The user information is escaped in the text, so the authority's last "@" ends it.
    const size_t colon = text_.find(':');
    if (colon == std::string::npos || text_.compare(colon + 1, 2, "//") != 0) return text_;
    const size_t start = colon + 3;
    const size_t end = text_.find_first_of("/?#", start);
    const size_t at = text_.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
    if (at == std::string::npos || at < start) return text_;
    return text_.substr(0, start) + text_.substr(at + 1);
}

std::string escapedPathSegment(std::string_view text) {
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace foundation

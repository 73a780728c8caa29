#pragma once
// Absolute URLs over GLib's GUri. A URL is parsed from text (percent-escapes in the user, the
// password and the host are decoded; the path, query and fragment keep their text as written)
// or built from components, in which case every component is escaped as its position needs, so
// a value from a setting can never add a component of its own.

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Lifetime.h"

namespace foundation {

struct URLComponents {
    std::string scheme;
    // Empty user and password: no userinfo.
    std::string user;
    std::string password;
    // Without brackets for an IPv6 address.
    std::string host;
    // No port when absent.
    std::optional<int> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

class URL {
public:
    // An absolute URL (one with a scheme); nullopt for relative or malformed text and for text
    // with unescaped white space or control characters. The host keeps its case.
    static std::optional<URL> parse(std::string_view text);
    // A URL made of components; nullopt without a scheme, with a port outside 0 to 65535, with
    // a path that is neither empty nor starts with "/" (the URL always has an authority), or
    // when the result does not read back as an absolute URL.
    static std::optional<URL> fromComponents(const URLComponents &components);
    // text (an absolute URL, as parse takes it) with its scheme replaced by scheme and every
    // other part kept exactly as written, escapes included ("%20" stays "%20", where
    // fromComponents would escape it again); nullopt when text does not parse or scheme is no
    // valid scheme.
    static std::optional<std::string> replacingScheme(std::string_view text, std::string_view scheme);

    // The scheme, lower-cased.
    const std::string &scheme() const FOUNDATION_LIFETIMEBOUND { return c_.scheme; }
    const std::string &user() const FOUNDATION_LIFETIMEBOUND { return c_.user; }
    const std::string &password() const FOUNDATION_LIFETIMEBOUND { return c_.password; }
    const std::string &host() const FOUNDATION_LIFETIMEBOUND { return c_.host; }
    std::optional<int> port() const { return c_.port; }
    const std::string &path() const FOUNDATION_LIFETIMEBOUND { return c_.path; }
    const std::optional<std::string> &query() const FOUNDATION_LIFETIMEBOUND { return c_.query; }
    const std::optional<std::string> &fragment() const FOUNDATION_LIFETIMEBOUND { return c_.fragment; }
    const URLComponents &components() const FOUNDATION_LIFETIMEBOUND { return c_; }
    // The full text, escaped.
    const std::string &string() const FOUNDATION_LIFETIMEBOUND { return text_; }
    // The full text without the user name and password (and the "@" after them): what may be
    // shown to the user.
    std::string stringWithoutUserInfo() const;

    bool operator==(const URL &other) const { return text_ == other.text_; }

private:
    URL() = default;
    URLComponents c_;
    std::string text_;
};

// text escaped as one path segment: letters, digits, "-", ".", "_" and "~" stay, every other
// byte becomes "%XX" (so "/", "?" and "#" can never add a component).
std::string escapedPathSegment(std::string_view text);

}  // namespace foundation

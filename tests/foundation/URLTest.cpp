#include <gtest/gtest.h>

#include "platform/foundation/URL.h"

using foundation::URL;
using foundation::URLComponents;

TEST(URLTest, ParsesAbsoluteURLsIntoComponents) {
    struct Case {
        const char *text;
        const char *scheme, *user, *password, *host;
        std::optional<int> port;
        const char *path;
    } cases[] = {
        {"http://example.test:8080/a/b?x=1#frag", "http", "", "", "example.test", 8080, "/a/b"},
        {"HTTPS://Example.test/", "https", "", "", "Example.test", std::nullopt, "/"},
        {"https://bob:secret@host.test/", "https", "bob", "secret", "host.test", std::nullopt, "/"},
        {"https://bob@host.test", "https", "bob", "", "host.test", std::nullopt, ""},
        {"vnc://127.0.0.1:5900", "vnc", "", "", "127.0.0.1", 5900, ""},
        {"http://[::1]:1080/", "http", "", "", "::1", 1080, "/"},
        {"http://a%20b%40c@host.test/", "http", "a b@c", "", "host.test", std::nullopt, "/"},
        {"mailto:someone@example.test", "mailto", "", "", "", std::nullopt, "someone@example.test"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        auto url = URL::parse(c.text);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->user(), c.user);
        EXPECT_EQ(url->password(), c.password);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->port(), c.port);
        EXPECT_EQ(url->path(), c.path);
    }
    auto url = URL::parse("http://example.test:8080/a/b?x=1#frag");
    EXPECT_EQ(url->query(), "x=1");
    EXPECT_EQ(url->fragment(), "frag");
    EXPECT_EQ(url->string(), "http://example.test:8080/a/b?x=1#frag");
}

TEST(URLTest, RefusesRelativeOrMalformedText) {
    for (const char *text : {"", "example.test", "/path/only", "://host", "http://host:99999/",
                             "http://[::1/", " http://host/", "http://host/\n", "http://host/a b"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(URL::parse(text));
    }
    EXPECT_FALSE(URL::parse(std::string_view("http://a\0b/", 11)));
}

TEST(URLTest, BuildsFromComponentsEscapingEachValue) {
    URLComponents c;
    c.scheme = "vnc";
    c.user = "eve@evil.test:1/x?y#z";
    c.host = "127.0.0.1";
    c.port = 5901;
    auto url = URL::fromComponents(c);
    ASSERT_TRUE(url);
    // The user name cannot end the userinfo or start a path, query or fragment.
    EXPECT_EQ(url->host(), "127.0.0.1");
    EXPECT_EQ(url->port(), 5901);
    EXPECT_EQ(url->user(), c.user);
    EXPECT_EQ(url->path(), "");
    EXPECT_FALSE(url->query());
    EXPECT_EQ(url->string().rfind("vnc://eve%40evil.test%3A1%2Fx%3Fy%23z@127.0.0.1:5901", 0), 0u) << url->string();

    URLComponents v6;
    v6.scheme = "socks5";
    v6.host = "::1";
    v6.port = 1080;
    EXPECT_EQ(URL::fromComponents(v6)->string(), "socks5://[::1]:1080");

    URLComponents web;
    web.scheme = "http";
    web.host = "localhost";
    web.port = 8080;
    EXPECT_EQ(URL::fromComponents(web)->string(), "http://localhost:8080");
}

TEST(URLTest, RefusesComponentsThatMakeNoURLWithoutAWarning) {
    auto components = [](std::string scheme, std::string host, std::string path, std::optional<int> port = std::nullopt) {
        URLComponents c;
        c.scheme = std::move(scheme);
        c.host = std::move(host);
        c.path = std::move(path);
        c.port = port;
        return c;
    };
    URLComponents nulQuery = components("http", "host.test", "/");
    nulQuery.query = std::string("a\0b", 3);
    const struct Case {
        const char *name;
        URLComponents components;
    } cases[] = {
        {"no scheme", components("", "host.test", "")},
        {"port above 65535", components("http", "host.test", "", 70000)},
        {"negative port", components("http", "host.test", "", -1)},
        {"NUL in the host", components("http", std::string("a\0b", 3), "")},
        {"NUL in the path", components("http", "host.test", std::string("/a\0b", 4))},
        {"NUL in the query", nulQuery},
        {"empty host, relative path", components("mailto", "", "someone@example.test")},
        {"empty host, relative path of one segment", components("file", "", "tmp")},
        {"host, relative path", components("http", "host.test", "a/b")},
        {"scheme with a space", components("ht tp", "host.test", "/")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // GLib reports a refused argument on stderr (a critical warning); bad input is a plain
        // failure here, caught before GLib sees it.
        testing::internal::CaptureStderr();
        const auto url = URL::fromComponents(c.components);
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(url) << url->string();
        EXPECT_EQ(warnings, "");
    }
    // An empty host with an absolute path is a URL.
    EXPECT_EQ(URL::fromComponents(components("file", "", "/tmp/a b"))->string(), "file:///tmp/a%20b");
}

TEST(URLTest, ReplacingTheSchemeKeepsEveryOtherPartAsWritten) {
    struct Case {
        const char *text, *scheme, *expected;
    } cases[] = {
        {"https://example.test/a%20b?q=%2F&x=%41#f%20g", "http", "http://example.test/a%20b?q=%2F&x=%41#f%20g"},
        {"HTTP://Example.test:8443/", "https", "https://Example.test:8443/"},
        {"http://a%20b%40c@host.test/", "https", "https://a%20b%40c@host.test/"},
        {"http://bob:p%3Ass@host.test", "https", "https://bob:p%3Ass@host.test"},
        {"http://[::1]:8080/x", "https", "https://[::1]:8080/x"},
        {"http://ex%61mple.test/", "https", "https://ex%61mple.test/"},
        {"smb://server/share", "http", "http://server/share"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(URL::replacingScheme(c.text, c.scheme), std::optional<std::string>(c.expected));
    }
    // Text that is no absolute URL, and schemes that are none, give nothing.
    for (const char *text : {"example.test/a%20b", "", "http://host/a b", "://host"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(URL::replacingScheme(text, "https"));
    }
    for (const char *scheme : {"", "1http", "ht tp", "http:"}) {
        SCOPED_TRACE(scheme);
        EXPECT_FALSE(URL::replacingScheme("http://host.test/", scheme));
    }
}

TEST(URLTest, TheShownTextLeavesOutTheUserAndPassword) {
    struct Case {
        const char *text, *shown;
    } cases[] = {
        {"http://bob:secret@host.test/", "http://host.test/"},
        {"https://bob@host.test:8443/a@b?c=@#@", "https://host.test:8443/a@b?c=@#@"},
        {"http://a%20b%40c:p%3Ass@host.test", "http://host.test"},
        {"vnc://:pw@[::1]:5900", "vnc://[::1]:5900"},
        {"http://host.test/path@x", "http://host.test/path@x"},
        {"mailto:someone@example.test", "mailto:someone@example.test"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        auto url = URL::parse(c.text);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->stringWithoutUserInfo(), c.shown);
    }
}

TEST(URLTest, EscapedPathSegmentKeepsOnlyUnreservedCharacters) {
    EXPECT_EQ(foundation::escapedPathSegment("Tallowgate-latest_1.2~x"), "Tallowgate-latest_1.2~x");
    EXPECT_EQ(foundation::escapedPathSegment("a b/c?d#e%f"), "a%20b%2Fc%3Fd%23e%25f");
    EXPECT_EQ(foundation::escapedPathSegment("ü"), "%C3%BC");
    EXPECT_EQ(foundation::escapedPathSegment(""), "");
}

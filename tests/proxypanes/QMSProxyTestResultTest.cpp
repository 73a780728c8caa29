// The proxy test's pure parts: the outcome of libcurl's codes, the proxy URL handed to libcurl
// and the hosts refused before it, and the editor's number parsing and record comparison.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "proxypanes/QMSProxyServerForm.h"
#include "proxypanes/QMSProxyTest.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

// Neighbouring rows change one input to show which one decides. Code 97 with CURLPX_USER_REJECTED
// blames the SOCKS5 password, with CURLPX_NO_AUTH only the handshake or authentication in general,
// and with https set the same rejection becomes a CONNECT that did not complete.
TEST(ProxyTestResultTest, CodesMapToOneOutcome) {
    struct Case {
        long result, connectCode;
        bool https;
        long proxyError;
        bool ok;
        const char *message;
        const char *detail = "";
    };
    const char *secure = "Could not establish a secure connection to the HTTPS proxy.";
    // For SOCKS5 code 0 is enough, with or without a CONNECT status. An HTTPS proxy must also have
    // answered 200: status 0 fails, 403 is a rejection that keeps the status as its detail, and
    // 407 is an authentication failure with an empty detail.
    const std::vector<Case> cases = {
        {0, 0, false, CURLPX_OK, true, "Proxy test succeeded."},
        {0, 200, false, CURLPX_OK, true, "Proxy test succeeded."},
        {0, 200, true, CURLPX_OK, true, "Proxy test succeeded."},
        {0, 0, true, CURLPX_OK, false, "HTTPS proxy did not complete CONNECT."},
        {0, 403, true, CURLPX_OK, false, "HTTPS proxy rejected the target connection.", "HTTP 403"},
        {56, 407, true, CURLPX_OK, false, "HTTPS proxy authentication failed."},
        {67, 0, false, CURLPX_OK, false, "SOCKS5 username/password authentication failed."},
        {97, 0, false, CURLPX_USER_REJECTED, false, "SOCKS5 username/password authentication failed."},
        {97, 0, false, CURLPX_NO_AUTH, false, "SOCKS5 handshake or authentication failed."},
        {97, 0, true, CURLPX_USER_REJECTED, false, "HTTPS proxy did not complete CONNECT."},
        {2, 0, false, CURLPX_OK, false, "SOCKS5 handshake or authentication failed."},
        {2, 0, true, CURLPX_OK, false, "HTTPS proxy did not complete CONNECT."},
        {5, 0, false, CURLPX_OK, false, "Could not resolve the proxy host."},
        {5, 0, true, CURLPX_OK, false, "Could not resolve the proxy host."},
        {28, 0, false, CURLPX_OK, false, "Proxy test timed out."},
        {28, 0, true, CURLPX_OK, false, "Proxy test timed out."},
        {35, 0, true, CURLPX_OK, false, secure},
        {60, 0, true, CURLPX_OK, false, secure},
        {35, 0, false, CURLPX_OK, false, "SOCKS5 handshake or authentication failed."},
        {60, 0, false, CURLPX_OK, false, "SOCKS5 handshake or authentication failed."},
        {7, 0, true, CURLPX_OK, false, secure},
        {7, 0, false, CURLPX_OK, false, "Could not connect to SOCKS5 server."},
        // A TLS failure wins over a status; a status over a refused connection.
        {35, 403, true, CURLPX_OK, false, secure},
        {7, 502, true, CURLPX_OK, false, "HTTPS proxy rejected the target connection.", "HTTP 502"},
        // The SOCKS5 server answered and could not or would not reach the target: its reply code.
        {97, 0, false, CURLPX_REPLY_NETWORK_UNREACHABLE, false, "SOCKS5 server rejected the target connection.", "SOCKS5 reply 3"},
        {97, 0, false, CURLPX_REPLY_CONNECTION_REFUSED, false, "SOCKS5 server rejected the target connection.", "SOCKS5 reply 5"},
        {97, 0, false, CURLPX_REPLY_NOT_ALLOWED, false, "SOCKS5 server rejected the target connection.", "SOCKS5 reply 2"},
    };
    for (const Case &c : cases) {
        ProxyTestResult result = QMSProxyTestResultFor(c.result, c.connectCode, c.https, c.proxyError);
        // The extra parentheses keep the macro from splitting the braced value at its commas. The
        // label leaves proxyError out, so the SOCKS5 rows with code 97 share one label and are
        // told apart by their expected texts.
        EXPECT_EQ(result, (ProxyTestResult{c.ok, c.message, c.detail})) << c.result << " " << c.connectCode << " https " << c.https;
    }
}

TEST(ProxyTestResultTest, ProxyURLsAndRefusedHosts) {
    struct Case {
        std::string host;
        long port;
        bool https;
        std::optional<std::string> url;
    };
    // IPv6 addresses are shortened and bracketed, so both spellings of ::1 give [::1], and the %
    // before a zone becomes %25. The NUL row passes its length 3, because a plain literal would
    // end at the NUL and test only h. Ports 0 and 65536 lie just outside the accepted range.
    const std::vector<Case> cases = {
        {"proxy.example.com", 443, true, "https://proxy.example.com:443"},
        {"socks.example.com", 1080, false, "socks5h://socks.example.com:1080"},
        {"10.0.0.1", 8080, true, "https://10.0.0.1:8080"},
        {"::1", 1080, false, "socks5h://[::1]:1080"},
        {"0:0:0:0:0:0:0:1", 1080, false, "socks5h://[::1]:1080"},
        {"fe80::1%eth0", 1080, false, "socks5h://[fe80::1%25eth0]:1080"},
        {"bücher.example", 1080, false, "socks5h://bücher.example:1080"},
        // A scheme in the host would turn the HTTPS proxy into plain HTTP.
        {"http://h", 443, true, std::nullopt},
        {"h/x", 1080, false, std::nullopt},
        {"h?x", 1080, false, std::nullopt},
        {"h#x", 1080, false, std::nullopt},
        {"user@h", 1080, false, std::nullopt},
        {"[::1]", 1080, false, std::nullopt},
        {"h]", 1080, false, std::nullopt},
        {"h x", 1080, false, std::nullopt},
        {"h\tx", 1080, false, std::nullopt},
        {"h\u00a0x", 1080, false, std::nullopt},
        {"h\u2028x", 1080, false, std::nullopt},
        {std::string("h\0x", 3), 1080, false, std::nullopt},
        {"h\x7fx", 1080, false, std::nullopt},
        {"h:1080", 1080, false, std::nullopt},
        {"1:2:3", 1080, false, std::nullopt},
        {"fe80::1%", 1080, false, std::nullopt},
        {"fe80::1%eth/0", 1080, false, std::nullopt},
        {"", 1080, false, std::nullopt},
        // libcurl would read another host back (it rewrites numeric forms, decodes escapes).
        {"127.1", 1080, false, std::nullopt},
        {"h%41", 1080, false, std::nullopt},
        {"h", 0, false, std::nullopt},
        {"h", 65536, false, std::nullopt},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(QMSProxyTestProxyURL(c.host, c.port, c.https), c.url) << c.host;
        // One rule for the editor's save and the test: a host the test refuses is not saved.
        if (c.port == 1080 || c.port == 443) {
            // QMSProxyHostIsValid sees no port, so the rows for h with ports 0 and 65536 must stay
            // out: there the URL is missing because of the port, not the host. A new refused host
            // needs port 1080 or 443 to be checked here.
            EXPECT_EQ(QMSProxyHostIsValid(c.host), c.url.has_value()) << c.host;
        }
    }
    EXPECT_TRUE(QMSProxyHostIsValid("fe80::1%eth0"));
    EXPECT_FALSE(QMSProxyHostIsValid("h:1"));
    // A lone 0xff byte cannot occur in UTF-8 text.
    EXPECT_FALSE(QMSProxyHostIsValid("\xff"));
}

TEST(ProxyServerFormTest, PortsAndIntegers) {
    // Surrounding white space and a leading plus are accepted; a space inside, a trailing letter
    // or a hex prefix is not. The range is 1 to 65535, tested at both edges, and the twenty-digit
    // number must give no value instead of wrapping into the range.
    const std::vector<std::pair<std::string, std::optional<long>>> ports = {
        {"1080", 1080}, {" 8443 ", 8443}, {"+22", 22}, {"\t1\n", 1}, {"65535", 65535}, {"0", std::nullopt},
        {"65536", std::nullopt}, {"-1", std::nullopt}, {"80a", std::nullopt}, {"8 0", std::nullopt}, {"", std::nullopt},
        {"+", std::nullopt}, {"99999999999999999999", std::nullopt}, {"0x50", std::nullopt},
    };
    for (const auto &[text, port] : ports) EXPECT_EQ(QMSParseProxyPort(text), port) << text;
    // The general integer parser keeps a negative number, while the port parser above gives no
    // value for -1.
    EXPECT_EQ(QMSParseFormInteger("-30"), -30);
}

TEST(ProxyServerFormTest, RecordsCompareNumbersByValue) {
    // A boolean counts as exactly 1 or 0: 1 equals true but 2 does not. Text does not equal a
    // number even when the digits match.
    EXPECT_TRUE(QMSProxyValuesEquivalent(Value(1), Value(true)));
    EXPECT_TRUE(QMSProxyValuesEquivalent(Value(0), Value(false)));
    EXPECT_TRUE(QMSProxyValuesEquivalent(Value(1080.0), Value(1080)));
    EXPECT_FALSE(QMSProxyValuesEquivalent(Value(2), Value(true)));
    EXPECT_FALSE(QMSProxyValuesEquivalent(Value("1"), Value(1)));
    // The same rule holds inside dictionaries and arrays, here with number and boolean swapped at
    // both levels.
    EXPECT_TRUE(QMSProxyValuesEquivalent(Value(Dictionary{{"a", 1}, {"b", Array{Value(true)}}}),
                                         Value(Dictionary{{"a", true}, {"b", Array{Value(1)}}})));
    // Only the second record has the key b, so a comparison that walks the keys of the first alone
    // would miss it.
    EXPECT_FALSE(QMSProxyValuesEquivalent(Value(Dictionary{{"a", 1}}), Value(Dictionary{{"a", 1}, {"b", 1}})));
}

TEST(ProxyServerFormTest, DuplicateNamesSkipTakenOnesIgnoringCase) {
    Array proxies = {Value(Dictionary{{"name", "Office"}}), Value(Dictionary{{"name", "office copy"}})};
    // Office Copy is taken by "office copy" once case is ignored, so counting starts at 2. Adding
    // OFFICE COPY 2 moves the result to 3, and h.example, which has no copy yet, gets the plain
    // suffix.
    EXPECT_EQ(QMSDuplicateProxyName("Office", proxies), "Office Copy 2");
    proxies.push_back(Value(Dictionary{{"name", "OFFICE COPY 2"}}));
    EXPECT_EQ(QMSDuplicateProxyName("Office", proxies), "Office Copy 3");
    EXPECT_EQ(QMSDuplicateProxyName("h.example", proxies), "h.example Copy");
}

}  // namespace

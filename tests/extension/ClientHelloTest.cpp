// Server names of TLS client hellos.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extension/QMSClientHello.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes &b, size_t v) {
    b.push_back(std::uint8_t(v >> 8));
    b.push_back(std::uint8_t(v));
}

struct NameEntry {
    std::uint8_t type = 0;
    std::string name;
};

// A client hello record with the given server-name entries (none: no server-name extension)
// and, when ech is set, an encrypted-client-hello extension after it.
Bytes clientHello(const std::vector<NameEntry> &names, bool ech = false, size_t sessionIDLength = 32) {
    Bytes extensions;
    if (!names.empty()) {
        Bytes list;
        for (const auto &entry : names) {
            list.push_back(entry.type);
            put16(list, entry.name.size());
            list.insert(list.end(), entry.name.begin(), entry.name.end());
        }
        put16(extensions, 0);
        put16(extensions, list.size() + 2);
        put16(extensions, list.size());
        extensions.insert(extensions.end(), list.begin(), list.end());
    }
    put16(extensions, 0x002b);  // supported_versions
    put16(extensions, 3);
    extensions.insert(extensions.end(), {2, 0x03, 0x04});
    if (ech) {
        put16(extensions, 0xfe0d);
        put16(extensions, 4);
        extensions.insert(extensions.end(), {0, 1, 2, 3});
    }
    Bytes body{0x03, 0x03};
    body.insert(body.end(), 32, 0xab);  // random
    body.push_back(std::uint8_t(sessionIDLength));
    body.insert(body.end(), sessionIDLength, 0x11);
    put16(body, 4);
    body.insert(body.end(), {0x13, 0x01, 0x13, 0x02});
    body.insert(body.end(), {1, 0});  // compression methods: null
    put16(body, extensions.size());
    body.insert(body.end(), extensions.begin(), extensions.end());
    Bytes handshake{1, std::uint8_t(body.size() >> 16), std::uint8_t(body.size() >> 8), std::uint8_t(body.size())};
    handshake.insert(handshake.end(), body.begin(), body.end());
    Bytes record{22, 3, 1};
    put16(record, handshake.size());
    record.insert(record.end(), handshake.begin(), handshake.end());
    return record;
}

struct Result {
    std::optional<std::string> name;
    bool done = false;
};

Result parse(const Bytes &b, size_t n = SIZE_MAX) {
    Result r;
    r.name = QMSClientHelloServerName(b.data(), std::min(n, b.size()), &r.done);
    return r;
}

// The client hello of RFC 8448's simple 1-RTT handshake: server name "server".
const Bytes kRFC8448ClientHello = {
    0x16, 0x03, 0x01, 0x00, 0xc4, 0x01, 0x00, 0x00, 0xc0, 0x03, 0x03, 0xcb, 0x34, 0xec, 0xb1, 0xe7, 0x81, 0x63,
    0xba, 0x1c, 0x38, 0xc6, 0xda, 0xcb, 0x19, 0x6a, 0x6d, 0xff, 0xa2, 0x1a, 0x8d, 0x99, 0x12, 0xec, 0x18, 0xa2,
    0xef, 0x62, 0x83, 0x02, 0x4d, 0xec, 0xe7, 0x00, 0x00, 0x06, 0x13, 0x01, 0x13, 0x03, 0x13, 0x02, 0x01, 0x00,
    0x00, 0x91, 0x00, 0x00, 0x00, 0x0b, 0x00, 0x09, 0x00, 0x00, 0x06, 0x73, 0x65, 0x72, 0x76, 0x65, 0x72, 0xff,
    0x01, 0x00, 0x01, 0x00, 0x00, 0x0a, 0x00, 0x14, 0x00, 0x12, 0x00, 0x1d, 0x00, 0x17, 0x00, 0x18, 0x00, 0x19,
    0x01, 0x00, 0x01, 0x01, 0x01, 0x02, 0x01, 0x03, 0x01, 0x04, 0x00, 0x23, 0x00, 0x00, 0x00, 0x33, 0x00, 0x26,
    0x00, 0x24, 0x00, 0x1d, 0x00, 0x20, 0x99, 0x38, 0x1d, 0xe5, 0x60, 0xe4, 0xbd, 0x43, 0xd2, 0x3d, 0x8e, 0x43,
    0x5a, 0x7d, 0xba, 0xfe, 0xb3, 0xc0, 0x6e, 0x51, 0xc1, 0x3c, 0xae, 0x4d, 0x54, 0x13, 0x69, 0x1e, 0x52, 0x9a,
    0xaf, 0x2c, 0x00, 0x2b, 0x00, 0x03, 0x02, 0x03, 0x04, 0x00, 0x0d, 0x00, 0x20, 0x00, 0x1e, 0x04, 0x03, 0x05,
    0x03, 0x06, 0x03, 0x02, 0x03, 0x08, 0x04, 0x08, 0x05, 0x08, 0x06, 0x04, 0x01, 0x05, 0x01, 0x06, 0x01, 0x02,
    0x01, 0x04, 0x02, 0x05, 0x02, 0x06, 0x02, 0x02, 0x02, 0x00, 0x2d, 0x00, 0x02, 0x01, 0x01, 0x00, 0x1c, 0x00,
    0x02, 0x40, 0x01};

TEST(ClientHelloTest, NamesThatAreTakenAndNamesThatAreNot) {
    struct Case {
        std::vector<NameEntry> names;
        bool ech;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{{0, "www.Example.COM"}}, false, "www.example.com"},
        {{{0, "a-b.example"}, {0, "second.example"}}, false, "second.example"},  // a later valid entry wins
        {{{0, "good.example"}, {0, "under_score.example"}}, false, "good.example"},
        {{{0, "under_score.example"}}, false, std::nullopt},
        {{{0, "localhost"}}, false, std::nullopt},  // no dot
        {{{0, ".leading.example"}}, false, std::nullopt},
        {{{0, "trailing.example."}}, false, std::nullopt},
        {{{0, "sp ace.example"}}, false, std::nullopt},
        {{{0, "caf\xc3\xa9.example"}}, false, std::nullopt},
        {{{1, "other-type.example"}}, false, std::nullopt},
        {{{0, std::string(254, 'a') + ".x"}}, false, std::nullopt},  // 254 bytes or more
        {{}, false, std::nullopt},
        {{{0, "outer.example"}}, true, std::nullopt},  // encrypted client hello: the outer name is not the real one
    };
    for (const auto &c : cases) {
        Bytes hello = clientHello(c.names, c.ech);
        Result r = parse(hello);
        EXPECT_TRUE(r.done);
        EXPECT_EQ(r.name, c.expected) << (c.names.empty() ? "<none>" : c.names.back().name);
    }
}

TEST(ClientHelloTest, SplitOverTwoReadsWaitsForTheWholeRecord) {
    Bytes hello = clientHello({{0, "split.example"}});
    for (size_t cut : {size_t(1), size_t(4), size_t(5), size_t(40), hello.size() - 1}) {
        Result first = parse(hello, cut);
        EXPECT_FALSE(first.done) << cut;
        EXPECT_FALSE(first.name) << cut;
    }
    Result whole = parse(hello);
    EXPECT_TRUE(whole.done);
    EXPECT_EQ(whole.name, "split.example");
    // Bytes after the first record (the next record, application data) change nothing.
    Bytes more = hello;
    more.insert(more.end(), {23, 3, 3, 0, 2, 9, 9});
    EXPECT_EQ(parse(more).name, "split.example");
}

TEST(ClientHelloTest, NotTLSOrImpossibleLengthsEndTheInspectionAtOnce) {
    const std::string http = "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n";
    Result plain = parse(Bytes(http.begin(), http.end()));
    EXPECT_TRUE(plain.done);
    EXPECT_FALSE(plain.name);
    EXPECT_TRUE(parse(Bytes{22, 3, 1, 0x40, 0x01}).done);  // record over 16384 bytes
    EXPECT_TRUE(parse(Bytes{22, 3, 1, 0x00, 0x03}).done);  // record under 4 bytes
    Result empty = parse(Bytes{});
    EXPECT_FALSE(empty.done);
    // A complete handshake record that is not a client hello (a server hello).
    Bytes serverHello = clientHello({{0, "x.example"}});
    serverHello[5] = 2;
    Result sh = parse(serverHello);
    EXPECT_TRUE(sh.done);
    EXPECT_FALSE(sh.name);
}

TEST(ClientHelloTest, MalformedLengthsNeverReadPastTheRecord) {
    Bytes hello = clientHello({{0, "bounds.example"}});
    // Every single-byte corruption and every truncation of the record length is answered
    // without reading outside the buffer (the sanitizer build checks the reads).
    for (size_t i = 5; i < hello.size(); ++i)
        for (std::uint8_t v : {std::uint8_t(0), std::uint8_t(0xff), std::uint8_t(hello[i] + 1)}) {
            Bytes bad = hello;
            bad[i] = v;
            bool done = false;
            (void)QMSClientHelloServerName(bad.data(), bad.size(), &done);
            EXPECT_TRUE(done);
        }
    // A name entry whose length runs past the extension answers nothing.
    Bytes longName = clientHello({{0, "abc.example"}});
    size_t at = 0;
    for (size_t i = 0; i + 11 <= longName.size(); ++i)
        if (std::string(longName.begin() + long(i), longName.begin() + long(i) + 11) == "abc.example") at = i;
    ASSERT_GT(at, 2u);
    longName[at - 1] = 40;
    EXPECT_FALSE(parse(longName).name);
}

TEST(ClientHelloTest, RFC8448TraceHasTheNameServerWithoutADot) {
    ASSERT_EQ(kRFC8448ClientHello.size(), 0xc4u + 5);
    Result r = parse(kRFC8448ClientHello);
    EXPECT_TRUE(r.done);
    EXPECT_FALSE(r.name);
    // The same trace with a dotted name of the same length shows that the walk reaches it.
    Bytes dotted = kRFC8448ClientHello;
    for (size_t i = 0; i + 6 <= dotted.size(); ++i)
        if (std::string(dotted.begin() + long(i), dotted.begin() + long(i) + 6) == "server") dotted[i + 2] = '.';
    EXPECT_EQ(parse(dotted).name, "se.ver");
}

}  // namespace

// The SOCKS5 UDP request header: what the extension sends to a relay and what it accepts back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extension/QMSSOCKSUDPDatagram.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds SOCKS5 UDP packets and parses them back, checking exact header bytes, size limits and
// rejected input. This helper turns a refused packet into empty bytes, so a comparison or a later
// parse fails visibly instead of dereferencing nothing.
Bytes packet(const std::string &host, int port, const std::string &payload) {
    auto p = QMSSOCKSUDPPacket(host, port, reinterpret_cast<const std::uint8_t *>(payload.data()), payload.size());
    return p ? *p : Bytes{};
}

TEST(UDPDatagramTest, PacketsCarryTheAddressFormOfTheHost) {
    struct Case {
        std::string host;
        int port;
        // Two reserved bytes, the fragment number, the address type, the address and the port,
        // high byte first: 443 is 1, 187 because 1 * 256 + 187 = 443. A name is preceded by its
        // length, 11 for example.com.
        Bytes header;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", 53, {0, 0, 0, 1, 127, 0, 0, 1, 0, 53}},
        {"::1", 443, {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 187}},
        {"example.com", 65535, {0, 0, 0, 3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0xFF, 0xFF}},
    };
    for (const auto &c : cases) {
        Bytes expected = c.header;
        expected.insert(expected.end(), {'h', 'i'});
        EXPECT_EQ(packet(c.host, c.port, "hi"), expected) << c.host;
    }
}

TEST(UDPDatagramTest, UnusableDestinationsOrPayloadsGiveNoPacket) {
    const std::string big(kQMSSOCKSUDPMaxPayload + 1, 'x');
    // The length of a name travels in one byte, so 255 is the most it can express and 256 must be
    // refused.
    const std::string longName(256, 'a');
    EXPECT_FALSE(QMSSOCKSUDPPacket("127.0.0.1", 0, nullptr, 0));
    EXPECT_FALSE(QMSSOCKSUDPPacket("127.0.0.1", 65536, nullptr, 0));
    EXPECT_FALSE(QMSSOCKSUDPPacket("", 53, nullptr, 0));
    EXPECT_FALSE(QMSSOCKSUDPPacket(longName, 53, nullptr, 0));
    // The explicit length 3 keeps the zero byte inside the string; without it the host would end
    // after the a.
    EXPECT_FALSE(QMSSOCKSUDPPacket(std::string("a\0b", 3), 53, nullptr, 0));
    EXPECT_FALSE(QMSSOCKSUDPPacket("127.0.0.1", 53, reinterpret_cast<const std::uint8_t *>(big.data()), big.size()));
    // The largest payload still goes, and so does an empty one.
    EXPECT_TRUE(QMSSOCKSUDPPacket("127.0.0.1", 53, reinterpret_cast<const std::uint8_t *>(big.data()), big.size() - 1));
    EXPECT_TRUE(QMSSOCKSUDPPacket("127.0.0.1", 53, nullptr, 0));
}

TEST(UDPDatagramTest, PacketsParseBackToTheirDestinationAndPayload) {
    for (std::string host : {"10.1.2.3", "fe80::1", "relay.example"}) {
        Bytes p = packet(host, 5353, "payload");
        auto parsed = QMSParseSOCKSUDPDatagram(p.data(), p.size());
        ASSERT_TRUE(parsed) << host;
        EXPECT_EQ(parsed->host, host);
        EXPECT_EQ(parsed->port, 5353);
        EXPECT_EQ(std::string(p.begin() + std::ptrdiff_t(parsed->payloadOffset), p.end()), "payload");
    }
}

TEST(UDPDatagramTest, MalformedOrFragmentedDatagramsAreRejected) {
    struct Case {
        const char *what;
        Bytes bytes;
    };
    // Several entries are short by a little: the first has 9 bytes where an IPv4 header takes 10,
    // and the IPv6 one has 21 of 22. The cut name announces 9 bytes with only 5 left.
    const std::vector<Case> cases = {
        {"too short", {0, 0, 0, 1, 127, 0, 0, 1, 0}},
        {"reserved byte set", {0, 1, 0, 1, 127, 0, 0, 1, 0, 53}},
        {"fragment 1", {0, 0, 1, 1, 127, 0, 0, 1, 0, 53, 'x'}},
        {"fragment end marker", {0, 0, 0x81, 1, 127, 0, 0, 1, 0, 53}},
        {"unknown address type", {0, 0, 0, 2, 127, 0, 0, 1, 0, 53}},
        {"port 0", {0, 0, 0, 1, 127, 0, 0, 1, 0, 0, 'x'}},
        {"short IPv6", {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
        {"empty name", {0, 0, 0, 3, 0, 0, 53, 'x', 'y', 'z'}},
        {"name cut short", {0, 0, 0, 3, 9, 'a', 'b', 'c', 0, 53}},
        {"name without port", {0, 0, 0, 3, 5, 'a', 'b', 'c', 'd', 'e', 0}},
    };
    for (const auto &c : cases) EXPECT_FALSE(QMSParseSOCKSUDPDatagram(c.bytes.data(), c.bytes.size())) << c.what;
    EXPECT_FALSE(QMSParseSOCKSUDPDatagram(nullptr, 0));
}

TEST(UDPDatagramTest, AHeaderWithoutPayloadIsAnEmptyDatagram) {
    // The header takes 4 + 1 + 3 + 2 = 10 bytes, so the payload offset equals the size and the
    // payload is empty, which is valid.
    Bytes header = {0, 0, 0, 3, 3, 'a', 'b', 'c', 0, 7};
    auto parsed = QMSParseSOCKSUDPDatagram(header.data(), header.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->host, "abc");
    EXPECT_EQ(parsed->payloadOffset, header.size());
}

}  // namespace

/*
 * Covers random UUID creation, the UUID shape check and Base64 in both directions. The decoder is
 * strict unless told to skip unknown characters, and even then the padding has to be right. Bad
 * input gives an empty optional, which is distinct from the empty data that an empty string
 * decodes to.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/foundation/Identifiers.h"

using namespace foundation;

TEST(IdentifiersTest, UUIDShape) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string u = makeUUID();
        ASSERT_EQ(u.size(), 36u);
        EXPECT_TRUE(isUUID(u)) << u;
        // Index 14 opens the third group, after 8 + 1 + 4 + 1 characters; the variant digit opens
        // the fourth, five further on.
        EXPECT_EQ(u[14], '4') << u;  // version
        EXPECT_NE(std::string("89AB").find(u[19]), std::string::npos) << u;  // variant
        // Created UUIDs are upper case, though isUUID accepts lower case as well.
        for (char c : u) EXPECT_FALSE(c >= 'a' && c <= 'z') << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(IdentifiersTest, IsUUID) {
    struct Case {
        const char *text;
        bool expected;
    };
    // The row of zeros is accepted, so only the layout and the hex digits count, not the version
    // or variant.
    const Case cases[] = {
        {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", true},
        {"e621e1f8-c36c-495a-93fc-0c247a3e6e5f", true},
        {"00000000-0000-0000-0000-000000000000", true},
        {"", false},
        {"E621E1F8C36C495A93FC0C247A3E6E5F", false},
        {"E621E1F8-C36C-495A-93FC-0C247A3E6E5", false},
        {"E621E1F8-C36C-495A-93FC-0C247A3E6E5FF", false},
        {"G621E1F8-C36C-495A-93FC-0C247A3E6E5F", false},
        {"E621E1F8_C36C-495A-93FC-0C247A3E6E5F", false},
        {"{E621E1F8-C36C-495A-93FC-0C247A3E6E5}", false},
    };
    for (const auto &c : cases) EXPECT_EQ(isUUID(c.text), c.expected) << c.text;
}

TEST(IdentifiersTest, Base64KnownVectors) {
    // The last pair uses bytes above 0x7F and the character "/", which catches signed shifts and a
    // different alphabet.
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
    };
    for (const auto &[plain, encoded] : vectors) {
        EXPECT_EQ(base64Encode(plain), encoded);
        auto decoded = base64Decode(encoded);
        ASSERT_TRUE(decoded) << encoded;
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
    }
}

TEST(IdentifiersTest, Base64RoundTripsEveryByte) {
    Data all;
    for (int i = 0; i < 256; ++i) all.push_back(std::uint8_t(i));
    // 37 leaves 1 when divided by 3, so the lengths 0, 37 and 74 need no, two and one padding
    // characters, and the cycle repeats.
    for (size_t n = 0; n <= all.size(); n += 37) {
        Data part(all.begin(), all.begin() + n);
        EXPECT_EQ(base64Decode(base64Encode(part)), part);
    }
}

TEST(IdentifiersTest, Base64RejectsBadInput) {
    // "Zm9vY" leaves a single character of 6 bits, too few for a byte. "Zg==Zg==" and "Zm=9" have
    // data after padding, and white space is refused as well.
    const char *bad[] = {"Zg=", "Zg", "Z", "Z===", "====", "=", "Zm9v!", "Zg==Zg==", "Zm 9v", "Zm9v\n", "Zm=9",
                         "Zm9vY", "\xc3\xa9"};
    for (const char *text : bad) EXPECT_EQ(base64Decode(text), std::nullopt) << text;
}

TEST(IdentifiersTest, Base64IgnoreUnknownSkipsOtherCharacters) {
    auto d = base64Decode("Zm9v\r\nYm Fy\t", true);
    ASSERT_TRUE(d);
    EXPECT_EQ(std::string(d->begin(), d->end()), "foobar");
    // Padding rules still hold.
    EXPECT_EQ(base64Decode("Zg=\n", true), std::nullopt);
    // The line break between the two padding characters is skipped, so they still count as a pair.
    EXPECT_EQ(base64Decode("Zg=\n=", true), (Data{'f'}));
}

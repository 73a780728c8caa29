// ShareToken, ShareQRMessage, Base45 and the QR content reader over hand-built bit streams.

#include <gtest/gtest.h>

#include "SharingTestSupport.h"
#include "platform/foundation/Identifiers.h"
#include "sharing/QMSShareBase45.h"
#include "sharing/QMSShareQRContent.h"
#include "sharing/QMSShareQRToken.h"

using foundation::Data;
using namespace sharingtest;

namespace {

// The bytes follow only from n and seed, so a test can build the same packet twice and compare the
// results. With the default seed the first bytes are 0x5a, 0x7f and 0xa4, each 37 more than the
// last, modulo 256.
Data packetOf(std::size_t n, std::uint8_t seed = 0x5a) {
    Data d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(seed + i * 37);
    return d;
}

// The packet must not be empty: an empty one has no token, and the dereference would then read an
// empty optional.
std::string tokenOf(const Data &packet) { return *QMSShareQRToken(packet); }

// Keeps a refusal (nullopt) apart from decoded bytes, so a test can compare both with a plain
// string.
std::optional<std::string> decode45(std::string_view s) {
    auto d = QMSShareQRDecodeBase45(bytes(s));
    if (!d) return std::nullopt;
    return text(*d);
}

// A character outside the alphabet gives find's npos, which becomes -1 here. The token test relies
// on that sign, and Bits::alphanumeric needs text made of alphabet characters only.
int alphabetIndex(char c) { return static_cast<int>(std::string_view(kQMSShareQRAlphabet).find(c)); }

// A QR data bit stream, most significant bit first, as the symbol's data codewords hold it.
class Bits {
public:
    explicit Bits(int version) : version_(version) {}
    // Appends the low n bits of value, highest first, so put(5, 4) adds 0101. Bits above n are
    // dropped, and a case can cut a field short by passing a smaller n.
    Bits &put(unsigned value, int n) {
        for (int i = n - 1; i >= 0; --i) bits_.push_back((value >> i) & 1);
        return *this;
    }
    // Index into the count width tables: versions 1 to 9 give 0, 10 to 26 give 1, and 27 upwards
    // gives 2.
    int group() const { return version_ <= 9 ? 0 : version_ <= 26 ? 1 : 2; }
    // The count has 8 bits in group 0, so a string there may hold at most 255 bytes; a longer one
    // would lose the high bits of its count.
    Bits &bytes(std::string_view s) {
        put(4, 4).put(static_cast<unsigned>(s.size()), group() == 0 ? 8 : 16);
        for (unsigned char c : s) put(c, 8);
        return *this;
    }
    Bits &alphanumeric(std::string_view s) {
        put(2, 4).put(static_cast<unsigned>(s.size()), QMSShareQRAlphaWidths[group()]);
        std::size_t i = 0;
        // A pair is packed as first * 45 + second. The highest pair, "::", gives 44 * 45 + 44 =
        // 2024, which fits the 11 bits.
        for (; i + 1 < s.size(); i += 2) put(static_cast<unsigned>(alphabetIndex(s[i]) * 45 + alphabetIndex(s[i + 1])), 11);
        if (i < s.size()) put(static_cast<unsigned>(alphabetIndex(s[i])), 6);
        return *this;
    }
    Bits &numeric(std::string_view digits) {
        put(1, 4).put(static_cast<unsigned>(digits.size()), QMSShareQRNumericWidths[group()]);
        for (std::size_t i = 0; i < digits.size(); i += 3) {
            std::string_view g = digits.substr(i, 3);
            // The width of a group tells the reader how many digits it stands for, so leading
            // zeros survive the conversion: "007" is stored as 7 in ten bits, while a last "09" is
            // 9 in seven bits.
            put(static_cast<unsigned>(std::stoul(std::string(g))), g.size() == 3 ? 10 : g.size() == 2 ? 7 : 4);
        }
        return *this;
    }
    // Writes the one-byte designator form, which holds values below 128. The case with a two-byte
    // designator builds its bits by hand.
    Bits &eci(unsigned designator) { return put(7, 4).put(designator, 8); }
    Bits &terminator() { return put(0, 4); }
    // Codewords: bits padded to whole bytes, then the pad codewords 0xEC 0x11 when asked.
    Data data(int padCodewords = 2) const {
        // Rounds up to whole bytes with zero bits at the end: 39 bits give 5 bytes and one filler
        // bit, which the reader meets after the last segment.
        Data d((bits_.size() + 7) / 8, 0);
        for (std::size_t i = 0; i < bits_.size(); ++i)
            if (bits_[i]) d[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
        for (int i = 0; i < padCodewords; ++i) d.push_back(i % 2 ? 0x11 : 0xec);
        return d;
    }
    std::size_t size() const { return bits_.size(); }

private:
    int version_;
    std::vector<bool> bits_;
};

// The version given here is separate from the one the bits were built with, so a test can have a
// stream read under the wrong count widths. The detector text differs from every token, which
// makes the fallback visible.
sys::QRCodeObservation observation(const Bits &bits, int version, int pad = 2) {
    sys::QRCodeObservation o;
    o.symbolVersion = version;
    o.errorCorrectedPayload = bits.data(pad);
    o.payloadStringValue = "detector text";
    return o;
}

std::string message45(const Data &packet, char digit = '0') {
    std::string m = "TGQ2:0:" + QMSShareQREncodeBase45(packet);
    // Index 5 is the digit between the two colons of "TGQ2:0:"; the Base45 body starts at index 7.
    m[5] = digit;
    return m;
}

// The two ways of giving no token: kNone is expected when a share prefix was read but the rest
// cannot be used, kDetector when the codewords hold no share form and the detector's own string is
// returned.
const std::optional<std::string> kNone;
const std::optional<std::string> kDetector = "detector text";

}  // namespace

TEST(ShareQRTokenTest, TokenAndMessageForms) {
    EXPECT_FALSE(QMSShareQRToken(Data{}));
    EXPECT_EQ(QMSShareQRToken(bytes("hello")), "TG-SHARE-2:aGVsbG8=");
    // The bits of 0xfb 0xff split into 62, 63 and 60, which are '+', '/' and '8', so this fixes
    // the standard alphabet and the padding.
    EXPECT_EQ(QMSShareQRToken(Data{0xfb, 0xff}), "TG-SHARE-2:+/8=");
    Data p81 = packetOf(81);
    std::string token = tokenOf(p81);
    EXPECT_EQ(token, "TG-SHARE-2:" + foundation::base64Encode(p81));

    auto message = QMSShareQRMessage(token);
    ASSERT_TRUE(message);
    // 81 bytes are 40 pairs of three characters plus a last byte of two, 122 in all, and the
    // header adds 7.
    EXPECT_EQ(message->size(), 129u);
    EXPECT_EQ(text(*message).substr(0, 7), "TGQ2:0:");
    for (std::uint8_t c : *message) EXPECT_GE(alphabetIndex(static_cast<char>(c)), 0);
    EXPECT_TRUE(*QMSShareQRDecodeBase45(Data(message->begin() + 7, message->end())) == p81);

    // The largest packet a message takes: 65696 bytes are 32848 pairs, or 98544 characters. The
    // refusals below lie one byte outside each end of the range, at 80 and 65697.
    auto big = QMSShareQRMessage(tokenOf(packetOf(65696)));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size(), 7u + 98544u);
    EXPECT_FALSE(QMSShareQRMessage(tokenOf(packetOf(80))));
    EXPECT_FALSE(QMSShareQRMessage(tokenOf(packetOf(65697))));
    // A text with the token prefix and an unreadable body is refused, not passed on as plain text;
    // even one trailing newline counts as unreadable.
    EXPECT_FALSE(QMSShareQRMessage("TG-SHARE-2:not base64!"));
    EXPECT_FALSE(QMSShareQRMessage("TG-SHARE-2:" + foundation::base64Encode(p81) + "\n"));
    // Without padding the Base64 form still reads.
    std::string unpadded = token;
    while (unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(QMSShareQRMessage(unpadded), message);
    // Text without the token prefix comes back as its own bytes, including those outside ASCII.
    EXPECT_EQ(text(*QMSShareQRMessage("https://example.net/ü")), "https://example.net/ü");
}

TEST(ShareQRTokenTest, Base64AcceptsOptionalPaddingAndNoForeignCharacter) {
    EXPECT_EQ(text(*QMSShareDecodeBase64("aGVsbG8=")), "hello");
    EXPECT_EQ(text(*QMSShareDecodeBase64("aGVsbG8")), "hello");
    EXPECT_EQ(text(*QMSShareDecodeBase64("aGk")), "hi");
    EXPECT_EQ(text(*QMSShareDecodeBase64("aGk=")), "hi");
    // These hold one '=' too many, a lone character (6 bits cannot fill a byte), white space,
    // padding in the middle, padding alone, and '-' from the URL alphabet.
    for (std::string bad : {"aGVsbG8==", "a", "aGVsb G8=", "aGVs\nbG8=", "aG=k", "====", "aGVsbG8-"})
        EXPECT_FALSE(QMSShareDecodeBase64(bad)) << bad;
}

TEST(Base45Test, RFC9285VectorsAndRefusals) {
    // The lowest digit comes first: "AB" is 0x4142 = 16706 = 11 + 11 * 45 + 8 * 2025, and digits
    // 11, 11, 8 are "BB8".
    EXPECT_EQ(QMSShareQREncodeBase45(bytes("AB")), "BB8");
    EXPECT_EQ(QMSShareQREncodeBase45(bytes("Hello!!")), "%69 VD92EX0");
    EXPECT_EQ(QMSShareQREncodeBase45(bytes("base-45")), "UJCLQE7W581");
    EXPECT_EQ(decode45("QED8WEX0"), "ietf!");
    EXPECT_EQ(decode45("%69 VD92EX0"), "Hello!!");
    // The highest values that fit: "FGW" is 15 + 16 * 45 + 32 * 2025 = 65535 for two bytes, and
    // "U5" is 30 + 5 * 45 = 255 for one. "GGW" and "V5" in the list below are one more and are
    // refused.
    EXPECT_EQ(decode45("FGW"), std::string("\xff\xff"));
    EXPECT_EQ(decode45("U5"), std::string("\xff"));
    EXPECT_EQ(decode45("00"), std::string(1, '\0'));
    // A length that leaves one character over after the groups of three cannot be decoded, as with
    // "A" and "ABCD". The last entry passes its length of 3 because the string would otherwise end
    // at its NUL byte.
    for (std::string bad : std::vector<std::string>{"", "A", "ABCD", "GGW", "::", "V5", "bb8", "BB8a0", std::string("B\0" "8", 3)})
        EXPECT_FALSE(decode45(bad)) << bad;
}

TEST(ShareQRContentTest, ShareFormsReadAsTheirToken) {
    Data p81 = packetOf(81), p80 = packetOf(80);
    std::string t81 = tokenOf(p81);
    struct Case {
        const char *name;
        // Held by value: the chained calls return a reference to a temporary Bits, which is gone
        // once the initializer has been evaluated.
        Bits bits;
        std::optional<std::string> expected;
    };
    auto base64 = [](const Data &p) { return foundation::base64Encode(p); };
    // The digit after the prefix may vary without changing the token, since 0, 5 and 7 all give
    // t81, but 8 is refused. An unsupported segment or a cut count gives kNone after "TGQ2:0:",
    // while the same kind of damage after ordinary text leaves the detector's string.
    std::vector<Case> cases = {
        {"base45 in bytes", Bits(10).bytes(message45(p81)).terminator(), t81},
        {"digit 5", Bits(10).bytes(message45(p81, '5')).terminator(), t81},
        {"digit 7", Bits(10).bytes(message45(p81, '7')).terminator(), t81},
        {"digit 8", Bits(10).bytes(message45(p81, '8')).terminator(), kNone},
        {"semicolon", Bits(10).bytes("TGQ2:0;" + QMSShareQREncodeBase45(p81)).terminator(), kNone},
        {"base45 of 80 bytes", Bits(10).bytes(message45(p80)).terminator(), kNone},
        {"broken base45", Bits(10).bytes(message45(p81) + "a").terminator(), kNone},
        {"base64 of 81", Bits(10).bytes("TGQ3:0:" + base64(p81)).terminator(), t81},
        {"base64 of 80", Bits(10).bytes("TGQ3:4:" + base64(p80)).terminator(), kNone},
        {"base64 with a space", Bits(10).bytes("TGQ3:0: " + base64(p81)).terminator(), kNone},
        {"binary of 81", Bits(10).bytes("TGQ1" + text(p81)).terminator(), t81},
        {"binary of 80", Bits(10).bytes("TGQ1" + text(p80)).terminator(), kDetector},
        {"prefix only", Bits(10).bytes("TGQ2:").terminator(), kNone},
        {"short prefix", Bits(10).bytes("TGQ2").terminator(), kDetector},
        {"plain text", Bits(10).bytes("hello").terminator(), kDetector},
        {"eci 26", Bits(10).eci(26).bytes(message45(p81)).terminator(), t81},
        {"eci 3", Bits(10).eci(3).bytes(message45(p81)).terminator(), t81},
        {"eci 27 after prefix", Bits(10).bytes("TGQ2:0:").eci(27).bytes(QMSShareQREncodeBase45(p81)), kNone},
        {"eci 27 on text", Bits(10).bytes("hello").eci(27).bytes("x"), kDetector},
        {"two-byte eci", Bits(10).bytes("TGQ2:0:").put(7, 4).put(0x80 | 26, 8).put(0, 8), kNone},
        {"kanji after prefix", Bits(10).bytes("TGQ2:0:").put(8, 4).put(1, 10).put(0x1aaa, 13), kNone},
        {"kanji on text", Bits(10).put(8, 4).put(1, 8).put(0x1aaa, 13), kDetector},
        {"structured append", Bits(10).bytes("TGQ3:0:").put(3, 4).put(0, 16), kNone},
        {"count of zero", Bits(10).bytes("TGQ2:0:").put(4, 4).put(0, 16), kNone},
        {"count that does not fit", Bits(10).bytes("TGQ2:0:").put(4, 4).put(1, 7), kNone},
        {"byte past the end", Bits(10).bytes("TGQ2:0:").put(4, 4).put(2, 16).put('A', 8), kNone},
    };
    // No pad codewords, so a cut stream really ends where its case cuts it. In "count that does
    // not fit" 8 bits remain for a 16-bit count; two pad bytes would make that 24, and the count
    // could be read.
    for (Case &c : cases) EXPECT_EQ(QMSShareQRContent(observation(c.bits, 10, 0)), c.expected) << c.name;
}

TEST(ShareQRContentTest, MixedSegmentsAndVersionGroups) {
    Data packet = packetOf(301, 3);
    std::string token = tokenOf(packet);
    std::string message = text(*QMSShareQRMessage(token));
    // Split the message into alphanumeric, numeric (a run of digits) and byte segments.
    std::size_t digits = message.find_first_of("0123456789", 7);
    std::size_t run = digits;
    while (run < message.size() && std::isdigit(static_cast<unsigned char>(message[run]))) ++run;
    // If no digit was found, run is npos too and the loop above does not start; this stops the
    // test before the substr calls would throw.
    ASSERT_NE(digits, std::string::npos);
    // Both ends of each version group, where the count widths change.
    for (int version : {1, 9, 10, 26, 27, 40}) {
        SCOPED_TRACE(version);
        Bits alnum(version);
        // The whole message is one segment here. 301 bytes give 150 * 3 + 2 + 7 = 459 characters,
        // which the 9-bit count of versions 1 to 9 can still hold (at most 511).
        alnum.alphanumeric(message).terminator();
        EXPECT_EQ(QMSShareQRContent(observation(alnum, version)), token);
        Bits mixed(version);
        // The byte segment stops at 100 characters so that its count fits 8 bits in the lowest
        // group. The last substr needs at least 100 characters after the digit run, or it throws.
        mixed.alphanumeric(message.substr(0, digits))
            .numeric(message.substr(digits, run - digits))
            .bytes(message.substr(run, 100))
            .alphanumeric(message.substr(run + 100))
            .terminator();
        EXPECT_EQ(QMSShareQRContent(observation(mixed, version)), token);
        // The same bits read under the wrong version group do not give the token.
        int other = version <= 9 ? 10 : 1;
        EXPECT_NE(QMSShareQRContent(observation(mixed, other)), token);
    }
}

TEST(ShareQRContentTest, NumericAndAlphanumericGroups) {
    struct Case {
        const char *name;
        Bits bits;
        std::string expected;  // assembled bytes
        // Whether the reader came to a regular end. A damaged stream still keeps the bytes
        // assembled before the damage.
        bool complete;
    };
    // The field widths can hold more than their digits allow, so each limit is tried: ten bits
    // reach 1023 but three digits stop at 999, and eleven bits reach 2047 but a pair stops at
    // 2024. The last two cases end without a terminator, one on a byte boundary after 40 bits, the
    // other with a single bit left after 39.
    std::vector<Case> cases = {
        {"leading zeros", Bits(1).put(1, 4).put(6, 10).put(7, 10).put(42, 10).terminator(), "007042", true},
        {"two and one digit tails", Bits(1).put(1, 4).put(5, 10).put(123, 10).put(9, 7).put(1, 4).put(5, 4).put(9, 4).terminator(), "12309", false},
        {"group of three at 1000", Bits(1).put(1, 4).put(3, 10).put(1000, 10), "", false},
        {"group of two at 100", Bits(1).put(1, 4).put(2, 10).put(100, 7), "", false},
        {"group of one at 10", Bits(1).put(1, 4).put(1, 10).put(10, 4), "", false},
        {"digits kept before a bad group", Bits(1).put(1, 4).put(6, 10).put(999, 10).put(1000, 10), "999", false},
        {"pair at 2024", Bits(1).put(2, 4).put(2, 9).put(2024, 11).terminator(), "::", true},
        {"pair at 2025", Bits(1).put(2, 4).put(2, 9).put(2025, 11), "", false},
        {"single at 44", Bits(1).put(2, 4).put(1, 9).put(44, 6).terminator(), ":", true},
        {"single at 45", Bits(1).put(2, 4).put(1, 9).put(45, 6), "", false},
        {"pair bits missing", Bits(1).put(2, 4).put(2, 9).put(1, 3), "", false},
        {"no terminator, exact end", Bits(1).put(4, 4).put(1, 8).put('A', 8).put(4, 4).put(1, 8).put('B', 8), "AB", true},
        {"fewer than four bits left", Bits(1).put(4, 4).put(1, 8).put('A', 8).put(2, 4).put(1, 9).put(44, 6), "A:", true},
    };
    for (Case &c : cases) {
        // "two and one digit tails": after the five digits a second numeric segment begins whose
        // count takes the next ten bits and whose first group no longer fits.
        Data codewords = c.bits.data(0);
        // The segment reader is called directly: none of these streams holds a share prefix, so
        // QMSShareQRContent would give the detector text and hide both the bytes and the state.
        auto segments = QMSShareQRReadSegments(codewords, 1);
        EXPECT_EQ(text(segments.bytes), c.expected) << c.name;
        EXPECT_EQ(segments.state == QMSShareQRSegments::State::Complete, c.complete) << c.name;
    }
}

TEST(ShareQRContentTest, AssembledBytesStopAt3000) {
    std::string prefix = "TGQ2:0:";
    Bits within(40);
    // 7 prefix bytes and 2993 more make exactly 3000, which is still accepted.
    within.bytes(prefix).bytes(std::string(2993, 'A')).terminator();
    auto segments = QMSShareQRReadSegments(within.data(), 40);
    EXPECT_EQ(segments.bytes.size(), 3000u);
    EXPECT_EQ(segments.state, QMSShareQRSegments::State::Complete);

    Bits past(40);
    past.bytes(prefix).bytes(std::string(2994, 'A')).terminator();
    segments = QMSShareQRReadSegments(past.data(), 40);
    // A segment that would pass the limit is left out whole, not cut at 3000, so only the 7 bytes
    // of the prefix remain.
    EXPECT_EQ(segments.bytes.size(), prefix.size());
    EXPECT_EQ(segments.state, QMSShareQRSegments::State::Damaged);
    EXPECT_EQ(QMSShareQRContent(observation(past, 40)), kNone);

    Bits first(40);
    // The only segment is over the limit, so no bytes are assembled, no share prefix is seen, and
    // the detector text is used instead of kNone.
    first.bytes(std::string(3001, 'A')).terminator();
    EXPECT_EQ(QMSShareQRContent(observation(first, 40)), kDetector);
    Bits text3000(40);
    // 5 + 2996 is one byte too many, but the "hello" that was kept is no share prefix.
    text3000.bytes("hello").bytes(std::string(2996, 'B')).terminator();
    EXPECT_EQ(QMSShareQRContent(observation(text3000, 40)), kDetector);
}

TEST(ShareQRContentTest, ObservationsWithoutUsableCodewordsGiveTheDetectorText) {
    Bits bits(10);
    bits.bytes(message45(packetOf(81))).terminator();
    sys::QRCodeObservation o = observation(bits, 10);
    std::string token = tokenOf(packetOf(81));
    // The unchanged observation must give the token first; only then does each fallback below
    // follow from the one property that was changed.
    EXPECT_EQ(QMSShareQRContent(o), token);
    // Versions run from 1 to 40; these are the neighbours of both ends and a negative number.
    for (int version : {0, 41, -3}) {
        sys::QRCodeObservation v = o;
        v.symbolVersion = version;
        EXPECT_EQ(QMSShareQRContent(v), kDetector) << version;
    }
    sys::QRCodeObservation notQR = o;
    notQR.isQRCode = false;
    EXPECT_EQ(QMSShareQRContent(notQR), kDetector);
    sys::QRCodeObservation empty = o;
    empty.errorCorrectedPayload.clear();
    EXPECT_EQ(QMSShareQRContent(empty), kDetector);
    empty.payloadStringValue.reset();
    // The fallback passes on a missing detector string as no value.
    EXPECT_EQ(QMSShareQRContent(empty), kNone);
}

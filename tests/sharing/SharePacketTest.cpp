// Share packet, ShareJSON and share text: fixed packets cross-checked with python3 and openssl,
// the text forms' tables and refusals, compression choice and decompression limits.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>

#include "SharingTestSupport.h"
#include "platform/crypto/Crypto.h"
#include "platform/foundation/JSON.h"
#include "platform/system/Compression.h"
#include "sharing/QMSSharePacket.h"
#include "sharing/QMSSharePacketJSON.h"
#include "sharing/QMSShareText.h"

using foundation::Array;
using foundation::Data;
using foundation::Dictionary;
using foundation::Value;
using namespace sharingtest;

namespace {

// The bytes count up from the start value and wrap modulo 256, so sequence(0xf0, 96) runs 0xf0 to
// 0xff and then 0x00 to 0x4f. Neighbouring bytes differ, which makes a shifted or swapped field
// visible in a comparison.
Data sequence(std::uint8_t from, std::size_t n) {
    Data d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(from + i);
    return d;
}

// Test double of the payload code: the key lists of the share types, a bundle packer that tags
// its input, and a password check that refuses ascending digits.
QMSSharePayloadHooks testHooks() {
    QMSSharePayloadHooks h;
    // Presence of the two keys is enough here; their values are not looked at. The strict rules
    // have their own tests, and a test that needs a refusal replaces this hook.
    h.validPayload = [](const Dictionary &p) { return p.find("type") && p.find("name"); };
    h.keysForType = [](std::int64_t type) -> std::optional<std::vector<std::string>> {
        // The order matters: ShareJSON writes the config values by position without their keys, so
        // this list decides which slot holds which value.
        std::vector<std::string> host = {"sshServer", "sshPort", "sshUsername", "compressData"};
        if (type == 10) return host;
        if (type == 3) {
            // The two bind keys go after the common four. A payload that lacks them gets a config
            // list of four values, because missing values at the end are dropped.
            host.insert(host.end(), {"localBindAddress", "localBindPort"});
            return host;
        }
        if (type == 1001) return std::vector<std::string>{"bundle"};
        // No key list means the type cannot be shared, and QMSShareJSONText then returns nothing,
        // as the unknown type 5 shows.
        return std::nullopt;
    };
    h.settingKeysForType = [](std::int64_t type) -> std::vector<std::string> {
        // Settings are positional too. With startOnLaunch second, a payload that sets nothing else
        // gives [null,false]: a null holds the first slot and the third is dropped.
        if (type == 10 || type == 3) return {"includeInMenu", "startOnLaunch", "autoReconnect"};
        return {};
    };
    // Wrapping the input in a tagged array shows in the final JSON both that the packer ran and
    // exactly which value it was given.
    h.proxySharePack = [](const Value &bundle) -> std::optional<Value> { return Value(Array{Value("packed"), bundle}); };
    h.nontrivialCode = [](std::string_view code) { return code.size() == 6 && code != "123456"; };
    h.randomCode = [] { return std::optional<std::string>("702913"); };
    return h;
}

// The smallest useful payload: type 10 with a value for each of the four common keys, so its
// config list has neither a gap nor a dropped end. Tests copy it and erase or add entries to reach
// the other shapes.
Dictionary hostPayload() {
    Dictionary config;
    config.set("sshServer", "bastion.example.net");
    config.set("sshPort", 22);
    config.set("sshUsername", "deploy");
    config.set("compressData", true);
    Dictionary p;
    p.set("type", 10);
    p.set("name", "Bastion");
    p.set("config", config);
    return p;
}

// Replaces the two sources that vary between runs, random bytes and clock, and leaves the rest of
// the standard context as it is. The default time has a digit beyond the millisecond,
// 1700000000.1234, so a test can see that a share works with 1700000000123 ms.
QMSShareCreationContext fixedContext(Data random = sequence(1, kQMSShareRandomLength), double now = 1700000000.1234) {
    QMSShareCreationContext c = QMSShareCreationContext::standard(testHooks());
    c.randomBytes = [random](std::size_t n) -> std::optional<Data> {
        // Refusing any other length pins down that creation draws all its random bytes in one
        // request of kQMSShareRandomLength. Several smaller draws would fail here instead of
        // quietly receiving repeated bytes.
        if (n != random.size()) return std::nullopt;
        return random;
    };
    c.wallTime = [now] { return now; };
    return c;
}

std::string hex(const Data &d) { return crypto::hexEncode(d); }

}  // namespace

TEST(ShareKeyTest, PBKDF2SHA256VectorsAndTheShareKey) {
    // An output of 64 bytes spans two SHA-256 blocks of 32, so the block counter is tested along
    // with the hash. One iteration checks the first round alone, and the 80000 of the next vector
    // check the chaining.
    auto a = crypto::pbkdf2HMACSHA256(crypto::bytesOf("passwd"), crypto::bytesOf("salt"), 1, 64);
    ASSERT_TRUE(a);
    EXPECT_EQ(hex(*a), "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
    auto b = crypto::pbkdf2HMACSHA256(crypto::bytesOf("Password"), crypto::bytesOf("NaCl"), 80000, 64);
    ASSERT_TRUE(b);
    EXPECT_EQ(hex(*b), "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
                       "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
    // The share key is compared with python's PBKDF2 at 100000 iterations and 64 bytes. Changing
    // either number in the product code would make existing shares impossible to open, and this
    // comparison would fail.
    auto key = QMSShareKey("482915", sequence(0, 16));
    ASSERT_TRUE(key);
    int status = -1;
    // The empty end argument keeps print from adding a line break, which would otherwise be part
    // of the compared text.
    Data python = runCommand("python3 -c 'import hashlib; print(hashlib.pbkdf2_hmac(\"sha256\", b\"482915\", "
                             "bytes(range(16)), 100000, 64).hex(), end=\"\")'", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(hex(*key), text(python));
}

// The packet of a fixed password, salt and IV, rebuilt step by step with python3 and openssl.
TEST(SharePacketTest, PacketMatchesIndependentToolsByteForByte) {
    ScratchFolder folder;
    std::string json = sampleShareJSON(900);
    // Salt and IV start at different values, 0x10 and 0x40, so a packet that swapped them could
    // not match the expected bytes.
    Data salt = sequence(0x10, 16), iv = sequence(0x40, 16);
    writeFile(folder / "json", bytes(json));
    auto key = QMSShareKey("482915", salt);
    ASSERT_TRUE(key);
    // The 64 derived bytes are two keys: the first 32 encrypt with AES-256, the last 32
    // authenticate with HMAC-SHA256.
    std::string aesKey = hex(Data(key->begin(), key->begin() + 32));
    std::string macKey = hex(Data(key->begin() + 32, key->end()));

    struct Case {
        QMSShareCompressionMethod method;
        std::string python;
    };
    // Compressed bytes are compared, not just what they unpack to, so each script must use the
    // same level, window, memory level and container as the packet code. A window of -15 makes
    // zlib write a raw deflate stream without header or checksum. LZFSE has no row, as python's
    // standard library cannot produce it.
    std::vector<Case> cases = {
        {QMSShareCompressionMethod::Deflate,
         "import zlib,sys; c=zlib.compressobj(9, zlib.DEFLATED, -15, 9, 0); d=open(sys.argv[1],'rb').read(); "
         "sys.stdout.buffer.write(c.compress(d)+c.flush())"},
        {QMSShareCompressionMethod::LZMA,
         "import lzma,sys; sys.stdout.buffer.write(lzma.compress(open(sys.argv[1],'rb').read(), "
         "format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64, preset=6))"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.method));
        int status = -1;
        // The script is wrapped in double quotes for the shell, so its own strings must use single
        // quotes.
        Data compressed = runCommand("python3 -c \"" + c.python + "\" " + (folder / "json").string(), &status);
        ASSERT_EQ(status, 0);
        writeFile(folder / "compressed", compressed);
        // With -K and -iv given, openssl derives nothing from a password and writes no salt
        // header, so the output is bare ciphertext. Its default padding fills the last block and
        // adds a whole one when the input is already a multiple of 16.
        Data ciphertext = runCommand("openssl enc -aes-256-cbc -K " + aesKey + " -iv " + hex(iv) + " -in " +
                                         (folder / "compressed").string(), &status);
        ASSERT_EQ(status, 0);
        // The packet starts with one byte for the method, followed by 16 of salt, 16 of IV, the
        // ciphertext and a tag of 32. A reader needs the salt before it can derive any key, so it
        // has to stand in the clear.
        Data expected{static_cast<std::uint8_t>(c.method)};
        expected.insert(expected.end(), salt.begin(), salt.end());
        expected.insert(expected.end(), iv.begin(), iv.end());
        expected.insert(expected.end(), ciphertext.begin(), ciphertext.end());
        writeFile(folder / "body", expected);
        // The tag covers all that precedes it, method byte, salt and IV included, and is computed
        // over the ciphertext rather than the plain text.
        Data tag = runCommand("openssl dgst -sha256 -binary -mac HMAC -macopt hexkey:" + macKey + " " +
                                  (folder / "body").string(), &status);
        ASSERT_EQ(status, 0);
        expected.insert(expected.end(), tag.begin(), tag.end());

        // The packet code chooses the shortest result by itself, so the compressor set is narrowed
        // to force the method under test.
        QMSShareCompressors only = QMSShareCompressors::standard();
        if (c.method == QMSShareCompressionMethod::Deflate) {
            only.lzfse = nullptr;
            only.lzma = nullptr;
        } else {
            // Deflate cannot simply be made to fail here, because its failure refuses the whole
            // compression. It returns 70000 bytes instead and loses to LZMA on length.
            only.deflate = [](QMSShareBytes) { return std::optional<Data>(Data(70000, 0)); };
            only.lzfse = nullptr;
        }
        auto packet = QMSSharePacketWithJSON(bytes(json), "482915", salt, iv, only);
        ASSERT_TRUE(packet);
        EXPECT_EQ(hex(*packet), hex(expected));
        // The fixed part is 1 + 16 + 16 + 32 = 65 bytes, and padding always adds between 1 and 16.
        // For example, 32 compressed bytes become 48 of ciphertext and a packet of 113.
        EXPECT_EQ(packet->size(), 65 + 16 * (compressed.size() / 16 + 1));

        auto back = QMSShareJSONFromPacket(*packet, "482915");
        ASSERT_TRUE(back);
        EXPECT_EQ(text(*back), json);
        // Another password derives another 64 bytes, and with them another MAC key, so the stored
        // tag no longer fits.
        EXPECT_FALSE(QMSShareJSONFromPacket(*packet, "482916"));
        Data tampered = *packet;
        // Offset 40 lies in the ciphertext, which starts at 1 + 16 + 16 = 33. One flipped bit
        // there must refuse the packet, not yield damaged JSON.
        tampered[40] ^= 1;
        EXPECT_FALSE(QMSShareJSONFromPacket(tampered, "482915"));
    }
}

TEST(SharePacketTest, CompressionChoiceKeepsTheEarlierMethodOnTies) {
    // Builds a compressor whose result has a chosen length whatever its input; 0 stands for a
    // compressor that fails.
    auto fixed = [](std::size_t n) {
        return [n](QMSShareBytes) -> std::optional<Data> { return n ? std::optional<Data>(Data(n, 7)) : std::nullopt; };
    };
    struct Case {
        std::size_t deflate, lzfse, lzma;
        QMSShareCompressionMethod expected;
    };
    // A later method must be strictly shorter to replace an earlier one. With 12, 11, 10 each step
    // improves and LZMA wins. With 12, 0, 12 the failed LZFSE is passed over and LZMA merely ties,
    // so Deflate stays.
    std::vector<Case> cases = {
        {10, 10, 10, QMSShareCompressionMethod::Deflate}, {12, 10, 10, QMSShareCompressionMethod::LZFSE},
        {12, 11, 10, QMSShareCompressionMethod::LZMA},    {12, 0, 12, QMSShareCompressionMethod::Deflate},
        {12, 0, 11, QMSShareCompressionMethod::LZMA},
    };
    for (const Case &c : cases) {
        QMSShareCompressors compressors{fixed(c.deflate), fixed(c.lzfse), fixed(c.lzma)};
        auto result = QMSShareCompress(crypto::bytesOf("{}"), compressors);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->method, c.expected) << c.deflate << " " << c.lzfse << " " << c.lzma;
    }
    // Deflate is the one method that must succeed: its failure refuses the result although both
    // others offer 5 bytes.
    QMSShareCompressors failing{fixed(0), fixed(5), fixed(5)};
    EXPECT_FALSE(QMSShareCompress(crypto::bytesOf("{}"), failing));
    // The real three on real ShareJSON: the shortest wins and the packet opens again.
    std::string json = sampleShareJSON(4000);
    auto best = QMSShareCompress(bytes(json));
    ASSERT_TRUE(best);
    // The method number travels with the bytes, since the decoder picks its algorithm from it. The
    // final false asks for a raw deflate stream rather than a zlib one, should Deflate have won.
    auto back = QMSShareDecompressedData(best->bytes, static_cast<int>(best->method), false);
    ASSERT_TRUE(back);
    EXPECT_EQ(text(*back), json);
}

TEST(SharePacketTest, DecompressionAcceptsAtMost65536BytesForEveryMethod) {
    // The two sizes are the last one accepted and the first one refused. The limit applies to the
    // unpacked length, so a small packet cannot expand into an unbounded buffer.
    for (std::size_t size : {std::size_t(65536), std::size_t(65537)}) {
        Data plain = bytes(sampleShareJSON(size));
        ASSERT_EQ(plain.size(), size);
        bool fits = size <= 65536;
        auto deflated = sys::Compression::deflateRaw(plain);
        ASSERT_TRUE(deflated);
        EXPECT_EQ(QMSShareDecompressedData(*deflated, 1, false).has_value(), fits) << size;
        // The numbers are the method values as they stand in a packet's first byte: 2 for LZFSE
        // and 3 for LZMA, with 1 for Deflate checked above.
        for (auto [method, algorithm] : {std::pair{2, sys::CompressionAlgorithm::LZFSE}, std::pair{3, sys::CompressionAlgorithm::LZMA}}) {
            // The encoder writes into a buffer of fixed size and returns the length used. Twice
            // the input plus 1024 leaves ample room, and a result of 0 would leave the buffer
            // empty and stop at the assertion.
            Data encoded(2 * size + 1024);
            encoded.resize(sys::Compression::encodeBuffer(encoded, plain, algorithm));
            ASSERT_FALSE(encoded.empty());
            auto out = QMSShareDecompressedData(encoded, method, false);
            EXPECT_EQ(out.has_value(), fits) << size << " method " << method;
            if (out) {
                EXPECT_TRUE(*out == plain);
            }
        }
        Data zlibStream(compressBound(static_cast<uLong>(size)));
        // This variable has two roles for compress2: it goes in as the capacity and comes back as
        // the number of bytes written, which the resize then needs.
        uLongf zlibLength = zlibStream.size();
        ASSERT_EQ(compress2(zlibStream.data(), &zlibLength, plain.data(), static_cast<uLong>(size), 9), Z_OK);
        zlibStream.resize(zlibLength);
        EXPECT_EQ(QMSShareDecompressedData(zlibStream, 1, true).has_value(), fits) << size;
        // When a zlib stream is asked for, method 0 is read just like 1. For a raw stream 0 is
        // refused, as the loop over 0, 4 and 255 shows.
        EXPECT_EQ(QMSShareDecompressedData(zlibStream, 0, true).has_value(), fits) << size;
        // These refusals are about the format, so they are tried at the accepted size; at 65537
        // the length alone would refuse the data and prove nothing.
        if (fits) {
            EXPECT_FALSE(QMSShareDecompressedData(zlibStream, 1, false));  // not a raw stream
            EXPECT_FALSE(QMSShareDecompressedData(*deflated, 1, true));    // not a zlib stream
            for (int method : {0, 4, 255}) EXPECT_FALSE(QMSShareDecompressedData(*deflated, method, false));
            // Without its last two bytes the stream never reaches its end mark. Output produced up
            // to there must be thrown away, not returned as a shorter result.
            Data cut(deflated->begin(), deflated->end() - 2);
            EXPECT_FALSE(QMSShareDecompressedData(cut, 1, false));
        }
    }
}

TEST(ShareTextTest, BlockWidthsAreTheFewestDigitsForEachBlockLength) {
    // A block of n bytes needs enough digits for 256^n values. For 16 bytes that is 128 / 5.954 =
    // 21.5, so 22 digits in base 62, and 38.5, so 39 in decimal. One byte needs 2 and 3, and an
    // empty block none.
    for (int n = 0; n <= 16; ++n) {
        EXPECT_EQ(QMSShareBase62Width[n], static_cast<int>(std::ceil(8.0L * n / std::log2(62.0L)))) << n;
        EXPECT_EQ(QMSShareDecimalWidth[n], static_cast<int>(std::ceil(8.0L * n * std::log10(2.0L)))) << n;
    }
}

TEST(ShareTextTest, TextFormsOfSmallestAndFullBlockPackets) {
    // 81 is the smallest packet: 65 fixed bytes and one cipher block. It splits into five blocks
    // of 16 and one of a single byte, so the short last block is tested too.
    Data p81 = sequence(0x90, 81);
    auto alnum = QMSShareAlphanumericText(p81);
    ASSERT_TRUE(alnum);
    // The length is 6 characters of header, 5 * 22 digits for the full blocks and 2 for the last
    // byte. The header is the digit 4 and the packet length in five digits.
    EXPECT_EQ(alnum->size(), 118u);
    EXPECT_EQ(alnum->substr(0, 6), "400081");
    // Seeds 0 and 57 reach the first and last marker position, and 58 wraps round to the first
    // again. The largest 32-bit value leaves a remainder of 15 and puts the marker at 43.
    for (std::uint32_t seed : {0u, 1u, 57u, 58u, 12345u, 0xffffffffu}) {
        auto shareText = QMSShareTextOfPacket(p81, seed, 61, 62);
        ASSERT_TRUE(shareText);
        // The share text has no leading 4: it is one end character, 112 digits, the marker of 13
        // characters with the length inside it, and another end character.
        EXPECT_EQ(shareText->size(), 127u);
        std::size_t marker = shareText->find("Tg7Qm6Vx00081");
        EXPECT_GE(marker, 28u);
        EXPECT_LE(marker, 85u);
        // The marker goes into the 114 characters of digits and ends together. A quarter of that
        // is 28 and three quarters are 85, both rounded down, which gives 58 possible places.
        EXPECT_EQ(marker, 28u + seed % 58);
        // End bytes are taken modulo 62 in the order digits, capitals, small letters. So 61 is the
        // last character, z, and 62 wraps to 0.
        EXPECT_EQ(shareText->front(), 'z');
        EXPECT_EQ(shareText->back(), '0');
        // Decoding drops the two end characters and the marker and puts the header back, so the
        // result does not depend on the seed.
        EXPECT_EQ(QMSShareAlphanumericTextOfShareText(*shareText), alnum);
        auto back = QMSSharePacketFromAlphanumericText(*alnum, "");
        ASSERT_TRUE(back);
        EXPECT_TRUE(*back == p81);
    }
    Data p96 = sequence(0xf0, 96);
    // 96 bytes are exactly six full blocks, which gives 132 base-62 digits or 234 decimal ones and
    // no short block at the end.
    EXPECT_EQ(QMSShareAlphanumericText(p96)->size(), 6u + 132u);
    auto numeric = QMSShareNumericText(p96);
    ASSERT_TRUE(numeric);
    EXPECT_EQ(numeric->size(), 6u + 234u);
    EXPECT_TRUE(*QMSSharePacketFromNumericText(*numeric, "") == p96);
    // 97 leaves one byte after six full blocks, and 65696 is the largest length the text forms
    // accept.
    for (std::size_t n : {std::size_t(97), std::size_t(65696)}) {
        Data p = sequence(3, n);
        EXPECT_TRUE(*QMSSharePacketFromAlphanumericText(*QMSShareAlphanumericText(p), "") == p) << n;
        EXPECT_TRUE(*QMSSharePacketFromNumericText(*QMSShareNumericText(p), "") == p) << n;
    }
    EXPECT_FALSE(QMSShareAlphanumericText(Data{}));
    EXPECT_FALSE(QMSShareAlphanumericText(Data(65697, 1)));
    // 80 is one byte below the smallest packet, as 65697 above is one byte beyond the largest.
    EXPECT_FALSE(QMSShareTextOfPacket(Data(80, 1), 0, 0, 0));
}

TEST(ShareTextTest, DecodersRefuseMalformedTexts) {
    // Zero bytes become "0" digits at full width, so the tests below can overwrite a single block
    // and know the exact value of all the others.
    Data p81(81, 0);
    std::string alnum = *QMSShareAlphanumericText(p81);
    std::string numeric = *QMSShareNumericText(p81);
    EXPECT_EQ(alnum, "400081" + std::string(112, '0'));
    EXPECT_TRUE(*QMSSharePacketFromAlphanumericText(alnum, "") == p81);  // 22 "0" = 16 zero bytes

    std::string zs = alnum;
    zs.replace(6, 22, std::string(22, 'z'));
    EXPECT_FALSE(QMSSharePacketFromAlphanumericText(zs, ""));  // above 2^128 - 1
    std::string top = alnum;
    top.replace(6, 22, "7n42DGM5Tflk9n8mt7Fhc7");  // 2^128 - 1 itself
    auto max = QMSSharePacketFromAlphanumericText(top, "");
    ASSERT_TRUE(max);
    EXPECT_TRUE(Data(max->begin(), max->begin() + 16) == Data(16, 0xff));
    std::string lastBlock = alnum;
    lastBlock.replace(lastBlock.size() - 2, 2, "48");  // 4*62+8 = 256 does not fit one byte
    EXPECT_FALSE(QMSSharePacketFromAlphanumericText(lastBlock, ""));
    std::string numericOver = numeric;
    // The last block holds one byte in three decimal digits, so 256 is the first value that is too
    // large for it.
    numericOver.replace(numericOver.size() - 3, 3, "256");
    EXPECT_FALSE(QMSSharePacketFromNumericText(numericOver, ""));

    std::string dash = alnum;
    dash[10] = '-';
    EXPECT_FALSE(QMSSharePacketFromAlphanumericText(dash, ""));
    std::string letter = numeric;
    // A is a valid digit in base 62 but not in the decimal form, so the two decoders need separate
    // digit checks.
    letter[20] = 'A';
    EXPECT_FALSE(QMSSharePacketFromNumericText(letter, ""));

    // The three lengths are one below the smallest packet, one above the largest, and one that is
    // not a number. They are written over characters 1 to 5, behind the leading form digit.
    for (std::string length : {"00080", "65697", "0008a"}) {
        std::string t = alnum;
        t.replace(1, 5, length);
        EXPECT_FALSE(QMSSharePacketFromAlphanumericText(t, "")) << length;
        std::string u = numeric;
        u.replace(1, 5, length);
        EXPECT_FALSE(QMSSharePacketFromNumericText(u, "")) << length;
    }
    // The first character names the form, 4 for alphanumeric and 3 for numeric, and each decoder
    // refuses the other's.
    EXPECT_FALSE(QMSSharePacketFromAlphanumericText("3" + alnum.substr(1), ""));
    EXPECT_FALSE(QMSSharePacketFromNumericText("4" + numeric.substr(1), ""));
    EXPECT_FALSE(QMSSharePacketFromAlphanumericText(alnum.substr(0, alnum.size() - 1), ""));
    EXPECT_FALSE(QMSSharePacketFromNumericText("3", ""));

    // The restore's password may follow the text; other digits may not.
    EXPECT_TRUE(QMSSharePacketFromNumericText(numeric + "482915", "482915"));
    EXPECT_TRUE(QMSSharePacketFromAlphanumericText(alnum + "482915", "482915"));
    // A tail must equal the given password as a whole. A different last digit is refused, and so
    // is the five-digit beginning of the right password.
    EXPECT_FALSE(QMSSharePacketFromNumericText(numeric + "482916", "482915"));
    EXPECT_FALSE(QMSSharePacketFromNumericText(numeric + "48291", "482915"));
    EXPECT_FALSE(QMSSharePacketFromAlphanumericText(alnum + "000000", "482915"));
}

TEST(ShareTextTest, MiddleMarkerPlacement) {
    EXPECT_EQ(QMSShareMiddleText("abcdefgh", 81, 0), "abTg7Qm6Vx00081cdefgh");
    EXPECT_EQ(QMSShareMiddleText("abcdefgh", 81, 4), "abcdefTg7Qm6Vx00081gh");  // lo 2, hi 6
    EXPECT_EQ(QMSShareMiddleText("abcdefgh", 81, 5), "abTg7Qm6Vx00081cdefgh");
    // Two characters give a range from 0 to 1, so seed 9 leaves 9 % 2 = 1 and the marker lands
    // between them. Very short texts need no special case.
    EXPECT_EQ(QMSShareMiddleText("ab", 65696, 9), "aTg7Qm6Vx65696b");
}

TEST(ShareJSONTest, TailShapesAndTrailingNulls) {
    QMSSharePayloadHooks hooks = testHooks();
    // Time and hours are fixed, so the expected strings differ just in the payload parts. The
    // hours are stored under "01T" in the fourth element.
    auto json = [&hooks](const Dictionary &p) { return *QMSShareJSONText(p, 1700000000123, 24, hooks); };

    Dictionary host = hostPayload();
    EXPECT_EQ(json(host), R"([10,"Bastion",1700000000123,{"01T":24},["bastion.example.net",22,"deploy",true]])");

    Dictionary noCompress = host;
    // The edit must stay in the copy: noUser starts again from host below and still expects
    // compressData in its output.
    noCompress.find("config")->asDictionary()->erase("compressData");
    EXPECT_EQ(json(noCompress), R"([10,"Bastion",1700000000123,{"01T":24},["bastion.example.net",22,"deploy"]])");
    Dictionary noUser = host;
    // A gap inside the list has to stay as null, because the value behind it would otherwise move
    // into the slot of the user name. A missing value at the end can be left out, as the case
    // before shows.
    noUser.find("config")->asDictionary()->erase("sshUsername");
    EXPECT_EQ(json(noUser), R"([10,"Bastion",1700000000123,{"01T":24},["bastion.example.net",22,null,true]])");

    // A category without settings adds a tail that begins with 1 and holds the name, followed by
    // the colour if there is one.
    Dictionary category;
    category.set("name", "Work");
    Dictionary withCategory = host;
    withCategory.set("category", category);
    EXPECT_EQ(json(withCategory), R"([10,"Bastion",1700000000123,{"01T":24},["bastion.example.net",22,"deploy",true],[1,"Work"]])");
    category.set("color", "#3366FF");
    withCategory.set("category", category);
    EXPECT_EQ(json(withCategory),
              R"([10,"Bastion",1700000000123,{"01T":24},["bastion.example.net",22,"deploy",true],[1,"Work","#3366FF"]])");

    // Settings make the tail begin with 2. The category then has a slot of its own, null when
    // absent and a nested list when present, so that the settings list keeps its position.
    Dictionary settings;
    settings.set("startOnLaunch", false);
    Dictionary withSettings = host;
    withSettings.set("settings", settings);
    EXPECT_EQ(json(withSettings),
              R"([10,"Bastion",1700000000123,{"01T":24},["bastion.example.net",22,"deploy",true],[2,null,[null,false]]])");
    withSettings.set("category", category);
    EXPECT_EQ(json(withSettings), R"([10,"Bastion",1700000000123,{"01T":24},["bastion.example.net",22,"deploy",true],)"
                                  R"([2,["Work","#3366FF"],[null,false]]])");
    Dictionary emptySettings = host;
    // Settings without entries add no tail, so the output equals that of a payload with no
    // settings at all.
    emptySettings.set("settings", Dictionary{});
    EXPECT_EQ(json(emptySettings), json(host));

    Dictionary socks = host;
    socks.set("type", 3);
    // Proxy rules make the tail begin with 3. The settings slot in front of them is written as an
    // empty list because something follows it. The rules pass through the packer even when they
    // are empty.
    socks.set("proxyRules", Dictionary{});
    EXPECT_EQ(json(socks), R"([3,"Bastion",1700000000123,{"01T":24},["bastion.example.net",22,"deploy",true],)"
                           R"([3,null,[],["packed",{}]]])");

    Dictionary proxy;
    proxy.set("type", 1001);
    proxy.set("name", "Proxy");
    Dictionary bundle;
    bundle.set("version", 1);
    Dictionary config;
    config.set("bundle", bundle);
    proxy.set("config", config);
    EXPECT_EQ(json(proxy), R"([1001,"Proxy",1700000000123,{"01T":24},[["packed",{"version":1}]]])");

    Dictionary unknown = host;
    unknown.set("type", 5);
    EXPECT_FALSE(QMSShareJSONText(unknown, 0, 1, hooks));
}

TEST(ShareJSONTest, ShareJSONOf65536BytesIsAcceptedAnd65537Refused) {
    QMSSharePayloadHooks hooks = testHooks();
    Dictionary payload = hostPayload();
    // The length of the unpadded JSON is the base. An "a" takes one byte in JSON, so adding target
    // - base of them to the server name hits the target exactly.
    std::size_t base = QMSShareJSONText(payload, 1700000000123, 24, hooks)->size();
    std::string server = "bastion.example.net";
    for (std::size_t target : {std::size_t(65536), std::size_t(65537)}) {
        Dictionary p = payload;
        p.find("config")->asDictionary()->set("sshServer", server + std::string(target - base, 'a'));
        auto text = QMSShareJSONText(p, 1700000000123, 24, hooks);
        EXPECT_EQ(text.has_value(), target == 65536);
        if (text) {
            EXPECT_EQ(text->size(), 65536u);
        }
        // The fixed clock and 24 hours give the same JSON as the direct call above, so creation
        // meets the limit at the same byte.
        auto created = QMSCreateShareTextWithHours(p, 24, std::string("482915"), fixedContext());
        EXPECT_EQ(created.has_value(), target == 65536);
    }
    Data salt(16, 1), iv(16, 2);
    // A run of brackets is not valid JSON, yet it is accepted: this step checks the length and
    // leaves the content alone.
    EXPECT_TRUE(QMSSharePacketWithJSON(Data(65536, '['), "482915", salt, iv));
    EXPECT_FALSE(QMSSharePacketWithJSON(Data(65537, '['), "482915", salt, iv));
}

TEST(ShareCreationTest, FixedRandomAndClockGiveAFixedShare) {
    Data random = sequence(1, kQMSShareRandomLength);
    auto created = QMSCreateShareTextWithHours(hostPayload(), 24, std::string("482915"), fixedContext(random));
    ASSERT_TRUE(created);
    EXPECT_EQ(created->password, "482915");
    // The expiry counts from the millisecond stored in the share, .123, not from the clock's
    // .1234. The difference of 0.0004 s is far beyond the tolerance of this comparison.
    EXPECT_DOUBLE_EQ(created->expiry.secondsSince1970, 1700000000.123 + 24 * 3600);
    // The random block is used in order: 16 bytes of salt, 16 of IV, four for the marker seed,
    // read with the highest byte first, and two for the end characters. Its bytes count up from 1,
    // so each part can be recognised by value.
    EXPECT_TRUE(Data(created->packet.begin() + 1, created->packet.begin() + 17) == sequence(1, 16));
    EXPECT_TRUE(Data(created->packet.begin() + 17, created->packet.begin() + 33) == sequence(17, 16));
    // Seed 0x21222324, end bytes 0x25 and 0x26 (37 and 38: "b" and "c").
    auto expectedText = QMSShareTextOfPacket(created->packet, 0x21222324, 0x25, 0x26);
    // An optional without a value does not equal any string, so this comparison also fails if the
    // packet could not be turned into text.
    EXPECT_EQ(created->text, expectedText);
    EXPECT_EQ(created->text.front(), 'b');
    EXPECT_EQ(created->text.back(), 'c');

    // From here the share is opened the way a receiver does it: share text, alphanumeric text,
    // packet, JSON.
    auto alnum = QMSShareAlphanumericTextOfShareText(created->text);
    ASSERT_TRUE(alnum);
    auto packet = QMSSharePacketFromAlphanumericText(*alnum, "482915");
    ASSERT_TRUE(packet);
    EXPECT_TRUE(*packet == created->packet);
    auto json = QMSShareJSONFromPacket(*packet, "482915");
    ASSERT_TRUE(json);
    auto parsed = foundation::parseJSON(text(*json));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(text(*json), R"([10,"Bastion",1700000000123,{"01T":24},["bastion.example.net",22,"deploy",true]])");

    // The same inputs give the same share.
    auto again = QMSCreateShareTextWithHours(hostPayload(), 24, std::string("482915"), fixedContext(random));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text, created->text);
}

TEST(ShareCreationTest, RefusalsAndTheRandomPassword) {
    Dictionary payload = hostPayload();
    // The accepted range is 1 to 99 hours; 0 and 100 are its nearest neighbours outside.
    for (std::int64_t hours : {0, 100, -1}) EXPECT_FALSE(QMSCreateShareTextWithHours(payload, hours, std::nullopt, fixedContext()));
    for (std::int64_t hours : {1, 99}) {
        // Without a given password the randomCode hook supplies one, which is why the fixed code
        // of the hooks comes back.
        auto created = QMSCreateShareTextWithHours(payload, hours, std::nullopt, fixedContext());
        ASSERT_TRUE(created);
        EXPECT_EQ(created->password, "702913");
        EXPECT_DOUBLE_EQ(created->expiry.secondsSince1970, 1700000000.123 + static_cast<double>(hours) * 3600);
    }
    // A password chosen by the caller has to pass the nontrivialCode hook; it is refused, not
    // silently replaced by a random one.
    EXPECT_FALSE(QMSCreateShareTextWithHours(payload, 24, std::string("123456"), fixedContext()));

    // Each context below breaks a single dependency and leaves the others working, so a refusal
    // can be traced to that one step.
    QMSShareCreationContext noRandom = fixedContext();
    noRandom.randomBytes = [](std::size_t) { return std::optional<Data>(); };
    EXPECT_FALSE(QMSCreateShareTextWithHours(payload, 24, std::nullopt, noRandom));
    QMSShareCreationContext noCode = fixedContext();
    noCode.hooks.randomCode = [] { return std::optional<std::string>(); };
    EXPECT_FALSE(QMSCreateShareTextWithHours(payload, 24, std::nullopt, noCode));
    QMSShareCreationContext invalid = fixedContext();
    invalid.hooks.validPayload = [](const Dictionary &) { return false; };
    EXPECT_FALSE(QMSCreateShareTextWithHours(payload, 24, std::nullopt, invalid));
    QMSShareCreationContext noDeflate = fixedContext();
    noDeflate.compressors.deflate = [](QMSShareBytes) { return std::optional<Data>(); };
    EXPECT_FALSE(QMSCreateShareTextWithHours(payload, 24, std::nullopt, noDeflate));

    // The system random source gives different shares.
    QMSShareCreationContext system = QMSShareCreationContext::standard(testHooks());
    auto a = QMSCreateShareTextWithHours(payload, 24, std::string("482915"), system);
    auto b = QMSCreateShareTextWithHours(payload, 24, std::string("482915"), system);
    ASSERT_TRUE(a && b);
    // Payload and password are the same, but salt and IV are drawn anew, so two shares of one
    // entry do not have equal packets.
    EXPECT_NE(a->packet, b->packet);
}

TEST(ShareTextTest, TypeNames) {
    EXPECT_EQ(QMSShareTypeName(1), "Local Forward");
    EXPECT_EQ(QMSShareTypeName(2), "Remote Forward");
    EXPECT_EQ(QMSShareTypeName(3), "SOCKS Proxy");
    EXPECT_EQ(QMSShareTypeName(10), "Host");
    EXPECT_EQ(QMSShareTypeName(1001), "Proxy Server");
    // An unknown number falls back to the name of type 3 instead of an empty string.
    EXPECT_EQ(QMSShareTypeName(77), "SOCKS Proxy");
}

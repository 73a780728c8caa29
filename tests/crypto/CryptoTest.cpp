// Known-answer tests from the published vectors, plus the failure paths a caller relies on:
// a bad key, IV or padding is an error, never data.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/crypto/Crypto.h"

namespace crypto {
namespace {

// Checks the crypto wrappers three ways: exact outputs against published vectors, round trips
// where no fixed answer exists, and failure paths where the error itself is compared. Most tests
// walk a table of cases and name the failing case in the message. Fallible calls return a result
// that is asserted before its value or error is read, since an ASSERT ends the test there. The AES
// tests share one set of constants built with the hex helper. The random tests are statistical,
// with bounds wide enough that a sound source practically never fails them.
Data hex(std::string_view text) {
    std::string compact;
    for (char c : text)
        if (c != ' ') compact.push_back(c);
    // Only ever given literal vectors below; a typo throws bad_optional_access.
    return hexDecode(compact).value();
}

// Parentheses pick the count-and-fill constructor, so repeat(0x0b, 20) is twenty bytes of 0x0b;
// braces would be read as a list of byte values.
Data repeat(std::uint8_t byte, std::size_t n) { return Data(n, byte); }

TEST(CryptoDigestTest, SHA256KnownAnswers) {
    struct Case { std::string input; const char *digest; };
    const std::vector<Case> cases = {
        // FIPS 180-2 appendix B.1 and B.2, and the empty message.
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    };
    for (const auto &c : cases) EXPECT_EQ(hexEncode(sha256(bytesOf(c.input))), c.digest) << '"' << c.input << '"';
}

// Shared by both HMAC tests. The tag is lowercase hex, so it has 64 digits for SHA-256 and 40 for
// SHA-1.
struct HMACCase {
    const char *name;
    Data key;
    Data data;
    const char *tag;
};

TEST(CryptoDigestTest, HMACSHA256RFC4231) {
    // SHA-256 works on 64-byte blocks. HMAC pads shorter keys with zeros but hashes longer ones
    // first, so the 131-byte keys take a different path from the 4-, 20- and 25-byte ones.
    const std::vector<HMACCase> cases = {
        {"1", repeat(0x0b, 20), dataOf("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2", dataOf("Jefe"), dataOf("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"3", repeat(0xaa, 20), repeat(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4", hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), repeat(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"6", repeat(0xaa, 131), dataOf("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"7", repeat(0xaa, 131),
         dataOf("This is a test using a larger than block-size key and a larger than block-size data. The key "
                "needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        // An empty key and message are valid inputs, not "no key".
        {"empty", {}, {}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const auto &c : cases) EXPECT_EQ(hexEncode(hmacSHA256(c.key, c.data)), c.tag) << "case " << c.name;
}

TEST(CryptoDigestTest, HMACSHA1RFC2202) {
    // SHA-1 also has a 64-byte block, so the 80-byte keys are hashed before use; in case 7 the
    // 73-byte message spills past one block as well.
    const std::vector<HMACCase> cases = {
        {"1", repeat(0x0b, 20), dataOf("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"2", dataOf("Jefe"), dataOf("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"3", repeat(0xaa, 20), repeat(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {"6", repeat(0xaa, 80), dataOf("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {"7", repeat(0xaa, 80), dataOf("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const auto &c : cases) EXPECT_EQ(hexEncode(hmacSHA1(c.key, c.data)), c.tag) << "case " << c.name;
}

TEST(CryptoKeyDerivationTest, PBKDF2HMACSHA256RFC7914Vectors) {
    struct Case { std::string password, salt; unsigned iterations; std::size_t length; const char *key; };
    // Each PBKDF2 output block is one 32-byte SHA-256 tag. A length of 64 therefore needs two
    // blocks joined in order, while the last case needs just one.
    const std::vector<Case> cases = {
        {"passwd", "salt", 1, 64,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"Password", "NaCl", 80000, 64,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
         "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
        // An empty password derives a key like any other.
        {"", "salt", 2, 32, "62384466264daadc4144018c6bd864648272b34da8980d31521ffcce92ae003b"},
    };
    for (const auto &c : cases) {
        auto key = pbkdf2HMACSHA256(bytesOf(c.password), bytesOf(c.salt), c.iterations, c.length);
        ASSERT_TRUE(key.ok()) << key.error().localizedDescription();
        EXPECT_EQ(hexEncode(*key), c.key) << c.password << "/" << c.salt;
    }
}

TEST(CryptoKeyDerivationTest, ZeroIterationsOrLengthIsAnError) {
    auto noIterations = pbkdf2HMACSHA256(bytesOf("p"), bytesOf("s"), 0, 32);
    ASSERT_FALSE(noIterations.ok());
    EXPECT_TRUE(noIterations.error().is(kCryptoErrorDomain, kCCParamError));
    // A zero length must fail even though the iteration count is valid; here the error code is
    // left open.
    EXPECT_FALSE(pbkdf2HMACSHA256(bytesOf("p"), bytesOf("s"), 1, 0).ok());
}

// NIST SP 800-38A F.2.5 (CBC-AES256.Encrypt).
const Data kNISTKey = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
// These constants are built before main runs, so a malformed literal would throw there and end the
// whole program instead of failing one test.
const Data kNISTIV = hex("000102030405060708090a0b0c0d0e0f");
// Four 16-byte blocks, 64 bytes in all; the hex helper drops the spaces between blocks.
const Data kNISTPlaintext = hex(
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
const Data kNISTCiphertext = hex(
    "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b");

TEST(CryptoAESTest, NISTVectorWithPaddingBlock) {
    auto encrypted = aes256CBCEncrypt(kNISTKey, kNISTIV, kNISTPlaintext);
    ASSERT_TRUE(encrypted.ok());
    // Whole-block input gains one full block of PKCS#7 padding after the standard's ciphertext.
    ASSERT_EQ(encrypted->size(), kNISTCiphertext.size() + kAESBlockSize);
    // A CBC block depends only on the blocks up to it, so the padding block at the end leaves the
    // first 64 of the 80 bytes equal to the standard's output.
    EXPECT_EQ(Data(encrypted->begin(), encrypted->begin() + 64), kNISTCiphertext);

    auto decrypted = aes256CBCDecrypt(kNISTKey, kNISTIV, *encrypted);
    ASSERT_TRUE(decrypted.ok());
    EXPECT_EQ(*decrypted, kNISTPlaintext);
}

TEST(CryptoAESTest, RoundTripsEveryLengthAroundBlockBoundaries) {
    auto key = randomBytes(32);
    auto iv = randomBytes(16);
    ASSERT_TRUE(key.ok() && iv.ok());
    for (std::size_t length : {0, 1, 15, 16, 17, 31, 32, 33, 1000}) {
        Data plain(length);
        // A varied pattern (3, 10, 17, ... wrapping at 256) makes swapped, lost or shifted bytes
        // show up in the comparison.
        for (std::size_t i = 0; i < length; ++i) plain[i] = std::uint8_t(i * 7 + 3);
        auto encrypted = aes256CBCEncrypt(*key, *iv, plain);
        ASSERT_TRUE(encrypted.ok());
        // Padding adds 1 to 16 bytes: 0 gives 16, 15 gives 16, 16 gives 32 and 1000 gives 1008.
        EXPECT_EQ(encrypted->size(), (length / 16 + 1) * 16) << length;
        auto decrypted = aes256CBCDecrypt(*key, *iv, *encrypted);
        ASSERT_TRUE(decrypted.ok()) << length;
        EXPECT_EQ(*decrypted, plain) << length;
    }
}

TEST(CryptoAESTest, BadInputsAreErrorsNotData) {
    const Data key = kNISTKey, iv = kNISTIV;
    const Data shortKey(31, 1), shortIV(15, 1);
    struct Case { const char *name; bool decrypt; Data key, iv, input; long code; };
    // Each row breaks one thing. Data(5) is acceptable plaintext and Data(16) a whole block, so
    // those rows can only fail on the key or IV; Data(17) is one block plus a stray byte.
    const std::vector<Case> cases = {
        {"encrypt with a 31-byte key", false, shortKey, iv, Data(5), kCCParamError},
        {"encrypt with a 15-byte IV", false, key, shortIV, Data(5), kCCParamError},
        {"decrypt with a 31-byte key", true, shortKey, iv, Data(16), kCCParamError},
        {"decrypt with a 15-byte IV", true, key, shortIV, Data(16), kCCParamError},
        {"decrypt empty ciphertext", true, key, iv, Data{}, kCCDecodeError},
        {"decrypt a partial block", true, key, iv, Data(17), kCCDecodeError},
        // The standard's ciphertext carries no padding: its last plaintext byte is 0x10 but the
        // fifteen before it are not, so the padding check must fail.
        {"decrypt with bad padding", true, key, iv, kNISTCiphertext, kCCDecodeError},
    };
    for (const auto &c : cases) {
        auto result = c.decrypt ? aes256CBCDecrypt(c.key, c.iv, c.input) : aes256CBCEncrypt(c.key, c.iv, c.input);
        ASSERT_FALSE(result.ok()) << c.name;
        // The code matters as well as the failure: a wrong key or IV size is a parameter error,
        // while unusable ciphertext is a decode error.
        EXPECT_TRUE(result.error().is(kCryptoErrorDomain, c.code)) << c.name << ": " << result.error().code;
    }
}

TEST(CryptoAESTest, TamperedCiphertextIsRejectedOrDiffers) {
    auto encrypted = aes256CBCEncrypt(kNISTKey, kNISTIV, bytesOf("secret text"));
    ASSERT_TRUE(encrypted.ok());
    // Flipping bits of the only block scrambles the padding; when it happens to still check, the
    // text must differ. Either way the original never comes back.
    for (int bit = 0; bit < 8; ++bit) {
        // Start from a fresh copy each time so that exactly one bit differs from the real
        // ciphertext.
        Data tampered = *encrypted;
        tampered[3] ^= std::uint8_t(1 << bit);
        auto decrypted = aes256CBCDecrypt(kNISTKey, kNISTIV, tampered);
        if (decrypted.ok()) {
            // Under one key and IV, different ciphertext blocks decrypt to different plaintext
            // blocks, so the same text with the same padding cannot reappear.
            EXPECT_NE(*decrypted, dataOf("secret text"));
        }
    }
}

TEST(CryptoRandomTest, ReturnsRequestedLengthAndDiffers) {
    auto a = randomBytes(32);
    auto b = randomBytes(32);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->size(), 32u);
    EXPECT_NE(*a, *b);
    // Asking for zero bytes succeeds with empty data; it is not an error.
    auto none = randomBytes(0);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    // Over many draws every byte value turns up: a stuck or zero source would not.
    auto many = randomBytes(8192);
    ASSERT_TRUE(many.ok());
    std::set<std::uint8_t> seen(many->begin(), many->end());
    // Each value is expected about 32 times in 8192 bytes, so a missing one is vanishingly
    // unlikely by chance.
    EXPECT_EQ(seen.size(), 256u);
}

TEST(CryptoRandomTest, UniformDrawsStayBelowTheBoundAndCoverIt) {
    // The bound is exclusive, so 1 leaves only 0; a bound of 0 also yields 0.
    EXPECT_EQ(randomUniform(0), 0u);
    EXPECT_EQ(randomUniform(1), 0u);
    std::vector<int> counts(10, 0);
    for (int i = 0; i < 10000; ++i) {
        std::uint32_t v = randomUniform(10);
        // Must be an ASSERT: it stops the test before an out-of-range value indexes counts.
        ASSERT_LT(v, 10u);
        ++counts[v];
    }
    // Each of ten values expects 1000 draws; a biased or stuck source falls far outside this.
    for (int c : counts) {
        // The standard deviation is about 30 draws, so a margin of 200 is more than six
        // deviations.
        EXPECT_GT(c, 800);
        EXPECT_LT(c, 1200);
    }
    std::uint32_t large = 0;
    for (int i = 0; i < 64; ++i) large = std::max(large, randomUniform(1000000));
    // Catches a source that fills only the low bits, such as one stuck below 65536. All 64 fair
    // draws landing in the lower half has odds of about 1 in 2^64.
    EXPECT_GT(large, 500000u);
}

TEST(CryptoCompareTest, ConstantTimeEquals) {
    struct Case { Data a, b; bool equal; };
    // Differences sit in the last byte, the first byte and the length, so a comparison that skips
    // an end or accepts a matching prefix fails.
    const std::vector<Case> cases = {
        {{}, {}, true},
        {{1, 2, 3}, {1, 2, 3}, true},
        {{1, 2, 3}, {1, 2, 4}, false},
        {{9, 2, 3}, {1, 2, 3}, false},
        {{1, 2}, {1, 2, 3}, false},
        {{}, {0}, false},
    };
    for (const auto &c : cases) EXPECT_EQ(constantTimeEquals(c.a, c.b), c.equal) << hexEncode(c.a) << " vs " << hexEncode(c.b);
}

TEST(CryptoHexTest, EncodesAndDecodes) {
    EXPECT_EQ(hexEncode(Data{0x00, 0x0f, 0xab, 0xff}), "000fabff");
    EXPECT_EQ(hexEncode(Data{0x00, 0x0f, 0xab, 0xff}, true), "000FABFF");
    // Decoding takes mixed case. The extra parentheses keep the macro from splitting the braced
    // list at its commas.
    EXPECT_EQ(hexDecode("000FabfF"), (Data{0x00, 0x0f, 0xab, 0xff}));
    // Empty text is valid and decodes to empty data, unlike the failures below, which give no
    // value.
    EXPECT_EQ(hexDecode(""), Data{});
    EXPECT_FALSE(hexDecode("abc").has_value());
    EXPECT_FALSE(hexDecode("zz").has_value());
    // A 0x prefix is not accepted: the length is even, so it is the x that is rejected.
    EXPECT_FALSE(hexDecode("0x").has_value());
}

}  // namespace
}  // namespace crypto

/*
 * Hashing, keyed digests, password-based key derivation, AES-256-CBC, random bytes and hex text,
 * mostly as thin layers over OpenSSL's EVP calls. Inputs are borrowed byte views and results are
 * new buffers; the only state carried from call to call is OpenSSL's error queue, which the
 * failure paths empty. Digest and HMAC failures throw std::runtime_error, while the cipher, key
 * derivation and random source return an Error with a kCC code. Both HMAC functions share one
 * helper, and both cipher directions share another, told apart by a flag.
 */
#include "platform/crypto/Crypto.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace crypto {

namespace {

// OpenSSL treats a null pointer with a zero length as "not given" in places (an HMAC key, a
// PBKDF2 password), so empty inputs point at a real, empty buffer instead.
const unsigned char kEmpty[1] = {0};
const unsigned char *ptr(Bytes b) { return b.empty() ? kEmpty : b.data(); }

// Takes the earliest queued error and drops the rest, so a later failure cannot report this one's
// leftovers. Call it right after the failing OpenSSL call, since it empties the queue.
std::string openSSLReason() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "unknown OpenSSL failure";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

foundation::Error cryptoError(long code, const std::string &description) {
    return foundation::Error(kCryptoErrorDomain, code,
                             foundation::Dictionary{{foundation::kLocalizedDescriptionKey, description}});
}

// These deleters let unique_ptr release the OpenSSL objects on every early return.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
struct KdfFree {
    void operator()(EVP_KDF *k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX *c) const { EVP_KDF_CTX_free(c); }
};

// The length passed must be the digest's own output size: the buffer is allocated to it, and any
// other count written is treated as a failure.
Data hmac(const char *digest, std::size_t length, Bytes key, Bytes data) {
    Data out(length);
    std::size_t outLength = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, ptr(key), key.size(), ptr(data), data.size(),
                   out.data(), out.size(), &outLength) ||
        outLength != length) {
        throw std::runtime_error(std::string("HMAC-") + digest + " failed: " + openSSLReason());
    }
    return out;
}

Expected<Data> aes256CBC(bool encrypt, Bytes key, Bytes iv, Bytes input) {
    if (key.size() != kAES256KeyLength)
        return cryptoError(kCCParamError, "AES-256 needs a 32-byte key");
    if (iv.size() != kAESBlockSize)
        return cryptoError(kCCParamError, "AES-CBC needs a 16-byte initialisation vector");
    // Padding adds 1 to 16 bytes, so real ciphertext is never empty and always fills whole blocks.
    // Empty plaintext is fine when encrypting and gives one block of padding.
    if (!encrypt && (input.empty() || input.size() % kAESBlockSize != 0))
        return cryptoError(kCCDecodeError, "ciphertext is not a whole number of AES blocks");
    // EVP_CipherUpdate takes an int length, and the output may be a block longer than the input;
    // this limit keeps both within int.
    if (input.size() > std::size_t(INT_MAX) - kAESBlockSize)
        return cryptoError(kCCParamError, "input too large");

    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return cryptoError(kCCMemoryFailure, "cannot create a cipher context");
    if (!EVP_CipherInit_ex2(ctx.get(), EVP_aes_256_cbc(), key.data(), iv.data(), encrypt ? 1 : 0, nullptr) ||
        !EVP_CIPHER_CTX_set_padding(ctx.get(), 1)) {
        return cryptoError(kCCParamError, "cannot set up AES-256-CBC: " + openSSLReason());
    }
    // Room for the input plus one block covers both directions. Encrypting 20 bytes, the update
    // writes 16 and the final call 16, so 32 of the 36 bytes are kept.
    Data out(input.size() + kAESBlockSize);
    int written = 0;
    int finalWritten = 0;
    if (!EVP_CipherUpdate(ctx.get(), out.data(), &written, ptr(input), int(input.size()))) {
        OPENSSL_cleanse(out.data(), out.size());
        return cryptoError(encrypt ? kCCParamError : kCCDecodeError, "AES-256-CBC failed: " + openSSLReason());
    }
    // Encryption writes its last padded block here; decryption checks and strips the padding of
    // the block that the update held back.
    if (!EVP_CipherFinal_ex(ctx.get(), out.data() + written, &finalWritten)) {
        // The partial plaintext of a failed decryption is not handed out.
        OPENSSL_cleanse(out.data(), out.size());
        // The message below is fixed text and does not read the queue, so it must be emptied here.
        ERR_clear_error();
        return cryptoError(encrypt ? kCCParamError : kCCDecodeError,
                           encrypt ? "AES-256-CBC encryption failed" : "AES-256-CBC padding does not check");
    }
    out.resize(std::size_t(written) + std::size_t(finalWritten));
    return out;
}

}  // namespace

Data sha256(Bytes data) {
    Data out(kSHA256Length);
    unsigned int length = 0;
    if (!EVP_Digest(ptr(data), data.size(), out.data(), &length, EVP_sha256(), nullptr) || length != kSHA256Length)
        throw std::runtime_error("SHA-256 failed: " + openSSLReason());
    return out;
}

Data hmacSHA1(Bytes key, Bytes data) { return hmac("SHA1", kSHA1Length, key, data); }

Data hmacSHA256(Bytes key, Bytes data) { return hmac("SHA256", kSHA256Length, key, data); }

Expected<Data> pbkdf2HMACSHA256(Bytes password, Bytes salt, unsigned iterations, std::size_t keyLength) {
    if (iterations == 0) return cryptoError(kCCParamError, "PBKDF2 needs at least one iteration");
    if (keyLength == 0) return cryptoError(kCCParamError, "PBKDF2 needs a non-empty key length");

    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_PBKDF2, nullptr));
    if (!kdf) return cryptoError(kCCParamError, "PBKDF2 unavailable: " + openSSLReason());
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) return cryptoError(kCCMemoryFailure, "cannot create a PBKDF2 context");

    // The parameter array stores pointers, not values, so iter, pkcs5 and digest must outlive the
    // derive call. The copy also gives the uint64 constructor the exact width it needs.
    uint64_t iter = iterations;
    // 1 = PKCS#5 mode, without the SP 800-132 lower bounds on iterations, salt and key length:
    // callers' formats fix those, and the standard test vectors use one iteration.
    int pkcs5 = 1;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<unsigned char *>(ptr(password)),
                                          password.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char *>(ptr(salt)), salt.size()),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
        OSSL_PARAM_construct_end(),
    };
    Data out(keyLength);
    if (!EVP_KDF_derive(ctx.get(), out.data(), out.size(), params)) {
        OPENSSL_cleanse(out.data(), out.size());
        return cryptoError(kCCParamError, "PBKDF2 failed: " + openSSLReason());
    }
    return out;
}

Expected<Data> aes256CBCEncrypt(Bytes key, Bytes iv, Bytes plaintext) { return aes256CBC(true, key, iv, plaintext); }

Expected<Data> aes256CBCDecrypt(Bytes key, Bytes iv, Bytes ciphertext) {
    return aes256CBC(false, key, iv, ciphertext);
}

// RAND_bytes takes an int count, so larger spans are filled in chunks of at most INT_MAX. If any
// chunk fails, the whole span is wiped, including the parts already filled; an empty span succeeds
// at once.
Expected<void> fillRandom(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
        if (RAND_bytes(out.data() + done, int(chunk)) != 1) {
            OPENSSL_cleanse(out.data(), out.size());
            return cryptoError(kCCRNGFailure, "the random source failed: " + openSSLReason());
        }
        done += chunk;
    }
    return {};
}

Expected<Data> randomBytes(std::size_t n) {
    Data out(n);
    if (auto r = fillRandom(out); !r) return r.error();
    return out;
}

// The result lies in [0, bound) without modulo bias; bounds 0 and 1 both give 0.
std::uint32_t randomUniform(std::uint32_t bound) { return bound < 2 ? 0 : ::arc4random_uniform(bound); }

// Lengths are compared first, so only for equal lengths is the time independent of where the bytes
// differ.
bool constantTimeEquals(Bytes a, Bytes b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// OPENSSL_cleanse is used because a plain memset on a buffer about to die may be optimised away.
void cleanse(std::span<std::uint8_t> bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

std::string hexEncode(Bytes data, bool upperCase) {
    const char *digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t b : data) {
        // High nibble first: 0x3c becomes '3' then 'c'.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xf]);
    }
    return out;
}

// Accepts either letter case, but no prefix or spaces. Odd length or any other character gives
// nullopt, while empty text gives empty data.
std::optional<Data> hexDecode(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Data out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = nibble(hex[i]);
        int lo = nibble(hex[i + 1]);
        // The -1 marker must be caught before the nibbles are combined; valid '3' and 'c' give 3
        // << 4 | 12, which is 60.
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(std::uint8_t(hi << 4 | lo));
    }
    return out;
}

}  // namespace crypto

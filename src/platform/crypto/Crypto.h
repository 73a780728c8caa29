#pragma once
// Digests, message authentication, key derivation, AES-256-CBC and the secure random source.
// Inputs are byte views, so Data, arrays and the bytes of a std::string (through bytesOf) all fit.
// Operations that can fail on their input return Expected; a digest or HMAC cannot fail on its
// input and throws std::runtime_error only when the cryptographic library itself is unusable.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace crypto {

using foundation::Data;
using foundation::Expected;
using Bytes = std::span<const std::uint8_t>;

// Error domain of the failures below; the codes are the CommonCrypto status values.
inline constexpr const char *kCryptoErrorDomain = "app.tallowgate.crypto";
inline constexpr long kCCParamError = -4300;     // a key, IV or length of the wrong size
inline constexpr long kCCMemoryFailure = -4302;  // the library could not allocate
inline constexpr long kCCDecodeError = -4304;    // ciphertext not a whole number of blocks, or bad padding
inline constexpr long kCCRNGFailure = -4306;     // the random source failed

inline constexpr std::size_t kSHA1Length = 20;
inline constexpr std::size_t kSHA256Length = 32;
inline constexpr std::size_t kAES256KeyLength = 32;
inline constexpr std::size_t kAESBlockSize = 16;

// The bytes of a text (no terminator), e.g. a password's UTF-8 bytes.
inline Bytes bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}
// The bytes of a text as Data.
inline Data dataOf(std::string_view text) { return Data(text.begin(), text.end()); }

// SHA-256 digest (32 bytes).
Data sha256(Bytes data);
// HMAC-SHA1 tag (20 bytes); any key length.
Data hmacSHA1(Bytes key, Bytes data);
// HMAC-SHA256 tag (32 bytes); any key length.
Data hmacSHA256(Bytes key, Bytes data);

// PBKDF2 with HMAC-SHA256: keyLength bytes from password and salt. Fails for zero iterations or
// a zero key length.
Expected<Data> pbkdf2HMACSHA256(Bytes password, Bytes salt, unsigned iterations, std::size_t keyLength);

// AES-256-CBC with PKCS#7 padding. The key must be 32 bytes and the IV 16 bytes (kCCParamError).
// The ciphertext is always a whole number of blocks, at least one.
Expected<Data> aes256CBCEncrypt(Bytes key, Bytes iv, Bytes plaintext);
// The inverse of aes256CBCEncrypt. A wrong key or IV size is kCCParamError; a ciphertext that is
// empty, not whole blocks, or whose padding does not check is kCCDecodeError, never a result.
Expected<Data> aes256CBCDecrypt(Bytes key, Bytes iv, Bytes ciphertext);

// n bytes from the cryptographically secure random source; kCCRNGFailure when it fails.
Expected<Data> randomBytes(std::size_t n);
// Fills out from the secure random source; kCCRNGFailure (and out zeroed) when it fails.
Expected<void> fillRandom(std::span<std::uint8_t> out);
// A uniform random integer below bound (0 for a bound of 0 or 1) from the secure random source,
// without modulo bias. glibc's arc4random_uniform: it cannot fail.
std::uint32_t randomUniform(std::uint32_t bound);

// Whether a and b are equal, in time that depends only on their lengths.
bool constantTimeEquals(Bytes a, Bytes b);
// Overwrites bytes (key material) in a way the compiler cannot drop as a dead store.
void cleanse(std::span<std::uint8_t> bytes);

// Lower-case (or upper-case) hexadecimal text of the bytes.
std::string hexEncode(Bytes data, bool upperCase = false);
// The bytes of a hexadecimal text (either case, even length), or nothing when it is not one.
std::optional<Data> hexDecode(std::string_view hex);

}  // namespace crypto

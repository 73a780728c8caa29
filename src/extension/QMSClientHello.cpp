/*
 * Walks the first TLS record by offset, from the handshake header over the session id, cipher
 * suites and compression methods to the extensions, where it picks out the host name. Parsing
 * starts only when the whole record is there, and from then on the result is final. Each length is
 * compared with the bytes that remain before it is used to move on, so an inconsistent hello
 * yields nothing.
 */
#include "extension/QMSClientHello.h"

#include <cctype>

namespace {

constexpr long kHandshakeRecord = 22;
constexpr long kClientHello = 1;
constexpr long kServerNameExtension = 0;
constexpr long kEncryptedClientHelloExtension = 0xFE0D;
constexpr long kHostNameType = 0;

long be16(const std::uint8_t *b, long i) { return (long(b[i]) << 8) | long(b[i + 1]); }
long be24(const std::uint8_t *b, long i) { return (long(b[i]) << 16) | (long(b[i + 1]) << 8) | long(b[i + 2]); }

// A usable host name: letters, digits, "." and "-", with a "." that is neither first nor last.
std::optional<std::string> acceptableName(const std::uint8_t *bytes, long length) {
    std::string name;
    bool dot = false;
    for (long i = 0; i < length; ++i) {
        unsigned char c = bytes[i];
        if (c == '.') dot = true;
        else if (!(std::isalnum(c) && c < 0x80) && c != '-') return std::nullopt;
        name.push_back(char(std::tolower(c)));
    }
    if (name.empty() || !dot || name.front() == '.' || name.back() == '.') return std::nullopt;
    return name;
}

}  // namespace

std::optional<std::string> QMSClientHelloServerName(const std::uint8_t *B, size_t size, bool *done) {
    *done = false;
    const long n = long(size);
    if (n == 0) return std::nullopt;
    if (B[0] != kHandshakeRecord) {
        *done = true;
        return std::nullopt;
    }
    if (n < 5) return std::nullopt;
    const long L = be16(B, 3);
    if (L < 4 || L > 16384) {
        *done = true;
        return std::nullopt;
    }
    if (n < L + 5) return std::nullopt;
    *done = true;

    if (B[5] != kClientHello) return std::nullopt;
    const long H = be24(B, 6);
    // The body needs at least 35 bytes: version 2, random 32, session id length 1. It must also
    // fit in this record after its 4-byte header, so a hello split over several records gives
    // nothing.
    if (H < 35 || H > L - 4) return std::nullopt;
    const long end = H + 9;
    // The session id length sits at 43: record header 5, handshake header 4, version 2, random 32.
    const long S = B[43];
    if (S > H - 35 || H - S - 35 < 2) return std::nullopt;
    const long C = be16(B, 44 + S);
    if (C >= end - S - 46) return std::nullopt;
    const long M = B[46 + S + C];
    long p = 47 + S + C;
    if (M > end - p || end - p - M < 2) return std::nullopt;
    const long X = be16(B, p + M);
    p = p + M + 2;
    if (X > end - p) return std::nullopt;
    const long E = p + X;

    std::optional<std::string> name;
    bool encryptedHello = false;
    while (E - p > 3) {
        const long N = be16(B, p + 2);
        if (N > E - p - 4) return std::nullopt;
        const long T = be16(B, p);
        const long next = p + 4 + N;
        if (T == kServerNameExtension && N > 4) {
            // The list length must cover the rest of the extension exactly; N counts its own two
            // bytes as well.
            if (be16(B, p + 4) != N - 2) return std::nullopt;
            long q = p + 6;
            while (next - q > 2) {
                const long K = be16(B, q + 1);
                if (K > next - q - 3) return std::nullopt;
                // The last acceptable host name wins; an unacceptable one leaves an earlier name
                // in place.
                if (B[q] == kHostNameType && K > 0 && K < 254)
                    if (auto candidate = acceptableName(B + q + 3, K)) name = std::move(candidate);
                q = q + K + 3;
            }
        } else if (T == kEncryptedClientHelloExtension) {
            // Only noted here, because this extension may come before or after the server name.
            encryptedHello = true;
        }
        p = next;
    }
    if (encryptedHello) return std::nullopt;
    return name;
}

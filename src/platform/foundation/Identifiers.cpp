/*
 * Makes and checks UUID strings and converts between bytes and padded Base64 text. A new UUID
 * starts as sixteen bytes from fillRandom, has its version and variant bits forced and is then
 * written as hex. Both encoding overloads end in one helper working on a raw pointer and length,
 * while decoding maps characters through decodeTable and gathers their bits in an accumulator. No
 * function keeps state between calls.
 */
#include "platform/foundation/Identifiers.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>

namespace foundation {

namespace {

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop counts
// in done and asks again for the rest. On any other failure the bytes already received are kept
// and the fallback fills the remainder.
void fillRandom(std::uint8_t *out, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::getrandom(out + done, n - done, 0);
        if (r > 0) {
            done += size_t(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    if (done == n) return;
    // getrandom is in every kernel we run on; this only keeps identifiers unique if it fails.
    std::random_device device;
    std::mt19937_64 fallback(std::uint64_t(device()) ^
                             std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (; done < n; ++done) out[done] = std::uint8_t(fallback());
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for an alphabet character, 64 for '=', 255 for anything else.
constexpr std::uint8_t decodeTable(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return std::uint8_t(c - 'A');
    if (c >= 'a' && c <= 'z') return std::uint8_t(c - 'a' + 26);
    if (c >= '0' && c <= '9') return std::uint8_t(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return 64;
    return 255;
}

std::string encode(const std::uint8_t *p, size_t n) {
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        // The bytes 4D 61 6E join to 0x4D616E, which splits into the six-bit values 19, 22, 5 and
        // 46, written "TWFu".
        std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // A lone last byte gives two characters, the second holding its low two bits and four zero
    // bits: 4D becomes 19 and 16, so "TQ==".
    if (n - i == 1) {
        std::uint32_t v = std::uint32_t(p[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (n - i == 2) {
        std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

}  // namespace

std::string makeUUID() {
    std::uint8_t b[16];
    fillRandom(b, sizeof b);
    b[6] = std::uint8_t((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = std::uint8_t((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 15];
    }
    return out;
}

// Checks length, hyphens and hex digits; the version and variant bits are not looked at, so an
// all-zero UUID passes.
bool isUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < 36; ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::string base64Encode(const Data &data) {
    return encode(data.data(), data.size());
}

std::string base64Encode(std::string_view bytes) {
    return encode(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
}

// Empty text decodes to empty Data, not to nullopt.
std::optional<Data> base64Decode(std::string_view text, bool ignoreUnknown) {
    Data out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int quad = 0;      // alphabet characters in the current group of four
    int padding = 0;   // '=' seen so far; only more '=' may follow
    for (unsigned char c : text) {
        std::uint8_t v = decodeTable(c);
        if (v == 255) {
            if (ignoreUnknown) continue;
            return std::nullopt;
        }
        if (v == 64) {
            // Padding completes a group of two or three characters.
            if (quad + padding < 2) return std::nullopt;
            // The first '=' needs two or three characters before it in its group, so "=" and
            // "ABCD=" fail above, while "TQ===" fails here because 3 + 2 exceeds 4.
            if (++padding + quad > 4) return std::nullopt;
            continue;
        }
        if (padding > 0) return std::nullopt;
        acc = (acc << 6) | v;
        if (++quad == 4) {
            out.push_back(std::uint8_t(acc >> 16));
            out.push_back(std::uint8_t(acc >> 8));
            out.push_back(std::uint8_t(acc));
            acc = 0;
            quad = 0;
        }
    }
    if (padding > 0) {
        if (quad + padding != 4) return std::nullopt;
        // Two characters hold 12 bits, the low four being filler: "TQ==" leaves acc at 1232, and
        // 1232 >> 4 is 77, the byte 4D. Three characters hold 18 bits, two bytes and two filler
        // bits.
        if (quad == 2) {
            out.push_back(std::uint8_t(acc >> 4));
        } else {
            out.push_back(std::uint8_t(acc >> 10));
            out.push_back(std::uint8_t(acc >> 2));
        }
    } else if (quad != 0) {
        return std::nullopt;  // unpadded tail
    }
    return out;
}

}  // namespace foundation

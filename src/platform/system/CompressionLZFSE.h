#pragma once
// The LZFSE stream format: a sequence of blocks, each starting with a four-byte magic
// ("bvx-" raw, "bvxn" LZVN, "bvx1" and "bvx2" LZFSE with finite-state entropy coding) and ending
// with "bvx$". Used through sys::Compression; declared here for the tests and fuzz targets.

#include <cstddef>
#include <cstdint>
#include <span>

namespace sys::lzfse {

inline constexpr std::uint32_t kEndOfStreamMagic = 0x24787662;    // "bvx$"
inline constexpr std::uint32_t kUncompressedMagic = 0x2d787662;   // "bvx-"
inline constexpr std::uint32_t kCompressedV1Magic = 0x31787662;   // "bvx1"
inline constexpr std::uint32_t kCompressedV2Magic = 0x32787662;   // "bvx2"
inline constexpr std::uint32_t kCompressedLZVNMagic = 0x6e787662; // "bvxn"

// Symbol counts and state counts of the four entropy coders of an LZFSE block.
inline constexpr int kLSymbols = 20;
inline constexpr int kMSymbols = 20;
inline constexpr int kDSymbols = 64;
inline constexpr int kLiteralSymbols = 256;
inline constexpr int kLStates = 64;
inline constexpr int kMStates = 64;
inline constexpr int kDStates = 256;
inline constexpr int kLiteralStates = 1024;
inline constexpr std::uint32_t kMatchesPerBlock = 10000;
inline constexpr std::uint32_t kLiteralsPerBlock = 4 * kMatchesPerBlock;
// Size of the fixed "bvx1" header: counts, coder states and the 360 frequencies of 16 bits.
inline constexpr std::size_t kV1HeaderSize = 772;

// Extra-bit counts and base values of the literal-length, match-length and distance symbols.
extern const std::uint8_t kLExtraBits[kLSymbols];
extern const std::int32_t kLBaseValue[kLSymbols];
extern const std::uint8_t kMExtraBits[kMSymbols];
extern const std::int32_t kMBaseValue[kMSymbols];
extern const std::uint8_t kDExtraBits[kDSymbols];
extern const std::int32_t kDBaseValue[kDSymbols];

// Decodes a whole stream into dst: the length written, 0 for a damaged stream, dst.size() when
// the output does not fit.
std::size_t decode(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src);
// Encodes src as LZVN blocks (a raw block where LZVN is not smaller) and the end block: the
// length written, or 0 when it does not fit into dst.
std::size_t encode(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src);

// The LZVN stream of one "bvxn" block: decodes into dst starting at dst[start] (earlier bytes of
// dst may be referenced by matches). Returns the new end position, or nothing-like 0 with ok
// false on a damaged stream; truncated is set when the output would pass dst's end.
struct LZVNResult {
    bool ok = false;
    bool truncated = false;
    std::size_t end = 0;
};
LZVNResult decodeLZVN(std::span<std::uint8_t> dst, std::size_t start, std::span<const std::uint8_t> src);
// Writes the LZVN stream of src (ending in the end-of-stream opcode) into dst: the length
// written, or 0 when it does not fit.
std::size_t encodeLZVN(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src);

}  // namespace sys::lzfse

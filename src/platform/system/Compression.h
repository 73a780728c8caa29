#pragma once
// Buffer compression: the stand-in of the platform's compression library (LZFSE and LZMA in its
// buffer form) beside the zlib calls of the share codec (raw deflate, raw inflate, uncompress).
//
// Every decoder writes into the capacity the caller gives and never sizes a buffer from what a
// stream says about itself. Like the platform library, decodeBuffer returns the number of bytes
// written: 0 for a damaged stream, and the full capacity when the output did not fit (the first
// capacity bytes are written then), so a caller that gives one byte more than it accepts can tell
// an over-long output apart.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/foundation/Value.h"

namespace sys {

using foundation::Data;

// The algorithm numbers of the platform library.
enum class CompressionAlgorithm : int {
    LZFSE = 0x801,
    LZMA = 0x306,
};

class Compression {
public:
    using Bytes = std::span<const std::uint8_t>;
    using Buffer = std::span<std::uint8_t>;

    // Compresses src into dst. Returns the compressed length, or 0 when it failed or did not fit.
    // LZFSE writes LZVN blocks (raw blocks where those are not smaller); LZMA writes the .xz
    // container with preset 6 and a CRC64 check.
    static std::size_t encodeBuffer(Buffer dst, Bytes src, CompressionAlgorithm algorithm);
    // Decompresses src into dst: the decompressed length; 0 for a damaged or empty stream;
    // dst.size() when the output did not fit. LZMA accepts any integrity check of the .xz
    // container and at most 64 MiB of decoder memory.
    static std::size_t decodeBuffer(Buffer dst, Bytes src, CompressionAlgorithm algorithm);

    // Raw deflate (no header, no checksum) of src: zlib level 9, window bits -15, memory level 9,
    // default strategy, one finishing call into a buffer of compressBound bytes. Nothing unless
    // the stream was finished.
    static std::optional<Data> deflateRaw(Bytes src);

    struct InflateResult {
        std::size_t length = 0;  // bytes written to dst
        bool streamEnd = false;  // inflate reported the end of the stream
    };
    // One finishing raw inflate (window bits -15) of src into dst. A damaged stream reports no
    // stream end; an output that does not fit fills dst and reports no stream end.
    static InflateResult inflateRaw(Buffer dst, Bytes src);

    // zlib's uncompress of a zlib stream (header and Adler-32 check) into dst: the length written,
    // or nothing when the stream is damaged or does not fit.
    static std::optional<std::size_t> uncompressZlib(Buffer dst, Bytes src);
};

}  // namespace sys

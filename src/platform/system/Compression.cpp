/*
 * Gives byte buffers one front over three codecs: the project's own LZFSE coder, liblzma and zlib.
 * The two buffer calls only pick a codec by algorithm number and pass on its byte count, where 0
 * stands for failure, so an empty result cannot be told from an error. The zlib functions report
 * failure separately, through an optional or a flag. No state survives a call, and a function that
 * sets up a library stream ends it again before returning.
 */
#include "platform/system/Compression.h"

#include <lzma.h>
#include <zlib.h>

#include <climits>
#include <cstring>

#include "platform/system/CompressionLZFSE.h"

namespace sys {

namespace {

// 64 MiB. A stream whose dictionary needs more makes lzma_code fail, and the decoder then returns
// 0 instead of allocating what the header asks for.
constexpr std::uint64_t kLZMAMemoryLimit = 64ull << 20;

// The .xz stream encoder (as the xz program and python's lzma module write it): preset 6, CRC64.
std::size_t lzmaEncode(Compression::Buffer dst, Compression::Bytes src) {
    if (dst.empty()) return 0;
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_easy_encoder(&stream, 6, LZMA_CHECK_CRC64) != LZMA_OK) return 0;
    stream.next_in = src.data();
    stream.avail_in = src.size();
    stream.next_out = dst.data();
    stream.avail_out = dst.size();
    std::size_t result = 0;
    for (;;) {
        lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
        // LZMA_OK with a full buffer means the end of the container is still unwritten, so the
        // loop stops and the result stays 0.
        if (ret == LZMA_OK && stream.avail_out > 0) continue;
        if (ret == LZMA_STREAM_END) result = static_cast<std::size_t>(stream.total_out);
        break;  // an error, or the output does not fit
    }
    lzma_end(&stream);
    return result;
}

std::size_t lzmaDecode(Compression::Buffer dst, Compression::Bytes src) {
    if (src.empty() || dst.empty()) return 0;
    lzma_stream stream = LZMA_STREAM_INIT;
    // No flag: every integrity check the container may name is verified, none is required.
    if (lzma_stream_decoder(&stream, kLZMAMemoryLimit, 0) != LZMA_OK) return 0;
    stream.next_in = src.data();
    stream.avail_in = src.size();
    stream.next_out = dst.data();
    stream.avail_out = dst.size();
    std::size_t result = 0;
    for (;;) {
        lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
        // This cannot spin: once neither input nor output can advance, liblzma answers
        // LZMA_BUF_ERROR instead. With output room left that means src was cut short, and the
        // result stays 0.
        if (ret == LZMA_OK) continue;
        if (ret == LZMA_STREAM_END) {
            result = static_cast<std::size_t>(stream.total_out);
        } else if (ret == LZMA_BUF_ERROR && stream.avail_out == 0) {
            result = dst.size();  // more output than the capacity
        }
        break;
    }
    lzma_end(&stream);
    return result;
}

}  // namespace

std::size_t Compression::encodeBuffer(Buffer dst, Bytes src, CompressionAlgorithm algorithm) {
    switch (algorithm) {
        case CompressionAlgorithm::LZFSE: return lzfse::encode(dst, src);
        case CompressionAlgorithm::LZMA: return lzmaEncode(dst, src);
    }
    return 0;
}

std::size_t Compression::decodeBuffer(Buffer dst, Bytes src, CompressionAlgorithm algorithm) {
    switch (algorithm) {
        case CompressionAlgorithm::LZFSE: return src.empty() || dst.empty() ? 0 : lzfse::decode(dst, src);
        case CompressionAlgorithm::LZMA: return lzmaDecode(dst, src);
    }
    return 0;
}

std::optional<Data> Compression::deflateRaw(Bytes src) {
    // zlib counts input in an unsigned int, so the cast below would cut a longer source.
    if (src.size() > UINT_MAX) return std::nullopt;
    z_stream stream{};
    if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
    Data out(compressBound(static_cast<uLong>(src.size())));
    stream.next_in = const_cast<Bytef *>(src.data());
    stream.avail_in = static_cast<uInt>(src.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    int ret = deflate(&stream, Z_FINISH);
    std::size_t length = stream.total_out;
    deflateEnd(&stream);
    if (ret != Z_STREAM_END) return std::nullopt;
    out.resize(length);
    return out;
}

Compression::InflateResult Compression::inflateRaw(Buffer dst, Bytes src) {
    InflateResult result;
    if (src.size() > UINT_MAX || dst.size() > UINT_MAX) return result;
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK) return result;
    stream.next_in = const_cast<Bytef *>(src.data());
    stream.avail_in = static_cast<uInt>(src.size());
    stream.next_out = dst.data();
    stream.avail_out = static_cast<uInt>(dst.size());
    int ret = inflate(&stream, Z_FINISH);
    // Bytes written before an error count too, so length alone does not prove success; streamEnd
    // does.
    result.length = stream.total_out;
    result.streamEnd = ret == Z_STREAM_END;
    inflateEnd(&stream);
    return result;
}

std::optional<std::size_t> Compression::uncompressZlib(Buffer dst, Bytes src) {
    // In and out: the capacity going in, the number of bytes written coming back.
    uLongf length = static_cast<uLongf>(dst.size());
    if (uncompress(dst.data(), &length, src.data(), static_cast<uLong>(src.size())) != Z_OK) return std::nullopt;
    return static_cast<std::size_t>(length);
}

}  // namespace sys

// Fuzzes the decompression of share content for every method (raw deflate, LZFSE, LZMA, legacy
// zlib streams): nothing may come out past 65536 bytes, and the LZFSE decoder writes only inside
// the capacity it is given (streams whose headers lie about their sizes, impossible frequency
// tables).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/system/CompressionLZFSE.h"
#include "sharing/QMSSharePacket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
    if (size < 1) return 0;
    int method = data[0] & 0x07;  // 0..7: 1-3 are the methods, the rest must give nothing
    bool legacy = (data[0] & 0x08) != 0;
    QMSShareBytes content(data + 1, size - 1);
    auto out = QMSShareDecompressedData(content, method, legacy);
    if (out) {
        if (out->empty() && method != 1 && !legacy) __builtin_trap();
        if (out->size() > kQMSShareJSONMaxLength) __builtin_trap();
        if (!legacy && (method < 1 || method > 3)) __builtin_trap();
    }
    // A small capacity (from the first byte) must be respected exactly.
    std::vector<std::uint8_t> small(static_cast<std::size_t>(data[0]) + 1);
    std::size_t n = sys::lzfse::decode(small, content);
    if (n > small.size()) __builtin_trap();
    return 0;
}

#pragma once
// QR code generator: message bytes to a symbol's module grid. The grid carries one light module
// on every side of the symbol, so its width is the symbol's module count plus 2 and the symbol's
// own modules are rows and columns 1 to width - 2.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/foundation/Value.h"

namespace sys {

enum class QRCorrectionLevel { L, M, Q, H };

struct QRCodeImage {
    int width = 0;                     // module count + 2
    int version = 0;                   // 1..40
    std::vector<std::uint8_t> modules;  // width * width, row 0 at the top, 1 = dark

    // YES for a dark module; NO outside the grid.
    bool dark(int x, int y) const {
        if (x < 0 || y < 0 || x >= width || y >= width) return false;
        return modules[static_cast<std::size_t>(y) * width + x] != 0;
    }
};

// Encodes the message with automatic segment modes (numeric, case-sensitive alphanumeric and
// 8-bit; never Kanji), the smallest version that holds it, and the given correction level.
// Nothing when the message is empty or does not fit version 40.
std::optional<QRCodeImage> QRCodeGenerate(const foundation::Data &message,
                                          QRCorrectionLevel level = QRCorrectionLevel::H);

}  // namespace sys

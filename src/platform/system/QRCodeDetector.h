#pragma once
// QR code detector: finds every QR code in an image and reads each one's data codewords,
// version and text, as the share QR reader needs them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/QRCodeObservation.h"

namespace sys {

// A view of pixels owned by the caller.
struct QRDetectorImage {
    enum class Format {
        Gray8,  // one byte per pixel, 0 black
        RGBA8,  // four bytes per pixel, alpha not premultiplied; transparent reads as white
    };
    const std::uint8_t *pixels = nullptr;
    int width = 0;
    int height = 0;
    int bytesPerRow = 0;  // 0: packed rows
    Format format = Format::Gray8;
};

// The number of data codewords of a QR symbol of the given version (1..40) and correction level
// ('L', 'M', 'Q' or 'H'); 0 for anything else.
int QRDataCodewordCount(int version, char level);

// The version whose symbols at the correction level carry exactly this many data codewords;
// 0 when none does.
int QRVersionForDataCodewords(int count, char level);

// Every QR code found in the image, in the detector's order; nothing when the image cannot be
// read (no pixels, a width or height below 1, rows shorter than the width).
std::optional<std::vector<QRCodeObservation>> QRCodeDetect(const QRDetectorImage &image);

// The bytes of every QR code a plain reader (zbar, as zbarimg and many phone readers read) finds
// in the image at its own size, with none of QRCodeDetect's second tries; nothing when the image
// cannot be read. A code found here is one that a screenshot of it gives to other readers too.
std::optional<std::vector<std::string>> QRCodeReadPlainly(const QRDetectorImage &image);

}  // namespace sys

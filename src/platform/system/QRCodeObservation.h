#pragma once
// One QR code found in an image by the barcode detector: what the share QR reader needs of it.
// The detector fills it; a symbol whose descriptor is not a QR code descriptor says so in
// isQRCode and carries only its text.

#include <optional>
#include <string>

#include "platform/foundation/Value.h"

namespace sys {

struct QRCodeObservation {
    // The bounding box in coordinates normalised to the image (0..1, origin bottom left).
    struct Box {
        double x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Box &) const = default;
    };

    bool isQRCode = true;        // the detector's descriptor is a QR code descriptor
    int symbolVersion = 0;       // 1..40 for a QR code
    foundation::Data errorCorrectedPayload;  // the data codewords after error correction
    std::optional<std::string> payloadStringValue;  // the detector's own text of the symbol
    Box boundingBox;
};

}  // namespace sys

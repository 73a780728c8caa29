#pragma once
// The share QR content reader: one QR symbol found by the barcode detector to text. A symbol
// that holds a share in any accepted form (binary "TGQ1", Base45 "TGQ2:d:", Base64 "TGQ3:d:")
// gives its ShareToken; a symbol that claims a share but is damaged gives nothing; any other
// symbol gives the detector's own text.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"
#include "platform/system/QRCodeObservation.h"

// Width of the character-count field of numeric and alphanumeric segments for the version
// groups 1-9, 10-26 and 27-40.
extern const std::uint8_t QMSShareQRNumericWidths[3];
extern const std::uint8_t QMSShareQRAlphaWidths[3];
// The reader assembles at most this many bytes from one symbol.
inline constexpr std::size_t kQMSShareQRMaxAssembled = 3000;

// The bytes of a symbol's data segments, read from its error-corrected data codewords.
struct QMSShareQRSegments {
    enum class State { Complete, Damaged };
    State state = State::Complete;
    foundation::Data bytes;  // everything assembled before the stream ended or broke
};
QMSShareQRSegments QMSShareQRReadSegments(const foundation::Data &codewords, int symbolVersion);

std::optional<std::string> QMSShareQRContent(const sys::QRCodeObservation &observation);

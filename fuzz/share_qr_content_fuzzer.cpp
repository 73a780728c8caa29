// Fuzzes the QR bit-stream reader and the share QR content reader: the first byte picks the
// symbol version, the rest are the error-corrected data codewords. At most 3000 bytes are
// assembled, and a ShareToken it gives turns into a QR message and back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sharing/QMSShareBase45.h"
#include "sharing/QMSShareQRContent.h"
#include "sharing/QMSShareQRToken.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
    if (size < 1) return 0;
    sys::QRCodeObservation observation;
    observation.symbolVersion = data[0] % 42;  // 0 and 41 are outside the range
    observation.errorCorrectedPayload.assign(data + 1, data + size);
    observation.payloadStringValue = "detector";
    auto segments = QMSShareQRReadSegments(observation.errorCorrectedPayload, observation.symbolVersion);
    if (segments.bytes.size() > kQMSShareQRMaxAssembled) __builtin_trap();
    auto result = QMSShareQRContent(observation);
    if (result && result->rfind(kQMSShareTokenPrefix, 0) == 0) {
        auto message = QMSShareQRMessage(*result);
        if (!message) __builtin_trap();
        auto packet = QMSShareQRDecodeBase45(QMSShareBytes(*message).subspan(7));
        if (!packet || QMSShareQRToken(*packet) != result) __builtin_trap();
    }
    return 0;
}

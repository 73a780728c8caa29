// Fuzzes the share text decoders: numeric and alphanumeric share texts (with the restore's
// password as an optional tail) and the ShareText frame. What they accept must write back to the
// same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sharing/QMSShareText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
    if (size < 1) return 0;
    std::size_t passwordLength = data[0] % 8;
    std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string_view password = rest.substr(0, std::min(passwordLength, rest.size()));
    std::string_view text = rest.substr(password.size());

    if (auto packet = QMSSharePacketFromNumericText(text, password)) {
        if (packet->size() < kQMSSharePacketMinLength || packet->size() > kQMSSharePacketMaxLength) __builtin_trap();
        auto again = QMSShareNumericText(*packet);
        if (!again || text.substr(0, again->size()) != *again) __builtin_trap();
    }
    if (auto packet = QMSSharePacketFromAlphanumericText(text, password)) {
        if (packet->size() < kQMSSharePacketMinLength || packet->size() > kQMSSharePacketMaxLength) __builtin_trap();
        auto again = QMSShareAlphanumericText(*packet);
        if (!again || text.substr(0, again->size()) != *again) __builtin_trap();
    }
    if (auto alphanumeric = QMSShareAlphanumericTextOfShareText(text)) {
        if (alphanumeric->size() + 15 - 6 != text.size()) __builtin_trap();
        (void)QMSSharePacketFromAlphanumericText(*alphanumeric, "");
    }
    return 0;
}

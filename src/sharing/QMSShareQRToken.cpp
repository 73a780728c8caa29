/*
 * Converts a packet between its raw bytes, the Base64 ShareToken and the Base45 message for a QR
 * code. QMSShareQRMessage undoes what QMSShareQRToken writes, checks the packet's length and
 * encodes it again for the symbol.
 */
#include "sharing/QMSShareQRToken.h"

#include "platform/foundation/Identifiers.h"
#include "sharing/QMSShareBase45.h"

using foundation::Data;

namespace {

// Gives -1 for "=" too, so padding inside the body is refused like a foreign character.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::optional<Data> QMSShareDecodeBase64(std::string_view text) {
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        if (text.size() % 4 != 0) return std::nullopt;
        // At most two "=" are taken off; a third stays in the body and fails there.
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    }
    std::string_view body = text.substr(0, text.size() - padding);
    // One character over a multiple of four carries 6 bits, too few for a byte.
    if (body.size() % 4 == 1) return std::nullopt;
    if (padding && (body.size() + padding) % 4 != 0) return std::nullopt;
    Data out;
    out.reserve(body.size() * 3 / 4);
    std::uint32_t accum = 0;
    int bits = 0;
    for (char c : body) {
        int v = base64Value(c);
        if (v < 0) return std::nullopt;
        // Older bits may shift out of the top, since only the newest are read: "QQ" gives 1040,
        // and 1040 >> 4 is 65, with the last 4 bits dropped.
        accum = (accum << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((accum >> bits) & 0xff));
        }
    }
    return out;
}

std::optional<std::string> QMSShareQRToken(QMSShareBytes packet) {
    if (packet.empty()) return std::nullopt;
    return std::string(kQMSShareTokenPrefix) + foundation::base64Encode(
        std::string_view(reinterpret_cast<const char *>(packet.data()), packet.size()));
}

std::optional<Data> QMSShareQRMessage(std::string_view text) {
    std::string_view prefix = kQMSShareTokenPrefix;
    if (!text.starts_with(prefix)) return Data(text.begin(), text.end());
    std::optional<Data> packet = QMSShareDecodeBase64(text.substr(prefix.size()));
    if (!packet || packet->size() < kQMSSharePacketMinLength || packet->size() > kQMSSharePacketMaxLength)
        return std::nullopt;
    std::string message = kQMSShareQRMessagePrefix + QMSShareQREncodeBase45(*packet);
    return Data(message.begin(), message.end());
}

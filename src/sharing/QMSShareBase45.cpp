/*
 * Converts bytes to Base45 text and back, keeping no state between calls. Encoding writes each
 * number's lowest digit first; decoding reverses this through alphabetValue and gives nothing at
 * the first bad group. Empty input encodes to empty text, which the decoder rejects.
 */
#include "sharing/QMSShareBase45.h"

using foundation::Data;

namespace {

// Must stay the inverse of kQMSShareQRAlphabet, which the encoder indexes; lowercase letters give
// -1.
int alphabetValue(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    switch (c) {
        case ' ': return 36;
        case '$': return 37;
        case '%': return 38;
        case '*': return 39;
        case '+': return 40;
        case '-': return 41;
        case '.': return 42;
        case '/': return 43;
        case ':': return 44;
        default: return -1;
    }
}

}  // namespace

std::string QMSShareQREncodeBase45(QMSShareBytes bytes) {
    std::string text;
    text.reserve(bytes.size() / 2 * 3 + 2);
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        // Bytes 1 and 2 make 258, whose digits 33, 5 and 0 give "X50".
        unsigned value = unsigned(bytes[i]) * 256 + bytes[i + 1];
        text += kQMSShareQRAlphabet[value % 45];
        text += kQMSShareQRAlphabet[(value / 45) % 45];
        text += kQMSShareQRAlphabet[value / 2025];
    }
    if (i < bytes.size()) {
        unsigned value = bytes[i];
        text += kQMSShareQRAlphabet[value % 45];
        text += kQMSShareQRAlphabet[value / 45];
    }
    return text;
}

std::optional<Data> QMSShareQRDecodeBase45(QMSShareBytes text) {
    // One leftover character cannot stand for a byte, which takes two.
    if (text.empty() || text.size() % 3 == 1) return std::nullopt;
    Data out;
    out.reserve(text.size() / 3 * 2 + 1);
    for (std::size_t i = 0; i < text.size(); i += 3) {
        std::size_t group = std::min<std::size_t>(3, text.size() - i);
        unsigned value = 0, factor = 1;
        for (std::size_t k = 0; k < group; ++k, factor *= 45) {
            int c = alphabetValue(text[i + k]);
            if (c < 0) return std::nullopt;
            value += unsigned(c) * factor;
        }
        if (group == 3) {
            // Three characters can reach 91124; without this check the cast below would silently
            // drop the high bits.
            if (value > 65535) return std::nullopt;
            out.push_back(static_cast<std::uint8_t>(value >> 8));
            out.push_back(static_cast<std::uint8_t>(value & 0xff));
        } else {
            if (value > 255) return std::nullopt;
            out.push_back(static_cast<std::uint8_t>(value));
        }
    }
    return out;
}

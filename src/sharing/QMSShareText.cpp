/*
 * Turns packets into share text and back, and runs share creation from payload to finished text.
 * Creation goes through JSON, compression, packet and base-62 blocks, then moves the length digits
 * behind a marker inside the text. Reading reverses this: QMSShareAlphanumericTextOfShareText
 * rebuilds the "4" form, which QMSSharePacketFromAlphanumericText decodes. Both directions share
 * the width tables, the alphabet and the marker position bounds, so a change to one side alone
 * makes existing texts unreadable.
 */
#include "sharing/QMSShareText.h"

#include <cstring>

#include "model/QMSLocalization.h"
#include "platform/crypto/Crypto.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Format.h"

using foundation::Data;
using UInt128 = unsigned __int128;

// Indexed by the byte count of a block. Entry 0 is 0, so a packet that is a multiple of 16 bytes
// gets no extra characters for its rest.
const std::uint8_t QMSShareBase62Width[17] = {0, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, 17, 18, 19, 21, 22};
const std::uint8_t QMSShareDecimalWidth[17] = {0, 3, 5, 8, 10, 13, 15, 17, 20, 22, 25, 27, 29, 32, 34, 37, 39};

namespace {

constexpr std::size_t kBlock = 16;
constexpr std::size_t kMarkerLength = 8;
constexpr std::size_t kMarkerWithLength = kMarkerLength + 5;

// Zero padding keeps the length field at a fixed width, 81 becoming "00081"; readers take exactly
// five characters.
std::string fiveDigits(std::size_t n) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%05lu", static_cast<unsigned long>(n));
    return buffer;
}

// Sixteen bytes need their own case because shifting a 128-bit value by 128 is undefined.
UInt128 maxOfBytes(std::size_t n) { return n >= 16 ? ~UInt128(0) : (UInt128(1) << (8 * n)) - 1; }

// Text length of a packet of n bytes at the given widths (without the six leading characters).
std::size_t blocksLength(std::size_t n, const std::uint8_t *widths) {
    // For 81 bytes in base 62 this is 5 full blocks and 1 byte over: 22 * 5 + 2 = 112.
    return widths[kBlock] * (n / kBlock) + widths[n % kBlock];
}

// Converts each block on its own, so 128-bit arithmetic is enough for a packet of any permitted
// length.
std::optional<std::string> blocksText(QMSShareBytes packet, char form, unsigned base, const std::uint8_t *widths) {
    if (packet.empty() || packet.size() > kQMSSharePacketMaxLength) return std::nullopt;
    std::string text(1, form);
    text += fiveDigits(packet.size());
    text.reserve(6 + blocksLength(packet.size(), widths));
    for (std::size_t at = 0; at < packet.size(); at += kBlock) {
        std::size_t n = std::min(kBlock, packet.size() - at);
        UInt128 value = 0;
        for (std::size_t i = 0; i < n; ++i) value = (value << 8) | packet[at + i];
        // Starting from all zeros keeps leading zeros, since the loop stops once value is 0. Bytes
        // 01 02 make 258 = 4 * 62 + 10, written over three characters as "04A".
        std::string digits(widths[n], '0');
        for (std::size_t i = digits.size(); i-- > 0 && value != 0;) {
            digits[i] = kQMSShareBase62Alphabet[static_cast<unsigned>(value % base)];
            value /= base;
        }
        text += digits;
    }
    return text;
}

// Must agree with the order of kQMSShareBase62Alphabet: digits, capitals from 10, small letters
// from 36. The base test makes letters invalid in decimal text.
int digitValue(char c, unsigned base) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'A' && c <= 'Z') v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 36;
    return v >= 0 && static_cast<unsigned>(v) < base ? v : -1;
}

// Decodes strictly: form character, length field, total size and each block must all fit, or
// nothing is returned.
std::optional<Data> packetFromText(std::string_view text, std::string_view password, char form, unsigned base,
                                   std::size_t maxTextLength, const std::uint8_t *widths) {
    if (text.size() < 6 || text.size() > maxTextLength || text[0] != form) return std::nullopt;
    std::size_t n = 0;
    for (std::size_t i = 1; i < 6; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(text[i] - '0');
    }
    // The length is bounded before it sizes the packet buffer or the expected text.
    if (n < kQMSSharePacketMinLength || n > kQMSSharePacketMaxLength) return std::nullopt;
    std::size_t expected = 6 + blocksLength(n, widths);
    // The size must match exactly, or exceed it by precisely the given password; any other
    // trailing text is refused.
    if (text.size() != expected &&
        !(text.size() == expected + password.size() && text.substr(expected) == password))
        return std::nullopt;
    Data packet(n);
    std::size_t pos = 6;
    for (std::size_t at = 0; at < n; at += kBlock) {
        std::size_t bytes = std::min(kBlock, n - at);
        UInt128 limit = maxOfBytes(bytes);
        UInt128 value = 0;
        for (std::size_t i = 0; i < widths[bytes]; ++i, ++pos) {
            int d = digitValue(text[pos], base);
            if (d < 0) return std::nullopt;
            // Tests value * base + d <= limit without overflowing. For a one-byte block in base
            // 62, "47" gives 4 <= (255 - 7) / 62 = 4 and decodes to 255, while "48" gives 4 > (255
            // - 8) / 62 = 3 and is refused instead of wrapping to 0.
            if (value > (limit - static_cast<unsigned>(d)) / base) return std::nullopt;
            value = value * base + static_cast<unsigned>(d);
        }
        // The lowest byte is taken off first, so the block is filled from its end to restore
        // big-endian order.
        for (std::size_t i = bytes; i-- > 0;) {
            packet[at + i] = static_cast<std::uint8_t>(value & 0xff);
            value >>= 8;
        }
    }
    return packet;
}

}  // namespace

std::optional<std::string> QMSShareAlphanumericText(QMSShareBytes packet) {
    return blocksText(packet, '4', 62, QMSShareBase62Width);
}

std::optional<std::string> QMSShareNumericText(QMSShareBytes packet) {
    return blocksText(packet, '3', 10, QMSShareDecimalWidth);
}

// With 114 characters lo is 28 and hi is 85, so seed picks one of 58 places; a seed of 60 gives 28
// + 60 % 58 = 30. For an empty text hi falls below lo, and the final clamp to L brings the place
// back to 0.
std::string QMSShareMiddleText(std::string_view text, std::size_t packetLength, std::uint32_t seed) {
    std::size_t L = text.size();
    std::size_t lo = std::max<std::size_t>(L / 4, 1);
    std::size_t hi = L == 0 ? 0 : std::min(L - 1, 3 * L / 4);
    std::size_t p = lo;
    if (hi >= lo) p = lo + seed % (hi - lo + 1);
    p = std::min(p, L);
    std::string result(text.substr(0, p));
    result += kQMSShareMiddleMarker;
    result += fiveDigits(packetLength);
    result += text.substr(p);
    return result;
}

std::optional<Data> QMSSharePacketFromNumericText(std::string_view text, std::string_view password) {
    // The check covers the whole text, an appended password included, so only a password of digits
    // can follow the numeric form.
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    return packetFromText(text, password, '3', 10, 160164, QMSShareDecimalWidth);
}

std::optional<Data> QMSSharePacketFromAlphanumericText(std::string_view text, std::string_view password) {
    // The longest packet takes 6 + 4106 * 22 = 90338 characters, so this limit leaves 8 for an
    // appended password.
    return packetFromText(text, password, '4', 62, 90346, QMSShareBase62Width);
}

std::optional<std::string> QMSShareTextOfPacket(QMSShareBytes packet, std::uint32_t seed, std::uint8_t firstEnd,
                                                std::uint8_t lastEnd) {
    if (packet.size() < kQMSSharePacketMinLength) return std::nullopt;
    std::optional<std::string> alphanumeric = QMSShareAlphanumericText(packet);
    if (!alphanumeric) return std::nullopt;
    std::string framed;
    framed.reserve(alphanumeric->size() - 6 + 2);
    framed += kQMSShareBase62Alphabet[firstEnd % 62];
    // Copying from index 6 leaves out the form character and the length digits; QMSShareMiddleText
    // writes the length again behind the marker.
    framed.append(*alphanumeric, 6);
    framed += kQMSShareBase62Alphabet[lastEnd % 62];
    return QMSShareMiddleText(framed, packet.size(), seed);
}

std::optional<std::string> QMSShareAlphanumericTextOfShareText(std::string_view shareText) {
    // The marker consists of base-62 characters, so the same run can occur within the data. Each
    // hit is tested, and a false one only moves the search on by one character.
    for (std::size_t at = shareText.find(kQMSShareMiddleMarker); at != std::string_view::npos;
         at = shareText.find(kQMSShareMiddleMarker, at + 1)) {
        // Later hits would have even fewer characters after them, so the search can end here.
        if (shareText.size() - at < kMarkerWithLength) break;
        std::string_view digits = shareText.substr(at + kMarkerLength, 5);
        std::size_t n = 0;
        bool numeric = true;
        for (char c : digits) {
            if (c < '0' || c > '9') numeric = false;
            n = n * 10 + static_cast<std::size_t>(c - '0');
        }
        if (!numeric || n < kQMSSharePacketMinLength || n > kQMSSharePacketMaxLength) continue;
        // The length digits predict the whole size: 81 bytes give 2 + 112 = 114 framed characters,
        // and 127 with marker and digits.
        std::size_t L = 2 + blocksLength(n, QMSShareBase62Width);
        if (shareText.size() != L + kMarkerWithLength) continue;
        // These bounds repeat those of QMSShareMiddleText and have to stay equal to them, or valid
        // texts are refused.
        std::size_t lo = std::max<std::size_t>(L / 4, 1), hi = std::min(L - 1, 3 * L / 4);
        if (at < lo || at > hi) continue;
        std::string framed(shareText.substr(0, at));
        framed += shareText.substr(at + kMarkerWithLength);
        // Only the framing has been checked so far; bad characters within the blocks are found
        // when the result is decoded.
        return "4" + fiveDigits(n) + framed.substr(1, framed.size() - 2);
    }
    return std::nullopt;
}

std::string QMSShareTypeName(std::int64_t type) {
    switch (type) {
        case 1: return QMSLocalizedString("Local Forward");
        case 2: return QMSLocalizedString("Remote Forward");
        case 10: return QMSLocalizedString("Host");
        case 1001: return QMSLocalizedString("Proxy Server");
        // Every type without a case of its own, 0 included, gets this name.
        default: return QMSLocalizedString("SOCKS Proxy");
    }
}

QMSShareCreationContext QMSShareCreationContext::standard(QMSSharePayloadHooks hooks) {
    QMSShareCreationContext context;
    context.hooks = std::move(hooks);
    context.randomBytes = [](std::size_t n) -> std::optional<Data> {
        auto bytes = crypto::randomBytes(n);
        // A failed random source is passed on as nothing, which makes creation fail.
        if (!bytes) return std::nullopt;
        return std::move(*bytes);
    };
    context.wallTime = [] { return foundation::wallTime(); };
    return context;
}

// Runs the steps in order and stops at the first failure. An absent validPayload hook counts as a
// refusal, as does an absent nontrivialCode hook when a password is given.
std::optional<QMSShareCreated> QMSCreateShareTextWithHours(const foundation::Dictionary &payload, std::int64_t hours,
                                                           const std::optional<std::string> &password,
                                                           const QMSShareCreationContext &context) {
    const QMSSharePayloadHooks &hooks = context.hooks;
    if (!hooks.validPayload || !hooks.validPayload(payload)) return std::nullopt;
    if (hours < 1 || hours > 99) return std::nullopt;
    if (password && (!hooks.nontrivialCode || !hooks.nontrivialCode(*password))) return std::nullopt;

    double now = context.wallTime ? context.wallTime() : foundation::wallTime();
    // This one millisecond value feeds both the JSON and the returned expiry, so the two start
    // from the same instant.
    auto createdMs = static_cast<std::int64_t>(now * 1000.0);
    std::optional<std::string> json = QMSShareJSONText(payload, createdMs, hours, hooks);
    if (!json) return std::nullopt;
    std::optional<QMSShareCompressed> compressed = QMSShareCompress(crypto::bytesOf(*json), context.compressors);
    if (!compressed) return std::nullopt;

    if (!context.randomBytes) return std::nullopt;
    // One draw supplies all randomness: bytes 0 to 31 go to the packet in two halves, 32 to 35
    // form the marker seed, and 36 and 37 choose the end characters. Reusing a byte would tie
    // these choices together.
    std::optional<Data> random = context.randomBytes(kQMSShareRandomLength);
    if (!random || random->size() != kQMSShareRandomLength) return std::nullopt;
    QMSShareBytes r(*random);

    std::optional<std::string> code = password;
    if (!code) {
        if (!hooks.randomCode) return std::nullopt;
        code = hooks.randomCode();
        if (!code) return std::nullopt;
    }
    std::optional<Data> packet =
        QMSSharePacketWithContent(compressed->method, compressed->bytes, *code, r.subspan(0, 16), r.subspan(16, 16));
    if (!packet) return std::nullopt;
    std::uint32_t seed = std::uint32_t(r[32]) << 24 | std::uint32_t(r[33]) << 16 | std::uint32_t(r[34]) << 8 | r[35];
    std::optional<std::string> text = QMSShareTextOfPacket(*packet, seed, r[36], r[37]);
    if (!text) return std::nullopt;
    QMSShareCreated created;
    created.text = std::move(*text);
    created.password = std::move(*code);
    // The hours are added in whole milliseconds before the conversion to seconds; 24 hours add
    // 86400000.
    created.expiry = foundation::Date{static_cast<double>(createdMs + hours * 3600000) / 1000.0};
    created.packet = std::move(*packet);
    return created;
}

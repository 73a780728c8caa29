/*
 * Turns the data codewords of one QR symbol into the text the application works with.
 * QMSShareQRReadSegments walks the codewords through a BitStream, segment by segment, and gives
 * the bytes assembled so far with a Complete or Damaged state. QMSShareQRContent then chooses by
 * the prefix of those bytes: each share form is reduced to packet bytes, which QMSShareQRToken
 * writes as one token text, so a caller cannot tell which form the symbol used.
 */
#include "sharing/QMSShareQRContent.h"

#include <cstdio>
#include <cstring>

#include "sharing/QMSShareBase45.h"
#include "sharing/QMSSharePacket.h"
#include "sharing/QMSShareQRToken.h"

using foundation::Data;

const std::uint8_t QMSShareQRNumericWidths[3] = {10, 12, 14};
const std::uint8_t QMSShareQRAlphaWidths[3] = {9, 11, 13};

namespace {

// Reads a byte buffer as bits, most significant bit of each byte first.
class BitStream {
public:
    explicit BitStream(const Data &data) : data_(data) {}
    std::size_t remaining() const { return data_.size() * 8 - pos_; }
    // The next n bits (n <= 16) as a number; the caller has checked that they remain.
    unsigned read(unsigned n) {
        unsigned value = 0;
        for (unsigned i = 0; i < n; ++i, ++pos_) {
            // Bit position 10, for example, is byte 1 shifted right by 5, the third bit from the
            // top.
            unsigned bit = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
            value = (value << 1) | bit;
        }
        return value;
    }

private:
    // Held by reference, so the buffer must outlive the stream.
    const Data &data_;
    std::size_t pos_ = 0;
};

// The 4-bit mode indicators that are understood here; another one, such as Kanji, ends the reading
// as Damaged.
constexpr unsigned kModeNumeric = 1, kModeAlphanumeric = 2, kModeByte = 4, kModeECI = 7, kModeTerminator = 0;

// Index into the width tables: versions 9, 10, 26 and 27 give 0, 1, 1 and 2.
int versionGroup(int version) { return version <= 9 ? 0 : version <= 26 ? 1 : 2; }

bool beginsWith(const Data &bytes, const char *prefix) {
    std::size_t n = std::strlen(prefix);
    return bytes.size() >= n && std::memcmp(bytes.data(), prefix, n) == 0;
}

}  // namespace

QMSShareQRSegments QMSShareQRReadSegments(const Data &codewords, int symbolVersion) {
    QMSShareQRSegments result;
    Data &out = result.bytes;
    // Bytes already assembled stay in the result, so the caller can still recognise a share's
    // prefix in a broken stream.
    auto damaged = [&result]() -> QMSShareQRSegments & {
        result.state = QMSShareQRSegments::State::Damaged;
        return result;
    };
    BitStream in(codewords);
    int group = versionGroup(symbolVersion);
    for (;;) {
        // A full symbol may cut its terminator short, so fewer than 4 leftover bits are a normal
        // end.
        if (in.remaining() < 4) return result;
        unsigned mode = in.read(4);
        if (mode == kModeECI) {
            if (in.remaining() < 8) return damaged();
            unsigned designator = in.read(8);
            // Designators 3 (ISO 8859-1) and 26 (UTF-8) are skipped without converting anything;
            // the segment bytes are kept as stored.
            if (designator != 3 && designator != 26) return damaged();
            continue;
        }
        if (mode == kModeTerminator) return result;
        unsigned countBits;
        if (mode == kModeNumeric) countBits = QMSShareQRNumericWidths[group];
        else if (mode == kModeAlphanumeric) countBits = QMSShareQRAlphaWidths[group];
        else if (mode == kModeByte) countBits = group == 0 ? 8 : 16;
        else return damaged();
        if (in.remaining() < countBits) return damaged();
        std::size_t count = in.read(countBits);
        // Tested before anything is appended, so the output cannot pass the limit whatever count
        // the symbol states.
        if (count == 0 || out.size() + count > kQMSShareQRMaxAssembled) return damaged();
        if (mode == kModeNumeric) {
            for (std::size_t left = count; left > 0;) {
                unsigned digits = left >= 3 ? 3 : static_cast<unsigned>(left);
                // Three digits take 10 bits, two take 7 and one takes 4: a count of 8 is read as 3
                // + 3 + 2 digits in 27 bits.
                unsigned bits = digits == 3 ? 10 : digits == 2 ? 7 : 4;
                unsigned limit = digits == 3 ? 1000 : digits == 2 ? 100 : 10;
                if (in.remaining() < bits) return damaged();
                unsigned value = in.read(bits);
                // Ten bits reach 1023, so 1000 to 1023 stand for no digit group.
                if (value >= limit) return damaged();
                char text[4];
                // Zero padding keeps leading zeros: 7 in a group of three becomes "007".
                std::snprintf(text, sizeof text, "%0*u", static_cast<int>(digits), value);
                out.insert(out.end(), text, text + digits);
                left -= digits;
            }
        } else if (mode == kModeAlphanumeric) {
            for (std::size_t left = count; left > 0;) {
                if (left >= 2) {
                    if (in.remaining() < 11) return damaged();
                    unsigned value = in.read(11);
                    // Eleven bits reach 2047 but pairs end at 2024, which is 44 * 45 + 44; the
                    // test keeps both alphabet indexes below 45.
                    if (value >= 45 * 45) return damaged();
                    out.push_back(static_cast<std::uint8_t>(kQMSShareQRAlphabet[value / 45]));
                    out.push_back(static_cast<std::uint8_t>(kQMSShareQRAlphabet[value % 45]));
                    left -= 2;
                } else {
                    if (in.remaining() < 6) return damaged();
                    unsigned value = in.read(6);
                    if (value >= 45) return damaged();
                    out.push_back(static_cast<std::uint8_t>(kQMSShareQRAlphabet[value]));
                    left -= 1;
                }
            }
        } else {
            for (std::size_t i = 0; i < count; ++i) {
                if (in.remaining() < 8) return damaged();
                out.push_back(static_cast<std::uint8_t>(in.read(8)));
            }
        }
    }
}

std::optional<std::string> QMSShareQRContent(const sys::QRCodeObservation &observation) {
    // The version decides the count widths, so without a valid one the codewords cannot be split
    // and the detector's text is used.
    if (!observation.isQRCode || observation.symbolVersion < 1 || observation.symbolVersion > 40 ||
        observation.errorCorrectedPayload.empty())
        return observation.payloadStringValue;
    QMSShareQRSegments segments = QMSShareQRReadSegments(observation.errorCorrectedPayload, observation.symbolVersion);
    const Data &bytes = segments.bytes;
    bool complete = segments.state == QMSShareQRSegments::State::Complete;
    // The packet follows the four prefix bytes raw, so it needs no decoding step.
    if (complete && bytes.size() >= kQMSSharePacketMinLength + 4 && beginsWith(bytes, "TGQ1"))
        return QMSShareQRToken(QMSShareBytes(bytes).subspan(4));
    if (bytes.size() < 5 || !(beginsWith(bytes, "TGQ2:") || beginsWith(bytes, "TGQ3:")))
        return observation.payloadStringValue;
    // From here the symbol claims to be a share, and a failure gives nothing instead of the
    // detector's text. The digit at index 5 is only checked, not used; the body starts at index 7,
    // after "TGQ2:0:" for instance.
    if (!complete || bytes.size() < 7 || bytes[5] < '0' || bytes[5] > '7' || bytes[6] != ':') return std::nullopt;
    QMSShareBytes body = QMSShareBytes(bytes).subspan(7);
    std::optional<Data> packet;
    if (bytes[3] == '3')
        packet = QMSShareDecodeBase64(std::string_view(reinterpret_cast<const char *>(body.data()), body.size()));
    else
        packet = QMSShareQRDecodeBase45(body);
    if (!packet || packet->size() < kQMSSharePacketMinLength) return std::nullopt;
    return QMSShareQRToken(*packet);
}

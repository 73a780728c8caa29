#pragma once
// Reading a share back: every text form a share can take (the ShareText, the numeric and
// alphanumeric share texts, the ShareToken, and the older Base64 and decimal marker texts and
// "TG-SHARE-1" codes), verified and decrypted with the share password, decoded and checked into a
// SharePayload.
//
// Pasted text and scanned codes are outside input: the line is bounded before anything is
// scanned or decoded (160160 UTF-16 units for the marker search, 100000 for the Base64 after a
// colon form), and at most kQMSShareRestoreMaxDerivations marker occurrences reach the key
// derivation, so one crafted line cannot keep the caller deriving keys for minutes.
//
// Pure: reads only its arguments (the clock and the key derivation are passed in), never logs.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"
#include "sharing/QMSSharePacket.h"

inline constexpr const char *kQMSShareBase64Marker = "TG-SHARE-5:";
inline constexpr const char *kQMSShareDecimalMarker = "59381726";
inline constexpr const char *kQMSShareLegacyCodePrefix = "TG-SHARE-1";
inline constexpr std::size_t kQMSShareRestoreMaxMarkerLine = 160160;
inline constexpr std::size_t kQMSShareRestoreMaxBase64Length = 100000;
// A genuine text has one marker occurrence that verifies; a chance marker inside a body is rare.
inline constexpr int kQMSShareRestoreMaxDerivations = 8;

// The 64 bytes of key material of a password and salt (QMSShareKey), or nothing.
using QMSShareKeyDerivation = std::function<std::optional<foundation::Data>(std::string_view password, QMSShareBytes salt)>;

enum class QMSShareReadStatus { Valid, Invalid, Expired };

struct QMSShareReadResult {
    QMSShareReadStatus status = QMSShareReadStatus::Invalid;
    // The checked SharePayload when status is Valid.
    foundation::Dictionary payload;
};

// The first line of text: text trimmed of white space and line ends at both ends, cut before its
// first line end (U+000A..U+000D, U+0085, U+2028, U+2029).
std::string QMSShareFirstLine(std::string_view text);

// The payload of a share text under password (4 or 6 ASCII digits). expectedType 0 accepts any
// type; another type refuses a payload of a different type. nowMs: milliseconds since 1970.
QMSShareReadResult QMSShareReadText(std::string_view text, std::string_view password, std::int64_t expectedType,
                                    std::int64_t nowMs, const QMSShareKeyDerivation &derive = QMSShareKey);

// The payload of ShareJSON (current packets) or of a legacy payload object, checked as restore
// checks it; Expired when its validity is over at nowMs. Used by QMSShareReadText.
QMSShareReadResult QMSShareReadJSON(const foundation::Value &json, bool legacy, std::int64_t nowMs);

#pragma once
// Share texts of every form for restore tests, sealed under a cheap key derivation so that a
// test can make and read many of them (the reader takes the derivation as an argument).

#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/crypto/Crypto.h"
#include "platform/foundation/Identifiers.h"
#include "platform/foundation/JSON.h"
#include "platform/system/Compression.h"
#include "sharing/QMSShareActions.h"
#include "sharing/QMSShareHooks.h"
#include "sharing/QMSShareRestore.h"
#include "sharing/QMSShareText.h"

namespace restoretest {

using foundation::Data;

inline constexpr std::int64_t kNowMs = 1700000000000;

// 64 bytes of SHA-256 of password and salt; counts its calls.
struct CheapDerivation {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    QMSShareKeyDerivation function() const {
        auto counter = calls;
        return [counter](std::string_view password, QMSShareBytes salt) -> std::optional<Data> {
            ++*counter;
            Data in(password.begin(), password.end());
            in.insert(in.end(), salt.begin(), salt.end());
            Data key = crypto::sha256(in);
            in.push_back(1);
            Data second = crypto::sha256(in);
            key.insert(key.end(), second.begin(), second.end());
            return key;
        };
    }
};

inline Data fill(std::size_t n, std::uint8_t start) {
    Data d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(start + 7 * i);
    return d;
}

// A packet of json under password (legacy: the older layout with a zlib stream, no method byte).
inline Data seal(std::string_view json, std::string_view password, bool legacy = false, Data salt = fill(16, 3)) {
    Data content;
    if (legacy) {
        uLongf length = compressBound(json.size());
        content.resize(length);
        compress2(content.data(), &length, reinterpret_cast<const Bytef *>(json.data()), json.size(), 9);
        content.resize(length);
    } else {
        content = *sys::Compression::deflateRaw(crypto::bytesOf(json));
    }
    Data iv = fill(16, 101);
    Data key = *CheapDerivation().function()(password, salt);
    Data cipher = *crypto::aes256CBCEncrypt(QMSShareBytes(key).first(32), iv, content);
    Data packet;
    if (!legacy) packet.push_back(1);
    packet.insert(packet.end(), salt.begin(), salt.end());
    packet.insert(packet.end(), iv.begin(), iv.end());
    packet.insert(packet.end(), cipher.begin(), cipher.end());
    Data tag = crypto::hmacSHA256(QMSShareBytes(key).subspan(32, 32), packet);
    packet.insert(packet.end(), tag.begin(), tag.end());
    return packet;
}

inline std::string fiveDigits(std::size_t n) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%05zu", n);
    return digits;
}

// A marker text: end, body, end with marker, length and insert put in at offset at (a quarter of
// the framed body when at is negative).
inline std::string markerText(std::string_view marker, std::string_view body, std::size_t packetLength,
                              long at = -1, char end = 'A', std::string_view insert = {}) {
    std::string framed = std::string(1, end) + std::string(body) + std::string(1, end);
    std::size_t position = at < 0 ? (framed.size() + 3) / 4 : static_cast<std::size_t>(at);
    return framed.substr(0, position) + std::string(marker) + fiveDigits(packetLength) + std::string(insert) +
           framed.substr(position);
}

inline std::string base64MarkerText(const Data &packet) {
    return markerText(kQMSShareBase64Marker, foundation::base64Encode(packet), packet.size());
}
inline std::string decimalMarkerText(const Data &packet) {
    return markerText(kQMSShareDecimalMarker, QMSShareNumericText(packet)->substr(6), packet.size(), -1, '7');
}
inline std::string shareText(const Data &packet, std::uint32_t seed = 99) {
    return *QMSShareTextOfPacket(packet, seed, 5, 9);
}

// A packet of json whose alphanumeric first block holds the middle marker (the salt is chosen
// so), as a chance marker inside a body would.
inline Data sealWithMarkerInBody(std::string_view json, std::string_view password) {
    std::string text = *QMSShareAlphanumericText(seal(json, password));
    text.replace(6 + 10, 8, kQMSShareMiddleMarker);
    Data first = *QMSSharePacketFromAlphanumericText(text, "");
    return seal(json, password, false, Data(first.begin() + 1, first.begin() + 17));
}

// The password of the shares the restore tests make the way the share dialog does.
inline constexpr const char *kSharePassword = "482915";

// A host share's payload.
inline foundation::Dictionary hostPayload(const std::string &name = "Bastion") {
    using foundation::Dictionary;
    using foundation::Value;
    return Dictionary{{"type", Value(10)},
                      {"name", Value(name)},
                      {"config", Value(Dictionary{{ConnectionConfigKey::sshServer, Value("bastion.example")},
                                                  {ConnectionConfigKey::sshPort, Value(22)}})}};
}

// A share of payload under kSharePassword, made the way the share dialog makes it (the real key
// derivation); empty when it could not be made.
inline std::string shareOf(const foundation::Dictionary &payload, std::int64_t hours = 2) {
    auto context = QMSShareCreationContext::standard(QMSShareStandardPayloadHooks());
    auto created = QMSCreateShareTextWithHours(payload, hours, std::string(kSharePassword), context);
    return created ? created->text : std::string();
}

}  // namespace restoretest

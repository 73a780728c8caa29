#pragma once
// The two text forms of a packet that travel through QR codes: the ShareToken
// ("TG-SHARE-2:" and the packet in Base64) and the ShareQRMessage that a share QR code stores
// ("TGQ2:0:" and the packet in Base45: only QR alphanumeric characters).

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"
#include "sharing/QMSSharePacket.h"

inline constexpr const char *kQMSShareTokenPrefix = "TG-SHARE-2:";
inline constexpr const char *kQMSShareQRMessagePrefix = "TGQ2:0:";

// ShareToken of packet bytes; nothing for empty data.
std::optional<std::string> QMSShareQRToken(QMSShareBytes packet);
// The bytes a QR code is to store for text: the ShareQRMessage of a ShareToken whose packet has
// 81..65696 bytes (nothing for a token that does not decode or whose packet is outside that
// range); the UTF-8 bytes of any other text.
std::optional<foundation::Data> QMSShareQRMessage(std::string_view text);

// Standard Base64 (RFC 4648 alphabet) with or without "=" padding. Nothing for a character
// outside the alphabet (no character is skipped), padding that is not at the end, or a length no
// encoding has.
std::optional<foundation::Data> QMSShareDecodeBase64(std::string_view text);

#pragma once
// Base45 (RFC 9285) over the 45 characters of the QR alphanumeric set, in that set's order.

#include <optional>
#include <string>

#include "platform/foundation/Value.h"
#include "sharing/QMSSharePacket.h"

// "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:": a character's value is its index.
inline constexpr const char *kQMSShareQRAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";

// Base45 text of bytes: three characters per two bytes (least significant first), two for a last
// single byte.
std::string QMSShareQREncodeBase45(QMSShareBytes bytes);
// Decoded bytes of Base45 text, or nothing: empty text, a length of 3k+1, a character outside the
// alphabet, a group of three over 65535 or a group of two over 255.
std::optional<foundation::Data> QMSShareQRDecodeBase45(QMSShareBytes text);

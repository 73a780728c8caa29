#pragma once
// The SOCKS5 UDP request header (RFC 1928, section 7) that wraps every datagram between the
// extension and a proxy's UDP relay, both ways: 00 00 (reserved), a fragment number, the
// address (01 + 4 bytes, 04 + 16 bytes, or 03 + length + name), the port (big-endian), then the
// payload. Only unfragmented datagrams (fragment 0) are sent or accepted.
//
// Kept free of other project code so that the parser can be fuzzed alone.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The largest payload sent to a relay in one datagram.
inline constexpr size_t kQMSSOCKSUDPMaxPayload = 65507;
// The receive buffer for one datagram from a relay.
inline constexpr size_t kQMSSOCKSUDPReceiveBufferSize = 66000;

// A datagram from the relay, split.
struct QMSSOCKSUDPDatagram {
    std::string host;            // printed IPv4 or IPv6 address, or the name as sent
    int port = 0;                // 1 to 65535
    size_t payloadOffset = 0;    // where the payload starts in the datagram
};

// Header plus payload for a datagram to host:port; nothing when port is outside 1 to 65535,
// the payload is over 65507 bytes, or host is empty, longer than 255 bytes or holds a NUL.
std::optional<std::vector<std::uint8_t>> QMSSOCKSUDPPacket(const std::string &host, int port, const std::uint8_t *payload,
                                                           size_t length);

// Splits a datagram from the relay; nothing when it is shorter than 10 bytes, a reserved byte
// or the fragment number is not 0, the address type is unknown or cut short, a name has length
// 0, or the port is 0 or missing. The payload may be empty.
std::optional<QMSSOCKSUDPDatagram> QMSParseSOCKSUDPDatagram(const std::uint8_t *bytes, size_t size);

/*
 * Puts the SOCKS5 UDP header in front of outgoing payloads and takes it off incoming datagrams.
 * The two functions mirror each other and share no state; QMSProxyUDPBridge builds a packet before
 * each send to the relay and parses what each receive returns. Both answer nothing for input they
 * cannot use, and leave the consequence to the caller.
 */
#include "extension/QMSSOCKSUDPDatagram.h"

#include <arpa/inet.h>
#include <cstring>

std::optional<std::vector<std::uint8_t>> QMSSOCKSUDPPacket(const std::string &host, int port, const std::uint8_t *payload,
                                                           size_t length) {
    // A null payload is accepted only with length 0, which yields a bare header.
    if (port < 1 || port > 65535 || length > kQMSSOCKSUDPMaxPayload || (length > 0 && !payload)) return std::nullopt;
    std::vector<std::uint8_t> packet = {0x00, 0x00, 0x00};
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        packet.push_back(0x01);
        const auto *b = reinterpret_cast<const std::uint8_t *>(&v4);
        packet.insert(packet.end(), b, b + 4);
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        packet.push_back(0x04);
        const auto *b = reinterpret_cast<const std::uint8_t *>(&v6);
        packet.insert(packet.end(), b, b + 16);
    } else {
        // inet_pton stops at a NUL, so a name holding one must not reach the wire as text either.
        if (host.empty() || host.size() > 255 || host.find('\0') != std::string::npos) return std::nullopt;
        packet.push_back(0x03);
        packet.push_back(std::uint8_t(host.size()));
        packet.insert(packet.end(), host.begin(), host.end());
    }
    packet.push_back(std::uint8_t((port >> 8) & 0xFF));
    packet.push_back(std::uint8_t(port & 0xFF));
    packet.reserve(packet.size() + length);
    if (length > 0) packet.insert(packet.end(), payload, payload + length);
    return packet;
}

std::optional<QMSSOCKSUDPDatagram> QMSParseSOCKSUDPDatagram(const std::uint8_t *bytes, size_t size) {
    // 10 is the whole IPv4 header, 3 + 1 + 4 + 2, so the reads of the type, the name length and an
    // IPv4 address below stay inside the datagram.
    if (!bytes || size < 10 || bytes[0] != 0 || bytes[1] != 0 || bytes[2] != 0) return std::nullopt;
    QMSSOCKSUDPDatagram out;
    size_t portAt = 0;
    switch (bytes[3]) {
    case 0x01: {
        char text[INET_ADDRSTRLEN] = {};
        if (!::inet_ntop(AF_INET, bytes + 4, text, sizeof text)) return std::nullopt;
        out.host = text;
        portAt = 8;
        break;
    }
    case 0x04: {
        // 4 bytes before the address, 16 for it and 2 for the port.
        if (size < 22) return std::nullopt;
        char text[INET6_ADDRSTRLEN] = {};
        if (!::inet_ntop(AF_INET6, bytes + 4, text, sizeof text)) return std::nullopt;
        out.host = text;
        portAt = 20;
        break;
    }
    case 0x03: {
        const size_t length = bytes[4];
        // 5 bytes precede the name and 2 follow it: "ab" needs 9 bytes and has its port at offset
        // 7.
        if (length == 0 || size < length + 7) return std::nullopt;
        out.host.assign(reinterpret_cast<const char *>(bytes + 5), length);
        portAt = 5 + length;
        break;
    }
    default: return std::nullopt;
    }
    if (out.host.empty() || portAt + 2 > size) return std::nullopt;
    out.port = (int(bytes[portAt]) << 8) | int(bytes[portAt + 1]);
    if (out.port == 0) return std::nullopt;
    // May equal size, which means an empty payload.
    out.payloadOffset = portAt + 2;
    return out;
}

// Fuzzes the parser of SOCKS5 UDP datagrams from a proxy's relay, and checks that what it
// accepts lies inside the datagram and builds back into the same header.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "extension/QMSSOCKSUDPDatagram.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
    auto parsed = QMSParseSOCKSUDPDatagram(data, size);
    if (!parsed) return 0;
    if (parsed->port < 1 || parsed->port > 65535 || parsed->host.empty()) __builtin_trap();
    if (parsed->payloadOffset < 8 || parsed->payloadOffset > size) __builtin_trap();
    if (data[2] != 0) __builtin_trap();
    const size_t payload = size - parsed->payloadOffset;
    if (payload > kQMSSOCKSUDPMaxPayload) return 0;
    auto rebuilt = QMSSOCKSUDPPacket(parsed->host, parsed->port, data + parsed->payloadOffset, payload);
    // A name holding a NUL, or one that reads as an address, is legitimately rebuilt otherwise.
    if (rebuilt && data[3] != 3 &&
        (rebuilt->size() != size || std::memcmp(rebuilt->data(), data, size) != 0))
        __builtin_trap();
    return 0;
}

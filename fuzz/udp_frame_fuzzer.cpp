// Fuzzes the frame splitter on what the relay helper sends back and the SOCKS5 UDP datagram
// header parser on every frame it yields.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tunnel/QMSUDPRelayProtocol.h"

// Traps unless each byte fed in is either delivered in a frame or still in the buffer. Within the
// frames, the parsed header must fit its datagram and name a host.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
    std::vector<std::uint8_t> input(data, data + size);
    const size_t before = input.size();
    size_t delivered = 0;
    bool valid = QMSUDPRelayTakeFrames(input, [&](std::span<const std::uint8_t> datagram) {
        if (datagram.size() < QMSUDPRelayMinFrameLength || datagram.size() > QMSUDPRelayMaxFrameLength)
            __builtin_trap();
        // Four bytes go with each frame besides its datagram, so a 10-byte datagram accounts for
        // 14 of the input.
        delivered += datagram.size() + 4;
        auto header = QMSSOCKS5ParseUDPHeader(datagram);
        if (header && (header->headerLength > datagram.size() || header->host.empty())) __builtin_trap();
        // In SOCKS5 the third byte is the fragment number, and fragments must not be forwarded.
        if (QMSUDPRelayIsForwardableClientDatagram(datagram) && datagram[2] != 0) __builtin_trap();
    });
    if (delivered + input.size() != before) __builtin_trap();
    // A valid run must take every complete frame, leaving at most a partial one.
    if (valid && input.size() >= 4 && QMSUDPRelayNextFrame(input).status == QMSUDPRelayFrameStatus::Frame)
        __builtin_trap();
    auto whole = QMSSOCKS5ParseUDPHeader(std::span<const std::uint8_t>(data, size));
    if (whole && whole->headerLength > size) __builtin_trap();
    return 0;
}

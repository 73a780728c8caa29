// Fuzzes what a management server's WebSocket text frames go through: the Engine.IO packet, the
// open packet, the Socket.IO packet (type digit, namespace, ack id, JSON) and the
// acknowledgement object. A decoded packet that is not binary encodes to text that decodes to a
// packet of the same type and id and encodes to the same text again; a binary packet is never
// accepted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/system/SocketIOPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
    const std::string_view frame(reinterpret_cast<const char *>(data), size);
    auto engine = sys::decodeEngineIOPacket(frame);
    if (!engine) return 0;
    if (engine->type == sys::EngineIOPacketType::Open) {
        if (auto open = sys::decodeEngineIOOpen(engine->payload)) {
            if (open->sid.empty() || !(open->pingIntervalSeconds > 0) || !(open->pingTimeoutSeconds > 0)) __builtin_trap();
        }
        return 0;
    }
    if (engine->type != sys::EngineIOPacketType::Message) return 0;
    auto packet = sys::decodeSocketIOPacket(engine->payload);
    if (!packet) return 0;
    if (packet->type == sys::SocketIOPacketType::BinaryEvent || packet->type == sys::SocketIOPacketType::BinaryAck)
        __builtin_trap();
    if (packet->type == sys::SocketIOPacketType::Event && packet->eventName().empty()) __builtin_trap();
    if (packet->type == sys::SocketIOPacketType::Ack) {
        if (!packet->id) __builtin_trap();
        (void)sys::acknowledgementObject(*packet);
    }
    // A namespace without its comma reads back as a namespace only when nothing follows it.
    if (packet->nsp != "/" && packet->nsp.find(',') != std::string::npos) __builtin_trap();
    const std::string again = sys::encodeSocketIOMessage(*packet);
    auto back = sys::decodeSocketIOPacket(std::string_view(again).substr(1));
    if (!back || back->type != packet->type || back->id != packet->id || sys::encodeSocketIOMessage(*back) != again)
        __builtin_trap();
    return 0;
}

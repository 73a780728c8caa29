/*
 * Turns WebSocket text frames into typed packets and back, keeping no state between calls. A
 * received frame goes through decodeEngineIOPacket() first; the payload it returns is then read by
 * decodeEngineIOOpen() for an open packet or by decodeSocketIOPacket() for a message. A decoded
 * ACK can be passed on to acknowledgementObject(), which is stricter about its data.
 * encodeSocketIOMessage() goes the other way and writes both type digits itself. Bad input comes
 * back as an error in the Socket.IO domain.
 */
#include "platform/system/SocketIOPacket.h"

#include <cmath>
#include <limits>

#include "platform/foundation/JSON.h"

namespace sys {

namespace {

using foundation::Error;

Error malformed(const std::string &what) {
    return Error::make(kSocketIOErrorDomain, kSocketIOErrorMalformedPacket, "Malformed Socket.IO packet: " + what);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A positive number of milliseconds from the open packet, in seconds.
std::optional<double> milliseconds(const foundation::Dictionary &open, const char *key) {
    const foundation::Value *value = open.find(key);
    // A number written as text ("25000") counts as missing; the number 25000 gives 25 seconds.
    if (!value || !(value->isInteger() || value->isReal())) return std::nullopt;
    const double ms = value->doubleValue();
    // Up to a day: anything longer is no ping schedule a client can keep.
    if (!std::isfinite(ms) || ms <= 0 || ms > 86400000) return std::nullopt;
    return ms / 1000;
}

}  // namespace

std::string SocketIOPacket::eventName() const {
    // decodeSocketIOPacket() relies on the empty result to refuse an event without a name, so
    // ["",1] is refused just like [] or missing data.
    if (type != SocketIOPacketType::Event) return {};
    const foundation::Array *list = data.asArray();
    if (!list || list->empty() || !list->front().isString()) return {};
    return *list->front().asString();
}

foundation::Expected<EngineIOPacket> decodeEngineIOPacket(std::string_view frame) {
    if (frame.empty()) return malformed("empty frame");
    // The range must be checked before the cast below, since the enum names only 0 to 6. The frame
    // "42[...]" becomes a Message with the payload "2[...]".
    if (frame[0] < '0' || frame[0] > '6') return malformed("unknown Engine.IO type");
    return EngineIOPacket{EngineIOPacketType(frame[0] - '0'), std::string(frame.substr(1))};
}

foundation::Expected<EngineIOOpen> decodeEngineIOOpen(std::string_view payload) {
    auto parsed = foundation::parseJSON(payload);
    if (!parsed || !parsed->isDictionary()) return malformed("open packet is not a JSON object");
    const foundation::Dictionary &open = *parsed->asDictionary();
    EngineIOOpen result;
    const foundation::Value *sid = open.find("sid");
    if (!sid || !sid->isString() || sid->asString()->empty()) return malformed("open packet without sid");
    result.sid = *sid->asString();
    auto interval = milliseconds(open, "pingInterval");
    auto timeout = milliseconds(open, "pingTimeout");
    if (!interval || !timeout) return malformed("open packet without usable ping values");
    result.pingIntervalSeconds = *interval;
    result.pingTimeoutSeconds = *timeout;
    // maxPayload is optional: when it is missing, not an integer or not positive, the struct's
    // default stays.
    if (const foundation::Value *max = open.find("maxPayload"); max && max->isInteger() && *max->asInteger() > 0)
        result.maxPayload = *max->asInteger();
    return result;
}

// Reads from left to right with one index, each optional part moving it on. In 2/admin,12["a",1]
// the comma is at 7, the id starts at 8 and the JSON at 10, giving an Event for "/admin" with id
// 12.
foundation::Expected<SocketIOPacket> decodeSocketIOPacket(std::string_view payload) {
    if (payload.empty()) return malformed("empty packet");
    if (payload[0] < '0' || payload[0] > '6') return malformed("unknown Socket.IO type");
    SocketIOPacket packet;
    packet.type = SocketIOPacketType(payload[0] - '0');
    // Refused before the rest is read: a binary packet carries an attachment count ("51-[...]")
    // that would be taken for an acknowledgement id.
    if (packet.type == SocketIOPacketType::BinaryEvent || packet.type == SocketIOPacketType::BinaryAck)
        return Error::make(kSocketIOErrorDomain, kSocketIOErrorUnsupportedPacket, "Binary Socket.IO packets are not supported");
    size_t at = 1;
    if (at < payload.size() && payload[at] == '/') {
        const size_t comma = payload.find(',', at);
        if (comma == std::string_view::npos) {
            // A namespace with nothing after it ("1/admin") runs to the end.
            packet.nsp = std::string(payload.substr(at));
            at = payload.size();
        } else {
            packet.nsp = std::string(payload.substr(at, comma - at));
            at = comma + 1;
        }
    }
    if (at < payload.size() && isDigit(payload[at])) {
        std::int64_t id = 0;
        for (; at < payload.size() && isDigit(payload[at]); ++at) {
            const int digit = payload[at] - '0';
            // Tests before multiplying, so id never overflows: 9223372036854775807 is accepted and
            // 9223372036854775808 refused.
            if (id > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return malformed("ack id out of range");
            id = id * 10 + digit;
        }
        packet.id = id;
    }
    // All that is left must be one JSON value; with nothing left, data stays null.
    if (at < payload.size()) {
        auto data = foundation::parseJSON(payload.substr(at));
        if (!data) return malformed("invalid JSON data");
        packet.data = std::move(*data);
    }
    // Checks the data's shape once here, so that users of a decoded packet can depend on it.
    switch (packet.type) {
    case SocketIOPacketType::Event:
        if (packet.eventName().empty()) return malformed("event without a name");
        break;
    case SocketIOPacketType::Ack:
        // An empty list passes here; acknowledgementObject() is what demands exactly one object.
        if (!packet.id || !packet.data.isArray()) return malformed("ack without id or data list");
        break;
    case SocketIOPacketType::Connect:
        if (!packet.data.isNull() && !packet.data.isDictionary()) return malformed("connect data is not an object");
        break;
    case SocketIOPacketType::ConnectError:
        if (!packet.data.isNull() && !packet.data.isDictionary() && !packet.data.isString())
            return malformed("connect error data is not an object or text");
        break;
    case SocketIOPacketType::Disconnect:
        if (!packet.data.isNull()) return malformed("disconnect with data");
        break;
    default:
        break;
    }
    return packet;
}

std::string encodeSocketIOMessage(const SocketIOPacket &packet) {
    std::string text = "4";
    text += char('0' + int(packet.type));
    // The main namespace is left out, as the decoder assumes "/"; the comma ends any other name.
    if (!packet.nsp.empty() && packet.nsp != "/") text += packet.nsp + ",";
    if (packet.id) text += std::to_string(*packet.id);
    if (!packet.data.isNull()) text += foundation::toJSON(packet.data);
    return text;
}

foundation::Expected<foundation::Dictionary> acknowledgementObject(const SocketIOPacket &ack) {
    const foundation::Array *list = ack.data.asArray();
    // The size is tested before front(), which must not be called on an empty list.
    if (ack.type != SocketIOPacketType::Ack || !list || list->size() != 1 || !list->front().isDictionary())
        return malformed("acknowledgement is not one JSON object");
    return *list->front().asDictionary();
}

}  // namespace sys

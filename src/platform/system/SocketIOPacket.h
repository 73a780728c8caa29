#pragma once
// The text packets of Engine.IO 4 and Socket.IO 5 as they travel in WebSocket text frames:
// decoding what a server sends and encoding what the client sends. Pure functions, no I/O.
//
// An Engine.IO packet is one type digit and its payload ("0{...}" open, "2" ping, "4..." a
// Socket.IO packet). A Socket.IO packet is a type digit, an optional namespace ("/admin,"), an
// optional acknowledgement id (digits) and optional JSON data. Binary packets (their
// attachments come in binary frames) are refused: this client speaks text only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace sys {

// Domain of the errors of the Socket.IO client and its decoder.
inline constexpr const char *kSocketIOErrorDomain = "app.tallowgate.socketio";
// Codes of kSocketIOErrorDomain.
inline constexpr long kSocketIOErrorMalformedPacket = 1;
inline constexpr long kSocketIOErrorUnsupportedPacket = 2;
inline constexpr long kSocketIOErrorConnectRefused = 3;  // CONNECT_ERROR from the server
inline constexpr long kSocketIOErrorTransport = 4;       // resolve, connect, TLS, WebSocket
inline constexpr long kSocketIOErrorTimedOut = 5;        // handshake or ping time-out
inline constexpr long kSocketIOErrorNotConnected = 6;
inline constexpr long kSocketIOErrorClosedByServer = 7;

enum class EngineIOPacketType { Open = 0, Close = 1, Ping = 2, Pong = 3, Message = 4, Upgrade = 5, Noop = 6 };

struct EngineIOPacket {
    EngineIOPacketType type = EngineIOPacketType::Noop;
    std::string payload;
};

// The Engine.IO packet of one text frame; an error for an empty frame or an unknown type.
foundation::Expected<EngineIOPacket> decodeEngineIOPacket(std::string_view frame);

// What the open packet fixes for the session.
struct EngineIOOpen {
    std::string sid;
    double pingIntervalSeconds = 25;
    double pingTimeoutSeconds = 20;
    std::int64_t maxPayload = 1000000;
};
// Reads the open packet's JSON object ("sid", "pingInterval", "pingTimeout" in milliseconds,
// "maxPayload"); an error when it is not an object or lacks a usable sid or ping values.
foundation::Expected<EngineIOOpen> decodeEngineIOOpen(std::string_view payload);

enum class SocketIOPacketType { Connect = 0, Disconnect = 1, Event = 2, Ack = 3, ConnectError = 4, BinaryEvent = 5, BinaryAck = 6 };

struct SocketIOPacket {
    SocketIOPacketType type = SocketIOPacketType::Event;
    std::string nsp = "/";
    std::optional<std::int64_t> id;
    // The JSON data (null when the packet has none): an array for EVENT and ACK, an object or
    // nothing for CONNECT, an object or text for CONNECT_ERROR.
    foundation::Value data;

    // An EVENT's name (its data's first element), empty for other packets.
    std::string eventName() const;
};

// The Socket.IO packet in an Engine.IO message's payload. Errors: malformed (unknown type,
// unterminated namespace, ack id out of range, invalid JSON, data of the wrong shape for the
// type) and unsupported (binary packets).
foundation::Expected<SocketIOPacket> decodeSocketIOPacket(std::string_view payload);

// The text of packet inside an Engine.IO message ("4" + type + namespace + id + JSON).
std::string encodeSocketIOMessage(const SocketIOPacket &packet);

// The acknowledgement data handed to a sender: an ACK's data must be a list holding exactly one
// JSON object; anything else is a malformed reply.
foundation::Expected<foundation::Dictionary> acknowledgementObject(const SocketIOPacket &ack);

}  // namespace sys

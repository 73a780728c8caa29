#pragma once
// The transport side of SocketIOClient, private to this library: one connection attempt and,
// when it succeeds, the connection, running on the client's thread. The plain and the secure
// session are built in SocketIOPlainSession.cpp and SocketIOSecureSession.cpp, which compile
// Boost.Beast's WebSocket code for their one stream type each; the client itself only sees
// this interface.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/system/SocketIOPacket.h"

namespace boost::asio {
class io_context;
}

namespace sys {

// What a session tells the main thread.
struct SocketIOReport {
    enum class Kind { Connected, Received, Ended } kind;
    SocketIOPacket packet;
    foundation::Error error;
};

using SocketIOReporter = std::function<void(SocketIOReport)>;

// One connection attempt and, when it succeeds, the connection. Lives on the client's thread;
// the main thread reaches it only through post().
class SocketIOSession {
public:
    virtual ~SocketIOSession() = default;
    virtual void start(std::string host, std::uint16_t port, std::string target, double handshakeTimeout) = 0;
    // Queues one text frame.
    virtual void send(std::string text) = 0;
    // Sends DISCONNECT, closes the WebSocket and the socket; reports nothing more.
    virtual void close() = 0;
};

// A session over TCP (ws).
std::shared_ptr<SocketIOSession> makePlainSocketIOSession(boost::asio::io_context &ioc, SocketIOReporter reporter);
// A session over TLS (wss) that verifies the server against the system's CA store and its host
// name.
std::shared_ptr<SocketIOSession> makeSecureSocketIOSession(boost::asio::io_context &ioc, SocketIOReporter reporter);

}  // namespace sys

#pragma once
// A Socket.IO 5 client (Engine.IO 4) over WebSocket only, for servers such as python-socketio
// and the Node server: connects to "PATH/?EIO=4&transport=websocket", keeps the session alive by
// the ping interval and time-out of the open packet, joins the main namespace "/", sends events
// with acknowledgements and hands each acknowledgement's one JSON object whole to its handler.
//
// The socket runs on a private thread (Boost.Beast, OpenSSL); every delegate call and every
// acknowledgement handler runs on the main queue. A secure client speaks wss and verifies the
// server against the system's CA store (SSL_CERT_FILE names another bundle, as tests do) and
// its host name; there is no way to switch that off. Binary frames and packets are refused.
//
// Main thread only (make, connect, disconnect, emit); destroying the client stops its thread
// and calls nothing more.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/system/SocketIOPacket.h"

namespace sys {

class SocketIOClient;

// What the client reports, on the main queue. One connection attempt ends in exactly one of
// onError (it never came up) or didDisconnect (it was up).
class SocketIOClientDelegate {
public:
    virtual ~SocketIOClientDelegate() = default;
    // The server accepted the client into the namespace "/".
    virtual void didConnect(SocketIOClient &client) = 0;
    // The connection that was up ended: error is null after disconnect(), else why it ended.
    virtual void didDisconnect(SocketIOClient &client, const foundation::Error *error) = 0;
    // The attempt failed (transport, TLS, handshake, CONNECT_ERROR or time-out).
    virtual void onError(SocketIOClient &client, const foundation::Error &error) = 0;
    // An EVENT from the server named "message".
    virtual void didReceiveMessage(SocketIOClient &, const SocketIOPacket &) {}
    // Any other EVENT from the server.
    virtual void didReceiveEvent(SocketIOClient &, const SocketIOPacket &) {}
    // An EVENT named "json" (the old JSON message of the protocol).
    virtual void didReceiveJSON(SocketIOClient &, const SocketIOPacket &) {}
    // An EVENT the client sent (emitWithAck); the protocol's own packets are not reported.
    virtual void didSendMessage(SocketIOClient &, const SocketIOPacket &) {}
};

class SocketIOClient {
public:
    // Called once per emit on the main queue: acknowledged and the reply object, or false with
    // an empty reply when the connection was down, ended before the acknowledgement came, or the
    // acknowledgement was not one JSON object.
    using AckHandler = std::function<void(bool acknowledged, const foundation::Dictionary &reply)>;

    // The delegate is held weakly.
    static std::shared_ptr<SocketIOClient> make(std::weak_ptr<SocketIOClientDelegate> delegate);
    ~SocketIOClient();
    SocketIOClient(const SocketIOClient &) = delete;
    SocketIOClient &operator=(const SocketIOClient &) = delete;

    // wss instead of ws (default false).
    void setSecure(bool secure);
    bool isSecure() const;
    // The server's Socket.IO endpoint path (default "/socket.io"); empty means the default.
    void setPath(const std::string &path);
    const std::string &path() const;
    // Seconds allowed from connect() until the server accepts the namespace (default 20).
    void setHandshakeTimeout(double seconds);

    // Opens the connection to host:port (0: 80 or 443 by the secure flag); the outcome arrives
    // through the delegate. A connection already up or under way is closed first, silently.
    void connect(const std::string &host, std::uint16_t port);
    // Closes the connection; the delegate's didDisconnect follows with no error when it was up.
    // Outstanding acknowledgements fail.
    void disconnect();
    bool isConnected() const;

    // Sends EVENT [name, data] with an acknowledgement id. While not connected the handler
    // fails on the main queue and nothing is sent.
    void emitWithAck(const std::string &name, const foundation::Value &data, AckHandler handler);

    struct Impl;

private:
    SocketIOClient() = default;
    std::shared_ptr<Impl> impl_;
};

// "PATH/?EIO=4&transport=websocket" for an endpoint path ("" and "/" mean "/socket.io").
std::string socketIOTarget(const std::string &path);

}  // namespace sys

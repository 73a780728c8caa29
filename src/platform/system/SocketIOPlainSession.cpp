/*
 * Builds the ws session on a plain TCP stream, with no TLS context.
 */
#include "platform/system/SocketIOSessionImpl.h"

namespace sys {

std::shared_ptr<SocketIOSession> makePlainSocketIOSession(asio::io_context &ioc, SocketIOReporter reporter) {
    return std::make_shared<Session<beast::tcp_stream>>(ioc, std::move(reporter), ioc);
}

}  // namespace sys

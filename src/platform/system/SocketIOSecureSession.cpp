#include "platform/system/SocketIOSessionImpl.h"

namespace sys {

std::shared_ptr<SocketIOSession> makeSecureSocketIOSession(asio::io_context &ioc, SocketIOReporter reporter) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    context->set_default_verify_paths();
    context->set_verify_mode(asio::ssl::verify_peer);
    // The context must outlive the stream: the session's reporter keeps it.
    return std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
        ioc, [reporter = std::move(reporter), context](SocketIOReport r) { reporter(std::move(r)); }, ioc, *context);
}

}  // namespace sys

// The forwarding endpoint and the loop that keeps a connected run going. This is the minimal
// engine: it opens the endpoint (the local listener of a local forward or SOCKS proxy, the
// remote listener of a remote forward) and keeps the session until a stop or until the server
// goes away. Serving clients over channels replaces runForwardingLoop.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "model/QMSLocalization.h"
#include "tunnel/QMSLibSSH2Sockets.h"
#include "tunnel/QMSLibSSH2Transport.h"

namespace Key = ConnectionConfigKey;
using foundation::Expected;

Expected<void> QMSLibSSH2Transport::openForwardingEndpoint() {
    auto connection = connection_.lock();
    if (!connection) return QMSLibSSH2LocalizedError(LibSSH2ErrorListener, QMSListenerAddressInvalidText);
    const foundation::Dictionary own = connection->connectionConfig();
    if (mode_ == TransportModeRemoteForward) {
        int bound = 0;
        const std::string address = own.string(Key::remoteBindAddress);
        remoteListener_ = libssh2_channel_forward_listen_ex(session_, address.empty() ? nullptr : address.c_str(),
                                                            int(own.integer(Key::remoteBindPort)), &bound, 16);
        if (!remoteListener_)
            return sessionErrorForSession(session_, LibSSH2ErrorListener, QMSListenerAddressInUseText);
        return {};
    }
    Expected<int> listener = QMSLibSSH2SocketOperations::listeningSocketAtAddress(own.string(Key::localBindAddress),
                                                                                 long(own.integer(Key::localBindPort)));
    if (!listener) return listener.error();
    setListenerSocket(*listener);
    return {};
}

void QMSLibSSH2Transport::runForwardingLoop() {
    // The session runs non-blocking here. Nothing is read through libssh2 while no channel is
    // open, so the socket is only watched for the server's end.
    while (!stopRequested_.load()) {
        const int fd = sshSocket();
        if (fd < 0) return;
        pollfd p{};
        p.fd = fd;
        p.events = POLLIN;
        int rc = ::poll(&p, 1, 250);
        if (rc < 0 && errno != EINTR) return;
        if (rc <= 0) continue;
        if (p.revents & (POLLERR | POLLNVAL)) return;
        char byte;
        ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) return;  // the server closed the connection
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
        // Unread server data (a keep-alive): let it wait for the channel engine.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

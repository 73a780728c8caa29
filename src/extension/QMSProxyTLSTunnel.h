#pragma once
// QMSProxyTLSTunnel: a TLS connection to an HTTPS proxy, exposed to its caller as one end of a
// local socket pair, so that everything after it (the CONNECT exchange, the relay) works on a
// plain socket.
//
// The proxy's certificate is always verified against the system's CA store (OpenSSL's default
// paths; the standard SSL_CERT_FILE and SSL_CERT_DIR variables choose others) and against the
// server name: a host name check with SNI for a name, an address check for a numeric address.
// There is no way to switch verification off.
//
// One pump thread moves bytes both ways. When the caller closes or shuts down writing on its
// end, the tunnel sends TLS close_notify and keeps delivering what the proxy still sends; when
// the proxy's stream ends or fails, the tunnel stops and the caller's end sees end of stream.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

class QMSProxyTLSTunnel : public std::enable_shared_from_this<QMSProxyTLSTunnel> {
public:
    static std::shared_ptr<QMSProxyTLSTunnel> make();
    // Stops the tunnel.
    ~QMSProxyTLSTunnel();
    QMSProxyTLSTunnel(const QMSProxyTLSTunnel &) = delete;
    QMSProxyTLSTunnel &operator=(const QMSProxyTLSTunnel &) = delete;

    // Connects to host:port, runs the TLS handshake for serverName, all within timeout seconds,
    // and answers the caller's end of the socket pair (blocking, with receive and send
    // time-outs of timeout seconds), or -1. Call once.
    int openToHost(const std::string &host, int port, const std::string &serverName, int timeout);
    // Stops the tunnel once: the caller's end sees end of stream, the TLS connection is dropped.
    void stop();

    // The handshake's outcome is known.
    bool isReadyResolved() const { return readyResolved_; }
    // The handshake succeeded.
    bool isReady() const { return ready_; }
    // stop() ran.
    bool isStopped() const { return stopped_; }
    // The tunnel's own end of the socket pair, -1 when closed.
    int relayFD() const;

private:
    QMSProxyTLSTunnel() = default;
    struct Pump;

    mutable std::recursive_mutex mutex_;
    std::shared_ptr<Pump> pump_;
    int relayFD_ = -1;
    std::atomic<bool> readyResolved_{false};
    std::atomic<bool> ready_{false};
    std::atomic<bool> stopped_{false};
};

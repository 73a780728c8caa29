#pragma once
// The socket operations of the in-process SSH transport: the TCP connect to the first SSH hop
// (with its retry rule and optional binding to a network interface), the HTTP CONNECT tunnel
// through a proxy, the listening socket of a local forward or SOCKS proxy, and the non-blocking
// connects the forwarding engine uses to reach local targets over TCP or a Unix socket.
//
// Everything runs on the transport's worker and honours its stop request (a test polled before
// every address, every 100 ms while a connect is pending, and in the 50 ms steps of a retry
// wait). A stop from another thread should also shut the socket down so that blocked reads and
// writes return at once. Sockets are created without SIGPIPE: the signal is ignored process-wide
// and our own sends pass MSG_NOSIGNAL. Returned descriptors belong to the caller.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"

// Error texts of this file (English keys of the localisation tables).
inline constexpr const char *QMSSocketResolveFailedText = "Unable to resolve the SSH server address.";
inline constexpr const char *QMSSocketConnectFailedText = "Unable to connect to remote host.";
// The failed connect to an SSH server, with its host and port and, where known, the reason.
inline constexpr const char *QMSSocketConnectRefusedText =
    "Unable to connect to the SSH server %1$@ on port %2$@: the connection was refused.";
inline constexpr const char *QMSSocketConnectTimedOutText =
    "Unable to connect to the SSH server %1$@ on port %2$@: the connection timed out.";
inline constexpr const char *QMSSocketConnectUnreachableText =
    "Unable to connect to the SSH server %1$@ on port %2$@: the host is unreachable.";
inline constexpr const char *QMSSocketConnectToServerFailedText = "Unable to connect to the SSH server %1$@ on port %2$@.";
// The failed connect to the HTTP proxy in front of the SSH server, with its host and port and, when
// known, the reason (one of the reason texts below).
inline constexpr const char *QMSProxyConnectFailedText = "Unable to connect to the HTTP proxy %1$@ on port %2$@.";
inline constexpr const char *QMSProxyConnectFailedReasonText = "Unable to connect to the HTTP proxy %1$@ on port %2$@: %3$@.";
inline constexpr const char *QMSConnectRefusedReasonText = "the connection was refused";
inline constexpr const char *QMSConnectTimedOutReasonText = "the connection timed out";
inline constexpr const char *QMSConnectUnreachableReasonText = "the host is unreachable";
inline constexpr const char *QMSSocketBindInterfaceFailedText =
    "Unable to bind the SSH connection to the selected network interface.";
inline constexpr const char *QMSHTTPProxyCredentialsRejectedText = "The HTTP proxy rejected the supplied credentials.";
inline constexpr const char *QMSHTTPProxyTunnelFailedText = "Unable to establish an HTTP proxy tunnel to the SSH server.";
inline constexpr const char *QMSListenerAddressInvalidText = "The local forwarding address is invalid.";
// A local forward whose port cannot be listened on, with the port and the address asked for.
inline constexpr const char *QMSListenerAddressInUseText =
    "Could not request local forwarding on port %1$@ (address %2$@): the port is already in use.";

// Largest HTTP proxy reply header read before the tunnel is given up.
inline constexpr std::size_t QMSHTTPProxyMaximumHeaderLength = 32768;

// The proxy settings of a connection ("httpProxyNeedsPassword", "httpProxyUsername",
// "httpProxyPassword"); an absent name or password counts as empty.
struct QMSHTTPProxyCredentials {
    bool needsPassword = false;
    std::optional<std::string> username;
    std::optional<std::string> password;
};

class QMSLibSSH2SocketOperations {
public:
    // Returns true once the transport's stop was requested.
    using StopTest = std::function<bool()>;

    // logContext prefixes log lines (the transport's diagnostic context); bindToDevice is the
    // connection's "bindToDevice" setting; stopRequested may be empty (never stops).
    explicit QMSLibSSH2SocketOperations(std::string logContext = {}, std::string bindToDevice = {},
                                        StopTest stopRequested = {});

    void setLogContext(std::string context) { logContext_ = std::move(context); }
    void setBindToDevice(std::string value) { bindToDevice_ = std::move(value); }
    void setStopTest(StopTest test) { stopRequested_ = std::move(test); }

    // A blocking TCP socket connected to host:port (TCP_NODELAY set), trying every resolved
    // address in order and retrying quick failures of the kinds that pass (refused, unreachable,
    // network down, address not available) up to 4 attempts, waiting 0.5, 1.0 and 1.5 s between
    // them on the process clock. Errors: code 1 with the resolve, connect or binding text; the
    // connect text names host and port and the last attempt's reason, as the SSH server's or
    // (not sshServer) as the HTTP proxy's.
    foundation::Expected<int> connectSocketToHost(const std::string &host, long port, bool sshServer = true) const;
    // The text of a failed connect to the SSH server host:port whose last attempt failed with
    // error (an errno value).
    static std::string connectFailureText(const std::string &host, long port, int error);

    // Binds a new socket of family (AF_INET or AF_INET6) to the interface named by the
    // "bindToDevice" setting; succeeds at once when that names no interface in parentheses ("No").
    foundation::Expected<void> bindSocket(int fd, int family) const;

    // Runs the CONNECT exchange over sshSocket, already connected to the proxy, for host:port.
    // Reads the proxy's reply byte by byte, so nothing after the header is consumed; sets 10 s
    // send and receive time-outs on the socket that stay set. Errors: code 1, with the
    // credentials text for a 407 answer and the tunnel text for everything else.
    foundation::Expected<void> establishHTTPProxyTunnelToHost(int sshSocket, const std::string &host, long port,
                                                              const QMSHTTPProxyCredentials &credentials) const;

    // A non-blocking listening socket at address:port ("", "localhost": 127.0.0.1; "*": every
    // local address; IPv6 sockets also accept IPv4). Errors: code 3.
    static foundation::Expected<int> listeningSocketAtAddress(const std::string &address, long port);

    // Starts a non-blocking TCP connect; connecting says whether it is still in progress.
    // -1 when no address could be tried.
    static int nonblockingSocketToHost(const std::string &host, long port, bool &connecting);

    // Starts a non-blocking connect to a Unix-domain stream socket; -1 for a path of 104 bytes
    // or more, or when the connect failed at once.
    static int nonblockingUnixSocketAtPath(const std::string &path, bool &connecting);

    // Acknowledges what the TCP socket fd received at once instead of after the delayed-
    // acknowledgement timer (nothing for other sockets). The kernel leaves quick-acknowledgement
    // mode on its own, so this is repeated after reads. An OpenSSH server that carries only
    // forwards (a jump host) sends with Nagle's algorithm on: without this, each of its small
    // packets after the first waits about 40 ms for our acknowledgement of the one before.
    static void acknowledgeAtOnce(int fd);

    // Sets or clears O_NONBLOCK, leaving the other status flags; a bad descriptor is left alone.
    static void setNonBlocking(int fd, bool enabled);

    // The CONNECT request bytes sent to the proxy for host:port.
    static std::string httpConnectRequest(const std::string &host, long port, const QMSHTTPProxyCredentials &credentials);
    // The interface name inside a "bindToDevice" value ("Wi-Fi (wlan0)" gives "wlan0"); "" when it
    // has none in parentheses.
    static std::string interfaceNameForBindToDevice(const std::string &value);
    // The status code of a proxy reply header (ISO Latin-1 bytes), or nullopt when its first
    // line has fewer than two words.
    static std::optional<long> httpProxyStatusCode(const std::string &header);

private:
    bool stopRequested() const { return stopRequested_ && stopRequested_(); }

    std::string logContext_;
    std::string bindToDevice_;
    StopTest stopRequested_;
};

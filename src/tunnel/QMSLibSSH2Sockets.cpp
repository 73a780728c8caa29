/*
 * Opens the engine's stream sockets: the connection to the SSH server or a proxy, the HTTP CONNECT
 * exchange over it, listeners, and connections to forward targets. connectSocketToHost() waits for
 * the result and hands back a blocking socket, which establishHTTPProxyTunnelToHost() relies on
 * because its timeouts only limit blocking calls. Both check the stop test between short waits or
 * single transfers. The functions for forward targets do not wait for the connection; they report
 * one still in progress through a flag and return -1 on failure, where the others return an error
 * with localised text. A returned descriptor belongs to the caller.
 */
#include "tunnel/QMSLibSSH2Sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>

#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Identifiers.h"
#include "platform/foundation/Text.h"
#include "tunnel/QMSLibSSH2Error.h"
#include "tunnel/QMSLibSSH2Handles.h"

namespace {

using foundation::Expected;

// Frees a getaddrinfo result.
struct AddrInfoDeleter {
    void operator()(addrinfo *a) const { freeaddrinfo(a); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Passes over the whole address list, the first one included.
constexpr int kMaximumConnectAttempts = 4;
// Together with the poll time below this allows about 10 seconds per address (100 polls of 100
// ms), with a stop check before each poll.
constexpr int kWritabilityPolls = 100;
constexpr int kWritabilityPollMilliseconds = 100;
// A pass over all addresses must end within this time to be worth repeating; a slow failure has
// already cost the user enough waiting.
constexpr double kQuickFailureSeconds = 1.0;
constexpr double kRetryStepSeconds = 0.05;
// Limits each single send or receive, not the exchange as a whole.
constexpr int kProxyExchangeTimeoutSeconds = 10;
constexpr int kListenBacklog = 128;

// getaddrinfo for stream sockets with the port as decimal text; host may be null (passive).
int resolve(const char *host, long port, int flags, AddrInfoList &out) {
    addrinfo hints{};
    // Both IPv4 and IPv6 addresses are returned, and callers try them in the order getaddrinfo
    // gives.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo *result = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host, service.c_str(), &hints, &result);
    // On failure getaddrinfo leaves no list that could be freed, so out is emptied instead.
    out.reset(rc == 0 ? result : nullptr);
    return rc;
}

// The result is ignored: these options improve a socket, and a connection or listener can work
// without them.
void setIntOption(int fd, int level, int name, int value) { setsockopt(fd, level, name, &value, sizeof value); }

// Errors that may pass shortly, such as a network that is just coming up or a server that is
// restarting. ETIMEDOUT is left out, as that attempt has already waited long enough.
bool isRetryableConnectError(int error) {
    return error == EADDRNOTAVAIL || error == ENETDOWN || error == ENETUNREACH || error == ECONNREFUSED ||
           error == EHOSTUNREACH;
}

// Waits on the process clock (so a manual clock drives it in tests), in short steps that end
// early once stop() answers true.
void waitWithStopChecks(double seconds, const std::function<bool()> &stop) {
    // Nothing signals this semaphore, so each wait on it is a plain timed sleep of at most 50 ms.
    foundation::DispatchSemaphore never(0);
    double deadline = foundation::uptime() + seconds;
    while (!stop()) {
        double remaining = deadline - foundation::uptime();
        // Treats a rounding remainder of the subtraction as zero, so the loop does not go on with
        // waits of almost no length.
        if (remaining <= 1e-9) break;
        never.wait(std::min(kRetryStepSeconds, remaining));
    }
}

// Sends all of bytes, repeating partial writes; false on a write that returns 0 or less
// (other than an interrupted one) or on a stop request.
bool sendAll(int fd, const std::string &bytes, const std::function<bool()> &stop) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        if (stop()) return false;
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // signal.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads the proxy's reply header one byte at a time up to and including CR LF CR LF.
bool readProxyHeader(int fd, std::string &header, const std::function<bool()> &stop) {
    // Single-byte reads keep the socket exactly behind the header. The SSH server's first bytes
    // may follow at once, and a larger read would take them away from the SSH handshake.
    while (header.size() < QMSHTTPProxyMaximumHeaderLength) {
        if (stop()) return false;
        char byte = 0;
        ssize_t n = ::recv(fd, &byte, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        // Covers a closed connection (0) as well as an expired receive timeout (-1). What was read
        // so far stays in header for the caller to examine.
        if (n <= 0) return false;
        header.push_back(byte);
        if (header.size() >= 4 && header.compare(header.size() - 4, 4, "\r\n\r\n") == 0) return true;
    }
    return false;
}

}  // namespace

QMSLibSSH2SocketOperations::QMSLibSSH2SocketOperations(std::string logContext, std::string bindToDevice,
                                                       StopTest stopRequested)
    : logContext_(std::move(logContext)), bindToDevice_(std::move(bindToDevice)),
      stopRequested_(std::move(stopRequested)) {
    // Done for the whole process. The listener and non-blocking functions below use none of the
    // members and call it themselves.
    QMSIgnoreSIGPIPE();
}

// Linux does not keep this option permanently and may return to delayed acknowledgements, so one
// call has no lasting effect on the socket.
void QMSLibSSH2SocketOperations::acknowledgeAtOnce(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// Picks the text by errno: refused, timed out or unreachable, with a general text for other
// values, including 0 when no connect error was recorded.
std::string QMSLibSSH2SocketOperations::connectFailureText(const std::string &host, long port, int error) {
    const bool unreachable = error == EHOSTUNREACH || error == ENETUNREACH || error == ENETDOWN;
    return foundation::QMSFormat(QMSLocalizedString(error == ECONNREFUSED ? QMSSocketConnectRefusedText
                                                    : error == ETIMEDOUT  ? QMSSocketConnectTimedOutText
                                                    : unreachable         ? QMSSocketConnectUnreachableText
                                                                          : QMSSocketConnectToServerFailedText),
                                 host, std::to_string(port));
}

// Tries each address in turn and repeats the whole list after quick, passing errors. With
// sshServer false the host is a proxy, which changes only the wording of the final error.
Expected<int> QMSLibSSH2SocketOperations::connectSocketToHost(const std::string &host, long port, bool sshServer) const {
    AddrInfoList addresses;
    int rc = resolve(host.c_str(), port, 0, addresses);
    if (rc != 0 || !addresses) {
        QMS_LOG_WARN("%@ event=ssh_tcp_lookup_failed result=%d", logContext_, rc);
        return QMSLibSSH2LocalizedError(LibSSH2ErrorConnection, QMSSocketResolveFailedText);
    }
    auto stop = [this] { return stopRequested(); };
    std::optional<foundation::Error> bindingError;
    int lastError = 0;

    for (int attempt = 1; attempt <= kMaximumConnectAttempts; ++attempt) {
        double started = foundation::uptime();
        // Reset for each pass, so the retry decision rests on this pass alone. If each address
        // fails at binding it stays 0, which is not retryable, and the loop ends.
        lastError = 0;
        for (addrinfo *a = addresses.get(); a && !stop(); a = a->ai_next) {
            tunnel::FileDescriptor fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
            if (!fd) {
                lastError = errno;
                continue;
            }
            // Turns off Nagle's algorithm, so small SSH packets such as keystrokes are not held
            // back.
            setIntOption(fd.get(), IPPROTO_TCP, TCP_NODELAY, 1);
            // Binding must come before connect, which is when the route is chosen.
            if (auto bound = bindSocket(fd.get(), a->ai_family); !bound) {
                bindingError = bound.error();
                continue;
            }
            // Non-blocking during connect, so that the wait can be cut into short polls with stop
            // checks.
            setNonBlocking(fd.get(), true);
            int error = 0;
            if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) error = errno;
            // An interrupted connect goes on in the background like one in progress, so both wait
            // for the socket to become writable.
            if (error == EINPROGRESS || error == EINTR) {
                // Stands as the result if the polls run out or a stop ends them.
                error = ETIMEDOUT;
                for (int poll = 0; poll < kWritabilityPolls; ++poll) {
                    if (stop()) break;
                    pollfd p{fd.get(), POLLOUT, 0};
                    int n = ::poll(&p, 1, kWritabilityPollMilliseconds);
                    // An interrupted poll uses up one of the 100 rounds, so frequent signals
                    // shorten the wait and never extend it.
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) {
                        error = errno;
                        break;
                    }
                    if (n > 0) {
                        error = -1;  // writable: the pending error decides
                        break;
                    }
                }
            } else if (error == 0) {
                // An immediate success takes the same path as a writable socket: -1 asks for the
                // check of SO_ERROR below.
                error = -1;
            }
            if (error == -1) {
                int pending = 0;
                socklen_t length = sizeof pending;
                // A writable socket may also be a failed one; SO_ERROR holds the outcome, with 0
                // for connected.
                if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0) pending = errno;
                error = pending;
            }
            if (error == 0 && !stop()) {
                // Back to blocking mode for the caller.
                setNonBlocking(fd.get(), false);
                return fd.release();
            }
            // Connected, but a stop came in meanwhile: recorded as a timeout so it does not count
            // as success.
            if (error == 0) error = ETIMEDOUT;
            if (!stop()) {
                QMS_LOG_WARN("%@ event=ssh_tcp_connect_failed attempt=%lu family=%d errno=%d", logContext_,
                             static_cast<unsigned long>(attempt), a->ai_family, error);
            }
            lastError = error;
        }
        bool quick = foundation::uptime() - started < kQuickFailureSeconds;
        // With an unchanged lastError the retry rests on the last address tried, not on the first
        // failure in the list.
        if (attempt == kMaximumConnectAttempts || stop() || !quick || !isRetryableConnectError(lastError)) break;
        QMS_LOG_INFO("%@ event=ssh_tcp_retry_scheduled attempt=%lu errno=%d", logContext_,
                     static_cast<unsigned long>(attempt + 1), lastError);
        // The pause grows with the attempt: 0.5, 1.0 and 1.5 seconds after the first three passes.
        waitWithStopChecks(0.5 * attempt, stop);
    }
    // A failed interface binding takes precedence over connect errors, as it points to a setting
    // the user can change.
    if (bindingError) return *bindingError;
    if (!sshServer) {
        const bool unreachable = lastError == EHOSTUNREACH || lastError == ENETUNREACH || lastError == ENETDOWN;
        const char *reason = lastError == ECONNREFUSED ? QMSConnectRefusedReasonText
                             : lastError == ETIMEDOUT  ? QMSConnectTimedOutReasonText
                             : unreachable             ? QMSConnectUnreachableReasonText
                                                       : nullptr;
        return QMSLibSSH2ErrorWithCode(
            LibSSH2ErrorConnection,
            reason ? foundation::QMSFormat(QMSLocalizedString(QMSProxyConnectFailedReasonText), host, std::to_string(port),
                                           QMSLocalizedString(reason))
                   : foundation::QMSFormat(QMSLocalizedString(QMSProxyConnectFailedText), host, std::to_string(port)));
    }
    return QMSLibSSH2ErrorWithCode(LibSSH2ErrorConnection, connectFailureText(host, port, lastError));
}

// Takes the text between the last "(" and the last ")". "Ethernet (eth0)" gives "eth0"; "No", "()"
// and a reversed pair give an empty string.
std::string QMSLibSSH2SocketOperations::interfaceNameForBindToDevice(const std::string &value) {
    size_t open = value.rfind('(');
    size_t close = value.rfind(')');
    if (open != std::string::npos && close != std::string::npos && open < close && close - open > 1)
        return value.substr(open + 1, close - open - 1);
    return {};
}

Expected<void> QMSLibSSH2SocketOperations::bindSocket(int fd, int family) const {
    // A value without a parenthesised interface name binds nothing, as in the ssh_config writer:
    // older files hold the localised title of "No" ("Nein", ...).
    std::string name = interfaceNameForBindToDevice(bindToDevice_);
    if (name.empty()) return {};
    // A name must leave room for its terminator within IFNAMSIZ. Index 0 means there is no such
    // interface.
    unsigned index = name.size() < IFNAMSIZ ? if_nametoindex(name.c_str()) : 0;
    // Linux binds by name (SO_BINDTODEVICE); the index lookup still decides whether the
    // interface exists, so an unknown name fails the same way everywhere.
    bool bound = index != 0 && (family == AF_INET || family == AF_INET6) &&
                 setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size())) == 0;
    if (!bound) return QMSLibSSH2LocalizedError(LibSSH2ErrorConnection, QMSSocketBindInterfaceFailedText);
    return {};
}

std::string QMSLibSSH2SocketOperations::httpConnectRequest(const std::string &host, long port,
                                                           const QMSHTTPProxyCredentials &credentials) {
    // A colon in the host marks an IPv6 literal, which needs brackets to keep the port apart:
    // "::1" with port 22 becomes "[::1]:22", while "example.org" becomes "example.org:22".
    std::string authority = host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                                                 : host + ":" + std::to_string(port);
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                          "\r\nProxy-Connection: Keep-Alive\r\n";
    if (credentials.needsPassword) {
        // Basic authentication joins name and password with a colon; a missing part is sent as
        // empty, so a name alone gives "name:".
        std::string pair = credentials.username.value_or("") + ":" + credentials.password.value_or("");
        request += "Proxy-Authorization: Basic " + foundation::base64Encode(std::string_view(pair)) + "\r\n";
    }
    request += "\r\n";
    return request;
}

std::optional<long> QMSLibSSH2SocketOperations::httpProxyStatusCode(const std::string &header) {
    // Without a line end find() returns npos and the whole text is taken, so a header cut short
    // can still give its status.
    std::string firstLine = header.substr(0, header.find("\r\n"));
    // Each byte is its own ISO Latin-1 code point, so white space can be tested byte by byte.
    std::vector<std::string> words;
    std::string word;
    for (char c : firstLine) {
        if (foundation::text::isWhitespaceOrNewline(static_cast<unsigned char>(c))) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    // The status is the second word: "HTTP/1.1 200 OK" gives 200. A single word or an empty header
    // gives no value.
    if (words.size() < 2) return std::nullopt;
    // Read like a leading integer: optional sign, then digits up to the first other character.
    const std::string &status = words[1];
    size_t i = 0;
    bool negative = false;
    if (i < status.size() && (status[i] == '+' || status[i] == '-')) negative = status[i++] == '-';
    long value = 0;
    for (; i < status.size() && status[i] >= '0' && status[i] <= '9'; ++i) {
        // Stops before the next digit could overflow long; the digits read so far are the result.
        // A word with no leading digit gives 0.
        if (value > (LONG_MAX - 9) / 10) break;
        value = value * 10 + (status[i] - '0');
    }
    return negative ? -value : value;
}

// Expects a connected, blocking socket. After success the next byte to read is the first one from
// the target, so the SSH handshake can start on the same descriptor.
Expected<void> QMSLibSSH2SocketOperations::establishHTTPProxyTunnelToHost(int sshSocket, const std::string &host,
                                                                          long port,
                                                                          const QMSHTTPProxyCredentials &credentials) const {
    auto stop = [this] { return stopRequested(); };
    timeval timeout{kProxyExchangeTimeoutSeconds, 0};
    // Both timeouts remain set on the socket after this function returns.
    setsockopt(sshSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(sshSocket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

    auto failed = [] { return QMSLibSSH2LocalizedError(LibSSH2ErrorConnection, QMSHTTPProxyTunnelFailedText); };
    if (!sendAll(sshSocket, httpConnectRequest(host, port, credentials), stop)) return failed();
    std::string header;
    bool complete = readProxyHeader(sshSocket, header, stop);
    std::optional<long> status = httpProxyStatusCode(header);
    if (!status) return failed();
    // Success needs the complete header too, or the rest of it would be read as SSH data. Rejected
    // credentials (407) are reported even from a header cut short.
    if (*status == 200 && complete) return {};
    if (*status == 407) return QMSLibSSH2LocalizedError(LibSSH2ErrorConnection, QMSHTTPProxyCredentialsRejectedText);
    return failed();
}

Expected<int> QMSLibSSH2SocketOperations::listeningSocketAtAddress(const std::string &address, long port) {
    QMSIgnoreSIGPIPE();
    std::string host = foundation::text::trim(address, true);
    // An empty address and "localhost" listen on IPv4 loopback only, so leaving the field empty
    // does not open the port to the network.
    if (host.empty() || host == "localhost") host = "127.0.0.1";
    AddrInfoList addresses;
    // "*" becomes a null host, which AI_PASSIVE turns into the wildcard address.
    int rc = resolve(host == "*" ? nullptr : host.c_str(), port, AI_PASSIVE, addresses);
    if (rc != 0 || !addresses) return QMSLibSSH2LocalizedError(LibSSH2ErrorListener, QMSListenerAddressInvalidText);
    for (addrinfo *a = addresses.get(); a; a = a->ai_next) {
        tunnel::FileDescriptor fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd) continue;
        // Lets a restarted forward take its port again while old connections are still in
        // TIME_WAIT.
        setIntOption(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1);
        // Lets an IPv6 wildcard listener accept IPv4 clients as well, whatever the system default
        // is.
        if (a->ai_family == AF_INET6) setIntOption(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0);
        if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.get(), kListenBacklog) != 0) continue;
        // An accept then returns at once if the waiting client has gone away again.
        setNonBlocking(fd.get(), true);
        return fd.release();
    }
    return QMSLibSSH2ErrorWithCode(LibSSH2ErrorListener,
                                   foundation::QMSFormat(QMSLocalizedString(QMSListenerAddressInUseText),
                                                         std::to_string(port), host));
}

// The name lookup still blocks; only the connect does not. If connecting comes back true, the
// caller must wait until the socket is writable and then read SO_ERROR.
int QMSLibSSH2SocketOperations::nonblockingSocketToHost(const std::string &host, long port, bool &connecting) {
    QMSIgnoreSIGPIPE();
    connecting = false;
    AddrInfoList addresses;
    if (resolve(host.c_str(), port, 0, addresses) != 0) return -1;
    for (addrinfo *a = addresses.get(); a; a = a->ai_next) {
        tunnel::FileDescriptor fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd) continue;
        setNonBlocking(fd.get(), true);
        if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) return fd.release();
        // The first address whose connect is under way is the answer, so a later failure of it
        // does not lead on to the next address.
        if (errno == EINPROGRESS) {
            connecting = true;
            return fd.release();
        }
    }
    return -1;
}

int QMSLibSSH2SocketOperations::nonblockingUnixSocketAtPath(const std::string &path, bool &connecting) {
    QMSIgnoreSIGPIPE();
    connecting = false;
    sockaddr_un address{};
    // The path and its terminator must fit the 104-byte path field the format allows.
    constexpr size_t kMaximumPathBytes = 103;
    // An embedded zero byte is refused because it would cut the path short and address a different
    // socket.
    if (path.empty() || path.size() > kMaximumPathBytes || path.find('\0') != std::string::npos) return -1;
    address.sun_family = AF_UNIX;
    // The structure was zeroed, so the byte after the copied path is already its terminator.
    std::memcpy(address.sun_path, path.data(), path.size());
    tunnel::FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return -1;
    setNonBlocking(fd.get(), true);
    if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) return fd.release();
    if (errno == EINPROGRESS) {
        connecting = true;
        return fd.release();
    }
    return -1;
}

void QMSLibSSH2SocketOperations::setNonBlocking(int fd, bool enabled) {
    // The current flags are read first so that only O_NONBLOCK changes. If they cannot be read,
    // the socket stays as it is.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return;
    int wanted = enabled ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags) ::fcntl(fd, F_SETFL, wanted);
}

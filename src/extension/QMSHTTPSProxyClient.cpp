/*
 * Opens a connection to a target through an HTTPS proxy: it builds the CONNECT request, opens the
 * TLS tunnel, sends the request, reads the reply header and accepts status 200 alone. Each failure
 * leaves a reason for the caller and gives -1. On success the caller owns both a descriptor and a
 * tunnel, and has to release them together.
 */
#include "extension/QMSHTTPSProxyClient.h"

#include <climits>
#include <cstring>
#include <unistd.h>

#include "proxyconfig/QMSFlowFailureReason.h"
#include "extension/QMSProxySockets.h"
#include "platform/crypto/Crypto.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Identifiers.h"
#include "proxyconfig/QMSProxySettings.h"

namespace {

void setHTTPSReason(std::string *reason, const char *value) {
    if (reason) *reason = value;
}

// White space of the header's text as ISO Latin-1 (including NEL and no-break space).
bool isLatin1Space(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0; }

void wipe(std::string &secret) {
    // A plain memset before the string is cleared is a dead store the compiler may drop.
    if (!secret.empty()) crypto::cleanse({reinterpret_cast<std::uint8_t *>(secret.data()), secret.size()});
    secret.clear();
}

}  // namespace

std::optional<std::string> QMSHTTPSConnectRequest(const std::string &targetHost, int targetPort,
                                                  const foundation::Dictionary &proxy, const std::string &password,
                                                  std::string *reason) {
    // This preset is what an unusable host or port reports; only missing or unusable credentials
    // replace it.
    setHTTPSReason(reason, flowreason::kHTTPSTLSFailed);
    std::string host = targetHost;
    if (!QMSTargetHostTextIsUsable(host, true)) return std::nullopt;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty() || targetPort < 0 || targetPort > 65535) return std::nullopt;
    // A colon marks an IPv6 address, which needs brackets to set it apart from the port: "::1" and
    // "[::1]" both give "[::1]:443", while "example.com" gives "example.com:443".
    std::string authority = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    authority += ":" + std::to_string(targetPort);

    std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    ProxyServer server(proxy);
    if (server.isAuthEnabled()) {
        const std::string &user = server.username();
        // Basic credentials are split at the first colon, so user "a:b" would reach the proxy as
        // user "a". A password may contain colons.
        if (user.empty() || password.empty() || user.find(':') != std::string::npos ||
            user.find_first_of("\r\n") != std::string::npos) {
            setHTTPSReason(reason, flowreason::kHTTPSCredentialsMissing);
            return std::nullopt;
        }
        std::string credentials = user + ":" + password;
        request += "Proxy-Authorization: Basic " + foundation::base64Encode(credentials) + "\r\n";
        wipe(credentials);
    }
    request += "Proxy-Connection: Keep-Alive\r\n\r\n";
    return request;
}

std::optional<std::string> QMSReadHTTPConnectReplyHeader(const QMSByteReader &read) {
    std::string header;
    while (header.size() < kQMSHTTPConnectReplyLimit) {
        std::uint8_t byte;
        // Bytes are read singly because those after the blank line already belong to the target's
        // stream, and a longer read would swallow them.
        if (!read(&byte, 1)) return std::nullopt;
        header.push_back(char(byte));
        if (header.size() >= 4 && header.compare(header.size() - 4, 4, "\r\n\r\n") == 0) return header;
    }
    return std::nullopt;
}

// "HTTP/1.1 200 OK" passes the prefix, skips "1.1" as the version and gives 200. Parsing stops at
// the first character that is not a digit, and the text after the number is not checked.
std::optional<long> QMSHTTPConnectReplyStatus(const std::string &header) {
    size_t lineEnd = header.find("\r\n");
    std::string_view line(header.data(), lineEnd == std::string::npos ? header.size() : lineEnd);
    size_t i = 0;
    auto skipSpace = [&] {
        while (i < line.size() && isLatin1Space(static_cast<unsigned char>(line[i]))) ++i;
    };
    skipSpace();
    static constexpr std::string_view kPrefix = "HTTP/";
    if (line.size() - i < kPrefix.size()) return std::nullopt;
    for (size_t k = 0; k < kPrefix.size(); ++k) {
        char c = line[i + k];
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (c != kPrefix[k]) return std::nullopt;
    }
    i += kPrefix.size();
    size_t versionStart = i;
    while (i < line.size() && !isLatin1Space(static_cast<unsigned char>(line[i]))) ++i;
    if (i == versionStart) return std::nullopt;
    skipSpace();
    bool negative = false;
    if (i < line.size() && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
    size_t digitsStart = i;
    long value = 0;
    bool overflow = false;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
        int digit = line[i++] - '0';
        // Tested before multiplying, since signed overflow is undefined. With a 64-bit long,
        // 922337203685477580 may still take the digit 7 but not 8. The flag stays set, so later
        // digits cannot undo it.
        if (value > (LONG_MAX - digit) / 10) overflow = true;
        else value = value * 10 + digit;
    }
    if (i == digitsStart) return std::nullopt;
    if (overflow) return negative ? LONG_MIN : LONG_MAX;
    return negative ? -value : value;
}

int QMSHTTPSConnect(const std::string &connectHost, const std::string &serverName, int proxyPort,
                    const std::string &targetHost, int targetPort, const foundation::Dictionary &proxy,
                    const std::string &password, int timeout, std::shared_ptr<QMSProxyTLSTunnel> *tunnel,
                    std::string *reason) {
    double start = foundation::uptime();
    // Cleared first, so that a failure never leaves the caller holding an earlier tunnel.
    if (tunnel) tunnel->reset();
    // The request is built before the proxy is contacted, so unusable input sends nothing.
    std::optional<std::string> request = QMSHTTPSConnectRequest(targetHost, targetPort, proxy, password, reason);
    if (!request) return -1;

    setHTTPSReason(reason, flowreason::kHTTPSTLSFailed);
    auto tls = QMSProxyTLSTunnel::make();
    int fd = tls->openToHost(connectHost, proxyPort, serverName, timeout);
    if (fd < 0) {
        wipe(*request);
        return -1;
    }
    auto fail = [&](const char *why) {
        setHTTPSReason(reason, why);
        QMSCloseHTTPSProxy(fd, tls);
        return -1;
    };

    // Counted from the start of the call: with a timeout of 10 s and 7 s spent opening the tunnel,
    // 3 s remain for request and reply together.
    double deadline = start + timeout;
    setHTTPSReason(reason, flowreason::kHTTPSConnectFailed);
    bool written = QMSWriteAllUntil(fd, request->data(), request->size(), deadline);
    // Wiped before the result is looked at, so a failed write clears the credentials too.
    wipe(*request);
    if (!written) return fail(flowreason::kHTTPSConnectFailed);

    std::optional<std::string> header = QMSReadHTTPConnectReplyHeader(
        [fd, deadline](std::uint8_t *buffer, size_t length) { return QMSReadExactUntil(fd, buffer, length, deadline); });
    if (!header) return fail(flowreason::kHTTPSConnectFailed);
    std::optional<long> status = QMSHTTPConnectReplyStatus(*header);
    if (!status) return fail(flowreason::kHTTPSConnectFailed);
    if (*status == 407) return fail(flowreason::kHTTPSAuthFailed);
    // Other success codes such as 204 are refused as well.
    if (*status != 200) return fail(flowreason::kHTTPSTargetRejected);
    if (tunnel) {
        *tunnel = tls;
    } else {
        // Without a place for the tunnel the caller could never stop it.
        return fail(flowreason::kHTTPSConnectFailed);
    }
    return fd;
}

void QMSCloseHTTPSProxy(int fd, const std::shared_ptr<QMSProxyTLSTunnel> &tunnel) {
    // Either part may be absent. Call it once per descriptor: after the close its number may be
    // given to another file.
    if (fd >= 0) ::close(fd);
    if (tunnel) tunnel->stop();
}

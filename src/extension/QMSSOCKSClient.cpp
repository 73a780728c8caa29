/*
 * Runs the client side of a SOCKS5 handshake on a connected socket, with one deadline for the
 * whole exchange. QMSSOCKSRequest checks the credentials and the target, then sends the greeting,
 * the optional login and the request, and reads the reply; each step waits for the server's answer
 * to the one before. The reply parser gets its bytes through a callback, so it knows nothing of
 * the descriptor or the deadline. Nothing is kept between calls, and no path closes the socket.
 */
#include "extension/QMSSOCKSClient.h"

#include <arpa/inet.h>
#include <cstring>

#include "proxyconfig/QMSFlowFailureReason.h"
#include "extension/QMSProxySockets.h"
#include "proxyconfig/QMSProxySettings.h"

namespace {

// The caller may pass a null reason when it does not want the text.
void setSOCKSReason(std::string *reason, const char *value) {
    if (reason) *reason = value;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> QMSSOCKSAddressBytes(const std::string &host) {
    std::vector<std::uint8_t> out;
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        out.push_back(1);
        // inet_pton stores the address in network byte order, so the bytes are copied as they lie,
        // without a swap.
        const auto *b = reinterpret_cast<const std::uint8_t *>(&v4);
        out.insert(out.end(), b, b + 4);
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        out.push_back(4);
        const auto *b = reinterpret_cast<const std::uint8_t *>(&v6);
        out.insert(out.end(), b, b + 16);
    } else {
        // The length travels in one byte: 255 still fits, while 256 would turn into 0 in the cast
        // below.
        if (host.empty() || host.size() > 255) return std::nullopt;
        out.push_back(3);
        out.push_back(std::uint8_t(host.size()));
        out.insert(out.end(), host.begin(), host.end());
    }
    return out;
}

// Fills reply step by step: the code is set once the header is valid, the address and port only on
// the way to Succeeded. After Rejected the rest of the reply is still unread in the stream.
QMSSOCKSReplyStatus QMSSOCKSReadReply(const QMSByteReader &read, QMSSOCKSReply &reply) {
    std::uint8_t header[4];
    if (!read(header, 4)) return QMSSOCKSReplyStatus::Malformed;
    if (header[0] != 0x05 || header[2] != 0x00) return QMSSOCKSReplyStatus::Malformed;
    reply.replyCode = header[1];
    if (header[1] != 0) return QMSSOCKSReplyStatus::Rejected;

    // Big enough for the longest case, a 255-byte name plus 2 port bytes.
    std::uint8_t buffer[256 + 2];
    size_t addressLength = 0;
    switch (header[3]) {
    case 1: addressLength = 4; break;
    case 4: addressLength = 16; break;
    case 3: {
        std::uint8_t length = 0;
        if (!read(&length, 1) || length == 0) return QMSSOCKSReplyStatus::Malformed;
        addressLength = length;
        break;
    }
    default: return QMSSOCKSReplyStatus::Malformed;
    }
    // Reads exactly the address and port: after a CONNECT the next bytes already belong to the
    // target's stream and must stay in the socket.
    if (!read(buffer, addressLength + 2)) return QMSSOCKSReplyStatus::Malformed;
    reply.addressType = header[3];
    if (header[3] == 3) {
        reply.boundHost = std::string(reinterpret_cast<const char *>(buffer), addressLength);
    } else {
        char text[INET6_ADDRSTRLEN] = {};
        int family = header[3] == 1 ? AF_INET : AF_INET6;
        if (::inet_ntop(family, buffer, text, sizeof text)) reply.boundHost = std::string(text);
    }
    // The port is big-endian: 1F 90 gives 31 * 256 + 144 = 8080.
    reply.boundPort = (int(buffer[addressLength]) << 8) | int(buffer[addressLength + 1]);
    return QMSSOCKSReplyStatus::Succeeded;
}

// Each stage stores its failure reason before it starts, so a plain return false already carries
// the right one. After success the text of the last stage is still in *reason, so callers must go
// by the return value.
bool QMSSOCKSRequest(int fd, const std::string &targetHost, int targetPort, const foundation::Dictionary &proxy,
                     const std::string &password, std::uint8_t command, double deadline,
                     std::optional<std::string> *boundHost, int *boundPort, std::string *reason,
                     std::uint8_t *replyCode) {
    if (replyCode) *replyCode = 0;
    ProxyServer server(proxy);
    bool useAuth = server.isAuthEnabled();
    const std::string &username = server.username();
    // Both lengths are sent as single bytes, which sets the limit of 255.
    if (useAuth && (username.empty() || username.size() > 255 || password.empty() || password.size() > 255)) {
        setSOCKSReason(reason, flowreason::kSOCKSCredentialsMissing);
        return false;
    }
    // The request is built before the greeting so that an unusable target sends nothing at all.
    std::optional<std::vector<std::uint8_t>> address;
    if (QMSTargetHostTextIsUsable(targetHost, false)) address = QMSSOCKSAddressBytes(targetHost);
    // Port 0 passes here, unlike in a UDP datagram header, since a UDP ASSOCIATE may name no port
    // yet.
    if (!address || targetPort < 0 || targetPort > 65535) {
        setSOCKSReason(reason, flowreason::kSOCKSConnectRequestFailed);
        return false;
    }
    // Only this one method is offered, so any other answer, including FF for "none acceptable",
    // counts as a rejection.
    const std::uint8_t method = useAuth ? 0x02 : 0x00;

    setSOCKSReason(reason, flowreason::kSOCKSGreetingFailed);
    const std::uint8_t greeting[3] = {0x05, 0x01, method};
    std::uint8_t answer[2];
    if (!QMSWriteAllUntil(fd, greeting, sizeof greeting, deadline) || !QMSReadExactUntil(fd, answer, 2, deadline))
        return false;
    if (answer[0] != 0x05 || answer[1] != method) {
        setSOCKSReason(reason, flowreason::kSOCKSMethodRejected);
        return false;
    }

    if (useAuth) {
        setSOCKSReason(reason, flowreason::kSOCKSAuthFailed);
        std::vector<std::uint8_t> sub;
        sub.push_back(0x01);
        sub.push_back(std::uint8_t(username.size()));
        sub.insert(sub.end(), username.begin(), username.end());
        sub.push_back(std::uint8_t(password.size()));
        sub.insert(sub.end(), password.begin(), password.end());
        bool ok = QMSWriteAllUntil(fd, sub.data(), sub.size(), deadline) && QMSReadExactUntil(fd, answer, 2, deadline);
        // The buffer held the password; do not leave it in freed memory.
        std::memset(sub.data(), 0, sub.size());
        // The login answer has its own version byte, 01 rather than 05, and a status where 00 is
        // success.
        if (!ok || answer[0] != 0x01 || answer[1] != 0x00) return false;
    }

    setSOCKSReason(reason, flowreason::kSOCKSConnectRequestFailed);
    std::vector<std::uint8_t> request = {0x05, command, 0x00};
    request.insert(request.end(), address->begin(), address->end());
    // High byte first: port 443 goes out as 01 BB.
    request.push_back(std::uint8_t((targetPort >> 8) & 0xFF));
    request.push_back(std::uint8_t(targetPort & 0xFF));
    if (!QMSWriteAllUntil(fd, request.data(), request.size(), deadline)) return false;

    setSOCKSReason(reason, flowreason::kSOCKSConnectReplyFailed);
    QMSSOCKSReply reply;
    QMSSOCKSReplyStatus status = QMSSOCKSReadReply(
        [fd, deadline](std::uint8_t *buffer, size_t length) { return QMSReadExactUntil(fd, buffer, length, deadline); },
        reply);
    if (status == QMSSOCKSReplyStatus::Rejected) {
        setSOCKSReason(reason, command == kQMSSOCKSCommandUDPAssociate ? flowreason::kUDPRelayUnavailable
                                                                  : flowreason::kSOCKSTargetRejected);
        if (replyCode) *replyCode = reply.replyCode;
        return false;
    }
    // Only Malformed is left here, and the reason set before the read stands.
    if (status != QMSSOCKSReplyStatus::Succeeded) return false;
    if (boundHost) *boundHost = reply.boundHost;
    if (boundPort) *boundPort = reply.boundPort;
    return true;
}

#include "tunnel/QMSUDPRelaySocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tunnel/QMSUDPRelayProtocol.h"

bool QMSIsLoopbackAddress(const sockaddr *address, socklen_t length) {
    if (!address) return false;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in in;
        std::memcpy(&in, address, sizeof in);
        return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 in6;
        std::memcpy(&in6, address, sizeof in6);
        // This macro matches ::1 alone. A mapped address keeps its first IPv4 octet in byte 12,
        // which the second test reads.
        if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr)) return true;
        // A dual-stack listener sees IPv4 clients as ::ffff:a.b.c.d.
        return IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr) && in6.sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

bool QMSUDPRelayClientIsLoopback(int tcpSocket) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // A socket without a connected peer fails here and counts as not loopback.
    if (::getpeername(tcpSocket, reinterpret_cast<sockaddr *>(&peer), &length) != 0) return false;
    return QMSIsLoopbackAddress(reinterpret_cast<const sockaddr *>(&peer), length);
}

bool QMSUDPRelayPeer::matches(const sockaddr_storage &address, socklen_t length) const {
    if (!known_ || address.ss_family != address_.ss_family) return false;
    if (address.ss_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto &a = reinterpret_cast<const sockaddr_in &>(address);
        const auto &b = reinterpret_cast<const sockaddr_in &>(address_);
        return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    }
    if (address.ss_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto &a = reinterpret_cast<const sockaddr_in6 &>(address);
        const auto &b = reinterpret_cast<const sockaddr_in6 &>(address_);
        return a.sin6_port == b.sin6_port && std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
    }
    return false;
}

bool QMSUDPRelayPeer::admit(const sockaddr_storage &address, socklen_t length) {
    if (!known_) {
        address_ = address;
        length_ = length;
        known_ = true;
    }
    return matches(address, length);
}

QMSUDPRelayLocalSocket QMSUDPRelayOpenLocalSocket(int tcpSocket) {
    QMSUDPRelayLocalSocket result;
    if (!QMSUDPRelayClientIsLoopback(tcpSocket)) return result;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        result.error = errno;
        return result;
    }
    sockaddr_in local{};
    // The port stays 0, so bind picks a free one and getsockname has to read it back.
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    int flags = -1;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0 ||
        (flags = ::fcntl(fd, F_GETFL)) < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        // Saved before close, which may overwrite errno.
        result.error = errno;
        ::close(fd);
        return result;
    }
    result.fd = fd;
    result.port = ntohs(local.sin_port);
    return result;
}

QMSUDPRelayReadStatus QMSUDPRelayReadClientDatagrams(int udpSocket, QMSUDPRelayPeer &peer, std::size_t pendingSize,
                                                     const std::function<void(std::span<const std::uint8_t>)> &append,
                                                     std::uint64_t &bytesToSSH, int *error) {
    // Room for the largest frame the helper accepts, so an oversized datagram is seen as such
    // (MSG_TRUNC reports its real length) instead of being cut to a valid-looking one.
    static thread_local std::vector<std::uint8_t> buffer(QMSUDPRelayMaxFrameLength + 1);
    std::vector<std::uint8_t> frame;
    // The limit is tested before each read, so the last frame may carry the buffer past it. Unread
    // datagrams wait in the socket for the next call.
    for (int i = 0; i < QMSUDPRelayDatagramsPerVisit && pendingSize < QMSUDPRelayBufferLimit; ++i) {
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = ::recvfrom(udpSocket, buffer.data(), buffer.size(), MSG_TRUNC,
                               reinterpret_cast<sockaddr *>(&from), &fromLength);
        if (n < 0) {
            // An empty queue is the normal end of a visit on a non-blocking socket.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return QMSUDPRelayReadStatus::Ok;
            if (error) *error = errno;
            return QMSUDPRelayReadStatus::Failed;
        }
        if (!peer.admit(from, fromLength)) continue;
        // With MSG_TRUNC, n can exceed the buffer, so this test must come before the span is built
        // from n.
        if (static_cast<std::size_t>(n) > QMSUDPRelayMaxFrameLength) continue;
        std::span<const std::uint8_t> datagram(buffer.data(), static_cast<std::size_t>(n));
        if (!QMSUDPRelayIsForwardableClientDatagram(datagram)) continue;
        // The vector is reused, so append must take its bytes before returning.
        frame.clear();
        QMSUDPRelayAppendFrame(frame, datagram);
        append(frame);
        // Counts the whole frame against the limit, while bytesToSSH counts the payload alone.
        pendingSize += frame.size();
        bytesToSSH += datagram.size();
    }
    return QMSUDPRelayReadStatus::Ok;
}

QMSUDPRelayReadStatus QMSUDPRelayReadClientDatagrams(int udpSocket, QMSUDPRelayPeer &peer,
                                                     std::vector<std::uint8_t> &pendingToSSH,
                                                     std::uint64_t &bytesToSSH, int *error) {
    return QMSUDPRelayReadClientDatagrams(
        udpSocket, peer, pendingToSSH.size(),
        [&](std::span<const std::uint8_t> bytes) { pendingToSSH.insert(pendingToSSH.end(), bytes.begin(), bytes.end()); },
        bytesToSSH, error);
}

bool QMSUDPRelaySendToClient(int udpSocket, const QMSUDPRelayPeer &peer, std::span<const std::uint8_t> datagram) {
    if (!peer.isKnown()) return false;
    ssize_t n = ::sendto(udpSocket, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr *>(&peer.address()), peer.length());
    // The sign is tested first because -1 cast to size_t would become a huge length.
    return n >= 0 && static_cast<std::size_t>(n) == datagram.size();
}

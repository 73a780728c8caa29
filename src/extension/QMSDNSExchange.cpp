/*
 * Asks a DNS server a question on the calling thread and returns a reply only after it has been
 * matched to the query. The direct functions check the query length and the numeric address, then
 * try one UDP round and, if that gives nothing, one TCP round. The TCP round opens a connection
 * and hands it to the length-framed exchange, which works on any connected stream socket the
 * caller supplies and leaves it open. The port override is the one setting the calls share.
 */
#include "extension/QMSDNSExchange.h"
#include "platform/netext/Interception.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "extension/QMSDNSMessage.h"
#include "extension/QMSProxySockets.h"

namespace {

// 0 means no override. Atomic, since a test may set it while exchanges on other threads read it.
std::atomic<int> gServerPortOverride{0};

// One UDP round: the reply when it arrived in time, is a whole message, matches and is not
// truncated; nothing otherwise.
std::optional<foundation::Data> udpRound(const foundation::Data &query, const std::string &server, int port) {
    addrinfo hints{};
    // Numeric host and port only, so getaddrinfo never starts a name lookup, which could itself
    // need DNS.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *list = nullptr;
    std::string portText = std::to_string(port);
    if (::getaddrinfo(server.c_str(), portText.c_str(), &hints, &list) != 0 || !list) return std::nullopt;
    std::optional<foundation::Data> reply;
    int fd = ::socket(list->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        netext::interception::markOwnSocket(fd);
        QMSSetSocketTimeouts(fd, kQMSDNSDirectUDPTimeout);
        // Connecting a UDP socket makes the kernel drop datagrams from other addresses and report
        // an unreachable port as an error, so a refusal can end the round before the time-out.
        if (::connect(fd, list->ai_addr, list->ai_addrlen) == 0) {
            ssize_t sent;
            do {
                sent = ::send(fd, query.data(), query.size(), MSG_NOSIGNAL);
            } while (sent < 0 && errno == EINTR);
            if (sent == ssize_t(query.size())) {
                // Received into a buffer the thread keeps, never cleared: only the reply is copied.
                static thread_local std::unique_ptr<std::uint8_t[]> scratch(new std::uint8_t[kQMSDNSMaxMessageLength]);
                ssize_t n;
                do {
                    n = ::recv(fd, scratch.get(), kQMSDNSMaxMessageLength, 0);
                } while (n < 0 && errno == EINTR);
                // The length check must come first, because buffer[2], the flag byte with TC, is
                // read below. One datagram is taken: a short, foreign or truncated one ends the
                // round.
                if (n >= ssize_t(kQMSDNSHeaderLength)) {
                    foundation::Data buffer(scratch.get(), scratch.get() + n);
                    if (QMSDNSResponseMatchesQuery(query, buffer) && !(buffer[2] & kQMSDNSFlagTC)) reply = std::move(buffer);
                }
            }
        }
        ::close(fd);
    }
    ::freeaddrinfo(list);
    return reply;
}

// The TCP retry of a direct query: one framed exchange over a new connection.
std::optional<foundation::Data> tcpRound(const foundation::Data &query, const std::string &server, int port) {
    int fd = QMSConnectHostWithTimeout(server, port, kQMSDNSDirectTCPConnectTimeout);
    if (fd < 0) return std::nullopt;
    auto reply = QMSDNSExchange(fd, query);
    ::close(fd);
    return reply;
}

}  // namespace

int QMSDNSServerPort() {
    int port = gServerPortOverride.load();
    return port > 0 ? port : kQMSDNSPort;
}

// A port outside 1 to 65535 is stored as 0, so 70000 or -1 restores the default.
void QMSSetDNSServerPortForTesting(int port) { gServerPortOverride.store(port > 0 && port < 65536 ? port : 0); }

std::optional<foundation::Data> QMSDNSQueryDirect(const foundation::Data &query, const std::string &server) {
    return QMSDNSQueryDirectOnPort(query, server, QMSDNSServerPort());
}

std::optional<foundation::Data> QMSDNSQueryDirectInTurn(const foundation::Data &query, const std::vector<std::string> &servers,
                                                        size_t first, size_t *asked) {
    for (size_t i = first; i < servers.size(); ++i) {
        // Counted before asking, so the server that answers is included: with first 1 and an
        // answer from servers[2], *asked grows by 2. The caller sets the starting value.
        ++*asked;
        if (auto reply = QMSDNSQueryDirect(query, servers[i])) return reply;
    }
    return std::nullopt;
}

std::optional<foundation::Data> QMSDNSQueryDirectOnPort(const foundation::Data &query, const std::string &server, int port) {
    if (query.empty() || query.size() > kQMSDNSMaxMessageLength) return std::nullopt;
    if (!QMSIsNumericHost(server) || port <= 0 || port > 65535) return std::nullopt;
    if (auto reply = udpRound(query, server, port)) return reply;
    // Truncated, lost, refused or foreign: ask once more over TCP.
    return tcpRound(query, server, port);
}

std::optional<foundation::Data> QMSDNSQueryDirectOverTCP(const foundation::Data &query, const std::string &server) {
    if (query.empty() || query.size() > kQMSDNSMaxMessageLength || !QMSIsNumericHost(server)) return std::nullopt;
    return tcpRound(query, server, QMSDNSServerPort());
}

std::optional<foundation::Data> QMSDNSExchange(int fd, const foundation::Data &query) {
    if (fd < 0 || query.empty() || query.size() > kQMSDNSMaxMessageLength) return std::nullopt;
    // Length and message go out in one write: two small writes on a reused connection meet
    // Nagle's algorithm and the peer's delayed acknowledgement, which costs up to 40 ms a query.
    foundation::Data framed;
    framed.reserve(query.size() + 2);
    // High byte first: a query of 300 bytes (0x012C) is preceded by 0x01 and 0x2C.
    framed.push_back(std::uint8_t(query.size() >> 8));
    framed.push_back(std::uint8_t(query.size() & 0xFF));
    framed.insert(framed.end(), query.begin(), query.end());
    if (!QMSWriteAll(fd, framed.data(), framed.size())) return std::nullopt;
    std::uint8_t lengthBytes[2];
    if (!QMSReadExact(fd, lengthBytes, sizeof lengthBytes)) return std::nullopt;
    size_t length = (size_t(lengthBytes[0]) << 8) | lengthBytes[1];
    // Giving up here leaves the message body unread, so after a failed exchange the stream may be
    // out of step and must not carry another query.
    if (length < kQMSDNSHeaderLength) return std::nullopt;
    foundation::Data reply(length);
    if (!QMSReadExact(fd, reply.data(), length)) return std::nullopt;
    if (!QMSDNSResponseMatchesQuery(query, reply)) return std::nullopt;
    return reply;
}

// Each recv has its own time-out, so a slow sender can stretch the whole read beyond one time-out.
// On false, the bytes read so far stay in buffer.
bool QMSReadExact(int fd, void *buffer, size_t size) {
    auto *p = static_cast<std::uint8_t *>(buffer);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::recv(fd, p + done, size - done, 0);
        if (n > 0) {
            done += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

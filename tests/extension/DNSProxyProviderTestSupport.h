#pragma once
// Helpers of the DNS proxy provider and DNS bridge tests: DNS queries and answers in wire
// format, a small DNS server (UDP and TCP on one loopback port) that answers every A query with
// a fixed address and counts what it was asked, and readers of the framed datagrams of a UDP
// flow's peer end.

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/Value.h"
#include "platform/netext/AppProxyFlow.h"

namespace dnstest {

using foundation::Data;

// A one-question query for name with id and qtype (RD set).
inline Data makeQuery(std::uint16_t id, const std::string &name, std::uint16_t qtype = 1) {
    Data q{std::uint8_t(id >> 8), std::uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    while (start <= name.size() && !name.empty()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        q.push_back(std::uint8_t(dot - start));
        q.insert(q.end(), name.begin() + std::ptrdiff_t(start), name.begin() + std::ptrdiff_t(dot));
        start = dot + 1;
    }
    q.push_back(0);
    q.insert(q.end(), {std::uint8_t(qtype >> 8), std::uint8_t(qtype), 0, 1});
    return q;
}

inline std::uint16_t idOf(const Data &m) { return m.size() >= 2 ? std::uint16_t((m[0] << 8) | m[1]) : 0; }
inline int rcodeOf(const Data &m) { return m.size() >= 4 ? (m[3] & 0x0f) : -1; }
inline int ancountOf(const Data &m) { return m.size() >= 8 ? ((m[6] << 8) | m[7]) : -1; }

// An answer to query: NOERROR with one A record of address, or rcode with no records.
inline Data makeAnswer(const Data &query, const std::string &address, int rcode = 0) {
    // Header and question only: records the query carries (EDNS) are not repeated.
    size_t end = 12;
    while (end < query.size() && query[end] != 0) end += 1 + query[end];
    end = std::min(end + 5, query.size());
    Data a(query.begin(), query.begin() + std::ptrdiff_t(end));
    a[2] = std::uint8_t(0x80 | (query[2] & 0x79));
    a[3] = std::uint8_t(0x80 | rcode);
    a[8] = a[9] = a[10] = a[11] = 0;
    if (rcode != 0) return a;
    a[6] = 0;
    a[7] = 1;
    in_addr in{};
    ::inet_pton(AF_INET, address.c_str(), &in);
    const auto *b = reinterpret_cast<const std::uint8_t *>(&in);
    a.insert(a.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, b[0], b[1], b[2], b[3]});
    return a;
}

// The question name of a query as dotted text (no checks beyond the bounds).
inline std::string nameOf(const Data &q) {
    std::string name;
    size_t i = 12;
    while (i < q.size() && q[i] != 0 && i + 1 + q[i] <= q.size()) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char *>(&q[i + 1]), q[i]);
        i += 1 + q[i];
    }
    return name;
}

// A DNS server on address (127.0.0.1 by default) and a free or given port, UDP and TCP. Every
// query is answered with an A record of answerAddress, except names in nxdomain (NXDOMAIN) and
// refused (REFUSED).
class TinyDNSServer {
public:
    explicit TinyDNSServer(std::string answerAddress = "10.1.2.3", std::string address = "127.0.0.1", std::uint16_t port = 0)
        : answerAddress_(std::move(answerAddress)) {
        udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        // One port for both: take a free UDP port, then the same TCP port (retry a few times).
        for (int attempt = 0; attempt < 20; ++attempt) {
            a.sin_port = htons(port);
            if (::bind(udp_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                if (port) break;
                continue;
            }
            socklen_t len = sizeof a;
            ::getsockname(udp_, reinterpret_cast<sockaddr *>(&a), &len);
            if (::bind(tcp_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(tcp_, 16) == 0) {
                port_ = ntohs(a.sin_port);
                break;
            }
            ::close(udp_);
            udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (port) break;
        }
        if (!port_) {
            ADD_FAILURE() << "cannot bind the DNS test server";
            return;
        }
        ::pipe2(wake_, O_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~TinyDNSServer() {
        if (thread_.joinable()) {
            (void)!::write(wake_[1], "x", 1);
            thread_.join();
        }
        for (int fd : {udp_, tcp_, wake_[0], wake_[1]})
            if (fd >= 0) ::close(fd);
    }
    std::uint16_t port() const { return port_; }
    void setNXDomain(const std::string &name) {
        std::lock_guard lock(mutex_);
        nxdomain_.insert(name);
    }
    void setRefused(const std::string &name) {
        std::lock_guard lock(mutex_);
        refused_.insert(name);
    }
    // Queries received over UDP and TCP.
    int udpQueries() const { return udpQueries_.load(); }
    int tcpQueries() const { return tcpQueries_.load(); }
    std::vector<std::string> names() const {
        std::lock_guard lock(mutex_);
        return names_;
    }

private:
    Data answer(const Data &q) {
        std::lock_guard lock(mutex_);
        std::string name = nameOf(q);
        names_.push_back(name);
        if (nxdomain_.count(name)) return makeAnswer(q, "", 3);
        if (refused_.count(name)) return makeAnswer(q, "", 5);
        return makeAnswer(q, answerAddress_);
    }
    static bool readAll(int fd, std::uint8_t *p, size_t n) {
        while (n) {
            ssize_t r = ::recv(fd, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }
    void serveTCP(int fd) {
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        for (;;) {
            std::uint8_t len[2];
            if (!readAll(fd, len, 2)) break;
            Data q(size_t((len[0] << 8) | len[1]));
            if (q.size() < 12 || !readAll(fd, q.data(), q.size())) break;
            ++tcpQueries_;
            Data a = answer(q);
            Data framed(a.size() + 2);
            framed[0] = std::uint8_t(a.size() >> 8);
            framed[1] = std::uint8_t(a.size());
            std::copy(a.begin(), a.end(), framed.begin() + 2);
            if (::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) != ssize_t(framed.size())) break;
        }
        ::close(fd);
    }
    void run() {
        std::vector<std::thread> connections;
        for (;;) {
            pollfd p[3] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(p, 3, -1) < 0) continue;
            if (p[2].revents) break;
            if (p[0].revents & POLLIN) {
                std::uint8_t buf[65536];
                sockaddr_storage from{};
                socklen_t len = sizeof from;
                ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
                if (n >= 12) {
                    ++udpQueries_;
                    Data a = answer(Data(buf, buf + n));
                    ::sendto(udp_, a.data(), a.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
                }
            }
            if (p[1].revents & POLLIN) {
                int fd = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) connections.emplace_back([this, fd] { serveTCP(fd); });
            }
        }
        for (auto &t : connections) t.join();
    }

    std::string answerAddress_;
    int udp_ = -1, tcp_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::set<std::string> nxdomain_, refused_;
    std::vector<std::string> names_;
    std::atomic<int> udpQueries_{0}, tcpQueries_{0};
};

// Sends payload as a datagram to endpoint on a UDP flow's peer end.
inline void sendDatagram(int peerFd, const Data &payload, const netext::Endpoint &endpoint) {
    Data frame = netext::encodeDatagramFrame(payload, endpoint);
    ASSERT_EQ(::send(peerFd, frame.data(), frame.size(), 0), ssize_t(frame.size()));
}

// The next datagram the flow wrote to its peer end within timeoutMs, with its sender.
inline std::optional<std::pair<Data, netext::Endpoint>> receiveDatagram(int peerFd, int timeoutMs = 5000) {
    pollfd p{peerFd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    std::uint8_t buf[70000];
    ssize_t n = ::recv(peerFd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    return netext::decodeDatagramFrame(buf, size_t(n));
}

// Reads one length-framed DNS message from a TCP flow's peer end; nothing at the end of the
// stream, on an error or after timeoutMs.
inline std::optional<Data> receiveFramed(int fd, int timeoutMs = 5000) {
    auto readExactly = [&](std::uint8_t *p, size_t n) {
        while (n) {
            pollfd pf{fd, POLLIN, 0};
            if (::poll(&pf, 1, timeoutMs) <= 0) return false;
            ssize_t r = ::recv(fd, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    };
    std::uint8_t len[2];
    if (!readExactly(len, 2)) return std::nullopt;
    Data m(size_t((len[0] << 8) | len[1]));
    if (!readExactly(m.data(), m.size())) return std::nullopt;
    return m;
}

inline Data framed(const Data &m) {
    Data f(m.size() + 2);
    f[0] = std::uint8_t(m.size() >> 8);
    f[1] = std::uint8_t(m.size());
    std::copy(m.begin(), m.end(), f.begin() + 2);
    return f;
}

}  // namespace dnstest

/*
 * Opens loopback listeners, runs an echo server on one and gives tests blocking and non-blocking
 * ways to read a socket, plus a ready-made proxy settings record. EchoServer accepts on one thread
 * and serves each connection on a further thread, all of them watching the shared stop_ flag. Its
 * destructor sets that flag and joins the threads before it closes the listener. The socket
 * helpers return failures as values, -1 or a marker in the text, and leave the check to the test.
 */
#pragma once
// Small helpers of the extension tests: a TCP echo server on loopback (the target behind the
// proxies), a listener that only records whether anyone connected or sent a byte, and readers of
// plain sockets.

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/Value.h"

namespace exttest {

// A listening TCP socket on 127.0.0.1 (or ::1) with a free port.
inline int listenLoopback(std::uint16_t *port, bool ipv6 = false) {
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Zeroed, so the port stays 0 and bind lets the kernel pick a free one.
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    // getsockname takes the buffer size in len and overwrites it, so len goes back to the full
    // size first.
    len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    *port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    return fd;
}

// Echoes every connection's bytes back until the peer closes.
class EchoServer {
public:
    explicit EchoServer(bool ipv6 = false) {
        fd_ = listenLoopback(&port_, ipv6);
        // A constructor cannot return an error, so the test is marked failed and goes on with
        // port() at 0 and no thread to join.
        if (fd_ < 0) {
            ADD_FAILURE() << "cannot listen on loopback";
            return;
        }
        thread_ = std::thread([this] { run(); });
    }
    ~EchoServer() {
        stop_ = true;
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        // The accept thread is joined first because it alone appends to workers_; after that the
        // vector can be walked without a lock.
        if (thread_.joinable()) thread_.join();
        for (auto &t : workers_) t.join();
        if (fd_ >= 0) ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 100 ms limit brings the loop back to stop_ even when nobody connects.
            if (::poll(&p, 1, 100) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            workers_.emplace_back([c, this] {
                char buf[4096];
                while (!stop_) {
                    pollfd q{c, POLLIN, 0};
                    if (::poll(&q, 1, 100) <= 0) continue;
                    ssize_t n = ::recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    if (::send(c, buf, size_t(n), MSG_NOSIGNAL) != n) break;
                }
                ::close(c);
            });
        }
    }
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> workers_;
};

// Sends text on fd and reads the same number of bytes back within timeout seconds.
inline std::string roundTrip(int fd, const std::string &text, int timeoutMs = 5000) {
    // The whole text is sent before any echo is read, so this suits short texts.
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size())) return "<send failed>";
    std::string got;
    // TCP may return the echo in several pieces. timeoutMs limits each wait, not the whole
    // exchange.
    while (got.size() < text.size()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return got + "<timeout>";
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return got + "<closed>";
        got.append(buf, size_t(n));
    }
    return got;
}

// Everything readable on fd right now, without waiting.
inline std::vector<std::uint8_t> drain(int fd) {
    std::vector<std::uint8_t> out;
    std::uint8_t buf[4096];
    for (;;) {
        // An empty queue, end of stream and an error all end the loop alike; the caller sees only
        // the bytes gathered so far.
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// The username is stored only when auth is true; otherwise the record has neither authentication
// key.
inline foundation::Dictionary proxyRecord(const std::string &type, const std::string &host, int port,
                                          bool auth = false, const std::string &username = {}) {
    foundation::Dictionary d{{"id", "proxy-1"}, {"name", "Test Proxy"}, {"type", type}, {"host", host}, {"port", port}};
    if (auth) {
        d.set("authEnabled", 1);
        d.set("username", username);
    }
    return d;
}

}  // namespace exttest

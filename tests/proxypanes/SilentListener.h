#pragma once
// A TCP listener on a free 127.0.0.1 port that accepts every connection, counts it and never
// writes: the target of a tunnel (which only has to accept), a proxy that never answers, and a
// counter of connections that must not happen. It reads and drops what clients send and counts
// the connections their side closed. Stops when the object goes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace panetest {

class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            while (!stopping_) {
                std::vector<pollfd> watched{{fd_, POLLIN, 0}};
                for (int client : accepted_) watched.push_back({client, POLLIN, 0});
                if (::poll(watched.data(), watched.size(), 50) <= 0) continue;
                for (size_t i = 1; i < watched.size(); ++i) {
                    if (!watched[i].revents) continue;
                    char buffer[512];
                    if (::read(watched[i].fd, buffer, sizeof buffer) > 0) continue;
                    std::erase(accepted_, watched[i].fd);
                    ::close(watched[i].fd);
                    ++closed_;
                }
                if (!(watched[0].revents & POLLIN)) continue;
                int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                accepted_.push_back(client);
                ++count_;
            }
        });
    }
    ~SilentListener() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        for (int client : accepted_) ::close(client);
        if (fd_ >= 0) ::close(fd_);
    }
    SilentListener(const SilentListener &) = delete;
    SilentListener &operator=(const SilentListener &) = delete;

    // 0 when the listener could not be set up.
    std::uint16_t port() const { return port_; }
    int connectionCount() const { return count_; }
    // Connections the client side has closed.
    int closedCount() const { return closed_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> count_{0}, closed_{0};
    std::vector<int> accepted_;  // the accept thread's own until it is joined
    std::thread thread_;
};

}  // namespace panetest

#pragma once
// A private stand-in for the system log socket (/dev/log): a Unix datagram socket the test binds,
// to which a program is pointed with TALLOWGATE_TEST_SYSLOG_SOCKET (or the logging core's test
// hook), and which collects the messages sent to it.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

class SystemLogReceiver {
public:
    // Binds path (a file in the test's temp folder; removed again with the object).
    explicit SystemLogReceiver(std::string path) : path_(std::move(path)) { bind(); }
    ~SystemLogReceiver() { unbind(); }
    SystemLogReceiver(const SystemLogReceiver &) = delete;
    SystemLogReceiver &operator=(const SystemLogReceiver &) = delete;

    const std::string &path() const { return path_; }

    // Removes the socket and binds a new one at the same path, as a restarted log service does.
    void rebind() {
        unbind();
        bind();
    }

    // Every message received so far; waits up to seconds for at least count in all.
    const std::vector<std::string> &messages(size_t count = 0, double seconds = 10) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const int timeout = received_.size() >= count ? 0 : int(std::max<long long>(0, left.count()));
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, timeout) != 1) break;
            char buffer[16384];
            ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
            if (n < 0) break;
            received_.emplace_back(buffer, size_t(n));
        }
        return received_;
    }

    // The received messages that contain text; waits up to seconds for at least count of them.
    std::vector<std::string> containing(const std::string &text, size_t count = 1, double seconds = 10) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (true) {
            std::vector<std::string> found;
            for (const auto &m : messages())
                if (m.find(text) != std::string::npos) found.push_back(m);
            if (found.size() >= count || std::chrono::steady_clock::now() >= deadline) return found;
            messages(received_.size() + 1, 0.05);
        }
    }

private:
    void bind() {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path_.size(), sizeof(address.sun_path));
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0) << std::strerror(errno);
    }
    void unbind() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        ::unlink(path_.c_str());
    }

    std::string path_;
    int fd_ = -1;
    std::vector<std::string> received_;
};

}  // namespace testsupport

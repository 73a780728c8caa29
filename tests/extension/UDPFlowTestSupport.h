#pragma once
// Helpers of the UDP flow tests: offering UDP flows to the provider under the in-process host,
// sending and receiving datagrams on the source's end of a flow, a UDP echo server on loopback,
// and a scripted SOCKS5 server whose UDP ASSOCIATE replies and relay the test controls.

#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "ProviderTestSupport.h"
#include "platform/netext/AppProxyFlow.h"

namespace exttest {

// A bound UDP socket on host (numeric IPv4) with a free port; -1 on failure.
inline int bindUDP(const std::string &host, std::uint16_t *port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// How long a test waits for something the relay must do: each wait ends when it happens, so
// the limit only bounds a failing test. It leaves the margin of a loaded 2-core machine running
// the sanitizer build, where a thread or a peer's process may not run for seconds.
inline constexpr double kRelayPatienceSeconds = 30;

// Sends payload as a datagram of the flow's source to endpoint.
inline bool sendFlowDatagram(int peerFd, const foundation::Data &payload, const netext::Endpoint &to) {
    foundation::Data frame = netext::encodeDatagramFrame(payload, to);
    return ::send(peerFd, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size());
}
inline bool sendFlowDatagram(int peerFd, const std::string &payload, const netext::Endpoint &to) {
    return sendFlowDatagram(peerFd, foundation::Data(payload.begin(), payload.end()), to);
}

// The next datagram written to the flow's source, with the endpoint it came from; nothing on
// time-out or end of the flow.
inline std::optional<std::pair<std::string, netext::Endpoint>> receiveFlowDatagram(int peerFd, int timeoutMs = int(kRelayPatienceSeconds * 1000)) {
    pollfd p{peerFd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    std::vector<std::uint8_t> buffer(70000);
    ssize_t n = ::recv(peerFd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return std::nullopt;
    auto frame = netext::decodeDatagramFrame(buffer.data(), size_t(n));
    if (!frame) return std::nullopt;
    return std::make_pair(std::string(frame->first.begin(), frame->first.end()), frame->second);
}

// Echoes every datagram back to its sender.
class UDPEchoServer {
public:
    explicit UDPEchoServer(const std::string &host = "127.0.0.1") {
        fd_ = bindUDP(host, &port_);
        if (fd_ < 0) ADD_FAILURE() << "cannot bind UDP on " << host;
        else thread_ = std::thread([this] { run(); });
    }
    ~UDPEchoServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    int received() const { return received_.load(); }

private:
    void run() {
        std::vector<std::uint8_t> buffer(70000);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n < 0) continue;
            ++received_;
            ::sendto(fd_, buffer.data(), size_t(n), 0, reinterpret_cast<sockaddr *>(&from), len);
        }
    }
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> received_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A SOCKS5 server of the test's own on host (a numeric IPv4 loopback address): "no
// authentication" only, UDP ASSOCIATE, and CONNECT to an IPv4 address, which it answers with
// success and then holds without connecting anywhere. Each association is answered with the next code of
// replyCodes (0 after the list ends); a successful reply names boundHost and the port of the
// server's relay socket (bound on host). The relay passes datagrams to the echo function and
// sends back what it returns (raw, header included); the control connections stay open until
// closeControls() or the end.
class ScriptedSOCKSServer {
public:
    using Relay = std::function<std::vector<std::vector<std::uint8_t>>(const std::vector<std::uint8_t> &datagram)>;

    ScriptedSOCKSServer(std::string host, std::vector<std::uint8_t> replyCodes, std::string boundHost, Relay relay)
        : host_(std::move(host)), replyCodes_(std::move(replyCodes)), boundHost_(std::move(boundHost)), relay_(std::move(relay)) {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
        int one = 1;
        ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(listenFd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(listenFd_, 8) != 0) {
            ADD_FAILURE() << "cannot listen on " << host_;
            return;
        }
        socklen_t len = sizeof a;
        ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        relayFd_ = bindUDP(host_, &relayPort_);
        thread_ = std::thread([this] { run(); });
        relayThread_ = std::thread([this] { runRelay(); });
    }
    ~ScriptedSOCKSServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (relayThread_.joinable()) relayThread_.join();
        closeControls();
        if (listenFd_ >= 0) ::close(listenFd_);
        if (relayFd_ >= 0) ::close(relayFd_);
    }
    std::uint16_t port() const { return port_; }
    std::uint16_t relayPort() const { return relayPort_; }
    int associations() const { return associations_.load(); }
    int relayed() const { return relayed_.load(); }
    // Closes every control connection (an orderly end of stream for the client), after sending
    // farewell on each (danted sends a failure reply there before it closes).
    void closeControls(const std::vector<std::uint8_t> &farewell = {}) {
        std::lock_guard lock(mutex_);
        for (int fd : controls_) {
            if (!farewell.empty()) ::send(fd, farewell.data(), farewell.size(), MSG_NOSIGNAL);
            ::close(fd);
        }
        controls_.clear();
    }

private:
    static bool readExact(int fd, std::uint8_t *b, size_t n) {
        size_t got = 0;
        while (got < n) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return false;
            ssize_t r = ::recv(fd, b + got, n - got, 0);
            if (r <= 0) return false;
            got += size_t(r);
        }
        return true;
    }
    void run() {
        while (!stop_) {
            pollfd p{listenFd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::uint8_t greeting[3], request[10];
            if (!readExact(c, greeting, 3)) { ::close(c); continue; }
            const std::uint8_t method[2] = {5, 0};
            ::send(c, method, 2, MSG_NOSIGNAL);
            if (!readExact(c, request, 10) || (request[1] != 3 && request[1] != 1)) { ::close(c); continue; }
            if (request[1] == 1) {
                const std::uint8_t ok[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
                ::send(c, ok, sizeof ok, MSG_NOSIGNAL);
                std::lock_guard lock(mutex_);
                controls_.push_back(c);
                continue;
            }
            const size_t index = size_t(associations_++);
            const std::uint8_t code = index < replyCodes_.size() ? replyCodes_[index] : 0;
            std::uint8_t reply[10] = {5, code, 0, 1, 0, 0, 0, 0, std::uint8_t(relayPort_ >> 8), std::uint8_t(relayPort_ & 0xFF)};
            ::inet_pton(AF_INET, boundHost_.c_str(), reply + 4);
            ::send(c, reply, sizeof reply, MSG_NOSIGNAL);
            if (code != 0) { ::close(c); continue; }
            std::lock_guard lock(mutex_);
            controls_.push_back(c);
        }
    }
    void runRelay() {
        std::vector<std::uint8_t> buffer(70000);
        while (!stop_) {
            pollfd p{relayFd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(relayFd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n < 0) continue;
            ++relayed_;
            if (!relay_) continue;
            for (auto &out : relay_(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n)))
                ::sendto(relayFd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
        }
    }

    std::string host_;
    std::vector<std::uint8_t> replyCodes_;
    std::string boundHost_;
    Relay relay_;
    int listenFd_ = -1;
    int relayFd_ = -1;
    std::uint16_t port_ = 0;
    std::uint16_t relayPort_ = 0;
    std::atomic<int> associations_{0};
    std::atomic<int> relayed_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<int> controls_;
    std::thread thread_;
    std::thread relayThread_;
};

// Provider tests of UDP flows.
class UDPFlowTestBase : public ProviderTestBase {
protected:
    netext::InProcessHost::UDPFlowOffer offerUDP(const std::string &host, std::uint16_t port,
                                                 const std::string &app = "com.example.app") {
        netext::FlowMetadata metadata;
        metadata.sourceAppSigningIdentifier = app;
        auto offer = host_->offerUDPFlow(netext::Endpoint::host(host, std::to_string(port)), metadata);
        if (offer.peerFd >= 0) peers_.push_back(offer.peerFd);
        return offer;
    }
    void TearDown() override {
        for (int fd : peers_) ::close(fd);
        ProviderTestBase::TearDown();
    }
    // The events of the one flow seen so far until one of type arrives.
    const Dictionary *waitFor(std::vector<Dictionary> &events, const std::string &type, double timeout = kRelayPatienceSeconds) {
        netext::waitUntil([&] {
            for (auto &e : takeEvents()) events.push_back(e);
            return find(events, type) != nullptr;
        }, timeout);
        return find(events, type);
    }
    std::vector<int> peers_;
};

}  // namespace exttest

/*
 * Answers DNS queries inside the test process by handing each one to the handler and sending back
 * what it returns. start() opens a UDP and a TCP socket on one port and gives each its own thread;
 * the TCP thread adds a thread for each connection it accepts. UDP queries are answered one after
 * another, so a delayed reply holds back the next, while TCP connections run side by side and the
 * handler can be entered from several threads at once. mutex_ guards the connection list, the
 * connection threads and the recorded source ports.
 */
#include "support/DNSResponderFixture.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/LoopbackSocket.h"

namespace testsupport {

namespace {

// TCP may deliver the bytes in pieces, so this loops until size is reached. False means the peer
// closed or recv failed first; a size of 0 succeeds without reading.
bool readExact(int fd, std::uint8_t *buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::recv(fd, buffer + done, size - done, 0);
        if (n > 0) done += size_t(n);
        else if (n < 0 && errno == EINTR) continue;
        else return false;
    }
    return true;
}

bool writeAll(int fd, const std::uint8_t *bytes, size_t size) {
    size_t done = 0;
    while (done < size) {
        // MSG_NOSIGNAL makes a write to a connection the client has closed return an error;
        // otherwise SIGPIPE could end the whole test process.
        ssize_t n = ::send(fd, bytes + done, size - done, MSG_NOSIGNAL);
        if (n > 0) done += size_t(n);
        else if (n < 0 && errno == EINTR) continue;
        else return false;
    }
    return true;
}

void pause(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace

DNSResponderFixture::DNSResponderFixture(Handler handler) : handler_(std::move(handler)) {}

DNSResponderFixture::~DNSResponderFixture() { stop(); }

bool DNSResponderFixture::start() {
    if (::pipe2(wakeFD_, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return false;
    }
    // The UDP port is chosen by the system; the TCP listener must get the same number.
    for (int attempt = 0; attempt < 20; ++attempt) {
        udpFD_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopbackAddress(0);
        socklen_t len = sizeof a;
        if (udpFD_ < 0 || ::bind(udpFD_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::getsockname(udpFD_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            ADD_FAILURE() << "UDP bind failed";
            return false;
        }
        // getsockname has replaced the 0 in a with the real port. If that is 40001 and TCP 40001
        // is taken, both sockets are closed and the next attempt gets a new number.
        port_ = ntohs(a.sin_port);
        tcpFD_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(tcpFD_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in t = loopbackAddress(port_);
        if (::bind(tcpFD_, reinterpret_cast<sockaddr *>(&t), sizeof t) == 0 && ::listen(tcpFD_, 128) == 0) {
            udpThread_ = std::thread([this] { serveUDP(); });
            tcpThread_ = std::thread([this] { serveTCP(); });
            return true;
        }
        ::close(tcpFD_);
        ::close(udpFD_);
        // Back to -1 so that stop() does not close numbers which may by then belong to other
        // descriptors.
        tcpFD_ = udpFD_ = -1;
    }
    ADD_FAILURE() << "no port free for both UDP and TCP";
    port_ = 0;
    return false;
}

void DNSResponderFixture::stop() {
    // Only the first call does the work. Nothing resets stopping_, so a fixture can serve only
    // once.
    if (stopping_.exchange(true)) return;
    if (wakeFD_[1] >= 0) {
        // Neither loop reads this byte, so the pipe stays readable and one write wakes both the
        // UDP and the TCP thread.
        std::uint8_t b = 0;
        (void)!::write(wakeFD_[1], &b, 1);
    }
    if (udpThread_.joinable()) udpThread_.join();
    if (tcpThread_.joinable()) tcpThread_.join();
    // This comes after the accept thread has ended, so no new connection can slip in behind the
    // shutdown.
    dropConnections();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // The threads are joined outside the lock because serveConnection takes mutex_ on its way
        // out; joining under it would deadlock.
        threads.swap(connectionThreads_);
    }
    for (auto &t : threads) t.join();
    for (int *fd : {&udpFD_, &tcpFD_, &wakeFD_[0], &wakeFD_[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void DNSResponderFixture::dropConnections() {
    std::lock_guard lock(mutex_);
    // shutdown wakes the connection's thread, which closes the descriptor itself.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
}

std::vector<std::uint16_t> DNSResponderFixture::udpSourcePorts() {
    std::lock_guard lock(mutex_);
    return udpSourcePorts_;
}

void DNSResponderFixture::serveUDP() {
    std::vector<std::uint8_t> buffer(65535);
    for (;;) {
        // revents starts at 0, so after an interrupted poll neither descriptor looks ready and the
        // loop simply polls again.
        pollfd p[2] = {{udpFD_, POLLIN, 0}, {wakeFD_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
        if (stopping_ || (p[1].revents & POLLIN)) return;
        if (!(p[0].revents & POLLIN)) continue;
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(udpFD_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0) continue;
        {
            // Port and count are recorded before the reply is sent, so a client that has its
            // answer finds its query already included.
            std::lock_guard lock(mutex_);
            udpSourcePorts_.push_back(ntohs(from.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&from)->sin6_port
                                                                       : reinterpret_cast<sockaddr_in *>(&from)->sin_port));
        }
        ++udpQueries_;
        DNSResponderReply reply = handler_(foundation::Data(buffer.begin(), buffer.begin() + n), false);
        pause(reply.delay);
        if (reply.message)
            ::sendto(udpFD_, reply.message->data(), reply.message->size(), 0, reinterpret_cast<sockaddr *>(&from), len);
    }
}

void DNSResponderFixture::serveTCP() {
    for (;;) {
        pollfd p[2] = {{tcpFD_, POLLIN, 0}, {wakeFD_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
        if (stopping_ || (p[1].revents & POLLIN)) return;
        if (!(p[0].revents & POLLIN)) continue;
        int fd = ::accept4(tcpFD_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++tcpConnections_;
        // Held until the thread is stored too: a connection that ends at once must wait here
        // before it can remove fd from the list.
        std::lock_guard lock(mutex_);
        connections_.push_back(fd);
        connectionThreads_.emplace_back([this, fd] { serveConnection(fd); });
    }
}

void DNSResponderFixture::serveConnection(int fd) {
    for (;;) {
        std::uint8_t prefix[2];
        if (!readExact(fd, prefix, 2)) break;
        // The length prefix is big-endian: bytes 01 2C give 256 + 44 = 300.
        size_t length = size_t(prefix[0]) << 8 | prefix[1];
        foundation::Data query(length);
        if (!readExact(fd, query.data(), length)) break;
        ++tcpQueries_;
        DNSResponderReply reply = handler_(query, true);
        pause(reply.delay);
        if (!reply.message) break;
        std::uint8_t out[2] = {std::uint8_t(reply.message->size() >> 8), std::uint8_t(reply.message->size() & 0xFF)};
        if (!writeAll(fd, out, 2) || !writeAll(fd, reply.message->data(), reply.message->size())) break;
    }
    // Removal and close share one lock, so dropConnections() cannot shut down a descriptor number
    // that has been closed and reused.
    std::lock_guard lock(mutex_);
    std::erase(connections_, fd);
    ::close(fd);
}

}  // namespace testsupport

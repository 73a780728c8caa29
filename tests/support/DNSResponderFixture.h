#pragma once
// A scripted DNS server inside the test process: UDP and TCP (2-byte length framing) on the
// same free 127.0.0.1 port, answering each query through a handler the test supplies. For the
// cases a real server will not produce on request: truncated replies, REFUSED, wrong IDs, TTL 0,
// compression loops, HTTPS records, silence.
//
//     testsupport::DNSResponderFixture dns([](const foundation::Data &q, bool tcp) {
//         return testsupport::DNSResponderReply{testsupport::dnsReply(q, 0, {testsupport::aRecord("1.2.3.4")})};
//     });
//     ASSERT_TRUE(dns.start());
//
// TCP connections stay open for further queries until the client closes them (or stop()).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/foundation/Value.h"

namespace testsupport {

// What the responder does with one query.
struct DNSResponderReply {
    // The bytes to send; nothing sends nothing (UDP) or closes the connection (TCP).
    std::optional<foundation::Data> message;
    // Seconds to wait before sending (or closing).
    double delay = 0;
};

class DNSResponderFixture {
public:
    // handler(query, overTCP) decides each reply; it runs on the responder's threads.
    using Handler = std::function<DNSResponderReply(const foundation::Data &query, bool overTCP)>;

    explicit DNSResponderFixture(Handler handler);
    ~DNSResponderFixture();
    DNSResponderFixture(const DNSResponderFixture &) = delete;
    DNSResponderFixture &operator=(const DNSResponderFixture &) = delete;

    // Binds UDP and TCP on one free port and starts serving; false (test failed) otherwise.
    bool start();
    // Stops serving and closes every connection (also done by the destructor).
    void stop();
    // Closes the TCP connections that are open now, as a restarted server would.
    void dropConnections();
    std::uint16_t port() const { return port_; }

    // Queries received over UDP and over TCP so far.
    int udpQueries() const { return udpQueries_.load(); }
    int tcpQueries() const { return tcpQueries_.load(); }
    // TCP connections accepted so far.
    int tcpConnections() const { return tcpConnections_.load(); }
    // The source port of each UDP query so far, in order.
    std::vector<std::uint16_t> udpSourcePorts();

private:
    void serveUDP();
    void serveTCP();
    void serveConnection(int fd);

    Handler handler_;
    std::uint16_t port_ = 0;
    int udpFD_ = -1;
    int tcpFD_ = -1;
    int wakeFD_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::atomic<int> udpQueries_{0};
    std::atomic<int> tcpQueries_{0};
    std::atomic<int> tcpConnections_{0};
    std::thread udpThread_;
    std::thread tcpThread_;
    std::mutex mutex_;
    std::vector<int> connections_;
    std::vector<std::uint16_t> udpSourcePorts_;
    std::vector<std::thread> connectionThreads_;
};

}  // namespace testsupport

// The transparent proxy provider with real SOCKS5 servers (microsocks, danted) and a real owner
// process: relayed flows and their events, failover with the failure cooldown, stop with live
// relays, and the loss of the owner.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <poll.h>
#include <thread>

#include "ProviderTestSupport.h"
#include "extension/QMSProxyFailureCooldown.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "support/SOCKSServerFixture.h"
#include "support/StunnelFixture.h"
#include "support/TinyproxyFixture.h"

namespace {

using namespace exttest;

// A SOCKS5 server that answers the greeting at once and holds its reply to the connect request
// until released; the connection then stays open until the client closes it.
class HeldSOCKSServer {
public:
    // The port is bound before the thread starts, so port() can be read as soon as the constructor
    // returns, and a client that connects before accept() runs waits in the listen queue.
    HeldSOCKSServer() {
        listener_ = listenLoopback(&port_);
        thread_ = std::thread([this] { run(); });
    }
    // Both flags must be set before the join: the wait for the release in run() checks only
    // released_, so a test that ends early without calling release() would otherwise hang here.
    // The listener is closed after the join so that the thread never polls a closed descriptor.
    ~HeldSOCKSServer() {
        released_ = true;
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    bool requestSeen() const { return requestSeen_; }
    void release() { released_ = true; }

private:
    // The 50 ms limit lets the loops in run() look at stopping_ again. poll() also reports
    // hang-ups and errors here, so true can mean that the next recv() returns 0 or -1 instead of
    // data.
    bool readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 50) == 1;
    }
    // Serves a single connection, then ends. Each handshake message is taken to arrive in one
    // recv(), which holds for the few bytes a client sends over loopback.
    void run() {
        while (!stopping_ && !readable(listener_)) {}
        if (stopping_) return;
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        char buffer[512];
        while (!stopping_ && !readable(fd)) {}
        // The answer is version 5 and method 0, no authentication. Its length is given as 2
        // because the second byte is a NUL. MSG_NOSIGNAL keeps a client that has already gone from
        // killing the test process with SIGPIPE.
        if (::recv(fd, buffer, sizeof buffer, 0) > 0 && ::send(fd, "\x05\x00", 2, MSG_NOSIGNAL) == 2) {
            while (!stopping_ && !readable(fd)) {}
            if (::recv(fd, buffer, sizeof buffer, 0) > 0) {
                // Set after the connect request is read and before the reply, so a test that sees
                // it knows the client is now waiting for the answer.
                requestSeen_ = true;
                while (!released_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                const char reply[10] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 9};
                ::send(fd, reply, sizeof reply, MSG_NOSIGNAL);
                // Discards whatever the client sends and leaves only at end of stream, on an error
                // or when the server is being destroyed, so the proxy side never ends the
                // connection first.
                while (!stopping_ && !(readable(fd) && ::recv(fd, buffer, sizeof buffer, 0) <= 0)) {}
            }
        }
        ::close(fd);
    }

    std::uint16_t port_ = 0;
    int listener_ = -1;
    // Atomic because the test thread and the server thread share them without a lock.
    std::atomic<bool> requestSeen_{false}, released_{false}, stopping_{false};
    std::thread thread_;
};

class TransparentProxyProviderPeerTest : public ProviderTestBase {
protected:
    // Reads exactly n bytes (or what came before end of stream or timeout).
    static std::string readBytes(int fd, size_t n, int timeoutMs = 10000) {
        std::string out;
        while (out.size() < n) {
            // The timeout applies to each wait, not to the whole call, so a slow but steady stream
            // can take longer than timeoutMs in total.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) break;
            char buf[65536];
            // The cap keeps bytes after the first n in the socket for the next reader. With n =
            // 300000 and four full reads of 65536, the fifth asks for only 37856.
            ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
            if (r <= 0) break;
            out.append(buf, size_t(r));
        }
        return out;
    }
    // A reset counts as the end as well as an orderly close. A pending data byte is consumed and
    // gives false, so callers must first read everything they expect.
    static bool seesEndOfStream(int fd, int timeoutMs = 5000) {
        pollfd p{fd, POLLIN, 0};
        char c;
        return ::poll(&p, 1, timeoutMs) == 1 && ::recv(fd, &c, 1, 0) <= 0;
    }
};

TEST_F(TransparentProxyProviderPeerTest, FlowThroughMicrosocksWithHalfCloseAndItsEvents) {
    testsupport::MicrosocksFixture socks;
    ASSERT_TRUE(socks.start());
    EchoServer echo;
    ASSERT_FALSE(startProvider(document(Array{Value(socksProxy("p1", socks.port()))}, {"p1"})));

    auto flow = offer("127.0.0.1", echo.port());
    ASSERT_TRUE(flow.accepted);
    std::string payload(300000, 'z');
    // The whole payload is sent before any of the echo is read, so the relay has to carry data in
    // both directions while this side is not yet reading.
    ASSERT_EQ(::send(flow.peerFd, payload.data(), payload.size(), 0), ssize_t(payload.size()));
    EXPECT_EQ(readBytes(flow.peerFd, payload.size()).size(), payload.size());
    // The application half-closes; the echo server then closes, and the relay ends.
    ::shutdown(flow.peerFd, SHUT_WR);
    EXPECT_TRUE(seesEndOfStream(flow.peerFd));
    auto events = eventsUntil("closed");
    ASSERT_EQ(types(events), (std::vector<std::string>{"decision", "connected", "closed"}));
    EXPECT_EQ(events[0].string("action"), "PROXY");
    EXPECT_EQ(events[0].string("proxy"), "p1 name");
    EXPECT_EQ(events[0].integer("onDemand"), 0);
    EXPECT_EQ(events[1].string("proxyID"), "p1");
    const Dictionary &closed = events[2];
    // The echo server returns every byte, so both counters must be exactly 300000; SOCKS handshake
    // bytes counted as traffic would break the equality.
    EXPECT_EQ(closed.integer("bytesUp"), std::int64_t(payload.size()));
    EXPECT_EQ(closed.integer("bytesDown"), std::int64_t(payload.size()));
    EXPECT_EQ(closed.string("errorDomain"), "");
    EXPECT_EQ(closed.integer("errorCode"), 0);
    EXPECT_EQ(closed.string("flowID"), events[0].string("flowID"));
    // Polled instead of checked once, because the closed event may be seen before the bridge has
    // left the list.
    EXPECT_TRUE(netext::waitUntil([&] { return provider_->bridges().empty(); }, 5));
    ::close(flow.peerFd);
}

TEST_F(TransparentProxyProviderPeerTest, StopEndsEveryRelayWithExactlyOneClosedEvent) {
    testsupport::MicrosocksFixture socks;
    ASSERT_TRUE(socks.start());
    EchoServer echo;
    ASSERT_FALSE(startProvider(document(Array{Value(socksProxy("p1", socks.port()))}, {"p1"})));
    std::vector<int> peers;
    for (int i = 0; i < 5; ++i) {
        auto flow = offer("127.0.0.1", echo.port());
        ASSERT_TRUE(flow.accepted);
        // The round trip proves that the relay is up before the next flow is offered; without it
        // the count of five bridges below could be taken while some flows were still connecting.
        EXPECT_EQ(roundTrip(flow.peerFd, "hello " + std::to_string(i)), "hello " + std::to_string(i));
        peers.push_back(flow.peerFd);
    }
    ASSERT_EQ(provider_->bridges().size(), 5u);
    EXPECT_EQ(provider_->monitoredFlowSnapshot().size(), 5u);
    ASSERT_TRUE(host_->stop());
    auto events = takeEvents();
    // The key is the flow ID followed by the event type. A flow that reported both closed and
    // failed would make two entries, six in all instead of five, while a repeated closed would
    // raise its count to 2.
    std::map<std::string, int> closedPerFlow;
    for (auto &e : events)
        if (e.string("type") == "closed" || e.string("type") == "failed") ++closedPerFlow[e.string("flowID") + e.string("type")];
    EXPECT_EQ(closedPerFlow.size(), 5u);
    for (auto &[flow, count] : closedPerFlow) {
        EXPECT_EQ(count, 1) << flow;
        EXPECT_NE(flow.find("closed"), std::string::npos);
    }
    EXPECT_TRUE(provider_->bridges().empty());
    EXPECT_EQ(QMSMonitoredFlowSnapshot({}).size(), 0u);
    for (int fd : peers) {
        // roundTrip() has already read each echo, so the next thing on the socket can only be the
        // end of the stream.
        EXPECT_TRUE(seesEndOfStream(fd));
        ::close(fd);
    }
}

TEST_F(TransparentProxyProviderPeerTest, FailoverFromADeadMicrosocksToDantedWithTheCooldown) {
    testsupport::MicrosocksFixture dead;
    ASSERT_TRUE(dead.start());
    dead.stop();  // its port now refuses connections
    testsupport::DantedFixture danted;
    ASSERT_TRUE(danted.start());
    EchoServer echo;
    // The dead proxy is listed first, so the flow has to fail on it before danted gets its turn.
    Dictionary settings = document(Array{Value(socksProxy("down", dead.port())), Value(socksProxy("up", danted.port()))},
                                   {"down", "up"}, "PROXY", 5);
    ASSERT_FALSE(startProvider(settings));

    auto first = offer("127.0.0.1", echo.port());
    ASSERT_TRUE(first.accepted);
    EXPECT_EQ(roundTrip(first.peerFd, "via danted"), "via danted");
    auto events = eventsUntil("connected");
    ASSERT_EQ(types(events), (std::vector<std::string>{"decision", "failover", "connected"}));
    EXPECT_EQ(events[1].string("proxy"), "down name");
    EXPECT_EQ(events[1].string("nextProxy"), "up name");
    EXPECT_EQ(events[1].string("nextProxyID"), "up");
    EXPECT_EQ(events[1].string("reason"), "proxy_connect_failed");
    // The code stays 0 because the connection was refused before any SOCKS reply could arrive.
    EXPECT_EQ(events[1].integer("socksReplyCode"), 0);
    EXPECT_EQ(events[2].string("proxyID"), "up");
    EXPECT_TRUE(QMSProxyInFailureCooldown("down"));

    // The next flow skips the proxy in its cooldown without trying it.
    auto second = offer("127.0.0.1", echo.port());
    EXPECT_EQ(roundTrip(second.peerFd, "again"), "again");
    events = eventsUntil("connected");
    // The exact list works because the earlier eventsUntil() call already took the first flow's
    // events. The failover event is still reported for a skipped proxy, and only its reason tells
    // the two cases apart.
    ASSERT_EQ(types(events), (std::vector<std::string>{"decision", "failover", "connected"}));
    EXPECT_EQ(events[1].string("reason"), "proxy_recent_failure");

    // As the only candidate it is still tried, and the flow fails with one failed event.
    host_->stop();
    // Both flows are still open, so stopping gives one closed event for each. Taking them here
    // also keeps them out of the exact comparison for the next provider.
    EXPECT_EQ(types(takeEvents()), (std::vector<std::string>{"closed", "closed"}));
    ASSERT_FALSE(startProvider(document(Array{Value(socksProxy("down", dead.port()))}, {"down"})));
    auto alone = offer("127.0.0.1", echo.port());
    EXPECT_TRUE(seesEndOfStream(alone.peerFd));
    events = eventsUntil("failed");
    ASSERT_EQ(types(events), (std::vector<std::string>{"decision", "failed"}));
    // The reason is proxy_connect_failed and not proxy_recent_failure, which shows that a
    // connection was really attempted.
    EXPECT_EQ(events[1].string("reason"), "proxy_connect_failed");
    EXPECT_EQ(events[1].string("proxyID"), "down");
    EXPECT_TRUE(events[1].contains("durationMs"));
    for (int fd : {first.peerFd, second.peerFd, alone.peerFd}) ::close(fd);
}

// The provider relays a flow through an HTTPS proxy (stunnel in front of tinyproxy), certificate
// checked against the CA the test trusts.
TEST_F(TransparentProxyProviderPeerTest, FlowThroughAnHTTPSProxy) {
    testsupport::TestCertificateAuthority ca;
    ASSERT_TRUE(ca.valid());
    auto cert = ca.issue("proxy.test", {"proxy.test"}, {"127.0.0.1"});
    ASSERT_TRUE(cert);
    testsupport::TinyproxyFixture tinyproxy;
    ASSERT_TRUE(tinyproxy.start());
    // Needs the port of the running tinyproxy, which is why that one starts first: the provider
    // speaks TLS to stunnel, and stunnel passes the plain CONNECT on.
    testsupport::StunnelFixture stunnel(*cert, tinyproxy.port());
    ASSERT_TRUE(stunnel.start());
    // The CA has to be trusted before the flow connects and until the test ends.
    testsupport::CAFileScope trust(ca.caFile());
    EchoServer echo;
    Dictionary https{{"id", "h1"}, {"name", "h1 name"}, {"host", "127.0.0.1"}, {"port", int(stunnel.port())}, {"type", "HTTPS"}};
    ASSERT_FALSE(startProvider(document(Array{Value(https)}, {"h1"})));

    auto flow = offer("127.0.0.1", echo.port());
    ASSERT_TRUE(flow.accepted);
    EXPECT_EQ(roundTrip(flow.peerFd, "through TLS and CONNECT", 15000), "through TLS and CONNECT")
        << tinyproxy.log() << stunnel.log();
    ::shutdown(flow.peerFd, SHUT_WR);
    EXPECT_TRUE(seesEndOfStream(flow.peerFd, 10000));
    auto events = eventsUntil("closed");
    ASSERT_EQ(types(events), (std::vector<std::string>{"decision", "connected", "closed"}));
    EXPECT_EQ(events[1].string("proxyID"), "h1");
    // "through TLS and CONNECT" is 23 bytes; the CONNECT request and the TLS overhead are not
    // counted.
    EXPECT_EQ(events[2].integer("bytesUp"), 23);
    ::close(flow.peerFd);
}

// A proxy that takes the connection but never answers holds the flow only until its candidate
// deadline (the rule's failover time-out); the flow then fails over with "proxy_connect_timeout".
TEST_F(TransparentProxyProviderPeerTest, AProxyThatNeverAnswersTimesOutAtItsDeadlineAndFailsOver) {
    std::uint16_t silentPort = 0;
    const int silent = listenLoopback(&silentPort);  // accepts in the kernel, never replies
    ASSERT_GE(silent, 0);
    testsupport::MicrosocksFixture socks;
    ASSERT_TRUE(socks.start());
    EchoServer echo;
    ASSERT_FALSE(startProvider(document(Array{Value(socksProxy("silent", silentPort)), Value(socksProxy("up", socks.port()))},
                                        {"silent", "up"}, "PROXY", 3)));
    auto flow = offer("127.0.0.1", echo.port());
    ASSERT_TRUE(flow.accepted);
    // The echo can come only after the silent proxy's deadline has passed, hence the longer limit
    // of 15000 ms.
    EXPECT_EQ(roundTrip(flow.peerFd, "after the deadline", 15000), "after the deadline");
    auto events = eventsUntil("connected", 20);
    ASSERT_EQ(types(events), (std::vector<std::string>{"decision", "failover", "connected"}));
    EXPECT_EQ(events[1].string("proxy"), "silent name");
    // A timeout and not a failed connect: the kernel completes the TCP connection from the listen
    // queue, and what runs out is the wait for the SOCKS answer.
    EXPECT_EQ(events[1].string("reason"), "proxy_connect_timeout");
    EXPECT_EQ(events[2].string("proxyID"), "up");
    ::close(flow.peerFd);
    ::close(silent);
}

TEST_F(TransparentProxyProviderPeerTest, ATargetTheProxyRejectsFailsWithItsReplyCodeAndNoCooldown) {
    testsupport::DantedFixture danted;
    ASSERT_TRUE(danted.start());
    std::uint16_t closedPort = testsupport::freeTCPPort();  // nothing listens: danted answers a failure code
    ASSERT_FALSE(startProvider(document(Array{Value(socksProxy("p1", danted.port()))}, {"p1"})));
    auto flow = offer("127.0.0.1", closedPort);
    EXPECT_TRUE(seesEndOfStream(flow.peerFd));
    auto events = eventsUntil("failed");
    ASSERT_EQ(types(events), (std::vector<std::string>{"decision", "failed"}));
    EXPECT_EQ(events[1].string("reason"), "socks_target_rejected");
    // Any nonzero code will do, since what matters is that the proxy's own answer is passed on.
    EXPECT_NE(events[1].integer("socksReplyCode"), 0);
    // The proxy answered and is working; a cooldown here would let one bad target push flows for
    // other targets away from it.
    EXPECT_FALSE(QMSProxyInFailureCooldown("p1"));
    ::close(flow.peerFd);
}

// The proxy is running and reachable, so the pause alone can explain the failure, and the event
// list has no connected entry.
TEST_F(TransparentProxyProviderPeerTest, APausedProxyIsNotUsed) {
    testsupport::MicrosocksFixture socks;
    ASSERT_TRUE(socks.start());
    Dictionary paused = socksProxy("p1", socks.port());
    paused.set("trafficPaused", true);
    ASSERT_FALSE(startProvider(document(Array{Value(paused)}, {"p1"})));
    auto flow = offer("127.0.0.1", 9);
    EXPECT_TRUE(seesEndOfStream(flow.peerFd));
    auto events = eventsUntil("failed");
    ASSERT_EQ(types(events), (std::vector<std::string>{"decision", "failed"}));
    EXPECT_EQ(events[1].string("reason"), "proxy_traffic_paused");
    ::close(flow.peerFd);
}

// A linked proxy whose SSH connection is down: the flow asks for the on-demand start, waits, and
// once the forward listens it connects again and relays.
TEST_F(TransparentProxyProviderPeerTest, AfterTheOnDemandWaitTheFlowConnectsAgainAndRelays) {
    // The port is picked before anything listens on it, so the configuration can name it while the
    // first connection attempt still finds no server.
    const std::uint16_t port = testsupport::freeTCPPort();
    Dictionary linked = socksProxy("ssh-socks:U1", port);
    linked.set("sourceUUID", "U1");
    linked.set("autoConnect", true);
    EchoServer echo;
    ASSERT_FALSE(startProvider(document(Array{Value(linked)}, {"ssh-socks:U1"})));
    auto flow = offer("127.0.0.1", echo.port());
    ASSERT_TRUE(flow.accepted);
    std::vector<std::string> requested;
    // Taking the IDs removes them from the pending list, so they are collected across polls. The
    // comparison below then also fails if one batch names the proxy twice.
    ASSERT_TRUE(netext::waitUntil([&] {
        for (auto &id : QMSTakePendingAutoConnectProxyIDs()) requested.push_back(id);
        return !requested.empty();
    }, 5));
    EXPECT_EQ(requested, std::vector<std::string>{"ssh-socks:U1"});

    // The application starts the connection: its forward comes up on the proxy's port.
    testsupport::MicrosocksFixture socks;
    socks.usePort(port);
    ASSERT_TRUE(socks.start());
    EXPECT_EQ(roundTrip(flow.peerFd, "after the wait", 10000), "after the wait");
    auto events = eventsUntil("connected");
    // The failed first attempt leaves no trace in the events: waiting for the on-demand start is
    // neither a failover nor a failure.
    ASSERT_EQ(types(events), (std::vector<std::string>{"decision", "connected"}));
    EXPECT_EQ(events[1].string("proxyID"), "ssh-socks:U1");
    ::close(flow.peerFd);
}

// The proxy is paused after the flow's proxy connection succeeded and before the flow was
// registered as a relay: the registration is refused and the flow ends as paused, once.
TEST_F(TransparentProxyProviderPeerTest, AProxyPausedBetweenConnectAndRegistrationEndsTheFlow) {
    HeldSOCKSServer held;
    Dictionary proxy = socksProxy("p1", held.port());
    ASSERT_FALSE(startProvider(document(Array{Value(proxy)}, {"p1"})));
    auto flow = offer("127.0.0.1", 9);
    ASSERT_TRUE(flow.accepted);
    // From here the provider is waiting for the SOCKS reply, so the pause below is sure to land
    // before the connection succeeds.
    ASSERT_TRUE(netext::waitUntil([&] { return held.requestSeen(); }, 10));

    proxy.set("trafficPaused", true);
    // The whole configuration is sent again under the same proxy ID; only trafficPaused differs.
    Dictionary configure{{"command", "configure"}, {"configuration", document(Array{Value(proxy)}, {"p1"})},
                         {"proxyPasswords", Dictionary{}}, {"refreshEpoch", 1}, {"refreshRevision", 1}};
    auto reply = host_->sendMessage(*foundation::writePropertyList(Value(configure), foundation::PropertyListFormat::Binary));
    ASSERT_TRUE(reply && *reply);
    auto decoded = foundation::readPropertyList(**reply);
    ASSERT_TRUE(decoded && decoded->asDictionary());
    // The pause must be acknowledged before release(). In the other order the flow could be
    // registered as a relay first, and the test would exercise a different path.
    EXPECT_TRUE(decoded->asDictionary()->boolean("ok"));
    held.release();

    EXPECT_TRUE(seesEndOfStream(flow.peerFd));
    auto events = eventsUntil("failed");
    // The SOCKS connect did succeed, so connected is reported, and the refused registration then
    // ends the flow with failed instead of closed.
    ASSERT_EQ(types(events), (std::vector<std::string>{"decision", "connected", "failed"}));
    EXPECT_EQ(events[2].string("reason"), "proxy_traffic_paused");
    EXPECT_TRUE(provider_->bridges().empty());
    // The condition is never true, so the main run loop turns for the full 0.3 s and gives a late
    // second end event time to show up.
    foundation::RunLoop::main().runUntil([] { return false; }, 0.3);
    EXPECT_TRUE(takeEvents().empty()) << "no second end event";
    ::close(flow.peerFd);
}

// Loses the owner by killing its process, then checks that the provider notices, that the host is
// cancelled in time and that nothing of the owner's configuration stays in force.
TEST_F(TransparentProxyProviderPeerTest, KilledOwnerProcessCancelsTheProvider) {
    auto owner = startOwnerProcess(groupContainer());
    ASSERT_GT(owner->pid, 0);
    ASSERT_FALSE(owner->endpoint.empty());
    // No flow is offered in this test, so the proxy on port 1 is never contacted.
    makeProvider(document(Array{Value(socksProxy("p1", 1))}, {"p1"}), owner->endpoint);
    ASSERT_FALSE(host_->start(Dictionary{{"preferProtocolConfiguration", true}}, 10));
    ASSERT_TRUE(provider_->isAcceptingFlows());

    owner->kill();
    auto killedAt = std::chrono::steady_clock::now();
    // The waits of 10 s and 5 s are longer than the limits checked below, so a somewhat late
    // cancel fails with the measured time instead of a bare timeout.
    ASSERT_TRUE(netext::waitUntil([&] { return provider_->isOwnerLost(); }, 10));
    auto lostAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(netext::waitUntil([&] { return host_->wasCancelled(); }, 5));
    auto cancelledAt = std::chrono::steady_clock::now();
    EXPECT_LE(std::chrono::duration<double>(cancelledAt - lostAt).count(), 2.0);
    EXPECT_LE(std::chrono::duration<double>(cancelledAt - killedAt).count(), 5.0) << "detection within two ticks, then 2 s";
    EXPECT_FALSE(provider_->isAcceptingFlows());
    EXPECT_FALSE(QMSAuthenticatedOwnerConfiguration());
    EXPECT_FALSE(host_->networkSettings());
}

}  // namespace

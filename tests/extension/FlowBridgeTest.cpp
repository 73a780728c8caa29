// The TCP relay between a flow and a proxy socket, with socket pairs standing in for both ends.

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

#include "ExtensionTestHelpers.h"
#include "extension/QMSFlowEvents.h"
#include "extension/QMSProxyFlowBridge.h"
#include "platform/netext/InProcessHost.h"

namespace {

using foundation::Dictionary;
using namespace exttest;

// Reads until end of stream or error within timeout; the text read and how it ended.
struct ReadResult {
    std::string bytes;
    bool eof = false;
    int error = 0;
};
ReadResult readToEnd(int fd, int timeoutMs = 5000) {
    ReadResult r;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return r;
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return r.eof = true, r;
        if (n < 0) return r.error = errno, r;
        r.bytes.append(buf, size_t(n));
    }
}

class FlowBridgeTest : public ::testing::Test {
protected:
    void SetUp() override { QMSTakePendingFlowEvents(SIZE_MAX); }
    void TearDown() override {
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }

    // A bridge between a flow (the application's end in appFd) and a proxy socket (the proxy's
    // end in proxyFd). With tcpFlow the flow runs on a loopback TCP connection, so that the
    // application can reset it.
    void make(bool tcpFlow = false) {
        int flowFd = -1;
        if (tcpFlow) {
            std::uint16_t port = 0;
            int listener = listenLoopback(&port);
            appFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::connect(appFd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
            flowFd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            ::close(listener);
        } else {
            int pair[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            appFd = pair[0];
            flowFd = pair[1];
        }
        int proxyPair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, proxyPair), 0);
        proxyFd = proxyPair[0];
        fds_ = {appFd, proxyFd};
        netext::FlowMetadata metadata;
        metadata.sourceAppSigningIdentifier = "com.example.app";
        flow = netext::AppProxyTCPFlow::make(flowFd, netext::Endpoint::host("example.com", "443"), metadata);
        bridge = QMSProxyFlowBridge::make(flow, proxyPair[1]);
        bridge->setMonitorFlowID("ABCDEF12-345");
        bridge->setProxyID("p1");
        bridge->setOnFinish([this](QMSProxyFlowBridge &b) {
            std::lock_guard lock(m);
            finishes.push_back(b.terminalError());
        });
    }
    size_t finishCount() {
        std::lock_guard lock(m);
        return finishes.size();
    }
    bool waitFinished() { return netext::waitUntil([&] { return finishCount() > 0; }, 5); }

    int appFd = -1;
    int proxyFd = -1;
    std::shared_ptr<netext::AppProxyTCPFlow> flow;
    std::shared_ptr<QMSProxyFlowBridge> bridge;
    std::mutex m;
    std::vector<std::optional<foundation::Error>> finishes;
    std::vector<int> fds_;
};

TEST_F(FlowBridgeTest, ApplicationHalfCloseThenResponseThenProxyCloseEndsOrdinarily) {
    make();
    bridge->start();
    ASSERT_EQ(::send(appFd, "request", 7, 0), 7);
    ASSERT_EQ(::shutdown(appFd, SHUT_WR), 0);
    ReadResult atProxy = readToEnd(proxyFd);
    EXPECT_EQ(atProxy.bytes, "request");
    EXPECT_TRUE(atProxy.eof) << "the application's half-close reaches the proxy";
    EXPECT_EQ(finishCount(), 0u);

    std::string response(200000, 'r');
    ASSERT_EQ(::send(proxyFd, response.data(), response.size(), 0), ssize_t(response.size()));
    ::shutdown(proxyFd, SHUT_WR);
    ReadResult atApp = readToEnd(appFd);
    EXPECT_EQ(atApp.bytes.size(), response.size());
    EXPECT_TRUE(atApp.eof);
    ASSERT_TRUE(waitFinished());
    EXPECT_FALSE(finishes[0].has_value());
    EXPECT_EQ(bridge->bytesUp(), 7u);
    EXPECT_EQ(bridge->bytesDown(), response.size());
    EXPECT_GT(bridge->lastTrafficAtMs(), 0);
    EXPECT_EQ(bridge->socketFD(), -1);
    EXPECT_EQ(bridge->copySocket(), -1);
}

TEST_F(FlowBridgeTest, ProxyHalfCloseFirstStillCarriesTheApplicationsBytes) {
    make();
    bridge->start();
    ASSERT_EQ(::send(proxyFd, "banner", 6, 0), 6);
    ::shutdown(proxyFd, SHUT_WR);
    ReadResult atApp = readToEnd(appFd);
    EXPECT_EQ(atApp.bytes, "banner");
    EXPECT_TRUE(atApp.eof);
    EXPECT_EQ(finishCount(), 0u);
    ASSERT_EQ(::send(appFd, "late", 4, 0), 4);
    ::shutdown(appFd, SHUT_WR);
    ReadResult atProxy = readToEnd(proxyFd);
    EXPECT_EQ(atProxy.bytes, "late");
    ASSERT_TRUE(waitFinished());
    EXPECT_FALSE(finishes[0].has_value());
}

TEST_F(FlowBridgeTest, FinishRunsOnceAndClosesBothEnds) {
    make();
    bridge->start();
    ASSERT_EQ(::send(appFd, "x", 1, 0), 1);
    ASSERT_TRUE(netext::waitUntil([&] { return bridge->bytesUp() == 1; }, 5));
    bridge->finishWithError(std::nullopt);
    bridge->finishWithError(foundation::Error::posix(EIO));
    EXPECT_EQ(finishCount(), 1u);
    EXPECT_FALSE(bridge->terminalError());
    EXPECT_TRUE(bridge->isStopped());
    EXPECT_TRUE(readToEnd(appFd).eof);
    ReadResult atProxy = readToEnd(proxyFd);
    EXPECT_EQ(atProxy.bytes, "x");
    EXPECT_TRUE(atProxy.eof);
}

TEST_F(FlowBridgeTest, ResetsOfTheApplicationBeforeAndAfterData) {
    for (bool afterData : {false, true}) {
        SCOPED_TRACE(afterData ? "after data" : "before data");
        finishes.clear();
        make(true);
        bridge->start();
        if (afterData) {
            ASSERT_EQ(::send(appFd, "ping", 4, 0), 4);
        }
        ASSERT_TRUE(netext::waitUntil([&] { return !afterData || bridge->bytesUp() == 4; }, 5));
        linger l{1, 0};
        ::setsockopt(appFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(appFd);
        fds_[0] = -1;
        ASSERT_TRUE(waitFinished());
        ASSERT_TRUE(finishes[0].has_value());
        EXPECT_EQ(finishes[0]->domain, netext::kAppProxyFlowErrorDomain);
        EXPECT_EQ(finishes[0]->code, netext::kAppProxyFlowErrorPeerReset);
        EXPECT_EQ(bridge->bytesUp(), afterData ? 4u : 0u);
        EXPECT_TRUE(readToEnd(proxyFd).eof);
        ::close(proxyFd);
        fds_[1] = -1;
    }
}

TEST_F(FlowBridgeTest, ProxyResetEndsWithThePOSIXError) {
    make(true);
    bridge->start();
    // A TCP proxy connection is reset by the proxy: the socket pair's closing end with unread
    // bytes gives its peer ECONNRESET, as a reset would.
    ASSERT_EQ(::send(appFd, "unread", 6, 0), 6);
    ASSERT_TRUE(netext::waitUntil([&] { return bridge->bytesUp() == 6; }, 5));
    ::close(proxyFd);
    fds_[1] = -1;
    ASSERT_TRUE(waitFinished());
    ASSERT_TRUE(finishes[0].has_value());
    EXPECT_EQ(finishes[0]->domain, foundation::kPOSIXErrorDomain);
    EXPECT_EQ(finishes[0]->code, ECONNRESET);
}

TEST_F(FlowBridgeTest, ClientHelloSplitOverTwoReadsGivesOneHostnameEvent) {
    make();
    bridge->start();
    // A minimal client hello for "split.example" (see ClientHelloTest for the layout).
    std::vector<std::uint8_t> ext{0, 0, 0, 18, 0, 16, 0, 0, 13};
    for (char c : std::string("split.example")) ext.push_back(std::uint8_t(c));
    std::vector<std::uint8_t> body{3, 3};
    body.insert(body.end(), 32, 1);
    body.insert(body.end(), {0, 0, 2, 0x13, 0x01, 1, 0, 0, std::uint8_t(ext.size())});
    body.insert(body.end(), ext.begin(), ext.end());
    std::vector<std::uint8_t> hello{22, 3, 1, 0, std::uint8_t(body.size() + 4), 1, 0, 0, std::uint8_t(body.size())};
    hello.insert(hello.end(), body.begin(), body.end());

    ASSERT_EQ(::send(appFd, hello.data(), 20, 0), 20);
    ASSERT_TRUE(netext::waitUntil([&] { return bridge->bytesUp() == 20; }, 5));
    EXPECT_EQ(QMSPendingFlowEventCount(), 0u);
    EXPECT_FALSE(bridge->isMonitorTLSInspected());
    ASSERT_EQ(::send(appFd, hello.data() + 20, hello.size() - 20, 0), ssize_t(hello.size() - 20));
    ASSERT_TRUE(netext::waitUntil([&] { return bridge->bytesUp() == hello.size(); }, 5));
    EXPECT_TRUE(bridge->isMonitorTLSInspected());
    foundation::Array events = QMSTakePendingFlowEvents(10);
    ASSERT_EQ(events.size(), 1u);
    const Dictionary &e = *events[0].asDictionary();
    EXPECT_EQ(e.string("type"), "hostname");
    EXPECT_EQ(e.string("domain"), "split.example");
    EXPECT_EQ(e.string("flowID"), "ABCDEF12-345");
    EXPECT_EQ(e.size(), 4u) << "flowID, type, timeMillis and domain only";
    // The inspected bytes went on unchanged.
    std::vector<std::uint8_t> got = drain(proxyFd);
    EXPECT_EQ(got, hello);
    bridge->finishWithError(std::nullopt);
}

TEST_F(FlowBridgeTest, PlainTextEndsTheInspectionWithTheFirstChunk) {
    make();
    bridge->start();
    ASSERT_EQ(::send(appFd, "GET / HTTP/1.1\r\n", 16, 0), 16);
    ASSERT_TRUE(netext::waitUntil([&] { return bridge->bytesUp() == 16; }, 5));
    EXPECT_TRUE(bridge->isMonitorTLSInspected());
    EXPECT_EQ(QMSPendingFlowEventCount(), 0u);
    bridge->finishWithError(std::nullopt);
}

}  // namespace

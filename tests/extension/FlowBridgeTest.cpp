// The TCP relay between a flow and a proxy socket, with socket pairs standing in for both ends.
// Every case runs on both relays: the direct one (splice between the two sockets) and the one
// through the flow's read and write calls (which TLS-tunnel relays use).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "ExtensionTestHelpers.h"
#include "extension/QMSFlowEventQueue.h"
#include "extension/QMSProxyError.h"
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

// Reads and discards n bytes (fewer on end of stream, error or timeout); the count read.
size_t drainExactly(int fd, size_t n, int timeoutMs = 5000) {
    size_t got = 0;
    std::vector<char> buf(65536);
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) break;
        ssize_t r = ::recv(fd, buf.data(), std::min(buf.size(), n - got), 0);
        if (r <= 0) break;
        got += size_t(r);
    }
    return got;
}

// A byte pattern that does not repeat within a pipe load, so that reordered or lost pieces show.
std::uint8_t patternByte(size_t i, std::uint8_t seed) { return std::uint8_t((i * 131 + (i >> 16) * 7 + seed) & 0xff); }

class FlowBridgeTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { QMSTakePendingFlowEvents(SIZE_MAX); }
    void TearDown() override {
        // A relay still running after a failed check must not report into a fixture that is gone.
        if (bridge) bridge->finishWithError(std::nullopt);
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
        bridge->setDirectAllowed(GetParam());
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

TEST_P(FlowBridgeTest, ApplicationHalfCloseThenResponseThenProxyCloseEndsOrdinarily) {
    make();
    bridge->start();
    ASSERT_EQ(::send(appFd, "request", 7, 0), 7);
    ASSERT_EQ(::shutdown(appFd, SHUT_WR), 0);
    ReadResult atProxy = readToEnd(proxyFd);
    EXPECT_EQ(atProxy.bytes, "request");
    EXPECT_TRUE(atProxy.eof) << "the application's half-close reaches the proxy";
    EXPECT_EQ(finishCount(), 0u);
    EXPECT_EQ(bridge->isDirect(), GetParam());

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

TEST_P(FlowBridgeTest, ProxyHalfCloseFirstStillCarriesTheApplicationsBytes) {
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

TEST_P(FlowBridgeTest, FinishRunsOnceAndClosesBothEnds) {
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

TEST_P(FlowBridgeTest, ResetsOfTheApplicationBeforeAndAfterData) {
    struct Case {
        const char *name;
        bool inspect;  // with a flow id, the first bytes go through the client-hello inspection
        size_t up;
        size_t down;
    };
    const Case cases[] = {
        {"before data", true, 0, 0},          {"before data, no inspection", false, 0, 0},
        {"after upload", true, 4, 0},         {"after upload, no inspection", false, 300000, 0},
        {"after download", true, 0, 300000}, {"after both", false, 70000, 500000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        finishes.clear();
        make(true);
        if (!c.inspect) bridge->setMonitorFlowID("");
        bridge->start();
        std::string up(c.up, 'u'), down(c.down, 'd');
        if (c.up > 0) {
            ASSERT_EQ(::send(appFd, up.data(), up.size(), 0), ssize_t(up.size()));
            EXPECT_EQ(drainExactly(proxyFd, c.up), c.up);
            ASSERT_TRUE(netext::waitUntil([&] { return bridge->bytesUp() == c.up; }, 5));
        }
        if (c.down > 0) {
            std::thread sender([&] { ::send(proxyFd, down.data(), down.size(), MSG_NOSIGNAL); });
            EXPECT_EQ(drainExactly(appFd, c.down), c.down);
            sender.join();
            ASSERT_TRUE(netext::waitUntil([&] { return bridge->bytesDown() == c.down; }, 5));
        }
        linger l{1, 0};
        ::setsockopt(appFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(appFd);
        fds_[0] = -1;
        ASSERT_TRUE(waitFinished());
        ASSERT_TRUE(finishes[0].has_value());
        EXPECT_EQ(finishes[0]->domain, netext::kAppProxyFlowErrorDomain);
        EXPECT_EQ(finishes[0]->code, netext::kAppProxyFlowErrorPeerReset);
        EXPECT_EQ(bridge->bytesUp(), c.up);
        EXPECT_EQ(bridge->bytesDown(), c.down);
        EXPECT_TRUE(readToEnd(proxyFd).eof);
        ::close(proxyFd);
        fds_[1] = -1;
    }
}

TEST_P(FlowBridgeTest, ProxyResetEndsWithThePOSIXError) {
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

// A proxy socket that cannot be watched for reading would stall the proxy-to-application
// direction for good: the relay ends with its error instead.
TEST_P(FlowBridgeTest, ProxySocketThatCannotBeWatchedEndsTheRelay) {
    make();
    // A watch of the same descriptor already in place makes the bridge's own watch fail.
    foundation::ReadSource other(bridge->socketFD(), foundation::DispatchQueue::serial("test.other-watch"));
    other.resume();
    bridge->start();
    ASSERT_TRUE(waitFinished());
    other.cancel();
    ASSERT_TRUE(finishes[0].has_value());
    EXPECT_EQ(finishes[0]->domain, kQMSTransparentProxyErrorDomain);
    EXPECT_EQ(finishes[0]->localizedDescription(), "Outbound socket read failed.");
}

TEST_P(FlowBridgeTest, ClientHelloSplitOverTwoReadsGivesOneHostnameEvent) {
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
    // What follows the inspected record takes the direct relay, in order after it.
    std::vector<std::uint8_t> rest(100000, 0x17);
    ASSERT_EQ(::send(appFd, rest.data(), rest.size(), 0), ssize_t(rest.size()));
    hello.insert(hello.end(), rest.begin(), rest.end());
    ASSERT_TRUE(netext::waitUntil([&] { return bridge->bytesUp() == hello.size(); }, 5));
    EXPECT_EQ(bridge->isDirect(), GetParam());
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

TEST_P(FlowBridgeTest, PlainTextEndsTheInspectionWithTheFirstChunk) {
    make();
    bridge->start();
    ASSERT_EQ(::send(appFd, "GET / HTTP/1.1\r\n", 16, 0), 16);
    ASSERT_TRUE(netext::waitUntil([&] { return bridge->bytesUp() == 16; }, 5));
    EXPECT_TRUE(bridge->isMonitorTLSInspected());
    EXPECT_EQ(QMSPendingFlowEventCount(), 0u);
    bridge->finishWithError(std::nullopt);
}

TEST_P(FlowBridgeTest, LargeTransfersBothWaysAtOnceArriveWholeAndInOrder) {
    make();
    bridge->start();
    const size_t upSize = 24u << 20, downSize = 40u << 20;
    // Each side sends its bytes, half-closes and checks what it receives, at the same time.
    auto sendAndCheck = [](int fd, size_t sendSize, std::uint8_t sendSeed, size_t expectSize, std::uint8_t expectSeed,
                           std::string *failure) {
        std::thread writer([=] {
            std::vector<std::uint8_t> chunk(100003);
            for (size_t off = 0; off < sendSize;) {
                size_t k = std::min(chunk.size(), sendSize - off);
                for (size_t i = 0; i < k; ++i) chunk[i] = patternByte(off + i, sendSeed);
                ssize_t w = ::send(fd, chunk.data(), k, MSG_NOSIGNAL);
                if (w <= 0) return;
                off += size_t(w);
            }
            ::shutdown(fd, SHUT_WR);
        });
        size_t got = 0;
        std::vector<std::uint8_t> buf(65536);
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) { *failure = "timed out"; break; }
            ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
            if (r <= 0) break;
            for (ssize_t i = 0; i < r && failure->empty(); ++i)
                if (buf[size_t(i)] != patternByte(got + size_t(i), expectSeed)) *failure = "byte " + std::to_string(got + size_t(i)) + " differs";
            got += size_t(r);
        }
        if (failure->empty() && got != expectSize) *failure = "received " + std::to_string(got);
        writer.join();
    };
    std::string appFailure, proxyFailure;
    // The first application byte is not a TLS handshake, so the inspection ends with it.
    std::thread app([&] { sendAndCheck(appFd, upSize, 1, downSize, 2, &appFailure); });
    sendAndCheck(proxyFd, downSize, 2, upSize, 1, &proxyFailure);
    app.join();
    EXPECT_EQ(appFailure, "");
    EXPECT_EQ(proxyFailure, "");
    ASSERT_TRUE(waitFinished());
    EXPECT_FALSE(finishes[0].has_value());
    EXPECT_EQ(bridge->bytesUp(), upSize);
    EXPECT_EQ(bridge->bytesDown(), downSize);
    EXPECT_EQ(bridge->isDirect(), GetParam());
}

TEST_P(FlowBridgeTest, AStopWhileTheApplicationDoesNotReadEndsPromptlyAndCountsNoMore) {
    make();
    bridge->start();
    // The proxy sends until its socket fails; the application reads nothing, so the relay
    // waits on a full flow.
    std::atomic<bool> senderDone{false};
    std::thread sender([&] {
        std::vector<char> chunk(65536, 'p');
        while (::send(proxyFd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {}
        senderDone = true;
    });
    std::uint64_t seen = 0;
    bool settled = false;
    for (int i = 0; i < 50 && !settled; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::uint64_t now = bridge->bytesDown();
        // The relay through the flow's calls counts a batch once the whole of it is written,
        // so it may count nothing here.
        settled = i >= 2 && now == seen;
        seen = now;
    }
    EXPECT_TRUE(settled) << "the flow fills up, " << seen << " bytes";
    bridge->finishWithError(foundation::Error::make("QMSProxyTrafficPaused", 1, "paused"));
    EXPECT_TRUE(netext::waitUntil([&] { return senderDone.load(); }, 5)) << "the proxy socket is closed";
    if (!senderDone.load()) ::shutdown(proxyFd, SHUT_RDWR);
    sender.join();
    ASSERT_TRUE(waitFinished());
    ASSERT_TRUE(finishes[0].has_value());
    EXPECT_EQ(finishes[0]->domain, "QMSProxyTrafficPaused");
    const std::uint64_t atStop = bridge->bytesDown();
    ReadResult atApp = readToEnd(appFd);
    EXPECT_TRUE(atApp.eof || atApp.error != 0) << "the application sees the end";
    EXPECT_GT(atApp.bytes.size(), 0u);
    EXPECT_EQ(bridge->bytesDown(), atStop) << "nothing is counted after the end";
}

INSTANTIATE_TEST_SUITE_P(BothRelays, FlowBridgeTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Direct" : "ThroughFlowCalls"; });

}  // namespace

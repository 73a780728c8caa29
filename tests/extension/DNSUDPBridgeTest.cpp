// QMSProxyDNSUDPBridge: the transparent proxy's DNS bridge on a UDP flow whose peer end the test
// holds. Answers are written as sent by the addressed server, the first finish wins, a changed
// rule or an unreadable query ends the flow, and a late answer is never written.

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <sys/socket.h>

#include "DNSProxyProviderTestSupport.h"
#include "ProviderTestSupport.h"
#include "extension/QMSDNSExchange.h"
#include "extension/QMSFlowEventQueue.h"
#include "extension/QMSProxyDNSUDPBridge.h"
#include "extension/QMSProxyError.h"

namespace {

using foundation::Array;
using foundation::Data;
using foundation::Dictionary;
using foundation::Value;
using namespace dnstest;

class DNSUDPBridgeTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        QMSTakePendingFlowEvents(SIZE_MAX);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        peer_ = fds[1];
        netext::FlowMetadata metadata;
        metadata.sourceAppSigningIdentifier = "com.example.app";
        flow_ = netext::AppProxyUDPFlow::make(fds[0], metadata);
        bridge_ = QMSProxyDNSUDPBridge::make(flow_);
        bridge_->setContext(Dictionary{{"flowID", "FLOW-1"}, {"protocol", "UDP"}, {"host", "127.0.0.1"}, {"port", 53}});
        bridge_->setAcceptEndpoint([this](const netext::Endpoint &e) { return e.portNumber() == 53 && e.hostname() != ruleChangedHost_; });
        bridge_->setOnFinish([this](QMSProxyDNSUDPBridge &) { ++finishes_; });
    }
    void TearDown() override {
        if (bridge_) bridge_->finishWithReason(std::nullopt);
        if (peer_ >= 0) ::close(peer_);
        QMSSetDNSServerPortForTesting(0);
        TempHomeTest::TearDown();
    }
    void useFakeAnswers() {
        bridge_->setAnswerer([this](const QMSProxyDNSUDPBridge &, const Data &query, const netext::Endpoint &) -> std::optional<Data> {
            ++answered_;
            if (nameOf(query) == "slow.example") std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return makeAnswer(query, "10.9.9.9");
        });
    }
    // Whether the peer end sees the flow closed (end of stream) within timeoutMs.
    bool peerSeesEnd(int timeoutMs = 5000) {
        pollfd p{peer_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        char buf[70000];
        return ::recv(peer_, buf, sizeof buf, 0) == 0;
    }

    int peer_ = -1;
    std::shared_ptr<netext::AppProxyUDPFlow> flow_;
    std::shared_ptr<QMSProxyDNSUDPBridge> bridge_;
    std::string ruleChangedHost_ = "none";
    std::atomic<int> finishes_{0};
    std::atomic<int> answered_{0};
};

TEST_F(DNSUDPBridgeTest, DatagramsReadTogetherAreAnsweredIndependently) {
    useFakeAnswers();
    bridge_->start();
    auto a = netext::Endpoint::host("127.0.0.1", "53"), b = netext::Endpoint::host("192.0.2.1", "53");
    sendDatagram(peer_, makeQuery(1, "slow.example"), a);
    sendDatagram(peer_, makeQuery(2, "fast.example"), b);
    auto first = receiveDatagram(peer_), second = receiveDatagram(peer_);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(idOf(first->first), 2);
    EXPECT_EQ(first->second, b);
    EXPECT_EQ(idOf(second->first), 1);
    EXPECT_EQ(second->second, a);
    EXPECT_FALSE(bridge_->isStopped());
    EXPECT_EQ(bridge_->relayKind(), QMSProxyRelay::Kind::DNSUDP);
    EXPECT_EQ(bridge_->monitorFlowID(), "FLOW-1");

    // The application ends the flow: the bridge finishes without a reason, once.
    ::shutdown(peer_, SHUT_WR);
    // The bridge counts as stopped before its finish handler has run on the reading thread.
    ASSERT_TRUE(netext::waitUntil([&] { return finishes_.load() > 0; }, 5));
    EXPECT_TRUE(bridge_->isStopped());
    EXPECT_FALSE(bridge_->finishReason());
    bridge_->finishWithReason(kQMSDNSBridgeFlowError);
    EXPECT_FALSE(bridge_->finishReason());
    EXPECT_EQ(finishes_.load(), 1);
}

TEST_F(DNSUDPBridgeTest, ADatagramToAServerNoLongerDecidedDNSEndsTheFlowWithRuleChanged) {
    useFakeAnswers();
    ruleChangedHost_ = "192.0.2.53";
    bridge_->start();
    sendDatagram(peer_, makeQuery(1, "a.example"), netext::Endpoint::host("127.0.0.1", "53"));
    ASSERT_TRUE(receiveDatagram(peer_));
    sendDatagram(peer_, makeQuery(2, "b.example"), netext::Endpoint::host("192.0.2.53", "53"));
    ASSERT_TRUE(netext::waitUntil([&] { return finishes_.load() > 0; }, 5));
    EXPECT_TRUE(bridge_->isStopped());
    EXPECT_EQ(bridge_->finishReason(), std::optional<std::string>(kQMSDNSBridgeRuleChanged));
    EXPECT_EQ(answered_.load(), 1);
    EXPECT_EQ(finishes_.load(), 1);
    EXPECT_TRUE(peerSeesEnd());
}

TEST_F(DNSUDPBridgeTest, AFlowThatCannotBeOpenedFinishesWithOpenFailed) {
    flow_->closeReadWithError(std::nullopt);
    flow_->closeWriteWithError(std::nullopt);
    bridge_->start();
    ASSERT_TRUE(netext::waitUntil([&] { return bridge_->isStopped(); }, 5));
    EXPECT_EQ(bridge_->finishReason(), std::optional<std::string>(kQMSDNSBridgeOpenFailed));
}

TEST_F(DNSUDPBridgeTest, ALateAnswerIsNotWrittenAfterTheFinish) {
    // Shared with the answerer, which may still be waking up when the test ends.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool release = false, entered = false;
    };
    auto gate = std::make_shared<Gate>();
    bridge_->setAnswerer([gate](const QMSProxyDNSUDPBridge &, const Data &query, const netext::Endpoint &) -> std::optional<Data> {
        std::unique_lock lock(gate->m);
        gate->entered = true;
        gate->cv.notify_all();
        gate->cv.wait(lock, [&] { return gate->release; });
        return makeAnswer(query, "10.9.9.9");
    });
    bridge_->start();
    sendDatagram(peer_, makeQuery(1, "late.example"), netext::Endpoint::host("127.0.0.1", "53"));
    {
        std::unique_lock lock(gate->m);
        ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(5), [&] { return gate->entered; }));
    }
    bridge_->finishWithReason(std::nullopt);
    {
        std::lock_guard lock(gate->m);
        gate->release = true;
    }
    gate->cv.notify_all();
    // The peer sees the end of the flow and never the answer.
    EXPECT_TRUE(peerSeesEnd());
    EXPECT_FALSE(receiveDatagram(peer_, 500));
    EXPECT_EQ(finishes_.load(), 1);
}

// The real answering procedure behind the bridge, with a DNS server in this process.
TEST_F(DNSUDPBridgeTest, AnswersThroughTheAnsweringProcedureWithTheFlowsContext) {
    TinyDNSServer server;
    QMSSetDNSServerPortForTesting(server.port());
    Dictionary configuration = exttest::document(Array{Value(exttest::socksProxy("p", 1))}, {"p"});
    configuration.set("dnsMode", "automatic");
    configuration.set("dnsServers", Array{Value("127.0.0.1")});
    bridge_->setConfiguration(configuration);
    bridge_->setServers(Array{Value("127.0.0.1")});
    bridge_->start();
    auto endpoint = netext::Endpoint::host("127.0.0.1", "53");
    sendDatagram(peer_, makeQuery(0x77, "www.example"), endpoint);
    auto reply = receiveDatagram(peer_);
    ASSERT_TRUE(reply);
    EXPECT_EQ(idOf(reply->first), 0x77);
    EXPECT_EQ(ancountOf(reply->first), 1);
    EXPECT_EQ(reply->second, endpoint);

    std::vector<Dictionary> dns;
    for (auto &v : QMSTakePendingFlowEvents(SIZE_MAX))
        if (v.asDictionary()->string("type") == "dns") dns.push_back(*v.asDictionary());
    ASSERT_EQ(dns.size(), 1u);
    EXPECT_EQ(dns[0].string("flowID"), "FLOW-1");
    EXPECT_EQ(dns[0].string("route"), "DIRECT");
    EXPECT_EQ(dns[0].string("upstream"), "127.0.0.1");
    EXPECT_FALSE(dns[0].contains("application"));

    // A datagram without a readable question ends the flow with udp_flow_error and no event.
    Data unreadable = makeQuery(0x78, "bad.example");
    unreadable[2] |= 0x80;  // QR set: not a query
    sendDatagram(peer_, unreadable, endpoint);
    ASSERT_TRUE(netext::waitUntil([&] { return bridge_->isStopped(); }, 5));
    EXPECT_EQ(bridge_->finishReason(), std::optional<std::string>(kQMSDNSBridgeFlowError));
    for (auto &v : QMSTakePendingFlowEvents(SIZE_MAX)) EXPECT_NE(v.asDictionary()->string("type"), "dns");
}

}  // namespace

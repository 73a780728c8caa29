// UDP flows of the transparent proxy provider through a real SOCKS5 server (danted) with UDP
// ASSOCIATE, to a UDP echo server on loopback.

#include <gtest/gtest.h>

#include "UDPFlowTestSupport.h"
#include "support/SOCKSServerFixture.h"

namespace exttest {
namespace {

class UDPFlowPeerTest : public UDPFlowTestBase {
protected:
    void startThrough(const testsupport::DantedFixture &danted) {
        ASSERT_FALSE(startProvider(document(Array{Value(socksProxy("danted", danted.port()))}, {"danted"})));
    }

    // Starts danted and the provider through it, offers a flow to echo and waits until it is
    // connected.
    void connectThrough(testsupport::DantedFixture &danted, const UDPEchoServer &echo, std::vector<Dictionary> &events,
                        netext::InProcessHost::UDPFlowOffer &flow) {
        ASSERT_TRUE(danted.start());
        startThrough(danted);
        flow = offerUDP("127.0.0.1", echo.port());
        ASSERT_TRUE(waitFor(events, "connected")) << danted.log();
    }
};

TEST_F(UDPFlowPeerTest, DatagramsGoThroughDantedAndBack) {
    testsupport::DantedFixture danted({.udp = true});
    ASSERT_TRUE(danted.start());
    UDPEchoServer echo;
    startThrough(danted);
    std::vector<Dictionary> events;
    auto flow = offerUDP("127.0.0.1", echo.port());
    ASSERT_TRUE(flow.accepted);
    ASSERT_TRUE(waitFor(events, "connected")) << ::testing::PrintToString(types(events)) << danted.log();
    const netext::Endpoint target = netext::Endpoint::host("127.0.0.1", std::to_string(echo.port()));
    size_t bytes = 0;
    for (std::string payload : {std::string("first"), std::string(1200, 'b'), std::string("third")}) {
        ASSERT_TRUE(sendFlowDatagram(flow.peerFd, payload, target));
        auto back = receiveFlowDatagram(flow.peerFd);
        ASSERT_TRUE(back) << danted.log();
        EXPECT_EQ(back->first, payload);
        EXPECT_EQ(back->second, target);
        bytes += payload.size();
    }
    // The counters follow the write completions, which may come just after the source read.
    auto relay = provider_->bridges().front();
    EXPECT_TRUE(netext::waitUntil([&] { return relay->traffic().bytesDown == bytes; }, kRelayPatienceSeconds));
    EXPECT_EQ(relay->traffic().bytesUp, bytes);

    // The application's end of the flow closes: an ordinary closed event with the counters.
    ::shutdown(flow.peerFd, SHUT_RDWR);
    const Dictionary *closed = waitFor(events, "closed");
    ASSERT_TRUE(closed) << ::testing::PrintToString(types(events));
    EXPECT_EQ(std::uint64_t(closed->integer("bytesUp")), bytes);
    EXPECT_FALSE(find(events, "failed"));
}

TEST_F(UDPFlowPeerTest, DantedGoingAwayEndsTheRelayWithControlClosed) {
    testsupport::DantedFixture danted({.udp = true});
    UDPEchoServer echo;
    std::vector<Dictionary> events;
    netext::InProcessHost::UDPFlowOffer flow;
    ASSERT_NO_FATAL_FAILURE(connectThrough(danted, echo, events, flow));
    danted.stop();
    const Dictionary *failed = waitFor(events, "failed");
    ASSERT_TRUE(failed) << ::testing::PrintToString(types(events));
    EXPECT_EQ(failed->string("reason"), "udp_control_closed");
    EXPECT_EQ(failed->string("proxyID"), "danted");
}

TEST_F(UDPFlowPeerTest, AnOversizedDatagramEndsTheRelayWithInvalidArgument) {
    testsupport::DantedFixture danted({.udp = true});
    UDPEchoServer echo;
    std::vector<Dictionary> events;
    netext::InProcessHost::UDPFlowOffer flow;
    ASSERT_NO_FATAL_FAILURE(connectThrough(danted, echo, events, flow));
    ASSERT_TRUE(sendFlowDatagram(flow.peerFd, foundation::Data(65508, 'x'),
                                 netext::Endpoint::host("127.0.0.1", std::to_string(echo.port()))));
    const Dictionary *failed = waitFor(events, "failed");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->string("reason"), "udp_relay_send_failed");
    EXPECT_EQ(failed->string("errorDomain"), foundation::kPOSIXErrorDomain);
    EXPECT_EQ(failed->integer("errorCode"), EINVAL);
    EXPECT_EQ(echo.received(), 0);
}

}  // namespace
}  // namespace exttest

// UDP flows of the transparent proxy provider relayed through a SOCKS5 server of the test's own:
// the association, the relay address, datagrams both ways, the linked-proxy retry and every way
// a relay ends.

#include <gtest/gtest.h>

#include "UDPFlowTestSupport.h"
#include "extension/QMSProxyUDPBridge.h"
#include "extension/QMSSOCKSUDPDatagram.h"
#include "platform/foundation/PropertyList.h"

namespace exttest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The relay of a SOCKS5 server: sends every datagram straight back (header included), as if
// the target had echoed it.
ScriptedSOCKSServer::Relay echoRelay() {
    // One datagram in gives one out. The SOCKS5 UDP header has the same layout in both directions,
    // so the address the provider sent as the destination comes back as the source, and the peer
    // sees its reply arrive from the target.
    return [](const Bytes &datagram) { return std::vector<Bytes>{datagram}; };
}

// Differs from an ordinary proxy just by sourceUUID and ready. The retry tests below depend on
// this difference: the same refusal is retried for this proxy and not for a plain socksProxy.
Dictionary linkedProxy(const std::string &id, std::uint16_t port, const std::string &host) {
    Dictionary p = socksProxy(id, port, host);
    p.set("sourceUUID", "11111111-2222-3333-4444-555555555555");
    p.set("ready", true);
    return p;
}

// A test starts a scripted server, starts the provider with it, offers a flow and then plays the
// application by sending and receiving on the offer's peerFd. What the provider reports is read
// from its events.
class UDPRelayTest : public UDPFlowTestBase {
protected:
    // Starts the provider with a single proxy p1 at server for every destination.
    void startWith(const ScriptedSOCKSServer &server, const std::string &host = "127.0.0.2") {
        ASSERT_FALSE(startProvider(document(Array{Value(socksProxy("p1", server.port(), host))}, {"p1"})));
    }
    // Offers a flow to the target and waits until its relay is established.
    netext::InProcessHost::UDPFlowOffer relayedFlow(std::vector<Dictionary> &events, std::uint16_t target = 9999) {
        // Nothing has to listen on the target port, because the scripted relay answers in the
        // target's place. The checks are EXPECT, since ASSERT cannot be used in a function that
        // returns a value. The events collected while waiting stay in the caller's vector for
        // later searches.
        auto offer = offerUDP("127.0.0.1", target);
        EXPECT_TRUE(offer.accepted);
        EXPECT_TRUE(waitFor(events, "connected")) << ::testing::PrintToString(types(events));
        return offer;
    }
    // Sends the message as the host application would, as a binary property list. A missing, empty
    // or unreadable reply becomes an empty dictionary, which equals none of the replies the tests
    // expect, so the comparison fails instead of a null being followed.
    Dictionary sendMessage(const Dictionary &message) {
        auto data = *foundation::writePropertyList(Value(message), foundation::PropertyListFormat::Binary);
        auto reply = host_->sendMessage(data);
        if (!reply || !*reply) return {};
        auto v = foundation::readPropertyList(**reply);
        return v && v->asDictionary() ? *v->asDictionary() : Dictionary{};
    }
};

TEST_F(UDPRelayTest, ARelayBoundToTheAnyAddressIsReachedAtTheProxyAddress) {
    // 0.0.0.0 itself would reach 127.0.0.1 on Linux, where nothing listens on the relay port.
    ScriptedSOCKSServer server("127.0.0.2", {}, "0.0.0.0", echoRelay());
    startWith(server);
    std::vector<Dictionary> events;
    auto offer = relayedFlow(events);
    ASSERT_TRUE(sendFlowDatagram(offer.peerFd, "ping", netext::Endpoint::host("127.0.0.1", "9999")));
    auto back = receiveFlowDatagram(offer.peerFd);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, "ping");
    // The sender shown to the application is the target from the SOCKS header, not the relay's own
    // address.
    EXPECT_EQ(back->second, netext::Endpoint::host("127.0.0.1", "9999"));
    // Shows that the datagram really passed through this server; an answer alone would not tell
    // which way it went.
    EXPECT_EQ(server.relayed(), 1);
    EXPECT_EQ(find(events, "connected")->string("proxyID"), "p1");
    EXPECT_EQ(find(events, "decision")->string("protocol"), "UDP");
}

TEST_F(UDPRelayTest, FragmentedAndMalformedDatagramsFromTheRelayAreDroppedAndTheRelayGoesOn) {
    // Each datagram is answered by three bad ones and then a good one. As the good one comes last,
    // its arrival proves that the bad ones ahead of it did not end the relay.
    ScriptedSOCKSServer server("127.0.0.2", {}, "127.0.0.2", [](const Bytes &datagram) {
        Bytes fragment = datagram;
        // Byte 2 of the SOCKS5 UDP header is the fragment number; anything but 0 marks a part of a
        // larger datagram.
        fragment[2] = 1;
        Bytes wrongPort = datagram;
        // With an IPv4 address the port follows 2 reserved bytes, the fragment number, the address
        // type and 4 address bytes: 2 + 1 + 1 + 4 = 8, so it takes bytes 8 and 9. Port 0 is not a
        // usable source.
        wrongPort[8] = wrongPort[9] = 0;
        return std::vector<Bytes>{fragment, Bytes{0, 0, 0}, wrongPort, datagram};
    });
    startWith(server);
    std::vector<Dictionary> events;
    auto offer = relayedFlow(events);
    // The second round shows that the relay still works after it has dropped the first round's bad
    // datagrams.
    for (std::string payload : {"one", "two"}) {
        ASSERT_TRUE(sendFlowDatagram(offer.peerFd, payload, netext::Endpoint::host("127.0.0.1", "9999")));
        auto back = receiveFlowDatagram(offer.peerFd);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->first, payload);
    }
    // A bad datagram that had been passed on would be waiting here as an extra one.
    EXPECT_FALSE(receiveFlowDatagram(offer.peerFd, 300));
    EXPECT_FALSE(find(takeEvents(), "failed"));
    // Must stop the test when the list is empty, since front() below needs an element.
    ASSERT_EQ(provider_->bridges().size(), 1u);
    auto relay = provider_->bridges().front();
    // Counts payload alone: "one" and "two" make 3 + 3 = 6. Neither the 10 header bytes of each
    // datagram nor the dropped datagrams add to it. The count is polled because it may be updated
    // after the peer already has the data.
    EXPECT_TRUE(netext::waitUntil([&] { return relay->traffic().bytesDown == 6; }, kRelayPatienceSeconds));
    EXPECT_EQ(relay->traffic().bytesUp, 6u);
    EXPECT_GT(relay->traffic().lastTrafficAtMs, 0);
}

// Each case brings up a relay, ends it in its own way and then checks the failed event, the
// provider's list of bridges and the application's side of the flow.
TEST_F(UDPRelayTest, ARelayEndsWithTheReasonOfWhatEndedIt) {
    struct Case {
        const char *reason;
        std::function<void(ScriptedSOCKSServer &, int peerFd)> act;
        // 0 stands for an ending without a system error; the check of errorDomain below then
        // expects no domain.
        long errorCode;
    };
    const std::vector<Case> cases = {
        {"udp_control_closed", [](ScriptedSOCKSServer &s, int) { s.closeControls(); }, 0},
        // A failure reply ahead of the end of stream, as danted sends when it goes away.
        {"udp_control_closed", [](ScriptedSOCKSServer &s, int) { s.closeControls({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}); }, 0},
        {"udp_relay_send_failed",
         [](ScriptedSOCKSServer &, int fd) {
             // One byte more than the largest payload that fits, so the relay cannot send it and
             // reports EINVAL.
             sendFlowDatagram(fd, foundation::Data(kQMSSOCKSUDPMaxPayload + 1, 'x'), netext::Endpoint::host("127.0.0.1", "9999"));
         },
         EINVAL},
        // The rule sends only 127.0.0.1 through the proxy; everything else goes direct.
        {"udp_rule_changed",
         [](ScriptedSOCKSServer &, int fd) { sendFlowDatagram(fd, "x", netext::Endpoint::host("127.0.0.3", "9999")); }, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        ScriptedSOCKSServer server("127.0.0.2", {}, "127.0.0.2", echoRelay());
        Dictionary settings = document(Array{Value(socksProxy("p1", server.port(), "127.0.0.2"))}, {"p1"});
        // This is a copy of the document's first rule, so the narrower targetHosts has no effect
        // until the rule is put back into settings two lines below.
        Dictionary rule = *settings.array("rules")->front().asDictionary();
        rule.set("targetHosts", stringArray({"127.0.0.1"}));
        settings.set("rules", Array{Value(rule)});
        ASSERT_FALSE(startProvider(settings));
        std::vector<Dictionary> events;
        auto offer = relayedFlow(events);
        // Runs after the connected event, so what is seen is the end of a working relay and not a
        // failed setup.
        c.act(server, offer.peerFd);
        const Dictionary *failed = waitFor(events, "failed");
        ASSERT_TRUE(failed) << ::testing::PrintToString(types(events));
        EXPECT_EQ(failed->string("reason"), c.reason);
        EXPECT_EQ(failed->string("proxyID"), "p1");
        EXPECT_EQ(failed->integer("errorCode"), c.errorCode);
        EXPECT_EQ(failed->string("errorDomain"), c.errorCode ? foundation::kPOSIXErrorDomain : "");
        EXPECT_TRUE(failed->contains("bytesUp") && failed->contains("durationMs"));
        // Polled, because the bridge may leave the provider's list a little after its event has
        // been reported.
        EXPECT_TRUE(netext::waitUntil([&] { return provider_->bridges().empty(); }, kRelayPatienceSeconds));
        // The source sees its flow end.
        EXPECT_FALSE(receiveFlowDatagram(offer.peerFd, 2000));
        // The server lives for one pass of the loop. The provider is stopped before the server
        // goes away and before the next case starts it with other settings.
        host_->stop();
    }
}

// Datagrams that keep coming back more often than the relay's receive time-out do not hide the
// end of the control connection.
TEST_F(UDPRelayTest, TheControlConnectionsEndIsSeenWhileDatagramsKeepFlowing) {
    ScriptedSOCKSServer server("127.0.0.2", {}, "127.0.0.2", echoRelay());
    startWith(server);
    std::vector<Dictionary> events;
    auto offer = relayedFlow(events);
    // Shared between the test and the sender thread, hence atomic.
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        // Ends either when the test sets stop or when a send fails because the flow has ended.
        while (!stop && sendFlowDatagram(offer.peerFd, "tick", netext::Endpoint::host("127.0.0.1", "9999")))
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    ASSERT_TRUE(receiveFlowDatagram(offer.peerFd));
    server.closeControls();
    const Dictionary *failed = waitFor(events, "failed");
    // The sender is stopped and joined before the result is judged: leaving the test with a
    // joinable thread would terminate the whole program.
    stop = true;
    sender.join();
    ASSERT_TRUE(failed) << ::testing::PrintToString(types(events));
    EXPECT_EQ(failed->string("reason"), "udp_control_closed");
}

TEST_F(UDPRelayTest, EndFlowEndsARelayWithAClosedEvent) {
    ScriptedSOCKSServer server("127.0.0.2", {}, "127.0.0.2", echoRelay());
    startWith(server);
    std::vector<Dictionary> events;
    auto offer = relayedFlow(events);
    ASSERT_TRUE(sendFlowDatagram(offer.peerFd, "abc", netext::Endpoint::host("127.0.0.1", "9999")));
    ASSERT_TRUE(receiveFlowDatagram(offer.peerFd));
    // The peer can hold the answer before the relay has counted it. Ending the flow earlier could
    // make the totals in the closed event fall short of 3.
    ASSERT_TRUE(netext::waitUntil([&] { return provider_->bridges().front()->traffic().bytesDown == 3; }, kRelayPatienceSeconds));
    // The id from the event is what the endFlow command uses to find the flow.
    const std::string flowID = find(events, "connected")->string("flowID");
    EXPECT_EQ(sendMessage(Dictionary{{"command", "endFlow"}, {"flowID", flowID}}), (Dictionary{{"ok", true}}));
    const Dictionary *closed = waitFor(events, "closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->integer("bytesUp"), 3);
    EXPECT_EQ(closed->integer("bytesDown"), 3);
    // An ending that was asked for is reported as closed and carries no reason, unlike the failed
    // events above.
    EXPECT_FALSE(closed->contains("reason"));
    EXPECT_FALSE(find(events, "failed"));
    EXPECT_TRUE(provider_->bridges().empty());
    // The flow is already forgotten, so the same request a second time finds nothing.
    EXPECT_EQ(sendMessage(Dictionary{{"command", "endFlow"}, {"flowID", flowID}}),
              (Dictionary{{"ok", false}, {"reason", "not_found"}}));
}

TEST_F(UDPRelayTest, ALinkedProxyWhoseFirstAssociationIsRefusedIsAskedOnceMore) {
    // The list scripts the replies to the first associations: number one is refused with reply
    // code 1, later ones are granted.
    ScriptedSOCKSServer server("127.0.0.2", {1}, "127.0.0.2", echoRelay());
    ASSERT_FALSE(startProvider(document(Array{Value(linkedProxy("p1", server.port(), "127.0.0.2"))}, {"p1"})));
    std::vector<Dictionary> events;
    auto offer = relayedFlow(events);
    // The refusal and the repeated request make 2. Without a failover event, the retry stayed with
    // the same proxy.
    EXPECT_EQ(server.associations(), 2);
    EXPECT_FALSE(find(events, "failover"));
}

TEST_F(UDPRelayTest, ARefusedAssociationIsNotRetriedForAnOrdinaryProxyOrWithLittleTimeLeft) {
    // An ordinary proxy: refused once, the flow fails with the proxy's reply code.
    {
        ScriptedSOCKSServer server("127.0.0.2", {1}, "127.0.0.2", echoRelay());
        startWith(server);
        std::vector<Dictionary> events;
        // Offered directly and not through relayedFlow, which would expect a connected event.
        offerUDP("127.0.0.1", 9999);
        const Dictionary *failed = waitFor(events, "failed");
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->string("reason"), "udp_relay_unavailable");
        EXPECT_EQ(failed->integer("socksReplyCode"), 1);
        EXPECT_EQ(server.associations(), 1);
        host_->stop();
    }
    // A linked proxy with 3 s per candidate, less than 3 s left after the refusal: no retry,
    // failover to the next proxy.
    {
        ScriptedSOCKSServer linked("127.0.0.2", {1}, "127.0.0.2", echoRelay());
        ScriptedSOCKSServer fallback("127.0.0.2", {}, "127.0.0.2", echoRelay());
        // p1 comes first in the rule's list, so p2 is tried only after p1 has been given up. The
        // last argument is the time per candidate in seconds.
        ASSERT_FALSE(startProvider(document(Array{Value(linkedProxy("p1", linked.port(), "127.0.0.2")),
                                                  Value(socksProxy("p2", fallback.port(), "127.0.0.2"))},
                                            {"p1", "p2"}, "PROXY", 3)));
        std::vector<Dictionary> events;
        auto offer = relayedFlow(events);
        EXPECT_EQ(linked.associations(), 1);
        const Dictionary *failover = find(events, "failover");
        ASSERT_TRUE(failover);
        // The failover event carries the refused proxy's reason and reply code, the same ones a
        // lone proxy reports in its failed event above.
        EXPECT_EQ(failover->string("reason"), "udp_relay_unavailable");
        EXPECT_EQ(failover->integer("socksReplyCode"), 1);
        EXPECT_EQ(failover->string("nextProxyID"), "p2");
        EXPECT_EQ(find(events, "connected")->string("proxyID"), "p2");
    }
}

TEST_F(UDPRelayTest, FlowsTheProviderCannotRelayEndWithTheirReason) {
    ScriptedSOCKSServer server("127.0.0.2", {}, "127.0.0.2", echoRelay());
    // The HTTPS proxy points at the SOCKS server's port, so an association asked of it by mistake
    // would be counted there.
    Dictionary https{{"id", "h1"}, {"name", "h1"}, {"host", "127.0.0.2"}, {"port", int(server.port())}, {"type", "HTTPS"}};
    ASSERT_FALSE(startProvider(document(Array{Value(https)}, {"h1"})));
    std::vector<Dictionary> events;
    auto offer = offerUDP("127.0.0.1", 9999);
    // The provider takes the flow although it cannot relay it, and then ends it with a reason.
    // Declining it would look like the direct case tested below.
    EXPECT_TRUE(offer.accepted);
    const Dictionary *failed = waitFor(events, "failed");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->string("reason"), "https_udp_unsupported");
    EXPECT_EQ(server.associations(), 0);

    netext::FlowMetadata metadata;
    // Set so that the missing application key below shows that the event leaves it out, not that
    // there was nothing to report.
    metadata.sourceAppSigningIdentifier = "com.example.app";
    // Flows refused before their endpoint was understood carry only their id and protocol.
    struct Case {
        netext::Endpoint remote;
        const char *reason;
    };
    // One endpoint is not a host and port at all; the other has a host name but port 0.
    for (const Case &k : {Case{netext::Endpoint::other("bonjour://service"), "unsupported_destination"},
                          Case{netext::Endpoint::host("example.com", "0"), "invalid_destination"}}) {
        auto other = host_->offerUDPFlow(k.remote, metadata);
        // This offer does not go through offerUDP, so its descriptor is handed to the fixture
        // here.
        peers_.push_back(other.peerFd);
        EXPECT_TRUE(other.accepted);
        // Read without waiting: the refusal is already reported when the offer returns.
        auto refused = takeEvents();
        ASSERT_EQ(refused.size(), 1u) << k.reason;
        EXPECT_EQ(refused[0].string("reason"), k.reason);
        EXPECT_EQ(refused[0].string("protocol"), "UDP");
        EXPECT_EQ(refused[0].string("flowID").size(), 12u);
        EXPECT_FALSE(refused[0].contains("application")) << k.reason;
        EXPECT_FALSE(refused[0].contains("host")) << k.reason;
    }
}

TEST_F(UDPRelayTest, DirectAndDeniedFlowsAreNotRelayed) {
    ScriptedSOCKSServer server("127.0.0.2", {}, "127.0.0.2", echoRelay());
    // The proxy is configured in both documents but no rule names it, so the action alone decides.
    Array proxies{Value(socksProxy("p1", server.port(), "127.0.0.2"))};
    ASSERT_FALSE(startProvider(document(proxies, {}, "DIRECT")));
    // Not accepting the flow leaves it to the system, which sends it directly.
    EXPECT_FALSE(offerUDP("127.0.0.1", 9999).accepted);
    host_->stop();
    // Empties the events of the direct flow, so that the exact list expected below holds just
    // those of the denied one.
    takeEvents();

    ASSERT_FALSE(startProvider(document(proxies, {}, "DENY")));
    auto denied = offerUDP("127.0.0.1", 9999);
    // A denied flow is taken and then given no answer; declining it would let it go out directly.
    EXPECT_TRUE(denied.accepted);
    auto events = takeEvents();
    EXPECT_EQ(types(events), std::vector<std::string>{"decision"});
    EXPECT_FALSE(receiveFlowDatagram(denied.peerFd, 1000));
    EXPECT_EQ(server.associations(), 0);
}

}  // namespace
}  // namespace exttest

// The provider messages of the transparent proxy provider: decoding, the events queue, the
// configuration push with its epochs, cooldowns, traffic pauses and readiness, and endFlow.

#include <gtest/gtest.h>

#include "platform/netext/Interception.h"
#include "UDPFlowTestSupport.h"
#include "proxyconfig/QMSProviderMessages.h"
#include "extension/QMSProxyDNSUDPBridge.h"
#include "extension/QMSProxyFlowBridge.h"
#include "platform/foundation/PropertyList.h"

namespace exttest {
namespace {

// The value must be one the format can hold, since the result is dereferenced unchecked.
foundation::Data encode(const Value &v, foundation::PropertyListFormat format = foundation::PropertyListFormat::Binary) {
    return *foundation::writePropertyList(v, format);
}

TEST(ProviderMessageDecodingTest, ConfigureNeedsADocumentPasswordsAndBothRefreshNumbers) {
    const Dictionary document{{"proxies", Array{}}};
    // The epoch is an integer and the revision a real number on purpose: both forms decode, 4.0 as
    // 4.
    const Dictionary complete{{"command", "configure"}, {"configuration", document}, {"proxyPasswords", Dictionary{}},
                              {"refreshEpoch", 3}, {"refreshRevision", 4.0}};
    auto decoded = QMSDecodeConfigureRequest(complete);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->refreshEpoch, 3u);
    EXPECT_EQ(decoded->refreshRevision, 4u);
    EXPECT_TRUE(decoded->proxyBootstrapAddresses.empty());
    EXPECT_FALSE(decoded->dnsBootstrapAddress);

    struct Case {
        const char *key;
        Value value;
    };
    // Each of the four required keys appears twice, once with a wrong type and once with a null
    // Value, which the loop takes to mean "leave the key out". The text "3" is not converted to a
    // number.
    const std::vector<Case> broken = {
        {"configuration", Value("text")}, {"configuration", Value()},       {"proxyPasswords", Value(Array{})},
        {"proxyPasswords", Value()},      {"refreshEpoch", Value("3")},     {"refreshEpoch", Value()},
        {"refreshRevision", Value(Array{})}, {"refreshRevision", Value()},
    };
    for (const auto &c : broken) {
        // Starts again from the complete request, so each refusal is down to the one key named in
        // the failure message.
        Dictionary request = complete;
        if (c.value.isNull()) request.erase(c.key);
        else request.set(c.key, c.value);
        EXPECT_FALSE(QMSDecodeConfigureRequest(request)) << c.key;
    }

    // Optional values of the wrong type read as absent.
    Dictionary optional = complete;
    // Text where a dictionary belongs, then a number where text belongs; neither makes the whole
    // request fail.
    optional.set("proxyBootstrapAddresses", "10.0.0.1");
    optional.set("dnsBootstrapAddress", 7);
    decoded = QMSDecodeConfigureRequest(optional);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->proxyBootstrapAddresses.empty());
    EXPECT_FALSE(decoded->dnsBootstrapAddress);
}

TEST(ProviderMessageDecodingTest, PasswordsThatAreNotTextReadAsEmpty) {
    const Dictionary passwords{{"a", "secret"}, {"b", 5}, {"c", Array{}}};
    EXPECT_EQ(QMSProviderMessagePassword(passwords, "a"), "secret");
    EXPECT_EQ(QMSProviderMessagePassword(passwords, "b"), "");
    EXPECT_EQ(QMSProviderMessagePassword(passwords, "c"), "");
    // A missing key stays distinct from an unusable password: nullopt here, empty text for "b" and
    // "c".
    EXPECT_EQ(QMSProviderMessagePassword(passwords, "d"), std::nullopt);
}

TEST(ProviderMessageDecodingTest, EventsImportOnlyWithAGenerationAndAtMost64Entries) {
    // 64 entries is the largest import that passes. The 65th, added below, makes the decoder drop
    // the generation, and a missing generation is how it says that nothing is to be imported.
    Array entries(64, Value(Dictionary{}));
    EXPECT_EQ(QMSDecodeEventsRequest(Dictionary{{"dnsCacheGeneration", "g1"}, {"dnsCacheEntries", entries}}).dnsCacheGeneration,
              "g1");
    entries.emplace_back(Dictionary{});
    EXPECT_FALSE(QMSDecodeEventsRequest(Dictionary{{"dnsCacheGeneration", "g1"}, {"dnsCacheEntries", entries}}).dnsCacheGeneration);
    // An empty generation, a generation that is not text and a request without entries all end the
    // same way, even though an empty entry list would be within the limit.
    EXPECT_FALSE(QMSDecodeEventsRequest(Dictionary{{"dnsCacheGeneration", ""}, {"dnsCacheEntries", Array{}}}).dnsCacheGeneration);
    EXPECT_FALSE(QMSDecodeEventsRequest(Dictionary{{"dnsCacheGeneration", 1}, {"dnsCacheEntries", Array{}}}).dnsCacheGeneration);
    EXPECT_FALSE(QMSDecodeEventsRequest(Dictionary{{"dnsCacheGeneration", "g1"}}).dnsCacheGeneration);
}

TEST(ProviderMessageDecodingTest, RequestsAreDictionariesInAnyPropertyListFormat) {
    const Dictionary request{{"command", "events"}};
    for (auto format : {foundation::PropertyListFormat::Binary, foundation::PropertyListFormat::XML}) {
        auto decoded = QMSDecodeProviderMessage(encode(Value(request), format));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(QMSProviderMessageCommand(*decoded), "events");
    }
    // First a readable property list whose root is an array, then bytes that are no property list;
    // both decode to nothing.
    EXPECT_FALSE(QMSDecodeProviderMessage(encode(Value(Array{Value("events")}))));
    EXPECT_FALSE(QMSDecodeProviderMessage(foundation::Data{'n', 'o', 'p', 'e'}));
    // A command that is not text reads as empty rather than failing, so such a message goes on to
    // be answered like one with an unknown command.
    EXPECT_EQ(QMSProviderMessageCommand(Dictionary{{"command", 1}}), "");
    EXPECT_EQ(QMSDecodeEndFlowRequest(Dictionary{{"flowID", ""}}), std::nullopt);
    EXPECT_EQ(QMSDecodeEndFlowRequest(Dictionary{{"flowID", 12}}), std::nullopt);
}

// Sends messages to the provider through host_ as encoded bytes and decodes the reply the same
// way. Tests compare whole reply dictionaries, so an unexpected extra key fails them just as a
// missing one does.
class ProviderMessagesTest : public UDPFlowTestBase {
protected:
    // Answers nullopt when the call gives no result, when it gives no reply data, and when the
    // data is not a property list with a dictionary at its root.
    std::optional<Dictionary> send(const foundation::Data &data) {
        auto reply = host_->sendMessage(data);
        if (!reply || !*reply) return std::nullopt;
        auto v = foundation::readPropertyList(**reply);
        if (!v || !v->asDictionary()) return std::nullopt;
        return *v->asDictionary();
    }
    // A missing or unreadable reply becomes an empty dictionary, which equals none of the replies
    // expected below, so the comparison fails instead of crashing.
    Dictionary send(const Dictionary &message) { return send(encode(Value(message))).value_or(Dictionary{}); }
    Dictionary configure(const Dictionary &settings, std::int64_t epoch, std::int64_t revision,
                         const Dictionary &passwords = {}) {
        return send(Dictionary{{"command", "configure"}, {"configuration", settings}, {"proxyPasswords", passwords},
                               {"refreshEpoch", epoch}, {"refreshRevision", revision}});
    }
    static Dictionary applied() { return Dictionary{{"applied", true}, {"ok", true}}; }
    static Dictionary stale() { return Dictionary{{"ok", true}, {"stale", true}}; }
    static Dictionary notOK() { return Dictionary{{"ok", false}}; }
    static Dictionary notFound() { return Dictionary{{"ok", false}, {"reason", "not_found"}}; }
};

TEST_F(ProviderMessagesTest, WithoutAnOwnerEveryMessageIsRefused) {
    // The provider is made but not started here. The unknown command "other" gets the same refusal
    // as the real ones, where a started provider would answer a plain ok = false, so the owner is
    // checked before the command.
    makeProvider(document(Array{}, {}, "DIRECT"));
    for (const char *command : {"events", "endFlow", "configure", "other"})
        EXPECT_EQ(send(Dictionary{{"command", command}}), (Dictionary{{"ok", false}, {"reason", "owner_unavailable"}}));
}

TEST_F(ProviderMessagesTest, UnreadableAndUnknownMessagesAreAnsweredNotOK) {
    // startProvider gives back something that tests true on failure, so a false result means the
    // provider is running.
    ASSERT_FALSE(startProvider(document(Array{}, {}, "DIRECT")));
    // Four ways to be unusable: bytes that do not parse, a root that is text, an unknown command
    // and no command at all. All get the same answer, without a reason.
    EXPECT_EQ(send(foundation::Data{1, 2, 3}), notOK());
    EXPECT_EQ(send(encode(Value("events"))), notOK());
    EXPECT_EQ(send(Dictionary{{"command", "reboot"}}), notOK());
    EXPECT_EQ(send(Dictionary{{"flowID", "x"}}), notOK());
    // No completion: the message is handled and nothing is sent back.
    auto none = host_->sendMessage(encode(Value(Dictionary{{"command", "events"}})), false);
    // Either form of "no reply" is accepted, an absent result or a result without data.
    EXPECT_TRUE(!none || !*none);
}

TEST_F(ProviderMessagesTest, EventsAreHandedOutOldestFirstAtMostAHundredAtATime) {
    ASSERT_FALSE(startProvider(document(Array{}, {}, "DIRECT")));
    // Removes whatever starting the provider may have queued; otherwise the first event handed out
    // might not be f0.
    takeEvents();
    for (int i = 0; i < 150; ++i) QMSPublishFlowEvent(Dictionary{{"flowID", "f" + std::to_string(i)}}, "closed", Dictionary{});
    QMSAddPendingAutoConnectProxyID("p9");
    std::vector<size_t> sizes;
    // Counts on across the rounds, so the order is checked over the batch boundary too: the second
    // reply has to begin with f100.
    int next = 0;
    bool ordered = true;
    for (int round = 0; round < 3; ++round) {
        // The second message also hands back 65 cache entries: too many to import, answered anyway.
        Dictionary request{{"command", "events"}};
        if (round == 1) {
            // The decoder drops the generation for 65 entries, but the request is still an events
            // request and must hand out the remaining 50 events.
            request.set("dnsCacheGeneration", "g1");
            request.set("dnsCacheEntries", Array(65, Value(Dictionary{})));
        }
        Dictionary reply = send(request);
        // Stops the test here if a key is missing, because the lines below dereference all three
        // arrays. The third round shows that they are present even when there is nothing to
        // report.
        ASSERT_TRUE(reply.array("events") && reply.array("activeFlows") && reply.array("autoConnectProxyIDs"));
        sizes.push_back(reply.array("events")->size());
        for (auto &e : *reply.array("events")) ordered &= e.asDictionary()->string("flowID") == "f" + std::to_string(next++);
        // The pending id is handed out with the first reply and is gone from the later ones.
        EXPECT_EQ(reply.array("autoConnectProxyIDs")->size(), round == 0 ? 1u : 0u);
    }
    // 150 events at no more than 100 a reply give 100, then 50, then an empty reply.
    EXPECT_EQ(sizes, (std::vector<size_t>{100, 50, 0}));
    EXPECT_TRUE(ordered);
}

// Events dropped from the full queue are counted in the next reply, once.
TEST_F(ProviderMessagesTest, EventsRepliesCountWhatTheFullQueueDropped) {
    ASSERT_FALSE(startProvider(document(Array{}, {}, "DIRECT")));
    // The queue and the drop count both have to start from zero. An event already queued would
    // take up room and push the count above 25.
    takeEvents();
    (void)QMSTakeDroppedFlowEventCount();
    // Nothing reads the queue while this loop runs, so it fills to its limit and the last 25
    // publishes each cost one event.
    for (size_t i = 0; i < kQMSPendingFlowEventLimit + 25; ++i) QMSPublishFlowEvent(Dictionary{{"flowID", "d"}}, "closed", Dictionary{});
    EXPECT_EQ(send(Dictionary{{"command", "events"}}).integer("droppedEvents"), 25);
    // Reporting the count also resets it, and a count of zero is left out of the reply instead of
    // being sent as 0.
    EXPECT_FALSE(send(Dictionary{{"command", "events"}}).contains("droppedEvents"));
    // The queue outlives the provider of this test, so what is left in it is cleared for the next
    // one.
    takeEvents();
}

// While IPv6 escapes the interception the events replies say so, for the Proxy tab.
TEST_F(ProviderMessagesTest, EventsRepliesSayWhileIPv6IsNotIntercepted) {
    ASSERT_FALSE(startProvider(document(Array{}, {}, "DIRECT")));
    // The key is absent, not false, while IPv6 is intercepted.
    EXPECT_FALSE(send(Dictionary{{"command", "events"}}).contains("ipv6NotIntercepted"));
    netext::interception::setIPv6NotIntercepted(true);
    EXPECT_TRUE(send(Dictionary{{"command", "events"}}).boolean("ipv6NotIntercepted"));
    // The flag is set through a free function and not on this provider, so leaving it on would
    // show up in later tests.
    netext::interception::setIPv6NotIntercepted(false);
    EXPECT_FALSE(send(Dictionary{{"command", "events"}}).contains("ipv6NotIntercepted"));
}

TEST_F(ProviderMessagesTest, OlderConfigurationPushesAreStaleAndChangeNothing) {
    ASSERT_FALSE(startProvider(document(Array{}, {}, "DIRECT")));
    // Names the document's only proxy after the step, so the id found in the running document
    // tells which push it came from.
    auto named = [](const std::string &name) { return document(Array{Value(socksProxy(name, 1080))}, {name}); };
    struct Step {
        std::int64_t epoch, revision;
        bool fresh;
    };
    // The epoch is compared first, and the revision only between equal epochs. An equal pair
    // counts as fresh, so sending the same push twice is harmless.
    const std::vector<Step> steps = {
        {5, 5, true},   // first push
        {4, 9, false},  // a lower epoch is stale even with a higher revision
        {5, 4, false},  // same epoch, lower revision
        {5, 5, true},   // the same push is applied again
        {6, 0, true},   // a new epoch starts its revisions again
    };
    std::string inForce;
    for (size_t i = 0; i < steps.size(); ++i) {
        const auto &s = steps[i];
        const std::string name = "p" + std::to_string(i);
        EXPECT_EQ(configure(named(name), s.epoch, s.revision), s.fresh ? applied() : stale()) << i;
        if (s.fresh) inForce = name;
        // Checked after every step, the stale ones included: p0 stays in force through steps 1 and
        // 2, then p3 and p4 replace it in turn.
        EXPECT_EQ(ProxyServer(*provider_->proxyConfiguration()->array("proxies")->front().asDictionary()).id(), inForce);
    }
    EXPECT_EQ(provider_->lastConfigurationRefreshEpoch(), 6u);
    // The revision went down from 5 to 0 because the epoch rose; the two are stored as a pair, not
    // as separate maximums.
    EXPECT_EQ(provider_->lastConfigurationRefreshRevision(), 0u);

    // An invalid document or a missing value is refused and the running document stays.
    Dictionary invalid = named("bad");
    // Epoch 7 is newer than the 6 in force, so the refusal below comes from the document and not
    // from staleness.
    invalid.set("rules", "not rules");
    EXPECT_EQ(configure(invalid, 7, 0), notOK());
    // This push has a valid document but no proxyPasswords.
    EXPECT_EQ(send(Dictionary{{"command", "configure"}, {"configuration", named("bad")}, {"refreshEpoch", 7}, {"refreshRevision", 0}}),
              notOK());
    // Refused pushes do not record their epoch; had 7 been stored, a corrected push numbered 6
    // would be turned away as stale.
    EXPECT_EQ(provider_->lastConfigurationRefreshEpoch(), 6u);
}

TEST_F(ProviderMessagesTest, ConfigurePublishesPasswordsAndDNSSettingsAndKeepsCooldownsOfUnchangedProxies) {
    Array proxies{Value(socksProxy("p1", 1080)), Value(socksProxy("p2", 1081))};
    // The tunnel starts with p2's password already set, so that the push below, carrying the same
    // "pw", leaves p2 unchanged.
    ASSERT_FALSE(startProvider(document(proxies, {"p1"}), Dictionary{{"proxyPasswords", Dictionary{{"p2", "pw"}}}}));
    QMSRecordProxyAttempt("p1", "proxy_connect_failed");
    QMSRecordProxyAttempt("p2", "proxy_connect_failed");
    // Both cooldowns must be running first, or the check that p1's has ended would prove nothing.
    ASSERT_TRUE(QMSProxyInFailureCooldown("p1") && QMSProxyInFailureCooldown("p2"));

    // Only p1 differs, its port going from 1080 to 2080.
    Array changed{Value(socksProxy("p1", 2080)), Value(socksProxy("p2", 1081))};
    // "p3" has no record in the document and its password is a number. The published passwords
    // must still equal this dictionary, so nothing is filtered out on the way.
    const Dictionary passwords{{"p2", "pw"}, {"p3", 17}};
    Dictionary reply = send(Dictionary{{"command", "configure"}, {"configuration", document(changed, {"p1"})},
                                       {"proxyPasswords", passwords}, {"refreshEpoch", 1}, {"refreshRevision", 1},
                                       {"proxyBootstrapAddresses", Dictionary{{"p1", "127.0.0.9"}}},
                                       {"dnsBootstrapAddress", "127.0.0.53"}});
    EXPECT_EQ(reply, applied());
    EXPECT_FALSE(QMSProxyInFailureCooldown("p1"));  // its record changed
    EXPECT_TRUE(QMSProxyInFailureCooldown("p2"));   // same record, same password
    EXPECT_EQ(QMSActiveProxyPasswords(), passwords);
    EXPECT_EQ(provider_->proxyBootstrapAddresses(), (Dictionary{{"p1", "127.0.0.9"}}));
    EXPECT_EQ(QMSActiveDNSBootstrapAddress(), "127.0.0.53");
    EXPECT_EQ(QMSActiveDNSConfiguration(), document(changed, {"p1"}));

    // A new password for p2 ends its cooldown too.
    EXPECT_EQ(configure(document(changed, {"p1"}), 1, 2, Dictionary{{"p2", "new"}}), applied());
    // p2's record is the same in both pushes; the password alone was enough to end the cooldown.
    EXPECT_FALSE(QMSProxyInFailureCooldown("p2"));
}

TEST_F(ProviderMessagesTest, PausingAProxyEndsItsTCPAndUDPFlowsAndEveryDNSFlowOnce) {
    // The handler returns each datagram as its own single reply, which makes the server an echo
    // for UDP.
    ScriptedSOCKSServer server("127.0.0.2", {}, "127.0.0.2",
                               [](const std::vector<std::uint8_t> &d) { return std::vector<std::vector<std::uint8_t>>{d}; });
    Dictionary proxy = socksProxy("p1", server.port(), "127.0.0.2");
    Dictionary settings = document(Array{Value(proxy)}, {"p1"});
    settings.set("dnsServers", Array{Value(53), Value("127.0.0.53"), Value(Dictionary{})});
    ASSERT_FALSE(startProvider(settings));

    auto tcp = offer("127.0.0.1", 9998);
    peers_.push_back(tcp.peerFd);
    auto udp = offerUDP("127.0.0.1", 9999);
    auto dns = offerUDP("127.0.0.3", 53);
    ASSERT_TRUE(tcp.accepted && udp.accepted && dns.accepted);
    std::vector<Dictionary> events;
    // Three flows are open but two connected events are expected, as the DNS flow reports none;
    // the count of bridges covers it. takeEvents() removes what it returns, so the events are
    // gathered across polls.
    ASSERT_TRUE(netext::waitUntil([&] {
        for (auto &e : takeEvents()) events.push_back(e);
        int connected = 0;
        for (auto &e : events) connected += e.string("type") == "connected";
        return connected == 2 && provider_->bridges().size() == 3;
    }, 10)) << ::testing::PrintToString(types(events));
    // With no connected event to read it from, the DNS flow's id is taken from its relay.
    std::string dnsFlowID;
    for (auto &relay : provider_->bridges())
        if (relay->relayKind() == QMSProxyRelay::Kind::DNSUDP) dnsFlowID = relay->monitorFlowID();
    ASSERT_FALSE(dnsFlowID.empty());
    // Only the text entries of the document's DNS servers reach the DNS flow.
    for (auto &relay : provider_->bridges()) {
        if (auto dnsBridge = std::dynamic_pointer_cast<QMSProxyDNSUDPBridge>(relay)) {
            EXPECT_EQ(dnsBridge->servers(), (Array{Value("127.0.0.53")}));
        }
    }
    // A DNS flow cannot be ended by id, and neither can an unknown one.
    EXPECT_EQ(send(Dictionary{{"command", "endFlow"}, {"flowID", dnsFlowID}}), notFound());
    EXPECT_EQ(send(Dictionary{{"command", "endFlow"}, {"flowID", "nosuchflow00"}}), notFound());
    // A missing id is answered like an unknown one, not with the plain ok = false of an unusable
    // message.
    EXPECT_EQ(send(Dictionary{{"command", "endFlow"}}), notFound());

    Dictionary paused = proxy;
    paused.set("trafficPaused", true);
    EXPECT_EQ(configure(document(Array{Value(paused)}, {"p1"}), 1, 1), applied());
    // The flows may still be closing when the reply arrives, so the test waits for them to go.
    ASSERT_TRUE(netext::waitUntil([&] { return provider_->bridges().empty(); }, 5));
    // Drops the connected events gathered above, so that the count below covers the endings alone.
    events.clear();
    // The result is ignored on purpose: the wait stops at two events or after 5 s, and the exact
    // count is asserted next.
    netext::waitUntil([&] {
        for (auto &e : takeEvents()) events.push_back(e);
        return events.size() >= 2;
    }, 5);
    // Three flows ended and two events came out, so the DNS flow ends without one.
    ASSERT_EQ(events.size(), 2u) << ::testing::PrintToString(types(events));
    std::set<std::string> protocols;
    for (auto &e : events) {
        EXPECT_EQ(e.string("type"), "failed");
        EXPECT_EQ(e.string("reason"), "proxy_traffic_paused");
        protocols.insert(e.string("protocol"));
    }
    // Two events and two different protocols mean one event for each flow, with no duplicates.
    EXPECT_EQ(protocols, (std::set<std::string>{"TCP", "UDP"}));
    // Every source sees its flow end.
    EXPECT_FALSE(receiveFlowDatagram(dns.peerFd, 2000));
    char byte;
    // 0 is an orderly close and -1 an error such as a reset; either means the flow is over, while
    // 1 would mean that data arrived.
    EXPECT_LE(::recv(tcp.peerFd, &byte, 1, 0), 0);

    // Still paused in the next push: nothing more happens to the flows that came since.
    auto later = offerUDP("127.0.0.3", 53);
    // A DNS flow is accepted even while p1 is paused, which gives the next push something it must
    // leave alone.
    ASSERT_TRUE(netext::waitUntil([&] { return provider_->bridges().size() == 1; }, 5));
    // Revision 2 keeps this push from being stale, so it is really applied. p1 is paused both
    // before and after it, and flows are ended by the change to paused, not by the paused state
    // itself.
    EXPECT_EQ(configure(document(Array{Value(paused)}, {"p1"}), 1, 2), applied());
    EXPECT_EQ(provider_->bridges().size(), 1u);
}

TEST_F(ProviderMessagesTest, ALinkedProxyThatStopsBeingReadyMarksItsTCPFlowsDropped) {
    ScriptedSOCKSServer server("127.0.0.2", {}, "127.0.0.2", nullptr);
    Dictionary proxy = socksProxy("p1", server.port(), "127.0.0.2");
    // The source id and the ready flag are set on top of an ordinary proxy record; the second push
    // changes only the flag.
    proxy.set("sourceUUID", "11111111-2222-3333-4444-555555555555");
    proxy.set("ready", true);
    ASSERT_FALSE(startProvider(document(Array{Value(proxy)}, {"p1"})));
    auto tcp = offer("127.0.0.1", 9998);
    peers_.push_back(tcp.peerFd);
    ASSERT_TRUE(netext::waitUntil([&] { return provider_->bridges().size() == 1; }, 10));
    auto bridge = std::dynamic_pointer_cast<QMSProxyFlowBridge>(provider_->bridges().front());
    ASSERT_TRUE(bridge);
    // 0 means that no drop has been noted.
    EXPECT_EQ(bridge->proxyDropAtMs(), 0);
    Dictionary notReady = proxy;
    notReady.set("ready", false);
    EXPECT_EQ(configure(document(Array{Value(notReady)}, {"p1"}), 1, 1), applied());
    // Read right after the reply without waiting, so the mark has to be set before configure
    // answers.
    EXPECT_GT(bridge->proxyDropAtMs(), 0);
    // Unlike a pause, losing readiness only marks the flow; the bridge goes on running.
    EXPECT_FALSE(bridge->isStopped());
}

}  // namespace
}  // namespace exttest

// The transparent proxy provider under the in-process host, with its owner served in this
// process: start, apply, stop and the decisions that need no proxy.

#include <gtest/gtest.h>

#include <functional>

#include "ProviderTestSupport.h"
#include "extension/QMSProxyActiveState.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include <poll.h>

namespace {

using namespace exttest;
using foundation::Error;

// Drives the transparent proxy provider through an in-process host and checks what it returns,
// what it publishes for the DNS side and which events it emits. Most tests build a settings
// document, start the provider, offer flows by destination and application, then read the events
// and the peer end of each flow. A start that succeeds returns no error, so EXPECT_FALSE on a
// start means success. Passwords, the active DNS settings and proxy failure cooldowns are
// process-wide state, so a test has to stop the provider or clear them before checking the next
// situation.
class TransparentProxyProviderTest : public ProviderTestBase {};

// A DIRECT decision event of a TCP flow of application to host:port.
void expectDirectDecision(const Dictionary &event, const std::string &application, const std::string &host, int port) {
    // The flow ID differs from flow to flow, so only its length of 12 characters is checked; the
    // other fields are compared exactly.
    EXPECT_EQ(event.string("action"), "DIRECT");
    EXPECT_EQ(event.string("application"), application);
    EXPECT_EQ(event.string("host"), host);
    EXPECT_EQ(event.integer("port"), port);
    EXPECT_EQ(event.string("flowID").size(), 12u);
    EXPECT_EQ(event.string("protocol"), "TCP");
}

// Follows one complete life of the provider: the start must fill the provider, the host's network
// settings and the process-wide values read by the DNS side, and the stop must empty them all
// again.
TEST_F(TransparentProxyProviderTest, StartWithTheOwnerAuthenticatedClaimsAllOutboundTCPAndUDP) {
    Dictionary settings = document(Array{Value(socksProxy("p1", 1))}, {"p1"});
    Dictionary passwords{{"p1", "secret"}};
    EXPECT_FALSE(startProvider(settings, Dictionary{{"proxyPasswords", passwords}, {"dnsBootstrapAddress", "192.0.2.7"}}));
    EXPECT_TRUE(provider_->isAcceptingFlows());
    // The provider must hold the document it was given unchanged, since later decisions are
    // compared against exactly these settings.
    EXPECT_EQ(provider_->proxyConfiguration(), settings);
    EXPECT_EQ(provider_->proxyPasswords(), passwords);
    ASSERT_TRUE(provider_->ownerWatchdog());
    auto network = host_->networkSettings();
    ASSERT_TRUE(network);
    EXPECT_EQ(network->tunnelRemoteAddress, "127.0.0.1");
    // Two rules are enough, one per protocol. The addresses claimed below are arbitrary outside
    // hosts, which shows that the rules are not tied to particular destinations.
    ASSERT_EQ(network->includedNetworkRules.size(), 2u);
    EXPECT_TRUE(network->claims(netext::NetworkRuleProtocol::TCP, netext::Endpoint::host("198.51.100.1", "443")));
    EXPECT_TRUE(network->claims(netext::NetworkRuleProtocol::UDP, netext::Endpoint::host("198.51.100.1", "53")));
    EXPECT_TRUE(network->excludedNetworkRules.empty());
    // Published for the DNS side.
    EXPECT_EQ(QMSAuthenticatedOwnerConfiguration(), host_->networkSettings() ? std::optional(providerConfiguration(settings)) : std::nullopt);
    EXPECT_EQ(QMSActiveProxyPasswords(), passwords);
    EXPECT_EQ(QMSActiveDNSConfiguration(), settings);
    EXPECT_EQ(QMSActiveDNSBootstrapAddress(), "192.0.2.7");

    // After the stop, optional values must be absent, while the passwords come back as an empty
    // dictionary rather than as nothing.
    EXPECT_TRUE(host_->stop());
    EXPECT_FALSE(provider_->isAcceptingFlows());
    EXPECT_FALSE(QMSAuthenticatedOwnerConfiguration());
    EXPECT_EQ(QMSActiveProxyPasswords(), Dictionary());
    EXPECT_FALSE(QMSActiveDNSConfiguration());
    EXPECT_FALSE(provider_->ownerWatchdog());
}

// Covers two ways for the owner check to fail, an endpoint without a listener and an owner failing
// the code requirement. Both must give the same POSIX error and leave no partial state behind.
TEST_F(TransparentProxyProviderTest, StartWithoutAnAuthenticatedOwnerIsRefusedWithNotConnected) {
    Dictionary settings = document(Array{Value(socksProxy("p1", 1))}, {"p1"});
    // Nobody listens on this endpoint.
    makeProvider(settings, "o-1-00000001");
    auto error = host_->start(Dictionary{{"preferProtocolConfiguration", true}}, 10);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, foundation::kPOSIXErrorDomain);
    EXPECT_EQ(error->code, ENOTCONN);
    EXPECT_FALSE(provider_->isAcceptingFlows());
    // Network settings must not have been applied by the time the start fails, or the system would
    // route flows to a provider that refuses them.
    EXPECT_FALSE(host_->networkSettings());
    EXPECT_FALSE(QMSAuthenticatedOwnerConfiguration());

    // An owner that is not the application is refused the same way.
    security::CodeRequirement::setRefuseAll(true);
    // A new provider is made because the first one was bound to the dead endpoint; with the
    // default endpoint the refusal can only come from the code requirement.
    makeProvider(settings);
    error = host_->start(Dictionary{{"preferProtocolConfiguration", true}}, 10);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ENOTCONN);
    // And the flows are left to the system.
    EXPECT_FALSE(offer("127.0.0.1", 9).accepted);
}

// Issues two starts back to back without waiting. The first must still get its completion, with an
// error, so that no caller is left hanging, and the second must win.
TEST_F(TransparentProxyProviderTest, ASecondStartSupersedesTheFirst) {
    Dictionary settings = document(Array{Value(socksProxy("p1", 1))}, {"p1"});
    makeProvider(settings);
    // Guards the results, since the completions may run on another thread than the test. The
    // counter is raised after the result is stored, so seeing 2 means that both entries are
    // written.
    std::mutex m;
    std::vector<std::optional<Error>> results(2);
    std::atomic<int> done{0};
    Dictionary options{{"preferProtocolConfiguration", true}};
    // The index is captured by value because the loop variable is gone when a completion runs;
    // everything else is captured by reference and outlives the wait below.
    for (int i = 0; i < 2; ++i)
        provider_->startProxyWithOptions(options, [&, i](std::optional<Error> e) {
            std::lock_guard lock(m);
            results[size_t(i)] = e;
            ++done;
        });
    // The main run loop has to be pumped here, as work queued on it would not run while the test
    // simply blocked.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return done.load() == 2; }, 10));
    ASSERT_TRUE(results[0]);
    EXPECT_EQ(results[0]->domain, foundation::kCocoaErrorDomain);
    EXPECT_EQ(results[0]->code, 3072);
    // The streamed description is evaluated only when the check fails, which is exactly when
    // results[1] holds an error, so the dereference is valid.
    EXPECT_FALSE(results[1]) << results[1]->localizedDescription();
    EXPECT_TRUE(provider_->isAcceptingFlows());
    // The superseded start counts too: two starts give generation 2, although only one succeeded.
    EXPECT_EQ(provider_->ownerStartGeneration(), 2u);
    // The provider was started directly and not through the host, so it is stopped directly as
    // well.
    provider_->stopProxyWithReason(netext::ProviderStopReason::UserInitiated, nullptr);
}

// Uses two valid documents with different proxy IDs, so that comparing the active configuration
// tells which source was chosen. The last part makes both sources invalid and expects the start to
// fail.
TEST_F(TransparentProxyProviderTest, TheSettingsDocumentIsChosenByPreferenceAndValidity) {
    Dictionary protocolDoc = document(Array{Value(socksProxy("from-protocol", 1))}, {"from-protocol"});
    Dictionary storedDoc = document(Array{Value(socksProxy("from-store", 1))}, {"from-store"});
    ASSERT_TRUE(QMSProxyConfiguration::save(storedDoc));
    // The comparison further down uses the document as loaded, not the one passed to save, so it
    // does not depend on both having the same form.
    auto stored = QMSProxyConfiguration::load();
    ASSERT_TRUE(stored);

    EXPECT_FALSE(startProvider(protocolDoc, Dictionary{{"preferProtocolConfiguration", true}}));
    EXPECT_EQ(provider_->proxyConfiguration(), protocolDoc);
    host_->stop();
    EXPECT_FALSE(startProvider(protocolDoc, Dictionary{{"preferProtocolConfiguration", false}}));
    EXPECT_EQ(provider_->proxyConfiguration(), stored);
    host_->stop();

    // An invalid document everywhere (the suite's document is replaced by an invalid one).
    Dictionary invalid = protocolDoc;
    invalid.set("defaultAction", "SOMETIMES");
    // The result of validate is set when the document has a problem, the opposite sense to save
    // above. This confirms that the changed defaultAction really makes the document invalid.
    ASSERT_TRUE(QMSProxyConfiguration::validate(Value(invalid)));
    // Writes the key directly instead of calling save, so that the stored copy is invalid as well
    // and no usable document remains to fall back on.
    foundation::UserDefaults::suite(QMSProxyAppGroupIdentifier).set(QMSProxyConfigurationKey, Value(invalid));
    (void)foundation::UserDefaults::suite(QMSProxyAppGroupIdentifier).synchronize();
    auto error = startProvider(invalid, Dictionary{{"preferProtocolConfiguration", true}});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "QMSTransparentProxy");
    EXPECT_EQ(error->code, 1);
    EXPECT_EQ(error->localizedDescription(), "Shared proxy configuration is unavailable or invalid.");
    EXPECT_FALSE(provider_->ownerWatchdog());
    EXPECT_FALSE(QMSAuthenticatedOwnerConfiguration());
    EXPECT_FALSE(provider_->isAcceptingFlows());
}

// The owner is accepted here and the failure comes later, when the host rejects the network
// settings. The start must hand on that error and drop the watchdog it no longer needs.
TEST_F(TransparentProxyProviderTest, RefusedNetworkSettingsFailTheStart) {
    Dictionary settings = document(Array{Value(socksProxy("p1", 1))}, {"p1"});
    makeProvider(settings);
    // Must be armed before the start, because it applies to the next attempt to set network
    // settings.
    host_->failNextNetworkSettings(Error("NEConfigurationErrorDomain", 9));
    auto error = host_->start(Dictionary{{"preferProtocolConfiguration", true}}, 10);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "NEConfigurationErrorDomain");
    EXPECT_FALSE(provider_->isAcceptingFlows());
    EXPECT_FALSE(provider_->ownerWatchdog());
}

// The single rule denies the default test application, so the outcome depends on the application
// and the destination, and no proxy is ever contacted.
TEST_F(TransparentProxyProviderTest, DecisionsWithoutAProxy) {
    Dictionary settings = document(Array{Value(socksProxy("p1", 1))}, {"p1"}, "DENY");
    ASSERT_FALSE(startProvider(settings));

    // DIRECT: another application is not covered by the rule; the default is DIRECT.
    auto direct = offer("127.0.0.1", 80, "com.example.other");
    // Not accepted means that the system carries the flow itself; the provider still reports its
    // decision.
    EXPECT_FALSE(direct.accepted);
    auto events = eventsUntil("decision");
    ASSERT_EQ(types(events), std::vector<std::string>{"decision"});
    expectDirectDecision(events[0], "com.example.other", "127.0.0.1", 80);
    ::close(direct.peerFd);

    // DENY: taken and closed, with only its decision event.
    auto denied = offer("198.51.100.9", 443);
    EXPECT_TRUE(denied.accepted);
    char c;
    pollfd p{denied.peerFd, POLLIN, 0};
    // An end of stream also makes a socket readable, so poll returns 1 and the recv after it gives
    // 0 bytes, which is how the application sees a denied flow.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ(::recv(denied.peerFd, &c, 1, 0), 0);
    events = eventsUntil("decision");
    ASSERT_EQ(types(events), std::vector<std::string>{"decision"});
    EXPECT_EQ(events[0].string("action"), "DENY");
    EXPECT_EQ(events[0].string("rule"), "Test Rule");
    ::close(denied.peerFd);

    // Destinations that cannot be carried.
    netext::FlowMetadata metadata;
    metadata.sourceAppSigningIdentifier = "com.example.app";
    struct Case {
        netext::Endpoint remote;
        const char *reason;
    };
    // One destination is no host and port at all, one has port 0 and one has an empty host. The
    // first has a reason of its own; the other two share one.
    for (const Case &k : {Case{netext::Endpoint::other("bonjour://printer"), "unsupported_destination"},
                          Case{netext::Endpoint::host("example.com", "0"), "invalid_destination"},
                          Case{netext::Endpoint::host("", "80"), "invalid_destination"}}) {
        auto o = host_->offerTCPFlow(k.remote, metadata);
        // The flow is taken and then failed instead of being left to the system. The exact list
        // below also shows that no decision event comes before the failure.
        EXPECT_TRUE(o.accepted);
        events = eventsUntil("failed");
        ASSERT_EQ(types(events), std::vector<std::string>{"failed"}) << k.reason;
        EXPECT_EQ(events[0].string("reason"), k.reason);
        ::close(o.peerFd);
    }
}

// The answers given without the provider's queue agree with handleNewFlow: only DIRECT flows are
// let go there, with the decision event handleNewFlow publishes; the rest are left to it.
TEST_F(TransparentProxyProviderTest, DirectFlowsAreDecidedWithoutTheQueue) {
    // The next line narrows the rule to one target host, so a destination outside it cannot match
    // for any application.
    Dictionary settings = document(Array{Value(socksProxy("p1", 1))}, {"p1"}, "DENY");
    (*(*settings["rules"].asArray())[0].asDictionary()).set("targetHosts", stringArray({"198.51.100.9"}));
    ASSERT_FALSE(startProvider(settings));
    const auto covered = netext::Endpoint::host("198.51.100.9", "443"), other = netext::Endpoint::host("127.0.0.1", "80");
    netext::FlowMetadata app, otherApp;
    app.sourceAppSigningIdentifier = "com.example.app";
    otherApp.sourceAppSigningIdentifier = "com.example.other";

    // Before the program is known: DIRECT only where no rule could apply to some program.
    EXPECT_TRUE(provider_->isTCPFlowDirectForEveryApplication(other));
    // The rule would deny some application at this host, so the answer must be no until the
    // application is known. An empty host gets no as well, since it cannot be judged.
    EXPECT_FALSE(provider_->isTCPFlowDirectForEveryApplication(covered));
    EXPECT_FALSE(provider_->isTCPFlowDirectForEveryApplication(netext::Endpoint::host("", "80")));

    EXPECT_FALSE(provider_->handleDirectTCPFlow(covered, app));  // DENY: left to handleNewFlow
    EXPECT_TRUE(takeEvents().empty());
    // Same destination as the refused call, but this application is outside the rule, so the
    // decision is DIRECT.
    ASSERT_TRUE(provider_->handleDirectTCPFlow(covered, otherApp));
    // The events are taken without waiting, so the decision must already be published when the
    // call returns.
    auto events = takeEvents();
    ASSERT_EQ(types(events), std::vector<std::string>{"decision"});
    expectDirectDecision(events[0], "com.example.other", "198.51.100.9", 443);

    // A stopped provider lets nothing go by itself.
    host_->stop();
    // This endpoint gave true while the provider ran, so only the stop can have changed the
    // answer.
    EXPECT_FALSE(provider_->isTCPFlowDirectForEveryApplication(other));
    EXPECT_FALSE(provider_->handleDirectTCPFlow(other, otherApp));
    EXPECT_TRUE(takeEvents().empty());
}

// A candidate that cannot be tried (no credentials, no bootstrap address without DNS, a linked
// proxy that is down) ends the flow with its reason without any connect attempt.
TEST_F(TransparentProxyProviderTest, CandidatesThatCannotBeTriedFailTheFlowWithTheirReason) {
    struct Case {
        const char *reason;
        // Changes the proxy entry through its first argument and collects document-level overrides
        // in the second.
        std::function<void(Dictionary &proxy, Dictionary &document)> change;
    };
    const Case cases[] = {
        {"socks_credentials_missing",
         [](Dictionary &p, Dictionary &) {
             p.set("authEnabled", true);
             p.set("username", "user");
         }},
        {"https_credentials_missing",
         [](Dictionary &p, Dictionary &) {
             p.set("type", "HTTPS");
             p.set("authEnabled", true);
             p.set("username", "user");
         }},
        {"proxy_bootstrap_missing", [](Dictionary &, Dictionary &d) { d.set("dnsMode", "none"); }},
        {"linked_proxy_unavailable", [](Dictionary &p, Dictionary &) { p.set("unavailable", true); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        Dictionary proxy = socksProxy("p1", 1);
        Dictionary settings;
        c.change(proxy, settings);
        Dictionary d = document(Array{Value(proxy)}, {"p1"});
        // Overrides are merged after the document is built, because document() needs the finished
        // proxy entry first. For the dnsMode case this sets "none" on an otherwise ordinary
        // document.
        for (const auto &[key, value] : settings) d.set(key, value);
        ASSERT_FALSE(startProvider(d));
        auto o = offer("198.51.100.9", 443);
        EXPECT_TRUE(o.accepted);
        auto events = eventsUntil("failed");
        // Other events may come before the failure, so it is searched for instead of being
        // expected at index 0.
        const Dictionary *failed = find(events, "failed");
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->string("reason"), c.reason);
        EXPECT_EQ(failed->string("proxyID"), "p1");
        ::close(o.peerFd);
        // Each case reuses the ID p1, so the provider is stopped, leftover events are drained and
        // the cooldowns are removed; otherwise one case's failure could influence the next.
        host_->stop();
        takeEvents();
        QMSRemoveAllProxyFailureCooldowns();
    }
}

// Exchanges binary property lists with the provider as an owner would, first before any start and
// then after one.
TEST_F(TransparentProxyProviderTest, MessagesNeedAnOwnerAndEventsComeOldestFirst) {
    auto plist = [](const Dictionary &d) { return *foundation::writePropertyList(Value(d), foundation::PropertyListFormat::Binary); };
    // The two optional layers must both be filled: a reply was given, and it has data. A reply
    // that is no dictionary becomes an empty one, which matches none of the expected replies.
    auto decode = [](const std::optional<std::optional<foundation::Data>> &r) {
        EXPECT_TRUE(r && *r);
        auto v = foundation::readPropertyList(**r);
        return v && v->asDictionary() ? *v->asDictionary() : Dictionary();
    };
    makeProvider(document(Array{Value(socksProxy("p1", 1))}, {"p1"}, "DENY"));
    EXPECT_EQ(decode(host_->sendMessage(plist(Dictionary{{"command", "events"}}))),
              (Dictionary{{"ok", false}, {"reason", "owner_unavailable"}}));
    ASSERT_FALSE(host_->start(Dictionary{{"preferProtocolConfiguration", true}}, 10));
    // Three denied flows to ports 1000, 1001 and 1002 leave one decision event each, and the ports
    // then reveal their order in the reply.
    for (int i = 0; i < 3; ++i) ::close(offer("198.51.100.9", std::uint16_t(1000 + i)).peerFd);
    Dictionary reply = decode(host_->sendMessage(plist(Dictionary{{"command", "events"}})));
    ASSERT_TRUE(reply.array("events"));
    ASSERT_EQ(reply.array("events")->size(), 3u);
    EXPECT_EQ((*reply.array("events"))[0].asDictionary()->integer("port"), 1000);
    EXPECT_EQ((*reply.array("events"))[2].asDictionary()->integer("port"), 1002);
    EXPECT_TRUE(reply.array("activeFlows"));
    EXPECT_TRUE(reply.array("autoConnectProxyIDs"));
    EXPECT_EQ(decode(host_->sendMessage(plist(Dictionary{{"command", "endFlow"}, {"flowID", "NOPE"}}))),
              (Dictionary{{"ok", false}, {"reason", "not_found"}}));
    // An unknown command and, below, a byte that is no property list get a bare refusal without a
    // reason, unlike the known command above.
    EXPECT_EQ(decode(host_->sendMessage(plist(Dictionary{{"command", "launch"}}))), (Dictionary{{"ok", false}}));
    EXPECT_EQ(decode(host_->sendMessage(foundation::Data{'x'})), (Dictionary{{"ok", false}}));
}

// Reports the loss twice in a row with different reasons, as two independent detectors might, and
// checks that the second report adds nothing.
TEST_F(TransparentProxyProviderTest, OwnerLossReportedTwiceStopsAndCancelsOnce) {
    ASSERT_FALSE(startProvider(document(Array{Value(socksProxy("p1", 1))}, {"p1"})));
    provider_->releaseNetworkForOwnerLoss("owner_process_exited");
    provider_->releaseNetworkForOwnerLoss("owner_heartbeat_timeout");
    EXPECT_TRUE(provider_->isOwnerLost());
    EXPECT_FALSE(provider_->isAcceptingFlows());
    // The cancellation reaches the host asynchronously, so it is waited for and not checked at
    // once.
    ASSERT_TRUE(netext::waitUntil([&] { return host_->wasCancelled(); }, 5));
    // The host stops the cancelled provider once more (a stop is harmless twice); wait for it.
    ASSERT_TRUE(netext::waitUntil([&] { return !host_->isRunning(); }, 5));
    EXPECT_FALSE(host_->cancelError());
    EXPECT_TRUE(provider_->isOwnerCancellationRequested());
    EXPECT_FALSE(host_->networkSettings());
    // Read only after the host has finished stopping, so that the stop itself cannot change it
    // later. The run loop is then pumped for 2.3 seconds with a condition that never holds, so the
    // timer's 2 seconds pass within it.
    const std::uint64_t generation = provider_->ownerStartGeneration();
    // The 2-second timer finds a stale generation and does nothing more.
    foundation::RunLoop::main().runUntil([] { return false; }, 2.3);
    EXPECT_EQ(provider_->ownerStartGeneration(), generation);
    EXPECT_FALSE(offer("127.0.0.1", 9).accepted);
}

// Needs no provider: it calls the process-wide setters directly and counts how often they clear
// the DNS state.
TEST_F(TransparentProxyProviderTest, SameActiveSettingsKeepTheDNSStateAndChangesClearIt) {
    Dictionary settings = document(Array{Value(socksProxy("p1", 1))}, {"p1"});
    QMSSetActiveProxyPasswords(Dictionary{{"p1", "a"}});
    QMSSetActiveDNSSettings(settings, std::string("192.0.2.1"), Dictionary());
    // Taken after the first setters, so clears caused by values left from earlier do not count.
    std::uint64_t before = QMSDNSOptimizationClearCount();
    QMSSetActiveProxyPasswords(Dictionary{{"p1", "a"}});
    QMSSetActiveDNSSettings(settings, std::string("192.0.2.1"), Dictionary());
    EXPECT_EQ(QMSDNSOptimizationClearCount(), before);
    QMSSetActiveProxyPasswords(Dictionary{{"p1", "b"}});
    EXPECT_EQ(QMSDNSOptimizationClearCount(), before + 1);
    // Dropping the bootstrap address is a change, giving before + 2. Repeating the same call
    // clears once more, because a missing address is never treated as equal to another missing
    // one.
    QMSSetActiveDNSSettings(settings, std::nullopt, Dictionary());
    EXPECT_EQ(QMSDNSOptimizationClearCount(), before + 2);
    QMSSetActiveDNSSettings(settings, std::nullopt, Dictionary());  // nothing never equals anything
    EXPECT_EQ(QMSDNSOptimizationClearCount(), before + 3);
}

}  // namespace

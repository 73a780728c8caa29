// DNS answering: the routes LOCAL, DIRECT, DENY and PROXY with failover and cooldown, and the
// "dns" and "failover" events, for the provider and the transparent proxy's bridge. The direct
// and proxied exchanges are fakes; time is a manual clock.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <mutex>

#include "DNSCacheTestMessages.h"
#include "extension/QMSDNSAnswer.h"
#include "extension/QMSDNSCache.h"
#include "extension/QMSDNSMessage.h"
#include "extension/QMSFlowEventQueue.h"
#include "extension/QMSProxyActiveState.h"
#include "extension/QMSProxyFailureCooldown.h"
#include "platform/foundation/Clock.h"
#include "platform/security/Keychain.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "support/TempHome.h"

using namespace dnstest;

namespace {

Array strings(std::initializer_list<const char *> items) {
    Array a;
    for (const char *s : items) a.emplace_back(s);
    return a;
}

// The name differs from the id on purpose: events report "proxy" as the name and "proxyID" as the
// id, so "A name" and "A" cannot be mistaken for each other in a check.
Dictionary proxyRecord(const std::string &id, const std::string &host) {
    return Dictionary{{"id", Value(id)},   {"name", Value(id + " name")}, {"host", Value(host)},
                      {"port", Value(1080)}, {"type", Value("SOCKS5")}};
}

// A PROXY rule for hosts through proxyID, then the fallbacks.
Dictionary proxyRule(const std::string &name, Array hosts, const std::string &proxyID, Array fallbacks = {}) {
    Dictionary r{{"id", Value(name)},         {"name", Value(name)},
                 {"enabled", Value(true)},    {"action", Value("PROXY")},
                 {"applications", Value(Array{})}, {"targetHosts", Value(std::move(hosts))},
                 {"targetPorts", Value(Array{})},  {"proxyID", Value(proxyID)}};
    // Without fallbacks both failover keys stay absent, which gives a rule with a single
    // candidate.
    if (!fallbacks.empty()) {
        r.set("failoverEnabled", Value(true));
        r.set("fallbackProxyIDs", Value(std::move(fallbacks)));
    }
    return r;
}

// Proxies A (reached through the bootstrap table) and B (numeric host), two upstream servers,
// no rules, default DIRECT.
Dictionary document(const std::string &mode) {
    Dictionary d = QMSProxyConfiguration::emptyConfiguration();
    // The order counts: proxyOf(d, 0) is A and proxyOf(d, 1) is B. A has a host name and so needs
    // a bootstrap address, while B can be reached directly.
    d.set("proxies", Value(Array{Value(proxyRecord("A", "a.proxy.example")), Value(proxyRecord("B", "192.0.2.11"))}));
    d.set("rules", Value(Array{}));
    d.set("dnsMode", Value(mode));
    // Two upstreams mean that one proxy can account for two attempts before failover, which the
    // expected call counts rely on.
    d.set("dnsServers", Value(strings({"198.51.100.1", "198.51.100.2"})));
    d.set("dnsProxyID", Value("A"));
    d.set("dnsLocalhost", Value(true));
    return d;
}

// Both helpers return references into d, so edits change the document itself. The pointers are not
// checked: the key must exist with the right type, as it does in what document() builds.
Array &rulesOf(Dictionary &d) { return *d["rules"].asArray(); }
Dictionary &proxyOf(Dictionary &d, size_t index) { return *(*d["proxies"].asArray())[index].asDictionary(); }

// Direct exchanges: servers in answering answer with an A record, others give nothing.
class FakeDirect {
public:
    // The hook captures this, so the object must outlive each query that could reach it; declare
    // it in the test body before the first query.
    explicit FakeDirect(std::set<std::string> answering) : answering_(std::move(answering)) {
        QMSSetDNSDirectExchangeForTesting([this](const Data &q, const std::string &server) -> std::optional<Data> {
            std::lock_guard lock(mutex_);
            // The server is recorded before the decision to answer, so servers() also lists those
            // that gave nothing, in the order they were tried.
            servers_.push_back(server);
            if (!answering_.count(server)) return std::nullopt;
            // As the real exchange, only a reply that matches the query is given back.
            Data reply = answer(q, {aRecord(60, 7)});
            if (!QMSDNSResponseMatchesQuery(q, reply)) return std::nullopt;
            return reply;
        });
    }
    // Removing the hook keeps a later test from calling into a destroyed object.
    ~FakeDirect() { QMSSetDNSDirectExchangeForTesting(nullptr); }
    std::vector<std::string> servers() {
        // The copy is made under the same lock the hook takes, so an exchange on another thread
        // cannot change the vector while it is being read.
        std::lock_guard lock(mutex_);
        return servers_;
    }

private:
    std::set<std::string> answering_;
    std::mutex mutex_;
    std::vector<std::string> servers_;
};

// As in other tests of this code, the state lives behind free functions, so each test starts by
// clearing it. Tests build a document, turn it into a request, run the query and then read the
// answer, the calls seen by the fake and the queued events.
class DNSAnswerTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        security::Keychain::setBackend(std::make_shared<security::MemoryKeychainStore>());
        QMSDNSResetCachesForTesting();
        QMSClearDNSOptimizationState();
        QMSRemoveAllProxyFailureCooldowns();
        QMSSetActiveProxyPasswords(Dictionary{});
        // With no published settings, the request's own configuration is the one that applies;
        // settings left from another test could take its place.
        QMSSetActiveDNSSettings(std::nullopt, std::nullopt, std::nullopt);
        QMSTakePendingFlowEvents(SIZE_MAX);
    }
    void TearDown() override {
        QMSDNSResetCachesForTesting();
        QMSRemoveAllProxyFailureCooldowns();
        QMSTakePendingFlowEvents(SIZE_MAX);
        security::Keychain::setBackend(nullptr);
        TempHomeTest::TearDown();
    }

    // The servers are chosen so that the route shows in the result: DIRECT asks originalServer,
    // while LOCAL walks localServers in order. Only A has a bootstrap address, because B's host is
    // already numeric.
    QMSDNSAnswerRequest providerRequest(const Dictionary &configuration, const std::string &name,
                                        std::uint16_t id = 0x5151) {
        QMSDNSAnswerRequest r;
        r.variant = QMSDNSAnswerVariant::provider;
        r.query = query(name, kA, id);
        r.settings.configuration = configuration;
        r.settings.proxyBootstrapAddresses = Dictionary{{"A", Value("203.0.113.1")}};
        r.application = "com.example.browser";
        r.applicationDisplay = "Browser";
        r.originalServer = "192.0.2.53";
        r.localServers = {"192.0.2.53", "192.0.2.54"};
        return r;
    }

    // The queued events of type (all "dns" and "failover" events when empty), taken.
    std::vector<Dictionary> takeEvents(const std::string &type = {}) {
        // The queue is emptied whatever the filter is, so events that do not match are gone. To
        // check "failover" and "dns" from one run, call this once with no type.
        std::vector<Dictionary> out;
        for (auto &v : QMSTakePendingFlowEvents(SIZE_MAX)) {
            std::string t = v.asDictionary()->string("type");
            if (type.empty() ? (t == "dns" || t == "failover") : t == type) out.push_back(*v.asDictionary());
        }
        return out;
    }
    // The one "dns" event of a run.
    Dictionary dnsEvent() {
        auto events = takeEvents("dns");
        // ASSERT_EQ cannot be used in a function that returns a value, so a wrong count is
        // reported here and the empty dictionary below lets the caller's checks fail without
        // reading past the end.
        EXPECT_EQ(events.size(), 1u);
        return events.empty() ? Dictionary{} : events[0];
    }

    // Time stands still unless a test advances it, so cache lifetimes and cooldowns do not depend
    // on how fast the test runs.
    foundation::ManualClockScope clock_;
};

// The response code is the low four bits of the header's fourth byte: 0x83 & 0x0f gives 3,
// NXDOMAIN. The tests also use 0 for NOERROR, 2 for SERVFAIL and 5 for REFUSED. A missing answer
// gives 0xff, which four bits cannot hold, so it never passes for a real code.
std::uint8_t rcode(const std::optional<Data> &answer) { return answer ? (*answer)[3] & 0x0f : 0xff; }

// ---- LOCAL, DIRECT and DENY

TEST_F(DNSAnswerTest, AutomaticModeAnswersFromTheServerTheAppAddressed) {
    FakeDirect direct({"192.0.2.53"});
    auto answer = QMSDNSAnswerQuery(providerRequest(document("automatic"), "www.example.com"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(get16(*answer, 0), 0x5151);
    // The document's own dnsServers are not contacted in this mode; the query goes to the address
    // the application used.
    EXPECT_EQ(direct.servers(), std::vector<std::string>{"192.0.2.53"});
    Dictionary e = dnsEvent();
    EXPECT_EQ(e.string("route"), "DIRECT");
    EXPECT_EQ(e.string("rule"), "");
    EXPECT_EQ(e.string("domain"), "www.example.com");
    EXPECT_EQ(e.string("application"), "com.example.browser");
    EXPECT_EQ(e.string("applicationDisplay"), "Browser");
    EXPECT_EQ(e.string("recordType"), "A");
    EXPECT_EQ(e.string("upstream"), "192.0.2.53");
    EXPECT_EQ(e.string("triedUpstreams"), "192.0.2.53");
    EXPECT_EQ(e.integer("attempts"), 1);
    EXPECT_EQ(e.string("proxyAlive"), "n/a");
    EXPECT_EQ(e.string("cache"), "bypass");
    EXPECT_EQ(e.string("result"), "NOERROR");
    // The last octet comes from the fake's aRecord(60, 7).
    EXPECT_EQ(e.string("resolved"), "A:192.0.2.7");
    EXPECT_EQ(e.integer("answerCount"), 1);
    EXPECT_EQ(e.string("failureStage"), "");
    EXPECT_EQ(e.string("proxy"), "");
    // The default of -1 makes a missing key fail the check; a default of 0 would let it pass.
    EXPECT_GE(e.integer("durationMs", -1), 0);
    EXPECT_TRUE(e.contains("timeMillis"));
}

TEST_F(DNSAnswerTest, DirectRouteWithoutAnswerIsServfailWithItsStage) {
    FakeDirect direct({});
    auto answer = QMSDNSAnswerQuery(providerRequest(document("automatic"), "www.example.com"));
    // A failed exchange still produces a reply, so the application gets SERVFAIL at once and need
    // not wait for its own timeout.
    EXPECT_EQ(rcode(answer), 2);
    Dictionary e = dnsEvent();
    EXPECT_EQ(e.string("result"), "SERVFAIL");
    EXPECT_EQ(e.string("failureStage"), "direct_dns_exchange_failed");
    EXPECT_EQ(e.integer("answerCount"), 0);

    // Without a DNS server for the flow nothing is sent.
    QMSDNSAnswerRequest r = providerRequest(document("automatic"), "www.example.com");
    r.originalServer.reset();
    EXPECT_EQ(rcode(QMSDNSAnswerQuery(r)), 2);
    e = dnsEvent();
    EXPECT_EQ(e.string("upstream"), "");
    EXPECT_EQ(e.integer("attempts"), 0);
    // The count is still the one from the first query, which shows that the second sent nothing.
    EXPECT_EQ(direct.servers().size(), 1u);
}

TEST_F(DNSAnswerTest, NoneModeDeniesProxiedNamesButResolvesLocalBootstrapNames) {
    // Only the second local server answers, so the LOCAL part below has to move past the first.
    // The earlier denied query must not reach the fake at all.
    FakeDirect direct({"192.0.2.54"});
    auto answer = QMSDNSAnswerQuery(providerRequest(document("none"), "www.example.com"));
    EXPECT_EQ(rcode(answer), 3);
    Dictionary e = dnsEvent();
    EXPECT_EQ(e.string("route"), "DENY");
    EXPECT_EQ(e.string("rule"), "DNS_MODE");
    EXPECT_EQ(e.string("result"), "NXDOMAIN");
    EXPECT_EQ(e.string("upstream"), "");
    EXPECT_EQ(e.string("proxyAlive"), "n/a");
    EXPECT_TRUE(direct.servers().empty());

    QMSProxyConfiguration::setLocalDNSBootstrapNames(strings({"nas.home.example"}));
    // The stored names are re-read at most once a second of uptime.
    clock_->advance(1);
    answer = QMSDNSAnswerQuery(providerRequest(document("none"), "nas.home.example"));
    EXPECT_EQ(rcode(answer), 0);
    e = dnsEvent();
    EXPECT_EQ(e.string("route"), "LOCAL");
    EXPECT_EQ(e.string("rule"), "LOCAL");
    EXPECT_EQ(e.string("triedUpstreams"), "192.0.2.53,192.0.2.54") << "the first server did not answer";
    EXPECT_EQ(e.string("upstream"), "192.0.2.54");
    EXPECT_EQ(e.integer("attempts"), 2);
}

TEST_F(DNSAnswerTest, ExcludedNamesAndDirectDecisionsGoDirect) {
    FakeDirect direct({"192.0.2.53"});
    Dictionary d = document("proxy");
    // This rule matches every name, localhost too. Seeing DNS_EXCLUSION and not "Everything" below
    // shows that an excluded name goes direct even when a PROXY rule covers it.
    rulesOf(d).emplace_back(proxyRule("Everything", strings({"*"}), "A"));
    QMSDNSAnswerQuery(providerRequest(d, "localhost"));
    Dictionary e = dnsEvent();
    EXPECT_EQ(e.string("route"), "DIRECT");
    EXPECT_EQ(e.string("rule"), "DNS_EXCLUSION");

    // dnsMode "proxy" with a DIRECT decision.
    Dictionary plain = document("proxy");
    rulesOf(plain).emplace_back(Dictionary{{"id", Value("lan")}, {"name", Value("LAN")}, {"enabled", Value(true)},
                                           {"action", Value("DIRECT")}, {"applications", Value(Array{})},
                                           {"targetHosts", Value(strings({"*.lan.example"}))},
                                           {"targetPorts", Value(Array{})}});
    QMSDNSAnswerQuery(providerRequest(plain, "printer.lan.example"));
    e = dnsEvent();
    EXPECT_EQ(e.string("route"), "DIRECT");
    // The event gives the rule's name, "LAN", and not its id, "lan".
    EXPECT_EQ(e.string("rule"), "LAN");
}

// ---- PROXY

TEST_F(DNSAnswerTest, GlobalDNSProxyAnswersThroughTheConfiguredProxy) {
    FakeExchange exchange;
    Dictionary d = document("proxy");
    // The rule names B while the document's dnsProxyID is A, so the proxy that is called tells
    // which of the two settings was used.
    Dictionary rule = proxyRule("Corp", strings({"*"}), "B");
    rule.set("dnsRoute", Value("globalProvider"));
    rulesOf(d).emplace_back(rule);
    // The password comes first and the proxy id second. It goes to the in-memory store installed
    // by SetUp.
    ASSERT_TRUE(QMSProxyConfiguration::setPassword("from-keychain", "A"));
    proxyOf(d, 0).set("authEnabled", Value(true));

    auto answer = QMSDNSAnswerQuery(providerRequest(d, "www.example.com"));
    EXPECT_EQ(rcode(answer), 0);
    ASSERT_EQ(exchange.callCount(), 1u);
    auto call = exchange.calls()[0];
    EXPECT_EQ(call.proxy.string("id"), "A") << "the global route uses dnsProxyID, not the rule's proxy";
    // A's host is a name, so the address comes from the request's bootstrap table.
    EXPECT_EQ(call.address, "203.0.113.1");
    EXPECT_EQ(call.upstream, "198.51.100.1");
    EXPECT_EQ(call.password, std::optional<std::string>("from-keychain"));
    Dictionary e = dnsEvent();
    EXPECT_EQ(e.string("route"), "PROXY");
    EXPECT_EQ(e.string("rule"), "Corp");
    EXPECT_EQ(e.string("proxy"), "A name");
    EXPECT_EQ(e.string("proxyID"), "A");
    EXPECT_EQ(e.string("cache"), "miss");
    EXPECT_EQ(e.string("proxyAlive"), "true");
    EXPECT_EQ(e.string("triedUpstreams"), "198.51.100.1");

    // The active password wins over the keychain.
    QMSSetActiveProxyPasswords(Dictionary{{"A", Value("active")}});
    QMSDNSAnswerQuery(providerRequest(d, "other.example.com"));
    EXPECT_EQ(exchange.calls().back().password, std::optional<std::string>("active"));
}

TEST_F(DNSAnswerTest, CacheHitHasNoAttempts) {
    FakeExchange exchange;
    Dictionary d = document("proxy");
    rulesOf(d).emplace_back(proxyRule("Corp", strings({"*"}), "A"));
    QMSDNSAnswerQuery(providerRequest(d, "www.example.com", 1));
    // The first query only fills the cache. Its events are dropped so that dnsEvent() finds
    // exactly one.
    takeEvents();
    auto answer = QMSDNSAnswerQuery(providerRequest(d, "www.example.com", 2));
    ASSERT_TRUE(answer);
    EXPECT_EQ(get16(*answer, 0), 2);
    Dictionary e = dnsEvent();
    EXPECT_EQ(e.string("cache"), "hit");
    EXPECT_EQ(e.integer("attempts"), 0);
    EXPECT_EQ(e.string("triedUpstreams"), "");
    // A hit still names the upstream that the stored reply came from, although triedUpstreams is
    // empty because nothing was sent.
    EXPECT_EQ(e.string("upstream"), "198.51.100.1");
    EXPECT_EQ(exchange.callCount(), 1u);

    // A rule that turns the cache off.
    rulesOf(d)[0].asDictionary()->set("dnsCacheEnabled", Value(false));
    QMSDNSAnswerQuery(providerRequest(d, "www.example.com", 3));
    EXPECT_EQ(dnsEvent().string("cache"), "bypass");
    // The entry for this name is still fresh, as the clock has not moved, so the second call shows
    // that the rule's setting also stops reading from the cache.
    EXPECT_EQ(exchange.callCount(), 2u);
}

TEST_F(DNSAnswerTest, RefusingProxyFailsOverAndCoolsDown) {
    FakeExchange exchange([](const ExchangeCall &call, std::string &stage, std::string &alive) -> std::optional<Data> {
        // A fails for both upstreams and B answers on the first, which fixes the call counts
        // below: two for A, then one for B.
        if (call.proxy.string("id") == "A") {
            stage = "proxy_connect_failed";
            alive = "false";
            return std::nullopt;
        }
        stage.clear();
        alive = "true";
        return answer(call.query, {aRecord(60)});
    });
    Dictionary d = document("proxy");
    rulesOf(d).emplace_back(proxyRule("Corp", strings({"*.corp.example"}), "A", strings({"B"})));
    // This rule has no fallback, so A is both its first and its last candidate.
    rulesOf(d).emplace_back(proxyRule("OnlyA", strings({"*.a-only.example"}), "A"));

    auto answer = QMSDNSAnswerQuery(providerRequest(d, "www.corp.example"));
    EXPECT_EQ(rcode(answer), 0);
    auto events = takeEvents();
    // The failover is queued when A is given up and the "dns" event once the outcome is known, so
    // their order is fixed.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].string("type"), "failover");
    EXPECT_EQ(events[0].string("protocol"), "DNS");
    EXPECT_EQ(events[0].string("proxy"), "A name");
    EXPECT_EQ(events[0].string("nextProxy"), "B name");
    EXPECT_EQ(events[0].string("reason"), "proxy_connect_failed");
    EXPECT_EQ(events[1].string("type"), "dns");
    EXPECT_EQ(events[1].string("route"), "PROXY");
    EXPECT_EQ(events[1].string("proxy"), "B name");
    EXPECT_EQ(events[1].string("proxyID"), "B");
    EXPECT_EQ(events[1].string("proxyAlive"), "true");
    // The first two entries are A with each upstream; the third is B, which starts again from the
    // first upstream.
    EXPECT_EQ(events[1].string("triedUpstreams"), "198.51.100.1,198.51.100.2,198.51.100.1");
    EXPECT_EQ(events[1].integer("attempts"), 3);
    EXPECT_EQ(exchange.calls()[2].address, "192.0.2.11") << "B is reached at its numeric host";

    // Within 20 s the next query skips A ...
    clock_->advance(10);
    // The name is new so that the cache cannot answer it. With A skipped there is a single call,
    // which brings the total from 3 to 4.
    QMSDNSAnswerQuery(providerRequest(d, "mail.corp.example"));
    EXPECT_EQ(exchange.calls().back().proxy.string("id"), "B");
    EXPECT_EQ(exchange.callCount(), 4u);
    events = takeEvents("failover");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].string("reason"), "proxy_recent_failure");
    // ... unless A is the last candidate.
    answer = QMSDNSAnswerQuery(providerRequest(d, "www.a-only.example"));
    EXPECT_EQ(rcode(answer), 2);
    // A is tried despite its cooldown because nothing else is left, once for each upstream: 4 + 2
    // = 6.
    EXPECT_EQ(exchange.callCount(), 6u);
    Dictionary e = dnsEvent();
    EXPECT_EQ(e.string("failureStage"), "proxy_connect_failed");
    EXPECT_EQ(e.string("proxyAlive"), "false");

    // After the cooldown A is tried first again.
    QMSRemoveAllProxyFailureCooldowns();
    QMSDNSAnswerQuery(providerRequest(d, "ftp.corp.example"));
    // Index 6 is the first call after the six counted above. The last call would not do, since A
    // still refuses and the query ends at B.
    EXPECT_EQ(exchange.calls()[6].proxy.string("id"), "A");
}

TEST_F(DNSAnswerTest, RefusedTriesTheNextUpstreamAndNXDomainIsAccepted) {
    FakeExchange exchange([](const ExchangeCall &call, std::string &stage, std::string &alive) -> std::optional<Data> {
        stage.clear();
        alive = "true";
        // Code 5 is REFUSED. A gets it from both upstreams and B from the first, so only the
        // fourth call, B with the second upstream, returns code 3.
        if (call.upstream == "198.51.100.1") return answer(call.query, {}, 5);
        if (call.proxy.string("id") == "A") return answer(call.query, {}, 5);
        return answer(call.query, {}, 3);
    });
    Dictionary d = document("proxy");
    rulesOf(d).emplace_back(proxyRule("Corp", strings({"*"}), "A", strings({"B"})));
    auto answer = QMSDNSAnswerQuery(providerRequest(d, "gone.example"));
    // NXDOMAIN is a valid answer about the name, so it ends the search, whereas REFUSED only says
    // that this server will not answer.
    EXPECT_EQ(rcode(answer), 3);
    auto calls = exchange.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1].upstream, "198.51.100.2");
    EXPECT_EQ(calls[2].proxy.string("id"), "B");
    EXPECT_EQ(calls[3].upstream, "198.51.100.2");
    auto failovers = takeEvents("failover");
    // (the dns event was taken with them; check the failover reason only)
    ASSERT_EQ(failovers.size(), 1u);
    // A itself was alive and passed on the replies, so the reason names the upstream error and not
    // a failed connection.
    EXPECT_EQ(failovers[0].string("reason"), "upstream_dns_error");
}

// One way to make the only candidate unusable: change edits the finished document and stage is the
// failureStage expected from it.
struct SkipCase {
    const char *name;
    std::function<void(Dictionary &d)> change;
    const char *stage;
};

TEST_F(DNSAnswerTest, CandidatesThatCannotBeTriedEndWithTheirStage) {
    FakeExchange exchange;
    // The proxy fails before any exchange in each case. "missing proxy" renames the record while
    // the rule still asks for A. The bootstrap case uses A2 in both places, so the proxy is found,
    // but the request's table has an address for A alone.
    const SkipCase cases[] = {
        {"paused even as the last candidate", [](Dictionary &d) { proxyOf(d, 0).set("trafficPaused", Value(true)); },
         "proxy_traffic_paused"},
        {"missing proxy", [](Dictionary &d) { proxyOf(d, 0).set("id", Value("gone")); }, "linked_proxy_unavailable"},
        {"unavailable, not linked", [](Dictionary &d) { proxyOf(d, 0).set("unavailable", Value(true)); },
         "linked_proxy_unavailable"},
        {"unavailable, linked without autoConnect",
         [](Dictionary &d) {
             proxyOf(d, 0).set("unavailable", Value(true));
             // With sourceUUID the proxy counts as linked, but without autoConnect it still cannot
             // be used while it is unavailable.
             proxyOf(d, 0).set("sourceUUID", Value("5D1C"));
         },
         "linked_proxy_unavailable"},
        {"no bootstrap address for a named host", [](Dictionary &d) { proxyOf(d, 0).set("id", Value("A2")); },
         "proxy_bootstrap_missing"},
        {"auth without password", [](Dictionary &d) { proxyOf(d, 0).set("authEnabled", Value(true)); },
         "proxy_credentials_missing"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Dictionary d = document("proxy");
        std::string id = std::string(c.name) == std::string("no bootstrap address for a named host") ? "A2" : "A";
        rulesOf(d).emplace_back(proxyRule("Corp", strings({"*"}), id));
        // The change must come after document() and before the request, because providerRequest
        // copies the configuration.
        c.change(d);
        auto answer = QMSDNSAnswerQuery(providerRequest(d, "www.example.com"));
        EXPECT_EQ(rcode(answer), 2);
        Dictionary e = dnsEvent();
        EXPECT_EQ(e.string("route"), "PROXY");
        EXPECT_EQ(e.string("failureStage"), c.stage);
        // The proxy was never contacted, so its state is neither "true" nor "false".
        EXPECT_EQ(e.string("proxyAlive"), "unknown");
        EXPECT_EQ(e.string("cache"), "bypass");
        EXPECT_EQ(e.integer("attempts"), 0);
        // Cooldowns are keyed by proxy id and most cases share A, so one left by a case could
        // alter the stage of the next.
        QMSRemoveAllProxyFailureCooldowns();
    }
    // The count covers all the cases together: none of them may reach the exchange.
    EXPECT_EQ(exchange.callCount(), 0u);

    // A linked proxy that may be started on demand is tried although marked unavailable.
    Dictionary d = document("proxy");
    rulesOf(d).emplace_back(proxyRule("Corp", strings({"*"}), "A"));
    proxyOf(d, 0).set("unavailable", Value(true));
    proxyOf(d, 0).set("sourceUUID", Value("5D1C"));
    // This flag is the one difference from the linked case in the table above, and it turns the
    // failure into an answer.
    proxyOf(d, 0).set("autoConnect", Value(true));
    EXPECT_EQ(rcode(QMSDNSAnswerQuery(providerRequest(d, "www.example.com"))), 0);
}

TEST_F(DNSAnswerTest, QueryWithoutReadableQuestionHasNoEvent) {
    FakeDirect direct({"192.0.2.53"});
    QMSDNSAnswerRequest r = providerRequest(document("automatic"), "www.example.com");
    r.query[5] = 2;  // QDCOUNT 2
    EXPECT_FALSE(QMSDNSAnswerQuery(r)) << "no answer can be built that matches such a query";
    r.variant = QMSDNSAnswerVariant::transparentProxy;
    r.endpointHost = "192.0.2.53";
    EXPECT_FALSE(QMSDNSAnswerQuery(r));
    // One check covers both variants, since nothing has taken the queue since the first query.
    EXPECT_TRUE(takeEvents("dns").empty());
}

// ---- The transparent proxy's variant

TEST_F(DNSAnswerTest, BridgeAnswersDirectFromTheDatagramsServerWithItsContext) {
    FakeDirect direct({"192.0.2.99"});
    QMSDNSAnswerRequest r = providerRequest(document("automatic"), "www.example.com");
    r.variant = QMSDNSAnswerVariant::transparentProxy;
    r.endpointHost = "192.0.2.99";
    r.context = Dictionary{{"flowID", Value("F-1")}, {"protocol", Value("UDP")}};
    auto answer = QMSDNSAnswerQuery(r);
    EXPECT_EQ(rcode(answer), 0);
    EXPECT_EQ(direct.servers(), std::vector<std::string>{"192.0.2.99"});
    Dictionary e = dnsEvent();
    EXPECT_EQ(e.string("flowID"), "F-1");
    // The request does carry application and applicationDisplay, but for this variant the event
    // takes its details from the context, which has neither key here.
    EXPECT_FALSE(e.contains("application"));
    EXPECT_FALSE(e.contains("applicationDisplay"));
    EXPECT_EQ(e.string("route"), "DIRECT");
    EXPECT_EQ(e.integer("attempts"), 1);
}

TEST_F(DNSAnswerTest, BridgeDropsUnconfiguredCandidatesAndUsesItsPasswords) {
    FakeExchange exchange;
    Dictionary d = document("proxy");
    // The first candidate, "ghost", has no record in the document. For the provider a missing
    // proxy ends in linked_proxy_unavailable; here it is dropped and A becomes the first
    // candidate.
    rulesOf(d).emplace_back(proxyRule("Corp", strings({"*"}), "ghost", strings({"A"})));
    proxyOf(d, 0).set("authEnabled", Value(true));
    QMSDNSAnswerRequest r = providerRequest(d, "www.example.com");
    r.variant = QMSDNSAnswerVariant::transparentProxy;
    r.endpointHost = "192.0.2.99";
    r.context = Dictionary{{"flowID", Value("F-2")}};
    // Neither the keychain nor the active passwords hold anything for A, so this dictionary is the
    // only place the expected password can come from.
    r.passwords = Dictionary{{"A", Value("bridge-password")}};
    // This address differs from the document's two servers, so the call shows which list was used.
    r.servers = strings({"198.51.100.9"});
    EXPECT_EQ(rcode(QMSDNSAnswerQuery(r)), 0);
    ASSERT_EQ(exchange.callCount(), 1u);
    EXPECT_EQ(exchange.calls()[0].password, std::optional<std::string>("bridge-password"));
    EXPECT_EQ(exchange.calls()[0].upstream, "198.51.100.9") << "the bridge's servers, taken at its creation";
    auto events = takeEvents();
    // takeEvents() without a type would also return a failover event, so a single entry means
    // there was only the "dns" event.
    ASSERT_EQ(events.size(), 1u) << "no failover from a proxy that is not configured";
    EXPECT_EQ(events[0].string("flowID"), "F-2");
    EXPECT_EQ(events[0].string("proxyID"), "A");
}

// ---- Settings

TEST_F(DNSAnswerTest, PublishedSettingsAreUsedOnlyWhenUsable) {
    // The two bootstrap addresses act as markers: .50 means that the caller's own settings were
    // chosen and .1 that the published ones were.
    QMSDNSSettings own{document("proxy"), "203.0.113.50", {}};
    QMSSetActiveDNSSettings(document("automatic"), std::string("203.0.113.1"), Dictionary{});
    EXPECT_EQ(QMSChooseDNSSettings(own).bootstrapAddress, "203.0.113.50")
        << "automatic without a rule that needs the DNS proxy is not usable";
    // Mode "none" is usable even without rules, because denying names needs no proxy, so the
    // published settings now win.
    QMSSetActiveDNSSettings(document("none"), std::string("203.0.113.1"), Dictionary{});
    EXPECT_EQ(QMSChooseDNSSettings(own).bootstrapAddress, "203.0.113.1");
    // Clearing the published settings leaves an empty configuration as the current one, and the
    // choice falls back to the caller's own.
    QMSSetActiveDNSSettings(std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(QMSCurrentDNSSettings().configuration.empty());
    EXPECT_EQ(QMSChooseDNSSettings(own).bootstrapAddress, "203.0.113.50");
}

}  // namespace

// DNS answering through a real SOCKS5 proxy (microsocks) to a real DNS server (dnsmasq), both on
// loopback: the proxied exchange, the cache in front of it and failover from a dead proxy.

#include <gtest/gtest.h>

#include "DNSCacheTestMessages.h"
#include "extension/QMSDNSAnswer.h"
#include "extension/QMSDNSCache.h"
#include "extension/QMSDNSExchange.h"
#include "extension/QMSDNSMessage.h"
#include "extension/QMSFlowEventQueue.h"
#include "extension/QMSProxyActiveState.h"
#include "extension/QMSProxyFailureCooldown.h"
#include "platform/security/Keychain.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "support/DnsmasqFixture.h"
#include "support/SOCKSServerFixture.h"
#include "support/TempHome.h"

using namespace dnstest;

namespace {

class DNSAnswerPeerTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        // An in-memory store keeps the test away from the real keychain of the machine it runs on.
        security::Keychain::setBackend(std::make_shared<security::MemoryKeychainStore>());
        QMSDNSResetCachesForTesting();
        QMSClearDNSOptimizationState();
        QMSRemoveAllProxyFailureCooldowns();
        QMSSetActiveProxyPasswords(Dictionary{});
        // Draining the queue here matters for the tests that count events, as they expect to see
        // just what their own queries queued.
        QMSTakePendingFlowEvents(SIZE_MAX);
        ASSERT_TRUE(dns_.start());
        ASSERT_TRUE(socks_.start());
        // The configurations name the DNS server by address alone, so the port has to be set
        // separately, and dns_.port() is read only after start() has succeeded.
        QMSSetDNSServerPortForTesting(dns_.port());
    }
    void TearDown() override {
        QMSSetDNSServerPortForTesting(0);
        QMSClearDNSOptimizationState();  // closes the parked proxy connections
        QMSDNSResetCachesForTesting();
        QMSRemoveAllProxyFailureCooldowns();
        QMSTakePendingFlowEvents(SIZE_MAX);
        security::Keychain::setBackend(nullptr);
        TempHomeTest::TearDown();
    }

    // Proxies "dead" (a closed port) and "socks" (microsocks); a rule sends every name through
    // dead, then socks.
    Dictionary document() {
        auto proxy = [](const std::string &id, int port) {
            return Value(Dictionary{{"id", Value(id)},        {"name", Value(id)},        {"host", Value("127.0.0.1")},
                                    {"port", Value(port)},    {"type", Value("SOCKS5")}});
        };
        Dictionary d = QMSProxyConfiguration::emptyConfiguration();
        // "dead" gets a port that was free a moment ago, so nothing listens there and the
        // connection fails at once with proxy_connect_failed instead of waiting for a timeout.
        d.set("proxies", Value(Array{proxy("dead", testsupport::freeTCPPort()), proxy("socks", socks_.port())}));
        d.set("rules", Value(Array{Value(Dictionary{
                           {"id", Value("all")},       {"name", Value("All")},
                           {"enabled", Value(true)},   {"action", Value("PROXY")},
                           {"applications", Value(Array{})}, {"targetHosts", Value(Array{Value("*")})},
                           {"targetPorts", Value(Array{})},  {"proxyID", Value("dead")},
                           {"failoverEnabled", Value(true)}, {"fallbackProxyIDs", Value(Array{Value("socks")})}})}));
        d.set("dnsMode", Value("proxy"));
        d.set("dnsServers", Value(Array{Value("127.0.0.1")}));
        // The rule sets no dnsRoute, so its own candidates decide and not this proxy: the failover
        // test sees "dead" tried first although "socks" is named here.
        d.set("dnsProxyID", Value("socks"));
        return d;
    }

    // The ID is a parameter so that a test can check that the answer carries the ID of its own
    // query. No bootstrap addresses are needed, since both proxies have numeric hosts.
    QMSDNSAnswerRequest request(const Dictionary &configuration, std::uint16_t id) {
        QMSDNSAnswerRequest r;
        r.query = query("www.test", kA, id);
        r.settings.configuration = configuration;
        r.application = "com.example.app";
        return r;
    }

    // Taking empties the whole queue, so events of other types are lost and a later call sees only
    // newer ones. A test that needs two types from one run must take the queue itself. Matches are
    // copied because the taken vector ends with the loop.
    std::vector<Dictionary> events(const char *type) {
        std::vector<Dictionary> out;
        for (auto &v : QMSTakePendingFlowEvents(SIZE_MAX))
            if (v.asDictionary()->string("type") == type) out.push_back(*v.asDictionary());
        return out;
    }

    // The address and the TTL of 120 come back in the assertions, so change them together.
    testsupport::DnsmasqFixture dns_{{.configLines = {"host-record=www.test,192.0.2.10"}, .ttl = 120}};
    testsupport::MicrosocksFixture socks_;
};

TEST_F(DNSAnswerPeerTest, ProxiedQueryIsCachedAndSharedByID) {
    Dictionary proxy{{"id", Value("socks")},         {"host", Value("127.0.0.1")},
                     {"port", Value(socks_.port())}, {"type", Value("SOCKS5")}};
    std::string stage, alive, cache;
    auto reply = QMSDNSQueryViaProxy(query("www.test", kA, 0x0101), proxy, std::nullopt, "127.0.0.1", "127.0.0.1",
                                     true, stage, alive, cache);
    ASSERT_TRUE(reply) << stage << "\n" << dns_.log();
    EXPECT_EQ(stage, "");
    EXPECT_EQ(alive, "true");
    EXPECT_EQ(cache, "miss");
    EXPECT_EQ(QMSDNSAnswerSummary(*reply), "A:192.0.2.10");
    EXPECT_EQ(ttlOfRecord(*reply, 0), 120u);

    // The question is the same but the ID differs. A hit must therefore ignore the ID when looking
    // up the entry and write the new one, 0x0202, into the first two bytes of the stored reply.
    reply = QMSDNSQueryViaProxy(query("www.test", kA, 0x0202), proxy, std::nullopt, "127.0.0.1", "127.0.0.1", true,
                                stage, alive, cache);
    ASSERT_TRUE(reply);
    EXPECT_EQ(cache, "hit");
    EXPECT_EQ(get16(*reply, 0), 0x0202);
    // Both queries have run by now, so a count of one shows that the hit did not announce a second
    // cache entry.
    EXPECT_EQ(events(flowevent::kDNSCacheEntry).size(), 1u);
}

TEST_F(DNSAnswerPeerTest, DeadProxyFailsOverToTheWorkingOne) {
    auto answer = QMSDNSAnswerQuery(request(document(), 0x7777));
    ASSERT_TRUE(answer);
    EXPECT_EQ(get16(*answer, 0), 0x7777);
    EXPECT_EQ(QMSDNSAnswerSummary(*answer), "A:192.0.2.10");
    // dnsEvent and failover will point into this vector, so it must stay alive and unchanged until
    // the last check on them.
    auto all = QMSTakePendingFlowEvents(SIZE_MAX);
    std::vector<std::string> types;
    const Dictionary *dnsEvent = nullptr;
    const Dictionary *failover = nullptr;
    for (auto &v : all) {
        types.push_back(v.asDictionary()->string("type"));
        if (types.back() == "dns") dnsEvent = v.asDictionary();
        if (types.back() == "failover") failover = v.asDictionary();
    }
    ASSERT_TRUE(failover);
    ASSERT_TRUE(dnsEvent);
    EXPECT_EQ(failover->string("proxy"), "dead");
    EXPECT_EQ(failover->string("nextProxy"), "socks");
    EXPECT_EQ(failover->string("reason"), "proxy_connect_failed");
    EXPECT_EQ(dnsEvent->string("route"), "PROXY");
    EXPECT_EQ(dnsEvent->string("rule"), "All");
    EXPECT_EQ(dnsEvent->string("proxyID"), "socks");
    EXPECT_EQ(dnsEvent->string("result"), "NOERROR");
    EXPECT_EQ(dnsEvent->string("resolved"), "A:192.0.2.10");
    EXPECT_EQ(dnsEvent->string("proxyAlive"), "true");
    // The single configured server is listed twice because it was tried once through "dead" and
    // once through "socks".
    EXPECT_EQ(dnsEvent->string("triedUpstreams"), "127.0.0.1,127.0.0.1");
    EXPECT_TRUE(QMSProxyInFailureCooldown("dead"));

    // The next query skips the cooling proxy and is answered from the cache.
    answer = QMSDNSAnswerQuery(request(document(), 0x7778));
    ASSERT_TRUE(answer);
    EXPECT_EQ(get16(*answer, 0), 0x7778);
    // The first query's events were taken above, so the one event left belongs to the second
    // query. events() also discards any failover event queued with it.
    auto dns = events("dns");
    ASSERT_EQ(dns.size(), 1u);
    EXPECT_EQ(dns[0].string("cache"), "hit");
    EXPECT_EQ(dns[0].integer("attempts"), 0);
}

}  // namespace

// The DNS proxy provider with real peers: failover between SOCKS5 proxies (microsocks) in this
// process, and end to end the extension program under the broker answering dig through the
// flow injector ("tgflow dns") over UDP and TCP.

#include <gtest/gtest.h>

#include <filesystem>

#include "DNSProxyProviderTestSupport.h"
#include "support/ExtensionProcessTest.h"
#include "ProviderTestSupport.h"
#include "extension/QMSDNSExchange.h"
#include "extension/QMSDNSProxyProvider.h"
#include "extension/QMSProxyFailureCooldown.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Process.h"
#include "platform/netext/BrokerClient.h"
#include "platform/netext/Managers.h"
#include "platform/netext/SystemExtension.h"
#include "platform/netext/Wire.h"
#include "support/MachineLock.h"
#include "support/SOCKSServerFixture.h"

namespace {

using foundation::Array;
using foundation::Data;
using foundation::Dictionary;
using foundation::Error;
using foundation::Value;
using namespace dnstest;
namespace fs = std::filesystem;

class DNSProxyProviderPeerTest : public exttest::ProviderTestBase {
protected:
    void TearDown() override {
        if (dnsHost_ && dnsHost_->isRunning()) dnsHost_->stop();
        dnsHost_.reset();
        dns_.reset();
        QMSSetDNSServerPortForTesting(0);
        QMSSetAuthenticatedOwnerConfiguration(std::nullopt);
        ProviderTestBase::TearDown();
    }
    std::shared_ptr<QMSDNSProxyProvider> dns_;
    std::shared_ptr<netext::InProcessHost> dnsHost_;
};

TEST_F(DNSProxyProviderPeerTest, ARefusingProxyFailsOverToTheNextAndIsSkippedWhileCoolingDown) {
    TinyDNSServer server;
    QMSSetDNSServerPortForTesting(server.port());
    testsupport::MicrosocksFixture socks;
    ASSERT_TRUE(socks.start());
    std::uint16_t refused = testsupport::freeTCPPort();

    Dictionary settings = exttest::document(Array{Value(exttest::socksProxy("a", refused)), Value(exttest::socksProxy("b", socks.port()))},
                                            {"a", "b"});
    settings.set("dnsMode", "automatic");
    settings.set("dnsServers", Array{Value("127.0.0.1")});
    Dictionary owner = providerConfiguration(settings);
    QMSSetAuthenticatedOwnerConfiguration(owner);
    QMSSetActiveDNSSettings(std::nullopt, std::nullopt, std::nullopt);
    dns_ = QMSDNSProxyProvider::make();
    dnsHost_ = netext::InProcessHost::make(dns_, {}, std::vector<std::string>{"127.0.0.1"});
    ASSERT_FALSE(dnsHost_->start({}, 10));
    takeEvents();

    netext::FlowMetadata metadata;
    metadata.sourceAppSigningIdentifier = "com.example.app";
    auto endpoint = netext::Endpoint::host("127.0.0.1", "53");
    auto offer = dnsHost_->offerUDPFlow(endpoint, metadata);
    ASSERT_TRUE(offer.accepted);
    // The failover and dns events, in order (cache bookkeeping events left out).
    auto routeEvents = [&] {
        std::vector<Dictionary> out;
        for (auto &e : takeEvents())
            if (e.string("type") == "failover" || e.string("type") == "dns") out.push_back(e);
        return out;
    };
    auto ask = [&](std::uint16_t id, const std::string &name) -> std::optional<Data> {
        sendDatagram(offer.peerFd, makeQuery(id, name), endpoint);
        auto reply = receiveDatagram(offer.peerFd, 20000);
        if (!reply) return std::nullopt;
        return reply->first;
    };

    auto first = ask(1, "proxied.example");
    ASSERT_TRUE(first);
    EXPECT_EQ(idOf(*first), 1);
    EXPECT_EQ(ancountOf(*first), 1);
    auto events = routeEvents();
    ASSERT_EQ(types(events), (std::vector<std::string>{"failover", "dns"}));
    EXPECT_EQ(events[0].string("proxy"), "a name");
    EXPECT_EQ(events[0].string("nextProxy"), "b name");
    EXPECT_EQ(events[0].string("reason"), "proxy_connect_failed");
    EXPECT_EQ(events[1].string("route"), "PROXY");
    EXPECT_EQ(events[1].string("proxy"), "b name");
    EXPECT_EQ(events[1].string("proxyID"), "b");
    EXPECT_EQ(events[1].string("result"), "NOERROR");
    EXPECT_EQ(server.tcpQueries(), 1);

    // While "a" cools down the next name passes it over without trying it; the same name again
    // comes from the cache.
    ASSERT_TRUE(ask(2, "other.example"));
    events = routeEvents();
    ASSERT_EQ(types(events), (std::vector<std::string>{"failover", "dns"}));
    EXPECT_EQ(events[0].string("reason"), "proxy_recent_failure");
    EXPECT_EQ(events[1].string("proxyID"), "b");
    ASSERT_TRUE(ask(3, "proxied.example"));
    events = routeEvents();
    ASSERT_EQ(types(events), (std::vector<std::string>{"failover", "dns"}));
    EXPECT_EQ(events[1].string("cache"), "hit");
    EXPECT_EQ(events[1].integer("attempts"), 0);
    EXPECT_EQ(server.tcpQueries(), 2);
    ::close(offer.peerFd);
}

// ---- End to end through the broker and the extension program

constexpr const char *kExtensionID = testsupport::kTransparentProxyExtensionID;

class DNSProxyExtensionPeerTest : public testsupport::ExtensionProcessTest {};

// Without the transparent proxy (no authenticated owner) the provider answers directly after
// 15 s: dig gets the answer of the server it addressed, over UDP and over TCP with two queries
// on one connection.
TEST_F(DNSProxyExtensionPeerTest, DigThroughTheInjectorIsAnsweredDirectlyWithoutAnOwner) {
    SKIP_UNLESS_ROOT("the test serves DNS on port 53");
    REQUIRE_PROGRAM(dig, "dig", "dnsutils");
    // Every test process that serves DNS on 127.0.0.2:53 waits for the others.
    testsupport::MachineLock lock("dns-port-53");
    ASSERT_TRUE(lock.held());
    TinyDNSServer server("10.4.5.6", "127.0.0.2", 53);
    ASSERT_EQ(server.port(), 53);

    ASSERT_NO_FATAL_FAILURE(activateExtension());

    auto manager = netext::DNSProxyManager::shared();
    std::optional<std::optional<Error>> loaded, saved;
    manager->loadFromPreferences([&](std::optional<Error> e) { loaded = e; });
    ASSERT_TRUE(netext::waitUntil([&] { return loaded.has_value(); }, 10));
    netext::TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = kExtensionID;
    manager->setProviderProtocol(protocol);
    manager->setLocalizedDescription("Tallowgate DNS Proxy");
    manager->setEnabled(true);
    manager->saveToPreferences([&](std::optional<Error> e) { saved = e; });
    ASSERT_TRUE(netext::waitUntil([&] { return saved.has_value(); }, 10));
    ASSERT_FALSE(*saved);

    std::uint16_t port = testsupport::freeTCPPort();
    startProgram(prefix_ + "/bin/tgflow",
                 {"dns", "--listen", "127.0.0.1:" + std::to_string(port), "--to", "127.0.0.2:53", "--app", "com.example.dig"},
                 "listening");

    // The provider waits 15 s for an owner; until then the injector carries flows directly, so
    // wait until a query has gone through the provider (the server sees it from the extension).
    const std::string p = std::to_string(port);
    auto digRun = [&](std::vector<std::string> extra) {
        std::vector<std::string> args{"@127.0.0.1", "-p", p, "+short", "+time=5", "+tries=1"};
        args.insert(args.end(), extra.begin(), extra.end());
        return foundation::runProcess(dig, args, std::nullopt, 30);
    };
    std::this_thread::sleep_for(std::chrono::seconds(16));
    auto udp = digRun({"one.example", "A"});
    ASSERT_TRUE(udp.ok());
    EXPECT_EQ(udp->exitStatus, 0) << udp->standardError;
    EXPECT_EQ(udp->standardOutput, "10.4.5.6\n");
    const int udpBefore = server.udpQueries();
    EXPECT_GE(udpBefore, 1);

    // Two queries on one TCP connection (dig +keepopen asks both names over one stream).
    auto tcp = digRun({"+tcp", "+keepopen", "two.example", "A", "three.example", "A"});
    ASSERT_TRUE(tcp.ok());
    EXPECT_EQ(tcp->exitStatus, 0) << tcp->standardError;
    EXPECT_EQ(tcp->standardOutput, "10.4.5.6\n10.4.5.6\n");
    auto names = server.names();
    EXPECT_NE(std::find(names.begin(), names.end(), "two.example"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "three.example"), names.end());

    manager->setEnabled(false);
    saved.reset();
    manager->saveToPreferences([&](std::optional<Error> e) { saved = e; });
    netext::waitUntil([&] { return saved.has_value(); }, 10);
}

}  // namespace

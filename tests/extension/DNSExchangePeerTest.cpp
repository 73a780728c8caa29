// DNS exchanges with real peers on loopback: dnsmasq as the DNS server, asked directly and
// through microsocks, danted and an HTTPS proxy (stunnel in front of tinyproxy); idle SOCKS5
// connections reused and found dead after a proxy restart; a linked proxy started on demand.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unistd.h>

#include "extension/QMSDNSExchange.h"
#include "extension/QMSDNSExchangeViaProxy.h"
#include "extension/QMSDNSMessage.h"
#include "extension/QMSFlowEventQueue.h"
#include "extension/QMSOnDemandProxy.h"
#include "extension/QMSProxySockets.h"
#include "platform/foundation/UserDefaults.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "support/DNSResponderFixture.h"
#include "support/DNSTestMessages.h"
#include "support/DnsmasqFixture.h"
#include "support/SOCKSServerFixture.h"
#include "support/StunnelFixture.h"
#include "support/TempHome.h"
#include "support/TinyproxyFixture.h"

using foundation::Data;
using foundation::Dictionary;
using namespace testsupport;

namespace {

// The zone has one host with both address families, one with IPv4 only and an alias to the second,
// so an answer shows by itself which record type was served and whether the CNAME came with its
// target's address.
DnsmasqOptions testZone() {
    return {.configLines = {"host-record=www.zone.test,192.0.2.10,2001:db8::10", "host-record=edge.zone.test,192.0.2.20",
                            "cname=alias.zone.test,edge.zone.test"},
            .ttl = 120};
}

// The id is part of the idle-socket key, along with host and port. Two calls with the same port
// and id therefore describe the same parked connection, while another id keeps the connections
// apart.
Dictionary socksProxy(std::uint16_t port, const std::string &id = "socks-1") {
    return Dictionary{{"id", id}, {"name", "SOCKS"}, {"type", "SOCKS5"}, {"host", "127.0.0.1"}, {"port", int(port)}};
}

// The strings start as "unset" because an empty stage is a real result meaning success. A
// comparison with "" thus also proves that the exchange wrote the field.
struct ExchangeOutcome {
    std::optional<Data> reply;
    std::string stage = "unset";
    std::string alive = "unset";
};

// Both the proxy and the DNS server are addressed as 127.0.0.1. The server's port is not a
// parameter, so a test has to call QMSSetDNSServerPortForTesting first. Passing an older
// generation plays an exchange that began before an advance.
ExchangeOutcome viaProxy(const Data &query, const Dictionary &proxy, const std::optional<std::string> &password = std::nullopt,
                 std::optional<std::uint64_t> generation = std::nullopt) {
    ExchangeOutcome o;
    o.reply = QMSDNSQueryViaProxyUncached(query, &proxy, password, "127.0.0.1", "127.0.0.1",
                                          generation.value_or(QMSDNSOptimizationGeneration()), &o.stage, &o.alive);
    return o;
}

// Every test points the DNS port at its own server and starts with an empty idle-socket table.
class DNSExchangePeerTest : public TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        // The table outlives a single test, so a connection left by an earlier one would spoil the
        // exact counts checked here.
        QMSDNSCloseIdleSockets();
    }
    void TearDown() override {
        QMSDNSCloseIdleSockets();
        // Zero puts the default DNS port back, which other tests in the same process may rely on.
        QMSSetDNSServerPortForTesting(0);
        TempHomeTest::TearDown();
    }
};

}  // namespace

TEST_F(DNSExchangePeerTest, DirectQueriesToDnsmasq) {
    DnsmasqFixture dns(testZone());
    ASSERT_TRUE(dns.start());
    struct Case {
        const char *name;
        std::uint16_t type;
        std::string summary;
        std::string result;
    } cases[] = {
        {"www.zone.test", kDNSTypeA, "A:192.0.2.10", "NOERROR"},
        {"WWW.Zone.Test", kDNSTypeAAAA, "AAAA:2001:db8::10", "NOERROR"},
        {"alias.zone.test", kDNSTypeA, "CNAME:edge.zone.test,A:192.0.2.20", "NOERROR"},
        {"missing.zone.test", kDNSTypeA, "", "NXDOMAIN"},
    };
    for (const auto &c : cases) {
        Data query = dnsQuery(0x5150, c.name, c.type);
        auto reply = QMSDNSQueryDirectOnPort(query, "127.0.0.1", dns.port());
        ASSERT_TRUE(reply) << c.name << "\n" << dns.log();
        EXPECT_TRUE(QMSDNSResponseMatchesQuery(query, *reply)) << c.name;
        EXPECT_EQ(QMSDNSAnswerSummary(*reply), c.summary) << c.name;
        EXPECT_EQ(QMSDNSResult(*reply), c.result) << c.name;
    }
    // The same over a TCP connection with length framing.
    QMSSetDNSServerPortForTesting(dns.port());
    int fd = QMSConnectHostWithTimeout("127.0.0.1", dns.port(), 3);
    ASSERT_GE(fd, 0);
    // The exchange leaves the descriptor open and the caller keeps owning it. It is closed before
    // the assertion below, which would otherwise leave the test with the socket still open on
    // failure.
    auto reply = QMSDNSExchange(fd, dnsQuery(1, "www.zone.test", kDNSTypeA));
    ::close(fd);
    ASSERT_TRUE(reply);
    EXPECT_EQ(QMSDNSAnswerSummary(*reply), "A:192.0.2.10");
}

TEST_F(DNSExchangePeerTest, ThroughMicrosocksWithAndWithoutAuthentication) {
    DnsmasqFixture dns(testZone());
    ASSERT_TRUE(dns.start());
    QMSSetDNSServerPortForTesting(dns.port());

    MicrosocksFixture open;
    ASSERT_TRUE(open.start());
    ExchangeOutcome o = viaProxy(dnsQuery(2, "alias.zone.test", kDNSTypeA), socksProxy(open.port()));
    ASSERT_TRUE(o.reply) << o.stage << "\n" << open.log();
    EXPECT_EQ(QMSDNSAnswerSummary(*o.reply), "CNAME:edge.zone.test,A:192.0.2.20");
    EXPECT_EQ(o.stage, "");
    EXPECT_EQ(o.alive, "true");
    EXPECT_EQ(QMSDNSIdleSocketCount(), 1u) << "the SOCKS5 connection is parked for reuse";

    MicrosocksFixture locked({.username = "alice", .password = "s3cret"});
    ASSERT_TRUE(locked.start());
    // A separate id and port give this proxy a key of its own, so the connection parked for the
    // open proxy cannot be picked up here. The username and the flag go in the dictionary, the
    // password travels as an argument.
    Dictionary proxy = socksProxy(locked.port(), "socks-auth");
    proxy.set("authEnabled", true);
    proxy.set("username", "alice");
    o = viaProxy(dnsQuery(3, "www.zone.test", kDNSTypeAAAA), proxy, std::string("s3cret"));
    ASSERT_TRUE(o.reply) << o.stage;
    EXPECT_EQ(QMSDNSAnswerSummary(*o.reply), "AAAA:2001:db8::10");
    // The parked connection is already authenticated; publishing other passwords advances the
    // generation, so the next query has to log in again.
    QMSDNSAdvanceOptimizationGeneration();
    // The password is not among the items of the idle-socket key. Without the advance this call
    // would have the same key as the previous one and could be answered over the connection that
    // is already logged in, hiding the wrong password.
    o = viaProxy(dnsQuery(4, "www.zone.test", kDNSTypeA), proxy, std::string("wrong"));
    EXPECT_FALSE(o.reply);
    EXPECT_EQ(o.stage, "socks_auth_failed");
    EXPECT_EQ(o.alive, "true") << "the proxy answered; only the credentials were wrong";
}

TEST_F(DNSExchangePeerTest, ThroughDanted) {
    DnsmasqFixture dns(testZone());
    ASSERT_TRUE(dns.start());
    QMSSetDNSServerPortForTesting(dns.port());
    DantedFixture socks;
    ASSERT_TRUE(socks.start());
    ExchangeOutcome o = viaProxy(dnsQuery(5, "www.zone.test", kDNSTypeA), socksProxy(socks.port(), "dante"));
    ASSERT_TRUE(o.reply) << o.stage << "\n" << socks.log();
    EXPECT_EQ(QMSDNSAnswerSummary(*o.reply), "A:192.0.2.10");
    EXPECT_EQ(o.alive, "true");
    // The second query goes over the parked connection.
    o = viaProxy(dnsQuery(6, "alias.zone.test", kDNSTypeA), socksProxy(socks.port(), "dante"));
    ASSERT_TRUE(o.reply) << o.stage;
    EXPECT_EQ(QMSDNSAnswerSummary(*o.reply), "CNAME:edge.zone.test,A:192.0.2.20");
    // The same id and port lead to the same key, so the connection was taken out and put back. A
    // second connection opened beside it would make the count 2.
    EXPECT_EQ(QMSDNSIdleSocketCount(), 1u);
}

TEST_F(DNSExchangePeerTest, ThroughAnHTTPSProxyAndNeverParked) {
    DnsmasqFixture dns(testZone());
    ASSERT_TRUE(dns.start());
    QMSSetDNSServerPortForTesting(dns.port());
    TestCertificateAuthority ca;
    ASSERT_TRUE(ca.valid());
    auto cert = ca.issue("proxy.test", {"proxy.test"}, {"127.0.0.1"});
    ASSERT_TRUE(cert);
    TinyproxyFixture http;
    ASSERT_TRUE(http.start());
    StunnelFixture tls(*cert, http.port());
    ASSERT_TRUE(tls.start());
    // The test's own authority is trusted only while this object lives, so it has to be declared
    // before the first exchange and stay in scope until the last.
    CAFileScope trust(ca.caFile());

    Dictionary proxy{{"id", "https-1"}, {"type", "HTTPS"}, {"host", "proxy.test"}, {"port", int(tls.port())}};
    // Two rounds, with the IDs 7 and 8, show that the second exchange also works when the first
    // left nothing in the table to reuse.
    for (int i = 0; i < 2; ++i) {
        ExchangeOutcome o = viaProxy(dnsQuery(std::uint16_t(7 + i), "www.zone.test", kDNSTypeAAAA), proxy);
        ASSERT_TRUE(o.reply) << o.stage << "\n" << tls.log() << "\n" << http.log();
        EXPECT_EQ(QMSDNSAnswerSummary(*o.reply), "AAAA:2001:db8::10");
        EXPECT_EQ(o.stage, "");
        EXPECT_EQ(o.alive, "true");
        EXPECT_EQ(QMSDNSIdleSocketCount(), 0u);
    }

    // A certificate for another name fails in TLS with the client's stage.
    Dictionary wrongName = proxy;
    // Address, port and certificate stay the same and only the expected name changes, so the
    // failure can come from nothing but the name check.
    wrongName.set("host", "other.test");
    ExchangeOutcome o = viaProxy(dnsQuery(9, "www.zone.test", kDNSTypeA), wrongName);
    EXPECT_FALSE(o.reply);
    EXPECT_EQ(o.stage, "https_tls_failed");
    EXPECT_EQ(o.alive, "unknown");
}

TEST_F(DNSExchangePeerTest, ParkedConnectionIsReusedAndReplacedWhenTheProxyRestarts) {
    std::atomic<int> tcpAnswers{0};
    DNSResponderFixture dns([&](const Data &q, bool) {
        ++tcpAnswers;
        return DNSResponderReply{dnsReply(q, 0, {aRecord("192.0.2.33", 0)})};
    });
    ASSERT_TRUE(dns.start());
    QMSSetDNSServerPortForTesting(dns.port());
    MicrosocksFixture socks;
    ASSERT_TRUE(socks.start());
    const std::uint16_t port = socks.port();

    for (int i = 0; i < 3; ++i) {
        ExchangeOutcome o = viaProxy(dnsQuery(std::uint16_t(100 + i), "reuse.test", kDNSTypeA), socksProxy(port));
        ASSERT_TRUE(o.reply) << o.stage;
        // An A record ends with a 4-byte TTL, a 2-byte data length and the 4-byte address. Going
        // back 4 + 6 = 10 bytes from the end of the reply therefore lands on the TTL, whatever the
        // length of the name before it.
        EXPECT_EQ(dnsField32(*o.reply, o.reply->size() - 4 - 6), 0u) << "TTL 0 passes through unchanged";
    }
    EXPECT_EQ(dns.tcpConnections(), 1) << "one connection carried all three queries";
    EXPECT_EQ(QMSDNSIdleSocketCount(), 1u);

    // A restarted proxy has dropped the parked connection: the peek finds it dead.
    socks.stop();
    MicrosocksFixture again;
    // The new proxy must take the old port. With another port the key would differ, and the dead
    // connection would never be looked up.
    again.usePort(port);
    ASSERT_TRUE(again.start());
    ExchangeOutcome o = viaProxy(dnsQuery(200, "reuse.test", kDNSTypeA), socksProxy(port));
    ASSERT_TRUE(o.reply) << o.stage;
    EXPECT_EQ(o.alive, "true");
    // One connection from the three queries above plus one made after the restart. A count of 1
    // here would mean that the dead connection had somehow carried the query.
    EXPECT_EQ(dns.tcpConnections(), 2);
    EXPECT_EQ(QMSDNSIdleSocketCount(), 1u);
}

TEST_F(DNSExchangePeerTest, FailedExchangeOnAParkedConnectionIsRetriedOnANewOne) {
    // The upstream closes every connection at its second query.
    std::atomic<int> queries{0};
    DNSResponderFixture dns([&](const Data &q, bool) {
        if (++queries == 2) return DNSResponderReply{};
        return DNSResponderReply{dnsReply(q, 0, {aRecord("192.0.2.44")})};
    });
    ASSERT_TRUE(dns.start());
    QMSSetDNSServerPortForTesting(dns.port());
    MicrosocksFixture socks;
    ASSERT_TRUE(socks.start());
    // The first exchange only serves to park a connection, which the second one then finds alive
    // when it starts.
    ASSERT_TRUE(viaProxy(dnsQuery(1, "retry.test", kDNSTypeA), socksProxy(socks.port())).reply);
    ExchangeOutcome o = viaProxy(dnsQuery(2, "retry.test", kDNSTypeA), socksProxy(socks.port()));
    ASSERT_TRUE(o.reply) << o.stage;
    EXPECT_EQ(QMSDNSAnswerSummary(*o.reply), "A:192.0.2.44");
    EXPECT_EQ(dns.tcpConnections(), 2);
    // Query 1 is answered on the first connection, query 2 gets no reply on that parked
    // connection, and query 3 is the repeat on a new connection. That makes three queries over two
    // connections.
    EXPECT_EQ(queries.load(), 3);
}

TEST_F(DNSExchangePeerTest, StaleGenerationIsNotParkedAndNoMatchIsAFailure) {
    DNSResponderFixture dns([](const Data &q, bool) {
        Data r = dnsReply(q, 0, {aRecord("192.0.2.1")});
        // The DNS header takes bytes 0 to 11 and byte 12 is the length of the first label, so byte
        // 13 is the first letter of the name: 'o' for "ok.test", 'w' for "wrong.test".
        if (q[13] == 'w') r[0] ^= 0x55;  // "wrong.test" gets a foreign ID
        return DNSResponderReply{r};
    });
    ASSERT_TRUE(dns.start());
    QMSSetDNSServerPortForTesting(dns.port());
    MicrosocksFixture socks;
    ASSERT_TRUE(socks.start());

    std::uint64_t before = QMSDNSOptimizationGeneration();
    QMSDNSAdvanceOptimizationGeneration();
    // The generation was read before the advance and is passed explicitly, as if the advance had
    // happened while this exchange was running.
    ExchangeOutcome o = viaProxy(dnsQuery(1, "ok.test", kDNSTypeA), socksProxy(socks.port()), std::nullopt, before);
    ASSERT_TRUE(o.reply) << "the answer is given all the same";
    EXPECT_EQ(QMSDNSIdleSocketCount(), 0u) << "a connection of an older generation is closed";

    o = viaProxy(dnsQuery(2, "wrong.test", kDNSTypeA), socksProxy(socks.port()));
    EXPECT_FALSE(o.reply);
    EXPECT_EQ(o.stage, "dns_exchange_failed");
    EXPECT_EQ(o.alive, "true");
    // A connection that delivered a reply for another query is out of step with its user, so it
    // must not be handed to the next exchange.
    EXPECT_EQ(QMSDNSIdleSocketCount(), 0u);
}

TEST_F(DNSExchangePeerTest, RefusingProxies) {
    // Nothing listens on this port, so connecting is refused at once instead of running into a
    // time limit.
    const std::uint16_t dead = freeTCPPort();
    Data query = dnsQuery(1, "x.test", kDNSTypeA);

    ExchangeOutcome o = viaProxy(query, socksProxy(dead));
    EXPECT_FALSE(o.reply);
    EXPECT_EQ(o.stage, "proxy_connect_failed");
    EXPECT_EQ(o.alive, "false");

    Dictionary linked = socksProxy(dead, "linked-1");
    // The sourceUUID makes this a linked proxy. With autoConnect off, the refused connection ends
    // the exchange directly, and the stage tells this case from an ordinary proxy that is down.
    linked.set("sourceUUID", "6A1C1D3E-0000-4000-8000-000000000001");
    linked.set("autoConnect", false);
    auto start = std::chrono::steady_clock::now();
    o = viaProxy(query, linked);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.5) << "no waiting";
    EXPECT_FALSE(o.reply);
    EXPECT_EQ(o.stage, "linked_proxy_auto_connect_disabled");
    EXPECT_EQ(o.alive, "false");

    Dictionary https{{"id", "https-dead"}, {"type", "HTTPS"}, {"host", "127.0.0.1"}, {"port", int(dead)}};
    o = viaProxy(query, https);
    EXPECT_FALSE(o.reply);
    // The exact stage is left open: it only has to differ from the SOCKS one and say something.
    // Unlike the SOCKS path, a refused connection here leaves alive at "unknown" and not "false".
    EXPECT_NE(o.stage, "proxy_connect_failed") << "an HTTPS proxy reports its client's stage";
    EXPECT_FALSE(o.stage.empty());
    EXPECT_EQ(o.alive, "unknown");
}

TEST_F(DNSExchangePeerTest, LinkedProxyIsWaitedForWhenStartedOnDemand) {
    foundation::UserDefaults::resetForTesting();
    DNSResponderFixture dns([](const Data &q, bool) { return DNSResponderReply{dnsReply(q, 0, {aRecord("192.0.2.77")})}; });
    ASSERT_TRUE(dns.start());
    QMSSetDNSServerPortForTesting(dns.port());
    // The port is chosen before the proxy runs because the dictionary has to name it while nothing
    // is listening there yet.
    const std::uint16_t port = freeTCPPort();
    MicrosocksFixture late;
    late.usePort(port);
    // The "application" brings the forward up 1.5 s after the first probe.
    std::thread starter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_TRUE(late.start());
    });
    Dictionary linked = socksProxy(port, "linked-2");
    linked.set("sourceUUID", "6A1C1D3E-0000-4000-8000-000000000002");
    linked.set("autoConnect", true);
    ExchangeOutcome o = viaProxy(dnsQuery(1, "late.test", kDNSTypeA), linked);
    // The thread is joined before the first ASSERT after its start. A failing ASSERT returns from
    // the test, and destroying a thread that is still joinable would end the whole process.
    starter.join();
    ASSERT_TRUE(o.reply) << o.stage;
    EXPECT_EQ(QMSDNSAnswerSummary(*o.reply), "A:192.0.2.77");
    EXPECT_EQ(o.alive, "true");
    QMSTakePendingAutoConnectProxyIDs();
}

// The DNS proxy provider under the in-process host: its start (owner, settings, direct fallback,
// supersession), its UDP and TCP flows, the TCP length framing, the answer routes through the
// answering procedure against a DNS server in this process, and its stop.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <mutex>
#include <sys/socket.h>

#include "DNSProxyProviderTestSupport.h"
#include "ProviderTestSupport.h"
#include "extension/QMSDNSAnswer.h"
#include "extension/QMSDNSCache.h"
#include "extension/QMSDNSExchange.h"
#include "extension/QMSDNSProxyProvider.h"
#include "extension/QMSDNSTCPFraming.h"
#include "extension/QMSDNSWorkQueue.h"
#include "extension/QMSProxyActiveState.h"
#include "extension/QMSProxyError.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"

namespace {

using foundation::Array;
using foundation::Data;
using foundation::Dictionary;
using foundation::Error;
using foundation::Value;
using namespace dnstest;

// ---- TCP length framing

TEST(DNSTCPFramingTest, FrontOfTheBufferIsReadAsTheLengthPrefixSays) {
    // The length is what the prefix says even when the frame is refused or still short, and
    // consumed is non-zero only for a complete frame, where it counts the two prefix bytes as
    // well: 2 + 12 = 14.
    struct Case {
        Data buffer;
        QMSDNSFrameStatus status;
        size_t length;
        size_t consumed;
    };
    // Twelve bytes, the size of a DNS header, is the shortest message accepted; the case with a
    // prefix of 11 is Invalid although its whole body is there.
    Data twelve(12, 0xab);
    Data full{0, 12};
    full.insert(full.end(), twelve.begin(), twelve.end());
    Data fullAndMore = full;
    // The start of a second frame (prefix 40, one byte of body) must not change the result:
    // consumed stays 14, so a caller can cut the first frame off and keep the rest.
    fullAndMore.insert(fullAndMore.end(), {0, 40, 1});
    const Case cases[] = {
        {{}, QMSDNSFrameStatus::NeedMore, 0, 0},
        {{0}, QMSDNSFrameStatus::NeedMore, 0, 0},
        {{0, 0}, QMSDNSFrameStatus::Invalid, 0, 0},
        {{0, 11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, QMSDNSFrameStatus::Invalid, 11, 0},
        {{0, 12, 1, 2, 3}, QMSDNSFrameStatus::NeedMore, 12, 0},
        {full, QMSDNSFrameStatus::Complete, 12, 14},
        {fullAndMore, QMSDNSFrameStatus::Complete, 12, 14},
        {{0xff, 0xff}, QMSDNSFrameStatus::NeedMore, 65535, 0},
    };
    for (const auto &c : cases) {
        // Peeking takes a pointer and a size and removes nothing; an empty buffer is a permitted
        // input and asks for more.
        QMSDNSFrame f = QMSDNSPeekFrame(c.buffer.data(), c.buffer.size());
        EXPECT_EQ(f.status, c.status) << c.buffer.size();
        EXPECT_EQ(f.length, c.length) << c.buffer.size();
        EXPECT_EQ(f.consumed, c.consumed) << c.buffer.size();
    }
}

// Covers the reading loop's contract: a complete frame is removed from the front of the buffer,
// while an incomplete one stays there until more bytes are appended.
TEST(DNSTCPFramingTest, TakingAFrameLeavesTheNextOneAndFramingRefusesOversizedMessages) {
    Data a = makeQuery(1, "a.example"), b = makeQuery(2, "b.example");
    Data buffer = framed(a);
    Data fb = framed(b);
    // Five bytes of the second frame are its two prefix bytes and three bytes of message, so its
    // length is already known but its body is short.
    buffer.insert(buffer.end(), fb.begin(), fb.begin() + 5);
    QMSDNSFrameStatus status;
    // The message comes back without its prefix, hence the comparison with a and not with
    // framed(a).
    EXPECT_EQ(QMSDNSTakeFrame(buffer, &status), a);
    EXPECT_EQ(status, QMSDNSFrameStatus::Complete);
    EXPECT_EQ(buffer, Data(fb.begin(), fb.begin() + 5));
    EXPECT_FALSE(QMSDNSTakeFrame(buffer, &status));
    EXPECT_EQ(status, QMSDNSFrameStatus::NeedMore);
    // NeedMore must leave the five bytes alone; dropping them would make the next bytes of the
    // stream be read as a length prefix.
    EXPECT_EQ(buffer.size(), 5u);

    EXPECT_EQ(QMSDNSFramedMessage(a), framed(a));
    // The prefix has 16 bits, so 65535 is the largest length it can carry; one byte more has to be
    // refused, because the length would wrap to 0.
    EXPECT_TRUE(QMSDNSFramedMessage(Data(65535, 0)));
    EXPECT_FALSE(QMSDNSFramedMessage(Data(65536, 0)));
}

TEST(DNSWorkQueueTest, OneProcessWideQueueRunsNinetySixAtOnce) {
    // Comparing addresses shows that both calls return the same queue, so the limit of 96 is
    // shared by its users and not granted to each of them.
    EXPECT_EQ(&QMSDNSWorkQueue(), &QMSDNSWorkQueue());
    EXPECT_EQ(QMSDNSWorkQueue().maxConcurrentOperationCount(), 96);
}

// ---- The provider

class DNSProxyProviderTest : public exttest::ProviderTestBase {
protected:
    // The owner configuration, the published DNS settings and the DNS server port are
    // process-wide, so they are put into a known state before a provider exists. The port sends
    // queries addressed to port 53 to server_ instead.
    void SetUp() override {
        ProviderTestBase::SetUp();
        QMSSetAuthenticatedOwnerConfiguration(std::nullopt);
        // A test may leave published settings behind, as PublishedSettingsReplaceTheOwnersAtStart
        // does. They take precedence over the owner's settings at a start, so without this reset
        // they would decide the outcome of later tests.
        QMSSetActiveDNSSettings(std::nullopt, std::nullopt, std::nullopt);
        QMSSetDNSServerPortForTesting(server_.port());
    }
    void TearDown() override {
        // The provider is stopped before the process-wide values are cleared, so that it does not
        // see its owner or its server port vanish while it still serves. Tests that stop the host
        // themselves are covered by the isRunning check.
        if (dnsHost_ && dnsHost_->isRunning()) dnsHost_->stop();
        dnsHost_.reset();
        dns_.reset();
        QMSSetDNSServerPortForTesting(0);
        QMSSetAuthenticatedOwnerConfiguration(std::nullopt);
        ProviderTestBase::TearDown();
    }

    // Only builds the provider and its host, without starting them. A second call replaces both,
    // which lets a test try another list of system servers.
    void makeDNSProvider(std::vector<std::string> systemServers = {"127.0.0.1"}) {
        dns_ = QMSDNSProxyProvider::make();
        netext::TunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = security::kTransparentProxyIdentifier;
        dnsHost_ = netext::InProcessHost::make(dns_, protocol, systemServers);
    }

    // Publishes an owner configuration with settings (and bootstrap address) and starts.
    std::optional<Error> startServing(const Dictionary &settings, const std::string &bootstrap = "127.0.0.1") {
        Dictionary owner = providerConfiguration(settings);
        // An empty bootstrap leaves the key out altogether, which is a different case from an
        // owner that gives an empty address.
        if (!bootstrap.empty()) owner.set("bootstrapAddress", bootstrap);
        // Published before the start because a provider that finds no owner waits for one, up to
        // 15 s, before it answers directly.
        QMSSetAuthenticatedOwnerConfiguration(owner);
        // An existing provider is kept, so a test that wants a fresh one for new settings has to
        // reset dns_ first. The returned error is empty on success, which is why callers assert
        // false.
        if (!dns_) makeDNSProvider();
        return dnsHost_->start({}, 10);
    }

    // Starts from the main thread without waiting (for tests with a manual clock).
    std::shared_ptr<std::optional<std::optional<Error>>> startAsync() {
        // Two levels of optional: the outer one is empty until the completion has been called, the
        // inner one is empty when the start succeeded. The callback shares ownership, so a late
        // completion still has somewhere to write.
        auto result = std::make_shared<std::optional<std::optional<Error>>>();
        dns_->startProxyWithOptions({}, [result](std::optional<Error> e) { *result = e; });
        return result;
    }

    // Advances the manual clock in small steps, letting the main queue run between them.
    static void advance(foundation::ManualClock &clock, double seconds) {
        // One big jump would not let work that falls due on the way run and set its own timers at
        // the right time. The predicate is always false, so each step gives the main loop its full
        // 2 ms; 14.8 s on the clock take about 296 steps, or 0.6 s of real time.
        for (double done = 0; done < seconds; done += 0.05) {
            clock.advance(0.05);
            foundation::RunLoop::main().runUntil([] { return false; }, 0.002);
        }
    }

    // A settings document: dnsMode, upstream 127.0.0.1, a PROXY rule for com.example.app.
    Dictionary dnsDocument(const std::string &mode, Array proxies = {}, std::vector<std::string> ids = {"p"}) {
        // Port 1 is only a placeholder for a proxy that these tests do not reach: they replace the
        // answerer or the exchange, or ask names that take another route. A caller that passes its
        // own proxies must pass matching ids, and ids must not be empty because its front becomes
        // the DNS proxy.
        if (proxies.empty()) proxies.push_back(Value(exttest::socksProxy("p", 1)));
        Dictionary d = exttest::document(proxies, ids);
        d.set("dnsMode", mode);
        d.set("dnsServers", Array{Value("127.0.0.1")});
        d.set("dnsProxyID", ids.front());
        // The document is checked here so that a mistake in a test's settings shows up as such and
        // not as a failed start. The streamed message is evaluated only when the expectation
        // fails, so the dereference then has a value.
        EXPECT_FALSE(QMSProxyConfiguration::validate(Value(d)).has_value()) << *QMSProxyConfiguration::validate(Value(d));
        return d;
    }

    // Sends one query on a new UDP flow of app and returns the answer.
    std::optional<Data> askUDP(const Data &query, const std::string &app = "com.example.other", int timeoutMs = 15000) {
        // Each call opens a flow of its own and closes it after one reply, so nothing carries over
        // between calls but the provider's own state. An empty result means that the flow was
        // refused, which also fails the test, or that no reply came in time.
        netext::FlowMetadata metadata;
        metadata.sourceAppSigningIdentifier = app;
        auto endpoint = netext::Endpoint::host("127.0.0.1", "53");
        auto offer = dnsHost_->offerUDPFlow(endpoint, metadata);
        EXPECT_TRUE(offer.accepted);
        if (!offer.accepted) return std::nullopt;
        sendDatagram(offer.peerFd, query, endpoint);
        auto reply = receiveDatagram(offer.peerFd, timeoutMs);
        ::close(offer.peerFd);
        if (!reply) return std::nullopt;
        // The reply has to carry the address that the query was sent to, since a resolver drops
        // answers that seem to come from another server.
        EXPECT_EQ(reply->second, endpoint);
        return reply->first;
    }

    // Draws on takeEvents, which empties the record: events of other types are lost here, and a
    // second call returns only what was published since.
    std::vector<Dictionary> dnsEvents() {
        std::vector<Dictionary> out;
        for (auto &e : takeEvents())
            if (e.string("type") == "dns") out.push_back(e);
        return out;
    }

    // Declared first, so it is destroyed after the host and the provider that send queries to it.
    TinyDNSServer server_;
    std::shared_ptr<QMSDNSProxyProvider> dns_;
    std::shared_ptr<netext::InProcessHost> dnsHost_;
};

TEST_F(DNSProxyProviderTest, ServesWithTheSettingsOfTheAuthenticatedOwner) {
    Dictionary settings = dnsDocument("proxy");
    Dictionary table{{"p", "127.0.0.7"}};
    Dictionary owner = providerConfiguration(settings);
    owner.set("bootstrapAddress", "127.0.0.5");
    owner.set("proxyBootstrapAddresses", table);
    QMSSetAuthenticatedOwnerConfiguration(owner);
    makeDNSProvider();
    ASSERT_FALSE(dnsHost_->start({}, 10));
    EXPECT_FALSE(dns_->isDirectFallback());
    EXPECT_TRUE(dns_->isAcceptingFlows());
    ASSERT_TRUE(dns_->ownerWatchdog());
    // Equality with the whole document shows that the settings are taken over unchanged, not
    // merged with stored ones.
    EXPECT_EQ(dns_->dnsConfiguration(), settings);
    EXPECT_EQ(dns_->bootstrapAddress(), "127.0.0.5");
    EXPECT_EQ(dns_->proxyBootstrapAddresses(), table);
}

TEST_F(DNSProxyProviderTest, ProxyModeWithoutABootstrapAddressTakesTheStoredSettings) {
    Dictionary stored = dnsDocument("proxy");
    // The second server marks the stored document. The owner's own has one server, so a size of 2
    // below tells which of the two was used.
    stored.set("dnsServers", Array{Value("127.0.0.1"), Value("127.0.0.2")});
    ASSERT_TRUE(QMSProxyConfiguration::save(stored).ok());
    QMSProxyConfiguration::setDNSBootstrapAddress("127.0.0.9");
    // In proxy mode the owner's settings are not enough without a bootstrap address, so both the
    // settings and the address are read from the shared store instead.
    ASSERT_FALSE(startServing(dnsDocument("proxy"), ""));
    ASSERT_TRUE(dns_->dnsConfiguration());
    EXPECT_EQ(dns_->dnsConfiguration()->array("dnsServers")->size(), 2u);
    EXPECT_EQ(dns_->bootstrapAddress(), "127.0.0.9");
}

TEST_F(DNSProxyProviderTest, PublishedSettingsReplaceTheOwnersAtStart) {
    Dictionary published = dnsDocument("none");
    // Settings, bootstrap address and proxy table are published together. The empty address counts
    // as a value: the result stays "" although the owner offers 127.0.0.1.
    QMSSetActiveDNSSettings(published, std::string(), Dictionary{});
    ASSERT_FALSE(startServing(dnsDocument("proxy")));
    EXPECT_EQ(dns_->dnsConfiguration(), published);
    EXPECT_EQ(dns_->bootstrapAddress(), "");
}

TEST_F(DNSProxyProviderTest, WithoutAnOwnerFallsBackToDirectAnswersAfterFifteenSeconds) {
    // The manual clock has to be in place before the start, so that the provider's wait for an
    // owner is measured on it.
    foundation::ManualClockScope clock;
    makeDNSProvider();
    auto result = startAsync();
    // Just short of the limit the start is still pending; the next 0.5 s bring the clock to 15.3 s
    // and past it.
    advance(*clock, 14.8);
    EXPECT_FALSE(result->has_value());
    advance(*clock, 0.5);
    ASSERT_TRUE(result->has_value());
    // The inner optional is empty: falling back to direct answers counts as a successful start,
    // not as an error.
    EXPECT_FALSE(**result);
    EXPECT_TRUE(dns_->isDirectFallback());
    EXPECT_TRUE(dns_->isAcceptingFlows());
    EXPECT_FALSE(dns_->dnsConfiguration());

    // Even a name the rules would proxy is answered by the host's server, without an event.
    takeEvents();
    // com.example.app is the application with a PROXY rule, so an answer from server_ shows that
    // no rules are applied in this state.
    auto answer = askUDP(makeQuery(0x1234, "fallback.example"), "com.example.app");
    ASSERT_TRUE(answer);
    EXPECT_EQ(idOf(*answer), 0x1234);
    EXPECT_EQ(ancountOf(*answer), 1);
    EXPECT_EQ(server_.udpQueries(), 1);
    EXPECT_TRUE(dnsEvents().empty());
}

TEST_F(DNSProxyProviderTest, WithoutUsableSettingsTheStartFailsAfterEightSeconds) {
    foundation::ManualClockScope clock;
    // An owner is present but carries no settings, so the provider gets past the wait for an owner
    // and then waits for usable settings.
    QMSSetAuthenticatedOwnerConfiguration(providerConfiguration(std::nullopt));
    makeDNSProvider();
    auto result = startAsync();
    ASSERT_TRUE(netext::waitUntil([&] { return dns_->ownerWatchdog() != nullptr; }, 10));
    // The watchdog's first answer arrives in real time; then the 8 s wait runs on the manual clock.
    for (int i = 0; i < 200 && !result->has_value(); ++i) advance(*clock, 0.5);
    ASSERT_TRUE(result->has_value());
    ASSERT_TRUE(**result);
    EXPECT_EQ((**result)->domain, kQMSTransparentProxyErrorDomain);
    EXPECT_EQ((**result)->localizedDescription(), kQMSDNSConfigurationUnavailableMessage);
    EXPECT_FALSE(dns_->isAcceptingFlows());
}

TEST_F(DNSProxyProviderTest, ANewerStartEndsTheWaitingOneWithUserCancelled) {
    makeDNSProvider();
    // No owner is published and the clock is real, so either start would wait 15 s by itself. The
    // 5 s limits below therefore show that the cancellation comes from the newer start or the stop
    // and not from a time-out.
    auto first = startAsync();
    auto second = startAsync();
    ASSERT_TRUE(netext::waitUntil([&] { return first->has_value(); }, 5));
    ASSERT_TRUE(**first);
    EXPECT_EQ((**first)->domain, foundation::kCocoaErrorDomain);
    // 3072 is Cocoa's user-cancelled code, which callers can tell apart from a real failure to
    // start.
    EXPECT_EQ((**first)->code, 3072);
    EXPECT_FALSE(second->has_value());
    // The start that is still waiting must get its completion from the stop, with the same code,
    // or its caller would be left without a result.
    dns_->stopProxyWithReason(netext::ProviderStopReason::UserInitiated, nullptr);
    ASSERT_TRUE(netext::waitUntil([&] { return second->has_value(); }, 5));
    EXPECT_EQ((**second)->code, 3072);
}

TEST_F(DNSProxyProviderTest, LocalServersStartWithTheFlowsOwnServerAndStopAtThree) {
    // The list mixes in a host name and a repeated address: names are skipped because only address
    // literals can be asked, and repeats are dropped before the limit of three is applied.
    makeDNSProvider({"127.0.0.1", "resolver.invalid", "127.0.0.2", "127.0.0.1", "::1", "127.0.0.3"});
    using L = std::vector<std::string>;
    EXPECT_EQ(dns_->localDNSServersForEndpoint(netext::Endpoint::host("127.0.0.9", "53")), (L{"127.0.0.9", "127.0.0.1", "127.0.0.2"}));
    // The flow's own server is also in the system list but is taken once, at the front, which
    // leaves room for ::1 as the third entry.
    EXPECT_EQ(dns_->localDNSServersForEndpoint(netext::Endpoint::host("127.0.0.2", "53")), (L{"127.0.0.2", "127.0.0.1", "::1"}));
    // An endpoint given by name, or one that is not a host at all, adds nothing, so the system
    // list alone fills the three places.
    EXPECT_EQ(dns_->localDNSServersForEndpoint(netext::Endpoint::host("dns.example", "53")), (L{"127.0.0.1", "127.0.0.2", "::1"}));
    EXPECT_EQ(dns_->localDNSServersForEndpoint(netext::Endpoint::other("url")), (L{"127.0.0.1", "127.0.0.2", "::1"}));
    EXPECT_EQ(dns_->originalDNSServerForEndpoint(netext::Endpoint::host("::1", "53")), "::1");

    // The only system server is a name, so neither the endpoint nor the list yields an address.
    makeDNSProvider({"resolver.invalid"});
    EXPECT_FALSE(dns_->originalDNSServerForEndpoint(netext::Endpoint::host("dns.example", "53")));
    EXPECT_TRUE(dns_->localDNSServersForEndpoint(netext::Endpoint::host("dns.example", "53")).empty());
    // With no server to ask, the direct answer is SERVFAIL.
    auto answer = dns_->directAnswerForQuery(makeQuery(7, "x.example"), netext::Endpoint::host("dns.example", "53"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(rcodeOf(*answer), 2);
    EXPECT_EQ(idOf(*answer), 7);
}

TEST_F(DNSProxyProviderTest, UDPDatagramsAreAnsweredIndependentlyAsSentByTheirServer) {
    ASSERT_FALSE(startServing(dnsDocument("proxy")));
    // Atomic because the answerer is called from several threads at once; this test relies on
    // that, as the first call is still asleep when the second one answers.
    std::atomic<int> calls{0};
    dns_->setAnswerer([&](QMSDNSProxyProvider &, const Data &query, const netext::Endpoint &endpoint, const std::string &app,
                          const std::string &display) -> std::optional<Data> {
        ++calls;
        EXPECT_EQ(app, "com.example.app");
        // The metadata sets only the signing identifier, so the display name falls back to it.
        EXPECT_EQ(display, "com.example.app");
        // The first query waits, so the second is answered first.
        if (nameOf(query) == "slow.example") std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return makeAnswer(query, endpoint.hostname() == "127.0.0.1" ? "10.0.0.1" : "10.0.0.2");
    });
    netext::FlowMetadata metadata;
    metadata.sourceAppSigningIdentifier = "com.example.app";
    // One UDP flow can carry datagrams to several servers, so the server belongs to each datagram
    // and not to the flow.
    auto one = netext::Endpoint::host("127.0.0.1", "53"), two = netext::Endpoint::host("127.0.0.2", "53");
    auto offer = dnsHost_->offerUDPFlow(one, metadata);
    ASSERT_TRUE(offer.accepted);
    EXPECT_EQ(dns_->udpFlowCount(), 1u);
    sendDatagram(offer.peerFd, makeQuery(1, "slow.example"), one);
    sendDatagram(offer.peerFd, makeQuery(2, "fast.example"), two);
    auto first = receiveDatagram(offer.peerFd), second = receiveDatagram(offer.peerFd);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(idOf(first->first), 2);
    EXPECT_EQ(first->second, two);
    EXPECT_EQ(idOf(second->first), 1);
    EXPECT_EQ(second->second, one);

    // The source closes: the flow leaves the provider's set.
    ::close(offer.peerFd);
    // The provider notices the closed socket on its own threads, so the count is awaited and not
    // read at once.
    EXPECT_TRUE(netext::waitUntil([&] { return dns_->udpFlowCount() == 0; }, 5));
    EXPECT_EQ(calls.load(), 2);
}

// Unlike UDP, one TCP stream is answered strictly in the order of the queries: the slow first
// answer holds back the second, which could be ready at once.
TEST_F(DNSProxyProviderTest, TwoQueriesSentAtOnceOverTCPGetTheirAnswersInOrder) {
    ASSERT_FALSE(startServing(dnsDocument("proxy")));
    dns_->setAnswerer([](QMSDNSProxyProvider &, const Data &query, const netext::Endpoint &, const std::string &,
                         const std::string &) -> std::optional<Data> {
        if (nameOf(query) == "slow.example") std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return makeAnswer(query, "10.0.0.1");
    });
    netext::FlowMetadata metadata;
    metadata.sourceAppSigningIdentifier = "com.example.app";
    auto offer = dnsHost_->offerTCPFlow(netext::Endpoint::host("127.0.0.1", "53"), metadata);
    ASSERT_TRUE(offer.accepted);
    Data both = framed(makeQuery(1, "slow.example"));
    Data second = framed(makeQuery(2, "fast.example"));
    both.insert(both.end(), second.begin(), second.end());
    // Sent in two pieces that split the second query, as a stream may arrive.
    ASSERT_EQ(::send(offer.peerFd, both.data(), both.size() - 4, 0), ssize_t(both.size() - 4));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(::send(offer.peerFd, both.data() + both.size() - 4, 4, 0), 4);
    auto a = receiveFramed(offer.peerFd), b = receiveFramed(offer.peerFd);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(idOf(*a), 1);
    EXPECT_EQ(idOf(*b), 2);
    // Both answers are delivered, yet the bridge stays: the client may send more queries on the
    // same stream.
    EXPECT_EQ(dns_->tcpBridgeCount(), 1u);
    ::shutdown(offer.peerFd, SHUT_WR);
    // After the client's half-close the provider ends its side too, so the read finds the end of
    // the stream and no further frame.
    EXPECT_FALSE(receiveFramed(offer.peerFd));
    EXPECT_TRUE(netext::waitUntil([&] { return dns_->tcpBridgeCount() == 0; }, 5));
    ::close(offer.peerFd);
}

TEST_F(DNSProxyProviderTest, StopClosesEveryFlowAndRefusesNewOnes) {
    ASSERT_FALSE(startServing(dnsDocument("proxy")));
    auto udp = dnsHost_->offerUDPFlow(netext::Endpoint::host("127.0.0.1", "53"), {});
    auto tcp = dnsHost_->offerTCPFlow(netext::Endpoint::host("127.0.0.1", "53"), {});
    ASSERT_TRUE(udp.accepted && tcp.accepted);
    // Both flows must be registered before the stop, or the zero counts below would prove nothing.
    ASSERT_TRUE(netext::waitUntil([&] { return dns_->udpFlowCount() == 1 && dns_->tcpBridgeCount() == 1; }, 5));
    ASSERT_TRUE(dnsHost_->stop());
    EXPECT_FALSE(dns_->isAcceptingFlows());
    // Read without waiting: the flows must be gone by the time the stop has completed.
    EXPECT_EQ(dns_->udpFlowCount(), 0u);
    EXPECT_EQ(dns_->tcpBridgeCount(), 0u);
    char c;
    // Zero from recv is an orderly end of stream; an error or a hang here would mean that the
    // client was not told.
    EXPECT_EQ(::recv(tcp.peerFd, &c, 1, 0), 0);
    EXPECT_FALSE(receiveDatagram(udp.peerFd, 1000));
    EXPECT_FALSE(dnsHost_->offerUDPFlow(netext::Endpoint::host("127.0.0.1", "53"), {}).accepted);
    ::close(udp.peerFd);
    ::close(tcp.peerFd);
}

TEST_F(DNSProxyProviderTest, LosingTheOwnerFallsBackToDirectAndCancelsTheProvider) {
    ASSERT_FALSE(startServing(dnsDocument("proxy")));
    // Opened while the owner is still there, so that its closing can be seen after the change.
    auto tcp = dnsHost_->offerTCPFlow(netext::Endpoint::host("127.0.0.1", "53"), {});
    ASSERT_TRUE(tcp.accepted);
    // The watchdog's time-out runs on a manual clock, taken over from the real one after the
    // start (its last answer keeps its time).
    foundation::ManualClockScope clock(foundation::uptime(), foundation::wallTime());
    // Stopping the owner's side leaves the watchdog without answers; the loop then moves the clock
    // by up to 40 s until the provider gives up and cancels itself.
    owner_->stop();
    for (int i = 0; i < 80 && !dnsHost_->wasCancelled(); ++i) advance(*clock, 0.5);
    ASSERT_TRUE(netext::waitUntil([&] { return dnsHost_->wasCancelled(); }, 10));
    // Cancelled without an error, while isDirectFallback shows that queries would be answered
    // directly until the provider is ended.
    EXPECT_FALSE(dnsHost_->cancelError());
    EXPECT_TRUE(dns_->isDirectFallback());
    EXPECT_FALSE(dns_->dnsConfiguration());
    // The flow in progress was closed.
    char c;
    EXPECT_EQ(::recv(tcp.peerFd, &c, 1, 0), 0);
    ::close(tcp.peerFd);
}

// ---- Routes through the answering procedure

TEST_F(DNSProxyProviderTest, EachQueryPublishesOneDNSEventWithItsRoute) {
    QMSProxyConfiguration::setLocalDNSBootstrapNames(Array{Value("bootstrap.test")});
    server_.setNXDomain("missing.example");
    // An empty upstream also stands for "no server was asked", from which the expected number of
    // attempts is derived: 0 for the denied name, 1 for the others.
    struct Case {
        std::string mode, name, app, route, rule, result, cache, upstream;
    };
    const Case cases[] = {
        {"automatic", "direct.example", "com.example.other", "DIRECT", "", "NOERROR", "bypass", "127.0.0.1"},
        {"automatic", "missing.example", "com.example.other", "DIRECT", "", "NXDOMAIN", "bypass", "127.0.0.1"},
        {"none", "denied.example", "com.example.other", "DENY", "DNS_MODE", "NXDOMAIN", "bypass", ""},
        {"none", "bootstrap.test", "com.example.other", "LOCAL", "LOCAL", "NOERROR", "bypass", "127.0.0.1"},
        {"proxy", "localhost", "com.example.other", "DIRECT", "DNS_EXCLUSION", "NOERROR", "bypass", "127.0.0.1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode + " " + c.name);
        if (dnsHost_) dnsHost_->stop();
        // Without this reset startServing would reuse the provider of the previous case.
        dns_.reset();
        ASSERT_FALSE(startServing(dnsDocument(c.mode)));
        takeEvents();
        auto answer = askUDP(makeQuery(0x4242, c.name), c.app);
        // A denied query is answered too, with NXDOMAIN, so that the application does not have to
        // wait for a time-out.
        ASSERT_TRUE(answer);
        EXPECT_EQ(idOf(*answer), 0x4242);
        auto events = dnsEvents();
        ASSERT_EQ(events.size(), 1u);
        const Dictionary &e = events[0];
        EXPECT_EQ(e.string("domain"), c.name);
        EXPECT_EQ(e.string("route"), c.route);
        EXPECT_EQ(e.string("rule"), c.rule);
        EXPECT_EQ(e.string("result"), c.result);
        EXPECT_EQ(e.string("cache"), c.cache);
        EXPECT_EQ(e.string("application"), c.app);
        EXPECT_EQ(e.string("recordType"), "A");
        EXPECT_EQ(e.string("upstream"), c.upstream);
        // One server was enough in these cases, so the list of those tried is the same as the
        // upstream.
        EXPECT_EQ(e.string("triedUpstreams"), c.upstream);
        EXPECT_EQ(e.integer("attempts"), c.upstream.empty() ? 0 : 1);
        EXPECT_EQ(e.string("failureStage"), "");
        EXPECT_EQ(e.string("proxyAlive"), "n/a");
    }
}

TEST_F(DNSProxyProviderTest, ADirectServerThatDoesNotAnswerGivesServFailWithItsStage) {
    ASSERT_FALSE(startServing(dnsDocument("automatic")));
    takeEvents();
    // Nothing listens at 127.0.0.9: the UDP query and the TCP retry are both refused.
    netext::FlowMetadata metadata;
    metadata.sourceAppSigningIdentifier = "com.example.other";
    const auto endpoint = netext::Endpoint::host("127.0.0.9", "53");
    auto offer = dnsHost_->offerUDPFlow(endpoint, metadata);
    ASSERT_TRUE(offer.accepted);
    sendDatagram(offer.peerFd, makeQuery(0x0909, "nobody.example"), endpoint);
    auto reply = receiveDatagram(offer.peerFd, 15000);
    ::close(offer.peerFd);
    ASSERT_TRUE(reply);
    EXPECT_EQ(idOf(reply->first), 0x0909);
    EXPECT_EQ(rcodeOf(reply->first), 2);
    EXPECT_EQ(reply->second, endpoint);
    auto events = dnsEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].string("route"), "DIRECT");
    EXPECT_EQ(events[0].string("result"), "SERVFAIL");
    EXPECT_EQ(events[0].string("failureStage"), "direct_dns_exchange_failed");
    EXPECT_EQ(events[0].string("upstream"), "127.0.0.9");
    // The UDP query and its TCP retry go to the same server and count as one attempt.
    EXPECT_EQ(events[0].integer("attempts"), 1);
}

// ---- Prepared settings and answers made without the network

// Stands in for the proxied exchange: answers every query with 10.0.0.1 (TTL 60, so cacheable),
// after a pause for names starting with "slow", and records the proxy address and name asked.
class FakeProxiedExchange {
public:
    // The caches are emptied at both ends of the object's life: here so that no earlier answer
    // hides an exchange, and in the destructor so that a made-up answer does not reach a later
    // test.
    FakeProxiedExchange() {
        QMSDNSResetCachesForTesting();
        QMSSetDNSUncachedExchangeForTesting([this](const Data &query, const Dictionary &, const std::optional<std::string> &,
                                                   const std::string &proxyAddress, const std::string &, std::uint64_t,
                                                   std::string &failureStage, std::string &proxyAlive) -> std::optional<Data> {
            const std::string name = nameOf(query);
            if (name.rfind("slow", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(150));
            {
                // Exchanges run on several workers at once. The lock covers only the record and
                // not the pause above, so slow exchanges can overlap.
                std::lock_guard lock(mutex_);
                asked_.push_back(name + "@" + proxyAddress);
            }
            // Reports success the way the caller reads it, with no failure stage and a live proxy.
            failureStage.clear();
            proxyAlive = "true";
            return makeAnswer(query, "10.0.0.1");
        });
    }
    ~FakeProxiedExchange() {
        // The hook captures this, so it is withdrawn before the object goes. A test has to have
        // its answers by then, because the provider is stopped only later, in TearDown.
        QMSSetDNSUncachedExchangeForTesting(nullptr);
        QMSDNSResetCachesForTesting();
    }
    // "name@proxyAddress" per exchange made, in order.
    std::vector<std::string> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> asked_;
};

TEST_F(DNSProxyProviderTest, AChangedConfigurationReachesTheNextQuery) {
    FakeProxiedExchange exchange;
    QMSProxyConfiguration::setProxyBootstrapAddresses(Dictionary{{"p", "127.0.0.7"}});
    // The owner gives no bootstrap table, so the proxies' addresses come from the shared suite.
    ASSERT_FALSE(startServing(dnsDocument("proxy")));

    // Prepared once and shared while nothing changes.
    auto snapshot = dns_->dnsSnapshot();
    EXPECT_EQ(dns_->dnsSnapshot(), snapshot);

    auto proxied = askUDP(makeQuery(1, "one.example"), "com.example.app");
    ASSERT_TRUE(proxied);
    EXPECT_EQ(ancountOf(*proxied), 1);
    QMSProxyConfiguration::setProxyBootstrapAddresses(Dictionary{{"p", "127.0.0.8"}});
    // A new name is needed here: one.example is cached by now and would be answered without an
    // exchange, so no proxy address would be recorded.
    ASSERT_TRUE(askUDP(makeQuery(2, "two.example"), "com.example.app"));
    EXPECT_EQ(exchange.asked(), (std::vector<std::string>{"one.example@127.0.0.7", "two.example@127.0.0.8"}));
    EXPECT_NE(dns_->dnsSnapshot(), snapshot);

    // The transparent provider publishes DNS mode "none": the next query of an application
    // without a PROXY rule is denied instead of answered directly, and back again when the
    // published settings are withdrawn.
    auto direct = askUDP(makeQuery(3, "other.example"));
    ASSERT_TRUE(direct);
    EXPECT_EQ(rcodeOf(*direct), 0);
    // Published while the provider runs, without a restart. The same name can be asked again and
    // again because direct answers bypass the cache and cannot hide the change of mode.
    QMSSetActiveDNSSettings(dnsDocument("none"), std::string(), Dictionary{});
    auto denied = askUDP(makeQuery(4, "other.example"));
    ASSERT_TRUE(denied);
    // Code 3 is NXDOMAIN, the answer given to a denied name.
    EXPECT_EQ(rcodeOf(*denied), 3);
    QMSSetActiveDNSSettings(std::nullopt, std::nullopt, std::nullopt);
    auto again = askUDP(makeQuery(5, "other.example"));
    ASSERT_TRUE(again);
    EXPECT_EQ(rcodeOf(*again), 0);
}

TEST_F(DNSProxyProviderTest, FlowsMixingCachedAndUncachedQueriesGetEveryAnswerUnderItsOwnID) {
    FakeProxiedExchange exchange;
    ASSERT_FALSE(startServing(dnsDocument("proxy")));
    // Puts cached.example into the cache through one exchange; its event is then dropped so that
    // the counts at the end cover only the two mixes.
    ASSERT_TRUE(askUDP(makeQuery(0x0100, "cached.example"), "com.example.app"));
    ASSERT_EQ(exchange.asked().size(), 1u);
    takeEvents();

    // Names repeat within a mix but IDs do not, so the ID tells which query an answer belongs to,
    // even when several answers come from one cache entry.
    struct Query {
        std::uint16_t id;
        std::string name;
    };
    // Cached (answered on the reading thread), proxied (a blocking exchange on a worker) and
    // excluded names (a direct exchange answered where its reply arrives), mixed.
    const std::vector<Query> mix = {{0x1001, "cached.example"}, {0x1002, "slow-one.example"}, {0x1003, "cached.example"},
                                    {0x1006, "localhost"},      {0x1004, "slow-two.example"}, {0x1005, "cached.example"},
                                    {0x1007, "localhost"}};
    netext::FlowMetadata metadata;
    metadata.sourceAppSigningIdentifier = "com.example.app";

    // TCP: sent in one piece, answered one at a time in order, each framed whole.
    auto tcp = dnsHost_->offerTCPFlow(netext::Endpoint::host("127.0.0.1", "53"), metadata);
    ASSERT_TRUE(tcp.accepted);
    Data stream;
    for (const auto &q : mix) {
        Data f = framed(makeQuery(q.id, q.name));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    ASSERT_EQ(::send(tcp.peerFd, stream.data(), stream.size(), 0), ssize_t(stream.size()));
    // Cached answers are ready at once but must wait behind slow-one.example, since the stream is
    // answered in order.
    for (const auto &q : mix) {
        auto answer = receiveFramed(tcp.peerFd);
        ASSERT_TRUE(answer) << q.name;
        EXPECT_EQ(idOf(*answer), q.id);
        EXPECT_EQ(nameOf(*answer), q.name);
        EXPECT_EQ(ancountOf(*answer), 1);
    }
    ::close(tcp.peerFd);

    // UDP: every answer comes back with its own ID; the cached ones do not wait for the others.
    // (New slow names: the TCP round left the first ones in the cache.)
    const std::vector<Query> udpMix = {{0x2001, "cached.example"}, {0x2002, "slow-three.example"}, {0x2003, "cached.example"},
                                       {0x2006, "localhost"},      {0x2004, "slow-four.example"}, {0x2005, "cached.example"}};
    const netext::Endpoint server = netext::Endpoint::host("127.0.0.1", "53");
    auto udp = dnsHost_->offerUDPFlow(server, metadata);
    ASSERT_TRUE(udp.accepted);
    for (const auto &q : udpMix) sendDatagram(udp.peerFd, makeQuery(q.id, q.name), server);
    std::map<std::uint16_t, std::string> answered;
    std::vector<std::string> arrival;
    for (size_t i = 0; i < udpMix.size(); ++i) {
        auto reply = receiveDatagram(udp.peerFd);
        ASSERT_TRUE(reply);
        // Keyed by ID because UDP answers arrive in no fixed order; a duplicate or a wrong ID
        // would leave an entry missing in the check below.
        answered[idOf(reply->first)] = nameOf(reply->first);
        arrival.push_back(nameOf(reply->first));
    }
    ::close(udp.peerFd);
    for (const auto &q : udpMix) EXPECT_EQ(answered[q.id], q.name);
    // The two slow exchanges pause for 150 ms and so come last. They are compared as a set because
    // either of them may finish first.
    EXPECT_EQ(std::set<std::string>(arrival.end() - 2, arrival.end()),
              (std::set<std::string>{"slow-three.example", "slow-four.example"}));

    // Only the uncached ones reached the exchange; every query published one event.
    EXPECT_EQ(exchange.asked().size(), 5u);
    auto events = dnsEvents();
    // Seven queries over TCP and six over UDP make 13 events.
    ASSERT_EQ(events.size(), mix.size() + udpMix.size());
    int hits = 0, direct = 0;
    for (const auto &e : events) {
        hits += e.string("cache") == "hit";
        direct += e.string("route") == "DIRECT";
    }
    // Each mix asks cached.example three times, which gives 6 hits. localhost is asked twice over
    // TCP and once over UDP, which gives 3 direct answers and 3 queries at server_.
    EXPECT_EQ(hits, 6);
    EXPECT_EQ(direct, 3);
    EXPECT_EQ(server_.udpQueries(), 3);
}

TEST_F(DNSProxyProviderTest, AQueryWithoutAReadableQuestionIsNotAnsweredAndPublishesNoEvent) {
    ASSERT_FALSE(startServing(dnsDocument("automatic")));
    takeEvents();
    Data query = makeQuery(9, "x.example");
    // Bytes 4 and 5 of a DNS header hold the question count, high byte first, so this declares two
    // questions while the message carries one.
    query[5] = 2;  // two questions
    // Silence is the expected outcome, so the wait is cut to 1.5 s from the usual 15 s.
    auto answer = askUDP(query, "com.example.other", 1500);
    // No answer can be built for it, so nothing is written back.
    EXPECT_FALSE(answer);
    EXPECT_TRUE(dnsEvents().empty());
}

}  // namespace

// The flow-event pull: the request and its DNS cache window, on-demand stamps, the reply work
// (DNS cache merge, name map, on-demand ids) and the clearing while no tunnel is connected.

#include <deque>
#include <mutex>

#include "LiveServiceFixture.h"
#include "proxyservice/QMSProxyFlowImport.h"

using foundation::Array;
using foundation::Data;
using foundation::Dictionary;
using foundation::Value;
using netext::VPNStatus;
using namespace proxytest;
namespace pm = providermessage;

namespace {

// Turns synchronizeConnectionProxies into a no-op, so the on-demand tests look at the stamps noted
// in handledAutoConnectRequests_ and not at connections being started. The using lines open up the
// protected state which the tests seed or check.
class ImportService : public LiveService {
public:
    void synchronizeConnectionProxies() override {}
    using QMSProxyService::dnsCacheSeedOffset_;
    using QMSProxyService::handledAutoConnectRequests_;
    using QMSProxyService::monitorRowsByID_;
    using QMSProxyService::monitoredFlows_;
    using QMSProxyService::proxyTrafficTotalsByID_;
};

// A cache entry for proxy id with a 9-item key, stored at storedAt.
Dictionary cacheEntry(const std::string &proxyID, const std::string &name, double storedAt, double expiresAt,
                      const std::string &resolved = "", size_t responseBytes = 40) {
    // The key depends on nothing but proxyID and name, so two calls with the same pair describe
    // the same cache entry whatever their times or answers; the merge tests rely on that. The last
    // item is 12 bytes long, which counts towards the size bound of the merge.
    Array key{Value(proxyID), Value(name), Value(1), Value(1), Value(""), Value(""), Value(""), Value(""),
              Value(Data(12, 7))};
    return Dictionary{{"key", key},
                      {"domain", name},
                      {"resolved", resolved},
                      {"response", Data(responseBytes, 1)},
                      {"storedAt", storedAt},
                      {"expiresAt", expiresAt}};
}

// Plays the extension's side: the responder notes each events request and answers with reply_,
// while pull() drives one import and waits for its notification. requests_ and reply_ are shared
// with the responder and guarded by mutex_, so tests go through requests() and setReply().
class ProxyFlowImportTest : public LiveServiceTest {
protected:
    void SetUp() override {
        LiveServiceTest::SetUp();
        // Entries left in the cache would shift the windows and the snapshots the tests count.
        ASSERT_TRUE(QMSProxyConfiguration::clearDNSCache().ok());
    }

    // The tunnel and the responder are in place before init(), so the service finds them when it
    // starts. With reply_ unset the responder returns no data, which still counts as an answer.
    std::shared_ptr<ImportService> connected(VPNStatus status = VPNStatus::Connected) {
        managerID_ = system_->addTransparentProxyManager(ownedProtocol(), true, status);
        system_->setMessageResponder([this](const Data &data) -> std::optional<Data> {
            std::lock_guard lock(mutex_);
            auto message = decode(data);
            // Other commands get no data and are not recorded, so the size of requests_ is the
            // number of event pulls alone.
            if (!message || message->string(pm::kCommand) != pm::kEvents) return std::nullopt;
            requests_.push_back(*message);
            return reply_;
        });
        auto service = std::make_shared<ImportService>();
        service_ = service;
        service->init();
        drain();
        return service;
    }
    std::vector<Dictionary> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    void setReply(std::optional<Data> reply) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(reply);
    }
    // One pull, waiting until its reply reached the main thread.
    void pull(const std::shared_ptr<ImportService> &service) {
        // observe() must have been called before: without the observer the count never rises and
        // the wait below fails on a connected tunnel. The count is taken before the import, so a
        // notification that comes at once is not missed.
        size_t before = notifications_;
        service->importFlowEvents();
        if (system_->status(managerID_) == VPNStatus::Connected) {
            // A failing ASSERT leaves only this helper; the calling test goes on.
            ASSERT_TRUE(pumpUntil([&] { return notifications_ > before; }));
        }
        drain();
    }
    void observe() {
        // Delivery is on the main queue, so notifications_ is counted without mutex_, unlike the
        // fields shared with the responder.
        token_ = foundation::NotificationCenter::defaultCenter().addObserver(
            QMSProxyFlowMonitorDidChangeNotification, nullptr, foundation::DispatchQueue::main(),
            [this](const foundation::Notification &) { ++notifications_; });
    }

    std::string managerID_;
    std::mutex mutex_;
    std::vector<Dictionary> requests_;
    std::optional<Data> reply_;
    size_t notifications_ = 0;
    foundation::ObserverToken token_;
};

}  // namespace

TEST(ProxyFlowImportWindowTest, WindowsWalkTheSnapshotAndWrap) {
    struct Case {
        size_t count;
        std::uint64_t offset;
        size_t start, length;
    };
    // The start is the offset modulo the count, and the length is 64 or what remains up to the
    // end, whichever is less. With 130 entries, offset 128 leaves 2 and offset 130 wraps to 0;
    // with 10 entries, offset 64 lands on 4 and leaves 6. A count of 0 must give an empty window
    // for every offset, without a division by zero.
    const Case cases[] = {{130, 0, 0, 64}, {130, 64, 64, 64}, {130, 128, 128, 2}, {130, 130, 0, 64},
                          {0, 0, 0, 0},    {0, 77, 0, 0},     {10, 64, 4, 6},     {64, 0, 0, 64}};
    for (const auto &c : cases) {
        auto w = QMSDNSCacheWindowFor(c.count, c.offset);
        EXPECT_EQ(w.start, c.start) << c.count << "/" << c.offset;
        EXPECT_EQ(w.length, c.length) << c.count << "/" << c.offset;
    }
}

TEST_F(ProxyFlowImportTest, RequestsCarryRotatingWindowsOfTheSnapshot) {
    const double now = foundation::wallTime();
    Array entries;
    // Each entry is a second older than the one before, so the index order is also newest first,
    // and the expiry 200 seconds ahead keeps all 130 alive through the four pulls.
    for (int i = 0; i < 130; ++i)
        entries.push_back(Value(cacheEntry("p1", "n" + std::to_string(i) + ".test", now - i, now + 200)));
    ASSERT_TRUE(QMSProxyConfiguration::saveDNSCacheEntries(entries, QMSProxyConfiguration::dnsCacheGeneration()));
    auto service = connected();
    observe();
    for (int i = 0; i < 4; ++i) pull(service);

    auto sent = requests();
    ASSERT_EQ(sent.size(), 4u);
    // A window is not filled up from the start after the end is reached: the third request carries
    // just n128 and n129, and the fourth begins again at n0.
    const size_t firsts[] = {0, 64, 128, 0}, sizes[] = {64, 64, 2, 64};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // The command, the cache generation and the entries, nothing else.
        EXPECT_EQ(sent[i].keys().size(), 3u);
        EXPECT_EQ(sent[i].string(pm::kDNSCacheGeneration), QMSProxyConfiguration::dnsCacheGeneration());
        const Array *window = sent[i].array(pm::kDNSCacheEntries);
        ASSERT_TRUE(window);
        ASSERT_EQ(window->size(), sizes[i]);
        EXPECT_EQ((*window)[0].asDictionary()->string("domain"), "n" + std::to_string(firsts[i]) + ".test");
    }
    // The fourth pull wrapped to 0 and sent 64 entries, so the next one would start at 64.
    EXPECT_EQ(service->dnsCacheSeedOffset_, 64u);
}

TEST_F(ProxyFlowImportTest, EmptySnapshotSendsAnEmptyArrayAndAFailedReplyStillPublishes) {
    auto service = connected();
    observe();
    setReply(Data{1, 2, 3});  // not a property list
    pull(service);
    auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    // The key has to be there even with nothing to send: an empty array, not an absent value.
    ASSERT_TRUE(sent[0].array(pm::kDNSCacheEntries));
    EXPECT_TRUE(sent[0].array(pm::kDNSCacheEntries)->empty());
    EXPECT_EQ(service->dnsCacheSeedOffset_, 0u);
    // The unreadable reply is passed over, but the pull still ends in one notification, so
    // observers are not left waiting.
    EXPECT_EQ(notifications_, 1u);
}

// A stalled extension is asked again only after a few seconds without an answer, not on every
// tick; an answer (even an empty one) lets the next tick ask at once.
TEST_F(ProxyFlowImportTest, AnUnansweredRequestIsNotRepeatedEveryTick) {
    auto service = connected();
    observe();
    // Holding keeps back the answer, not the request: the responder still records it, which is why
    // requests() can reach 1 while the service waits.
    system_->hold("message");
    service->importFlowEvents();
    ASSERT_TRUE(pumpUntil([&] { return requests().size() == 1; }));
    // These ticks fall 1, 2, 3 and 4 seconds after the first request, all too early to ask again;
    // the next one, at 5 seconds, is the first that may.
    for (int tick = 0; tick < 4; ++tick) {
        advance(1);
        service->importFlowEvents();
    }
    drain();
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_EQ(system_->heldCount("message"), 1u);
    advance(1);
    service->importFlowEvents();  // five seconds without a reply
    ASSERT_TRUE(pumpUntil([&] { return requests().size() == 2; }));

    system_->releaseHeld("message");
    // Two requests have been sent by now, so the test asks for at least one notification and does
    // not fix their number.
    ASSERT_TRUE(pumpUntil([&] { return notifications_ >= 1; }));
    drain();
    // The clock has not moved since the second request, so only the answer, not the waiting time,
    // can have allowed this third one.
    service->importFlowEvents();
    ASSERT_TRUE(pumpUntil([&] { return requests().size() == 3; }));
}

TEST_F(ProxyFlowImportTest, OnDemandStampsAreAnsweredOnceWithinThirtySeconds) {
    Dictionary proxy{{"id", "p1"},   {"name", "Linked"},     {"type", "SOCKS5"},     {"host", "127.0.0.1"},
                     {"port", 1080}, {"autoConnect", true}, {"sourceUUID", "U-1"}};
    save(settings({{proxykeys::kProxies, Array{Value(proxy)}}}));
    // With no connected tunnel the import sends no message, yet the stamps are still handled;
    // on-demand requests must not depend on a running session.
    auto service = connected(VPNStatus::Disconnected);
    service->wantsRunning_ = true;

    QMSProxyConfiguration::requestAutoConnectForProxyID("p1");
    const double stamp = QMSProxyConfiguration::autoConnectRequestTimeForProxyID("p1");
    // Half a second past the limit: the stamp is too old and is not noted, so the lookup gives 0.
    clock_->setWallTime(stamp + 30.5);
    service->importFlowEvents();
    EXPECT_EQ(service->handledAutoConnectRequests_->real("p1"), 0);

    // Exactly 30 seconds still counts, so the limit is inclusive.
    clock_->setWallTime(stamp + 30.0);
    service->importFlowEvents();
    EXPECT_EQ(service->handledAutoConnectRequests_->real("p1"), stamp);

    // The same stamp again: nothing changes; a newer stamp is answered.
    service->handledAutoConnectRequests_->set("p1", Value(stamp));
    service->importFlowEvents();
    EXPECT_EQ(service->handledAutoConnectRequests_->real("p1"), stamp);
    // The new request takes its stamp from the moved clock, so it is stamp + 40 and differs from
    // the one already handled.
    clock_->setWallTime(stamp + 40);
    QMSProxyConfiguration::requestAutoConnectForProxyID("p1");
    service->importFlowEvents();
    EXPECT_EQ(service->handledAutoConnectRequests_->real("p1"), stamp + 40);

    // Not active: stamps wait.
    service->wantsRunning_ = false;
    // The request is fresh, so its age cannot be the reason it is passed over; wantsRunning_ alone
    // holds it back and the noted stamp stays at stamp + 40.
    clock_->setWallTime(stamp + 50);
    QMSProxyConfiguration::requestAutoConnectForProxyID("p1");
    service->importFlowEvents();
    EXPECT_EQ(service->handledAutoConnectRequests_->real("p1"), stamp + 40);
    drain();
}

TEST_F(ProxyFlowImportTest, WithoutAConnectedSessionStateIsClearedAndPublishedEmptyOnce) {
    auto service = connected(VPNStatus::Disconnected);
    observe();
    // Rows, flows and totals are filled by hand, so the first import has something to clear and
    // publishes once. The second finds them empty and stays silent, otherwise an idle service
    // would notify on every tick.
    service->monitorRowsByID_.set("F1", Value(Dictionary{{"flowID", "F1"}}));
    service->monitoredFlows_ = Array{Value(Dictionary{{"flowID", "F1"}})};
    service->proxyTrafficTotalsByID_.set("p1", Value(Dictionary{{"up", 1}, {"down", 2}}));
    service->importFlowEvents();
    service->importFlowEvents();
    drain();
    EXPECT_EQ(notifications_, 1u);
    EXPECT_TRUE(service->monitorRowsByID_.empty());
    EXPECT_TRUE(service->monitoredFlows().empty());
    EXPECT_TRUE(service->proxyTrafficTotalsByID_.empty());
    EXPECT_TRUE(requests().empty());
}

// A burst of lookups: full replies are fetched one after the other, not a tick apart, so the line
// of the flow after the burst comes at once; what the extension had to drop is said once, with
// its count; each line carries the time of its event, not of its fetching.
TEST_F(ProxyFlowImportTest, ABacklogIsFetchedAtOnceAndWhatWasDroppedIsSaidOnce) {
    auto service = connected();
    // Fifteen seconds in the past, so a log line stamped with the time of fetching could not pass
    // for one stamped with the time of its event.
    const std::int64_t earlier = std::int64_t(foundation::wallTime() * 1000) - 15000;
    auto replies = std::make_shared<std::deque<Data>>();
    // A reply holding kQMSEventsPerReply events is full and makes the service ask again at once.
    // Five full replies and a short one with a single event therefore take six requests within one
    // tick.
    for (int batch = 0; batch < 5; ++batch) {
        Array events;
        for (size_t i = 0; i < kQMSEventsPerReply; ++i)
            events.push_back(Value(Dictionary{{"type", "dns"}, {"domain", "n" + std::to_string(batch) + "-" + std::to_string(i) + ".test"},
                                              {"recordType", "A"}, {"result", "NOERROR"}, {"timeMillis", earlier}}));
        Dictionary reply{{pm::kEventsKey, events}};
        // Only the first reply reports a loss, so the message must appear once although five more
        // replies follow.
        if (batch == 0) reply.set(pm::kDroppedEvents, std::int64_t(8000));
        replies->push_back(encode(reply));
    }
    replies->push_back(encode(Dictionary{
        {pm::kEventsKey, Array{Value(Dictionary{{"type", "decision"}, {"flowID", "BURST-CURL"}, {"action", "DIRECT"}, {"timeMillis", earlier + 100}})}}}));
    // Replaces the responder from connected(). The queue is held by a shared pointer, so the
    // responder's copy keeps it alive, and the lock covers both it and requests_. Once it is
    // empty, each further request gets an empty event list, which ends the fetching.
    system_->setMessageResponder([this, replies](const Data &data) -> std::optional<Data> {
        std::lock_guard lock(mutex_);
        auto message = decode(data);
        if (!message || message->string(pm::kCommand) != pm::kEvents) return std::nullopt;
        requests_.push_back(*message);
        if (replies->empty()) return encode(Dictionary{{pm::kEventsKey, Array{}}});
        Data next = std::move(replies->front());
        replies->pop_front();
        return next;
    });
    service->importFlowEvents();  // one tick
    ASSERT_TRUE(pumpUntil([&] { return logged("flow=BURST-CURL") == 1; }));
    drain();
    EXPECT_EQ(requests().size(), 6u);
    EXPECT_EQ(logged("Transparent Proxy flow events dropped: count=8000 "), 1u);
    EXPECT_EQ(logged("DNS query"), 5 * kQMSEventsPerReply);
    for (const auto &entry : QMSRecentLogEntries()) {
        if (entry.string("message").find("flow=BURST-CURL") != std::string::npos) {
            // The wait above has already found this line once, so the loop cannot pass by finding
            // nothing.
            EXPECT_EQ(entry.integer("timeMillis"), earlier + 100);
        }
    }
    // The next reply says nothing of drops: nothing more is said.
    service->importFlowEvents();
    ASSERT_TRUE(pumpUntil([&] { return requests().size() == 7; }));
    drain();
    EXPECT_EQ(logged("events dropped"), 1u);
}

TEST_F(ProxyFlowImportTest, ReplyEventsAreLoggedAndLearnedEntriesMerged) {
    const double now = foundation::wallTime();
    const std::string generation = QMSProxyConfiguration::dnsCacheGeneration();
    ASSERT_TRUE(QMSProxyConfiguration::saveDNSCacheEntries(
        Array{Value(cacheEntry("p1", "old.test", now - 5, now + 100, "A:10.0.0.1"))}, generation));
    Dictionary learned = cacheEntry("p1", "old.test", now, now + 100, "A:10.0.0.2");
    Array events{
        Value(Dictionary{{"type", "dnsCacheEntry"}, {"generation", generation}, {"entry", learned}}),
        Value(Dictionary{{"type", "decision"}, {"flowID", "IMPORT-F1"}, {"action", "PROXY"}, {"proxyID", "p9"},
                         {"onDemand", true}}),
        Value(7),
    };
    // The number among the events and the string in place of the active flows are wrong on
    // purpose; neither may stop the decision from being logged or the learned entry from being
    // saved.
    setReply(encode(Dictionary{{pm::kEventsKey, events}, {pm::kActiveFlows, "nope"}}));
    auto service = connected();
    observe();
    pull(service);
    EXPECT_EQ(logged("flow=IMPORT-F1"), 1u);
    Array snapshot = QMSProxyConfiguration::dnsCacheEntries();
    ASSERT_EQ(snapshot.size(), 1u);
    EXPECT_EQ(snapshot[0].asDictionary()->string("resolved"), "A:10.0.0.2");
}

// The extension's word that IPv6 traffic escapes its interception shows in the Proxy tab's
// status while the proxy runs, and goes when a reply no longer says it.
TEST_F(ProxyFlowImportTest, IPv6ThatEscapesTheInterceptionIsToldInTheStatus) {
    setReply(encode(Dictionary{{pm::kEventsKey, Array{}}, {pm::kIPv6NotIntercepted, true}}));
    auto service = connected();
    observe();
    // The IPv6 remark is an addition to this text, so a running status has to be published first;
    // when the flag goes, the same text must come back unchanged.
    service->publishStatus("Transparent Proxy is running.", true);
    pull(service);
    ASSERT_TRUE(pumpUntil([&] { return service->isIPv6NotIntercepted(); }));
    EXPECT_EQ(service->statusText(),
              "Transparent Proxy is running. IPv6 traffic is not intercepted: this computer has no IPv6 loopback address.");
    // The key is left out, not set to false: absence alone has to clear the flag.
    setReply(encode(Dictionary{{pm::kEventsKey, Array{}}}));
    pull(service);
    ASSERT_TRUE(pumpUntil([&] { return !service->isIPv6NotIntercepted(); }));
    EXPECT_EQ(service->statusText(), "Transparent Proxy is running.");
}

TEST_F(ProxyFlowImportTest, ReplyWorkChecksLearnedEntriesAndCollectsOnDemandIds) {
    const double now = foundation::wallTime();
    const std::string generation = QMSProxyConfiguration::dnsCacheGeneration();
    // A key of ten items, one more than cacheEntry builds, to show that an entry with a key of
    // another length is refused.
    Dictionary tenItems = cacheEntry("p1", "ten.test", now, now + 100);
    Array key = *tenItems.array("key");
    key.push_back(Value(""));
    tenItems.set("key", key);
    // Each cache event breaks one rule: a foreign generation, the ten-item key, an expiry one
    // second ago. Of the decisions only the one for pA both goes through a proxy and is on demand;
    // pD goes direct and pB is not on demand.
    Array events{
        Value(Dictionary{{"type", "dnsCacheEntry"}, {"generation", "other"},
                         {"entry", cacheEntry("p1", "other.test", now, now + 100, "A:1.1.1.1")}}),
        Value(Dictionary{{"type", "dnsCacheEntry"}, {"generation", generation}, {"entry", tenItems}}),
        Value(Dictionary{{"type", "dnsCacheEntry"}, {"generation", generation},
                         {"entry", cacheEntry("p1", "gone.test", now - 10, now - 1, "A:1.1.1.2")}}),
        Value(Dictionary{{"type", "decision"}, {"action", "DIRECT"}, {"proxyID", "pD"}, {"onDemand", true}}),
        Value(Dictionary{{"type", "decision"}, {"action", "PROXY"}, {"proxyID", "pA"}, {"onDemand", true}}),
        Value(Dictionary{{"type", "decision"}, {"action", "PROXY"}, {"proxyID", "pB"}, {"onDemand", false}}),
        Value("not a dictionary"),
    };
    Dictionary reply{{pm::kEventsKey, events},
                     {pm::kAutoConnectProxyIDs, Array{Value("pA"), Value(""), Value(3), Value("pC")}},
                     {pm::kActiveFlows, Array{Value(1), Value(Dictionary{{"flowID", "F"}})}}};
    auto result = QMSWorkFlowReply(reply, generation, {}, now);
    // pA comes from the decision and from the list but is named once; the empty string and the
    // number 3 are dropped, and pC is added from the list alone.
    EXPECT_EQ(result.startProxyIDs, (std::vector<std::string>{"pA", "pC"}));
    // Events and active flows are handed on as they came, with the odd values still among them, so
    // whoever uses the result must check the type of each item.
    EXPECT_EQ(result.events.size(), events.size());
    EXPECT_EQ(result.activeFlows.size(), 2u);
    EXPECT_TRUE(QMSProxyConfiguration::dnsCacheEntries().empty());
    EXPECT_TRUE(result.dnsNames.empty());

    // Nothing at all, or every value of the wrong type: empty results.
    for (const auto &bad : {std::optional<Dictionary>{}, std::optional<Dictionary>{Dictionary{
                                {pm::kEventsKey, 1}, {pm::kActiveFlows, "x"}, {pm::kAutoConnectProxyIDs, Dictionary{}}}}}) {
        // An absent reply and one with wrong types must give the same empty result, so the caller
        // needs no case of its own for a failed request.
        auto empty = QMSWorkFlowReply(bad, generation, {}, now);
        EXPECT_TRUE(empty.events.empty() && empty.activeFlows.empty() && empty.startProxyIDs.empty());
    }
}

TEST(ProxyFlowReplyTest, MergeKeepsTheNewestWithinTheBounds) {
    // A fixed time handed in as an argument, so the result does not depend on any clock.
    const double now = 1.7e9;
    Array stored;
    for (int i = 0; i < 1500; ++i)
        stored.push_back(Value(cacheEntry("p1", "s" + std::to_string(i), now - 1000 + i, now + 100)));
    stored.push_back(Value(cacheEntry("p1", "expired", now, now - 1)));
    stored.push_back(Value(Dictionary{{"storedAt", now}, {"expiresAt", now + 100}}));  // no key
    Array learned;
    for (int i = 0; i < 600; ++i)
        learned.push_back(Value(cacheEntry("p1", "l" + std::to_string(i), now - 500 + i, now + 100)));
    // Same key as s0, now newest: replaces it.
    learned.push_back(Value(cacheEntry("p1", "s0", now + 1000, now + 2000, "A:9.9.9.9")));

    size_t sorted = 0;
    Array kept = QMSMergeDNSCacheEntries(stored, learned, now, &sorted);
    // 1500 stored and 600 learned entries make 2100. The expired one and the one without a key are
    // left out before sorting, and the learned s0 takes the place of the stored one instead of
    // adding to the count.
    EXPECT_EQ(sorted, 2100u);
    ASSERT_EQ(kept.size(), 2000u);
    EXPECT_EQ(kept[0].asDictionary()->string("resolved"), "A:9.9.9.9");
    // The 100 oldest stored ones (s1 .. s100) fell off the end.
    for (const Value &v : kept) {
        const std::string name = v.asDictionary()->string("domain");
        // The learned entries start at now - 500, later than s100 at now - 900, so the cut takes
        // stored ones only. s0 is exempt because its renewed copy is the newest of all.
        if (name[0] == 's' && name != "s0") {
            EXPECT_GT(std::stoi(name.substr(1)), 100) << name;
        }
    }

    // Size bound: each entry counts response + last key item + 256 bytes.
    Array big;
    for (int i = 0; i < 5; ++i)
        big.push_back(Value(cacheEntry("p1", "b" + std::to_string(i), now - i, now + 100, "", 2 * 1024 * 1024)));
    Array bounded = QMSMergeDNSCacheEntries(big, {}, now);
    // Each entry counts 2097152 + 12 + 256 = 2097420 bytes. Two make 4194840 and fit, a third
    // would bring 6292260 and does not, so the size bound stops the list long before the bound on
    // the number of entries.
    EXPECT_EQ(bounded.size(), 2u);
}

TEST(ProxyFlowReplyTest, NameMapDropsAmbiguousAddresses) {
    const double now = 1.7e9;
    Array snapshot{
        Value(cacheEntry("p1", "Example.ORG", now, now + 10, "A:10.0.0.1,CNAME:x,AAAA:FE80::1,A:999.1.1.1")),
        Value(cacheEntry("p1", "example.org", now, now + 10, "A:10.0.0.1")),
        Value(cacheEntry("p1", "one.test", now, now + 10, "A:10.0.0.2")),
        Value(cacheEntry("p1", "two.test", now, now + 10, "A:10.0.0.2")),
        Value(cacheEntry("p1", "three.test", now, now + 10, "A:10.0.0.2")),
        Value(cacheEntry("p2", "other.test", now, now + 10, "A:10.0.0.2")),
        Value(cacheEntry("p1", "expired.test", now - 20, now, "A:10.0.0.3")),
        Value(cacheEntry("p1", "v6.test", now, now + 10, "AAAA:1.2.3.4,A:::1")),
        Value(5),
    };
    Dictionary names = QMSDNSNamesFromSnapshot(snapshot, now);
    // Names that differ only in case do not conflict, and the spelling of the later entry is kept.
    // The address in the key is lowercased, the name is not, as the next check shows.
    EXPECT_EQ(names.string("p1|10.0.0.1"), "example.org");
    EXPECT_EQ(names.string("p1|fe80::1"), "Example.ORG");
    // one.test and two.test already clash on this address, and three.test, coming after the clash,
    // must not bring it back. The same address under p2 is a separate key and keeps its name.
    EXPECT_FALSE(names.contains("p1|10.0.0.2"));
    EXPECT_EQ(names.string("p2|10.0.0.2"), "other.test");
    EXPECT_EQ(names.size(), 3u);
}

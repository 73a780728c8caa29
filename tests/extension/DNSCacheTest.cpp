// The caches in front of the proxied DNS exchange: cacheability, TTL rewriting, the in-memory
// and persistent caches, sharing of identical queries in flight and the optimisation generation.
// The proxied exchange is a fake; time is a manual clock.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "DNSCacheTestMessages.h"
#include "extension/QMSDNSCache.h"
#include "extension/QMSDNSExchangeViaProxy.h"
#include "extension/QMSDNSMessage.h"
#include "extension/QMSFlowEventQueue.h"
#include "extension/QMSProxyActiveState.h"
#include "platform/foundation/Clock.h"
#include "support/TempHome.h"

using namespace dnstest;

namespace {

Dictionary officeProxy() {
    return Dictionary{{"id", Value("p1")},   {"name", Value("Office")},  {"host", Value("proxy.example")},
                      {"port", Value(1080)}, {"type", Value("SOCKS5")}, {"username", Value("alice")}};
}

struct Outcome {
    std::optional<Data> reply;
    std::string stage = "initial-stage";
    std::string alive = "initial-alive";
    std::string cache = "initial-cache";
};

class DNSCacheTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        QMSDNSResetCachesForTesting();
        QMSClearDNSOptimizationState();
        QMSTakePendingFlowEvents(SIZE_MAX);
    }
    void TearDown() override {
        QMSDNSResetCachesForTesting();
        QMSTakePendingFlowEvents(SIZE_MAX);
        TempHomeTest::TearDown();
    }

    Outcome ask(const Data &q, bool cacheEnabled = true, const std::string &upstream = "198.51.100.53",
                const std::string &address = "203.0.113.10", std::optional<std::string> password = std::nullopt,
                const Dictionary &proxy = officeProxy()) {
        Outcome o;
        o.reply = QMSDNSQueryViaProxy(q, proxy, password, address, upstream, cacheEnabled, o.stage, o.alive, o.cache);
        return o;
    }

    std::vector<Dictionary> cacheEntryEvents() {
        std::vector<Dictionary> out;
        for (auto &v : QMSTakePendingFlowEvents(SIZE_MAX))
            if (v.asDictionary()->string("type") == flowevent::kDNSCacheEntry) out.push_back(*v.asDictionary());
        return out;
    }

    // Waits (real time) until a waiter registered a time-out on the manual clock.
    bool waitForWaiter(size_t baseline) {
        for (int i = 0; i < 1000; ++i) {
            if (clock_->pendingTimers() > baseline) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    foundation::ManualClockScope clock_;
};

// ---- Cacheability and the reply from the cache

struct CacheableCase {
    const char *name;
    std::function<Data(const Data &q)> response;
    std::optional<double> lifetime;  // nothing: not cacheable
};

TEST_F(DNSCacheTest, CacheabilityOfAnswers) {
    const Data q = query("www.example.com");
    const CacheableCase cases[] = {
        {"A with TTL 60", [](const Data &q) { return answer(q, {aRecord(60)}); }, 60},
        {"least TTL 3600 is capped at 300 s", [](const Data &q) { return answer(q, {aRecord(3600), aRecord(7200)}); }, 300},
        {"the least TTL decides", [](const Data &q) { return answer(q, {aRecord(120), aRecord(30)}); }, 30},
        {"OPT record is skipped", [](const Data &q) { return answer(q, {aRecord(90)}, 0, {optRecord()}); }, 90},
        {"a record with TTL 0", [](const Data &q) { return answer(q, {aRecord(60), aRecord(0)}); }, std::nullopt},
        {"NXDOMAIN", [](const Data &q) { return answer(q, {aRecord(60)}, 3); }, std::nullopt},
        {"SERVFAIL", [](const Data &q) { return answer(q, {aRecord(60)}, 2); }, std::nullopt},
        {"truncated", [](const Data &q) { return answer(q, {aRecord(60)}, 0, {}, true); }, std::nullopt},
        {"no answer records", [](const Data &q) { return answer(q, {}, 0, {aRecord(60)}); }, std::nullopt},
        {"another ID", [](const Data &q) { return withID(answer(q, {aRecord(60)}), 0x9999); }, std::nullopt},
        {"record cut short",
         [](const Data &q) {
             Data d = answer(q, {aRecord(60)});
             d.pop_back();
             return d;
         },
         std::nullopt},
        {"128 records", [](const Data &q) { return answer(q, std::vector<Record>(128, aRecord(60))); }, 60},
        {"129 records", [](const Data &q) { return answer(q, std::vector<Record>(129, aRecord(60))); }, std::nullopt},
        {"longer than 16384 bytes", [](const Data &q) { return answer(q, {aRecord(60), paddingRecord(16400)}); },
         std::nullopt},
        {"only unbounded TTLs", [](const Data &q) { return answer(q, {aRecord(4294967295u)}); }, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Data response = c.response(q);
        auto cached = QMSCacheableDNSResponse(q, response);
        ASSERT_EQ(cached.has_value(), c.lifetime.has_value());
        if (!cached) continue;
        EXPECT_EQ(cached->response, response);
        EXPECT_DOUBLE_EQ(cached->storedAt, clock_->wallTime());
        EXPECT_DOUBLE_EQ(cached->expiresAt - cached->storedAt, *c.lifetime);
        EXPECT_EQ(cached->ttlOffsets.size(), cached->originalTTLs.size());
    }
}

TEST_F(DNSCacheTest, ReplyFromCacheLowersTTLsByWholeSecondsAndTakesTheQueryID) {
    const Data q = query("www.example.com", kA, 0x1111);
    const Data response = answer(q, {aRecord(60), aRecord(5, 2)}, 0, {optRecord()});
    auto cached = QMSCacheableDNSResponse(q, response);
    ASSERT_TRUE(cached);
    ASSERT_EQ(cached->ttlOffsets.size(), 2u) << "the OPT record's TTL field is not recorded";
    EXPECT_DOUBLE_EQ(cached->expiresAt - cached->storedAt, 5);
    // An entry handed back may outlive its least TTL (up to 300 s).
    cached->expiresAt = cached->storedAt + 300;

    clock_->advance(7.6);
    auto reply = QMSCachedDNSReply(&*cached, withID(q, 0xBEEF));
    ASSERT_TRUE(reply);
    EXPECT_EQ(get16(*reply, 0), 0xBEEF);
    EXPECT_EQ(ttlOfRecord(*reply, 0), 53u);
    EXPECT_EQ(ttlOfRecord(*reply, 1), 0u) << "a TTL smaller than the age becomes 0";
    EXPECT_EQ(ttlOfRecord(*reply, 2), 0x00008000u) << "the OPT record's TTL field is left alone";
    ASSERT_EQ(reply->size(), response.size());

    EXPECT_FALSE(QMSCachedDNSReply(nullptr, q));
    EXPECT_FALSE(QMSCachedDNSReply(&*cached, Data{0x12}));
    clock_->advance(300 - 7.6 - 0.5);
    EXPECT_TRUE(QMSCachedDNSReply(&*cached, q));
    clock_->advance(0.5);
    EXPECT_FALSE(QMSCachedDNSReply(&*cached, q)) << "expired at expiresAt";
}

// ---- Query through a proxy with caches

TEST_F(DNSCacheTest, MissThenHitGivesEachQueryItsOwnID) {
    FakeExchange exchange;
    Outcome first = ask(query("www.example.com", kA, 1));
    ASSERT_TRUE(first.reply);
    EXPECT_EQ(first.cache, "miss");
    EXPECT_EQ(first.stage, "");
    EXPECT_EQ(first.alive, "true");
    ASSERT_EQ(exchange.callCount(), 1u);
    EXPECT_EQ(exchange.calls()[0].generation, QMSDNSOptimizationGeneration());

    clock_->advance(7.6);
    Outcome second = ask(query("www.example.com", kA, 2));
    ASSERT_TRUE(second.reply);
    EXPECT_EQ(exchange.callCount(), 1u);
    EXPECT_EQ(second.cache, "hit");
    EXPECT_EQ(second.stage, "");
    EXPECT_EQ(second.alive, "unknown");
    EXPECT_EQ(get16(*second.reply, 0), 2);
    EXPECT_EQ(ttlOfRecord(*second.reply, 0), 53u);

    // The password is not part of the key; the upstream and the proxy address are.
    EXPECT_EQ(ask(query("www.example.com", kA, 3), true, "198.51.100.53", "203.0.113.10", "secret").cache, "hit");
    EXPECT_EQ(ask(query("www.example.com", kA, 4), true, "198.51.100.54").cache, "miss");
    EXPECT_EQ(ask(query("www.example.com", kA, 5), true, "198.51.100.53", "203.0.113.11").cache, "miss");
    EXPECT_EQ(exchange.callCount(), 3u);
}

// dig sends a cookie of its own (EDNS option 10) with every query: the same question asked again
// hits, under one cache entry, and the reply from the cache carries no cookie that answered
// another query. What changes the answer (the DO bit here) still makes another key.
TEST_F(DNSCacheTest, QueriesThatDifferOnlyInTheirCookieShareOneEntry) {
    auto withCookie = [](std::uint16_t id, std::uint8_t fill, bool dnssecOK = false) {
        Data q = query("www.example.com", kA, id);
        q[11] = 1;  // one additional record: the OPT record
        q.push_back(0);
        put16(q, kOPT);
        put16(q, 1232);
        put32(q, dnssecOK ? 0x8000 : 0);
        put16(q, 12);
        put16(q, 10);
        put16(q, 8);
        q.insert(q.end(), 8, fill);
        return q;
    };
    FakeExchange exchange([](const FakeExchange::Call &call, std::string &stage, std::string &alive) {
        stage.clear();
        alive = "true";
        // The server's cookie answer: the client's 8 bytes and 8 of its own.
        Data cookie;
        put16(cookie, 10);
        put16(cookie, 16);
        cookie.insert(cookie.end(), call.query.end() - 8, call.query.end());
        cookie.insert(cookie.end(), 8, 0x5e);
        return std::optional<Data>(answer(call.query, {aRecord(60)}, 0, {Record{kOPT, 0, cookie, true}}));
    });
    Outcome first = ask(withCookie(1, 0xaa));
    ASSERT_TRUE(first.reply);
    EXPECT_EQ(first.cache, "miss");
    EXPECT_EQ(first.reply->size(), answer(withCookie(1, 0xaa), {aRecord(60)}).size() + 11 + 20) << "the server's own reply, cookie and all";
    Outcome second = ask(withCookie(2, 0xbb));
    ASSERT_TRUE(second.reply);
    EXPECT_EQ(second.cache, "hit");
    EXPECT_EQ(exchange.callCount(), 1u);
    EXPECT_EQ(get16(*second.reply, 0), 2);
    EXPECT_EQ(get16(*second.reply, 10), 1) << "the OPT record stays";
    EXPECT_EQ(QMSDNSWithoutExchangeOptions(*second.reply), *second.reply) << "no cookie in the reply from the cache";
    EXPECT_EQ(ttlOfRecord(*second.reply, 0), 60u);
    EXPECT_EQ(cacheEntryEvents().size(), 1u) << "one entry, one row";
    EXPECT_EQ(ask(withCookie(3, 0xcc, true)).cache, "miss");
}

TEST_F(DNSCacheTest, DisabledCacheBypassesAndRemembersNothing) {
    FakeExchange exchange;
    EXPECT_EQ(ask(query("a.example"), false).cache, "bypass");
    EXPECT_EQ(ask(query("a.example"), false).cache, "bypass");
    EXPECT_EQ(exchange.callCount(), 2u);
    EXPECT_EQ(QMSDNSResponseCacheCount(), 0u);
    EXPECT_TRUE(cacheEntryEvents().empty());
    EXPECT_EQ(ask(query("a.example")).cache, "miss");
}

TEST_F(DNSCacheTest, MissingCredentialsFailWithoutExchange) {
    FakeExchange exchange;
    Dictionary proxy = officeProxy();
    proxy.set("authEnabled", Value(true));
    for (std::optional<std::string> password : {std::optional<std::string>(), std::optional<std::string>("")}) {
        Outcome o = ask(query("a.example"), true, "198.51.100.53", "203.0.113.10", password, proxy);
        EXPECT_FALSE(o.reply);
        EXPECT_EQ(o.stage, "proxy_credentials_missing");
        EXPECT_EQ(o.alive, "unknown");
        EXPECT_EQ(o.cache, "bypass");
    }
    EXPECT_EQ(exchange.callCount(), 0u);
    EXPECT_TRUE(ask(query("a.example"), true, "198.51.100.53", "203.0.113.10", "pw", proxy).reply);
}

TEST_F(DNSCacheTest, IdenticalQueriesInFlightShareOneExchangeEachWithItsOwnID) {
    FakeExchange exchange;
    exchange.hold();
    size_t baseline = clock_->pendingTimers();
    Outcome first, second;
    std::thread owner([&] { first = ask(query("shared.example", kA, 0x1111)); });
    ASSERT_TRUE(exchange.waitForCalls(1));
    std::thread waiter([&] { second = ask(query("shared.example", kA, 0x2222)); });
    ASSERT_TRUE(waitForWaiter(baseline));
    EXPECT_EQ(QMSDNSInFlightQueryCount(), 1u);
    exchange.release();
    owner.join();
    waiter.join();

    EXPECT_EQ(exchange.callCount(), 1u);
    EXPECT_EQ(first.cache, "miss");
    EXPECT_EQ(second.cache, "shared");
    EXPECT_EQ(second.stage, "");
    EXPECT_EQ(second.alive, "true");
    ASSERT_TRUE(first.reply);
    ASSERT_TRUE(second.reply);
    // The shared answer has the waiter's ID in place of the owner's, nothing added in front.
    EXPECT_EQ(second.reply->size(), first.reply->size());
    EXPECT_EQ(*second.reply, withID(*first.reply, 0x2222));
    EXPECT_EQ(QMSDNSInFlightQueryCount(), 0u);
}

TEST_F(DNSCacheTest, SharedQueryTakesTheOwnersFailure) {
    FakeExchange exchange([](const ExchangeCall &, std::string &stage, std::string &alive) {
        stage = "proxy_connect_failed";
        alive = "false";
        return std::optional<Data>();
    });
    exchange.hold();
    size_t baseline = clock_->pendingTimers();
    Outcome first, second;
    std::thread owner([&] { first = ask(query("down.example", kA, 1), false); });
    ASSERT_TRUE(exchange.waitForCalls(1));
    std::thread waiter([&] { second = ask(query("down.example", kA, 2), false); });
    ASSERT_TRUE(waitForWaiter(baseline));
    exchange.release();
    owner.join();
    waiter.join();
    EXPECT_EQ(exchange.callCount(), 1u) << "sharing does not need the cache";
    EXPECT_FALSE(second.reply);
    EXPECT_EQ(second.cache, "shared");
    EXPECT_EQ(second.stage, "proxy_connect_failed");
    EXPECT_EQ(second.alive, "false");
    EXPECT_EQ(first.cache, "bypass");
}

TEST_F(DNSCacheTest, SharedQueryGivesUpAfter75Seconds) {
    FakeExchange exchange;
    exchange.hold();
    size_t baseline = clock_->pendingTimers();
    Outcome first, second;
    std::thread owner([&] { first = ask(query("slow.example", kA, 1)); });
    ASSERT_TRUE(exchange.waitForCalls(1));
    std::thread waiter([&] { second = ask(query("slow.example", kA, 2)); });
    ASSERT_TRUE(waitForWaiter(baseline));
    clock_->advance(kQMSDNSSharedQueryTimeout);
    waiter.join();
    EXPECT_FALSE(second.reply);
    EXPECT_EQ(second.cache, "shared");
    EXPECT_EQ(second.stage, "dns_shared_query_timeout");
    EXPECT_EQ(second.alive, "unknown");
    exchange.release();
    owner.join();
    EXPECT_TRUE(first.reply);
}

TEST_F(DNSCacheTest, OversizedQueryIsSentUncachedAndNeverShared) {
    FakeExchange exchange([](const ExchangeCall &, std::string &stage, std::string &alive) {
        stage = "dns_exchange_failed";
        alive = "true";
        return std::optional<Data>();
    });
    Data big = query("big.example");
    big.resize(4097, 0);
    exchange.hold();
    Outcome a, b;
    std::thread one([&] { a = ask(big); });
    std::thread two([&] { b = ask(big); });
    EXPECT_TRUE(exchange.waitForCalls(2)) << "each oversized query has its own exchange";
    exchange.release();
    one.join();
    two.join();
    EXPECT_EQ(a.cache, "bypass");
    EXPECT_EQ(b.cache, "bypass");
    EXPECT_EQ(a.stage, "dns_exchange_failed");
    EXPECT_EQ(QMSDNSInFlightQueryCount(), 0u);
}

// ---- Optimisation generation

TEST_F(DNSCacheTest, AnswerOfAQueryStartedBeforeAClearIsReturnedButNotCached) {
    FakeExchange exchange;
    exchange.hold();
    Outcome first;
    std::thread owner([&] { first = ask(query("www.example.com", kA, 1)); });
    ASSERT_TRUE(exchange.waitForCalls(1));
    std::uint64_t before = QMSDNSOptimizationGeneration();
    QMSClearDNSOptimizationState();
    EXPECT_EQ(QMSDNSOptimizationGeneration(), before + 1);
    exchange.release();
    owner.join();
    ASSERT_TRUE(first.reply);
    EXPECT_EQ(first.cache, "miss");
    EXPECT_TRUE(cacheEntryEvents().empty());
    EXPECT_EQ(QMSDNSPersistentEntryCount(), 0u);
    EXPECT_EQ(ask(query("www.example.com", kA, 2)).cache, "miss");
    EXPECT_EQ(exchange.calls()[1].generation, before + 1);
}

TEST_F(DNSCacheTest, ClearEmptiesTheMemoryCacheButPersistentEntriesStillAnswer) {
    FakeExchange exchange([](const ExchangeCall &call, std::string &stage, std::string &alive) {
        const Data &q = call.query;
        stage.clear();
        alive = "true";
        return std::optional<Data>(answer(q, {{kPTR, 600, {4, 'h', 'o', 's', 't', 0}, false}}));
    });
    ASSERT_TRUE(ask(query("www.example.com")).reply);
    ASSERT_TRUE(ask(query("1.2.0.192.in-addr.arpa", kPTR)).reply);
    EXPECT_EQ(QMSDNSResponseCacheCount(), 2u);
    EXPECT_EQ(QMSDNSPersistentEntryCount(), 1u) << "only the A answer is remembered persistently";

    QMSClearDNSOptimizationState();
    EXPECT_EQ(QMSDNSResponseCacheCount(), 0u);
    EXPECT_EQ(QMSDNSPersistentEntryCount(), 1u);
    EXPECT_EQ(ask(query("www.example.com", kA, 9)).cache, "hit");
    EXPECT_EQ(ask(query("1.2.0.192.in-addr.arpa", kPTR)).cache, "miss");
    EXPECT_EQ(exchange.callCount(), 3u);
}

// ---- Persistent entries

TEST_F(DNSCacheTest, ACachedAAnswerPublishesOneCacheEntryEvent) {
    FakeExchange exchange;
    ASSERT_TRUE(ask(query("WWW.Example.com")).reply);
    ask(query("WWW.Example.com", kA, 7));  // a hit publishes nothing
    auto events = cacheEntryEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].string("generation"), "initial");
    const Dictionary *entry = events[0].dictionary("entry");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->string("domain"), "www.example.com");
    EXPECT_EQ(entry->string("recordType"), "A");
    EXPECT_EQ(entry->string("resolved"), "A:192.0.2.1");
    EXPECT_EQ(entry->string("proxyName"), "Office");
    EXPECT_DOUBLE_EQ(entry->real("expiresAt") - entry->real("storedAt"), 60);
    ASSERT_TRUE(entry->array("key"));
    const Array &key = *entry->array("key");
    ASSERT_EQ(key.size(), 9u);
    EXPECT_EQ(key[0].stringValue(), "p1");
    EXPECT_EQ(key[3].stringValue(), "SOCKS5");
    EXPECT_EQ(key[7].stringValue(), "198.51.100.53");
    const Data q = query("WWW.Example.com");
    EXPECT_EQ(*key[8].asData(), Data(q.begin() + 2, q.end()));
    EXPECT_TRUE(QMSDNSPersistentEntry(key));

    Array full = QMSDNSQueryKey(q, officeProxy(), "203.0.113.10", "198.51.100.53");
    ASSERT_EQ(full.size(), 10u);
    EXPECT_EQ(QMSDNSPersistentKey(full), key);
    EXPECT_FALSE(QMSDNSPersistentKey(key)) << "only a 10-item key has a persistent part";
}

TEST_F(DNSCacheTest, TheEntryBeyond2000EvictsTheOldest) {
    FakeExchange exchange;
    for (int i = 0; i <= 2000; ++i) {
        ASSERT_TRUE(ask(query("host" + std::to_string(i) + ".example")).reply);
        clock_->advance(0.001);
    }
    EXPECT_EQ(QMSDNSPersistentEntryCount(), 2000u);
    auto key = [&](int i) {
        return *QMSDNSPersistentKey(
            QMSDNSQueryKey(query("host" + std::to_string(i) + ".example"), officeProxy(), "203.0.113.10", "198.51.100.53"));
    };
    EXPECT_FALSE(QMSDNSPersistentEntry(key(0)));
    EXPECT_TRUE(QMSDNSPersistentEntry(key(1)));
    EXPECT_TRUE(QMSDNSPersistentEntry(key(2000)));
}

TEST_F(DNSCacheTest, PersistentEntriesStayWithinTheirSizeLimit) {
    FakeExchange exchange([](const ExchangeCall &call, std::string &stage, std::string &alive) {
        const Data &q = call.query;
        stage.clear();
        alive = "true";
        return std::optional<Data>(answer(q, {aRecord(300)}, 0, {paddingRecord(15000)}));
    });
    const int count = 440;  // about 6.6 MB by the accounting
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(ask(query("big" + std::to_string(i) + ".example")).reply);
        clock_->advance(0.01);
    }
    EXPECT_LT(QMSDNSPersistentEntryCount(), size_t(count));
    EXPECT_LE(QMSDNSPersistentEntriesSize(), kQMSDNSPersistentSizeLimit);
    auto key = [&](int i) {
        return *QMSDNSPersistentKey(
            QMSDNSQueryKey(query("big" + std::to_string(i) + ".example"), officeProxy(), "203.0.113.10", "198.51.100.53"));
    };
    EXPECT_FALSE(QMSDNSPersistentEntry(key(0)));
    EXPECT_TRUE(QMSDNSPersistentEntry(key(count - 1)));
}

TEST_F(DNSCacheTest, ExpiredEntriesGoOnTheNextWrite) {
    FakeExchange exchange([](const ExchangeCall &call, std::string &stage, std::string &alive) {
        const Data &q = call.query;
        stage.clear();
        alive = "true";
        return std::optional<Data>(answer(q, {aRecord(q[13] == 's' ? 10 : 100)}));
    });
    ask(query("short.example"));
    clock_->advance(10);
    ask(query("long.example"));
    EXPECT_EQ(QMSDNSPersistentEntryCount(), 1u);
}

TEST_F(DNSCacheTest, ANewGenerationDropsEveryEntry) {
    FakeExchange exchange;
    ask(query("www.example.com"));
    EXPECT_EQ(QMSDNSPersistentGeneration(), std::optional<std::string>("initial"));
    QMSDNSLoadPersistentEntries("initial");
    EXPECT_EQ(QMSDNSPersistentEntryCount(), 1u) << "the same generation keeps its entries";
    QMSDNSLoadPersistentEntries("g2");
    EXPECT_EQ(QMSDNSPersistentEntryCount(), 0u);
    EXPECT_EQ(QMSDNSResponseCacheCount(), 0u);
    EXPECT_EQ(ask(query("www.example.com")).cache, "miss");
    EXPECT_EQ(cacheEntryEvents().back().string("generation"), "g2");
}

// ---- Entries handed back by the application

class DNSCacheAdoptTest : public DNSCacheTest {
protected:
    // A valid entry for www.example.com, made by a real cached query, and then forgotten.
    Dictionary validEntry() {
        FakeExchange exchange;
        ask(query("www.example.com"));
        auto events = cacheEntryEvents();
        EXPECT_EQ(events.size(), 1u);
        QMSDNSResetCachesForTesting();
        return events.empty() ? Dictionary{} : *events[0].dictionary("entry");
    }
};

TEST_F(DNSCacheAdoptTest, ValidEntryIsStoredAndAnswers) {
    Dictionary entry = validEntry();
    std::uint64_t clears = QMSDNSOptimizationClearCount();
    EXPECT_EQ(QMSDNSAdoptApplicationCacheEntries("g1", Array{Value(entry)}), 1u);
    EXPECT_EQ(QMSDNSOptimizationClearCount(), clears) << "the first generation after a start replaces none";
    EXPECT_EQ(QMSDNSPersistentGeneration(), std::optional<std::string>("g1"));
    EXPECT_TRUE(cacheEntryEvents().empty()) << "taking entries back publishes nothing";

    FakeExchange exchange;
    clock_->advance(3);
    Outcome o = ask(query("www.example.com", kA, 0x4242));
    EXPECT_EQ(o.cache, "hit");
    ASSERT_TRUE(o.reply);
    EXPECT_EQ(get16(*o.reply, 0), 0x4242);
    EXPECT_EQ(ttlOfRecord(*o.reply, 0), 57u);
    EXPECT_EQ(exchange.callCount(), 0u);

    // The same generation again: no reset, and the existing entry is not replaced.
    Dictionary changed = entry;
    changed.set("proxyName", Value("Other"));
    EXPECT_EQ(QMSDNSAdoptApplicationCacheEntries("g1", Array{Value(changed)}), 0u);
    EXPECT_EQ(QMSDNSOptimizationClearCount(), clears);

    // A different generation than the one set resets the state and starts an empty table.
    EXPECT_EQ(QMSDNSAdoptApplicationCacheEntries("g2", Array{}), 0u);
    EXPECT_EQ(QMSDNSOptimizationClearCount(), clears + 1);
    EXPECT_EQ(QMSDNSPersistentEntryCount(), 0u);
}

TEST_F(DNSCacheAdoptTest, UnsoundEntriesAreIgnored) {
    const Dictionary entry = validEntry();
    const double storedAt = entry.real("storedAt");
    struct Case {
        const char *name;
        std::function<Value(Dictionary e)> change;
    };
    const Case cases[] = {
        {"not a dictionary", [](Dictionary) { return Value("entry"); }},
        {"expiresAt more than 300 s after storedAt",
         [&](Dictionary e) {
             e.set("expiresAt", Value(storedAt + 301));
             return Value(e);
         }},
        {"storedAt more than 1 s ahead",
         [&](Dictionary e) {
             e.set("storedAt", Value(storedAt + 2));
             e.set("expiresAt", Value(storedAt + 62));
             return Value(e);
         }},
        {"already expired",
         [&](Dictionary e) {
             e.set("expiresAt", Value(storedAt - 1));
             return Value(e);
         }},
        {"ttlOffsets that do not fit the response",
         [](Dictionary e) {
             e.set("ttlOffsets", Value(Array{Value(40)}));
             return Value(e);
         }},
        {"originalTTLs that do not fit the response",
         [](Dictionary e) {
             e.set("originalTTLs", Value(Array{Value(6000)}));
             return Value(e);
         }},
        {"a key of 8 items",
         [](Dictionary e) {
             Array key = *e.array("key");
             key.erase(key.begin());
             e.set("key", Value(key));
             return Value(e);
         }},
        {"a query part of 4095 bytes",
         [](Dictionary e) {
             Array key = *e.array("key");
             key[8] = Value(Data(4095, 1));
             e.set("key", Value(key));
             return Value(e);
         }},
        {"an answer that is not cacheable",
         [](Dictionary e) {
             Data response = *e.data("response");
             response[3] |= 3;
             e.set("response", Value(response));
             return Value(e);
         }},
        {"a response over 16384 bytes",
         [](Dictionary e) {
             Data response = *e.data("response");
             response.resize(16385);
             e.set("response", Value(response));
             return Value(e);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QMSDNSResetCachesForTesting();
        EXPECT_EQ(QMSDNSAdoptApplicationCacheEntries("g1", Array{c.change(entry)}), 0u);
        EXPECT_EQ(QMSDNSPersistentEntryCount(), 0u);
    }
    QMSDNSResetCachesForTesting();
    Dictionary slightlyAhead = entry;
    slightlyAhead.set("storedAt", Value(clock_->wallTime() + 0.5));
    EXPECT_EQ(QMSDNSAdoptApplicationCacheEntries("g1", Array{Value(slightlyAhead)}), 1u)
        << "up to 1 s ahead is tolerated";
}

}  // namespace

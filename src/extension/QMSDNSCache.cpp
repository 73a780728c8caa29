/*
 * Answers DNS queries sent through a proxy from memory where possible, and lets identical queries
 * that run at the same time share one exchange. A full query looks in the response cache, then the
 * persistent entries, then the in-flight table; if all three fail, it becomes the owner, makes the
 * exchange without the lock and passes the result to its waiters. Suitable answers are also
 * published as flow events, and the application's entries come back through
 * QMSDNSAdoptApplicationCacheEntries. One recursive process-wide lock guards all the tables. A
 * numeric generation inside the query key and a string generation for persistent entries keep
 * outdated answers out.
 */
#include "extension/QMSDNSCache.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "extension/QMSDNSExchangeViaProxy.h"
#include "extension/QMSDNSMessage.h"
#include "extension/QMSFlowEventQueue.h"
#include "extension/QMSProxyActiveState.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyconfig/QMSProxySettings.h"

using foundation::Array;
using foundation::Data;
using foundation::Dictionary;
using foundation::Value;

namespace {

// The TTL field of an OPT record carries EDNS flags, not a lifetime, so this type is left out of
// the TTL handling.
constexpr std::uint16_t kTypeOPT = 41;
// Limit on the answer, authority and additional records taken together.
constexpr unsigned kMaxCacheableRecords = 128;
// The largest 32-bit value: the starting point of the search for the least TTL, and the upper
// clamp for numbers read back from an entry.
constexpr std::uint32_t kUnboundedTTL = 4294967295u;
// Per-entry overhead of the persistent size accounting.
constexpr size_t kPersistentEntryOverhead = 256;
// Items of a DNSQueryKey and of its persistent part.
constexpr size_t kQueryKeyItems = 10;
// One fewer than a query key, because the leading generation is dropped.
constexpr size_t kPersistentKeyItems = 9;
// The query part of a handed-back key may be at most this long (4096 minus the 2-byte ID).
constexpr size_t kMaxPersistentQueryPartLength = 4094;
// A handed-back entry may claim to be stored at most this far in the future.
constexpr double kStoredAtSlack = 1;

// The lock must be recursive: functions that hold it call others that take it again, as
// QMSDNSAdoptApplicationCacheEntries does with QMSDNSLoadPersistentEntries.
std::recursive_mutex &lock() { return QMSProxyConfiguration::classLock(); }

// Reads four bytes in network order, so 00 00 01 2C gives 300. The caller checks that all four
// exist.
std::uint32_t be32(const std::uint8_t *p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// A byte string that identifies an array of keys' items: equal arrays give equal strings and
// different arrays different ones (each item carries its type and length).
void appendEncoded(std::string &out, const Value &value) {
    // Writes eight bytes, most significant first. The fixed width makes separators unnecessary;
    // integers and the bits of a double are written the same way.
    auto appendLength = [&](size_t n) {
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(char((std::uint64_t(n) >> shift) & 0xff));
    };
    switch (value.type()) {
    case foundation::ValueType::Null: out.push_back('n'); break;
    case foundation::ValueType::Bool: out.push_back(*value.asBool() ? 'T' : 'F'); break;
    case foundation::ValueType::Integer:
        out.push_back('i');
        appendLength(std::uint64_t(*value.asInteger()));
        break;
    case foundation::ValueType::Real: {
        out.push_back('r');
        // The bit pattern is encoded rather than a printed form, so rounding cannot make two
        // different numbers look equal.
        std::uint64_t bits;
        double d = *value.asReal();
        std::memcpy(&bits, &d, sizeof bits);
        appendLength(bits);
        break;
    }
    case foundation::ValueType::String:
        out.push_back('s');
        // Without the length, the single string "asb" and the two strings "a" and "b" would both
        // be encoded as "sasb".
        appendLength(value.asString()->size());
        out += *value.asString();
        break;
    case foundation::ValueType::Data:
        out.push_back('d');
        appendLength(value.asData()->size());
        out.append(value.asData()->begin(), value.asData()->end());
        break;
    // Other types are identified by their description under a tag of their own, so they cannot be
    // mistaken for a string with the same text.
    default: {
        std::string text = value.description();
        out.push_back('x');
        appendLength(text.size());
        out += text;
        break;
    }
    }
}

std::string encodedKey(const Array &key) {
    std::string out;
    for (const auto &item : key) appendEncoded(out, item);
    return out;
}

// A cache evicting by count and total cost, oldest store first (like the platform's cache
// object, whose order within its limits is its own).
class ResponseCache {
public:
    ResponseCache(size_t countLimit, size_t costLimit) : countLimit_(countLimit), costLimit_(costLimit) {}

    // The pointer is valid only until the entry is removed or replaced, so copy the value before
    // calling store. Expiry is not checked here, and a lookup does not change the eviction order.
    const QMSDNSCachedResponse *find(const std::string &key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second->value;
    }
    // Replaces an entry with the same key, which makes it the newest, then evicts from the front
    // until both limits hold. A value that alone exceeds the cost limit empties the cache, itself
    // included.
    void store(const std::string &key, QMSDNSCachedResponse value, size_t cost) {
        remove(key);
        order_.push_back(Node{key, std::move(value), cost});
        index_[key] = std::prev(order_.end());
        totalCost_ += cost;
        while (!order_.empty() && (order_.size() > countLimit_ || totalCost_ > costLimit_)) remove(order_.front().key);
    }
    void clear() {
        order_.clear();
        index_.clear();
        totalCost_ = 0;
    }
    size_t count() const { return order_.size(); }

private:
    // Each node keeps a copy of its key so that eviction, which starts from the list, can find the
    // index entry to remove.
    struct Node {
        std::string key;
        QMSDNSCachedResponse value;
        size_t cost;
    };
    void remove(const std::string &key) {
        auto it = index_.find(key);
        if (it == index_.end()) return;
        totalCost_ -= it->second->cost;
        // When store evicts, key refers to the string inside this very node and is destroyed here.
        // Only the iterator may be used afterwards.
        order_.erase(it->second);
        index_.erase(it);
    }

    size_t countLimit_;
    size_t costLimit_;
    size_t totalCost_ = 0;
    // Oldest store at the front. List iterators survive changes to other nodes, which is what
    // allows index_ to hold them.
    std::list<Node> order_;
    std::unordered_map<std::string, std::list<Node>::iterator> index_;
};

// An identical query in flight: its owner entered group and leaves it once the fields are set.
struct InFlightQuery {
    foundation::DispatchGroup group;
    // Empty when the exchange gave no answer; otherwise it carries the owner's query ID, which
    // each waiter must replace.
    std::optional<Data> response;
    std::string failureStage;
    std::string proxyAlive;
};

// The process-wide tables; every access holds the process-wide lock.
struct CacheState {
    // Null until responseCache() is first called, so code that only counts or clears checks for
    // that.
    std::unique_ptr<ResponseCache> responseCache;
    // Keyed by the encoded query key with its generation, so a query made after a generation
    // change does not join an exchange begun before it.
    std::unordered_map<std::string, std::shared_ptr<InFlightQuery>> inFlight;
    // Keyed by the encoded persistent key, without the generation. The values have the same form
    // as the published entries.
    std::unordered_map<std::string, Dictionary> persistent;
    std::optional<std::string> persistentGeneration;
    QMSDNSUncachedExchange exchange;
};

CacheState &cacheState() {
    static CacheState s;
    return s;
}

// The caller holds the lock, because the first call creates the cache.
ResponseCache &responseCache() {
    auto &cache = cacheState().responseCache;
    if (!cache) cache = std::make_unique<ResponseCache>(kQMSDNSResponseCacheCountLimit, kQMSDNSResponseCacheCostLimit);
    return *cache;
}

std::string persistentGenerationOrInitial() {
    return cacheState().persistentGeneration.value_or(kQMSDNSInitialCacheGeneration);
}

std::optional<Data> uncachedExchange(const Data &query, const Dictionary &proxy, const std::optional<std::string> &password,
                                     const std::string &proxyAddress, const std::string &upstream,
                                     std::uint64_t generation, std::string &failureStage, std::string &proxyAlive) {
    QMSDNSUncachedExchange exchange;
    {
        std::lock_guard guard(lock());
        // The function is copied so that it can run without the lock, even if a test replaces it
        // in the meantime.
        exchange = cacheState().exchange;
    }
    if (exchange) return exchange(query, proxy, password, proxyAddress, upstream, generation, failureStage, proxyAlive);
    return QMSDNSQueryViaProxyUncached(query, &proxy, password, proxyAddress, upstream, generation, &failureStage,
                                       &proxyAlive);
}

Array numbersArray(const std::vector<std::uint32_t> &numbers) {
    Array out;
    out.reserve(numbers.size());
    // Widening to 64 bits keeps values above 2147483647 positive.
    for (auto n : numbers) out.emplace_back(std::int64_t(n));
    return out;
}

// Whether a handed-back array of numbers holds exactly numbers, in order.
bool sameNumbers(const Value *value, const std::vector<std::uint32_t> &numbers) {
    const Array *array = value ? value->asArray() : nullptr;
    if (!array || array->size() != numbers.size()) return false;
    for (size_t i = 0; i < numbers.size(); ++i) {
        const Value &item = (*array)[i];
        // Both number types are accepted, so 300 and 300.0 match. A double holds every 32-bit
        // integer exactly, so the comparison loses nothing.
        if (!item.isInteger() && !item.isReal()) return false;
        if (item.doubleValue(-1) != double(numbers[i])) return false;
    }
    return true;
}

// The query part (key item 10) of a persistent key; nullptr when it is not bytes.
const Data *queryPart(const Array &persistentKey) {
    return persistentKey.empty() ? nullptr : persistentKey.back().asData();
}

// The size charged to an entry: a 120-byte response with a 30-byte query part counts as 120 + 30 +
// 256 = 406. Missing parts count as zero.
size_t persistentShare(const Dictionary &entry) {
    const Data *response = entry.data(dnscache::kResponse);
    const Array *key = entry.array(dnscache::kKey);
    const Data *query = key ? queryPart(*key) : nullptr;
    return (response ? response->size() : 0) + (query ? query->size() : 0) + kPersistentEntryOverhead;
}

// Removes expired entries, then the oldest (by storedAt) until within the count and size limits.
void prunePersistentEntries(double now) {
    auto &entries = cacheState().persistent;
    // erase returns the following iterator, so the loop advances by itself only past entries it
    // keeps.
    for (auto it = entries.begin(); it != entries.end();) {
        if (it->second.real(dnscache::kExpiresAt) <= now) it = entries.erase(it);
        else ++it;
    }
    size_t size = 0;
    for (const auto &[key, entry] : entries) size += persistentShare(entry);
    if (entries.size() <= kQMSDNSPersistentEntryLimit && size <= kQMSDNSPersistentSizeLimit) return;
    // The map has no order by age, so the ages and copies of the keys are sorted separately, and
    // only when a limit is exceeded.
    std::vector<std::pair<double, std::string>> byAge;
    byAge.reserve(entries.size());
    for (const auto &[key, entry] : entries) byAge.emplace_back(entry.real(dnscache::kStoredAt), key);
    std::stable_sort(byAge.begin(), byAge.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &[storedAt, key] : byAge) {
        if (entries.size() <= kQMSDNSPersistentEntryLimit && size <= kQMSDNSPersistentSizeLimit) break;
        auto it = entries.find(key);
        size -= persistentShare(it->second);
        entries.erase(it);
    }
}

// Keeps an answer that the application can hand back after a restart; lock held.
void rememberPersistentResponse(const Array &key, const Data &query, const QMSDNSCachedResponse &cached,
                                const Dictionary &proxy) {
    auto persistentKey = QMSDNSPersistentKey(key);
    if (!persistentKey) return;
    size_t questionEnd = 0;
    auto name = QMSDNSQuestionName(query, &questionEnd);
    if (!name || name->empty()) return;
    std::string recordType = QMSDNSRecordType(query, questionEnd);
    // Answers to other record types stay in the response cache only and are not published.
    if (recordType != "A" && recordType != "AAAA" && recordType != "CNAME" && recordType != "HTTPS") return;

    const ProxyServer server(proxy);
    Dictionary entry;
    entry.set(dnscache::kKey, *persistentKey);
    entry.set(dnscache::kResponse, cached.response);
    entry.set(dnscache::kTTLOffsets, numbersArray(cached.ttlOffsets));
    entry.set(dnscache::kOriginalTTLs, numbersArray(cached.originalTTLs));
    entry.set(dnscache::kStoredAt, cached.storedAt);
    entry.set(dnscache::kExpiresAt, cached.expiresAt);
    entry.set(dnscache::kProxyName, server.displayName());
    entry.set(dnscache::kDomain, *name);
    entry.set(dnscache::kRecordType, recordType);
    entry.set(dnscache::kResolved, QMSDNSAnswerSummary(cached.response));
    // The same question through the same proxy and upstream has the same persistent key, so a
    // newer answer replaces the older one.
    cacheState().persistent[encodedKey(*persistentKey)] = entry;

    // Pruning comes after the insertion so that the new entry counts towards the limits.
    prunePersistentEntries(foundation::wallTime());

    QMSPublishFlowEvent({}, flowevent::kDNSCacheEntry,
                        {{dnscache::kEntry, entry}, {dnscache::kGeneration, persistentGenerationOrInitial()}});
}

// The cached response of a persistent entry (its stored fields as they are).
QMSDNSCachedResponse cachedResponseFromEntry(const Dictionary &entry) {
    QMSDNSCachedResponse cached;
    if (const Data *response = entry.data(dnscache::kResponse)) cached.response = *response;
    // A missing field gives an empty list. Values are clamped before narrowing, so -5 becomes 0
    // and 5000000000 becomes 4294967295 instead of wrapping round.
    auto numbers = [&](const char *field) {
        std::vector<std::uint32_t> out;
        if (const Array *array = entry.array(field))
            for (const auto &item : *array) out.push_back(std::uint32_t(std::clamp<std::int64_t>(item.integerValue(), 0, kUnboundedTTL)));
        return out;
    };
    cached.ttlOffsets = numbers(dnscache::kTTLOffsets);
    cached.originalTTLs = numbers(dnscache::kOriginalTTLs);
    cached.storedAt = entry.real(dnscache::kStoredAt);
    cached.expiresAt = entry.real(dnscache::kExpiresAt);
    return cached;
}

size_t cacheCost(const QMSDNSCachedResponse &cached, const Data &query) { return cached.response.size() + query.size(); }

// Whether one handed-back item is a sound entry that may be stored under its key; lock held.
bool acceptableEntry(const Value &item, std::string *encoded) {
    const Dictionary *entry = item.asDictionary();
    if (!entry) return false;
    const Array *key = entry->array(dnscache::kKey);
    if (!key || key->size() != kPersistentKeyItems) return false;
    const Data *part = queryPart(*key);
    const Data *response = entry->data(dnscache::kResponse);
    if (!part || part->size() > kMaxPersistentQueryPartLength) return false;
    // The lower bound of two bytes is needed because the response's ID is read just below.
    if (!response || response->size() > kQMSDNSCacheMaxResponseLength || response->size() < 2) return false;

    // A persistent key holds the query without its ID, so a full query is rebuilt with the
    // response's own ID, making the two agree.
    Data query(2 + part->size());
    query[0] = (*response)[0];
    query[1] = (*response)[1];
    std::copy(part->begin(), part->end(), query.begin() + 2);
    // The response passes the same tests as a fresh one, and its TTL positions are computed anew.
    // The item's own lists must equal them below; otherwise QMSCachedDNSReply could later write
    // TTLs over other parts of the message.
    auto recomputed = QMSCacheableDNSResponse(query, *response);
    if (!recomputed) return false;

    double now = foundation::wallTime();
    double storedAt = entry->real(dnscache::kStoredAt);
    double expiresAt = entry->real(dnscache::kExpiresAt);
    if (storedAt > now + kStoredAtSlack) return false;
    // Written as a negation so that an expiry that is not a number is refused too.
    if (!(now < expiresAt)) return false;
    // Holds the claimed lifetime to the same maximum that QMSCacheableDNSResponse applies.
    if (expiresAt > storedAt + kQMSDNSCacheMaxLifetime) return false;
    if (!sameNumbers(entry->find(dnscache::kTTLOffsets), recomputed->ttlOffsets)) return false;
    if (!sameNumbers(entry->find(dnscache::kOriginalTTLs), recomputed->originalTTLs)) return false;

    *encoded = encodedKey(*key);
    // An entry already in the table wins over a handed-back one with the same key.
    return cacheState().persistent.count(*encoded) == 0;
}

// Installs the clearing work when this file is linked into a program.
const bool kClearingInstalled = (QMSDNSInstallOptimizationStateClearing(), true);

}  // namespace

// Calls after the first do nothing, so entry points can call this freely, even before this file's
// static initialisation has run.
void QMSDNSInstallOptimizationStateClearing() {
    static std::once_flag once;
    std::call_once(once, [] {
        QMSSetDNSOptimizationStateClearHandler([] {
            // One lock covers both steps, so no thread sees the new generation together with old
            // responses. Persistent entries stay, as their keys hold no generation.
            std::lock_guard guard(lock());
            QMSDNSAdvanceOptimizationGeneration();
            QMSDNSClearResponseCache();
        });
    });
}

// Builds the ten items that decide whether two queries may share an answer. Any change to the
// proxy's listed properties gives a new key; the password is not among them. Positions matter: the
// generation must stay first and the query part last, because other functions read them from
// there.
Array QMSDNSQueryKey(const Data &query, const Dictionary &proxy, const std::string &proxyAddress,
                     const std::string &upstream) {
    QMSDNSInstallOptimizationStateClearing();
    const ProxyServer server(proxy);
    std::uint64_t generation;
    {
        std::lock_guard guard(lock());
        generation = QMSDNSOptimizationGeneration();
    }
    // Without its ID and what only concerns one exchange (dig sends a new cookie with each query):
    // the same question asked again is the same key.
    Data withoutID;
    if (query.size() > 2) {
        const Data normal = QMSDNSWithoutExchangeOptions(query);
        // Skips the two ID bytes, which relies on QMSDNSWithoutExchangeOptions leaving them in
        // place.
        withoutID.assign(normal.begin() + 2, normal.end());
    }
    return Array{
        Value(generation),
        Value(server.id()),
        Value(server.host()),
        Value(int(server.port())),
        Value(server.type()),
        Value(server.username()),
        Value(server.isAuthEnabled()),
        Value(proxyAddress),
        Value(upstream),
        Value(std::move(withoutID)),
    };
}

// Dropping the generation lets an entry be found again after the number has changed. A key with
// any other item count gives nothing.
std::optional<Array> QMSDNSPersistentKey(const Array &key) {
    if (key.size() != kQueryKeyItems) return std::nullopt;
    return Array(key.begin() + 1, key.end());
}

// Walks the records once and notes where each TTL lies, so that later replies can be aged by
// overwriting bytes without parsing again. Any doubt about the response means that it is not
// cached.
std::optional<QMSDNSCachedResponse> QMSCacheableDNSResponse(const Data &query, const Data &received) {
    // Kept without the server's cookie: it answered another query's cookie, and a program that
    // sends one of its own would take it for a forgery.
    const Data response = QMSDNSWithoutExchangeOptions(received);
    const size_t length = response.size();
    if (length < kQMSDNSHeaderLength || length > kQMSDNSCacheMaxResponseLength) return std::nullopt;
    if (!QMSDNSResponseMatchesQuery(query, response)) return std::nullopt;
    const std::uint8_t *bytes = response.data();
    // A truncated response is incomplete and would be repeated to every asker until it expired.
    if (bytes[2] & kQMSDNSFlagTC) return std::nullopt;
    // The low four bits are the response code. Errors such as NXDOMAIN (3) or SERVFAIL (2) are not
    // cached.
    if ((bytes[3] & 0x0f) != kQMSDNSRcodeNoError) return std::nullopt;
    if (QMSDNSReadUInt16(bytes + 4) != 1) return std::nullopt;
    unsigned answers = QMSDNSReadUInt16(bytes + 6);
    unsigned records = answers + QMSDNSReadUInt16(bytes + 8) + QMSDNSReadUInt16(bytes + 10);
    if (answers == 0 || records > kMaxCacheableRecords) return std::nullopt;
    // The offset found in the query is then used in the response. That works only because both
    // hold the same single question, which is why the match and the question count are checked
    // first.
    size_t offset = 0;
    if (!QMSDNSQuestionName(query, &offset)) return std::nullopt;

    QMSDNSCachedResponse cached;
    std::uint32_t least = kUnboundedTTL;
    for (unsigned i = 0; i < records; ++i) {
        if (!QMSSkipDNSName(bytes, length, &offset)) return std::nullopt;
        // Ten fixed bytes follow the name: type at 0, class at 2, TTL at 4 and data length at 8.
        if (offset + 10 > length) return std::nullopt;
        std::uint16_t type = QMSDNSReadUInt16(bytes + offset);
        std::uint32_t ttl = be32(bytes + offset + 4);
        size_t rdlength = QMSDNSReadUInt16(bytes + offset + 8);
        if (offset + 10 + rdlength > length) return std::nullopt;
        if (type != kTypeOPT) {
            // A zero TTL forbids reuse, and one such record in any section keeps the whole
            // response out of the cache.
            if (ttl == 0) return std::nullopt;
            cached.ttlOffsets.push_back(std::uint32_t(offset + 4));
            cached.originalTTLs.push_back(ttl);
            // The shortest TTL decides the expiry: 300, 60 and 3600 give 60.
            least = std::min(least, ttl);
        }
        offset += 10 + rdlength;
    }
    // The list is empty when OPT records were the only ones found.
    if (cached.ttlOffsets.empty() || least == kUnboundedTTL) return std::nullopt;
    cached.response = response;
    cached.storedAt = foundation::wallTime();
    // The cap limits only how long the copy is served; the TTLs themselves are kept as received.
    cached.expiresAt = cached.storedAt + std::min<double>(least, kQMSDNSCacheMaxLifetime);
    return cached;
}

// Works on a copy, so each reply is aged from the original TTLs. A null cached means that nothing
// was found.
std::optional<Data> QMSCachedDNSReply(const QMSDNSCachedResponse *cached, const Data &query) {
    if (!cached || query.size() < 2) return std::nullopt;
    double now = foundation::wallTime();
    if (!(now < cached->expiresAt)) return std::nullopt;
    Data reply = cached->response;
    if (reply.size() < 2 || cached->ttlOffsets.size() != cached->originalTTLs.size()) return std::nullopt;
    reply[0] = query[0];
    reply[1] = query[1];
    // Whole seconds since storing, and 0 if the clock was set back, so TTLs never grow. Stored at
    // 100.0 and read at 130.7, the age is 30 and a TTL of 300 becomes 270.
    double age = std::max(0.0, std::floor(now - cached->storedAt));
    for (size_t i = 0; i < cached->ttlOffsets.size(); ++i) {
        size_t at = cached->ttlOffsets[i];
        if (at + 4 > reply.size()) return std::nullopt;
        double remaining = std::max(0.0, double(cached->originalTTLs[i]) - age);
        auto ttl = std::uint32_t(remaining);
        // Written back in network order: 270 becomes 00 00 01 0E.
        reply[at] = std::uint8_t(ttl >> 24);
        reply[at + 1] = std::uint8_t(ttl >> 16);
        reply[at + 2] = std::uint8_t(ttl >> 8);
        reply[at + 3] = std::uint8_t(ttl);
    }
    return reply;
}

// Makes generation the current one and drops what was cached under another; it adds no entries
// itself. Exchanges in flight are not touched, as their owners compare generations before storing.
void QMSDNSLoadPersistentEntries(const std::string &generation) {
    std::lock_guard guard(lock());
    CacheState &s = cacheState();
    if (s.persistentGeneration && *s.persistentGeneration == generation) return;
    s.persistentGeneration = generation;
    s.persistent.clear();
    if (s.responseCache) s.responseCache->clear();
}

std::optional<std::string> QMSDNSPersistentGeneration() {
    std::lock_guard guard(lock());
    return cacheState().persistentGeneration;
}

size_t QMSDNSAcceptPersistentEntries(const Array &items) {
    std::lock_guard guard(lock());
    size_t stored = 0;
    for (const auto &item : items) {
        std::string encoded;
        if (!acceptableEntry(item, &encoded)) continue;
        // Stored at once, so a duplicate later in the same list is refused.
        cacheState().persistent[encoded] = *item.asDictionary();
        ++stored;
    }
    return stored;
}

size_t QMSDNSAdoptApplicationCacheEntries(const std::string &generation, const Array &items) {
    QMSDNSInstallOptimizationStateClearing();
    // Held across all the steps, so no lookup can see the new generation before its entries are in
    // place.
    std::lock_guard guard(lock());
    // The first generation after a start replaces none: only a change of a generation already set
    // makes the optimisation state stale.
    const auto &current = cacheState().persistentGeneration;
    // The comparison must come before the next call overwrites the old value, and the items must
    // come last because that call empties the persistent table.
    if (current && *current != generation) QMSClearDNSOptimizationState();
    QMSDNSLoadPersistentEntries(generation);
    return QMSDNSAcceptPersistentEntries(items);
}

// Expects the nine-item key from QMSDNSPersistentKey and returns a copy. Expiry is not checked.
std::optional<Dictionary> QMSDNSPersistentEntry(const Array &persistentKey) {
    std::lock_guard guard(lock());
    auto it = cacheState().persistent.find(encodedKey(persistentKey));
    if (it == cacheState().persistent.end()) return std::nullopt;
    return it->second;
}

size_t QMSDNSPersistentEntryCount() {
    std::lock_guard guard(lock());
    return cacheState().persistent.size();
}

size_t QMSDNSPersistentEntriesSize() {
    std::lock_guard guard(lock());
    size_t size = 0;
    for (const auto &[key, entry] : cacheState().persistent) size += persistentShare(entry);
    return size;
}

// Looks at the pointer directly so that counting does not create the cache.
size_t QMSDNSResponseCacheCount() {
    std::lock_guard guard(lock());
    return cacheState().responseCache ? cacheState().responseCache->count() : 0;
}

size_t QMSDNSInFlightQueryCount() {
    std::lock_guard guard(lock());
    return cacheState().inFlight.size();
}

// Persistent entries remain, so a cleared answer can still return from there until it expires.
void QMSDNSClearResponseCache() {
    std::lock_guard guard(lock());
    if (cacheState().responseCache) cacheState().responseCache->clear();
}

void QMSSetDNSUncachedExchangeForTesting(QMSDNSUncachedExchange exchange) {
    std::lock_guard guard(lock());
    cacheState().exchange = std::move(exchange);
}

// The in-flight table and the replaced exchange are left as they are.
void QMSDNSResetCachesForTesting() {
    std::lock_guard guard(lock());
    CacheState &s = cacheState();
    if (s.responseCache) s.responseCache->clear();
    s.persistent.clear();
    s.persistentGeneration.reset();
}

namespace {

// The cached reply under key (the response cache first, then a persistent entry, which is
// dropped when it has expired), refreshed in the response cache. Caller holds the lock.
std::optional<Data> cachedReplyLocked(const Data &query, const Array &key, const std::string &encoded,
                                      const std::string &persistentGeneration) {
    CacheState &s = cacheState();
    ResponseCache &cache = responseCache();
    QMSDNSLoadPersistentEntries(persistentGeneration);
    // Declared at this level because cached may point to it until the end of the function.
    std::optional<QMSDNSCachedResponse> fromEntry;
    const QMSDNSCachedResponse *cached = cache.find(encoded);
    if (!cached) {
        std::string persistentEncoded = encodedKey(*QMSDNSPersistentKey(key));
        auto it = s.persistent.find(persistentEncoded);
        if (it != s.persistent.end()) {
            fromEntry = cachedResponseFromEntry(it->second);
            // A trial reply shows whether the entry is still usable before it is relied on.
            if (QMSCachedDNSReply(&*fromEntry, query)) cached = &*fromEntry;
            else s.persistent.erase(it);
        }
    }
    auto reply = QMSCachedDNSReply(cached, query);
    if (!reply) return std::nullopt;
    // The copy is necessary: store first removes the entry under this key, which may be the one
    // cached points to.
    QMSDNSCachedResponse again = *cached;
    size_t cost = cacheCost(again, query);
    // Storing again makes the entry the newest, so answers in use are evicted last. Its storedAt
    // and expiresAt are unchanged, so its life is not extended.
    cache.store(encoded, std::move(again), cost);
    return reply;
}

}  // namespace

// Only looks in the caches: it makes no exchange and does not join one in flight. It gives nothing
// in the cases where QMSDNSQueryViaProxy would bypass the cache for a missing password or an
// unsuitable query length.
std::optional<Data> QMSDNSCachedReplyViaProxy(const Data &query, const Dictionary &proxy,
                                              const std::optional<std::string> &password, const std::string &proxyAddress,
                                              const std::string &upstream) {
    QMSDNSInstallOptimizationStateClearing();
    if (ProxyServer(proxy).isAuthEnabled() && (!password || password->empty())) return std::nullopt;
    if (query.size() < 2 || query.size() > kQMSDNSCacheMaxQueryLength) return std::nullopt;
    std::lock_guard guard(lock());
    const Array key = QMSDNSQueryKey(query, proxy, proxyAddress, upstream);
    return cachedReplyLocked(query, key, encodedKey(key), persistentGenerationOrInitial());
}

// cacheStatus tells which path was taken: hit, shared, miss or bypass. With cacheEnabled false
// nothing is looked up or stored, yet the query still joins an identical one in flight.
std::optional<Data> QMSDNSQueryViaProxy(const Data &query, const Dictionary &proxy,
                                        const std::optional<std::string> &password, const std::string &proxyAddress,
                                        const std::string &upstream, bool cacheEnabled, std::string &failureStage,
                                        std::string &proxyAlive, std::string &cacheStatus) {
    QMSDNSInstallOptimizationStateClearing();
    const ProxyServer server(proxy);
    // Checked before the lookup, so a proxy that needs a password gives no cached answer without
    // one.
    if (server.isAuthEnabled() && (!password || password->empty())) {
        cacheStatus = dnscache::kBypass;
        failureStage = dnscache::kProxyCredentialsMissing;
        proxyAlive = kQMSDNSProxyAliveUnknown;
        return std::nullopt;
    }

    if (query.size() < 2 || query.size() > kQMSDNSCacheMaxQueryLength) {
        cacheStatus = dnscache::kBypass;
        std::uint64_t generation;
        {
            std::lock_guard guard(lock());
            generation = QMSDNSOptimizationGeneration();
        }
        return uncachedExchange(query, proxy, password, proxyAddress, upstream, generation, failureStage, proxyAlive);
    }

    // Held from the lookup to the insertion into inFlight, so two identical queries cannot both
    // become owners.
    std::unique_lock guard(lock());
    const Array key = QMSDNSQueryKey(query, proxy, proxyAddress, upstream);
    const std::string encoded = encodedKey(key);
    // Taken from the key, so it is exactly the generation under which the answer will be filed.
    const std::uint64_t generation = std::uint64_t(key.front().integerValue());
    const std::string snapshot = persistentGenerationOrInitial();
    CacheState &s = cacheState();

    if (cacheEnabled) {
        if (auto reply = cachedReplyLocked(query, key, encoded, snapshot)) {
            cacheStatus = dnscache::kHit;
            proxyAlive = kQMSDNSProxyAliveUnknown;
            failureStage.clear();
            return reply;
        }
    }

    if (auto it = s.inFlight.find(encoded); it != s.inFlight.end()) {
        // This reference keeps the record alive after the owner has removed it from the table.
        std::shared_ptr<InFlightQuery> shared = it->second;
        // The owner needs the lock to publish its result, so waiting with it held would block
        // until the timeout.
        guard.unlock();
        cacheStatus = dnscache::kShared;
        // A timeout ends only this wait; the owner's exchange continues.
        if (!shared->group.wait(kQMSDNSSharedQueryTimeout)) {
            failureStage = dnscache::kSharedQueryTimeout;
            proxyAlive = kQMSDNSProxyAliveUnknown;
            return std::nullopt;
        }
        std::optional<Data> response;
        {
            std::lock_guard readGuard(lock());
            failureStage = shared->failureStage;
            proxyAlive = shared->proxyAlive;
            response = shared->response;
        }
        if (!response || response->size() < 2) return std::nullopt;
        // The shared answer carries the owner's ID: give it this query's ID in its place.
        (*response)[0] = query[0];
        (*response)[1] = query[1];
        // The key leaves out the exchange options as well as the ID, so the shared answer is
        // checked against this query itself.
        if (!QMSDNSResponseMatchesQuery(query, *response)) return std::nullopt;
        return response;
    }

    auto owned = std::make_shared<InFlightQuery>();
    // Must happen before the record becomes visible in the table; a waiter would otherwise find an
    // empty group and return at once.
    owned->group.enter();
    s.inFlight[encoded] = owned;
    guard.unlock();
    cacheStatus = cacheEnabled ? dnscache::kMiss : dnscache::kBypass;

    // Waiters must never be left behind, whatever the exchange does.
    std::optional<Data> response;
    bool completed = false;
    auto complete = [&] {
        std::lock_guard completeGuard(lock());
        // A second leave would unbalance the group, so completion happens once.
        if (completed) return;
        completed = true;
        // If either generation changed during the exchange, the answer belongs to an outdated
        // state. It still goes to the caller and the waiters, but not into the caches.
        if (cacheEnabled && response && generation == QMSDNSOptimizationGeneration() &&
            snapshot == persistentGenerationOrInitial()) {
            if (auto cacheable = QMSCacheableDNSResponse(query, *response)) {
                size_t cost = cacheCost(*cacheable, query);
                responseCache().store(encoded, *cacheable, cost);
                rememberPersistentResponse(key, query, *cacheable, proxy);
            }
        }
        owned->response = response;
        owned->failureStage = failureStage;
        owned->proxyAlive = proxyAlive;
        // Identity is compared so that only this owner's own record is removed.
        auto it = s.inFlight.find(encoded);
        if (it != s.inFlight.end() && it->second == owned) s.inFlight.erase(it);
        // Comes last, when the fields are set; released waiters then take the lock to read them.
        owned->group.leave();
    };
    try {
        response = uncachedExchange(query, proxy, password, proxyAddress, upstream, generation, failureStage, proxyAlive);
    } catch (...) {
        // Waiters receive an empty response, while the exception reaches only the owner's caller.
        response.reset();
        complete();
        throw;
    }
    complete();
    return response;
}

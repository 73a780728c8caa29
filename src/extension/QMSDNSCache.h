#pragma once
// DNS over proxies with caches: QMSDNSQueryViaProxy puts three mechanisms in front of the
// proxied exchange (QMSDNSQueryViaProxyUncached): an in-memory response cache, persistent cache
// entries that the application keeps a copy of and hands back after a restart, and sharing of
// identical queries in flight. Every table here is guarded by the process-wide lock
// (QMSProxyConfiguration::classLock()), which is never held during network I/O or while waiting
// for a shared query. Every function may be called from any thread.
//
// A DNSQueryKey is an array of 10 items: the optimisation generation, the proxy's id, host, port,
// type, username, authEnabled, the numeric proxy address, the upstream server and the query
// without its ID. The password is never part of a key. Items 2 to 10 (9 items) key the
// persistent entries.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

// Limits of the in-memory response cache (count, and total cost = response + query bytes).
inline constexpr size_t kQMSDNSResponseCacheCountLimit = 2000;
inline constexpr size_t kQMSDNSResponseCacheCostLimit = 16777216;
// Limits of the persistent entries (count, and the accounting of QMSDNSPersistentEntriesSize).
inline constexpr size_t kQMSDNSPersistentEntryLimit = 2000;
inline constexpr size_t kQMSDNSPersistentSizeLimit = 6291456;
// The longest a cached answer is served, whatever its TTLs say.
inline constexpr double kQMSDNSCacheMaxLifetime = 300;
// Largest cacheable response, and the query length range for which keys are built.
inline constexpr size_t kQMSDNSCacheMaxResponseLength = 16384;
inline constexpr size_t kQMSDNSCacheMaxQueryLength = 4096;
// How long a query waits for an identical query in flight.
inline constexpr double kQMSDNSSharedQueryTimeout = 75;
// The generation used while no persistent generation was loaded.
inline constexpr const char *kQMSDNSInitialCacheGeneration = "initial";

// Cache status values of a proxied query.
namespace dnscache {
inline constexpr const char *kHit = "hit";
inline constexpr const char *kShared = "shared";
inline constexpr const char *kMiss = "miss";
inline constexpr const char *kBypass = "bypass";
// Failure stages set here (besides those of the proxied exchange).
inline constexpr const char *kSharedQueryTimeout = "dns_shared_query_timeout";
inline constexpr const char *kProxyCredentialsMissing = "proxy_credentials_missing";
// Keys of a DNSCacheEntry dictionary.
inline constexpr const char *kKey = "key";
inline constexpr const char *kResponse = "response";
inline constexpr const char *kTTLOffsets = "ttlOffsets";
inline constexpr const char *kOriginalTTLs = "originalTTLs";
inline constexpr const char *kStoredAt = "storedAt";
inline constexpr const char *kExpiresAt = "expiresAt";
inline constexpr const char *kProxyName = "proxyName";
inline constexpr const char *kDomain = "domain";
inline constexpr const char *kRecordType = "recordType";
inline constexpr const char *kResolved = "resolved";
// Field of the "dnsCacheEntry" flow event besides "entry".
inline constexpr const char *kEntry = "entry";
inline constexpr const char *kGeneration = "generation";
}  // namespace dnscache

// One cacheable answer: the response as received (ID included), the offset and received value
// of each cached record's TTL field, and when it was stored and expires (seconds since 1970).
struct QMSDNSCachedResponse {
    foundation::Data response;
    std::vector<std::uint32_t> ttlOffsets;
    std::vector<std::uint32_t> originalTTLs;
    double storedAt = 0;
    double expiresAt = 0;
};

// Sends query through proxy (a ProxyServer dictionary) at proxyAddress to upstream, using the
// caches when cacheEnabled. Always sets all three outputs: failureStage ("" on success),
// proxyAlive ("true", "false", "unknown") and cacheStatus ("hit", "shared", "miss", "bypass").
// Returns the reply (carrying this query's ID) or nothing.
std::optional<foundation::Data> QMSDNSQueryViaProxy(const foundation::Data &query, const foundation::Dictionary &proxy,
                                                    const std::optional<std::string> &password,
                                                    const std::string &proxyAddress, const std::string &upstream,
                                                    bool cacheEnabled, std::string &failureStage,
                                                    std::string &proxyAlive, std::string &cacheStatus);

// What QMSDNSQueryViaProxy with the caches enabled would answer from its caches alone: the
// cached reply (carrying this query's ID), else nothing; never any network I/O.
std::optional<foundation::Data> QMSDNSCachedReplyViaProxy(const foundation::Data &query, const foundation::Dictionary &proxy,
                                                          const std::optional<std::string> &password,
                                                          const std::string &proxyAddress, const std::string &upstream);

// The DNSQueryKey of a query (built under the process-wide lock with the current generation).
foundation::Array QMSDNSQueryKey(const foundation::Data &query, const foundation::Dictionary &proxy,
                                 const std::string &proxyAddress, const std::string &upstream);
// Items 2 to 10 of a 10-item key; nothing for any other length.
std::optional<foundation::Array> QMSDNSPersistentKey(const foundation::Array &key);

// The cacheable form of response to query, or nothing (not NOERROR, truncated, no answers, a
// record with TTL 0, malformed, or longer than 16384 bytes). storedAt is now.
std::optional<QMSDNSCachedResponse> QMSCacheableDNSResponse(const foundation::Data &query,
                                                            const foundation::Data &response);
// The reply to query from cached (its ID replaced by the query's, every recorded TTL lowered by
// the whole seconds since storedAt, not below 0), or nothing when cached is null, expired, or
// the query is shorter than 2 bytes.
std::optional<foundation::Data> QMSCachedDNSReply(const QMSDNSCachedResponse *cached, const foundation::Data &query);

// Adopts generation for the persistent entries: when it differs from the one loaded (or none
// was), empties the persistent entries and the response cache. Takes the process-wide lock.
void QMSDNSLoadPersistentEntries(const std::string &generation);
// The generation the persistent entries belong to; nothing before the first load.
std::optional<std::string> QMSDNSPersistentGeneration();

// Takes over the entries the application handed back for generation (the "events" message):
// clears the optimisation state when generation differs from the loaded one, loads it, then
// stores each valid item that has no entry under its key yet, unchanged and without an event.
// Returns how many items were stored.
size_t QMSDNSAdoptApplicationCacheEntries(const std::string &generation, const foundation::Array &items);
// Stores the valid items (see QMSDNSAdoptApplicationCacheEntries) under the loaded generation;
// the caller has already loaded the generation. Returns how many were stored.
size_t QMSDNSAcceptPersistentEntries(const foundation::Array &items);

// The persistent entry (a DNSCacheEntry) under a 9-item key, if any.
std::optional<foundation::Dictionary> QMSDNSPersistentEntry(const foundation::Array &persistentKey);
// Number of persistent entries.
size_t QMSDNSPersistentEntryCount();
// The size accounting of the persistent entries: per entry, response + query bytes + 256.
size_t QMSDNSPersistentEntriesSize();
// Number of answers in the in-memory response cache.
size_t QMSDNSResponseCacheCount();
// Number of queries in flight.
size_t QMSDNSInFlightQueryCount();

// The cache side of clearing the optimisation state: empties the response cache. In-flight
// queries and persistent entries stay. Installed into QMSClearDNSOptimizationState together
// with the generation increment and the idle-socket clearing on first use of this module.
void QMSDNSClearResponseCache();
// Makes sure QMSClearDNSOptimizationState reaches the DNS caches (idempotent; every public
// function here calls it).
void QMSDNSInstallOptimizationStateClearing();

// The proxied exchange used on a miss (QMSDNSQueryViaProxyUncached's signature: query, proxy,
// password, proxy address, upstream, generation; out failure stage and liveness).
using QMSDNSUncachedExchange = std::function<std::optional<foundation::Data>(
    const foundation::Data &query, const foundation::Dictionary &proxy, const std::optional<std::string> &password,
    const std::string &proxyAddress, const std::string &upstream, std::uint64_t generation,
    std::string &failureStage, std::string &proxyAlive)>;
// Tests: replaces the proxied exchange (nullptr restores the real one).
void QMSSetDNSUncachedExchangeForTesting(QMSDNSUncachedExchange exchange);
// Tests: empties the response cache, the persistent entries and their generation.
void QMSDNSResetCachesForTesting();

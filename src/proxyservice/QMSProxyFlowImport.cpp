/*
 * Processes the replies in which the transparent proxy extension reports its flows. A reply is
 * parsed into a dictionary, then its events are sorted: DNS cache entries are collected, on-demand
 * decisions name proxies to start, and the remaining events except host names are logged.
 * Collected entries are merged into the stored DNS cache if its generation still matches. Finally
 * a map from proxy and address to host name is built from the merged cache or, failing that, from
 * the caller's snapshot.
 */
#include "proxyconfig/QMSProxyValidation.h"
#include "proxyservice/QMSProxyFlowImport.h"

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "model/QMSLog.h"
#include "platform/foundation/PropertyList.h"
#include "proxyconfig/QMSProviderMessages.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyservice/QMSProxyFlowLog.h"

using foundation::Array;
using foundation::Data;
using foundation::Dictionary;
using foundation::Value;

namespace {

// An entry without a numeric expiry counts as expired, as does one that expires exactly at now.
bool expiresAfter(const Dictionary &entry, double now) {
    const Value &v = entry["expiresAt"];
    return v.isNumber() && v.doubleValue() > now;
}

// A byte-exact identity for a cache key array: each item's type, length and bytes.
void appendIdentity(std::string &out, const Value &v) {
    // The length before the bytes keeps neighbouring items apart: "ab","c" and "a","bc" hold the
    // same characters but give different identities.
    auto append = [&out](char tag, const void *bytes, size_t size) {
        out += tag;
        out.append(reinterpret_cast<const char *>(&size), sizeof size);
        out.append(static_cast<const char *>(bytes), size);
    };
    if (const std::string *s = v.asString()) return append('s', s->data(), s->size());
    if (const Data *d = v.asData()) return append('d', d->data(), d->size());
    if (const std::int64_t *i = v.asInteger()) return append('i', i, sizeof *i);
    if (const double *r = v.asReal()) return append('r', r, sizeof *r);
    if (const bool *b = v.asBool()) return append('b', b, sizeof *b);
    if (const Array *a = v.asArray()) {
        // The count marks where a nested array ends. Without it [["x"],"y"] and [["x","y"]] would
        // give the same bytes.
        const size_t count = a->size();
        out += 'a';
        out.append(reinterpret_cast<const char *>(&count), sizeof count);
        for (const Value &item : *a) appendIdentity(out, item);
        return;
    }
    // Anything else (dictionaries, dates, null): its full property-list form.
    auto data = foundation::writePropertyList(v, foundation::PropertyListFormat::Binary);
    if (data) append('p', data->data(), data->size());
    else out += 'n';
}

std::optional<std::string> keyIdentity(const Value &key) {
    if (!key.isArray()) return std::nullopt;
    std::string out;
    appendIdentity(out, key);
    return out;
}

// An estimate for the byte limit of the cache: 256 for fixed parts, plus the response and the last
// key item if that is data. A 100-byte response with a 40-byte last item counts as 396.
size_t entrySize(const Dictionary &entry) {
    size_t size = 256;
    if (const Data *response = entry.data("response")) size += response->size();
    if (const Array *key = entry.array("key"); key && !key->empty())
        if (const Data *last = key->back().asData()) size += last->size();
    return size;
}

bool sameIgnoringCase(const std::string &a, const std::string &b) { return QMSASCIILowercase(a) == QMSASCIILowercase(b); }

}  // namespace

// The remainder lets the offset grow without bound: with 100 entries, offset 250 starts at 50. The
// window stops at the end of the list rather than wrapping, so it covers at most the 50 entries
// left. A count of zero returns early, as the remainder would divide by zero.
QMSDNSCacheWindow QMSDNSCacheWindowFor(size_t count, std::uint64_t offset) {
    if (count == 0) return {};
    const size_t start = size_t(offset % count);
    return {start, std::min(count - start, kQMSDNSCacheWindowSize)};
}

// Missing, empty and unreadable data and a property list that is not a dictionary all give
// nothing, so callers have one failure case.
std::optional<Dictionary> QMSParseFlowReply(const std::optional<Data> &data) {
    if (!data || data->empty()) return std::nullopt;
    auto parsed = foundation::readPropertyList(*data);
    if (!parsed) return std::nullopt;
    if (const Dictionary *d = parsed->asDictionary()) return *d;
    return std::nullopt;
}

Array QMSFlowReplyArray(const std::optional<Dictionary> &reply, const char *key) {
    if (!reply) return {};
    if (const Array *a = reply->array(key)) return *a;
    return {};
}

std::vector<std::string> QMSResolvedAddresses(const std::string &resolved) {
    std::vector<std::string> out;
    size_t from = 0;
    // The text is a comma-separated list of parts such as "A:" or "AAAA:" followed by an address;
    // other parts and invalid addresses are skipped. After the last part from is size + 1, which
    // ends the loop. Lower case makes IPv6 texts that differ only in case compare equal.
    while (from <= resolved.size()) {
        size_t comma = resolved.find(',', from);
        if (comma == std::string::npos) comma = resolved.size();
        const std::string part = resolved.substr(from, comma - from);
        from = comma + 1;
        unsigned char buffer[16];
        if (part.rfind("A:", 0) == 0) {
            const std::string address = part.substr(2);
            if (inet_pton(AF_INET, address.c_str(), buffer) == 1) out.push_back(QMSASCIILowercase(address));
        } else if (part.rfind("AAAA:", 0) == 0) {
            const std::string address = part.substr(5);
            if (inet_pton(AF_INET6, address.c_str(), buffer) == 1) out.push_back(QMSASCIILowercase(address));
        }
    }
    return out;
}

// Current entries go in first, so a learned entry with the same key replaces the stored one
// whatever their storedAt values. Only current entries are checked for expiry here; the caller has
// already checked the learned ones.
Array QMSMergeDNSCacheEntries(const Array &current, const Array &learned, double now, size_t *sortedCount) {
    // The entries are only pointed at until the kept ones are copied out once at the end.
    // Insertion order is kept so that equal "storedAt" values stay in a stable order.
    struct Combined {
        const Dictionary *entry;
        double storedAt;
    };
    std::vector<Combined> combined;
    combined.reserve(current.size() + learned.size());
    std::unordered_map<std::string, size_t> indexByKey;
    indexByKey.reserve(current.size() + learned.size());
    auto put = [&](const Dictionary &entry) {
        auto identity = keyIdentity(entry["key"]);
        if (!identity) return;
        const Combined item{&entry, entry["storedAt"].doubleValue()};
        // The value offered is the index a new item would get. For a known key the old index stays
        // and the item there is overwritten in place.
        auto [it, inserted] = indexByKey.try_emplace(std::move(*identity), combined.size());
        if (inserted) combined.push_back(item);
        else combined[it->second] = item;
    };
    for (const Value &v : current) {
        const Dictionary *entry = v.asDictionary();
        if (entry && entry->array("key") && expiresAfter(*entry, now)) put(*entry);
    }
    for (const Value &v : learned)
        if (const Dictionary *entry = v.asDictionary()) put(*entry);

    // Newest first, so that the limits below drop the oldest entries.
    std::stable_sort(combined.begin(), combined.end(),
                     [](const Combined &a, const Combined &b) { return a.storedAt > b.storedAt; });
    // Counted before the limits apply, so it can exceed the size of the returned array.
    if (sortedCount) *sortedCount = combined.size();

    Array kept;
    size_t bytes = 0;
    for (const Combined &item : combined) {
        const size_t size = entrySize(*item.entry);
        // The first entry that does not fit ends the list, even if a smaller, older one after it
        // would still fit.
        if (kept.size() >= kQMSDNSCacheMaxEntries || bytes + size > kQMSDNSCacheMaxBytes) break;
        bytes += size;
        kept.push_back(Value(*item.entry));
    }
    return kept;
}

// Maps "proxyID|address" to the host name that resolved to it. An address claimed by two different
// names through the same proxy is left out, since the name of a flow to it cannot be told.
Dictionary QMSDNSNamesFromSnapshot(const Array &snapshot, double now) {
    Dictionary names;
    std::set<std::string> ambiguous;
    for (const Value &v : snapshot) {
        const Dictionary *entry = v.asDictionary();
        if (!entry || !expiresAfter(*entry, now)) continue;
        const Array *key = entry->array("key");
        if (!key || key->size() != 9 || !(*key)[0].isString()) continue;
        const std::string proxyID = *(*key)[0].asString();
        const std::string name = entry->string("domain");
        const std::string answers = entry->string("resolved");
        if (proxyID.empty() || name.empty() || answers.empty()) continue;
        for (const std::string &address : QMSResolvedAddresses(answers)) {
            const std::string mapKey = proxyID + "|" + address;
            const Value *stored = names.find(mapKey);
            if (stored && !sameIgnoringCase(stored->stringValue(), name)) {
                // Only noted here and erased after the loop. If it were erased at once, a third
                // entry for the address would put a name back.
                ambiguous.insert(mapKey);
            } else {
                names.set(mapKey, Value(name));
            }
        }
    }
    for (const std::string &key : ambiguous) names.erase(key);
    return names;
}

// A missing reply gives empty lists and false flags, but names are still built from the snapshot.
QMSFlowReplyResult QMSWorkFlowReply(const std::optional<Dictionary> &reply, const std::string &generationSent,
                                    const Array &snapshot, double now) {
    QMSFlowReplyResult result;
    result.events = QMSFlowReplyArray(reply, providermessage::kEventsKey);
    result.activeFlows = QMSFlowReplyArray(reply, providermessage::kActiveFlows);
    result.ipv6NotIntercepted = reply && reply->boolean(providermessage::kIPv6NotIntercepted);
    result.outOfDescriptors = reply && reply->boolean(providermessage::kOutOfDescriptors);
    if (const Value *dropped = reply ? reply->find(providermessage::kDroppedEvents) : nullptr; dropped && dropped->isNumber())
        result.droppedEvents = std::max<std::int64_t>(0, dropped->integerValue());
    // Events dropped came before those the reply holds.
    if (result.droppedEvents > 0)
        QMS_LOG_WARN("Transparent Proxy flow events dropped: count=%llu (more came than the extension keeps until the "
                     "application fetches them; their lines are missing)",
                     static_cast<unsigned long long>(result.droppedEvents));

    // Proxies to start keep the order of first mention, the reply's own list before those from
    // decisions, each once and never empty.
    std::set<std::string> seen;
    auto addStart = [&](const std::string &id) {
        if (!id.empty() && seen.insert(id).second) result.startProxyIDs.push_back(id);
    };
    for (const Value &v : QMSFlowReplyArray(reply, providermessage::kAutoConnectProxyIDs))
        if (const std::string *id = v.asString()) addStart(*id);

    std::vector<Dictionary> learned;
    std::unordered_map<std::string, size_t> learnedIndex;
    for (const Value &v : result.events) {
        const Dictionary *event = v.asDictionary();
        if (!event) continue;
        const std::string type = QMSProxyLogField((*event)["type"]);
        if (type == "dnsCacheEntry") {
            const Dictionary *entry = event->dictionary("entry");
            const Value &generation = (*event)["generation"];
            // An entry stamped with another generation is dropped, so that answers learned under
            // different cache contents do not enter this one.
            if (!entry || !generation.isString() || *generation.asString() != generationSent) continue;
            const Array *key = entry->array("key");
            if (!key || key->size() != 9 || !expiresAfter(*entry, now)) continue;
            auto identity = keyIdentity(Value(*key));
            if (!identity) continue;
            // When one reply holds a key twice, the later event wins.
            auto [it, inserted] = learnedIndex.try_emplace(*identity, learned.size());
            if (inserted) learned.push_back(*entry);
            else learned[it->second] = *entry;
            continue;
        }
        if (type == "hostname") continue;
        // The decision is also logged below; starting the proxy does not replace its log line.
        if (type == "decision" && event->boolean("onDemand") && event->string("action") == "PROXY")
            addStart(event->string("proxyID"));
        QMSLogProxyFlowEvent(*event);
    }

    const Array *names = &snapshot;
    // Declared outside the block because names may point to it until the end of the function.
    Array kept;
    // The generation is compared again because the stored cache may have moved on since the
    // request was sent; the learned entries are then discarded.
    if (!learned.empty() && QMSProxyConfiguration::dnsCacheGeneration() == generationSent) {
        Array learnedArray;
        for (auto &entry : learned) learnedArray.push_back(Value(std::move(entry)));
        size_t sortedCount = 0;
        kept = QMSMergeDNSCacheEntries(QMSProxyConfiguration::dnsCacheEntries(), learnedArray, now, &sortedCount);
        // After a failed save names still points to the snapshot, so the names returned leave out
        // what this reply taught.
        if (QMSProxyConfiguration::saveDNSCacheEntries(kept, generationSent)) {
            names = &kept;
        } else {
            QMS_LOG_WARN("DNS cache persistence failed: entry_count=%lu", static_cast<unsigned long>(sortedCount));
        }
    }
    result.dnsNames = QMSDNSNamesFromSnapshot(*names, now);
    return result;
}

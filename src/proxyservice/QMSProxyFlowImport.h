#pragma once
// The work behind the flow-event pull: which slice of the DNS cache travels with a request, and
// what one "events" reply turns into (log lines, the learned DNS cache entries merged into the
// snapshot, the proxy-address-to-name map and the proxies to start on demand). The reply is
// another process's data: anything of the wrong type counts as empty and is skipped.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

// The window of the DNS cache snapshot sent with one request.
struct QMSDNSCacheWindow {
    size_t start = 0;
    size_t length = 0;
};
inline constexpr size_t kQMSDNSCacheWindowSize = 64;
// The merged snapshot's bounds.
inline constexpr size_t kQMSDNSCacheMaxEntries = 2000;
inline constexpr size_t kQMSDNSCacheMaxBytes = 6291456;

// The window over a snapshot of count entries starting at offset (taken modulo count).
QMSDNSCacheWindow QMSDNSCacheWindowFor(size_t count, std::uint64_t offset);

// The reply dictionary of raw reply data; nothing for no data, bad data or a non-dictionary.
std::optional<foundation::Dictionary> QMSParseFlowReply(const std::optional<foundation::Data> &data);
// reply[key] when it is an array, else an empty array.
foundation::Array QMSFlowReplyArray(const std::optional<foundation::Dictionary> &reply, const char *key);

// Combines the stored snapshot with learned entries (learned win on equal keys), drops expired
// entries, orders newest-stored first and keeps the front within 2000 entries and 6 MiB.
// sortedCount receives the number of entries before the cut.
foundation::Array QMSMergeDNSCacheEntries(const foundation::Array &current, const foundation::Array &learned,
                                          double now, size_t *sortedCount = nullptr);
// The map "<proxy id>|<lower-case address>" -> DNS name built from a snapshot; keys for which
// two names (differing other than in letter case) were seen are left out.
foundation::Dictionary QMSDNSNamesFromSnapshot(const foundation::Array &snapshot, double now);
// The lower-case addresses of a "resolved" text ("A:1.2.3.4,AAAA:::1,CNAME:..."), in order.
std::vector<std::string> QMSResolvedAddresses(const std::string &resolved);

// Whether text is a dotted IPv4 address or an IPv6 address.
bool QMSMonitorIsIPAddress(const std::string &text);

// What one reply gives the main thread.
struct QMSFlowReplyResult {
    std::vector<std::string> startProxyIDs;  // on-demand starts, in first-seen order
    foundation::Array events;
    foundation::Array activeFlows;
    foundation::Dictionary dnsNames;
    bool ipv6NotIntercepted = false;  // the extension's word that IPv6 traffic escapes it
    bool outOfDescriptors = false;    // and that it ran out of file descriptors lately
    std::int64_t droppedEvents = 0;   // events the extension could not keep since its last reply
};

// Works off one reply: logs the count of the events the extension dropped (once, as one line)
// and each event's line, merges the learned DNS cache entries into the
// stored snapshot when the generation is still generationSent, and builds the name map from the
// resulting snapshot (snapshot, the one the request was built from, when nothing was stored).
QMSFlowReplyResult QMSWorkFlowReply(const std::optional<foundation::Dictionary> &reply,
                                    const std::string &generationSent, const foundation::Array &snapshot, double now);

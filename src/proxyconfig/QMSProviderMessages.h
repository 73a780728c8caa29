#pragma once
// The provider-message protocol between the application and the transparent proxy provider:
// command and key names, the constant replies, and the decoding of a request, kept apart from
// the provider so that the decoder can be tested and fuzzed alone. A request is a property-list
// dictionary in any format; a reply is a dictionary written as a binary property list.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

namespace providermessage {
// Commands.
inline constexpr const char *kEvents = "events";
inline constexpr const char *kEndFlow = "endFlow";
inline constexpr const char *kConfigure = "configure";
// Request keys.
inline constexpr const char *kCommand = "command";
inline constexpr const char *kDNSCacheGeneration = "dnsCacheGeneration";
inline constexpr const char *kDNSCacheEntries = "dnsCacheEntries";
inline constexpr const char *kFlowID = "flowID";
inline constexpr const char *kConfiguration = "configuration";
inline constexpr const char *kProxyPasswords = "proxyPasswords";
inline constexpr const char *kRefreshEpoch = "refreshEpoch";
inline constexpr const char *kRefreshRevision = "refreshRevision";
inline constexpr const char *kProxyBootstrapAddresses = "proxyBootstrapAddresses";
inline constexpr const char *kDNSBootstrapAddress = "dnsBootstrapAddress";
// Reply keys and values.
inline constexpr const char *kOK = "ok";
inline constexpr const char *kReason = "reason";
inline constexpr const char *kStale = "stale";
inline constexpr const char *kApplied = "applied";
inline constexpr const char *kEventsKey = "events";
inline constexpr const char *kActiveFlows = "activeFlows";
inline constexpr const char *kAutoConnectProxyIDs = "autoConnectProxyIDs";
// In "events" replies: true while IPv6 traffic escapes the interception (absent otherwise).
inline constexpr const char *kIPv6NotIntercepted = "ipv6NotIntercepted";
// In "events" replies: true while the extension has lately run out of file descriptors.
inline constexpr const char *kOutOfDescriptors = "outOfDescriptors";
// In "events" replies: how many events the extension dropped since the last reply, its queue
// being full (absent when none).
inline constexpr const char *kDroppedEvents = "droppedEvents";
inline constexpr const char *kOwnerUnavailable = "owner_unavailable";
inline constexpr const char *kNotFound = "not_found";
}  // namespace providermessage

// The most events one "events" reply carries, and the most DNS cache entries a message may hand
// back (a message with more imports none of them).
inline constexpr size_t kQMSEventsPerReply = 100;
inline constexpr size_t kQMSDNSCacheEntriesPerMessage = 64;

// A decoded "configure" request; the checks of the document itself are the provider's.
struct QMSConfigureRequest {
    foundation::Dictionary configuration;
    foundation::Dictionary proxyPasswords;
    std::uint64_t refreshEpoch = 0;
    std::uint64_t refreshRevision = 0;
    foundation::Dictionary proxyBootstrapAddresses;  // empty when absent or not a dictionary
    std::optional<std::string> dnsBootstrapAddress;  // only when it is a string
};

// A decoded "events" request: the DNS cache entries to import, when the message passes the
// generation and count checks.
struct QMSEventsRequest {
    std::optional<std::string> dnsCacheGeneration;
    foundation::Array dnsCacheEntries;
};

// The request dictionary of message data in any property-list format; nothing when the data
// is not a property list or not a dictionary.
std::optional<foundation::Dictionary> QMSDecodeProviderMessage(const foundation::Data &message);
// The "command" string of request ("" when absent or not a string).
std::string QMSProviderMessageCommand(const foundation::Dictionary &request);
// The "configure" values; nothing unless configuration and proxyPasswords are dictionaries and
// both refresh values are numbers (read as unsigned 64-bit integers).
std::optional<QMSConfigureRequest> QMSDecodeConfigureRequest(const foundation::Dictionary &request);
// The "events" values: a generation only when it is a non-empty string and the entries are an
// array of at most 64 elements.
QMSEventsRequest QMSDecodeEventsRequest(const foundation::Dictionary &request);
// The non-empty "flowID" string of an "endFlow" request.
std::optional<std::string> QMSDecodeEndFlowRequest(const foundation::Dictionary &request);
// A password of a proxyPasswords table: the string under proxyID; nothing when absent, and an
// empty string when the value is not a string.
std::optional<std::string> QMSProviderMessagePassword(const foundation::Dictionary &passwords, const std::string &proxyID);

// reply as a binary property list (empty data when it cannot be written).
foundation::Data QMSEncodeProviderReply(const foundation::Dictionary &reply);

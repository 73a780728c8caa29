#pragma once
// Names of the flow events and monitored flows that the transparent proxy hands the application
// in its "events" replies: event types, flow info keys, field keys and the monitored-flow keys.
// Both programs read and write these records, so the names are a shared format.

namespace flowevent {
// Event types.
inline constexpr const char *kDecision = "decision";
inline constexpr const char *kConnected = "connected";
inline constexpr const char *kHostname = "hostname";
inline constexpr const char *kFailover = "failover";
inline constexpr const char *kFailed = "failed";
inline constexpr const char *kClosed = "closed";
inline constexpr const char *kDNS = "dns";
inline constexpr const char *kDNSCacheEntry = "dnsCacheEntry";
// Flow info keys.
inline constexpr const char *kFlowID = "flowID";
inline constexpr const char *kApplication = "application";
inline constexpr const char *kApplicationDisplay = "applicationDisplay";
inline constexpr const char *kApplicationName = "applicationName";
inline constexpr const char *kPID = "pid";
inline constexpr const char *kHost = "host";
inline constexpr const char *kPort = "port";
inline constexpr const char *kProtocol = "protocol";
// Envelope and field keys.
inline constexpr const char *kType = "type";
inline constexpr const char *kTimeMillis = "timeMillis";
inline constexpr const char *kRule = "rule";
inline constexpr const char *kAction = "action";
inline constexpr const char *kProxy = "proxy";
inline constexpr const char *kProxyID = "proxyID";
inline constexpr const char *kOnDemand = "onDemand";
inline constexpr const char *kDomain = "domain";
inline constexpr const char *kNextProxy = "nextProxy";
inline constexpr const char *kNextProxyID = "nextProxyID";
inline constexpr const char *kReason = "reason";
inline constexpr const char *kSOCKSReplyCode = "socksReplyCode";
inline constexpr const char *kDurationMs = "durationMs";
inline constexpr const char *kBytesUp = "bytesUp";
inline constexpr const char *kBytesDown = "bytesDown";
inline constexpr const char *kErrorDomain = "errorDomain";
inline constexpr const char *kErrorCode = "errorCode";
// MonitoredFlow keys (besides flowID, host, port, protocol, rule, proxy, proxyID, pid).
inline constexpr const char *kApplicationID = "applicationID";
inline constexpr const char *kStatus = "status";
inline constexpr const char *kStartedAtMs = "startedAtMs";
inline constexpr const char *kTLSName = "tlsName";
inline constexpr const char *kLastTrafficAtMs = "lastTrafficAtMs";
inline constexpr const char *kStatusConnecting = "connecting";
inline constexpr const char *kStatusConnected = "connected";
}  // namespace flowevent

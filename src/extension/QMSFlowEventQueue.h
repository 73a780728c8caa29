#pragma once
// The extension's flow events and monitored flows: the process-wide queue of FlowEvents that
// the "events" reply hands to the application, the MonitoredFlow table of proxied flows, and
// the pending on-demand (auto-connect) proxy ids. Every table is read and written only under the process-wide lock
// (QMSProxyConfiguration::classLock()); every function here may be called from any thread.
//
// A FlowEvent is the flow's info dictionary plus "type", "timeMillis" (milliseconds since 1970,
// a 64-bit integer) and the fields of its type. A MonitoredFlow is created by a "decision" event
// with action "PROXY" for a port other than 53 and removed by "closed" or "failed".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/foundation/Value.h"
#include "proxyconfig/QMSFlowEvents.h"
#include "proxyconfig/QMSProxyRuleEngine.h"

// The pending queue keeps at most this many events; older ones are dropped.
inline constexpr size_t kQMSPendingFlowEventLimit = 2000;
// A snapshot holds at most this many monitored flows.
inline constexpr size_t kQMSMonitoredFlowSnapshotLimit = 500;
// A flow still "connecting" this long after its decision is dropped by the snapshot.
inline constexpr std::int64_t kQMSConnectingFlowLifetimeMs = 90000;

// Now in milliseconds since 1970, truncated.
std::int64_t QMSNowMillis();

// Queues one event (info + type + timeMillis + fields) and updates the MonitoredFlow table and
// the pending auto-connect ids.
void QMSPublishFlowEvent(const foundation::Dictionary &info, const std::string &type, foundation::Dictionary fields);

// Publishes the "decision" event of a rule decision: rule, action ("INVALID" when none), the
// primary proxy's name and id, and whether that proxy would be started on demand.
void QMSPublishDecisionEvent(const foundation::Dictionary &info, const RuleDecision &decision);

// Removes and answers the oldest min(count, max) queued events.
foundation::Array QMSTakePendingFlowEvents(size_t max);
// The number of queued events.
size_t QMSPendingFlowEventCount();
// Removes and answers the number of events dropped from the full queue since the last call.
size_t QMSTakeDroppedFlowEventCount();

// Adds a proxy id to the pending auto-connect ids (the application starts its SSH connection).
void QMSAddPendingAutoConnectProxyID(const std::string &proxyID);
// Removes and answers the pending auto-connect ids, in no particular order.
std::vector<std::string> QMSTakePendingAutoConnectProxyIDs();

// Empties the MonitoredFlow table.
void QMSRemoveAllMonitoredFlows();
// A copy of the MonitoredFlow of flowID, if any.
std::optional<foundation::Dictionary> QMSMonitoredFlowForID(const std::string &flowID);

// A relay's traffic counters, recorded by the provider for the snapshot.
struct QMSFlowTraffic {
    std::uint64_t bytesUp = 0;
    std::uint64_t bytesDown = 0;
    double lastTrafficAtMs = 0;
};

// The snapshot for the events reply: drops flows still connecting after 90 s, copies the rest
// with bytesUp, bytesDown and lastTrafficAtMs from traffic (0 when absent), orders flows with
// traffic in the last 10 s first (latest traffic, then latest start), then the others by latest
// start, and answers at most 500. nowMs defaults to QMSNowMillis().
foundation::Array QMSMonitoredFlowSnapshot(const std::unordered_map<std::string, QMSFlowTraffic> &traffic,
                                           std::optional<std::int64_t> nowMs = std::nullopt);

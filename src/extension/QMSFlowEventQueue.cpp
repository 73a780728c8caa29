/*
 * Collects what happens to flows until the application asks for it. Publishing merges an event,
 * updates the table of proxied flows, notes proxies to start on demand and appends to a bounded
 * queue, with the changes made in one hold of the class lock. A decision puts a flow in the table
 * and later events with the same flow ID change or remove it, so the decision has to come first.
 * The snapshot joins the table with the caller's traffic counters and also prunes stale entries.
 */
#include "extension/QMSFlowEventQueue.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/foundation/Clock.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyconfig/QMSProxySettings.h"

namespace {

// The process-wide tables; every access holds QMSProxyConfiguration::classLock().
std::deque<foundation::Dictionary> &pendingFlowEvents() {
    // Nothing here locks: the caller takes the lock first and keeps it for as long as it uses the
    // reference.
    static std::deque<foundation::Dictionary> table;
    return table;
}
std::map<std::string, foundation::Dictionary> &monitoredFlows() {
    static std::map<std::string, foundation::Dictionary> table;
    return table;
}
size_t &droppedFlowEvents() {
    static size_t count = 0;
    return count;
}
std::set<std::string> &pendingAutoConnectProxyIDs() {
    static std::set<std::string> table;
    return table;
}

std::string stringOr(const foundation::Dictionary &d, const char *key, const std::string &fallback = {}) {
    const std::string &s = QMSString(d, key);
    return s.empty() ? fallback : s;
}

// A number field as a 64-bit integer (0 when absent or not a number).
std::int64_t integerOf(const foundation::Dictionary &d, const char *key) {
    const foundation::Value *v = d.find(key);
    return v && v->isNumber() ? v->integerValue() : 0;
}
double realOf(const foundation::Dictionary &d, const char *key) {
    const foundation::Value *v = d.find(key);
    return v && v->isNumber() ? v->doubleValue() : 0;
}

// The start is the event's own time, so the snapshot counts a flow's 90 s from there and not from
// the insertion.
foundation::Dictionary newMonitoredFlow(const std::string &flowID, const foundation::Dictionary &info,
                                        const foundation::Dictionary &event) {
    using namespace flowevent;
    const foundation::Value *pid = info.find(kPID);
    const foundation::Value *port = info.find(kPort);
    return foundation::Dictionary{
        {kFlowID, flowID},
        {kApplication, stringOr(info, kApplicationDisplay, QMSString(info, kApplication))},
        {kApplicationID, QMSString(info, kApplication)},
        {kApplicationName, QMSString(info, kApplicationName)},
        {kPID, pid && pid->isNumber() ? *pid : foundation::Value(0)},
        {kHost, QMSString(info, kHost)},
        {kPort, port && port->isNumber() ? *port : foundation::Value(0)},
        {kProtocol, stringOr(info, kProtocol, "TCP")},
        {kRule, QMSString(event, kRule)},
        {kProxy, QMSString(event, kProxy)},
        {kProxyID, QMSString(event, kProxyID)},
        {kStatus, kStatusConnecting},
        {kStartedAtMs, event[kTimeMillis]},
    };
}

}  // namespace

std::int64_t QMSNowMillis() { return std::int64_t(foundation::wallTime() * 1000.0); }

void QMSPublishFlowEvent(const foundation::Dictionary &info, const std::string &type, foundation::Dictionary fields) {
    using namespace flowevent;
    // The fields win over the type and time, and those over the flow's information: built from
    // the fields, so that a caller handing them over does not pay for a copy of each.
    foundation::Dictionary event = std::move(fields);
    auto addUnder = [&event](std::string_view key, foundation::Value value) {
        if (!event.contains(key)) event.set(key, std::move(value));
    };
    addUnder(kType, type);
    addUnder(kTimeMillis, QMSNowMillis());
    for (const auto &[key, value] : info) addUnder(key, value);

    // action may refer into event, so its last use has to come before event is moved into the
    // queue.
    const std::string &flowID = QMSString(info, kFlowID);
    const std::string &action = QMSString(event, kAction);
    // The merge is done before locking, which keeps its copying out of the lock. The time is
    // stamped there too, so events from two threads can be queued slightly out of time order.
    std::lock_guard lock(QMSProxyConfiguration::classLock());
    if (!flowID.empty()) {
        auto &flows = monitoredFlows();
        auto existing = flows.find(flowID);
        if (type == kDecision) {
            // A repeated decision for the same flow ID starts its entry afresh as connecting.
            // Decisions with another action or for port 53 leave the table alone but are still
            // queued below.
            if (action == kProxyActionProxy && integerOf(info, kPort) != 53)
                flows.insert_or_assign(flowID, newMonitoredFlow(flowID, info, event));
        } else if (existing != flows.end()) {
            foundation::Dictionary &flow = existing->second;
            if (type == kConnected) {
                flow.set(kStatus, kStatusConnected);
                flow.set(kProxy, QMSString(event, kProxy));
                flow.set(kProxyID, QMSString(event, kProxyID));
            } else if (type == kHostname) {
                flow.set(kTLSName, QMSString(event, kDomain));
            } else if (type == kFailover) {
                // The start time is kept, so a failover does not extend the 90 s: with the
                // decision at 0 ms and a failover at 80000 ms, a flow still connecting at 90001 ms
                // is dropped.
                flow.set(kStatus, kStatusConnecting);
                flow.set(kProxy, QMSString(event, kNextProxy));
                flow.set(kProxyID, QMSString(event, kNextProxyID));
            } else if (type == kClosed || type == kFailed) {
                flows.erase(existing);
            }
        }
    }
    // This stands outside the flow ID and port checks, so a decision for port 53 can also ask for
    // a proxy. The set keeps one entry however many flows want the same proxy.
    if (type == kDecision && QMSBool(event, kOnDemand) && action == kProxyActionProxy) {
        const std::string &proxyID = QMSString(event, kProxyID);
        if (!proxyID.empty()) pendingAutoConnectProxyIDs().insert(proxyID);
    }
    auto &queue = pendingFlowEvents();
    queue.push_back(std::move(event));
    // Trimming after the append keeps the newest event: the 2001st pushes out the oldest and adds
    // 1 to the dropped count.
    while (queue.size() > kQMSPendingFlowEventLimit) {
        queue.pop_front();
        ++droppedFlowEvents();
    }
}

foundation::Array QMSTakePendingFlowEvents(size_t max) {
    std::lock_guard lock(QMSProxyConfiguration::classLock());
    auto &queue = pendingFlowEvents();
    size_t count = std::min(max, queue.size());
    foundation::Array out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        out.emplace_back(std::move(queue.front()));
        queue.pop_front();
    }
    return out;
}

size_t QMSPendingFlowEventCount() {
    std::lock_guard lock(QMSProxyConfiguration::classLock());
    return pendingFlowEvents().size();
}

size_t QMSTakeDroppedFlowEventCount() {
    std::lock_guard lock(QMSProxyConfiguration::classLock());
    // Reading and zeroing share one hold of the lock, so a drop is neither reported twice nor lost
    // in between.
    return std::exchange(droppedFlowEvents(), 0);
}

void QMSAddPendingAutoConnectProxyID(const std::string &proxyID) {
    if (proxyID.empty()) return;
    std::lock_guard lock(QMSProxyConfiguration::classLock());
    pendingAutoConnectProxyIDs().insert(proxyID);
}

std::vector<std::string> QMSTakePendingAutoConnectProxyIDs() {
    std::lock_guard lock(QMSProxyConfiguration::classLock());
    auto &ids = pendingAutoConnectProxyIDs();
    std::vector<std::string> out(ids.begin(), ids.end());
    ids.clear();
    return out;
}

void QMSRemoveAllMonitoredFlows() {
    std::lock_guard lock(QMSProxyConfiguration::classLock());
    // Later events for these flows are still queued, but only a new decision puts a flow back in
    // the table.
    monitoredFlows().clear();
}

std::optional<foundation::Dictionary> QMSMonitoredFlowForID(const std::string &flowID) {
    std::lock_guard lock(QMSProxyConfiguration::classLock());
    auto &flows = monitoredFlows();
    auto it = flows.find(flowID);
    if (it == flows.end()) return std::nullopt;
    return it->second;
}

foundation::Array QMSMonitoredFlowSnapshot(const std::unordered_map<std::string, QMSFlowTraffic> &traffic,
                                           std::optional<std::int64_t> nowMsArgument) {
    using namespace flowevent;
    std::int64_t nowMs = nowMsArgument ? *nowMsArgument : QMSNowMillis();
    auto expired = [nowMs](const foundation::Dictionary &flow) {
        // At exactly 90000 ms a flow is still kept. A connected flow has no age limit, but a
        // failover makes it connecting again, with its age counted from the original start.
        return QMSString(flow, kStatus) == kStatusConnecting &&
               nowMs - integerOf(flow, kStartedAtMs) > kQMSConnectingFlowLifetimeMs;
    };
    std::vector<foundation::Dictionary> flows;
    {
        // The lock covers only pruning and copying; counters and sorting work on the copies.
        // traffic is read outside it, so the caller must keep that map unchanged during the call.
        std::lock_guard lock(QMSProxyConfiguration::classLock());
        auto &table = monitoredFlows();
        for (auto it = table.begin(); it != table.end();) {
            if (expired(it->second)) {
                it = table.erase(it);
            } else {
                flows.push_back(it->second);
                ++it;
            }
        }
    }
    struct Entry {
        foundation::Dictionary flow;
        double lastTraffic;
        std::int64_t started;
        bool recent;
    };
    std::vector<Entry> entries;
    entries.reserve(flows.size());
    for (auto &flow : flows) {
        if (expired(flow)) continue;
        QMSFlowTraffic counters;
        auto found = traffic.find(QMSString(flow, kFlowID));
        if (found != traffic.end()) counters = found->second;
        flow.set(kBytesUp, foundation::Value(static_cast<unsigned long long>(counters.bytesUp)));
        flow.set(kBytesDown, foundation::Value(static_cast<unsigned long long>(counters.bytesDown)));
        flow.set(kLastTrafficAtMs, counters.lastTrafficAtMs);
        std::int64_t started = integerOf(flow, kStartedAtMs);
        double last = realOf(flow, kLastTrafficAtMs);
        // lastTrafficAtMs must be on the same clock as nowMs: at 1000000, traffic at 990000 is
        // recent and at 989999 is not. last and started were read beforehand because flow is moved
        // away here.
        entries.push_back({std::move(flow), last, started, double(nowMs) - last <= 10000.0});
    }
    // Last traffic orders only the recent group. Among the others a flow started at 500 precedes
    // one started at 400, even if the latter had traffic later. Full ties keep the table's order,
    // by flow ID.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        if (a.recent != b.recent) return a.recent;
        if (a.recent && a.lastTraffic != b.lastTraffic) return a.lastTraffic > b.lastTraffic;
        return a.started > b.started;
    });
    foundation::Array out;
    // The cut follows the sort, so the flows left out are those ranked last; they stay in the
    // table.
    size_t count = std::min(entries.size(), kQMSMonitoredFlowSnapshotLimit);
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) out.emplace_back(std::move(entries[i].flow));
    return out;
}

void QMSPublishDecisionEvent(const foundation::Dictionary &info, const RuleDecision &decision) {
    const foundation::Dictionary *primary = decision.proxy();
    std::string proxyName = primary ? ProxyServer(*primary).displayName() : std::string();
    std::string proxyID = primary ? ProxyServer(*primary).id() : std::string();
    // Only the primary proxy counts here. This flag is what makes QMSPublishFlowEvent note the
    // proxy's id, so a proxy with paused traffic is not noted.
    bool onDemand = primary && ProxyServer(*primary).isSSHLinked() && ProxyServer(*primary).isAutoConnect() &&
                    !ProxyServer(*primary).isTrafficPaused();
    std::string action(decision.action.empty() ? std::string_view(kRuleActionInvalid) : decision.action);
    QMSPublishFlowEvent(info, flowevent::kDecision,
                        foundation::Dictionary{{flowevent::kRule, std::string(decision.ruleName)},
                                               {flowevent::kAction, action},
                                               {flowevent::kProxy, proxyName},
                                               {flowevent::kProxyID, proxyID},
                                               {flowevent::kOnDemand, onDemand ? 1 : 0}});
}

/*
 * Reduces a list of traffic flow rows to one usage state per proxy ID, and turns states into
 * display text. Open flows are weighed as the rows are read, while ended ones are only collected;
 * a second pass then uses the latest ended flow of a proxy that has no state yet. Proxies without
 * an entry in the result read as not in use.
 */
#include "proxypanes/QMSProxyUsage.h"

#include <cmath>
#include <optional>

#include "model/QMSLocalization.h"
#include "platform/foundation/Clock.h"
#include "proxyconfig/QMSProxySettings.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

// A finite number field of row; nullopt when missing, not a number or NaN.
std::optional<double> timeField(const Dictionary &row, std::string_view key) {
    const Value *v = row.find(key);
    // Booleans are refused explicitly, so that true is not taken for the time 1.
    if (!v || !v->isNumber() || v->isBool()) return std::nullopt;
    double d = v->doubleValue();
    if (std::isnan(d)) return std::nullopt;
    return d;
}

}  // namespace

QMSProxyUsageStates QMSProxyUsageStatesFromFlows(const Array &rows) {
    const double nowMs = foundation::Clock::current().wallTime() * 1000.0;
    QMSProxyUsageStates states;
    struct Ended {
        double endedAtMs;
        const Dictionary *row;
    };
    // Holds pointers into rows, which outlives this map.
    std::map<std::string, Ended> latestEnded;
    for (const Value &value : rows) {
        const Dictionary *row = value.asDictionary();
        if (!row) continue;
        const std::string &proxyID = QMSString(*row, "proxyID");
        if (proxyID.empty()) continue;
        const std::string &status = QMSString(*row, "status");
        std::optional<double> ended = timeField(*row, "endedAtMs");
        // A missing or zero end time means the flow is still open.
        if (ended && *ended > 0) {
            auto it = latestEnded.find(proxyID);
            if (it == latestEnded.end())
                latestEnded.emplace(proxyID, Ended{*ended, row});
            else if (*ended > it->second.endedAtMs)
                it->second = {*ended, row};
            continue;
        }
        // An open flow without a time it was seen is not recent.
        std::optional<double> seen = timeField(*row, "seenAtMs");
        // A seen time ahead of the clock gives a negative age and so counts as recent.
        if (!seen || nowMs - *seen > QMSProxyOpenFlowWindowMs) continue;
        int rank = status == "connected" ? ProxyUsageStateInUse : status == "connecting" ? ProxyUsageStateConnecting : 0;
        // The state is only ever raised, so row order does not matter; this relies on the numeric
        // order of the states.
        if (rank > QMSProxyUsageStateFor(states, proxyID)) states[proxyID] = rank;
    }
    for (const auto &[proxyID, ended] : latestEnded) {
        // A recent open flow outweighs a failure. Otherwise only the last end counts: a failure at
        // 1000 followed by another status at 2000 leaves no entry.
        if (states.count(proxyID)) continue;
        if (QMSString(*ended.row, "status") == "failed" && nowMs - ended.endedAtMs <= QMSProxyFailureWindowMs)
            states[proxyID] = ProxyUsageStateFailed;
    }
    return states;
}

int QMSProxyUsageStateFor(const QMSProxyUsageStates &states, const std::string &proxyID) {
    auto it = states.find(proxyID);
    return it == states.end() ? ProxyUsageStateNotInUse : it->second;
}

std::string QMSProxyUsageStateText(int state) {
    switch (state) {
    case ProxyUsageStateConnecting: return QMSLocalizedString(QMS_LOCALIZABLE("Connecting..."));
    case ProxyUsageStateInUse: return QMSLocalizedString(QMS_LOCALIZABLE("In use"));
    case ProxyUsageStateFailed: return QMSLocalizedString(QMS_LOCALIZABLE("Failed"));
    default: return QMSLocalizedString(QMS_LOCALIZABLE("Not in use"));
    }
}

const Dictionary *QMSProxyForID(const Array &proxies, std::string_view identifier) {
    // An empty identifier must not match an entry whose own ID is empty. The result points into
    // proxies; the first match wins.
    if (identifier.empty()) return nullptr;
    for (const Value &value : proxies)
        if (const Dictionary *proxy = value.asDictionary(); proxy && QMSString(*proxy, proxykeys::kID) == identifier)
            return proxy;
    return nullptr;
}

#pragma once
// Whether each proxy server is in use, derived from the rows of the proxy service's flow
// monitor, its localised text, and finding a proxy server by its id. Main thread.

#include <map>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

// The usage of one proxy server. NotInUse is never stored: a proxy without an entry is not in use.
enum ProxyUsageState : int {
    ProxyUsageStateNotInUse = 0,
    ProxyUsageStateConnecting = 1,  // a recent flow through the proxy is connecting
    ProxyUsageStateInUse = 2,       // a recent flow through the proxy is connected
    ProxyUsageStateFailed = 3,      // the proxy's latest ended flow failed a short while ago
};

// Proxy id -> its state (Connecting, InUse or Failed). Callers keep the last map and compare.
using QMSProxyUsageStates = std::map<std::string, int>;

// An open flow seen longer ago than this no longer counts (milliseconds; exactly this still does).
inline constexpr double QMSProxyOpenFlowWindowMs = 5000;
// A failed flow that ended longer ago than this no longer shows (milliseconds).
inline constexpr double QMSProxyFailureWindowMs = 10000;

// The usage states from rows (FlowMonitorRow dictionaries), at the wall clock's time now. Rows
// and their fields may be of any shape: a field of the wrong type counts as absent, NaN times as
// absent too. The highest rank of a proxy's recent open flows wins; only without an open flow
// does its latest ended flow (the earlier row on equal end times) show a recent failure.
QMSProxyUsageStates QMSProxyUsageStatesFromFlows(const foundation::Array &rows);

// The state of proxyID in states (NotInUse when it has no entry).
int QMSProxyUsageStateFor(const QMSProxyUsageStates &states, const std::string &proxyID);

// "Not in use", "Connecting...", "In use" or "Failed" in the interface language (any other value
// reads as not in use).
std::string QMSProxyUsageStateText(int state);

// The first dictionary of proxies whose "id" is identifier exactly; nullptr for an empty
// identifier or when none matches (elements that are not dictionaries are skipped).
const foundation::Dictionary *QMSProxyForID(const foundation::Array &proxies, std::string_view identifier);

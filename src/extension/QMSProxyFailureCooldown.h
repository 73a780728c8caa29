#pragma once
// The failure cooldown: a proxy that just failed to connect is skipped by later flows for 20 s
// (unless it is their last candidate), and the traffic-pause test of a proxy. The table maps a
// proxy id to the time (seconds since 1970, wall clock) until which the proxy is skipped; it is
// read and written only under the process-wide lock.

#include <string>

#include "platform/foundation/Value.h"

// How long a proxy is skipped after a connection failure.
inline constexpr double kQMSProxyFailureCooldownSeconds = 20;

// Whether reason is one of the connection failures that start a cooldown.
bool QMSIsProxyConnectionFailureReason(const std::string &reason);
// Records the outcome of a connection attempt to proxyID: an empty reason (success) removes its
// cooldown, a connection failure starts one, any other reason changes nothing. Nothing for an
// empty id.
void QMSRecordProxyAttempt(const std::string &proxyID, const std::string &reason);
// Whether proxyID is still in its cooldown; an expired entry is removed and answers false.
bool QMSProxyInFailureCooldown(const std::string &proxyID);
// Removes the cooldown of proxyID (the proxy's record or password changed).
void QMSRemoveProxyFailureCooldown(const std::string &proxyID);
// Empties the cooldown table.
void QMSRemoveAllProxyFailureCooldowns();

// The trafficPaused value of the first proxy record of settings with proxyID, false when none.
bool QMSProxyTrafficPaused(const std::string &proxyID, const foundation::Dictionary &settings);

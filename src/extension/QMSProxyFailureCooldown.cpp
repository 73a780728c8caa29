/*
 * Remembers in process memory until what wall-clock time a proxy counts as recently failed, and
 * looks up whether its traffic is paused. Recorded attempts set or remove the expiry, and lookups
 * drop expired entries, so no timer is needed. The table is shared by all threads under the
 * process-wide lock; the pause check reads only the settings passed in.
 */
#include "extension/QMSProxyFailureCooldown.h"

#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "proxyconfig/QMSFlowFailureReason.h"
#include "platform/foundation/Clock.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyconfig/QMSProxySettings.h"

namespace {

// Guarded by QMSProxyConfiguration::classLock().
std::unordered_map<std::string, double> &cooldowns() {
    static std::unordered_map<std::string, double> table;
    return table;
}

}  // namespace

bool QMSIsProxyConnectionFailureReason(const std::string &reason) {
    // The set holds views, not copies, so the reason constants must outlive it.
    static const std::unordered_set<std::string_view> failures = {
        flowreason::kProxyConnectFailed,        flowreason::kProxyConnectTimeout,
        flowreason::kLinkedProxyStartTimeout,   flowreason::kLinkedProxyUnavailable,
        flowreason::kSOCKSGreetingFailed,       flowreason::kSOCKSConnectReplyFailed,
        flowreason::kSOCKSConnectRequestFailed, flowreason::kHTTPSTLSFailed,
        flowreason::kHTTPSConnectFailed,
    };
    return failures.count(reason) != 0;
}

void QMSRecordProxyAttempt(const std::string &proxyID, const std::string &reason) {
    if (proxyID.empty()) return;
    std::lock_guard lock(QMSProxyConfiguration::classLock());
    // An empty reason stands for a successful attempt and ends the cooldown early. A reason that
    // is not a connection failure changes nothing, so a running cooldown continues.
    if (reason.empty()) {
        cooldowns().erase(proxyID);
    } else if (QMSIsProxyConnectionFailureReason(reason)) {
        // Overwrites an earlier expiry, so each new failure restarts the full period instead of
        // adding to it.
        cooldowns()[proxyID] = foundation::wallTime() + kQMSProxyFailureCooldownSeconds;
    }
}

bool QMSProxyInFailureCooldown(const std::string &proxyID) {
    if (proxyID.empty()) return false;
    std::lock_guard lock(QMSProxyConfiguration::classLock());
    auto &table = cooldowns();
    auto it = table.find(proxyID);
    // A missing entry reads as 0, which lies in the past and takes the same path as an expired
    // one.
    double until = it == table.end() ? 0 : it->second;
    // The expiry moment itself is already outside: with until at 1000, a lookup at 999.9 answers
    // true and one at 1000 answers false.
    if (until <= foundation::wallTime()) {
        if (it != table.end()) table.erase(it);
        return false;
    }
    return true;
}

void QMSRemoveProxyFailureCooldown(const std::string &proxyID) {
    std::lock_guard lock(QMSProxyConfiguration::classLock());
    cooldowns().erase(proxyID);
}

void QMSRemoveAllProxyFailureCooldowns() {
    std::lock_guard lock(QMSProxyConfiguration::classLock());
    cooldowns().clear();
}

bool QMSProxyTrafficPaused(const std::string &proxyID, const foundation::Dictionary &settings) {
    const foundation::Array *proxies = settings.array(proxykeys::kProxies);
    if (!proxies) return false;
    for (const auto &entry : *proxies) {
        const foundation::Dictionary *record = entry.asDictionary();
        // Entries that are not dictionaries are skipped, and the first record with the id decides.
        // An unknown id counts as not paused.
        if (!record || QMSString(*record, proxykeys::kID) != proxyID) continue;
        return ProxyServer(*record).isTrafficPaused();
    }
    return false;
}

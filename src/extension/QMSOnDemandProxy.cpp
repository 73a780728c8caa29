/*
 * Shares one start of a linked proxy among the flows that need it at the same time. The first
 * caller for an id puts an entry in a process-wide table, requests the start and probes the port;
 * callers that find the entry block on its group instead. The prober stores the outcome, removes
 * the entry and only then leaves the group, so woken flows read a final result and a later flow
 * begins a new round.
 */
#include "extension/QMSOnDemandProxy.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#include "extension/QMSFlowEventQueue.h"
#include "extension/QMSProxySockets.h"
#include "platform/foundation/Dispatch.h"
#include "proxyconfig/QMSProxyConfiguration.h"

namespace {

// One per proxy while a flow probes it.
struct QMSOnDemandStart {
    foundation::DispatchGroup group;
    bool ready = false;  // guarded by the process-wide lock
};

// Guarded by QMSProxyConfiguration::classLock().
std::unordered_map<std::string, std::shared_ptr<QMSOnDemandStart>> &onDemandStarts() {
    static std::unordered_map<std::string, std::shared_ptr<QMSOnDemandStart>> table;
    return table;
}

// An empty function means the caller never cancels.
bool cancelled(const std::function<bool()> &cancel) { return cancel && cancel(); }

void sleepSeconds(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace

bool QMSOnDemandStartInProgress(const std::string &proxyID) {
    std::lock_guard lock(QMSProxyConfiguration::classLock());
    return onDemandStarts().count(proxyID) != 0;
}

bool QMSWaitForOnDemandProxy(const std::string &proxyID, const std::string &host, int port,
                             const std::function<bool()> &cancel, double deadline) {
    // Returns before the table is touched, so a call that cannot succeed leaves no entry behind.
    if (proxyID.empty() || QMSRemainingTime(deadline) <= 0) return false;

    std::shared_ptr<QMSOnDemandStart> entry;
    bool starter = false;
    {
        std::lock_guard lock(QMSProxyConfiguration::classLock());
        auto &table = onDemandStarts();
        auto it = table.find(proxyID);
        if (it != table.end()) {
            entry = it->second;
        } else {
            entry = std::make_shared<QMSOnDemandStart>();
            // Entered under the same lock that publishes the entry; otherwise a second flow could
            // find a group with nothing to wait for and return at once with ready still false.
            entry->group.enter();
            table[proxyID] = entry;
            starter = true;
        }
    }

    if (!starter) {
        // Another flow is starting this proxy: wait for its outcome, checking cancel as we go.
        for (;;) {
            double remaining = QMSRemainingTime(deadline);
            if (remaining <= 0 || cancelled(cancel)) break;
            // With 0.1 s left this waits 0.1 s, not 0.25 s, so the deadline is not overrun by a
            // full interval.
            if (entry->group.wait(std::min(kQMSOnDemandProbeInterval, remaining))) break;
        }
    } else {
        QMSAddPendingAutoConnectProxyID(proxyID);
        QMSProxyConfiguration::requestAutoConnectForProxyID(proxyID);
        while (QMSRemainingTime(deadline) > 0 && !cancelled(cancel)) {
            int fd = QMSConnectHostBeforeDeadline(host, port, 1, deadline);
            if (fd >= 0) {
                ::close(fd);
                std::lock_guard lock(QMSProxyConfiguration::classLock());
                entry->ready = true;
                break;
            }
            // The connect may have used up the time; a remainder of zero or less makes
            // sleepSeconds return at once and the loop condition ends the probing.
            sleepSeconds(std::min(kQMSOnDemandProbeInterval, QMSRemainingTime(deadline)));
        }
        {
            std::lock_guard lock(QMSProxyConfiguration::classLock());
            auto &table = onDemandStarts();
            auto it = table.find(proxyID);
            // Erases only this round's own entry. Waiters keep theirs alive through the shared
            // pointer.
            if (it != table.end() && it->second == entry) table.erase(it);
        }
        // Reached after success, cancel and timeout alike, since waiters depend on it to wake
        // before their own deadlines.
        entry->group.leave();
    }

    bool ready;
    {
        std::lock_guard lock(QMSProxyConfiguration::classLock());
        ready = entry->ready;
    }
    return ready && QMSRemainingTime(deadline) > 0 && !cancelled(cancel);
}

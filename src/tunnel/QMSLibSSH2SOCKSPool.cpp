// The pool of SOCKS sessions. A SOCKS connection may run up to 8 SSH sessions to its server, all
// accepting from the same kernel listening socket through duplicated descriptors, so one slow or
// stalled session never holds up every client. The primary transport starts the workers, replaces
// those whose session was recycled (at most every 5 s) and, when its own session must be given
// up, keeps the listener and only supervises its workers (coordinator mode).
//
// secondaryTransports_ is read and changed only under stateMutex_; it is copied before it is
// walked, so a worker's own calls never run under the primary's lock.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "model/QMSLog.h"
#include "platform/foundation/Clock.h"
#include "tunnel/QMSLibSSH2Transport.h"
#include "tunnel/QMSSystemSSHJumpHosts.h"

namespace {

constexpr double kPoolRecoveryInterval = 5.0;
constexpr auto kCoordinatorCheckInterval = std::chrono::milliseconds(250);

}  // namespace

std::vector<std::shared_ptr<QMSLibSSH2Transport>> QMSLibSSH2Transport::secondaryTransports() const {
    std::lock_guard lock(stateMutex_);
    return secondaryTransports_;
}

bool QMSLibSSH2Transport::poolAllowed(const QMSConnection::Pointer &connection) const {
    if (secondaryWorker_ || mode_ != TransportModeSOCKSProxy || !connection) return false;
    if (stopRequested_.load() || forwardingRestartNeeded_.load()) return false;
    // Further sessions must authenticate without the user; a jump-host chain stays one session.
    if (!automaticAuthentication_.load()) return false;
    return !(connection->jumpHostsEnabled() && !connection->effectiveJumpHostUUIDs().empty()) &&
           !QMSConnectionListsSystemSSHJumpHosts(*connection);
}

void QMSLibSSH2Transport::startSecondarySOCKSSessions() {
    auto connection = this->connection();
    if (!poolAllowed(connection)) return;
    const std::size_t sessions = std::size_t(std::max(1, connection->socksSessionLimit()));
    const std::size_t wanted = socksCoordinator_.load() ? sessions : sessions - 1;

    bool recoveryCheck = false;
    std::size_t reaped = 0;
    if (!secondarySOCKSSessionsStarted_) {
        lastSOCKSPoolRecoveryAt_ = foundation::uptime();
        secondarySOCKSSessionsStarted_ = true;
        QMS_LOG_INFO("%@ event=socks_session_pool_requested sessions=%lu", diagnosticContext(),
                     static_cast<unsigned long>(sessions));
    } else {
        const double now = foundation::uptime();
        if (now - lastSOCKSPoolRecoveryAt_ < kPoolRecoveryInterval) return;
        lastSOCKSPoolRecoveryAt_ = now;
        recoveryCheck = true;
        std::size_t listed;
        {
            std::lock_guard lock(stateMutex_);
            auto &workers = secondaryTransports_;
            for (auto it = workers.begin(); it != workers.end();) {
                const auto &worker = *it;
                if (!worker->isRunning() && worker->isForwardingRestartNeeded() && !worker->isStopRequested()) {
                    receivedPayloadBytes_.fetch_add(worker->receivedPayloadBytes());
                    sentPayloadBytes_.fetch_add(worker->sentPayloadBytes());
                    it = workers.erase(it);
                    ++reaped;
                } else {
                    ++it;
                }
            }
            listed = workers.size();
        }
        if (reaped == 0 && listed >= wanted) return;
        secondarySOCKSSessionsStarted_ = true;
    }

    std::size_t count;
    {
        std::lock_guard lock(stateMutex_);
        count = secondaryTransports_.size();
    }
    if (recoveryCheck) {
        const std::size_t missing = count < wanted ? wanted - count : 0;
        QMS_LOG_INFO("%@ event=socks_session_pool_recovery workers=%lu", diagnosticContext(),
                     static_cast<unsigned long>(std::max(missing, reaped)));
    }
    for (std::size_t i = count; i < wanted; ++i) {
        if (stopRequested_.load()) return;
        const int listener = ::fcntl(listenerSocket(), F_DUPFD_CLOEXEC, 0);
        if (listener < 0) {
            QMS_LOG_WARN("%@ event=socks_worker_listener_dup_failed errno=%d", diagnosticContext(), errno);
            return;
        }
        auto worker = initWithConnection(connection);
        worker->secondaryWorker_ = true;
        {
            std::lock_guard lock(stateMutex_);
            // An edit saved since the pool began moved the run to the edited record. Read under
            // the list's lock: setConnection either finds the worker listed or has already set
            // the record read here.
            if (auto current = this->connection(); current && current != connection) worker->setConnection(current);
            worker->udpPython3Capability_ = udpPython3Capability_;
            worker->remotePythonExecutable_ = remotePythonExecutable_;
            worker->remoteHostType_ = remoteHostType_;
            secondaryTransports_.push_back(worker);
        }
        worker->setListenerSocket(listener);
        QMS_LOG_INFO("%@ event=socks_worker_start worker_session=%llu", diagnosticContext(),
                     static_cast<unsigned long long>(worker->diagnosticID()));
        worker->start();
    }
}

bool QMSLibSSH2Transport::enterSOCKSCoordinatorMode() {
    if (secondaryWorker_ || mode_ != TransportModeSOCKSProxy || !forwardingRestartNeeded_.load() ||
        stopRequested_.load() || listenerSocket() < 0 || !automaticAuthentication_.load())
        return false;
    auto connection = this->connection();
    if (!connection || (connection->jumpHostsEnabled() && !connection->effectiveJumpHostUUIDs().empty()) ||
        QMSConnectionListsSystemSSHJumpHosts(*connection))
        return false;

    socksCoordinator_.store(true);
    int listener;
    {
        std::lock_guard lock(descriptorMutex_);
        listener = listenerSocket_;
        listenerSocket_ = -1;
        if (sshSocket_ >= 0) ::shutdown(sshSocket_, SHUT_RDWR);
    }
    cleanup();
    setListenerSocket(listener);
    activeSOCKSClients_.store(0);
    forwardingRestartNeeded_.store(false);
    secondarySOCKSSessionsStarted_ = true;
    lastSOCKSPoolRecoveryAt_ = 0;
    QMS_LOG_WARN("%@ event=socks_primary_isolated listener_retained=true healthy_workers_retained=true",
                 diagnosticContext());
    startSecondarySOCKSSessions();
    return true;
}

void QMSLibSSH2Transport::runSOCKSCoordinatorLoop(std::optional<foundation::Error> &error) {
    if (stopRequested_.load()) return;
    while (true) {
        startSecondarySOCKSSessions();
        bool anyRunning = false, anyAwaitingReplacement = false;
        std::optional<foundation::Error> firstError;
        for (const auto &worker : secondaryTransports()) {
            if (worker->isRunning()) anyRunning = true;
            if (worker->isForwardingRestartNeeded() && !worker->isStopRequested()) anyAwaitingReplacement = true;
            if (!firstError) firstError = worker->terminalError();
        }
        if (!anyRunning && !anyAwaitingReplacement) {
            error = firstError;
            return;
        }
        std::this_thread::sleep_for(kCoordinatorCheckInterval);
        if (stopRequested_.load()) return;
    }
}

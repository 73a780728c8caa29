// Sleep and wake: with "relaunchOnWake" on, the connections that were connecting or connected
// when the machine went to sleep are stopped, and started again after wake once their previous
// runner has ended, unless someone started, stopped, replaced or deleted them in between. Each
// sleep opens a transition with its own revision; a later sleep or a stop of all connections ends
// it, and a resume of an ended transition does nothing. Main thread only.

#include "shell/QMSController.h"

#include "model/QMSConnectionLifecycle.h"
#include "model/QMSLog.h"
#include "platform/foundation/Clock.h"
#include "platform/system/LogindSleepMonitor.h"
#include "platform/system/Workspace.h"

namespace {

constexpr double kWakeRestoreWindow = 5.0;
constexpr double kWakeRetryInterval = 0.2;

bool connectingOrConnected(const QMSConnection::Pointer &c) {
    ConnectionStatus s = c->status() & ConnectionStatusStateMask;
    return s == ConnectionStatusConnecting || s == ConnectionStatusConnected;
}

}  // namespace

void QMSController::fileSleepWakeNotifications() {
    auto weak = weakSelf();
    auto &centre = sys::Workspace::notificationCenter();
    observers_.push_back(centre.addObserver(sys::kWorkspaceWillSleepNotification, nullptr,
                                            [weak](const foundation::Notification &n) {
                                                if (auto self = weak.lock()) self->receiveSleepNote(n);
                                            }));
    observers_.push_back(centre.addObserver(sys::kWorkspaceDidWakeNotification, nullptr,
                                            [weak](const foundation::Notification &n) {
                                                if (auto self = weak.lock()) self->receiveWakeNote(n);
                                            }));
    // Where logind announces sleep, it waits for the stops only while they matter.
    sys::LogindSleepMonitor::setInhibitorWanted(appConfig_->configForKey("relaunchOnWake").boolValue());
}

void QMSController::receiveSleepNote(const foundation::Notification &) {
    const bool relaunch = appConfig_->configForKey("relaunchOnWake").boolValue();
    sys::LogindSleepMonitor::setInhibitorWanted(relaunch);
    if (!relaunch) return;
    ++sleepTransitionRevision_;
    sleepWakeRequested_ = false;

    std::vector<std::pair<QMSConnection::Pointer, std::uint64_t>> active;
    for (const auto &container : connections_->rootContainers())
        for (const auto &child : container->children())
            if (connectingOrConnected(child)) active.emplace_back(child, child->operationGeneration());

    std::vector<SleepReconnectEntry> kept;
    std::vector<QMSConnection::Pointer> stopped;
    for (const auto &[connection, generation] : active) {
        // The stop itself advances the generation once.
        if (!QMSConnectionLifecycle::stopConnectionForSleepAtGeneration(connection, generation)) continue;
        kept.push_back({connection, generation + 1});
        stopped.push_back(connection);
    }
    sleepReconnectSnapshot_ = std::move(kept);
    connections_->setStoppedConnections(std::move(stopped));
}

void QMSController::receiveWakeNote(const foundation::Notification &) {
    const bool relaunch = appConfig_->configForKey("relaunchOnWake").boolValue();
    sys::LogindSleepMonitor::setInhibitorWanted(relaunch);
    if (!relaunch) return;
    sleepWakeRequested_ = true;
    resumeSleepConnectionsForRevision(sleepTransitionRevision_, foundation::uptime() + kWakeRestoreWindow);
}

void QMSController::resumeSleepConnectionsForRevision(std::uint64_t revision, double deadline) {
    if (revision != sleepTransitionRevision_ || !sleepWakeRequested_) return;

    std::vector<SleepReconnectEntry> retry;
    const auto entries = sleepReconnectSnapshot_;
    for (const auto &entry : entries) {
        const auto &connection = entry.connection;
        if (!connection || connection->operationGeneration() != entry.generation) continue;
        if (!appConfig_->configForKey("relaunchOnWake").boolValue()) continue;
        const auto config = connection->connectionConfig();
        std::string uuid = config[ConnectionConfigKey::UUID].stringValue();
        if (uuid.empty() || connections_->findConnectionWithUUID(uuid) != connection) continue;
        auto runner = connection->connectionProcess();
        bool running = runner && runner->isRunning();
        if (!running && !connectingOrConnected(connection)) {
            startConnection(connection);
            continue;
        }
        if (foundation::uptime() < deadline) {
            retry.push_back(entry);
        } else {
            QMS_LOG_WARN("%@ sleep/wake restore skipped: previous transport has not stopped", connection->logContext());
        }
    }
    sleepReconnectSnapshot_ = retry;
    if (sleepReconnectSnapshot_.empty()) return;
    auto weak = weakSelf();
    foundation::DispatchQueue::main().asyncAfter(kWakeRetryInterval, [weak, revision, deadline] {
        if (auto self = weak.lock()) self->resumeSleepConnectionsForRevision(revision, deadline);
    });
}

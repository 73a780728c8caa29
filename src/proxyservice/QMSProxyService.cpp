// The service's state, its one-second tick, the network path and wake handling, the status line
// and the reconcile pass that keeps the system's proxy managers in line with what we want.

#include "proxyservice/QMSProxyService.h"

#include <algorithm>

#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Format.h"
#include "platform/system/LogindSessionMonitor.h"
#include "platform/system/Workspace.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyconfig/QMSProxySettings.h"

using foundation::Dictionary;
using foundation::DispatchQueue;
using foundation::Error;
using netext::VPNStatus;

namespace {

// Guards gShared, both when it is first created and when it is replaced.
std::mutex gSharedMutex;
std::shared_ptr<QMSProxyService> gShared;

// A missing manager counts as Invalid, so callers can compare states without testing for null
// first.
VPNStatus statusOf(const QMSProxyService::ManagerRef &manager) {
    return manager ? manager->connection()->status() : VPNStatus::Invalid;
}

}  // namespace

// The English text doubles as the localization key. With an empty one the error carries just its
// domain and code.
Error QMSProxyServiceError(long code, const std::string &englishMessage) {
    if (englishMessage.empty()) return Error(QMSProxyServiceErrorDomain, code);
    return Error::make(QMSProxyServiceErrorDomain, code, QMSLocalizedString(englishMessage));
}

// ---- Creation

std::shared_ptr<QMSProxyService> QMSProxyService::sharedService() {
    // Held while make() runs, so two first callers cannot create two services. For the same reason
    // init() must not call sharedService(): std::mutex is not recursive.
    std::lock_guard lock(gSharedMutex);
    if (!gShared) gShared = make();
    return gShared;
}

// Passing null makes the next sharedService() call create a fresh service.
void QMSProxyService::setSharedServiceForTesting(std::shared_ptr<QMSProxyService> service) {
    std::lock_guard lock(gSharedMutex);
    gShared = std::move(service);
}

// Creation takes two steps because init() hands out weak pointers to the service, and these work
// only once a shared_ptr owns it. A service built by its constructor alone has no timer, observers
// or path monitor.
std::shared_ptr<QMSProxyService> QMSProxyService::make() {
    auto service = std::make_shared<QMSProxyService>();
    service->init();
    return service;
}

QMSProxyService::QMSProxyService()
    : flowEventQueue_(DispatchQueue::serial("net.quillmoor.tallowgate.proxy-flow-log")) {}

// Stops the sources of events before the members go away. A handler that is already queued holds a
// weak pointer, fails to lock it and does nothing.
QMSProxyService::~QMSProxyService() {
    if (flowEventTimer_) flowEventTimer_->cancel();
    if (networkMonitor_) networkMonitor_->cancel();
    if (loginSessionMonitor_) loginSessionMonitor_->stop();
    statusObserver_.reset();
    configurationObserver_.reset();
    wakeObserver_.reset();
    if (propertiesTimeout_) propertiesTimeout_->invalidate();
}

void QMSProxyService::init() {
    // Uptime times 1e9, so 12.5 becomes 12500000000. A service created later in the same boot
    // therefore starts with a larger epoch than the one before it.
    configurationRefreshEpoch_ = std::uint64_t(foundation::uptime() * 1e9);
    // The service owns the timer, the monitor and the observers whose handlers are set below. A
    // strong pointer in them would keep the service alive forever.
    std::weak_ptr<QMSProxyService> weak = weakSelf();

    flowEventTimer_.emplace(DispatchQueue::main());
    flowEventTimer_->schedule(1.0, 1.0, 0.2);
    flowEventTimer_->setEventHandler([weak] {
        if (auto self = weak.lock()) self->tick();
    });
    flowEventTimer_->resume();

    auto &center = foundation::NotificationCenter::defaultCenter();
    // The notification itself is ignored: the handler reads the state of manager_ afresh.
    statusObserver_ = center.addObserver(netext::kVPNStatusDidChangeNotification, nullptr, DispatchQueue::main(),
                                         [weak](const foundation::Notification &) {
                                             if (auto self = weak.lock()) self->proxyStatusDidChange();
                                         });
    configurationObserver_ = center.addObserver(QMSProxyConfigurationDidChangeNotification, nullptr, DispatchQueue::main(),
                                                [weak](const foundation::Notification &n) {
                                                    if (auto self = weak.lock()) self->proxyConfigurationDidChange(n);
                                                });
    wakeObserver_ = sys::Workspace::notificationCenter().addObserver(sys::kWorkspaceDidWakeNotification, nullptr, DispatchQueue::main(),
                                                                    [weak](const foundation::Notification &) {
                                                                        if (auto self = weak.lock()) self->networkEnvironmentDidChange();
                                                                    });

    networkMonitor_ = std::make_unique<sys::PathMonitor>(DispatchQueue::main());
    networkMonitor_->setUpdateHandler([weak](const sys::NetworkPath &path) {
        if (auto self = weak.lock()) self->networkPathDidUpdate(path);
    });
    networkMonitor_->start();
    startLoginSessionWatch();

    // Queued, so make() returns before the first pass starts. That pass also gives manager_ its
    // first value if nothing else has done so by then.
    DispatchQueue::main().async([weak] {
        if (auto self = weak.lock()) self->reconcileNetworkServices();
    });
}

// ---- Status

std::string QMSProxyService::statusText() const {
    // A stored key is translated on each call and wins over the plain text. The two notes below
    // are added only while running_ is true, each after a blank if there is text before it.
    std::string text = statusLocalizationKey_ ? QMSLocalizedString(*statusLocalizationKey_) : statusText_;
    if (ipv6NotIntercepted_ && running_)
        text += (text.empty() ? "" : " ") + QMSLocalizedString(QMS_LOCALIZABLE("IPv6 traffic is not intercepted: this computer has no IPv6 loopback address."));
    if (outOfDescriptors_ && running_)
        text += (text.empty() ? "" : " ") +
                QMSLocalizedString(QMS_LOCALIZABLE("The proxy extension ran out of open files: some connections and lookups were refused."));
    return text;
}

void QMSProxyService::setOutOfDescriptors(bool outOfDescriptors) {
    // Setting the same value again posts nothing, so observers hear of real changes only.
    if (outOfDescriptors_ == outOfDescriptors) return;
    outOfDescriptors_ = outOfDescriptors;
    postChange();
}

void QMSProxyService::setIPv6NotIntercepted(bool notIntercepted) {
    if (ipv6NotIntercepted_ == notIntercepted) return;
    ipv6NotIntercepted_ = notIntercepted;
    postChange();
}

void QMSProxyService::postChange() {
    foundation::NotificationCenter::defaultCenter().post(QMSProxyServiceDidChangeNotification, this);
}

// The fields change later on the main queue, even when the caller is already on it, so
// statusText() does not show the new text right after the call.
void QMSProxyService::publishStatus(const std::string &text, bool running) {
    std::weak_ptr<QMSProxyService> weak = weakSelf();
    DispatchQueue::main().async([weak, text, running] {
        auto self = weak.lock();
        if (!self) return;
        // Has to be cleared, because statusText() prefers a key and would go on showing the old
        // status.
        self->statusLocalizationKey_.reset();
        self->statusText_ = text;
        self->running_ = running;
        self->postChange();
    });
}

void QMSProxyService::publishLocalizedStatus(const std::string &key, bool running) {
    std::weak_ptr<QMSProxyService> weak = weakSelf();
    DispatchQueue::main().async([weak, key, running] {
        auto self = weak.lock();
        if (!self) return;
        self->statusLocalizationKey_ = key;
        self->running_ = running;
        self->postChange();
    });
}

// Maps the tunnel's state to the published status and to the stored enabled flag. It does nothing
// during a shutdown or reinitialization, since a tunnel going down then would otherwise be stored
// as switched off.
void QMSProxyService::refreshStatus() {
    if (shuttingDown_ || reinitializing_) return;
    if (manager_) {
        switch (statusOf(manager_)) {
        case VPNStatus::Connecting:
        case VPNStatus::Reasserting: publishLocalizedStatus(QMSProxyStatusStarting, false); break;
        case VPNStatus::Connected:
            storeEnabled(true);
            publishLocalizedStatus(QMSProxyStatusRunning, true);
            break;
        default:
            // Reached for Disconnecting, Disconnected and Invalid alike. Connecting and
            // Reasserting do not get here and leave the stored flag alone.
            storeEnabled(false);
            publishLocalizedStatus(QMSProxyStatusStopped, false);
            break;
        }
        return;
    }
    std::weak_ptr<QMSProxyService> weak = weakSelf();
    netext::TransparentProxyManager::loadAllFromPreferences([weak](std::vector<ManagerRef> managers, std::optional<Error> error) {
        auto self = weak.lock();
        if (!self || error) return;
        // If one of ours is found, the second call takes the branch above, so this recursion ends
        // after one step. If none is found, the published status stays as it was.
        self->manager_ = ownedManagerFromManagers(managers);
        if (self->manager_) self->refreshStatus();
    });
}

void QMSProxyService::storeEnabled(bool enabled) {
    auto settings = QMSProxyConfiguration::load();
    if (!settings) return;
    // Saves only on a real change, so repeated status notifications do not rewrite the settings.
    if (QMSBool(*settings, proxykeys::kEnabled) == enabled) return;
    Dictionary copy = *settings;
    copy.set(proxykeys::kEnabled, enabled);
    (void)QMSProxyConfiguration::save(copy);
}

// First deals with the stop error, then with the session's bookkeeping, and last starts the
// refreshes that depend on both.
void QMSProxyService::proxyStatusDidChange() {
    const VPNStatus status = statusOf(manager_);
    // A tunnel that is up or coming up clears the remembered error. In other states the last
    // disconnect error counts as new only if it differs from unexpectedStop_ and settledStop_, so
    // several notifications for one stop give one report.
    if (status == VPNStatus::Connected || status == VPNStatus::Connecting) {
        if (unexpectedStop_) {
            unexpectedStop_.reset();
            postChange();
        }
    } else if (auto error = manager_ ? manager_->connection()->lastDisconnectError() : std::nullopt;
               error && error != unexpectedStop_ && error != settledStop_) {
        // The tunnel ended without being asked, or could not start: said in the log, the pane
        // (status and a toast) and the status menu.
        unexpectedStop_ = error;
        ++unexpectedStopCount_;
        QMS_LOG_ERROR("Transparent Proxy event=unexpected_stop reason=%@ message=\"%@\"", QMSString(error->userInfo, netext::kInterceptionReasonKey),
                      error->localizedDescription());
        postChange();
    }
    if (status != VPNStatus::Connected) {
        configurationSessionConnected_ = false;
        if (configurationRefreshInProgress_) {
            // The session that the refresh was talking to has ended. A new attempt number sets the
            // abandoned refresh apart from a later one, and clearing the flag lets reconciling go
            // on.
            ++configurationRefreshAttempt_;
            configurationRefreshInProgress_ = false;
        }
    } else if (!configurationSessionConnected_) {
        configurationSessionConnected_ = true;
        // A new session starts without a configuration applied by us. With revision 3 wanted and 3
        // applied, the applied one falls back to 0 and the two differ again.
        if (configurationRefreshRevision_ != 0) appliedConfigurationRevision_ = 0;
    }
    // Asked only in these two settled states, not on the way between them.
    if (status == VPNStatus::Connected || status == VPNStatus::Disconnected) refreshInterceptionState();
    refreshStatus();
    refreshPendingConfiguration();
    // Comes last: if the line above has started a configuration refresh,
    // canReconcileNetworkServices() refuses and this pass is left to a later call.
    reconcileNetworkServices();
}

// ---- Tick, path and wake

void QMSProxyService::tick() {
    importFlowEvents();
    refreshInterceptionStateWhileSessionRefuses();
    // The time is set when a pass really starts. One that is refused leaves it unchanged, so the
    // next tick tries again without waiting another 15 seconds.
    if (foundation::uptime() - lastNetworkHealthCheck_ >= 15.0) reconcileNetworkServices();
}

// Sums up a path as one text that can be compared. The parts are sorted, so the order of the
// interfaces does not matter: status 1 with eth0 (2) and wlan0 (3) gives "1|2:eth0|3:wlan0" either
// way round.
std::string QMSProxyService::networkPathSignature(const sys::NetworkPath &path) {
    std::vector<std::string> parts;
    parts.push_back(std::to_string(int(path.status)));
    for (const auto &i : path.interfaces) parts.push_back(foundation::QMSFormat("%u:%s", i.index, i.name));
    for (const auto &g : path.gateways)
        if (!g.empty()) parts.push_back(g);
    std::sort(parts.begin(), parts.end());
    std::string signature;
    for (size_t i = 0; i < parts.size(); ++i) signature += (i ? "|" : "") + parts[i];
    return signature;
}

void QMSProxyService::networkPathDidUpdate(const sys::NetworkPath &path) {
    std::string signature = networkPathSignature(path);
    // The first update has nothing to compare with and is merely recorded.
    bool changed = networkPathSignature_ && *networkPathSignature_ != signature;
    // Stored even when the path is down. The return of the same network then differs from the
    // recorded loss and starts a recovery.
    networkPathSignature_ = signature;
    if (changed && path.status == sys::PathStatus::Satisfied) networkEnvironmentDidChange();
}

// Collects a burst of changes into one recovery, run 2 seconds after the last. With calls at 0 and
// 1.5 seconds, the first timer finds a newer revision at 2 and gives up, and the second acts at
// 3.5.
void QMSProxyService::networkEnvironmentDidChange() {
    std::uint64_t revision = ++networkRecoveryRevision_;
    std::weak_ptr<QMSProxyService> weak = weakSelf();
    DispatchQueue::main().asyncAfter(2.0, [weak, revision] {
        auto self = weak.lock();
        if (!self || self->networkRecoveryRevision_ != revision || self->shuttingDown_) return;
        if (statusOf(self->manager_) == VPNStatus::Connected) {
            // On a live tunnel the DNS snapshot may describe the old network, so it is dropped,
            // and the higher revision marks the configuration as due again.
            self->dnsSettingsSnapshot_.reset();
            ++self->configurationRefreshRevision_;
            self->refreshPendingConfiguration();
        }
        self->reconcileNetworkServices();
    });
}

// ---- Reconcile

bool QMSProxyService::isOwnedManager(const ManagerRef &manager) {
    // A manager is ours if its provider has our extension's bundle identifier; one without a
    // protocol configuration does not count.
    if (!manager) return false;
    auto protocol = manager->protocolConfiguration();
    return protocol && protocol->providerBundleIdentifier == QMSProxyExtensionBundleIdentifier;
}

// Returns the first owned manager that is active, else the first owned one, else null.
QMSProxyService::ManagerRef QMSProxyService::ownedManagerFromManagers(const std::vector<ManagerRef> &managers) {
    ManagerRef first;
    for (const auto &m : managers) {
        if (!isOwnedManager(m)) continue;
        if (QMSProxyService::isActiveStatus(statusOf(m))) return m;
        if (!first) first = m;
    }
    return first;
}

void QMSProxyService::changeDNSOperations(int delta) {
    std::lock_guard lock(lock_);
    // A decrease at zero is ignored, so a surplus -1 cannot make the count wrap around and block
    // reconciling.
    if (delta < 0 && dnsConfigurationOperations_ == 0) return;
    dnsConfigurationOperations_ += delta;
}

std::uint64_t QMSProxyService::dnsOperations() {
    std::lock_guard lock(lock_);
    return dnsConfigurationOperations_;
}

// Asked again after each asynchronous load, because a start, a shutdown or a DNS change may have
// begun in the meantime.
bool QMSProxyService::canReconcileNetworkServices() {
    if (shuttingDown_ || reinitializing_ || startingManager_ || configurationRefreshInProgress_) return false;
    return dnsOperations() == 0;
}

// One pass loads the proxy managers, picks ours, loads the DNS proxy and then either switches off
// a DNS proxy left without a tunnel or marks a missing one for refresh. At most one pass runs at a
// time, and its generation number tells its callbacks whether they are still wanted.
void QMSProxyService::reconcileNetworkServices() {
    if (networkHealthCheckInProgress_ || !canReconcileNetworkServices()) return;
    lastNetworkHealthCheck_ = foundation::uptime();
    networkHealthCheckInProgress_ = true;
    std::uint64_t generation = ++networkHealthGeneration_;
    std::weak_ptr<QMSProxyService> weak = weakSelf();

    // Ends a pass whose loads have not answered within 8 seconds, which would otherwise block
    // later passes. Raising the generation makes answers that come after that do nothing.
    DispatchQueue::main().asyncAfter(8.0, [weak, generation] {
        auto self = weak.lock();
        if (!self || self->networkHealthGeneration_ != generation || !self->networkHealthCheckInProgress_) return;
        ++self->networkHealthGeneration_;
        self->endHealthPass();
        QMS_LOG_WARN("Network recovery phase=load_preferences result=timeout");
        self->refreshPendingConfiguration();
    });

    netext::TransparentProxyManager::loadAllFromPreferences([weak, generation](std::vector<ManagerRef> managers,
                                                                               std::optional<Error> error) {
        auto self = weak.lock();
        if (!self || self->networkHealthGeneration_ != generation) return;
        if (error || !self->canReconcileNetworkServices()) {
            self->endHealthPass();
            if (error) QMS_LOG_WARN("Network recovery phase=load_proxy error_domain=%@ error_code=%ld", error->domain, error->code);
            return;
        }
        auto activeFlag = [](const std::vector<ManagerRef> &list) {
            for (const auto &m : list)
                if (isOwnedManager(m)) {
                    VPNStatus s = statusOf(m);
                    // Disconnecting counts as active too, so a tunnel that is still going down is
                    // not taken for gone.
                    if (QMSProxyService::isActiveStatus(s) || s == VPNStatus::Disconnecting) return true;
                }
            return false;
        };
        ManagerRef selected;
        for (const auto &m : managers) {
            if (!isOwnedManager(m)) continue;
            VPNStatus s = statusOf(m);
            // Starts with the first owned manager and moves on to each later one that is active or
            // disconnecting. Of idle, active, idle the second is chosen.
            if (!selected || QMSProxyService::isActiveStatus(s) || s == VPNStatus::Disconnecting) selected = m;
        }
        bool flagA = activeFlag(managers);
        self->manager_ = selected;

        auto dns = netext::DNSProxyManager::shared();
        dns->loadFromPreferences([weak, generation, managers, flagA, activeFlag, dns](std::optional<Error> dnsError) {
            auto self = weak.lock();
            if (!self || self->networkHealthGeneration_ != generation) return;
            // The same managers are looked at again after the DNS load. A tunnel that came up
            // during the load shows here, and one that went away shows in flagA; both must be
            // false before DNS is touched.
            bool flagB = activeFlag(managers);
            auto protocol = dns->providerProtocol();
            bool owned = protocol && protocol->providerBundleIdentifier == QMSProxyExtensionBundleIdentifier;
            // Our DNS proxy is enabled but no tunnel of ours is up. A DNS proxy of another
            // provider fails the owned test and is left alone.
            if (!dnsError && self->canReconcileNetworkServices() && owned && !flagA && !flagB && dns->isEnabled()) {
                dns->setEnabled(false);
                // Turns off the 8-second timer for this pass, because the save may take longer.
                // The save's callback therefore checks no generation and ends the pass itself.
                ++self->networkHealthGeneration_;
                // Keeps canReconcileNetworkServices() false until the save has answered. The
                // matching -1 comes before the error is looked at, so a failed save releases it
                // too.
                self->changeDNSOperations(+1);
                dns->saveToPreferences([weak](std::optional<Error> saveError) {
                    auto self = weak.lock();
                    if (!self) return;
                    self->changeDNSOperations(-1);
                    self->endHealthPass();
                    if (saveError) {
                        QMS_LOG_WARN("Network recovery phase=disable_orphan_dns error_domain=%@ error_code=%ld", saveError->domain,
                                     saveError->code);
                    } else {
                        self->dnsSettingsSnapshot_.reset();
                        QMS_LOG_INFO("Network recovery result=orphan_dns_disabled");
                    }
                    self->refreshPendingConfiguration();
                });
                return;
            }
            self->endHealthPass();
            if (dnsError) QMS_LOG_WARN("Network recovery phase=load_dns error_domain=%@ error_code=%ld", dnsError->domain, dnsError->code);

            bool required = false;
            if (auto settings = QMSProxyConfiguration::load()) {
                std::string mode = QMSString(*settings, proxykeys::kDNSMode);
                if (mode.empty()) mode = "automatic";
                // A missing mode means automatic. Any other mode needs the DNS proxy in itself;
                // automatic needs it only if the rules do.
                required = mode != "automatic" || QMSProxyConfiguration::requiresDNSProxyForRuleRouting(*settings);
            }
            if (!dnsError && self->canReconcileNetworkServices() && required && statusOf(self->manager_) == VPNStatus::Connected) {
                // Stays empty when the DNS configuration belongs to another provider, and then
                // nothing is done about it. With no provider configured at all, the enabled flag
                // is still read.
                std::optional<bool> enabled;
                if (owned || !protocol) enabled = dns->isEnabled();
                if (enabled && !*enabled) {
                    self->dnsSettingsSnapshot_.reset();
                    // DNS is required but off, so the higher revision makes the configuration due
                    // again for the refresh below.
                    ++self->configurationRefreshRevision_;
                }
            }
            self->refreshPendingConfiguration();
        });
    });
}

/*
 * Runs the life of the proxy provider: a start waits for the owner watchdog to authenticate, then
 * a valid configuration is chosen and published, and only then are network settings requested that
 * claim the flows. A stop or the loss of the owner undoes this and ends the tracked relays. mutex_
 * guards the configuration, the relay list and the accepting flag, while relays and the watchdog
 * are stopped outside it because their callbacks come back for it. Each start and stop raises
 * ownerStartGeneration_, and asynchronous callbacks compare it with the value they captured so
 * that a late answer cannot act on a newer run.
 */
#include "extension/QMSTransparentProxyProvider.h"

#include <algorithm>
#include <unordered_map>

#include "extension/QMSFlowEventQueue.h"
#include "extension/QMSProxyActiveState.h"
#include "extension/QMSProxyError.h"
#include "extension/QMSProxyStartOptions.h"
#include "model/QMSLog.h"
#include "platform/foundation/Clock.h"
#include "proxyconfig/QMSProxyConfiguration.h"

using foundation::Dictionary;
using foundation::Error;

namespace {

// validate() returns something only when it refuses the document, hence the negation.
bool isValidDocument(const Dictionary &document) { return !QMSProxyConfiguration::validate(foundation::Value(document)); }

// Claims every outbound TCP and UDP flow; which of them the provider keeps is decided per flow.
netext::TransparentProxyNetworkSettings claimEverythingSettings() {
    netext::TransparentProxyNetworkSettings settings;
    settings.tunnelRemoteAddress = "127.0.0.1";
    for (auto protocol : {netext::NetworkRuleProtocol::TCP, netext::NetworkRuleProtocol::UDP}) {
        netext::NetworkRule rule;
        // A prefix length of 0 leaves no address bits to compare, so the rule matches whatever the
        // remote and local addresses are.
        rule.remotePrefix = 0;
        rule.localPrefix = 0;
        rule.direction = netext::TrafficDirection::Outbound;
        rule.protocol = protocol;
        settings.includedNetworkRules.push_back(rule);
    }
    return settings;
}

std::optional<std::string> optionalString(const foundation::Value &value) {
    // A value of another type is treated as absent, not as an error.
    if (const std::string *s = value.asString()) return *s;
    return std::nullopt;
}

}  // namespace

std::shared_ptr<QMSTransparentProxyProvider> QMSTransparentProxyProvider::make() {
    // The object has to be owned by a shared_ptr from the outset, because self() relies on
    // shared_from_this(), which throws without one.
    return std::shared_ptr<QMSTransparentProxyProvider>(new QMSTransparentProxyProvider());
}

QMSTransparentProxyProvider::~QMSTransparentProxyProvider() {
    // No lock is needed: no owner is left at this point, and the callbacks' weak pointers can no
    // longer be locked.
    if (ownerWatchdog_) ownerWatchdog_->stop();
}

std::shared_ptr<QMSTransparentProxyProvider> QMSTransparentProxyProvider::self() {
    return std::static_pointer_cast<QMSTransparentProxyProvider>(shared_from_this());
}

std::shared_ptr<QMSProxyOwnerWatchdog> QMSTransparentProxyProvider::ownerWatchdog() const {
    std::lock_guard lock(mutex_);
    return ownerWatchdog_;
}

bool QMSTransparentProxyProvider::isAcceptingFlows() const {
    std::lock_guard lock(mutex_);
    return acceptingFlows_;
}

std::optional<Dictionary> QMSTransparentProxyProvider::proxyConfiguration() const {
    std::lock_guard lock(mutex_);
    // Like the other getters, this returns a copy, so the caller can read it after the lock is
    // released while a push replaces the member.
    return proxyConfiguration_;
}

Dictionary QMSTransparentProxyProvider::proxyPasswords() const {
    std::lock_guard lock(mutex_);
    return proxyPasswords_;
}

Dictionary QMSTransparentProxyProvider::proxyBootstrapAddresses() const {
    std::lock_guard lock(mutex_);
    return proxyBootstrapAddresses_;
}

std::uint64_t QMSTransparentProxyProvider::lastConfigurationRefreshEpoch() const {
    std::lock_guard lock(mutex_);
    return lastConfigurationRefreshEpoch_;
}

std::uint64_t QMSTransparentProxyProvider::lastConfigurationRefreshRevision() const {
    std::lock_guard lock(mutex_);
    return lastConfigurationRefreshRevision_;
}

std::vector<std::shared_ptr<QMSProxyRelay>> QMSTransparentProxyProvider::bridges() const {
    std::lock_guard lock(mutex_);
    // The result is empty both when no list exists and when the list has no relays. Callers walk
    // their own copy, so a relay may remove itself from the list meanwhile.
    if (!bridges_) return {};
    return std::vector<std::shared_ptr<QMSProxyRelay>>(bridges_->begin(), bridges_->end());
}

void QMSTransparentProxyProvider::removeBridge(const QMSProxyRelay *relay) {
    std::lock_guard lock(mutex_);
    // A relay that finishes during a stop gets here after the list was reset, and there is nothing
    // left to remove.
    if (!bridges_) return;
    for (auto it = bridges_->begin(); it != bridges_->end(); ++it)
        if (it->get() == relay) {
            // Erasing invalidates the iterator, so the loop must end here.
            bridges_->erase(it);
            return;
        }
}

void QMSTransparentProxyProvider::setConfiguration(std::optional<Dictionary> configuration) {
    // Called under mutex_. Every document that reaches here was validated; the rule set is
    // prepared once per document so that each flow only asks it.
    proxyConfiguration_ = std::move(configuration);
    // The member is checked, not the parameter, which has just been moved from. With no document
    // the rule set is null; a replaced set lives on for whoever still holds its pointer.
    ruleSet_ = proxyConfiguration_ && isValidDocument(*proxyConfiguration_)
                   ? std::make_shared<const QMSProxyRuleSet>(*proxyConfiguration_)
                   : nullptr;
}

void QMSTransparentProxyProvider::stopWatchdog() {
    std::shared_ptr<QMSProxyOwnerWatchdog> watchdog;
    {
        std::lock_guard lock(mutex_);
        // Taking the pointer out under the lock means that one caller stops the watchdog and a
        // second finds null. stop() runs unlocked because the loss callback also takes mutex_.
        watchdog = std::exchange(ownerWatchdog_, nullptr);
    }
    if (watchdog) watchdog->stop();
}

// ---- Start

void QMSTransparentProxyProvider::startProxyWithOptions(Dictionary options, StartCompletion completion) {
    stopWatchdog();
    QMSSetAuthenticatedOwnerConfiguration(std::nullopt);
    ownerLost_ = false;
    ownerCancellationRequested_ = false;
    {
        std::lock_guard lock(mutex_);
        acceptingFlows_ = false;
    }
    // If this start gets generation 1 and a stop raises it to 2, a late authentication still
    // carries 1 and is answered as superseded.
    const std::uint64_t generation = ++ownerStartGeneration_;

    Dictionary providerConfiguration = protocolConfiguration().providerConfiguration;
    auto watchdog = QMSProxyOwnerWatchdog::make(providerConfiguration);
    {
        std::lock_guard lock(mutex_);
        // The watchdog is stored before it is started, so that a stop arriving during
        // authentication can already reach it.
        ownerWatchdog_ = watchdog;
    }
    std::weak_ptr<QMSTransparentProxyProvider> weak = self();
    watchdog->start(
        [weak, generation](const std::string &reason) {
            auto provider = weak.lock();
            if (provider && provider->ownerStartGeneration() == generation) provider->releaseNetworkForOwnerLoss(reason);
        },
        [weak, generation, options, completion, providerConfiguration](bool authenticated) {
            auto provider = weak.lock();
            if (!provider || provider->ownerStartGeneration() != generation || provider->isOwnerLost())
                return completion(QMSSupersededStartError());
            if (!authenticated) {
                QMS_LOG_ERROR("%@", kQMSOwnerStartRejectedLog);
                return completion(Error::posix(ENOTCONN));
            }
            // The owner configuration is published only after authentication succeeded; the start
            // itself cleared the previous one.
            QMSSetAuthenticatedOwnerConfiguration(providerConfiguration);
            provider->applyProxyWithOptions(options, completion);
        });
}

// ---- Apply

void QMSTransparentProxyProvider::applyProxyWithOptions(Dictionary options, StartCompletion completion) {
    const Dictionary providerConfiguration = protocolConfiguration().providerConfiguration;
    auto fromProtocol = [&]() -> std::optional<Dictionary> {
        auto settings = QMSProviderConfigurationSettings(providerConfiguration);
        if (settings && isValidDocument(*settings)) return settings;
        return std::nullopt;
    };
    std::optional<Dictionary> chosen;
    // With the preference set, the order is protocol, then stored; without it, stored, then
    // protocol. An invalid document counts as missing, so an invalid stored one falls through to
    // the protocol's.
    if (QMSStartOptionPreferProtocolConfiguration(options)) chosen = fromProtocol();
    if (!chosen) {
        auto stored = QMSProxyConfiguration::load();
        if (stored && isValidDocument(*stored)) chosen = stored;
    }
    if (!chosen) chosen = fromProtocol();
    if (!chosen) {
        // No network settings were requested yet on this path, so ending the watchdog and clearing
        // the owner is enough.
        stopWatchdog();
        QMSSetAuthenticatedOwnerConfiguration(std::nullopt);
        return completion(QMSProxyError("Shared proxy configuration is unavailable or invalid."));
    }

    // Old entries are cleared before flows are accepted again, so this cannot wipe the entries of
    // flows taken under the new configuration.
    QMSRemoveAllMonitoredFlows();
    {
        std::lock_guard lock(mutex_);
        // A second apply without a stop keeps the running relays tracked, so that stop and the
        // end-flow message still reach them.
        if (!bridges_) bridges_.emplace();
        // Acceptance, configuration and passwords change under one lock and before the settings
        // are requested, because flows may arrive as soon as the settings take effect.
        acceptingFlows_ = true;
        setConfiguration(chosen);
        proxyPasswords_ = QMSStartOptionProxyPasswords(options);
        proxyBootstrapAddresses_ = QMSStartOptionProxyBootstrapAddresses(options);
        QMSSetActiveProxyPasswords(proxyPasswords_);
        QMSSetActiveDNSSettings(chosen, optionalString(QMSStartOptionDNSBootstrapAddress(options)),
                                proxyBootstrapAddresses_);
    }

    const std::uint64_t generation = ownerStartGeneration();
    std::weak_ptr<QMSTransparentProxyProvider> weak = self();
    setTunnelNetworkSettings(claimEverythingSettings(), [weak, generation, completion](std::optional<Error> error) {
        auto provider = weak.lock();
        if (!provider) return completion(QMSSupersededStartError());
        // The run ended while the settings were being applied. They are withdrawn first, and the
        // start is reported as superseded whether or not the withdrawal succeeds.
        if (provider->isOwnerLost() || provider->ownerStartGeneration() != generation) {
            provider->setTunnelNetworkSettings(std::nullopt, [completion](std::optional<Error>) { completion(QMSSupersededStartError()); });
            return;
        }
        if (error) {
            {
                // The lock is confined to this block because stopWatchdog() takes mutex_ itself.
                std::lock_guard lock(provider->mutex_);
                provider->acceptingFlows_ = false;
            }
            provider->stopWatchdog();
        }
        completion(error);
    });
}

// ---- Owner loss

void QMSTransparentProxyProvider::releaseNetworkForOwnerLoss(const std::string &reason) {
    // The exchange lets the first report through and makes repeated ones return.
    if (ownerLost_.exchange(true)) return;
    QMSSetAuthenticatedOwnerConfiguration(std::nullopt);
    const std::uint64_t generation = ownerStartGeneration();
    {
        std::lock_guard lock(mutex_);
        acceptingFlows_ = false;
    }
    QMS_LOG_WARN("Tallowgate owner protection provider=transparent event=release_network reason=%@", reason);

    std::weak_ptr<QMSTransparentProxyProvider> weak = self();
    // Two paths lead to finishOwnerLoss(): this callback and the timer below, which covers a
    // callback that is late or never comes. A failure to clear the settings is only logged, since
    // the provider has to end either way.
    setTunnelNetworkSettings(std::nullopt, [weak, generation](std::optional<Error> error) {
        auto provider = weak.lock();
        if (!provider || provider->ownerStartGeneration() != generation) return;
        if (error)
            QMS_LOG_ERROR("Tallowgate owner protection clear_settings_failed error_domain=%@ error_code=%ld", error->domain,
                          error->code);
        provider->finishOwnerLoss();
    });
    foundation::DispatchQueue::main().asyncAfter(kQMSOwnerLossCancelTimeout, [weak, generation] {
        auto provider = weak.lock();
        if (!provider || !provider->isOwnerLost() || provider->ownerStartGeneration() != generation) return;
        QMS_LOG_WARN("Tallowgate owner protection provider=transparent event=cancel_after_settings_timeout");
        provider->finishOwnerLoss();
    });
}

void QMSTransparentProxyProvider::finishOwnerLoss() {
    // Whichever path arrives second stops here, so the provider is stopped and cancelled once per
    // loss.
    if (ownerCancellationRequested_.exchange(true)) return;
    std::weak_ptr<QMSTransparentProxyProvider> weak = self();
    // The cancel is issued from the stop's completion, after the relays have been finished.
    stopProxyWithReason(netext::ProviderStopReason::ProviderFailed, [weak] {
        if (auto provider = weak.lock()) provider->cancelProxyWithError(std::nullopt);
    });
}

// ---- Stop

void QMSTransparentProxyProvider::stopProxyWithReason(netext::ProviderStopReason, std::function<void()> completion) {
    // Raising the generation first makes callbacks still pending from the ended run see a
    // mismatch.
    ++ownerStartGeneration_;
    stopWatchdog();
    std::vector<std::shared_ptr<QMSProxyRelay>> relays;
    {
        std::lock_guard lock(mutex_);
        acceptingFlows_ = false;
        // The relays are copied before the list is dropped, since they are finished after the lock
        // is released. proxyConfiguration_ and the rule set stay in place, so acceptingFlows_ is
        // what tells that the provider has stopped.
        if (bridges_) relays.assign(bridges_->begin(), bridges_->end());
        bridges_.reset();
        QMSSetActiveProxyPasswords(Dictionary());
        QMSSetActiveDNSSettings(std::nullopt, std::nullopt, std::nullopt);
        QMSSetAuthenticatedOwnerConfiguration(std::nullopt);
    }
    for (auto &relay : relays) relay->finishWithoutReason();
    QMSRemoveAllMonitoredFlows();
    if (completion) completion();
}

// ---- Monitored flows

foundation::Array QMSTransparentProxyProvider::monitoredFlowSnapshot() {
    std::unordered_map<std::string, QMSFlowTraffic> traffic;
    for (auto &relay : bridges()) {
        // DNS relays and relays without a flow id add no traffic figures. If two relays share an
        // id, the later one's figures replace the earlier one's.
        if (relay->relayKind() == QMSProxyRelay::Kind::DNSUDP) continue;
        std::string flowID = relay->monitorFlowID();
        if (flowID.empty()) continue;
        QMSProxyRelay::Traffic t = relay->traffic();
        traffic[flowID] = QMSFlowTraffic{t.bytesUp, t.bytesDown, t.lastTrafficAtMs};
    }
    return QMSMonitoredFlowSnapshot(traffic);
}

void QMSTransparentProxyProvider::retireIdleFlowsForRecoveredProxyIDs(const std::set<std::string> &ids, double recoveredAtMs) {
    std::vector<std::shared_ptr<QMSProxyRelay>> relays;
    std::set<std::string> readyIDs;
    {
        std::lock_guard lock(mutex_);
        // This runs some time after the push that saw the recovery, so a stop in between makes it
        // a no-op.
        if (!acceptingFlows_) return;
        if (bridges_) relays.assign(bridges_->begin(), bridges_->end());
        if (proxyConfiguration_)
            if (const foundation::Array *proxies = ProxySettingsReader(*proxyConfiguration_).proxies())
                for (const auto &value : *proxies)
                    if (const Dictionary *record = value.asDictionary()) {
                        ProxyServer proxy(*record);
                        // Readiness is read again from the current configuration; a proxy that
                        // dropped once more during the delay keeps its flows.
                        if (proxy.isReady() && ids.count(proxy.id())) readyIDs.insert(proxy.id());
                    }
    }
    const double nowMs = double(QMSNowMillis());
    std::vector<std::shared_ptr<QMSProxyFlowBridge>> retired;
    for (auto &relay : relays) {
        auto bridge = std::dynamic_pointer_cast<QMSProxyFlowBridge>(relay);
        if (!bridge) continue;
        std::lock_guard lock(bridge->lock());
        if (bridge->isStopped() || !readyIDs.count(bridge->proxyID())) continue;
        // With recovery at 40000 and now at 45000, a flow started at 10000, last active at 28000
        // and stamped at 30000 is retired: it has been idle for 17000 ms. Traffic at 31000 would
        // keep it, as the flow outlived the drop. A stamp of 0 means no drop, and one of 42000
        // belongs to a drop after this recovery.
        double drop = bridge->proxyDropAtMs();
        double last = bridge->lastTrafficAtMs();
        if (drop > 0 && drop <= recoveredAtMs && drop >= last && nowMs - std::max(last, bridge->startedAtMs()) >= 5000)
            retired.push_back(bridge);
    }
    // Finishing waits until each bridge lock is released, and mutex_ with them, because the finish
    // action takes mutex_ to remove the relay. The empty error ends the flow without a failure.
    for (auto &bridge : retired) bridge->finishWithError(std::nullopt);
}

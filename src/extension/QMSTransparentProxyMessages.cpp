// Provider messages of the transparent proxy provider: the application's flow-event import
// ("events"), its end-flow action ("endFlow") and its configuration push ("configure").

#include <set>

#include "extension/QMSDNSCache.h"
#include "extension/QMSFlowEventQueue.h"
#include "proxyconfig/QMSFlowFailureReason.h"
#include "proxyconfig/QMSProviderMessages.h"
#include "extension/QMSProxyActiveState.h"
#include "extension/QMSProxyDNSUDPBridge.h"
#include "extension/QMSProxyError.h"
#include "extension/QMSProxyFailureCooldown.h"
#include "extension/QMSProxyUDPBridge.h"
#include "extension/QMSTransparentProxyProvider.h"
#include "platform/netext/Interception.h"
#include "proxyconfig/QMSProxyConfiguration.h"

using foundation::Array;
using foundation::Dictionary;
namespace pm = providermessage;

namespace {

// This reply carries no reason, unlike the owner-unavailable and not-found replies, which add one.
Dictionary failureReply() { return Dictionary{{pm::kOK, false}}; }

// The first proxy record of proxies with id, or nullptr.
const Dictionary *proxyWithID(const Array *proxies, const std::string &id) {
    if (!proxies) return nullptr;
    // Entries that are not dictionaries are stepped over, so one malformed entry does not hide the
    // records after it.
    for (const auto &value : *proxies)
        if (const Dictionary *record = value.asDictionary())
            if (ProxyServer(*record).id() == id) return record;
    return nullptr;
}

}  // namespace

void QMSTransparentProxyProvider::handleAppMessage(foundation::Data message, MessageCompletion completion) {
    // The lambda holds completion by reference, so it must not outlive this call. With an empty
    // completion the command still runs and its reply is dropped.
    auto reply = [&](const Dictionary &d) {
        if (completion) completion(QMSEncodeProviderReply(d));
    };
    // The watchdog is null before a start and after stopWatchdog(), so a stopped provider answers
    // here without decoding the message.
    if (isOwnerLost() || !ownerWatchdog())
        return reply(Dictionary{{pm::kOK, false}, {pm::kReason, pm::kOwnerUnavailable}});
    auto request = QMSDecodeProviderMessage(message);
    if (!request) return reply(failureReply());
    const std::string command = QMSProviderMessageCommand(*request);
    if (command == pm::kEvents) return reply(handleEventsMessage(*request));
    if (command == pm::kEndFlow) return reply(handleEndFlowMessage(*request));
    if (command == pm::kConfigure) return reply(handleConfigureMessage(*request));
    reply(failureReply());
}

Dictionary QMSTransparentProxyProvider::handleEventsMessage(const Dictionary &request) {
    QMSEventsRequest decoded = QMSDecodeEventsRequest(request);
    // Entries that fail their checks are skipped inside; they never fail the message.
    if (decoded.dnsCacheGeneration) QMSDNSAdoptApplicationCacheEntries(*decoded.dnsCacheGeneration, decoded.dnsCacheEntries);
    Array events = QMSTakePendingFlowEvents(kQMSEventsPerReply);
    Array activeFlows = monitoredFlowSnapshot();
    Array autoConnect;
    for (auto &id : QMSTakePendingAutoConnectProxyIDs()) autoConnect.emplace_back(id);
    Dictionary reply{{pm::kEventsKey, events}, {pm::kActiveFlows, activeFlows}, {pm::kAutoConnectProxyIDs, autoConnect}};
    // The two flags and the dropped count are added only when true or above zero, so a reader must
    // take a missing key as false or 0.
    if (netext::interception::isIPv6NotIntercepted()) reply.set(pm::kIPv6NotIntercepted, true);
    if (netext::interception::isOutOfDescriptors()) reply.set(pm::kOutOfDescriptors, true);
    if (const size_t dropped = QMSTakeDroppedFlowEventCount()) reply.set(pm::kDroppedEvents, std::int64_t(dropped));
    return reply;
}

Dictionary QMSTransparentProxyProvider::handleEndFlowMessage(const Dictionary &request) {
    const Dictionary notFound{{pm::kOK, false}, {pm::kReason, pm::kNotFound}};
    auto flowID = QMSDecodeEndFlowRequest(request);
    if (!flowID) return notFound;
    // The shared_ptr keeps the relay alive once the lock is released, even if it leaves the list
    // in between.
    std::shared_ptr<QMSProxyRelay> found;
    {
        std::lock_guard lock(mutex_);
        // DNS relays are passed over, just as monitoredFlowSnapshot() leaves them out, so no id
        // can end one.
        if (bridges_)
            for (auto &relay : *bridges_)
                if (relay->relayKind() != QMSProxyRelay::Kind::DNSUDP && relay->monitorFlowID() == *flowID) {
                    found = relay;
                    break;
                }
    }
    if (!found) return notFound;
    // Outside the provider's lock: the relay's finish action takes it to remove the relay.
    found->endByUser();
    return Dictionary{{pm::kOK, true}};
}

Dictionary QMSTransparentProxyProvider::handleConfigureMessage(const Dictionary &request) {
    auto decoded = QMSDecodeConfigureRequest(request);
    // validate() yields a value when it refuses a document. Both checks precede any change of
    // state, so a refused push leaves the running configuration as it was.
    if (!decoded || QMSProxyConfiguration::validate(foundation::Value(decoded->configuration))) return failureReply();
    const std::uint64_t epoch = decoded->refreshEpoch;
    const std::uint64_t revision = decoded->refreshRevision;

    std::vector<std::shared_ptr<QMSProxyRelay>> paused;
    std::set<std::string> recovered;
    const std::int64_t nowMs = QMSNowMillis();
    {
        std::lock_guard lock(mutex_);
        // Pushes are ordered by epoch, then revision. After (3, 7), both (2, 9) and (3, 6) are
        // stale, while (3, 7) again and (4, 0) are applied. A stale push still gets ok, with the
        // stale mark added.
        if (epoch < lastConfigurationRefreshEpoch_ ||
            (epoch == lastConfigurationRefreshEpoch_ && revision < lastConfigurationRefreshRevision_))
            return Dictionary{{pm::kOK, true}, {pm::kStale, true}};

        std::vector<std::shared_ptr<QMSProxyRelay>> relays;
        if (bridges_) relays.assign(bridges_->begin(), bridges_->end());
        // A relay can match more than one newly paused proxy, as DNS relays do; the set lets it
        // enter paused once.
        std::set<const QMSProxyRelay *> collected;
        auto collect = [&](const std::shared_ptr<QMSProxyRelay> &relay) {
            if (collected.insert(relay.get()).second) paused.push_back(relay);
        };

        // This pointer, and each oldRecord found through it, points into proxyConfiguration_. The
        // comparison must therefore end before setConfiguration() replaces that document.
        const Array *oldProxies = proxyConfiguration_ ? ProxySettingsReader(*proxyConfiguration_).proxies() : nullptr;
        if (const Array *newProxies = ProxySettingsReader(decoded->configuration).proxies()) {
            for (const auto &value : *newProxies) {
                const Dictionary *newRecord = value.asDictionary();
                if (!newRecord) continue;
                ProxyServer next(*newRecord);
                const std::string id = next.id();
                const Dictionary *oldRecord = proxyWithID(oldProxies, id);

                auto oldPassword = QMSProviderMessagePassword(proxyPasswords_, id);
                auto newPassword = QMSProviderMessagePassword(decoded->proxyPasswords, id);
                // A changed record or password lifts the cooldown, and so does a password lookup
                // that yields nothing on either side. A record without a predecessor does not lift
                // it by itself.
                if ((oldRecord && *oldRecord != *newRecord) || !oldPassword || !newPassword || *oldPassword != *newPassword)
                    QMSRemoveProxyFailureCooldown(id);

                // Only the step from running to paused counts, so repeating a paused record ends
                // nothing. DNS relays are collected whichever proxy was paused.
                if (next.isTrafficPaused() && !(oldRecord && ProxyServer(*oldRecord).isTrafficPaused()))
                    for (auto &relay : relays)
                        if (relay->relayKind() == QMSProxyRelay::Kind::DNSUDP || relay->proxyID() == id) collect(relay);

                if (!next.sourceUUID().empty() && oldRecord) {
                    const bool wasReady = ProxyServer(*oldRecord).isReady();
                    if (!wasReady && next.isReady()) recovered.insert(id);
                    // Losing readiness stamps the drop time on the proxy's flow bridges;
                    // retireIdleFlowsForRecoveredProxyIDs() later compares it with their last
                    // traffic. The bridge lock is taken inside mutex_, so code holding a bridge
                    // lock must not go on to take mutex_.
                    if (wasReady && !next.isReady())
                        for (auto &relay : relays)
                            if (auto bridge = std::dynamic_pointer_cast<QMSProxyFlowBridge>(relay)) {
                                std::lock_guard bridgeLock(bridge->lock());
                                if (bridge->proxyID() == id) bridge->setProxyDropAtMs(double(nowMs));
                            }
                }
            }
        }

        setConfiguration(decoded->configuration);
        proxyPasswords_ = decoded->proxyPasswords;
        proxyBootstrapAddresses_ = decoded->proxyBootstrapAddresses;
        lastConfigurationRefreshEpoch_ = epoch;
        lastConfigurationRefreshRevision_ = revision;
        // The active settings change under the same lock as the members, so a concurrent push or
        // stop cannot leave the two out of step.
        QMSSetActiveProxyPasswords(proxyPasswords_);
        QMSSetActiveDNSSettings(decoded->configuration, decoded->dnsBootstrapAddress, proxyBootstrapAddresses_);
    }

    // By now the new configuration is in place. Each relay type takes the paused reason in its own
    // form, and an unrecognised type ends without one.
    for (auto &relay : paused) {
        if (auto tcp = std::dynamic_pointer_cast<QMSProxyFlowBridge>(relay)) tcp->finishWithError(QMSProxyTrafficPausedError());
        else if (auto udp = std::dynamic_pointer_cast<QMSProxyUDPBridge>(relay))
            udp->finishWithReason(std::string(flowreason::kProxyTrafficPaused));
        else if (auto dns = std::dynamic_pointer_cast<QMSProxyDNSUDPBridge>(relay))
            dns->finishWithReason(std::string(flowreason::kProxyTrafficPaused));
        else relay->finishWithoutReason();
    }

    // The delayed task holds only a weak pointer, so it does not prolong the provider's life. It
    // passes the time of this push as the moment of recovery.
    if (!recovered.empty()) {
        std::weak_ptr<QMSTransparentProxyProvider> weak = self();
        foundation::DispatchQueue::global(foundation::QoS::Utility).asyncAfter(5, [weak, recovered, nowMs] {
            if (auto provider = weak.lock()) provider->retireIdleFlowsForRecoveredProxyIDs(recovered, double(nowMs));
        });
    }
    return Dictionary{{pm::kApplied, true}, {pm::kOK, true}};
}

// The one-second pull of flow events: on-demand stamps, the "events" request with its DNS cache
// window, and the hand-over of the reply's results to the main thread.

#include <memory>

#include "model/QMSLog.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/PropertyList.h"
#include "proxyconfig/QMSProviderMessages.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyconfig/QMSProxySettings.h"
#include "proxyservice/QMSProxyFlowImport.h"
#include "proxyservice/QMSProxyService.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::DispatchQueue;
using foundation::Value;
namespace pm = providermessage;

namespace {

// How long a tick waits for the reply of the previous "events" request before sending another:
// a stalled extension must not collect one unanswered request per second.
constexpr double kEventsReplyPatience = 5.0;

}  // namespace

// Takes one of two ways: a connected session sends a request and returns early, while the code
// past that return clears what is held about flows. A full reply calls this method again from the
// main queue, so it can run more often than the tick.
void QMSProxyService::importFlowEvents() {
    synchronizeConnectionProxies();
    auto session = manager_ ? manager_->connection() : nullptr;
    // Shared with the reply's work below, which reads it on other threads: one copy per tick.
    const auto settings = std::make_shared<const Dictionary>(QMSProxyConfiguration::load().value_or(Dictionary{}));
    const bool connected = session && session->status() == netext::VPNStatus::Connected;
    // The wish to run counts before the tunnel is up, so the guardian check and the on-demand
    // starts below also work while the session is still connecting. The "events" request needs the
    // connected state itself.
    const bool active = wantsRunning_ || connected;

    if (active) {
        bool guardianRunning;
        {
            // The lock covers just the look at the guardian and is given back before
            // ensureOwnerServer() runs.
            std::lock_guard<std::recursive_mutex> guard(lock_);
            guardianRunning = networkCleanupGuardian_ && networkCleanupGuardian_->isRunning();
        }
        // With the last launch at uptime 100.0, a tick at 104.2 leaves a missing guardian alone
        // and one at 105.2 calls ensureOwnerServer().
        if (!guardianRunning && foundation::uptime() - lastGuardianLaunchUptime_ >= 5.0) (void)ensureOwnerServer();
    }
    if (!handledAutoConnectRequests_) handledAutoConnectRequests_ = Dictionary{};

    if (active) {
        if (const Array *proxies = settings->array(proxykeys::kProxies)) {
            for (const Value &p : *proxies) {
                const Dictionary *proxy = p.asDictionary();
                if (!proxy || !QMSBool(*proxy, proxykeys::kAutoConnect) || proxy->string(proxykeys::kSourceUUID).empty())
                    continue;
                const std::string id = proxy->string(proxykeys::kID);
                const double stamp = QMSProxyConfiguration::autoConnectRequestTimeForProxyID(id);
                const double handled = handledAutoConnectRequests_->real(id);
                // A stamp counts once and for 30 seconds. With 1000 handled and a stamp of 1010, a
                // tick at 1011 starts the connection and the next one finds 1010 no longer greater
                // than the handled time; a tick that first sees the stamp at 1041 passes it over.
                if (stamp > handled && foundation::wallTime() - stamp <= 30.0) {
                    handledAutoConnectRequests_->set(id, Value(stamp));
                    startConnectionForProxyID(Value(id));
                }
            }
        }
    }

    if (connected) {
        // Sent at 100.0, the request holds back ticks until 105.0 unless its reply resets the time
        // earlier.
        if (flowEventsRequestSentAt_ && foundation::uptime() - *flowEventsRequestSentAt_ < kEventsReplyPatience) return;
        // Ties a reply to the request being waited for: a late reply to request 7 must not end the
        // wait for request 8. Its results are still worked off.
        const std::uint64_t requestID = ++flowEventsRequestID_;
        flowEventsRequestSentAt_ = foundation::uptime();
        const auto snapshot = std::make_shared<const Array>(QMSProxyConfiguration::dnsCacheEntries());
        // The cache goes out in windows, and the offset moves to the end of the one sent: a start
        // of 200 and a length of 100 send entries 200 to 299 and leave 300 for the next request.
        // The window must lie inside the snapshot, because the iterators below are not checked.
        const QMSDNSCacheWindow window = QMSDNSCacheWindowFor(snapshot->size(), dnsCacheSeedOffset_);
        Array slice(snapshot->begin() + std::ptrdiff_t(window.start),
                    snapshot->begin() + std::ptrdiff_t(window.start + window.length));
        dnsCacheSeedOffset_ = window.start + window.length;
        const std::string generation = QMSProxyConfiguration::dnsCacheGeneration();
        Dictionary request{{pm::kCommand, std::string(pm::kEvents)},
                           {pm::kDNSCacheGeneration, generation},
                           {pm::kDNSCacheEntries, std::move(slice)}};
        auto data = foundation::writePropertyList(Value(std::move(request)), foundation::PropertyListFormat::Binary);
        // The reply can outlive the service, so the callbacks hold a weak pointer and lock it on
        // the main queue before they touch members. The queue is copied so that it can be reached
        // without the service.
        std::weak_ptr<QMSProxyService> weak = weakSelf();
        DispatchQueue queue = flowEventQueue_;
        auto onReply = [weak, queue, generation, snapshot, settings, requestID](std::optional<foundation::Data> replyData) {
            DispatchQueue::main().async([weak, requestID] {
                auto self = weak.lock();
                if (self && self->flowEventsRequestID_ == requestID) self->flowEventsRequestSentAt_.reset();
            });
            auto reply = QMSParseFlowReply(replyData);
            // Works from the captured values alone. The snapshot and generation are those of the
            // request, not of the moment the reply arrives.
            queue.async([weak, reply, generation, snapshot, settings] {
                auto result = std::make_shared<QMSFlowReplyResult>(
                    QMSWorkFlowReply(reply, generation, *snapshot, foundation::wallTime()));
                if (!result->startProxyIDs.empty()) {
                    DispatchQueue::main().async([weak, result] {
                        auto self = weak.lock();
                        if (!self) return;
                        for (const std::string &id : result->startProxyIDs) self->startConnectionForProxyID(Value(id));
                    });
                }
                DispatchQueue::main().async([weak, result, settings] {
                    auto self = weak.lock();
                    if (!self) return;
                    self->recordProxyTrafficEvents(result->events, *settings);
                    self->updateFlowMonitorWithEvents(result->events, result->activeFlows, result->dnsNames);
                    self->setIPv6NotIntercepted(result->ipv6NotIntercepted);
                    self->setOutOfDescriptors(result->outOfDescriptors);
                    self->stopIdleAutoConnections();
                    // A full reply leaves more waiting (a burst of lookups): fetched now, not a
                    // tick later each, so the lines after a burst are not held back behind it.
                    if (result->events.size() >= kQMSEventsPerReply) self->importFlowEvents();
                });
            });
        };
        // A message that could not be sent is worked off like an empty reply.
        if (!data || !session->sendProviderMessage(std::move(*data), onReply).ok()) onReply(std::nullopt);
        return;
    }

    // Without this, the first tick after a reconnect could wait out the patience for a request
    // sent over the old connection.
    flowEventsRequestSentAt_.reset();
    activeFlowProxies_.clear();
    recentMonitorDNSAnswers_.clear();
    lastTrafficByFlowID_.clear();
    proxyTrafficTotalsByID_.clear();
    // Posts just when there was something to clear; otherwise a disconnected service would notify
    // its observers on each tick.
    if (!monitoredFlows_.empty() || !monitorRowsByID_.empty()) {
        monitorRowsByID_.clear();
        monitoredFlows_.clear();
        foundation::NotificationCenter::defaultCenter().post(QMSProxyFlowMonitorDidChangeNotification, this);
    }
    if (stopping_) stopOwnedAutoConnections();
    else stopIdleAutoConnections();
}

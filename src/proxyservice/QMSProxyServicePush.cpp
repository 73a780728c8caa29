// The configuration push: while the tunnel runs, every change of the settings, the proxy
// passwords or the bootstrap addresses goes to the extension in a numbered "configure" message,
// retried a few times, with the DNS proxy set up again when its part of the settings changed.
// Message bodies carry passwords and are never logged.

#include <memory>

#include "model/QMSLog.h"
#include "platform/foundation/PropertyList.h"
#include "proxyconfig/QMSProviderMessages.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyconfig/QMSProxySettings.h"
#include "proxyservice/QMSProxyFlowImport.h"
#include "proxyservice/QMSProxyProviderConfiguration.h"
#include "proxyservice/QMSProxyService.h"

using foundation::Dictionary;
using foundation::DispatchQueue;
using foundation::Error;
using foundation::Value;
namespace pm = providermessage;

namespace {

// A change raises configurationRefreshRevision_, and after a short delay
// refreshPendingConfiguration() sends the current settings if that revision is not applied yet.
// The reply, the timeout, a send failure or the DNS set-up then leads to
// finishConfigurationRefreshForRevision(), which records the result and decides whether to push
// again. The revision tells which change a push carries, and the attempt number tells which
// exchange a callback belongs to. One push runs at a time, and its state is handled on the main
// queue.
constexpr double kChangeSettleDelay = 0.2;
constexpr double kPushReplyTimeout = 8.0;
constexpr std::uint64_t kPushRetries = 2;  // after the first failure: at most three tries in a row

bool userInfoFlag(const foundation::Notification &notification, const char *key) {
    // A missing key or a value that is not a number reads as false.
    const Value &v = notification.userInfo[key];
    return v.isNumber() && v.boolValue();
}

// ok true and not stale; anything that is no property-list dictionary is a refusal.
bool replyAccepted(const std::optional<foundation::Data> &data) {
    auto reply = QMSParseFlowReply(data);
    return reply && QMSBool(*reply, pm::kOK) && !QMSBool(*reply, pm::kStale);
}

}  // namespace

void QMSProxyService::proxyConfigurationDidChange(const foundation::Notification &notification) {
    if (userInfoFlag(notification, QMSProxyConfigurationPresentationOnlyKey)) return;
    bool credentialsChanged = userInfoFlag(notification, QMSProxyConfigurationCredentialsChangedKey);
    std::weak_ptr<QMSProxyService> weak = weakSelf();
    DispatchQueue::main().async([weak, credentialsChanged] {
        auto self = weak.lock();
        if (!self) return;
        if (credentialsChanged) ++self->dnsCredentialRevision_;
        std::uint64_t revision = ++self->configurationRefreshRevision_;
        // A new change gets its full number of tries, even when the revision before it had used
        // them up.
        self->configurationRefreshFailures_ = 0;
        // A burst of changes gives one push, of the last revision.
        DispatchQueue::main().asyncAfter(kChangeSettleDelay, [weak, revision] {
            // Three changes in quick succession may take revisions 5, 6 and 7. The timers of 5 and
            // 6 then find 7 and do nothing, so only the last one pushes.
            auto self = weak.lock();
            if (self && self->configurationRefreshRevision_ == revision) self->refreshPendingConfiguration();
        });
    });
}

void QMSProxyService::refreshPendingConfiguration() {
    // Returning during a running push loses no change: when that push finishes, it sees that the
    // revision has moved on and calls this method again.
    if (shuttingDown_ || networkHealthCheckInProgress_ || configurationRefreshInProgress_) return;
    if (appliedConfigurationRevision_ == configurationRefreshRevision_) return;
    if (!manager_ || statusOfManager() != netext::VPNStatus::Connected) return;
    auto settings = QMSProxyConfiguration::load();
    // validate() returns a problem if there is one, so settings that fail it are not sent and the
    // revision stays unapplied.
    if (!settings || QMSProxyConfiguration::validate(Value(*settings))) return;
    if (!wantsRunning_ && !QMSBool(*settings, proxykeys::kEnabled)) return;

    const std::uint64_t revision = configurationRefreshRevision_;
    // A retry sends the same revision again, so the revision alone could not tell a late reply to
    // the first try from the reply to the second. Shutdown also raises this number, to drop a push
    // in flight.
    const std::uint64_t attempt = ++configurationRefreshAttempt_;
    configurationRefreshInProgress_ = true;

    Dictionary message{{pm::kCommand, std::string(pm::kConfigure)},
                       {pm::kConfiguration, *settings},
                       {pm::kRefreshEpoch, std::int64_t(configurationRefreshEpoch_)},
                       {pm::kRefreshRevision, std::int64_t(revision)},
                       {pm::kProxyPasswords, QMSProxyPasswordsForConfiguration(*settings)},
                       {pm::kDNSBootstrapAddress, QMSProxyConfiguration::dnsBootstrapAddress().value_or("")},
                       {pm::kProxyBootstrapAddresses, QMSProxyConfiguration::proxyBootstrapAddresses()}};
    auto data = foundation::writePropertyList(Value(std::move(message)), foundation::PropertyListFormat::Binary);
    std::weak_ptr<QMSProxyService> weak = weakSelf();
    // Shared by the reply and the timeout, so whichever comes first settles the push. As the reply
    // sets it before the DNS set-up begins, the 8 s limit covers only the wait for the reply.
    auto handled = std::make_shared<bool>(false);
    // The DNS set-up works from the settings that were sent, even if the stored ones change before
    // the reply arrives.
    Dictionary pushed = *settings;

    auto onReply = [weak, revision, attempt, handled, pushed](std::optional<foundation::Data> reply) {
        // Moved to the main queue whatever queue the reply came on.
        DispatchQueue::main().async([weak, revision, attempt, handled, pushed, reply] {
            auto self = weak.lock();
            if (!self || !self->configurationRefreshInProgress_ || self->configurationRefreshAttempt_ != attempt || *handled)
                return;
            *handled = true;
            if (!replyAccepted(reply)) {
                QMS_LOG_WARN("Transparent Proxy rejected a configuration update");
                return self->finishConfigurationRefreshForRevision(revision, false);
            }
            // When a newer change is waiting, the DNS set-up is left to its push, so that the DNS
            // proxy is not configured from outdated settings.
            if (self->configurationRefreshRevision_ != revision) return self->finishConfigurationRefreshForRevision(revision, true);
            if (self->dnsSettingsSnapshot_ && *self->dnsSettingsSnapshot_ == self->dnsSignatureForConfiguration(pushed))
                return self->finishConfigurationRefreshForRevision(revision, true);
            self->configureDNSForConfiguration(pushed, [weak, revision, attempt](std::optional<Error> error) {
                auto self = weak.lock();
                // Checked again because the DNS set-up takes time, and a shutdown may have dropped
                // this attempt meanwhile.
                if (!self || !self->configurationRefreshInProgress_ || self->configurationRefreshAttempt_ != attempt) return;
                if (error) {
                    QMS_LOG_WARN("DNS proxy configuration update failed: domain=%@ code=%ld", error->domain, error->code);
                    return self->finishConfigurationRefreshForRevision(revision, false);
                }
                // Push again at once: the DNS set-up stored bootstrap addresses the extension needs.
                if (self->configurationRefreshRevision_ == revision) ++self->configurationRefreshRevision_;
                // If revision 7 was pushed and is still the latest, the line above makes it 8.
                // Here 7 is recorded as applied, no longer counts as current, and 8 is pushed
                // without a delay. If a newer change came during the set-up, no extra step is
                // needed, since that change causes the next push anyway.
                self->finishConfigurationRefreshForRevision(revision, true);
            });
        });
    };

    std::optional<Error> sendError;
    bool sent = false;
    if (data) {
        auto result = manager_->connection()->sendProviderMessage(std::move(*data), onReply);
        sent = result.ok();
        if (!sent) sendError = result.error();
    }
    if (!sent) {
        if (sendError) QMS_LOG_WARN("Transparent Proxy configuration update failed: domain=%@ code=%ld", sendError->domain, sendError->code);
        else QMS_LOG_WARN("Transparent Proxy configuration update failed: domain=%@ code=%ld", std::string("serialization"), 0L);
        // No reply will come for a message that was not sent, so the push has to end here;
        // otherwise configurationRefreshInProgress_ would stay set and block later pushes.
        return finishConfigurationRefreshForRevision(revision, false);
    }
    DispatchQueue::main().asyncAfter(kPushReplyTimeout, [weak, revision, attempt, handled] {
        auto self = weak.lock();
        if (!self || *handled) return;
        if (!self->configurationRefreshInProgress_ || self->configurationRefreshAttempt_ != attempt) return;
        *handled = true;  // a late reply is ignored
        QMS_LOG_WARN("Transparent Proxy configuration update failed: stage=timeout");
        self->finishConfigurationRefreshForRevision(revision, false);
    });
}

void QMSProxyService::finishConfigurationRefreshForRevision(std::uint64_t revision, bool success) {
    // Cleared first, because refreshPendingConfiguration() below returns at once while it is set.
    configurationRefreshInProgress_ = false;
    const bool current = revision == configurationRefreshRevision_;
    if (success) {
        appliedConfigurationRevision_ = revision;
        configurationRefreshFailures_ = 0;
        if (current) QMS_LOG_INFO("Transparent Proxy configuration refreshed revision=%lu", static_cast<unsigned long>(revision));
    } else if (current) {
        ++configurationRefreshFailures_;
    }
    // The pushed revision is outdated, so the newest one goes out now, whether this push succeeded
    // or not. A failure of the outdated one is not counted against it.
    if (!current) return refreshPendingConfiguration();
    if (success) return;
    // The first failure waits 1 s and the second 2 s; the third makes the count 3, which is above
    // 2, and ends the retries. The next settings change sets the count back to 0. Each retry goes
    // through all the checks of refreshPendingConfiguration() again, so it sends nothing if the
    // tunnel has gone down meanwhile.
    if (configurationRefreshFailures_ <= kPushRetries) {
        std::weak_ptr<QMSProxyService> weak = weakSelf();
        DispatchQueue::main().asyncAfter(double(configurationRefreshFailures_), [weak] {
            if (auto self = weak.lock()) self->refreshPendingConfiguration();
        });
        return;
    }
    QMS_LOG_WARN("Transparent Proxy configuration refresh exhausted retries revision=%lu", static_cast<unsigned long>(revision));
}

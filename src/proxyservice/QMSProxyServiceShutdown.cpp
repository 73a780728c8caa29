// Application shutdown of the proxy: stop and disable every owned transparent proxy manager, set
// the DNS proxy back, and verify through fresh loads that nothing owned is left enabled or
// connected, repeating the attempt every 250 ms until it holds or 12 s have passed; when no broker
// can be reached there is nothing to stop and it ends at once. A successful shutdown records
// whether the proxy ran, for the restore at the next launch.

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "model/QMSLog.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/netext/BrokerClient.h"
#include "proxyconfig/QMSProxySettings.h"
#include "proxyservice/QMSProxyService.h"

using foundation::Dictionary;
using foundation::DispatchQueue;
using foundation::Error;
using netext::VPNStatus;

namespace {

// A shutdown is a loop of two steps on the main queue: attemptApplicationShutdown() stops and
// disables, then verifyApplicationShutdownWithError() loads the state again and either finishes or
// schedules another attempt. A set shutdownCompletion_ marks a shutdown as running, and
// shutdownGeneration_ lets callbacks of an earlier one recognise that they are outdated. A
// separate timer bounds the whole loop. Each way out goes through finishApplicationShutdown(),
// which clears the completion before it calls it.
constexpr double kShutdownLimit = 12.0;
constexpr double kShutdownRetry = 0.25;

// Returns the first error in the order given, or nothing when none is set.
std::optional<Error> firstOf(std::initializer_list<std::optional<Error>> errors) {
    for (const auto &e : errors)
        if (e) return e;
    return std::nullopt;
}

}  // namespace

void QMSProxyService::shutdownForApplicationTerminationWithCompletion(ErrorCompletion completion) {
    std::weak_ptr<QMSProxyService> weak = weakSelf();
    DispatchQueue::main().async([weak, completion] {
        auto self = weak.lock();
        if (!self) return;
        // A second request while one runs is refused as cancelled, and the first goes on
        // undisturbed.
        if (self->shutdownCompletion_) {
            if (completion) completion(Error(foundation::kCocoaErrorDomain, foundation::kUserCancelledError));
            return;
        }
        // Starts still waiting compare this number with the one they began with. If the shutdown
        // fails and shuttingDown_ is cleared again, they still find themselves overtaken and do
        // not bring the proxy back up.
        ++self->lifecycleIntentRevision_;
        self->shutdownRestoreStateCaptured_ = false;
        // Read before anything is stopped, since afterwards the status would no longer show that
        // the proxy ran. A start still under way counts as running.
        self->shutdownRestoreRunning_ = QMSProxyService::isActiveStatus(self->statusOfManager()) || self->startingManager_;
        self->shuttingDown_ = true;
        self->wantsRunning_ = false;
        self->stopping_ = true;
        self->resumeAfterReinitialize_ = false;
        // A push in flight is abandoned.
        ++self->configurationRefreshAttempt_;
        self->configurationRefreshInProgress_ = false;
        // Nobody approves the extension while the application quits: a start that waits for the
        // approval ends now, as a start ends that the shutdown overtakes between its steps. The
        // verification waits for a running start, which would otherwise keep it from ever passing.
        if (self->startingManager_ && self->activationRequest_ && !self->reinitializing_) {
            self->activationRequest_.reset();
            self->finishStart(std::nullopt);
        }

        // A caller without a completion gets an empty function, because a null shutdownCompletion_
        // would mean that no shutdown is running and the first attempt would return at once.
        self->shutdownCompletion_ = completion ? completion : [](std::optional<Error>) {};
        self->shutdownError_.reset();
        std::uint64_t generation = ++self->shutdownGeneration_;
        self->shutdownDeadline_ = foundation::uptime() + kShutdownLimit;
        self->shutdownWaitLoggedAt_ = foundation::uptime();
        QMS_LOG_INFO("Transparent Proxy event=application_shutdown phase=begin");
        self->attemptApplicationShutdown();

        // The loop checks its deadline only at the end of a verification, so a load or save that
        // does not answer would hold it up for good. This timer ends the shutdown in that case,
        // and the generation check keeps it from ending a later one.
        DispatchQueue::main().asyncAfter(kShutdownLimit, [weak, generation] {
            auto self = weak.lock();
            if (!self || !self->shutdownCompletion_ || self->shutdownGeneration_ != generation) return;
            self->finishApplicationShutdown(self->shutdownError_ ? self->shutdownError_ : Error::posix(ETIMEDOUT));
        });
    });
}

void QMSProxyService::attemptApplicationShutdown() {
    if (!shutdownCompletion_) return;
    const std::uint64_t generation = shutdownGeneration_;
    std::weak_ptr<QMSProxyService> weak = weakSelf();
    netext::TransparentProxyManager::loadAllFromPreferences([weak, generation](std::vector<ManagerRef> managers,
                                                                               std::optional<Error> loadError) {
        auto self = weak.lock();
        if (!self || !self->shutdownCompletion_ || self->shutdownGeneration_ != generation) return;
        // The error that arrived last wins; every save and the DNS set-up answer on the main queue.
        auto attemptError = std::make_shared<std::optional<Error>>(loadError);
        // Taken from the first load that succeeds, before its tunnels are stopped; later attempts
        // would find them already down. It can only turn the answer to running, for an active
        // tunnel that the status read at the beginning did not show.
        if (!loadError && !self->shutdownRestoreStateCaptured_) {
            for (const auto &m : managers)
                if (isOwnedManager(m) && QMSProxyService::isActiveStatus(m->connection()->status())) self->shutdownRestoreRunning_ = true;
            self->shutdownRestoreStateCaptured_ = true;
        }
        if (loadError)
            QMS_LOG_WARN("Transparent Proxy event=application_shutdown phase=load_proxy_preferences error_domain=%@ error_code=%ld",
                         loadError->domain, loadError->code);
        // Without a broker nothing of ours runs: the extension runs only under the broker and
        // stops itself once its owner is gone. Retrying until the limit would hold the quit for
        // 12 s and then refuse it, so the shutdown ends here.
        if (loadError && netext::BrokerClient::isUnreachableError(*loadError)) {
            QMS_LOG_WARN("Transparent Proxy event=application_shutdown phase=load_proxy_preferences broker=unreachable "
                         "result=nothing_to_stop reason=%@",
                         loadError->localizedDescription());
            // The restore state stays as captured so far, as this load gave no managers to read it
            // from.
            return self->finishApplicationShutdown(std::nullopt);
        }

        // After any other load error the attempt goes on: the DNS proxy is still set back, and the
        // error reaches the verification, which then asks for another round.
        foundation::DispatchGroup group;
        for (const auto &m : managers) {
            if (!isOwnedManager(m)) continue;
            m->connection()->stopVPNTunnel();
            // The stop is requested in each round, but a manager that is already disabled needs no
            // further save.
            if (!m->isEnabled()) continue;
            m->setEnabled(false);
            group.enter();
            m->saveToPreferences([attemptError, group](std::optional<Error> saveError) {
                if (saveError) {
                    *attemptError = saveError;
                    QMS_LOG_WARN("Transparent Proxy event=application_shutdown phase=disable_proxy error_domain=%@ error_code=%ld",
                                 saveError->domain, saveError->code);
                }
                group.leave();
            });
        }
        // Entered before the call, so that the group cannot run empty and notify early, even when
        // there was no manager to save or the DNS set-up answers at once.
        group.enter();
        self->configureDNSForConfiguration(Dictionary{{proxykeys::kDNSMode, std::string(kDNSModeAutomatic)}},
                                           [attemptError, group](std::optional<Error> dnsError) {
                                               if (dnsError) {
                                                   *attemptError = dnsError;
                                                   QMS_LOG_WARN("Transparent Proxy event=application_shutdown phase=disable_dns "
                                                                "error_domain=%@ error_code=%ld",
                                                                dnsError->domain, dnsError->code);
                                               }
                                               group.leave();
                                           });
        group.notify(DispatchQueue::main(), [weak, generation, attemptError] {
            auto self = weak.lock();
            if (!self || !self->shutdownCompletion_ || self->shutdownGeneration_ != generation) return;
            // Read only after every save and the DNS set-up have left the group, so it holds the
            // final error of this attempt.
            self->verifyApplicationShutdownWithError(*attemptError);
        });
    });
}

void QMSProxyService::verifyApplicationShutdownWithError(std::optional<Error> error) {
    const std::uint64_t generation = shutdownGeneration_;
    std::weak_ptr<QMSProxyService> weak = weakSelf();
    netext::TransparentProxyManager::loadAllFromPreferences([weak, generation, error](std::vector<ManagerRef> managers,
                                                                                      std::optional<Error> loadError) {
        auto self = weak.lock();
        if (!self || !self->shutdownCompletion_ || self->shutdownGeneration_ != generation) return;
        // What keeps the shutdown from passing, for the log of a quit that waits.
        std::vector<std::string> pending;
        // An error in the attempt forces another round even if the loaded state looks stopped.
        if (error || loadError) pending.emplace_back("error");
        if (self->startCompletion_) pending.emplace_back("proxy_start");
        if (self->dnsOperations() != 0) pending.emplace_back("dns_setup");
        for (const auto &m : managers) {
            if (!isOwnedManager(m)) continue;
            VPNStatus status = m->connection()->status();
            // Any other status keeps the shutdown waiting, so a stop that was requested but has
            // not taken effect yet does not pass.
            if (status != VPNStatus::Invalid && status != VPNStatus::Disconnected)
                pending.push_back(foundation::QMSFormat("proxy_status_%d", static_cast<int>(status)));
            if (m->isEnabled()) pending.emplace_back("proxy_enabled");
        }
        auto dns = netext::DNSProxyManager::shared();
        dns->loadFromPreferences([weak, generation, error, loadError, pending, dns](std::optional<Error> dnsError) mutable {
            auto self = weak.lock();
            if (!self || !self->shutdownCompletion_ || self->shutdownGeneration_ != generation) return;
            // Replaced in every round, also by nothing, so an error that a later round got past is
            // not reported at the limit. The timer set at the beginning reads it too.
            self->shutdownError_ = firstOf({error, loadError, dnsError});
            if (dnsError) pending.emplace_back("dns_proxy_error");
            else if (dns->isEnabled()) pending.emplace_back("dns_proxy_enabled");
            if (pending.empty()) return self->finishApplicationShutdown(std::nullopt);
            const double now = foundation::uptime();
            // Rounds may come several times a second, but the waiting line is logged at most once
            // a second. The time starts at the beginning of the shutdown, so one that ends within
            // the first second logs none.
            if (now - self->shutdownWaitLoggedAt_ >= 1.0) {
                self->shutdownWaitLoggedAt_ = now;
                std::string list;
                for (const auto &item : pending) list += (list.empty() ? "" : ",") + item;
                // The deadline less the limit gives the starting time: with a begin at 100 the
                // deadline is 112, and at 101.5 this logs 1.5.
                QMS_LOG_INFO("Transparent Proxy event=application_shutdown phase=waiting elapsed_seconds=%.1f waiting_for=%@",
                             now - (self->shutdownDeadline_ - kShutdownLimit), list);
            }
            if (now < self->shutdownDeadline_) {
                // The delay runs from the end of this verification, so attempts do not overlap,
                // and their starts lie further apart than 250 ms.
                DispatchQueue::main().asyncAfter(kShutdownRetry, [weak, generation] {
                    auto self = weak.lock();
                    if (self && self->shutdownCompletion_ && self->shutdownGeneration_ == generation) self->attemptApplicationShutdown();
                });
                return;
            }
            // Without an error from the last round, something was merely still enabled, connected
            // or busy, and that is reported as a timeout.
            self->finishApplicationShutdown(self->shutdownError_ ? self->shutdownError_ : Error::posix(ETIMEDOUT));
        });
    });
}

void QMSProxyService::finishApplicationShutdown(std::optional<Error> error) {
    // The timer and the loop may both arrive here; the first one ends the shutdown and the other
    // finds no completion.
    if (!shutdownCompletion_) return;
    auto completion = std::move(shutdownCompletion_);
    // A moved-from function need not be empty, so it is cleared explicitly. This happens before
    // the completion runs, so a new shutdown requested from it is not taken for a second request.
    shutdownCompletion_ = nullptr;
    if (error) {
        // After a failure the application may go on running, so starts are allowed again. After a
        // success the flag stays set and keeps refusing them while the application quits.
        shuttingDown_ = false;
        QMS_LOG_ERROR("Transparent Proxy event=application_shutdown result=error error_domain=%@ error_code=%ld", error->domain,
                      error->code);
    } else {
        auto &defaults = foundation::UserDefaults::standard();
        // Written only on success; a failed shutdown leaves the stored value as it was. The
        // enabled setting is turned off below in either case, so the wish to run again is carried
        // by this key alone.
        defaults.set(QMSProxyRestoreRunningAfterQuitKey, shutdownRestoreRunning_);
        (void)defaults.synchronize();
        QMS_LOG_INFO("Transparent Proxy event=application_shutdown restore_next_launch=%@",
                     std::string(shutdownRestoreRunning_ ? "running" : "stopped"));
        storeEnabled(false);
        stopOwnedAutoConnections();
        publishLocalizedStatus(QMSProxyStatusStopped, false);
        QMS_LOG_INFO("Transparent Proxy event=application_shutdown result=stopped transparent_proxy=disabled dns_proxy=disabled");
    }
    completion(error);
}

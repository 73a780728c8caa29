// The start, stop and restore road: validating the settings, activating the extension when it
// is not enabled, saving the owned transparent proxy manager, setting up the DNS proxy and
// starting the tunnel; stopping it again; and restoring the running state after a relaunch.

#include <cerrno>

#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/UserDefaults.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyconfig/QMSProxySettings.h"
#include "proxyservice/QMSProxyProviderConfiguration.h"
#include "proxyservice/QMSProxyService.h"

using foundation::Dictionary;
using foundation::DispatchQueue;
using foundation::Error;
using netext::VPNStatus;

namespace {

constexpr double kStartRecoveryWait = 9.0;
constexpr double kStartRecoveryPoll = 0.05;
constexpr double kRestoreWait = 12.0;
constexpr double kRestorePoll = 0.1;
constexpr const char *kAppGroupUnavailable = QMS_LOCALIZABLE("The shared settings folder is unavailable. Check that ~/.local/share can be written.");

Error cancelledError() { return Error(foundation::kCocoaErrorDomain, foundation::kUserCancelledError); }

// A document whose DNS mode needs no DNS proxy: the set-up then disables ours.
Dictionary automaticDNSDocument() { return Dictionary{{proxykeys::kDNSMode, std::string(kDNSModeAutomatic)}}; }

// The message that refuses a start on these settings, if any.
std::optional<std::string> settingsProblem(const std::optional<Dictionary> &settings) {
    if (!settings) return std::string(kAppGroupUnavailable);
    if (auto problem = QMSProxyConfiguration::validate(foundation::Value(*settings))) return problem;
    const foundation::Array *proxies = settings->array(proxykeys::kProxies);
    if (QMSString(*settings, proxykeys::kDefaultAction) == "PROXY" && (!proxies || proxies->empty()))
        return std::string(QMS_LOCALIZABLE("Add a proxy server first."));
    return std::nullopt;
}

}  // namespace

// ---- Start

void QMSProxyService::joinStartCompletion(ErrorCompletion completion) {
    // Concurrent starts share one outcome, the earlier caller first.
    if (!completion) return;
    auto previous = std::move(startCompletion_);
    startCompletion_ = [previous, completion](std::optional<Error> error) {
        if (previous) previous(error);
        completion(error);
    };
}

void QMSProxyService::startWithCompletion(ErrorCompletion completion) {
    resumeWhenInterceptionAllowed_ = false;  // the user's start (or the resume itself)
    // A start still under way (waiting for the extension's approval, or between its steps) that a
    // stop overtook is not joined: it would end cancelled, or report a start that never happened.
    // This start takes it over instead, once it passed the checks of a new start.
    const bool takeOver = startingManager_ && startStepState(startIntentRevision_) == StartStep::Overtaken;
    if (startingManager_ && !takeOver) return joinStartCompletion(std::move(completion));
    if (networkHealthCheckInProgress_ && !takeOver) {
        waitForNetworkRecoveryBeforeStart(lifecycleIntentRevision_, foundation::uptime() + kStartRecoveryWait,
                                          std::move(completion));
        return;
    }
    ++lifecycleIntentRevision_;
    auto complete = [&completion](std::optional<Error> error) {
        if (completion) completion(std::move(error));
    };
    if (shuttingDown_) return complete(cancelledError());
    if (extensionVersionMismatch_)
        return complete(QMSProxyServiceError(8, QMS_LOCALIZABLE("The installed Transparent Proxy extension does not match this app. "
                                                                "Reinitialize it before starting Transparent Proxy.")));
    synchronizeConnectionProxies();
    if (reinitializing_) return complete(QMSProxyServiceError(4, QMS_LOCALIZABLE("System extension initialization is in progress.")));
    if (auto problem = settingsProblem(QMSProxyConfiguration::load())) return complete(QMSProxyServiceError(1, *problem));
    if (activationRequest_ && !takeOver) return complete(QMSProxyServiceError(2, QMSProxyStatusStarting));

    if (takeOver) joinStartCompletion(std::move(completion));
    else startCompletion_ = std::move(completion);
    startingManager_ = true;
    startIntentRevision_ = lifecycleIntentRevision_;
    wantsRunning_ = true;
    stopping_ = false;
    // A start taken over may still wait for the user's approval (the stop published "stopped"
    // over its prompt).
    publishLocalizedStatus(activationRequest_ ? QMSProxyStatusApproveActivation : QMSProxyStatusStarting, false);
    if (takeOver) return;  // its activation, or its steps under way, go on for this start
    if (extensionState_ != QMSProxyExtensionStateEnabled) {
        auto request = netext::SystemExtensionRequest::activationRequest(QMSProxyExtensionBundleIdentifier, DispatchQueue::main());
        request->setDelegate(weakSelf());
        activationRequest_ = request;
        netext::SystemExtensionManager::shared().submitRequest(request);
        return;
    }
    startManager();
}

void QMSProxyService::waitForNetworkRecoveryBeforeStart(std::uint64_t revision, double deadline, ErrorCompletion completion) {
    auto complete = [&completion](std::optional<Error> error) {
        if (completion) completion(std::move(error));
    };
    if (!shuttingDown_ && startingManager_ && lifecycleIntentRevision_ == revision + 1)
        return startWithCompletion(std::move(completion));  // joins the start accepted meanwhile
    if (shuttingDown_) return complete(cancelledError());
    if (lifecycleIntentRevision_ != revision) return complete(cancelledError());
    if (!networkHealthCheckInProgress_) return startWithCompletion(std::move(completion));
    if (foundation::uptime() >= deadline)
        return complete(Error::posix(ETIMEDOUT, "the network check before the start did not end within 9 s"));
    std::weak_ptr<QMSProxyService> weak = weakSelf();
    DispatchQueue::main().asyncAfter(kStartRecoveryPoll, [weak, revision, deadline, completion] {
        if (auto self = weak.lock()) self->waitForNetworkRecoveryBeforeStart(revision, deadline, completion);
    });
}

QMSProxyService::StartStep QMSProxyService::startStepState(std::uint64_t intentRevision) const {
    if (shuttingDown_) return StartStep::Shutdown;
    // A stop (or another intent) since this start began: the start must not undo it.
    if (lifecycleIntentRevision_ == intentRevision) return StartStep::Continue;
    // A start accepted since (which sets startIntentRevision_, as every stop moves the intent on
    // past it) took this one over when it found it still under way.
    return startingManager_ && startIntentRevision_ == lifecycleIntentRevision_ ? StartStep::TakenOver : StartStep::Overtaken;
}

void QMSProxyService::startManager() {
    // A start that waited (for the extension's activation) and was overtaken by a stop or a
    // shutdown meanwhile must not report that it started.
    switch (startStepState(startIntentRevision_)) {
    case StartStep::Shutdown: return finishStart(std::nullopt);
    case StartStep::Overtaken:
    case StartStep::TakenOver: return finishStart(cancelledError());
    case StartStep::Continue: break;
    }
    if (!wantsRunning_) return finishStart(std::nullopt);
    if (auto error = ensureOwnerServer()) return finishStart(error);
    auto settings = QMSProxyConfiguration::load();
    if (!settings) return finishStart(QMSProxyServiceError(1, kAppGroupUnavailable));
    auto owner = ownerServer();
    Dictionary providerConfiguration = QMSMakeProxyProviderConfiguration(owner->ownerConfiguration(), *settings);
    const std::uint64_t intent = lifecycleIntentRevision_;
    std::weak_ptr<QMSProxyService> weak = weakSelf();

    // Ends the start when a step's continuation may not go on; true when it ended it. A start
    // that a later one took over runs its steps again for that one, from the beginning, since the
    // stop in between may have undone those done so far.
    auto stopsHere = [](QMSProxyService &self, std::uint64_t intent, const std::optional<Error> &error) {
        switch (self.startStepState(intent)) {
        case StartStep::Shutdown: self.finishStart(std::nullopt); return true;
        case StartStep::Overtaken: self.finishStart(cancelledError()); return true;
        case StartStep::TakenOver: self.startManager(); return true;
        case StartStep::Continue: break;
        }
        if (error) {
            self.finishStart(error);
            return true;
        }
        return false;
    };

    netext::TransparentProxyManager::loadAllFromPreferences([weak, intent, stopsHere, settings = *settings,
                                                             providerConfiguration](std::vector<ManagerRef> managers,
                                                                                    std::optional<Error> error) {
        auto self = weak.lock();
        if (!self || stopsHere(*self, intent, error)) return;
        ManagerRef manager = ownedManagerFromManagers(managers);
        if (!manager) manager = netext::TransparentProxyManager::make();
        netext::TunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = QMSProxyExtensionBundleIdentifier;
        protocol.serverAddress = "Tallowgate";
        protocol.providerConfiguration = providerConfiguration;
        manager->setProtocolConfiguration(protocol);
        manager->setLocalizedDescription("Tallowgate Transparent Proxy");
        manager->setEnabled(true);
        self->manager_ = manager;
        manager->saveToPreferences([weak, intent, stopsHere, settings, manager](std::optional<Error> error) {
            auto self = weak.lock();
            if (!self || stopsHere(*self, intent, error)) return;
            manager->loadFromPreferences([weak, intent, stopsHere, settings, manager](std::optional<Error> error) {
                auto self = weak.lock();
                if (!self || stopsHere(*self, intent, error)) return;
                self->configureDNSForConfiguration(settings, [weak, intent, stopsHere, settings,
                                                              manager](std::optional<Error> error) {
                    auto self = weak.lock();
                    if (!self) return;
                    if (self->startStepState(intent) == StartStep::Overtaken) {
                        // A stop came while the DNS proxy was being set up: its own set-back may
                        // have run before this set-up saved the DNS proxy enabled. A start that
                        // comes meanwhile takes this one over: the steps run again for it.
                        self->configureDNSForConfiguration(automaticDNSDocument(), [weak, intent](std::optional<Error>) {
                            auto self = weak.lock();
                            if (!self) return;
                            if (self->startStepState(intent) == StartStep::TakenOver) self->startManager();
                            else self->finishStart(cancelledError());
                        });
                        return;
                    }
                    if (stopsHere(*self, intent, error)) return;
                    auto started = manager->connection()->startVPNTunnelWithOptions(QMSMakeProxyStartOptions(settings));
                    if (started) return self->finishStart(std::nullopt);
                    // Set the DNS proxy back before the start fails, whatever that gives.
                    Error startError = started.error();
                    self->configureDNSForConfiguration(automaticDNSDocument(), [weak, startError](std::optional<Error>) {
                        if (auto self = weak.lock()) self->finishStart(startError);
                    });
                });
            });
        });
    });
}

void QMSProxyService::finishStart(std::optional<Error> error) {
    std::weak_ptr<QMSProxyService> weak = weakSelf();
    DispatchQueue::main().async([weak, error] {
        auto self = weak.lock();
        if (!self) return;
        self->startingManager_ = false;
        if (error) {
            self->wantsRunning_ = false;
            self->storeEnabled(false);
            self->publishLocalizedStatus(QMSProxyStatusStopped, false);
        } else if (self->wantsRunning_) {
            self->refreshStatus();
        }
        auto completion = std::move(self->startCompletion_);
        self->startCompletion_ = nullptr;
        if (completion) completion(error);
    });
}

// ---- Stop

void QMSProxyService::stopWithCompletion(ErrorCompletion completion) {
    resumeWhenInterceptionAllowed_ = false;  // stopped by the user: stays stopped
    ++lifecycleIntentRevision_;
    wantsRunning_ = false;
    stopping_ = true;
    std::weak_ptr<QMSProxyService> weak = weakSelf();

    // Sets the DNS proxy back, then ends the stop with the first error.
    auto finish = [weak, completion](std::optional<Error> stopError) {
        auto self = weak.lock();
        if (!self) {
            if (completion) completion(stopError);
            return;
        }
        self->configureDNSForConfiguration(automaticDNSDocument(), [weak, completion, stopError](std::optional<Error> dnsError) {
            auto self = weak.lock();
            if (self) {
                if (!self->wantsRunning_) self->stopOwnedAutoConnections();
                self->refreshStatus();
            }
            if (completion) completion(stopError ? stopError : dnsError);
        });
    };

    netext::TransparentProxyManager::loadAllFromPreferences([weak, finish](std::vector<ManagerRef> managers, std::optional<Error> error) {
        auto self = weak.lock();
        if (!self) return finish(error);
        if (error) return finish(error);
        ManagerRef owned = ownedManagerFromManagers(managers);
        if (!owned) {
            self->publishLocalizedStatus(QMSProxyStatusStopped, false);
            self->storeEnabled(false);
            return finish(std::nullopt);
        }
        self->manager_ = owned;
        owned->connection()->stopVPNTunnel();
        owned->setEnabled(false);
        owned->saveToPreferences([weak, finish](std::optional<Error> saveError) {
            auto self = weak.lock();
            if (self && !saveError) self->storeEnabled(false);
            finish(saveError);
        });
    });
}

// ---- Restore

void QMSProxyService::restorePreviousRunningStateWithCompletion(ErrorCompletion completion) {
    // Only a stored boolean (or number) counts; anything else reads NO.
    auto flag = foundation::UserDefaults::standard().object(QMSProxyRestoreRunningAfterQuitKey);
    bool restore = flag && flag->isNumber() && flag->boolValue();
    if (!restore) {
        if (completion) completion(std::nullopt);
        return;
    }
    if (lifecycleIntentRevision_ != 0) {
        if (completion) completion(cancelledError());
        return;
    }
    attemptLaunchRestoreForRevision(0, foundation::uptime() + kRestoreWait, std::move(completion));
}

void QMSProxyService::attemptLaunchRestoreForRevision(std::uint64_t revision, double deadline, ErrorCompletion completion) {
    auto complete = [&completion](std::optional<Error> error) {
        if (completion) completion(std::move(error));
    };
    if (shuttingDown_ || lifecycleIntentRevision_ != revision) return complete(cancelledError());
    if (networkHealthCheckInProgress_ || startingManager_ || reinitializing_) {
        if (foundation::uptime() >= deadline)
            return complete(Error::posix(ETIMEDOUT, "a network check, start or reinitialization still ran 12 s after the launch"));
        std::weak_ptr<QMSProxyService> weak = weakSelf();
        DispatchQueue::main().asyncAfter(kRestorePoll, [weak, revision, deadline, completion] {
            if (auto self = weak.lock()) self->attemptLaunchRestoreForRevision(revision, deadline, completion);
        });
        return;
    }
    if (extensionState_ != QMSProxyExtensionStateEnabled) return complete(Error::posix(ENODEV));
    if (QMSProxyService::isActiveStatus(statusOfManager())) return complete(std::nullopt);
    QMS_LOG_INFO("Transparent Proxy event=launch_restore requested_state=running");
    startWithCompletion(std::move(completion));
}

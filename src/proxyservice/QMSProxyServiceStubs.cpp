// Stand-ins for the members that the start/stop road, the configuration push, the shutdown and
// the flow import fill in. They keep the service's contracts (a completion is called once, on
// the main queue) so the rest of the service works without them.

#include "proxyservice/QMSProxyService.h"

using foundation::Error;

void QMSProxyService::startManager() { finishStart(std::nullopt); }

void QMSProxyService::finishStart(std::optional<Error> error) {
    std::weak_ptr<QMSProxyService> weak = weakSelf();
    foundation::DispatchQueue::main().async([weak, error] {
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

void QMSProxyService::stopWithCompletion(ErrorCompletion completion) {
    ++lifecycleIntentRevision_;
    wantsRunning_ = false;
    stopping_ = true;
    foundation::DispatchQueue::main().async([completion] {
        if (completion) completion(std::nullopt);
    });
}

void QMSProxyService::refreshPendingConfiguration() {}

void QMSProxyService::importFlowEvents() {}

void QMSProxyService::proxyConfigurationDidChange(const foundation::Notification &) {}

// The owner liveness server and the cleanup guardian child that the proxy needs before any of
// its system configuration is saved.

#include <atomic>
#include <cerrno>

#include "model/QMSLog.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "proxyconfig/QMSProxyCleanupGuardian.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyservice/QMSProxyService.h"

using foundation::Error;

namespace {

// Starting the proxy depends on ensureOwnerServer(), which makes and starts the owner server and
// then launches a guardian child with the server's endpoint as its argument. An empty result means
// that the child was launched or already runs, not that it is ready. Readiness comes later over
// the child's standard output and is recorded on the main queue. lock_ covers the server and
// guardian pointers, while the path override has its own mutex.
constexpr double kGuardianRelaunchInterval = 5.0;

std::mutex gGuardianPathMutex;
std::string gGuardianPath;

std::string guardianExecutable() {
    std::lock_guard lock(gGuardianPathMutex);
    // Without an override the guardian is this same program, started again with
    // QMSGuardianArgument.
    return gGuardianPath.empty() ? foundation::Bundle::main().executablePath() : gGuardianPath;
}

}  // namespace

void QMSProxyService::setGuardianExecutableForTesting(std::string path) {
    std::lock_guard lock(gGuardianPathMutex);
    gGuardianPath = std::move(path);
}

std::shared_ptr<QMSProxyOwnerServer> QMSProxyService::ownerServer() const {
    std::lock_guard lock(lock_);
    return ownerServer_;
}

std::optional<Error> QMSProxyService::ensureOwnerServer() {
    std::lock_guard lock(lock_);
    if (!ownerServer_) {
        auto directory = QMSProxyConfiguration::groupContainerPath();
        if (!directory) return Error::posix(ENOENT);
        ownerServer_ = QMSProxyOwnerServer::make(*directory);
    }
    if (auto started = ownerServer_->start(); !started) {
        QMS_LOG_ERROR("Proxy owner monitor setup failed error_domain=%@ error_code=%ld", started.error().domain, started.error().code);
        return started.error();
    }
    if (networkCleanupGuardian_ && networkCleanupGuardian_->isRunning()) return std::nullopt;
    double now = foundation::uptime();
    // With a launch at uptime 100, a call at 103 gets EAGAIN and one at 105 launches again. The
    // time is stored before launch(), so a failed launch also counts; 0 means none was tried yet.
    if (lastGuardianLaunchUptime_ > 0 && now - lastGuardianLaunchUptime_ < kGuardianRelaunchInterval) return Error::posix(EAGAIN);

    lastGuardianLaunchUptime_ = now;
    networkCleanupGuardianReady_ = false;
    networkCleanupGuardianReported_ = false;
    auto guardian = std::make_shared<foundation::Process>(guardianExecutable(),
                                                          std::vector<std::string>{QMSGuardianArgument, ownerServer_->endpoint()});
    guardian->setStandardInput(foundation::ProcessStream::nullDevice());
    guardian->setStandardError(foundation::ProcessStream::nullDevice());
    guardian->setStandardOutput(foundation::ProcessStream::pipe());
    // Only the first read counts: the guardian is ready when it is exactly the byte "R".
    auto consumed = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<QMSProxyService> weak = weakSelf();
    // The guardian holds this handler, so a strong reference in it would keep the process object
    // alive through itself.
    std::weak_ptr<foundation::Process> weakGuardian = guardian;
    guardian->setStandardOutputHandler([consumed, weak, weakGuardian](std::string_view chunk) {
        if (consumed->exchange(true)) return;
        bool ready = chunk == "R";
        foundation::DispatchQueue::main().async([weak, weakGuardian, ready] {
            auto self = weak.lock();
            auto process = weakGuardian.lock();
            if (!self || !process) return;
            std::shared_ptr<foundation::Process> current;
            {
                std::lock_guard lock(self->lock_);
                current = self->networkCleanupGuardian_;
            }
            // An answer from a guardian that has since been replaced must not set the flags of the
            // new one. A child that answers at once is still recognised, because
            // ensureOwnerServer() holds lock_ until networkCleanupGuardian_ is set.
            if (current != process) return;
            self->networkCleanupGuardianReady_ = ready;
            self->networkCleanupGuardianReported_ = true;
        });
    });
    if (auto launched = guardian->launch(); !launched) {
        QMS_LOG_ERROR("Proxy owner monitor setup failed error_domain=%@ error_code=%ld", launched.error().domain, launched.error().code);
        return launched.error();
    }
    networkCleanupGuardian_ = guardian;
    return std::nullopt;
}

/*
 * Waits in a helper process for the parent to exit, then disables the proxy preferences that carry
 * the parent's endpoint. The launch checks come first, then the exit watch, then the readiness
 * byte, and the main run loop carries the rest. The exit handler starts a cleanup whose passes
 * each load the managers, save the disabled ones and decide in the group's notify block whether to
 * finish or go again. Completions may arrive on any thread, so they hop to the main queue before
 * touching the cleanup or pass state, which therefore has no lock.
 */
#include "proxyconfig/QMSProxyCleanupGuardian.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

#include "model/QMSLog.h"
#include "model/QMSSystemLog.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/RunLoop.h"
#include "platform/security/PeerIdentity.h"
#include "proxyconfig/QMSProxyOwnerMonitor.h"

using foundation::DispatchGroup;
using foundation::DispatchQueue;
using foundation::Error;

namespace {

constexpr unsigned kMaximumPasses = 5;
constexpr double kPassInterval = 1.0;
// Five passes wait at most 4 seconds between them; the rest of this limit is for loads and saves,
// and it also ends a pass whose completion never comes.
constexpr double kCleanupCap = 20.0;

std::atomic<bool> gFailWatchForTesting{false};
std::function<void()> gBeforeWatchForTesting;

// Outcome of a single pass, filled by its completions and read once the group is empty. Each pass
// gets a new one, so an earlier failure does not spoil a later clean pass.
struct PassState {
    bool failed = false;
    bool changed = false;
};

void logFailure(const char *phase, const Error &error) {
    QMS_LOG_ERROR("Tallowgate guardian event=cleanup_failed phase=%@ error_domain=%@ error_code=%ld", phase,
                  error.domain, error.code);
}

void exitGuardian(int status) {
    std::fflush(nullptr);
    // _Exit skips exit handlers and static destructors, and need not flush stdio, hence the
    // explicit flush before it.
    std::_Exit(status);
}

}  // namespace

void QMSSetGuardianWatchFailureForTesting(bool fail) { gFailWatchForTesting = fail; }

void QMSSetGuardianBeforeWatchHookForTesting(std::function<void()> hook) { gBeforeWatchForTesting = std::move(hook); }

bool QMSGuardianOwnsProtocol(const QMSProviderProtocol &protocol, const std::string &endpoint) {
    if (protocol.kind != QMSProviderProtocol::Kind::DNSProxy && protocol.kind != QMSProviderProtocol::Kind::Tunnel)
        return false;
    if (protocol.providerBundleIdentifier != QMSGuardianProviderBundleIdentifier) return false;
    const foundation::Value *owner = protocol.providerConfiguration.find(QMSOwnerEndpointKey);
    // A missing or non-string owner counts as not owned, so such a manager is left alone. The type
    // test must precede the dereference.
    return owner && owner->isString() && *owner->asString() == endpoint;
}

// ---- QMSProxyPreferenceCleanup ----

std::shared_ptr<QMSProxyPreferenceCleanup> QMSProxyPreferenceCleanup::make(std::string endpoint,
                                                                           std::function<void(int)> completion) {
    return std::shared_ptr<QMSProxyPreferenceCleanup>(
        new QMSProxyPreferenceCleanup(std::move(endpoint), std::move(completion)));
}

void QMSProxyPreferenceCleanup::finish(int status) {
    // The member is emptied before the call, so a second finish or a late attemptCleanup finds
    // nothing to do. A moved-from function has an unspecified state, which is why it is also set
    // to nullptr.
    auto completion = std::move(completion_);
    completion_ = nullptr;
    if (completion) completion(status);
}

void QMSProxyPreferenceCleanup::attemptCleanup() {
    // An empty completion_ marks a finished cleanup, so an object made with an empty completion
    // never runs a pass.
    if (!completion_) return;
    ++attempts_;
    // The callbacks hold this reference, keeping the object alive between passes even if the
    // caller drops its own.
    auto self = shared_from_this();
    auto pass = std::make_shared<PassState>();
    DispatchGroup group;
    auto preferences = QMSNetworkPreferences::shared();
    const DispatchQueue main = DispatchQueue::main();

    // The DNS proxy manager.
    group.enter();
    preferences->loadDNSProxyManager([self, pass, group, main](QMSNetworkPreferenceManagerRef manager,
                                                               std::optional<Error> error) {
        // Each path through this block must leave the group exactly once; a missed leave would
        // keep the notify block from running. When a save is started, its completion does the
        // leaving.
        main.async([self, pass, group, manager, error] {
            if (!self->completion_) return group.leave();
            if (error) {
                pass->failed = true;
                logFailure("load_dns", *error);
                return group.leave();
            }
            if (!manager || !manager->isEnabled() || !QMSGuardianOwnsProtocol(manager->protocol(), self->endpoint_))
                return group.leave();
            // Set even if the save then succeeds: only a later load that finds nothing enabled
            // counts as clean. One enabled manager thus normally takes two passes, the first to
            // disable it and the second to confirm.
            pass->changed = true;
            manager->setEnabled(false);
            manager->saveToPreferences([pass, group](std::optional<Error> saveError) {
                DispatchQueue::main().async([pass, group, saveError] {
                    if (saveError) {
                        pass->failed = true;
                        logFailure("disable_dns", *saveError);
                    }
                    group.leave();
                });
            });
        });
    });

    // The transparent proxy managers.
    group.enter();
    preferences->loadAllTransparentProxyManagers([self, pass, group, main](
                                                     std::vector<QMSNetworkPreferenceManagerRef> managers,
                                                     std::optional<Error> error) {
        main.async([self, pass, group, managers = std::move(managers), error]() mutable {
            if (!self->completion_) return group.leave();
            if (error) {
                pass->failed = true;
                logFailure("load_proxy", *error);
                // With the list emptied the loop is skipped, but the leave at the end still runs.
                managers.clear();
            }
            for (const auto &manager : managers) {
                if (!manager || !QMSGuardianOwnsProtocol(manager->protocol(), self->endpoint_)) continue;
                // Comes before the enabled test so that an owned manager already disabled has its
                // tunnel stopped too; that alone does not call for another pass.
                manager->stopTunnel();
                if (!manager->isEnabled()) continue;
                pass->changed = true;
                manager->setEnabled(false);
                // Each save has its own entry. The load's entry is held until after the loop, so
                // the group cannot become empty between two saves.
                group.enter();
                manager->saveToPreferences([pass, group](std::optional<Error> saveError) {
                    DispatchQueue::main().async([pass, group, saveError] {
                        if (saveError) {
                            pass->failed = true;
                            logFailure("disable_proxy", *saveError);
                        }
                        group.leave();
                    });
                });
            }
            group.leave();
        });
    });

    group.notify(main, [self, pass] {
        if (!self->completion_) return;
        if (!pass->failed && !pass->changed) {
            QMS_LOG_INFO("Tallowgate guardian event=cleanup_complete result=disabled_or_superseded");
            return self->finish(0);
        }
        // attempts_ already includes this pass. After the fifth, 5 < 5 fails and the status is 1,
        // even if that pass disabled something without error, since no later load confirmed it.
        if (self->attempts_ < kMaximumPasses) {
            DispatchQueue::main().asyncAfter(kPassInterval, [self] { self->attemptCleanup(); });
            return;
        }
        self->finish(1);
    });
}

// ---- Guardian mode ----

bool QMSRunProxyCleanupGuardianIfRequested(int argc, char **argv, int *status) {
    if (argc < 2 || std::strcmp(argv[1], QMSGuardianArgument) != 0) return false;
    int ignored = 0;
    int &result = status ? *status : ignored;
    QMSSetLogToSystemLog(QMSGuardianSystemLogTag);
    // The early returns below report this status unless they set their own.
    result = QMSGuardianExitUsage;
    if (argc != 3) return true;

    const std::string endpoint = argv[2];
    const pid_t parent = ::getppid();
    // Parent 4660 is 1234 in hex, so the endpoint must start with "o-1234-". The closing dash
    // keeps a longer id such as 12345 from matching.
    const std::string prefix = foundation::QMSFormat("o-%x-", static_cast<long>(parent));
    if (parent < 2 || endpoint.rfind(prefix, 0) != 0 || !QMSOwnerEndpointIsValid(endpoint)) return true;

    // Only the companion application's own guardian runs: same user, the installed application.
    auto identity = security::PeerIdentity::ofProcess(parent);
    if (!identity || !security::verifyPeer(*identity, security::kApplicationIdentifier)) {
        result = QMSGuardianExitParentRefused;
        return true;
    }

    if (gBeforeWatchForTesting) gBeforeWatchForTesting();
    // A pidfd watches the parent; probe that one can be made so a failure has its own status.
    int probe = gFailWatchForTesting ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
    // ESRCH means the parent has already gone, which is no watch failure: the later getppid
    // comparison starts the cleanup. The test flag is checked first because errno is not set in
    // that case.
    if (probe < 0 && (gFailWatchForTesting || errno != ESRCH)) {
        result = QMSGuardianExitWatchFailed;
        return true;
    }
    if (probe >= 0) ::close(probe);

    const DispatchQueue main = DispatchQueue::main();
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto watch = std::make_shared<foundation::ProcessExitSource>(parent, main);
    std::shared_ptr<QMSProxyPreferenceCleanup> cleanup;
    // cleanup is captured by reference, so this frame must outlive the handler; it does because
    // the run loop below ends only with the process.
    auto exitHandler = [ran, watch, endpoint, &cleanup] {
        // Both the watch and the getppid check can start this handler; the exchange lets only the
        // first through.
        if (ran->exchange(true)) return;
        watch->cancel();
        QMS_LOG_INFO("Tallowgate guardian event=owner_exited action=disable_owned_network_preferences");
        cleanup = QMSProxyPreferenceCleanup::make(endpoint, [](int status) { exitGuardian(status); });
        cleanup->attemptCleanup();
        // Whichever comes first, this timer or the cleanup's completion, ends the process.
        DispatchQueue::main().asyncAfter(kCleanupCap, [] {
            QMS_LOG_ERROR("Tallowgate guardian event=cleanup_timeout");
            exitGuardian(QMSGuardianExitCleanupFailed);
        });
    };
    watch->setEventHandler(exitHandler);
    watch->resume();

    const char ready = 'R';
    // Written only after the watch is resumed, so whoever reads the byte knows that the watch has
    // been started.
    if (::write(STDOUT_FILENO, &ready, 1) != 1) {
        // Cancelled before returning, since the handler refers to a local of this function.
        watch->cancel();
        result = QMSGuardianExitReadinessFailed;
        return true;
    }
    // The parent may have gone between the checks and the watch (we were re-parented).
    if (::getppid() != parent) main.async(exitHandler);
    foundation::RunLoop::main().run();
    // The run loop only ends through the exit handler's exit; reaching here is a failure.
    exitGuardian(QMSGuardianExitCleanupFailed);
    return true;
}

#pragma once
// The cleanup guardian: the application's own executable started as
//     tallowgate --tallowgate-network-guardian <owner endpoint>
// It watches its parent (the application) and, when the parent exits, disables every proxy
// preference that belongs to the parent's owner endpoint, then exits. The application's entry
// point calls QMSRunProxyCleanupGuardianIfRequested before anything else.

#include <functional>
#include <memory>
#include <string>

#include "proxyconfig/QMSNetworkPreferences.h"

inline constexpr const char *QMSGuardianArgument = "--tallowgate-network-guardian";
// The provider bundle identifier whose preferences the guardian owns.
inline constexpr const char *QMSGuardianProviderBundleIdentifier = "net.quillmoor.tallowgate.transparent-proxy";

// Exit statuses of guardian mode.
enum QMSGuardianExitStatus : int {
    QMSGuardianExitCleaned = 0,          // the parent exited and the cleanup completed
    QMSGuardianExitCleanupFailed = 1,    // still failing after 5 passes, or not done 20 s after the exit
    QMSGuardianExitUsage = 64,           // wrong arguments, parent id below 2, endpoint not the parent's
    QMSGuardianExitWatchFailed = 71,     // the watch on the parent's exit could not be created
    QMSGuardianExitReadinessFailed = 74, // the readiness byte could not be written
    QMSGuardianExitParentRefused = 77,   // the parent is not the companion application
};

// NO: not a guardian launch, status untouched. YES: a guardian launch that ended before the
// watch (status set; exit at once with it). Once the guardian watches its parent, this does not
// return: the process ends with status 0 or 1.
bool QMSRunProxyCleanupGuardianIfRequested(int argc, char **argv, int *status);

// YES when protocol is a DNS proxy or tunnel protocol of our extension whose provider
// configuration names endpoint as its ownerEndpoint.
bool QMSGuardianOwnsProtocol(const QMSProviderProtocol &protocol, const std::string &endpoint);

// Disables the proxy preferences owned by an endpoint, in passes one second apart until a pass
// finds nothing owned still enabled (at most 5). Use on the main queue only.
class QMSProxyPreferenceCleanup : public std::enable_shared_from_this<QMSProxyPreferenceCleanup> {
public:
    // completion is called once, with 0 (clean) or 1 (gave up).
    static std::shared_ptr<QMSProxyPreferenceCleanup> make(std::string endpoint, std::function<void(int)> completion);
    const std::string &endpoint() const { return endpoint_; }
    // Passes started so far.
    unsigned attempts() const { return attempts_; }
    // Runs one pass; a pass schedules the next one itself.
    void attemptCleanup();

private:
    QMSProxyPreferenceCleanup(std::string endpoint, std::function<void(int)> completion)
        : endpoint_(std::move(endpoint)), completion_(std::move(completion)) {}
    void finish(int status);

    std::string endpoint_;
    unsigned attempts_ = 0;
    std::function<void(int)> completion_;
};

// Test support: makes the creation of the parent watch fail.
void QMSSetGuardianWatchFailureForTesting(bool fail);
// Test support: runs hook after the parent was checked and before its watch is made (guardian
// mode runs once per process, so it is read without a lock).
void QMSSetGuardianBeforeWatchHookForTesting(std::function<void()> hook);

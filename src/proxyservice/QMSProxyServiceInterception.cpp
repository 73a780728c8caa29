// Whether the proxy intercepts the machine's traffic, and why not: the broker's reasons (the
// root helper not installed, not granted, no pkexec), the refusals of a grant and the unexpected
// ends of the tunnel, in the user's language.

#include <mutex>

#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Format.h"
#include "platform/netext/NetworkTypes.h"
#include "platform/netext/SystemExtension.h"
#include "platform/system/LogindSessionMonitor.h"
#include "proxyconfig/QMSProxySettings.h"
#include "proxyservice/QMSProxyService.h"

using foundation::DispatchQueue;
using foundation::Error;

// Picks the sentence by the reason code in the error's userInfo. An error without a string under
// that key, or with a code that has no branch here, gives its own localizedDescription(), so a new
// reason needs a branch to get its own text.
std::string QMSProxyInterceptionText(const Error &error) {
    namespace why = netext::interception_reason;
    const foundation::Value *reasonValue = error.userInfo.find(netext::kInterceptionReasonKey);
    if (!reasonValue || !reasonValue->isString()) return error.localizedDescription();
    const std::string reason = *reasonValue->asString();
    const foundation::Value *detailValue = error.userInfo.find(netext::kInterceptionDetailKey);
    // The detail is optional. Without a string under its key it is empty, and a sentence that
    // quotes it has a gap at that place, as in "(signal )".
    const std::string detail = detailValue && detailValue->isString() ? *detailValue->asString() : std::string();
    if (reason == why::kHelperMissing)
        return QMSLocalizedString("The machine's traffic is not intercepted: the interception helper is not installed. "
                                  "Install Tallowgate with scripts/install (as administrator).");
    if (reason == why::kPkexecMissing)
        return QMSLocalizedString("The machine's traffic is not intercepted: pkexec is missing, so the administrator cannot "
                                  "allow it. Install the package pkexec.");
    if (reason == why::kNotGranted)
        return QMSLocalizedString("The machine's traffic is not intercepted: interception was not approved. "
                                  "Initialize the system extension to ask again.");
    if (reason == why::kNotInitialized)
        return QMSLocalizedString("The machine's traffic is not intercepted yet: initialize the system extension first.");
    if (reason == why::kGrantGone)
        return QMSLocalizedString("The machine's traffic is not intercepted: the administrator's permission is no longer in place. "
                                  "Initialize the system extension to ask again.");
    if (reason == why::kInactiveSession) return QMSLocalizedString("Interception is allowed only from an active local session.");
    if (reason == why::kRevokeFailed)
        return foundation::QMSFormat(QMSLocalizedString("The permission to intercept could not be taken back (%@); it stays in place."),
                                     detail);
    if (reason == why::kBusy)
        return foundation::QMSFormat(QMSLocalizedString("Interception is already on for another account on this computer "
                                                        "(%@); only one account can intercept at a time."),
                                     detail);
    if (reason == why::kUnsafeExtension)
        return QMSLocalizedString("The interception helper refused the installed proxy extension: others than root can "
                                  "change it. Install Tallowgate again with scripts/install.");
    if (reason == why::kHelperFailed)
        return foundation::QMSFormat(QMSLocalizedString("The interception helper could not start the proxy extension: %@"), detail);
    // The detail means something different by reason: a signal here and for kHelperSignal, an exit
    // status for kExtensionExit. It is put in as text, so a detail of "9" reads "(signal 9)".
    if (reason == why::kExtensionSignal)
        return foundation::QMSFormat(QMSLocalizedString("The proxy extension ended unexpectedly (signal %@)."), detail);
    if (reason == why::kHelperSignal)
        return foundation::QMSFormat(
            QMSLocalizedString("The interception helper ended unexpectedly (signal %@); the proxy extension ended with it."), detail);
    if (reason == why::kExtensionExit)
        return foundation::QMSFormat(QMSLocalizedString("The proxy extension ended unexpectedly (exit status %@)."), detail);
    if (reason == why::kCancelled) return QMSLocalizedString("Interception was not approved: the request was cancelled.");
    if (reason == why::kRefused) return QMSLocalizedString("Interception was not approved: the administrator's permission was refused.");
    if (reason == why::kNoAgent)
        return QMSLocalizedString("Interception was not approved: no polkit authentication agent runs in this session to ask for it.");
    if (reason == why::kNoPolkit)
        return foundation::QMSFormat(QMSLocalizedString("Interception was not approved: polkit could not be asked (%@)."), detail);
    if (reason == why::kPkexecFailed)
        return foundation::QMSFormat(QMSLocalizedString("Interception was not approved: pkexec failed (%@)."), detail);
    // No answer is neither a yes nor a no, so this text leaves open whether interception is
    // possible.
    if (reason == why::kUnknown)
        return foundation::QMSFormat(QMSLocalizedString("Whether the machine's traffic can be intercepted is not known: the system "
                                                        "extension service did not answer (%@)."),
                                     detail);
    return error.localizedDescription();
}

// An unexpected end of the tunnel goes before a standing reason for not intercepting: with both
// set, the first is shown. An empty string means there is nothing to tell.
std::string QMSProxyService::proxyNotice() const {
    if (unexpectedStop_) return QMSProxyInterceptionText(*unexpectedStop_);
    if (interceptionUnavailable_) return QMSProxyInterceptionText(*interceptionUnavailable_);
    return {};
}

// refreshInterceptionState() calls this on a global queue, so it must not read members that the
// main queue changes. An empty result means that interception is available.
std::optional<Error> QMSProxyService::currentInterceptionState() const {
    return netext::SystemExtensionManager::interceptionUnavailable();
}

namespace {
// No error counts as not inactive, so callers can pass the state as they hold it. A plain Error
// converts to the optional, which noteReinitializeRefused() makes use of.
bool isInactiveSession(const std::optional<Error> &error) {
    return error && QMSString(error->userInfo, netext::kInterceptionReasonKey) == netext::interception_reason::kInactiveSession;
}
}  // namespace

// Puts the question on a global queue, so that a slow answer does not hold up the main thread, and
// applies the answer on the main queue, where the state is compared and changed.
void QMSProxyService::refreshInterceptionState() {
    // Taken when asking, not when the answer comes, so a slow answer does not make
    // refreshInterceptionStateWhileSessionRefuses() ask again on its next call.
    lastInterceptionRefresh_ = foundation::uptime();
    // Both closures carry this number. If question 4 is followed by question 5, answer 4 no longer
    // matches the counter, even when it arrives last.
    const std::uint64_t question = ++interceptionQuestion_;
    std::weak_ptr<QMSProxyService> weak = weakSelf();
    DispatchQueue::global().async([weak, question] {
        auto asker = weak.lock();
        if (!asker) return;
        std::optional<Error> unavailable = asker->currentInterceptionState();
        // Gives up the strong reference before the answer is posted, so the background work holds
        // the service no longer than the question takes.
        asker.reset();
        DispatchQueue::main().async([weak, unavailable, question] {
            auto self = weak.lock();
            // Answers may come back out of order: an older one (asked before the session changed) is moot.
            if (!self || question != self->interceptionQuestion_ || self->interceptionUnavailable_ == unavailable) return;
            // Must be read before the new state replaces the old one, since the resume below
            // depends on the change away from an inactive session. An answer equal to the known
            // state has already returned above, without a log line or a change post.
            const bool wasInactive = isInactiveSession(self->interceptionUnavailable_);
            self->interceptionUnavailable_ = unavailable;
            if (unavailable)
                QMS_LOG_WARN("Transparent Proxy event=interception_unavailable reason=%@ message=\"%@\"",
                             QMSString(unavailable->userInfo, netext::kInterceptionReasonKey), unavailable->localizedDescription());
            else
                QMS_LOG_INFO("Transparent Proxy event=interception_available");
            // Comes after the state is stored, so an observer that calls proxyNotice() in response
            // gets the new text.
            self->postChange();
            // The session allows it again: the proxy that its refusal left stopped runs again,
            // unless the user started or stopped it meanwhile.
            if (wasInactive && !isInactiveSession(unavailable) && self->resumeWhenInterceptionAllowed_) {
                // Cleared before the checks, so one refusal leads to at most one resume, even when
                // the service turns out to be running, reinitializing or shutting down.
                self->resumeWhenInterceptionAllowed_ = false;
                if (!self->running_ && !self->reinitializing_ && !self->shuttingDown_) {
                    QMS_LOG_INFO("Transparent Proxy event=resume_after_session_active");
                    self->startWithCompletion(nullptr);
                }
            }
        });
    });
}

// The fallback without a login session watch. It asks again just while the last known reason is an
// inactive session, and at most every 15 seconds: with the last question at uptime 100, calls
// before 115 do nothing.
void QMSProxyService::refreshInterceptionStateWhileSessionRefuses() {
    if (isWatchingLoginSession()) return;  // logind tells when the session changes
    if (isInactiveSession(interceptionUnavailable_) && foundation::uptime() - lastInterceptionRefresh_ >= 15.0) refreshInterceptionState();
}

namespace {
// The address belongs to the process rather than to a service, so it can be set before one exists.
// The mutex guards it between the setter and startLoginSessionWatch().
std::mutex gLoginSessionBusMutex;
std::optional<std::string> gLoginSessionBus;
}  // namespace

// Takes effect at the next startLoginSessionWatch() and does not touch a monitor that is already
// started. An empty address means that no watch is started.
void QMSProxyService::setLoginSessionBus(std::optional<std::string> address) {
    std::lock_guard lock(gLoginSessionBusMutex);
    gLoginSessionBus = std::move(address);
}

// Having a monitor is not enough: while it does not report that it is watching, the polling above
// stays in charge.
bool QMSProxyService::isWatchingLoginSession() const { return loginSessionMonitor_ && loginSessionMonitor_->isWatching(); }

void QMSProxyService::startLoginSessionWatch() {
    std::optional<std::string> bus;
    {
        // Copied out under the lock, so the monitor is started without holding it.
        std::lock_guard lock(gLoginSessionBusMutex);
        bus = gLoginSessionBus;
    }
    if (!bus) return;  // no watch: the tick asks while the session refuses
    std::weak_ptr<QMSProxyService> weak = weakSelf();
    // The service holds the monitor, so the callback captures the service weakly; a strong pointer
    // could keep both alive through each other.
    loginSessionMonitor_ = sys::LogindSessionMonitor::start(
        *bus,
        [weak](bool active) {
            if (auto self = weak.lock()) self->loginSessionActiveDidChange(active);
        },
        [](bool watching, const std::string &reason) {
            if (watching) QMS_LOG_INFO("Transparent Proxy event=login_session_watched");
            else QMS_LOG_INFO("Transparent Proxy event=login_session_not_watched reason=\"%@\"", reason);
        });
}

// Asks again in both directions: going inactive can bring a refusal just as going active can lift
// one.
void QMSProxyService::loginSessionActiveDidChange(bool active) {
    QMS_LOG_INFO("Transparent Proxy event=login_session_%@", std::string(active ? "active" : "inactive"));
    // The broker decides (polkit asks logind in turn); its answer sets the notice and, once the
    // session allows interception again, brings back the proxy a refusal left stopped.
    refreshInterceptionState();
}

// Leaves the mark that refreshInterceptionState() acts on once the session allows interception
// again. Another kind of refusal, or a proxy that was not running, leaves the flag as it is and
// does not clear an earlier mark.
void QMSProxyService::noteReinitializeRefused(const Error &error, bool wasRunning) {
    if (wasRunning && isInactiveSession(error)) resumeWhenInterceptionAllowed_ = true;
}

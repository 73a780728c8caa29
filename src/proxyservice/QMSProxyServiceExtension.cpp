// The system extension: its properties and version check, activation and deactivation requests,
// and the initialize and reinitialize maintenance operations.

#include <cstdlib>

#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/PropertyList.h"
#include "platform/netext/NetworkTypes.h"
#include "proxyconfig/QMSProxySettings.h"
#include "proxyservice/QMSProxyService.h"

using foundation::DispatchQueue;
using foundation::Error;
using netext::SystemExtensionRequest;
using netext::SystemExtensionRequestResult;

namespace {

// Not found counts as an answer, not a failure: a properties request then means "not installed",
// and a deactivation has nothing left to remove.
bool isNotFound(const Error &e) {
    return e.is(netext::kSystemExtensionErrorDomain, netext::kSystemExtensionErrorExtensionNotFound);
}

// Only present decides. An installed extension with an empty version gives an empty string, not
// nullopt.
std::optional<std::string> nonEmptyOrNil(bool present, const std::string &s) {
    if (!present) return std::nullopt;
    return s;
}

}  // namespace

// Reads the version and build from the Info.plist of the extension inside the application bundle.
// An unreadable file gives two empty strings, which foundProperties treats as unknown and not as a
// mismatch.
std::pair<std::string, std::string> QMSProxyService::bundledExtensionVersionPair() {
    std::string path = foundation::Bundle::main().extensionsPath() + "/" + QMSProxyExtensionBundleIdentifier + "/Info.plist";
    auto info = foundation::readPropertyListFile(path);
    if (!info || !info->asDictionary()) return {};
    const auto &d = *info->asDictionary();
    return {d.string("CFBundleShortVersionString"), d.string("CFBundleVersion")};
}

// ---- Properties request

void QMSProxyService::refreshExtensionStateWithCompletion(ExtensionStateCompletion completion) {
    // One request serves all callers that arrive while it is pending. Each new completion wraps
    // the earlier ones, so after calls A, B and C the single answer reaches A first, then B, then
    // C.
    if (propertiesRequest_) {
        auto previous = propertiesCompletion_;
        propertiesCompletion_ = [previous, completion](long state, std::optional<Error> error) {
            if (previous) previous(state, error);
            if (completion) completion(state, error);
        };
        return;
    }
    // With the extension's state, whether it would intercept (an activation may just have granted it).
    refreshInterceptionState();
    // The answer is delivered on a global queue, which is why the delegate methods move to the
    // main thread before they touch any state.
    auto request = SystemExtensionRequest::propertiesRequest(QMSProxyExtensionBundleIdentifier,
                                                             DispatchQueue::global(foundation::QoS::UserInitiated));
    request->setDelegate(weakSelf());
    // Stored before it is submitted, as the delegate methods recognise an answer by comparing its
    // request with this one.
    propertiesRequest_ = request;
    propertiesCompletion_ = completion;
    checkingExtensionState_ = true;
    postChange();
    std::weak_ptr<QMSProxyService> weak = weakSelf();
    // Lets the timer check that its own request is still the pending one, so a late timer cannot
    // end a newer request.
    std::weak_ptr<SystemExtensionRequest> weakRequest = request;
    propertiesTimeout_ = foundation::Timer::scheduled(
        8.0, false,
        [weak, weakRequest](foundation::Timer &) {
            auto self = weak.lock();
            auto request = weakRequest.lock();
            if (!self || !request || self->propertiesRequest_ != request) return;
            // With the request cleared, an answer that arrives after the timeout no longer matches
            // and is ignored. The last known extensionState_ stays and is reported along with
            // error 7.
            self->propertiesRequest_.reset();
            self->propertiesTimeout_.reset();
            self->checkingExtensionState_ = false;
            // Moved out before the call, so a completion that asks for another refresh starts from
            // a clean state.
            auto completion = std::move(self->propertiesCompletion_);
            self->propertiesCompletion_ = nullptr;
            self->postChange();
            if (completion) completion(self->extensionState_, QMSProxyServiceError(7));
        },
        foundation::commonModes());
    netext::SystemExtensionManager::shared().submitRequest(request);
}

// Turns the installed copies found into one state, compares the versions and ends the pending
// request.
void QMSProxyService::foundProperties(SystemExtensionRequest &request, const std::vector<netext::SystemExtensionProperties> &properties) {
    if (!foundation::isMainThread()) {
        std::weak_ptr<QMSProxyService> weak = weakSelf();
        // Holds the request until the main queue runs, so that the comparison by address is made
        // with a live object.
        auto strong = request.shared_from_this();
        DispatchQueue::main().async([weak, strong, properties] {
            if (auto self = weak.lock()) self->foundProperties(*strong, properties);
        });
        foundation::RunLoop::main().wakeUp();
        return;
    }
    // An answer to a request that has timed out or been replaced is dropped.
    if (&request != propertiesRequest_.get()) return;

    // An enabled copy wins and ends the search; with none, the last matching disabled copy counts.
    // Copies being uninstalled are passed over. Example: a disabled 1.0 followed by an enabled 1.1
    // gives the enabled state with 1.1 as the installed version.
    long state = QMSProxyExtensionStateNotInstalled;
    const netext::SystemExtensionProperties *installed = nullptr;
    for (const auto &p : properties) {
        if (p.bundleIdentifier != QMSProxyExtensionBundleIdentifier || p.isUninstalling) continue;
        installed = &p;
        if (p.isEnabled) {
            state = QMSProxyExtensionStateEnabled;
            break;
        }
        state = QMSProxyExtensionStateInstalledDisabled;
    }
    auto [bundledVersion, bundledBuild] = bundledExtensionVersionPair();
    installedExtensionVersion_ = nonEmptyOrNil(installed, installed ? installed->bundleShortVersion : "");
    installedExtensionBuild_ = nonEmptyOrNil(installed, installed ? installed->bundleVersion : "");
    bundledExtensionVersion_ = bundledVersion;
    bundledExtensionBuild_ = bundledBuild;
    // Needs all four strings, since an unknown version is no proof of a difference. Then one
    // differing part is enough: 2.0/10 installed against 2.0/11 bundled is a mismatch.
    extensionVersionMismatch_ = installed && !installed->bundleShortVersion.empty() && !installed->bundleVersion.empty() &&
                                !bundledVersion.empty() && !bundledBuild.empty() &&
                                (installed->bundleShortVersion != bundledVersion || installed->bundleVersion != bundledBuild);
    if (extensionVersionMismatch_) {
        QMS_LOG_WARN("Transparent Proxy extension version mismatch installed=%@/%@ bundled=%@/%@", installed->bundleShortVersion,
                     installed->bundleVersion, bundledVersion, bundledBuild);
    } else if (installed && (bundledVersion.empty() || bundledBuild.empty())) {
        QMS_LOG_WARN("Could not read the bundled Transparent Proxy extension version");
    }

    // Request, timer and flag are cleared before observers and the completion run, so both see the
    // check as finished and may start another.
    propertiesRequest_.reset();
    if (propertiesTimeout_) propertiesTimeout_->invalidate();
    propertiesTimeout_.reset();
    checkingExtensionState_ = false;
    extensionState_ = state;
    postChange();
    auto completion = std::move(propertiesCompletion_);
    propertiesCompletion_ = nullptr;
    if (completion) completion(state, std::nullopt);
}

// Ends the pending properties request after an error. Not found sets "not installed" and reports
// no error; other errors set the state to unknown and are passed on, whereas the timeout keeps the
// earlier state.
void QMSProxyService::handlePropertiesFailure(const Error &error) {
    auto completion = std::move(propertiesCompletion_);
    propertiesCompletion_ = nullptr;
    propertiesRequest_.reset();
    if (propertiesTimeout_) propertiesTimeout_->invalidate();
    propertiesTimeout_.reset();
    checkingExtensionState_ = false;
    std::optional<Error> reported;
    if (isNotFound(error)) {
        extensionState_ = QMSProxyExtensionStateNotInstalled;
    } else {
        extensionState_ = QMSProxyExtensionStateUnknown;
        reported = error;
    }
    postChange();
    if (completion) completion(extensionState_, reported);
}

// ---- Request outcomes

void QMSProxyService::didFailWithError(SystemExtensionRequest &request, const Error &error) {
    // Requests are told apart by address below, and the members compared there belong to the main
    // thread.
    if (!foundation::isMainThread()) {
        std::weak_ptr<QMSProxyService> weak = weakSelf();
        auto strong = request.shared_from_this();
        DispatchQueue::main().async([weak, strong, error] {
            if (auto self = weak.lock()) self->didFailWithError(*strong, error);
        });
        foundation::RunLoop::main().wakeUp();
        return;
    }
    if (&request == propertiesRequest_.get()) return handlePropertiesFailure(error);
    if (&request == deactivationRequest_.get()) {
        // Cleared before the next step, so that a repeated callback for this request matches
        // nothing.
        deactivationRequest_.reset();
        if (isNotFound(error)) activateExtensionForReinitialize();
        else finishReinitialize(error);
        return;
    }
    if (&request == activationRequest_.get()) {
        activationRequest_.reset();
        // The activation request serves both an ordinary start and the maintenance operations;
        // reinitializing_ tells whose failure this is.
        if (reinitializing_) finishReinitialize(error);
        else finishStart(error);
    }
}

void QMSProxyService::didFinishWithResult(SystemExtensionRequest &request, SystemExtensionRequestResult result) {
    if (!foundation::isMainThread()) {
        std::weak_ptr<QMSProxyService> weak = weakSelf();
        auto strong = request.shared_from_this();
        DispatchQueue::main().async([weak, strong, result] {
            if (auto self = weak.lock()) self->didFinishWithResult(*strong, result);
        });
        foundation::RunLoop::main().wakeUp();
        return;
    }
    // The system accepted the request but finishes it only after a reboot, so the steps that build
    // on it cannot follow now and the operation ends with an error asking for a restart.
    bool afterRestart = result == SystemExtensionRequestResult::WillCompleteAfterReboot;
    if (&request == deactivationRequest_.get()) {
        deactivationRequest_.reset();
        if (afterRestart)
            finishReinitialize(
                QMSProxyServiceError(5, QMS_LOCALIZABLE("Restart the computer to finish removing the system extension, then initialize it again.")));
        else
            activateExtensionForReinitialize();
        return;
    }
    // Results of other requests, the properties request included, need nothing here.
    if (&request != activationRequest_.get()) return;
    activationRequest_.reset();
    if (afterRestart) {
        Error error = QMSProxyServiceError(3, QMS_LOCALIZABLE("Restart the computer to finish activating Transparent Proxy."));
        if (reinitializing_) finishReinitialize(error);
        else finishStart(error);
        return;
    }
    // Activation was the first half of an ordinary start; the manager comes next.
    if (!reinitializing_) return startManager();
    // The proxy ran before the reinstall, so it is started again. The operation stays open until
    // that start ends, and its result, good or bad, becomes the result of the reinitialize.
    if (resumeAfterReinitialize_) {
        wantsRunning_ = true;
        startIntentRevision_ = lifecycleIntentRevision_;
        std::weak_ptr<QMSProxyService> weak = weakSelf();
        startCompletion_ = [weak](std::optional<Error> error) {
            if (auto self = weak.lock()) self->finishReinitialize(error);
        };
        startManager();
        return;
    }
    finishReinitialize(std::nullopt);
}

// Answers Replace whatever the two versions are, so an activation also puts an older or equal
// bundled version in place of the installed one.
netext::SystemExtensionReplacementAction QMSProxyService::actionForReplacingExtension(SystemExtensionRequest &,
                                                                                      const netext::SystemExtensionProperties &,
                                                                                      const netext::SystemExtensionProperties &) {
    return netext::SystemExtensionReplacementAction::Replace;
}

void QMSProxyService::requestNeedsUserApproval(SystemExtensionRequest &request) {
    if (!foundation::isMainThread()) {
        std::weak_ptr<QMSProxyService> weak = weakSelf();
        auto strong = request.shared_from_this();
        DispatchQueue::main().async([weak, strong] {
            if (auto self = weak.lock()) self->requestNeedsUserApproval(*strong);
        });
        return;
    }
    // Only the status changes. The request stays pending, and its outcome comes later through
    // didFinishWithResult or didFailWithError.
    if (&request == deactivationRequest_.get()) publishLocalizedStatus(QMSProxyStatusApproveRemoval, false);
    else if (&request == activationRequest_.get()) publishLocalizedStatus(QMSProxyStatusApproveActivation, false);
}

// ---- Maintenance

void QMSProxyService::initializeExtensionWithCompletion(ErrorCompletion completion) {
    // An activation pending for an ordinary start blocks this too, as there is a single
    // activationRequest_ to hold it.
    if (reinitializing_ || activationRequest_) {
        if (completion) completion(QMSProxyServiceError(4, QMS_LOCALIZABLE("System extension initialization is in progress.")));
        return;
    }
    // Set before the request goes out, because the outcome handlers read it to choose between
    // finishing maintenance and going on with a start.
    reinitializing_ = true;
    initializingMissingExtension_ = true;
    resumeAfterReinitialize_ = false;
    reinitializeCompletion_ = std::move(completion);
    publishLocalizedStatus(QMSProxyStatusInitializing, false);
    activateExtensionForReinitialize();
}

// Runs stop, deactivation, activation and, if the proxy was running, a new start, each step begun
// by the outcome of the one before. A failure at any of them ends in finishReinitialize; only "not
// found" during deactivation lets the sequence go on.
void QMSProxyService::reinitializeExtensionWithCompletion(ErrorCompletion completion) {
    if (reinitializing_ || activationRequest_) {
        if (completion) completion(QMSProxyServiceError(4, QMS_LOCALIZABLE("System extension initialization is in progress.")));
        return;
    }
    reinitializing_ = true;
    initializingMissingExtension_ = false;
    // Must be read before the stop below, which ends the running state it records.
    resumeAfterReinitialize_ = running_;
    reinitializeCompletion_ = std::move(completion);
    publishLocalizedStatus(QMSProxyStatusReinstalling, false);
    std::weak_ptr<QMSProxyService> weak = weakSelf();
    stopWithCompletion([weak](std::optional<Error> error) {
        auto self = weak.lock();
        if (!self) return;
        // If the proxy could not be stopped, the extension is left installed.
        if (error) return self->finishReinitialize(error);
        self->publishLocalizedStatus(QMSProxyStatusReinstalling, false);
        auto request = SystemExtensionRequest::deactivationRequest(QMSProxyExtensionBundleIdentifier, DispatchQueue::main());
        request->setDelegate(self->weakSelf());
        self->deactivationRequest_ = request;
        netext::SystemExtensionManager::shared().submitRequest(request);
    });
}

// Used by initialize directly and by reinitialize once the old extension is gone. The outcome
// comes back through the delegate methods, which look for activationRequest_.
void QMSProxyService::activateExtensionForReinitialize() {
    auto request = SystemExtensionRequest::activationRequest(QMSProxyExtensionBundleIdentifier, DispatchQueue::main());
    request->setDelegate(weakSelf());
    activationRequest_ = request;
    netext::SystemExtensionManager::shared().submitRequest(request);
}

// The single end of both maintenance operations. The flags are copied and cleared first, so that
// what is called from here no longer finds an operation in progress.
void QMSProxyService::finishReinitialize(std::optional<Error> error) {
    bool resume = resumeAfterReinitialize_;
    bool initializing = initializingMissingExtension_;
    reinitializing_ = false;
    resumeAfterReinitialize_ = false;
    initializingMissingExtension_ = false;
    if (error) {
        // In the program's log too, with the broker's reason.
        QMS_LOG_ERROR("Transparent Proxy event=%@_failed reason=%@ message=\"%@\"", std::string(initializing ? "initialize" : "reinitialize"),
                      QMSString(error->userInfo, netext::kInterceptionReasonKey), error->localizedDescription());
        publishStatus(QMSProxyInterceptionText(*error), false);
        noteReinitializeRefused(*error, resume);
    } else {
        // An earlier end (as "not installed") is moot once the extension is (re)installed.
        if (unexpectedStop_) {
            // The stop is moved to settledStop_, not discarded, and observers are told of the
            // change.
            settledStop_ = unexpectedStop_;
            unexpectedStop_.reset();
            postChange();
        }
        // After a resume the status is taken afresh, since the proxy is running again; otherwise a
        // fixed text names the finished operation.
        if (resume) refreshStatus();
        else publishLocalizedStatus(initializing ? QMSProxyStatusInitialized : QMSProxyStatusReinstalled, false);
    }
    // Emptied before the call, so a completion that starts another maintenance operation can store
    // its own without losing it.
    auto completion = std::move(reinitializeCompletion_);
    reinitializeCompletion_ = nullptr;
    if (completion) completion(error);
}

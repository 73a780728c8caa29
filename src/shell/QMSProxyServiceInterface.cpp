/*
 * Keeps the process's one proxy service in a mutex-guarded slot and implements the default service
 * that fills it on demand. The default's actions call their completion before they return, so
 * callers must expect it to run inside the call.
 */
#include "shell/QMSProxyServiceInterface.h"

#include <mutex>

#include "model/QMSLocalization.h"

namespace {
std::mutex sharedLock;
// Callers must hold sharedLock while they use the returned reference.
std::shared_ptr<QMSProxyServiceInterface> &sharedSlot() {
    static std::shared_ptr<QMSProxyServiceInterface> slot;
    return slot;
}
}  // namespace

std::shared_ptr<QMSProxyServiceInterface> QMSProxyServiceInterface::shared() {
    std::lock_guard guard(sharedLock);
    auto &slot = sharedSlot();
    if (!slot) slot = std::make_shared<QMSDefaultProxyService>();
    // Returns a copy, so a caller's service stays alive even when setShared() replaces it.
    return slot;
}

void QMSProxyServiceInterface::setShared(std::shared_ptr<QMSProxyServiceInterface> service) {
    std::lock_guard guard(sharedLock);
    // The slot drops the previous service under the lock, so its destructor must not call shared()
    // or setShared(): std::mutex is not recursive.
    sharedSlot() = std::move(service);
}

foundation::Error QMSDefaultProxyService::unavailableError() {
    // ENOTSUP: this build carries no transparent proxy.
    return foundation::Error("NSPOSIXErrorDomain", 45);
}

std::string QMSDefaultProxyService::statusText() const { return QMSLocalizedString("Transparent Proxy is stopped."); }

void QMSDefaultProxyService::refreshExtensionStateWithCompletion(ExtensionStateCompletion completion) {
    // Calling an empty std::function throws, hence the test.
    if (completion) completion(0, unavailableError());
}
void QMSDefaultProxyService::stopWithCompletion(ErrorCompletion completion) {
    if (completion) completion(unavailableError());
}
void QMSDefaultProxyService::initializeExtensionWithCompletion(ErrorCompletion completion) {
    if (completion) completion(unavailableError());
}
void QMSDefaultProxyService::reinitializeExtensionWithCompletion(ErrorCompletion completion) {
    if (completion) completion(unavailableError());
}
void QMSDefaultProxyService::startWithCompletion(ErrorCompletion completion) {
    if (completion) completion(unavailableError());
}
void QMSDefaultProxyService::restorePreviousRunningStateWithCompletion(ErrorCompletion completion) {
    if (completion) completion(unavailableError());
}
void QMSDefaultProxyService::shutdownForApplicationTerminationWithCompletion(ErrorCompletion completion) {
    // Nothing runs here, so termination proceeds without an error.
    if (completion) completion(std::nullopt);
}

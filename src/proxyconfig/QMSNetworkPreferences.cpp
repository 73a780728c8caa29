/*
 * Keeps one lock-guarded pointer to the preferences in use; until another object is installed,
 * callers get a default whose loads complete at once with no managers and no error.
 */
#include "proxyconfig/QMSNetworkPreferences.h"

#include <mutex>

namespace {

// Until the network-extension layer installs its preferences there are no managers to load.
class EmptyNetworkPreferences final : public QMSNetworkPreferences {
public:
    void loadDNSProxyManager(DNSProxyCompletion completion) override {
        completion(nullptr, std::nullopt);
    }
    void loadAllTransparentProxyManagers(TransparentProxiesCompletion completion) override {
        completion({}, std::nullopt);
    }
};

std::mutex gMutex;
std::shared_ptr<QMSNetworkPreferences> gShared;

}  // namespace

std::shared_ptr<QMSNetworkPreferences> QMSNetworkPreferences::shared() {
    std::lock_guard lock(gMutex);
    if (!gShared) gShared = std::make_shared<EmptyNetworkPreferences>();
    // The copy is made under the lock, so a caller's object stays alive even when setShared
    // replaces it meanwhile.
    return gShared;
}

void QMSNetworkPreferences::setShared(std::shared_ptr<QMSNetworkPreferences> preferences) {
    std::lock_guard lock(gMutex);
    gShared = std::move(preferences);
}

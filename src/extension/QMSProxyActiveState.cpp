/*
 * Holds the published tables in one structure behind the process-wide lock and hands out copies,
 * so callers never keep references into it. The setters for passwords and DNS settings compare the
 * new values with the stored ones and clear the DNS optimization state before storing a change.
 * That clear takes the same lock again on the same thread, so the lock has to be recursive. A
 * separate atomic counter lets readers notice new DNS settings without locking.
 */
#include "extension/QMSProxyActiveState.h"

#include <atomic>
#include <mutex>

#include "proxyconfig/QMSProxyConfiguration.h"

namespace {

// The tables; every access holds QMSProxyConfiguration::classLock().
struct ActiveState {
    std::optional<foundation::Dictionary> authenticatedOwnerConfiguration;
    std::optional<foundation::Dictionary> proxyPasswords;
    std::optional<foundation::Dictionary> dnsConfiguration;
    std::optional<std::string> dnsBootstrapAddress;
    std::optional<foundation::Dictionary> proxyBootstrapAddresses;
    std::function<void()> clearHandler;
    std::uint64_t clearCount = 0;
};

// Moves on with every store of the DNS settings; read without the lock.
std::atomic<std::uint64_t> gDNSSettingsGeneration{0};

ActiveState &activeState() {
    static ActiveState s;
    return s;
}

// Optional values where nothing never equals anything.
template <class T>
bool sameValue(const std::optional<T> &a, const std::optional<T> &b) {
    // Two absent values count as different. Publishing the same DNS configuration twice without a
    // bootstrap address therefore clears the state both times.
    return a && b && *a == *b;
}

}  // namespace

std::optional<foundation::Dictionary> QMSAuthenticatedOwnerConfiguration() {
    std::lock_guard lock(QMSProxyConfiguration::classLock());
    return activeState().authenticatedOwnerConfiguration;
}

void QMSSetAuthenticatedOwnerConfiguration(std::optional<foundation::Dictionary> configuration) {
    std::lock_guard lock(QMSProxyConfiguration::classLock());
    activeState().authenticatedOwnerConfiguration = std::move(configuration);
}

void QMSSetActiveProxyPasswords(const foundation::Dictionary &passwords) {
    std::lock_guard lock(QMSProxyConfiguration::classLock());
    if (!sameValue(activeState().proxyPasswords, std::optional<foundation::Dictionary>(passwords))) QMSClearDNSOptimizationState();
    activeState().proxyPasswords = passwords;
}

std::optional<foundation::Dictionary> QMSActiveProxyPasswords() {
    std::lock_guard lock(QMSProxyConfiguration::classLock());
    return activeState().proxyPasswords;
}

void QMSSetActiveDNSSettings(std::optional<foundation::Dictionary> configuration, std::optional<std::string> bootstrapAddress,
                             std::optional<foundation::Dictionary> proxyBootstrapAddresses) {
    std::lock_guard lock(QMSProxyConfiguration::classLock());
    ActiveState &s = activeState();
    // The tests are joined into one condition, so a change in all three values still clears once
    // and raises clearCount by 1, not 3.
    if (!sameValue(s.dnsConfiguration, configuration) || !sameValue(s.dnsBootstrapAddress, bootstrapAddress) ||
        !sameValue(s.proxyBootstrapAddresses, proxyBootstrapAddresses))
        QMSClearDNSOptimizationState();
    s.dnsConfiguration = std::move(configuration);
    s.dnsBootstrapAddress = std::move(bootstrapAddress);
    s.proxyBootstrapAddresses = std::move(proxyBootstrapAddresses);
    // Raised after the three stores, whether or not anything changed.
    gDNSSettingsGeneration.fetch_add(1, std::memory_order_release);
}

// Read this before copying the tables. If a reader notes 4 and a store then makes it 5, the copy
// is filed under 4 and fetched again, which is harmless; noting the number after the copy could
// file old tables under 5 and keep them.
std::uint64_t QMSActiveDNSSettingsGeneration() { return gDNSSettingsGeneration.load(std::memory_order_acquire); }

// Each getter locks by itself, so two getters called in a row may return values from two different
// stores.
std::optional<foundation::Dictionary> QMSActiveDNSConfiguration() {
    std::lock_guard lock(QMSProxyConfiguration::classLock());
    return activeState().dnsConfiguration;
}

std::optional<std::string> QMSActiveDNSBootstrapAddress() {
    std::lock_guard lock(QMSProxyConfiguration::classLock());
    return activeState().dnsBootstrapAddress;
}

std::optional<foundation::Dictionary> QMSActiveProxyBootstrapAddresses() {
    std::lock_guard lock(QMSProxyConfiguration::classLock());
    return activeState().proxyBootstrapAddresses;
}

void QMSClearDNSOptimizationState() {
    std::lock_guard lock(QMSProxyConfiguration::classLock());
    ++activeState().clearCount;
    // The handler runs with the lock held, and inside a setter it still finds the old values in
    // the tables. It must not wait for another thread that needs this lock.
    if (activeState().clearHandler) activeState().clearHandler();
}

// Taking the lock means that once this returns, no other thread is still running the previous
// handler through a clear.
void QMSSetDNSOptimizationStateClearHandler(std::function<void()> handler) {
    std::lock_guard lock(QMSProxyConfiguration::classLock());
    activeState().clearHandler = std::move(handler);
}

std::uint64_t QMSDNSOptimizationClearCount() {
    std::lock_guard lock(QMSProxyConfiguration::classLock());
    return activeState().clearCount;
}

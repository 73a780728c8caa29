#pragma once
// The system's proxy preferences as the cleanup guardian needs them: the DNS proxy manager and
// the transparent proxy (tunnel) managers, loaded from and saved to the preferences. The
// network-extension stand-in provides the real implementation; until it is installed, the
// process-wide preferences report no managers. Completions may run on any thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

// The provider protocol of a manager.
struct QMSProviderProtocol {
    enum class Kind { DNSProxy, Tunnel, Other };
    Kind kind = Kind::Other;
    std::string providerBundleIdentifier;
    foundation::Dictionary providerConfiguration;
};

// One manager of the proxy preferences.
class QMSNetworkPreferenceManager {
public:
    using SaveCompletion = std::function<void(std::optional<foundation::Error>)>;
    virtual ~QMSNetworkPreferenceManager() = default;
    virtual bool isEnabled() const = 0;
    virtual void setEnabled(bool enabled) = 0;
    // The manager's provider protocol (for a tunnel manager: its protocol configuration).
    virtual QMSProviderProtocol protocol() const = 0;
    // Saves the manager to the preferences; the completion gets the error, or nothing.
    virtual void saveToPreferences(SaveCompletion completion) = 0;
    // Stops the manager's tunnel connection (tunnel managers).
    virtual void stopTunnel() = 0;
};

using QMSNetworkPreferenceManagerRef = std::shared_ptr<QMSNetworkPreferenceManager>;

// Loading the managers from the preferences.
class QMSNetworkPreferences {
public:
    using DNSProxyCompletion = std::function<void(QMSNetworkPreferenceManagerRef, std::optional<foundation::Error>)>;
    using TransparentProxiesCompletion =
        std::function<void(std::vector<QMSNetworkPreferenceManagerRef>, std::optional<foundation::Error>)>;
    virtual ~QMSNetworkPreferences() = default;
    // Loads the shared DNS proxy manager (a manager is always given unless there is an error).
    virtual void loadDNSProxyManager(DNSProxyCompletion completion) = 0;
    // Loads every transparent proxy manager of this application.
    virtual void loadAllTransparentProxyManagers(TransparentProxiesCompletion completion) = 0;

    // The process-wide preferences.
    static std::shared_ptr<QMSNetworkPreferences> shared();
    // Installs the process-wide preferences (the network-extension layer, or a test double);
    // nullptr restores the default, which has no managers.
    static void setShared(std::shared_ptr<QMSNetworkPreferences> preferences);
};

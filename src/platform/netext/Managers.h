#pragma once
// The application's side of the network extension: transparent proxy managers, the DNS proxy
// manager and tunnel sessions. Records live with the broker (persisted in its data folder);
// start options are handed to the extension and never written anywhere.
//
// Completions of load, save and remove run on the main queue. Status changes of every session
// post kVPNStatusDidChangeNotification on the main queue, with the session as object.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/netext/NetworkTypes.h"

namespace netext {

using ErrorCompletion = std::function<void(std::optional<foundation::Error>)>;

class TunnelProviderSession : public std::enable_shared_from_this<TunnelProviderSession> {
public:
    // The session's status as last reported by the broker.
    VPNStatus status() const;
    // Starts the provider with options (handed to it, never stored). The error is immediate:
    // an unsaved or removed configuration (kVPNErrorConfigurationInvalid), a disabled one
    // (kVPNErrorConfigurationDisabled), an unreachable broker (kVPNErrorConfigurationReadWriteFailed).
    foundation::Expected<void> startVPNTunnelWithOptions(foundation::Dictionary options);
    // Stops the provider.
    void stopVPNTunnel();
    // Sends a message to the running provider. The error is immediate (not connected:
    // kVPNErrorConnectionFailed); the reply comes later on the main queue, with the provider's
    // data or nullopt; after an error it is never called. An empty responseHandler asks for no reply.
    foundation::Expected<void> sendProviderMessage(foundation::Data message,
                                                   std::function<void(std::optional<foundation::Data>)> responseHandler);
    // The manager record this session belongs to.
    std::string managerIdentifier() const;
    // Why the session last ended without being asked to, or could not start (the extension
    // ended, the helper or the administrator refused ...); nullopt when it ended as asked.
    std::optional<foundation::Error> lastDisconnectError() const;

    // Internal: sessions are made by managers.
    static std::shared_ptr<TunnelProviderSession> make(std::string managerIdentifier, VPNStatus status);
    void setManagerIdentifier(std::string identifier);
    void setStatusFromBroker(VPNStatus status, std::optional<foundation::Error> error = std::nullopt);

private:
    TunnelProviderSession() = default;
    mutable std::mutex mutex_;
    std::string managerIdentifier_;
    VPNStatus status_ = VPNStatus::Invalid;
    std::optional<foundation::Error> lastDisconnectError_;
};

// What the transparent and DNS proxy managers share: a record in the broker.
class ProxyManagerBase : public std::enable_shared_from_this<ProxyManagerBase> {
public:
    virtual ~ProxyManagerBase() = default;
    std::string localizedDescription() const;
    void setLocalizedDescription(std::string text);
    bool isEnabled() const;
    void setEnabled(bool enabled);
    // Saves the record (creating it on first save).
    void saveToPreferences(ErrorCompletion completion);
    // Reloads the record from the broker; an error when it no longer exists.
    void loadFromPreferences(ErrorCompletion completion);
    // Removes the record (stopping its session).
    void removeFromPreferences(ErrorCompletion completion);
    // The record's identifier; empty until saved.
    std::string identifier() const;

protected:
    explicit ProxyManagerBase(std::string kind) : kind_(std::move(kind)) {}
    foundation::Dictionary record() const;
    void applyRecord(const foundation::Dictionary &record);
    virtual void recordApplied(const foundation::Dictionary &) {}

    mutable std::mutex mutex_;
    std::string kind_;
    std::string identifier_;
    std::string localizedDescription_;
    bool enabled_ = false;
    std::optional<TunnelProviderProtocol> protocol_;
};

class TransparentProxyManager : public ProxyManagerBase {
public:
    using LoadAllCompletion = std::function<void(std::vector<std::shared_ptr<TransparentProxyManager>>, std::optional<foundation::Error>)>;
    // Loads every transparent proxy manager of this application, on the main queue.
    static void loadAllFromPreferences(LoadAllCompletion completion);
    // A new, unsaved manager.
    static std::shared_ptr<TransparentProxyManager> make();

    std::optional<TunnelProviderProtocol> protocolConfiguration() const;
    void setProtocolConfiguration(std::optional<TunnelProviderProtocol> protocol);
    // The manager's session (the same object for the life of the manager).
    std::shared_ptr<TunnelProviderSession> connection();

private:
    TransparentProxyManager() : ProxyManagerBase("transparent-proxy") {}
    void recordApplied(const foundation::Dictionary &record) override;
    std::shared_ptr<TunnelProviderSession> session_;
    VPNStatus recordStatus_ = VPNStatus::Invalid;
};

class DNSProxyManager : public ProxyManagerBase {
public:
    // The application's one DNS proxy manager (load it before use). While it is saved enabled
    // and its extension is installed, the broker runs the extension's DNS proxy provider.
    static std::shared_ptr<DNSProxyManager> shared();

    std::optional<TunnelProviderProtocol> providerProtocol() const;
    void setProviderProtocol(std::optional<TunnelProviderProtocol> protocol);
    // Internal: forgets the loaded record (the records' backend changed).
    void forgetRecord() { applyRecord(foundation::Dictionary{}); }

private:
    DNSProxyManager() : ProxyManagerBase("dns-proxy") {}
};

}  // namespace netext

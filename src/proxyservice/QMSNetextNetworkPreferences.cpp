/*
 * Wraps the DNS proxy and transparent proxy managers of the network-extension layer in adapters,
 * so that callers handle both kinds through one interface. Each load function asks the platform
 * for its managers asynchronously and passes the adapters to the completion. An adapter shares
 * ownership of its manager and holds no state of its own, so every read and change goes straight
 * to that manager.
 */
#include "proxyservice/QMSNetextNetworkPreferences.h"

#include "platform/netext/Managers.h"

using foundation::Error;

namespace {

// With no protocol the result stays default-constructed and kind is not applied.
QMSProviderProtocol protocolOf(const std::optional<netext::TunnelProviderProtocol> &protocol, QMSProviderProtocol::Kind kind) {
    QMSProviderProtocol out;
    if (!protocol) return out;
    out.kind = kind;
    out.providerBundleIdentifier = protocol->providerBundleIdentifier;
    out.providerConfiguration = protocol->providerConfiguration;
    return out;
}

class DNSManagerAdapter final : public QMSNetworkPreferenceManager {
public:
    explicit DNSManagerAdapter(std::shared_ptr<netext::DNSProxyManager> manager) : manager_(std::move(manager)) {}
    bool isEnabled() const override { return manager_->isEnabled(); }
    void setEnabled(bool enabled) override { manager_->setEnabled(enabled); }
    QMSProviderProtocol protocol() const override {
        return protocolOf(manager_->providerProtocol(), QMSProviderProtocol::Kind::DNSProxy);
    }
    void saveToPreferences(SaveCompletion completion) override { manager_->saveToPreferences(std::move(completion)); }
    // There is no tunnel connection to stop here; the empty body lets callers stop either kind of
    // manager alike.
    void stopTunnel() override {}

private:
    std::shared_ptr<netext::DNSProxyManager> manager_;
};

class TunnelManagerAdapter final : public QMSNetworkPreferenceManager {
public:
    explicit TunnelManagerAdapter(std::shared_ptr<netext::TransparentProxyManager> manager) : manager_(std::move(manager)) {}
    bool isEnabled() const override { return manager_->isEnabled(); }
    void setEnabled(bool enabled) override { manager_->setEnabled(enabled); }
    QMSProviderProtocol protocol() const override {
        return protocolOf(manager_->protocolConfiguration(), QMSProviderProtocol::Kind::Tunnel);
    }
    void saveToPreferences(SaveCompletion completion) override { manager_->saveToPreferences(std::move(completion)); }
    void stopTunnel() override { manager_->connection()->stopVPNTunnel(); }

private:
    std::shared_ptr<netext::TransparentProxyManager> manager_;
};

}  // namespace

void QMSNetextNetworkPreferences::loadDNSProxyManager(DNSProxyCompletion completion) {
    auto manager = netext::DNSProxyManager::shared();
    // The captured manager stays alive until the load calls back. The completion gets either an
    // adapter or an error, never both.
    manager->loadFromPreferences([manager, completion](std::optional<Error> error) {
        if (error) return completion(nullptr, error);
        completion(std::make_shared<DNSManagerAdapter>(manager), std::nullopt);
    });
}

void QMSNetextNetworkPreferences::loadAllTransparentProxyManagers(TransparentProxiesCompletion completion) {
    netext::TransparentProxyManager::loadAllFromPreferences(
        [completion](std::vector<std::shared_ptr<netext::TransparentProxyManager>> managers, std::optional<Error> error) {
            // Unlike the DNS load, an error does not cut this short: it is passed on beside the
            // adapters for whatever managers came, in their order.
            std::vector<QMSNetworkPreferenceManagerRef> out;
            for (auto &m : managers) out.push_back(std::make_shared<TunnelManagerAdapter>(m));
            completion(out, error);
        });
}

void QMSNetextNetworkPreferences::install() { QMSNetworkPreferences::setShared(std::make_shared<QMSNetextNetworkPreferences>()); }

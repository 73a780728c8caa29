#pragma once
// The base classes of network-extension providers. A provider subclass overrides the start,
// stop, flow and message operations; a host (the in-process host of unit tests, or the
// extension program's connection to the broker) calls them on the provider's serial queue
// and carries out the provider's requests (network settings, cancellation).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Error.h"
#include "platform/netext/AppProxyFlow.h"
#include "platform/netext/NetworkTypes.h"

namespace netext {

class Provider;

// What a host does for the provider it runs.
class ProviderHost {
public:
    virtual ~ProviderHost() = default;
    // Applies (or, with nullopt, removes) the provider's network settings; completion with an
    // error when they cannot be applied.
    virtual void applyTunnelNetworkSettings(Provider &provider, std::optional<TransparentProxyNetworkSettings> settings,
                                            FlowCompletion completion) = 0;
    // The provider asks to be stopped; the host stops it with ProviderFailed (or UserInitiated
    // when error is absent) and ends its session.
    virtual void cancelProvider(Provider &provider, std::optional<foundation::Error> error) = 0;
};

class Provider : public std::enable_shared_from_this<Provider> {
public:
    using StartCompletion = std::function<void(std::optional<foundation::Error>)>;
    using MessageCompletion = std::function<void(std::optional<foundation::Data>)>;

    virtual ~Provider();
    Provider(const Provider &) = delete;
    Provider &operator=(const Provider &) = delete;

    // ---- Overridden by providers (called on queue())
    // Starts the provider with the options given to the session's start; the completion gets
    // an error when the start failed. The default completes at once.
    virtual void startProxyWithOptions(foundation::Dictionary options, StartCompletion completion);
    // Stops the provider; the default completes at once.
    virtual void stopProxyWithReason(ProviderStopReason reason, std::function<void()> completion);
    // A new flow: return true to take it, false to let the system carry it directly.
    virtual bool handleNewFlow(std::shared_ptr<AppProxyFlow> flow);
    // A new UDP flow and the first endpoint its datagrams go to; the default asks handleNewFlow.
    virtual bool handleNewUDPFlow(std::shared_ptr<AppProxyUDPFlow> flow, Endpoint initialRemoteEndpoint);
    // A message from the application; completion is empty when the sender wants no reply, and
    // is called with nullopt for a reply without data. The default replies with nothing.
    virtual void handleAppMessage(foundation::Data message, MessageCompletion completion);

    // ---- Overridden by providers that let TCP flows go directly without their queue (called on
    // any thread, so such a provider keeps what they read under its own lock)
    // Whether a TCP flow to remote goes directly whatever program opened it, as the provider
    // would decide it now. Only a hint, asked before the program is known: the system then begins
    // the connection to remote at once, and still decides the flow by handleDirectTCPFlow or
    // handleNewFlow (a flow taken after all has that connection reset). The default: false.
    virtual bool isTCPFlowDirectForEveryApplication(const Endpoint &remote);
    // A TCP flow decided without being made: true when the provider lets it go directly and has
    // noted it as handleNewFlow notes such a flow (it is then carried directly, never offered);
    // false when it is to be offered to handleNewFlow. The default: false.
    virtual bool handleDirectTCPFlow(const Endpoint &remote, const FlowMetadata &metadata);

    // ---- Overridden by providers whose handleNewFlow and handleNewUDPFlow keep what they touch
    // under their own lock (stopping included)
    // True: hosts offer flows to them on the offering thread rather than on queue(), so that a
    // burst of flows is not taken one after another. The default: false.
    virtual bool takesNewFlowsOnAnyThread() const;

    // ---- Used by providers
    // Applies the network settings (nullopt removes them); completion on the provider's queue.
    void setTunnelNetworkSettings(std::optional<TransparentProxyNetworkSettings> settings, FlowCompletion completion);
    // Asks the host to stop this provider (error: why; absent for an orderly end).
    void cancelProxyWithError(std::optional<foundation::Error> error);
    // The protocol configuration of the manager that started this provider.
    TunnelProviderProtocol protocolConfiguration() const;
    // The host's DNS servers: the list the host injected, else those of /etc/resolv.conf.
    DNSSettings systemDNSSettings() const;
    // The serial queue the host calls the provider on.
    const foundation::DispatchQueue &queue() const { return queue_; }

    // ---- Used by hosts
    void attachHost(std::weak_ptr<ProviderHost> host, TunnelProviderProtocol protocol,
                    std::optional<std::vector<std::string>> dnsServers);
    // The settings last applied successfully (nullopt when none).
    std::optional<TransparentProxyNetworkSettings> currentNetworkSettings() const;
    void recordNetworkSettings(std::optional<TransparentProxyNetworkSettings> settings);

protected:
    Provider();

private:
    foundation::DispatchQueue queue_;
    mutable std::mutex mutex_;
    std::weak_ptr<ProviderHost> host_;
    TunnelProviderProtocol protocol_;
    std::optional<std::vector<std::string>> dnsServers_;
    std::optional<TransparentProxyNetworkSettings> settings_;
};

// Sees every outbound TCP and UDP flow that its network settings claim.
class TransparentProxyProvider : public Provider {
protected:
    TransparentProxyProvider() = default;
};

// Sees every DNS flow of the host, over UDP and TCP.
class DNSProxyProvider : public Provider {
protected:
    DNSProxyProvider() = default;
};

// The kinds of provider an extension registers, as hosts name them.
enum class ProviderKind { TransparentProxy, DNSProxy };
const char *providerKindName(ProviderKind kind);  // "transparent-proxy" / "dns-proxy"
std::optional<ProviderKind> providerKindFromName(const std::string &name);

}  // namespace netext

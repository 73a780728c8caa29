/*
 * Gives providers their default behaviour, which completes requests at once and declines flows,
 * and links a provider to the host that runs it. attachHost stores the host, protocol and DNS
 * servers under a mutex, and the accessors read them under the same mutex. Requests to the host
 * copy the weak reference into a strong one under the lock and make the call after releasing it,
 * so a host may call back into the provider without deadlock.
 */
#include "platform/netext/Provider.h"

namespace netext {

using foundation::Data;
using foundation::Dictionary;
using foundation::Error;

Provider::Provider() : queue_(foundation::DispatchQueue::serial("netext.provider")) {}
Provider::~Provider() = default;

void Provider::startProxyWithOptions(Dictionary, StartCompletion completion) {
    if (completion) completion(std::nullopt);
}

void Provider::stopProxyWithReason(ProviderStopReason, std::function<void()> completion) {
    if (completion) completion();
}

bool Provider::handleNewFlow(std::shared_ptr<AppProxyFlow>) { return false; }

bool Provider::isTCPFlowDirectForEveryApplication(const Endpoint &) { return false; }

bool Provider::handleDirectTCPFlow(const Endpoint &, const FlowMetadata &) { return false; }

bool Provider::takesNewFlowsOnAnyThread() const { return false; }

// The first endpoint is dropped here, so a subclass that needs it must override this method.
bool Provider::handleNewUDPFlow(std::shared_ptr<AppProxyUDPFlow> flow, Endpoint) { return handleNewFlow(std::move(flow)); }

void Provider::handleAppMessage(Data, MessageCompletion completion) {
    if (completion) completion(std::nullopt);
}

void Provider::setTunnelNetworkSettings(std::optional<TransparentProxyNetworkSettings> settings, FlowCompletion completion) {
    std::shared_ptr<ProviderHost> host;
    {
        std::lock_guard lock(mutex_);
        host = host_.lock();
    }
    // Needs the provider to be owned by a shared_ptr. The captured self keeps it, and thus its
    // queue, alive until the host has called done.
    auto self = shared_from_this();
    auto done = [self, completion = std::move(completion)](std::optional<Error> error) {
        self->queue_.async([completion, error] {
            if (completion) completion(error);
        });
    };
    // Reached before attachHost or once the host is gone. The error takes the same route through
    // the queue, so completion never runs inside this call.
    if (!host) {
        done(Error::make(kVPNErrorDomain, kVPNErrorConnectionFailed, "The provider is not running."));
        return;
    }
    // settings_ is not changed here; currentNetworkSettings shows new settings only after
    // recordNetworkSettings is called.
    host->applyTunnelNetworkSettings(*this, std::move(settings), std::move(done));
}

void Provider::cancelProxyWithError(std::optional<Error> error) {
    std::shared_ptr<ProviderHost> host;
    {
        std::lock_guard lock(mutex_);
        host = host_.lock();
    }
    // Without a host the request is dropped silently.
    if (host) host->cancelProvider(*this, std::move(error));
}

TunnelProviderProtocol Provider::protocolConfiguration() const {
    std::lock_guard lock(mutex_);
    return protocol_;
}

DNSSettings Provider::systemDNSSettings() const {
    {
        std::lock_guard lock(mutex_);
        // An injected list is used even when it is empty; only an absent one leads to resolv.conf,
        // which is read on each call and outside the lock.
        if (dnsServers_) return DNSSettings{*dnsServers_};
    }
    return DNSSettings{readResolvConf()};
}

void Provider::attachHost(std::weak_ptr<ProviderHost> host, TunnelProviderProtocol protocol,
                          std::optional<std::vector<std::string>> dnsServers) {
    std::lock_guard lock(mutex_);
    host_ = std::move(host);
    protocol_ = std::move(protocol);
    dnsServers_ = std::move(dnsServers);
}

std::optional<TransparentProxyNetworkSettings> Provider::currentNetworkSettings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

void Provider::recordNetworkSettings(std::optional<TransparentProxyNetworkSettings> settings) {
    std::lock_guard lock(mutex_);
    settings_ = std::move(settings);
}

const char *providerKindName(ProviderKind kind) {
    return kind == ProviderKind::TransparentProxy ? "transparent-proxy" : "dns-proxy";
}

// The exact inverse of providerKindName; the comparison is case-sensitive, and any other name
// gives nullopt.
std::optional<ProviderKind> providerKindFromName(const std::string &name) {
    if (name == "transparent-proxy") return ProviderKind::TransparentProxy;
    if (name == "dns-proxy") return ProviderKind::DNSProxy;
    return std::nullopt;
}

}  // namespace netext

#pragma once
// Test providers. EchoProxyProvider either echoes every flow back to its source ("mode" "echo",
// the default) or carries it to the flow's own destination itself ("mode" "relay"); flows to
// the ports listed in "declinePorts" are declined. Start options: "failWith" makes the start
// fail with that text. Messages: "noreply" gets no reply data, "dns" the system DNS servers,
// "config" the provider configuration's "marker", "options" the start options as a property list,
// "stats" the number of flows taken, "cancel" cancels the provider; anything else is echoed.
// EchoDNSProvider answers every A query with 192.0.2.53.

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/netext/Provider.h"

namespace netexttest {

inline constexpr const char *kEchoDNSAddress = "192.0.2.53";

class EchoProxyProvider final : public netext::TransparentProxyProvider {
public:
    static std::shared_ptr<EchoProxyProvider> make() { return std::shared_ptr<EchoProxyProvider>(new EchoProxyProvider()); }

    void startProxyWithOptions(foundation::Dictionary options, StartCompletion completion) override;
    void stopProxyWithReason(netext::ProviderStopReason reason, std::function<void()> completion) override;
    bool handleNewFlow(std::shared_ptr<netext::AppProxyFlow> flow) override;
    bool handleNewUDPFlow(std::shared_ptr<netext::AppProxyUDPFlow> flow, netext::Endpoint initialRemoteEndpoint) override;
    void handleAppMessage(foundation::Data message, MessageCompletion completion) override;

    // Flows taken so far, and the metadata of the last one.
    int acceptedFlows() const { return accepted_.load(); }
    netext::FlowMetadata lastMetadata() const;
    bool isStarted() const { return started_.load(); }

private:
    EchoProxyProvider() = default;
    void echoTCP(std::shared_ptr<netext::AppProxyTCPFlow> flow);
    void relayTCP(std::shared_ptr<netext::AppProxyTCPFlow> flow);
    void echoUDP(std::shared_ptr<netext::AppProxyUDPFlow> flow);

    std::atomic<int> accepted_{0};
    std::atomic<bool> started_{false};
    mutable std::mutex mutex_;
    netext::FlowMetadata lastMetadata_;
    foundation::Dictionary options_;
};

class EchoDNSProvider final : public netext::DNSProxyProvider {
public:
    static std::shared_ptr<EchoDNSProvider> make() { return std::shared_ptr<EchoDNSProvider>(new EchoDNSProvider()); }
    bool handleNewFlow(std::shared_ptr<netext::AppProxyFlow> flow) override;
    // The answer to a DNS query: the query with an A record for kEchoDNSAddress; empty when malformed.
    static foundation::Data answer(const foundation::Data &query);

private:
    EchoDNSProvider() = default;
    void serveTCP(std::shared_ptr<netext::AppProxyTCPFlow> flow, std::shared_ptr<foundation::Data> buffer);
};

}  // namespace netexttest

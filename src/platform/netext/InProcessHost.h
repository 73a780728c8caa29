#pragma once
// A host that runs a provider inside the calling process, for unit tests: the test starts and
// stops the provider, sends it messages and offers it flows backed by socket pairs whose other
// end the test holds, with the metadata it chooses.
//
// The waiting calls pump the main run loop when called on the main thread, so providers may
// complete on the main queue.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/netext/Provider.h"

namespace netext {

class InProcessHost : public ProviderHost, public std::enable_shared_from_this<InProcessHost> {
public:
    // A host for provider with its protocol configuration and, when given, the DNS servers that
    // systemDNSSettings() reports.
    static std::shared_ptr<InProcessHost> make(std::shared_ptr<Provider> provider, TunnelProviderProtocol protocol = {},
                                               std::optional<std::vector<std::string>> dnsServers = std::nullopt);
    ~InProcessHost() override;

    // Starts the provider and waits for its completion: its error, a time-out error
    // (kVPNErrorConnectionFailed), or nullopt on success.
    std::optional<foundation::Error> start(foundation::Dictionary options = {}, double timeoutSeconds = 5);
    // Stops the provider and waits for its completion; false on time-out.
    bool stop(ProviderStopReason reason = ProviderStopReason::UserInitiated, double timeoutSeconds = 5);
    // True between a successful start and the stop.
    bool isRunning() const;

    // A TCP flow offered to the provider.
    struct TCPFlowOffer {
        bool accepted = false;  // what handleNewFlow answered
        int peerFd = -1;        // the source's end of the flow; the caller closes it
        std::shared_ptr<AppProxyTCPFlow> flow;
    };
    // Offers a TCP flow to remote with metadata (a new flow identifier is filled in when empty).
    TCPFlowOffer offerTCPFlow(const Endpoint &remote, FlowMetadata metadata);

    // A UDP flow offered to the provider; the peer end carries frames (encodeDatagramFrame).
    struct UDPFlowOffer {
        bool accepted = false;
        int peerFd = -1;
        std::shared_ptr<AppProxyUDPFlow> flow;
    };
    UDPFlowOffer offerUDPFlow(const Endpoint &initialRemote, FlowMetadata metadata);

    // Sends an app message. With wantsReply it waits for the reply: the outer optional is empty
    // on time-out, the inner one when the provider replied without data.
    std::optional<std::optional<foundation::Data>> sendMessage(const foundation::Data &message, bool wantsReply = true,
                                                               double timeoutSeconds = 5);

    // The network settings the provider applied last (nullopt when none or removed).
    std::optional<TransparentProxyNetworkSettings> networkSettings() const;
    // Whether the provider asked to be cancelled, and with which error.
    bool wasCancelled() const;
    std::optional<foundation::Error> cancelError() const;
    // Makes the next setTunnelNetworkSettings fail with error (tests of the failure path).
    void failNextNetworkSettings(foundation::Error error);

    // ProviderHost
    void applyTunnelNetworkSettings(Provider &provider, std::optional<TransparentProxyNetworkSettings> settings,
                                    FlowCompletion completion) override;
    void cancelProvider(Provider &provider, std::optional<foundation::Error> error) override;

private:
    explicit InProcessHost(std::shared_ptr<Provider> provider);

    std::shared_ptr<Provider> provider_;
    mutable std::mutex mutex_;
    bool running_ = false;
    bool cancelled_ = false;
    std::optional<foundation::Error> cancelError_;
    std::optional<foundation::Error> failNextSettings_;
};

// Waits until pred is true: pumps the main run loop on the main thread, else sleeps briefly
// between checks. Returns pred().
bool waitUntil(const std::function<bool()> &pred, double timeoutSeconds);

}  // namespace netext

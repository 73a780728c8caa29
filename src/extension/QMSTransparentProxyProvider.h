#pragma once
// QMSTransparentProxyProvider: the extension's transparent proxy. It starts only once its owner
// (the application that configured it) is authenticated through the owner liveness protocol,
// applies the proxy configuration and claims every outbound TCP and UDP flow, decides each TCP
// flow by the rules (carry it directly, refuse it, or relay it through the first proxy of an
// ordered list that accepts it), carries UDP flows through SOCKS5 UDP associations or answers
// their DNS itself, answers the application's provider messages ("events", "endFlow",
// "configure"), and gives its network up within 2 s when the owner is lost.
//
// Locks: the provider's own lock (acceptingFlows, bridges, the configuration properties), the
// process-wide lock (QMSProxyConfiguration::classLock(): every process-wide table) and each
// relay's lock. A thread holding the provider's lock may take the process lock or a relay's
// lock, never the reverse. Stale callbacks are recognised by ownerStartGeneration().

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "extension/QMSProxyFlowBridge.h"
#include "extension/QMSProxyRelay.h"
#include "platform/foundation/Value.h"
#include "platform/netext/Provider.h"
#include "proxyconfig/QMSProxyOwnerMonitor.h"
#include "proxyconfig/QMSProxyRuleEngine.h"

// Log lines of the owner protection.
inline constexpr const char *kQMSOwnerStartRejectedLog =
    "Tallowgate owner protection provider=transparent event=start_rejected reason=owner_unavailable";
// Seconds after an owner loss by which the provider stops even when clearing its settings hangs.
inline constexpr double kQMSOwnerLossCancelTimeout = 2;

class QMSTransparentProxyProvider : public netext::TransparentProxyProvider {
public:
    static std::shared_ptr<QMSTransparentProxyProvider> make();
    ~QMSTransparentProxyProvider() override;

    // Ends, outside their locks, the TCP relays of the recovered linked proxies ids that saw no
    // traffic since the proxy dropped (at or before recoveredAtMs) and were idle for 5 s.
    void retireIdleFlowsForRecoveredProxyIDs(const std::set<std::string> &ids, double recoveredAtMs);
    // The MonitoredFlow list of the events reply, with the relays' traffic counters.
    foundation::Array monitoredFlowSnapshot();

    // Authenticates the owner named by the provider configuration, then applies options.
    // Completion: nothing on success; POSIX ENOTCONN when the owner is not authenticated;
    // NSCocoaErrorDomain 3072 when a newer start or stop or an owner loss superseded it; the
    // apply's error otherwise.
    void startProxyWithOptions(foundation::Dictionary options, StartCompletion completion) override;
    // Gives the network up after an owner loss (once): no new flows, settings cleared, then stop
    // and cancellation once the settings are cleared or after 2 s.
    void releaseNetworkForOwnerLoss(const std::string &reason);
    // Stops the provider and asks the system to end it (once).
    void finishOwnerLoss();
    // Chooses a valid ProxySettings document, publishes it with the passwords and bootstrap
    // addresses of options, and applies network settings that claim all outbound TCP and UDP.
    void applyProxyWithOptions(foundation::Dictionary options, StartCompletion completion);
    // The provider messages ("events", "endFlow", "configure"); replies are binary property
    // lists, and nothing is serialized when completion is empty.
    void handleAppMessage(foundation::Data message, MessageCompletion completion) override;
    // Stops accepting flows, ends every relay with its ordinary closed event and clears the
    // published tables.
    void stopProxyWithReason(netext::ProviderStopReason reason, std::function<void()> completion) override;
    // Decides a TCP flow: false for DIRECT (and for anything while not accepting flows or not
    // TCP); true for refused and proxied flows.
    bool handleNewFlow(std::shared_ptr<netext::AppProxyFlow> flow) override;
    // Decides a UDP flow: false for DIRECT (and while not accepting flows); true for refused
    // flows, DNS flows to port 53 (answered by a QMSProxyDNSUDPBridge) and flows relayed through
    // a SOCKS5 UDP association.
    bool handleNewUDPFlow(std::shared_ptr<netext::AppProxyUDPFlow> flow, netext::Endpoint initialRemoteEndpoint) override;
    // The rules' answer for a TCP flow while accepting flows, from the rule set of the moment (any
    // thread): DIRECT whatever the application; and, for a flow they send directly, the decision
    // event handleNewFlow would publish (false, nothing published, for every other flow).
    bool isTCPFlowDirectForEveryApplication(const netext::Endpoint &remote) override;
    bool handleDirectTCPFlow(const netext::Endpoint &remote, const netext::FlowMetadata &metadata) override;

    // ---- State
    bool isOwnerLost() const { return ownerLost_.load(); }
    bool isOwnerCancellationRequested() const { return ownerCancellationRequested_.load(); }
    std::uint64_t ownerStartGeneration() const { return ownerStartGeneration_.load(); }
    std::shared_ptr<QMSProxyOwnerWatchdog> ownerWatchdog() const;
    bool isAcceptingFlows() const;
    std::optional<foundation::Dictionary> proxyConfiguration() const;
    foundation::Dictionary proxyPasswords() const;
    foundation::Dictionary proxyBootstrapAddresses() const;
    std::uint64_t lastConfigurationRefreshEpoch() const;
    std::uint64_t lastConfigurationRefreshRevision() const;
    // The live relays (a copy of the set).
    std::vector<std::shared_ptr<QMSProxyRelay>> bridges() const;
    // The provider's lock.
    std::recursive_mutex &lock() const { return mutex_; }

protected:
    QMSTransparentProxyProvider() = default;

private:
    // What the worker of a proxied TCP or UDP flow takes from the decision and the configuration.
    struct ProxyChoice {
        std::vector<foundation::Dictionary> candidates;
        long failoverTimeoutSeconds = 0;
        bool dnsModeNone = false;
        foundation::Dictionary passwords;
        foundation::Dictionary bootstrapAddresses;
        // Takes the candidates and the failover timeout of decision, and the DNS mode of rules.
        void take(const RuleDecision &decision, const QMSProxyRuleSet &rules);
    };
    struct FlowContext;
    struct UDPFlowContext;
    std::shared_ptr<QMSTransparentProxyProvider> self();
    // The prepared rules while flows are accepted, else nullptr.
    std::shared_ptr<const QMSProxyRuleSet> rulesWhileAccepting() const;
    void setConfiguration(std::optional<foundation::Dictionary> configuration);
    static void runProxyWorker(std::weak_ptr<QMSTransparentProxyProvider> weak, std::shared_ptr<FlowContext> context);
    void registerBridge(const std::shared_ptr<FlowContext> &context, int socket, std::shared_ptr<QMSProxyTLSTunnel> tunnel,
                        const std::string &proxyName, const std::string &proxyID);
    void removeBridge(const QMSProxyRelay *relay);
    // UDP flows (QMSTransparentProxyUDPFlows.cpp).
    bool startDNSUDPBridge(const std::shared_ptr<netext::AppProxyUDPFlow> &flow, const foundation::Dictionary &info,
                           const std::shared_ptr<const QMSProxyRuleSet> &rules, const foundation::Dictionary &passwords,
                           const foundation::Dictionary &bootstrapAddresses);
    static void runUDPRelayEstablishment(std::weak_ptr<QMSTransparentProxyProvider> weak,
                                         std::shared_ptr<UDPFlowContext> context);
    // Messages (QMSProviderMessages.cpp).
    foundation::Dictionary handleEventsMessage(const foundation::Dictionary &request);
    foundation::Dictionary handleEndFlowMessage(const foundation::Dictionary &request);
    foundation::Dictionary handleConfigureMessage(const foundation::Dictionary &request);
    void stopWatchdog();

    std::atomic<bool> ownerLost_{false};
    std::atomic<bool> ownerCancellationRequested_{false};
    std::atomic<std::uint64_t> ownerStartGeneration_{0};

    mutable std::recursive_mutex mutex_;
    // Guarded by mutex_.
    std::shared_ptr<QMSProxyOwnerWatchdog> ownerWatchdog_;
    std::optional<std::set<std::shared_ptr<QMSProxyRelay>>> bridges_;
    bool acceptingFlows_ = false;
    std::optional<foundation::Dictionary> proxyConfiguration_;
    std::shared_ptr<const QMSProxyRuleSet> ruleSet_;  // prepared from a valid proxyConfiguration_
    foundation::Dictionary proxyPasswords_;
    foundation::Dictionary proxyBootstrapAddresses_;
    std::uint64_t lastConfigurationRefreshEpoch_ = 0;
    std::uint64_t lastConfigurationRefreshRevision_ = 0;
};

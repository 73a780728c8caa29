#pragma once
// QMSProxyDNSUDPBridge: serves a UDP flow to port 53 that the transparent proxy decided as DNS.
// Instead of relaying the flow it answers every datagram itself (the transparent proxy's
// variant of DNS answering, which publishes the flow's "dns" and "failover" events) and writes
// each answer back as if the DNS server the application addressed had sent it.
//
// The creator sets every property, adds the bridge to its set of relays and calls start().
// Datagrams are answered concurrently on QMSDNSWorkQueue and may be answered out of order. The
// bridge finishes once: at the end of the flow (no reason), or with "udp_flow_open_failed",
// "udp_flow_error" or "udp_rule_changed". After it finished, queued datagrams do nothing and
// answers computed meanwhile are not written.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "extension/QMSProxyRelay.h"
#include "platform/foundation/Value.h"
#include "platform/netext/AppProxyFlow.h"

// Finish reasons.
inline constexpr const char *kQMSDNSBridgeOpenFailed = "udp_flow_open_failed";
inline constexpr const char *kQMSDNSBridgeFlowError = "udp_flow_error";
inline constexpr const char *kQMSDNSBridgeRuleChanged = "udp_rule_changed";

class QMSProxyDNSUDPBridge : public QMSProxyRelay, public std::enable_shared_from_this<QMSProxyDNSUDPBridge> {
public:
    // Whether a datagram sent to endpoint (a host endpoint) may still be answered here: port 53
    // and still decided "DNS" by the rules.
    using AcceptEndpoint = std::function<bool(const netext::Endpoint &endpoint)>;
    using FinishAction = std::function<void(QMSProxyDNSUDPBridge &bridge)>;
    // Answers one query sent to endpoint by the transparent proxy's variant of DNS answering with
    // the bridge's settings and context, publishing its events; nothing when the query has no
    // readable question. Blocks until the answer is known.
    using Answerer = std::function<std::optional<foundation::Data>(const QMSProxyDNSUDPBridge &bridge,
                                                                   const foundation::Data &query,
                                                                   const netext::Endpoint &endpoint)>;

    // A bridge for flow; every other property starts empty.
    static std::shared_ptr<QMSProxyDNSUDPBridge> make(std::shared_ptr<netext::AppProxyUDPFlow> flow);
    ~QMSProxyDNSUDPBridge() override;
    QMSProxyDNSUDPBridge(const QMSProxyDNSUDPBridge &) = delete;
    QMSProxyDNSUDPBridge &operator=(const QMSProxyDNSUDPBridge &) = delete;

    // Opens the flow (no local endpoint) and starts reading; a failed open finishes the bridge
    // with "udp_flow_open_failed".
    void start();
    // Finishes once, from any thread: closes the flow both ways with QMSProxyError(reason) (no
    // error without a reason), then calls the finish action. Later calls do nothing.
    void finishWithReason(std::optional<std::string> reason);

    // ---- Set before start() (the bridge keeps copies)
    // Proxy id to password, as the transparent provider holds them.
    void setPasswords(foundation::Dictionary passwords);
    // Proxy id to resolved numeric address.
    void setBootstrapAddresses(foundation::Dictionary bootstrapAddresses);
    // The configuration's upstream DNS servers at creation.
    void setServers(foundation::Array servers);
    // The flow's event context, used for every event of this flow.
    void setContext(foundation::Dictionary context);
    // The ProxySettings document in force at creation.
    void setConfiguration(foundation::Dictionary configuration);
    void setAcceptEndpoint(AcceptEndpoint accept);
    void setOnFinish(FinishAction action);
    // Replaces the answering procedure (tests); the default is QMSProxyDNSUDPBridge::defaultAnswerer().
    void setAnswerer(Answerer answerer);

    // ---- Accessors
    const std::shared_ptr<netext::AppProxyUDPFlow> &flow() const { return flow_; }
    const foundation::Dictionary &passwords() const { return passwords_; }
    const foundation::Dictionary &bootstrapAddresses() const { return bootstrapAddresses_; }
    const foundation::Array &servers() const { return servers_; }
    const foundation::Dictionary &context() const { return context_; }
    const foundation::Dictionary &configuration() const { return configuration_; }
    // Whether the bridge has finished (read under the bridge's lock).
    bool isStopped() const;
    // The reason the bridge finished with: nothing while running or after an orderly end.
    std::optional<std::string> finishReason() const;

    // The answering procedure used when none was set: the transparent proxy's variant of DNS answering.
    static Answerer defaultAnswerer();

    // ---- QMSProxyRelay
    Kind relayKind() const override { return Kind::DNSUDP; }
    // The flow id of the context (may be empty).
    std::string monitorFlowID() const override;
    // Always empty: a DNS bridge is not carried by one proxy.
    std::string proxyID() const override { return {}; }
    void finishWithoutReason() override { finishWithReason(std::nullopt); }
    Traffic traffic() const override { return {}; }

private:
    explicit QMSProxyDNSUDPBridge(std::shared_ptr<netext::AppProxyUDPFlow> flow);
    void readFlow();
    void answerDatagram(const foundation::Data &datagram, const netext::Endpoint &endpoint);

    std::shared_ptr<netext::AppProxyUDPFlow> flow_;
    foundation::Dictionary passwords_;
    foundation::Dictionary bootstrapAddresses_;
    foundation::Array servers_;
    foundation::Dictionary context_;
    foundation::Dictionary configuration_;
    AcceptEndpoint acceptEndpoint_;
    FinishAction onFinish_;
    Answerer answerer_;
    mutable std::mutex mutex_;
    // Guarded by mutex_.
    bool stopped_ = false;
    std::optional<std::string> finishReason_;
};

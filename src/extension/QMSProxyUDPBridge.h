#pragma once
// QMSProxyUDPBridge: relays one UDP flow through a SOCKS5 UDP association. It holds the
// association's TCP control connection and a UDP socket connected to the proxy's relay; every
// datagram the application sends is wrapped in the SOCKS5 UDP header for its destination and
// sent to the relay, and every datagram from the relay is unwrapped and written to the flow as
// coming from the address in its header. The relay ends exactly once (finishWithReason), then
// calls its finish action.
//
// Sockets are used only through duplicates taken under the bridge's lock, so a finish may close
// the bridge's own descriptors at any time. The relay-to-application loop blocks a worker of
// the global utility queue for the bridge's life and wakes at least once a second (the UDP
// socket's receive time-out) to notice a stop or a closed control connection.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "extension/QMSProxyRelay.h"
#include "platform/foundation/Error.h"
#include "platform/netext/AppProxyFlow.h"

namespace udpreason {
inline constexpr const char *kFlowOpenFailed = "udp_flow_open_failed";
inline constexpr const char *kFlowReadFailed = "udp_flow_read_failed";
inline constexpr const char *kFlowWriteFailed = "udp_flow_write_failed";
inline constexpr const char *kRuleChanged = "udp_rule_changed";
inline constexpr const char *kRelaySendFailed = "udp_relay_send_failed";
inline constexpr const char *kRelayReceiveFailed = "udp_relay_receive_failed";
inline constexpr const char *kControlClosed = "udp_control_closed";
}  // namespace udpreason

class QMSProxyUDPBridge : public QMSProxyRelay, public std::enable_shared_from_this<QMSProxyUDPBridge> {
public:
    // Whether a datagram to a host endpoint may still use this relay.
    using AcceptEndpoint = std::function<bool(const netext::Endpoint &endpoint)>;
    // Called once with the bridge and the reason (nothing for an ordinary end).
    using FinishAction = std::function<void(QMSProxyUDPBridge &bridge, const std::optional<std::string> &reason)>;

    // A bridge for flow over the control connection tcpSocket and the UDP socket udpSocket
    // (connected to the relay); the bridge owns both from now on and gives the UDP socket a
    // receive time-out of 1 s.
    static std::shared_ptr<QMSProxyUDPBridge> make(std::shared_ptr<netext::AppProxyUDPFlow> flow, int tcpSocket,
                                                   int udpSocket);
    ~QMSProxyUDPBridge() override;
    QMSProxyUDPBridge(const QMSProxyUDPBridge &) = delete;
    QMSProxyUDPBridge &operator=(const QMSProxyUDPBridge &) = delete;

    // Opens the flow unless flowOpened (a failed open ends with "udp_flow_open_failed"), then
    // starts both directions.
    void start();
    // Ends the relay once: closes both sockets, closes the flow both ways (with error, else with
    // QMSProxyError(reason) when there is a reason, else with none) and calls the finish action.
    void finishWithReason(const std::optional<std::string> &reason, std::optional<foundation::Error> error);
    void finishWithReason(const std::optional<std::string> &reason) { finishWithReason(reason, std::nullopt); }

    // ---- Set before start()
    void setMonitorFlowID(std::string flowID);
    void setProxyID(std::string proxyID);
    void setFlowOpened(bool opened);
    void setAcceptEndpoint(AcceptEndpoint accept);
    void setOnFinish(FinishAction action);

    // ---- Accessors
    std::string monitorFlowID() const override;
    std::string proxyID() const override;
    Kind relayKind() const override { return Kind::UDP; }
    void finishWithoutReason() override { finishWithReason(std::nullopt); }
    Traffic traffic() const override;
    const std::shared_ptr<netext::AppProxyUDPFlow> &flow() const { return flow_; }
    // The bridge's own descriptors, -1 once closed.
    int tcpSocket() const;
    int udpSocket() const;
    bool isStopped() const;
    bool isFlowOpened() const;
    std::uint64_t bytesUp() const;
    std::uint64_t bytesDown() const;
    // Milliseconds since 1970 of the last datagram either way, 0 before any.
    double lastTrafficAtMs() const;
    // The error the relay ended with; nothing for an ordinary end or while it runs.
    std::optional<foundation::Error> terminalError() const;
    // The bridge's own lock (the provider's lock may be held while it is taken, never the reverse).
    std::recursive_mutex &lock() const { return mutex_; }

private:
    QMSProxyUDPBridge(std::shared_ptr<netext::AppProxyUDPFlow> flow, int tcpSocket, int udpSocket);
    void startLoops();
    void readFlow();
    // The relay-to-application loop; holds the bridge only while handling one datagram.
    static void readRelay(std::weak_ptr<QMSProxyUDPBridge> weak);
    void sendDatagrams(const std::vector<foundation::Data> &datagrams, const std::vector<netext::Endpoint> &endpoints);
    void noteTraffic(bool up, size_t length);

    const std::shared_ptr<netext::AppProxyUDPFlow> flow_;
    mutable std::recursive_mutex mutex_;
    // Guarded by mutex_.
    std::string monitorFlowID_;
    std::string proxyID_;
    AcceptEndpoint acceptEndpoint_;
    FinishAction onFinish_;
    int tcpSocket_;
    int udpSocket_;
    bool stopped_ = false;
    bool flowOpened_ = false;
    std::uint64_t bytesUp_ = 0;
    std::uint64_t bytesDown_ = 0;
    double lastTrafficAtMs_ = 0;
    std::optional<foundation::Error> terminalError_;
};

#pragma once
// QMSProxyFlowBridge: relays one TCP flow between the system's flow object and a connected
// proxy socket (a SOCKS5 connection after CONNECT, or the local end of an HTTPS proxy's TLS
// tunnel). It copies bytes both ways, counts them, notes the time of the last traffic, reports
// the server name of a TLS client hello in the application's first bytes, handles half-close in
// both directions and ends exactly once, then calls its finish action.
//
// Every read or write of the socket works on a duplicate taken with copySocket(), so that
// finishWithError() can close the bridge's own descriptor at any time without another thread
// writing to a reused descriptor number. At most one flow read and one socket read are pending,
// so each direction keeps its byte order.
//
// Direct relay: when the proxy socket is a plain stream socket (no TLS tunnel) and the flow
// exposes its own stream socket, bytes move between the two descriptors without the flow's read
// and write calls: application to proxy through a pipe with splice() (no copy in this process),
// proxy to application with reads into one buffer of the bridge and writes from it.
// The application's first bytes still go through the flow's reads until the client-hello
// inspection is over; half-close, errors, counters and the end are the same on both paths.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "extension/QMSProxyRelay.h"
#include "extension/QMSProxyTLSTunnel.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Error.h"
#include "platform/netext/AppProxyFlow.h"

// Bytes taken from the proxy socket per read.
inline constexpr size_t kQMSProxySocketReadSize = 32768;
// Reads gathered into one write to the flow when the proxy has that much waiting.
inline constexpr size_t kQMSProxySocketReadsPerWrite = 8;
// How long one write of application bytes to the proxy may take, in seconds.
inline constexpr double kQMSProxySocketWriteTimeout = 30;
// Kernel buffer (pipe) or own buffer size per direction of a direct relay.
inline constexpr size_t kQMSProxyDirectPipeSize = 256 * 1024;
// Bytes one direction of a direct relay moves before it lets its worker go (it resumes at once
// when more is waiting).
inline constexpr size_t kQMSProxyDirectBurst = 4 * 1024 * 1024;

class QMSProxyFlowBridge : public QMSProxyRelay, public std::enable_shared_from_this<QMSProxyFlowBridge> {
public:
    using FinishAction = std::function<void(QMSProxyFlowBridge &bridge)>;

    // A bridge for flow over socket (connected; the bridge owns it from now on). startedAtMs = now.
    static std::shared_ptr<QMSProxyFlowBridge> make(std::shared_ptr<netext::AppProxyTCPFlow> flow, int socket);
    ~QMSProxyFlowBridge() override;
    QMSProxyFlowBridge(const QMSProxyFlowBridge &) = delete;
    QMSProxyFlowBridge &operator=(const QMSProxyFlowBridge &) = delete;

    // Opens the flow and starts both directions; a failed open ends the bridge with its error.
    void start();
    // A duplicate of the socket (the caller closes it), or -1 once stopped.
    int copySocket() const;
    // Ends the relay once: closes the socket, stops the TLS tunnel, closes the flow both ways
    // with error (nothing for an ordinary end) and calls the finish action.
    void finishWithError(std::optional<foundation::Error> error);

    // ---- Set before start()
    void setMonitorFlowID(std::string flowID);
    void setProxyID(std::string proxyID);
    void setTLSTunnel(std::shared_ptr<QMSProxyTLSTunnel> tunnel);
    void setOnFinish(FinishAction action);

    // ---- Accessors
    std::string monitorFlowID() const override;
    std::string proxyID() const override;
    Kind relayKind() const override { return Kind::TCP; }
    void finishWithoutReason() override { finishWithError(std::nullopt); }
    void endByUser() override;
    Traffic traffic() const override;
    const std::shared_ptr<netext::AppProxyTCPFlow> &flow() const { return flow_; }
    std::shared_ptr<QMSProxyTLSTunnel> tlsTunnel() const;
    // The bridge's own descriptor, -1 once closed.
    int socketFD() const;
    bool isStopped() const;
    bool isFlowEOF() const { return flowEOF_.load(); }
    bool isSocketEOF() const { return socketEOF_.load(); }
    bool isMonitorTLSInspected() const { return monitorTLSInspected_.load(); }
    // Whether start() chose the direct relay (splice between the two sockets).
    bool isDirect() const { return direct_.load(); }
    // Which of the two relays start() may choose; tests pin one (default: direct when possible).
    void setDirectAllowed(bool allowed) { directAllowed_ = allowed; }
    std::uint64_t bytesUp() const;
    std::uint64_t bytesDown() const;
    // Milliseconds since 1970 of the last write either way, 0 before any.
    double lastTrafficAtMs() const;
    // Milliseconds since 1970 when the bridge was made.
    double startedAtMs() const { return startedAtMs_; }
    // When the linked proxy was last seen dropping (0 when never); under the bridge's lock.
    double proxyDropAtMs() const;
    void setProxyDropAtMs(double ms);
    // The error the relay ended with; nothing for an ordinary end or while it runs.
    std::optional<foundation::Error> terminalError() const;
    // The bridge's own lock (the provider's lock may be held while it is taken, never the reverse).
    std::recursive_mutex &lock() const { return mutex_; }

private:
    QMSProxyFlowBridge(std::shared_ptr<netext::AppProxyTCPFlow> flow, int socket);
    void pumpFlowToSocket();
    void pumpSocketToFlow();
    // Arms the one-read source of the proxy-to-application direction; false when the socket
    // cannot be watched.
    bool armSocketToFlowSource();
    void readSocket();
    void inspectClientHello(const foundation::Data &bytes);
    void writeToSocket(foundation::Data data);
    void noteTraffic(bool up, size_t length);
    bool noteTrafficUnlessStopped(bool up, size_t length);
    bool isInspectionOver() const;
    void flowReachedEnd();
    void socketReachedEnd();
    // Takes a read source out of the bridge (under its lock) and lets it go off its own handler.
    void releaseReadSource(std::optional<foundation::ReadSource> &source);
    bool prepareDirect();
    void startDirectFlowToSocket();
    void startDirectSocketToFlow();
    void directFlowToSocket(int flowFD);
    void directSocketToFlow();

    const std::shared_ptr<netext::AppProxyTCPFlow> flow_;
    const double startedAtMs_;
    mutable std::recursive_mutex mutex_;
    // Guarded by mutex_.
    std::string monitorFlowID_;
    std::string proxyID_;
    std::shared_ptr<QMSProxyTLSTunnel> tlsTunnel_;
    FinishAction onFinish_;
    int socketFD_;
    bool stopped_ = false;
    std::uint64_t bytesUp_ = 0;
    std::uint64_t bytesDown_ = 0;
    double lastTrafficAtMs_ = 0;
    double proxyDropAtMs_ = 0;
    std::optional<foundation::Error> terminalError_;
    std::optional<foundation::ReadSource> socketReadSource_;
    // Direct relay only: the readiness source on the bridge's duplicate of the flow's socket.
    std::optional<foundation::ReadSource> flowReadSource_;
    // Direct relay: one channel per direction, each used by one direction's handler at a time.
    // A channel is a pipe that splice() moves pages through, or a buffer of this process.
    struct DirectChannel {
        int readEnd = -1;
        int writeEnd = -1;
        std::unique_ptr<std::uint8_t[]> buffer;
        size_t offset = 0;  // where the buffer's unwritten bytes start
        size_t held = 0;    // bytes in the pipe or buffer not yet written on
    };
    DirectChannel upChannel_;
    DirectChannel downChannel_;
    std::atomic<bool> direct_{false};
    std::atomic<bool> directAllowed_{true};
    // Touched only by the flow-to-socket direction, one step at a time.
    foundation::Data monitorTLSBuffer_;
    bool monitorTLSBuffering_ = false;
    std::atomic<bool> monitorTLSInspected_{false};
    std::atomic<bool> flowEOF_{false};
    std::atomic<bool> socketEOF_{false};
    std::atomic<bool> resetFlow_{false};  // endByUser: the flow is reset when it closes
};

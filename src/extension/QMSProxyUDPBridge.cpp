#include "extension/QMSProxyUDPBridge.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "extension/QMSProxyError.h"
#include "extension/QMSProxySockets.h"
#include "extension/QMSSOCKSUDPDatagram.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"

using foundation::Data;
using foundation::Error;

namespace {

void setReceiveTimeout(int fd, double seconds) {
    timeval tv{};
    tv.tv_sec = time_t(seconds);
    tv.tv_usec = suseconds_t((seconds - double(tv.tv_sec)) * 1e6);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

int duplicate(int fd) { return fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1; }

// How often the relay loop looks at the control connection while datagrams keep it busy.
constexpr double kControlCheckInterval = 1.0;

// Reads what the control connection holds without waiting; true once it has ended (end of stream
// or an error). After its reply to UDP ASSOCIATE the server has nothing more to say on it, but some
// send a failure reply just before they close it (danted): such bytes are read and dropped, so the
// end of stream behind them shows, where a peek would see only their first byte forever.
bool controlConnectionEnded(int fd) {
    char buffer[512];
    // Bounded, so that a server streaming bytes cannot hold the loop here.
    for (int reads = 0; reads < 64;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n > 0) {
            ++reads;
            continue;
        }
        if (errno == EINTR) continue;
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
    return false;
}

}  // namespace

std::shared_ptr<QMSProxyUDPBridge> QMSProxyUDPBridge::make(std::shared_ptr<netext::AppProxyUDPFlow> flow, int tcpSocket,
                                                           int udpSocket) {
    return std::shared_ptr<QMSProxyUDPBridge>(new QMSProxyUDPBridge(std::move(flow), tcpSocket, udpSocket));
}

QMSProxyUDPBridge::QMSProxyUDPBridge(std::shared_ptr<netext::AppProxyUDPFlow> flow, int tcpSocket, int udpSocket)
    : flow_(std::move(flow)), tcpSocket_(tcpSocket), udpSocket_(udpSocket) {
    if (udpSocket_ >= 0) setReceiveTimeout(udpSocket_, 1);
}

QMSProxyUDPBridge::~QMSProxyUDPBridge() {
    if (udpSocket_ >= 0) ::close(udpSocket_);
    if (tcpSocket_ >= 0) ::close(tcpSocket_);
}

void QMSProxyUDPBridge::setMonitorFlowID(std::string flowID) {
    std::lock_guard lock(mutex_);
    monitorFlowID_ = std::move(flowID);
}

void QMSProxyUDPBridge::setProxyID(std::string proxyID) {
    std::lock_guard lock(mutex_);
    proxyID_ = std::move(proxyID);
}

void QMSProxyUDPBridge::setFlowOpened(bool opened) {
    std::lock_guard lock(mutex_);
    flowOpened_ = opened;
}

void QMSProxyUDPBridge::setAcceptEndpoint(AcceptEndpoint accept) {
    std::lock_guard lock(mutex_);
    acceptEndpoint_ = std::move(accept);
}

void QMSProxyUDPBridge::setOnFinish(FinishAction action) {
    std::lock_guard lock(mutex_);
    onFinish_ = std::move(action);
}

std::string QMSProxyUDPBridge::monitorFlowID() const {
    std::lock_guard lock(mutex_);
    return monitorFlowID_;
}

std::string QMSProxyUDPBridge::proxyID() const {
    std::lock_guard lock(mutex_);
    return proxyID_;
}

QMSProxyRelay::Traffic QMSProxyUDPBridge::traffic() const {
    std::lock_guard lock(mutex_);
    return Traffic{bytesUp_, bytesDown_, lastTrafficAtMs_};
}

int QMSProxyUDPBridge::tcpSocket() const {
    std::lock_guard lock(mutex_);
    return tcpSocket_;
}

int QMSProxyUDPBridge::udpSocket() const {
    std::lock_guard lock(mutex_);
    return udpSocket_;
}

bool QMSProxyUDPBridge::isStopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

bool QMSProxyUDPBridge::isFlowOpened() const {
    std::lock_guard lock(mutex_);
    return flowOpened_;
}

std::uint64_t QMSProxyUDPBridge::bytesUp() const {
    std::lock_guard lock(mutex_);
    return bytesUp_;
}

std::uint64_t QMSProxyUDPBridge::bytesDown() const {
    std::lock_guard lock(mutex_);
    return bytesDown_;
}

double QMSProxyUDPBridge::lastTrafficAtMs() const {
    std::lock_guard lock(mutex_);
    return lastTrafficAtMs_;
}

std::optional<Error> QMSProxyUDPBridge::terminalError() const {
    std::lock_guard lock(mutex_);
    return terminalError_;
}

void QMSProxyUDPBridge::noteTraffic(bool up, size_t length) {
    std::lock_guard lock(mutex_);
    (up ? bytesUp_ : bytesDown_) += length;
    lastTrafficAtMs_ = foundation::wallTime() * 1000.0;
}

// ---- Start

void QMSProxyUDPBridge::start() {
    bool opened;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        opened = flowOpened_;
    }
    if (opened) return startLoops();
    std::weak_ptr<QMSProxyUDPBridge> weak = shared_from_this();
    flow_->open(std::nullopt, [weak](std::optional<Error> error) {
        auto bridge = weak.lock();
        if (!bridge) return;
        if (error) return bridge->finishWithReason(std::string(udpreason::kFlowOpenFailed), error);
        bridge->setFlowOpened(true);
        bridge->startLoops();
    });
}

void QMSProxyUDPBridge::startLoops() {
    if (isStopped()) return;
    readFlow();
    std::weak_ptr<QMSProxyUDPBridge> weak = shared_from_this();
    QMSProxyUtilityQueue().async([weak] { readRelay(weak); });
}

// ---- Application to relay

void QMSProxyUDPBridge::readFlow() {
    if (isStopped()) return;
    std::weak_ptr<QMSProxyUDPBridge> weak = shared_from_this();
    flow_->readDatagrams([weak](std::vector<Data> datagrams, std::vector<netext::Endpoint> endpoints,
                                std::optional<Error> error) {
        auto bridge = weak.lock();
        if (!bridge || bridge->isStopped()) return;
        if (error) return bridge->finishWithReason(std::string(udpreason::kFlowReadFailed), error);
        if (datagrams.empty() || datagrams.size() != endpoints.size()) return bridge->finishWithReason(std::nullopt);
        bridge->sendDatagrams(datagrams, endpoints);
        if (!bridge->isStopped()) bridge->readFlow();
    });
}

void QMSProxyUDPBridge::sendDatagrams(const std::vector<Data> &datagrams, const std::vector<netext::Endpoint> &endpoints) {
    AcceptEndpoint accept;
    {
        std::lock_guard lock(mutex_);
        accept = acceptEndpoint_;
    }
    for (size_t i = 0; i < datagrams.size(); ++i) {
        const netext::Endpoint &endpoint = endpoints[i];
        if (!endpoint.isHostEndpoint() || !accept || !accept(endpoint))
            return finishWithReason(std::string(udpreason::kRuleChanged));
        const Data &payload = datagrams[i];
        auto packet = QMSSOCKSUDPPacket(endpoint.hostname(), endpoint.portNumber(), payload.data(), payload.size());
        int fd = -1;
        {
            std::lock_guard lock(mutex_);
            if (stopped_) return;
            fd = duplicate(udpSocket_);
        }
        int err = EINVAL;
        bool sent = false;
        if (packet && fd >= 0) {
            // Counted before it leaves: the answer can reach the application, and the flow end
            // with its counters, before this thread runs again after the send.
            noteTraffic(true, payload.size());
            ssize_t n = ::send(fd, packet->data(), packet->size(), MSG_NOSIGNAL);
            sent = n == ssize_t(packet->size());
            if (!sent) {
                err = n < 0 ? errno : EMSGSIZE;
                std::lock_guard lock(mutex_);
                bytesUp_ -= payload.size();
            }
        } else if (packet) {
            err = EBADF;
        }
        if (fd >= 0) ::close(fd);
        if (!sent) return finishWithReason(std::string(udpreason::kRelaySendFailed), Error::posix(err));
    }
}

// ---- Relay to application

void QMSProxyUDPBridge::readRelay(std::weak_ptr<QMSProxyUDPBridge> weak) {
    Data buffer(kQMSSOCKSUDPReceiveBufferSize);
    double controlCheckedAt = foundation::uptime();
    for (;;) {
        int udp = -1, tcp = -1;
        {
            auto bridge = weak.lock();
            if (!bridge) return;
            std::lock_guard lock(bridge->mutex_);
            if (bridge->stopped_) return;
            udp = duplicate(bridge->udpSocket_);
            tcp = duplicate(bridge->tcpSocket_);
        }
        ssize_t n = udp >= 0 ? ::recv(udp, buffer.data(), buffer.size(), 0) : -1;
        const int err = udp >= 0 ? errno : EBADF;
        const bool waited = n < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR);
        // The association lives as long as its control connection: it is looked at after every
        // quiet second, before a receive error is taken as the reason (a relay that went away
        // with its server refuses datagrams), and at least once a second while datagrams flow.
        bool controlClosed = false;
        const double now = foundation::uptime();
        if (tcp >= 0 && (waited || n <= 0 || now - controlCheckedAt >= kControlCheckInterval)) {
            controlCheckedAt = now;
            controlClosed = controlConnectionEnded(tcp);
        }
        if (udp >= 0) ::close(udp);
        if (tcp >= 0) ::close(tcp);

        auto bridge = weak.lock();
        if (!bridge || bridge->isStopped()) return;
        if (controlClosed) return bridge->finishWithReason(std::string(udpreason::kControlClosed));
        if (waited) continue;
        if (n <= 0)
            return bridge->finishWithReason(std::string(udpreason::kRelayReceiveFailed), Error::posix(n == 0 ? EIO : err));

        auto datagram = QMSParseSOCKSUDPDatagram(buffer.data(), size_t(n));
        // Malformed or fragmented datagrams from the relay are dropped; the relay goes on.
        if (!datagram) continue;
        Data payload(buffer.begin() + std::ptrdiff_t(datagram->payloadOffset), buffer.begin() + n);
        const size_t length = payload.size();
        netext::Endpoint sender = netext::Endpoint::host(datagram->host, std::to_string(datagram->port));
        bridge->flow_->writeDatagrams({std::move(payload)}, {std::move(sender)}, [weak, length](std::optional<Error> error) {
            auto writer = weak.lock();
            if (!writer) return;
            if (error) return writer->finishWithReason(std::string(udpreason::kFlowWriteFailed), error);
            writer->noteTraffic(false, length);
        });
    }
}

// ---- Finish

void QMSProxyUDPBridge::finishWithReason(const std::optional<std::string> &reason, std::optional<Error> error) {
    FinishAction action;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        terminalError_ = error;
        if (udpSocket_ >= 0) {
            // Wakes the relay loop's receive on a duplicate at once instead of after its time-out.
            ::shutdown(udpSocket_, SHUT_RDWR);
            ::close(udpSocket_);
            udpSocket_ = -1;
        }
        if (tcpSocket_ >= 0) {
            ::shutdown(tcpSocket_, SHUT_RDWR);
            ::close(tcpSocket_);
            tcpSocket_ = -1;
        }
        action = std::move(onFinish_);
        onFinish_ = nullptr;
        acceptEndpoint_ = nullptr;
    }
    std::optional<Error> closeError = error;
    if (!closeError && reason) closeError = QMSProxyError(*reason);
    flow_->closeReadWithError(closeError);
    flow_->closeWriteWithError(closeError);
    if (action) action(*this, reason);
}

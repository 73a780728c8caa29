#include "extension/QMSProxyFlowBridge.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "extension/QMSClientHello.h"
#include "extension/QMSFlowEvents.h"
#include "extension/QMSProxySockets.h"
#include "platform/foundation/Clock.h"

namespace {

double nowMs() { return foundation::wallTime() * 1000.0; }

const foundation::DispatchQueue &utilityQueue() {
    static const foundation::DispatchQueue queue = foundation::DispatchQueue::global(foundation::QoS::Utility);
    return queue;
}

// Drops a source handle outside the handler that is running (the last handle of a source must
// not go away inside its own event handler).
void releaseLater(std::optional<foundation::ReadSource> source) {
    if (!source) return;
    source->cancel();
    utilityQueue().async([s = std::move(*source)] {});
}

}  // namespace

std::shared_ptr<QMSProxyFlowBridge> QMSProxyFlowBridge::make(std::shared_ptr<netext::AppProxyTCPFlow> flow, int socket) {
    return std::shared_ptr<QMSProxyFlowBridge>(new QMSProxyFlowBridge(std::move(flow), socket));
}

QMSProxyFlowBridge::QMSProxyFlowBridge(std::shared_ptr<netext::AppProxyTCPFlow> flow, int socket)
    : flow_(std::move(flow)), startedAtMs_(nowMs()), socketFD_(socket) {}

QMSProxyFlowBridge::~QMSProxyFlowBridge() {
    if (socketReadSource_) socketReadSource_->cancel();
    if (socketFD_ >= 0) ::close(socketFD_);
}

void QMSProxyFlowBridge::setMonitorFlowID(std::string flowID) {
    std::lock_guard lock(mutex_);
    monitorFlowID_ = std::move(flowID);
}

void QMSProxyFlowBridge::setProxyID(std::string proxyID) {
    std::lock_guard lock(mutex_);
    proxyID_ = std::move(proxyID);
}

void QMSProxyFlowBridge::setTLSTunnel(std::shared_ptr<QMSProxyTLSTunnel> tunnel) {
    std::lock_guard lock(mutex_);
    tlsTunnel_ = std::move(tunnel);
}

void QMSProxyFlowBridge::setOnFinish(FinishAction action) {
    std::lock_guard lock(mutex_);
    onFinish_ = std::move(action);
}

std::string QMSProxyFlowBridge::monitorFlowID() const {
    std::lock_guard lock(mutex_);
    return monitorFlowID_;
}

std::string QMSProxyFlowBridge::proxyID() const {
    std::lock_guard lock(mutex_);
    return proxyID_;
}

QMSProxyRelay::Traffic QMSProxyFlowBridge::traffic() const {
    std::lock_guard lock(mutex_);
    return Traffic{bytesUp_, bytesDown_, lastTrafficAtMs_};
}

std::shared_ptr<QMSProxyTLSTunnel> QMSProxyFlowBridge::tlsTunnel() const {
    std::lock_guard lock(mutex_);
    return tlsTunnel_;
}

int QMSProxyFlowBridge::socketFD() const {
    std::lock_guard lock(mutex_);
    return socketFD_;
}

bool QMSProxyFlowBridge::isStopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

std::uint64_t QMSProxyFlowBridge::bytesUp() const {
    std::lock_guard lock(mutex_);
    return bytesUp_;
}

std::uint64_t QMSProxyFlowBridge::bytesDown() const {
    std::lock_guard lock(mutex_);
    return bytesDown_;
}

double QMSProxyFlowBridge::lastTrafficAtMs() const {
    std::lock_guard lock(mutex_);
    return lastTrafficAtMs_;
}

double QMSProxyFlowBridge::proxyDropAtMs() const {
    std::lock_guard lock(mutex_);
    return proxyDropAtMs_;
}

void QMSProxyFlowBridge::setProxyDropAtMs(double ms) {
    std::lock_guard lock(mutex_);
    proxyDropAtMs_ = ms;
}

std::optional<foundation::Error> QMSProxyFlowBridge::terminalError() const {
    std::lock_guard lock(mutex_);
    return terminalError_;
}

int QMSProxyFlowBridge::copySocket() const {
    std::lock_guard lock(mutex_);
    if (stopped_ || socketFD_ < 0) return -1;
    return ::fcntl(socketFD_, F_DUPFD_CLOEXEC, 0);
}

void QMSProxyFlowBridge::noteTraffic(bool up, size_t length) {
    std::lock_guard lock(mutex_);
    (up ? bytesUp_ : bytesDown_) += length;
    lastTrafficAtMs_ = nowMs();
}

void QMSProxyFlowBridge::start() {
    std::weak_ptr<QMSProxyFlowBridge> weak = weak_from_this();
    flow_->open(std::nullopt, [weak](std::optional<foundation::Error> error) {
        auto self = weak.lock();
        if (!self || self->isStopped()) return;
        if (error) return self->finishWithError(error);
        self->pumpFlowToSocket();
        self->pumpSocketToFlow();
    });
}

// ---- Application to proxy

void QMSProxyFlowBridge::pumpFlowToSocket() {
    if (isStopped() || flowEOF_.load()) return;
    std::weak_ptr<QMSProxyFlowBridge> weak = weak_from_this();
    flow_->readData([weak](foundation::Data data, std::optional<foundation::Error> error) {
        auto self = weak.lock();
        if (!self || self->isStopped()) return;
        if (error) return self->finishWithError(error);
        if (!data.empty()) {
            self->inspectClientHello(data);
            utilityQueue().async([self, data = std::move(data)]() mutable { self->writeToSocket(std::move(data)); });
            return;
        }
        // The application finished sending: pass the half-close on to the proxy.
        self->flowEOF_ = true;
        {
            std::lock_guard lock(self->mutex_);
            if (!self->stopped_ && self->socketFD_ >= 0) ::shutdown(self->socketFD_, SHUT_WR);
        }
        self->flow_->closeReadWithError(std::nullopt);
        if (self->socketEOF_.load()) self->finishWithError(std::nullopt);
    });
}

void QMSProxyFlowBridge::writeToSocket(foundation::Data data) {
    if (isStopped()) return;
    int fd = copySocket();
    bool written = false;
    int err = 0;
    if (fd >= 0) {
        written = QMSWriteAllUntil(fd, data.data(), data.size(), foundation::uptime() + kQMSProxySocketWriteTimeout);
        err = errno;
        ::close(fd);
    }
    if (written) {
        noteTraffic(true, data.size());
        return pumpFlowToSocket();
    }
    finishWithError(foundation::Error::posix(fd < 0 ? EBADF : (err != 0 ? err : EPIPE)));
}

void QMSProxyFlowBridge::inspectClientHello(const foundation::Data &bytes) {
    if (monitorTLSInspected_.load()) return;
    std::string flowID = monitorFlowID();
    if (flowID.empty()) return;
    if (monitorTLSBuffer_.size() + bytes.size() > kQMSClientHelloInspectionLimit) {
        monitorTLSInspected_ = true;
        foundation::Data().swap(monitorTLSBuffer_);
        return;
    }
    monitorTLSBuffer_.insert(monitorTLSBuffer_.end(), bytes.begin(), bytes.end());
    bool done = false;
    std::optional<std::string> name = QMSClientHelloServerName(monitorTLSBuffer_.data(), monitorTLSBuffer_.size(), &done);
    if (name && !name->empty())
        QMSPublishFlowEvent(foundation::Dictionary{{flowevent::kFlowID, flowID}}, flowevent::kHostname,
                            foundation::Dictionary{{flowevent::kDomain, *name}});
    if (done) {
        monitorTLSInspected_ = true;
        foundation::Data().swap(monitorTLSBuffer_);
    }
}

// ---- Proxy to application

void QMSProxyFlowBridge::pumpSocketToFlow() {
    std::lock_guard lock(mutex_);
    if (stopped_ || socketReadSource_ || socketFD_ < 0) return;
    foundation::ReadSource source(socketFD_, utilityQueue());
    std::weak_ptr<QMSProxyFlowBridge> weak = weak_from_this();
    // Each source serves one read.
    source.setEventHandler([weak] {
        auto self = weak.lock();
        if (!self) return;
        std::optional<foundation::ReadSource> mine;
        {
            std::lock_guard lock(self->mutex_);
            if (self->socketReadSource_) mine = std::exchange(self->socketReadSource_, std::nullopt);
        }
        releaseLater(std::move(mine));
        self->readSocket();
    });
    socketReadSource_ = source;
    source.resume();
}

void QMSProxyFlowBridge::readSocket() {
    int fd = copySocket();
    if (fd < 0) return;
    // Reads of at most 32768 bytes each; what is already waiting (up to a few of them) goes to
    // the flow in one write, so that a fast proxy costs one flow write per batch, not per read.
    foundation::Data buffer(kQMSProxySocketReadSize * kQMSProxySocketReadsPerWrite);
    size_t filled = 0;
    ssize_t n = 0;
    int err = 0;
    for (size_t i = 0; i < kQMSProxySocketReadsPerWrite; ++i) {
        n = ::recv(fd, buffer.data() + filled, kQMSProxySocketReadSize, MSG_DONTWAIT);
        err = errno;
        if (n <= 0) break;
        filled += size_t(n);
        if (size_t(n) < kQMSProxySocketReadSize) break;
    }
    ::close(fd);
    // A hard error after some bytes is reported once those bytes are delivered.
    int errorAfterData = 0;
    if (filled > 0) {
        if (n < 0 && err != EAGAIN && err != EWOULDBLOCK && err != EINTR) errorAfterData = err;
        n = ssize_t(filled);
    }
    if (n < 0) {
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return pumpSocketToFlow();
        return finishWithError(foundation::Error::posix(err));
    }
    if (n == 0) {
        // The proxy finished sending: the application sees the end of the stream.
        socketEOF_ = true;
        flow_->closeWriteWithError(std::nullopt);
        if (flowEOF_.load()) finishWithError(std::nullopt);
        return;
    }
    buffer.resize(size_t(n));
    std::weak_ptr<QMSProxyFlowBridge> weak = weak_from_this();
    flow_->writeData(std::move(buffer), [weak, length = size_t(n), errorAfterData](std::optional<foundation::Error> error) {
        auto self = weak.lock();
        if (!self || self->isStopped()) return;
        if (error) return self->finishWithError(error);
        self->noteTraffic(false, length);
        if (errorAfterData != 0) return self->finishWithError(foundation::Error::posix(errorAfterData));
        // More may be waiting already: try at once, and wait for readiness only when it is not.
        self->readSocket();
    });
}

// ---- End

void QMSProxyFlowBridge::finishWithError(std::optional<foundation::Error> error) {
    std::optional<foundation::ReadSource> source;
    std::shared_ptr<QMSProxyTLSTunnel> tunnel;
    FinishAction action;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        terminalError_ = error;
        source = std::exchange(socketReadSource_, std::nullopt);
        if (source) source->cancel();
        if (socketFD_ >= 0) {
            ::shutdown(socketFD_, SHUT_RDWR);
            ::close(socketFD_);
            socketFD_ = -1;
        }
        tunnel = tlsTunnel_;
        action = std::move(onFinish_);
        onFinish_ = nullptr;
    }
    releaseLater(std::move(source));
    if (tunnel) tunnel->stop();
    flow_->closeReadWithError(error);
    flow_->closeWriteWithError(error);
    if (action) action(*this);
}

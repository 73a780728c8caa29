#include "extension/QMSProxyFlowBridge.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "extension/QMSClientHello.h"
#include "extension/QMSFlowEventQueue.h"
#include "extension/QMSProxyError.h"
#include "extension/QMSProxySockets.h"
#include "platform/foundation/Clock.h"

namespace {

double nowMs() { return foundation::wallTime() * 1000.0; }

// Drops a source handle outside the handler that is running (the last handle of a source must
// not go away inside its own event handler).
void releaseLater(std::optional<foundation::ReadSource> source) {
    if (!source) return;
    source->cancel();
    QMSProxyUtilityQueue().async([s = std::move(*source)] {});
}

bool isStreamSocket(int fd) {
    int type = 0;
    socklen_t len = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}

void ensureNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// How one run of a direct relay direction ended.
enum class MoveEnd { WouldBlock, BurstUsed, SourceEnded, SourceFailed, DestinationFailed, Stopped };
struct MoveResult {
    MoveEnd end;
    int error = 0;
};

// Waits until fd can take bytes, the relay stopped, or the deadline (0: none) passed; false for
// the last two. Waits in short slices so that a stopped relay lets its worker go promptly.
bool waitWritable(int fd, double deadline, const std::function<bool()> &stopped) {
    for (;;) {
        if (stopped()) return false;
        int ms = 250;
        if (deadline > 0) {
            double remaining = deadline - foundation::uptime();
            if (remaining <= 0) return false;
            ms = std::min(ms, int(std::ceil(remaining * 1000)));
        }
        pollfd p{fd, POLLOUT, 0};
        int rc = ::poll(&p, 1, ms);
        // Writable, or an error state that the next write reports.
        if (rc > 0 || (rc < 0 && errno != EINTR)) return true;
    }
}

// Moves held bytes out with writeOut(held) and refills them with readIn() (both answer as
// send/recv do) until the source would block, ends or fails, a burst has gone out, or written()
// answers false (the relay stopped). Nothing is read while bytes are held, so a write failure
// loses at most one load. writeTimeout (0: none) bounds the wait for the destination per load.
template <class WriteOut, class ReadIn>
MoveResult relayThrough(int destination, size_t &held, double writeTimeout, WriteOut writeOut, ReadIn readIn,
                        const std::function<bool(size_t)> &written, const std::function<bool()> &stopped) {
    size_t moved = 0;
    for (;;) {
        const double deadline = writeTimeout > 0 ? foundation::uptime() + writeTimeout : 0;
        while (held > 0) {
            ssize_t n = writeOut(held);
            if (n > 0) {
                held -= size_t(n);
                moved += size_t(n);
                if (!written(size_t(n))) return {MoveEnd::Stopped};
                continue;
            }
            if (n == 0) return {MoveEnd::DestinationFailed, EPIPE};
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return {MoveEnd::DestinationFailed, errno};
            if (!waitWritable(destination, deadline, stopped))
                return stopped() ? MoveResult{MoveEnd::Stopped} : MoveResult{MoveEnd::DestinationFailed, ETIMEDOUT};
        }
        if (moved >= kQMSProxyDirectBurst) return {MoveEnd::BurstUsed};
        ssize_t n = readIn();
        if (n > 0) {
            held = size_t(n);
            continue;
        }
        if (n == 0) return {MoveEnd::SourceEnded};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {MoveEnd::WouldBlock};
        return {MoveEnd::SourceFailed, errno};
    }
}

// Relays from source through the pipe to destination without copying into this process.
MoveResult spliceThrough(int source, int destination, int pipeRead, int pipeWrite, size_t &held, double writeTimeout,
                         const std::function<bool(size_t)> &written, const std::function<bool()> &stopped) {
    return relayThrough(
        destination, held, writeTimeout,
        [&](size_t count) { return ::splice(pipeRead, nullptr, destination, nullptr, count, SPLICE_F_MOVE | SPLICE_F_NONBLOCK); },
        [&] { return ::splice(source, nullptr, pipeWrite, nullptr, kQMSProxyDirectPipeSize, SPLICE_F_MOVE | SPLICE_F_NONBLOCK); },
        written, stopped);
}

// The same as spliceThrough with a buffer of this process in place of the pipe. Proxies that
// send in small pieces fill a pipe's slots with small pages; one read gathers them.
MoveResult copyThrough(int source, int destination, std::uint8_t *buffer, size_t &offset, size_t &held, double writeTimeout,
                       const std::function<bool(size_t)> &written, const std::function<bool()> &stopped) {
    return relayThrough(
        destination, held, writeTimeout,
        [&](size_t count) {
            ssize_t n = ::send(destination, buffer + offset, count, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) offset += size_t(n);
            return n;
        },
        [&] {
            ssize_t n = ::recv(source, buffer, kQMSProxyDirectPipeSize, MSG_DONTWAIT);
            if (n > 0) offset = 0;
            return n;
        },
        written, stopped);
}

bool openPipe(int &readEnd, int &writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    // A larger pipe moves more per call; the default size still works when the limit refuses it.
    ::fcntl(fds[0], F_SETPIPE_SZ, int(kQMSProxyDirectPipeSize));
    readEnd = fds[0];
    writeEnd = fds[1];
    return true;
}

void closeIfOpen(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

foundation::Error flowClosedError() {
    return netext::appProxyFlowError(netext::kAppProxyFlowErrorNotConnected, "The flow is closed.");
}

}  // namespace

std::shared_ptr<QMSProxyFlowBridge> QMSProxyFlowBridge::make(std::shared_ptr<netext::AppProxyTCPFlow> flow, int socket) {
    return std::shared_ptr<QMSProxyFlowBridge>(new QMSProxyFlowBridge(std::move(flow), socket));
}

QMSProxyFlowBridge::QMSProxyFlowBridge(std::shared_ptr<netext::AppProxyTCPFlow> flow, int socket)
    : flow_(std::move(flow)), startedAtMs_(nowMs()), socketFD_(socket) {}

QMSProxyFlowBridge::~QMSProxyFlowBridge() {
    // The last reference may go inside one of the sources' own handlers.
    releaseLater(std::move(socketReadSource_));
    releaseLater(std::move(flowReadSource_));
    if (socketFD_ >= 0) ::close(socketFD_);
    for (DirectChannel *channel : {&upChannel_, &downChannel_}) {
        closeIfOpen(channel->readEnd);
        closeIfOpen(channel->writeEnd);
    }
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

bool QMSProxyFlowBridge::noteTrafficUnlessStopped(bool up, size_t length) {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    (up ? bytesUp_ : bytesDown_) += length;
    lastTrafficAtMs_ = nowMs();
    return true;
}

bool QMSProxyFlowBridge::isInspectionOver() const {
    return monitorTLSInspected_.load() || monitorFlowID().empty();
}

void QMSProxyFlowBridge::start() {
    std::weak_ptr<QMSProxyFlowBridge> weak = weak_from_this();
    flow_->open(std::nullopt, [weak](std::optional<foundation::Error> error) {
        auto self = weak.lock();
        if (!self || self->isStopped()) return;
        if (error) return self->finishWithError(error);
        if (self->prepareDirect()) {
            // The first bytes are inspected as they come from the flow's reads; the rest moves
            // directly once the inspection is over.
            if (self->isInspectionOver()) self->startDirectFlowToSocket();
            else self->pumpFlowToSocket();
            self->startDirectSocketToFlow();
            return;
        }
        self->pumpFlowToSocket();
        self->pumpSocketToFlow();
    });
}

// ---- Both ends of stream

void QMSProxyFlowBridge::flowReachedEnd() {
    // The application finished sending: pass the half-close on to the proxy.
    flowEOF_ = true;
    {
        std::lock_guard lock(mutex_);
        if (!stopped_ && socketFD_ >= 0) ::shutdown(socketFD_, SHUT_WR);
    }
    flow_->closeReadWithError(std::nullopt);
    if (socketEOF_.load()) finishWithError(std::nullopt);
}

void QMSProxyFlowBridge::socketReachedEnd() {
    // The proxy finished sending: the application sees the end of the stream.
    socketEOF_ = true;
    flow_->closeWriteWithError(std::nullopt);
    if (flowEOF_.load()) finishWithError(std::nullopt);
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
            QMSProxyUtilityQueue().async([self, data = std::move(data)]() mutable { self->writeToSocket(std::move(data)); });
            return;
        }
        self->flowReachedEnd();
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
        if (direct_.load() && isInspectionOver()) return startDirectFlowToSocket();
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
    if (armSocketToFlowSource()) return;
    finishWithError(QMSProxyError(kQMSOutboundSocketReadFailedMessage));
}

bool QMSProxyFlowBridge::armSocketToFlowSource() {
    std::lock_guard lock(mutex_);
    if (stopped_ || socketReadSource_ || socketFD_ < 0) return true;
    foundation::ReadSource source(socketFD_, QMSProxyUtilityQueue());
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
    // A socket that cannot be watched would never be read: the caller ends the flow.
    return source.watchError() == 0;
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
    if (n == 0) return socketReachedEnd();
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

// ---- Direct relay

// Application to proxy: the application's large writes arrive as whole pages, which splice
// hands on without copying. Proxy to application: proxies commonly write small pieces, which
// one read into a large buffer gathers better than a pipe of page slots does.
namespace {

constexpr bool kDirectSplicesUp = true;
constexpr bool kDirectSplicesDown = false;

template <class Channel>
MoveResult moveThrough(Channel &channel, int source, int destination, double writeTimeout,
                       const std::function<bool(size_t)> &written, const std::function<bool()> &stopped) {
    if (channel.buffer)
        return copyThrough(source, destination, channel.buffer.get(), channel.offset, channel.held, writeTimeout, written, stopped);
    return spliceThrough(source, destination, channel.readEnd, channel.writeEnd, channel.held, writeTimeout, written, stopped);
}

// What the end of one direct move means: nothing while the source may still give more, the end
// of the side read from (sourceEnded), or a failure of the side that failed.
template <class Ended, class Finish>
void settleMove(const MoveResult &result, Ended sourceEnded, const foundation::Error &sourceError,
                const foundation::Error &destinationError, Finish finish) {
    switch (result.end) {
        case MoveEnd::WouldBlock:
        case MoveEnd::BurstUsed:
        case MoveEnd::Stopped: return;
        case MoveEnd::SourceEnded: return sourceEnded();
        case MoveEnd::SourceFailed: return finish(sourceError);
        case MoveEnd::DestinationFailed: return finish(destinationError);
    }
}

}  // namespace

bool QMSProxyFlowBridge::prepareDirect() {
    if (!directAllowed_.load() || tlsTunnel()) return false;
    int flowFD = flow_->copyDescriptor();
    int socketFD = copySocket();
    bool streams = flowFD >= 0 && socketFD >= 0 && isStreamSocket(flowFD) && isStreamSocket(socketFD);
    // Both ends of the direct relay wait with poll, never inside a call.
    if (streams) ensureNonBlocking(socketFD);
    if (flowFD >= 0) ::close(flowFD);
    if (socketFD >= 0) ::close(socketFD);
    if (!streams) return false;
    for (auto [channel, splices] : {std::pair{&upChannel_, kDirectSplicesUp}, std::pair{&downChannel_, kDirectSplicesDown}}) {
        if (!splices) channel->buffer.reset(new std::uint8_t[kQMSProxyDirectPipeSize]);
        else if (!openPipe(channel->readEnd, channel->writeEnd)) {
            closeIfOpen(upChannel_.readEnd);
            closeIfOpen(upChannel_.writeEnd);
            return false;
        }
    }
    direct_ = true;
    return true;
}

void QMSProxyFlowBridge::startDirectFlowToSocket() {
    // The bridge's own duplicate of the flow's socket: it stays open until the source's cancel
    // handler, which runs after its last event handler, so no read uses a reused number.
    int flowFD = flow_->copyDescriptor();
    if (flowFD < 0) return finishWithError(flowClosedError());
    std::lock_guard lock(mutex_);
    if (stopped_ || flowEOF_.load()) {
        ::close(flowFD);
        return;
    }
    foundation::ReadSource source(flowFD, QMSProxyUtilityQueue());
    std::weak_ptr<QMSProxyFlowBridge> weak = weak_from_this();
    source.setEventHandler([weak, flowFD] {
        if (auto self = weak.lock()) self->directFlowToSocket(flowFD);
    });
    source.setCancelHandler([flowFD] { ::close(flowFD); });
    flowReadSource_ = source;
    source.resume();
}

void QMSProxyFlowBridge::directFlowToSocket(int flowFD) {
    if (isStopped()) return;
    int fd = copySocket();
    if (fd < 0) return finishWithError(foundation::Error::posix(EBADF));
    MoveResult result = moveThrough(
        upChannel_, flowFD, fd, kQMSProxySocketWriteTimeout, [this](size_t n) { return noteTrafficUnlessStopped(true, n); },
        [this] { return isStopped(); });
    ::close(fd);
    if (isStopped()) return;
    settleMove(
        result,
        [this] {
            releaseReadSource(flowReadSource_);
            flowReachedEnd();
        },
        netext::AppProxyFlow::errorForErrno(result.error), foundation::Error::posix(result.error != 0 ? result.error : EPIPE),
        [this](const foundation::Error &error) { finishWithError(error); });
}

void QMSProxyFlowBridge::startDirectSocketToFlow() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_ || socketReadSource_ || socketFD_ < 0) return;
        // One source for the whole relay: it fires again whenever the proxy has more to send.
        foundation::ReadSource source(socketFD_, QMSProxyUtilityQueue());
        std::weak_ptr<QMSProxyFlowBridge> weak = weak_from_this();
        source.setEventHandler([weak] {
            if (auto self = weak.lock()) self->directSocketToFlow();
        });
        socketReadSource_ = source;
        source.resume();
        if (source.watchError() == 0) return;
    }
    finishWithError(QMSProxyError(kQMSOutboundSocketReadFailedMessage));
}

void QMSProxyFlowBridge::directSocketToFlow() {
    int fd = copySocket();
    if (fd < 0) return;
    int flowFD = flow_->copyDescriptor();
    if (flowFD < 0) {
        ::close(fd);
        return finishWithError(flowClosedError());
    }
    // Writes to the application wait as long as the flow's own writes do.
    MoveResult result = moveThrough(
        downChannel_, fd, flowFD, 0, [this](size_t n) { return noteTrafficUnlessStopped(false, n); },
        [this] { return isStopped(); });
    ::close(fd);
    ::close(flowFD);
    if (isStopped()) return;
    settleMove(
        result,
        [this] {
            releaseReadSource(socketReadSource_);
            socketReachedEnd();
        },
        foundation::Error::posix(result.error), netext::AppProxyFlow::errorForErrno(result.error),
        [this](const foundation::Error &error) { finishWithError(error); });
}

void QMSProxyFlowBridge::releaseReadSource(std::optional<foundation::ReadSource> &source) {
    std::optional<foundation::ReadSource> released;
    {
        std::lock_guard lock(mutex_);
        released = std::exchange(source, std::nullopt);
    }
    releaseLater(std::move(released));
}

// ---- End

void QMSProxyFlowBridge::finishWithError(std::optional<foundation::Error> error) {
    std::optional<foundation::ReadSource> source;
    std::optional<foundation::ReadSource> flowSource;
    std::shared_ptr<QMSProxyTLSTunnel> tunnel;
    FinishAction action;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        terminalError_ = error;
        source = std::exchange(socketReadSource_, std::nullopt);
        if (source) source->cancel();
        flowSource = std::exchange(flowReadSource_, std::nullopt);
        if (flowSource) flowSource->cancel();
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
    releaseLater(std::move(flowSource));
    if (tunnel) tunnel->stop();
    // Ended by the user: the program's connection is reset, though the flow ends without a reason.
    std::optional<foundation::Error> flowError = error;
    if (!flowError && resetFlow_) flowError = QMSProxyError("The connection was ended.");
    flow_->closeReadWithError(flowError);
    flow_->closeWriteWithError(flowError);
    if (action) action(*this);
}

void QMSProxyFlowBridge::endByUser() {
    resetFlow_ = true;
    finishWithError(std::nullopt);
}

#include "platform/netext/AppProxyFlow.h"

#include <cerrno>
#include <cstring>
#include <tuple>
#include <utility>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include "platform/foundation/DispatchInternal.h"

namespace netext {

using foundation::Data;
using foundation::Error;

namespace {
constexpr size_t kReadChunk = 256 * 1024;
constexpr int kMaxDatagramsPerRead = 64;

void setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool isInternetSocket(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return false;
    return ss.ss_family == AF_INET || ss.ss_family == AF_INET6;
}
}  // namespace

AppProxyFlow::AppProxyFlow(int fd, FlowMetadata metaData, bool isTCP)
    : fd_(fd),
      readQueue_(foundation::DispatchQueue::serial("netext.flow.read")),
      writeQueue_(foundation::DispatchQueue::serial("netext.flow.write")),
      metaData_(std::move(metaData)),
      isTCP_(isTCP) {
    setNonBlocking(fd_);
}

AppProxyFlow::~AppProxyFlow() {
    if (readSource_) readSource_->cancel();
    if (!fdClosed_ && fd_ >= 0) ::close(fd_);
}

Error AppProxyFlow::errorForErrno(int err) {
    switch (err) {
        case ECONNRESET: return appProxyFlowError(kAppProxyFlowErrorPeerReset, std::strerror(err));
        case EPIPE:
        case ENOTCONN: return appProxyFlowError(kAppProxyFlowErrorNotConnected, std::strerror(err));
        case EMSGSIZE: return appProxyFlowError(kAppProxyFlowErrorDatagramTooLarge, std::strerror(err));
        case ETIMEDOUT: return appProxyFlowError(kAppProxyFlowErrorTimedOut, std::strerror(err));
        default: return appProxyFlowError(kAppProxyFlowErrorInternal, std::strerror(err));
    }
}

void AppProxyFlow::open(std::optional<Endpoint> localEndpoint, FlowCompletion completion) {
    std::optional<Error> error;
    {
        std::lock_guard lock(mutex_);
        if (readClosed_ && writeClosed_) error = appProxyFlowError(kAppProxyFlowErrorNotConnected, "The flow is closed.");
        else {
            opened_ = true;
            localEndpoint_ = std::move(localEndpoint);
        }
    }
    if (!completion) return;
    foundation::Block complete = [completion = std::move(completion), error] { completion(error); };
    if (readsNeverBlock_.load(std::memory_order_relaxed) &&
        FlowWorkAfterOffer::keep([self = shared_from_this(), complete] { self->runOnQueue(self->readQueue_, complete); }))
        return;
    runOnQueue(readQueue_, std::move(complete));
}

namespace {
thread_local FlowWorkAfterOffer *t_afterOffer = nullptr;
}

FlowWorkAfterOffer::FlowWorkAfterOffer() : outer_(t_afterOffer) { t_afterOffer = this; }

FlowWorkAfterOffer::~FlowWorkAfterOffer() {
    t_afterOffer = outer_;
    for (auto &work : work_) work();
}

bool FlowWorkAfterOffer::keep(foundation::Block work) {
    if (!t_afterOffer) return false;
    t_afterOffer->work_.push_back(std::move(work));
    return true;
}

namespace {
thread_local FlowFirstDatagrams *t_firstDatagrams = nullptr;
}

FlowFirstDatagrams::FlowFirstDatagrams(int fd, std::vector<Data> datagrams, std::vector<Endpoint> endpoints)
    : outer_(t_firstDatagrams), fd_(fd), datagrams_(std::move(datagrams)), endpoints_(std::move(endpoints)) {
    t_firstDatagrams = this;
}

FlowFirstDatagrams::~FlowFirstDatagrams() { t_firstDatagrams = outer_; }

std::pair<std::vector<Data>, std::vector<Endpoint>> FlowFirstDatagrams::take(int fd) {
    FlowFirstDatagrams *first = t_firstDatagrams;
    if (!first || first->fd_ != fd || first->taken_ || first->datagrams_.size() != first->endpoints_.size()) return {};
    first->taken_ = true;
    return {std::move(first->datagrams_), std::move(first->endpoints_)};
}

void AppProxyFlow::runOnQueue(const foundation::DispatchQueue &queue, foundation::Block block) {
    if (readsNeverBlock_.load(std::memory_order_relaxed)) {
        // On the queue already with nothing queued behind: now is its turn in queue order.
        if (queue.isCurrent() && queue.impl()->queuedCount() == 0) {
            block();
            return;
        }
        if (queue.impl()->tryRunNow(block)) return;
    }
    queue.async(std::move(block));
}

int AppProxyFlow::copyDescriptor() const {
    std::lock_guard lock(mutex_);
    if (!opened_ || fdClosed_) return -1;
    return ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
}

void AppProxyFlow::setReadCompletionsNeverBlock(bool on) {
    // The read queue is the flow's own, so the setting is the flow's.
    readQueue_.impl()->readsOnWatchThread.store(on);
    readsNeverBlock_.store(on);
}

std::optional<Endpoint> AppProxyFlow::localEndpoint() const {
    std::lock_guard lock(mutex_);
    return localEndpoint_;
}

std::optional<Error> AppProxyFlow::beginRead() {
    std::lock_guard lock(mutex_);
    if (!opened_) return appProxyFlowError(kAppProxyFlowErrorNotConnected, "The flow is not open.");
    if (readPending_) return appProxyFlowError(kAppProxyFlowErrorReadAlreadyPending, "A read is already pending.");
    if (readClosed_) return appProxyFlowError(kAppProxyFlowErrorNotConnected, "The flow is closed for reading.");
    readPending_ = true;
    return std::nullopt;
}

void AppProxyFlow::endRead() {
    std::lock_guard lock(mutex_);
    readPending_ = false;
}

std::optional<Error> AppProxyFlow::writeCheck() {
    std::lock_guard lock(mutex_);
    if (!opened_) return appProxyFlowError(kAppProxyFlowErrorNotConnected, "The flow is not open.");
    if (writeClosed_) return appProxyFlowError(kAppProxyFlowErrorNotConnected, "The flow is closed for writing.");
    return std::nullopt;
}

void AppProxyFlow::scheduleRead(std::function<bool()> attempt) {
    // A read started by a completion on the read queue (the usual re-arm after each read) is
    // tried at once; one started elsewhere goes to the read queue first.
    // Reads that complete at once nest (completion, next read, completion ...): past a few
    // levels the next one goes through the queue so that a busy flow cannot exhaust the stack.
    static thread_local int nestedReads = 0;
    if (nestedReads < 4 && readQueue_.isCurrent()) {
        ++nestedReads;
        attemptRead(std::move(attempt));
        --nestedReads;
        return;
    }
    auto self = shared_from_this();
    readQueue_.async([self, attempt = std::move(attempt)]() mutable { self->attemptRead(std::move(attempt)); });
}

void AppProxyFlow::attemptRead(std::function<bool()> attempt) {
    // Runs on the read queue. Right after a read that emptied the socket, trying again at once
    // would only cost a receive that finds nothing: wait for readability straight away (the
    // descriptor is watched level-triggered, so what came in meanwhile is seen at once).
    bool emptied;
    {
        std::lock_guard lock(mutex_);
        emptied = std::exchange(socketEmptied_, false);
    }
    if (!emptied && attempt()) return;
    std::lock_guard lock(mutex_);
    if (fdClosed_) return;
    waitingAttempt_ = std::move(attempt);
    if (!readSource_) {
        // One source for the life of the flow: resumed while a read waits, suspended between reads.
        readSource_.emplace(fd_, readQueue_);
        std::weak_ptr<AppProxyFlow> weak = shared_from_this();
        readSource_->setEventHandler([weak] {
            if (auto self = weak.lock()) self->readableNow();
        });
    } else if (readSourceActive_) {
        return;
    }
    readSourceActive_ = true;
    readSource_->resume();
}

void AppProxyFlow::readableNow() {
    // Runs on the read queue, from the read source.
    std::function<bool()> attempt;
    {
        std::lock_guard lock(mutex_);
        attempt = std::move(waitingAttempt_);
        waitingAttempt_ = nullptr;
        if (!attempt) {
            pauseReadSourceLocked();
            return;
        }
    }
    bool finished = attempt();
    std::lock_guard lock(mutex_);
    if (!finished) {
        // Nothing to take after all: wait for the next readiness with the same attempt.
        waitingAttempt_ = std::move(attempt);
        return;
    }
    // The completion may have started the next read already, which keeps the source going.
    if (!waitingAttempt_) pauseReadSourceLocked();
}

void AppProxyFlow::pauseReadSourceLocked() {
    if (!readSource_ || !readSourceActive_) return;
    readSourceActive_ = false;
    readSource_->suspend();
}

std::optional<Error> AppProxyFlow::sendAll(const std::uint8_t *bytes, size_t size, bool datagram) {
    {
        std::lock_guard lock(mutex_);
        if (fdClosed_) return appProxyFlowError(kAppProxyFlowErrorNotConnected, "The flow is closed.");
    }
    size_t offset = 0;
    while (offset < size || (datagram && offset == 0 && size == 0)) {
        ssize_t n = ::send(fd_, bytes + offset, size - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            offset += size_t(n);
            if (datagram) return std::nullopt;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 1000);
            continue;
        }
        return errorForErrno(errno);
    }
    return std::nullopt;
}

void AppProxyFlow::closeReadWithError(std::optional<Error> error) {
    {
        std::lock_guard lock(mutex_);
        if (readClosed_ || fdClosed_) return;
        readClosed_ = true;
        if (error) closedWithError_ = true;
        if (!peerEnded_) ::shutdown(fd_, SHUT_RD);
    }
    closeIfDone();
}

void AppProxyFlow::closeWriteWithError(std::optional<Error> error) {
    {
        std::lock_guard lock(mutex_);
        if (writeClosed_ || fdClosed_) return;
        writeClosed_ = true;
        if (error) closedWithError_ = true;
    }
    auto self = shared_from_this();
    // After the writes queued before it. With an error no end of stream goes out first: the
    // program sees the reset the close sends, not an orderly end followed by one.
    runOnQueue(writeQueue_, [self, orderly = !error] {
        {
            // After a write made on the reader's thread that is still going out.
            std::lock_guard writing(self->writeMutex_);
            std::lock_guard lock(self->mutex_);
            if (!self->fdClosed_ && orderly && !self->peerEnded_) ::shutdown(self->fd_, SHUT_WR);
        }
        self->closeIfDone();
    });
}

void AppProxyFlow::closeIfDone() {
    auto self = shared_from_this();
    // Closing runs on the write queue after pending writes, then on the read queue, so no read
    // or write uses the descriptor after it was closed.
    runOnQueue(writeQueue_, [self] {
        self->runOnQueue(self->readQueue_, [self] {
            std::lock_guard writing(self->writeMutex_);
            std::lock_guard lock(self->mutex_);
            if (self->fdClosed_ || !self->readClosed_ || !self->writeClosed_) return;
            if (self->readSource_) {
                self->readSource_->cancel();
                self->readSourceActive_ = false;
                self->runOnQueue(self->readQueue_, [s = std::move(*self->readSource_)] {});
                self->readSource_.reset();
            }
            self->waitingAttempt_ = nullptr;
            if (self->closedWithError_ && self->isTCP_ && isInternetSocket(self->fd_)) {
                linger l{1, 0};
                ::setsockopt(self->fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            }
            ::close(self->fd_);
            self->fdClosed_ = true;
        });
    });
}

// ---- TCP

AppProxyTCPFlow::AppProxyTCPFlow(int fd, Endpoint remote, FlowMetadata metaData)
    : AppProxyFlow(fd, std::move(metaData), true), remoteEndpoint_(std::move(remote)) {}

std::shared_ptr<AppProxyTCPFlow> AppProxyTCPFlow::make(int fd, Endpoint remoteEndpoint, FlowMetadata metaData) {
    return std::shared_ptr<AppProxyTCPFlow>(new AppProxyTCPFlow(fd, std::move(remoteEndpoint), std::move(metaData)));
}

void AppProxyTCPFlow::readData(std::function<void(Data, std::optional<Error>)> completion) {
    if (auto error = beginRead()) {
        readQueue_.async([completion, error] { completion({}, error); });
        return;
    }
    auto self = std::static_pointer_cast<AppProxyTCPFlow>(shared_from_this());
    scheduleRead([self, completion] {
        // Received into a buffer kept by the reading thread, so that a read costs one allocation
        // of the size that arrived rather than a cleared buffer of the largest size.
        static thread_local std::unique_ptr<std::uint8_t[]> scratch(new std::uint8_t[kReadChunk]);
        ssize_t n;
        {
            std::lock_guard lock(self->mutex_);
            if (self->fdClosed_) n = 0;
            else n = ::recv(self->fd_, scratch.get(), kReadChunk, MSG_DONTWAIT);
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
        std::optional<Error> error;
        if (n < 0) {
            error = errorForErrno(errno);
            n = 0;
        }
        Data buffer(scratch.get(), scratch.get() + n);
        self->endRead();
        completion(std::move(buffer), error);
        return true;
    });
}

void AppProxyFlow::queueWrite(std::optional<Error> early, std::function<std::optional<Error>()> send,
                              FlowCompletion completion) {
    {
        std::lock_guard lock(mutex_);
        ++queuedWrites_;
    }
    auto self = shared_from_this();
    writeQueue_.async([self, early, send = std::move(send), completion = std::move(completion)] {
        std::optional<Error> error = early;
        {
            std::lock_guard writing(self->writeMutex_);
            if (!error) error = send();
            std::lock_guard lock(self->mutex_);
            --self->queuedWrites_;
        }
        if (completion) completion(error);
    });
}

void AppProxyTCPFlow::writeData(Data data, FlowCompletion completion) {
    // Checked when the write is issued: a close that follows it waits for it.
    queueWrite(
        writeCheck(), [this, data = std::move(data)] { return sendAll(data.data(), data.size(), false); },
        std::move(completion));
}

bool AppProxyFlow::takeWriteTurnNow(std::unique_lock<std::mutex> &writing) {
    // A queued write holds the write lock while it waits for the socket to take its bytes:
    // waiting for that lock here would wait for the source to read.
    writing = std::unique_lock(writeMutex_, std::try_to_lock);
    if (!writing.owns_lock()) return false;
    std::lock_guard lock(mutex_);
    return queuedWrites_ == 0;
}

AppProxyFlow::SentNow AppProxyFlow::sendNow(const std::uint8_t *bytes, size_t size) {
    for (;;) {
        ssize_t n;
        {
            std::lock_guard lock(mutex_);
            if (fdClosed_) return {0, appProxyFlowError(kAppProxyFlowErrorNotConnected, "The flow is closed.")};
            n = ::send(fd_, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        if (n >= 0) return {size_t(n), std::nullopt};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
        return {0, errorForErrno(errno)};
    }
}

std::optional<std::optional<Error>> AppProxyTCPFlow::writeDataNow(Data data, FlowCompletion completion) {
    // A flow closed for writing fails here, even while the close's own work on the write queue
    // holds the write lock and the turn cannot be taken.
    if (auto error = writeCheck()) return error;
    std::unique_lock<std::mutex> writing;
    size_t offset = 0;
    if (takeWriteTurnNow(writing)) {
        // As far as the socket takes it without waiting: the calling thread may serve others.
        while (offset < data.size()) {
            SentNow sent = sendNow(data.data() + offset, data.size() - offset);
            if (sent.error) return sent.error;
            if (sent.bytes == 0) break;
            offset += sent.bytes;
        }
        if (offset == data.size()) return std::optional<Error>();
    }
    // The rest goes out on the write queue, behind the writes waiting there; it is counted
    // before the lock is left, so no later write made now can pass it.
    if (offset > 0) data.erase(data.begin(), data.begin() + std::ptrdiff_t(offset));
    writeData(std::move(data), std::move(completion));
    return std::nullopt;
}

// ---- UDP

AppProxyUDPFlow::AppProxyUDPFlow(int fd, FlowMetadata metaData) : AppProxyFlow(fd, std::move(metaData), false) {
    std::tie(firstDatagrams_, firstEndpoints_) = FlowFirstDatagrams::take(fd);
}

std::shared_ptr<AppProxyUDPFlow> AppProxyUDPFlow::make(int fd, FlowMetadata metaData) {
    return std::shared_ptr<AppProxyUDPFlow>(new AppProxyUDPFlow(fd, std::move(metaData)));
}

void AppProxyUDPFlow::readDatagrams(ReadCompletion completion) {
    if (auto error = beginRead()) {
        readQueue_.async([completion, error] { completion({}, {}, error); });
        return;
    }
    auto self = std::static_pointer_cast<AppProxyUDPFlow>(shared_from_this());
    scheduleRead([self, completion] {
        std::vector<Data> datagrams;
        std::vector<Endpoint> endpoints;
        {
            // Those the flow was made with, without asking the socket: the host wrote nothing
            // there before them, and what it writes after them is seen once the socket is
            // watched (the next read waits for that straight away).
            std::lock_guard lock(self->mutex_);
            if (!self->firstDatagrams_.empty()) {
                datagrams = std::exchange(self->firstDatagrams_, {});
                endpoints = std::exchange(self->firstEndpoints_, {});
                self->socketEmptied_ = true;
            }
        }
        if (!datagrams.empty()) {
            self->endRead();
            completion(std::move(datagrams), std::move(endpoints), std::nullopt);
            return true;
        }
        std::optional<Error> error;
        bool ended = false;
        // Received two at a time into buffers kept by the reading thread and never cleared: only
        // the bytes that arrived are copied out, and a read that brings fewer than two has found
        // the socket empty without asking it again.
        constexpr size_t kBufferSize = kMaxDatagramSize + 600;
        constexpr unsigned kBatch = 2;
        static thread_local std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kBufferSize * kBatch]);
        int received = 0;
        bool emptied = false;
        while (received < kMaxDatagramsPerRead && !ended) {
            iovec parts[kBatch];
            mmsghdr messages[kBatch]{};
            for (unsigned k = 0; k < kBatch; ++k) {
                parts[k] = {buffer.get() + k * kBufferSize, kBufferSize};
                messages[k].msg_hdr.msg_iov = &parts[k];
                messages[k].msg_hdr.msg_iovlen = 1;
            }
            int n;
            {
                std::lock_guard lock(self->mutex_);
                if (self->fdClosed_) { ended = true; break; }
                n = ::recvmmsg(self->fd_, messages, kBatch, MSG_DONTWAIT, nullptr);
            }
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) error = errorForErrno(errno);
                else emptied = true;
                break;
            }
            for (int k = 0; k < n; ++k) {
                // An empty message is the peer's end, as a receive of nothing is.
                if (messages[k].msg_len == 0) { ended = true; break; }
                auto frame = decodeDatagramFrame(static_cast<const std::uint8_t *>(parts[k].iov_base), messages[k].msg_len);
                if (!frame) continue;  // a malformed message is dropped, like a bad packet
                datagrams.push_back(std::move(frame->first));
                endpoints.push_back(std::move(frame->second));
            }
            received += n;
            emptied = !ended && n < int(kBatch);
            if (emptied) break;
        }
        if ((emptied && !datagrams.empty()) || ended) {
            std::lock_guard lock(self->mutex_);
            if (emptied && !datagrams.empty()) self->socketEmptied_ = true;
            if (ended) self->peerEnded_ = true;
        }
        if (datagrams.empty() && !error && !ended) return false;
        self->endRead();
        completion(std::move(datagrams), std::move(endpoints), error);
        return true;
    });
}

std::optional<Error> AppProxyUDPFlow::sendDatagrams(const std::vector<Data> &datagrams, const std::vector<Endpoint> &sentBy) {
    if (datagrams.size() != sentBy.size())
        return appProxyFlowError(kAppProxyFlowErrorInvalidArgument, "Each datagram needs an endpoint.");
    for (size_t i = 0; i < datagrams.size(); ++i) {
        if (datagrams[i].size() > kMaxDatagramSize)
            return appProxyFlowError(kAppProxyFlowErrorDatagramTooLarge, "The datagram is too large.");
        Data frame = encodeDatagramFrame(datagrams[i], sentBy[i]);
        if (auto error = sendAll(frame.data(), frame.size(), true)) return error;
    }
    return std::nullopt;
}

void AppProxyUDPFlow::writeDatagrams(std::vector<Data> datagrams, std::vector<Endpoint> sentBy, FlowCompletion completion) {
    queueWrite(writeCheck(), [this, datagrams = std::move(datagrams), sentBy = std::move(sentBy)] {
            return sendDatagrams(datagrams, sentBy);
        }, std::move(completion));
}

void AppProxyUDPFlow::writeDatagramsNow(std::vector<Data> datagrams, std::vector<Endpoint> sentBy, FlowCompletion completion) {
    // A flow closed for writing fails here, even while the close's own work on the write queue
    // holds the write lock and the turn cannot be taken.
    std::optional<Error> error = writeCheck();
    if (error) {
        if (completion) completion(error);
        return;
    }
    size_t sent = 0;
    {
        std::unique_lock<std::mutex> writing;
        if (takeWriteTurnNow(writing)) {
            if (datagrams.size() != sentBy.size())
                error = appProxyFlowError(kAppProxyFlowErrorInvalidArgument, "Each datagram needs an endpoint.");
            // Each datagram as the socket takes it without waiting: the calling thread may serve
            // others, so a full socket hands the rest to the write queue instead.
            while (!error && sent < datagrams.size()) {
                if (datagrams[sent].size() > kMaxDatagramSize) {
                    error = appProxyFlowError(kAppProxyFlowErrorDatagramTooLarge, "The datagram is too large.");
                    break;
                }
                const Data frame = encodeDatagramFrame(datagrams[sent], sentBy[sent]);
                SentNow now = sendNow(frame.data(), frame.size());
                if ((error = std::move(now.error)) || now.bytes == 0) break;
                ++sent;
            }
            if (error || sent == datagrams.size()) {
                writing.unlock();
                if (completion) completion(error);
                return;
            }
        }
        // Earlier writes still wait on the write queue, or the socket is full: the rest goes out
        // after them. Checked when issued (a close that follows waits for it) and counted before
        // the lock is left, so no later write made now can pass it.
        datagrams.erase(datagrams.begin(), datagrams.begin() + std::ptrdiff_t(sent));
        sentBy.erase(sentBy.begin(), sentBy.begin() + std::ptrdiff_t(sent));
        writeDatagrams(std::move(datagrams), std::move(sentBy), std::move(completion));
    }
}

Data encodeDatagramFrame(const Data &payload, const Endpoint &endpoint) {
    std::string host = endpoint.hostname().substr(0, 255);
    std::string port = endpoint.port().substr(0, 255);
    Data frame;
    frame.reserve(2 + host.size() + port.size() + payload.size());
    frame.push_back(std::uint8_t(host.size()));
    frame.insert(frame.end(), host.begin(), host.end());
    frame.push_back(std::uint8_t(port.size()));
    frame.insert(frame.end(), port.begin(), port.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

std::optional<std::pair<Data, Endpoint>> decodeDatagramFrame(const std::uint8_t *bytes, size_t size) {
    if (size < 1) return std::nullopt;
    size_t hostLen = bytes[0];
    if (size < 2 + hostLen) return std::nullopt;
    std::string host(reinterpret_cast<const char *>(bytes + 1), hostLen);
    size_t portLen = bytes[1 + hostLen];
    size_t headerEnd = 2 + hostLen + portLen;
    if (size < headerEnd) return std::nullopt;
    std::string port(reinterpret_cast<const char *>(bytes + 2 + hostLen), portLen);
    return std::make_pair(Data(bytes + headerEnd, bytes + size), Endpoint::host(host, port));
}

}  // namespace netext

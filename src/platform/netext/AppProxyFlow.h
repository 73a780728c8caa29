#pragma once
// Flows a provider receives: a TCP byte stream or a series of UDP datagrams from one source
// application. Each flow is backed by one end of a local socket whose other end the host holds
// (the flow injector, the broker or a test), so reads and writes go straight to that socket.
//
// A UDP flow's socket carries one datagram per message, framed as: host length (1 byte), host,
// port-text length (1 byte), port text, payload (see encodeDatagramFrame).
//
// Completions run on the flow's own serial queues: reads on one, writes on another, so a
// writer that waits for the peer never holds back the reader.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Error.h"
#include "platform/netext/NetworkTypes.h"

namespace netext {

using FlowCompletion = std::function<void(std::optional<foundation::Error>)>;

class AppProxyFlow : public std::enable_shared_from_this<AppProxyFlow> {
public:
    virtual ~AppProxyFlow();
    AppProxyFlow(const AppProxyFlow &) = delete;
    AppProxyFlow &operator=(const AppProxyFlow &) = delete;

    // The flow's source application and process.
    const FlowMetadata &metaData() const { return metaData_; }
    // Opens the flow so it can be read and written; localEndpoint is recorded (it may be absent).
    // The completion gets an error when the flow was closed already.
    void open(std::optional<Endpoint> localEndpoint, FlowCompletion completion);
    // The local endpoint given to open(), if any.
    std::optional<Endpoint> localEndpoint() const;
    // Stops reading: the source can no longer send. error (may be absent) is the reason.
    void closeReadWithError(std::optional<foundation::Error> error);
    // Stops writing once the writes queued before have gone out; the source sees the end of
    // the stream (a reset when error is set and the source is a TCP connection).
    void closeWriteWithError(std::optional<foundation::Error> error);
    bool isTCP() const { return isTCP_; }
    // A duplicate of the flow's socket for a relay that moves bytes itself (splice, plain reads
    // and writes), or -1 when the flow is not open or its socket is closed; the caller closes it.
    // Bytes moved on it bypass readData/writeData, so use one or the other in each direction.
    int copyDescriptor() const;
    // The flow error that reads and writes report for errno seen on the flow's socket.
    static foundation::Error errorForErrno(int err);
    // For a reader whose read completions never block (set before open): a read that waited for
    // data then completes on the thread that saw the socket become readable, as a block of the
    // read queue, when that queue is idle, rather than after a worker woke for it. The open's
    // completion and the steps of closing likewise run on the calling thread, as blocks of their
    // queues, when those queues are idle: a flow that is served this way costs no worker.
    void setReadCompletionsNeverBlock(bool on);

protected:
    AppProxyFlow(int fd, FlowMetadata metaData, bool isTCP);
    // Runs attempt on the read queue whenever the socket may be readable; attempt returns true
    // when it finished (delivered something), false to wait for readability again.
    void scheduleRead(std::function<bool()> attempt);
    // Checks and marks a read as pending; returns the error to deliver instead, if any.
    std::optional<foundation::Error> beginRead();
    void endRead();
    std::optional<foundation::Error> writeCheck();
    // Sends all of bytes (one message for datagram sockets), waiting while the socket is full.
    std::optional<foundation::Error> sendAll(const std::uint8_t *bytes, size_t size, bool datagram);
    // Counts a write as queued and runs send on the write queue under the write lock, after the
    // writes queued before it, then completion with its outcome; early, when set, fails it unsent.
    void queueWrite(std::optional<foundation::Error> early, std::function<std::optional<foundation::Error>()> send,
                    FlowCompletion completion);
    // For a write made on the calling thread: takes the write lock into writing unless a queued
    // write holds it (waiting for the source to read) or waits to; false then, and the write
    // queues behind them.
    bool takeWriteTurnNow(std::unique_lock<std::mutex> &writing);
    // One send that never waits: the bytes the socket took (0 when it is full), or the error.
    struct SentNow {
        size_t bytes = 0;
        std::optional<foundation::Error> error;
    };
    SentNow sendNow(const std::uint8_t *bytes, size_t size);

    int fd_ = -1;
    bool fdClosed_ = false;  // guarded by mutex_
    foundation::DispatchQueue readQueue_;
    foundation::DispatchQueue writeQueue_;
    mutable std::mutex mutex_;

    // Held while bytes go out, by the write queue and by a write made on another thread, and
    // by the shutdown and close that must follow them. Taken before mutex_.
    std::mutex writeMutex_;
    // Writes handed to the write queue and not yet sent (guarded by mutex_).
    size_t queuedWrites_ = 0;
    // The last read took what was there and then found the socket empty (guarded by mutex_).
    bool socketEmptied_ = false;
    // A datagram flow's read found the other end gone: shutting it down would tell no one
    // (guarded by mutex_).
    bool peerEnded_ = false;

private:
    // Runs block as a block of queue: on the calling thread when the reads never block and the
    // queue is idle (or this thread runs it with nothing queued behind), else through the queue.
    void runOnQueue(const foundation::DispatchQueue &queue, foundation::Block block);
    // On the read queue: runs attempt now, else keeps it for the read source.
    void attemptRead(std::function<bool()> attempt);
    // The read source's handler: runs the waiting attempt, or pauses the source when none waits.
    void readableNow();
    void pauseReadSourceLocked();
    void closeIfDone();

    FlowMetadata metaData_;
    bool isTCP_;
    std::atomic<bool> readsNeverBlock_{false};
    bool opened_ = false;
    bool readPending_ = false;
    bool readClosed_ = false;
    bool writeClosed_ = false;
    bool closedWithError_ = false;
    std::optional<Endpoint> localEndpoint_;
    // Made at the first read that has to wait, resumed while a read waits (guarded by mutex_).
    std::optional<foundation::ReadSource> readSource_;
    bool readSourceActive_ = false;
    std::function<bool()> waitingAttempt_;
};

// While one lives on a thread, the open completions of flows whose reads never block, which
// would run at once on that thread, wait until it ends and run there then. A host that offers a
// flow to a provider on the provider's queue holds one around the offer, so that the flow's
// first read and its answer run after the provider's queue is left: the next flow's offer does
// not wait for them.
class FlowWorkAfterOffer {
public:
    FlowWorkAfterOffer();
    ~FlowWorkAfterOffer();
    FlowWorkAfterOffer(const FlowWorkAfterOffer &) = delete;
    FlowWorkAfterOffer &operator=(const FlowWorkAfterOffer &) = delete;
    // Keeps work for the end of the innermost one on this thread; false when there is none.
    static bool keep(foundation::Block work);

private:
    FlowWorkAfterOffer *outer_;
    std::vector<foundation::Block> work_;
};

// While one lives on a thread, the UDP flow made there on its descriptor takes its datagrams,
// each with the endpoint it was sent to, as read already: its first reads hand them out before
// the socket is asked. A host that has a client's first datagrams in hand holds one around the
// offer instead of sending them through the socket pair for the provider to receive again.
class FlowFirstDatagrams {
public:
    FlowFirstDatagrams(int fd, std::vector<foundation::Data> datagrams, std::vector<Endpoint> endpoints);
    ~FlowFirstDatagrams();
    FlowFirstDatagrams(const FlowFirstDatagrams &) = delete;
    FlowFirstDatagrams &operator=(const FlowFirstDatagrams &) = delete;
    // Whether a flow took them (a flow on another descriptor, or none, leaves them).
    bool taken() const { return taken_; }
    // The datagrams for a flow made on fd on this thread, once; both empty when none wait.
    static std::pair<std::vector<foundation::Data>, std::vector<Endpoint>> take(int fd);

private:
    FlowFirstDatagrams *outer_;
    int fd_;
    std::vector<foundation::Data> datagrams_;
    std::vector<Endpoint> endpoints_;
    bool taken_ = false;
};

class AppProxyTCPFlow final : public AppProxyFlow {
public:
    // A flow on fd (a connected stream socket, which the flow then owns) to remoteEndpoint.
    static std::shared_ptr<AppProxyTCPFlow> make(int fd, Endpoint remoteEndpoint, FlowMetadata metaData);

    // Where the source application wanted to connect.
    const Endpoint &remoteEndpoint() const { return remoteEndpoint_; }
    // Reads what the source sent; empty data without an error means the end of the stream.
    // One read at a time (a second one fails with kAppProxyFlowErrorReadAlreadyPending).
    void readData(std::function<void(foundation::Data, std::optional<foundation::Error>)> completion);
    // Writes data to the source; the completion runs once it has been handed to the socket.
    void writeData(foundation::Data data, FlowCompletion completion);
    // Writes data on the calling thread as far as the socket takes it without waiting, unless
    // earlier writes are still queued. The outcome when it went out whole here (nullopt inside:
    // written; an error: not written, as always once the write side is closed), and completion
    // is not called. Otherwise nothing: the rest goes out on the write queue behind the writes
    // queued there, and completion runs then. For bytes made on a thread that must not wait for
    // the source to read.
    std::optional<std::optional<foundation::Error>> writeDataNow(foundation::Data data, FlowCompletion completion);

private:
    AppProxyTCPFlow(int fd, Endpoint remote, FlowMetadata metaData);
    Endpoint remoteEndpoint_;
};

class AppProxyUDPFlow final : public AppProxyFlow {
public:
    // A flow on fd (one end of a datagram or sequenced-packet socket pair, which the flow owns).
    static std::shared_ptr<AppProxyUDPFlow> make(int fd, FlowMetadata metaData);

    using ReadCompletion = std::function<void(std::vector<foundation::Data> datagrams, std::vector<Endpoint> remoteEndpoints,
                                              std::optional<foundation::Error> error)>;
    // Reads the datagrams waiting (at least one), each with the endpoint it was sent to. No
    // datagrams and no error means the flow has ended.
    void readDatagrams(ReadCompletion completion);
    // Sends datagrams to the source, each as coming from the endpoint at the same index.
    void writeDatagrams(std::vector<foundation::Data> datagrams, std::vector<Endpoint> sentBy, FlowCompletion completion);
    // The same, sent on the calling thread when no earlier write is still queued, without ever
    // waiting for room: the completion then runs before this returns (as it always does, with
    // the error, once the write side is closed). Datagrams that find earlier writes queued, or
    // the socket full, go out on the write queue after them, and the completion runs there.
    // For an answer made on a thread that must not wait (the thread that read its query, or one
    // that serves many flows).
    void writeDatagramsNow(std::vector<foundation::Data> datagrams, std::vector<Endpoint> sentBy, FlowCompletion completion);

private:
    AppProxyUDPFlow(int fd, FlowMetadata metaData);
    // Taken from the FlowFirstDatagrams of the thread that made the flow, until read (guarded
    // by mutex_).
    std::vector<foundation::Data> firstDatagrams_;
    std::vector<Endpoint> firstEndpoints_;
    std::optional<foundation::Error> sendDatagrams(const std::vector<foundation::Data> &datagrams,
                                                   const std::vector<Endpoint> &sentBy);
};

// Host side of a UDP flow's socket: one datagram with its endpoint as one message.
foundation::Data encodeDatagramFrame(const foundation::Data &payload, const Endpoint &endpoint);
// Splits a message into payload and endpoint; nullopt when it is malformed.
std::optional<std::pair<foundation::Data, Endpoint>> decodeDatagramFrame(const std::uint8_t *bytes, size_t size);
// The largest UDP payload a flow carries.
inline constexpr size_t kMaxDatagramSize = 65507;

}  // namespace netext

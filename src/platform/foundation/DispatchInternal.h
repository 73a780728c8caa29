#pragma once
// Implementation detail of the dispatch runtime (not for code outside src/platform): the queue
// object behind a DispatchQueue handle, and the worker pool that runs queued blocks.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "platform/foundation/Dispatch.h"

namespace foundation {

struct DispatchQueue::Impl : std::enable_shared_from_this<DispatchQueue::Impl> {
    enum class Kind { Main, Serial, Concurrent, Global };

    // A caller of sync() waiting for its turn; it runs its block on its own thread once granted.
    struct SyncTicket {
        std::mutex m;
        std::condition_variable cv;
        bool granted = false;
    };
    struct Item {
        Block block;
        bool barrier = false;
        std::shared_ptr<SyncTicket> ticket;
    };

    Impl(std::string label, QoS qos, Kind kind) : label(std::move(label)), qos(qos), kind(kind) {}

    const std::string label;
    const QoS qos;
    const Kind kind;

    // Queues item (async, barrier or a sync ticket).
    void submit(Item item);
    // Runs block as a block of this queue on the calling thread (current-queue stack, thread name).
    void runBlock(const Block &block);
    // A serial queue with nothing queued or running: runs block now on the calling thread as the
    // queue's turn (as sync() does) and returns true. False, without running it, otherwise.
    bool tryRunNow(const Block &block);
    // The main queue: takes the next block unless suspended; false when there is none.
    bool takeMain(Block &out);
    size_t queuedCount();
    // True when the calling thread runs a block of this queue (directly or in a nested sync).
    bool onCurrentStack() const;

    // Set for a serial queue whose read sources' handlers never block: when the queue is idle
    // as a descriptor becomes readable, the handler runs on the thread that watches descriptors,
    // as a block of the queue (tryRunNow), instead of waiting for a worker to wake. A busy queue
    // gets it as usual.
    std::atomic<bool> readsOnWatchThread{false};

    std::mutex m;
    std::deque<Item> items;
    int suspendCount = 0;
    size_t running = 0;
    bool barrierRunning = false;

    // With m held: starts queued items while the queue's width and barriers allow.
    void pump(std::unique_lock<std::mutex> &lk);
    // A serial queue's turn on a worker: runs its blocks in order until it is empty or
    // suspended, or a sync caller's turn comes up.
    void drainSerial();
    // A block (or granted sync) of this queue finished.
    void finished(bool barrier);
};

namespace detail {

// An overcommitting pool: a task never waits for a busy worker; when every worker is busy a
// new thread starts. Idle workers exit after a few seconds.
class WorkerPool {
public:
    static WorkerPool &shared();
    void submit(Block task);
    // Threads alive now (for tests and diagnostics).
    size_t threadCount();

private:
    WorkerPool() = default;
    void workerMain();

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Block> tasks_;
    size_t idle_ = 0;
    size_t threads_ = 0;
};

// Names the calling thread (truncated to the 15 bytes Linux keeps, on a character boundary).
void setThreadName(const std::string &name);

}  // namespace detail
}  // namespace foundation

#pragma once
// Dispatch queues, groups, semaphores and sources. Handles are cheap to copy and share one
// underlying object. Global queues grow on demand: a blocked worker never starves the others.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>

#include "platform/foundation/Lifetime.h"

namespace foundation {

enum class QoS { Background, Utility, Default, UserInitiated, UserInteractive };

using Block = std::function<void()>;

class DispatchQueue {
public:
    // The main queue, drained by RunLoop::main() on the main thread (in every run-loop mode).
    static DispatchQueue main();
    // A process-wide concurrent queue per quality of service.
    static DispatchQueue global(QoS qos = QoS::Default);
    // A new serial queue; label names its threads in logs and debuggers.
    static DispatchQueue serial(std::string label, QoS qos = QoS::Default);
    // A new concurrent queue.
    static DispatchQueue concurrent(std::string label, QoS qos = QoS::Default);

    DispatchQueue() = default;  // a null handle; valid() is false
    bool valid() const { return impl_ != nullptr; }
    const std::string &label() const FOUNDATION_LIFETIMEBOUND;
    bool isMain() const;

    void async(Block block) const;
    // Runs block on the queue and waits for it. Called from a block already running on this
    // (serial) queue it would deadlock: it then logs the mistake to standard error, does not
    // run the block and returns false.
    bool sync(const Block &block) const;
    // Runs block after seconds on the process clock.
    void asyncAfter(double seconds, Block block) const;
    // Runs block once all blocks submitted before it have finished (concurrent queues too).
    void asyncBarrier(Block block) const;
    // True when the calling code runs in a block of this queue (or of the main queue on the main thread).
    bool isCurrent() const;
    void suspend() const;
    void resume() const;

    bool operator==(const DispatchQueue &o) const { return impl_ == o.impl_; }
    struct Impl;
    explicit DispatchQueue(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    const std::shared_ptr<Impl> &impl() const { return impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

// True on the process's main thread.
bool isMainThread();
// Runs block now when on the main thread, else asynchronously on the main queue.
void runOnMain(Block block);

class DispatchGroup {
public:
    DispatchGroup();
    void enter() const;
    void leave() const;
    // async on queue, counted by the group.
    void async(const DispatchQueue &queue, Block block) const;
    // Calls block on queue once the group is empty (at once if it is already).
    void notify(const DispatchQueue &queue, Block block) const;
    // Waits until the group is empty; false when timeoutSeconds passed first (<0: forever).
    // The time-out is measured on the process clock.
    bool wait(double timeoutSeconds = -1) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

class DispatchSemaphore {
public:
    explicit DispatchSemaphore(long value = 0);
    // Returns true when it woke a waiter.
    bool signal() const;
    // false on time-out (timeoutSeconds on the process clock; <0 waits forever).
    bool wait(double timeoutSeconds = -1) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// Runs block exactly once per flag, even when called from many threads at once.
struct OnceFlag {
    std::once_flag flag;
};
void dispatchOnce(OnceFlag &flag, const Block &block);

// Sources (TimerSource, ReadSource, ProcessExitSource) run one event handler at a time, even on
// a concurrent queue. Copies of a handle share one source; when the last handle is destroyed the
// source is cancelled (its cancel handler still runs), so keep a handle for as long as events
// are wanted. A cancel handler runs after the last event handler has returned.

// A timer on a queue. Deadlines are on the process clock; leeway lets the timer fire late
// by up to that many seconds (it never fires early). Every occurrence that falls due calls the
// handler once; occurrences that fall due while suspended are delivered on resume.
class TimerSource {
public:
    explicit TimerSource(DispatchQueue queue);
    // First fire after startAfter seconds, then every interval seconds (interval <= 0: once).
    void schedule(double startAfter, double interval, double leeway = 0) const;
    void setEventHandler(Block handler) const;
    void setCancelHandler(Block handler) const;
    // Sources start suspended; resume once to activate.
    void resume() const;
    void suspend() const;
    // No handler runs after cancel returns, except one already running.
    void cancel() const;
    bool isCancelled() const;

    struct Impl;
private:
    std::shared_ptr<Impl> impl_;
};

// Calls its handler on queue whenever fd is readable (level-triggered) until cancelled.
// The descriptor stays owned by the caller; close it in the cancel handler. A regular file
// counts as always readable.
class ReadSource {
public:
    ReadSource(int fd, DispatchQueue queue);
    void setEventHandler(Block handler) const;
    void setCancelHandler(Block handler) const;
    void resume() const;
    // Holds the handler until the matching resume; the descriptor stays registered, so a reader
    // that pauses between reads keeps one source instead of making a new one per read.
    void suspend() const;
    void cancel() const;
    bool isCancelled() const;
    int fd() const;
    // The errno of a descriptor that could not be watched (known once resume returns; its
    // handler then never fires), 0 while it is watched.
    int watchError() const;

    struct Impl;
private:
    std::shared_ptr<Impl> impl_;
};

// Calls its handler on queue once the process pid has exited (pidfd); at once when pid no
// longer exists. Does not reap the child.
class ProcessExitSource {
public:
    ProcessExitSource(pid_t pid, DispatchQueue queue);
    void setEventHandler(Block handler) const;
    void resume() const;
    void cancel() const;
    bool isCancelled() const;

    struct Impl;
private:
    std::shared_ptr<Impl> impl_;
};

// A queue of operations with a maximum concurrency; operations can be cancelled before they start.
class OperationQueue {
public:
    explicit OperationQueue(std::string name, int maxConcurrentOperationCount = -1, QoS qos = QoS::Default);
    ~OperationQueue();
    OperationQueue(const OperationQueue &) = delete;
    OperationQueue &operator=(const OperationQueue &) = delete;

    // A token an operation can poll to see whether it was cancelled.
    class Operation {
    public:
        bool isCancelled() const;
        bool isFinished() const;
        void cancel();
        struct State;
        explicit Operation(std::shared_ptr<State> s) : s_(std::move(s)) {}
    private:
        std::shared_ptr<State> s_;
    };

    Operation addOperation(std::function<void(const Operation &)> work);
    Operation addOperation(Block work);
    void setMaxConcurrentOperationCount(int n);
    int maxConcurrentOperationCount() const;
    // Operations queued or running.
    size_t operationCount() const;
    // Marks every queued and running operation cancelled; queued ones never start.
    void cancelAllOperations();
    void waitUntilAllOperationsAreFinished();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace foundation

/*
 * Runs blocks of work on a concurrent dispatch queue, started in order of arrival and limited to a
 * maximum number at once. Adding an operation appends its shared state to the waiting list; pump
 * moves it to the active list and hands it to the runner, and run calls the work and pumps again
 * for the next one. One mutex guards both lists, the limit and the running count, while the
 * cancelled and finished flags are atomic so that tokens read them without it.
 */
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <vector>

#include "platform/foundation/Dispatch.h"

namespace foundation {


struct OperationQueue::Operation::State {
    std::function<void(const Operation &)> work;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> finished{false};
    // Weak, since the queue's lists own this state and a strong pointer back would form a cycle.
    std::weak_ptr<OperationQueue::Impl> queue;
};

struct OperationQueue::Impl : std::enable_shared_from_this<OperationQueue::Impl> {
    Impl(std::string name, int max, QoS qos) : max(max), runner(DispatchQueue::concurrent(std::move(name), qos)) {}

    std::mutex m;
    std::condition_variable cv;
    int max;
    DispatchQueue runner;  // concurrent; names the threads after the operation queue
    std::deque<std::shared_ptr<Operation::State>> queued;
    std::vector<std::shared_ptr<Operation::State>> active;  // started, not finished
    size_t running = 0;

    // With m held: starts queued operations while below the maximum.
    void pump() {
        // A negative max means no limit and 0 starts nothing. With max 2, one running and three
        // queued, one more starts and two stay queued.
        while (!queued.empty() && (max < 0 || running < static_cast<size_t>(max))) {
            auto op = std::move(queued.front());
            queued.pop_front();
            ++running;
            active.push_back(op);
            runner.async([self = shared_from_this(), op] { self->run(op); });
        }
    }

    void run(const std::shared_ptr<Operation::State> &op) {
        // An operation cancelled after pump took it but before this point skips its work, yet
        // still passes through the accounting below.
        if (!op->cancelled.load()) op->work(Operation(op));
        std::function<void(const Operation &)> done = std::move(op->work);
        done = nullptr;  // release what the operation captured before it counts as finished
        op->finished.store(true);
        std::lock_guard lk(m);
        --running;
        active.erase(std::find(active.begin(), active.end(), op));
        pump();
        cv.notify_all();
    }

    // Removes a cancelled operation that has not started; it never will.
    void dropQueued(const Operation::State *op) {
        // Declared outside the locked block so that the captures are destroyed after m is
        // released; a destructor that calls back into the queue would otherwise deadlock.
        std::shared_ptr<Operation::State> removed;
        {
            std::lock_guard lk(m);
            auto it = std::find_if(queued.begin(), queued.end(), [op](const auto &q) { return q.get() == op; });
            if (it == queued.end()) return;
            removed = std::move(*it);
            queued.erase(it);
            removed->finished.store(true);
            cv.notify_all();
        }
        removed->work = nullptr;
    }
};

bool OperationQueue::Operation::isCancelled() const { return s_ && s_->cancelled.load(); }

bool OperationQueue::Operation::isFinished() const { return s_ && s_->finished.load(); }

void OperationQueue::Operation::cancel() {
    // The exchange lets just the first cancel go on. Work already running is not interrupted; it
    // has to check isCancelled itself.
    if (!s_ || s_->cancelled.exchange(true)) return;
    if (auto queue = s_->queue.lock()) queue->dropQueued(s_.get());
}

OperationQueue::OperationQueue(std::string name, int maxConcurrentOperationCount, QoS qos)
    : impl_(std::make_shared<Impl>(std::move(name), maxConcurrentOperationCount, qos)) {}

// Operations already added still run (each holds the queue's state), as with a released queue.
OperationQueue::~OperationQueue() = default;

OperationQueue::Operation OperationQueue::addOperation(std::function<void(const Operation &)> work) {
    auto state = std::make_shared<Operation::State>();
    state->work = std::move(work);
    state->queue = impl_;
    std::lock_guard lk(impl_->m);
    impl_->queued.push_back(state);
    impl_->pump();
    return Operation(state);
}

OperationQueue::Operation OperationQueue::addOperation(Block work) {
    return addOperation([work = std::move(work)](const Operation &) { work(); });
}

// Raising the limit starts waiting operations at once. Lowering it stops none: new ones wait until
// running falls below n.
void OperationQueue::setMaxConcurrentOperationCount(int n) {
    std::lock_guard lk(impl_->m);
    impl_->max = n;
    impl_->pump();
}

int OperationQueue::maxConcurrentOperationCount() const {
    std::lock_guard lk(impl_->m);
    return impl_->max;
}

size_t OperationQueue::operationCount() const {
    std::lock_guard lk(impl_->m);
    return impl_->queued.size() + impl_->running;
}

void OperationQueue::cancelAllOperations() {
    std::deque<std::shared_ptr<Operation::State>> dropped;
    {
        std::lock_guard lk(impl_->m);
        dropped.swap(impl_->queued);
        for (auto &op : dropped) {
            op->cancelled.store(true);
            op->finished.store(true);
        }
        // Running operations see the flag through their Operation token.
        for (auto &op : impl_->active) op->cancelled.store(true);
        impl_->cv.notify_all();
    }
    for (auto &op : dropped) op->work = nullptr;  // never starts: release what it captured
}

// Must not be called from an operation of this queue, which counts in running until its work
// returns.
void OperationQueue::waitUntilAllOperationsAreFinished() {
    std::unique_lock lk(impl_->m);
    impl_->cv.wait(lk, [this] { return impl_->queued.empty() && impl_->running == 0; });
}

}  // namespace foundation

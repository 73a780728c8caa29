/*
 * Implements the queue handles, their worker pool, groups, semaphores and run-once. An async block
 * goes through submit() into the queue's list, pump() starts it when width, barriers and
 * suspension allow, and a pool worker runs it through runBlock(). Global queues hand blocks
 * straight to the pool, and main-queue blocks wait in the list for takeMain(). sync() runs the
 * block on the caller's thread, except that a main-queue sync from another thread waits for the
 * main queue to run it. A turn taken by raising running must be given back through finished() or
 * the end of drainSerial(), which pump again; otherwise the queue stalls.
 */
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/foundation/Clock.h"
#include "platform/foundation/DispatchInternal.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/ThreadName.h"
#include "platform/foundation/TimerEngine.h"

namespace foundation {

namespace {

// Queues whose blocks the calling thread is running, innermost last. A sync onto another queue
// pushes that queue, so both count as current inside it.
thread_local std::vector<const DispatchQueue::Impl *> t_queueStack;
// Pool workers rename themselves after the queue whose block they run.
thread_local bool t_isWorker = false;
// Last name passed to setThreadName() on this thread, kept at full length so that a name too long
// for the kernel still compares equal.
thread_local std::string t_threadName;

constexpr auto kWorkerIdleTime = std::chrono::seconds(5);
const char *const kWorkerName = "tg.worker";

// Keeps push and pop paired even when the block throws; a leftover entry would make later sync()
// calls on this thread look nested.
struct StackEntry {
    explicit StackEntry(const DispatchQueue::Impl *q) { t_queueStack.push_back(q); }
    ~StackEntry() { t_queueStack.pop_back(); }
    StackEntry(const StackEntry &) = delete;
    StackEntry &operator=(const StackEntry &) = delete;
};

const char *qosName(QoS qos) {
    switch (qos) {
        case QoS::Background: return "background";
        case QoS::Utility: return "utility";
        case QoS::Default: return "default";
        case QoS::UserInitiated: return "user-initiated";
        case QoS::UserInteractive: return "user-interactive";
    }
    return "default";
}

}  // namespace

// ---- worker pool

namespace detail {

void setThreadName(const std::string &name) {
    if (t_threadName == name) return;
    t_threadName = name;
    setCurrentThreadName(name);
}

WorkerPool &WorkerPool::shared() {
    static WorkerPool *pool = new WorkerPool;  // never destroyed: detached workers use it
    return *pool;
}

void WorkerPool::submit(Block task) {
    std::unique_lock lk(m_);
    tasks_.push_back(std::move(task));
    // Every queued task needs an idle worker of its own; otherwise start one. This is what
    // keeps blocked workers from starving the rest.
    if (tasks_.size() > idle_ || threads_ == 0) {
        // With one idle worker, a first task gives 1 > 1, false, and only wakes it. A second task
        // queued before that worker gets the lock gives 2 > 1 and starts a thread. The new thread
        // blocks on m_ until this call returns, so threads_ is raised before the worker can lower
        // it.
        try {
            std::thread([this] { workerMain(); }).detach();
            ++threads_;
            return;
        } catch (const std::system_error &e) {
            std::fprintf(stderr, "dispatch: cannot start a worker thread (%s); %zu workers\n", e.what(), threads_);
            // Live workers will reach the queued task once they finish their current ones; with no
            // worker at all nothing would, so the caller gets the error.
            if (threads_ == 0) throw;
        }
    }
    cv_.notify_one();
}

size_t WorkerPool::threadCount() {
    std::lock_guard lk(m_);
    return threads_;
}

void WorkerPool::workerMain() {
    t_isWorker = true;
    setThreadName(kWorkerName);
    std::unique_lock lk(m_);
    for (;;) {
        if (tasks_.empty()) {
            ++idle_;
            // The predicate is checked again at the time-out with m_ held, so a task that arrives
            // at that moment is taken. Both counts change under the same lock, so submit() never
            // counts a worker that has decided to exit.
            bool got = cv_.wait_for(lk, kWorkerIdleTime, [this] { return !tasks_.empty(); });
            --idle_;
            if (!got) {
                --threads_;
                return;
            }
        }
        Block task = std::move(tasks_.front());
        tasks_.pop_front();
        // Tasks take queue locks and may submit more tasks, so m_ must not be held while one runs.
        lk.unlock();
        task();
        task = nullptr;  // release what the block captured before sleeping
        // The worker keeps the name of the queue it last served: the next block of the same
        // queue then costs no rename, and a block of another queue renames it on entry.
        lk.lock();
    }
}

}  // namespace detail

// ---- queue object

void DispatchQueue::Impl::submit(Item item) {
    // A global queue has no width or order to enforce, so its blocks skip items and running, and a
    // barrier flag has no effect here. The captured shared pointer keeps the queue alive until the
    // block has run.
    if (kind == Kind::Global && !item.ticket) {
        detail::WorkerPool::shared().submit([self = shared_from_this(), block = std::move(item.block)] {
            self->runBlock(block);
        });
        return;
    }
    std::unique_lock lk(m);
    items.push_back(std::move(item));
    if (kind == Kind::Main) {
        // Nothing is pumped for the main queue: the block stays in items until takeMain() fetches
        // it, which needs this same lock.
        lk.unlock();
        RunLoop::main().wakeUp();
        return;
    }
    pump(lk);
}

void DispatchQueue::Impl::pump(std::unique_lock<std::mutex> &) {
    // Limits how many turns may be out at once: one for a serial queue, no practical limit for a
    // concurrent one.
    const size_t width = kind == Kind::Serial ? 1 : std::numeric_limits<size_t>::max();
    while (suspendCount == 0 && !items.empty() && !barrierRunning) {
        Item &front = items.front();
        bool barrier = front.barrier && kind == Kind::Concurrent;
        // A barrier at the front waits for running to reach 0 and, by staying there, holds back
        // everything queued behind it. With two blocks running, the first finished() leaves
        // running at 1 and stops here again; the second brings it to 0 and the barrier starts. On
        // a serial queue the flag is ignored, since its blocks already run alone.
        if (barrier ? running > 0 : running >= width) break;
        Item item = std::move(front);
        items.pop_front();
        ++running;
        if (barrier) barrierRunning = true;
        if (item.ticket) {
            // The granted caller owns the turn counted above and ends it with finished(). The
            // item's reference keeps the ticket alive until this guard has unlocked, even if the
            // caller has already returned.
            std::lock_guard g(item.ticket->m);
            item.ticket->granted = true;
            item.ticket->cv.notify_one();
            continue;
        }
        if (kind == Kind::Serial) {
            // One worker drains the queue: blocks that arrive while it runs are taken from the
            // queue's own list, without going through the pool again.
            items.push_front(std::move(item));
            // The pool's lock is taken here while the queue's is held. Workers drop the pool's
            // lock before running a task, so the two are never taken in the opposite order.
            detail::WorkerPool::shared().submit([self = shared_from_this()] { self->drainSerial(); });
            break;
        }
        detail::WorkerPool::shared().submit([self = shared_from_this(), block = std::move(item.block), barrier] {
            self->runBlock(block);
            self->finished(barrier);
        });
    }
}

void DispatchQueue::Impl::drainSerial() {
    // Blocks run per turn before the worker goes back to the pool, so that a queue that is
    // never empty does not keep its worker from the pool's other tasks for ever.
    constexpr int kBlocksPerTurn = 64;
    std::unique_lock lk(m);
    for (int n = 0; n < kBlocksPerTurn; ++n) {
        if (suspendCount > 0 || items.empty()) break;
        Item item = std::move(items.front());
        items.pop_front();
        if (item.ticket) {
            // The waiting sync caller takes over the queue's turn and ends it with finished().
            std::lock_guard g(item.ticket->m);
            item.ticket->granted = true;
            item.ticket->cv.notify_one();
            // Returns without lowering running: the count still stands for the turn now held by
            // the sync caller.
            return;
        }
        lk.unlock();
        runBlock(item.block);
        item.block = nullptr;  // release what the block captured outside the queue's lock
        lk.lock();
    }
    // Gives the turn back before pumping, since pump() starts nothing on a serial queue while
    // running is 1. With 100 blocks queued, this turn runs 64, and pump() then sends a new drain
    // to the back of the pool's list for the other 36.
    --running;
    pump(lk);
}

void DispatchQueue::Impl::finished(bool barrier) {
    std::unique_lock lk(m);
    // Lowering the count, clearing the barrier and pumping happen under one lock, so no other
    // caller sees a free turn with startable items still queued.
    --running;
    if (barrier) barrierRunning = false;
    pump(lk);
}

void DispatchQueue::Impl::runBlock(const Block &block) {
    StackEntry entry(this);
    // Only pool workers are renamed; the main thread, sync callers and the descriptor-watching
    // thread keep their own names.
    if (t_isWorker && !label.empty()) detail::setThreadName(label);
    block();
}

bool DispatchQueue::Impl::tryRunNow(const Block &block) {
    {
        std::lock_guard lk(m);
        if (kind != Kind::Serial || suspendCount > 0 || !items.empty() || running > 0) return false;
        // Claims the turn before unlocking, so blocks submitted meanwhile, even by the block
        // itself, queue up behind it until finished() pumps them.
        ++running;
    }
    runBlock(block);
    finished(false);
    return true;
}

bool DispatchQueue::Impl::takeMain(Block &out) {
    std::lock_guard lk(m);
    if (suspendCount > 0 || items.empty()) return false;
    // Only the block is needed: sync() onto the main queue submits an ordinary block, never a
    // ticket.
    out = std::move(items.front().block);
    items.pop_front();
    return true;
}

size_t DispatchQueue::Impl::queuedCount() {
    std::lock_guard lk(m);
    return items.size();
}

bool DispatchQueue::Impl::onCurrentStack() const {
    // Reads only this thread's own stack, so no lock is needed.
    return std::find(t_queueStack.begin(), t_queueStack.end(), this) != t_queueStack.end();
}

// ---- handles

bool isMainThread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

void runOnMain(Block block) {
    if (isMainThread()) block();
    else DispatchQueue::main().async(std::move(block));
}

DispatchQueue DispatchQueue::main() {
    // The shared pointer is never deleted, so the main queue outlives static destruction at exit.
    static auto *impl = new std::shared_ptr<Impl>(std::make_shared<Impl>("main", QoS::UserInteractive, Impl::Kind::Main));
    return DispatchQueue(*impl);
}

DispatchQueue DispatchQueue::global(QoS qos) {
    static auto *queues = [] {
        auto *q = new std::array<std::shared_ptr<Impl>, 5>;
        for (int i = 0; i < 5; ++i) {
            // The loop index becomes the level and the lookup below turns the level back into an
            // index, so the QoS values must be 0 to 4.
            auto level = static_cast<QoS>(i);
            (*q)[i] = std::make_shared<Impl>(std::string("global.") + qosName(level), level, Impl::Kind::Global);
        }
        return q;
    }();
    return DispatchQueue((*queues)[static_cast<int>(qos)]);
}

DispatchQueue DispatchQueue::serial(std::string label, QoS qos) {
    return DispatchQueue(std::make_shared<Impl>(std::move(label), qos, Impl::Kind::Serial));
}

DispatchQueue DispatchQueue::concurrent(std::string label, QoS qos) {
    return DispatchQueue(std::make_shared<Impl>(std::move(label), qos, Impl::Kind::Concurrent));
}

const std::string &DispatchQueue::label() const {
    static const std::string none;
    return impl_ ? impl_->label : none;
}

bool DispatchQueue::isMain() const { return impl_ && impl_->kind == Impl::Kind::Main; }

void DispatchQueue::async(Block block) const {
    if (!impl_ || !block) return;
    impl_->submit(Impl::Item{std::move(block), false, nullptr});
}

void DispatchQueue::asyncBarrier(Block block) const {
    if (!impl_ || !block) return;
    impl_->submit(Impl::Item{std::move(block), true, nullptr});
}

bool DispatchQueue::sync(const Block &block) const {
    if (!impl_) return false;
    Impl &q = *impl_;
    switch (q.kind) {
        case Impl::Kind::Global:
            q.runBlock(block);
            return true;
        case Impl::Kind::Main: {
            if (isMainThread()) {
                q.runBlock(block);
                return true;
            }
            // Shared with the submitted block, because the main thread still has to unlock the
            // mutex after the waiting caller may have woken and returned.
            struct Done {
                std::mutex m;
                std::condition_variable cv;
                bool done = false;
            };
            auto done = std::make_shared<Done>();
            // Capturing the caller's block by reference works because this function does not
            // return until the block has run.
            q.submit(Impl::Item{[&block, done] {
                                    block();
                                    std::lock_guard g(done->m);
                                    done->done = true;
                                    done->cv.notify_all();
                                },
                                false, nullptr});
            std::unique_lock lk(done->m);
            done->cv.wait(lk, [&] { return done->done; });
            return true;
        }
        case Impl::Kind::Serial:
        case Impl::Kind::Concurrent:
            break;
    }
    // Looks at the whole stack, not just the innermost queue: a block on A that syncs onto B and
    // from there back onto A is refused too, as A's turn cannot end until the outer block returns.
    if (q.kind == Impl::Kind::Serial && q.onCurrentStack()) {
        std::fprintf(stderr,
                     "dispatch: sync onto serial queue \"%s\" from a block already running on it would "
                     "deadlock; the block was not run\n",
                     q.label.c_str());
        return false;
    }
    // The caller's turn on the queue is granted in queue order; it then runs the block on its own
    // thread while holding the queue, as dispatch does.
    {
        std::unique_lock lk(q.m);
        // An empty list is required even on a concurrent queue, so that a sync cannot overtake a
        // waiting barrier or earlier items.
        bool free = q.suspendCount == 0 && q.items.empty() && !q.barrierRunning &&
                    (q.kind == Impl::Kind::Concurrent || q.running == 0);
        if (free) {
            ++q.running;
        } else {
            auto ticket = std::make_shared<Impl::SyncTicket>();
            // No pump is needed after queuing: the queue is suspended, or a turn is out, and
            // resume() or the end of that turn pumps it.
            q.items.push_back(Impl::Item{nullptr, false, ticket});
            lk.unlock();
            std::unique_lock tl(ticket->m);
            ticket->cv.wait(tl, [&] { return ticket->granted; });
        }
    }
    q.runBlock(block);
    q.finished(false);
    return true;
}

void DispatchQueue::asyncAfter(double seconds, Block block) const {
    if (!impl_ || !block) return;
    // Written as a negation so that NaN, like zero and negative delays, queues the block at once.
    if (!(seconds > 0)) {
        async(std::move(block));
        return;
    }
    detail::TimerEngine::shared().schedule(Clock::current().uptime() + seconds,
                                           [impl = impl_, block = std::move(block)](double) mutable {
                                               // The block can be moved out because the entry runs
                                               // once: the negative result asks for no further
                                               // deadline. The captured impl keeps the queue alive
                                               // until then.
                                               DispatchQueue(impl).async(std::move(block));
                                               return -1.0;
                                           });
}

bool DispatchQueue::isCurrent() const {
    if (!impl_) return false;
    // The main thread counts as being on the main queue even outside any of its blocks.
    if (impl_->kind == Impl::Kind::Main && isMainThread()) return true;
    return impl_->onCurrentStack();
}

void DispatchQueue::suspend() const {
    if (!impl_ || impl_->kind == Impl::Kind::Global) return;
    std::lock_guard lk(impl_->m);
    // Blocks already running carry on; pump(), drainSerial() and takeMain() check the count before
    // starting another.
    ++impl_->suspendCount;
}

void DispatchQueue::resume() const {
    if (!impl_ || impl_->kind == Impl::Kind::Global) return;
    std::unique_lock lk(impl_->m);
    if (impl_->suspendCount == 0) {
        std::fprintf(stderr, "dispatch: resume of queue \"%s\" that is not suspended ignored\n", impl_->label.c_str());
        return;
    }
    // Suspensions nest: after two suspend() calls the first resume() lowers the count from 2 to 1
    // and starts nothing.
    if (--impl_->suspendCount > 0) return;
    if (impl_->kind == Impl::Kind::Main) {
        lk.unlock();
        RunLoop::main().wakeUp();
        return;
    }
    impl_->pump(lk);
}

// ---- groups, semaphores, once

struct DispatchGroup::Impl {
    std::mutex m;
    std::condition_variable cv;
    long count = 0;
    std::vector<std::pair<DispatchQueue, Block>> notifies;
};

DispatchGroup::DispatchGroup() : impl_(std::make_shared<Impl>()) {}

void DispatchGroup::enter() const {
    std::lock_guard lk(impl_->m);
    ++impl_->count;
}

void DispatchGroup::leave() const {
    std::vector<std::pair<DispatchQueue, Block>> ready;
    {
        std::lock_guard lk(impl_->m);
        if (impl_->count == 0) {
            std::fprintf(stderr, "dispatch: DispatchGroup::leave without a matching enter ignored\n");
            return;
        }
        if (--impl_->count > 0) return;
        // Takes the notifications under the lock, so each is delivered once, and queues them after
        // unlocking so that no queue lock is taken inside the group's.
        ready.swap(impl_->notifies);
        impl_->cv.notify_all();
    }
    for (auto &[queue, block] : ready) queue.async(std::move(block));
}

void DispatchGroup::async(const DispatchQueue &queue, Block block) const {
    // Entered before queuing, so a notify() or wait() right after this call cannot find the group
    // empty while the block is still pending.
    enter();
    queue.async([group = *this, block = std::move(block)] {
        block();
        group.leave();
    });
}

void DispatchGroup::notify(const DispatchQueue &queue, Block block) const {
    {
        std::lock_guard lk(impl_->m);
        // Checked under the same lock as the count in leave(), so a notification is either stored
        // before the last leave or queued directly, never missed.
        if (impl_->count > 0) {
            impl_->notifies.emplace_back(queue, std::move(block));
            return;
        }
    }
    queue.async(std::move(block));
}

bool DispatchGroup::wait(double timeoutSeconds) const {
    std::unique_lock lk(impl_->m);
    return detail::timedWait(impl_, lk, impl_->cv, timeoutSeconds, [this] { return impl_->count == 0; });
}

struct DispatchSemaphore::Impl {
    std::mutex m;
    std::condition_variable cv;
    long value = 0;
    long waiters = 0;
};

DispatchSemaphore::DispatchSemaphore(long value) : impl_(std::make_shared<Impl>()) { impl_->value = value; }

bool DispatchSemaphore::signal() const {
    std::lock_guard lk(impl_->m);
    ++impl_->value;
    if (impl_->waiters == 0) return false;
    // All waiters re-check: one whose time-out is firing must not swallow the wake-up.
    impl_->cv.notify_all();
    return true;
}

bool DispatchSemaphore::wait(double timeoutSeconds) const {
    std::unique_lock lk(impl_->m);
    // Counted before any waiting, under the lock signal() takes, so signal() can tell whether
    // anyone needs waking.
    ++impl_->waiters;
    bool got = detail::timedWait(impl_, lk, impl_->cv, timeoutSeconds, [this] { return impl_->value > 0; });
    --impl_->waiters;
    // Takes the unit under the lock. If one signal wakes two waiters, the first lowers value from
    // 1 to 0 and the second finds 0 and goes on waiting.
    if (got) --impl_->value;
    return got;
}

// Concurrent callers block until the running call ends; if the block throws, the flag stays unset
// and a later call runs it again.
void dispatchOnce(OnceFlag &flag, const Block &block) { std::call_once(flag.flag, block); }

}  // namespace foundation

// Timer, read-readiness and process-exit sources.
//
// Lifetime: a source handle owns its source. When the last handle goes away the source is
// cancelled (its cancel handler still runs, so a descriptor closed there is not leaked), which
// keeps an event handler from running after the object that owns it is gone. The queue blocks,
// timer entries and epoll registrations of a source hold its core, never the handle.

#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "platform/foundation/Clock.h"
#include "platform/foundation/DispatchInternal.h"
#include "platform/foundation/TimerEngine.h"

namespace foundation {

namespace {

// One epoll thread for every read and process-exit source. Registrations are one-shot: the
// source re-arms once its handler has run, so a level-triggered descriptor that stays readable
// runs one handler at a time instead of flooding its queue.
class IoEngine {
public:
    static IoEngine &shared() {
        static IoEngine *engine = [] {
            auto *e = new IoEngine;  // never destroyed: its thread runs until exit
            std::thread([e] { e->threadMain(); }).detach();
            return e;
        }();
        return *engine;
    }

    // Registers fd for events; onReady runs on the epoll thread. Returns 0 (errno set) on failure.
    // The descriptor joins the set outside the lock, which the epoll thread takes for every event:
    // it is registered first, so its first event finds it, and nobody can remove it before its id
    // is returned.
    uint64_t add(int fd, uint32_t events, std::function<void()> onReady) {
        uint64_t id;
        {
            std::lock_guard lk(m_);
            id = nextId_++;
            regs_.emplace(id, Registration{fd, events, std::make_shared<std::function<void()>>(std::move(onReady))});
        }
        epoll_event ev{};
        ev.events = events | EPOLLONESHOT;
        ev.data.u64 = id;
        if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0) return id;
        const int saved = errno;
        {
            std::lock_guard lk(m_);
            regs_.erase(id);
        }
        errno = saved;
        return 0;
    }

    void rearm(uint64_t id) {
        std::lock_guard lk(m_);
        auto it = regs_.find(id);
        if (it == regs_.end()) return;
        epoll_event ev{};
        ev.events = it->second.events | EPOLLONESHOT;
        ev.data.u64 = id;
        if (epoll_ctl(epfd_, EPOLL_CTL_MOD, it->second.fd, &ev) != 0)
            std::fprintf(stderr, "dispatch: cannot re-arm descriptor %d: %s\n", it->second.fd, std::strerror(errno));
    }

    // The descriptor leaves the set outside the lock; it is still open (its owner closes it once
    // this returns), so its number is nobody else's yet.
    void remove(uint64_t id) {
        std::shared_ptr<std::function<void()>> dead;  // released outside the lock
        int fd;
        {
            std::lock_guard lk(m_);
            auto it = regs_.find(id);
            if (it == regs_.end()) return;
            fd = it->second.fd;
            dead = std::move(it->second.onReady);
            regs_.erase(it);
        }
        epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    }

private:
    struct Registration {
        int fd;
        uint32_t events;
        std::shared_ptr<std::function<void()>> onReady;  // taken by the epoll thread without a copy
    };

    IoEngine() : epfd_(epoll_create1(EPOLL_CLOEXEC)) {
        if (epfd_ < 0) std::fprintf(stderr, "dispatch: epoll_create1: %s\n", std::strerror(errno));
    }

    void threadMain() {
        detail::setThreadName("tg.io");
        epoll_event events[64];
        for (;;) {
            int n = epoll_wait(epfd_, events, 64, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                std::fprintf(stderr, "dispatch: epoll_wait: %s\n", std::strerror(errno));
                return;
            }
            for (int i = 0; i < n; ++i) {
                std::shared_ptr<std::function<void()>> onReady;
                {
                    std::lock_guard lk(m_);
                    auto it = regs_.find(events[i].data.u64);
                    if (it == regs_.end()) continue;  // removed after the event was collected
                    onReady = it->second.onReady;
                }
                (*onReady)();
            }
        }
    }

    std::mutex m_;
    int epfd_;
    uint64_t nextId_ = 1;
    std::unordered_map<uint64_t, Registration> regs_;
};

// What every source shares: handlers, suspension, cancellation, and delivery of pending events
// to the queue one handler at a time.
class SourceCore : public std::enable_shared_from_this<SourceCore> {
public:
    explicit SourceCore(DispatchQueue queue) : queue_(std::move(queue)) {}
    virtual ~SourceCore() = default;

    void setEventHandler(Block handler) {
        std::lock_guard lk(m_);
        if (!cancelled_) handler_ = std::make_shared<Block>(std::move(handler));
    }
    void setCancelHandler(Block handler) {
        std::lock_guard lk(m_);
        if (!cancelled_) cancelHandler_ = std::make_shared<Block>(std::move(handler));
    }

    void resume() {
        std::unique_lock lk(m_);
        if (suspendCount_ == 0) {
            std::fprintf(stderr, "dispatch: resume of a source that is not suspended ignored\n");
            return;
        }
        if (--suspendCount_ > 0 || cancelled_) return;
        if (!activated_) {
            activated_ = true;
            activate(lk);
        }
        submitIfNeeded(lk);
    }
    void suspend() {
        std::lock_guard lk(m_);
        ++suspendCount_;
    }

    void cancel() {
        std::unique_lock lk(m_);
        if (cancelled_) return;
        cancelled_ = true;
        deactivate(lk);
        handler_.reset();
        if (!inFlight_) scheduleCancelHandler(lk);
    }
    bool isCancelled() {
        std::lock_guard lk(m_);
        return cancelled_;
    }

protected:
    // Counts n events and hands them to the queue unless one handler is already under way.
    void signal(std::unique_lock<std::mutex> &lk, uint64_t n = 1) {
        if (cancelled_) return;
        pending_ += n;
        submitIfNeeded(lk);
    }
    // On the watching thread, with m_ held: counts one event and, when the queue lets its read
    // handlers run on this thread and is idle, runs the handler right here; otherwise hands it
    // to the queue.
    void signalOnWatchThread(std::unique_lock<std::mutex> &lk) {
        if (cancelled_) return;
        ++pending_;
        if (!inFlight_ && suspendCount_ == 0 && queue_.impl() && queue_.impl()->readsOnWatchThread.load(std::memory_order_relaxed)) {
            inFlight_ = true;
            auto self = shared_from_this();
            lk.unlock();
            bool ran = queue_.impl()->tryRunNow([&self] { self->deliver(); });
            lk.lock();
            if (ran) return;
            // The queue is busy: its turn comes through the queue as usual.
            inFlight_ = false;
            if (cancelled_) {
                scheduleCancelHandler(lk);
                return;
            }
        }
        submitIfNeeded(lk);
    }
    // With m_ held: start watching (first resume) and stop watching (cancel).
    virtual void activate(std::unique_lock<std::mutex> &) {}
    virtual void deactivate(std::unique_lock<std::mutex> &) {}
    // With m_ held, after a delivery ended and the source is still live.
    virtual void delivered(std::unique_lock<std::mutex> &) {}

    std::mutex m_;
    DispatchQueue queue_;
    bool cancelled_ = false;

private:
    void submitIfNeeded(std::unique_lock<std::mutex> &) {
        if (inFlight_ || cancelled_ || suspendCount_ > 0 || pending_ == 0) return;
        inFlight_ = true;
        queue_.async([self = shared_from_this()] { self->deliver(); });
    }

    // Runs on the queue: one handler call per pending event, while the source stays live.
    void deliver() {
        std::unique_lock lk(m_);
        while (!cancelled_ && suspendCount_ == 0 && pending_ > 0) {
            --pending_;
            auto handler = handler_;
            lk.unlock();
            if (handler && *handler) (*handler)();
            lk.lock();
        }
        inFlight_ = false;
        if (cancelled_) {
            if (!cancelHandlerScheduled_) scheduleCancelHandler(lk);
            return;
        }
        delivered(lk);
        submitIfNeeded(lk);
    }

    void scheduleCancelHandler(std::unique_lock<std::mutex> &) {
        if (cancelHandlerScheduled_) return;
        cancelHandlerScheduled_ = true;
        auto handler = std::move(cancelHandler_);
        cancelHandler_.reset();
        if (handler && *handler) queue_.async([handler] { (*handler)(); });
    }

    std::shared_ptr<Block> handler_;
    std::shared_ptr<Block> cancelHandler_;
    int suspendCount_ = 1;  // sources start suspended
    bool activated_ = false;
    bool inFlight_ = false;
    bool cancelHandlerScheduled_ = false;
    uint64_t pending_ = 0;
};

class TimerCore final : public SourceCore {
public:
    using SourceCore::SourceCore;

    void schedule(double startAfter, double interval, double leeway) {
        std::unique_lock lk(m_);
        if (cancelled_) return;
        auto &engine = detail::TimerEngine::shared();
        engine.cancel(entry_);
        uint64_t generation = ++generation_;
        interval_ = interval;
        leeway_ = leeway;
        std::weak_ptr<TimerCore> weak = std::static_pointer_cast<TimerCore>(shared_from_this());
        // Deadlines fire no earlier than due; the leeway only permits lateness, so firing on
        // time always honours it.
        entry_ = engine.schedule(Clock::current().uptime() + std::max(0.0, startAfter),
                                 [weak, generation](double deadline) {
                                     auto self = weak.lock();
                                     return self ? self->fired(generation, deadline) : -1.0;
                                 });
    }

private:
    double fired(uint64_t generation, double deadline) {
        std::unique_lock lk(m_);
        if (cancelled_ || generation != generation_) return -1;
        signal(lk);
        return interval_ > 0 ? deadline + interval_ : -1.0;
    }

    void deactivate(std::unique_lock<std::mutex> &) override { detail::TimerEngine::shared().cancel(entry_); }

    uint64_t entry_ = 0;
    uint64_t generation_ = 0;
    double interval_ = 0;
    double leeway_ = 0;
};

class ReadCore final : public SourceCore {
public:
    ReadCore(int fd, DispatchQueue queue) : SourceCore(std::move(queue)), fd_(fd) {}
    int fd() const { return fd_; }
    int watchError() {
        std::lock_guard lk(m_);
        return watchError_;
    }

private:
    void activate(std::unique_lock<std::mutex> &lk) override {
        std::weak_ptr<ReadCore> weak = std::static_pointer_cast<ReadCore>(shared_from_this());
        reg_ = IoEngine::shared().add(fd_, EPOLLIN | EPOLLRDHUP, [weak] {
            if (auto self = weak.lock()) self->ready();
        });
        if (reg_ != 0) return;
        if (errno == EPERM) {
            // Regular files cannot be polled and are always readable.
            alwaysReadable_ = true;
            signal(lk);
            return;
        }
        watchError_ = errno != 0 ? errno : EINVAL;
        std::fprintf(stderr, "dispatch: cannot watch descriptor %d: %s\n", fd_, std::strerror(watchError_));
    }
    void deactivate(std::unique_lock<std::mutex> &) override {
        if (reg_ != 0) IoEngine::shared().remove(reg_);
        reg_ = 0;
    }
    void delivered(std::unique_lock<std::mutex> &lk) override {
        if (alwaysReadable_) signal(lk);
        else if (reg_ != 0) IoEngine::shared().rearm(reg_);
    }
    void ready() {
        std::unique_lock lk(m_);
        signalOnWatchThread(lk);
    }

    const int fd_;
    uint64_t reg_ = 0;
    bool alwaysReadable_ = false;
    int watchError_ = 0;
};

class ExitCore final : public SourceCore {
public:
    ExitCore(pid_t pid, DispatchQueue queue) : SourceCore(std::move(queue)), pid_(pid) {}
    ~ExitCore() override {
        if (pidfd_ >= 0) close(pidfd_);
    }

private:
    void activate(std::unique_lock<std::mutex> &lk) override {
        pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        if (pidfd_ < 0) {
            // No such process: it has exited (and was reaped) already.
            if (errno == ESRCH) signal(lk);
            else std::fprintf(stderr, "dispatch: pidfd_open(%d): %s\n", static_cast<int>(pid_), std::strerror(errno));
            return;
        }
        std::weak_ptr<ExitCore> weak = std::static_pointer_cast<ExitCore>(shared_from_this());
        reg_ = IoEngine::shared().add(pidfd_, EPOLLIN, [weak] {
            if (auto self = weak.lock()) self->exited();
        });
        if (reg_ == 0) std::fprintf(stderr, "dispatch: cannot watch pidfd: %s\n", std::strerror(errno));
    }
    void deactivate(std::unique_lock<std::mutex> &) override { release(); }
    void delivered(std::unique_lock<std::mutex> &) override { release(); }  // a process exits once
    void exited() {
        std::unique_lock lk(m_);
        if (fired_) return;
        fired_ = true;
        signal(lk);
    }
    void release() {
        if (reg_ != 0) IoEngine::shared().remove(reg_);
        reg_ = 0;
        if (pidfd_ >= 0) close(pidfd_);
        pidfd_ = -1;
    }

    const pid_t pid_;
    int pidfd_ = -1;
    uint64_t reg_ = 0;
    bool fired_ = false;
};

}  // namespace

// The handles' Impl owns the core and cancels it when the last handle goes away.
struct TimerSource::Impl {
    explicit Impl(std::shared_ptr<TimerCore> c) : core(std::move(c)) {}
    Impl(const Impl &) = delete;
    Impl &operator=(const Impl &) = delete;
    ~Impl() { core->cancel(); }
    const std::shared_ptr<TimerCore> core;
};

TimerSource::TimerSource(DispatchQueue queue)
    : impl_(std::make_shared<Impl>(std::make_shared<TimerCore>(std::move(queue)))) {}
void TimerSource::schedule(double startAfter, double interval, double leeway) const {
    impl_->core->schedule(startAfter, interval, leeway);
}
void TimerSource::setEventHandler(Block handler) const { impl_->core->setEventHandler(std::move(handler)); }
void TimerSource::setCancelHandler(Block handler) const { impl_->core->setCancelHandler(std::move(handler)); }
void TimerSource::resume() const { impl_->core->resume(); }
void TimerSource::suspend() const { impl_->core->suspend(); }
void TimerSource::cancel() const { impl_->core->cancel(); }
bool TimerSource::isCancelled() const { return impl_->core->isCancelled(); }

struct ReadSource::Impl {
    explicit Impl(std::shared_ptr<ReadCore> c) : core(std::move(c)) {}
    Impl(const Impl &) = delete;
    Impl &operator=(const Impl &) = delete;
    ~Impl() { core->cancel(); }
    const std::shared_ptr<ReadCore> core;
};

ReadSource::ReadSource(int fd, DispatchQueue queue)
    : impl_(std::make_shared<Impl>(std::make_shared<ReadCore>(fd, std::move(queue)))) {}
void ReadSource::setEventHandler(Block handler) const { impl_->core->setEventHandler(std::move(handler)); }
void ReadSource::setCancelHandler(Block handler) const { impl_->core->setCancelHandler(std::move(handler)); }
void ReadSource::resume() const { impl_->core->resume(); }
void ReadSource::suspend() const { impl_->core->suspend(); }
void ReadSource::cancel() const { impl_->core->cancel(); }
bool ReadSource::isCancelled() const { return impl_->core->isCancelled(); }
int ReadSource::fd() const { return impl_->core->fd(); }
int ReadSource::watchError() const { return impl_->core->watchError(); }

struct ProcessExitSource::Impl {
    explicit Impl(std::shared_ptr<ExitCore> c) : core(std::move(c)) {}
    Impl(const Impl &) = delete;
    Impl &operator=(const Impl &) = delete;
    ~Impl() { core->cancel(); }
    const std::shared_ptr<ExitCore> core;
};

ProcessExitSource::ProcessExitSource(pid_t pid, DispatchQueue queue)
    : impl_(std::make_shared<Impl>(std::make_shared<ExitCore>(pid, std::move(queue)))) {}
void ProcessExitSource::setEventHandler(Block handler) const { impl_->core->setEventHandler(std::move(handler)); }
void ProcessExitSource::resume() const { impl_->core->resume(); }
void ProcessExitSource::cancel() const { impl_->core->cancel(); }
bool ProcessExitSource::isCancelled() const { return impl_->core->isCancelled(); }

}  // namespace foundation

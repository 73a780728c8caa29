#include "platform/foundation/RunLoop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/foundation/Clock.h"
#include "platform/foundation/DispatchInternal.h"
#include "platform/foundation/TimerEngine.h"

namespace foundation {

namespace {
// How often runUntil re-checks its predicate when nothing wakes the loop: tests often wait for
// state that worker threads change without posting to the main queue. No other loop polls.
constexpr auto kPredicatePoll = std::chrono::milliseconds(5);
// Time-outs longer than this (about 30 years) wait for ever: a steady-clock time point that far
// out would overflow.
constexpr double kLongestTimeout = 1e9;
// How long past its time-out a loop that keeps getting work may run before it ends anyway (seconds;
// at least its time-out again).
constexpr double kBusyGrace = 2;
// The shortest interval of a repeating Timer.
constexpr double kMinTimerInterval = 1e-4;
}  // namespace

const std::set<RunLoopMode> &commonModes() {
    static const std::set<RunLoopMode> modes{RunLoopMode::Default, RunLoopMode::EventTracking,
                                             RunLoopMode::ModalPanel};
    return modes;
}

struct Timer::State {
    std::mutex m;
    double interval = 0;
    bool repeats = false;
    std::function<void(Timer &)> fire;
    std::set<RunLoopMode> modes;
    std::atomic<bool> valid{true};
    double tolerance = 0;
    double fireDate = 0;
    uint64_t entry = 0;
    // Bumped by every change of the fire date: occurrences of an earlier schedule, whether still
    // in the engine or already waiting for the loop, are dropped.
    std::atomic<uint64_t> generation{0};
    std::weak_ptr<Timer> self;
};

struct RunLoop::Impl {
    std::mutex m;
    std::condition_variable cv;
    bool wake = false;
    int stopRequests = 0;
    std::vector<RunLoopMode> modes;  // innermost last
    // Occurrences that fell due, in deadline order, waiting for a loop in one of their modes.
    // Only the timers' state is kept here: a timer lives as long as its owner's handle.
    struct Occurrence {
        std::shared_ptr<Timer::State> timer;
        uint64_t generation;
        bool current() const { return timer->valid.load() && timer->generation.load() == generation; }
    };
    std::deque<Occurrence> due;

    void timerFellDue(const std::shared_ptr<Timer::State> &timer, uint64_t generation) {
        std::lock_guard lk(m);
        due.push_back({timer, generation});
        // Only a loop that can fire it is woken; a loop of another mode sleeps on, and the
        // occurrence waits until a loop in one of its modes runs (every loop starts by running
        // what is due).
        if (!modes.empty() && timer->modes.count(modes.back())) {
            wake = true;
            cv.notify_all();
        }
    }

    bool run(RunLoopMode mode, const std::function<bool()> &pred, double timeoutSeconds, bool poll);

    // Runs the main-queue blocks queued now and the due timers of mode. Main thread only.
    bool processOnce(RunLoopMode mode) {
        bool didRun = false;
        auto &mainQueue = *DispatchQueue::main().impl();
        for (size_t n = mainQueue.queuedCount(); n > 0; --n) {
            Block block;
            if (!mainQueue.takeMain(block)) break;
            mainQueue.runBlock(block);
            didRun = true;
        }
        std::vector<Occurrence> ready;
        {
            std::lock_guard lk(m);
            for (auto it = due.begin(); it != due.end();) {
                if (!it->current()) {
                    it = due.erase(it);
                } else if (it->timer->modes.count(mode)) {
                    ready.push_back(std::move(*it));
                    it = due.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto &occurrence : ready) {
            if (!occurrence.current()) continue;
            std::shared_ptr<Timer> timer = occurrence.timer->self.lock();
            if (!timer) continue;
            timer->fire();
            didRun = true;
        }
        return didRun;
    }
};

RunLoop::RunLoop() : impl_(std::make_unique<Impl>()) {}

RunLoop &RunLoop::main() {
    static RunLoop *loop = new RunLoop;  // never destroyed: any thread may wake it until exit
    return *loop;
}

void RunLoop::run() {
    runInMode(RunLoopMode::Default, [this] {
        std::lock_guard lk(impl_->m);
        if (impl_->stopRequests == 0) return false;
        --impl_->stopRequests;
        return true;
    });
}

void RunLoop::stop() {
    std::lock_guard lk(impl_->m);
    ++impl_->stopRequests;
    impl_->wake = true;
    impl_->cv.notify_all();
}

bool RunLoop::runUntil(const std::function<bool()> &pred, double timeoutSeconds) {
    return impl_->run(RunLoopMode::Default, pred, timeoutSeconds, true);
}

bool RunLoop::runInMode(RunLoopMode mode, const std::function<bool()> &pred, double timeoutSeconds) {
    return impl_->run(mode, pred, timeoutSeconds, false);
}

// The loop sleeps until the main queue gets work, a timer of mode falls due (the timer engine
// wakes it), wakeUp() or stop() is called, or the time-out ends; with poll also every
// kPredicatePoll. After anything ran it looks at pred again.
bool RunLoop::Impl::run(RunLoopMode mode, const std::function<bool()> &pred, double timeoutSeconds, bool poll) {
    if (!isMainThread()) {
        std::fprintf(stderr, "RunLoop: the main run loop runs only on the main thread\n");
        return pred();
    }
    using SteadyClock = std::chrono::steady_clock;
    if (std::isnan(timeoutSeconds)) timeoutSeconds = 0;
    const bool forever = timeoutSeconds < 0 || timeoutSeconds > kLongestTimeout;
    const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                   std::chrono::duration<double>(forever ? 0 : timeoutSeconds));
    // Work still coming at the time-out is run until the loop is quiet (a chain of blocks that
    // post the next one finishes), but for at most this much longer: a loop kept busy forever (a
    // window that repaints itself on every turn) still ends.
    const auto busyDeadline = deadline + std::chrono::duration_cast<SteadyClock::duration>(
                                             std::chrono::duration<double>(std::max(kBusyGrace, timeoutSeconds)));
    {
        std::lock_guard lk(m);
        modes.push_back(mode);
    }
    bool satisfied = false;
    for (;;) {
        if (pred()) {
            satisfied = true;
            break;
        }
        {
            std::lock_guard lk(m);
            wake = false;
        }
        bool ran = processOnce(mode);
        auto now = SteadyClock::now();
        if (!forever && now >= (ran ? busyDeadline : deadline)) {
            satisfied = pred();  // the last look, still in mode
            break;
        }
        if (ran) continue;
        std::unique_lock lk(m);
        if (poll) {
            auto until = now + kPredicatePoll;
            if (!forever && deadline < until) until = deadline;
            cv.wait_until(lk, until, [this] { return wake; });
        } else if (forever) {
            cv.wait(lk, [this] { return wake; });
        } else {
            cv.wait_until(lk, deadline, [this] { return wake; });
        }
    }
    {
        std::lock_guard lk(m);
        modes.pop_back();
    }
    return satisfied;
}

bool RunLoop::runOnce() {
    if (!isMainThread()) return false;
    return impl_->processOnce(currentMode());
}

RunLoopMode RunLoop::currentMode() const {
    std::lock_guard lk(impl_->m);
    return impl_->modes.empty() ? RunLoopMode::Default : impl_->modes.back();
}

bool RunLoop::isRunning() const {
    std::lock_guard lk(impl_->m);
    return !impl_->modes.empty();
}

void RunLoop::wakeUp() {
    std::lock_guard lk(impl_->m);
    impl_->wake = true;
    impl_->cv.notify_all();
}

// ---- Timer

std::shared_ptr<Timer> Timer::scheduled(double interval, bool repeats, std::function<void(Timer &)> fire,
                                        std::set<RunLoopMode> modes) {
    auto state = std::make_shared<State>();
    if (std::isnan(interval)) interval = 0;
    state->interval = repeats ? std::max(interval, kMinTimerInterval) : std::max(interval, 0.0);
    state->repeats = repeats;
    state->fire = std::move(fire);
    state->modes = std::move(modes);
    auto timer = std::make_shared<Timer>(state);
    state->self = timer;
    std::lock_guard lk(state->m);
    state->fireDate = Clock::current().uptime() + state->interval;
    scheduleEntry(state);
    return timer;
}

// Puts state's next firing into the timer engine (call with state->m held).
void Timer::scheduleEntry(const std::shared_ptr<State> &state) {
    RunLoop::Impl &loop = *RunLoop::main().impl_;
    std::weak_ptr<State> weak = state;
    const uint64_t generation = state->generation.load();
    state->entry = detail::TimerEngine::shared().schedule(state->fireDate, [weak, &loop, generation](double deadline) {
        auto s = weak.lock();
        if (!s || !s->valid.load()) return -1.0;
        double next = -1;
        {
            std::lock_guard g(s->m);
            // A fire date set meanwhile owns the timer now: this schedule ends here.
            if (s->generation.load() != generation) return -1.0;
            if (s->repeats) next = s->fireDate = deadline + s->interval;
        }
        loop.timerFellDue(s, generation);
        return next;
    });
}

void Timer::setFireDate(double date) {
    if (!s_->valid.load()) return;
    std::lock_guard lk(s_->m);
    detail::TimerEngine::shared().cancel(s_->entry);
    s_->entry = 0;
    ++s_->generation;
    s_->fireDate = date;
    if (date < kDistantFuture) scheduleEntry(s_);
}

Timer::Timer(std::shared_ptr<State> s) : s_(std::move(s)) {}

// Releasing the last handle invalidates the timer, so a handler never outlives its owner.
Timer::~Timer() { invalidate(); }

void Timer::invalidate() {
    if (!s_->valid.exchange(false)) return;
    std::lock_guard lk(s_->m);
    detail::TimerEngine::shared().cancel(s_->entry);
}

bool Timer::isValid() const { return s_->valid.load(); }

void Timer::fire() {
    if (!s_->valid.load()) return;
    auto keepAlive = weak_from_this().lock();
    auto fireState = s_;  // this timer may be released by its own handler
    if (fireState->fire) fireState->fire(*this);
    if (!fireState->repeats) invalidate();
}

double Timer::interval() const { return s_->interval; }

void Timer::setTolerance(double seconds) {
    std::lock_guard lk(s_->m);
    s_->tolerance = seconds < 0 ? 0 : seconds;
}

double Timer::fireDate() const {
    std::lock_guard lk(s_->m);
    return s_->fireDate;
}

}  // namespace foundation

#include "platform/foundation/Clock.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/foundation/TimerEngine.h"

namespace foundation {

namespace {

std::atomic<Clock *> g_installed{nullptr};

SystemClock &systemClock() {
    static SystemClock *clock = new SystemClock;  // never destroyed: threads read it until exit
    return *clock;
}

double readClock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

Clock &Clock::current() {
    Clock *clock = g_installed.load(std::memory_order_acquire);
    return clock ? *clock : systemClock();
}

void Clock::install(std::shared_ptr<Clock> clock) {
    // A thread may still hold the reference current() returned, so a clock once installed
    // stays alive until exit (one small object per test).
    static std::mutex m;
    static auto *retained = new std::vector<std::shared_ptr<Clock>>;
    std::lock_guard lk(m);
    Clock *raw = clock.get();
    if (clock && std::find(retained->begin(), retained->end(), clock) == retained->end())
        retained->push_back(std::move(clock));
    detail::TimerEngine::shared().installClock(
        raw ? raw : static_cast<Clock *>(&systemClock()),
        [raw] { g_installed.store(raw, std::memory_order_release); });
}

// CLOCK_MONOTONIC, like std::chrono::steady_clock, so the timer engine can sleep on either.
double SystemClock::uptime() const { return readClock(CLOCK_MONOTONIC); }

double SystemClock::wallTime() const { return readClock(CLOCK_REALTIME); }

struct ManualClock::State {
    mutable std::mutex m;
    double uptime;
    double wallOffset;  // wall time minus uptime
    std::mutex advancing;  // one advance at a time, so due timers fire in deadline order
};

ManualClock::ManualClock(double uptime, double wallTime) : s_(std::make_shared<State>()) {
    s_->uptime = uptime;
    s_->wallOffset = wallTime - uptime;
}

double ManualClock::uptime() const {
    std::lock_guard lk(s_->m);
    return s_->uptime;
}

double ManualClock::wallTime() const {
    std::lock_guard lk(s_->m);
    return s_->uptime + s_->wallOffset;
}

void ManualClock::advance(double seconds) {
    if (!(seconds >= 0)) {
        std::fprintf(stderr, "ManualClock::advance: a clock does not go backwards (%g s ignored)\n", seconds);
        return;
    }
    std::lock_guard advancing(s_->advancing);
    double target;
    {
        std::lock_guard lk(s_->m);
        target = s_->uptime + seconds;
    }
    auto &engine = detail::TimerEngine::shared();
    if (&Clock::current() == this) {
        // Step the clock to each deadline so a handler reading the clock sees its own due time.
        engine.fireDue(target, [state = s_.get()](double deadline) {
            std::lock_guard lk(state->m);
            state->uptime = std::max(state->uptime, deadline);
        });
    }
    {
        std::lock_guard lk(s_->m);
        s_->uptime = std::max(s_->uptime, target);
    }
    // Entries added meanwhile with a deadline now passed are fired by the engine thread.
    engine.poke();
}

void ManualClock::setWallTime(double secondsSince1970) {
    std::lock_guard lk(s_->m);
    s_->wallOffset = secondsSince1970 - s_->uptime;
}

size_t ManualClock::pendingTimers() const { return detail::TimerEngine::shared().pendingCount(); }

}  // namespace foundation

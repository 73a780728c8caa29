#pragma once
// One source of time for the whole process: the monotonic system uptime and the wall clock.
// Timers, asyncAfter and time-outs read it; tests install a ManualClock and advance it.

#include <cstddef>
#include <memory>

namespace foundation {

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic seconds since an arbitrary start ("system uptime").
    virtual double uptime() const = 0;
    // Seconds since 1970-01-01 UTC.
    virtual double wallTime() const = 0;
    // True for a clock that only moves when a test advances it.
    virtual bool isManual() const { return false; }

    // The clock in force (the system clock unless a test installed another).
    static Clock &current();
    // Installs clock for the whole process; nullptr restores the system clock. Timers and
    // deadlines already scheduled are re-evaluated against the new clock.
    static void install(std::shared_ptr<Clock> clock);
};

// The real clocks: CLOCK_MONOTONIC (CLOCK_BOOTTIME) and CLOCK_REALTIME.
class SystemClock final : public Clock {
public:
    double uptime() const override;
    double wallTime() const override;
};

// A clock that stands still until advanced. Advancing fires every timer and asyncAfter that
// falls due on the way, in deadline order, each occurrence of a repeating timer separately.
class ManualClock final : public Clock {
public:
    explicit ManualClock(double uptime = 1000.0, double wallTime = 1.7e9);
    double uptime() const override;
    double wallTime() const override;
    bool isManual() const override { return true; }
    // Moves both clocks forward and lets due timers fire. Timer handlers run on their own
    // queues; advance returns once each due handler has been submitted to its queue.
    void advance(double seconds);
    void setWallTime(double secondsSince1970);
    // Timers, asyncAfter blocks and time-outs of the process waiting to fall due, so a test
    // can see that a waiter has registered its time-out before it advances the clock.
    size_t pendingTimers() const;

private:
    struct State;
    std::shared_ptr<State> s_;
};

// Shorthands for Clock::current().
inline double uptime() { return Clock::current().uptime(); }
inline double wallTime() { return Clock::current().wallTime(); }

// Installs a ManualClock for the lifetime of the guard (tests).
class ManualClockScope {
public:
    ManualClockScope() : clock_(std::make_shared<ManualClock>()) { Clock::install(clock_); }
    // A clock that starts at the given readings; ManualClockScope(uptime(), wallTime()) starts
    // where the clock in use stands, so a time taken from it just before stays in the past.
    ManualClockScope(double startUptime, double startWallTime)
        : clock_(std::make_shared<ManualClock>(startUptime, startWallTime)) {
        Clock::install(clock_);
    }
    ~ManualClockScope() { Clock::install(nullptr); }
    ManualClock &operator*() { return *clock_; }
    ManualClock *operator->() { return clock_.get(); }
private:
    std::shared_ptr<ManualClock> clock_;
};

}  // namespace foundation

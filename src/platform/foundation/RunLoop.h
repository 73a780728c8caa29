#pragma once
// The main run loop: drains the main queue and fires run-loop timers on the main thread.
// It has modes; the main queue drains in every mode, a Timer only in the modes it was added to.

#include <functional>
#include <memory>
#include <set>

#include "platform/foundation/Dispatch.h"

namespace foundation {

enum class RunLoopMode { Default, EventTracking, ModalPanel };
// The "common" modes: Default, EventTracking and ModalPanel.
const std::set<RunLoopMode> &commonModes();

class RunLoop {
public:
    // The main thread's run loop.
    static RunLoop &main();

    // A waiting loop sleeps until work is posted to the main queue, a timer of its mode falls
    // due, wakeUp() or stop() is called, or its time-out ends; it looks at its predicate again
    // after each. Only runUntil also wakes on its own to look.

    // Runs in Default mode until stop() (application main).
    void run();
    void stop();
    // Runs in Default mode until pred is true or timeoutSeconds of real time passed; returns
    // pred(). Tests use it to pump the main queue: it re-checks pred every few milliseconds, so
    // pred may wait for state that other threads change without posting. Programs use
    // runInMode, which costs nothing while nothing happens.
    bool runUntil(const std::function<bool()> &pred, double timeoutSeconds = 5);
    // Runs a nested loop in mode until pred is true (menu tracking, modal sessions) or
    // timeoutSeconds (real time, <0 forever); restores the previous mode. Returns pred().
    // pred must change only through work that runs on the main loop, or its changer must call
    // wakeUp(): this loop never polls.
    bool runInMode(RunLoopMode mode, const std::function<bool()> &pred, double timeoutSeconds = -1);
    // Runs whatever is due now once, without waiting; returns whether anything ran.
    bool runOnce();
    // The mode of the innermost running loop (Default when not running).
    RunLoopMode currentMode() const;
    bool isRunning() const;
    // Wakes a waiting loop so it re-checks its predicate.
    void wakeUp();

    struct Impl;
private:
    friend class Timer;  // timers are kept and fired by the main loop
    RunLoop();
    std::unique_ptr<Impl> impl_;
};

// A run-loop timer on the main thread (fires only while the main loop runs in one of its modes).
// The returned handle owns the timer: it fires until invalidated or until its last handle is
// released (so a handler never outlives the object that keeps the timer); a one-shot timer
// invalidates itself after firing. Each occurrence that falls due fires once, when the loop
// next runs in one of the timer's modes.
class Timer : public std::enable_shared_from_this<Timer> {
public:
    // Schedules a timer on the main run loop. Call from any thread; it fires on the main thread.
    static std::shared_ptr<Timer> scheduled(double interval, bool repeats, std::function<void(Timer &)> fire,
                                            std::set<RunLoopMode> modes = {RunLoopMode::Default});
    ~Timer();
    void invalidate();
    bool isValid() const;
    // Fires now (a repeating timer keeps its schedule).
    void fire();
    double interval() const;
    // Seconds of leeway the timer may fire late.
    void setTolerance(double seconds);
    // Next fire date on the process clock (uptime).
    double fireDate() const;
    // Moves the next firing to date (uptime); a repeating timer then keeps its interval from
    // there. kDistantFuture parks the timer: it stays valid but never fires until moved again.
    void setFireDate(double date);
    static constexpr double kDistantFuture = 1e300;

    struct State;
    explicit Timer(std::shared_ptr<State> s);
private:
    static void scheduleEntry(const std::shared_ptr<State> &state);
    std::shared_ptr<State> s_;
};

}  // namespace foundation

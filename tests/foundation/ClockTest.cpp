/*
 * Checks the clock and what depends on it: timers, delayed blocks and timed waits.
 * ManualClockScope replaces the process's current clock with one that moves only by advance(), and
 * its end brings the system clock back. Most tests advance to just short of a deadline, sleep a
 * few real milliseconds so that a wrong early firing could show, then advance to the deadline and
 * poll with waitFor. Handlers run on other threads, so their results are kept in atomics or under
 * a mutex.
 */
#include "platform/foundation/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/WaitFor.h"
#include "platform/foundation/Dispatch.h"

using namespace foundation;
using foundation::testing::waitFor;

TEST(ClockTest, SystemClockIsMonotonicAndWallClockIsReal) {
    // Stops here if a manual clock is still installed, as the checks below would then say nothing
    // about the system clock.
    ASSERT_FALSE(Clock::current().isManual());
    double a = uptime();
    double b = uptime();
    EXPECT_LE(a, b);
    // std::time drops the fraction, so the values can differ by nearly 1 s even when both are
    // right; 2 s leaves room for that.
    EXPECT_NEAR(wallTime(), static_cast<double>(std::time(nullptr)), 2.0);
}

TEST(ClockTest, ManualClockStandsStillUntilAdvanced) {
    {
        ManualClockScope clock;
        EXPECT_TRUE(Clock::current().isManual());
        EXPECT_EQ(&Clock::current(), &*clock);
        double start = uptime();
        double wall = wallTime();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Compared exactly, as nothing may have moved the clock during the real sleep.
        EXPECT_EQ(uptime(), start);
        clock->advance(30);
        EXPECT_DOUBLE_EQ(uptime(), start + 30);
        EXPECT_DOUBLE_EQ(wallTime(), wall + 30);
        clock->setWallTime(1234.5);
        EXPECT_DOUBLE_EQ(wallTime(), 1234.5);
        EXPECT_DOUBLE_EQ(uptime(), start + 30);  // setting the wall clock leaves uptime alone
        clock->advance(-5);                      // ignored: clocks do not go backwards
        EXPECT_DOUBLE_EQ(uptime(), start + 30);
    }
    EXPECT_FALSE(Clock::current().isManual());
}

// A 1 s repeating timer fires once per occurrence however the 30 s are advanced.
TEST(ClockTest, RepeatingTimerSourceFiresOncePerSecondAdvanced) {
    struct Case {
        const char *name;
        int steps;
        double step;
    };
    // Each case advances 30 s in total: 1 × 30, 30 × 1 and 120 × 0.25. The steps are exact in
    // binary, so no rounding error builds up.
    for (const Case &c : {Case{"one advance of 30 s", 1, 30.0}, Case{"30 advances of 1 s", 30, 1.0},
                          Case{"120 advances of 0.25 s", 120, 0.25}}) {
        SCOPED_TRACE(c.name);
        ManualClockScope clock;
        std::atomic<int> fired{0};
        TimerSource timer(DispatchQueue::serial("test.timer"));
        timer.setEventHandler([&] { ++fired; });
        // First due after 1 s and then every second, that is at 1, 2, … 30: 30 firings. A single
        // advance of 30 s must deliver them all and not merge the missed ones into one.
        timer.schedule(1, 1);
        timer.resume();
        for (int i = 0; i < c.steps; ++i) clock->advance(c.step);
        EXPECT_TRUE(waitFor([&] { return fired.load() == 30; }));
        // Reaching 30 is not enough: the pause gives a surplus firing time to show.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(fired.load(), 30);
        timer.cancel();
    }
}

TEST(ClockTest, AsyncAfterRunsInDeadlineOrderAndNotBeforeDue) {
    ManualClockScope clock;
    auto queue = DispatchQueue::serial("test.after");
    std::mutex m;
    std::vector<std::string> order;
    // what is captured by copy, because the parameter is gone when the block runs; the mutex and
    // the list outlive the blocks and are captured by reference.
    auto record = [&](std::string what) {
        return [&, what] {
            std::lock_guard lk(m);
            order.push_back(what);
        };
    };
    auto count = [&] {
        std::lock_guard lk(m);
        return order.size();
    };
    // Submitted out of order on purpose, so that the order of running must come from the
    // deadlines.
    queue.asyncAfter(3, record("c"));
    queue.asyncAfter(1, record("a"));
    queue.asyncAfter(10, record("late"));
    queue.asyncAfter(2, record("b"));
    queue.asyncAfter(2, record("b2"));  // same deadline: submission order
    // At 5 s the blocks due at 1, 2, 2 and 3 s run, and the one due at 10 s stays.
    clock->advance(5);
    ASSERT_TRUE(waitFor([&] { return count() == 4; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(count(), 4u);
    // 5 + 5 = 10, exactly the deadline: a block is due when its time is reached, not only once it
    // has passed.
    clock->advance(5);
    ASSERT_TRUE(waitFor([&] { return count() == 5; }));
    std::lock_guard lk(m);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "b2", "c", "late"}));
}

TEST(ClockTest, TimerWithLeewayNeverFiresEarly) {
    ManualClockScope clock;
    std::atomic<int> fired{0};
    TimerSource timer(DispatchQueue::global());
    timer.setEventHandler([&] { ++fired; });
    // Due after 10 s, not repeating, with a leeway of 5 s. Leeway may make a timer late but not
    // early, so at 9.999 s nothing may fire.
    timer.schedule(10, 0, 5);
    timer.resume();
    clock->advance(9.999);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(fired.load(), 0);
    clock->advance(0.001);
    EXPECT_TRUE(waitFor([&] { return fired.load() == 1; }));
    clock->advance(100);  // a one-shot timer fires once
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(fired.load(), 1);
}

// Installing a clock keeps the time left on pending deadlines.
TEST(ClockTest, InstallingAClockKeepsTheTimeLeftOnPendingDeadlines) {
    std::atomic<bool> ran{false};
    // Submitted under the system clock, whose uptime has nothing to do with the manual clock's.
    // What must carry over is the time left: after 99 s there is 1 s to go.
    DispatchQueue::global().asyncAfter(100, [&] { ran = true; });
    ManualClockScope clock;
    clock->advance(99);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(ran.load());
    clock->advance(1);
    EXPECT_TRUE(waitFor([&] { return ran.load(); }));
}

namespace {
// Starts wait in a thread and returns once its time-out is registered with the clock.
struct Waiter {
    // Written by the waiting thread and read by the test, hence atomic.
    std::atomic<int> result{-1};  // -1 still waiting, 0 timed out, 1 satisfied
    std::thread thread;

    Waiter(ManualClock &clock, std::function<bool()> wait) {
        // Read before the thread starts; afterwards the new deadline might already be in the count
        // and the wait below would not see it grow.
        size_t before = clock.pendingTimers();
        thread = std::thread([this, wait] { result = wait() ? 1 : 0; });
        // Without this, the test could advance the clock before the wait begins. The deadline
        // would then be counted from the later time and the wait would not time out as expected.
        EXPECT_TRUE(waitFor([&] { return clock.pendingTimers() > before; }));
    }
    // The thread uses this object and the test's locals by reference, so it must have ended before
    // they go. The wait must therefore be sure to finish, or the join hangs.
    ~Waiter() {
        if (thread.joinable()) thread.join();
    }
};
}  // namespace

TEST(ClockTest, GroupWaitTimesOutWhenTheManualClockPassesIt) {
    ManualClockScope clock;
    DispatchGroup group;
    // An entered group is not empty, so a wait on it can end only by time-out until leave() is
    // called.
    group.enter();
    {
        Waiter waiter(*clock, [&] { return group.wait(120); });
        clock->advance(119);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(waiter.result.load(), -1);
        clock->advance(1);
        EXPECT_TRUE(waitFor([&] { return waiter.result.load() == 0; }));
    }
    {
        // A new wait on the same group: the earlier time-out has not changed it. This time the
        // clock stands still and leave() ends the wait.
        Waiter waiter(*clock, [&] { return group.wait(120); });
        group.leave();
        EXPECT_TRUE(waitFor([&] { return waiter.result.load() == 1; }));
    }
    // The group is empty now, so even a wait with no time at all succeeds.
    EXPECT_TRUE(group.wait(0));
    EXPECT_EQ(clock->pendingTimers(), 0u);  // finished waits leave no deadline behind
}

TEST(ClockTest, SemaphoreWaitTimesOutAndSignalWakesAWaiter) {
    ManualClockScope clock;
    DispatchSemaphore semaphore(0);
    EXPECT_FALSE(semaphore.wait(0));
    {
        Waiter waiter(*clock, [&] { return semaphore.wait(30); });
        clock->advance(29.5);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(waiter.result.load(), -1);
        clock->advance(0.5);
        EXPECT_TRUE(waitFor([&] { return waiter.result.load() == 0; }));
    }
    // signal() tells whether it woke a waiter. With none, the signal is stored.
    EXPECT_FALSE(semaphore.signal());  // nobody waits: the count goes up
    // Takes the stored signal at once; the manual clock does not move here, so a real wait would
    // not return.
    EXPECT_TRUE(semaphore.wait(1));
    {
        Waiter waiter(*clock, [&] { return semaphore.wait(30); });
        EXPECT_TRUE(semaphore.signal());
        EXPECT_TRUE(waitFor([&] { return waiter.result.load() == 1; }));
    }
    // The waiter was handed the signal directly, and none may be left in the count.
    EXPECT_FALSE(semaphore.wait(0));  // the signal was consumed exactly once
}

TEST(ClockTest, RealTimeSemaphoreTimeOutIsShort) {
    DispatchSemaphore semaphore(0);
    // No manual clock is installed, so the time-out runs in real time. The lower bound forbids an
    // early return; the upper one is wide, so that a busy machine does not fail the test.
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(semaphore.wait(0.05));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(50));
    EXPECT_LT(elapsed, std::chrono::seconds(3));
}

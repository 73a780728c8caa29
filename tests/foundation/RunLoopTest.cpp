#include "platform/foundation/RunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "platform/foundation/Clock.h"

using namespace foundation;

TEST(RunLoopTest, DefaultModeTimerWaitsWhileTheLoopTracksEvents) {
    ManualClockScope clock;
    auto &loop = RunLoop::main();
    int fired = 0;
    auto timer = Timer::scheduled(1, false, [&](Timer &) { ++fired; });
    EXPECT_DOUBLE_EQ(timer->fireDate(), uptime() + 1);
    clock->advance(2);

    bool sawTracking = false;
    EXPECT_FALSE(loop.runInMode(
        RunLoopMode::EventTracking,
        [&] {
            sawTracking = loop.currentMode() == RunLoopMode::EventTracking;
            return fired > 0;
        },
        0.1));
    EXPECT_TRUE(sawTracking);
    EXPECT_EQ(fired, 0);

    EXPECT_TRUE(loop.runUntil([&] { return fired == 1; }, 2));
    EXPECT_FALSE(timer->isValid());  // a one-shot timer invalidates itself
}

TEST(RunLoopTest, CommonModesTimerFiresWhileTracking) {
    ManualClockScope clock;
    int fired = 0;
    auto timer = Timer::scheduled(1, false, [&](Timer &) { ++fired; }, commonModes());
    clock->advance(1);
    EXPECT_TRUE(RunLoop::main().runInMode(RunLoopMode::EventTracking, [&] { return fired == 1; }, 2));
}

TEST(RunLoopTest, MainQueueDrainsInEveryMode) {
    for (RunLoopMode mode : {RunLoopMode::Default, RunLoopMode::EventTracking, RunLoopMode::ModalPanel}) {
        SCOPED_TRACE(static_cast<int>(mode));
        std::atomic<bool> ran{false};
        std::thread([&] { DispatchQueue::main().async([&] { ran = true; }); }).join();
        EXPECT_TRUE(RunLoop::main().runInMode(mode, [&] { return ran.load(); }, 5));
    }
}

TEST(RunLoopTest, NestedRunsRestoreTheOuterMode) {
    auto &loop = RunLoop::main();
    EXPECT_FALSE(loop.isRunning());
    EXPECT_EQ(loop.currentMode(), RunLoopMode::Default);
    RunLoopMode inner = RunLoopMode::Default, afterInner = RunLoopMode::Default;
    loop.runInMode(
        RunLoopMode::EventTracking,
        [&] {
            loop.runInMode(
                RunLoopMode::ModalPanel,
                [&] {
                    inner = loop.currentMode();
                    return true;
                },
                1);
            afterInner = loop.currentMode();
            return true;
        },
        1);
    EXPECT_EQ(inner, RunLoopMode::ModalPanel);
    EXPECT_EQ(afterInner, RunLoopMode::EventTracking);
    EXPECT_EQ(loop.currentMode(), RunLoopMode::Default);
    EXPECT_FALSE(loop.isRunning());
}

TEST(RunLoopTest, RepeatingTimerFiresOncePerInterval) {
    struct Case {
        const char *name;
        int steps;
        double step;
    };
    for (const Case &c : {Case{"one advance of 30 s", 1, 30.0}, Case{"30 advances of 1 s", 30, 1.0}}) {
        SCOPED_TRACE(c.name);
        ManualClockScope clock;
        int fired = 0;
        double start = uptime();
        auto timer = Timer::scheduled(1, true, [&](Timer &) { ++fired; });
        for (int i = 0; i < c.steps; ++i) clock->advance(c.step);
        EXPECT_TRUE(RunLoop::main().runUntil([&] { return fired == 30; }, 2));
        RunLoop::main().runOnce();
        EXPECT_EQ(fired, 30);
        EXPECT_DOUBLE_EQ(timer->fireDate(), start + 31);
        timer->invalidate();
        clock->advance(5);
        RunLoop::main().runOnce();
        EXPECT_EQ(fired, 30);
    }
}

// The handle owns the timer: releasing it (even from the timer's own handler) invalidates it.
TEST(RunLoopTest, ReleasingTheLastHandleInvalidatesTheTimer) {
    ManualClockScope clock;
    int fired = 0;
    auto timer = Timer::scheduled(1, true, [&](Timer &) { ++fired; });
    clock->advance(1);
    timer.reset();
    clock->advance(5);
    RunLoop::main().runUntil([] { return false; }, 0.02);
    EXPECT_EQ(fired, 0);

    std::shared_ptr<Timer> self;
    self = Timer::scheduled(1, true, [&](Timer &) {
        if (++fired == 3) self.reset();  // the handler drops the only handle
    });
    clock->advance(10);
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return fired == 3; }, 2));
    RunLoop::main().runUntil([] { return false; }, 0.02);
    EXPECT_EQ(fired, 3);
    EXPECT_EQ(self, nullptr);
}

TEST(RunLoopTest, FireRunsNowAndKeepsARepeatingSchedule) {
    ManualClockScope clock;
    int fired = 0;
    auto timer = Timer::scheduled(5, true, [&](Timer &) { ++fired; });
    double due = timer->fireDate();
    timer->fire();
    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(timer->isValid());
    EXPECT_DOUBLE_EQ(timer->fireDate(), due);
    timer->invalidate();
    timer->fire();  // an invalid timer does nothing
    EXPECT_EQ(fired, 1);
}

TEST(RunLoopTest, RealTimeTimerFires) {
    int fired = 0;
    auto timer = Timer::scheduled(0.01, false, [&](Timer &) { ++fired; });
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return fired == 1; }, 5));
}

TEST(RunLoopTest, StopFromAnotherThreadEndsRun) {
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        RunLoop::main().stop();
    });
    RunLoop::main().run();
    stopper.join();
    EXPECT_FALSE(RunLoop::main().isRunning());
}

// wakeUp from another thread (stopModalWithCode's way) ends a wait at once, also a nested loop
// with no time-out, which never looks at its predicate by itself.
TEST(RunLoopTest, WakeUpLetsTheLoopSeeItsPredicateAtOnce) {
    const std::vector<std::function<bool(const std::function<bool()> &)>> waits = {
        [](const std::function<bool()> &pred) { return RunLoop::main().runUntil(pred, 5); },
        [](const std::function<bool()> &pred) { return RunLoop::main().runInMode(RunLoopMode::ModalPanel, pred, -1); },
    };
    for (const auto &wait : waits) {
        std::atomic<bool> flag{false};
        std::thread waker([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            flag = true;
            RunLoop::main().wakeUp();
        });
        EXPECT_TRUE(wait([&] { return flag.load(); }));
        waker.join();
    }
    EXPECT_FALSE(RunLoop::main().runUntil([] { return false; }, 0.02));
}

TEST(RunLoopTest, RunLoopRefusesToRunOffTheMainThread) {
    std::atomic<int> result{-1};
    ::testing::internal::CaptureStderr();
    std::thread([&] { result = RunLoop::main().runUntil([] { return false; }, 1) ? 1 : 0; }).join();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.load(), 0);
}

// A parked timer stays valid and silent; moving its fire date back wakes it with its interval.
TEST(RunLoopTest, SetFireDateParksAndResumesARepeatingTimer) {
    ManualClockScope clock;
    int fired = 0;
    auto timer = Timer::scheduled(1, true, [&](Timer &) { ++fired; });
    timer->setFireDate(Timer::kDistantFuture);
    clock->advance(10);
    RunLoop::main().runUntil([] { return false; }, 0.02);
    EXPECT_EQ(fired, 0);
    EXPECT_TRUE(timer->isValid());

    double now = Clock::current().uptime();
    timer->setFireDate(now);
    clock->advance(0);
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return fired == 1; }, 2));
    EXPECT_DOUBLE_EQ(timer->fireDate(), now + 1);
    clock->advance(1);
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return fired == 2; }, 2));
}

// An occurrence that already fell due but has not run yet (the loop was busy) belongs to the old
// schedule: parking the timer drops it, and moving it fires once, at the new date.
TEST(RunLoopTest, AChangedFireDateDropsAnOccurrenceAlreadyDue) {
    ManualClockScope clock;
    int fired = 0;
    auto timer = Timer::scheduled(1, true, [&](Timer &) { ++fired; });
    clock->advance(1);  // queues the occurrence for the loop before it returns
    timer->setFireDate(Timer::kDistantFuture);
    RunLoop::main().runUntil([] { return false; }, 0.05);
    EXPECT_EQ(fired, 0);

    clock->advance(1);
    timer->setFireDate(Clock::current().uptime() + 5);
    RunLoop::main().runUntil([] { return false; }, 0.05);
    EXPECT_EQ(fired, 0);
    clock->advance(5);
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return fired == 1; }, 2));
    RunLoop::main().runUntil([] { return false; }, 0.05);
    EXPECT_EQ(fired, 1);
}

namespace {

// Runs a loop in mode for seconds with a predicate that never holds; how often it looked.
int looksWhileIdle(RunLoopMode mode, double seconds) {
    int looks = 0;
    RunLoop::main().runInMode(mode, [&] { return ++looks < 0; }, seconds);
    return looks;
}

}  // namespace

// With nothing to do the loop sleeps: it looks at its predicate when it starts and when its
// time-out ends, also with timers parked, due in the far future or given no date. runUntil,
// which tests use for state other threads change without posting, keeps looking every few
// milliseconds.
TEST(RunLoopTest, AnIdleLoopSleepsAndOnlyRunUntilPolls) {
    auto parked = Timer::scheduled(1, true, [](Timer &) {});
    parked->setFireDate(Timer::kDistantFuture);
    auto farAway = Timer::scheduled(1e300, false, [](Timer &) {});
    auto noDate = Timer::scheduled(1, true, [](Timer &) {});
    noDate->setFireDate(std::numeric_limits<double>::quiet_NaN());
    for (RunLoopMode mode : {RunLoopMode::Default, RunLoopMode::EventTracking, RunLoopMode::ModalPanel}) {
        SCOPED_TRACE(static_cast<int>(mode));
        EXPECT_LE(looksWhileIdle(mode, 0.3), 4);
    }
    int polls = 0;
    RunLoop::main().runUntil([&] { return ++polls < 0; }, 0.3);
    EXPECT_GE(polls, 10);
}

// A sleeping loop ends as soon as a post from another thread makes its predicate true, whatever
// its time-out: none, a huge one (no overflow of the wait), or a long one.
TEST(RunLoopTest, APostWakesASleepingLoopWhateverItsTimeOut) {
    for (double timeout : {-1.0, 1e300, std::numeric_limits<double>::infinity(), 60.0}) {
        SCOPED_TRACE(timeout);
        bool ran = false;
        std::thread poster([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            DispatchQueue::main().async([&] { ran = true; });
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(RunLoop::main().runInMode(RunLoopMode::Default, [&] { return ran; }, timeout));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        poster.join();
    }
}

// A timer of the loop's mode wakes it when it falls due, also one whose date is already past (or
// that was given no interval); a timer of another mode leaves the loop asleep and fires once a loop of its mode runs.
TEST(RunLoopTest, OnlyATimerOfTheLoopsModeWakesIt) {
    int fired = 0;
    auto past = Timer::scheduled(100, false, [&](Timer &) { ++fired; });
    past->setFireDate(Clock::current().uptime() - 100);
    EXPECT_TRUE(RunLoop::main().runInMode(RunLoopMode::Default, [&] { return fired == 1; }, 30));
    auto noInterval = Timer::scheduled(std::numeric_limits<double>::quiet_NaN(), false, [&](Timer &) { fired += 10; });
    EXPECT_TRUE(RunLoop::main().runInMode(RunLoopMode::Default, [&] { return fired == 11; }, 30));
    fired = 1;

    auto soon = Timer::scheduled(0.02, false, [&](Timer &) { ++fired; });
    EXPECT_LE(looksWhileIdle(RunLoopMode::EventTracking, 0.3), 4);
    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(RunLoop::main().runInMode(RunLoopMode::Default, [&] { return fired == 2; }, 30));

    auto tracking = Timer::scheduled(0.05, false, [&](Timer &) { ++fired; }, {RunLoopMode::EventTracking});
    EXPECT_TRUE(RunLoop::main().runInMode(RunLoopMode::EventTracking, [&] { return fired == 3; }, 30));
}

TEST(RunLoopTest, AChainOfBlocksStartedBeforeTheTimeOutRunsToItsEnd) {
    // Each block posts the next and takes a little time: the chain outlasts the loop's time-out.
    int left = 20;
    std::function<void()> next = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (--left > 0) DispatchQueue::main().async(next);
    };
    DispatchQueue::main().async(next);
    RunLoop::main().runUntil([] { return false; }, 0.005);
    EXPECT_EQ(left, 0);
}

TEST(RunLoopTest, ALoopKeptBusyForeverStillEnds) {
    // Work that posts itself again on every turn, as a window that repaints forever would.
    auto keepBusy = std::make_shared<std::function<void()>>();
    bool busy = true;
    *keepBusy = [&busy, keepBusy] {
        if (busy) DispatchQueue::main().async(*keepBusy);
    };
    DispatchQueue::main().async(*keepBusy);
    // Work still coming at the time-out runs on only for a bounded while.
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(RunLoop::main().runUntil([] { return false; }, 0.2));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    busy = false;
    RunLoop::main().runUntil([] { return false; }, 0.05);
    *keepBusy = nullptr;  // breaks the block's hold on itself
}

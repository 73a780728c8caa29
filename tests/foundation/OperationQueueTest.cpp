/*
 * Exercises the operation queue's concurrency limit, its cancelling and the effect of raising the
 * limit from zero. Tests that need a fixed state occupy the queue's single slot with an operation
 * blocked on a DispatchSemaphore, act on the queue, then signal. Operations capture locals by
 * reference, so a test drains the queue with waitUntilAllOperationsAreFinished before those locals
 * go out of scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/WaitFor.h"
#include "platform/foundation/Dispatch.h"

using namespace foundation;
using foundation::testing::waitFor;

TEST(OperationQueueTest, MaxConcurrencyIsRespected) {
    for (int max : {1, 2, 3}) {
        SCOPED_TRACE(max);
        OperationQueue queue("test.ops", max);
        EXPECT_EQ(queue.maxConcurrentOperationCount(), max);
        std::atomic<int> active{0}, peak{0}, done{0};
        for (int i = 0; i < 12; ++i) {
            queue.addOperation([&] {
                int now = ++active;
                int seen = peak.load();
                // A failed exchange reloads seen with the current peak, so the loop ends once this
                // count is stored or another thread has recorded one at least as high. With now 2
                // and peak 1 it stores 2; with peak already 3 it does nothing.
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                --active;
                ++done;
            });
        }
        queue.waitUntilAllOperationsAreFinished();
        EXPECT_EQ(done.load(), 12);
        EXPECT_LE(peak.load(), max);
        EXPECT_EQ(queue.operationCount(), 0u);
    }
}

TEST(OperationQueueTest, CancelAllPreventsQueuedWorkAndFlagsRunningWork) {
    OperationQueue queue("test.ops.cancel", 1);
    DispatchSemaphore gate(0);
    std::atomic<bool> firstStarted{false}, firstSawCancel{false};
    std::atomic<int> laterRan{0};
    auto first = queue.addOperation([&](const OperationQueue::Operation &op) {
        firstStarted = true;
        gate.wait(5);
        firstSawCancel = op.isCancelled();
    });
    std::vector<OperationQueue::Operation> later;
    for (int i = 0; i < 5; ++i) later.push_back(queue.addOperation([&] { ++laterRan; }));
    // Waiting for the start makes the next counts definite: one operation is running and five are
    // queued, hence 6 before the cancel and 1 after it.
    ASSERT_TRUE(waitFor([&] { return firstStarted.load(); }));
    EXPECT_EQ(queue.operationCount(), 6u);

    queue.cancelAllOperations();
    EXPECT_EQ(queue.operationCount(), 1u);  // only the running one is left
    for (auto &op : later) {
        EXPECT_TRUE(op.isCancelled());
        EXPECT_TRUE(op.isFinished());
    }
    gate.signal();
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_TRUE(firstSawCancel.load());
    EXPECT_TRUE(first.isFinished());
    EXPECT_EQ(laterRan.load(), 0);

    // The queue keeps working after a cancel.
    std::atomic<bool> ranAfter{false};
    queue.addOperation([&] { ranAfter = true; });
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_TRUE(ranAfter.load());
}

TEST(OperationQueueTest, CancellingOneQueuedOperationSkipsOnlyIt) {
    OperationQueue queue("test.ops.one", 1);
    DispatchSemaphore gate(0);
    std::atomic<int> ran{0};
    queue.addOperation([&] { gate.wait(5); });
    // Adding 100 rather than 1 makes a wrong run visible in the sum: ran ends at 1 only if this
    // operation was skipped and the last one still ran.
    auto skipped = queue.addOperation([&] { ran += 100; });
    queue.addOperation([&] { ran += 1; });
    skipped.cancel();
    EXPECT_TRUE(skipped.isFinished());
    EXPECT_EQ(queue.operationCount(), 2u);
    gate.signal();
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(ran.load(), 1);
}

TEST(OperationQueueTest, RaisingTheMaximumStartsWaitingOperations) {
    OperationQueue queue("test.ops.raise", 0);  // 0: nothing may run yet
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i) queue.addOperation([&] { ++ran; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(queue.operationCount(), 3u);
    queue.setMaxConcurrentOperationCount(-1);
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(ran.load(), 3);
}

TEST(OperationQueueTest, ManyBlockingOperationsWithoutALimitAllRun) {
    OperationQueue queue("test.ops.many");
    constexpr int kOps = 96;
    std::atomic<int> started{0}, done{0};
    for (int i = 0; i < kOps; ++i) {
        queue.addOperation([&] {
            ++started;
            // Each operation stays occupied until all 96 have started, so they can meet only if
            // the queue runs them all at once; a pool with fewer threads would leave started short
            // until waitFor gives up.
            waitFor([&] { return started.load() == kOps; }, 20);
            ++done;
        });
    }
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(done.load(), kOps);
}

/*
 * Checks the ordering, exclusion and thread rules of dispatch queues, along with groups and
 * run-once flags. Tests queue blocks that change counters or vectors, then wait by an empty sync,
 * by polling an atomic, or by turning the main run loop. Some blocks on serial queues change plain
 * vectors without a lock, which holds only as long as such a queue runs one block at a time. The
 * main-queue tests have to run on the main thread, because they turn its loop themselves.
 */
#include "platform/foundation/Dispatch.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/WaitFor.h"
#include "platform/foundation/RunLoop.h"

using namespace foundation;
using foundation::testing::waitFor;

TEST(DispatchTest, SerialQueueRunsBlocksOneAtATimeInOrder) {
    auto queue = DispatchQueue::serial("test.order");
    std::vector<int> seen;
    std::atomic<int> active{0};
    std::atomic<int> overlap{0};
    for (int i = 0; i < 1000; ++i) {
        queue.async([&, i] {
            // Goes above 1 only if another block entered before this one left. The vector has no
            // lock of its own and depends on the same guarantee.
            if (++active > 1) ++overlap;
            seen.push_back(i);
            --active;
        });
    }
    // Queued behind the 1000 blocks, so its return means they are all done and seen can be read
    // from this thread.
    queue.sync([] {});
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[i], i);
    EXPECT_EQ(overlap.load(), 0);
}

TEST(DispatchTest, SyncOnTheCurrentSerialQueueIsReportedNotDeadlocked) {
    auto queue = DispatchQueue::serial("test.reentrant");
    // -1 means the outer block has not finished; 0 stands for a refused inner sync and 1 for one
    // that ran.
    std::atomic<int> result{-1};
    bool innerRan = false;
    ::testing::internal::CaptureStderr();
    // The inner block could start only after the outer one ends, while the outer one waits for it.
    // sync() has to notice this and return false without running the block.
    queue.async([&] { result = queue.sync([&] { innerRan = true; }) ? 1 : 0; });
    ASSERT_TRUE(waitFor([&] { return result.load() != -1; }));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(innerRan);
    // The message must carry the label, so that the queue at fault can be found from the output.
    EXPECT_NE(err.find("test.reentrant"), std::string::npos) << err;
    // The queue is not wedged afterwards.
    EXPECT_TRUE(queue.sync([] {}));
}

TEST(DispatchTest, NestedSyncCountsBothQueuesAsCurrent) {
    auto outer = DispatchQueue::serial("test.outer");
    auto inner = DispatchQueue::serial("test.inner");
    EXPECT_FALSE(outer.isCurrent());
    // Plain bools are enough, since sync() returns after its block has run. backOntoOuter starts
    // as true so that only an actual refusal makes the test pass.
    bool outerCurrent = false, innerCurrent = false, backOntoOuter = true;
    outer.sync([&] {
        inner.sync([&] {
            outerCurrent = outer.isCurrent();
            innerCurrent = inner.isCurrent();
            ::testing::internal::CaptureStderr();
            backOntoOuter = outer.sync([] {});  // would deadlock: outer is held by this thread
            ::testing::internal::GetCapturedStderr();
        });
    });
    EXPECT_TRUE(outerCurrent);
    EXPECT_TRUE(innerCurrent);
    EXPECT_FALSE(backOntoOuter);
    EXPECT_FALSE(inner.isCurrent());
}

TEST(DispatchTest, SyncWaitsForEarlierBlocks) {
    auto queue = DispatchQueue::serial("test.syncorder");
    std::atomic<bool> earlierDone{false};
    queue.async([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        earlierDone = true;
    });
    // The 20 ms sleep leaves the earlier block unfinished when sync() is called, so a sync that
    // jumped the queue would read false.
    bool sawEarlier = false;
    EXPECT_TRUE(queue.sync([&] { sawEarlier = earlierDone.load(); }));
    EXPECT_TRUE(sawEarlier);
}

// Much of the system parks a worker for a long time; the pool must grow rather than starve.
TEST(DispatchTest, TwoHundredBlockingTasksOnAGlobalQueueAllMakeProgress) {
    constexpr int kTasks = 200;
    // Shared, not on the stack: the last task still unlocks the mutex after the test saw it finish.
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        int started = 0;
        std::atomic<int> finished{0};
    };
    auto shared = std::make_shared<Shared>();
    for (int i = 0; i < kTasks; ++i) {
        // Each task keeps its worker thread until all 200 have started. A pool capped below that
        // number would stay stuck until the waits time out.
        DispatchQueue::global(QoS::Utility).async([shared] {
            std::unique_lock lk(shared->m);
            ++shared->started;
            shared->cv.notify_all();
            // Every task blocks until all of them have started.
            shared->cv.wait_for(lk, std::chrono::seconds(20), [&] { return shared->started == kTasks; });
            ++shared->finished;
        });
    }
    EXPECT_TRUE(waitFor([&] { return shared->finished.load() == kTasks; }, 20));
}

TEST(DispatchTest, MainQueueRunsOnTheMainThreadOnly) {
    ASSERT_TRUE(isMainThread());
    EXPECT_TRUE(DispatchQueue::main().isCurrent());
    EXPECT_TRUE(DispatchQueue::main().isMain());
    std::atomic<int> onMain{-1};
    // Starts as true, so the check passes only if the worker really ran and found itself off the
    // main thread.
    std::atomic<bool> workerSawMainCurrent{true};
    std::thread worker([&] {
        workerSawMainCurrent = DispatchQueue::main().isCurrent() || isMainThread();
        DispatchQueue::main().async([&] { onMain = isMainThread() && DispatchQueue::main().isCurrent() ? 1 : 0; });
    });
    // Joining first is fine here: async() only leaves the block on the main queue, so the worker
    // ends although nothing has turned the loop yet.
    worker.join();
    EXPECT_FALSE(workerSawMainCurrent.load());
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return onMain.load() != -1; }, 5));
    EXPECT_EQ(onMain.load(), 1);
}

TEST(DispatchTest, SyncOntoMainRunsInlineOnMainAndOnMainFromWorkers) {
    bool inline_ = false;
    // On the main thread the block runs in place, unlike a sync onto a serial queue from one of
    // its own blocks, which is refused.
    EXPECT_TRUE(DispatchQueue::main().sync([&] { inline_ = true; }));
    EXPECT_TRUE(inline_);

    std::atomic<bool> ranOnMain{false};
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        DispatchQueue::main().sync([&] { ranOnMain = isMainThread(); });
        returned = true;
    });
    // The worker is blocked in sync() until this loop runs its block, so the join has to come
    // afterwards; the other way round both threads would wait forever.
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return returned.load(); }, 5));
    worker.join();
    EXPECT_TRUE(ranOnMain.load());

    std::atomic<bool> ran{false};
    runOnMain([&] { ran = true; });
    EXPECT_TRUE(ran.load());  // on the main thread runOnMain runs at once
}

TEST(DispatchTest, WorkerThreadIsNamedAfterTheQueueLabel) {
    struct Case {
        std::string label;
        std::string expected;
    };
    // Linux thread names hold 15 bytes. "app.tallowgate." fills exactly 15. In the last label, 14
    // letters are followed by a two-byte character that would be cut in half at byte 15, so the
    // whole character is dropped and 14 bytes remain.
    for (const Case &c : {Case{"short", "short"}, Case{"app.tallowgate.status-queue", "app.tallowgate."},
                          Case{"abcdefghijklmn\xC3\xA9xyz", "abcdefghijklmn"}}) {
        SCOPED_TRACE(c.label);
        auto queue = DispatchQueue::serial(c.label);
        EXPECT_EQ(queue.label(), c.label);
        std::string name;
        std::atomic<bool> done{false};
        queue.async([&] {
            char buf[32] = {};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            // Written before done is set and read after done was seen, so the plain string needs
            // no lock.
            name = buf;
            done = true;
        });
        ASSERT_TRUE(waitFor([&] { return done.load(); }));
        EXPECT_EQ(name, c.expected);
    }
}

TEST(DispatchTest, SuspendedQueueHoldsBlocksUntilResumed) {
    auto queue = DispatchQueue::serial("test.suspend");
    queue.suspend();
    std::atomic<int> ran{0};
    queue.async([&] { ++ran; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ran.load(), 0);
    queue.resume();
    EXPECT_TRUE(waitFor([&] { return ran.load() == 1; }));
}

TEST(DispatchTest, ABlockThatSuspendsItsSerialQueueHoldsTheBlocksBehindIt) {
    auto queue = DispatchQueue::serial("test.suspend.inside");
    std::atomic<int> ran{0};
    queue.async([&] {
        queue.suspend();
        ++ran;
    });
    // Whether these nine are queued before or after the suspension takes effect, none may run: the
    // count stays at 1 and reaches 10 only after the resume.
    for (int i = 0; i < 9; ++i) queue.async([&] { ++ran; });
    ASSERT_TRUE(waitFor([&] { return ran.load() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(ran.load(), 1);
    queue.resume();
    EXPECT_TRUE(waitFor([&] { return ran.load() == 10; }));
}

TEST(DispatchTest, SerialQueueKeepsEachSendersOrderAndSyncCallersTurnsUnderManySenders) {
    auto queue = DispatchQueue::serial("test.senders");
    constexpr int kSenders = 4, kBlocks = 2000;
    // The outer vector gets its full size up front, so it never moves while blocks append to their
    // sender's own entry.
    std::vector<std::vector<int>> seen(kSenders);
    std::atomic<int> active{0}, overlap{0}, syncs{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kBlocks; ++i) {
                auto block = [&, t, i] {
                    if (++active > 1) ++overlap;
                    seen[t].push_back(i);
                    --active;
                };
                // Now and then a sync caller: its block also runs alone and in this sender's order.
                if (i % 250 == 0 && queue.sync(block)) ++syncs;
                else queue.async(block);
            }
        });
    }
    for (auto &thread : senders) thread.join();
    // All senders have been joined, so every block is already queued and this one comes last.
    queue.sync([] {});
    EXPECT_EQ(overlap.load(), 0);
    // Sync is tried at i = 0, 250, ... 1750, which is 8 times per sender and 32 in all. A refused
    // sync would fall through to async and leave this count short.
    EXPECT_EQ(syncs.load(), kSenders * (kBlocks / 250));
    for (int t = 0; t < kSenders; ++t) {
        ASSERT_EQ(seen[t].size(), size_t(kBlocks));
        for (int i = 0; i < kBlocks; ++i) ASSERT_EQ(seen[t][i], i);
    }
}

TEST(DispatchTest, BarrierWaitsForEarlierBlocksAndHoldsLaterOnes) {
    auto queue = DispatchQueue::concurrent("test.barrier");
    std::atomic<int> before{0}, after{0};
    std::atomic<int> seenBefore{-1}, seenAfter{-1};
    for (int i = 0; i < 8; ++i) {
        queue.async([&] {
            // Keeps the eight blocks unfinished when the barrier is queued; a barrier that did not
            // wait would see fewer than 8.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ++before;
        });
    }
    queue.asyncBarrier([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        seenBefore = before.load();
        seenAfter = after.load();
    });
    for (int i = 0; i < 8; ++i) queue.async([&] { ++after; });
    // The later blocks may start only once the barrier is over, so after reaching 8 also means
    // both seen values are set.
    EXPECT_TRUE(waitFor([&] { return after.load() == 8; }));
    EXPECT_EQ(seenBefore.load(), 8);
    EXPECT_EQ(seenAfter.load(), 0);
}

TEST(DispatchTest, ConcurrentQueueRunsBlocksInParallel) {
    auto queue = DispatchQueue::concurrent("test.parallel");
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        int arrived = 0;
        std::atomic<int> done{0};
    };
    auto shared = std::make_shared<Shared>();
    for (int i = 0; i < 4; ++i) {
        queue.async([shared] {
            std::unique_lock lk(shared->m);
            ++shared->arrived;
            shared->cv.notify_all();
            // All four can arrive only if they are in the queue's care at the same time. Run one
            // after another, the first would time out and not be counted.
            if (shared->cv.wait_for(lk, std::chrono::seconds(5), [&] { return shared->arrived == 4; })) ++shared->done;
        });
    }
    EXPECT_TRUE(waitFor([&] { return shared->done.load() == 4; }, 6));
}

TEST(DispatchTest, GroupNotifiesOnceEveryMemberLeft) {
    DispatchGroup group;
    auto queue = DispatchQueue::serial("test.group");
    std::atomic<int> work{0};
    std::atomic<int> notifiedWith{-1};
    for (int i = 0; i < 10; ++i) group.async(DispatchQueue::global(), [&] { ++work; });
    // Acts as an eleventh member without a block, so the group stays occupied even after the ten
    // blocks have finished.
    group.enter();
    group.notify(queue, [&] { notifiedWith = work.load(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(notifiedWith.load(), -1);  // the manual enter still holds it
    group.leave();
    EXPECT_TRUE(waitFor([&] { return notifiedWith.load() == 10; }));
    EXPECT_TRUE(group.wait());

    std::atomic<bool> immediate{false};
    group.notify(queue, [&] { immediate = true; });  // empty group: at once
    EXPECT_TRUE(waitFor([&] { return immediate.load(); }));

    ::testing::internal::CaptureStderr();
    group.leave();  // unbalanced: reported and ignored
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("leave"), std::string::npos);
    // The ignored leave must not push the count below zero: the group still counts as empty, and a
    // wait with no time allowed succeeds.
    EXPECT_TRUE(group.wait(0));
}

TEST(DispatchTest, DispatchOnceRunsOnceAcrossThreads) {
    OnceFlag flag;
    std::atomic<int> runs{0};
    std::vector<std::thread> threads;
    // Eight threads race for one flag; the joins make sure that every call has returned before
    // runs is compared.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { dispatchOnce(flag, [&] { ++runs; }); });
    for (auto &t : threads) t.join();
    EXPECT_EQ(runs.load(), 1);
}

TEST(DispatchTest, NullQueueHandleIsInert) {
    DispatchQueue none;
    EXPECT_FALSE(none.valid());
    EXPECT_EQ(none.label(), "");
    // A default-made handle has no queue behind it, so sync() reports false, and async() below
    // just has to return.
    EXPECT_FALSE(none.sync([] {}));
    none.async([] {});
    EXPECT_FALSE(none.isCurrent());
}

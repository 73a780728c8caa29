/*
 * Exercises descriptor, timer and process-exit sources end to end: a test builds a source on a
 * queue, gives it handlers, resumes it, causes an event and waits for counters the handlers
 * change. Handlers run on other threads, so what they change is atomic or guarded by a mutex.
 * Where something must not happen, the tests sleep some tens of milliseconds and check that a
 * counter stood still. Handlers capture locals by reference, which is why several tests wait for
 * the cancel handler before returning. Timer tests step a manual clock, except the one that checks
 * real time.
 */
#include <cerrno>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "foundation/WaitFor.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/DispatchInternal.h"

using namespace foundation;
using foundation::testing::waitFor;

namespace {

// Owns both ends of a pipe. Declare it before the source that watches it: locals are destroyed in
// reverse order, so the source goes first and the descriptor is not closed under a live source.
struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        // O_NONBLOCK makes a read on the empty pipe return -1 at once, so a handler that finds
        // nothing does not park its thread.
        EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        r = fds[0];
        w = fds[1];
    }
    ~Pipe() {
        if (r >= 0) close(r);
        if (w >= 0) close(w);
    }
    // A failed ASSERT returns from put() alone; the calling test carries on with the failure
    // recorded. The terminator is not written, so "hello" adds 5 bytes.
    void put(const char *bytes) { ASSERT_EQ(write(w, bytes, strlen(bytes)), static_cast<ssize_t>(strlen(bytes))); }
};

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

TEST(DispatchSourceTest, ReadSourceFiresOnAPipeAndStopsAfterCancel) {
    Pipe p;
    std::atomic<int> bytes{0};
    std::atomic<int> afterCancelEvents{0};
    std::atomic<bool> cancelled{false}, cancelHandlerRan{false};
    ReadSource source(p.r, DispatchQueue::serial("test.read"));
    EXPECT_EQ(source.fd(), p.r);
    source.setEventHandler([&] {
        // The flag is set after cancel() has returned, so this counts handler runs that are still
        // going on beyond that point.
        if (cancelled) ++afterCancelEvents;
        char buf[64];
        ssize_t n = read(p.r, buf, sizeof buf);
        if (n > 0) bytes += static_cast<int>(n);
    });
    source.setCancelHandler([&] { cancelHandlerRan = true; });
    source.resume();
    p.put("hello");
    EXPECT_TRUE(waitFor([&] { return bytes.load() == 5; }));
    // The first 5 bytes have been read by now, so reaching 7 shows that the source fires again
    // after the pipe was drained.
    p.put("ab");
    EXPECT_TRUE(waitFor([&] { return bytes.load() == 7; }));

    source.cancel();
    cancelled = true;
    EXPECT_TRUE(source.isCancelled());
    // If a handler still read these four bytes, the count would end at 11 instead of 7.
    p.put("more");
    EXPECT_TRUE(waitFor([&] { return cancelHandlerRan.load(); }));
    sleepMs(30);
    EXPECT_EQ(afterCancelEvents.load(), 0);
    EXPECT_EQ(bytes.load(), 7);
}

TEST(DispatchSourceTest, ASuspendedReadSourceHoldsItsHandlerUntilResumed) {
    Pipe p;
    std::atomic<int> bytes{0}, calls{0};
    ReadSource source(p.r, DispatchQueue::serial("test.read.pause"));
    std::atomic<bool> pauseInside{false};
    source.setEventHandler([&] {
        ++calls;
        char buf[64];
        ssize_t n = read(p.r, buf, sizeof buf);
        if (n > 0) bytes += static_cast<int>(n);
        // The exchange clears the flag, so only one run suspends the source. With a plain load,
        // the run that reads "four" would suspend it again. The read comes first, so the bytes of
        // the suspending run are already counted.
        if (pauseInside.exchange(false)) source.suspend();
    });
    source.resume();
    p.put("one");
    ASSERT_TRUE(waitFor([&] { return bytes.load() == 3; }));

    // Suspended from outside: what arrives meanwhile waits for the resume.
    source.suspend();
    // These bytes stay in the pipe while the source is suspended; the count may go from 3 to 6
    // only after the resume.
    p.put("two");
    sleepMs(50);
    EXPECT_EQ(bytes.load(), 3);
    source.resume();
    ASSERT_TRUE(waitFor([&] { return bytes.load() == 6; }));

    // Suspended by its own handler: the next event waits as well, and one resume brings it.
    pauseInside = true;
    p.put("xyz");
    ASSERT_TRUE(waitFor([&] { return bytes.load() == 9; }));
    // The handler raises calls before it adds to bytes, so once bytes is 9 this number includes
    // the run that read "xyz". Any later rise would be an event that got past the suspension.
    const int before = calls.load();
    p.put("four");
    sleepMs(50);
    EXPECT_EQ(calls.load(), before);
    source.resume();
    EXPECT_TRUE(waitFor([&] { return bytes.load() == 13; }));
    source.cancel();
}

// A descriptor that cannot be watched is reported once the source is resumed; one that is
// watched reports nothing.
TEST(DispatchSourceTest, ReadSourceReportsADescriptorItCannotWatch) {
    Pipe p;
    ReadSource watched(p.r, DispatchQueue::serial("test.read"));
    // The watch is attempted in resume(), so watchError() has its answer only afterwards.
    watched.resume();
    EXPECT_EQ(watched.watchError(), 0);
    // The same descriptor a second time is refused by the kernel (EEXIST).
    ReadSource again(p.r, DispatchQueue::serial("test.read"));
    std::atomic<bool> fired{false};
    again.setEventHandler([&] { fired = true; });
    again.resume();
    EXPECT_EQ(again.watchError(), EEXIST);
    // Neither source reads the pipe, so the byte stays there and would make the refused source
    // fire if it were being watched after all.
    p.put("x");
    sleepMs(30);
    EXPECT_FALSE(fired.load());
    again.cancel();
    watched.cancel();
}

// Level-triggered: data left unread fires again, but never two handlers at once, even on a
// concurrent queue.
TEST(DispatchSourceTest, ReadSourceRunsOneHandlerAtATimeUntilDrained) {
    Pipe p;
    std::atomic<int> calls{0}, active{0}, overlap{0}, bytes{0};
    ReadSource source(p.r, DispatchQueue::concurrent("test.read.level"));
    source.setEventHandler([&] {
        // The increment yields the number of runs now inside the handler, so 2 or more means an
        // overlap. The sleep below keeps each run inside long enough for a second one to be
        // noticed.
        if (++active > 1) ++overlap;
        ++calls;
        char c;
        if (read(p.r, &c, 1) == 1) ++bytes;  // one byte per event
        sleepMs(1);
        --active;
    });
    // bytes reaches 5 while the last run still has its sleep and the decrement of active ahead of
    // it. Waiting for this flag keeps the captured locals alive until that run is over.
    std::atomic<bool> cancelRan{false};
    source.setCancelHandler([&] { cancelRan = true; });
    source.resume();
    p.put("12345");
    EXPECT_TRUE(waitFor([&] { return bytes.load() == 5; }));
    EXPECT_EQ(overlap.load(), 0);
    // Five bytes at one per event need at least five runs. An extra run that finds the pipe empty
    // is allowed, hence no exact count.
    EXPECT_GE(calls.load(), 5);
    source.cancel();
    // The cancel handler comes after the last event handler, which may still be finishing.
    EXPECT_TRUE(waitFor([&] { return cancelRan.load(); }));
}

TEST(DispatchSourceTest, ReadSourceCancelHandlerRunsAfterTheRunningHandler) {
    Pipe p;
    std::atomic<bool> inHandler{false}, handlerDone{false}, cancelSawDone{false}, cancelRan{false};
    // A concurrent queue does not by itself keep the cancel handler behind the event handler, so
    // the order checked here must come from the source.
    ReadSource source(p.r, DispatchQueue::concurrent("test.read.cancel"));
    source.setEventHandler([&] {
        inHandler = true;
        // Keeps the handler busy for 50 ms so that the cancel arrives in the middle of it;
        // handlerDone is set as its very last step.
        sleepMs(50);
        char buf[8];
        (void)!read(p.r, buf, sizeof buf);
        handlerDone = true;
    });
    source.setCancelHandler([&] {
        // Takes the flag at the moment the cancel handler starts. Checking handlerDone from the
        // test body later would pass even if the two had overlapped.
        cancelSawDone = handlerDone.load();
        cancelRan = true;
    });
    source.resume();
    p.put("x");
    ASSERT_TRUE(waitFor([&] { return inHandler.load(); }));
    source.cancel();  // while the handler runs
    EXPECT_TRUE(waitFor([&] { return cancelRan.load(); }));
    EXPECT_TRUE(cancelSawDone.load());
}

// Regular files cannot be polled; they count as always readable, so the handler reads to the end.
TEST(DispatchSourceTest, ReadSourceOnARegularFileReadsToTheEnd) {
    // Must be a writable array, since mkstemp replaces the X characters in place.
    char path[] = "/tmp/tg-readsource-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The file lives on until its descriptor is closed, so nothing is left on disk even when a
    // later assertion ends the test.
    unlink(path);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    // The write left the offset at 3. Without going back to 0 the first read would hit the end of
    // the file and bytes would stay 0.
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    std::atomic<int> bytes{0};
    std::atomic<bool> cancelRan{false};
    ReadSource source(fd, DispatchQueue::serial("test.read.file"));
    source.setEventHandler([&] {
        char c;
        // Three runs each read one byte; the fourth gets 0 and cancels the source from within its
        // own handler.
        ssize_t n = read(fd, &c, 1);
        if (n == 1) ++bytes;
        else source.cancel();  // end of file
    });
    source.setCancelHandler([&] {
        // The descriptor is closed only once the source has finished with it, so its number cannot
        // be handed out again while the source still uses it.
        close(fd);
        cancelRan = true;
    });
    source.resume();
    EXPECT_TRUE(waitFor([&] { return cancelRan.load(); }));
    EXPECT_EQ(bytes.load(), 3);
}

// Dropping the last handle cancels the source: its handler cannot outlive its owner.
TEST(DispatchSourceTest, DestroyingTheLastHandleCancelsTheSource) {
    Pipe p;
    std::atomic<int> events{0};
    std::atomic<bool> cancelRan{false};
    {
        // Nobody calls cancel() here: leaving the block destroys both handles, and only the loss
        // of the second one may cancel the source.
        ReadSource source(p.r, DispatchQueue::serial("test.read.drop"));
        source.setEventHandler([&] { ++events; });
        source.setCancelHandler([&] { cancelRan = true; });
        source.resume();
        ReadSource copy = source;  // copies share one source
        (void)copy;
    }
    EXPECT_TRUE(waitFor([&] { return cancelRan.load(); }));
    p.put("x");
    sleepMs(30);
    EXPECT_EQ(events.load(), 0);

    ManualClockScope clock;
    std::atomic<int> ticks{0};
    {
        TimerSource timer(DispatchQueue::global());
        timer.setEventHandler([&] { ++ticks; });
        timer.schedule(1, 1);
        timer.resume();
    }
    // With a first tick at 1 and one more at each following 1, a timer that survived its handle
    // would have ten occurrences in this step.
    clock->advance(10);
    sleepMs(20);
    EXPECT_EQ(ticks.load(), 0);
}

TEST(DispatchSourceTest, CancelledTimerNeverFiresAgainAndRunsItsCancelHandlerOnce) {
    ManualClockScope clock;
    std::atomic<int> ticks{0}, cancels{0};
    TimerSource timer(DispatchQueue::serial("test.timer.cancel"));
    timer.setEventHandler([&] { ++ticks; });
    timer.setCancelHandler([&] { ++cancels; });
    timer.schedule(1, 1);
    timer.resume();
    clock->advance(3);
    // Steps over the occurrences at 1, 2 and 3. All three are waited for before the cancel, so
    // none is still on its way when the count is compared later.
    ASSERT_TRUE(waitFor([&] { return ticks.load() == 3; }));
    timer.cancel();
    // A repeated cancel must change nothing: cancels has to stay at 1, and the sleep below gives a
    // second handler run time to show up.
    timer.cancel();
    clock->advance(10);
    EXPECT_TRUE(waitFor([&] { return cancels.load() == 1; }));
    sleepMs(20);
    EXPECT_EQ(ticks.load(), 3);
    EXPECT_EQ(cancels.load(), 1);
}

TEST(DispatchSourceTest, SuspendedTimerDeliversMissedOccurrencesOnResume) {
    ManualClockScope clock;
    std::atomic<int> ticks{0};
    TimerSource timer(DispatchQueue::serial("test.timer.suspend"));
    timer.setEventHandler([&] { ++ticks; });
    timer.schedule(1, 1);
    clock->advance(2);  // never resumed yet: nothing runs
    sleepMs(20);
    EXPECT_EQ(ticks.load(), 0);
    timer.resume();
    // The occurrences at 1 and 2 fell before the first resume. Both are delivered one by one
    // rather than merged into a single tick.
    EXPECT_TRUE(waitFor([&] { return ticks.load() == 2; }));
    timer.suspend();
    clock->advance(3);
    sleepMs(20);
    EXPECT_EQ(ticks.load(), 2);
    timer.resume();
    EXPECT_TRUE(waitFor([&] { return ticks.load() == 5; }));
    // Rescheduling replaces the old schedule.
    timer.schedule(10, 0);
    // The clock has moved by 2 + 3 = 5, so the new tick is due at 15 and this step stops at 14.
    // The old interval of 1 would have ticked on the way.
    clock->advance(9);
    sleepMs(20);
    EXPECT_EQ(ticks.load(), 5);
    clock->advance(1);
    EXPECT_TRUE(waitFor([&] { return ticks.load() == 6; }));
    timer.cancel();
}

TEST(DispatchSourceTest, RealTimeTimerFiresOnTheSystemClock) {
    std::atomic<int> ticks{0};
    TimerSource timer(DispatchQueue::global());
    timer.setEventHandler([&] { ++ticks; });
    std::atomic<bool> cancelRan{false};
    timer.setCancelHandler([&] { cancelRan = true; });
    timer.schedule(0.01, 0.01, 0.005);
    timer.resume();
    // The timer keeps firing while the test polls, so an exact comparison with 3 could be
    // overtaken between two looks.
    EXPECT_TRUE(waitFor([&] { return ticks.load() >= 3; }, 5));
    timer.cancel();
    EXPECT_TRUE(waitFor([&] { return cancelRan.load(); }));
}

TEST(DispatchSourceTest, ProcessExitSourceFiresWhenAForkedChildExitsWithoutReapingIt) {
    // Holds the child back: it blocks reading the gate until the parent writes or closes. Unlike
    // Pipe, this one is left blocking, because the child has to wait in read().
    int gate[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(gate[1]);
        char c;
        (void)!read(gate[0], &c, 1);
        // _exit ends the child without running the exit handlers or flushing the stdio buffers it
        // inherited from the test process. The 7 is checked below.
        _exit(7);
    }
    close(gate[0]);
    std::atomic<int> exits{0};
    ProcessExitSource source(child, DispatchQueue::serial("test.exit"));
    source.setEventHandler([&] { ++exits; });
    source.resume();
    sleepMs(30);
    EXPECT_EQ(exits.load(), 0);  // still running
    ASSERT_EQ(write(gate[1], "x", 1), 1);
    close(gate[1]);
    EXPECT_TRUE(waitFor([&] { return exits.load() == 1; }));
    // The source did not reap the child: its status is still ours to collect.
    int status = 0;
    // Returns the pid only while the child is unreaped; had the source collected it, this would
    // fail with -1.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    sleepMs(20);
    EXPECT_EQ(exits.load(), 1);
}

TEST(DispatchSourceTest, ProcessExitSourceFiresForAProcessThatIsAlreadyGone) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);  // reaped: the pid no longer exists
    std::atomic<int> exits{0};
    // The source is made for a pid without a process and must still fire once, so an owner who
    // starts watching too late is not left waiting.
    ProcessExitSource source(child, DispatchQueue::global());
    source.setEventHandler([&] { ++exits; });
    source.resume();
    EXPECT_TRUE(waitFor([&] { return exits.load() == 1; }));
}

TEST(DispatchSourceTest, CancelledProcessExitSourceStaysQuiet) {
    int gate[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(gate[1]);
        char c;
        (void)!read(gate[0], &c, 1);
        _exit(0);
    }
    close(gate[0]);
    std::atomic<int> exits{0};
    ProcessExitSource source(child, DispatchQueue::global());
    source.setEventHandler([&] { ++exits; });
    source.resume();
    // The child is still blocked on the gate here, so its exit is certain to come after the
    // cancel.
    source.cancel();
    EXPECT_TRUE(source.isCancelled());
    // Closing the last write end gives the child end of file, so its read returns 0 and it exits
    // without a byte being sent. That works only because the child closed its own copy of this
    // end.
    close(gate[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    sleepMs(30);
    EXPECT_EQ(exits.load(), 0);
}

TEST(DispatchSourceTest, ReadHandlersRunOnTheWatchingThreadOnlyWhileTheirSerialQueueIsIdle) {
    Pipe p;
    DispatchQueue queue = DispatchQueue::serial("test.read.watch");
    // Set before the source is made. It lets read handlers for this queue run directly on the
    // thread that watches descriptors.
    queue.impl()->readsOnWatchThread = true;
    auto threadName = [] {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        return std::string(name);
    };
    std::mutex m;
    std::vector<std::string> ranOn;
    std::atomic<bool> inHandler{false}, overlapped{false}, current{true}, blockQueued{false};
    std::atomic<int> slowHandlers{0};
    ReadSource source(p.r, queue);
    source.setEventHandler([&] {
        inHandler = true;
        if (!queue.isCurrent()) current = false;
        char buf[64];
        ssize_t n = read(p.r, buf, sizeof buf);
        // Only "slow" begins with this letter. That run stays in the handler until the test has
        // queued a block, giving the block a real chance to overlap; the later "x" run passes
        // straight through.
        if (n > 0 && buf[0] == 's') {
            // Still running when the queue gets a block of its own.
            ++slowHandlers;
            waitFor([&] { return blockQueued.load(); });
        }
        {
            std::lock_guard lock(m);
            ranOn.push_back(threadName());
        }
        inHandler = false;
    });
    source.resume();

    // Idle queue: the handler runs at once on the thread that watches descriptors, as a block
    // of the queue, and the queue's own blocks wait for it.
    p.put("slow");
    ASSERT_TRUE(waitFor([&] { return slowHandlers.load() == 1; }));
    std::atomic<bool> blockRan{false};
    queue.async([&] {
        if (inHandler) overlapped = true;
        blockRan = true;
    });
    blockQueued = true;
    ASSERT_TRUE(waitFor([&] { return blockRan.load(); }));
    EXPECT_FALSE(overlapped.load());

    // Busy queue: the event waits for the running block and then comes through the queue.
    std::atomic<bool> release{false}, busy{false};
    queue.async([&] {
        busy = true;
        while (!release) sleepMs(1);
        busy = false;
    });
    ASSERT_TRUE(waitFor([&] { return busy.load(); }));
    p.put("x");
    // The event has had 50 ms while the queue is held by the busy block, and still only the "slow"
    // run may be recorded.
    sleepMs(50);
    {
        std::lock_guard lock(m);
        EXPECT_EQ(ranOn.size(), 1u);
    }
    release = true;
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(m);
        return ranOn.size() == 2;
    }));
    source.cancel();
    std::lock_guard lock(m);
    // Entry 0 is the "slow" run, taken directly by the watching thread; entry 1 is the "x" run,
    // which had to go through the queue to another thread.
    EXPECT_EQ(ranOn[0], "tg.io");
    EXPECT_NE(ranOn[1], "tg.io");
    EXPECT_TRUE(current.load());
}

// Sources are watched and let go from many threads at once while others' events come in. A
// descriptor that is readable before it is watched has its first event delivered, and each
// handler reads only its own descriptor, also when numbers are handed out again at once.
TEST(DispatchSourceTest, SourcesWatchedAndCancelledOnManyThreadsEachGetTheirOwnFirstEvent) {
    constexpr int kThreads = 8, kRounds = 200;
    std::atomic<int> delivered{0}, wrong{0}, missed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                Pipe p;
                // Each thread writes its own letter, 'a' to 'h', so a byte that came from another
                // thread's pipe is recognised as wrong.
                const char mark[2] = {char('a' + t), 0};
                p.put(mark);  // readable before it is watched
                std::atomic<bool> got{false};
                ReadSource source(p.r, DispatchQueue::serial("test.many"));
                source.setEventHandler([&, fd = p.r] {
                    char c = 0;
                    // A further run after the byte was taken finds the pipe empty and leaves
                    // without touching the counters.
                    if (read(fd, &c, 1) != 1) return;
                    if (c != mark[0]) ++wrong;
                    got = true;
                });
                source.resume();
                const bool arrived = waitFor([&] { return got.load(); }, 5.0);
                source.cancel();
                // One miss ends this thread's loop; otherwise 200 rounds, each waiting out its
                // limit of 5, would drag on.
                if (!arrived) {
                    ++missed;
                    break;
                }
                ++delivered;
            }
        });
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(missed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    // 8 threads times 200 rounds: 1600 first events, none lost.
    EXPECT_EQ(delivered.load(), kThreads * kRounds);
}

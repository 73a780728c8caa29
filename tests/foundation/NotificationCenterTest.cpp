/*
 * Exercises the notification center that works inside one process. Observers register by name and
 * sender, and the token they get back keeps the registration alive until it is reset, replaced or
 * destroyed. A plain observer is called before post returns, while one with a queue is called
 * there later, and its token is checked again just before the call. The tests cover changes made
 * from inside a handler, delivery on the main thread and use from several threads at once.
 */
#include "platform/foundation/NotificationCenter.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/RunLoop.h"

using namespace foundation;

namespace {

struct Recorder {
    std::vector<std::string> names;
    std::vector<const void *> objects;
    // The handler holds a pointer to this recorder, so the recorder must stay in place and outlive
    // the registration.
    NotificationHandler handler() {
        return [this](const Notification &n) {
            names.push_back(n.name);
            objects.push_back(n.object);
        };
    }
};

}  // namespace

TEST(NotificationCenterTest, ObserversMatchByNameAndSender) {
    NotificationCenter center;
    // Senders are compared by address only, so two plain integers will do.
    int senderA = 0, senderB = 0;
    struct Case {
        const char *label;
        std::string name;
        const void *object;
        int expected;  // of the four posts below
    };
    // An empty name and a null sender act as wildcards. For the observer of senderB with any name,
    // the second and third posts match, which gives 2; the fourth has no sender and does not
    // count.
    const Case cases[] = {
        {"any name, any sender", "", nullptr, 4},
        {"name, any sender", "Changed", nullptr, 2},
        {"name and sender", "Changed", &senderA, 1},
        {"any name, one sender", "", &senderB, 2},
        {"unknown name", "Other", nullptr, 0},
    };
    // Sized before the handlers take references to it and never resized, so those references stay
    // valid.
    std::vector<int> counts(std::size(cases), 0);
    // Keeping the tokens here keeps the observers registered; a discarded token would unregister
    // at once.
    std::vector<ObserverToken> tokens;
    for (size_t i = 0; i < std::size(cases); ++i)
        tokens.push_back(center.addObserver(cases[i].name, cases[i].object, [&counts, i](const Notification &) { ++counts[i]; }));

    center.post("Changed", &senderA);
    center.post("Changed", &senderB);
    center.post("Removed", &senderB);
    center.post("Removed");
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(counts[i], cases[i].expected) << cases[i].label;
}

TEST(NotificationCenterTest, HandlerReceivesNameSenderAndUserInfo) {
    NotificationCenter center;
    int sender = 0;
    Notification seen;
    auto token = center.addObserver("Changed", nullptr, [&](const Notification &n) { seen = n; });
    center.post("Changed", &sender, Dictionary{{"key", Value(42)}});
    // Read straight after the post with no waiting, since an observer without a queue has already
    // run.
    EXPECT_EQ(seen.name, "Changed");
    EXPECT_EQ(seen.object, &sender);
    EXPECT_EQ(seen.userInfo.integer("key"), 42);
}

TEST(NotificationCenterTest, DestroyingOrResettingTheTokenUnregisters) {
    NotificationCenter center;
    Recorder r;
    {
        auto token = center.addObserver("N", nullptr, r.handler());
        center.post("N");
        EXPECT_EQ(center.observerCount(), 1u);
    }
    // The token went out of scope above, so this post must leave the recorded count at 1.
    center.post("N");
    EXPECT_EQ(r.names.size(), 1u);
    EXPECT_EQ(center.observerCount(), 0u);

    auto token = center.addObserver("N", nullptr, r.handler());
    EXPECT_TRUE(token.isActive());
    token.reset();
    EXPECT_FALSE(token.isActive());
    center.post("N");
    EXPECT_EQ(r.names.size(), 1u);
}

TEST(NotificationCenterTest, MovedTokenKeepsTheRegistrationAndAssignmentReleasesTheOld) {
    NotificationCenter center;
    int first = 0, second = 0;
    ObserverToken token = center.addObserver("N", nullptr, [&](const Notification &) { ++first; });
    // The registration moves along, so the emptied token must not unregister it when it is
    // destroyed.
    ObserverToken moved = std::move(token);
    center.post("N");
    EXPECT_EQ(first, 1);

    // The new observer is registered before the assignment releases the old one. Only one is left,
    // so the next post raises second and not first.
    moved = center.addObserver("N", nullptr, [&](const Notification &) { ++second; });
    center.post("N");
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(center.observerCount(), 1u);
}

TEST(NotificationCenterTest, TokenMayOutliveItsCenter) {
    ObserverToken token;
    {
        NotificationCenter center;
        // The assignment carries the registration out of the block, so the center is destroyed
        // while a token for it is still active.
        token = center.addObserver("N", nullptr, [](const Notification &) {});
    }
    token.reset();  // must not touch the destroyed center
    SUCCEED();
}

TEST(NotificationCenterTest, HandlerMayRemoveItselfAndOthers) {
    NotificationCenter center;
    int selfCalls = 0, otherCalls = 0;
    // Declared first because the handler refers to both, though they are filled in only later.
    ObserverToken self, other;
    // Registered first, so it runs before "other" in the same post and removes it after the
    // post took its snapshot: "other" must not be called any more.
    self = center.addObserver("N", nullptr, [&](const Notification &) {
        ++selfCalls;
        // The handler removes its own registration while running and still uses its captures on
        // the next line, so the center must keep the function alive until it returns.
        self.reset();
        other.reset();
    });
    other = center.addObserver("N", nullptr, [&](const Notification &) { ++otherCalls; });
    center.post("N");
    // Neither observer is left for the second post, so both counts stay as they were.
    center.post("N");
    EXPECT_EQ(selfCalls, 1);
    EXPECT_EQ(otherCalls, 0);
    EXPECT_EQ(center.observerCount(), 0u);
}

TEST(NotificationCenterTest, HandlerMayPostAndAddObservers) {
    NotificationCenter center;
    std::vector<std::string> order;
    std::vector<ObserverToken> added;
    auto outer = center.addObserver("Outer", nullptr, [&](const Notification &) {
        order.push_back("outer");
        // The token has to be stored, or the new observer would be gone as soon as this statement
        // ends.
        added.push_back(center.addObserver("Outer", nullptr, [&](const Notification &) { order.push_back("late"); }));
        // A post from inside a handler is delivered at once, so the center can't hold a lock that
        // this call needs.
        center.post("Inner");
    });
    auto inner = center.addObserver("Inner", nullptr, [&](const Notification &) { order.push_back("inner"); });
    center.post("Outer");
    EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner"}));  // "late" only from the next post
    order.clear();
    center.post("Outer");
    // The outer handler adds a second "late" observer during this post, but only the one from the
    // first post runs, hence a single entry.
    EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner", "late"}));
    order.clear();
    outer.reset();
    added.clear();
    center.post("Outer");
    EXPECT_TRUE(order.empty());
}

TEST(NotificationCenterTest, QueuedObserverRunsOnItsQueue) {
    NotificationCenter center;
    auto queue = DispatchQueue::serial("test.notifications");
    // Written on the queue's thread and read here. The handler signals only after the write, so
    // waiting first makes the value ready.
    std::atomic<bool> onQueue{false};
    DispatchSemaphore done;
    auto token = center.addObserver("N", nullptr, queue, [&](const Notification &n) {
        onQueue = queue.isCurrent() && n.userInfo.string("k") == "v";
        done.signal();
    });
    center.post("N", nullptr, Dictionary{{"k", Value("v")}});
    ASSERT_TRUE(done.wait(5));
    EXPECT_TRUE(onQueue);
}

TEST(NotificationCenterTest, QueuedDeliveryIsSkippedWhenTheTokenIsGoneBeforeItRuns) {
    NotificationCenter center;
    auto queue = DispatchQueue::serial("test.notifications.suspended");
    std::atomic<int> calls{0};
    auto token = center.addObserver("N", nullptr, queue, [&](const Notification &) { ++calls; });
    // With the queue held back, the delivery is still waiting when the token is reset. That makes
    // the order certain instead of a matter of timing.
    queue.suspend();
    center.post("N");
    token.reset();
    queue.resume();
    DispatchSemaphore drained;
    // A serial queue runs its work in order, so once this block has run, a delivery queued before
    // it would have run too.
    queue.async([&] { drained.signal(); });
    ASSERT_TRUE(drained.wait(5));
    EXPECT_EQ(calls.load(), 0);
}

TEST(NotificationCenterTest, MainQueueObserverAndPostOnMain) {
    ASSERT_TRUE(isMainThread());
    NotificationCenter center;
    std::atomic<int> onMain{0}, offMain{0};
    // Counting by thread makes a call on the wrong one visible, not just a missing call.
    auto token = center.addObserver("N", nullptr, [&](const Notification &) { (isMainThread() ? onMain : offMain)++; });

    // On the main thread postOnMain delivers before it returns.
    center.postOnMain("N");
    EXPECT_EQ(onMain.load(), 1);

    // From another thread it is queued for the main thread.
    std::thread([&] { center.postOnMain("N"); }).join();
    // The posting thread has finished, yet the count is unchanged: the delivery waits until the
    // main run loop runs below.
    EXPECT_EQ(onMain.load(), 1);
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return onMain.load() == 2; }, 5));
    EXPECT_EQ(offMain.load(), 0);

    std::atomic<int> queued{0};
    // Here the observer asks for the main queue, so even a plain post from another thread reaches
    // it on the main thread.
    auto mainToken = center.addObserver("M", nullptr, DispatchQueue::main(), [&](const Notification &) {
        if (isMainThread()) ++queued;
    });
    std::thread([&] { center.post("M"); }).join();
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return queued.load() == 1; }, 5));
}

TEST(NotificationCenterTest, ConcurrentPostsAndRegistrationsAreSafe) {
    NotificationCenter center;
    std::atomic<bool> stop{false};
    std::atomic<long> delivered{0};
    std::vector<std::thread> threads;
    // Each round adds a posting thread at an even index and a registering thread at the odd index
    // after it; the joins below depend on this order.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (!stop) center.post("N");
        });
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                auto token = center.addObserver("N", nullptr, [&](const Notification &) { ++delivered; });
                // Odd rounds unregister by an explicit reset and even ones through the destructor,
                // so both ways run against the posts.
                if (i % 2) token.reset();
            }
        });
    }
    // The registering threads end by themselves and are joined first, so posts go on during all
    // their work. The posting threads loop until stop is set, and joining them earlier would wait
    // forever.
    for (size_t i = 1; i < threads.size(); i += 2) threads[i].join();
    stop = true;
    for (size_t i = 0; i < threads.size(); i += 2) threads[i].join();
    // The number of deliveries depends on timing and is not checked, but no registration may be
    // left over.
    EXPECT_EQ(center.observerCount(), 0u);
}

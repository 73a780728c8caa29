// Sleep and wake through the status-menu controller: which connections are stopped before sleep,
// which are started again after wake, and which transitions a later sleep or a stop-all ends.

#include "support/QMSControllerTestSupport.h"

#include "model/QMSLog.h"
#include "platform/system/Workspace.h"

using namespace controller_test;

namespace {

// Posts workspace sleep and wake notifications and judges the controller by the start and stop
// counters of each record's runner, by the record's state bits and by the reconnect snapshot.
// sleep() records and stops what is active; wake() then begins a resume that retries until the old
// runner has ended. Tests set a runner's running flag by hand to imitate a transport that is still
// alive, and advance() moves the test clock so that retries and the deadline come round. The
// record should be idle before the wake, so that later starts can only come from the resume or
// from the test's own change.
class ControllerSleepTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        controller->appConfig()->setConfigForKey("relaunchOnWake", true);
    }

public:
    using ControllerTest::controller;
    using ControllerTest::pump;
    using ControllerTest::tree;

    // A forward that is connected on a running runner.
    QMSConnection::Pointer connected(const std::string &name) {
        // Status and runner are set directly, without a start, so starts() stays 0 until something
        // really starts the record.
        auto record = add(name, ConnectionTypeLocalForward);
        record->setStatus(ConnectionStatusConnected);
        runnerOf(record).running = true;
        return record;
    }
    void sleep() {
        sys::Workspace::notificationCenter().post(sys::kWorkspaceWillSleepNotification);
        pump();
    }
    void wake() {
        sys::Workspace::notificationCenter().post(sys::kWorkspaceDidWakeNotification);
        pump();
    }
    // Moves the clock on in retry steps, letting the main queue run after each.
    void advance(double seconds) {
        // A pump after each step lets a retry that re-arms itself run again. advance(0.4) takes
        // two steps; a length between steps is rounded up, so 0.5 moves the clock by 0.6.
        for (double done = 0; done < seconds; done += 0.2) {
            clock->advance(0.2);
            pump();
        }
    }
    static int starts(const QMSConnection::Pointer &c) { return runnerOf(c).starts.load(); }
    static int stops(const QMSConnection::Pointer &c) { return runnerOf(c).stops.load(); }
};

TEST_F(ControllerSleepTest, SettingOffLeavesEveryConnectionAlone) {
    controller->appConfig()->setConfigForKey("relaunchOnWake", false);
    auto a = connected("a");
    sleep();
    EXPECT_EQ(stops(a), 0);
    EXPECT_EQ(a->status() & ConnectionStatusStateMask, ConnectionStatusConnected);
    EXPECT_EQ(controller->sleepTransitionRevision(), 0u);
    // Idle with no running transport is the state in which a resume could start it, so zero starts
    // below means that no resume was attempted.
    a->setStatus(ConnectionStatusIdle);
    runnerOf(a).running = false;
    wake();
    advance(1);
    EXPECT_EQ(starts(a), 0);
    EXPECT_FALSE(controller->sleepWakeRequested());
}

TEST_F(ControllerSleepTest, StopsActiveConnectionsAndStartsExactlyThoseAfterWake) {
    auto a = connected("a");
    auto b = add("b", ConnectionTypeSOCKSProxy);
    // Connecting counts as active too, so b has to be stopped and restored just like the connected
    // a.
    b->setStatus(ConnectionStatusConnecting);
    runnerOf(b).running = true;
    auto idle = add("idle", ConnectionTypeLocalForward);

    sleep();
    EXPECT_EQ(stops(a), 1);
    EXPECT_EQ(stops(b), 1);
    EXPECT_EQ(stops(idle), 0);
    ASSERT_EQ(controller->sleepReconnectSnapshot().size(), 2u);
    EXPECT_EQ(tree->stoppedConnections().size(), 2u);
    // The sleep's own stop must not make an entry stale: after it, the entry still matches the
    // record's current generation.
    for (const auto &entry : controller->sleepReconnectSnapshot())
        EXPECT_EQ(entry.generation, entry.connection->operationGeneration());
    ASSERT_TRUE(pump([&] { return (a->status() & ConnectionStatusStateMask) == ConnectionStatusIdle &&
                                  (b->status() & ConnectionStatusStateMask) == ConnectionStatusIdle; }));

    wake();
    ASSERT_TRUE(pump([&] { return starts(a) == 1 && starts(b) == 1; }));
    EXPECT_EQ(starts(idle), 0);
    EXPECT_TRUE(controller->sleepReconnectSnapshot().empty());
    // A retry left behind would show up here as a second start.
    advance(6);
    EXPECT_EQ(starts(a), 1);
    EXPECT_EQ(starts(b), 1);
}

// Connections touched after wake while their previous runner still winds down, and the setting
// turned off meanwhile: none is started by the resume.
TEST_F(ControllerSleepTest, LeavesConnectionsChangedBeforeTheirRestart) {
    struct Case {
        const char *what;
        // The lambdas capture nothing and get the fixture as an argument, which is why it makes
        // its inherited members public.
        std::function<void(ControllerSleepTest &, const QMSConnection::Pointer &)> change;
        int expectedStarts;
    };
    const Case cases[] = {
        {"started by the user", [](ControllerSleepTest &t, const QMSConnection::Pointer &c) {
             // The user's start has to go through before the loop ends the runner; it is then the
             // one start allowed, and the resume must add none.
             t.controller->toggleConnection(c);
             t.pump([&] { return runnerOf(c).starts.load() == 1; });
         }, 1},
        {"deleted", [](ControllerSleepTest &t, const QMSConnection::Pointer &c) { t.tree->removeConnection(c); }, 0},
        {"setting turned off", [](ControllerSleepTest &t, const QMSConnection::Pointer &) {
             t.controller->appConfig()->setConfigForKey("relaunchOnWake", false);
         }, 0},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        controller->appConfig()->setConfigForKey("relaunchOnWake", true);
        auto record = connected("r" + std::to_string(n++));
        sleep();
        ASSERT_TRUE(pump([&] { return (record->status() & ConnectionStatusStateMask) == ConnectionStatusIdle; }));
        runnerOf(record).running = true;  // the previous transport is still winding down
        wake();
        advance(0.4);
        EXPECT_EQ(controller->sleepReconnectSnapshot().size(), 1u);
        c.change(*this, record);
        // Only now could the resume act, so the following second tests whether it leaves the
        // record alone.
        runnerOf(record).running = false;
        advance(1);
        EXPECT_EQ(starts(record), c.expectedStarts);
        EXPECT_TRUE(controller->sleepReconnectSnapshot().empty());
    }
}

// A resume waiting for a runner ends with a later sleep, with stop-all, or at its deadline.
TEST_F(ControllerSleepTest, PendingResumeEndsBySleepStopAllOrDeadline) {
    struct Case {
        const char *what;
        std::function<void(ControllerSleepTest &)> interrupt;
        bool expectWarning;
    };
    const Case cases[] = {
        {"second sleep", [](ControllerSleepTest &t) { t.sleep(); }, false},
        {"stop-all", [](ControllerSleepTest &t) { t.controller->fastStopAllConnections(); }, false},
        {"deadline", [](ControllerSleepTest &) {}, true},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A warning from an earlier case would otherwise be found by the scan below.
        QMSClearLogs();
        auto record = connected("slow" + std::to_string(n++));
        sleep();
        ASSERT_TRUE(pump([&] { return (record->status() & ConnectionStatusStateMask) == ConnectionStatusIdle; }));
        runnerOf(record).running = true;  // the previous transport is still winding down
        wake();
        advance(1);
        EXPECT_EQ(controller->sleepReconnectSnapshot().size(), 1u);
        c.interrupt(*this);
        // With the runner ended a restart would be possible, so zero starts proves that the resume
        // was given up. In the deadline case the runner stays alive and only time can end the
        // wait.
        if (std::string(c.what) != "deadline") runnerOf(record).running = false;
        advance(5);
        EXPECT_EQ(starts(record), 0);
        EXPECT_TRUE(controller->sleepReconnectSnapshot().empty());
        bool warned = false;
        for (const auto &e : QMSRecentLogEntries())
            if (e.string("message").find("sleep/wake restore skipped: previous transport has not stopped") !=
                std::string::npos)
                warned = e.string("level") == "WARN";
        EXPECT_EQ(warned, c.expectWarning);
        runnerOf(record).running = false;
    }
}

}  // namespace

// Sleep and wake from a logind of the test's own on a private system bus: PrepareForSleep turns
// into the workspace's notifications, the delay inhibitor is held and let go at the right times,
// and nobody but logind is listened to.

#include "platform/system/LogindSleepMonitor.h"

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "support/FakeBusService.h"
#include "support/FakeLogind.h"
#include "platform/foundation/RunLoop.h"
#include "platform/system/Workspace.h"
#include "support/PrivateBusFixture.h"
#include "support/TempHome.h"
#include "support/UnansweringSocket.h"
#include "support/WaitFor.h"
#include "platform/system/DBusThread.h"

using testsupport::FakeBusService;
using testsupport::FakeLogind;

namespace {


class LogindSleepMonitorPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(systemBus.start());
        ASSERT_TRUE(sessionBus.start());
        auto &centre = sys::Workspace::notificationCenter();
        sleepObserver = centre.addObserver(sys::kWorkspaceWillSleepNotification, nullptr,
                                           [this](const foundation::Notification &) {
                                               ++sleeps;
                                               heldDuringSleep.push_back(sys::LogindSleepMonitor::inhibitorDescriptor() >= 0);
                                           });
        wakeObserver = centre.addObserver(sys::kWorkspaceDidWakeNotification, nullptr,
                                          [this](const foundation::Notification &) { ++wakes; });
        sys::Workspace::setSuspendedTimeSourceForTesting([this] { return suspended.load(); });
        sys::Workspace::checkForWake();  // first reading
    }
    void TearDown() override {
        sys::LogindSleepMonitor::stop();
        sys::LogindSleepMonitor::setInhibitorWanted(false);
        sys::Workspace::setSuspendedTimeSourceForTesting(nullptr);
    }

    bool pump(const std::function<bool()> &done) { return foundation::RunLoop::main().runUntil(done, 5); }
    // Lets everything already on its way arrive (nothing more is expected).
    void settle() {
        foundation::RunLoop::main().runUntil([] { return false; }, 0.3);
    }
    bool inhibitorSettled() {
        return pump([] { return !sys::LogindSleepMonitor::isInhibitPending(); });
    }

    testsupport::TempHome home;
    testsupport::PrivateBusFixture systemBus{testsupport::PrivateBusFixture::kSystemBusVariable};
    testsupport::PrivateBusFixture sessionBus{testsupport::PrivateBusFixture::kSessionBusVariable};
    foundation::ObserverToken sleepObserver, wakeObserver;
    int sleeps = 0, wakes = 0;
    std::vector<bool> heldDuringSleep;
    std::atomic<double> suspended{0};
};

TEST_F(LogindSleepMonitorPeerTest, OneSleepAndOneWakeWithTheInhibitorHeldUntilTheStopsAreIssued) {
    FakeLogind logind(systemBus.address());
    sys::LogindSleepMonitor::setInhibitorWanted(true);
    std::string error;
    ASSERT_TRUE(testsupport::startLogindSleepMonitor({}, &error)) << error;  // the system bus from the environment

    ASSERT_TRUE(pump([] { return sys::LogindSleepMonitor::inhibitorDescriptor() >= 0; }));
    EXPECT_EQ(logind.inhibitCalls(), std::vector<std::string>{"sleep Tallowgate delay"});
    EXPECT_TRUE(logind.newestHeld());

    logind.prepareForSleep(g_variant_new("(b)", TRUE));
    ASSERT_TRUE(pump([&] { return sleeps == 1; }));
    EXPECT_EQ(heldDuringSleep, std::vector<bool>{true}) << "the machine waits while the observers stop connections";
    EXPECT_EQ(sys::LogindSleepMonitor::inhibitorDescriptor(), -1);
    EXPECT_FALSE(logind.newestHeld()) << "released once the stops were issued";

    // The machine was away for a minute: logind's wake is the one that counts.
    suspended = 60;
    sys::Workspace::checkForWake();
    logind.prepareForSleep(g_variant_new("(b)", FALSE));
    ASSERT_TRUE(pump([&] { return wakes >= 1; }));
    settle();
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(sleeps, 1);

    // Taken again for the next sleep.
    ASSERT_TRUE(pump([] { return sys::LogindSleepMonitor::inhibitorDescriptor() >= 0; }));
    EXPECT_EQ(logind.inhibitCalls().size(), 2u);
    EXPECT_TRUE(logind.newestHeld());

    // Turning the setting off lets go at once.
    sys::LogindSleepMonitor::setInhibitorWanted(false);
    EXPECT_EQ(sys::LogindSleepMonitor::inhibitorDescriptor(), -1);
    EXPECT_FALSE(logind.newestHeld());
}

TEST_F(LogindSleepMonitorPeerTest, WithoutTheSettingNoInhibitorIsTakenButSleepAndWakeStillArrive) {
    FakeLogind logind(systemBus.address());
    ASSERT_TRUE(testsupport::startLogindSleepMonitor(systemBus.address()));
    logind.prepareForSleep(g_variant_new("(b)", TRUE));
    ASSERT_TRUE(pump([&] { return sleeps == 1; }));
    logind.prepareForSleep(g_variant_new("(b)", FALSE));
    ASSERT_TRUE(pump([&] { return wakes == 1; }));
    ASSERT_TRUE(inhibitorSettled());
    settle();
    EXPECT_TRUE(logind.inhibitCalls().empty());
    EXPECT_EQ(heldDuringSleep, std::vector<bool>{false});
}

TEST_F(LogindSleepMonitorPeerTest, SignalsFromAnotherSenderOrWithoutABooleanChangeNothing) {
    FakeLogind logind(systemBus.address());
    ASSERT_TRUE(testsupport::startLogindSleepMonitor(systemBus.address()));
    FakeBusService bystander(systemBus.address());
    bystander.emit(FakeLogind::kPath, FakeLogind::kInterface, "PrepareForSleep", g_variant_new("(b)", TRUE));
    logind.prepareForSleep(g_variant_new("(s)", "yes"));
    logind.prepareForSleep(nullptr);
    settle();
    EXPECT_EQ(sleeps, 0);
    EXPECT_EQ(wakes, 0);

    // The same path still works for logind itself.
    logind.prepareForSleep(g_variant_new("(b)", TRUE));
    EXPECT_TRUE(pump([&] { return sleeps == 1; }));
}

TEST_F(LogindSleepMonitorPeerTest, WithoutLogindTheSuspendedTimeDetectorStaysTheWakeSource) {
    struct Case {
        const char *what;
        std::string address;
    } cases[] = {
        {"no system bus", "unix:path=" + home.root() + "/absent"},
        {"a bus without logind", systemBus.address()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_FALSE(testsupport::startLogindSleepMonitor(c.address, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_FALSE(sys::LogindSleepMonitor::isWatching());
    }
    suspended = suspended + 60;
    sys::Workspace::checkForWake();
    EXPECT_TRUE(pump([&] { return wakes == 1; }));
}

// A system bus that takes the connection and never answers holds up neither the start nor the
// bus thread, which every other bus user shares; a start stopped meanwhile tells nothing.
TEST_F(LogindSleepMonitorPeerTest, ASystemBusThatDoesNotAnswerHoldsUpNeitherTheStartNorTheBusThread) {
    testsupport::UnansweringSocket hung(home.root() + "/hung-bus");
    ASSERT_TRUE(hung.isListening());
    bool told = false;
    sys::LogindSleepMonitor::start(hung.address(), [&](bool, const std::string &) { told = true; });
    ASSERT_TRUE(testsupport::waitFor([&] { return hung.hasWaitingConnection(); }, 5, 0.01));
    sys::DBusThread::shared().run([] {});
    EXPECT_FALSE(sys::LogindSleepMonitor::isWatching());
    sys::LogindSleepMonitor::stop();
    EXPECT_FALSE(hung.releasedByDeadline()) << "the bus thread waited for the bus";
    hung.release();
    settle();
    EXPECT_FALSE(told);

    // The wake detector is still the wake source.
    suspended = suspended + 60;
    sys::Workspace::checkForWake();
    EXPECT_TRUE(pump([&] { return wakes == 1; }));
}

TEST_F(LogindSleepMonitorPeerTest, StoppingTheMonitorGivesTheWakeBackToTheDetector) {
    FakeLogind logind(systemBus.address());
    ASSERT_TRUE(testsupport::startLogindSleepMonitor(systemBus.address()));
    // A suspend while logind was watched was logind's to report: the detector, back on, starts
    // from the time suspended by then and does not post it again.
    suspended = 30;
    sys::LogindSleepMonitor::stop();
    sys::Workspace::checkForWake();
    settle();
    EXPECT_EQ(wakes, 0);

    ASSERT_TRUE(testsupport::startLogindSleepMonitor(systemBus.address()));
    sys::LogindSleepMonitor::stop();
    logind.prepareForSleep(g_variant_new("(b)", TRUE));
    suspended = 60;
    sys::Workspace::checkForWake();
    ASSERT_TRUE(pump([&] { return wakes == 1; }));
    settle();
    EXPECT_EQ(sleeps, 0);
}

}  // namespace

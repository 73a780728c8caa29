// This process's login session from a stand-in logind on a private bus: the session is found, its
// Active property read and followed, a change announced only as invalidated is read again, and
// nobody but logind is listened to. Without a bus or logind nothing is watched, and says why.

#include "platform/system/LogindSessionMonitor.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/RunLoop.h"
#include "support/FakeBusService.h"
#include "support/FakeLogindSession.h"
#include "support/PrivateBusFixture.h"
#include "support/TempHome.h"

namespace {

using testsupport::FakeLogindSession;

class LogindSessionMonitorPeerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bus.start()); }
    void TearDown() override {
        if (monitor) monitor->stop();
        logind.stop();
        bus.stop();
    }

    void startMonitor(const std::string &address) {
        monitor = sys::LogindSessionMonitor::start(
            address, [this](bool active) { told.push_back(active); },
            [this](bool watching, const std::string &why) { outcome = std::make_pair(watching, why); });
    }
    bool pump(const std::function<bool()> &done) { return foundation::RunLoop::main().runUntil(done, 5); }
    // Lets everything already on its way arrive (nothing more is expected).
    void settle() { foundation::RunLoop::main().runUntil([] { return false; }, 0.3); }

    testsupport::TempHome home;
    testsupport::PrivateBusFixture bus{nullptr};  // the environment's bus variables stay as they are
    FakeLogindSession logind;
    std::shared_ptr<sys::LogindSessionMonitor> monitor;
    std::vector<bool> told;
    std::optional<std::pair<bool, std::string>> outcome;
};

TEST_F(LogindSessionMonitorPeerTest, FollowsTheSessionsActivePropertyFromLogindOnly) {
    ASSERT_TRUE(logind.start(bus.address(), false));
    startMonitor(bus.address());
    ASSERT_TRUE(pump([&] { return outcome.has_value() && !told.empty(); }));
    EXPECT_TRUE(outcome->first) << outcome->second;
    EXPECT_TRUE(monitor->isWatching());
    EXPECT_EQ(monitor->sessionPath(), FakeLogindSession::kSessionPath);
    EXPECT_EQ(told, std::vector<bool>{false});

    ASSERT_TRUE(logind.setActive(true));
    ASSERT_TRUE(pump([&] { return told.size() == 2; }));
    EXPECT_TRUE(told.back());

    // Someone else on the bus claiming the session went inactive is not heard.
    testsupport::FakeBusService bystander(bus.address());
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "Active", g_variant_new_boolean(FALSE));
    bystander.emit(FakeLogindSession::kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                   g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr));
    settle();
    EXPECT_EQ(told.size(), 2u);

    // Announced without its value: read again.
    ASSERT_TRUE(logind.setActive(false, false));
    ASSERT_TRUE(pump([&] { return told.size() == 3; }));
    EXPECT_FALSE(told.back());

    // Stopped: nothing more is told.
    monitor->stop();
    EXPECT_FALSE(monitor->isWatching());
    ASSERT_TRUE(logind.setActive(true));
    settle();
    EXPECT_EQ(told.size(), 3u);
}

TEST_F(LogindSessionMonitorPeerTest, NothingIsWatchedWithoutABusOrLogind) {
    struct Case {
        const char *name;
        std::string address;
    };
    const std::vector<Case> cases = {
        {"a bus without logind", bus.address()},
        {"no bus at that address", "unix:path=" + home.root() + "/no-bus-here"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        outcome.reset();
        told.clear();
        startMonitor(c.address);
        ASSERT_TRUE(pump([&] { return outcome.has_value(); }));
        EXPECT_FALSE(outcome->first);
        EXPECT_FALSE(outcome->second.empty());
        EXPECT_FALSE(monitor->isWatching());
        EXPECT_TRUE(told.empty());
        monitor->stop();
    }
}

}  // namespace

// Sleep and wake announced by logind (a fake one on a private system bus) through the status-menu
// controller with the in-process engine against a real sshd: the connected forwards are stopped
// while the delay inhibitor holds the machine, exactly those come back after wake, and a
// look-alike signal from another sender changes nothing.

#include <filesystem>

#include <gtest/gtest.h>

#include "support/ControllerPeerSupport.h"
#include "platform/foundation/PropertyList.h"
#include "platform/system/LogindSleepMonitor.h"
#include "support/FakeBusService.h"
#include "support/FakeLogind.h"
#include "support/PrivateBusFixture.h"

namespace ConfigKey = ConnectionConfigKey;
using foundation::Dictionary;
using foundation::RunLoop;
using foundation::Value;

namespace {

class ControllerLogindSleepPeerTest : public controller_peer::ControllerPeerTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(systemBus.start());
        ASSERT_TRUE(sessionBus.start());
        logind.emplace(systemBus.address());
        std::string error;
        ASSERT_TRUE(testsupport::startLogindSleepMonitor({}, &error)) << error;

        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(QMSAppConfig::configFilePath()).parent_path(), ignored);
        // The settings as the application finds them at launch.
        ASSERT_TRUE(foundation::writePropertyListFile(
            QMSAppConfig::configFilePath(),
            Value(Dictionary{{"relaunchOnWake", Value(true)}, {"useNotificationCenter", Value(false)}})));
        startController(controller_peer::Runner::InProcess, /*keepConfig=*/true);
    }
    void TearDown() override {
        stopController();
        sys::LogindSleepMonitor::stop();
        sys::LogindSleepMonitor::setInhibitorWanted(false);
        logind.reset();
        resetEngines();
        std::error_code ignored;
        std::filesystem::remove(QMSAppConfig::configFilePath(), ignored);
    }

    // A local forward listening on localPort to the web server.
    QMSConnection::Pointer addForward(const std::string &name, std::uint16_t localPort) {
        return addConnection(name, ConnectionTypeLocalForward, webForward(server, localPort));
    }

    testsupport::PrivateBusFixture systemBus{testsupport::PrivateBusFixture::kSystemBusVariable};
    testsupport::PrivateBusFixture sessionBus{testsupport::PrivateBusFixture::kSessionBusVariable};
    std::optional<testsupport::FakeLogind> logind;
    testsupport::SSHServerFixture server;
};

TEST_F(ControllerLogindSleepPeerTest, ConnectedForwardsStopForSleepAndOnlyThoseComeBackAfterWake) {
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(startHTTPServer());
    // relaunchOnWake is on from launch: the inhibitor is held before any sleep.
    ASSERT_TRUE(RunLoop::main().runUntil([] { return sys::LogindSleepMonitor::inhibitorDescriptor() >= 0; }, 5));
    EXPECT_TRUE(logind->newestHeld());

    const std::uint16_t portA = testsupport::freeTCPPort(), portB = testsupport::freeTCPPort();
    auto a = addForward("a", portA);
    auto b = addForward("b", portB);
    auto idle = addForward("idle", testsupport::freeTCPPort());
    controller->startConnection(a);
    controller->startConnection(b);
    ASSERT_TRUE(waitForState({a, b}, ConnectionStatusConnected, 30)) << recentLog() << server.log();
    const auto generationOfIdle = idle->operationGeneration();

    // Somebody else's look-alike signal is not a sleep.
    testsupport::FakeBusService bystander(systemBus.address());
    bystander.emit(testsupport::FakeLogind::kPath, testsupport::FakeLogind::kInterface, "PrepareForSleep",
                   g_variant_new("(b)", TRUE));
    RunLoop::main().runUntil([] { return false; }, 0.5);
    EXPECT_EQ(state(a), ConnectionStatusConnected);
    EXPECT_EQ(state(b), ConnectionStatusConnected);
    EXPECT_TRUE(logind->newestHeld());

    logind->prepareForSleep(g_variant_new("(b)", TRUE));
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return controller->sleepReconnectSnapshot().size() == 2; }, 5));
    // The inhibitor goes once the stops are issued, not before.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !logind->newestHeld(); }, 5));
    ASSERT_TRUE(waitForState({a, b}, ConnectionStatusIdle, 15)) << recentLog();
    EXPECT_NE(curl(portA), "hello through the tunnel\n");

    logind->prepareForSleep(g_variant_new("(b)", FALSE));
    ASSERT_TRUE(waitForState({a, b}, ConnectionStatusConnected, 30)) << recentLog();
    EXPECT_EQ(curl(portA), "hello through the tunnel\n");
    EXPECT_EQ(curl(portB), "hello through the tunnel\n");
    EXPECT_EQ(state(idle), ConnectionStatusIdle);
    EXPECT_EQ(idle->operationGeneration(), generationOfIdle) << "the idle forward was never touched";
    // Held again for the next sleep.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return logind->inhibitCalls().size() == 2 && logind->newestHeld(); }, 5));
}

}  // namespace

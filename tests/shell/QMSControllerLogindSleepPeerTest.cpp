// Sleep and wake announced by logind (a fake one on a private system bus) through the status-menu
// controller with the in-process engine against a real sshd: the connected forwards are stopped
// while the delay inhibitor holds the machine, exactly those come back after wake, and a
// look-alike signal from another sender changes nothing.

#include <filesystem>

#include <gtest/gtest.h>

#include "model/QMSConnectionLifecycle.h"
#include "model/QMSLog.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "platform/system/LogindSleepMonitor.h"
#include "shell/QMSAppDelegate.h"
#include "shell/QMSController.h"
#include "shell/QMSRevealableSecretField.h"
#include "support/AppKitDriver.h"
#include "support/FakeBusService.h"
#include "support/FakeLogind.h"
#include "support/PeerProcess.h"
#include "support/PrivateBusFixture.h"
#include "support/SSHServerFixture.h"
#include "support/TempHome.h"
#include "tunnel/QMSConnectionProcess.h"
#include "tunnel/QMSLibSSH2Transport.h"

namespace Key = ConnectionConfigKey;
using foundation::Dictionary;
using foundation::RunLoop;
using foundation::Value;

namespace {

class ControllerLogindSleepPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(systemBus.start());
        ASSERT_TRUE(sessionBus.start());
        logind.emplace(systemBus.address());
        std::string error;
        ASSERT_TRUE(sys::LogindSleepMonitor::start({}, &error)) << error;

        std::error_code ignored;
        std::filesystem::remove(QMSConnections::connectionsFilePath(), ignored);
        std::filesystem::create_directories(std::filesystem::path(QMSAppConfig::configFilePath()).parent_path(), ignored);
        // The settings as the application finds them at launch.
        ASSERT_TRUE(foundation::writePropertyListFile(
            QMSAppConfig::configFilePath(),
            Value(Dictionary{{"relaunchOnWake", Value(true)}, {"useNotificationCenter", Value(false)}})));
        foundation::UserDefaults::resetForTesting();
        foundation::UserDefaults::standard().set(QMSLibSSH2TransportEnabled, true);
        security::Keychain::setBackend(std::make_shared<security::MemoryKeychainStore>());
        QMSLibSSH2Transport::installWithConnectionRunner();
        scope.responder->answerKind(appkit::ModalKind::ModalWindow, {1, {}, {}});  // host keys confirmed
        delegate = std::make_shared<QMSAppDelegate>();
        delegate->setPrefsWindowController(std::make_shared<QMSDefaultPrefsWindowController>());
        delegate->makeStatusMenu();
        controller = QMSController::initWithDelegate(delegate);
    }
    void TearDown() override {
        for (auto &record : records)
            if (record) QMSConnectionLifecycle::stopConnectionSynchronous(record);
        RunLoop::main().runUntil([] { return false; }, 0.3);
        records.clear();
        controller.reset();
        sys::LogindSleepMonitor::stop();
        sys::LogindSleepMonitor::setInhibitorWanted(false);
        logind.reset();
        QMSConnectionProcess::setTransportFactory(nullptr);
        QMSConnectionRunner::setFactory(nullptr);
        QMSHostnameScriptRun::setFactory(nullptr);
        security::Keychain::setBackend(nullptr);
        foundation::UserDefaults::resetForTesting();
        std::error_code ignored;
        std::filesystem::remove(QMSAppConfig::configFilePath(), ignored);
        appkit::StatusBar::system().reset();
    }

    bool startHTTPServer() {
        web.write("hello.txt", "hello through the tunnel\n");
        httpPort = testsupport::freeTCPPort();
        if (!http.launch("/usr/bin/python3", {"-m", "http.server", std::to_string(httpPort), "--bind", "127.0.0.1",
                                              "--directory", web.path()}))
            return false;
        return testsupport::waitForTCPPort(httpPort);
    }

    // A local forward listening on localPort to the web server.
    QMSConnection::Pointer addForward(const std::string &name, std::uint16_t localPort) {
        Dictionary config{{Key::sshServer, Value("127.0.0.1")},
                          {Key::sshPort, Value(std::to_string(server.port()))},
                          {Key::sshUsername, Value(server.userName())},
                          {Key::useCustomIdentity, Value(1)},
                          {Key::sshIdentityFile, Value(server.userKeyPath())},
                          {Key::localBindAddress, Value("127.0.0.1")},
                          {Key::localBindPort, Value(std::to_string(localPort))},
                          {Key::remoteHost, Value("127.0.0.1")},
                          {Key::remotePort, Value(std::to_string(httpPort))}};
        auto tree = controller->connections();
        if (!tree->getContainerForConnectionType(ConnectionTypeLocalForward))
            tree->addContainerForConnectionType(ConnectionTypeLocalForward);
        auto made = QMSConnection::initWithName(name, ConnectionTypeLocalForward, config);
        EXPECT_TRUE(tree->addRootConnection(made).has_value());
        records.push_back(made);
        return made;
    }

    static ConnectionStatus state(const QMSConnection::Pointer &c) { return c->status() & ConnectionStatusStateMask; }
    bool waitForState(std::initializer_list<QMSConnection::Pointer> list, ConnectionStatus wanted, double seconds) {
        return RunLoop::main().runUntil(
            [&] {
                for (const auto &c : list)
                    if (state(c) != wanted) return false;
                return true;
            },
            seconds);
    }
    static std::string curl(std::uint16_t port) {
        auto result = foundation::runProcess(
            "/usr/bin/curl", {"-s", "--max-time", "5", "http://127.0.0.1:" + std::to_string(port) + "/hello.txt"},
            std::nullopt, 10);
        return result.ok() ? result->standardOutput : std::string("(curl failed to run)");
    }
    static std::string recentLog() {
        std::string text;
        for (const auto &entry : QMSRecentLogEntries()) text += entry.string("message") + "\n";
        return text;
    }

    testsupport::PrivateBusFixture systemBus{testsupport::PrivateBusFixture::kSystemBusVariable};
    testsupport::PrivateBusFixture sessionBus{testsupport::PrivateBusFixture::kSessionBusVariable};
    std::optional<testsupport::FakeLogind> logind;
    testsupport::SSHServerFixture server;
    appkit_test::AppKitScope scope;
    std::shared_ptr<QMSAppDelegate> delegate;
    std::shared_ptr<QMSController> controller;
    std::vector<QMSConnection::Pointer> records;
    testsupport::TempFolder web{"tallowgate-web"};
    testsupport::PeerProcess http;
    std::uint16_t httpPort = 0;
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

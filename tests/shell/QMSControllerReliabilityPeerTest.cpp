// The status-menu controller with the real engines against a real sshd: a server that is killed
// and comes back 1 s later is reconnected to within the reconnect interval plus 5 s, and traffic
// flows through the forward again; a wrong password, typed or saved, ends idle after a declined
// re-prompt and is never retried. Both engines, with autoReconnect on and a 2 s interval.

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "model/QMSConnectionLifecycle.h"
#include "model/QMSKeychain.h"
#include "model/QMSLog.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "shell/QMSAppDelegate.h"
#include "shell/QMSController.h"
#include "shell/QMSRevealableSecretField.h"
#include "support/AppKitDriver.h"
#include "support/MachineLock.h"
#include "support/PeerProcess.h"
#include "support/SSHTestUser.h"
#include "support/SSHServerFixture.h"
#include "support/TempHome.h"
#include "tunnel/QMSConnectionProcess.h"
#include "tunnel/QMSLibSSH2Transport.h"

namespace Key = ConnectionConfigKey;
using foundation::Dictionary;
using foundation::RunLoop;
using foundation::Value;

namespace {

struct Engine {
    const char *name;
    bool inProcess;
};

class ControllerReliabilityPeerTest : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        std::error_code ignored;
        std::filesystem::remove(QMSConnections::connectionsFilePath(), ignored);
        std::filesystem::remove(QMSAppConfig::configFilePath(), ignored);
        foundation::UserDefaults::resetForTesting();
        foundation::UserDefaults::standard().set(QMSLibSSH2TransportEnabled, GetParam().inProcess);
        security::Keychain::setBackend(std::make_shared<security::MemoryKeychainStore>());
        QMSLibSSH2Transport::installWithConnectionRunner();
        // Host-key dialogs are confirmed.
        scope.responder->answerKind(appkit::ModalKind::ModalWindow, {1, {}, {}});
        delegate = std::make_shared<QMSAppDelegate>();
        delegate->setPrefsWindowController(std::make_shared<QMSDefaultPrefsWindowController>());
        delegate->makeStatusMenu();
        controller = QMSController::initWithDelegate(delegate);
        controller->appConfig()->setConfigForKey("useNotificationCenter", false);
    }
    void TearDown() override {
        if (record) QMSConnectionLifecycle::stopConnectionSynchronous(record);
        RunLoop::main().runUntil([] { return false; }, 0.3);
        record.reset();
        controller.reset();
        QMSConnectionProcess::setTransportFactory(nullptr);
        QMSConnectionRunner::setFactory(nullptr);
        QMSHostnameScriptRun::setFactory(nullptr);
        security::Keychain::setBackend(nullptr);
        foundation::UserDefaults::resetForTesting();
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

    QMSConnection::Pointer addForward(const testsupport::SSHServerFixture &server) {
        localPort = testsupport::freeTCPPort();
        Dictionary config{{Key::sshServer, Value("127.0.0.1")},
                          {Key::sshPort, Value(std::to_string(server.port()))},
                          {Key::sshUsername, Value(server.userName())},
                          {Key::useCustomIdentity, Value(1)},
                          {Key::sshIdentityFile, Value(server.userKeyPath())},
                          {Key::localBindAddress, Value("127.0.0.1")},
                          {Key::localBindPort, Value(std::to_string(localPort))},
                          {Key::remoteHost, Value("127.0.0.1")},
                          {Key::remotePort, Value(std::to_string(httpPort))},
                          {Key::autoReconnect, Value(1)},
                          {Key::reconnectInterval, Value(2)},
                          {Key::sshServerAliveInterval, Value(1)},
                          {Key::sshServerAliveCountMax, Value(3)}};
        auto tree = controller->connections();
        if (!tree->getContainerForConnectionType(ConnectionTypeLocalForward))
            tree->addContainerForConnectionType(ConnectionTypeLocalForward);
        auto made = QMSConnection::initWithName("web", ConnectionTypeLocalForward, config);
        EXPECT_TRUE(tree->addRootConnection(made).has_value());
        return made;
    }

    bool waitForState(ConnectionStatus state, double seconds) {
        return RunLoop::main().runUntil([&] { return (record->status() & ConnectionStatusStateMask) == state; }, seconds);
    }

    // The log lines of this run, for failure messages.
    static std::string recentLog() {
        std::string text;
        for (const auto &entry : QMSRecentLogEntries()) text += entry.string("message") + "\n";
        return text;
    }

    // The "Failed password" lines in sshd's log so far.
    static std::size_t failedPasswords(const testsupport::SSHServerFixture &server) {
        const std::string log = server.log();
        std::size_t failures = 0;
        for (auto at = log.find("Failed password"); at != std::string::npos; at = log.find("Failed password", at + 1))
            ++failures;
        return failures;
    }

    std::string curl() const {
        auto result = foundation::runProcess(
            "/usr/bin/curl", {"-s", "--max-time", "5", "http://127.0.0.1:" + std::to_string(localPort) + "/hello.txt"},
            std::nullopt, 10);
        return result.ok() ? result->standardOutput : std::string("(curl failed to run)");
    }

    appkit_test::AppKitScope scope;
    std::shared_ptr<QMSAppDelegate> delegate;
    std::shared_ptr<QMSController> controller;
    QMSConnection::Pointer record;
    testsupport::TempFolder web{"tallowgate-web"};
    testsupport::PeerProcess http;
    std::uint16_t httpPort = 0, localPort = 0;
};

TEST_P(ControllerReliabilityPeerTest, KilledServerThatComesBackIsReconnected) {
    testsupport::SSHServerFixture server;
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(startHTTPServer());
    record = addForward(server);
    controller->startConnection(record);
    ASSERT_TRUE(waitForState(ConnectionStatusConnected, 30)) << recentLog() << server.log();
    EXPECT_EQ(curl(), "hello through the tunnel\n");

    server.killAll();
    ASSERT_TRUE(waitForState(ConnectionStatusError, 15)) << record->status();
    EXPECT_TRUE(record->isReconnecting());
    RunLoop::main().runUntil([] { return false; }, 1.0);
    ASSERT_TRUE(server.restart());
    const auto restartedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitForState(ConnectionStatusConnected, 2 + 5)) << record->statusForKey("message").stringValue();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - restartedAt).count(), 7.0);
    EXPECT_FALSE(record->isReconnecting());
    EXPECT_EQ(curl(), "hello through the tunnel\n");
}

// A server that stops answering (its processes stopped, TCP open) is noticed through the
// keep-alive limit (1 s x 3), no attempt succeeds while it stays stopped, and once it continues
// the next reconnect succeeds.
TEST_P(ControllerReliabilityPeerTest, StoppedServerIsNoticedAndReconnectedAfterItContinues) {
    testsupport::SSHServerFixture server;
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(startHTTPServer());
    record = addForward(server);
    controller->startConnection(record);
    ASSERT_TRUE(waitForState(ConnectionStatusConnected, 30)) << recentLog() << server.log();

    server.pause();
    const auto pausedAt = std::chrono::steady_clock::now();
    const bool failed = waitForState(ConnectionStatusError, 8);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - pausedAt).count();
    if (!failed) server.resume();
    ASSERT_TRUE(failed) << recentLog();
    EXPECT_LT(took, 5.0);
    EXPECT_TRUE(record->isReconnecting());
    // Attempts made while it stays stopped never connect.
    EXPECT_FALSE(RunLoop::main().runUntil([&] { return (record->status() & ConnectionStatusStateMask) == ConnectionStatusConnected; }, 4));

    server.resume();
    const auto resumedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitForState(ConnectionStatusConnected, 2 + 5 + 1)) << recentLog();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - resumedAt).count(), 2 + 5.0);
    EXPECT_EQ(curl(), "hello through the tunnel\n");
}

// A wrong password typed once, then Cancel at the re-prompt: the connection ends idle and is
// not reconnected although autoReconnect is on; each answer costs a bounded number of tries.
TEST_P(ControllerReliabilityPeerTest, WrongPasswordThenCancelEndsIdleWithoutALoop) {
    SKIP_UNLESS_ROOT("the password tests sign in as a local test account");
    ASSERT_TRUE(testsupport::ensureSSHTestUser());
    testsupport::SSHServerFixture server({.passwordAuthentication = true});
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(startHTTPServer());
    record = addForward(server);
    record->setConfigForKey(Key::useCustomIdentity, Value(0));
    record->setConfigForKey(Key::sshIdentityFile, Value());
    record->setConfigForKey(Key::sshUsername, Value(testsupport::kSSHTestUserName));
    int prompts = 0;
    scope.responder->onRequest = [&](const appkit::ModalRequest &r) -> std::optional<appkit::ModalAnswer> {
        if (r.messageText != "SSH Password Required") return std::nullopt;
        if (++prompts > 1) return appkit::ModalAnswer{appkit::Response::AlertFirstButton, {}, {}};  // Cancel
        if (auto field = std::dynamic_pointer_cast<QMSRevealableSecretField>(r.alert->accessoryView()))
            field->secureField()->setStringValue("certainly-not-the-password");
        return appkit::ModalAnswer{appkit::Response::AlertSecondButton, {}, {}};
    };
    controller->startConnection(record);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return prompts == 2; }, 30)) << recentLog() << server.log();
    ASSERT_TRUE(waitForState(ConnectionStatusIdle, 10)) << recentLog();
    EXPECT_FALSE(record->isReconnecting());
    // Longer than the reconnect interval: nothing starts again.
    RunLoop::main().runUntil([] { return false; }, 2 + 1.5);
    EXPECT_EQ(prompts, 2);
    // Also when the OpenSSH script ignored the stop's TERM and had to be killed: that is the stop.
    EXPECT_EQ(record->status() & ConnectionStatusStateMask, ConnectionStatusIdle) << recentLog();
    EXPECT_FALSE(record->isReconnecting());
    const std::size_t failures = failedPasswords(server);
    EXPECT_GE(failures, 1u) << server.log();
    EXPECT_LE(failures, 3u) << server.log();
}

// A wrong password saved in the keychain and nobody to answer prompts (a silent start): the one
// attempt fails, the re-prompt is declined, and the connection ends idle without a reconnect.
TEST_P(ControllerReliabilityPeerTest, SavedWrongPasswordWithoutAnAnswerEndsIdleAfterOneAttempt) {
    SKIP_UNLESS_ROOT("the password tests sign in as a local test account");
    ASSERT_TRUE(testsupport::ensureSSHTestUser());
    testsupport::SSHServerFixture server({.passwordAuthentication = true});
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(startHTTPServer());
    record = addForward(server);
    record->setConfigForKey(Key::useCustomIdentity, Value(0));
    record->setConfigForKey(Key::sshIdentityFile, Value());
    record->setConfigForKey(Key::sshUsername, Value(testsupport::kSSHTestUserName));
    const std::string uuid = record->configForKey(Key::UUID).stringValue();
    ASSERT_TRUE(QMSKeychain::setConnectionPassword("certainly-not-the-password", uuid, ConnectionSecretKind::ssh));
    ASSERT_EQ(record->configForKey(Key::sshPassword).stringValue(), "certainly-not-the-password");
    // Host keys are still confirmed (the fixture's answer); every alert is declined as no one
    // is there to answer it.
    int prompts = 0;
    scope.responder->onRequest = [&](const appkit::ModalRequest &r) -> std::optional<appkit::ModalAnswer> {
        if (r.messageText == "SSH Password Required") ++prompts;
        return std::nullopt;
    };
    controller->startConnection(record);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return prompts == 1; }, 30)) << recentLog() << server.log();
    ASSERT_TRUE(waitForState(ConnectionStatusIdle, 10)) << recentLog();
    // Longer than the reconnect interval: nothing starts again.
    RunLoop::main().runUntil([] { return false; }, 2 + 1.5);
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(record->status() & ConnectionStatusStateMask, ConnectionStatusIdle) << recentLog();
    EXPECT_FALSE(record->isReconnecting());
    EXPECT_FALSE(record->connectionProcess()->isRunning());
    EXPECT_EQ(failedPasswords(server), 1u) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Engines, ControllerReliabilityPeerTest,
                         ::testing::Values(Engine{"InProcess", true}, Engine{"OpenSSH", false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

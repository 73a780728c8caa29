// The status-menu controller with the real engines against a real sshd: a server that is killed
// and comes back 1 s later is reconnected to within the reconnect interval plus 5 s, and traffic
// flows through the forward again; a wrong password, typed or saved, ends idle after a declined
// re-prompt and is never retried. Both engines, with autoReconnect on and a 2 s interval.

#include <chrono>

#include <gtest/gtest.h>

#include "support/ControllerPeerSupport.h"
#include "model/QMSKeychain.h"
#include "shell/QMSRevealableSecretField.h"
#include "support/MachineLock.h"
#include "support/SSHTestUser.h"

namespace ConfigKey = ConnectionConfigKey;
using foundation::Dictionary;
using foundation::RunLoop;
using foundation::Value;

namespace {

struct Engine {
    const char *name;
    controller_peer::Runner runner;
};

class ControllerReliabilityPeerTest : public controller_peer::ControllerPeerTest,
                                      public ::testing::WithParamInterface<Engine> {
protected:
    void SetUp() override { startController(GetParam().runner); }

    // A forward to the web server that reconnects every 2 s and gives up on a silent server after 3 s.
    QMSConnection::Pointer addForward(const testsupport::SSHServerFixture &server) {
        localPort = testsupport::freeTCPPort();
        return addConnection("web", ConnectionTypeLocalForward,
                             webForward(server, localPort,
                                        {{ConfigKey::autoReconnect, Value(1)},
                                         {ConfigKey::reconnectInterval, Value(2)},
                                         {ConfigKey::sshServerAliveInterval, Value(1)},
                                         {ConfigKey::sshServerAliveCountMax, Value(3)}}));
    }

    // Starts server (password authentication) and the web server, and makes record the forward
    // to it that signs in as the local test account with a password instead of the fixture's key.
    void startPasswordForward(testsupport::SSHServerFixture &server) {
        ASSERT_TRUE(testsupport::ensureSSHTestUser());
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(startHTTPServer());
        record = addForward(server);
        record->setConfigForKey(ConfigKey::useCustomIdentity, Value(0));
        record->setConfigForKey(ConfigKey::sshIdentityFile, Value());
        record->setConfigForKey(ConfigKey::sshUsername, Value(testsupport::kSSHTestUserName));
    }

    // The "Failed password" lines in sshd's log so far.
    static std::size_t failedPasswords(const testsupport::SSHServerFixture &server) {
        const std::string log = server.log();
        std::size_t failures = 0;
        for (auto at = log.find("Failed password"); at != std::string::npos; at = log.find("Failed password", at + 1))
            ++failures;
        return failures;
    }

    std::string curl() const { return ControllerPeerTest::curl(localPort); }

    std::uint16_t localPort = 0;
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
    EXPECT_FALSE(RunLoop::main().runUntil([&] { return state() == ConnectionStatusConnected; }, 4));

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
    testsupport::SSHServerFixture server({.passwordAuthentication = true});
    ASSERT_NO_FATAL_FAILURE(startPasswordForward(server));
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
    EXPECT_EQ(state(), ConnectionStatusIdle) << recentLog();
    EXPECT_FALSE(record->isReconnecting());
    const std::size_t failures = failedPasswords(server);
    EXPECT_GE(failures, 1u) << server.log();
    EXPECT_LE(failures, 3u) << server.log();
}

// A wrong password saved in the keychain and nobody to answer prompts (a silent start): the one
// attempt fails, the re-prompt is declined, and the connection ends idle without a reconnect.
TEST_P(ControllerReliabilityPeerTest, SavedWrongPasswordWithoutAnAnswerEndsIdleAfterOneAttempt) {
    SKIP_UNLESS_ROOT("the password tests sign in as a local test account");
    testsupport::SSHServerFixture server({.passwordAuthentication = true});
    ASSERT_NO_FATAL_FAILURE(startPasswordForward(server));
    const std::string uuid = record->configForKey(ConfigKey::UUID).stringValue();
    ASSERT_TRUE(QMSKeychain::setConnectionPassword("certainly-not-the-password", uuid, ConnectionSecretKind::ssh));
    ASSERT_EQ(record->configForKey(ConfigKey::sshPassword).stringValue(), "certainly-not-the-password");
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
    EXPECT_EQ(state(), ConnectionStatusIdle) << recentLog();
    EXPECT_FALSE(record->isReconnecting());
    EXPECT_FALSE(record->connectionProcess()->isRunning());
    EXPECT_EQ(failedPasswords(server), 1u) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Engines, ControllerReliabilityPeerTest,
                         ::testing::Values(Engine{"InProcess", controller_peer::Runner::InProcess},
                                           Engine{"OpenSSH", controller_peer::Runner::OpenSSH}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

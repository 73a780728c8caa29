// A security-key identity in OpenSSH compatibility mode: such a connection goes to the OpenSSH
// runner while libssh2 cannot sign with the key, and the questions the client asks on its
// terminal reach the user as the in-process signer's do. End to end, the runner script drives the
// real ssh against a real sshd; the key is a middleware of the test's own (OpenSSH's
// SecurityKeyProvider, tests/tunnel/fake_sk_provider) holding a credential enrolled with
// ssh-keygen. The user answers the PIN prompt, touches the key while the touch alert shows, and
// the forward then carries bytes; a cancelled PIN prompt or touch alert ends the run.

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "model/QMSConnection.h"
#include "model/QMSConnectionLifecycle.h"
#include "platform/foundation/FileWriting.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/RunLoop.h"
#include "support/LoopbackSocket.h"
#include "support/PeerProcess.h"
#include "support/SSHServerFixture.h"
#include "support/TempHome.h"
#include "tunnel/FakeSecurityKey.h"
#include "tunnel/QMSConnectionProcess.h"
#include "tunnel/QMSFIDO2Signer.h"
#include "tunnel/QMSLibSSH2Authentication.h"
#include "tunnel/QMSSSHAuthenticationRequest.h"
#include "tunnel/QMSSecurityKeyPrompts.h"
#include "tunnel/RunnerTreeTest.h"
#include "tunnel/TunnelTestSupport.h"

using foundation::Dictionary;
using foundation::RunLoop;
using foundation::Value;
using tunneltest::FakeSecurityKey;
namespace Key = ConnectionConfigKey;

namespace {

constexpr const char *kSecurityKeyPublic =
    "sk-ecdsa-sha2-nistp256@openssh.com AAAAInNrLWVjZHNhLXNoYTItbmlzdHAyNTZAb3BlbnNzaC5jb20= user@host\n";

class QMSSecurityKeyPromptPeerTest : public ::testing::Test {
protected:
    testsupport::TempHome home;
    testsupport::TempFolder folder{"tallowgate-sk"};
};

}  // namespace

TEST_F(QMSSecurityKeyPromptPeerTest, ASecurityKeyIdentityRunsInOpenSSHModeWithoutJumpHosts) {
    const std::string key = folder.write("id_ecdsa_sk", "not a key the test reads\n", 0600);
    folder.write("id_ecdsa_sk.pub", kSecurityKeyPublic);
    const std::string plain = folder.write("id_plain", "not a key either\n", 0600);
    folder.write("id_plain.pub", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5 user@host\n");
    const Dictionary base{{Key::localBindPort, Value("8080")}, {Key::useCustomIdentity, Value(1)}};
    auto record = [&](const std::string &identity, bool jumpHost) {
        Dictionary config = base;
        config.set(Key::sshIdentityFile, Value(identity));
        if (jumpHost) {
            config.set(Key::jumpHostsEnabled, Value(true));
            config.set(Key::jumpHostUUIDs, Value(foundation::Array{Value("6A1F1C4E-0000-4000-8000-000000000001")}));
        }
        return QMSConnection::initWithName("x", ConnectionTypeLocalForward, config);
    };
    EXPECT_TRUE(QMSConnectionProcess::usesSecurityKeyIdentity(*record(key, false)));
    EXPECT_FALSE(QMSConnectionProcess::usesSecurityKeyIdentity(*record(plain, false)));
    EXPECT_TRUE(QMSConnectionProcess::shouldHandleConnection(*record(plain, false)));
    const bool libssh2Signs = QMSLibSSH2SupportsSecurityKeys();
    EXPECT_EQ(QMSConnectionProcess::shouldHandleConnection(*record(key, false)), libssh2Signs)
        << "OpenSSH's client signs where libssh2 cannot";
    if (!libssh2Signs) {
        EXPECT_EQ(QMSConnectionProcess::externalRunnerReason(*record(key, false)),
                  QMSConnectionProcess::ExternalRunnerReason::SecurityKey);
    }
    // Jump hosts need the in-process transport; it then says why it cannot sign.
    auto withJumpHost = record(key, true);
    ASSERT_TRUE(withJumpHost->jumpHostsEnabled() && !withJumpHost->effectiveJumpHostUUIDs().empty());
    EXPECT_TRUE(QMSConnectionProcess::shouldHandleConnection(*withJumpHost));
}

TEST_F(QMSSecurityKeyPromptPeerTest, TheChannelRefusesStrangersAndPassesOnTheUsersCancel) {
    bool cancelled = false;
    auto channel = QMSSecurityKeyPromptChannel::open("ctx", "web", [&] { cancelled = true; });
    ASSERT_TRUE(channel);
    auto observer = foundation::NotificationCenter::defaultCenter().addObserver(
        QMSSSHAuthenticationPromptNotification, nullptr, [&](const foundation::Notification &n) {
            if (auto request = QMSSSHAuthenticationRequest::fromNotification(n)) request->cancel();
        });
    auto ask = [&](const std::string &token) {
        foundation::Environment env = channel->environment();
        if (!token.empty()) env[QMSSecurityKeyPromptChannel::kTokenVariable] = token;
        std::optional<foundation::ProcessResult> result;
        std::thread worker([&] { result = foundation::runProcess(TALLOWGATE_SSH_PROMPT_PATH, {"pin", "Enter PIN"}, env, 20).valueOr({}); });
        RunLoop::main().runUntil([&] { return result.has_value(); }, 25);
        worker.join();
        return *result;
    };
    auto stranger = ask("0123456789abcdef0123456789abcdef");
    EXPECT_NE(stranger.exitStatus, 0);
    EXPECT_FALSE(cancelled) << "a wrong token is not the user's cancel";
    auto refused = ask("");
    EXPECT_NE(refused.exitStatus, 0);
    EXPECT_TRUE(refused.standardOutput.empty());
    EXPECT_TRUE(cancelled);
}

namespace {

// What the user saw: the PIN prompts (context and instruction) and the touch alert's states.
struct UserSide {
    std::vector<std::string> asked;
    std::vector<bool> touchAlert;
    bool alertAtAPrompt = false;
    std::string deviceName;
    std::weak_ptr<QMSFIDO2Signer> alert;  // the touch alert's signer
    foundation::ObserverToken prompts, touches;

    // Answers each PIN prompt with pin, or cancels it when pin is nullopt.
    explicit UserSide(std::optional<std::string> pin) {
        auto &centre = foundation::NotificationCenter::defaultCenter();
        prompts = centre.addObserver(QMSSSHAuthenticationPromptNotification, nullptr,
                                     [this, pin](const foundation::Notification &n) {
            auto request = QMSSSHAuthenticationRequest::fromNotification(n);
            if (!request) return;
            asked.push_back(request->connectionContext() + " | " + request->instruction());
            alertAtAPrompt = alertAtAPrompt || touchAlertShows();
            if (pin)
                request->respondWithValues({*pin});
            else
                request->cancel();
        });
        touches = centre.addObserver(QMSFIDO2TouchNotification, nullptr, [this](const foundation::Notification &n) {
            auto *signer = const_cast<QMSFIDO2Signer *>(static_cast<const QMSFIDO2Signer *>(n.object));
            touchAlert.push_back(signer->isWaitingForTouch());
            deviceName = signer->deviceName();
            alert = signer->weak_from_this();
        });
    }
    bool touchAlertShows() const { return !touchAlert.empty() && touchAlert.back(); }
    // The touch alert's Cancel.
    void cancelTouchAlert() const {
        if (auto signer = alert.lock()) signer->cancel();
    }
};

class QMSSecurityKeyOpenSSHPeerTest : public tunneltest::RunnerTreeTest {
protected:
    void TearDown() override {
        for (const auto &record : tree->allConnections()) QMSConnectionLifecycle::stopConnectionSynchronous(record);
        RunLoop::main().runUntil([] { return false; }, 0.2);
        RunnerTreeTest::TearDown();
    }

    // A local forward through a real sshd to the echo server that signs in with a key whose PIN is
    // kPIN; nullptr (test failed) when sshd or the key could not be made. The middleware reaches
    // ssh as the user names it: a SecurityKeyProvider line among the connection's own SSH options.
    QMSConnection::Pointer addKeyForward() {
        if (!server.start() || !key.enroll(kPIN)) return nullptr;
        key.authorizeOn(server);
        localPort = testsupport::freeTCPPort();
        auto record = addRecord(ConnectionTypeLocalForward,
                                {{Key::sshServer, Value("127.0.0.1")},
                                 {Key::sshPort, Value(std::to_string(server.port()))},
                                 {Key::sshUsername, Value(server.userName())},
                                 {Key::useCustomIdentity, Value(1)},
                                 {Key::sshIdentityFile, Value(key.identity())},
                                 {Key::localBindAddress, Value("127.0.0.1")},
                                 {Key::localBindPort, Value(std::to_string(localPort))},
                                 {Key::remoteHost, Value("127.0.0.1")},
                                 {Key::remotePort, Value(std::to_string(target.port()))},
                                 {Key::strictHostKeys, Value(false)},
                                 {Key::addSSHOptions, Value(true)},
                                 {Key::customSSHOptions, Value("SecurityKeyProvider " + key.provider() + "\n")}});
        EXPECT_TRUE(QMSConnectionProcess::usesSecurityKeyIdentity(*record));
        EXPECT_FALSE(QMSConnectionProcess::shouldHandleConnection(*record)) << "the OpenSSH runner signs in";
        return record;
    }

    // Sends text through the forward and reads as much back (empty when nothing came).
    std::string echoThroughForward(const std::string &text) const {
        const int fd = testsupport::connectLoopbackTCP(localPort);
        if (fd < 0) return {};
        const timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string back;
        if (testsupport::sendAllBytes(fd, text.data(), text.size())) {
            char buffer[256];
            for (ssize_t n; back.size() < text.size() && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                back.append(buffer, std::size_t(n));
        }
        ::close(fd);
        return back;
    }

    // The prompt channels' folders in this test's runtime folder.
    static std::size_t openPromptChannels() {
        std::size_t count = 0;
        std::error_code error;
        for (const auto &entry : std::filesystem::directory_iterator(foundation::paths::runtime(), error))
            if (entry.path().filename().string().rfind("ssh-prompt-", 0) == 0) ++count;
        return count;
    }

    std::string runLog(const QMSConnection::Pointer &record) const {
        const std::string uuid = record->storedConfigForKey(Key::UUID).stringValue();
        return foundation::readFile(foundation::paths::applicationSupport() + "/" + uuid + ".log").valueOr("");
    }

    static constexpr const char *kPIN = "4321";
    testsupport::SSHServerFixture server;
    tunneltest::EchoServer target;
    FakeSecurityKey key;
    std::uint16_t localPort = 0;
};

}  // namespace

TEST_F(QMSSecurityKeyOpenSSHPeerTest, ThePINAndTheTouchReachTheKeyAndTheTunnelComesUp) {
    auto record = addKeyForward();
    ASSERT_TRUE(record);
    UserSide user(kPIN);

    QMSConnectionLifecycle::startConnection(record);
    // ssh asks for the PIN once the key refused to sign without one; the key then waits for its
    // touch, with the alert up and the tunnel not there yet.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return key.isWaitingForTouch() && user.touchAlertShows(); }, 30))
        << appliedSummary() << server.log() << runLog(record);
    EXPECT_EQ(user.asked,
              (std::vector<std::string>{"conn-1 · 127.0.0.1 | Enter the PIN for your FIDO2 security key."}));
    EXPECT_EQ(key.state("pin-received"), std::optional<std::string>(kPIN)) << "the PIN typed reached the key";
    EXPECT_EQ(user.deviceName, "Security key");
    EXPECT_FALSE(user.alertAtAPrompt) << "the touch alert of the attempt without a PIN closed before the PIN prompt";
    RunLoop::main().runUntil([] { return false; }, 0.5);
    EXPECT_TRUE(key.isWaitingForTouch() && user.touchAlertShows()) << "the key and the alert wait for the user";
    EXPECT_NE(record->status() & ConnectionStatusStateMask, ConnectionStatusConnected);
    EXPECT_EQ(openPromptChannels(), 1u);

    key.touch();
    ASSERT_TRUE(waitForState(record, ConnectionStatusConnected, 30))
        << appliedSummary() << server.log() << runLog(record);
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return !user.touchAlertShows(); }, 10))
        << "the alert goes after the touch";
    EXPECT_FALSE(key.state("touched")) << "the key took the touch";
    EXPECT_EQ(echoThroughForward("carried through the key's tunnel"), "carried through the key's tunnel");
    EXPECT_EQ(user.asked.size(), 1u);

    const std::string reported = appliedSummary() + runLog(record);
    EXPECT_EQ(reported.find(kPIN), std::string::npos) << "the PIN is never reported or logged: " << reported;
    QMSConnectionLifecycle::stopConnectionSynchronous(record);
    EXPECT_TRUE(waitForState(record, ConnectionStatusIdle, 20)) << appliedSummary();
    EXPECT_TRUE(RunLoop::main().runUntil([] { return openPromptChannels() == 0; }, 5)) << "the run's channel is closed";
}

// The user cancels the PIN prompt, or the touch alert while the key waits: the run ends, the key
// signs nothing, and no process is left waiting on it.
TEST_F(QMSSecurityKeyOpenSSHPeerTest, ACancelledPINOrTouchEndsTheRun) {
    auto record = addKeyForward();
    ASSERT_TRUE(record);
    auto runner = record->connectionProcess();
    struct Case {
        const char *name;
        bool answersThePIN;  // else the PIN prompt is cancelled; then the touch alert is
        const char *message;
    } cases[] = {{"PIN cancelled", false, "Security key authentication was cancelled."},
                 {"touch cancelled", true, "Disconnected"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        applied.clear();
        UserSide user(c.answersThePIN ? std::optional<std::string>(kPIN) : std::nullopt);
        pid_t waiting = 0;
        QMSConnectionLifecycle::startConnection(record);
        ASSERT_TRUE(RunLoop::main().runUntil([&] {
            if (!waiting && key.isWaitingForTouch() && user.touchAlertShows()) {
                waiting = pid_t(std::atol(key.state("waiting").value_or("0").c_str()));
                user.cancelTouchAlert();
            }
            return !runner->isRunning() && !applied.empty() && applied.back().status == ConnectionStatusIdle;
        }, 30)) << "the run ended\n" << appliedSummary() << server.log();
        EXPECT_EQ(applied.back().data, c.message) << appliedSummary();
        EXPECT_EQ(user.asked.size(), 1u);
        EXPECT_EQ(key.state("pin-received").has_value(), c.answersThePIN);
        EXPECT_EQ(waiting != 0, c.answersThePIN) << "the key waited for its touch";
        EXPECT_TRUE(RunLoop::main().runUntil([&] { return !key.isWaitingForTouch(); }, 5))
            << "nothing waits on the key any longer";
        EXPECT_TRUE(RunLoop::main().runUntil([&] { return !user.touchAlertShows(); }, 5)) << "no touch alert stays";
        EXPECT_TRUE(RunLoop::main().runUntil([] { return openPromptChannels() == 0; }, 5))
            << "the run's channel is closed";
    }
    EXPECT_EQ(server.log().find("Accepted publickey"), std::string::npos) << "the server never let the key in";
}

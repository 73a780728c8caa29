// A security-key identity in OpenSSH compatibility mode: such a connection goes to the OpenSSH
// runner while libssh2 cannot sign with the key, and the questions the client asks on its
// terminal reach the user as the in-process signer's do. The runner script drives an ssh stand-in
// that prints OpenSSH's PIN prompt and its "Confirm user presence" line; the script asks through
// the prompt helper; the channel shows the PIN prompt and the touch alert's notifications.

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "model/QMSConnection.h"
#include "platform/foundation/FileWriting.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/RunLoop.h"
#include "support/PeerProcess.h"
#include "support/TempHome.h"
#include "tunnel/QMSConnectionProcess.h"
#include "tunnel/QMSFIDO2Signer.h"
#include "tunnel/QMSLibSSH2Authentication.h"
#include "tunnel/QMSSSHAuthenticationRequest.h"
#include "tunnel/QMSSecurityKeyPrompts.h"

using foundation::Dictionary;
using foundation::RunLoop;
using foundation::Value;
namespace Key = ConnectionConfigKey;

namespace {

constexpr const char *kSecurityKeyPublic =
    "sk-ecdsa-sha2-nistp256@openssh.com AAAAInNrLWVjZHNhLXNoYTItbmlzdHAyNTZAb3BlbnNzaC5jb20= user@host\n";

// Prints OpenSSH's questions for a PIN-protected key that wants a touch, then the "Connected" of
// the runner's LocalCommand, and records the PIN it read.
constexpr const char *kFakeSSH = R"(#!/bin/sh
printf 'Enter PIN for ECDSA-SK key /home/user/.ssh/id_ecdsa_sk: '
read -r pin
printf '%s\n' "$pin" > "$FAKE_SSH_PIN_FILE"
printf 'Confirm user presence for key ECDSA-SK SHA256:AbCdEf012345\r\n'
while [ ! -e "$FAKE_SSH_TOUCHED" ]; do sleep 0.05; done
printf 'User presence confirmed\r\n'
printf 'Connected\r\n'
exec sleep 30
)";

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
    // Jump hosts need the in-process transport; it then says why it cannot sign.
    auto withJumpHost = record(key, true);
    ASSERT_TRUE(withJumpHost->jumpHostsEnabled() && !withJumpHost->effectiveJumpHostUUIDs().empty());
    EXPECT_TRUE(QMSConnectionProcess::shouldHandleConnection(*withJumpHost));
}

TEST_F(QMSSecurityKeyPromptPeerTest, ThePINPromptAndTheTouchAlertReachTheUser) {
    const std::string bin = folder.path() + "/bin";
    ASSERT_TRUE(foundation::paths::createDirectories(bin).ok());
    folder.write("bin/ssh", kFakeSSH, 0755);
    const std::string config = folder.write("connection.ssh_config", "Host x\n");
    const std::string pinFile = folder.file("pin"), touched = folder.file("touched");

    bool cancelled = false;
    auto channel = QMSSecurityKeyPromptChannel::open("connection=\"web\"", "web · 127.0.0.1", [&] { cancelled = true; });
    ASSERT_TRUE(channel);

    std::vector<std::string> asked;
    std::vector<bool> touchStates;
    auto &centre = foundation::NotificationCenter::defaultCenter();
    auto promptObserver = centre.addObserver(QMSSSHAuthenticationPromptNotification, nullptr, [&](const foundation::Notification &n) {
        auto request = QMSSSHAuthenticationRequest::fromNotification(n);
        if (!request) return;
        asked.push_back(request->connectionContext() + " | " + request->instruction());
        request->respondWithValues({"4321"});
    });
    auto touchObserver = centre.addObserver(QMSFIDO2TouchNotification, nullptr, [&](const foundation::Notification &n) {
        auto *signer = static_cast<const QMSFIDO2Signer *>(n.object);
        touchStates.push_back(signer->isWaitingForTouch());
        if (signer->isWaitingForTouch()) {
            EXPECT_EQ(signer->deviceName(), "Security key");
            folder.write("touched", "");  // the user touches the key
        }
    });

    foundation::Environment environment = channel->environment();
    environment[QMSSecurityKeyPromptChannel::kHelperVariable] = TALLOWGATE_SSH_PROMPT_PATH;
    environment["PATH"] = bin + ":/usr/bin:/bin";
    environment["HOME"] = home.home();
    environment["FAKE_SSH_PIN_FILE"] = pinFile;
    environment["FAKE_SSH_TOUCHED"] = touched;
    auto script = std::make_shared<foundation::Process>();
    script->setExecutablePath(QMSConnectionProcess::scriptPath());
    script->setArguments({"-c", config, "-i", "6A1F1C4E-0000-4000-8000-00000000000A", "-t", "1"});
    script->setEnvironment(environment);
    script->setStandardOutput(foundation::ProcessStream::pipe());
    std::string output;
    script->setStandardOutputHandler([&](std::string_view chunk) {
        std::string text(chunk);
        foundation::DispatchQueue::main().async([&output, text] { output += text; });
    });
    script->setCreatesProcessGroup(true);
    ASSERT_TRUE(script->launch().ok());

    EXPECT_TRUE(RunLoop::main().runUntil([&] { return output.find("STATE:4|Connected|") != std::string::npos; }, 30)) << output;
    EXPECT_EQ(asked, (std::vector<std::string>{"web · 127.0.0.1 | Enter the PIN for your FIDO2 security key."}));
    EXPECT_EQ(foundation::readFile(pinFile).valueOr(""), "4321\n") << "the PIN reached ssh";
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return touchStates.size() >= 2; }, 10));
    EXPECT_EQ(touchStates, (std::vector<bool>{true, false})) << "the alert opened for the touch and closed after it";
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(output.find("4321"), std::string::npos) << "the PIN is never reported";

    script->terminate();
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return !script->isRunning(); }, 10));
    const std::string socket = channel->socketPath();
    channel.reset();
    EXPECT_NE(::access(socket.c_str(), F_OK), 0) << "the channel's socket is gone with it";
}

TEST_F(QMSSecurityKeyPromptPeerTest, ACancelledPINEndsTheRunAndStrangersAreRefused) {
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

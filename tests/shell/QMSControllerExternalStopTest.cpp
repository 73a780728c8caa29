// The status-menu controller with the real external runner and a fake runner script: a Cancel
// at the password re-prompt stops a script that ignores TERM; the runner has to kill it, and the
// connection still ends idle with no reconnect although autoReconnect is on.

#include <fstream>

#include <gtest/gtest.h>

#include "support/ControllerPeerSupport.h"

namespace ConfigKey = ConnectionConfigKey;
using foundation::Dictionary;
using foundation::RunLoop;
using foundation::Value;

namespace {

class ControllerExternalStopTest : public controller_peer::ControllerPeerTest {
protected:
    void SetUp() override { startController(controller_peer::Runner::ExternalScript); }

    // A bash runner script; every launch appends a line to the launch file.
    void useScript(const std::string &body) {
        const std::string path =
            folder.write("fake_ssh_manager.sh", "#!/bin/bash\necho run >> '" + launches() + "'\n" + body, 0755);
        QMSConnectionProcess::setScriptPathForTesting(path);
    }
    std::string launches() const { return folder.file("launches"); }
    int launchCount() const {
        std::ifstream in(launches());
        int lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        return lines;
    }

    // A local forward that the external runner serves (custom options), with a password and
    // autoReconnect on a 2 s interval.
    QMSConnection::Pointer addForward() {
        return addConnection("web", ConnectionTypeLocalForward,
                             {{ConfigKey::sshServer, Value("127.0.0.1")},
                              {ConfigKey::sshUsername, Value("alice")},
                              {ConfigKey::useCustomIdentity, Value(0)},
                              {ConfigKey::addSSHOptions, Value(true)},
                              {ConfigKey::localBindAddress, Value("127.0.0.1")},
                              {ConfigKey::localBindPort, Value("18080")},
                              {ConfigKey::remoteHost, Value("127.0.0.1")},
                              {ConfigKey::remotePort, Value("80")},
                              {ConfigKey::autoReconnect, Value(1)},
                              {ConfigKey::reconnectInterval, Value(2)}});
    }

    testsupport::TempFolder folder{"tallowgate-runner"};
};

TEST_F(ControllerExternalStopTest, CancelAfterAWrongPasswordEndsIdleWhenTheScriptHadToBeKilled) {
    // The script reports the failed password and then ignores the stop's TERM.
    useScript("trap '' TERM\necho \"PID:$$||\"\necho 'EXIT:3|Permission denied|'\nwhile true; do sleep 0.05; done\n");
    record = addForward();
    record->setRuntimeSSHPassword("certainly-not-the-password");
    int prompts = 0;
    scope.responder->onRequest = [&](const appkit::ModalRequest &r) -> std::optional<appkit::ModalAnswer> {
        if (r.messageText == "SSH Password Required") ++prompts;
        return std::nullopt;  // every prompt declined
    };

    controller->startConnection(record);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return prompts == 1; }, 15));
    // The Cancel stopped the script synchronously (TERM, then KILL after 5 s).
    auto runner = record->connectionProcess();
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !runner->isRunning(); }, 10));
    // Longer than the reconnect interval: the kill is reported as the stop, nothing starts again.
    RunLoop::main().runUntil([] { return false; }, 2 + 1.5);
    EXPECT_EQ(state(), ConnectionStatusIdle) << record->statusForKey("message").stringValue();
    EXPECT_FALSE(record->isReconnecting());
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(launchCount(), 1);
    EXPECT_FALSE(record->runtimeSSHPassword().has_value()) << "the re-prompt cleared the wrong password";
}

}  // namespace

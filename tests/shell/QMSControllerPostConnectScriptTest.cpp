// The controller's post-connect script: which scripts run, the stop-on-error prefix, and a
// disconnect in the middle of a run, with the real /bin/sh.

#include <cerrno>
#include <csignal>
#include <fstream>

#include "support/QMSControllerTestSupport.h"

#include "model/QMSLog.h"
#include "platform/foundation/Paths.h"
#include "shell/QMSPostConnectScriptRun.h"

using namespace controller_test;
using foundation::Dictionary;

namespace {

class ControllerPostConnectScriptTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        QMSClearLogs();
    }
    QMSConnection::Pointer withScript(const std::string &name, const std::string &script, Dictionary extra = {}) {
        extra[ConnectionConfigKey::localCommandEnabled] = true;
        extra[ConnectionConfigKey::localCommandScript] = script;
        return add(name, ConnectionTypeLocalForward, extra);
    }
    // Runs the main loop until no script runs any more.
    bool waitForRuns() { return pump([&] { return controller->postConnectScriptRuns().empty(); }, 10); }
};

TEST_F(ControllerPostConnectScriptTest, ScriptsOfAtMost4096BytesRunAndOthersAreRefused) {
    const std::string head = "echo size-check-ran\n##";  // 22 bytes
    auto twoByteChars = [](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += "\xC3\xA9";
        return s;
    };
    struct Case {
        std::string name, script;
        bool runs;
    } cases[] = {
        {"exact", head + std::string(4096 - 22, 'x'), true},
        {"exact in two-byte characters", head + twoByteChars((4096 - 22) / 2), true},
        {"one byte over", head + std::string(4097 - 22, 'x'), false},
        // Fewer than 4096 characters, but more than 4096 bytes.
        {"over in two-byte characters", head + twoByteChars((4096 - 22) / 2 + 1), false},
        {"blank lines only", "\n  \n\t\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QMSClearLogs();
        auto record = withScript(c.name, c.script);
        record->queueStatusUpdate(ConnectionStatusConnected);
        ASSERT_TRUE(waitForRuns());
        EXPECT_EQ(logged("INFO", "Local script completed").size(), c.runs ? 1u : 0u);
        EXPECT_EQ(logged("", "size-check-ran").size(), c.runs ? 1u : 0u);
        EXPECT_EQ(logged("ERROR", "Local script is empty or exceeds 4096 bytes.").size(), c.runs ? 0u : 1u);
        EXPECT_EQ(logged("INFO", "Local script started").size(), c.runs ? 1u : 0u);
    }
}

TEST_F(ControllerPostConnectScriptTest, AFailingCommandStopsTheScriptUnlessStopOnErrorIsOff) {
    const std::string script = "false\necho went-on-after-false\n";
    auto absent = withScript("absent", script);
    absent->queueStatusUpdate(ConnectionStatusConnected);
    ASSERT_TRUE(waitForRuns());
    EXPECT_EQ(logged("ERROR", "Local script failed (exit_status=1)").size(), 1u);
    EXPECT_EQ(logged("", "went-on-after-false").size(), 0u);

    auto off = withScript("off", script, {{ConnectionConfigKey::localCommandStopOnError, false}});
    off->queueStatusUpdate(ConnectionStatusConnected);
    ASSERT_TRUE(waitForRuns());
    EXPECT_EQ(logged("", "went-on-after-false").size(), 1u);
    EXPECT_EQ(logged("INFO", "Local script completed").size(), 1u);
}

TEST_F(ControllerPostConnectScriptTest, ReconnectRunsTheScriptOnlyWhenAsked) {
    auto record = withScript("re", "echo reconnect-run\n");
    record->setReconnecting(true);
    record->queueStatusUpdate(ConnectionStatusConnected);
    EXPECT_TRUE(controller->postConnectScriptRuns().empty());
    record->queueStatusUpdate(ConnectionStatusIdle, std::string());
    record->setConfigForKey(ConnectionConfigKey::localCommandOnReconnect, true);
    record->setReconnecting(true);
    record->queueStatusUpdate(ConnectionStatusConnected);
    ASSERT_TRUE(waitForRuns());
    EXPECT_EQ(logged("", "reconnect-run").size(), 1u);
}

TEST_F(ControllerPostConnectScriptTest, DisconnectTerminatesTheRunSilentlyAndTheNextConnectStartsAFreshOne) {
    const std::string pidFile = foundation::paths::join(foundation::paths::temporary(), "tg-script-pid-" + std::to_string(::getpid()));
    // exec keeps the shell's process id, so the signal reaches the sleeping command itself.
    auto record = withScript("long", "echo $$ > '" + pidFile + "'\nexec sleep 30\n");
    record->queueStatusUpdate(ConnectionStatusConnected);
    pid_t pid = 0;
    ASSERT_TRUE(pump(
        [&] {
            std::ifstream in(pidFile);
            return bool(in >> pid) && pid > 0;
        },
        10));
    std::remove(pidFile.c_str());
    ASSERT_EQ(controller->postConnectScriptRuns().size(), 1u);
    auto firstRun = controller->postConnectScriptRuns().begin()->second;

    record->queueStatusUpdate(ConnectionStatusIdle, std::string());
    EXPECT_TRUE(controller->postConnectScriptRuns().empty());
    EXPECT_TRUE(firstRun->isCancelled());
    EXPECT_TRUE(pump([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 5));
    // The run's own end (after the readers' last second) logs nothing.
    pump([] { return false; }, 1.5);
    EXPECT_EQ(logged("INFO", "Local script completed").size(), 0u);
    EXPECT_EQ(logged("ERROR", "Local script failed").size(), 0u);

    record->setConfigForKey(ConnectionConfigKey::localCommandScript, "echo fresh-run\n");
    record->queueStatusUpdate(ConnectionStatusConnected);
    ASSERT_EQ(controller->postConnectScriptRuns().size(), 1u);
    EXPECT_NE(controller->postConnectScriptRuns().begin()->second, firstRun);
    ASSERT_TRUE(waitForRuns());
    EXPECT_EQ(logged("INFO", "Local script started").size(), 2u);
    EXPECT_EQ(logged("", "fresh-run").size(), 1u);
    EXPECT_EQ(logged("INFO", "Local script completed").size(), 1u);
}

}  // namespace

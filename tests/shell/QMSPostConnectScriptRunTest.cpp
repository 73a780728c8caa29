/*
 * Runs small shell scripts through the script runner and checks what its completion reports and
 * what reaches the log. Each test starts a script and turns the main run loop until the completion
 * has stored an exit status, an optional launch error and a cancelled flag, or until time runs
 * out. Output is checked only through the recent log entries, found by a distinctive piece of
 * text. Some tests swap the shell for another path, a setting shared by all runs, which the
 * fixture clears after each test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <signal.h>
#include <unistd.h>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "model/QMSLog.h"
#include "platform/foundation/RunLoop.h"
#include "shell/QMSPostConnectScriptRun.h"
#include "support/TempHome.h"

namespace {

struct Result {
    long exitStatus = 0;
    std::optional<foundation::Error> launchError;
    bool cancelled = false;
};

// Entries are not tied to one run, so callers search for text with an unusual ending such as 7f3a.
// The number of matches shows whether a line was lost or logged twice.
std::vector<std::string> logMessagesContaining(const std::string &needle) {
    std::vector<std::string> out;
    for (const auto &e : QMSRecentLogEntries()) {
        auto message = e.string("message");
        if (message.find(needle) != std::string::npos) out.push_back(message);
    }
    return out;
}

class PostConnectScriptRunTest : public testsupport::TempHomeTest {
protected:
    void TearDown() override {
        // The path is static and would otherwise carry over into the next test.
        QMSPostConnectScriptRun::setShellPathForTesting(std::nullopt);
        testsupport::TempHomeTest::TearDown();
    }

    // Starts script and runs the main loop until its completion (or the time-out).
    std::optional<Result> run(const std::shared_ptr<QMSPostConnectScriptRun> &r, const std::string &script,
                              double seconds = 10) {
        std::optional<Result> result;
        r->startScript(script, "[test]", [&](long status, const std::optional<foundation::Error> &error, bool cancelled) {
            result = Result{status, error, cancelled};
        });
        // The loop stops as soon as the completion has filled the result. If the time runs out
        // first, the result stays empty and the caller's first assertion fails.
        foundation::RunLoop::main().runUntil([&] { return result.has_value(); }, seconds);
        return result;
    }
};

TEST_F(PostConnectScriptRunTest, FeedsTheScriptToTheShellAndLogsBothStreams) {
    auto result = run(QMSPostConnectScriptRun::make(), "echo out-line-7f3a\necho err-line-7f3a >&2\nexit 3\n");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exitStatus, 3);
    EXPECT_FALSE(result->launchError);
    EXPECT_FALSE(result->cancelled);
    EXPECT_EQ(logMessagesContaining("out-line-7f3a").size(), 1u);
    EXPECT_EQ(logMessagesContaining("err-line-7f3a").size(), 1u);
}

// The shell's printf turns the octal escapes into the bytes 93 FA 96 7B. The log must hold the
// same two characters as UTF-8, E6 97 A5 and E6 9C AC.
TEST_F(PostConnectScriptRunTest, DecodesOutputThroughTheEncodingMarker) {
    // "日本" in Shift_JIS, announced by the marker line.
    auto result = run(QMSPostConnectScriptRun::make(),
                      "printf '__TALLOWGATE_OUTPUT_ENCODING__=shift_jis\\n'\nprintf 'sj-\\223\\372\\226\\173\\n'\n");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exitStatus, 0);
    EXPECT_EQ(logMessagesContaining("sj-\xE6\x97\xA5\xE6\x9C\xAC").size(), 1u);
}

TEST_F(PostConnectScriptRunTest, AShellThatNeverReadsTheScriptIsAFailure) {
    // This shell closes its standard input unread and exits with 0.
    auto shell = tempHome().writeFile("bin/deaf-sh", "#!/bin/sh\nexec 0<&-\nexit 0\n", 0755);
    QMSPostConnectScriptRun::setShellPathForTesting(shell);
    // More than a pipe holds, so the write cannot finish before the shell is gone.
    auto result = run(QMSPostConnectScriptRun::make(), std::string(1 << 20, '#') + "\n");
    ASSERT_TRUE(result);
    // The shell's own status 0 does not count, because the script was never delivered: the result
    // is -1. There is no launch error, since the process did start.
    EXPECT_EQ(result->exitStatus, -1);
    EXPECT_FALSE(result->launchError);
}

TEST_F(PostConnectScriptRunTest, AShellThatCannotStartReportsTheLaunchError) {
    // Nothing exists at this path. The status is -1 here too, so the launch error is what tells
    // this case from a script that could not be delivered.
    QMSPostConnectScriptRun::setShellPathForTesting(tempHome().root() + "/missing-sh");
    auto result = run(QMSPostConnectScriptRun::make(), "true\n");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exitStatus, -1);
    EXPECT_TRUE(result->launchError);
}

// The sleep inherits the output pipes and keeps them open after the shell has exited, so the end
// of the output never arrives by itself. The runner must stop waiting after about a second instead
// of 30.
TEST_F(PostConnectScriptRunTest, ABackgroundChildHoldingTheOutputDelaysTheEndByAboutOneSecond) {
    auto pidFile = tempHome().root() + "/child.pid";
    auto start = std::chrono::steady_clock::now();
    auto result = run(QMSPostConnectScriptRun::make(), "sleep 30 &\necho $! > '" + pidFile + "'\necho started-5c1d\n");
    {
        std::ifstream in(pidFile);
        pid_t child = 0;
        // This comes before the assertions, so the sleep is gone even when one of them fails.
        if (in >> child && child > 0) ::kill(child, SIGKILL);  // leave no process behind
    }
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exitStatus, 0);
    EXPECT_GE(elapsed, 0.9);
    EXPECT_LT(elapsed, 5.0);
    EXPECT_EQ(logMessagesContaining("started-5c1d").size(), 1u);
}

TEST_F(PostConnectScriptRunTest, CancelTerminatesTheShell) {
    auto r = QMSPostConnectScriptRun::make();
    std::optional<Result> result;
    // With exec the sleep takes the place of the shell, so there is one process and the signal
    // reaches it directly.
    r->startScript("echo running-91ab\nexec sleep 30\n", "[test]",
                   [&](long status, const std::optional<foundation::Error> &error, bool cancelled) {
                       result = Result{status, error, cancelled};
                   });
    // Waiting for the logged line proves that the shell is running, so the cancel meets a live
    // process and not one still to be launched.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([] { return !logMessagesContaining("running-91ab").empty(); }, 10));
    r->cancel();
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return result.has_value(); }, 10));
    EXPECT_TRUE(result->cancelled);
    // For a process ended by a signal, the status is the signal number.
    EXPECT_EQ(result->exitStatus, SIGTERM);
}

TEST_F(PostConnectScriptRunTest, CancelBeforeTheLaunchRunsNothingAndNeverCompletes) {
    auto marker = tempHome().root() + "/ran";
    auto r = QMSPostConnectScriptRun::make();
    r->cancel();
    bool completed = false;
    r->startScript("touch '" + marker + "'\n", "[test]",
                   [&](long, const std::optional<foundation::Error> &, bool) { completed = true; });
    // The condition is never true, so the loop runs the full half second and gives a wrong launch
    // or completion time to show itself.
    foundation::RunLoop::main().runUntil([] { return false; }, 0.5);
    EXPECT_FALSE(completed);
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

}  // namespace

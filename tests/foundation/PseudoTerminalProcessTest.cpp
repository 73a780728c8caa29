/*
 * Runs real shells and small programs through PseudoTerminalProcess and checks what its delegate
 * hears: the output, the report of the end and the exit code. Tests hold a Started, whose recorder
 * stores the callbacks; these arrive on the main queue, so a test turns the main run loop with a
 * wait helper before it looks at the recorder. The tests about the grace period install a manual
 * clock before they start the child, and that period then passes by an advance of the clock and
 * not by waiting.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Clock.h"
#include "platform/foundation/PseudoTerminalProcess.h"
#include "platform/foundation/RunLoop.h"

using namespace foundation;

namespace {

// Records what the process reports (on the main queue).
struct TerminalRecorder : PseudoTerminalProcessDelegate {
    std::string output;
    int terminations = 0;
    // Empty has two meanings, no end reported yet or an end without an exit status, so read it
    // together with terminations.
    std::optional<int> exitCode;
    // A copy of output taken inside the end report; text that came later would be in output but
    // not here.
    std::string outputAtTermination;
    TerminalWindowSize size{30, 100, 800, 600};

    void dataReceived(PseudoTerminalProcess &, std::string_view data) override { output.append(data); }
    void processTerminated(PseudoTerminalProcess &, std::optional<int> code) override {
        ++terminations;
        exitCode = code;
        outputAtTermination = output;
    }
    TerminalWindowSize getWindowSize(PseudoTerminalProcess &) override { return size; }

    // Searches all output so far, so text that has already arrived satisfies it at once and a
    // match may span two deliveries. False means the time ran out.
    bool waitForOutput(const std::string &text, double seconds = 20) {
        return RunLoop::main().runUntil([&] { return output.find(text) != std::string::npos; }, seconds);
    }
    bool waitForEnd(double seconds = 20) {
        return RunLoop::main().runUntil([&] { return terminations > 0; }, seconds);
    }
};

// The order of the members matters: process is made from recorder, and members are initialised in
// the order they are declared.
struct Started {
    std::shared_ptr<TerminalRecorder> recorder = std::make_shared<TerminalRecorder>();
    std::shared_ptr<PseudoTerminalProcess> process = PseudoTerminalProcess::make(recorder);
};

// A child that ignores the hang-up and SIGTERM, with a grandchild in its process group that
// inherits that (it prints the grandchild's id).
const std::vector<std::string> kStubbornChild{
    "-c", "trap '' HUP TERM; sleep 1000 & echo \"sleeper=$! ready\"; while :; do wait; done"};

// The grandchild's id from the stubborn child's output.
pid_t sleeperIn(const std::string &output) {
    // The marker is 8 characters long and stoi stops at the first character that is no digit:
    // "sleeper=123 ready" gives 123. Without the marker the result is 0, which callers must not
    // take for a process id.
    size_t at = output.find("sleeper=");
    return at == std::string::npos ? 0 : pid_t(std::stoi(output.substr(at + 8)));
}

// Gone and reaped: a zombie keeps its /proc entry until it is reaped.
bool goneAndReaped(pid_t pid, double seconds = 20) {
    return RunLoop::main().runUntil([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }, seconds);
}

}  // namespace

TEST(PseudoTerminalProcessTest, ChildRunsOnItsOwnControllingTerminalWithTheDelegatesSize) {
    Started s;
    // The script prints "ctty=ok" only if ps succeeds for the shell's own id, and it ends with 7
    // so that the code can't be mistaken for an ordinary success.
    auto started = s.process->startProcess(
        "/bin/sh", {"-c", "tty; stty size; echo \"term=$TERM color=$COLORTERM\"; ps -o tty= -p $$ >/dev/null && echo ctty=ok; exit 7"});
    ASSERT_TRUE(started.ok()) << started.error().localizedDescription();
    EXPECT_TRUE(s.process->isRunning());
    EXPECT_GE(s.process->childfd(), 0);
    ASSERT_TRUE(s.recorder->waitForEnd());
    // Output written before the end is delivered before the end is reported.
    const std::string &out = s.recorder->outputAtTermination;
    EXPECT_NE(out.find("/dev/pts/"), std::string::npos) << out;
    // stty prints rows before columns, so this is the recorder's 30 and 100, asked for through
    // getWindowSize.
    EXPECT_NE(out.find("30 100"), std::string::npos) << out;
    EXPECT_NE(out.find("term=xterm-256color color=truecolor"), std::string::npos) << out;
    EXPECT_NE(out.find("ctty=ok"), std::string::npos) << out;
    EXPECT_EQ(s.recorder->exitCode, 7);
    EXPECT_EQ(s.recorder->terminations, 1);
    EXPECT_FALSE(s.process->isRunning());
}

TEST(PseudoTerminalProcessTest, InteractiveShellReadsWhatIsSentAndResizesWithTheTerminal) {
    Started s;
    ASSERT_TRUE(s.process->startProcess("/bin/sh", {"-i"}, Environment{{"PS1", "$ "}, {"PATH", "/usr/bin:/bin"}}).ok());
    // The terminal may echo the typed line, so the awaited text must not occur in the command
    // itself: the echo shows "sum=$((6*7))", and only the shell's arithmetic yields "sum=42".
    ASSERT_TRUE(s.process->send("echo sum=$((6*7))\n"));
    ASSERT_TRUE(s.recorder->waitForOutput("sum=42"));
    ASSERT_TRUE(s.process->setWindowSize({12, 40, 0, 0}));
    ASSERT_TRUE(s.process->send("stty size\n"));
    ASSERT_TRUE(s.recorder->waitForOutput("12 40"));
    // Control characters reach the terminal's line discipline: ^D at an empty line ends the shell.
    ASSERT_TRUE(s.process->send("\x04"));
    ASSERT_TRUE(s.recorder->waitForEnd());
    // At end of input a shell exits with the status of its last command, here the successful stty.
    EXPECT_EQ(s.recorder->exitCode, 0);
}

// A paste larger than the terminal's buffer into a program that is not reading yet: send returns
// at once with everything queued, and the program later reads all of it, in order.
TEST(PseudoTerminalProcessTest, ALargeSendToAProgramThatIsNotReadingIsQueuedNotDropped) {
    // The process id in the name keeps test programs that run side by side out of each other's
    // folder.
    const std::filesystem::path folder = std::filesystem::path(testing::TempDir()) / ("pty-paste-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string go = (folder / "go").string(), out = (folder / "out").string();
    Started s;
    // Raw mode without echo lets the bytes through unedited and keeps the paste out of the output.
    // "ready" is printed after that switch, so waiting for it also means the mode is set. The
    // program then reads nothing until the file "go" exists, and head stops after exactly 1048576
    // bytes, so no end of input is needed.
    ASSERT_TRUE(s.process
                    ->startProcess("/bin/sh",
                                   {"-c", "stty raw -echo; echo ready; while [ ! -e '" + go + "' ]; do sleep 0.02; done; "
                                          "head -c 1048576 > '" + out + "'; echo done"},
                                   Environment{{"PATH", "/usr/bin:/bin"}})
                    .ok());
    ASSERT_TRUE(s.recorder->waitForOutput("ready"));
    std::string paste;
    // Adds one digit per pass, so the size is exactly the count head waits for. The repeating 0 to
    // 9 makes swapped or shifted pieces visible.
    for (int i = 0; paste.size() < 1048576; ++i) paste += std::to_string(i % 10);
    ASSERT_TRUE(s.process->send(paste.substr(0, 700000)));
    EXPECT_GT(s.process->pendingInputSize(), 0u) << "the terminal cannot hold it all while nobody reads";
    // The remaining 348576 bytes are sent while part of the first piece is still queued, so they
    // have to line up behind it.
    ASSERT_TRUE(s.process->send(paste.substr(700000)));
    // Creating the file releases the program; the temporary stream closes it at the end of the
    // statement.
    std::ofstream(go).put('x');
    ASSERT_TRUE(s.recorder->waitForOutput("done"));
    EXPECT_EQ(s.process->pendingInputSize(), 0u);
    std::ifstream read(out, std::ios::binary);
    std::string received((std::istreambuf_iterator<char>(read)), std::istreambuf_iterator<char>());
    EXPECT_EQ(received.size(), paste.size());
    // A plain truth check, so a mismatch prints this message and not two strings of a megabyte
    // each.
    EXPECT_TRUE(received == paste) << "the bytes arrive whole and in order";
    std::filesystem::remove_all(folder);
}

TEST(PseudoTerminalProcessTest, TerminateEndsAnInteractiveShellThatIgnoresSIGTERM) {
    Started s;
    ASSERT_TRUE(s.process->startProcess("/bin/sh", {"-i"}, Environment{{"PS1", "ready$ "}}).ok());
    // The prompt shows that the shell is up and interactive, the state in which it ignores
    // SIGTERM.
    ASSERT_TRUE(s.recorder->waitForOutput("ready$ "));
    s.process->terminate();
    ASSERT_TRUE(s.recorder->waitForEnd());
    EXPECT_EQ(s.recorder->exitCode, std::nullopt);  // ended by the hang-up signal
    EXPECT_EQ(s.recorder->terminations, 1);
}

// SIGHUP and SIGTERM may be ignored, or come before the program is ready for them (right after
// start): the grace period's SIGKILL ends the child and its process group either way.
TEST(PseudoTerminalProcessTest, TerminateKillsAChildThatIgnoresTheSignalsAfterTheGracePeriod) {
    for (bool atOnce : {false, true}) {
        SCOPED_TRACE(atOnce ? "terminated right after start" : "terminated once it ignores the signals");
        // Starts at the real time and then stands still, so the grace period can't run out before
        // the advance below.
        ManualClockScope clock(uptime(), wallTime());
        Started s;
        ASSERT_TRUE(s.process->startProcess("/bin/sh", kStubbornChild).ok());
        if (atOnce) s.process->terminate();
        // Terminated at once, the shell may end before it sets its trap.
        ASSERT_TRUE(RunLoop::main().runUntil(
            [&] { return s.recorder->output.find("ready") != std::string::npos || s.recorder->terminations > 0; }, 20))
            << s.recorder->output;
        pid_t sleeper = sleeperIn(s.recorder->output);
        if (!atOnce) {
            s.process->terminate();
            // The result is dropped on purpose: the 0.3 seconds only give an early end the chance
            // to be reported before the next check.
            RunLoop::main().runUntil([&] { return s.recorder->terminations > 0; }, 0.3);
            EXPECT_TRUE(s.process->isRunning()) << "the signals are ignored until the grace period ends";
        }
        clock->advance(PseudoTerminalProcess::kKillGraceSeconds);
        ASSERT_TRUE(s.recorder->waitForEnd());
        EXPECT_EQ(s.recorder->exitCode, std::nullopt);
        EXPECT_EQ(s.recorder->terminations, 1);
        EXPECT_TRUE(goneAndReaped(s.process->pid()));
        // With 0 there is no grandchild to look for, and since /proc/0 does not exist the check
        // would pass without proving anything.
        if (sleeper > 0) {
            EXPECT_TRUE(goneAndReaped(sleeper)) << "the rest of its process group ends too";
        }
    }
}

TEST(PseudoTerminalProcessTest, ReleasingARunningProcessEndsAndReapsAChildThatIgnoresTheSignals) {
    ManualClockScope clock(uptime(), wallTime());
    Started s;
    ASSERT_TRUE(s.process->startProcess("/bin/sh", kStubbornChild).ok());
    ASSERT_TRUE(s.recorder->waitForOutput("ready"));
    // Both ids are taken now because the process object is gone after the reset.
    const pid_t pid = s.process->pid(), sleeper = sleeperIn(s.recorder->output);
    s.process.reset();
    // Signal 0 delivers nothing and only asks whether the process id exists.
    EXPECT_EQ(::kill(pid, 0), 0) << "still there during the grace period";
    clock->advance(PseudoTerminalProcess::kKillGraceSeconds);
    EXPECT_TRUE(goneAndReaped(pid));
    EXPECT_TRUE(goneAndReaped(sleeper));
    // The recorder outlives the process object, so a report after the release would have been
    // counted here.
    EXPECT_EQ(s.recorder->terminations, 0);
}

TEST(PseudoTerminalProcessTest, DefaultEnvironmentHasTheTerminalTypeAndAUsableLocale) {
    Environment env = PseudoTerminalProcess::defaultEnvironment();
    EXPECT_EQ(env["TERM"], "xterm-256color");
    EXPECT_EQ(env["COLORTERM"], "truecolor");
    EXPECT_TRUE(env["LANG"] == "en_US.UTF-8" || env["LANG"] == "C.UTF-8") << env["LANG"];
    EXPECT_FALSE(env.contains("PATH"));

    Started s;
    // No environment is passed, so the LANG line printed by env shows that the child received the
    // default one.
    ASSERT_TRUE(s.process->startProcess("/usr/bin/env", {}).ok());
    ASSERT_TRUE(s.recorder->waitForEnd());
    EXPECT_NE(s.recorder->output.find("LANG=" + env["LANG"]), std::string::npos) << s.recorder->output;
}

TEST(PseudoTerminalProcessTest, StartFailuresAreErrorsAndNothingIsReported) {
    Started s;
    auto missing = s.process->startProcess("/nonexistent/program", {});
    ASSERT_FALSE(missing.ok());
    // A program that can't be run is an error of startProcess itself, not a child that ends with
    // some code.
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_FALSE(s.process->isRunning());
    EXPECT_FALSE(s.process->send("x"));

    Started twice;
    ASSERT_TRUE(twice.process->startProcess("/bin/true", {}).ok());
    auto again = twice.process->startProcess("/bin/true", {});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().code, EALREADY);
    ASSERT_TRUE(twice.recorder->waitForEnd());
    // The predicate is never true, so the loop turns for the full 0.2 seconds and a second report
    // of the end would raise the count to 2.
    RunLoop::main().runUntil([] { return false; }, 0.2);
    EXPECT_EQ(twice.recorder->terminations, 1);
}

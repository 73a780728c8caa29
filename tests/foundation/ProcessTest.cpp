/*
 * Runs small shell commands and system tools through Process and runProcess and checks how exits,
 * launch errors, environments, process groups, time limits and streams are handled. A Process is
 * configured through its setters, then launched, then awaited: waitUntilExit covers the child's
 * end and waitForOutput the piped text, which can also be polled while the child runs. Output and
 * termination handlers are expected on threads other than the test's, so they report through
 * atomics or under a mutex. runProcess does the whole sequence in one call and returns the
 * captured result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/Process.h"
#include "support/FileContents.h"
#include "support/TempHome.h"
#include "WaitFor.h"

using namespace foundation;
using foundation::testing::waitFor;

namespace {

// True once pid no longer names a live process (gone, or a zombie waiting for its reaper).
bool isGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return true;
    std::string line;
    std::getline(stat, line);
    // The command name is in parentheses and may itself contain spaces or parentheses, so the
    // state letter is located from the last one: in "12 (a) b) S 1" the name is "a) b" and S
    // stands at close + 2.
    size_t close = line.rfind(')');
    // An empty or cut-off line also counts as gone, since the process can vanish between opening
    // the file and reading it.
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' ||
           line[close + 2] == 'X';
}

}  // namespace

class ProcessTest : public testsupport::TempHomeTest {};

TEST_F(ProcessTest, ReportsExitStatus) {
    for (int code : {0, 1, 42, 255}) {
        auto r = runProcess("/bin/sh", {"-c", "exit " + std::to_string(code)});
        ASSERT_TRUE(r.ok()) << r.error().localizedDescription();
        EXPECT_EQ(r->reason, ProcessTerminationReason::Exit);
        EXPECT_EQ(r->exitStatus, code);
        EXPECT_FALSE(r->timedOut);
    }
}

TEST_F(ProcessTest, ChildKilledBySignalReportsTheSignal) {
    for (int sig : {SIGKILL, SIGTERM, SIGSEGV}) {
        // $$ is the shell's own pid, so the direct child dies of the signal. The result must carry
        // the plain number, 9 for SIGKILL, and not the 137 a shell would report for a command
        // killed that way.
        auto r = runProcess("/bin/sh", {"-c", "kill -" + std::to_string(sig) + " $$"});
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->reason, ProcessTerminationReason::UncaughtSignal) << sig;
        EXPECT_EQ(r->exitStatus, sig);
    }

    Process p("/bin/sleep", {"30"});
    ProcessExit seen;
    std::atomic<bool> called{false};
    p.setTerminationHandler([&](const ProcessExit &e) {
        seen = e;
        called = true;
    });
    ASSERT_TRUE(p.launch().ok());
    EXPECT_TRUE(p.isRunning());
    // While the child runs there is no status to give; -1 cannot be mistaken for an exit status or
    // a signal number.
    EXPECT_EQ(p.terminationStatus(), -1);
    EXPECT_TRUE(p.terminate());
    ASSERT_TRUE(p.waitUntilExit(10));
    // Holds only if waitUntilExit returns after the termination handler has run, which also means
    // that seen is complete when it is read below.
    EXPECT_TRUE(called);
    EXPECT_FALSE(p.isRunning());
    EXPECT_EQ(p.terminationReason(), ProcessTerminationReason::UncaughtSignal);
    EXPECT_EQ(p.terminationStatus(), SIGTERM);
    EXPECT_EQ(seen.pid, p.pid());
    EXPECT_EQ(seen.status, SIGTERM);
    EXPECT_FALSE(p.kill());  // nothing left to signal
}

TEST_F(ProcessTest, LaunchErrorsAreReportedNotThrown) {
    std::string notExecutable = tempHome().writeFile("script.sh", "#!/bin/sh\nexit 0\n", 0644);
    std::string folder = tempHome().root();
    struct Case { std::string path; int errnum; } cases[] = {
        {tempHome().root() + "/missing", ENOENT},
        {notExecutable, EACCES},
        {folder, EACCES},
        {"ls", ENOENT},  // no PATH search: a plain name is a relative path
        {"", ENOENT},
    };
    for (const auto &c : cases) {
        Process p(c.path, {});
        auto launched = p.launch();
        ASSERT_FALSE(launched.ok()) << c.path;
        EXPECT_EQ(launched.error().domain, kPOSIXErrorDomain);
        EXPECT_EQ(launched.error().code, c.errnum) << c.path << ": " << launched.error().localizedDescription();
        EXPECT_FALSE(p.isRunning());
        EXPECT_EQ(p.pid(), 0);
    }

    auto viaRun = runProcess("ls", {});
    ASSERT_FALSE(viaRun.ok());
    EXPECT_TRUE(viaRun.error().is(kPOSIXErrorDomain, ENOENT));

    // The program itself exists, so ENOENT can come only from the working folder: one that cannot
    // be entered is a launch error too.
    Process badFolder("/bin/true", {});
    badFolder.setCurrentDirectory(tempHome().root() + "/no-such-folder");
    auto launched = badFolder.launch();
    ASSERT_FALSE(launched.ok());
    EXPECT_TRUE(launched.error().is(kPOSIXErrorDomain, ENOENT));

    Process twice("/bin/true", {});
    ASSERT_TRUE(twice.launch().ok());
    EXPECT_TRUE(twice.launch().error().is(kPOSIXErrorDomain, EALREADY));
    EXPECT_TRUE(twice.waitUntilExit(10));
}

TEST_F(ProcessTest, ExactEnvironmentHasOnlyWhatWasGiven) {
    ::setenv("TALLOWGATE_TEST_LEAK", "leaked", 1);
    // env prints its whole environment, so comparing the full text shows that nothing else came
    // through, not even PATH.
    auto exact = runProcess("/usr/bin/env", {}, Environment{{"A", "1"}, {"B", "two words"}});
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(exact->standardOutput, "A=1\nB=two words\n");

    auto inherited = runProcess("/bin/sh", {"-c", "echo \"$TALLOWGATE_TEST_LEAK\""});
    ASSERT_TRUE(inherited.ok());
    EXPECT_EQ(inherited->standardOutput, "leaked\n");

    // ${NAME-unset} prints the word unset only when the variable is absent, not when it is empty,
    // so this tells real removal from a cleared value.
    Process p("/bin/sh", {"-c", "echo \"${TALLOWGATE_TEST_LEAK-unset}:$EXTRA\""});
    p.unsetEnvironmentVariable("TALLOWGATE_TEST_LEAK");
    p.setEnvironmentVariable("EXTRA", "added");
    p.setStandardOutput(ProcessStream::pipe());
    ASSERT_TRUE(p.launch().ok());
    ASSERT_TRUE(p.waitUntilExit(10));
    ASSERT_TRUE(p.waitForOutput(10));
    EXPECT_EQ(p.standardOutputText(), "unset:added\n");
    ::unsetenv("TALLOWGATE_TEST_LEAK");
}

TEST_F(ProcessTest, ArgumentsWorkingFolderAndArgumentZeroPassUnchanged) {
    // With sh -c, the first argument after the script becomes $0 and the others follow from $1.
    // The empty argument shows up as two bars in a row, and the dollar sign and backticks must
    // come back as they are, because no shell expands the argument list on its way to the child.
    Process p("/bin/sh", {"-c", "printf '%s|' \"$0\" \"$@\"; pwd", "zero", "a b", "", "$HOME;`x`"});
    p.setCurrentDirectory(tempHome().root());
    p.setStandardOutput(ProcessStream::pipe());
    ASSERT_TRUE(p.launch().ok());
    ASSERT_TRUE(p.waitUntilExit(10));
    ASSERT_TRUE(p.waitForOutput(10));
    EXPECT_EQ(p.standardOutputText(), "zero|a b||$HOME;`x`|" + tempHome().root() + "\n");

    Process named("/bin/sh", {"-c", "echo $0"});
    named.setArgumentZero("custom-name");
    named.setStandardOutput(ProcessStream::pipe());
    ASSERT_TRUE(named.launch().ok());
    ASSERT_TRUE(named.waitForOutput(10));
    EXPECT_EQ(named.standardOutputText(), "custom-name\n");
}

TEST_F(ProcessTest, OwnProcessGroupIsSignalledAsAWhole) {
    Process p("/bin/sh", {"-c", "sleep 60 & echo $!; wait"});
    p.setCreatesProcessGroup(true);
    p.setStandardOutput(ProcessStream::pipe());
    ASSERT_TRUE(p.launch().ok());
    EXPECT_EQ(p.processGroup(), p.pid());
    // Wait for the newline before parsing: a partial read could hold only the first digits of the
    // pid.
    ASSERT_TRUE(waitFor([&] { return p.standardOutputText().find('\n') != std::string::npos; }, 10));
    pid_t grandchild = pid_t(std::stol(p.standardOutputText()));
    EXPECT_EQ(::getpgid(grandchild), p.pid());
    EXPECT_NE(::getpgid(0), p.pid());  // we are not in it

    EXPECT_TRUE(p.terminate());
    ASSERT_TRUE(p.waitUntilExit(10));
    EXPECT_EQ(p.terminationReason(), ProcessTerminationReason::UncaughtSignal);
    EXPECT_TRUE(waitFor([&] { return isGone(grandchild); }, 10)) << "grandchild " << grandchild << " survived";

    // Without a group of its own only the child is signalled.
    Process single("/bin/sh", {"-c", "sleep 60 & echo $!; wait"});
    single.setStandardOutput(ProcessStream::pipe());
    ASSERT_TRUE(single.launch().ok());
    EXPECT_EQ(single.processGroup(), 0);
    ASSERT_TRUE(waitFor([&] { return single.standardOutputText().find('\n') != std::string::npos; }, 10));
    pid_t survivor = pid_t(std::stol(single.standardOutputText()));
    EXPECT_TRUE(single.kill());
    ASSERT_TRUE(single.waitUntilExit(10));
    // The sleep outlives its parent because the signal went to the shell alone, so the test has to
    // end it itself.
    EXPECT_FALSE(isGone(survivor));
    ::kill(survivor, SIGKILL);
}

TEST_F(ProcessTest, TimeOutKillsTheWholeGroup) {
    // The background sleep holds the write end of the output pipe as well, so killing only the
    // shell would leave the pipe open for up to 60 seconds. Killing the group closes it, long
    // before "never" could be printed.
    auto r = runProcess("/bin/sh", {"-c", "sleep 60 & sleep 60; echo never"}, std::nullopt, 0.3);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->timedOut);
    EXPECT_EQ(r->reason, ProcessTerminationReason::UncaughtSignal);
    EXPECT_EQ(r->exitStatus, SIGKILL);
    EXPECT_EQ(r->standardOutput, "");
}

TEST_F(ProcessTest, CapturesLargeOutputOnBothStreamsWithoutDeadlock) {
    // 3 MB on each stream at once: far beyond the pipe buffers.
    auto r = runProcess("/bin/sh", {"-c", "head -c 3000000 /dev/zero | tr '\\0' e >&2 & "
                                          "head -c 3000000 /dev/zero | tr '\\0' o; wait"},
                        std::nullopt, 60);
    // Both writers run at once. A reader that drained one stream to its end before touching the
    // other would leave the second writer blocked on a full pipe, and the shell's wait would not
    // return before the time limit.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->exitStatus, 0);
    EXPECT_EQ(r->standardOutput.size(), 3000000u);
    EXPECT_EQ(r->standardError.size(), 3000000u);
    EXPECT_EQ(r->standardOutput.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(r->standardError.find_first_not_of('e'), std::string::npos);
}

TEST_F(ProcessTest, HandlersGetChunksThenEndOfFileAndOutputBeforeTermination) {
    Process p("/bin/sh", {"-c", "head -c 1500000 /dev/zero; echo err >&2; exit 3"});
    p.setStandardOutput(ProcessStream::pipe());
    p.setStandardError(ProcessStream::pipe());
    std::mutex m;
    size_t outBytes = 0, outAtTermination = 0;
    std::string err;
    int outEOF = 0, errEOF = 0;
    std::thread::id handlerThread, terminationThread;
    p.setStandardOutputHandler([&](std::string_view chunk) {
        std::lock_guard lock(m);
        handlerThread = std::this_thread::get_id();
        // An empty chunk marks end of file and is counted apart, to show below that it arrives
        // exactly once per stream; its size of 0 leaves the byte total unchanged.
        if (chunk.empty())
            ++outEOF;
        outBytes += chunk.size();
    });
    p.setStandardErrorHandler([&](std::string_view chunk) {
        std::lock_guard lock(m);
        if (chunk.empty())
            ++errEOF;
        err.append(chunk);
    });
    p.setTerminationHandler([&](const ProcessExit &e) {
        std::lock_guard lock(m);
        terminationThread = std::this_thread::get_id();
        // Takes the byte count at this moment: it equals 1500000 only if the output was delivered
        // in full before the termination handler ran.
        outAtTermination = outBytes;
        EXPECT_EQ(e.status, 3);
    });
    ASSERT_TRUE(p.launch().ok());
    ASSERT_TRUE(p.waitUntilExit(30));
    ASSERT_TRUE(p.waitForOutput(30));
    std::lock_guard lock(m);
    EXPECT_EQ(outBytes, 1500000u);
    EXPECT_EQ(outAtTermination, 1500000u);
    EXPECT_EQ(err, "err\n");
    EXPECT_EQ(outEOF, 1);
    EXPECT_EQ(errEOF, 1);
    EXPECT_NE(handlerThread, std::this_thread::get_id());
    EXPECT_NE(terminationThread, std::this_thread::get_id());
    EXPECT_EQ(p.terminationStatus(), 3);
}

TEST_F(ProcessTest, StandardInputPipeNullDeviceAndDescriptors) {
    Process cat("/bin/cat", {});
    cat.setStandardInput(ProcessStream::pipe());
    cat.setStandardOutput(ProcessStream::pipe());
    ASSERT_TRUE(cat.launch().ok());
    std::string big(200000, 'x');
    ASSERT_TRUE(cat.writeStandardInput("hello\n").ok());
    // cat writes back while it is still being fed, and 200000 bytes exceed two usual 64 KiB pipe
    // buffers, 131072 bytes together. Output therefore has to be drained during this call, or cat
    // would block on its output and the write on cat's input.
    ASSERT_TRUE(cat.writeStandardInput(big).ok());
    // cat ends only at end of file, so the wait below would run out if the pipe stayed open.
    cat.closeStandardInput();
    ASSERT_TRUE(cat.waitUntilExit(10));
    ASSERT_TRUE(cat.waitForOutput(10));
    EXPECT_EQ(cat.standardOutputText(), "hello\n" + big);

    // Writing to a child that is gone is EPIPE, and does not kill us with SIGPIPE.
    Process gone("/bin/true", {});
    gone.setStandardInput(ProcessStream::pipe());
    ASSERT_TRUE(gone.launch().ok());
    ASSERT_TRUE(gone.waitUntilExit(10));
    auto written = gone.writeStandardInput(std::string(100000, 'y'));
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(written.error().is(kPOSIXErrorDomain, EPIPE));

    auto fromNull = runProcess("/bin/cat", {});  // runProcess reads /dev/null
    ASSERT_TRUE(fromNull.ok());
    EXPECT_EQ(fromNull->standardOutput, "");

    std::string outPath = tempHome().root() + "/out.txt";
    int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    Process toFile("/bin/sh", {"-c", "echo out; echo err >&2"});
    toFile.setStandardOutput(ProcessStream::fileDescriptor(fd));
    // Sends standard error to wherever standard output goes. Both then share one file position, so
    // "err" lands after "out" and does not overwrite it.
    toFile.setStandardError(ProcessStream::standardOutput());
    ASSERT_TRUE(toFile.launch().ok());
    ASSERT_TRUE(toFile.waitUntilExit(10));
    ::close(fd);
    EXPECT_EQ(testsupport::readFile(outPath), "out\nerr\n");
}

TEST_F(ProcessTest, OnlyTheStandardStreamsReachTheChild) {
    // Deliberately without close-on-exec, at a number ls would never pick for itself.
    int opened = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(opened, 0);
    const int leaky = 100;
    // dup2 leaves close-on-exec off for the copy, so descriptor 100 would survive into the child
    // unless the launch itself keeps it out.
    ASSERT_EQ(::dup2(opened, leaky), leaky);
    ::close(opened);
    auto r = runProcess("/bin/sh", {"-c", "ls /proc/self/fd"});
    ::close(leaky);
    ASSERT_TRUE(r.ok());
    std::vector<int> fds;
    size_t pos = 0;
    while (pos < r->standardOutput.size()) {
        size_t nl = r->standardOutput.find('\n', pos);
        fds.push_back(std::stoi(r->standardOutput.substr(pos, nl - pos)));
        pos = nl + 1;
    }
    // 0, 1, 2 and the descriptor ls opens to read the folder.
    EXPECT_LE(fds.size(), 4u) << r->standardOutput;
    EXPECT_EQ(std::count(fds.begin(), fds.end(), leaky), 0) << r->standardOutput;
}

TEST_F(ProcessTest, DestroyingTheObjectStopsHandlersButReapsTheChild) {
    // Shared with the handlers by copy, so a late call would still reach live memory and be
    // counted, even though the Process is gone by then.
    auto calls = std::make_shared<std::atomic<int>>(0);
    pid_t pid = 0;
    {
        Process p("/bin/sh", {"-c", "sleep 0.2; echo late"});
        p.setStandardOutput(ProcessStream::pipe());
        p.setStandardOutputHandler([calls](std::string_view) { ++*calls; });
        p.setTerminationHandler([calls](const ProcessExit &) { ++*calls; });
        ASSERT_TRUE(p.launch().ok());
        pid = p.pid();
    }
    // Reaped in the background: the pid disappears rather than staying a zombie.
    EXPECT_TRUE(waitFor([&] { return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0; }, 10));
    EXPECT_EQ(calls->load(), 0);
}

TEST_F(ProcessTest, WaitFromInsideTheTerminationHandlerDoesNotDeadlock) {
    Process p("/bin/true", {});
    std::atomic<bool> inner{false};
    // The outer wait returns only after this handler has run. A nested wait under the same
    // condition would be waiting for itself; inner becomes true only if it sees the child as ended
    // within its own limit.
    p.setTerminationHandler([&](const ProcessExit &) { inner = p.waitUntilExit(1); });
    ASSERT_TRUE(p.launch().ok());
    ASSERT_TRUE(p.waitUntilExit(10));
    EXPECT_TRUE(inner);
}

/*
 * Runs small shell scripts through QMSGetScriptOutput and checks the text or the error that comes
 * back, and how a command line is split into words. The fixture writes the scripts to a temporary
 * home, and a recorder copies what the completion receives into an Outcome. Completions arrive on
 * the main run loop, so a test sees a result only while it pumps that loop; some tests hold back
 * on purpose to fix the order of events. Tests of time limits and cancelling let the script write
 * its process id to a file, which shows that it started and lets them check that it ended.
 */
#include <cerrno>
#include <csignal>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/RunLoop.h"
#include "support/FileContents.h"
#include "support/TempHome.h"
#include "tunnel/QMSGetScriptOutput.h"

using foundation::Error;

namespace {

using testsupport::readFile;

bool exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Filled through a reference held by the completion, so it has to stay alive until the run has
// completed.
struct Outcome {
    bool done = false;
    int calls = 0;
    bool onMain = false;
    std::optional<std::string> output;
    std::optional<Error> error;
};

class GetScriptOutputTest : public testsupport::TempHomeTest {
protected:
    // The name may contain a folder and blanks. The mode matters because the runner refuses a file
    // that is not executable.
    std::string script(const std::string &name, const std::string &body, int mode = 0755) {
        return tempHome().writeFile(name, "#!/bin/sh\n" + body, mode);
    }

    // Counts calls and does not merely note one, so that a second completion is noticed. `done` is
    // set last, after the values a waiting test goes on to read.
    static QMSGetScriptOutput::Completion recorder(Outcome &o) {
        return [&o](const std::optional<std::string> &output, const std::optional<Error> &error) {
            o.calls++;
            o.onMain = foundation::isMainThread();
            o.output = output;
            o.error = error;
            o.done = true;
        };
    }

    // The 20 s wait is longer than the runner's default limit of 15 s, so a script that hangs
    // shows up as the runner's own timeout error.
    static Outcome run(QMSGetScriptOutput &runner, double wait = 20) {
        Outcome o;
        runner.runWithCompletionHandler(recorder(o));
        EXPECT_TRUE(foundation::RunLoop::main().runUntil([&] { return o.done; }, wait));
        // Exactly once: nothing more arrives.
        foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
        EXPECT_EQ(o.calls, 1);
        EXPECT_TRUE(o.onMain);
        return o;
    }

    // A failed run must carry no output at all, not even what the script printed first. Without a
    // description only domain and code are compared.
    static void expectError(const Outcome &o, const char *domain, long code, const char *description = nullptr) {
        EXPECT_FALSE(o.output.has_value());
        ASSERT_TRUE(o.error.has_value());
        EXPECT_EQ(o.error->domain, domain);
        EXPECT_EQ(o.error->code, code);
        if (description) {
            EXPECT_EQ(o.error->localizedDescription(), description);
        }
    }

    // Polls every 10 ms, so 10 s means 1000 tries. An empty file does not count, because the shell
    // creates it before echo writes to it. The main loop is not pumped here, so no completion can
    // slip in while waiting.
    static bool waitForFile(const std::string &path, double seconds = 10) {
        for (int i = 0; i < seconds * 100; ++i) {
            if (exists(path) && !readFile(path).empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static bool processGone(pid_t pid, double seconds = 5) {
        for (int i = 0; i < seconds * 100; ++i) {
            // Signal 0 sends nothing and only asks whether the process exists. ESRCH alone means
            // gone; a process that has ended but has not been reaped still counts as present.
            if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

TEST(SearchTermsTest, Table) {
    struct Case {
        const char *text;
        std::vector<std::string> words;
    };
    // Straight and curly quotes both group words, an open phrase runs to the end of the text, and
    // empty quotes yield no word at all.
    const Case cases[] = {
        {"", {}},
        {"  \n\t ", {}},
        {"one", {"one"}},
        {"  a  b\tc\nd  ", {"a", "b", "c", "d"}},
        {"a \"two words\" b", {"a", "two words", "b"}},
        {"'single quoted' x", {"single quoted", "x"}},
        {"\u2018curly single\u2019 \u201Ccurly double\u201D", {"curly single", "curly double"}},
        {"\"unterminated phrase", {"unterminated phrase"}},
        {"\"\" x ''", {"x"}},
        {"a\"b c\"", {"a\"b", "c\""}},                 // quotes inside a word are ordinary
        {"\" padded \"", {"padded"}},                  // a word is trimmed
        {"\"a\"b", {"a", "b"}},                         // a closing quote ends the word
        {"x\xE3\x80\x80y", {"x", "y"}},                 // ideographic space separates
        {"~/bin/tool --flag=1", {"~/bin/tool", "--flag=1"}},
    };
    for (const auto &c : cases) EXPECT_EQ(searchTerms(c.text), c.words) << c.text;
}

TEST_F(GetScriptOutputTest, ExistingPathWithBlanksIsOneProgram) {
    std::string path = script("my scripts/print host.sh", "echo host.example\n");
    // The text without its outer blanks names an existing file, so it is taken as one program and
    // not split at the blanks inside. arguments() then has no value, as opposed to an empty list.
    QMSGetScriptOutput runner("  " + path + " \n");
    EXPECT_EQ(runner.scriptName(), path);
    EXPECT_FALSE(runner.arguments().has_value());
    Outcome o = run(runner);
    EXPECT_FALSE(o.error.has_value());
    EXPECT_EQ(o.output, "host.example");
}

TEST_F(GetScriptOutputTest, ArgumentsAreSplitButNeverExpanded) {
    std::string argsFile = tempHome().root() + "/args.txt";
    // The script writes each argument on a line of its own, so the file shows both where the
    // arguments were divided and that the tilde arrived unchanged.
    std::string path = script("args.sh", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + argsFile +
                                             "'\necho ok\n");
    QMSGetScriptOutput runner(path + " plain ~/some/file \"two words\"");
    EXPECT_EQ(runner.scriptName(), path);
    ASSERT_TRUE(runner.arguments().has_value());
    Outcome o = run(runner);
    EXPECT_EQ(o.output, "ok");
    EXPECT_EQ(readFile(argsFile), "plain\n~/some/file\ntwo words\n");
}

TEST_F(GetScriptOutputTest, TildeProgramPathIsExpanded) {
    tempHome().writeFile("home/bin/host.sh", "#!/bin/sh\necho tilde.example\n", 0755);
    QMSGetScriptOutput runner("~/bin/host.sh");
    // scriptName() keeps the text as typed; the tilde is resolved only when the file is looked up
    // or started.
    EXPECT_EQ(runner.scriptName(), "~/bin/host.sh");
    EXPECT_TRUE(runner.scriptExists());
    EXPECT_EQ(run(runner).output, "tilde.example");
}

TEST_F(GetScriptOutputTest, BareProgramNamesAreNotLookedUpInPath) {
    // A shell would find sh through PATH. Here the name is taken as a path to a file, so the run
    // fails with the error for a missing script.
    QMSGetScriptOutput runner("sh -c 'echo hi'");
    EXPECT_EQ(runner.scriptName(), "sh");
    expectError(run(runner), foundation::kCocoaErrorDomain, 4,
                "The specified script file no longer exists. Please select a new file.");

    // No command at all behaves like a missing script: an empty name and the same error code 4.
    QMSGetScriptOutput empty(std::nullopt);
    EXPECT_EQ(empty.scriptName(), "");
    EXPECT_FALSE(empty.scriptExists());
    expectError(run(empty), foundation::kCocoaErrorDomain, 4);
}

TEST_F(GetScriptOutputTest, NotExecutable) {
    // The file exists but lacks the execute bit, which gives EACCES and a text of its own,
    // distinct from the missing-file error.
    std::string path = script("plain.sh", "echo x\n", 0644);
    QMSGetScriptOutput runner(path);
    EXPECT_TRUE(runner.scriptExists());
    EXPECT_FALSE(runner.scriptIsExecutable());
    expectError(run(runner), foundation::kPOSIXErrorDomain, EACCES,
                "The specified script is not executable. Please change the permissions of the file or select a "
                "new one.");
}

TEST_F(GetScriptOutputTest, EveryBlankAndLineEndIsRemoved) {
    // Blanks inside the output go too, not just those at the ends: " a b", a carriage return, a
    // line end, " c" and a tab come out as "abc".
    QMSGetScriptOutput joined(script("two.sh", "printf ' a b\\r\\n c\\t\\n'\n"));
    EXPECT_EQ(run(joined).output, "abc");
    // Output made up of blanks alone is a success with an empty string; judging whether that is a
    // usable host name is left to the caller.
    QMSGetScriptOutput blank(script("blank.sh", "printf '  \\n'\n"));
    Outcome o = run(blank);
    EXPECT_EQ(o.output, "");
    EXPECT_FALSE(o.error.has_value());
}

TEST_F(GetScriptOutputTest, ConnectionNameIsInTheEnvironment) {
    QMSGetScriptOutput runner(script("env.sh", "echo \"name-$CONNECTION_NAME\"\n"));
    runner.setConnectionNameProvider([] { return std::optional<std::string>("office"); });
    EXPECT_EQ(run(runner).output, "name-office");

    ::setenv("CONNECTION_NAME", "inherited", 1);
    // Without a provider the runner leaves the variable alone, so the script sees the value
    // inherited from this process.
    QMSGetScriptOutput without(script("env2.sh", "echo \"name-$CONNECTION_NAME\"\n"));
    EXPECT_EQ(run(without).output, "name-inherited");
    ::unsetenv("CONNECTION_NAME");
}

TEST_F(GetScriptOutputTest, StandardInputIsTheNullDevice) {
    // read fails at once at end of file. Were the script given the test's own standard input, it
    // could wait there for a line.
    QMSGetScriptOutput runner(script("stdin.sh", "if read line; then echo got; else echo eof; fi\n"));
    EXPECT_EQ(run(runner).output, "eof");
}

TEST_F(GetScriptOutputTest, OutputLimitIs64KiBInclusive) {
    // 64 * 1024 = 65536 bytes are still accepted. tr turns the zero bytes into letters, so the
    // removal of blanks cannot shorten the output.
    QMSGetScriptOutput exact(script("exact.sh", "head -c 65536 /dev/zero | tr '\\0' 'a'\n"));
    Outcome o = run(exact);
    ASSERT_TRUE(o.output.has_value());
    EXPECT_EQ(o.output->size(), 65536u);

    // One byte more is an error, and the output is not cut to fit.
    QMSGetScriptOutput over(script("over.sh", "head -c 65537 /dev/zero | tr '\\0' 'a'\n"));
    expectError(run(over), foundation::kPOSIXErrorDomain, EFBIG, "The hostname script produced too much output.");
}

TEST_F(GetScriptOutputTest, MuchStandardErrorStillCompletes) {
    // Two million bytes are more than a pipe normally holds. If standard error went to a pipe
    // nobody emptied, the script would block before reaching its echo.
    QMSGetScriptOutput runner(script("noisy.sh", "head -c 2000000 /dev/zero >&2\necho quiet.example\n"));
    EXPECT_EQ(run(runner).output, "quiet.example");
}

TEST_F(GetScriptOutputTest, NonZeroExitStatus) {
    // The exit status outranks the output: "partial" is dropped, and the status itself becomes the
    // error code.
    QMSGetScriptOutput runner(script("fail.sh", "echo partial\nexit 3\n"));
    expectError(run(runner), QMSHostnameScriptErrorDomain, 3, "The hostname script failed (exit code 3).");
}

TEST_F(GetScriptOutputTest, OutputThatIsNotUTF8) {
    // The octal escape yields the single byte 0xE9, which cannot stand before a line end in UTF-8,
    // so decoding fails although the script succeeded.
    QMSGetScriptOutput runner(script("bytes.sh", "printf 'caf\\351\\n'\n"));
    expectError(run(runner), foundation::kCocoaErrorDomain, 261);
}

TEST_F(GetScriptOutputTest, TimeLimitOnTheProcessClockKillsTheProgram) {
    // The manual clock has to be in place before the run starts, because the deadline is computed
    // from it.
    foundation::ManualClockScope clock;
    std::string pidFile = tempHome().root() + "/pid";
    // exec replaces the shell, so the process id written to the file is that of the long sleep
    // itself.
    QMSGetScriptOutput runner(script("forever.sh", "echo $$ > '" + pidFile + "'\nexec sleep 1000\n"));
    EXPECT_EQ(runner.timeoutInterval(), 15.0);
    Outcome o;
    runner.runWithCompletionHandler(recorder(o));
    ASSERT_TRUE(waitForFile(pidFile));
    pid_t pid = std::stoi(readFile(pidFile));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the deadline is taken right after launch
    // 14.9 s is just below the limit and must not end the run; the further 0.1 s reaches exactly
    // 15.0 and does.
    clock->advance(14.9);
    EXPECT_FALSE(foundation::RunLoop::main().runUntil([&] { return o.done; }, 0.3));
    clock->advance(0.1);
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return o.done; }, 10));
    expectError(o, foundation::kPOSIXErrorDomain, ETIMEDOUT, "The hostname script timed out.");
    EXPECT_TRUE(processGone(pid));
}

TEST_F(GetScriptOutputTest, ShortTimeLimitInRealTime) {
    // A signal ignored by the shell stays ignored in the programs it starts, so the background
    // sleep survives SIGTERM too. Its id is written first, then the shell's own.
    std::string pidFile = tempHome().root() + "/pid", childFile = tempHome().root() + "/child";
    // Ignores SIGTERM, so the runner has to follow up with SIGKILL; the program it started in the
    // background ends with it.
    QMSGetScriptOutput runner(script("stubborn.sh", "trap '' TERM\nsleep 1000 &\necho $! > '" + childFile + "'\necho $$ > '" +
                                                        pidFile + "'\nwhile :; do sleep 1; done\n"));
    runner.setTimeoutInterval(0.5);
    Outcome o = run(runner);
    expectError(o, foundation::kPOSIXErrorDomain, ETIMEDOUT);
    ASSERT_TRUE(waitForFile(pidFile));
    ASSERT_TRUE(waitForFile(childFile));
    EXPECT_TRUE(processGone(std::stoi(readFile(pidFile))));
    EXPECT_TRUE(processGone(std::stoi(readFile(childFile))));
}

TEST_F(GetScriptOutputTest, CancelDuringTheRun) {
    std::string pidFile = tempHome().root() + "/pid";
    QMSGetScriptOutput runner(script("slow.sh", "echo $$ > '" + pidFile + "'\nexec sleep 1000\n"));
    Outcome o;
    runner.runWithCompletionHandler(recorder(o));
    // Waiting for the id ensures that the program is really running, so this covers a cancel
    // during the run and not one before it.
    ASSERT_TRUE(waitForFile(pidFile));
    runner.cancel();
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return o.done; }, 10));
    expectError(o, foundation::kCocoaErrorDomain, foundation::kUserCancelledError);
    EXPECT_TRUE(processGone(std::stoi(readFile(pidFile))));
}

TEST_F(GetScriptOutputTest, CancelBeforeTheRunStartsNothing) {
    std::string marker = tempHome().root() + "/ran";
    QMSGetScriptOutput runner(script("mark.sh", "touch '" + marker + "'\n"));
    // The cancel is remembered until the run is asked for. The completion still comes, once, with
    // the cancelled error, and the missing marker shows that the script was never started.
    runner.cancel();
    expectError(run(runner), foundation::kCocoaErrorDomain, foundation::kUserCancelledError);
    EXPECT_FALSE(exists(marker));
}

TEST_F(GetScriptOutputTest, CancelAfterTheProgramEndedButBeforeTheCompletion) {
    std::string marker = tempHome().root() + "/ran";
    QMSGetScriptOutput runner(script("quick.sh", "echo fine.example\necho done > '" + marker + "'\n"));
    Outcome o;
    runner.runWithCompletionHandler(recorder(o));
    // The marker is written after the output, so once it exists the result has been printed and
    // only the script's exit remains.
    ASSERT_TRUE(waitForFile(marker));
    // The main queue is not pumped: the completion cannot have run yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(o.done);
    // A cancel still wins over a finished result as long as the completion has not run: the output
    // is withheld and the cancelled error reported.
    runner.cancel();
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return o.done; }, 10));
    expectError(o, foundation::kCocoaErrorDomain, foundation::kUserCancelledError);
}

TEST_F(GetScriptOutputTest, SecondRunIsRefusedAsBusy) {
    std::string counter = tempHome().root() + "/count";
    QMSGetScriptOutput runner(script("once.sh", "echo x >> '" + counter + "'\necho once.example\n"));
    Outcome first, second;
    // Both calls are made without pumping the loop in between, so the first cannot have completed
    // when the second is refused. The refusal leaves the first run untouched, and the single line
    // in the counter file shows one launch.
    runner.runWithCompletionHandler(recorder(first));
    runner.runWithCompletionHandler(recorder(second));
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return first.done && second.done; }, 10));
    EXPECT_EQ(first.output, "once.example");
    expectError(second, foundation::kPOSIXErrorDomain, EBUSY);
    EXPECT_EQ(readFile(counter), "x\n");
}

}  // namespace

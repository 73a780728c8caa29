/*
 * Checks the path from a message of the automation page to its reply: a body is parsed into a run
 * or save request, a run request is planned as shell arguments with optional standard input, the
 * plan is run, and the outcome is written as a JavaScript call. The tests take these stages one by
 * one, so the parsing, planning and reply cases start no process. The cases that call
 * QMSRunAutomationScript use a real shell, and their output and success flag are what a reply
 * would carry. Cases that need script files work in a temporary home, where "~" paths lead to
 * files they wrote.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/foundation/Paths.h"
#include "preferences/QMSAutomationScripts.h"
#include "support/TempHome.h"

using foundation::Dictionary;
using foundation::Value;

namespace {

const std::string kEmoji = "\xF0\x9F\x98\x80";  // one character, two UTF-16 units

Value runBody(Dictionary fields) { return Value(std::move(fields)); }

// An ofstream does not create folders, so the parents come first. The unnamed stream closes at the
// end of its statement, so the content is written out before a shell reads the file.
void writeFile(const std::string &path, const std::string &content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << content;
}

}  // namespace

// The emoji cases tell UTF-16 units from other counts: 78 letters and the emoji are 82 bytes but
// 80 units and pass, while 79 letters and the emoji are 80 characters but 81 units and fail.
TEST(QMSAutomationScriptsTest, RequestIDIsTakenUpTo80UTF16Units) {
    const struct {
        std::string requestID;
        bool taken;
    } cases[] = {
        {std::string(80, 'a'), true},
        {std::string(81, 'a'), false},
        {std::string(78, 'a') + kEmoji, true},   // 80 units
        {std::string(79, 'a') + kEmoji, false},  // 81 units
        {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.requestID);
        EXPECT_EQ(QMSAutomationRunRequestFromBody(runBody({{"requestID", c.requestID}, {"source", "true"}})).has_value(), c.taken);
        EXPECT_EQ(QMSAutomationSaveRequestFromBody(runBody({{"requestID", c.requestID}, {"source", "true"}})).has_value(), c.taken);
    }
    // A number is not turned into text; without a string as its ID the request is refused.
    EXPECT_FALSE(QMSAutomationRunRequestFromBody(runBody({{"requestID", 7}, {"source", "true"}})));
}

TEST(QMSAutomationScriptsTest, RunRequestNeedsExactlyOneOfSourceAndFilePath) {
    EXPECT_FALSE(QMSAutomationRunRequestFromBody(runBody({{"requestID", "r"}, {"source", "true"}, {"filePath", "/x.sh"}})));
    EXPECT_FALSE(QMSAutomationRunRequestFromBody(runBody({{"requestID", "r"}})));
    // The body must be a dictionary; the right values in an array do not count.
    EXPECT_FALSE(QMSAutomationRunRequestFromBody(Value(foundation::Array{Value("r"), Value("true")})));
    // A field of another type counts as absent: this is a file request.
    auto request = QMSAutomationRunRequestFromBody(runBody({{"requestID", "r"}, {"source", 5}, {"filePath", "/x.sh"}}));
    ASSERT_TRUE(request);
    EXPECT_FALSE(request->source);
    EXPECT_EQ(request->filePath, "/x.sh");
    // A save needs a usable source; the file name is optional.
    EXPECT_FALSE(QMSAutomationSaveRequestFromBody(runBody({{"requestID", "r"}})));
    EXPECT_FALSE(QMSAutomationSaveRequestFromBody(runBody({{"requestID", "r"}, {"source", ""}})));
    // 262145 is one unit over the limit. A save is turned down here while parsing, whereas a run
    // with such a source is refused in planning, with a text.
    EXPECT_FALSE(QMSAutomationSaveRequestFromBody(runBody({{"requestID", "r"}, {"source", std::string(262145, 'x')}})));
    // An optional field of the wrong type is dropped and does not spoil the request.
    auto save = QMSAutomationSaveRequestFromBody(runBody({{"requestID", "r"}, {"source", "echo"}, {"filename", true}}));
    ASSERT_TRUE(save);
    EXPECT_FALSE(save->filename);
}

// With "-s" the shell reads its commands from standard input, so a long source does not meet the
// system's limit on argument length. 262144 units are still accepted.
TEST(QMSAutomationScriptsTest, SourceRunsAsShOnStandardInputUpToTheLimit) {
    auto plan = QMSAutomationPlanRun({"r", std::string(262144, '#'), std::nullopt});
    EXPECT_FALSE(plan.refusal);
    EXPECT_EQ(plan.arguments, std::vector<std::string>{"-s"});
    EXPECT_EQ(plan.input->size(), 262144u);

    // 262143 ASCII units and one emoji: 262145 units.
    for (const std::string &source : {std::string(262145, '#'), std::string(262143, '#') + kEmoji, std::string()}) {
        // An empty source is refused like one that is too long, and a refused plan carries no
        // input.
        auto refused = QMSAutomationPlanRun({"r", source, std::nullopt});
        EXPECT_EQ(refused.refusal, QMSAutomationSourceRefusedText);
        EXPECT_FALSE(refused.input);
    }
}

// GoogleTest does not allow TEST and TEST_F in one suite, so the cases with a temporary home have
// a suite name of their own.
class QMSAutomationFileTest : public testsupport::TempHomeTest {};

TEST_F(QMSAutomationFileTest, FileMustBeAnExistingShellScript) {
    const std::string home = foundation::paths::home();
    writeFile(home + "/x.SH", "echo x\n");
    writeFile(home + "/notes.txt", "echo x\n");
    std::filesystem::create_directories(home + "/folder.sh");

    // The extension matches in either case, and the argument holds the full path because no shell
    // expands "~" for it.
    auto plan = QMSAutomationPlanRun({"r", std::nullopt, "~/x.SH"});
    EXPECT_FALSE(plan.refusal);
    EXPECT_EQ(plan.arguments, std::vector<std::string>{home + "/x.SH"});
    EXPECT_FALSE(plan.input);

    // The folder has the right extension but is not a file, and a bare "x.SH" is not looked up in
    // the home although it exists there. All four refusals give the same text.
    for (const char *path : {"~/folder.sh", "~/notes.txt", "~/missing.sh", "x.SH"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(QMSAutomationPlanRun({"r", std::nullopt, std::string(path)}).refusal, QMSAutomationFileNotFoundText);
    }
}

// A name that does not fit is replaced whole by the default, not cleaned up. The part before ".sh"
// may have 64 characters: "a" with 63 letters passes, with 64 it does not.
TEST(QMSAutomationScriptsTest, ProposedNameKeepsOnlyPlainScriptNames) {
    const struct {
        std::optional<std::string> filename;
        std::string proposed;
    } cases[] = {
        {"Report_2024-1.SH", "Report_2024-1.SH"},
        {"a.sh", "a.sh"},
        {"../evil.sh", "Tallowgate-Script.sh"},
        {"a.scpt", "Tallowgate-Script.sh"},
        {"_a.sh", "Tallowgate-Script.sh"},
        {"a.sh.txt", "Tallowgate-Script.sh"},
        {"a" + std::string(63, 'b') + ".sh", "a" + std::string(63, 'b') + ".sh"},
        {"a" + std::string(64, 'b') + ".sh", "Tallowgate-Script.sh"},
        {std::nullopt, "Tallowgate-Script.sh"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.filename.value_or("(none)"));
        EXPECT_EQ(QMSAutomationProposedScriptName(c.filename), c.proposed);
    }
}

// In JavaScript "\/" is a plain slash, so the page still receives the original text.
TEST(QMSAutomationScriptsTest, ReplyCallsEscapeSlashes) {
    EXPECT_EQ(QMSAutomationRunReplyScript("r/1", true, "a/b \"c\"\n"),
              R"(window.tallowgateRunResult.apply(null, ["r\/1",true,"a\/b \"c\"\n"]))");
    EXPECT_EQ(QMSAutomationSaveReplyScript("s", "saved", "/home/x.sh"),
              R"(window.tallowgateSaveResult.apply(null, ["s","saved","\/home\/x.sh"]))");
    EXPECT_EQ(QMSAutomationPreferencesScript("zh-Hans", "dark"),
              R"(window.tallowgateSetLanguage("zh-Hans"); window.tallowgateSetTheme("dark"))");
}

// ---- Real /bin/sh runs

TEST(QMSAutomationRunTest, StandardErrorAndExitStatusMakeAFailedRun) {
    auto failed = QMSRunAutomationScript({"-s"}, std::string("echo out; echo 'went wrong' >&2; exit 1\n"));
    EXPECT_FALSE(failed.succeeded);
    // Both streams end up in one text, in the order they were written.
    EXPECT_EQ(failed.output, "out\nwent wrong\n");

    auto done = QMSRunAutomationScript({"-s"}, std::string("printf 'a/b'\n"));
    EXPECT_TRUE(done.succeeded);
    EXPECT_EQ(done.output, "a/b");
}

// "$$" is the shell's own process ID, so the shell dies by a signal with no exit status. That
// counts as failure, yet the output written before it is kept.
TEST(QMSAutomationRunTest, KilledScriptFails) {
    auto killed = QMSRunAutomationScript({"-s"}, std::string("echo before; kill -9 $$\n"));
    EXPECT_FALSE(killed.succeeded);
    EXPECT_EQ(killed.output, "before\n");
}

// Writing to a pipe with no reader raises SIGPIPE, which by default would end the test program
// too. The run fails although the shell exits with 0, because its input was not fully taken.
TEST(QMSAutomationRunTest, ScriptThatLeavesItsInputUnreadFailsAndTheCallerLives) {
    // The shell exits at once; the rest of the 256 KiB can no longer be written.
    std::string source = "exit 0\n" + std::string(256 * 1024, '#');
    auto run = QMSRunAutomationScript({"-s"}, source);
    EXPECT_FALSE(run.succeeded);
    // Still here, and the next run works.
    EXPECT_TRUE(QMSRunAutomationScript({"-s"}, std::string("true\n")).succeeded);
}

TEST_F(QMSAutomationFileTest, FileRunsWithoutInput) {
    const std::string path = foundation::paths::home() + "/x.SH";
    // "read" fails at the end of input, so "no-input" shows that the script got an empty input and
    // did not wait. The file has no execute permission set here; the shell receives it as an
    // argument.
    writeFile(path, "read line || echo no-input; echo \"$0\"\n");
    auto run = QMSRunAutomationScript(QMSAutomationPlanRun({"r", std::nullopt, "~/x.SH"}).arguments, std::nullopt);
    EXPECT_TRUE(run.succeeded);
    EXPECT_EQ(run.output, "no-input\n" + path + "\n");
}

TEST(QMSAutomationRunTest, OutputPastTheLimitIsDrainedAndCut) {
    // 5 MB of output: the script is not blocked, the reply keeps 4 MiB and says it was cut.
    auto big = QMSRunAutomationScript({"-s"}, std::string("head -c 5000000 /dev/zero | tr '\\000' a\n"));
    EXPECT_TRUE(big.succeeded);
    // If reading stopped at the limit, the pipe would fill and the script would hang, so the rest
    // is read and dropped.
    EXPECT_EQ(big.output, std::string(QMSAutomationOutputLimit, 'a') + "\n" + QMSAutomationOutputCutText);

    // A cut inside a character drops the partial character rather than the whole text.
    auto multibyte = QMSRunAutomationScript({"-s"}, std::string("printf 'ab\\303\\251c'\n"), QMSAutomationRunner, 3);
    // The limit of 3 bytes falls between the two bytes of the third character, so "ab" remains.
    EXPECT_EQ(multibyte.output, std::string("ab\n") + QMSAutomationOutputCutText);
}

TEST(QMSAutomationRunTest, NonUTF8OutputReadsAsEmptyAndLaunchFailureIsReported) {
    auto binary = QMSRunAutomationScript({"-s"}, std::string("printf 'ok\\377\\376'\n"));
    EXPECT_TRUE(binary.succeeded);
    // One invalid byte empties the whole text, the readable "ok" included, without making the run
    // a failure.
    EXPECT_EQ(binary.output, "");

    auto missing = QMSRunAutomationScript({"-s"}, std::string("true\n"), "/nonexistent/sh");
    EXPECT_FALSE(missing.succeeded);
    // The failure text stands in for the output, so a reply has something to show.
    EXPECT_FALSE(missing.output.empty());
}

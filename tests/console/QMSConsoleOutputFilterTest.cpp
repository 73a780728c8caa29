// The console's output path: password answers, prompt rewrites, held-back bytes and the last
// message of a failed connection.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "console/QMSConsoleOutputFilter.h"

namespace {

QMSConsoleOutputFilter prodFilter() {
    QMSConsoleConfiguration c;
    c.host = "h";
    c.hostKeyAlias = "tg-h";
    c.username = "alice";
    c.password = "pw";
    c.title = "Prod";
    return QMSConsoleOutputFilter::forConsole(c);
}

struct Fed {
    std::string view;
    std::vector<std::string> answers;
};

Fed feed(QMSConsoleOutputFilter &f, const std::vector<std::string> &chunks) {
    Fed out;
    for (const auto &chunk : chunks) {
        auto r = f.receive(chunk);
        out.view += r.view;
        if (r.answer) out.answers.push_back(*r.answer);
    }
    return out;
}

}  // namespace

TEST(ConsoleOutputFilterTest, PasswordPromptIsAnsweredOnceAndShownRewritten) {
    auto f = prodFilter();
    Fed fed = feed(f, {"Warning: banner\r\n", "alice@h's password: "});
    EXPECT_EQ(fed.answers, std::vector<std::string>{"pw\n"});
    EXPECT_EQ(fed.view, "Warning: banner\r\nalice@Prod's password: ");
    EXPECT_FALSE(f.isAnswering());

    // Split over two chunks: the first part waits, the answer comes once the prompt is whole.
    auto g = prodFilter();
    auto first = g.receive("alice@tg-");
    EXPECT_EQ(first.view, "");
    EXPECT_FALSE(first.answer);
    EXPECT_TRUE(g.hasPending());
    auto second = g.receive("h's password:");
    EXPECT_EQ(second.view, "alice@Prod's password:");
    EXPECT_EQ(second.answer, "pw\n");
}

TEST(ConsoleOutputFilterTest, OnlyTheFirstPromptOfTheSignInIsAnswered) {
    // A rejected password is not typed again, nor is the password typed into the session later
    // when some output happens to end with the prompt text.
    auto f = prodFilter();
    Fed fed = feed(f, {"alice@h's password: ", "Permission denied, please try again.\r\n", "alice@tg-h's password: ",
                       "$ echo \"alice@h's password:\"\r\nalice@h's password:"});
    EXPECT_EQ(fed.answers.size(), 1u);
    EXPECT_EQ(fed.view, "alice@Prod's password: Permission denied, please try again.\r\nalice@Prod's password: "
                        "$ echo \"alice@Prod's password:\"\r\nalice@Prod's password:");
    auto g = prodFilter();
    g.stopAnswering();
    EXPECT_TRUE(feed(g, {"alice@h's password:"}).answers.empty());
}

TEST(ConsoleOutputFilterTest, RewritesInOrderAndHoldsBackOnlyPossibleMatchStarts) {
    auto f = prodFilter();
    f.stopAnswering();
    Fed fed = feed(f, {"(alice@tg-h) Password: x alice@tg-h's password: y"});
    EXPECT_EQ(fed.view, "(alice@Prod) Password: x alice@Prod's password: y");

    // The echo of a typed first letter of the user name waits until more output comes.
    auto r = f.receive("$ a");
    EXPECT_EQ(r.view, "$ ");
    EXPECT_EQ(f.takePending(), "a");
    EXPECT_FALSE(f.hasPending());
    EXPECT_EQ(f.receive("bc(").view, "bc");
    EXPECT_EQ(f.receive("x").view, "(x");

    // Without rewrites everything passes at once.
    QMSConsoleOutputFilter plain;
    EXPECT_EQ(plain.receive("alice@h's password:").view, "alice@h's password:");
}

TEST(ConsoleOutputFilterTest, RecentOutputIsBounded) {
    QMSConsoleOutputFilter f;
    f.receive(std::string(5000, 'a'));
    f.receive("tail");
    EXPECT_EQ(f.recentOutput().size(), QMSConsoleOutputFilter::kRecentOutputLimit);
    EXPECT_TRUE(f.recentOutput().ends_with("aaatail"));
}

TEST(ConsoleOutputFilterTest, LastMessageIsTheLastMeaningfulLineWithoutEscapes) {
    struct Case {
        std::string output;
        std::optional<std::string> message;
    };
    const std::string longLine(400, 'x');
    const std::vector<Case> cases = {
        {"\x1b[1;31mssh: connect to host 127.0.0.1 port 1: Connection refused\x1b[0m\r\n",
         "ssh: connect to host 127.0.0.1 port 1: Connection refused"},
        {"first\r\nsecond\r\n\x1b]0;title\x07  \t\r\n\x01\r\n", "second"},
        {"progress 10%\rprogress 100%", "progress 100%"},
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},
        {longLine + "END", std::string(277, 'x') + "END"},
        {"\x1b[2J\x1b[H\r\n  \r\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(QMSConsoleOutputFilter::lastConsoleMessage(c.output), c.message) << c.output;
}

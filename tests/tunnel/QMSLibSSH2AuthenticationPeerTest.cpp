// Keyboard-interactive sign-in against a real sshd whose PAM stack asks two questions in two
// challenges: the account password (pam_unix), then a one-time code (pam_oath, HOTP, computed
// with oathtool). Every challenge reaches the user as its own prompt.

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/foundation/Format.h"
#include "platform/foundation/Process.h"
#include "support/SSHServerFixture.h"
#include "support/MachineLock.h"
#include "support/SSHTestUser.h"
#include "support/TempHome.h"
#include "tunnel/QMSLibSSH2Authentication.h"
#include "tunnel/QMSLibSSH2Transport.h"
#include "QMSLibSSH2AuthTestSupport.h"
#include "TunnelTestSupport.h"

using foundation::Error;
using testsupport::SSHServerFixture;

namespace {

// The shared secret of the one-time codes (hex), a test fixture and never a real secret.
constexpr const char *kOATHSecret = "3132333435363738393031323334353637383930";

// The HOTP code for counter, from oathtool; empty (test failed) when it cannot run.
std::string hotpCode(int counter) {
    std::string oathtool = testsupport::requireProgram("oathtool", "oathtool");
    if (oathtool.empty()) return {};
    auto result = foundation::runProcess(oathtool, {"--hotp", "-c", std::to_string(counter), kOATHSecret},
                                         std::nullopt, 30);
    if (!result || result->exitStatus != 0) {
        ADD_FAILURE() << "oathtool failed";
        return {};
    }
    std::string code = result->standardOutput;
    while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
    return code;
}

// True when PAM can load module (Debian keeps modules in the multiarch security folder).
bool pamModuleInstalled(const std::string &module) {
    for (const char *folder : {"/lib/x86_64-linux-gnu/security/", "/usr/lib/x86_64-linux-gnu/security/",
                               "/lib/aarch64-linux-gnu/security/", "/usr/lib/aarch64-linux-gnu/security/",
                               "/lib/security/", "/usr/lib/security/"})
        if (::access((std::string(folder) + module).c_str(), R_OK) == 0) return true;
    return false;
}

bool isPasswordPrompt(const tunneltest::SeenPrompt &p) {
    return p.labels.size() == 1 && p.labels[0].find("assword") != std::string::npos &&
           p.labels[0].find("OATH") == std::string::npos;
}
bool isCodePrompt(const tunneltest::SeenPrompt &p) {
    return p.labels.size() == 1 && p.labels[0].find("OATH") != std::string::npos;
}

}  // namespace

class QMSLibSSH2AuthenticationPeerTest : public tunneltest::TransportSignInTest {
protected:
    void SetUp() override {
        TransportSignInTest::SetUp();
        SKIP_UNLESS_ROOT("the PAM sign-in tests install a PAM service in /etc/pam.d and a test account");
        ASSERT_TRUE(testsupport::ensureSSHTestUser());
        ASSERT_FALSE(testsupport::requireProgram("oathtool", "oathtool").empty());
        ASSERT_TRUE(pamModuleInstalled("pam_oath.so")) << "pam_oath is missing: install the Debian package libpam-oath";
        // pam_oath keeps the counter in its users file, so each test starts from counter 0.
        const std::string users = tempHome().writeFile(
            "users.oath", std::string("HOTP ") + testsupport::kSSHTestUserName + " - " + kOATHSecret + " 0\n", 0600);
        server.emplace(testsupport::SSHServerOptions{
            .keyboardInteractiveAuthentication = true,
            .pamServiceLines = {"auth required pam_unix.so nodelay",
                                "auth required pam_oath.so usersfile=" + users + " window=3",
                                "account required pam_permit.so", "session required pam_permit.so",
                                "password required pam_deny.so"}});
        ASSERT_TRUE(server->start());
    }

    std::optional<SSHServerFixture> server;
};

TEST_F(QMSLibSSH2AuthenticationPeerTest, PasswordAndOneTimeCodeAreAskedInTurnAndBothAnswersSignIn) {
    const std::string code = hotpCode(0);
    ASSERT_FALSE(code.empty());
    answerPrompts([&](const tunneltest::SeenPrompt &p) -> std::optional<std::vector<std::string>> {
        if (isPasswordPrompt(p)) return std::vector<std::string>{testsupport::sshTestUserPassword()};
        if (isCodePrompt(p)) return std::vector<std::string>{code};
        return std::nullopt;
    });
    const std::string marker = tunneltest::uniqueMarker("pam-two-prompts");
    auto record = addRecord(ConnectionTypeLocalForward, endpoint(*server, testsupport::kSSHTestUserName));
    record->setName(marker);
    auto transport = QMSLibSSH2Transport::initWithConnection(record);
    EXPECT_EQ(hostTest(transport), std::nullopt) << server->log();

    ASSERT_EQ(prompts.size(), 2u) << server->log();
    EXPECT_TRUE(isPasswordPrompt(prompts[0])) << prompts[0].labels.front();
    EXPECT_TRUE(isCodePrompt(prompts[1])) << prompts[1].labels.front();
    // Typed answers are not a sign-in without the user.
    EXPECT_FALSE(transport->automaticAuthentication());
    const auto challenges = tunneltest::loggedLines("event=authentication_challenge method=keyboard_interactive");
    std::size_t ours = 0;
    for (const auto &line : challenges)
        if (line.message.find(marker) != std::string::npos &&
            line.message.find("prompts=1 action=prompt") != std::string::npos)
            ++ours;
    EXPECT_EQ(ours, 2u);
    bool succeeded = false;
    for (const auto &line : tunneltest::loggedLines("event=authentication_success method=keyboard_interactive"))
        succeeded = succeeded || line.message.find(marker) != std::string::npos;
    EXPECT_TRUE(succeeded);
}

TEST_F(QMSLibSSH2AuthenticationPeerTest, AWrongAnswerToEitherQuestionIsRejectedAfterThreeRounds) {
    const std::string code = hotpCode(0);
    ASSERT_FALSE(code.empty());
    // A code of another counter far outside the window, so it never matches by chance.
    const std::string wrongCode = hotpCode(500);
    struct Case {
        const char *name;
        std::string password;
        std::string code;
    } cases[] = {
        {"wrong password", "not-the-password", code},
        {"wrong code", testsupport::sshTestUserPassword(), wrongCode},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        prompts.clear();
        answerPrompts([&](const tunneltest::SeenPrompt &p) -> std::optional<std::vector<std::string>> {
            if (isPasswordPrompt(p)) return std::vector<std::string>{c.password};
            if (isCodePrompt(p)) return std::vector<std::string>{c.code};
            return std::nullopt;
        });
        auto record = addRecord(ConnectionTypeLocalForward, endpoint(*server, testsupport::kSSHTestUserName));
        auto error = hostTest(QMSLibSSH2Transport::initWithConnection(record));
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->code, LibSSH2ErrorInteractiveRejected);
        // sshd counts the third round's refusal as its sixth failure and closes the connection,
        // saying so.
        EXPECT_EQ(error->localizedDescription(),
                  std::string(QMSInteractiveRejectedText) + " " +
                      foundation::QMSFormat(QMSServerDisconnectedText, "Too many authentication failures"));
        EXPECT_EQ(QMSLibSSH2Transport::statusForError(*error).args, std::optional<std::string>("auth|"));
        // Three rounds, each asking both questions (PAM asks the code even after a bad password).
        ASSERT_EQ(prompts.size(), 6u) << server->log();
        // A round that asks again opens with the refusal of the one before; nothing else does.
        const std::string refused = QMSLastSignInRefusedText;
        for (std::size_t i = 0; i < prompts.size(); ++i)
            EXPECT_EQ(prompts[i].instruction.starts_with(refused), i == 2 || i == 4) << i << ": " << prompts[i].instruction;
    }
    // pam_oath took the code in the round with the wrong password (its counter moved on), so the
    // right answers now need a later code from its window.
    const std::string laterCode = hotpCode(2);
    prompts.clear();
    answerPrompts([&](const tunneltest::SeenPrompt &p) -> std::optional<std::vector<std::string>> {
        if (isPasswordPrompt(p)) return std::vector<std::string>{testsupport::sshTestUserPassword()};
        if (isCodePrompt(p)) return std::vector<std::string>{laterCode};
        return std::nullopt;
    });
    auto record = addRecord(ConnectionTypeLocalForward, endpoint(*server, testsupport::kSSHTestUserName));
    EXPECT_EQ(hostTest(QMSLibSSH2Transport::initWithConnection(record)), std::nullopt) << server->log();
}

TEST_F(QMSLibSSH2AuthenticationPeerTest, CancellingTheSecondQuestionEndsAsCancelledWithoutAnError) {
    answerPrompts([&](const tunneltest::SeenPrompt &p) -> std::optional<std::vector<std::string>> {
        if (isPasswordPrompt(p)) return std::vector<std::string>{testsupport::sshTestUserPassword()};
        return std::nullopt;
    });
    auto record = addRecord(ConnectionTypeLocalForward, endpoint(*server, testsupport::kSSHTestUserName));
    auto transport = QMSLibSSH2Transport::initWithConnection(record);
    auto error = hostTest(transport);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain, foundation::kCocoaErrorDomain);
    EXPECT_EQ(error->code, foundation::kUserCancelledError);
    EXPECT_EQ(transport->terminalError(), std::nullopt);
    EXPECT_EQ(prompts.size(), 2u);
}

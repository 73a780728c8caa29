// The backup-inspect tool: it validates a file and shows the credentials' shape, never a secret.

#include "BackupTestSupport.h"
#include "platform/foundation/Process.h"

using namespace backuptest;

namespace {

// One finished run of the tool. Only standard output is captured, so the error texts the tests
// look for must arrive there too.
struct ToolRun {
    int status = -1;
    std::string output;
};

class BackupInspectPeerTest : public BackupTest {
protected:
    void SetUp() override {
        BackupTest::SetUp();
        // Must follow the base SetUp, which sets 1000 rounds: a backup made with those would give
        // the tool a different key, and it would refuse the right password.
        QMSBackupService::setKeyDerivationIterationsForTesting(0);  // the tool derives with 210000 rounds
    }
    ToolRun inspect(const std::string &file, std::optional<std::string> password = std::nullopt) {
        std::vector<std::string> arguments{file};
        if (password) arguments.push_back("--password-stdin");
        foundation::Process tool(BACKUP_INSPECT_PATH, arguments);
        tool.setStandardInput(foundation::ProcessStream::pipe());
        tool.setStandardOutput(foundation::ProcessStream::pipe());
        EXPECT_TRUE(tool.launch().ok());
        if (password) (void)tool.writeStandardInput(*password + "\n");
        // Closing the pipe gives the tool end of file, with or without a password, so a read of
        // standard input cannot wait forever.
        tool.closeStandardInput();
        EXPECT_TRUE(tool.waitUntilExit(120));
        // A process can exit before its pipe has been drained, so the text is taken only once the
        // output is complete as well.
        EXPECT_TRUE(tool.waitForOutput(120));
        return {tool.terminationStatus(), tool.standardOutputText()};
    }
};

TEST_F(BackupInspectPeerTest, ShowsTheShapeOfAValidBackupWithoutItsSecrets) {
    auto web = addConnection("web", ConnectionTypeLocalForward, Dictionary{{"localCommandEnabled", true}});
    ASSERT_TRUE(QMSKeychain::setConnectionPassword(std::string("ssh-secret-value"), uuidOf(web), "ssh"));
    ASSERT_TRUE(QMSKeychain::setWebDAVPassword(std::string("dav-secret-value")));
    std::string file = tempHome().writeFile("settings.tallowgatebackup", backup("pw"));

    ToolRun plain = inspect(file);
    EXPECT_EQ(plain.status, 0) << plain.output;
    EXPECT_NE(plain.output.find("valid\n"), std::string::npos) << plain.output;
    EXPECT_NE(plain.output.find("  Local Forwards: 1\n"), std::string::npos) << plain.output;
    EXPECT_NE(plain.output.find("local commands or remote scripts on: yes"), std::string::npos) << plain.output;

    ToolRun opened = inspect(file, "pw");
    EXPECT_EQ(opened.status, 0) << opened.output;
    EXPECT_NE(opened.output.find("  " + uuidOf(web) + ": ssh\n"), std::string::npos) << opened.output;
    EXPECT_NE(opened.output.find("WebDAV password: yes"), std::string::npos) << opened.output;
    // Both stored secrets, the SSH and the WebDAV one, end in "secret-value", so this one search
    // covers them both.
    EXPECT_EQ(opened.output.find("secret-value"), std::string::npos) << opened.output;

    // A wrong password has a status of its own: 2, against 1 for a file that does not validate.
    ToolRun wrong = inspect(file, "not the password");
    EXPECT_EQ(wrong.status, 2);
    EXPECT_NE(wrong.output.find("(com.tallowgate.backup 36)"), std::string::npos) << wrong.output;

    // This text parses as JSON, so it is the format check that refuses it.
    ToolRun damaged = inspect(tempHome().writeFile("damaged.tallowgatebackup", "{\"format\":1}"));
    EXPECT_EQ(damaged.status, 1);
    EXPECT_NE(damaged.output.find("invalid: This backup format is not supported. (com.tallowgate.backup 11)"),
              std::string::npos)
        << damaged.output;
}

}  // namespace

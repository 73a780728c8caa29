// The test-account helper under parallel use: test processes started at once (ctest -j) that
// all make the same account before any of them exists must all succeed, with one account and
// one password, kept from the system sshd.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/FileContents.h"
#include "support/HelperProcess.h"
#include "support/MachineLock.h"
#include "support/SSHTestUser.h"

namespace {

constexpr const char *kAccountVariable = "TG_TEST_ACCOUNT_NAME";

// Run in each helper process: makes the account named in the environment.
TEST(SSHTestAccountPeerTest, DISABLED_MakeAccountHelper) {
    if (!testsupport::isHelperProcess()) GTEST_SKIP() << "runs only as a helper process";
    const char *name = std::getenv(kAccountVariable);
    ASSERT_TRUE(name);
    auto password = testsupport::ensureTestAccount(name);
    ASSERT_TRUE(password);
    EXPECT_GE(password->size(), 16u);
}

TEST(SSHTestAccountPeerTest, TenProcessesMakingANewAccountAtOnceAllSucceed) {
    SKIP_UNLESS_ROOT("the test makes and removes a local account");
    // Unique per run: no account of that name exists yet.
    const std::string name = "tallowgate-t" + std::to_string(::getpid());
    ASSERT_EQ(::getpwnam(name.c_str()), nullptr);
    // The account goes also when an assertion below ends the test early.
    struct Removal {
        std::string name;
        ~Removal() {
            if (::getpwnam(name.c_str())) testsupport::removeTestAccount(name);
        }
    } removal{name};

    std::vector<pid_t> helpers;
    for (int i = 0; i < 10; ++i) {
        pid_t pid = testsupport::spawnHelper("SSHTestAccountPeerTest.DISABLED_MakeAccountHelper",
                                             {std::string(kAccountVariable) + "=" + name});
        ASSERT_GT(pid, 0);
        helpers.push_back(pid);
    }
    std::vector<int> statuses;
    for (pid_t pid : helpers) statuses.push_back(testsupport::waitForExit(pid, 120));
    EXPECT_EQ(statuses, std::vector<int>(10, 0));

    // One account, and the password the helpers used is the one in the root-only file.
    EXPECT_NE(::getpwnam(name.c_str()), nullptr);
    auto password = testsupport::ensureTestAccount(name);
    ASSERT_TRUE(password);
    const std::string passwordFile = "/var/lib/tallowgate-tests/accounts/" + name + ".password";
    struct stat st {};
    ASSERT_EQ(::stat(passwordFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(passwordFile);
    std::string stored;
    std::getline(in, stored);
    EXPECT_EQ(stored, *password);
    const std::string passwd = testsupport::readFile("/etc/passwd");
    EXPECT_EQ(passwd.find("\n" + name + ":"), passwd.rfind("\n" + name + ":")) << "one entry only";

    // The system sshd keeps every test account out.
    std::ifstream dropIn(testsupport::kSystemSSHDDropIn);
    std::stringstream dropInText;
    dropInText << dropIn.rdbuf();
    EXPECT_NE(dropInText.str().find("\nDenyUsers tallowgate-*\n"), std::string::npos) << dropInText.str();

    EXPECT_TRUE(testsupport::removeTestAccount(name));
    EXPECT_EQ(::getpwnam(name.c_str()), nullptr);
    EXPECT_NE(::stat(passwordFile.c_str(), &st), 0);
    EXPECT_TRUE(testsupport::removeTestAccount(name)) << "removing a missing account counts as removed";
}

}  // namespace

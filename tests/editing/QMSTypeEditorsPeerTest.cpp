// The type editors against real peers: the bind-device items of a private network namespace whose
// loopback holds two more addresses, and a local forward saved from the editor read back by the
// OpenSSH client from the ssh_config we write for it.

#include "EditorFixture.h"

#include <unistd.h>

#include <sstream>
#include <vector>

#include "model/QMSSSHConfig.h"
#include "platform/appkit/Menu.h"
#include "platform/foundation/Process.h"
#include "support/HelperProcess.h"
#include "support/TempHome.h"

using namespace appkit;
using editortest::EditorFixture;

namespace {

// Run inside the namespace: prints the bind-device items of a new local-forward editor.
TEST(BindDeviceNamespacePeerTest, DISABLED_PrintBindDeviceItems) {
    appkit_test::AppKitScope scope;
    auto editor = QMSConnectionWindowController::make<QMSLocalForwardWindowController>();
    editor->user = editortest::userInGroups({"users"});
    editor->window();
    for (auto &item : editor->bindToDevice->itemMenu()->items()) std::printf("ITEM:%s\n", item->title().c_str());
}

TEST(BindDeviceNamespacePeerTest, EveryLoopbackAddressButTheDefaultIsListed) {
    REQUIRE_PROGRAM(unshare, "unshare", "util-linux");
    REQUIRE_PROGRAM(ip, "ip", "iproute2");
    const std::string self = testsupport::selfExecutable();
    ASSERT_FALSE(self.empty());
    // A network namespace of its own: only lo, which gets two more addresses. Root needs no user
    // namespace for it, and one would cost root its access to a clone in another account's 0700
    // home folder (the folder's owner is not mapped there); any other account maps itself to root.
    const std::string commands = "set -e; " + ip + " link set lo up; " + ip + " addr add 127.0.0.2/8 dev lo; " + ip +
                                 " addr add 127.0.0.3/8 dev lo; exec \"$0\" --gtest_also_run_disabled_tests "
                                 "--gtest_filter=BindDeviceNamespacePeerTest.DISABLED_PrintBindDeviceItems";
    std::vector<std::string> arguments{"--net", "/bin/sh", "-c", commands, self};
    if (::geteuid() != 0) arguments.insert(arguments.begin(), {"--user", "--map-root-user"});
    auto run = foundation::runProcess(unshare, arguments, std::nullopt, 60);
    ASSERT_TRUE(run.ok());
    ASSERT_EQ(run->exitStatus, 0) << run->standardOutput << run->standardError;
    std::vector<std::string> items;
    std::istringstream lines(run->standardOutput);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("ITEM:", 0) == 0) items.push_back(line.substr(5));
    EXPECT_EQ(items, (std::vector<std::string>{"No", "(lo) 127.0.0.2", "(lo) 127.0.0.3"}));
}

using SSHConfigFromEditorPeerTest = EditorFixture<QMSLocalForwardWindowController>;

TEST_F(SSHConfigFromEditorPeerTest, OpenSSHReadsTheTypedForward) {
    REQUIRE_PROGRAM(ssh, "ssh", "openssh-client");
    editor->initWithConnection(nullptr);
    type(*editor->nameField, "Database");
    type(*editor->sshServerField, "ssh.example.org");
    type(*editor->sshPortField, "2222");
    type(*editor->sshUsernameField, "alice");
    type(*editor->sshPasswordField, "secret");
    type(*editor->localAddressField, "127.0.0.1");
    type(*editor->localPortField, "15432");
    type(*editor->remoteHostField, "db.internal");
    type(*editor->remoteHostPortField, "5432");
    appkit_test::click(*editor->addButton);
    ASSERT_EQ(completions->responses, std::vector<EditorResponse>{EditorResponseStore});

    auto record = QMSConnection::initWithName("Database", ConnectionTypeLocalForward, editor->configurationForSave());
    root->addRootConnection(record);
    auto written = QMSWriteSSHConfig(*record);
    ASSERT_TRUE(written.ok()) << written.error().localizedDescription();
    const std::string uuid = record->storedConfigForKey("UUID").stringValue();
    auto run = foundation::runProcess(ssh, {"-G", "-F", QMSSSHConfigFilePath(uuid), uuid}, std::nullopt, 30);
    ASSERT_TRUE(run.ok());
    ASSERT_EQ(run->exitStatus, 0) << run->standardError;
    std::map<std::string, std::string> options;
    std::istringstream lines(run->standardOutput);
    for (std::string line; std::getline(lines, line);)
        if (auto blank = line.find(' '); blank != std::string::npos) options[line.substr(0, blank)] = line.substr(blank + 1);
    EXPECT_EQ(options["hostname"], "ssh.example.org");
    EXPECT_EQ(options["port"], "2222");
    EXPECT_EQ(options["user"], "alice");
    EXPECT_EQ(options["localforward"], "[127.0.0.1]:15432 [db.internal]:5432");
    EXPECT_EQ(options.count("bindinterface"), 0u);
}

}  // namespace

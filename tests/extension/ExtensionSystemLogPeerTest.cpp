// The extension program's log lines reach the system log under its own tag: the real program
// under the broker, pointed at a private journald (or, where none can run, a stand-in socket).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "extension/QMSTransparentProxyProvider.h"
#include "model/QMSSystemLog.h"
#include "support/ExtensionProcessTest.h"
#include "support/JournaldFixture.h"

namespace {

using foundation::Dictionary;

class ExtensionSystemLogPeerTest : public testsupport::ExtensionProcessTest {
protected:
    void TearDown() override {
        ExtensionProcessTest::TearDown();
        ::unsetenv(QMSSystemLogSocketVariable);
    }
};

// A start whose owner endpoint is not valid is refused; the refusal is logged as an error.
TEST_F(ExtensionSystemLogPeerTest, ARefusedStartIsLoggedUnderTheExtensionsTag) {
    testsupport::TestSystemLog systemLog(tempHome().root() + "/log.sock");
    RecordProperty("systemLog", systemLog.note());
    // The broker and the extension it starts inherit the variable.
    ::setenv(QMSSystemLogSocketVariable, systemLog.socketPath().c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(activateExtension());

    const std::string group = *QMSProxyConfiguration::groupContainerPath();
    std::filesystem::create_directories(group);
    auto manager = netext::TransparentProxyManager::make();
    netext::TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = testsupport::kTransparentProxyExtensionID;
    protocol.serverAddress = "Tallowgate";
    protocol.providerConfiguration = Dictionary{{"ownerEndpoint", "not-an-endpoint"},
                                                {"ownerDirectory", group},
                                                {"configuration", QMSProxyConfiguration::emptyConfiguration()}};
    manager->setProtocolConfiguration(protocol);
    manager->setEnabled(true);
    std::optional<std::optional<foundation::Error>> saved;
    manager->saveToPreferences([&](std::optional<foundation::Error> e) { saved = e; });
    ASSERT_TRUE(netext::waitUntil([&] { return saved.has_value(); }, 10));
    ASSERT_FALSE(*saved);
    auto session = manager->connection();
    ASSERT_TRUE(session->startVPNTunnelWithOptions(Dictionary{{"preferProtocolConfiguration", true}}).ok());

    auto lines = systemLog.entries(QMSExtensionSystemLogTag, kQMSOwnerStartRejectedLog, 1, 20);
    ASSERT_EQ(lines.size(), 1u) << systemLog.note();
    EXPECT_EQ(lines[0].priority, 3) << lines[0].message;
    EXPECT_EQ(lines[0].facility, 3);
    // The whole text, nothing taken for a secret, on one line.
    EXPECT_TRUE(lines[0].message.starts_with("ERROR ")) << lines[0].message;
    EXPECT_TRUE(lines[0].message.ends_with(std::string(": ") + kQMSOwnerStartRejectedLog)) << lines[0].message;
    EXPECT_EQ(lines[0].message.find('\n'), std::string::npos) << lines[0].message;
    EXPECT_GT(lines[0].pid, 0);
    EXPECT_NE(lines[0].pid, ::getpid()) << "the line comes from the extension's process";
    if (systemLog.isJournald()) {
        EXPECT_EQ(lines[0].senderPid, lines[0].pid) << "the pid the line names is its sender's";
    }
    EXPECT_TRUE(netext::waitUntil([&] { return session->status() == netext::VPNStatus::Disconnected; }, 10));
}

}  // namespace

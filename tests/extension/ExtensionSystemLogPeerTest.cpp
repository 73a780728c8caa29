// The extension program's log lines reach the system log under its own tag: the real program
// under the broker, pointed at a private stand-in for /dev/log.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "extension/QMSTransparentProxyProvider.h"
#include "model/QMSSystemLog.h"
#include "support/ExtensionProcessTest.h"
#include "support/SystemLogReceiver.h"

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
    testsupport::SystemLogReceiver systemLog(tempHome().root() + "/log.sock");
    // The broker and the extension it starts inherit the variable.
    ::setenv(QMSSystemLogSocketVariable, systemLog.path().c_str(), 1);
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

    auto lines = systemLog.containing(kQMSOwnerStartRejectedLog, 1, 20);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 4), "<27>") << lines[0];
    EXPECT_NE(lines[0].find(" tallowgate-proxy-extension["), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find(" tallowgate-proxy-extension[" + std::to_string(::getpid()) + "]"), std::string::npos)
        << "the line comes from the extension's process";
    EXPECT_TRUE(netext::waitUntil([&] { return session->status() == netext::VPNStatus::Disconnected; }, 10));
}

}  // namespace

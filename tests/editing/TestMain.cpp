// Entry point of the connection editors' test program: tests run on the main thread, with
// HOME and the XDG folders in a temp folder and an in-memory keychain.

#include <gtest/gtest.h>

#include "editing/QMSSystemSSHScan.h"
#include "platform/foundation/Paths.h"

#include <memory>

#include "platform/netext/BrokerClient.h"
#include "platform/security/Keychain.h"
#include "support/TempHome.h"

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // No test here talks to a real broker: the proxy service that panes and editors reach asks it
    // for its status, and a broker started for that would outlive the test and its folders.
    netext::BrokerClient::setLaunchAllowed(false);
    // The user's ssh configuration is read under the test's home, never the account's.
    QMSSetSystemSSHHomeFolderProvider([] { return foundation::paths::home(); });
    testsupport::TempHome home;
    security::Keychain::setBackend(std::make_shared<security::MemoryKeychainStore>());
    int result = RUN_ALL_TESTS();
    security::Keychain::setBackend(nullptr);
    return result;
}

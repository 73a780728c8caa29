// Entry point of the test program.

#include <gtest/gtest.h>

#include "editing/QMSSystemSSHScan.h"
#include "platform/foundation/Paths.h"
#include "platform/netext/BrokerClient.h"

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // No test here talks to a real broker: the proxy service that panes reach asks it for the
    // state of the network services from a background queue, and a broker started for a request
    // still under way when a test ends would come up after the test's folders are gone and write
    // outside them.
    netext::BrokerClient::setLaunchAllowed(false);
    // The user's ssh configuration is read under the test's home, never the account's.
    QMSSetSystemSSHHomeFolderProvider([] { return foundation::paths::home(); });
    return RUN_ALL_TESTS();
}

// Entry point of the test program.

#include <gtest/gtest.h>

#include "editing/QMSSystemSSHScan.h"
#include "platform/foundation/Paths.h"

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The user's ssh configuration is read under the test's home, never the account's.
    QMSSetSystemSSHHomeFolderProvider([] { return foundation::paths::home(); });
    return RUN_ALL_TESTS();
}

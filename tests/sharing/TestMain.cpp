// Entry point of the test program. Tests run on the process's initial thread, which the dispatch
// runtime treats as the main thread (RunLoop::main() drains the main queue only there).

#include <gtest/gtest.h>

#include "editing/QMSSystemSSHScan.h"
#include "platform/foundation/Paths.h"

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The user's ssh configuration is read under the test's home, never the account's.
    QMSSetSystemSSHHomeFolderProvider([] { return foundation::paths::home(); });
    return RUN_ALL_TESTS();
}

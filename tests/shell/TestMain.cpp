// Entry point of the shell tests. Tests run on the process's initial thread, which the dispatch
// runtime treats as the main thread. The whole run uses a temp home, so logging and settings
// never reach the real user's folders.

#include <gtest/gtest.h>

#include "support/TempHome.h"

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    testsupport::TempHome home;
    return RUN_ALL_TESTS();
}

// Entry point of the test program. The whole run uses a temp home: GIO reads the XDG folders
// once per process, so tests that record browser launches use this run's own folders.

#include <gtest/gtest.h>

#include "support/TempHome.h"

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    testsupport::TempHome home;
    return RUN_ALL_TESTS();
}

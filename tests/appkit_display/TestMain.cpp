// Entry point of the display test program: tests run on the initial thread (the main thread of
// the dispatch runtime); HOME and the XDG folders point at a temp folder for the whole run.

#include <gtest/gtest.h>

#include "support/TempHome.h"

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    testsupport::TempHome home;
    return RUN_ALL_TESTS();
}

// Entry point of the toolkit test program. Tests run on the process's initial thread, which the
// dispatch runtime treats as the main thread (menu tracking and modal runs use the main run loop).
// HOME and the XDG folders point at a temp folder for the whole run.

#include <gtest/gtest.h>

#include "support/TempHome.h"

__attribute__((weak)) int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    testsupport::TempHome home;
    return RUN_ALL_TESTS();
}

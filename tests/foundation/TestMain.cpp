// Entry point of the foundation test program. The tests run on the process's initial thread,
// which the dispatch runtime treats as the main thread (RunLoop::main() drains the main queue
// only there). Weak, so a main from gtest_main or another file takes precedence without a clash.

#include <gtest/gtest.h>

__attribute__((weak)) int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// Entry point of the test program. Tests run on the process's initial thread, which the dispatch
// runtime treats as the main thread (RunLoop::main() drains the main queue only there).

#include <gtest/gtest.h>

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

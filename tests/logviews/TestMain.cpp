// Entry point of the log views' test program: tests run on the main thread, with HOME and the
// XDG folders in a temp folder and an in-memory keychain.

#include <gtest/gtest.h>

#include <memory>

#include "platform/security/Keychain.h"
#include "support/TempHome.h"

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    testsupport::TempHome home;
    security::Keychain::setBackend(std::make_shared<security::MemoryKeychainStore>());
    int result = RUN_ALL_TESTS();
    security::Keychain::setBackend(nullptr);
    return result;
}

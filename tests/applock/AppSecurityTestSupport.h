#pragma once
// The keychain, clock and iteration count every store test starts from.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "applock/QMSAppSecurity.h"
#include "platform/foundation/Clock.h"
#include "platform/security/Keychain.h"
#include "support/TempHome.h"

namespace applocktest {

// The standard output of a command with fixed arguments, without its final newline.
inline std::string commandOutput(const std::string &command) {
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// An empty in-memory keychain, a manual clock and a fast key derivation.
class AppSecurityTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        store = std::make_shared<security::MemoryKeychainStore>();
        security::Keychain::setBackend(store);
        QMSAppSecurity::setIterationsForTesting(1000);
    }
    void TearDown() override {
        security::Keychain::clearFaults();
        security::Keychain::setBackend(nullptr);
        QMSAppSecurity::setIterationsForTesting(0);
        TempHomeTest::TearDown();
    }

    bool present(const std::string &account) {
        return QMSAppSecurity::statusForAccount(account) == security::errSecSuccess;
    }
    void put(const std::string &account, const foundation::Data &data) {
        ASSERT_TRUE(QMSAppSecurity::setData(data, account));
    }

    foundation::ManualClockScope clock;
    std::shared_ptr<security::MemoryKeychainStore> store;
};

}  // namespace applocktest

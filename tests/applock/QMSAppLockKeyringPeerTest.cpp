// The app lock over a real Secret Service (gnome-keyring-daemon on a private session bus) whose
// login keyring is locked when the program starts: the master password's item cannot be read,
// which must never read as "no master password".

#include <gtest/gtest.h>

#include <cstdlib>

#include "AppLockTestSupport.h"
#include "platform/security/SecretServiceKeychainStore.h"
#include "support/HelperProcess.h"
#include "support/SecretServiceFixture.h"

using namespace applocktest;

namespace {

constexpr const char *kBusVariable = "TALLOWGATE_TEST_KEYRING_BUS";

bool serviceAnswers() { return security::SecretServiceKeychainStore::available(1); }

class AppLockKeyringPeerTest : public AppLockTest {
protected:
    void SetUp() override {
        AppLockTest::SetUp();
        if (testsupport::isHelperProcess()) {
            // A new program on the bus of the test that started it, as at the next launch.
            const char *bus = std::getenv(kBusVariable);
            ASSERT_NE(bus, nullptr);
            ::setenv("DBUS_SESSION_BUS_ADDRESS", bus, 1);
        } else {
            keyring = std::make_unique<testsupport::SecretServiceFixture>();
            ASSERT_TRUE(keyring->start(serviceAnswers));
        }
        security::Keychain::setBackend(std::make_shared<security::SecretServiceKeychainStore>());
    }
    void TearDown() override {
        AppLockTest::TearDown();
        keyring.reset();
    }

    std::unique_ptr<testsupport::SecretServiceFixture> keyring;
};

TEST_F(AppLockKeyringPeerTest, AKeyringLockedAtLaunchKeepsTheAppLockedAndItsMasterPassword) {
    setMasterPassword();
    ASSERT_TRUE(keyring->restart(false, serviceAnswers));

    // The next launch, in a process of its own that meets the keyring locked.
    pid_t launch = testsupport::spawnHelper("AppLockKeyringPeerTest.DISABLED_LaunchWithTheKeyringLocked",
                                            {std::string(kBusVariable) + "=" + keyring->address()});
    ASSERT_GT(launch, 0);
    EXPECT_EQ(testsupport::waitForExit(launch, 60), 0);

    // Unlocked again, the keyring still holds the password that was set, and it opens the lock.
    ASSERT_TRUE(keyring->restart(true, serviceAnswers));
    EXPECT_TRUE(QMSAppSecurity::verifyMasterPassword(kMasterPassword));
    start();
    ASSERT_TRUE(lock->appLocked());
    openPanel();
    typePassword(kMasterPassword);
    appkit_test::click(*lock->unlockButton());
    EXPECT_TRUE(appkit_test::pump([&] { return !lock->appLocked(); }, 30));
}

TEST_F(AppLockKeyringPeerTest, DISABLED_LaunchWithTheKeyringLocked) {
    EXPECT_TRUE(QMSAppSecurity::hasMasterPassword());
    start();
    EXPECT_TRUE(lock->appLocked());
    EXPECT_TRUE(lock->masterPasswordConfigured());
    EXPECT_TRUE(host->item->menu() == lock->lockedStatusMenu());
    // No new master password is set over the one the keyring holds.
    EXPECT_FALSE(QMSAppSecurity::setMasterPassword("a different password", std::nullopt));
    // The main window gives the unlock panel, not the reminder to set a master password.
    showMainWindow();
    EXPECT_TRUE(panelVisible());
    EXPECT_FALSE(mainWindow()->isVisible());
    lock->presentMasterPasswordReminderIfNeededClosingWindow(false);
    EXPECT_FALSE(mainWindow()->attachedSheet()) << "the reminder to set a master password is shown";
    // While the keyring stays locked (no prompt can unlock it here) no password can be checked:
    // the panel says so, and the tries count as no failed attempts.
    advance(QMSAppLockController::kInputOpenDelay + 0.01);
    for (int attempt = 0; attempt < 6; ++attempt) {
        typePassword(kMasterPassword);
        appkit_test::click(*lock->unlockButton());
        // The check waits on the keychain's queue; the panel answers once the keyring did.
        EXPECT_TRUE(appkit_test::pump(
            [&] { return lock->unlockErrorLabel()->stringValue() != "Waiting for the keyring\u2026"; }, 30));
        EXPECT_TRUE(lock->appLocked());
        EXPECT_EQ(lock->unlockErrorLabel()->stringValue(),
                  "The keychain is locked or not available. Unlock it and try again.");
    }
}

}  // namespace

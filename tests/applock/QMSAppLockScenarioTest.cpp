// The whole road a user takes through the app lock: a master password and an authenticator set
// in the Security section, a lock and an unlock with a code, a reset with a recovery code, and the
// identity prompt before a console, which a second forward over the same host preset skips.

#include <gtest/gtest.h>

#include "SecuritySectionTestSupport.h"
#include "platform/appkit/TextView.h"

using namespace applocktest;

namespace {

class AppLockScenarioTest : public SecuritySectionTest {
protected:
    std::string codeAt(double wallTime) {
        clock->setWallTime(wallTime);
        return commandOutput("oathtool --totp -b -N @" + std::to_string(static_cast<long>(wallTime)) + " " + secret);
    }
    void press(const std::string &digits, const std::shared_ptr<appkit::Window> &window) {
        for (char c : digits) appkit_test::pressKey(std::string(1, c), 0, window);
    }
    QMSConnection::Pointer add(const std::string &name, ConnectionType type, foundation::Dictionary config) {
        auto record = QMSConnection::initWithName(name, type, std::move(config));
        if (!host->tree->getContainerForConnectionType(type)) host->tree->addContainerForConnectionType(type);
        EXPECT_TRUE(host->tree->addRootConnection(record));
        return record;
    }
    std::string secret;
};

TEST_F(AppLockScenarioTest, PasswordCodesLockUnlockResetAndAConsoleOverAPreset) {
    const std::string password = "first master 1";
    // Set the password.
    appkit_test::click(*section->masterPasswordButton);
    submit({password, password});
    ASSERT_TRUE(lock->masterPasswordConfigured());

    // Bind the authenticator with the code oathtool computes from the shown secret.
    appkit_test::click(*section->otpButton);
    secret = section->bindingSecret();
    submit({password, codeAt(59)});
    auto codesAlert = section->recoveryCodesAlert();
    ASSERT_TRUE(codesAlert);
    const std::string codes = std::dynamic_pointer_cast<appkit::TextView>(codesAlert->accessoryView())->string();
    const std::string recoveryCode = codes.substr(0, codes.find('\n'));
    appkit_test::click(*codesAlert->buttons()[1]);
    pump();

    // Lock, then unlock with the next code.
    appkit_test::click(*section->lockNowButton);
    ASSERT_TRUE(lock->appLocked());
    EXPECT_FALSE(mainWindow()->isVisible());
    advance(QMSAppLockController::kInputOpenDelay + 0.01);
    ASSERT_TRUE(lock->unlockPanel() && lock->unlockPanel()->isVisible());
    ASSERT_TRUE(lock->unlockOTPExpanded());
    press(codeAt(89), lock->unlockPanel());
    advance(QMSAppLockController::kOTPAutoVerifyDelay + 0.01);
    ASSERT_FALSE(lock->appLocked());
    pump(0.05);
    EXPECT_TRUE(mainWindow()->isVisible());

    // Forgot: reset with a recovery code.
    lock->lockApplication();
    lock->showUnlockPanel();
    advance(QMSAppLockController::kInputOpenDelay + 0.01);
    appkit_test::click(*lock->unlockForceRemoveButton());
    ASSERT_TRUE(lock->masterRecoveryPanel());
    lock->masterRecoveryPasswordField()->setStringValue("second master 2");
    lock->masterRecoveryConfirmationField()->setStringValue("second master 2");
    lock->masterRecoveryCodeField()->setStringValue(recoveryCode);
    appkit_test::click(*lock->masterRecoverySaveButton());
    ASSERT_FALSE(lock->appLocked());
    EXPECT_TRUE(QMSAppSecurity::verifyMasterPassword("second master 2"));
    pump(0.05);
    ASSERT_TRUE(mainWindow()->isVisible());

    // A console for a forward asks; a second forward over the same preset does not.
    add("bastion", ConnectionTypeHost, {{"UUID", "PRESET"}});
    auto web = add("web", ConnectionTypeLocalForward, {{"UUID", "W"}, {"hostProfileUUID", "PRESET"}});
    auto db = add("db", ConnectionTypeLocalForward, {{"UUID", "D"}, {"hostProfileUUID", "PRESET"}});
    std::vector<bool> answers;
    lock->authorizeConsoleOrSFTPForConnection(web, mainWindow(), "To open web's console", [&](bool ok) { answers.push_back(ok); });
    ASSERT_TRUE(lock->protectedActionPanel());
    EXPECT_EQ(mainWindow()->attachedSheet(), lock->protectedActionPanel());
    advance(QMSAppLockController::kPromptInputOpenDelay + 0.01);
    press(codeAt(119), lock->protectedActionPanel());
    EXPECT_EQ(answers, std::vector<bool>{true});
    lock->authorizeConsoleOrSFTPForConnection(db, mainWindow(), "To open db's console", [&](bool ok) { answers.push_back(ok); });
    EXPECT_EQ(answers, (std::vector<bool>{true, true}));
    EXPECT_FALSE(lock->protectedActionPanel());
}

}  // namespace

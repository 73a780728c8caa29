// The unlock panel and the identity prompt in every shipped language: their titles, captions and
// buttons with the password and with one-time codes, and the unlock panel's two-line error for its
// longest message: the keychain that cannot be read (locked or not answering), so no password can
// be checked.

#include <gtest/gtest.h>

#include "AppLockTestSupport.h"
#include "support/LocalizedLayoutCheck.h"
#include "support/ShippedLanguages.h"

using namespace applocktest;

namespace {

class UnlockPanelTextsFitTest : public UnlockPanelTest, public ::testing::WithParamInterface<std::string> {
protected:
    testsupport::ShippedLanguage language{GetParam()};
};

TEST_P(UnlockPanelTextsFitTest, AnUnreadableKeychainIsReportedAndCountsNoAttempt) {
    start();
    openPanel();
    security::Keychain::failAlways(security::Keychain::Operation::Copy, security::errSecInteractionNotAllowed);
    for (int attempt = 0; attempt < 6; ++attempt) {
        typePassword(kMasterPassword);
        appkit_test::click(*lock->unlockButton());
    }
    EXPECT_TRUE(lock->appLocked());
    EXPECT_EQ(errorText(), QMSLocalizedString("The keychain is locked or not available. Unlock it and try again."));
    testsupport::expectPartsTextsFit(*lock->unlockPanel(), "unlock panel error", {lock->unlockErrorLabel().get()});

    // Readable again, the same password unlocks at once: no tries were held against it.
    security::Keychain::clearFaults();
    typePassword(kMasterPassword);
    appkit_test::click(*lock->unlockButton());
    EXPECT_FALSE(lock->appLocked());
}

TEST_P(UnlockPanelTextsFitTest, ThePanelWithThePasswordAndWithCodes) {
    start();
    openPanel();
    testsupport::expectWindowTextsFit(*lock->unlockPanel(), "unlock panel, password");
    lock->completeUnlock();

    enableCodes();
    lock->lockApplicationFrom(QMSAppLockController::LockSender::StatusMenu);
    openPanel();
    ASSERT_TRUE(lock->unlockOTPExpanded());
    testsupport::expectWindowTextsFit(*lock->unlockPanel(), "unlock panel, codes");
}

TEST_P(UnlockPanelTextsFitTest, TheIdentityPromptWithThePasswordAndWithCodes) {
    scope.responder->deferKind(appkit::ModalKind::Sheet);
    start();
    lock->completeUnlock();
    showMainWindow();
    const auto check = [&](const std::string &what) {
        lock->authorizeProtectedActionForWindow(mainWindow(), QMSLocalizedString("To turn off verification for Console and SFTP"), [](bool) {});
        advance(QMSAppLockController::kPromptInputOpenDelay + 0.01);
        ASSERT_TRUE(lock->protectedActionPanel()) << what;
        testsupport::expectWindowTextsFit(*lock->protectedActionPanel(), what);
        appkit_test::click(*lock->protectedCancelButton());
    };
    check("identity prompt, password");
    enableCodes();
    check("identity prompt, codes");
}

INSTANTIATE_TEST_SUITE_P(Languages, UnlockPanelTextsFitTest, testsupport::shippedLanguages(), testsupport::languageTestName);

}  // namespace

// The unlock panel's two-line error, in every shipped language, for its longest message: the
// keychain that cannot be read (locked or not answering), so no password can be checked.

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

INSTANTIATE_TEST_SUITE_P(Languages, UnlockPanelTextsFitTest, testsupport::shippedLanguages(), testsupport::languageTestName);

}  // namespace

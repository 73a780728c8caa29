// The unlock panel and the identity prompt in every shipped language: their titles, captions and
// buttons with the password and with one-time codes, no empty band between the entry and the
// buttons, and the unlock panel's two-line error for its longest message: the keychain that cannot
// be read (locked or not answering), so no password can be checked.

#include <gtest/gtest.h>

#include "AppLockTestSupport.h"
#include "support/LocalizedLayoutCheck.h"
#include "support/ShippedLanguages.h"

using namespace applocktest;

namespace {

// Between the entry (the password field or the code slots) and the bottom row lie only the
// error label's two lines and, where shown, the Touch ID and code buttons, each a few points
// apart; above the entry everything keeps its distance to the top edge.
void expectNoEmptyBand(const appkit::Window &panel, const appkit::View &entry, const appkit::View &error,
                       const std::vector<const appkit::View *> &glyphs, const std::vector<const appkit::View *> &row, const std::string &what) {
    SCOPED_TRACE(what);
    double rowTop = 0;
    for (const auto *view : row)
        if (!view->isHidden()) rowTop = std::max(rowTop, view->frame().maxY());
    EXPECT_GE(error.frame().minY(), rowTop);
    EXPECT_LE(error.frame().minY() - rowTop, 8) << "over the buttons";
    double under = error.frame().maxY();
    for (const auto *glyph : glyphs) {
        if (glyph->isHidden()) continue;
        EXPECT_GE(glyph->frame().minY(), error.frame().maxY());
        under = std::max(under, glyph->frame().maxY());
    }
    EXPECT_GE(entry.frame().minY(), under);
    EXPECT_LE(entry.frame().minY() - under, 28) << "the entry's bottom " << entry.frame().minY() << ", the view under it ends at " << under;
    EXPECT_EQ(panel.contentView()->frame().height() - entry.frame().minY(), 390 - 223 + (entry.frame().height() == 40 ? 5 : 0))
        << "the entry's distance to the top edge";
}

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
    const auto expectNoBand = [&](const appkit::View &entry, const std::string &what) {
        expectNoEmptyBand(*lock->unlockPanel(), entry, *lock->unlockErrorLabel(), {lock->unlockBiometricButton().get(), lock->unlockOTPButton().get()},
                          {lock->unlockButton().get(), lock->unlockLaterButton().get(), lock->unlockForceRemoveButton().get()}, what);
    };
    start();
    openPanel();
    testsupport::expectWindowTextsFit(*lock->unlockPanel(), "unlock panel, password");
    expectNoBand(*lock->unlockPasswordField(), "unlock panel, password");
    lock->completeUnlock();

    enableCodes();
    lock->lockApplicationFrom(QMSAppLockController::LockSender::StatusMenu);
    openPanel();
    ASSERT_TRUE(lock->unlockOTPExpanded());
    testsupport::expectWindowTextsFit(*lock->unlockPanel(), "unlock panel, codes");
    expectNoBand(*lock->unlockOTPSlotsView(), "unlock panel, codes");
    // The code button leads to the password, with the buttons' row kept.
    appkit_test::click(*lock->unlockOTPButton());
    ASSERT_FALSE(lock->unlockPasswordField()->isHidden());
    expectNoBand(*lock->unlockPasswordField(), "unlock panel, codes, password");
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
        const bool code = !lock->protectedOTPSlotsView()->isHidden();
        expectNoEmptyBand(*lock->protectedActionPanel(), code ? static_cast<const appkit::View &>(*lock->protectedOTPSlotsView()) : *lock->protectedPasswordField(),
                          *lock->protectedErrorLabel(), {lock->protectedBiometricButton().get(), lock->protectedOTPButton().get()},
                          {lock->protectedVerifyButton().get(), lock->protectedCancelButton().get()}, what);
        appkit_test::click(*lock->protectedCancelButton());
    };
    check("identity prompt, password");
    enableCodes();
    check("identity prompt, codes");
}

INSTANTIATE_TEST_SUITE_P(Languages, UnlockPanelTextsFitTest, testsupport::shippedLanguages(), testsupport::languageTestName);

}  // namespace

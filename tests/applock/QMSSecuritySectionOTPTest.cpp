// Binding one-time codes end to end: the QR code read back by zbarimg, the code computed by
// oathtool from the shown secret, the recovery-codes file, and unbinding with a recovery code.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "SecuritySectionTestSupport.h"
#include "applock/QMSAppLockImages.h"
#include "platform/appkit/SavePanel.h"
#include "platform/appkit/TextView.h"
#include "support/FakeDesktopApplications.h"
#include "support/FileContents.h"

using namespace applocktest;

namespace {

// Takes an OTP binding through its whole life on the section's sheets. The secret and the QR code
// can be read while the bind sheet is open, the recovery codes appear after a good bind, and one
// of those codes later unbinds, so the steps build on each other. The helpers compute codes for a
// fixed second and read or click the recovery-codes sheet. Results are checked in QMSAppSecurity,
// in the toasts and in changeCount.
class SecuritySectionOTPTest : public SecuritySectionTest {
protected:
    std::string currentCode(const std::string &base32) { return commandOutput("oathtool --totp -b -N @59 " + base32); }
    // The codes shown by the recovery-codes sheet.
    std::string shownCodes() {
        // With no sheet, or an accessory of another kind, the result is empty, so a comparison
        // fails instead of a null pointer being followed.
        auto alert = section->recoveryCodesAlert();
        auto text = alert ? std::dynamic_pointer_cast<appkit::TextView>(alert->accessoryView()) : nullptr;
        return text ? text->string() : std::string();
    }
    void clickCodesButton(const std::string &title) {
        auto alert = section->recoveryCodesAlert();
        // A fatal failure leaves this helper only; the calling test goes on with its next line.
        ASSERT_TRUE(alert);
        for (const auto &button : alert->buttons())
            if (button->title() == title) {
                appkit_test::click(*button);
                pump(0.05);
                return;
            }
        FAIL() << title;
    }
    static std::string fileText(const std::string &path) { return testsupport::readFile(path); }
};

TEST_F(SecuritySectionOTPTest, TheQRAndSecretBindAnAuthenticatorAndTheRecoveryCodesAreSavedPrivately) {
    haveMasterPassword();
    appkit_test::click(*section->otpButton);
    auto alert = section->activeSecurityAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->messageText(), "Bind OTP Authenticator");
    // This height has room for a password field; the Touch ID variant below is 343 - 288 = 55
    // lower without it.
    EXPECT_EQ(alert->accessoryView()->frame().height(), 343);

    // The QR code as an independent reader sees it.
    const std::string secret = section->bindingSecret();
    const std::string uri = QMSSecuritySection::otpAuthURI(secret);
    EXPECT_EQ(uri, "otpauth://totp/Tallowgate:Tallowgate%20%40%20Test%20Mac?secret=" + secret +
                       "&issuer=Tallowgate&algorithm=SHA1&digits=6&period=30");
    auto qr = section->bindingQRBitmap();
    ASSERT_TRUE(qr);
    const std::string png = tempHome().root() + "/qr.png";
    {
        auto bytes = qr->pngData();
        ASSERT_TRUE(bytes);
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before zbarimg reads it.
        std::ofstream(png, std::ios::binary).write(reinterpret_cast<const char *>(bytes->data()), std::streamsize(bytes->size()));
    }
    EXPECT_EQ(commandOutput("zbarimg --raw -q " + png), uri);

    const std::string code = currentCode(secret);
    ASSERT_EQ(code.size(), 6u);
    // The code is right and only the password is wrong, yet the message does not tell which of the
    // two failed. The sheet keeps its secret, so the same code serves the next try.
    submit({"wrong password", code});
    EXPECT_EQ(alertToast(), "Master password or verification code is incorrect.");
    EXPECT_FALSE(QMSAppSecurity::isOTPEnabled());
    // Spaces around a pasted code are ignored.
    submit({kMasterPassword, " " + code + " "});
    EXPECT_FALSE(section->activeSecurityAlert());
    EXPECT_TRUE(QMSAppSecurity::isOTPEnabled());
    EXPECT_EQ(changeCount, 1);
    EXPECT_EQ(section->bindingSecret(), "");
    EXPECT_FALSE(section->bindingQRBitmap());
    const std::string codes = shownCodes();
    ASSERT_EQ(std::count(codes.begin(), codes.end(), '\n'), 7);

    // Cancelling the save panel shows the codes again; so does a failing write.
    scope.responder->cancelPanels();
    clickCodesButton("Save to File...");
    EXPECT_EQ(shownCodes(), codes);
    // The folder "missing" does not exist, so the panel gives a path but the write fails.
    scope.responder->answerPanels({tempHome().root() + "/missing/codes.txt"});
    clickCodesButton("Save to File...");
    EXPECT_EQ(toastText(mainWindow()), "Could not save recovery codes.");
    EXPECT_EQ(shownCodes(), codes);

    const std::string path = tempHome().root() + "/codes.txt";
    scope.responder->answerPanels({path});
    clickCodesButton("Save to File...");
    EXPECT_FALSE(section->recoveryCodesAlert());
    EXPECT_EQ(fileText(path), codes);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file-type bits; 0600 leaves reading and writing to the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(toastText(mainWindow()), "OTP authentication enabled.");
    // No copy of the codes is left beside the file.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(tempHome().root())) {
        if (entry.is_regular_file() && entry.path() != path) {
            // Looking for the first code is enough, since a copy of the whole text would contain
            // it.
            EXPECT_EQ(fileText(entry.path().string()).find(codes.substr(0, codes.find('\n'))), std::string::npos) << entry.path();
        }
    }

    // Unbinding takes the password and a recovery code.
    EXPECT_TRUE(section->otpButton->isOn());
    EXPECT_FALSE(section->removeOTPButton->isHidden());
    appkit_test::click(*section->removeOTPButton);
    ASSERT_TRUE(section->activeSecurityAlert());
    EXPECT_EQ(section->activeSecurityAlert()->messageText(), "Disable OTP Authentication");
    submit({kMasterPassword, "000000"});
    EXPECT_EQ(alertToast(), "Master password or verification code is incorrect.");
    // A recovery code is accepted in the field meant for the authenticator's code.
    submit({kMasterPassword, codes.substr(0, codes.find('\n'))});
    EXPECT_FALSE(QMSAppSecurity::isOTPEnabled());
    EXPECT_EQ(toastText(mainWindow()), "OTP authentication disabled.");
    // One change for the bind and one for the unbind; refused tries do not count.
    EXPECT_EQ(changeCount, 2);
}

TEST_F(SecuritySectionOTPTest, TheRecoveryFileIsNamedAfterTheLocalTime) {
    const char *previous = std::getenv("TZ");
    // setenv may overwrite the memory getenv pointed to, so the value is copied; afterwards the
    // pointer is only tested for null.
    const std::string saved = previous ? previous : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // 1700000000 is 2023-11-14 22:13:20 UTC; the half second is dropped.
    EXPECT_EQ(QMSSecuritySection::recoveryCodesFileName(1700000000.5), "TALLOWGATE_OTP_RECOVERY_20231114_221320.txt");
    // An unset TZ and an empty one mean different things, so an unset one is unset again.
    if (previous)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST_F(SecuritySectionOTPTest, WithTouchIDTheBindingAsksTouchIDInsteadOfThePassword) {
    haveMasterPassword();
    touchIDAvailable();
    appkit_test::click(*section->otpButton);
    auto alert = section->activeSecurityAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->accessoryView()->frame().height(), 288);
    const std::string code = currentCode(section->bindingSecret());

    fake->scriptOutcome(security::kLAErrorUserCancel);
    submit({code});
    // A cancelled check is the user's choice, not an error: no message, and the button can be used
    // again.
    EXPECT_EQ(alertToast(), "");
    EXPECT_TRUE(alert->buttons().front()->isEnabled());
    fake->scriptOutcome(security::kLAErrorAuthenticationFailed);
    submit({code});
    EXPECT_EQ(alertToast(), "Verification failed. Please try again.");
    // A scripted outcome serves one check, so this third try passes.
    submit({code});
    EXPECT_EQ(fake->lastReason(), "Bind OTP Authenticator");
    EXPECT_TRUE(QMSAppSecurity::isOTPEnabled());
    ASSERT_TRUE(section->recoveryCodesAlert());
    // The codes need not be saved; closing their sheet still finishes with the usual message.
    clickCodesButton("Done");
    EXPECT_EQ(toastText(mainWindow()), "OTP authentication enabled.");
}

TEST_F(SecuritySectionOTPTest, TheRecommendedLinkOpensTheAppsPageInTheDefaultBrowser) {
    testsupport::FakeDesktopApplications apps;
    apps.add("tg-browser.desktop", {"https"});
    apps.setDefaults({{"https", "tg-browser.desktop"}});
    QMSLoadAppLockImages(APPLOCK_IMAGES_DIR);
    haveMasterPassword();
    appkit_test::click(*section->otpButton);
    auto logo = section->recommendedLogoButton();
    ASSERT_TRUE(logo);
    auto badge = appkit::Image::named("2fas_auth_logo");
    ASSERT_TRUE(badge);
    EXPECT_EQ(badge->size(), (appkit::Size{118, 33}));
    EXPECT_EQ(logo->accessibilityLabel(), "Recommended");
    EXPECT_EQ(logo->toolTip(), QMSRecommendedAuthenticatorURL);
    // The click is repeated whenever no launch shows up within the inner wait, so there may be
    // several launches and only the first is compared.
    ASSERT_TRUE(testsupport::eventually([&] {
        appkit_test::click(*logo);
        return testsupport::eventually([&] { return !apps.launches("tg-browser.desktop").empty(); }, 1);
    }));
    EXPECT_EQ(apps.launches("tg-browser.desktop").front(), std::vector<std::string>{QMSRecommendedAuthenticatorURL});
}

}  // namespace

// The dialog that binds an authenticator, laid out and drawn in every shipped language: its
// message, fields, the recommended app's link beside its logo and its buttons are never cut off.

#include <gtest/gtest.h>

#include "SecuritySectionTestSupport.h"
#include "platform/appkit/Alert.h"
#include "support/LocalizedLayoutCheck.h"
#include "support/ShippedLanguages.h"

using namespace applocktest;

namespace {

class OTPDialogTextsFitTest : public SecuritySectionTest, public ::testing::WithParamInterface<std::string> {
protected:
    testsupport::ShippedLanguage language{GetParam()};
};

TEST_P(OTPDialogTextsFitTest, TheBindingDialog) {
    haveMasterPassword();
    appkit_test::click(*section->otpButton);
    auto alert = section->activeSecurityAlert();
    ASSERT_TRUE(alert);
    ASSERT_EQ(alert->messageText(), QMSLocalizedString("Bind OTP Authenticator"));
    testsupport::expectWindowTextsFit(*alert->window(), "OTP binding dialog");
}

INSTANTIATE_TEST_SUITE_P(Languages, OTPDialogTextsFitTest, testsupport::shippedLanguages(), testsupport::languageTestName);

}  // namespace

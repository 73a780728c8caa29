// One-time codes, base32 and recovery-code forms, checked against RFC 6238 and oathtool.

#include <gtest/gtest.h>

#include "AppSecurityTestSupport.h"
#include "applock/QMSBase32.h"
#include "platform/crypto/Crypto.h"

using foundation::Data;
using applocktest::AppSecurityTest;
using applocktest::commandOutput;

namespace {

// Twenty ASCII bytes, the SHA-1 test secret of RFC 6238. The appendix lists eight-digit codes; the
// table below holds their last six digits, such as 287082 for 94287082.
Data rfcCodeSecret() { return crypto::dataOf("12345678901234567890"); }

// The code oathtool gives for secret at time t (seconds since 1970).
std::string oathtoolCode(const Data &secret, long long t) {
    // Base32 turns the raw secret bytes into letters and digits that fit on a command line, and -b
    // tells oathtool to read them that way. The @ marks the time as seconds since 1970.
    return commandOutput("oathtool --totp -b " + QMSBase32Encode(secret) + " -N @" + std::to_string(t));
}

}  // namespace

TEST(Base32Test, EncodesRFC4648VectorsWithoutPadding) {
    // Inputs of nought to six bytes cover each possible remainder of a five-byte group. Padded
    // output would give "MY======" for "f" where "MY" is expected.
    const std::pair<const char *, const char *> cases[] = {
        {"", ""}, {"f", "MY"}, {"fo", "MZXQ"}, {"foo", "MZXW6"},
        {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
    };
    for (auto [plain, encoded] : cases) EXPECT_EQ(QMSBase32Encode(crypto::bytesOf(plain)), encoded) << plain;
    // Twenty bytes are 160 bits, exactly 32 characters of five bits.
    EXPECT_EQ(QMSAppSecurity::base32StringForOTPSecret(rfcCodeSecret()), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
}

TEST_F(AppSecurityTest, OneTimeCodesMatchRFC6238AppendixB) {
    const std::pair<double, const char *> cases[] = {
        {59, "287082"}, {1111111109, "081804"}, {1111111111, "050471"},
        {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"},
    };
    for (auto [t, code] : cases) {
        // The verifier takes the time from this clock. 1111111109 and 1111111111 lie on either
        // side of a 30-second boundary, and 20000000000 does not fit in 32 bits.
        clock->setWallTime(t);
        EXPECT_TRUE(QMSAppSecurity::verifyOTPCodeSecret(code, rfcCodeSecret())) << t;
    }
}

TEST_F(AppSecurityTest, AcceptsTheNeighbouringStepsOnlyAsOathtoolComputesThem) {
    Data secret = *QMSAppSecurity::newOTPSecret();
    ASSERT_EQ(secret.size(), 20u);
    // These times lie 20, 19 and 0 seconds into their steps. Adding 30 * step keeps that offset
    // and moves by whole steps.
    for (long long t : {1700000000LL, 1700000029LL, 1893456000LL}) {
        clock->setWallTime(double(t));
        for (int step : {-1, 0, 1})
            EXPECT_TRUE(QMSAppSecurity::verifyOTPCodeSecret(oathtoolCode(secret, t + 30 * step), secret)) << t << step;
        // Two steps away is the first distance that must be refused, which fixes the window at one
        // step either side.
        for (int step : {-2, 2}) {
            std::string code = oathtoolCode(secret, t + 30 * step);
            ASSERT_EQ(code.size(), 6u);
            bool collides = false;  // one chance in a million that a far step repeats a near code
            // A far code equal to one of the three near ones is rightly accepted, so the refusal
            // is checked just when it differs from all of them.
            for (int near : {-1, 0, 1}) collides = collides || code == oathtoolCode(secret, t + 30 * near);
            if (!collides) {
                EXPECT_FALSE(QMSAppSecurity::verifyOTPCodeSecret(code, secret)) << t << step;
            }
        }
    }
}

TEST_F(AppSecurityTest, RefusesMalformedCodesAndSecrets) {
    // At this time 287082 is the right code, so the strings below differ from a valid one in form:
    // length, a letter, a space or a full-width digit.
    clock->setWallTime(59);
    for (const char *code : {"28708", "2870820", "28708a", " 287082", "287082 ", "28 082", "", "２87082"})
        EXPECT_FALSE(QMSAppSecurity::verifyOTPCodeSecret(code, rfcCodeSecret())) << code;
    Data shortSecret = rfcCodeSecret();
    shortSecret.pop_back();
    EXPECT_FALSE(QMSAppSecurity::verifyOTPCodeSecret("287082", shortSecret));
    // The stored-secret form reads nothing for a malformed code: the injected fault stays pending.
    security::Keychain::failNext(security::Keychain::Operation::Copy, security::errSecIO);
    EXPECT_FALSE(QMSAppSecurity::verifyOTPCode("28708a"));
    // This read uses up the pending fault, which proves that the malformed code never reached the
    // keychain and lets the calls below work normally.
    EXPECT_EQ(QMSAppSecurity::statusForAccount(QMSOTPSecretAccount), security::errSecIO);
    put(QMSOTPSecretAccount, rfcCodeSecret());
    EXPECT_TRUE(QMSAppSecurity::verifyOTPCode("287082"));
}

TEST(RecoveryCodeFormTest, NormalisesCaseAndSeparatorsAndRefusesOtherForms) {
    // The digest is taken over the twelve characters in upper case without separators, so each
    // accepted spelling must give this same value.
    Data expected = crypto::sha256(crypto::bytesOf("ABCDEFGHJK23"));
    for (const char *same : {"ABCD-EFGH-JK23", "abcd-efgh-jk23", "ABCD EFGH JK23", "ABCDEFGHJK23", " abcd efgh-jk23 "}) {
        auto digest = QMSAppSecurity::recoveryDigestForCode(same);
        ASSERT_TRUE(digest) << same;
        EXPECT_EQ(*digest, expected) << same;
    }
    // The first four keep the right length and differ in the last character: 0, 1, 8 and 9 are not
    // allowed. The others are too short or too long, use an underscore as separator, contain a
    // non-ASCII letter or are empty.
    for (const char *bad : {"ABCD-EFGH-JK20", "ABCD-EFGH-JK21", "ABCD-EFGH-JK28", "ABCD-EFGH-JK29", "ABCD-EFGH-JK2",
                            "ABCD-EFGH-JK234", "ABCD_EFGH_JK23", "ABCD-EFGH-JK2\xC3\xA4", ""})
        EXPECT_FALSE(QMSAppSecurity::recoveryDigestForCode(bad)) << bad;
}

// Touch ID unlock through the fake identity check: switching it on and off, the read with the
// evaluated context, enrolment changes, cancelling, and Linux without biometrics.

#include <gtest/gtest.h>

#include <functional>

#include "AppSecurityTestSupport.h"
#include "platform/crypto/Crypto.h"
#include "platform/foundation/RunLoop.h"
#include "platform/security/PeerIdentity.h"

using foundation::Data;
using foundation::Error;
using security::AuthenticationContext;
using security::AuthenticationPolicy;
using security::FakeAuthenticationBackend;
using security::Keychain;
using namespace applocktest;

namespace {

// Drives the Touch ID calls of QMSAppSecurity with a scripted identity check in place of a real
// prompt. The fixture makes biometrics available and sets a master password; a test then calls
// enable() to write the Touch ID item, starts a prompt and runs the main loop until an Outcome has
// been filled. Failures come from scripted replies, Keychain faults or a replaced keychain
// backend. Their place in the sequence matters: a fault set before enable() hits the write, one
// set while the prompt is up hits the read after it.
const char *kBiometricsPassword = "correct horse";

// What one completion delivered.
struct Outcome {
    bool called = false;
    bool success = false;
    std::optional<Error> error;

    // The lambda holds a bare pointer to this Outcome, so the Outcome must stay in place and alive
    // until the reply has come.
    QMSAppSecurity::Completion completion() {
        return [this](bool ok, std::optional<Error> e) {
            called = true;
            success = ok;
            error = std::move(e);
        };
    }
    // Runs the main loop, since a prompt's reply is delivered through it, and returns false if the
    // reply never comes, so a lost callback fails the test instead of hanging it.
    bool wait() { return foundation::RunLoop::main().runUntil([this] { return called; }, 20); }
    std::string describe() const { return error ? error->domain + " " + std::to_string(error->code) : "no error"; }
    // Asks for called as well, so a completion that never ran does not pass for a failure. Used
    // without wait(), it also proves that the refusal arrived before the call returned.
    bool failedWith(const char *domain, long code) const {
        return called && !success && error && error->domain == domain && error->code == code;
    }
};

class AppSecurityBiometricsTest : public AppSecurityTest {
protected:
    // Passes no current password, because none exists yet at this point.
    void SetUp() override {
        AppSecurityTest::SetUp();
        fake = std::make_shared<FakeAuthenticationBackend>();
        fake->setAvailable(AuthenticationPolicy::DeviceOwnerAuthenticationWithBiometrics, true);
        AuthenticationContext::setBackend(fake);
        ASSERT_TRUE(QMSAppSecurity::setMasterPassword(kBiometricsPassword, std::nullopt));
    }
    // The backend is set for the whole process, so it is taken out here or the fake would leak
    // into later tests.
    void TearDown() override {
        AuthenticationContext::setBackend(nullptr);
        AppSecurityTest::TearDown();
    }
    // The default of no code suits tests with one-time codes off; once they are on, a call without
    // one is refused.
    bool enable(const std::optional<std::string> &code = std::nullopt, Error *error = nullptr) {
        return QMSAppSecurity::setBiometricEnabled(true, kBiometricsPassword, code, error);
    }
    std::shared_ptr<FakeAuthenticationBackend> fake;
};

TEST_F(AppSecurityBiometricsTest, SwitchingOnNeedsTheMasterPasswordAndACodeWhileOneTimeCodesAreOn) {
    Error error;
    EXPECT_FALSE(QMSAppSecurity::setBiometricEnabled(true, "wrong one", std::nullopt, &error));
    EXPECT_EQ(error, Error(QMSAppSecurityErrorDomain, 1));
    // At 59 the code for this secret is 287082; at 1000000, set below, the same digits are long
    // out of date.
    clock->setWallTime(59);
    auto codes = QMSAppSecurity::storeOTPWithSecret(crypto::dataOf("12345678901234567890"), "287082");
    ASSERT_TRUE(codes);
    clock->setWallTime(1000000);
    // First no code, then the stale one. The error is emptied each round, so the second cannot
    // pass on what the first left behind.
    for (std::optional<std::string> code : {std::optional<std::string>(), std::optional<std::string>("287082")}) {
        error = Error();
        EXPECT_FALSE(enable(code, &error));
        EXPECT_EQ(error, Error(QMSAppSecurityErrorDomain, 1));
    }
    EXPECT_FALSE(QMSAppSecurity::isBiometricEnabled());
    ASSERT_TRUE(enable(codes->front()));  // a recovery code does it, once
    EXPECT_TRUE(QMSAppSecurity::isBiometricEnabled());
    EXPECT_EQ(fake->evaluations(), 0);  // neither the write nor the existence check prompts

    // Asks the store itself, to see the attributes the item was written with. Its binding to the
    // current enrolment is what makes a later finger change block the read.
    auto stored = store->copyMatching(QMSAppSecurity::biometricQuery());
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->front().data.size(), 32u);
    EXPECT_EQ(stored->front().accessControlFlags, security::kSecAccessControlBiometryCurrentSet);
    EXPECT_EQ(stored->front().accessible, security::kSecAttrAccessibleWhenUnlockedThisDeviceOnly);

    // Takes the second recovery code, because the first was spent on switching on.
    ASSERT_TRUE(QMSAppSecurity::setBiometricEnabled(false, kBiometricsPassword, codes->at(1), nullptr));
    EXPECT_FALSE(QMSAppSecurity::isBiometricEnabled());
}

TEST_F(AppSecurityBiometricsTest, WithOneTimeCodesOffTheCodeIsIgnored) {
    ASSERT_TRUE(enable(std::string("not a code")));
    Error error;
    // The item exists already, so enabling again has to delete it first. A failed delete is
    // reported as errSecAuthFailed, not as the errSecIO set here.
    Keychain::failAlways(Keychain::Operation::Delete, security::errSecIO);
    EXPECT_FALSE(enable(std::nullopt, &error));
    EXPECT_EQ(error, Error(security::kOSStatusErrorDomain, security::errSecAuthFailed));
}

TEST_F(AppSecurityBiometricsTest, UnlockReadsTheItemWithTheEvaluatedContextOnly) {
    Outcome missing;
    EXPECT_EQ(QMSAppSecurity::authenticateBiometricallyWithReason("Unlock", missing.completion()), nullptr);
    EXPECT_TRUE(missing.failedWith(QMSAppSecurityErrorDomain, 2));  // at once

    ASSERT_TRUE(enable());
    Outcome unlock;
    auto context = QMSAppSecurity::authenticateBiometricallyWithReason("Unlock Tallowgate", unlock.completion());
    ASSERT_NE(context, nullptr);
    ASSERT_TRUE(unlock.wait());
    EXPECT_TRUE(unlock.success);
    // One evaluation for prompt and read together: the read reuses the evaluated context. A second
    // count would mean the user is asked twice.
    EXPECT_EQ(fake->evaluations(), 1);
    EXPECT_EQ(fake->lastReason(), "Unlock Tallowgate");
    EXPECT_EQ(context->localizedFallbackTitle(), "");

    // Covers one evaluation only: the prompt after this one passes again and fails later, at the
    // read.
    fake->scriptOutcome(security::kLAErrorUserCancel);
    Outcome cancelled;
    QMSAppSecurity::authenticateBiometricallyWithReason("Unlock", cancelled.completion());
    ASSERT_TRUE(cancelled.wait());
    EXPECT_TRUE(cancelled.failedWith(security::kLAErrorDomain, security::kLAErrorUserCancel));

    fake->setEnrolmentGeneration(2);  // a finger added: the item can no longer be read
    Outcome changed;
    QMSAppSecurity::authenticateBiometricallyWithReason("Unlock", changed.completion());
    ASSERT_TRUE(changed.wait());
    // The domain tells where it stopped: the LAError domain for the prompt, the OSStatus domain
    // for the keychain read after it.
    EXPECT_TRUE(changed.failedWith(security::kOSStatusErrorDomain, security::errSecAuthFailed));
    EXPECT_TRUE(QMSAppSecurity::isBiometricEnabled());  // it still counts as set up
}

TEST_F(AppSecurityBiometricsTest, InvalidatingThePromptAnswersAppCancel) {
    ASSERT_TRUE(enable());
    // Longer than wait() allows, and the clock is never advanced, so the answer below can only
    // come from invalidate().
    fake->setReplyDelay(60);
    Outcome outcome;
    auto context = QMSAppSecurity::authenticateBiometricallyWithReason("Unlock", outcome.completion());
    ASSERT_NE(context, nullptr);
    // Invalidating does not silence the completion; the caller still gets it, with the app-cancel
    // code.
    context->invalidate();
    ASSERT_TRUE(outcome.wait());
    EXPECT_TRUE(outcome.failedWith(security::kLAErrorDomain, security::kLAErrorAppCancel));
}

TEST_F(AppSecurityBiometricsTest, ATouchIDItemOfTheWrongLengthIsAnError) {
    // One byte short of the 32 that enable() writes. The existence check does not look at the
    // length, so the item counts as enabled until it is read.
    put(QMSBiometricUnlockAccount, Data(31, 1));  // an old item of the default keychain
    EXPECT_TRUE(QMSAppSecurity::isBiometricEnabled());
    Outcome outcome;
    QMSAppSecurity::authenticateBiometricallyWithReason("Unlock", outcome.completion());
    ASSERT_TRUE(outcome.wait());
    // Status 0, because the read itself succeeded and only the content was refused. A caller must
    // go by the success flag, not by a non-zero code.
    EXPECT_TRUE(outcome.failedWith(security::kOSStatusErrorDomain, 0)) << outcome.describe();
    EXPECT_TRUE(QMSAppSecurity::removeBiometricAccount());
    EXPECT_FALSE(QMSAppSecurity::isBiometricEnabled());
}

TEST_F(AppSecurityBiometricsTest, ResetAfterTouchIDAndSetUpAfterADeviceCheck) {
    Outcome tooShort;
    // Seven characters, one below the minimum of eight, are refused before the call returns, so no
    // wait() is needed.
    QMSAppSecurity::resetMasterPasswordWithBiometricsReason("seven77", "Reset", tooShort.completion());
    EXPECT_TRUE(tooShort.failedWith(QMSAppSecurityErrorDomain, 1));
    ASSERT_TRUE(enable());
    Outcome reset;
    // No current password is passed: the biometric check takes its place.
    QMSAppSecurity::resetMasterPasswordWithBiometricsReason("a new password", "Reset", reset.completion());
    ASSERT_TRUE(reset.wait());
    EXPECT_TRUE(reset.success) << reset.describe();
    EXPECT_TRUE(QMSAppSecurity::verifyMasterPassword("a new password"));

    clock->setWallTime(59);
    Data secret = crypto::dataOf("12345678901234567890");
    bool called = false;
    std::optional<std::vector<std::string>> codes;
    std::optional<Error> error;
    auto done = [&](std::optional<std::vector<std::string>> c, std::optional<Error> e) {
        called = true;
        codes = std::move(c);
        error = std::move(e);
    };
    // The wrong code is refused at once, which is why called is checked without running the loop.
    QMSAppSecurity::enableOTPWithSecretCodeWithBiometricsReason(secret, "111111", "Set up", done);
    EXPECT_TRUE(called);
    EXPECT_EQ(error, Error(QMSAppSecurityErrorDomain, 1));
    // Cleared, or the wait below would end at once on the first answer.
    called = false;
    QMSAppSecurity::enableOTPWithSecretCodeWithBiometricsReason(secret, "287082", "Set up", done);
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return called; }, 20));
    ASSERT_TRUE(codes);
    EXPECT_EQ(codes->size(), 8u);
    EXPECT_TRUE(QMSAppSecurity::isOTPEnabled());
}

// A keychain whose lookups of one account fail.
class FailingLookupStore : public security::MemoryKeychainStore {
public:
    explicit FailingLookupStore(std::string account) : account_(std::move(account)) {}
    security::KeychainResult<std::vector<security::KeychainItem>> copyMatching(const security::KeychainQuery &query) override {
        // An error, not "not found": the caller cannot tell whether the item exists. Other
        // accounts pass through, so a master password can still be set.
        if (query.account == account_) return security::errSecInteractionNotAllowed;
        return MemoryKeychainStore::copyMatching(query);
    }

private:
    std::string account_;
};

TEST_F(AppSecurityBiometricsTest, SwitchingFailuresCarryTheKeychainStatus) {
    Error error;
    // Hits the next add only, and its status reaches the caller unchanged.
    Keychain::failNext(Keychain::Operation::Add, security::errSecIO);
    EXPECT_FALSE(enable(std::nullopt, &error));
    EXPECT_EQ(error, Error(security::kOSStatusErrorDomain, security::errSecIO));
    EXPECT_FALSE(QMSAppSecurity::isBiometricEnabled());

    // The one-time-code secret's status is unknown: nothing is written.
    Keychain::setBackend(std::make_shared<FailingLookupStore>(QMSOTPSecretAccount));
    // The new backend starts empty, so the fixture's master password has to be set again.
    ASSERT_TRUE(QMSAppSecurity::setMasterPassword(kBiometricsPassword, std::nullopt));
    error = Error();
    // Were the failed lookup taken for "one-time codes off", the missing code would be ignored and
    // Touch ID switched on without a second factor.
    EXPECT_FALSE(enable(std::nullopt, &error));
    EXPECT_EQ(error, Error(security::kOSStatusErrorDomain, security::errSecInteractionNotAllowed));
    EXPECT_FALSE(QMSAppSecurity::isBiometricEnabled());
}

TEST_F(AppSecurityBiometricsTest, AFailedStepAfterAPassedCheckIsReported) {
    ASSERT_TRUE(enable());
    // The reset overwrites the existing verifier, so the fault is put on Update. The caller sees
    // errSecAuthFailed, not the injected status, and the old password goes on working.
    Keychain::failAlways(Keychain::Operation::Update, security::errSecIO);
    Outcome reset;
    QMSAppSecurity::resetMasterPasswordWithBiometricsReason("a new password", "Reset", reset.completion());
    ASSERT_TRUE(reset.wait());
    EXPECT_TRUE(reset.failedWith(security::kOSStatusErrorDomain, security::errSecAuthFailed)) << reset.describe();
    Keychain::clearFaults();
    EXPECT_TRUE(QMSAppSecurity::verifyMasterPassword(kBiometricsPassword));

    clock->setWallTime(59);
    Keychain::failAlways(Keychain::Operation::Add, security::errSecIO);
    bool called = false;
    std::optional<std::vector<std::string>> codes;
    std::optional<Error> error;
    QMSAppSecurity::enableOTPWithSecretCodeWithBiometricsReason(
        crypto::dataOf("12345678901234567890"), "287082", "Set up",
        [&](std::optional<std::vector<std::string>> c, std::optional<Error> e) {
            called = true;
            codes = std::move(c);
            error = std::move(e);
        });
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return called; }, 20));
    EXPECT_FALSE(codes);
    // Code 3 stands for a set-up that could not be stored, apart from code 1 for a wrong code.
    EXPECT_EQ(error, Error(QMSAppSecurityErrorDomain, 3));
    Keychain::clearFaults();
    EXPECT_FALSE(QMSAppSecurity::isOTPEnabled());
    EXPECT_FALSE(present(QMSOTPRecoveryAccount));
}

TEST_F(AppSecurityBiometricsTest, AFailedReadAfterThePromptIsReportedWithItsStatus) {
    struct Case {
        const char *name;
        std::function<void()> breakKeychain;
        security::OSStatus status;
    };
    const Case cases[] = {
        {"lookup fails", [] { Keychain::failAlways(Keychain::Operation::Copy, security::errSecIO); }, security::errSecIO},
        {"item gone", [] { QMSAppSecurity::removeBiometricAccount(); }, security::errSecItemNotFound},
    };
    // The reply now waits for the test clock, which leaves a gap between prompt and read in which
    // to break the keychain.
    fake->setReplyDelay(1);
    for (const Case &c : cases) {
        ASSERT_TRUE(enable()) << c.name;
        Outcome outcome;
        // A context comes back because the item was still there when the prompt began; that early
        // check does not spare the read afterwards.
        ASSERT_NE(QMSAppSecurity::authenticateBiometricallyWithReason("Unlock", outcome.completion()), nullptr);
        c.breakKeychain();  // while the prompt is up
        clock->advance(1);
        ASSERT_TRUE(outcome.wait()) << c.name;
        EXPECT_TRUE(outcome.failedWith(security::kOSStatusErrorDomain, c.status)) << c.name << ": " << outcome.describe();
        // Otherwise the lookup fault would make enable() fail in the next round.
        Keychain::clearFaults();
    }
}

TEST_F(AppSecurityBiometricsTest, LinuxHasNoBiometrics) {
    AuthenticationContext::setBackend(nullptr);
    EXPECT_FALSE(QMSAppSecurity::isBiometricAvailable());
    Error error;
    EXPECT_FALSE(enable(std::nullopt, &error));
    // Code 2, not the 1 of a wrong password: the password is right and biometrics are missing.
    EXPECT_EQ(error, Error(QMSAppSecurityErrorDomain, 2));
    Outcome outcome;
    QMSAppSecurity::authenticateDeviceBiometricsWithReason("Check", outcome.completion());
    EXPECT_TRUE(outcome.failedWith(security::kLAErrorDomain, security::kLAErrorBiometryNotAvailable));
}

}  // namespace

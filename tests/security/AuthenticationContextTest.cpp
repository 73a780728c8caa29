// Identity checks through the authentication context, with the fake backend and the Linux one,
// and the keychain items bound to the enrolled biometric set.

#include <gtest/gtest.h>

#include "AuthenticationTestSupport.h"
#include "KeychainTestItems.h"
#include "platform/foundation/Clock.h"
#include "platform/security/Keychain.h"
#include "support/TempHome.h"

namespace security {
namespace {

using Policy = AuthenticationPolicy;

// Each test gets a new fake backend offering only the biometric policy. Tests script its outcomes,
// delay and enrolment generation through the fake member, then check what a context, or a keychain
// lookup given that context, makes of them.
class AuthenticationContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake = std::make_shared<FakeAuthenticationBackend>();
        fake->setAvailable(Policy::DeviceOwnerAuthenticationWithBiometrics, true);
        AuthenticationContext::setBackend(fake);
    }
    // The backend is static, so it outlives the fixture. Null puts the platform's own backend
    // back, and without it the fake would answer in later tests.
    void TearDown() override { AuthenticationContext::setBackend(nullptr); }
    std::shared_ptr<FakeAuthenticationBackend> fake;
};

TEST_F(AuthenticationContextTest, EvaluatesAsScriptedPerPolicy) {
    auto context = AuthenticationContext::make();
    foundation::Error error;
    EXPECT_TRUE(context->canEvaluatePolicy(Policy::DeviceOwnerAuthenticationWithBiometrics, &error));
    // SetUp made only the biometric policy available, so the other one is refused, with the same
    // code that missing biometry gives.
    EXPECT_FALSE(context->canEvaluatePolicy(Policy::DeviceOwnerAuthentication, &error));
    EXPECT_EQ(error.domain, kLAErrorDomain);
    EXPECT_EQ(error.code, kLAErrorBiometryNotAvailable);

    // Every round reuses the same context, so a failed or cancelled evaluation must not spoil it
    // for the next one.
    for (long code : {kLAErrorAuthenticationFailed, kLAErrorUserCancel, kLAErrorSystemCancel}) {
        fake->scriptOutcome(code);
        // This has to be new in each round: waitForReply() returns as soon as the count is above
        // zero, so a reused object would answer at once with the previous outcome.
        EvaluationReplies replies;
        context->evaluatePolicy(Policy::DeviceOwnerAuthenticationWithBiometrics, "Why", replies.reply());
        ASSERT_TRUE(replies.waitForReply());
        EXPECT_FALSE(replies.success);
        EXPECT_EQ(replies.code, code);
        EXPECT_FALSE(context->passedBiometricsAt(fake->enrolmentGeneration()));
    }
    // Nothing is scripted here, so this passes only if the last scripted code was used up by its
    // own evaluation.
    EXPECT_TRUE(passBiometrics(context));
    EXPECT_TRUE(context->passedBiometricsAt(fake->enrolmentGeneration()));
    // Three scripted rounds plus the one in passBiometrics() make 4. The canEvaluatePolicy() calls
    // are not counted.
    EXPECT_EQ(fake->evaluations(), 4);
    EXPECT_EQ(fake->lastReason(), "Unlock");
}

TEST_F(AuthenticationContextTest, InvalidateAnswersAPendingEvaluationOnceWithAppCancel) {
    // With a manual clock the delayed reply stays pending until advance() is called, so the test
    // decides whether invalidation or the backend comes first.
    foundation::ManualClockScope clock;
    fake->setReplyDelay(30);
    auto context = AuthenticationContext::make();
    context->setLocalizedFallbackTitle("");
    EXPECT_EQ(context->localizedFallbackTitle(), "");
    EvaluationReplies replies;
    context->evaluatePolicy(Policy::DeviceOwnerAuthenticationWithBiometrics, "Unlock", replies.reply());
    EXPECT_EQ(clock->pendingTimers(), 1u);
    EXPECT_EQ(replies.replies(), 0);
    // The clock has not moved yet, so the reply awaited next can come only from the invalidation.
    context->invalidate();
    ASSERT_TRUE(replies.waitForReply());
    EXPECT_EQ(replies.code, kLAErrorAppCancel);
    clock->advance(60);  // the backend's own reply falls due and is dropped
    // This wait is meant to time out: it gives a second reply 0.5 to turn up after the clock went
    // 60 forward, past the delay of 30.
    EXPECT_FALSE(testsupport::waitFor([&] { return replies.replies() > 1; }, 0.5));
    EXPECT_FALSE(context->passedBiometricsAt(fake->enrolmentGeneration()));

    EvaluationReplies later;  // an invalidated context refuses at once
    context->evaluatePolicy(Policy::DeviceOwnerAuthenticationWithBiometrics, "Again", later.reply());
    ASSERT_TRUE(later.waitForReply());
    EXPECT_EQ(later.code, kLAErrorAppCancel);
}

TEST(LinuxAuthenticationTest, OffersNoPolicy) {
    AuthenticationContext::setBackend(nullptr);
    auto context = AuthenticationContext::make();
    foundation::Error error;
    EXPECT_FALSE(context->canEvaluatePolicy(Policy::DeviceOwnerAuthenticationWithBiometrics, &error));
    EXPECT_EQ(error.code, kLAErrorBiometryNotAvailable);
    EXPECT_FALSE(context->canEvaluatePolicy(Policy::DeviceOwnerAuthentication));
    // passBiometrics() is false both for a refusal and when no reply arrives, so this checks only
    // that the evaluation does not pass.
    EXPECT_FALSE(passBiometrics(context));
}

enum class StoreKind { Memory, File };

// Both keychains and biometry-bound items, once per store.
class BiometryBoundKeychainTest : public AuthenticationContextTest, public ::testing::WithParamInterface<StoreKind> {
protected:
    // The base SetUp has to be called by hand to install the fake. The temporary home comes before
    // the store because the file store's default path lies in the data folder.
    void SetUp() override {
        AuthenticationContextTest::SetUp();
        home.emplace();
        if (GetParam() == StoreKind::Memory)
            Keychain::setBackend(std::make_shared<MemoryKeychainStore>());
        else
            Keychain::setBackend(std::make_shared<FileKeychainStore>());
    }
    // Undoes SetUp in reverse, so the file store is dropped as the backend before the folder it
    // writes to goes away.
    void TearDown() override {
        Keychain::setBackend(nullptr);
        home.reset();
        AuthenticationContextTest::TearDown();
    }
    // Both keychains are asked for the same service and account, so the flag alone decides which
    // item is found. Without a context the lookup carries no proof of an identity check.
    static KeychainQuery query(bool dataProtection, std::shared_ptr<AuthenticationContext> context = nullptr) {
        KeychainQuery q{"svc", std::string("acct"), std::nullopt};
        q.dataProtection = dataProtection;
        q.authenticationContext = std::move(context);
        return q;
    }
    std::optional<testsupport::TempHome> home;
};

TEST_P(BiometryBoundKeychainTest, TheDataProtectionKeychainIsASecondStore) {
    ASSERT_EQ(Keychain::add(item("svc", "acct", "default")), errSecSuccess);
    KeychainItem protectedItem = item("svc", "acct", "protected");
    // Only this flag and the data differ from the first item. The add succeeds because the flag is
    // part of what identifies an item, while the same add repeated is a duplicate.
    protectedItem.dataProtection = true;
    ASSERT_EQ(Keychain::add(protectedItem), errSecSuccess);
    EXPECT_EQ(Keychain::add(protectedItem), errSecDuplicateItem);
    EXPECT_EQ(Keychain::copyMatching(query(false))->data, bytes("default"));
    EXPECT_EQ(Keychain::copyMatching(query(true))->data, bytes("protected"));
    EXPECT_EQ(Keychain::copyAll(query(false))->size(), 1u);
    ASSERT_EQ(Keychain::remove(query(false)), errSecSuccess);
    EXPECT_EQ(Keychain::copyMatching(query(false)).status(), errSecItemNotFound);
    EXPECT_TRUE(Keychain::copyMatching(query(true)).ok());
}

TEST_P(BiometryBoundKeychainTest, ABoundItemIsReadOnlyWithAContextThatPassedAtItsEnrolment) {
    // The generation is set before the add because the item is bound to the one current at that
    // moment. The test never fills in biometryGeneration itself, yet reads back 5.
    fake->setEnrolmentGeneration(5);
    KeychainItem bound = item("svc", "acct", "unlock key");
    bound.dataProtection = true;
    bound.accessible = kSecAttrAccessibleWhenUnlockedThisDeviceOnly;
    bound.accessControlFlags = kSecAccessControlBiometryCurrentSet;
    ASSERT_EQ(Keychain::add(bound), errSecSuccess);

    EXPECT_EQ(Keychain::copyMatching(query(true)).status(), errSecAuthFailed);
    auto quiet = AuthenticationContext::make();
    quiet->setInteractionNotAllowed(true);
    // A context that forbids interaction gets its own status, so a caller can tell "would have to
    // ask" from "not authenticated".
    EXPECT_EQ(Keychain::copyMatching(query(true, quiet)).status(), errSecInteractionNotAllowed);
    EXPECT_EQ(fake->evaluations(), 0);  // a lookup never prompts

    auto context = AuthenticationContext::make();
    ASSERT_TRUE(passBiometrics(context));
    auto read = Keychain::copyMatching(query(true, context));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->data, bytes("unlock key"));
    EXPECT_EQ(read->accessControlFlags, kSecAccessControlBiometryCurrentSet);
    EXPECT_EQ(read->biometryGeneration, 5u);
    EXPECT_EQ(read->accessible, kSecAttrAccessibleWhenUnlockedThisDeviceOnly);
    EXPECT_TRUE(read->dataProtection);

    // The generation is still 5 here, so this refusal comes from the invalidation alone. Changing
    // the enrolment first would hide which of the two caused it.
    context->invalidate();
    EXPECT_EQ(Keychain::copyMatching(query(true, context)).status(), errSecAuthFailed);
    fake->setEnrolmentGeneration(6);  // fingers enrolled or removed: the item is lost
    auto after = AuthenticationContext::make();
    // This check does pass, but at generation 6, while the item is bound to 5. A fresh success is
    // therefore not enough to read it.
    ASSERT_TRUE(passBiometrics(after));
    EXPECT_EQ(Keychain::copyMatching(query(true, after)).status(), errSecAuthFailed);
    EXPECT_EQ(Keychain::remove(query(true)), errSecSuccess);  // deleting needs no check
}

TEST(FileKeychainFieldsTest, SurviveARoundTripThroughTheFile) {
    testsupport::TempHome home;
    KeychainItem bound = item("svc", "acct", "unlock key");
    bound.dataProtection = true;
    bound.accessControlFlags = kSecAccessControlBiometryCurrentSet;
    bound.biometryGeneration = 42;
    // Writing and reading use two separate temporary stores, so the fields can come back only
    // through the file. The store keeps the generation it is handed, here 42.
    ASSERT_EQ(FileKeychainStore().add(bound), errSecSuccess);
    auto all = FileKeychainStore().allItems();
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(all->front(), bound);
}

INSTANTIATE_TEST_SUITE_P(Stores, BiometryBoundKeychainTest, ::testing::Values(StoreKind::Memory, StoreKind::File));

}  // namespace
}  // namespace security

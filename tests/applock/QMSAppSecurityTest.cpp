// The store's items: the master-password verifier, the one-time-code set-up, recovery codes and
// the keychain failures each operation must survive.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <regex>
#include <set>

#include "AppSecurityTestSupport.h"
#include "applock/QMSBase32.h"
#include "model/QMSLog.h"
#include "platform/crypto/Crypto.h"

#include "support/FileContents.h"

using foundation::Data;
using security::Keychain;
using namespace applocktest;

namespace {

// Checks the keychain items behind the app lock, both through QMSAppSecurity and by reading or
// overwriting their raw bytes. The verifier is a 16-byte salt followed by a 32-byte key, the
// recovery item is a row of 32-byte digests, and the one-time-code item holds the secret as it is.
// Tests set the clock to 59 to make "287082" current and to 1000000 to make it stale, so that a
// code accepted then must be a recovery code. After a refusal or an injected fault they look at
// what is left in the keychain, since a half-done change is what these operations must avoid.
const char *kPassword = "correct horse";

// Twenty ASCII bytes, stored unchanged, so the last test can search the log and files for the same
// text.
Data rfcSecret() { return crypto::dataOf("12345678901234567890"); }

// A keychain whose adds of one account fail, to fail the second write of a two-item change.
class FailingAddStore : public security::MemoryKeychainStore {
public:
    explicit FailingAddStore(std::string account) : account_(std::move(account)) {}
    // Refuses by account and not by turn, so the chosen write fails wherever it comes in the
    // sequence; Keychain::failNext would hit the first add instead.
    security::OSStatus add(const security::KeychainItem &item) override {
        if (item.account == account_) return security::errSecIO;
        return MemoryKeychainStore::add(item);
    }

private:
    std::string account_;
};

class AppSecurityStoreTest : public AppSecurityTest {
protected:
    // A master password and a one-time-code set-up of the RFC secret at time 59 ("287082").
    std::vector<std::string> setUpOTP() {
        // EXPECT and not ASSERT, because googletest's fatal assertions need a function returning
        // void.
        EXPECT_TRUE(QMSAppSecurity::setMasterPassword(kPassword, std::nullopt));
        // The clock stays at 59 after the return, so 287082 remains valid until a test moves it.
        clock->setWallTime(59);
        auto codes = QMSAppSecurity::storeOTPWithSecret(rfcSecret(), "287082");
        EXPECT_TRUE(codes);
        return codes.value_or(std::vector<std::string>{});
    }
    // A missing item and an empty one both give an empty result; tests that must tell them apart
    // use present() or statusForAccount().
    Data digests() { return QMSAppSecurity::dataForAccount(QMSOTPRecoveryAccount).value_or(Data{}); }
};

}  // namespace

TEST_F(AppSecurityStoreTest, StoredVerifierEqualsOpenSSLPBKDF2AtFullIterations) {
    // Zero selects the full iteration count, the 310000 given to openssl below.
    QMSAppSecurity::setIterationsForTesting(0);
    ASSERT_TRUE(QMSAppSecurity::setMasterPassword(kPassword, std::nullopt));
    Data verifier = *QMSAppSecurity::dataForAccount(QMSMasterPasswordAccount);
    ASSERT_EQ(verifier.size(), 48u);
    // The salt is read back from the item, so openssl can derive the key from the same input.
    std::string salt = crypto::hexEncode(crypto::Bytes(verifier.data(), 16));
    std::string expected = commandOutput(
        "openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexpass:" + crypto::hexEncode(crypto::bytesOf(kPassword)) +
        " -kdfopt hexsalt:" + salt + " -kdfopt iter:310000 PBKDF2");
    // openssl prints upper-case hex pairs parted by colons; without them the text compares with
    // the upper-case encoding of bytes 16 to 47.
    expected.erase(std::remove(expected.begin(), expected.end(), ':'), expected.end());
    EXPECT_EQ(crypto::hexEncode(crypto::Bytes(verifier.data() + 16, 32), true), expected);
    EXPECT_TRUE(QMSAppSecurity::verifyMasterPassword(kPassword));
    // Differs in the last letter only, to show that the whole password counts.
    EXPECT_FALSE(QMSAppSecurity::verifyMasterPassword("correct horsf"));
}

TEST_F(AppSecurityStoreTest, MasterPasswordLengthCountsUTF16UnitsAndChangesNeedTheCurrentOne) {
    EXPECT_FALSE(QMSAppSecurity::setMasterPassword("seven77", std::nullopt));
    EXPECT_FALSE(QMSAppSecurity::setMasterPassword("p\xC3\xA4sswor", std::nullopt));  // 7 characters, 8 bytes
    EXPECT_FALSE(QMSAppSecurity::hasMasterPassword());
    // Four characters in 16 bytes pass, while the 8-byte password above fails. Only a count of
    // UTF-16 units, 8 here and 7 there, gives both answers with a minimum of eight.
    ASSERT_TRUE(QMSAppSecurity::setMasterPassword("\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94\x91",
                                                  std::nullopt));  // four keys: 8 UTF-16 units
    EXPECT_FALSE(QMSAppSecurity::verifyMasterPassword(""));
    // With a password set, leaving out the current one is refused just like giving a wrong one.
    EXPECT_FALSE(QMSAppSecurity::setMasterPassword(kPassword, std::nullopt));
    EXPECT_FALSE(QMSAppSecurity::setMasterPassword(kPassword, std::string("wrong one")));
    ASSERT_TRUE(QMSAppSecurity::setMasterPassword(
        kPassword, std::string("\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94\x91")));
    EXPECT_TRUE(QMSAppSecurity::verifyMasterPassword(kPassword));
    EXPECT_FALSE(QMSAppSecurity::removeMasterPassword("wrong one"));
    EXPECT_TRUE(QMSAppSecurity::removeMasterPassword(kPassword));
    EXPECT_FALSE(QMSAppSecurity::hasMasterPassword());
}

TEST_F(AppSecurityStoreTest, FirstMasterPasswordClearsStaleFactorsAndStopsWhenThatFails) {
    put(QMSOTPSecretAccount, rfcSecret());
    put(QMSBiometricUnlockAccount, Data(32, 7));
    // Strikes the first delete of a left-over factor. Going on would tie an old secret or Touch ID
    // item to the new password, so no verifier may be written.
    Keychain::failNext(Keychain::Operation::Delete, security::errSecInteractionNotAllowed);
    EXPECT_FALSE(QMSAppSecurity::setMasterPassword(kPassword, std::nullopt));
    EXPECT_FALSE(QMSAppSecurity::hasMasterPassword());
    EXPECT_TRUE(present(QMSOTPSecretAccount));
    // The same call now succeeds, because failNext was used up by the first attempt.
    ASSERT_TRUE(QMSAppSecurity::setMasterPassword(kPassword, std::nullopt));
    EXPECT_FALSE(present(QMSOTPSecretAccount));
    EXPECT_FALSE(present(QMSBiometricUnlockAccount));
}

TEST_F(AppSecurityStoreTest, ForcedRemovalKeepsEverythingWhenTheVerifierStays) {
    setUpOTP();
    put(QMSBiometricUnlockAccount, Data(32, 7));
    // Strikes the first delete, and all four items survive, so the verifier goes first. In another
    // order a failure could leave the password in force with its recovery codes already gone.
    Keychain::failNext(Keychain::Operation::Delete, security::errSecIO);
    EXPECT_FALSE(QMSAppSecurity::forceRemoveMasterPassword());
    for (auto account : {QMSMasterPasswordAccount, QMSOTPSecretAccount, QMSOTPRecoveryAccount, QMSBiometricUnlockAccount})
        EXPECT_TRUE(present(account)) << account;
    EXPECT_TRUE(QMSAppSecurity::forceRemoveMasterPassword());
    for (auto account : {QMSMasterPasswordAccount, QMSOTPSecretAccount, QMSOTPRecoveryAccount, QMSBiometricUnlockAccount})
        EXPECT_FALSE(present(account)) << account;
}

TEST_F(AppSecurityStoreTest, AKeychainErrorCountsAsAMasterPassword) {
    EXPECT_FALSE(QMSAppSecurity::hasMasterPassword());
    // An unreadable keychain must not look like "no password", or the lock would drop just when
    // its item cannot be read.
    Keychain::failNext(Keychain::Operation::Copy, security::errSecInteractionNotAllowed);
    EXPECT_TRUE(QMSAppSecurity::hasMasterPassword());
}

// What the settings show: set only when the verifier was read, not set when the keychain says
// it is absent, unavailable on every other answer; the lock still counts the latter as set.
TEST_F(AppSecurityStoreTest, AMasterPasswordIsShownSetOnlyWhenItsItemWasRead) {
    using State = QMSAppSecurity::MasterPasswordState;
    EXPECT_EQ(QMSAppSecurity::masterPasswordState(), State::NotSet);
    for (auto status : {security::errSecNotAvailable, security::errSecInteractionNotAllowed, security::errSecIO}) {
        Keychain::failNext(Keychain::Operation::Copy, status);
        EXPECT_EQ(QMSAppSecurity::masterPasswordState(), State::Unavailable) << status;
        // Set again, because the lookup above used up the first fault.
        Keychain::failNext(Keychain::Operation::Copy, status);
        EXPECT_TRUE(QMSAppSecurity::hasMasterPassword()) << status;
    }
    ASSERT_TRUE(QMSAppSecurity::setMasterPassword("correct horse", std::nullopt));
    EXPECT_EQ(QMSAppSecurity::masterPasswordState(), State::Set);
}

TEST_F(AppSecurityStoreTest, SetUpIssuesEightRecoveryCodesAndRefusesWhatItMustNot) {
    clock->setWallTime(59);
    EXPECT_FALSE(QMSAppSecurity::storeOTPWithSecret(rfcSecret(), "287082"));  // no master password
    ASSERT_TRUE(QMSAppSecurity::setMasterPassword(kPassword, std::nullopt));
    EXPECT_FALSE(QMSAppSecurity::storeOTPWithSecret(rfcSecret(), "287083"));
    // The code is right here, so only the password can be the reason for the refusal.
    EXPECT_FALSE(QMSAppSecurity::enableOTPWithSecretCodePassword(rfcSecret(), "287082", "wrong one"));
    Keychain::failAlways(Keychain::Operation::Copy, security::errSecInteractionNotAllowed);
    EXPECT_FALSE(QMSAppSecurity::storeOTPWithSecret(rfcSecret(), "287082"));  // secret status unknown
    Keychain::clearFaults();
    // None of the refused attempts may leave digests behind, as they would belong to codes nobody
    // was shown.
    EXPECT_FALSE(present(QMSOTPRecoveryAccount));

    auto codes = QMSAppSecurity::enableOTPWithSecretCodePassword(rfcSecret(), "287082", kPassword);
    ASSERT_TRUE(codes);
    ASSERT_EQ(codes->size(), 8u);
    std::regex form("[A-Z2-7]{4}-[A-Z2-7]{4}-[A-Z2-7]{4}");
    Data expected;
    // Rebuilds the expected item from the codes as the user sees them, dashes included: eight
    // digests of 32 bytes, 256 in all.
    for (const auto &code : *codes) {
        EXPECT_TRUE(std::regex_match(code, form)) << code;
        Data digest = *QMSAppSecurity::recoveryDigestForCode(code);
        expected.insert(expected.end(), digest.begin(), digest.end());
    }
    EXPECT_EQ(std::set<std::string>(codes->begin(), codes->end()).size(), 8u);
    EXPECT_EQ(digests(), expected);  // in issuing order
    EXPECT_EQ(QMSAppSecurity::dataForAccount(QMSOTPSecretAccount), rfcSecret());
    EXPECT_TRUE(QMSAppSecurity::isOTPEnabled());
    EXPECT_FALSE(QMSAppSecurity::storeOTPWithSecret(rfcSecret(), "287082"));  // already set up
    // A second set-up must not touch the digests, or the codes already handed out would stop
    // working.
    EXPECT_EQ(digests(), expected);
}

TEST_F(AppSecurityStoreTest, SetUpWhoseSecretCannotBeStoredTakesTheDigestsBack) {
    ASSERT_TRUE(QMSAppSecurity::setMasterPassword(kPassword, std::nullopt));
    auto failing = std::make_shared<FailingAddStore>(QMSOTPSecretAccount);
    // The replacement store starts empty, so the verifier is carried over as a raw item. It has to
    // be read before setBackend(), while the old store still answers.
    security::KeychainItem verifier;
    verifier.service = QMSAppSecurityService;
    verifier.account = QMSMasterPasswordAccount;
    verifier.data = *QMSAppSecurity::dataForAccount(QMSMasterPasswordAccount);
    failing->add(verifier);
    Keychain::setBackend(failing);
    clock->setWallTime(59);
    EXPECT_FALSE(QMSAppSecurity::storeOTPWithSecret(rfcSecret(), "287082"));
    // A set-up writes two items. When the secret cannot be stored, neither may remain.
    EXPECT_FALSE(present(QMSOTPRecoveryAccount));
    EXPECT_FALSE(present(QMSOTPSecretAccount));
}

TEST_F(AppSecurityStoreTest, ARecoveryCodeWorksOnceAndComesBackLastWhenTheOperationFails) {
    auto codes = setUpOTP();
    clock->setWallTime(1000000);  // the set-up code is long stale
    bool used = false;
    EXPECT_TRUE(QMSAppSecurity::verifySecondFactorCodeUsedRecoveryCode(codes[0], &used));
    EXPECT_TRUE(used);
    // used is still true from the call before, so this also shows that a refusal resets it.
    EXPECT_FALSE(QMSAppSecurity::verifySecondFactorCodeUsedRecoveryCode(codes[0], &used));
    EXPECT_FALSE(used);

    bool verified = false;
    // The code is taken out before the operation runs and put back at the end when that returns
    // false. With code 0 spent, seven digests drop to six and return to seven, now in the order 2
    // to 7, then 1.
    EXPECT_FALSE(QMSAppSecurity::performWithSecondFactorCode(codes[1], &verified, [] { return false; }));
    // Tells a right code with a failed operation from a wrong code, as both return false.
    EXPECT_TRUE(verified);
    Data stored = digests();
    ASSERT_EQ(stored.size(), 7u * 32);
    EXPECT_EQ(Data(stored.end() - 32, stored.end()), *QMSAppSecurity::recoveryDigestForCode(codes[1]));
    EXPECT_EQ(Data(stored.begin(), stored.begin() + 32), *QMSAppSecurity::recoveryDigestForCode(codes[2]));
    // The returned code works again, and this time success uses it up, leaving six.
    EXPECT_TRUE(QMSAppSecurity::performWithSecondFactorCode(codes[1], &verified, [] { return true; }));
    EXPECT_FALSE(QMSAppSecurity::performWithSecondFactorCode(codes[1], &verified, [] { return true; }));
    EXPECT_FALSE(verified);

    // A one-time code consumes nothing, and a failed operation gives nothing back for it.
    clock->setWallTime(59);
    EXPECT_TRUE(QMSAppSecurity::verifySecondFactorCodeUsedRecoveryCode("287082", &used));
    EXPECT_FALSE(used);
    EXPECT_EQ(digests().size(), 6u * 32);
}

TEST_F(AppSecurityStoreTest, TheLastRecoveryCodeDeletesTheItemAndOneTimeCodesStayOn) {
    auto codes = setUpOTP();
    clock->setWallTime(1000000);
    for (const auto &code : codes) EXPECT_TRUE(QMSAppSecurity::verifySecondFactorCode(code)) << code;
    // The item is removed with its last digest, not kept empty. One-time codes depend on the
    // secret alone, so they stay on.
    EXPECT_EQ(QMSAppSecurity::statusForAccount(QMSOTPRecoveryAccount), security::errSecItemNotFound);
    EXPECT_TRUE(QMSAppSecurity::isOTPEnabled());
    EXPECT_TRUE(QMSAppSecurity::restoreRecoveryCode(codes[3]));  // a new list
    EXPECT_TRUE(QMSAppSecurity::restoreRecoveryCode(codes[3]));  // already there: no second copy
    EXPECT_EQ(digests(), *QMSAppSecurity::recoveryDigestForCode(codes[3]));
}

TEST_F(AppSecurityStoreTest, ResetAndDisableAcceptEitherKindOfCode) {
    auto codes = setUpOTP();
    EXPECT_FALSE(QMSAppSecurity::resetMasterPasswordOtpCode("seven77", "287082"));
    EXPECT_FALSE(QMSAppSecurity::resetMasterPasswordOtpCode("new password", "000000"));
    // The code is still good after the refused attempts: neither the short password nor the wrong
    // code used it up.
    EXPECT_TRUE(QMSAppSecurity::resetMasterPasswordOtpCode("new password", "287082"));
    EXPECT_TRUE(QMSAppSecurity::verifyMasterPassword("new password"));
    EXPECT_FALSE(QMSAppSecurity::verifyOTPCode(codes[0]));  // recovery codes are not one-time codes
    // The old password fails since the reset. The eight digests checked next show that a wrong
    // password does not cost the user a recovery code.
    EXPECT_FALSE(QMSAppSecurity::disableOTPWithPassword(kPassword, codes[0]));
    EXPECT_EQ(digests().size(), 8u * 32);
    clock->setWallTime(1000000);
    // 287082 is stale by now, so it is the recovery code that lets this through.
    EXPECT_TRUE(QMSAppSecurity::disableOTPWithPassword("new password", codes[0]));
    EXPECT_FALSE(QMSAppSecurity::isOTPEnabled());
    EXPECT_FALSE(present(QMSOTPRecoveryAccount));
    EXPECT_FALSE(QMSAppSecurity::resetMasterPasswordOtpCode("other password", codes[1]));  // needs one-time codes on
}

TEST_F(AppSecurityStoreTest, ItemsOfTheWrongLengthAreRefused) {
    auto codes = setUpOTP();
    Data verifier = *QMSAppSecurity::dataForAccount(QMSMasterPasswordAccount);
    // Leaves 47 bytes where salt and key need 48; the right password must then fail, not be
    // compared with a cut-off key.
    verifier.pop_back();
    put(QMSMasterPasswordAccount, verifier);
    EXPECT_FALSE(QMSAppSecurity::verifyMasterPassword(kPassword));

    Data stored = digests();
    // 255 bytes are no whole number of digests. Both the lookup and the give-back refuse the item
    // and leave it as it is, since appending would shift every later digest off its boundary.
    stored.pop_back();
    put(QMSOTPRecoveryAccount, stored);
    clock->setWallTime(1000000);
    EXPECT_FALSE(QMSAppSecurity::verifySecondFactorCode(codes[0]));
    EXPECT_FALSE(QMSAppSecurity::restoreRecoveryCode(codes[0]));
    EXPECT_EQ(digests(), stored);
}

TEST_F(AppSecurityStoreTest, NoSecretReachesTheLogOrAnyFile) {
    auto codes = setUpOTP();
    auto fake = std::make_shared<security::FakeAuthenticationBackend>();
    fake->setAvailable(security::AuthenticationPolicy::DeviceOwnerAuthenticationWithBiometrics, true);
    security::AuthenticationContext::setBackend(fake);
    clock->setWallTime(59);
    EXPECT_TRUE(QMSAppSecurity::setBiometricEnabled(true, kPassword, std::string("287082"), nullptr));
    security::AuthenticationContext::setBackend(nullptr);
    clock->setWallTime(1000000);
    // The fault is set inside the operation because using up the code also updates the item. Set
    // any earlier, it would stop that step and the give-back would never be tried.
    EXPECT_FALSE(QMSAppSecurity::performWithSecondFactorCode(codes[0], nullptr, [] {
        Keychain::failAlways(Keychain::Operation::Update, security::errSecIO);
        return false;
    }));  // the give-back fails and logs
    Keychain::clearFaults();
    // The form in which the secret is shown to the user; the raw text is searched for separately.
    std::string base32 = QMSAppSecurity::base32StringForOTPSecret(rfcSecret());
    std::string all;
    for (const auto &entry : QMSRecentLogEntries()) all += foundation::Value(entry).description() + "\n";
    if (auto file = QMSReadLogData()) all.append(file->begin(), file->end());
    // Settings, user defaults, the log and any temporary file all live under the test's home.
    std::error_code ec;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(tempHome().root(), ec)) {
        if (!entry.is_regular_file()) continue;
        all += testsupport::readFile(entry.path());
    }
    // The first group of the recovery code is included to catch a log line that shortens the code
    // instead of leaving it out.
    for (const std::string &secret : {std::string(kPassword), base32, std::string("12345678901234567890"),
                                      std::string("287082"), codes[0], codes[0].substr(0, 4)})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    // Proves that the failure was logged and that the log was collected; without it, the searches
    // above would also pass on empty text.
    EXPECT_NE(all.find("app_security operation=recovery_code_rollback result=error"), std::string::npos);
}

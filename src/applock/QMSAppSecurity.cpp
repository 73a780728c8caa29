/*
 * Keeps the app lock's secrets in the keychain and checks typed input against them: a salted
 * PBKDF2 verifier for the master password, a TOTP secret, and SHA-256 digests of recovery codes
 * that work once. The other factors depend on the master password: codes cannot be set up without
 * one, and removing it attempts to remove them too. Guarded changes run through
 * performWithSecondFactorCode, which checks the code, may spend a recovery code, runs the change
 * and puts the spent code back if the change fails. Small per-account helpers turn keychain
 * statuses into results, and callers that must tell "missing" from "unreadable" look at the status
 * itself.
 */
#include "applock/QMSAppSecurity.h"

#include <atomic>
#include <mutex>

#include "applock/QMSBase32.h"
#include "model/QMSLog.h"
#include "platform/crypto/Crypto.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Text.h"

using foundation::Data;
using namespace security;

namespace {

// The count is not stored with the verifier, so changing this number makes existing verifiers stop
// matching their passwords.
constexpr unsigned kIterations = 310000;
constexpr std::size_t kSaltLength = 16;
constexpr std::size_t kDerivedLength = 32;
// A stored verifier is the salt followed by the derived key, 16 + 32 = 48 bytes. Another size is
// refused when verifying.
constexpr std::size_t kVerifierLength = kSaltLength + kDerivedLength;
constexpr std::size_t kOTPSecretLength = 20;
constexpr std::size_t kDigestLength = 32;
constexpr std::size_t kRecoveryCodeCount = 8;
constexpr std::size_t kRecoveryCodeLength = 12;
constexpr std::size_t kMinimumPasswordLength = 8;

// Zero means no override, and iterations then falls back to kIterations.
std::atomic<unsigned> iterationOverride{0};

unsigned iterations() {
    unsigned n = iterationOverride.load();
    return n ? n : kIterations;
}

// The lock of the second-factor operation; recursive so the operation may verify again.
std::recursive_mutex &secondFactorLock() {
    static std::recursive_mutex lock;
    return lock;
}

// Wipes a secret held in a Data when it leaves scope.
struct Wipe {
    // Holds a reference, so it must be declared after the Data it wipes: it is then destroyed
    // first, while the bytes still exist.
    Data &data;
    ~Wipe() { crypto::cleanse(data); }
};

std::optional<Data> newVerifier(const std::string &password) {
    auto salt = crypto::randomBytes(kSaltLength);
    if (!salt) return std::nullopt;
    auto derived = QMSAppSecurity::derivedKeyForPassword(password, *salt);
    if (!derived) return std::nullopt;
    // Wipes the derived key here; the copy inside the returned verifier is the caller's to wipe.
    Wipe wipe{*derived};
    Data verifier = *salt;
    verifier.insert(verifier.end(), derived->begin(), derived->end());
    return verifier;
}

// The TOTP value of step counter under secret (6 digits).
std::uint32_t totpValue(const Data &secret, std::uint64_t counter) {
    std::uint8_t message[8];
    // Writes the counter with the highest byte first, as TOTP requires: counter 1 becomes seven
    // zero bytes and then 1.
    for (int i = 7; i >= 0; --i) {
        message[i] = static_cast<std::uint8_t>(counter & 0xff);
        counter >>= 8;
    }
    Data mac = crypto::hmacSHA1(secret, message);
    Wipe wipe{mac};
    // The low four bits of the last byte give an offset from 0 to 15. The four bytes read from
    // there end at index 18 at most, inside the 20-byte SHA-1 result.
    std::size_t offset = mac.back() & 15;
    std::uint32_t number = (std::uint32_t(mac[offset] & 0x7f) << 24) | (std::uint32_t(mac[offset + 1]) << 16) |
                           (std::uint32_t(mac[offset + 2]) << 8) | std::uint32_t(mac[offset + 3]);
    // Keeps the last six decimal digits: 1234567890 gives 567890. Leading zeros are lost, so
    // 12000042 gives 42, and codeValue likewise turns "000042" into 42.
    return number % 1000000;
}

// The numeric value of a code of exactly 6 ASCII digits.
std::optional<std::uint32_t> codeValue(const std::string &code) {
    if (code.size() != 6) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : code) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + std::uint32_t(c - '0');
    }
    return value;
}

// The upper-case base32 text of a recovery code without separators, or nothing.
std::optional<std::string> normalisedRecoveryCode(const std::string &code) {
    // Separators and case do not matter: "abcd-efgh-jkmn" becomes "ABCDEFGHJKMN". The result has
    // to match the text that storeOTPWithSecret hashed, which has no dashes.
    std::string text;
    for (char c : code) {
        if (c == '-' || c == ' ') continue;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!QMSIsBase32Character(c)) return std::nullopt;
        text.push_back(c);
        // Stops at the thirteenth character, so an overlong input is not copied in full.
        if (text.size() > kRecoveryCodeLength) return std::nullopt;
    }
    if (text.size() != kRecoveryCodeLength) return std::nullopt;
    return text;
}

// The stored digests when readable and a whole, non-empty number of records.
std::optional<Data> storedDigests() {
    auto digests = QMSAppSecurity::dataForAccount(QMSOTPRecoveryAccount);
    if (!digests || digests->empty() || digests->size() % kDigestLength != 0) return std::nullopt;
    return digests;
}

// Consumes the recovery code of digest; true when the shortened list was stored.
bool consumeRecoveryDigest(const Data &digest) {
    auto digests = storedDigests();
    if (!digests) return false;
    std::optional<std::size_t> match;
    // The loop goes on after a match, so its running time does not tell where the code stood in
    // the list.
    for (std::size_t at = 0; at < digests->size(); at += kDigestLength) {
        bool equal = crypto::constantTimeEquals(crypto::Bytes(digests->data() + at, kDigestLength), digest);
        if (equal && !match) match = at;
    }
    if (!match) return false;
    // Removes one whole record. For the third of eight, match is 64: bytes 64 to 95 go and 256
    // bytes become 224.
    digests->erase(digests->begin() + std::ptrdiff_t(*match), digests->begin() + std::ptrdiff_t(*match + kDigestLength));
    // An empty list is removed rather than stored, since storedDigests takes an empty one as
    // unreadable. In both cases a failed write returns false, so a code is not accepted unless its
    // use was recorded.
    if (digests->empty()) return QMSAppSecurity::removeAccount(QMSOTPRecoveryAccount);
    return QMSAppSecurity::setData(*digests, QMSOTPRecoveryAccount);
}

}  // namespace

KeychainQuery QMSAppSecurity::queryForAccount(const std::string &account) {
    KeychainQuery query;
    query.service = QMSAppSecurityService;
    query.account = account;
    return query;
}

// Same service and account as the ordinary query, but aimed at the data protection keychain, so
// the two name separate items.
KeychainQuery QMSAppSecurity::biometricQuery() {
    KeychainQuery query = queryForAccount(QMSBiometricUnlockAccount);
    query.dataProtection = true;
    return query;
}

bool QMSAppSecurity::removeBiometricAccount() {
    // Both removals run before the results are judged, so a failure of the first does not leave
    // the second item in place untried.
    OSStatus protectedStatus = Keychain::remove(biometricQuery());
    bool removedDefault = removeAccount(QMSBiometricUnlockAccount);
    return (protectedStatus == errSecSuccess || protectedStatus == errSecItemNotFound) && removedDefault;
}

OSStatus QMSAppSecurity::statusForAccount(const std::string &account) {
    return Keychain::copyMatching(queryForAccount(account)).status();
}

// Folds a missing item and an unreadable one into nothing; statusForAccount keeps them apart.
std::optional<Data> QMSAppSecurity::dataForAccount(const std::string &account) {
    auto item = Keychain::copyMatching(queryForAccount(account));
    if (!item) return std::nullopt;
    return item->data;
}

namespace {
// One value per thread, so a caller reads the status of its own last setData and not that of a
// write running elsewhere.
thread_local OSStatus tLastWriteStatus = errSecSuccess;
}

OSStatus QMSAppSecurity::lastWriteStatus() { return tLastWriteStatus; }

bool QMSAppSecurity::setData(const Data &data, const std::string &account) {
    // Updating first keeps an existing item and its access setting; the item is added with that
    // setting only when there was none. The recorded status is that of the last step that ran.
    OSStatus status = Keychain::update(queryForAccount(account), data);
    if (status == errSecItemNotFound) {
        KeychainItem item;
        item.service = QMSAppSecurityService;
        item.account = account;
        item.data = data;
        item.accessible = kSecAttrAccessibleWhenUnlockedThisDeviceOnly;
        status = Keychain::add(item);
    }
    tLastWriteStatus = status;
    return status == errSecSuccess;
}

// An item that is already gone counts as removed, so a cleanup that stopped halfway can be
// repeated.
bool QMSAppSecurity::removeAccount(const std::string &account) {
    OSStatus status = Keychain::remove(queryForAccount(account));
    return status == errSecSuccess || status == errSecItemNotFound;
}

void QMSAppSecurity::wipe(std::string &secret) {
    // The bytes are overwritten before clear, which by itself just resets the length. Other copies
    // of the string are not reached.
    crypto::cleanse({reinterpret_cast<std::uint8_t *>(secret.data()), secret.size()});
    secret.clear();
}

bool QMSAppSecurity::isLongEnoughMasterPassword(const std::string &password) {
    // Counts UTF-16 units, not characters: four emoji outside the basic plane make 8 and are long
    // enough.
    return foundation::text::utf16Length(password) >= kMinimumPasswordLength;
}

// A locked or failing keychain counts as having a password. setMasterPassword then asks for the
// current one instead of treating the app as new and removing the other factors.
bool QMSAppSecurity::hasMasterPassword() { return statusForAccount(QMSMasterPasswordAccount) != errSecItemNotFound; }

QMSAppSecurity::MasterPasswordState QMSAppSecurity::masterPasswordState() {
    switch (statusForAccount(QMSMasterPasswordAccount)) {
    case errSecSuccess: return MasterPasswordState::Set;
    case errSecItemNotFound: return MasterPasswordState::NotSet;
    default: return MasterPasswordState::Unavailable;
    }
}

std::optional<Data> QMSAppSecurity::derivedKeyForPassword(const std::string &password, const Data &salt) {
    // The salt must have its exact length and the password must be valid UTF-8; otherwise no key
    // is derived and verification fails.
    if (salt.size() != kSaltLength || !foundation::text::isValidUTF8(password)) return std::nullopt;
    auto derived = crypto::pbkdf2HMACSHA256(crypto::bytesOf(password), salt, iterations(), kDerivedLength);
    if (!derived) return std::nullopt;
    return std::move(derived.value());
}

bool QMSAppSecurity::verifyMasterPassword(const std::string &password) { return verifyMasterPassword(password, nullptr); }

bool QMSAppSecurity::verifyMasterPassword(const std::string &password, OSStatus *keychainStatus) {
    // Set before the empty check, so an empty password reports success together with false, which
    // the unlock panel treats as a wrong password and not as a keychain fault.
    if (keychainStatus) *keychainStatus = errSecSuccess;
    if (password.empty()) return false;
    auto item = Keychain::copyMatching(queryForAccount(QMSMasterPasswordAccount));
    if (keychainStatus) *keychainStatus = item.status();
    if (!item) return false;
    const Data *verifier = &item->data;
    if (verifier->size() != kVerifierLength) return false;
    Data salt(verifier->begin(), verifier->begin() + kSaltLength);
    auto derived = derivedKeyForPassword(password, salt);
    if (!derived) return false;
    Wipe wipe{*derived};
    // The comparison takes the same time wherever the first difference lies, so timing does not
    // show how much of the key matched.
    return crypto::constantTimeEquals(*derived, crypto::Bytes(verifier->data() + kSaltLength, kDerivedLength));
}

bool QMSAppSecurity::setMasterPassword(const std::string &password, const std::optional<std::string> &currentPassword) {
    if (!isLongEnoughMasterPassword(password)) return false;
    // With a password present the current one must match; a missing argument becomes an empty
    // string, which is refused. Without one, leftover factors are removed first, and a failure
    // there stops the change so that they do not carry over to the new password.
    if (hasMasterPassword()) {
        if (!verifyMasterPassword(currentPassword.value_or(std::string()))) return false;
    } else if (!removeBiometricAccount() || !removeAccount(QMSOTPRecoveryAccount) || !removeAccount(QMSOTPSecretAccount)) {
        return false;
    }
    return replaceMasterPasswordVerifier(password);
}

// Checks neither the old password nor the length of the new one; both callers do their checks
// before they come here.
bool QMSAppSecurity::replaceMasterPasswordVerifier(const std::string &password) {
    auto verifier = newVerifier(password);
    if (!verifier) return false;
    Wipe wipe{*verifier};
    return setData(*verifier, QMSMasterPasswordAccount);
}

// Through verified the caller can tell a refused code from an accepted one whose operation failed,
// as both return false.
bool QMSAppSecurity::performWithSecondFactorCode(const std::string &code, bool *verified,
                                                 const std::function<bool()> &operation) {
    // Held from the check to the rollback, so two operations on different threads cannot spend or
    // restore codes in between.
    std::lock_guard guard(secondFactorLock());
    if (verified) *verified = false;
    bool usedRecoveryCode = false;
    if (!verifySecondFactorCodeUsedRecoveryCode(code, &usedRecoveryCode)) return false;
    if (verified) *verified = true;
    if (operation()) return true;
    // Only a recovery code has to be put back, since checking a time code changes nothing stored.
    if (usedRecoveryCode && !restoreRecoveryCode(code)) QMS_LOG_ERROR("app_security operation=recovery_code_rollback result=error");
    return false;
}

bool QMSAppSecurity::resetMasterPasswordOtpCode(const std::string &password, const std::string &otpCode) {
    // Codes must be enabled because the second factor stands in for the forgotten password. A
    // recovery code is accepted too, and is spent if the new verifier is stored.
    if (!isLongEnoughMasterPassword(password) || !hasMasterPassword() || !isOTPEnabled()) return false;
    return performWithSecondFactorCode(otpCode, nullptr, [&] { return replaceMasterPasswordVerifier(password); });
}

bool QMSAppSecurity::removeMasterPassword(const std::string &password) {
    return verifyMasterPassword(password) && forceRemoveMasterPassword();
}

bool QMSAppSecurity::forceRemoveMasterPassword() {
    // The verifier goes first: if that fails, nothing else has been touched and the lock still
    // works as before. Once it is gone the password counts as removed, so later failures are
    // logged but do not change the result.
    if (!removeAccount(QMSMasterPasswordAccount)) return false;
    bool biometric = removeBiometricAccount();
    bool recovery = removeAccount(QMSOTPRecoveryAccount);
    bool secret = removeAccount(QMSOTPSecretAccount);
    if (!biometric || !recovery || !secret)
        QMS_LOG_WARN("app_security operation=remove_master_password phase=unlock_factor_cleanup result=error");
    return true;
}

// A secret that cannot be read counts as not enabled. canStoreOTPWithSecret asks for
// errSecItemNotFound instead, so it does not mistake a locked keychain for a free place.
bool QMSAppSecurity::isOTPEnabled() { return statusForAccount(QMSOTPSecretAccount) == errSecSuccess; }

std::optional<Data> QMSAppSecurity::newOTPSecret() {
    auto secret = crypto::randomBytes(kOTPSecretLength);
    if (!secret) return std::nullopt;
    return std::move(secret.value());
}

std::string QMSAppSecurity::base32StringForOTPSecret(const Data &secret) { return QMSBase32Encode(secret); }

bool QMSAppSecurity::verifyOTPCodeSecret(const std::string &code, const Data &secret) {
    auto value = codeValue(code);
    if (!value || secret.size() != kOTPSecretLength) return false;
    double now = foundation::wallTime();
    if (now < 0) return false;
    // Steps last 30 seconds. At time 95 the step is 3, and codes for 2, 3 and 4 are accepted,
    // which allows for a clock one step off and for slow typing.
    auto step = static_cast<std::uint64_t>(now / 30);
    for (std::uint64_t counter : {step - 1, step, step + 1})
        if (totpValue(secret, counter) == *value) return true;
    return false;
}

bool QMSAppSecurity::verifyOTPCode(const std::string &code) {
    // Malformed input, recovery codes included, is refused before the keychain is read.
    if (!codeValue(code)) return false;
    auto secret = dataForAccount(QMSOTPSecretAccount);
    if (!secret) return false;
    Wipe wipe{*secret};
    return verifyOTPCodeSecret(code, *secret);
}

std::optional<Data> QMSAppSecurity::recoveryDigestForCode(const std::string &code) {
    auto text = normalisedRecoveryCode(code);
    if (!text) return std::nullopt;
    return crypto::sha256(crypto::bytesOf(*text));
}

bool QMSAppSecurity::verifySecondFactorCodeUsedRecoveryCode(const std::string &code, bool *usedRecoveryCode) {
    if (usedRecoveryCode) *usedRecoveryCode = false;
    // The time code is tried first. The two forms cannot be confused, as one has 6 digits and the
    // other 12 characters. Success by the second way has already removed the code from the stored
    // list.
    if (verifyOTPCode(code)) return true;
    auto digest = recoveryDigestForCode(code);
    if (!digest || !consumeRecoveryDigest(*digest)) return false;
    if (usedRecoveryCode) *usedRecoveryCode = true;
    return true;
}

bool QMSAppSecurity::restoreRecoveryCode(const std::string &code) {
    auto digest = recoveryDigestForCode(code);
    if (!digest) return false;
    auto item = Keychain::copyMatching(queryForAccount(QMSOTPRecoveryAccount));
    Data digests;
    // A missing item is normal here: spending the last code removes the account, and the list then
    // starts again from empty. Another failure stops the restore, so an unreadable list is not
    // overwritten.
    if (item.ok()) {
        digests = item->data;
        if (digests.size() % kDigestLength != 0) return false;
    } else if (item.status() != errSecItemNotFound) {
        return false;
    }
    // A digest already in the list counts as restored, so no duplicate arises that would let one
    // code be used twice.
    for (std::size_t at = 0; at < digests.size(); at += kDigestLength)
        if (std::equal(digest->begin(), digest->end(), digests.begin() + std::ptrdiff_t(at))) return true;
    digests.insert(digests.end(), digest->begin(), digest->end());
    return setData(digests, QMSOTPRecoveryAccount);
}

bool QMSAppSecurity::canStoreOTPWithSecret(const Data &secret, const std::string &code) {
    // The code must come from the new secret, which shows that the user's authenticator holds it
    // before it is needed to get in.
    return hasMasterPassword() && statusForAccount(QMSOTPSecretAccount) == errSecItemNotFound &&
           verifyOTPCodeSecret(code, secret);
}

std::optional<std::vector<std::string>> QMSAppSecurity::storeOTPWithSecret(const Data &secret, const std::string &code) {
    if (!canStoreOTPWithSecret(secret, code)) return std::nullopt;
    std::vector<std::string> codes;
    Data digests;
    for (std::size_t i = 0; i < kRecoveryCodeCount; ++i) {
        auto bytes = crypto::randomBytes(8);
        if (!bytes) return std::nullopt;
        // Eight bytes are 64 bits, or 13 base32 characters at 5 bits each; the cut keeps 12 full
        // ones, 60 random bits.
        std::string text = QMSBase32Encode(*bytes).substr(0, kRecoveryCodeLength);
        Data digest = crypto::sha256(crypto::bytesOf(text));
        digests.insert(digests.end(), digest.begin(), digest.end());
        // The dashes are for reading and are added after hashing. The plain codes exist just in
        // this return value, since the keychain gets their digests.
        codes.push_back(text.substr(0, 4) + "-" + text.substr(4, 4) + "-" + text.substr(8, 4));
    }
    // The recovery list is written before the secret, because the stored secret is what makes
    // isOTPEnabled true. If the second write fails, the list is removed again and codes stay off.
    if (!setData(digests, QMSOTPRecoveryAccount)) return std::nullopt;
    if (!setData(secret, QMSOTPSecretAccount)) {
        removeAccount(QMSOTPRecoveryAccount);
        return std::nullopt;
    }
    return codes;
}

std::optional<std::vector<std::string>> QMSAppSecurity::enableOTPWithSecretCodePassword(const Data &secret, const std::string &code,
                                                                            const std::string &password) {
    if (!verifyMasterPassword(password)) return std::nullopt;
    return storeOTPWithSecret(secret, code);
}

bool QMSAppSecurity::disableOTPWithPassword(const std::string &password, const std::string &code) {
    if (!verifyMasterPassword(password) || !isOTPEnabled()) return false;
    return performWithSecondFactorCode(code, nullptr, [] {
        // The secret goes last: if the recovery list cannot be removed, codes remain enabled and
        // false is returned.
        return removeAccount(QMSOTPRecoveryAccount) && removeAccount(QMSOTPSecretAccount);
    });
}

// Success may spend a recovery code, and with nullptr the caller does not learn of it.
bool QMSAppSecurity::verifySecondFactorCode(const std::string &code) {
    return verifySecondFactorCodeUsedRecoveryCode(code, nullptr);
}

// Passing 0 returns to kIterations. A verifier made under one count does not match under another.
void QMSAppSecurity::setIterationsForTesting(unsigned n) { iterationOverride = n; }

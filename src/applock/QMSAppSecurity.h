#pragma once
// Every secret of the app lock: the master-password verifier, the one-time-code (TOTP) secret
// with its recovery codes, and the Touch ID item. Nothing is kept in memory: each operation reads
// or writes the keychain items directly, so a change made by one caller is seen by the next.
// Class-level operations only; each runs on the calling thread and blocks it for its keychain
// calls and the PBKDF2 derivation (310000 iterations per master-password check).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/security/AuthenticationContext.h"
#include "platform/security/Keychain.h"

inline constexpr const char *QMSAppSecurityErrorDomain = "QMSAppSecurityErrorDomain";
inline constexpr const char *QMSAppSecurityService = "net.quillmoor.Tallowgate.app-security";
inline constexpr const char *QMSMasterPasswordAccount = "master-password-v1";
inline constexpr const char *QMSOTPSecretAccount = "otp-secret-v1";
inline constexpr const char *QMSOTPRecoveryAccount = "otp-recovery-v1";
inline constexpr const char *QMSBiometricUnlockAccount = "biometric-unlock-v1";

// Codes of QMSAppSecurityErrorDomain.
inline constexpr long QMSAppSecurityErrorRejected = 1;        // a password or code missing or wrong
inline constexpr long QMSAppSecurityErrorBiometrics = 2;      // Touch ID not available or not set up
inline constexpr long QMSAppSecurityErrorStoreFailed = 3;     // a checked one-time-code set-up not stored

// Posted on the main thread after a factor was set, changed or removed (the app lock re-reads its
// state), and to ask the app lock to lock now.
inline constexpr const char *QMSAppSecurityDidChangeNotification = "QMSAppSecurityDidChangeNotification";
inline constexpr const char *QMSAppSecurityLockRequestedNotification = "QMSAppSecurityLockRequestedNotification";

class QMSAppSecurity {
public:
    using Completion = std::function<void(bool success, std::optional<foundation::Error> error)>;
    using CodesCompletion =
        std::function<void(std::optional<std::vector<std::string>> codes, std::optional<foundation::Error> error)>;

    QMSAppSecurity() = delete;

    static security::KeychainQuery queryForAccount(const std::string &account);
    // The Touch ID item's query in the data-protection keychain.
    static security::KeychainQuery biometricQuery();
    // Deletes the Touch ID item in both keychains; true when each deletion worked or found none.
    static bool removeBiometricAccount();
    // The keychain status of an existence lookup: 0 present, -25300 absent, else an error.
    static security::OSStatus statusForAccount(const std::string &account);
    // The item's bytes, or nothing on any failure.
    static std::optional<foundation::Data> dataForAccount(const std::string &account);
    // Updates the item's value; adds it (when unlocked, this device only) when none exists.
    static bool setData(const foundation::Data &data, const std::string &account);
    // The status of the last keychain write setData made on this thread.
    static security::OSStatus lastWriteStatus();
    // Deletes the item; true when it was deleted or did not exist.
    static bool removeAccount(const std::string &account);

    // Overwrites a secret text (a typed password) where it lies, then empties it.
    static void wipe(std::string &secret);
    // Whether password is long enough to become the master password: 8 characters (UTF-16 units).
    static bool isLongEnoughMasterPassword(const std::string &password);
    // True unless the verifier lookup reports not found: a keychain error counts as set, so
    // that a keychain that cannot be read never unlocks the application.
    static bool hasMasterPassword();
    // What the verifier lookup tells about the master password: set only when its item was read,
    // not set when the keychain reports it absent, unavailable on any other answer (a locked,
    // refused or silent keychain). What the security settings show.
    enum class MasterPasswordState { Set, NotSet, Unavailable };
    static MasterPasswordState masterPasswordState();
    // 32 PBKDF2-HMAC-SHA256 bytes; nothing when the salt is not 16 bytes or derivation fails.
    static std::optional<foundation::Data> derivedKeyForPassword(const std::string &password,
                                                                 const foundation::Data &salt);
    static bool verifyMasterPassword(const std::string &password);
    // The same; keychainStatus, when given, gets the status of the verifier's lookup (any status
    // other than errSecSuccess and errSecItemNotFound: the keychain could not be read).
    static bool verifyMasterPassword(const std::string &password, security::OSStatus *keychainStatus);
    // Sets a first master password (clearing stale factors first) or changes it, which needs
    // the current one (nothing counts as an empty text).
    static bool setMasterPassword(const std::string &password,
                                  const std::optional<std::string> &currentPassword);
    // Writes a fresh verifier with a new salt.
    static bool replaceMasterPasswordVerifier(const std::string &password);
    // Checks code (a one-time code, or a recovery code it then consumes) and runs operation under
    // the process-wide lock; a consumed recovery code is given back when operation fails.
    // verified tells whether the code was accepted.
    static bool performWithSecondFactorCode(const std::string &code, bool *verified,
                                            const std::function<bool()> &operation);
    static bool resetMasterPasswordOtpCode(const std::string &password, const std::string &otpCode);
    // Replaces the master password after a Touch ID check that reads the Touch ID item; the
    // completion comes on the main queue, or at once when a precondition fails.
    static void resetMasterPasswordWithBiometricsReason(const std::string &password, const std::string &reason,
                                                        Completion completion);
    static bool removeMasterPassword(const std::string &password);
    // Deletes the verifier, then (only when that worked) every other factor.
    static bool forceRemoveMasterPassword();

    static bool isOTPEnabled();
    // 20 random bytes, or nothing when the random source fails.
    static std::optional<foundation::Data> newOTPSecret();
    static std::string base32StringForOTPSecret(const foundation::Data &secret);
    // A 6-digit code of the steps T-1, T or T+1 (30 s steps) under a 20-byte secret.
    static bool verifyOTPCodeSecret(const std::string &code, const foundation::Data &secret);
    static bool verifyOTPCode(const std::string &code);
    // The SHA-256 of a well-formed recovery code (any case, hyphens and spaces ignored).
    static std::optional<foundation::Data> recoveryDigestForCode(const std::string &code);
    // A one-time code, or a recovery code, which is consumed; usedRecoveryCode says which.
    static bool verifySecondFactorCodeUsedRecoveryCode(const std::string &code, bool *usedRecoveryCode);
    static bool verifySecondFactorCode(const std::string &code);
    // Gives a consumed recovery code back, at the end of the list.
    static bool restoreRecoveryCode(const std::string &code);
    // Stores a new set-up confirmed by code; the 8 recovery codes in display form, or nothing.
    static std::optional<std::vector<std::string>> storeOTPWithSecret(const foundation::Data &secret,
                                                                      const std::string &code);
    static std::optional<std::vector<std::string>> enableOTPWithSecretCodePassword(const foundation::Data &secret,
                                                                       const std::string &code,
                                                                       const std::string &password);
    // The set-up with a Touch ID check in place of the master password.
    static void enableOTPWithSecretCodeWithBiometricsReason(const foundation::Data &secret, const std::string &code,
                                                            const std::string &reason, CodesCompletion completion);
    static bool disableOTPWithPassword(const std::string &password, const std::string &code);

    // Whether the biometric policy can be evaluated now (never on Linux).
    static bool isBiometricAvailable();
    // A plain Touch ID check that reads no item.
    static void authenticateDeviceBiometricsWithReason(const std::string &reason, Completion completion);
    // Whether a Touch ID item exists in either keychain; never prompts.
    static bool isBiometricEnabled();
    // Writes or deletes the Touch ID item after the master password (and, while one-time codes are
    // on, a one-time or recovery code) checks.
    static bool setBiometricEnabled(bool enabled, const std::string &password, const std::optional<std::string> &otpCode,
                                    foundation::Error *error);
    // Touch ID check that reads the Touch ID item with the evaluated context (one prompt). Answers
    // the context under evaluation, which the caller may invalidate to cancel, or nullptr when the
    // completion has already been called.
    static std::shared_ptr<security::AuthenticationContext> authenticateBiometricallyWithReason(const std::string &reason,
                                                                                               Completion completion);

    // Test support: PBKDF2 iterations of new and checked verifiers (0 restores 310000).
    static void setIterationsForTesting(unsigned iterations);

private:
    // Whether a one-time-code set-up may be stored: a master password, no secret (exactly not
    // found) and a code valid for the new secret.
    static bool canStoreOTPWithSecret(const foundation::Data &secret, const std::string &code);
};

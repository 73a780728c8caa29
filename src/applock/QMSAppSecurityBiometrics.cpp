// The Touch ID operations of the store: the item bound to the enrolled biometric set, and the
// checks that read it with the context that just passed.

#include "applock/QMSAppSecurity.h"

#include "platform/crypto/Crypto.h"
#include "platform/foundation/Dispatch.h"
#include "platform/security/PeerIdentity.h"

using foundation::Data;
using foundation::Error;
using namespace security;

namespace {

// The length is all that a read checks. The random value itself is compared with nothing, because
// what counts is that the keychain released it.
constexpr std::size_t kBiometricItemLength = 32;
constexpr auto kBiometrics = AuthenticationPolicy::DeviceOwnerAuthenticationWithBiometrics;

Error storeError(long code) { return Error(QMSAppSecurityErrorDomain, code); }
Error statusError(OSStatus status) { return Error(kOSStatusErrorDomain, status); }

// Queues the completion instead of calling it directly, since replies and keychain reads may end
// on other threads. The block owns its captures, so nothing in it refers to the caller's frame.
void onMain(QMSAppSecurity::Completion completion, bool success, std::optional<Error> error) {
    foundation::DispatchQueue::main().async(
        [completion = std::move(completion), success, error = std::move(error)] { completion(success, error); });
}

// The Touch ID item read with context: the data-protection keychain first, then the default one.
std::optional<Error> readBiometricItem(const std::shared_ptr<AuthenticationContext> &context) {
    KeychainQuery fallback = QMSAppSecurity::queryForAccount(QMSBiometricUnlockAccount);
    for (KeychainQuery query : {QMSAppSecurity::biometricQuery(), fallback}) {
        query.authenticationContext = context;
        auto item = Keychain::copyMatching(query);
        // Only "not found" moves on to the second keychain. Any other failure ends the search, so
        // a refused read is reported as it is and not hidden by the next lookup.
        if (item.status() == errSecItemNotFound) continue;
        if (!item) return statusError(item.status());
        Data data = item->data;
        std::size_t length = data.size();
        crypto::cleanse(data);
        // A wrong length gives an error whose code is 0, so callers must test whether an error is
        // present, not whether its code is nonzero.
        if (length != kBiometricItemLength) return statusError(0);
        return std::nullopt;
    }
    return statusError(errSecItemNotFound);
}

// Writes a new Touch ID item (or deletes it); the error of the failing step.
bool changeBiometricItem(bool enabled, Error *error) {
    if (!enabled) {
        if (QMSAppSecurity::removeBiometricAccount()) return true;
        *error = statusError(errSecAuthFailed);
        return false;
    }
    // The random bytes are drawn before anything is deleted, so a failing random source leaves an
    // existing item in place.
    auto bytes = crypto::randomBytes(kBiometricItemLength);
    if (!bytes) {
        *error = statusError(OSStatus(bytes.error().code));
        return false;
    }
    KeychainItem item;
    item.service = QMSAppSecurityService;
    item.account = QMSBiometricUnlockAccount;
    item.data = std::move(bytes.value());
    item.dataProtection = true;
    item.accessible = kSecAttrAccessibleWhenUnlockedThisDeviceOnly;
    // Ties the item to the fingerprints enrolled now: after a finger is added or removed the
    // keychain no longer releases it, and Touch ID has to be enabled again.
    item.accessControlFlags = kSecAccessControlBiometryCurrentSet;
    bool ok = false;
    // The old item must go first, because adding beside an existing one would fail as a duplicate.
    // If the add then fails, no Touch ID item is left.
    if (!QMSAppSecurity::removeBiometricAccount()) {
        *error = statusError(errSecAuthFailed);
    } else if (OSStatus status = Keychain::add(item); status != errSecSuccess) {
        *error = statusError(status);
    } else {
        ok = true;
    }
    // Reached on success and on both failures, so the local bytes are overwritten on each path
    // that filled the item.
    crypto::cleanse(item.data);
    return ok;
}

}  // namespace

bool QMSAppSecurity::isBiometricAvailable() { return AuthenticationContext::make()->canEvaluatePolicy(kBiometrics); }

void QMSAppSecurity::authenticateDeviceBiometricsWithReason(const std::string &reason, Completion completion) {
    auto context = AuthenticationContext::make();
    Error error;
    // A failed availability check calls the completion at once on the calling thread. A started
    // check answers later through the main queue, so callers must cope with both.
    if (!context->canEvaluatePolicy(kBiometrics, &error)) {
        completion(false, error);
        return;
    }
    context->setLocalizedFallbackTitle("");
    context->evaluatePolicy(kBiometrics, reason, [context, completion](bool ok, std::optional<Error> failure) {
        onMain(completion, ok, ok ? std::nullopt : failure);
    });
}

bool QMSAppSecurity::isBiometricEnabled() {
    KeychainQuery fallback = queryForAccount(QMSBiometricUnlockAccount);
    for (KeychainQuery query : {biometricQuery(), fallback}) {
        query.authenticationContext = AuthenticationContext::make();
        // Without this the lookup could show a Touch ID prompt merely to learn whether the item
        // exists.
        query.authenticationContext->setInteractionNotAllowed(true);
        OSStatus status = Keychain::copyMatching(query).status();
        // The last two statuses mean that an item was found but needs a user check to be read,
        // which is enough to count as enabled.
        if (status == errSecSuccess || status == errSecInteractionNotAllowed || status == errSecAuthFailed) return true;
    }
    return false;
}

std::shared_ptr<AuthenticationContext> QMSAppSecurity::authenticateBiometricallyWithReason(const std::string &reason,
                                                                                          Completion completion) {
    // Both conditions are looked up before any prompt. Here and in the next check the completion
    // runs before nullptr is returned, so a caller must not expect to hold the context by then.
    if (!hasMasterPassword() || !isBiometricEnabled()) {
        completion(false, storeError(QMSAppSecurityErrorBiometrics));
        return nullptr;
    }
    auto context = AuthenticationContext::make();
    Error error;
    if (!context->canEvaluatePolicy(kBiometrics, &error)) {
        completion(false, error);
        return nullptr;
    }
    context->setLocalizedFallbackTitle("");
    // The reply keeps the context alive until it has been read with, whether or not the caller
    // keeps it; the reply is dropped once called, which ends that hold.
    context->evaluatePolicy(kBiometrics, reason, [context, completion](bool ok, std::optional<Error> failure) {
        if (!ok) {
            onMain(completion, false, failure);
            return;
        }
        // The keychain read blocks, so it runs on a background queue. A passed Touch ID check
        // alone is not success: the item must also be readable with that same context.
        foundation::DispatchQueue::global(foundation::QoS::UserInitiated).async([context, completion] {
            auto readError = readBiometricItem(context);
            onMain(completion, !readError, readError);
        });
    });
    return context;
}

void QMSAppSecurity::resetMasterPasswordWithBiometricsReason(const std::string &password, const std::string &reason,
                                                             Completion completion) {
    // Refuses a short password, or a missing master password, before the user is asked for a
    // finger.
    if (!isLongEnoughMasterPassword(password) || !hasMasterPassword()) {
        completion(false, storeError(QMSAppSecurityErrorRejected));
        return;
    }
    // The closure takes its own copy of the password because the reply comes after this function
    // has returned; it is mutable so that wipe can overwrite that copy. The verifier is replaced
    // only once the item has been read.
    authenticateBiometricallyWithReason(reason, [password = std::string(password), completion](bool ok, std::optional<Error> error) mutable {
        if (!ok) {
            completion(false, error);
        } else if (replaceMasterPasswordVerifier(password)) {
            completion(true, std::nullopt);
        } else {
            completion(false, statusError(errSecAuthFailed));
        }
        wipe(password);
    });
}

void QMSAppSecurity::enableOTPWithSecretCodeWithBiometricsReason(const Data &secret, const std::string &code,
                                                                 const std::string &reason, CodesCompletion completion) {
    // Checked before the prompt, so a wrong code or an already stored secret never costs a Touch
    // ID check. This path reads no Touch ID item, so it works while Touch ID unlock is off.
    if (!canStoreOTPWithSecret(secret, code)) {
        completion(std::nullopt, storeError(QMSAppSecurityErrorRejected));
        return;
    }
    authenticateDeviceBiometricsWithReason(reason, [secret = Data(secret), code, completion](bool ok, std::optional<Error> error) mutable {
        if (!ok) {
            completion(std::nullopt, error);
        } else if (auto codes = storeOTPWithSecret(secret, code)) {
            completion(std::move(codes), std::nullopt);
        } else {
            completion(std::nullopt, storeError(QMSAppSecurityErrorStoreFailed));
        }
        crypto::cleanse(secret);
    });
}

bool QMSAppSecurity::setBiometricEnabled(bool enabled, const std::string &password,
                                         const std::optional<std::string> &otpCode, Error *error) {
    Error failure;
    bool ok = [&] {
        if (!hasMasterPassword() || !verifyMasterPassword(password)) {
            failure = storeError(QMSAppSecurityErrorRejected);
            return false;
        }
        // Only a clear "not found" means that one-time codes are off. Any other error stops the
        // change, or an unreadable keychain would let it through without the second factor.
        OSStatus otpStatus = statusForAccount(QMSOTPSecretAccount);
        if (otpStatus != errSecSuccess && otpStatus != errSecItemNotFound) {
            failure = statusError(otpStatus);
            return false;
        }
        // Needed only for enabling, so the item can still be deleted on a Mac where Touch ID is
        // unavailable. It comes before the code check, so no recovery code is consumed for a
        // set-up that cannot work.
        if (enabled && !isBiometricAvailable()) {
            failure = storeError(QMSAppSecurityErrorBiometrics);
            return false;
        }
        if (otpStatus != errSecSuccess) return changeBiometricItem(enabled, &failure);
        bool verified = false;
        // The item is changed inside the operation, so a recovery code is given back when the
        // keychain write fails. A missing code is passed on as empty text.
        bool changed = performWithSecondFactorCode(otpCode.value_or(std::string()), &verified,
                                                   [&] { return changeBiometricItem(enabled, &failure); });
        // A rejected code gets its own error; after an accepted one, failure keeps what
        // changeBiometricItem reported.
        if (!verified) failure = storeError(QMSAppSecurityErrorRejected);
        return changed;
    }();
    if (!ok && error) *error = failure;
    return ok;
}

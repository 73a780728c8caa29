#pragma once
// The credential half of the settings backup: every saved password that belongs to the backed-up
// settings (connection secrets, the management-server password, proxy passwords, the WebDAV
// password) gathered into one payload, encrypted with a key derived from the backup password and
// authenticated with an HMAC; on restore authenticated, decrypted and written back to the
// keychain, with a snapshot of what it overwrites so a failed restore can be undone.
//
// Class-level operations of the backup service (QMSBackupService derives from this class, so
// every operation is also QMSBackupService::name). No state; main thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/Crypto.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

class QMSAppConfig;
class QMSConnections;

// Error domain of every backup failure.
inline constexpr const char *QMSBackupErrorDomain = "com.tallowgate.backup";

// The "encryptedCredentials" object of a backup document.
namespace EncryptedCredentialsKey {
inline constexpr const char *algorithm = "algorithm";
inline constexpr const char *iterations = "iterations";
inline constexpr const char *salt = "salt";
inline constexpr const char *iv = "iv";
inline constexpr const char *ciphertext = "ciphertext";
inline constexpr const char *mac = "mac";
}  // namespace EncryptedCredentialsKey
inline constexpr const char *QMSBackupCredentialAlgorithm = "PBKDF2-HMAC-SHA256+AES-256-CBC+HMAC-SHA256";
inline constexpr unsigned QMSBackupKeyDerivationIterations = 210000;

// BackupCredentialPayload, a JSON object: "connectionPasswords" (entries {"uuid", "ssh",
// "httpProxy", "vnc"}), "managedPassword", "proxyPasswords" (entries {"id", "password"}) and
// "webDAVPassword".
namespace BackupCredentialKey {
inline constexpr const char *connectionPasswords = "connectionPasswords";
inline constexpr const char *managedPassword = "managedPassword";
inline constexpr const char *proxyPasswords = "proxyPasswords";
inline constexpr const char *webDAVPassword = "webDAVPassword";
inline constexpr const char *uuid = "uuid";
inline constexpr const char *id = "id";
inline constexpr const char *password = "password";
}  // namespace BackupCredentialKey

// What one keychain value held before a payload restore overwrote it.
struct BackupCredentialRecord {
    enum class Type { Connection, Managed, Proxy, WebDAV };
    Type type = Type::Connection;
    std::string id;       // connection UUID, management item name or proxy id
    std::string kind;     // Connection: "ssh", "httpProxy" or "vnc"
    std::string account;  // Managed: the item's account
    std::optional<std::string> previous;  // nullopt: there was no item
    bool operator==(const BackupCredentialRecord &) const = default;
};
// In the order the records were taken; undone in reverse.
using BackupCredentialSnapshot = std::vector<BackupCredentialRecord>;

class QMSBackupCredentials {
public:
    QMSBackupCredentials() = delete;

    // An error of the backup domain whose localized description is description.
    static foundation::Error errorWithCode(long code, const std::string &description);
    // Whether value survives a JSON round trip as the same value: null, booleans, finite numbers,
    // UTF-8 strings, arrays and dictionaries only (no data, no dates: the writer would turn them
    // into text or numbers).
    static bool isValidJSONContent(const foundation::Value &value);
    // A whole number held as an integer or an integral real (booleans and texts are not), else nothing.
    static std::optional<std::int64_t> wholeNumber(const foundation::Value &value);
    // The document's "version" when it is a whole number, else nothing.
    static std::optional<long> documentVersion(const foundation::Dictionary &document);

    // length bytes of the secure random source, or error 30.
    static foundation::Expected<foundation::Data> randomDataOfLength(std::size_t length);
    // The 64 bytes of key material (AES key, then HMAC key) for password and salt; error 31 for an
    // empty password, 32 when the derivation fails.
    static foundation::Expected<foundation::Data> derivedKeyForPassword(std::string_view password,
                                                                       const foundation::Data &salt);

    // The saved passwords of the tree's records, the management server, the authenticated proxies
    // of proxyConfiguration and the WebDAV folder.
    static foundation::Dictionary credentialPayloadForConnections(const QMSConnections &connections,
                                                                  const QMSAppConfig &appConfig,
                                                                  const foundation::Dictionary &proxyConfiguration);
    // The "encryptedCredentials" object for them under password.
    static foundation::Expected<foundation::Dictionary> encryptedCredentialsForConnections(
        const QMSConnections &connections, const QMSAppConfig &appConfig,
        const foundation::Dictionary &proxyConfiguration, std::string_view password);

    // The payload of a validated document: empty for version 1 (no password needed); otherwise
    // checked (34, 35), authenticated before anything is decrypted (36), decrypted (37) and
    // validated (38, 39). A missing password counts as empty (31).
    static foundation::Expected<foundation::Dictionary> decryptedCredentialsFromDocument(
        const foundation::Dictionary &document, const std::optional<std::string> &password);
    // The payload in decrypted JSON text, validated against the document it came from (its
    // version and its proxy configuration's ids): 38 when it is no object with a
    // "connectionPasswords" array, 39 for any other breach.
    static foundation::Expected<foundation::Dictionary> validatedCredentialPayload(std::string_view json,
                                                                                   const foundation::Dictionary &document);

    // What the keychain holds now for every value restoring payload would write, under the names
    // of appConfig (the settings being restored).
    static BackupCredentialSnapshot credentialSnapshotForPayload(const foundation::Dictionary &payload,
                                                                 const QMSAppConfig &appConfig);
    // Puts every value of the snapshot back (latest first); failures are not reported.
    static void restoreCredentialSnapshot(const BackupCredentialSnapshot &snapshot);
    // Stores the payload in the keychain, stopping at the first failure (39 to 43); what was
    // stored before it stays stored for the caller to undo with the snapshot.
    static foundation::Expected<void> restoreCredentialPayload(const foundation::Dictionary &payload,
                                                               const QMSAppConfig &appConfig);

    // Test support: the derivation runs this many PBKDF2 rounds instead of 210000 (0 restores
    // it). Documents still state 210000, so they only open in the same test.
    static void setKeyDerivationIterationsForTesting(unsigned iterations);
    // Test support: replaces the secure random source; nullptr restores it.
    static void setRandomSourceForTesting(std::function<foundation::Expected<foundation::Data>(std::size_t)> source);
};

/*
 * Moves saved passwords between the keychain and the encrypted part of a backup document. Going
 * out, the gathered payload becomes JSON text, is encrypted under a key derived from the password
 * and a fresh salt, and gets a MAC over salt, IV and ciphertext. Coming back, the format and sizes
 * are checked first, then the MAC, and only then is the text decrypted, parsed and validated
 * against its document. A caller that wants to be able to undo takes the snapshot before restoring
 * the payload, with the same payload and settings for both. The only state shared between calls is
 * the pair of test overrides.
 */
#include "preferences/QMSBackupCredentials.h"

#include <atomic>
#include <cmath>
#include <set>

#include "model/QMSAppConfig.h"
#include "model/QMSConnections.h"
#include "model/QMSKeychain.h"
#include "model/QMSLocalization.h"
#include "platform/foundation/Identifiers.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/Text.h"
#include "proxyconfig/QMSProxyConfiguration.h"

using foundation::Array;
using foundation::Data;
using foundation::Dictionary;
using foundation::Error;
using foundation::Expected;
using foundation::Value;
namespace CredentialKey = BackupCredentialKey;

namespace {

// The salt and IV lengths are used when drawing random bytes and demanded again when reading, so
// changing either makes existing backups fail with error 35.
constexpr std::size_t kSaltLength = 16;
constexpr std::size_t kIVLength = 16;
// Two 32-byte keys back to back. aesKey and macKey cut at the fixed offset 32, so this length and
// those two functions have to change together.
constexpr std::size_t kKeyMaterialLength = 64;
// The output size of HMAC-SHA256.
constexpr std::size_t kMACLength = 32;

constexpr const char *kCredentialsInvalid = "The encrypted credentials are invalid.";
// Serves both a MAC mismatch (36) and a failed decryption (37). A wrong password derives a wrong
// MAC key, so it cannot be told apart from an altered file.
constexpr const char *kPasswordIncorrect = "The backup password is incorrect or the file has been modified.";
constexpr const char *kKeychainRestoreFailed = "Some passwords could not be restored to Keychain.";

// Settings whose values name the management server's keychain item. The payload carries the
// password alone, so a restore finds the item name and account through these.
constexpr const char *kManagedItemNameKey = "managedConnectionKeyChainName";
constexpr const char *kManagedAccountKey = "managedConnectionAccount";

// The connection secret kinds, in the order they are gathered and stored.
constexpr const char *kSecretKinds[] = {ConnectionSecretKind::ssh, ConnectionSecretKind::httpProxy,
                                        ConnectionSecretKind::vnc};

// Zero means no override, and derivedKeyForPassword then uses the regular round count.
std::atomic<unsigned> iterationOverride{0};
// A function-local static is constructed on first call, so it does not depend on the
// initialization order of other globals. Unlike the round override it is not atomic, so it must be
// set while nothing draws random bytes.
std::function<Expected<Data>(std::size_t)> &randomSourceOverride() {
    static std::function<Expected<Data>(std::size_t)> source;
    return source;
}

// Several checks share this text; the code is what tells them apart.
Error invalidCredentials(long code) {
    return QMSBackupCredentials::errorWithCode(code, QMSLocalizedString(kCredentialsInvalid));
}
Error keychainRestoreFailed(long code) {
    return QMSBackupCredentials::errorWithCode(code, QMSLocalizedString(kKeychainRestoreFailed));
}

// A missing member and one of another type both give null, so one test covers both. The pointer
// refers into object and must not outlive it.
const std::string *stringMember(const Dictionary &object, std::string_view key) {
    const Value *value = object.find(key);
    return value ? value->asString() : nullptr;
}

// The bytes of a strict Base64 member (padded, no white space); empty when it is no string or
// does not decode.
Data decodedMember(const Dictionary &object, const char *key) {
    // Folding every failure into empty bytes lets the caller detect a missing, mistyped or
    // undecodable member with its length check alone.
    const std::string *text = stringMember(object, key);
    return text ? foundation::base64Decode(*text).value_or(Data{}) : Data{};
}

std::string settingText(const QMSAppConfig &appConfig, const char *key) {
    return appConfig.configForKey(key).stringValue();
}

// An entry of "connectionPasswords": an object with a non-empty "uuid" whose secrets, when
// present, are strings.
bool isValidConnectionEntry(const Value &entry) {
    const Dictionary *object = entry.asDictionary();
    if (!object) return false;
    const std::string *uuid = stringMember(*object, CredentialKey::uuid);
    if (!uuid || uuid->empty()) return false;
    for (const char *kind : kSecretKinds) {
        const Value *secret = object->find(kind);
        // An empty secret passes here, because the restore skips it later. {"uuid": "A", "ssh":
        // ""} is valid, {"uuid": "A", "vnc": 5} is not.
        if (secret && !secret->isString()) return false;
    }
    return true;
}

// The ids of the proxies of the document's own proxy configuration.
std::set<std::string> documentProxyIDs(const foundation::Dictionary &document) {
    std::set<std::string> ids;
    const Dictionary *proxy = document.dictionary("transparentProxy");
    const Array *proxies = proxy ? proxy->array("proxies") : nullptr;
    // Without a proxy list the set stays empty, and validatedCredentialPayload then refuses any
    // proxy password entry.
    if (!proxies) return ids;
    for (const Value &p : *proxies) {
        const Dictionary *server = p.asDictionary();
        if (const std::string *id = server ? stringMember(*server, CredentialKey::id) : nullptr) ids.insert(*id);
    }
    return ids;
}

// Concatenation of byte strings (salt, IV and ciphertext for the MAC).
Data joined(std::initializer_list<const Data *> parts) {
    // No separators or lengths are added. The result is still unambiguous because salt and IV have
    // fixed sizes: bytes 0 to 15 are the salt, 16 to 31 the IV, the rest ciphertext.
    Data out;
    for (const Data *part : parts) out.insert(out.end(), part->begin(), part->end());
    return out;
}

// Bytes 0 to 31 encrypt and bytes 32 to 63 authenticate, so no key serves both purposes. Both
// functions need the full 64 bytes, which derivedKeyForPassword checks, and the material may be
// wiped only after the last use of either key.
crypto::Bytes aesKey(const Data &material) { return crypto::Bytes(material).first(32); }
crypto::Bytes macKey(const Data &material) { return crypto::Bytes(material).subspan(32, 32); }

}  // namespace

// ---- Shared helpers -----------------------------------------------------------------------------

Error QMSBackupCredentials::errorWithCode(long code, const std::string &description) {
    return Error::make(QMSBackupErrorDomain, code, description);
}

bool QMSBackupCredentials::isValidJSONContent(const Value &value) {
    switch (value.type()) {
    case foundation::ValueType::Null:
    case foundation::ValueType::Bool:
    case foundation::ValueType::Integer: return true;
    // JSON has no notation for NaN or the infinities.
    case foundation::ValueType::Real: return std::isfinite(*value.asReal());
    case foundation::ValueType::String: return foundation::text::isValidUTF8(*value.asString());
    case foundation::ValueType::Data:
    case foundation::ValueType::Date: return false;
    case foundation::ValueType::Array:
        for (const Value &item : *value.asArray())
            if (!isValidJSONContent(item)) return false;
        return true;
    case foundation::ValueType::Dictionary:
        // Keys are written as JSON strings too, so they need the same UTF-8 check as string
        // values.
        for (const auto &[key, item] : *value.asDictionary())
            if (!foundation::text::isValidUTF8(key) || !isValidJSONContent(item)) return false;
        return true;
    }
    // Each case above returns, so this is reached only by a type value outside them.
    return false;
}

// A number may be held as a real and still count: 210000.0 gives 210000, while 3.5, NaN and
// infinity give nothing.
std::optional<std::int64_t> QMSBackupCredentials::wholeNumber(const Value &value) {
    if (const std::int64_t *i = value.asInteger()) return *i;
    // Beyond 2^53 a real no longer tells whole numbers apart.
    if (const double *d = value.asReal(); d && std::isfinite(*d) && std::floor(*d) == *d && std::fabs(*d) <= 9007199254740992.0)
        return std::int64_t(*d);
    return std::nullopt;
}

std::optional<long> QMSBackupCredentials::documentVersion(const Dictionary &document) {
    const Value *version = document.find("version");
    // Callers rely on the empty result: it does not compare equal to version 1, and the proxy
    // password check takes it as 0, which is below 3.
    if (!version) return std::nullopt;
    return wholeNumber(*version);
}

// ---- Randomness and keys ------------------------------------------------------------------------

Expected<Data> QMSBackupCredentials::randomDataOfLength(std::size_t length) {
    // A test source replaces the system one completely. Whatever error either reports is replaced
    // by error 30.
    auto bytes = randomSourceOverride() ? randomSourceOverride()(length) : crypto::randomBytes(length);
    if (!bytes) return errorWithCode(30, QMSLocalizedString("Secure random data could not be generated."));
    return std::move(*bytes);
}

Expected<Data> QMSBackupCredentials::derivedKeyForPassword(std::string_view password, const Data &salt) {
    // Refused before any derivation, so an absent password, which the reader passes on as empty,
    // ends here as well.
    if (password.empty()) return errorWithCode(31, QMSLocalizedString("Enter the backup password."));
    unsigned rounds = iterationOverride.load();
    auto material = crypto::pbkdf2HMACSHA256(crypto::bytesOf(password), salt,
                                             rounds ? rounds : QMSBackupKeyDerivationIterations, kKeyMaterialLength);
    // The length check is what allows aesKey and macKey to slice without checks of their own.
    if (!material || material->size() != kKeyMaterialLength)
        return errorWithCode(32, QMSLocalizedString("The backup password could not be processed."));
    return std::move(*material);
}

void QMSBackupCredentials::setKeyDerivationIterationsForTesting(unsigned iterations) {
    iterationOverride.store(iterations);
}

void QMSBackupCredentials::setRandomSourceForTesting(std::function<Expected<Data>(std::size_t)> source) {
    randomSourceOverride() = std::move(source);
}

// ---- Building -----------------------------------------------------------------------------------

Dictionary QMSBackupCredentials::credentialPayloadForConnections(const QMSConnections &connections,
                                                                 const QMSAppConfig &appConfig,
                                                                 const Dictionary &proxyConfiguration) {
    Dictionary payload;
    Array connectionPasswords;
    for (const auto &record : connections.allConnections()) {
        std::string uuid = record->configForKey(ConnectionConfigKey::UUID).stringValue();
        // Keychain secrets are looked up by UUID, so a record without one has nothing to find.
        if (uuid.empty()) continue;
        Dictionary entry;
        for (const char *kind : kSecretKinds) {
            // A password the record holds emptied is given up, whatever the keychain still keeps.
            const Value held = record->storedConfigForKey(std::string(kind) + "Password");
            // The kind "ssh" is looked up in the record as "sshPassword". Only a value that is a
            // string and empty skips the kind; when the record holds no such string, the keychain
            // is still asked.
            if (held.isString() && held.stringValue().empty()) continue;
            auto secret = QMSKeychain::connectionPasswordForUUID(uuid, kind);
            if (secret && !secret->empty()) entry.set(kind, *secret);
        }
        // Has to come before the UUID is added, since the entry would not be empty afterwards.
        // Records without any secret thus leave no trace in the payload.
        if (entry.empty()) continue;
        entry.set(CredentialKey::uuid, uuid);
        connectionPasswords.push_back(std::move(entry));
    }
    // Set even when the array is empty, because the reader refuses a payload without it (error
    // 38).
    payload.set(CredentialKey::connectionPasswords, std::move(connectionPasswords));

    std::string itemName = settingText(appConfig, kManagedItemNameKey);
    std::string account = settingText(appConfig, kManagedAccountKey);
    // The account is not needed for the lookup, but a restore fails with error 42 when either
    // setting is empty, so the password is stored only when both are there.
    if (!itemName.empty() && !account.empty()) {
        auto managed = QMSKeychain::getPassword(itemName, 0);
        if (managed && !managed->empty()) payload.set(CredentialKey::managedPassword, *managed);
    }

    Array proxyPasswords;
    if (const Array *proxies = proxyConfiguration.array("proxies")) {
        for (const Value &p : *proxies) {
            const Dictionary *server = p.asDictionary();
            // A proxy with authentication switched off contributes nothing, even if the keychain
            // still has a password for it.
            if (!server || !server->boolean("authEnabled")) continue;
            const std::string *id = stringMember(*server, CredentialKey::id);
            if (!id) continue;
            auto password = QMSProxyConfiguration::passwordForProxyID(*id);
            if (password && !password->empty())
                proxyPasswords.push_back(Dictionary{{CredentialKey::id, *id}, {CredentialKey::password, *password}});
        }
    }
    // Also set when empty: a document of version 3 or later without this member is refused with
    // error 39.
    payload.set(CredentialKey::proxyPasswords, std::move(proxyPasswords));

    auto webDAV = QMSKeychain::webDAVPassword();
    // Left out rather than stored empty; the reader treats the member as optional.
    if (webDAV && !webDAV->empty()) payload.set(CredentialKey::webDAVPassword, *webDAV);
    return payload;
}

Expected<Dictionary> QMSBackupCredentials::encryptedCredentialsForConnections(const QMSConnections &connections,
                                                                            const QMSAppConfig &appConfig,
                                                                            const Dictionary &proxyConfiguration,
                                                                            std::string_view password) {
    std::string json = foundation::toJSON(credentialPayloadForConnections(connections, appConfig, proxyConfiguration));
    // Overwrites the plain JSON text in place. It runs on the failure path as well as after
    // encryption, so a new early return between the two needs it too.
    auto wipeJSON = [&json] { crypto::cleanse({reinterpret_cast<std::uint8_t *>(json.data()), json.size()}); };
    auto salt = randomDataOfLength(kSaltLength);
    // Each step runs only if the one before succeeded and otherwise passes its error along. The
    // single test of material below therefore covers salt, IV and key derivation, and the costly
    // derivation is not started when random bytes are lacking.
    auto iv = salt ? randomDataOfLength(kIVLength) : salt;
    auto material = iv ? derivedKeyForPassword(password, *salt) : iv;
    if (!material) {
        wipeJSON();
        return material.error();
    }
    auto ciphertext = crypto::aes256CBCEncrypt(aesKey(*material), *iv, crypto::bytesOf(json));
    wipeJSON();
    if (!ciphertext) {
        crypto::cleanse(*material);
        return errorWithCode(33, QMSLocalizedString("The backup credentials could not be encrypted."));
    }
    // Computed over the ciphertext, not the plain text, so the reader can check it before
    // decrypting. Salt and IV are included so that a change to either is noticed as well.
    Data mac = crypto::hmacSHA256(macKey(*material), joined({&*salt, &*iv, &*ciphertext}));
    crypto::cleanse(*material);
    namespace E = EncryptedCredentialsKey;
    return Dictionary{{E::algorithm, QMSBackupCredentialAlgorithm},
                      {E::iterations, QMSBackupKeyDerivationIterations},
                      {E::salt, foundation::base64Encode(*salt)},
                      {E::iv, foundation::base64Encode(*iv)},
                      {E::ciphertext, foundation::base64Encode(*ciphertext)},
                      {E::mac, foundation::base64Encode(mac)}};
}

// ---- Reading ------------------------------------------------------------------------------------

Expected<Dictionary> QMSBackupCredentials::decryptedCredentialsFromDocument(const Dictionary &document,
                                                                          const std::optional<std::string> &password) {
    // Returns before the encrypted member is looked at, so a password given for such a document is
    // ignored. A document without a usable version does not match and goes on to the format check.
    if (documentVersion(document) == 1) return Dictionary{{CredentialKey::connectionPasswords, Array{}}};

    namespace E = EncryptedCredentialsKey;
    const Dictionary *encrypted = document.dictionary("encryptedCredentials");
    const std::string *algorithm = encrypted ? stringMember(*encrypted, E::algorithm) : nullptr;
    const Value *iterations = encrypted ? encrypted->find(E::iterations) : nullptr;
    // The document's count is only compared, never handed to the derivation, so a file cannot
    // choose how much work opening it takes. Changing the constant makes existing backups fail
    // with error 34.
    bool iterationsMatch = iterations && wholeNumber(*iterations) == std::int64_t(QMSBackupKeyDerivationIterations);
    if (!algorithm || *algorithm != QMSBackupCredentialAlgorithm || !iterationsMatch)
        return errorWithCode(34, QMSLocalizedString("This backup encryption format is not supported."));

    // The encrypted object is known to exist here: without it algorithm would be null and the
    // check above would have returned.
    Data salt = decodedMember(*encrypted, E::salt);
    Data iv = decodedMember(*encrypted, E::iv);
    Data ciphertext = decodedMember(*encrypted, E::ciphertext);
    Data mac = decodedMember(*encrypted, E::mac);
    // Members that were missing or did not decode arrive empty and fail here. The ciphertext has
    // no fixed size, so it is only required not to be empty.
    if (salt.size() != kSaltLength || iv.size() != kIVLength || ciphertext.empty() || mac.size() != kMACLength)
        return invalidCredentials(35);

    auto material = derivedKeyForPassword(password.value_or(std::string()), salt);
    if (!material) return material.error();
    Data expected = crypto::hmacSHA256(macKey(*material), joined({&salt, &iv, &ciphertext}));
    // The comparison takes the same time wherever the bytes differ, so its duration does not show
    // how much of a MAC was right.
    if (!crypto::constantTimeEquals(expected, mac)) {
        crypto::cleanse(*material);
        return errorWithCode(36, QMSLocalizedString(kPasswordIncorrect));
    }
    auto plaintext = crypto::aes256CBCDecrypt(aesKey(*material), iv, ciphertext);
    crypto::cleanse(*material);
    // The MAC already matched, so this is a failure of the decryption itself; the separate code
    // keeps it apart from error 36.
    if (!plaintext) return errorWithCode(37, QMSLocalizedString(kPasswordIncorrect));
    // The view points into the plaintext buffer, so parsing has to finish before the buffer is
    // overwritten. The result is kept in a variable for that reason instead of being returned
    // directly.
    auto payload = validatedCredentialPayload(
        std::string_view(reinterpret_cast<const char *>(plaintext->data()), plaintext->size()), document);
    crypto::cleanse(*plaintext);
    return payload;
}

Expected<Dictionary> QMSBackupCredentials::validatedCredentialPayload(std::string_view json,
                                                                      const Dictionary &document) {
    auto parsed = foundation::parseJSON(json);
    // Points into parsed, which has to stay alive until the payload is moved out at the end. Text
    // that does not parse and JSON that is no object both end as error 38.
    Dictionary *payload = parsed ? parsed->asDictionary() : nullptr;
    if (!payload || !payload->array(CredentialKey::connectionPasswords)) return invalidCredentials(38);

    for (const Value &entry : *payload->array(CredentialKey::connectionPasswords))
        if (!isValidConnectionEntry(entry)) return invalidCredentials(39);
    // Both may be absent, but when present they must be strings.
    for (const char *key : {CredentialKey::managedPassword, CredentialKey::webDAVPassword}) {
        const Value *value = payload->find(key);
        if (value && !value->isString()) return invalidCredentials(39);
    }
    const Value *proxyPasswords = payload->find(CredentialKey::proxyPasswords);
    if (!proxyPasswords) {
        // Documents below version 3, or without a usable version, may lack the member; from 3 on
        // it is required.
        if (documentVersion(document).value_or(0) >= 3) return invalidCredentials(39);
    } else {
        const Array *entries = proxyPasswords->asArray();
        if (!entries) return invalidCredentials(39);
        std::set<std::string> ids = documentProxyIDs(document);
        for (const Value &entry : *entries) {
            const Dictionary *object = entry.asDictionary();
            const std::string *id = object ? stringMember(*object, CredentialKey::id) : nullptr;
            const std::string *password = object ? stringMember(*object, CredentialKey::password) : nullptr;
            // One bad entry refuses the whole payload. If the document configures only proxy "p1",
            // an entry for "p2" gives error 39, as does an empty password for "p1".
            if (!id || !ids.contains(*id) || !password || password->empty()) return invalidCredentials(39);
        }
    }
    return std::move(*payload);
}

// ---- Restoring ----------------------------------------------------------------------------------

BackupCredentialSnapshot QMSBackupCredentials::credentialSnapshotForPayload(const Dictionary &payload,
                                                                            const QMSAppConfig &appConfig) {
    using Type = BackupCredentialRecord::Type;
    // Walks the payload in the same order and with the same skips as restoreCredentialPayload, so
    // that what the restore writes has a record here. A change to what one of them covers has to
    // be made in the other. It must run before the restore, or it would record the new values.
    BackupCredentialSnapshot snapshot;
    if (const Array *entries = payload.array(CredentialKey::connectionPasswords)) {
        for (const Value &entry : *entries) {
            const Dictionary *object = entry.asDictionary();
            const std::string *uuid = object ? stringMember(*object, CredentialKey::uuid) : nullptr;
            if (!uuid || uuid->empty()) continue;
            for (const char *kind : kSecretKinds) {
                const std::string *secret = stringMember(*object, kind);
                // The restore leaves the keychain alone for an empty secret, so there is nothing
                // to undo.
                if (!secret || secret->empty()) continue;
                snapshot.push_back({Type::Connection, *uuid, kind, {}, QMSKeychain::connectionPasswordForUUID(*uuid, kind)});
            }
        }
    }
    std::string itemName = settingText(appConfig, kManagedItemNameKey);
    std::string account = settingText(appConfig, kManagedAccountKey);
    // Without both names the restore stops with error 42 before touching this item, so no record
    // is needed.
    if (payload.contains(CredentialKey::managedPassword) && !itemName.empty() && !account.empty())
        snapshot.push_back({Type::Managed, itemName, {}, account, QMSKeychain::getPassword(itemName, 0)});
    if (const Array *entries = payload.array(CredentialKey::proxyPasswords)) {
        for (const Value &entry : *entries) {
            const Dictionary *object = entry.asDictionary();
            const std::string *id = object ? stringMember(*object, CredentialKey::id) : nullptr;
            if (id) snapshot.push_back({Type::Proxy, *id, {}, {}, QMSProxyConfiguration::passwordForProxyID(*id)});
        }
    }
    // Recorded even for an empty password, which the restore does not write; putting the unchanged
    // value back then does no harm.
    if (payload.contains(CredentialKey::webDAVPassword))
        snapshot.push_back({Type::WebDAV, {}, {}, {}, QMSKeychain::webDAVPassword()});
    return snapshot;
}

void QMSBackupCredentials::restoreCredentialSnapshot(const BackupCredentialSnapshot &snapshot) {
    using Type = BackupCredentialRecord::Type;
    for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
        const BackupCredentialRecord &record = *it;
        // An item that existed gets its old value back. One that did not exist is removed, so that
        // an entry created by the restore does not stay behind.
        const bool had = record.previous.has_value();
        switch (record.type) {
        case Type::Connection:
            if (had) QMSKeychain::setConnectionPassword(record.previous, record.id, record.kind);
            else QMSKeychain::removeConnectionPasswordForUUID(record.id, record.kind);
            break;
        case Type::Managed:
            // Updating is enough here: the item existed at snapshot time, and the restore updates
            // an existing item rather than adding one.
            if (had) QMSKeychain::updateKeyChainItem(record.id, record.id, record.account, record.previous, 0);
            else QMSKeychain::removeKeyChainItem(record.id, 0);
            break;
        case Type::Proxy:
            if (had) QMSProxyConfiguration::setPassword(*record.previous, record.id);
            else QMSProxyConfiguration::removePasswordForProxyID(record.id);
            break;
        case Type::WebDAV:
            if (had) QMSKeychain::setWebDAVPassword(record.previous);
            else QMSKeychain::removeWebDAVPassword();
            break;
        }
    }
}

Expected<void> QMSBackupCredentials::restoreCredentialPayload(const Dictionary &payload, const QMSAppConfig &appConfig) {
    if (const Array *entries = payload.array(CredentialKey::connectionPasswords)) {
        for (const Value &entry : *entries) {
            // Checked again because this method can be called with a payload that did not pass
            // through validatedCredentialPayload. The dereferences below depend on it.
            if (!isValidConnectionEntry(entry)) return invalidCredentials(39);
            const Dictionary &object = *entry.asDictionary();
            const std::string &uuid = *stringMember(object, CredentialKey::uuid);
            for (const char *kind : kSecretKinds) {
                const std::string *secret = stringMember(object, kind);
                // An absent or empty secret keeps what the keychain has; a restore does not delete
                // passwords.
                if (!secret || secret->empty()) continue;
                // The first failed write ends the restore, with code 40 for the ssh kind and 41
                // for the other two. The comparison goes through string_view so that it compares
                // text and not pointers.
                if (!QMSKeychain::setConnectionPassword(*secret, uuid, kind))
                    return keychainRestoreFailed(std::string_view(kind) == ConnectionSecretKind::ssh ? 40 : 41);
            }
        }
    }
    if (const Value *managed = payload.find(CredentialKey::managedPassword)) {
        std::string itemName = settingText(appConfig, kManagedItemNameKey);
        std::string account = settingText(appConfig, kManagedAccountKey);
        // A management password without a configured item name and account has nowhere to go, so
        // this is an error and not a skip. Connection secrets written above remain stored.
        if (!managed->isString() || itemName.empty() || account.empty()) return invalidCredentials(42);
        // Adding and updating are separate keychain operations, so the existence check picks the
        // one that fits.
        bool stored = QMSKeychain::keyChainItemExists(itemName, 0)
                          ? QMSKeychain::updateKeyChainItem(itemName, itemName, account, *managed->asString(), 0)
                          : QMSKeychain::addKeyChainItem(itemName, account, *managed->asString(), 0);
        if (!stored) return keychainRestoreFailed(43);
    }
    if (const Array *entries = payload.array(CredentialKey::proxyPasswords)) {
        for (const Value &entry : *entries) {
            const Dictionary *object = entry.asDictionary();
            const std::string *id = object ? stringMember(*object, CredentialKey::id) : nullptr;
            const std::string *password = object ? stringMember(*object, CredentialKey::password) : nullptr;
            // Only the presence of both strings is checked here. Matching the ids with the
            // document's proxies is left to validatedCredentialPayload, since no document is at
            // hand.
            if (!id || !password) return invalidCredentials(39);
            if (!QMSProxyConfiguration::setPassword(*password, *id)) return keychainRestoreFailed(41);
        }
    }
    // A missing member, one that is no string and an empty one are all passed over, leaving the
    // stored WebDAV password as it is.
    const std::string *webDAV = stringMember(payload, CredentialKey::webDAVPassword);
    if (webDAV && !webDAV->empty() && !QMSKeychain::setWebDAVPassword(*webDAV)) return keychainRestoreFailed(41);
    return {};
}

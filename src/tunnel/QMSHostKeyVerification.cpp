/*
 * Gives the verdict on one server key, trying the cheapest answer first: check switched off, match
 * in the checked host's file, import from the transport's file, confirmed fingerprint, and last an
 * error carrying the fingerprint. Fetching the key from a session is a thin step in front of the
 * check on a plain key blob. Checking, saving and looking up trust share the same path and
 * entry-name helpers, so a key saved by one is found by the others. No state is kept between
 * calls: each reads the file anew.
 */
#include "tunnel/QMSHostKeyVerification.h"

#include <sys/stat.h>

#include <filesystem>

#include "model/QMSSSHConfig.h"
#include "platform/crypto/Crypto.h"
#include "platform/foundation/Identifiers.h"
#include "tunnel/QMSKnownHostsFile.h"
#include "tunnel/QMSLibSSH2Error.h"

namespace {

using foundation::Expected;

// Any stat failure counts as absent, so a folder that cannot be searched looks the same as a
// missing file.
bool knownHostsFileExists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The two fixed flags say that the name is plain text, not hashed, and that the key is raw bytes,
// not Base64. Checks and additions must use the same mask.
int typemaskFor(int knownHostKeyType) {
    return knownHostKeyType | LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW;
}

// The fingerprint travels as the error's description, so the caller can show it and hand it back
// as the confirmation.
foundation::Error hostKeyError(long code, const std::string &fingerprint, const QMSHostKeyCheck &check) {
    foundation::Error error = QMSLibSSH2ErrorWithCode(code, fingerprint);
    if (!check.checkedHostIsTransportConnection) error.userInfo.set(QMSLibSSH2JumpHostUUIDKey, check.checkedHostUUID);
    return error;
}

}  // namespace

std::string QMSHostKeyFingerprint(const unsigned char *key, std::size_t length) {
    // Only a null key with a non-zero length is refused here; null with length 0 is hashed as
    // empty input.
    if (!key && length) return {};
    foundation::Data digest = crypto::sha256(crypto::Bytes(key, length));
    std::string text = foundation::base64Encode(digest);
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

// Normalising works on the text alone, without touching the disk. It lets verifyHostKey compare
// two paths as strings to see whether they name the same file.
std::string QMSKnownHostsPathForUUID(const std::string &uuid) {
    return std::filesystem::path(QMSKnownHostsFilePath(uuid)).lexically_normal().string();
}

int QMSKnownHostKeyTypeForSessionType(int sessionKeyType) {
    if (sessionKeyType < LIBSSH2_HOSTKEY_TYPE_RSA || sessionKeyType > LIBSSH2_HOSTKEY_TYPE_ED25519)
        return LIBSSH2_KNOWNHOST_KEY_UNKNOWN;
    // The known-host numbering has the old RSA1 type in front, hence the plus one: session type 1
    // (RSA) becomes 2 and 6 (Ed25519) becomes 7, each then shifted into the key bits of the mask.
    return (sessionKeyType + 1) << LIBSSH2_KNOWNHOST_KEY_SHIFT;
}

std::string QMSKnownHostsEntryName(const std::string &uuid) {
    std::string name = uuid;
    // Only ASCII letters change, whatever the locale: "A1-BC" becomes "a1-bc".
    for (char &c : name)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return name;
}

Expected<void> QMSHostKeyVerification::verifyHostKeyForSession(LIBSSH2_SESSION *session, const QMSHostKeyCheck &check) {
    // Repeated in verifyHostKey; testing here as well means that a skipped check never asks the
    // session for its key.
    if (!check.checkedHostIsHostPreset && !check.ownerStrictHostKeys) return {};
    size_t length = 0;
    int type = LIBSSH2_HOSTKEY_TYPE_UNKNOWN;
    const char *key = session ? libssh2_session_hostkey(session, &length, &type) : nullptr;
    return verifyHostKey(session, reinterpret_cast<const unsigned char *>(key), key ? length : 0, type, check);
}

Expected<void> QMSHostKeyVerification::verifyHostKey(LIBSSH2_SESSION *session, const unsigned char *key,
                                                     std::size_t length, int sessionKeyType,
                                                     const QMSHostKeyCheck &check) {
    if (!check.checkedHostIsHostPreset && !check.ownerStrictHostKeys) return {};
    if (!key || length == 0) return QMSLibSSH2LocalizedError(LibSSH2ErrorConnection, QMSHostKeyReadFailedText);
    int keyType = QMSKnownHostKeyTypeForSessionType(sessionKeyType);
    if (keyType == LIBSSH2_KNOWNHOST_KEY_UNKNOWN)
        return QMSLibSSH2LocalizedError(LibSSH2ErrorConnection, QMSHostKeyUnsupportedTypeText);
    const int typemask = typemaskFor(keyType);

    QMSKnownHostsFile known(session);
    if (!known.isValid()) return QMSLibSSH2LocalizedError(LibSSH2ErrorConnection, QMSHostKeyVerificationInitFailedText);
    const std::string path = QMSKnownHostsPathForUUID(check.checkedHostUUID);
    const std::string name = QMSKnownHostsEntryName(check.checkedHostUUID);
    known.load(path);  // a missing or unreadable file counts as empty

    // Points into the collection of known, so it must not be used after that entry is removed.
    libssh2_knownhost *entry = nullptr;
    const int result = known.check(name, key, length, typemask, &entry);
    if (result == LIBSSH2_KNOWNHOST_CHECK_MATCH) return {};

    // Trust kept in the transport's own file from before this host (a preset) was used.
    const std::string ownPath = QMSKnownHostsPathForUUID(check.transportConnectionUUID);
    // Older trust counts only when the host's file has no key to compare. After a mismatch it is
    // not consulted, so an old file cannot override a changed key.
    if (result == LIBSSH2_KNOWNHOST_CHECK_NOTFOUND && !check.hostTrustReset && ownPath != path && knownHostsFileExists(ownPath)) {
        QMSKnownHostsFile own(session);
        if (own.isValid() && own.load(ownPath)) {
            std::string ownerName = QMSKnownHostsEntryName(check.ownerUUID);
            bool found = own.check(ownerName, key, length, typemask) == LIBSSH2_KNOWNHOST_CHECK_MATCH;
            // Names are compared by exact spelling, so an entry saved under the UUID as written
            // needs a second look.
            if (!found && ownerName != check.ownerUUID)
                found = own.check(check.ownerUUID, key, length, typemask) == LIBSSH2_KNOWNHOST_CHECK_MATCH;
            if (found) {
                // The key is stored under the checked host's name; the transport's own file is
                // only read. If saving fails, the hop fails too, although the key was recognised.
                if (known.add(name, key, length, typemask) && known.write(path)) return {};
                return QMSLibSSH2LocalizedError(LibSSH2ErrorConnection, QMSHostKeySaveFailedText);
            }
        }
    }

    const std::string fingerprint = QMSHostKeyFingerprint(key, length);
    if (!check.confirmedFingerprint.empty() && check.confirmedFingerprint == fingerprint) {
        // The old entry goes before the new one is added; otherwise the file would keep both keys
        // under one name.
        if (result == LIBSSH2_KNOWNHOST_CHECK_MISMATCH && entry) known.remove(entry);
        bool saved = known.add(name, key, length, typemask) && known.write(path);
        // The confirmation is used up even when saving failed, so it serves for one attempt only.
        if (check.consumeConfirmedFingerprint) check.consumeConfirmedFingerprint();
        if (saved) return {};
        return QMSLibSSH2LocalizedError(LibSSH2ErrorConnection, QMSHostKeySaveFailedText);
    }
    // Any result other than a mismatch, a failed check included, is reported as an unknown key.
    return hostKeyError(result == LIBSSH2_KNOWNHOST_CHECK_MISMATCH ? QMSSSHChangedHostKeyErrorCode
                                                                   : QMSSSHUnknownHostKeyErrorCode,
                        fingerprint, check);
}

std::optional<std::string> QMSHostKeyVerification::trustedHostKeyFingerprintForHost(bool isHostPreset,
                                                                                   const std::string &uuid) {
    if (!isHostPreset || uuid.empty()) return std::nullopt;
    if (QMSLibSSH2InitializationResult() != 0) return std::nullopt;
    tunnel::SessionHandle session = tunnel::makeSession();
    if (!session) return std::nullopt;
    // Declared after session so that it is destroyed first: the collection needs its session while
    // it is freed.
    QMSKnownHostsFile known(session.get());
    if (!known.isValid() || !known.load(QMSKnownHostsPathForUUID(uuid))) return std::nullopt;
    const std::string name = QMSKnownHostsEntryName(uuid);
    for (libssh2_knownhost *entry : known.entries()) {
        // Hashed entries have no plain name and are passed over.
        if (!entry->name || !entry->key || name != entry->name) continue;
        auto blob = foundation::base64Decode(entry->key);
        if (!blob || blob->empty()) return std::nullopt;
        return "SHA256:" + QMSHostKeyFingerprint(blob->data(), blob->size());
    }
    return std::nullopt;
}

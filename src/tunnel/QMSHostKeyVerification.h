#pragma once
// Host-key trust of the in-process transport. After the handshake of every hop the server's key
// is checked against the checked host's own known-hosts file ("<UUID>.known_hosts" in the
// application support folder, entries named by the UUID in lower case, shared with the OpenSSH
// runner). An unknown or changed key fails with its SHA-256 fingerprint; once the user has
// confirmed that fingerprint (stored as the host's "hostKeyFingerPrint"), the next check writes
// the key into the file and consumes the confirmation. Trust kept in the transport's own
// connection's file from before a host preset was used is imported once, unless the host's
// trust was reset.
//
// The checked host is the connection's resolved host preset (else the connection itself) for
// the target hop, and the jump host itself for a jump hop. Callers pass the settings involved
// as plain values; nothing here holds a connection.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "tunnel/QMSLibSSH2Handles.h"

// Error texts of this file (English keys of the localisation tables).
inline constexpr const char *QMSHostKeyReadFailedText = "Unable to read the SSH host key.";
inline constexpr const char *QMSHostKeyUnsupportedTypeText = "The SSH server uses an unsupported host key type.";
inline constexpr const char *QMSHostKeyVerificationInitFailedText = "Unable to initialize host key verification.";
inline constexpr const char *QMSHostKeySaveFailedText = "Unable to save the confirmed SSH host key.";

// The bare fingerprint: SHA-256 of the raw key blob in standard Base64 without the trailing
// "=" (43 characters).
std::string QMSHostKeyFingerprint(const unsigned char *key, std::size_t length);
// The full path of a host's known-hosts file: "<application support>/<uuid>.known_hosts", with
// the UUID as written.
std::string QMSKnownHostsPathForUUID(const std::string &uuid);
// The libssh2 known-host key type for a session host-key type (1 RSA ... 6 Ed25519);
// LIBSSH2_KNOWNHOST_KEY_UNKNOWN for anything else.
int QMSKnownHostKeyTypeForSessionType(int sessionKeyType);
// The UUID text in lower case: the entry name in a known-hosts file.
std::string QMSKnownHostsEntryName(const std::string &uuid);

// The settings one host-key check reads, and the one it writes (through a callback).
struct QMSHostKeyCheck {
    // "UUID" of the checked host.
    std::string checkedHostUUID;
    // The checked host is a host preset (ConnectionType 10): it is always checked.
    bool checkedHostIsHostPreset = false;
    // "hostKeyFingerPrint" of the checked host: the fingerprint the user confirmed (empty: none).
    std::string confirmedFingerprint;
    // "hostTrustReset" of the checked host: blocks the import of older trust.
    bool hostTrustReset = false;
    // The checked host is the transport's own connection (false for a jump host or the
    // connection's host preset: errors then name it under "jumpHostUUID").
    bool checkedHostIsTransportConnection = true;
    // "UUID" of the hop's owner (the connection whose hop this is).
    std::string ownerUUID;
    // "strictHostKeys" of the owner (default YES); NO skips the check unless the checked host is
    // a host preset.
    bool ownerStrictHostKeys = true;
    // "UUID" of the transport's own connection (whose file older trust may be imported from).
    std::string transportConnectionUUID;
    // Called when the confirmed fingerprint has been used up: set the checked host's
    // "hostKeyFingerPrint" to nil.
    std::function<void()> consumeConfirmedFingerprint;
};

class QMSHostKeyVerification {
public:
    QMSHostKeyVerification() = delete;

    // Checks the key of session (after a completed handshake). Success when trusted, newly
    // written after a confirmation or import, or not checked; else code 1 (reading, type,
    // collection, saving), 4 (unknown) or 5 (changed) with the fingerprint as description.
    static foundation::Expected<void> verifyHostKeyForSession(LIBSSH2_SESSION *session, const QMSHostKeyCheck &check);
    // The same for a key blob and its session host-key type; session only provides the
    // collection and may be unconnected.
    static foundation::Expected<void> verifyHostKey(LIBSSH2_SESSION *session, const unsigned char *key,
                                                    std::size_t length, int sessionKeyType, const QMSHostKeyCheck &check);
    // "SHA256:" and the bare fingerprint of the key trusted for a host preset, or nullopt when
    // the host is not a preset, has no UUID, or its file holds no entry under its name.
    static std::optional<std::string> trustedHostKeyFingerprintForHost(bool isHostPreset, const std::string &uuid);
};

#pragma once
// Questions about identity files that libssh2 does not answer before it is handed the file:
// is the private key encrypted (so a passphrase must be found or asked for), and is it a
// security-key identity (so it goes through the FIDO2 signer instead of the key-file call)?
// The files are read afresh on every call. Nothing here fails loudly: a missing, unreadable,
// non-UTF-8, truncated or corrupt file gives "no" (nullopt / false).

#include <cstddef>
#include <optional>
#include <string>

#include <vector>

#include "model/QMSConnection.h"
#include "platform/foundation/Value.h"

// Magic at the start of OpenSSH's private-key container: "openssh-key-v1" and a zero byte.
inline constexpr std::size_t QMSSSHOpenSSHMagicLength = 15;

// True for a PKCS#8 encrypted key, a traditional PEM key with the encryption header, or an
// OpenSSH container whose cipher is not "none".
bool QMSSSHPrivateKeyIsEncrypted(const std::string &path);

// The decoded bytes of the OpenSSH private-key container in the file (starting with the magic),
// or nullopt when the file holds no such container.
std::optional<foundation::Data> QMSSSHOpenSSHKeyData(const std::string &path);

// The SSH string (4-byte big-endian length, then the bytes) at position, moving position past
// it; nullopt when fewer than 4 bytes remain or the length runs past the end (position then
// stays past the length field).
std::optional<foundation::Data> QMSSSHReadKeyString(const foundation::Data &bytes, std::size_t &position);

// True when the identity's key type is one of OpenSSH's security-key types, read from the
// container's first public key, else from the first word of the ".pub" file beside it.
bool QMSSSHIdentityUsesSecurityKey(const std::string &path);

// The identity files a record signs in with, as written in its settings: the list
// "sshIdentityFiles" when it has one, else "sshIdentityFile" (the effective value, inherited from
// its host preset, when effective is true; the record's own otherwise). Nothing when it does not
// use a custom identity.
std::vector<std::string> QMSConnectionIdentityFiles(const QMSConnection &owner, bool effective);

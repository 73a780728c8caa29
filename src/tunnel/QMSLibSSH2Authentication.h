#pragma once
// Helpers of the authentication sequence (QMSLibSSH2Transport::authenticateSession): the
// server's method list and its membership test, and the texts of the sequence.

#include <optional>
#include <string>

#include <libssh2.h>

// Error texts of the authentication sequence (English keys of the localisation tables).
inline constexpr const char *QMSAuthenticationFailedText =
    "Authentication with the SSH server failed. Please check the password, SSH server configuration, or identity used.";
inline constexpr const char *QMSPrivateKeyUnlockFailedText = "The private key could not be unlocked. Check its passphrase.";
inline constexpr const char *QMSPrivateKeyLoadFailedText = "The SSH private key could not be loaded.";
inline constexpr const char *QMSSecurityKeyLoadFailedText = "The SSH security key identity could not be loaded.";
inline constexpr const char *QMSSecurityKeyRejectedText = "The SSH server rejected security key authentication.";
inline constexpr const char *QMSSecurityKeyLibSSH2TooOldText =
    "Security keys need libssh2 1.11 or later; the installed libssh2 is too old.";
inline constexpr const char *QMSAuthenticationTimedOutText = "SSH authentication timed out.";
inline constexpr const char *QMSNoSupportedMethodText = "The SSH server does not offer a supported authentication method.";
inline constexpr const char *QMSInteractiveRejectedText = "The SSH server rejected the interactive authentication response.";
inline constexpr const char *QMSPassphraseInstructionText = "Enter the passphrase for the SSH private key.";
inline constexpr const char *QMSPassphrasePromptText = "Private key passphrase";
inline constexpr const char *QMSSFTPPasswordInstructionText = "Enter the SSH password for this connection.";
inline constexpr const char *QMSSFTPPasswordPromptText = "SSH password";

// True when the libssh2 found at build time can sign in with security keys.
bool QMSLibSSH2SupportsSecurityKeys();

// The server's comma-separated list of allowed methods for userName, or nullopt when the
// library gives none (also when the server accepted "none").
std::optional<std::string> QMSSSHServerMethods(LIBSSH2_SESSION *session, const std::string &userName);
// True when methods is absent or empty, or one of its comma-separated items is exactly method.
bool QMSSSHMethodAvailable(const std::optional<std::string> &methods, const std::string &method);

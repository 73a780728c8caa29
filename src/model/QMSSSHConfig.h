#pragma once
// The per-connection files in the application support folder: the OpenSSH client configuration
// "<UUID>.ssh_config" that the external runner hands to ssh with the host alias "<UUID>", the
// known-hosts file "<UUID>.known_hosts" (of the connection's host preset, else its own) and the
// runner's log "<UUID>.log".
//
// Stored settings reach the configuration file, and through ProxyCommand a shell. A value that
// would change the file's meaning (a line break, a quote, a blank where none belongs, a shell
// metacharacter in what ProxyCommand runs) is refused: the writer answers an error in
// QMSSSHConfigErrorDomain and writes nothing. "customSSHOptions" is the one setting whose purpose
// is to add directives; it is written exactly as stored.

#include <string>
#include <string_view>

#include "model/QMSConnection.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

// Domain of the writer's refusals.
inline constexpr const char *QMSSSHConfigErrorDomain = "app.tallowgate.ssh-config";
// Code of a refusal: the connection status (8, error) with which the start is to fail.
inline constexpr long QMSSSHConfigUnsafeValueError = 8;
// User-info key of a refusal: the setting (or the part of the file) that was refused.
inline constexpr const char *QMSSSHConfigSettingKey = "QMSSSHConfigSetting";

// Everything the file is made from, read from the record in one go.
struct QMSSSHConfigSource {
    std::string uuid;                      // the connection's own "UUID"
    ConnectionType type = 0;               // its own type
    foundation::Dictionary own;            // its own stored settings
    // After host-preset inheritance: "sshServer", "sshPort", "sshUsername", "useCustomIdentity",
    // "sshIdentityFile", "compressData" (absent ones left out).
    foundation::Dictionary effective;
    std::string presetUUID;                // the resolved host preset's "UUID", else the connection's own
    bool presetIsHostPreset = false;       // the connection has a resolving host preset, or is one
    bool usesUnixSocketForwarding = false; // QMSConnection::usesUnixSocketForwarding
    std::string supportFolder;             // where the per-connection files live
    std::string corkscrewPath;             // the HTTP proxy-command program
    std::string logContext;                // prefix of log messages about the connection
};

// "<support folder>/<uuid>.ssh_config", ".known_hosts" and ".log" (support folder at call time).
std::string QMSSSHConfigFilePath(std::string_view uuid);
std::string QMSKnownHostsFilePath(std::string_view uuid);
std::string QMSRunnerLogFilePath(std::string_view uuid);
// The proxy-command program in the application's resource folder.
std::string QMSCorkscrewPath();

// True when uuid can name a file and a host alias: letters, digits and "-" only, not empty.
bool QMSSSHConfigIsSafeUUID(std::string_view uuid);

// The file's text (lines ended by CR LF), or a refusal naming the unsafe setting.
foundation::Expected<std::string> QMSSSHConfigText(const QMSSSHConfigSource &source);
// Builds the text and writes it in place over any previous file (mode 0600), creating the support
// folder. A refusal is logged and returned (nothing written); a write failure is logged as
// "%@ failed to write SSH configuration (error=%ld)" and returned as a POSIX error.
foundation::Expected<void> QMSWriteSSHConfigFile(const QMSSSHConfigSource &source);

// The source of a record: its settings, the inherited values and the resolved preset.
QMSSSHConfigSource QMSSSHConfigSourceForConnection(const QMSConnection &connection);
// Writes the connection's ssh_config file (QMSWriteSSHConfigFile of its source).
foundation::Expected<void> QMSWriteSSHConfig(const QMSConnection &connection);

// Delete the file of that kind named by the connection's own "UUID"; a missing file, an unsafe
// "UUID" or any other failure is ignored.
void QMSRemoveSSHConfigFile(const QMSConnection &connection);
void QMSRemoveKnownHostFile(const QMSConnection &connection);
void QMSRemoveLogFile(const QMSConnection &connection);

#pragma once
// The temporary ssh configuration of a console that goes through jump hosts: one Host block per
// jump host in chain order, then the target's block with its ProxyJump line. ssh parses the file,
// so every value that comes from stored settings (which a share or a backup may bring) is quoted
// or checked before anything is written: a line break must never start a directive of its own.

#include <optional>
#include <string>
#include <vector>

#include "model/QMSConnection.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

// value in double quotes: backslashes doubled, double quotes escaped, CR and LF made spaces. A
// missing value is the empty string.
std::string QMSQuotedSSHConfigValue(const std::optional<std::string> &value);

// The port text as ssh is given it: the trimmed setting when it is 1-65535 in digits (written
// without leading zeros), "22" when the setting is absent; nullopt otherwise.
std::optional<std::string> QMSConsoleSSHPortText(const foundation::Value &port);

struct QMSConsoleSSHConfig {
    std::string text;
    // One dictionary per jump host in chain order: "alias", "host", "username", "name".
    foundation::Array jumpHosts;
};

// The file's text for connection through jumpHosts (presets in chain order). Fails, in
// NSCocoaErrorDomain, when the target's or a jump host's UUID is missing or unsafe as an alias
// (code 4 with the texts of a missing preset or jump host) or a port is not 1-65535 (code 2048,
// "Enter a port from 1 to 65535.").
foundation::Expected<QMSConsoleSSHConfig> QMSConsoleSSHConfigText(const QMSConnection &connection,
                                                                 const std::vector<QMSConnection::Pointer> &jumpHosts);

// Creates path anew (never through a symbolic link, never over an existing file) with mode 0600
// and writes text through that very descriptor. A file that cannot be created is a POSIX error
// and the existing file stays untouched; a failed write removes the new file.
foundation::Expected<void> QMSWriteNewPrivateFile(const std::string &path, const std::string &text);

struct QMSConsoleSSHConfigFile {
    std::string path;
    foundation::Array jumpHosts;
};

// Builds the text and writes it as "Tallowgate-<UUID>.ssh_config" in the per-user runtime folder.
foundation::Expected<QMSConsoleSSHConfigFile> QMSWriteConsoleSSHConfigFile(const QMSConnection &connection,
                                                                          const std::vector<QMSConnection::Pointer> &jumpHosts);

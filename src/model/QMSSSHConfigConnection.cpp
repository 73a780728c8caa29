// The per-connection files of a QMSConnection record.

#include "model/QMSSSHConfig.h"

#include <unistd.h>

#include "platform/foundation/Paths.h"

using foundation::Dictionary;
using foundation::Value;

namespace {

// The keys of the file that a host preset can supply.
constexpr const char *kInheritedKeys[] = {
    ConnectionConfigKey::sshServer,         ConnectionConfigKey::sshPort,         ConnectionConfigKey::sshUsername,
    ConnectionConfigKey::useCustomIdentity, ConnectionConfigKey::sshIdentityFile, ConnectionConfigKey::compressData,
};

// The three removers differ only in pathFor. The check has to come before the path is built,
// because the stored "UUID" ends up in a path given to unlink, and "../x" would name a file
// outside the folder.
void removeFileOfConnection(const QMSConnection &connection, std::string (*pathFor)(std::string_view)) {
    const std::string uuid = connection.storedConfigForKey(ConnectionConfigKey::UUID).stringValue();
    if (!QMSSSHConfigIsSafeUUID(uuid)) return;
    ::unlink(pathFor(uuid).c_str());
}

}  // namespace

QMSSSHConfigSource QMSSSHConfigSourceForConnection(const QMSConnection &connection) {
    QMSSSHConfigSource source;
    source.own = connection.connectionConfig();
    source.type = connection.type();
    source.uuid = source.own.string(ConnectionConfigKey::UUID);
    for (const char *key : kInheritedKeys) {
        Value v = connection.effectiveSSHConfigForKey(key);
        // A null value is left out, so QMSSSHConfigText finds the key absent and writes no line
        // for it.
        if (!v.isNull()) source.effective.set(key, std::move(v));
    }
    const QMSConnection::Pointer preset = connection.resolvedHostProfile();
    // Without a preset the connection uses its own UUID, which gives it a known-hosts file of its
    // own.
    source.presetUUID = preset ? preset->storedConfigForKey(ConnectionConfigKey::UUID).stringValue() : source.uuid;
    // A host preset counts as one even if it resolves no other, which keeps its
    // StrictHostKeyChecking at "ask".
    source.presetIsHostPreset = preset != nullptr || connection.type() == ConnectionTypeHost;
    source.usesUnixSocketForwarding = connection.usesUnixSocketForwarding();
    source.supportFolder = foundation::paths::applicationSupport();
    source.corkscrewPath = QMSCorkscrewPath();
    source.logContext = connection.logContext();
    return source;
}

foundation::Expected<void> QMSWriteSSHConfig(const QMSConnection &connection) {
    return QMSWriteSSHConfigFile(QMSSSHConfigSourceForConnection(connection));
}

void QMSRemoveSSHConfigFile(const QMSConnection &connection) { removeFileOfConnection(connection, QMSSSHConfigFilePath); }
// Host keys accepted through a preset are in the file named by the preset's UUID, which this
// leaves in place.
void QMSRemoveKnownHostFile(const QMSConnection &connection) { removeFileOfConnection(connection, QMSKnownHostsFilePath); }
void QMSRemoveLogFile(const QMSConnection &connection) { removeFileOfConnection(connection, QMSRunnerLogFilePath); }

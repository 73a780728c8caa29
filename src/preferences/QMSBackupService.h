#pragma once
// The settings backup: one JSON document (SettingsBackupDocument) with the application
// settings, the whole connection tree, the proxy configuration, a fixed list of interface
// preferences from the standard user defaults and, encrypted, every saved password of those
// settings (QMSBackupCredentials). The service builds a document from the live stores, checks a
// document read from a file or a server, and restores one, rolling every store back when a step
// of the restore fails, so a damaged or altered file never replaces good settings.
//
// Class-level operations; no state but the preference table. Main thread (the restore only after
// the caller stopped the running connections).

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/QMSConnection.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "preferences/QMSBackupCredentials.h"

class QMSAppConfig;
class QMSConnections;

inline constexpr const char *QMSSettingsBackupFormat = "com.tallowgate.settings-backup";
// The version written; 1, 2 and 3 are read.
inline constexpr long QMSSettingsBackupVersion = 3;
// The largest backup accepted, in bytes (20 MiB); empty data is never a backup either.
inline constexpr std::size_t QMSSettingsBackupMaximumSize = 20971520;
// The file name extension of backup files (without the point).
inline constexpr const char *QMSSettingsBackupFileExtension = "tallowgatebackup";

// Members of a SettingsBackupDocument.
namespace SettingsBackupKey {
inline constexpr const char *format = "format";
inline constexpr const char *version = "version";
inline constexpr const char *createdAt = "createdAt";
inline constexpr const char *appConfig = "appConfig";
inline constexpr const char *transparentProxy = "transparentProxy";
inline constexpr const char *connections = "connections";
inline constexpr const char *encryptedCredentials = "encryptedCredentials";
inline constexpr const char *userDefaults = "userDefaults";
}  // namespace SettingsBackupKey

// User defaults of the WebDAV backup folder (carried by backups).
inline constexpr const char *QMSWebDAVBackupURLKey = "QMSWebDAVBackupURL";
inline constexpr const char *QMSWebDAVBackupUsernameKey = "QMSWebDAVBackupUsername";

// The kind of value a carried user default must hold (booleans count as numbers).
enum class BackupPreferenceKind { Number, String, Object, Array };

// A record of a backup with settings that run a command or open something switched on: its name
// (a container's name for the container's own settings), the keys of those settings (in
// commandSettingKeys() order) and its After Connect action (0 when that is not among them).
struct QMSSwitchedOffCommands {
    std::string name;
    std::vector<std::string> keys;
    long postConnectAction = 0;
};

class QMSBackupService : public QMSBackupCredentials {
public:
    QMSBackupService() = delete;

    // "<computer name>_<yyyyMMdd-HHmmss>.tallowgatebackup" (local time): the computer name, else
    // the host name, made safe for a file name and cut to 80 UTF-16 units (whole characters);
    // "Tallowgate" when nothing is left.
    static std::string defaultBackupFilename();

    // The settings without the keys a backup does not carry (only the default settings' keys
    // plus "managedInstanceName" and "managedConnectionAccount").
    static foundation::Dictionary sanitizedAppConfig(const foundation::Dictionary &settings);
    // A node reduced to "type", "config" (without password keys) and, for a container, its
    // sanitised "children"; errors 3, 4, 5.
    static foundation::Expected<foundation::Dictionary> sanitizedConnectionNode(const foundation::Value &node,
                                                                              bool expectsContainer);
    // A tree of container name to container node, sanitised; errors 3 to 7.
    static foundation::Expected<foundation::Dictionary> sanitizedConnections(const foundation::Value &tree);
    // The English container name of the type's records, or nothing (type 6 among others).
    static std::optional<std::string> canonicalContainerNameForType(ConnectionType type);
    // The tree's dictionary form keyed by canonical container names; error 15 for a container
    // without one or two with the same one.
    static foundation::Expected<foundation::Dictionary> canonicalConnectionsForConnections(const QMSConnections &connections);

    // The carried user-default keys and the kind each must hold; made once.
    static const std::map<std::string, BackupPreferenceKind, std::less<>> &backupPreferenceTypes();
    // The carried user defaults as they stand now (values of the wrong kind are left out).
    static foundation::Dictionary updatePreferences();
    // The further rule of a key: expanded states map strings to numbers, socket-path histories
    // hold strings only; every other key passes.
    static bool validBackupPreference(const foundation::Value &value, std::string_view key);

    // The document's bytes (indented JSON, sorted keys) for the live stores; a failure leaves
    // every store untouched.
    static foundation::Expected<std::string> backupDataForConnections(const QMSConnections &connections,
                                                                      const QMSAppConfig &appConfig,
                                                                      std::string_view password);

    // The document in data, checked and with its tree and settings sanitised. Sizes are checked
    // before anything is parsed (9); JSON errors are the reader's; 11, 3 to 7 and 14 otherwise.
    static foundation::Expected<foundation::Dictionary> validatedBackupDocumentFromData(std::string_view data);
    static foundation::Expected<void> validateBackupData(std::string_view data);
    // True when data is an acceptable document of version 2 or later.
    static bool backupDataRequiresPassword(std::string_view data);
    // Succeeds when data is an acceptable document whose credentials open with password.
    static foundation::Expected<void> validateBackupPassword(const std::optional<std::string> &password,
                                                             std::string_view data);

    // The settings of a connection record that run a command or open something when it connects
    // (extra ssh_config lines, hostname script, local command, remote script, action after
    // connecting); a restore switches every one of them off.
    static std::vector<std::string> commandSettingKeys();
    // The tree with every such setting switched off; *switchedOff counts those that were on and
    // *which lists them per record.
    static foundation::Dictionary connectionsByDisablingLocalCommands(const foundation::Dictionary &tree,
                                                                      std::size_t *switchedOff = nullptr,
                                                                      std::vector<QMSSwitchedOffCommands> *which = nullptr);
    // How many such settings an acceptable document holds switched on (0 for any other data).
    static std::size_t enabledCommandSettingCount(std::string_view data);
    // Which such settings an acceptable document holds switched on, per record in the tree's order
    // (nothing for any other data).
    static std::vector<QMSSwitchedOffCommands> enabledCommandSettings(std::string_view data);
    // True when an acceptable document holds a record with any such setting on.
    static bool backupDataContainsEnabledLocalCommands(std::string_view data);
    // The settings of the app lock ("security..." keys of the application settings).
    static bool isSecuritySettingKey(std::string_view key);
    // True when an acceptable document would change a setting of the app lock.
    static bool backupDataChangesSecuritySettings(std::string_view data, const QMSAppConfig &appConfig);

    // Replaces the connections file, the settings, the passwords and the proxy configuration with
    // the backup's, reloads the in-memory connection tree, then sets the carried user defaults.
    // Every command setting comes back switched off; while a master password exists, the app
    // lock's settings stay as they are unless securityChangeAuthorized. Refuses (22) while a record of
    // the current tree runs. Every failure from the first write on puts the files, the settings,
    // the keychain items and the proxy configuration back as they were.
    static foundation::Expected<void> restoreBackupData(std::string_view data, QMSConnections &connections,
                                                        QMSAppConfig &appConfig,
                                                        const std::optional<std::string> &password,
                                                        bool securityChangeAuthorized = false);
};

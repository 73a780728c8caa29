/*
 * Turns the current settings into one JSON backup document and puts such a document back in place.
 * Building gathers the connection tree, the app settings, the proxy configuration and a fixed list
 * of user defaults; record passwords are stripped from the tree, and a separate encrypted section
 * is made from the live connections. Every reading path first goes through
 * validatedBackupDocumentFromData, which checks the version's required sections and returns a
 * cleaned document that the later steps rely on without null checks. Restoring does its checks and
 * the decryption before the first write, then replaces connections, settings, credentials and
 * proxy in that order, with a rollback if one of these steps fails. Commands found in restored
 * connections are switched off before the tree is written.
 */
#include "preferences/QMSBackupService.h"

#include "applock/QMSAppSecurity.h"
#include "model/QMSAppConfig.h"
#include "model/QMSConnectionContainer.h"
#include "model/QMSConnections.h"
#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/system/ComputerName.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "shell/QMSUpdaterDefaults.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Error;
using foundation::Expected;
using foundation::Value;
namespace BackupKey = SettingsBackupKey;

namespace {

// Several checks share one of these texts, so the numeric code passed with it is what tells the
// failing check apart.
constexpr const char *kInvalidConnectionData = "The backup contains invalid connection data.";
constexpr const char *kNotConvertible = "The current settings could not be converted to a backup.";
constexpr const char *kFormatNotSupported = "This backup format is not supported.";
constexpr const char *kConnectionsNotRestored = "The connection settings could not be restored.";
constexpr const char *kSettingsNotRestored = "The application settings could not be restored.";

// Erased from the config of containers and connections alike, both when a backup is built and when
// one is read.
constexpr const char *kPasswordKeys[] = {ConnectionConfigKey::sshPassword, ConnectionConfigKey::httpProxyPassword,
                                         ConnectionConfigKey::vncPassword, "administratorPassword"};

// Used by the preference table and by validBackupPreference; both must see the same key or the
// dictionary's contents go unchecked.
constexpr const char *kExpandedStatesKey = "QMSConnectionGroupExpandedStates";

// Codes 3 to 5 come from a single node, 6 and 7 from the top level of the tree, and 15 from naming
// the containers.
Error invalidConnectionData(long code) {
    return QMSBackupService::errorWithCode(code, QMSLocalizedString(kInvalidConnectionData));
}
// Code 11 means the document's header or required sections do not fit; 14 means its user defaults
// do not.
Error formatNotSupported(long code) {
    return QMSBackupService::errorWithCode(code, QMSLocalizedString(kFormatNotSupported));
}

// Compares only the outer kind; what an array or dictionary holds is left to
// validBackupPreference.
bool hasKind(const Value &value, BackupPreferenceKind kind) {
    switch (kind) {
    case BackupPreferenceKind::Number: return value.isNumber();
    case BackupPreferenceKind::String: return value.isString();
    case BackupPreferenceKind::Object: return value.isDictionary();
    case BackupPreferenceKind::Array: return value.isArray();
    }
    // Reached only for a value outside the enumeration, which then matches nothing.
    return false;
}

// The name with every control character and path or drive separator made a "_".
std::string replacingUnsafeCharacters(const std::string &name) {
    // The loop below takes a character's length from its lead byte and reads that many bytes
    // without a bounds check, so the text has to be well-formed UTF-8 before it starts.
    std::string text = foundation::text::repairUTF8(name);
    std::string out;
    for (size_t i = 0; i < text.size();) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // Drops the length bits of the lead byte, then the loop adds six bits per following byte.
        // For C3 A9 the length is 2, the mask 0x7F >> 2 is 0x1F, and 3 shifted by six with 0x29
        // added gives 0xE9.
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (c == '/' || c == ':' || c == '\\' || foundation::text::isControl(c)) out += '_';
        else out.append(text, i, length);
        i += length;
    }
    return out;
}

}  // namespace

// ---- File name ----------------------------------------------------------------------------------

std::string QMSBackupService::defaultBackupFilename() {
    std::string name = sys::ComputerName::current();
    // The host name stands in when there is no computer name; if cleaning leaves nothing of
    // either, the fixed name below is used.
    if (name.empty()) name = sys::ComputerName::hostName();
    name = foundation::text::trim(replacingUnsafeCharacters(name));
    // Shrinks runs of underscores to one by removing a character per pass: "a/:b" has become
    // "a__b" and ends as "a_b". Each pass shortens the name, so the loop ends.
    for (size_t at; (at = name.find("__")) != std::string::npos;) name.erase(at, 1);
    if (name.empty()) name = "Tallowgate";
    // The limit counts UTF-16 units, not bytes: a name of 80 units stays whole, one of 81 is cut.
    if (foundation::text::utf16Length(name) >= 81) name = foundation::text::prefixComposedUTF16(name, 80);
    // The fixed POSIX locale keeps the digits and the calendar independent of the user's regional
    // settings.
    std::string date = foundation::text::formatDate(foundation::Date::now(), "yyyyMMdd-HHmmss", "en_US_POSIX", "");
    return name + "_" + date + "." + QMSSettingsBackupFileExtension;
}

// ---- Sanitising ---------------------------------------------------------------------------------

Dictionary QMSBackupService::sanitizedAppConfig(const Dictionary &settings) {
    // Works as a list of permitted keys: a key that is neither in defaultConfig nor named below is
    // dropped without an error. It runs on the way out and on the way in, so a setting missing
    // from defaultConfig would travel in neither direction.
    Dictionary out;
    auto carry = [&](const std::string &key) {
        // A null counts as absent, so it never reaches the result.
        const Value *value = settings.find(key);
        if (value && !value->isNull()) out.set(key, *value);
    };
    for (const auto &[key, value] : QMSAppConfig::defaultConfig()) carry(key);
    // Carried by name, so these two travel whether or not defaultConfig lists them.
    carry("managedInstanceName");
    carry("managedConnectionAccount");
    return out;
}

// Checks one node and rebuilds it from its type, config and children alone; other keys of the node
// are dropped. The tree is exactly two levels deep: a container calls this for its children with
// expectsContainer false, and a child with children of its own is refused. One bad child fails the
// whole container.
Expected<Dictionary> QMSBackupService::sanitizedConnectionNode(const Value &node, bool expectsContainer) {
    const Dictionary *object = node.asDictionary();
    if (!object) return invalidConnectionData(3);
    const Value *typeValue = object->find(ConnectionNodeKey::type);
    std::optional<std::int64_t> type = typeValue ? wholeNumber(*typeValue) : std::nullopt;
    const Dictionary *config = object->dictionary(ConnectionNodeKey::config);
    const Value *childrenValue = object->find(ConnectionNodeKey::children);
    const Dictionary *children = childrenValue ? childrenValue->asDictionary() : nullptr;
    // A container needs the container type and a children dictionary, which may be empty. A
    // connection must have no children key at all, not even a null one, and its type must lie
    // between the first and last enumerators named here, so the test depends on the order of
    // ConnectionType.
    bool shaped = type && config &&
                  (expectsContainer ? *type == ConnectionTypeContainer && children
                                    : *type >= ConnectionTypeLocalForward && *type <= ConnectionTypeHost && !childrenValue);
    if (!shaped) return invalidConnectionData(4);

    // Cleans a copy, since the node passed in is const and may belong to the caller's tree.
    Dictionary cleanConfig = *config;
    for (const char *key : kPasswordKeys) cleanConfig.erase(key);
    Dictionary result{{ConnectionNodeKey::type, Value(*type)}, {ConnectionNodeKey::config, std::move(cleanConfig)}};
    if (expectsContainer) {
        Dictionary cleanChildren;
        for (const auto &[name, child] : *children) {
            if (name.empty()) return invalidConnectionData(5);
            auto clean = sanitizedConnectionNode(child, false);
            if (!clean) return clean.error();
            cleanChildren.set(name, std::move(*clean));
        }
        result.set(ConnectionNodeKey::children, std::move(cleanChildren));
    }
    return result;
}

// Anything but a dictionary gives code 6, including the null value passed in when a document has
// no connections. An empty dictionary is accepted and gives an empty tree.
Expected<Dictionary> QMSBackupService::sanitizedConnections(const Value &tree) {
    const Dictionary *containers = tree.asDictionary();
    if (!containers) return invalidConnectionData(6);
    Dictionary out;
    for (const auto &[name, node] : *containers) {
        if (name.empty()) return invalidConnectionData(7);
        auto clean = sanitizedConnectionNode(node, true);
        if (!clean) return clean.error();
        out.set(name, std::move(*clean));
    }
    return out;
}

// These names become keys in the document, so they are fixed and not localized. The container type
// itself and unknown numbers have no name, which the caller turns into an error.
std::optional<std::string> QMSBackupService::canonicalContainerNameForType(ConnectionType type) {
    switch (type) {
    case ConnectionTypeLocalForward: return "Local Forwards";
    case ConnectionTypeRemoteForward: return "Remote Forwards";
    case ConnectionTypeSOCKSProxy: return "SOCKS Proxies";
    case ConnectionTypeSSH: return "SSH Connections";
    case ConnectionTypeX11: return "X11 Connections";
    case ConnectionTypeManagedLocalForward: return "Managed Local Forward";
    case ConnectionTypeManagedRemoteForward: return "Managed Remote Forward";
    case ConnectionTypeManagedSOCKSProxy: return "Managed SOCKS Proxies";
    case ConnectionTypeHost: return "My Hosts";
    default: return std::nullopt;
    }
}

// Renames the top-level containers by the type of connection they hold, so the document does not
// depend on the names used in the tree. Passwords are still present in the result;
// sanitizedConnections has to run on it afterwards.
Expected<Dictionary> QMSBackupService::canonicalConnectionsForConnections(const QMSConnections &connections) {
    Dictionary out;
    for (auto &[name, node] : connections.connectionsToDictionary()) {
        std::optional<std::int64_t> type;
        const Dictionary *container = node.asDictionary();
        const Dictionary *children = container ? container->dictionary(ConnectionNodeKey::children) : nullptr;
        // The first child alone decides the container's type; its siblings are not compared with
        // it. A container whose first child has type ConnectionTypeSSH is written as "SSH
        // Connections" whatever it was called.
        if (children && !children->empty()) {
            const Dictionary *child = children->begin()->second.asDictionary();
            const Value *childType = child ? child->find(ConnectionNodeKey::type) : nullptr;
            if (childType && childType->isNumber()) type = childType->integerValue();
        }
        // An empty container, or one whose first child has no numeric type, can only be recognized
        // by its name.
        if (!type) type = QMSConnectionContainerChildTypeFromLegacyName(name);
        std::optional<std::string> canonical = canonicalContainerNameForType(ConnectionType(*type));
        // Two containers that resolve to the same name stop the backup, because the second would
        // otherwise replace the first in the output.
        if (!canonical || out.contains(*canonical)) return invalidConnectionData(15);
        // The tree's stored form leaves "children" out of an empty container; a document's
        // container always has it.
        if (Dictionary *stored = node.asDictionary(); stored && !stored->contains(ConnectionNodeKey::children))
            stored->set(ConnectionNodeKey::children, Dictionary{});
        out.set(*canonical, std::move(node));
    }
    return out;
}

// ---- Carried user defaults ----------------------------------------------------------------------

const std::map<std::string, BackupPreferenceKind, std::less<>> &QMSBackupService::backupPreferenceTypes() {
    using K = BackupPreferenceKind;
    // The one list behind collecting, validating and restoring preferences. A default that is not
    // here is neither backed up nor written back, even if a document contains it. A new array or
    // dictionary entry also needs a branch in validBackupPreference if its elements are to be
    // checked.
    static const std::map<std::string, BackupPreferenceKind, std::less<>> table{
        {QMSUpdaterScheduledCheckIntervalKey, K::Number},
        {QMSUpdaterAutomaticallyUpdatesKey, K::Number},
        {QMSUpdaterEnableAutomaticChecksKey, K::Number},
        {QMSWebDAVBackupURLKey, K::String},
        {QMSWebDAVBackupUsernameKey, K::String},
        {"QMSLogWrapLines", K::Number},
        {"QMSLogAutoScroll", K::Number},
        {"QMSRelatedLogWrapLines", K::Number},
        {"QMSRelatedLogAutoScroll", K::Number},
        {"QMSRelatedLogsHidden", K::Number},
        {"QMSExclusiveGroupExpansion", K::Number},
        {"QMSShowConnectionSubtitles", K::Number},
        {"QMSLastConnectionPanelGroupMode", K::Number},
        {"QMSNavigationCollapsed", K::Number},
        {kExpandedStatesKey, K::Object},
        {"QMSLastSelectedConnectionUUID", K::String},
        {QMSRemoteSocketPathHistory, K::Array},
        {QMSLocalSocketPathHistory, K::Array},
    };
    return table;
}

// Looks inside the keys that hold collections; for every other key it answers true, so callers
// test hasKind first. Empty collections pass.
bool QMSBackupService::validBackupPreference(const Value &value, std::string_view key) {
    if (key == kExpandedStatesKey) {
        const Dictionary *states = value.asDictionary();
        if (!states) return false;
        for (const auto &[name, state] : *states)
            if (!state.isNumber()) return false;
        return true;
    }
    if (key == QMSRemoteSocketPathHistory || key == QMSLocalSocketPathHistory) {
        const Array *paths = value.asArray();
        if (!paths) return false;
        for (const Value &path : *paths)
            if (!path.isString()) return false;
        return true;
    }
    return true;
}

// A stored value of the wrong kind is simply left out, so one odd preference does not prevent a
// backup. Reading is stricter: the same value in a document makes the whole document unacceptable.
Dictionary QMSBackupService::updatePreferences() {
    Dictionary out;
    foundation::UserDefaults &defaults = foundation::UserDefaults::standard();
    for (const auto &[key, kind] : backupPreferenceTypes()) {
        std::optional<Value> value = defaults.object(key);
        if (value && hasKind(*value, kind) && validBackupPreference(*value, key)) out.set(key, std::move(*value));
    }
    return out;
}

// ---- Building -----------------------------------------------------------------------------------

Expected<std::string> QMSBackupService::backupDataForConnections(const QMSConnections &connections,
                                                                 const QMSAppConfig &appConfig,
                                                                 std::string_view password) {
    // Naming comes before sanitizing because the stored form may lack the children key, which
    // sanitizedConnectionNode requires of a container.
    auto canonical = canonicalConnectionsForConnections(connections);
    if (!canonical) return canonical.error();
    auto tree = sanitizedConnections(Value(std::move(*canonical)));
    if (!tree) return tree.error();
    std::optional<Dictionary> proxy = QMSProxyConfiguration::load();
    // A result from validate means a problem was found, so a configuration that cannot be loaded
    // and one that does not validate both end here.
    if (!proxy || QMSProxyConfiguration::validate(Value(*proxy))) return errorWithCode(8, QMSLocalizedString(kNotConvertible));
    // Takes the live connections and not the tree above, from which the passwords have already
    // been removed.
    auto credentials = encryptedCredentialsForConnections(connections, appConfig, *proxy, password);
    if (!credentials) return credentials.error();

    Dictionary document{
        {BackupKey::format, QMSSettingsBackupFormat},
        {BackupKey::version, QMSSettingsBackupVersion},
        {BackupKey::createdAt, foundation::text::formatDate(foundation::Date::now(), "yyyy-MM-dd'T'HH:mm:ss'Z'")},
        {BackupKey::appConfig, sanitizedAppConfig(appConfig.configDictionary())},
        {BackupKey::transparentProxy, std::move(*proxy)},
        {BackupKey::connections, std::move(*tree)},
        {BackupKey::encryptedCredentials, std::move(*credentials)},
        {BackupKey::userDefaults, updatePreferences()},
    };
    Value content(std::move(document));
    // Checked before serializing, so a value that JSON cannot express ends in an error instead of
    // a document.
    if (!isValidJSONContent(content)) return errorWithCode(8, QMSLocalizedString(kNotConvertible));
    return foundation::toJSON(content, {.sortedKeys = true, .pretty = true});
}

// ---- Reading ------------------------------------------------------------------------------------

Expected<Dictionary> QMSBackupService::validatedBackupDocumentFromData(std::string_view data) {
    // The size is tested before parsing, so oversized input is turned away without being parsed. A
    // size exactly at the maximum is accepted.
    if (data.empty() || data.size() > QMSSettingsBackupMaximumSize)
        return errorWithCode(9, QMSLocalizedString("The selected backup file is invalid or too large."));
    auto parsed = foundation::parseJSON(data);
    if (!parsed) return parsed.error();
    Dictionary *document = parsed->asDictionary();
    if (!document) return formatNotSupported(11);

    std::optional<long> version = documentVersion(*document);
    // Versions add requirements: version 1 needs the app settings and user defaults, version 2
    // also the encrypted credentials, version 3 also a proxy configuration that validates.
    // Versions below 1 or above the current one are refused. A proxy section in an older document
    // is not examined here.
    const Value *format = document->find(BackupKey::format);
    bool acceptable = format && format->asString() && *format->asString() == QMSSettingsBackupFormat && version &&
                      *version >= 1 && *version <= QMSSettingsBackupVersion &&
                      document->dictionary(BackupKey::appConfig) && document->dictionary(BackupKey::userDefaults);
    if (acceptable && *version >= 2) acceptable = document->dictionary(BackupKey::encryptedCredentials) != nullptr;
    if (acceptable && *version >= 3) {
        const Value *proxy = document->find(BackupKey::transparentProxy);
        acceptable = proxy && proxy->isDictionary() && !QMSProxyConfiguration::validate(*proxy);
    }
    if (!acceptable) return formatNotSupported(11);

    const Value *connections = document->find(BackupKey::connections);
    // A missing section becomes a null value, which sanitizedConnections refuses; connections are
    // therefore required in every version.
    auto tree = sanitizedConnections(connections ? *connections : Value());
    if (!tree) return tree.error();

    const Dictionary &userDefaults = *document->dictionary(BackupKey::userDefaults);
    for (const auto &[key, kind] : backupPreferenceTypes()) {
        const Value *value = userDefaults.find(key);
        // A listed preference may be absent; only one that is present with the wrong kind or
        // contents is refused.
        if (value && !(hasKind(*value, kind) && validBackupPreference(*value, key))) return formatNotSupported(14);
    }
    // Covers the whole section, including keys that the table does not list and that are not
    // restored.
    if (!isValidJSONContent(Value(userDefaults))) return formatNotSupported(14);

    // From here on the document holds the cleaned tree and settings in place of what was read, so
    // callers never see the dropped keys or record passwords.
    document->set(BackupKey::connections, std::move(*tree));
    document->set(BackupKey::appConfig, sanitizedAppConfig(*document->dictionary(BackupKey::appConfig)));
    return std::move(*document);
}

Expected<void> QMSBackupService::validateBackupData(std::string_view data) {
    auto document = validatedBackupDocumentFromData(data);
    if (!document) return document.error();
    return {};
}

// False means either a version 1 document or one that did not validate, so a caller who needs to
// tell these apart has to use validateBackupData.
bool QMSBackupService::backupDataRequiresPassword(std::string_view data) {
    auto document = validatedBackupDocumentFromData(data);
    return document && documentVersion(*document).value_or(0) >= 2;
}

// Tries the password by decrypting the credentials and discarding the result; nothing is stored.
Expected<void> QMSBackupService::validateBackupPassword(const std::optional<std::string> &password,
                                                        std::string_view data) {
    auto document = validatedBackupDocumentFromData(data);
    if (!document) return document.error();
    auto payload = decryptedCredentialsFromDocument(*document, password);
    if (!payload) return payload.error();
    return {};
}

namespace {

// The settings of a connection record that make this program run a command or open something on
// its own: extra ssh_config lines (ProxyCommand, Match exec, KnownHostsCommand), the hostname
// script, local commands, remote scripts and the action after connecting. Each is switched off
// by its value here; the texts they would run stay for the user to review.
struct CommandSwitch {
    // The setting's name in a connection's config, and the value that turns it off. That value is
    // a boolean for the flags and the number 0 for the two settings that hold a choice.
    const char *key;
    Value off;
};
const std::vector<CommandSwitch> &commandSwitches() {
    using namespace ConnectionConfigKey;
    static const std::vector<CommandSwitch> switches{
        {addSSHOptions, Value(false)},       {useScriptForHostname, Value(0)}, {localCommandEnabled, Value(false)},
        {remoteScriptEnabled, Value(false)}, {postConnectAction, Value(0)},
    };
    return switches;
}

// Any text counts as on, so the strings "0" and "false" do too, while an empty string is off. This
// leans towards switching a setting off when its stored form is unusual.
bool isSwitchedOn(const Value &value) { return value.isString() ? !value.stringValue().empty() : value.boolValue(); }

// Switches off every command setting of one record's settings; answers how many were on and, in
// *which (when given), which they were. A record with any of them on gets every one written off,
// so none is left to a default.
std::size_t switchOffCommands(Dictionary &settings, const std::string &name, std::vector<QMSSwitchedOffCommands> *which) {
    // The first pass only records, because the second overwrites the values it looks at, among
    // them the action number kept for the caller.
    QMSSwitchedOffCommands found{name, {}, 0};
    for (const CommandSwitch &each : commandSwitches()) {
        const Value *value = settings.find(each.key);
        if (!value || !isSwitchedOn(*value)) continue;
        found.keys.emplace_back(each.key);
        if (std::string_view(each.key) == ConnectionConfigKey::postConnectAction) found.postConnectAction = value->integerValue();
    }
    // With remoteScriptEnabled true and the other four absent, the count is 1 and all five keys
    // are written. With nothing on, keys that exist are normalized to their off value and absent
    // ones stay absent.
    const std::size_t count = found.keys.size();
    for (const CommandSwitch &each : commandSwitches())
        if (count > 0 || settings.find(each.key)) settings.set(each.key, each.off);
    if (which && count > 0) which->push_back(std::move(found));
    return count;
}

}  // namespace

std::vector<std::string> QMSBackupService::commandSettingKeys() {
    std::vector<std::string> keys;
    for (const CommandSwitch &each : commandSwitches()) keys.emplace_back(each.key);
    return keys;
}

// Works on a copy and covers the containers' own configs as well as their children's. The count is
// of settings, while the list has one entry per record: two records with two and one settings on
// give 3 and a list of two. Entries that are not dictionaries are passed over.
Dictionary QMSBackupService::connectionsByDisablingLocalCommands(const Dictionary &tree, std::size_t *switchedOff,
                                                                  std::vector<QMSSwitchedOffCommands> *which) {
    Dictionary out = tree;
    std::size_t count = 0;
    for (auto &[containerName, container] : out) {
        Dictionary *containerNode = container.asDictionary();
        if (!containerNode) continue;
        if (Value *config = containerNode->find(ConnectionNodeKey::config); config && config->asDictionary())
            count += switchOffCommands(*config->asDictionary(), containerName, which);
        Value *children = containerNode->find(ConnectionNodeKey::children);
        if (!children || !children->asDictionary()) continue;
        for (auto &[childName, child] : *children->asDictionary()) {
            Dictionary *childNode = child.asDictionary();
            Value *config = childNode ? childNode->find(ConnectionNodeKey::config) : nullptr;
            if (config && config->asDictionary()) count += switchOffCommands(*config->asDictionary(), childName, which);
        }
    }
    if (switchedOff) *switchedOff = count;
    return out;
}

// A document that does not validate counts as 0.
std::size_t QMSBackupService::enabledCommandSettingCount(std::string_view data) {
    std::size_t count = 0;
    for (const QMSSwitchedOffCommands &record : enabledCommandSettings(data)) count += record.keys.size();
    return count;
}

// Runs the same pass as a restore and throws the changed tree away, so what is announced
// beforehand matches what the restore will switch off.
std::vector<QMSSwitchedOffCommands> QMSBackupService::enabledCommandSettings(std::string_view data) {
    auto document = validatedBackupDocumentFromData(data);
    if (!document) return {};
    std::vector<QMSSwitchedOffCommands> which;
    connectionsByDisablingLocalCommands(*document->dictionary(BackupKey::connections), nullptr, &which);
    return which;
}

bool QMSBackupService::backupDataContainsEnabledLocalCommands(std::string_view data) {
    return enabledCommandSettingCount(data) > 0;
}

// The prefix is what puts a setting under the protection in restoreBackupData; an app lock setting
// named differently would be restored like any other.
bool QMSBackupService::isSecuritySettingKey(std::string_view key) { return key.starts_with("security"); }

// Answers false for a document that does not validate, so it says nothing about whether the data
// is usable.
bool QMSBackupService::backupDataChangesSecuritySettings(std::string_view data, const QMSAppConfig &appConfig) {
    auto document = validatedBackupDocumentFromData(data);
    if (!document) return false;
    const Dictionary &restored = *document->dictionary(BackupKey::appConfig);
    // What each side is in effect: a key the backup leaves out is restored as its default.
    for (const auto &[key, fallback] : QMSAppConfig::defaultConfig()) {
        if (!isSecuritySettingKey(key)) continue;
        const Value *then = restored.find(key);
        // If the current value is true, the default is false and the backup lacks the key, this is
        // a change, although the backup never mentions it.
        if (appConfig.configForKey(key) != (then ? *then : fallback)) return true;
    }
    return false;
}

// ---- Restoring ----------------------------------------------------------------------------------

Expected<void> QMSBackupService::restoreBackupData(std::string_view data, QMSConnections &connections,
                                                   QMSAppConfig &appConfig, const std::optional<std::string> &password,
                                                   bool securityChangeAuthorized) {
    // Nothing is written until the tree file further down, so an invalid document, a wrong
    // password or a running connection leaves the present settings as they were.
    auto document = validatedBackupDocumentFromData(data);
    if (!document) return document.error();
    auto payload = decryptedCredentialsFromDocument(*document, password);
    if (!payload) return payload.error();
    // Done on every restore, whatever the caller asked the user beforehand.
    Dictionary tree = connectionsByDisablingLocalCommands(*document->dictionary(BackupKey::connections));
    Dictionary restoredSettings = *document->dictionary(BackupKey::appConfig);
    // Without a master password there is no lock to protect, so the backup's values are taken as
    // they are.
    if (!securityChangeAuthorized && QMSAppSecurity::hasMasterPassword()) {
        // Only someone who proved to be the owner may weaken the lock: the current values stay.
        const Dictionary current = appConfig.configDictionary();
        for (const auto &[key, value] : QMSAppConfig::defaultConfig()) {
            if (!isSecuritySettingKey(key)) continue;
            if (const Value *kept = current.find(key)) restoredSettings.set(key, *kept);
            else restoredSettings.erase(key);
        }
    }

    Error connectionsNotRestored = errorWithCode(22, QMSLocalizedString(kConnectionsNotRestored));
    // Callers must have stopped the connections first: a single running one ends the restore.
    // Records without a process are passed by.
    for (const auto &record : connections.allConnections()) {
        auto runner = record->connectionProcess();
        if (runner && runner->isRunning()) return connectionsNotRestored;
    }

    // What the rollback puts back.
    const Dictionary keptTree = connections.connectionsToDictionary();
    const Dictionary keptSettings = appConfig.configDictionary();
    // Without this section the current proxy configuration is neither replaced nor kept for a
    // rollback. With it, the present one must be loadable, or there would be nothing to go back
    // to.
    const Value *newProxy = document->find(BackupKey::transparentProxy);
    std::optional<Dictionary> keptProxy;
    if (newProxy) {
        keptProxy = QMSProxyConfiguration::load();
        if (!keptProxy) return errorWithCode(13, QMSLocalizedString(kSettingsNotRestored));
    }

    const std::string treePath = QMSConnections::connectionsFilePath();
    // Needs no rollback when it fails, as no other store has been changed yet.
    if (auto written = foundation::writePropertyListFile(treePath, Value(std::move(tree))); !written) {
        QMS_LOG_ERROR("settings backup restore could not write the connections file error_domain=%@ error_code=%ld",
                      written.error().domain, written.error().code);
        return errorWithCode(12, QMSLocalizedString(kConnectionsNotRestored));
    }

    // Stays empty until the settings are in place, so a failure in that step rolls back without
    // touching credentials.
    std::optional<BackupCredentialSnapshot> snapshot;
    // Carries on past its own failures and logs them, so one store that cannot be written does not
    // keep the others from being put back. Credentials go first, while appConfig still holds the
    // settings under which the snapshot was taken. The proxy is not part of it; see
    // restoreKeptProxy.
    auto rollBack = [&](const char *step) {
        QMS_LOG_ERROR("settings backup restore failed at step=%s; putting the previous settings back", step);
        if (snapshot) restoreCredentialSnapshot(*snapshot);
        if (!foundation::writePropertyListFile(treePath, Value(keptTree)))
            QMS_LOG_ERROR("settings backup rollback could not write the connections file back");
        if (!appConfig.replaceConfigWithDictionary(Value(keptSettings)))
            QMS_LOG_ERROR("settings backup rollback could not write the settings back");
    };

    if (!appConfig.replaceConfigWithDictionary(Value(std::move(restoredSettings)))) {
        rollBack("settings");
        return errorWithCode(13, QMSLocalizedString(kSettingsNotRestored));
    }

    // Has to come before restoreCredentialPayload, which replaces the values the snapshot is there
    // to keep.
    snapshot = credentialSnapshotForPayload(*payload, appConfig);
    if (auto stored = restoreCredentialPayload(*payload, appConfig); !stored) {
        rollBack("credentials");
        return stored.error();
    }

    // Called in addition to rollBack from the proxy step onwards; earlier failures happen before
    // the proxy is touched. It does nothing when the document had no proxy section, because
    // keptProxy is then empty.
    auto restoreKeptProxy = [&] {
        if (keptProxy && !QMSProxyConfiguration::save(*keptProxy))
            QMS_LOG_ERROR("settings backup rollback could not save the previous proxy configuration");
    };
    if (newProxy) {
        // A version-2 document's configuration was not checked in advance: anything but a
        // dictionary is saved as an empty one, which the store's validation refuses.
        const Dictionary *configuration = newProxy->asDictionary();
        if (auto saved = QMSProxyConfiguration::save(configuration ? *configuration : Dictionary{}); !saved) {
            rollBack("proxy");
            restoreKeptProxy();
            return saved.error();
        }
    }

    // The in-memory tree must follow the new file now: left on the old tree, its next save would
    // write the old connections over the restored ones.
    if (!connections.reloadConnections()) {
        rollBack("reload");
        restoreKeptProxy();
        return connectionsNotRestored;
    }

    // Left until the steps that can fail are over, since rollBack does not cover user defaults. A
    // preference missing from the backup keeps its current value.
    foundation::UserDefaults &defaults = foundation::UserDefaults::standard();
    const Dictionary &userDefaults = *document->dictionary(BackupKey::userDefaults);
    for (const auto &[key, kind] : backupPreferenceTypes())
        if (const Value *value = userDefaults.find(key)) defaults.set(key, *value);
    QMS_LOG_INFO("settings backup restored (version %ld)", documentVersion(*document).value_or(0));
    return {};
}

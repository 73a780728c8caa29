/*
 * Holds one connection's settings, tree links, status and runner. A record is made in two steps,
 * construction and then finishCreation, which attaches a runner and completes the settings.
 * Getters copy fields under fieldsMutex_, so callers work on snapshots. Settings are read in
 * layers: storedConfigForKey gives the raw value, configForKey adds the keychain passwords, and
 * effectiveSSHConfigForKey adds the linked host preset. Status updates are queued and announced on
 * the main thread; dequeueStatusUpdate takes them off the queue and setStatusWithUpdate applies
 * them.
 */
#include "model/QMSConnection.h"

#include <algorithm>
#include <set>
#include <utility>

#include "model/QMSConnectionContainer.h"
#include "model/QMSConnectionErrorState.h"
#include "model/QMSKeychain.h"
#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "model/QMSUser.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Identifiers.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::DispatchQueue;
using foundation::Value;
namespace Key = ConnectionConfigKey;

namespace {

// Guards gManagedFactory, which setManagedConnectionFactory may replace while another thread is
// making a record.
std::mutex gFactoryMutex;
QMSConnection::RecordFactory gManagedFactory;

// Text of a setting as "%@" would show it: strings as they are, numbers in decimal, else "".
std::string textOf(const Value &value) {
    if (const std::string *s = value.asString()) return *s;
    if (value.isNumber()) return foundation::QMSFormat("%@", value);
    return {};
}

// Ports are compared as integers, so a port stored as the text "22" equals the number 22. Host and
// user are compared as exact text, so a change of letter case counts as a different endpoint.
bool endpointsEqual(const Dictionary &a, const Dictionary &b) {
    return textOf(a[UDPEndpointKey::host]) == textOf(b[UDPEndpointKey::host]) &&
           a[UDPEndpointKey::port].integerValue() == b[UDPEndpointKey::port].integerValue() &&
           textOf(a[UDPEndpointKey::user]) == textOf(b[UDPEndpointKey::user]);
}

// Decodes one UTF-8 code point at s[i] and advances i; a malformed sequence reads as U+FFFD and
// advances by one byte.
char32_t nextCodePoint(std::string_view s, size_t &i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    // The value 9 marks a byte that cannot start a sequence: a stray continuation byte (0x80 to
    // 0xBF) or one from 0xF8 up.
    size_t extra = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : 9;
    if (extra == 0) {
        ++i;
        return lead;
    }
    // The second test catches a sequence cut off by the end of the text, so the loop below cannot
    // read past it.
    if (extra == 9 || i + extra >= s.size()) {
        ++i;
        return 0xFFFD;
    }
    // Keeps the payload bits of the lead byte. For the bytes C3 A9, extra is 1 and the mask is
    // 0x1F, which leaves 3; the loop then makes (3 << 6) | 0x29 = 0xE9, the letter "é".
    char32_t cp = lead & (0x7F >> (extra + 1));
    for (size_t k = 1; k <= extra; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    i += extra + 1;
    return cp;
}

// An absolute path without control characters, blanks, backslashes, quotes or "#", at most 100
// UTF-8 bytes: what the forwarding engine and OpenSSH accept as a Unix socket path.
bool isValidSocketPath(std::string_view path) {
    // size() counts bytes, which is the unit of the limit: a path of 60 two-byte letters is too
    // long although it has only 60 characters.
    if (path.empty() || path.front() != '/' || path.size() > 100) return false;
    for (size_t i = 0; i < path.size();) {
        char32_t c = nextCodePoint(path, i);
        if (foundation::text::isControl(c) || c == ' ' || c == '\\' || c == '"' || c == '\'' || c == '#') return false;
    }
    return true;
}

const char *socketHistoryKey(ConnectionType type) {
    // The history belongs to the side on which the socket lives. A local forward ends at a socket
    // on the server, hence the remote history; a remote forward ends at one on this machine.
    return type == ConnectionTypeLocalForward ? QMSRemoteSocketPathHistory : QMSLocalSocketPathHistory;
}

bool isPreset(const std::string &path) {
    const auto &presets = QMSConnection::socketPathPresets();
    return std::find(presets.begin(), presets.end(), path) != presets.end();
}

void storeSocketHistory(ConnectionType type, const std::vector<std::string> &paths) {
    Array list;
    for (const auto &p : paths) list.emplace_back(p);
    foundation::UserDefaults::standard().set(socketHistoryKey(type), Value(std::move(list)));
}

}  // namespace

// ---- Runner factory ---------------------------------------------------------------------------

namespace {
std::mutex gRunnerFactoryMutex;
QMSConnectionRunner::Factory gRunnerFactory;
}  // namespace

void QMSConnectionRunner::setFactory(Factory factory) {
    std::lock_guard lock(gRunnerFactoryMutex);
    gRunnerFactory = std::move(factory);
}

std::shared_ptr<QMSConnectionRunner> QMSConnectionRunner::makeRunner(const std::shared_ptr<QMSConnection> &connection) {
    Factory factory;
    {
        // The factory is copied under the lock and called after it is released. The mutex is not
        // recursive, so a factory that itself makes a connection, and with it a runner, would
        // otherwise deadlock.
        std::lock_guard lock(gRunnerFactoryMutex);
        factory = gRunnerFactory;
    }
    std::shared_ptr<QMSConnectionRunner> runner = factory ? factory(connection) : nullptr;
    // The idle runner stands in when no factory is installed or the factory declines, so a new
    // record does not end up without a runner.
    if (!runner) runner = std::make_shared<QMSIdleConnectionRunner>();
    runner->setConnection(connection);
    return runner;
}

// ---- Creation and identity --------------------------------------------------------------------

QMSConnection::QMSConnection(std::string name, ConnectionType type)
    : name_(std::move(name)), status_(std::make_shared<QMSConnectionStatusRecord>()), type_(type) {}

QMSConnection::~QMSConnection() = default;

QMSConnection::Pointer QMSConnection::initWithName(std::string name, ConnectionType type) {
    return initWithName(std::move(name), type, std::nullopt);
}

QMSConnection::Pointer QMSConnection::initWithName(std::string name, ConnectionType type,
                                                   std::optional<Dictionary> config) {
    // finishCreation calls shared_from_this, which works only once a shared pointer owns the
    // record, so this work cannot move into the constructor.
    Pointer record(new QMSConnection(std::move(name), type));
    record->finishCreation(std::move(config));
    return record;
}

QMSConnection::Pointer QMSConnection::makeRecord(const std::string &name, ConnectionType type,
                                                 const Dictionary &config) {
    RecordFactory factory;
    // The factory is consulted only for settings marked as managed. It may answer null to decline,
    // and a plain record is made instead.
    if (config[Key::managedConnection].boolValue()) {
        std::lock_guard lock(gFactoryMutex);
        factory = gManagedFactory;
    }
    if (factory) {
        if (Pointer record = factory(name, type, config)) return record;
    }
    return initWithName(name, type, config);
}

void QMSConnection::setManagedConnectionFactory(RecordFactory factory) {
    std::lock_guard lock(gFactoryMutex);
    gManagedFactory = std::move(factory);
}

void QMSConnection::finishCreation(std::optional<Dictionary> config) {
    // The runner is made before the settings are stored, so a runner factory sees a record for
    // which hasConnectionConfig is false.
    setConnectionProcess(QMSConnectionRunner::makeRunner(shared_from_this()));
    // A record made without settings stays that way: setConfigForKey and updateConnectionConfig do
    // nothing on it until setConnectionConfig supplies a dictionary.
    if (!config) return;

    Dictionary settings = std::move(*config);
    ConnectionType givenType = type();
    // The identity is needed for the keychain items and for preset links, both of which are looked
    // up by it. Groups get none. A "UUID" that is present is kept, even when it is empty.
    if (givenType != ConnectionTypeContainer && !settings.contains(Key::UUID))
        settings.set(Key::UUID, generateConnectionUUID());

    // The VNC password is obsolete: it never survives the creation of a record.
    settings.erase(Key::vncPassword);
    if (const std::string *uuid = std::as_const(settings)[Key::UUID].asString(); uuid && !uuid->empty())
        QMSKeychain::removeConnectionPasswordForUUID(*uuid, ConnectionSecretKind::vnc);

    // The stored form marks a password the record holds emptied; in memory it is the empty text.
    for (const auto &keys : QMSClearablePasswords) {
        // The empty text matters because configForKey answers it directly instead of asking the
        // keychain, where the old password may still lie. A password that is present in the
        // settings wins over the marker.
        if (std::as_const(settings)[keys.cleared].boolValue() && !settings.contains(keys.password))
            settings.set(keys.password, Value(std::string()));
        settings.erase(keys.cleared);
    }

    // Uses the type as given, before it is narrowed below: the defaults for ConnectionTypeManaged
    // are the ones that set managedConnection to 1.
    settings = defaultsAppliedConfig(std::move(settings), givenType);

    // The general managed type is narrowed to a concrete one from the text in managedType. A
    // missing or unrecognized text ends as a local forward.
    if (givenType == ConnectionTypeManaged) {
        std::string managedType = textOf(std::as_const(settings)[Key::managedType]);
        if (managedType == "SOCKS Proxy") {
            setType(ConnectionTypeManagedSOCKSProxy);
        } else if (managedType == "Remote Forward") {
            setType(ConnectionTypeManagedRemoteForward);
        } else {
            setType(ConnectionTypeManagedLocalForward);
        }
    }

    // The settings were prepared in a local dictionary and are published in one step, so another
    // thread sees either no settings or the finished ones.
    std::lock_guard lock(fieldsMutex_);
    config_ = std::move(settings);
}

Dictionary QMSConnection::defaultsAppliedConfig(Dictionary config, ConnectionType type) const {
    // Only absent keys are added, so a value that was given wins over the default even when it is
    // empty or zero.
    for (auto &[key, value] : defaultConfigForType(type)) {
        if (!config.contains(key)) config.set(key, value);
    }
    return config;
}

std::string QMSConnection::generateConnectionUUID() { return foundation::makeUUID(); }

Dictionary QMSConnection::defaultConfigForType(ConnectionType type) {
    // A host preset gets a short table of its own. It holds no compressData entry, which
    // effectiveSSHConfigForKey relies on to tell a preset that says nothing about compression from
    // one that does.
    if (type == ConnectionTypeHost) {
        return Dictionary{{Key::includeInMenu, Value(false)},
                          {Key::notes, Value("")},
                          {Key::sshPort, Value("22")},
                          {Key::startOnLaunch, Value(false)}};
    }
    Dictionary defaults{{Key::autoReconnect, Value(0)},         {Key::compressData, Value(0)},
                        {Key::dirty, Value(1)},                 {Key::httpProxyNeedsPassword, Value(0)},
                        {Key::includeInMenu, Value(1)},         {Key::managedConnection, Value(0)},
                        {Key::reconnectInterval, Value(30)},    {Key::sshServerAliveCountMax, Value(5)},
                        {Key::sshServerAliveInterval, Value(30)}, {Key::startOnLaunch, Value(0)},
                        {Key::strictHostKeys, Value(1)},        {Key::useCustomIdentity, Value(0)},
                        {Key::useHTTPProxy, Value(0)},          {Key::useScriptForHostname, Value(0)}};
    if (type == ConnectionTypeLocalForward || type == ConnectionTypeRemoteForward || type == ConnectionTypeSOCKSProxy) {
        defaults.set(Key::tags, Array{});
        defaults.set(Key::jumpHostUUIDs, Array{});
        defaults.set(Key::jumpHostsEnabled, Value(false));
    }
    if (type == ConnectionTypeManaged) defaults.set(Key::managedConnection, Value(1));
    if (type == ConnectionTypeSOCKSProxy) defaults.set(Key::autoConfigProxy, Value(0));
    return defaults;
}

bool QMSConnection::isManagedConnectionType(ConnectionType type) {
    // A range test, so the managed types must stay next to each other in the enumeration, with
    // ConnectionTypeManaged first and ConnectionTypeManagedSOCKSProxy last.
    return type >= ConnectionTypeManaged && type <= ConnectionTypeManagedSOCKSProxy;
}

std::string QMSConnection::name() const {
    std::lock_guard lock(fieldsMutex_);
    return name_;
}

void QMSConnection::setName(std::string name) {
    std::lock_guard lock(fieldsMutex_);
    name_ = std::move(name);
}

bool QMSConnection::isManaged() const {
    // Either sign is enough: a record of an ordinary type whose settings carry the managed mark
    // counts as managed too.
    return storedConfigForKey(Key::managedConnection).boolValue() || isManagedConnectionType(type());
}

bool QMSConnection::isActive() const {
    return (status() & (ConnectionStatusConnected | ConnectionStatusConnecting)) != 0;
}

// ---- Tree links -------------------------------------------------------------------------------

std::vector<QMSConnection::Pointer> QMSConnection::children() const {
    std::lock_guard lock(fieldsMutex_);
    return children_.value_or(std::vector<Pointer>{});
}

bool QMSConnection::hasChildren() const {
    std::lock_guard lock(fieldsMutex_);
    // Tells a node that had children set, possibly an empty list, from one that never had;
    // children() answers an empty list for both.
    return children_.has_value();
}

void QMSConnection::setChildren(std::vector<Pointer> children) {
    std::lock_guard lock(fieldsMutex_);
    // Only this side of the link is changed. The children's parent links are set separately with
    // setParent.
    children_ = std::move(children);
    QMSNoteConnectionTreeChange();
}

QMSConnection::Pointer QMSConnection::parent() const {
    std::lock_guard lock(fieldsMutex_);
    // The link to the parent is weak, so parent and child do not keep each other alive. A parent
    // that has been destroyed reads as no parent.
    return parent_.lock();
}

void QMSConnection::setParent(const std::weak_ptr<QMSConnection> &parent) {
    std::lock_guard lock(fieldsMutex_);
    parent_ = parent;
}

QMSConnection::Pointer QMSConnection::root() const {
    Pointer node = std::const_pointer_cast<QMSConnection>(shared_from_this());
    // A cycle cannot be built through the tree operations; the bound only guards against misuse.
    for (int depth = 0; depth < 1024; ++depth) {
        Pointer up = node->parent();
        if (!up) break;
        node = std::move(up);
    }
    return node;
}

QMSConnection::Pointer QMSConnection::findConnectionWithName(std::string_view name) const {
    // Only direct children are examined, on a copy of the list, so fieldsMutex_ is not held while
    // each child's own lock is taken. The first match wins when names repeat.
    for (const auto &child : children()) {
        if (child->name() == name) return child;
    }
    return nullptr;
}

QMSConnection::Pointer QMSConnection::findConnectionWithUUID(std::string_view uuid) const {
    for (const auto &child : children()) {
        Value value = child->storedConfigForKey(Key::UUID);
        // A child whose "UUID" is missing or not text cannot match, not even when an empty text is
        // searched for.
        if (const std::string *s = value.asString(); s && *s == uuid) return child;
    }
    return nullptr;
}

std::vector<QMSConnection::Pointer> QMSConnection::findConnectionsWithStatus(ConnectionStatus mask) const {
    std::vector<Pointer> found;
    for (const auto &child : children()) {
        // One shared bit is enough: a mask of connected and connecting finds children in either
        // state.
        if (child->status() & mask) found.push_back(child);
    }
    return found;
}

// ---- Settings ---------------------------------------------------------------------------------

bool QMSConnection::hasConnectionConfig() const {
    std::lock_guard lock(fieldsMutex_);
    return config_.has_value();
}

Dictionary QMSConnection::connectionConfig() const {
    std::lock_guard lock(fieldsMutex_);
    return config_.value_or(Dictionary{});
}

namespace {

// The stored "UUID" of a settings dictionary (null when absent).
Value storedUUID(const std::optional<Dictionary> &config) {
    const Value *uuid = config ? config->find(Key::UUID) : nullptr;
    return uuid ? *uuid : Value();
}

}  // namespace

void QMSConnection::setConnectionConfig(std::optional<Dictionary> config) {
    std::lock_guard lock(fieldsMutex_);
    Value oldUUID = storedUUID(config_);
    config_ = std::move(config);
    // A change is noted only when the "UUID" differs, because that is the setting by which
    // findConnectionWithUUID finds a record in the tree. Other edits leave such lookups as they
    // were.
    if (!(storedUUID(config_) == oldUUID)) QMSNoteConnectionTreeChange();
}

void QMSConnection::updateConnectionConfig(const std::function<void(Dictionary &)> &change) {
    std::lock_guard lock(fieldsMutex_);
    if (!config_) return;
    Value oldUUID = storedUUID(config_);
    // The callback runs while fieldsMutex_ is held, so reading and writing form one step and no
    // edit from another thread can fall between them. It should work on the dictionary it is given
    // and not call back into this record.
    change(*config_);
    if (!(storedUUID(config_) == oldUUID)) QMSNoteConnectionTreeChange();
}

Value QMSConnection::storedConfigForKey(std::string_view key) const {
    std::lock_guard lock(fieldsMutex_);
    // A null answer means either that there are no settings or that the key is absent;
    // hasConnectionConfig tells the two apart.
    if (!config_) return Value();
    const Value *value = config_->find(key);
    return value ? *value : Value();
}

Value QMSConnection::configForKey(std::string_view key) const {
    if (!hasConnectionConfig()) {
        QMS_LOG_DEBUG("ERROR: No connection config set.");
        return Value();
    }
    if (key == Key::sshPassword || key == Key::httpProxyPassword) {
        // An emptied password field gives the password up; its keychain item goes only once the
        // edit is written and the removal succeeds, and must not reach a server meanwhile.
        const Value stored = storedConfigForKey(key);
        // The first of three sources for a password: an emptied field answers the empty text, a
        // password not yet in the keychain comes from memory, and otherwise the keychain is asked.
        // This test must come first, or the old keychain item would be returned for a password the
        // user has cleared.
        if (stored.isString() && stored.stringValue().empty()) return Value(std::string());
        // A password the keychain did not store lives in memory only; the item there, if any,
        // is an older one the record no longer holds.
        const char *notStored = key == Key::sshPassword ? Key::sshPasswordNotStored : Key::httpProxyPasswordNotStored;
        // So does one the keychain is still writing (it may wait for the user's answer).
        if (storedConfigForKey(notStored).boolValue() || (stored.isString() && QMSConnectionPasswordsPending(*this)))
            return Value(stored.isString() ? stored.stringValue() : std::string());
        return Value(keychainPasswordForKind(key == Key::sshPassword ? ConnectionSecretKind::ssh
                                                                     : ConnectionSecretKind::httpProxy));
    }
    return storedConfigForKey(key);
}

void QMSConnection::setConfigForKey(std::string_view key, Value value) {
    std::lock_guard lock(fieldsMutex_);
    if (!config_) return;
    if (key == Key::UUID) QMSNoteConnectionTreeChange();
    // Setting null removes the key, so a later read gives null and defaultsAppliedConfig would
    // treat the key as missing.
    if (value.isNull()) {
        config_->erase(key);
    } else {
        config_->set(key, std::move(value));
    }
}

std::string QMSConnection::keychainPasswordForKind(std::string_view kind) const {
    std::string uuid = textOf(storedConfigForKey(Key::UUID));
    if (!uuid.empty()) {
        auto secret = QMSKeychain::connectionPasswordForUUID(uuid, kind);
        // An empty secret counts as none, so the search goes on to the item named after the
        // connection.
        if (secret && !secret->empty()) return *secret;
    }
    // Earlier versions kept the password in an item named after the connection.
    auto legacy = QMSKeychain::getPassword(QMSKeychain::legacyConnectionPasswordName(name(), kind), type());
    if (!legacy || legacy->empty()) return {};
    if (!uuid.empty()) {
        // Moved to the item of the connection's "UUID"; on the keychain's queue where the
        // keyring may have to ask the user, so the main thread never waits for it.
        auto move = [secret = *legacy, uuid, kindText = std::string(kind), name = name()] {
            if (!QMSKeychain::setConnectionPassword(secret, uuid, kindText))
                QMS_LOG_WARN("the %@ password of \"%@\" stays in its older keychain item: %@", kindText, name,
                             QMSKeychain::errorMessageForCode(QMSKeychain::lastStatus()));
        };
        if (security::Keychain::interactionRefusedHere())
            security::Keychain::perform(std::move(move));
        else
            move();
    }
    // The password is returned without waiting for the move. If the move fails, the older item is
    // still there and the next read finds it again.
    return *legacy;
}

bool QMSConnection::isPresetInheritedKey(std::string_view key) {
    return key == Key::sshServer || key == Key::sshPort || key == Key::sshUsername || key == Key::sshPassword ||
           key == Key::useCustomIdentity || key == Key::sshIdentityFile || key == Key::compressData;
}

Value QMSConnection::effectiveSSHConfigForKey(std::string_view key) const {
    // Keys outside the inherited set skip the preset lookup and are read from this record.
    Pointer preset = isPresetInheritedKey(key) ? resolvedHostProfile() : nullptr;
    if (key == Key::sshPassword) {
        // With a preset linked, its runtime password is the one consulted and this record's own is
        // ignored, in line with the server and user name, which come from the preset too. An empty
        // runtime password falls through to the stored one.
        auto runtime = preset ? preset->runtimeSSHPassword() : runtimeSSHPassword();
        if (runtime && !runtime->empty()) return Value(*runtime);
    }
    if (!preset) return configForKey(key);
    // One override flag governs both keys, so the switch and the identity file come from the same
    // record and cannot be mixed.
    if (key == Key::useCustomIdentity || key == Key::sshIdentityFile) {
        if (storedConfigForKey(Key::hostIdentityOverride).boolValue()) return configForKey(key);
        return preset->configForKey(key);
    }
    if (key == Key::compressData) {
        if (storedConfigForKey(Key::hostCompressionOverride).boolValue()) return configForKey(key);
        // Reads the raw setting to see whether the preset has a value at all. When it has none,
        // the connection's own choice holds.
        Value presetValue = preset->storedConfigForKey(Key::compressData);
        return presetValue.isNull() ? configForKey(key) : presetValue;
    }
    // Server, port, user name and password have no override and no fallback: a preset with no
    // server gives no server, even if this record still stores one.
    return preset->configForKey(key);
}

std::optional<std::string> QMSConnection::runtimeSSHPassword() const {
    std::lock_guard lock(fieldsMutex_);
    return runtimeSSHPassword_;
}

void QMSConnection::setRuntimeSSHPassword(std::optional<std::string> password) {
    std::lock_guard lock(fieldsMutex_);
    runtimeSSHPassword_ = std::move(password);
}

// ---- Host presets and jump hosts --------------------------------------------------------------

QMSConnection::Pointer QMSConnection::resolvedHostProfile() const {
    Value uuid = storedConfigForKey(Key::hostProfileUUID);
    const std::string *text = uuid.asString();
    if (!text || text->empty()) return nullptr;
    Pointer top = root();
    // A record that is not attached to the connection tree has no presets to search, so it falls
    // back to its own SSH settings.
    if (!top->isConnectionTree()) return nullptr;
    Pointer preset = top->findConnectionWithUUID(*text);
    // The type is checked because the stored identity could belong to a connection that is not a
    // host preset.
    return preset && preset->type() == ConnectionTypeHost ? preset : nullptr;
}

std::optional<std::string> QMSConnection::hostProfileDisplayName() const {
    if (Pointer preset = resolvedHostProfile()) {
        std::string presetName = preset->name();
        if (!presetName.empty()) return presetName;
    }
    // The name saved with the link is still available when the preset has been deleted or has an
    // empty name.
    Value stored = storedConfigForKey(Key::hostProfileName);
    if (const std::string *s = stored.asString()) return *s;
    return std::nullopt;
}

// Three things count as an override: the explicit flag, a non-empty list of its own, or jump hosts
// switched on. A record with an empty list and the switch off, as the defaults leave it, follows
// its preset.
bool QMSConnection::overridesPresetJumpHosts() const {
    if (storedConfigForKey(Key::jumpHostOverridesPreset).boolValue()) return true;
    Value uuids = storedConfigForKey(Key::jumpHostUUIDs);
    if (uuids.isArray() && !uuids.asArray()->empty()) return true;
    return storedConfigForKey(Key::jumpHostsEnabled).boolValue();
}

std::vector<std::string> QMSConnection::effectiveJumpHostUUIDs() const {
    if (type() != ConnectionTypeHost && !overridesPresetJumpHosts()) {
        // The recursion ends after one step, because a resolved preset has the type
        // ConnectionTypeHost and so skips this branch.
        if (Pointer preset = resolvedHostProfile()) return preset->effectiveJumpHostUUIDs();
    }
    std::vector<std::string> uuids;
    Value stored = storedConfigForKey(Key::jumpHostUUIDs);
    if (const Array *list = stored.asArray()) {
        for (const Value &v : *list) {
            if (const std::string *s = v.asString()) uuids.push_back(*s);
        }
    }
    return uuids;
}

bool QMSConnection::jumpHostsEnabled() const {
    if (type() != ConnectionTypeHost && !overridesPresetJumpHosts()) {
        if (Pointer preset = resolvedHostProfile()) return preset->jumpHostsEnabled();
    }
    Value enabled = storedConfigForKey(Key::jumpHostsEnabled);
    // A stored switch decides, even against the list: false with two jump hosts listed gives
    // false. Without a stored switch, a non-empty list alone means enabled.
    if (!enabled.isNull()) return enabled.boolValue();
    Value uuids = storedConfigForKey(Key::jumpHostUUIDs);
    return uuids.isArray() && !uuids.asArray()->empty();
}

// ---- SOCKS settings and UDP consent -----------------------------------------------------------

int QMSConnection::socksSessionLimit() const {
    if (type() != ConnectionTypeSOCKSProxy) return 1;
    Value count = storedConfigForKey(Key::socksSessionCount);
    if (count.isNumber()) {
        std::int64_t n = count.integerValue();
        // Only these five counts are accepted. A stored 3 or 16 gives the default of 4, and so
        // does the text "2", because the value must be a number.
        if (n == 1 || n == 2 || n == 4 || n == 6 || n == 8) return static_cast<int>(n);
    }
    return 4;
}

Dictionary QMSConnection::socksUDPEndpoint() const {
    // Built from the effective settings, so a change of server, port or user in the linked preset
    // changes the endpoint as well, and a consent given for the old one no longer matches.
    return Dictionary{{UDPEndpointKey::host, Value(textOf(effectiveSSHConfigForKey(Key::sshServer)))},
                      {UDPEndpointKey::port, Value(effectiveSSHConfigForKey(Key::sshPort).integerValue())},
                      {UDPEndpointKey::user, Value(textOf(effectiveSSHConfigForKey(Key::sshUsername)))}};
}

bool QMSConnection::socksUDPRelayEnabled() const {
    if (type() != ConnectionTypeSOCKSProxy) return false;
    Dictionary endpoint = socksUDPEndpoint();
    // Authorization for this run is tested first and does not depend on the stored switch, but it
    // too holds only for the endpoint it was given for.
    if (auto runtime = socksUDPRuntimeAuthorizedEndpoint(); runtime && endpointsEqual(*runtime, endpoint)) return true;
    if (!storedConfigForKey(Key::socksUDPEnabled).boolValue()) return false;
    Value authorized = storedConfigForKey(Key::socksUDPAuthorizedEndpoint);
    const Dictionary *stored = authorized.asDictionary();
    // A stored consent is tied to its endpoint. If it was given for port 22 and the connection now
    // uses port 2222, the answer is false until the user agrees again.
    return stored && endpointsEqual(*stored, endpoint);
}

bool QMSConnection::requestSOCKSUDPRelayConsent() {
    std::uint64_t revision = 0;
    {
        // Held across the tests and the update of the pending flag, so two threads asking at once
        // lead to one request. The calls below take fieldsMutex_ inside it; code that holds
        // fieldsMutex_ must therefore not wait for recordMutex_.
        std::lock_guard lock(recordMutex_);
        if (socksUDPRelayEnabled()) return false;
        // UDP the user never turned on is not asked about (an untouched box stores nothing).
        if (!storedConfigForKey(Key::socksUDPEnabled).boolValue()) return false;
        // True means that an answer is awaited, whether this call or an earlier one asked. False
        // covers the cases where there is nothing to wait for: enabled, not wanted, denied or
        // dismissed.
        if (socksUDPConsentPending_.load()) return true;
        if (socksUDPConsentDenied_.load()) return false;
        Value dismissed = storedConfigForKey(Key::socksUDPDismissedEndpoint);
        // A dismissal is remembered for one endpoint only, so pointing the connection at another
        // server allows the question again.
        if (const Dictionary *d = dismissed.asDictionary(); d && endpointsEqual(*d, socksUDPEndpoint())) return false;
        socksUDPConsentPending_.store(true);
        revision = ++socksUDPConsentRevision_;
    }
    // The notification is posted later on the main thread, outside recordMutex_. The weak pointer
    // lets the record go away in the meantime.
    std::weak_ptr<QMSConnection> weak = weak_from_this();
    DispatchQueue::main().async([weak, revision] {
        Pointer self = weak.lock();
        // Drops a request that was answered or replaced before the main thread got to it. The
        // revision tells a new request from an old one when both find the pending flag set.
        if (!self || !self->socksUDPConsentPending() || self->socksUDPConsentRevision() != revision) return;
        foundation::NotificationCenter::defaultCenter().post(QMSUDPRelayConsentRequestedNotification, self.get(),
                                                             Dictionary{{"revision", Value(revision)}});
    });
    return true;
}

std::optional<Dictionary> QMSConnection::socksUDPRuntimeAuthorizedEndpoint() const {
    std::lock_guard lock(fieldsMutex_);
    return socksUDPRuntimeAuthorizedEndpoint_;
}

void QMSConnection::setSocksUDPRuntimeAuthorizedEndpoint(std::optional<Dictionary> endpoint) {
    std::lock_guard lock(fieldsMutex_);
    socksUDPRuntimeAuthorizedEndpoint_ = std::move(endpoint);
}

// ---- Forwarding settings ----------------------------------------------------------------------

bool QMSConnection::needsAdministratorRights() const {
    ConnectionType t = type();
    // A process that may bind the port itself (root, or one holding CAP_NET_BIND_SERVICE) needs
    // nobody's help.
    const long port = long(storedConfigForKey(Key::localBindPort).integerValue());
    // For an ordinary user without the capability, port 80 gives true. Port 1080 gives false
    // without the user being consulted.
    bool lowPort = port < 1024 && !QMSUser::currentUser()->mayBindPort(port);
    if (t == ConnectionTypeLocalForward) return lowPort;
    // Setting the desktop's proxy ("autoConfigProxy") is the user's own business on Linux: only a
    // privileged port needs the administrator.
    if (t == ConnectionTypeSOCKSProxy || t == ConnectionTypeManagedSOCKSProxy) return lowPort;
    return false;
}

bool QMSConnection::usesUnixSocketForwarding() const {
    ConnectionType t = type();
    // The socket is the target end of the forward, so a local forward looks at the remote target
    // and a remote forward at the local one. Managed types always answer false here.
    if (t == ConnectionTypeLocalForward) return textOf(storedConfigForKey(Key::remoteTargetEndpointType)) == "unix";
    if (t == ConnectionTypeRemoteForward) return textOf(storedConfigForKey(Key::localTargetEndpointType)) == "unix";
    return false;
}

// Works on the dictionary passed in rather than on a record, so settings can be checked before
// they are stored. No value means no error, which includes types that have no socket target.
std::optional<std::string> QMSConnection::forwardSocketConfigurationErrorForType(ConnectionType type,
                                                                                 const Dictionary &config) {
    const char *kindKey = nullptr;
    const char *pathKey = nullptr;
    if (type == ConnectionTypeLocalForward) {
        kindKey = Key::remoteTargetEndpointType;
        pathKey = Key::remoteTargetSocketPath;
    } else if (type == ConnectionTypeRemoteForward) {
        kindKey = Key::localTargetEndpointType;
        pathKey = Key::localTargetSocketPath;
    } else {
        return std::nullopt;
    }
    if (textOf(config[kindKey]) != "unix") return std::nullopt;
    if (const std::string *path = config[pathKey].asString(); path && isValidSocketPath(*path)) return std::nullopt;
    return QMSLocalizedString("Enter an absolute Unix socket path without spaces or quotes (maximum 100 UTF-8 bytes).");
}

std::optional<std::string> QMSConnection::forwardSocketConfigurationError() const {
    return forwardSocketConfigurationErrorForType(type(), connectionConfig());
}

const std::vector<std::string> &QMSConnection::socketPathPresets() {
    static const std::vector<std::string> presets = {
        "/var/run/docker.sock",        "/run/podman/podman.sock",           "/run/containerd/containerd.sock",
        "/var/run/mysqld/mysqld.sock", "/var/run/postgresql/.s.PGSQL.5432", "/run/php/php-fpm.sock",
        "/var/run/redis/redis.sock"};
    return presets;
}

std::vector<std::string> QMSConnection::socketPathHistoryForType(ConnectionType type) {
    std::vector<std::string> history;
    auto stored = foundation::UserDefaults::standard().array(socketHistoryKey(type));
    if (!stored) return history;
    for (const Value &v : *stored) {
        const std::string *path = v.asString();
        // The list is cleaned as it is read: entries that are not text, paths offered as presets
        // and repeats are left out, with the first occurrence keeping its place.
        if (!path || isPreset(*path)) continue;
        if (std::find(history.begin(), history.end(), *path) == history.end()) history.push_back(*path);
    }
    return history;
}

void QMSConnection::rememberSocketPath(const Value &path, ConnectionType type) {
    const std::string *text = path.asString();
    // An invalid path or a preset is silently ignored, so the history holds only paths that can be
    // offered again.
    if (!text || isPreset(*text) || !isValidSocketPath(*text)) return;
    std::vector<std::string> history = socketPathHistoryForType(type);
    // A path already in the history keeps its position; only a new one goes to the front. The list
    // itself has no length limit.
    if (std::find(history.begin(), history.end(), *text) != history.end()) return;
    history.insert(history.begin(), *text);
    storeSocketHistory(type, history);
}

void QMSConnection::forgetSocketPath(const std::string &path, ConnectionType type) {
    std::vector<std::string> history = socketPathHistoryForType(type);
    history.erase(std::remove(history.begin(), history.end(), path), history.end());
    storeSocketHistory(type, history);
}

std::optional<std::string> QMSConnection::localForwardWebURLForAddress(std::string_view address, std::int64_t port,
                                                                      std::string_view scheme) {
    std::string lowerScheme = foundation::text::lowercase(scheme);
    if (lowerScheme != "http" && lowerScheme != "https") return std::nullopt;
    if (port < 1 || port > 65535) return std::nullopt;
    std::string host = foundation::text::trim(address, true);
    // "*" means listening on every interface and is not an address a browser can open, so the
    // loopback address takes its place.
    if (host.empty() || host == "*") host = "127.0.0.1";
    // An IPv6 literal needs brackets to be a URL host.
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    return foundation::QMSFormat("%@://%@:%lld", lowerScheme, host, port);
}

// ---- Validation -------------------------------------------------------------------------------

namespace {
const foundation::Regex &compiled(const char *pattern) {
    // One compiled expression per pattern for the life of the process.
    static std::mutex mutex;
    static std::vector<std::pair<const char *, std::unique_ptr<foundation::Regex>>> cache;
    std::lock_guard lock(mutex);
    for (auto &[p, r] : cache) {
        // Compares pointers, not text, so callers must pass one of the constants below. A pattern
        // built at run time would get an entry of its own on each call with a new address.
        if (p == pattern) return *r;
    }
    auto regex = foundation::Regex::compile(pattern, foundation::RegexCaseInsensitive);
    // Each expression lives in its own allocation, so references already handed out stay valid
    // when the vector grows. A pattern that fails to compile is cached as a default expression and
    // not compiled again.
    cache.emplace_back(pattern, std::make_unique<foundation::Regex>(regex ? *regex : foundation::Regex()));
    return *cache.back().second;
}

constexpr const char *kPortPattern =
    "^([1-9]|[1-9][0-9]|[1-9][0-9][0-9]|[1-9][0-9][0-9][0-9]|[1-9][0-9][0-9][0-9][0-9])$";
constexpr const char *kIPPattern =
    "^(([0-9]|[1-9][0-9]|1[0-9]{2}|2[0-4][0-9]|25[0-5])\\.){3}([0-9]|[1-9][0-9]|1[0-9]{2}|2[0-4][0-9]|25[0-5])$";
constexpr const char *kHostPattern =
    "^(([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\\-]*[a-zA-Z0-9])\\.)*([A-Za-z0-9]|[A-Za-z0-9][A-Za-z0-9\\-]*[A-Za-z0-9])$";
}  // namespace

bool QMSConnection::isValidPort(std::string_view text) {
    // The pattern allows one to five digits without a leading zero, so "0" and "080" fail, and
    // std::stol below can neither throw nor overflow.
    if (!compiled(kPortPattern).matchesEntirely(text)) return false;
    // Needed because the pattern alone accepts 65536 to 99999.
    return std::stol(std::string(text)) < 65536;
}

bool QMSConnection::isValidIP(std::string_view text) { return compiled(kIPPattern).matchesEntirely(text); }

bool QMSConnection::isValidHost(std::string_view text) { return compiled(kHostPattern).matchesEntirely(text); }

// ---- Tags -------------------------------------------------------------------------------------

std::vector<std::string> QMSConnection::normalizedTagsFromValue(const Value &value) {
    std::vector<std::string> tags;
    const Array *list = value.asArray();
    if (!list) return tags;
    // Holds the lowercased tags already taken, while the result keeps the first spelling: " Work
    // ", "work" and "" give the single tag "Work".
    std::set<std::string> seen;
    for (const Value &element : *list) {
        const std::string *raw = element.asString();
        if (!raw) continue;
        std::string tag = foundation::text::trim(*raw, true);
        if (tag.empty()) continue;
        // Cutting comes before the duplicate test, so two long tags that differ only after the
        // 40th UTF-16 unit count as one.
        if (foundation::text::utf16Length(tag) > 40) tag = foundation::text::prefixUTF16(tag, 40);
        if (!seen.insert(foundation::text::lowercase(tag)).second) continue;
        tags.push_back(std::move(tag));
        // The limit counts accepted tags; empty entries and duplicates before it do not use up
        // places.
        if (tags.size() == 12) break;
    }
    return tags;
}

std::vector<std::string> QMSConnection::normalizedTags() const {
    return normalizedTagsFromValue(storedConfigForKey(Key::tags));
}

// ---- Texts ------------------------------------------------------------------------------------

std::string QMSConnection::logContext() const {
    std::string shown = name();
    if (shown.empty()) shown = "Unnamed";
    // Line breaks would split the log entry and a double quote would end the quoted name early, so
    // both are replaced.
    for (char &c : shown) {
        if (c == '\r' || c == '\n') c = ' ';
        if (c == '"') c = '\'';
    }
    // The dots come on top of the 120 units, so a shortened name takes up to 123.
    if (foundation::text::utf16Length(shown) > 120) shown = foundation::text::prefixUTF16(shown, 120) + "...";
    return foundation::QMSFormat("connection=\"%@\" type=\"%@\"", shown, logNameForType(type()));
}

// These names are fixed English for the log; nameforType gives the localized ones for display. It
// also names managed variants separately, which the display names do not.
std::string QMSConnection::logNameForType(ConnectionType type) {
    switch (type) {
    case ConnectionTypeLocalForward: return "Local Forward";
    case ConnectionTypeRemoteForward: return "Remote Forward";
    case ConnectionTypeSOCKSProxy: return "SOCKS Proxy";
    case ConnectionTypeSSH: return "SSH";
    case ConnectionTypeX11: return "X11";
    case ConnectionTypeManaged: return "Managed";
    case ConnectionTypeManagedLocalForward: return "Managed Local Forward";
    case ConnectionTypeManagedRemoteForward: return "Managed Remote Forward";
    case ConnectionTypeManagedSOCKSProxy: return "Managed SOCKS Proxy";
    case ConnectionTypeHost: return "Host";
    case ConnectionTypeContainer: return "Group";
    default: return "Unknown";
    }
}

std::string QMSConnection::nameforType(ConnectionType type) {
    switch (type) {
    case ConnectionTypeLocalForward:
    case ConnectionTypeManagedLocalForward: return QMSLocalizedString("Local Forward");
    case ConnectionTypeRemoteForward:
    case ConnectionTypeManagedRemoteForward: return QMSLocalizedString("Remote Forward");
    case ConnectionTypeSOCKSProxy:
    case ConnectionTypeManagedSOCKSProxy: return QMSLocalizedString("SOCKS Proxy");
    case ConnectionTypeHost: return QMSLocalizedString("Host");
    // Plain SSH, X11, groups and the general managed type have no display name of their own and
    // show as unknown.
    default: return QMSLocalizedString("Unknown");
    }
}

std::string QMSConnection::verboseDescription(bool) const {
    using foundation::QMSFormat;
    ConnectionType t = type();
    auto own = [this](const char *key) { return storedConfigForKey(key); };
    // An unset address reads as the one the forward binds (as the detail diagram shows it).
    auto address = [this](const char *key, const char *unset) {
        const Value value = storedConfigForKey(key);
        return value.isNull() || value.stringValue().empty() ? Value(unset) : value;
    };
    // Server and port are read through the preset, so the text shows where the connection really
    // goes; the bind and target values are the record's own.
    auto server = [this] { return effectiveSSHConfigForKey(Key::sshServer); };
    auto port = [this] { return effectiveSSHConfigForKey(Key::sshPort); };
    // The socket branches must be tested before the general ones of the same type, which would
    // otherwise describe a host and port that are not used.
    bool unixTarget = usesUnixSocketForwarding();

    if (t == ConnectionTypeLocalForward && unixTarget) {
        return QMSFormat(QMSLocalizedString("Local bind %@:%@ via SSH %@:%@ to Unix socket %@"), address(Key::localBindAddress, "127.0.0.1"),
                         own(Key::localBindPort), server(), port(), own(Key::remoteTargetSocketPath));
    }
    if (t == ConnectionTypeLocalForward || t == ConnectionTypeManagedLocalForward) {
        // The target is reached through the SSH server.
        return QMSFormat(QMSLocalizedString("Local bind %@:%@ forwards to %@:%@ via %@:%@"), address(Key::localBindAddress, "127.0.0.1"),
                         own(Key::localBindPort), own(Key::remoteHost), own(Key::remotePort), server(), port());
    }
    if (t == ConnectionTypeRemoteForward && unixTarget) {
        return QMSFormat(QMSLocalizedString("Unix socket %@ via SSH %@:%@ to remote bind %@:%@"),
                         own(Key::localTargetSocketPath), server(), port(), address(Key::remoteBindAddress, "0.0.0.0"),
                         own(Key::remoteBindPort));
    }
    if (t == ConnectionTypeRemoteForward || t == ConnectionTypeManagedRemoteForward) {
        return QMSFormat(QMSLocalizedString("Remote bind %@:%@ on %@:%@ forwards to %@:%@"), address(Key::remoteBindAddress, "0.0.0.0"),
                         own(Key::remoteBindPort), server(), port(), address(Key::localHost, "127.0.0.1"), own(Key::localHostPort));
    }
    if (t == ConnectionTypeSOCKSProxy || t == ConnectionTypeManagedSOCKSProxy) {
        // An invalid ticket replaces the route only for the SOCKS types.
        if (status() & ConnectionStatusInvalid) return QMSLocalizedString("This connection's ticket is no longer valid.");
        return QMSFormat(QMSLocalizedString("Local bind %@:%@ proxys through %@:%@"), address(Key::localBindAddress, "127.0.0.1"),
                         own(Key::localBindPort), server(), port());
    }
    if (t == ConnectionTypeHost) {
        // A host preset is described from its own settings, with "22" shown when no port is
        // stored.
        Value sshServer = own(Key::sshServer);
        Value sshPort = own(Key::sshPort);
        Value sshUser = own(Key::sshUsername);
        return QMSFormat(QMSLocalizedString("%@:%@ as %@"), sshServer.isNull() ? Value("") : sshServer,
                         sshPort.isNull() ? Value("22") : sshPort, sshUser.isNull() ? Value("") : sshUser);
    }
    return name();
}

// ---- Status -----------------------------------------------------------------------------------

std::shared_ptr<QMSConnectionStatusRecord> QMSConnection::connectionStatus() const {
    std::lock_guard lock(fieldsMutex_);
    return status_;
}

void QMSConnection::setConnectionStatus(std::shared_ptr<QMSConnectionStatusRecord> record) {
    // A null record is ignored, so status_ keeps pointing at a record. The status functions below
    // rely on this and use it without a test.
    if (!record) return;
    std::lock_guard lock(fieldsMutex_);
    status_ = std::move(record);
    QMSNoteConnectionTreeChange();
}

std::recursive_mutex &QMSConnection::statusLock() const { return connectionStatus()->lock(); }

void QMSConnection::queueStatusUpdate(ConnectionStatus status, std::optional<std::string> data,
                                      std::optional<std::string> args) {
    // A call from another thread is repeated on the main thread and returns at once, so the update
    // is not yet queued when the caller goes on. If the record is gone by then, the update is
    // dropped.
    if (!foundation::isMainThread()) {
        std::weak_ptr<QMSConnection> weak = weak_from_this();
        DispatchQueue::main().async([weak, status, data = std::move(data), args = std::move(args)]() mutable {
            if (Pointer self = weak.lock()) self->queueStatusUpdate(status, std::move(data), std::move(args));
        });
        return;
    }
    // Groups do not take status updates of their own.
    if (isContainer()) return;
    // This local reference keeps the record, and the mutex locked in it, alive even if a listener
    // installs another status record during the announcement.
    std::shared_ptr<QMSConnectionStatusRecord> record = connectionStatus();
    // The lock stays held while the listeners run. It is recursive, so a listener on this thread
    // can call dequeueStatusUpdate without deadlocking.
    std::lock_guard lock(record->lock());
    record->appendUpdate(QMSMakeStatusUpdate(status, std::move(data), std::move(args)));
    // The announcement is synchronous and nested: a listener may apply this update, and the
    // reactions may queue more updates on this or other connections before we return.
    Pointer self = shared_from_this();
    // Loops over a snapshot of strong references, so a listener may add or remove listeners during
    // its call, and those in the snapshot stay alive until the loop ends.
    for (const auto &listener : liveStatusListeners()) listener->connectionDidQueueStatusUpdate(self);
}

std::optional<StatusUpdate> QMSConnection::dequeueStatusUpdate() {
    std::shared_ptr<QMSConnectionStatusRecord> record = connectionStatus();
    std::optional<StatusUpdate> update;
    {
        std::lock_guard lock(record->lock());
        update = record->takeOldestUpdate();
    }
    // Logged after the lock is released. Reaching this means more updates were taken than queued,
    // and the caller gets no value.
    if (!update) QMS_LOG_ERROR("%@ attempted to dequeue a missing status update", logContext());
    return update;
}

void QMSConnection::setStatusWithUpdate(const StatusUpdate &update) {
    ConnectionStatus newStatus = update[StatusUpdateKey::status].integerValue();
    setStatus(newStatus);
    const char *messageKey =
        (newStatus & ConnectionStatusStateMask) ? ConnectionStatusKey::message : ConnectionStatusKey::syncMessage;
    setStatusForKey(messageKey, update[StatusUpdateKey::data]);
}

void QMSConnection::setStatus(ConnectionStatus newStatus) {
    // combineStatus hands back the old and the new status from one call, so the comparison below
    // does not depend on a second read that another thread could have changed.
    auto [oldStatus, result] = connectionStatus()->combineStatus(newStatus);
    // Only a change in the state part is announced. A sync status that leaves the state bits alone
    // is stored without a notification.
    if ((result & ConnectionStatusStateMask) == (oldStatus & ConnectionStatusStateMask)) return;
    std::weak_ptr<QMSConnection> weak = weak_from_this();
    // Posted later on the main thread whichever thread made the change. Two quick changes give two
    // notifications, and an observer that reads status() may see the second state in both.
    DispatchQueue::main().async([weak] {
        if (Pointer self = weak.lock())
            foundation::NotificationCenter::defaultCenter().post(QMSConnectionStatusDidChangeNotification, self.get());
    });
}

ConnectionStatus QMSConnection::status() const { return connectionStatus()->currentStatus(); }

Value QMSConnection::statusForKey(std::string_view key) const { return connectionStatus()->valueForKey(key); }

void QMSConnection::setStatusForKey(std::string_view key, Value value) {
    connectionStatus()->setValueForKey(key, std::move(value));
}

std::string QMSConnection::logNameForStatus(ConnectionStatus status) {
    // Matches the whole value, not single bits, so a status that combines several flags is logged
    // as unknown with its number.
    switch (status) {
    case ConnectionStatusIdle: return "Idle";
    case ConnectionStatusConnecting: return "Connecting";
    case ConnectionStatusConnected: return "Connected";
    case ConnectionStatusError: return "Error";
    case ConnectionStatusAuthFailed: return "Authentication Failed";
    case ConnectionStatusUnknownHostKey: return "Unknown Host Key";
    case ConnectionStatusHostKeyChanged: return "Host Key Changed";
    case ConnectionStatusInvalid: return "Invalid";
    case ConnectionStatusInfoReceived: return "Info Received";
    case ConnectionStatusGeneralConfigChanged: return "General Config Changed";
    case ConnectionStatusConfigInvalidated: return "Config Invalidated";
    case ConnectionStatusUpdatingConfig: return "Updating Config";
    case ConnectionStatusSyncFailure: return "Sync Failure";
    case ConnectionStatusSyncOK: return "Sync OK";
    case ConnectionStatusNetworkConfigChanged: return "Network Config Changed";
    case ConnectionStatusConfigRevalidated: return "Config Revalidated";
    case ConnectionStatusSyncConflict: return "Sync Conflict";
    default: return foundation::QMSFormat("Unknown (%ld)", status);
    }
}

QMSStatusImage QMSConnection::imageForStatus(ConnectionStatus status) {
    // Sync and other flags are masked off first, so the image depends on the connection state
    // alone and stays the same during a sync.
    switch (status & ConnectionStatusStateMask) {
    case ConnectionStatusIdle: return {"NSStatusNone", false};
    case ConnectionStatusConnecting: return {"NSStatusPartiallyAvailable", false};
    case ConnectionStatusConnected: return {"NSStatusAvailable", false};
    case ConnectionStatusError:
    case ConnectionStatusAuthFailed: return {"NSStatusUnavailable", false};
    case ConnectionStatusInvalid: return {"NSStopProgressTemplate", false};
    default: return {"NSStopProgressTemplate", true};
    }
}

void QMSConnection::addStatusListener(const std::shared_ptr<QMSConnectionStatusListener> &listener) {
    if (!listener) return;
    std::lock_guard lock(fieldsMutex_);
    // Expired entries are cleared at each addition, which keeps the list from growing as listeners
    // come and go. The list holds weak references, so the caller must keep its listener alive.
    std::erase_if(statusListeners_, [](const auto &weak) { return weak.expired(); });
    for (const auto &weak : statusListeners_) {
        // Adding the same listener twice has no effect, so it is called once per update and one
        // removal is enough.
        if (weak.lock() == listener) return;
    }
    statusListeners_.push_back(listener);
}

void QMSConnection::removeStatusListener(const QMSConnectionStatusListener *listener) {
    std::lock_guard lock(fieldsMutex_);
    std::erase_if(statusListeners_, [listener](const auto &weak) {
        auto strong = weak.lock();
        // Also drops entries that have expired. A listener can therefore remove itself from its
        // destructor, when its weak reference can no longer be locked.
        return !strong || strong.get() == listener;
    });
}

std::vector<std::shared_ptr<QMSConnectionStatusListener>> QMSConnection::liveStatusListeners() {
    std::vector<std::shared_ptr<QMSConnectionStatusListener>> live;
    std::lock_guard lock(fieldsMutex_);
    for (const auto &weak : statusListeners_) {
        if (auto strong = weak.lock()) live.push_back(std::move(strong));
    }
    return live;
}

// ---- Runner and run state ---------------------------------------------------------------------

std::shared_ptr<QMSConnectionRunner> QMSConnection::connectionProcess() const {
    std::lock_guard lock(fieldsMutex_);
    return runner_;
}

void QMSConnection::setConnectionProcess(std::shared_ptr<QMSConnectionRunner> runner) {
    // Called before fieldsMutex_ is taken, so the runner is told its connection without this
    // record's lock being held, and it is linked before other threads can obtain it.
    if (runner) runner->setConnection(weak_from_this());
    std::lock_guard lock(fieldsMutex_);
    runner_ = std::move(runner);
}

std::optional<foundation::Date> QMSConnection::lastStartTime() const {
    std::lock_guard lock(fieldsMutex_);
    return lastStartTime_;
}

void QMSConnection::setLastStartTime(std::optional<foundation::Date> date) {
    std::lock_guard lock(fieldsMutex_);
    lastStartTime_ = date;
}

int QMSConnection::reconnectIntervalSeconds() const {
    constexpr int kDefaultReconnectInterval = 30;
    auto stored = configForKey(Key::reconnectInterval);
    // A record without settings gives null here as well, and so gets the default.
    if (stored.isNull()) return kDefaultReconnectInterval;
    const auto seconds = static_cast<std::int32_t>(stored.integerValue());
    // Zero and negative values give 30 seconds instead of reconnecting without a pause; a stored
    // 10 stays 10.
    return seconds < 1 ? kDefaultReconnectInterval : seconds;
}

std::shared_ptr<foundation::Timer> QMSConnection::reconnectTimer() const {
    std::lock_guard lock(fieldsMutex_);
    return reconnectTimer_;
}

void QMSConnection::setReconnectTimer(std::shared_ptr<foundation::Timer> timer) {
    std::lock_guard lock(fieldsMutex_);
    // Only swaps the reference; no call is made here to stop the earlier timer.
    reconnectTimer_ = std::move(timer);
}

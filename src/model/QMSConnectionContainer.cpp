#include "model/QMSConnectionContainer.h"
#include "model/QMSConnections.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "model/QMSKeychain.h"
#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "model/QMSPendingKeychainRemovals.h"
#include "model/QMSSSHConfig.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/security/Keychain.h"
#include "platform/foundation/Text.h"

using foundation::Dictionary;
using foundation::Value;
namespace Key = ConnectionConfigKey;

namespace {

// The English keys of the container names, in the order of the name table.
const std::vector<std::pair<ConnectionType, const char *>> &containerNameKeys() {
    static const std::vector<std::pair<ConnectionType, const char *>> keys = {
        {ConnectionTypeHost, QMS_LOCALIZABLE("My Hosts")},
        {ConnectionTypeLocalForward, QMS_LOCALIZABLE("Local Forwards")},
        {ConnectionTypeRemoteForward, QMS_LOCALIZABLE("Remote Forwards")},
        {ConnectionTypeSOCKSProxy, QMS_LOCALIZABLE("SOCKS Proxies")},
        {ConnectionTypeSSH, QMS_LOCALIZABLE("SSH Connections")},
        {ConnectionTypeX11, QMS_LOCALIZABLE("X11 Connections")},
        {ConnectionTypeManagedLocalForward, QMS_LOCALIZABLE("Managed Local Forward")},
        {ConnectionTypeManagedRemoteForward, QMS_LOCALIZABLE("Managed Remote Forward")},
        {ConnectionTypeManagedSOCKSProxy, QMS_LOCALIZABLE("Managed SOCKS Proxies")},
    };
    return keys;
}

// Container names of older versions and of other languages.
const std::vector<std::pair<const char *, ConnectionType>> &legacyContainerNames() {
    static const std::vector<std::pair<const char *, ConnectionType>> names = {
        {"Host Presets", 10},
        {"Hostprofile", 10},
        {"My Hosts", 10},
        {"Preajustes de host", 10},
        {"Predefinições da máquina", 10},
        {"Preimpostazioni host", 10},
        {"Préréglages de l'hôte", 10},
        {"Предустановки хостов", 10},
        {"ホストプリセット", 10},
        {"預設主機", 10},
        {"预设主机", 10},
        {"호스트 프리셋", 10},
        {"Local Forwards", 1},
        {"本地转发", 1},
        {"本地转发（到服务器）", 1},
        {"Remote Forwards", 2},
        {"远程转发", 2},
        {"远程转发（到本地）", 2},
        {"SOCKS Proxies", 3},
        {"SOCKS 代理", 3},
        {"SOCKS代理（经服务器）", 3},
        {"SSH Connections", 4},
        {"SSH 连接", 4},
        {"X11 Connections", 5},
        {"X11 连接", 5},
        {"Managed Local Forward", 7},
        {"托管本地转发", 7},
        {"Managed Remote Forward", 8},
        {"托管远程转发", 8},
        {"Managed SOCKS Proxies", 9},
        {"托管 SOCKS 代理", 9},
    };
    return names;
}

std::string uuidOf(const QMSConnection &record) { return record.storedConfigForKey(Key::UUID).stringValue(); }

// True when a comes before b in a sorted child list.
bool nameBefore(const QMSConnection &a, const QMSConnection &b) {
    return foundation::text::caseInsensitiveCompare(a.name(), b.name()) < 0;
}

}  // namespace

// ---- Stored form ------------------------------------------------------------------------------

std::string QMSUniqueConnectionName(const std::string &name, const Dictionary &used) {
    if (!used.contains(name)) return name;
    for (int n = 2;; ++n) {
        std::string candidate = foundation::QMSFormat("%@ (%d)", name, n);
        if (!used.contains(candidate)) return candidate;
    }
}

Dictionary QMSConnectionChildrenAsDictionary(const std::vector<QMSConnection::Pointer> &children,
                                             std::string_view context) {
    // Every name a record really has is taken, so a renamed duplicate never displaces another record.
    Dictionary taken;
    for (const auto &child : children) taken.set(child->name(), Value(true));
    Dictionary stored;
    for (const auto &child : children) {
        const std::string name = child->name();
        std::string key = name;
        if (stored.contains(name)) {
            key = QMSUniqueConnectionName(name, taken);
            taken.set(key, Value(true));
            QMS_LOG_WARN("%@ duplicate name in container %@: stored as %@", child->logContext(),
                         foundation::QMSFormat("\"%@\"", std::string(context)), foundation::QMSFormat("\"%@\"", key));
        }
        stored.set(key, Value(QMSConnectionAsDictionary(*child)));
    }
    return stored;
}

Dictionary QMSConnectionAsDictionary(const QMSConnection &record) {
    Dictionary config = record.connectionConfig();
    // An emptied password is kept as its mark: the keychain item it gave up may outlive the edit
    // (its removal failed), and must not be read again after the next launch.
    // A password the keychain did not store is kept the same way: the item that may still be
    // there is an older password, which the record no longer holds.
    for (const auto &keys : QMSClearablePasswords) {
        const Value *password = std::as_const(config).find(keys.password);
        const Value *notStored = std::as_const(config).find(keys.notStored);
        const bool cleared = (password && password->isString() && password->stringValue().empty()) ||
                             (notStored && notStored->boolValue());
        config.erase(keys.password);
        config.erase(keys.notStored);
        if (cleared)
            config.set(keys.cleared, Value(true));
        else
            config.erase(keys.cleared);
    }
    config.erase(Key::vncPassword);
    // A property list cannot hold null; a null setting means "absent" anyway.
    std::vector<std::string> nulls;
    for (const auto &[key, value] : config) {
        if (value.isNull()) nulls.push_back(key);
    }
    for (const auto &key : nulls) config.erase(key);
    Dictionary node;
    node.set(ConnectionNodeKey::type, Value(static_cast<std::int64_t>(record.type())));
    node.set(ConnectionNodeKey::config, Value(std::move(config)));
    if (record.hasChildren())
        node.set(ConnectionNodeKey::children, Value(QMSConnectionChildrenAsDictionary(record.children(), record.name())));
    return node;
}

QMSConnection::Pointer QMSConnectionFromDictionary(const Value &node, const std::string &name) {
    const Dictionary *dict = node.asDictionary();
    if (!dict) return QMSConnection::initWithName(name, 0, Dictionary{});
    const ConnectionType type = static_cast<ConnectionType>((*dict)[ConnectionNodeKey::type].integerValue());
    const Dictionary *config = dict->dictionary(ConnectionNodeKey::config);
    QMSConnection::Pointer record = QMSConnection::makeRecord(name, type, config ? *config : Dictionary{});
    if (const Dictionary *children = dict->dictionary(ConnectionNodeKey::children)) {
        if (!record->hasChildren()) record->setChildren({});
        for (const auto &[childName, childNode] : *children)
            QMSConnectionAddConnection(record, QMSConnectionFromDictionary(childNode, childName));
    }
    return record;
}

// ---- Children ---------------------------------------------------------------------------------

std::size_t QMSConnectionIndexForInserting(const QMSConnection &record, const std::vector<QMSConnection::Pointer> &list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (record.isContainer()) {
            if (QMSCompareConnectionContainers(*list[i], record) >= 0) return i;
        } else if (!nameBefore(*list[i], record)) {
            return i;
        }
    }
    return list.size();
}

// ---- Deferred removal of stored items ---------------------------------------------------------

namespace {
QMSDeferredStoredItemRemoval *activeRemoval = nullptr;

// The keys of the password of kind that a record may hold emptied, or nullptr (vnc).
const QMSClearablePasswordKeys *clearableKeys(std::string_view kind) {
    for (const auto &keys : QMSClearablePasswords)
        if (kind == keys.kind) return &keys;
    return nullptr;
}

// A secret of kind held by now: emptied or given up for a host preset, it is to go.
bool secretIsGivenUp(const QMSConnection *now, std::string_view kind) {
    if (!now) return true;
    if (kind == ConnectionSecretKind::ssh && !now->storedConfigForKey(Key::hostProfileUUID).stringValue().empty()) return true;
    const Value stored = now->storedConfigForKey(foundation::QMSFormat("%@Password", std::string(kind)));
    return stored.isString() && stored.stringValue().empty();
}

// The keychain's item of kind is older than the password now holds, which the keychain did not
// store: it is to go.
bool secretIsStale(const QMSConnection *now, std::string_view kind) {
    const QMSClearablePasswordKeys *keys = clearableKeys(kind);
    return now && keys && now->storedConfigForKey(keys->notStored).boolValue();
}
}  // namespace

QMSDeferredStoredItemRemoval::QMSDeferredStoredItemRemoval(const std::shared_ptr<QMSConnections> &root)
    : outer_(activeRemoval), root_(root) {
    activeRemoval = this;
}

QMSDeferredStoredItemRemoval::~QMSDeferredStoredItemRemoval() { activeRemoval = outer_; }

void QMSDeferredStoredItemRemoval::perform(QMSStoredItemRemoval removal) {
    auto root = activeRemoval ? activeRemoval->root_.lock() : nullptr;
    if (root)
        root->keepStoredItemRemovalUntilSaved(std::move(removal));
    else if (removal.remove)
        (void)removal.remove();  // no tree keeps a failure; a given-up password's is tried again at the next load
}

namespace {

// The records whose passwords are being written on the keychain's queue (see
// storePasswordsInBackground), read by any thread through QMSConnectionPasswordsPending.
std::mutex pendingPasswordMutex;
std::set<const QMSConnection *> &pendingPasswordRecords() {
    static std::set<const QMSConnection *> records;
    return records;
}

// The keychain did not take the password of kind: the record keeps the typed password in memory
// and never reads the older item, which goes once the connections file that marks the password
// cleared is written.
void markPasswordNotStored(const QMSConnection::Pointer &child, std::string_view kind) {
    const QMSClearablePasswordKeys *keys = clearableKeys(kind);
    if (!keys) return;
    child->setConfigForKey(keys->notStored, Value(true));
    const std::string uuid = uuidOf(*child);
    QMSDeferredStoredItemRemoval::perform(
        {uuid, [kindText = std::string(kind)](const QMSConnection *now) { return secretIsStale(now, kindText); },
         [items = QMSPendingKeychainRemovals::secretItems(uuid, child->name(), child->type(), kind)] {
             return QMSPendingKeychainRemovals::remove(items);
         }});
}

// Writes the secret of kind to the keychain (any thread): true when it holds it afterwards.
bool writeConnectionSecret(const std::string &uuid, const std::string &kind, const std::string &secret) {
    if (QMSKeychain::setConnectionPassword(secret, uuid, kind)) return true;
    // An item that holds this very password already (an unchanged password written again) is
    // as good as the write.
    auto held = QMSKeychain::connectionPasswordForUUID(uuid, kind);
    return held && *held == secret;
}

// The tree child was added to, found through its parents.
std::shared_ptr<QMSConnections> rootOfRecord(const QMSConnection &child) {
    for (auto node = child.parent(); node; node = node->parent())
        if (auto root = std::dynamic_pointer_cast<QMSConnections>(node)) return root;
    return nullptr;
}

// The passwords of child go to the keychain on its own queue, where its prompt (a new keyring,
// an unlock) may keep them for as long as the user takes; the record is in the tree meanwhile and
// serves its passwords from memory. At the end, on the main queue, a password the keychain did
// not take is marked as such and the connections file written again; an item written for a
// record that left the tree meanwhile is removed again. QMSConnectionPasswordsStoredNotification
// tells who waits.
void storePasswordsInBackground(const QMSConnection::Pointer &child) {
    const std::string uuid = uuidOf(*child);
    std::vector<std::pair<std::string, std::string>> secrets;
    for (const char *kind : {ConnectionSecretKind::ssh, ConnectionSecretKind::httpProxy, ConnectionSecretKind::vnc}) {
        const Value stored = child->storedConfigForKey(foundation::QMSFormat("%@Password", std::string(kind)));
        if (stored.isNull()) continue;
        if (stored.stringValue().empty() || uuid.empty()) {
            // Gives the item up, or fails at once without a "UUID" to name it by.
            if (!QMSConnectionAddKeyChainPassword(*child, kind)) markPasswordNotStored(child, kind);
            continue;
        }
        secrets.emplace_back(kind, stored.stringValue());
    }
    if (secrets.empty()) return;
    {
        std::lock_guard lock(pendingPasswordMutex);
        pendingPasswordRecords().insert(child.get());
    }
    security::Keychain::performWithResult(
        [uuid, secrets] {
            std::vector<std::string> failed;
            for (const auto &[kind, secret] : secrets)
                if (!writeConnectionSecret(uuid, kind, secret)) failed.push_back(kind);
            return failed;
        },
        [child, uuid, secrets](std::vector<std::string> failed) {
            {
                std::lock_guard lock(pendingPasswordMutex);
                pendingPasswordRecords().erase(child.get());
            }
            auto root = rootOfRecord(*child);
            const QMSConnection::Pointer now = root ? root->findConnectionWithUUID(uuid) : nullptr;
            if (!now) {
                // Removed while the keychain waited: its removal ran before these writes.
                std::vector<QMSPendingKeychainRemovals::Item> items;
                for (const auto &[kind, secret] : secrets)
                    for (auto &item : QMSPendingKeychainRemovals::secretItems(uuid, child->name(), child->type(), kind))
                        items.push_back(std::move(item));
                security::Keychain::perform([items] { (void)QMSPendingKeychainRemovals::removeOrRemember(items); });
            } else if (now == child && !failed.empty()) {
                {
                    QMSDeferredStoredItemRemoval deferral(root);
                    for (const auto &kind : failed) {
                        QMS_LOG_ERROR("%@ failed to save %@ credential to Keychain", child->logContext(), kind);
                        markPasswordNotStored(child, kind);
                    }
                }
                if (!root->saveConnections())
                    QMS_LOG_ERROR("the passwords the keychain did not store could not be marked in the connections file");
            }
            // A record replaced meanwhile leaves its passwords to its replacement's own writes,
            // which the keychain's queue runs after these.
            foundation::NotificationCenter::defaultCenter().post(
                QMSConnectionPasswordsStoredNotification, child.get(),
                foundation::Dictionary{{"stored", Value(failed.empty())}});
        });
}

}  // namespace

bool QMSConnectionPasswordsPending(const QMSConnection &record) {
    std::lock_guard lock(pendingPasswordMutex);
    return pendingPasswordRecords().count(&record) > 0;
}

bool QMSConnectionAddKeyChainPassword(const QMSConnection &record, std::string_view kind) {
    const std::string settingKey = foundation::QMSFormat("%@Password", std::string(kind));
    const Value stored = record.storedConfigForKey(settingKey);
    if (stored.isNull()) return true;
    const std::string uuid = uuidOf(record);
    const std::string secret = stored.stringValue();
    if (secret.empty()) {
        QMSDeferredStoredItemRemoval::perform(
            {uuid, [kindText = std::string(kind)](const QMSConnection *now) { return secretIsGivenUp(now, kindText); },
             [items = QMSPendingKeychainRemovals::secretItems(uuid, record.name(), record.type(), kind)] {
                 return QMSPendingKeychainRemovals::remove(items);
             }});
        return true;
    }
    if (QMSKeychain::setConnectionPassword(secret, uuid, kind)) return true;
    // An item that holds this very password already (an unchanged password written again) is
    // as good as the write.
    if (auto held = QMSKeychain::connectionPasswordForUUID(uuid, kind); held && *held == secret) return true;
    QMS_LOG_ERROR("%@ failed to save %@ credential to Keychain", record.logContext(), std::string(kind));
    return false;
}

bool QMSConnectionHasPasswordNotStored(const QMSConnection &record) {
    for (const auto &keys : QMSClearablePasswords)
        if (record.storedConfigForKey(keys.notStored).boolValue()) return true;
    return false;
}

std::size_t QMSConnectionAddConnection(const QMSConnection::Pointer &container, const QMSConnection::Pointer &child) {
    std::vector<QMSConnection::Pointer> list = container->children();
    const std::size_t index = QMSConnectionIndexForInserting(*child, list);
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(index), child);
    container->setChildren(std::move(list));
    child->setParent(container);

    const bool prepared = child->storedConfigForKey(Key::quickAddCredentialsPrepared).boolValue();
    if (!child->storedConfigForKey(Key::hostProfileUUID).stringValue().empty()) {
        // A connection that uses a host preset keeps no password of its own: it holds its own
        // emptied, so the item goes below and is never read while it outlives the change.
        child->setConfigForKey(Key::sshPassword, Value(std::string()));
    }
    for (const auto &keys : QMSClearablePasswords) child->setConfigForKey(keys.notStored, Value());
    if (!prepared) {
        if (security::Keychain::interactionRefusedHere()) {
            storePasswordsInBackground(child);
        } else {
            for (const char *kind : {ConnectionSecretKind::ssh, ConnectionSecretKind::httpProxy, ConnectionSecretKind::vnc})
                if (!QMSConnectionAddKeyChainPassword(*child, kind)) markPasswordNotStored(child, kind);
        }
    }
    child->setConfigForKey(Key::quickAddCredentialsPrepared, Value());
    if (child->type() != ConnectionTypeHost && !child->isContainer()) {
        // A refusal or a write failure is logged by the writer; the start reports it again.
        (void)QMSWriteSSHConfig(*child);
    }
    return index;
}

std::optional<std::size_t> QMSConnectionRemoveConnection(const QMSConnection::Pointer &container,
                                                         const QMSConnection::Pointer &child) {
    std::vector<QMSConnection::Pointer> list = container->children();
    auto it = std::find(list.begin(), list.end(), child);
    if (it == list.end()) return std::nullopt;
    const std::size_t index = static_cast<std::size_t>(it - list.begin());

    QMSDeferredStoredItemRemoval::perform(
        {uuidOf(*child), [](const QMSConnection *now) { return now == nullptr; },
         [uuid = uuidOf(*child), child] {
             std::vector<QMSPendingKeychainRemovals::Item> items;
             for (const char *kind : {ConnectionSecretKind::ssh, ConnectionSecretKind::httpProxy, ConnectionSecretKind::vnc})
                 for (auto &item : QMSPendingKeychainRemovals::secretItems(uuid, child->name(), child->type(), kind))
                     items.push_back(std::move(item));
             // No record names these items any more: those the keychain refuses are remembered
             // beside the connections file and removed at a later save or launch.
             const bool settled = QMSPendingKeychainRemovals::removeOrRemember(items);
             QMSRemoveKnownHostFile(*child);
             QMSRemoveSSHConfigFile(*child);
             QMSRemoveLogFile(*child);
             return settled;
         }});

    list.erase(it);
    container->setChildren(std::move(list));
    return index;
}

std::optional<std::pair<std::size_t, std::size_t>> QMSConnectionUpdateConnection(
    const QMSConnection::Pointer &container, const std::string &name, const QMSConnection::Pointer &replacement) {
    QMSConnection::Pointer old = container->findConnectionWithName(name);
    if (!old) return std::nullopt;
    std::vector<QMSConnection::Pointer> list = container->children();
    const std::size_t oldIndex = static_cast<std::size_t>(std::find(list.begin(), list.end(), old) - list.begin());

    if (auto timer = old->reconnectTimer()) timer->invalidate();
    old->setReconnectTimer(nullptr);
    old->setReconnecting(false);

    // The known hosts belong to the old checking mode; they go once a file with the new one is written.
    if (const bool strict = old->storedConfigForKey(Key::strictHostKeys).boolValue(true);
        strict != replacement->storedConfigForKey(Key::strictHostKeys).boolValue(true))
        QMSDeferredStoredItemRemoval::perform(
            {uuidOf(*old),
             [strict](const QMSConnection *now) { return !now || now->storedConfigForKey(Key::strictHostKeys).boolValue(true) != strict; },
             [old] {
                 QMSRemoveKnownHostFile(*old);
                 return true;
             }});

    replacement->setConfigForKey(Key::UUID, old->storedConfigForKey(Key::UUID));
    replacement->setConnectionStatus(old->connectionStatus());
    replacement->setConnectionProcess(old->connectionProcess());

    list.erase(list.begin() + static_cast<std::ptrdiff_t>(oldIndex));
    container->setChildren(std::move(list));
    replacement->setConfigForKey(Key::revisionTime, Value(foundation::wallTime() * 1000.0));
    const std::size_t newIndex = QMSConnectionAddConnection(container, replacement);
    return std::make_pair(oldIndex, newIndex);
}

// ---- Container types and order ----------------------------------------------------------------

std::vector<std::pair<ConnectionType, std::string>> QMSLocalizedContainerNames() {
    std::vector<std::pair<ConnectionType, std::string>> names;
    for (const auto &[type, key] : containerNameKeys()) names.emplace_back(type, QMSLocalizedString(key));
    return names;
}

ConnectionType QMSConnectionContainerChildTypeFromLegacyName(const std::optional<std::string> &name) {
    if (!name) return 0;
    for (const auto &[type, localized] : QMSLocalizedContainerNames()) {
        if (localized == *name) return type;
    }
    for (const auto &[legacy, type] : legacyContainerNames()) {
        if (*name == legacy) return type;
    }
    return 0;
}

bool QMSConnectionIsManagedContainer(const QMSConnection *container) {
    if (!container) return false;
    const auto children = container->children();
    if (!children.empty()) return QMSConnection::isManagedConnectionType(children.front()->type());
    const std::string name = container->name();
    return name.starts_with("Managed") || name.starts_with("托管");
}

ConnectionType QMSConnectionTypeForContainer(const QMSConnection &container) {
    const auto children = container.children();
    if (!children.empty()) return children.front()->type();
    const Value section = container.storedConfigForKey(Key::folderSectionType);
    if (section.isInteger() || section.isReal()) return static_cast<ConnectionType>(section.integerValue());
    return QMSConnectionContainerChildTypeFromLegacyName(container.name());
}

int QMSConnectionContainerSortRank(const QMSConnection &container) {
    switch (QMSConnectionTypeForContainer(container)) {
    case ConnectionTypeHost: return 5;
    case ConnectionTypeLocalForward: return 10;
    case ConnectionTypeRemoteForward: return 20;
    case ConnectionTypeSOCKSProxy: return 30;
    case ConnectionTypeSSH: return 40;
    case ConnectionTypeX11: return 50;
    case ConnectionTypeManagedLocalForward: return 110;
    case ConnectionTypeManagedRemoteForward: return 120;
    case ConnectionTypeManagedSOCKSProxy: return 130;
    default: return QMSConnectionIsManagedContainer(&container) ? 190 : 90;
    }
}

int QMSCompareConnectionContainers(const QMSConnection &a, const QMSConnection &b) {
    const int ra = QMSConnectionContainerSortRank(a);
    const int rb = QMSConnectionContainerSortRank(b);
    if (ra != rb) return ra < rb ? -1 : 1;
    return foundation::text::caseInsensitiveCompare(a.name(), b.name());
}

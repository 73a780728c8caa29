/*
 * Owns the root of the connection tree: it reads the tree from one property list file, changes it,
 * writes it back and passes on the status updates of its records. Loading turns the file's top
 * dictionary into containers and registers the root as status listener on their children. Adding,
 * replacing and removing a record keep that registration and the shared update queue in step, then
 * notify the config observers. Keychain items given up by an edit are removed after a successful
 * save or a load, when the tree can tell whether they are still needed. A queued status update
 * puts its record in the root's queue, and observers fetch it from there.
 */
#include "model/QMSConnections.h"
#include "model/QMSManagedUpdating.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "model/QMSConnectionContainer.h"
#include "model/QMSConnectionLifecycle.h"
#include "model/QMSKeychain.h"
#include "model/QMSLog.h"
#include "model/QMSPendingKeychainRemovals.h"
#include "model/QMSSSHConfig.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/PropertyList.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;
namespace Key = ConnectionConfigKey;

namespace {

// Guards gFatalHandler, which is shared by the whole process rather than held per tree.
std::mutex gFatalMutex;
std::function<void()> gFatalHandler;

// stat follows symbolic links, so a link to a folder counts as a folder. A path that cannot be
// examined counts as none.
bool isFolder(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat looks at the entry itself, so a link whose target is gone still counts as existing. A new
// file is therefore not written through such a link, and its name is not taken as free.
bool exists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// ---- Creation ---------------------------------------------------------------------------------

QMSConnections::QMSConnections() : QMSConnection("", ConnectionTypeContainer) {}

// Defined here rather than inline, where the types of the members are complete.
QMSConnections::~QMSConnections() = default;

// The setup runs once the object has its shared owner, because inside a constructor
// shared_from_this throws and weak_from_this is empty. The result has no containers yet;
// loadConnections adds them.
QMSConnections::Pointer QMSConnections::init() {
    Pointer root(new QMSConnections());
    root->finishCreation(std::nullopt);
    root->setChildren({});
    root->containerNames_ = QMSLocalizedContainerNames();
    return root;
}

// Works only while a shared_ptr owns the root, which init guarantees for the trees it makes.
std::shared_ptr<QMSConnectionStatusListener> QMSConnections::listenerSelf() {
    return std::static_pointer_cast<QMSConnections>(shared_from_this());
}

void QMSConnections::setFatalErrorHandler(std::function<void()> handler) {
    std::lock_guard lock(gFatalMutex);
    gFatalHandler = std::move(handler);
}

// Ends the process unless a handler is set. With a handler it returns to its caller, so each
// caller must leave with its own result straight afterwards.
void QMSConnections::fatal() {
    std::function<void()> handler;
    {
        // The handler is copied under the lock and run outside it. A handler that calls
        // setFatalErrorHandler would otherwise block on the mutex its own thread holds.
        std::lock_guard lock(gFatalMutex);
        handler = gFatalHandler;
    }
    if (handler) {
        handler();
        return;
    }
    std::exit(1);
}

// ---- File -------------------------------------------------------------------------------------

std::string QMSConnections::connectionsFilePath() {
    return foundation::paths::join(foundation::paths::preferences(), QMSConnectionsFileName);
}

// Makes sure the support folder exists. False is returned only when a fatal error handler is set
// and has returned, as the process ends otherwise.
bool QMSConnections::initSupportDir() {
    const std::string folder = foundation::paths::applicationSupport();
    if (isFolder(folder)) return true;
    // Something other than a folder has the name, such as a plain file or a dangling link. It is
    // left untouched, since it may belong to the user.
    if (exists(folder)) {
        QMS_LOG_DEBUG("Preferences directory is a file. Terminating.");
        fatal();
        return false;
    }
    // The Linux data folder itself may not exist yet in a new home, so parents are created too.
    if (!foundation::paths::createDirectories(folder).ok()) {
        QMS_LOG_DEBUG("Error creating preferences directory. Exiting.");
        fatal();
        return false;
    }
    QMS_LOG_DEBUG("Preferences directory created.");
    return true;
}

// Writes an empty list, not an empty dictionary, which is how loadConnections recognises a file
// that has never been saved. It replaces whatever is at the path, so call it only when the file is
// absent or has been moved aside.
bool QMSConnections::initPrefsFile() {
    const std::string path = connectionsFilePath();
    bool ok = foundation::paths::createDirectories(foundation::paths::preferences()).ok();
    ok = ok && foundation::writePropertyListFile(path, Value(Array{})).ok();
    if (!ok) {
        QMS_LOG_DEBUG("Cannot create preferences folder/file.");
        fatal();
        return false;
    }
    QMS_LOG_DEBUG("Preferences file created.");
    return true;
}

namespace {

// The next free name for keeping path aside: "<file>.corrupt", then "<file>.corrupt-2" ...
std::string asideName(const std::string &path) {
    std::string aside = path + ".corrupt";
    // A name in use must be skipped, as both rename and the truncating copy would overwrite a file
    // kept earlier. With ".corrupt" and ".corrupt-2" taken, the loop stops at n = 3 and gives
    // ".corrupt-3".
    for (int n = 2; exists(aside); ++n) aside = foundation::QMSFormat("%@.corrupt-%d", path, n);
    return aside;
}

// How a log line names a file of the preferences folder: relative to it, never with the
// user's own folder names.
std::string logName(const std::string &path) {
    return foundation::paths::relativeName(path, foundation::paths::preferences());
}

// Collects in found the entries of a stored container or record (node, reached by place) that
// cannot be read as what they should be, so they would load as blank records.
void collectUnreadableEntries(const Value &node, const std::string &place, std::vector<std::string> &found) {
    // A node that is no dictionary has nothing to descend into, so its own place is reported.
    const Dictionary *dict = node.asDictionary();
    if (!dict) {
        found.push_back(place);
        return;
    }
    const Value *type = dict->find(ConnectionNodeKey::type);
    const Value *config = dict->find(ConnectionNodeKey::config);
    const Value *children = dict->find(ConnectionNodeKey::children);
    // A missing key is acceptable; only a key that is present with the wrong kind of value makes
    // the node unreadable.
    if ((type && !type->asInteger()) || (config && !config->asDictionary()) ||
        (children && !children->asDictionary())) {
        // Reporting stops here for this branch, so a damaged container gives one entry and not one
        // more for each node below it.
        found.push_back(place);
        return;
    }
    if (children) {
        // The place grows by one quoted name per level: a bad record "db" inside the container
        // "Work" is reported as "Work" > "db".
        for (const auto &[name, child] : *children->asDictionary())
            collectUnreadableEntries(child, place + foundation::QMSFormat(" > \"%@\"", name), found);
    }
}

bool copyFile(const std::string &from, const std::string &to) {
    std::ifstream in(from, std::ios::binary);
    if (!in) return false;
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << in.rdbuf();
    // Closing flushes the buffer, so a write error that shows up only then, such as a full disk,
    // still makes good() false.
    out.close();
    return out.good();
}

}  // namespace

// Renames the file to a free name in the same folder. True means the path is free and the caller
// may put a new file there; false means the old file is still in place.
bool QMSConnections::moveAsideUnreadableFile(const std::string &path, const std::string &reason) {
    std::string aside = asideName(path);
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        QMS_LOG_ERROR("connections file \"%@\" unreadable and kept in place reason=\"%@\" error=%ld", logName(path),
                      reason, static_cast<long>(errno));
        // Makes saveConnections refuse to write, so the file that could not be moved is not
        // replaced by an empty tree. The next loadConnections clears the flag.
        unreadableFileKept_ = true;
        return false;
    }
    QMS_LOG_ERROR("connections file unreadable, kept as \"%@\" in the preferences folder reason=\"%@\"; starting with "
                  "an empty tree",
                  logName(aside), reason);
    return true;
}

// Keeps the file under a free name by a hard link or, where the file system refuses one, by a
// copy. The original stays at its path. On false saveConnections gives up, so the unreadable
// entries are not lost.
bool QMSConnections::keepCopyOfDamagedFile(const std::string &path) {
    const std::string aside = asideName(path);
    // A second name for the same file is the cheapest exact copy; the save then replaces the
    // file by rename and the kept name still holds what was read.
    if (::link(path.c_str(), aside.c_str()) != 0 && !copyFile(path, aside)) {
        QMS_LOG_ERROR("connections not saved: the file with unreadable entries could not be kept as \"%@\" error=%ld",
                      logName(aside), static_cast<long>(errno));
        return false;
    }
    QMS_LOG_WARN("connections file with unreadable entries kept as \"%@\" in the preferences folder before saving",
                 logName(aside));
    return true;
}

// Fills the tree from the file. It returns true on each path, so true does not prove that the file
// was readable: a damaged one leads to an empty tree, to blank records or to blocked saving. It
// adds to the present children, so the tree must be empty beforehand.
bool QMSConnections::loadConnections() {
    const std::string path = connectionsFilePath();
    // Reached with false only if a fatal error handler returned; the tree then stays as it was,
    // without containers.
    if (!exists(path) && !initPrefsFile()) return true;
    if (!initSupportDir()) return true;

    // Both marks describe the file read last, so a reload must drop them before it judges the file
    // anew.
    unreadableFileKept_ = false;
    damagedOriginal_.reset();
    // Stays empty for a new or unreadable file. It is loaded all the same, because
    // loadFromDictionary then adds the host preset container.
    Dictionary top;
    auto read = foundation::readPropertyListFile(path);
    if (!read.ok()) {
        // A truncated or damaged file must not be replaced by the empty tree at the next save.
        if (moveAsideUnreadableFile(path, read.error().localizedDescription())) initPrefsFile();
    } else if (const Dictionary *dict = read->asDictionary()) {
        top = *dict;
    } else if (const Array *array = read->asArray(); !array || !array->empty()) {
        // Only the empty list of a new file is expected here; anything else is kept for the user.
        if (moveAsideUnreadableFile(path, "not a dictionary")) initPrefsFile();
    }
    // Checked on the raw dictionary, since a blank record made from a damaged entry no longer
    // shows that anything was wrong.
    std::vector<std::string> unreadable;
    for (const auto &[name, node] : top) collectUnreadableEntries(node, foundation::QMSFormat("\"%@\"", name), unreadable);
    if (!unreadable.empty()) {
        std::string list;
        for (const auto &entry : unreadable) list += (list.empty() ? "" : ", ") + entry;
        QMS_LOG_WARN("connections file has %lu unreadable entries, loaded as blank records: %@; the file is kept as it "
                     "is before the next save",
                     static_cast<unsigned long>(unreadable.size()), list);
        // Holds the contents as read. saveConnections compares the new contents with it to decide
        // whether the file must be kept before it is replaced.
        damagedOriginal_ = top;
    }
    {
        // What the records just read have given up (an emptied password whose keychain item a
        // failed removal left) is removed now, and kept for the next save when that fails again.
        QMSDeferredStoredItemRemoval removal(std::static_pointer_cast<QMSConnections>(shared_from_this()));
        loadFromDictionary(top);
    }
    // Both calls look records up by UUID, so they must follow the loading. On an empty tree each
    // record would seem to be gone.
    carryOutPendingRemovals();
    retryRememberedKeychainRemovals();
    return true;
}

// Appends without sorting; loadFromDictionary sorts once after the last container. The list is
// edited as a copy and takes effect through setChildren.
void QMSConnections::insertRootContainer(const QMSConnection::Pointer &container) {
    auto roots = children();
    roots.push_back(container);
    setChildren(std::move(roots));
    container->setParent(weak_from_this());
}

// Builds the containers one by one, merges surplus host preset containers into the first, and
// registers the root as listener on each record it keeps. Records are expected directly below a
// container; deeper ones are not registered here.
void QMSConnections::loadFromDictionary(const Dictionary &top) {
    for (const auto &[name, node] : top) {
        QMSConnection::Pointer container = QMSConnectionFromDictionary(node, name);
        const ConnectionType type = QMSConnectionTypeForContainer(*container);
        // A container of a known type takes its name in the current language, whatever name the
        // file holds. Others keep the stored name.
        if (type >= 1) {
            for (const auto &[t, localized] : containerNames_) {
                if (t == type) container->setName(localized);
            }
        }

        // Set when an earlier entry of the file has already given the tree a host preset
        // container.
        QMSConnection::Pointer hosts;
        if (type == ConnectionTypeHost) {
            for (const auto &existing : children()) {
                if (existing != container && QMSConnectionTypeForContainer(*existing) == ConnectionTypeHost) {
                    hosts = existing;
                    break;
                }
            }
        }
        if (hosts) {
            // One host-preset container only: a second one is merged into the first.
            const auto incoming = container->children();
            // An empty second container is dropped, together with any settings of its own.
            if (incoming.empty()) continue;
            auto held = hosts->children();
            // The first container has no records, so the second takes over its position as a whole
            // and nothing needs comparing.
            if (held.empty()) {
                auto roots = children();
                std::replace(roots.begin(), roots.end(), hosts, container);
                setChildren(std::move(roots));
                container->setParent(weak_from_this());
                for (const auto &child : incoming) registerForStatusUpdates(child);
                continue;
            }
            std::set<std::string> uuids;
            for (const auto &child : held) uuids.insert(child->storedConfigForKey(Key::UUID).stringValue());
            for (const auto &child : incoming) {
                const std::string uuid = child->storedConfigForKey(Key::UUID).stringValue();
                // With A and B held and B, C, C and a record without UUID incoming, B and the
                // second C are dropped, while C and the record without UUID are added. An empty
                // UUID identifies nothing, so it never counts as a duplicate.
                if (!uuid.empty() && uuids.contains(uuid)) {
                    QMS_LOG_WARN("%@ duplicate host preset dropped while merging host preset containers",
                                 child->logContext());
                    continue;
                }
                uuids.insert(uuid);
                // Read again for each record, because the insertion index must take account of the
                // records merged just before.
                auto list = hosts->children();
                list.insert(list.begin() + static_cast<std::ptrdiff_t>(QMSConnectionIndexForInserting(*child, list)), child);
                hosts->setChildren(std::move(list));
                // The container the record came from is discarded after the merge, so its parent
                // must now be the one that stays.
                child->setParent(hosts);
                registerForStatusUpdates(child);
            }
            continue;
        }
        insertRootContainer(container);
        for (const auto &child : container->children()) registerForStatusUpdates(child);
    }
    // Guarantees a place for host presets even when the file is new or lists none.
    if (!getContainerForConnectionType(ConnectionTypeHost)) addContainerForConnectionType(ConnectionTypeHost);
    sortRootContainers();
}

Dictionary QMSConnections::connectionsToDictionary() const { return QMSConnectionChildrenAsDictionary(children(), "root"); }

// Writes the tree and, only after the file is stored, removes keychain items that are no longer
// needed. A failed write thus leaves the secrets that the file on disk may still refer to.
// Keychain failures do not change the result.
bool QMSConnections::saveConnections() {
    if (unreadableFileKept_) {
        QMS_LOG_ERROR("connections not saved: the existing file could not be read and is kept unchanged");
        return false;
    }
    Dictionary contents = connectionsToDictionary();
    // Contents equal to those read would lose nothing, so a copy is made only when the save would
    // change the file.
    if (damagedOriginal_ && contents != *damagedOriginal_) {
        const std::string path = connectionsFilePath();
        // If the file has been deleted in the meantime there is nothing to keep, and the save goes
        // ahead.
        if (exists(path) && !keepCopyOfDamagedFile(path)) return false;
        // One copy per load is enough: later saves would only keep what this program wrote itself.
        damagedOriginal_.reset();
    }
    auto written = foundation::writePropertyListFile(connectionsFilePath(), Value(std::move(contents)));
    if (!written.ok()) {
        QMS_LOG_ERROR("failed to save connections error_domain=%@ error_code=%ld", written.error().domain,
                      written.error().code);
        return false;
    }
    // Items of connections removed earlier first: the removals below remember what is refused.
    retryRememberedKeychainRemovals();
    carryOutPendingRemovals();
    return true;
}

std::size_t QMSConnections::retryRememberedKeychainRemovals() {
    // The predicate answers from the tree as it is now, so the tree must be loaded before this is
    // called.
    return QMSPendingKeychainRemovals::retry([this](std::string_view uuid) { return findConnectionWithUUID(uuid) != nullptr; });
}

// Removes nothing yet. The entry waits for carryOutPendingRemovals, which runs after the next
// successful save or at the next load.
void QMSConnections::keepStoredItemRemovalUntilSaved(QMSStoredItemRemoval removal) {
    pendingRemovals_.push_back(std::move(removal));
}

// Runs each waiting removal that the current tree still calls for and keeps those that fail. Of
// three entries, one no longer wanted, one removed and one refused, only the refused one stays in
// the list.
void QMSConnections::carryOutPendingRemovals() {
    // The list is moved out first, because refused entries are appended to pendingRemovals_ while
    // the loop runs over the old ones.
    auto removals = std::move(pendingRemovals_);
    pendingRemovals_.clear();
    std::size_t failed = 0;
    for (auto &removal : removals) {
        QMSConnection::Pointer now = removal.uuid.empty() ? nullptr : findConnectionWithUUID(removal.uuid);
        // holds gets the record that has this UUID now, or null when there is none. If it says no,
        // for example because an edit was undone, the entry is dropped for good.
        if (removal.holds && !removal.holds(now.get())) continue;
        if (!removal.remove || removal.remove()) continue;
        // Tried again with the next write (or load), as long as the tree still calls for it.
        pendingRemovals_.push_back(std::move(removal));
        ++failed;
    }
    if (failed > 0)
        QMS_LOG_WARN("keychain items of %lu edited or removed connections could not be removed; they are never read "
                     "and are removed with the next save",
                     static_cast<unsigned long>(failed));
}

// Replaces the whole tree by what is on disk. If the process of any record is running it returns
// false before anything has been changed.
bool QMSConnections::reloadConnections() {
    const auto records = allConnections();
    for (const auto &record : records) {
        if (record->connectionProcess() && record->connectionProcess()->isRunning()) return false;
    }
    // The old records may outlive the tree in other hands, so their timers, Bonjour services and
    // listener links are ended here.
    for (const auto &record : records) {
        clearReconnect(record);
        QMSConnectionLifecycle::stopBonjourService(*record);
        deregisterForStatusUpdates(record);
    }
    {
        std::lock_guard lock(statusLock());
        // The queue shares ownership of the old records; left as it is, it would hand out
        // connections that are no longer in the tree.
        statusUpdates_.clear();
        statusHasUpdate_ = false;
    }
    stoppedConnections_.clear();
    // Must come before loading, which appends to the existing children and would otherwise leave
    // the old containers beside the new ones.
    setChildren({});
    // The file now read is the one on disk: what it no longer lists goes as it loads.
    loadConnections();
    setConfigUpdated(true);
    return true;
}

// ---- Records ----------------------------------------------------------------------------------

void QMSConnections::clearReconnect(const QMSConnection::Pointer &record) {
    if (auto timer = record->reconnectTimer()) timer->invalidate();
    record->setReconnectTimer(nullptr);
    record->setReconnecting(false);
}

// Despite its name it adds the record to the container of its type, not to the root. The index is
// the position in that container; nullopt means a null record or no matching container.
std::optional<std::size_t> QMSConnections::addRootConnection(const QMSConnection::Pointer &record) {
    if (!record) return std::nullopt;
    QMSConnection::Pointer container = getContainerForConnectionType(record->type());
    if (!container) {
        QMS_LOG_DEBUG("ERROR: No container found, this should not happen...");
        return std::nullopt;
    }
    if (!container->hasChildren()) container->setChildren({});
    const std::size_t index = QMSConnectionAddConnection(container, record);
    registerForStatusUpdates(record);
    setConfigUpdated(true);
    return index;
}

// Takes out a record or a whole root container. The index counts within the list it was taken
// from; it is nullopt for a null record or one that is neither a root nor has a parent.
std::optional<std::size_t> QMSConnections::removeConnection(const QMSConnection::Pointer &record) {
    if (!record) return std::nullopt;
    const ConnectionStatus status = record->status();
    if (status == ConnectionStatusConnecting || status == ConnectionStatusConnected)
        QMSConnectionLifecycle::stopConnection(record);

    std::optional<std::size_t> index;
    auto roots = children();
    if (auto it = std::find(roots.begin(), roots.end(), record); it != roots.end()) {
        index = static_cast<std::size_t>(it - roots.begin());
        roots.erase(it);
        setChildren(std::move(roots));
    } else if (QMSConnection::Pointer container = record->parent()) {
        deregisterForStatusUpdates(record);
        index = QMSConnectionRemoveConnection(container, record);
    }
    clearReconnect(record);
    {
        std::lock_guard lock(statusLock());
        // A record is in the queue once per pending update, so all of its entries must go or an
        // observer could still fetch the removed record.
        std::erase(statusUpdates_, record);
    }
    setConfigUpdated(true);
    return index;
}

// Puts newRecord in the place of the record called name, which is the old name if the edit renamed
// it. The search covers only the container for newRecord's type, so a record held under another
// type is not found and nullopt is returned.
std::optional<std::pair<std::size_t, std::size_t>> QMSConnections::updateConnection(const QMSConnection::Pointer &newRecord,
                                                                                    const std::string &name) {
    if (!newRecord) return std::nullopt;
    QMSConnection::Pointer container = getContainerForConnectionType(newRecord->type());
    if (!container) return std::nullopt;
    QMSConnection::Pointer old = container->findConnectionWithName(name);
    if (!old) return std::nullopt;
    deregisterForStatusUpdates(old);
    {
        std::lock_guard lock(statusLock());
        // Updates queued before the edit still have to be applied. Their entries now lead to the
        // new record, which takes over the old one's status record, and they keep their order.
        std::replace(statusUpdates_.begin(), statusUpdates_.end(), old, newRecord);
    }
    auto result = QMSConnectionUpdateConnection(container, name, newRecord);
    registerForStatusUpdates(newRecord);
    setConfigUpdated(true);
    return result;
}

// Finds a container by its type or, failing that, by the localized name of the type. The first
// root that matches either way wins.
std::optional<std::size_t> QMSConnections::indexForConnectionTypeContainer(ConnectionType type) const {
    std::optional<std::string> localized;
    for (const auto &[t, name] : QMSLocalizedContainerNames()) {
        if (t == type) localized = name;
    }
    const auto roots = children();
    for (std::size_t i = 0; i < roots.size(); ++i) {
        if (QMSConnectionTypeForContainer(*roots[i]) == type || (localized && roots[i]->name() == *localized)) return i;
    }
    return std::nullopt;
}

QMSConnection::Pointer QMSConnections::getContainerForConnectionType(ConnectionType type) const {
    const auto index = indexForConnectionTypeContainer(type);
    return index ? children()[*index] : nullptr;
}

// Inserts an empty container at its sorted position and returns that index. It does not look for
// an existing one of the same type, so the caller must do that first.
std::size_t QMSConnections::addContainerForConnectionType(ConnectionType type) {
    std::string name = QMSConnection::nameforType(type);
    for (const auto &[t, localized] : QMSLocalizedContainerNames()) {
        if (t == type) name = localized;
    }
    // With a settings dictionary (the general defaults), so the connections window can keep its
    // layout in it from the start.
    QMSConnection::Pointer container = QMSConnection::initWithName(name, ConnectionTypeContainer, Dictionary{});
    container->setParent(weak_from_this());
    auto roots = children();
    const std::size_t index = QMSConnectionIndexForInserting(*container, roots);
    roots.insert(roots.begin() + static_cast<std::ptrdiff_t>(index), container);
    setChildren(std::move(roots));
    return index;
}

void QMSConnections::sortRootContainers() {
    auto roots = children();
    // The stable sort leaves containers that compare equal in the order in which they were loaded
    // or added.
    std::stable_sort(roots.begin(), roots.end(),
                     [](const auto &a, const auto &b) { return QMSCompareConnectionContainers(*a, *b) < 0; });
    setChildren(std::move(roots));
}

// Renames the containers after a change of language. containerNames_ still holds the previous
// names at this point and is the link from an old name to its type.
void QMSConnections::refreshLocalizedContainerNames() {
    const auto fresh = QMSLocalizedContainerNames();
    for (const auto &container : children()) {
        ConnectionType type = QMSConnectionTypeForContainer(*container);
        // The container does not reveal its type, so it is recognised by the name it was given in
        // the previous language.
        if (type == 0) {
            for (const auto &[t, name] : containerNames_) {
                if (name == container->name()) type = t;
            }
        }
        for (const auto &[t, name] : fresh) {
            if (t == type) container->setName(name);
        }
    }
    // Only now may the old names go: replaced before the loop, they would no longer match any
    // container still named in the previous language.
    containerNames_ = fresh;
    sortRootContainers();
}

bool QMSConnections::checkDuplicateName(const std::string &name, ConnectionType type) const {
    return getConnectionByName(name, type) != nullptr;
}

QMSConnection::Pointer QMSConnections::getConnectionByName(const std::string &name, ConnectionType type) const {
    QMSConnection::Pointer container = getContainerForConnectionType(type);
    return container ? container->findConnectionWithName(name) : nullptr;
}

QMSConnection::Pointer QMSConnections::findConnectionWithUUID(std::string_view uuid) const {
    for (const auto &container : children()) {
        // The qualified call runs the base class search on the container itself, without virtual
        // dispatch.
        if (auto found = container->QMSConnection::findConnectionWithUUID(uuid)) return found;
    }
    return nullptr;
}

// Lists the records one level below the containers, not the containers themselves. The list shares
// ownership, so callers may add or remove records while they walk through it.
std::vector<QMSConnection::Pointer> QMSConnections::allConnections() const {
    std::vector<QMSConnection::Pointer> all;
    for (const auto &container : children()) {
        for (const auto &child : container->children()) all.push_back(child);
    }
    return all;
}

std::vector<QMSConnection::Pointer> QMSConnections::findConnectionsWithStatus(ConnectionStatus mask) const {
    std::vector<QMSConnection::Pointer> found;
    for (const auto &record : allConnections()) {
        // One common bit is enough. With the mask 6 (connecting 2 and connected 4) a status of 4
        // matches, as 4 & 6 is 4, while idle does not, as 1 & 6 is 0.
        if (record->status() & mask) found.push_back(record);
    }
    return found;
}

bool QMSConnections::hasActiveConnections() const {
    const auto all = allConnections();
    return std::any_of(all.begin(), all.end(), [](const auto &r) { return r->isActive(); });
}

// Judges the root containers, whereas getManagedConnections goes by the setting stored in each
// record.
bool QMSConnections::hasManagedConnections() const {
    const auto roots = children();
    return std::any_of(roots.begin(), roots.end(), [](const auto &c) { return QMSConnectionIsManagedContainer(c.get()); });
}

bool QMSConnections::hasUnManagedConnections() const {
    const auto roots = children();
    return std::any_of(roots.begin(), roots.end(), [](const auto &c) { return !QMSConnectionIsManagedContainer(c.get()); });
}

std::vector<QMSConnection::Pointer> QMSConnections::getManagedConnections() const {
    std::vector<QMSConnection::Pointer> found;
    for (const auto &record : allConnections()) {
        if (record->storedConfigForKey(Key::managedConnection).boolValue()) found.push_back(record);
    }
    return found;
}

// Asks each managed record for its configuration. completion runs once per record that delivers
// one, and a last time with null to mark the end: three records of which two deliver give three
// calls.
void QMSConnections::checkManagedConnectionsForUpdates(ManagedUpdateCompletion completion) {
    std::vector<std::pair<QMSConnection::Pointer, QMSManagedUpdating *>> round;
    for (const auto &container : children()) {
        if (!container->hasChildren() || !QMSConnectionIsManagedContainer(container.get())) continue;
        for (const auto &record : container->children()) {
            // Records that cannot update themselves are left out. The plain pointer stays valid
            // because the shared pointer beside it keeps the record alive.
            if (auto *updating = dynamic_cast<QMSManagedUpdating *>(record.get())) round.emplace_back(record, updating);
        }
    }
    if (round.empty()) {
        // The closing call comes even when there is nothing to ask, so a caller waiting for the
        // end is not left hanging.
        completion(nullptr, std::nullopt);
        return;
    }
    // Every record is counted before the first is asked: one may answer at once.
    auto outstanding = std::make_shared<std::size_t>(round.size());
    for (const auto &entry : round) {
        const QMSConnection::Pointer record = entry.first;
        QMSManagedUpdating *updating = entry.second;
        record->queueStatusUpdate(ConnectionStatusUpdatingConfig, std::string("Updating connection"));
        // Each record must answer exactly once: a missing answer means the closing call never
        // comes, and a second one would upset the count. The counter is a plain number, so answers
        // must not arrive on several threads at once.
        updating->updateConfiguration([record, outstanding, completion](std::optional<foundation::Dictionary> configuration) {
            if (configuration) completion(record, std::move(configuration));
            if (--*outstanding == 0) completion(nullptr, std::nullopt);
        });
    }
}

std::vector<QMSConnection::Pointer> QMSConnections::getStartOnLaunchConnections() const {
    std::vector<QMSConnection::Pointer> found;
    for (const auto &record : allConnections()) {
        if (record->storedConfigForKey(Key::startOnLaunch).boolValue()) found.push_back(record);
    }
    return found;
}

// ---- Stopping ---------------------------------------------------------------------------------

void QMSConnections::fastStopActiveConnections() {
    const auto records = allConnections();
    // All pending reconnects are cancelled before the first stop, so none is left to start a
    // connection again while the others are being stopped.
    for (const auto &record : records) clearReconnect(record);
    for (const auto &record : records) {
        // A record may have a process or a hostname script running without counting as active, so
        // all three are checked.
        const bool running = record->connectionProcess() && record->connectionProcess()->isRunning();
        if (record->isActive() || running || QMSConnectionLifecycle::isHostnameScriptRunning(*record))
            QMSConnectionLifecycle::stopConnection(record);
    }
}

void QMSConnections::stopActiveConnections() {
    std::vector<QMSConnection::Pointer> stopped;
    for (const auto &record : allConnections()) {
        if (!record->isActive()) continue;
        QMSConnectionLifecycle::stopConnectionSynchronous(record);
        stopped.push_back(record);
    }
    // Replaces the earlier list as a whole; a call that finds nothing active leaves it empty.
    stoppedConnections_ = std::move(stopped);
}

void QMSConnections::stopConnectionsForReplacement() {
    for (const auto &record : prepareConnectionsForReplacement()) QMSConnectionLifecycle::stopConnectionSynchronous(record);
}

// Cancels the reconnects of all records but stops nothing. It returns those whose process is
// running and leaves it to the caller how to stop them.
std::vector<QMSConnection::Pointer> QMSConnections::prepareConnectionsForReplacement() {
    std::vector<QMSConnection::Pointer> running;
    for (const auto &record : allConnections()) {
        clearReconnect(record);
        if (record->connectionProcess() && record->connectionProcess()->isRunning()) running.push_back(record);
    }
    return running;
}

void QMSConnections::setStoppedConnections(std::vector<QMSConnection::Pointer> connections) {
    stoppedConnections_ = std::move(connections);
}

// Clears SSH passwords and identity settings in four record types, saves, and then deletes the
// keychain items and per-record SSH files. A failed first save restores each record and returns
// false. False also results when an item or file could not be removed, but then the cleared
// settings stay.
bool QMSConnections::removeSavedSSHAuthentication() {
    // What is needed to put a record back if the save fails; it has to be taken before the
    // settings are erased.
    struct Saved {
        QMSConnection::Pointer record;
        Dictionary config;
        std::optional<std::string> runtimePassword;
    };
    std::vector<Saved> saved;
    for (ConnectionType type : {ConnectionTypeHost, ConnectionTypeLocalForward, ConnectionTypeRemoteForward,
                                ConnectionTypeSOCKSProxy}) {
        QMSConnection::Pointer container = getContainerForConnectionType(type);
        if (!container) continue;
        for (const auto &record : container->children()) {
            saved.push_back({record, record->connectionConfig(), record->runtimeSSHPassword()});
            record->updateConnectionConfig([host = record->type() == ConnectionTypeHost](Dictionary &config) {
                config.erase(Key::sshPassword);
                config.erase(Key::sshIdentityFile);
                config.set(Key::useCustomIdentity, Value(false));
                // The last test of a host preset was made with the login settings just erased, so
                // its result goes with them.
                if (host) {
                    config.erase(Key::hostLastTestResult);
                    config.erase(Key::hostLastTestTime);
                }
            });
            record->setRuntimeSSHPassword(std::nullopt);
        }
    }
    // Saved before the keychain is touched: up to here everything can be undone, while a deleted
    // secret could not be brought back.
    if (!saveConnections()) {
        for (const auto &s : saved) {
            s.record->setConnectionConfig(s.config);
            s.record->setRuntimeSSHPassword(s.runtimePassword);
        }
        return false;
    }
    bool complete = true;
    std::vector<QMSConnection::Pointer> refused;
    for (const auto &s : saved) {
        const std::string uuid = s.record->storedConfigForKey(Key::UUID).stringValue();
        if (!QMSPendingKeychainRemovals::remove(QMSPendingKeychainRemovals::secretItems(
                uuid, s.record->name(), s.record->type(), ConnectionSecretKind::ssh))) {
            complete = false;
            refused.push_back(s.record);
        }
        // The UUID becomes part of the path to delete, so an empty one or one that fails the check
        // must not get that far. Host presets are skipped.
        if (s.record->type() == ConnectionTypeHost || uuid.empty() || !QMSSSHConfigIsSafeUUID(uuid)) continue;
        const std::string path = QMSSSHConfigFilePath(uuid);
        if (exists(path) && ::unlink(path.c_str()) != 0) {
            QMS_LOG_ERROR("%@ failed to remove saved SSH configuration (error=%ld)", s.record->logContext(),
                          static_cast<long>(errno));
            complete = false;
        }
    }
    if (!refused.empty()) {
        // Without its setting the record would read the item the keychain kept, now and after the
        // next launch: it holds its password emptied instead, which the file records, and the
        // removal is tried again with every save and load until the keychain lets the item go.
        {
            QMSDeferredStoredItemRemoval deferral(std::static_pointer_cast<QMSConnections>(shared_from_this()));
            for (const auto &record : refused) {
                record->setConfigForKey(Key::sshPassword, Value(std::string()));
                QMSConnectionAddKeyChainPassword(*record, ConnectionSecretKind::ssh);
            }
        }
        if (!saveConnections())
            QMS_LOG_ERROR("the saved SSH passwords the keychain kept could not be marked removed in the connections file");
    }
    return complete;
}

// ---- Status queue hub -------------------------------------------------------------------------

void QMSConnections::registerForStatusUpdates(const QMSConnection::Pointer &record) {
    if (record) record->addStatusListener(listenerSelf());
}

// The listener is identified by its address, so no shared owner is needed for the removal.
void QMSConnections::deregisterForStatusUpdates(const QMSConnection::Pointer &record) {
    if (record) record->removeStatusListener(this);
}

// Adds one entry per update, not per record: two updates on A and then one on B give A, A, B.
// Observers run inside the queueing call, after the root's own lock has been released.
void QMSConnections::connectionDidQueueStatusUpdate(const std::shared_ptr<QMSConnection> &connection) {
    {
        std::lock_guard lock(statusLock());
        statusUpdates_.push_back(connection);
        statusHasUpdate_ = true;
    }
    // Copied: an observer may add or remove observers.
    const auto observers = statusObservers_;
    for (const auto &[token, observer] : observers) observer();
}

// Takes the oldest entry out of the queue, so calling it merely to look loses an announcement.
// Null means that nothing is waiting.
QMSConnection::Pointer QMSConnections::getHasStatusUpdateConnection() {
    std::lock_guard lock(statusLock());
    if (statusUpdates_.empty()) return nullptr;
    QMSConnection::Pointer first = statusUpdates_.front();
    statusUpdates_.pop_front();
    return first;
}

// A copy taken under the lock; unlike getHasStatusUpdateConnection it leaves the queue as it is.
std::vector<QMSConnection::Pointer> QMSConnections::statusUpdates() const {
    std::lock_guard lock(statusLock());
    return {statusUpdates_.begin(), statusUpdates_.end()};
}

std::size_t QMSConnections::addStatusHasUpdateObserver(Observer observer) {
    // One counter serves all three observer maps, so no two observers share a token. A token must
    // still go back to the removal method of its own map; in another it has no effect.
    const std::size_t token = nextObserverToken_++;
    statusObservers_[token] = std::move(observer);
    return token;
}

void QMSConnections::removeStatusHasUpdateObserver(std::size_t token) { statusObservers_.erase(token); }

// Observers are told on each call, even when the value stays the same.
void QMSConnections::setStatusUpdated(bool updated) {
    statusUpdated_ = updated;
    const auto observers = statusUpdatedObservers_;
    for (const auto &[token, observer] : observers) observer();
}

// The observer stays registered as long as a copy of the returned handle exists, so the caller
// must store it. Dropping the result at once ends the observation.
std::shared_ptr<void> QMSConnections::observeStatusUpdated(Observer observer) {
    const std::size_t token = nextObserverToken_++;
    statusUpdatedObservers_[token] = std::move(observer);
    std::weak_ptr<QMSConnections> weak = std::static_pointer_cast<QMSConnections>(shared_from_this());
    // The handle points to null on purpose; its deleter still runs when the last copy goes.
    // Testing the handle as a condition therefore gives false even while it is active. The weak
    // reference lets it outlive the tree without keeping the tree alive.
    return std::shared_ptr<void>(nullptr, [weak, token](void *) {
        if (auto root = weak.lock()) root->statusUpdatedObservers_.erase(token);
    });
}

// Called at the end of each change to the tree. The observers run from a copy of the map, so one
// of them may remove itself or add another during the round.
void QMSConnections::setConfigUpdated(bool updated) {
    configUpdated_ = updated;
    const auto observers = configObservers_;
    for (const auto &[token, observer] : observers) observer();
}

std::size_t QMSConnections::addConfigUpdatedObserver(Observer observer) {
    const std::size_t token = nextObserverToken_++;
    configObservers_[token] = std::move(observer);
    return token;
}

void QMSConnections::removeConfigUpdatedObserver(std::size_t token) { configObservers_.erase(token); }

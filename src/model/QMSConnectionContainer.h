#pragma once
// The tree-building operations of records that hold children: the stored form of a record
// (ConnectionNode), the sorted insertion of children, adding, removing and replacing a child with
// everything stored for it (keychain secrets, per-connection files), and the rules that give a
// root container its type, its rank in the container order and whether it is managed.
//
// Main thread (the tree is used there). Adding a child writes its ssh_config file and its
// secrets; removing one deletes them.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/QMSConnection.h"
#include "platform/foundation/Value.h"

// Keys of a ConnectionNode, the stored form of one record.
namespace ConnectionNodeKey {
inline constexpr const char *type = "type";
inline constexpr const char *config = "config";
inline constexpr const char *children = "children";
}  // namespace ConnectionNodeKey

// The record's ConnectionNode, recursively: "type", "config" without the three secrets (a
// password the record holds emptied is stored as "<kind>PasswordCleared" true instead, so that
// its keychain item, should it outlive the edit, is never read again), and
// "children" when the record has a children list. Children whose names collide keep every record:
// later ones are stored as "<name> (2)", "<name> (3)" ... and a warning is logged.
foundation::Dictionary QMSConnectionAsDictionary(const QMSConnection &record);
// The children of a record keyed by a unique name each (see QMSConnectionAsDictionary).
foundation::Dictionary QMSConnectionChildrenAsDictionary(const std::vector<QMSConnection::Pointer> &children,
                                                        std::string_view context);
// A unique key for name among the keys of used: name itself, else "<name> (2)", "<name> (3)" ...
std::string QMSUniqueConnectionName(const std::string &name, const foundation::Dictionary &used);

// A new record from a ConnectionNode (managed records through QMSConnection::makeRecord), its
// children made the same way and added with QMSConnectionAddConnection. A node that is not a
// dictionary gives a bare record of type 0.
QMSConnection::Pointer QMSConnectionFromDictionary(const foundation::Value &node, const std::string &name);

// Where record goes in a sorted list: non-containers before the first record whose name is not
// smaller (case-insensitive); containers before the first container that does not come before it.
std::size_t QMSConnectionIndexForInserting(const QMSConnection &record, const std::vector<QMSConnection::Pointer> &list);

// Adds child to container at its sorted place, stores its secrets in the keychain, writes its
// ssh_config file (not for host presets). Answers the child's index. A password the keychain
// does not store is marked on the child (QMSConnectionHasPasswordNotStored), and the item it
// was to replace is removed like a given-up one. On the main thread with a keychain that may ask
// the user, the secrets are written on the keychain's own queue instead and the child is in the
// tree at once: QMSConnectionPasswordsPending holds meanwhile, and
// QMSConnectionPasswordsStoredNotification (object: the child) follows on the main queue.
std::size_t QMSConnectionAddConnection(const QMSConnection::Pointer &container, const QMSConnection::Pointer &child);
// Removes child and everything stored for it (keychain secrets, known-hosts, ssh_config and log
// files). Answers its old index, or nullopt when it was not a child.
std::optional<std::size_t> QMSConnectionRemoveConnection(const QMSConnection::Pointer &container,
                                                         const QMSConnection::Pointer &child);
// Replaces the child named name by replacement, which takes over its "UUID", status record and
// runner. Answers the old and the new index, or nullopt when no child has that name.
std::optional<std::pair<std::size_t, std::size_t>> QMSConnectionUpdateConnection(
    const QMSConnection::Pointer &container, const std::string &name, const QMSConnection::Pointer &replacement);
// Stores or deletes the keychain secret of kind ("ssh", "httpProxy", "vnc") as the record's
// "<kind>Password" setting asks; answers false when storing failed.
bool QMSConnectionAddKeyChainPassword(const QMSConnection &record, std::string_view kind);
// Whether the passwords of record are still being written to the keychain (it serves them from
// memory meanwhile). Any thread.
bool QMSConnectionPasswordsPending(const QMSConnection &record);
// Posted on the main queue when the passwords of a record written in the background are stored
// or refused; object: the record; user info "stored": whether the keychain took all of them.
inline constexpr const char *QMSConnectionPasswordsStoredNotification = "QMSConnectionPasswordsStoredNotification";
// Whether a password of record could not be stored in the keychain when it was added (the record
// holds it in memory only; see ConnectionConfigKey::sshPasswordNotStored).
bool QMSConnectionHasPasswordNotStored(const QMSConnection &record);

// One removal of something stored for a record (keychain secrets, known-hosts, ssh_config or log
// file) that a write of the connections file has to make true first.
struct QMSStoredItemRemoval {
    // The record's "UUID".
    std::string uuid;
    // Whether the removal still holds for the record of that "UUID" in the tree that was written
    // (nullptr: the tree has none).
    std::function<bool(const QMSConnection *now)> holds;
    // Carries the removal out; false when something could not be removed (a keychain item the
    // keychain refused to delete), so that it is tried again with the next write.
    std::function<bool()> remove;
};

class QMSConnections;

// While one of these is alive (main thread), removing a child, linking it to a host preset,
// emptying a password or changing "strictHostKeys" keeps everything stored for it and hands the
// removal to root instead, which carries it out after its next successful save of the
// connections file (or its next reload) if the tree then written still calls for it. A failed
// write thus leaves the old file and its items together, and the removal waits for the write
// that makes it true rather than being lost; a removal that fails itself is tried again with the
// next write. Without one, removals happen at once.
class QMSDeferredStoredItemRemoval {
public:
    explicit QMSDeferredStoredItemRemoval(const std::shared_ptr<QMSConnections> &root);
    ~QMSDeferredStoredItemRemoval();
    QMSDeferredStoredItemRemoval(const QMSDeferredStoredItemRemoval &) = delete;
    QMSDeferredStoredItemRemoval &operator=(const QMSDeferredStoredItemRemoval &) = delete;
    // Runs removal.remove now, or hands it to the root of the innermost live deferral.
    static void perform(QMSStoredItemRemoval removal);

private:
    QMSDeferredStoredItemRemoval *outer_;
    std::weak_ptr<QMSConnections> root_;
};

// The type whose localised container name (current language) or older name is name; 0 when none.
ConnectionType QMSConnectionContainerChildTypeFromLegacyName(const std::optional<std::string> &name);
// Managed: the first child has a managed type; empty: the name begins with "Managed" or "托管".
bool QMSConnectionIsManagedContainer(const QMSConnection *container);
// The type of a container: its first child's, else "folderSectionType", else by its name.
ConnectionType QMSConnectionTypeForContainer(const QMSConnection &container);
// The rank of a container in the container order (lower first).
int QMSConnectionContainerSortRank(const QMSConnection &container);
// Negative, zero or positive as a comes before, with or after b in the container order.
int QMSCompareConnectionContainers(const QMSConnection &a, const QMSConnection &b);
// The localised container name of each type that has one (10, 1, 2, 3, 4, 5, 7, 8, 9).
std::vector<std::pair<ConnectionType, std::string>> QMSLocalizedContainerNames();

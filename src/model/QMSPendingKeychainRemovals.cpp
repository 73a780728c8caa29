/*
 * Deletes keychain secrets and keeps a retry list on disk for those that would not go. A first
 * attempt merges its refusals into the stored list, and a later retry reads that list back, tries
 * each entry again and writes what is left. The file is the only state shared between calls. Both
 * paths read it whole, change it in memory and write it whole without a lock, so two of them must
 * not overlap.
 */
#include "model/QMSPendingKeychainRemovals.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "model/QMSConnection.h"
#include "model/QMSKeychain.h"
#include "model/QMSLog.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/PropertyList.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;
using Item = QMSPendingKeychainRemovals::Item;

namespace {

constexpr const char *kUUIDKey = "UUID";
constexpr const char *kKindKey = "kind";
constexpr const char *kNameKey = "name";
constexpr const char *kTypeKey = "type";

// A non-empty uuid decides which scheme the item belongs to; store and remembered make the same
// choice, so an item keeps its scheme across a round trip through the file.
bool removeItem(const Item &item) {
    if (!item.uuid.empty()) return QMSKeychain::removeConnectionPasswordForUUID(item.uuid, item.kind);
    return QMSKeychain::removeLegacyConnectionPasswordForName(item.legacyName, item.type);
}

// Writes items as the list, or removes the file when there are none.
bool store(const std::vector<Item> &items) {
    const std::string path = QMSPendingKeychainRemovals::filePath();
    if (items.empty()) {
        // ENOENT counts as success because an absent file already means an empty list.
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
        QMS_LOG_ERROR("failed to remove the list of pending keychain removals error=%ld", static_cast<long>(errno));
        return false;
    }
    Array list;
    for (const Item &item : items) {
        Dictionary entry;
        if (!item.uuid.empty()) {
            entry.set(kUUIDKey, Value(item.uuid));
            entry.set(kKindKey, Value(item.kind));
        } else {
            entry.set(kNameKey, Value(item.legacyName));
            entry.set(kTypeKey, Value(item.type));
        }
        list.push_back(Value(std::move(entry)));
    }
    // The folder exists once a tree was loaded; a missing one shows up as the write's error.
    (void)foundation::paths::createDirectories(foundation::paths::preferences());
    // Mode 0600 limits the list, which can hold connection names, to its owner.
    auto written =
        foundation::writePropertyListFile(path, Value(std::move(list)), foundation::PropertyListFormat::XML, 0600);
    if (!written.ok()) {
        QMS_LOG_ERROR("failed to save the list of pending keychain removals error_domain=%@ error_code=%ld",
                      written.error().domain, written.error().code);
        return false;
    }
    return true;
}

}  // namespace

std::vector<Item> QMSPendingKeychainRemovals::secretItems(const std::string &uuid, const std::string &name,
                                                          std::int64_t type, std::string_view kind) {
    // With a uuid and a name, "ssh" gives two items, one for each scheme, while "vnc" gives only
    // the uuid item.
    std::vector<Item> items;
    if (!uuid.empty()) items.push_back(connectionSecret(uuid, std::string(kind)));
    if (!name.empty() && kind != ConnectionSecretKind::vnc)
        items.push_back(legacySecret(QMSKeychain::legacyConnectionPasswordName(name, kind), type));
    return items;
}

bool QMSPendingKeychainRemovals::remove(const std::vector<Item> &items) {
    bool all = true;
    // removeItem stands left of && so that it runs for every item; with the operands swapped, the
    // first refusal would leave the rest untried.
    for (const Item &item : items) all = removeItem(item) && all;
    return all;
}

std::string QMSPendingKeychainRemovals::filePath() {
    return foundation::paths::join(foundation::paths::preferences(), kFileName);
}

std::vector<Item> QMSPendingKeychainRemovals::remembered() {
    struct stat st {};
    // Having no list is the normal case, so it returns before the warning below.
    if (::stat(filePath().c_str(), &st) != 0) return {};
    auto read = foundation::readPropertyListFile(filePath());
    const Array *list = read.ok() ? read->asArray() : nullptr;
    if (!list) {
        QMS_LOG_WARN("the list of pending keychain removals cannot be read and is ignored");
        return {};
    }
    std::vector<Item> items;
    for (const Value &value : *list) {
        const Dictionary *entry = value.asDictionary();
        if (!entry) continue;
        Item item = !entry->string(kUUIDKey).empty()
                        ? connectionSecret(entry->string(kUUIDKey), entry->string(kKindKey))
                        : legacySecret(entry->string(kNameKey), entry->integer(kTypeKey));
        // Skips entries that name nothing removable: a uuid without a kind, or neither a uuid nor
        // a name.
        if ((item.uuid.empty() || item.kind.empty()) && item.legacyName.empty()) continue;
        if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(std::move(item));
    }
    return items;
}

bool QMSPendingKeychainRemovals::removeOrRemember(const std::vector<Item> &items) {
    std::vector<Item> refused;
    for (const Item &item : items) {
        if (!removeItem(item)) refused.push_back(item);
    }
    if (refused.empty()) return true;
    // store replaces the whole file, so the earlier entries are loaded first or they would be
    // lost. With A and B listed and B and C refused, the new list is A, B, C.
    std::vector<Item> all = remembered();
    for (Item &item : refused) {
        if (std::find(all.begin(), all.end(), item) == all.end()) all.push_back(std::move(item));
    }
    if (!store(all)) return false;
    QMS_LOG_WARN("the keychain refused to remove %lu items of removed connections; they are removed at a later save "
                 "or launch",
                 static_cast<unsigned long>(refused.size()));
    return true;
}

std::size_t QMSPendingKeychainRemovals::retry(const std::function<bool(std::string_view uuid)> &isInUse) {
    std::vector<Item> items = remembered();
    if (items.empty()) return 0;
    std::vector<Item> left;
    for (Item &item : items) {
        // This test must come before removeItem, which would delete the secret of a connection
        // that is in use again. Skipping the item also keeps it out of left, which is what forgets
        // it. Without a callback every item is tried.
        if (!item.uuid.empty() && isInUse && isInUse(item.uuid)) continue;
        if (!removeItem(item)) left.push_back(std::move(item));
    }
    // Moved-from items still count in items.size(), so equal sizes mean that nothing was forgotten
    // and the file can stay as it is. Of three items with one in use, one deleted and one refused,
    // left holds one and the list is rewritten.
    if (left.size() == items.size()) return left.size();
    // A list that cannot be rewritten still names only items that are to go; they are tried again.
    (void)store(left);
    if (left.empty()) QMS_LOG_INFO("keychain items of removed connections that waited for removal are removed");
    return left.size();
}

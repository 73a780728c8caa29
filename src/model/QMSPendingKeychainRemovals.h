#pragma once
// Keychain items of removed connections whose deletion the keychain refused (a locked keyring, a
// Secret Service error). No record names them any more, so nothing else would ever delete them:
// they are remembered in a small property list beside the connections file (by "UUID" and kind,
// or by name and type for the older name-based items; never the secret) and deleted again at the
// next load and after every later save until the keychain lets them go, then forgotten.
//
// Main thread (the tree's loads and saves).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QMSPendingKeychainRemovals {
public:
    QMSPendingKeychainRemovals() = delete;

    // File name in the preferences folder: an array of {"UUID", "kind"} and {"name", "type"}.
    static constexpr const char *kFileName = "net.quillmoor.connections.pending-removals.plist";

    struct Item {
        // A connection secret: the record's "UUID" and the kind ("ssh", "httpProxy", "vnc").
        std::string uuid;
        std::string kind;
        // Or an item of the older scheme (uuid empty): the name it was kept under and the type.
        std::string legacyName;
        std::int64_t type = 0;
        bool operator==(const Item &) const = default;
    };
    static Item connectionSecret(std::string uuid, std::string kind) { return {std::move(uuid), std::move(kind), {}, 0}; }
    static Item legacySecret(std::string name, std::int64_t type) { return {{}, {}, std::move(name), type}; }

    // The items that may hold a connection's secret of kind: the one under its "UUID" (none
    // without one) and the one earlier versions kept under its name (none for a nameless one, and
    // none for "vnc", which that scheme never held).
    static std::vector<Item> secretItems(const std::string &uuid, const std::string &name, std::int64_t type,
                                         std::string_view kind);
    // Deletes every item (true also for one that did not exist); whether all of them went.
    static bool remove(const std::vector<Item> &items);

    // Full path of the list (preferences folder at call time).
    static std::string filePath();
    // Deletes every item and remembers those the keychain refused. False only when something was
    // refused and could not be remembered either (the list could not be written).
    static bool removeOrRemember(const std::vector<Item> &items);
    // The items remembered now (an unreadable list reads as empty).
    static std::vector<Item> remembered();
    // Tries every remembered item again and forgets those deleted. A connection secret whose
    // "UUID" isInUse answers true for belongs to a record again (one brought back by a restore)
    // and is forgotten without being deleted. Answers how many remain remembered.
    static std::size_t retry(const std::function<bool(std::string_view uuid)> &isInUse);
};

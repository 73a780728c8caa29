#pragma once
// User defaults: per-domain settings stored as property lists in the preferences folder
// (paths::preferences()/<domain>.plist, mode 0600).
//
// A lookup searches, in order: the argument domain (process-wide, volatile, from the command
// line), the domain's persistent values, the global domain (standard() only) and the
// registered defaults (volatile, lowest precedence).
//
// Changes are kept in memory and written within about half a second (and at exit, and when
// the object is destroyed); synchronize() writes now and picks up what another process wrote.
// When both changed a key, the change this process made since its last synchronisation wins.
// All members are thread-safe.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"
#include "platform/foundation/Lifetime.h"
#include "platform/foundation/Value.h"

namespace foundation {

// Posted on the default notification center, on the thread that made the change, after a
// change through set/remove/registerDefaults or after synchronize() took in different values
// from disk. object: the UserDefaults.
inline constexpr const char *UserDefaultsDidChangeNotification = "NSUserDefaultsDidChangeNotification";

class UserDefaults {
public:
    // The application's own domain.
    static constexpr const char *kStandardDomain = "net.quillmoor.tallowgate";
    // The user's global domain (interface style, preferred languages).
    static constexpr const char *kGlobalDomain = ".GlobalPreferences";

    // The application's defaults (domain kStandardDomain). Lives until the process ends.
    static UserDefaults &standard();
    // The process-wide defaults of a named suite (e.g. an application group shared with the
    // extension). The same object for the same name; lives until the process ends.
    static UserDefaults &suite(const std::string &name);
    // The global domain, searched below standard()'s own values.
    static UserDefaults &global();

    // A separate object for domain (tools and tests); it does not share unsynchronised
    // changes with other objects of the same domain. Flushes when destroyed.
    explicit UserDefaults(std::string domain);
    ~UserDefaults();
    UserDefaults(const UserDefaults &) = delete;
    UserDefaults &operator=(const UserDefaults &) = delete;

    const std::string &domain() const FOUNDATION_LIFETIMEBOUND;
    // The property-list file of this domain under the current preferences folder.
    std::string filePath() const;

    // The value from the first domain of the search order that has key; nullopt when none has.
    std::optional<Value> object(std::string_view key) const;
    // The value stored for this domain only (no argument, global or registered domain).
    std::optional<Value> persistentObject(std::string_view key) const;

    // Typed readers with the lenient conversions of Value; fallback when absent or not convertible.
    std::string string(std::string_view key, std::string_view fallback = {}) const;
    std::int64_t integer(std::string_view key, std::int64_t fallback = 0) const;
    double real(std::string_view key, double fallback = 0) const;
    bool boolean(std::string_view key, bool fallback = false) const;
    // nullopt when absent or of another type.
    std::optional<Data> data(std::string_view key) const;
    std::optional<Array> array(std::string_view key) const;
    std::optional<Dictionary> dictionary(std::string_view key) const;

    // Stores value in this domain. A null Value removes the key (property lists hold no null).
    void set(std::string_view key, Value value);
    void remove(std::string_view key);

    // Writes pending changes atomically and re-reads the file; the error says why a write failed
    // (the changes then stay pending).
    Expected<void> synchronize();

    // Every key of every domain of the search order, merged by precedence.
    Dictionary dictionaryRepresentation() const;
    // This domain's stored values only.
    Dictionary persistentDomain() const;

    // Values used when no other domain has the key (not stored, replaces equal keys).
    void registerDefaults(const Dictionary &defaults);
    Dictionary registeredDefaults() const;

    // Sets the argument domain from "-Key value" pairs. A value that parses as a property list
    // (e.g. "(de, en)", "<true/>", "<integer>3</integer>") is taken as that value, else as a
    // string. Other arguments are ignored.
    static void parseArguments(int argc, const char *const *argv);
    // Sets one argument-domain value; nullopt removes it.
    static void setArgumentValue(std::string_view key, std::optional<Value> value);
    static Dictionary argumentDomain();
    static void setArgumentDomain(Dictionary domain);

    // Drops unsaved state of the process-wide objects, their registered defaults and the
    // argument domain, so the next access reads the files anew (tests that move HOME).
    static void resetForTesting();

    struct Store;

private:
    std::shared_ptr<Store> store_;
};

}  // namespace foundation

/*
 * Keeps settings per domain in memory, each domain backed by a property list file, and looks a key
 * up through several layers. A change goes into the Store's values and its dirty set; a delayed
 * flush, an explicit synchronize, the destructor or the exit handler then merges the dirty keys
 * into whatever the file holds by then. Reads compare the file's stamp and reload when it differs,
 * with unsaved changes laid on top. syncMutex is taken before mutex, and notifications are posted
 * with neither held.
 */
#include "platform/foundation/UserDefaults.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/PropertyList.h"

namespace foundation {

namespace {

// Delay between a change and its write, so a burst of changes costs one write.
constexpr double kFlushDelaySeconds = 0.5;

// Identity and version of the file last read, to notice another process's write.
struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t mtimeNs = 0;
    off_t size = 0;
    bool operator==(const FileStamp &) const = default;

    static FileStamp of(const struct stat &st) {
        return {true, st.st_dev, st.st_ino, std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, st.st_size};
    }
};

FileStamp statPath(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return {};
    return FileStamp::of(st);
}

// Moves an unreadable domain file aside ("<file>.corrupt", then ".corrupt-1" ...) so that the
// next write, which starts from an empty domain, does not destroy what it held.
void keepUnreadableFile(const std::string &path) {
    for (int i = 0; i < 100; ++i) {
        std::string aside = path + ".corrupt" + (i ? "-" + std::to_string(i) : std::string());
        struct stat st;
        if (::lstat(aside.c_str(), &st) == 0) continue;
        if (::rename(path.c_str(), aside.c_str()) == 0)
            std::fprintf(stderr, "UserDefaults: kept the unreadable file as %s\n", aside.c_str());
        return;
    }
}

// Reads the domain's file. A missing file is an empty domain; an unreadable or malformed one
// is reported on standard error, moved aside and read as empty.
Dictionary readDomainFile(const std::string &path, FileStamp &stamp) {
    stamp = {};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) std::fprintf(stderr, "UserDefaults: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return {};
    }
    struct stat st;
    Data bytes;
    bool ok = ::fstat(fd, &st) == 0;
    if (ok) {
        stamp = FileStamp::of(st);
        bytes.resize(size_t(std::max<off_t>(st.st_size, 0)));
        size_t got = 0;
        while (got < bytes.size()) {
            ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        bytes.resize(got);
    }
    ::close(fd);
    if (!ok || bytes.empty()) return {};
    auto parsed = readPropertyList(bytes);
    if (!parsed) {
        std::fprintf(stderr, "UserDefaults: ignoring unreadable %s: %s\n", path.c_str(),
                     parsed.error().localizedDescription().c_str());
        keepUnreadableFile(path);
        // With the file renamed away, the path has no file, and statPath will report the default
        // stamp for it; keeping the old stamp would force another read.
        stamp = {};
        return {};
    }
    if (const Dictionary *d = parsed->asDictionary()) return *d;
    std::fprintf(stderr, "UserDefaults: ignoring %s: not a dictionary\n", path.c_str());
    keepUnreadableFile(path);
    stamp = {};
    return {};
}

// A domain name as a file name: no folder separators, no dot-only names.
std::string fileNameForDomain(const std::string &domain) {
    // "a/b" gives a_b.plist, an empty domain gives _.plist and ".." gives _...plist.
    std::string name = domain;
    std::replace(name.begin(), name.end(), '/', '_');
    if (name.empty() || name == "." || name == "..") name = "_" + name;
    return name + ".plist";
}

struct ArgumentDomain {
    std::mutex mutex;
    Dictionary values;
};

ArgumentDomain &argumentDomainState() {
    static ArgumentDomain *state = new ArgumentDomain();  // never destroyed: read during exit
    return *state;
}

std::optional<Value> argumentValue(std::string_view key) {
    auto &a = argumentDomainState();
    std::lock_guard lock(a.mutex);
    if (const Value *v = a.values.find(key)) return *v;
    return std::nullopt;
}

// "(a, b, \"c d\")": the old-style array notation used on command lines, strings only.
std::optional<Value> parseOldStyleArray(std::string_view s) {
    // For (a, "b c") the bare item a ends at the comma, the quoted one keeps its space, and i then
    // meets end, giving two strings. (a b) fails for want of a comma and (a,) because its last
    // item is empty.
    if (s.size() < 2 || s.front() != '(' || s.back() != ')') return std::nullopt;
    Array out;
    size_t i = 1, end = s.size() - 1;
    auto skipSpace = [&] { while (i < end && std::isspace(static_cast<unsigned char>(s[i]))) ++i; };
    skipSpace();
    if (i == end) return Value(out);
    for (;;) {
        skipSpace();
        std::string item;
        if (i < end && s[i] == '"') {
            ++i;
            bool closed = false;
            while (i < end) {
                char c = s[i++];
                if (c == '\\' && i < end) { item += s[i++]; continue; }
                if (c == '"') { closed = true; break; }
                item += c;
            }
            if (!closed) return std::nullopt;
        } else {
            while (i < end && s[i] != ',' && !std::isspace(static_cast<unsigned char>(s[i]))) item += s[i++];
            if (item.empty()) return std::nullopt;
        }
        out.push_back(Value(std::move(item)));
        skipSpace();
        if (i == end) break;
        if (s[i] != ',') return std::nullopt;
        ++i;
    }
    return Value(out);
}

// Tries the array notation, then a property list fragment, and otherwise keeps the text as a
// string, so no input is an error. A fragment is wrapped in a plist element first; if it does not
// parse to a non-null value, the text stays a string, angle bracket included.
Value parseArgumentValue(std::string_view text) {
    if (auto array = parseOldStyleArray(text)) return *array;
    if (!text.empty() && text.front() == '<') {
        std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
        doc.append(text);
        doc += "</plist>";
        if (auto v = readPropertyList(std::string_view(doc)); v && !v->isNull()) return *v;
    }
    return Value(text);
}

}  // namespace

// The state behind one UserDefaults object, guarded by mutex except for domain, owner and
// searchesGlobal, which are read without it. A shared_ptr holds it so that a delayed flush can
// keep a weak reference and do nothing once the store is gone.
struct UserDefaults::Store : std::enable_shared_from_this<UserDefaults::Store> {
    std::string domain;
    bool searchesGlobal = false;
    const void *owner = nullptr;  // the object named in change notifications

    mutable std::mutex mutex;
    // Serialises synchronize() calls, which do their file work without holding mutex.
    std::mutex syncMutex;
    mutable std::string loadedPath;
    mutable bool loaded = false;
    mutable FileStamp stamp;
    // The file's values with this process's unsynchronised changes applied.
    mutable Dictionary values;
    // Keys changed here since the last synchronisation (removed keys are absent from values).
    mutable std::set<std::string, std::less<>> dirty;
    // Keys a running synchronize() is writing; they count as changed here until it finished.
    mutable std::set<std::string, std::less<>> inFlight;
    Dictionary registered;
    bool flushScheduled = false;
    // Values from another writer were taken in since the last change notification.
    mutable bool externalChange = false;

    std::string path() const { return paths::join(paths::preferences(), fileNameForDomain(domain)); }

    // Brings values up to date with the file when another process replaced it. Caller holds mutex.
    void refreshLocked() const {
        std::string p = path();
        if (p != loadedPath) {
            // The preferences folder moved (tests change HOME): start over from the new file.
            loadedPath = p;
            loaded = false;
            values.clear();
            dirty.clear();
            inFlight.clear();
        }
        if (loaded && statPath(p) == stamp) return;
        FileStamp newStamp;
        Dictionary disk = readDomainFile(p, newStamp);
        // Unsaved changes win over the file: with a=1 dirty in values and a=2, b=3 on disk, the
        // result is a=1, b=3. Without this step the reload would lose the change before it was
        // written.
        applyDirtyLocked(disk, values);
        // A reader does not post; the next synchronize() tells observers what came from outside.
        if (loaded && disk != values) externalChange = true;
        values = std::move(disk);
        stamp = newStamp;
        loaded = true;
    }

    // Copies this process's pending changes from view onto base.
    void applyDirtyLocked(Dictionary &base, const Dictionary &view) const {
        // A key absent from view was removed here, so it is erased from base too. Keys in flight
        // count as well, because the file may not hold them yet.
        for (const auto *keys : {&inFlight, &dirty}) {
            for (const auto &key : *keys) {
                if (const Value *v = view.find(key)) base.set(key, *v);
                else base.erase(key);
            }
        }
    }

    std::optional<Value> persistent(std::string_view key) const {
        std::lock_guard lock(mutex);
        refreshLocked();
        if (const Value *v = values.find(key)) return *v;
        return std::nullopt;
    }

    std::optional<Value> registeredValue(std::string_view key) const {
        std::lock_guard lock(mutex);
        if (const Value *v = registered.find(key)) return *v;
        return std::nullopt;
    }

    // Refreshes before the edit, because a moved preferences folder clears values and dirty and
    // would take the new key with it. Only the first change since the last collection queues a
    // flush. The notification waits until mutex is released, since an observer that reads a key
    // from this store needs that lock.
    void change(std::string_view key, std::optional<Value> value) {
        bool schedule = false;
        {
            std::lock_guard lock(mutex);
            refreshLocked();
            if (value) values.set(key, std::move(*value));
            else values.erase(key);
            dirty.emplace(key);
            schedule = !flushScheduled;
            flushScheduled = true;
        }
        if (schedule) {
            std::weak_ptr<Store> weak = weak_from_this();
            DispatchQueue::global(QoS::Utility).asyncAfter(kFlushDelaySeconds, [weak] {
                if (auto self = weak.lock()) (void)self->synchronize(true);
            });
        }
        NotificationCenter::defaultCenter().post(UserDefaultsDidChangeNotification, owner);
    }

    // Collects the dirty keys under mutex, merges them into the file with only syncMutex held so
    // that the file work does not block readers, then takes the merged result over under mutex.
    // When the folder cannot be made or the write fails, the keys go back to dirty and the error
    // is returned.
    Expected<void> synchronize(bool notify) {
        std::unique_lock syncLock(syncMutex);
        std::string p;
        std::map<std::string, std::optional<Value>, std::less<>> pending;
        {
            std::lock_guard lock(mutex);
            refreshLocked();
            p = loadedPath;
            for (const auto &key : dirty) {
                const Value *v = values.find(key);
                pending.emplace(key, v ? std::optional<Value>(*v) : std::nullopt);
            }
            // inFlight is empty at this point, so the swap moves the collected keys over. A key
            // changed again during the write enters dirty anew and stays there for the next call.
            inFlight.swap(dirty);
            dirty.clear();
            // Cleared in the same locked section as the collection, so a change made from now on
            // queues a flush of its own.
            flushScheduled = false;
        }

        auto restorePending = [&] {
            std::lock_guard lock(mutex);
            if (p != loadedPath) return;
            dirty.merge(inFlight);  // values still hold them
            inFlight.clear();
        };

        std::string folder = p.substr(0, p.rfind('/'));
        if (!pending.empty()) {
            if (auto made = paths::createDirectories(folder, 0700); !made) {
                restorePending();
                return made.error();
            }
        }
        // Another process may be merging into the same file: hold the folder's lock from the
        // read to the rename so neither loses the other's keys.
        int lockFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The lock sits on the folder because a rename replaces the file, and a lock on the old
        // file would not hold back a process that opens the new one. Closing lockFd releases it.
        if (lockFd >= 0) {
            while (::flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {}
        }
        FileStamp newStamp;
        Dictionary merged = readDomainFile(p, newStamp);
        bool write = false;
        // A key that already has the wanted value causes no write. With a=1 and the removal of b
        // pending against a file of a=1, b=2, c=3, a is left alone, b is erased and c survives, so
        // a=1, c=3 is written.
        for (auto &[key, v] : pending) {
            const Value *current = merged.find(key);
            if (v) {
                if (!current || *current != *v) { merged.set(key, *v); write = true; }
            } else if (current) {
                merged.erase(key);
                write = true;
            }
        }
        Expected<void> result;
        if (write) {
            result = writePropertyListFile(p, Value(merged), PropertyListFormat::XML, 0600);
            // Taken while the folder is still locked, so that the stamp matches this write and the
            // next refresh does not read the file back as another process's.
            if (result) newStamp = statPath(p);
        }
        if (lockFd >= 0) ::close(lockFd);
        if (!result) {
            restorePending();
            return result;
        }

        bool changed = false;
        {
            std::lock_guard lock(mutex);
            if (p != loadedPath) return {};
            Dictionary before = values;
            inFlight.clear();
            applyDirtyLocked(merged, values);  // keys changed while the file was written
            values = std::move(merged);
            stamp = newStamp;
            loaded = true;
            // before already holds this process's own changes, which change() announced, so a
            // difference comes from another writer: before a=1 and merged a=1, c=3 gives true.
            // externalChange adds what a reader took in earlier.
            changed = values != before || externalChange;
            externalChange = false;
        }
        syncLock.unlock();  // observers may synchronise again
        if (changed && notify) NotificationCenter::defaultCenter().post(UserDefaultsDidChangeNotification, owner);
        return {};
    }

    // Caller holds syncMutex and mutex. Unsaved changes are dropped unwritten, and the empty
    // loadedPath makes the next refresh read the file again. flushScheduled is left alone, as a
    // queued flush still runs and clears it.
    void resetLocked() {
        loadedPath.clear();
        loaded = false;
        values.clear();
        dirty.clear();
        inFlight.clear();
        registered.clear();
        stamp = {};
        externalChange = false;
    }
};

namespace {

// Every store alive, so that exit writes what is still pending.
struct StoreRegistry {
    std::mutex mutex;
    std::vector<std::weak_ptr<UserDefaults::Store>> stores;
    // Separate from mutex because sharedDefaults() holds it while constructing a UserDefaults,
    // whose constructor calls track() and locks mutex; a single lock would deadlock there.
    std::mutex sharedMutex;
    std::map<std::string, UserDefaults *> shared;  // standard, global and suites by domain (sharedMutex)
};

StoreRegistry &registry() {
    static StoreRegistry *r = new StoreRegistry();  // never destroyed: used by the exit handler
    return *r;
}

// Takes strong references under the registry lock and releases it before the file work, so no
// store vanishes halfway. Errors go to standard error, because no caller is left to receive them.
void flushAllAtExit() {
    std::vector<std::shared_ptr<UserDefaults::Store>> live;
    {
        auto &r = registry();
        std::lock_guard lock(r.mutex);
        for (auto &w : r.stores)
            if (auto s = w.lock()) live.push_back(std::move(s));
    }
    for (auto &s : live) {
        bool pending;
        {
            std::lock_guard lock(s->mutex);
            pending = !s->dirty.empty();
        }
        if (pending) {
            if (auto r = s->synchronize(false); !r)
                std::fprintf(stderr, "UserDefaults: could not save %s: %s\n", s->domain.c_str(),
                             r.error().localizedDescription().c_str());
        }
    }
}

// The first store registers the exit handler. Entries of destroyed stores are swept out on each
// call, so short-lived objects do not pile up in the list.
void track(const std::shared_ptr<UserDefaults::Store> &store) {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(flushAllAtExit); });
    auto &r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.stores, [](const auto &w) { return w.expired(); });
    r.stores.push_back(store);
}

UserDefaults &sharedDefaults(const std::string &domain) {
    auto &r = registry();
    std::lock_guard lock(r.sharedMutex);
    auto &slot = r.shared[domain];
    // Never destroyed: other static objects may read defaults during exit; the exit handler saves them.
    if (!slot) slot = new UserDefaults(domain);
    return *slot;
}

}  // namespace

UserDefaults &UserDefaults::standard() {
    static UserDefaults &defaults = [] () -> UserDefaults & {
        UserDefaults &d = sharedDefaults(kStandardDomain);
        d.store_->searchesGlobal = true;
        return d;
    }();
    return defaults;
}

UserDefaults &UserDefaults::suite(const std::string &name) {
    // Goes through standard() so that searchesGlobal is set whichever of the two is called first.
    if (name == kStandardDomain) return standard();
    return sharedDefaults(name);
}

UserDefaults &UserDefaults::global() { return sharedDefaults(kGlobalDomain); }

UserDefaults::UserDefaults(std::string domain) : store_(std::make_shared<Store>()) {
    store_->domain = std::move(domain);
    store_->owner = this;
    track(store_);
}

// A queued flush has only a weak reference and may find the store gone, so pending changes are
// written here, before the destructor returns and without a notification.
UserDefaults::~UserDefaults() {
    bool pending;
    {
        std::lock_guard lock(store_->mutex);
        pending = !store_->dirty.empty();
    }
    if (pending) {
        if (auto r = store_->synchronize(false); !r)
            std::fprintf(stderr, "UserDefaults: could not save %s: %s\n", store_->domain.c_str(),
                         r.error().localizedDescription().c_str());
    }
}

const std::string &UserDefaults::domain() const { return store_->domain; }

std::string UserDefaults::filePath() const { return store_->path(); }

// The first layer that has the key wins. With 1 registered, 2 in the file and 3 from the command
// line, the result is 3; without the argument it is 2. The global domain is asked through
// persistentObject(), which leaves its registered defaults out.
std::optional<Value> UserDefaults::object(std::string_view key) const {
    if (auto v = argumentValue(key)) return v;
    if (auto v = store_->persistent(key)) return v;
    if (store_->searchesGlobal && store_->domain != kGlobalDomain) {
        if (auto v = global().persistentObject(key)) return v;
    }
    return store_->registeredValue(key);
}

std::optional<Value> UserDefaults::persistentObject(std::string_view key) const { return store_->persistent(key); }

// The fallback serves twice: for a key found in no layer, and as the argument to the stored
// value's conversion. integer(), real() and boolean() work alike.
std::string UserDefaults::string(std::string_view key, std::string_view fallback) const {
    auto v = object(key);
    return v ? v->stringValue(fallback) : std::string(fallback);
}

std::int64_t UserDefaults::integer(std::string_view key, std::int64_t fallback) const {
    auto v = object(key);
    return v ? v->integerValue(fallback) : fallback;
}

double UserDefaults::real(std::string_view key, double fallback) const {
    auto v = object(key);
    return v ? v->doubleValue(fallback) : fallback;
}

bool UserDefaults::boolean(std::string_view key, bool fallback) const {
    auto v = object(key);
    return v ? v->boolValue(fallback) : fallback;
}

// No conversion here: a value of another type gives nullopt, just like a missing key. array() and
// dictionary() do the same.
std::optional<Data> UserDefaults::data(std::string_view key) const {
    auto v = object(key);
    if (v && v->asData()) return *v->asData();
    return std::nullopt;
}

std::optional<Array> UserDefaults::array(std::string_view key) const {
    auto v = object(key);
    if (v && v->asArray()) return *v->asArray();
    return std::nullopt;
}

std::optional<Dictionary> UserDefaults::dictionary(std::string_view key) const {
    auto v = object(key);
    if (v && v->asDictionary()) return *v->asDictionary();
    return std::nullopt;
}

void UserDefaults::set(std::string_view key, Value value) {
    if (value.isNull()) store_->change(key, std::nullopt);
    else store_->change(key, std::move(value));
}

void UserDefaults::remove(std::string_view key) { store_->change(key, std::nullopt); }

Expected<void> UserDefaults::synchronize() { return store_->synchronize(true); }

// Merges the layers in the reverse of the order in which object() searches them. Each is copied
// under its own lock, which is released before the next is taken.
Dictionary UserDefaults::dictionaryRepresentation() const {
    Dictionary out;
    {
        std::lock_guard lock(store_->mutex);
        out = store_->registered;
    }
    if (store_->searchesGlobal && store_->domain != kGlobalDomain) out.merge(global().persistentDomain());
    out.merge(persistentDomain());
    out.merge(argumentDomain());
    return out;
}

Dictionary UserDefaults::persistentDomain() const {
    std::lock_guard lock(store_->mutex);
    store_->refreshLocked();
    return store_->values;
}

// Adds to what earlier calls registered, in memory alone; no key becomes dirty.
void UserDefaults::registerDefaults(const Dictionary &defaults) {
    {
        std::lock_guard lock(store_->mutex);
        store_->registered.merge(defaults);
    }
    NotificationCenter::defaultCenter().post(UserDefaultsDidChangeNotification, this);
}

Dictionary UserDefaults::registeredDefaults() const {
    std::lock_guard lock(store_->mutex);
    return store_->registered;
}

// Reads pairs and replaces the whole argument domain. For app -Size 3 -v it sets Size to the
// string 3, while -v comes last, has no value and is ignored.
void UserDefaults::parseArguments(int argc, const char *const *argv) {
    Dictionary parsed;
    for (int i = 1; i + 1 < argc; ++i) {
        std::string_view arg = argv[i];
        // "-Key value"; "--option" and a lone "-" are not defaults.
        if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') continue;
        parsed.set(arg.substr(1), parseArgumentValue(argv[i + 1]));
        // Skips the value, so one that starts with a dash, as in -Offset -5, is not taken for the
        // next key.
        ++i;
    }
    auto &a = argumentDomainState();
    std::lock_guard lock(a.mutex);
    a.values = std::move(parsed);
}

// Null and nullopt both remove the key, which lets the lower layers show through again in
// object().
void UserDefaults::setArgumentValue(std::string_view key, std::optional<Value> value) {
    auto &a = argumentDomainState();
    std::lock_guard lock(a.mutex);
    if (value && !value->isNull()) a.values.set(key, std::move(*value));
    else a.values.erase(key);
}

Dictionary UserDefaults::argumentDomain() {
    auto &a = argumentDomainState();
    std::lock_guard lock(a.mutex);
    return a.values;
}

void UserDefaults::setArgumentDomain(Dictionary domain) {
    auto &a = argumentDomainState();
    std::lock_guard lock(a.mutex);
    a.values = std::move(domain);
}

// Clears the shared objects and the argument domain without writing pending changes; objects
// constructed directly are not in the list and keep their state. The pointers are copied first so
// that sharedMutex is not held while waiting for a store.
void UserDefaults::resetForTesting() {
    std::vector<UserDefaults *> shared;
    {
        auto &r = registry();
        std::lock_guard lock(r.sharedMutex);
        for (auto &[name, d] : r.shared) shared.push_back(d);
    }
    for (auto *d : shared) {
        // The same lock order as in synchronize(): a running call finishes first, and the two
        // cannot deadlock.
        std::lock_guard syncLock(d->store_->syncMutex);
        std::lock_guard lock(d->store_->mutex);
        d->store_->resetLocked();
    }
    setArgumentDomain({});
}

}  // namespace foundation

#include "platform/security/Keychain.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/FileWriting.h"
#include "platform/foundation/Paths.h"
#include "platform/security/AuthenticationContext.h"
#include "platform/foundation/PropertyList.h"
#include "platform/security/SecretServiceKeychainStore.h"

namespace security {

namespace {

// Function-local, so that a handler installed during another file's static initialisation stays.
struct LogSlot {
    std::mutex mutex;
    KeychainLogHandler handler;
};

LogSlot &logSlot() {
    static LogSlot slot;
    return slot;
}

}  // namespace

void setKeychainLogHandler(KeychainLogHandler handler) {
    auto &slot = logSlot();
    std::lock_guard lock(slot.mutex);
    slot.handler = std::move(handler);
}

void keychainLog(KeychainLogLevel level, const std::string &message) {
    KeychainLogHandler handler;
    {
        auto &slot = logSlot();
        std::lock_guard lock(slot.mutex);
        handler = slot.handler;
    }
    if (handler) {
        handler(level, message);
        return;
    }
    const char *name = level == KeychainLogLevel::Error ? "ERROR" : level == KeychainLogLevel::Warn ? "WARN" : "INFO";
    std::fprintf(stderr, "%s keychain: %s\n", name, message.c_str());
}

std::string statusMessage(OSStatus status) {
    switch (status) {
    case errSecSuccess: return "No error.";
    case errSecIO: return "I/O error.";
    case errSecParam: return "One or more parameters passed to a function were not valid.";
    case errSecNotAvailable: return "No keychain is available.";
    case errSecAuthFailed: return "The user name or passphrase you entered is not correct.";
    case errSecDuplicateItem: return "The specified item already exists in the keychain.";
    case errSecItemNotFound: return "The specified item could not be found in the keychain.";
    case errSecInteractionNotAllowed: return "User interaction is not allowed.";
    case errSecDecode: return "Unable to decode the provided data.";
    default: return "OSStatus " + std::to_string(status);
    }
}

KeychainQuery KeychainQuery::identityOf(const KeychainItem &item) {
    KeychainQuery query{item.service, item.account, item.accessGroup};
    query.dataProtection = item.dataProtection;
    return query;
}

bool KeychainQuery::matches(const KeychainItem &item) const {
    return item.service == service && (!account || *account == item.account) &&
           (!accessGroup || *accessGroup == item.accessGroup) && dataProtection == item.dataProtection;
}

namespace {

// The operations on a list of items that both stores share.
OSStatus addTo(std::vector<KeychainItem> &items, const KeychainItem &item) {
    KeychainQuery identity = KeychainQuery::identityOf(item);
    for (const auto &existing : items)
        if (identity.matches(existing)) return errSecDuplicateItem;
    items.push_back(item);
    return errSecSuccess;
}

OSStatus updateIn(std::vector<KeychainItem> &items, const KeychainQuery &query, const KeychainChanges &changes) {
    bool any = false;
    for (auto &item : items) {
        if (!query.matches(item)) continue;
        any = true;
        if (changes.data) item.data = *changes.data;
        if (changes.label) item.label = *changes.label;
        if (changes.accessible) item.accessible = *changes.accessible;
        if (changes.attributes) item.attributes.merge(*changes.attributes);
    }
    return any ? errSecSuccess : errSecItemNotFound;
}

KeychainResult<std::vector<KeychainItem>> matchingIn(const std::vector<KeychainItem> &items,
                                                     const KeychainQuery &query) {
    std::vector<KeychainItem> found;
    for (const auto &item : items)
        if (query.matches(item)) found.push_back(item);
    if (found.empty()) return errSecItemNotFound;
    return found;
}

OSStatus removeFrom(std::vector<KeychainItem> &items, const KeychainQuery &query) {
    auto end = std::remove_if(items.begin(), items.end(), [&](const KeychainItem &i) { return query.matches(i); });
    if (end == items.end()) return errSecItemNotFound;
    items.erase(end, items.end());
    return errSecSuccess;
}

// ---- The file format: an XML property list {version: 1, items: [{service, account, ...}]}.

constexpr std::int64_t kFileVersion = 1;

foundation::Value encode(const std::vector<KeychainItem> &items) {
    foundation::Array array;
    for (const auto &item : items) {
        foundation::Dictionary d{
            {"service", item.service},
            {"account", item.account},
            {"accessGroup", item.accessGroup},
            {"data", item.data},
            {"label", item.label},
            {"accessible", item.accessible},
            {"attributes", item.attributes},
        };
        if (item.dataProtection) d.set("dataProtection", true);
        if (item.accessControlFlags) d.set("accessControl", std::int64_t(item.accessControlFlags));
        if (item.biometryGeneration) d.set("biometryGeneration", std::int64_t(item.biometryGeneration));
        array.push_back(std::move(d));
    }
    return foundation::Dictionary{{"version", kFileVersion}, {"items", std::move(array)}};
}

std::optional<std::vector<KeychainItem>> decode(const foundation::Value &root) {
    const foundation::Dictionary *top = root.asDictionary();
    if (!top) return std::nullopt;
    const foundation::Value *version = top->find("version");
    if (!version || !version->asInteger() || *version->asInteger() != kFileVersion) return std::nullopt;
    const foundation::Array *array = top->array("items");
    if (!array) return std::nullopt;
    std::vector<KeychainItem> items;
    for (const auto &entry : *array) {
        const foundation::Dictionary *d = entry.asDictionary();
        if (!d) return std::nullopt;
        const foundation::Value *service = d->find("service");
        const foundation::Value *account = d->find("account");
        const foundation::Data *data = d->data("data");
        if (!service || !service->asString() || !account || !account->asString() || !data) return std::nullopt;
        KeychainItem item;
        item.service = *service->asString();
        item.account = *account->asString();
        item.accessGroup = d->string("accessGroup");
        item.data = *data;
        item.label = d->string("label");
        item.accessible = d->string("accessible");
        if (const foundation::Dictionary *attributes = d->dictionary("attributes")) item.attributes = *attributes;
        item.dataProtection = d->boolean("dataProtection");
        if (const foundation::Value *flags = d->find("accessControl"); flags && flags->asInteger())
            item.accessControlFlags = std::uint32_t(*flags->asInteger());
        if (const foundation::Value *generation = d->find("biometryGeneration"); generation && generation->asInteger())
            item.biometryGeneration = std::uint64_t(*generation->asInteger());
        items.push_back(std::move(item));
    }
    return items;
}

std::string parentOf(const std::string &path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A descriptor closed when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads the store's file. A missing file is an empty store.
KeychainResult<std::vector<KeychainItem>> readStore(const std::string &path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::vector<KeychainItem>{};
        return errSecIO;
    }
    foundation::Data bytes;
    std::uint8_t buffer[16384];
    for (;;) {
        ssize_t r = ::read(fd.get(), buffer, sizeof buffer);
        if (r < 0) {
            if (errno == EINTR) continue;
            return errSecIO;
        }
        if (r == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + r);
    }
    auto value = foundation::readPropertyList(bytes);
    if (!value) return errSecDecode;
    auto items = decode(*value);
    if (!items) return errSecDecode;
    return std::move(*items);
}

// The name a log line gives the store's file: relative to the application support folder.
std::string logName(const std::string &path) {
    return foundation::paths::relativeName(path, foundation::paths::applicationSupport());
}

// Moves a file that cannot be read as a store aside ("<file>.corrupt", then ".corrupt-1" ...),
// so that a new empty store can start without destroying what the old one held. Runs under the
// exclusive lock. False when it could not be moved.
bool keepDamagedStore(const std::string &path) {
    for (int n = 0; n < 1000; ++n) {
        std::string aside = path + ".corrupt" + (n == 0 ? std::string() : "-" + std::to_string(n));
        struct stat st {};
        if (::lstat(aside.c_str(), &st) == 0) continue;
        if (::rename(path.c_str(), aside.c_str()) != 0) break;
        ::chmod(aside.c_str(), 0600);  // it may hold secrets still
        keychainLog(KeychainLogLevel::Error, "keychain file unreadable, kept as \"" + logName(aside) +
                                                 "\"; starting with an empty keychain");
        return true;
    }
    keychainLog(KeychainLogLevel::Error, "keychain file \"" + logName(path) +
                                             "\" unreadable and could not be kept aside; it is left unchanged");
    return false;
}

// readStore under the exclusive lock: a damaged file is kept aside and the store starts empty.
KeychainResult<std::vector<KeychainItem>> readStoreRepairing(const std::string &path) {
    auto items = readStore(path);
    if (items.status() != errSecDecode) return items;
    if (!keepDamagedStore(path)) return errSecDecode;
    return std::vector<KeychainItem>{};
}

// Replaces the store's file: a new 0600 file in the same folder, synced, renamed over the old one.
OSStatus writeStore(const std::string &path, const std::vector<KeychainItem> &items) {
    auto bytes = foundation::writePropertyList(encode(items), foundation::PropertyListFormat::XML);
    if (!bytes) return errSecIO;
    return foundation::writeFileAtomically(path, *bytes, 0600) ? errSecSuccess : errSecIO;
}

// Holds the store's lock file locked (shared for reading, exclusive for changing). The lock
// lives in its own file because the store's file is replaced by rename on every write.
class StoreLock {
public:
    StoreLock(const std::string &path, bool exclusive) {
        std::string folder = parentOf(path);
        if (!foundation::paths::createDirectories(folder, 0700)) return;
        fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) return;
        while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
            if (errno != EINTR) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    StoreLock(const StoreLock &) = delete;
    StoreLock &operator=(const StoreLock &) = delete;
    ~StoreLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    bool locked() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace

// ---- MemoryKeychainStore

OSStatus MemoryKeychainStore::add(const KeychainItem &item) {
    std::lock_guard lock(mutex_);
    return addTo(items_, item);
}

OSStatus MemoryKeychainStore::update(const KeychainQuery &query, const KeychainChanges &changes) {
    std::lock_guard lock(mutex_);
    return updateIn(items_, query, changes);
}

KeychainResult<std::vector<KeychainItem>> MemoryKeychainStore::copyMatching(const KeychainQuery &query) {
    std::lock_guard lock(mutex_);
    return matchingIn(items_, query);
}

OSStatus MemoryKeychainStore::remove(const KeychainQuery &query) {
    std::lock_guard lock(mutex_);
    return removeFrom(items_, query);
}

// ---- FileKeychainStore

FileKeychainStore::FileKeychainStore(std::string path) : path_(std::move(path)) {}

std::string FileKeychainStore::defaultPath() {
    return foundation::paths::join(foundation::paths::join(foundation::paths::applicationSupport(), "keychain"),
                                   "login.keychain.plist");
}

std::string FileKeychainStore::path() const { return path_.empty() ? defaultPath() : path_; }

namespace {

// Runs change on the items of the file at path under the exclusive lock and writes them back
// when change succeeds.
template <class Change>
OSStatus modifyStore(const std::string &path, Change change) {
    StoreLock lock(path, true);
    if (!lock.locked()) return errSecIO;
    auto items = readStoreRepairing(path);
    if (!items) return items.status();
    OSStatus status = change(items.value());
    if (status != errSecSuccess) return status;
    return writeStore(path, items.value());
}

}  // namespace

OSStatus FileKeychainStore::add(const KeychainItem &item) {
    std::lock_guard guard(mutex_);
    return modifyStore(path(), [&](std::vector<KeychainItem> &items) { return addTo(items, item); });
}

OSStatus FileKeychainStore::update(const KeychainQuery &query, const KeychainChanges &changes) {
    std::lock_guard guard(mutex_);
    return modifyStore(path(), [&](std::vector<KeychainItem> &items) { return updateIn(items, query, changes); });
}

namespace {

// Every item of the file at path, read under the shared lock; a damaged file is kept aside under
// the exclusive lock.
KeychainResult<std::vector<KeychainItem>> readAll(const std::string &path) {
    {
        StoreLock lock(path, false);
        if (!lock.locked()) return errSecIO;
        auto items = readStore(path);
        if (items.status() != errSecDecode) return items;
    }
    StoreLock lock(path, true);
    if (!lock.locked()) return errSecIO;
    return readStoreRepairing(path);
}

}  // namespace

KeychainResult<std::vector<KeychainItem>> FileKeychainStore::copyMatching(const KeychainQuery &query) {
    std::lock_guard guard(mutex_);
    auto items = readAll(path());
    if (!items) return items.status();
    return matchingIn(items.value(), query);
}

KeychainResult<std::vector<KeychainItem>> FileKeychainStore::allItems() {
    std::lock_guard guard(mutex_);
    return readAll(path());
}

OSStatus FileKeychainStore::remove(const KeychainQuery &query) {
    std::lock_guard guard(mutex_);
    return modifyStore(path(), [&](std::vector<KeychainItem> &items) { return removeFrom(items, query); });
}

// ---- Keychain

namespace {

struct Fault {
    OSStatus status;
    bool always;
};

struct KeychainState {
    std::mutex mutex;
    std::shared_ptr<KeychainBackend> backend;
    std::map<Keychain::Operation, Fault> faults;
};

KeychainState &state() {
    static KeychainState s;
    return s;
}

// The injected status for operation, consuming a one-shot fault; nothing when none is set.
std::optional<OSStatus> injectedFault(Keychain::Operation operation) {
    auto &s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.faults.find(operation);
    if (it == s.faults.end()) return std::nullopt;
    OSStatus status = it->second.status;
    if (!it->second.always) s.faults.erase(it);
    return status;
}

}  // namespace

void Keychain::setBackend(std::shared_ptr<KeychainBackend> backend) {
    auto &s = state();
    std::lock_guard lock(s.mutex);
    s.backend = std::move(backend);
}

std::shared_ptr<KeychainBackend> Keychain::backend() {
    auto &s = state();
    {
        std::lock_guard lock(s.mutex);
        if (s.backend) return s.backend;
    }
    // Chosen outside the state's lock: reaching the Secret Service can take a while. Two first
    // callers may both choose; the first one's choice is kept.
    auto chosen = makeDefaultBackend();
    std::lock_guard lock(s.mutex);
    if (!s.backend) s.backend = std::move(chosen);
    return s.backend;
}

namespace {

thread_local bool tInteractionRefused = false;

// What a move of the file's items left behind: items the destination cannot take, and among
// them those it would have taken after asking the user (a new keyring, an unlock), which a call
// that refused interaction could not do.
struct MoveOutcome {
    std::size_t left = 0;
    std::size_t waiting = 0;
};

KeychainResult<MoveOutcome> moveFileItems(FileKeychainStore &file, KeychainBackend &destination) {
    auto items = file.allItems();
    if (!items) return items.status();
    MoveOutcome outcome;
    std::size_t moved = 0;
    for (const KeychainItem &item : items.value()) {
        KeychainQuery identity = KeychainQuery::identityOf(item);
        // Once the keyring stayed locked (or was not created), the other items are not offered
        // to it one prompt each.
        if (outcome.waiting > 0) {
            ++outcome.left;
            ++outcome.waiting;
            continue;
        }
        OSStatus status = destination.add(item);
        if (status == errSecDuplicateItem) {
            auto existing = destination.copyMatching(identity);
            status = existing && existing.value().front().data == item.data ? errSecSuccess : errSecDuplicateItem;
        }
        if (status != errSecSuccess) {
            ++outcome.left;
            if (status == errSecInteractionNotAllowed) ++outcome.waiting;
            continue;
        }
        // The add may have waited for the user while the item was removed from the file (or
        // written anew to the destination): the copy read before is stale and does not stay.
        if (file.copyMatching(identity).status() == errSecItemNotFound) {
            auto now = destination.copyMatching(identity);
            if (now && now.value().front().data == item.data) (void)destination.remove(identity);
            continue;
        }
        // Only now that the destination holds it does the file give it up.
        OSStatus removed = file.remove(identity);
        if (removed == errSecSuccess || removed == errSecItemNotFound)
            ++moved;
        else
            ++outcome.left;
    }
    if (moved > 0)
        keychainLog(KeychainLogLevel::Info, "keychain: moved " + std::to_string(moved) + " items from \"" +
                                                logName(file.path()) + "\" into the new store");
    return outcome;
}

// The Secret Service while items of the file store still wait to move into it because moving
// them needs the user (the keyring is locked or not created yet) and the first use came from
// the main thread, which never waits for the keyring's prompt. The move is handed to the
// keychain's queue and tried again at each call made off the main thread until nothing waits.
// Meanwhile a lookup the service cannot answer is answered from the file, an item written to
// the service leaves its older copy in the file behind, and a removal removes both, so nothing
// reads as absent, comes back or goes to the wrong store while the move waits.
class MovingKeychainStore : public KeychainBackend {
public:
    MovingKeychainStore(std::shared_ptr<KeychainBackend> service, std::shared_ptr<FileKeychainStore> file)
        : service_(std::move(service)), file_(std::move(file)) {}

    // Moves the waiting items where the user may be asked; a no-op once they moved or while
    // another thread moves them.
    void moveWaitingItems() {
        if (!moving_ || foundation::isMainThread() || tInteractionRefused) return;
        std::unique_lock lock(moveMutex_, std::try_to_lock);
        if (!lock.owns_lock() || !moving_) return;
        auto outcome = moveFileItems(*file_, *service_);
        if (!outcome) return;
        if (outcome.value().waiting == 0) {
            moving_ = false;
            if (outcome.value().left > 0)
                keychainLog(KeychainLogLevel::Warn, "keychain: " + std::to_string(outcome.value().left) +
                                                        " items stay in \"" + logName(file_->path()) +
                                                        "\" because the Secret Service could not take them");
        }
    }
    bool moving() const { return moving_; }

    OSStatus add(const KeychainItem &item) override {
        moveWaitingItems();
        OSStatus status = service_->add(item);
        if (status == errSecSuccess && moving_) (void)file_->remove(KeychainQuery::identityOf(item));
        return status;
    }
    OSStatus update(const KeychainQuery &query, const KeychainChanges &changes) override {
        moveWaitingItems();
        OSStatus status = service_->update(query, changes);
        // The service holds the newer secret now; a copy still waiting in the file must not
        // move over it later.
        if (status == errSecSuccess && moving_ && changes.data) (void)file_->remove(query);
        return status;
    }
    KeychainResult<std::vector<KeychainItem>> copyMatching(const KeychainQuery &query) override {
        moveWaitingItems();
        auto found = service_->copyMatching(query);
        if (found || !moving_ ||
            (found.status() != errSecItemNotFound && found.status() != errSecInteractionNotAllowed))
            return found;
        auto waiting = file_->copyMatching(query);
        return waiting ? waiting : found;
    }
    OSStatus remove(const KeychainQuery &query) override {
        moveWaitingItems();
        OSStatus status = service_->remove(query);
        if (!moving_) return status;
        OSStatus fromFile = file_->remove(query);
        return status == errSecItemNotFound && fromFile == errSecSuccess ? errSecSuccess : status;
    }
    void userAskedToUnlock() override { service_->userAskedToUnlock(); }
    bool writesMayWaitForUser() const override { return service_->writesMayWaitForUser(); }

private:
    std::shared_ptr<KeychainBackend> service_;
    std::shared_ptr<FileKeychainStore> file_;
    std::atomic<bool> moving_{true};
    std::mutex moveMutex_;
};

}  // namespace

std::shared_ptr<KeychainBackend> Keychain::makeDefaultBackend() {
    auto file = std::make_shared<FileKeychainStore>();
    const auto presence = SecretServiceKeychainStore::presence();
    if (presence == SecretServiceKeychainStore::Presence::Answering) {
        auto service = std::make_shared<SecretServiceKeychainStore>();
        std::shared_ptr<KeychainBackend> chosen = service;
        // The main thread moves what the service takes without asking the user; what needs
        // the keyring's prompt moves on the keychain's queue.
        const bool refuse = foundation::isMainThread();
        const bool before = std::exchange(tInteractionRefused, tInteractionRefused || refuse);
        auto outcome = moveFileItems(*file, *service);
        tInteractionRefused = before;
        const std::size_t waiting = outcome ? outcome.value().waiting : 0;
        const std::size_t left = outcome ? outcome.value().left - (refuse ? waiting : 0) : 0;
        if (left > 0)
            keychainLog(KeychainLogLevel::Warn, "keychain: " + std::to_string(left) + " items stay in \"" +
                                                    logName(file->path()) +
                                                    "\" because the Secret Service could not take them");
        if (refuse && waiting > 0) {
            keychainLog(KeychainLogLevel::Info, "keychain: " + std::to_string(waiting) +
                                                    " items move into the Secret Service once the keyring is open");
            auto moving = std::make_shared<MovingKeychainStore>(service, file);
            perform([moving] { moving->moveWaitingItems(); });
            chosen = moving;
        }
        keychainLog(KeychainLogLevel::Info, "keychain items are kept in the Secret Service");
        return chosen;
    }
    // A Secret Service that is there but silent (starting slowly, hung, failing to start), or a
    // session bus that takes the connection and does not answer, keeps the items: the file store
    // would answer "not found" for every one of them, and an item written there would go to the
    // wrong store and lie in the clear.
    if (presence == SecretServiceKeychainStore::Presence::Silent) {
        keychainLog(KeychainLogLevel::Error, "the Secret Service on the session bus does not answer: keychain items "
                                             "cannot be read or stored until it does");
        return std::make_shared<SecretServiceKeychainStore>();
    }
    keychainLog(KeychainLogLevel::Warn, "no Secret Service on the session bus: secrets are kept unencrypted in \"" +
                                            logName(file->path()) + "\" (readable by this user only)");
    return file;
}

KeychainResult<std::size_t> Keychain::moveItems(FileKeychainStore &file, KeychainBackend &destination) {
    auto outcome = moveFileItems(file, destination);
    if (!outcome) return outcome.status();
    return outcome.value().left;
}

namespace {



// Runs call with interaction refused on this thread when the main thread calls a backend that
// could ask the user.
template <class Call>
auto withoutPrompt(const KeychainBackend &store, Call call) {
    const bool refuse = store.writesMayWaitForUser() && foundation::isMainThread();
    const bool before = std::exchange(tInteractionRefused, tInteractionRefused || refuse);
    auto result = call();
    tInteractionRefused = before;
    return result;
}

struct WorkQueue {
    foundation::DispatchQueue queue = foundation::DispatchQueue::serial("keychain");
    std::atomic<int> pending{0};
};

WorkQueue &workQueue() {
    static auto *queue = new WorkQueue;  // never destroyed: work may still wait for the user at exit
    return *queue;
}

}  // namespace

bool interactionRefused() { return tInteractionRefused; }

bool Keychain::interactionRefusedHere() { return foundation::isMainThread() && backend()->writesMayWaitForUser(); }

void Keychain::perform(std::function<void()> work, std::function<void()> completion) {
    auto &queue = workQueue();
    ++queue.pending;
    queue.queue.async([work = std::move(work), completion = std::move(completion)]() mutable {
        work();
        --workQueue().pending;
        if (completion) foundation::DispatchQueue::main().async(std::move(completion));
    });
}

int Keychain::pendingWork() { return workQueue().pending.load(); }

bool Keychain::usesFileStore() { return std::dynamic_pointer_cast<FileKeychainStore>(backend()) != nullptr; }

OSStatus Keychain::add(const KeychainItem &item) {
    if (auto fault = injectedFault(Operation::Add)) return *fault;
    auto store = backend();
    if (!(item.accessControlFlags & kSecAccessControlBiometryCurrentSet))
        return withoutPrompt(*store, [&] { return store->add(item); });
    KeychainItem bound = item;
    bound.biometryGeneration = AuthenticationContext::backend()->enrolmentGeneration();
    return withoutPrompt(*store, [&] { return store->add(bound); });
}

OSStatus Keychain::update(const KeychainQuery &query, const KeychainChanges &changes) {
    if (auto fault = injectedFault(Operation::Update)) return *fault;
    auto store = backend();
    return withoutPrompt(*store, [&] { return store->update(query, changes); });
}

OSStatus Keychain::update(const KeychainQuery &query, const foundation::Data &data) {
    KeychainChanges changes;
    changes.data = data;
    return update(query, changes);
}

namespace {

// errSecSuccess when query may read item; what the lookup answers otherwise.
OSStatus accessStatus(const KeychainQuery &query, const KeychainItem &item) {
    if (!(item.accessControlFlags & kSecAccessControlBiometryCurrentSet)) return errSecSuccess;
    const auto &context = query.authenticationContext;
    if (context && context->passedBiometricsAt(item.biometryGeneration)) return errSecSuccess;
    if (context && context->interactionNotAllowed()) return errSecInteractionNotAllowed;
    return errSecAuthFailed;
}

}  // namespace

KeychainResult<std::vector<KeychainItem>> Keychain::copyAll(const KeychainQuery &query) {
    if (auto fault = injectedFault(Operation::Copy)) return *fault;
    auto store = backend();
    auto all = withoutPrompt(*store, [&] { return store->copyMatching(query); });
    if (!all) return all;
    for (const auto &item : all.value())
        if (OSStatus status = accessStatus(query, item); status != errSecSuccess) return status;
    return all;
}

KeychainResult<KeychainItem> Keychain::copyMatching(const KeychainQuery &query) {
    auto all = copyAll(query);
    if (!all) return all.status();
    return all.value().front();
}

KeychainResult<KeychainItem> Keychain::find(const std::string &service, const std::string &account,
                                            const std::optional<std::string> &accessGroup) {
    return copyMatching(KeychainQuery{service, account, accessGroup});
}

OSStatus Keychain::remove(const KeychainQuery &query) {
    if (auto fault = injectedFault(Operation::Delete)) return *fault;
    auto store = backend();
    return withoutPrompt(*store, [&] { return store->remove(query); });
}

OSStatus Keychain::remove(const std::string &service, const std::string &account,
                          const std::optional<std::string> &accessGroup) {
    return remove(KeychainQuery{service, account, accessGroup});
}

void Keychain::userAskedToUnlock() { backend()->userAskedToUnlock(); }

KeychainResult<std::vector<std::string>> Keychain::accounts(const std::string &service) {
    auto all = copyAll(KeychainQuery{service, std::nullopt, std::nullopt});
    if (!all) {
        if (all.status() == errSecItemNotFound) return std::vector<std::string>{};
        return all.status();
    }
    std::vector<std::string> names;
    for (const auto &item : all.value())
        if (std::find(names.begin(), names.end(), item.account) == names.end()) names.push_back(item.account);
    return names;
}

void Keychain::failNext(Operation operation, OSStatus status) {
    auto &s = state();
    std::lock_guard lock(s.mutex);
    s.faults[operation] = Fault{status, false};
}

void Keychain::failAlways(Operation operation, OSStatus status) {
    auto &s = state();
    std::lock_guard lock(s.mutex);
    s.faults[operation] = Fault{status, true};
}

void Keychain::clearFaults() {
    auto &s = state();
    std::lock_guard lock(s.mutex);
    s.faults.clear();
}

}  // namespace security

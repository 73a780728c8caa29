#pragma once
// Generic-password keychain items addressed by service, account and access group, behind one
// process-wide backend: the desktop's Secret Service when the session bus has one, otherwise the
// per-user file store; an in-memory store for unit tests.
// Statuses are the keychain's own numbers, so callers compare with errSecItemNotFound etc.
//
// Matching follows the keychain's rules: a query without an account matches every account of
// the service, and a query without an access group matches every group. An item's identity is
// (service, account, access group); adding a second item with the same identity is
// errSecDuplicateItem.

#include <cassert>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Value.h"

namespace security {

class AuthenticationContext;

using OSStatus = std::int32_t;

inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecIO = -36;                      // the store could not be read or written
inline constexpr OSStatus errSecParam = -50;                   // a parameter is not valid
inline constexpr OSStatus errSecNotAvailable = -25291;         // no keychain answers (a hung session bus)
inline constexpr OSStatus errSecAuthFailed = -25293;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecInteractionNotAllowed = -25308;
inline constexpr OSStatus errSecDecode = -26275;               // the store's file is not a valid store

// Accessibility classes an item may carry (kept and returned; the stand-in enforces none).
inline constexpr const char *kSecAttrAccessibleAfterFirstUnlock = "ck";
inline constexpr const char *kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly = "cku";
inline constexpr const char *kSecAttrAccessibleWhenUnlocked = "ak";
inline constexpr const char *kSecAttrAccessibleWhenUnlockedThisDeviceOnly = "aku";

// Access-control flag: the item is readable only after a biometric match with the set of
// fingers enrolled when it was written.
inline constexpr std::uint32_t kSecAccessControlBiometryCurrentSet = 8;

// The system's text for a status ("The specified item could not be found in the keychain.").
std::string statusMessage(OSStatus status);

// Notices of the keychain itself (the store in use, a damaged file kept aside). The application's
// log installs itself as the handler; without one they go to standard error.
enum class KeychainLogLevel { Info, Warn, Error };
using KeychainLogHandler = std::function<void(KeychainLogLevel level, const std::string &message)>;
void setKeychainLogHandler(KeychainLogHandler handler);
// Sends message to the handler.
void keychainLog(KeychainLogLevel level, const std::string &message);

// Whether keychain calls of this thread must not wait for the user (the main thread's calls,
// see Keychain): a backend that can prompt answers errSecInteractionNotAllowed instead of asking.
bool interactionRefused();

// One generic-password item.
struct KeychainItem {
    std::string service;                // e.g. "net.quillmoor.Tallowgate.connections"
    std::string account;                // e.g. "<UUID>.ssh"
    std::string accessGroup;            // empty: the default group
    foundation::Data data;              // the secret
    std::string label;                  // optional
    std::string accessible;             // optional accessibility class (kSecAttrAccessible...)
    foundation::Dictionary attributes;  // any other attributes the caller keeps with the item
    // In the data-protection keychain, a store apart from the default one: part of the identity.
    bool dataProtection = false;
    std::uint32_t accessControlFlags = 0;   // kSecAccessControl... flags
    // The enrolment generation when a biometry-bound item was added (Keychain::add sets it).
    std::uint64_t biometryGeneration = 0;

    bool operator==(const KeychainItem &) const = default;
};

// Which items an operation applies to. Absent fields match anything.
struct KeychainQuery {
    std::string service;                      // always compared
    std::optional<std::string> account;       // absent: any account
    std::optional<std::string> accessGroup;   // absent: any group; "" is the default group
    bool dataProtection = false;              // which keychain: a query sees one of the two
    // The context a biometry-bound item is read with: one that just passed biometrics at the
    // item's enrolment generation. Without it such an item answers errSecAuthFailed; with a
    // context that forbids interaction, errSecInteractionNotAllowed.
    std::shared_ptr<AuthenticationContext> authenticationContext = nullptr;

    // The query that selects exactly the items with item's identity (service, account, group and
    // keychain): two items of one identity cannot both be stored.
    static KeychainQuery identityOf(const KeychainItem &item);
    // Whether item is selected by this query.
    bool matches(const KeychainItem &item) const;
};

// What an update changes; absent fields keep the item's values. attributes are merged into the
// item's attributes. Identity (service, account, group) cannot change.
struct KeychainChanges {
    std::optional<foundation::Data> data;
    std::optional<std::string> label;
    std::optional<std::string> accessible;
    std::optional<foundation::Dictionary> attributes;
};

// A status, and the value when the status is errSecSuccess.
template <class T>
class KeychainResult {
public:
    KeychainResult(T value) : status_(errSecSuccess), value_(std::move(value)) {}
    // A failure; status must not be errSecSuccess.
    KeychainResult(OSStatus status) : status_(status) { assert(status != errSecSuccess); }

    bool ok() const { return status_ == errSecSuccess; }
    explicit operator bool() const { return ok(); }
    OSStatus status() const { return status_; }
    // The value; only valid when ok().
    const T &value() const & { assert(ok()); return *value_; }
    T &value() & { assert(ok()); return *value_; }
    // By value from a temporary result, so `for (auto &i : Keychain::copyAll(q).value())` is safe.
    T value() && { assert(ok()); return std::move(*value_); }
    const T &operator*() const { return value(); }
    const T *operator->() const { return &value(); }

private:
    OSStatus status_;
    std::optional<T> value_;
};

// A place keychain items live. Implementations are safe to call from any thread.
class KeychainBackend {
public:
    virtual ~KeychainBackend() = default;
    // Adds item; errSecDuplicateItem when an item with its identity exists.
    virtual OSStatus add(const KeychainItem &item) = 0;
    // Changes every matching item; errSecItemNotFound when none matches.
    virtual OSStatus update(const KeychainQuery &query, const KeychainChanges &changes) = 0;
    // Every matching item, in the order they were added; errSecItemNotFound when none matches.
    virtual KeychainResult<std::vector<KeychainItem>> copyMatching(const KeychainQuery &query) = 0;
    // Deletes every matching item; errSecItemNotFound when none matches.
    virtual OSStatus remove(const KeychainQuery &query) = 0;
    // The user asked for something that needs the keychain open (typed a password to check): a
    // store that stopped offering its own unlock prompt after a dismissal offers it again.
    virtual void userAskedToUnlock() {}
    // Whether a write may wait for the user at the store's own prompt (a new keyring, an unlock).
    virtual bool writesMayWaitForUser() const { return false; }
};

// Items held in memory for the life of the object.
class MemoryKeychainStore : public KeychainBackend {
public:
    OSStatus add(const KeychainItem &item) override;
    OSStatus update(const KeychainQuery &query, const KeychainChanges &changes) override;
    KeychainResult<std::vector<KeychainItem>> copyMatching(const KeychainQuery &query) override;
    OSStatus remove(const KeychainQuery &query) override;

private:
    std::mutex mutex_;
    std::vector<KeychainItem> items_;
};

// Items kept in one file of the user's, readable by the user only (file 0600, folder 0700).
// Every operation reads the file; changes are written to a temporary file and renamed over it,
// under an exclusive lock on a lock file beside it, so concurrent writers in this and other
// processes never lose each other's items. A file that cannot be parsed is never overwritten:
// it is moved aside to "<file>.corrupt" (".corrupt-1" ... when taken), the log names it, and the
// store starts empty.
class FileKeychainStore : public KeychainBackend {
public:
    // The store at path; an empty path means defaultPath() at the time of each operation, so the
    // store follows HOME and XDG_DATA_HOME.
    explicit FileKeychainStore(std::string path = {});
    // <application support>/keychain/login.keychain.plist
    static std::string defaultPath();
    // The file this store reads and writes now.
    std::string path() const;
    // Every item in the store, in the order they were added (empty when there are none).
    KeychainResult<std::vector<KeychainItem>> allItems();

    OSStatus add(const KeychainItem &item) override;
    OSStatus update(const KeychainQuery &query, const KeychainChanges &changes) override;
    KeychainResult<std::vector<KeychainItem>> copyMatching(const KeychainQuery &query) override;
    OSStatus remove(const KeychainQuery &query) override;

private:
    std::string path_;
    std::mutex mutex_;
};

// Keychain operations, class-level, on the process-wide backend.
class Keychain {
public:
    // The operations a fault can be injected into. Copy covers find, copyMatching and accounts.
    enum class Operation { Add, Update, Copy, Delete };

    // Replaces the process-wide backend; nullptr restores the default, chosen at its first use.
    static void setBackend(std::shared_ptr<KeychainBackend> backend);
    // The default backend: the Secret Service when one answers on the session bus, after the
    // items of the file store have moved into it; the Secret Service too when the bus has one
    // that does not answer, or the bus itself does not answer (its calls then fail, so no item
    // reads as absent and nothing goes to the file; the log says so); otherwise the file store,
    // and the log warns once that secrets are kept unencrypted in its file. Bounded: a bus that
    // does not answer costs at most 3 s here, and the calls after it fail at once.
    static std::shared_ptr<KeychainBackend> makeDefaultBackend();
    // Moves every item of file into destination, removing each from the file only after
    // destination stored it. An item whose identity destination already has with the same
    // secret is removed from the file; with another secret it stays in the file (logged).
    // Answers how many items stayed in the file, or the file's status when it cannot be read.
    static KeychainResult<std::size_t> moveItems(FileKeychainStore &file, KeychainBackend &destination);
    // The backend in use.
    static std::shared_ptr<KeychainBackend> backend();

    // Whether the backend in use is the per-user file store (no Secret Service on the bus).
    static bool usesFileStore();

    // Every operation runs on the calling thread. Off the main thread it may wait for the user
    // at the keychain's own prompt (a new keyring, an unlock). On the main thread it never does:
    // with a backend that may prompt, an operation that would have to ask the user answers
    // errSecInteractionNotAllowed at once instead. Code on the main thread that lets the user
    // answer such a prompt goes through perform(), which keeps the main loop free meanwhile.

    // Adds item; errSecDuplicateItem when one with its service, account, group and keychain
    // exists. A biometry-bound item records the current enrolment generation.
    static OSStatus add(const KeychainItem &item);
    // Changes the matching items; errSecItemNotFound when none matches.
    static OSStatus update(const KeychainQuery &query, const KeychainChanges &changes);
    // Replaces the data of the matching items (an update of the data only).
    static OSStatus update(const KeychainQuery &query, const foundation::Data &data);
    // The first matching item; errSecItemNotFound when none matches.
    static KeychainResult<KeychainItem> copyMatching(const KeychainQuery &query);
    // Every matching item; errSecItemNotFound when none matches. A biometry-bound item among
    // them fails the lookup unless the query's context unlocks it (see KeychainQuery).
    static KeychainResult<std::vector<KeychainItem>> copyAll(const KeychainQuery &query);
    // The item of service and account (in group when given; any group otherwise).
    static KeychainResult<KeychainItem> find(const std::string &service, const std::string &account,
                                             const std::optional<std::string> &accessGroup = std::nullopt);
    // Deletes the matching items; errSecItemNotFound when none matches.
    static OSStatus remove(const KeychainQuery &query);
    // Deletes the item of service and account (in group when given; any group otherwise).
    static OSStatus remove(const std::string &service, const std::string &account,
                           const std::optional<std::string> &accessGroup = std::nullopt);
    // Tells the backend that the user asked for something that needs the keychain open.
    static void userAskedToUnlock();
    // The accounts that have an item of service, each once, in the order they were added; an
    // empty list when there are none.
    static KeychainResult<std::vector<std::string>> accounts(const std::string &service);

    // Whether an operation called here may not wait for the user, though the backend in use could
    // ask: true on the main thread with a backend that prompts.
    static bool interactionRefusedHere();
    // Runs work on the keychain's own serial queue, where its operations may wait for the user at
    // the keychain's prompt, then completion (when given) on the main queue. Nothing waits for
    // work meanwhile: the main loop, its timers and a quit go on as usual.
    static void perform(std::function<void()> work, std::function<void()> completion = {});
    // perform() for work that answers a value, which completion receives on the main queue.
    template <class Work, class Completion>
    static void performWithResult(Work work, Completion completion) {
        using Result = decltype(work());
        auto result = std::make_shared<std::optional<Result>>();
        perform([result, work = std::move(work)]() mutable { result->emplace(work()); },
                [result, completion = std::move(completion)]() mutable { completion(std::move(**result)); });
    }
    // How many perform() works were handed over and have not finished yet.
    static int pendingWork();

    // Test support: the next call of operation answers status without touching the backend.
    static void failNext(Operation operation, OSStatus status);
    // Test support: every call of operation answers status until clearFaults().
    static void failAlways(Operation operation, OSStatus status);
    // Removes every injected fault.
    static void clearFaults();
};

}  // namespace security

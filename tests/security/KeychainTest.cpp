// The keychain stand-in: the same behaviour from both stores, the file store's durability and
// locking across threads and processes, and the fault injection tests elsewhere rely on.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/RunLoop.h"
#include "platform/security/Keychain.h"
#include "support/FileContents.h"
#include "support/WaitingKeychainStore.h"
#include "support/TempHome.h"
#include "KeychainTestItems.h"

namespace security {
namespace {

using foundation::Data;

using testsupport::readFile;

// Returns the permission bits of a path, or -1 when stat fails, which equals no expected mode. The
// mask drops the file type: a regular file with st_mode 0100600 gives 0600.
int modeOf(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return int(st.st_mode & 07777);
}

enum class KeychainStoreKind { Memory, File };

// Every behaviour of the public operations, once per store.
class KeychainStoreTest : public testsupport::TempHomeTest, public ::testing::WithParamInterface<KeychainStoreKind> {
protected:
    void SetUp() override {
        // The temporary home must exist before the file store is built, since the store's default
        // path is inside the data folder.
        TempHomeTest::SetUp();
        if (GetParam() == KeychainStoreKind::Memory)
            Keychain::setBackend(std::make_shared<MemoryKeychainStore>());
        else
            Keychain::setBackend(std::make_shared<FileKeychainStore>());
    }
    void TearDown() override {
        // Faults and backend are static state of Keychain. A fault set with failAlways() would
        // otherwise go on failing the tests that run after this one.
        Keychain::clearFaults();
        Keychain::setBackend(nullptr);
        TempHomeTest::TearDown();
    }
};

TEST_P(KeychainStoreTest, AddFindUpdateRemoveRoundTrip) {
    KeychainItem original = item("net.quillmoor.Tallowgate.connections", "UUID-1.ssh", "s3cr\0et\xff");
    original.label = "Tallowgate";
    original.accessible = kSecAttrAccessibleAfterFirstUnlock;
    original.attributes.set("comment", "kept");
    ASSERT_EQ(Keychain::add(original), errSecSuccess);

    auto found = Keychain::find(original.service, original.account);
    ASSERT_TRUE(found.ok()) << found.status();
    EXPECT_EQ(*found, original);

    // Only the fields set here are changed. Label and accessibility are left unset, which means
    // "keep", not "clear".
    KeychainChanges changes;
    changes.data = bytes("second");
    changes.attributes = foundation::Dictionary{{"extra", 7}};
    ASSERT_EQ(Keychain::update({original.service, original.account, std::nullopt}, changes), errSecSuccess);
    found = Keychain::find(original.service, original.account);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->data, bytes("second"));
    // Unchanged fields stay; attributes are merged.
    EXPECT_EQ(found->label, "Tallowgate");
    EXPECT_EQ(found->accessible, kSecAttrAccessibleAfterFirstUnlock);
    EXPECT_EQ(found->attributes.string("comment"), "kept");
    EXPECT_EQ(found->attributes.integer("extra"), 7);

    EXPECT_EQ(Keychain::remove(original.service, original.account), errSecSuccess);
    EXPECT_EQ(Keychain::find(original.service, original.account).status(), errSecItemNotFound);
}

TEST_P(KeychainStoreTest, StatusesForDuplicatesAndMissingItems) {
    ASSERT_EQ(Keychain::add(item("svc", "acct", "one")), errSecSuccess);
    EXPECT_EQ(Keychain::add(item("svc", "acct", "two")), errSecDuplicateItem);
    // The refused add left the first value in place.
    EXPECT_EQ(Keychain::find("svc", "acct")->data, bytes("one"));

    EXPECT_EQ(Keychain::find("svc", "other").status(), errSecItemNotFound);
    EXPECT_EQ(Keychain::find("other", "acct").status(), errSecItemNotFound);
    // Updating a missing item reports it and does not create it, so callers that want "add or
    // replace" need both calls.
    EXPECT_EQ(Keychain::update({"svc", "other", std::nullopt}, bytes("x")), errSecItemNotFound);
    EXPECT_EQ(Keychain::remove("svc", "other"), errSecItemNotFound);
    // A copy without matches is a status, not an empty list. Keychain::accounts() differs: for an
    // unknown service it succeeds with an empty vector.
    EXPECT_EQ(Keychain::copyAll({"nothing", std::nullopt, std::nullopt}).status(), errSecItemNotFound);
}

TEST_P(KeychainStoreTest, AccountAndGroupMatchAnythingWhenAbsent) {
    ASSERT_EQ(Keychain::add(item("svc", "a", "1")), errSecSuccess);
    ASSERT_EQ(Keychain::add(item("svc", "b", "2")), errSecSuccess);
    // The same service and account in another group is another item.
    ASSERT_EQ(Keychain::add(item("svc", "a", "3", "TEAM.group.shared")), errSecSuccess);
    ASSERT_EQ(Keychain::add(item("elsewhere", "c", "4")), errSecSuccess);

    auto accounts = Keychain::accounts("svc");
    ASSERT_TRUE(accounts.ok());
    // Three items of the service match, but "a" exists in two groups and is listed once.
    EXPECT_EQ(*accounts, (std::vector<std::string>{"a", "b"}));
    auto none = Keychain::accounts("unknown");
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());

    // A group that is given is matched exactly, even when it is the empty string, which selects
    // the item added without a group. Only an absent group matches both.
    EXPECT_EQ(Keychain::find("svc", "a", std::string())->data, bytes("1"));
    EXPECT_EQ(Keychain::find("svc", "a", std::string("TEAM.group.shared"))->data, bytes("3"));
    EXPECT_EQ(Keychain::copyAll({"svc", "a", std::nullopt})->size(), 2u);
    // Without an account: the first item of the service, as a lookup by service alone expects.
    EXPECT_EQ(Keychain::copyMatching({"svc", std::nullopt, std::nullopt})->account, "a");

    // An update without a group reaches both groups.
    ASSERT_EQ(Keychain::update({"svc", "a", std::nullopt}, bytes("new")), errSecSuccess);
    for (const auto &i : Keychain::copyAll({"svc", "a", std::nullopt}).value()) EXPECT_EQ(i.data, bytes("new"));

    // A delete without an account removes every account of the service, and nothing else.
    ASSERT_EQ(Keychain::remove({"svc", std::nullopt, std::nullopt}), errSecSuccess);
    // The one delete took all three items of the service, including the one in the shared group.
    EXPECT_TRUE(Keychain::accounts("svc")->empty());
    EXPECT_TRUE(Keychain::find("elsewhere", "c").ok());
}

TEST_P(KeychainStoreTest, InjectedFaultsAnswerWithoutTouchingTheStore) {
    ASSERT_EQ(Keychain::add(item("svc", "acct", "v")), errSecSuccess);

    // failNext() covers a single call of that operation, while failAlways() below lasts until
    // clearFaults(). Faults are kept per operation, so the find after the failed delete still
    // works.
    Keychain::failNext(Keychain::Operation::Delete, errSecInteractionNotAllowed);
    EXPECT_EQ(Keychain::remove("svc", "acct"), errSecInteractionNotAllowed);
    EXPECT_TRUE(Keychain::find("svc", "acct").ok()) << "a failed delete must leave the item";
    // A one-shot fault is used up.
    EXPECT_EQ(Keychain::remove("svc", "acct"), errSecSuccess);

    Keychain::failAlways(Keychain::Operation::Copy, errSecAuthFailed);
    EXPECT_EQ(Keychain::find("svc", "acct").status(), errSecAuthFailed);
    // Listing accounts and copying all items count as the Copy operation too, so one fault covers
    // every kind of lookup.
    EXPECT_EQ(Keychain::accounts("svc").status(), errSecAuthFailed);
    EXPECT_EQ(Keychain::copyAll({"svc", std::nullopt, std::nullopt}).status(), errSecAuthFailed);

    // The item was deleted above, so without the faults this add would succeed and the update
    // would report a missing item. The statuses seen can therefore come only from the injection.
    Keychain::failNext(Keychain::Operation::Add, errSecInteractionNotAllowed);
    Keychain::failNext(Keychain::Operation::Update, errSecDuplicateItem);
    EXPECT_EQ(Keychain::add(item("svc", "acct", "v")), errSecInteractionNotAllowed);
    EXPECT_EQ(Keychain::update({"svc", "acct", std::nullopt}, bytes("x")), errSecDuplicateItem);

    Keychain::clearFaults();
    // Not found, rather than a hit, shows that the add refused by the fault stored nothing.
    EXPECT_EQ(Keychain::find("svc", "acct").status(), errSecItemNotFound);
    EXPECT_EQ(Keychain::add(item("svc", "acct", "v")), errSecSuccess);
}

TEST_P(KeychainStoreTest, ConcurrentThreadsKeepEveryItem) {
    std::vector<std::thread> threads;
    // The names run from "0-0" to "3-24" and are all different, so no add may report a duplicate.
    // 4 threads times 25 items give the 100 expected below; a write that overwrote another
    // thread's would leave fewer.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 25; ++i)
                EXPECT_EQ(Keychain::add(item("threads", std::to_string(t) + "-" + std::to_string(i), "v")),
                          errSecSuccess);
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(Keychain::accounts("threads")->size(), 100u);
}

// The name generator makes the parameter readable in test names, ending in Memory or File instead
// of an index.
INSTANTIATE_TEST_SUITE_P(Stores, KeychainStoreTest, ::testing::Values(KeychainStoreKind::Memory, KeychainStoreKind::File),
                         [](const auto &info) { return info.param == KeychainStoreKind::Memory ? "Memory" : "File"; });

// ---- The file store.

class FileKeychainStoreTest : public testsupport::TempHomeTest {};

TEST_F(FileKeychainStoreTest, FileIsPrivateInTheDataFolderAndSurvivesANewStore) {
    const std::string path = FileKeychainStore::defaultPath();
    EXPECT_EQ(path, tempHome().dataHome() + "/tallowgate/keychain/login.keychain.plist");
    {
        FileKeychainStore store;
        EXPECT_EQ(store.path(), path);
        ASSERT_EQ(store.add(item("svc", "acct", "secret")), errSecSuccess);
    }
    // The secrets lie in this file as they are, so its mode is what keeps other users out. The
    // lock file and the folder are held to the same rule.
    EXPECT_EQ(modeOf(path), 0600);
    EXPECT_EQ(modeOf(path + ".lock"), 0600);
    EXPECT_EQ(modeOf(tempHome().dataHome() + "/tallowgate/keychain"), 0700);

    // The first store is already destroyed, so this one can know the item only from the file.
    FileKeychainStore reopened;
    auto found = reopened.copyMatching({"svc", "acct", std::nullopt});
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->front().data, bytes("secret"));
    // No temporary files are left behind by the atomic writes.
    int entries = 0;
    for (const auto &e : std::filesystem::directory_iterator(tempHome().dataHome() + "/tallowgate/keychain")) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 2);  // the store and its lock file
}

TEST_F(FileKeychainStoreTest, DefaultBackendFollowsTheDataFolder) {
    // Null drops the current backend, and the next operation chooses one again. That choice must
    // take its path from this test's data folder, not from one used earlier.
    Keychain::setBackend(nullptr);
    ASSERT_EQ(Keychain::add(item("svc", "acct", "v")), errSecSuccess);
    EXPECT_EQ(modeOf(tempHome().dataHome() + "/tallowgate/keychain/login.keychain.plist"), 0600);
    EXPECT_EQ(Keychain::remove("svc", "acct"), errSecSuccess);
}

TEST_F(FileKeychainStoreTest, ADamagedFileIsKeptAsideAndANewStoreStarts) {
    KeychainNotices notices;
    const std::string path = tempHome().root() + "/store/keychain.plist";
    FileKeychainStore store(path);
    ASSERT_EQ(store.add(item("svc", "acct", "v")), errSecSuccess);

    // A read, an add or a delete each meets a damaged file first; each time the damaged bytes
    // are kept, under the next free name, and the store goes on empty.
    const std::string damaged[] = {"not a property list", "<?xml version=\"1.0\"?><plist><array/></plist>",
                                   "<?xml version=\"1.0\"?><plist><dict><key>version</key><integer>1</integer>"
                                   "<key>items</key><array><integer>3</integer></array></dict></plist>"};
    // A kept file is never overwritten by a later one: the first takes the plain suffix, the next
    // two get -1 and -2.
    const std::string aside[] = {path + ".corrupt", path + ".corrupt-1", path + ".corrupt-2"};
    { std::ofstream(path, std::ios::trunc) << damaged[0]; }
    // The first text does not parse at all. The lookup then sees an empty store, so the answer is
    // "not found" and not a read error.
    EXPECT_EQ(store.copyMatching({"svc", "acct", std::nullopt}).status(), errSecItemNotFound);
    { std::ofstream(path, std::ios::trunc) << damaged[1]; }
    // The second text is a valid property list, but its root is an array where the store expects a
    // dictionary. The add still succeeds, into a new file.
    EXPECT_EQ(store.add(item("svc", "other", "w")), errSecSuccess);
    { std::ofstream(path, std::ios::trunc) << damaged[2]; }
    // The third has the right outer keys, but its one item is a number. It also overwrote the file
    // holding "other", so there is nothing left to delete.
    EXPECT_EQ(store.remove({"svc", std::nullopt, std::nullopt}), errSecItemNotFound);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(readFile(aside[i]), damaged[i]) << "the user's secrets must not be lost";
        // The kept copies may hold secrets as well, so they need the same private mode as the
        // store.
        EXPECT_EQ(modeOf(aside[i]), 0600) << aside[i];
    }
    ASSERT_EQ(store.add(item("svc", "after", "x")), errSecSuccess);
    // Only "after" is found: the items added earlier were in contents that the damaged texts
    // replaced.
    EXPECT_EQ(store.copyMatching({"svc", std::nullopt, std::nullopt})->size(), 1u);

    auto logged = notices.all();
    // One notice for each damaged file, and none for the normal add and lookup that followed.
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged[0].first, KeychainLogLevel::Error);
    EXPECT_EQ(logged[0].second, "keychain file unreadable, kept as \"keychain.plist.corrupt\"; starting with an empty keychain");
    EXPECT_NE(logged[2].second.find("\"keychain.plist.corrupt-2\""), std::string::npos);
}

TEST_F(FileKeychainStoreTest, TheLogNamesTheKeptFileInsideTheDataFolder) {
    KeychainNotices notices;
    FileKeychainStore store;
    ASSERT_EQ(store.add(item("svc", "acct", "v")), errSecSuccess);
    { std::ofstream(store.path(), std::ios::trunc) << "damaged"; }
    EXPECT_EQ(store.copyMatching({"svc", std::nullopt, std::nullopt}).status(), errSecItemNotFound);
    EXPECT_EQ(readFile(store.path() + ".corrupt"), "damaged");
    auto logged = notices.all();
    ASSERT_EQ(logged.size(), 1u);
    // For a store inside the data folder the log gives the path from the application's folder on.
    // A store elsewhere, as in the test before, is logged by file name alone.
    EXPECT_NE(logged[0].second.find("\"keychain/login.keychain.plist.corrupt\""), std::string::npos) << logged[0].second;
}

TEST_F(FileKeychainStoreTest, WithoutASessionBusTheFileStoreIsUsedAndTheLogWarnsOnce) {
    KeychainNotices notices;
    // Two ways to have no bus: the variable is unset, or it names a socket that does not exist.
    // The cast gives both list elements the same type, which the range-for needs to deduce the
    // list.
    for (const char *bus : {static_cast<const char *>(nullptr), "unix:path=/nonexistent/tallowgate-test-bus"}) {
        if (bus)
            ::setenv("DBUS_SESSION_BUS_ADDRESS", bus, 1);
        else
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        // Forces a new choice, since a backend already chosen would ignore the changed
        // environment.
        Keychain::setBackend(nullptr);
        auto backend = Keychain::backend();
        EXPECT_NE(dynamic_cast<FileKeychainStore *>(backend.get()), nullptr);
        EXPECT_EQ(Keychain::backend(), backend);  // chosen once
        ASSERT_EQ(Keychain::add(item("svc", "acct", "v")), errSecSuccess);
        EXPECT_EQ(Keychain::remove("svc", "acct"), errSecSuccess);
    }
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    Keychain::setBackend(nullptr);
    auto logged = notices.all();
    // Two rounds give two warnings, although each round uses the backend several times. The
    // warning belongs to the choice, not to each operation.
    ASSERT_EQ(logged.size(), 2u);  // once per choice
    for (const auto &[level, message] : logged) {
        EXPECT_EQ(level, KeychainLogLevel::Warn);
        EXPECT_EQ(message, "no Secret Service on the session bus: secrets are kept unencrypted in "
                           "\"keychain/login.keychain.plist\" (readable by this user only)");
    }
}

// A destination that refuses some items, to show the file gives up only what was stored.
class RefusingStore : public MemoryKeychainStore {
public:
    explicit RefusingStore(std::string refusedAccount) : refused_(std::move(refusedAccount)) {}
    OSStatus add(const KeychainItem &item) override {
        // Refuses before the base class sees the item, so a refused item is not in the
        // destination.
        if (item.account == refused_) return errSecIO;
        return MemoryKeychainStore::add(item);
    }

private:
    std::string refused_;
};

TEST_F(FileKeychainStoreTest, MovingItemsRemovesFromTheFileOnlyWhatTheDestinationStored) {
    KeychainNotices notices;
    FileKeychainStore file;
    KeychainItem labelled = item("svc", "a", "secret-a", "group.one");
    labelled.label = "Label A";
    labelled.accessible = kSecAttrAccessibleAfterFirstUnlock;
    labelled.attributes = foundation::Dictionary{{"comment", "kept"}};
    ASSERT_EQ(file.add(labelled), errSecSuccess);
    ASSERT_EQ(file.add(item("svc", "a", "secret-a2")), errSecSuccess);      // same account, default group
    ASSERT_EQ(file.add(item("svc", "refused", "r")), errSecSuccess);       // the destination fails
    ASSERT_EQ(file.add(item("svc", "same", "s")), errSecSuccess);          // already there, same secret
    ASSERT_EQ(file.add(item("svc", "conflict", "file")), errSecSuccess);   // already there, other secret

    RefusingStore destination("refused");
    // Seeds the two cases in which the destination already has the account: one with the same
    // secret as the file, one with a different secret.
    ASSERT_EQ(destination.add(item("svc", "same", "s")), errSecSuccess);
    ASSERT_EQ(destination.add(item("svc", "conflict", "service")), errSecSuccess);

    auto left = Keychain::moveItems(file, destination);
    ASSERT_TRUE(left.ok());
    // Of the five items in the file, both "a" items are stored and "same" is already there with an
    // equal secret, so these three leave the file. "refused" and "conflict" stay, and the result
    // counts those that stay.
    EXPECT_EQ(left.value(), 2u);
    auto inFile = file.allItems();
    ASSERT_TRUE(inFile.ok());
    std::vector<std::string> accounts;
    for (const auto &i : inFile.value()) accounts.push_back(i.account);
    EXPECT_EQ(accounts, (std::vector<std::string>{"refused", "conflict"}));
    auto moved = destination.copyMatching({"svc", "a", "group.one"});
    ASSERT_TRUE(moved.ok());
    // Compares the whole item, so label, accessibility, attributes and group must move along with
    // the secret.
    EXPECT_EQ(moved.value().front(), labelled);
    EXPECT_EQ(destination.copyMatching({"svc", "a", ""})->front().data, bytes("secret-a2"));
    // In a conflict the destination keeps its own value and the file keeps the other, so neither
    // secret is lost.
    EXPECT_EQ(destination.copyMatching({"svc", "conflict", std::nullopt})->front().data, bytes("service"));

    // A second run moves nothing more and loses nothing.
    EXPECT_EQ(Keychain::moveItems(file, destination).value(), 2u);
    EXPECT_EQ(file.allItems()->size(), 2u);
    auto logged = notices.all();
    ASSERT_FALSE(logged.empty());
    // The 3 includes "same", which was only removed from the file because the destination already
    // had it.
    EXPECT_EQ(logged[0].second, "keychain: moved 3 items from \"keychain/login.keychain.plist\" into the new store");
}

TEST_F(FileKeychainStoreTest, TwoProcessesWritingAtOnceLoseNothing) {
    const std::string path = tempHome().root() + "/shared/keychain.plist";
    std::vector<pid_t> children;
    for (int c = 0; c < 2; ++c) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child must end in _exit(). If it returned, it would carry on with the remaining
        // tests as a second copy of the test program, and exit() would run handlers inherited from
        // the parent.
        if (pid == 0) {
            // Each child opens its own store after the fork, so the two share nothing but the path
            // and must be kept apart by locking between processes.
            FileKeychainStore store(path);
            // Failures are counted and passed on as the exit status, because a failed expectation
            // in the child would not be recorded in the parent.
            int failures = 0;
            for (int i = 0; i < 50; ++i)
                if (store.add(item("shared", "child" + std::to_string(c) + "-" + std::to_string(i), "v")) !=
                    errSecSuccess)
                    ++failures;
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // WIFEXITED is checked first because the exit status means something only if the child was
        // not killed by a signal.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    FileKeychainStore store(path);
    auto all = store.copyMatching({"shared", std::nullopt, std::nullopt});
    ASSERT_TRUE(all.ok());
    std::set<std::string> accounts;
    for (const auto &i : all.value()) accounts.insert(i.account);
    // Two children times 50 different names make 100. If one process wrote back a file read before
    // the other's change, some names would be missing.
    EXPECT_EQ(accounts.size(), 100u);
}

// Nothing on the main thread waits for the keychain's prompt. Work handed to perform() waits
// for the user on the keychain's own queue while the main loop serves its queue and its timers,
// and its completion comes on the main thread; meanwhile each operation called on the main thread
// answers at once: a lookup or write that needs the user is refused (errSecInteractionNotAllowed)
// instead of asking, and one that needs nobody goes through.
TEST(KeychainMainLoopTest, PromptsWaitOnTheKeychainsQueueAndTheMainThreadIsNeverAsked) {
    // The test keeps its own pointer so it can open and close the gate while the keychain uses the
    // store as its backend.
    auto store = std::make_shared<testsupport::WaitingKeychainStore>();
    Keychain::setBackend(store);
    ASSERT_EQ(Keychain::add(item("svc", "kept", "0")), errSecSuccess);  // the gate is open
    EXPECT_TRUE(Keychain::interactionRefusedHere());

    store->close();  // the prompt is up from now on
    std::optional<OSStatus> added;
    std::optional<bool> completedOnMain;
    // Starts at -1 for "the work never ran". The work sets 0 when it runs off the main thread and
    // may ask the user, and 1 otherwise, so the check for 0 also proves that it ran.
    int workAskedMainThread = -1;
    Keychain::performWithResult(
        [&] {
            workAskedMainThread = foundation::isMainThread() || interactionRefused();
            return Keychain::add(item("svc", "acct", "1"));
        },
        [&](OSStatus status) {
            added = status;
            completedOnMain = foundation::isMainThread();
        });
    // Work counts as pending from the moment it is handed over until its completion has run, so
    // this is 1 now and 0 at the end.
    EXPECT_EQ(Keychain::pendingWork(), 1);
    // Waits until the add has really reached the closed gate. Without this, the checks below could
    // run before anything was blocked.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return store->waiting() == 1; }, 10));

    // While it waits: a timer of the main loop fires, and calls on the main thread answer at once.
    bool fired = false;
    auto timer = foundation::Timer::scheduled(0.05, false, [&](foundation::Timer &) { fired = true; });
    EXPECT_TRUE(foundation::RunLoop::main().runUntil([&] { return fired; }, 5));
    // The item exists, so the refusal is about the prompt and not about a missing item.
    EXPECT_EQ(Keychain::find("svc", "kept").status(), errSecInteractionNotAllowed);
    EXPECT_EQ(Keychain::add(item("svc", "other", "2")), errSecInteractionNotAllowed);
    // Sets what the store answers to a call that may not ask. With success the lookup goes through
    // although the gate is still closed.
    store->setRefusedAnswer(errSecSuccess);  // an unlocked keyring: no prompt needed
    EXPECT_EQ(Keychain::find("svc", "kept").status(), errSecSuccess);
    EXPECT_FALSE(added.has_value());
    // The queued add is still at the gate, so the calls made on the main thread neither released
    // nor replaced it.
    EXPECT_EQ(store->waiting(), 1);

    store->open();  // the user answered
    // The completion is delivered through the main loop, so the loop has to run here. Blocking the
    // main thread instead would keep the completion from arriving.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return added.has_value(); }, 10));
    EXPECT_EQ(*added, errSecSuccess);
    EXPECT_EQ(completedOnMain, true);
    EXPECT_EQ(workAskedMainThread, 0);
    EXPECT_EQ(Keychain::pendingWork(), 0);
    EXPECT_EQ(Keychain::find("svc", "acct").status(), errSecSuccess);
    // This test has no fixture to clean up after it, so it takes the waiting store out itself.
    Keychain::setBackend(nullptr);
}

TEST(KeychainStatusTest, MessagesAreTheSystemTexts) {
    struct Case { OSStatus status; const char *text; };
    const std::vector<Case> cases = {
        {errSecSuccess, "No error."},
        {errSecItemNotFound, "The specified item could not be found in the keychain."},
        {errSecDuplicateItem, "The specified item already exists in the keychain."},
        {errSecInteractionNotAllowed, "User interaction is not allowed."},
        {errSecAuthFailed, "The user name or passphrase you entered is not correct."},
        {-99999, "OSStatus -99999"},
    };
    // The last case has no text of its own and falls back to the number, so an unknown status
    // still yields a usable message.
    for (const auto &c : cases) EXPECT_EQ(statusMessage(c.status), c.text);
}

}  // namespace
}  // namespace security

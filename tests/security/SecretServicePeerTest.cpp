// The keychain in a real Secret Service: gnome-keyring-daemon on a private session bus, its
// login keyring unlocked with a test password. The same operations as the other stores, the
// secret encrypted at rest, the first move of the file store's items into the service, and a
// keyring that is locked when the program starts.

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/RunLoop.h"
#include "platform/security/Keychain.h"
#include "platform/security/SecretServiceKeychainStore.h"
#include "support/FileContents.h"
#include "support/PeerProcess.h"
#include "support/PrivateBusFixture.h"
#include "support/SecretServiceFixture.h"
#include "support/TempHome.h"
#include "support/UnansweringSocket.h"
#include "support/WaitFor.h"
#include "support/XvfbDisplay.h"
#include "KeychainTestItems.h"

namespace security {
namespace {

using foundation::Data;

std::string readFolder(const std::string &folder) {
    std::string all;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(folder, ec)) {
        all += testsupport::readFile(entry.path());
    }
    return all;
}

class SecretServicePeerTest : public testsupport::TempHomeTest {
protected:
    static void SetUpTestSuite() {
        service_ = new testsupport::SecretServiceFixture;
        if (!service_->start([] { return SecretServiceKeychainStore::available(1); })) {
            delete service_;
            service_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    void SetUp() override {
        TempHomeTest::SetUp();
        ASSERT_NE(service_, nullptr) << "no Secret Service to test against";
        service_->exportAddress();  // the temp home keeps tests off the user's bus; this one is ours
    }
    void TearDown() override {
        Keychain::setBackend(nullptr);
        setKeychainLogHandler(nullptr);
        // Each test starts with no items of its services.
        SecretServiceKeychainStore store;
        for (const char *service : {"svc", "other", "moved"}) store.remove({service, std::nullopt, std::nullopt});
        TempHomeTest::TearDown();
    }

    static testsupport::SecretServiceFixture *service_;
};

testsupport::SecretServiceFixture *SecretServicePeerTest::service_ = nullptr;

TEST_F(SecretServicePeerTest, ItemsLiveInTheServiceWithTheKeychainsRules) {
    SecretServiceKeychainStore store;
    KeychainItem first = item("svc", "acct", std::string("binary\0secret", 13));
    first.label = "Office VPN";
    first.accessible = kSecAttrAccessibleWhenUnlocked;
    first.attributes = foundation::Dictionary{{"kind", "ssh"}, {"count", std::int64_t(2)}};
    ASSERT_EQ(store.add(first), errSecSuccess);
    EXPECT_EQ(store.add(item("svc", "acct", "again")), errSecDuplicateItem);
    ASSERT_EQ(store.add(item("svc", "acct", "grouped", "group.net.quillmoor")), errSecSuccess);
    ASSERT_EQ(store.add(item("svc", "second", "two")), errSecSuccess);
    ASSERT_EQ(store.add(item("other", "acct", "elsewhere")), errSecSuccess);

    auto found = store.copyMatching({"svc", "acct", ""});
    ASSERT_TRUE(found.ok()) << found.status();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front(), first);

    // Absent account and group match everything of the service, in the order added.
    auto all = store.copyMatching({"svc", std::nullopt, std::nullopt});
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ(all.value()[0].data, first.data);
    EXPECT_EQ(all.value()[1].accessGroup, "group.net.quillmoor");
    EXPECT_EQ(all.value()[2].account, "second");
    EXPECT_EQ(store.copyMatching({"svc", "acct", "group.net.quillmoor"})->front().data, bytes("grouped"));
    EXPECT_EQ(store.copyMatching({"svc", "nobody", std::nullopt}).status(), errSecItemNotFound);

    KeychainChanges changes;
    changes.data = bytes("changed");
    changes.label = "Renamed";
    changes.attributes = foundation::Dictionary{{"count", std::int64_t(3)}};
    ASSERT_EQ(store.update({"svc", "acct", ""}, changes), errSecSuccess);
    auto updated = store.copyMatching({"svc", "acct", ""});
    ASSERT_TRUE(updated.ok());
    EXPECT_EQ(updated->front().data, bytes("changed"));
    EXPECT_EQ(updated->front().label, "Renamed");
    EXPECT_EQ(updated->front().accessible, kSecAttrAccessibleWhenUnlocked);
    EXPECT_EQ(updated->front().attributes, (foundation::Dictionary{{"kind", "ssh"}, {"count", std::int64_t(3)}}));
    EXPECT_EQ(store.copyMatching({"svc", "acct", "group.net.quillmoor"})->front().data, bytes("grouped"));
    EXPECT_EQ(store.update({"svc", "nobody", std::nullopt}, changes), errSecItemNotFound);

    EXPECT_EQ(store.remove({"svc", "acct", std::nullopt}), errSecSuccess);  // both groups
    EXPECT_EQ(store.copyMatching({"svc", "acct", std::nullopt}).status(), errSecItemNotFound);
    EXPECT_EQ(store.remove({"svc", "acct", std::nullopt}), errSecItemNotFound);
    EXPECT_TRUE(store.copyMatching({"other", "acct", std::nullopt}).ok());
    EXPECT_EQ(store.add(item("svc", std::string("bad\xff", 4), "x")), errSecParam);

    // At rest the secret is the keyring's, encrypted: neither it nor a file of ours shows it.
    ASSERT_EQ(store.add(item("svc", "plain", "needle-in-the-keyring")), errSecSuccess);
    std::string keyrings = readFolder(service_->keyringFolder());
    EXPECT_FALSE(keyrings.empty());
    EXPECT_EQ(keyrings.find("needle-in-the-keyring"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(FileKeychainStore::defaultPath()));
}

TEST_F(SecretServicePeerTest, TheDefaultBackendMovesTheFileItemsInOnce) {
    std::mutex mutex;
    std::vector<std::pair<KeychainLogLevel, std::string>> notices;
    setKeychainLogHandler([&](KeychainLogLevel level, const std::string &message) {
        std::lock_guard lock(mutex);
        notices.emplace_back(level, message);
    });
    FileKeychainStore file;
    ASSERT_EQ(file.add(item("moved", "one", "1")), errSecSuccess);
    ASSERT_EQ(file.add(item("moved", "two", "2", "group.two")), errSecSuccess);
    SecretServiceKeychainStore service;
    ASSERT_EQ(service.add(item("moved", "clash", "in the service")), errSecSuccess);
    ASSERT_EQ(file.add(item("moved", "clash", "in the file")), errSecSuccess);

    Keychain::setBackend(nullptr);
    auto backend = Keychain::backend();
    ASSERT_NE(dynamic_cast<SecretServiceKeychainStore *>(backend.get()), nullptr);
    EXPECT_EQ(Keychain::find("moved", "one")->data, bytes("1"));
    EXPECT_EQ(Keychain::find("moved", "two", "group.two")->data, bytes("2"));
    EXPECT_EQ(Keychain::find("moved", "clash")->data, bytes("in the service"));
    // Only the item the service could not take stays in the file.
    auto left = file.allItems();
    ASSERT_TRUE(left.ok());
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ(left->front().data, bytes("in the file"));

    std::lock_guard lock(mutex);
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_EQ(notices[0].second, "keychain: moved 2 items from \"keychain/login.keychain.plist\" into the new store");
    EXPECT_EQ(notices[1].first, KeychainLogLevel::Warn);
    EXPECT_EQ(notices[1].second, "keychain: 1 items stay in \"keychain/login.keychain.plist\" because the Secret "
                                 "Service could not take them");
    EXPECT_EQ(notices[2].second, "keychain items are kept in the Secret Service");
}

TEST_F(SecretServicePeerTest, DataProtectionItemsAndTheirAccessControlRoundTrip) {
    SecretServiceKeychainStore store;
    KeychainItem plain = item("svc", "bound", "default one");
    KeychainItem bound = item("svc", "bound", "unlock key");
    bound.dataProtection = true;
    bound.accessControlFlags = kSecAccessControlBiometryCurrentSet;
    bound.biometryGeneration = 7;
    ASSERT_EQ(store.add(plain), errSecSuccess);
    ASSERT_EQ(store.add(bound), errSecSuccess);
    EXPECT_EQ(store.add(bound), errSecDuplicateItem);

    KeychainQuery protectedQuery{"svc", std::string("bound"), std::nullopt};
    protectedQuery.dataProtection = true;
    auto found = store.copyMatching(protectedQuery);
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->size(), 1u);
    EXPECT_TRUE(found->front().dataProtection);
    EXPECT_EQ(found->front().accessControlFlags, kSecAccessControlBiometryCurrentSet);
    EXPECT_EQ(found->front().biometryGeneration, 7u);
    EXPECT_EQ(found->front().data, bytes("unlock key"));

    auto defaults = store.copyMatching({"svc", std::nullopt, std::nullopt});
    ASSERT_TRUE(defaults.ok());
    ASSERT_EQ(defaults->size(), 1u);
    EXPECT_EQ(defaults->front().data, bytes("default one"));
    EXPECT_FALSE(defaults->front().dataProtection);
    EXPECT_EQ(store.remove(protectedQuery), errSecSuccess);
    EXPECT_EQ(store.copyMatching(protectedQuery).status(), errSecItemNotFound);
    EXPECT_TRUE(store.copyMatching({"svc", std::nullopt, std::nullopt}).ok());
}

// At the next login the keyring lies locked on disk, and it hides its items from a search. A
// lookup there must not answer "not found" (a caller would take the item for absent, e.g. an app
// lock's master password), and no write may go around the locked keyring.
TEST_F(SecretServicePeerTest, ALockedKeyringNeverAnswersNotFound) {
    auto ready = [] { return SecretServiceKeychainStore::available(1); };
    SecretServiceKeychainStore store;
    ASSERT_EQ(store.add(item("svc", "kept", "held in the keyring")), errSecSuccess);
    ASSERT_TRUE(service_->restart(false, ready));

    KeychainChanges changes;
    changes.data = bytes("changed");
    for (const char *account : {"kept", "never-stored"}) {
        SCOPED_TRACE(account);
        KeychainQuery query{"svc", std::string(account), std::nullopt};
        EXPECT_EQ(store.copyMatching(query).status(), errSecInteractionNotAllowed);
        EXPECT_EQ(store.update(query, changes), errSecInteractionNotAllowed);
        EXPECT_EQ(store.remove(query), errSecInteractionNotAllowed);
        EXPECT_EQ(store.add(item("svc", account, "a second one")), errSecInteractionNotAllowed);
    }
    EXPECT_EQ(store.copyMatching({"svc", std::nullopt, std::nullopt}).status(), errSecInteractionNotAllowed);

    // Unlocked again, the keyring shows the item as it was, and an absent one is absent again.
    ASSERT_TRUE(service_->restart(true, ready));
    auto kept = store.copyMatching({"svc", std::string("kept"), std::nullopt});
    ASSERT_TRUE(kept.ok()) << kept.status();
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ(kept->front().data, bytes("held in the keyring"));
    EXPECT_EQ(store.copyMatching({"svc", std::string("never-stored"), std::nullopt}).status(), errSecItemNotFound);
}

// The calls of the Secret Service's Unlock on the bus at address that bring up the service's
// prompt, as dbus-monitor sees them.
class UnlockCalls {
public:
    explicit UnlockCalls(const std::string &address) {
        const std::string program = testsupport::requireProgram("dbus-monitor", "dbus-bin");
        if (program.empty()) return;
        monitor_.launch(program, {"--address", address,
                                  "type='method_call',interface='org.freedesktop.Secret.Service',member='Unlock'"});
        // Watching once it has become a monitor (it tells of losing its own name then).
        EXPECT_TRUE(testsupport::waitFor([&] { return monitor_.output().find("NameLost") != std::string::npos; }, 5, 0.01))
            << monitor_.output();
    }
    // How many there were so far (a moment is allowed for the monitor to print the last one).
    std::size_t count() {
        std::size_t seen = 0;
        testsupport::waitFor([&] { return (seen = counted()) > last_; }, 0.5, 0.01);
        return last_ = seen;
    }

private:
    // The calls that name something to unlock (a search asks with an empty list, which prompts
    // for nothing).
    std::size_t counted() const {
        const std::string text = monitor_.output();
        std::size_t n = 0;
        for (auto at = text.find("member=Unlock"); at != std::string::npos;) {
            const auto next = text.find("member=Unlock", at + 1);
            if (text.substr(at, next == std::string::npos ? std::string::npos : next - at).find("object path") != std::string::npos) ++n;
            at = next;
        }
        return n;
    }
    testsupport::PeerProcess monitor_;
    std::size_t last_ = 0;
};

// A locked keyring whose unlock prompt the user dismissed (here: no prompter on the bus) is not
// offered for unlocking again at every lookup, only once five minutes have passed; meanwhile it
// still answers every lookup as locked, never as missing.
TEST_F(SecretServicePeerTest, ADismissedUnlockPromptIsNotShownAgainForAWhile) {
    auto ready = [] { return SecretServiceKeychainStore::available(1); };
    SecretServiceKeychainStore store;
    ASSERT_EQ(store.add(item("svc", "kept", "held in the keyring")), errSecSuccess);
    ASSERT_TRUE(service_->restart(false, ready));
    // Far enough on that whatever an earlier test dismissed lies long in the past.
    foundation::ManualClockScope clock(foundation::uptime() + 3600, foundation::wallTime());
    UnlockCalls unlocks(service_->address());
    ASSERT_FALSE(HasFailure());

    const KeychainQuery kept{"svc", std::string("kept"), std::nullopt};
    const KeychainQuery absent{"svc", std::string("never-stored"), std::nullopt};
    EXPECT_EQ(store.copyMatching(absent).status(), errSecInteractionNotAllowed);
    EXPECT_EQ(unlocks.count(), 1u) << "the first lookup offers the keyring for unlocking";
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(store.copyMatching(kept).status(), errSecInteractionNotAllowed);
        EXPECT_EQ(store.copyMatching(absent).status(), errSecInteractionNotAllowed);
        EXPECT_EQ(store.remove(absent), errSecInteractionNotAllowed);
    }
    clock->advance(299);
    EXPECT_EQ(store.copyMatching(absent).status(), errSecInteractionNotAllowed);
    EXPECT_EQ(unlocks.count(), 1u) << "dismissed: not asked again at each lookup";

    clock->advance(2);
    EXPECT_EQ(store.copyMatching(absent).status(), errSecInteractionNotAllowed);
    EXPECT_EQ(unlocks.count(), 2u) << "asked again after five minutes";
    EXPECT_EQ(store.copyMatching(absent).status(), errSecInteractionNotAllowed);
    EXPECT_EQ(unlocks.count(), 2u) << "dismissed again";
    // The user types a password to check: the prompt comes at once.
    store.userAskedToUnlock();
    EXPECT_EQ(store.copyMatching(absent).status(), errSecInteractionNotAllowed);
    EXPECT_EQ(unlocks.count(), 3u) << "asked again when the user asks";

    ASSERT_TRUE(service_->restart(true, ready));
    EXPECT_TRUE(store.copyMatching(kept).ok());
    EXPECT_EQ(store.copyMatching(absent).status(), errSecItemNotFound);
}

// A session bus that takes the connection and never answers (a socket in the test's folder that
// nobody serves): a call of the store's own and the choice of the backend at launch each return
// within their bounds with errSecNotAvailable, nothing goes to the file store, and the calls after
// the first fail at once. Once the bus answers again (here the address names the running
// service's bus again) and the quiet while is over, the store is found answering off the
// caller's thread and works as before.
TEST_F(SecretServicePeerTest, ABusThatNeverAnswersCostsABoundedWaitAndTheStoreWorksOnceItAnswers) {
    foundation::ManualClockScope clock(foundation::uptime(), foundation::wallTime());
    testsupport::TempFolder folder("tallowgate-hung-bus");
    testsupport::UnansweringSocket hung(folder.file("bus"), 20);
    ASSERT_TRUE(hung.isListening());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", hung.address().c_str(), 1);
    KeychainNotices notices;

    SecretServiceKeychainStore store;
    EXPECT_EQ(store.copyMatching({"svc", std::string("acct"), std::nullopt}).status(), errSecNotAvailable);
    Keychain::setBackend(nullptr);
    EXPECT_EQ(Keychain::find("svc", "acct").status(), errSecNotAvailable);
    EXPECT_NE(dynamic_cast<SecretServiceKeychainStore *>(Keychain::backend().get()), nullptr);
    EXPECT_EQ(Keychain::add(item("svc", "acct", "v")), errSecNotAvailable);
    EXPECT_EQ(Keychain::remove("svc", "acct"), errSecNotAvailable);
    EXPECT_FALSE(std::filesystem::exists(FileKeychainStore::defaultPath()));
    hung.release();
    EXPECT_FALSE(hung.releasedByDeadline()) << "a keychain call waited on the bus until the socket gave up";
    bool toldTheUser = false;
    for (const auto &[level, message] : notices.all())
        toldTheUser = toldTheUser || (level == KeychainLogLevel::Error && message.find("does not answer") != std::string::npos);
    EXPECT_TRUE(toldTheUser);

    service_->exportAddress();
    EXPECT_EQ(Keychain::add(item("svc", "acct", "v")), errSecNotAvailable) << "quiet for a while";
    clock->advance(31);
    EXPECT_TRUE(testsupport::waitFor([] { return Keychain::add(item("svc", "acct", "v")) == errSecSuccess; }, 15, 0.05));
    auto found = Keychain::find("svc", "acct");
    ASSERT_TRUE(found.ok()) << found.status();
    EXPECT_EQ(found->data, bytes("v"));
}

// A Secret Service the bus knows but that does not answer (here: one the bus fails to start) is
// out of order, not absent: the keychain stays with it, so every item reads as unreadable, not as
// missing, and nothing is written to the file store in its place.
class SilentSecretServicePeerTest : public testsupport::TempHomeTest {};

TEST_F(SilentSecretServicePeerTest, AServiceThatDoesNotAnswerIsNotTradedForTheFileStore) {
    testsupport::TempFolder services("tallowgate-services");
    services.write("org.freedesktop.secrets.service",
                   "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/false\n");
    testsupport::PrivateBusFixture bus;
    bus.setServiceDirectory(services.path());
    ASSERT_TRUE(bus.start());
    KeychainNotices notices;
    EXPECT_FALSE(SecretServiceKeychainStore::available(1));
    EXPECT_TRUE(SecretServiceKeychainStore::registered(1));

    Keychain::setBackend(nullptr);
    EXPECT_NE(dynamic_cast<SecretServiceKeychainStore *>(Keychain::backend().get()), nullptr);
    auto found = Keychain::find("svc", "acct");
    EXPECT_NE(found.status(), errSecItemNotFound);
    EXPECT_FALSE(found.ok());
    EXPECT_NE(Keychain::add(item("svc", "acct", "v")), errSecSuccess);
    EXPECT_FALSE(std::filesystem::exists(FileKeychainStore::defaultPath()));
    auto logged = notices.all();
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.front().second, "the Secret Service on the session bus does not answer: keychain items cannot be "
                                     "read or stored until it does");
    Keychain::setBackend(nullptr);
    bus.stop();
}

}  // namespace
}  // namespace security

namespace security {
namespace {

std::string xdotool(const std::string &arguments) { return testsupport::SecretServiceFixture::xdotool(arguments); }
std::string promptWindow() { return testsupport::SecretServiceFixture::promptWindow(); }

// A desktop on a new account: the keyring daemon has no keyring at all (no default collection)
// and the desktop's own prompter shows its windows on a virtual display, where the test answers
// them as the user would.
class NewKeyringPeerTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        ASSERT_TRUE(display_.start(1024, 768));
        ASSERT_TRUE(service_.start([] { return SecretServiceKeychainStore::available(1); }, false));
        ASSERT_TRUE(service_.startPrompter());
        // The prompt outlives every call that does not prompt.
        SecretServiceKeychainStore::setCallSecondsForTesting(1);
    }
    void TearDown() override {
        SecretServiceKeychainStore::setCallSecondsForTesting(0);
        Keychain::setBackend(nullptr);
        service_.stop();
        display_.stop();
        TempHomeTest::TearDown();
    }

    // Adds an item on another thread, waits for the prompt to create the keyring, lets more than
    // the bound of a plain call pass with the prompt up, then answers it with keys; the add's
    // status.
    OSStatus addAnsweringThePrompt(SecretServiceKeychainStore &store, const KeychainItem &added,
                                   const std::function<void(const std::string &window)> &answer) {
        std::atomic<bool> done{false};
        OSStatus status = errSecIO;
        const double started = foundation::uptime();
        std::thread adder([&] {
            status = store.add(added);
            done = true;
        });
        std::string window;
        EXPECT_TRUE(testsupport::waitFor([&] { return done || !(window = promptWindow()).empty(); }, 30, 0.1));
        EXPECT_FALSE(done.load()) << "the add ended without asking";
        if (!done) {
            // Still waiting for the user once a plain call's bound has long passed.
            testsupport::waitFor([&] { return done || foundation::uptime() - started > 2.5; }, 10, 0.05);
            EXPECT_FALSE(done.load()) << "the add gave up while the prompt was up";
            xdotool("windowfocus --sync " + window);
            answer(window);
        }
        EXPECT_TRUE(testsupport::waitFor([&] { return done.load(); }, 30, 0.05));
        adder.join();
        return status;
    }

    testsupport::XvfbDisplay display_;
    testsupport::SecretServiceFixture service_;
};

// Dismissed, the prompt leaves nothing stored and says so as the user's answer (not as a keyring
// out of order: lookups go on at once and find nothing); answered, the keyring is created, the
// item lands in it and reads back.
TEST_F(NewKeyringPeerTest, AddingToANewAccountWaitsForTheUserToCreateTheKeyring) {
    SecretServiceKeychainStore store;
    const KeychainQuery query{"svc", std::string("first"), std::nullopt};
    EXPECT_EQ(addAnsweringThePrompt(store, item("svc", "first", "typed"),
                                    [](const std::string &) { xdotool("key --clearmodifiers Escape"); }),
              errSecInteractionNotAllowed);
    EXPECT_EQ(store.copyMatching(query).status(), errSecItemNotFound);

    EXPECT_EQ(addAnsweringThePrompt(store, item("svc", "first", "typed"),
                                    [](const std::string &) {
                                        xdotool("type --delay 30 new-keyring-password");
                                        xdotool("key --clearmodifiers Tab");
                                        xdotool("type --delay 30 new-keyring-password");
                                        xdotool("key --clearmodifiers Return");
                                    }),
              errSecSuccess);
    auto found = store.copyMatching(query);
    ASSERT_TRUE(found.ok()) << found.status();
    EXPECT_EQ(found.value().front().data, Data({'t', 'y', 'p', 'e', 'd'}));
}

// An add handed to the keychain's queue waits at the desktop's own prompt while the main thread
// goes on: its timers fire, a lookup and an add made on it answer at once (the add is refused
// rather than asking a second time), and once the user answered the add's status comes back on
// the main thread.
TEST_F(NewKeyringPeerTest, APromptOnTheKeychainsQueueLeavesTheMainThreadFree) {
    Keychain::setBackend(std::make_shared<SecretServiceKeychainStore>());
    std::optional<OSStatus> added;
    bool completedOnMain = false;
    Keychain::performWithResult([] { return Keychain::add(item("svc", "first", "typed")); },
                                [&](OSStatus status) {
                                    added = status;
                                    completedOnMain = foundation::isMainThread();
                                });
    std::string window;
    ASSERT_TRUE(testsupport::waitFor([&] { return !(window = promptWindow()).empty(); }, 30, 0.1)) << "no prompt";

    bool fired = false;
    auto timer = foundation::Timer::scheduled(0.05, false, [&](foundation::Timer &) { fired = true; });
    EXPECT_TRUE(foundation::RunLoop::main().runUntil([&] { return fired; }, 5)) << "a timer waited for the prompt";
    const double before = foundation::uptime();
    EXPECT_EQ(Keychain::find("svc", "first").status(), errSecItemNotFound);
    EXPECT_EQ(Keychain::add(item("svc", "second", "typed")), errSecInteractionNotAllowed);
    EXPECT_LT(foundation::uptime() - before, 2.0) << "the main thread waited for the prompt";
    EXPECT_FALSE(added.has_value());

    xdotool("windowfocus --sync " + window);
    xdotool("type --delay 30 new-keyring-password");
    xdotool("key --clearmodifiers Tab");
    xdotool("type --delay 30 new-keyring-password");
    xdotool("key --clearmodifiers Return");
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return added.has_value(); }, 30));
    EXPECT_EQ(*added, errSecSuccess);
    EXPECT_TRUE(completedOnMain);
    EXPECT_TRUE(Keychain::find("svc", "first").ok());
    EXPECT_EQ(Keychain::find("svc", "second").status(), errSecItemNotFound);
}

// The first use of the keychain, from the main thread, on a new account whose items lie in the
// file store: the move into the Secret Service needs the user to create the keyring. The main
// thread never waits for that prompt: the choice answers at once, the file's items still read
// and a removal takes effect meanwhile, and once the user created the keyring the items live
// in the service and the file holds none.
TEST_F(NewKeyringPeerTest, TheFirstUseOnTheMainThreadMovesTheFileItemsWithoutWaitingForThePrompt) {
    FileKeychainStore file;
    ASSERT_EQ(file.add(item("moved", "one", "1")), errSecSuccess);
    ASSERT_EQ(file.add(item("moved", "two", "2")), errSecSuccess);
    Keychain::setBackend(nullptr);

    const double before = foundation::uptime();
    auto found = Keychain::find("moved", "one");
    EXPECT_LT(foundation::uptime() - before, 5.0) << "the main thread waited for the prompt";
    ASSERT_TRUE(found.ok()) << found.status();
    EXPECT_EQ(found->data, bytes("1"));
    EXPECT_FALSE(Keychain::usesFileStore());

    std::string window;
    ASSERT_TRUE(testsupport::waitFor([&] { return !(window = promptWindow()).empty(); }, 30, 0.1)) << "no prompt";
    bool fired = false;
    auto timer = foundation::Timer::scheduled(0.05, false, [&](foundation::Timer &) { fired = true; });
    EXPECT_TRUE(foundation::RunLoop::main().runUntil([&] { return fired; }, 5)) << "a timer waited for the prompt";
    EXPECT_EQ(Keychain::find("moved", "two")->data, bytes("2"));
    // Removed while the move waits: it does not come back from the file.
    EXPECT_EQ(Keychain::remove("moved", "two"), errSecSuccess);
    EXPECT_EQ(Keychain::find("moved", "two").status(), errSecItemNotFound);

    xdotool("windowfocus --sync " + window);
    xdotool("type --delay 30 new-keyring-password");
    xdotool("key --clearmodifiers Tab");
    xdotool("type --delay 30 new-keyring-password");
    xdotool("key --clearmodifiers Return");
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([] { return Keychain::pendingWork() == 0; }, 30));
    auto left = file.allItems();
    ASSERT_TRUE(left.ok());
    EXPECT_TRUE(left->empty());
    SecretServiceKeychainStore service;
    auto moved = service.copyMatching({"moved", std::string("one"), std::nullopt});
    ASSERT_TRUE(moved.ok()) << moved.status();
    EXPECT_EQ(moved->front().data, bytes("1"));
    EXPECT_EQ(service.copyMatching({"moved", std::string("two"), std::nullopt}).status(), errSecItemNotFound);
}

}  // namespace
}  // namespace security

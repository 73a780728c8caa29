/*
 * Runs QMSProxyConfiguration against a temporary home and an in-memory keychain, and checks what
 * it stores, refuses, announces and reads back. State goes in through its own calls or, to go
 * around them, straight into the defaults suite, the keychain or the file on disk. The fixture
 * collects posted change notifications, so a test can tell a save that was announced from one that
 * was refused. Tests that depend on time run on a manual clock, except the file change test, which
 * really sleeps. The last tests start this same executable again in a peer mode and judge the
 * shared state by what that process prints.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ProxyFixtures.h"
#include "platform/system/ComputerName.h"
#include "ProxyTestPeers.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "support/FileContents.h"
#include "support/TempHome.h"

using namespace proxytest;

namespace {

// The defaults, the keychain backend and the notification centre are process-wide, so this fixture
// sets them up afresh for each test and lets go of its backend and its observer afterwards.
class ProxyStoreTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        foundation::UserDefaults::resetForTesting();
        keychain_ = std::make_shared<security::MemoryKeychainStore>();
        security::Keychain::setBackend(keychain_);
        security::Keychain::clearFaults();
        // The callback holds a bare pointer to the fixture, so the token must not outlive it;
        // TearDown drops it before anything else.
        observer_.emplace(foundation::NotificationCenter::defaultCenter().addObserver(
            QMSProxyConfigurationDidChangeNotification, nullptr,
            [this](const foundation::Notification &n) { posted_.push_back(n.userInfo); }));
    }
    void TearDown() override {
        observer_.reset();
        security::Keychain::clearFaults();
        // The backend is set for the whole process; without this the next user of the keychain
        // would still see this test's items.
        security::Keychain::setBackend(nullptr);
        TempHomeTest::TearDown();
    }
    // Makes the group container unobtainable: the data folder is a file.
    void breakContainer() {
        // No folder can be created below a regular file, whatever the user's rights, so this works
        // for root too, where taking away write permission would not.
        std::string file = tempHome().writeFile("not-a-folder", "x");
        ::setenv("XDG_DATA_HOME", file.c_str(), 1);
    }

    // Shared with the keychain front end, so a test can look at the raw items behind a password.
    std::shared_ptr<security::MemoryKeychainStore> keychain_;
    // The userInfo of the notifications received, oldest first. It grows over a whole test, so
    // later counts include earlier saves unless the test clears it.
    std::vector<Dictionary> posted_;
    std::optional<foundation::ObserverToken> observer_;
};

TEST_F(ProxyStoreTest, LoadWithoutStoredDocumentIsTheEmptyDocumentAndWritesNothing) {
    auto d = QMSProxyConfiguration::load();
    ASSERT_TRUE(d);
    // An absent document reads as a complete set of defaults with 15 keys, not as nothing; nothing
    // is kept for the case where the container itself is unavailable.
    EXPECT_EQ(d->size(), 15u);
    EXPECT_FALSE(QMSSharedPreferenceValue(QMSProxyConfigurationKey));
}

TEST_F(ProxyStoreTest, LoadMigratesTheLocalDirectRuleWithoutWriting) {
    Dictionary stored = baseDocument();
    stored.set("localDirectRuleInitialized", Value(false));
    rulesOf(stored).emplace_back(rule("mine", "DENY", strings({"x.example"})));
    foundation::UserDefaults suite(QMSProxyAppGroupIdentifier);
    // Written through the suite and not through save, so that load meets exactly this document and
    // no notification or validation plays a part.
    suite.set(QMSProxyConfigurationKey, Value(stored));
    ASSERT_TRUE(suite.synchronize().ok());

    auto loaded = QMSProxyConfiguration::load();
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->boolean("localDirectRuleInitialized"));
    // One stored rule plus the added one makes two. The added rule goes to the front, which moves
    // "mine" to index 1.
    ASSERT_EQ(loaded->array("rules")->size(), 2u);
    EXPECT_EQ((*loaded->array("rules"))[0].asDictionary()->string("id"), "tallowgate-local-direct");
    EXPECT_EQ(QMSSharedPreferenceValue(QMSProxyConfigurationKey), Value(stored)) << "load never writes";

    // A document that already has the rule keeps its rules; one whose rules are not an array is unchanged.
    Dictionary withRule = *loaded;
    // The rule is already there but the flag says it was never added. Loading must not add a
    // second copy, so the two rules stay two.
    withRule.set("localDirectRuleInitialized", Value(false));
    suite.set(QMSProxyConfigurationKey, Value(withRule));
    ASSERT_TRUE(suite.synchronize().ok());
    EXPECT_EQ(*QMSProxyConfiguration::load()->array("rules"), *loaded->array("rules"));
    Dictionary odd{{"rules", Value("x")}, {"localDirectRuleInitialized", Value(false)}};
    suite.set(QMSProxyConfigurationKey, Value(odd));
    ASSERT_TRUE(suite.synchronize().ok());
    // The whole document is compared, so the flag has to stay false as well: with no rule list to
    // extend, the migration is not marked as done.
    EXPECT_EQ(QMSProxyConfiguration::load(), odd);
}

TEST_F(ProxyStoreTest, SaveValidatesStoresAndAnnounces) {
    Dictionary bad = baseDocument();
    bad.set("dnsMode", Value("magic"));
    // Validation comes before storing and announcing, so a refused document leaves no trace: no
    // notification and no stored value.
    auto failed = QMSProxyConfiguration::save(bad);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().domain, "QMSProxyConfiguration");
    EXPECT_EQ(failed.error().code, 1);
    EXPECT_EQ(failed.error().localizedDescription(), "Invalid DNS mode.");
    EXPECT_TRUE(posted_.empty());
    EXPECT_FALSE(QMSSharedPreferenceValue(QMSProxyConfigurationKey));

    Dictionary good = baseDocument();
    ASSERT_TRUE(QMSProxyConfiguration::save(good));
    // The notification is delivered before save returns; no run loop or wait is needed to see it.
    ASSERT_EQ(posted_.size(), 1u);
    EXPECT_TRUE(posted_[0].empty());
    EXPECT_EQ(QMSProxyConfiguration::load(), good);

    // The document is the same as before. What differs is the userInfo, by which an observer can
    // tell a change of presentation from one with an empty userInfo.
    ASSERT_TRUE(QMSProxyConfiguration::savePresentationConfiguration(good));
    ASSERT_EQ(posted_.size(), 2u);
    EXPECT_EQ(posted_[1], (Dictionary{{"presentationOnly", Value(true)}}));
}

TEST_F(ProxyStoreTest, SaveWhoseReadBackDiffersFailsWithCodeTwoAndAnnouncesNothing) {
    Dictionary good = baseDocument();
    ASSERT_TRUE(QMSProxyConfiguration::save(good));
    // The successful save above posted once; clearing that lets both rounds below expect an empty
    // list.
    posted_.clear();
    const std::string file = foundation::UserDefaults(QMSProxyAppGroupIdentifier).filePath();

    // A value the file cannot carry exactly: the date keeps whole seconds only.
    Dictionary dated = baseDocument();
    // A quarter is exact in binary, so the loss comes from the file format alone: 1700000000.25 is
    // written and 1700000000 is read back, which no longer equals what was saved.
    dated.set("savedAt", Value(foundation::Date{1700000000.25}));
    // A file that cannot be replaced: nothing is read back.
    Dictionary blocked = baseDocument();
    blocked.set("note", Value("blocked"));
    // The inexact round goes first because it needs a file that can still be written; the second
    // round puts a directory in its place.
    for (bool unwritable : {false, true}) {
        SCOPED_TRACE(unwritable ? "unwritable" : "inexact");
        if (unwritable) {
            std::filesystem::remove(file);
            // Creates a directory at the file's own path with another inside it. A file cannot be
            // renamed over a directory, so the write fails even for root.
            std::filesystem::create_directories(file + "/occupied");
        }
        auto saved = QMSProxyConfiguration::save(unwritable ? blocked : dated);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().domain, "QMSProxyConfiguration");
        // Both causes give the same code and text: the caller learns that the document was not
        // stored as given, not why.
        EXPECT_EQ(saved.error().code, 2);
        EXPECT_EQ(saved.error().localizedDescription(), "Could not save proxy settings.");
        EXPECT_TRUE(posted_.empty());
    }
    // The path is now a directory with content, which a plain remove would refuse.
    std::filesystem::remove_all(file);
}

// The document is re-read when the file changed, however another process changed it.
TEST_F(ProxyStoreTest, LoadSeesEveryChangeOfTheFile) {
    const std::string file = foundation::UserDefaults(QMSProxyAppGroupIdentifier).filePath();
    // The notes used below are all four characters long, so the file keeps its size from one
    // document to the next and size alone cannot reveal a change.
    auto document = [](const std::string &note) {
        Dictionary d = baseDocument();
        d.set("note", Value(note));
        return d;
    };
    auto writeElsewhere = [](const Dictionary &d) {
        // A separate defaults object stands in for another process: the change reaches load
        // through the file and not through a save that could refresh what it keeps.
        foundation::UserDefaults other(QMSProxyAppGroupIdentifier);
        other.set(QMSProxyConfigurationKey, Value(d));
        ASSERT_TRUE(other.synchronize().ok());
    };
    // Rewrites the file in place with one note swapped for another of the same length, keeping
    // its modification time.
    auto rewriteInPlace = [&](const std::string &from, const std::string &to) {
        std::string bytes = testsupport::readFile(file);
        size_t at = bytes.find(from);
        ASSERT_NE(at, std::string::npos);
        bytes.replace(at, from.size(), to);
        // The times are taken before the write, because writing moves the modification time; they
        // are put back afterwards.
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // Opened without truncation and not replaced, so the file keeps its inode and size. With
        // the modification time restored too, the change time is what still tells the two versions
        // apart.
        int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
        ::close(fd);
        // Access time first, then modification time, as utimensat expects. The call itself sets a
        // new change time, which cannot be chosen by the caller.
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };
    // Lets the file's last change fall out of the window in which a read is not kept.
    auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };

    writeElsewhere(document("aaaa"));
    settle();
    EXPECT_EQ(QMSProxyConfiguration::load(), document("aaaa"));
    // Loading twice after settling covers the case where the second answer may come from the kept
    // read instead of the file.
    EXPECT_EQ(QMSProxyConfiguration::load(), document("aaaa"));
    writeElsewhere(document("bbbb"));  // replaced, same size
    EXPECT_EQ(QMSProxyConfiguration::load(), document("bbbb"));
    settle();
    EXPECT_EQ(QMSProxyConfiguration::load(), document("bbbb"));
    rewriteInPlace("bbbb", "cccc");  // same size and time, new change time
    EXPECT_EQ(QMSProxyConfiguration::load(), document("cccc"));
    // Read right after a change, then changed again within the same moment.
    rewriteInPlace("cccc", "dddd");
    // There is no settling between these steps, so two changes can carry the same change time. A
    // read kept from the first would then look current after the second, and "dddd" would be
    // returned for "eeee".
    EXPECT_EQ(QMSProxyConfiguration::load(), document("dddd"));
    rewriteInPlace("dddd", "eeee");
    EXPECT_EQ(QMSProxyConfiguration::load(), document("eeee"));
    // This process's own save, and a removed file.
    ASSERT_TRUE(QMSProxyConfiguration::save(document("ffff")));
    EXPECT_EQ(QMSProxyConfiguration::load(), document("ffff"));
    std::filesystem::remove(file);
    // Removal counts as a change: the last document must not survive it, and the 15 defaults come
    // back.
    EXPECT_EQ(QMSProxyConfiguration::load()->size(), 15u);
}

TEST_F(ProxyStoreTest, WithoutContainerLoadIsNothingAndStoreOperationsFail) {
    breakContainer();
    // Nothing at all, unlike the missing document, which reads as the defaults. A caller can thus
    // tell an unreachable store from an empty one.
    EXPECT_FALSE(QMSProxyConfiguration::load());
    auto saved = QMSProxyConfiguration::save(baseDocument());
    ASSERT_FALSE(saved);
    // The same code as a failed validation; only the text separates the two.
    EXPECT_EQ(saved.error().code, 1);
    EXPECT_EQ(saved.error().localizedDescription(), "The shared settings folder is unavailable. Check that ~/.local/share can be written.");
    auto cleared = QMSProxyConfiguration::clearDNSCache();
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().code, 3);
    EXPECT_FALSE(QMSProxyConfiguration::dnsCacheURL());
}

TEST_F(ProxyStoreTest, DeletionBlockReasons) {
    Dictionary d = baseDocument();
    EXPECT_FALSE(QMSProxyConfiguration::deletionBlockReasonForProxyID("p2", Value(d)));
    Dictionary r = proxyRule("r", "p1", {});
    // The weakest form of use: the rule is disabled and names p2 only as a fallback behind p1. It
    // still blocks deletion.
    r.set("enabled", Value(false));
    r.set("fallbackProxyIDs", Value(strings({"p2"})));
    rulesOf(d).emplace_back(r);
    EXPECT_EQ(QMSProxyConfiguration::deletionBlockReasonForProxyID("p2", Value(d)),
              "Remove rules that use this server first.");
    d.set("dnsMode", Value("proxy"));
    d.set("dnsProxyID", Value("p3"));
    EXPECT_EQ(QMSProxyConfiguration::deletionBlockReasonForProxyID("p3", Value(d)),
              "Change the global DNS proxy before deleting this server.");
    // Now p3 is both the DNS proxy and the default server. Only one reason is returned, and the
    // one about rules wins over the one about DNS.
    d.set("defaultAction", Value("PROXY"));
    d.set("defaultProxyID", Value("p3"));
    EXPECT_EQ(QMSProxyConfiguration::deletionBlockReasonForProxyID("p3", Value(d)),
              "Remove rules that use this server first.");
    // An empty ID or a document that is not a dictionary gives no reason, the same answer as for
    // an unused server.
    EXPECT_FALSE(QMSProxyConfiguration::deletionBlockReasonForProxyID("", Value(d)));
    EXPECT_FALSE(QMSProxyConfiguration::deletionBlockReasonForProxyID("p3", Value("x")));
}

TEST_F(ProxyStoreTest, PasswordsLiveInTheKeychainAndStartANewDNSGeneration) {
    // The generation before anything was changed or cleared; later ones are compared with it to
    // see whether the cache was restarted.
    EXPECT_EQ(QMSProxyConfiguration::dnsCacheGeneration(), "initial");
    // One byte over the limit: 256 is refused here and 255 is accepted below. An empty password or
    // an empty proxy ID is refused as well.
    EXPECT_FALSE(QMSProxyConfiguration::setPassword(std::string(256, 'x'), "p1"));
    EXPECT_FALSE(QMSProxyConfiguration::setPassword("", "p1"));
    EXPECT_FALSE(QMSProxyConfiguration::setPassword("pw", ""));
    EXPECT_EQ(QMSProxyConfiguration::dnsCacheGeneration(), "initial") << "refusals touch nothing";

    ASSERT_TRUE(QMSProxyConfiguration::setPassword(std::string(255, 'x'), "p1"));
    std::string generation = QMSProxyConfiguration::dnsCacheGeneration();
    EXPECT_NE(generation, "initial");
    ASSERT_TRUE(QMSProxyConfiguration::setPassword("second", "p1"));
    EXPECT_EQ(QMSProxyConfiguration::passwordForProxyID("p1"), "second");
    // Asks by service alone, so a duplicate under any account or group would be counted too.
    auto all = keychain_->copyMatching(security::KeychainQuery{QMSProxyPasswordService, {}, {}});
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u) << "a second set updates the one item";
    EXPECT_EQ(all.value()[0].accessGroup, QMSProxyPasswordAccessGroup);
    EXPECT_EQ(all.value()[0].accessible, security::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);

    std::string before = QMSProxyConfiguration::dnsCacheGeneration();
    // Removing a password that does not exist succeeds, since the wanted state already holds, but
    // it must not restart the DNS cache.
    EXPECT_TRUE(QMSProxyConfiguration::removePasswordForProxyID("absent"));
    EXPECT_EQ(QMSProxyConfiguration::dnsCacheGeneration(), before) << "nothing removed, nothing cleared";
    EXPECT_TRUE(QMSProxyConfiguration::removePasswordForProxyID("p1"));
    EXPECT_NE(QMSProxyConfiguration::dnsCacheGeneration(), before);
    EXPECT_FALSE(QMSProxyConfiguration::passwordForProxyID("p1"));

    // The p1 item is already gone, yet the call has to fail: only "not found" counts as success,
    // not every error from the keychain.
    security::Keychain::failNext(security::Keychain::Operation::Delete, security::errSecInteractionNotAllowed);
    EXPECT_FALSE(QMSProxyConfiguration::removePasswordForProxyID("p1"));
    // No p1 item exists now either, so the failure shows that an update is tried first and that
    // its error is reported instead of being passed over by adding an item.
    security::Keychain::failNext(security::Keychain::Operation::Update, security::errSecInteractionNotAllowed);
    EXPECT_FALSE(QMSProxyConfiguration::setPassword("pw", "p1"));
}

TEST_F(ProxyStoreTest, PasswordThatIsNotUTF8ReadsAsNothing) {
    security::KeychainItem item;
    item.service = QMSProxyPasswordService;
    item.account = "p1";
    item.accessGroup = QMSProxyPasswordAccessGroup;
    // The bytes 0xff and 0xfe occur in no UTF-8 text. The item is found, but its data cannot
    // become a string, so the result is the same as for no password.
    item.data = {0xff, 0xfe};
    ASSERT_EQ(security::Keychain::add(item), security::errSecSuccess);
    EXPECT_FALSE(QMSProxyConfiguration::passwordForProxyID("p1"));
}

TEST_F(ProxyStoreTest, DNSCacheSnapshot) {
    // Time stands still unless advanced, so the expiry times below are exact offsets from now.
    foundation::ManualClockScope clock;
    double now = clock->wallTime();
    std::string generation = QMSProxyConfiguration::dnsCacheGeneration();
    EXPECT_TRUE(QMSProxyConfiguration::dnsCacheEntries().empty());
    Array entries{Value(Dictionary{{"expiresAt", Value(now + 30)}, {"domain", Value("a")}}),
                  Value(Dictionary{{"expiresAt", Value(now + 300)}, {"domain", Value("b")}}),
                  Value(Dictionary{{"domain", Value("no expiry")}})};
    // The caller must name the current generation. Entries gathered before a clear carry the old
    // one and so cannot bring back what was cleared.
    EXPECT_FALSE(QMSProxyConfiguration::saveDNSCacheEntries(entries, "other"));
    EXPECT_FALSE(QMSProxyConfiguration::saveDNSCacheEntries(entries, ""));
    // One entry over the limit of 2000; the whole list is refused, not cut short.
    Array tooMany(2001, Value(Dictionary{{"expiresAt", Value(now + 30)}}));
    EXPECT_FALSE(QMSProxyConfiguration::saveDNSCacheEntries(tooMany, generation));
    ASSERT_TRUE(QMSProxyConfiguration::saveDNSCacheEntries(entries, generation));
    EXPECT_EQ(QMSProxyConfiguration::dnsCacheEntries().size(), 3u) << "pruned at most once a minute";
    // At now + 61 the minute has passed and pruning runs: "a" expired at now + 30, the entry
    // without an expiry goes too, and "b" lasts until now + 300.
    clock->advance(61);
    auto pruned = QMSProxyConfiguration::dnsCacheEntries();
    ASSERT_EQ(pruned.size(), 1u);
    EXPECT_EQ(pruned[0].asDictionary()->string("domain"), "b");
    Array exactly2000(2000, Value(Dictionary{{"expiresAt", Value(now + 300)}}));
    EXPECT_TRUE(QMSProxyConfiguration::saveDNSCacheEntries(exactly2000, generation));

    // A legacy cache file goes with a clear; the generation becomes a new UUID.
    auto legacy = QMSProxyConfiguration::dnsCacheURL();
    ASSERT_TRUE(legacy);
    std::ofstream(*legacy) << "old";
    ASSERT_TRUE(QMSProxyConfiguration::clearDNSCache());
    EXPECT_NE(QMSProxyConfiguration::dnsCacheGeneration(), generation);
    // A UUID in text form: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(QMSProxyConfiguration::dnsCacheGeneration().size(), 36u);
    EXPECT_TRUE(QMSProxyConfiguration::dnsCacheEntries().empty());
    EXPECT_NE(::access(legacy->c_str(), F_OK), 0);
}

TEST_F(ProxyStoreTest, SmallSharedValues) {
    foundation::ManualClockScope clock;
    // Zero means never requested, and an empty ID reads the same way.
    EXPECT_EQ(QMSProxyConfiguration::autoConnectRequestTimeForProxyID("p1"), 0);
    QMSProxyConfiguration::requestAutoConnectForProxyID("p1");
    EXPECT_DOUBLE_EQ(QMSProxyConfiguration::autoConnectRequestTimeForProxyID("p1"), clock->wallTime());
    EXPECT_EQ(QMSProxyConfiguration::autoConnectRequestTimeForProxyID(""), 0);

    QMSProxyConfiguration::setDNSBootstrapAddress("192.0.2.53");
    EXPECT_EQ(QMSProxyConfiguration::dnsBootstrapAddress(), "192.0.2.53");
    // An empty address removes the stored one, so the getter returns nothing and not an empty
    // string.
    QMSProxyConfiguration::setDNSBootstrapAddress("");
    EXPECT_FALSE(QMSProxyConfiguration::dnsBootstrapAddress());

    QMSProxyConfiguration::setProxyBootstrapAddresses(Dictionary{{"p1", Value("192.0.2.1")}});
    EXPECT_EQ(QMSProxyConfiguration::proxyBootstrapAddresses(), (Dictionary{{"p1", Value("192.0.2.1")}}));

    // Five values become two: names are lowercased and lose the trailing dot, which makes
    // "B.example." and "b.example" one; the IP address and the number are dropped, and the rest is
    // sorted.
    QMSProxyConfiguration::setLocalDNSBootstrapNames(
        Array{Value("B.example."), Value("a.example"), Value("b.example"), Value("10.0.0.1"), Value(3)});
    EXPECT_EQ(QMSSharedPreferenceValue(QMSProxyLocalDNSBootstrapNamesKey), Value(strings({"a.example", "b.example"})));
    // The name asked for is normalised in the same way, so case and a trailing dot do not matter.
    EXPECT_TRUE(QMSProxyConfiguration::isLocalDNSBootstrapName(Value("A.Example.")));
    EXPECT_FALSE(QMSProxyConfiguration::isLocalDNSBootstrapName(Value("c.example")));
    // The cached set is re-read at most once a second.
    QMSProxyConfiguration::setLocalDNSBootstrapNames(Array{Value("c.example")});
    // The lookup just above filled the cached set, and storing new names does not discard it.
    // Exactly one second later the new name is seen.
    EXPECT_FALSE(QMSProxyConfiguration::isLocalDNSBootstrapName(Value("c.example")));
    clock->advance(1);
    EXPECT_TRUE(QMSProxyConfiguration::isLocalDNSBootstrapName(Value("c.example")));
}

TEST_F(ProxyStoreTest, LogReference) {
    EXPECT_EQ(QMSProxyConfiguration::logReferenceForProxyID(Value("")), "");
    EXPECT_EQ(QMSProxyConfiguration::logReferenceForProxyID(Value(5)), "");
    // SHA-256("abc") = ba7816bf8f01cfea...
    EXPECT_EQ(QMSProxyConfiguration::logReferenceForProxyID(Value("abc")), "ba7816bf8f01cfea");
}

// The suite is shared with another process: a document saved here is read back there.
class ProxyStorePeerTest : public ProxyStoreTest {
protected:
    // Runs this executable in peer mode with argument (if any) and returns what it printed; the
    // child reads through a fresh process image, so nothing is shared in memory.
    std::string runPeer(const char *mode, const char *argument = nullptr) {
        int fds[2];
        if (::pipe(fds) != 0) return "no pipe";
        pid_t pid = ::fork();
        if (pid < 0) return "no fork";
        if (pid == 0) {
            ::dup2(fds[1], 1);
            // Without an argument, the null pointer ends the list right after the mode, and the
            // peer sees an argc of 2.
            std::string self = selfExecutable();
            ::execl(self.c_str(), self.c_str(), mode, argument, nullptr);
            ::_exit(127);
        }
        ::close(fds[1]);
        // Reading ends when no write end is open any more, which is why the parent has closed its
        // own; otherwise it would wait for itself.
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, size_t(n));
        ::close(fds[0]);
        // The child is waited for only after its output is drained. The other way round, a child
        // blocked on a full pipe would never exit.
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        return out;
    }
};

TEST_F(ProxyStorePeerTest, SecondProcessReadsTheSavedDocument) {
    Dictionary d = baseDocument();
    rulesOf(d).emplace_back(rule("shared", "DENY", strings({"x.example"})));
    ASSERT_TRUE(QMSProxyConfiguration::save(d));
    // The reader asks about p2, so the request must be for that ID.
    QMSProxyConfiguration::requestAutoConnectForProxyID("p2");

    const std::string out = runPeer(kStoreReaderMode);
    EXPECT_NE(out.find("rules=1 last=shared"), std::string::npos) << out;
    EXPECT_NE(out.find("autoConnect=yes"), std::string::npos) << out;
}

// The host name avahi-daemon announces after a rename reaches only the application's responder;
// the extension, a process without one, knows it from the application, and forgets it with it.
TEST_F(ProxyStorePeerTest, TheExtensionKnowsTheAnnouncedHostNameFromTheApplication) {
    // Sharing is switched on before the name is set, so that the change itself is what gets passed
    // on.
    QMSProxyConfiguration::shareLocalHostNames();
    sys::ComputerName::setLocalHostName("studio-host-2");  // the responder renamed it after a collision
    EXPECT_NE(runPeer(kComputerNameReaderMode, "studio-host-2.local").find("matches=yes"), std::string::npos);
    EXPECT_NE(runPeer(kComputerNameReaderMode, "studio-host-2").find("matches=yes"), std::string::npos);
    // A near miss, to show that the reader compares names and does not say yes to any host.
    EXPECT_NE(runPeer(kComputerNameReaderMode, "studio-host-3.local").find("matches=no"), std::string::npos);

    sys::ComputerName::setLocalHostName({});  // the responder ended
    EXPECT_NE(runPeer(kComputerNameReaderMode, "studio-host-2.local").find("matches=no"), std::string::npos);
    // The observer belongs to the process and would otherwise stay in place for the tests that
    // follow.
    sys::ComputerName::setLocalHostNameObserver(nullptr);
}

}  // namespace

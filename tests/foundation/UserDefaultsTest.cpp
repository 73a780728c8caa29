#include "platform/foundation/UserDefaults.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/foundation/Clock.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "support/HelperProcess.h"
#include "support/TempHome.h"
#include "platform/foundation/PropertyList.h"


using namespace foundation;
using testsupport::isHelperProcess;
using testsupport::spawnHelper;
using testsupport::waitForExit;

namespace {

constexpr const char *kGroupSuite = "group.net.quillmoor.tallowgate";

Dictionary fileContents(const std::string &path) {
    auto v = readPropertyListFile(path);
    if (!v || !v->asDictionary()) return {};
    return *v->asDictionary();
}

class UserDefaultsTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        UserDefaults::resetForTesting();
    }
    void TearDown() override {
        UserDefaults::resetForTesting();
        TempHomeTest::TearDown();
    }
};

class UserDefaultsSuitePeerTest : public UserDefaultsTest {};

}  // namespace

TEST_F(UserDefaultsTest, AbsentIsDistinctFromAStoredValue) {
    UserDefaults defaults("test.absent");
    EXPECT_FALSE(defaults.object("Flag").has_value());
    defaults.set("Flag", false);
    ASSERT_TRUE(defaults.object("Flag").has_value());
    EXPECT_EQ(*defaults.object("Flag"), Value(false));
    EXPECT_EQ(defaults.boolean("Flag", true), false);
    defaults.remove("Flag");
    EXPECT_FALSE(defaults.object("Flag").has_value());
    EXPECT_EQ(defaults.boolean("Flag", true), true);
    // A null value cannot be stored in a property list; it removes the key.
    defaults.set("Flag", 1);
    defaults.set("Flag", Value());
    EXPECT_FALSE(defaults.object("Flag").has_value());
}

TEST_F(UserDefaultsTest, TypedReadersConvertLenientlyAndFallBack) {
    UserDefaults defaults("test.typed");
    defaults.set("int", 7);
    defaults.set("real", 2.5);
    defaults.set("yes", "YES");
    defaults.set("numeric", "12");
    defaults.set("bool", true);
    defaults.set("data", Data{1, 2, 3});
    defaults.set("array", Array{Value("a"), Value(1)});
    defaults.set("dict", Dictionary{{"k", Value("v")}});

    EXPECT_EQ(defaults.integer("int"), 7);
    EXPECT_EQ(defaults.integer("real"), 2);
    EXPECT_EQ(defaults.integer("numeric"), 12);
    EXPECT_EQ(defaults.integer("bool"), 1);
    EXPECT_EQ(defaults.integer("missing", -1), -1);
    EXPECT_DOUBLE_EQ(defaults.real("real"), 2.5);
    EXPECT_DOUBLE_EQ(defaults.real("int"), 7.0);
    EXPECT_TRUE(defaults.boolean("yes"));
    EXPECT_TRUE(defaults.boolean("int"));
    EXPECT_EQ(defaults.string("numeric"), "12");
    EXPECT_EQ(defaults.string("int", "none"), "none");
    EXPECT_EQ(defaults.data("data"), (Data{1, 2, 3}));
    EXPECT_FALSE(defaults.data("array").has_value());
    ASSERT_TRUE(defaults.array("array").has_value());
    EXPECT_EQ(defaults.array("array")->size(), 2u);
    EXPECT_FALSE(defaults.array("dict").has_value());
    ASSERT_TRUE(defaults.dictionary("dict").has_value());
    EXPECT_EQ(defaults.dictionary("dict")->string("k"), "v");
}

TEST_F(UserDefaultsTest, SynchronizeWritesAPrivatePropertyList) {
    auto &defaults = UserDefaults::standard();
    EXPECT_EQ(defaults.domain(), "net.quillmoor.tallowgate");
    EXPECT_EQ(defaults.filePath(), paths::preferences() + "/net.quillmoor.tallowgate.plist");
    defaults.set("QMSShowItemCounts", true);
    defaults.set("QMSLastSelectedConnectionUUID", "A-B");
    ASSERT_TRUE(defaults.synchronize());

    struct stat st;
    ASSERT_EQ(::stat(defaults.filePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Dictionary onDisk = fileContents(defaults.filePath());
    EXPECT_EQ(onDisk.boolean("QMSShowItemCounts"), true);
    EXPECT_EQ(onDisk.string("QMSLastSelectedConnectionUUID"), "A-B");

    defaults.remove("QMSShowItemCounts");
    ASSERT_TRUE(defaults.synchronize());
    EXPECT_FALSE(fileContents(defaults.filePath()).contains("QMSShowItemCounts"));
}

TEST_F(UserDefaultsTest, ChangesReachTheFileWithoutSynchronize) {
    UserDefaults defaults("test.coalesced");
    defaults.set("Key", "value");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (fileContents(defaults.filePath()).string("Key") != "value" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(fileContents(defaults.filePath()).string("Key"), "value");
}

TEST_F(UserDefaultsTest, DestroyingTheObjectSavesPendingChanges) {
    std::string path;
    {
        UserDefaults defaults("test.destroyed");
        path = defaults.filePath();
        defaults.set("Key", 5);
    }
    EXPECT_EQ(fileContents(path).integer("Key"), 5);
}

TEST_F(UserDefaultsTest, ArgumentDomainWinsAndIsNotPersisted) {
    const char *argv[] = {"tallowgate", "-QMSShowItemCounts", "NO",  "--verbose", "-AppleLanguages", "(de, \"en US\")",
                          "-Count",     "<integer>3</integer>", "-Trailing"};
    UserDefaults::parseArguments(int(std::size(argv)), argv);
    Dictionary args = UserDefaults::argumentDomain();
    EXPECT_EQ(args.string("QMSShowItemCounts"), "NO");
    EXPECT_EQ(args["AppleLanguages"], Value(Array{Value("de"), Value("en US")}));
    EXPECT_EQ(args["Count"], Value(3));
    EXPECT_FALSE(args.contains("verbose"));
    EXPECT_FALSE(args.contains("-verbose"));
    EXPECT_FALSE(args.contains("Trailing"));  // no value follows it

    auto &defaults = UserDefaults::standard();
    defaults.set("QMSShowItemCounts", true);
    EXPECT_FALSE(defaults.boolean("QMSShowItemCounts"));
    EXPECT_EQ(defaults.persistentObject("QMSShowItemCounts"), Value(true));
    EXPECT_EQ(defaults.dictionaryRepresentation().string("QMSShowItemCounts"), "NO");
    ASSERT_TRUE(defaults.synchronize());
    Dictionary onDisk = fileContents(defaults.filePath());
    EXPECT_EQ(onDisk["QMSShowItemCounts"], Value(true));
    EXPECT_FALSE(onDisk.contains("AppleLanguages"));
    EXPECT_FALSE(onDisk.contains("Count"));

    // The argument domain is edited as a whole (language override) or per key.
    Dictionary copy = UserDefaults::argumentDomain();
    copy.erase("AppleLanguages");
    UserDefaults::setArgumentDomain(copy);
    EXPECT_FALSE(defaults.object("AppleLanguages").has_value());
    UserDefaults::setArgumentValue("QMSShowItemCounts", std::nullopt);
    EXPECT_TRUE(defaults.boolean("QMSShowItemCounts"));
    UserDefaults::setArgumentValue("Extra", Value(1));
    EXPECT_EQ(UserDefaults::suite(kGroupSuite).integer("Extra"), 1);
}

TEST_F(UserDefaultsTest, RegisteredDefaultsHaveTheLowestPrecedence) {
    auto &defaults = UserDefaults::standard();
    defaults.registerDefaults(Dictionary{{"A", Value(1)}, {"B", Value(2)}, {"C", Value(3)}});
    defaults.set("B", 20);
    UserDefaults::setArgumentValue("C", Value(30));
    EXPECT_EQ(defaults.integer("A"), 1);
    EXPECT_EQ(defaults.integer("B"), 20);
    EXPECT_EQ(defaults.integer("C"), 30);
    EXPECT_FALSE(defaults.persistentObject("A").has_value());
    Dictionary all = defaults.dictionaryRepresentation();
    EXPECT_EQ(all.integer("A"), 1);
    EXPECT_EQ(all.integer("B"), 20);
    EXPECT_EQ(all.integer("C"), 30);

    ASSERT_TRUE(defaults.synchronize());
    EXPECT_FALSE(fileContents(defaults.filePath()).contains("A"));
    defaults.remove("B");
    EXPECT_EQ(defaults.integer("B"), 2);
}

TEST_F(UserDefaultsTest, StandardDefaultsFallBackToTheGlobalDomain) {
    UserDefaults::global().set("AppleInterfaceStyle", "Dark");
    ASSERT_TRUE(UserDefaults::global().synchronize());
    EXPECT_EQ(UserDefaults::standard().string("AppleInterfaceStyle"), "Dark");
    UserDefaults::standard().set("AppleInterfaceStyle", "Light");
    EXPECT_EQ(UserDefaults::standard().string("AppleInterfaceStyle"), "Light");
    EXPECT_EQ(UserDefaults::global().string("AppleInterfaceStyle"), "Dark");
    // Suites do not search the global domain.
    EXPECT_FALSE(UserDefaults::suite(kGroupSuite).object("AppleInterfaceStyle").has_value());
}

TEST_F(UserDefaultsTest, SuiteIsOneObjectPerName) {
    EXPECT_EQ(&UserDefaults::suite(kGroupSuite), &UserDefaults::suite(kGroupSuite));
    EXPECT_EQ(&UserDefaults::suite(UserDefaults::kStandardDomain), &UserDefaults::standard());
    EXPECT_NE(&UserDefaults::suite(kGroupSuite), &UserDefaults::standard());
    EXPECT_EQ(UserDefaults::suite(kGroupSuite).filePath(), paths::preferences() + "/group.net.quillmoor.tallowgate.plist");
    // A name is never a path.
    UserDefaults odd("../escape");
    EXPECT_EQ(std::filesystem::path(odd.filePath()).parent_path(), std::filesystem::path(paths::preferences()));
}

TEST_F(UserDefaultsTest, SynchronizeMergesKeysChangedHereOverTheFile) {
    // Two objects of one domain stand for two processes: neither sees the other's changes
    // before it synchronises, and its own changes win over the file's for the keys it changed.
    UserDefaults first("test.merge"), second("test.merge");
    first.set("Shared", 1);
    first.set("OnlyFirst", "a");
    first.set("Removed", true);
    ASSERT_TRUE(first.synchronize());

    EXPECT_EQ(second.integer("Shared"), 1);  // reads the file once it changed
    second.set("Shared", 2);
    second.set("OnlySecond", "b");
    first.set("Shared", 3);  // pending in first
    first.remove("Removed");
    ASSERT_TRUE(second.synchronize());
    ASSERT_TRUE(first.synchronize());

    Dictionary onDisk = fileContents(first.filePath());
    EXPECT_EQ(onDisk.integer("Shared"), 3);
    EXPECT_EQ(onDisk.string("OnlyFirst"), "a");
    EXPECT_EQ(onDisk.string("OnlySecond"), "b");
    EXPECT_FALSE(onDisk.contains("Removed"));
    EXPECT_EQ(first.persistentDomain(), onDisk);
    ASSERT_TRUE(second.synchronize());
    EXPECT_EQ(second.persistentDomain(), onDisk);
}

TEST_F(UserDefaultsTest, ChangeNotificationIsPostedOnTheChangingThread) {
    UserDefaults defaults("test.notify");
    std::atomic<int> calls{0};
    std::atomic<bool> sameThread{true};
    std::thread::id expected;
    auto token = NotificationCenter::defaultCenter().addObserver(
        UserDefaultsDidChangeNotification, &defaults, [&](const Notification &) {
            ++calls;
            if (std::this_thread::get_id() != expected) sameThread = false;
        });
    std::thread worker([&] {
        expected = std::this_thread::get_id();
        defaults.set("Key", 1);
        defaults.remove("Key");
    });
    worker.join();
    EXPECT_EQ(calls.load(), 2);
    EXPECT_TRUE(sameThread);

    // Values another writer stored arrive with the next synchronize, which says so.
    expected = std::this_thread::get_id();
    UserDefaults other("test.notify");
    other.set("FromElsewhere", 1);
    ASSERT_TRUE(other.synchronize());
    calls = 0;
    ASSERT_TRUE(defaults.synchronize());
    EXPECT_EQ(calls.load(), 1);
    ASSERT_TRUE(defaults.synchronize());
    EXPECT_EQ(calls.load(), 1);  // nothing new
}

TEST_F(UserDefaultsTest, ObserversMayUseTheDefaultsInsideTheNotification) {
    UserDefaults defaults("test.reentrant"), other("test.reentrant");
    int calls = 0;
    auto token = NotificationCenter::defaultCenter().addObserver(
        UserDefaultsDidChangeNotification, &defaults, [&](const Notification &) {
            ++calls;
            (void)defaults.integer("Key");
            EXPECT_TRUE(defaults.synchronize());
        });
    defaults.set("Key", 1);
    other.set("Other", 2);
    ASSERT_TRUE(other.synchronize());
    ASSERT_TRUE(defaults.synchronize());  // posts for "Other"; the handler synchronises again
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(defaults.integer("Other"), 2);
}

TEST_F(UserDefaultsTest, UnreadableFileReadsAsEmptyAndIsKeptAside) {
    UserDefaults defaults("test.corrupt");
    ASSERT_TRUE(paths::createDirectories(paths::preferences()));
    {
        FILE *f = std::fopen(defaults.filePath().c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("not a property list", f);
        std::fclose(f);
    }
    EXPECT_FALSE(defaults.object("Key").has_value());
    defaults.set("Key", 1);
    ASSERT_TRUE(defaults.synchronize());
    EXPECT_EQ(fileContents(defaults.filePath()).integer("Key"), 1);
    // What the unreadable file held is not destroyed by the write.
    FILE *kept = std::fopen((defaults.filePath() + ".corrupt").c_str(), "r");
    ASSERT_NE(kept, nullptr);
    char buffer[64] = {};
    std::fgets(buffer, sizeof buffer, kept);
    std::fclose(kept);
    EXPECT_STREQ(buffer, "not a property list");
}

TEST_F(UserDefaultsTest, ConcurrentWritersLoseNothing) {
    UserDefaults defaults("test.threads");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&defaults, t] {
            for (int i = 0; i < 50; ++i) {
                defaults.set("k" + std::to_string(t) + "-" + std::to_string(i), i);
                if (i % 10 == 0) (void)defaults.synchronize();
                (void)defaults.integer("k0-0");
            }
        });
    }
    for (auto &t : threads) t.join();
    ASSERT_TRUE(defaults.synchronize());
    EXPECT_EQ(fileContents(defaults.filePath()).size(), 200u);
}

// --- Between real processes ------------------------------------------------------------------

// Helper process: writes to the group suite. With TG_DEFAULTS_SYNC=1 it synchronises; else it
// only sets and exits, relying on the save at exit (a manual clock that is never advanced
// keeps the timed write from happening first).
TEST(UserDefaultsHelperPeerTest, DISABLED_HelperWritesSuite) {
    if (!isHelperProcess()) GTEST_SKIP() << "runs only as a helper process";
    const char *value = std::getenv("TG_DEFAULTS_VALUE");
    ASSERT_NE(value, nullptr);
    bool synchronise = std::getenv("TG_DEFAULTS_SYNC") && std::string(std::getenv("TG_DEFAULTS_SYNC")) == "1";
    static std::optional<ManualClockScope> clock;  // installed until the process exits
    if (!synchronise) clock.emplace();
    auto &suite = UserDefaults::suite(kGroupSuite);
    suite.set("FromHelper", value);
    suite.set("Shared", "helper");
    if (synchronise) {
        ASSERT_TRUE(suite.synchronize());
    } else {
        EXPECT_NE(fileContents(suite.filePath()).string("FromHelper"), value);  // not written yet
    }
}

// Helper process: checks what the parent wrote.
TEST(UserDefaultsHelperPeerTest, DISABLED_HelperReadsSuite) {
    if (!isHelperProcess()) GTEST_SKIP() << "runs only as a helper process";
    auto &suite = UserDefaults::suite(kGroupSuite);
    EXPECT_EQ(suite.string("FromParent"), "hello from parent");
    EXPECT_EQ(suite.integer("Number"), 42);
}

TEST_F(UserDefaultsSuitePeerTest, SuiteWrittenByOneProcessIsReadByAnother) {
    auto &suite = UserDefaults::suite(kGroupSuite);

    suite.set("FromParent", "hello from parent");
    suite.set("Number", 42);
    ASSERT_TRUE(suite.synchronize());
    EXPECT_EQ(waitForExit(spawnHelper("UserDefaultsHelperPeerTest.DISABLED_HelperReadsSuite", {})), 0);

    {
        // The manual clock holds back the timed write, so "Shared" stays a change of this
        // process while the helper writes its own value and synchronises.
        ManualClockScope clock;
        suite.set("Shared", "parent");
        EXPECT_EQ(waitForExit(spawnHelper("UserDefaultsHelperPeerTest.DISABLED_HelperWritesSuite",
                                          {"TG_DEFAULTS_VALUE=synchronised", "TG_DEFAULTS_SYNC=1"})),
                  0);
        EXPECT_EQ(fileContents(suite.filePath()).string("Shared"), "helper");
        ASSERT_TRUE(suite.synchronize());
        EXPECT_EQ(suite.string("FromHelper"), "synchronised");
        EXPECT_EQ(suite.string("Shared"), "parent");
        EXPECT_EQ(suite.string("FromParent"), "hello from parent");
        EXPECT_EQ(fileContents(suite.filePath()).string("Shared"), "parent");
    }

    // Without synchronize the helper's values are saved when it exits; a read here notices
    // the replaced file.
    EXPECT_EQ(waitForExit(spawnHelper("UserDefaultsHelperPeerTest.DISABLED_HelperWritesSuite",
                                      {"TG_DEFAULTS_VALUE=at exit", "TG_DEFAULTS_SYNC=0"})),
              0);
    EXPECT_EQ(suite.string("FromHelper"), "at exit");
    EXPECT_EQ(suite.string("Shared"), "helper");
}

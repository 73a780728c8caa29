// The connection tree and its property list: loading (older names, merged host-preset containers,
// damaged files), saving, reloading, replacing and removing records, bulk stops and the status hub.

#include <fstream>
#include <sys/stat.h>

#include "ConnectionTestSupport.h"
#include "model/QMSConnectionContainer.h"
#include "model/QMSConnections.h"
#include "model/QMSKeychain.h"
#include "model/QMSLog.h"
#include "model/QMSPendingKeychainRemovals.h"
#include "model/QMSSSHConfig.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/security/Keychain.h"

#include "support/FileContents.h"
#include "support/WaitingKeychainStore.h"

using connectiontest::RecordingRunner;
using foundation::Dictionary;
using foundation::Value;
namespace Key = ConnectionConfigKey;

namespace {

using testsupport::readFile;

// Answers true for a folder as well as a file, and false whenever stat fails, so a missing parent
// folder also reads as "not there".
bool fileExists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Builds one entry in the shape the connections file uses: type and config, plus children when
// they are passed. node(100, {}) therefore has no "children" key at all, which differs from an
// entry with an empty children dictionary. A record's name is not part of the entry; it is the key
// under which the parent holds it.
Value node(ConnectionType type, Dictionary config, std::optional<Dictionary> children = std::nullopt) {
    Dictionary n{{"type", Value(static_cast<std::int64_t>(type))}, {"config", Value(std::move(config))}};
    if (children) n.set("children", Value(std::move(*children)));
    return Value(std::move(n));
}

// The port goes in as text, so forward("R-1", 9000) stores "9000", while the hand-written older
// file further down uses an integer. The UUID is what the tests use to find the record again after
// a load.
Dictionary forward(const std::string &uuid, int port) {
    return Dictionary{{Key::UUID, Value(uuid)},
                      {Key::sshServer, Value("127.0.0.1")},
                      {Key::localBindAddress, Value("127.0.0.1")},
                      {Key::localBindPort, Value(std::to_string(port))},
                      {Key::remoteHost, Value("127.0.0.1")},
                      {Key::remotePort, Value("80")}};
}

// A preset with nothing but a UUID and a server. Tests that need a password add it to the returned
// dictionary.
Dictionary host(const std::string &uuid) { return Dictionary{{Key::UUID, Value(uuid)}, {Key::sshServer, Value("h")}}; }

// Each test builds its tree through these helpers and the real connections file path. Calling
// load() again gives a second tree with new record objects read from the same file, which is how
// the tests act out a restart.
class QMSConnectionsTest : public connectiontest::ConnectionTest {
protected:
    // The handler captures this fixture and counts calls, so a test can assert that a bad file did
    // not take the fatal path.
    void SetUp() override {
        ConnectionTest::SetUp();
        QMSConnections::setFatalErrorHandler([this] { ++fatalCalls; });
    }
    // The handler holds a pointer to this fixture and must be taken out before the fixture is
    // destroyed, or a later fatal error would call into a dead object.
    void TearDown() override {
        QMSConnections::setFatalErrorHandler(nullptr);
        ConnectionTest::TearDown();
    }

    // The preferences folder is created first because the file is written into it. An ASSERT in a
    // helper returns from the helper alone: the test goes on with the failure recorded.
    void writeTree(const Dictionary &top) {
        ASSERT_TRUE(foundation::paths::createDirectories(foundation::paths::preferences()).ok());
        ASSERT_TRUE(foundation::writePropertyListFile(QMSConnections::connectionsFilePath(), Value(top)).ok());
    }
    // Uses EXPECT because ASSERT needs a function that returns void. A missing, damaged or partly
    // unreadable file still has to load with true, so tests of those cases go through here too.
    QMSConnections::Pointer load() {
        auto tree = QMSConnections::init();
        EXPECT_TRUE(tree->loadConnections());
        return tree;
    }
    // Adds the local forward "Web" (UUID "R-1") with an SSH and an HTTP proxy password and the
    // extra settings to tree; nullptr (test failed) when it is not added.
    static QMSConnection::Pointer addForwardWithPasswords(QMSConnections &tree, const std::string &ssh,
                                                         const std::string &proxy, const Dictionary &extra = {}) {
        // The container has to exist before the record is added: addRootConnection gives no value
        // when the tree has no container for the record's type.
        tree.addContainerForConnectionType(ConnectionTypeLocalForward);
        Dictionary config = forward("R-1", 9000);
        config.set(Key::sshPassword, Value(ssh));
        config.set(Key::httpProxyPassword, Value(proxy));
        config.merge(extra);
        auto record = QMSConnection::initWithName("Web", ConnectionTypeLocalForward, config);
        EXPECT_TRUE(tree.addRootConnection(record).has_value());
        // Compares pointers, not contents: the tree must hold the very object that was added,
        // since callers go on reading and changing it through the returned pointer.
        return tree.findConnectionWithUUID("R-1") == record ? record : nullptr;
    }
    // Names come in tree order, so comparing the result with a list checks the sorting of the
    // containers as well as their presence. The same goes for childNames below.
    static std::vector<std::string> containerNames(const QMSConnections &tree) {
        std::vector<std::string> names;
        for (const auto &c : tree.rootContainers()) names.push_back(c->name());
        return names;
    }
    static std::vector<std::string> childNames(const QMSConnection::Pointer &container) {
        std::vector<std::string> names;
        for (const auto &c : container->children()) names.push_back(c->name());
        return names;
    }

    // Starts at 0 in each test, because the test framework makes a new fixture object for each
    // one.
    int fatalCalls = 0;
};

// The host container exists in memory only at this point: the tree shows "My Hosts", yet the file
// that the load created holds no entry for it.
TEST_F(QMSConnectionsTest, MissingFileGivesHostContainerAndCreatesEmptyFile) {
    auto tree = load();
    EXPECT_EQ(containerNames(*tree), std::vector<std::string>{"My Hosts"});
    auto stored = foundation::readPropertyListFile(QMSConnections::connectionsFilePath());
    ASSERT_TRUE(stored.ok());
    // The empty file is a list, not a dictionary. A load must go on accepting an empty list, while
    // a list with content counts as damaged, as the damaged-file test shows.
    ASSERT_TRUE(stored->isArray());
    EXPECT_TRUE(stored->asArray()->empty());
    EXPECT_EQ(fatalCalls, 0);
}

TEST_F(QMSConnectionsTest, OlderNamesLoadIntoCurrentNamesAndSortHostsFirst) {
    // The entries are out of order on purpose and cover three kinds of name: the current one, two
    // older ones that must be renamed ("Hostprofile" to "My Hosts", the Chinese one to "SOCKS
    // Proxies") and an unknown one that must keep its name. The last two have no children, so
    // their type cannot come from a child.
    writeTree(Dictionary{
        {"Local Forwards", node(100, {}, Dictionary{{"web", node(1, forward("A-1", 8080))}})},
        {"Hostprofile", node(100, {}, Dictionary{{"box", node(10, host("H-1"))}})},
        {"SOCKS代理（经服务器）", node(100, {})},
        {"Odd folder", node(100, {})},
    });
    auto tree = load();
    EXPECT_EQ(containerNames(*tree), (std::vector<std::string>{"My Hosts", "Local Forwards", "SOCKS Proxies", "Odd folder"}));
    auto roots = tree->rootContainers();
    // Lower ranks come first: 5 for hosts, 10 for local forwards, and 90 for a container whose
    // type is unknown (0), which puts "Odd folder" at the end.
    EXPECT_EQ(QMSConnectionContainerSortRank(*roots[0]), 5);
    EXPECT_EQ(QMSConnectionContainerSortRank(*roots[1]), 10);
    EXPECT_EQ(QMSConnectionTypeForContainer(*roots[3]), 0);
    EXPECT_EQ(QMSConnectionContainerSortRank(*roots[3]), 90);
    ASSERT_NE(tree->findConnectionWithUUID("A-1"), nullptr);
    // The child has to point at the container object in this tree, because status announcements
    // reach the root from the record upwards.
    EXPECT_EQ(tree->findConnectionWithUUID("A-1")->parent(), roots[1]);
    // Loading writes the ssh_config file of every connection (not of host presets).
    EXPECT_TRUE(fileExists(QMSSSHConfigFilePath("A-1")));
    EXPECT_FALSE(fileExists(QMSSSHConfigFilePath("H-1")));
}

TEST_F(QMSConnectionsTest, HostPresetContainersMerge) {
    // One file content and the child names expected in "My Hosts" after the load, in order.
    struct Case {
        const char *name;
        Dictionary top;
        std::vector<std::string> hosts;
    };
    // In the first case "Host Presets" gives U-1 and U-2, then "My Hosts" brings U-2 again and
    // U-3. The second U-2 ("dup") is dropped because its UUID is already there, which leaves a, b,
    // c. The other two cases check that an empty container does not win over a filled one,
    // whichever of them is listed first.
    const std::vector<Case> cases = {
        {"both with children; duplicate UUID dropped",
         Dictionary{{"Host Presets", node(100, {}, Dictionary{{"a", node(10, host("U-1"))}, {"b", node(10, host("U-2"))}})},
                    {"My Hosts", node(100, {}, Dictionary{{"dup", node(10, host("U-2"))}, {"c", node(10, host("U-3"))}})}},
         {"a", "b", "c"}},
        {"empty one first is replaced",
         Dictionary{{"Host Presets", node(100, {})},
                    {"预设主机", node(100, {}, Dictionary{{"x", node(10, host("U-9"))}})}},
         {"x"}},
        {"empty one later is dropped",
         Dictionary{{"Host Presets", node(100, {}, Dictionary{{"x", node(10, host("U-9"))}})}, {"My Hosts", node(100, {})}},
         {"x"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Overwrites the file of the previous case, so each pass loads its own content only.
        writeTree(c.top);
        auto tree = load();
        ASSERT_EQ(tree->rootContainers().size(), 1u);
        auto hosts = tree->getContainerForConnectionType(ConnectionTypeHost);
        ASSERT_NE(hosts, nullptr);
        EXPECT_EQ(hosts->name(), "My Hosts");
        EXPECT_EQ(childNames(hosts), c.hosts);
        // Merging moves children from one container to another. A child whose parent still named
        // the dropped container would be cut off from the tree.
        for (const auto &child : hosts->children()) EXPECT_EQ(child->parent(), hosts);
    }
}

TEST_F(QMSConnectionsTest, SaveLoadRoundTripKeepsSettingsAndMovesSecretsToKeychain) {
    auto tree = load();
    // startOnLaunch is passed as an extra setting so that the last check of this test can find the
    // record through getStartOnLaunchConnections.
    auto record = addForwardWithPasswords(*tree, "s3cret", "proxy-pw", {{Key::startOnLaunch, Value(true)}});
    ASSERT_TRUE(record);
    // This setting belongs to the container and not to a record, so it checks that the config of a
    // container is saved and loaded as well.
    tree->getContainerForConnectionType(ConnectionTypeLocalForward)
        ->setConfigForKey(Key::folderLayoutV1, Value(Dictionary{{"order", Value("Web")}}));
    ASSERT_TRUE(tree->saveConnections());

    // Searches the raw text of the file, so a password is found under whatever key it might have
    // been written.
    const std::string text = readFile(QMSConnections::connectionsFilePath());
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find("proxy-pw"), std::string::npos);
    EXPECT_EQ(QMSKeychain::connectionPasswordForUUID("R-1", "ssh"), "s3cret");
    EXPECT_EQ(QMSKeychain::connectionPasswordForUUID("R-1", "httpProxy"), "proxy-pw");

    auto again = load();
    auto loaded = again->findConnectionWithUUID("R-1");
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->name(), "Web");
    // These two lines belong together: the loaded settings hold no password, yet configForKey
    // answers it, so the value must have come from the keychain.
    EXPECT_FALSE(loaded->connectionConfig().contains(Key::sshPassword));
    EXPECT_EQ(loaded->configForKey(Key::sshPassword).stringValue(), "s3cret");
    EXPECT_EQ(loaded->storedConfigForKey(Key::localBindPort).stringValue(), "9000");
    EXPECT_EQ(again->getContainerForConnectionType(1)->storedConfigForKey(Key::folderLayoutV1),
              Value(Dictionary{{"order", Value("Web")}}));
    // Compares the whole record, so a setting that is lost or changed on the way through the file
    // shows up here even if no line above names it.
    EXPECT_EQ(QMSConnectionAsDictionary(*loaded), QMSConnectionAsDictionary(*record));
    ASSERT_EQ(again->getStartOnLaunchConnections().size(), 1u);
}

// An edit that moves a connection to another server and empties its passwords leaves the old
// keychain items until the edit is written and their removal succeeds; meanwhile, and after a
// removal the keychain refused, the record answers no password, so neither engine sends the old
// server's password to the new one.
TEST_F(QMSConnectionsTest, AnEmptiedPasswordIsNotReadBackWhileItsKeychainItemRemains) {
    auto tree = load();
    auto record = addForwardWithPasswords(*tree, "server-a-password", "proxy-a-password");
    ASSERT_TRUE(record);
    ASSERT_TRUE(tree->saveConnections());
    ASSERT_EQ(record->configForKey(Key::sshPassword).stringValue(), "server-a-password");

    // Starts from a copy of the current settings, so the UUID stays R-1 and the keychain items of
    // the old server still belong to this record. That is what makes reading them back possible at
    // all.
    Dictionary edited = record->connectionConfig();
    edited.set(Key::sshServer, Value("server-b"));
    // The key is set to an empty string and not erased. Both ways of giving up a password have to
    // work; the linked connection in the next test erases the key.
    edited.set(Key::sshPassword, Value(""));
    edited.set(Key::httpProxyPassword, Value(""));
    auto replacement = QMSConnection::initWithName("Web", ConnectionTypeLocalForward, edited);
    // Only deletions fail; reads and writes of the keychain still work. The items therefore stay
    // in place through both rounds of checks below.
    security::Keychain::failAlways(security::Keychain::Operation::Delete, security::errSecInteractionNotAllowed);
    {
        // The object lives just around the update, so the save happens after its scope has ended.
        // The next test keeps it alive across the save instead.
        QMSDeferredStoredItemRemoval removal(tree);
        ASSERT_TRUE(tree->updateConnection(replacement, "Web").has_value());
    }
    // First proves that the old items are still in the keychain. Without that, the empty answers
    // below would also come from a keychain with nothing in it and would show nothing. The answer
    // must be an empty string, in the connection's own settings and in the effective SSH settings
    // alike.
    auto expectNoPassword = [&](const char *when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(QMSKeychain::connectionPasswordForUUID("R-1", "ssh"), "server-a-password");
        EXPECT_EQ(QMSKeychain::connectionPasswordForUUID("R-1", "httpProxy"), "proxy-a-password");
        EXPECT_EQ(replacement->configForKey(Key::sshPassword), Value(""));
        EXPECT_EQ(replacement->effectiveSSHConfigForKey(Key::sshPassword), Value(""));
        EXPECT_EQ(replacement->configForKey(Key::httpProxyPassword), Value(""));
    };
    expectNoPassword("before the edit is written");
    // The save succeeds although the keychain refuses the removal: the file is written, and the
    // removal is left for later.
    EXPECT_TRUE(tree->saveConnections());
    expectNoPassword("after the keychain refused the removal");
    // The faults are set on the Keychain class and not on the tree, so they stay in force until
    // they are cleared.
    security::Keychain::clearFaults();
}

// The removal the keychain refused outlives the process: the file says the passwords were
// emptied, so after a restart (a new tree from the same files) the old items are still never
// read, the load tries the removal again, and a save after the keychain recovered completes it.
// A connection linked to a host preset gives its own password up the same way, and a password
// typed later is stored and read as usual.
TEST_F(QMSConnectionsTest, AGivenUpPasswordWhoseRemovalFailedIsNeverReadAfterARestartAndIsRemovedLater) {
    {
        // The block ends the life of the first tree, its records and its list of pending removals
        // while the keychain still refuses. What the next tree knows has to come from the files.
        auto tree = load();
        auto record = addForwardWithPasswords(*tree, "server-a-password", "proxy-a-password");
        ASSERT_TRUE(record);
        Dictionary linked = forward("L-1", 9001);
        linked.set(Key::sshPassword, Value("own-password"));
        auto linkedRecord = QMSConnection::initWithName("Linked", ConnectionTypeLocalForward, linked);
        ASSERT_TRUE(tree->addRootConnection(linkedRecord).has_value());
        ASSERT_TRUE(tree->saveConnections());

        security::Keychain::failAlways(security::Keychain::Operation::Delete, security::errSecInteractionNotAllowed);
        Dictionary edited = record->connectionConfig();
        edited.set(Key::sshServer, Value("server-b"));
        edited.set(Key::sshPassword, Value(""));
        edited.set(Key::httpProxyPassword, Value(""));
        Dictionary presetLinked = linkedRecord->connectionConfig();
        // Here the key is erased, not emptied. The update has to notice from the old record that a
        // password was there and is now given up.
        presetLinked.erase(Key::sshPassword);
        // No record in the tree has this UUID. The lookup through the preset finds nothing, so the
        // connection's own password would be the one to answer.
        presetLinked.set(Key::hostProfileUUID, Value("HP-gone"));
        QMSDeferredStoredItemRemoval removal(tree);
        ASSERT_TRUE(tree->updateConnection(QMSConnection::initWithName("Web", ConnectionTypeLocalForward, edited), "Web"));
        ASSERT_TRUE(tree->updateConnection(QMSConnection::initWithName("Linked", ConnectionTypeLocalForward, presetLinked),
                                           "Linked"));
        ASSERT_TRUE(tree->saveConnections());
        // The three are the SSH and the proxy password of R-1 and the SSH password of L-1.
        EXPECT_EQ(tree->pendingStoredItemRemovalCount(), 3u) << "the refused removals wait for the next save";
    }
    auto file = foundation::readPropertyListFile(QMSConnections::connectionsFilePath());
    ASSERT_TRUE(file.ok() && file->asDictionary());
    const Dictionary *stored = file->asDictionary();
    // Walks down the nested dictionaries of the file: container, its children, the record by name,
    // its settings. A missing step fails with its own name in the message.
    for (const char *step : {"Local Forwards", "children", "Web", "config"}) {
        stored = stored->dictionary(step);
        ASSERT_NE(stored, nullptr) << step;
    }
    // The file records the fact, not the secret: the password key is gone and a separate mark says
    // it was emptied. This mark is what lets a later load tell "given up" from "kept in the
    // keychain".
    EXPECT_FALSE(stored->contains(Key::sshPassword));
    EXPECT_EQ((*stored)[Key::sshPasswordCleared], Value(true));
    EXPECT_EQ((*stored)[Key::httpProxyPasswordCleared], Value(true));

    auto expectGivenUp = [](const QMSConnections &tree, const char *when) {
        SCOPED_TRACE(when);
        auto web = tree.findConnectionWithUUID("R-1");
        auto linked = tree.findConnectionWithUUID("L-1");
        ASSERT_TRUE(web && linked);
        EXPECT_EQ(web->configForKey(Key::sshPassword), Value(""));
        EXPECT_EQ(web->effectiveSSHConfigForKey(Key::sshPassword), Value(""));
        EXPECT_EQ(web->configForKey(Key::httpProxyPassword), Value(""));
        // The preset it names is gone, so its own settings would answer.
        EXPECT_EQ(linked->effectiveSSHConfigForKey(Key::sshPassword), Value(""));
    };
    auto restarted = load();
    expectGivenUp(*restarted, "after a restart with the keychain still refusing");
    // The old item is still there, so the empty answers just checked are due to the marks in the
    // file and not to a missing item.
    EXPECT_EQ(QMSKeychain::connectionPasswordForUUID("R-1", "ssh"), "server-a-password");
    // The list of the first tree went with it, so this count of 3 was built again by the load.
    EXPECT_EQ(restarted->pendingStoredItemRemovalCount(), 3u) << "the load tried and keeps them";

    security::Keychain::clearFaults();
    // No restart is needed once the keychain works: a plain save goes through the pending removals
    // and brings the count from 3 to 0.
    ASSERT_TRUE(restarted->saveConnections());
    EXPECT_EQ(restarted->pendingStoredItemRemovalCount(), 0u);
    // The first element spells out std::pair so that the type of the list can be deduced; the
    // other two are converted to it.
    for (const auto &[uuid, kind] : {std::pair{"R-1", "ssh"}, {"R-1", "httpProxy"}, {"L-1", "ssh"}})
        EXPECT_FALSE(QMSKeychain::connectionPasswordForUUID(uuid, kind).has_value()) << uuid << "." << kind;
    expectGivenUp(*load(), "after the removal");

    // A new password is stored and read again, and the file no longer marks it emptied.
    auto tree = load();
    // Only the SSH password is typed again. The proxy password stays given up, so the two marks
    // must be kept apart from each other.
    Dictionary retyped = tree->findConnectionWithUUID("R-1")->connectionConfig();
    retyped.set(Key::sshPassword, Value("server-b-password"));
    ASSERT_TRUE(tree->updateConnection(QMSConnection::initWithName("Web", ConnectionTypeLocalForward, retyped), "Web"));
    ASSERT_TRUE(tree->saveConnections());
    auto again = load();
    EXPECT_EQ(again->findConnectionWithUUID("R-1")->configForKey(Key::sshPassword), Value("server-b-password"));
    EXPECT_EQ(again->findConnectionWithUUID("R-1")->configForKey(Key::httpProxyPassword), Value(""));
    Dictionary node = QMSConnectionAsDictionary(*again->findConnectionWithUUID("R-1"));
    // One mark is gone and the other remains. If storing a new SSH password cleared both, the
    // proxy password would no longer count as emptied.
    EXPECT_FALSE(node["config"].asDictionary()->contains(Key::sshPasswordCleared));
    EXPECT_TRUE(node["config"].asDictionary()->contains(Key::httpProxyPasswordCleared));
}

TEST_F(QMSConnectionsTest, FileOfAnOlderVersionLoads) {
    // Written by hand as an older version stored it: passwords in the settings, Chinese container
    // names, a type that is not known, numbers for ports.
    const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>本地转发</key>
  <dict>
    <key>type</key><integer>100</integer>
    <key>config</key><dict/>
    <key>children</key>
    <dict>
      <key>old web</key>
      <dict>
        <key>type</key><integer>1</integer>
        <key>config</key>
        <dict>
          <key>UUID</key><string>OLD-1</string>
          <key>sshServer</key><string>10.0.0.1</string>
          <key>sshPassword</key><string>legacy-pw</string>
          <key>vncPassword</key><string>vnc-pw</string>
          <key>localBindPort</key><integer>8080</integer>
        </dict>
      </dict>
    </dict>
  </dict>
  <key>Mystery</key>
  <dict>
    <key>type</key><integer>100</integer>
    <key>config</key><dict/>
    <key>children</key>
    <dict>
      <key>thing</key>
      <dict><key>type</key><integer>42</integer><key>config</key><dict><key>UUID</key><string>X-1</string></dict></dict>
    </dict>
  </dict>
</dict>
</plist>
)";
    // The text is written as it stands and not through writeTree, so the load meets integers and
    // key names exactly as the older file had them.
    ASSERT_TRUE(foundation::paths::createDirectories(foundation::paths::preferences()).ok());
    // The stream is a temporary that closes at the end of the statement, so the whole text is on
    // disk before the load reads it.
    std::ofstream(QMSConnections::connectionsFilePath()) << xml;
    auto tree = load();
    // The file has no host container, yet "My Hosts" appears and comes first. "Mystery" is not a
    // known name and is kept.
    EXPECT_EQ(containerNames(*tree), (std::vector<std::string>{"My Hosts", "Local Forwards", "Mystery"}));
    auto old = tree->findConnectionWithUUID("OLD-1");
    ASSERT_NE(old, nullptr);
    // The password is in the keychain right after the load, before any save. The file still holds
    // it in plain text until the save below rewrites it.
    EXPECT_EQ(QMSKeychain::connectionPasswordForUUID("OLD-1", "ssh"), "legacy-pw");
    EXPECT_FALSE(old->connectionConfig().contains(Key::vncPassword));
    ASSERT_NE(tree->findConnectionWithUUID("X-1"), nullptr);
    // A type number the program does not know is kept as it is. The record stays in the tree
    // instead of being dropped, so its data is not lost at the next save.
    EXPECT_EQ(tree->findConnectionWithUUID("X-1")->type(), 42);

    ASSERT_TRUE(tree->saveConnections());
    const std::string saved = readFile(QMSConnections::connectionsFilePath());
    EXPECT_EQ(saved.find("legacy-pw"), std::string::npos);
    EXPECT_EQ(saved.find("vnc-pw"), std::string::npos);
}

TEST_F(QMSConnectionsTest, DamagedFileIsKeptAsideAndNotOverwritten) {
    // Two cases lie close to valid input. An empty file counts as damaged although a missing file
    // does not, and a list with one string counts as damaged although the empty list that a first
    // load writes is fine.
    const std::vector<std::pair<const char *, std::string>> damaged = {
        {"truncated XML", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Local Forwards</key><dict><key>ty"},
        {"empty file", ""},
        {"not a property list", "this is not a plist"},
        {"a list with content", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>"},
    };
    for (const auto &[name, bytes] : damaged) {
        SCOPED_TRACE(name);
        const std::string path = QMSConnections::connectionsFilePath();
        ASSERT_TRUE(foundation::paths::createDirectories(foundation::paths::preferences()).ok());
        ::unlink((path + ".corrupt").c_str());
        // Binary mode and truncation make the file hold exactly these bytes, which the comparison
        // with the kept copy depends on. The copy of the previous case was deleted just before, so
        // each case has to make its own.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

        // A damaged file does not fail the load: the user gets a usable tree with the host
        // container, and the old bytes are put aside at once.
        auto tree = load();
        EXPECT_EQ(containerNames(*tree), std::vector<std::string>{"My Hosts"});
        ASSERT_TRUE(fileExists(path + ".corrupt"));
        EXPECT_EQ(readFile(path + ".corrupt"), bytes);
        // The first save after the damage writes a new connections file. It must leave the kept
        // copy alone, since that is now the only place with the old content.
        ASSERT_TRUE(tree->saveConnections());
        EXPECT_EQ(readFile(path + ".corrupt"), bytes);
        EXPECT_EQ(fatalCalls, 0);
    }
}

// Entries of the wrong type load as blank records; the first save that changes the file keeps
// it as it was, and the log says which entries could not be read and where the file went.
TEST_F(QMSConnectionsTest, EntriesOfTheWrongTypeAreKeptBeforeTheFirstChangingSave) {
    // Three of the four entries cannot be read: a container that is a string, a record that is a
    // number, and a record whose config is a string. "fine" sits beside the last two and must load
    // normally, so one bad entry does not spoil its container.
    writeTree(Dictionary{
        {"Local Forwards", Value("garbage")},
        {"Remote Forwards",
         node(ConnectionTypeContainer, {},
              Dictionary{{"fine", node(ConnectionTypeRemoteForward, forward("R-1", 9001))},
                         {"a number", Value(std::int64_t(5))},
                         {"bad config", Value(Dictionary{{"type", Value(std::int64_t(2))}, {"config", Value("x")}})}})},
    });
    const std::string path = QMSConnections::connectionsFilePath();
    // Taken before the load, so the later comparisons are with the bytes as they were first
    // written.
    const std::string original = readFile(path);

    auto tree = load();
    ASSERT_NE(tree->findConnectionWithUUID("R-1"), nullptr);
    // This differs from a file that cannot be read at all, which is put aside during the load.
    // Here the file is left alone until a save is about to change it.
    EXPECT_FALSE(fileExists(path + ".corrupt")) << "nothing is kept before a save";
    EXPECT_EQ(readFile(path), original);

    // The copy has to be made before the new file replaces the old one. Blank records take the
    // place of the bad entries, so the original values exist nowhere else afterwards.
    ASSERT_TRUE(tree->saveConnections());
    EXPECT_EQ(readFile(path + ".corrupt"), original);
    EXPECT_NE(readFile(path), original);
    auto saved = foundation::readPropertyListFile(path);
    ASSERT_TRUE(saved.ok());
    EXPECT_TRUE(saved->asDictionary()->contains("Remote Forwards"));

    // Once kept, later saves and loads of the now readable file keep nothing more.
    ASSERT_TRUE(tree->saveConnections());
    auto again = load();
    ASSERT_TRUE(again->saveConnections());
    EXPECT_FALSE(fileExists(path + ".corrupt-2"));
    EXPECT_EQ(readFile(path + ".corrupt"), original);

    // The two messages are looked for separately, since the list of bad entries and the place of
    // the copy need not be in one log entry.
    bool listed = false, kept = false;
    for (const auto &e : QMSRecentLogEntries()) {
        const std::string message = e.string("message");
        // The count of 3 matches the three bad entries above. An entry inside a container is given
        // by its path, as in "Remote Forwards" > "a number"; a bad container is given by its name
        // alone.
        if (message.find("3 unreadable entries") != std::string::npos &&
            message.find(R"("Local Forwards", "Remote Forwards" > "a number", "Remote Forwards" > "bad config")") !=
                std::string::npos)
            listed = true;
        if (message.find(R"(kept as "net.quillmoor.connections.plist.corrupt" in the preferences folder)") !=
            std::string::npos)
            kept = true;
    }
    EXPECT_TRUE(listed);
    EXPECT_TRUE(kept);
}

// In the file, children are a dictionary keyed by name, so two records called "Same" would
// overwrite each other. The tree itself accepts equal names, which means the save has to make them
// different.
TEST_F(QMSConnectionsTest, CollidingNamesAreNotLostAtSave) {
    auto tree = load();
    tree->addContainerForConnectionType(ConnectionTypeLocalForward);
    ASSERT_TRUE(tree->addRootConnection(QMSConnection::initWithName("Same", 1, forward("C-1", 9001))));
    ASSERT_TRUE(tree->addRootConnection(QMSConnection::initWithName("Same", 1, forward("C-2", 9002))));
    // This name is the obvious choice for renaming the second "Same", and it is already taken. The
    // renaming must skip it and go on to "Same (3)", or one of the three records would be lost.
    ASSERT_TRUE(tree->addRootConnection(QMSConnection::initWithName("Same (2)", 1, forward("C-3", 9003))));
    ASSERT_TRUE(tree->saveConnections());

    auto again = load();
    auto container = again->getContainerForConnectionType(1);
    ASSERT_EQ(container->children().size(), 3u);
    for (const char *uuid : {"C-1", "C-2", "C-3"}) EXPECT_NE(again->findConnectionWithUUID(uuid), nullptr) << uuid;
    EXPECT_EQ(childNames(container), (std::vector<std::string>{"Same", "Same (2)", "Same (3)"}));
}

// The list is already sorted without regard to case, which the function relies on.
TEST_F(QMSConnectionsTest, IndexForInsertingSortsCaseInsensitivelyEqualNamesFirst) {
    std::vector<QMSConnection::Pointer> list = {QMSConnection::initWithName("alpha", 1),
                                                QMSConnection::initWithName("Beta", 1),
                                                QMSConnection::initWithName("delta", 1)};
    // "ALPHA" equals "alpha" when case is ignored and goes in front of it, at 0. "charlie" belongs
    // between "Beta" and "delta", at 2. "zulu" gives 3, the size of the list, which means adding
    // at the end.
    EXPECT_EQ(QMSConnectionIndexForInserting(*QMSConnection::initWithName("ALPHA", 1), list), 0u);
    EXPECT_EQ(QMSConnectionIndexForInserting(*QMSConnection::initWithName("charlie", 1), list), 2u);
    EXPECT_EQ(QMSConnectionIndexForInserting(*QMSConnection::initWithName("zulu", 1), list), 3u);
}

TEST_F(QMSConnectionsTest, LegacyNamesAndManagedContainers) {
    // The result is the type number of the children the container is meant for, and 0 when the
    // name is not known. A missing name is accepted and also gives 0.
    EXPECT_EQ(QMSConnectionContainerChildTypeFromLegacyName("Préréglages de l'hôte"), 10);
    EXPECT_EQ(QMSConnectionContainerChildTypeFromLegacyName("托管 SOCKS 代理"), 9);
    EXPECT_EQ(QMSConnectionContainerChildTypeFromLegacyName("Managed Local Forward"), 7);
    EXPECT_EQ(QMSConnectionContainerChildTypeFromLegacyName("Something"), 0);
    EXPECT_EQ(QMSConnectionContainerChildTypeFromLegacyName(std::nullopt), 0);
    // A null container is allowed and counts as not managed, so callers need no check of their
    // own.
    EXPECT_FALSE(QMSConnectionIsManagedContainer(nullptr));
    // Recognised from the name alone, in English or Chinese: these containers have no children,
    // and "Managed stuff" is not the full name of a known container.
    EXPECT_TRUE(QMSConnectionIsManagedContainer(QMSConnection::initWithName("Managed stuff", 100).get()));
    EXPECT_TRUE(QMSConnectionIsManagedContainer(QMSConnection::initWithName("托管", 100).get()));
    auto managedEmpty = QMSConnection::initWithName("Managed things", 100);
    // The child type is unknown here too, but a managed container ranks 190 where the unmanaged
    // "Odd folder" ranks 90, so it sorts after it.
    EXPECT_EQ(QMSConnectionContainerSortRank(*managedEmpty), 190);
}

TEST_F(QMSConnectionsTest, ReloadRefusedWhileARunnerRuns) {
    std::vector<std::shared_ptr<RecordingRunner>> runners;
    // Set before the load so that the records read from the file get recording runners, which note
    // the calls made to them and start no process.
    QMSConnectionRunner::setFactory([&](const auto &) {
        runners.push_back(std::make_shared<RecordingRunner>());
        return runners.back();
    });
    writeTree(Dictionary{{"Local Forwards", node(100, {}, Dictionary{{"web", node(1, forward("L-1", 8081))}})}});
    auto tree = load();
    auto record = tree->findConnectionWithUUID("L-1");
    auto runner = std::dynamic_pointer_cast<RecordingRunner>(record->connectionProcess());
    ASSERT_NE(runner, nullptr);
    // The tree has to ask the runner itself: the status of the record was not changed and is still
    // idle.
    runner->running = true;
    // A refused reload must leave the tree as it was, so the same record object is still found.
    // Replacing it would cut the running process off from its record.
    EXPECT_FALSE(tree->reloadConnections());
    EXPECT_EQ(tree->findConnectionWithUUID("L-1"), record);

    // With the runner stopped the reload goes through, and the observer has been told by the time
    // the call returns.
    runner->running = false;
    bool told = false;
    tree->addConfigUpdatedObserver([&] { told = true; });
    EXPECT_TRUE(tree->reloadConnections());
    EXPECT_TRUE(told);
    ASSERT_NE(tree->findConnectionWithUUID("L-1"), nullptr);
    // A successful reload builds new objects for the same UUIDs. Code that kept a pointer to a
    // record has to look it up again afterwards.
    EXPECT_NE(tree->findConnectionWithUUID("L-1"), record);
}

TEST_F(QMSConnectionsTest, StatusUpdatesAnnounceThroughTheRoot) {
    writeTree(Dictionary{{"Local Forwards", node(100, {}, Dictionary{{"web", node(1, forward("S-1", 8082))}})}});
    auto tree = load();
    auto record = tree->findConnectionWithUUID("S-1");
    std::vector<ConnectionStatus> applied;
    // The observer plays the part of the user interface: it asks the root which record has news,
    // takes one update off its queue and applies it. An ASSERT in here leaves the lambda and not
    // the test.
    tree->addStatusHasUpdateObserver([&] {
        auto connection = tree->getHasStatusUpdateConnection();
        ASSERT_EQ(connection, record);
        auto update = connection->dequeueStatusUpdate();
        ASSERT_TRUE(update.has_value());
        connection->setStatusWithUpdate(*update);
        applied.push_back(connection->status());
    });
    // Each call announces at once, so the first update is taken and applied before the second is
    // queued.
    record->queueStatusUpdate(ConnectionStatusConnecting);
    record->queueStatusUpdate(ConnectionStatusConnected, "up");
    // 2 is connecting and 4 is connected: one announcement for each update, in the order they were
    // queued.
    EXPECT_EQ(applied, (std::vector<ConnectionStatus>{2, 4}));
    // Taking the updates empties the list but does not lower this flag. Whether work is left is
    // told by the list, or by getHasStatusUpdateConnection answering null.
    EXPECT_TRUE(tree->statusHasUpdate());
    EXPECT_TRUE(tree->statusUpdates().empty());
    EXPECT_EQ(tree->getHasStatusUpdateConnection(), nullptr);
}

TEST_F(QMSConnectionsTest, ReplacingKeepsUUIDStatusAndQueuedUpdates) {
    writeTree(Dictionary{{"Local Forwards", node(100, {}, Dictionary{{"web", node(1, forward("P-1", 8083))}})}});
    auto tree = load();
    auto old = tree->findConnectionWithUUID("P-1");
    old->setStatus(ConnectionStatusConnected);
    old->queueStatusUpdate(ConnectionStatusError, "later");  // nobody applies it: stays queued
    ASSERT_EQ(tree->statusUpdates().size(), 1u);

    // The new record brings a UUID of its own to show that it is not used: the record to replace
    // is found by its old name "web", and the replacement takes over P-1. Otherwise the keychain
    // items and the ssh_config file, which go by UUID, would lose their connection.
    Dictionary edited = forward("ignored", 8084);
    auto replacement = QMSConnection::initWithName("web renamed", 1, edited);
    auto indexes = tree->updateConnection(replacement, "web");
    ASSERT_TRUE(indexes.has_value());
    EXPECT_EQ(replacement->storedConfigForKey(Key::UUID).stringValue(), "P-1");
    EXPECT_EQ(replacement->status(), ConnectionStatusConnected);
    EXPECT_EQ(replacement->connectionStatus(), old->connectionStatus());
    // The runner is handed on, not made anew, so a connection that is up can still be stopped
    // through the new record.
    EXPECT_EQ(replacement->connectionProcess(), old->connectionProcess());
    // The update stamps the new record with a revision time, stored as a real number; the settings
    // passed in had none.
    EXPECT_TRUE(replacement->storedConfigForKey(Key::revisionTime).isReal());
    // The waiting update moves with the record: the list now names the replacement. An entry for
    // the old object would announce a record that is no longer in the tree.
    EXPECT_EQ(tree->statusUpdates(), std::vector<QMSConnection::Pointer>{replacement});
    EXPECT_EQ(tree->findConnectionWithUUID("P-1"), replacement);

    // The next announcement concerns the new record only.
    std::vector<QMSConnection::Pointer> announced;
    tree->addStatusHasUpdateObserver([&] { announced.push_back(tree->statusUpdates().back()); });
    // The old record is detached by now, so its update reaches nobody. Just one of these two calls
    // may be announced.
    old->queueStatusUpdate(ConnectionStatusIdle);
    replacement->queueStatusUpdate(ConnectionStatusIdle);
    EXPECT_EQ(announced, std::vector<QMSConnection::Pointer>{replacement});
}

TEST_F(QMSConnectionsTest, RemovingStopsActiveRecordsAndDeletesWhatIsStored) {
    std::vector<std::shared_ptr<RecordingRunner>> runners;
    QMSConnectionRunner::setFactory([&](const auto &) {
        runners.push_back(std::make_shared<RecordingRunner>());
        return runners.back();
    });
    auto tree = load();
    tree->addContainerForConnectionType(ConnectionTypeLocalForward);
    Dictionary a = forward("D-1", 8085);
    a.set(Key::sshPassword, Value("pw"));
    auto active = QMSConnection::initWithName("active", 1, a);
    auto idle = QMSConnection::initWithName("idle", 1, forward("D-2", 8086));
    tree->addRootConnection(active);
    tree->addRootConnection(idle);
    // Adding a record is enough to write its ssh_config file and store its password; no save has
    // happened yet. These checks also make sure that there is something for the removal to delete.
    ASSERT_TRUE(fileExists(QMSSSHConfigFilePath("D-1")));
    ASSERT_EQ(QMSKeychain::connectionPasswordForUUID("D-1", "ssh"), "pw");

    active->setStatus(ConnectionStatusConnected);
    // Fetched before the removal, so the recorded calls can still be read afterwards.
    auto activeRunner = std::dynamic_pointer_cast<RecordingRunner>(active->connectionProcess());
    // The result is the index the record had in its container. Both removals give 0, because
    // "idle" moves up once "active" is gone.
    EXPECT_EQ(tree->removeConnection(active), std::optional<std::size_t>(0));
    EXPECT_EQ(activeRunner->calls, (std::vector<std::string>{"stop", "resume"}));
    // No deferring object is in scope here, so the keychain item and the file go with the removal
    // itself and do not wait for a save.
    EXPECT_FALSE(QMSKeychain::connectionPasswordForUUID("D-1", "ssh").has_value());
    EXPECT_FALSE(fileExists(QMSSSHConfigFilePath("D-1")));

    auto idleRunner = std::dynamic_pointer_cast<RecordingRunner>(idle->connectionProcess());
    EXPECT_EQ(tree->removeConnection(idle), std::optional<std::size_t>(0));
    // A record that is neither active nor running is removed without a call to its runner.
    EXPECT_TRUE(idleRunner->calls.empty());
    EXPECT_TRUE(tree->getContainerForConnectionType(1)->children().empty());
}

TEST_F(QMSConnectionsTest, BulkStops) {
    std::vector<std::shared_ptr<RecordingRunner>> runners;
    QMSConnectionRunner::setFactory([&](const auto &) {
        runners.push_back(std::make_shared<RecordingRunner>());
        return runners.back();
    });
    writeTree(Dictionary{{"Local Forwards", node(100, {}, Dictionary{{"a", node(1, forward("B-1", 8087))},
                                                                    {"b", node(1, forward("B-2", 8088))},
                                                                    {"c", node(1, forward("B-3", 8089))}})}});
    auto tree = load();
    auto a = tree->findConnectionWithUUID("B-1");
    auto b = tree->findConnectionWithUUID("B-2");
    auto c = tree->findConnectionWithUUID("B-3");
    auto runnerOf = [](const QMSConnection::Pointer &r) {
        return std::dynamic_pointer_cast<RecordingRunner>(r->connectionProcess());
    };
    // The three records differ on purpose: a is connected by status, b is idle but its runner
    // runs, and c is neither. Each kind of bulk stop picks a different set of them.
    a->setStatus(ConnectionStatusConnected);
    runnerOf(b)->running = true;  // idle status but a runner still running

    tree->stopActiveConnections();
    // This stop goes by status: a is stopped with waiting and remembered in stoppedConnections,
    // while b is passed over although its runner runs.
    EXPECT_EQ(tree->stoppedConnections(), std::vector<QMSConnection::Pointer>{a});
    EXPECT_EQ(runnerOf(a)->calls, (std::vector<std::string>{"stop-wait", "resume"}));
    EXPECT_TRUE(runnerOf(b)->calls.empty());

    // Clears the recorded calls so that the next stop is judged by its own calls alone.
    for (auto &r : {a, b, c}) runnerOf(r)->calls.clear();
    // This one goes by the runner: b is stopped with waiting. The runner of a was not marked as
    // running in this test, so it gets no call.
    tree->stopConnectionsForReplacement();
    EXPECT_TRUE(runnerOf(a)->calls.empty());
    EXPECT_EQ(runnerOf(b)->calls, (std::vector<std::string>{"stop-wait", "resume"}));

    for (auto &r : {a, b, c}) runnerOf(r)->calls.clear();
    // The fast stop covers both a and b and uses "stop" without waiting. For c there is nothing to
    // stop, but its reconnecting flag must be cleared, or it could come back after the stop.
    c->setReconnecting(true);
    tree->fastStopActiveConnections();
    EXPECT_EQ(runnerOf(a)->calls, (std::vector<std::string>{"stop", "resume"}));
    EXPECT_EQ(runnerOf(b)->calls, (std::vector<std::string>{"stop", "resume"}));
    EXPECT_TRUE(runnerOf(c)->calls.empty());
    EXPECT_FALSE(c->isReconnecting());
}

TEST_F(QMSConnectionsTest, RemoveSavedSSHAuthentication) {
    auto tree = load();
    tree->addContainerForConnectionType(ConnectionTypeLocalForward);
    Dictionary presetConfig = host("HP-1");
    presetConfig.set(Key::sshPassword, Value("host-pw"));
    presetConfig.set(Key::hostLastTestResult, Value("ok"));
    auto preset = QMSConnection::initWithName("server", ConnectionTypeHost, presetConfig);
    Dictionary fwd = forward("F-1", 8090);
    fwd.set(Key::sshPassword, Value("fwd-pw"));
    fwd.set(Key::useCustomIdentity, Value(true));
    fwd.set(Key::sshIdentityFile, Value("/home/me/.ssh/id"));
    auto record = QMSConnection::initWithName("fwd", 1, fwd);
    tree->addRootConnection(preset);
    tree->addRootConnection(record);
    // This password belongs to the running program and not to the settings, so it has to be
    // removed, and on failure restored, separately from the stored one.
    record->setRuntimeSSHPassword("typed");
    ASSERT_TRUE(fileExists(QMSSSHConfigFilePath("F-1")));

    // A save that fails (the file's place is taken by a folder) restores everything.
    const std::string path = QMSConnections::connectionsFilePath();
    ::unlink(path.c_str());
    // Makes a folder where the file should be and a second one inside it. Since it is not empty,
    // it cannot simply be replaced, and the save has to fail.
    ASSERT_TRUE(foundation::paths::createDirectories(path + "/blocker").ok());
    // After a failed save the file may still describe the old state, so the records, the typed
    // password and the keychain item all have to be there as before. A removal that went only
    // halfway would leave a connection without its login.
    EXPECT_FALSE(tree->removeSavedSSHAuthentication());
    EXPECT_EQ(record->storedConfigForKey(Key::sshPassword).stringValue(), "fwd-pw");
    EXPECT_EQ(record->runtimeSSHPassword(), "typed");
    EXPECT_EQ(QMSKeychain::connectionPasswordForUUID("F-1", "ssh"), "fwd-pw");

    // rmdir takes empty folders only, so the inner one goes first. After that the path is free and
    // the same call can succeed.
    ASSERT_EQ(::rmdir((path + "/blocker").c_str()), 0);
    ASSERT_EQ(::rmdir(path.c_str()), 0);
    // This time everything tied to the SSH login goes: the stored and the typed password, the
    // identity file with its switch, both keychain items, the ssh_config file of the forward and
    // the last test result of the preset.
    EXPECT_TRUE(tree->removeSavedSSHAuthentication());
    EXPECT_FALSE(record->connectionConfig().contains(Key::sshPassword));
    EXPECT_FALSE(record->connectionConfig().contains(Key::sshIdentityFile));
    EXPECT_FALSE(record->storedConfigForKey(Key::useCustomIdentity).boolValue());
    EXPECT_FALSE(record->runtimeSSHPassword().has_value());
    EXPECT_FALSE(preset->connectionConfig().contains(Key::hostLastTestResult));
    EXPECT_FALSE(QMSKeychain::connectionPasswordForUUID("F-1", "ssh").has_value());
    EXPECT_FALSE(QMSKeychain::connectionPasswordForUUID("HP-1", "ssh").has_value());
    EXPECT_FALSE(fileExists(QMSSSHConfigFilePath("F-1")));
}

// The items of a deleted connection and host preset that the keychain refused to delete are
// remembered by the file beside the connections file, not by the process: a restart with the
// keychain still refusing keeps them listed, a restart with it healthy removes them (the older
// name-based ones too, so a new connection of the same name reads no password) and empties the
// list, except the item of a UUID a record holds again after a restore.
TEST_F(QMSConnectionsTest, KeychainItemsOfADeletedConnectionThatTheKeychainKeptAreRemovedAfterARestart) {
    using Item = QMSPendingKeychainRemovals::Item;
    {
        auto tree = load();
        auto record = addForwardWithPasswords(*tree, "server-a-password", "proxy-a-password");
        ASSERT_TRUE(record);
        Dictionary presetConfig = host("HP-1");
        presetConfig.set(Key::sshPassword, Value("preset-password"));
        auto preset = QMSConnection::initWithName("server", ConnectionTypeHost, presetConfig);
        ASSERT_TRUE(tree->addRootConnection(preset).has_value());
        // This item is stored by name and type, without a UUID. A later connection also called
        // "Web" could therefore pick it up, which the end of this test checks.
        ASSERT_TRUE(QMSKeychain::addKeyChainItem("Web", "me", std::string("legacy-password"), ConnectionTypeLocalForward));
        ASSERT_TRUE(tree->saveConnections());

        security::Keychain::failAlways(security::Keychain::Operation::Delete, security::errSecInteractionNotAllowed);
        QMSDeferredStoredItemRemoval removal(tree);
        tree->removeConnection(record);
        tree->removeConnection(preset);
        ASSERT_TRUE(tree->saveConnections());
        // Emptied passwords stay counted in the tree because their record is still there to carry
        // the mark. Here the records are gone, so the separate file takes over and the tree counts
        // 0.
        EXPECT_EQ(tree->pendingStoredItemRemovalCount(), 0u) << "the list beside the file holds them instead";
    }
    // One item for each secret left behind: two by the UUID of the forward, one by its name and
    // type, and one by the UUID of the preset.
    const std::vector<Item> expected = {
        QMSPendingKeychainRemovals::connectionSecret("R-1", "ssh"),
        QMSPendingKeychainRemovals::connectionSecret("R-1", "httpProxy"),
        QMSPendingKeychainRemovals::legacySecret("Web", ConnectionTypeLocalForward),
        QMSPendingKeychainRemovals::connectionSecret("HP-1", "ssh"),
    };
    // Checks that each expected item is on the list and does not mind others. It also reads two of
    // the secrets from the keychain, to prove that the removal really was refused.
    auto expectRemembered = [&](const char *when) {
        SCOPED_TRACE(when);
        const std::vector<Item> remembered = QMSPendingKeychainRemovals::remembered();
        for (const Item &item : expected)
            EXPECT_NE(std::find(remembered.begin(), remembered.end(), item), remembered.end())
                << item.uuid << item.kind << item.legacyName;
        EXPECT_EQ(QMSKeychain::connectionPasswordForUUID("R-1", "ssh"), "server-a-password");
        EXPECT_EQ(QMSKeychain::getPassword("Web", ConnectionTypeLocalForward), "legacy-password");
    };
    expectRemembered("after the refused removal");
    const std::string listed = readFile(QMSPendingKeychainRemovals::filePath());
    // All four secrets of this test contain the word "password", so this one search covers them
    // together.
    EXPECT_EQ(listed.find("password"), std::string::npos) << "no secret is written:\n" << listed;

    // The load tries the removals, is refused again and must keep the list for the next time.
    EXPECT_EQ(load()->pendingStoredItemRemovalCount(), 0u);
    expectRemembered("after a restart with the keychain still refusing");

    // A restore brings the host preset back: its item is its password again.
    {
        auto file = foundation::readPropertyListFile(QMSConnections::connectionsFilePath());
        ASSERT_TRUE(file.ok() && file->asDictionary());
        Dictionary top = *file->asDictionary();
        // Only the host container is replaced; the rest of the file stays. The preset comes back
        // without a password in its settings, so the one read later can come only from the
        // keychain.
        top.set("My Hosts", node(ConnectionTypeContainer, {}, Dictionary{{"server", node(ConnectionTypeHost, host("HP-1"))}}));
        writeTree(top);
    }
    // The faults must be cleared before the load, because it is the load that carries out the
    // remembered removals.
    security::Keychain::clearFaults();
    auto restarted = load();
    // The list ends up empty for two reasons: three items were deleted, and that of HP-1 was
    // struck off without deleting it because a record with that UUID is back. With nothing left to
    // remember, the file itself goes too.
    EXPECT_TRUE(QMSPendingKeychainRemovals::remembered().empty());
    EXPECT_FALSE(fileExists(QMSPendingKeychainRemovals::filePath()));
    for (const char *kind : {"ssh", "httpProxy"})
        EXPECT_FALSE(QMSKeychain::connectionPasswordForUUID("R-1", kind).has_value()) << kind;
    EXPECT_FALSE(QMSKeychain::keyChainItemExists("Web", ConnectionTypeLocalForward));
    EXPECT_EQ(restarted->findConnectionWithUUID("HP-1")->configForKey(Key::sshPassword), Value("preset-password"));

    // Same name, new UUID and no password. An empty answer shows that the older name-based item is
    // really gone and is not picked up by its name.
    auto again = QMSConnection::initWithName("Web", ConnectionTypeLocalForward, forward("R-2", 9002));
    ASSERT_TRUE(restarted->addRootConnection(again).has_value());
    EXPECT_EQ(again->configForKey(Key::sshPassword), Value(""));
}

// Removing the saved SSH authentication while the keychain refuses to delete: the records do not
// read the kept items back, neither now nor after a restart, and a restart with the keychain
// healthy removes them.
TEST_F(QMSConnectionsTest, SavedSSHAuthenticationTheKeychainKeptIsNeverReadAndIsRemovedAfterARestart) {
    {
        auto tree = load();
        Dictionary presetConfig = host("HP-1");
        presetConfig.set(Key::sshPassword, Value("host-pw"));
        ASSERT_TRUE(tree->addRootConnection(QMSConnection::initWithName("server", ConnectionTypeHost, presetConfig)));
        auto record = addForwardWithPasswords(*tree, "fwd-pw", "proxy-pw");
        ASSERT_TRUE(record);
        ASSERT_TRUE(tree->saveConnections());

        security::Keychain::failAlways(security::Keychain::Operation::Delete, security::errSecInteractionNotAllowed);
        // False here does not mean that everything was restored, as it does after a failed save.
        // The records have given up their passwords, and only the keychain items are still waiting
        // to be removed.
        EXPECT_FALSE(tree->removeSavedSSHAuthentication());
        EXPECT_EQ(record->configForKey(Key::sshPassword), Value(""));
        EXPECT_EQ(tree->findConnectionWithUUID("HP-1")->configForKey(Key::sshPassword), Value(""));
        EXPECT_EQ(record->configForKey(Key::httpProxyPassword), Value("proxy-pw")) << "only SSH authentication goes";
        // The two are the SSH items of R-1 and HP-1. The proxy password is not part of the SSH
        // login and is not on the list.
        EXPECT_EQ(tree->pendingStoredItemRemovalCount(), 2u);
    }
    auto expectNotRead = [](const QMSConnections &tree, const char *when) {
        SCOPED_TRACE(when);
        for (const char *uuid : {"R-1", "HP-1"}) {
            auto record = tree.findConnectionWithUUID(uuid);
            ASSERT_TRUE(record) << uuid;
            EXPECT_EQ(record->configForKey(Key::sshPassword), Value("")) << uuid;
        }
    };
    expectNotRead(*load(), "after a restart with the keychain still refusing");
    // Shows that the item still exists, so the empty answers above are a decision of the record
    // and not the result of a removal.
    EXPECT_EQ(QMSKeychain::connectionPasswordForUUID("R-1", "ssh"), "fwd-pw");

    security::Keychain::clearFaults();
    // The load alone completes the removal once the keychain works; no save is needed in between.
    auto restarted = load();
    expectNotRead(*restarted, "after a restart with the keychain healthy");
    EXPECT_EQ(restarted->pendingStoredItemRemovalCount(), 0u);
    EXPECT_FALSE(QMSKeychain::connectionPasswordForUUID("R-1", "ssh").has_value());
    EXPECT_FALSE(QMSKeychain::connectionPasswordForUUID("HP-1", "ssh").has_value());
    EXPECT_EQ(QMSKeychain::connectionPasswordForUUID("R-1", "httpProxy"), "proxy-pw");
}

TEST_F(QMSConnectionsTest, AddWithoutContainerAndLookups) {
    auto tree = load();
    // Type 2 has no container yet. The tree does not create one by itself but answers no value; a
    // null record is refused in the same way.
    EXPECT_FALSE(tree->addRootConnection(QMSConnection::initWithName("x", 2, forward("N-1", 1))).has_value());
    EXPECT_FALSE(tree->addRootConnection(nullptr).has_value());
    // Added in the opposite order to the one expected below: containers are put in their place by
    // rank, not at the end.
    tree->addContainerForConnectionType(ConnectionTypeRemoteForward);
    tree->addContainerForConnectionType(ConnectionTypeLocalForward);
    EXPECT_EQ(containerNames(*tree), (std::vector<std::string>{"My Hosts", "Local Forwards", "Remote Forwards"}));
    auto r = QMSConnection::initWithName("x", 2, forward("N-1", 1));
    ASSERT_TRUE(tree->addRootConnection(r).has_value());
    // Names have to be unique only within one type, so "x" is taken for type 2 and free for type
    // 1. Type 3 has no container at all, and there the answer is false as well.
    EXPECT_TRUE(tree->checkDuplicateName("x", 2));
    EXPECT_FALSE(tree->checkDuplicateName("x", 1));
    EXPECT_FALSE(tree->checkDuplicateName("x", 3));
    EXPECT_EQ(tree->getConnectionByName("x", 2), r);
    EXPECT_TRUE(tree->hasUnManagedConnections());
    EXPECT_FALSE(tree->hasManagedConnections());
    r->setStatus(ConnectionStatusConnecting);
    EXPECT_TRUE(tree->hasActiveConnections());
    // Status values are single bits and can be combined: connecting (2) and connected (4) make 6,
    // which matches a record in either state.
    EXPECT_EQ(tree->findConnectionsWithStatus(ConnectionStatusConnecting | ConnectionStatusConnected),
              std::vector<QMSConnection::Pointer>{r});
}

}  // namespace

TEST_F(QMSConnectionsTest, StatusUpdatedTellsEveryObserverOnEverySetWhileItsTokenLives) {
    auto tree = QMSConnections::init();
    int first = 0, second = 0;
    // The observer is told for as long as the returned token lives, so dropping the result at once
    // would end it.
    auto firstToken = tree->observeStatusUpdated([&] { ++first; });
    auto secondToken = tree->observeStatusUpdated([&] { ++second; });
    tree->setStatusUpdated(true);
    tree->setStatusUpdated(true);  // unchanged: told again
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 2);
    // Dropping the first token ends that observer alone: the next set leaves first at 2 and raises
    // second to 3.
    firstToken.reset();
    tree->setStatusUpdated(false);
    EXPECT_TRUE(!tree->statusUpdated());
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 3);
    // A token may outlive its root.
    tree.reset();
    secondToken.reset();
}

// A new password the keychain does not store (server A's password in the keychain, the record
// edited to server B with a new password): the record answers the typed password for the rest
// of the run and never A's older item, the file marks the password cleared, so after a restart
// no item is read for it at all, and A's item goes once the keychain takes changes again. Where
// A's password lies decides which write fails: in the record's own item (an update), or only in
// the item of the older name-based scheme (an addition).
TEST_F(QMSConnectionsTest, AReplacedPasswordTheKeychainRefusesIsNeverAnsweredByTheOlderItem) {
    // Says where the old password lies (legacyItem for the name-based item) and which keychain
    // operations are refused once it is stored.
    struct Case {
        const char *name;
        bool legacyItem;
        std::vector<security::Keychain::Operation> refused;
    };
    const Case cases[] = {
        {"own item, updates and additions refused", false,
         {security::Keychain::Operation::Update, security::Keychain::Operation::Add}},
        {"older name-based item, additions refused", true, {security::Keychain::Operation::Add}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty keychain and no connections file, so an item left over
        // from the previous case cannot answer for this one.
        security::Keychain::setBackend(std::make_shared<security::MemoryKeychainStore>());
        ::unlink(QMSConnections::connectionsFilePath().c_str());
        {
            auto tree = load();
            tree->addContainerForConnectionType(ConnectionTypeLocalForward);
            Dictionary config = forward("R-1", 9000);
            if (!c.legacyItem) config.set(Key::sshPassword, Value("server-a-password"));
            auto record = QMSConnection::initWithName("Web", ConnectionTypeLocalForward, config);
            ASSERT_TRUE(tree->addRootConnection(record).has_value());
            if (c.legacyItem) {
                ASSERT_TRUE(QMSKeychain::addKeyChainItem("Web", "me", std::string("server-a-password"), ConnectionTypeLocalForward));
            }
            ASSERT_TRUE(tree->saveConnections());
            // (Read without the record, whose first read would move an older item to its own.)
            ASSERT_EQ(c.legacyItem ? QMSKeychain::getPassword("Web", ConnectionTypeLocalForward)
                                   : QMSKeychain::connectionPasswordForUUID("R-1", "ssh"),
                      "server-a-password");

            // The refusals begin only after server A's password is in place; set any earlier, they
            // would stop the test from storing it.
            for (auto operation : c.refused) security::Keychain::failAlways(operation, security::errSecIO);
            Dictionary edited = record->connectionConfig();
            edited.set(Key::sshServer, Value("server-b"));
            edited.set(Key::sshPassword, Value("server-b-password"));
            auto replacement = QMSConnection::initWithName("Web", ConnectionTypeLocalForward, edited);
            {
                QMSDeferredStoredItemRemoval removal(tree);
                ASSERT_TRUE(tree->updateConnection(replacement, "Web").has_value());
                // Known as soon as the update returns, before any save, so a caller can tell the
                // user right away.
                EXPECT_TRUE(QMSConnectionHasPasswordNotStored(*replacement));
                EXPECT_EQ(replacement->configForKey(Key::sshPassword), Value("server-b-password"));
                EXPECT_EQ(replacement->effectiveSSHConfigForKey(Key::sshPassword), Value("server-b-password"));
                ASSERT_TRUE(tree->saveConnections());
            }
            // Asked again after the save and outside the scope of the deferring object: neither
            // may take the typed password out of memory.
            EXPECT_EQ(replacement->configForKey(Key::sshPassword), Value("server-b-password"));
            Dictionary node = QMSConnectionAsDictionary(*replacement);
            // Two marks with different lives: "cleared" goes into the file so that a restart does
            // not read the older item, while "not stored" describes this run only and must not be
            // written.
            EXPECT_EQ((*node["config"].asDictionary())[Key::sshPasswordCleared], Value(true));
            EXPECT_FALSE(node["config"].asDictionary()->contains(Key::sshPasswordNotStored));
        }
        auto restarted = load();
        auto web = restarted->findConnectionWithUUID("R-1");
        ASSERT_TRUE(web);
        // The typed password was only in memory, so it is gone after the restart. An empty answer
        // is right here; server A's password would be sent to server B.
        EXPECT_EQ(web->configForKey(Key::sshPassword), Value(""));
        EXPECT_EQ(web->effectiveSSHConfigForKey(Key::sshPassword), Value(""));

        // The keychain takes changes again: the next save removes A's item, and a password typed
        // then is stored and read as usual.
        security::Keychain::clearFaults();
        ASSERT_TRUE(restarted->saveConnections());
        EXPECT_FALSE(QMSKeychain::connectionPasswordForUUID("R-1", "ssh").has_value());
        // Looks in both places in both cases, so an item that was moved from the name-based scheme
        // to the record's own is found as well.
        EXPECT_FALSE(QMSKeychain::getPassword("Web", ConnectionTypeLocalForward).has_value());
        Dictionary retyped = web->connectionConfig();
        retyped.set(Key::sshPassword, Value("server-b-password"));
        auto stored = QMSConnection::initWithName("Web", ConnectionTypeLocalForward, retyped);
        ASSERT_TRUE(restarted->updateConnection(stored, "Web").has_value());
        // The keychain took the password this time, so the replacement is not marked, and the
        // reload below reads it from there.
        EXPECT_FALSE(QMSConnectionHasPasswordNotStored(*stored));
        ASSERT_TRUE(restarted->saveConnections());
        EXPECT_EQ(load()->findConnectionWithUUID("R-1")->configForKey(Key::sshPassword), Value("server-b-password"));
    }
}

// Writing an unchanged password again while the keychain refuses writes keeps it: the item
// holds that very password, so nothing is marked and the item is still read after a restart.
TEST_F(QMSConnectionsTest, AnUnchangedPasswordTheKeychainAlreadyHoldsStaysStored) {
    auto tree = load();
    auto record = addForwardWithPasswords(*tree, "server-a-password", "proxy-a-password");
    ASSERT_TRUE(record);
    ASSERT_TRUE(tree->saveConnections());
    security::Keychain::failAlways(security::Keychain::Operation::Update, security::errSecIO);
    security::Keychain::failAlways(security::Keychain::Operation::Add, security::errSecIO);
    // The edit changes the port alone. The update still deals with the passwords, and both ways of
    // writing them are refused.
    Dictionary edited = record->connectionConfig();
    edited.set(Key::localBindPort, Value("9100"));
    auto replacement = QMSConnection::initWithName("Web", ConnectionTypeLocalForward, edited);
    ASSERT_TRUE(tree->updateConnection(replacement, "Web").has_value());
    // A refused write matters only if the item holds something else. Marking the record here would
    // make the next load ignore a password that is correct.
    EXPECT_FALSE(QMSConnectionHasPasswordNotStored(*replacement));
    ASSERT_TRUE(tree->saveConnections());
    security::Keychain::clearFaults();
    EXPECT_EQ(load()->findConnectionWithUUID("R-1")->configForKey(Key::sshPassword), Value("server-a-password"));
}

// With a keychain whose writes wait for the user (its prompt), an edited record is in the tree at
// once and hears its status meanwhile: its passwords go to the keychain's queue, it serves the
// typed password from memory, and a status queued while the prompt is up reaches the tree. The
// answer follows on the main queue: stored, or refused and marked as such in the file. A record
// removed while the prompt was up leaves no item behind.
TEST_F(QMSConnectionsTest, PasswordsThatWaitForTheKeyringLeaveTheEditedRecordLiveMeanwhile) {
    // While this store is closed, writes to it wait as they would behind a prompt; open() lets
    // them finish with the given result.
    auto store = std::make_shared<testsupport::WaitingKeychainStore>();
    security::Keychain::setBackend(store);
    auto tree = load();
    tree->addContainerForConnectionType(ConnectionTypeLocalForward);
    auto record = QMSConnection::initWithName("Web", ConnectionTypeLocalForward, forward("W-1", 9010));
    ASSERT_TRUE(tree->addRootConnection(record).has_value());
    ASSERT_TRUE(tree->saveConnections());
    std::vector<QMSConnection::Pointer> announced;
    tree->addStatusHasUpdateObserver([&] { announced.push_back(tree->statusUpdates().back()); });

    // A password and the answer the keychain gives for it: the first is stored, the second
    // refused.
    struct Case {
        const char *password;
        security::OSStatus answer;
    };
    for (const Case &c : {Case{"typed-1", security::errSecSuccess}, Case{"typed-2", security::errSecInteractionNotAllowed}}) {
        SCOPED_TRACE(c.password);
        // Closed before the update, so the write of this password is sure to be waiting when the
        // next checks run.
        store->close();
        Dictionary edited = record->connectionConfig();
        edited.set(Key::sshPassword, Value(c.password));
        auto replacement = QMSConnection::initWithName("Web", ConnectionTypeLocalForward, edited);
        ASSERT_TRUE(tree->updateConnection(replacement, "Web").has_value());
        // The save does not wait for the keychain; it succeeds while the password is still
        // pending.
        ASSERT_TRUE(tree->saveConnections());
        EXPECT_TRUE(QMSConnectionPasswordsPending(*replacement));
        EXPECT_EQ(replacement->configForKey(Key::sshPassword), Value(c.password));
        // Runs the main loop until the one write has reached the store, with a limit of 10 so that
        // a lost write fails the test and does not hang it.
        EXPECT_TRUE(foundation::RunLoop::main().runUntil([&] { return store->waiting() == 1; }, 10));
        // Emptied so that the check below sees this one status update alone.
        announced.clear();
        replacement->queueStatusUpdate(ConnectionStatusError, "server gone");
        EXPECT_EQ(announced, std::vector<QMSConnection::Pointer>{replacement});

        // Three states: empty means no answer yet, and true or false is the answer. A plain bool
        // could not tell a refusal from an answer that has not come.
        std::optional<bool> stored;
        // Registered before the store opens, so the answer cannot slip by, and limited to this
        // record. The token has to stay alive until the wait is over.
        auto token = foundation::NotificationCenter::defaultCenter().addObserver(
            QMSConnectionPasswordsStoredNotification, replacement.get(),
            [&](const foundation::Notification &n) { stored = n.userInfo["stored"].boolValue(); });
        store->open(c.answer);
        // The answer is delivered on the main queue, so it can arrive only while this loop runs.
        ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return stored.has_value(); }, 10));
        const bool taken = c.answer == security::errSecSuccess;
        EXPECT_EQ(*stored, taken);
        EXPECT_FALSE(QMSConnectionPasswordsPending(*replacement));
        EXPECT_EQ(QMSConnectionHasPasswordNotStored(*replacement), !taken);
        // Holds for both answers: after a refusal the record goes on serving the typed password
        // for this run.
        EXPECT_EQ(replacement->configForKey(Key::sshPassword), Value(c.password));
        if (taken) {
            EXPECT_EQ(QMSKeychain::connectionPasswordForUUID("W-1", "ssh"), c.password);
        }
        // The file written after the answer says whether the keychain holds the password.
        auto reloaded = load()->findConnectionWithUUID("W-1");
        ASSERT_NE(reloaded, nullptr);
        EXPECT_EQ(reloaded->configForKey(Key::sshPassword), Value(taken ? std::string(c.password) : std::string()));
        // The next pass has to start from the record that is now in the tree.
        record = replacement;
    }

    store->close();
    Dictionary edited = record->connectionConfig();
    edited.set(Key::sshPassword, Value("typed-3"));
    auto last = QMSConnection::initWithName("Web", ConnectionTypeLocalForward, edited);
    ASSERT_TRUE(tree->updateConnection(last, "Web").has_value());
    // Removed while the write of its password is still waiting. When the store opens, that write
    // can still go through, so the item has to be deleted after it and not only at the moment of
    // removal.
    ASSERT_TRUE(tree->removeConnection(last).has_value());
    store->open();
    // Both conditions are needed. A missing item alone would prove nothing while the write is
    // still waiting, so the record must also have no password pending.
    EXPECT_TRUE(foundation::RunLoop::main().runUntil(
        [&] { return !QMSConnectionPasswordsPending(*last) && !QMSKeychain::connectionPasswordForUUID("W-1", "ssh"); }, 10))
        << "the password of the removed record stayed in the keychain";
}

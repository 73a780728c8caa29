/*
 * Runs restores of backup documents against the fixture's stores (connections file, settings file,
 * proxy configuration, keychain, user defaults) and checks that a failed restore leaves them as
 * they were, in memory as well as on disk. A typical failure test fills the stores with
 * setUpCurrentSettings, takes a snapshot with stores(), builds a document with documentWith, makes
 * one step of the restore fail and compares a second snapshot with the first. The error code tells
 * which step gave up, so the codes are checked along with the state. Two tests cover the
 * successful path: a version 1 document without credentials, and a full backup that is restored
 * after the settings have changed.
 */
#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "BackupTestSupport.h"

using namespace backuptest;

namespace {

// A runner whose running flag a test decides: running() is asked on every isRunning call.
class ScriptedRunner : public QMSConnectionRunner {
public:
    explicit ScriptedRunner(std::function<bool()> running) : running_(std::move(running)) {}
    void setConnection(const std::weak_ptr<QMSConnection> &connection) override { connection_ = connection; }
    // The runner holds its connection weakly, so it does not keep it alive, and this returns null
    // once the connection is gone.
    std::shared_ptr<QMSConnection> connection() const override { return connection_.lock(); }
    void startConnection() override {}
    void stopConnection(bool) override {}
    void hardStopConnection() override {}
    // The answer is not cached, so a callable with its own state can say false on one call and
    // true on the next. The reload test depends on that.
    bool isRunning() const override { return running_(); }
    void setForwardingTrafficPaused(bool) override {}
    bool isForwardingTrafficPaused() const override { return false; }

private:
    std::function<bool()> running_;
    std::weak_ptr<QMSConnection> connection_;
};

class BackupRestoreTest : public BackupTest {
protected:
    // Everything a failed restore must leave as it was.
    struct Stores {
        // Both files are kept as raw text, so even a rewrite with the same settings in another
        // layout counts as a change.
        std::string connectionsFile, settingsFile;
        // An absent configuration (nullopt) and an empty one compare as different, so a rollback
        // may not leave an empty configuration where there was none.
        std::optional<Dictionary> proxy;
        std::vector<std::string> keychain;
        std::optional<Value> carriedDefault;
        // Member by member comparison. The keychain list is compared in order, so equal contents
        // must also be listed in the same order.
        bool operator==(const Stores &) const = default;
    };
    Stores stores() const {
        // The values are matched to the members by position. The two file texts have the same
        // type, so swapping them would still compile.
        return {readFile(QMSConnections::connectionsFilePath()), readFile(QMSAppConfig::configFilePath()),
                QMSProxyConfiguration::load(), keychainItems(),
                foundation::UserDefaults::standard().object("QMSLogWrapLines")};
    }

    // The state a failed restore must keep: one connection with a secret, a proxy with a password,
    // a WebDAV password and saved settings.
    void setUpCurrentSettings() {
        // Kept in the fixture because tests need its UUID to address its keychain items, both in
        // payloads and when reading them back.
        old = addConnection("old", ConnectionTypeLocalForward, Dictionary{{"sshServer", "old.example"}});
        // A failed ASSERT in this helper returns from the helper only; the calling test goes on
        // with its next line.
        ASSERT_TRUE(QMSKeychain::setConnectionPassword(std::string("old-ssh"), uuidOf(old), "ssh"));
        saveProxies(Array{proxyServer("P-old")});
        // The secret comes first and the proxy id second: "p-old" is the password, "P-old" the
        // proxy it belongs to.
        ASSERT_TRUE(QMSProxyConfiguration::setPassword("p-old", "P-old"));
        ASSERT_TRUE(QMSKeychain::setWebDAVPassword(std::string("dav-old")));
        // The value is set in memory and then saved, because the tests check both the settings
        // file and the live appConfig object after a failure.
        appConfig->setConfigForKey("appLanguage", "ja");
        ASSERT_TRUE(appConfig->saveConfig());
    }

    // A document of version with one container of one record (UUID "N1"), the settings given
    // and credentials encrypting payload.
    static std::string documentWith(long version, const std::string &payload, Dictionary settings = {},
                                    std::optional<Dictionary> proxy = std::nullopt) {
        Dictionary document = minimalDocument(version);
        Dictionary record{{"type", 1},
                          {"config", Dictionary{{"UUID", "N1"}, {"sshServer", "new.example"},
                                                {"localCommandEnabled", true}, {"localCommandScript", "echo hi"}}}};
        // The record carries no name of its own; it is found as "new" after a restore because that
        // is its key among the children.
        document.set("connections", Dictionary{{"Local Forwards", Dictionary{{"type", 100},
                                                                             {"config", Dictionary{}},
                                                                             {"children", Dictionary{{"new", record}}}}}});
        document.set("appConfig", settings);
        // One key that a restore takes over and one that it must ignore, so a single document
        // tests both sides of that choice.
        document.set("userDefaults", Dictionary{{"QMSLogWrapLines", false}, {"ForeignKey", "x"}});
        // For version 1 the payload argument is ignored and the document has no encrypted
        // credentials, which is why such a document can be restored without a password.
        if (version >= 2) document.set("encryptedCredentials", encrypt(payload));
        if (proxy) document.set("transparentProxy", *proxy);
        return dump(document);
    }

    // Works on the fixture's own tree and appConfig, so a test can look at the same objects
    // afterwards to see what the restore did in memory. Passing std::nullopt restores without a
    // password.
    foundation::Expected<void> restore(const std::string &data,
                                       std::optional<std::string> password = std::string("backup password")) {
        return QMSBackupService::restoreBackupData(data, *tree, *appConfig, password);
    }

    QMSConnection::Pointer old;
};

TEST_F(BackupRestoreTest, VersionOneRestoresWithoutPasswordAndLeavesTheKeychainAlone) {
    setUpCurrentSettings();
    const auto items = keychainItems();
    // Differs from the "x" in the document, so the check at the end would notice if the carried
    // value were taken.
    foundation::UserDefaults::standard().set("ForeignKey", "kept");

    auto restored = restore(documentWith(1, "", Dictionary{{"appLanguage", "de"}, {"instanceUUID", "X"}}), std::nullopt);
    ASSERT_TRUE(restored.ok()) << restored.error().localizedDescription();

    EXPECT_EQ(keychainItems(), items);
    EXPECT_EQ(appConfig->configForKey("appLanguage").stringValue(), "de");
    // A second QMSAppConfig is built for this check, so it does not rest on the state of the
    // object that was handed to the restore.
    EXPECT_FALSE(QMSAppConfig().configDictionary().contains("instanceUUID"));
    // The in-memory tree is the restored one, its local command switched off.
    EXPECT_FALSE(tree->getConnectionByName("old", ConnectionTypeLocalForward));
    auto record = tree->getConnectionByName("new", ConnectionTypeLocalForward);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->configForKey("localCommandEnabled"), Value(false));
    // The document's record has no such key, yet false is expected here as well. The script text
    // below survives: a restore clears the switches, not the commands.
    EXPECT_EQ(record->configForKey("remoteScriptEnabled"), Value(false));
    EXPECT_EQ(record->configForKey("localCommandScript").stringValue(), "echo hi");
    // Carried defaults are set, others are neither taken nor touched.
    EXPECT_EQ(foundation::UserDefaults::standard().object("QMSLogWrapLines"), Value(false));
    EXPECT_EQ(foundation::UserDefaults::standard().string("ForeignKey"), "kept");
}

TEST_F(BackupRestoreTest, InvalidProxyConfigurationOfVersionTwoFailsAtItsSaveAndRollsEverythingBack) {
    setUpCurrentSettings();
    const Stores before = stores();
    Dictionary invalidProxy = QMSProxyConfiguration::emptyConfiguration();
    // A proxy with an empty id. In a version 2 document this passes validation and is refused only
    // when the configuration is saved, which is late enough to have something to roll back.
    invalidProxy.set("proxies", Array{Dictionary{{"id", ""}}});
    // The payload mixes new items (both secrets that did not exist yet) with overwritten ones (the
    // ssh secret of old and the WebDAV password). A rollback therefore has to delete the former
    // and put back the earlier values of the latter.
    std::string payload = dump(Dictionary{
        {"connectionPasswords", Array{Dictionary{{"uuid", "N1"}, {"ssh", "new-ssh"}},
                                      Dictionary{{"uuid", uuidOf(old)}, {"ssh", "changed"}, {"vnc", "new-vnc"}}}},
        {"webDAVPassword", "dav-new"}});
    std::string data = documentWith(2, payload, Dictionary{{"appLanguage", "fr"}}, invalidProxy);
    // Both validations must pass first; otherwise the failure below could come from an early
    // refusal and would prove nothing about the rollback.
    ASSERT_TRUE(QMSBackupService::validateBackupData(data).ok());
    ASSERT_TRUE(QMSBackupService::validateBackupPassword(std::string("backup password"), data).ok());

    auto restored = restore(data);
    ASSERT_FALSE(restored.ok());
    // The error of the proxy configuration reaches the caller under its own domain, so the test
    // checks the domain here and not one of the backup codes.
    EXPECT_EQ(restored.error().domain, QMSProxyConfigurationErrorDomain);
    EXPECT_EQ(stores(), before);
    // The snapshot covers the stores only, so the live settings object and the tree are checked
    // separately.
    EXPECT_EQ(appConfig->configForKey("appLanguage").stringValue(), "ja");
    EXPECT_TRUE(tree->getConnectionByName("old", ConnectionTypeLocalForward));
}

TEST_F(BackupRestoreTest, EachFailingCredentialStepPutsTheEarlierItemsBack) {
    setUpCurrentSettings();
    const Stores before = stores();
    Dictionary proxy = QMSProxyConfiguration::emptyConfiguration();
    proxy.set("proxies", Array{proxyServer("P-new")});
    // This entry comes first in each payload below, so the secret of old has already been
    // overwritten when a later step fails.
    const std::string oldSSH = dump(Dictionary{{"uuid", uuidOf(old)}, {"ssh", "changed"}});

    // An SSH secret that cannot be stored: the earlier, stored one is put back.
    security::Keychain::failNext(security::Keychain::Operation::Add, security::errSecInteractionNotAllowed);
    auto failed = restore(documentWith(3, "{\"connectionPasswords\":[" + oldSSH +
                                              ",{\"uuid\":\"N2\",\"ssh\":\"n2\"}],\"proxyPasswords\":[]}",
                                       {}, proxy));
    EXPECT_EQ(codeOf(failed), 40);
    EXPECT_EQ(failed.error().localizedDescription(), "Some passwords could not be restored to Keychain.");
    EXPECT_EQ(stores(), before);

    // A proxy password that cannot be stored: 41.
    security::Keychain::failNext(security::Keychain::Operation::Add, security::errSecInteractionNotAllowed);
    failed = restore(documentWith(3, "{\"connectionPasswords\":[" + oldSSH +
                                         "],\"proxyPasswords\":[{\"id\":\"P-new\",\"password\":\"pw\"}]}",
                                  {}, proxy));
    EXPECT_EQ(codeOf(failed), 41);
    EXPECT_EQ(stores(), before);

    // A management password while the restored settings name no account for it.
    failed = restore(documentWith(3, "{\"connectionPasswords\":[" + oldSSH +
                                         "],\"proxyPasswords\":[],\"managedPassword\":\"m\"}",
                                  {}, proxy));
    EXPECT_EQ(codeOf(failed), 42);
    EXPECT_EQ(stores(), before);
    // Reads the secret through the lookup by UUID too, which shows that the item put back can
    // still be found under its connection.
    EXPECT_EQ(QMSKeychain::connectionPasswordForUUID(uuidOf(old), "ssh"), "old-ssh");
}

TEST_F(BackupRestoreTest, FilesThatCannotBeWrittenFailTheRestoreWithTheOthersPutBack) {
    setUpCurrentSettings();
    const std::string payload = dump(Dictionary{{"connectionPasswords", Array{Dictionary{{"uuid", uuidOf(old)}, {"ssh", "changed"}}}},
                                                {"proxyPasswords", Array{}}});
    const std::string data = documentWith(3, payload, Dictionary{{"appLanguage", "de"}},
                                          QMSProxyConfiguration::emptyConfiguration());
    // A folder in place of a file: the atomic rename over it fails.
    auto blockWithFolder = [&](const std::string &file) {
        std::filesystem::remove(file);
        // One call creates both the folder and a child in it. The child keeps the folder from
        // being empty, so it cannot simply be replaced or removed as an empty folder could.
        std::filesystem::create_directories(file + "/taken");
    };

    // The settings file cannot be replaced: the connections file written before it goes back.
    const std::string connectionsBefore = readFile(QMSConnections::connectionsFilePath());
    // Also used for the second half of the test, since the first failed restore must have left the
    // keychain as it was.
    const auto itemsBefore = keychainItems();
    blockWithFolder(QMSAppConfig::configFilePath());
    auto restored = restore(data);
    EXPECT_EQ(codeOf(restored), 13);
    EXPECT_EQ(restored.error().localizedDescription(), "The application settings could not be restored.");
    EXPECT_EQ(readFile(QMSConnections::connectionsFilePath()), connectionsBefore);
    EXPECT_EQ(keychainItems(), itemsBefore);
    EXPECT_EQ(appConfig->configForKey("appLanguage").stringValue(), "ja");

    // The connections file cannot be replaced: nothing else was written yet.
    std::filesystem::remove_all(QMSAppConfig::configFilePath());
    ASSERT_TRUE(appConfig->saveConfig());
    const std::string settingsBefore = readFile(QMSAppConfig::configFilePath());
    blockWithFolder(QMSConnections::connectionsFilePath());
    // Code 12 and not 13: the connections file is written before the settings file, so this
    // failure comes first.
    EXPECT_EQ(codeOf(restore(data)), 12);
    EXPECT_EQ(readFile(QMSAppConfig::configFilePath()), settingsBefore);
    EXPECT_EQ(keychainItems(), itemsBefore);
}

TEST_F(BackupRestoreTest, UnavailableProxyStoreFailsBuildingAndRestoringBeforeAnyWrite) {
    setUpCurrentSettings();
    const std::string data = documentWith(3, R"({"connectionPasswords":[],"proxyPasswords":[]})", {},
                                          QMSProxyConfiguration::emptyConfiguration());
    const std::string connectionsBefore = readFile(QMSConnections::connectionsFilePath());
    const std::string settingsBefore = readFile(QMSAppConfig::configFilePath());
    // The application group's folder cannot exist: the data folder is a file.
    ::setenv("XDG_DATA_HOME", tempHome().writeFile("not-a-folder", "x").c_str(), 1);
    EXPECT_EQ(codeOf(QMSBackupService::backupDataForConnections(*tree, *appConfig, "pw")), 8);
    // The same code as for a settings file that cannot be written; the connections file alone has
    // a code of its own, 12.
    EXPECT_EQ(codeOf(restore(data)), 13);
    EXPECT_EQ(readFile(QMSConnections::connectionsFilePath()), connectionsBefore);
    EXPECT_EQ(readFile(QMSAppConfig::configFilePath()), settingsBefore);
}

TEST_F(BackupRestoreTest, RunningConnectionRefusesTheRestoreBeforeAnythingIsWritten) {
    // Installed before setUpCurrentSettings creates the connection, so that the scripted runner is
    // available from then on.
    QMSConnectionRunner::setFactory([](const std::shared_ptr<QMSConnection> &) {
        return std::make_shared<ScriptedRunner>([] { return true; });
    });
    setUpCurrentSettings();
    const Stores before = stores();
    auto restored = restore(documentWith(1, "", Dictionary{{"appLanguage", "de"}}));
    EXPECT_EQ(codeOf(restored), 22);
    EXPECT_EQ(restored.error().localizedDescription(), "The connection settings could not be restored.");
    EXPECT_EQ(stores(), before);
}

TEST_F(BackupRestoreTest, TreeThatCannotBeReloadedRollsBackEveryStoreWithCode22) {
    // Not running when the restore checks, running by the time the tree is reloaded.
    auto calls = std::make_shared<std::atomic<int>>(0);
    QMSConnectionRunner::setFactory([calls](const std::shared_ptr<QMSConnection> &) {
        // fetch_add returns the value before the increment: the first call sees 0 and answers
        // false, the second sees 1 and answers true, as does every later one.
        return std::make_shared<ScriptedRunner>([calls] { return calls->fetch_add(1) > 0; });
    });
    setUpCurrentSettings();
    const Stores before = stores();
    Dictionary proxy = QMSProxyConfiguration::emptyConfiguration();
    proxy.set("proxies", Array{proxyServer("P-new")});
    // Changes an existing secret and the WebDAV password and adds a proxy password, so each of
    // these kinds has something to undo.
    std::string payload = dump(Dictionary{{"connectionPasswords", Array{Dictionary{{"uuid", uuidOf(old)}, {"ssh", "changed"}}}},
                                          {"proxyPasswords", Array{Dictionary{{"id", "P-new"}, {"password", "pw"}}}},
                                          {"webDAVPassword", "dav-new"}});
    // Setting up may already have asked the runner. Without this reset the restore's first check
    // could get true and be refused before writing, with the same code 22, and the rollback would
    // go untested.
    calls->store(0);
    auto restored = restore(documentWith(3, payload, Dictionary{{"appLanguage", "de"}}, proxy));
    EXPECT_EQ(codeOf(restored), 22);
    EXPECT_EQ(stores(), before);
    EXPECT_EQ(appConfig->configForKey("appLanguage").stringValue(), "ja");
    EXPECT_TRUE(tree->getConnectionByName("old", ConnectionTypeLocalForward));
}

TEST_F(BackupRestoreTest, BackupOfTheSettingsBringsThemBackAfterTheyChanged) {
    setUpCurrentSettings();
    // The account the management password belongs to. The backup must carry it, because a restore
    // fails with code 42 when there is a password but no account.
    appConfig->setConfigForKey("managedConnectionAccount", "ops");
    ASSERT_TRUE(appConfig->saveConfig());
    ASSERT_TRUE(QMSKeychain::addKeyChainItem(kManagedItemName, "ops", std::string("m-old"), 0));
    // Has no stored secret at the time of the backup, so the one added later is not part of it.
    auto scripted = addConnection("scripted", ConnectionTypeSSH, Dictionary{{"remoteScriptEnabled", true}});
    foundation::UserDefaults::standard().set("QMSRemoteSocketPathHistory", Array{"/run/a.sock"});
    // Taken before the backup, so it describes exactly what the restore should bring back.
    const auto items = keychainItems();
    const Dictionary proxy = *QMSProxyConfiguration::load();
    std::string data = backup("pw");

    // Everything changes after the backup.
    ASSERT_TRUE(tree->removeConnection(old));
    addConnection("other", ConnectionTypeSOCKSProxy);
    ASSERT_TRUE(QMSKeychain::setConnectionPassword(std::string("changed"), uuidOf(scripted), "ssh"));
    ASSERT_TRUE(QMSKeychain::updateKeyChainItem(kManagedItemName, kManagedItemName, "ops", std::string("m-new"), 0));
    ASSERT_TRUE(QMSProxyConfiguration::removePasswordForProxyID("P-old"));
    saveProxies(Array{});
    ASSERT_TRUE(QMSKeychain::removeWebDAVPassword());
    appConfig->setConfigForKey("appLanguage", "ko");
    ASSERT_TRUE(appConfig->saveConfig());
    foundation::UserDefaults::standard().set("QMSRemoteSocketPathHistory", Array{});

    // Looks at the document, where the switch of "scripted" is still on, although the restore
    // below turns it off.
    EXPECT_TRUE(QMSBackupService::backupDataContainsEnabledLocalCommands(data));
    auto restored = restore(data, std::string("pw"));
    ASSERT_TRUE(restored.ok()) << restored.error().code << " " << restored.error().localizedDescription();

    std::vector<std::string> names;
    for (const auto &record : tree->allConnections()) names.push_back(record->name());
    std::sort(names.begin(), names.end());
    // The names are sorted first, so the order of the tree does not matter. "other" is missing
    // because the restored tree replaces the current one and is not merged with it.
    EXPECT_EQ(names, (std::vector<std::string>{"old", "scripted"}));
    auto restoredScripted = tree->getConnectionByName("scripted", ConnectionTypeSSH);
    ASSERT_TRUE(restoredScripted);
    EXPECT_EQ(restoredScripted->configForKey("remoteScriptEnabled"), Value(false));
    // The keychain holds what it held at the backup, apart from the secret that was added since
    // (a restore writes the backup's secrets and leaves others alone).
    auto now = keychainItems();
    // Drops the items that mention the UUID of scripted. The object from before the restore is
    // enough here, since only its UUID is used.
    now.erase(std::remove_if(now.begin(), now.end(), [&](const std::string &i) { return i.find(uuidOf(scripted)) != std::string::npos; }),
              now.end());
    EXPECT_EQ(now, items);
    EXPECT_EQ(*QMSProxyConfiguration::load(), proxy);
    EXPECT_EQ(appConfig->configForKey("appLanguage").stringValue(), "ja");
    EXPECT_EQ(foundation::UserDefaults::standard().object("QMSRemoteSocketPathHistory"), Value(Array{"/run/a.sock"}));
}

}  // namespace

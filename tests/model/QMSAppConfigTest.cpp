/*
 * Checks how the application settings are loaded, completed, saved and replaced, and how two of
 * them are applied to the application's looks. Constructing a QMSAppConfig is what triggers the
 * load, so each test first prepares the settings file or the environment and then creates the
 * object. The file helpers read and write the property list directly, so that what is on disk can
 * be compared with what the object holds in memory. The fatal error handler and the presentation
 * are static and shared by all tests, which is why the fixture resets them.
 */
#include <dirent.h>
#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "model/QMSAppConfig.h"
#include "model/QMSLog.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/PropertyList.h"
#include "support/FileContents.h"
#include "support/TempHome.h"

using foundation::Dictionary;
using foundation::Value;

namespace {

using testsupport::readFile;

// Creates the preferences folder but not the parent of path, so path has to lie in that folder.
// Binary mode and truncation leave exactly the given bytes in the file, which the byte comparisons
// rely on.
void writeFile(const std::string &path, const std::string &contents) {
    ASSERT_TRUE(foundation::paths::createDirectories(foundation::paths::preferences()).ok());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

// A file that can't be read fails the test but lets it go on with an empty dictionary; a list that
// holds something other than a dictionary gives the empty one without a failure of its own.
Dictionary readSettingsFile() {
    auto v = foundation::readPropertyListFile(QMSAppConfig::configFilePath());
    EXPECT_TRUE(v.ok());
    if (!v.ok() || !v->isDictionary()) return {};
    return *v->asDictionary();
}

void writeSettingsFile(const Dictionary &d) {
    ASSERT_TRUE(foundation::paths::createDirectories(foundation::paths::preferences()).ok());
    ASSERT_TRUE(foundation::writePropertyListFile(QMSAppConfig::configFilePath(), Value(d)).ok());
}

std::vector<std::string> filesInPreferences() {
    std::vector<std::string> names;
    if (DIR *dir = ::opendir(foundation::paths::preferences().c_str())) {
        while (auto *e = ::readdir(dir)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(dir);
    }
    // readdir() promises no order, so the names are sorted to give a stable result.
    std::sort(names.begin(), names.end());
    return names;
}

class AppConfigTest : public testsupport::TempHomeTest {
protected:
    // Both settings are static and would outlast the test. The handler in particular may capture a
    // local of the test by reference, so it must be gone before another test runs.
    void TearDown() override {
        QMSAppConfig::setFatalErrorHandler(nullptr);
        QMSAppConfig::setApplicationPresentation(nullptr);
        TempHomeTest::TearDown();
    }
};

TEST_F(AppConfigTest, DefaultsTableHoldsTheEighteenSettings) {
    const Dictionary &d = QMSAppConfig::defaultConfig();
    EXPECT_EQ(d.size(), 18u);
    // Seventeen entries are compared by value; the eighteenth, the ticket server, is checked by
    // its form below.
    const std::vector<std::pair<std::string, Value>> expected{
        {"allowSavePassword", true},
        {"appAppearance", "auto"},
        {"appLanguage", "auto"},
        {"consoleAppearance", "auto"},
        {"enableManagedConnections", false},
        {"keepPreferencesWindowOnTop", false},
        {"managedConnectionKeyChainName", "Tallowgate Management Server"},
        {"managedConnectionUpdateInterval", 300.0},
        {"relaunchOnWake", false},
        {"securityDefaultUnlockMethod", "auto"},
        {"securityLockTimeoutSeconds", 300},
        {"securityRequireConsoleAuthentication", true},
        {"showInDock", true},
        {"showPasswordDialog", true},
        {"showPreferencesOnLaunch", true},
        {"singleInstanceOnly", false},
        {"useNotificationCenter", true},
    };
    for (const auto &[key, value] : expected) EXPECT_EQ(d[key], value) << key;
    // The ticket server is an HTTPS URL whose path is "/ticket".
    const std::string server = d.string("defaultManagedConnectionServer");
    // rfind with position 0 can match only at the start, so it works as a prefix test.
    EXPECT_EQ(server.rfind("https://", 0), 0u) << server;
    // Seven is the length of "/ticket", so the substring is the end of the URL.
    EXPECT_EQ(server.substr(server.size() - 7), "/ticket") << server;
}

TEST_F(AppConfigTest, FirstLoadWritesTheDefaultsToTheSettingsFileInThePreferencesFolder) {
    QMSAppConfig config;
    EXPECT_EQ(QMSAppConfig::configFilePath(), tempHome().configHome() + "/tallowgate/net.quillmoor-config.plist");
    EXPECT_EQ(readSettingsFile(), QMSAppConfig::defaultConfig());
    EXPECT_EQ(config.configDictionary(), QMSAppConfig::defaultConfig());
    // The file is an XML property list.
    EXPECT_NE(readFile(QMSAppConfig::configFilePath()).find("<plist"), std::string::npos);
}

TEST_F(AppConfigTest, LoadCompletesMissingDefaultKeysAndRewritesTheFile) {
    Dictionary stored = QMSAppConfig::defaultConfig();
    stored.erase("useNotificationCenter");
    stored.erase("securityLockTimeoutSeconds");
    // The default is true, so a load that laid the defaults over the stored values would show up
    // here. instanceUUID has no default and shows that keys outside the table survive the
    // completion.
    stored.set("showInDock", false);
    stored.set("instanceUUID", "4F1C2B9E-0000-4000-8000-000000000001");
    writeSettingsFile(stored);

    QMSAppConfig config;
    EXPECT_EQ(config.configForKey("useNotificationCenter"), Value(true));
    EXPECT_EQ(config.configForKey("securityLockTimeoutSeconds"), Value(300));
    EXPECT_EQ(config.configForKey("showInDock"), Value(false));

    Dictionary onDisk = readSettingsFile();
    EXPECT_EQ(onDisk["useNotificationCenter"], Value(true));
    EXPECT_EQ(onDisk["securityLockTimeoutSeconds"], Value(300));
    EXPECT_EQ(onDisk["showInDock"], Value(false));
    EXPECT_EQ(onDisk["instanceUUID"], Value("4F1C2B9E-0000-4000-8000-000000000001"));
}

TEST_F(AppConfigTest, CompleteFileIsNotRewrittenAtLoad) {
    Dictionary stored = QMSAppConfig::defaultConfig();
    writeSettingsFile(stored);
    // A file in binary form stays binary when nothing was missing.
    ASSERT_TRUE(foundation::writePropertyListFile(QMSAppConfig::configFilePath(), Value(stored),
                                                  foundation::PropertyListFormat::Binary)
                    .ok());
    // The comparison is by bytes, not by values: a rewrite in XML would hold the same settings and
    // still be noticed.
    const std::string before = readFile(QMSAppConfig::configFilePath());
    QMSAppConfig config;
    EXPECT_EQ(readFile(QMSAppConfig::configFilePath()), before);
}

TEST_F(AppConfigTest, ConfigForKeyFallsBackToDefaultsThenNull) {
    QMSAppConfig config;
    // configDictionary() gives access to the live dictionary, so this removes the key from memory,
    // and the "auto" read next can come only from the defaults table. managedInstanceName is in
    // neither place until it is set, hence the null.
    config.configDictionary().erase("appLanguage");
    EXPECT_EQ(config.configForKey("appLanguage"), Value("auto"));
    EXPECT_TRUE(config.configForKey("managedInstanceName").isNull());
    config.setConfigForKey("managedInstanceName", "Desk");
    EXPECT_EQ(config.configForKey("managedInstanceName"), Value("Desk"));
}

TEST_F(AppConfigTest, SetConfigStaysInMemoryUntilSaved) {
    QMSAppConfig config;
    config.setConfigForKey("appAppearance", "dark");
    config.setConfigForKey("securityLastUnlockMethod", "password");
    // The constructor wrote the defaults to disk, so "auto" here shows that setting a key left the
    // file alone.
    EXPECT_EQ(readSettingsFile()["appAppearance"], Value("auto"));

    ASSERT_TRUE(config.saveConfig());
    // A second object loads from the file, so its values prove what was saved and not what the
    // first one remembers.
    QMSAppConfig reloaded;
    EXPECT_EQ(reloaded.configForKey("appAppearance"), Value("dark"));
    EXPECT_EQ(reloaded.configForKey("securityLastUnlockMethod"), Value("password"));
    EXPECT_EQ(reloaded.configDictionary(), config.configDictionary());
}

TEST_F(AppConfigTest, FailedSaveAnswersNoAndKeepsTheChangeInMemory) {
    QMSAppConfig config;
    // A folder where the settings file should be makes the atomic rename fail.
    ASSERT_EQ(::unlink(QMSAppConfig::configFilePath().c_str()), 0);
    // mkdir() needs the name to be free, hence the unlink before it; the file was there because
    // the constructor had written it.
    ASSERT_EQ(::mkdir(QMSAppConfig::configFilePath().c_str(), 0700), 0);
    config.setConfigForKey("relaunchOnWake", true);
    EXPECT_FALSE(config.saveConfig());
    EXPECT_EQ(config.configForKey("relaunchOnWake"), Value(true));
}

TEST_F(AppConfigTest, ReplaceOverlaysTheGivenDictionaryOnDefaultsAndDropsOldValues) {
    QMSAppConfig config;
    config.setConfigForKey("instanceUUID", "OLD");
    config.setConfigForKey("appLanguage", "de");
    ASSERT_TRUE(config.saveConfig());

    // The replacement also reaches the disk without a call of saveConfig(), as the read of the
    // file below shows.
    ASSERT_TRUE(config.replaceConfigWithDictionary(Value(Dictionary{{"showInDock", false}})));
    Dictionary expected = QMSAppConfig::defaultConfig();
    // The result starts from the defaults, not from the current settings: "de" goes back to "auto"
    // and instanceUUID disappears, though both had been saved.
    expected.set("showInDock", false);
    EXPECT_EQ(config.configDictionary(), expected);
    EXPECT_EQ(readSettingsFile(), expected);
    EXPECT_TRUE(config.configForKey("instanceUUID").isNull());
}

TEST_F(AppConfigTest, ReplaceWithSomethingOtherThanADictionaryChangesNothing) {
    QMSAppConfig config;
    config.setConfigForKey("appLanguage", "fr");
    const Dictionary before = config.configDictionary();
    // Null, a string that happens to be a real key, an array and a number: none may be taken for a
    // dictionary, and each refusal leaves the values in memory as they were.
    for (const Value &v : {Value(), Value("showInDock"), Value(foundation::Array{Value(1)}), Value(7)}) {
        EXPECT_FALSE(config.replaceConfigWithDictionary(v)) << v.description();
        EXPECT_EQ(config.configDictionary(), before);
    }
    // "fr" was never saved, so a refused replacement that still wrote the file would leave "fr"
    // here instead of "auto".
    EXPECT_EQ(readSettingsFile()["appLanguage"], Value("auto"));
}

// An unreadable settings file must not be lost at the next save: it is kept under another name,
// the defaults are used, and the event is logged.
TEST_F(AppConfigTest, CorruptSettingsFileIsKeptAsideAndDefaultsAreUsed) {
    struct Case {
        const char *name;
        std::string contents;
    };
    // The first two can't be parsed. The third is a well-formed property list of the wrong type,
    // which has to be treated as unreadable too.
    const std::vector<Case> cases{
        {"garbage", "this is <not> a property list \x01\x02"},
        {"truncated XML", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>showInDock</key>"},
        {"array instead of dictionary",
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is emptied for each case because a copy kept from the previous one would
        // occupy the ".corrupt" name; the new copy would then get a numbered name and the check
        // would read the old contents.
        for (const auto &name : filesInPreferences())
            ::unlink(foundation::paths::join(foundation::paths::preferences(), name).c_str());
        writeFile(QMSAppConfig::configFilePath(), c.contents);

        QMSAppConfig config;
        EXPECT_EQ(config.configDictionary(), QMSAppConfig::defaultConfig());
        const std::string aside = QMSAppConfig::configFilePath() + ".corrupt";
        EXPECT_EQ(readFile(aside), c.contents);

        // Saving afterwards does not touch the kept copy.
        config.setConfigForKey("showInDock", false);
        ASSERT_TRUE(config.saveConfig());
        EXPECT_EQ(readFile(aside), c.contents);
        EXPECT_EQ(readSettingsFile()["showInDock"], Value(false));
    }
    // The log is searched once after the loop, so a single matching entry from any of the cases is
    // enough.
    bool logged = false;
    for (const auto &e : QMSRecentLogEntries())
        if (e.string("message").find("settings file unreadable") != std::string::npos &&
            e.string("message").find("kept as \"net.quillmoor-config.plist.corrupt\" in the preferences folder") !=
                std::string::npos)
            logged = true;
    EXPECT_TRUE(logged);
}

TEST_F(AppConfigTest, SecondCorruptFileDoesNotReplaceTheFirstKeptCopy) {
    // Each broken file is written before a short-lived object loads it. The first copy takes
    // ".corrupt"; the second finds that name in use and takes ".corrupt-1", so the oldest copy is
    // never overwritten.
    writeFile(QMSAppConfig::configFilePath(), "first broken");
    { QMSAppConfig config; }
    writeFile(QMSAppConfig::configFilePath(), "second broken");
    { QMSAppConfig config; }
    EXPECT_EQ(readFile(QMSAppConfig::configFilePath() + ".corrupt"), "first broken");
    EXPECT_EQ(readFile(QMSAppConfig::configFilePath() + ".corrupt-1"), "second broken");
}

TEST_F(AppConfigTest, UncreatableSettingsFileCallsTheFatalErrorHandler) {
    // The preferences folder's place is taken by a plain file.
    ::setenv("XDG_CONFIG_HOME", (tempHome().root() + "/blocked").c_str(), 1);
    tempHome().writeFile("blocked", "not a folder");
    int fatal = 0;
    // The handler must be in place before the object is constructed, because the failing write
    // happens during that load. It must be called once, not once per attempt.
    QMSAppConfig::setFatalErrorHandler([&] { ++fatal; });
    QMSAppConfig config;
    EXPECT_EQ(fatal, 1);
    // The process would have ended; with the handler replaced it carries on with the defaults.
    EXPECT_EQ(config.configDictionary(), QMSAppConfig::defaultConfig());
}

// Stands in for the application: it records the appearances it is given and plays the Dock icon as
// a flag. With refuse set it reports failure and leaves the flag alone.
class RecordingPresentation : public QMSApplicationPresentation {
public:
    void setAppearance(QMSAppAppearance a) override { appearances.push_back(a); }
    bool showsDockIcon() const override { return dock; }
    bool setShowsDockIcon(bool show) override {
        // Counted before the refusal, so a refused request still shows as an attempt.
        ++dockChanges;
        if (refuse) return false;
        dock = show;
        return true;
    }
    std::vector<QMSAppAppearance> appearances;
    bool dock = true;
    bool refuse = false;
    int dockChanges = 0;
};

TEST_F(AppConfigTest, AppearancePreferenceMapsOnlyExactLightAndDark) {
    // The match is case-sensitive and by type: "Dark", "LIGHT", an empty string, null and a number
    // all end as System, the same as "auto".
    const std::vector<std::pair<Value, QMSAppAppearance>> cases{
        {"light", QMSAppAppearance::Light}, {"dark", QMSAppAppearance::Dark},
        {"auto", QMSAppAppearance::System}, {"Dark", QMSAppAppearance::System},
        {"LIGHT", QMSAppAppearance::System}, {"", QMSAppAppearance::System},
        {Value(), QMSAppAppearance::System}, {Value(1), QMSAppAppearance::System},
    };
    auto rec = std::make_shared<RecordingPresentation>();
    QMSAppConfig::setApplicationPresentation(rec);
    for (const auto &[pref, expected] : cases) {
        QMSAppConfig::applyAppearancePreference(pref);
        ASSERT_FALSE(rec->appearances.empty());
        EXPECT_EQ(rec->appearances.back(), expected) << pref.description();
    }
    // Eight preferences must give eight calls: even the ones that fall back to System are passed
    // on, and none is passed on twice.
    EXPECT_EQ(rec->appearances.size(), cases.size());
}

TEST_F(AppConfigTest, DockVisibilityChangesOnlyWhenItDiffers) {
    struct Case {
        bool current, wanted, refuse;
        bool answer;
        int changes;
    };
    // In the second case the presentation would refuse, but the wanted state is already there, so
    // it isn't asked and the answer is true with 0 changes. In the last one it is asked once,
    // refuses, and the answer is false.
    const std::vector<Case> cases{
        {true, true, false, true, 0},   {false, false, true, true, 0}, {true, false, false, true, 1},
        {false, true, false, true, 1},  {true, false, true, false, 1},
    };
    for (const auto &c : cases) {
        auto rec = std::make_shared<RecordingPresentation>();
        rec->dock = c.current;
        rec->refuse = c.refuse;
        QMSAppConfig::setApplicationPresentation(rec);
        EXPECT_EQ(QMSAppConfig::applyDockVisibilityPreference(c.wanted), c.answer);
        EXPECT_EQ(rec->dockChanges, c.changes);
    }
    // With no presentation installed there is nothing to apply the preference to, and the answer
    // is false.
    QMSAppConfig::setApplicationPresentation(nullptr);
    EXPECT_FALSE(QMSAppConfig::applyDockVisibilityPreference(true));
}

}  // namespace

/*
 * Checks the readable part of a backup: which documents are accepted, with which code the others
 * are refused, what is dropped on reading and how the live stores become a document. The refusal
 * tests change a minimal valid document in one place, so that each code points to one rule. The
 * building tests work the other way round, filling the shared tree, app config and user defaults
 * and then inspecting the result. The rest covers the default file name and, outside the fixture,
 * the message about settings left switched off after a restore.
 */
#include <cmath>
#include <regex>

#include "BackupTestSupport.h"
#include "preferences/QMSBackupSection.h"

using namespace backuptest;

namespace {

class BackupDocumentTest : public BackupTest {};

// A document of version 1 padded with blanks to exactly size bytes.
std::string paddedDocument(std::size_t size) {
    std::string json = dump(Dictionary{{"format", QMSSettingsBackupFormat},
                                       {"version", 1},
                                       {"appConfig", Dictionary{}},
                                       {"userDefaults", Dictionary{}},
                                       {"connections", Dictionary{}}});
    // JSON allows blanks after the top-level value, so the padding changes the size and nothing
    // else. The size must not be below that of the bare document, because the unsigned subtraction
    // would wrap around.
    json.append(size - json.size(), ' ');
    return json;
}

// The limit is inclusive: a document of exactly the maximum size passes and one more byte gives 9.
// Empty input gives 9 as well, not the parser's error that "{not json" gets at the end.
TEST_F(BackupDocumentTest, SizeIsCheckedBeforeParsing) {
    EXPECT_EQ(codeOf(QMSBackupService::validateBackupData("")), 9);
    EXPECT_TRUE(QMSBackupService::validateBackupData(paddedDocument(QMSSettingsBackupMaximumSize)).ok());
    auto tooLarge = QMSBackupService::validateBackupData(paddedDocument(QMSSettingsBackupMaximumSize + 1));
    EXPECT_EQ(codeOf(tooLarge), 9);
    EXPECT_EQ(tooLarge.error().domain, QMSBackupErrorDomain);
    EXPECT_EQ(tooLarge.error().localizedDescription(), "The selected backup file is invalid or too large.");
    // Not JSON at all: the reader's own error.
    EXPECT_EQ(QMSBackupService::validateBackupData("{not json").error().domain, foundation::kCocoaErrorDomain);
}

// The codes tell the layers apart: 11 for the outer members, 6 for missing connections, 7 for an
// unnamed top container, 3 to 5 for nodes within the tree and 14 for user defaults of the wrong
// type.
TEST_F(BackupDocumentTest, DocumentsBreakingTheRulesAreRefusedWithTheirCode) {
    Dictionary v1 = minimalDocument(1), v2 = minimalDocument(2), v3 = minimalDocument(3);
    // Both helpers take the document by value, so v1, v2 and v3 stay intact for the rows that
    // follow.
    auto with = [](Dictionary d, const char *key, Value v) {
        d.set(key, std::move(v));
        return d;
    };
    auto without = [](Dictionary d, const char *key) {
        d.erase(key);
        return d;
    };
    // The empty id makes this configuration invalid. Version 3 refuses it with 11, while version 2
    // lets it through below.
    Dictionary badProxy = QMSProxyConfiguration::emptyConfiguration();
    badProxy.set("proxies", Array{Dictionary{{"id", ""}}});
    Dictionary connection{{"type", 1}, {"config", Dictionary{}}};
    Dictionary container{{"type", 100}, {"config", Dictionary{}}, {"children", Dictionary{{"web", connection}}}};
    // Wraps the children in a sound container, so that only the child itself can cause the
    // refusal. Inside this test the name hides the fixture's tree.
    auto tree = [&](Dictionary children) {
        return Dictionary{{"Local Forwards", Dictionary{{"type", 100}, {"config", Dictionary{}}, {"children", children}}}};
    };
    // Several rows use values that a lenient conversion would accept: true would read as version 1
    // and "3" as version 3, but both must give 11.
    struct Case {
        const char *name;
        std::string data;
        long code;
    } cases[] = {
        {"top level array", "[]", 11},
        {"version as text", dump(with(v3, "version", "3")), 11},
        {"version 0", dump(with(v1, "version", 0)), 11},
        {"version 4", dump(with(v3, "version", 4)), 11},
        {"version true", dump(with(v1, "version", true)), 11},
        {"other format", dump(with(v1, "format", "com.tallowgate.other")), 11},
        {"appConfig not an object", dump(with(v1, "appConfig", Array{})), 11},
        {"userDefaults missing", dump(without(v1, "userDefaults")), 11},
        {"v2 without credentials", dump(without(v2, "encryptedCredentials")), 11},
        {"v3 without proxy", dump(without(v3, "transparentProxy")), 11},
        {"v3 invalid proxy", dump(with(v3, "transparentProxy", badProxy)), 11},
        {"connections missing", dump(without(v1, "connections")), 6},
        {"container without name", dump(with(v1, "connections", Dictionary{{"", container}})), 7},
        {"node not an object", dump(with(v1, "connections", tree(Dictionary{{"web", "text"}}))), 3},
        {"connection with children", dump(with(v1, "connections", tree(Dictionary{{"web", with(connection, "children", Dictionary{})}}))), 4},
        {"connection of type 11", dump(with(v1, "connections", tree(Dictionary{{"web", with(connection, "type", 11)}}))), 4},
        {"connection type as text", dump(with(v1, "connections", tree(Dictionary{{"web", with(connection, "type", "1")}}))), 4},
        {"config not an object", dump(with(v1, "connections", tree(Dictionary{{"web", with(connection, "config", Array{})}}))), 4},
        {"container of type 4", dump(with(v1, "connections", Dictionary{{"SSH", with(container, "type", 4)}})), 4},
        {"child without name", dump(with(v1, "connections", tree(Dictionary{{"", connection}}))), 5},
        {"expanded states with text", dump(with(v1, "userDefaults", Dictionary{{"QMSConnectionGroupExpandedStates", Dictionary{{"a", 1}, {"b", "yes"}}}})), 14},
        {"history with a number", dump(with(v1, "userDefaults", Dictionary{{"QMSLocalSocketPathHistory", Array{"/tmp/a", 2}}})), 14},
        {"number as text", dump(with(v1, "userDefaults", Dictionary{{"QMSLogWrapLines", "YES"}})), 14},
        {"string as number", dump(with(v1, "userDefaults", Dictionary{{"QMSWebDAVBackupURL", 1}})), 14},
    };
    for (const Case &c : cases) EXPECT_EQ(codeOf(QMSBackupService::validateBackupData(c.data)), c.code) << c.name;

    // Accepted: a version-2 document with an invalid proxy configuration (not checked in
    // advance), a child of type 6, booleans as numbers and keys outside the table.
    Dictionary accepted = with(v2, "transparentProxy", badProxy);
    // Type 6 may be read inside a container, although building a backup from a record of that type
    // fails with 15.
    accepted.set("connections", tree(Dictionary{{"managed", with(connection, "type", 6)}}));
    // A boolean passes where a number is expected, unlike for "version". The unknown key shows
    // that its value is not looked at: text inside a dictionary would give 14 under
    // QMSConnectionGroupExpandedStates.
    accepted.set("userDefaults", Dictionary{{"QMSLogWrapLines", true}, {"SomeOtherKey", Dictionary{{"x", "y"}}}});
    accepted.set("somethingNew", 1);
    EXPECT_TRUE(QMSBackupService::validateBackupData(dump(accepted)).ok());
    // The version decides: 2 carries credentials and needs the password, 1 does not. An object
    // that is no backup at all gives false, not an error.
    EXPECT_TRUE(QMSBackupService::backupDataRequiresPassword(dump(accepted)));
    EXPECT_FALSE(QMSBackupService::backupDataRequiresPassword(dump(v1)));
    EXPECT_FALSE(QMSBackupService::backupDataRequiresPassword("{}"));
}

TEST_F(BackupDocumentTest, PasswordKeysAndForeignSettingsAreDroppedWhenRead) {
    Dictionary document = minimalDocument(1);
    // Of these six keys only UUID and sshServer may survive the reading; the four password keys
    // are removed.
    Dictionary config{{"UUID", "A"}, {"sshServer", "example.org"}, {"sshPassword", "s"}, {"httpProxyPassword", "h"},
                      {"vncPassword", "v"}, {"administratorPassword", "a"}};
    // The container's own config is filtered like that of a connection, which leaves it empty
    // here. The unknown "extra" beside "type" and "config" goes too.
    document.set("connections", Dictionary{{"Local Forwards", Dictionary{{"type", 100},
                                                                          {"config", Dictionary{{"sshPassword", "c"}}},
                                                                          {"children", Dictionary{{"web", Dictionary{{"type", 1}, {"config", config}, {"extra", 1}}}}}}}});
    // instanceUUID and securityLastUnlockMethod are dropped without an error, so a document that
    // contains them can still be read.
    document.set("appConfig", Dictionary{{"appLanguage", "de"}, {"instanceUUID", "X"}, {"securityLastUnlockMethod", "otp"},
                                         {"managedInstanceName", "Office"}});
    auto read = QMSBackupService::validatedBackupDocumentFromData(dump(document));
    ASSERT_TRUE(read.ok());
    const Dictionary &container = *read->dictionary("connections")->dictionary("Local Forwards");
    EXPECT_EQ(*container.dictionary("config"), Dictionary{});
    EXPECT_EQ(*container.dictionary("children")->dictionary("web"),
              (Dictionary{{"type", 1}, {"config", Dictionary{{"UUID", "A"}, {"sshServer", "example.org"}}}}));
    EXPECT_EQ(*read->dictionary("appConfig"), (Dictionary{{"appLanguage", "de"}, {"managedInstanceName", "Office"}}));
}

TEST_F(BackupDocumentTest, BuiltDocumentCarriesTheStoresUnderCanonicalNamesWithoutSecrets) {
    // The enabled local command is what backupDataContainsEnabledLocalCommands() has to find in
    // the finished backup at the end.
    auto web = addConnection("web", ConnectionTypeLocalForward,
                             Dictionary{{"sshServer", "example.org"}, {"localCommandEnabled", true}});
    ASSERT_TRUE(QMSKeychain::setConnectionPassword(std::string("ssh secret"), uuidOf(web), "ssh"));
    appConfig->setConfigForKey("instanceUUID", "11111111-2222-3333-4444-555555555555");
    appConfig->setConfigForKey("managedConnectionAccount", "ops");
    foundation::UserDefaults::standard().set("QMSLogWrapLines", false);
    // Text in place of a number would make the reader refuse the document with 14. The builder
    // therefore has to leave the whole entry out, so that its own output stays valid.
    foundation::UserDefaults::standard().set("QMSConnectionGroupExpandedStates", Dictionary{{"a", "not a number"}});
    foundation::UserDefaults::standard().set("UnrelatedKey", "x");

    std::string data = backup();
    // The raw text is searched, not a parsed member, so the secret would be found wherever it
    // stood.
    EXPECT_EQ(data.find("ssh secret"), std::string::npos);
    EXPECT_NE(data.find("\n  \"appConfig\""), std::string::npos) << "indented, sorted";
    Dictionary document = parseObject(data);
    EXPECT_EQ(document.string("format"), QMSSettingsBackupFormat);
    EXPECT_EQ(document.integer("version"), 3);
    // The time is written to the second, and the closing Z marks it as UTC.
    EXPECT_TRUE(std::regex_match(document.string("createdAt"), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    const Dictionary &connections = *document.dictionary("connections");
    // No host preset was added, yet "My Hosts" is listed, because its empty container is exported
    // too.
    EXPECT_EQ(connections.keys(), (std::vector<std::string>{"Local Forwards", "My Hosts"}));
    EXPECT_EQ(connections.dictionary("Local Forwards")->dictionary("children")->dictionary("web")->dictionary("config")->string("sshServer"),
              "example.org");
    EXPECT_FALSE(document.dictionary("appConfig")->contains("instanceUUID"));
    EXPECT_EQ(document.dictionary("appConfig")->string("managedConnectionAccount"), "ops");
    // Of the three defaults set above one remains: the malformed one and the unrelated key are
    // both missing. The value false must be kept and not treated as unset.
    EXPECT_EQ(*document.dictionary("userDefaults"), (Dictionary{{"QMSLogWrapLines", false}}));
    EXPECT_TRUE(document.dictionary("transparentProxy"));
    EXPECT_TRUE(QMSBackupService::validateBackupData(data).ok());
    EXPECT_TRUE(QMSBackupService::backupDataContainsEnabledLocalCommands(data));
}

TEST_F(BackupDocumentTest, ContentThatJSONCannotCarryFailsTheBuildBeforeAnythingIsWritten) {
    // Raw bytes have no form in JSON, so this single value makes the whole build fail with 8
    // instead of being left out.
    addConnection("vnc", ConnectionTypeLocalForward, Dictionary{{"postConnectVNCAppBookmark", Data{1, 2, 3}}});
    auto data = QMSBackupService::backupDataForConnections(*tree, *appConfig, "pw");
    EXPECT_EQ(codeOf(data), 8);

    EXPECT_FALSE(QMSBackupService::isValidJSONContent(Value(foundation::Date::now())));
    // NaN has no JSON form either. Placing it inside an array shows that the check goes into
    // nested values.
    EXPECT_FALSE(QMSBackupService::isValidJSONContent(Value(Array{Value(std::nan(""))})));
    // The byte 0xFF cannot occur in UTF-8, so the key is refused although its value is fine.
    EXPECT_FALSE(QMSBackupService::isValidJSONContent(Value(Dictionary{{"bad \xff key", 1}})));
    EXPECT_TRUE(QMSBackupService::isValidJSONContent(Value(Dictionary{{"a", Array{nullptr, true, 1, 2.5, "x"}}})));
}

TEST_F(BackupDocumentTest, ContainersAreKeyedByTheirRecordsTypeOrTheirLegacyName) {
    // The host presets' container is always there and empty: keyed by its name.
    auto canonical = QMSBackupService::canonicalConnectionsForConnections(*tree);
    ASSERT_TRUE(canonical.ok());
    EXPECT_EQ(canonical->keys(), std::vector<std::string>{"My Hosts"});

    // A record of type 6 has no canonical container.
    auto managed = addConnection("managed", ConnectionTypeLocalForward);
    // The record stays in its old container and only its type changes. The resulting 15 shows that
    // the records decide the key, not the container's familiar name.
    managed->setType(ConnectionTypeManaged);
    EXPECT_EQ(codeOf(QMSBackupService::canonicalConnectionsForConnections(*tree)), 15);
    EXPECT_EQ(codeOf(QMSBackupService::backupDataForConnections(*tree, *appConfig, "pw")), 15);
    // The type is put back first, so that a 15 further down can only come from the added
    // container.
    managed->setType(ConnectionTypeLocalForward);
    EXPECT_TRUE(QMSBackupService::canonicalConnectionsForConnections(*tree).ok());

    // A container whose name stands for no type, and two containers of one type.
    auto odd = QMSConnection::initWithName("Odd Things", ConnectionTypeContainer, Dictionary{});
    auto roots = tree->children();
    roots.push_back(odd);
    tree->setChildren(roots);
    EXPECT_EQ(codeOf(QMSBackupService::canonicalConnectionsForConnections(*tree)), 15);
    odd->setName("Local Forwards (old)");
    // The name alone still stands for no type, but the child's type now maps this container to
    // "Local Forwards". That key is already taken by the existing container, and the clash is
    // refused rather than merged.
    odd->setChildren({QMSConnection::initWithName("other", ConnectionTypeLocalForward)});
    EXPECT_EQ(codeOf(QMSBackupService::canonicalConnectionsForConnections(*tree)), 15);

    // These types have no container of their own, and the function answers with an empty result,
    // not with an error.
    for (ConnectionType type : {0, 6, 11, 100}) EXPECT_FALSE(QMSBackupService::canonicalContainerNameForType(type));
}

TEST_F(BackupDocumentTest, DefaultFileNameIsTheComputerNameMadeSafe) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // one character, two UTF-16 units
    // The computer name comes first, then the host name, then "Tallowgate". Blanks at the ends are
    // trimmed, and a run of unsuitable characters becomes one underscore, so "a//b::c" gives
    // "a_b_c"; "/" gives "_" and does not fall back. The name is cut after 80 whole characters: 79
    // letters and the emoji fit, though they take 81 UTF-16 units, while after 80 letters the
    // emoji is dropped.
    struct Case {
        std::optional<std::string> computer, host;
        std::string expected;
    } cases[] = {
        {"My Mac/Pro: Test", "host", "My Mac_Pro_ Test"},
        {"", "", "Tallowgate"},
        {"", "build-host", "build-host"},
        {"  Tab\tand\nbreak\\back  ", "", "Tab_and_break_back"},
        {"a//b::c", "", "a_b_c"},
        {"/", "", "_"},
        {std::string(79, 'a') + emoji + "tail", "", std::string(79, 'a') + emoji},
        {std::string(80, 'b') + emoji, "", std::string(80, 'b')},
    };
    const std::regex stamp(R"(_\d{8}-\d{6}\.tallowgatebackup)");
    for (const Case &c : cases) {
        sys::ComputerName::setForTesting(c.computer, c.host);
        std::string name = QMSBackupService::defaultBackupFilename();
        // The name must be longer than the expected part, or there would be no suffix to cut off
        // and match below.
        ASSERT_GT(name.size(), c.expected.size());
        EXPECT_EQ(name.substr(0, c.expected.size()), c.expected) << name;
        // The whole remainder has to match the stamp, so a name that was not cut short, such as
        // one still holding "tail", fails here.
        EXPECT_TRUE(std::regex_match(name.substr(c.expected.size()), stamp)) << name;
    }
}

}  // namespace

// What a restore switched off is named record by record; a long list names its first ten.
TEST(RestoredSettingsMessageTest, NamesEachRecordAndWhatItHadOn) {
    const std::string head = "The restored settings are now in use. These imported settings stay switched off until you review "
                             "them in the connection's editor and switch them on again:\n";
    EXPECT_EQ(QMSRestoredSettingsMessage({}), "The restored settings are now in use.");
    // The number at the end of each record picks the wording for postConnectAction: 2 gives "Open
    // VNC", 3 "Open proxy browser", and 9, which has no wording of its own, the general "After
    // Connect action".
    EXPECT_EQ(QMSRestoredSettingsMessage({{"db", {"localCommandEnabled", "postConnectAction"}, 2},
                                          {"proxy", {"addSSHOptions", "postConnectAction"}, 3},
                                          {"odd", {"useScriptForHostname", "remoteScriptEnabled", "postConnectAction"}, 9}}),
              head + "\n\u201Cdb\u201D: local script, After Connect: Open VNC"
                     "\n\u201Cproxy\u201D: custom SSH options, After Connect: Open proxy browser"
                     "\n\u201Codd\u201D: hostname script, remote script, After Connect action");
    std::vector<QMSSwitchedOffCommands> many;
    for (int i = 1; i <= 12; ++i) many.push_back({"c" + std::to_string(i), {"postConnectAction"}, 1});
    const std::string text = QMSRestoredSettingsMessage(many);
    // Twelve records are given and ten are named, so c10 is the last line before the remark on the
    // other 12 - 10 = 2.
    EXPECT_NE(text.find("\u201Cc10\u201D: After Connect: Open URL\nand 2 more connections"), std::string::npos) << text;
    EXPECT_EQ(text.find("c11"), std::string::npos);
}

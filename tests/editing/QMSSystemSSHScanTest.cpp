// The ssh configuration scan over real files in a temp home: tokens, includes, Match blocks,
// aliases, identifiers, identities, the folders of the "Local SSH Config" list and the limits
// on outside input.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "editing/QMSSystemSSHScan.h"
#include "editing/QMSTypeEditorSupport.h"
#include "model/QMSUser.h"
#include "platform/foundation/Paths.h"
#include "support/TempHome.h"

namespace fs = std::filesystem;
using foundation::Dictionary;

namespace {

class QMSSystemSSHScanTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        // The scan reports files with symbolic links resolved, and the tests compare whole paths,
        // so the home path has to be resolved in the same way.
        home = fs::canonical(tempHome().home()).string();
        ssh = home + "/.ssh";
        fs::create_directories(ssh);
    }
    // Takes a path relative to the home folder, not to .ssh, and makes missing parent folders.
    // Binary mode keeps bytes such as a lone 0xe9 as they are. The returned path can be compared
    // directly with the files a scan reports.
    std::string write(const std::string &relative, const std::string &text) {
        std::string path = home + "/" + relative;
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // Reads the files as they are at the time of the call, so a test may rewrite the config and
    // scan again.
    SystemSSHScanResult scan() { return QMSRunSystemSSHScan(ssh, {}); }
    static std::vector<std::string> aliases(const SystemSSHScanResult &r) {
        std::vector<std::string> out;
        for (const auto &h : r.hosts) out.push_back(h.alias);
        return out;
    }
    std::string home, ssh;
};

TEST(QMSSSHConfigLineTokensTest, QuotesBackslashesCommentsAndBlanks) {
    struct Case {
        const char *line;
        std::vector<std::string> tokens;
    };
    // Pieces that touch form one token, so 'a b'c gives "a bc", and an empty pair of quotes still
    // counts as a token. Outside quotes "#" ends the line even in mid-word. A backslash escapes a
    // blank or a quote but stands for itself at the end of the line. "=" doesn't split here:
    // Port=22 stays whole, and separating keyword from value is left to a later step.
    const Case cases[] = {
        {"Host web db", {"Host", "web", "db"}},
        {"  HostName\t example.org  ", {"HostName", "example.org"}},
        {"IdentityFile \"~/my keys/id\"", {"IdentityFile", "~/my keys/id"}},
        {"User 'a b'c", {"User", "a bc"}},
        {"User \"\"", {"User", ""}},
        {"ProxyCommand \"nc # %h\" # trailing", {"ProxyCommand", "nc # %h"}},
        {"Host web#comment", {"Host", "web"}},
        {"# all comment", {}},
        {"User a\\ b", {"User", "a b"}},
        {"User \"a\\\"b\"", {"User", "a\"b"}},
        {"User ab\\", {"User", "ab\\"}},
        {"Port=22", {"Port=22"}},
        {"Host \"unterminated", {"Host", "unterminated"}},
        {"Port 22\r", {"Port", "22"}},
    };
    for (const auto &c : cases) EXPECT_EQ(QMSSSHConfigLineTokens(c.line), c.tokens) << c.line;
}

TEST_F(QMSSystemSSHScanTest, HostsAndKeptKeywordsMakeTheSanitisedText) {
    std::string config = write(".ssh/config",
                               "# mine\n"
                               "Host web db\n"
                               "  HostName=web.example.org\n"
                               "  User = alice\n"
                               "  Port 2222\n"
                               "  ForwardAgent yes\n"
                               "Host *\n"
                               "  IdentityFile ~/.ssh/id_a\n"
                               "Host !bad ba? b* \"\" web\n"
                               "Match host db\n"
                               "  User mallory\n"
                               "Host lone\n"
                               "Hostname\n");
    auto r = scan();
    ASSERT_EQ(r.hosts.size(), 3u);
    EXPECT_EQ(r.hosts[0], (SystemSSHHostEntry{"web", config, 2}));
    EXPECT_EQ(r.hosts[1], (SystemSSHHostEntry{"db", config, 2}));
    EXPECT_EQ(r.hosts[2], (SystemSSHHostEntry{"lone", config, 12}));
    // The text opens with "Host *" because keywords ahead of the first Host line apply to every
    // host. Keywords come out in lower case with "=" removed; ForwardAgent, the Match block and
    // the Hostname without a value are gone. The emptied pattern "" leaves two blanks before web.
    EXPECT_EQ(r.sanitizedText,
              "Host *\nInclude /dev/null\n"
              "Host web db\nInclude /dev/null\n"
              "hostname web.example.org\nuser alice\nport 2222\n"
              "Host *\nInclude /dev/null\n"
              "identityfile ~/.ssh/id_a\n"
              "Host !bad ba? b*  web\nInclude /dev/null\n"
              "Host lone\nInclude /dev/null\n");
    EXPECT_TRUE(r.includeFiles.empty());
    const Dictionary *web = r.resolved.dictionary("web");
    ASSERT_NE(web, nullptr);
    EXPECT_EQ(web->string("sshServer"), "web.example.org");
    EXPECT_EQ(web->string("sshUsername"), "alice");
    const Dictionary *db = r.resolved.dictionary("db");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->string("sshUsername"), "alice") << "the Match block's User is left out";
}

TEST_F(QMSSystemSSHScanTest, IncludesAreSortedReadOnceAndRestoreTheHostBlock) {
    std::string config = write(".ssh/config",
                               "Host first\n"
                               "  User one\n"
                               "Include config.d/*\n"
                               "  Port 2200\n"
                               "Include ~/extra/more.conf /missing/folder/x.conf\n"
                               "Include config\n");
    // This file and config.d/a include each other. Sorting puts a first: it opens ay, enters
    // b.conf for bee, and b.conf's Include of a is skipped because a has been read. Each return
    // repeats the Host line of the including block, which gives the sequence ay, bee, bee, ay
    // checked below.
    std::string b = write(".ssh/config.d/b.conf", "Host bee\nInclude config.d/a\n");
    std::string a = write(".ssh/config.d/a", "Host ay\nInclude config.d/b.conf\nHost first\n");
    std::string more = write("extra/more.conf", "Match all\nInclude ~/extra/self.conf\nHost extra\n");
    std::string self = write("extra/self.conf", "Host selfish\nInclude ~/extra/self.conf\n");
    auto r = scan();
    // Hosts are listed in reading order, so selfish, included above "Host extra", precedes extra.
    // An Include under Match is still followed. "Host first" in config.d/a adds nothing, because
    // the main file has already listed that alias.
    EXPECT_EQ(aliases(r), (std::vector<std::string>{"first", "ay", "bee", "selfish", "extra"}));
    // Each file appears once, in the order first read. The main file isn't listed, although it
    // includes itself.
    EXPECT_EQ(r.includeFiles, (std::vector<std::string>{a, b, more, self}));
    EXPECT_EQ(r.hosts[1].file, a);
    // After each included file the including block goes on (a cycle back to a read file too):
    // the Port belongs to "first".
    EXPECT_NE(r.sanitizedText.find("Host ay\nInclude /dev/null\nHost bee\nInclude /dev/null\nHost bee\nInclude /dev/null\n"
                                   "Host ay\nInclude /dev/null\nHost first\nInclude /dev/null\n"),
              std::string::npos)
        << r.sanitizedText;
    EXPECT_NE(r.sanitizedText.find("Host first\nInclude /dev/null\nport 2200\n"), std::string::npos) << r.sanitizedText;
    EXPECT_EQ(r.resolved.dictionary("first")->string("sshPort"), "2200");
    // Every folder a file or pattern lies in is watched; a missing one at its nearest parent ("/" never).
    EXPECT_TRUE(r.watchFolders.contains(ssh));
    EXPECT_TRUE(r.watchFolders.contains(ssh + "/config.d"));
    EXPECT_TRUE(r.watchFolders.contains(home + "/extra"));
    EXPECT_FALSE(r.watchFolders.contains("/"));
    EXPECT_EQ(r.mainFile, config);
}

TEST_F(QMSSystemSSHScanTest, SymlinksCountAsTheirTargetAndAMissingSSHFolderWatchesHome) {
    std::string real = write("dotfiles/ssh/hosts", "Host linked\n");
    // The config reaches the same file through this link and by its real path. Both lead to one
    // target, so it is read once and listed under the target's path.
    fs::create_symlink(real, ssh + "/hosts");
    write(".ssh/config", "Include hosts\nInclude ~/dotfiles/ssh/hosts\n");
    auto r = scan();
    ASSERT_EQ(r.hosts.size(), 1u);
    EXPECT_EQ(r.hosts[0].file, real);
    EXPECT_EQ(r.includeFiles, std::vector<std::string>{real});
    // The link's folder and the target's folder are both watched, since replacing the link or
    // editing the target each changes what a scan reads.
    EXPECT_TRUE(r.watchFolders.contains(ssh));
    EXPECT_TRUE(r.watchFolders.contains(home + "/dotfiles/ssh"));

    fs::remove_all(ssh);
    auto none = scan();
    EXPECT_TRUE(none.hosts.empty());
    // With .ssh gone, its nearest existing parent is watched, so a newly made .ssh folder can be
    // noticed.
    EXPECT_EQ(none.watchFolders, std::set<std::string>{home});
}

TEST_F(QMSSystemSSHScanTest, OutsideInputBeyondTheLimitsIsSkippedSilently) {
    // The padding sits on a comment line, so the file would parse to one host; it is over the
    // limit by the 9 bytes of its first line, and size alone rules it out.
    write(".ssh/big", "Host big\n" + std::string(SystemSSHScanState::kMaxFileBytes, '#'));
    write(".ssh/latin1", "Host caf\xe9\n");
    // Opening a FIFO for reading normally blocks until a writer appears, so a scan that didn't
    // skip it could hang here.
    ASSERT_EQ(::mkfifo((ssh + "/fifo").c_str(), 0600), 0);
    fs::create_directories(ssh + "/folder");
    write(".ssh/ok", "Host ok\n");
    // ok stands last, so finding it shows that the scan goes on after each skipped entry.
    write(".ssh/config", "Include big latin1 fifo folder ok\n");
    auto r = scan();
    EXPECT_EQ(aliases(r), std::vector<std::string>{"ok"});

    // At most kMaxFiles files per scan (the main file counts).
    std::string includes;
    for (int i = 0; i < 300; ++i) {
        char name[32];
        // Three digits make the sorted order of the names match the numbers; unpadded, "10" would
        // sort before "2" and the last host read would be another one.
        std::snprintf(name, sizeof name, "many/%03d", i);
        write(std::string(".ssh/") + name, "Host h" + std::to_string(i) + "\n");
    }
    write(".ssh/config", "Include many/*\n");
    auto many = scan();
    EXPECT_EQ(many.hosts.size(), SystemSSHScanState::kMaxFiles - 1);
    // Files 000 to 254 are 255 includes; with the main file that makes 256, the limit.
    EXPECT_EQ(many.hosts.back().alias, "h254");
}

TEST(QMSSystemSSHHomeFolderTest, IsTheUserDatabasesHomeNotHOMEUnlessReplaced) {
    testsupport::TempHome home;
    struct passwd *entry = ::getpwuid(::getuid());
    ASSERT_TRUE(entry && entry->pw_dir);
    // A null provider brings back the user database's home, which the temp home's HOME doesn't
    // change.
    QMSSetSystemSSHHomeFolderProvider(nullptr);
    EXPECT_EQ(QMSSystemSSHHomeFolder(), entry->pw_dir);
    EXPECT_EQ(QMSSystemSSHFolder(), std::string(entry->pw_dir) + "/.ssh");
    EXPECT_EQ(QMSExpandedSystemSSHIdentityPath("~/.ssh/id"), std::string(entry->pw_dir) + "/.ssh/id");
    EXPECT_NE(QMSSystemSSHHomeFolder(), home.home());
    // The provider is shared by the whole process. Left unset, later tests would scan the
    // account's own ssh folder.
    QMSSetSystemSSHHomeFolderProvider([] { return foundation::paths::home(); });
    EXPECT_EQ(QMSSystemSSHFolder(), home.home() + "/.ssh");
}

// Where HOME and the user database disagree, an identity chooser opens the ssh folder the scan
// reads (the one the ssh client reads), not $HOME/.ssh.
TEST(QMSSystemSSHHomeFolderTest, TheIdentityChooserOpensTheFolderTheScanReads) {
    testsupport::TempHome home;
    const std::string elsewhere = home.root() + "/elsewhere";
    std::filesystem::create_directories(elsewhere + "/.ssh");
    // The folder is captured by copy because the provider is called after this statement, from
    // within the two calls below.
    QMSSetSystemSSHHomeFolderProvider([elsewhere] { return elsewhere; });
    const std::string fromNothing = QMSIdentityFileStartFolder("");
    // A path whose folder doesn't exist leads to the same start folder as an empty one.
    const std::string fromAGoneFolder = QMSIdentityFileStartFolder("/nonexistent/folder/id");
    QMSSetSystemSSHHomeFolderProvider([] { return foundation::paths::home(); });
    EXPECT_EQ(fromNothing, elsewhere + "/.ssh");
    EXPECT_EQ(fromAGoneFolder, elsewhere + "/.ssh");
}

TEST(QMSSystemSSHHostIDTest, IsTheSHA256OfFileAndAlias) {
    // The written-out digest pins how file and alias enter the hash. Items use this ID as their
    // UUID, so a change in the hashing would give the same hosts new UUIDs.
    EXPECT_EQ(QMSSystemSSHHostID("/home/u/.ssh/config", "web"),
              "system-ssh-eef452f8486221668734ef283cca841e6819abeb7df1549c096d58019f86e659");
    EXPECT_NE(QMSSystemSSHHostID("/home/u/.ssh/config", "web"), QMSSystemSSHHostID("/home/u/.ssh/other", "web"));
}

TEST_F(QMSSystemSSHScanTest, IdentitiesAreExpandedReadableAndWithoutRepeats) {
    std::string key = write(".ssh/id_a", "k");
    std::string other = write("keys/id_b", "k");
    EXPECT_EQ(QMSExpandedSystemSSHIdentityPath("~/.ssh/id_a"), key);
    EXPECT_EQ(QMSExpandedSystemSSHIdentityPath("%d/.ssh/id_a"), key);
    // A relative path starts at the home folder, not at .ssh, and ".." is worked out in the text.
    // "%d" stands for the home folder, while an empty path stays empty instead of becoming the
    // home folder.
    EXPECT_EQ(QMSExpandedSystemSSHIdentityPath("keys/../keys/id_b"), other);
    EXPECT_EQ(QMSExpandedSystemSSHIdentityPath("%d"), home);
    EXPECT_EQ(QMSExpandedSystemSSHIdentityPath(""), "");
    EXPECT_EQ(QMSExpandedSystemSSHIdentityPath("/etc//ssh/"), "/etc/ssh");

    using foundation::Array;
    // Explicit files come first: NONE is passed over in any letter case, id_b is kept and the
    // missing file dropped. Of the second list id_a is kept, id_b is a repeat and 7 is no string,
    // which leaves id_b, then id_a.
    Dictionary settings{{"sshExplicitIdentityFiles", Array{"NONE", "%d/keys/id_b", "~/.ssh/missing"}},
                        {"sshIdentityFiles", Array{"~/.ssh/id_a", "keys/id_b", 7}}};
    EXPECT_EQ(QMSResolvedSystemSSHIdentities(settings), (std::vector<std::string>{other, key}));
    // The disabled flag outweighs both lists, even though their files still exist.
    settings.set("sshIdentityDisabled", true);
    EXPECT_TRUE(QMSResolvedSystemSSHIdentities(settings).empty());
}

TEST_F(QMSSystemSSHScanTest, ItemsGoIntoFileFoldersAfterwardsTheMainFilesHosts) {
    write(".ssh/id_ok", "k");
    std::string config = write(".ssh/config",
                               "Host main\n  IdentityFile ~/.ssh/id_ok\n  ProxyJump jumpy\n"
                               "Include conf.d/*\n"
                               "Host nokey\n  IdentityFile none\n");
    std::string work = write(".ssh/conf.d/work.conf", "Host jumpy\n  HostName j.example.org\n  User bob\n");
    write(".ssh/conf.d/empty.conf", "# nothing\n");
    write(".ssh/conf.d/plain", "Host hidden\n  IdentityFile ~/.ssh/missing\n");
    auto r = scan();
    auto folder = QMSConnection::initWithName("Local SSH Config", ConnectionTypeContainer);
    auto children = QMSSystemSSHFolderChildren(r, folder);
    // Two file folders come first, then the main file's two hosts. empty.conf has no hosts and so
    // gets no folder, and work.conf is shown without its extension.
    ASSERT_EQ(children.size(), 4u);
    EXPECT_EQ(children[0]->name(), "plain");
    EXPECT_EQ(children[1]->name(), "work");
    EXPECT_EQ(children[1]->connectionConfig().string("folderID"), "system-ssh-file:" + work);
    EXPECT_EQ(children[1]->parent(), folder);
    EXPECT_EQ(children[2]->name(), "main");
    EXPECT_EQ(children[3]->name(), "nokey");
    ASSERT_EQ(children[1]->children().size(), 1u);
    auto jumpy = children[1]->children()[0];
    EXPECT_EQ(jumpy->parent(), children[1]);

    Dictionary main = children[2]->connectionConfig();
    // The block sets neither HostName nor User, so the alias serves as the address and the current
    // user's name as the login.
    EXPECT_EQ(main.string("sshServer"), "main");
    EXPECT_EQ(main.string("sshUsername"), QMSUser::currentUser()->userName());
    EXPECT_EQ(main.string("sshIdentityFile"), ssh + "/id_ok");
    EXPECT_EQ(main.integer("useCustomIdentity"), 1);
    EXPECT_EQ(main.string("UUID"), QMSSystemSSHHostID(config, "main"));
    EXPECT_EQ(main.string("systemSSHSourceFile"), config);
    EXPECT_EQ(main.integer("systemSSHSourceLine"), 1);
    // jumpy is an alias the scan knows, so the jump becomes an entry of its own with that host's
    // source file and ID, and no separate route is stored.
    EXPECT_FALSE(main.contains("systemSSHJumpRoute"));
    const foundation::Array *jumps = main.array("systemSSHJumpHosts");
    ASSERT_TRUE(jumps && jumps->size() == 1);
    EXPECT_EQ((*jumps)[0].asDictionary()->string("systemSSHSourceFile"), work);
    EXPECT_EQ((*jumps)[0].asDictionary()->string("UUID"), QMSSystemSSHHostID(work, "jumpy"));

    // Two ways to end up without a key: nokey says "none", and hidden in plain names a file that
    // doesn't exist. Both leave the path out and the custom identity off.
    for (const auto &keyless : {children[3]->connectionConfig(), children[0]->children()[0]->connectionConfig()}) {
        EXPECT_FALSE(keyless.contains("sshIdentityFile"));
        EXPECT_EQ(keyless.integer("useCustomIdentity"), 0);
    }

    // The copy as a host preset keeps address, port, user and the absolute identity only.
    Dictionary preset = QMSSystemSSHPresetConfig(*jumpy);
    EXPECT_EQ(preset.string("sshServer"), "j.example.org");
    EXPECT_EQ(preset.string("sshUsername"), "bob");
    // jumpy has no IdentityFile, so its copy has the custom identity switched off.
    EXPECT_EQ(preset.integer("useCustomIdentity"), 0);
    EXPECT_FALSE(preset.contains("systemSSHSourceFile"));
}

}  // namespace

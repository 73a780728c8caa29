// The console's tables: configuration reading, prompt texts, command lines (checked by ssh -G),
// and the known-hosts reader.

#include <pwd.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "console/QMSConsoleConfiguration.h"
#include "platform/foundation/Process.h"
#include "support/PeerProcess.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

// Runs hand-built configurations through the console's reading, prompt, command and known-hosts
// functions and compares the results with literal tables. Stored dictionaries go in through
// QMSConsoleConfiguration::from, while the other tests fill the configuration's fields directly.
// Command lines are compared as argument lists and also given to the real ssh, whose -G report is
// parsed into a map, so a test can check what ssh understood and not just what was passed. The
// HOME test changes the process environment and puts it back at its end.
Dictionary remote(std::initializer_list<std::pair<const char *, Value>> entries) {
    Dictionary d;
    for (const auto &[k, v] : entries) d.set(k, v);
    return d;
}

// What ssh itself reads from an argument list: its -G report as keyword → value.
std::map<std::string, std::string> sshEffective(const std::vector<std::string> &arguments) {
    std::vector<std::string> args = {"-G"};
    // -G prints the configuration and exits; -tt is not an option of its own there.
    for (const auto &a : arguments)
        if (a != "-tt") args.push_back(a);
    auto result = foundation::runProcess(QMSConsoleSSHPath, args, std::nullopt, 20);
    std::map<std::string, std::string> out;
    // A failed run records a test failure and returns an empty map, so lookups with [] in the
    // callers give empty strings and the test goes on.
    if (!result.ok() || result->exitStatus != 0) {
        ADD_FAILURE() << "ssh -G failed: " << (result.ok() ? result->standardError : result.error().localizedDescription());
        return out;
    }
    std::string text = result->standardOutput;
    // Walks the report line by line. A last line without a newline ends at the text's size, and
    // pos then moves past it, which ends the loop.
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        size_t space = line.find(' ');
        // A keyword reported more than once has its values joined with "|", so values a and b
        // become "a|b". The right side of += is evaluated before the left, so contains() still
        // sees the map without the new key and the first value gets no separator.
        if (space != std::string::npos) out[line.substr(0, space)] += (out.contains(line.substr(0, space)) ? "|" : "") + line.substr(space + 1);
        pos = end + 1;
    }
    return out;
}

}  // namespace

TEST(ConsoleConfigurationTest, MistypedValuesTakeTheDefaults) {
    // Each entry has a type its field does not take. The port is the text "2222" and is not
    // converted, so the result is 22; the boolean user name becomes empty text and not "true".
    Dictionary d = remote({{"local", Value(1)}, {"host", Value(7)}, {"port", Value("2222")}, {"username", Value(true)},
                           {"consoleAppearance", Value("purple")}, {"jumpHosts", Value("none")}, {"title", Value(3)},
                           {"systemSSHBookmarks", Value(Array{Value("not data"), Value(foundation::Data{'/', 't'})})}});
    QMSConsoleConfiguration c = QMSConsoleConfiguration::from(d);
    EXPECT_FALSE(c.local);
    EXPECT_EQ(c.host, "");
    EXPECT_EQ(c.port, 22);
    EXPECT_EQ(c.username, "");
    EXPECT_EQ(c.consoleAppearance, "auto");
    EXPECT_TRUE(c.jumpHosts.empty());
    // Elements of a list are judged singly: the string is dropped and the data element stays,
    // which leaves one of two.
    EXPECT_EQ(c.systemSSHBookmarks.size(), 1u);
    EXPECT_FALSE(c.sshConfigPath);

    // The plain string in the list is dropped, but a dictionary with one bad field is kept: the
    // numeric host becomes empty and the entry still counts.
    Dictionary jumps = remote({{"host", Value("h")}, {"port", Value(2200)},
                               {"jumpHosts", Value(Array{Value("skip"), Value(remote({{"alias", Value("j1")}, {"host", Value(5)}}))})}});
    c = QMSConsoleConfiguration::from(jumps);
    EXPECT_EQ(c.title, "h");  // the host when absent
    EXPECT_EQ(c.port, 2200);
    ASSERT_EQ(c.jumpHosts.size(), 1u);
    EXPECT_EQ(c.jumpHosts[0].name, "j1");  // the alias when absent
    EXPECT_EQ(c.jumpHosts[0].host, "");
}

TEST(ConsoleConfigurationTest, PromptTextsAnswerTheHostAndShowTheNamesTheUserKnows) {
    QMSConsoleConfiguration c;
    c.host = "10.0.0.5";
    c.hostKeyAlias = "tg-alias";
    c.username = "alice";
    c.password = "s3cret";
    c.title = "Prod\x01";
    // The fields are alias, host, user name and shown name, in that order. The second entry has
    // the same text for alias, host and name.
    c.jumpHosts = {{"j-alias", "jump.example", "bob", "Bastion"}, {"j2", "j2", "carol", "j2"}};
    QMSConsolePrompts p = QMSConsolePromptTexts(c);
    // The password is tied to the target's own prompts, once by host and once by host key alias.
    // Neither jump host has an entry, so the target's password is not offered at bob's or carol's
    // prompt.
    EXPECT_EQ(p.savedPasswords, (QMSConsoleSavedPasswords{{"alice@10.0.0.5's password:", "s3cret"},
                                                          {"alice@tg-alias's password:", "s3cret"}}));
    // The comparison covers order too: the target's password prompts, then four entries for the
    // first jump host, then the target's bracketed form. The \x01 in the title is gone from the
    // shown text.
    const std::vector<QMSConsolePromptReplacement> expected = {
        {"alice@10.0.0.5's password:", "alice@Prod's password:"},
        {"alice@tg-alias's password:", "alice@Prod's password:"},
        {"bob@j-alias's password:", "bob@Bastion's password:"},
        {"(bob@j-alias)", "(bob@Bastion)"},
        {"bob@jump.example's password:", "bob@Bastion's password:"},
        {"(bob@jump.example)", "(bob@Bastion)"},
        // j2's name equals its alias and host: nothing to rewrite.
        {"(alice@tg-alias)", "(alice@Prod)"},
    };
    EXPECT_EQ(p.replacements, expected);

    // A title of control characters only: the prompt shows nothing for it, the bracketed form the host.
    c.title = "\x1b\x07";
    c.jumpHosts.clear();
    p = QMSConsolePromptTexts(c);
    // Two password prompts and one bracketed form remain once the jump hosts are cleared. The
    // ASSERT guards the indexing below.
    ASSERT_EQ(p.replacements.size(), 3u);
    EXPECT_EQ(p.replacements[0].display, "alice@'s password:");
    EXPECT_EQ(p.replacements[2], (QMSConsolePromptReplacement{"(alice@tg-alias)", "(alice@10.0.0.5)"}));

    // No password: nothing is answered; a local console has no prompts at all.
    c.password.clear();
    EXPECT_TRUE(QMSConsolePromptTexts(c).savedPasswords.empty());
    c.local = true;
    EXPECT_TRUE(QMSConsolePromptTexts(c).replacements.empty());
}

TEST(ConsoleConfigurationTest, CommandFormsAreWhatSshReads) {
    testsupport::TempFolder folder("console-cmd");
    // The space in the file name makes the test cover a path that ssh would otherwise split into
    // two files.
    const std::string knownHosts = folder.file("known hosts");
    std::ofstream(knownHosts) << "prod,10.0.0.5 ssh-rsa AAAA\n";

    QMSConsoleConfiguration c;
    c.host = "-oProxyCommand=touch /tmp/owned";
    c.port = 2222;
    c.username = "alice";
    c.knownHostsPath = knownHosts;
    c.hostKeyAlias = "prod";
    QMSConsoleCommand cmd = QMSConsoleCommandFor(c);
    EXPECT_EQ(cmd.executable, "/usr/bin/ssh");
    EXPECT_FALSE(cmd.workingDirectory);
    // Taking end() - 4 below is only valid with at least four arguments.
    ASSERT_GE(cmd.arguments.size(), 4u);
    // The host is never read as an option.
    EXPECT_EQ(std::vector<std::string>(cmd.arguments.end() - 4, cmd.arguments.end()),
              (std::vector<std::string>{"-l", "alice", "--", "-oProxyCommand=touch /tmp/owned"}));

    c.host = "server.test";
    cmd = QMSConsoleCommandFor(c);
    auto g = sshEffective(cmd.arguments);
    EXPECT_EQ(g["hostname"], "server.test");
    EXPECT_EQ(g["port"], "2222");
    EXPECT_EQ(g["user"], "alice");
    EXPECT_EQ(g["stricthostkeychecking"], "ask");
    EXPECT_EQ(g["globalknownhostsfile"], "/dev/null");
    EXPECT_EQ(g["userknownhostsfile"], knownHosts);
    EXPECT_EQ(g["hostkeyalias"], "prod");
    EXPECT_EQ(g["connecttimeout"], "10");
    EXPECT_EQ(g["identityagent"], "none");
    EXPECT_EQ(g["identitiesonly"], "yes");
    EXPECT_EQ(g["kbdinteractiveauthentication"], "yes");
    EXPECT_EQ(g["passwordauthentication"], "yes");
    EXPECT_EQ(g["gssapiauthentication"], "no");
    EXPECT_EQ(g["hostbasedauthentication"], "no");
    EXPECT_EQ(g["controlmaster"], "false");
    // Derived from the known-hosts file: the alias prod has one ssh-rsa key there, and that key
    // type stands for three signature algorithms, the SHA-2 ones first. Limiting ssh to these
    // makes the server present the key type already on record.
    EXPECT_EQ(g["hostkeyalgorithms"], "rsa-sha2-512,rsa-sha2-256,ssh-rsa");
    // No identity path is set yet, so public key sign-in is off and missing from the preferred
    // methods. Setting the path below turns it on and puts it first.
    EXPECT_EQ(g["pubkeyauthentication"], "false");
    EXPECT_EQ(g["preferredauthentications"], "keyboard-interactive,password");

    c.identityPath = folder.write("id_test", "key", 0600);
    g = sshEffective(QMSConsoleCommandFor(c).arguments);
    EXPECT_EQ(g["identityfile"], c.identityPath);
    EXPECT_EQ(g["pubkeyauthentication"], "true");
    EXPECT_EQ(g["preferredauthentications"], "publickey,keyboard-interactive,password");

    // Without a known-hosts file or alias ssh still starts, with its own defaults for those.
    QMSConsoleConfiguration bare;
    bare.host = "h.test";
    g = sshEffective(QMSConsoleCommandFor(bare).arguments);
    EXPECT_EQ(g["hostname"], "h.test");
    EXPECT_EQ(g["port"], "22");
    EXPECT_FALSE(g.contains("hostkeyalias"));
    // ssh may report its own default list here, but an empty value would mean that the option was
    // passed with nothing in it.
    EXPECT_FALSE(g.contains("hostkeyalgorithms") && g["hostkeyalgorithms"] == "");

    // The two configuration-file forms.
    const std::string config = folder.file("console.ssh_config");
    std::ofstream(config) << "Host prod\n  HostName 192.0.2.7\n  Port 2022\n";
    // The copy keeps the port, user, identity and known-hosts path of c, yet none of them appear
    // in the arguments: with a configuration file, ssh gets just the file and the alias, and the
    // port 2022 comes from the file.
    QMSConsoleConfiguration withFile = c;
    withFile.sshConfigPath = config;
    EXPECT_EQ(QMSConsoleCommandFor(withFile).arguments, (std::vector<std::string>{"-tt", "-F", config, "--", "prod"}));
    g = sshEffective(QMSConsoleCommandFor(withFile).arguments);
    EXPECT_EQ(g["hostname"], "192.0.2.7");
    EXPECT_EQ(g["port"], "2022");
    QMSConsoleConfiguration system = withFile;
    system.systemSSHConfigPath = config;
    system.host = "prod";
    EXPECT_EQ(QMSConsoleCommandFor(system).arguments, (std::vector<std::string>{"-tt", "-F", config, "--", "prod"}));
}

TEST(ConsoleConfigurationTest, LocalConsoleRunsTheLoginShellInTheHomeFolder) {
    QMSConsoleConfiguration c;
    c.local = true;
    c.host = "ignored";
    QMSConsoleCommand cmd = QMSConsoleCommandFor(c);
    EXPECT_EQ(cmd.executable, QMSConsoleLoginShell());
    EXPECT_EQ(cmd.executable.front(), '/');
    EXPECT_EQ(cmd.arguments, std::vector<std::string>{"-l"});
    EXPECT_EQ(cmd.workingDirectory, QMSConsoleHomeFolder());
}

// The shell starts where HOME points, not in the account database's home; a HOME that names no
// folder falls back to that.
TEST(ConsoleConfigurationTest, TheLocalConsoleStartsWhereHOMEPoints) {
    testsupport::TempFolder folder("console-home");
    const char *saved = std::getenv("HOME");
    // The text is copied because the later setenv calls may invalidate the pointer that getenv
    // returned.
    const std::string previous = saved ? saved : "";
    QMSConsoleConfiguration c;
    c.local = true;
    ::setenv("HOME", folder.path().c_str(), 1);
    EXPECT_EQ(QMSConsoleCommandFor(c).workingDirectory, folder.path());
    ::setenv("HOME", folder.file("missing").c_str(), 1);
    const passwd *pw = ::getpwuid(::getuid());
    ASSERT_TRUE(pw && pw->pw_dir);
    EXPECT_EQ(QMSConsoleCommandFor(c).workingDirectory, std::string(pw->pw_dir));
    // An unset HOME differs from an empty one, so it is removed again if it was absent at the
    // start.
    if (saved) ::setenv("HOME", previous.c_str(), 1);
    else ::unsetenv("HOME");
}

TEST(ConsoleConfigurationTest, KnownHostsLinesGiveTheAliasesAlgorithms) {
    testsupport::TempFolder folder("console-kh");
    const std::string path = folder.file("known_hosts");
    std::ofstream(path) << "@cert-authority prod ssh-ed25519 AAAA\n"
                           "@revoked prod ecdsa-sha2-nistp256 AAAA\n"
                           "other,prod ssh-rsa AAAA comment\r\n"
                           "prod ssh-ed25519\n"                              // two fields
                           "|1|abc=|def= ecdsa-sha2-nistp384 AAAA\n"         // hashed name
                           "Prod ssh-dss AAAA\n"                             // case matters
                           "prodx ecdsa-sha2-nistp521 AAAA\n"
                           "  prod\tecdsa-sha2-nistp521   AAAA\n"
                           "prod ssh-rsa AAAB\n"
                           "prod unknown-type AAAA\n";
    // Only the plain prod lines with three fields count. The ssh-rsa line gives three algorithms,
    // its second key adds no duplicates, and the line indented with spaces and split by a tab
    // gives nistp521. Marked lines, the hashed name, prodx and the unknown type give nothing.
    // Results keep the order of first appearance.
    EXPECT_EQ(QMSConsoleTrustedHostKeyAlgorithms(path, "prod"),
              (std::vector<std::string>{"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa", "ecdsa-sha2-nistp521"}));
    EXPECT_TRUE(QMSConsoleTrustedHostKeyAlgorithms(folder.file("missing"), "prod").empty());
    EXPECT_TRUE(QMSConsoleTrustedHostKeyAlgorithms(path, "").empty());
}

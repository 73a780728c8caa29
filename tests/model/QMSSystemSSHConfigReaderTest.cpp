// The ssh_config reader and the platform parser under it: the parser's resolution against
// OpenSSH's own "ssh -G", the reader's block test and jump-route analysis, and what ends up in an
// alias's settings.

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "model/QMSSystemSSHConfigReader.h"
#include "model/QMSUser.h"
#include "platform/system/SSHConfigParser.h"
#include "support/PeerProcess.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;
namespace HostKey = SystemSSHHostKey;

namespace {

// The normalised text the scan hands the reader: a leading "Host *" block, and each Host line
// followed by "Include /dev/null".
std::string normalised(const std::string &body) { return "Host *\nInclude /dev/null\n" + body; }

// Wraps plain literals as Values, so that an expected list can be compared directly with an Array
// taken from the settings.
Array strings(std::initializer_list<const char *> values) {
    Array out;
    for (const char *v : values) out.emplace_back(v);
    return out;
}

// What sshIdentityFiles holds when no matching block names an IdentityFile, both for an alias and
// for a jump hop.
Array defaultIdentities() {
    return strings({"~/.ssh/id_dsa", "~/.ssh/id_ecdsa", "~/.ssh/id_ecdsa_sk", "~/.ssh/id_ed25519",
                    "~/.ssh/id_ed25519_sk", "~/.ssh/id_rsa"});
}

// Returns a copy, since the pointer leads into a local dictionary. An alias without settings gives
// an empty Dictionary, so a test that must tell refused text from empty settings calls parse
// itself.
Dictionary settingsOf(const std::string &text, const std::string &alias) {
    Dictionary all = QMSSystemSSHConfigReader::parse(text, {alias});
    const Dictionary *d = all.dictionary(alias);
    return d ? *d : Dictionary{};
}

// The result refers into settings, which must therefore outlive it: don't pass a temporary. A
// missing route looks the same as an empty one here, so tests that care about the difference also
// check the array pointer.
const Array &route(const Dictionary &settings) {
    static const Array none;
    const Array *r = settings.array(HostKey::systemSSHJumpRoute);
    return r ? *r : none;
}

}  // namespace

// ---- Platform parser ----------------------------------------------------------------------------

TEST(SSHConfigParserTest, PatternsAreCaseSensitiveGlobsWithoutNegation) {
    // A "!" is an ordinary character to this matcher, so "!web" matches only the name "!web". "?"
    // takes one whole character, not one byte: the "ü" in "hüst" is more than one byte in UTF-8.
    struct Case {
        const char *pattern;
        const char *name;
        bool matches;
    } cases[] = {
        {"*", "anything", true},      {"*", "", true},          {"web*", "web1", true},
        {"web*", "WEB1", false},      {"?b", "ab", true},       {"?b", "abc", false},
        {"a*b*c", "axxbyyc", true},   {"a*b*c", "axxbyy", false}, {"!web", "web", false},
        {"!web", "!web", true},       {"h?st", "hüst", true},   {"exact", "exact", true},
        {"exact", "exactly", false},  {"*.lan", "a.lan", true}, {"*.lan", "alan", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
        EXPECT_EQ(sys::SSHConfigParser::patternMatches(c.pattern, c.name), c.matches);
    }
}

TEST(SSHConfigParserTest, AStarHeavyPatternFailsWithoutExponentialBacktracking) {
    // A regular expression built from this pattern backtracks exponentially on a long name
    // without the final "b"; the glob answers at once.
    const std::string name(5000, 'a');
    EXPECT_FALSE(sys::SSHConfigParser::patternMatches("*a*a*a*a*a*a*a*a*a*a*a*a*b", name));
    // With the final "b" the same pattern has to match, so the quick answer above cannot come from
    // simply giving up on long names.
    EXPECT_TRUE(sys::SSHConfigParser::patternMatches("*a*a*a*a*a*a*a*a*a*a*a*a*b", name + "b"));
}

TEST(SSHConfigParserTest, TheFirstMatchingBlockSetsEachValueAndListsAreNotCombined) {
    auto parser = sys::SSHConfigParser::parse("Host web*\n"
                                              "  IdentityFile ~/a\n"
                                              "  IdentityFile ~/b\n"
                                              "Host *\n"
                                              "  IdentityFile ~/c\n"
                                              "  User fallback\n"
                                              "  Port=2200\n");
    ASSERT_TRUE(parser);
    // web1 matches both blocks. The first one sets the identity list, so ~/c is not added to it,
    // while user and port are still unset and come from "Host *". The "=" in "Port=2200" separates
    // key and value just as a blank does.
    auto web = parser->resolve("web1");
    EXPECT_EQ(web.identityFiles, (std::vector<std::string>{"~/a", "~/b"}));
    EXPECT_EQ(web.user, std::optional<std::string>("fallback"));
    EXPECT_EQ(web.port, std::optional<std::uint16_t>(2200));
    // An unset host name stays unset and is not replaced by the alias, so callers have to supply
    // that fallback themselves.
    EXPECT_EQ(web.hostName, std::nullopt);
    EXPECT_EQ(web.proxyJump, std::nullopt);
    auto other = parser->resolve("other");
    EXPECT_EQ(other.identityFiles, (std::vector<std::string>{"~/c"}));
}

TEST(SSHConfigParserTest, TextThatIsNoConfigurationIsRefused) {
    // The cases are ports outside 1 to 65535 or not numeric, a keyword without its value, a Host
    // line without a pattern, and a value without a keyword. One bad line refuses the whole text.
    for (const char *text : {"Host a\nPort 0\n", "Host a\nPort 70000\n", "Host a\nPort x\n", "Host a\nHostName\n",
                             "Host\n", "= value\n"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(sys::SSHConfigParser::parse(text));
    }
    // The length is given because the literal contains a NUL, at which a plain C string would end.
    // The 16 bytes are 7 for the first line and 9 for the second, counting the NUL.
    EXPECT_FALSE(sys::SSHConfigParser::parse(std::string("Host a\nUser b\0c\n", 16)));
    // Text without any setting is still a valid configuration. Unlike the host name, the port then
    // has a value, 22.
    auto empty = sys::SSHConfigParser::parse("# only a comment\n\n");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->resolve("x").port, std::optional<std::uint16_t>(22));
}

// OpenSSH's own client resolves the same text: where both give a value, they agree. The fixture
// spells names exactly as OpenSSH sees them and uses no "!", where the two rules part ways.
TEST(SSHConfigParserPeerTest, ResolutionAgreesWithOpenSSH) {
    testsupport::TempFolder folder("tallowgate-sshconfig");
    const std::string text = normalised("Host web*\nInclude /dev/null\n"
                                        "hostname web.example.net\n"
                                        "port 2200\n"
                                        "Host web1 db\nInclude /dev/null\n"
                                        "hostname ignored-for-web1\n"
                                        "user alice\n"
                                        "identityfile ~/.ssh/db_key\n"
                                        "identityfile ~/.ssh/db_key2\n"
                                        "proxyjump bastion\n"
                                        "Host bastion\nInclude /dev/null\n"
                                        "hostname 127.0.0.1\n"
                                        "port 2022\n"
                                        "user jumper\n"
                                        "Host db?\nInclude /dev/null\n"
                                        "hostname dbx.internal\n"
                                        "Host *.lan\nInclude /dev/null\n"
                                        "user lanuser\n"
                                        "proxyjump a@b:2222,c\n"
                                        "identityfile ~/lan_key\n");
    // OpenSSH refuses to include /dev/null (writable by everyone); the line changes nothing, so its
    // copy goes without it.
    std::string forOpenSSH;
    // Copies the text line by line without the Include lines. Both sides thus see the same blocks
    // in the same order, which matters because the first value found wins.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line != "Include /dev/null") forOpenSSH += line + "\n";
    const std::string path = folder.write("config", forOpenSSH);
    auto parser = sys::SSHConfigParser::parse(text);
    ASSERT_TRUE(parser);
    for (const char *name : {"web1", "web2", "db", "db1", "bastion", "host.lan", "other"}) {
        SCOPED_TRACE(name);
        // -G prints the resolved options as "key value" lines without connecting, and -F names the
        // file to read, so the system-wide configuration does not take part.
        std::string command = "ssh -G -F '" + path + "' " + name + " 2>&1";
        FILE *pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr) << "openssh-client";
        // A multimap, because identityfile is printed once per file. Entries with equal keys keep
        // the order they were inserted in, so the files can be compared as a sequence.
        std::multimap<std::string, std::string> openssh;
        char line[4096];
        while (std::fgets(line, sizeof line, pipe)) {
            std::string l(line);
            if (!l.empty() && l.back() == '\n') l.pop_back();
            // Only the first blank separates key and value, so a value that contains blanks stays
            // whole.
            auto blank = l.find(' ');
            if (blank != std::string::npos) openssh.emplace(l.substr(0, blank), l.substr(blank + 1));
        }
        // popen succeeds as soon as the shell starts, so a missing ssh shows up only here, as a
        // nonzero exit status.
        ASSERT_EQ(::pclose(pipe), 0);
        auto first = [&](const char *key) {
            auto it = openssh.find(key);
            return it == openssh.end() ? std::string() : it->second;
        };
        auto ours = parser->resolve(name);
        // OpenSSH prints the alias itself when no hostname is set, while the parser leaves the
        // field empty, so the name is filled in for the comparison. For web1 both must give
        // web.example.net, since the later "Host web1 db" block comes too late.
        EXPECT_EQ(ours.hostName.value_or(name), first("hostname"));
        // OpenSSH never prints port 0, so a port the parser failed to set would show as a
        // difference.
        EXPECT_EQ(std::to_string(ours.port.value_or(0)), first("port"));
        // Without a user line OpenSSH prints the local login name, which the parser does not
        // supply, so there is nothing to compare.
        if (ours.user) {
            EXPECT_EQ(*ours.user, first("user"));
        }
        if (ours.proxyJump) {
            // The parser keeps the whole jump list as one string: "a@b:2222,c" for host.lan is one
            // element, not two. Splitting it into hops is the reader's work.
            ASSERT_EQ(ours.proxyJump->size(), 1u);
            EXPECT_EQ(ours.proxyJump->front(), first("proxyjump"));
        } else {
            EXPECT_EQ(openssh.count("proxyjump"), 0u);
        }
        // The default list is not compared, because OpenSSH's own defaults differ between its
        // versions. Only files that the text names must agree, in the same order.
        if (ours.identityFiles != sys::SSHConfigParser::defaultIdentityFiles()) {
            std::vector<std::string> files;
            for (auto [it, end] = openssh.equal_range("identityfile"); it != end; ++it) files.push_back(it->second);
            EXPECT_EQ(ours.identityFiles, files);
        }
    }
}

// ---- Reader: block test and jump hops -----------------------------------------------------------

TEST(QMSSystemSSHConfigReaderTest, TheBlockTestIgnoresCaseAndNegates) {
    struct Case {
        const char *patterns;
        const char *host;
        bool matches;
    } cases[] = {
        {"web* !web-test", "web1", true},  {"web* !web-test", "WEB2", true}, {"web* !web-test", "web-test", false},
        {"!web-test web*", "web-test", false}, {"!web-test", "other", false}, {"!web-test", "web-test", false},
        {"?b", "ab", true},                {"?b", "abc", false},             {"", "a", false},
        {"   ", "a", false},               {"a  b", "b", true},              {"HOST", "host", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.patterns) + " ~ " + c.host);
        EXPECT_EQ(QMSSystemSSHConfigReader::hostPatterns(c.patterns, c.host), c.matches);
    }
    // No regular expression underneath: this answers at once.
    EXPECT_FALSE(QMSSystemSSHConfigReader::hostPatterns("*a*a*a*a*a*a*a*a*a*a*a*a*b", std::string(5000, 'a')));
}

// An empty user or port counts as not given, as in "@host" and "host:", but an empty host is
// refused, as in "user@", ":22" and "[]". "none" is an ordinary host at this level, since its
// special meaning depends on the whole list.
TEST(QMSSystemSSHConfigReaderTest, JumpHopsAreReadAsAddresses) {
    using Hop = QMSSSHJumpHopAddress;
    // The fields of an expected Hop are host, user and port, in that order. An IPv6 address needs
    // brackets because its colons could not be told from the one before a port. The 20-digit port
    // is larger than 64 bits can hold and has to be refused, not wrapped into range.
    struct Case {
        const char *hop;
        std::optional<Hop> expected;
    } cases[] = {
        {"host", Hop{"host", std::nullopt, std::nullopt}},
        {"user@host:2222", Hop{"host", "user", 2222}},
        {"[::1]:2200", Hop{"::1", std::nullopt, 2200}},
        {"me@[fe80::1]", Hop{"fe80::1", "me", std::nullopt}},
        {"host:", Hop{"host", std::nullopt, std::nullopt}},
        {"@host", Hop{"host", std::nullopt, std::nullopt}},
        {"none", Hop{"none", std::nullopt, std::nullopt}},
        {"host:65535", Hop{"host", std::nullopt, 65535}},
        {"user:secret@host", std::nullopt},
        {"host/path", std::nullopt},
        {"host?query", std::nullopt},
        {"host#fragment", std::nullopt},
        {"host:0", std::nullopt},
        {"host:65536", std::nullopt},
        {"host:99999999999999999999", std::nullopt},
        {"host:22x", std::nullopt},
        {"::1", std::nullopt},
        {"[::1", std::nullopt},
        {"[]", std::nullopt},
        {"[::1]x", std::nullopt},
        {"user@", std::nullopt},
        {":22", std::nullopt},
        {"", std::nullopt},
        {"ho st", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hop);
        EXPECT_EQ(QMSSystemSSHConfigReader::parseJumpHop(c.hop), c.expected);
    }
}

// ---- Reader: settings of an alias ---------------------------------------------------------------

TEST(QMSSystemSSHConfigReaderTest, AnAliasOnlyTheLeadingBlockMatchesGetsTheDefaults) {
    // Settings are made only for the aliases asked for, so an empty list gives an empty result
    // even from valid text.
    EXPECT_TRUE(QMSSystemSSHConfigReader::parse(normalised(""), {}).empty());
    Dictionary d = settingsOf(normalised("Host other\nInclude /dev/null\nhostname elsewhere\n"), "plain");
    // The whole dictionary is compared, so a key too many fails as well. The server falls back to
    // the alias, the port is stored as text, and no user name is stored when the text gives none.
    EXPECT_EQ(d, (Dictionary{{HostKey::sshServer, "plain"},
                             {HostKey::sshPort, "22"},
                             {HostKey::sshIdentityFiles, defaultIdentities()}}));
}

TEST(QMSSystemSSHConfigReaderTest, ResolutionAndTheReadersOwnBlockTestApplyEachWhereTheyBelong) {
    // One block, two tests of its Host line. For web-test the parser's glob accepts "web*" and
    // takes "!web-test" as a literal name, whereas the reader's own test is stopped by the
    // negation.
    const std::string text = normalised("Host web* !web-test\nInclude /dev/null\n"
                                        "hostname web.example.net\n"
                                        "identityfile ~/.ssh/web\n"
                                        "localforward 8080 localhost:80\n"
                                        "proxycommand nc %h %p\n");
    // The parser knows no "!": web-test resolves through the block...
    Dictionary test = settingsOf(text, "web-test");
    EXPECT_EQ(test.string(HostKey::sshServer), "web.example.net");
    EXPECT_EQ(test.array(HostKey::sshIdentityFiles) ? *test.array(HostKey::sshIdentityFiles) : Array{},
              strings({"~/.ssh/web"}));
    // ...while what the reader collects itself does not reach it.
    EXPECT_FALSE(test.contains(HostKey::sshExplicitIdentityFiles));
    EXPECT_FALSE(test.contains(HostKey::sshIdentityFile));
    EXPECT_FALSE(test.contains(HostKey::localForwards));
    EXPECT_FALSE(test.contains(HostKey::proxyCommand));

    // web1 passes both tests, so it gets the resolved values and the collected ones. The forward
    // is kept as written in the file, and %h and %p are not expanded.
    Dictionary web1 = settingsOf(text, "web1");
    EXPECT_EQ(web1.string(HostKey::sshIdentityFile), "~/.ssh/web");
    EXPECT_EQ(*web1.array(HostKey::localForwards), strings({"8080 localhost:80"}));
    EXPECT_EQ(web1.string(HostKey::proxyCommand), "nc %h %p");
    EXPECT_FALSE(web1.contains(HostKey::sshIdentityDisabled));
}

TEST(QMSSystemSSHConfigReaderTest, CollectedValuesFollowTheBlocksInTextOrder) {
    // The text has four blocks. app matches the first two. app2 matches the first and the last
    // two, but not "Host app", since a pattern must cover the whole name.
    const std::string text = "Host *\nInclude /dev/null\n"
                             "identityfile ~/.ssh/everyone\n"
                             "remoteforward 9000 localhost:9000\n"
                             "proxycommand first\n"
                             "Host app\nInclude /dev/null\n"
                             "identityfile NONE\n"
                             "identityfile ~/.ssh/app\n"
                             "dynamicforward 1080\n"
                             "proxycommand second\n"
                             "Host app2\nInclude /dev/null\n"
                             "localforward 1 a:1\n"
                             "Host app2\nInclude /dev/null\n"
                             "clearallforwardings yes\n";
    Dictionary app = settingsOf(text, "app");
    // Unlike the parser's list, which one block sets alone, this one gathers the files of every
    // matching block in text order, and "NONE" stays in it as written.
    EXPECT_EQ(*app.array(HostKey::sshExplicitIdentityFiles), strings({"~/.ssh/everyone", "NONE", "~/.ssh/app"}));
    // The single identity is the first one collected. "NONE" turns on the disabled flag in any
    // case, even with real files named before and after it.
    EXPECT_EQ(app.string(HostKey::sshIdentityFile), "~/.ssh/everyone");
    EXPECT_TRUE(app.boolean(HostKey::sshIdentityDisabled));
    EXPECT_EQ(*app.array(HostKey::remoteForwards), strings({"9000 localhost:9000"}));
    EXPECT_EQ(*app.array(HostKey::dynamicForwards), strings({"1080"}));
    // Forwards add up over the blocks, but of the proxy commands the first one wins.
    EXPECT_EQ(app.string(HostKey::proxyCommand), "first");
    // A ClearAllForwardings in any matching block drops the forwards of every block, earlier ones too.
    Dictionary app2 = settingsOf(text, "app2");
    EXPECT_FALSE(app2.contains(HostKey::localForwards));
    EXPECT_FALSE(app2.contains(HostKey::remoteForwards));
    EXPECT_EQ(app2.string(HostKey::proxyCommand), "first");
}

TEST(QMSSystemSSHConfigReaderTest, JumpRoutesFromProxyJump) {
    // The route names this user for a hop when neither the hop nor a block gives one.
    const std::string login = QMSUser::currentUser()->userName();
    // "Host BASTION" differs from "Host bastion" only in case, so the parser leaves it out when it
    // resolves bastion, while the reader's block test accepts it.
    const std::string hosts = "Host bastion\nInclude /dev/null\n"
                              "hostname 10.0.0.1\nport 2022\nuser jumper\nidentityfile ~/.ssh/bastion\n"
                              "Host BASTION\nInclude /dev/null\nidentityfile none\n";
    // The target's block stands before the hosts' blocks. The reader therefore has to look each
    // hop up in the whole text, not only in what precedes the ProxyJump line.
    auto withJump = [&](const std::string &jump) {
        return settingsOf(normalised("Host target\nInclude /dev/null\nproxyjump " + jump + "\n" + hosts), "target");
    };

    // A lone "none" in any case means no jump: the route is there but empty and the invalid flag
    // is absent. The word itself is kept as written.
    for (const char *word : {"none", "NoNe"}) {
        Dictionary d = withJump(word);
        EXPECT_EQ(d.string(HostKey::proxyJump), word);
        ASSERT_TRUE(d.array(HostKey::systemSSHJumpRoute));
        EXPECT_TRUE(route(d).empty());
        EXPECT_FALSE(d.contains(HostKey::systemSSHJumpInvalid));
    }

    // "none" followed by a second hop is a host named none.
    Dictionary noneHost = withJump("none,bastion");
    ASSERT_EQ(route(noneHost).size(), 2u);
    EXPECT_EQ(route(noneHost)[0].asDictionary()->string(HostKey::alias), "none");

    // Four items between the commas give three hops, because the empty one is skipped. The first
    // hop brings its own user and port, the second leaves both to its block, and no block but the
    // leading one matches the third.
    Dictionary two = withJump("ops@bastion:2222,bastion,,plain");
    EXPECT_EQ(two.string(HostKey::proxyJump), "ops@bastion:2222,bastion,,plain");
    EXPECT_FALSE(two.contains(HostKey::systemSSHJumpInvalid));
    ASSERT_EQ(route(two).size(), 3u);
    const Dictionary &first = *route(two)[0].asDictionary();
    EXPECT_EQ(first.string(HostKey::alias), "bastion");
    EXPECT_EQ(first.string(HostKey::sshServer), "10.0.0.1");
    // The 2222 and "ops" written in the hop win over the block's 2022 and "jumper", while the
    // server still comes from the block's hostname.
    EXPECT_EQ(first.string(HostKey::sshPort), "2222");
    EXPECT_EQ(first.string(HostKey::sshUsername), "ops");
    // The resolved list has only the file from "Host bastion", as the parser tells the two
    // spellings apart.
    EXPECT_EQ(*first.array(HostKey::sshIdentityFiles), strings({"~/.ssh/bastion"}));
    // The hop's own identities come from the reader's block test, which ignores case.
    EXPECT_EQ(*first.array(HostKey::sshExplicitIdentityFiles), strings({"~/.ssh/bastion", "none"}));
    EXPECT_TRUE(first.boolean(HostKey::sshIdentityDisabled));
    const Dictionary &second = *route(two)[1].asDictionary();
    EXPECT_EQ(second.string(HostKey::sshPort), "2022");
    EXPECT_EQ(second.string(HostKey::sshUsername), "jumper");
    const Dictionary &third = *route(two)[2].asDictionary();
    EXPECT_EQ(third.string(HostKey::sshServer), "plain");
    EXPECT_EQ(third.string(HostKey::sshPort), "22");
    // A hop always gets a user name here, unlike the settings of an alias, which leave the key out
    // when the text names no user.
    EXPECT_EQ(third.string(HostKey::sshUsername), login);
    EXPECT_EQ(*third.array(HostKey::sshIdentityFiles), defaultIdentities());
    EXPECT_TRUE(third.array(HostKey::sshExplicitIdentityFiles)->empty());
    EXPECT_FALSE(third.boolean(HostKey::sshIdentityDisabled, true));

    // One bad hop voids the whole route, so the good "bastion" before "host/path" is dropped too.
    // A list with no hop at all, ",", is invalid as well.
    for (const char *bad : {"bastion,host/path", "host:0", "host:65536", "user:pw@host", ",", "bastion,[::1"}) {
        SCOPED_TRACE(bad);
        Dictionary d = withJump(bad);
        EXPECT_EQ(d.string(HostKey::proxyJump), bad);
        // The route is present and empty just as for "none", so only the invalid flag tells a
        // broken jump list from one that asks for no jump.
        EXPECT_TRUE(d.array(HostKey::systemSSHJumpRoute) && route(d).empty());
        EXPECT_TRUE(d.boolean(HostKey::systemSSHJumpInvalid));
    }
}

TEST(QMSSystemSSHConfigReaderTest, UnreadableTextGivesNothingAndDuplicatesAgree) {
    // The bad port stands in a's block, but the text is refused as a whole, so b gets no settings
    // either, not even the defaults.
    EXPECT_TRUE(QMSSystemSSHConfigReader::parse(normalised("Host a\nport nope\n"), {"a", "b"}).empty());
    // Settings are keyed by alias, so the repeated "a" adds no third entry. b matches only the
    // leading block but still has its own entry, just without the user.
    Dictionary both = QMSSystemSSHConfigReader::parse(normalised("Host a\nuser u\n"), {"a", "b", "a"});
    EXPECT_EQ(both.size(), 2u);
    EXPECT_EQ(both.dictionary("a")->string(HostKey::sshUsername), "u");
    EXPECT_FALSE(both.dictionary("b")->contains(HostKey::sshUsername));
}

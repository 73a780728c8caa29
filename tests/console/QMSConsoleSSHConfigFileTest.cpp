// The temporary ssh configuration of consoles with jump hosts: what ssh itself reads from it
// (ssh -G), the checks that keep stored values from adding directives, and the exclusive write.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "console/QMSConsoleSSHConfigFile.h"
#include "model/QMSSSHConfig.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Process.h"
#include "support/FileContents.h"
#include "support/TempHome.h"

using foundation::Dictionary;
using foundation::Value;

namespace {

// Builds connection records in memory, has the console write them as an ssh configuration, and
// asks the real ssh what it reads for each alias. Hostile values such as embedded newlines and
// quotes go through the whole path, so the quoting is judged by ssh's own parser as well as by
// text comparison. Rejected records must give an exact error and leave the runtime folder empty.
// The tests that write files each create a TempHome first. The last test calls the low-level file
// writer directly with names that are already taken.
QMSConnection::Pointer host(const std::string &name, std::initializer_list<std::pair<const char *, Value>> entries) {
    Dictionary config;
    for (const auto &[key, value] : entries) config.set(key, value);
    return QMSConnection::initWithName(name, ConnectionTypeHost, config);
}

// ssh's own reading of alias in the file: keyword -> value.
std::map<std::string, std::string> sshReads(const std::string &file, const std::string &alias) {
    // With -F ssh reads this file in place of the user's and the system's configuration, so
    // settings of the machine running the test do not mix in.
    auto result = foundation::runProcess("/usr/bin/ssh", {"-G", "-F", file, alias}, std::nullopt, 20);
    std::map<std::string, std::string> out;
    if (!result.ok() || result->exitStatus != 0) {
        ADD_FAILURE() << "ssh -G failed: " << (result.ok() ? result->standardError : result.error().localizedDescription());
        return out;
    }
    std::istringstream lines(result->standardOutput);
    // emplace keeps the first value when ssh reports a keyword twice. Lines without a space have
    // no value and are skipped.
    for (std::string line; std::getline(lines, line);)
        if (auto space = line.find(' '); space != std::string::npos) out.emplace(line.substr(0, space), line.substr(space + 1));
    return out;
}

std::string contents(const std::string &path) { return testsupport::readFile(path); }

// Entries in folder; none when it does not exist.
size_t filesIn(const std::string &folder) {
    size_t count = 0;
    // directory_iterator throws on a missing folder, so that case is answered first.
    if (!std::filesystem::exists(folder)) return 0;
    for ([[maybe_unused]] auto &entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
}

}  // namespace

TEST(ConsoleSSHConfigFileTest, QuotingAndPorts) {
    // A backslash goes before each quote and each backslash, so neither can end the quoted value
    // early.
    EXPECT_EQ(QMSQuotedSSHConfigValue("a\"b\\c"), "\"a\\\"b\\\\c\"");
    // Carriage return and newline each become one space, hence the two spaces. The directive after
    // them stays inside the quotes as part of the value.
    EXPECT_EQ(QMSQuotedSSHConfigValue("a\r\nProxyCommand x"), "\"a  ProxyCommand x\"");
    EXPECT_EQ(QMSQuotedSSHConfigValue(std::nullopt), "\"\"");

    // A null value means the default port 22, but empty text is refused. Surrounding whitespace is
    // trimmed and leading zeros are dropped, so "0022" gives "22". The limits are 1 and 65535, and
    // a boolean is not taken as the number 1.
    const std::vector<std::pair<Value, std::optional<std::string>>> ports = {
        {Value(), "22"},           {Value(" 2222\n"), "2222"}, {Value("0022"), "22"},   {Value(int64_t(8022)), "8022"},
        {Value("65535"), "65535"}, {Value("65536"), {}},       {Value("0"), {}},        {Value(""), {}},
        {Value("-1"), {}},         {Value("22 23"), {}},       {Value("22\n  ProxyCommand touch /tmp/x"), {}},
        {Value(int64_t(0)), {}},   {Value(true), {}},
    };
    for (const auto &[port, expected] : ports) EXPECT_EQ(QMSConsoleSSHPortText(port), expected) << port.stringValue();
}

TEST(ConsoleSSHConfigFileTest, SSHReadsTheTargetAndTheChainBack) {
    testsupport::TempHome home;
    const std::string targetUUID = "0A1B2C3D-0000-4000-8000-00000000000A";
    auto target = host("Target", {{"UUID", Value(targetUUID)},
                                  {"sshServer", Value("we\\ird\"host\nProxyCommand touch /tmp/pwned")},
                                  {"sshPort", Value(" 2200 ")},
                                  {"sshUsername", Value("us\"er\\name\r\nLocalCommand id")},
                                  {"useCustomIdentity", Value(true)},
                                  {"sshIdentityFile", Value("~/keys/id ed25519")}});
    // This record has no port and asks for a custom identity with an empty path; both cases are
    // read back below as port 22 and identity file none.
    auto first = host("Bastion", {{"UUID", Value("1111AAAA-0000-4000-8000-000000000001")},
                                  {"sshServer", Value("bastion.example")},
                                  {"sshUsername", Value("jump")},
                                  {"useCustomIdentity", Value(true)},
                                  {"sshIdentityFile", Value("")}});
    auto second = host("", {{"UUID", Value("2222BBBB-0000-4000-8000-000000000002")},
                            {"sshServer", Value("inner.example")},
                            {"sshPort", Value(int64_t(2022))},
                            {"sshUsername", Value("in")}});

    // The order of the list is the order of the hops, first the one reached directly.
    auto file = QMSWriteConsoleSSHConfigFile(*target, {first, second});
    ASSERT_TRUE(file.ok()) << file.error().localizedDescription();
    EXPECT_EQ(std::filesystem::path(file->path).parent_path(), std::filesystem::path(foundation::paths::runtime()));
    EXPECT_TRUE(std::filesystem::path(file->path).filename().string().starts_with("Tallowgate-"));
    struct stat info{};
    ASSERT_EQ(::stat(file->path.c_str(), &info), 0);
    // The mask 07777 also covers the set-id and sticky bits, so the check is for exactly owner
    // read and write.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // No stored value opened a line of its own.
    EXPECT_EQ(contents(file->path).find("\nProxyCommand"), std::string::npos);
    EXPECT_EQ(contents(file->path).find("\nLocalCommand"), std::string::npos);

    // The stored UUID is in upper case and the alias is its lower-case form, which is the name to
    // ask ssh for.
    auto read = sshReads(file->path, "0a1b2c3d-0000-4000-8000-00000000000a");
    EXPECT_EQ(read["hostname"], "we\\ird\"host proxycommand touch /tmp/pwned");  // ssh lower-cases host names
    EXPECT_EQ(read["port"], "2200");
    // The carriage return and newline show up as two spaces, and the quote and backslash come back
    // unchanged, so escaping and ssh's unescaping cancel out.
    EXPECT_EQ(read["user"], "us\"er\\name  LocalCommand id");
    EXPECT_EQ(read["proxyjump"], "1111aaaa-0000-4000-8000-000000000001,2222bbbb-0000-4000-8000-000000000002");
    EXPECT_EQ(read["identityfile"], "~/keys/id ed25519");  // as stored: ssh expands it
    EXPECT_EQ(read["userknownhostsfile"], QMSKnownHostsFilePath(targetUUID));
    EXPECT_EQ(read["hostkeyalias"], "0a1b2c3d-0000-4000-8000-00000000000a");
    // A directive that had slipped out of a value would appear here as a keyword of its own.
    EXPECT_FALSE(read.contains("proxycommand"));

    auto jump = sshReads(file->path, "1111aaaa-0000-4000-8000-000000000001");
    EXPECT_EQ(jump["hostname"], "bastion.example");
    EXPECT_EQ(jump["port"], "22");
    EXPECT_EQ(jump["pubkeyauthentication"], "true");
    EXPECT_EQ(jump["identityfile"], "none");
    // Just the target lists the chain. A jump host with a ProxyJump of its own would add further
    // hops.
    EXPECT_FALSE(jump.contains("proxyjump"));
    EXPECT_EQ(sshReads(file->path, "2222bbbb-0000-4000-8000-000000000002")["port"], "2022");

    // The result also describes the jump hosts for the console, in hop order, under keys that the
    // console configuration reads back.
    ASSERT_EQ(file->jumpHosts.size(), 2u);
    auto entry = [&](size_t i, const char *key) { return file->jumpHosts[i].asDictionary()->string(key); };
    EXPECT_EQ(entry(0, "alias"), "1111aaaa-0000-4000-8000-000000000001");
    EXPECT_EQ(entry(0, "name"), "Bastion");
    EXPECT_EQ(entry(0, "username"), "jump");
    EXPECT_EQ(entry(1, "name"), "2222bbbb-0000-4000-8000-000000000002");  // no name: the alias
    EXPECT_EQ(entry(1, "host"), "inner.example");
}

TEST(ConsoleSSHConfigFileTest, UnsafeAliasesAndPortsWriteNothing) {
    testsupport::TempHome home;
    const std::string presetGone =
        "The selected host preset no longer exists. Edit this connection and choose another host or use custom SSH settings.";
    const std::string jumpGone = "A selected jump host is unavailable. Edit this connection and choose the host again.";
    auto good = [](const std::string &uuid) { return host("ok", {{"UUID", Value(uuid)}, {"sshServer", Value("h")}}); };
    // A record gets a UUID when it is made; an empty one stands for a stored record without.
    auto withoutUUID = [&] {
        auto record = good("X");
        record->setConfigForKey("UUID", Value(""));
        return record;
    };
    struct Case {
        const char *what;
        QMSConnection::Pointer target;
        std::vector<QMSConnection::Pointer> jumps;
        long code;
        std::string message;
    };
    // Each row breaks one thing. A missing or malformed UUID gives code 4, with the message
    // telling whether the target or a jump host is at fault; a bad port gives code 2048 and the
    // same message on either side. A bad second jump host is enough to refuse the whole chain.
    const std::vector<Case> cases = {
        {"target without UUID", withoutUUID(), {good("J1")}, 4, presetGone},
        {"target UUID with a directive", good("T1\n  ProxyCommand touch /tmp/x"), {good("J1")}, 4, presetGone},
        {"jump UUID with a space", good("T1"), {good("J1 J2")}, 4, jumpGone},
        {"jump without UUID", good("T1"), {good("J1"), withoutUUID()}, 4, jumpGone},
        {"target port with a directive", host("t", {{"UUID", Value("T1")}, {"sshPort", Value("22\nProxyCommand x")}}), {good("J1")}, 2048,
         "Enter a port from 1 to 65535."},
        {"jump port out of range", good("T1"), {host("j", {{"UUID", Value("J1")}, {"sshPort", Value("70000")}})}, 2048,
         "Enter a port from 1 to 65535."},
    };
    for (const auto &c : cases) {
        auto file = QMSWriteConsoleSSHConfigFile(*c.target, c.jumps);
        // ASSERT, since error() is read on the next lines and needs a failed result.
        ASSERT_FALSE(file.ok()) << c.what;
        EXPECT_EQ(file.error().domain, foundation::kCocoaErrorDomain) << c.what;
        EXPECT_EQ(file.error().code, c.code) << c.what;
        EXPECT_EQ(file.error().localizedDescription(), c.message) << c.what;
    }
    // Refusal must come before anything is created: after all the cases the folder holds no file,
    // not even a partial one.
    EXPECT_EQ(filesIn(foundation::paths::runtime()), 0u);
}

TEST(ConsoleSSHConfigFileTest, TheNewFileNeverReplacesOrFollowsAnExistingName) {
    testsupport::TempHome home;
    const std::string existing = home.writeFile("shared/Tallowgate-x.ssh_config", "Host keep\n", 0644);
    auto refused = QMSWriteNewPrivateFile(existing, "Host other\n");
    ASSERT_FALSE(refused.ok());
    // Creation has to be exclusive. Checking for the name first and then opening it would leave a
    // gap in which another process could create it.
    EXPECT_TRUE(refused.error().is(foundation::kPOSIXErrorDomain, EEXIST));
    EXPECT_EQ(refused.error().localizedDescription(), std::string(::strerror(EEXIST)));
    EXPECT_EQ(contents(existing), "Host keep\n");

    // A planted link to a file of the victim's is neither followed nor replaced.
    const std::string link = home.root() + "/shared/Tallowgate-link.ssh_config";
    ASSERT_EQ(::symlink(existing.c_str(), link.c_str()), 0);
    // Exclusive creation fails on the link itself, whatever it points to, so the write never
    // reaches the target.
    EXPECT_FALSE(QMSWriteNewPrivateFile(link, "Host other\n").ok());
    EXPECT_EQ(contents(existing), "Host keep\n");

    // The mode is 0600 whatever the umask lets through.
    const mode_t old = ::umask(0);
    const std::string fresh = home.root() + "/shared/fresh.ssh_config";
    // With a umask of 0 nothing is masked off, so a wider mode in the writer would show in the
    // result. The umask belongs to the whole process and is put back before the first ASSERT can
    // leave the test.
    auto written = QMSWriteNewPrivateFile(fresh, "Host fresh\n");
    ::umask(old);
    ASSERT_TRUE(written.ok());
    struct stat info{};
    ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(contents(fresh), "Host fresh\n");
}

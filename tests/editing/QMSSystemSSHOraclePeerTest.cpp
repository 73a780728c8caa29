// OpenSSH's own "ssh -G" as the judge of the scan: the sanitised text resolves every alias to the
// same host name, user, port, identity files and proxy jump as the user's files do; and a forward
// on the host preset copied from an alias writes an ssh_config that ssh resolves to that alias's
// values.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "PaneFixture.h"
#include "editing/QMSSystemSSHScan.h"
#include "model/QMSSSHConfig.h"
#include "support/TempHome.h"

namespace fs = std::filesystem;
using namespace editortest;

namespace {

// The values ssh -G prints for alias under config file, of the keys that matter here.
std::map<std::string, std::string> sshG(const std::string &ssh, const std::string &file, const std::string &alias) {
    // The single quotes keep a path with blanks in one piece for the shell. Joining stderr to the
    // pipe means ssh's messages pass through the same key filter as its answers.
    const std::string command = ssh + " -G -F '" + file + "' '" + alias + "' 2>&1";
    std::map<std::string, std::string> out;
    FILE *pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // A line without a blank gives npos, so the whole line becomes the key and its value stays
        // empty.
        const size_t blank = text.find(' ');
        const std::string key = text.substr(0, blank);
        if (key == "hostname" || key == "user" || key == "port" || key == "identityfile" || key == "proxyjump") {
            std::string &value = out[key];
            // Repeated keys are joined with "|" in the order ssh prints them, so comparing two
            // maps compares the order of the identity files as well as their names.
            value += (value.empty() ? "" : "|") + (blank == std::string::npos ? "" : text.substr(blank + 1));
        }
    }
    ::pclose(pipe);
    return out;
}

// The scan puts this Include line after each Host line. Dropping it leaves the Host lines and the
// kept keywords, so the comparison with ssh rests on those.
std::string withoutDevNullIncludes(const std::string &text) {
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line))
        if (line != "Include /dev/null") out += line + "\n";
    return out;
}

// The .ssh folder under the current home is deleted before and after each test, so that home must
// be a throwaway one.
class QMSSystemSSHOraclePeerTest : public PaneFixture {
protected:
    void SetUp() override {
        PaneFixture::SetUp();
        ssh = fs::canonical(foundation::paths::home()).string() + "/.ssh";
        fs::remove_all(ssh);
        fs::create_directories(ssh + "/conf.d");
    }
    void TearDown() override {
        // Watching stops before the folder is removed, so the deletion isn't taken for a change to
        // the user's files.
        editors->stopSystemSSHFileEvents();
        fs::remove_all(ssh);
        PaneFixture::TearDown();
    }
    std::string write(const std::string &name, const std::string &text) {
        // The temporary stream closes at the end of the statement, so the text is on disk before a
        // caller hands the path to ssh. Folders in name must exist already.
        std::ofstream(ssh + "/" + name) << text;
        return ssh + "/" + name;
    }
    std::string ssh;
};

TEST_F(QMSSystemSSHOraclePeerTest, TheSanitisedTextResolvesLikeTheUsersFiles) {
    REQUIRE_PROGRAM(program, "ssh", "openssh-client");
    // The number prefixes fix the order in which the pattern expands, and ssh keeps the first
    // value it meets. For db, port 2201 comes from here; no User is set here, so the later file's
    // User applies before the fallback of "Host *". Identity files add up instead: id_work,
    // id_second, id_all.
    write("conf.d/10-work.conf",
          "Host db\n  HostName db.internal\n  Port 2201\n  IdentityFile ~/.ssh/id_work\n"
          "Host gate\n  HostName gate.example.org\n  User jumper\n");
    write("conf.d/20-more.conf", "Host db cache\n  User nobody-wins-late\n  IdentityFile ~/.ssh/id_second\n");
    // The Include stands outside any Host block: ssh reads an Include inside a block only for
    // names that block matches, while the list shows every host of every file.
    const std::string config = write("config",
                                     "Include " + ssh + "/conf.d/*.conf\n"
                                     "Host web\n  HostName=web.example.org\n  User = www\n  Port 2222\n  ProxyJump gate\n"
                                     "  IdentityFile ~/.ssh/id_web\n"
                                     "Host cache\n  HostName cache.example.org\n  ForwardAgent yes\n"
                                     "Host *\n  User fallback\n  IdentityFile ~/.ssh/id_all\n");
    auto scan = QMSRunSystemSSHScan(ssh, {});
    // The four are db, gate, cache and web: db and cache occur in two blocks but count once, and
    // "*" is a pattern, not a host.
    ASSERT_EQ(scan.hosts.size(), 4u);
    const std::string sanitized = write("sanitized", withoutDevNullIncludes(scan.sanitizedText));
    for (const auto &host : scan.hosts) {
        auto expected = sshG(program, config, host.alias);
        // Without this check, a failed ssh run would give two empty maps that compare as equal.
        ASSERT_TRUE(expected.contains("hostname")) << host.alias;
        EXPECT_EQ(sshG(program, sanitized, host.alias), expected) << host.alias << "\n" << scan.sanitizedText;
        // The reader agrees with ssh on the address, user and port.
        const foundation::Dictionary *settings = scan.resolved.dictionary(host.alias);
        ASSERT_TRUE(settings);
        EXPECT_EQ(settings->string("sshServer"), expected["hostname"]) << host.alias;
        EXPECT_EQ(settings->string("sshUsername"), expected["user"]) << host.alias;
        // The port may be held as text or as a number. gate and cache set no Port, so ssh answers
        // with its default 22, and the scan's settings must hold that too.
        const foundation::Value *port = settings->find("sshPort");
        ASSERT_TRUE(port) << host.alias;
        EXPECT_EQ(port->isString() ? port->stringValue() : std::to_string(port->integerValue()), expected["port"]) << host.alias;
    }
}

TEST_F(QMSSystemSSHOraclePeerTest, AForwardOnACopiedPresetConnectsLikeTheAlias) {
    REQUIRE_PROGRAM(program, "ssh", "openssh-client");
    // The key file must exist, because identities that point to missing files are dropped; its
    // content doesn't matter to ssh -G.
    write("id_db", "key");
    const std::string config = write("config", "Host db\n  HostName db.example.org\n  User dba\n  Port 2200\n  IdentityFile ~/.ssh/id_db\n");
    root->addContainerForConnectionType(ConnectionTypeHost);
    pane->reloadConnectionListPreservingSelection();
    editors->refreshSystemSSHHosts();
    // The scan's result arrives through the main run loop, so the loop has to turn until the pane
    // reports completion.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return pane->systemSSHScanCompleted; }, 20));
    ASSERT_FALSE(pane->systemSSHFolder->children().empty());
    auto item = appkit::MenuItem::make("Copy as Host Preset");
    item->setRepresentedObject(pane->systemSSHFolder->children().front());
    pane->tryToPerform("copySystemSSHHostAsPreset:", item.get());
    auto preset = root->getContainerForConnectionType(ConnectionTypeHost)->children().front();

    // The forward has no server, user or SSH port of its own, just the preset's UUID, so what ssh
    // resolves below must have come through the preset.
    auto forward = add("db tunnel", ConnectionTypeLocalForward,
                       {{"hostProfileUUID", preset->connectionConfig().string("UUID")}, {"localBindPort", 15432},
                        {"remoteHost", "localhost"}, {"remotePort", 5432}});
    auto text = QMSSSHConfigText(QMSSSHConfigSourceForConnection(*forward));
    ASSERT_TRUE(text.ok()) << text.error().localizedDescription();
    const std::string written = write("forward.ssh_config", *text);
    // The written Host block is named by the connection's UUID, not by "db tunnel".
    auto resolved = sshG(program, written, forward->connectionConfig().string("UUID"));
    auto expected = sshG(program, config, "db");
    EXPECT_EQ(resolved["hostname"], expected["hostname"]) << *text;
    EXPECT_EQ(resolved["user"], expected["user"]);
    EXPECT_EQ(resolved["port"], expected["port"]);
    // The config names the key with "~" while the preset stores the expanded path, so this looks
    // for the absolute path instead of comparing with the alias's answer.
    EXPECT_NE(resolved["identityfile"].find(ssh + "/id_db"), std::string::npos) << resolved["identityfile"];
}

}  // namespace

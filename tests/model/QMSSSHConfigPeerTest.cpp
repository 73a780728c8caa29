// The ssh_config files we write, read back by the real OpenSSH client: `ssh -G -F <file> <UUID>`
// prints the options it would use for that host, so each variant is checked by what ssh makes of it.

#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "model/QMSSSHConfig.h"
#include "platform/foundation/Process.h"
#include "support/TempHome.h"

using foundation::Dictionary;
using foundation::Value;

namespace {

constexpr const char *kPeerUUID = "7D0C9B52-3F1A-4E8B-9C21-5A6B7C8D9E0F";
constexpr const char *kPeerPresetUUID = "A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D";

using Options = std::multimap<std::string, std::string>;

class SSHConfigPeerTest : public testsupport::TempHomeTest {
protected:
    // A support folder with a blank in it ("Application Support"), so quoting is exercised.
    std::string supportFolder() { return tempHome().root() + "/Application Support/Tallowgate"; }

    QMSSSHConfigSource localForward() {
        QMSSSHConfigSource s;
        s.uuid = kPeerUUID;
        s.presetUUID = kPeerUUID;
        s.type = ConnectionTypeLocalForward;
        s.own = Dictionary{
            {"UUID", kPeerUUID},         {"sshServerAliveInterval", 30}, {"sshServerAliveCountMax", 5},
            {"strictHostKeys", 0},   {"useHTTPProxy", 0},            {"localBindAddress", "127.0.0.1"},
            {"localBindPort", "8080"}, {"remoteHost", "10.0.0.5"},   {"remotePort", "80"},
        };
        s.effective = Dictionary{{"sshServer", "ssh.example.org"}, {"sshPort", "2222"}, {"sshUsername", "alice"},
                                 {"useCustomIdentity", 0},          {"compressData", 0}};
        s.supportFolder = supportFolder();
        s.corkscrewPath = tempHome().root() + "/share/tallow gate/corkscrew";
        s.logContext = "connection=\"Web\" type=\"Local Forward\"";
        return s;
    }

    // Writes the file for s and answers what `ssh -G` reports for the connection's host alias.
    Options effectiveOptions(const std::string &ssh, const QMSSSHConfigSource &s) {
        auto written = QMSWriteSSHConfigFile(s);
        EXPECT_TRUE(written.ok()) << (written.ok() ? "" : written.error().localizedDescription());
        auto run = foundation::runProcess(
            ssh, {"-G", "-F", s.supportFolder + "/" + s.uuid + ".ssh_config", s.uuid}, std::nullopt, 30);
        EXPECT_TRUE(run.ok());
        if (!run.ok()) return {};
        EXPECT_EQ(run->exitStatus, 0) << run->standardError;
        Options options;
        std::istringstream in(run->standardOutput);
        std::string line;
        while (std::getline(in, line)) {
            const size_t blank = line.find(' ');
            if (blank == std::string::npos) continue;
            options.emplace(line.substr(0, blank), line.substr(blank + 1));
        }
        return options;
    }
};

std::vector<std::string> valuesOf(const Options &o, const std::string &key) {
    std::vector<std::string> out;
    for (auto [it, end] = o.equal_range(key); it != end; ++it) out.push_back(it->second);
    return out;
}

TEST_F(SSHConfigPeerTest, OpenSSHReadsTheOptionsWeMeantForEachVariant) {
    REQUIRE_PROGRAM(ssh, "ssh", "openssh-client");
    const std::string support = supportFolder();

    struct Case {
        const char *name;
        std::function<void(QMSSSHConfigSource &)> change;
        std::map<std::string, std::string> expected;  // option -> its single value
        std::vector<std::string> absent;              // options ssh must not report
    };
    const std::vector<Case> cases{
        {"local forward with own settings",
         [](QMSSSHConfigSource &) {},
         {{"hostname", "ssh.example.org"},
          {"port", "2222"},
          {"user", "alice"},
          {"hostkeyalias", "7d0c9b52-3f1a-4e8b-9c21-5a6b7c8d9e0f"},
          {"permitlocalcommand", "yes"},
          {"localcommand", "echo Connected"},
          {"serveraliveinterval", "30"},
          {"serveralivecountmax", "5"},
          {"numberofpasswordprompts", "1"},
          {"connecttimeout", "10"},
          {"exitonforwardfailure", "yes"},
          {"compression", "no"},
          {"stricthostkeychecking", "false"},
          {"preferredauthentications", "password,keyboard-interactive"},
          {"localforward", "[127.0.0.1]:8080 [10.0.0.5]:80"},
          {"userknownhostsfile", support + "/" + kPeerUUID + ".known_hosts"}},
         {"proxycommand", "bindinterface", "remoteforward", "dynamicforward"}},
        {"linked to a host preset",
         [](QMSSSHConfigSource &s) {
             s.presetUUID = kPeerPresetUUID;
             s.presetIsHostPreset = true;
             s.effective.set("sshServer", "preset.example.net");
             s.effective.set("sshPort", "22");
             s.effective.set("sshUsername", "ops");
             s.effective.set("compressData", 1);
         },
         {{"hostname", "preset.example.net"},
          {"port", "22"},
          {"user", "ops"},
          {"hostkeyalias", "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d"},
          {"stricthostkeychecking", "ask"},
          {"compression", "yes"},
          {"userknownhostsfile", support + "/" + kPeerPresetUUID + ".known_hosts"}},
         {}},
        {"bound to an interface",
         [](QMSSSHConfigSource &s) { s.own.set("bindToDevice", "Ethernet (enp3s0)"); },
         {{"bindinterface", "enp3s0"}},
         {}},
        {"bind device No", [](QMSSSHConfigSource &s) { s.own.set("bindToDevice", "No"); }, {}, {"bindinterface"}},
        {"identity file",
         [](QMSSSHConfigSource &s) {
             s.effective.set("useCustomIdentity", "1");
             s.effective.set("sshIdentityFile", "/home/alice/my keys/id_ed25519");
         },
         {{"preferredauthentications", "publickey,password,keyboard-interactive"},
          {"identityfile", "/home/alice/my keys/id_ed25519"}},
         {}},
        {"HTTP proxy",
         [](QMSSSHConfigSource &s) {
             s.own.set("useHTTPProxy", 1);
             s.own.set("httpProxyHost", "proxy.corp.example");
             s.own.set("httpProxyPort", "3128");
         },
         {{"proxycommand", "\"" + tempHome().root() + "/share/tallow gate/corkscrew\" proxy.corp.example 3128 %h %p"}},
         {}},
        {"remote forward",
         [](QMSSSHConfigSource &s) {
             s.type = ConnectionTypeRemoteForward;
             s.own.set("remoteBindAddress", "0.0.0.0");
             s.own.set("remoteBindPort", 9000);
             s.own.set("localHost", "localhost");
             s.own.set("localHostPort", "3000");
         },
         {{"remoteforward", "[0.0.0.0]:9000 [localhost]:3000"}},
         {"localforward", "dynamicforward"}},
        {"remote forward to a local Unix socket",
         [](QMSSSHConfigSource &s) {
             s.type = ConnectionTypeRemoteForward;
             s.usesUnixSocketForwarding = true;
             s.own.set("remoteBindAddress", "127.0.0.1");
             s.own.set("remoteBindPort", "9000");
             s.own.set("localTargetSocketPath", "/run/app/app.sock");
         },
         {{"remoteforward", "[127.0.0.1]:9000 /run/app/app.sock"}},
         {}},
        {"local forward to a remote Unix socket",
         [](QMSSSHConfigSource &s) {
             s.usesUnixSocketForwarding = true;
             s.own.set("localBindPort", "2375");
             s.own.set("remoteTargetSocketPath", "/var/run/docker.sock");
         },
         {{"localforward", "[127.0.0.1]:2375 /var/run/docker.sock"}},
         {}},
        {"SOCKS proxy",
         [](QMSSSHConfigSource &s) {
             s.type = ConnectionTypeSOCKSProxy;
             s.own.set("localBindPort", "1080");
         },
         {{"dynamicforward", "[127.0.0.1]:1080"}},
         {"localforward"}},
        {"managed SOCKS proxy", [](QMSSSHConfigSource &s) { s.type = ConnectionTypeManagedSOCKSProxy; },
         {{"dynamicforward", "[127.0.0.1]:8080"}}, {"localforward"}},
        {"managed local forward", [](QMSSSHConfigSource &s) { s.type = ConnectionTypeManagedLocalForward; }, {},
         {"localforward", "remoteforward", "dynamicforward"}},
        {"custom options",
         [](QMSSSHConfigSource &s) {
             s.own.set("addSSHOptions", true);
             s.own.set("customSSHOptions", "ForwardAgent yes\nTCPKeepAlive no");
         },
         {{"forwardagent", "yes"}, {"tcpkeepalive", "no"}},
         {}},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QMSSSHConfigSource s = localForward();
        c.change(s);
        const Options options = effectiveOptions(ssh, s);
        for (const auto &[key, value] : c.expected) {
            EXPECT_EQ(valuesOf(options, key), std::vector<std::string>{value}) << key;
        }
        for (const auto &key : c.absent) EXPECT_TRUE(valuesOf(options, key).empty()) << key;
    }
}

// What the refusal protects against: written raw, an injected line would become a directive.
TEST_F(SSHConfigPeerTest, InjectedLineIsRefusedInsteadOfBecomingADirective) {
    REQUIRE_PROGRAM(ssh, "ssh", "openssh-client");
    const std::string marker = tempHome().root() + "/ran";
    struct Case {
        const char *name;
        std::function<void(QMSSSHConfigSource &)> change;
    };
    const std::vector<Case> cases{
        {"line feed in user name",
         [&](QMSSSHConfigSource &s) { s.effective.set("sshUsername", "alice\nProxyCommand touch " + marker); }},
        {"carriage return and line feed in server",
         [&](QMSSSHConfigSource &s) { s.effective.set("sshServer", "h.example\r\nLocalCommand touch " + marker); }},
        {"shell command in proxy host",
         [&](QMSSSHConfigSource &s) {
             s.own.set("useHTTPProxy", 1);
             s.own.set("httpProxyHost", "p.example;touch " + marker + ";");
             s.own.set("httpProxyPort", "3128");
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QMSSSHConfigSource s = localForward();
        const Options before = effectiveOptions(ssh, s);  // a good file exists first
        c.change(s);
        auto written = QMSWriteSSHConfigFile(s);
        ASSERT_FALSE(written.ok());
        EXPECT_TRUE(written.error().is(QMSSSHConfigErrorDomain, 8));

        // The file on disk is still the good one: ssh sees no injected directive.
        auto run = foundation::runProcess(ssh, {"-G", "-F", s.supportFolder + "/" + s.uuid + ".ssh_config", s.uuid},
                                          std::nullopt, 30);
        ASSERT_TRUE(run.ok());
        EXPECT_EQ(run->exitStatus, 0) << run->standardError;
        EXPECT_EQ(run->standardOutput.find(marker), std::string::npos);
        EXPECT_EQ(valuesOf(before, "user"), std::vector<std::string>{"alice"});
    }
}

}  // namespace

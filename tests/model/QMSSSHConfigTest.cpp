#include <cmath>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "model/QMSLog.h"
#include "model/QMSSSHConfig.h"
#include "platform/foundation/Paths.h"
#include "support/FileContents.h"
#include "support/TempHome.h"

using foundation::Dictionary;
using foundation::Value;

namespace {

constexpr const char *kUUID = "7D0C9B52-3F1A-4E8B-9C21-5A6B7C8D9E0F";
constexpr const char *kPresetUUID = "A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D";

using testsupport::readFile;

bool configFileExists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A local forward with its own SSH settings, as the editor stores it.
QMSSSHConfigSource localForward(const std::string &supportFolder = "/data/tallowgate") {
    QMSSSHConfigSource s;
    s.uuid = kUUID;
    s.presetUUID = kUUID;
    s.type = ConnectionTypeLocalForward;
    s.own = Dictionary{
        {"UUID", kUUID},
        {"sshServer", "ssh.example.org"},
        {"sshPort", "2222"},
        {"sshUsername", "alice"},
        {"sshServerAliveInterval", 30},
        {"sshServerAliveCountMax", 5},
        {"strictHostKeys", 0},
        {"useCustomIdentity", 0},
        {"compressData", 0},
        {"useHTTPProxy", 0},
        {"localBindAddress", "127.0.0.1"},
        {"localBindPort", "8080"},
        {"remoteHost", "10.0.0.5"},
        {"remotePort", "80"},
    };
    for (const char *k : {"sshServer", "sshPort", "sshUsername", "useCustomIdentity", "compressData"})
        s.effective.set(k, s.own[k]);
    s.supportFolder = supportFolder;
    s.corkscrewPath = "/opt/tallowgate/share/tallowgate/corkscrew";
    s.logContext = "connection=\"Web\" type=\"Local Forward\"";
    return s;
}

std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            if (start < text.size()) out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, end - start));
        start = end + 2;
    }
}

std::string textOf(const QMSSSHConfigSource &s) {
    auto t = QMSSSHConfigText(s);
    EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().localizedDescription());
    return t.ok() ? *t : std::string();
}

// The first line that starts with prefix, or "" when none.
std::string lineStarting(const std::string &text, const std::string &prefix) {
    for (const auto &l : linesOf(text))
        if (l.rfind(prefix, 0) == 0) return l;
    return {};
}

TEST(SSHConfigTextTest, LocalForwardWithOwnSettingsIsWrittenLineByLineWithCRLF) {
    const std::string text = textOf(localForward());
    const std::string expected = std::string("Host ") + kUUID +
                                 "\r\n"
                                 "HostName ssh.example.org\r\n"
                                 "Port 2222\r\n"
                                 "HostKeyAlias 7d0c9b52-3f1a-4e8b-9c21-5a6b7c8d9e0f\r\n"
                                 "User alice\r\n"
                                 "PermitLocalCommand yes\r\n"
                                 "ServerAliveInterval 30\r\n"
                                 "ServerAliveCountMax 5\r\n"
                                 "LocalCommand echo Connected\r\n"
                                 "NumberOfPasswordPrompts 1\r\n"
                                 "ConnectTimeout 10\r\n"
                                 "ExitOnForwardFailure yes\r\n"
                                 "Compression no\r\n"
                                 "StrictHostKeyChecking no\r\n"
                                 "PreferredAuthentications password,keyboard-interactive\r\n"
                                 "LocalForward 127.0.0.1:8080 10.0.0.5:80\r\n"
                                 "UserKnownHostsFile \"/data/tallowgate/" +
                                 kUUID + ".known_hosts\"\r\n";
    EXPECT_EQ(text, expected);
}

TEST(SSHConfigTextTest, HostPresetDecidesAliasKnownHostsAndStrictChecking) {
    QMSSSHConfigSource s = localForward();
    s.presetUUID = kPresetUUID;
    s.presetIsHostPreset = true;
    s.effective.set("sshServer", "preset.example.net");
    s.effective.set("sshPort", 22);
    s.effective.set("sshUsername", "ops");
    const std::string text = textOf(s);
    EXPECT_EQ(lineStarting(text, "HostName"), "HostName preset.example.net");
    EXPECT_EQ(lineStarting(text, "Port"), "Port 22");
    EXPECT_EQ(lineStarting(text, "User"), "User ops");
    EXPECT_EQ(lineStarting(text, "HostKeyAlias"), "HostKeyAlias a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d");
    EXPECT_EQ(lineStarting(text, "UserKnownHostsFile"),
              std::string("UserKnownHostsFile \"/data/tallowgate/") + kPresetUUID + ".known_hosts\"");
    // Own "strictHostKeys" is false, yet a preset always asks.
    EXPECT_EQ(lineStarting(text, "StrictHostKeyChecking"), "StrictHostKeyChecking ask");
}

TEST(SSHConfigTextTest, StrictHostKeyCheckingFollowsOwnSettingWithoutPreset) {
    const std::vector<std::pair<Value, std::string>> cases{
        {Value(1), "ask"}, {Value(true), "ask"}, {Value(0), "no"}, {Value(false), "no"}, {Value(), "ask"}};
    for (const auto &[value, expected] : cases) {
        QMSSSHConfigSource s = localForward();
        if (value.isNull())
            s.own.erase("strictHostKeys");
        else
            s.own.set("strictHostKeys", value);
        EXPECT_EQ(lineStarting(textOf(s), "StrictHostKeyChecking"), "StrictHostKeyChecking " + expected)
            << value.description();
    }
}

TEST(SSHConfigTextTest, BindInterfaceComesBeforeHostOnlyForLabelWithParentheses) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Wi-Fi (wlan0)", "BindInterface wlan0"},
        {"Ethernet (enp3s0) (spare)", "BindInterface enp3s0"},
        {"Thunderbolt (en5", ""},
        {"odd ) order (x", ""},
        {"No", ""},
        {"eth0", ""},
    };
    for (const auto &[device, first] : cases) {
        QMSSSHConfigSource s = localForward();
        s.own.set("bindToDevice", device);
        const auto lines = linesOf(textOf(s));
        ASSERT_FALSE(lines.empty());
        if (first.empty()) {
            EXPECT_EQ(lines[0], std::string("Host ") + kUUID) << device;
        } else {
            EXPECT_EQ(lines[0], first) << device;
            EXPECT_EQ(lines[1], std::string("Host ") + kUUID) << device;
        }
    }
}

TEST(SSHConfigTextTest, CustomIdentityOnlyForIntegerValueOne) {
    const std::vector<std::pair<Value, bool>> cases{
        {Value(1), true}, {Value("1"), true}, {Value(true), true}, {Value(2), false}, {Value("2"), false},
        {Value(0), false}, {Value(), false}};
    for (const auto &[value, identity] : cases) {
        QMSSSHConfigSource s = localForward();
        s.effective.set("sshIdentityFile", "/home/alice/my keys/id_ed25519");
        if (value.isNull())
            s.effective.erase("useCustomIdentity");
        else
            s.effective.set("useCustomIdentity", value);
        const std::string text = textOf(s);
        if (identity) {
            EXPECT_EQ(lineStarting(text, "PreferredAuthentications"),
                      "PreferredAuthentications \"publickey,password,keyboard-interactive\"");
            EXPECT_EQ(lineStarting(text, "IdentityFile"), "IdentityFile \"/home/alice/my keys/id_ed25519\"");
        } else {
            EXPECT_EQ(lineStarting(text, "PreferredAuthentications"),
                      "PreferredAuthentications password,keyboard-interactive")
                << value.description();
            EXPECT_EQ(lineStarting(text, "IdentityFile"), "") << value.description();
        }
    }
}

TEST(SSHConfigTextTest, ProxyCommandOnlyForOwnUseHTTPProxyOne) {
    QMSSSHConfigSource s = localForward();
    s.own.set("httpProxyHost", "proxy.corp.example");
    s.own.set("httpProxyPort", "3128");
    s.corkscrewPath = "/opt/tallow gate/share/tallowgate/corkscrew";
    EXPECT_EQ(lineStarting(textOf(s), "ProxyCommand"), "");
    s.own.set("useHTTPProxy", "1");
    const std::string text = textOf(s);
    EXPECT_EQ(lineStarting(text, "ProxyCommand"),
              "ProxyCommand \"/opt/tallow gate/share/tallowgate/corkscrew\" proxy.corp.example 3128 %h %p");
    // After authentication (line 16) and before the forward (line 19).
    EXPECT_LT(text.find("PreferredAuthentications"), text.find("ProxyCommand"));
    EXPECT_LT(text.find("ProxyCommand"), text.find("LocalForward"));
}

TEST(SSHConfigTextTest, ForwardLineByType) {
    struct Case {
        ConnectionType type;
        bool unixSocket;
        std::string line;  // "" for none
    };
    const std::vector<Case> cases{
        {ConnectionTypeLocalForward, false, "LocalForward 127.0.0.1:8080 10.0.0.5:80"},
        {ConnectionTypeLocalForward, true, "LocalForward 127.0.0.1:8080 /var/run/docker.sock"},
        {ConnectionTypeRemoteForward, false, "RemoteForward 0.0.0.0:9000 localhost:3000"},
        {ConnectionTypeRemoteForward, true, "RemoteForward 0.0.0.0:9000 /run/app/app.sock"},
        {ConnectionTypeSOCKSProxy, false, "DynamicForward 127.0.0.1:8080"},
        {ConnectionTypeManagedSOCKSProxy, false, "DynamicForward 127.0.0.1:8080"},
        {ConnectionTypeSSH, false, ""},
        {ConnectionTypeX11, false, ""},
        {ConnectionTypeManagedLocalForward, false, ""},
        {ConnectionTypeManagedRemoteForward, false, ""},
        {ConnectionTypeHost, false, ""},
    };
    for (const auto &c : cases) {
        QMSSSHConfigSource s = localForward();
        s.type = c.type;
        s.usesUnixSocketForwarding = c.unixSocket;
        s.own.set("remoteTargetSocketPath", "/var/run/docker.sock");
        s.own.set("localTargetSocketPath", "/run/app/app.sock");
        s.own.set("remoteBindAddress", "0.0.0.0");
        s.own.set("remoteBindPort", 9000);
        s.own.set("localHost", "localhost");
        s.own.set("localHostPort", "3000");
        const std::string text = textOf(s);
        std::string found;
        for (const char *p : {"LocalForward", "RemoteForward", "DynamicForward"})
            if (auto l = lineStarting(text, p); !l.empty()) found = l;
        EXPECT_EQ(found, c.line) << "type " << c.type;
        // The known-hosts line always follows the forward.
        if (!found.empty()) {
            EXPECT_LT(text.find(found), text.find("UserKnownHostsFile"));
        }
    }
}

TEST(SSHConfigTextTest, CustomOptionsEndTheFileExactlyAsStored) {
    QMSSSHConfigSource s = localForward();
    s.own.set("customSSHOptions", "ForwardAgent yes\nTCPKeepAlive no");
    EXPECT_EQ(textOf(s).find("Additional options"), std::string::npos);
    s.own.set("addSSHOptions", true);
    const std::string text = textOf(s);
    const std::string tail = "UserKnownHostsFile \"/data/tallowgate/" + std::string(kUUID) +
                             ".known_hosts\"\r\n# Additional options added by user:\r\nForwardAgent yes\nTCPKeepAlive no";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(SSHConfigTextTest, CompressionFollowsEffectiveSetting) {
    for (const auto &[value, expected] : std::vector<std::pair<Value, std::string>>{
             {Value(1), "yes"}, {Value(true), "yes"}, {Value(0), "no"}, {Value(), "no"}}) {
        QMSSSHConfigSource s = localForward();
        s.own.set("compressData", 0);
        if (value.isNull())
            s.effective.erase("compressData");
        else
            s.effective.set("compressData", value);
        EXPECT_EQ(lineStarting(textOf(s), "Compression"), "Compression " + expected);
    }
}

TEST(SSHConfigTextTest, AbsentSingleValueLinesAreLeftOut) {
    QMSSSHConfigSource s = localForward();
    for (const char *k : {"sshServer", "sshPort", "sshUsername"}) s.effective.erase(k);
    s.own.erase("sshServerAliveInterval");
    s.own.set("sshServerAliveCountMax", "");
    const std::string text = textOf(s);
    for (const char *p : {"HostName", "Port", "User ", "ServerAliveInterval", "ServerAliveCountMax"})
        EXPECT_EQ(lineStarting(text, p), "") << p;
    EXPECT_NE(lineStarting(text, "HostKeyAlias"), "");
}

// Stored values that would add directives to the file, or commands to the ProxyCommand shell line,
// are refused; the refusal names the setting and carries the error status.
TEST(SSHConfigTextTest, UnsafeValuesAreRefusedNamingTheSetting) {
    struct Case {
        const char *what;
        std::function<void(QMSSSHConfigSource &)> change;
        std::string key;
    };
    auto ownSet = [](const char *k, Value v) { return [k, v](QMSSSHConfigSource &s) { s.own.set(k, v); }; };
    auto effSet = [](const char *k, Value v) { return [k, v](QMSSSHConfigSource &s) { s.effective.set(k, v); }; };
    auto proxy = [](const char *host, const char *port) {
        return [host, port](QMSSSHConfigSource &s) {
            s.own.set("useHTTPProxy", 1);
            s.own.set("httpProxyHost", host);
            s.own.set("httpProxyPort", port);
        };
    };
    const std::vector<Case> cases{
        {"line feed in server", effSet("sshServer", "host\nProxyCommand sh -c id"), "sshServer"},
        {"carriage return in user", effSet("sshUsername", "bob\rLocalCommand id"), "sshUsername"},
        {"blank in user", effSet("sshUsername", "bob LocalCommand"), "sshUsername"},
        {"quote in user", effSet("sshUsername", "bob\""), "sshUsername"},
        {"comment start in user", effSet("sshUsername", "#bob"), "sshUsername"},
        {"blank in server", effSet("sshServer", "a.example b.example"), "sshServer"},
        {"shell metacharacter in server", effSet("sshServer", "h;touch${IFS}x"), "sshServer"},
        {"server that reads as an option", effSet("sshServer", "-oProxyCommand=id"), "sshServer"},
        {"port with trailing blank", effSet("sshPort", "22 "), "sshPort"},
        {"port with letters", effSet("sshPort", "22x"), "sshPort"},
        {"port out of range", effSet("sshPort", 70000), "sshPort"},
        {"negative keep-alive", ownSet("sshServerAliveInterval", -1), "sshServerAliveInterval"},
        {"keep-alive not a number", ownSet("sshServerAliveInterval", std::nan("")), "sshServerAliveInterval"},
        {"quote in identity file",
         [](QMSSSHConfigSource &s) {
             s.effective.set("useCustomIdentity", 1);
             s.effective.set("sshIdentityFile", "/k\" ProxyCommand \"id");
         },
         "sshIdentityFile"},
        {"line feed in identity file",
         [](QMSSSHConfigSource &s) {
             s.effective.set("useCustomIdentity", 1);
             s.effective.set("sshIdentityFile", "/k\nLocalCommand id");
         },
         "sshIdentityFile"},
        {"command substitution in proxy host", proxy("$(id)", "3128"), "httpProxyHost"},
        {"command separator in proxy host", proxy("p.example;id", "3128"), "httpProxyHost"},
        {"backquote in proxy host", proxy("`id`", "3128"), "httpProxyHost"},
        {"command in proxy port", proxy("p.example", "3128|id"), "httpProxyPort"},
        {"blank in proxy port", proxy("p.example", "3128 x"), "httpProxyPort"},
        {"dollar in program path",
         [](QMSSSHConfigSource &s) {
             s.own.set("useHTTPProxy", 1);
             s.own.set("httpProxyHost", "p.example");
             s.own.set("httpProxyPort", "3128");
             s.corkscrewPath = "/opt/$(id)/corkscrew";
         },
         "ProxyCommand"},
        {"blank in remote host", ownSet("remoteHost", "10.0.0.5 LocalForward"), "remoteHost"},
        {"line feed in bind address", ownSet("localBindAddress", "127.0.0.1\nHost *"), "localBindAddress"},
        {"blank in bind port", ownSet("localBindPort", "80 80"), "localBindPort"},
        {"socket path with blank",
         [](QMSSSHConfigSource &s) {
             s.usesUnixSocketForwarding = true;
             s.own.set("remoteTargetSocketPath", "/run/a b.sock");
         },
         "remoteTargetSocketPath"},
        {"relative socket path",
         [](QMSSSHConfigSource &s) {
             s.usesUnixSocketForwarding = true;
             s.own.set("remoteTargetSocketPath", "run/a.sock");
         },
         "remoteTargetSocketPath"},
        {"line feed in interface", ownSet("bindToDevice", "Wi-Fi (wlan0\nHost *)"), "bindToDevice"},
        {"path in UUID", [](QMSSSHConfigSource &s) { s.uuid = s.presetUUID = "../../.ssh/config"; }, "UUID"},
        {"blank in preset UUID", [](QMSSSHConfigSource &s) { s.presetUUID = "A B"; }, "hostProfileUUID"},
        {"quote in support folder", [](QMSSSHConfigSource &s) { s.supportFolder = "/data/\"x"; },
         "UserKnownHostsFile"},
    };
    for (const auto &c : cases) {
        QMSSSHConfigSource s = localForward();
        c.change(s);
        auto text = QMSSSHConfigText(s);
        ASSERT_FALSE(text.ok()) << c.what;
        EXPECT_EQ(text.error().domain, QMSSSHConfigErrorDomain) << c.what;
        EXPECT_EQ(text.error().code, 8) << c.what;
        EXPECT_EQ(text.error().userInfo.string(QMSSSHConfigSettingKey), c.key) << c.what;
        EXPECT_NE(text.error().localizedDescription().find(c.key), std::string::npos) << c.what;
    }
}

TEST(SSHConfigTextTest, OrdinaryValuesWithUnusualCharactersAreWrittenAsStored) {
    QMSSSHConfigSource s = localForward();
    s.effective.set("sshServer", "bücher.example");
    s.effective.set("sshUsername", "ad.user_1@corp");
    s.effective.set("useCustomIdentity", 1);
    s.effective.set("sshIdentityFile", "/home/o'brien/keys dir/id_rsa");
    s.own.set("localBindAddress", "*");
    s.own.set("remoteHost", "[fd00::5]");
    s.own.set("useHTTPProxy", 1);
    s.own.set("httpProxyHost", "fd00::1");
    s.own.set("httpProxyPort", 8080);
    s.own.set("sshServerAliveInterval", 45.0);
    const std::string text = textOf(s);
    EXPECT_EQ(lineStarting(text, "ServerAliveInterval"), "ServerAliveInterval 45");
    EXPECT_EQ(lineStarting(text, "HostName"), "HostName bücher.example");
    EXPECT_EQ(lineStarting(text, "User"), "User ad.user_1@corp");
    EXPECT_EQ(lineStarting(text, "IdentityFile"), "IdentityFile \"/home/o'brien/keys dir/id_rsa\"");
    EXPECT_EQ(lineStarting(text, "LocalForward"), "LocalForward *:8080 [fd00::5]:80");
    EXPECT_NE(lineStarting(text, "ProxyCommand").find(" fd00::1 8080 %h %p"), std::string::npos);
}

class SSHConfigFileTest : public testsupport::TempHomeTest {};

TEST_F(SSHConfigFileTest, PerConnectionFilesLiveInTheSupportFolder) {
    const std::string folder = tempHome().dataHome() + "/tallowgate/";
    EXPECT_EQ(QMSSSHConfigFilePath("ABC"), folder + "ABC.ssh_config");
    EXPECT_EQ(QMSKnownHostsFilePath("ABC"), folder + "ABC.known_hosts");
    EXPECT_EQ(QMSRunnerLogFilePath("ABC"), folder + "ABC.log");
}

TEST_F(SSHConfigFileTest, WriteReplacesThePreviousFileInPlace) {
    QMSSSHConfigSource s = localForward(foundation::paths::applicationSupport());
    ASSERT_TRUE(QMSWriteSSHConfigFile(s).ok());
    const std::string path = QMSSSHConfigFilePath(kUUID);
    EXPECT_EQ(readFile(path), *QMSSSHConfigText(s));
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    EXPECT_EQ(before.st_mode & 0777, 0600u);

    s.own.set("localBindPort", "9090");
    ASSERT_TRUE(QMSWriteSSHConfigFile(s).ok());
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(readFile(path), *QMSSSHConfigText(s));
}

TEST_F(SSHConfigFileTest, RefusedValueWritesNothingAndLogsTheSetting) {
    QMSSSHConfigSource s = localForward(foundation::paths::applicationSupport());
    ASSERT_TRUE(QMSWriteSSHConfigFile(s).ok());
    const std::string before = readFile(QMSSSHConfigFilePath(kUUID));

    s.effective.set("sshUsername", "bob\nProxyCommand touch /tmp/owned");
    auto written = QMSWriteSSHConfigFile(s);
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(written.error().is(QMSSSHConfigErrorDomain, 8));
    EXPECT_EQ(readFile(QMSSSHConfigFilePath(kUUID)), before);
    bool logged = false;
    for (const auto &e : QMSRecentLogEntries()) {
        const std::string m = e.string("message");
        if (m.find("refused to write SSH configuration") != std::string::npos) {
            logged = true;
            EXPECT_EQ(m.find("ProxyCommand touch"), std::string::npos) << m;
        }
    }
    EXPECT_TRUE(logged);
}

TEST_F(SSHConfigFileTest, WriteFailureIsLoggedAndReturned) {
    QMSSSHConfigSource s = localForward(foundation::paths::applicationSupport());
    // A folder where the file should be.
    ASSERT_TRUE(foundation::paths::createDirectories(QMSSSHConfigFilePath(kUUID)).ok());
    auto written = QMSWriteSSHConfigFile(s);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().domain, foundation::kPOSIXErrorDomain);
    EXPECT_EQ(written.error().code, EISDIR);
    bool logged = false;
    for (const auto &e : QMSRecentLogEntries())
        if (e.string("message").find("failed to write SSH configuration (error=") != std::string::npos) logged = true;
    EXPECT_TRUE(logged);
}

TEST_F(SSHConfigFileTest, RecordWritesItsFileAndRemovesItsFiles) {
    Dictionary config = localForward().own;
    auto record = QMSConnection::initWithName("Web", ConnectionTypeLocalForward, config);
    ASSERT_TRUE(record);

    const QMSSSHConfigSource source = QMSSSHConfigSourceForConnection(*record);
    EXPECT_EQ(source.uuid, kUUID);
    EXPECT_EQ(source.presetUUID, kUUID);
    EXPECT_FALSE(source.presetIsHostPreset);
    EXPECT_EQ(source.effective["sshServer"], Value("ssh.example.org"));
    EXPECT_EQ(source.supportFolder, foundation::paths::applicationSupport());
    EXPECT_EQ(source.logContext, record->logContext());

    ASSERT_TRUE(QMSWriteSSHConfig(*record).ok());
    const std::string text = readFile(QMSSSHConfigFilePath(kUUID));
    EXPECT_NE(text.find("LocalForward 127.0.0.1:8080 10.0.0.5:80\r\n"), std::string::npos) << text;

    tempHome().writeFile(std::string("data/tallowgate/") + kUUID + ".known_hosts", "k");
    tempHome().writeFile(std::string("data/tallowgate/") + kUUID + ".log", "l");
    QMSRemoveSSHConfigFile(*record);
    QMSRemoveKnownHostFile(*record);
    QMSRemoveLogFile(*record);
    EXPECT_FALSE(configFileExists(QMSSSHConfigFilePath(kUUID)));
    EXPECT_FALSE(configFileExists(QMSKnownHostsFilePath(kUUID)));
    EXPECT_FALSE(configFileExists(QMSRunnerLogFilePath(kUUID)));
    // Removing again (nothing there) is quiet.
    QMSRemoveSSHConfigFile(*record);
}

TEST_F(SSHConfigFileTest, HostPresetAsksAndNamesItsOwnKnownHosts) {
    Dictionary config{{"UUID", kPresetUUID}, {"sshServer", "preset.example.net"}, {"sshPort", "22"}};
    auto preset = QMSConnection::initWithName("Server", ConnectionTypeHost, config);
    const QMSSSHConfigSource source = QMSSSHConfigSourceForConnection(*preset);
    EXPECT_TRUE(source.presetIsHostPreset);
    EXPECT_EQ(source.presetUUID, kPresetUUID);
    const std::string text = *QMSSSHConfigText(source);
    EXPECT_EQ(lineStarting(text, "StrictHostKeyChecking"), "StrictHostKeyChecking ask");
    EXPECT_EQ(lineStarting(text, "LocalForward"), "");
}

TEST_F(SSHConfigFileTest, RemovingWithAnUnsafeUUIDTouchesNothing) {
    // "../x" would name a file outside the support folder.
    tempHome().writeFile("data/x.log", "keep");
    auto record = QMSConnection::initWithName("Odd", ConnectionTypeLocalForward, Dictionary{{"UUID", "../x"}});
    QMSRemoveLogFile(*record);
    EXPECT_TRUE(configFileExists(tempHome().dataHome() + "/x.log"));
}

}  // namespace

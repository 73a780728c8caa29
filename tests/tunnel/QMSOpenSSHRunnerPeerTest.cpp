// End to end through the external runner: start and stop of a connection record, ssh_manager.exp
// driving the real OpenSSH client against a real sshd on loopback, a local forward to a local
// HTTP server reached with curl, host-key confirmation, the HTTP CONNECT proxy helper through
// tinyproxy, a stop while the hostname script is still running, and the shared library's record
// looked up through a real avahi-daemon that the server's sessions reach.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include "model/QMSConnectionLifecycle.h"
#include "model/QMSConnections.h"
#include "model/QMSSSHConfig.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "support/AvahiDaemonFixture.h"
#include "support/DisconnectingSSHServer.h"
#include "support/PeerProcess.h"
#include "support/SSHServerFixture.h"
#include "support/TempHome.h"
#include "support/TinyproxyFixture.h"
#include "support/WaitFor.h"
#include "tunnel/QMSConnectionProcess.h"
#include "tunnel/QMSLibSSH2Handles.h"
#include "tunnel/RunnerTreeTest.h"
#include "tunnel/TunnelTestSupport.h"

using foundation::Dictionary;
using foundation::RunLoop;
using foundation::Value;
namespace Key = ConnectionConfigKey;

namespace {

using tunneltest::Applied;

class QMSOpenSSHRunnerPeerTest : public tunneltest::RunnerTreeTest {
protected:
    void SetUp() override {
        RunnerTreeTest::SetUp();
        tree->addContainerForConnectionType(ConnectionTypeLocalForward);
    }
    void TearDown() override {
        for (const auto &record : tree->allConnections()) QMSConnectionLifecycle::stopConnectionSynchronous(record);
        RunLoop::main().runUntil([] { return false; }, 0.2);
        RunnerTreeTest::TearDown();
    }

    // A python3 HTTP server on a free loopback port serving one file.
    bool startHTTPServer() {
        const std::string python = testsupport::requireProgram("python3", "python3");
        if (python.empty()) return false;
        webFolder.write("hello.txt", "hello through the tunnel\n");
        // The free port can be taken before the server binds it (the server then ends at once),
        // and python3 can take seconds to start on a busy machine.
        for (int attempt = 0; attempt < 3; ++attempt) {
            httpPort = testsupport::freeTCPPort();
            if (!http.launch(python, {"-m", "http.server", std::to_string(httpPort), "--bind", "127.0.0.1", "--directory",
                                      webFolder.path()}))
                return false;
            const bool listening = testsupport::waitFor(
                [&] { return testsupport::waitForTCPPort(httpPort, 0.2) || !http.isRunning(); }, 60);
            if (listening && http.isRunning()) return true;
            http.stop();
        }
        ADD_FAILURE() << "the HTTP server did not start listening:\n" << http.output();
        return false;
    }

    QMSConnection::Pointer addForward(const testsupport::SSHServerFixture &server, Dictionary extra = {}) {
        Dictionary config{{Key::sshServer, Value("127.0.0.1")},
                          {Key::sshPort, Value(std::to_string(server.port()))},
                          {Key::sshUsername, Value(server.userName())},
                          {Key::useCustomIdentity, Value(1)},
                          {Key::sshIdentityFile, Value(server.userKeyPath())},
                          {Key::localBindAddress, Value("127.0.0.1")},
                          {Key::localBindPort, Value(std::to_string(testsupport::freeTCPPort()))},
                          {Key::remoteHost, Value("127.0.0.1")},
                          {Key::remotePort, Value(std::to_string(httpPort ? httpPort : 9))},
                          {Key::strictHostKeys, Value(true)}};
        for (const auto &[k, v] : extra) config.set(k, v);
        auto record = QMSConnection::initWithName("web", ConnectionTypeLocalForward, config);
        EXPECT_TRUE(tree->addRootConnection(record).has_value());
        return record;
    }

    static std::string fingerprintOf(const std::string &publicKeyPath) {
        auto out = testsupport::runSSHKeygen({"-l", "-E", "sha256", "-f", publicKeyPath});
        if (!out) return {};
        auto first = out->find(' ');
        auto second = out->find(' ', first + 1);
        return out->substr(first + 1, second - first - 1);
    }

    static bool waitForStatus(const QMSConnection::Pointer &record, ConnectionStatus status, double timeout = 20) {
        return RunLoop::main().runUntil([&] { return (record->status() & ConnectionStatusStateMask) == status; }, timeout);
    }

    static std::string curl(std::uint16_t port) {
        auto result = foundation::runProcess(
            "/usr/bin/curl", {"-s", "--max-time", "10", "http://127.0.0.1:" + std::to_string(port) + "/hello.txt"},
            std::nullopt, 15);
        return result.ok() ? result->standardOutput : std::string("(curl failed to run)");
    }

    std::string appliedText() const {
        std::string text;
        for (const auto &record : tree->allConnections()) {
            auto config = foundation::runProcess("/bin/cat", {QMSSSHConfigFilePath(record->storedConfigForKey(Key::UUID).stringValue())});
            if (config.ok()) text += config->standardOutput + "\n";
        }
        for (const auto &a : applied) text += std::to_string(a.status) + " \"" + a.data + "\" \"" + a.args + "\"\n";
        return text;
    }

    // Unknown key (32 with the fingerprint), confirmation and restart (4), curl through the
    // forward, stop back to idle, and a second start that needs no confirmation.
    void connectConfirmCurlStop(const QMSConnection::Pointer &record, const testsupport::SSHServerFixture &server) {
        REQUIRE_PROGRAM(curlPath, "curl", "curl");
        const std::string expected = fingerprintOf(server.hostPublicKeyPath(testsupport::SSHKeyType::Ed25519));
        ASSERT_FALSE(expected.empty());
        const std::uint16_t port = static_cast<std::uint16_t>(record->storedConfigForKey(Key::localBindPort).integerValue());
        auto runner = record->connectionProcess();

        QMSConnectionLifecycle::startConnection(record);
        ASSERT_TRUE(waitForStatus(record, ConnectionStatusUnknownHostKey)) << appliedText() << server.log();
        EXPECT_EQ(applied.back().args, expected);
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return !runner->isRunning(); }, 10));

        // What the status-menu controller does once the user confirmed the key.
        record->setConfigForKey(Key::hostKeyFingerPrint, Value(applied.back().args));
        QMSConnectionLifecycle::startConnection(record);
        ASSERT_TRUE(waitForStatus(record, ConnectionStatusConnected)) << appliedText() << server.log();
        EXPECT_TRUE(record->storedConfigForKey(Key::hostKeyFingerPrint).isNull());
        EXPECT_FALSE(record->statusForKey(ConnectionStatusKey::SPID).isNull());
        EXPECT_EQ(curl(port), "hello through the tunnel\n");

        QMSConnectionLifecycle::stopConnection(record);
        ASSERT_TRUE(waitForStatus(record, ConnectionStatusIdle, 10)) << appliedText();
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return !runner->isRunning(); }, 10));
        const pid_t spid = static_cast<pid_t>(std::stoll(record->statusForKey(ConnectionStatusKey::SPID).stringValue()));
        EXPECT_TRUE(RunLoop::main().runUntil([&] { return ::kill(spid, 0) != 0; }, 5)) << "ssh still runs";

        applied.clear();
        QMSConnectionLifecycle::startConnection(record);
        ASSERT_TRUE(waitForStatus(record, ConnectionStatusConnected)) << appliedText() << server.log();
        EXPECT_EQ(curl(port), "hello through the tunnel\n");
        // Returns once the script has ended; the runner learns of it on the main queue.
        QMSConnectionLifecycle::stopConnectionSynchronous(record);
        EXPECT_TRUE(RunLoop::main().runUntil([&] { return !runner->isRunning(); }, 2));
        ASSERT_TRUE(waitForStatus(record, ConnectionStatusIdle, 10)) << appliedText();
    }

    testsupport::TempFolder webFolder{"tallowgate-web"};
    testsupport::PeerProcess http;
    std::uint16_t httpPort = 0;
};

TEST_F(QMSOpenSSHRunnerPeerTest, LocalForwardConnectsAfterHostKeyConfirmation) {
    testsupport::SSHServerFixture server;
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(startHTTPServer());
    connectConfirmCurlStop(addForward(server), server);
}

TEST_F(QMSOpenSSHRunnerPeerTest, EditSavedWhileConnectedHandsTheRunToTheEditedRecord) {
    testsupport::SSHServerFixture server;
    ASSERT_TRUE(server.start());
    connectEditDisconnectReconnect(addForward(server, {{Key::strictHostKeys, Value(false)}}));
}

// The script reports to the application over a pipe. Once the application has gone (it quit, or
// was killed) nobody reads it; when the script then ends, because its ssh was killed or because it
// was told to stop, it ends as it would have and quietly: no Tcl error on standard error.
TEST_F(QMSOpenSSHRunnerPeerTest, WithNobodyReadingTheScriptEndsQuietly) {
    testsupport::SSHServerFixture server;
    ASSERT_TRUE(server.start());
    auto record = addForward(server, {{Key::strictHostKeys, Value(false)}});
    ASSERT_TRUE(QMSWriteSSHConfig(*record).ok());
    auto runner = runnerOf(record);
    std::vector<std::string> arguments{QMSConnectionProcess::scriptPath()};
    for (const auto &argument : runner->scriptArguments(record)) arguments.push_back(argument);
    std::vector<std::string> environment;
    for (const auto &[name, value] : runner->scriptEnvironment(record)) environment.push_back(name + "=" + value);

    struct Case {
        const char *name;
        bool killSSH;  // else the script is told to stop, as the application does at quit
        int exitStatus;
    } cases[] = {{"ssh killed", true, 4}, {"stopped", false, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int out[2], err[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
        std::vector<char *> argv, envp;
        for (auto &a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto &e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        const pid_t script = ::fork();
        ASSERT_GE(script, 0);
        if (script == 0) {
            ::setpgid(0, 0);
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        // Reads the report until the tunnel is up.
        std::string report;
        const bool up = testsupport::waitFor([&] {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 50) == 1) {
                char buffer[512];
                const ssize_t n = ::read(out[0], buffer, sizeof buffer);
                if (n > 0) report.append(buffer, size_t(n));
            }
            return report.find("STATE:4|") != std::string::npos;
        }, 30);
        const std::size_t at = report.find("SPID:");
        const pid_t ssh = at == std::string::npos ? 0 : pid_t(std::atoi(report.c_str() + at + 5));
        ::close(out[0]);  // the application is gone
        if (up && ssh > 0) {
            if (c.killSSH) ::kill(ssh, SIGKILL);
            else ::kill(-script, SIGTERM);  // as the application stops it: the whole process group
        } else {
            ADD_FAILURE() << "the tunnel did not come up: " << report << server.log();
            ::kill(-script, SIGKILL);
            if (ssh > 0) ::kill(ssh, SIGKILL);
        }
        int status = 0;
        const bool ended = testsupport::waitFor([&] { return ::waitpid(script, &status, WNOHANG) == script; }, 20);
        if (!ended) {
            ::kill(-script, SIGKILL);
            ::waitpid(script, &status, 0);
        }
        EXPECT_TRUE(ended);
        std::string errors;
        char buffer[4096];
        for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) errors.append(buffer, size_t(n));
        ::close(err[0]);
        EXPECT_EQ(errors, "");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exitStatus) << "status " << status;
        if (ssh > 0) {
            EXPECT_TRUE(testsupport::waitFor([&] { return ::kill(ssh, 0) != 0; }, 5)) << "ssh still runs";
        }
    }
}

// ssh notes on standard error that it stored the key of a host it was told not to check. When
// the connection later drops, that note is no reason for the drop.
TEST_F(QMSOpenSSHRunnerPeerTest, DropAfterStoringTheHostKeyGivesNoWarningAsItsCause) {
    testsupport::SSHServerFixture server;
    ASSERT_TRUE(server.start());
    auto record = addForward(server, {{Key::strictHostKeys, Value(false)}});
    QMSConnectionLifecycle::startConnection(record);
    ASSERT_TRUE(waitForStatus(record, ConnectionStatusConnected)) << appliedText() << server.log();
    const pid_t ssh = pid_t(std::stoll(record->statusForKey(ConnectionStatusKey::SPID).stringValue()));
    ASSERT_GT(ssh, 0);
    ASSERT_EQ(::kill(ssh, SIGKILL), 0);
    ASSERT_TRUE(waitForStatus(record, ConnectionStatusError)) << appliedText();
    EXPECT_EQ(applied.back().data, "The SSH connection was closed.") << appliedText();
}

// ssh's own last line names no port ("Could not request local forwarding."): the error names the
// port, where the forward leads and why it could not listen.
TEST_F(QMSOpenSSHRunnerPeerTest, AForwardPortInUseIsNamedInTheError) {
    testsupport::SSHServerFixture server;
    ASSERT_TRUE(server.start());
    std::uint16_t port = 0;
    tunnel::FileDescriptor taken(tunneltest::loopbackListener(port));
    ASSERT_TRUE(taken);
    auto record = addForward(server, {{Key::strictHostKeys, Value(false)},
                                      {Key::localBindPort, Value(std::to_string(port))}});
    QMSConnectionLifecycle::startConnection(record);
    ASSERT_TRUE(waitForStatus(record, ConnectionStatusError)) << appliedText() << server.log();
    EXPECT_EQ(applied.back().data, "Could not request local forwarding on port " + std::to_string(port) +
                                       " (to 127.0.0.1:9): Address already in use.")
        << appliedText();
}

TEST_F(QMSOpenSSHRunnerPeerTest, LocalForwardThroughHTTPConnectProxy) {
    testsupport::SSHServerFixture server;
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(startHTTPServer());
    testsupport::TinyproxyOptions options;
    options.basicAuthUser = "puser";
    options.basicAuthPassword = "pass-word";
    testsupport::TinyproxyFixture proxy(options);
    ASSERT_TRUE(proxy.start());
    auto record = addForward(server, Dictionary{{Key::useHTTPProxy, Value(1)},
                                                {Key::httpProxyHost, Value("127.0.0.1")},
                                                {Key::httpProxyPort, Value(std::to_string(proxy.port()))},
                                                {Key::httpProxyNeedsPassword, Value(1)},
                                                {Key::httpProxyUsername, Value("puser")},
                                                {Key::httpProxyPassword, Value("pass-word")}});
    connectConfirmCurlStop(record, server);
    // The credentials file of the proxy command is gone once the runs have ended.
    const std::string authFile =
        tempHome().dataHome() + "/tallowgate/" + record->storedConfigForKey(Key::UUID).stringValue() + ".proxy-auth";
    struct stat st {};
    EXPECT_NE(::stat(authFile.c_str(), &st), 0);
}

TEST_F(QMSOpenSSHRunnerPeerTest, WrongProxyPasswordFails) {
    testsupport::SSHServerFixture server;
    ASSERT_TRUE(server.start());
    testsupport::TinyproxyOptions options;
    options.basicAuthUser = "puser";
    options.basicAuthPassword = "right";
    testsupport::TinyproxyFixture proxy(options);
    ASSERT_TRUE(proxy.start());
    auto record = addForward(server, Dictionary{{Key::useHTTPProxy, Value(1)},
                                                {Key::httpProxyHost, Value("127.0.0.1")},
                                                {Key::httpProxyPort, Value(std::to_string(proxy.port()))},
                                                {Key::httpProxyNeedsPassword, Value(1)},
                                                {Key::httpProxyUsername, Value("puser")},
                                                {Key::httpProxyPassword, Value("wrong")}});
    QMSConnectionLifecycle::startConnection(record);
    ASSERT_TRUE(waitForStatus(record, ConnectionStatusError)) << appliedText();
    EXPECT_NE(applied.back().data.find("proxy"), std::string::npos) << appliedText();
}

// A server that closes the connection saying why has its words in the connection's message.
TEST_F(QMSOpenSSHRunnerPeerTest, TheServersDisconnectWordsReachTheMessage) {
    testsupport::DisconnectingSSHServer server("Server is going down for maintenance");
    ASSERT_TRUE(server.start());
    Dictionary config{{Key::sshServer, Value("127.0.0.1")},
                      {Key::sshPort, Value(std::to_string(server.port()))},
                      {Key::sshUsername, Value("nobody")},
                      {Key::localBindAddress, Value("127.0.0.1")},
                      {Key::localBindPort, Value(std::to_string(testsupport::freeTCPPort()))},
                      {Key::remoteHost, Value("127.0.0.1")},
                      {Key::remotePort, Value("9")},
                      {Key::strictHostKeys, Value(false)}};
    auto record = QMSConnection::initWithName("maintained", ConnectionTypeLocalForward, config);
    ASSERT_TRUE(tree->addRootConnection(record).has_value());
    QMSConnectionLifecycle::startConnection(record);
    ASSERT_TRUE(waitForStatus(record, ConnectionStatusError)) << appliedText();
    EXPECT_EQ(applied.back().data, "The server closed the connection: Server is going down for maintenance")
        << appliedText();
}

TEST_F(QMSOpenSSHRunnerPeerTest, RefusedKeyIsAnAuthenticationFailure) {
    testsupport::SSHServerFixture server;
    ASSERT_TRUE(server.start());
    const std::string otherKey = tempHome().root() + "/other_key";
    ASSERT_TRUE(testsupport::generateSSHKey(otherKey, testsupport::SSHKeyType::Ed25519));
    auto record = addForward(server, Dictionary{{Key::sshIdentityFile, Value(otherKey)}, {Key::strictHostKeys, Value(false)}});
    QMSConnectionLifecycle::startConnection(record);
    ASSERT_TRUE(waitForStatus(record, ConnectionStatusAuthFailed)) << appliedText() << server.log();
}

TEST_F(QMSOpenSSHRunnerPeerTest, StopDuringHostnameScriptStartsNoRunner) {
    testsupport::SSHServerFixture server;
    ASSERT_TRUE(server.start());
    const std::string script = tempHome().writeFile("hostname.sh", "#!/bin/sh\nsleep 5\necho 127.0.0.1\n", 0755);
    auto record = addForward(server, Dictionary{{Key::useScriptForHostname, Value(1)}, {Key::hostnameScriptFile, Value(script)}});
    const std::string configPath = QMSSSHConfigFilePath(record->storedConfigForKey(Key::UUID).stringValue());
    ASSERT_EQ(::unlink(configPath.c_str()), 0);  // written when the record was added

    QMSConnectionLifecycle::startConnection(record);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return QMSConnectionLifecycle::isHostnameScriptRunning(*record); }, 5));
    QMSConnectionLifecycle::stopConnection(record);
    EXPECT_FALSE(QMSConnectionLifecycle::isHostnameScriptRunning(*record));
    ASSERT_TRUE(waitForStatus(record, ConnectionStatusIdle, 5));
    RunLoop::main().runUntil([] { return false; }, 1.0);
    EXPECT_FALSE(record->connectionProcess()->isRunning());
    struct stat st {};
    EXPECT_NE(::stat(configPath.c_str(), &st), 0) << "ssh_config written after the stop";
    EXPECT_EQ(record->storedConfigForKey(Key::sshServer).stringValue(), "127.0.0.1");
    EXPECT_EQ(applied.back().status, ConnectionStatusIdle) << appliedText();
}

TEST_F(QMSOpenSSHRunnerPeerTest, HostnameScriptAddressBecomesTheServer) {
    testsupport::SSHServerFixture server;
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(startHTTPServer());
    const std::string script = tempHome().writeFile("hostname.sh", "#!/bin/sh\necho 127.0.0.1\n", 0755);
    auto record = addForward(server, Dictionary{{Key::sshServer, Value("placeholder.invalid")},
                                                {Key::useScriptForHostname, Value(1)},
                                                {Key::hostnameScriptFile, Value(script)}});
    QMSConnectionLifecycle::startConnection(record);
    ASSERT_TRUE(waitForStatus(record, ConnectionStatusUnknownHostKey)) << appliedText() << server.log();
    EXPECT_EQ(record->storedConfigForKey(Key::sshServer).stringValue(), "127.0.0.1");
}

}  // namespace

namespace {

// The processes below ours, each with its parent.
std::map<pid_t, pid_t> descendantsOfThisProcess() {
    std::map<pid_t, pid_t> parents;
    if (DIR *dir = ::opendir("/proc")) {
        while (dirent *entry = ::readdir(dir)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid <= 0) continue;
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const size_t close = text.rfind(')');
            if (close == std::string::npos) continue;
            char state = 0;
            int parent = 0;
            if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2 && state != 'Z')
                parents[pid] = parent;
        }
        ::closedir(dir);
    }
    std::map<pid_t, pid_t> below;
    for (const auto &[pid, parent] : parents) {
        for (pid_t up = parent; up > 1; up = parents.count(up) ? parents[up] : 0)
            if (up == ::getpid()) {
                below[pid] = parent;
                break;
            }
    }
    return below;
}

// The processes below ours that are not in the tree of one of fixtures (the servers the test
// started, and what they started for their sessions).
std::vector<pid_t> processesStartedBesides(const std::set<pid_t> &fixtures) {
    std::vector<pid_t> out;
    auto below = descendantsOfThisProcess();
    for (const auto &[pid, parent] : below) {
        bool fixture = fixtures.count(pid) > 0;
        for (pid_t up = parent; !fixture && below.count(up); up = below[up]) fixture = fixtures.count(up) > 0;
        if (!fixture) out.push_back(pid);
    }
    return out;
}

std::string commandLineOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

// A server with a shared library on its own avahi-daemon, which its sessions reach as their
// system daemon, and forwards that look the library up there.
class QMSHomeSharingPeerTest : public QMSOpenSSHRunnerPeerTest {
protected:
    bool startServer(testsupport::AvahiDaemonFixture::Configuration configuration) {
        if (!testsupport::AvahiDaemonFixture::canRun()) return false;
        const std::string publish = testsupport::requireProgram("avahi-publish", "avahi-utils");
        if (publish.empty()) return false;
        avahi = std::make_unique<testsupport::AvahiDaemonFixture>("tallowgate-test", configuration);
        if (!avahi->startBus() || !avahi->startDaemon()) return false;
        if (!library.launch(publish, {"-s", "My Library", "_home-sharing._tcp", "3689", "hG=00ab12cd", "name=My Library",
                                      "txtvers=1", "evil=$(touch pwned)|x", "bad key=1", "Version=196610"}))
            return false;
        if (!avahi->waitForService("_home-sharing._tcp",
                                   [](const testsupport::BrowsedService &s) { return s.name == "My Library"; })) {
            ADD_FAILURE() << "the library was not announced: " << library.output();
            return false;
        }
        testsupport::SSHServerOptions options;
        options.extraConfigLines = {"SetEnv DBUS_SYSTEM_BUS_ADDRESS=" + avahi->busAddress()};
        server = std::make_unique<testsupport::SSHServerFixture>(options);
        return server->start();
    }

    QMSConnection::Pointer addSharingForward(const std::string &target) {
        auto record = addForward(*server, {{Key::strictHostKeys, Value(false)},
                                           {Key::useBonjour, Value(true)},
                                           {Key::bonjourServiceName, Value("home-sharing")},
                                           {Key::remoteHost, Value(target)}});
        EXPECT_FALSE(QMSConnectionProcess::shouldHandleConnection(*record));
        return record;
    }

    const Applied *found() const {
        for (const auto &a : applied)
            if (a.status == ConnectionStatusInfoReceived && a.data == "home-sharing") return &a;
        return nullptr;
    }

    static std::string scriptLog(const QMSConnection::Pointer &record) {
        std::string path = QMSSSHConfigFilePath(record->storedConfigForKey(Key::UUID).stringValue());
        path = path.substr(0, path.rfind('.')) + ".log";
        auto text = foundation::runProcess("/bin/cat", {path});
        return text.ok() ? text->standardOutput : std::string();
    }

    std::unique_ptr<testsupport::AvahiDaemonFixture> avahi;
    testsupport::PeerProcess library;
    std::unique_ptr<testsupport::SSHServerFixture> server;
};

// A forward that advertises a shared library ("home-sharing") learns the library's TXT record
// from the SSH server's own network: the script asks the server's avahi-daemon over the tunnel's
// connection. The record comes from the server, so only plain pairs reach the application. A
// forward to the server itself finds a library that the server announces on its loopback, and
// one that it announces only on its network addresses; one to the host's name finds it too.
TEST_F(QMSHomeSharingPeerTest, RecordIsLookedUpOnTheServer) {
    if (!testsupport::AvahiDaemonFixture::canRun()) GTEST_SKIP() << "network namespaces need root";
    using Configuration = testsupport::AvahiDaemonFixture::Configuration;
    const struct {
        Configuration configuration;
        const char *target;
    } cases[] = {{Configuration::LoopbackOnly, "127.0.0.1"},
                 {Configuration::Debian, "localhost"},
                 {Configuration::DebianWithoutLoopback, "localhost"},
                 {Configuration::DebianWithoutLoopback, "tallowgate-test"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        ASSERT_TRUE(startServer(c.configuration));
        auto record = addSharingForward(c.target);
        QMSConnectionLifecycle::startConnection(record);
        ASSERT_TRUE(waitForStatus(record, ConnectionStatusConnected)) << appliedText() << server->log();
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return found() != nullptr; }, 30)) << appliedText() << scriptLog(record);
        // Pairs in the record's form: blanks escaped, one blank between pairs, in any order.
        std::vector<std::string> pairs;
        std::string pair;
        const std::string &args = found()->args;
        for (size_t i = 0; i < args.size(); ++i) {
            if (args[i] == '\\' && i + 1 < args.size()) {
                pair += args.substr(i, 2);
                ++i;
            } else if (args[i] == ' ') {
                pairs.push_back(pair);
                pair.clear();
            } else {
                pair += args[i];
            }
        }
        pairs.push_back(pair);
        std::sort(pairs.begin(), pairs.end());
        EXPECT_EQ(pairs, (std::vector<std::string>{"Version=196610", "hG=00ab12cd", "name=My\\ Library", "txtvers=1"})) << args;
        struct stat st {};
        EXPECT_NE(::stat("pwned", &st), 0);

        QMSConnectionLifecycle::stopConnectionSynchronous(record);
        tree->removeConnection(record);
        applied.clear();
        library.stop();
        server.reset();
        avahi.reset();
    }
}

// A stop while the lookup still waits for the server's daemon (here stopped where it is) ends
// the script, its ssh and the lookup's ssh at once and leaves no control folder, with a user's
// Disconnect as with the hard stop of a quit.
TEST_F(QMSHomeSharingPeerTest, StopDuringTheLookupEndsEverythingAtOnce) {
    if (!testsupport::AvahiDaemonFixture::canRun()) GTEST_SKIP() << "network namespaces need root";
    ASSERT_TRUE(startServer(testsupport::AvahiDaemonFixture::Configuration::DebianWithoutLoopback));
    std::set<pid_t> fixtures;
    for (const auto &[pid, parent] : descendantsOfThisProcess()) fixtures.insert(pid);
    avahi->pauseDaemon(true);

    for (const bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "hard stop" : "stop");
        auto record = addSharingForward("localhost");
        QMSConnectionLifecycle::startConnection(record);
        ASSERT_TRUE(waitForStatus(record, ConnectionStatusConnected)) << appliedText() << server->log();
        // The lookup's ssh runs (a client of the tunnel's control socket), and the folder of
        // that socket is the one the tunnel's ssh names.
        std::string controlFolder;
        const bool looking = RunLoop::main().runUntil(
            [&] {
                bool lookup = false;
                for (pid_t pid : processesStartedBesides(fixtures)) {
                    const std::string line = commandLineOf(pid);
                    if (line.find("ControlMaster=no") != std::string::npos) lookup = true;
                    const size_t at = line.find("ControlPath=");
                    if (at != std::string::npos) controlFolder = line.substr(at + 12, line.find("/c ", at) - at - 12);
                }
                return lookup && !controlFolder.empty();
            },
            20);
        ASSERT_TRUE(looking) << scriptLog(record);
        struct stat st {};
        ASSERT_EQ(::stat(controlFolder.c_str(), &st), 0) << controlFolder;
        ASSERT_EQ(found(), nullptr);

        if (hard)
            record->connectionProcess()->hardStopConnection();
        else
            QMSConnectionLifecycle::stopConnection(record);
        const double began = foundation::uptime();
        const bool ended =
            testsupport::waitFor([&] { return processesStartedBesides(fixtures).empty(); }, 1.0, 0.01);
        const double took = foundation::uptime() - began;
        std::string left;
        for (pid_t pid : processesStartedBesides(fixtures)) left += std::to_string(pid) + " " + commandLineOf(pid) + "\n";
        EXPECT_TRUE(ended) << "after " << took << " s still running:\n" << left;
        EXPECT_NE(::stat(controlFolder.c_str(), &st), 0) << controlFolder << " was left behind";
        ASSERT_TRUE(waitForStatus(record, ConnectionStatusIdle, 5)) << appliedText();
        tree->removeConnection(record);
    }
    avahi->pauseDaemon(false);
}

}  // namespace

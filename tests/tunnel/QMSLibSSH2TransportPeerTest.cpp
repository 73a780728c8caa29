// The in-process transport against real OpenSSH servers (and tinyproxy, and scripted TCP peers)
// on loopback: host tests over the authentication matrix, jump chains, the proxy first hop,
// stops, host-key errors of jump hosts, and full starts through the connection runner.

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "model/QMSConnections.h"
#include "model/QMSKeychain.h"
#include "model/QMSLog.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Identifiers.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "support/DisconnectingSSHServer.h"
#include "support/HTTPFixtureServer.h"
#include "support/LoopbackSocket.h"
#include "support/SSHServerFixture.h"
#include "support/MachineLock.h"
#include "support/SSHTestUser.h"
#include "support/TempHome.h"
#include "support/TinyproxyFixture.h"
#include "tunnel/QMSConnectionProcess.h"
#include "tunnel/RunnerTreeTest.h"
#include "tunnel/QMSHostKeyVerification.h"
#include "tunnel/QMSLibSSH2Authentication.h"
#include "tunnel/QMSLibSSH2Transport.h"
#include "tunnel/QMSSSHAuthenticationRequest.h"
#include "TunnelTestSupport.h"

namespace Key = ConnectionConfigKey;
using foundation::Dictionary;
using foundation::Error;
using foundation::RunLoop;
using foundation::Value;
using testsupport::SSHKeyType;
using testsupport::SSHServerFixture;

namespace {

int openDescriptorCount() {
    int count = 0;
    if (DIR *dir = ::opendir("/proc/self/fd")) {
        while (dirent *entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(dir);
    }
    return count - 1;  // the directory stream itself
}

// The bare SHA-256 fingerprint of a public-key file, as the host-key check prints it.
std::string bareFingerprint(const std::string &publicKeyPath) {
    std::ifstream in(publicKeyPath);
    std::string type, base64;
    in >> type >> base64;
    auto blob = foundation::base64Decode(base64);
    return blob ? QMSHostKeyFingerprint(blob->data(), blob->size()) : std::string();
}

using tunneltest::readFile;

// A TCP relay on a loopback port of its own toward an upstream loopback port, relaying on a thread
// of its own. A relay starts its thread in its constructor and calls finish() first thing in its
// destructor, while its own members still stand.
class LoopbackRelay {
public:
    std::uint16_t port() const { return port_; }

protected:
    explicit LoopbackRelay(std::uint16_t upstream) : upstream_(upstream) { listener_ = tunneltest::loopbackListener(port_); }
    ~LoopbackRelay() = default;
    void start(std::function<void()> relay) { thread_ = std::thread(std::move(relay)); }
    void finish() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    // A socket connected to the upstream port; -1 when that was refused.
    int connectUpstream() const {
        int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(upstream_);
        if (::connect(server, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) return server;
        ::close(server);
        return -1;
    }

    std::uint16_t upstream_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};

private:
    std::thread thread_;
};

// Accepts TCP clients and relays them to an upstream port, closing each connection after
// cutAfter bytes came from the upstream (0: at once, before anything is relayed). Counts the
// bytes clients sent and the connections that ended.
class CuttingRelay : public LoopbackRelay {
public:
    CuttingRelay(std::uint16_t upstream, std::size_t cutAfter) : LoopbackRelay(upstream), cutAfter_(cutAfter) {
        start([this] { run(); });
    }
    ~CuttingRelay() { finish(); }
    std::size_t clientBytes() const { return fromClient_; }
    int endedConnections() const { return ended_; }

private:
    void run() {
        while (!stopping_) {
            int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            if (cutAfter_ == 0) {
                ::close(client);
                continue;
            }
            int server = connectUpstream();
            if (server < 0) {
                ::close(client);
                continue;
            }
            std::size_t fromServer = 0;
            char buffer[4096];
            for (bool open = true; open && !stopping_;) {
                pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
                if (::poll(fds, 2, 100) <= 0) continue;
                if (fds[0].revents) {
                    ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                    if (n > 0) fromClient_ += size_t(n);
                    if (n <= 0 || ::send(server, buffer, size_t(n), MSG_NOSIGNAL) != n) open = false;
                }
                if (open && fds[1].revents) {
                    std::size_t room = cutAfter_ - fromServer;
                    ssize_t n = ::recv(server, buffer, std::min(room, sizeof buffer), 0);
                    if (n <= 0 || ::send(client, buffer, size_t(n), MSG_NOSIGNAL) != n) open = false;
                    fromServer += n > 0 ? size_t(n) : 0;
                    if (fromServer >= cutAfter_) open = false;
                }
            }
            ::close(server);
            ::close(client);
            ++ended_;
        }
    }

    std::size_t cutAfter_;
    std::atomic<std::size_t> fromClient_{0};
    std::atomic<int> ended_{0};
};

// Relays TCP clients to an upstream port as they are; once held, it keeps what the upstream sends
// and, when the upstream ends, hands all of it to the client in one segment with the end of the
// stream: a server's last packets arriving together with its close.
class HoldingRelay : public LoopbackRelay {
public:
    explicit HoldingRelay(std::uint16_t upstream) : LoopbackRelay(upstream) { start([this] { run(); }); }
    ~HoldingRelay() { finish(); }
    void hold() { held_ = true; }
    std::size_t heldBytes() const { return heldBytes_; }

private:
    void run() {
        int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) return;
        int server = connectUpstream();
        std::string kept;
        if (server >= 0) {
            char buffer[4096];
            for (bool open = true; open && !stopping_;) {
                pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
                if (::poll(fds, 2, 100) <= 0) continue;
                if (fds[0].revents) {
                    ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                    if (n <= 0 || ::send(server, buffer, size_t(n), MSG_NOSIGNAL) != n) open = false;
                }
                if (open && fds[1].revents) {
                    ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
                    if (n <= 0) {
                        open = false;
                    } else if (held_) {
                        kept.append(buffer, size_t(n));
                        heldBytes_ = kept.size();
                    } else if (::send(client, buffer, size_t(n), MSG_NOSIGNAL) != n) {
                        open = false;
                    }
                }
            }
        }
        int on = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
        if (!kept.empty()) ::send(client, kept.data(), kept.size(), MSG_NOSIGNAL);
        ::shutdown(client, SHUT_WR);
        if (server >= 0) ::close(server);
        // The client reads and closes its end; closing first would reset what it has not read.
        pollfd end{client, POLLIN, 0};
        char sink[256];
        while (!stopping_ && ::poll(&end, 1, 100) >= 0)
            if ((end.revents & (POLLIN | POLLHUP)) && ::recv(client, sink, sizeof sink, 0) <= 0) break;
        ::close(client);
    }

    std::atomic<bool> held_{false};
    std::atomic<std::size_t> heldBytes_{0};
};

using tunneltest::Applied;

}  // namespace

class QMSLibSSH2TransportPeerTest : public tunneltest::RunnerTreeTest {
protected:
    void SetUp() override {
        RunnerTreeTest::SetUp();
        QMSLibSSH2Transport::install();
    }
    void TearDown() override {
        promptObserver.reset();
        RunnerTreeTest::TearDown();
    }


    // Settings of an SSH endpoint on the fixture, host keys not checked unless a preset.
    static Dictionary endpoint(const SSHServerFixture &server, const std::string &user, bool keyFile = false,
                               const std::string &identity = {}) {
        Dictionary d{{Key::sshServer, "127.0.0.1"},
                     {Key::sshPort, std::to_string(server.port())},
                     {Key::sshUsername, user},
                     {Key::strictHostKeys, false},
                     {Key::useCustomIdentity, keyFile}};
        if (keyFile) d.set(Key::sshIdentityFile, identity.empty() ? server.userKeyPath() : identity);
        return d;
    }

    // A record whose server is a loopback listener that accepts (in the kernel) and never speaks,
    // so a run stays in the handshake; listener receives its socket (-1 when none), which the
    // caller closes.
    QMSConnection::Pointer silentServerRecord(int &listener) {
        std::uint16_t port = 0;
        listener = tunneltest::loopbackListener(port);
        Dictionary d{{Key::sshServer, "127.0.0.1"}, {Key::sshPort, std::to_string(port)}, {Key::sshUsername, "x"}};
        return addRecord(ConnectionTypeLocalForward, d);
    }
    // In a death test's child, before any transport starts (so it runs after every exit handler the
    // transports register): at exit, says on standard error whether the runs of the transports
    // hostTestOfASilentServer made had ended ("runs ended" or "runs left") and removes the child's
    // home, since its destructors don't run. The handler runs after the transport's statics are
    // gone, so it asks only those transports, which the child never frees.
    void reportRunsAtExit() {
        static std::string home;
        home = tempHome().root();
        std::atexit([] {
            bool running = false;
            for (const auto &transport : exitWatchedTransports()) running = running || transport->isRunning();
            std::fputs(running ? "runs left\n" : "runs ended\n", stderr);
            testsupport::removeTemporaryTree(home);
        });
    }
    static std::vector<std::shared_ptr<QMSLibSSH2Transport>> &exitWatchedTransports() {
        static auto *transports = new std::vector<std::shared_ptr<QMSLibSSH2Transport>>;
        return *transports;
    }
    // A host test of a silentServerRecord, once its run is connecting (the listener stays open).
    std::shared_ptr<QMSLibSSH2Transport> hostTestOfASilentServer() {
        int listener = -1;
        auto transport = QMSLibSSH2Transport::initWithConnection(silentServerRecord(listener));
        transport->testHostWithCompletion([](const std::optional<Error> &) {});
        tunneltest::waitFor([&] { return transport->sshSocket() >= 0; }, 10);
        exitWatchedTransports().push_back(transport);
        return transport;
    }
    // Settings of a local forward through server (signing in with its key) to port 9 of loopback.
    static Dictionary localForwardThrough(const SSHServerFixture &server) {
        Dictionary d = endpoint(server, server.userName(), true);
        d.set(Key::localBindAddress, "127.0.0.1");
        d.set(Key::localBindPort, std::to_string(testsupport::freeTCPPort()));
        d.set(Key::remoteHost, "127.0.0.1");
        d.set(Key::remotePort, "9");
        return d;
    }
    // Starts a local forward with settings and waits until its run has ended with a status.
    void runLocalForwardToItsEnd(const Dictionary &settings) {
        auto runner = runnerOf(addRecord(ConnectionTypeLocalForward, settings));
        ASSERT_TRUE(runner);
        runner->startConnection();
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return !runner->isRunning() && !applied.empty(); }, 30));
        RunLoop::main().runUntil([] { return false; }, 0.1);
        ASSERT_FALSE(applied.empty());
    }
    // The level of the newest log line that contains part ("none" when there is none).
    static std::string levelOfLastLine(const std::string &part) {
        const auto entries = QMSRecentLogEntries();
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            if (it->string("message").find(part) != std::string::npos) return it->string("level");
        return "none";
    }

    // A host preset for server whose host key the user has already confirmed.
    QMSConnection::Pointer addJumpHost(const SSHServerFixture &server) {
        Dictionary d = endpoint(server, server.userName(), true);
        d.set(Key::hostKeyFingerPrint, bareFingerprint(server.hostPublicKeyPath(SSHKeyType::Ed25519)));
        return addRecord(ConnectionTypeHost, d);
    }

    // Runs a host test and returns its result (nullopt: verified).
    std::optional<Error> hostTest(const std::shared_ptr<QMSLibSSH2Transport> &transport, double timeout = 60) {
        bool done = false;
        std::optional<Error> result;
        transport->testHostWithCompletion([&](const std::optional<Error> &error) {
            result = error;
            done = true;
        });
        EXPECT_TRUE(RunLoop::main().runUntil([&] { return done; }, timeout)) << "host test did not end";
        return result;
    }

    // Answers (or cancels, with nullopt) every authentication prompt.
    void answerPrompts(std::optional<std::vector<std::string>> values) {
        promptObserver.emplace(foundation::NotificationCenter::defaultCenter().addObserver(
            QMSSSHAuthenticationPromptNotification, nullptr, [this, values](const foundation::Notification &n) {
                auto request = QMSSSHAuthenticationRequest::fromNotification(n);
                if (!request) return;
                ++promptsShown;
                lastPromptContext = request->connectionContext();
                if (values) request->respondWithValues(*values);
                else request->cancel();
            }));
    }


    std::optional<foundation::ObserverToken> promptObserver;
    int promptsShown = 0;
    std::string lastPromptContext;
};

TEST_F(QMSLibSSH2TransportPeerTest, PasswordSignInIsAutomaticAndWrongPasswordGivesCode2) {
    SKIP_UNLESS_ROOT("password sign-in uses a local test account");
    ASSERT_TRUE(testsupport::ensureSSHTestUser());
    SSHServerFixture server({.passwordAuthentication = true});
    ASSERT_TRUE(server.start());
    auto record = addRecord(ConnectionTypeLocalForward, endpoint(server, testsupport::kSSHTestUserName));

    record->setRuntimeSSHPassword(std::string(testsupport::sshTestUserPassword()));
    auto transport = QMSLibSSH2Transport::initWithConnection(record);
    EXPECT_EQ(hostTest(transport), std::nullopt);
    EXPECT_TRUE(transport->automaticAuthentication());

    const int descriptors = openDescriptorCount();
    record->setRuntimeSSHPassword(std::string("not-the-password"));
    auto rejected = QMSLibSSH2Transport::initWithConnection(record);
    auto error = hostTest(rejected);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain, QMSLibSSH2ErrorDomain);
    EXPECT_EQ(error->code, LibSSH2ErrorAuthentication);
    EXPECT_FALSE(error->userInfo.contains(QMSLibSSH2JumpHostUUIDKey));
    EXPECT_EQ(QMSLibSSH2Transport::statusForError(*error).status, ConnectionStatusAuthFailed);
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

TEST_F(QMSLibSSH2TransportPeerTest, PlainKeySignsIn) {
    SSHServerFixture server;
    ASSERT_TRUE(server.start());
    auto record = addRecord(ConnectionTypeLocalForward, endpoint(server, server.userName(), true));
    auto transport = QMSLibSSH2Transport::initWithConnection(record);
    EXPECT_EQ(hostTest(transport), std::nullopt);
    EXPECT_TRUE(transport->automaticAuthentication());
    EXPECT_EQ(promptsShown, 0);
}

TEST_F(QMSLibSSH2TransportPeerTest, EncryptedKeyAsksForThePassphrase) {
    SSHServerFixture server;
    ASSERT_TRUE(server.start());
    const std::string key = tempHome().root() + "/locked_key";
    ASSERT_TRUE(testsupport::generateSSHKey(key, SSHKeyType::Ed25519, "open sesame"));
    std::ofstream(server.authorizedKeysPath(), std::ios::app) << readFile(key + ".pub");
    // The port stored as a number, as records may hold it: the prompt still names it.
    Dictionary settings = endpoint(server, server.userName(), true, key);
    settings.set(Key::sshPort, std::int64_t(server.port()));
    auto record = addRecord(ConnectionTypeLocalForward, settings);

    answerPrompts(std::vector<std::string>{"open sesame"});
    auto transport = QMSLibSSH2Transport::initWithConnection(record);
    EXPECT_EQ(hostTest(transport), std::nullopt);
    EXPECT_EQ(promptsShown, 1);
    EXPECT_NE(lastPromptContext.find("127.0.0.1:" + std::to_string(server.port())), std::string::npos)
        << lastPromptContext;
    EXPECT_FALSE(transport->automaticAuthentication());

    // A wrong answer cannot unlock it: code 6 with the unlock text.
    answerPrompts(std::vector<std::string>{"wrong"});
    auto wrong = QMSLibSSH2Transport::initWithConnection(record);
    auto error = hostTest(wrong);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, LibSSH2ErrorPrivateKey) << [] {
        std::string lines;
        for (const auto &line : tunneltest::loggedLines("event=authentication_")) lines += line.message + "\n";
        return lines;
    }();
    EXPECT_EQ(error->localizedDescription(), "The private key could not be unlocked. Check its passphrase.");
    EXPECT_EQ(QMSLibSSH2Transport::statusForError(*error).args, std::optional<std::string>("auth|"));
}

TEST_F(QMSLibSSH2TransportPeerTest, CancelledPassphrasePromptEndsWithoutAnAuthenticationError) {
    SSHServerFixture server;
    ASSERT_TRUE(server.start());
    const std::string key = tempHome().root() + "/locked_key";
    ASSERT_TRUE(testsupport::generateSSHKey(key, SSHKeyType::Ed25519, "open sesame"));
    auto record = addRecord(ConnectionTypeLocalForward, endpoint(server, server.userName(), true, key));
    answerPrompts(std::nullopt);
    auto transport = QMSLibSSH2Transport::initWithConnection(record);
    auto error = hostTest(transport);
    // A cancelled prompt stops the run: the host test reports the cancel, never a sign-in error.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain, foundation::kCocoaErrorDomain);
    EXPECT_EQ(error->code, foundation::kUserCancelledError);
    EXPECT_EQ(transport->terminalError(), std::nullopt);
}

TEST_F(QMSLibSSH2TransportPeerTest, PromptTimeOutGivesCode8) {
    SSHServerFixture server;
    ASSERT_TRUE(server.start());
    const std::string key = tempHome().root() + "/locked_key";
    ASSERT_TRUE(testsupport::generateSSHKey(key, SSHKeyType::Ed25519, "open sesame"));
    auto record = addRecord(ConnectionTypeLocalForward, endpoint(server, server.userName(), true, key));
    answerPrompts(std::vector<std::string>{});  // wrong count: ignored, so the prompt stays open

    foundation::ManualClockScope clock;
    auto transport = QMSLibSSH2Transport::initWithConnection(record);
    bool done = false;
    std::optional<Error> result;
    transport->testHostWithCompletion([&](const std::optional<Error> &error) {
        result = error;
        done = true;
    });
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return promptsShown == 1; }, 30));
    for (int i = 0; i < 1300 && !done; ++i) {
        static_cast<foundation::ManualClock &>(foundation::Clock::current()).advance(0.1);
        RunLoop::main().runUntil([&] { return done; }, 0.002);
    }
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return done; }, 30));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->code, LibSSH2ErrorAuthenticationTimeout);
    EXPECT_EQ(result->localizedDescription(), "SSH authentication timed out.");
}

TEST_F(QMSLibSSH2TransportPeerTest, ServerMethodsDecideCodes9And10) {
    // Only public keys, and the connection has none: nothing usable.
    {
        SSHServerFixture server;
        ASSERT_TRUE(server.start());
        auto record = addRecord(ConnectionTypeLocalForward, endpoint(server, server.userName()));
        auto error = hostTest(QMSLibSSH2Transport::initWithConnection(record));
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->code, LibSSH2ErrorNoAuthenticationMethod);
    }
    // Keyboard-interactive offered but without a device behind it: the response is rejected.
    {
        SSHServerFixture server({.keyboardInteractiveAuthentication = true});
        ASSERT_TRUE(server.start());
        auto record = addRecord(ConnectionTypeLocalForward, endpoint(server, server.userName()));
        auto error = hostTest(QMSLibSSH2Transport::initWithConnection(record));
        ASSERT_TRUE(error.has_value());
        EXPECT_TRUE(error->code == LibSSH2ErrorInteractiveRejected || error->code == LibSSH2ErrorNoAuthenticationMethod)
            << error->code;
    }
}

TEST_F(QMSLibSSH2TransportPeerTest, JumpChainsReachTheTarget) {
    SSHServerFixture jump;
    SSHServerFixture target;
    ASSERT_TRUE(jump.start());
    ASSERT_TRUE(target.start());
    auto first = addJumpHost(jump);
    auto second = addJumpHost(jump);  // a second preset of the same server: one more relay
    for (const auto &chain : {std::vector<QMSConnection::Pointer>{first}, std::vector<QMSConnection::Pointer>{first, second}}) {
        Dictionary d = endpoint(target, target.userName(), true);
        foundation::Array uuids;
        for (const auto &hop : chain) uuids.push_back(hop->storedConfigForKey(Key::UUID));
        d.set(Key::jumpHostUUIDs, uuids);
        d.set(Key::jumpHostsEnabled, true);
        auto record = addRecord(ConnectionTypeLocalForward, d);
        const int descriptors = openDescriptorCount();
        auto transport = QMSLibSSH2Transport::initWithConnection(record);
        EXPECT_EQ(hostTest(transport), std::nullopt) << chain.size() << " jump hosts";
        EXPECT_EQ(transport->intermediateSessionCount(), 0u);  // cleaned up
        EXPECT_EQ(openDescriptorCount(), descriptors);
    }
    // The confirmed fingerprint was used up and the key stored.
    EXPECT_TRUE(first->storedConfigForKey(Key::hostKeyFingerPrint).isNull());
    EXPECT_TRUE(QMSHostKeyVerification::trustedHostKeyFingerprintForHost(true, first->storedConfigForKey(Key::UUID).stringValue()));
}

// A connection that took its server from a host of the user's ssh configuration carries that
// host's route (the jump hosts its ProxyJump names, as the scan lists them) and goes through it,
// whatever engine would run it otherwise.
TEST_F(QMSLibSSH2TransportPeerTest, AConnectionMadeFromASystemHostGoesThroughItsJumpHosts) {
    SSHServerFixture jump;
    SSHServerFixture target;
    ASSERT_TRUE(jump.start());
    ASSERT_TRUE(target.start());
    Dictionary hop = endpoint(jump, jump.userName(), true);
    hop.erase(Key::strictHostKeys);
    hop.set("name", "bastion");
    hop.set("alias", "bastion");
    hop.set(Key::systemSSHSourceFile, tempHome().root() + "/.ssh/config");
    hop.set(Key::UUID, "system-ssh-62617374696f6e00000000000000000000000000000000000000000000000001");
    hop.set(Key::hostKeyFingerPrint, bareFingerprint(jump.hostPublicKeyPath(SSHKeyType::Ed25519)));
    Dictionary d = localForwardThrough(target);
    d.set(Key::systemSSHJumpHosts, foundation::Array{Value(hop)});
    auto record = addRecord(ConnectionTypeLocalForward, d);
    auto runner = runnerOf(record);
    ASSERT_TRUE(runner);
    tunneltest::StandardErrorLog log;
    runner->startConnection();
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return record->status() == ConnectionStatusConnected; }, 30))
        << (applied.empty() ? std::string("no status") : applied.back().data);
    // Two hops, the first the jump host, which let us in and opened the channel to the target.
    EXPECT_EQ(log.count("event=ssh_route_start hops=2"), 1u) << log.text();
    EXPECT_EQ(log.count("event=ssh_hop_connected hop=1 role=jump_host endpoint=<redacted-address>:" + std::to_string(jump.port())),
              1u) << log.text();
    EXPECT_NE(jump.log().find("Accepted publickey"), std::string::npos) << jump.log();
    runner->stopConnection(true);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !runner->isRunning(); }, 10));

    // A route the scan could not resolve fails instead of connecting straight to the server.
    d.erase(Key::systemSSHJumpHosts);
    d.set(Key::systemSSHJumpInvalid, true);
    d.set(Key::localBindPort, std::to_string(testsupport::freeTCPPort()));
    runLocalForwardToItsEnd(d);
    EXPECT_EQ(applied.back().status, ConnectionStatusError);
    EXPECT_EQ(applied.back().data, "Unable to open a channel through the jump host.");
}

// A stop that lands after a jump host signed in and before the next hop is opened through it:
// the signed-in hop's session is still closed as a session (the client says goodbye on the
// jump host's connection before closing it) instead of being dropped and leaked.
TEST_F(QMSLibSSH2TransportPeerTest, StopBetweenJumpHopsClosesTheSignedInHop) {
    SSHServerFixture jump;
    SSHServerFixture target;
    ASSERT_TRUE(jump.start());
    ASSERT_TRUE(target.start());
    CuttingRelay relay(jump.port(), SIZE_MAX);
    auto hop = addJumpHost(jump);
    hop->setConfigForKey(Key::sshPort, std::to_string(relay.port()));
    Dictionary d = endpoint(target, target.userName(), true);
    d.set(Key::jumpHostUUIDs, foundation::Array{hop->storedConfigForKey(Key::UUID)});
    d.set(Key::jumpHostsEnabled, true);
    auto record = addRecord(ConnectionTypeLocalForward, d);

    std::atomic<int> signedIn{0};
    std::atomic<std::size_t> bytesAtStop{0};
    QMSLibSSH2Transport::setJumpHopConnectedHookForTesting([&](QMSLibSSH2Transport &transport, std::size_t) {
        ++signedIn;
        bytesAtStop = relay.clientBytes();
        transport.requestStopFlag();
    });
    struct Unhook {
        ~Unhook() { QMSLibSSH2Transport::setJumpHopConnectedHookForTesting(nullptr); }
    } unhook;
    const int descriptors = openDescriptorCount();
    auto transport = QMSLibSSH2Transport::initWithConnection(record);
    (void)hostTest(transport);
    EXPECT_EQ(signedIn.load(), 1);
    EXPECT_EQ(transport->intermediateSessionCount(), 0u);
    ASSERT_TRUE(tunneltest::waitFor([&] { return relay.endedConnections() == 1; }));
    // The relay in this process closes its side of the hop's connection on its own thread.
    EXPECT_TRUE(tunneltest::waitFor([&] { return openDescriptorCount() == descriptors; })) << openDescriptorCount();
    EXPECT_GT(relay.clientBytes(), bytesAtStop.load()) << "the hop's session was closed with a disconnect";
    EXPECT_EQ(target.log().find("Accepted publickey"), std::string::npos) << "the target is never reached";
}

TEST_F(QMSLibSSH2TransportPeerTest, JumpHostThatRefusesForwardingFailsWithTheChannelText) {
    SSHServerFixture jump({.extraConfigLines = {"Match all", "AllowTcpForwarding no"}});
    SSHServerFixture target;
    ASSERT_TRUE(jump.start());
    ASSERT_TRUE(target.start());
    auto hop = addJumpHost(jump);
    Dictionary d = endpoint(target, target.userName(), true);
    d.set(Key::jumpHostUUIDs, foundation::Array{hop->storedConfigForKey(Key::UUID)});
    d.set(Key::jumpHostsEnabled, true);
    auto record = addRecord(ConnectionTypeLocalForward, d);
    const int descriptors = openDescriptorCount();
    auto error = hostTest(QMSLibSSH2Transport::initWithConnection(record));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, LibSSH2ErrorConnection);
    EXPECT_EQ(error->localizedDescription(), "Unable to open a channel through the jump host.");
    EXPECT_EQ(QMSLibSSH2Transport::statusForError(*error).status, ConnectionStatusError);
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

TEST_F(QMSLibSSH2TransportPeerTest, UnknownJumpHostListFailsBeforeConnecting) {
    Dictionary d{{Key::sshServer, "127.0.0.1"}, {Key::sshPort, "1"}, {Key::sshUsername, "x"}};
    d.set(Key::jumpHostUUIDs, foundation::Array{Value("00000000-0000-0000-0000-000000000000")});
    d.set(Key::jumpHostsEnabled, true);
    auto record = addRecord(ConnectionTypeLocalForward, d);
    auto error = hostTest(QMSLibSSH2Transport::initWithConnection(record));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->localizedDescription(),
              "A selected jump host is unavailable. Edit this connection and choose the host again.");
}

TEST_F(QMSLibSSH2TransportPeerTest, HTTPProxyFirstHopReachesTheServer) {
    SSHServerFixture server;
    testsupport::TinyproxyFixture proxy;
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(proxy.start());
    Dictionary d = endpoint(server, server.userName(), true);
    d.set(Key::useHTTPProxy, true);
    d.set(Key::httpProxyHost, "127.0.0.1");
    d.set(Key::httpProxyPort, std::to_string(proxy.port()));
    auto record = addRecord(ConnectionTypeLocalForward, d);
    EXPECT_EQ(hostTest(QMSLibSSH2Transport::initWithConnection(record)), std::nullopt) << proxy.log();
}

TEST_F(QMSLibSSH2TransportPeerTest, HTTPProxyDemandingCredentialsGetsThemOrReportsTheRejection) {
    SSHServerFixture server;
    testsupport::TinyproxyFixture proxy({.basicAuthUser = "proxyuser", .basicAuthPassword = "proxypass"});
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(proxy.start());
    auto viaProxy = [&](bool sendCredentials) {
        Dictionary d = endpoint(server, server.userName(), true);
        d.set(Key::useHTTPProxy, true);
        d.set(Key::httpProxyHost, "127.0.0.1");
        d.set(Key::httpProxyPort, std::to_string(proxy.port()));
        d.set(Key::httpProxyNeedsPassword, sendCredentials);
        d.set(Key::httpProxyUsername, "proxyuser");
        d.set(Key::localBindAddress, "127.0.0.1");
        d.set(Key::localBindPort, std::to_string(testsupport::freeTCPPort()));
        d.set(Key::remoteHost, "127.0.0.1");
        d.set(Key::remotePort, "9");
        auto record = addRecord(ConnectionTypeLocalForward, d);
        if (sendCredentials)
            QMSKeychain::setConnectionPassword("proxypass", record->storedConfigForKey(Key::UUID).stringValue(),
                                               ConnectionSecretKind::httpProxy);
        return record;
    };

    // Without credentials the proxy answers 407: a connection error with the credentials text.
    auto refused = viaProxy(false);
    auto runner = runnerOf(refused);
    ASSERT_TRUE(runner);
    runner->startConnection();
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !runner->isRunning() && !applied.empty(); }, 30));
    RunLoop::main().runUntil([] { return false; }, 0.1);
    EXPECT_EQ(applied.back(), (Applied{ConnectionStatusError, "The HTTP proxy rejected the supplied credentials.", ""}))
        << proxy.log();

    // With the stored credentials the tunnel opens and the server is reached.
    EXPECT_EQ(hostTest(QMSLibSSH2Transport::initWithConnection(viaProxy(true))), std::nullopt) << proxy.log();
}

TEST_F(QMSLibSSH2TransportPeerTest, CompressionIsNegotiatedPerHopFromItsOwnSetting) {
    // At DEBUG sshd logs the methods it agreed on, compression included, for both directions.
    SSHServerFixture jump({.logLevel = "DEBUG"});
    SSHServerFixture target({.logLevel = "DEBUG"});
    ASSERT_TRUE(jump.start());
    ASSERT_TRUE(target.start());
    auto count = [](const std::string &log, const std::string &text) {
        std::size_t n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    auto hop = addJumpHost(jump);
    hop->setConfigForKey(Key::compressData, true);
    struct Case {
        bool targetCompression;
        const char *targetMethod;
    } cases[] = {{true, "compression: zlib@openssh.com"}, {false, "compression: none"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.targetMethod);
        const std::size_t jumpBefore = count(jump.log(), "compression: zlib@openssh.com");
        const std::size_t targetBefore = count(target.log(), c.targetMethod);
        Dictionary d = endpoint(target, target.userName(), true);
        d.set(Key::compressData, c.targetCompression);
        d.set(Key::jumpHostUUIDs, foundation::Array{hop->storedConfigForKey(Key::UUID)});
        d.set(Key::jumpHostsEnabled, true);
        auto record = addRecord(ConnectionTypeLocalForward, d);
        EXPECT_EQ(hostTest(QMSLibSSH2Transport::initWithConnection(record)), std::nullopt);
        RunLoop::main().runUntil([] { return false; }, 0.2);  // let sshd's log reach the fixture
        EXPECT_EQ(count(jump.log(), "compression: zlib@openssh.com"), jumpBefore + 2) << jump.log();
        EXPECT_EQ(count(target.log(), c.targetMethod), targetBefore + 2) << target.log();
    }
}

TEST_F(QMSLibSSH2TransportPeerTest, StopWhileBlockedInTheHandshakeReturnsPromptly) {
    int listener = -1;
    auto record = silentServerRecord(listener);
    ASSERT_GE(listener, 0);
    auto transport = QMSLibSSH2Transport::initWithConnection(record);
    bool done = false;
    std::optional<Error> result;
    transport->testHostWithCompletion([&](const std::optional<Error> &error) {
        result = error;
        done = true;
    });
    ASSERT_TRUE(tunneltest::waitFor([&] { return transport->sshSocket() >= 0; }, 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto started = std::chrono::steady_clock::now();
    transport->stopAndWait(true);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_FALSE(transport->isRunning());
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return done; }, 5));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->code, foundation::kUserCancelledError);
    ::close(listener);
}

// The exit waits for every run; once it has waited a second it logs, each second, which runs
// it still waits for.
TEST_F(QMSLibSSH2TransportPeerTest, WaitingForRunsToEndNamesTheRunsLeft) {
    int listener = -1;
    auto record = silentServerRecord(listener);
    ASSERT_GE(listener, 0);
    auto transport = QMSLibSSH2Transport::initWithConnection(record);
    transport->testHostWithCompletion([](const std::optional<Error> &) {});
    ASSERT_TRUE(tunneltest::waitFor([&] { return transport->sshSocket() >= 0; }, 10));
    const std::string marker = "event=waiting_for_sessions_to_end sessions=1 ";

    EXPECT_FALSE(QMSLibSSH2Transport::waitForRunsToEnd(0.5));
    EXPECT_TRUE(tunneltest::loggedLines(marker).empty()) << "no line before a second has passed";
    EXPECT_FALSE(QMSLibSSH2Transport::waitForRunsToEnd(2.5));
    auto lines = tunneltest::loggedLines(marker);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].message.find(record->logContext()), std::string::npos) << lines[0].message;
    EXPECT_NE(lines[0].message.find("waited_seconds=1.0"), std::string::npos) << lines[0].message;

    transport->stopAndWait(false);
    EXPECT_TRUE(QMSLibSSH2Transport::waitForRunsToEnd(10));
    RunLoop::main().runUntil([] { return false; }, 0.1);
    ::close(listener);
}

// A process that exits right after stopping a transport (a test ending, a tool quitting without
// the program's own wait) lets the run close its session before libcrypto's exit handler frees
// what the session uses: the handler that runs last finds no run left.
TEST_F(QMSLibSSH2TransportPeerTest, ExitWaitsForARunStillClosingBeforeLibcryptoGoes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            reportRunsAtExit();
            hostTestOfASilentServer()->stopAndWait(false);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "runs ended");
}

// A process that exits while a run is still going (std::exit from a tool or on a fatal start-up
// error) waits in its exit handler until the run ends, then goes on exiting. An earlier run has
// already ended, so whatever the end of a run first touched was built after the handler was
// registered: the count and the condition variable the handler waits on must still be alive
// when it runs. (Glibc lets a wait on a destroyed condition variable pass unnoticed; the
// sanitizer builds are where it shows.)
TEST_F(QMSLibSSH2TransportPeerTest, ExitWithARunStillGoingWaitsForItsEnd) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            reportRunsAtExit();
            // Registered before the transport's handler, so it runs after it: how long that one waited.
            static std::chrono::steady_clock::time_point exitBegan;
            std::atexit([] {
                const auto waited = std::chrono::steady_clock::now() - exitBegan;
                std::fputs(waited < std::chrono::seconds(4) ? "ended before the bound\n" : "waited the whole bound\n",
                           stderr);
            });
            auto earlier = hostTestOfASilentServer();
            earlier->stopAndWait(true);
            if (!tunneltest::waitFor([&] { return QMSLibSSH2Transport::waitForRunsToEnd(0); }, 10))
                std::fputs("the earlier run did not end\n", stderr);
            auto transport = hostTestOfASilentServer();
            // The run is stopped from another thread while the exit handler already waits for it.
            std::thread([transport] {
                std::this_thread::sleep_for(std::chrono::milliseconds(800));
                transport->stopAndWait(false);
            }).detach();
            exitBegan = std::chrono::steady_clock::now();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "ended before the bound\n(.|\n)*runs ended");
}

// A connect that fails before any SSH is spoken names the server, its port and what went wrong,
// and the log keeps libssh2's own words for it.
// A process that exits while a run is still going writes the run's end to the log file before it is
// gone, although the log's own delayed writes no longer run at exit.
TEST_F(QMSLibSSH2TransportPeerTest, ExitWritesTheEndOfARunStillGoingToTheLog) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Registered before the transport's handler, so it runs after it: what the file holds
            // by then. It also removes the child's home, since its destructors don't run.
            static std::string home;
            home = tempHome().root();
            QMSPrepareLogging();
            std::atexit([] {
                std::ifstream in(QMSLogFilePath());
                for (std::string line; std::getline(in, line);)
                    if (line.find("event=host_test_ended outcome=cancelled") != std::string::npos)
                        std::fputs("the file holds the run's end\n", stderr);
                testsupport::removeTemporaryTree(home);
            });
            auto transport = hostTestOfASilentServer();
            std::thread([transport] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                transport->stopAndWait(false);
            }).detach();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "the file holds the run's end");
}

TEST_F(QMSLibSSH2TransportPeerTest, FailedConnectNamesTheServerThePortAndTheReason) {
    std::uint16_t refused = 0;
    const int reserved = testsupport::bindRefusingLoopbackPort(refused);
    ASSERT_GE(reserved, 0);
    CuttingRelay closing(refused, 0);  // accepts and closes at once
    testsupport::HTTPFixtureServer web;
    ASSERT_TRUE(web.start());
    std::uint16_t silentPort = 0;
    const int silent = tunneltest::loopbackListener(silentPort);  // accepts in the kernel, never speaks

    struct Case {
        const char *name;
        std::uint16_t port;
        const char *text;
    };
    for (const Case &c : {Case{"refused", refused, QMSSocketConnectRefusedText},
                          Case{"closed at once", closing.port(), QMSHandshakeClosedText},
                          Case{"web server", web.port(), QMSHandshakeNotSSHText},
                          Case{"silent", silentPort, QMSHandshakeTimedOutText}}) {
        SCOPED_TRACE(c.name);
        Dictionary d{{Key::sshServer, "127.0.0.1"}, {Key::sshPort, std::to_string(c.port)}, {Key::sshUsername, "x"}};
        auto error = hostTest(QMSLibSSH2Transport::initWithConnection(addRecord(ConnectionTypeLocalForward, d)));
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->code, LibSSH2ErrorConnection);
        EXPECT_EQ(error->localizedDescription(), foundation::QMSFormat(c.text, "127.0.0.1", std::to_string(c.port)));
    }
    const auto failures = tunneltest::loggedLines("libssh2 operation failed");
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures.back().message.find("characters)"), std::string::npos) << failures.back().message;
    ::close(silent);
    ::close(reserved);
}

// A server that says why it closes the connection (its SSH disconnect message) has its words in
// the connection's message, made fit to show: a small server that sends its banner and then a
// cleartext disconnect before any key exchange, and sshd ending the sign-in after too many
// failures (where the sign-in went on to keyboard-interactive before and reported its refusal).
TEST_F(QMSLibSSH2TransportPeerTest, TheServersDisconnectWordsReachTheConnectionsMessage) {
    testsupport::DisconnectingSSHServer peer("Server is going down\r\n for maintenance\x1b[0m\x07\r\n");
    ASSERT_TRUE(peer.start());
    const std::string port = std::to_string(peer.port());

    Dictionary d{{Key::sshServer, "127.0.0.1"}, {Key::sshPort, port}, {Key::sshUsername, "x"}};
    const std::string expected = foundation::QMSFormat(QMSHandshakeDisconnectedText, "127.0.0.1", port,
                                                       "Server is going down for maintenance[0m");
    auto error = hostTest(QMSLibSSH2Transport::initWithConnection(addRecord(ConnectionTypeLocalForward, d)));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, LibSSH2ErrorConnection);
    EXPECT_EQ(error->localizedDescription(), expected);
    d.set(Key::localBindAddress, "127.0.0.1");
    d.set(Key::localBindPort, std::to_string(testsupport::freeTCPPort()));
    d.set(Key::remoteHost, "127.0.0.1");
    d.set(Key::remotePort, "9");
    runLocalForwardToItsEnd(d);
    EXPECT_EQ(applied.back().status, ConnectionStatusError);
    EXPECT_EQ(applied.back().data, expected);

    // sshd with one sign-in attempt allowed and a key it does not know.
    SSHServerFixture server({.extraConfigLines = {"MaxAuthTries 1"}});
    ASSERT_TRUE(server.start());
    const std::string strangerKey = server.folder() + "/stranger_key";
    ASSERT_TRUE(testsupport::generateSSHKey(strangerKey, SSHKeyType::Ed25519));
    Dictionary stranger = localForwardThrough(server);
    stranger.set(Key::sshIdentityFile, strangerKey);
    runLocalForwardToItsEnd(stranger);
    EXPECT_EQ(applied.back().status, ConnectionStatusAuthFailed);
    EXPECT_EQ(applied.back().data, std::string(QMSAuthenticationFailedText) + " " +
                                       foundation::QMSFormat(QMSServerDisconnectedText,
                                                             "Too many authentication failures"));
}

TEST_F(QMSLibSSH2TransportPeerTest, ServerDroppingAtEachHandshakeStepFailsCleanly) {
    SSHServerFixture server;
    ASSERT_TRUE(server.start());
    // Warm up once so one-time allocations (libssh2, log files) are not counted as leaks.
    {
        CuttingRelay relay(server.port(), 0);
        Dictionary d = endpoint(server, server.userName(), true);
        d.set(Key::sshPort, std::to_string(relay.port()));
        (void)hostTest(QMSLibSSH2Transport::initWithConnection(addRecord(ConnectionTypeLocalForward, d)));
    }
    for (std::size_t cut : {std::size_t(0), std::size_t(8), std::size_t(30), std::size_t(600), std::size_t(1200),
                            std::size_t(1500)}) {
        CuttingRelay relay(server.port(), cut);
        Dictionary d = endpoint(server, server.userName(), true);
        d.set(Key::sshPort, std::to_string(relay.port()));
        auto record = addRecord(ConnectionTypeLocalForward, d);
        const int descriptors = openDescriptorCount();
        const auto started = std::chrono::steady_clock::now();
        auto error = hostTest(QMSLibSSH2Transport::initWithConnection(record), 40);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25)) << "cut " << cut;
        ASSERT_TRUE(error.has_value()) << "cut " << cut;
        EXPECT_EQ(error->domain, QMSLibSSH2ErrorDomain) << "cut " << cut;
        // A drop during sign-in leaves no method list, so every method counts as offered and the
        // sign-in ends with an authentication code; earlier drops are connection failures.
        EXPECT_TRUE(error->code == LibSSH2ErrorConnection || error->code == LibSSH2ErrorAuthentication ||
                    error->code == LibSSH2ErrorInteractiveRejected)
            << "cut " << cut << " code " << error->code;
        EXPECT_EQ(openDescriptorCount(), descriptors) << "cut " << cut;
    }
}

TEST_F(QMSLibSSH2TransportPeerTest, FullStartOfALocalForwardConnectsAndStops) {
    SSHServerFixture server;
    ASSERT_TRUE(server.start());
    auto record = addRecord(ConnectionTypeLocalForward, localForwardThrough(server));
    auto runner = runnerOf(record);
    ASSERT_TRUE(runner);
    runner->startConnection();
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return record->status() == ConnectionStatusConnected; }, 30))
        << (applied.empty() ? std::string("no status") : applied.back().data);
    EXPECT_EQ(applied.back().data, "Connection successful");
    EXPECT_TRUE(runner->usesPreciseTrafficCounters());

    runner->stopConnection(true);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !runner->isRunning(); }, 10));
    RunLoop::main().runUntil([&] { return record->status() == ConnectionStatusIdle; }, 5);
    EXPECT_EQ(applied.back().status, ConnectionStatusIdle);
}

// A connected forward with no stream open, direct or through a jump host, whose server's session
// process dies (or the jump host's does): the closed connection ends the run at once as an
// unexpected end, long before any keep-alive (none is configured here) could notice.
TEST_F(QMSLibSSH2TransportPeerTest, KilledSessionProcessEndsTheRunAtOnce) {
    SSHServerFixture jump;
    SSHServerFixture target;
    ASSERT_TRUE(jump.start());
    ASSERT_TRUE(target.start());
    auto hop = addJumpHost(jump);
    struct Case {
        const char *name;
        bool throughJump;
        const SSHServerFixture *killed;
    };
    for (const Case &c : {Case{"direct", false, &target}, Case{"target behind a jump host", true, &target},
                          Case{"the jump host", true, &jump}}) {
        SCOPED_TRACE(c.name);
        Dictionary d = localForwardThrough(target);
        if (c.throughJump) {
            d.set(Key::jumpHostUUIDs, foundation::Array{hop->storedConfigForKey(Key::UUID)});
            d.set(Key::jumpHostsEnabled, true);
        }
        auto record = addRecord(ConnectionTypeLocalForward, d);
        auto runner = runnerOf(record);
        ASSERT_TRUE(runner);
        applied.clear();
        runner->startConnection();
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return record->status() == ConnectionStatusConnected; }, 30))
            << appliedSummary();

        // The session processes only: the listening sshd stays, so a reconnect could sign in again.
        std::size_t servers = 0;
        const auto tree = tunneltest::sshServerProcessTree(c.killed->folder(), &servers);
        ASSERT_GT(tree.size(), servers);
        for (std::size_t i = servers; i < tree.size(); ++i) ::kill(tree[i], SIGKILL);
        const auto killedAt = std::chrono::steady_clock::now();
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return record->status() == ConnectionStatusError; }, 20))
            << appliedSummary();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - killedAt).count();
        std::printf("[ %s ] server's end noticed after %.3f s\n", c.name, took);
        EXPECT_EQ(applied.back().data, QMSTerminatedUnexpectedlyText);
        EXPECT_TRUE(RunLoop::main().runUntil([&] { return !runner->isRunning(); }, 10));
        bool lost = false;
        for (const auto &line : tunneltest::loggedLines("event=ssh_session_lost"))
            lost = lost || line.message.find(record->logContext()) != std::string::npos;
        EXPECT_TRUE(lost);
        runner->stopConnection(true);
    }
}

// A server that closes right after a stream's last bytes (its session process ends), or a jump
// host that does so right after relaying the target's: the bytes and the stream's end that arrive
// with the close still reach the local client before the run ends as lost.
TEST_F(QMSLibSSH2TransportPeerTest, TheLastBytesBeforeTheServerClosesReachTheStream) {
    SSHServerFixture jump;
    SSHServerFixture server;
    ASSERT_TRUE(jump.start());
    ASSERT_TRUE(server.start());
    for (const bool throughJump : {false, true}) {
        SCOPED_TRACE(throughJump ? "the jump host closes" : "the server closes");
        const SSHServerFixture &closing = throughJump ? jump : server;
        HoldingRelay relay(closing.port());
        std::uint16_t targetPort = 0;
        const int target = tunneltest::loopbackListener(targetPort);
        ASSERT_GE(target, 0);
        Dictionary d = localForwardThrough(server);
        d.set(Key::remotePort, std::to_string(targetPort));
        if (throughJump) {
            auto hop = addJumpHost(jump);
            hop->setConfigForKey(Key::sshPort, Value(std::to_string(relay.port())));
            d.set(Key::jumpHostUUIDs, foundation::Array{hop->storedConfigForKey(Key::UUID)});
            d.set(Key::jumpHostsEnabled, true);
        } else {
            d.set(Key::sshPort, std::to_string(relay.port()));
        }
        auto record = addRecord(ConnectionTypeLocalForward, d);
        auto runner = runnerOf(record);
        ASSERT_TRUE(runner);
        applied.clear();
        runner->startConnection();
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return record->status() == ConnectionStatusConnected; }, 30))
            << appliedSummary();

        const int client = testsupport::connectLoopbackTCP(static_cast<std::uint16_t>(std::stoi(d.string(Key::localBindPort))));
        ASSERT_GE(client, 0);
        pollfd accepting{target, POLLIN, 0};
        ASSERT_EQ(::poll(&accepting, 1, 10000), 1);
        const int stream = ::accept(target, nullptr, nullptr);
        ASSERT_GE(stream, 0);
        relay.hold();
        const std::string last = "the last words of the stream\n";
        ASSERT_EQ(::send(stream, last.data(), last.size(), MSG_NOSIGNAL), ssize_t(last.size()));
        ::close(stream);
        // The bytes and the stream's end are held by the relay until nothing more comes; then the
        // closing server's session ends, and the relay hands on what it held with that end.
        ASSERT_TRUE(testsupport::waitFor([&] { return relay.heldBytes() > 0; }, 10));
        for (std::size_t before = 0; relay.heldBytes() != before;) {
            before = relay.heldBytes();
            RunLoop::main().runUntil([] { return false; }, 0.3);
        }
        std::size_t servers = 0;
        const auto tree = tunneltest::sshServerProcessTree(closing.folder(), &servers);
        ASSERT_GT(tree.size(), servers);
        for (std::size_t i = servers; i < tree.size(); ++i) ::kill(tree[i], SIGKILL);

        std::string received;
        char buffer[256];
        for (pollfd in{client, POLLIN, 0}; ::poll(&in, 1, 10000) == 1;) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            received.append(buffer, size_t(n));
        }
        ::close(client);
        ::close(target);
        EXPECT_EQ(received, last);
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return record->status() == ConnectionStatusError; }, 20))
            << appliedSummary();
        runner->stopConnection(true);
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return !runner->isRunning(); }, 10));
    }
}

TEST_F(QMSLibSSH2TransportPeerTest, EditSavedWhileConnectedHandsTheRunToTheEditedRecord) {
    SSHServerFixture server;
    ASSERT_TRUE(server.start());
    for (ConnectionType type : {ConnectionTypeLocalForward, ConnectionTypeSOCKSProxy}) {
        SCOPED_TRACE(QMSConnection::logNameForType(type));
        Dictionary d = endpoint(server, server.userName(), true);
        d.set(Key::localBindAddress, "127.0.0.1");
        d.set(Key::localBindPort, std::to_string(testsupport::freeTCPPort()));
        d.set(Key::remoteHost, "127.0.0.1");
        d.set(Key::remotePort, "9");
        connectEditDisconnectReconnect(addRecord(type, d));
    }
}

TEST_F(QMSLibSSH2TransportPeerTest, ChangedJumpHostKeyNamesTheJumpHost) {
    SSHServerFixture jump;
    SSHServerFixture target;
    ASSERT_TRUE(jump.start());
    ASSERT_TRUE(target.start());
    auto hop = addJumpHost(jump);
    hop->setConfigForKey(Key::hostKeyFingerPrint, Value());
    const std::string uuid = hop->storedConfigForKey(Key::UUID).stringValue();
    // The file remembers another key for this host.
    const std::string other = tempHome().root() + "/other_host_key";
    ASSERT_TRUE(testsupport::generateSSHKey(other, SSHKeyType::Ed25519));
    std::istringstream pub(readFile(other + ".pub"));
    std::string type, base64;
    pub >> type >> base64;
    {
        std::ofstream out(QMSKnownHostsPathForUUID(uuid));
        out << QMSKnownHostsEntryName(uuid) << " " << type << " " << base64 << "\n";
    }

    Dictionary d = localForwardThrough(target);
    d.set(Key::jumpHostUUIDs, foundation::Array{Value(uuid)});
    d.set(Key::jumpHostsEnabled, true);
    runLocalForwardToItsEnd(d);
    if (HasFatalFailure()) return;
    EXPECT_EQ(applied.back().status, ConnectionStatusHostKeyChanged);
    EXPECT_EQ(applied.back().args,
              "jump|" + uuid + "|" + bareFingerprint(jump.hostPublicKeyPath(SSHKeyType::Ed25519)));
    EXPECT_EQ(levelOfLastLine("phase=host_key"), "WARN") << "a changed key is worth a warning";
}

// The first connect to a server meets its key unknown and waits for the user's yes: a normal
// step, logged as such.
TEST_F(QMSLibSSH2TransportPeerTest, AnUnknownHostKeyOfAFirstConnectIsNoWarning) {
    SSHServerFixture server;
    ASSERT_TRUE(server.start());
    Dictionary d = localForwardThrough(server);
    d.set(Key::strictHostKeys, true);
    runLocalForwardToItsEnd(d);
    if (HasFatalFailure()) return;
    EXPECT_EQ(applied.back().status, ConnectionStatusUnknownHostKey);
    EXPECT_EQ(levelOfLastLine("phase=host_key"), "INFO");
}

TEST_F(QMSLibSSH2TransportPeerTest, SecurityKeyIdentityNeedsANewEnoughLibSSH2) {
    if (QMSLibSSH2SupportsSecurityKeys()) GTEST_SKIP() << "this libssh2 signs in with security keys";
    SSHServerFixture server;
    ASSERT_TRUE(server.start());
    const std::string key = tempHome().writeFile("sk_key", "not an OpenSSH container\n", 0600);
    tempHome().writeFile("sk_key.pub", "sk-ssh-ed25519@openssh.com AAAAGnNrLXNzaC1lZDI1NTE5QG9wZW5zc2guY29t\n");
    auto record = addRecord(ConnectionTypeLocalForward, endpoint(server, server.userName(), true, key));
    auto error = hostTest(QMSLibSSH2Transport::initWithConnection(record));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, LibSSH2ErrorSecurityKey);
    EXPECT_EQ(error->localizedDescription(), QMSSecurityKeyLibSSH2TooOldText);
    EXPECT_EQ(QMSLibSSH2Transport::statusForError(*error).args, std::optional<std::string>("auth|"));
}

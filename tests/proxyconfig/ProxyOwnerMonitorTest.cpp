/*
 * Tests the link by which a watchdog notices that its owner is gone: it sends P over a Unix
 * socket, the owner's server answers A, and silence, a bad byte or the owner's exit is reported as
 * a loss. Many tests run both ends in this process under a manual clock, which has to exist before
 * the server and watchdog do; advancing it makes ticks due on the server's queue, while
 * RunLoop::main brings the watchdog's results to the test. Some later tests fork this executable
 * as an owner that can be killed, stopped or swapped in.
 */
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ProxyTestPeers.h"
#include "model/QMSLog.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include <sys/stat.h>

#include "platform/foundation/Paths.h"
#include "platform/security/PeerIdentity.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyconfig/QMSProxyOwnerMonitor.h"
#include "support/TempHome.h"

using foundation::Dictionary;
using foundation::RunLoop;
using foundation::Value;
using namespace proxytest;

namespace {

// A short private folder for sockets (Unix socket paths are limited in length).
class ShortFolder {
public:
    ShortFolder() {
        // mkdtemp writes the final name into the array, so it cannot be a string literal; on
        // failure path_ is empty and the destructor removes nothing.
        char tmpl[] = "/tmp/tgoXXXXXX";
        path_ = ::mkdtemp(tmpl) ? tmpl : "";
    }
    ~ShortFolder() {
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

int connectTo(const std::string &path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    // A longer path would be cut, so callers need one that fits sun_path.
    std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    // Connecting succeeds once the listener's queue takes the connection, before the server
    // accepts or checks the peer, so a refusal shows later as end of stream.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads one byte with a real-time limit: the byte, 0 at end of stream, -1 on time-out.
int readByte(int fd, int milliseconds = 2000) {
    struct pollfd p {fd, POLLIN, 0};
    if (::poll(&p, 1, milliseconds) <= 0) return -1;
    char c = 0;
    ssize_t n = ::recv(fd, &c, 1, 0);
    // The cast keeps bytes from 0x80 up from looking like one of the negative codes; -2 stands for
    // a failed receive.
    return n == 1 ? (unsigned char)c : n == 0 ? 0 : -2;
}

// Counts within the recent entries, whenever they were logged; to prove that something new was
// logged, compare with a count taken earlier.
size_t logCount(const std::string &text) {
    size_t n = 0;
    for (const auto &entry : QMSRecentLogEntries())
        if (entry.string("message").find(text) != std::string::npos) ++n;
    return n;
}

bool logContains(const std::string &text) {
    for (const auto &entry : QMSRecentLogEntries())
        if (entry.string("message").find(text) != std::string::npos) return true;
    return false;
}

// Our own executable stands in for both companion programs.
class OwnerMonitorTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        // Both ends run in this program, so both identifiers must lead to it. Without the proxy
        // identifier the server refuses its peer; without the application identifier the watchdog
        // does.
        security::CodeRequirement::registerExecutable(security::kApplicationIdentifier, selfExecutable());
        security::CodeRequirement::registerExecutable(security::kTransparentProxyIdentifier, selfExecutable());
    }
    void TearDown() override {
        // These settings are static and would carry over into later tests.
        security::CodeRequirement::setRefuseAll(false);
        security::CodeRequirement::unregisterExecutable(security::kApplicationIdentifier);
        security::CodeRequirement::unregisterExecutable(security::kTransparentProxyIdentifier);
        TempHomeTest::TearDown();
    }
    std::string socketPath(const QMSProxyOwnerServer &server) { return server.directory() + "/" + server.endpoint(); }
    // Lets one server tick run and finish.
    void tickServer(foundation::ManualClock &clock, QMSProxyOwnerServer &server) {
        clock.advance(1);
        // The empty block waits behind the queued tick, so the state read next is settled.
        server.queue().sync([] {});
    }

    // Destroyed after the locals of a test body, so the folder outlasts its servers.
    ShortFolder folder_;
};

TEST_F(OwnerMonitorTest, EndpointRules) {
    EXPECT_TRUE(QMSOwnerEndpointIsValid("o-1a2b-0f3e9a7c"));
    EXPECT_FALSE(QMSOwnerEndpointIsValid("o-1A2b-0f3e9a7c"));
    EXPECT_FALSE(QMSOwnerEndpointIsValid("x-1a2b"));
    // The limit is 40 characters with the prefix: 2 + 39 is refused, 2 + 38 passes.
    EXPECT_FALSE(QMSOwnerEndpointIsValid("o-" + std::string(39, 'a')));
    EXPECT_TRUE(QMSOwnerEndpointIsValid("o-" + std::string(38, 'a')));
    auto server = QMSProxyOwnerServer::make(folder_.path());
    char expectedPrefix[32];
    std::snprintf(expectedPrefix, sizeof(expectedPrefix), "o-%x-", unsigned(::getpid()));
    // rfind from position 0 tests the start of the string. With pid 4660 the prefix is o-1234- and
    // eight characters follow, 15 in all.
    EXPECT_EQ(server->endpoint().rfind(expectedPrefix, 0), 0u);
    EXPECT_EQ(server->endpoint().size(), std::strlen(expectedPrefix) + 8);
    EXPECT_TRUE(QMSOwnerEndpointIsValid(server->endpoint()));
    EXPECT_EQ(server->ownerConfiguration(),
              (Dictionary{{"ownerEndpoint", Value(server->endpoint())}, {"ownerDirectory", Value(folder_.path())}}));
    struct sockaddr_un a {};
    // 1 + 100 + 1 + 12 makes 114 characters, more than the 108 bytes of sun_path.
    EXPECT_FALSE(QMSOwnerAddress("/" + std::string(100, 'd'), "o-1-abcdef12", &a)) << "path too long";
}

TEST_F(OwnerMonitorTest, InvalidEndpointIsRefusedOnBothSides) {
    auto server = QMSProxyOwnerServer::make(folder_.path());
    server->setEndpointForTesting("o-ABC");
    auto started = server->start();
    ASSERT_FALSE(started);
    // This code also covers a malformed endpoint: o-ABC is short, but capitals are not allowed.
    EXPECT_EQ(started.error().code, ENAMETOOLONG);
    EXPECT_FALSE(server->isListening());

    auto watchdog = QMSProxyOwnerWatchdog::make(folder_.path(), "o-" + std::string(39, 'a'));
    // Empty until the completion has run, which tells a refusal from no answer at all.
    std::optional<bool> result;
    watchdog->start([](const std::string &) {}, [&](bool ok) { result = ok; });
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    EXPECT_TRUE(logContains("stage=endpoint_invalid"));
}

TEST_F(OwnerMonitorTest, WatchdogAcceptsOnlyTheGroupContainerAsDirectory) {
    const std::string good = "/x/Group Containers/group.net.quillmoor.tallowgate";
    EXPECT_EQ(QMSProxyOwnerWatchdog::make(Dictionary{{"ownerDirectory", Value(good)}, {"ownerEndpoint", Value("o-1-a")}})
                  ->directory(),
              good);
    // In turn: a relative path, a parent step, a trailing slash, another parent folder, a doubled
    // slash and an unrelated folder. The check applies to the configuration form of make; the form
    // with two strings takes the plain temp folder.
    for (const char *bad : {"x/Group Containers/group.net.quillmoor.tallowgate", "/x/Group Containers/../Group Containers/group.net.quillmoor.tallowgate",
                            "/x/Group Containers/group.net.quillmoor.tallowgate/", "/x/Other/group.net.quillmoor.tallowgate",
                            "/x//Group Containers/group.net.quillmoor.tallowgate", "/tmp"}) {
        auto w = QMSProxyOwnerWatchdog::make(Dictionary{{"ownerDirectory", Value(bad)}, {"ownerEndpoint", Value("o-1-a")}});
        EXPECT_FALSE(w->directory()) << bad;
    }
    auto number = QMSProxyOwnerWatchdog::make(Dictionary{{"ownerDirectory", Value(3)}});
    EXPECT_FALSE(number->directory());
}

TEST_F(OwnerMonitorTest, ServerAnswersPingsDropsBadClientsAndRefusesTheNinth) {
    foundation::ManualClockScope clock;
    auto server = QMSProxyOwnerServer::make(folder_.path());
    ASSERT_TRUE(server->start());
    server->queue().sync([] {});
    std::vector<int> clients;
    // All nine connections wait in the listener's queue until the clock moves, so the order of
    // acceptance is the order of connecting.
    for (int i = 0; i < 9; ++i) {
        int fd = connectTo(socketPath(*server));
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
    }
    tickServer(*clock, *server);  // accepts at most 8 per tick
    tickServer(*clock, *server);  // the ninth: refused
    EXPECT_EQ(server->clientCount(), 8);
    EXPECT_TRUE(server->isHoldingActivity());
    EXPECT_EQ(readByte(clients[8]), 0) << "the ninth client is closed";
    EXPECT_TRUE(logContains("stage=client_authentication"));

    // "PP" gets one "A" per tick.
    ASSERT_EQ(::send(clients[0], "PP", 2, MSG_NOSIGNAL), 2);
    tickServer(*clock, *server);
    EXPECT_EQ(readByte(clients[0]), 'A');
    // A silence of 100 ms shows that the second ping is held for the next tick.
    EXPECT_EQ(readByte(clients[0], 100), -1);
    tickServer(*clock, *server);
    EXPECT_EQ(readByte(clients[0]), 'A');

    // A malformed byte drops that client only.
    ASSERT_EQ(::send(clients[1], "X", 1, MSG_NOSIGNAL), 1);
    tickServer(*clock, *server);
    EXPECT_EQ(readByte(clients[1]), 0);
    EXPECT_EQ(server->clientCount(), 7);

    // A client silent for more than 60 seconds is dropped; one that keeps pinging stays.
    for (int s = 0; s < 61; ++s) {
        ::send(clients[2], "P", 1, MSG_NOSIGNAL);
        tickServer(*clock, *server);
        readByte(clients[2], 200);
    }
    // Six of the seven sent nothing for 61 ticks of one second, just over the limit.
    EXPECT_EQ(server->clientCount(), 1);
    EXPECT_EQ(readByte(clients[3]), 0);

    for (int fd : clients) ::close(fd);
    tickServer(*clock, *server);
    EXPECT_EQ(server->clientCount(), 0);
    EXPECT_FALSE(server->isHoldingActivity()) << "the activity ends with the last client";
    std::string path = socketPath(*server);
    server->stop();
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "stop removes the socket file";
    server->stop();  // twice is harmless
}

TEST_F(OwnerMonitorTest, ServerRefusesAPeerThatIsNotTheExtension) {
    foundation::ManualClockScope clock;
    security::CodeRequirement::unregisterExecutable(security::kTransparentProxyIdentifier);
    auto server = QMSProxyOwnerServer::make(folder_.path());
    ASSERT_TRUE(server->start());
    // The connection itself works; the peer is checked when the tick accepts it, and refusal
    // closes the stream.
    int fd = connectTo(socketPath(*server));
    ASSERT_GE(fd, 0);
    tickServer(*clock, *server);
    EXPECT_EQ(readByte(fd), 0);
    EXPECT_EQ(server->clientCount(), 0);
    EXPECT_TRUE(logContains("stage=peer_signature status=-67050"));
    ::close(fd);
}

// Starts the watchdog while a helper thread moves the manual clock so the server ticks.
bool startWatchdog(foundation::ManualClock &clock, QMSProxyOwnerWatchdog &watchdog,
                   QMSProxyOwnerWatchdog::LossHandler loss) {
    std::optional<bool> result;
    std::atomic<bool> done{false};
    std::thread pump([&] {
        while (!done) {
            // Four steps make one manual second, about 80 ms of real time, so ticks keep coming
            // while the loop below waits for the answer.
            clock.advance(0.25);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    watchdog.start(std::move(loss), [&](bool ok) { result = ok; });
    RunLoop::main().runUntil([&] { return result.has_value(); }, 10);
    done = true;
    pump.join();
    // No answer within 10 real seconds also counts as false.
    return result.value_or(false);
}

TEST_F(OwnerMonitorTest, FrozenOwnerGivesTheHeartbeatTimeoutThirtySecondsAfterTheLastAnswer) {
    foundation::ManualClockScope clock;
    auto server = QMSProxyOwnerServer::make(folder_.path());
    ASSERT_TRUE(server->start());
    auto watchdog = QMSProxyOwnerWatchdog::make(folder_.path(), server->endpoint());
    std::vector<std::string> losses;
    ASSERT_TRUE(startWatchdog(*clock, *watchdog, [&](const std::string &r) { losses.push_back(r); }));

    // Keep answering for a while: no loss.
    for (int s = 0; s < 40; ++s) {
        clock->advance(1);
        server->queue().sync([] {});
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The condition is never true, so this just runs the loop for 50 ms and lets a reported loss
    // arrive.
    RunLoop::main().runUntil([] { return false; }, 0.05);
    EXPECT_TRUE(losses.empty());

    // Freeze the owner: its queue stops answering. The last answer was at most 5 s ago.
    server->queue().suspend();
    // At most 5 s had passed since the last answer, so 24 more make 29, still under the limit of
    // 30.
    for (int s = 0; s < 24; ++s) {
        clock->advance(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    RunLoop::main().runUntil([] { return false; }, 0.05);
    EXPECT_TRUE(losses.empty()) << "not before 30 s without an answer";
    // 12 more seconds reach 36, past the limit even if the last answer came right at the freeze.
    for (int s = 0; s < 12 && losses.empty(); ++s) {
        clock->advance(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        RunLoop::main().runUntil([&] { return !losses.empty(); }, 0.05);
    }
    ASSERT_EQ(losses, std::vector<std::string>{"owner_heartbeat_timeout"});
    server->queue().resume();
    // Lost once: nothing more is reported.
    clock->advance(40);
    RunLoop::main().runUntil([] { return false; }, 0.05);
    EXPECT_EQ(losses.size(), 1u);
}

// The owner drops the connection and listens again (same process, same endpoint): the watchdog
// connects again on its next ticks and is answered, so no loss is reported.
TEST_F(OwnerMonitorTest, WatchdogReconnectsToTheSameOwnerAfterTheConnectionDrops) {
    foundation::ManualClockScope clock;
    auto server = QMSProxyOwnerServer::make(folder_.path());
    ASSERT_TRUE(server->start());
    auto watchdog = QMSProxyOwnerWatchdog::make(folder_.path(), server->endpoint());
    std::vector<std::string> losses;
    ASSERT_TRUE(startWatchdog(*clock, *watchdog, [&](const std::string &r) { losses.push_back(r); }));
    // One client now, so that a count of 1 at the end, after the 0 below, proves a new connection.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return server->clientCount() == 1; }, 2));

    server->stop();
    ASSERT_TRUE(server->start());
    EXPECT_EQ(server->clientCount(), 0);
    // 45 seconds exceed the 30 second heartbeat limit, so a watchdog that stayed unconnected would
    // have reported a loss.
    for (int s = 0; s < 45; ++s) {
        tickServer(*clock, *server);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    RunLoop::main().runUntil([] { return false; }, 0.05);
    // gtest evaluates the message on failure alone, when losses has a first element.
    EXPECT_TRUE(losses.empty()) << losses.front();
    EXPECT_EQ(server->clientCount(), 1) << "the watchdog is connected again";
    watchdog->stop();
    server->stop();
}

TEST_F(OwnerMonitorTest, AFolderPathLongerThanASocketAddressStillWorks) {
    foundation::ManualClockScope clock;
    // A group container under a long home folder: the socket path exceeds the 108-byte address.
    std::string folder = folder_.path() + "/" + std::string(60, 'h') + "/Group Containers/group.net.quillmoor.tallowgate";
    ASSERT_TRUE(foundation::paths::createDirectories(folder));
    auto server = QMSProxyOwnerServer::make(folder);
    // A path of this length does not fit sun_path with its final null, which is the case under
    // test.
    ASSERT_GE(socketPath(*server).size(), sizeof(sockaddr_un::sun_path));
    ASSERT_TRUE(server->start());
    EXPECT_EQ(::access(socketPath(*server).c_str(), F_OK), 0) << "the socket sits in the folder itself";
    struct stat st {};
    ASSERT_EQ(::stat(socketPath(*server).c_str(), &st), 0);
    // The mask drops the file type bits; the owner alone may read and write the socket.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto watchdog = QMSProxyOwnerWatchdog::make(folder, server->endpoint());
    EXPECT_TRUE(startWatchdog(*clock, *watchdog, [](const std::string &) {}));
    watchdog->stop();
    std::string path = socketPath(*server);
    server->stop();
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST_F(OwnerMonitorTest, WatchdogRefusesAnOwnerThatIsNotTheApplication) {
    foundation::ManualClockScope clock;
    // The server lives in this process, which no longer counts as the application. A false start
    // could also be a time-out, so the log line is checked as well.
    security::CodeRequirement::unregisterExecutable(security::kApplicationIdentifier);
    auto server = QMSProxyOwnerServer::make(folder_.path());
    ASSERT_TRUE(server->start());
    auto watchdog = QMSProxyOwnerWatchdog::make(folder_.path(), server->endpoint());
    EXPECT_FALSE(startWatchdog(*clock, *watchdog, [](const std::string &) {}));
    EXPECT_TRUE(logContains("stage=owner_authentication"));
}

TEST_F(OwnerMonitorTest, StopBeforeTheStartCompletesReportsNoAndNoLoss) {
    foundation::ManualClockScope clock;
    auto server = QMSProxyOwnerServer::make(folder_.path());
    ASSERT_TRUE(server->start());
    auto watchdog = QMSProxyOwnerWatchdog::make(folder_.path(), server->endpoint());
    std::optional<bool> result;
    bool lost = false;
    watchdog->start([&](const std::string &) { lost = true; }, [&](bool ok) { result = ok; });
    // Comes before the loop or clock has moved, so the start is still open; its completion must
    // still run, with false.
    watchdog->stop();
    for (int i = 0; i < 20 && !result; ++i) {
        clock->advance(0.5);
        RunLoop::main().runUntil([&] { return result.has_value(); }, 0.1);
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(*result);
    // Twice the heartbeat limit, so a watchdog still at work would report a loss.
    clock->advance(60);
    RunLoop::main().runUntil([] { return false; }, 0.05);
    EXPECT_FALSE(lost);
}

TEST_F(OwnerMonitorTest, ABadByteFromTheOwnerIsAProtocolFault) {
    foundation::ManualClockScope clock;
    // A hand-made owner: our own process listening on a valid endpoint.
    std::string endpoint = "o-1-abcdef12";
    std::string path = folder_.path() + "/" + endpoint;
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    ASSERT_TRUE(QMSOwnerAddress(folder_.path(), endpoint, &a));
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // Set by the owner thread and read here after the join, so it needs no lock.
    int peer = -1;
    std::thread owner([&] {
        peer = ::accept(listener, nullptr, nullptr);
        if (readByte(peer) == 'P') ::send(peer, "A", 1, MSG_NOSIGNAL);
    });
    auto watchdog = QMSProxyOwnerWatchdog::make(folder_.path(), endpoint);
    std::vector<std::string> losses;
    bool started = startWatchdog(*clock, *watchdog, [&](const std::string &r) { losses.push_back(r); });
    // Joined before the assertion, which may leave the function: destroying a joinable thread ends
    // the program.
    owner.join();
    ASSERT_TRUE(started);
    // The A is a valid answer and the X is not, so the fault is found behind good data.
    ASSERT_EQ(::send(peer, "AX", 2, MSG_NOSIGNAL), 2);
    for (int i = 0; i < 5 && losses.empty(); ++i) {
        clock->advance(1);
        RunLoop::main().runUntil([&] { return !losses.empty(); }, 0.2);
    }
    EXPECT_EQ(losses, std::vector<std::string>{"owner_protocol_invalid"});
    ::close(peer);
    ::close(listener);
}

// ---- Real processes ----

struct OwnerProcess {
    // The caller has to kill and reap it; -1 means that no process was started.
    pid_t pid = -1;
    std::string endpoint;
};

// Starts this executable as an owner server in directory and reads its endpoint.
OwnerProcess startOwner(const std::string &directory) {
    int fds[2];
    OwnerProcess owner;
    if (::pipe(fds) != 0) return owner;
    owner.pid = ::fork();
    if (owner.pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        std::string self = selfExecutable();
        ::execl(self.c_str(), self.c_str(), kOwnerServerMode, directory.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent closed its write end, so a child that exits without printing ends the loop and
    // leaves the endpoint empty.
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    owner.endpoint = line;
    return owner;
}

class OwnerMonitorPeerTest : public OwnerMonitorTest {
protected:
    // The group container of a short data folder, so that the socket path fits.
    std::string groupContainer() {
        // A watchdog made from a configuration refuses the plain temp folder, so the path must end
        // like this.
        std::string dir = folder_.path() + "/Group Containers/group.net.quillmoor.tallowgate";
        std::system(("mkdir -p '" + dir + "'").c_str());
        return dir;
    }
    Dictionary configuration(const std::string &dir, const std::string &endpoint) {
        return Dictionary{{"ownerDirectory", Value(dir)}, {"ownerEndpoint", Value(endpoint)}};
    }
};

TEST_F(OwnerMonitorPeerTest, KilledOwnerIsNoticedWithinTwoTicks) {
    std::string dir = groupContainer();
    OwnerProcess owner = startOwner(dir);
    ASSERT_GT(owner.pid, 0);
    ASSERT_FALSE(owner.endpoint.empty());
    auto watchdog = QMSProxyOwnerWatchdog::make(configuration(dir, owner.endpoint));
    std::optional<bool> started;
    std::vector<std::string> losses;
    watchdog->start([&](const std::string &r) { losses.push_back(r); }, [&](bool ok) { started = ok; });
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return started.has_value(); }, 10));
    ASSERT_TRUE(*started);

    ::kill(owner.pid, SIGKILL);
    ::waitpid(owner.pid, nullptr, 0);  // the owner's parent reaps it, as the session manager would
    // Timing starts after the reaping, since a killed process keeps its pid as a zombie until
    // then.
    auto killedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !losses.empty(); }, 10));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - killedAt).count();
    EXPECT_EQ(losses, std::vector<std::string>{"owner_process_exited"});
    EXPECT_LE(seconds, 3.5) << "two ticks of one second, with leeway";
}

TEST_F(OwnerMonitorPeerTest, StoppedOwnerGivesTheHeartbeatTimeoutInRealTime) {
    std::string dir = groupContainer();
    OwnerProcess owner = startOwner(dir);
    ASSERT_GT(owner.pid, 0);
    auto watchdog = QMSProxyOwnerWatchdog::make(configuration(dir, owner.endpoint));
    std::optional<bool> started;
    std::vector<std::string> losses;
    watchdog->start([&](const std::string &r) { losses.push_back(r); }, [&](bool ok) { started = ok; });
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return started.has_value(); }, 10));
    ASSERT_TRUE(*started);

    ::kill(owner.pid, SIGSTOP);
    auto stoppedAt = std::chrono::steady_clock::now();
    // SIGSTOP leaves the process and its connection in place, so silence is the only sign; 40 s
    // leaves room beyond the limit of 30.
    bool lost = RunLoop::main().runUntil([&] { return !losses.empty(); }, 40);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stoppedAt).count();
    ::kill(owner.pid, SIGKILL);
    ::kill(owner.pid, SIGCONT);
    ::waitpid(owner.pid, nullptr, 0);
    // Checked after the owner was killed and reaped, so a failure leaves no stopped process.
    ASSERT_TRUE(lost);
    EXPECT_EQ(losses, std::vector<std::string>{"owner_heartbeat_timeout"});
    // 30 s without an answer, less 5 already passed, makes 25; one more is leeway.
    EXPECT_GE(seconds, 24.0) << "the last answer came at most about 5 s before the stop";
    EXPECT_LE(seconds, 33.0);
}

// The application was relaunched: a new process with its own endpoint. Even when the old
// endpoint's path leads to the new instance, the old watchdog refuses it (it is not the owner
// it started with) and, without answers, reports the loss.
TEST_F(OwnerMonitorPeerTest, WatchdogNeverAcceptsANewOwnerInstance) {
    foundation::ManualClockScope clock;
    auto server = QMSProxyOwnerServer::make(folder_.path());
    ASSERT_TRUE(server->start());
    const std::string oldPath = socketPath(*server);
    auto watchdog = QMSProxyOwnerWatchdog::make(folder_.path(), server->endpoint());
    std::vector<std::string> losses;
    ASSERT_TRUE(startWatchdog(*clock, *watchdog, [&](const std::string &r) { losses.push_back(r); }));

    // The log may already hold such lines, so the count is compared and not just the presence.
    const size_t refusalsBefore = logCount("stage=owner_authentication");
    // It runs the same registered program, so the code identity passes; what gives it away is
    // being another process than the first owner.
    OwnerProcess relaunched = startOwner(folder_.path());
    ASSERT_GT(relaunched.pid, 0);
    ASSERT_FALSE(relaunched.endpoint.empty());
    ASSERT_NE(relaunched.endpoint, server->endpoint());
    server->stop();
    // Renaming moves the socket file, not its listener: a connection to the old path now reaches
    // the new process.
    ASSERT_EQ(::rename((folder_.path() + "/" + relaunched.endpoint).c_str(), oldPath.c_str()), 0);

    for (int s = 0; s < 40 && losses.empty(); ++s) {
        clock->advance(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        RunLoop::main().runUntil([&] { return !losses.empty(); }, 0.01);
    }
    ::kill(relaunched.pid, SIGKILL);
    ::waitpid(relaunched.pid, nullptr, 0);
    // The first owner is this process and still runs, so the loss is the missing heartbeat and not
    // an exit.
    EXPECT_EQ(losses, std::vector<std::string>{"owner_heartbeat_timeout"});
    EXPECT_GT(logCount("stage=owner_authentication"), refusalsBefore);
}

TEST_F(OwnerMonitorPeerTest, SocatIsNotTheExtensionAndIsRefused) {
    REQUIRE_PROGRAM(socat, "socat", "socat");
    auto server = QMSProxyOwnerServer::make(folder_.path());
    ASSERT_TRUE(server->start());
    std::string path = socketPath(*server);
    // socat sends a ping and prints whatever comes back until the server closes the connection.
    std::string command = "printf P | '" + socat + "' -t 3 - UNIX-CONNECT:'" + path + "' 2>/dev/null";
    // With -t 3 socat waits up to three seconds for an answer after its input has ended, so an
    // empty output means that none came.
    FILE *p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[64];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    ::pclose(p);
    EXPECT_EQ(out, "") << "no answer for a peer that is not the extension";
    EXPECT_EQ(server->clientCount(), 0);
    EXPECT_TRUE(logContains("stage=client_authentication"));
    // Our own executable, registered as the extension, is answered on the same socket.
    int fd = connectTo(path);
    ASSERT_EQ(::send(fd, "P", 1, MSG_NOSIGNAL), 1);
    // Real time here: the wait of 3 seconds covers several ticks. The earlier refusal has not
    // stopped the server.
    EXPECT_EQ(readByte(fd, 3000), 'A');
    ::close(fd);
}

}  // namespace

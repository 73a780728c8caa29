// The in-process transport in SFTP mode against a real sshd: what its SFTP client is told and
// when, the command queue the client feeds, and the typed password that only SFTP transports ask
// for when the stored one is rejected.

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "model/QMSKeychain.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Format.h"
#include "platform/security/Keychain.h"
#include "support/LoopbackSocket.h"
#include "support/SSHServerFixture.h"
#include "support/MachineLock.h"
#include "support/SSHTestUser.h"
#include "support/TempHome.h"
#include "tunnel/QMSAuthenticationPrompter.h"
#include "tunnel/QMSLibSSH2Authentication.h"
#include "tunnel/QMSSFTPTransportClient.h"
#include "tunnel/QMSSSHIdentityFile.h"
#include "tunnel/QMSLibSSH2Sockets.h"
#include "tunnel/QMSSystemSSHJumpHosts.h"
#include "QMSLibSSH2AuthTestSupport.h"
#include "TunnelTestSupport.h"

namespace Key = ConnectionConfigKey;
using foundation::Error;
using foundation::RunLoop;
using testsupport::SSHServerFixture;

namespace {

// Records the transport's calls, with the thread they came on.
class RecordingSFTPClient : public QMSSFTPTransportClient {
public:
    void transportReady(const QMSLibSSH2Transport *transport, const std::optional<Error> &error) override {
        onMainThread = onMainThread && foundation::DispatchQueue::main().isCurrent();
        senders.insert(transport);
        ready.push_back(error);
    }
    void transportEnded(const QMSLibSSH2Transport *transport, const std::optional<Error> &error) override {
        onMainThread = onMainThread && foundation::DispatchQueue::main().isCurrent();
        senders.insert(transport);
        ended.push_back(error);
    }
    std::set<const QMSLibSSH2Transport *> senders;
    std::vector<std::optional<Error>> ready;
    std::vector<std::optional<Error>> ended;
    bool onMainThread = true;
};

int openFileDescriptorCount() {
    int count = 0;
    if (DIR *dir = ::opendir("/proc/self/fd")) {
        while (dirent *entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(dir);
    }
    return count - 1;  // the directory stream itself
}

const char *const kTypedPasswordInstruction = "Enter the SSH password for this connection.";

}  // namespace

class QMSSFTPTransportPeerTest : public tunneltest::TransportSignInTest {
protected:
    // Starts an SFTP run for record and waits until the client heard whether SFTP is up.
    std::shared_ptr<QMSLibSSH2Transport> startSFTP(const QMSConnection::Pointer &record) {
        auto transport = QMSLibSSH2Transport::initSFTPWithConnection(record, client);
        EXPECT_EQ(transport->mode(), TransportModeSFTP);
        transport->start();
        EXPECT_TRUE(RunLoop::main().runUntil([&] { return !client->ready.empty() || !client->ended.empty(); }, 60))
            << "SFTP run gave no answer";
        return transport;
    }
    // Waits until the run has ended and its end reached the client.
    void waitForEnd(const std::shared_ptr<QMSLibSSH2Transport> &transport, std::size_t ends = 1) {
        EXPECT_TRUE(RunLoop::main().runUntil(
            [&] { return !transport->isRunning() && client->ended.size() >= ends; }, 30));
    }

    // Runs record to its end and returns the error its client was told instead of a ready SFTP.
    Error failedSFTPRun(const QMSConnection::Pointer &record) {
        auto transport = startSFTP(record);
        waitForEnd(transport);
        EXPECT_EQ(client->ready.size(), 1u);
        if (client->ready.empty() || !client->ready[0]) {
            ADD_FAILURE() << "SFTP came up";
            return Error();
        }
        return *client->ready[0];
    }

    std::shared_ptr<RecordingSFTPClient> client = std::make_shared<RecordingSFTPClient>();
};

TEST_F(QMSSFTPTransportPeerTest, QueuedCommandsRunInOrderOnTheOpenSubsystemUntilTheStop) {
    SSHServerFixture server;
    ASSERT_TRUE(server.start());
    auto record = addRecord(ConnectionTypeLocalForward, endpoint(server, server.userName(), true));
    const int descriptors = openFileDescriptorCount();
    auto transport = startSFTP(record);
    ASSERT_EQ(client->ready.size(), 1u);
    ASSERT_EQ(client->ready[0], std::nullopt) << client->ready[0]->localizedDescription();
    ASSERT_NE(transport->sftp(), nullptr);

    // Commands run on the worker, one after the other, with the run's SFTP handle.
    std::vector<std::string> order;
    std::mutex orderMutex;
    std::string resolved;
    std::atomic<int> finished{0};
    transport->submitSFTPCommand([&] {
        char buffer[1024];
        int n = libssh2_sftp_realpath(transport->sftp(), ".", buffer, sizeof buffer);
        resolved = n > 0 ? std::string(buffer, size_t(n)) : std::string();
        std::lock_guard lock(orderMutex);
        order.push_back("realpath");
        ++finished;
    });
    transport->submitSFTPCommand([&] {
        std::lock_guard lock(orderMutex);
        order.push_back("second");
        ++finished;
    });
    ASSERT_TRUE(tunneltest::waitFor([&] { return finished.load() == 2; }, 20));
    EXPECT_EQ(order, (std::vector<std::string>{"realpath", "second"}));
    EXPECT_FALSE(resolved.empty());
    EXPECT_EQ(resolved.front(), '/');

    // An idle loop wakes at once for a stop instead of finishing its one-second wait.
    const auto stopping = std::chrono::steady_clock::now();
    transport->stopAndWait(true);
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::milliseconds(900));
    waitForEnd(transport);
    ASSERT_EQ(client->ended.size(), 1u);
    EXPECT_EQ(client->ended[0], std::nullopt);
    EXPECT_EQ(client->ready.size(), 1u);
    EXPECT_TRUE(client->onMainThread);
    EXPECT_EQ(transport->sftp(), nullptr);
    // A block submitted after the end is dropped: never run, no error.
    transport->submitSFTPCommand([&] { ++finished; });
    // An SFTP run reports to its client only, never a connection status.
    RunLoop::main().runUntil([] { return false; }, 0.1);
    EXPECT_TRUE(applied.empty());
    EXPECT_EQ(openFileDescriptorCount(), descriptors);
    EXPECT_EQ(finished.load(), 2);
}

// A signal the worker handles while it waits for the server (one of the program's own handlers,
// installed with SA_RESTART, which never restarts a poll) only cuts that wait short: the wait
// says to go on, so the transfer or listing waiting on it carries on instead of failing.
TEST_F(QMSSFTPTransportPeerTest, ASignalDuringAWaitForTheServerDoesNotEndTheOperation) {
    SSHServerFixture server;
    ASSERT_TRUE(server.start());
    auto record = addRecord(ConnectionTypeLocalForward, endpoint(server, server.userName(), true));
    auto transport = startSFTP(record);
    ASSERT_EQ(client->ready.size(), 1u);
    ASSERT_EQ(client->ready[0], std::nullopt) << client->ready[0]->localizedDescription();

    struct sigaction action {}, previous{};
    action.sa_handler = [](int) {};
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    std::atomic<pid_t> worker{0};
    std::atomic<bool> done{false};
    std::atomic<int> waits{0}, refusals{0};
    transport->submitSFTPCommand([&] {
        worker.store(pid_t(::syscall(SYS_gettid)));
        // The session is idle, so each wait lasts until its time is up or a signal comes.
        for (int i = 0; i < 10; ++i) {
            if (!transport->waitForSFTPActivity()) ++refusals;
            ++waits;
        }
        done.store(true);
    });
    ASSERT_TRUE(tunneltest::waitFor([&] { return worker.load() != 0; }, 20));
    int sent = 0;
    while (!done.load()) {
        if (::syscall(SYS_tgkill, ::getpid(), worker.load(), SIGUSR1) == 0) ++sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GT(sent, 0);
    EXPECT_EQ(waits.load(), 10);
    EXPECT_EQ(refusals.load(), 0);
    transport->stopAndWait(true);
    waitForEnd(transport);
}

// "Open SFTP" on a host from the user's ssh configuration: the host carries the identity files
// its IdentityFile lines resolve to ("sshIdentityFiles"), and the sign-in offers them in order,
// so a key the server does not know, listed first, is passed over for the one it does. (The
// list was once read out of a copy of the setting that was already gone: AddressSanitizer
// builds stop there with a use after free; others read freed memory.)
TEST_F(QMSSFTPTransportPeerTest, AHostFromTheSSHConfigurationSignsInWithItsIdentityFiles) {
    SSHServerFixture server;
    ASSERT_TRUE(server.start());
    const std::string unknownKey = tempHome().root() + "/id_unknown";
    ASSERT_TRUE(testsupport::generateSSHKey(unknownKey, testsupport::SSHKeyType::Ed25519));
    foundation::Dictionary d = endpoint(server, server.userName(), true);
    d.set(Key::sshIdentityFile, unknownKey);
    d.set(Key::sshIdentityFiles, foundation::Array{unknownKey, server.userKeyPath()});
    d.set(Key::UUID, "system-ssh-626f780000000000000000000000000000000000000000000000000000000003");
    d.set(Key::systemSSHSourceFile, tempHome().root() + "/.ssh/config");
    d.set(Key::systemSSHSourceLine, 1);
    d.erase(Key::strictHostKeys);
    d.set(Key::hostKeyFingerPrint, confirmedFingerprint(server));
    auto host = QMSConnection::initWithName("box", ConnectionTypeHost, d);
    EXPECT_EQ(QMSConnectionIdentityFiles(*host, true), (std::vector<std::string>{unknownKey, server.userKeyPath()}));
    EXPECT_EQ(QMSConnectionIdentityFiles(*host, false), (std::vector<std::string>{unknownKey, server.userKeyPath()}));

    auto transport = startSFTP(host);
    ASSERT_EQ(client->ready.size(), 1u);
    EXPECT_EQ(client->ready[0], std::nullopt) << client->ready[0]->localizedDescription();
    transport->stopAndWait(true);
    waitForEnd(transport);
}

TEST_F(QMSSFTPTransportPeerTest, CommandsStillQueuedAtTheEndAreDroppedWithoutRunning) {
    SSHServerFixture server;
    ASSERT_TRUE(server.start());
    auto record = addRecord(ConnectionTypeLocalForward, endpoint(server, server.userName(), true));
    auto transport = startSFTP(record);
    ASSERT_EQ(client->ready.size(), 1u);
    ASSERT_EQ(client->ready[0], std::nullopt);

    // The first command queues two more and stops the run before the loop reaches them.
    std::atomic<int> ran{0};
    auto guard = std::make_shared<int>(0);  // held by the queued blocks: released when they go
    std::weak_ptr<int> watch = guard;
    transport->submitSFTPCommand([&, guard] {
        transport->submitSFTPCommand([&ran, guard] { ++ran; });
        transport->submitSFTPCommand([&ran, guard] { ++ran; });
        transport->stopAndWait(false);
    });
    guard.reset();
    waitForEnd(transport);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(client->ended.size(), 1u);
}

TEST_F(QMSSFTPTransportPeerTest, BlocksFromTwoThreadsRunOneAtATimeInTheOrderTheyWereSubmitted) {
    SSHServerFixture server;
    ASSERT_TRUE(server.start());
    auto record = addRecord(ConnectionTypeLocalForward, endpoint(server, server.userName(), true));
    auto transport = startSFTP(record);
    ASSERT_EQ(client->ready.size(), 1u);
    ASSERT_EQ(client->ready[0], std::nullopt);

    // Each submission takes a ticket under one lock, so the tickets give the submission order.
    std::mutex submitMutex, ranMutex;
    int nextTicket = 0;
    std::vector<int> ran;
    std::atomic<int> active{0};
    std::atomic<bool> overlapped{false};
    auto submitter = [&] {
        for (int i = 0; i < 50; ++i) {
            std::lock_guard lock(submitMutex);
            const int ticket = nextTicket++;
            if (i % 10 == 0) transport->submitSFTPCommand(nullptr);  // wakes the worker, queues nothing
            transport->submitSFTPCommand([&, ticket] {
                if (active.fetch_add(1) != 0) overlapped = true;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                {
                    std::lock_guard ranLock(ranMutex);
                    ran.push_back(ticket);
                }
                active.fetch_sub(1);
            });
        }
    };
    std::thread a(submitter), b(submitter);
    a.join();
    b.join();
    ASSERT_TRUE(tunneltest::waitFor([&] {
        std::lock_guard lock(ranMutex);
        return ran.size() == 100;
    }, 20));
    std::vector<int> expected(100);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(ran, expected);
    EXPECT_FALSE(overlapped.load());

    // After the stop request nothing submitted runs.
    transport->stopAndWait(true);
    std::atomic<int> late{0};
    transport->submitSFTPCommand([&] { ++late; });
    waitForEnd(transport);
    EXPECT_EQ(late.load(), 0);
}

TEST_F(QMSSFTPTransportPeerTest, TheKeepaliveGoesOutAtTheFirstIdlePassAfterALongBlock) {
    SSHServerFixture server;
    ASSERT_TRUE(server.start());
    auto record = addRecord(ConnectionTypeLocalForward, endpoint(server, server.userName(), true));
    auto transport = startSFTP(record);
    ASSERT_EQ(client->ready.size(), 1u);
    ASSERT_EQ(client->ready[0], std::nullopt);
    foundation::ManualClockScope clock(foundation::uptime(), foundation::wallTime());
    // Idle passes (one at least every second) while the clock stands send nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::uint64_t before = transport->sftpKeepAliveAttempts();

    // A block that keeps the worker for two minutes: no keepalive while it runs...
    std::atomic<bool> blockDone{false};
    std::atomic<std::uint64_t> duringBlock{0};
    transport->submitSFTPCommand([&] {
        clock->advance(120);
        duringBlock = transport->sftpKeepAliveAttempts();
        blockDone = true;
    });
    ASSERT_TRUE(tunneltest::waitFor([&] { return blockDone.load(); }, 10));
    EXPECT_EQ(before, 0u);
    EXPECT_EQ(duringBlock.load(), before);
    // ...and one at the first idle pass after it.
    ASSERT_TRUE(tunneltest::waitFor([&] { return transport->sftpKeepAliveAttempts() > before; }, 5));
    const std::uint64_t sent = transport->sftpKeepAliveAttempts();
    // Idle passes without the clock moving send no more.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(transport->sftpKeepAliveAttempts(), sent);
    // 30 s later the next one goes out.
    clock->advance(30);
    EXPECT_TRUE(tunneltest::waitFor([&] { return transport->sftpKeepAliveAttempts() > sent; }, 5));
    EXPECT_TRUE(transport->isRunning());
    transport->stopAndWait(true);
    waitForEnd(transport);
    EXPECT_EQ(client->ended[0], std::nullopt);
}

TEST_F(QMSSFTPTransportPeerTest, AFailedKeepaliveEndsTheSessionWithoutAnError) {
    SSHServerFixture server;
    ASSERT_TRUE(server.start());
    foundation::Dictionary settings = endpoint(server, server.userName(), true);
    settings.set(Key::sshServerAliveInterval, 1);
    auto record = addRecord(ConnectionTypeLocalForward, settings);
    auto transport = startSFTP(record);
    ASSERT_EQ(client->ready.size(), 1u);
    ASSERT_EQ(client->ready[0], std::nullopt);
    foundation::ManualClockScope clock(foundation::uptime(), foundation::wallTime());
    // The connection breaks under the idle session; the next keepalive finds it gone.
    transport->submitSFTPCommand([&] {
        ::shutdown(transport->sshSocket(), SHUT_RDWR);
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // libssh2's own interval
        clock->advance(3600);
    });
    waitForEnd(transport);
    ASSERT_EQ(client->ended.size(), 1u);
    EXPECT_EQ(client->ended[0], std::nullopt);
    EXPECT_GE(transport->sftpKeepAliveAttempts(), 1u);
    EXPECT_FALSE(transport->isStopRequested());
}

TEST_F(QMSSFTPTransportPeerTest, AServerWithoutSFTPIsReportedOnceToBothCallbacks) {
    SSHServerFixture server({.sftpSubsystem = false});
    ASSERT_TRUE(server.start());
    auto record = addRecord(ConnectionTypeLocalForward, endpoint(server, server.userName(), true));
    auto transport = startSFTP(record);
    waitForEnd(transport);
    ASSERT_EQ(client->ready.size(), 1u);
    ASSERT_TRUE(client->ready[0].has_value());
    EXPECT_EQ(client->ready[0]->domain, QMSLibSSH2ErrorDomain);
    EXPECT_EQ(client->ready[0]->code, LibSSH2ErrorConnection);
    EXPECT_EQ(client->ready[0]->localizedDescription(), "The SSH server does not provide SFTP.");
    ASSERT_EQ(client->ended.size(), 1u);
    ASSERT_TRUE(client->ended[0].has_value());
    EXPECT_EQ(client->ended[0]->localizedDescription(), "The SSH server does not provide SFTP.");
    EXPECT_EQ(transport->terminalError(), client->ended[0]);
}

TEST_F(QMSSFTPTransportPeerTest, TheTransportTellsTheClientOnceWhetherSFTPCameUp) {
    // Nothing listens on the port: the connect error is the readiness answer and the end.
    foundation::Dictionary d{{Key::sshServer, "127.0.0.1"},
                             {Key::sshPort, std::to_string(testsupport::freeTCPPort())},
                             {Key::sshUsername, "nobody"}};
    auto record = addRecord(ConnectionTypeLocalForward, d);
    auto transport = startSFTP(record);
    waitForEnd(transport);
    ASSERT_EQ(client->ready.size(), 1u);
    ASSERT_TRUE(client->ready[0].has_value());
    EXPECT_EQ(client->ready[0]->code, LibSSH2ErrorConnection);
    ASSERT_EQ(client->ended.size(), 1u);
    EXPECT_EQ(client->ended[0], client->ready[0]);

    EXPECT_EQ(client->senders, std::set<const QMSLibSSH2Transport *>{transport.get()}) << "each call names its transport";

    // One transport serves one session: once it has run, start does nothing.
    transport->start();
    EXPECT_FALSE(transport->isRunning());
    RunLoop::main().runUntil([] { return false; }, 0.2);
    EXPECT_EQ(client->ready.size(), 1u);
    EXPECT_EQ(client->ended.size(), 1u);
}

TEST_F(QMSSFTPTransportPeerTest, AClientGoneBeforeTheAnswerIsNotCalled) {
    SSHServerFixture server;
    ASSERT_TRUE(server.start());
    auto record = addRecord(ConnectionTypeLocalForward, endpoint(server, server.userName(), true));
    auto transport = QMSLibSSH2Transport::initSFTPWithConnection(record, client);
    std::weak_ptr<RecordingSFTPClient> watch = client;
    client.reset();  // the transport holds its client weakly
    EXPECT_TRUE(watch.expired());
    transport->start();
    ASSERT_TRUE(tunneltest::waitFor([&] { return transport->sftp() != nullptr || !transport->isRunning(); }, 30));
    transport->stopAndWait(true);
    RunLoop::main().runUntil([&] { return !transport->isRunning(); }, 10);
    RunLoop::main().runUntil([] { return false; }, 0.1);
    EXPECT_FALSE(transport->isRunning());
}

// ---- The typed password ---------------------------------------------------------------------------

class QMSSFTPTypedPasswordPeerTest : public QMSSFTPTransportPeerTest {
protected:
    void SetUp() override {
        QMSSFTPTransportPeerTest::SetUp();
        SKIP_UNLESS_ROOT("password sign-in uses a local test account");
        ASSERT_TRUE(testsupport::ensureSSHTestUser());
        server.emplace(testsupport::SSHServerOptions{.passwordAuthentication = true});
        ASSERT_TRUE(server->start());
    }
    // The typed-password prompt, plain or as a re-prompt after the server refused the last answer.
    static bool isTypedPasswordPrompt(const std::string &instruction) {
        return instruction == kTypedPasswordInstruction ||
               instruction == std::string(QMSLastSignInRefusedText) + "\n" + kTypedPasswordInstruction;
    }
    // Answers every typed-password prompt with the next of answers (cancels when none is left).
    void typeInTurn(std::vector<std::string> answers) {
        auto next = std::make_shared<std::size_t>(0);
        answerPrompts([answers, next](const tunneltest::SeenPrompt &p) -> std::optional<std::vector<std::string>> {
            if (!isTypedPasswordPrompt(p.instruction) || *next >= answers.size()) return std::nullopt;
            return std::vector<std::string>{answers[(*next)++]};
        });
    }
    std::optional<SSHServerFixture> server;
};

TEST_F(QMSSFTPTypedPasswordPeerTest, ARejectedStoredPasswordIsAskedForAndTheTypedOneKeptOnTheHostPreset) {
    foundation::Dictionary presetSettings = endpoint(*server, testsupport::kSSHTestUserName);
    presetSettings.set(Key::hostKeyFingerPrint, confirmedFingerprint(*server));
    auto preset = addRecord(ConnectionTypeHost, presetSettings);
    preset->setRuntimeSSHPassword(std::string("stale-password"));
    auto record = addRecord(ConnectionTypeLocalForward,
                            foundation::Dictionary{{Key::hostProfileUUID, preset->storedConfigForKey(Key::UUID)},
                                                   {Key::strictHostKeys, false}});
    ASSERT_EQ(record->resolvedHostProfile(), preset);

    typeInTurn({"still-wrong", testsupport::sshTestUserPassword()});
    auto transport = startSFTP(record);
    ASSERT_EQ(client->ready.size(), 1u);
    EXPECT_EQ(client->ready[0], std::nullopt) << client->ready[0]->localizedDescription();
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[0].labels, std::vector<std::string>{"SSH password"});
    // The second asking says that the server refused the first answer.
    EXPECT_EQ(prompts[0].instruction, kTypedPasswordInstruction);
    EXPECT_EQ(prompts[1].instruction, std::string(QMSLastSignInRefusedText) + "\n" + kTypedPasswordInstruction);
    EXPECT_EQ(preset->runtimeSSHPassword(), std::optional<std::string>(testsupport::sshTestUserPassword()));
    EXPECT_EQ(record->runtimeSSHPassword(), std::nullopt);
    EXPECT_FALSE(transport->automaticAuthentication());
    transport->stopAndWait(true);
    waitForEnd(transport);

    // The next run signs in with the kept password without asking.
    prompts.clear();
    client = std::make_shared<RecordingSFTPClient>();
    auto again = startSFTP(record);
    ASSERT_EQ(client->ready.size(), 1u);
    EXPECT_EQ(client->ready[0], std::nullopt);
    EXPECT_TRUE(prompts.empty());
    EXPECT_TRUE(again->automaticAuthentication());
    again->stopAndWait(true);
    waitForEnd(again);
}

TEST_F(QMSSFTPTypedPasswordPeerTest, TheTypedPasswordIsAskedAtMostTwiceAndKeptEvenWhenRejected) {
    auto record = addRecord(ConnectionTypeLocalForward, endpoint(*server, testsupport::kSSHTestUserName));
    record->setRuntimeSSHPassword(std::string("stale-password"));
    typeInTurn({"wrong-1", "wrong-2", "never-asked"});
    auto transport = startSFTP(record);
    waitForEnd(transport);
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[1].instruction, std::string(QMSLastSignInRefusedText) + "\n" + kTypedPasswordInstruction);
    ASSERT_EQ(client->ready.size(), 1u);
    ASSERT_TRUE(client->ready[0].has_value());
    EXPECT_EQ(client->ready[0]->code, LibSSH2ErrorAuthentication);
    // sshd may end the sign-in itself after the last refusal; then its own words follow.
    const std::string said = client->ready[0]->localizedDescription();
    EXPECT_TRUE(said == QMSAuthenticationFailedText ||
                said == std::string(QMSAuthenticationFailedText) + " " +
                            foundation::QMSFormat(QMSServerDisconnectedText, "Too many authentication failures"))
        << said;
    EXPECT_EQ(record->runtimeSSHPassword(), std::optional<std::string>("wrong-2"));
}

TEST_F(QMSSFTPTypedPasswordPeerTest, AnEmptyOrCancelledAnswerEndsTheAsking) {
    struct Case {
        const char *name;
        std::vector<std::string> answers;  // none left: the prompt is cancelled
        bool cancelled;
    } cases[] = {
        {"empty answer", {""}, false},
        {"cancelled prompt", {}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        prompts.clear();
        client = std::make_shared<RecordingSFTPClient>();
        auto record = addRecord(ConnectionTypeLocalForward, endpoint(*server, testsupport::kSSHTestUserName));
        record->setRuntimeSSHPassword(std::string("stale-password"));
        typeInTurn(c.answers);
        auto transport = startSFTP(record);
        waitForEnd(transport);
        EXPECT_EQ(prompts.size(), 1u);
        EXPECT_EQ(record->runtimeSSHPassword(), std::optional<std::string>("stale-password"));
        ASSERT_EQ(client->ended.size(), 1u);
        if (c.cancelled) {
            // A cancel is no failure: the client only learns that the run ended.
            EXPECT_TRUE(client->ready.empty());
            EXPECT_EQ(client->ended[0], std::nullopt);
        } else {
            ASSERT_EQ(client->ready.size(), 1u);
            ASSERT_TRUE(client->ready[0].has_value());
            EXPECT_EQ(client->ready[0]->code, LibSSH2ErrorAuthentication);
        }
    }
}

TEST_F(QMSSFTPTypedPasswordPeerTest, OnlySFTPTransportsAskForATypedPassword) {
    auto record = addRecord(ConnectionTypeLocalForward, endpoint(*server, testsupport::kSSHTestUserName));
    record->setRuntimeSSHPassword(std::string("stale-password"));
    typeInTurn({testsupport::sshTestUserPassword()});
    auto error = hostTest(QMSLibSSH2Transport::initWithConnection(record));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, LibSSH2ErrorAuthentication);
    EXPECT_TRUE(prompts.empty());
}

// An edit empties the password of a connection while the keychain refuses to delete the old
// item: neither engine sends the password the record no longer holds (here it would sign in),
// in this process or after a restart (a tree loaded again from the same files) while the
// keychain still refuses.
TEST_F(QMSSFTPTypedPasswordPeerTest, AnEmptiedPasswordLeftInTheKeychainIsNeverSent) {
    foundation::Dictionary d = endpoint(*server, testsupport::kSSHTestUserName);
    d.set(Key::sshPassword, testsupport::sshTestUserPassword());
    auto record = addRecord(ConnectionTypeLocalForward, d);
    const std::string uuid = record->storedConfigForKey(Key::UUID).stringValue();
    ASSERT_EQ(hostTest(QMSLibSSH2Transport::initWithConnection(record)), std::nullopt) << "the stored password signs in";

    security::Keychain::failAlways(security::Keychain::Operation::Delete, security::errSecInteractionNotAllowed);
    auto edited = saveEdit(record, {{Key::sshPassword, foundation::Value("")}});
    EXPECT_TRUE(tree->saveConnections());
    auto restarted = QMSConnections::init();
    restarted->loadConnections();
    EXPECT_EQ(QMSKeychain::connectionPasswordForUUID(uuid, ConnectionSecretKind::ssh), testsupport::sshTestUserPassword());

    for (const auto &[when, held] : {std::pair{"after the edit", edited}, {"after a restart", restarted->findConnectionWithUUID(uuid)}}) {
        SCOPED_TRACE(when);
        ASSERT_NE(held, nullptr);
        auto error = hostTest(QMSLibSSH2Transport::initWithConnection(held));
        ASSERT_TRUE(error.has_value()) << "signed in with the emptied password";
        EXPECT_EQ(error->code, LibSSH2ErrorAuthentication);
        EXPECT_TRUE(prompts.empty());
        auto environment = runnerOf(held)->scriptEnvironment(held);
        EXPECT_EQ(environment["SSH_PASSWD"], "");
    }
    security::Keychain::clearFaults();
}

// ---- Jump hosts of a host from the user's ssh configuration ---------------------------------------

// A host of the ssh configuration whose ProxyJump names a second host: the target and the jump
// host are real servers; the jump host reaches the target over a direct-tcpip channel. As in the
// connections pane, the host is a record outside the connection tree and its jump host exists only
// as the settings listed in "systemSSHJumpHosts".
class QMSSFTPSystemJumpPeerTest : public QMSSFTPTransportPeerTest {
protected:
    static constexpr const char *kJumpUUID = "system-ssh-6a756d7068657265000000000000000000000000000000000000000000000001";
    static constexpr const char *kTargetUUID = "system-ssh-7461726765740000000000000000000000000000000000000000000000000002";

    void SetUp() override {
        QMSSFTPTransportPeerTest::SetUp();
        ASSERT_TRUE(jump.start());
        ASSERT_TRUE(target.start());
    }

    // The jump host's settings as the scan lists them, on port (its key confirmed when asked).
    foundation::Dictionary jumpSettings(std::uint16_t port, bool confirmed) {
        foundation::Dictionary d{{"name", "bastion"},
                                 {"alias", "bastion"},
                                 {Key::sshServer, "127.0.0.1"},
                                 {Key::sshPort, std::to_string(port)},
                                 {Key::sshUsername, jump.userName()},
                                 {Key::useCustomIdentity, 1},
                                 {Key::sshIdentityFile, jump.userKeyPath()},
                                 {Key::systemSSHSourceFile, configPath()},
                                 {Key::UUID, kJumpUUID}};
        if (confirmed) d.set(Key::hostKeyFingerPrint, confirmedFingerprint(jump));
        return d;
    }
    // The host item of the target whose route is jumps, its own key confirmed.
    QMSConnection::Pointer systemHost(foundation::Array jumps) {
        foundation::Dictionary d = endpoint(target, target.userName(), true);
        d.erase(Key::strictHostKeys);
        d.set(Key::UUID, kTargetUUID);
        d.set(Key::systemSSHSourceFile, configPath());
        d.set(Key::systemSSHSourceLine, 1);
        d.set("proxyJump", "bastion");
        d.set(Key::systemSSHJumpHosts, std::move(jumps));
        d.set(Key::hostKeyFingerPrint, confirmedFingerprint(target));
        return QMSConnection::initWithName("inner", ConnectionTypeHost, d);
    }
    std::string configPath() { return tempHome().root() + "/.ssh/config"; }

    // The names in the remote folder path, listed over the run's SFTP session.
    std::vector<std::string> listRemote(const std::shared_ptr<QMSLibSSH2Transport> &transport, const std::string &path) {
        std::vector<std::string> names;
        std::atomic<bool> done{false};
        transport->submitSFTPCommand([&] {
            if (LIBSSH2_SFTP_HANDLE *dir = libssh2_sftp_opendir(transport->sftp(), path.c_str())) {
                char name[512];
                LIBSSH2_SFTP_ATTRIBUTES attributes;
                while (libssh2_sftp_readdir(dir, name, sizeof name, &attributes) > 0) names.emplace_back(name);
                libssh2_sftp_closedir(dir);
            }
            done = true;
        });
        EXPECT_TRUE(tunneltest::waitFor([&] { return done.load(); }, 20));
        return names;
    }
    // The jump host as host lists it now.
    static QMSConnection::Pointer listedJumpHost(const QMSConnection::Pointer &host) {
        auto listed = QMSSystemSSHJumpHostWithUUID(*host, kJumpUUID);
        EXPECT_TRUE(listed);
        return listed ? listed : QMSConnection::initWithName("", ConnectionTypeHost);
    }
    // The known-hosts file of the host uuid.
    static std::string knownHosts(const std::string &uuid) { return tunneltest::readFile(QMSKnownHostsPathForUUID(uuid)); }
    // Whether that file starts with an Ed25519 key under the host's own name.
    static bool knowsKeyOf(const std::string &uuid) { return knownHosts(uuid).rfind(uuid + " ssh-ed25519 ", 0) == 0; }
    // A new run for host comes up without a question; it is then stopped.
    void expectAnotherRunComesUp(const QMSConnection::Pointer &host) {
        client = std::make_shared<RecordingSFTPClient>();
        auto again = startSFTP(host);
        ASSERT_EQ(client->ready.size(), 1u);
        EXPECT_EQ(client->ready[0], std::nullopt) << client->ready[0]->localizedDescription();
        again->stopAndWait(true);
        waitForEnd(again);
    }

    SSHServerFixture jump;
    SSHServerFixture target;
};

TEST_F(QMSSFTPSystemJumpPeerTest, TheListingGoesThroughTheJumpHostOnceBothKeysAreConfirmed) {
    auto host = systemHost(foundation::Array{jumpSettings(jump.port(), true)});
    auto transport = startSFTP(host);
    ASSERT_EQ(client->ready.size(), 1u);
    ASSERT_EQ(client->ready[0], std::nullopt) << client->ready[0]->localizedDescription();
    const auto names = listRemote(transport, target.folder());
    EXPECT_NE(std::find(names.begin(), names.end(), "authorized_keys"), names.end());
    transport->stopAndWait(true);
    waitForEnd(transport);
    EXPECT_EQ(client->ended[0], std::nullopt);

    // Each key went into its own host's file, under that host's name.
    EXPECT_TRUE(knowsKeyOf(kJumpUUID)) << knownHosts(kJumpUUID);
    EXPECT_TRUE(knowsKeyOf(kTargetUUID)) << knownHosts(kTargetUUID);
    // Both confirmations are used up, the jump host's in the listing the next connect reads.
    EXPECT_EQ(host->storedConfigForKey(Key::hostKeyFingerPrint), foundation::Value());
    EXPECT_EQ(listedJumpHost(host)->storedConfigForKey(Key::hostKeyFingerPrint), foundation::Value());

    // The next run trusts both keys from the files.
    expectAnotherRunComesUp(host);
}

// Files cross the jump host unchanged both ways: several megabytes, far more than the relay holds
// or reads at once, so its queues fill, wrap and drain many times over in each direction.
TEST_F(QMSSFTPSystemJumpPeerTest, FilesCrossTheJumpHostByteForByteBothWays) {
    auto host = systemHost(foundation::Array{jumpSettings(jump.port(), true)});
    auto transport = startSFTP(host);
    ASSERT_EQ(client->ready.size(), 1u);
    ASSERT_EQ(client->ready[0], std::nullopt) << client->ready[0]->localizedDescription();

    // Bytes with no period that lines up with a read, a packet or a queue.
    auto pattern = [](std::size_t size, unsigned seed) {
        std::string bytes(size, '\0');
        std::uint32_t x = seed;
        for (char &c : bytes) {
            x = x * 1103515245u + 12345u;
            c = char(x >> 23);
        }
        return bytes;
    };
    const std::string uploaded = pattern(6 * 1024 * 1024 + 12345, 7);
    const std::string toDownload = pattern(5 * 1024 * 1024 + 54321, 11);
    const std::string uploadPath = target.folder() + "/uploaded.bin";
    const std::string downloadPath = target.folder() + "/to-download.bin";
    {
        std::ofstream out(downloadPath, std::ios::binary);
        out.write(toDownload.data(), std::streamsize(toDownload.size()));
    }

    std::string downloaded;
    std::atomic<bool> done{false};
    transport->submitSFTPCommand([&] {
        LIBSSH2_SFTP *sftp = transport->sftp();
        auto open = [&](const std::string &path, unsigned long flags) {
            LIBSSH2_SFTP_HANDLE *handle;
            do {
                handle = libssh2_sftp_open(sftp, path.c_str(), flags, 0600);
            } while (!handle && libssh2_session_last_errno(transport->session()) == LIBSSH2_ERROR_EAGAIN &&
                     transport->waitForSFTPActivity());
            return handle;
        };
        auto close = [&](LIBSSH2_SFTP_HANDLE *handle) {
            while (libssh2_sftp_close(handle) == LIBSSH2_ERROR_EAGAIN && transport->waitForSFTPActivity()) {
            }
        };
        if (LIBSSH2_SFTP_HANDLE *out = open(uploadPath, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC)) {
            for (std::size_t sent = 0; sent < uploaded.size();) {
                ssize_t n = libssh2_sftp_write(out, uploaded.data() + sent, std::min<std::size_t>(uploaded.size() - sent, 262144));
                if (n == LIBSSH2_ERROR_EAGAIN && transport->waitForSFTPActivity()) continue;
                if (n <= 0) break;
                sent += std::size_t(n);
            }
            close(out);
        }
        if (LIBSSH2_SFTP_HANDLE *in = open(downloadPath, LIBSSH2_FXF_READ)) {
            std::vector<char> buffer(262144);
            while (true) {
                ssize_t n = libssh2_sftp_read(in, buffer.data(), buffer.size());
                if (n == LIBSSH2_ERROR_EAGAIN && transport->waitForSFTPActivity()) continue;
                if (n <= 0) break;
                downloaded.append(buffer.data(), std::size_t(n));
            }
            close(in);
        }
        done = true;
    });
    ASSERT_TRUE(tunneltest::waitFor([&] { return done.load(); }, 120));
    const std::string arrived = tunneltest::readFile(uploadPath);
    EXPECT_EQ(arrived.size(), uploaded.size());
    EXPECT_TRUE(arrived == uploaded) << "the uploaded file differs";
    EXPECT_EQ(downloaded.size(), toDownload.size());
    EXPECT_TRUE(downloaded == toDownload) << "the downloaded file differs";
    transport->stopAndWait(true);
    waitForEnd(transport);
}

TEST_F(QMSSFTPSystemJumpPeerTest, AnUnknownJumpHostKeyIsReportedAsTheJumpHostsAndTheTargetIsNotReached) {
    auto host = systemHost(foundation::Array{jumpSettings(jump.port(), false)});
    const Error error = failedSFTPRun(host);
    EXPECT_EQ(error.domain, QMSLibSSH2ErrorDomain);
    EXPECT_EQ(error.code, QMSSSHUnknownHostKeyErrorCode);
    EXPECT_EQ(error.localizedDescription(), confirmedFingerprint(jump));
    EXPECT_NE(error.localizedDescription(), confirmedFingerprint(target));
    EXPECT_EQ(error.userInfo.string(QMSLibSSH2JumpHostUUIDKey), kJumpUUID);
    EXPECT_EQ(error.userInfo.string(QMSLibSSH2JumpHostConnectionKey), "bastion");
    EXPECT_EQ(knownHosts(kJumpUUID), "");
    EXPECT_EQ(knownHosts(kTargetUUID), "");
    EXPECT_EQ(host->storedConfigForKey(Key::hostKeyFingerPrint).stringValue(), confirmedFingerprint(target));

    // Confirmed as the SFTP browser does it, the key is trusted at the next connect.
    EXPECT_EQ(listedJumpHost(host)->name(), "bastion");
    ASSERT_TRUE(QMSSetSystemSSHJumpHostFingerprint(*host, kJumpUUID, error.localizedDescription()));
    EXPECT_FALSE(QMSSetSystemSSHJumpHostFingerprint(*host, kTargetUUID, error.localizedDescription()));
    expectAnotherRunComesUp(host);
    EXPECT_TRUE(knowsKeyOf(kJumpUUID));
    EXPECT_EQ(listedJumpHost(host)->storedConfigForKey(Key::hostKeyFingerPrint), foundation::Value());
}

TEST_F(QMSSFTPSystemJumpPeerTest, AClosedJumpHostPortFailsWithTheConnectText) {
    tunneltest::StandardErrorLog log;
    // A port bound but not listening refuses connections, and no other test's server can take it
    // while the connect attempts are retried.
    std::uint16_t closed = 0;
    const int reserved = testsupport::bindRefusingLoopbackPort(closed);
    ASSERT_GE(reserved, 0);
    auto host = systemHost(foundation::Array{jumpSettings(closed, true)});
    const Error error = failedSFTPRun(host);
    ::close(reserved);
    EXPECT_EQ(error.domain, QMSLibSSH2ErrorDomain);
    EXPECT_EQ(error.code, LibSSH2ErrorConnection);
    EXPECT_EQ(error.localizedDescription(),
              foundation::QMSFormat(QMSSocketConnectRefusedText, "127.0.0.1", std::to_string(closed)));
    EXPECT_FALSE(error.userInfo.contains(QMSLibSSH2JumpHostUUIDKey));
    // The log names the jump host's endpoint as the first hop that failed; its address is the one
    // ssh_endpoint shows on the same line, so it is written the same way.
    EXPECT_EQ(log.count("event=ssh_hop_failed hop=1 phase=tcp_connect endpoint=127.0.0.1:" + std::to_string(closed)),
              1u) << log.text();
    EXPECT_EQ(knownHosts(kTargetUUID), "");
}

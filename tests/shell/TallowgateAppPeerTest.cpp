// The staged application program with HOME and XDG folders in a temp folder: the guardian call,
// the single-instance lock and hand-off, a clean exit on SIGTERM, tgcli, and a SOCKS connection
// that comes up with nobody to answer its prompts.

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fstream>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/FileContents.h"
#include "support/StagedTgcli.h"
#include "support/WaitFor.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/PropertyList.h"
#include "support/HelperProcess.h"
#include "support/PeerProcess.h"
#include "support/SSHServerFixture.h"
#include "support/TempHome.h"

namespace {

class TallowgateAppPeerTest : public testsupport::TempHomeTest {
protected:
    void TearDown() override {
        for (auto &p : processes)
            if (p->isRunning()) {
                p->kill();
                p->waitUntilExit(5);
            }
        processes.clear();
        // The application's broker (it ends by itself only 10 s after its last client) goes
        // while this test's folders still exist.
        EXPECT_TRUE(testsupport::killProcessesWithEnvironmentEntry("XDG_RUNTIME_DIR=" + tempHome().runtimeDir(), "netext-broker"));
        TempHomeTest::TearDown();
    }
    foundation::Process &start(std::vector<std::string> arguments = {}) {
        auto p = std::make_unique<foundation::Process>(TALLOWGATE_APP_PROGRAM, std::move(arguments));
        p->setStandardInput(foundation::ProcessStream::nullDevice());
        p->setStandardOutput(foundation::ProcessStream::nullDevice());
        p->setStandardError(foundation::ProcessStream::nullDevice());
        EXPECT_TRUE(p->launch());
        processes.push_back(std::move(p));
        return *processes.back();
    }
    void setSingleInstance(bool on) {
        foundation::Dictionary settings;
        settings.set("singleInstanceOnly", foundation::Value(on));
        ASSERT_TRUE(foundation::paths::createDirectories(tempHome().configHome() + "/tallowgate"));
        ASSERT_TRUE(foundation::writePropertyListFile(tempHome().configHome() + "/tallowgate/net.quillmoor-config.plist",
                                                      foundation::Value(settings)));
    }
    std::string lockPath() { return tempHome().dataHome() + "/tallowgate/instance.lock"; }
    // Whether some process holds the lock file's lock.
    bool lockHeld() {
        int fd = ::open(lockPath().c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return false;
        bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return held;
    }
    std::string log() { return testsupport::readFile(tempHome().dataHome() + "/tallowgate/Logs/tallowgate.jsonl"); }
    static bool waitFor(const std::function<bool()> &pred, double seconds = 10) { return testsupport::waitFor(pred, seconds, 0.05); }
    // Whether the process catches signal (its handler is installed), from /proc/<pid>/status.
    static bool catches(pid_t pid, int signal) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
        return false;
    }
    std::vector<std::unique_ptr<foundation::Process>> processes;
};

TEST_F(TallowgateAppPeerTest, AMalformedGuardianCallExits64AndTouchesNoLock) {
    setSingleInstance(true);
    auto &guardian = start({"--tallowgate-network-guardian"});
    ASSERT_TRUE(guardian.waitUntilExit(10));
    EXPECT_EQ(guardian.terminationStatus(), 64);
    EXPECT_NE(::access(lockPath().c_str(), F_OK), 0);
}

TEST_F(TallowgateAppPeerTest, OneCopyRunsTheOtherHandsOffAndKillingTheFirstFreesTheLock) {
    setSingleInstance(true);
    auto &a = start();
    auto &b = start();
    ASSERT_TRUE(waitFor([&] { return a.hasExited() || b.hasExited(); }));
    auto &gone = a.hasExited() ? a : b;
    auto &running = a.hasExited() ? b : a;
    EXPECT_EQ(gone.terminationStatus(), 0);
    ::usleep(300000);
    EXPECT_TRUE(running.isRunning());
    EXPECT_TRUE(lockHeld());
    EXPECT_TRUE(waitFor([&] { return log().find("event=instance_handoff_received") != std::string::npos; }));

    running.kill();
    ASSERT_TRUE(running.waitUntilExit(5));
    EXPECT_FALSE(lockHeld());
    auto &next = start();
    ASSERT_TRUE(waitFor([&] { return lockHeld(); }));
    EXPECT_TRUE(next.isRunning());
}

TEST_F(TallowgateAppPeerTest, WithTheSettingOffTwoCopiesRunAndSIGTERMEndsEachWithZero) {
    setSingleInstance(false);
    auto &a = start();
    auto &b = start();
    // A signal sent before a copy set up its handler would kill it instead: wait for both
    // handlers (a loaded machine takes seconds to start a sanitizer build). Then neither hands
    // off to the other: both go on running.
    for (auto *p : {&a, &b})
        ASSERT_TRUE(waitFor([&] { return !p->isRunning() || catches(p->pid(), SIGTERM); }, 60));
    EXPECT_FALSE(waitFor([&] { return !a.isRunning() || !b.isRunning(); }, 1));
    ASSERT_TRUE(a.isRunning());
    ASSERT_TRUE(b.isRunning());
    for (auto *p : {&a, &b}) {
        ::kill(p->pid(), SIGTERM);
        ASSERT_TRUE(p->waitUntilExit(60));
        EXPECT_EQ(p->terminationReason(), foundation::ProcessTerminationReason::Exit);
        EXPECT_EQ(p->terminationStatus(), 0);
    }
    EXPECT_NE(log().find("event=termination_signal signal=SIGTERM"), std::string::npos);
}

}  // namespace

namespace {

// Runs the staged tgcli with args; its exit status (-1 when it did not end in time).
int runTgcli(std::vector<std::string> args, double seconds = 40) {
    foundation::Process tgcli(std::string(TALLOWGATE_STAGE_BIN) + "/tgcli", std::move(args));
    tgcli.setStandardInput(foundation::ProcessStream::nullDevice());
    tgcli.setStandardOutput(foundation::ProcessStream::nullDevice());
    tgcli.setStandardError(foundation::ProcessStream::nullDevice());
    if (!tgcli.launch()) return -1;
    if (!tgcli.waitUntilExit(seconds)) {
        tgcli.kill();
        tgcli.waitUntilExit(5);
        return -1;
    }
    return tgcli.terminationStatus();
}

TEST_F(TallowgateAppPeerTest, TgcliReachesTheRunningApplicationAndQuitEndsItWithZero) {
    EXPECT_EQ(runTgcli({"list"}), 69);
    auto &app = start();
    const std::string socket = tempHome().runtimeDir() + "/tallowgate/command.sock";
    ASSERT_TRUE(waitFor([&] { return ::access(socket.c_str(), F_OK) == 0; }));
    EXPECT_EQ(runTgcli({"no-such-command"}), 1);
    EXPECT_EQ(runTgcli({"quit"}), 0);
    ASSERT_TRUE(app.waitUntilExit(20));
    EXPECT_EQ(app.terminationStatus(), 0);
    EXPECT_NE(::access(socket.c_str(), F_OK), 0);
    EXPECT_EQ(runTgcli({"list"}), 69);
}


// tgcli's standard output (trailing line break removed), or "(tgcli failed to run)".
std::string tgcliOutput(std::vector<std::string> args) {
    return testsupport::runStagedTgcli(TALLOWGATE_STAGE_BIN, std::move(args)).output;
}

// Whether a SOCKS5 server on 127.0.0.1:port accepts the no-authentication greeting.
bool socksGreetingAccepted(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    bool accepted = false;
    const unsigned char greeting[] = {5, 1, 0};
    unsigned char reply[2] = {};
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        ::write(fd, greeting, sizeof greeting) == ssize_t(sizeof greeting) && ::read(fd, reply, 2) == 2)
        accepted = reply[0] == 5 && reply[1] == 0;
    ::close(fd);
    return accepted;
}

// Headless, nobody answers prompts: the UDP relay consent is declined, and the SOCKS connection
// must still come up (the in-process transport waits for that answer before it connects).
TEST_F(TallowgateAppPeerTest, ASOCKSConnectionToSSHDConnectsWithNobodyAnswering) {
    testsupport::SSHServerFixture server;
    ASSERT_TRUE(server.start());
    const std::uint16_t socksPort = testsupport::freeTCPPort();
    using foundation::Dictionary;
    using foundation::Value;
    Dictionary config = server.loginSettings(socksPort);
    ASSERT_FALSE(config.string("hostKeyFingerPrint").empty());
    Dictionary proxy{{"type", Value(std::int64_t(3))}, {"config", Value(config)}};
    Dictionary container{{"type", Value(std::int64_t(100))}, {"children", Value(Dictionary{{"Proxy", Value(proxy)}})}};
    ASSERT_TRUE(foundation::paths::createDirectories(tempHome().configHome() + "/tallowgate"));
    ASSERT_TRUE(foundation::writePropertyListFile(tempHome().configHome() + "/tallowgate/net.quillmoor.connections.plist",
                                                  Value(Dictionary{{"SOCKS Proxies", Value(container)}})));

    auto &app = start();
    const std::string socket = tempHome().runtimeDir() + "/tallowgate/command.sock";
    ASSERT_TRUE(waitFor([&] { return ::access(socket.c_str(), F_OK) == 0; }));
    EXPECT_EQ(tgcliOutput({"list"}), "Proxy (SOCKS Proxy)");
    EXPECT_EQ(runTgcli({"connect", "Proxy"}), 0);
    EXPECT_TRUE(waitFor([&] { return tgcliOutput({"status", "Proxy"}) == "connected"; }, 30))
        << tgcliOutput({"status", "Proxy"}) << "\n" << log();
    EXPECT_TRUE(socksGreetingAccepted(socksPort));

    EXPECT_EQ(runTgcli({"quit"}), 0);
    ASSERT_TRUE(app.waitUntilExit(30));
    EXPECT_EQ(app.terminationStatus(), 0);
}

}  // namespace

/*
 * Runs the cleanup guardian as a real process, by executing this test program again with a
 * scenario variable that selects what its fakes do, and judges it by exit status, readiness byte
 * and log. runDirect makes the test process the parent, which suits faults found at start-up.
 * runWithOwner puts an owner process in between, waits for readiness, lets the owner exit and then
 * follows the cleanup that this sets off. Two plain tests call the guardian's functions directly.
 */
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ProxyTestPeers.h"
#include "platform/foundation/RunLoop.h"
#include "proxyconfig/QMSProxyCleanupGuardian.h"
#include "proxyconfig/QMSProxyOwnerMonitor.h"
#include "model/QMSSystemLog.h"
#include "support/FileContents.h"
#include "support/SystemLogReceiver.h"
#include "support/TempHome.h"

using namespace proxytest;
using foundation::Dictionary;
using foundation::Value;

namespace {

// Waits for pid with a real-time limit; the exit status, or -1 (time-out or not a normal exit).
int waitExit(pid_t pid, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // An error, such as pid not being a child of this process, ends the wait at once and not
        // at the deadline.
        if (r < 0) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

using testsupport::readFile;

std::string endpointFor(pid_t pid) {
    char buf[64];
    // The owner's pid in hex sits in the middle: 4660 gives o-1234-abcdef12. The guardian compares
    // it with its parent.
    std::snprintf(buf, sizeof(buf), "o-%x-abcdef12", unsigned(pid));
    return buf;
}

class ProxyGuardianPeerTest : public testsupport::TempHomeTest {
protected:
    // Runs the guardian as our child (we are its parent); returns its exit status.
    int runDirect(std::vector<std::string> arguments, const std::string &scenario, bool closeStandardOutput = false,
                  std::string *output = nullptr) {
        int fds[2];
        if (::pipe(fds) != 0) return -2;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv(kGuardianScenarioVariable, scenario.c_str(), 1);
            // Readiness is reported on standard output, so closing it makes that write fail.
            if (closeStandardOutput) ::close(1);
            else ::dup2(fds[1], 1);
            ::close(fds[0]);
            std::string exe = selfExecutable();
            std::vector<char *> argv{const_cast<char *>(exe.c_str()), const_cast<char *>(QMSGuardianArgument)};
            for (auto &a : arguments) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(exe.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        // The pipe is read after the exit, so the output has to fit its buffer; the read is
        // non-blocking, so a write end still open elsewhere cannot hang the test.
        int status = waitExit(pid, 10);
        std::string out;
        char buf[64];
        ssize_t n;
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, size_t(n));
        ::close(fds[0]);
        if (output) *output = out;
        return status;
    }

    struct Chain {
        // Stays -1 if no guardian pid was read or the guardian did not exit normally in time; -3
        // means it never reported readiness.
        int status = -1;
        std::string log;
        double secondsAfterParentExit = 0;
    };

    // An owner process starts the guardian; once it is ready the owner exits. The guardian is
    // then re-parented to us (a child subreaper), so we collect its status.
    Chain runWithOwner(const std::string &scenario, const std::string &which = "own") {
        Chain chain;
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        std::string logPath = tempHome().root() + "/guardian.log";
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return chain;
        pid_t owner = ::fork();
        if (owner == 0) {
            ::setenv(kGuardianScenarioVariable, scenario.c_str(), 1);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            // The close-on-exec flag belongs to err alone; its duplicate on descriptor 2 survives
            // the exec and collects the log.
            int err = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ::dup2(err, 2);
            ::close(in[1]);
            ::close(out[0]);
            std::string exe = selfExecutable();
            ::execl(exe.c_str(), exe.c_str(), kGuardianParentMode, which.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // Read "p<pid>\n" and the readiness byte, in either order.
        std::string text;
        pid_t guardian = -1;
        bool ready = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((guardian < 0 || !ready) && std::chrono::steady_clock::now() < deadline) {
            struct pollfd p {out[0], POLLIN, 0};
            // The short poll lets the loop check its deadline even when nothing arrives.
            if (::poll(&p, 1, 200) <= 0) continue;
            char c;
            if (::read(out[0], &c, 1) != 1) break;
            // R is taken out wherever it falls: p12, R, 3 and a newline still leave p123 in text,
            // and atoi starts after the p.
            if (c == 'R') ready = true;
            else if (c == '\n') guardian = std::atoi(text.c_str() + 1);
            else text += c;
        }
        ::close(in[1]);  // the owner exits now
        // Closing in[1] ended the owner's standard input. Its exit hands the guardian over to this
        // process; before that, waitpid could not collect the guardian.
        waitExit(owner, 10);
        auto exitedAt = std::chrono::steady_clock::now();
        ::close(out[0]);
        if (guardian > 0) {
            // A guardian that was not ready is still waited for, and killed after 10 seconds if
            // need be, so that none is left behind.
            chain.status = ready ? waitExit(guardian, 30) : (waitExit(guardian, 10), -3);
            chain.secondsAfterParentExit =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - exitedAt).count();
        }
        chain.log = readFile(logPath);
        return chain;
    }
};

TEST(ProxyGuardian, NotAGuardianLaunchLeavesTheStatusAlone) {
    int status = 42;
    char program[] = "tallowgate";
    char other[] = "--other";
    char *argv1[] = {program, nullptr};
    char *argv2[] = {program, other, nullptr};
    EXPECT_FALSE(QMSRunProxyCleanupGuardianIfRequested(1, argv1, &status));
    EXPECT_FALSE(QMSRunProxyCleanupGuardianIfRequested(2, argv2, &status));
    EXPECT_EQ(status, 42);
}

TEST(ProxyGuardian, OwnsOnlyOurProtocolsOfTheEndpoint) {
    QMSProviderProtocol p;
    p.kind = QMSProviderProtocol::Kind::Tunnel;
    p.providerBundleIdentifier = QMSGuardianProviderBundleIdentifier;
    p.providerConfiguration = Dictionary{{"ownerEndpoint", Value("o-1-a")}};
    EXPECT_TRUE(QMSGuardianOwnsProtocol(p, "o-1-a"));
    EXPECT_FALSE(QMSGuardianOwnsProtocol(p, "o-1-b"));
    p.kind = QMSProviderProtocol::Kind::Other;
    EXPECT_FALSE(QMSGuardianOwnsProtocol(p, "o-1-a"));
    // The right endpoint alone does not give ownership: a DNS proxy entry of another provider is
    // refused.
    p.kind = QMSProviderProtocol::Kind::DNSProxy;
    p.providerBundleIdentifier = "com.other.proxy";
    EXPECT_FALSE(QMSGuardianOwnsProtocol(p, "o-1-a"));
}

TEST_F(ProxyGuardianPeerTest, UsageFaultsExit64WithoutReadiness) {
    std::string out;
    EXPECT_EQ(runDirect({}, "clean", false, &out), 64);
    EXPECT_EQ(out, "");
    EXPECT_EQ(runDirect({"a", "b"}, "clean"), 64);
    EXPECT_EQ(runDirect({endpointFor(::getpid() + 1)}, "clean"), 64) << "another process's endpoint";
    // Padded to 41 characters, one more than an endpoint may have; the prefix still names the
    // right parent, so length is the fault.
    std::string long41 = endpointFor(::getpid());
    long41 += std::string(41 - long41.size(), 'a');
    EXPECT_EQ(runDirect({long41}, "clean"), 64);
    EXPECT_EQ(runDirect({endpointFor(::getpid()) + "Z"}, "clean"), 64);
}

TEST_F(ProxyGuardianPeerTest, ParentThatIsNotTheApplicationExits77) {
    std::string out;
    // The pid matches here, so the refusal comes from the identity check on the parent, before the
    // readiness byte is written.
    EXPECT_EQ(runDirect({endpointFor(::getpid())}, "unregistered", false, &out), 77);
    EXPECT_EQ(out, "");
}

TEST_F(ProxyGuardianPeerTest, FailedWatchExits71) {
    EXPECT_EQ(runDirect({endpointFor(::getpid())}, "failWatch"), 71);
}

TEST_F(ProxyGuardianPeerTest, UnwritableReadinessExits74) {
    EXPECT_EQ(runDirect({endpointFor(::getpid())}, "clean", true), 74);
}

TEST_F(ProxyGuardianPeerTest, OwnerExitDisablesOwnedPreferencesThenVerifiesAndExits0) {
    // The receiver must exist before the owner starts, since owner and guardian get its path
    // through the inherited environment.
    testsupport::SystemLogReceiver systemLog(tempHome().root() + "/log.sock");
    ::setenv(QMSSystemLogSocketVariable, systemLog.path().c_str(), 1);
    Chain chain = runWithOwner("clean");
    ::unsetenv(QMSSystemLogSocketVariable);
    EXPECT_EQ(chain.status, 0) << chain.log;
    EXPECT_NE(chain.log.find("event=owner_exited action=disable_owned_network_preferences"), std::string::npos);
    EXPECT_NE(chain.log.find("fake: saved dns enabled=0"), std::string::npos) << chain.log;
    EXPECT_NE(chain.log.find("fake: saved tunnel enabled=0"), std::string::npos);
    EXPECT_NE(chain.log.find("fake: stopped idle"), std::string::npos) << "owned tunnels are stopped even when disabled";
    EXPECT_EQ(chain.log.find("foreign"), std::string::npos) << "another endpoint's preferences are untouched";
    // The idle tunnel is already disabled, so it is stopped but not saved again.
    EXPECT_EQ(chain.log.find("saved idle"), std::string::npos);
    EXPECT_NE(chain.log.find("event=cleanup_complete result=disabled_or_superseded"), std::string::npos);
    // The bound sits a little under one second to allow for measuring after the owner was reaped.
    EXPECT_GE(chain.secondsAfterParentExit, 0.9) << "a verifying pass follows one second after the change";
    // The same lines went to the system log under the guardian's own tag.
    for (const char *event : {"event=owner_exited action=disable_owned_network_preferences",
                              "event=cleanup_complete result=disabled_or_superseded"}) {
        auto lines = systemLog.containing(event);
        ASSERT_EQ(lines.size(), 1u) << event;
        // Syslog priority is facility times 8 plus severity: daemon 3 and info 6 give 30.
        EXPECT_EQ(lines[0].substr(0, 4), "<30>") << lines[0];
        EXPECT_NE(lines[0].find(" tallowgate-network-guardian["), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("]: INFO [main] "), std::string::npos) << lines[0];
    }
}

TEST_F(ProxyGuardianPeerTest, ParentGoneBeforeTheWatchStillCleansUpAndExits0) {
    // An owner found gone while the watch is being set counts as an exit, unlike a watch that
    // fails, which ends with 71.
    Chain chain = runWithOwner("parentGone");
    EXPECT_EQ(chain.status, 0) << chain.log;
    EXPECT_NE(chain.log.find("event=owner_exited action=disable_owned_network_preferences"), std::string::npos)
        << chain.log;
    EXPECT_NE(chain.log.find("fake: saved tunnel enabled=0"), std::string::npos) << chain.log;
    EXPECT_NE(chain.log.find("event=cleanup_complete"), std::string::npos) << chain.log;
}

TEST_F(ProxyGuardianPeerTest, PersistentSaveFailureExits1AfterFivePasses) {
    Chain chain = runWithOwner("saveFails");
    EXPECT_EQ(chain.status, 1) << chain.log;
    size_t failures = 0;
    // Moving pos one past each match finds the next one; the search stops at npos.
    for (size_t pos = 0; (pos = chain.log.find("phase=disable_dns", pos)) != std::string::npos; ++pos) ++failures;
    EXPECT_EQ(failures, 5u);
    EXPECT_NE(chain.log.find("error_domain=NEConfigurationErrorDomain error_code=5"), std::string::npos);
    EXPECT_LT(chain.secondsAfterParentExit, 8.0);
}

// The guardian's clock is a manual one that its fake preferences move (ProxyTestPeers.cpp): the
// limit has not fired at 19.5 s and has at 20.5 s.
TEST_F(ProxyGuardianPeerTest, HangingLoadIsCappedAtTwentySeconds) {
    Chain chain = runWithOwner("loadHangs");
    // Status 1 is shared with the failed saves, so the log line tells the time-out apart.
    EXPECT_EQ(chain.status, 1) << chain.log;
    EXPECT_NE(chain.log.find("fake: limit pending at 19.5 s"), std::string::npos) << chain.log;
    EXPECT_NE(chain.log.find("event=cleanup_timeout"), std::string::npos);
}

}  // namespace

/*
 * Gives the test executable its second lives: run with a known mode as first argument, it acts as
 * a store reader, a name reader, an owner server, a cleanup guardian or the parent of one.
 * runPeerModeIfRequested picks the role and returns its exit status, or nothing when the arguments
 * name no role. Peers report through standard output, while the fake preferences write to standard
 * error, so a test can follow both. For the guardian, the clock, hooks and fake preferences must
 * be in place before the real guardian code is entered, because that call runs the whole scenario.
 */
#include "ProxyTestPeers.h"

#include <climits>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <cstdio>

#include "platform/foundation/Clock.h"
#include "platform/security/PeerIdentity.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyconfig/QMSProxyCleanupGuardian.h"
#include "proxyconfig/QMSProxyOwnerMonitor.h"
#include "proxyconfig/QMSProxyRuleEngine.h"
#include <cstring>
#include <thread>
#include <unistd.h>

namespace proxytest {

namespace {

int runStoreReader() {
    auto d = QMSProxyConfiguration::load();
    // Status 2 stands for a missing document or one without rules. It also guards the call to
    // back() below, which needs at least one rule.
    if (!d || !d->array("rules") || d->array("rules")->empty()) return 2;
    const auto &rules = *d->array("rules");
    std::printf("rules=%zu last=%s\n", rules.size(), rules.back().asDictionary()->string("id").c_str());
    std::printf("autoConnect=%s\n", QMSProxyConfiguration::autoConnectRequestTimeForProxyID("p2") > 0 ? "yes" : "no");
    return 0;
}

int runComputerNameReader(const std::string &name) {
    std::printf("matches=%s\n", QMSComputerNameMatches(name) ? "yes" : "no");
    return 0;
}

// Serves as the owner until killed; the client (the test) is this same executable.
int runOwnerServer(const std::string &directory) {
    security::CodeRequirement::registerExecutable(security::kTransparentProxyIdentifier, selfExecutable());
    auto server = QMSProxyOwnerServer::make(directory);
    if (!server->start()) return 3;
    std::printf("%s\n", server->endpoint().c_str());
    // Standard output to a pipe is buffered in blocks and this process never exits by itself, so
    // without the flush the endpoint would not arrive.
    std::fflush(stdout);
    while (true) ::pause();
}

// Proxy preferences of the guardian's tests: an owned DNS proxy, an owned and enabled tunnel, an
// owned but disabled tunnel, and an enabled tunnel of another endpoint. Every change is written
// to standard error so the test can see it.
class FakeManager : public QMSNetworkPreferenceManager {
public:
    FakeManager(std::string name, QMSProviderProtocol protocol, bool enabled, bool saveFails)
        : name_(std::move(name)), protocol_(std::move(protocol)), enabled_(enabled), saveFails_(saveFails) {}
    bool isEnabled() const override { return enabled_; }
    // Changes only the object in memory; a test sees the new value once saveToPreferences prints
    // it.
    void setEnabled(bool enabled) override { enabled_ = enabled; }
    QMSProviderProtocol protocol() const override { return protocol_; }
    void saveToPreferences(SaveCompletion completion) override {
        if (saveFails_) {
            std::fprintf(stderr, "fake: save %s failed\n", name_.c_str());
            enabled_ = true;  // the failed save leaves the stored preference enabled
            // The completion runs inside the call, on the caller's thread, here and on success.
            return completion(foundation::Error("NEConfigurationErrorDomain", 5));
        }
        std::fprintf(stderr, "fake: saved %s enabled=%d\n", name_.c_str(), enabled_ ? 1 : 0);
        completion(std::nullopt);
    }
    void stopTunnel() override { std::fprintf(stderr, "fake: stopped %s\n", name_.c_str()); }

private:
    std::string name_;
    QMSProviderProtocol protocol_;
    bool enabled_;
    bool saveFails_;
};

// The clock of a guardian whose scenario moves time itself.
std::shared_ptr<foundation::Clock> &manualClock() {
    // Stays null except in the scenario that needs it, and a null clock is what keeps the real one
    // in use.
    static std::shared_ptr<foundation::Clock> clock;
    return clock;
}

class FakePreferences : public QMSNetworkPreferences {
public:
    FakePreferences(const std::string &endpoint, const std::string &scenario) : scenario_(scenario) {
        bool fails = scenario == "saveFails";
        auto protocol = [](QMSProviderProtocol::Kind kind, const std::string &owner) {
            QMSProviderProtocol p;
            p.kind = kind;
            p.providerBundleIdentifier = QMSGuardianProviderBundleIdentifier;
            p.providerConfiguration.set(QMSOwnerEndpointKey, foundation::Value(owner));
            return p;
        };
        dns_ = std::make_shared<FakeManager>("dns", protocol(QMSProviderProtocol::Kind::DNSProxy, endpoint), true, fails);
        // The four managers differ in one respect each, so the output shows whether the guardian
        // picks by owner and by enabled state: "foreign" has another owner's endpoint and "idle"
        // is already disabled.
        tunnels_ = {
            std::make_shared<FakeManager>("tunnel", protocol(QMSProviderProtocol::Kind::Tunnel, endpoint), true, fails),
            std::make_shared<FakeManager>("idle", protocol(QMSProviderProtocol::Kind::Tunnel, endpoint), false, fails),
            std::make_shared<FakeManager>("foreign", protocol(QMSProviderProtocol::Kind::Tunnel, "o-1-00000000"), true,
                                          fails),
        };
    }
    void loadDNSProxyManager(DNSProxyCompletion completion) override {
        if (scenario_ == "loadHangs") return hang();
        completion(dns_, std::nullopt);
    }
    void loadAllTransparentProxyManagers(TransparentProxiesCompletion completion) override { completion(tunnels_, {}); }

private:
    // The load never completes. The guardian runs on a manual clock (runGuardian): once the
    // guardian has set its time limit (one more timer pending), the clock moves to just short of
    // twenty seconds, where the limit must still be pending, then past them.
    void hang() {
        auto clock = std::dynamic_pointer_cast<foundation::ManualClock>(manualClock());
        if (!clock) return;
        // Counted before the thread starts, as the baseline against which the guardian's own timer
        // shows up as one more.
        const size_t before = clock->pendingTimers();
        std::thread([clock, before] {
            // Waits in real time, at most 2000 times 5 ms, or 10 seconds, since the manual clock
            // does not move by itself.
            for (int i = 0; i < 2000 && clock->pendingTimers() <= before; ++i) ::usleep(5000);
            clock->advance(19.5);
            std::fprintf(stderr, "fake: %s at 19.5 s\n", clock->pendingTimers() > before ? "limit pending" : "limit gone");
            // Brings the total to 20.5 seconds, past the limit.
            clock->advance(1.0);
        }).detach();
    }

    std::string scenario_;
    QMSNetworkPreferenceManagerRef dns_;
    std::vector<QMSNetworkPreferenceManagerRef> tunnels_;
};

int runGuardian(int argc, char **argv) {
    const char *variable = std::getenv(kGuardianScenarioVariable);
    std::string scenario = variable ? variable : "clean";
    // Leaving the registration out is the whole scenario: this executable is then not known under
    // the application's identifier.
    if (scenario != "unregistered")
        security::CodeRequirement::registerExecutable(security::kApplicationIdentifier, selfExecutable());
    if (scenario == "failWatch") QMSSetGuardianWatchFailureForTesting(true);
    if (scenario == "loadHangs") manualClock() = std::make_shared<foundation::ManualClock>(foundation::uptime(), foundation::wallTime());
    // Installed before the guardian runs, so that the timers it sets are on this clock.
    if (manualClock()) foundation::Clock::install(manualClock());
    if (scenario == "parentGone") {
        // The parent ends after it was checked and before the watch exists.
        QMSSetGuardianBeforeWatchHookForTesting([] {
            const pid_t parent = ::getppid();
            ::kill(parent, SIGKILL);
            // The kill takes effect asynchronously. The parent ID changes once this process has
            // been handed to a new parent, so that is polled for up to 500 times 10 ms, or 5
            // seconds.
            for (int i = 0; i < 500 && ::getppid() == parent; ++i) ::usleep(10000);
        });
    }
    QMSNetworkPreferences::setShared(std::make_shared<FakePreferences>(argc == 3 ? argv[2] : "", scenario));
    int status = -1;
    // 99 tells the test that the arguments were not taken as a guardian request, as opposed to a
    // status the guardian itself returned.
    if (!QMSRunProxyCleanupGuardianIfRequested(argc, argv, &status)) return 99;
    return status;
}

int runGuardianParent(const std::string &which) {
    pid_t self = ::getpid();
    char endpoint[64];
    // The middle part is a process ID in hexadecimal. For process 4242, "own" gives
    // o-1092-abcdef12 and any other word gives o-1093-abcdef12, an endpoint that does not name
    // this parent.
    std::snprintf(endpoint, sizeof(endpoint), "o-%x-abcdef12", unsigned(which == "own" ? self : self + 1));
    pid_t guardian = ::fork();
    if (guardian == 0) {
        ::close(0);
        std::string exe = selfExecutable();
        ::execl(exe.c_str(), exe.c_str(), QMSGuardianArgument, endpoint, nullptr);
        ::_exit(127);
    }
    // The test needs the guardian's process ID, as the guardian is its grandchild and cannot be
    // waited for directly.
    std::printf("p%d\n", int(guardian));
    std::fflush(stdout);
    // Blocks until standard input reaches its end, so the test decides when this parent exits by
    // closing its side of the pipe.
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}

}  // namespace

std::optional<int> runPeerModeIfRequested(int argc, char **argv) {
    // Nothing means that no peer role was asked for, which leaves the caller free to go on with
    // its normal run.
    if (argc < 2) return std::nullopt;
    std::string mode = argv[1];
    if (mode == kStoreReaderMode) return runStoreReader();
    if (mode == kComputerNameReaderMode && argc == 3) return runComputerNameReader(argv[2]);
    if (mode == kOwnerServerMode && argc == 3) return runOwnerServer(argv[2]);
    if (mode == QMSGuardianArgument) return runGuardian(argc, argv);
    if (mode == kGuardianParentMode && argc == 3) return runGuardianParent(argv[2]);
    return std::nullopt;
}

}  // namespace proxytest

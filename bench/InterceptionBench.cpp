// Interception: a TCP stream that the table diverts to the provider and that a PROXY rule sends
// through a SOCKS5 server (microsocks), against the same stream through that SOCKS5 server used
// directly (target: at least 0.9 of it); and the connect latency that interception adds to a
// flow that a DIRECT rule lets through (connect and a one-byte echo, median; target: under
// 0.2 ms more than without interception).
//
// It runs as root in a private network namespace of its own (it starts itself again under
// `unshare -n`): a veth pair leads to a second namespace that stands for the Internet
// (198.18.0.2), where the target server (this program with --serve) and microsocks run. The
// provider runs under the in-process host; the interception listeners, the look-up of each
// flow's program and the table are the extension's. Without root or nf_tables it says so and does nothing.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "extension/QMSTransparentProxyProvider.h"
#include "model/QMSLog.h"
#include "NamespaceBenchSupport.h"
#include "platform/foundation/Process.h"
#include "platform/netext/FlowOwner.h"
#include "platform/netext/InProcessHost.h"
#include "platform/netext/Interception.h"
#include "platform/netext/Interceptor.h"
#include "platform/security/PeerIdentity.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyconfig/QMSProxyOwnerMonitor.h"
#include "ProviderBenchSupport.h"
#include "support/HelperProcess.h"
#include "support/LoopbackSocket.h"
#include "support/TempHome.h"

namespace {

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;
using testsupport::selfExecutable;

// Set in the environment before the program runs itself again under unshare. main() takes its
// presence to mean that it is already in the private namespace, so the restart happens once and
// does not loop.
constexpr const char *kInside = "TALLOWGATE_INTERCEPTION_BENCH_NETNS";
constexpr const char *kInternet = "198.18.0.2";
constexpr std::uint16_t kStreamPort = 9000;    // diverted, PROXY
constexpr std::uint16_t kEchoPort = 9001;      // diverted, DIRECT
constexpr std::uint16_t kPlainEchoPort = 9002; // never diverted
constexpr std::uint16_t kSOCKSPort = 1080;     // never diverted
// Server and client are the same program, so both sides share this count: serve() sends exactly
// this many bytes and readStream() rejects a total that differs. The label of the stream benchmark
// spells out 512 MiB as text and has to follow a change here.
constexpr std::uint64_t kStreamBytes = 512ull << 20;
constexpr size_t kChunk = 256 * 1024;

sockaddr_in internet(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, kInternet, &a.sin_addr);
    return a;
}

int connectTo(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = internet(port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// --serve: on kStreamPort sends kStreamBytes to every connection; on the echo ports answers
// every byte.
int serve() {
    ::signal(SIGPIPE, SIG_IGN);
    // Binds to the Internet address itself, which exists only in the second namespace, so this
    // works only once the veth pair has its addresses. A port that cannot be bound ends the whole
    // server process; the client notices because its probes in makeInternet() never succeed.
    auto listenOn = [](std::uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = internet(port);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 256) != 0) std::exit(1);
        return fd;
    };
    std::vector<std::thread> loops;
    // The listeners are opened one after another in this order, the plain echo port last.
    // makeInternet() relies on that: once kPlainEchoPort accepts, the two ports before it are
    // listening too.
    for (std::uint16_t port : {kStreamPort, kEchoPort, kPlainEchoPort}) {
        int listener = listenOn(port);
        loops.emplace_back([listener, port] {
            for (;;) {
                int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                // One detached thread per connection, holding the descriptor by value, so a long
                // stream does not keep the accept loop from taking the next connection.
                std::thread([c, port] {
                    if (port == kStreamPort) {
                        std::vector<char> buf(kChunk, 'd');
                        // Counts down in chunks of at most 256 KiB, so 512 MiB takes 2048 rounds.
                        // A client that leaves early makes the send fail, which ends only this
                        // connection.
                        for (std::uint64_t left = kStreamBytes; left > 0;) {
                            size_t k = size_t(std::min<std::uint64_t>(left, buf.size()));
                            if (!testsupport::sendAllBytes(c, buf.data(), k)) break;
                            left -= k;
                        }
                    } else {
                        char b;
                        // Ends when the client closes (recv gives 0) or on an error in either
                        // direction; the short-circuit means nothing is sent back unless a byte
                        // was read.
                        while (::recv(c, &b, 1, 0) == 1 && ::send(c, &b, 1, MSG_NOSIGNAL) == 1) {}
                    }
                    ::close(c);
                }).detach();
            }
        });
    }
    std::printf("serving\n");
    std::fflush(stdout);
    // The accept loops do not return, so this holds the process open until Setup::finish() kills
    // it.
    for (auto &t : loops) t.join();
    return 0;
}

// Builds the test bed in order of dependence: the second namespace and its servers, the owner, the
// provider under its host, the interceptor, and last the table that diverts traffic. The
// constructor stops at the first step that fails, leaving ok false and the reason in error; what
// was made by then stays in the members for finish() to take down.
struct Setup {
    Setup() {
        providerbench::prepareProcess();
        if (!makeInternet()) return;

        std::string group = *QMSProxyConfiguration::groupContainerPath();
        std::filesystem::create_directories(group);
        owner = QMSProxyOwnerServer::make(group);
        if (!owner->start()) { fail("owner server"); return; }
        Dictionary settings = QMSProxyConfiguration::emptyConfiguration();
        // The id "s" is what the PROXY rule below refers to by proxyID; the two must stay the
        // same.
        settings.set("proxies", Array{Value(Dictionary{{"id", "s"}, {"name", "S"}, {"host", kInternet},
                                                       {"port", int(kSOCKSPort)}, {"type", "SOCKS5"}})});
        // The two rules differ only in action and port, so the port a benchmark connects to picks
        // the path: 9000 goes through the proxy, 9001 is let through.
        auto rule = [](const char *id, const char *action, std::uint16_t port) {
            Dictionary r{{"id", id}, {"name", id}, {"enabled", true}, {"action", action}, {"applications", Array{}},
                         {"targetHosts", Array{Value(kInternet)}}, {"targetPorts", Array{Value(std::to_string(port))}}};
            if (std::string(action) == "PROXY") r.set("proxyID", "s");
            return r;
        };
        settings.set("rules", Array{Value(rule("p", "PROXY", kStreamPort)), Value(rule("d", "DIRECT", kEchoPort))});
        // The settings are added under their own key to the dictionary the owner supplies, so the
        // provider receives both in one configuration.
        Dictionary configuration = owner->ownerConfiguration();
        configuration.set("configuration", settings);
        provider = QMSTransparentProxyProvider::make();
        netext::TunnelProviderProtocol protocol;
        protocol.providerConfiguration = configuration;
        host = netext::InProcessHost::make(provider, protocol);
        if (auto error = host->start(Dictionary{{"preferProtocolConfiguration", true}}, 10))
            { fail("provider start: " + error->localizedDescription()); return; }

        // A local copy of the shared pointer, which the callbacks capture by value: they keep the
        // provider alive themselves and do not depend on this Setup.
        auto p = provider;
        auto started = netext::Interceptor::start(
            [p](bool udp, const netext::Endpoint &remote, int fd, const netext::FlowMetadata &metadata) {
                // As the extension offers: the flow is made before the provider's queue is taken.
                auto udpFlow = udp ? netext::AppProxyUDPFlow::make(fd, metadata) : nullptr;
                // Exactly one of the two flows is made, according to udp; take() below moves that
                // one into the provider.
                auto tcpFlow = udp ? nullptr : netext::AppProxyTCPFlow::make(fd, remote, metadata);
                bool accepted = false;
                // Captures locals by reference, so it has to have finished before the callback
                // returns. Both ways of running it below meet that: a direct call, or a
                // synchronous one on the provider's queue.
                auto take = [&] { accepted = udp ? p->handleNewUDPFlow(std::move(udpFlow), remote) : p->handleNewFlow(std::move(tcpFlow)); };
                if (p->takesNewFlowsOnAnyThread()) take();
                else p->queue().sync(take);
                return accepted;
            },
            // As the extension does: the owner is looked up per flow.
            [](const netext::FlowSocket &socket) { return netext::flowOwnerMetadata(socket); },
            netext::Interceptor::DirectFlows{
                [p](const netext::Endpoint &remote) { return p->isTCPFlowDirectForEveryApplication(remote); },
                [p](const netext::Endpoint &remote, const netext::FlowMetadata &metadata) { return p->handleDirectTCPFlow(remote, metadata); }});
        if (!started) { fail(started.error().localizedDescription()); return; }
        interceptor = *started;
        // The plan comes from the running interceptor, so it can be asked for only after a
        // successful start; the claimed traffic and the user are filled in here.
        netext::interception::Plan plan = interceptor->plan();
        netext::TransparentProxyNetworkSettings claimed;
        // These rules name a protocol and no remote network; the exclusions below then take the
        // baseline ports back out.
        for (auto protocolKind : {netext::NetworkRuleProtocol::TCP, netext::NetworkRuleProtocol::UDP}) {
            netext::NetworkRule r;
            r.protocol = protocolKind;
            claimed.includedNetworkRules.push_back(r);
        }
        // The SOCKS server and the plain echo port are the baselines: never diverted.
        for (std::uint16_t port : {kSOCKSPort, kPlainEchoPort}) {
            // Without the exclusion of kSOCKSPort, viaSOCKS() would be intercepted as well and the
            // ratio would compare two diverted streams. The same holds for the plain echo port and
            // the added latency.
            netext::NetworkRule r;
            r.protocol = netext::NetworkRuleProtocol::TCP;
            r.remoteNetwork = netext::Endpoint::host(kInternet, std::to_string(port));
            claimed.excludedNetworkRules.push_back(r);
        }
        plan.transparent = claimed;
        plan.user = ::getuid();
        // Installed last, when the provider and the interceptor are already running to take what
        // the table diverts. Only after this does ok become true.
        if (auto installed = netext::interception::install(plan); !installed) { fail(installed.error().localizedDescription()); return; }
        ok = true;
    }

    bool makeInternet() {
        std::string nsenter = nsbench::which("nsenter"), microsocks = nsbench::which("microsocks");
        // fail() returns nothing, so the comma operator records the reason and still yields false
        // as the result.
        if (microsocks.empty()) return fail("microsocks (Debian package microsocks) is missing"), false;
        std::string why;
        holder = nsbench::makeInternet("tgb", kInternet, why);
        if (!holder) return fail(why), false;
        std::string pid = std::to_string(holder->pid());
        // Enters only the network namespace of the holder (-n), so the paths of this executable
        // and of microsocks remain valid there.
        server = nsbench::startQuiet(nsenter, {"-t", pid, "-n", selfExecutable(), "--serve"});
        socks = nsbench::startQuiet(nsenter, {"-t", pid, "-n", microsocks, "-i", kInternet, "-p", std::to_string(kSOCKSPort)});
        // Polls for about 5 s (250 rounds of 20 ms, plus the time the connects take) because the
        // servers' output is thrown away and cannot announce readiness. Both must answer in the
        // same round; the probe connections are closed again either way.
        for (int i = 0; i < 250; ++i) {
            int a = connectTo(kPlainEchoPort), b = connectTo(kSOCKSPort);
            if (a >= 0) ::close(a);
            if (b >= 0) ::close(b);
            if (a >= 0 && b >= 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return fail("the servers over there did not start"), false;
    }

    // Takes things down in the reverse sense of the constructor: the table goes first, so that new
    // connections are no longer diverted to an interceptor that is stopping. The holder of the
    // namespace is ended after the two servers inside it, and the temp home goes last. Each member
    // is tested, so this also works after a setup that stopped halfway.
    void finish() {
        (void)netext::interception::remove();
        if (interceptor) interceptor->stop();
        if (host) host->stop();
        if (owner) owner->stop();
        for (auto *p : {&socks, &server, &holder})
            if (*p) {
                (*p)->kill();
                (*p)->waitUntilExit(5);
                p->reset();
            }
        home.reset();
    }
    void fail(const std::string &why) { error = why; }

    // A stream to the target through microsocks, asked for by hand.
    static int viaSOCKS() {
        int fd = connectTo(kSOCKSPort);
        if (fd < 0) return -1;
        std::uint8_t greeting[] = {5, 1, 0}, reply[10];
        sockaddr_in target = internet(kStreamPort);
        std::uint8_t request[10] = {5, 1, 0, 1};
        std::memcpy(request + 4, &target.sin_addr, 4);
        std::memcpy(request + 8, &target.sin_port, 2);
        // Each reply is read at its exact length, with MSG_WAITALL against short reads. The target
        // starts sending as soon as it is connected, so bytes after the tenth belong to the
        // stream; reading more here would make readStream() count too few.
        if (!testsupport::sendAllBytes(fd, reinterpret_cast<char *>(greeting), 3) || ::recv(fd, reply, 2, MSG_WAITALL) != 2 ||
            !testsupport::sendAllBytes(fd, reinterpret_cast<char *>(request), 10) || ::recv(fd, reply, 10, MSG_WAITALL) != 10 || reply[1] != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Declared first and filled by its initialiser, so the temp home exists before the
    // constructor's body asks for the group folder. It is optional so that finish() can remove it
    // while the Setup object lives on.
    std::optional<testsupport::TempHome> home{std::in_place};
    std::unique_ptr<foundation::Process> holder, server, socks;
    std::shared_ptr<QMSProxyOwnerServer> owner;
    std::shared_ptr<QMSTransparentProxyProvider> provider;
    std::shared_ptr<netext::InProcessHost> host;
    std::shared_ptr<netext::Interceptor> interceptor;
    bool ok = false;
    std::string error;
};

// Lets main() see whether a Setup was ever made without making one. The object is built on the
// first call of setup() and never deleted, so finish() has to be called explicitly.
Setup *gSetup = nullptr;
Setup &setup() {
    static Setup *s = gSetup = new Setup();
    return *s;
}

// Seconds to read the whole stream from fd (closed after); negative on a short stream.
double readStream(int fd) {
    // Passes a failed connect on as a failure, so callers can hand over the result of connectTo()
    // or viaSOCKS() unchecked.
    if (fd < 0) return -1;
    // The clock starts with the connection already open: connect and SOCKS handshake are left out,
    // and only the transfer is compared.
    auto start = std::chrono::steady_clock::now();
    std::vector<char> buf(kChunk);
    std::uint64_t total = 0;
    for (ssize_t r; (r = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) total += std::uint64_t(r);
    ::close(fd);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // recv ends the loop on an error as well as at the end of the stream; comparing the total
    // keeps a broken transfer from passing as a fast one.
    return total == kStreamBytes ? s : -1;
}

void BM_InterceptedProxyStreamAgainstSOCKSAlone(benchmark::State &state) {
    if (!setup().ok) return state.SkipWithError(setup().error.c_str());
    double intercepted = 0, alone = 0;
    for (auto _ : state) {
        // The two transfers run one after the other, so they do not compete for the machine, and
        // both are repeated in each iteration.
        double a = readStream(Setup::viaSOCKS());
        double b = readStream(connectTo(kStreamPort));
        if (a < 0 || b < 0) return state.SkipWithError("a transfer failed");
        alone += a;
        intercepted += b;
        // Only the intercepted transfer counts as the iteration's time, which is why the benchmark
        // uses manual time; the baseline shows up in the counters alone.
        state.SetIterationTime(b);
    }
    const double mib = double(kStreamBytes) / (1 << 20) * double(state.iterations());
    state.counters["intercepted_MiB_s"] = mib / intercepted;
    state.counters["socks_alone_MiB_s"] = mib / alone;
    // Both sides move the same bytes, so the ratio of throughputs is the inverse ratio of times:
    // 1.8 s alone against 2.0 s intercepted gives 0.9.
    state.counters["ratio"] = alone / intercepted;
    state.SetLabel("download of 512 MiB, PROXY rule; target ratio >= 0.9");
}
BENCHMARK(BM_InterceptedProxyStreamAgainstSOCKSAlone)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Microseconds from connect() to the echo of one byte.
double connectAndEcho(std::uint16_t port) {
    // Unlike in readStream(), the clock starts before the connect, since setting up the flow is
    // the cost to be measured. The echoed byte shows that the path works to the far end and not
    // just to a local listener.
    auto start = std::chrono::steady_clock::now();
    int fd = connectTo(port);
    if (fd < 0) return -1;
    char b = 'x';
    bool ok = ::send(fd, &b, 1, MSG_NOSIGNAL) == 1 && ::recv(fd, &b, 1, 0) == 1;
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    return ok ? us : -1;
}

// Takes a copy, so sorting leaves the caller's samples in their order. With an even count it gives
// the upper of the two middle values: index 200 of 400. No samples give 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_DirectConnectLatencyAdded(benchmark::State &state) {
    if (!setup().ok) return state.SkipWithError(setup().error.c_str());
    std::vector<double> intercepted, plain;
    for (auto _ : state) {
        // Plain and intercepted connections alternate, so a change in the machine's load during
        // the run affects both sets alike.
        double p = connectAndEcho(kPlainEchoPort);
        double i = connectAndEcho(kEchoPort);
        if (p < 0 || i < 0) return state.SkipWithError("a connection failed");
        plain.push_back(p);
        intercepted.push_back(i);
        // The samples are in microseconds, while the library expects seconds.
        state.SetIterationTime(i / 1e6);
    }
    state.counters["intercepted_median_us"] = median(intercepted);
    state.counters["plain_median_us"] = median(plain);
    // The difference of the two medians, not the median of the paired differences: 250 us against
    // 100 us reports 150 us added.
    state.counters["added_median_us"] = median(intercepted) - median(plain);
    state.SetLabel("connect + 1-byte echo, DIRECT rule; target added median < 200 us");
}
BENCHMARK(BM_DirectConnectLatencyAdded)->Iterations(400)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    // Tested before the marker and the check for root, because makeInternet() starts this program
    // with --serve only to be the target server; it must not go on to the benchmarks.
    if (argc > 1 && std::string(argv[1]) == "--serve") return serve();
    if (!std::getenv(kInside)) {
        if (::geteuid() != 0 || nsbench::which("nft").empty()) {
            std::printf("interception_bench: skipped: needs root and nft (Debian package nftables) for a private network namespace\n");
            return 0;
        }
        // Returns only if the restart failed; otherwise the process has been replaced and main()
        // begins anew with the marker set.
        return nsbench::runAgainInANetworkNamespace(argc, argv, kInside, "interception_bench");
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Null when no benchmark called setup(), for instance when a filter selected none; then there
    // is nothing to take down.
    if (gSetup) gSetup->finish();
    return 0;
}

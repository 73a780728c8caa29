// Intercepted DNS lookups: 10,000 lookups, each from a port of its own as resolvers ask, as fast
// as the machine allows (a window of lookups in flight), that the table diverts to the DNS proxy
// provider, against the same lookups sent to dnsmasq directly and to the peer a user would
// otherwise run in front of it: a forwarding dnsmasq without a cache, which passes each lookup on
// to the server the intercepted lookups reach. All must be answered. Besides the rates (targets:
// intercepted at least 0.8 of direct and 0.9 of the forwarder) it reports the extension's peak
// threads and descriptors above idle (targets: at most 20 and under 200), its resident size once
// the lookups have ended, above idle (target: within 10 MB), and the processor time it spent per
// intercepted lookup (no target: a figure that a busy machine disturbs far less than the rates).
//
// It runs as root in a private network namespace of its own (it starts itself again under
// `unshare -n`): a veth pair leads to a second namespace that stands for the Internet
// (198.18.0.2), where dnsmasq answers on port 53 (diverted) and on port 5300 (never diverted,
// the direct baseline), and the forwarder listens on port 5301 (never diverted) and asks the
// server on port 53 from over there. The provider runs under the in-process host, so this process stands for
// the extension; the lookups come from a child process (this program with --lookups), whose own
// sockets are not counted. Without root, nft, dnsmasq it says so and does nothing.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "extension/QMSDNSProxyProvider.h"
#include "extension/QMSProxyActiveState.h"
#include "NamespaceBenchSupport.h"
#include "platform/foundation/Process.h"
#include "platform/netext/FlowOwner.h"
#include "platform/netext/InProcessHost.h"
#include "platform/netext/Interception.h"
#include "platform/netext/Interceptor.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyconfig/QMSProxyOwnerMonitor.h"
#include "ProviderBenchSupport.h"
#include "support/DNSTestMessages.h"
#include "support/HelperProcess.h"
#include "support/TempHome.h"

namespace {

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;
using testsupport::selfExecutable;

constexpr const char *kInside = "TALLOWGATE_DNS_INTERCEPTION_BENCH_NETNS";
constexpr const char *kInternet = "198.18.0.2";
constexpr std::uint16_t kDivertedPort = 53;
constexpr std::uint16_t kDirectPort = 5300;
constexpr std::uint16_t kForwarderPort = 5301;
constexpr int kLookups = 10000;
constexpr int kWindow = 32;

// --lookups <port>: kLookups lookups of kWindow at a time, each from a new socket, to the
// Internet's port; prints "<answered> <seconds>".
int lookups(std::uint16_t port) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    ::inet_pton(AF_INET, kInternet, &server.sin_addr);
    struct Slot {
        int fd = -1;
        std::uint16_t id = 0;
        foundation::Data query;
        std::chrono::steady_clock::time_point sent;
    };
    std::vector<Slot> slots(kWindow);
    std::vector<pollfd> polls(kWindow);
    int started = 0, answered = 0, failed = 0;
    auto begin = [&](Slot &slot) {
        if (started >= kLookups) return;
        slot.id = std::uint16_t(++started);
        slot.query = testsupport::dnsQuery(slot.id, "lookup.bench.test", testsupport::kDNSTypeA);
        slot.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        slot.sent = std::chrono::steady_clock::now();
        ::sendto(slot.fd, slot.query.data(), slot.query.size(), 0, reinterpret_cast<sockaddr *>(&server), sizeof server);
    };
    const auto start = std::chrono::steady_clock::now();
    for (auto &slot : slots) begin(slot);
    while (answered + failed < kLookups) {
        for (int i = 0; i < kWindow; ++i) polls[size_t(i)] = {slots[size_t(i)].fd, POLLIN, 0};
        if (::poll(polls.data(), polls.size(), 200) < 0) continue;
        const auto now = std::chrono::steady_clock::now();
        for (int i = 0; i < kWindow; ++i) {
            Slot &slot = slots[size_t(i)];
            if (slot.fd < 0) continue;
            bool done = false;
            if (polls[size_t(i)].revents & POLLIN) {
                std::uint8_t answer[1500];
                ssize_t n = ::recv(slot.fd, answer, sizeof answer, 0);
                if (n > 12 && answer[0] == (slot.id >> 8) && answer[1] == (slot.id & 0xff)) {
                    ++answered;
                    done = true;
                }
            } else if (now - slot.sent > std::chrono::seconds(2)) {
                ++failed;  // a resolver would ask again; here it counts as unanswered
                done = true;
            }
            if (done) {
                ::close(slot.fd);
                slot.fd = -1;
                begin(slot);
            }
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%d %.6f\n", answered, seconds);
    return 0;
}

size_t entriesOf(const char *folder) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) ++n;
    return n;
}

// The processor time this process (the extension's part: the lookups run in a child) or, with
// RUSAGE_THREAD, the calling thread has used.
double cpuSeconds(int who = RUSAGE_SELF) {
    rusage usage{};
    ::getrusage(who, &usage);
    auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double residentMB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0;
}

struct Setup {
    Setup() {
        providerbench::prepareProcess();
        if (!makeInternet()) return;
        std::string group = *QMSProxyConfiguration::groupContainerPath();
        std::filesystem::create_directories(group);
        owner = QMSProxyOwnerServer::make(group);
        if (!owner->start()) { fail("owner server"); return; }
        // A rule that sends another program's lookups through a proxy makes the DNS provider
        // needed; the bench's lookups go directly, to the server they were sent to.
        Dictionary settings = QMSProxyConfiguration::emptyConfiguration();
        settings.set("proxies", Array{Value(Dictionary{{"id", "socks"}, {"name", "SOCKS"}, {"host", "127.0.0.1"},
                                                       {"port", 1}, {"type", "SOCKS5"}})});
        settings.set("rules", Array{Value(Dictionary{{"id", "r1"}, {"name", "Other"}, {"enabled", true}, {"action", "PROXY"},
                                                     {"proxyID", "socks"}, {"applications", Array{Value("com.example.other")}},
                                                     {"targetHosts", Array{Value("*.proxied.test")}}, {"targetPorts", Array{}}})});
        settings.set("dnsMode", "automatic");
        if (auto fault = QMSProxyConfiguration::validate(Value(settings))) { fail("invalid settings: " + *fault); return; }
        Dictionary ownerConfiguration = owner->ownerConfiguration();
        ownerConfiguration.set("configuration", settings);
        QMSSetAuthenticatedOwnerConfiguration(ownerConfiguration);
        provider = QMSDNSProxyProvider::make();
        host = netext::InProcessHost::make(provider, {}, std::vector<std::string>{kInternet});
        if (auto error = host->start({}, 10)) { fail("provider start: " + error->localizedDescription()); return; }

        auto p = provider;
        auto started = netext::Interceptor::start(
            [p](bool udp, const netext::Endpoint &remote, int fd, const netext::FlowMetadata &metadata) {
                // As the extension offers: the flow is made before the provider's queue is taken.
                auto udpFlow = udp ? netext::AppProxyUDPFlow::make(fd, metadata) : nullptr;
                auto tcpFlow = udp ? nullptr : netext::AppProxyTCPFlow::make(fd, remote, metadata);
                bool accepted = false;
                auto take = [&] { accepted = udp ? p->handleNewUDPFlow(std::move(udpFlow), remote) : p->handleNewFlow(std::move(tcpFlow)); };
                if (p->takesNewFlowsOnAnyThread()) take();
                else p->queue().sync(take);
                return accepted;
            },
            // As the extension does: the owner is looked up per flow.
            [](const netext::FlowSocket &socket) { return netext::flowOwnerMetadata(socket); });
        if (!started) { fail(started.error().localizedDescription()); return; }
        interceptor = *started;
        netext::interception::Plan plan = interceptor->plan();
        plan.dns = true;
        plan.user = ::getuid();
        if (auto installed = netext::interception::install(plan); !installed) { fail(installed.error().localizedDescription()); return; }
        ok = true;
    }

    bool makeInternet() {
        std::string nsenter = nsbench::which("nsenter"), dnsmasq = nsbench::which("dnsmasq");
        if (dnsmasq.empty()) return fail("dnsmasq (Debian package dnsmasq-base) is missing"), false;
        std::string why;
        holder = nsbench::makeInternet("tgd", kInternet, why);
        if (!holder) return fail(why), false;
        std::string pid = std::to_string(holder->pid());
        for (std::uint16_t port : {kDivertedPort, kDirectPort})
            servers.push_back(nsbench::startQuiet(nsenter, {"-t", pid, "-n", dnsmasq, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                                            "--no-hosts", "--bind-interfaces", "--listen-address=" + std::string(kInternet),
                                                            "--port=" + std::to_string(port), "--pid-file=", "--user=root", "--cache-size=0",
                                                            "--dns-forward-max=10000", "--address=/bench.test/198.18.0.77"}));
        // The forwarder: no cache, every lookup passed on to the server on port 53.
        servers.push_back(nsbench::startQuiet(nsenter, {"-t", pid, "-n", dnsmasq, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                                        "--no-hosts", "--bind-interfaces", "--listen-address=" + std::string(kInternet),
                                                        "--port=" + std::to_string(kForwarderPort), "--pid-file=", "--user=root",
                                                        "--cache-size=0", "--dns-forward-max=10000",
                                                        "--server=" + std::string(kInternet) + "#" + std::to_string(kDivertedPort)}));
        // All answer before anything is measured.
        for (int i = 0; i < 250; ++i) {
            if (answers(kDivertedPort) && answers(kDirectPort) && answers(kForwarderPort)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return fail("dnsmasq over there did not start"), false;
    }

    static bool answers(std::uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        ::inet_pton(AF_INET, kInternet, &server.sin_addr);
        auto query = testsupport::dnsQuery(1, "ready.bench.test", testsupport::kDNSTypeA);
        ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr *>(&server), sizeof server);
        pollfd p{fd, POLLIN, 0};
        bool ok = ::poll(&p, 1, 200) == 1;
        ::close(fd);
        return ok;
    }

    void finish() {
        (void)netext::interception::remove();
        if (interceptor) interceptor->stop();
        if (host) host->stop();
        if (owner) owner->stop();
        for (auto &p : servers) {
            p->kill();
            p->waitUntilExit(5);
        }
        if (holder) {
            holder->kill();
            holder->waitUntilExit(5);
        }
        home.reset();
    }
    void fail(const std::string &why) { error = why; }

    std::optional<testsupport::TempHome> home{std::in_place};
    std::unique_ptr<foundation::Process> holder;
    std::vector<std::unique_ptr<foundation::Process>> servers;
    std::shared_ptr<QMSProxyOwnerServer> owner;
    std::shared_ptr<QMSDNSProxyProvider> provider;
    std::shared_ptr<netext::InProcessHost> host;
    std::shared_ptr<netext::Interceptor> interceptor;
    bool ok = false;
    std::string error;
};

Setup *gSetup = nullptr;
Setup &setup() {
    static Setup *s = gSetup = new Setup();
    return *s;
}

// Runs the lookups to port in a child; answered and the seconds they took, or nullopt.
std::optional<std::pair<int, double>> runLookups(std::uint16_t port) {
    auto r = foundation::runProcess(selfExecutable(), {"--lookups", std::to_string(port)}, std::nullopt, 600);
    if (!r || r->exitStatus != 0) return std::nullopt;
    int answered = 0;
    double seconds = 0;
    if (std::sscanf(r->standardOutput.c_str(), "%d %lf", &answered, &seconds) != 2) return std::nullopt;
    return std::make_pair(answered, seconds);
}

void BM_InterceptedLookupsAgainstDnsmasqDirect(benchmark::State &state) {
    if (!setup().ok) return state.SkipWithError(setup().error.c_str());
    for (auto _ : state) {
        // A few lookups first, so that idle is the provider as it runs, not before its first.
        if (!runLookups(kDivertedPort)) return state.SkipWithError("the warm-up lookups failed");
        std::this_thread::sleep_for(std::chrono::seconds(12));
        const size_t idleThreads = entriesOf("/proc/self/task"), idleDescriptors = entriesOf("/proc/self/fd");
        const double idleMB = residentMB();

        auto direct = runLookups(kDirectPort);
        auto forwarded = runLookups(kForwarderPort);
        std::atomic<bool> sampling{true};
        size_t peakThreads = idleThreads, peakDescriptors = idleDescriptors;
        double samplerCPU = 0;
        // The sampler is one thread of this process itself; it is not counted.
        std::thread sampler([&] {
            while (sampling) {
                peakThreads = std::max(peakThreads, entriesOf("/proc/self/task") - 1);
                peakDescriptors = std::max(peakDescriptors, entriesOf("/proc/self/fd"));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            samplerCPU = cpuSeconds(RUSAGE_THREAD);
        });
        const double cpuBefore = cpuSeconds();
        auto intercepted = runLookups(kDivertedPort);
        sampling = false;
        sampler.join();
        const double cpuUsed = cpuSeconds() - cpuBefore - samplerCPU;
        if (!direct || !forwarded || !intercepted) return state.SkipWithError("a run of lookups failed");
        state.SetIterationTime(intercepted->second);
        // Every lookup has ended; what the burst used is given back.
        for (int i = 0; i < 150 && entriesOf("/proc/self/fd") > idleDescriptors + 5; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        const double afterMB = residentMB();

        const double directRate = direct->first / direct->second, interceptedRate = intercepted->first / intercepted->second;
        const double forwardedRate = forwarded->first / forwarded->second;
        state.counters["direct_answered"] = direct->first;
        state.counters["forwarder_answered"] = forwarded->first;
        state.counters["intercepted_answered"] = intercepted->first;
        state.counters["direct_per_s"] = directRate;
        state.counters["forwarder_per_s"] = forwardedRate;
        state.counters["intercepted_per_s"] = interceptedRate;
        state.counters["ratio"] = interceptedRate / directRate;
        state.counters["forwarder_ratio"] = forwardedRate / directRate;
        state.counters["ratio_to_forwarder"] = interceptedRate / forwardedRate;
        // What each intercepted lookup cost the extension in processor time (its sampler's left out).
        state.counters["intercepted_cpu_us_per_lookup"] = cpuUsed * 1e6 / kLookups;
        state.counters["idle_threads"] = double(idleThreads);
        state.counters["peak_threads_above_idle"] = double(peakThreads) - double(idleThreads);
        state.counters["idle_fds"] = double(idleDescriptors);
        state.counters["peak_fds_above_idle"] = double(peakDescriptors) - double(idleDescriptors);
        state.counters["idle_rss_MB"] = idleMB;
        state.counters["rss_after_above_idle_MB"] = afterMB - idleMB;
    }
    state.SetLabel("10000 lookups, 32 in flight, each from a new port; targets: all answered, ratio >= 0.8, "
                   "ratio_to_forwarder >= 0.9, threads <= +20, fds < +200, rss after < +10 MB");
}
BENCHMARK(BM_InterceptedLookupsAgainstDnsmasqDirect)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    if (argc > 2 && std::string(argv[1]) == "--lookups") return lookups(std::uint16_t(std::atoi(argv[2])));
    if (!std::getenv(kInside)) {
        if (::geteuid() != 0 || nsbench::which("nft").empty() || nsbench::which("dnsmasq").empty()) {
            std::printf("dns_interception_bench: skipped: needs root, nft (Debian package nftables) and dnsmasq (dnsmasq-base)\n");
            return 0;
        }
        return nsbench::runAgainInANetworkNamespace(argc, argv, kInside, "dns_interception_bench");
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (gSetup) gSetup->finish();
    return 0;
}

// DNS answering speed of the DNS proxy provider, which every DNS query of the host goes through:
//   - cached: the same name asked again and again by an application whose rule sends its DNS
//     through a SOCKS5 proxy (microsocks), so every answer after the first comes from the cache;
//   - uncached: a name answered directly by dnsmasq for every query, asked of dnsmasq directly
//     and through the provider (route DIRECT), one query in flight at a time;
//   - the ceiling of the uncached case: a bare relay of one thread that does nothing but pass
//     each query to dnsmasq from a new socket (as the provider does, for a port of its own per
//     query) and pass the reply back, so the provider's own cost shows as a ratio to it.
// Items per second are queries answered; the ratios to dnsmasq's direct rate are printed at the end. The provider runs under the in-process host with its
// owner served in this process; dnsmasq and microsocks listen on free loopback ports, and HOME
// and the XDG folders point at a temp folder for the run.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "extension/QMSDNSExchange.h"
#include "extension/QMSDNSProxyProvider.h"
#include "extension/QMSProxyActiveState.h"
#include "model/QMSLog.h"
#include "platform/foundation/Process.h"
#include "platform/netext/InProcessHost.h"
#include "platform/security/PeerIdentity.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyconfig/QMSProxyOwnerMonitor.h"
#include "ProviderBenchSupport.h"
#include "support/DNSTestMessages.h"
#include "support/HelperProcess.h"
#include "support/TempHome.h"

namespace {

using foundation::Array;
using testsupport::selfExecutable;
using foundation::Data;
using foundation::Dictionary;
using foundation::Value;

// An A query for name with RD set.
Data makeQuery(std::uint16_t id, const std::string &name) { return testsupport::dnsQuery(id, name, testsupport::kDNSTypeA); }

bool waitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
}

struct Setup {
    Setup() {
        providerbench::prepareProcess();

        dnsPort = testsupport::freeUDPPort();
        dnsmasq = std::make_unique<foundation::Process>(
            "/usr/sbin/dnsmasq",
            std::vector<std::string>{"--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--bind-interfaces",
                                     "--listen-address=127.0.0.1", "--port=" + std::to_string(dnsPort), "--pid-file=",
                                     "--address=/bench.example/10.0.0.1", "--address=/cached.example/10.0.0.2",
                                     // dnsmasq answers its own names with TTL 0 unless told otherwise, and
                                     // an answer with TTL 0 is never cached.
                                     "--local-ttl=300"});
        ok = dnsmasq->launch().ok();
        socksPort = testsupport::freeTCPPort();
        socks = std::make_unique<foundation::Process>("/usr/bin/microsocks",
                                                      std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(socksPort)});
        ok = ok && socks->launch().ok();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        QMSSetDNSServerPortForTesting(dnsPort);

        std::string group = *QMSProxyConfiguration::groupContainerPath();
        std::filesystem::create_directories(group);
        owner = QMSProxyOwnerServer::make(group);
        ok = ok && owner->start().ok();

        Dictionary settings = QMSProxyConfiguration::emptyConfiguration();
        settings.set("proxies", Array{Value(Dictionary{{"id", "socks"}, {"name", "SOCKS"}, {"host", "127.0.0.1"},
                                                       {"port", int(socksPort)}, {"type", "SOCKS5"}})});
        settings.set("rules", Array{Value(Dictionary{{"id", "r1"}, {"name", "Bench"}, {"enabled", true}, {"action", "PROXY"},
                                                     {"proxyID", "socks"}, {"applications", Array{Value("com.example.cached")}},
                                                     {"targetHosts", Array{Value("*")}}, {"targetPorts", Array{}}})});
        settings.set("dnsMode", "automatic");
        settings.set("dnsServers", Array{Value("127.0.0.1")});
        if (auto fault = QMSProxyConfiguration::validate(Value(settings))) {
            std::fprintf(stderr, "invalid settings: %s\n", fault->c_str());
            ok = false;
        }
        Dictionary ownerConfiguration = owner->ownerConfiguration();
        ownerConfiguration.set("configuration", settings);
        QMSSetAuthenticatedOwnerConfiguration(ownerConfiguration);
        provider = QMSDNSProxyProvider::make();
        host = netext::InProcessHost::make(provider, {}, std::vector<std::string>{"127.0.0.1"});
        ok = ok && !host->start({}, 10);
    }
    ~Setup() {
        if (host) host->stop();
        if (owner) owner->stop();
        if (socks) socks->terminate();
        if (dnsmasq) dnsmasq->terminate();
    }

    // One UDP flow of app through the provider.
    netext::InProcessHost::UDPFlowOffer flowFor(const std::string &app) {
        netext::FlowMetadata metadata;
        metadata.sourceAppSigningIdentifier = app;
        return host->offerUDPFlow(netext::Endpoint::host("127.0.0.1", "53"), metadata);
    }

    // First member: HOME and the XDG folders point into it before anything else is made, and it
    // goes (with the folder) only after everything else.
    testsupport::TempHome home;
    bool ok = false;
    std::uint16_t dnsPort = 0, socksPort = 0;
    std::unique_ptr<foundation::Process> dnsmasq, socks;
    std::shared_ptr<QMSProxyOwnerServer> owner;
    std::shared_ptr<QMSDNSProxyProvider> provider;
    std::shared_ptr<netext::InProcessHost> host;
};

Setup *gSetup = nullptr;
// Queries per second of each benchmark, for the ratios.
std::map<std::string, double> gRates;

Setup &setup() {
    if (!gSetup) gSetup = new Setup();
    return *gSetup;
}

// Asks name over one provider flow of app, one query in flight at a time.
void askThroughProvider(benchmark::State &state, const std::string &app, const std::string &name, const char *rateKey) {
    Setup &s = setup();
    if (!s.ok) return state.SkipWithError("setup failed (dnsmasq, microsocks or the provider)");
    auto offer = s.flowFor(app);
    if (!offer.accepted) return state.SkipWithError("the provider declined the flow");
    const netext::Endpoint server = netext::Endpoint::host("127.0.0.1", "53");
    std::uint16_t id = 0;
    std::uint8_t buf[70000];
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        Data frame = netext::encodeDatagramFrame(makeQuery(++id, name), server);
        if (::send(offer.peerFd, frame.data(), frame.size(), 0) != ssize_t(frame.size()) || !waitReadable(offer.peerFd, 10000) ||
            ::recv(offer.peerFd, buf, sizeof buf, 0) <= 0) {
            state.SkipWithError("no answer");
            break;
        }
    }
    ::close(offer.peerFd);
    state.SetItemsProcessed(state.iterations());
    gRates[rateKey] = double(state.iterations()) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_CachedAnswersThroughProvider(benchmark::State &state) {
    askThroughProvider(state, "com.example.cached", "cached.example", "cached");
}

void BM_UncachedThroughProvider(benchmark::State &state) {
    askThroughProvider(state, "com.example.other", "bench.example", "uncached");
}

void BM_UncachedDnsmasqDirect(benchmark::State &state) {
    Setup &s = setup();
    if (!s.ok) return state.SkipWithError("setup failed");
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(s.dnsPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    std::uint16_t id = 0;
    std::uint8_t buf[70000];
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        Data q = makeQuery(++id, "bench.example");
        if (::send(fd, q.data(), q.size(), 0) != ssize_t(q.size()) || !waitReadable(fd, 5000) || ::recv(fd, buf, sizeof buf, 0) <= 0) {
            state.SkipWithError("no answer");
            break;
        }
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
    gRates["dnsmasq"] = double(state.iterations()) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The least any relay between a client and dnsmasq does: one thread waits (epoll) for a query on
// its end of a socket pair, sends it from a new UDP socket connected to dnsmasq, and writes the
// reply back when that socket is readable.
void BM_UncachedBareRelay(benchmark::State &state) {
    Setup &s = setup();
    if (!s.ok) return state.SkipWithError("setup failed");
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return state.SkipWithError("socketpair");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(s.dnsPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::thread relay([&] {
        int ep = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = pair[1];
        ::epoll_ctl(ep, EPOLL_CTL_ADD, pair[1], &ev);
        std::uint8_t buf[70000];
        for (;;) {
            epoll_event events[8];
            int n = ::epoll_wait(ep, events, 8, -1);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                ssize_t m = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (fd == pair[1] && m == 0) {
                    ::close(ep);
                    return;
                }
                if (m <= 0) continue;
                if (fd != pair[1]) {
                    ::send(pair[1], buf, size_t(m), MSG_NOSIGNAL);
                    ::close(fd);
                    continue;
                }
                int up = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                ::connect(up, reinterpret_cast<sockaddr *>(&a), sizeof a);
                ::send(up, buf, size_t(m), 0);
                ev.data.fd = up;
                ::epoll_ctl(ep, EPOLL_CTL_ADD, up, &ev);
            }
        }
    });
    std::uint16_t id = 0;
    std::uint8_t buf[70000];
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        Data q = makeQuery(++id, "bench.example");
        if (::send(pair[0], q.data(), q.size(), 0) != ssize_t(q.size()) || !waitReadable(pair[0], 5000) ||
            ::recv(pair[0], buf, sizeof buf, 0) <= 0) {
            state.SkipWithError("no answer");
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::shutdown(pair[0], SHUT_WR);
    relay.join();
    ::close(pair[0]);
    ::close(pair[1]);
    state.SetItemsProcessed(state.iterations());
    gRates["relay"] = double(state.iterations()) / seconds;
}

BENCHMARK(BM_CachedAnswersThroughProvider)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_UncachedDnsmasqDirect)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_UncachedThroughProvider)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_UncachedBareRelay)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (gRates.count("dnsmasq") && gRates["dnsmasq"] > 0) {
        for (auto [key, label] : {std::pair<const char *, const char *>{"cached", "cached through the provider / dnsmasq direct (>= 0.5)"},
                                  {"uncached", "uncached DIRECT through the provider / dnsmasq direct (>= 0.4)"}})
            if (gRates.count(key))
                std::printf("%-64s %.3f  (%.0f/s vs %.0f/s)\n", label, gRates[key] / gRates["dnsmasq"], gRates[key], gRates["dnsmasq"]);
    }
    if (gRates.count("relay") && gRates["relay"] > 0) {
        if (gRates.count("dnsmasq"))
            std::printf("%-64s %.3f\n", "bare relay, a new socket per query / dnsmasq direct", gRates["relay"] / gRates["dnsmasq"]);
        if (gRates.count("uncached"))
            std::printf("%-64s %.3f\n", "uncached DIRECT through the provider / bare relay", gRates["uncached"] / gRates["relay"]);
    }
    // Stops dnsmasq, microsocks and the provider, and removes the temp folder.
    delete gSetup;
    return 0;
}

// Relay throughput of the transparent proxy provider: one 1 GiB flow, and 50 parallel flows
// sharing 1 GiB, through the provider and a local SOCKS5 server (microsocks), against the same
// transfer through the SOCKS5 server alone. Each run measures both and reports the ratio
// (provider / SOCKS alone); the target is at least 0.8, so that the provider's own copying is
// not the bottleneck. Uploads (application to server) and downloads are measured separately.
//
// The provider runs under the in-process host with its owner served in this process; HOME and
// the XDG folders point at a temp folder for the run.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "extension/QMSTransparentProxyProvider.h"
#include "model/QMSLog.h"
#include "platform/foundation/Process.h"
#include "platform/netext/InProcessHost.h"
#include "platform/security/PeerIdentity.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyconfig/QMSProxyOwnerMonitor.h"
#include "ProviderBenchSupport.h"
#include "support/HelperProcess.h"
#include "support/TempHome.h"

namespace {

using foundation::Array;
using testsupport::selfExecutable;
using foundation::Dictionary;
using foundation::Value;

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr size_t kChunk = 256 * 1024;

int listenLoopback(std::uint16_t *port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || ::listen(fd, 128) != 0) return -1;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

int connectLoopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Reads until end of stream; the byte count.
std::uint64_t drainToEnd(int fd) {
    static thread_local std::vector<char> buf(kChunk);
    std::uint64_t total = 0;
    for (;;) {
        ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
        if (r <= 0) return total;
        total += std::uint64_t(r);
    }
}

// The target server. A connection's first 9 bytes are a command: 'U' (read to the end) or 'D'
// and an 8-byte count of bytes to send before closing.
class TargetServer {
public:
    TargetServer() {
        fd_ = listenLoopback(&port_);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                std::thread([c] {
                    char cmd[9];
                    size_t got = 0;
                    while (got < 9) {
                        ssize_t r = ::recv(c, cmd + got, 9 - got, 0);
                        if (r <= 0) break;
                        got += size_t(r);
                    }
                    if (got == 9 && cmd[0] == 'D') {
                        std::uint64_t n;
                        std::memcpy(&n, cmd + 1, 8);
                        std::vector<char> buf(kChunk, 'd');
                        while (n > 0) {
                            size_t k = size_t(std::min<std::uint64_t>(n, buf.size()));
                            if (!sendAll(c, buf.data(), k)) break;
                            n -= k;
                        }
                    } else if (got == 9) {
                        drainToEnd(c);
                    }
                    ::close(c);
                }).detach();
            }
        });
    }
    ~TargetServer() {
        if (thread_.joinable()) thread_.detach();
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// The provider, its owner, microsocks and the target, set up once for the program.
struct Setup {
    Setup() {
        providerbench::prepareProcess();

        socksPort = testsupport::freeTCPPort();
        socks = std::make_unique<foundation::Process>("/usr/bin/microsocks",
                                                      std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(socksPort)});
        socks->setStandardOutput(foundation::ProcessStream::nullDevice());
        socks->setStandardError(foundation::ProcessStream::nullDevice());
        socks->setCreatesProcessGroup(true);
        if (!socks->launch()) { fail("microsocks (Debian package microsocks) cannot be started"); return; }
        for (int i = 0; i < 100; ++i) {
            int fd = connectLoopback(socksPort);
            if (fd >= 0) {
                ::close(fd);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }

        std::string group = *QMSProxyConfiguration::groupContainerPath();
        std::filesystem::create_directories(group);
        owner = QMSProxyOwnerServer::make(group);
        if (!owner->start()) { fail("owner server"); return; }
        Dictionary settings = QMSProxyConfiguration::emptyConfiguration();
        settings.set("proxies", Array{Value(Dictionary{{"id", "s"}, {"name", "S"}, {"host", "127.0.0.1"},
                                                       {"port", int(socksPort)}, {"type", "SOCKS5"}})});
        settings.set("rules", Array{Value(Dictionary{{"id", "r"}, {"name", "R"}, {"enabled", true}, {"action", "PROXY"},
                                                     {"proxyID", "s"}, {"applications", Array{Value("com.example.bench")}},
                                                     {"targetHosts", Array{Value("*")}}, {"targetPorts", Array{}}})});
        Dictionary configuration = owner->ownerConfiguration();
        configuration.set("configuration", settings);
        provider = QMSTransparentProxyProvider::make();
        netext::TunnelProviderProtocol protocol;
        protocol.providerConfiguration = configuration;
        host = netext::InProcessHost::make(provider, protocol);
        if (auto error = host->start(Dictionary{{"preferProtocolConfiguration", true}}, 10))
            { fail("provider start: " + error->localizedDescription()); return; }
        ok = true;
    }
    ~Setup() { finish(); }
    // Stops the provider, the owner and microsocks (its whole process group, waiting for the
    // end), and removes the temp home. Safe to call twice.
    void finish() {
        if (host) host->stop();
        if (owner) owner->stop();
        if (socks) {
            socks->terminate();
            if (!socks->waitUntilExit(3)) {
                socks->kill();
                socks->waitUntilExit(5);
            }
            socks.reset();
        }
        home.reset();
    }
    void fail(const std::string &why) { error = why; }

    // A stream to the target through the provider (the application's end of a flow).
    int viaProvider() {
        netext::FlowMetadata metadata;
        metadata.sourceAppSigningIdentifier = "com.example.bench";
        auto offer = host->offerTCPFlow(netext::Endpoint::host("127.0.0.1", std::to_string(target.port())), metadata);
        return offer.accepted ? offer.peerFd : -1;
    }
    // A stream to the target through microsocks alone.
    int viaSOCKS() {
        int fd = connectLoopback(socksPort);
        if (fd < 0) return -1;
        std::uint8_t greeting[] = {5, 1, 0};
        std::uint8_t reply[10];
        std::uint16_t port = htons(target.port());
        std::uint8_t request[10] = {5, 1, 0, 1, 127, 0, 0, 1, std::uint8_t(port & 0xff), std::uint8_t(port >> 8)};
        if (!sendAll(fd, reinterpret_cast<char *>(greeting), 3) || ::recv(fd, reply, 2, MSG_WAITALL) != 2 ||
            !sendAll(fd, reinterpret_cast<char *>(request), 10) || ::recv(fd, reply, 10, MSG_WAITALL) != 10 || reply[1] != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // First member: HOME and the XDG folders point into it before anything else is made.
    std::optional<testsupport::TempHome> home{std::in_place};
    std::uint16_t socksPort = 0;
    std::unique_ptr<foundation::Process> socks;
    TargetServer target;
    std::shared_ptr<QMSProxyOwnerServer> owner;
    std::shared_ptr<QMSTransparentProxyProvider> provider;
    std::shared_ptr<netext::InProcessHost> host;
    bool ok = false;
    std::string error;
};

// Made on first use and never destroyed: threads of the relays may still run at exit. main()
// ends its peers and removes its temp home (finish()).
Setup *gSetup = nullptr;
Setup &setup() {
    static Setup *s = gSetup = new Setup();
    return *s;
}

// One transfer of bytes on a fresh stream; false on failure.
bool transfer(int fd, bool upload, std::uint64_t bytes) {
    if (fd < 0) return false;
    char cmd[9] = {upload ? 'U' : 'D'};
    std::memcpy(cmd + 1, &bytes, 8);
    bool ok = sendAll(fd, cmd, 9);
    if (ok && upload) {
        static thread_local std::vector<char> buf(kChunk, 'u');
        for (std::uint64_t left = bytes; ok && left > 0;) {
            size_t k = size_t(std::min<std::uint64_t>(left, buf.size()));
            ok = sendAll(fd, buf.data(), k);
            left -= k;
        }
        ::shutdown(fd, SHUT_WR);
        drainToEnd(fd);
    } else if (ok) {
        // No half-close here: SOCKS servers commonly end both directions at the client's.
        ok = drainToEnd(fd) == bytes;
    }
    ::close(fd);
    return ok;
}

// Seconds for flows parallel transfers sharing total bytes, each on a stream from open.
double timed(int flows, bool upload, std::uint64_t total, bool viaProvider, bool *ok) {
    auto start = std::chrono::steady_clock::now();
    std::atomic<bool> allOK{true};
    std::vector<std::thread> threads;
    for (int i = 0; i < flows; ++i)
        threads.emplace_back([&] {
            int fd = viaProvider ? setup().viaProvider() : setup().viaSOCKS();
            if (!transfer(fd, upload, total / std::uint64_t(flows))) allOK = false;
        });
    for (auto &t : threads) t.join();
    *ok = allOK;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ProviderRelayAgainstSOCKSAlone(benchmark::State &state) {
    const int flows = int(state.range(0));
    const bool upload = state.range(1) == 1;
    if (!setup().ok) return state.SkipWithError(setup().error.c_str());
    double providerSeconds = 0, socksSeconds = 0;
    for (auto _ : state) {
        bool a = false, b = false;
        socksSeconds += timed(flows, upload, kGiB, false, &a);
        providerSeconds += timed(flows, upload, kGiB, true, &b);
        if (!a || !b) return state.SkipWithError("a transfer failed");
        state.SetIterationTime(providerSeconds);
    }
    const double mib = double(kGiB) / (1 << 20) * double(state.iterations());
    state.counters["provider_MiB_s"] = mib / providerSeconds;
    state.counters["socks_alone_MiB_s"] = mib / socksSeconds;
    state.counters["ratio"] = socksSeconds / providerSeconds;
    state.SetLabel(std::string(upload ? "upload" : "download") + ", " + std::to_string(flows) + " flow(s) sharing 1 GiB");
}

BENCHMARK(BM_ProviderRelayAgainstSOCKSAlone)
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({50, 1})
    ->Args({50, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (gSetup) gSetup->finish();
    return 0;
}

// SOCKS5 through the in-process transport against OpenSSH's own "ssh -N -D" to the same sshd on
// loopback: the median time from a client's connect to the CONNECT's success reply, one client's
// throughput, and the throughput of 50 clients in parallel. OpenSSH runs once with the cipher and
// MAC our session negotiated and once with its defaults; the ratios (ours / OpenSSH) are printed
// at the end.
//
// TALLOWGATE_BENCH_BYTES sets the single transfer (default 512 MiB), TALLOWGATE_BENCH_PARALLEL_BYTES
// each parallel client's transfer (default 16 MiB), TALLOWGATE_BENCH_CONNECTIONS the number of
// sequential handshakes of the latency test (default 200), TALLOWGATE_BENCH_SESSIONS the size of
// our session pool (default 8).

#include <benchmark/benchmark.h>

#include "SSHBenchSupport.h"
#include "platform/security/Keychain.h"

namespace Key = ConnectionConfigKey;
using namespace sshbench;

namespace {

const std::uint64_t kTransferBytes = envNumber("TALLOWGATE_BENCH_BYTES", 512ull << 20);
const std::uint64_t kParallelBytes = envNumber("TALLOWGATE_BENCH_PARALLEL_BYTES", 16ull << 20);
const int kConnections = int(envNumber("TALLOWGATE_BENCH_CONNECTIONS", 200));
constexpr int kParallelClients = 50;

Environment *gEnvironment = nullptr;

// Runs the SOCKS5 handshake for a CONNECT to 127.0.0.1:target on fd; true on reply 0.
bool socksConnect(int fd, std::uint16_t target) {
    const unsigned char request[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, (unsigned char)(target >> 8),
                                     (unsigned char)(target & 0xFF)};
    if (!sendAll(fd, reinterpret_cast<const char *>(request), sizeof request)) return false;
    unsigned char answer[12];
    std::size_t got = 0;
    while (got < sizeof answer) {
        ssize_t n = ::recv(fd, answer + got, sizeof answer - got, 0);
        if (n <= 0) return false;
        got += std::size_t(n);
    }
    return answer[0] == 5 && answer[1] == 0 && answer[3] == 0;
}

// Requests length bytes from the source server through the SOCKS proxy on port; the bytes read.
std::uint64_t fetch(std::uint16_t port, std::uint16_t target, std::uint64_t length) {
    int fd = connectTo(port);
    if (fd < 0) return 0;
    std::uint64_t total = 0;
    if (socksConnect(fd, target) && sendLengthRequest(fd, length)) total = drain(fd);
    ::close(fd);
    return total;
}

// A running SOCKS proxy on a local port: ours or OpenSSH's.
class Proxy {
public:
    virtual ~Proxy() = default;
    std::uint16_t port = 0;
};

class OurProxy : public Proxy {
public:
    OurProxy() {
        port = testsupport::freeTCPPort();
        foundation::Dictionary d = ourSettings(*gEnvironment, port);
        d.set(Key::socksSessionCount, std::int64_t(envNumber("TALLOWGATE_BENCH_SESSIONS", 8)));
        // No UDP consent prompt: nobody would answer it.
        auto probe = QMSConnection::initWithName("bench", ConnectionTypeSOCKSProxy, d);
        d.set(Key::socksUDPDismissedEndpoint, probe->socksUDPEndpoint());
        record_ = QMSConnection::initWithName("bench", ConnectionTypeSOCKSProxy, d);
        transport_ = QMSLibSSH2Transport::initWithConnection(record_);
        startAndRecordMethods(*gEnvironment, *transport_);
        // Let the pool's workers connect.
        for (int i = 0; i < 300 && transport_->secondaryTransports().size() < 7; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    ~OurProxy() override { transport_->stopAndWait(true); }

private:
    QMSConnection::Pointer record_;
    std::shared_ptr<QMSLibSSH2Transport> transport_;
};

class OpenSSHProxy : public Proxy {
public:
    explicit OpenSSHProxy(bool sameCipher) {
        port = testsupport::freeTCPPort();
        launchOpenSSH(process_, *gEnvironment, sameCipher, {"-D", "127.0.0.1:" + std::to_string(port)}, port);
    }

private:
    testsupport::PeerProcess process_;
};

std::unique_ptr<Proxy> makeProxy(const std::string &kind) {
    if (kind == "ours") return std::make_unique<OurProxy>();
    return std::make_unique<OpenSSHProxy>(kind == "openssh_same_cipher");
}

void BM_ConnectLatency(benchmark::State &state, const std::string &kind) {
    auto proxy = makeProxy(kind);
    const std::uint16_t target = gEnvironment->source.port();
    fetch(proxy->port, target, 1);
    for (auto _ : state) {
        std::vector<double> samples;
        auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < kConnections; ++i) {
            auto start = std::chrono::steady_clock::now();
            int fd = connectTo(proxy->port);
            const bool ok = fd >= 0 && socksConnect(fd, target);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (fd >= 0) ::close(fd);
            if (!ok) {
                state.SkipWithError("handshake failed");
                break;
            }
            samples.push_back(seconds);
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        if (samples.empty()) continue;
        std::sort(samples.begin(), samples.end());
        const double median = samples[samples.size() / 2];
        gEnvironment->results["latency_" + kind] = median;
        state.counters["median_ms"] = median * 1000;
    }
}

void BM_Throughput(benchmark::State &state, const std::string &kind) {
    auto proxy = makeProxy(kind);
    const std::uint16_t target = gEnvironment->source.port();
    fetch(proxy->port, target, 1 << 20);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::uint64_t got = fetch(proxy->port, target, kTransferBytes);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        if (got != kTransferBytes) state.SkipWithError("short transfer");
        gEnvironment->results["throughput_" + kind] = double(got) / seconds;
    }
    state.SetBytesProcessed(std::int64_t(kTransferBytes) * state.iterations());
}

void BM_ParallelThroughput(benchmark::State &state, const std::string &kind) {
    auto proxy = makeProxy(kind);
    const std::uint16_t target = gEnvironment->source.port();
    fetch(proxy->port, target, 1 << 20);
    for (auto _ : state) {
        std::atomic<std::uint64_t> total{0};
        auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> clients;
        for (int i = 0; i < kParallelClients; ++i)
            clients.emplace_back([&] { total += fetch(proxy->port, target, kParallelBytes); });
        for (auto &t : clients) t.join();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        if (total.load() != kParallelBytes * kParallelClients) state.SkipWithError("short transfer");
        gEnvironment->results["parallel_" + kind] = double(total.load()) / seconds;
    }
    state.SetBytesProcessed(std::int64_t(kParallelBytes * kParallelClients) * state.iterations());
}


}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    security::Keychain::setBackend(std::make_shared<security::MemoryKeychainStore>());
    Environment environment({.extraConfigLines = {"AllowTcpForwarding yes", "MaxStartups 64"}});
    gEnvironment = &environment;
    if (!environment.server.start()) {
        std::fprintf(stderr, "sshd did not start\n%s\n", environment.server.log().c_str());
        return 1;
    }
    struct Kind {
        const char *name;
        void (*run)(benchmark::State &, const std::string &);
    };
    // Ours first in every group: it fixes the cipher and MAC that OpenSSH is then forced to.
    for (const Kind &group : {Kind{"ConnectLatency/", BM_ConnectLatency}, Kind{"Throughput/", BM_Throughput},
                              Kind{"ParallelThroughput/", BM_ParallelThroughput}}) {
        for (const char *kind : {"ours", "openssh_same_cipher", "openssh_default"}) {
            auto run = group.run;
            benchmark::RegisterBenchmark((std::string(group.name) + kind).c_str(),
                                         [run, kind](benchmark::State &s) { run(s, kind); })
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nnegotiated by our session: cipher %s, mac %s\n", environment.cipher.c_str(),
                environment.mac.c_str());
    // Latency: our median over OpenSSH's, so below 1.0 means we answer sooner.
    auto latency = [&environment](const std::string &theirs) {
        auto &results = environment.results;
        if (!results.count("latency_ours") || !results.count(theirs) || results["latency_ours"] <= 0) return;
        std::printf("%-56s %.3f  (ours %.3f ms, OpenSSH %.3f ms)\n",
                    ("median connect latency ours/OpenSSH, " + theirs.substr(8) + " (<= 1.0)").c_str(),
                    results["latency_ours"] / results[theirs], results["latency_ours"] * 1000, results[theirs] * 1000);
    };
    latency("latency_openssh_same_cipher");
    latency("latency_openssh_default");
    printRatio(environment, "single-client throughput, same cipher/MAC (>= 1.0)", "throughput_ours", "throughput_openssh_same_cipher");
    printRatio(environment, "single-client throughput, OpenSSH defaults", "throughput_ours", "throughput_openssh_default");
    printRatio(environment, "50-client throughput, same cipher/MAC", "parallel_ours", "parallel_openssh_same_cipher");
    printRatio(environment, "50-client throughput, OpenSSH defaults (>= 1.2)", "parallel_ours", "parallel_openssh_default");
    return 0;
}

// SOCKS5 through the in-process transport against OpenSSH's own "ssh -N -D" to the same sshd on
// loopback: the median time from a client's connect to the CONNECT's success reply, one client's
// throughput, and the throughput of 50 clients in parallel. OpenSSH runs once with the cipher and
// MAC our session negotiated and once with its defaults; the ratios (ours / OpenSSH) are printed
// at the end.
//
// TALLOWGATE_BENCH_BYTES sets the single transfer (default 512 MiB), TALLOWGATE_BENCH_PARALLEL_BYTES
// each parallel client's transfer (default 16 MiB), TALLOWGATE_BENCH_CONNECTIONS the number of
// sequential handshakes of the latency test (default 200).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "model/QMSConnection.h"
#include "platform/security/Keychain.h"
#include "support/PeerProcess.h"
#include "support/SSHServerFixture.h"
#include "support/TempHome.h"
#include "tunnel/QMSLibSSH2Transport.h"

namespace Key = ConnectionConfigKey;

namespace {

std::uint64_t envNumber(const char *name, std::uint64_t fallback) {
    const char *value = std::getenv(name);
    return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

const std::uint64_t kTransferBytes = envNumber("TALLOWGATE_BENCH_BYTES", 512ull << 20);
const std::uint64_t kParallelBytes = envNumber("TALLOWGATE_BENCH_PARALLEL_BYTES", 16ull << 20);
const int kConnections = int(envNumber("TALLOWGATE_BENCH_CONNECTIONS", 200));
constexpr int kParallelClients = 50;

bool sendAll(int fd, const char *data, std::size_t length) {
    while (length > 0) {
        ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        length -= std::size_t(n);
    }
    return true;
}

int connectTo(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Serves every client on its own thread: reads an 8-byte big-endian length, sends that many
// bytes, closes.
class SourceServer {
public:
    SourceServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(listener_, 256);
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            while (true) {
                int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) {
                    if (stopping_) return;
                    continue;
                }
                std::thread([client] { serve(client); }).detach();
            }
        });
    }
    ~SourceServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    static void serve(int client) {
        unsigned char header[8];
        std::size_t got = 0;
        while (got < 8) {
            ssize_t n = ::recv(client, header + got, 8 - got, 0);
            if (n <= 0) break;
            got += std::size_t(n);
        }
        if (got == 8) {
            std::uint64_t length = 0;
            for (unsigned char c : header) length = (length << 8) | c;
            std::vector<char> chunk(256 * 1024, 'x');
            for (std::uint64_t left = length; left > 0;) {
                std::size_t n = std::size_t(std::min<std::uint64_t>(left, chunk.size()));
                if (!sendAll(client, chunk.data(), n)) break;
                left -= n;
            }
        }
        ::close(client);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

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
    if (socksConnect(fd, target)) {
        unsigned char header[8];
        for (int i = 7; i >= 0; --i) header[i] = (unsigned char)((length >> (8 * (7 - i))) & 0xFF);
        if (sendAll(fd, reinterpret_cast<char *>(header), 8)) {
            std::vector<char> buffer(1 << 20);
            for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) total += std::uint64_t(n);
        }
    }
    ::close(fd);
    return total;
}

// The shared peers of every benchmark.
struct Environment {
    testsupport::TempHome home;
    testsupport::SSHServerFixture server{{.extraConfigLines = {"AllowTcpForwarding yes", "MaxStartups 64"}}};
    SourceServer source;
    std::string cipher;  // what our session negotiated (client to server)
    std::string mac;
};
Environment *gEnvironment = nullptr;
std::map<std::string, double> gResults;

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
        foundation::Dictionary d{{Key::sshServer, "127.0.0.1"},
                                 {Key::sshPort, std::to_string(gEnvironment->server.port())},
                                 {Key::sshUsername, gEnvironment->server.userName()},
                                 {Key::strictHostKeys, false},
                                 {Key::useCustomIdentity, true},
                                 {Key::sshIdentityFile, gEnvironment->server.userKeyPath()},
                                 {Key::localBindAddress, "127.0.0.1"},
                                 {Key::localBindPort, std::to_string(port)},
                                 {Key::socksSessionCount, 8}};
        // No UDP consent prompt: nobody would answer it.
        auto probe = QMSConnection::initWithName("bench", ConnectionTypeSOCKSProxy, d);
        d.set(Key::socksUDPDismissedEndpoint, probe->socksUDPEndpoint());
        record_ = QMSConnection::initWithName("bench", ConnectionTypeSOCKSProxy, d);
        transport_ = QMSLibSSH2Transport::initWithConnection(record_);
        transport_->start();
        for (int i = 0; i < 3000 && transport_->listenerSocket() < 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Let the pool's workers connect.
        for (int i = 0; i < 300 && transport_->secondaryTransports().size() < 7; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        if (LIBSSH2_SESSION *session = transport_->session()) {
            const char *cipher = libssh2_session_methods(session, LIBSSH2_METHOD_CRYPT_CS);
            const char *mac = libssh2_session_methods(session, LIBSSH2_METHOD_MAC_CS);
            gEnvironment->cipher = cipher ? cipher : "";
            gEnvironment->mac = mac ? mac : "";
        }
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
        std::vector<std::string> args = {"-N",
                                         "-F", "/dev/null",
                                         "-o", "StrictHostKeyChecking=no",
                                         "-o", "UserKnownHostsFile=/dev/null",
                                         "-o", "BatchMode=yes",
                                         "-o", "LogLevel=ERROR",
                                         "-i", gEnvironment->server.userKeyPath(),
                                         "-p", std::to_string(gEnvironment->server.port()),
                                         "-D", "127.0.0.1:" + std::to_string(port)};
        if (sameCipher && !gEnvironment->cipher.empty()) {
            args.insert(args.end(), {"-c", gEnvironment->cipher});
            if (!gEnvironment->mac.empty()) args.insert(args.end(), {"-m", gEnvironment->mac});
        }
        args.push_back(gEnvironment->server.userName() + "@127.0.0.1");
        process_.launch("/usr/bin/ssh", args);
        testsupport::waitForTCPPort(port, 30);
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
        gResults["latency_" + kind] = median;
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
        gResults["throughput_" + kind] = double(got) / seconds;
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
        gResults["parallel_" + kind] = double(total.load()) / seconds;
    }
    state.SetBytesProcessed(std::int64_t(kParallelBytes * kParallelClients) * state.iterations());
}

void printRatio(const char *label, const std::string &ours, const std::string &theirs) {
    if (!gResults.count(ours) || !gResults.count(theirs) || gResults[theirs] <= 0) return;
    std::printf("%-56s %.3f  (ours %.4g, OpenSSH %.4g)\n", label, gResults[ours] / gResults[theirs], gResults[ours],
                gResults[theirs]);
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    security::Keychain::setBackend(std::make_shared<security::MemoryKeychainStore>());
    Environment environment;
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
    auto latency = [](const std::string &theirs) {
        if (!gResults.count("latency_ours") || !gResults.count(theirs) || gResults["latency_ours"] <= 0) return;
        std::printf("%-56s %.3f  (ours %.3f ms, OpenSSH %.3f ms)\n",
                    ("median connect latency ours/OpenSSH, " + theirs.substr(8) + " (<= 1.0)").c_str(),
                    gResults["latency_ours"] / gResults[theirs], gResults["latency_ours"] * 1000,
                    gResults[theirs] * 1000);
    };
    latency("latency_openssh_same_cipher");
    latency("latency_openssh_default");
    printRatio("single-client throughput, same cipher/MAC (>= 1.0)", "throughput_ours", "throughput_openssh_same_cipher");
    printRatio("single-client throughput, OpenSSH defaults", "throughput_ours", "throughput_openssh_default");
    printRatio("50-client throughput, same cipher/MAC", "parallel_ours", "parallel_openssh_same_cipher");
    printRatio("50-client throughput, OpenSSH defaults (>= 1.2)", "parallel_ours", "parallel_openssh_default");
    return 0;
}

// Throughput and connection rate of a local forward through the in-process transport, measured
// in the same run against OpenSSH's own "ssh -N -L" to the same sshd on loopback: once with
// OpenSSH forced to the cipher and MAC our session negotiated, once with OpenSSH's defaults. The
// ratios (ours / OpenSSH) are printed at the end.
//
// TALLOWGATE_BENCH_BYTES sets the transfer size (default 1 GiB); TALLOWGATE_BENCH_CONNECTIONS the
// number of sequential connections of the rate test (default 300).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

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

const std::uint64_t kTransferBytes = envNumber("TALLOWGATE_BENCH_BYTES", 1ull << 30);
const int kConnections = int(envNumber("TALLOWGATE_BENCH_CONNECTIONS", 300));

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

// Requests length bytes through port and reads them; the bytes read.
std::uint64_t fetch(std::uint16_t port, std::uint64_t length) {
    int fd = connectTo(port);
    if (fd < 0) return 0;
    unsigned char header[8];
    for (int i = 7; i >= 0; --i) header[i] = (unsigned char)((length >> (8 * (7 - i))) & 0xFF);
    std::uint64_t total = 0;
    if (sendAll(fd, reinterpret_cast<char *>(header), 8)) {
        std::vector<char> buffer(1 << 20);
        for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) total += std::uint64_t(n);
    }
    ::close(fd);
    return total;
}

// The shared peers of every benchmark.
struct Environment {
    testsupport::TempHome home;
    testsupport::SSHServerFixture server;
    SourceServer source;
    std::string cipher;  // what our session negotiated (client to server)
    std::string mac;
};
Environment *gEnvironment = nullptr;
std::map<std::string, double> gResults;

// A running forward on a local port: ours or OpenSSH's.
class Forward {
public:
    virtual ~Forward() = default;
    std::uint16_t port = 0;
};

class OurForward : public Forward {
public:
    OurForward() {
        port = testsupport::freeTCPPort();
        foundation::Dictionary d{{Key::sshServer, "127.0.0.1"},
                                 {Key::sshPort, std::to_string(gEnvironment->server.port())},
                                 {Key::sshUsername, gEnvironment->server.userName()},
                                 {Key::strictHostKeys, false},
                                 {Key::useCustomIdentity, true},
                                 {Key::sshIdentityFile, gEnvironment->server.userKeyPath()},
                                 {Key::localBindAddress, "127.0.0.1"},
                                 {Key::localBindPort, std::to_string(port)},
                                 {Key::remoteHost, "127.0.0.1"},
                                 {Key::remotePort, std::to_string(gEnvironment->source.port())}};
        record_ = QMSConnection::initWithName("bench", ConnectionTypeLocalForward, d);
        transport_ = QMSLibSSH2Transport::initWithConnection(record_);
        transport_->start();
        for (int i = 0; i < 3000 && transport_->listenerSocket() < 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (LIBSSH2_SESSION *session = transport_->session()) {
            const char *cipher = libssh2_session_methods(session, LIBSSH2_METHOD_CRYPT_CS);
            const char *mac = libssh2_session_methods(session, LIBSSH2_METHOD_MAC_CS);
            gEnvironment->cipher = cipher ? cipher : "";
            gEnvironment->mac = mac ? mac : "";
        }
    }
    ~OurForward() override { transport_->stopAndWait(true); }

private:
    QMSConnection::Pointer record_;
    std::shared_ptr<QMSLibSSH2Transport> transport_;
};

class OpenSSHForward : public Forward {
public:
    explicit OpenSSHForward(bool sameCipher) {
        port = testsupport::freeTCPPort();
        std::vector<std::string> args = {"-N",
                                         "-F", "/dev/null",
                                         "-o", "StrictHostKeyChecking=no",
                                         "-o", "UserKnownHostsFile=/dev/null",
                                         "-o", "BatchMode=yes",
                                         "-o", "LogLevel=ERROR",
                                         "-i", gEnvironment->server.userKeyPath(),
                                         "-p", std::to_string(gEnvironment->server.port()),
                                         "-L", "127.0.0.1:" + std::to_string(port) + ":127.0.0.1:" +
                                                   std::to_string(gEnvironment->source.port())};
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

std::unique_ptr<Forward> makeForward(const std::string &kind) {
    if (kind == "ours") return std::make_unique<OurForward>();
    return std::make_unique<OpenSSHForward>(kind == "openssh_same_cipher");
}

void BM_Throughput(benchmark::State &state, const std::string &kind) {
    auto forward = makeForward(kind);
    fetch(forward->port, 1 << 20);  // warm up: channel path and windows
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::uint64_t got = fetch(forward->port, kTransferBytes);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        if (got != kTransferBytes) state.SkipWithError("short transfer");
        gResults["throughput_" + kind] = double(got) / seconds;
    }
    state.SetBytesProcessed(std::int64_t(kTransferBytes) * state.iterations());
}

void BM_ConnectionRate(benchmark::State &state, const std::string &kind) {
    auto forward = makeForward(kind);
    fetch(forward->port, 1);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        int good = 0;
        for (int i = 0; i < kConnections; ++i)
            if (fetch(forward->port, 1) == 1) ++good;
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        if (good != kConnections) state.SkipWithError("failed connections");
        gResults["rate_" + kind] = double(good) / seconds;
        state.counters["connections_per_second"] = double(good) / seconds;
    }
}

void printRatio(const char *label, const std::string &ours, const std::string &theirs) {
    if (!gResults.count(ours) || !gResults.count(theirs) || gResults[theirs] <= 0) return;
    std::printf("%-46s %.3f  (ours %.1f, OpenSSH %.1f)\n", label, gResults[ours] / gResults[theirs], gResults[ours],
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
    // Ours first: it fixes the cipher and MAC that OpenSSH is then forced to.
    for (const char *kind : {"ours", "openssh_same_cipher", "openssh_default"}) {
        benchmark::RegisterBenchmark((std::string("Throughput/") + kind).c_str(),
                                     [kind](benchmark::State &s) { BM_Throughput(s, kind); })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    for (const char *kind : {"ours", "openssh_same_cipher", "openssh_default"}) {
        benchmark::RegisterBenchmark((std::string("ConnectionRate/") + kind).c_str(),
                                     [kind](benchmark::State &s) { BM_ConnectionRate(s, kind); })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nnegotiated by our session: cipher %s, mac %s\n", environment.cipher.c_str(),
                environment.mac.c_str());
    printRatio("throughput ratio, same cipher/MAC (>= 1.0)", "throughput_ours", "throughput_openssh_same_cipher");
    printRatio("throughput ratio, OpenSSH defaults (>= 0.9)", "throughput_ours", "throughput_openssh_default");
    printRatio("connections/s ratio, same cipher/MAC (>= 1.0)", "rate_ours", "rate_openssh_same_cipher");
    printRatio("connections/s ratio, OpenSSH defaults (>= 1.0)", "rate_ours", "rate_openssh_default");
    return 0;
}

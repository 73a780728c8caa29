// Throughput and connection rate of a local forward through the in-process transport, measured
// in the same run against OpenSSH's own "ssh -N -L" to the same sshd on loopback: once with
// OpenSSH forced to the cipher and MAC our session negotiated, once with OpenSSH's defaults. The
// ratios (ours / OpenSSH) are printed at the end. The throughput group also measures the ceiling
// of the engine: one bare libssh2 session and channel with the same cipher and MAC, reading the
// stream itself without any forwarding engine, so that ours / bare is the engine's own cost.
//
// TALLOWGATE_BENCH_BYTES sets the transfer size (default 1 GiB); TALLOWGATE_BENCH_CONNECTIONS the
// number of sequential connections of the rate test (default 300).

#include <benchmark/benchmark.h>
#include <libssh2.h>

#include "SSHBenchSupport.h"
#include "platform/security/Keychain.h"
#include "tunnel/QMSLibSSH2ForwardChannel.h"

namespace Key = ConnectionConfigKey;
using namespace sshbench;

namespace {

const std::uint64_t kTransferBytes = envNumber("TALLOWGATE_BENCH_BYTES", 1ull << 30);
const int kConnections = int(envNumber("TALLOWGATE_BENCH_CONNECTIONS", 300));

Environment *gEnvironment = nullptr;

// Requests length bytes through port and reads them; the bytes read.
std::uint64_t fetch(std::uint16_t port, std::uint64_t length) {
    int fd = connectTo(port);
    if (fd < 0) return 0;
    std::uint64_t total = sendLengthRequest(fd, length) ? drain(fd) : 0;
    ::close(fd);
    return total;
}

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
        foundation::Dictionary d = ourSettings(*gEnvironment, port);
        d.set(Key::remoteHost, "127.0.0.1");
        d.set(Key::remotePort, std::to_string(gEnvironment->source.port()));
        record_ = QMSConnection::initWithName("bench", ConnectionTypeLocalForward, d);
        transport_ = QMSLibSSH2Transport::initWithConnection(record_);
        startAndRecordMethods(*gEnvironment, *transport_);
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
        launchOpenSSH(process_, *gEnvironment, sameCipher,
                      {"-L", "127.0.0.1:" + std::to_string(port) + ":127.0.0.1:" +
                                 std::to_string(gEnvironment->source.port())},
                      port);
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
        gEnvironment->results["throughput_" + kind] = double(got) / seconds;
    }
    state.SetBytesProcessed(std::int64_t(kTransferBytes) * state.iterations());
}

// One bare libssh2 session (blocking, the cipher and MAC our session negotiated) and one
// direct-tcpip channel to the source server: the length request, then the stream read to its
// end. The bytes read, or 0 when any step failed.
std::uint64_t bareFetch(const Environment &env, std::uint64_t length, std::string &failure) {
    int fd = connectTo(env.server.port());
    if (fd < 0) {
        failure = "no connection to sshd";
        return 0;
    }
    // As the engine's SSH socket: small packets (window adjustments) leave at once.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    LIBSSH2_SESSION *session = libssh2_session_init();
    std::uint64_t total = 0;
    LIBSSH2_CHANNEL *channel = nullptr;
    auto fail = [&](const char *step) {
        char *message = nullptr;
        libssh2_session_last_error(session, &message, nullptr, 0);
        failure = std::string(step) + ": " + (message ? message : "?");
    };
    for (int method : {LIBSSH2_METHOD_CRYPT_CS, LIBSSH2_METHOD_CRYPT_SC})
        if (!env.cipher.empty()) libssh2_session_method_pref(session, method, env.cipher.c_str());
    for (int method : {LIBSSH2_METHOD_MAC_CS, LIBSSH2_METHOD_MAC_SC})
        if (!env.mac.empty()) libssh2_session_method_pref(session, method, env.mac.c_str());
    libssh2_session_set_blocking(session, 1);
    const std::string user = env.server.userName();
    if (libssh2_session_handshake(session, fd) != 0) {
        fail("handshake");
    } else if (libssh2_userauth_publickey_fromfile_ex(session, user.c_str(), unsigned(user.size()),
                                                      env.server.userPublicKeyPath().c_str(),
                                                      env.server.userKeyPath().c_str(), nullptr) != 0) {
        fail("authentication");
    } else if (!(channel = libssh2_channel_direct_tcpip_ex(session, "127.0.0.1", int(env.source.port()), "127.0.0.1", 0))) {
        fail("channel");
    } else {
        unsigned char header[8];
        for (int i = 7; i >= 0; --i) header[i] = (unsigned char)((length >> (8 * (7 - i))) & 0xFF);
        if (libssh2_channel_write(channel, reinterpret_cast<const char *>(header), sizeof header) != ssize_t(sizeof header)) {
            fail("request");
        } else {
            // Reads of the engine's size: libssh2 widens the window by what each read asks for.
            std::vector<char> buffer(QMSForwardReadSize);
            for (ssize_t n; (n = libssh2_channel_read(channel, buffer.data(), buffer.size())) > 0;) total += std::uint64_t(n);
        }
        libssh2_channel_free(channel);
    }
    libssh2_session_disconnect(session, "done");
    libssh2_session_free(session);
    ::close(fd);
    return total;
}

void BM_BareThroughput(benchmark::State &state) {
    std::string failure;
    if (bareFetch(*gEnvironment, 1 << 20, failure) != (1u << 20))  // warm up, and check the path
        return state.SkipWithError(("bare libssh2 session failed: " + failure).c_str());
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::uint64_t got = bareFetch(*gEnvironment, kTransferBytes, failure);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        if (got != kTransferBytes) state.SkipWithError(("short transfer " + failure).c_str());
        gEnvironment->results["throughput_bare_libssh2"] = double(got) / seconds;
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
        gEnvironment->results["rate_" + kind] = double(good) / seconds;
        state.counters["connections_per_second"] = double(good) / seconds;
    }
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
    // Ours first in every group: it fixes the cipher and MAC that OpenSSH is then forced to.
    using Run = void (*)(benchmark::State &, const std::string &);
    for (auto [group, run] : {std::pair<const char *, Run>{"Throughput/", BM_Throughput},
                              std::pair<const char *, Run>{"ConnectionRate/", BM_ConnectionRate}}) {
        for (const char *kind : {"ours", "openssh_same_cipher", "openssh_default"}) {
            benchmark::RegisterBenchmark((std::string(group) + kind).c_str(),
                                         [run = run, kind](benchmark::State &s) { run(s, kind); })
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
        if (run == BM_Throughput)
            benchmark::RegisterBenchmark("Throughput/bare_libssh2", BM_BareThroughput)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nnegotiated by our session: cipher %s, mac %s\n", environment.cipher.c_str(),
                environment.mac.c_str());
    printRatio(environment, "throughput ratio, same cipher/MAC (>= 1.0)", "throughput_ours",
               "throughput_openssh_same_cipher");
    printRatio(environment, "throughput ratio, OpenSSH defaults (>= 0.9)", "throughput_ours",
               "throughput_openssh_default");
    printRatio(environment, "throughput ratio, engine / bare libssh2 (>= 0.95)", "throughput_ours",
               "throughput_bare_libssh2", "bare libssh2");
    printRatio(environment, "connections/s ratio, same cipher/MAC (>= 2.0)", "rate_ours", "rate_openssh_same_cipher");
    printRatio(environment, "connections/s ratio, OpenSSH defaults (>= 2.0)", "rate_ours", "rate_openssh_default");
    return 0;
}

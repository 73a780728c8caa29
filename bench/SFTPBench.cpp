// Upload and download throughput of the SFTP client (32 KiB chunks, one request at a time through
// the transport's worker), measured in the same run against OpenSSH's "sftp -b" with 32 KiB
// buffers to the same sshd on loopback: once with OpenSSH forced to the cipher and MAC our session
// negotiated, once with OpenSSH's defaults. The ratios (ours / OpenSSH) are printed at the end.
//
// TALLOWGATE_BENCH_BYTES sets the file size (default 256 MiB).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "SSHBenchSupport.h"
#include "console/QMSSFTPClient.h"
#include "platform/foundation/RunLoop.h"
#include "platform/security/Keychain.h"

using namespace sshbench;

namespace {

const std::uint64_t kFileBytes = envNumber("TALLOWGATE_BENCH_BYTES", 256ull << 20);

Environment *gEnvironment = nullptr;
testsupport::TempFolder *gFolder = nullptr;
QMSSFTPClient::Pointer gClient;
int gCounter = 0;

std::string freshPath(const std::string &what) { return gFolder->file(what + "-" + std::to_string(++gCounter)); }

std::uint64_t fileSize(const std::string &path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? std::uint64_t(st.st_size) : 0;
}

bool makeSourceFile(const std::string &path) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = char((i * 131) ^ (i >> 8));
    for (std::uint64_t left = kFileBytes; left > 0;) {
        std::size_t n = std::size_t(std::min<std::uint64_t>(left, chunk.size()));
        out.write(chunk.data(), std::streamsize(n));
        left -= n;
    }
    return bool(out);
}

bool startClient() {
    foundation::Dictionary d = ourSettings(*gEnvironment, 0);
    static QMSConnection::Pointer record = QMSConnection::initWithName("bench", ConnectionTypeLocalForward, d);
    gClient = QMSSFTPClient::initWithConnection(record);
    bool answered = false, ready = false;
    gClient->setReadyHandler([&](const std::optional<foundation::Error> &error) {
        answered = true;
        ready = !error;
    });
    gClient->start();
    foundation::RunLoop::main().runUntil([&] { return answered; }, 60);
    gClient->setReadyHandler(nullptr);
    if (!ready) return false;
    // The cipher and MAC OpenSSH is forced to in the same-cipher runs (read once, while the
    // worker idles).
    if (LIBSSH2_SESSION *session = gClient->transport()->session()) {
        const char *cipher = libssh2_session_methods(session, LIBSSH2_METHOD_CRYPT_CS);
        const char *mac = libssh2_session_methods(session, LIBSSH2_METHOD_MAC_CS);
        gEnvironment->cipher = cipher ? cipher : "";
        gEnvironment->mac = mac ? mac : "";
    }
    return true;
}

// One transfer through our client; false when it did not complete.
bool ourTransfer(bool upload, const std::string &localPath, const std::string &remotePath) {
    auto task = upload ? gClient->enqueueUpload(localPath, remotePath) : gClient->enqueueDownload(remotePath, localPath);
    foundation::RunLoop::main().runUntil([&] { return task->state() >= SFTPTransferStateCompleted; }, 3600);
    return task->state() == SFTPTransferStateCompleted;
}

// One transfer through "sftp -b"; false when it did not complete.
bool openSSHTransfer(bool upload, bool sameCipher, const std::string &localPath, const std::string &remotePath) {
    const std::string batch = freshPath("batch");
    {
        std::ofstream out(batch);
        out << (upload ? "put " + localPath + " " + remotePath : "get " + remotePath + " " + localPath) << "\n";
    }
    std::vector<std::string> args = {"-b", batch,
                                     "-B", "32768",
                                     "-F", "/dev/null",
                                     "-o", "StrictHostKeyChecking=no",
                                     "-o", "UserKnownHostsFile=/dev/null",
                                     "-o", "BatchMode=yes",
                                     "-o", "LogLevel=ERROR",
                                     "-i", gEnvironment->server.userKeyPath(),
                                     "-P", std::to_string(gEnvironment->server.port())};
    if (sameCipher && !gEnvironment->cipher.empty()) {
        args.insert(args.end(), {"-c", gEnvironment->cipher});
        if (!gEnvironment->mac.empty()) args.insert(args.end(), {"-o", "MACs=" + gEnvironment->mac});
    }
    args.push_back(gEnvironment->server.userName() + "@127.0.0.1");
    testsupport::PeerProcess process;
    if (!process.launch("/usr/bin/sftp", args)) return false;
    while (process.isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return fileSize(upload ? remotePath : localPath) == kFileBytes;
}

void BM_Transfer(benchmark::State &state, bool upload, const std::string &kind) {
    const std::string source = gFolder->file("source");
    for (auto _ : state) {
        const std::string local = upload ? source : freshPath("downloaded");
        const std::string remote = upload ? freshPath("uploaded") : source;
        auto start = std::chrono::steady_clock::now();
        bool ok = kind == "ours" ? ourTransfer(upload, local, remote)
                                 : openSSHTransfer(upload, kind == "openssh_same_cipher", local, remote);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        if (!ok) state.SkipWithError("transfer failed");
        gEnvironment->results[std::string(upload ? "up_" : "down_") + kind] = double(kFileBytes) / seconds;
        ::unlink((upload ? remote : local).c_str());
    }
    state.SetBytesProcessed(std::int64_t(kFileBytes) * state.iterations());
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    security::Keychain::setBackend(std::make_shared<security::MemoryKeychainStore>());
    Environment environment;
    gEnvironment = &environment;
    testsupport::TempFolder folder("tallowgate-sftp-bench");
    gFolder = &folder;
    if (!environment.server.start()) {
        std::fprintf(stderr, "sshd did not start\n%s\n", environment.server.log().c_str());
        return 1;
    }
    if (!makeSourceFile(folder.file("source")) || !startClient()) {
        std::fprintf(stderr, "the SFTP session did not start\n");
        return 1;
    }
    for (bool upload : {true, false}) {
        for (const char *kind : {"ours", "openssh_same_cipher", "openssh_default"}) {
            benchmark::RegisterBenchmark((std::string(upload ? "Upload/" : "Download/") + kind).c_str(),
                                         [upload, kind](benchmark::State &s) { BM_Transfer(s, upload, kind); })
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gClient->close();
    auto transport = gClient->transport();
    foundation::RunLoop::main().runUntil([&] { return !transport->isRunning(); }, 10);
    gClient.reset();
    std::printf("\nnegotiated by our session: cipher %s, mac %s\n", environment.cipher.c_str(),
                environment.mac.c_str());
    printRatio(environment, "upload ratio, same cipher/MAC (>= 0.5)", "up_ours", "up_openssh_same_cipher");
    printRatio(environment, "upload ratio, OpenSSH defaults (>= 0.5)", "up_ours", "up_openssh_default");
    printRatio(environment, "download ratio, same cipher/MAC (>= 0.5)", "down_ours", "down_openssh_same_cipher");
    printRatio(environment, "download ratio, OpenSSH defaults (>= 0.5)", "down_ours", "down_openssh_default");
    return 0;
}

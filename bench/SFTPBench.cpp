// Upload and download throughput of the SFTP client (32 KiB chunks, several in flight, through
// the transport's worker), measured in the same run against OpenSSH's "sftp -b" with 32 KiB
// buffers to the same sshd on loopback: once with OpenSSH forced to the cipher and MAC our session
// negotiated, once with OpenSSH's defaults. Then both again through one jump host (a second sshd
// that reaches the first over a direct-tcpip channel; OpenSSH through "ssh -W"). The ratios
// (ours / OpenSSH, and ours through the jump host / ours direct) are printed at the end.
//
// Each transfer also reports the CPU time it cost, in seconds per GB moved: our process (and its
// two busiest threads), the OpenSSH clients it ran, and each sshd (the target's sshd processes
// and its sftp-server apart, and the jump host's sshd), with the load average at its end.
//
// TALLOWGATE_BENCH_BYTES sets the file size (default 256 MiB).

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "SSHBenchSupport.h"
#include "console/QMSSFTPClient.h"
#include "platform/foundation/Identifiers.h"
#include "platform/foundation/RunLoop.h"
#include "platform/security/Keychain.h"
#include "tunnel/QMSHostKeyVerification.h"

using namespace sshbench;

namespace {

const std::uint64_t kFileBytes = envNumber("TALLOWGATE_BENCH_BYTES", 256ull << 20);

Environment *gEnvironment = nullptr;
testsupport::SSHServerFixture *gJump = nullptr;
testsupport::TempFolder *gFolder = nullptr;
QMSSFTPClient::Pointer gClient;
QMSSFTPClient::Pointer gJumpClient;
int gCounter = 0;

namespace Key = ConnectionConfigKey;

// The fingerprint a user confirmed for server's Ed25519 host key.
std::string confirmedFingerprint(const testsupport::SSHServerFixture &server) {
    std::ifstream in(server.hostPublicKeyPath(testsupport::SSHKeyType::Ed25519));
    std::string type, base64;
    in >> type >> base64;
    auto blob = foundation::base64Decode(base64);
    return blob ? QMSHostKeyFingerprint(blob->data(), blob->size()) : std::string();
}

// The fields after the command name in a /proc/.../stat file (state first), empty when it is gone.
std::vector<std::string> statFields(const std::string &path, std::string *command = nullptr) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return {};
    if (command) *command = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

// utime + stime (and cutime + cstime, the reaped children's, when withChildren) in seconds.
double cpuSeconds(const std::vector<std::string> &fields, bool withChildren) {
    if (fields.size() < 15) return 0;
    static const double tick = double(::sysconf(_SC_CLK_TCK));
    double ticks = std::stod(fields[11]) + std::stod(fields[12]);
    if (withChildren) ticks += std::stod(fields[13]) + std::stod(fields[14]);
    return ticks / tick;
}

// CPU seconds used so far, by role: "ours" (this process), "openssh" (its reaped children, the
// OpenSSH clients), "target_sshd", "target_sftp_server", "jump_sshd"; and per thread of ours
// ("thread <tid> <name>"). A process of an sshd's tree counts with the children it reaped, so
// session processes that ended during a transfer still count.
std::map<std::string, double> cpuSnapshot() {
    std::map<std::string, double> seconds;
    const auto self = statFields("/proc/self/stat");
    seconds["ours"] = cpuSeconds(self, false);
    seconds["openssh"] = self.size() >= 15 ? (std::stod(self[13]) + std::stod(self[14])) / double(::sysconf(_SC_CLK_TCK)) : 0;
    for (auto [server, role] : {std::pair{&gEnvironment->server, std::string("target")}, std::pair{gJump, std::string("jump")}}) {
        for (pid_t pid : server->processTree()) {
            std::string command;
            const auto fields = statFields("/proc/" + std::to_string(pid) + "/stat", &command);
            seconds[role + (command.starts_with("sftp-server") ? "_sftp_server" : "_sshd")] += cpuSeconds(fields, true);
        }
    }
    if (DIR *dir = ::opendir("/proc/self/task")) {
        while (dirent *entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::string command;
            const auto fields = statFields(std::string("/proc/self/task/") + entry->d_name + "/stat", &command);
            seconds["thread " + std::string(entry->d_name) + " " + command] = cpuSeconds(fields, false);
        }
        ::closedir(dir);
    }
    return seconds;
}

// Adds to state's counters the CPU seconds per GB each role used between before and after, the
// two busiest threads of ours, and the 1-minute load average; the sum over all roles is returned.
double reportCPU(benchmark::State &state, const std::map<std::string, double> &before,
                 const std::map<std::string, double> &after, std::uint64_t bytes) {
    const double gigabytes = double(bytes) / 1e9;
    std::vector<double> threads;
    double total = 0;
    for (const auto &[key, value] : after) {
        auto it = before.find(key);
        const double used = value - (it == before.end() ? 0 : it->second);
        if (key.starts_with("thread ")) {
            threads.push_back(used);
        } else if (used > 0 || key == "ours") {
            state.counters["cpu_" + key] = used / gigabytes;
            total += used / gigabytes;
        }
    }
    std::sort(threads.rbegin(), threads.rend());
    for (std::size_t i = 0; i < 2 && i < threads.size(); ++i)
        state.counters["cpu_ours_thread" + std::to_string(i + 1)] = threads[i] / gigabytes;
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    state.counters["load1"] = load;
    return total;
}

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

// Starts client for settings; false when its session did not come up.
bool startSession(QMSSFTPClient::Pointer &client, const char *name, const foundation::Dictionary &settings) {
    static std::vector<QMSConnection::Pointer> records;
    records.push_back(QMSConnection::initWithName(name, ConnectionTypeLocalForward, settings));
    client = QMSSFTPClient::initWithConnection(records.back());
    bool answered = false, ready = false;
    client->setReadyHandler([&](const std::optional<foundation::Error> &error) {
        answered = true;
        ready = !error;
        if (error) std::fprintf(stderr, "%s: %s\n", name, error->localizedDescription().c_str());
    });
    client->start();
    foundation::RunLoop::main().runUntil([&] { return answered; }, 60);
    client->setReadyHandler(nullptr);
    return ready;
}

// The settings of a session to the target sshd through the jump sshd, as a host of the user's
// ssh configuration with a ProxyJump lists them.
foundation::Dictionary jumpRouteSettings() {
    const std::string config = gFolder->file("ssh_config");
    foundation::Dictionary hop{{"name", "bastion"},
                               {"alias", "bastion"},
                               {Key::sshServer, "127.0.0.1"},
                               {Key::sshPort, std::to_string(gJump->port())},
                               {Key::sshUsername, gJump->userName()},
                               {Key::useCustomIdentity, 1},
                               {Key::sshIdentityFile, gJump->userKeyPath()},
                               {Key::systemSSHSourceFile, config},
                               {Key::UUID, "system-ssh-62656e63686a756d700000000000000000000000000000000000000000000001"},
                               {Key::hostKeyFingerPrint, confirmedFingerprint(*gJump)}};
    foundation::Dictionary d = ourSettings(*gEnvironment, 0);
    d.set(Key::systemSSHSourceFile, config);
    d.set(Key::systemSSHSourceLine, 1);
    d.set("proxyJump", "bastion");
    d.set(Key::systemSSHJumpHosts, foundation::Array{foundation::Value(hop)});
    return d;
}

bool startClient() {
    if (!startSession(gClient, "bench", ourSettings(*gEnvironment, 0))) return false;
    if (!startSession(gJumpClient, "bench-jump", jumpRouteSettings())) return false;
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

// One transfer through our client (through the jump host when viaJump); false when it did not
// complete.
bool ourTransfer(bool upload, bool viaJump, const std::string &localPath, const std::string &remotePath) {
    auto &client = viaJump ? gJumpClient : gClient;
    auto task = upload ? client->enqueueUpload(localPath, remotePath) : client->enqueueDownload(remotePath, localPath);
    foundation::RunLoop::main().runUntil([&] { return task->state() >= SFTPTransferStateCompleted; }, 3600);
    return task->state() == SFTPTransferStateCompleted;
}

// One transfer through "sftp -b" (through the jump host when viaJump); false when it did not
// complete.
bool openSSHTransfer(bool upload, bool sameCipher, bool viaJump, const std::string &localPath,
                     const std::string &remotePath) {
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
    if (viaJump) {
        const std::string proxy = "/usr/bin/ssh -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                                  "-o BatchMode=yes -o LogLevel=ERROR -i " + gJump->userKeyPath() + " -p " +
                                  std::to_string(gJump->port()) + " -W %h:%p " + gJump->userName() + "@127.0.0.1";
        args.insert(args.end(), {"-o", "ProxyCommand=" + proxy});
    }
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
        const auto cpuBefore = cpuSnapshot();
        auto start = std::chrono::steady_clock::now();
        const bool viaJump = kind.ends_with("_jump");
        bool ok = kind.starts_with("ours")
                      ? ourTransfer(upload, viaJump, local, remote)
                      : openSSHTransfer(upload, kind.starts_with("openssh_same_cipher"), viaJump, local, remote);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        const double cpu = reportCPU(state, cpuBefore, cpuSnapshot(), kFileBytes);
        if (!ok) state.SkipWithError("transfer failed");
        gEnvironment->results[std::string(upload ? "up_" : "down_") + kind] = double(kFileBytes) / seconds;
        gEnvironment->results[std::string(upload ? "cpu_up_" : "cpu_down_") + kind] = cpu;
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
    testsupport::SSHServerFixture jump;
    gJump = &jump;
    if (!environment.server.start() || !jump.start()) {
        std::fprintf(stderr, "sshd did not start\n%s\n%s\n", environment.server.log().c_str(), jump.log().c_str());
        return 1;
    }
    if (!makeSourceFile(folder.file("source")) || !startClient()) {
        std::fprintf(stderr, "the SFTP session did not start\n");
        return 1;
    }
    for (bool upload : {true, false}) {
        for (const char *kind : {"ours", "openssh_same_cipher", "openssh_default", "ours_jump", "openssh_same_cipher_jump"}) {
            benchmark::RegisterBenchmark((std::string(upload ? "Upload/" : "Download/") + kind).c_str(),
                                         [upload, kind](benchmark::State &s) { BM_Transfer(s, upload, kind); })
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (auto *client : {&gClient, &gJumpClient}) {
        (*client)->close();
        auto transport = (*client)->transport();
        foundation::RunLoop::main().runUntil([&] { return !transport->isRunning(); }, 10);
        client->reset();
    }
    std::printf("\nnegotiated by our session: cipher %s, mac %s\n", environment.cipher.c_str(),
                environment.mac.c_str());
    printRatio(environment, "upload ratio, same cipher/MAC (>= 0.5)", "up_ours", "up_openssh_same_cipher");
    printRatio(environment, "upload ratio, OpenSSH defaults (>= 0.5)", "up_ours", "up_openssh_default");
    printRatio(environment, "download ratio, same cipher/MAC (>= 0.5)", "down_ours", "down_openssh_same_cipher");
    printRatio(environment, "download ratio, OpenSSH defaults (>= 0.5)", "down_ours", "down_openssh_default");
    printRatio(environment, "upload through a jump host / direct (>= 0.8)", "up_ours_jump", "up_ours", "direct");
    printRatio(environment, "download through a jump host / direct (>= 0.8)", "down_ours_jump", "down_ours", "direct");
    // On a machine with no core to spare the jump ratios follow these: the CPU time all processes
    // of a direct transfer take per GB against that of one through the jump host.
    printRatio(environment, "CPU per GB uploading, direct / through a jump host", "cpu_up_ours", "cpu_up_ours_jump",
               "jump");
    printRatio(environment, "CPU per GB downloading, direct / through a jump host", "cpu_down_ours",
               "cpu_down_ours_jump", "jump");
    printRatio(environment, "upload through a jump host, ours / OpenSSH", "up_ours_jump", "up_openssh_same_cipher_jump");
    printRatio(environment, "download through a jump host, ours / OpenSSH", "down_ours_jump",
               "down_openssh_same_cipher_jump");
    return 0;
}

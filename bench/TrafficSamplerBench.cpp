// One pass of the traffic-sampler helper (libexec/tallowgate/tallowgate-traffic-sampler): the
// TCP socket table read through NETLINK_SOCK_DIAG and the socket inodes of 32 processes, with
// 2000 TCP sockets of this user on the host (1000 loopback connections of this program). The
// helper runs 200 passes back to back; the figure is its CPU time (user + system) per pass.
// Target: at most 2 ms.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/foundation/Bundle.h"

namespace {

double childCPUSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::vector<int> openLoopbackConnections(int count) {
    std::vector<int> fds;
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    ::listen(listener, 128);
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    fds.push_back(listener);
    for (int i = 0; i < count; ++i) {
        int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) break;
        fds.push_back(client);
        fds.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    }
    return fds;
}

void BM_HelperPassOver32ProcessesWith2000Sockets(benchmark::State &state) {
    const std::string helper = foundation::Bundle::main().helperPath("tallowgate-traffic-sampler");
    auto sockets = openLoopbackConnections(1000);
    std::vector<pid_t> sleepers;
    for (int i = 0; i < 31; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/sleep", "sleep", "600", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        sleepers.push_back(pid);
    }
    constexpr int kPasses = 200;
    std::vector<std::string> arguments{helper, "-n", "-P", "-L", std::to_string(kPasses), "-s", "0.001", "-x", "-J", "bytes_in,bytes_out",
                                       "-p", std::to_string(::getpid())};
    for (pid_t pid : sleepers) {
        arguments.push_back("-p");
        arguments.push_back(std::to_string(pid));
    }
    std::vector<char *> argv;
    for (auto &a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto _ : state) {
        const double before = childCPUSeconds();
        pid_t child = ::fork();
        if (child == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        state.SetIterationTime((childCPUSeconds() - before) / kPasses);
    }
    for (pid_t pid : sleepers) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    for (int fd : sockets) ::close(fd);
    state.SetLabel("CPU per pass: 32 pids, 2000 sockets");
}
BENCHMARK(BM_HelperPassOver32ProcessesWith2000Sockets)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

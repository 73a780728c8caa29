// One pass of the traffic-sampler helper (libexec/tallowgate/tallowgate-traffic-sampler): the
// TCP socket table read through NETLINK_SOCK_DIAG and the socket inodes of 32 processes, with
// 2000 TCP sockets of this user on the host (1000 loopback connections of this program, which
// is not among the 32: an ssh process tree holds a few sockets, the host many). The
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

std::vector<int> openLoopbackConnections(int count, int flags = SOCK_CLOEXEC) {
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
        int client = ::socket(AF_INET, SOCK_STREAM | flags, 0);
        if (::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) break;
        fds.push_back(client);
        fds.push_back(::accept4(listener, nullptr, nullptr, flags));
    }
    return fds;
}

void BM_HelperPassOver32ProcessesWith2000Sockets(benchmark::State &state) {
    const std::string helper = foundation::Bundle::main().helperPath("tallowgate-traffic-sampler");
    auto sockets = openLoopbackConnections(1000);
    // Each listed process holds both ends of one loopback connection, as an ssh process holds a
    // few sockets; they are made without close-on-exec, so the sleeper keeps them.
    std::vector<pid_t> sleepers;
    for (int i = 0; i < 32; ++i) {
        auto pair = openLoopbackConnections(1, 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/sleep", "sleep", "600", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        for (int fd : pair) ::close(fd);
        sleepers.push_back(pid);
    }
    const int kPasses = int(state.range(0));
    std::vector<std::string> arguments{helper, "-n", "-P", "-L", std::to_string(kPasses), "-s", "0.001", "-x", "-J", "bytes_in,bytes_out",
                                      };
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
// 200 passes (steady state, one dump among them) and 1 pass (a dump, with the helper's start-up).
BENCHMARK(BM_HelperPassOver32ProcessesWith2000Sockets)->Arg(200)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

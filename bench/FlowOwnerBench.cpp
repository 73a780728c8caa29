// Finding the program behind a new socket, as the interceptor does for each flow, while that
// program keeps many sockets in use: each round this process closes one of its four oldest
// sockets (lookups end about in the order they began) and opens a new one, which gets the
// number just freed, as a resolver's next lookup does; then it looks up the new socket's owner,
// which must be this process. The cost per look-up should not grow with the number of sockets
// in use: most look-ups find the socket at one of the first descriptors tried.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <random>

#include "platform/netext/FlowOwner.h"

namespace {

int newSocket() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

std::uint64_t inodeOf(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? std::uint64_t(info.st_ino) : 0;
}

void BM_OwnerOfANewSocketAmongSocketsInUse(benchmark::State &state) {
    const auto inUse = size_t(state.range(0));
    std::deque<int> sockets;
    for (size_t i = 0; i < inUse; ++i) sockets.push_back(newSocket());
    // The first look-ups find this process by its pid among all; afterwards it is a recent owner.
    for (int i = 0; i < 8; ++i) (void)netext::findSocketOwner(inodeOf(sockets.back()), ::getuid());
    std::mt19937 random(7);
    std::uniform_int_distribution<size_t> pick;
    size_t found = 0, lookups = 0;
    for (auto _ : state) {
        const auto ended = sockets.begin() + std::ptrdiff_t(pick(random) % std::min<size_t>(4, sockets.size()));
        ::close(*ended);
        sockets.erase(ended);
        sockets.push_back(newSocket());
        auto owner = netext::findSocketOwner(inodeOf(sockets.back()), ::getuid());
        found += owner && owner->pid == ::getpid();
        ++lookups;
    }
    for (int fd : sockets) ::close(fd);
    if (found != lookups) state.SkipWithError("a look-up did not find this process");
    state.SetLabel(std::to_string(inUse) + " sockets in use");
}
BENCHMARK(BM_OwnerOfANewSocketAmongSocketsInUse)->Arg(32)->Arg(128)->Arg(512)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

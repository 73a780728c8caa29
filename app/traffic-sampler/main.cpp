// tallowgate-traffic-sampler: the cumulative TCP byte totals of a few processes, once a second,
// in the shape the traffic monitor reads:
//
//   tallowgate-traffic-sampler -n -P -L 0 -s 1 -x -J bytes_in,bytes_out -p PID [-p PID ...]
//
// Each sample is a header line starting with ",", then "name.PID,in,out," for every listed
// process that still lives and belongs to this user. Totals count every TCP socket the process
// holds (bytes received, bytes the peer acknowledged), read through NETLINK_SOCK_DIAG, which
// needs no privileges for the user's own sockets. A socket the process closed stays counted, so
// a total never falls while the process lives. -L gives the number of samples (0: until
// stopped), -s the seconds between them; -n, -P, -x and -J are accepted as given.

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/system/SocketDiag.h"

namespace {

struct Counters {
    std::uint64_t in = 0, out = 0;
};

// Where a socket is found again without walking the whole table: its family and identity
// (addresses, ports, interface, cookie).
struct SocketAddress {
    std::uint8_t family = 0;
    inet_diag_sockid id{};
};

// inode -> counters of the user's TCP sockets, IPv4 and IPv6.
using SocketTable = std::unordered_map<std::uint64_t, Counters>;

// The kernel's socket table through NETLINK_SOCK_DIAG. A dump walks every TCP socket of the
// host (its cost grows with the host's socket hash tables, not with what we watch), so the
// sampler dumps only when a watched process holds a socket it has not seen, and otherwise asks
// for each watched socket by its identity.
class TCPCounters {
public:
    // Every TCP socket of uid in family: counters into table, identities into addresses.
    bool dump(std::uint8_t family, uid_t uid, SocketTable &table, std::unordered_map<std::uint64_t, SocketAddress> &addresses) {
        return diag_.dump(family, IPPROTO_TCP, kInfo, [&](const inet_diag_msg &m, const void *attributes, int length) {
            if (m.idiag_uid != uid || m.idiag_inode == 0) return;
            table[m.idiag_inode] = counters(attributes, length);
            addresses[m.idiag_inode] = SocketAddress{family, m.id};
        });
    }

    // The socket at address, when it still exists and is inode of uid.
    void lookup(const SocketAddress &address, std::uint64_t inode, uid_t uid, SocketTable &table) {
        diag_.lookup(address.family, IPPROTO_TCP, address.id, kInfo, [&](const inet_diag_msg &m, const void *attributes, int length) {
            if (m.idiag_uid == uid && m.idiag_inode == inode) table[inode] = counters(attributes, length);
        });
    }

private:
    static constexpr std::uint32_t kInfo = 1 << (INET_DIAG_INFO - 1);

    static Counters counters(const void *attributes, int length) {
        Counters counters;
        std::size_t size = 0;
        if (const void *data = sys::SocketDiag::attribute(attributes, length, INET_DIAG_INFO, &size)) {
            // Older kernels send a shorter structure; what is missing reads as 0.
            tcp_info info{};
            std::memcpy(&info, data, std::min(size, sizeof(info)));
            counters.in = info.tcpi_bytes_received;
            counters.out = info.tcpi_bytes_acked;
        }
        return counters;
    }

    sys::SocketDiag diag_;
};

// The socket inodes a process holds, or false when it is gone or not readable.
bool socketInodes(pid_t pid, std::vector<std::uint64_t> &inodes) {
    inodes.clear();
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = ::opendir(folder.c_str());
    if (!dir) return false;
    const int dirFD = ::dirfd(dir);
    char target[64];
    while (dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        ssize_t n = ::readlinkat(dirFD, entry->d_name, target, sizeof(target) - 1);
        if (n <= 8) continue;
        target[n] = '\0';
        if (std::strncmp(target, "socket:[", 8) != 0) continue;
        inodes.push_back(std::strtoull(target + 8, nullptr, 10));
    }
    ::closedir(dir);
    return true;
}

// The process's short name without commas (it ends up in a comma-separated line), when it
// exists and belongs to uid.
bool processName(pid_t pid, uid_t uid, std::string &name) {
    const std::string folder = "/proc/" + std::to_string(pid);
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || info.st_uid != uid) return false;
    int fd = ::open((folder + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[64];
    ssize_t n = ::read(fd, buffer, sizeof(buffer) - 1);
    ::close(fd);
    if (n < 0) return false;
    name.assign(buffer, size_t(n));
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    std::replace(name.begin(), name.end(), ',', '_');
    return true;
}

// What one process has moved: the sockets it holds now, and what its closed sockets moved.
struct ProcessTotals {
    std::map<std::uint64_t, Counters> open;
    Counters closed;
    Counters shown;  // never falls
};

struct Options {
    std::vector<pid_t> pids;
    long samples = 0;
    double interval = 1;
};

bool parse(int argc, char **argv, Options &options) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "-p") {
            const char *v = value();
            if (!v) return false;
            char *end = nullptr;
            long pid = std::strtol(v, &end, 10);
            if (*end || pid < 1) return false;
            options.pids.push_back(pid_t(pid));
        } else if (a == "-L") {
            const char *v = value();
            if (!v) return false;
            options.samples = std::strtol(v, nullptr, 10);
        } else if (a == "-s") {
            const char *v = value();
            if (!v) return false;
            options.interval = std::max(0.01, std::strtod(v, nullptr));
        } else if (a == "-J") {
            if (!value()) return false;
        } else if (a != "-n" && a != "-P" && a != "-x") {
            return false;
        }
    }
    return !options.pids.empty();
}

void emit(const std::string &line) {
    if (std::fputs(line.c_str(), stdout) < 0 || std::fflush(stdout) != 0) std::exit(0);  // reader gone
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: tallowgate-traffic-sampler [-n] [-P] [-L count] [-s seconds] [-x] [-J columns] -p PID...\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_DFL);
    const uid_t uid = ::getuid();
    std::map<pid_t, ProcessTotals> totals;
    TCPCounters diag;
    std::unordered_map<std::uint64_t, SocketAddress> addresses;  // watched TCP sockets seen in a dump
    std::unordered_set<std::uint64_t> otherSockets;             // watched sockets a dump did not list (not TCP)
    SocketTable table;
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    for (long sample = 0; options.samples == 0 || sample < options.samples; ++sample) {
        // The live listed processes of this user and their sockets.
        struct Live {
            pid_t pid;
            std::string name;
            std::vector<std::uint64_t> inodes;
        };
        std::vector<Live> live;
        std::unordered_set<std::uint64_t> watched;
        for (pid_t pid : options.pids) {
            Live process{pid, {}, {}};
            // A process that ended (or was never ours) is left out; its totals go with it.
            if (!processName(pid, uid, process.name) || !socketInodes(pid, process.inodes)) {
                totals.erase(pid);
                continue;
            }
            watched.insert(process.inodes.begin(), process.inodes.end());
            live.push_back(std::move(process));
        }
        std::erase_if(addresses, [&](const auto &entry) { return !watched.count(entry.first); });
        std::erase_if(otherSockets, [&](std::uint64_t inode) { return !watched.count(inode); });
        table.clear();
        bool unknown = false;
        for (std::uint64_t inode : watched) unknown = unknown || (!addresses.count(inode) && !otherSockets.count(inode));
        if (!unknown) {
            for (const auto &[inode, address] : addresses) diag.lookup(address, inode, uid, table);
            // A socket the lookup missed is looked for in a dump; when that does not list it
            // either, it left the tables (closed) and counts as closed from now on.
            for (auto it = addresses.begin(); it != addresses.end();) {
                if (table.count(it->first)) {
                    ++it;
                } else {
                    it = addresses.erase(it);
                    unknown = true;
                }
            }
        }
        if (unknown) {
            table.clear();
            std::unordered_map<std::uint64_t, SocketAddress> all;
            diag.dump(AF_INET, uid, table, all);
            diag.dump(AF_INET6, uid, table, all);
            for (std::uint64_t inode : watched) {
                if (auto it = all.find(inode); it != all.end()) addresses[inode] = it->second;
                else otherSockets.insert(inode);
            }
        }
        std::string block = ",bytes_in,bytes_out,\n";
        for (const Live &process : live) {
            ProcessTotals &counted = totals[process.pid];
            std::map<std::uint64_t, Counters> open;
            for (std::uint64_t inode : process.inodes)
                if (auto it = table.find(inode); it != table.end()) open[inode] = it->second;
            for (const auto &[inode, counters] : counted.open)
                if (!open.count(inode)) {
                    counted.closed.in += counters.in;
                    counted.closed.out += counters.out;
                }
            counted.open = std::move(open);
            Counters now = counted.closed;
            for (const auto &[inode, counters] : counted.open) {
                now.in += counters.in;
                now.out += counters.out;
            }
            counted.shown.in = std::max(counted.shown.in, now.in);
            counted.shown.out = std::max(counted.shown.out, now.out);
            block += process.name + "." + std::to_string(process.pid) + "," + std::to_string(counted.shown.in) + "," +
                     std::to_string(counted.shown.out) + ",\n";
        }
        emit(block);
        if (options.samples != 0 && sample + 1 >= options.samples) break;
        const long step = long(options.interval * 1e9);
        next.tv_nsec += step % 1000000000L;
        next.tv_sec += step / 1000000000L + next.tv_nsec / 1000000000L;
        next.tv_nsec %= 1000000000L;
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
    }
    return 0;
}

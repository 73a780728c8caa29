#pragma once
// What the benchmarks that run in a private network namespace share: finding the system's
// programs, running one to its end or quietly in the background, running the benchmark again
// inside "unshare -n", and a second namespace (the benchmark's "Internet") joined to this one by a
// veth pair.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Process.h"
#include "support/HelperProcess.h"

namespace nsbench {

// The path of a system program, or empty when it is not installed.
inline std::string which(const std::string &name) {
    for (const char *dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
        if (::access((dir + name).c_str(), X_OK) == 0) return dir + name;
    return {};
}

// Runs args (the program first) to its end, at most 20 s; true when it exited with 0.
inline bool run(const std::vector<std::string> &args) {
    auto r = foundation::runProcess(args[0], std::vector<std::string>(args.begin() + 1, args.end()), std::nullopt, 20);
    return r && r->exitStatus == 0;
}

// Starts a program in a process group of its own with its output thrown away.
inline std::unique_ptr<foundation::Process> startQuiet(const std::string &path, const std::vector<std::string> &args) {
    auto p = std::make_unique<foundation::Process>(path, args);
    p->setStandardOutput(foundation::ProcessStream::nullDevice());
    p->setStandardError(foundation::ProcessStream::nullDevice());
    p->setCreatesProcessGroup(true);
    (void)p->launch();
    return p;
}

// Runs this program again, with the same arguments, inside a new network namespace, with marker
// set in its environment; returns only when that cannot be done (the status to exit with).
inline int runAgainInANetworkNamespace(int argc, char **argv, const char *marker, const char *program) {
    ::setenv(marker, "1", 1);
    std::vector<char *> args{const_cast<char *>("unshare"), const_cast<char *>("-n")};
    std::string self = testsupport::selfExecutable();
    args.push_back(self.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(which("unshare").c_str(), args.data());
    std::perror((std::string(program) + ": unshare").c_str());
    return 1;
}

// Makes the "Internet": a network namespace held by a sleeping process, joined to this one by the
// veth pair <prefix>0 (here, 198.18.0.1/24) and <prefix>1 (there, address/24), loopback up on
// both sides. Returns the holder (enter its namespace with nsenter -t <pid> -n), or nothing with
// the reason in error.
inline std::unique_ptr<foundation::Process> makeInternet(const std::string &prefix, const std::string &address, std::string &error) {
    const std::string ip = which("ip"), nsenter = which("nsenter");
    if (!run({ip, "link", "set", "lo", "up"})) {
        error = "no loopback";
        return nullptr;
    }
    auto holder = startQuiet(which("unshare"), {"-n", "sleep", "3600"});
    const std::string pid = std::to_string(holder->pid());
    for (int i = 0; i < 100; ++i) {
        std::error_code a, b;
        if (std::filesystem::read_symlink("/proc/" + pid + "/ns/net", a) != std::filesystem::read_symlink("/proc/self/ns/net", b)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string here = prefix + "0", there = prefix + "1";
    if (!run({ip, "link", "add", here, "type", "veth", "peer", "name", there, "netns", pid}) ||
        !run({ip, "addr", "add", "198.18.0.1/24", "dev", here}) || !run({ip, "link", "set", here, "up"}) ||
        !run({nsenter, "-t", pid, "-n", ip, "link", "set", "lo", "up"}) ||
        !run({nsenter, "-t", pid, "-n", ip, "addr", "add", address + "/24", "dev", there}) ||
        !run({nsenter, "-t", pid, "-n", ip, "link", "set", there, "up"})) {
        error = "cannot make the veth pair";
        holder->kill();
        holder->waitUntilExit(5);
        return nullptr;
    }
    return holder;
}

}  // namespace nsbench

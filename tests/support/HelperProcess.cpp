/*
 * Starts, awaits and ends the processes a test needs. spawnHelper() runs this same executable
 * again with a gtest filter and a marker variable, which isHelperProcess() looks for in the new
 * process, and waitForExit() reaps the child. Processes that need not be children of the test are
 * found through /proc instead, by an entry in their environment or by their process group, and the
 * functions that end them poll until none is left or the time is up.
 */
#include "support/HelperProcess.h"

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

extern char **environ;

namespace testsupport {

pid_t spawnHelper(const std::string &test, const std::vector<std::string> &extraEnv) {
    std::string filter = "--gtest_filter=" + test;
    std::vector<std::string> args = {"/proc/self/exe", filter, "--gtest_also_run_disabled_tests"};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The caller's entries go first: where a name occurs twice, getenv() finds the first one, so
    // extraEnv wins over what is inherited.
    std::vector<std::string> env(extraEnv);
    env.emplace_back("TG_TEST_HELPER=1");
    for (char **e = environ; *e; ++e) env.emplace_back(*e);
    // argv and envp only point into args and env, so both must be complete before the pointers are
    // taken and must live until posix_spawn returns.
    std::vector<char *> envp;
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
}

bool isHelperProcess() { return std::getenv("TG_TEST_HELPER") != nullptr; }

int waitForExit(pid_t pid, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        // An exit status of 3 is returned as 3, an end by SIGKILL as 128 + 9 = 137.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // The pid is not a child of this process, or was already reaped. The caller sees the same
        // -1 as after a timeout.
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string selfExecutable() {
    char buf[PATH_MAX] = {};
    // readlink adds no terminating zero, so the string is built from the length it returns.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}


std::string readProcessFile(const std::string &path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    // Files under /proc report no useful size, so this reads until nothing more comes. A read
    // error ends the loop too and keeps what was read before it.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    ::close(fd);
    return text;
}

std::vector<pid_t> processesWithEnvironmentEntry(const std::string &entry, const std::string &text) {
    std::vector<pid_t> found;
    // With a zero byte on both sides only a whole entry matches: "A=1" finds neither "A=12" nor
    // "BA=1".
    const std::string marker = entry + '\0';
    std::error_code ec;
    for (const auto &process : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = process.path().filename().string();
        // Only all-digit names are processes, and stol() is reached only for those. This process
        // is left out because killProcessesWithEnvironmentEntry() would otherwise kill its own
        // caller.
        if (name.find_first_not_of("0123456789") != std::string::npos || pid_t(std::stol(name)) == ::getpid()) continue;
        // The arguments in cmdline are separated by zero bytes, not spaces, so text has to lie
        // within a single argument to be found.
        if (!text.empty() && readProcessFile(process.path() / "cmdline").find(text) == std::string::npos) continue;
        // An entry first in the environment has no separator before it.
        const std::string environment = '\0' + readProcessFile(process.path() / "environ");
        if (environment.find('\0' + marker) != std::string::npos) found.push_back(pid_t(std::stol(name)));
    }
    return found;
}

bool killProcessesWithEnvironmentEntry(const std::string &entry, const std::string &text, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        // Searching anew on each pass also catches processes started since the last one. The
        // deadline is checked before the kill, so with seconds at 0 this looks once and kills
        // nothing.
        auto left = processesWithEnvironmentEntry(entry, text);
        if (left.empty()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        for (pid_t pid : left) ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

namespace {

// True while the leader or a live member of its group is left (zombies waiting for their parent
// do not count).
bool groupHasLiveMember(pid_t group) {
    std::error_code ec;
    for (const auto &process : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = process.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses, so read after the last ')'.
        const std::string stat = readProcessFile(process.path() / "stat");
        // In "42 (a) b) S 1 42" the first ')' belongs to the name; only after the last one do
        // state, parent and group follow. A process that has just ended gives an empty text and is
        // skipped.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3 && (pgrp == group || std::stol(name) == group) &&
            state != 'Z')
            return true;
    }
    return false;
}

}  // namespace

bool endProcessGroup(pid_t leader, double seconds) {
    // kill(-1) would signal every process we may signal, and 0 stands for our own group, so
    // neither may get as far as send().
    if (leader <= 1) return true;
    auto gone = [leader] { return !groupHasLiveMember(leader); };
    // The leader too, should it not lead a group of its own.
    auto send = [leader](int signal) {
        ::kill(-leader, signal);
        ::kill(leader, signal);
    };
    send(SIGTERM);
    // The first pass waits for SIGTERM to work and then sends SIGKILL, the second waits for that.
    // Each has the full time, so 5 seconds can become 10. A leader that is our child remains a
    // zombie for the caller to reap.
    for (int signal : {SIGTERM, SIGKILL}) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!gone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (gone()) return true;
        if (signal == SIGTERM) send(SIGKILL);
    }
    return false;
}

}  // namespace testsupport

#include "platform/netext/NetAdmin.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "platform/foundation/ProcessParent.h"
#include "platform/netext/Interception.h"
#include "platform/netext/NetextLog.h"

namespace netext {

namespace {

constexpr const char *kExtensionRelativePath =
    "lib/tallowgate/extensions/net.quillmoor.tallowgate.transparent-proxy/tallowgate-proxy-extension";
constexpr const char *kPolkitRulesFolder = "/etc/polkit-1/rules.d";
// One rule file per granted user: "49-tallowgate-netadmin-<user>.rules". Earlier versions wrote
// one file for whoever was granted last.
constexpr const char *kPolkitRulePrefix = "49-tallowgate-netadmin";
// Which run of the helper intercepts in a network namespace: a lock file per namespace in a
// folder only root can write, holding the account's uid while its extension runs.
constexpr const char *kLockFolder = "/run/tallowgate";
// How long a start waits for another helper's short work (a "remove") before it says that
// another account's interception runs.
constexpr int kLockWaitMilliseconds = 5000;
constexpr int kExtensionExitGraceMilliseconds = 3000;

volatile pid_t extensionPid = 0;

void passOn(int signal) {
    if (extensionPid > 0) ::kill(extensionPid, signal);
}

// The user who asked: pkexec names it; run by root directly, root.
bool caller(uid_t &uid) {
    // Only pkexec (which runs us with a real user id of root) can name the user; anyone else is
    // who they are.
    const char *pk = ::getuid() == 0 ? std::getenv("PKEXEC_UID") : nullptr;
    if (!pk) {
        uid = ::getuid();
        return true;
    }
    char *end = nullptr;
    unsigned long v = std::strtoul(pk, &end, 10);
    if (!*pk || *end || v > 0xfffffffful) return false;
    uid = uid_t(v);
    return true;
}

std::string prefixOfSelf() {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return self.parent_path().parent_path().parent_path().string();  // <prefix>/libexec/tallowgate/<helper>
}

// Everything but the two capabilities leaves the bounding set first, so not even an exec as
// root gets more back.
bool limitBoundingSet() {
    for (int cap = 0; cap <= CAP_LAST_CAP; ++cap)
        if (cap != CAP_NET_ADMIN && cap != CAP_NET_RAW && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) return false;
    return true;
}

bool keepNetworkCapabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    const unsigned kept = (1u << CAP_NET_ADMIN) | (1u << CAP_NET_RAW);
    data[0].effective = data[0].permitted = data[0].inheritable = kept;
    if (::syscall(SYS_capset, &header, data) != 0) return false;
    for (int cap : {CAP_NET_ADMIN, CAP_NET_RAW})
        if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) return false;
    return true;
}

std::string accountName(uid_t uid) {
    struct passwd *pw = ::getpwuid(uid);
    return pw ? std::string(pw->pw_name) : "uid " + std::to_string(uid);
}

// The interception lock of this network namespace: held while a helper removes or intercepts.
class InterceptionLock {
public:
    ~InterceptionLock() { release(); }

    // Takes the lock for uid, waiting up to milliseconds for another holder; false with the
    // holder's uid in holder when it stays taken (or with an error when there is no lock).
    bool acquire(uid_t uid, int milliseconds, std::optional<uid_t> &holder) {
        holder.reset();
        struct stat ns {};
        if (::stat("/proc/self/ns/net", &ns) != 0) return fail("cannot read the network namespace");
        if (::mkdir(kLockFolder, 0700) != 0 && errno != EEXIST) return fail("cannot make " + std::string(kLockFolder));
        struct stat folder {};
        if (::lstat(kLockFolder, &folder) != 0 || !S_ISDIR(folder.st_mode) || folder.st_uid != 0 || (folder.st_mode & 077))
            return fail(std::string(kLockFolder) + " is not a folder only root can use");
        path_ = std::string(kLockFolder) + "/interception-" + std::to_string(ns.st_ino) + ".lock";
        for (int waited = 0;; waited += 100) {
            fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd_ < 0) return fail("cannot open " + path_);
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
                // The holder before may have removed the file while we opened it: only the file
                // at the path counts.
                struct stat held {}, named {};
                if (::fstat(fd_, &held) == 0 && ::stat(path_.c_str(), &named) == 0 && held.st_ino == named.st_ino) {
                    std::string text = std::to_string(uid) + "\n";
                    (void)!::ftruncate(fd_, 0);
                    (void)!::pwrite(fd_, text.data(), text.size(), 0);
                    return true;
                }
            } else {
                char buffer[32] = {};
                ssize_t n = ::pread(fd_, buffer, sizeof buffer - 1, 0);
                char *end = nullptr;
                unsigned long v = n > 0 ? std::strtoul(buffer, &end, 10) : 0;
                if (n > 0 && end != buffer) holder = uid_t(v);
            }
            ::close(fd_);
            fd_ = -1;
            if (waited >= milliseconds) return false;
            ::usleep(100 * 1000);
        }
    }

    void release() {
        if (fd_ < 0) return;
        ::unlink(path_.c_str());
        ::close(fd_);
        fd_ = -1;
    }

    const std::string &error() const { return error_; }
    int descriptor() const { return fd_; }

private:
    bool fail(const std::string &text) {
        error_ = text + ": " + std::strerror(errno);
        return false;
    }

    std::string path_;
    std::string error_;
    int fd_ = -1;
};

// Takes the lock or says why not (another account's interception runs: exit status 75).
int takeLock(InterceptionLock &lock, uid_t uid) {
    std::optional<uid_t> holder;
    if (lock.acquire(uid, kLockWaitMilliseconds, holder)) return 0;
    if (!lock.error().empty()) {
        netextLog("ERROR", "%s", lock.error().c_str());
        return 1;
    }
    std::string who = holder ? accountName(*holder) : std::string("another account");
    netextLog("ERROR", "interception is already on for %s on this computer; nothing was changed", who.c_str());
    // The broker reads this line on its channel and names the account to its user.
    std::printf("busy %s\n", who.c_str());
    std::fflush(stdout);
    return kNetAdminExitBusy;
}

bool allowedVariable(const std::string &name) {
    static const char *const names[] = {"HOME", "USER", "LOGNAME", "TALLOWGATE_PREFIX", "LANG"};
    for (const char *n : names)
        if (name == n) return true;
    return name.rfind("XDG_", 0) == 0;
}

int runExtension(const std::vector<std::string> &args) {
    std::vector<std::string> environment;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] != "--env" || i + 1 >= args.size()) return 64;
        const std::string &pair = args[++i];
        size_t eq = pair.find('=');
        if (eq == std::string::npos || !allowedVariable(pair.substr(0, eq)) || pair.find('\0') != std::string::npos) return 64;
        environment.push_back(pair);
    }
    uid_t uid = 0;
    if (::geteuid() != 0 || !caller(uid)) {
        netextLog("ERROR", "must be started by root or through pkexec");
        return 77;
    }
    std::string extension = prefixOfSelf() + "/" + kExtensionRelativePath;
    if (::access(extension.c_str(), X_OK) != 0) {
        netextLog("ERROR", "no extension at %s", extension.c_str());
        return 1;
    }
    // For another user the extension gets CAP_NET_ADMIN: only a program that user cannot change.
    if (uid != 0 && !ownedByRootAlone(extension)) {
        netextLog("ERROR", "%s can be changed by others than root; refused", extension.c_str());
        return kNetAdminExitUnsafeExtension;
    }
    struct passwd *pw = ::getpwuid(uid);
    if (!pw) return 77;
    const gid_t gid = pw->pw_gid;
    const std::string name = pw->pw_name;

    // One interception per network namespace: another account's running one is left alone.
    InterceptionLock lock;
    if (int refused = takeLock(lock, uid)) return refused;
    if (interception::installed()) netextLog("WARN", "removing the interception an earlier run left");
    (void)interception::remove();

    // Standard input is the starter's lifeline when it is a pipe: its end (the broker asked the
    // extension to end, or the broker is gone) ends the extension, which the starter may not be
    // allowed to signal itself.
    struct stat in {};
    const bool lifeline = ::fstat(STDIN_FILENO, &in) == 0 && S_ISFIFO(in.st_mode);

    // For another user the extension's files (and the programs it trusts as the application)
    // are the helper's own installation, whatever the caller names; root may choose its own.
    if (uid != 0) {
        std::erase_if(environment, [](const std::string &pair) { return pair.rfind("TALLOWGATE_PREFIX=", 0) == 0; });
        environment.push_back("TALLOWGATE_PREFIX=" + prefixOfSelf());
    }
    environment.push_back("TALLOWGATE_INTERCEPTION=1");
    // Every flow and every lookup costs the extension descriptors: it may use as many as the
    // system allows this helper.
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &files);
    }
    const pid_t helper = ::getpid();
    environment.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        // The extension's output goes with the helper's errors: standard output is the helper's
        // word to the starter, which only the helper may write.
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) ::dup2(null, STDIN_FILENO);
        std::vector<char *> envp;
        for (auto &e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        // Root asking for itself (a root session, the tests) stays root: limiting its
        // capabilities would only keep its own extension from checking its own broker.
        bool dropped = uid == 0 || (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) == 0 && ::initgroups(name.c_str(), gid) == 0 &&
                                    ::setgid(gid) == 0 && limitBoundingSet() && ::setuid(uid) == 0 && keepNetworkCapabilities() &&
                                    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0);
        if (!dropped) {
            std::fprintf(stderr, "tallowgate-netadmin: cannot drop privileges: %s\n", std::strerror(errno));
            ::_exit(77);
        }
        // The extension holds the namespace's lock as long as it runs (a copy of the helper's
        // descriptor: the lock is freed when both are closed), and a helper that ends however
        // it does (killed as well) asks it to end: it removes its table then. A change of user
        // clears the death signal, so it is set after that; the helper may have gone already.
        if (lock.descriptor() >= 0) ::fcntl(lock.descriptor(), F_SETFD, 0);
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) != 0 || ::getppid() != helper) ::_exit(1);
        char *argv[] = {extension.data(), nullptr};
        ::execve(extension.c_str(), argv, envp.data());
        ::_exit(127);
    }
    extensionPid = child;
    for (int s : {SIGTERM, SIGINT, SIGHUP}) ::signal(s, passOn);
    ::signal(SIGPIPE, SIG_IGN);
    // The starter learns which process the extension is from the helper, not from the process
    // (whose executable it may not read): "extension <pid> <start time>".
    if (auto start = foundation::processStartTime(child)) {
        std::printf("extension %d %llu\n", int(child), static_cast<unsigned long long>(*start));
        std::fflush(stdout);
    }
    netextLog("INFO", "started the extension for %s (process %d)", name.c_str(), int(child));

    int status = 0;
    int pidfd = int(::syscall(SYS_pidfd_open, child, 0));
    using Clock = std::chrono::steady_clock;
    bool ending = false;
    std::optional<Clock::time_point> killAt;  // asked to end: killed if still there then
    for (;;) {
        pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child || (done < 0 && errno != EINTR)) break;
        if (killAt && Clock::now() >= *killAt) {
            netextLog("WARN", "the extension did not end in time; killed");
            ::kill(child, SIGKILL);
            killAt.reset();
            continue;
        }
        // Until the kill's time (a signal that wakes us early does not put it off); without a
        // pidfd (an older kernel) the child's end is looked for five times a second.
        int timeout = -1;
        if (killAt)
            timeout = int(std::chrono::duration_cast<std::chrono::milliseconds>(*killAt - Clock::now()).count()) + 1;
        if (pidfd < 0) timeout = timeout < 0 ? 200 : std::min(timeout, 200);
        pollfd fds[2] = {{pidfd, POLLIN, 0}, {lifeline && !ending ? STDIN_FILENO : -1, POLLIN, 0}};
        int ready = ::poll(fds, 2, timeout);
        if (ready > 0 && fds[1].revents) {
            char byte;
            if (::read(STDIN_FILENO, &byte, 1) <= 0) {
                ending = true;
                killAt = Clock::now() + std::chrono::milliseconds(kExtensionExitGraceMilliseconds);
                ::kill(child, SIGTERM);
            }
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    // However the extension ended, nothing of the interception stays.
    if (auto removed = interception::remove(); !removed)
        netextLog("ERROR", "%s", removed.error().localizedDescription().c_str());
    lock.release();
    if (WIFSIGNALED(status))
        netextLog(WTERMSIG(status) == SIGTERM ? "INFO" : "ERROR", "the extension ended by signal %d", WTERMSIG(status));
    else if (WEXITSTATUS(status) != 0)
        netextLog("ERROR", "the extension ended with status %d", WEXITSTATUS(status));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether name is safe in a file name and a JavaScript string.
bool plainAccountName(const std::string &name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
    return name[0] != '.';
}

std::string ruleFile(const std::string &user) { return netAdminGrantRuleFile(user); }

// Removes path; false (said on standard error, with the path and why) when it stays.
bool removeRule(const std::string &path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    netextLog("ERROR", "cannot remove %s: %s", path.c_str(), std::strerror(errno));
    return false;
}

// The file of earlier versions when it was written for user (it names one user only): false
// when it stays.
bool removeEarlierRule(const std::string &user) {
    const std::string earlier = std::string(kPolkitRulesFolder) + "/" + kPolkitRulePrefix + ".rules";
    std::ifstream in(earlier);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find("subject.user == \"" + user + "\"") == std::string::npos || removeRule(earlier);
}

int grant(bool allow) {
    uid_t uid = 0;
    if (::geteuid() != 0 || !caller(uid)) return 77;
    struct passwd *pw = ::getpwuid(uid);
    if (!pw || !plainAccountName(pw->pw_name)) return 77;
    const std::string user = pw->pw_name;
    const std::string path = ruleFile(user);
    const bool earlierGone = removeEarlierRule(user);
    if (!allow) {
        // Both files are tried; the revoke succeeds only when neither stays.
        const bool removed = removeRule(path) && earlierGone;
        if (removed) netextLog("INFO", "interception grant of %s revoked", user.c_str());
        return removed ? 0 : 1;
    }
    std::error_code ec;
    std::filesystem::create_directories(kPolkitRulesFolder, ec);
    std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        // Only this user, only from an active local session (a desktop's, not an SSH login's),
        // only as root and only the helper's own work: starting the extension, removing
        // leftovers, revoking. A check that names no command and no target (pkcheck, which runs
        // nothing; pkexec always names both) is answered too: it asks whether the grant stands.
        out << "// Written by tallowgate-netadmin grant; removed by tallowgate-netadmin revoke,\n"
               "// by deactivating the proxy extension, and by scripts/uninstall.\n"
               "polkit.addRule(function(action, subject) {\n"
               "    if (action.id != \""
            << kNetAdminPolkitAction << "\" || subject.user != \"" << user
            << "\" || !subject.local || !subject.active)\n"
               "        return polkit.Result.NOT_HANDLED;\n"
               "    var target = action.lookup(\"user\"), command = action.lookup(\"command_line\");\n"
               "    if (target == \"root\" && /^\\S+ (run-extension|remove|revoke)( |$)/.test(command))\n"
               "        return polkit.Result.YES;\n"
               "    if (target === undefined && command === undefined)\n"
               "        return polkit.Result.YES;\n"
               "    return polkit.Result.NOT_HANDLED;\n"
               "});\n";
        if (!out) return 1;
    }
    ::chmod(temporary.c_str(), 0644);
    bool written = std::rename(temporary.c_str(), path.c_str()) == 0;
    netextLog(written ? "INFO" : "ERROR", "interception %s for %s", written ? "granted" : "could not be granted", user.c_str());
    return written ? 0 : 1;
}

int removeLeftovers() {
    if (::geteuid() != 0) return 77;
    uid_t uid = 0;
    if (!caller(uid)) return 77;
    // A running interception (this account's or another's) is not a leftover.
    InterceptionLock lock;
    std::optional<uid_t> holder;
    // A helper that was killed leaves its extension ending (and holding the lock) a moment.
    if (!lock.acquire(uid, kLockWaitMilliseconds, holder)) {
        if (!lock.error().empty()) {
            netextLog("ERROR", "%s", lock.error().c_str());
            return 1;
        }
        netextLog("INFO", "interception runs for %s; nothing removed", holder ? accountName(*holder).c_str() : "another account");
        return 0;
    }
    const bool found = interception::installed();
    auto removed = interception::remove();
    if (!removed) netextLog("ERROR", "%s", removed.error().localizedDescription().c_str());
    else if (found) netextLog("WARN", "removed the interception an earlier run left");
    return removed ? 0 : 1;
}

}  // namespace

std::string netAdminGrantRuleFile(const std::string &user) {
    return std::string(kPolkitRulesFolder) + "/" + kPolkitRulePrefix + "-" + user + ".rules";
}

bool ownedByRootAlone(const std::string &path) {
    std::filesystem::path p = path;
    for (; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) return false;
        if (p == p.root_path()) break;
    }
    return true;
}

int runNetAdmin(const std::vector<std::string> &arguments) {
    openNetextLog(kNetAdminExecutableName, kNetAdminExecutableName);
    if (arguments.empty()) {
        std::fprintf(stderr, "usage: tallowgate-netadmin run-extension [--env NAME=VALUE]... | remove | grant | revoke\n");
        return 64;
    }
    const std::string &command = arguments[0];
    if (command == "run-extension") return runExtension(arguments);
    if (arguments.size() != 1) return 64;
    if (command == "remove") return removeLeftovers();
    if (command == "grant") return grant(true);
    if (command == "revoke") return grant(false);
    return 64;
}

std::vector<std::string> netAdminExtensionCommand(const std::string &helperPath) {
    std::vector<std::string> command;
    if (::geteuid() != 0) command.push_back("/usr/bin/pkexec");
    command.push_back(helperPath);
    command.push_back("run-extension");
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        if (eq != std::string::npos && allowedVariable(entry.substr(0, eq))) {
            command.push_back("--env");
            command.push_back(entry);
        }
    }
    return command;
}

}  // namespace netext

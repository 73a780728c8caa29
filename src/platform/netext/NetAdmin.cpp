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
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/netext/Interception.h"

namespace netext {

namespace {

constexpr const char *kExtensionRelativePath =
    "lib/tallowgate/extensions/net.quillmoor.tallowgate.transparent-proxy/tallowgate-proxy-extension";
constexpr const char *kPolkitRulePath = "/etc/polkit-1/rules.d/49-tallowgate-netadmin.rules";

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

// An executable only root can change (the file and every folder above it).
bool ownedByRoot(const std::string &path) {
    std::filesystem::path p = path;
    for (; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) return false;
        if (p == p.root_path()) break;
    }
    return true;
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
        std::fprintf(stderr, "tallowgate-netadmin: must be started by root or through pkexec\n");
        return 77;
    }
    std::string extension = prefixOfSelf() + "/" + kExtensionRelativePath;
    if (::access(extension.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "tallowgate-netadmin: no extension at %s\n", extension.c_str());
        return 1;
    }
    // For another user the extension gets CAP_NET_ADMIN: only a program that user cannot change.
    if (uid != 0 && !ownedByRoot(extension)) {
        std::fprintf(stderr, "tallowgate-netadmin: %s can be changed by others than root; refused\n", extension.c_str());
        return 77;
    }
    struct passwd *pw = ::getpwuid(uid);
    if (!pw) return 77;
    const gid_t gid = pw->pw_gid;
    const std::string name = pw->pw_name;

    if (interception::installed()) std::fprintf(stderr, "tallowgate-netadmin: removing the interception an earlier run left\n");
    (void)interception::remove();

    environment.push_back("TALLOWGATE_INTERCEPTION=1");
    environment.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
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
        char *argv[] = {extension.data(), nullptr};
        ::execve(extension.c_str(), argv, envp.data());
        ::_exit(127);
    }
    extensionPid = child;
    for (int s : {SIGTERM, SIGINT, SIGHUP}) ::signal(s, passOn);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    // However the extension ended, nothing of the interception stays.
    if (auto removed = interception::remove(); !removed)
        std::fprintf(stderr, "tallowgate-netadmin: %s\n", removed.error().localizedDescription().c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int grant(bool allow) {
    uid_t uid = 0;
    if (::geteuid() != 0 || !caller(uid)) return 77;
    if (!allow) return ::unlink(kPolkitRulePath) == 0 || errno == ENOENT ? 0 : 1;
    struct passwd *pw = ::getpwuid(uid);
    if (!pw) return 77;
    std::string user = pw->pw_name;
    for (char c : user)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return 77;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(kPolkitRulePath).parent_path(), ec);
    std::string temporary = std::string(kPolkitRulePath) + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << "// Written by tallowgate-netadmin grant; removed by tallowgate-netadmin revoke.\n"
               "polkit.addRule(function(action, subject) {\n"
               "    if (action.id == \""
            << kNetAdminPolkitAction << "\" && subject.user == \"" << user
            << "\" && action.lookup(\"command_line\").indexOf(\" run-extension\") >= 0)\n"
               "        return polkit.Result.YES;\n"
               "});\n";
        if (!out) return 1;
    }
    ::chmod(temporary.c_str(), 0644);
    return std::rename(temporary.c_str(), kPolkitRulePath) == 0 ? 0 : 1;
}

}  // namespace

int runNetAdmin(const std::vector<std::string> &arguments) {
    if (arguments.empty()) {
        std::fprintf(stderr, "usage: tallowgate-netadmin run-extension [--env NAME=VALUE]... | remove | grant | revoke\n");
        return 64;
    }
    const std::string &command = arguments[0];
    if (command == "run-extension") return runExtension(arguments);
    if (arguments.size() != 1) return 64;
    if (command == "remove") {
        if (::geteuid() != 0) return 77;
        auto removed = interception::remove();
        if (!removed) std::fprintf(stderr, "tallowgate-netadmin: %s\n", removed.error().localizedDescription().c_str());
        return removed ? 0 : 1;
    }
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

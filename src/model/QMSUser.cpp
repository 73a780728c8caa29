/*
 * Answers who the effective user is, whether they are an administrator and which ports they may
 * bind, from the group and passwd databases and /proc. The shared record keeps no answers, only
 * the two functions it asks, so each call reads the system again. Without a group source nobody is
 * an administrator; without a port check the limit is 1024.
 */
#include "model/QMSUser.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <grp.h>
#include <mutex>
#include <pwd.h>
#include <unistd.h>

namespace {

// Group names that make a user an administrator.
constexpr const char *kAdminGroups[] = {"sudo", "admin"};

// The buffer doubles from 4096 bytes up to 1 MiB while the entry does not fit. The name points
// into that buffer, so it is copied out before returning.
std::optional<std::string> groupName(gid_t gid) {
    std::vector<char> buffer(4096);
    for (;;) {
        struct group entry {};
        struct group *result = nullptr;
        int rc = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !result || !result->gr_name) return std::nullopt;
        return std::string(result->gr_name);
    }
}

// The passwd entry's login name and comment of the effective user.
std::optional<std::pair<std::string, std::string>> passwdEntry() {
    std::vector<char> buffer(4096);
    for (;;) {
        struct passwd entry {};
        struct passwd *result = nullptr;
        int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !result) return std::nullopt;
        return std::make_pair(std::string(result->pw_name ? result->pw_name : ""),
                              std::string(result->pw_gecos ? result->pw_gecos : ""));
    }
}

}  // namespace

// The port check is installed inside the once block, so no caller can see the shared record
// without it.
std::shared_ptr<QMSUser> QMSUser::currentUser() {
    static std::once_flag once;
    static std::shared_ptr<QMSUser> shared;
    std::call_once(once, [] {
        shared = std::make_shared<QMSUser>(&QMSUser::processGroupNames);
        shared->setPortBindingCheck(&QMSUser::processMayBindPort);
    });
    return shared;
}

QMSUser::QMSUser(GroupNamesSource source) : source_(std::move(source)) {}

bool QMSUser::isMemberOfAdminGroup() const {
    if (!source_) return false;
    auto names = source_();
    return names && isAdminGroupList(*names);
}

bool QMSUser::mayBindPort(long port, unsigned effectiveUID, const std::string &processStatus, long firstUnprivilegedPort) {
    if (port >= firstUnprivilegedPort || effectiveUID == 0) return true;
    // CAP_NET_BIND_SERVICE is capability 10 of the effective set.
    std::istringstream lines(processStatus);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("CapEff:", 0) != 0) continue;
        try {
            // Hexadecimal 400 has bit 10 set and gives true; 3ff gives false. A value that cannot
            // be read counts as no capability, as does a missing line.
            return (std::stoull(line.substr(7), nullptr, 16) >> 10) & 1;
        } catch (...) {
            return false;
        }
    }
    return false;
}

bool QMSUser::mayBindPort(long port) const { return portBindingCheck_ ? portBindingCheck_(port) : port >= 1024; }

bool QMSUser::processMayBindPort(long port) {
    std::ifstream statusFile("/proc/self/status");
    std::stringstream status;
    // If the file cannot be opened the text stays empty, which means no capability.
    status << statusFile.rdbuf();
    long first = 1024;
    if (std::ifstream sysctl("/proc/sys/net/ipv4/ip_unprivileged_port_start"); sysctl) sysctl >> first;
    return mayBindPort(port, ::geteuid(), status.str(), first);
}

bool QMSUser::isAdminGroupList(const std::vector<std::string> &names) {
    for (const auto &name : names)
        for (const char *admin : kAdminGroups)
            if (name == admin) return true;
    return false;
}

std::optional<std::vector<std::string>> QMSUser::processGroupNames() {
    int count = ::getgroups(0, nullptr);
    if (count < 0) return std::nullopt;
    std::vector<gid_t> gids(static_cast<size_t>(count));
    if (count > 0) {
        // The first call only asked for the number of groups; the list is cut to what this one
        // really returns.
        count = ::getgroups(count, gids.data());
        if (count < 0) return std::nullopt;
        gids.resize(static_cast<size_t>(count));
    }
    // The system need not list the effective group among the supplementary ones, so it is added
    // here and may appear twice.
    gids.insert(gids.begin(), ::getegid());

    std::vector<std::string> names;
    for (gid_t gid : gids)
        if (auto name = groupName(gid)) names.push_back(*name);
    return names;
}

std::string QMSUser::userName() const {
    auto entry = passwdEntry();
    return entry ? entry->first : std::string();
}

std::string QMSUser::fullName() const {
    auto entry = passwdEntry();
    if (!entry) return {};
    // "Full Name,Room 5" gives "Full Name"; ",Room 5" leaves nothing and falls back to the login
    // name.
    std::string full = entry->second.substr(0, entry->second.find(','));
    return full.empty() ? entry->first : full;
}

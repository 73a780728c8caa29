#include "platform/netext/FlowOwner.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <tuple>
#include <unordered_set>

#include "platform/foundation/ProcessParent.h"
#include "platform/system/SocketDiag.h"
#include "platform/system/Workspace.h"

namespace netext {

namespace {

// ---- Addresses ----

// An address and port as sock_diag compares them: IPv4 (also when written IPv4-mapped) or IPv6.
struct DiagAddress {
    bool valid = false;
    bool v4 = false;
    std::uint8_t bytes[16] = {};  // IPv4: the first 4
    std::uint16_t port = 0;       // network order

    bool isAny() const {
        for (int i = 0; i < (v4 ? 4 : 16); ++i)
            if (bytes[i]) return false;
        return true;
    }
};

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

DiagAddress diagAddressOf(const sockaddr_storage &address) {
    DiagAddress e;
    if (address.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(address);
        e.valid = e.v4 = true;
        std::memcpy(e.bytes, &in.sin_addr, 4);
        e.port = in.sin_port;
    } else if (address.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(address);
        e.valid = true;
        e.port = in6.sin6_port;
        if (std::memcmp(&in6.sin6_addr, kMappedPrefix, 12) == 0) {
            e.v4 = true;
            std::memcpy(e.bytes, reinterpret_cast<const std::uint8_t *>(&in6.sin6_addr) + 12, 4);
        } else {
            std::memcpy(e.bytes, &in6.sin6_addr, 16);
        }
    }
    return e;
}

// The 16 bytes of e in family (AF_INET: the IPv4 address in the first word; AF_INET6: IPv4 as
// IPv4-mapped).
void putAddress(const DiagAddress &e, int family, __be32 out[4]) {
    std::uint8_t bytes[16] = {};
    if (family == AF_INET6 && e.v4) {
        std::memcpy(bytes, kMappedPrefix, 12);
        std::memcpy(bytes + 12, e.bytes, 4);
    } else {
        std::memcpy(bytes, e.bytes, e.v4 ? 4 : 16);
    }
    std::memcpy(out, bytes, 16);
}

// Whether the address a socket of family reports (idiag_src or idiag_dst) is e, or the wildcard.
enum class AddressMatch { No, Any, Same };
AddressMatch compareAddress(const __be32 reported[4], int family, const DiagAddress &e) {
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(reported);
    DiagAddress seen;
    if (family == AF_INET) {
        seen.v4 = true;
        std::memcpy(seen.bytes, bytes, 4);
    } else if (std::memcmp(bytes, kMappedPrefix, 12) == 0) {
        seen.v4 = true;
        std::memcpy(seen.bytes, bytes + 12, 4);
    } else {
        std::memcpy(seen.bytes, bytes, 16);
    }
    // An IPv6 socket bound to "::" also takes IPv4 (unless it is IPv6-only, checked by the caller).
    if (seen.isAny()) return AddressMatch::Any;
    if (seen.v4 != e.v4) return AddressMatch::No;
    return std::memcmp(seen.bytes, e.bytes, e.v4 ? 4 : 16) == 0 ? AddressMatch::Same : AddressMatch::No;
}

inet_diag_sockid socketID(const DiagAddress &source, const DiagAddress &destination, int family) {
    inet_diag_sockid id{};
    id.idiag_sport = source.port;
    id.idiag_dport = destination.port;
    putAddress(source, family, id.idiag_src);
    putAddress(destination, family, id.idiag_dst);
    id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return id;
}

std::optional<FlowSocket> socketOf(const inet_diag_msg &m) {
    if (m.idiag_inode == 0) return std::nullopt;  // a socket in TIME_WAIT: no process holds it
    return FlowSocket{m.idiag_inode, m.idiag_uid};
}

std::optional<FlowSocket> findTCPSocket(sys::SocketDiag &diag, const DiagAddress &local, const DiagAddress &remote, int family) {
    std::optional<FlowSocket> found;
    diag.lookup(family, IPPROTO_TCP, socketID(local, remote, family), 0, [&](const inet_diag_msg &m, const void *, int) {
        if (m.id.idiag_sport == local.port && m.id.idiag_dport == remote.port) found = socketOf(m);
    });
    return found;
}

// The UDP socket that sends from local to remote: the kernel's own lookup first (it scores
// connected and bound sockets as it does for an arriving datagram), then, should that not find
// it, a walk through the whole table: a connected socket with both addresses wins over one
// bound to local's address, which wins over one bound to the wildcard address.
std::optional<FlowSocket> findUDPSocket(sys::SocketDiag &diag, const DiagAddress &local, const DiagAddress &remote, int family) {
    std::optional<FlowSocket> found;
    if (!local.isAny()) {
        // Here the kernel reads idiag_src as the datagram's source: the peer.
        diag.lookup(family, IPPROTO_UDP, socketID(remote, local, family), 0, [&](const inet_diag_msg &m, const void *, int) {
            if (m.id.idiag_sport == local.port && (m.id.idiag_dport == remote.port || m.id.idiag_dport == 0)) found = socketOf(m);
        });
        if (found) return found;
    }
    int best = 0;
    auto consider = [&](int reportedFamily) {
        return [&, reportedFamily](const inet_diag_msg &m, const void *attributes, int length) {
            if (m.id.idiag_sport != local.port || m.idiag_inode == 0) return;
            if (local.v4 && reportedFamily == AF_INET6) {
                std::size_t size = 0;
                const void *v6only = sys::SocketDiag::attribute(attributes, length, INET_DIAG_SKV6ONLY, &size);
                if (v6only && size >= 1 && *static_cast<const std::uint8_t *>(v6only)) return;
            }
            int score = 2;  // the wildcard in local stands for any address
            if (!local.isAny()) switch (compareAddress(m.id.idiag_src, reportedFamily, local)) {
                    case AddressMatch::No: return;
                    case AddressMatch::Any: score = 1; break;
                    case AddressMatch::Same: break;
                }
            if (m.id.idiag_dport == 0) {
                if (compareAddress(m.id.idiag_dst, reportedFamily, remote) != AddressMatch::Any) return;
                score += 1;
            } else {
                if (m.id.idiag_dport != remote.port || compareAddress(m.id.idiag_dst, reportedFamily, remote) != AddressMatch::Same)
                    return;
                score += 2;
            }
            if (score > best) {
                best = score;
                found = socketOf(m);
            }
        };
    };
    diag.dump(family, IPPROTO_UDP, 0, consider(family));
    // A dual-stack IPv6 socket sends IPv4 too.
    if (family == AF_INET && best < 4) diag.dump(AF_INET6, IPPROTO_UDP, 0, consider(AF_INET6));
    return found;
}

// ---- /proc ----

constexpr std::size_t kMaxProcFileBytes = 256 * 1024;
constexpr std::size_t kMaxDesktopFileBytes = 1024 * 1024;
constexpr int kMaxAncestors = 64;

std::string readSmallFile(const std::string &path, std::size_t limit = kMaxProcFileBytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return {};
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, std::size_t(n));
        if (text.size() >= limit) {
            text.resize(limit);
            break;
        }
    }
    ::close(fd);
    return text;
}

std::string pidFolder(const std::string &procRoot, pid_t pid) { return procRoot + "/" + std::to_string(pid); }

// The target of the link at path (relative to folder), or empty; *missing tells that the link
// (its process) is gone.
std::string readLink(int folder, const std::string &path, bool *missing = nullptr) {
    char target[4096];
    ssize_t n = ::readlinkat(folder, path.c_str(), target, sizeof(target));
    if (missing) *missing = n < 0 && errno == ENOENT;
    if (n <= 0 || std::size_t(n) >= sizeof(target)) return {};
    return std::string(target, std::size_t(n));
}

// The exe link at path (relative to folder). That of a program whose file was replaced (an
// update) ends in " (deleted)"; the program is still the one at that path.
std::string executableAt(int folder, const std::string &path, bool *missing = nullptr) {
    std::string executable = readLink(folder, path, missing);
    constexpr std::string_view kDeleted = " (deleted)";
    if (executable.size() > kDeleted.size() &&
        executable.compare(executable.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        executable.resize(executable.size() - kDeleted.size());
    return executable;
}

std::string executableOf(const std::string &procRoot, pid_t pid, bool *missing = nullptr) {
    return executableAt(AT_FDCWD, pidFolder(procRoot, pid) + "/exe", missing);
}

bool linksTo(int fds, long fd, std::string_view socketLink) {
    char name[24], target[64];
    std::snprintf(name, sizeof name, "%ld", fd);
    ssize_t n = ::readlinkat(fds, name, target, sizeof(target));
    return n == ssize_t(socketLink.size()) && std::memcmp(target, socketLink.data(), socketLink.size()) == 0;
}

// The descriptor of socketLink in the fd folder fds (open), or -1. The likely ones are tried
// first: a new socket gets the lowest free descriptor, often one that the program's recent
// connections had (near, latest first: the latest one and its neighbours, then the others from
// the oldest), else mostly one above those the program keeps open for its
// whole life (the folder's size is the count of descriptors). Then all from the highest down.
long socketDescriptorIn(int fds, std::string_view socketLink, const std::vector<long> &near = {}) {
    struct stat info {};
    const bool counted = ::fstat(fds, &info) == 0;
    // A process that has ended holds nothing (its folder counts no descriptors).
    if (counted && info.st_size == 0) return -1;
    // Each descriptor is tried once, however many sockets the program has in use.
    std::unordered_set<long> tried;
    auto tryAt = [&](long fd) { return fd >= 0 && tried.insert(fd).second && linksTo(fds, fd, socketLink); };
    if (!near.empty())
        for (long fd : {near.front(), near.front() + 1, near.front() - 1, near.front() + 2})
            if (tryAt(fd)) return fd;
    // Then the oldest first: with several lookups under way, the descriptor a new socket gets is
    // the one that ended first, which was found the longest ago.
    for (auto it = near.rbegin(); it != near.rend(); ++it)
        if (tryAt(*it)) return *it;
    if (counted)
        for (long fd = long(info.st_size) - 1; fd >= 0 && fd >= long(info.st_size) - 2; --fd)
            if (tryAt(fd)) return fd;
    const int listing = ::openat(fds, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // a reading position of its own
    if (listing < 0) return -1;
    DIR *dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return -1;
    }
    std::vector<long> all;
    while (dirent *entry = ::readdir(dir))
        if (entry->d_name[0] != '.') all.push_back(std::strtol(entry->d_name, nullptr, 10));
    ::closedir(dir);
    std::sort(all.begin(), all.end(), std::greater<>());
    for (long fd : all)
        if (tryAt(fd)) return fd;
    return -1;
}

bool holdsSocket(const std::string &procRoot, pid_t pid, std::string_view socketLink) {
    const int fds = ::open((pidFolder(procRoot, pid) + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0) return false;
    const bool found = socketDescriptorIn(fds, socketLink) >= 0;
    ::close(fds);
    return found;
}

std::vector<pid_t> listProcesses(const std::string &procRoot) {
    std::vector<pid_t> pids;
    DIR *dir = ::opendir(procRoot.c_str());
    if (!dir) return pids;
    while (dirent *entry = ::readdir(dir)) {
        char *end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (*end == '\0' && pid > 0 && end != entry->d_name) pids.push_back(pid_t(pid));
    }
    ::closedir(dir);
    return pids;
}

// A process whose socket was found lately, with its folder and fd folder kept open. They stay
// bound to that process: once it has ended nothing is found through them, even when another
// process got its pid, so the start time read when it was noted is still its own.
struct RecentOwner {
    std::string procRoot;
    pid_t pid = 0;
    std::optional<std::uint64_t> startTime;
    int folder = -1, fds = -1;
    // The descriptors its latest sockets were found at, latest first.
    std::vector<long> recentSockets() const {
        std::lock_guard lock(socketsMutex);
        return sockets;
    }
    void noteSocket(long fd) const {
        std::lock_guard lock(socketsMutex);
        if (auto it = std::find(sockets.begin(), sockets.end(), fd); it != sockets.end()) sockets.erase(it);
        sockets.insert(sockets.begin(), fd);
        if (sockets.size() > kRecentSockets) sockets.pop_back();
    }
    // Enough for the lookups and connections a busy program has under way at once: the socket
    // a new one reuses the number of was found the longest ago, and one no longer listed here
    // is looked for through the whole folder.
    static constexpr size_t kRecentSockets = 1024;
    mutable std::mutex socketsMutex;
    mutable std::vector<long> sockets;  // guarded by socketsMutex

    RecentOwner() = default;
    RecentOwner(const RecentOwner &) = delete;
    RecentOwner &operator=(const RecentOwner &) = delete;
    ~RecentOwner() {
        for (int fd : {folder, fds})
            if (fd >= 0) ::close(fd);
    }
};

// Programs open many connections one after another, so the latest owners are looked at first.
class RecentOwners {
public:
    std::vector<std::shared_ptr<const RecentOwner>> list(const std::string &procRoot) {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<const RecentOwner>> owners;
        for (const auto &owner : owners_)
            if (owner->procRoot == procRoot) owners.push_back(owner);
        return owners;
    }

    void note(const std::string &procRoot, pid_t pid, std::optional<std::uint64_t> startTime) {
        std::lock_guard lock(mutex_);
        std::shared_ptr<const RecentOwner> entry;
        for (auto it = owners_.begin(); it != owners_.end(); ++it)
            if ((*it)->procRoot == procRoot && (*it)->pid == pid) {
                if ((*it)->startTime == startTime) entry = *it;
                owners_.erase(it);
                break;
            }
        if (!entry) entry = open(procRoot, pid, startTime);
        if (!entry) return;
        owners_.insert(owners_.begin(), entry);
        if (owners_.size() > kCount) owners_.pop_back();
    }

private:
    // The folders of pid, when it is still the process that started at startTime.
    static std::shared_ptr<const RecentOwner> open(const std::string &procRoot, pid_t pid, std::optional<std::uint64_t> startTime) {
        auto owner = std::make_shared<RecentOwner>();
        owner->procRoot = procRoot;
        owner->pid = pid;
        owner->startTime = startTime;
        owner->folder = ::open(pidFolder(procRoot, pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (owner->folder < 0) return nullptr;
        owner->fds = ::openat(owner->folder, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Opened first and checked after: the folders are those of the process of startTime.
        if (owner->fds < 0 || foundation::processStartTime(pid, procRoot) != startTime) return nullptr;
        return owner;
    }

    static constexpr std::size_t kCount = 8;
    std::mutex mutex_;
    std::vector<std::shared_ptr<const RecentOwner>> owners_;
};

RecentOwners &recentOwners() {
    static RecentOwners owners;
    return owners;
}

// What was found out about a process instance (pid and start time in a /proc): its program's
// identifier, which costs reads of its environment, cgroup and desktop files, and its token. A
// program's many connections are then named at the cost of reading its start time. An entry is
// used only for the same running executable (exec keeps the pid and the start time); a pid that
// was reused has another start time. The token's credentials are those of the first look-up.
class KnownProcesses {
public:
    struct Facts {
        std::string executablePath;
        std::string applicationIdentifier;
        std::optional<ProcessToken> token;
    };

    std::optional<Facts> find(const std::string &procRoot, pid_t pid, std::uint64_t startTime, const std::string &executablePath) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(Key{procRoot, pid, startTime});
        if (it == entries_.end() || it->second.facts.executablePath != executablePath) return std::nullopt;
        it->second.lastUse = ++clock_;
        return it->second.facts;
    }

    void remember(const std::string &procRoot, pid_t pid, std::uint64_t startTime, Facts facts) {
        std::lock_guard lock(mutex_);
        entries_.insert_or_assign(Key{procRoot, pid, startTime}, Entry{std::move(facts), ++clock_});
        if (entries_.size() <= kCapacity) return;
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->second.lastUse < oldest->second.lastUse) oldest = it;
        entries_.erase(oldest);
    }

    std::optional<std::string> executableOf(const std::string &procRoot, pid_t pid, std::uint64_t startTime) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(Key{procRoot, pid, startTime});
        if (it == entries_.end()) return std::nullopt;
        return it->second.facts.executablePath;
    }

    void rememberToken(const std::string &procRoot, pid_t pid, std::uint64_t startTime, const ProcessToken &token) {
        std::lock_guard lock(mutex_);
        if (auto it = entries_.find(Key{procRoot, pid, startTime}); it != entries_.end()) it->second.facts.token = token;
    }

private:
    static constexpr std::size_t kCapacity = 256;
    struct Key {
        std::string procRoot;
        pid_t pid;
        std::uint64_t startTime;
        bool operator<(const Key &other) const {
            return std::tie(pid, startTime, procRoot) < std::tie(other.pid, other.startTime, other.procRoot);
        }
    };
    struct Entry {
        Facts facts;
        std::uint64_t lastUse;
    };
    std::mutex mutex_;
    std::map<Key, Entry> entries_;
    std::uint64_t clock_ = 0;
};

KnownProcesses &knownProcesses() {
    static KnownProcesses processes;
    return processes;
}

// ---- Desktop files ----

// NAME=value entries of an environ file (NUL-separated).
std::string environmentValue(const std::string &environ, std::string_view name) {
    size_t start = 0;
    while (start < environ.size()) {
        size_t end = environ.find('\0', start);
        if (end == std::string::npos) end = environ.size();
        std::string_view entry(environ.data() + start, end - start);
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
            return std::string(entry.substr(name.size() + 1));
        start = end + 1;
    }
    return {};
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A desktop file the process may name: an absolute path to a regular ".desktop" file of sane
// size that its user can read. It is read with our privileges, so a named FIFO, a device or
// another user's private file is never opened.
bool usableDesktopFile(const std::string &path, uid_t user) {
    if (path.empty() || path.front() != '/' || !endsWith(path, ".desktop")) return false;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || std::size_t(info.st_size) > kMaxDesktopFileBytes) return false;
    return (info.st_mode & S_IROTH) || (info.st_uid == user && (info.st_mode & S_IRUSR));
}

std::string identifierOfDesktopFile(const std::string &path) {
    auto application = sys::Workspace::applicationAtPath(path);
    return application ? application->bundleIdentifier : std::string();
}

bool validDesktopID(const std::string &id) {
    return !id.empty() && id.front() != '.' && id.find('/') == std::string::npos && id.find('\0') == std::string::npos;
}

// The data folders of the process's own session (its environment), where its desktop files are.
std::vector<std::string> dataFoldersOf(const std::string &environ) {
    std::vector<std::string> folders;
    std::string home = environmentValue(environ, "XDG_DATA_HOME");
    if (home.empty() || home.front() != '/') {
        const std::string userHome = environmentValue(environ, "HOME");
        home = userHome.empty() || userHome.front() != '/' ? std::string() : userHome + "/.local/share";
    }
    if (!home.empty()) folders.push_back(home);
    std::string dirs = environmentValue(environ, "XDG_DATA_DIRS");
    if (dirs.empty()) dirs = "/usr/local/share:/usr/share";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string folder = dirs.substr(start, end - start);
        if (!folder.empty() && folder.front() == '/') folders.push_back(folder);
        start = end + 1;
    }
    return folders;
}

// The identifier of desktop ID id ("org.example.App", no ".desktop"): ours when our own data
// folders have it, else from the process's data folders, where a desktop ID "a-b" is the file
// applications/a-b.desktop or, in a subfolder, applications/a/b.desktop.
std::string identifierOfDesktopID(const std::string &id, const std::string &environ, uid_t user) {
    if (auto application = sys::Workspace::applicationForBundleIdentifier(id + ".desktop"); application && !application->path.empty())
        if (std::string identifier = identifierOfDesktopFile(application->path); !identifier.empty()) return identifier;
    std::vector<std::string> names{id};
    std::string name = id;
    for (size_t dash = name.find('-'); dash != std::string::npos && names.size() < 4; dash = name.find('-', dash + 1)) {
        name[dash] = '/';
        names.push_back(name);
    }
    for (const std::string &folder : dataFoldersOf(environ))
        for (const std::string &file : names)
            if (std::string path = folder + "/applications/" + file + ".desktop"; usableDesktopFile(path, user))
                if (std::string identifier = identifierOfDesktopFile(path); !identifier.empty()) return identifier;
    return {};
}

// Whether launched (GIO_LAUNCHED_DESKTOP_FILE_PID) is the process itself, or an ancestor that
// runs the same program (the helper processes of a multi-process application).
bool isLaunchedProcess(const std::string &procRoot, pid_t pid, pid_t launched, const std::string &executablePath) {
    if (launched == pid) return true;
    pid_t current = pid;
    for (int depth = 0; depth < kMaxAncestors; ++depth) {
        current = foundation::parentProcessID(current, procRoot);
        if (current <= 0) return false;
        if (executableOf(procRoot, current) != executablePath) return false;
        if (current == launched) return true;
    }
    return false;
}

std::string unescapeUnitName(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
            out += char(std::strtol(std::string(text.substr(i + 2, 2)).c_str(), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The desktop IDs an application unit name may hold: "app-[<launcher>-]<id>-<random>.scope" or
// "app-[<launcher>-]<id>[@<random>].service", where "-" inside the ID is written "\x2d". Some
// launchers leave a "-" of the ID unescaped, so every run of parts after the first is a
// candidate, then all of them.
std::vector<std::string> candidatesOfUnit(std::string_view unit) {
    constexpr std::string_view kPrefix = "app-";
    std::string_view name;
    bool scope = false;
    if (unit.substr(0, kPrefix.size()) != kPrefix) return {};
    if (endsWith(unit, ".scope")) {
        name = unit.substr(kPrefix.size(), unit.size() - kPrefix.size() - 6);
        scope = true;
    } else if (endsWith(unit, ".service")) {
        name = unit.substr(kPrefix.size(), unit.size() - kPrefix.size() - 8);
        name = name.substr(0, name.find('@'));
    } else {
        return {};
    }
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('-', start);
        if (end == std::string_view::npos) end = name.size();
        parts.push_back(unescapeUnitName(name.substr(start, end - start)));
        start = end + 1;
    }
    if (scope) {
        if (parts.size() < 2) return {};
        parts.pop_back();  // the random part
    }
    std::vector<std::string> candidates;
    auto add = [&](size_t from) {
        std::string id;
        for (size_t i = from; i < parts.size(); ++i) id += (i > from ? "-" : "") + parts[i];
        if (validDesktopID(id) && std::find(candidates.begin(), candidates.end(), id) == candidates.end()) candidates.push_back(id);
    };
    for (size_t from = 1; from < parts.size(); ++from) add(from);
    add(0);
    return candidates;
}

}  // namespace

std::vector<std::string> desktopIDCandidatesFromCgroup(const std::string &cgroup) {
    size_t start = 0;
    while (start < cgroup.size()) {
        size_t end = cgroup.find('\n', start);
        if (end == std::string::npos) end = cgroup.size();
        std::string_view line(cgroup.data() + start, end - start);
        start = end + 1;
        // "hierarchy:controllers:path"; the unified hierarchy and systemd's own name the units.
        size_t first = line.find(':');
        size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        std::string_view path = line.substr(second + 1);
        // The innermost application unit: a program may sit in a sub-group of its scope.
        while (!path.empty()) {
            size_t slash = path.rfind('/');
            std::string_view component = slash == std::string_view::npos ? path : path.substr(slash + 1);
            if (auto candidates = candidatesOfUnit(component); !candidates.empty()) return candidates;
            if (slash == std::string_view::npos) break;
            path = path.substr(0, slash);
        }
    }
    return {};
}

std::string applicationIdentifierOfProcess(pid_t pid, const std::string &executablePath, const std::string &procRoot) {
    const std::string folder = pidFolder(procRoot, pid);
    struct stat info {};
    const uid_t user = ::stat(folder.c_str(), &info) == 0 ? info.st_uid : uid_t(-1);
    const std::string environ = readSmallFile(folder + "/environ");
    for (const std::string &id : desktopIDCandidatesFromCgroup(readSmallFile(folder + "/cgroup")))
        if (std::string identifier = identifierOfDesktopID(id, environ, user); !identifier.empty()) return identifier;
    const std::string launchedFile = environmentValue(environ, "GIO_LAUNCHED_DESKTOP_FILE");
    const std::string launchedPid = environmentValue(environ, "GIO_LAUNCHED_DESKTOP_FILE_PID");
    char *end = nullptr;
    const long launched = std::strtol(launchedPid.c_str(), &end, 10);
    if (!launchedFile.empty() && !launchedPid.empty() && *end == '\0' && launched > 0 &&
        isLaunchedProcess(procRoot, pid, pid_t(launched), executablePath) && usableDesktopFile(launchedFile, user))
        if (std::string identifier = identifierOfDesktopFile(launchedFile); !identifier.empty()) return identifier;
    return executablePath;
}

std::optional<FlowOwner> findSocketOwner(std::uint64_t inode, uid_t uid, const std::string &procRoot) {
    const std::string link = "socket:[" + std::to_string(inode) + "]";
    // The owner of the socket, once a process that holds it is found; nullopt when that process
    // has just ended.
    // recent: the process found through the folders kept open for it.
    auto ownerOf = [&](pid_t pid, const RecentOwner *recent) -> std::optional<FlowOwner> {
        bool gone = false;
        FlowOwner owner;
        owner.pid = pid;
        owner.uid = uid;
        const auto startTime = recent ? recent->startTime : foundation::processStartTime(pid, procRoot);
        owner.executablePath = recent ? executableAt(recent->folder, "exe", &gone) : executableOf(procRoot, pid, &gone);
        if (gone) return std::nullopt;
        if (startTime) {
            owner.startTime = *startTime;
            if (auto known = knownProcesses().find(procRoot, pid, *startTime, owner.executablePath)) {
                owner.applicationIdentifier = std::move(known->applicationIdentifier);
                owner.token = known->token;
                recentOwners().note(procRoot, pid, startTime);
                return owner;
            }
        }
        owner.applicationIdentifier = applicationIdentifierOfProcess(pid, owner.executablePath, procRoot);
        // Remembered only when the start time is unchanged, so the facts belong to that process.
        if (startTime && foundation::processStartTime(pid, procRoot) == startTime)
            knownProcesses().remember(procRoot, pid, *startTime, {owner.executablePath, owner.applicationIdentifier, std::nullopt});
        recentOwners().note(procRoot, pid, startTime);
        return owner;
    };
    // The recent owners first, before the whole process list is read.
    const auto recent = recentOwners().list(procRoot);
    for (const auto &owner : recent)
        if (long fd = socketDescriptorIn(owner->fds, link, owner->recentSockets()); fd >= 0) {
            owner->noteSocket(fd);
            return ownerOf(owner->pid, owner.get());
        }
    std::vector<pid_t> order, others;
    // Recent owners' pids too: one may have been taken by a new process since.
    for (pid_t pid : listProcesses(procRoot)) {
        struct stat info {};
        if (::stat(pidFolder(procRoot, pid).c_str(), &info) == 0 && info.st_uid == uid) order.push_back(pid);
        else others.push_back(pid);
    }
    order.insert(order.end(), others.begin(), others.end());
    for (pid_t pid : order)
        if (holdsSocket(procRoot, pid, link)) return ownerOf(pid, nullptr);
    return std::nullopt;
}

// Flows are looked up on several threads at once (a burst of lookups is opened by a few
// workers): one netlink socket shared by all would have them take turns, each waking the next.
// A few sockets, taken in turn, let that many look-ups run side by side; their number stays the
// same however many threads look up.
namespace {
constexpr size_t kFlowLookupSockets = 4;
sys::SocketDiag &nextSocketDiag() {
    static auto *diags = new std::array<sys::SocketDiag, kFlowLookupSockets>();  // never destroyed: threads may look up at exit
    static std::atomic<size_t> next{0};
    return (*diags)[next.fetch_add(1, std::memory_order_relaxed) % kFlowLookupSockets];
}
}  // namespace

std::optional<FlowSocket> findFlowSocket(int ipProtocol, const sockaddr_storage &localAddress, const sockaddr_storage &remoteAddress) {
    const DiagAddress local = diagAddressOf(localAddress), remote = diagAddressOf(remoteAddress);
    if (!local.valid || !remote.valid || (ipProtocol != IPPROTO_TCP && ipProtocol != IPPROTO_UDP)) return std::nullopt;
    const int family = local.v4 && remote.v4 ? AF_INET : AF_INET6;
    sys::SocketDiag &diag = nextSocketDiag();
    return ipProtocol == IPPROTO_TCP ? findTCPSocket(diag, local, remote, family) : findUDPSocket(diag, local, remote, family);
}

std::optional<FlowOwner> findFlowOwner(int ipProtocol, const sockaddr_storage &local, const sockaddr_storage &remote) {
    auto socket = findFlowSocket(ipProtocol, local, remote);
    if (!socket) return std::nullopt;
    return findSocketOwner(socket->inode, socket->uid);
}

std::optional<std::string> knownExecutablePath(pid_t pid, std::uint64_t startTime) {
    return knownProcesses().executableOf("/proc", pid, startTime);
}

bool processHoldsListener(pid_t pid, const sockaddr_storage &address, const std::string &procRoot) {
    const DiagAddress local = diagAddressOf(address);
    if (pid <= 0 || !local.valid) return false;
    DiagAddress any;
    any.valid = true;
    any.v4 = local.v4;
    const int family = local.v4 ? AF_INET : AF_INET6;
    std::uint64_t inode = 0;
    // The kernel's lookup with no peer finds the listener that would take a connection there.
    sys::SocketDiag::shared().lookup(family, IPPROTO_TCP, socketID(local, any, family), 0, [&](const inet_diag_msg &m, const void *, int) {
        if (m.idiag_state == TCP_LISTEN && m.id.idiag_sport == local.port) inode = m.idiag_inode;
    });
    return inode != 0 && holdsSocket(procRoot, pid, "socket:[" + std::to_string(inode) + "]");
}

FlowMetadata flowOwnerMetadata(int ipProtocol, const sockaddr_storage &client, const sockaddr_storage &destination) {
    auto socket = findFlowSocket(ipProtocol, client, destination);
    return socket ? flowOwnerMetadata(*socket) : FlowMetadata{};
}

FlowMetadata flowOwnerMetadata(const FlowSocket &socket) {
    FlowMetadata m;
    if (auto owner = findSocketOwner(socket.inode, socket.uid)) {
        m.sourceAppSigningIdentifier = owner->applicationIdentifier;
        m.sourceAppUniqueIdentifier = owner->applicationIdentifier;
        std::optional<ProcessToken> token = owner->token;
        if (!token) {
            token = ProcessToken::ofProcess(owner->pid);
            // The token of the very process the owner was found as, remembered with its facts.
            if (token && owner->startTime != 0 && token->startTime() == owner->startTime)
                knownProcesses().rememberToken("/proc", owner->pid, owner->startTime, *token);
        }
        if (token) m.sourceAppAuditToken = token->data();
    }
    return m;
}

}  // namespace netext

#include "platform/foundation/Paths.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace foundation::paths {

namespace {

constexpr const char *kFolderName = "tallowgate";

std::string env(const char *name) {
    const char *v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// An XDG base-directory variable: only absolute values count; relative ones are ignored,
// as the XDG specification requires.
std::string xdgBase(const char *variable, const char *fallbackUnderHome) {
    std::string v = env(variable);
    if (!v.empty() && v.front() == '/')
        return v;
    return join(home(), fallbackUnderHome);
}

// True when path can serve as a private folder of ours: absent (whoever puts something there
// creates it), or a directory owned by us and not a symbolic link, with no access for others (a
// folder of ours open to others is tightened). A folder another user planted in a shared temp
// folder is refused.
bool isPrivateDirectoryOrAbsent(const std::string &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return false;
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
        return false;
    return true;
}

// A group identifier becomes one path component: no separators, no "." or "..".
bool isSafeComponent(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

std::string home() {
    std::string h = env("HOME");
    if (!h.empty())
        return h;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    struct passwd pw {};
    struct passwd *result = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir)
        return result->pw_dir;
    return "/";
}

std::string applicationSupport() { return join(xdgBase("XDG_DATA_HOME", ".local/share"), kFolderName); }

std::string preferences() { return join(xdgBase("XDG_CONFIG_HOME", ".config"), kFolderName); }

std::string caches() { return join(xdgBase("XDG_CACHE_HOME", ".cache"), kFolderName); }

std::string runtime() {
    std::string base = env("XDG_RUNTIME_DIR");
    struct stat st {};
    if (!base.empty() && base.front() == '/' && ::stat(base.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        ::access(base.c_str(), W_OK | X_OK) == 0) {
        std::string path = join(base, kFolderName);
        if (isPrivateDirectoryOrAbsent(path))
            return path;
    }
    // No usable runtime folder: a per-user private folder in the temp folder.
    std::string path = join(temporary(), std::string(kFolderName) + "-" + std::to_string(::getuid()));
    if (isPrivateDirectoryOrAbsent(path))
        return path;
    // The expected name is taken by someone else: fall back to a fresh private folder for this
    // process, which is at least never shared with another user. Made here, as only the folder
    // made holds the name.
    static std::string fallback = [] {
        std::string tmpl = join(temporary(), std::string(kFolderName) + "-XXXXXX");
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        return ::mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
    }();
    return fallback;
}

std::string temporary() {
    std::string t = env("TMPDIR");
    if (t.empty() || t.front() != '/')
        t = "/tmp";
    while (t.size() > 1 && t.back() == '/')
        t.pop_back();
    return t;
}

std::string groupContainer(const std::string &groupIdentifier) {
    if (!isSafeComponent(groupIdentifier))
        return {};
    std::string path = join(join(applicationSupport(), "Group Containers"), groupIdentifier);
    (void)createDirectories(path, 0700);
    return path;
}

Expected<void> createDirectories(const std::string &path, int mode) {
    if (path.empty())
        return Error::posix(ENOENT, "cannot create an empty path");
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        std::string part = path.substr(0, pos);
        if (part.empty() || part == "/")
            continue;
        if (::mkdir(part.c_str(), mode_t(mode)) == 0)
            continue;
        int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(part.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode))
                continue;
            return Error::posix(ENOTDIR, "not a folder: " + part);
        }
        return Error::posix(err, "cannot create folder " + part);
    }
    return {};
}

std::string expandTilde(const std::string &path) {
    if (path == "~")
        return home();
    if (path.starts_with("~/"))
        return join(home(), path.substr(2));
    return path;
}

std::string join(const std::string &a, const std::string &b) {
    if (a.empty())
        return b;
    if (b.empty())
        return a;
    std::string out = a;
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    size_t start = 0;
    while (start < b.size() && b[start] == '/')
        ++start;
    if (out != "/")
        out += '/';
    out.append(b, start, std::string::npos);
    return out;
}

std::string relativeName(const std::string &path, const std::string &folder) {
    std::string prefix = folder;
    while (prefix.size() > 1 && prefix.back() == '/')
        prefix.pop_back();
    if (!prefix.empty() && prefix != "/" && path.size() > prefix.size() + 1 && path.compare(0, prefix.size(), prefix) == 0 &&
        path[prefix.size()] == '/')
        return path.substr(prefix.size() + 1);
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace foundation::paths

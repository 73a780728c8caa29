/*
 * Gives a test a private set of home folders and offers the port, program and cleanup helpers the
 * fixtures use. The TempHome constructor records each variable in saved_ before changing it; the
 * destructor puts the old values back and then removes the tree. The environment belongs to the
 * whole process, so TempHome objects that overlap must be destroyed in reverse order of creation,
 * or an outdated value is restored. The helpers report problems as non-fatal test failures, so
 * callers still have to check the result.
 */
#include "support/TempHome.h"

#include <arpa/inet.h>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Paired by index with values in the TempHome constructor; both lists must keep the same order and
// length.
const char *const kVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"};

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before returning, so the port is not reserved. Returns 0 when a call fails.
std::uint16_t freePort(int type) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    std::uint16_t port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// The regular-file test matters because a directory also passes the X_OK check. stat follows
// symbolic links, so a link to a program is accepted.
bool isExecutableFile(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

TempHome::TempHome() {
    const char *tmp = std::getenv("TMPDIR");
    // Only an absolute TMPDIR is used; unset, empty or relative values fall back to /tmp.
    std::string base = (tmp && *tmp == '/') ? tmp : "/tmp";
    std::string tmpl = base + "/tallowgate-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer with its own
    // terminator.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // On failure root_ and saved_ stay empty and the environment is untouched, so the destructor
    // has nothing to undo.
    if (!::mkdtemp(buf.data())) {
        ADD_FAILURE() << "cannot create a temp folder in " << base << ": " << std::strerror(errno);
        return;
    }
    root_ = buf.data();
    for (const char *sub : {"/home", "/data", "/config", "/cache", "/runtime"})
        ::mkdir((root_ + sub).c_str(), 0700);
    const std::string values[] = {home(), dataHome(), configHome(), cacheHome(), runtimeDir()};
    for (size_t i = 0; i < std::size(kVariables); ++i) {
        const char *old = std::getenv(kVariables[i]);
        // nullopt marks a variable that was unset, as distinct from one set to an empty string.
        saved_.emplace_back(kVariables[i], old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(kVariables[i], values[i].c_str(), 1);
    }
    // No test reaches the user's session bus (and so the user's Secret Service); the tests that
    // need a bus start their own.
    if (const char *bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        saved_.emplace_back("DBUS_SESSION_BUS_ADDRESS", std::optional<std::string>(bus));
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
}

TempHome::~TempHome() {
    for (const auto &[name, value] : saved_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    if (!root_.empty()) removeTemporaryTree(root_);
}

// Makes up to five passes, sleeping 100, 200, 300, 400 and 500 ms after the unsuccessful ones, so
// giving up takes at least 1.5 seconds.
bool removeTemporaryTree(const std::string &path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (int attempt = 0; attempt < 5; ++attempt) {
        fs::remove_all(path, ec);
        // Success is judged by whether the path is gone, not by the error from remove_all.
        // symlink_status does not follow links, so a dangling link still counts as present.
        if (!fs::exists(fs::symlink_status(path, ec))) return true;
        // A folder a test made read-only, or a file a peer was still writing when the removal
        // passed: open every folder up to its owner and try again a moment later.
        for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        // The iterator does not visit its starting folder, so that one is opened here. If it was
        // locked, its contents are reached in the next pass.
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        std::this_thread::sleep_for(std::chrono::milliseconds(100 * (attempt + 1)));
    }
    ADD_FAILURE() << "cannot remove the temp folder " << path << ": " << ec.message();
    return false;
}

// relativePath must not start with a slash, since joining an absolute path would discard root_. An
// existing file is overwritten.
std::string TempHome::writeFile(const std::string &relativePath, const std::string &contents, int mode) const {
    std::filesystem::path path = std::filesystem::path(root_) / relativePath;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    {
        // The inner block closes the stream, so the contents are flushed before the mode changes
        // and the path is returned.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << contents;
    }
    ::chmod(path.c_str(), mode_t(mode));
    return path.string();
}

std::uint16_t freeTCPPort() { return freePort(SOCK_STREAM); }

std::uint16_t freeUDPPort() { return freePort(SOCK_DGRAM); }

// A name containing a slash is checked as given, without a search.
std::string requireProgram(const std::string &name, const std::string &debianPackage) {
    if (name.find('/') != std::string::npos) {
        if (isExecutableFile(name))
            return name;
    } else {
        std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
        path += ":/usr/local/sbin:/usr/sbin:/sbin";
        size_t start = 0;
        // Splits at colons; <= with end + 1 also handles the last entry. "/a::/b" yields "/a", an
        // empty entry and "/b". Empty entries are skipped, so the current folder is not searched
        // through them.
        while (start <= path.size()) {
            size_t end = path.find(':', start);
            if (end == std::string::npos)
                end = path.size();
            std::string dir = path.substr(start, end - start);
            if (!dir.empty() && isExecutableFile(dir + "/" + name))
                return dir + "/" + name;
            start = end + 1;
        }
    }
    ADD_FAILURE() << "required program \"" << name << "\" was not found; install the Debian package \""
                  << debianPackage << "\" (apt-get install " << debianPackage << ")";
    return {};
}

}  // namespace testsupport

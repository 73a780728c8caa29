/*
 * Reads files in chunks until end of file and replaces them by way of a temporary file and a
 * rename, reporting failures through fileError().
 */
#include "platform/foundation/FileWriting.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace foundation {

Error fileError(int errnum, const std::string &path) {
    Error e = Error::posix(errnum);
    e.userInfo.set("NSFilePath", path);
    return e;
}

namespace {

// write() may take fewer bytes than asked, so the loop moves on by what was taken. On failure
// errno is left for the caller.
bool writeAll(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

}  // namespace

Expected<std::string> readFile(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fileError(errno, path);
    std::string contents;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved because close() may change errno.
            int err = errno;
            ::close(fd);
            return fileError(err, path);
        }
        if (n == 0) break;
        contents.append(buffer, size_t(n));
    }
    ::close(fd);
    return contents;
}

Expected<void> writeFileAtomically(const std::string &path, const Data &bytes, int mode) {
    return writeFileAtomically(path, std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()), mode);
}

Expected<void> writeFileAtomically(const std::string &path, std::string_view bytes, int mode) {
    auto slash = path.rfind('/');
    // The temporary file must share the target's folder, since rename() cannot cross file systems.
    // "a.txt" gives "./.a.txt.XXXXXX", "/x" gives "/.x.XXXXXX", and "d/" has no base name and
    // fails with EISDIR.
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) return fileError(EISDIR, path);
    std::string temp = (dir == "/" ? "" : dir) + "/." + base + ".XXXXXX";

    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return fileError(errno, path);
    // Takes the error by value, so the cleanup calls cannot overwrite it.
    auto fail = [&](int err) -> Expected<void> {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return fileError(err, path);
    };
    // fchmod() ignores the umask, so the file gets exactly these permission bits.
    if (::fchmod(fd, mode_t(mode) & 07777) != 0) return fail(errno);
    if (!writeAll(fd, bytes.data(), bytes.size())) return fail(errno);
    if (::fsync(fd) != 0) return fail(errno);
    int closed = ::close(fd);
    // Cleared before the check so that fail() does not close the descriptor twice.
    fd = -1;
    if (closed != 0) return fail(errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);

    // Make the rename itself durable.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new contents are already in place, so a failure to sync the folder is not reported.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace foundation

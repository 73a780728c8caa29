/*
 * Sets up listening Unix sockets under a temporary name and moves each to its final path by a
 * rename. publishListeningUnixSocket also returns the device and inode numbers of the published
 * file, which removeUnixSocketIfUnchanged compares before it unlinks. preparePrivateSocketFolder
 * readies the folder beforehand and refuses one that belongs to another user.
 */
#include "platform/foundation/UnixSocket.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/Paths.h"

namespace foundation {

bool fillUnixAddress(const std::string &path, sockaddr_un &addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The strict bound keeps a zero byte from the memset behind the path: with a sun_path of 108
    // bytes, 107 fit and 108 are refused.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

void removeUnixSocketIfUnchanged(const std::string &path, dev_t dev, ino_t ino) {
    struct stat st;
    if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && st.st_ino == ino && st.st_dev == dev) ::unlink(path.c_str());
}

Expected<void> preparePrivateSocketFolder(const std::string &folder) {
    if (auto made = paths::createDirectories(folder, 0700); !made) return made.error();
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0) return Error::posix(errno, "Cannot inspect " + folder);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return Error::posix(EPERM, folder + " is not a folder of this user");
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return Error::posix(errno, "Cannot restrict " + folder);
    return {};
}

Expected<PublishedUnixSocket> publishListeningUnixSocket(const std::string &finalPath, const std::string &tempPath, int type) {
    sockaddr_un addr;
    // The call for tempPath must come second, because bind below uses what it leaves in addr.
    if (!fillUnixAddress(finalPath, addr) || !fillUnixAddress(tempPath, addr))
        return Error::posix(ENAMETOOLONG, "The socket path is too long: " + finalPath);
    int fd = ::socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error::posix(errno);
    auto fail = [&](const std::string &what) {
        // close and unlink may overwrite errno, so the failing step's value is saved first.
        int err = errno;
        ::close(fd);
        ::unlink(tempPath.c_str());
        return Error::posix(err, what);
    };
    ::unlink(tempPath.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) return fail("Cannot bind " + tempPath);
    if (::chmod(tempPath.c_str(), 0600) != 0) return fail("Cannot restrict " + tempPath);
    if (::listen(fd, 128) != 0) return fail("Cannot listen on " + tempPath);
    if (::rename(tempPath.c_str(), finalPath.c_str()) != 0) return fail("Cannot publish " + finalPath);
    struct stat st {};
    if (::lstat(finalPath.c_str(), &st) != 0) {
        int err = errno;
        ::close(fd);
        return Error::posix(err, "Cannot inspect " + finalPath);
    }
    return PublishedUnixSocket{fd, st.st_dev, st.st_ino};
}

}  // namespace foundation

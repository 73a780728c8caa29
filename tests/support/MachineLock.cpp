/*
 * Serializes machine-wide test steps across processes with flock on a file per name. The
 * constructor reports failure to gtest without throwing, so callers check held() before going on,
 * as ensureSSHDPrivilegeSeparationFolder does.
 */
#include "support/MachineLock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

namespace {

std::string lockPath(const std::string &name) {
    if (::geteuid() == 0) {
        struct stat st {};
        const char *folder = ::stat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode) ? "/run/lock" : "/run";
        return std::string(folder) + "/tallowgate-tests-" + name + ".lock";
    }
    return "/tmp/tallowgate-tests-" + std::to_string(::geteuid()) + "-" + name + ".lock";
}

}  // namespace

MachineLock::MachineLock(const std::string &name) {
    const std::string path = lockPath(name);
    // An flock belongs to the open file description, so without O_CLOEXEC an exec'd child could
    // keep it after the destructor's close.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    struct stat st {};
    // The mode given to open applies only to a new file, so an existing one's owner and type are
    // checked here.
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || !S_ISREG(st.st_mode)) {
        ADD_FAILURE() << "cannot use the lock file " << path << ": "
                      << (fd < 0 ? std::strerror(errno) : "not a regular file of ours");
        if (fd >= 0) ::close(fd);
        return;
    }
    int rc;
    // Waits while another process holds the lock; a signal may interrupt, hence the retry.
    do rc = ::flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ADD_FAILURE() << "cannot lock " << path << ": " << std::strerror(errno);
        ::close(fd);
        return;
    }
    fd_ = fd;
}

MachineLock::~MachineLock() {
    // Closing drops the lock. The file stays: unlinking it could leave two processes locking
    // different inodes.
    if (fd_ >= 0) ::close(fd_);
}

bool runsAsRoot() { return ::geteuid() == 0; }

bool ensureSSHDPrivilegeSeparationFolder() {
    MachineLock lock("run-sshd");
    if (!lock.held()) return false;
    if (::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) {
        ADD_FAILURE() << "cannot create /run/sshd: " << std::strerror(errno);
        return false;
    }
    struct stat st {};
    // lstat makes a symlink fail S_ISDIR; mask 022 accepts 0755 but rejects 0775.
    if (::lstat("/run/sshd", &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
        ADD_FAILURE() << "/run/sshd is not a folder of root's that only root can write";
        return false;
    }
    return true;
}

}  // namespace testsupport

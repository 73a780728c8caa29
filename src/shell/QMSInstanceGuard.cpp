/*
 * Keeps a second copy from running beside the first by means of a file lock, and finds the copy to
 * hand over to by scanning /proc. At launch the guard is claimed if the setting asks for it; a
 * refused claim makes ownsTheGuard false, and the hand-off then notifies the other copy, waits
 * briefly and ends this process. State lives in file-level variables: the lock's descriptor, the
 * outcome of the last claim, the early hand-off observer with its flag, and two replaceable
 * handlers.
 */
#include "shell/QMSInstanceGuard.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "model/QMSAppConfig.h"
#include "model/QMSLog.h"
#include "platform/foundation/DistributedNotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"

namespace {

// The open descriptor is the lock: -1 means not held, and closing it lets the lock go. The kernel
// also drops the lock when the process ends, so a leftover lock file does not block the next
// launch.
int QMSInstanceGuardFileDescriptor = -1;
// The last claim failed for a reason other than another copy holding the lock.
bool lastClaimFailed = false;
std::function<void(pid_t)> activationHandler;
std::function<void(int)> exitHandler;
// Listening for the hand-off from the claim until the interface observes it.
foundation::ObserverToken earlyHandoffObserver;
bool handoffReceivedEarly = false;

std::string readLink(const std::string &path) {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    // The call writes no terminating zero, so the string is built from the returned length. A
    // failure gives an empty string.
    if (n <= 0) return {};
    return std::string(buffer, size_t(n));
}

// The state letter and real uid of /proc/<pid>/status; false when unreadable.
bool processStatus(pid_t pid, char *state, uid_t *uid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    if (!in) return false;
    bool haveState = false, haveUid = false;
    std::string line;
    // Stops reading as soon as both fields are found. For "Uid:\t1000\t1000\t1000\t1000" strtoul
    // skips the tab and stops after the first number, which is the real uid.
    while (std::getline(in, line) && !(haveState && haveUid)) {
        if (line.rfind("State:", 0) == 0) {
            size_t at = line.find_first_not_of(" \t", 6);
            if (at == std::string::npos) return false;
            *state = line[at];
            haveState = true;
        } else if (line.rfind("Uid:", 0) == 0) {
            *uid = uid_t(std::strtoul(line.c_str() + 4, nullptr, 10));
            haveUid = true;
        }
    }
    return haveState && haveUid;
}

}  // namespace

bool QMSInstanceGuard::isPreferenceEnabled() {
    auto value = foundation::readPropertyListFile(QMSAppConfig::configFilePath());
    if (!value || !value->isDictionary()) return false;
    const foundation::Value *flag = value->asDictionary()->find("singleInstanceOnly");
    return flag && flag->isBool() && *flag->asBool();
}

std::optional<std::string> QMSInstanceGuard::lockFilePath() {
    std::string folder = foundation::paths::applicationSupport();
    if (folder.empty() || folder[0] != '/') return std::nullopt;
    return foundation::paths::join(folder, QMSInstanceLockFileName);
}

QMSInstanceGuard::Claim QMSInstanceGuard::tryToClaimGuard() {
    // Locking again through a second open of the file would conflict with this process's own lock,
    // so a held guard is answered here.
    if (QMSInstanceGuardFileDescriptor >= 0) return Claim::Held;
    // Records the failure so that ownsTheGuard lets this copy run on, instead of treating it like
    // a refused one.
    auto fail = [](const std::string &path, const std::string &reason) {
        lastClaimFailed = true;
        QMS_LOG_ERROR("Tallowgate event=instance_lock_failed path=%@ reason=%@; running without the single-instance guard", path,
                      reason);
        return Claim::Failed;
    };
    auto path = lockFilePath();
    if (!path) return fail("", "no data folder");
    std::string folder = path->substr(0, path->rfind('/'));
    if (auto made = foundation::paths::createDirectories(folder); !made) return fail(*path, made.error().localizedDescription());
    // Close-on-exec keeps a program started from here from inheriting the descriptor and holding
    // the lock after this process has quit.
    int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(*path, std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved before close, which may overwrite errno.
        int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            // Cleared because an earlier failure would otherwise make ownsTheGuard true although
            // another process holds the lock.
            lastClaimFailed = false;
            return Claim::Refused;
        }
        return fail(*path, std::strerror(error));
    }
    lastClaimFailed = false;
    QMSInstanceGuardFileDescriptor = fd;
    return Claim::Held;
}

void QMSInstanceGuard::releaseGuard() {
    if (QMSInstanceGuardFileDescriptor < 0) return;
    ::close(QMSInstanceGuardFileDescriptor);
    QMSInstanceGuardFileDescriptor = -1;
}

void QMSInstanceGuard::claimGuardAtLaunch() {
    if (!isPreferenceEnabled()) return;
    // Deliveries run on the main queue, so the flag is only ever touched on the main thread.
    earlyHandoffObserver = foundation::DistributedNotificationCenter::defaultCenter().addObserver(
        QMSInstanceHandoffNotification, "", [](const foundation::DistributedNotification &) { handoffReceivedEarly = true; });
    // Only a copy that got the lock goes on listening; a refused or failed claim drops the
    // observer at once.
    if (tryToClaimGuard() != Claim::Held) earlyHandoffObserver.reset();
}

bool QMSInstanceGuard::takeHandoffReceivedBeforeInterface() {
    earlyHandoffObserver.reset();
    // Reading also clears the flag, so one early hand-off is reported once.
    return std::exchange(handoffReceivedEarly, false);
}

bool QMSInstanceGuard::holdsLock() { return QMSInstanceGuardFileDescriptor >= 0; }

bool QMSInstanceGuard::ownsTheGuard() {
    if (QMSInstanceGuardFileDescriptor >= 0) return true;
    // Reached only without the lock. The setting is read from the file on each such call, so a
    // change saved meanwhile counts.
    return !isPreferenceEnabled() || lastClaimFailed;
}

std::optional<pid_t> QMSInstanceGuard::runningInstanceToHandOffTo() {
    return lowestRunningInstanceOf(readLink("/proc/self/exe"));
}

std::optional<pid_t> QMSInstanceGuard::lowestRunningInstanceOf(const std::string &executable) {
    // An empty path must not go on: unreadable exe links also read as empty and would match it.
    if (executable.empty()) return std::nullopt;
    const pid_t me = ::getpid();
    const uid_t uid = ::getuid();
    std::optional<pid_t> best;
    DIR *dir = ::opendir("/proc");
    if (!dir) return std::nullopt;
    while (dirent *entry = ::readdir(dir)) {
        char *end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        // Accepts only names that are whole positive numbers: for "self" or "12a" strtol stops at
        // a letter, so *end is not zero.
        if (!end || *end || pid <= 0 || pid == me) continue;
        // The result does not depend on the order of the directory: with 900 found, 1200 is
        // skipped before its files are opened, while 450 is still examined.
        if (best && pid >= *best) continue;
        char state = 0;
        uid_t owner = 0;
        // A process that ends during the scan has no readable status and is passed over, as are
        // zombies (Z) and dead ones (X).
        if (!processStatus(pid_t(pid), &state, &owner) || owner != uid || state == 'Z' || state == 'X') continue;
        if (readLink("/proc/" + std::to_string(pid) + "/exe") != executable) continue;
        best = pid_t(pid);
    }
    ::closedir(dir);
    return best;
}

void QMSInstanceGuard::handOffToRunningInstanceAndTerminate() {
    // A failed post is only logged; the activation request and the exit still follow.
    auto posted = foundation::DistributedNotificationCenter::defaultCenter().post(QMSInstanceHandoffNotification);
    if (!posted) QMS_LOG_WARN("Tallowgate event=instance_handoff_failed reason=%@", posted.error().localizedDescription());
    if (auto other = runningInstanceToHandOffTo()) {
        if (activationHandler)
            activationHandler(*other);
        else
            QMS_LOG_INFO("Tallowgate event=instance_handoff target_pid=%d", int(*other));
    }
    // Real time: the notification and the activation are delivered meanwhile.
    foundation::RunLoop::main().runInMode(foundation::RunLoopMode::Default, [] { return false; }, 0.2);
    // With a handler that returns, this function returns to its caller too, so code after the call
    // can run.
    if (exitHandler) {
        exitHandler(0);
        return;
    }
    // Without the normal termination: the objects of a process that never set itself up (the
    // toolkit's display and accessibility threads among them) are not torn down, which on a
    // desktop ended the hand-off with an abort instead of 0. The log's lines go out first.
    QMSFlushLogsNow();
    // _Exit does not flush stdio buffers, so pending output of every open stream is written here.
    std::fflush(nullptr);
    std::_Exit(0);
}

// Repeating either value is harmless: claiming a held lock and releasing one not held both return
// at once.
void QMSInstanceGuard::applySingleInstancePreference(bool enabled) {
    if (enabled)
        (void)tryToClaimGuard();
    else
        releaseGuard();
}

void QMSInstanceGuard::setActivationHandler(std::function<void(pid_t)> handler) { activationHandler = std::move(handler); }
void QMSInstanceGuard::setExitHandler(std::function<void(int)> handler) { exitHandler = std::move(handler); }

void QMSInstanceGuard::resetForTesting() {
    releaseGuard();
    lastClaimFailed = false;
    earlyHandoffObserver.reset();
    handoffReceivedEarly = false;
    activationHandler = nullptr;
    exitHandler = nullptr;
}

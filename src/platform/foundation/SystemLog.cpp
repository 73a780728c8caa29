/*
 * Sends log lines as syslog datagrams through one Unix socket shared by the whole process. A
 * single mutex-guarded object holds the tag, path and descriptor, and the functions that read or
 * change it take the lock first. Opening chooses the socket path and tries to connect; writing
 * does nothing until then, connects when no descriptor is held, and tries once more after a lost
 * connection. Failures to connect or send are dropped without telling the caller.
 */
#include "platform/foundation/SystemLog.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace foundation {

namespace {

constexpr const char *kSystemLogSocket = "/dev/log";

struct SystemLog {
    std::mutex mutex;
    bool open = false;
    std::string tag;
    std::string socketPath;  // resolved when opened
    std::string testPath;
    int fd = -1;
};

SystemLog &systemLog() {
    // Allocated once and never destroyed, so a line logged while static objects are being torn
    // down still finds a live mutex.
    static auto *log = new SystemLog;
    return *log;
}

// The socket messages go to: a test's own (when it belongs to our user), else the system's.
std::string socketPath(const SystemLog &log) {
    if (!log.testPath.empty()) return log.testPath;
    if (const char *path = std::getenv(kSystemLogSocketVariable); path && *path) {
        // lstat examines the path itself, so a symbolic link fails the socket test even when it
        // leads to a socket.
        struct stat info {};
        if (::lstat(path, &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == ::geteuid()) return path;
    }
    return kSystemLogSocket;
}

void closeLocked(SystemLog &log) {
    if (log.fd >= 0) ::close(log.fd);
    log.fd = -1;
}

// The caller holds the mutex. On failure fd is left at -1, which is what makes the next message
// try again.
bool connectLocked(SystemLog &log) {
    closeLocked(log);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating null, which the copy below includes.
    if (log.socketPath.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, log.socketPath.c_str(), log.socketPath.size() + 1);
    log.fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (log.fd < 0) return false;
    if (::connect(log.fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        closeLocked(log);
        return false;
    }
    return true;
}

// "Mmm dd hh:mm:ss" in local time, with English month names whatever the locale.
std::string timestamp() {
    static constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::snprintf(text, sizeof(text), "%s %2d %02d:%02d:%02d", kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec);
    return text;
}

}  // namespace

void openSystemLog(const std::string &tag) {
    SystemLog &log = systemLog();
    std::lock_guard lock(log.mutex);
    log.tag = tag;
    log.socketPath = socketPath(log);
    log.open = true;
    connectLocked(log);  // a socket that appears later is connected on the first message
}

bool isSystemLogOpen() {
    SystemLog &log = systemLog();
    std::lock_guard lock(log.mutex);
    return log.open;
}

int systemLogPriority(const std::string &level) {
    // The facility and severity occupy separate bits: "WARN" gives 24 | 4 = 28, sent as "<28>".
    const int severity = level == "ERROR" ? LOG_ERR : level == "WARN" ? LOG_WARNING : level == "INFO" ? LOG_INFO : LOG_DEBUG;
    return LOG_DAEMON | severity;
}

void writeSystemLog(const std::string &level, const std::string &text) {
    SystemLog &log = systemLog();
    std::lock_guard lock(log.mutex);
    if (!log.open) return;
    const std::string message = "<" + std::to_string(systemLogPriority(level)) + ">" + timestamp() + " " + log.tag + "[" +
                                std::to_string(::getpid()) + "]: " + text;
    // Once more on a new connection when the log service went away and came back.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (log.fd < 0 && !connectLocked(log)) return;
        if (::send(log.fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return;
        // Other errors, such as EAGAIN from a full socket, drop this message but keep the
        // connection for the next one.
        if (errno != ECONNREFUSED && errno != ENOTCONN && errno != EPIPE && errno != EBADF) return;
        closeLocked(log);
    }
}

void setSystemLogSocketPathForTesting(const std::string &path) {
    SystemLog &log = systemLog();
    std::lock_guard lock(log.mutex);
    log.testPath = path;
}

void closeSystemLogForTesting() {
    SystemLog &log = systemLog();
    std::lock_guard lock(log.mutex);
    closeLocked(log);
    log.open = false;
    log.tag.clear();
}

}  // namespace foundation

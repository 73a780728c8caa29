#pragma once
// Helpers shared by the tunnel tests: log lines of one context, loopback echo servers and
// waiting for a condition in real time.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/FileContents.h"
#include "support/WaitFor.h"
#include "model/QMSLog.h"

namespace tunneltest {

// Messages of the in-memory log ring that contain marker, oldest first, with their wall time.
struct LoggedLine {
    std::string message;
    std::int64_t timeMillis = 0;
};
inline std::vector<LoggedLine> loggedLines(const std::string &marker) {
    std::vector<LoggedLine> out;
    for (const auto &entry : QMSRecentLogEntries()) {
        std::string message = entry.string("message");
        if (message.find(marker) != std::string::npos) out.push_back({message, entry.integer("timeMillis")});
    }
    return out;
}

// Sends the log to standard error and standard error into a file for the object's lifetime, so
// a test under a manual clock can read log lines without the log's own timers running.
class StandardErrorLog {
public:
    StandardErrorLog() {
        char pattern[] = "/tmp/tallowgate-stderr-XXXXXX";
        fd_ = ::mkstemp(pattern);
        ::unlink(pattern);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fd_, STDERR_FILENO);
        QMSSetLogToStandardError(true);
    }
    ~StandardErrorLog() {
        QMSSetLogToStandardError(false);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(fd_);
    }
    // Everything written so far.
    std::string text() const {
        std::string out;
        char buffer[4096];
        for (off_t offset = 0;;) {
            ssize_t n = ::pread(fd_, buffer, sizeof buffer, offset);
            if (n <= 0) break;
            out.append(buffer, size_t(n));
            offset += n;
        }
        return out;
    }
    // Number of lines written so far that contain marker.
    size_t count(const std::string &marker) const {
        std::string all = text();
        size_t n = 0;
        for (size_t at = all.find(marker); at != std::string::npos; at = all.find(marker, at + 1)) ++n;
        return n;
    }

private:
    int fd_ = -1;
    int saved_ = -1;
};

using testsupport::readFile;

// The processes whose command line names folder (an sshd started with its configuration there),
// followed by every process they forked, children after parents. sshd's session processes call
// setsid, so only their parent ids tie them to the server. serverCount receives how many of the
// returned ids are the servers themselves.
inline std::vector<pid_t> sshServerProcessTree(const std::string &folder, std::size_t *serverCount = nullptr) {
    std::vector<pid_t> tree;
    std::vector<std::pair<pid_t, pid_t>> parents;
    if (DIR *dir = ::opendir("/proc")) {
        while (dirent *entry = ::readdir(dir)) {
            const pid_t pid = pid_t(std::atoi(entry->d_name));
            if (pid <= 0) continue;
            const std::string stat = readFile("/proc/" + std::string(entry->d_name) + "/stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 2));
            char state;
            pid_t ppid = 0;
            rest >> state >> ppid;
            parents.emplace_back(pid, ppid);
            if (readFile("/proc/" + std::string(entry->d_name) + "/cmdline").find(folder) != std::string::npos)
                tree.push_back(pid);
        }
        ::closedir(dir);
    }
    if (serverCount) *serverCount = tree.size();
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (const auto &[pid, ppid] : parents)
            if (ppid == tree[i] && std::find(tree.begin(), tree.end(), pid) == tree.end()) tree.push_back(pid);
    return tree;
}

// marker with a suffix unique in this process, so repeated runs do not see each other's lines.
inline std::string uniqueMarker(const std::string &marker) {
    static std::atomic<int> counter{0};
    return marker + "-" + std::to_string(++counter);
}

using testsupport::waitFor;

// A blocking TCP listener on 127.0.0.1 (port 0: any free port).
inline int loopbackListener(std::uint16_t &port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Accepts connections on 127.0.0.1 and echoes what each sends, one client at a time, until
// destroyed.
class EchoServer {
public:
    EchoServer() {
        listener_ = loopbackListener(port_);
        thread_ = std::thread([this] {
            while (!stopping_) {
                int client = ::accept(listener_, nullptr, nullptr);
                if (client < 0) {
                    if (stopping_) break;
                    continue;
                }
                char buffer[4096];
                for (ssize_t n; (n = ::recv(client, buffer, sizeof buffer, 0)) > 0;)
                    ::send(client, buffer, size_t(n), MSG_NOSIGNAL);
                ::close(client);
            }
        });
    }
    ~EchoServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace tunneltest

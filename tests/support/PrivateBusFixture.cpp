/*
 * Runs a dbus-daemon of its own for a test and points an environment variable at it. start() fills
 * in a configuration, launches the daemon through PeerProcess, waits until the socket accepts, and
 * only then saves and replaces the variable. stop() goes the other way: daemon first, then
 * activated processes, the variable, and last the folder. A start() that fails after the launch
 * cleans up through the same stop().
 */
#include "support/PrivateBusFixture.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "platform/foundation/UnixSocket.h"
#include "support/PeerProcess.h"
#include "support/TempHome.h"
#include "support/WaitFor.h"

namespace testsupport {

namespace {

// @SERVICEDIR@ shares its line with the policy element: its replacement brings its own newline,
// and an empty one leaves no blank line.
const char *kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
@SERVICEDIR@  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Tries a real connect, because a socket file can exist while nobody listens on it.
bool canConnect(const std::string &socketPath) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr;
    // addr is uninitialised until fillUnixAddress() succeeds; the && keeps connect from reading it
    // before that.
    bool ok = foundation::fillUnixAddress(socketPath, addr) &&
              ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

PrivateBusFixture::PrivateBusFixture(const char *variable) : variable_(variable) {}

PrivateBusFixture::~PrivateBusFixture() { stop(); }

bool PrivateBusFixture::start() {
    const std::string dbusDaemon = requireProgram("dbus-daemon", "dbus-daemon");
    if (dbusDaemon.empty()) return false;
    folder_ = std::make_unique<TempFolder>("tallowgate-bus");
    if (folder_->path().empty()) return false;
    // A folder given by the caller outlives the bus, so the socket file of an earlier one may
    // still lie there; it is removed before the daemon listens.
    const std::string socket = socketFolder_.empty() ? folder_->file("bus") : socketFolder_ + "/bus";
    ::unlink(socket.c_str());
    std::string config = kBusConfig;
    // 8 and 12 are the lengths of the two placeholders, and must change with them.
    config.replace(config.find("@SOCKET@"), 8, socket);
    config.replace(config.find("@SERVICEDIR@"), 12,
                   serviceDirectory_.empty() ? std::string() : "  <servicedir>" + serviceDirectory_ + "</servicedir>\n");
    const std::string configPath = folder_->write("bus.conf", config, 0600);
    address_ = "unix:path=" + socket;

    daemon_ = std::make_unique<PeerProcess>();
    if (!daemon_->launch(dbusDaemon, {"--config-file=" + configPath, "--nofork", "--nopidfile", "--print-pid=1"})) {
        stop();
        return false;
    }
    // The wait also ends when the daemon exits, so a bad configuration fails at once instead of
    // after 10 s; the second canConnect() tells the two outcomes apart.
    if (!waitFor([&] { return canConnect(socket) || !daemon_->isRunning(); }, 10, 0.02) || !canConnect(socket)) {
        ADD_FAILURE() << "the private bus did not start: " << daemon_->output();
        stop();
        return false;
    }
    // The socket may accept before the printed pid has come through the pipe. atoi stops at the
    // newline, so "4321\n" gives 4321.
    waitFor([&] { return !daemon_->output().empty(); }, 5, 0.02);
    daemonPid_ = pid_t(std::atoi(daemon_->output().c_str()));
    // Saved once until stop() restores it, so a repeated start() does not take the bus's own
    // address for the original value. nullopt records that the variable was unset.
    if (variable_ && !savedKnown_) {
        const char *old = std::getenv(variable_);
        saved_ = old ? std::optional<std::string>(old) : std::nullopt;
        savedKnown_ = true;
    }
    exportAddress();
    return true;
}

void PrivateBusFixture::exportAddress() const {
    if (variable_ && !address_.empty()) ::setenv(variable_, address_.c_str(), 1);
}

std::vector<pid_t> PrivateBusFixture::processesNamingTheBus() const {
    std::vector<pid_t> pids;
    if (address_.empty()) return pids;
    // Only the path is searched for: "unix:path=/tmp/x/bus" becomes "/tmp/x/bus", which matches
    // under any variable name.
    const std::string socket = address_.substr(std::string("unix:path=").size());
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
        // Entries of /proc that are not processes, such as "meminfo", give 0 and are skipped.
        const pid_t pid = pid_t(std::atoi(entry.path().filename().c_str()));
        if (pid <= 0 || pid == ::getpid() || pid == daemonPid_) continue;
        // environ holds null-separated entries, which a plain substring search copes with. A
        // process that has gone or may not be read yields empty text and is not listed.
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
        if (text.find(socket) != std::string::npos) pids.push_back(pid);
    }
    return pids;
}

std::string PrivateBusFixture::processNames(const std::vector<pid_t> &pids) {
    std::string names;
    for (pid_t pid : pids) {
        // For a process that has ended meanwhile the name stays empty and only its pid is shown,
        // as in " (412)".
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        names += (names.empty() ? "" : ", ") + name + " (" + std::to_string(pid) + ")";
    }
    return names;
}

void PrivateBusFixture::stop() {
    if (daemon_) daemon_->stop();
    daemon_.reset();
    // What the bus started on request outlives it unless it leaves by itself.
    if (!serviceDirectory_.empty()) {
        // By now the daemon is stopped, so it can activate no further service while /proc is
        // scanned.
        auto left = processesNamingTheBus();
        for (pid_t pid : left) ::kill(pid, SIGKILL);
        // SIGKILL takes effect asynchronously, so the scan is repeated for up to 5 s until no
        // process names the bus.
        waitFor([&] { return processesNamingTheBus().empty(); }, 5, 0.02);
    }
    daemonPid_ = 0;
    // Without a saved value, as after a failed start(), the environment is left alone.
    if (variable_ && savedKnown_) {
        if (saved_)
            ::setenv(variable_, saved_->c_str(), 1);
        else
            ::unsetenv(variable_);
        savedKnown_ = false;
    }
    folder_.reset();
}

}  // namespace testsupport

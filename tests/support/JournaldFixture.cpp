/*
 * Runs the real systemd-journald in mount and network namespaces of its own and reads back what it
 * stored. JournaldFixture::start() checks what the machine allows, prepares a temp folder that
 * kLaunch mounts over journald's runtime and storage folders, and waits until the log socket
 * accepts a connection. Programs then log to socketPath(), and entries() runs journalctl on the
 * store. TestSystemLog tries this first and otherwise listens with a SystemLogReceiver, whose raw
 * lines parseSystemLogLine() turns into the same SystemLogEntry.
 */
#include "support/JournaldFixture.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/foundation/JSON.h"
#include "platform/foundation/Process.h"
#include "support/PeerProcess.h"
#include "support/SystemLogReceiver.h"
#include "support/WaitFor.h"

namespace testsupport {

namespace {

constexpr const char *kJournald = "/lib/systemd/systemd-journald";
constexpr const char *kJournalctl = "/usr/bin/journalctl";
constexpr const char *kUnshare = "/usr/bin/unshare";

// Volatile storage only, nothing forwarded anywhere (no wall messages on the machine's
// terminals, no kernel log), no kernel messages read and no rate limit. Audit= stays unset:
// set either way, journald would switch the kernel's auditing on or off.
const char *kConfig = R"([Journal]
Storage=volatile
ReadKMsg=no
ForwardToSyslog=no
ForwardToKMsg=no
ForwardToConsole=no
ForwardToWall=no
RateLimitIntervalSec=0
MaxLevelStore=debug
)";

// Runs in the new mount and network namespaces ($0: journald, $1: the fixture's folder). The
// drop-in in /run (a tmpfs of this namespace) comes after the machine's own configuration.
// journald's own messages go to its standard error, not to the kernel log.
const char *kLaunch =
    "set -e\n"
    "mount -t tmpfs -o mode=0755 tmpfs /run\n"
    "mkdir -p /run/systemd/journal /run/log/journal /run/systemd/journald.conf.d\n"
    "mount --bind \"$1/run\" /run/systemd/journal\n"
    "mount --bind \"$1/store\" /run/log/journal\n"
    "cp \"$1/journald.conf\" /run/systemd/journald.conf.d/zz-tallowgate-test.conf\n"
    "if [ -d /var/log/journal ]; then mount -t tmpfs tmpfs /var/log/journal; fi\n"
    "if [ -e /dev/kmsg ]; then mount --bind /dev/null /dev/kmsg; fi\n"
    "exec env -i SYSTEMD_LOG_TARGET=console \"$0\"\n";

// Tells whether a process has its datagram socket bound at path. Connecting sends nothing, so the
// check leaves no entry in the journal, and a socket file without a receiver refuses the
// connection.
bool acceptsMessages(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path and its terminating zero must fit sun_path, which has 108 bytes on Linux: 107
    // characters at most.
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

// A journal field: text, or (for bytes journalctl does not print as text) an array of numbers.
std::string field(const foundation::Dictionary &entry, std::string_view name) {
    if (const auto *bytes = entry.array(name)) {
        std::string text;
        // The array [104, 105] becomes "hi".
        for (const auto &byte : *bytes) text += static_cast<char>(byte.integerValue());
        return text;
    }
    return entry.string(name);
}

// -1 marks an absent field, because 0 is a valid facility and a valid priority.
int number(const std::string &text) { return text.empty() ? -1 : std::atoi(text.c_str()); }

}  // namespace

// Splits a raw syslog line into its parts and leaves entry untouched when the line has another
// shape. "<30>Jan  5 10:00:00 app[12]: hi" gives facility 30 >> 3 = 3, priority 30 & 7 = 6, tag
// "app", pid 12 and message "hi". Timestamp and pid may be missing; the message may span several
// lines, which is why the pattern ends in [\s\S] and not in a dot.
bool parseSystemLogLine(const std::string &line, SystemLogEntry &entry) {
    static const std::regex shape(
        R"(<([0-9]{1,3})>(?:[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} )?([^\[:\s]+)(?:\[([0-9]+)\])?: ([\s\S]*))");
    std::smatch m;
    if (!std::regex_match(line, m, shape)) return false;
    const int pri = std::atoi(m[1].str().c_str());
    entry.facility = pri >> 3;
    entry.priority = pri & 7;
    entry.tag = m[2];
    entry.pid = m[3].matched ? std::atoi(m[3].str().c_str()) : 0;
    // The line holds only the pid its sender wrote into it, so the real sender stays unknown here.
    entry.senderPid = 0;
    entry.message = m[4];
    return true;
}

// ---- JournaldFixture --------------------------------------------------------------------------

JournaldFixture::JournaldFixture() = default;

JournaldFixture::~JournaldFixture() {
    // journald must end first: the folder's run and store are mounted in its namespace, and it
    // writes there.
    stop();
    folder_.reset();
}

std::string JournaldFixture::start() {
    // Each early return gives the reason why journald can't run here, which TestSystemLog puts in
    // its note. An empty string means that it is up.
    if (::geteuid() != 0) return "a private mount namespace for journald needs root";
    for (const char *program : {kJournald, kJournalctl, kUnshare})
        if (::access(program, X_OK) != 0) return std::string(program) + " is not installed";
    // unshare itself may be refused (a container without CAP_SYS_ADMIN, a seccomp filter).
    auto probe = foundation::runProcess(kUnshare, {"--mount", "--net", "--", "/bin/true"}, std::nullopt, 20);
    if (!probe || probe->exitStatus != 0)
        return "no private mount and network namespace here: " +
               (probe ? probe->standardError : probe.error().localizedDescription());
    folder_ = std::make_unique<TempFolder>("tallowgate-journald");
    if (folder_->path().empty()) return "no temp folder";
    // kLaunch mounts both folders, and under its set -e a missing one would end the script before
    // journald starts.
    for (const char *sub : {"/run", "/store"})
        if (::mkdir((folder_->path() + sub).c_str(), 0755) != 0) return "cannot make " + folder_->path() + sub;
    folder_->write("journald.conf", kConfig, 0644);
    // Checked before the launch, as acceptsMessages() refuses such a path each time and the wait
    // below would use up its 10 seconds.
    if (socketPath().size() >= sizeof(sockaddr_un::sun_path)) return "the temp folder's path is too long for a socket: " + socketPath();
    journald_ = std::make_unique<PeerProcess>();
    // Private propagation keeps the mounts made by kLaunch out of the machine's own mount tree.
    // unshare, the shell and env each replace themselves with the next program, so the process
    // launched here becomes journald itself and can be stopped directly.
    if (!journald_->launch(kUnshare, {"--mount", "--propagation", "private", "--net", "--", "/bin/sh", "-c", kLaunch,
                                      kJournald, folder_->path()})) {
        journald_.reset();
        return "unshare could not be started";
    }
    // The wait also ends when the process has died, so a failed start is reported at once. That is
    // why ready alone doesn't mean success and isRunning() is asked again.
    const bool ready = waitFor([&] { return acceptsMessages(socketPath()) || !journald_->isRunning(); }, 10, 0.02);
    if (!ready || !journald_->isRunning()) {
        // The output has to be taken before stop(), which drops the process object that holds it.
        const std::string why = "journald did not start: " + journald_->output();
        stop();
        return why;
    }
    return {};
}

// Keeps folder_, so entries() can still read the store after journald has ended. A second call
// finds no process and does nothing.
void JournaldFixture::stop() {
    if (journald_) journald_->stop();
    journald_.reset();
}

// journald receives on /run/systemd/journal/dev-log inside its namespace. The folder's run is
// mounted there, so the same socket is reachable from outside under this path.
std::string JournaldFixture::socketPath() const { return folder_ ? folder_->file("run/dev-log") : std::string(); }

std::string JournaldFixture::output() const { return journald_ ? journald_->output() : std::string(); }

std::vector<SystemLogEntry> JournaldFixture::entries(const std::string &tag) const {
    std::vector<SystemLogEntry> found;
    if (!folder_) return found;
    // journalctl runs outside the namespace and reads the journal files straight from the folder.
    // Its json output has one entry per line, which the loop below relies on.
    auto read = foundation::runProcess(
        kJournalctl, {"-D", folder_->file("store"), "-t", tag, "-o", "json", "--no-pager", "-q"}, std::nullopt, 20);
    if (!read) return found;
    std::istringstream lines(read->standardOutput);
    std::string line;
    while (std::getline(lines, line)) {
        auto parsed = foundation::parseJSON(line);
        if (!parsed || !parsed->asDictionary()) continue;
        const foundation::Dictionary &stored = *parsed->asDictionary();
        SystemLogEntry entry;
        entry.tag = field(stored, "SYSLOG_IDENTIFIER");
        entry.facility = number(field(stored, "SYSLOG_FACILITY"));
        entry.priority = number(field(stored, "PRIORITY"));
        // An absent pid becomes 0 here, as in parseSystemLogLine(). SYSLOG_PID is what the sender
        // claimed, while _PID is the one journald itself determined for the sending process.
        entry.pid = std::max(0, number(field(stored, "SYSLOG_PID")));
        entry.senderPid = std::max(0, number(field(stored, "_PID")));
        entry.message = field(stored, "MESSAGE");
        found.push_back(std::move(entry));
    }
    return found;
}

// ---- TestSystemLog ----------------------------------------------------------------------------

TestSystemLog::TestSystemLog(const std::string &standInPath) {
    // When the constructor is done, exactly one of journald_ and standIn_ is set. The other
    // methods test only journald_ and otherwise use standIn_ unchecked.
    auto journald = std::make_unique<JournaldFixture>();
    const std::string why = journald->start();
    if (why.empty()) {
        journald_ = std::move(journald);
        note_ = "read from a private systemd-journald with journalctl";
        return;
    }
    standIn_ = std::make_unique<SystemLogReceiver>(standInPath);
    note_ = "read from a stand-in socket; journald cannot run here: " + why;
    std::printf("[   NOTE   ] system log %s\n", note_.c_str());
}

TestSystemLog::~TestSystemLog() = default;

std::string TestSystemLog::socketPath() const { return journald_ ? journald_->socketPath() : standIn_->path(); }

std::vector<SystemLogEntry> TestSystemLog::entries(const std::string &tag, const std::string &text, size_t count,
                                                   double seconds) {
    std::vector<SystemLogEntry> found;
    auto collect = [&] {
        // Each attempt reads the log from its start, so without this the entries of the previous
        // attempt would be counted twice.
        found.clear();
        std::vector<SystemLogEntry> all;
        if (journald_) {
            all = journald_->entries(tag);
        } else {
            for (const auto &line : standIn_->messages(0, 0)) {
                SystemLogEntry entry;
                if (parseSystemLogLine(line, entry)) all.push_back(std::move(entry));
            }
        }
        for (auto &entry : all)
            if (entry.tag == tag && entry.message.find(text) != std::string::npos) found.push_back(std::move(entry));
        return found.size() >= count;
    };
    // The outcome of the wait is dropped on purpose of the return value: after a timeout the
    // caller gets what was found, perhaps fewer than count, and has to check the size.
    waitFor(collect, seconds, 0.1);
    return found;
}

}  // namespace testsupport

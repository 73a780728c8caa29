#pragma once
// The system log as the programs meet it on a desktop: a real systemd-journald of the test's own,
// and what it stored read back with journalctl.
//
// JournaldFixture runs systemd-journald in a mount and a network namespace of its own. Inside,
// /run is a fresh tmpfs and two folders of the fixture's temp folder are bound over
// /run/systemd/journal (so journald's syslog socket "dev-log" is a file of the temp folder) and
// /run/log/journal (its volatile storage, read with `journalctl -D`); /var/log/journal is
// covered by a tmpfs and /dev/kmsg by /dev/null, so the machine's /run, /dev/log, logs and kernel
// log are never touched. The network namespace keeps it away from the kernel's audit socket. The
// fixture stops the journald it started, by its pid, and removes its folder.
//
// TestSystemLog is what the system-log tests use: the real journald where it can run (root,
// unshare, journald and journalctl installed), else the stand-in socket of SystemLogReceiver.h,
// whose lines it reads the way journald parses them, so the same checks hold for both.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class PeerProcess;
class SystemLogReceiver;
class TempFolder;

// One message as the log service stored it.
struct SystemLogEntry {
    std::string tag;     // SYSLOG_IDENTIFIER
    int facility = -1;   // SYSLOG_FACILITY (3: daemon)
    int priority = -1;   // PRIORITY (3: error, 4: warning, 6: info, 7: debug)
    pid_t pid = 0;       // SYSLOG_PID: the pid the line names
    pid_t senderPid = 0; // _PID: the sender's pid from the socket's credentials (0 for the stand-in)
    std::string message; // MESSAGE: the text after "tag[pid]: "
};

class JournaldFixture {
public:
    JournaldFixture();
    // Stops journald (stop()) and removes the temp folder.
    ~JournaldFixture();
    JournaldFixture(const JournaldFixture &) = delete;
    JournaldFixture &operator=(const JournaldFixture &) = delete;

    // Starts journald and waits (10 s at most) until its syslog socket takes messages. Empty when
    // it runs; otherwise why it cannot run on this machine (nothing is left running then).
    std::string start();
    // Ends the journald this fixture started (SIGTERM to its pid, SIGKILL after 3 s). Safe twice.
    void stop();

    // journald's syslog socket, the programs' /dev/log ("dev-log" in the fixture's folder).
    std::string socketPath() const;
    // What journalctl reads for tag from the stored journal, oldest first.
    std::vector<SystemLogEntry> entries(const std::string &tag) const;
    // journald's own output so far (for failure messages).
    std::string output() const;

private:
    std::unique_ptr<TempFolder> folder_;
    std::unique_ptr<PeerProcess> journald_;
};

class TestSystemLog {
public:
    // Starts the real journald where it can run; otherwise binds the stand-in socket at
    // standInPath (a file of the test's temp folder) and says why in note().
    explicit TestSystemLog(const std::string &standInPath);
    ~TestSystemLog();
    TestSystemLog(const TestSystemLog &) = delete;
    TestSystemLog &operator=(const TestSystemLog &) = delete;

    // The socket to point the programs at (with the system-log socket variable).
    std::string socketPath() const;
    // True when the messages are read from a real journald.
    bool isJournald() const { return journald_ != nullptr; }
    // Which log receives the messages, and why the stand-in where it is one.
    const std::string &note() const { return note_; }
    // The entries of tag whose message contains text; waits up to seconds for at least count.
    std::vector<SystemLogEntry> entries(const std::string &tag, const std::string &text, size_t count = 1,
                                        double seconds = 10);

private:
    std::unique_ptr<JournaldFixture> journald_;
    std::unique_ptr<SystemLogReceiver> standIn_;
    std::string note_;
};

// Parses a line sent to a syslog socket ("<pri>Mmm dd hh:mm:ss tag[pid]: message") as journald
// does; false when it does not have that shape.
bool parseSystemLogLine(const std::string &line, SystemLogEntry &entry);

}  // namespace testsupport

#pragma once
// A child process on a pseudo-terminal of its own: the child starts a new session (setsid) and
// opens the terminal's slave side as its controlling terminal and standard streams; we keep the
// master side. Output and the child's end are reported to a delegate on a dispatch queue (the
// main queue by default), never on another thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Process.h"

namespace foundation {

class PseudoTerminalProcess;
struct PseudoTerminalReapState;

// The terminal's size as ioctl TIOCSWINSZ takes it.
struct TerminalWindowSize {
    unsigned short rows = 24, columns = 80, pixelWidth = 0, pixelHeight = 0;
    bool operator==(const TerminalWindowSize &) const = default;
};

class PseudoTerminalProcessDelegate {
public:
    virtual ~PseudoTerminalProcessDelegate() = default;
    // Output of the child, in the order it was written.
    virtual void dataReceived(PseudoTerminalProcess &process, std::string_view data) = 0;
    // The child ended: its exit status, or nullopt when a signal ended it. Output it wrote
    // before it ended has been delivered by then. Called once.
    virtual void processTerminated(PseudoTerminalProcess &process, std::optional<int> exitCode) = 0;
    // The size the terminal gets at start.
    virtual TerminalWindowSize getWindowSize(PseudoTerminalProcess &process) { return {}; }
};

class PseudoTerminalProcess : public std::enable_shared_from_this<PseudoTerminalProcess> {
public:
    // The delegate is held weakly; callbacks run on queue.
    static std::shared_ptr<PseudoTerminalProcess> make(std::weak_ptr<PseudoTerminalProcessDelegate> delegate,
                                                       DispatchQueue queue = DispatchQueue::main());
    // Closes the master side and ends the child as terminate does; it is still reaped.
    ~PseudoTerminalProcess();
    PseudoTerminalProcess(const PseudoTerminalProcess &) = delete;
    PseudoTerminalProcess &operator=(const PseudoTerminalProcess &) = delete;

    // Starts executable (used as given, no PATH search) with arguments after argv[0].
    // environment: exact; nullopt gives defaultEnvironment(). argumentZero: argv[0], the
    // executable path when nullopt. currentDirectory: the child's folder, ours when nullopt.
    // A second start, or a program that cannot be started, is an Error (POSIX domain).
    Expected<void> startProcess(const std::string &executable, const std::vector<std::string> &arguments,
                                const std::optional<Environment> &environment = std::nullopt,
                                const std::optional<std::string> &argumentZero = std::nullopt,
                                const std::optional<std::string> &currentDirectory = std::nullopt);
    // Started and its end not yet reported.
    bool isRunning() const { return running_; }
    // The child's process id (0 before start).
    pid_t pid() const { return pid_; }
    // Hangs up the child's session (SIGHUP to its process group, as a closed terminal does) and
    // sends the group SIGTERM; a child still running kKillGraceSeconds later (on the process
    // clock, on the queue) gets SIGKILL, so it ends for sure and is reaped. Nothing when it is
    // not running.
    void terminate();
    static constexpr double kKillGraceSeconds = 3;
    // Writes data to the terminal (the child's input), never waiting: what the terminal cannot take
    // now is queued and written, in order, as it becomes writable. False when the terminal is
    // closed (queued bytes are then dropped) or the queue already holds kMaxPendingInput bytes.
    bool send(std::string_view data);
    static constexpr size_t kMaxPendingInput = 64 * 1024 * 1024;
    // Bytes sent but not yet written to the terminal.
    size_t pendingInputSize() const { return pendingInput_.size(); }
    // The master side's descriptor (-1 before start and after destruction).
    int childfd() const { return master_; }
    // Sets the terminal's window size (the child gets SIGWINCH); false when that failed.
    bool setWindowSize(const TerminalWindowSize &size);

    // The environment a child gets when none is given: TERM=xterm-256color,
    // COLORTERM=truecolor, LANG=en_US.UTF-8 (C.UTF-8 when that locale is not installed), and
    // LOGNAME, USER, DISPLAY, LC_TYPE and HOME copied from ours when set.
    static Environment defaultEnvironment();

private:
    PseudoTerminalProcess(std::weak_ptr<PseudoTerminalProcessDelegate> delegate, DispatchQueue queue);
    void readAvailable();
    void childExited();
    // Writes what it can of pendingInput_; returns false when the terminal refused it for good.
    bool writePendingInput();
    // Runs writePendingInput on the queue once the terminal can take more.
    void waitUntilWritable();

    std::weak_ptr<PseudoTerminalProcessDelegate> delegate_;
    DispatchQueue queue_;
    int master_ = -1;
    pid_t pid_ = 0;
    bool started_ = false, running_ = false, outputOpen_ = false, killScheduled_ = false, waitingForWritable_ = false;
    std::string pendingInput_;
    std::shared_ptr<PseudoTerminalReapState> reapState_;
    std::optional<ReadSource> readSource_;
    std::optional<ProcessExitSource> exitSource_;
};

}  // namespace foundation

#pragma once
// Child processes started with posix_spawn. The executable path is used exactly as given (no
// PATH search; a relative path is taken relative to our current folder at launch). Only the
// child's three standard streams are passed on: every other descriptor is closed in the child.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Lifetime.h"

namespace foundation {

using Environment = std::map<std::string, std::string>;

enum class ProcessTerminationReason { Exit, UncaughtSignal };

// How one of the child's standard streams is connected.
class ProcessStream {
public:
    enum class Kind { Inherit, NullDevice, Pipe, FileDescriptor, StandardOutput };
    // The parent's own stream (the default).
    static ProcessStream inherit() { return {Kind::Inherit, -1}; }
    // /dev/null.
    static ProcessStream nullDevice() { return {Kind::NullDevice, -1}; }
    // A pipe to or from the parent: write with Process::writeStandardInput, read with the data
    // handlers (or collected for Process::standardOutputText / standardErrorText).
    static ProcessStream pipe() { return {Kind::Pipe, -1}; }
    // A descriptor of ours, duplicated into the child; we keep ownership of fd.
    static ProcessStream fileDescriptor(int fd) { return {Kind::FileDescriptor, fd}; }
    // For standard error only: wherever the child's standard output goes (2>&1).
    static ProcessStream standardOutput() { return {Kind::StandardOutput, -1}; }

    Kind kind() const { return kind_; }
    int fd() const { return fd_; }

private:
    ProcessStream(Kind k, int fd) : kind_(k), fd_(fd) {}
    Kind kind_;
    int fd_;
};

// How a child ended.
struct ProcessExit {
    pid_t pid = 0;
    ProcessTerminationReason reason = ProcessTerminationReason::Exit;
    // The exit status, or the signal number when reason is UncaughtSignal.
    int status = 0;
};

class Process {
public:
    // Receives output in chunks as it arrives; an empty chunk means end of file.
    using DataHandler = std::function<void(std::string_view chunk)>;
    using TerminationHandler = std::function<void(const ProcessExit &)>;

    Process();
    Process(std::string executablePath, std::vector<std::string> arguments);
    // Does not stop the child. Handlers are dropped (waiting for one that is running, unless
    // called from it); the child is still reaped and its output drained in the background.
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    // ---- Set before launch() ----
    void setExecutablePath(std::string path);
    const std::string &executablePath() const FOUNDATION_LIFETIMEBOUND;
    // The arguments after argv[0].
    void setArguments(std::vector<std::string> arguments);
    // argv[0]; the executable path when unset.
    void setArgumentZero(std::string argv0);
    // An exact environment: nothing of ours is inherited. Clears earlier additions and removals.
    void setEnvironment(Environment environment);
    // Sets one variable on top of the inherited (or exact) environment.
    void setEnvironmentVariable(const std::string &name, const std::string &value);
    // Removes one variable from the inherited (or exact) environment.
    void unsetEnvironmentVariable(const std::string &name);
    // The child's working folder; ours when unset. A missing folder fails launch() with ENOENT.
    void setCurrentDirectory(std::string path);
    void setStandardInput(ProcessStream stream);
    void setStandardOutput(ProcessStream stream);
    void setStandardError(ProcessStream stream);
    // Starts the child in a new process group of its own; signals then go to the whole group.
    void setCreatesProcessGroup(bool yes);
    // Output handlers, called on the process's background thread (never two at once).
    void setStandardOutputHandler(DataHandler handler);
    void setStandardErrorHandler(DataHandler handler);
    // Called once on the background thread when the child has ended and been reaped; output the
    // child wrote before it ended has been delivered by then (end of file may come later when a
    // grandchild still holds the pipe).
    void setTerminationHandler(TerminationHandler handler);

    // Starts the child. A missing or non-executable file, a bad working folder or a second
    // launch is an Error (POSIX domain: ENOENT, EACCES, ENOEXEC, EALREADY ...).
    Expected<void> launch();

    // ---- After launch() ----
    // The child's process id (0 before launch).
    pid_t pid() const;
    // The child's process group when it has its own, else 0.
    pid_t processGroup() const;
    // Launched and not yet ended.
    bool isRunning() const;
    // Launched and ended (reaped).
    bool hasExited() const;
    // Exit status, or the signal number when killed by a signal; -1 while running.
    int terminationStatus() const;
    ProcessTerminationReason terminationReason() const;
    // Waits until the child has ended and the termination handler has returned; false when
    // timeoutSeconds (real time; < 0 waits forever) passed first. From inside a handler it does
    // not wait for the handler itself.
    bool waitUntilExit(double timeoutSeconds = -1) const;
    // Waits until every piped output stream reached end of file; false on time-out.
    bool waitForOutput(double timeoutSeconds = -1) const;

    // Sends SIGTERM / SIGKILL / SIGINT / any signal: to the whole process group when the child
    // has its own (also after the leader ended, while members remain), else to the child while it
    // runs. Returns false when there was nothing to signal.
    bool terminate() const;
    bool kill() const;
    bool interrupt() const;
    bool signal(int signalNumber) const;

    // Writes all of data to the child's standard input pipe (blocking). EPIPE when the child
    // closed its end; EBADF without a pipe.
    Expected<void> writeStandardInput(std::string_view data) const;
    // Closes our end of the standard input pipe so the child reads end of file.
    void closeStandardInput() const;
    // Our end of the standard input pipe, or -1. Stays owned by the Process.
    int standardInputDescriptor() const;
    // Output collected from a piped stream that has no handler.
    std::string standardOutputText() const;
    std::string standardErrorText() const;

    struct State;
private:
    std::shared_ptr<State> s_;
};

// What runProcess returns.
struct ProcessResult {
    ProcessTerminationReason reason = ProcessTerminationReason::Exit;
    // Exit status, or the signal number when killed by a signal.
    int exitStatus = -1;
    std::string standardOutput;
    std::string standardError;
    // True when the time-out passed and the child's process group was killed.
    bool timedOut = false;
};

// Runs path with arguments (standard input from /dev/null, output captured) in its own process
// group, and waits for it and its output. environment: exact, or inherited when absent. After
// timeoutSeconds (< 0: none) the whole group is killed. Launch failures are errors.
Expected<ProcessResult> runProcess(const std::string &path, const std::vector<std::string> &arguments,
                                   const std::optional<Environment> &environment = std::nullopt,
                                   double timeoutSeconds = -1);

}  // namespace foundation

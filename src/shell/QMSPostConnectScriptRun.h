#pragma once
// One run of a connection's local post-connect script: the script text is fed to "<shell> -s"
// on standard input, standard output and standard error go through pipes into two script
// output loggers, and the completion reports the exit status on the main queue.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Process.h"

class QMSScriptOutputLogger;

class QMSPostConnectScriptRun : public std::enable_shared_from_this<QMSPostConnectScriptRun> {
public:
    // exitStatus: the shell's status; -1 when it did not launch, or when the script could not be
    // written to it and it still exited 0. launchError: set when the shell did not start.
    using Completion =
        std::function<void(long exitStatus, const std::optional<foundation::Error> &launchError, bool cancelled)>;

    static std::shared_ptr<QMSPostConnectScriptRun> make();

    // Runs script on a global queue; completion is called once on the main queue, except when
    // the run was cancelled before its shell started (then never).
    void startScript(const std::string &script, const std::string &context, Completion completion);
    // Marks the run cancelled and sends SIGTERM to the shell while it runs.
    void cancel();
    bool isCancelled() const;

    // The shell run with "-s" ("/bin/sh" unless replaced; tests replace it).
    static std::string shellPath();
    static void setShellPathForTesting(std::optional<std::string> path);

private:
    QMSPostConnectScriptRun() = default;
    void run(const std::string &script, const std::string &context, Completion completion);

    mutable std::mutex lock_;
    std::shared_ptr<foundation::Process> task_;
    bool cancelled_ = false;
};

// Copies one output stream of process into logger until the stream ends, or until 1 s after
// the process ended (a child left behind may hold the pipe open); waits in 250 ms polls. Tells
// the logger to finish at the end.
void QMSReadPostConnectScriptOutput(int readFD, const foundation::Process &process, QMSScriptOutputLogger &logger);

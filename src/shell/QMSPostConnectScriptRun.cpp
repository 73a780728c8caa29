/*
 * Feeds a script to a shell and collects its output without blocking the caller. startScript moves
 * the work to a global queue, where run launches the shell, starts one reader per output stream,
 * writes the script, waits for shell and readers, and posts the completion to the main queue.
 * lock_ guards task_ and cancelled_, the state that cancel shares with run.
 */
#include "shell/QMSPostConnectScriptRun.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "model/QMSLocalization.h"
#include "model/QMSScriptOutputLogger.h"
#include "platform/foundation/Dispatch.h"

namespace {

std::mutex gShellLock;
std::optional<std::string> gShellOverride;

// Owns both ends of a pipe; -1 marks an end as not open, so closeWrite followed by the destructor
// does not close a descriptor twice.
struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    bool open() {
        int fds[2];
        // Close-on-exec keeps these descriptors out of other programs launched meanwhile; a stray
        // copy of a write end would hold back the end of the stream.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
    void closeWrite() {
        if (write >= 0) ::close(write);
        write = -1;
    }
};

}  // namespace

std::shared_ptr<QMSPostConnectScriptRun> QMSPostConnectScriptRun::make() {
    return std::shared_ptr<QMSPostConnectScriptRun>(new QMSPostConnectScriptRun());
}

std::string QMSPostConnectScriptRun::shellPath() {
    std::lock_guard guard(gShellLock);
    return gShellOverride.value_or("/bin/sh");
}

void QMSPostConnectScriptRun::setShellPathForTesting(std::optional<std::string> path) {
    std::lock_guard guard(gShellLock);
    gShellOverride = std::move(path);
}

bool QMSPostConnectScriptRun::isCancelled() const {
    std::lock_guard guard(lock_);
    return cancelled_;
}

void QMSPostConnectScriptRun::cancel() {
    std::lock_guard guard(lock_);
    cancelled_ = true;
    // run checks cancelled_ and launches under the same lock, so a cancel either comes before the
    // launch and prevents it, or finds the launched shell in task_.
    if (task_ && task_->isRunning()) task_->terminate();
}

void QMSPostConnectScriptRun::startScript(const std::string &script, const std::string &context,
                                          Completion completion) {
    // The captured pointer keeps this object alive until run returns, even if the caller drops its
    // own.
    auto self = shared_from_this();
    foundation::DispatchQueue::global(foundation::QoS::Utility)
        .async([self, script, context, completion = std::move(completion)]() mutable {
            self->run(script, context, std::move(completion));
        });
}

void QMSPostConnectScriptRun::run(const std::string &script, const std::string &context, Completion completion) {
    Pipe out, err;
    std::optional<foundation::Error> launchError;
    std::shared_ptr<foundation::Process> task;
    {
        std::lock_guard guard(lock_);
        // A cancel before the launch prevents it, and nothing is reported.
        if (cancelled_) return;
        if (!out.open() || !err.open()) {
            // A failed pipe is reported like a failed launch: task stays null, the block below is
            // skipped, and the completion gets status -1 with this error.
            launchError = foundation::Error::posix(errno);
        } else {
            task = std::make_shared<foundation::Process>(shellPath(), std::vector<std::string>{"-s"});
            task->setStandardInput(foundation::ProcessStream::pipe());
            task->setStandardOutput(foundation::ProcessStream::fileDescriptor(out.write));
            task->setStandardError(foundation::ProcessStream::fileDescriptor(err.write));
            task_ = task;
            auto launched = task->launch();
            if (!launched) {
                launchError = launched.error();
                task_.reset();
                task.reset();
            }
        }
    }
    long exitStatus = -1;
    if (task) {
        // Only the child holds the write ends now, so the readers see the end of each stream.
        out.closeWrite();
        err.closeWrite();
        const std::string scriptName = QMSLocalizedString("Local Script");
        QMSScriptOutputLogger outLogger(context, scriptName, "stdout", false);
        QMSScriptOutputLogger errLogger(context, scriptName, "stderr", true);
        foundation::DispatchGroup readers;
        auto queue = foundation::DispatchQueue::global(foundation::QoS::Utility);
        int outFD = out.read, errFD = err.read;
        // The readers start before the script is written. Otherwise a shell blocked on a full
        // output pipe would stop reading its input, and both sides would wait for each other.
        readers.async(queue, [outFD, task, &outLogger] { QMSReadPostConnectScriptOutput(outFD, *task, outLogger); });
        readers.async(queue, [errFD, task, &errLogger] { QMSReadPostConnectScriptOutput(errFD, *task, errLogger); });
        bool writeFailed = !task->writeStandardInput(script);
        // End of input is what tells "-s" that the script is complete; without it the shell would
        // go on waiting for commands.
        task->closeStandardInput();
        task->waitUntilExit();
        // The readers use the loggers and descriptors of this scope, so they must be done before
        // it is left.
        readers.wait();
        exitStatus = task->terminationStatus();
        if (writeFailed && exitStatus == 0) exitStatus = -1;
    }
    bool cancelled;
    {
        std::lock_guard guard(lock_);
        // Read only now, so a cancel that arrives after the shell has ended is still reported,
        // possibly along with status 0.
        cancelled = cancelled_;
        task_.reset();
    }
    foundation::DispatchQueue::main().async(
        [completion = std::move(completion), exitStatus, launchError, cancelled] {
            if (completion) completion(exitStatus, launchError, cancelled);
        });
}

void QMSReadPostConnectScriptOutput(int readFD, const foundation::Process &process, QMSScriptOutputLogger &logger) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> endedAt;
    char buffer[4096];
    for (;;) {
        if (!process.isRunning()) {
            if (!endedAt) endedAt = Clock::now();
            // The limit counts from the first check that finds the process ended, and later output
            // does not extend it. On a silent pipe the polls return after about 250, 500, 750 and
            // 1000 ms, and the next check leaves the loop.
            if (Clock::now() - *endedAt >= std::chrono::seconds(1)) break;
        }
        pollfd pfd{readFD, POLLIN, 0};
        int ready = ::poll(&pfd, 1, 250);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) continue;
        ssize_t n = ::read(readFD, buffer, sizeof buffer);
        // A closed pipe also wakes poll, and the read then returns 0, so a normal end does not
        // wait for the one-second limit.
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            break;
        }
        logger.appendData(std::string_view(buffer, static_cast<size_t>(n)));
    }
    logger.finish();
}

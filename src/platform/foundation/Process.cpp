/*
 * Launches a child process with posix_spawn, feeds and collects its standard streams, and reports
 * how it ended. Setters fill a shared State, launch turns it into pipes, spawn actions and
 * argument arrays, and a detached thread running monitor then polls the output pipes and the
 * child's pidfd until the child is reaped and the pipes are at end of file. One mutex guards what
 * that thread shares with callers, and a condition variable wakes those waiting for a change.
 * Handlers run on the background thread with the mutex released. runProcess wraps it all into one
 * blocking call with a time limit.
 */
#include "platform/foundation/Process.h"

#include "platform/foundation/SpawnStrings.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace foundation {

namespace {

// Returns -1 with errno set on failure. The caller keeps the -1, and monitor then checks for the
// exit on a timer.
int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// ENOSYS tells sendSignal to fall back to a plain kill.
int pidfdSendSignal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
    return int(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// Resetting to -1 makes a second call do nothing, which lets closePipes run over pipes that were
// opened only in part.
void closeFd(int &fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Moves fd to a number of at least 3 (close-on-exec), so it never collides with a standard stream
// of the child that a file action targets.
int aboveStandardStreams(int fd) {
    // If we run with standard input closed, pipe2 may hand out 0; the duplicate gets the lowest
    // free number from 3 up. A failed duplication returns -1, and the original is closed either
    // way.
    if (fd < 0 || fd > 2)
        return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// A negative value gives no deadline, so the wait is unlimited; 0 gives one that is due at once.
// The steady clock keeps changes of the system time out of it.
Deadline deadlineAfter(double seconds) {
    if (seconds < 0)
        return std::nullopt;
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// Shared by the Process object and its background thread, which outlives the object when the
// child does.
struct Process::State {
    // Configuration (set before launch, read by launch only).
    std::string path;
    std::vector<std::string> arguments;
    std::optional<std::string> argv0;
    std::optional<Environment> exactEnvironment;
    std::map<std::string, std::optional<std::string>> environmentChanges;
    std::string currentDirectory;
    ProcessStream streams[3] = {ProcessStream::inherit(), ProcessStream::inherit(), ProcessStream::inherit()};
    bool ownGroup = false;

    // Guards the fields below; the configuration above is used without it, which is why it must be
    // complete before launch.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    DataHandler outHandler, errHandler;
    TerminationHandler terminationHandler;
    bool launched = false;
    pid_t pid = 0;
    int pidfd = -1;                 // owned by the background thread once launched; read under mutex
    int stdinFd = -1;               // our write end
    int outFd = -1, errFd = -1;     // our read ends, used by the background thread
    // True from launch until end of file on a pipe; a stream without a pipe stays false and counts
    // as finished.
    bool outOpen = false, errOpen = false;
    std::string outText, errText;   // collected when no handler is set
    bool exited = false;            // reaped
    // Set after the termination handler has returned, later than exited, so that waitUntilExit
    // comes back with the handler's work done.
    bool terminationDelivered = false;
    ProcessExit ending;
    bool inCallback = false;
    // Lets calls made from inside a handler recognise their own thread, which would otherwise wait
    // for itself.
    std::thread::id monitorThread;

    // Calls handler (copied under the lock) with the lock released; destruction of the Process
    // waits for a call in progress.
    template <class H, class... A>
    void deliver(std::unique_lock<std::mutex> &lock, const H &member, A &&...args) {
        // The copy keeps the callable alive if a setter or the destructor replaces the member
        // while the lock is released.
        H handler = member;
        if (!handler)
            return;
        inCallback = true;
        lock.unlock();
        handler(std::forward<A>(args)...);
        lock.lock();
        inCallback = false;
        changed.notify_all();
    }

    // Reads what is available on one output pipe; returns false at end of file.
    bool readAvailable(std::unique_lock<std::mutex> &lock, bool isOut) {
        int &fd = isOut ? outFd : errFd;
        char buffer[65536];
        for (;;) {
            // Called with the mutex held, which is fine because launch made the descriptor
            // non-blocking.
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                std::string_view chunk(buffer, size_t(n));
                DataHandler &h = isOut ? outHandler : errHandler;
                if (h)
                    deliver(lock, h, chunk);
                else
                    (isOut ? outText : errText).append(chunk);
                // A full buffer may mean that more is waiting. With 70000 bytes ready, a first
                // read of 65536 loops and a second of 4464 returns here.
                if (size_t(n) < sizeof buffer)
                    return true;  // drained for now; poll tells when more comes
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return true;
            // End of file (or an error, which ends the stream as well).
            closeFd(fd);
            (isOut ? outOpen : errOpen) = false;
            // An empty chunk tells the handler that the stream has ended. The flag is cleared
            // first, so a handler that calls waitForOutput sees this stream as closed.
            deliver(lock, isOut ? outHandler : errHandler, std::string_view());
            // Needed besides the notification in deliver, which returns early when no handler is
            // set.
            changed.notify_all();
            return false;
        }
    }

    void reap(std::unique_lock<std::mutex> &lock) {
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &status, 0);
        } while (r < 0 && errno == EINTR);
        ending.pid = pid;
        // A child killed by SIGKILL gives UncaughtSignal with status 9; one that calls exit(3)
        // gives Exit with status 3.
        if (r == pid && WIFSIGNALED(status)) {
            ending.reason = ProcessTerminationReason::UncaughtSignal;
            ending.status = WTERMSIG(status);
        } else if (r == pid && WIFEXITED(status)) {
            ending.reason = ProcessTerminationReason::Exit;
            ending.status = WEXITSTATUS(status);
        } else {
            // Someone else reaped our child (a stray waitpid(-1)); its status is lost.
            ending.reason = ProcessTerminationReason::Exit;
            ending.status = -1;
        }
        exited = true;
        // Closed under the mutex and set to -1, so sendSignal cannot pick up a descriptor number
        // that has since been reused.
        closeFd(pidfd);
        changed.notify_all();
    }

    // The background thread: output, exit and the handlers, until the child has been reaped and
    // every output pipe reached end of file.
    static void monitor(std::shared_ptr<State> self) {
        State &s = *self;
        std::unique_lock lock(s.mutex);
        s.monitorThread = std::this_thread::get_id();
        // The exit alone does not end the loop: a grandchild that inherited a write end can keep a
        // pipe open after the child is gone.
        while (!s.exited || s.outOpen || s.errOpen) {
            // Built afresh on each pass, since streams close along the way. An index of -1 marks
            // an entry that is not polled this time.
            pollfd fds[3];
            int n = 0, pidIndex = -1, outIndex = -1, errIndex = -1;
            if (!s.exited && s.pidfd >= 0) {
                pidIndex = n;
                fds[n++] = {s.pidfd, POLLIN, 0};
            }
            if (s.outOpen) {
                outIndex = n;
                fds[n++] = {s.outFd, POLLIN, 0};
            }
            if (s.errOpen) {
                errIndex = n;
                fds[n++] = {s.errFd, POLLIN, 0};
            }
            // Without a pidfd the exit is polled for.
            int timeout = (!s.exited && s.pidfd < 0) ? 20 : -1;
            // Released while polling so that other threads can signal, query or wait. The
            // descriptors stay valid because once launched they are closed on this thread alone.
            lock.unlock();
            int ready = ::poll(fds, nfds_t(n), timeout);
            lock.lock();
            if (ready < 0 && errno != EINTR)
                break;
            // When the last writer closes an empty pipe, poll may report POLLHUP without POLLIN;
            // the read must still happen to see end of file.
            if (outIndex >= 0 && (fds[outIndex].revents & (POLLIN | POLLHUP | POLLERR)))
                s.readAvailable(lock, true);
            if (errIndex >= 0 && (fds[errIndex].revents & (POLLIN | POLLHUP | POLLERR)))
                s.readAvailable(lock, false);
            bool ended = false;
            if (pidIndex >= 0 && (fds[pidIndex].revents & (POLLIN | POLLHUP | POLLERR))) {
                ended = true;
            } else if (!s.exited && s.pidfd < 0) {
                // WNOWAIT leaves the child waitable, so reap can still collect its status. The
                // zeroed info keeps si_pid at 0 while the child is running, which is not taken for
                // an exit.
                siginfo_t info{};
                ended = ::waitid(P_PID, id_t(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == s.pid;
            }
            if (ended) {
                // Deliver what the child wrote before it ended ahead of the termination handler.
                if (s.outOpen)
                    s.readAvailable(lock, true);
                if (s.errOpen)
                    s.readAvailable(lock, false);
                s.reap(lock);
                // A local copy, because the handler receives it while the lock is released.
                ProcessExit ending = s.ending;
                s.deliver(lock, s.terminationHandler, ending);
                s.terminationDelivered = true;
                s.changed.notify_all();
            }
        }
        if (!s.exited) {
            // poll failed: still reap, so no zombie is left behind.
            s.reap(lock);
            s.terminationDelivered = true;
        }
        // Drop the handlers so that what they capture is released.
        s.outHandler = nullptr;
        s.errHandler = nullptr;
        s.terminationHandler = nullptr;
        s.changed.notify_all();
    }

    // The mutex is held across the call. As reap also runs under it, the child cannot be reaped,
    // and its pid reused, between the check and the signal.
    bool sendSignal(int sig) const {
        std::lock_guard lock(mutex);
        if (!launched)
            return false;
        // A negative pid addresses the whole group. This comes before the exited check so that
        // descendants can still be signalled after the child itself has ended, as runProcess does
        // on a timeout.
        if (ownGroup)
            return ::kill(-pid, sig) == 0;
        // Once reaped, the pid may belong to an unrelated process.
        if (exited)
            return false;
        if (pidfd >= 0)
            return pidfdSendSignal(pidfd, sig) == 0 || (errno == ENOSYS && ::kill(pid, sig) == 0);
        return ::kill(pid, sig) == 0;
    }

    // done is evaluated with the mutex held and must not lock it. It is checked again after each
    // wakeup and once more at the deadline, so a change that arrives together with the timeout
    // still counts.
    bool waitFor(double timeoutSeconds, const std::function<bool()> &done) const {
        std::unique_lock lock(mutex);
        Deadline deadline = deadlineAfter(timeoutSeconds);
        while (!done()) {
            if (!deadline)
                changed.wait(lock);
            else if (changed.wait_until(lock, *deadline) == std::cv_status::timeout)
                return done();
        }
        return true;
    }
};

Process::Process() : s_(std::make_shared<State>()) {}

Process::Process(std::string executablePath, std::vector<std::string> arguments) : Process() {
    s_->path = std::move(executablePath);
    s_->arguments = std::move(arguments);
}

// The child is not killed: the background thread holds its own reference to the state and goes on
// until it has reaped it. Clearing the handlers prevents new calls, and closing our write end lets
// a child reading its input see end of file.
Process::~Process() {
    std::unique_lock lock(s_->mutex);
    s_->outHandler = nullptr;
    s_->errHandler = nullptr;
    s_->terminationHandler = nullptr;
    // A handler may destroy the Process it was called for; waiting then would block on the very
    // call in progress.
    if (s_->launched && s_->monitorThread != std::this_thread::get_id())
        s_->changed.wait(lock, [&] { return !s_->inCallback; });
    closeFd(s_->stdinFd);
}

void Process::setExecutablePath(std::string path) { s_->path = std::move(path); }
const std::string &Process::executablePath() const { return s_->path; }
void Process::setArguments(std::vector<std::string> arguments) { s_->arguments = std::move(arguments); }
void Process::setArgumentZero(std::string argv0) { s_->argv0 = std::move(argv0); }

// Replaces the inherited environment and forgets earlier single changes; changes made afterwards
// are applied on top.
void Process::setEnvironment(Environment environment) {
    s_->exactEnvironment = std::move(environment);
    s_->environmentChanges.clear();
}

void Process::setEnvironmentVariable(const std::string &name, const std::string &value) {
    s_->environmentChanges[name] = value;
}

// An empty optional marks the name for removal, unlike an empty string, which sets it to an empty
// value.
void Process::unsetEnvironmentVariable(const std::string &name) { s_->environmentChanges[name] = std::nullopt; }
void Process::setCurrentDirectory(std::string path) { s_->currentDirectory = std::move(path); }
void Process::setStandardInput(ProcessStream stream) { s_->streams[0] = stream; }
void Process::setStandardOutput(ProcessStream stream) { s_->streams[1] = stream; }
void Process::setStandardError(ProcessStream stream) { s_->streams[2] = stream; }
void Process::setCreatesProcessGroup(bool yes) { s_->ownGroup = yes; }

// The handler is looked up for each chunk, so one set after launch takes over from the next chunk.
// Text collected until then stays in outText and is not replayed.
void Process::setStandardOutputHandler(DataHandler handler) {
    std::lock_guard lock(s_->mutex);
    s_->outHandler = std::move(handler);
}

void Process::setStandardErrorHandler(DataHandler handler) {
    std::lock_guard lock(s_->mutex);
    s_->errHandler = std::move(handler);
}

void Process::setTerminationHandler(TerminationHandler handler) {
    std::lock_guard lock(s_->mutex);
    s_->terminationHandler = std::move(handler);
}

// Checks the configuration, builds the path, environment, arguments and pipes, spawns the child
// and starts the background thread. A failed launch closes its pipes and leaves launched false, so
// it can be tried again.
Expected<void> Process::launch() {
    State &s = *s_;
    {
        std::lock_guard lock(s.mutex);
        if (s.launched)
            return Error::posix(EALREADY, "the process was already launched");
    }
    if (s.path.empty())
        return Error::posix(ENOENT, "no executable path given");
    if (s.streams[0].kind() == ProcessStream::Kind::StandardOutput ||
        s.streams[1].kind() == ProcessStream::Kind::StandardOutput)
        return Error::posix(EINVAL, "only standard error can follow standard output");

    // The path is used as given; a relative one is resolved against our folder now, not against
    // the child's working folder.
    std::string path = s.path;
    // With our folder at /srv/app, "bin/tool" becomes "/srv/app/bin/tool". It has to be absolute
    // because the chdir action takes effect in the child before the executable is looked up.
    if (path.front() != '/') {
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd))
            return Error::posix(errno, "cannot resolve " + path);
        path = std::string(cwd) + "/" + path;
    }

    // Environment.
    Environment env;
    if (s.exactEnvironment) {
        env = *s.exactEnvironment;
    } else {
        for (char **e = environ; e && *e; ++e) {
            // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c". An entry
            // without '=' is skipped.
            const char *eq = std::strchr(*e, '=');
            if (eq)
                env.emplace(std::string(*e, size_t(eq - *e)), std::string(eq + 1));
        }
    }
    for (const auto &[name, value] : s.environmentChanges) {
        if (value)
            env[name] = *value;
        else
            env.erase(name);
    }
    const auto envp = SpawnStrings::environment(env);

    std::vector<std::string> argStrings;
    // By default the child sees the path as it was given, not the absolute form used for spawning.
    argStrings.push_back(s.argv0 ? *s.argv0 : s.path);
    argStrings.insert(argStrings.end(), s.arguments.begin(), s.arguments.end());
    const SpawnStrings argv(std::move(argStrings));

    // Pipes: [i][0] read end, [i][1] write end. All close-on-exec; the child's ends are dup2'ed
    // onto its standard streams, which clears the flag there.
    int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    auto closePipes = [&] {
        for (auto &p : pipes) {
            closeFd(p[0]);
            closeFd(p[1]);
        }
    };
    for (int i = 0; i < 3; ++i) {
        if (s.streams[i].kind() != ProcessStream::Kind::Pipe)
            continue;
        if (::pipe2(pipes[i], O_CLOEXEC) != 0) {
            // Saved before closePipes, whose close calls may overwrite errno.
            int err = errno;
            closePipes();
            return Error::posix(err, "cannot create a pipe");
        }
        pipes[i][0] = aboveStandardStreams(pipes[i][0]);
        pipes[i][1] = aboveStandardStreams(pipes[i][1]);
        if (pipes[i][0] < 0 || pipes[i][1] < 0) {
            int err = errno;
            closePipes();
            return Error::posix(err, "cannot create a pipe");
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The child performs the actions in the order added. Standard output is set up before standard
    // error, and descriptors from 3 up are closed after the duplications that read from them.
    for (int i = 0; i < 3; ++i) {
        const ProcessStream &st = s.streams[i];
        switch (st.kind()) {
        case ProcessStream::Kind::Inherit:
            break;
        case ProcessStream::Kind::NullDevice:
            posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
            break;
        case ProcessStream::Kind::Pipe:
            // The child reads from its input pipe and writes to the other two, so it gets end 0 of
            // the first and end 1 of the others.
            posix_spawn_file_actions_adddup2(&actions, i == 0 ? pipes[0][0] : pipes[i][1], i);
            break;
        case ProcessStream::Kind::FileDescriptor:
            posix_spawn_file_actions_adddup2(&actions, st.fd(), i);
            break;
        case ProcessStream::Kind::StandardOutput:
            // Copies descriptor 1 as the child has it by now, so standard error follows output to
            // its pipe, file or null device.
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
            break;
        }
    }
    // Nothing else of ours reaches the child, whether or not it was opened close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!s.currentDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, s.currentDirectory.c_str());

    // The child starts with no blocked signals and default dispositions, whatever we ignore.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Group 0 means a new group whose id is the child's pid; sendSignal relies on this when it
    // signals -pid.
    if (s.ownGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    pid_t pid = 0;
    // posix_spawn returns the error number itself and does not report it through errno. argv and
    // envp own the strings and must live until this call returns.
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        closePipes();
        return Error::posix(rc, "cannot launch " + s.path + ": " + std::strerror(rc));
    }

    // Our ends stay; the child's ends close here.
    closeFd(pipes[0][0]);
    // A write end kept open here would hold off end of file after the child exits, and monitor
    // would never finish.
    closeFd(pipes[1][1]);
    closeFd(pipes[2][1]);
    // Only the output ends become non-blocking, as monitor reads them with the mutex held. The
    // input end stays blocking, so writeStandardInput waits when the pipe is full.
    for (int i = 1; i < 3; ++i)
        if (pipes[i][0] >= 0)
            ::fcntl(pipes[i][0], F_SETFL, ::fcntl(pipes[i][0], F_GETFL) | O_NONBLOCK);

    {
        // Everything is filled in before the thread starts. Nothing of ours has waited for the
        // child yet, so its pid still names it when the pidfd is opened.
        std::lock_guard lock(s.mutex);
        s.launched = true;
        s.pid = pid;
        s.pidfd = pidfdOpen(pid);
        if (s.pidfd >= 0)
            ::fcntl(s.pidfd, F_SETFD, FD_CLOEXEC);
        s.stdinFd = pipes[0][1];
        s.outFd = pipes[1][0];
        s.errFd = pipes[2][0];
        s.outOpen = s.outFd >= 0;
        s.errOpen = s.errFd >= 0;
    }
    // Passing s_ by value gives the thread its own share of the state.
    std::thread(State::monitor, s_).detach();
    return {};
}

// 0 before launch; the number stays after the exit, when it may no longer name the child.
pid_t Process::pid() const {
    std::lock_guard lock(s_->mutex);
    return s_->pid;
}

pid_t Process::processGroup() const {
    std::lock_guard lock(s_->mutex);
    return s_->launched && s_->ownGroup ? s_->pid : 0;
}

bool Process::isRunning() const {
    std::lock_guard lock(s_->mutex);
    return s_->launched && !s_->exited;
}

bool Process::hasExited() const {
    std::lock_guard lock(s_->mutex);
    return s_->exited;
}

// -1 stands for not yet reaped as well as for a status that was lost; hasExited tells the two
// apart.
int Process::terminationStatus() const {
    std::lock_guard lock(s_->mutex);
    return s_->exited ? s_->ending.status : -1;
}

ProcessTerminationReason Process::terminationReason() const {
    std::lock_guard lock(s_->mutex);
    return s_->ending.reason;
}

// True once the child is reaped and the termination handler has returned, false before launch or
// on timeout. Called from a handler it answers at once, since its own thread is the one that would
// have to make progress.
bool Process::waitUntilExit(double timeoutSeconds) const {
    const State &s = *s_;
    {
        std::lock_guard lock(s.mutex);
        if (!s.launched)
            return false;
        if (s.monitorThread == std::this_thread::get_id())
            return s.exited;
    }
    return s.waitFor(timeoutSeconds, [&] { return s.terminationDelivered; });
}

// True when no output pipe is open, which includes a process that was not launched or has no
// pipes. It can stay false after the exit while a descendant holds a write end.
bool Process::waitForOutput(double timeoutSeconds) const {
    const State &s = *s_;
    {
        std::lock_guard lock(s.mutex);
        if (!s.launched)
            return true;
        if (s.monitorThread == std::this_thread::get_id())
            return !s.outOpen && !s.errOpen;
    }
    return s.waitFor(timeoutSeconds, [&] { return !s.outOpen && !s.errOpen; });
}

bool Process::terminate() const { return s_->sendSignal(SIGTERM); }
bool Process::kill() const { return s_->sendSignal(SIGKILL); }
bool Process::interrupt() const { return s_->sendSignal(SIGINT); }
bool Process::signal(int signalNumber) const { return s_->sendSignal(signalNumber); }

Expected<void> Process::writeStandardInput(std::string_view data) const {
    int fd;
    {
        std::lock_guard lock(s_->mutex);
        // Copied so that a write blocked on a full pipe does not hold the mutex that monitor needs
        // to drain the child's output.
        fd = s_->stdinFd;
    }
    if (fd < 0)
        return Error::posix(EBADF, "no standard input pipe");
    // A child that closed its end must give EPIPE here, not kill us with SIGPIPE: block the
    // signal for this thread and swallow one that the write raised.
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    // A SIGPIPE that was pending before the write is not ours to consume, so it is remembered and
    // left in place.
    bool wasPending = false;
    {
        sigset_t pending;
        sigpending(&pending);
        wasPending = sigismember(&pending, SIGPIPE);
    }
    int err = 0;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // A write that returns 0 is treated as an error, as retrying it could loop forever.
            err = n < 0 ? errno : EIO;
            break;
        }
    }
    // The signal must be taken while it is still blocked; restoring the mask first would deliver
    // it. The zero timeout makes this a check that does not wait.
    if (err == EPIPE && !wasPending) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err)
        return Error::posix(err, "cannot write to the child's standard input");
    return {};
}

// The child reads end of file once no other write end is open; later writes through this object
// fail with EBADF.
void Process::closeStandardInput() const {
    std::lock_guard lock(s_->mutex);
    closeFd(s_->stdinFd);
}

// The descriptor still belongs to this object and must not be closed by the caller; -1 when there
// is no pipe.
int Process::standardInputDescriptor() const {
    std::lock_guard lock(s_->mutex);
    return s_->stdinFd;
}

std::string Process::standardOutputText() const {
    std::lock_guard lock(s_->mutex);
    return s_->outText;
}

std::string Process::standardErrorText() const {
    std::lock_guard lock(s_->mutex);
    return s_->errText;
}

// Only a failed launch is returned as an error; a non-zero exit, a signal or a timeout is
// described in the result.
Expected<ProcessResult> runProcess(const std::string &path, const std::vector<std::string> &arguments,
                                   const std::optional<Environment> &environment, double timeoutSeconds) {
    Process p(path, arguments);
    if (environment)
        p.setEnvironment(*environment);
    p.setStandardInput(ProcessStream::nullDevice());
    p.setStandardOutput(ProcessStream::pipe());
    p.setStandardError(ProcessStream::pipe());
    // A group of its own lets the kill below reach the child's descendants as well, without
    // touching our group.
    p.setCreatesProcessGroup(true);
    if (auto launched = p.launch(); !launched)
        return launched.error();

    auto start = std::chrono::steady_clock::now();
    // Both waits share one budget: with a limit of 10 seconds and an exit after 7, 3 are left for
    // the output. The lower bound of 0 matters because a negative value would mean waiting without
    // limit.
    auto remaining = [&]() -> double {
        if (timeoutSeconds < 0)
            return -1;
        double used = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return std::max(0.0, timeoutSeconds - used);
    };
    ProcessResult result;
    if (!p.waitUntilExit(remaining()) || !p.waitForOutput(remaining())) {
        // Time is up: the child, or something it left behind holding the output, goes.
        result.timedOut = true;
        p.kill();
        p.waitUntilExit();
        // Bounded, because a descendant that moved to another group survives the kill and may
        // still hold a pipe open.
        p.waitForOutput(5);
    }
    result.reason = p.terminationReason();
    result.exitStatus = p.terminationStatus();
    result.standardOutput = p.standardOutputText();
    result.standardError = p.standardErrorText();
    return result;
}

}  // namespace foundation

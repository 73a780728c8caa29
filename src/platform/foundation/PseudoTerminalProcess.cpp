#include "platform/foundation/PseudoTerminalProcess.h"

#include "platform/foundation/SpawnStrings.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <locale.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace foundation {

// Whether the child has been reaped, shared with a pending SIGKILL.
struct PseudoTerminalReapState {
    std::mutex mutex;
    bool reaped = false;
};

namespace {

bool localeInstalled(const char *name) {
    locale_t l = ::newlocale(LC_ALL_MASK, name, locale_t(0));
    if (!l) return false;
    ::freelocale(l);
    return true;
}

// Reaps the child. The lock keeps a late SIGKILL (killAfterGrace) from reaching another process
// that got the id once the child is reaped.
pid_t reap(pid_t pid, PseudoTerminalReapState &state, int &status) {
    std::lock_guard lock(state.mutex);
    state.reaped = true;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    return r;
}

// A child still there after the grace period gets SIGKILL, its whole process group with it: a
// program may ignore SIGHUP and SIGTERM, or catch them where it cannot act on them (ssh reading a
// password catches them to restore the terminal, and misses one that comes just before it reads).
void killAfterGrace(pid_t pid, std::shared_ptr<PseudoTerminalReapState> state, const DispatchQueue &queue) {
    queue.asyncAfter(PseudoTerminalProcess::kKillGraceSeconds, [pid, state = std::move(state)] {
        std::lock_guard lock(state->mutex);
        if (!state->reaped) ::kill(-pid, SIGKILL);
    });
}

// Ends a child nobody listens for any more and waits for it in the background, so it leaves no
// zombie.
void endInBackground(pid_t pid, std::shared_ptr<PseudoTerminalReapState> state) {
    ::kill(-pid, SIGHUP);
    ::kill(-pid, SIGTERM);
    killAfterGrace(pid, state, DispatchQueue::global(QoS::Utility));
    std::thread([pid, state = std::move(state)] {
        // Waits without reaping, so the id stays the child's until reap holds the lock.
        siginfo_t info{};
        while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        int status = 0;
        reap(pid, *state, status);
    }).detach();
}

}  // namespace

PseudoTerminalProcess::PseudoTerminalProcess(std::weak_ptr<PseudoTerminalProcessDelegate> delegate, DispatchQueue queue)
    : delegate_(std::move(delegate)), queue_(std::move(queue)), reapState_(std::make_shared<PseudoTerminalReapState>()) {}

std::shared_ptr<PseudoTerminalProcess> PseudoTerminalProcess::make(std::weak_ptr<PseudoTerminalProcessDelegate> delegate,
                                                                   DispatchQueue queue) {
    return std::shared_ptr<PseudoTerminalProcess>(new PseudoTerminalProcess(std::move(delegate), std::move(queue)));
}

PseudoTerminalProcess::~PseudoTerminalProcess() {
    if (readSource_) readSource_->cancel();
    if (exitSource_) exitSource_->cancel();
    if (master_ >= 0) ::close(master_);
    if (running_) endInBackground(pid_, reapState_);
}

Environment PseudoTerminalProcess::defaultEnvironment() {
    Environment env;
    env["TERM"] = "xterm-256color";
    env["COLORTERM"] = "truecolor";
    env["LANG"] = localeInstalled("en_US.UTF-8") ? "en_US.UTF-8" : "C.UTF-8";
    for (const char *name : {"LOGNAME", "USER", "DISPLAY", "LC_TYPE", "HOME"})
        if (const char *value = std::getenv(name)) env[name] = value;
    return env;
}

Expected<void> PseudoTerminalProcess::startProcess(const std::string &executable, const std::vector<std::string> &arguments,
                                                   const std::optional<Environment> &environment,
                                                   const std::optional<std::string> &argumentZero,
                                                   const std::optional<std::string> &currentDirectory) {
    if (started_) return Error::posix(EALREADY, "the process was already started");
    if (executable.empty()) return Error::posix(ENOENT, "no executable path given");

    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return Error::posix(errno, "cannot open a pseudo-terminal");
    char slaveName[128] = {};
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, slaveName, sizeof slaveName) != 0) {
        int err = errno;
        ::close(master);
        return Error::posix(err, "cannot prepare the pseudo-terminal");
    }
    TerminalWindowSize size;
    if (auto d = delegate_.lock()) size = d->getWindowSize(*this);
    winsize ws{size.rows, size.columns, size.pixelWidth, size.pixelHeight};
    ::ioctl(master, TIOCSWINSZ, &ws);

    const auto envp = SpawnStrings::environment(environment ? *environment : defaultEnvironment());
    std::vector<std::string> argStrings{argumentZero ? *argumentZero : executable};
    argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
    const SpawnStrings argv(std::move(argStrings));

    // The child runs setsid before the file actions, so opening the slave (without O_NOCTTY)
    // makes it the new session's controlling terminal.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, slaveName, O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (currentDirectory && !currentDirectory->empty())
        posix_spawn_file_actions_addchdir_np(&actions, currentDirectory->c_str());
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        ::close(master);
        return Error::posix(rc, "cannot start " + executable + ": " + std::strerror(rc));
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    master_ = master;
    pid_ = pid;
    started_ = running_ = outputOpen_ = true;

    std::weak_ptr<PseudoTerminalProcess> weak = weak_from_this();
    readSource_.emplace(master_, queue_);
    readSource_->setEventHandler([weak] {
        if (auto self = weak.lock()) self->readAvailable();
    });
    readSource_->resume();
    exitSource_.emplace(pid_, queue_);
    exitSource_->setEventHandler([weak] {
        if (auto self = weak.lock()) self->childExited();
    });
    exitSource_->resume();
    return {};
}

void PseudoTerminalProcess::readAvailable() {
    if (!outputOpen_) return;
    auto keep = shared_from_this();  // the delegate may let go of us while it handles output
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n > 0) {
            if (auto d = delegate_.lock()) d->dataReceived(*this, std::string_view(buffer, size_t(n)));
            if (!outputOpen_) return;
            if (size_t(n) < sizeof buffer) return;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // EIO: every holder of the slave side has closed it.
        outputOpen_ = false;
        if (readSource_) readSource_->cancel();
        return;
    }
}

void PseudoTerminalProcess::childExited() {
    if (!running_) return;
    auto keep = shared_from_this();
    // What the child wrote before it ended comes first.
    readAvailable();
    int status = 0;
    pid_t r = reap(pid_, *reapState_, status);
    running_ = false;
    if (exitSource_) exitSource_->cancel();
    std::optional<int> code;
    if (r == pid_ && WIFEXITED(status)) code = WEXITSTATUS(status);
    if (auto d = delegate_.lock()) d->processTerminated(*this, code);
}

void PseudoTerminalProcess::terminate() {
    if (!running_) return;
    ::kill(-pid_, SIGHUP);
    ::kill(-pid_, SIGTERM);
    if (killScheduled_) return;
    killScheduled_ = true;
    killAfterGrace(pid_, reapState_, queue_);
}

bool PseudoTerminalProcess::send(std::string_view data) {
    if (master_ < 0) return false;
    if (pendingInput_.size() + data.size() > kMaxPendingInput) return false;
    const bool idle = pendingInput_.empty();
    pendingInput_.append(data);
    // Bytes already waiting go first; the writable wait writes these after them.
    return idle ? writePendingInput() : true;
}

bool PseudoTerminalProcess::writePendingInput() {
    if (master_ < 0) {
        pendingInput_.clear();
        return false;
    }
    size_t done = 0;
    while (done < pendingInput_.size()) {
        ssize_t n = ::write(master_, pendingInput_.data() + done, pendingInput_.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        pendingInput_.clear();  // the terminal is gone
        return false;
    }
    pendingInput_.erase(0, done);
    if (!pendingInput_.empty()) waitUntilWritable();
    return true;
}

void PseudoTerminalProcess::waitUntilWritable() {
    if (waitingForWritable_) return;
    int fd = ::fcntl(master_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        pendingInput_.clear();
        return;
    }
    waitingForWritable_ = true;
    // A program that does not read may keep the terminal full for long, so the wait blocks a
    // worker of its own (on a copy of the descriptor), never the queue; it ends when we go.
    std::weak_ptr<PseudoTerminalProcess> weak = weak_from_this();
    DispatchQueue::global().async([fd, weak, queue = queue_] {
        for (;;) {
            if (weak.expired()) break;
            pollfd p{fd, POLLOUT, 0};
            int ready = ::poll(&p, 1, 200);
            if (ready < 0 && errno != EINTR) break;
            if (ready <= 0) continue;
            queue.async([weak] {
                auto self = weak.lock();
                if (!self) return;
                self->waitingForWritable_ = false;
                if (!self->pendingInput_.empty()) self->writePendingInput();
            });
            break;
        }
        ::close(fd);
    });
}

bool PseudoTerminalProcess::setWindowSize(const TerminalWindowSize &size) {
    if (master_ < 0) return false;
    winsize ws{size.rows, size.columns, size.pixelWidth, size.pixelHeight};
    return ::ioctl(master_, TIOCSWINSZ, &ws) == 0;
}

}  // namespace foundation

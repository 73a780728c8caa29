/*
 * Gives a test its own Secret Service by running a private bus, gnome-keyring-daemon and, on
 * request, gcr-prompter as child processes. start() builds things in dependency order: the temp
 * folder, the bus, the daemon, then the exported address and the wait for ready(). restart() and
 * startPrompter() work only between start() and stop(), because they need the folder and the bus.
 * The daemon and the prompter are launched through spawn() and ended through end(), which treat
 * each one as a process group. stop() is also the way out when start() fails halfway.
 */
#include "support/SecretServiceFixture.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/PeerProcess.h"
#include "support/PrivateBusFixture.h"
#include "support/WaitFor.h"
#include "support/TempHome.h"

namespace testsupport {

namespace {

// Starts program in its own process group with environment; stdinText, when given, is written
// to its standard input, which is then closed. Output goes to logPath.
pid_t spawn(const std::vector<std::string> &arguments, const std::vector<std::string> &environment,
            const std::optional<std::string> &stdinText, const std::string &logPath) {
    int input[2] = {-1, -1};
    // Close-on-exec matters for the write end: if the child kept a copy of it, its standard input
    // would never reach end of file. The copy that dup2 makes on STDIN_FILENO does not carry the
    // flag and survives the exec.
    if (::pipe2(input, O_CLOEXEC) != 0) return -1;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(input[0]);
        ::close(input[1]);
        return -1;
    }
    // Child and parent both call setpgid, so the group exists whichever runs first and end() can
    // signal it by the negative pid. A failed exec shows up only as exit status 127, since spawn()
    // has already returned the pid by then.
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(input[0], STDIN_FILENO);
        int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (log >= 0) {
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
        }
        // The pointers refer to the strings of the two parameters, which stay alive until exec
        // replaces the process; both arrays need the closing null.
        std::vector<char *> argv, envp;
        for (const auto &a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        for (const auto &e : environment) envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    ::close(input[0]);
    // A write may take only part of the text. If 10 of 23 bytes go through, p moves on by 10 and
    // the next round offers the remaining 13.
    if (stdinText) {
        const char *p = stdinText->data();
        size_t left = stdinText->size();
        while (left > 0) {
            ssize_t w = ::write(input[1], p, left);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            p += w;
            left -= size_t(w);
        }
    }
    ::close(input[1]);
    return pid;
}

// SIGTERM to the process group, SIGKILL after 3 s, then reaps the leader.
void end(pid_t &pid) {
    // Without this check, 0 would signal the test's own process group, and -1 would turn into a
    // signal to process 1.
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int status = 0;
    // waitpid answers 0 only while the leader is still running, so the loop ends as soon as it is
    // reaped, polling every 20 ms until then.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid, SIGKILL);  // anything left in the group
    // pid is the caller's member, so a second end() on it does nothing.
    pid = -1;
}

}  // namespace

// Constructor and destructor are defined here because the header only forward-declares TempFolder
// and PrivateBusFixture, and unique_ptr needs the complete types to delete them.
SecretServiceFixture::SecretServiceFixture() = default;

SecretServiceFixture::~SecretServiceFixture() { stop(); }

// Empty before start() and after stop(), when there is no folder.
std::string SecretServiceFixture::keyringFolder() const { return folder_ ? folder_->file("data/keyrings") : ""; }

bool SecretServiceFixture::start(const std::function<bool()> &ready, bool loginKeyring) {
    const std::string keyringDaemon = requireProgram("gnome-keyring-daemon", "gnome-keyring");
    if (keyringDaemon.empty()) return false;
    folder_ = std::make_unique<TempFolder>("tallowgate-keyring");
    if (folder_->path().empty()) return false;
    for (const char *sub : {"home", "data", "runtime"}) ::mkdir(folder_->file(sub).c_str(), 0700);
    // The bus's address is exported below, with the keyring running.
    bus_ = std::make_unique<PrivateBusFixture>(nullptr);
    if (!bus_->start()) {
        stop();
        return false;
    }
    address_ = bus_->address();

    if (!startKeyring(loginKeyring)) {
        stop();
        return false;
    }
    // Saved only once per start/stop cycle, so the private address is never taken for the original
    // one. The flag is separate because an empty savedAddress_ means that the variable was unset.
    if (!savedAddressKnown_) {
        const char *old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        savedAddress_ = old ? std::optional<std::string>(old) : std::nullopt;
        savedAddressKnown_ = true;
    }
    // Comes before the wait, so that a ready() which finds the bus through the variable reaches
    // the private one.
    exportAddress();
    if (!waitFor(ready, 10, 0.05)) {
        ADD_FAILURE() << "the Secret Service did not answer on the private bus";
        stop();
        return false;
    }
    return true;
}

// This is the whole environment of the child; nothing else is inherited. A program that needs
// more, as the prompter needs DISPLAY, must have it appended.
std::vector<std::string> SecretServiceFixture::serviceEnvironment() const {
    const char *path = std::getenv("PATH");
    return {
        "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
        "HOME=" + folder_->file("home"),
        "XDG_DATA_HOME=" + folder_->file("data"),
        "XDG_RUNTIME_DIR=" + folder_->file("runtime"),
        "DBUS_SESSION_BUS_ADDRESS=" + address_,
        "LANG=C",
    };
}

// True means only that the process was forked. Whether the daemon really serves the bus is found
// out by the caller's wait for ready().
bool SecretServiceFixture::startKeyring(bool unlock) {
    const std::string keyringDaemon = requireProgram("gnome-keyring-daemon", "gnome-keyring");
    if (keyringDaemon.empty()) return false;
    std::vector<std::string> environment = serviceEnvironment();
    std::vector<std::string> arguments = {keyringDaemon, "--foreground", "--components=secrets"};
    // --unlock reads the password from standard input and unlocks the login keyring with it,
    // creating the keyring the first time.
    if (unlock) arguments.push_back("--unlock");
    keyring_ = spawn(arguments, environment, unlock ? std::optional<std::string>(kPassword) : std::nullopt,
                     folder_->file("keyring.log"));
    if (keyring_ < 0) {
        ADD_FAILURE() << "gnome-keyring-daemon did not start";
        return false;
    }
    return true;
}

bool SecretServiceFixture::restart(bool unlocked, const std::function<bool()> &ready) {
    if (!folder_ || !bus_) return false;
    // The old daemon must be gone first, since the new one uses the same bus and keyring files. On
    // a later failure the bus and folder stay up until stop().
    end(keyring_);
    if (!startKeyring(unlocked)) return false;
    if (!waitFor(ready, 10, 0.05)) {
        ADD_FAILURE() << "the restarted Secret Service did not answer on the private bus";
        return false;
    }
    return true;
}

bool SecretServiceFixture::startPrompter() {
    const char *display = std::getenv("DISPLAY");
    if (!folder_ || !bus_ || !display) {
        ADD_FAILURE() << "the prompter needs the running service and an X display";
        return false;
    }
    const std::string prompter = "/usr/libexec/gcr-prompter";
    if (::access(prompter.c_str(), X_OK) != 0) {
        ADD_FAILURE() << prompter << " is missing (Debian package gcr)";
        return false;
    }
    std::vector<std::string> environment = serviceEnvironment();
    environment.push_back("DISPLAY=" + std::string(display));
    environment.push_back("GSETTINGS_BACKEND=memory");
    // Replaces a prompter left from an earlier call; does nothing on the first one.
    end(prompter_);
    prompter_ = spawn({prompter}, environment, std::nullopt, folder_->file("prompter.log"));
    if (prompter_ < 0) {
        ADD_FAILURE() << "gcr-prompter did not start";
        return false;
    }
    // Ready once it owns its name on the bus (which starts nothing by itself).
    const std::string ask = "gdbus call --address '" + address_ +
                            "' --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                            "--method org.freedesktop.DBus.NameHasOwner org.gnome.keyring.SystemPrompter 2>/dev/null";
    // gdbus prints "(true,)" or "(false,)", so looking for "true" is enough. An empty answer, as
    // when the command fails, counts as not owned yet and is asked again.
    auto owned = [&] {
        std::string answer;
        if (FILE *pipe = ::popen(ask.c_str(), "r")) {
            char buffer[64];
            while (std::fgets(buffer, sizeof buffer, pipe)) answer += buffer;
            ::pclose(pipe);
        }
        return answer.find("true") != std::string::npos;
    };
    if (!waitFor(owned, 10, 0.05)) {
        ADD_FAILURE() << "gcr-prompter did not take its name on the bus";
        return false;
    }
    return true;
}

void SecretServiceFixture::exportAddress() const {
    if (!address_.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

// The bus goes after its clients, and the folder last, because the daemons keep their files and
// logs in it. A repeated call finds pids of -1, null pointers and a cleared flag, so it leaves the
// environment variable alone.
void SecretServiceFixture::stop() {
    end(prompter_);
    end(keyring_);
    if (bus_) bus_->stop();
    bus_.reset();
    if (savedAddressKnown_) {
        if (savedAddress_)
            ::setenv("DBUS_SESSION_BUS_ADDRESS", savedAddress_->c_str(), 1);
        else
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        savedAddressKnown_ = false;
    }
    folder_.reset();
}

// The arguments become part of a shell command line, so the caller must quote them for the shell.
// Errors are discarded: a failed command and one that finds nothing can both give "".
std::string SecretServiceFixture::xdotool(const std::string &arguments) {
    std::string output;
    if (FILE *pipe = ::popen(("xdotool " + arguments + " 2>/dev/null").c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
        ::pclose(pipe);
    }
    return output;
}

// xdotool prints one window id per line and only the first is kept: "4194311\n4194315\n" gives
// "4194311".
std::string SecretServiceFixture::promptWindow() {
    std::string found = xdotool("search --onlyvisible --class gcr-prompter");
    if (auto end = found.find('\n'); end != std::string::npos) found.erase(end);
    return found;
}

}  // namespace testsupport

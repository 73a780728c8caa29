#include "support/XvfbDisplay.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/foundation/RunLoop.h"
#include "support/PeerProcess.h"

namespace testsupport {

namespace {

bool exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool acceptsConnections(int number) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%d", number);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

XvfbDisplay::XvfbDisplay() = default;
XvfbDisplay::~XvfbDisplay() { stop(); }

bool XvfbDisplay::start(int width, int height) {
    const char *candidates[] = {"/usr/bin/Xvfb", "/bin/Xvfb"};
    std::string program;
    for (auto *c : candidates)
        if (::access(c, X_OK) == 0) program = c;
    if (program.empty()) {
        ADD_FAILURE() << "Xvfb is not installed (package xvfb)";
        return false;
    }
    // Free display numbers: no lock file and no socket. Another test may take the same number
    // at the same moment; then this server fails to start and the next number is tried.
    for (int n = 40 + int(::getpid() % 200); n < 1000; ++n) {
        if (exists("/tmp/.X" + std::to_string(n) + "-lock") || exists("/tmp/.X11-unix/X" + std::to_string(n))) continue;
        auto process = std::make_unique<PeerProcess>();
        std::string display = ":" + std::to_string(n);
        if (!process->launch(program, {display, "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
                                       "-nolisten", "tcp", "-noreset"}))
            return false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool ready = false;
        while (std::chrono::steady_clock::now() < deadline && process->isRunning()) {
            if (acceptsConnections(n)) {
                ready = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!ready) {
            process->stop();
            if (std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "Xvfb did not start on " << display << ": " << process->output();
                return false;
            }
            continue;  // the number was taken meanwhile
        }
        process_ = std::move(process);
        number_ = n;
        name_ = display;
        if (!savedKnown_) {
            const char *old = std::getenv("DISPLAY");
            saved_ = old ? std::optional<std::string>(old) : std::nullopt;
            savedKnown_ = true;
        }
        ::setenv("DISPLAY", name_.c_str(), 1);
        return true;
    }
    ADD_FAILURE() << "no free X display number";
    return false;
}

void XvfbDisplay::stop() {
    if (process_) {
        process_->stop();
        process_.reset();
    }
    if (savedKnown_) {
        if (saved_)
            ::setenv("DISPLAY", saved_->c_str(), 1);
        else
            ::unsetenv("DISPLAY");
        savedKnown_ = false;
    }
}

bool XvfbDisplay::isRunning() const { return process_ && process_->isRunning(); }

std::optional<std::string> runCommandPumping(const std::string &commandLine, double timeoutSeconds) {
    struct Result {
        std::atomic<bool> done{false};
        bool ok = false;
        std::string output;
    };
    auto result = std::make_shared<Result>();
    std::thread worker([result, commandLine] {
        if (FILE *pipe = ::popen(commandLine.c_str(), "r")) {
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result->output.append(buffer, n);
            int status = ::pclose(pipe);
            result->ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        result->done = true;
    });
    bool finished = foundation::RunLoop::main().runUntil([&] { return result->done.load(); }, timeoutSeconds);
    if (!finished) {
        worker.detach();
        ADD_FAILURE() << "command did not finish in time: " << commandLine;
        return std::nullopt;
    }
    worker.join();
    if (!result->ok) return std::nullopt;
    return result->output;
}

}  // namespace testsupport

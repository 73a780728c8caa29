/*
 * Gives display tests an X server of their own and a way to run commands against it. Starting
 * launches a server, records its name and points DISPLAY at it; stopping, which the destructor
 * also does, ends it and puts the earlier environment back. The command runner works apart from
 * that state: a worker thread waits on the shell while the calling thread turns the main run loop.
 */
#include "support/XvfbDisplay.h"

#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/foundation/RunLoop.h"
#include "support/XvfbFixture.h"

namespace testsupport {

XvfbDisplay::XvfbDisplay() = default;
XvfbDisplay::~XvfbDisplay() { stop(); }

bool XvfbDisplay::start(int width, int height) {
    auto server = std::make_unique<XvfbFixture>(XvfbOptions{.width = width, .height = height});
    if (!server->start()) return false;
    // Reached only once the new server is up, so a failed start leaves server_, name_ and DISPLAY
    // as they were.
    server_ = std::move(server);
    name_ = server_->displayName();
    // A second start without a stop keeps the first saved value; otherwise the earlier server's
    // name would be saved as the original.
    if (!savedKnown_) {
        const char *old = std::getenv("DISPLAY");
        saved_ = old ? std::optional<std::string>(old) : std::nullopt;
        savedKnown_ = true;
    }
    ::setenv("DISPLAY", name_.c_str(), 1);
    return true;
}

void XvfbDisplay::stop() {
    server_.reset();
    if (savedKnown_) {
        if (saved_)
            ::setenv("DISPLAY", saved_->c_str(), 1);
        else
            ::unsetenv("DISPLAY");
        savedKnown_ = false;
    }
}

bool XvfbDisplay::isRunning() const { return server_ && server_->isRunning(); }

std::optional<std::string> runCommandPumping(const std::string &commandLine, double timeoutSeconds) {
    struct Result {
        std::atomic<bool> done{false};
        bool ok = false;
        std::string output;
    };
    // Shared with the worker, which also copies the command line, because after a timeout the
    // detached thread outlives this call.
    auto result = std::make_shared<Result>();
    std::thread worker([result, commandLine] {
        if (FILE *pipe = ::popen(commandLine.c_str(), "r")) {
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result->output.append(buffer, n);
            int status = ::pclose(pipe);
            result->ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        // Set last, so ok and output are complete once the waiting thread sees it; a failed popen
        // gets here too and ends the wait early.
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

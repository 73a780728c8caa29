#pragma once
// A private X server for display tests: an XvfbFixture, stopped when the object goes. While it
// runs, DISPLAY names it (so xdotool, xclip and import reach it); stop() restores DISPLAY.

#include <memory>
#include <optional>
#include <string>

namespace testsupport {

class XvfbFixture;

class XvfbDisplay {
public:
    XvfbDisplay();
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay &) = delete;
    XvfbDisplay &operator=(const XvfbDisplay &) = delete;

    // Starts Xvfb with one screen of width x height at 24 bits and waits until it has a display.
    // False (and the test fails) otherwise.
    bool start(int width = 1024, int height = 768);
    // Ends the server and restores DISPLAY. Safe to call twice.
    void stop();
    bool isRunning() const;
    // ":N"
    const std::string &name() const { return name_; }

private:
    std::unique_ptr<XvfbFixture> server_;
    std::string name_;
    bool savedKnown_ = false;
    std::optional<std::string> saved_;
};

// Runs a shell command line (the caller quotes its arguments) while the main run loop keeps
// turning, so a command that talks to this process's windows gets its answers; returns its
// standard output, or nullopt when it failed or took longer than timeoutSeconds.
std::optional<std::string> runCommandPumping(const std::string &commandLine, double timeoutSeconds = 20);

}  // namespace testsupport

#include "support/XvfbFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/TempHome.h"

namespace testsupport {

XvfbFixture::XvfbFixture(XvfbOptions options) : options_(options) {}

XvfbFixture::~XvfbFixture() { stop(); }

bool XvfbFixture::start() {
    std::string program = requireProgram("Xvfb", "xvfb");
    if (program.empty() || folder_.path().empty()) return false;
    // Xvfb takes the first free display number and writes it to descriptor 3, which the shell
    // points at a file of the temp folder; no TCP listener, no fixed number to collide on.
    // Without GLX: nothing here draws with GL (the web view renders in software), and setting up
    // Mesa's software GL is most of the server's start, seconds of it on a busy machine.
    const std::string numberFile = folder_.file("display");
    const std::string screen = std::to_string(options_.width) + "x" + std::to_string(options_.height) + "x24";
    if (!process_.launch("/bin/sh",
                         {"-c", "exec \"$0\" -displayfd 3 -screen 0 \"$1\" -nolisten tcp -noreset -br -extension GLX 3>\"$2\"", program,
                          screen, numberFile}))
        return false;
    // A loaded machine (a whole test run in parallel) delays a start that takes a fraction of a
    // second when quiet by many seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && process_.isRunning()) {
        std::ifstream in(numberFile);
        std::string number;
        if (in >> number && in.peek() != EOF) {
            display_ = ":" + number;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "Xvfb did not announce a display:\n" << process_.output();
    process_.stop();
    return false;
}

void XvfbFixture::stop() {
    process_.stop();
    display_.clear();
}

}  // namespace testsupport

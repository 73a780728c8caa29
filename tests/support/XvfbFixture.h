#pragma once
// A virtual X server (Debian's xvfb) on a display number it picks itself, with one screen of the
// given size and depth 24. Its display number is read from a file in a temp folder of its own.
//
//     testsupport::XvfbFixture x({.width = 800, .height = 600});
//     ASSERT_TRUE(x.start());
//     ... connect to x.displayName() ...
//
// A missing Xvfb fails the test naming the package. The server stops when the object goes.

#include <string>

#include "support/PeerProcess.h"

namespace testsupport {

struct XvfbOptions {
    int width = 1024;
    int height = 768;
};

class XvfbFixture {
public:
    explicit XvfbFixture(XvfbOptions options = {});
    ~XvfbFixture();

    // Starts Xvfb and waits until it announces its display; false (test failed) otherwise.
    bool start();
    // Stops Xvfb (also done by the destructor).
    void stop();
    // ":N" (empty before start()).
    const std::string &displayName() const { return display_; }
    bool isRunning() const { return process_.isRunning(); }

private:
    XvfbOptions options_;
    TempFolder folder_{"tallowgate-xvfb"};
    PeerProcess process_;
    std::string display_;
};

}  // namespace testsupport

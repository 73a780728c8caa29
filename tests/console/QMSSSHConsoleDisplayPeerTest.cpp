// A local console window on a real X display: typed with xdotool, Ctrl keys reach the shell.

#include <gtest/gtest.h>

#include <string>

#include "console/QMSSSHConsoleWindow.h"
#include "platform/appkit/display/DisplayBackend.h"
#include "platform/foundation/RunLoop.h"
#include "support/AppKitDriver.h"
#include "support/TempHome.h"
#include "support/XvfbDisplay.h"

using foundation::Dictionary;
using foundation::Value;

// Starts a virtual X server, connects the backend to it and opens one local console whose keys
// come from xdotool, so each keystroke crosses the X server before it reaches the shell. The pump
// lambda ties the two sides together: it runs the main run loop and lets the backend process the
// display's events before each look at the condition. The order matters: the window has to be
// found on the display before it is clicked, the prompt has to be back before Ctrl+D, and the
// duplicate request has to leave the shell running for the end of input that follows.
TEST(SSHConsoleDisplayPeerTest, LocalConsoleTypedOnTheDisplay) {
    testsupport::TempHome home;  // the shell's start-up files
    testsupport::XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.start());
    appkit_test::AppKitScope scope;
    auto backend = appkit::display::connectDisplay(xvfb.name());
    ASSERT_TRUE(backend);
    auto pump = [&](const std::function<bool()> &pred, double seconds = 30) {
        return foundation::RunLoop::main().runUntil([&] {
            backend->processEvents();
            return pred();
        }, seconds);
    };

    Dictionary d;
    d.set("local", Value(true));
    d.set("title", Value("Local Console"));
    auto console = QMSSSHConsoleWindow::initWithConfiguration(d);
    int duplicates = 0, finishes = 0;
    auto &center = foundation::NotificationCenter::defaultCenter();
    auto duplicateToken = center.addObserver(QMSSSHConsoleWindow::kDuplicateRequestedNotification, console.get(),
                                             [&](const foundation::Notification &) { ++duplicates; });
    auto finishToken = center.addObserver(QMSSSHConsoleWindow::kDidFinishNotification, console.get(),
                                          [&](const foundation::Notification &) { ++finishes; });
    console->open();
    std::uint32_t id = 0;
    // The id is assigned inside the condition, so the wait ends only when the shell runs and the
    // backend also has a non-zero native window for it.
    ASSERT_TRUE(pump([&] { return console->process()->isRunning() && (id = backend->nativeWindow(*console->window())) != 0; }));
    backend->paintPending();
    ASSERT_TRUE(testsupport::runCommandPumping("timeout 10 xdotool search --sync --onlyvisible --maxdepth 1 --name '^Local Console$'"));
    auto text = [&] { return console->terminalView->text(); };
    // The shell's prompt ends the screen once it waits for input.
    ASSERT_TRUE(pump([&] { return text().ends_with("$") || text().ends_with("#"); })) << text();

    const std::string window = std::to_string(id);
    ASSERT_TRUE(testsupport::runCommandPumping("timeout 20 xdotool mousemove --window " + window +
                                               " 200 200 click 1 sleep 0.3 type --delay 40 'echo $((6*7))'"));
    ASSERT_TRUE(testsupport::runCommandPumping("timeout 10 xdotool key Return"));
    // The echoed command line holds the expression and not its result, so 42 on a line of its own
    // shows that the shell ran the command.
    ASSERT_TRUE(pump([&] { return text().find("\n42\n") != std::string::npos; })) << text();
    ASSERT_TRUE(pump([&] { return text().ends_with("$") || text().ends_with("#"); })) << text();

    ASSERT_TRUE(testsupport::runCommandPumping("timeout 10 xdotool key ctrl+shift+d"));
    ASSERT_TRUE(pump([&] { return duplicates == 1; })) << text();
    EXPECT_TRUE(console->process()->isRunning());

    ASSERT_TRUE(testsupport::runCommandPumping("timeout 10 xdotool key ctrl+d"));
    ASSERT_TRUE(pump([&] { return finishes == 1; })) << text();
    EXPECT_FALSE(console->window()->isVisible());
    backend->disconnect();
}

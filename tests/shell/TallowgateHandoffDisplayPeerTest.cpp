// The staged application with "Allow only one instance at a time" on a desktop of the test's own
// (Xvfb with openbox, which keeps windows shown for older input behind the one in use): a second
// launch while another application's window has the focus brings the running copy's main window
// over it with the focus, also when the main window is open behind that window.

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/display/DisplayBackend.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "support/AppKitDriver.h"
#include "support/FileContents.h"
#include "support/HelperProcess.h"
#include "support/OpenboxWindowManager.h"
#include "support/TempHome.h"
#include "support/XvfbDisplay.h"

namespace {

class TallowgateHandoffDisplayPeerTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        ASSERT_TRUE(xvfb.start());
        ASSERT_TRUE(wm.start(xvfb.name())) << "openbox (package openbox) did not manage the display";
    }
    void TearDown() override {
        for (auto &p : processes)
            if (p->isRunning()) {
                p->kill();
                p->waitUntilExit(5);
            }
        processes.clear();
        if (display) display->disconnect();
        display.reset();
        wm.stop();
        xvfb.stop();
        testsupport::killProcessesWithEnvironmentEntry("XDG_RUNTIME_DIR=" + tempHome().runtimeDir(), "netext-broker");
        TempHomeTest::TearDown();
    }
    foundation::Process &start() {
        auto p = std::make_unique<foundation::Process>(TALLOWGATE_APP_PROGRAM, std::vector<std::string>{});
        p->setEnvironmentVariable("DISPLAY", xvfb.name());
        p->setStandardInput(foundation::ProcessStream::nullDevice());
        p->setStandardOutput(foundation::ProcessStream::nullDevice());
        p->setStandardError(foundation::ProcessStream::nullDevice());
        EXPECT_TRUE(p->launch());
        processes.push_back(std::move(p));
        return *processes.back();
    }
    // Runs the main loop (this test's own window answers the server meanwhile) until pred holds.
    bool pump(const std::function<bool()> &pred, double seconds = 30) {
        return foundation::RunLoop::main().runUntil([&] {
            if (display) display->processEvents();
            return pred();
        }, seconds);
    }
    std::string command(const std::string &line) { return testsupport::runCommandPumping("timeout 10 " + line).value_or(""); }
    // The window ids of a root property (_NET_ACTIVE_WINDOW, _NET_CLIENT_LIST_STACKING), in order.
    std::vector<unsigned long> rootWindows(const std::string &property) {
        std::vector<unsigned long> ids;
        const std::string out = command("xprop -root " + property);
        for (auto at = out.find("0x"); at != std::string::npos; at = out.find("0x", at + 2)) ids.push_back(std::stoul(out.substr(at), nullptr, 16));
        return ids;
    }
    long pidOf(unsigned long id) {
        const std::string out = command("xprop -id " + std::to_string(id) + " _NET_WM_PID");
        const auto at = out.find("= ");
        return at == std::string::npos ? -1 : std::atol(out.c_str() + at + 2);
    }
    // The window with the focus and the one on top belong to pid and are the same.
    bool frontAndFocused(pid_t pid) {
        auto active = rootWindows("_NET_ACTIVE_WINDOW"), stacking = rootWindows("_NET_CLIENT_LIST_STACKING");
        return active.size() == 1 && !stacking.empty() && stacking.back() == active[0] && pidOf(active[0]) == pid;
    }
    std::string describeDesktop() {
        std::string text = "active " + command("xprop -root _NET_ACTIVE_WINDOW") + "\nstacking " + command("xprop -root _NET_CLIENT_LIST_STACKING");
        for (unsigned long id : rootWindows("_NET_CLIENT_LIST_STACKING"))
            text += "\n" + std::to_string(id) + " pid " + std::to_string(pidOf(id)) + " " + command("xprop -id " + std::to_string(id) + " WM_NAME");
        return text;
    }
    // The user clicks another application's window (this test's own): it takes the focus and
    // comes to the front with the time of that click.
    void clickOther() {
        const std::string other = std::to_string(otherId);
        ASSERT_TRUE(testsupport::runCommandPumping("timeout 10 xdotool windowactivate --sync " + other + " mousemove --window " + other +
                                                   " 40 40 click 1"));
        ASSERT_TRUE(pump([&] { return frontAndFocused(::getpid()); })) << describeDesktop();
        // Openbox lets a later request take the focus only when it is younger than the user's last input.
        pump([] { return false; }, 1.0);
    }

    testsupport::XvfbDisplay xvfb;
    appkit_test::AppKitScope scope;
    std::shared_ptr<appkit::display::DisplayBackend> display;
    testsupport::OpenboxWindowManager wm;
    std::uint32_t otherId = 0;
    std::vector<std::unique_ptr<foundation::Process>> processes;
};

TEST_F(TallowgateHandoffDisplayPeerTest, ASecondLaunchBringsTheMainWindowOverTheWindowInUse) {
    // One instance only; no first-launch reminder that would open the window by itself.
    const std::string config = tempHome().configHome() + "/tallowgate";
    ASSERT_TRUE(foundation::paths::createDirectories(config));
    ASSERT_TRUE(foundation::writePropertyListFile(config + "/net.quillmoor-config.plist",
                                                  foundation::Value(foundation::Dictionary{{"singleInstanceOnly", foundation::Value(true)}})));
    ASSERT_TRUE(foundation::writePropertyListFile(
        config + "/net.quillmoor.tallowgate.plist",
        foundation::Value(foundation::Dictionary{{"QMSMasterPasswordReminderDismissed", foundation::Value(true)}})));

    auto &first = start();
    const std::string socket = tempHome().runtimeDir() + "/tallowgate/command.sock";
    ASSERT_TRUE(pump([&] { return ::access(socket.c_str(), F_OK) == 0; }, 60)) << "the first copy did not finish launching";
    // Its setup runs a moment later and may show the main window: the user goes on in another
    // application only after that.
    pump([&] {
        for (unsigned long id : rootWindows("_NET_CLIENT_LIST_STACKING"))
            if (pidOf(id) == first.pid()) return true;
        return false;
    }, 8);

    // Another application's window, in use.
    display = appkit::display::connectDisplay(xvfb.name());
    ASSERT_TRUE(display);
    auto other = appkit::Window::make({300, 200, 420, 300});
    other->setTitle("Other Application");
    other->setContentView(appkit::View::make({0, 0, 420, 300}));
    other->makeKeyAndOrderFront();
    ASSERT_TRUE(pump([&] { return (otherId = display->nativeWindow(*other)) != 0 && display->isShowingLatestFrame(*other); }));

    for (const char *round : {"first hand-off", "main window open behind"}) {
        SCOPED_TRACE(round);
        clickOther();
        auto &second = start();
        ASSERT_TRUE(second.waitUntilExit(60));
        EXPECT_EQ(second.terminationStatus(), 0);
        EXPECT_TRUE(first.isRunning());
        EXPECT_TRUE(pump([&] { return frontAndFocused(first.pid()); }, 30)) << describeDesktop();
    }
    EXPECT_NE(testsupport::readFile(tempHome().dataHome() + "/tallowgate/Logs/tallowgate.jsonl").find("event=instance_handoff target_pid="),
              std::string::npos);
}

}  // namespace

// Remote console windows on a real X display with a window manager (Xvfb, openbox), each running
// ssh against a real sshd on loopback: they join as tabs of one window, each tab keeps its own
// session, and the tabs are switched, closed and dragged out with the keyboard and the pointer.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "console/QMSSSHConsoleWindow.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/WindowTabs.h"
#include "platform/appkit/display/DisplayBackend.h"
#include "platform/foundation/RunLoop.h"
#include "support/AppKitDriver.h"
#include "support/FileContents.h"
#include "support/OpenboxWindowManager.h"
#include "support/SSHServerFixture.h"
#include "support/TempHome.h"
#include "support/XvfbDisplay.h"

using namespace appkit;
using foundation::Dictionary;
using foundation::Value;

namespace {

class SSHConsoleTabsDisplayPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.start());
        ASSERT_TRUE(wm.start(xvfb.name())) << "openbox (package openbox) did not manage the display";
        backend = display::connectDisplay(xvfb.name());
        ASSERT_TRUE(backend);
        ASSERT_TRUE(server.start());
        knownHosts = folder.write("known_hosts", "prod-alias " + testsupport::readFile(server.hostPublicKeyPath(testsupport::SSHKeyType::Ed25519)));
    }
    void TearDown() override {
        consoles.clear();
        if (backend) backend->disconnect();
    }
    bool pump(const std::function<bool()> &pred, double seconds = 30) {
        return foundation::RunLoop::main().runUntil([&] {
            backend->processEvents();
            return pred();
        }, seconds);
    }
    // A remote console signing in with the server's user key, titled title.
    std::shared_ptr<QMSSSHConsoleWindow> remoteConsole(const std::string &title) {
        Dictionary d;
        d.set("host", Value("127.0.0.1"));
        d.set("port", Value(std::int64_t(server.port())));
        d.set("username", Value(server.userName()));
        d.set("identityPath", Value(server.userKeyPath()));
        d.set("knownHostsPath", Value(knownHosts));
        d.set("hostKeyAlias", Value("prod-alias"));
        d.set("title", Value(title));
        return consoles.emplace_back(QMSSSHConsoleWindow::initWithConfiguration(d));
    }
    // The shell's prompt ends the console's screen.
    bool atPrompt(QMSSSHConsoleWindow &console) {
        return pump([&] {
            const std::string text = console.terminalView->text();
            return text.ends_with("$") || text.ends_with("#");
        });
    }
    bool xdotool(const std::string &arguments) { return testsupport::runCommandPumping("timeout 20 xdotool " + arguments).has_value(); }
    // "mousemove --window id x y " to the middle of console's tab (or its close box) in the strip
    // of the window shown.
    std::string atTab(std::uint32_t id, const std::shared_ptr<Window> &shown, QMSSSHConsoleWindow &console, bool closeBox = false) {
        for (const auto &t : tabStripLayout(*shown, shown->frame().width())) {
            if (t.window != console.window()) continue;
            const Rect r = closeBox ? t.closeBox : t.tab;
            return "mousemove --window " + std::to_string(id) + " " + std::to_string(int(r.midX())) + " " + std::to_string(int(r.midY())) + " ";
        }
        ADD_FAILURE() << "no tab for " << console.window()->title();
        return "";
    }
    std::shared_ptr<Window> shownTab() { return consoles[0]->window()->tabGroup() ? consoles[0]->window()->tabGroup()->selectedWindow() : nullptr; }

    testsupport::TempHome home;
    testsupport::XvfbDisplay xvfb;
    testsupport::OpenboxWindowManager wm;
    appkit_test::AppKitScope scope;
    testsupport::TempFolder folder{"console-tabs"};
    testsupport::SSHServerFixture server;
    std::string knownHosts;
    std::shared_ptr<display::DisplayBackend> backend;
    std::vector<std::shared_ptr<QMSSSHConsoleWindow>> consoles;
};

}  // namespace

TEST_F(SSHConsoleTabsDisplayPeerTest, ThreeRemoteConsolesAreTabsOfOneWindowEachWithItsOwnSession) {
    for (const char *title : {"Prod 1", "Prod 2", "Prod 3"}) {
        auto console = remoteConsole(title);
        console->open();
        ASSERT_TRUE(pump([&] { return console->process()->isRunning() && console->window()->isVisible(); })) << title;
    }
    auto &first = *consoles[0], &second = *consoles[1], &third = *consoles[2];
    for (auto &console : consoles) ASSERT_TRUE(atPrompt(*console)) << console->terminalView->text() << server.log();

    // One native window for the three, showing the last one opened under a strip of three tabs.
    EXPECT_EQ(first.window()->tabbedWindows(), (std::vector<std::shared_ptr<Window>>{first.window(), second.window(), third.window()}));
    std::uint32_t id = 0;
    ASSERT_TRUE(pump([&] { return (id = backend->nativeWindow(*third.window())) != 0 && backend->isShowingLatestFrame(*third.window()); }));
    EXPECT_EQ(backend->nativeWindow(*first.window()), 0u);
    EXPECT_EQ(backend->nativeWindow(*second.window()), 0u);
    ASSERT_TRUE(testsupport::runCommandPumping("timeout 10 xdotool search --sync --onlyvisible --name '^Prod 3$'"));
    const std::string shown = testsupport::runCommandPumping("xdotool search --onlyvisible --name '^Prod [0-9]$'").value_or("");
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1) << "one window on the screen: " << shown;

    // Each tab types into its own session: Ctrl+Tab goes round to the first, then on.
    const std::string window = std::to_string(id);
    ASSERT_TRUE(xdotool("key --window " + window + " ctrl+Tab"));
    ASSERT_TRUE(pump([&] { return shownTab() == first.window() && backend->nativeWindow(*first.window()) == id; }));
    ASSERT_TRUE(pump([&] { return backend->isShowingLatestFrame(*first.window()); }));
    ASSERT_TRUE(xdotool("type --window " + window + " --delay 40 'echo one-$((40+1))'") && xdotool("key --window " + window + " Return"));
    ASSERT_TRUE(pump([&] { return first.terminalView->text().find("one-41") != std::string::npos; })) << first.terminalView->text();
    ASSERT_TRUE(xdotool("key --window " + window + " ctrl+Tab"));
    ASSERT_TRUE(pump([&] { return shownTab() == second.window() && backend->isShowingLatestFrame(*second.window()); }));
    ASSERT_TRUE(xdotool("type --window " + window + " --delay 40 'echo two-$((40+2))'") && xdotool("key --window " + window + " Return"));
    ASSERT_TRUE(pump([&] { return second.terminalView->text().find("two-42") != std::string::npos; })) << second.terminalView->text();
    EXPECT_EQ(first.terminalView->text().find("two-"), std::string::npos);
    EXPECT_EQ(third.terminalView->text().find("one-"), std::string::npos);
    EXPECT_EQ(third.terminalView->text().find("two-"), std::string::npos);
    EXPECT_NE(first.process()->pid(), second.process()->pid());
    EXPECT_NE(second.process()->pid(), third.process()->pid());

    // The middle tab's close box ends its console and its ssh; the others go on.
    ASSERT_TRUE(xdotool(atTab(id, second.window(), second, true) + "click 1"));
    ASSERT_TRUE(pump([&] { return second.isClosed() && !second.process()->isRunning(); }));
    EXPECT_EQ(first.window()->tabbedWindows(), (std::vector<std::shared_ptr<Window>>{first.window(), third.window()}));
    EXPECT_TRUE(first.process()->isRunning());
    EXPECT_TRUE(third.process()->isRunning());
    ASSERT_TRUE(pump([&] { return shownTab() && backend->nativeWindow(*shownTab()) == id && backend->isShowingLatestFrame(*shownTab()); }));

    // The first tab dragged off the strip is a window of its own; its session goes on there.
    ASSERT_TRUE(xdotool(atTab(id, shownTab(), first) + "mousedown 1 sleep 0.2 mousemove_relative 5 5 sleep 0.1 "
                                                       "mousemove_relative 40 150 sleep 0.2 mouseup 1"));
    ASSERT_TRUE(pump([&] { return first.window()->tabbedWindows().size() == 1 && third.window()->tabbedWindows().size() == 1; }));
    std::uint32_t torn = 0;
    ASSERT_TRUE(pump([&] { return (torn = backend->nativeWindow(*first.window())) != 0 && backend->isShowingLatestFrame(*first.window()); }));
    EXPECT_NE(torn, id);
    EXPECT_EQ(backend->nativeWindow(*third.window()), id);
    ASSERT_TRUE(xdotool("type --window " + std::to_string(torn) + " --delay 40 'echo out-$((40+3))'") &&
                xdotool("key --window " + std::to_string(torn) + " Return"));
    ASSERT_TRUE(pump([&] { return first.terminalView->text().find("out-43") != std::string::npos; })) << first.terminalView->text();
    EXPECT_TRUE(third.process()->isRunning());
}

// Consoles running real programs: the local shell on the pseudo-terminal, and ssh against a real
// sshd on loopback.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "console/QMSSSHConsoleWindow.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "support/AppKitDriver.h"
#include "support/FileContents.h"
#include "support/MachineLock.h"
#include "support/SSHServerFixture.h"
#include "support/SSHTestUser.h"
#include "support/TempHome.h"

using namespace appkit;
using foundation::Dictionary;
using foundation::Value;

namespace {

// Drives consoles that run a real shell or ssh and checks what the view shows, which process runs
// and which finish notifications arrive. Output, process ends and timers come in through the main
// run loop, so a test types a line into the view and then pumps the loop until the view's text,
// the process or the recorded notifications meet a condition. Typing has to wait for the prompt or
// question it answers. The fixtures supply a temporary home and folder, and the derived one adds
// an ssh server that takes passwords.
bool pump(const std::function<bool()> &pred, double seconds = 30) { return foundation::RunLoop::main().runUntil(pred, seconds); }

// Records the finishes of one console, with the userInfo of each. The observer captures this, so a
// recorder has to stay where it was built. The list is declared before the token so that it exists
// before the observer is registered and is destroyed after the token.
struct Finishes {
    std::vector<Dictionary> seen;
    foundation::ObserverToken token;
    explicit Finishes(const QMSSSHConsoleWindow *console)
        : token(foundation::NotificationCenter::defaultCenter().addObserver(
              QMSSSHConsoleWindow::kDidFinishNotification, console,
              [this](const foundation::Notification &n) { seen.push_back(n.userInfo); })) {}
};

// Sends the whole text as the characters of one key event and Return as a second one, which makes
// the shell run the line.
void type(QMSSSHConsoleWindow &console, const std::string &text) {
    console.terminalView->keyDown(Event::key(EventType::KeyDown, text));
    console.terminalView->keyDown(Event::key(EventType::KeyDown, Key::Return));
}

// Matches anywhere in the view's text, the echo of typed input included. Callers therefore look
// for something the command line does not contain, such as "\n42" after typing echo $((6*7)).
bool shows(QMSSSHConsoleWindow &console, const std::string &text, double seconds = 30) {
    return pump([&] { return console.terminalView->text().find(text) != std::string::npos; }, seconds);
}

// True once the view shows the shell's prompt for the count-th time and waits there (the last
// line ends in the prompt character).
bool atPrompt(QMSSSHConsoleWindow &console, size_t count) {
    return pump([&] {
        std::string text = console.terminalView->text();
        size_t prompts = 0;
        std::istringstream lines(text);
        // A line counts once if it ends in a prompt character or holds one followed by a space, as
        // a prompt with a typed command does. With "$ echo $((6*7))", "42" and "$" on the screen
        // the count is 2.
        for (std::string line; std::getline(lines, line);)
            if (line.ends_with("$") || line.ends_with("#") || line.find("$ ") != std::string::npos || line.find("# ") != std::string::npos) ++prompts;
        // The count alone could be met while a command is still running, because the line it was
        // typed on already counts. The prompt character at the very end shows that the shell is
        // waiting again.
        return prompts >= count && (text.ends_with("$") || text.ends_with("#"));
    });
}

using testsupport::readFile;

// The search goes on one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A loopback port nothing listens on.
std::uint16_t closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // The port stays 0, which lets the kernel pick a free one at bind; getsockname then reads it
    // back. The socket is closed without ever listening, so a connection to that port is refused.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

Dictionary localConfiguration() {
    Dictionary d;
    d.set("local", Value(true));
    d.set("title", Value("Local Shell"));
    return d;
}

// The host key is filed under the alias and not the address, so known_hosts lines for this
// configuration begin with prod-alias. The title is the name the password prompt shows in its
// place.
Dictionary remoteConfiguration(std::uint16_t port, const std::string &user, const std::string &knownHosts) {
    Dictionary d;
    d.set("host", Value("127.0.0.1"));
    d.set("port", Value(std::int64_t(port)));
    d.set("username", Value(user));
    d.set("knownHostsPath", Value(knownHosts));
    d.set("hostKeyAlias", Value("prod-alias"));
    d.set("title", Value("Prod"));
    return d;
}

}  // namespace

// Members are built in the order they are declared, so the temporary home is in place before the
// application scope and before a test starts a shell.
class SSHConsolePeerTest : public ::testing::Test {
protected:
    // The shells read their start-up files from this home, not the user's.
    testsupport::TempHome home;
    appkit_test::AppKitScope scope;
    testsupport::TempFolder folder{"console-peer"};
};

TEST_F(SSHConsolePeerTest, LocalConsoleRunsTheLoginShellAndCtrlDEndsIt) {
    auto console = QMSSSHConsoleWindow::initWithConfiguration(localConfiguration());
    Finishes finishes(console.get());
    console->open();
    ASSERT_TRUE(pump([&] { return console->process()->isRunning(); }));
    EXPECT_TRUE(console->window()->isVisible());
    EXPECT_EQ(console->window()->firstResponder(), console->terminalView);
    ASSERT_TRUE(atPrompt(*console, 1)) << console->terminalView->text();
    type(*console, "echo $((6*7))");
    ASSERT_TRUE(shows(*console, "\n42")) << console->terminalView->text();
    // The window's size reached the terminal.
    type(*console, "stty size");
    // stty prints rows before columns, so the expected text is put together in that order.
    ASSERT_TRUE(shows(*console, std::to_string(console->terminalView->rows()) + " " + std::to_string(console->terminalView->columns())))
        << console->terminalView->text();

    // A new size reaches the running shell.
    console->terminalView->setFrame({0, 0, console->terminalView->cellSize().width * 50, console->terminalView->cellSize().height * 12});
    type(*console, "stty size");
    // The new frame is 50 cell widths by 12 cell heights, which gives 12 rows and 50 columns. The
    // line break in front ties the match to the start of an output line.
    ASSERT_TRUE(shows(*console, "\n12 50")) << console->terminalView->text();
    ASSERT_TRUE(atPrompt(*console, 3)) << console->terminalView->text();

    // A second console window joins the first as a tab.
    auto second = QMSSSHConsoleWindow::initWithConfiguration(localConfiguration());
    second->open();
    ASSERT_TRUE(pump([&] { return second->process()->isRunning(); }));
    EXPECT_EQ(console->window()->tabbedWindows(), (std::vector<std::shared_ptr<Window>>{console->window(), second->window()}));
    second->window()->performClose();
    ASSERT_TRUE(pump([&] { return !second->process()->isRunning(); }));
    // The key event below is meant for the first console, so its window is made key again after
    // the second one has been opened and closed.
    console->window()->makeKeyAndOrderFront();

    // Ctrl+D (Command-D on the display) is end of input at the prompt.
    ASSERT_TRUE(atPrompt(*console, 4)) << console->terminalView->text();
    // The key arrives at the shell as byte 4, which ends it only on an empty input line; hence the
    // wait for the prompt first. Going through the application tests the same path a real key
    // event takes.
    Application::shared().sendEvent(Event::key(EventType::KeyDown, "d", 0, Modifier::Command, console->window(), "d"));
    ASSERT_TRUE(pump([&] { return !finishes.seen.empty(); })) << console->terminalView->text();
    EXPECT_TRUE(finishes.seen[0].empty());  // exit code 0: no message
    EXPECT_FALSE(console->window()->isVisible());
    EXPECT_TRUE(console->isClosed());
}

// Both consoles end with a non-zero code but at different ages. The first dies soon after its
// start and reports its last line of output; the second has run for 20 seconds on the manual clock
// and reports no message.
TEST_F(SSHConsolePeerTest, ProcessFailingAtOnceReportsItsLastLineAndALaterEndNothing) {
    auto failing = QMSSSHConsoleWindow::initWithConfiguration(localConfiguration(), true);
    Finishes failed(failing.get());
    failing->openEmbedded();
    failing->openEmbedded();  // starts once
    ASSERT_TRUE(pump([&] { return failing->process()->isRunning(); }));
    const pid_t first = failing->process()->pid();
    // exec replaces the shell, so the last line and exit code 3 belong to the console's own
    // process. The bold red sequence around the text checks that the message comes without escape
    // codes.
    type(*failing, "exec /bin/sh -c \"printf '\\033[1;31mfatal: it broke\\033[0m\\r\\n'; exit 3\"");
    ASSERT_TRUE(pump([&] { return !failed.seen.empty(); }));
    EXPECT_EQ(failed.seen[0].string("message"), "fatal: it broke");
    // The same pid as before shows that the second openEmbedded did not start another process.
    EXPECT_EQ(failing->process()->pid(), first);

    // Manual time begins at the current readings, so nothing jumps when it takes over; from here
    // it moves only through advance.
    foundation::ManualClockScope clock(foundation::uptime(), foundation::wallTime());
    auto later = QMSSSHConsoleWindow::initWithConfiguration(localConfiguration(), true);
    Finishes laterFinish(later.get());
    later->openEmbedded();
    ASSERT_TRUE(pump([&] { return later->process()->isRunning(); }));
    // Advancing only after the process runs makes the 20 seconds count as its running time.
    clock->advance(20);
    type(*later, "exit 1");
    ASSERT_TRUE(pump([&] { return later->isTerminated(); }));
    EXPECT_TRUE(laterFinish.seen.empty());  // handled 180 ms later
    // 0.2 seconds is past the 180 ms delay, so the finish becomes due; without this step the
    // manual clock would not reach it.
    clock->advance(0.2);
    ASSERT_TRUE(pump([&] { return !laterFinish.seen.empty(); }));
    EXPECT_TRUE(laterFinish.seen[0].empty());
}

TEST_F(SSHConsolePeerTest, DetachedConsoleKeepsItsProcessUntilTheApplicationTerminates) {
    auto console = QMSSSHConsoleWindow::initWithConfiguration(localConfiguration(), true);
    console->openEmbedded();
    ASSERT_TRUE(pump([&] { return console->process()->isRunning(); }));
    const pid_t pid = console->process()->pid();
    console->detachEmbeddedAtPoint({300, 600});
    console->open();
    // The condition never holds, so the loop turns for the full 0.3 seconds. That gives a second
    // process time to show up if open after the detach were to start one.
    foundation::RunLoop::main().runUntil([] { return false; }, 0.3);
    EXPECT_TRUE(console->window()->isVisible());
    EXPECT_EQ(console->process()->pid(), pid);
    EXPECT_TRUE(console->process()->isRunning());
    EXPECT_FALSE(console->isClosed());

    // The notification ends the process without closing the console, so isClosed stays false while
    // the process goes away.
    foundation::NotificationCenter::defaultCenter().post(kApplicationWillTerminateNotification);
    EXPECT_FALSE(console->isClosed());
    EXPECT_TRUE(pump([&] { return !console->process()->isRunning(); }));
}

TEST_F(SSHConsolePeerTest, ADetachedConsoleIsAWindowOfItsOwnBesideConsoleWindowsWithTabs) {
    auto first = QMSSSHConsoleWindow::initWithConfiguration(localConfiguration());
    auto second = QMSSSHConsoleWindow::initWithConfiguration(localConfiguration());
    first->open();
    second->open();
    ASSERT_TRUE(pump([&] { return first->process()->isRunning() && second->process()->isRunning(); }));
    ASSERT_EQ(first->window()->tabbedWindows().size(), 2u);

    auto detached = QMSSSHConsoleWindow::initWithConfiguration(localConfiguration(), true);
    detached->openEmbedded();
    ASSERT_TRUE(pump([&] { return detached->process()->isRunning(); }));
    detached->detachEmbeddedAtPoint({300, 600});
    foundation::RunLoop::main().runUntil([] { return false; }, 0.2);
    EXPECT_TRUE(detached->window()->isVisible());
    // A window without other tabs lists just itself, so a list of one means the detached console
    // did not join the tabs of the other two.
    EXPECT_EQ(detached->window()->tabbedWindows(), std::vector<std::shared_ptr<Window>>{detached->window()});
    EXPECT_EQ(first->window()->tabbedWindows(), (std::vector<std::shared_ptr<Window>>{first->window(), second->window()}));
    EXPECT_TRUE(second->window()->isVisible()) << "the tab shown stays shown";
    for (auto &console : {first, second, detached}) console->window()->close();
}

TEST_F(SSHConsolePeerTest, ClosedPortFinishesWithSshsErrorLine) {
    const std::uint16_t port = closedPort();
    auto console = QMSSSHConsoleWindow::initWithConfiguration(remoteConfiguration(port, "nobody", folder.file("known_hosts")));
    Finishes finishes(console.get());
    console->open();
    ASSERT_TRUE(pump([&] { return !finishes.seen.empty(); }, 15));
    ASSERT_TRUE(finishes.seen[0].contains("message"));
    // The last line ssh prints before it exits becomes the message, with address and port
    // unchanged.
    EXPECT_EQ(finishes.seen[0].string("message"), "ssh: connect to host 127.0.0.1 port " + std::to_string(port) + ": Connection refused");
    EXPECT_FALSE(console->window()->isVisible());
}

TEST_F(SSHConsolePeerTest, SavedPasswordIsNoLongerTypedAMinuteAfterTheStart) {
    // A server that takes the connection and never says anything: ssh waits for its banner.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // The kernel completes connections to a listening socket without an accept, so ssh connects
    // and then waits for a banner.
    ASSERT_EQ(::listen(listener, 4), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
    // The manual clock is in place before the console starts, so the minute is measured on it. At
    // 59 seconds the filter still answers; one second more makes 60 and it stops.
    foundation::ManualClockScope clock(foundation::uptime(), foundation::wallTime());
    Dictionary d = remoteConfiguration(ntohs(a.sin_port), "alice", folder.file("known_hosts"));
    d.set("password", Value("pw"));
    auto console = QMSSSHConsoleWindow::initWithConfiguration(d, true);
    console->openEmbedded();
    ASSERT_TRUE(pump([&] { return console->process()->isRunning(); }));
    clock->advance(59);
    foundation::RunLoop::main().runUntil([] { return false; }, 0.1);
    EXPECT_TRUE(console->outputFilter().isAnswering());
    clock->advance(1);
    ASSERT_TRUE(pump([&] { return !console->outputFilter().isAnswering(); }));
    EXPECT_TRUE(console->process()->isRunning());
    // Only the answering ended at the minute. ssh is still waiting for the server, so closing the
    // console has to end it.
    console->closeEmbedded();
    EXPECT_TRUE(pump([&] { return !console->process()->isRunning(); }));
    ::close(listener);
}

TEST_F(SSHConsolePeerTest, ClosingFirstPostsTheFinishAtOnceAndEndsSsh) {
    testsupport::SSHServerFixture server({.passwordAuthentication = true});
    ASSERT_TRUE(server.start());
    // With the host key already on file under the alias, ssh goes straight to the password prompt
    // and does not ask about the key.
    const std::string knownHosts = folder.write("known_hosts", "prod-alias " + readFile(server.hostPublicKeyPath(testsupport::SSHKeyType::Ed25519)));
    auto console = QMSSSHConsoleWindow::initWithConfiguration(remoteConfiguration(server.port(), server.userName(), knownHosts));
    Finishes finishes(console.get());
    console->open();
    ASSERT_TRUE(shows(*console, server.userName() + "@Prod's password:")) << console->terminalView->text();
    console->window()->performClose();
    // Checked without pumping, because the finish has to be posted inside performClose and not
    // when ssh has ended.
    ASSERT_EQ(finishes.seen.size(), 1u);
    EXPECT_TRUE(finishes.seen[0].empty());
    ASSERT_TRUE(pump([&] { return !console->process()->isRunning(); }));
    // 0.4 seconds is longer than the 180 ms after which a process end is handled, so a second
    // finish would have arrived by the time the count is compared.
    foundation::RunLoop::main().runUntil([] { return false; }, 0.4);
    EXPECT_EQ(finishes.seen.size(), 1u);
}

// Adds a server with password sign-in and a local test account. SetUp checks for root first, then
// makes sure the account exists, and only then builds the server.
class SSHConsolePasswordPeerTest : public SSHConsolePeerTest {
protected:
    void SetUp() override {
        SKIP_UNLESS_ROOT("password sign-in uses a local test account");
        ASSERT_TRUE(testsupport::ensureSSHTestUser());
        server.emplace(testsupport::SSHServerOptions{.passwordAuthentication = true});
        ASSERT_TRUE(server->start());
    }
    Dictionary configuration(const std::string &knownHosts) {
        Dictionary d = remoteConfiguration(server->port(), testsupport::kSSHTestUserName, knownHosts);
        d.set("password", Value(testsupport::sshTestUserPassword()));
        return d;
    }
    // Empty until SetUp has passed the root check, so a skipped test starts no server.
    std::optional<testsupport::SSHServerFixture> server;
};

TEST_F(SSHConsolePasswordPeerTest, SavedPasswordIsSentOnceAndThePromptShowsTheTitle) {
    const std::string knownHosts = folder.write("known_hosts", "prod-alias " + readFile(server->hostPublicKeyPath(testsupport::SSHKeyType::Ed25519)));
    auto console = QMSSSHConsoleWindow::initWithConfiguration(configuration(knownHosts));
    Finishes finishes(console.get());
    console->open();
    ASSERT_TRUE(shows(*console, "tallowgate-sshtest@Prod's password:")) << console->terminalView->text();
    // The alias is the name ssh knows the host by, yet the user is to see the title, so the alias
    // may not appear anywhere on the screen.
    EXPECT_EQ(console->terminalView->text().find("prod-alias"), std::string::npos) << console->terminalView->text();
    ASSERT_TRUE(atPrompt(*console, 1)) << console->terminalView->text();
    type(*console, "echo signed-in-$((6*7))");
    ASSERT_TRUE(shows(*console, "signed-in-42")) << console->terminalView->text() << server->log();
    // The screen cannot show how often the password was sent; the server's log can. One acceptance
    // and no failure mean a single, correct attempt.
    EXPECT_EQ(occurrences(server->log(), "Accepted password for tallowgate-sshtest"), 1u) << server->log();
    EXPECT_EQ(occurrences(server->log(), "Failed password"), 0u) << server->log();
    EXPECT_FALSE(console->outputFilter().isAnswering());
    // exit without a number hands back the status of the echo before it, 0, so the finish carries
    // no message.
    type(*console, "exit");
    ASSERT_TRUE(pump([&] { return !finishes.seen.empty(); }));
    EXPECT_TRUE(finishes.seen[0].empty());
}

TEST_F(SSHConsolePasswordPeerTest, UnknownHostKeyIsAskedOnceAndStoredUnderTheAlias) {
    const std::string knownHosts = folder.write("known_hosts", "");
    auto first = QMSSSHConsoleWindow::initWithConfiguration(configuration(knownHosts));
    first->open();
    ASSERT_TRUE(shows(*first, "Are you sure you want to continue connecting")) << first->terminalView->text();
    // The saved password answers only the password prompt; the question about the host key waits
    // for a typed yes.
    type(*first, "yes");
    ASSERT_TRUE(shows(*first, "tallowgate-sshtest@Prod's password:")) << first->terminalView->text();
    ASSERT_TRUE(atPrompt(*first, 1)) << first->terminalView->text();
    type(*first, "echo first-$((6*7))");
    ASSERT_TRUE(shows(*first, "first-42")) << first->terminalView->text();
    const std::string stored = readFile(knownHosts);
    EXPECT_TRUE(stored.starts_with("prod-alias ssh-ed25519 ")) << stored;
    first->window()->close();

    auto second = QMSSSHConsoleWindow::initWithConfiguration(configuration(knownHosts));
    // The stored key's type is in the arguments before open is called, so the second console has
    // to be created after the first one has written known_hosts.
    EXPECT_NE(std::find(second->arguments().begin(), second->arguments().end(), "HostKeyAlgorithms=ssh-ed25519"), second->arguments().end());
    second->open();
    ASSERT_TRUE(atPrompt(*second, 1)) << second->terminalView->text();
    type(*second, "echo second-$((6*7))");
    ASSERT_TRUE(shows(*second, "second-42")) << second->terminalView->text();
    EXPECT_EQ(second->terminalView->text().find("Are you sure"), std::string::npos);
    second->window()->close();
}

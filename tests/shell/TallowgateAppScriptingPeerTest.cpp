// The staged application with a real sshd, driven only by the staged tgcli: a tag group connected
// in one call, twenty clients answered at once, quit ending the program with 0; and with a
// desktop notification server on the session bus, a connection's state reaches it.

#include <sstream>
#include <thread>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "support/StagedTgcli.h"
#include "support/WaitFor.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/PropertyList.h"
#include "support/FakeNotificationServer.h"
#include "support/HelperProcess.h"
#include "support/PeerProcess.h"
#include "support/PrivateBusFixture.h"
#include "support/SSHServerFixture.h"
#include "support/TempHome.h"

using foundation::Dictionary;
using foundation::Value;

namespace {

using TgcliResult = testsupport::StagedTgcliAnswer;

TgcliResult tgcli(std::vector<std::string> args) { return testsupport::runStagedTgcli(TALLOWGATE_STAGE_BIN, std::move(args)); }

bool waitFor(const std::function<bool()> &pred, double seconds = 10) { return testsupport::waitFor(pred, seconds, 0.05); }

// Both tests follow one order: servers and settings files first, then launch(), then tgcli calls,
// then quit(). Each test gets its own sshd fixture and temp home, so the socket, plists and broker
// of one test do not meet those of the other.
class TallowgateAppScriptingPeerTest : public testsupport::TempHomeTest {
protected:
    void TearDown() override {
        // After quit() the program has already ended and this is skipped. It matters when a failed
        // ASSERT left the test early: the program would otherwise outlive the home folder it works
        // in.
        if (app && app->isRunning()) {
            app->kill();
            app->waitUntilExit(5);
        }
        app.reset();
        // The application's broker (it ends by itself only 10 s after its last client) goes
        // while this test's folders still exist.
        EXPECT_TRUE(testsupport::killProcessesWithEnvironmentEntry("XDG_RUNTIME_DIR=" + tempHome().runtimeDir(), "netext-broker"));
        TempHomeTest::TearDown();
    }

    // The fixture supplies the settings that reach its sshd, so server.start() comes before this.
    // The result is a SOCKS proxy's config as it stands; a local forward still needs remoteHost
    // and remotePort added.
    Dictionary login(std::uint16_t localPort, const Value &tags) {
        Dictionary settings = server.loginSettings(localPort);
        settings.set("tags", tags);
        return settings;
    }
    // Called before launch(), so that the program finds both files when it starts. ASSERT macros
    // need a function returning void, which is why this helper and the two below return nothing.
    void writeFiles(const Dictionary &connections, const Dictionary &settings) {
        const std::string folder = tempHome().configHome() + "/tallowgate";
        ASSERT_TRUE(foundation::paths::createDirectories(folder));
        ASSERT_TRUE(foundation::writePropertyListFile(folder + "/net.quillmoor.connections.plist", Value(connections)));
        ASSERT_TRUE(foundation::writePropertyListFile(folder + "/net.quillmoor-config.plist", Value(settings)));
    }
    void launch() {
        app = std::make_unique<foundation::Process>(TALLOWGATE_APP_PROGRAM, std::vector<std::string>{});
        app->setStandardInput(foundation::ProcessStream::nullDevice());
        app->setStandardOutput(foundation::ProcessStream::nullDevice());
        app->setStandardError(foundation::ProcessStream::nullDevice());
        ASSERT_TRUE(app->launch());
        const std::string socket = tempHome().runtimeDir() + "/tallowgate/command.sock";
        // The command socket appearing marks the program as ready for tgcli. A command sent
        // straight after the process starts could find nobody listening.
        ASSERT_TRUE(waitFor([&] { return ::access(socket.c_str(), F_OK) == 0; }));
    }
    // Checks two separate results: tgcli's own status shows that the command was accepted, and the
    // program's status shows that it then ended by itself with 0. The wait is needed because tgcli
    // can return before the program has gone.
    void quit() {
        EXPECT_EQ(tgcli({"quit"}).status, 0);
        ASSERT_TRUE(app->waitUntilExit(30));
        EXPECT_EQ(app->terminationStatus(), 0);
    }

    testsupport::SSHServerFixture server;
    std::unique_ptr<foundation::Process> app;
};

TEST_F(TallowgateAppScriptingPeerTest, ConnectGroupAndTwentyClientsAtOnce) {
    ASSERT_TRUE(server.start());
    testsupport::TempFolder web("tallowgate-web");
    web.write("hello.txt", "hello through the tunnel\n");
    const std::uint16_t httpPort = testsupport::freeTCPPort();
    testsupport::PeerProcess http;
    ASSERT_TRUE(http.launch("/usr/bin/python3", {"-m", "http.server", std::to_string(httpPort), "--bind", "127.0.0.1",
                                                 "--directory", web.path()}));
    // Python needs a moment to bind its port. Without this wait the later download could fail
    // although the tunnel works.
    ASSERT_TRUE(testsupport::waitForTCPPort(httpPort));

    const std::uint16_t forwardPort = testsupport::freeTCPPort(), socksPort = testsupport::freeTCPPort();
    // The tags "Work" here and " work " on the proxy differ in case and surrounding blanks. The
    // test expects them to form the single group "work", and "WORK" on the command line to find
    // it.
    Dictionary forward = login(forwardPort, Value(foundation::Array{Value("Work")}));
    forward.set("remoteHost", Value("127.0.0.1"));
    forward.set("remotePort", Value(std::int64_t(httpPort)));
    Dictionary proxy = login(socksPort, Value(foundation::Array{Value(" work ")}));
    // Wraps one connection the way the connections file nests it: an outer dictionary of type 100
    // whose children map the connection's name to its own type and config.
    auto container = [](const char *name, std::int64_t type, const Dictionary &config) {
        Dictionary child{{"type", Value(type)}, {"config", Value(config)}};
        return Value(Dictionary{{"type", Value(std::int64_t(100))}, {"children", Value(Dictionary{{name, Value(child)}})}});
    };
    writeFiles(Dictionary{{"Local Forwards", container("Web", 1, forward)},
                          {"SOCKS Proxies", container("Proxy", 3, proxy)}},
               Dictionary{{"useNotificationCenter", Value(false)}});
    launch();

    // The expected order is by name: Proxy comes before Web, though the file lists Web's container
    // first.
    EXPECT_EQ(tgcli({"list"}).output, "Proxy (SOCKS Proxy)\nWeb (Local Forward)");
    EXPECT_EQ(tgcli({"groups"}).output, "work");
    auto started = tgcli({"connect-group", "WORK"});
    EXPECT_EQ(started.status, 0);
    EXPECT_EQ(started.output, "Started: Proxy (SOCKS Proxy)\nStarted: Web (Local Forward)");
    // "Started" does not yet mean connected, so the state is polled for up to 30 seconds. Asking
    // for "web" also checks that a name is found whatever its case.
    EXPECT_TRUE(waitFor([] { return tgcli({"status", "web"}).output == "connected" &&
                                    tgcli({"status", "Proxy"}).output == "connected"; }, 30));
    auto page = foundation::runProcess(
        "/usr/bin/curl", {"-s", "--max-time", "5", "http://127.0.0.1:" + std::to_string(forwardPort) + "/hello.txt"},
        std::nullopt, 10);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->standardOutput, "hello through the tunnel\n");

    // Twenty clients at once: every one is answered, in full.
    std::vector<TgcliResult> results(20);
    // Each thread writes its own element of results, so no lock is needed. The vector must keep
    // its size until the joins, since the threads hold references into it.
    std::vector<std::thread> clients;
    for (auto &result : results)
        clients.emplace_back([&result] { result = tgcli({"status", "Web (Local Forward)"}); });
    // Joining comes before any result is read, and before the threads are destroyed: destroying a
    // std::thread that is still joinable ends the whole test program.
    for (auto &client : clients) client.join();
    for (const auto &result : results) {
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.output, "connected");
    }

    // This answer depends on the wait above having seen both connections up. Members already
    // connected are reported as skipped, each with the reason.
    EXPECT_EQ(tgcli({"connect-group", "work"}).output,
              "Skipped: Proxy (SOCKS Proxy) (already connected)\nSkipped: Web (Local Forward) (already connected)");
    EXPECT_EQ(tgcli({"disconnect-group", "work"}).output, "Stopped: Proxy (SOCKS Proxy)\nStopped: Web (Local Forward)");
    // Stopping is polled like starting, so the second disconnect-group below meets connections
    // that are really down and must answer "not connected".
    EXPECT_TRUE(waitFor([] { return tgcli({"status", "Web"}).output == "disconnected"; }, 15));
    EXPECT_TRUE(waitFor([] { return tgcli({"status", "Proxy"}).output == "disconnected"; }, 15));
    EXPECT_EQ(tgcli({"disconnect-group", "work"}).output,
              "Skipped: Proxy (SOCKS Proxy) (not connected)\nSkipped: Web (Local Forward) (not connected)");
    quit();
}

TEST_F(TallowgateAppScriptingPeerTest, ConnectionStatesReachTheDesktopNotificationServer) {
    // The bus must be running before launch(), because a child process takes its environment at
    // its start. Declared before the notification server, it is also destroyed after it.
    testsupport::PrivateBusFixture bus;  // the application inherits its address
    ASSERT_TRUE(bus.start());
    // Announcing "body-markup" tells clients that the body is read as markup, so the program has
    // to escape a connection's name there.
    testsupport::FakeNotificationServer notifications(bus.address(), {"body", "body-markup"});

    ASSERT_TRUE(server.start());
    const std::uint16_t socksPort = testsupport::freeTCPPort();
    Dictionary child{{"type", Value(std::int64_t(3))}, {"config", Value(login(socksPort, Value(foundation::Array{})))}};
    writeFiles(Dictionary{{"SOCKS Proxies",
                           Value(Dictionary{{"type", Value(std::int64_t(100))},
                                            {"children", Value(Dictionary{{"R&D <lab>", Value(child)}})}})}},
               Dictionary{{"useNotificationCenter", Value(true)}});
    launch();
    EXPECT_EQ(tgcli({"connect", "R&D <lab>"}).status, 0);
    // An ASSERT, because front() on an empty list below would be undefined.
    ASSERT_TRUE(waitFor([&] { return !notifications.shown().empty(); }, 30));
    const auto shown = notifications.shown().front();
    EXPECT_EQ(shown.appName, "Tallowgate");
    EXPECT_EQ(shown.title, "Secure Connection Successful");
    // The name R&D <lab> must arrive as R&amp;D &lt;lab&gt;, while the quotation marks around it
    // stay as they are.
    EXPECT_EQ(shown.body, "The proxy connection \"R&amp;D &lt;lab&gt;\" connected successfully.");
    quit();
}

}  // namespace

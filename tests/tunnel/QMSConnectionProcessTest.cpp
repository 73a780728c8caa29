// The connection runner with fake runner scripts (bash printing protocol lines and exiting with
// each code) and a fake in-process transport: line parser, exit map, start refusals, command
// line and environment, stops and counters.

#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "model/QMSConnectionLifecycle.h"
#include "model/QMSConnections.h"
#include "model/QMSUser.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "support/TempHome.h"
#include "tunnel/QMSConnectionProcess.h"
#include "tunnel/QMSLibSSH2Authentication.h"
#include "tunnel/QMSLibSSH2Transport.h"
#include "tunnel/RunnerTreeTest.h"
#include "tunnel/TunnelTestSupport.h"

using foundation::Dictionary;
using foundation::Value;
namespace Key = ConnectionConfigKey;

namespace {

using tunneltest::Applied;

// The process as one that may not bind ports below 1024 itself (not root, no
// CAP_NET_BIND_SERVICE), whoever runs the tests; the real check comes back at the end.
struct UnprivilegedPortsScope {
    // Anyone running as root could bind 80 or 443, and the checks for low ports would then take
    // the other branch. The user object is shared, so the destructor puts the real check back for
    // later tests.
    UnprivilegedPortsScope() { QMSUser::currentUser()->setPortBindingCheck([](long port) { return port >= 1024; }); }
    ~UnprivilegedPortsScope() { QMSUser::currentUser()->setPortBindingCheck(&QMSUser::processMayBindPort); }
};

using tunneltest::readFile;

// Stands in for the in-process transport: it records what the runner asks of it and does nothing
// by itself. The three counters return different values, so a runner that mixed them up would be
// noticed.
class FakeTransport : public QMSConnectionTransport {
public:
    // Keeps the runner's end handler. The run goes on until a test calls onEnd, whatever stops
    // were requested before.
    void setTerminationHandler(std::function<void()> handler) override { onEnd = std::move(handler); }
    void start() override { ++starts; }
    void stopAndWait(bool wait) override { stops.push_back(wait); }
    void setConnection(const QMSConnection::Pointer &connection) override { boundTo = connection; }
    std::uint64_t totalReceivedPayloadBytes() const override { return 1000; }
    std::uint64_t totalSentPayloadBytes() const override { return 200; }
    std::int64_t totalActiveSOCKSClients() const override { return 3; }

    std::function<void()> onEnd;
    int starts = 0;
    // The wait argument of each stop, in the order of the calls.
    std::vector<bool> stops;
    // A weak pointer, so the fake does not keep a replaced record alive.
    std::weak_ptr<QMSConnection> boundTo;
};

class QMSConnectionProcessTest : public tunneltest::RunnerTreeTest {
protected:
    // A bash script in the temp folder used as the runner script.
    void useScript(const std::string &body) {
        // The file name is the same each time, so a second call in one test replaces the script
        // that the next start runs.
        const std::string path = tempHome().writeFile("fake_ssh_manager.sh", "#!/bin/bash\n" + body, 0755);
        QMSConnectionProcess::setScriptPathForTesting(path);
    }

    // Custom SSH options are switched on because they force the external runner; without them this
    // forward would go to the in-process transport and the script would not run. The default port
    // is above 1023, so no administrator password is needed.
    QMSConnection::Pointer addForward(int port = 18080) {
        return addRecord(ConnectionTypeLocalForward,
                         Dictionary{{Key::sshServer, Value("127.0.0.1")},
                                    {Key::localBindAddress, Value("127.0.0.1")},
                                    {Key::localBindPort, Value(std::to_string(port))},
                                    {Key::remoteHost, Value("127.0.0.1")},
                                    {Key::remotePort, Value("80")},
                                    {Key::addSSHOptions, Value(true)}});
    }
    // Starts the record's runner and waits (real time) until it has ended and its end is handled.
    void runToEnd(const QMSConnection::Pointer &record, double timeout = 10) {
        auto runner = runnerOf(record);
        runner->startConnection();
        ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !runner->isRunning(); }, timeout));
        // Runs the main loop a little longer after the process has ended, so that statuses still
        // queued for the main thread are applied before the caller looks at them.
        foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
    }

};

// Each script prints lines of the form KIND:code|message|data, and the statuses applied to the
// record are compared in order. A script that exits with 0 and prints no valid line applies
// nothing.
TEST_F(QMSConnectionProcessTest, LinesAndExitCodesBecomeStatuses) {
    // Two line ends, which leave a blank line between the message and the UUID in the
    // configuration error.
    const std::string crlf = "\r\n\r\n";
    struct Case {
        const char *name;
        std::string script;
        // Status, message and data of each change, in the order in which they were applied.
        std::vector<Applied> expected;
    };
    // PID and SPID lines each apply status 2. Exit codes 0, 2 and 28 become 1 (idle); 3, 16 and 19
    // become 16; 23 becomes 32, 26 becomes 64 and the others tried here become 8. INFO lines give
    // 256. The last bar splits off the data, so "EXIT:23|first|second|SHA256:abc" has the message
    // "first|second". Code 99 loses its argument, while 35 keeps it and also adds it to the
    // message. INFO:7 drops its data, INFO:100 keeps it.
    const std::vector<Case> cases = {
        {"connect then stop",
         "echo 'PID:4242||'; echo 'SPID:4343||'; echo 'STATE:4|Connected|'; echo 'EXIT:0|Disconnected|'; exit 0",
         {{2, "", ""}, {2, "", ""}, {4, "Connected", ""}, {1, "Disconnected", ""}}},
        {"idle codes", "echo 'EXIT:2|gone|x'; echo 'EXIT:28|nothing|'", {{1, "gone", ""}, {1, "nothing", ""}}},
        {"authentication codes", "echo 'EXIT:3|bad pw|a1'; echo 'EXIT:16|none|a2'; echo 'EXIT:19|key|a3'",
         {{16, "bad pw", "a1"}, {16, "none", "a2"}, {16, "key", "a3"}}},
        {"unknown host key keeps inner bars in the message", "echo 'EXIT:23|first|second|SHA256:abc'",
         {{32, "first|second", "SHA256:abc"}}},
        {"changed host key", "echo 'EXIT:26|changed|SHA256:new'", {{64, "changed", "SHA256:new"}}},
        {"configuration error carries the UUID", "echo 'EXIT:35|Bad config|U-1'",
         {{8, "Bad config" + crlf + "Connection UUID: U-1", "U-1"}}},
        {"other codes are errors", "echo 'EXIT:99|strange|arg'", {{8, "strange", ""}}},
        {"info lines", "echo 'INFO:100|home-sharing|txtvers=1'; echo 'INFO:7|hello|ignored'",
         {{256, "home-sharing", "txtvers=1"}, {256, "hello", ""}}},
        {"state without the connected bit and lower-case kinds change nothing",
         "echo 'STATE:2|connecting|'; echo 'exit:0|x|'; echo 'State:4|x|'; echo 'not a protocol line'", {}},
        {"a line cut at the end of a write is lost",
         "printf 'STATE:4|up|\\nEXIT:0|half'; sleep 0.3; printf '|\\n'", {{4, "up", ""}}},
        {"a write that is not UTF-8 is dropped whole", "printf 'STATE:4|bad\\xff|\\n'", {}},
        {"exit status 1 without a line", "exit 1",
         {{8, "SSH process exited with error. Check the connection and server configuration parameters.", ""}}},
        {"death by a signal", "kill -9 $$", {{8, "SSH process killed unexpectedly.", ""}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        useScript(c.script + "\n");
        // A new record for each case, so no status or runner is carried over from the case before.
        auto record = addForward();
        // Cleared after the record has been added, so that only changes from the run itself are
        // compared.
        applied.clear();
        runToEnd(record);
        EXPECT_EQ(applied, c.expected);
    }
}

// The numbers are just text from the script, not real processes. They are stored as strings, and
// the tests that send signals convert them.
TEST_F(QMSConnectionProcessTest, PidLinesAreRecorded) {
    useScript("echo 'PID:4242||'; echo 'SPID:4343||'\n");
    auto record = addForward();
    runToEnd(record);
    EXPECT_EQ(record->statusForKey(ConnectionStatusKey::PID), Value("4242"));
    EXPECT_EQ(record->statusForKey(ConnectionStatusKey::SPID), Value("4343"));
}

// A status line the runner read while the main thread was busy saving an edit reaches the record
// that replaced the edited one (the record is looked up on the main thread, after the edit).
TEST_F(QMSConnectionProcessTest, AStatusReadBeforeAnEditIsSavedReachesTheEditedRecord) {
    const std::string written = tempHome().root() + "/written";
    // The file is touched after the line is printed, so its presence proves that the line has been
    // written. exec puts sleep in the shell's place, so the run stays alive and the stop's signal
    // goes to sleep itself.
    useScript("echo 'STATE:4|Connected|'; touch '" + written + "'; exec sleep 30\n");
    auto record = addForward();
    auto runner = runnerOf(record);
    runner->startConnection();
    // The main thread does not run meanwhile: the line is read and parsed on the output queue.
    ASSERT_TRUE(tunneltest::waitFor([&] { return ::access(written.c_str(), F_OK) == 0; }, 10));
    // The file shows only that the line was written; the pause gives the output queue time to read
    // and parse it while the main thread is still busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto edited = saveEdit(record, {{Key::compressData, Value(true)}});
    // The edit hands the running process to the new record instead of starting another.
    ASSERT_EQ(edited->connectionProcess(), runner);
    // Only now does the main loop run and apply the waiting status, so the record has to be looked
    // up at this point and not when the line was read.
    EXPECT_TRUE(waitForState(edited, ConnectionStatusConnected, 10)) << appliedSummary();
    EXPECT_EQ(applied, (std::vector<Applied>{{ConnectionStatusConnected, "Connected", ""}}));
    runner->stopConnection(true);
    EXPECT_TRUE(foundation::RunLoop::main().runUntil([&] { return !runner->isRunning(); }, 10));
}

// Each line keeps its line end, empty lines count, and text after the last line end is dropped.
// This drop is why a protocol line cut between two writes is lost in the status test above.
TEST_F(QMSConnectionProcessTest, SplitLines) {
    EXPECT_EQ(QMSConnectionProcess::splitLines("STATE:4|a|\nEXIT:0|x"), std::vector<std::string>{"STATE:4|a|\n"});
    EXPECT_EQ(QMSConnectionProcess::splitLines("a\n\nb\n"), (std::vector<std::string>{"a\n", "\n", "b\n"}));
    EXPECT_TRUE(QMSConnectionProcess::splitLines("").empty());
    EXPECT_TRUE(QMSConnectionProcess::splitLines("no end").empty());
}

TEST_F(QMSConnectionProcessTest, CommandLineAndExactEnvironment) {
    const std::string out = tempHome().root() + "/seen";
    // Prints each argument on a line of its own and dumps the environment, so the test sees
    // exactly what the script was given.
    useScript("printf '%s\\n' \"$@\" > '" + out + ".args'; env > '" + out + ".env'\necho 'EXIT:0|done|'\n");
    ::setenv("TALLOWGATE_TEST_LEAK", "must-not-pass", 1);

    // The proxy setup makes this SOCKS record use the external runner. The other values each feed
    // one argument or variable checked below.
    auto socks = addRecord(ConnectionTypeSOCKSProxy, Dictionary{{Key::sshServer, Value("127.0.0.1")},
                                                                {Key::localBindAddress, Value("*")},
                                                                {Key::localBindPort, Value("1080")},
                                                                {Key::autoConfigProxy, Value(true)},
                                                                {Key::hostKeyFingerPrint, Value("SHA256:confirmed")},
                                                                {Key::sshPassword, Value("ssh-pw")},
                                                                {Key::httpProxyNeedsPassword, Value(1)},
                                                                {Key::httpProxyUsername, Value("puser")},
                                                                {Key::httpProxyPassword, Value("ppass")}});
    // Given only to show that it is not passed on: this run needs no administrator rights, so
    // ADMIN_PASSWD must be missing.
    runnerOf(socks)->setPasswd("admin-pw");
    runToEnd(socks);
    ::unsetenv("TALLOWGATE_TEST_LEAK");

    const std::string uuid = socks->storedConfigForKey(Key::UUID).stringValue();
    const std::string support = tempHome().dataHome() + "/tallowgate";
    // After -t comes the connection type, 3 for SOCKS. The bind address "*" means every interface
    // and is no address a client could connect to, so -p names localhost with the local port.
    EXPECT_EQ(readFile(out + ".args"), "-c\n" + support + "/" + uuid + ".ssh_config\n-i\n" + uuid +
                                           "\n-t\n3\n-f\nSHA256:confirmed\n-p\nlocalhost:1080\n");
    // The fingerprint is good for one start.
    EXPECT_TRUE(socks->storedConfigForKey(Key::hostKeyFingerPrint).isNull());

    std::map<std::string, std::string> env;
    std::istringstream lines(readFile(out + ".env"));
    for (std::string line; std::getline(lines, line);) {
        auto eq = line.find('=');
        // Splits at the first "=", so a value that contains one stays whole; lines without any are
        // skipped.
        if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    const std::string resources = foundation::Bundle::main().resourcePath();
    EXPECT_EQ(env["SSH_PASSWD"], "ssh-pw");
    EXPECT_FALSE(env.contains("ADMIN_PASSWD")) << "the desktop's proxy is set without administrator rights";
    // User name and password are joined by a colon into one variable.
    EXPECT_EQ(env["PROXY_UP"], "puser:ppass");
    EXPECT_EQ(env["WORKING_DIR"], support);
    EXPECT_EQ(env["SCRIPT_PATH"], resources);
    // HOME points to the resources folder, not to the home of the user who runs the test.
    EXPECT_EQ(env["HOME"], resources);
    EXPECT_EQ(env["TALLOWGATE_PARENT_PID"], std::to_string(::getpid()));
    // The variable was set in this process just before the start, so its absence shows that the
    // environment is built from scratch and not inherited.
    EXPECT_FALSE(env.contains("TALLOWGATE_TEST_LEAK"));
    EXPECT_FALSE(env.contains("XDG_DATA_HOME"));

    // A local forward on a low port asks for rights; Bonjour "home-sharing" adds -m.
    auto low = addRecord(ConnectionTypeLocalForward, Dictionary{{Key::localBindPort, Value("80")},
                                                                {Key::remoteHost, Value("media.local")},
                                                                {Key::useBonjour, Value(true)},
                                                                {Key::bonjourServiceName, Value("home-sharing")}});
    // Asks for the arguments without starting anything, so no script runs and no password is
    // needed.
    auto args = runnerOf(low)->scriptArguments(low);
    // The first six entries are the -c, -i and -t pairs checked above, so the comparison starts
    // after them. -m is followed by the remote host.
    EXPECT_EQ(std::vector<std::string>(args.begin() + 6, args.end()),
              (std::vector<std::string>{"--needs-sudo", "-m", "media.local"}));
}

// A refused start applies its error before startConnection returns, so the blocks that expect one
// check it without running the main loop.
TEST_F(QMSConnectionProcessTest, RefusedStarts) {
    // Port 443 below must need a password even when the tests run as root.
    UnprivilegedPortsScope unprivileged;
    useScript("echo 'EXIT:0|done|'\n");
    {
        SCOPED_TRACE("jump hosts need the in-process transport");
        // addForward ticks custom SSH options, which need the external runner, while jump hosts
        // need the in-process transport. No engine can serve both, so the start is refused.
        auto record = addForward();
        record->setConfigForKey(Key::jumpHostsEnabled, Value(true));
        record->setConfigForKey(Key::jumpHostUUIDs, Value(foundation::Array{Value("J-1")}));
        applied.clear();
        runnerOf(record)->startConnection();
        EXPECT_FALSE(runnerOf(record)->isRunning());
        EXPECT_EQ(applied, (std::vector<Applied>{
                               {8, "Jump hosts require the in-process SSH transport. Disable incompatible connection options.", ""}}));
    }
    {
        SCOPED_TRACE("remote script in compatibility mode");
        // The same conflict with a remote script in place of jump hosts: the ticked options rule
        // out the one engine that can run it.
        auto record = addRecord(ConnectionTypeRemoteForward, Dictionary{{Key::remoteScriptEnabled, Value(true)},
                                                                        {Key::addSSHOptions, Value(true)}});
        applied.clear();
        runnerOf(record)->startConnection();
        EXPECT_EQ(applied, (std::vector<Applied>{{8, "Remote script cannot run in OpenSSH compatibility mode.", ""}}));
    }
    // With a libssh2 that can use security keys this record would not be forced onto the OpenSSH
    // client, so there would be no refusal to check.
    if (!QMSLibSSH2SupportsSecurityKeys()) {
        SCOPED_TRACE("remote script with a security key that this libssh2 cannot use");
        // The private file cannot be parsed, so the key's type can be learned only from the .pub
        // file next to it.
        const std::string key = tempHome().writeFile("sk_key", "not an OpenSSH container\n", 0600);
        tempHome().writeFile("sk_key.pub", "sk-ssh-ed25519@openssh.com AAAAGnNrLXNzaC1lZDI1NTE5QG9wZW5zc2guY29t\n");
        auto record = addRecord(ConnectionTypeRemoteForward, Dictionary{{Key::remoteScriptEnabled, Value(true)},
                                                                        {Key::useCustomIdentity, Value(1)},
                                                                        {Key::sshIdentityFile, Value(key)}});
        applied.clear();
        runnerOf(record)->startConnection();
        EXPECT_EQ(applied, (std::vector<Applied>{{8,
                                                   "Remote script cannot run in OpenSSH compatibility mode. This connection "
                                                   "signs in with a security key, which the installed libssh2 (older than "
                                                   "1.11) cannot use, so the OpenSSH client runs it.",
                                                   ""}}));
    }
    {
        SCOPED_TRACE("administrator password missing, then given");
        auto record = addForward(443);
        applied.clear();
        runnerOf(record)->startConnection();
        EXPECT_FALSE(runnerOf(record)->isRunning());
        // An ASSERT, because applied[0] is read next and must exist.
        ASSERT_EQ(applied.size(), 1u);
        EXPECT_EQ(applied[0].status, 8);
        // The same runner is started again. With the password set it gets past the check, runs the
        // script and ends with idle and the message "done".
        runnerOf(record)->setPasswd("pw");
        applied.clear();
        runToEnd(record);
        EXPECT_EQ(applied, (std::vector<Applied>{{1, "done", ""}}));
    }
    {
        SCOPED_TRACE("missing script");
        // The path stays changed after this line, so this block comes last: a block after it would
        // have no script to run.
        QMSConnectionProcess::setScriptPathForTesting(tempHome().root() + "/no-such-script");
        auto record = addForward();
        applied.clear();
        runnerOf(record)->startConnection();
        EXPECT_FALSE(runnerOf(record)->isRunning());
        ASSERT_EQ(applied.size(), 1u);
        EXPECT_EQ(applied[0].status, 8);
        // The data must not be empty here, whereas the jump host and remote script refusals leave
        // it empty.
        EXPECT_FALSE(applied[0].data.empty());
    }
}

TEST_F(QMSConnectionProcessTest, SecondStartIsRefusedWhileRunning) {
    // On TERM the script prints its EXIT line and leaves with 0. Bash runs a trap only after the
    // current command has ended, so the short sleeps keep the reaction within about 0.05 s.
    useScript("trap 'echo \"EXIT:0|stopped|\"; exit 0' TERM\necho 'STATE:4|up|'\nwhile true; do sleep 0.05; done\n");
    auto record = addForward();
    auto runner = runnerOf(record);
    runner->startConnection();
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return record->status() == 4; }, 10));
    // The generation changes with a new traffic session, so an equal value after the second call
    // shows that it started nothing.
    const auto generation = runner->trafficSessionGeneration();
    runner->startConnection();
    EXPECT_EQ(runner->trafficSessionGeneration(), generation);
    EXPECT_TRUE(runner->isRunning());
    // The external runner cannot count SOCKS clients and says so with -1; its byte count stays at
    // 0 and is not marked as precise.
    EXPECT_EQ(runner->activeSOCKSClientCount(), -1);
    EXPECT_EQ(runner->receivedPayloadBytes(), 0u);
    EXPECT_FALSE(runner->usesPreciseTrafficCounters());

    // Does not wait for the end, so the main loop has to run until the script has left.
    runner->stopConnection(false);
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !runner->isRunning(); }, 10));
    foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
    EXPECT_EQ(applied.back(), (Applied{1, "stopped", ""}));

    // A second termination call only logs.
    const size_t count = applied.size();
    // The end has already been handled, so another call must not apply a second status.
    runner->connectionTerminated();
    EXPECT_EQ(applied.size(), count);
}

// The stop's own KILL after an ignored TERM ends the run as the stop asked: idle, not an error
// after the idle state the stopping caller has already set.
TEST_F(QMSConnectionProcessTest, StopWithWaitKillsAScriptThatIgnoresTerm) {
    // An empty trap makes the shell ignore TERM, and the sleeps it starts inherit that, so only
    // KILL can end the run.
    useScript("trap '' TERM\necho 'STATE:4|up|'\nwhile true; do sleep 0.05; done\n");
    auto record = addForward();
    auto runner = runnerOf(record);
    runner->startConnection();
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return record->status() == 4; }, 10));
    const double began = foundation::uptime();
    runner->stopConnection(true);
    const double took = foundation::uptime() - began;
    // The call blocks while the script has its time to obey TERM, and KILL follows. The lower
    // bound shows that this time is really granted, the upper one that the wait ends.
    EXPECT_GE(took, 4.5);
    EXPECT_LT(took, 8.0);
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !runner->isRunning(); }, 5));
    foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
    // The message is empty because the script was killed before it could print an EXIT line. A
    // KILL that the runner sent itself counts as idle, not as an unexpected death.
    EXPECT_EQ(applied.back(), (Applied{1, "", ""}));
    // The mask keeps just the state bits, so other bits in the status do not disturb the
    // comparison.
    EXPECT_EQ(record->status() & ConnectionStatusStateMask, ConnectionStatusIdle);

    // The next run starts afresh: a KILL from someone else is reported as such again.
    useScript("echo \"PID:$$||\"\nwhile true; do sleep 0.05; done\n");
    // The same runner starts again, so whatever it remembered about its own KILL must be gone by
    // now.
    runner->startConnection();
    // The script reports its own process number through $$, and the test needs it to send the
    // signal from outside.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil(
        [&] { return record->statusForKey(ConnectionStatusKey::PID).integerValue() > 0; }, 10));
    ::kill(pid_t(record->statusForKey(ConnectionStatusKey::PID).integerValue()), SIGKILL);
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !runner->isRunning(); }, 10));
    foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
    EXPECT_EQ(applied.back(), (Applied{8, "SSH process killed unexpectedly.", ""}));
}

// A stop that only sent TERM (no wait) to a script that ignores it does not own a KILL that
// comes from elsewhere afterwards: that is still reported as a killed process.
TEST_F(QMSConnectionProcessTest, KillFromElsewhereAfterAnIgnoredStopIsReported) {
    // PID is printed before STATE, so once status 4 is seen the process number has been recorded
    // too.
    useScript("trap '' TERM\necho \"PID:$$||\"\necho 'STATE:4|up|'\nwhile true; do sleep 0.05; done\n");
    auto record = addForward();
    auto runner = runnerOf(record);
    runner->startConnection();
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return record->status() == 4; }, 10));
    runner->stopConnection(false);
    // Gives TERM time to arrive, so the next check really shows that the script ignored it.
    foundation::RunLoop::main().runUntil([] { return false; }, 0.2);
    ASSERT_TRUE(runner->isRunning()) << "TERM is ignored";
    ::kill(pid_t(record->statusForKey(ConnectionStatusKey::PID).integerValue()), SIGKILL);
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !runner->isRunning(); }, 10));
    foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
    // The stop without waiting sent no KILL of its own, so this one is reported as an error
    // although a stop had been requested.
    EXPECT_EQ(applied.back(), (Applied{8, "SSH process killed unexpectedly.", ""}));
}

// The forced stop before a reconnect sends TERM and, to a runner that ignores it, KILL 10 s later
// on the process clock.
TEST_F(QMSConnectionProcessTest, HardStopKillsARunnerThatIgnoresTermAfterTenSeconds) {
    // The 10 s are counted on the process clock, so the test moves that clock and does not have to
    // wait.
    foundation::ManualClockScope clock;
    useScript("trap '' TERM\necho 'STATE:4|up|'\nwhile true; do sleep 0.05; done\n");
    auto record = addForward();
    auto runner = runnerOf(record);
    runner->startConnection();
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return record->status() == 4; }, 10));
    // Returns at once and leaves the KILL to a later time, unlike stopConnection(true), which
    // blocks.
    runner->hardStopConnection();
    clock->advance(9.9);
    // At 9.9 s the runner must still be alive. The loop runs for half a second of real time, so a
    // KILL sent too early would be noticed.
    EXPECT_FALSE(foundation::RunLoop::main().runUntil([&] { return !runner->isRunning(); }, 0.5));
    // 9.9 + 0.2 = 10.1, just past the limit.
    clock->advance(0.2);
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !runner->isRunning(); }, 10));
}

// Goes through the reasons that send a connection to the external runner, then the two defaults
// that switch the in-process transport. Nothing is started: both functions decide from the record
// alone.
TEST_F(QMSConnectionProcessTest, EngineChoice) {
    // Makes 80 and 443 privileged even for root, as the low port cases expect.
    UnprivilegedPortsScope unprivileged;
    using Reason = QMSConnectionProcess::ExternalRunnerReason;
    struct Case {
        const char *name;
        // Plain numbers: 1 is a local forward, 2 a remote one, 3 SOCKS, 8 a managed remote forward
        // and 10 a host preset.
        ConnectionType type;
        Dictionary config;
        Reason reason;
    };
    // Port 8080 needs no rights, so in each case only the added setting can give a reason.
    const Dictionary base{{Key::localBindPort, Value("8080")}};
    auto with = [&](std::initializer_list<std::pair<const char *, Value>> extra) {
        Dictionary d = base;
        // Replaces a value already in base, so a case that passes port 80 gets 80 and not 8080.
        for (const auto &[k, v] : extra) d.set(k, v);
        return d;
    };
    // The tick for custom options decides, even when the box is empty. A low local port matters
    // for the types that listen locally (1 and 3) but not for remote forward 2. Of the Bonjour
    // services tried, only "home-sharing" needs the external runner.
    const std::vector<Case> cases = {
        {"local forward", 1, base, Reason::None},
        {"managed remote forward", 8, base, Reason::None},
        {"SOCKS", 3, base, Reason::None},
        {"host preset", 10, base, Reason::NotAForward},
        {"custom options", 1, with({{Key::addSSHOptions, Value(true)}}), Reason::CustomSSHOptions},
        {"custom options ticked with an empty box", 3,
         with({{Key::addSSHOptions, Value(true)}, {Key::customSSHOptions, Value("")}}), Reason::CustomSSHOptions},
        {"hostname script", 2, with({{Key::useScriptForHostname, Value(1)}}), Reason::HostnameScript},
        {"SOCKS with proxy setup", 3, with({{Key::autoConfigProxy, Value(true)}}), Reason::SystemProxy},
        {"low local port", 1, with({{Key::localBindPort, Value("80")}}), Reason::PrivilegedPort},
        {"SOCKS on a low local port", 3, with({{Key::localBindPort, Value("443")}}),
         Reason::PrivilegedPort},
        {"remote forward ignores the local port", 2, with({{Key::localBindPort, Value("80")}}), Reason::None},
        {"home sharing", 1, with({{Key::useBonjour, Value(true)}, {Key::bonjourServiceName, Value("home-sharing")}}),
         Reason::HomeSharing},
        {"other Bonjour", 1, with({{Key::useBonjour, Value(true)}, {Key::bonjourServiceName, Value("http")}}), Reason::None},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto record = QMSConnection::initWithName("x", c.type, c.config);
        EXPECT_EQ(QMSConnectionProcess::externalRunnerReason(*record), c.reason);
        // The two functions must agree: a connection is handled in-process exactly when there is
        // no reason against it.
        EXPECT_EQ(QMSConnectionProcess::shouldHandleConnection(*record), c.reason == Reason::None);
    }
    auto local = QMSConnection::initWithName("x", 1, base);
    auto remote = QMSConnection::initWithName("x", 2, base);
    // With the general switch off, a forward that had no other reason reports TransportOff.
    foundation::UserDefaults::standard().set(QMSLibSSH2TransportEnabled, Value(false));
    EXPECT_EQ(QMSConnectionProcess::externalRunnerReason(*local), Reason::TransportOff);
    // The switch for local forwards brings back just those while the general one stays off, so the
    // remote forward is still refused.
    foundation::UserDefaults::standard().set(QMSLibSSH2LocalForwardEnabled, Value(true));
    EXPECT_TRUE(QMSConnectionProcess::shouldHandleConnection(*local));
    EXPECT_FALSE(QMSConnectionProcess::shouldHandleConnection(*remote));
}

// The launch installs both engines: records get the runner, hostname scripts can run, and a plain
// forward goes to the in-process transport.
TEST_F(QMSConnectionProcessTest, LaunchInstallsTheRunnerWithTheInProcessTransport) {
    // Both factories are cleared first, so whatever works below was set by the install call.
    QMSConnectionRunner::setFactory(nullptr);
    QMSHostnameScriptRun::setFactory(nullptr);
    QMSLibSSH2Transport::installWithConnectionRunner();
    auto record = QMSConnection::initWithName("x", ConnectionTypeLocalForward, Dictionary{{Key::localBindPort, Value("8080")}});
    // The cast gives null for any other runner class, so the next check also proves which one was
    // installed.
    auto runner = std::dynamic_pointer_cast<QMSConnectionProcess>(QMSConnectionRunner::makeRunner(record));
    ASSERT_NE(runner, nullptr);
    // Only the external runner reads the config file, so false means that this forward goes to the
    // in-process transport.
    EXPECT_FALSE(runner->readsSSHConfigFile());
    EXPECT_NE(QMSHostnameScriptRun::make("/bin/true", record), nullptr);
}

TEST_F(QMSConnectionProcessTest, InProcessTransportRunAndCounters) {
    std::shared_ptr<FakeTransport> transport;
    // The factory also leaves the transport in the test's variable. This shared owner keeps the
    // fake readable after the runner has let go of it.
    QMSConnectionProcess::setTransportFactory([&](const QMSConnection::Pointer &) {
        transport = std::make_shared<FakeTransport>();
        return transport;
    });
    auto record = addRecord(ConnectionTypeLocalForward, Dictionary{{Key::localBindPort, Value("8080")}});
    auto runner = runnerOf(record);
    // Only the external runner reads the ssh_config file.
    EXPECT_FALSE(runner->readsSSHConfigFile());
    // This record has custom options ticked, so it uses the external runner and gives the opposite
    // answer.
    EXPECT_TRUE(runnerOf(addForward())->readsSSHConfigFile());
    // Set before the start on purpose: a new run begins unpaused, as checked below.
    runner->setForwardingTrafficPaused(true);
    runner->startConnection();
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(transport->starts, 1);
    EXPECT_TRUE(runner->isRunning());
    EXPECT_FALSE(runner->isForwardingTrafficPaused());
    EXPECT_TRUE(runner->usesPreciseTrafficCounters());
    // The values come straight from the fake transport, 1000 received and 200 sent.
    EXPECT_EQ(runner->receivedPayloadBytes(), 1000u);
    EXPECT_EQ(runner->sentPayloadBytes(), 200u);
    EXPECT_EQ(runner->activeSOCKSClientCount(), 3);

    // An edit saved while the run goes on hands the run to the record that replaces this one.
    auto edited = QMSConnection::initWithName(record->name(), ConnectionTypeLocalForward,
                                              Dictionary{{Key::localBindPort, Value("8080")}, {Key::compressData, Value(true)}});
    // Replaces the record under its old name while the run goes on. The runner must switch to the
    // new record and pass it on to the transport through setConnection.
    ASSERT_TRUE(tree->updateConnection(edited, record->name()).has_value());
    EXPECT_EQ(runner->connection(), edited);
    EXPECT_EQ(transport->boundTo.lock(), edited);

    runner->stopConnection(true);
    runner->hardStopConnection();
    // The plain stop asks the transport to wait and the hard stop does not. Both reach it, because
    // the run has not ended yet.
    EXPECT_EQ(transport->stops, (std::vector<bool>{true, false}));
    // Plays the transport's end; this call, not the stops, makes the runner report that it is no
    // longer running.
    transport->onEnd();
    EXPECT_FALSE(runner->isRunning());
    EXPECT_FALSE(runner->usesPreciseTrafficCounters());
    // With the transport gone the count is unknown again, so it goes back from 3 to -1.
    EXPECT_EQ(runner->activeSOCKSClientCount(), -1);
    EXPECT_TRUE(applied.empty());  // the transport reports statuses itself
}

}  // namespace

// Start and stop from the record's side with a recording runner, a fake hostname script and the
// Bonjour recorder: generations, refusals, the three stops and the service type with a subtype.

#include <filesystem>
#include <fstream>

#include "ConnectionTestSupport.h"
#include "model/QMSSSHConfig.h"
#include "model/QMSConnectionLifecycle.h"
#include "model/QMSConnections.h"
#include "platform/system/NetService.h"

using connectiontest::RecordingRunner;
using foundation::Dictionary;
using foundation::RunLoop;
using foundation::Value;
namespace Key = ConnectionConfigKey;

namespace {

// A hostname script that completes when the test says so.
class FakeScriptRun : public QMSHostnameScriptRun {
public:
    // The handler is stored, not called, so a test decides when the script ends and with what
    // output or error. Wait until pending is set before invoking it.
    void runWithCompletionHandler(Completion completion) override { pending = std::move(completion); }
    // Cancelling raises a flag and leaves pending in place, so a test can still deliver an output
    // after the cancel and check that it is ignored.
    void cancel() override { cancelled = true; }
    Completion pending;
    bool cancelled = false;
};

// Records get their runners, scripts and Bonjour backend from the recorders installed in SetUp. A
// test builds a record with add(), starts or stops it, runs the main loop with settle(), then
// reads the runner's calls and the applied updates.
class QMSConnectionLifecycleTest : public connectiontest::ConnectionTest {
protected:
    void SetUp() override {
        ConnectionTest::SetUp();
        // This has to be installed before add(), because a record asks the factory for its runner
        // while it is being created.
        QMSConnectionRunner::setFactory([this](const auto &) {
            runners.push_back(std::make_shared<RecordingRunner>());
            return runners.back();
        });
        // script holds just the latest run. A test that starts several scripted records has to
        // reset it in between, or a wait for "script && script->pending" is met by the handler of
        // the previous run.
        QMSHostnameScriptRun::setFactory([this](const std::string &, const QMSConnection::Pointer &) {
            script = std::make_shared<FakeScriptRun>();
            return script;
        });
        bonjour = std::make_shared<sys::RecordingNetServiceBackend>();
        sys::NetServiceBackend::install(bonjour);
        tree = QMSConnections::init();
        tree->loadConnections();
        tree->addContainerForConnectionType(ConnectionTypeLocalForward);
        // Plays the part of the status controller: for each announcement it takes one connection,
        // applies one of its updates and notes the status with its message text. A status set
        // directly with setStatus does not pass through here, so applied shows what was queued.
        // Dereferencing u relies on one queued update per announcement.
        tree->addStatusHasUpdateObserver([this] {
            auto c = tree->getHasStatusUpdateConnection();
            auto u = c->dequeueStatusUpdate();
            c->setStatusWithUpdate(*u);
            applied.emplace_back((*u)["status"].integerValue(), (*u)["data"].stringValue());
        });
    }
    // The script factory captures this fixture and is taken out before the fixture is destroyed.
    // The base class is torn down last, the reverse of SetUp.
    void TearDown() override {
        sys::NetServiceBackend::install(nullptr);
        QMSHostnameScriptRun::setFactory(nullptr);
        ConnectionTest::TearDown();
    }

    QMSConnection::Pointer add(Dictionary extra = {}, ConnectionType type = ConnectionTypeLocalForward) {
        Dictionary config{{Key::sshServer, Value("127.0.0.1")},
                          {Key::localBindAddress, Value("127.0.0.1")},
                          {Key::localBindPort, Value("8080")},
                          {Key::remoteHost, Value("127.0.0.1")},
                          {Key::remotePort, Value("80")}};
        for (const auto &[k, v] : extra) config.set(k, v);
        auto record = QMSConnection::initWithName("web", type, config);
        if (type == ConnectionTypeHost) {
            auto hosts = tree->getContainerForConnectionType(ConnectionTypeHost);
            // setChildren replaces the whole list, so the host container holds just the preset
            // added last.
            hosts->setChildren({record});
            record->setParent(hosts);
        } else {
            tree->addRootConnection(record);
        }
        return record;
    }
    // The cast works because the factory from SetUp makes RecordingRunner objects; for another
    // kind of runner the result would be null.
    static std::shared_ptr<RecordingRunner> runnerOf(const QMSConnection::Pointer &r) {
        return std::dynamic_pointer_cast<RecordingRunner>(r->connectionProcess());
    }
    // Runs the main queue until the background preparation has had its turn.
    void settle(const std::function<bool()> &until, double seconds = 5) { RunLoop::main().runUntil(until, seconds); }

    std::vector<std::shared_ptr<RecordingRunner>> runners;
    std::shared_ptr<FakeScriptRun> script;
    std::shared_ptr<sys::RecordingNetServiceBackend> bonjour;
    QMSConnections::Pointer tree;
    std::vector<std::pair<ConnectionStatus, std::string>> applied;
};

TEST_F(QMSConnectionLifecycleTest, StartHandsOverToTheRunnerOnce) {
    auto record = add();
    // The generation is compared with this earlier value, so the test does not depend on the
    // number a new record starts with.
    const auto before = record->operationGeneration();
    QMSConnectionLifecycle::startConnection(record);
    EXPECT_EQ(record->status(), ConnectionStatusConnecting);
    // The status turns to connecting inside startConnection, but the runner is called later, after
    // the preparation, so the loop has to run first.
    settle([&] { return !runnerOf(record)->calls.empty(); });
    EXPECT_EQ(runnerOf(record)->calls, std::vector<std::string>{"start"});
    EXPECT_EQ(record->operationGeneration(), before + 1);

    // A second request while connecting changes nothing.
    QMSConnectionLifecycle::startConnection(record);
    // Gives a wrongly scheduled second start 0.2 seconds to appear before the calls are compared.
    settle([] { return false; }, 0.2);
    EXPECT_EQ(runnerOf(record)->calls, std::vector<std::string>{"start"});
    EXPECT_EQ(record->operationGeneration(), before + 1);
    EXPECT_TRUE(record->lastStartTime().has_value());
}

TEST_F(QMSConnectionLifecycleTest, RefusedStarts) {
    // A host preset cannot be connected. The request leaves the status idle and queues no update,
    // unlike the two refusals below, which end in an error status.
    auto preset = add({}, ConnectionTypeHost);
    QMSConnectionLifecycle::startConnection(preset);
    EXPECT_EQ(preset->status(), ConnectionStatusIdle);
    EXPECT_TRUE(applied.empty());

    // The UUID matches no record in the tree. The start is refused with a message instead of
    // falling back to the record's own server, and the runner is not called.
    auto orphan = add({{Key::hostProfileUUID, Value("NO-SUCH-PRESET")}});
    QMSConnectionLifecycle::startConnection(orphan);
    settle([&] { return orphan->status() == ConnectionStatusError; });
    EXPECT_EQ(applied.back().second,
              "The selected host preset no longer exists. Edit this connection and choose another host or use custom "
              "SSH settings.");
    EXPECT_TRUE(runnerOf(orphan)->calls.empty());

    // A value that would change the meaning of the ssh_config file fails the start.
    auto unsafe = add({{Key::sshUsername, Value("me\nProxyCommand evil")}});
    // In an ssh_config file the line break would end the user name and make the rest a directive
    // of its own.
    QMSConnectionLifecycle::startConnection(unsafe);
    settle([&] { return unsafe->status() == ConnectionStatusError; });
    EXPECT_EQ(unsafe->status(), ConnectionStatusError);
    EXPECT_TRUE(runnerOf(unsafe)->calls.empty());
}

// Only an engine that reads the ssh_config file is kept from starting by a value the file cannot
// carry; the in-process engine starts and the file is not written.
TEST_F(QMSConnectionLifecycleTest, UnwritableSSHConfigValueStopsOnlyTheEngineThatReadsTheFile) {
    // Four combinations: each engine kind with a user name holding a backslash and with one
    // holding a space. The file is absent in all four; what differs is whether the start goes on.
    for (const bool readsFile : {true, false}) {
        for (const std::string user : {"CORP\\alice", "alice smith"}) {
            auto record = add({{Key::sshUsername, Value(user)}});
            // Set before the start, because this flag decides whether the unwritable value ends
            // it.
            runnerOf(record)->readsConfigFile = readsFile;
            QMSConnectionLifecycle::startConnection(record);
            // Waits for either outcome, so a wrong one fails at the expectations below rather than
            // after the full timeout.
            settle([&] { return record->status() == ConnectionStatusError || !runnerOf(record)->calls.empty(); });
            const std::string uuid = record->storedConfigForKey(Key::UUID).stringValue();
            EXPECT_FALSE(std::filesystem::exists(QMSSSHConfigFilePath(uuid))) << user;
            if (readsFile) {
                EXPECT_EQ(record->status(), ConnectionStatusError) << user;
                EXPECT_TRUE(runnerOf(record)->calls.empty()) << user;
            } else {
                EXPECT_EQ(record->status(), ConnectionStatusConnecting) << user;
                EXPECT_EQ(runnerOf(record)->calls, std::vector<std::string>{"start"}) << user;
            }
        }
    }
}

TEST_F(QMSConnectionLifecycleTest, HostnameScriptOutputs) {
    // The script's output is appended directly, so for an empty output the message ends with the
    // space.
    const std::string invalidPrefix =
        "The specified SSH server hostname script did not return a valid hostname or IP address. The returned value was:\n\n ";
    struct Case {
        std::string output;
        bool ok;
    };
    const std::vector<Case> cases = {{"10.1.2.3", true},
                                     {"server.example.org", true},
                                     {std::string(256, 'a'), false},
                                     {"10.0.0.1 2", false},
                                     {"", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.output);
        auto record = add({{Key::useScriptForHostname, Value(1)}, {Key::hostnameScriptFile, Value("/bin/true")}});
        applied.clear();
        QMSConnectionLifecycle::startConnection(record);
        // The script object appears only once the start has reached that step; testing script
        // first keeps the null pointer from being followed.
        settle([&] { return script && script->pending && QMSConnectionLifecycle::isHostnameScriptRunning(*record); });
        ASSERT_TRUE(script->pending);
        script->pending(c.output, std::nullopt);
        settle([&] { return c.ok ? !runnerOf(record)->calls.empty() : record->status() == ConnectionStatusError; });
        if (c.ok) {
            EXPECT_EQ(record->storedConfigForKey(Key::sshServer).stringValue(), c.output);
            EXPECT_EQ(runnerOf(record)->calls, std::vector<std::string>{"start"});
        } else {
            EXPECT_EQ(applied.back(), std::make_pair(ConnectionStatusError, invalidPrefix + c.output));
            EXPECT_TRUE(runnerOf(record)->calls.empty());
        }
        // The next case begins without the old record and with an empty script slot, so its wait
        // cannot be met by the finished run.
        tree->removeConnection(record);
        script.reset();
    }
}

// The start's own refusals and side effects: a failing hostname script ends it with the script's
// error, a server changed by the script drops the known hosts of a record without strict checks,
// and an invalid Unix socket setting ends it before anything runs.
TEST_F(QMSConnectionLifecycleTest, FailingScriptChangedServerAndInvalidSocketSettings) {
    const Dictionary scripted{{Key::useScriptForHostname, Value(1)}, {Key::hostnameScriptFile, Value("/bin/true")}};
    auto failing = add(scripted);
    QMSConnectionLifecycle::startConnection(failing);
    settle([&] { return script && script->pending; });
    ASSERT_TRUE(script->pending);
    // No output together with an error is the failure form of the completion; the error's text
    // becomes the message of the status update.
    script->pending(std::nullopt, foundation::Error::posix(EACCES, "The script could not be run."));
    settle([&] { return failing->status() == ConnectionStatusError; });
    EXPECT_EQ(applied.back(), std::make_pair(ConnectionStatusError, std::string("The script could not be run.")));
    EXPECT_TRUE(runnerOf(failing)->calls.empty());

    struct Case {
        bool strict;
        std::string output;
        bool removed;
    };
    for (const Case &c : {Case{false, "10.1.2.3", true}, Case{false, "127.0.0.1", false}, Case{true, "10.1.2.3", false}}) {
        SCOPED_TRACE(c.output + (c.strict ? " strict" : ""));
        Dictionary extra = scripted;
        extra.set(Key::strictHostKeys, Value(c.strict));
        auto record = add(extra);
        const std::string knownHosts = QMSKnownHostsFilePath(record->storedConfigForKey(Key::UUID).stringValue());
        // An ofstream does not create directories, so the parent has to exist before the file is
        // written.
        std::filesystem::create_directories(std::filesystem::path(knownHosts).parent_path());
        { std::ofstream(knownHosts) << "host ssh-ed25519 AAAA\n"; }
        script.reset();
        QMSConnectionLifecycle::startConnection(record);
        settle([&] { return script && script->pending; });
        ASSERT_TRUE(script && script->pending);
        script->pending(c.output, std::nullopt);
        settle([&] { return !runnerOf(record)->calls.empty(); });
        EXPECT_EQ(runnerOf(record)->calls, std::vector<std::string>{"start"});
        EXPECT_EQ(std::filesystem::exists(knownHosts), !c.removed);
    }

    // The path lacks the leading slash, which is enough to make it invalid.
    auto invalid = add({{Key::remoteTargetEndpointType, Value("unix")}, {Key::remoteTargetSocketPath, Value("run/x.sock")}});
    applied.clear();
    QMSConnectionLifecycle::startConnection(invalid);
    settle([&] { return !applied.empty(); });
    ASSERT_FALSE(applied.empty());
    EXPECT_EQ(applied.back(),
              std::make_pair(ConnectionStatusError,
                             std::string("Enter an absolute Unix socket path without spaces or quotes (maximum 100 UTF-8 bytes).")));
    EXPECT_TRUE(runnerOf(invalid)->calls.empty());
    // The start time stays unset because the refusal comes before the start is recorded.
    EXPECT_FALSE(invalid->lastStartTime().has_value());
}

TEST_F(QMSConnectionLifecycleTest, StopDuringHostnameScriptCancelsIt) {
    auto record = add({{Key::useScriptForHostname, Value(1)}, {Key::hostnameScriptFile, Value("/bin/true")}});
    QMSConnectionLifecycle::startConnection(record);
    settle([&] { return script && QMSConnectionLifecycle::isHostnameScriptRunning(*record); });
    QMSConnectionLifecycle::stopConnection(record);
    // The cancel and the end of the running mark are visible as soon as stopConnection returns,
    // without a turn of the main loop.
    EXPECT_TRUE(script->cancelled);
    EXPECT_FALSE(QMSConnectionLifecycle::isHostnameScriptRunning(*record));
    script->pending("10.9.9.9", std::nullopt);  // too late: the generation moved on
    settle([] { return false; }, 0.2);
    // The runner is stopped and resumed although "start" never reached it, and the late output
    // adds no start.
    EXPECT_EQ(runnerOf(record)->calls, (std::vector<std::string>{"stop", "resume"}));
    EXPECT_EQ(record->status(), ConnectionStatusIdle);
    // The late output must not be stored as the server either.
    EXPECT_EQ(record->storedConfigForKey(Key::sshServer).stringValue(), "127.0.0.1");
}

TEST_F(QMSConnectionLifecycleTest, StopsQueueIdleOnlyWithoutARunningRunner) {
    auto record = add();
    record->setStatus(ConnectionStatusConnected);
    runnerOf(record)->running = true;
    applied.clear();
    EXPECT_TRUE(QMSConnectionLifecycle::stopConnection(record));
    EXPECT_TRUE(applied.empty());  // the runner reports the end itself
    runnerOf(record)->running = false;
    EXPECT_TRUE(QMSConnectionLifecycle::stopConnection(record));
    // Status 1 is idle with an empty message. With no running runner to report the end, the stop
    // queues that update itself.
    EXPECT_EQ(applied, (std::vector<std::pair<ConnectionStatus, std::string>>{{1, ""}}));

    applied.clear();
    runnerOf(record)->calls.clear();
    // The synchronous form asks the runner for "stop-wait" instead of "stop" and queues no update
    // here.
    QMSConnectionLifecycle::stopConnectionSynchronous(record);
    EXPECT_EQ(runnerOf(record)->calls, (std::vector<std::string>{"stop-wait", "resume"}));
    EXPECT_TRUE(applied.empty());
}

TEST_F(QMSConnectionLifecycleTest, SleepStopOnlyAtTheSameGeneration) {
    auto record = add();
    // Taken before the start, which raises the generation by one. The sleep stop with this old
    // number is therefore refused and leaves the new connection alone; with the current number it
    // goes through.
    const auto taken = record->operationGeneration();
    QMSConnectionLifecycle::startConnection(record);
    settle([&] { return !runnerOf(record)->calls.empty(); });
    EXPECT_FALSE(QMSConnectionLifecycle::stopConnectionForSleepAtGeneration(record, taken));
    EXPECT_EQ(runnerOf(record)->calls, std::vector<std::string>{"start"});
    EXPECT_TRUE(QMSConnectionLifecycle::stopConnectionForSleepAtGeneration(record, record->operationGeneration()));
    EXPECT_EQ(runnerOf(record)->calls, (std::vector<std::string>{"start", "stop", "resume"}));
    EXPECT_EQ(record->status(), ConnectionStatusIdle);
}

TEST_F(QMSConnectionLifecycleTest, BonjourPublicationAndSubtype) {
    auto record = add({{Key::useBonjour, Value(true)}, {Key::bonjourServiceName, Value("http")}});
    // The plain name "http" is wrapped into the full service type.
    EXPECT_EQ(QMSConnectionLifecycle::bonjourServiceType(*record), "_http._tcp");
    QMSConnectionLifecycle::publishBonjourService(record);
    ASSERT_EQ(bonjour->published().size(), 1u);
    EXPECT_EQ(bonjour->published()[0].name, "web");
    // The published port is the number made from the text "8080" of the local bind port.
    EXPECT_EQ(bonjour->published()[0].port, 8080);
    EXPECT_TRUE(QMSConnectionLifecycle::isBonjourPublished(*record));

    // New TXT data and a subtype replace the publication, so the count stays at one.
    QMSConnectionLifecycle::resetBonjourTXTData(record, std::map<std::string, foundation::Data>{{"path", {'/', 'x'}}},
                                                std::string("printer"));
    ASSERT_EQ(bonjour->published().size(), 1u);
    EXPECT_EQ(bonjour->published()[0].type, "_http._tcp.,_printer");
    // A TXT entry is a length byte followed by key=value: "path=/x" has 4 + 1 + 2 = 7 bytes.
    EXPECT_EQ(bonjour->published()[0].txtRecord, (foundation::Data{7, 'p', 'a', 't', 'h', '=', '/', 'x'}));
    EXPECT_EQ(QMSConnectionLifecycle::bonjourTXTRecord(*record), bonjour->published()[0].txtRecord);

    QMSConnectionLifecycle::resetBonjourTXTData(record, std::nullopt, std::nullopt);  // nothing
    EXPECT_EQ(bonjour->published().size(), 1u);
    // Stopping also withdraws the service, so no name is left announced for a closed port.
    QMSConnectionLifecycle::stopConnection(record);
    EXPECT_TRUE(bonjour->published().empty());
    EXPECT_FALSE(QMSConnectionLifecycle::isBonjourPublished(*record));

    // Without the Bonjour settings there is no service type, and publishing does nothing.
    auto plain = add();
    QMSConnectionLifecycle::publishBonjourService(plain);
    EXPECT_FALSE(QMSConnectionLifecycle::bonjourServiceType(*plain).has_value());
    EXPECT_TRUE(bonjour->published().empty());
}

}  // namespace

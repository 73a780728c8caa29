/*
 * Sends scripting commands through the app's real scripting definition and command handler and
 * compares the encoded reply lines. A fake controller supplies a small connection tree and logs
 * starts and stops, while a fake application logs window and quit requests. Most commands answer
 * while the handler runs; with no controller available they are suspended and answered later from
 * the main run loop. Tests that depend on time install a manual clock first and then alternate
 * between advancing it and running the loop.
 */
#include "shell/QMSAppleScriptCommand.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "support/TempHome.h"

namespace {

using foundation::Value;
using Pointer = QMSConnection::Pointer;

// Starting or stopping is only logged and leaves the connection's status as it was, so tests that
// need a running connection set the status themselves.
class FakeScriptingController : public QMSScriptingControllerInterface {
public:
    Pointer root;
    // Being in the map is what makes a start fail, even with an empty reason. The key is the bare
    // name, so an entry for "Office" makes both connections of that name fail.
    std::map<std::string, std::string> failures;  // connection name -> reason ("" for none)
    // Bare names again: the two Office connections look the same here, and only the reply line
    // tells them apart.
    std::vector<std::string> started, stopped;

    Pointer scriptingRootConnection() const override { return root; }
    bool startConnectionForScripting(const Pointer &connection, std::string *error) override {
        if (auto it = failures.find(connection->name()); it != failures.end()) {
            if (error) *error = it->second;
            return false;
        }
        started.push_back(connection->name());
        return true;
    }
    void stopConnectionForScripting(const Pointer &connection) override { stopped.push_back(connection->name()); }
};

class FakeApplication : public QMSScriptingApplicationInterface {
public:
    // A null controller stands for an application that is still launching.
    std::shared_ptr<FakeScriptingController> controller;
    std::vector<std::string> calls;
    std::shared_ptr<QMSScriptingControllerInterface> scriptingController() const override { return controller; }
    void showPrefsWindow() override { calls.push_back("show"); }
    void hideApplication() override { calls.push_back("hide"); }
    void terminateApplication() override { calls.push_back("terminate"); }
    void prepareForSilentStartup() override { calls.push_back("silent"); }
};

// Tags are written only when given, so an untagged node keeps the default configuration for its
// type.
Pointer node(const std::string &name, ConnectionType type, std::vector<std::string> tags = {}) {
    auto connection = QMSConnection::initWithName(name, type, QMSConnection::defaultConfigForType(type));
    if (!tags.empty()) {
        foundation::Array values;
        for (auto &t : tags) values.push_back(Value(t));
        connection->setConfigForKey("tags", Value(std::move(values)));
    }
    return connection;
}

// The type can be changed to build a host preset, whose children must not be offered to scripts.
Pointer folder(const std::string &name, std::vector<Pointer> children, ConnectionType type = ConnectionTypeContainer) {
    auto f = QMSConnection::initWithName(name, type);
    f->setChildren(std::move(children));
    return f;
}

// The flag separates a command that has not replied yet from one that replied with an empty line.
struct Reply {
    bool answered = false;
    std::string line;
};

class QMSAppleScriptCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto definition = sys::ScriptingDefinition::loadDefault();
        // A failed load ends the setup here, before the result is dereferenced.
        ASSERT_TRUE(definition) << definition.error().localizedDescription();
        definition_ = *definition;
        application_->controller = controller_;
        // Office exists as a SOCKS proxy and a local forward; a host preset and a folder carry the
        // names of connections that do not exist; one connection sits in a user folder.
        controller_->root = folder("root", {
            folder("SOCKS", {node("Office", ConnectionTypeSOCKSProxy, {"Work"}), node("Zulu", ConnectionTypeSOCKSProxy)}),
            folder("Local", {node("Office", ConnectionTypeLocalForward, {"work", "Db"}), node("alpha", ConnectionTypeLocalForward, {"Work"}),
                             folder("Nested", {node("Deep", ConnectionTypeRemoteForward, {"deep"})})}),
            folder("Managed", {node("Corp", ConnectionTypeManagedSOCKSProxy, {"Work", "Managed"})}),
            folder("Hosts", {folder("Preset", {node("Hidden", ConnectionTypeLocalForward)}, ConnectionTypeHost)}),
            folder("Shell", {node("Box", ConnectionTypeSSH, {"Work"})}),
        });
    }

    // Runs command (by its scripting name) as the endpoint would and returns its reply line.
    Reply run(const std::string &name, Value parameter = Value()) {
        // Shared with the callback because a suspended command can answer after this function has
        // returned. The caller gets a copy, though, and will not see such a late answer.
        auto reply = std::make_shared<Reply>();
        const auto *description = definition_.find(name);
        // This expectation does not stop the function, so the null case also needs the return
        // below.
        EXPECT_NE(description, nullptr) << name;
        if (!description) return *reply;
        auto command = std::make_shared<sys::ScriptCommand>(*description, std::move(parameter), [reply](const std::string &line) {
            reply->answered = true;
            reply->line = line;
        });
        // The handler's return value is passed straight on to finish the command. For a suspended
        // one no line arrives at this point.
        command->finishPerforming(QMSScriptCommandHandler(application_)(command));
        return *reply;
    }
    static std::string result(const std::string &text) { return sys::encodeScriptResult(text); }
    static std::string list(std::vector<std::string> items) { return sys::encodeScriptResult(std::move(items)); }
    static std::string error(int n, const std::string &text) { return sys::encodeScriptError(n, text); }

    sys::ScriptingDefinition definition_;
    std::shared_ptr<FakeScriptingController> controller_ = std::make_shared<FakeScriptingController>();
    std::shared_ptr<FakeApplication> application_ = std::make_shared<FakeApplication>();
};

// Nested folders are flattened and names sorted without regard to case, so alpha comes before Box.
// Equal names are ordered by their type text, which puts the local Office before the SOCKS one.
// Hidden is absent because it sits under a host preset.
TEST_F(QMSAppleScriptCommandTest, ListsConnectionsAndGroupsInScriptableOrder) {
    EXPECT_EQ(run("list").line, list({"alpha (Local Forward)", "Box (SSH Connection)", "Corp (Managed SOCKS Proxy)",
                                      "Deep (Remote Forward)", "Office (Local Forward)", "Office (SOCKS Proxy)",
                                      "Zulu (SOCKS Proxy)"}));
    // Managed and shell connections give no groups; "Work" and "work" are one group, in the form
    // met first in scriptable order (alpha's).
    EXPECT_EQ(run("groups").line, list({"Db", "deep", "Work"}));
}

// Names are trimmed and compared without regard to case, and a display name with its type picks
// one of several namesakes. Folders and presets count as unknown names. Missing, blank, numeric
// and array parameters are all refused with 1700 before any lookup.
TEST_F(QMSAppleScriptCommandTest, FindsConnectionsByNameOrDisplayName) {
    struct Case {
        const char *command;
        Value parameter;
        std::string reply;
    } cases[] = {
        {"status", Value("  zulu \n"), result("disconnected")},
        {"connect", Value("Office (SOCKS Proxy)"), result("Connection request accepted: Office (SOCKS Proxy)")},
        {"connect", Value("office"), error(1702, "\u2018office\u2019 is ambiguous. Use one of: Office (Local Forward), Office (SOCKS Proxy).")},
        {"disconnect", Value("Deep"), result("Disconnect requested: Deep (Remote Forward)")},
        {"connect", Value("Corp"), result("Connection request accepted: Corp (Managed SOCKS Proxy)")},
        {"status", Value("Hidden"), error(1701, "No connection named \u2018Hidden\u2019 exists.")},
        {"status", Value("Preset"), error(1701, "No connection named \u2018Preset\u2019 exists.")},
        {"status", Value("Nested"), error(1701, "No connection named \u2018Nested\u2019 exists.")},
        {"status", Value(" \t\n"), error(1700, "This command requires a non-empty connection name or group tag.")},
        {"connect", Value(), error(1700, "This command requires a non-empty connection name or group tag.")},
        {"disconnect", Value(42), error(1700, "This command requires a non-empty connection name or group tag.")},
        {"connect-group", Value(foundation::Array{Value("Work")}), error(1700, "This command requires a non-empty connection name or group tag.")},
    };
    for (const auto &c : cases) {
        auto reply = run(c.command, c.parameter);
        EXPECT_TRUE(reply.answered);
        EXPECT_EQ(reply.line, c.reply) << c.command << " " << c.parameter.stringValue();
    }
    // The ambiguous request started nothing. Corp appears because a managed connection can be
    // started by name, although groups leave it out.
    EXPECT_EQ(controller_->started, (std::vector<std::string>{"Office", "Corp"}));
    EXPECT_EQ(controller_->stopped, std::vector<std::string>{"Deep"});
}

TEST_F(QMSAppleScriptCommandTest, StatusWordsComeFromTheLowSixteenBits) {
    // Zulu sorts last among the scriptable connections, and the assertion guards that assumption.
    auto zulu = QMSAppleScriptCommand::scriptableConnections(controller_->root).back();
    ASSERT_EQ(zulu->name(), "Zulu");
    // Higher bits are masked off: 4 with bits set above the sixteenth still reads as connected,
    // while 1 << 16 leaves 0 and is unknown. The value 3 combines two statuses and matches
    // neither, so it is unknown as well.
    const std::pair<ConnectionStatus, const char *> cases[] = {
        {1, "disconnected"}, {2, "connecting"}, {4, "connected"}, {8, "error"}, {16, "authentication failed"},
        {32, "unknown host key"}, {64, "host key changed"}, {128, "invalid"}, {4 | (1 << 16) | (4 << 16), "connected"},
        {3, "unknown"}, {1 << 16, "unknown"},
    };
    for (const auto &[status, word] : cases) {
        zulu->setStatus(status);
        EXPECT_EQ(run("status", Value("Zulu")).line, result(word)) << status;
    }
}

TEST_F(QMSAppleScriptCommandTest, GroupCommandsAnswerForEveryMemberAndLeaveManagedConnectionsOut) {
    controller_->failures["alpha"] = "";  // the first member fails without a reason
    EXPECT_EQ(run("connect-group", Value(" WORK ")).line,
              list({"Skipped: alpha (Local Forward) (unknown error)", "Started: Office (Local Forward)",
                    "Started: Office (SOCKS Proxy)"}))
        << "a failure does not keep the later members from starting";
    // Two equal names, one for each Office; alpha failed before it could be logged.
    EXPECT_EQ(controller_->started, (std::vector<std::string>{"Office", "Office"}));
    controller_->failures.clear();

    // A reason from the controller is passed on word for word. With an empty one the reply falls
    // back to a general sentence, under the same error number.
    controller_->failures["Office"] = "The jump host is not configured.";
    EXPECT_EQ(run("connect", Value("Office (Local Forward)")).line, error(1700, "The jump host is not configured."));
    controller_->failures["Office"] = "";
    EXPECT_EQ(run("connect", Value("Office (Local Forward)")).line, error(1700, "The connection could not be started."));

    // Members already running are skipped with the reason; only running ones are stopped.
    auto member = [&](const std::string &name, ConnectionType type) {
        std::vector<Pointer> all;
        QMSCollectScriptableConnections(controller_->root, all);
        for (const auto &c : all)
            if (c->name() == name && c->type() == type) return c;
        return Pointer();
    };
    member("alpha", ConnectionTypeLocalForward)->setStatus(ConnectionStatusConnected);
    member("Office", ConnectionTypeSOCKSProxy)->setStatus(ConnectionStatusConnecting);
    // Clears the earlier starts and failures, so the next check sees only what this group command
    // did.
    controller_->started.clear();
    controller_->failures.clear();
    EXPECT_EQ(run("connect-group", Value("work")).line,
              list({"Skipped: alpha (Local Forward) (already connected)", "Started: Office (Local Forward)",
                    "Skipped: Office (SOCKS Proxy) (already connecting)"}));
    EXPECT_EQ(controller_->started, std::vector<std::string>{"Office"});

    // The local Office was started above but its status never changed, so it is reported as not
    // connected. It still reaches the controller, which makes three stop calls for two "Stopped"
    // lines.
    EXPECT_EQ(run("disconnect-group", Value("work")).line,
              list({"Stopped: alpha (Local Forward)", "Skipped: Office (Local Forward) (not connected)",
                    "Stopped: Office (SOCKS Proxy)"}));
    EXPECT_EQ(controller_->stopped.size(), 3u) << "a member not running still has its reconnect cancelled";
    // Only Corp carries this tag, and as a managed connection it forms no group, so the name is
    // unknown here.
    EXPECT_EQ(run("disconnect-group", Value("Managed")).line, error(1701, "No tagged connection group named \u2018Managed\u2019 exists."));
    EXPECT_EQ(run("connect-group", Value("nobody")).line, error(1701, "No tagged connection group named \u2018nobody\u2019 exists."));
}

TEST_F(QMSAppleScriptCommandTest, ApplicationCommandsActOnTheApplication) {
    foundation::ManualClockScope clock;
    EXPECT_EQ(run("show").line, result("Tallowgate is visible."));
    EXPECT_EQ(run("hide").line, result("Tallowgate is hidden."));
    EXPECT_EQ(run("start-silently").line, result("Tallowgate is running without showing its window."));
    // The silent start makes two calls, preparing first and then hiding, which is why three
    // commands leave four entries.
    EXPECT_EQ(application_->calls, (std::vector<std::string>{"show", "hide", "silent", "hide"}));

    // The reply is given at once and termination follows about 0.2 s later, so the script gets its
    // answer while the app is still running.
    EXPECT_EQ(run("quit").line, result("Exit requested."));
    clock->advance(0.19);
    // The condition is never true, so this simply runs the loop for the given time and lets due
    // timers fire. At 0.19 s none may have; the next step reaches 0.21 s.
    foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
    EXPECT_EQ(application_->calls.size(), 4u);
    clock->advance(0.02);
    EXPECT_TRUE(foundation::RunLoop::main().runUntil([&] { return application_->calls.size() == 5; }));
    EXPECT_EQ(application_->calls.back(), "terminate");
}

TEST_F(QMSAppleScriptCommandTest, CommandsDuringLaunchWaitForTheControllerAtMostTenSeconds) {
    foundation::ManualClockScope clock;
    // With no controller, connection commands cannot be carried out yet and have to wait for one.
    application_->controller = nullptr;
    auto silent = run("start-silently");
    auto status = run("status", Value("Zulu"));
    EXPECT_FALSE(silent.answered);
    // The silent start is prepared at once, the window stays hidden until the body runs.
    EXPECT_EQ(application_->calls, std::vector<std::string>{"silent"});

    // Run again with replies kept, so the later answers can be seen.
    auto reply = std::make_shared<Reply>();
    auto command = std::make_shared<sys::ScriptCommand>(*definition_.find("list"), Value(), [reply](const std::string &line) {
        reply->answered = true;
        reply->line = line;
    });
    command->finishPerforming(QMSScriptCommandHandler(application_)(command));
    // A suspended command has returned from the handler without a result and is answered later by
    // the waiting code.
    EXPECT_TRUE(command->isSuspended());
    // Ten steps of 0.05 s give half a second of waiting, during which the command must neither
    // answer nor give up.
    for (int i = 0; i < 10; ++i) {
        clock->advance(0.05);
        foundation::RunLoop::main().runUntil([] { return false; }, 0.01);
    }
    EXPECT_FALSE(reply->answered);
    // The controller appears in the middle of the wait. One more step is enough for it to be found
    // and for the full list to be sent.
    application_->controller = controller_;
    clock->advance(0.05);
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return reply->answered; }));
    EXPECT_EQ(reply->line, sys::encodeScriptResult(std::vector<std::string>{
                               "alpha (Local Forward)", "Box (SSH Connection)", "Corp (Managed SOCKS Proxy)", "Deep (Remote Forward)",
                               "Office (Local Forward)", "Office (SOCKS Proxy)", "Zulu (SOCKS Proxy)"}));

    // Without a controller for 10 s: error 1703.
    application_->controller = nullptr;
    auto late = std::make_shared<Reply>();
    auto waiting = std::make_shared<sys::ScriptCommand>(*definition_.find("status"), Value("Zulu"), [late](const std::string &line) {
        late->answered = true;
        late->line = line;
    });
    waiting->finishPerforming(QMSScriptCommandHandler(application_)(waiting));
    // 199 steps of 0.05 s make 9.95 s, just short of the limit, so no answer may have come. The
    // next loop adds up to 0.25 s, crosses 10 s and stops as soon as the error arrives.
    for (int i = 0; i < 199 && !late->answered; ++i) {
        clock->advance(0.05);
        foundation::RunLoop::main().runUntil([] { return false; }, 0.002);
    }
    EXPECT_FALSE(late->answered);
    for (int i = 0; i < 5 && !late->answered; ++i) {
        clock->advance(0.05);
        foundation::RunLoop::main().runUntil([&] { return late->answered; }, 0.5);
    }
    EXPECT_EQ(late->line, error(1703, "Tallowgate did not finish starting in time."));
}

}  // namespace

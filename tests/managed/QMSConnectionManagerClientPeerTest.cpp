/*
 * Drives the client over a real Socket.IO connection to the fixture server and checks both ends:
 * the client's state, error code and observers on one side, the events and the store the server
 * recorded on the other. The usual order is to script the server's answers, make the client,
 * connect, register and then run, which asks for pending updates with "stat" and pushes dirty
 * connections with "set". Replies arrive while the main run loop runs, so a test must pump it to
 * make progress. Where nothing may happen, the loop runs for a short fixed time under a condition
 * that never holds. The server's events pile up over a whole test, so tests with several clients
 * compare against counts taken earlier.
 */
#include <gtest/gtest.h>

#include "ManagementServerTestSupport.h"
#include "model/QMSLog.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/PropertyList.h"
#include "platform/system/ComputerName.h"

using namespace managedtest;
using foundation::Dictionary;
using foundation::Value;

namespace {

class QMSConnectionManagerClientPeerTest : public ManagementServerTest {};

// Three commands are queued before the client connects and a fourth from inside the first
// completion. Completions and the server's own record must both read 1, 2, 3, 4, so a command
// queued during a completion may not overtake those already waiting.
TEST_F(QMSConnectionManagerClientPeerTest, CommandsWaitForTheConnectionAndGoOutOneAtATimeInOrder) {
    client = makeClient();
    std::vector<int> completed;
    // n and then are captured by value because the completion runs long after echo has returned;
    // completed outlives both. A missing reply counts as -1, which matches no n used here.
    auto echo = [&](int n, QMSConnectionManagerRequest::Callback then = nullptr) {
        client->sendCommand("echo", Dictionary{{"n", n}}, [&completed, n, then](bool success, const Dictionary *reply) {
            EXPECT_TRUE(success);
            EXPECT_EQ(reply ? reply->integer("n") : -1, n);
            completed.push_back(n);
            if (then) then(success, reply);
        });
    };
    // The first completion queues 4: it goes behind 2 and 3, which were already waiting.
    echo(1, [&](bool, const Dictionary *) { echo(4); });
    echo(2);
    echo(3);
    // There is no connection yet, so even the first command is still counted as queued.
    EXPECT_EQ(client->queuedRequestCount(), 3u);
    startAndWait(*client);
    ASSERT_TRUE(waitUntil([&] { return completed.size() == 4; }));
    EXPECT_EQ(completed, (std::vector<int>{1, 2, 3, 4}));
    // Completion order alone would not show the order of sending, so the order of arrival at the
    // server is checked as well.
    std::vector<std::int64_t> sent;
    for (const auto &event : server.events("echo")) sent.push_back(event["data"].asDictionary()->integer("n"));
    EXPECT_EQ(sent, (std::vector<std::int64_t>{1, 2, 3, 4}));
}

// A first registration takes two commands: "register" with the credentials, then "clients", which
// fetches the record kept for this instance. Observers hear a single true for the whole exchange.
TEST_F(QMSConnectionManagerClientPeerTest, RegistrationKeepsTheTokenAndTheClientRecord) {
    client = makeClient();
    std::vector<bool> registeredSeen;
    auto token = client->observeRegistered([&](bool registered) { registeredSeen.push_back(registered); });
    startAndWait(*client);
    registerAndWait(*client);
    EXPECT_TRUE(client->isRegistered());
    EXPECT_FALSE(client->error());
    EXPECT_EQ(registeredSeen, (std::vector<bool>{true}));
    EXPECT_EQ(commands(), (std::vector<std::string>{"register", "clients"}));
    const Dictionary sent = *server.events("register")[0]["data"].asDictionary();
    // The whole dictionary is compared, so an additional or missing member in the registration
    // fails the test too.
    EXPECT_EQ(sent, (Dictionary{{"username", kUser}, {"password", kPassword}, {"uuid", kInstanceUUID},
                                {"client-name", "Test Mac"}, {"new-client", 1}}));
    ASSERT_TRUE(client->clientRecord());
    EXPECT_EQ(client->clientRecord()->string("uuid"), kInstanceUUID);
    // The delete key matters later: without one in the record, the client cannot deregister itself
    // for a rebuild.
    EXPECT_FALSE(client->clientRecord()->string("delete-key").empty());
}

// An empty managedInstanceName replaces the "Test Mac" of the fixture, which makes the client fall
// back to the computer name. Of the two names set here, the first one, "Desk Mac", has to arrive,
// not "desk".
TEST_F(QMSConnectionManagerClientPeerTest, WithoutAClientNameTheComputerNameIsSent) {
    sys::ComputerName::setForTesting(std::string("Desk Mac"), std::string("desk"));
    config->setConfigForKey("managedInstanceName", "");
    client = makeClient();
    startAndWait(*client);
    registerAndWait(*client);
    // The override is process-wide, so it is taken back before the assertions below can leave the
    // test. A failed ASSERT inside the two helpers above returns only from the helper, so this
    // line is still reached.
    sys::ComputerName::setForTesting(std::nullopt, std::nullopt);
    ASSERT_EQ(server.events("register").size(), 1u);
    EXPECT_EQ(server.events("register")[0]["data"].asDictionary()->string("client-name"), "Desk Mac");
    EXPECT_TRUE(client->isRegistered());
}

// A refusal ends the exchange after "register": no "clients" follows, and the message is the
// server's own text. A second refusal must be announced again although the error state has not
// changed in between.
TEST_F(QMSConnectionManagerClientPeerTest, ARefusedRegistrationIsCodeOneWithTheServersTextAndNothingMore) {
    client = makeClient();
    int errorsSeen = 0;
    auto token = client->observeError([&](bool) { ++errorsSeen; });
    startAndWait(*client);
    registerAndWait(*client, credentials(kUser, "wrong"));
    EXPECT_FALSE(client->isRegistered());
    EXPECT_EQ(client->errorCode(), QMSConnectionManagerClient::kRegistrationRefused);
    EXPECT_EQ(client->errorMessage(), "Invalid user name or password.");
    // Observers see every failure, also when error is already YES.
    client->registerClient(credentials(kUser, "wrong again"));
    // error() is still true from the first refusal, so waiting for it, as registerAndWait does,
    // would return at once. Only the count of notifications shows that the second answer has come.
    ASSERT_TRUE(waitUntil([&] { return errorsSeen == 2; }));
    // Leaves time for an unwanted "clients" command to reach the server before the list is
    // compared.
    foundation::RunLoop::main().runUntil([] { return false; }, 0.3);
    EXPECT_EQ(commands(), (std::vector<std::string>{"register", "register"}));
}

// When the server already knows the instance, the client removes the old record and starts over:
// "register" and "clients" find the record, "deregister" removes it, then the same two commands
// run again for the new one.
TEST_F(QMSConnectionManagerClientPeerTest, AClientTheServerKnowsIsRebuiltAndRegisteredAgain) {
    // The first launch registers this instance; the token is not kept across launches.
    client = makeClient();
    startAndWait(*client);
    registerAndWait(*client);
    ASSERT_TRUE(client->isRegistered());
    client.reset();

    // The next launch: the server answers "new-client" false for the same instance UUID.
    server.setControl({});
    // commands() takes an index into the full event list, in which connects and disconnects count
    // too, so the mark is the size of that list and not the number of commands so far.
    const size_t before = server.events().size();
    client = makeClient();
    std::vector<bool> registeredSeen;
    auto token = client->observeRegistered([&](bool registered) { registeredSeen.push_back(registered); });
    startAndWait(*client);
    client->registerClient(credentials());
    ASSERT_TRUE(waitUntil([&] { return client->isRegistered() || client->error(); }));
    EXPECT_TRUE(client->isRegistered());
    EXPECT_FALSE(client->error());
    EXPECT_EQ(commands(before), (std::vector<std::string>{"register", "clients", "deregister", "register", "clients"}));
    // The rebuild announces false, and true comes only after the second "clients". A true after
    // the first pass would tell observers of a registration that is about to be removed.
    EXPECT_EQ(registeredSeen, (std::vector<bool>{false, true}));
    // The server holds the one new record, with a working token.
    EXPECT_EQ(server.store().dictionary("clients")->size(), 1u);
}

// Here the server calls the client known even after the rebuild. The client may rebuild once only:
// the five commands of one rebuild are sent, then it gives up with an error instead of looping.
TEST_F(QMSConnectionManagerClientPeerTest, AServerThatCallsTheClientOldAgainStopsWithCodeThree) {
    server.setControl({{"alwaysOld", true}});
    client = makeClient();
    startAndWait(*client);
    client->registerClient(credentials());
    ASSERT_TRUE(waitUntil([&] { return client->error(); }));
    // A second rebuild would start within this time and show up as further commands.
    foundation::RunLoop::main().runUntil([] { return false; }, 0.5);
    EXPECT_FALSE(client->isRegistered());
    EXPECT_EQ(client->errorCode(), QMSConnectionManagerClient::kCommandFailed);
    EXPECT_EQ(commands(), (std::vector<std::string>{"register", "clients", "deregister", "register", "clients"}));
}

// The scripted "clients" reply holds a record with a uuid but no delete key, while "alwaysOld"
// demands a rebuild. The client must stop before "deregister", so the server sees two commands
// only.
TEST_F(QMSConnectionManagerClientPeerTest, ARebuildWithoutADeleteKeyStopsWithCodeThreeAndSendsNothing) {
    server.setControl({{"alwaysOld", true},
                       {"replies", Dictionary{{"clients", Dictionary{{"error", Value()},
                                                                     {"data", foundation::Array{Value(Dictionary{{"uuid", kInstanceUUID}})}}}}}}});
    client = makeClient();
    startAndWait(*client);
    client->registerClient(credentials());
    ASSERT_TRUE(waitUntil([&] { return client->error(); }));
    foundation::RunLoop::main().runUntil([] { return false; }, 0.3);
    EXPECT_EQ(client->errorCode(), QMSConnectionManagerClient::kCommandFailed);
    EXPECT_FALSE(client->isRegistered());
    EXPECT_EQ(commands(), (std::vector<std::string>{"register", "clients"}));
}

// Covers the three combinations that matter: dirty without a pending update is pushed, dirty with
// one is held back and stays dirty, and a clean connection is not pushed even when an update is
// pending for it.
TEST_F(QMSConnectionManagerClientPeerTest, StatPushesDirtyConnectionsWithoutUpdatesAndWithoutTheirPasswords) {
    auto pushed = addManaged("Pushed", "AAAAAAAA-0000-4000-8000-000000000001", true,
                             {{"sshPassword", "p1"}, {"httpProxyPassword", "p2"}, {"vncPassword", "p3"},
                              {"administratorPassword", "p4"}, {"remoteHost", "example.test"}});
    auto conflicting = addManaged("Conflict", "AAAAAAAA-0000-4000-8000-000000000002", true);
    auto clean = addManaged("Clean", "AAAAAAAA-0000-4000-8000-000000000003", false);
    // The pending updates name the second and the third connection, which leaves the one ending in
    // 1 as the only candidate for a push.
    server.setControl({{"pendingUpdates", foundation::Array{Value(Dictionary{{"key", "AAAAAAAA-0000-4000-8000-000000000002"}}),
                                                            Value(Dictionary{{"key", "AAAAAAAA-0000-4000-8000-000000000003"}})}}});
    client = makeClient();
    startAndWait(*client);
    registerAndWait(*client);
    client->run();
    EXPECT_TRUE(client->isRunning());
    ASSERT_TRUE(waitUntil([&] { return !pushed->configForKey("dirty").boolValue(); }));
    EXPECT_FALSE(client->isRunning());
    EXPECT_FALSE(client->error());
    EXPECT_TRUE(conflicting->configForKey("dirty").boolValue());
    const Dictionary values = *server.store().dictionary("values");
    // Comparing the complete key list also proves that neither the conflicting nor the clean
    // connection was stored.
    ASSERT_EQ(values.keys(), (std::vector<std::string>{"AAAAAAAA-0000-4000-8000-000000000001"}));
    const Dictionary stored = *values.dictionary("AAAAAAAA-0000-4000-8000-000000000001");
    EXPECT_EQ(stored.string("remoteHost"), "example.test");
    // remoteHost arriving shows that the settings were sent at all; only then does the absence of
    // the four passwords mean something.
    for (const char *secret : {"sshPassword", "httpProxyPassword", "vncPassword", "administratorPassword"})
        EXPECT_FALSE(stored.contains(secret)) << secret;
    EXPECT_EQ(commands(), (std::vector<std::string>{"register", "clients", "stat", "set"}));
}

// Each case scripts one "stat" reply. An error member that is present and null means success, text
// in it is the failure message, and a reply without the member fails with a fixed message. A
// missing pending queue counts as no updates and allows the push. One that is present but
// malformed, down to a key that is a number, blocks the push without raising an error, since
// conflicts could not be ruled out.
TEST_F(QMSConnectionManagerClientPeerTest, StatRepliesDecideSuccessByTheirErrorMemberAndPushOnlyWhatIsReadable) {
    // failed and pushed are separate because the unreadable queues are neither: no error is set
    // and nothing is sent. message is compared only when failed is true.
    struct Case {
        Value reply;
        bool failed;
        std::string message;
        bool pushed;
    } cases[] = {
        {Value(Dictionary{{"error", Value()}}), false, "", true},
        {Value(Dictionary{{"error", Value()}, {"pending_queue", Dictionary{{"updates", foundation::Array{}}}}}), false, "", true},
        {Value(Dictionary{{"error", "store offline"}}), true, "store offline", false},
        {Value(Dictionary{{"args", foundation::Array{Value(1), Value(2)}}}), true, "stat on remote store failed", false},
        // A pending queue that cannot be read pushes nothing and is no error.
        {Value(Dictionary{{"error", Value()}, {"pending_queue", "garbage"}}), false, "", false},
        {Value(Dictionary{{"error", Value()}, {"pending_queue", Dictionary{{"updates", Dictionary{{"key", "K"}}}}}}), false, "", false},
        {Value(Dictionary{{"error", Value()}, {"pending_queue", Dictionary{{"updates", foundation::Array{Value(7)}}}}}), false, "", false},
        {Value(Dictionary{{"error", Value()}, {"pending_queue", Dictionary{{"updates", foundation::Array{Value(Dictionary{{"key", 1}})}}}}}),
         false, "", false},
    };
    auto dirty = addManaged("Dirty", "AAAAAAAA-0000-4000-8000-000000000001", true);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply.description());
        // A case that pushed has cleared the flag, so it is set again for each round; otherwise
        // the next case would have nothing to push.
        dirty->setConfigForKey("dirty", true);
        server.setControl({{"replies", Dictionary{{"stat", c.reply}}}});
        // The server keeps the events of earlier rounds, so each round is measured by its
        // increase: one more "stat", and one more "set" only if pushed.
        const size_t stats = server.events("stat").size(), sets = server.events("set").size();
        client = makeClient();  // a fresh error state; the server rebuilds the known client
        startAndWait(*client);
        registerAndWait(*client);
        ASSERT_TRUE(client->isRegistered());
        client->run();
        // Waits for the end of the run rather than for an error, because six of the eight cases
        // end without one.
        ASSERT_TRUE(waitUntil([&] { return !client->isRunning(); }));
        EXPECT_EQ(server.events("stat").size(), stats + 1);
        EXPECT_EQ(client->error(), c.failed);
        if (c.failed) {
            EXPECT_EQ(client->errorCode(), QMSConnectionManagerClient::kStatFailed);
            EXPECT_EQ(client->errorMessage(), c.message);
        }
        // A push is complete once its flag is cleared. Without a push there is no event to wait
        // for, so the loop just runs long enough for a wrong "set" to arrive.
        if (c.pushed) ASSERT_TRUE(waitUntil([&] { return !dirty->configForKey("dirty").boolValue(); }));
        else foundation::RunLoop::main().runUntil([] { return false; }, 0.2);
        EXPECT_EQ(server.events("set").size(), sets + (c.pushed ? 1 : 0));
        EXPECT_EQ(dirty->configForKey("dirty").boolValue(), !c.pushed);
    }
}

// Two failures share one code but leave different states: a failed "clients" leaves the client
// unregistered and without a record, while a failed "set" leaves the registration in place and the
// connection dirty.
TEST_F(QMSConnectionManagerClientPeerTest, AFailedClientsOrSetReplyIsCodeThree) {
    // "clients" answered with an error: the registration stops short of registered.
    server.setControl({{"replies", Dictionary{{"clients", Dictionary{{"error", "no such client"}}}}}});
    client = makeClient();
    startAndWait(*client);
    client->registerClient(credentials());
    ASSERT_TRUE(waitUntil([&] { return client->error(); }));
    EXPECT_EQ(client->errorCode(), QMSConnectionManagerClient::kCommandFailed);
    EXPECT_FALSE(client->isRegistered());
    EXPECT_FALSE(client->clientRecord());
    EXPECT_EQ(commands(), (std::vector<std::string>{"register", "clients"}));

    // "set" answered with an error: the connection stays dirty for the next run.
    auto dirty = addManaged("Dirty", "AAAAAAAA-0000-4000-8000-000000000001", true);
    // This script no longer contains the failing "clients" reply, so the new client gets through
    // its registration and fails only at "set".
    server.setControl({{"replies", Dictionary{{"set", Dictionary{{"error", "read-only store"}}}}}});
    client = makeClient();
    startAndWait(*client);
    registerAndWait(*client);
    ASSERT_TRUE(client->isRegistered());
    client->run();
    ASSERT_TRUE(waitUntil([&] { return client->error(); }));
    EXPECT_EQ(client->errorCode(), QMSConnectionManagerClient::kCommandFailed);
    // The failed "set" is not repeated within the same run.
    EXPECT_EQ(server.events("set").size(), 1u);
    EXPECT_TRUE(dirty->configForKey("dirty").boolValue());
}

// The client is connected but has never registered, so it has no token. set, clientInfo,
// deregister and run must all be turned down locally, and the server must not see any of them.
TEST_F(QMSConnectionManagerClientPeerTest, CommandsThatNeedATokenFailWithCodeThreeAndSendNothing) {
    client = makeClient();
    startAndWait(*client);
    std::vector<bool> results;
    auto record = [&](bool success, const Dictionary *) { results.push_back(success); };
    client->set("K", Value(1), record);
    client->clientInfo(record);
    client->deregister(record);
    client->run();
    // The run loop has not run since the calls, so the three callbacks must have been made from
    // within them. Code that relies on a later callback would break here.
    EXPECT_EQ(results, (std::vector<bool>{false, false, false}));
    EXPECT_EQ(client->errorCode(), QMSConnectionManagerClient::kCommandFailed);
    EXPECT_FALSE(client->isRunning());
    client->setRegistered(true);
    EXPECT_TRUE(client->isRegistered());  // connected: allowed, though nothing was sent
    foundation::RunLoop::main().runUntil([] { return false; }, 0.3);
    EXPECT_TRUE(commands().empty());
}

// Without a connection the request to become registered is refused, yet observers are still told,
// and the value they get is false.
TEST_F(QMSConnectionManagerClientPeerTest, RegisteredNeedsAConnection) {
    client = makeClient();
    std::vector<bool> seen;
    auto token = client->observeRegistered([&](bool registered) { seen.push_back(registered); });
    client->setRegistered(true);
    EXPECT_FALSE(client->isRegistered());
    EXPECT_EQ(seen, (std::vector<bool>{false}));
}

// The manual clock makes the ten-second retry exact: at 9 seconds the client still waits, at 10 it
// tries and fails against the stopped server, and 10 seconds later it reaches the restarted one.
// After stop() the same kind of disconnection must not set a retry.
TEST_F(QMSConnectionManagerClientPeerTest, ALostServerIsRetriedEveryTenSecondsUntilStopped) {
    foundation::ManualClockScope clock;
    client = makeClient();
    client->setReconnectOnDisconnect(true);
    std::vector<bool> connectedSeen;
    auto token = client->observeConnected([&](bool connected) { connectedSeen.push_back(connected); });
    startAndWait(*client);
    const std::uint16_t port = server.port();

    server.stop();
    ASSERT_TRUE(waitUntil([&] { return !client->isConnected(); }));
    EXPECT_TRUE(client->isWaitingToRetry());
    // The server is still down at the first retry: the attempt fails and the next one waits.
    clock->advance(9);
    // Moving the clock is not enough; the loop has to run so that a timer set too early would fire
    // and be noticed.
    foundation::RunLoop::main().runUntil([] { return false; }, 0.2);
    EXPECT_TRUE(client->isWaitingToRetry());
    clock->advance(1);
    // Two waits are needed. The client is still waiting when the clock moves, so asking only for
    // isWaitingToRetry() would succeed before the attempt had begun.
    ASSERT_TRUE(waitUntil([&] { return !client->isWaitingToRetry(); }));
    ASSERT_TRUE(waitUntil([&] { return client->isWaitingToRetry(); }));
    EXPECT_FALSE(client->isConnected());

    // The same port is used again because the client's settings still hold the old address.
    ASSERT_TRUE(server.start(port));
    clock->advance(10);
    ASSERT_TRUE(waitUntil([&] { return client->isConnected(); })) << server.output();
    // In order: the first connection, the loss of the server, the failed retry and the successful
    // one. The failed retry is announced although the client was already disconnected.
    EXPECT_EQ(connectedSeen, (std::vector<bool>{true, false, false, true}));

    // Stopped: the disconnection is not retried.
    client->stop();
    ASSERT_TRUE(waitUntil([&] { return !client->isConnected(); }));
    foundation::RunLoop::main().runUntil([] { return false; }, 0.2);
    EXPECT_FALSE(client->isWaitingToRetry());
    const size_t connects = server.events("connect").size();
    // Three retry periods pass, so a leftover timer would certainly have come due.
    clock->advance(30);
    foundation::RunLoop::main().runUntil([] { return false; }, 0.5);
    EXPECT_EQ(server.events("connect").size(), connects);
    EXPECT_FALSE(client->isConnected());
}

// The server is stopped first, so the attempt has no listener to reach. The log entry must name
// the host and port taken from the settings.
TEST_F(QMSConnectionManagerClientPeerTest, AFailedConnectionIsLoggedWithTheServerItWasFor) {
    const std::uint16_t port = server.port();
    server.stop();
    config->setConfigForKey("defaultManagedConnectionServer", "http://localhost:" + std::to_string(port));
    client = makeClient();
    const std::string expected = "(management server localhost, port " + std::to_string(port) + ")";
    auto logged = [&] {
        // Only the beginning and the end of the message are matched; the error text between them
        // is left open.
        for (const auto &entry : QMSRecentLogEntries()) {
            const std::string message = entry.string("message");
            if (message.starts_with("Socket Error: ") && message.ends_with(expected)) return true;
        }
        return false;
    };
    client->start();
    EXPECT_TRUE(waitUntil(logged));
    client->stop();
}

// Differs from stopping while connected: here the retry timer already exists, and stop() must drop
// it at once, before the loop runs again.
TEST_F(QMSConnectionManagerClientPeerTest, StoppingWhileWaitingToRetryCancelsTheRetry) {
    foundation::ManualClockScope clock;
    client = makeClient();
    client->setReconnectOnDisconnect(true);
    startAndWait(*client);
    server.stop();
    ASSERT_TRUE(waitUntil([&] { return client->isWaitingToRetry(); }));
    client->stop();
    EXPECT_FALSE(client->isWaitingToRetry());
    // With the server back at its old address, a retry that survived would succeed, so the final
    // check cannot pass merely because nobody was listening.
    ASSERT_TRUE(server.start(server.port()));
    clock->advance(30);
    foundation::RunLoop::main().runUntil([] { return false; }, 0.5);
    EXPECT_FALSE(client->isConnected());
}

// The server drops the connection when "stat" arrives. The command in flight fails with its own
// error code and ends the run, while the one queued behind it survives the disconnection and is
// sent after the reconnect.
TEST_F(QMSConnectionManagerClientPeerTest, ARequestLostToADisconnectFailsAndTheQueueMovesOnAfterReconnecting) {
    foundation::ManualClockScope clock;
    client = makeClient();
    client->setReconnectOnDisconnect(true);
    startAndWait(*client);
    registerAndWait(*client);
    server.setControl({{"dropOn", "stat"}});
    client->run();
    std::vector<int> echoed;
    client->sendCommand("echo", Dictionary{{"n", 1}}, [&](bool success, const Dictionary *) { echoed.push_back(success); });
    ASSERT_TRUE(waitUntil([&] { return client->error(); }));
    // The lost "stat" failed; the queued echo waits for the next connection.
    EXPECT_EQ(client->errorCode(), QMSConnectionManagerClient::kStatFailed);
    EXPECT_FALSE(client->isRunning());
    EXPECT_TRUE(echoed.empty());
    EXPECT_EQ(client->queuedRequestCount(), 1u);
    server.setControl({});
    // The retry must be scheduled before the clock moves; ten seconds added earlier would not
    // count towards it.
    ASSERT_TRUE(waitUntil([&] { return client->isWaitingToRetry(); }));
    clock->advance(10);
    ASSERT_TRUE(waitUntil([&] { return echoed.size() == 1; }));
    EXPECT_EQ(echoed, (std::vector<int>{1}));
}

// The credentials were never judged, so the code has to differ from kRegistrationRefused, which
// stands for an answer from the server.
TEST_F(QMSConnectionManagerClientPeerTest, ARegistrationLostToADisconnectIsNotARefusal) {
    server.setControl({{"dropOn", "register"}});
    client = makeClient();
    startAndWait(*client);
    client->registerClient(credentials());
    ASSERT_TRUE(waitUntil([&] { return client->error(); }));
    EXPECT_EQ(client->errorCode(), QMSConnectionManagerClient::kCommandFailed);
    EXPECT_FALSE(client->isRegistered());
}

// Sends the password and the token through the client by several routes, as an event pushed by the
// server, in the registration and in the commands of a run, and then searches every recent log
// entry for both.
TEST_F(QMSConnectionManagerClientPeerTest, TheLogHoldsNeitherPasswordNorToken) {
    client = makeClient();
    startAndWait(*client);
    // The server pushes an event that carries the token and the password back.
    client->sendCommand("echo", Dictionary{{"emit", Dictionary{{"event", "status"}, {"data", Dictionary{{"password", kPassword}}}}}},
                        nullptr);
    registerAndWait(*client);
    ASSERT_TRUE(client->isRegistered());
    addManaged("Pushed", "AAAAAAAA-0000-4000-8000-000000000001", true);
    client->run();
    // Waiting for "set" makes sure that the commands needing the token have gone out before the
    // log is read.
    ASSERT_TRUE(waitUntil([&] { return server.events("set").size() == 1 && !client->isRunning(); }));
    const Dictionary tokens = *server.store().dictionary("tokens");
    ASSERT_EQ(tokens.size(), 1u);
    const std::string token = tokens.keys().front();
    // An empty log would pass the two searches as well. Finding the placeholder proves that
    // messages with removed values were really written.
    bool sawRedacted = false;
    for (const auto &entry : QMSRecentLogEntries()) {
        const std::string message = entry.string("message");
        EXPECT_EQ(message.find(kPassword), std::string::npos) << message;
        EXPECT_EQ(message.find(token), std::string::npos) << message;
        sawRedacted = sawRedacted || message.find("<redacted>") != std::string::npos;
    }
    EXPECT_TRUE(sawRedacted);
}

// A missing, malformed or non-text UUID is replaced by a new one as soon as the client gets its
// settings; no connection is needed. A valid one is kept even in lower case.
TEST_F(QMSConnectionManagerClientPeerTest, TheInstanceUUIDIsMadeOnceAndKept) {
    struct Case {
        Value stored;
        bool replaced;
    } cases[] = {{Value(), true}, {Value("not-a-uuid"), true}, {Value(42), true},
                 {Value("7d3c1a52-9e4b-4f0a-8c21-5b6d7e8f9a01"), false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored.description());
        // A null case stands for a settings file without the key, so the entry is removed instead
        // of being set to null.
        if (c.stored.isNull()) config->configDictionary().erase("instanceUUID");
        else config->setConfigForKey("instanceUUID", c.stored);
        auto made = makeClient();
        if (!c.replaced) {
            // The stored text is lower case, but the client reports the upper-case form of the
            // same UUID.
            EXPECT_EQ(made->instanceUUID(), kInstanceUUID);
            continue;
        }
        EXPECT_NE(made->instanceUUID(), c.stored.stringValue());
        EXPECT_EQ(config->configForKey("instanceUUID").stringValue(), made->instanceUUID());
        // Saved: the settings file holds it, and the next client reuses it.
        auto file = foundation::readPropertyListFile(QMSAppConfig::configFilePath());
        ASSERT_TRUE(file && file->asDictionary());
        EXPECT_EQ(file->asDictionary()->string("instanceUUID"), made->instanceUUID());
        EXPECT_EQ(makeClient()->instanceUUID(), made->instanceUUID());
    }
}

// With an empty address connect() reports the failure through its callback before it returns, as
// the check right after the call shows. No retry is scheduled, since waiting would not supply an
// address.
TEST_F(QMSConnectionManagerClientPeerTest, WithoutAServerAddressStartDoesNothing) {
    config->setConfigForKey("defaultManagedConnectionServer", "");
    client = makeClient();
    bool called = false;
    std::string error;
    client->connect([&](bool connected, const std::string &text) {
        called = true;
        EXPECT_FALSE(connected);
        error = text;
    });
    EXPECT_TRUE(called);
    EXPECT_EQ(error, "No ticket server not specified.");
    foundation::RunLoop::main().runUntil([] { return false; }, 0.3);
    EXPECT_FALSE(client->isWaitingToRetry());
    EXPECT_TRUE(server.events("connect").empty());
}

// Once the factory is installed, the general QMSConnectionManager entry point returns this client,
// holding the very tree it was given.
TEST_F(QMSConnectionManagerClientPeerTest, TheShellMakesTheInstalledClient) {
    QMSConnectionManagerClient::installFactory();
    auto made = QMSConnectionManager::initWithConnections(tree);
    // The factory is global, so it is removed before any assertion can end the test; made already
    // exists and is not affected.
    QMSConnectionManager::setFactory(nullptr);
    auto real = std::dynamic_pointer_cast<QMSConnectionManagerClient>(made);
    ASSERT_TRUE(real);
    EXPECT_EQ(real->connections(), tree);
    // With the factory gone, the same call no longer yields this class, which shows that the
    // factory alone decided it.
    EXPECT_FALSE(std::dynamic_pointer_cast<QMSConnectionManagerClient>(QMSConnectionManager::initWithConnections(tree)));
}

}  // namespace

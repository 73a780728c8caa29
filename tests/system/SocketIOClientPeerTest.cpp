/*
 * Runs the Socket.IO client against a real local server and checks what it reports for connecting,
 * emitting, losing the connection and TLS. The client's callbacks arrive while the test turns the
 * main run loop, so a test starts an action, waits on a condition, and then reads the results. The
 * recorder keeps delegate calls and acknowledgement results in one log, which is how the tests
 * prove their relative order. The server's behaviour is switched through its control object, and
 * the events it saw are read back from it.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/RunLoop.h"
#include "platform/system/SocketIOClient.h"
#include "support/SocketIOServerFixture.h"
#include "support/StunnelFixture.h"

using namespace sys;
using foundation::Dictionary;
using foundation::Value;

namespace {

// What the client reported, in order ("connect", "disconnect", "error", "event:NAME", "ack").
class Recorder : public SocketIOClientDelegate {
public:
    void didConnect(SocketIOClient &) override { log.push_back("connect"); }
    // A null error means that the connection ended on request. lastError is then left alone, so a
    // test can tell the two endings apart.
    void didDisconnect(SocketIOClient &, const foundation::Error *error) override {
        log.push_back("disconnect");
        if (error) lastError = *error;
    }
    void onError(SocketIOClient &, const foundation::Error &error) override {
        log.push_back("error");
        lastError = error;
    }
    void didReceiveMessage(SocketIOClient &, const SocketIOPacket &packet) override { received("message", packet); }
    void didReceiveEvent(SocketIOClient &, const SocketIOPacket &packet) override { received("event", packet); }
    // Sends are kept out of log, so the exact log comparisons hold only what came back to the
    // client.
    void didSendMessage(SocketIOClient &, const SocketIOPacket &packet) override { sent.push_back(packet.eventName()); }

    // The prefix shows which delegate method was called, the rest is the event's name: an "update"
    // event is logged as "event:update". Only the newest packet is kept.
    void received(const std::string &kind, const SocketIOPacket &packet) {
        log.push_back(kind + ":" + packet.eventName());
        lastPacket = packet;
    }
    bool has(const std::string &entry) const { return std::find(log.begin(), log.end(), entry) != log.end(); }

    std::vector<std::string> log;
    std::vector<std::string> sent;
    foundation::Error lastError;
    SocketIOPacket lastPacket;
};

// done tells a callback that has run with a failure from one that has not run yet, as acknowledged
// is false in both cases.
struct Ack {
    bool done = false, acknowledged = false;
    Dictionary reply;
};

class SocketIOClientPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        recorder = std::make_shared<Recorder>();
        client = SocketIOClient::make(recorder);
        client->setPath("/ticket");
    }
    // Generous limits: a loaded 2-core machine.
    static bool waitUntil(const std::function<bool()> &done) { return foundation::RunLoop::main().runUntil(done, 60); }
    // The log must be empty on entry, otherwise the wait ends at once on an old entry. Waiting for
    // any entry rather than for "connect" lets a failed attempt stop here with its error and the
    // server's output instead of running into the time limit.
    void connectTo(testsupport::SocketIOServerFixture &server, const std::string &host = "127.0.0.1") {
        client->connect(host, server.port());
        ASSERT_TRUE(waitUntil([&] { return !recorder->log.empty(); }));
        ASSERT_EQ(recorder->log.front(), "connect") << recorder->lastError.localizedDescription() << "\n" << server.output();
    }
    // Emits and returns at once. The result is filled in later, when the run loop delivers the
    // callback, so callers wait on done before reading the rest.
    std::shared_ptr<Ack> emit(const std::string &name, const Value &data) {
        auto ack = std::make_shared<Ack>();
        // The callback holds its own reference to the Ack, so the result stays valid however long
        // the answer takes. The log entry places the answer among the delegate's reports.
        client->emitWithAck(name, data, [ack, this](bool acknowledged, const Dictionary &reply) {
            *ack = {true, acknowledged, reply};
            recorder->log.push_back(acknowledged ? "ack" : "ack-failed");
        });
        return ack;
    }

    std::shared_ptr<Recorder> recorder;
    std::shared_ptr<SocketIOClient> client;
};

TEST_F(SocketIOClientPeerTest, EventsAreAcknowledgedWithTheReplyObjectWhole) {
    testsupport::SocketIOServerFixture server;
    ASSERT_TRUE(server.start());
    connectTo(server);
    EXPECT_TRUE(client->isConnected());

    // Nested dictionaries, an array and a number make the comparison cover the whole reply, not
    // just its top level.
    const Dictionary payload{{"token", "t1"}, {"options", Dictionary{{"uuids", foundation::Array{Value("U")}}, {"n", 1}}}};
    auto first = emit("echo", payload);
    // Sent before the first answer is awaited, so two acknowledgements are outstanding and each
    // reply has to find its own callback.
    auto second = emit("echo", Dictionary{{"second", true}});
    ASSERT_TRUE(waitUntil([&] { return first->done && second->done; }));
    EXPECT_TRUE(first->acknowledged);
    EXPECT_EQ(first->reply, payload);
    EXPECT_EQ(second->reply, (Dictionary{{"second", true}}));
    EXPECT_EQ(recorder->sent, (std::vector<std::string>{"echo", "echo"}));
    // The server saw the event name and the one data object.
    ASSERT_EQ(server.events("echo").size(), 2u);
    EXPECT_EQ(server.events("echo")[0]["data"], Value(payload));
}

// An event named "message" goes to didReceiveMessage and another name goes to didReceiveEvent,
// which the two log prefixes show.
TEST_F(SocketIOClientPeerTest, ServerEventsReachTheDelegateByName) {
    testsupport::SocketIOServerFixture server;
    ASSERT_TRUE(server.start());
    connectTo(server);
    // The "emit" entry asks the server to send that event back before it acknowledges the echo.
    auto ack = emit("echo", Dictionary{{"emit", Dictionary{{"event", "update"}, {"data", Dictionary{{"key", "K"}}}}}});
    auto message = emit("echo", Dictionary{{"emit", Dictionary{{"event", "message"}, {"data", "hello"}}}});
    ASSERT_TRUE(waitUntil([&] { return ack->done && message->done; }));
    // Each event arrives before the acknowledgement the server sent after it.
    EXPECT_EQ(recorder->log, (std::vector<std::string>{"connect", "event:update", "ack", "message:message", "ack"}));
    // The packet's data is the whole argument array with the event name as element 0, not just the
    // payload.
    EXPECT_EQ(recorder->lastPacket.data, Value(foundation::Array{Value("message"), Value("hello")}));
}

TEST_F(SocketIOClientPeerTest, AnAcknowledgementThatIsNotOneObjectFailsItsSender) {
    testsupport::SocketIOServerFixture server;
    ASSERT_TRUE(server.start());
    connectTo(server);
    // Each reply breaks the rule of exactly one object in its own way: a bare string, two objects,
    // an array where the object belongs, and a reply marked none.
    const Value replies[] = {
        Value("just text"),
        Value(Dictionary{{"args", foundation::Array{Value(Dictionary{{"a", 1}}), Value(Dictionary{{"b", 2}})}}}),
        Value(Dictionary{{"args", foundation::Array{Value(foundation::Array{Value(1)})}}}),
        Value(Dictionary{{"none", true}}),
    };
    for (const Value &reply : replies) {
        SCOPED_TRACE(reply.description());
        server.setControl({{"replies", Dictionary{{"echo", reply}}}});
        auto ack = emit("echo", Dictionary{{"x", 1}});
        ASSERT_TRUE(waitUntil([&] { return ack->done; }));
        EXPECT_FALSE(ack->acknowledged);
        // A failed acknowledgement hands over an empty dictionary, so nothing of the unusable
        // reply leaks into the result.
        EXPECT_TRUE(ack->reply.empty());
    }
    // The connection stays up: the next well-formed reply arrives.
    server.setControl({});
    // The control is reset first, otherwise the last bad reply would be served again and this emit
    // would fail too.
    auto ack = emit("echo", Dictionary{{"x", 2}});
    ASSERT_TRUE(waitUntil([&] { return ack->done; }));
    EXPECT_TRUE(ack->acknowledged);
    EXPECT_TRUE(client->isConnected());
}

// The two failures carry different codes: a server that answers with a refusal gives its own text,
// while a port with no listener is a transport error.
TEST_F(SocketIOClientPeerTest, RefusedAndUnreachableServersEndInOneError) {
    testsupport::SocketIOServerFixture server;
    ASSERT_TRUE(server.start());
    server.setControl({{"refuseConnect", "not today"}});
    client->connect("127.0.0.1", server.port());
    ASSERT_TRUE(waitUntil([&] { return !recorder->log.empty(); }));
    EXPECT_EQ(recorder->lastError.code, kSocketIOErrorConnectRefused);
    EXPECT_EQ(recorder->lastError.localizedDescription(), "not today");

    // The port is read while the server still runs, then reused after the stop so that the
    // connection attempt meets a closed port.
    const std::uint16_t port = server.port();
    server.stop();
    client->connect("127.0.0.1", port);
    // The refusal is already in the log, so the second failure is the entry that brings the size
    // to 2.
    ASSERT_TRUE(waitUntil([&] { return recorder->log.size() == 2; }));
    EXPECT_EQ(recorder->lastError.code, kSocketIOErrorTransport);
    // Nothing more follows either failure.
    foundation::RunLoop::main().runUntil([] { return false; }, 0.3);
    // The run loop was turned for the full 0.3 seconds by a condition that is never true, giving a
    // late "disconnect" or second "error" time to show up.
    EXPECT_EQ(recorder->log, (std::vector<std::string>{"error", "error"}));
    EXPECT_FALSE(client->isConnected());
}

TEST_F(SocketIOClientPeerTest, AServerThatNeverAnswersTheHandshakeTimesOut) {
    // A listener that takes the TCP connection (the kernel's backlog) but never speaks.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // The port stays 0, so bind picks a free one and getsockname below reads it back into the same
    // structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    // Must be set before connecting. The TCP connection itself succeeds, so this limit is what
    // ends the attempt, and 0.5 seconds keeps the test short.
    client->setHandshakeTimeout(0.5);
    client->connect("127.0.0.1", ntohs(address.sin_port));
    ASSERT_TRUE(waitUntil([&] { return !recorder->log.empty(); }));
    ::close(listener);
    // A connection that was never established ends in "error" alone, with no "disconnect".
    EXPECT_EQ(recorder->log, (std::vector<std::string>{"error"}));
    EXPECT_EQ(recorder->lastError.code, kSocketIOErrorTimedOut);
    EXPECT_FALSE(client->isConnected());
}

// The callback still runs without a connection, so a caller waiting for its answer is not left
// hanging. The empty sent list shows that didSendMessage was not called.
TEST_F(SocketIOClientPeerTest, EmittingWhileDisconnectedFailsAndSendsNothing) {
    auto ack = emit("echo", Dictionary{{"x", 1}});
    ASSERT_TRUE(waitUntil([&] { return ack->done; }));
    EXPECT_FALSE(ack->acknowledged);
    EXPECT_TRUE(recorder->sent.empty());
}

TEST_F(SocketIOClientPeerTest, DisconnectingReportsFirstThenFailsOutstandingAcknowledgements) {
    testsupport::SocketIOServerFixture server;
    ASSERT_TRUE(server.start());
    connectTo(server);
    // The delay holds back the server's answer, so the acknowledgement is still outstanding when
    // the client disconnects.
    server.setControl({{"delay", 30}});
    auto ack = emit("echo", Dictionary{{"x", 1}});
    // Waiting until the server has the event proves that it left the client. Without this, the
    // disconnect could overtake the emit and the test would cover a different case.
    ASSERT_TRUE(waitUntil([&] { return server.events("echo").size() == 1; }));
    client->disconnect();
    // The state changes within disconnect() itself, before the run loop turns again.
    EXPECT_FALSE(client->isConnected());
    ASSERT_TRUE(waitUntil([&] { return ack->done; }));
    EXPECT_EQ(recorder->log, (std::vector<std::string>{"connect", "disconnect", "ack-failed"}));
    // lastError still has its initial value, because a requested disconnect reports no error.
    EXPECT_EQ(recorder->lastError, foundation::Error());
    // The server notices the end as well, so the client really closed the connection rather than
    // just forgetting it.
    EXPECT_TRUE(waitUntil([&] { return server.events("disconnect").size() == 1; }));
}

TEST_F(SocketIOClientPeerTest, ConnectingAgainFailsTheOldConnectionsAcknowledgementsSilently) {
    testsupport::SocketIOServerFixture server;
    ASSERT_TRUE(server.start());
    connectTo(server);
    server.setControl({{"delay", 30}});
    auto old = emit("echo", Dictionary{{"x", 1}});
    ASSERT_TRUE(waitUntil([&] { return server.events("echo").size() == 1; }));
    // Lifts the delay for the new connection's echo. The old one is already held at the server, as
    // the wait above made sure.
    server.setControl({});
    client->connect("127.0.0.1", server.port());
    // Both conditions are needed: the old callback fails before the new connection is up, as the
    // log below shows.
    ASSERT_TRUE(waitUntil([&] { return old->done && client->isConnected(); }));
    EXPECT_FALSE(old->acknowledged);
    auto fresh = emit("echo", Dictionary{{"x", 2}});
    ASSERT_TRUE(waitUntil([&] { return fresh->done; }));
    EXPECT_TRUE(fresh->acknowledged);
    // The old connection ended without a report of its own.
    EXPECT_EQ(recorder->log, (std::vector<std::string>{"connect", "ack-failed", "connect", "ack"}));
}

// The server drops the connection on receiving "echo", so the loss comes while an acknowledgement
// is outstanding. The delegate hears of it before the callback fails, the same order as for a
// requested disconnect.
TEST_F(SocketIOClientPeerTest, ALostConnectionReportsItsErrorAndFailsTheAcknowledgement) {
    testsupport::SocketIOServerFixture server;
    ASSERT_TRUE(server.start());
    connectTo(server);
    server.setControl({{"dropOn", "echo"}});
    auto ack = emit("echo", Dictionary{{"x", 1}});
    ASSERT_TRUE(waitUntil([&] { return ack->done; }));
    EXPECT_EQ(recorder->log, (std::vector<std::string>{"connect", "disconnect", "ack-failed"}));
    EXPECT_EQ(recorder->lastError.code, kSocketIOErrorClosedByServer);
}

// A binary packet is not skipped: it closes the connection with its own error code, and the
// pending acknowledgement fails with it.
TEST_F(SocketIOClientPeerTest, BinaryPacketsEndTheConnection) {
    testsupport::SocketIOServerFixture server;
    ASSERT_TRUE(server.start());
    connectTo(server);
    server.setControl({{"binaryOn", "echo"}});
    auto ack = emit("echo", Dictionary{{"x", 1}});
    ASSERT_TRUE(waitUntil([&] { return ack->done; }));
    EXPECT_FALSE(ack->acknowledged);
    EXPECT_TRUE(recorder->has("disconnect"));
    EXPECT_EQ(recorder->lastError.code, kSocketIOErrorUnsupportedPacket);
}

TEST_F(SocketIOClientPeerTest, PingsOfTheServerAreAnswered) {
    // The server drops a client that misses one pong (0.3 s interval, 0.3 s to answer).
    testsupport::SocketIOServerFixture server({"/ticket", 0.3, 0.3, std::nullopt});
    ASSERT_TRUE(server.start());
    connectTo(server);
    // The condition ends the wait early if the connection drops. A client that answered no ping
    // would be gone after about 0.3 + 0.3 = 0.6 seconds, so 2.5 seconds covers several rounds.
    foundation::RunLoop::main().runUntil([&] { return !client->isConnected(); }, 2.5);
    EXPECT_TRUE(client->isConnected());
    // A round trip proves that the connection still works, which isConnected() alone would not.
    auto ack = emit("echo", Dictionary{{"still", "here"}});
    ASSERT_TRUE(waitUntil([&] { return ack->done; }));
    EXPECT_TRUE(ack->acknowledged);
}

// Adds a certificate authority made for each test, whose certificates are trusted only where a
// test puts its CA file in place.
class SocketIOClientTLSPeerTest : public SocketIOClientPeerTest {
protected:
    testsupport::TestCertificateAuthority ca;
};

TEST_F(SocketIOClientTLSPeerTest, SecureConnectionsVerifyTheServerCertificateAndName) {
    // The certificate covers the host name and the loopback address, so in the first attempt the
    // unknown issuer is the reason for refusal, not the name.
    auto certificate = ca.issue("localhost", {"localhost"}, {"127.0.0.1"});
    ASSERT_TRUE(certificate);
    testsupport::SocketIOServerFixture server({"/ticket", 25, 20, certificate});
    ASSERT_TRUE(server.start());
    client->setSecure(true);

    {
        // Not trusted: the system store does not hold the test CA.
        client->connect("localhost", server.port());
        ASSERT_TRUE(waitUntil([&] { return !recorder->log.empty(); }));
        EXPECT_EQ(recorder->log.back(), "error");
        EXPECT_EQ(recorder->lastError.code, kSocketIOErrorTransport);
        EXPECT_NE(recorder->lastError.localizedDescription().find("TLS"), std::string::npos);
    }
    // Created only after the untrusted attempt and kept to the end of the test, so the same server
    // and certificate are now accepted.
    testsupport::CAFileScope trust(ca.caFile());
    // connectTo() checks the first log entry, which would still be the earlier "error".
    recorder->log.clear();
    connectTo(server, "localhost");
    auto ack = emit("echo", Dictionary{{"secure", true}});
    ASSERT_TRUE(waitUntil([&] { return ack->done; }));
    EXPECT_EQ(ack->reply, (Dictionary{{"secure", true}}));
}

TEST_F(SocketIOClientTLSPeerTest, ACertificateForAnotherNameIsRefused) {
    auto certificate = ca.issue("other.test", {"other.test"}, {});
    ASSERT_TRUE(certificate);
    testsupport::SocketIOServerFixture server({"/ticket", 25, 20, certificate});
    ASSERT_TRUE(server.start());
    testsupport::CAFileScope trust(ca.caFile());
    client->setSecure(true);
    client->connect("127.0.0.1", server.port());
    ASSERT_TRUE(waitUntil([&] { return !recorder->log.empty(); }));
    EXPECT_EQ(recorder->log, (std::vector<std::string>{"error"}));
    // The refusal comes during the TLS handshake, before any Socket.IO connect could reach the
    // server.
    EXPECT_TRUE(server.events("connect").empty());
}

// An empty path or a lone slash falls back to /socket.io/. Other paths gain a leading or trailing
// slash only where it is missing, so "ticket" and "/ticket/" give the same target.
TEST(SocketIOTarget, EndpointPathsBecomeWebSocketTargets) {
    EXPECT_EQ(socketIOTarget(""), "/socket.io/?EIO=4&transport=websocket");
    EXPECT_EQ(socketIOTarget("/"), "/socket.io/?EIO=4&transport=websocket");
    EXPECT_EQ(socketIOTarget("/ticket"), "/ticket/?EIO=4&transport=websocket");
    EXPECT_EQ(socketIOTarget("/ticket/"), "/ticket/?EIO=4&transport=websocket");
    EXPECT_EQ(socketIOTarget("ticket"), "/ticket/?EIO=4&transport=websocket");
}

}  // namespace

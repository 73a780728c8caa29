// Synchronising a managed record with its ticket server by revision.

#include <gtest/gtest.h>

#include "ManagedTestSupport.h"
#include "managed/QMSTicketServerReply.h"

using foundation::Dictionary;
using foundation::Value;
using namespace managedtest;

namespace {

using Events = std::vector<std::pair<ConnectionStatus, std::string>>;

// A test builds a record, sets the server's status reply, calls sync, and then reads two results.
// A returned configuration is one to be saved; an empty return leaves the local one in place. The
// queued status events tell the rest.
class SyncPeerTest : public TicketServerTest {
protected:
    std::shared_ptr<QMSManagedConnection> record(Dictionary extra = {}) {
        Dictionary config{{"UUID", Value(kServerUUID)},
                          {"ticketNumber", Value(kTicket)},
                          {"managedConnection", Value(true)},
                          {"managedConnectionServer", Value(ticketServer())},
                          {"localCommandScript", Value("mine")}};
        for (const auto &key : extra.keys()) config.set(key, extra[key]);
        auto r = QMSManagedConnection::initWithName("managed", ConnectionTypeManagedLocalForward, config);
        // Not being an administrator is the default here, so a server's autoConfigProxy of true
        // has to come back as false.
        r->communicator()->setAdministratorCheck([] { return false; });
        // Discards whatever was queued while the record was being made, so later drains show only
        // what the sync caused.
        drainStatus(*r);
        return r;
    }
    // Gives the path without the HTTP method, so path("status") and path("update") can serve a GET
    // and a POST route for the same ticket and UUID.
    std::string path(const char *action) const {
        return std::string("/ticket/ticket/") + kTicket + "/" + kServerUUID + "/" + action;
    }
    void serverHas(const Dictionary &reply) { server.setRoute(std::string("GET ") + path("status"), Dictionary{{"body", body(reply)}}); }
    std::optional<Dictionary> sync(QMSManagedConnection &r) {
        bool done = false;
        int calls = 0;
        std::optional<Dictionary> result;
        r.updateConfiguration([&](std::optional<Dictionary> configuration) {
            result = std::move(configuration);
            ++calls;
            done = true;
        });
        waitUntil([&] { return done; });
        // The condition is never true, so the loop runs for the full 0.05 seconds. That gives a
        // mistaken second completion time to arrive and be counted before the check below.
        foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
        EXPECT_EQ(calls, 1);
        return result;
    }
};

TEST_F(SyncPeerTest, ServerAheadIsSavedVettedAndMerged) {
    auto r = record(Dictionary{{"revision", Value(1)}});
    // Revision 2 beats the local 1, so the server's sshServer is taken. Its UUID, ticket number
    // and server address must not be, since they identify the record and where it synchronises. Of
    // the two scripts, the one with a local value keeps "mine" and the one without is dropped.
    serverHas(Dictionary{{"revision", Value(2)}, {"sshServer", Value("new.example")}, {"UUID", Value("FFFFFFFF-0000-4000-8000-000000000000")},
                         {"ticketNumber", Value("9999-9999-9999-9999")}, {"managedConnectionServer", Value("https://evil.example")},
                         {"localCommandScript", Value("theirs")}, {"remoteScriptText", Value("rm -rf ~")},
                         {"autoConfigProxy", Value(true)}});
    const auto saved = sync(*r);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->string("sshServer"), "new.example");
    EXPECT_EQ(saved->string("UUID"), kServerUUID);
    EXPECT_EQ(saved->string("ticketNumber"), kTicket);
    EXPECT_EQ(saved->string("managedConnectionServer"), ticketServer());
    EXPECT_EQ(saved->string("localCommandScript"), "mine");
    EXPECT_FALSE(saved->contains("remoteScriptText"));
    // With a default of true, a missing key would fail here, so the value must be present and
    // false.
    EXPECT_FALSE(saved->boolean("autoConfigProxy", true));  // not an administrator
    // This path reports through the returned configuration alone and queues no event.
    EXPECT_TRUE(drainStatus(*r).empty());
}

TEST_F(SyncPeerTest, LocalAheadPostsItsConfiguration) {
    auto r = record(Dictionary{{"revision", Value(5)}, {"sshPassword", Value("secret")}});
    // The server's revision is sent as text on purpose: "4" must be compared as a number with the
    // local 5.
    serverHas(Dictionary{{"revision", Value("4")}});
    // An empty object has no statusCode and counts as success.
    server.setRoute(std::string("POST ") + path("update"), Dictionary{{"body", "{}"}});
    EXPECT_FALSE(sync(*r));
    EXPECT_EQ(drainStatus(*r), (Events{{ConnectionStatusSyncOK, "Sync okay (posted local config)"}}));
    // The POST follows the status GET, so it is the last request the server recorded.
    const auto posted = QMSParseTicketServerReply(server.requests().back().string("body"));
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->integer("revision"), 5);
    EXPECT_FALSE(posted->contains("sshPassword"));

    // A failed POST queues the failure and still completes with nothing.
    server.setRoute(std::string("POST ") + path("update"), Dictionary{{"body", R"({"statusCode": 500, "errorMessage": "no"})"}});
    // The same record is synchronised again. The status reply still says 4, so it posts once more
    // and only the server's answer differs.
    EXPECT_FALSE(sync(*r));
    EXPECT_EQ(drainStatus(*r),
              (Events{{ConnectionStatusSyncFailure,
                       "Unable to post updated configuration to server. Error from the server was: \"There was an "
                       "error updating the configuration on the server: no\""}}));
}

TEST_F(SyncPeerTest, EqualRevisionsFollowTheConflictRule) {
    struct Case {
        const char *name;
        // An empty value means the record has no lastRevisionBy key at all, which is different
        // from holding an empty text.
        std::optional<std::string> local;
        Value server;
        bool conflict;
    };
    // With both sides at revision 3, the last writer decides. INSTANCE-A against INSTANCE-B is a
    // conflict, and so is no local writer against INSTANCE-B. A server value of macClient never
    // conflicts in these rows, whether or not a local writer is set.
    const Case cases[] = {
        {"same writer", std::string("INSTANCE-A"), Value("INSTANCE-A"), false},
        {"server is macClient", std::string("INSTANCE-A"), Value("macClient"), false},
        {"no local writer, server macClient", std::nullopt, Value("macClient"), false},
        {"no local writer, another instance", std::nullopt, Value("INSTANCE-B"), true},
        {"another instance", std::string("INSTANCE-A"), Value("INSTANCE-B"), true},
    };
    for (const auto &c : cases) {
        Dictionary extra{{"revision", Value(3)}};
        if (c.local) extra.set("lastRevisionBy", Value(*c.local));
        auto r = record(extra);
        serverHas(Dictionary{{"revision", Value(3)}, {"lastRevisionBy", c.server}, {"sshServer", Value("s")}});
        const auto saved = sync(*r);
        // On a conflict the server's configuration is returned for saving; otherwise nothing is,
        // because the two sides already agree.
        EXPECT_EQ(saved.has_value(), c.conflict) << c.name;
        const Events expected = c.conflict ? Events{{ConnectionStatusSyncConflict, "Sync conflict, but server wins!"}}
                                           : Events{{ConnectionStatusSyncOK, "Sync okay"}};
        EXPECT_EQ(drainStatus(*r), expected) << c.name;
    }
    // No revision on either side counts as equal.
    auto r = record();
    serverHas(Dictionary{{"statusCode", Value(200)}, {"lastRevisionBy", Value("macClient")}});
    EXPECT_FALSE(sync(*r));
    EXPECT_EQ(drainStatus(*r), (Events{{ConnectionStatusSyncOK, "Sync okay"}}));
}

TEST_F(SyncPeerTest, AFailedStatusRequestQueuesTheFailure) {
    auto r = record(Dictionary{{"revision", Value(1)}});
    server.setRoute(std::string("GET ") + path("status"), Dictionary{{"body", R"({"statusCode": 404})"}});
    EXPECT_FALSE(sync(*r));
    // The event carries a general text, not the one the communicator gives for a 404, so the cause
    // can't be read from it.
    EXPECT_EQ(drainStatus(*r),
              (Events{{ConnectionStatusSyncFailure, "Unable to get managed connection configuration from remote server."}}));
}

}  // namespace

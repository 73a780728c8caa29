// The managed record without a server: creation, network comparison, reactions to a saved
// configuration, and the reply vetting helpers.

#include <gtest/gtest.h>

#include "ManagedTestSupport.h"
#include "managed/QMSTicketServerReply.h"

using foundation::Dictionary;
using foundation::Value;
using namespace managedtest;

namespace {

using Events = std::vector<std::pair<ConnectionStatus, std::string>>;

// The baseline every test here starts from. It comes back by value, so a test can set or erase one
// key without touching the next case. The port values are integers and the switches booleans,
// which is what the text comparison below relies on.
Dictionary network() {
    return Dictionary{{"sshServer", Value("h")},          {"sshUsername", Value("u")},
                      {"sshPort", Value(22)},             {"localBindAddress", Value("127.0.0.1")},
                      {"localBindPort", Value(8080)},     {"autoConfigProxy", Value(false)},
                      {"strictHostKeys", Value(true)},    {"useCustomIdentityEnabled", Value(false)},
                      {"managedConnection", Value(true)}};
}

// The configuration is taken by value and moved into the record, so a caller that passes a named
// dictionary keeps its own copy and may go on editing it for the next record.
std::shared_ptr<QMSManagedConnection> make(Dictionary config) {
    auto r = QMSManagedConnection::initWithName("m", ConnectionTypeManagedLocalForward, std::move(config));
    return r;
}

class ManagedRecordTest : public connectiontest::ConnectionTest {};

TEST_F(ManagedRecordTest, CreationTakesTheServerAndMarksInvalidRecords) {
    auto config = network();
    config.set("managedConnectionServer", Value("https://tickets.example/ticket"));
    auto r = make(config);
    EXPECT_EQ(r->communicator()->ticketServer(), "https://tickets.example/ticket");
    EXPECT_FALSE(r->isInvalid());
    EXPECT_NE(r->status(), ConnectionStatusInvalid);

    config.set("invalid", Value(false));  // present with any value
    auto invalid = make(config);
    EXPECT_TRUE(invalid->isInvalid());
    EXPECT_EQ(invalid->status(), ConnectionStatusInvalid);
    // Without the server key the communicator reports an empty address rather than failing.
    EXPECT_EQ(make(network())->communicator()->ticketServer(), "");

    // The model builds managed records once the factory is installed.
    QMSManagedConnection::installFactory();
    auto built = QMSConnection::makeRecord("m", ConnectionTypeManagedLocalForward, network());
    // The factory is set through a static call and would outlast this test, so it is removed
    // before the result is checked. The record already built stays valid.
    QMSConnection::setManagedConnectionFactory(nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<QMSManagedConnection>(built), nullptr);
}

// Each case changes one key of an otherwise equal configuration and asks the unchanged record
// whether the other one differs, so a wrong answer points at that key alone.
TEST_F(ManagedRecordTest, NetworkKeysComparedAsText) {
    struct Case {
        const char *key;
        std::optional<Value> otherValue;  // nullopt: missing on the other side
        bool change;
    };
    // The baseline holds the integer 8080, which reads the same as the text "8080", so that row is
    // no change, while 8081 is one. A key missing on the other side counts as a change even for a
    // switch that is false in the baseline: absent and false are not the same here.
    const Case cases[] = {
        {"localBindPort", Value("8080"), false}, {"sshPort", Value("22"), false},
        {"localBindPort", Value(8081), true},    {"sshServer", Value("other"), true},
        {"sshUsername", std::nullopt, true},     {"autoConfigProxy", Value(true), true},
        {"useCustomIdentityEnabled", std::nullopt, true},
        {"notes", Value("anything"), false},  // not a network key
    };
    auto mine = make(network());
    for (const auto &c : cases) {
        auto config = network();
        if (c.otherValue) config.set(c.key, *c.otherValue);
        else config.erase(c.key);
        auto other = make(config);
        EXPECT_EQ(mine->hasNetworkRelatedChange(*other), c.change) << c.key;
    }
}

TEST_F(ManagedRecordTest, ConfigUpdatedQueuesTheMatchingEvent) {
    // The key is added only for an invalid record, because its mere presence marks a record
    // invalid; storing false would give the wrong starting state.
    auto withInvalid = [](bool invalid, int port = 8080) {
        auto config = network();
        config.set("localBindPort", Value(port));
        if (invalid) config.set("invalid", Value(true));
        return make(config);
    };
    struct Case {
        bool oldInvalid, newInvalid;
        int newPort;
        Events events;
    };
    // A change of validity decides the event in the second and third rows, where the port stays
    // 8080. The network event needs two valid records and a different port, 8080 against 9090. Two
    // invalid or two equal records queue nothing.
    const Case cases[] = {
        {true, true, 8080, {}},
        {true, false, 8080, {{ConnectionStatusConfigRevalidated, "Configuration revalidated"}}},
        {false, true, 8080, {{ConnectionStatusConfigInvalidated, "Configuration invalided"}}},
        {false, false, 9090, {{ConnectionStatusNetworkConfigChanged, "Need to restart due to network change!"}}},
        {false, false, 8080, {}},
    };
    for (const auto &c : cases) {
        auto old = withInvalid(c.oldInvalid);
        auto updated = withInvalid(c.newInvalid, c.newPort);
        // Empties the queue first, so that events left from building the record are not counted as
        // the answer to the update.
        drainStatus(*updated);
        // The call goes to the new record and takes the old one as its argument; swapping them
        // would turn revalidated into invalidated.
        updated->configUpdated(*old);
        EXPECT_EQ(drainStatus(*updated), c.events) << c.oldInvalid << c.newInvalid << c.newPort;
    }
}

// Stripping logs the keys it drops: the log goes under the test's home.
class TicketServerReplyTest : public testsupport::TempHomeTest {};

TEST_F(TicketServerReplyTest, ParsingStrippingAndRevisions) {
    EXPECT_TRUE(QMSParseTicketServerReply("{}"));
    // Only a JSON object is accepted: other complete JSON values are refused just like broken or
    // empty text.
    for (const char *bad : {"[]", "3", "\"x\"", "null", "{", ""}) EXPECT_FALSE(QMSParseTicketServerReply(bad)) << bad;
    // This text is well-formed JSON, so only its size can refuse it: the wrapping adds eight
    // characters to a value that already fills the maximum.
    EXPECT_FALSE(QMSParseTicketServerReply("{\"a\":\"" + std::string(QMSTicketServerReplyMaximumBytes, 'x') + "\"}"));

    Dictionary reply{{"addSSHOptions", Value("x")},      {"customSSHOptions", Value("x")},
                     {"useScriptForHostname", Value(true)}, {"hostnameScriptFile", Value("/x")},
                     {"localCommandOnReconnect", Value(true)}, {"remoteScriptShell", Value("sh")},
                     {"postConnectAction", Value(1)},    {"sshServer", Value("kept")}};
    // The dictionary is changed in place and the removed keys are returned. Of the eight keys
    // above seven go, and sshServer stays.
    const auto dropped = QMSStripServerForbiddenKeys(reply);
    EXPECT_EQ(dropped.size(), 7u);
    EXPECT_EQ(reply.keys(), std::vector<std::string>{"sshServer"});

    // Numbers and numeric text both give a revision, and a fraction is cut rather than rounded, so
    // 2.9 gives 2. Text without a number, an array and an empty value all give 0.
    EXPECT_EQ(QMSTicketRevision(Value(4)), 4);
    EXPECT_EQ(QMSTicketRevision(Value("12")), 12);
    EXPECT_EQ(QMSTicketRevision(Value(2.9)), 2);
    EXPECT_EQ(QMSTicketRevision(Value("abc")), 0);
    EXPECT_EQ(QMSTicketRevision(Value(foundation::Array{})), 0);
    EXPECT_EQ(QMSTicketRevision(Value()), 0);

    // Hexadecimal digits of either case pass. The second bad text has the 36 characters of a UUID
    // but no hyphens, so a length check alone would not do, and the third fails only by its last
    // letter, G.
    EXPECT_TRUE(QMSIsWellFormedUUID("0A1B2C3D-0000-4000-8000-00000000cafe"));
    for (const char *bad : {"", "0A1B2C3D00004000800000000000CAFE0000", "0A1B2C3D-0000-4000-8000-00000000CAFG", "../x"})
        EXPECT_FALSE(QMSIsWellFormedUUID(bad)) << bad;
}

}  // namespace

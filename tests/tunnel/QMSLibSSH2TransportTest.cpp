// Unit tests of the transport frame's pure rules: the status each error becomes, the mode of
// each connection type, the method-list test, the ECDSA signature split and the signing step's
// argument checks.

#include <gtest/gtest.h>

#include "tunnel/QMSFIDO2Signer.h"
#include "tunnel/QMSLibSSH2Authentication.h"
#include "support/TempHome.h"
#include "tunnel/QMSLibSSH2Transport.h"

using foundation::Data;
using foundation::Error;

namespace {

// An omitted uuid leaves the jump host key out of userInfo, while an empty string stores the key
// with an empty value. The status table uses both forms, because the two must end in the same
// report.
Error transportError(long code, const std::string &text, std::optional<std::string> uuid = std::nullopt) {
    Error error = QMSLibSSH2ErrorWithCode(code, text);
    if (uuid) error.userInfo.set(QMSLibSSH2JumpHostUUIDKey, *uuid);
    return error;
}

// A transport reads the keychain and the log folder of the user: every test runs in a temp home.
class QMSLibSSH2TransportTest : public testsupport::TempHomeTest {};

}  // namespace

TEST_F(QMSLibSSH2TransportTest, EachErrorBecomesOneStatus) {
    struct Case {
        Error error;
        ConnectionStatus status;
        // An absent value and an empty string are different results here: code 4 must report data
        // as "" while code 1 must report args as nullopt, so both fields are compared as
        // optionals.
        std::optional<std::string> data;
        std::optional<std::string> args;
    };
    // Codes 4 and 5 leave data empty and carry their text in args, prefixed with "jump|", the uuid
    // and a bar when a non-empty uuid is present: "FP" with "J-1" gives "jump|J-1|FP". Code 2
    // passes the uuid bare. Codes 6 to 10 keep their text in data and put "auth|" before the uuid,
    // with the bar kept even when there is none. The last row shows that the domain counts as
    // well: code 4 from another domain gives 8, not 32.
    const std::vector<Case> cases = {
        {transportError(1, "Unable to connect to remote host."), 8, "Unable to connect to remote host.", std::nullopt},
        {transportError(2, "failed"), 16, "failed", std::nullopt},
        {transportError(2, "failed", "J-1"), 16, "failed", "J-1"},
        {transportError(3, "in use"), 8, "in use", std::nullopt},
        {transportError(4, "FP"), 32, "", "FP"},
        {transportError(4, "FP", ""), 32, "", "FP"},
        {transportError(4, "FP", "J-1"), 32, "", "jump|J-1|FP"},
        {transportError(5, "FP", "J-1"), 64, "", "jump|J-1|FP"},
        {transportError(5, "FP"), 64, "", "FP"},
        {transportError(6, "key"), 16, "key", "auth|"},
        {transportError(7, "sk", "J-2"), 16, "sk", "auth|J-2"},
        {transportError(8, "timeout"), 16, "timeout", "auth|"},
        {transportError(9, "none"), 16, "none", "auth|"},
        {transportError(10, "kbd"), 16, "kbd", "auth|"},
        {Error::make("other.domain", 4, "x"), 8, "x", std::nullopt},
    };
    for (const auto &c : cases) {
        QMSTransportStatusReport report = QMSLibSSH2Transport::statusForError(c.error);
        EXPECT_EQ(report.status, c.status) << c.error.code;
        EXPECT_EQ(report.data, c.data) << c.error.code;
        EXPECT_EQ(report.args, c.args) << c.error.code;
    }
}

TEST_F(QMSLibSSH2TransportTest, ModeFollowsTheConnectionType) {
    EXPECT_EQ(QMSLibSSH2Transport::modeForConnectionType(ConnectionTypeLocalForward), TransportModeLocalForward);
    EXPECT_EQ(QMSLibSSH2Transport::modeForConnectionType(ConnectionTypeManagedLocalForward), TransportModeLocalForward);
    EXPECT_EQ(QMSLibSSH2Transport::modeForConnectionType(ConnectionTypeRemoteForward), TransportModeRemoteForward);
    EXPECT_EQ(QMSLibSSH2Transport::modeForConnectionType(ConnectionTypeManagedRemoteForward), TransportModeRemoteForward);
    EXPECT_EQ(QMSLibSSH2Transport::modeForConnectionType(ConnectionTypeSOCKSProxy), TransportModeSOCKSProxy);
    EXPECT_EQ(QMSLibSSH2Transport::modeForConnectionType(ConnectionTypeManagedSOCKSProxy), TransportModeSOCKSProxy);
    // A plain host is not a forward of any kind, yet it still has to yield a mode, and that mode
    // is local forward.
    EXPECT_EQ(QMSLibSSH2Transport::modeForConnectionType(ConnectionTypeHost), TransportModeLocalForward);
}

TEST_F(QMSLibSSH2TransportTest, DiagnosticIDsGrowAndContextNamesEndpoints) {
    auto record = QMSConnection::initWithName("n", ConnectionTypeLocalForward, foundation::Dictionary{
        {"sshServer", "example.test"}, {"localBindAddress", "127.0.0.1"}, {"localBindPort", "8080"},
        {"remoteHost", "db"}, {"remotePort", "5432"}});
    auto a = QMSLibSSH2Transport::initWithConnection(record);
    auto b = QMSLibSSH2Transport::initWithConnection(record);
    // The ids are consecutive only because nothing creates another transport between these two
    // calls; a construction added in between would break the + 1.
    EXPECT_EQ(b->diagnosticID(), a->diagnosticID() + 1);
    const std::string context = b->diagnosticContext();
    EXPECT_NE(context.find("libssh2 session=" + std::to_string(b->diagnosticID()) + " mode=local_forward"),
              std::string::npos);
    // The record sets no sshPort, so the 22 in the expected text is the default.
    EXPECT_NE(context.find("ssh_endpoint=example.test:22 bind_endpoint=127.0.0.1:8080 target_endpoint=db:5432"),
              std::string::npos)
        << context;
    // Neither transport has been started, so both counters must still read zero.
    EXPECT_EQ(b->forwardBufferedByteCount(), 0u);
    EXPECT_EQ(b->totalReceivedPayloadBytes(), 0u);
}

// Ports may be stored as numbers; the context shows them as it shows ports stored as text.
TEST_F(QMSLibSSH2TransportTest, ContextShowsPortsStoredAsNumbers) {
    using foundation::Value;
    // The remote port is held as a double on purpose: 5432.0 has to print as 5432, without a
    // fraction, just like the integer ports beside it.
    auto local = QMSConnection::initWithName("n", ConnectionTypeLocalForward, foundation::Dictionary{
        {"sshServer", "example.test"}, {"sshPort", Value(std::int64_t(2222))}, {"localBindAddress", "127.0.0.1"},
        {"localBindPort", Value(std::int64_t(8080))}, {"remoteHost", "db"}, {"remotePort", Value(5432.0)}});
    EXPECT_NE(QMSLibSSH2Transport::initWithConnection(local)->diagnosticContext().find(
                  "ssh_endpoint=example.test:2222 bind_endpoint=127.0.0.1:8080 target_endpoint=db:5432"),
              std::string::npos);
    // For a remote forward the endpoints come from other keys: the bind side from
    // remoteBindAddress and remoteBindPort, the target from localHost and localHostPort.
    auto remote = QMSConnection::initWithName("n", ConnectionTypeRemoteForward, foundation::Dictionary{
        {"sshServer", "example.test"}, {"remoteBindAddress", "0.0.0.0"}, {"remoteBindPort", Value(std::int64_t(9000))},
        {"localHost", "127.0.0.1"}, {"localHostPort", Value(std::int64_t(80))}});
    EXPECT_NE(QMSLibSSH2Transport::initWithConnection(remote)->diagnosticContext().find(
                  "ssh_endpoint=example.test:22 bind_endpoint=0.0.0.0:9000 target_endpoint=127.0.0.1:80"),
              std::string::npos);
}

TEST_F(QMSLibSSH2TransportTest, MethodListMembershipIsExact) {
    // A missing list and an empty one both count as available, so a method is ruled out only by a
    // list that has entries and lacks it.
    EXPECT_TRUE(QMSSSHMethodAvailable(std::nullopt, "password"));
    EXPECT_TRUE(QMSSSHMethodAvailable(std::string(), "password"));
    EXPECT_TRUE(QMSSSHMethodAvailable(std::string("publickey,password"), "password"));
    // "pass" is a prefix of "password", so a plain substring search would wrongly accept it; whole
    // entries between commas must match.
    EXPECT_FALSE(QMSSSHMethodAvailable(std::string("publickey,password"), "pass"));
    EXPECT_FALSE(QMSSSHMethodAvailable(std::string("publickey,keyboard-interactive"), "password"));
}

TEST_F(QMSLibSSH2TransportTest, ECDSASignatureSplit) {
    Data r33(33, 0x11);
    r33[0] = 0x00;
    r33[1] = 0x81;  // high bit set: the zero keeps it positive
    Data s32(32, 0x22);
    // Builds a DER SEQUENCE of INTEGERs. Each integer gets a single length byte, so it must stay
    // under 128 bytes. The trailing bytes go inside the sequence and are counted in its length:
    // r33 and s32 give 35 + 34 = 69 body bytes.
    auto der = [](const std::vector<Data> &ints, Data trailing = {}) {
        Data body;
        for (const auto &i : ints) {
            body.push_back(0x02);
            body.push_back(std::uint8_t(i.size()));
            body.insert(body.end(), i.begin(), i.end());
        }
        body.insert(body.end(), trailing.begin(), trailing.end());
        Data out{0x30};
        // DER lengths from 128 up need the long form, where 0x81 announces one length byte; this
        // covers bodies up to 255 bytes.
        if (body.size() >= 0x80) out.push_back(0x81);
        out.push_back(std::uint8_t(body.size()));
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    auto parts = QMSFIDO2ECDSASignatureParts(der({r33, s32}));
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 2u);
    // The sign byte is dropped, so the 33-byte integer comes back as 32 bytes starting with 0x81.
    EXPECT_EQ((*parts)[0], Data(r33.begin() + 1, r33.end()));
    EXPECT_EQ((*parts)[1], s32);

    // 0x90 has its high bit set and no zero before it, which DER reads as a negative number.
    Data negative(32, 0x90);
    Data tooLong(34, 0x01);
    tooLong[0] = 0;
    EXPECT_FALSE(QMSFIDO2ECDSASignatureParts(der({negative, s32})));
    EXPECT_FALSE(QMSFIDO2ECDSASignatureParts(der({tooLong, s32})));
    // Both integers are valid here; the two extra bytes after them are what must cause the
    // rejection.
    EXPECT_FALSE(QMSFIDO2ECDSASignatureParts(der({s32, s32}, Data{0x00, 0x00})));
    // The header promises 6 bytes but 5 follow, and the second integer claims one byte that is not
    // there.
    EXPECT_FALSE(QMSFIDO2ECDSASignatureParts(Data{0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01}));
    // Short integers come back at their own length, without padding to 32 bytes.
    auto small = QMSFIDO2ECDSASignatureParts(Data{0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x07});
    ASSERT_TRUE(small);
    EXPECT_EQ((*small)[0], Data{0x05});
    EXPECT_EQ((*small)[1], Data{0x07});
}

TEST_F(QMSLibSSH2TransportTest, SigningStepChecksItsArguments) {
    auto record = QMSConnection::initWithName("n", ConnectionTypeLocalForward, foundation::Dictionary{});
    auto transport = QMSLibSSH2Transport::initWithConnection(record);
    QMSSecurityKeySignatureInfo info;
    const unsigned char data[4] = {1, 2, 3, 4};
    // Each of the first three calls nulls one pointer and keeps the rest valid, so -34 can be
    // traced to that argument. The last call has every pointer set and changes only the fifth
    // argument from 6 to 1, which must give the distinct code -51. The transport is never
    // connected, so these results cannot depend on a live session.
    EXPECT_EQ(QMSSecurityKeySign(nullptr, &info, data, 4, 6, 1, "ssh:", data, 4), -34);
    EXPECT_EQ(QMSSecurityKeySign(transport.get(), nullptr, data, 4, 6, 1, "ssh:", data, 4), -34);
    EXPECT_EQ(QMSSecurityKeySign(transport.get(), &info, data, 4, 6, 1, nullptr, data, 4), -34);
    EXPECT_EQ(QMSSecurityKeySign(transport.get(), &info, data, 4, 1, 1, "ssh:", data, 4), -51);
}

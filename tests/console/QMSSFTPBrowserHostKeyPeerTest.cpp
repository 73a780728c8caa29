// The SFTP browser's host-key questions against real sshd servers: an unknown and a changed key,
// trust stored on the connection, its host preset or its jump host, one question for two
// errors, and a sheet only on a visible window.

#include <filesystem>
#include <fstream>

#include "QMSSFTPBrowserTestSupport.h"
#include "tunnel/QMSHostKeyVerification.h"
#include "tunnel/QMSLibSSH2Error.h"

using namespace sftptest;
namespace ConfigKey = ConnectionConfigKey;
using foundation::Error;

namespace {

// Runs the SFTP browser against local sshd servers and checks what it asks about a host key, and
// which record's known-hosts file holds the key after a yes. The responder is scripted before the
// window controller is created, because connecting starts there and the question turns up while
// waitFor runs the loop. Most tests then go through askedOnce, read the wording of the alert and
// wait for five remote rows as proof that the sign-in went on. The last test instead leaves the
// question open, to send more errors while it is showing and after it is closed.
constexpr const char *kTrust = "Trust and Retry";

class SFTPBrowserHostKeyPeerTest : public SFTPBrowserTest {
protected:
    // Settings of the test server that check its host key.
    foundation::Dictionary strictEndpoint(const testsupport::SSHServerFixture &s) {
        auto d = endpoint(s, s.userName(), true);
        // Without this setting a test could not count on being asked. The jump host test uses
        // plain endpoint() for the final server for that reason: only the hop is set up to ask.
        d.set(ConfigKey::strictHostKeys, true);
        return d;
    }
    std::string uuidOf(const QMSConnection::Pointer &c) { return c->storedConfigForKey(ConfigKey::UUID).stringValue(); }
    bool knowsHost(const QMSConnection::Pointer &c) {
        // The entry must open the file, and the space after the name keeps a longer name with the
        // same beginning from matching.
        return sftptest::readFile(QMSKnownHostsPathForUUID(uuidOf(c))).find(QMSKnownHostsEntryName(uuidOf(c)) + " ") == 0;
    }
    // Opens a browser for connection and answers the question with answer; the question seen.
    appkit_test::ScriptedResponder::Seen askedOnce(const QMSConnection::Pointer &connection, const std::string &answer,
                                                   std::string *informative = nullptr) {
        // The handler only listens: returning nullopt leaves the alert to the answer scripted with
        // answerKind below. It stays installed after askedOnce returns, so a later alert would
        // overwrite the same string.
        scope.responder->onRequest = [informative](const appkit::ModalRequest &r) -> std::optional<appkit::ModalAnswer> {
            if (informative) *informative = r.informativeText;
            return std::nullopt;
        };
        // Anything other than kTrust presses the second button, so "Cancel" at the call is just a
        // readable way to say no.
        scope.responder->answerKind(appkit::ModalKind::Alert,
                                    {answer == kTrust ? appkit::Response::AlertFirstButton : appkit::Response::AlertSecondButton, {}, {}});
        browser = QMSSFTPWindowController::initWithConnection(connection);
        // EXPECT and not ASSERT, since ASSERT needs a function returning void. After a timeout the
        // next line hands back an empty Seen, so front() is not called on an empty list.
        EXPECT_TRUE(waitFor([&] { return !scope.responder->seen().empty(); })) << browser->statusField->stringValue();
        return scope.responder->seen().empty() ? appkit_test::ScriptedResponder::Seen{} : scope.responder->seen().front();
    }
    // Opens a browser for connection, expects one question about the key of the jump host name
    // on jumpServer, trusts it and waits for the listing.
    void trustJumpHostWhenAsked(const QMSConnection::Pointer &connection, const std::string &name,
                                const testsupport::SSHServerFixture &jumpServer) {
        // An ASSERT failing in this helper ends the helper only; the calling test goes on with its
        // own checks.
        std::string informative;
        auto seen = askedOnce(connection, kTrust, &informative);
        EXPECT_EQ(seen.message, "Confirm host key");
        const std::string owner = "Jump host: " + name + " \u00b7 127.0.0.1:" + std::to_string(jumpServer.port());
        // rfind with position 0 tries the start of the text alone, so this is a prefix test: the
        // owner line, a blank line, then the warning.
        EXPECT_EQ(informative.rfind(owner + "\n\nThe authenticity of this host", 0), 0u) << informative;
        // The fingerprint has to be that of the hop and not of the server behind it, which the
        // user has not reached yet.
        EXPECT_NE(informative.find(confirmedFingerprint(jumpServer)), std::string::npos);
        ASSERT_TRUE(waitFor([&] { return browser->remoteFiles.size() == 5; })) << browser->statusField->stringValue();
        // Counted after the listing has arrived, when both servers have been passed, so a second
        // question for the final server would show up here.
        EXPECT_EQ(scope.responder->seen().size(), 1u);
    }
};

TEST_F(SFTPBrowserHostKeyPeerTest, AnUnknownKeyTrustedIsStoredOnTheConnectionAndConnects) {
    auto connection = addRecord(ConnectionTypeLocalForward, strictEndpoint(*server));
    std::string informative;
    auto seen = askedOnce(connection, kTrust, &informative);
    EXPECT_EQ(seen.message, "Confirm host key");
    EXPECT_FALSE(seen.asSheet);  // the browser's window is hidden: application-modal
    EXPECT_EQ(informative, connection->name() + " \u00b7 127.0.0.1:" + std::to_string(server->port()) +
                               "\n\nThe authenticity of this host cannot be confirmed. Please confirm the host key "
                               "fingerprint below is valid:\n\n" + confirmedFingerprint(*server));
    // askedOnce returns as soon as the question is seen. The stored key can be checked only after
    // the connection has gone on, which the five rows show.
    ASSERT_TRUE(waitFor([&] { return browser->remoteFiles.size() == 5; })) << browser->statusField->stringValue();
    EXPECT_EQ(browser->statusField->stringValue(), "Connected");
    EXPECT_EQ(scope.responder->seen().size(), 1u);
    EXPECT_TRUE(knowsHost(connection));
}

TEST_F(SFTPBrowserHostKeyPeerTest, ARotatedKeyWarnsAndCancelLeavesCancelled) {
    auto connection = addRecord(ConnectionTypeLocalForward, strictEndpoint(*server));
    // The host was known with another key.
    testsupport::TempFolder keys;
    // A fresh key pair stands for the host's earlier key: it is well formed but cannot match the
    // one the running server offers.
    ASSERT_TRUE(testsupport::generateSSHKey(keys.file("old"), testsupport::SSHKeyType::Ed25519));
    std::ifstream pub(keys.file("old.pub"));
    std::string type, blob;
    // A public key file reads "type blob comment"; two extractions take the first two words and
    // leave the comment behind.
    pub >> type >> blob;
    const std::string path = QMSKnownHostsPathForUUID(uuidOf(connection));
    // Nothing has been trusted for this connection yet, so the folder of its known-hosts file may
    // not exist.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the browser reads it.
    std::ofstream(path) << QMSKnownHostsEntryName(uuidOf(connection)) << " " << type << " " << blob << "\n";
    std::string informative;
    auto seen = askedOnce(connection, "Cancel", &informative);
    EXPECT_EQ(seen.message, "Host key changed");
    EXPECT_NE(informative.find("\n\nWarning: The host key fingerprint of this server has changed."), std::string::npos) << informative;
    ASSERT_TRUE(waitFor([&] { return browser->statusField->stringValue() == "Cancelled"; }));
    EXPECT_EQ(browser->statusLocalizationKey, "Cancelled");
    // Cancelling must leave no confirmed fingerprint on the connection, or the next attempt could
    // accept the new key without asking.
    EXPECT_TRUE(connection->storedConfigForKey(ConfigKey::hostKeyFingerPrint).isNull());
    EXPECT_TRUE(browser->remoteLoadingOverlay->isHidden());
}

TEST_F(SFTPBrowserHostKeyPeerTest, TrustGoesToTheHostPresetOfTheConnection) {
    // The preset is added first because the connection's settings refer to it by UUID.
    auto preset = addRecord(ConnectionTypeHost, strictEndpoint(*server));
    foundation::Dictionary d = strictEndpoint(*server);
    d.set(ConfigKey::hostProfileUUID, uuidOf(preset));
    auto connection = addRecord(ConnectionTypeLocalForward, d);
    // Guards the test itself: if the link did not resolve, the checks below would say nothing
    // about presets.
    ASSERT_EQ(connection->resolvedHostProfile(), preset);
    preset->setName("demo");
    // The preset is the connection's own server, not a hop before it.
    std::string informative;
    askedOnce(connection, kTrust, &informative);
    // The preset's new name opens the text, with no "Jump host: " in front of it.
    EXPECT_EQ(informative.rfind("demo \u00b7 127.0.0.1:" + std::to_string(server->port()) + "\n\nThe authenticity", 0), 0u)
        << informative;
    ASSERT_TRUE(waitFor([&] { return browser->remoteFiles.size() == 5; })) << browser->statusField->stringValue();
    EXPECT_TRUE(knowsHost(preset));
    EXPECT_TRUE(connection->storedConfigForKey(ConfigKey::hostKeyFingerPrint).isNull());
}

TEST_F(SFTPBrowserHostKeyPeerTest, AJumpHostsKeyIsAskedAboutByNameAndTrustedOnIt) {
    testsupport::SSHServerFixture jumpServer;
    ASSERT_TRUE(jumpServer.start());
    auto jump = addRecord(ConnectionTypeHost, strictEndpoint(jumpServer));
    jump->setName("Bastion");
    foundation::Dictionary d = endpoint(*server, server->userName(), true);
    d.set(ConfigKey::jumpHostUUIDs, foundation::Array{foundation::Value(uuidOf(jump))});
    d.set(ConfigKey::jumpHostsEnabled, true);
    auto connection = addRecord(ConnectionTypeLocalForward, d);
    trustJumpHostWhenAsked(connection, "Bastion", jumpServer);
    // The two checks belong together: the key is filed under the hop's UUID, and the connection
    // that used the hop gets no known-hosts file.
    EXPECT_TRUE(knowsHost(jump));
    EXPECT_FALSE(std::filesystem::exists(QMSKnownHostsPathForUUID(uuidOf(connection))));
}

// A host of the ssh configuration lists its jump host as settings that no record of the tree holds.
TEST_F(SFTPBrowserHostKeyPeerTest, AListedJumpHostOfASystemHostIsAskedAboutByNameAndTrustedInTheListing) {
    testsupport::SSHServerFixture jumpServer;
    ASSERT_TRUE(jumpServer.start());
    const std::string jumpUUID = "system-ssh-0b5a7310000000000000000000000000000000000000000000000000000000aa";
    foundation::Dictionary jump = strictEndpoint(jumpServer);
    jump.set("name", "bastion");
    jump.set(ConfigKey::UUID, jumpUUID);
    foundation::Dictionary d = strictEndpoint(*server);
    d.set(ConfigKey::UUID, "system-ssh-0b5a7310000000000000000000000000000000000000000000000000000000bb");
    d.set(ConfigKey::systemSSHSourceFile, tempHome().root() + "/.ssh/config");
    d.set(ConfigKey::systemSSHJumpHosts, foundation::Array{jump});
    // The final server is checked strictly too, but its fingerprint counts as confirmed already.
    // That leaves the jump host as the only one to ask about.
    d.set(ConfigKey::hostKeyFingerPrint, confirmedFingerprint(*server));
    // Built directly and not through addRecord, so neither this host nor its hop can be found as a
    // record of the tree.
    auto host = QMSConnection::initWithName("inner", ConnectionTypeHost, d);
    trustJumpHostWhenAsked(host, "bastion", jumpServer);
    EXPECT_EQ(sftptest::readFile(QMSKnownHostsPathForUUID(jumpUUID)).rfind(jumpUUID + " ", 0), 0u);
    // The confirmation was used up where it was kept.
    const foundation::Dictionary config = host->connectionConfig();
    // The pointer leads into config, so the dictionary is held in a local for as long as listed is
    // used.
    const foundation::Array *listed = config.array(ConfigKey::systemSSHJumpHosts);
    ASSERT_TRUE(listed && listed->size() == 1);
    EXPECT_FALSE((*listed)[0].asDictionary()->contains(ConfigKey::hostKeyFingerPrint));
}

TEST_F(SFTPBrowserHostKeyPeerTest, TwoErrorsAskOnceAndAVisibleWindowAsksInASheet) {
    auto connection = addRecord(ConnectionTypeLocalForward, strictEndpoint(*server));
    // Both kinds are left unanswered, so the question stays open whichever form it takes and
    // asSheet can tell which one it was.
    scope.responder->deferKind(appkit::ModalKind::Sheet);
    scope.responder->deferKind(appkit::ModalKind::Alert);
    browser = QMSSFTPWindowController::initWithConnection(connection);
    browser->showWindow();
    ASSERT_TRUE(waitFor([&] { return !scope.responder->seen().empty(); })) << browser->statusField->stringValue();
    EXPECT_TRUE(browser->presentingHostKeyConfirmation);
    EXPECT_TRUE(scope.responder->seen()[0].asSheet);
    // Stands for a second failure arriving while the first question is open: it is dropped and the
    // count stays at one.
    browser->confirmSFTPHostKey(QMSLibSSH2ErrorWithCode(QMSSSHUnknownHostKeyErrorCode, "again"));
    EXPECT_EQ(scope.responder->seen().size(), 1u);
    // A jump host that no longer exists: the error goes to the status line instead.
    auto sheet = browser->window->attachedSheet();
    ASSERT_TRUE(sheet);
    browser->window->endSheet(sheet, appkit::Response::AlertSecondButton);
    // The flag is cleared some time after endSheet. Without the wait the next error could be
    // swallowed as a repeat, and the status line would not change.
    ASSERT_TRUE(waitFor([&] { return !browser->presentingHostKeyConfirmation; }));
    auto error = QMSLibSSH2ErrorWithCode(QMSSSHUnknownHostKeyErrorCode, "SHA256:gone");
    // No record has this UUID, so there is nowhere to store trust and asking would be pointless.
    error.userInfo.set(QMSLibSSH2JumpHostUUIDKey, "00000000-0000-0000-0000-000000000000");
    browser->confirmSFTPHostKey(error);
    EXPECT_EQ(scope.responder->seen().size(), 1u);
    EXPECT_EQ(browser->statusField->stringValue(), "SHA256:gone");
    EXPECT_FALSE(browser->presentingHostKeyConfirmation);
}

}  // namespace

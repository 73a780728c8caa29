// The host test against a real sshd on loopback: the host-key question and its retry, the stored
// result, results of unsaved values held pending, cancelling, and the trust reset.

#include <filesystem>
#include <fstream>
#include <sstream>

#include "HostEditorFixture.h"
#include "model/QMSLog.h"
#include "platform/appkit/Application.h"
#include "platform/foundation/NotificationCenter.h"
#include "support/MachineLock.h"
#include "support/SSHServerFixture.h"
#include "support/SSHTestUser.h"
#include "tunnel/QMSHostKeyVerification.h"
#include "tunnel/QMSLibSSH2Transport.h"

using namespace appkit;
using foundation::Dictionary;
using foundation::Value;

namespace {

// Fixed rather than made per test, so that the known hosts path can be worked out from it without
// a host. It is written in upper case, while the first test finds the recorded entry under the
// lower-case form.
constexpr const char *kUUID = "3F2A9C1E-7B44-4D21-9E0A-5C6B7D8E9F01";

// The helpers here treat a set pane->hostTestTransport as "a test is running" and an empty one as
// "ended". Tests that inspect a run in flight pause the server first, so that the run cannot
// finish before they look.
class HostTestPeerTest : public editortest::HostEditorFixture {
public:
    // A host preset named "Srv" signing in to server with its user key; trusted when asked.
    QMSConnection::Pointer addServerHost(const testsupport::SSHServerFixture &server, bool trusted) {
        // The login settings come with a local bind address and port, which are dropped for a host
        // preset. The port is stored as a string.
        Dictionary settings = server.loginSettings(0);
        settings.erase("localBindAddress");
        settings.erase("localBindPort");
        settings.set("sshPort", std::to_string(server.port()));
        // Without a stored fingerprint the first connection has nothing to compare the key with,
        // so the test ends up at the "Confirm host key" question.
        if (!trusted) settings.erase("hostKeyFingerPrint");
        settings.set("UUID", kUUID);
        auto host = add("Srv", ConnectionTypeHost, settings);
        pane->selectConnection(host);
        return host;
    }
    // Waits until the running test has ended.
    bool waitForTestEnd() {
        // With no test running this returns true at once, so it proves something only after a test
        // has been started.
        return foundation::RunLoop::main().runUntil([&] { return !pane->hostTestTransport; }, 60);
    }
    // Waits until the question with message was asked and the test after it has ended.
    bool waitForTestAfterQuestion(const std::string &message) {
        // The transport alone is not enough: it could be empty before the question has come up,
        // and the wait would then end too early.
        return foundation::RunLoop::main().runUntil([&] { return asked(message) && !pane->hostTestTransport; }, 60);
    }
    bool asked(const std::string &message) const {
        for (auto &seen : scope.responder->seen())
            if (seen.message == message) return true;
        return false;
    }
    // The text must match exactly. A toast left from an earlier step with the same text would
    // satisfy the wait at once, which is why callers clear the toast or wait for a different text.
    bool waitForToast(const std::string &text) {
        return foundation::RunLoop::main().runUntil([&] { return toastText() == text; }, 60);
    }
    void SetUp() override {
        PaneFixture::SetUp();
        // The UUID is the same in each test, so a file left by an earlier one would hold another
        // server's key and turn an unknown key into a changed one. Removing a file that does not
        // exist is not an error.
        std::filesystem::remove(knownHostsFile());
    }
    // Follows the context menu's path: the host travels as the menu item's represented object, so
    // no editor has to be open.
    void contextTest(const QMSConnection::Pointer &host) {
        auto item = MenuItem::make("Test Connection");
        item->setRepresentedObject(host);
        editors->contextTestHostConnection(item.get());
    }
    // Starts a context test of a trusted host on server, paused so that the test waits for it;
    // nullptr (test failed) when the server does not start.
    QMSConnection::Pointer testWaitingForServer(testsupport::SSHServerFixture &server) {
        if (!server.start()) return nullptr;
        auto host = addServerHost(server, true);
        // Paused only once the server is up and the host is added, but before the test starts. The
        // caller has to resume the server when it is done.
        server.pause();
        contextTest(host);
        return host;
    }
    static std::string knownHostsFile() { return QMSKnownHostsPathForUUID(kUUID); }
    // An empty string stands for "no trusted key", so tests can compare with "" instead of
    // unpacking an optional.
    static std::string trusted(const QMSConnection &host) { return QMSLibSSH2Transport::trustedHostKeyFingerprintForHost(host).value_or(""); }
    // "SHA256:..." of a public key file, as ssh-keygen prints it.
    static std::string keygenFingerprint(const std::string &publicKey) {
        // ssh-keygen prints a line such as "256 SHA256:abc comment (ED25519)", so the second word
        // is the fingerprint. If the run gives no output the result is empty, which does not match
        // a real fingerprint.
        auto out = testsupport::runSSHKeygen({"-lf", publicKey, "-E", "sha256"});
        std::istringstream words(out.value_or(""));
        std::string bits, fingerprint;
        words >> bits >> fingerprint;
        return fingerprint;
    }
};

TEST_F(HostTestPeerTest, AnUnknownKeyConfirmedIsTrustedAndAChangedKeyIsForgottenBeforeTheRetry) {
    testsupport::SSHServerFixture server;
    ASSERT_TRUE(server.start());
    auto host = addServerHost(server, false);
    // The answer has to be set up before the click, because the question is raised while the run
    // loop is turning inside the wait.
    scope.responder->clickButton("Confirm host key", "Trust and Retry");

    editors->editConnection(host);
    ASSERT_TRUE(pane->hostEditorActive);
    EXPECT_EQ(field(pane->hostTrustStatusLabel)->stringValue(), "Not trusted yet");
    button("Test Connection")->performClick();
    // Checked before the run loop turns again, so the button and the spinner must change within
    // the click itself.
    EXPECT_EQ(field(pane->hostTestButton)->title(), "Cancel Test");
    EXPECT_TRUE(field(pane->hostTestProgress)->isAnimating());
    ASSERT_TRUE(waitForTestAfterQuestion("Confirm host key")) << server.log();
    EXPECT_EQ(toastText(), "Srv SSH connection test succeeded.") << server.log();
    EXPECT_EQ(field(pane->hostTestButton)->title(), "Test Connection");
    EXPECT_FALSE(field(pane->hostTestProgress)->isAnimating());

    EXPECT_EQ(host->connectionConfig().string("hostLastTestResult"), "success");
    // Seconds counted from 1970 passed 1e9 in 2001, so a current time passes while a missing value
    // read as zero, or a small placeholder, fails.
    EXPECT_GT(host->connectionConfig().real("hostLastTestTime"), 1e9);
    EXPECT_FALSE(host->connectionConfig().contains("hostKeyFingerPrint")) << "the stored host never carries an unconfirmed key";
    // Starts at -1 so that a run that sets no status fails the check. ssh-keygen -F exits with 0
    // only when it finds the entry.
    int status = -1;
    testsupport::runSSHKeygen({"-F", QMSKnownHostsEntryName(kUUID), "-f", knownHostsFile()}, &status);
    EXPECT_EQ(status, 0) << "the key is recorded under the lower-case UUID";
    const std::string expected = keygenFingerprint(server.hostPublicKeyPath(testsupport::SSHKeyType::Ed25519));
    EXPECT_EQ(trusted(*host), expected);
    EXPECT_EQ(field(pane->hostTrustStatusLabel)->stringValue(), expected);
    EXPECT_TRUE(field(pane->hostTrustResetButton)->isEnabled());
    button("Cancel")->performClick();

    // Another server with another key on the same preset: from the context menu this time.
    testsupport::SSHServerFixture other;
    ASSERT_TRUE(other.start());
    {
        // The preset keeps signing in with the first server's user key, so the second server must
        // accept that key too. Appending leaves the keys already listed there in place.
        std::ifstream key(server.userPublicKeyPath());
        std::ofstream(other.authorizedKeysPath(), std::ios::app) << key.rdbuf();
    }
    // Only the port changes. The known hosts entry goes by UUID, so the second server's key is
    // compared with the one recorded for the first.
    host->setConfigForKey("sshPort", std::to_string(other.port()));
    ASSERT_TRUE(root->saveConnections());
    std::string changedText;
    bool fileThereWhileAsked = false;
    scope.responder->onRequest = [&](const ModalRequest &r) -> std::optional<ModalAnswer> {
        if (r.messageText != "Host key changed") return std::nullopt;
        changedText = r.informativeText;
        // Sampled inside the handler, while the question is still open: the old key must survive
        // until the user has agreed.
        fileThereWhileAsked = std::filesystem::exists(knownHostsFile());
        // The retry waits at the paused server, so the file can be looked at before it signs in.
        other.pause();
        return ModalAnswer{Response::AlertFirstButton, {}, {}};
    };
    clearToast();
    contextTest(host);
    // Needs both parts: the text shows that the question was answered, and the transport shows
    // that the retry has started and is held at the paused server.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !changedText.empty() && pane->hostTestTransport; }, 60)) << other.log();
    EXPECT_TRUE(fileThereWhileAsked);
    EXPECT_FALSE(std::filesystem::exists(knownHostsFile())) << "the old key is gone before the retry";
    const std::string otherFingerprint = keygenFingerprint(other.hostPublicKeyPath(testsupport::SSHKeyType::Ed25519));
    EXPECT_NE(changedText.find("has changed"), std::string::npos);
    // Skips the 7 characters of "SHA256:", so the check holds whether or not the message shows
    // that prefix.
    EXPECT_NE(changedText.find(otherFingerprint.substr(7)), std::string::npos) << changedText;
    other.resume();
    ASSERT_TRUE(waitForTestEnd()) << other.log();
    EXPECT_EQ(toastText(), "Srv SSH connection test succeeded.");
    EXPECT_EQ(trusted(*host), otherFingerprint);
}

TEST_F(HostTestPeerTest, CancelledTestsAndQuestionsRecordNothingAndUnsavedValuesWaitForAMatchingSave) {
    testsupport::SSHServerFixture server;
    ASSERT_TRUE(server.start());
    auto host = addServerHost(server, false);
    // Cancel on the question: nothing recorded, nothing trusted.
    contextTest(host);
    // No button was chosen for this question, so the responder's own answer applies, and it counts
    // as Cancel.
    ASSERT_TRUE(waitForTestAfterQuestion("Confirm host key"));
    EXPECT_FALSE(host->connectionConfig().contains("hostLastTestResult"));
    EXPECT_EQ(trusted(*host), "");

    // Cancel Test while the server does not answer.
    host->setConfigForKey("hostKeyFingerPrint", server.hostKeyFingerprint());
    // The fingerprint set just above makes the key a trusted one, so this run waits on the paused
    // server and not on a question.
    editors->editConnection(host);
    server.pause();
    button("Test Connection")->performClick();
    ASSERT_TRUE(pane->hostTestTransport);
    button("Cancel Test")->performClick();
    ASSERT_TRUE(waitForTestEnd());
    server.resume();
    EXPECT_EQ(field(pane->hostTestButton)->title(), "Test Connection");
    EXPECT_TRUE(field(pane->hostTestButton)->isEnabled());
    EXPECT_FALSE(host->connectionConfig().contains("hostLastTestResult"));
    // The toast has not been cleared since the start, so this covers both cancelled tests: neither
    // the refused question nor Cancel Test announces a result.
    EXPECT_EQ(toastText(), "");

    // A test of edited values is held, then dropped by Cancel.
    field(pane->hostNameField)->setStringValue("Srv");
    // "localhost" reaches the same loopback server but differs as text from the stored address, so
    // the test can succeed while its values are still unsaved.
    field(pane->hostAddressField)->setStringValue("localhost");
    button("Test Connection")->performClick();
    ASSERT_TRUE(pane->hostTestTransport);
    ASSERT_TRUE(waitForTestEnd()) << server.log();
    EXPECT_EQ(toastText(), "Srv SSH connection test succeeded.");
    EXPECT_FALSE(host->connectionConfig().contains("hostLastTestResult"));
    EXPECT_EQ(pane->pendingHostTestResult, std::optional<std::string>("success"));
    button("Cancel")->performClick();
    EXPECT_FALSE(pane->pendingHostTestResult);

    // Held again, then stored by a Save of the same values; a changed port drops it.
    editors->editConnection(host);
    // Cancel threw the earlier edit away, so it has to be typed again for the result to be held
    // once more.
    field(pane->hostAddressField)->setStringValue("localhost");
    clearToast();
    button("Test Connection")->performClick();
    ASSERT_TRUE(pane->hostTestTransport);
    ASSERT_TRUE(waitForTestEnd()) << server.log();
    EXPECT_EQ(toastText(), "Srv SSH connection test succeeded.");
    ASSERT_TRUE(pane->pendingHostTestResult);
    button("Save")->performClick();
    // Fetched again by name, so the checks see what the root holds after the save and not the
    // pointer taken before it.
    auto stored = root->getConnectionByName("Srv", ConnectionTypeHost);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->connectionConfig().string("hostLastTestResult"), "success");
    EXPECT_EQ(stored->connectionConfig().string("sshServer"), "localhost");
    // Nothing connects to port 2. It only has to differ from the tested port, so that the stored
    // result no longer describes the saved values.
    field(pane->hostPortField)->setStringValue("2");
    button("Save")->performClick();
    stored = root->getConnectionByName("Srv", ConnectionTypeHost);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->connectionConfig().contains("hostLastTestResult")) << "a changed port drops the result";
}

TEST_F(HostTestPeerTest, DeletingTheHostUnderTestEndsItsTest) {
    testsupport::SSHServerFixture server;
    auto host = testWaitingForServer(server);
    ASSERT_TRUE(host && pane->hostTestTransport);
    auto item = MenuItem::make("Delete");
    item->setRepresentedObject(host);
    editors->contextDeleteConnection(item.get());
    EXPECT_TRUE(confirmSheet());
    // Checked without turning the run loop, so the deletion itself must let go of the transport.
    EXPECT_FALSE(pane->hostTestTransport);
    // The local host pointer still keeps the object alive, so an empty lock means that the pane
    // cleared its reference, not that the host merely expired.
    EXPECT_FALSE(pane->hostTestSource.lock());
    server.resume();
}

// At quit a host test still waiting for its server is stopped, so its run ends, with the log's
// end line, while the exit waits for the transports' runs.
TEST_F(HostTestPeerTest, QuittingStopsAHostTestInFlight) {
    testsupport::SSHServerFixture server;
    auto host = testWaitingForServer(server);
    ASSERT_TRUE(host && pane->hostTestTransport);
    // Only the notification is posted; the application itself does not quit, so the effects can be
    // checked afterwards.
    foundation::NotificationCenter::defaultCenter().post(appkit::kApplicationWillTerminateNotification,
                                                         &appkit::Application::shared());
    EXPECT_FALSE(pane->hostTestTransport);
    // On a busy machine the run may not have begun when the quit came: it still ends, and says so.
    auto ended = [] {
        for (const auto &entry : QMSRecentLogEntries())
            if (entry.string("message").find("event=host_test_ended outcome=cancelled") != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(foundation::RunLoop::main().runUntil(ended, 20));
    // The server is still paused here, so the run must have ended through the cancellation and not
    // through a late answer.
    EXPECT_TRUE(QMSLibSSH2Transport::waitForRunsToEnd(10));
    server.resume();
}

TEST_F(HostTestPeerTest, AFailedWriteKeepsThePreviousResultAndTurnsTheToastIntoAWarning) {
    testsupport::SSHServerFixture server;
    ASSERT_TRUE(server.start());
    auto host = addServerHost(server, true);
    // The old values are chosen to differ from what the coming test would store: "failure" against
    // a success, and a time of 5.0 against the present. Overwriting either one would show.
    host->setConfigForKey("hostLastTestResult", "failure");
    host->setConfigForKey("hostLastTestTime", 5.0);
    // Called after the host has been added, so that only the write of the test result fails.
    makeSavingFail();
    contextTest(host);
    ASSERT_TRUE(waitForTestEnd()) << server.log();
    EXPECT_EQ(toastText(), "Srv SSH connection test succeeded.\nTest result could not be saved.");
    EXPECT_EQ(host->connectionConfig().string("hostLastTestResult"), "failure");
    EXPECT_EQ(host->connectionConfig().real("hostLastTestTime"), 5.0);
}

TEST_F(HostTestPeerTest, AWrongPasswordIsRecordedAsAFailureWithTheTransportsMessage) {
    SKIP_UNLESS_ROOT("password sign-in uses a local test account");
    ASSERT_TRUE(testsupport::ensureSSHTestUser());
    // The preset below carries no user key, so the server has to accept passwords for the sign-in
    // to depend on the one typed.
    testsupport::SSHServerFixture server(testsupport::SSHServerOptions{.passwordAuthentication = true});
    ASSERT_TRUE(server.start());
    auto host = add("Srv", ConnectionTypeHost,
                    Dictionary{{"UUID", kUUID},
                               {"sshServer", "127.0.0.1"},
                               {"sshPort", std::to_string(server.port())},
                               {"sshUsername", testsupport::kSSHTestUserName},
                               {"hostKeyFingerPrint", server.hostKeyFingerprint()}});
    pane->selectConnection(host);
    editors->editConnection(host);
    // The wrong password contains the right one, so the later search of the toast for the right
    // password would also catch the typed one being shown.
    field(pane->hostPasswordField)->setStringValue("not-" + testsupport::sshTestUserPassword());
    // Saved before testing, so the run uses stored values and its result goes straight to the host
    // instead of being held pending.
    button("Save")->performClick();
    clearToast();
    button("Test Connection")->performClick();
    ASSERT_TRUE(waitForTestEnd()) << server.log();
    auto stored = root->getConnectionByName("Srv", ConnectionTypeHost);
    // rfind with position 0 matches only at the start of the text, which leaves the transport's
    // own wording after the prefix open.
    EXPECT_EQ(toastText().rfind("Srv SSH connection test failed: ", 0), 0u) << toastText();
    EXPECT_EQ(toastText().find(testsupport::sshTestUserPassword()), std::string::npos) << "the password is never shown";
    EXPECT_FALSE(field(pane->hostEditorErrorLabel)->isHidden());
    EXPECT_EQ(stored->connectionConfig().string("hostLastTestResult"), "failure");

    // The right password, typed and saved, passes.
    field(pane->hostPasswordField)->setStringValue(testsupport::sshTestUserPassword());
    button("Save")->performClick();
    clearToast();
    button("Test Connection")->performClick();
    ASSERT_TRUE(waitForTestEnd()) << server.log();
    EXPECT_EQ(toastText(), "Srv SSH connection test succeeded.");
    EXPECT_EQ(root->getConnectionByName("Srv", ConnectionTypeHost)->connectionConfig().string("hostLastTestResult"), "success");
}

TEST_F(HostTestPeerTest, TrustResetForgetsTheKeyAndAFailedWriteRestoresIt) {
    testsupport::SSHServerFixture server;
    ASSERT_TRUE(server.start());
    auto host = addServerHost(server, true);
    contextTest(host);
    // This run has to finish first: it writes the known hosts file that SetUp removed, giving the
    // reset something to forget.
    ASSERT_TRUE(waitForTestEnd()) << server.log();
    ASSERT_NE(trusted(*host), "");
    // A copy of all the settings, so the comparison after the failed reset catches any key that
    // was changed, added or lost.
    const Dictionary before = host->connectionConfig();

    makeSavingFail();
    // Set once, it answers both resets in this test: the failing one and the later one from the
    // editor.
    scope.responder->clickButton("Reset trusted host key?", "Reset Trust");
    clearToast();
    // No menu item is passed as sender, so the host is the one that addServerHost selected.
    editors->resetHostTrust(nullptr);
    ASSERT_TRUE(waitForToast("Could not reset host key trust."));
    EXPECT_EQ(host->connectionConfig(), before);
    EXPECT_TRUE(std::filesystem::exists(knownHostsFile()));
    restoreSaving();

    editors->editConnection(host);
    button("Reset Trust...")->performClick();
    ASSERT_TRUE(waitForToast("Host key trust reset."));
    EXPECT_FALSE(std::filesystem::exists(knownHostsFile()));
    auto settings = host->connectionConfig();
    // A reset leaves this mark and takes away the fingerprint and the last result with its time,
    // since that result was obtained with the forgotten key.
    EXPECT_TRUE(settings.boolean("hostTrustReset"));
    EXPECT_FALSE(settings.contains("hostKeyFingerPrint"));
    EXPECT_FALSE(settings.contains("hostLastTestResult"));
    EXPECT_FALSE(settings.contains("hostLastTestTime"));
    EXPECT_EQ(field(pane->hostTrustStatusLabel)->stringValue(), "Not trusted yet");
    EXPECT_FALSE(field(pane->hostTrustResetButton)->isEnabled());
}

TEST_F(HostTestPeerTest, AHostBehindAJumpHostIsTestedThroughIt) {
    // The hop must allow forwarding, because the target is reached through a channel opened on it.
    // The DEBUG level makes sshd log that channel, which the last checks rely on.
    testsupport::SSHServerFixture hop({.logLevel = "DEBUG", .extraConfigLines = {"AllowTcpForwarding yes"}});
    testsupport::SSHServerFixture target;
    ASSERT_TRUE(hop.start());
    ASSERT_TRUE(target.start());
    // Keeps the fingerprint that addServerHost can drop, so neither the hop nor the target raises
    // a host-key question. Each gets its own UUID.
    auto settingsOf = [](const testsupport::SSHServerFixture &server, const std::string &uuid) {
        Dictionary settings = server.loginSettings(0);
        settings.erase("localBindAddress");
        settings.erase("localBindPort");
        settings.set("sshPort", std::to_string(server.port()));
        settings.set("UUID", uuid);
        return settings;
    };
    add("Hop", ConnectionTypeHost, settingsOf(hop, "HOP-1"));
    Dictionary targetSettings = settingsOf(target, kUUID);
    // Names the hop by its UUID, so it must match the one given to "Hop" above. The separate
    // switch below turns the list on.
    targetSettings.set("jumpHostUUIDs", foundation::Array{Value("HOP-1")});
    targetSettings.set("jumpHostsEnabled", 1);
    auto host = add("Srv", ConnectionTypeHost, targetSettings);
    pane->selectConnection(host);
    contextTest(host);
    ASSERT_TRUE(waitForTestEnd()) << hop.log();
    EXPECT_EQ(toastText(), "Srv SSH connection test succeeded.") << hop.log() << target.log();
    EXPECT_EQ(host->connectionConfig().string("hostLastTestResult"), "success");
    const std::string log = hop.log();
    // The target is on loopback and could be reached directly too, so success alone proves little.
    // The hop's log must show a direct-tcpip channel and the target's port.
    EXPECT_NE(log.find("direct-tcpip"), std::string::npos) << log;
    EXPECT_NE(log.find(std::to_string(target.port())), std::string::npos) << log;
}

}  // namespace

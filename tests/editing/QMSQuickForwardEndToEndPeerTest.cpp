// End to end: "Save & Connect" of the quick-forward sheet, opened from a host preset in the pane
// of the real status-menu controller, stores the forward and starts it against sshd; curl then
// fetches a page of a web server on loopback through it, for each way of signing in and for a
// SOCKS proxy.

#include "PaneFixture.h"

#include "editing/QMSQuickForwardSheet.h"
#include "platform/foundation/Process.h"
#include "support/ControllerPaneSupport.h"
#include "support/ControllerPeerSupport.h"
#include "support/MachineLock.h"
#include "support/SSHTestUser.h"

using namespace appkit;
using foundation::Dictionary;
using foundation::Value;
namespace Keys = ConnectionConfigKey;

namespace {

// Joins the controller's peer fixture with a connection pane on screen. A test starts the
// controller first, then calls openPane, adds a host and runs saveAndConnect for each forward,
// since the pane is built on the controller's own connections.
class QuickForwardEndToEndPeerTest : public controller_peer::ControllerPeerTest {
protected:
    void openPane() {
        scope.responder->deferKind(ModalKind::Sheet);
        owner = std::make_shared<viewtest::ControllerOwner>(controller);
        window = Window::make({0, 0, 1000, 640});
        pane = editortest::showPaneWithEditors(controller->connections(), owner, window);
        // The quick-forward sheet is opened through the concrete editors type, so the pane's
        // editing object is cast once here and kept.
        editors = std::dynamic_pointer_cast<QMSConnectionEditors>(pane->editing);
        ASSERT_TRUE(editors);
    }
    void TearDown() override {
        // The pane works on the controller's connections, so this fixture lets go of it before the
        // base class cleans up.
        pane.reset();
        ControllerPeerTest::TearDown();
    }
    // Runs the sheet of type on host: listening on port, the web server as destination (forwards),
    // signing in as mode says with secret (a password or a key file); the stored connection.
    QMSConnection::Pointer saveAndConnect(const QMSConnection::Pointer &host, ConnectionType type, int mode, std::uint16_t port,
                                          const std::string &secret = {}) {
        auto sheet = editortest::openQuickForwardSheet(*editors, *pane, window, host, type);
        EXPECT_TRUE(sheet);
        // ASSERT macros cannot be used in a function that returns a value; null hands the failure
        // to the caller's ASSERT_TRUE.
        if (!sheet) return nullptr;
        sheet->bindPortField->setStringValue(std::to_string(port));
        // The handler is called by hand, as an edit of the field would do; the name read below
        // then carries this port.
        sheet->quickFieldChanged(nullptr);
        // A SOCKS proxy sheet has no destination fields, and its combo is null.
        if (sheet->targetHostCombo) {
            sheet->targetHostCombo->setStringValue("127.0.0.1");
            sheet->targetPortField->setStringValue(std::to_string(httpPort));
        }
        sheet->authModeControl->setSelectedSegment(mode);
        sheet->authModeChanged(nullptr);
        // The secret goes only into the field its mode uses; with host credentials it is left
        // unused.
        if (mode == QMSQuickForwardSheet::Password) sheet->passwordField->setStringValue(secret);
        if (mode == QMSQuickForwardSheet::IdentityFile) sheet->identityField->setStringValue(secret);
        // Read before saving, because the generated name is the key that finds the stored
        // connection once the sheet is gone.
        const std::string name = sheet->nameField->stringValue();
        sheet->handleSave(nullptr);
        // Saving ends on the run loop, and a closed sheet is the sign of success. A refused save
        // keeps the sheet attached, so after 20 seconds the failure shows the sheet's own error
        // text.
        EXPECT_TRUE(foundation::RunLoop::main().runUntil([&] { return window->attachedSheet() == nullptr; }, 20))
            << sheet->errorLabel->stringValue();
        auto stored = controller->connections()->getConnectionByName(name, type);
        if (stored) records.push_back(stored);
        return stored;
    }
    // With --socks5-hostname curl leaves resolving the target to the proxy. It gives up after 5
    // seconds, and the fallback text cannot equal the page, so a run that failed also fails the
    // comparison.
    static std::string curlThroughSOCKS(std::uint16_t proxyPort, std::uint16_t webPort) {
        auto result = foundation::runProcess("/usr/bin/curl",
                                             {"-s", "--max-time", "5", "--socks5-hostname", "127.0.0.1:" + std::to_string(proxyPort),
                                              "http://127.0.0.1:" + std::to_string(webPort) + "/hello.txt"},
                                             std::nullopt, 10);
        return result.ok() ? result->standardOutput : std::string("(curl failed to run)");
    }

    std::shared_ptr<viewtest::ControllerOwner> owner;
    std::shared_ptr<QMSConnectionViewController> pane;
    std::shared_ptr<QMSConnectionEditors> editors;
    std::shared_ptr<Window> window;
};

// No forward is stopped before the next one starts. Each listens on a port of its own, so a page
// fetched through one port shows that this very forward works.
TEST_F(QuickForwardEndToEndPeerTest, SaveAndConnectForwardsThroughSSHForEveryWayOfSigningIn) {
    testsupport::SSHServerFixture server;
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(startHTTPServer());
    startController(controller_peer::Runner::InProcess);
    openPane();
    auto host = addConnection("sshd", ConnectionTypeHost, signIn(server, server.userName(), {{Keys::UUID, Value("HOST-SSHD")}}));
    // The host was added after the pane was shown; the list must hold it before a sheet is opened
    // from it.
    pane->reloadConnectionListPreservingSelection();

    // Host credentials: linked to the preset.
    const std::uint16_t linkedPort = testsupport::freeTCPPort();
    auto linked = saveAndConnect(host, ConnectionTypeLocalForward, QMSQuickForwardSheet::HostCredentials, linkedPort);
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->connectionConfig().string(Keys::hostProfileUUID), "HOST-SSHD");
    ASSERT_TRUE(waitForState({linked}, ConnectionStatusConnected, 30)) << recentLog();
    EXPECT_EQ(curl(linkedPort), "hello through the tunnel\n");

    // An identity file of its own.
    const std::uint16_t keyPort = testsupport::freeTCPPort();
    auto withKey = saveAndConnect(host, ConnectionTypeLocalForward, QMSQuickForwardSheet::IdentityFile, keyPort, server.userKeyPath());
    ASSERT_TRUE(withKey);
    // With its own key the forward has no link to the preset, not even an empty one.
    EXPECT_FALSE(withKey->connectionConfig().contains(Keys::hostProfileUUID));
    ASSERT_TRUE(waitForState({withKey}, ConnectionStatusConnected, 30)) << recentLog();
    EXPECT_EQ(curl(keyPort), "hello through the tunnel\n");

    // A SOCKS proxy on the preset serves curl's requests. Its start asks whether UDP may be
    // relayed; the user answers "not now".
    auto consent = foundation::NotificationCenter::defaultCenter().addObserver(
        QMSUDPRelayConsentRequestedNotification, nullptr, [this](const foundation::Notification &n) {
            for (auto &c : controller->connections()->allConnections())
                if (c.get() == n.object) c->setSocksUDPConsentPending(false);
        });
    const std::uint16_t socksPort = testsupport::freeTCPPort();
    auto socks = saveAndConnect(host, ConnectionTypeSOCKSProxy, QMSQuickForwardSheet::HostCredentials, socksPort);
    ASSERT_TRUE(socks);
    ASSERT_TRUE(waitForState({socks}, ConnectionStatusConnected, 30)) << recentLog();
    // The web server's port travels in curl's request here; the stored proxy has no destination.
    EXPECT_EQ(curlThroughSOCKS(socksPort, httpPort), "hello through the tunnel\n");
}

TEST_F(QuickForwardEndToEndPeerTest, SaveAndConnectSignsInWithATypedPassword) {
    SKIP_UNLESS_ROOT("password sign-in uses a local test account");
    ASSERT_TRUE(testsupport::ensureSSHTestUser());
    testsupport::SSHServerFixture server(testsupport::SSHServerOptions{.passwordAuthentication = true});
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(startHTTPServer());
    startController(controller_peer::Runner::InProcess);
    openPane();
    // The preset names server, port and user but no password or key, so the secret typed into the
    // sheet is what signs in.
    auto host = addConnection("sshd", ConnectionTypeHost,
                              Dictionary{{Keys::UUID, Value("HOST-PW")},
                                         {Keys::sshServer, Value("127.0.0.1")},
                                         {Keys::sshPort, Value(std::to_string(server.port()))},
                                         {Keys::sshUsername, Value(testsupport::kSSHTestUserName)}});
    pane->reloadConnectionListPreservingSelection();

    const std::uint16_t port = testsupport::freeTCPPort();
    auto forward = saveAndConnect(host, ConnectionTypeLocalForward, QMSQuickForwardSheet::Password, port, testsupport::sshTestUserPassword());
    ASSERT_TRUE(forward);
    EXPECT_EQ(forward->connectionConfig().string(Keys::sshUsername), testsupport::kSSHTestUserName);
    EXPECT_FALSE(forward->connectionConfig().contains(Keys::sshPassword)) << "the password lives in the keychain";
    ASSERT_TRUE(waitForState({forward}, ConnectionStatusConnected, 30)) << recentLog();
    EXPECT_EQ(curl(port), "hello through the tunnel\n");
}

}  // namespace

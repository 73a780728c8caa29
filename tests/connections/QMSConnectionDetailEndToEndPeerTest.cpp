// The connection details against a real connection: the pane owner's status-menu controller, the
// connection runner on the in-process transport and OpenSSH's sshd on loopback. "Connect" reads
// "Connecting..." and then "Disconnect"; when sshd and its sessions go away the button offers
// "Retry".

#include <gtest/gtest.h>

#include "connections/QMSConnectionViewController.h"
#include "model/QMSConnectionLifecycle.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "shell/QMSAppDelegate.h"
#include "shell/QMSController.h"
#include "shell/QMSPrefsWindowControllerInterface.h"
#include "support/AppKitDriver.h"
#include "support/SSHServerFixture.h"
#include "support/TempHome.h"
#include "tunnel/QMSConnectionProcess.h"
#include "tunnel/QMSLibSSH2Transport.h"
#include "DetailTestSupport.h"

using namespace appkit;
using foundation::Dictionary;
using foundation::Value;

namespace {

using detailtest::Owner;
using DetailQuietPane = detailtest::DetailPane;

// Takes one local forward through the whole connection stack and judges it by the primary button
// alone: press, connected, server cut, retry offered. The setup replaces process-wide state
// (defaults, keychain backend, transport and runner factories), which the closing lines put back
// by hand. Status changes reach the button while the main run loop turns, so each wait spins that
// loop until the title changes.
TEST(ConnectionDetailEndToEndPeerTest, ConnectReadsConnectingThenDisconnectAndALostServerOffersRetry) {
    testsupport::TempHome home;
    appkit_test::AppKitScope scope;
    testsupport::SSHServerFixture server;
    ASSERT_TRUE(server.start());
    // The reset comes before the transport flag is set, as it would otherwise wipe the flag again.
    foundation::UserDefaults::resetForTesting();
    foundation::UserDefaults::standard().set(QMSLibSSH2TransportEnabled, true);
    security::Keychain::setBackend(std::make_shared<security::MemoryKeychainStore>());
    QMSLibSSH2Transport::installWithConnectionRunner();
    // The unknown host key is accepted.
    scope.responder->answerKind(ModalKind::ModalWindow, {1, {}, {}});

    auto delegate = std::make_shared<QMSAppDelegate>();
    delegate->setPrefsWindowController(std::make_shared<QMSDefaultPrefsWindowController>());
    delegate->makeStatusMenu();
    auto owner = std::make_shared<Owner>();
    owner->owned = QMSController::initWithDelegate(delegate);
    owner->owned->appConfig()->setConfigForKey("useNotificationCenter", false);
    auto tree = owner->owned->connections();
    tree->addContainerForConnectionType(ConnectionTypeLocalForward);
    // Nothing is sent through the forward, so no service has to listen on the remote port. With
    // autoReconnect off, a lost server ends in "Retry"; a scheduled reconnect would read "Cancel
    // Retry" instead.
    auto forward = QMSConnection::initWithName(
        "web", ConnectionTypeLocalForward,
        Dictionary{{"sshServer", "127.0.0.1"}, {"sshPort", std::to_string(server.port())}, {"sshUsername", server.userName()},
                   {"useCustomIdentity", 1}, {"sshIdentityFile", server.userKeyPath()}, {"localBindAddress", "127.0.0.1"},
                   {"localBindPort", std::to_string(testsupport::freeTCPPort())}, {"remoteHost", "127.0.0.1"}, {"remotePort", "9"},
                   {"autoReconnect", false}});
    ASSERT_TRUE(tree->addRootConnection(forward).has_value());

    auto pane = QMSConnectionViewController::make<DetailQuietPane>();
    pane->setPrefsController(owner);
    pane->setRootContents(tree);
    auto window = Window::make({0, 0, 1000, 700});
    pane->setPrefsWindow(window);
    window->setContentView(pane->view());
    window->makeKeyAndOrderFront();
    pane->selectConnection(forward);
    auto button = pane->detailPrimaryButton.lock();
    ASSERT_TRUE(button);
    EXPECT_EQ(button->title(), "Connect");

    // No loop turn lies between the click and the next check, so "Connecting..." has to be shown
    // within the click itself.
    button->performClick();
    EXPECT_EQ(button->title(), "Connecting...");
    auto &loop = foundation::RunLoop::main();
    // The 30 seconds are an upper bound, not a delay: the wait ends as soon as the title matches,
    // and a timeout prints the title it was stuck on.
    EXPECT_TRUE(loop.runUntil([&] { return button->title() == "Disconnect"; }, 30)) << button->title();
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(button->bezelColor(), Color::sRGB(0.71, 0.14, 0.10));

    // sshd and its session processes go at once: the connection is cut.
    server.killAll();
    EXPECT_TRUE(loop.runUntil([&] { return button->title() == "Retry"; }, 60)) << button->title();
    EXPECT_EQ(button->bezelColor(), Color::sRGB(0.68, 0.35, 0.08));
    EXPECT_FALSE(pane->detailProgressIndicator.lock()->isAnimating());

    QMSConnectionLifecycle::stopConnectionSynchronous(forward);
    // The condition is never true, so the loop simply turns for 0.3 seconds and queued work can
    // run while the pane, window and controller still exist.
    loop.runUntil([] { return false; }, 0.3);
    pane.reset();
    window.reset();
    owner->owned.reset();
    // These hooks are global, so leaving them set would carry this test's transport, runner and
    // keychain into later tests of the same process.
    QMSConnectionProcess::setTransportFactory(nullptr);
    QMSConnectionRunner::setFactory(nullptr);
    security::Keychain::setBackend(nullptr);
    foundation::UserDefaults::resetForTesting();
    StatusBar::system().reset();
}

}  // namespace

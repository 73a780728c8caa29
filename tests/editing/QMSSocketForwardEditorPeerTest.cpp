// End to end: a local forward to a Unix socket on the SSH server's side, made in the editor (kind
// pop-up, socket path), stored and started by the real status-menu controller against sshd, carries
// a socat socket server's answer, and its path then leads the socket-path history.

#include "EditorFixture.h"

#include <filesystem>

#include "editing/QMSEditorLayoutViews.h"
#include "platform/foundation/Process.h"
#include "support/ControllerPeerSupport.h"

using namespace appkit;
namespace Keys = ConnectionConfigKey;

namespace {

// Runs the whole path of a socket forward: socat answers on a Unix socket, the editor builds the
// configuration, and the controller starts it against a test sshd. A second socat then connects to
// the local TCP port and must read the answer back through the tunnel. The server and the socket
// must be up before the connection starts, and the editor's saved configuration is the only source
// of the forward's settings.
class SocketForwardEditorPeerTest : public controller_peer::ControllerPeerTest {};

TEST_F(SocketForwardEditorPeerTest, ASocketForwardSavedFromTheEditorConnectsAndIsRemembered) {
    testsupport::SSHServerOptions options;
    // sshd forwards to Unix sockets only while this option permits it, so the test states it
    // itself.
    options.extraConfigLines = {"AllowStreamLocalForwarding yes"};
    testsupport::SSHServerFixture server(options);
    ASSERT_TRUE(server.start());
    testsupport::TempFolder sockets{"tallowgate-sockets"};
    const std::string socketPath = sockets.file("target.sock");
    // A Unix socket address holds about 108 bytes of path on Linux, so a long temporary folder
    // name is caught here and not as an obscure bind error.
    ASSERT_LE(socketPath.size(), 100u);
    testsupport::PeerProcess target;
    // With fork, socat keeps listening after a connection, and each one runs the echo afresh.
    ASSERT_TRUE(target.launch("/usr/bin/socat", {"UNIX-LISTEN:" + socketPath + ",fork", "SYSTEM:echo hello-from-the-socket"}));
    // launch returns before socat has bound its socket, so the test waits for the path to appear.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return std::filesystem::exists(socketPath); }, 10));
    startController(controller_peer::Runner::InProcess);

    // The editor, as the pane holds it, filled in as the user would.
    auto owner = std::make_shared<editortest::OwnerDouble>();
    auto pane = QMSConnectionViewController::make();
    pane->setRootContents(controller->connections());
    pane->setPrefsController(owner);
    auto editor = QMSConnectionWindowController::make<QMSLocalForwardWindowController>();
    editor->user = editortest::userInGroups({"users"});
    editor->connectionController = pane;
    std::vector<EditorResponse> responses;
    auto host = Window::make({0, 0, 700, 700});
    // The view is built before initWithConnection, which loads values into its controls.
    host->setContentView(editor->embeddedEditorViewForHostWindow(host, [&](EditorResponse r) { responses.push_back(r); }));
    host->makeKeyAndOrderFront();
    editor->initWithConnection(nullptr);
    const std::uint16_t localPort = testsupport::freeTCPPort();
    auto type = [&](TextField &field, const std::string &text) {
        ASSERT_TRUE(appkit_test::replaceText(field, text));
        // Ending the edit commits the text, as leaving the field would.
        host->endEditing();
    };
    type(*editor->nameField, "Socket");
    type(*editor->sshServerField, "127.0.0.1");
    type(*editor->sshPortField, std::to_string(server.port()));
    type(*editor->sshUsernameField, server.userName());
    ASSERT_TRUE(appkit_test::click(*editor->useCustomIDBox));
    type(*editor->sshIdentityField, server.userKeyPath());
    type(*editor->localAddressField, "127.0.0.1");
    type(*editor->localPortField, std::to_string(localPort));
    auto &row = editor->forwardEndpointRows.front();
    // The kind is chosen before the path is typed, since the socket field belongs to that choice.
    ASSERT_TRUE(appkit_test::choosePopUpItem(*row.picker, *scope.responder, "Remote Unix Socket"));
    type(*row.socket, socketPath);
    ASSERT_TRUE(editor->addButton->isEnabled());
    ASSERT_TRUE(appkit_test::click(*editor->addButton));
    ASSERT_EQ(responses, std::vector<EditorResponse>{EditorResponseStore});

    record = addConnection("Socket", ConnectionTypeLocalForward, editor->configurationForSave());
    EXPECT_EQ(record->configForKey(Keys::remoteTargetEndpointType).stringValue(), "unix");
    controller->startConnection(record);
    ASSERT_TRUE(waitForState(ConnectionStatusConnected, 30)) << recentLog();
    // -u copies only from the port to standard output, and -T 5 ends an idle transfer; the outer
    // limit of 15 seconds covers a client that hangs.
    auto answer = foundation::runProcess("/usr/bin/socat", {"-T", "5", "-u", "TCP:127.0.0.1:" + std::to_string(localPort), "STDOUT"},
                                         std::nullopt, 15);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->standardOutput, "hello-from-the-socket\n") << recentLog();
    const auto history = QMSConnection::socketPathHistoryForType(ConnectionTypeLocalForward);
    ASSERT_FALSE(history.empty());
    // The newest path comes first.
    EXPECT_EQ(history.front(), socketPath);
    editor->endEmbeddedPresentation();
}

}  // namespace

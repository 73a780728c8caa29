// End to end against sshd: a remote forward saved from the editor with a remote script runs the
// script on the server once connected (its output in the log), and a SOCKS proxy saved with UDP
// consent relays a datagram to a UDP echo on 127.0.0.1 without asking for consent again.

#include "EditorFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "model/QMSLog.h"
#include "platform/foundation/NotificationCenter.h"
#include "support/ControllerPeerSupport.h"
#include "support/LoopbackSocket.h"

using namespace appkit;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Answers every datagram on 127.0.0.1:port() with the same bytes, until destroyed.
class UDPEcho {
public:
    // The zeroed address leaves the port at 0, so the kernel picks a free one, and getsockname
    // reads it back. The thread starts last because it uses the descriptor straight away.
    UDPEcho() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
        // The socket address holds the port in network byte order, while port() returns it in host
        // order.
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                // A timeout after 100 ms or an error returns to the loop condition. This bounds
                // how long the destructor waits for the thread to notice the stop flag when no
                // traffic arrives.
                if (::poll(&p, 1, 100) != 1) continue;
                std::uint8_t buffer[2048];
                sockaddr_in from{};
                socklen_t fromLength = sizeof from;
                const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
                if (n > 0) ::sendto(fd_, buffer, size_t(n), 0, reinterpret_cast<sockaddr *>(&from), fromLength);
            }
        });
    }
    // The order matters: set the flag, join, then close. Closing first would let the thread poll a
    // descriptor that is gone or already reused.
    ~UDPEcho() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Atomic because the destructor writes it while the echo thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A connection to the proxy whose reads give up after 10 s, or -1.
int connectTCP(std::uint16_t port) {
    int fd = testsupport::connectLoopbackTCP(port);
    timeval timeout{10, 0};
    // With this option a silent proxy makes recv fail instead of blocking for good, and readBytes
    // takes that failure as the end of the data.
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

// Reads exactly count bytes (fewer when the peer ends or times out).
Bytes readBytes(int fd, size_t count) {
    Bytes out(count);
    size_t got = 0;
    // TCP may deliver an answer in pieces, so reading goes on until count bytes are there. A
    // result of 0 (peer closed) or -1 (error or timeout) ends it early, and the buffer is cut to
    // what arrived.
    while (got < count) {
        const ssize_t n = ::recv(fd, out.data() + got, count - got, 0);
        if (n <= 0) break;
        got += size_t(n);
    }
    out.resize(got);
    return out;
}

// One SOCKS5 UDP ASSOCIATE on the proxy at socksPort: sends payload to 127.0.0.1:target through
// the relay and returns the payload of the answer, or nothing.
Bytes relayOnce(std::uint16_t socksPort, std::uint16_t target, const Bytes &payload) {
    // The control connection stays open until the datagram exchange is over, because a SOCKS5 UDP
    // association ends with the TCP connection that asked for it.
    int control = connectTCP(socksPort);
    if (control < 0) return {};
    const Bytes request{5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    ::send(control, request.data(), request.size(), MSG_NOSIGNAL);
    // Twelve bytes are the 2-byte method choice plus a 10-byte reply carrying an IPv4 address.
    const Bytes answer = readBytes(control, 12);
    Bytes echoed;
    // The size test comes first, since a short answer would make the indexes invalid. Byte 1 is
    // the chosen method and byte 3 the reply code, and both must be 0.
    if (answer.size() == 12 && answer[1] == 0 && answer[3] == 0) {
        // The port is in the last two bytes, high byte first: 31 and 144 give 31 * 256 + 144 =
        // 8080. The address in bytes 6 to 9 is not used; the relay is addressed on loopback.
        const std::uint16_t relayPort = std::uint16_t(answer[10] << 8 | answer[11]);
        int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in relay{};
        relay.sin_family = AF_INET;
        relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        relay.sin_port = htons(relayPort);
        // The SOCKS5 UDP header takes ten bytes: two reserved, fragment 0, address type 1 (IPv4),
        // four address bytes and the target port with its high byte first.
        Bytes datagram{0, 0, 0, 1, 127, 0, 0, 1, std::uint8_t(target >> 8), std::uint8_t(target)};
        datagram.insert(datagram.end(), payload.begin(), payload.end());
        // Datagrams can be lost, so the same one is sent up to three times with a wait of up to 3
        // s each.
        for (int attempt = 0; attempt < 3 && echoed.empty(); ++attempt) {
            ::sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&relay), sizeof relay);
            pollfd p{udp, POLLIN, 0};
            if (::poll(&p, 1, 3000) != 1) continue;
            std::uint8_t buffer[2048];
            const ssize_t n = ::recv(udp, buffer, sizeof buffer, 0);
            // An answer carries the same kind of ten-byte header, which is cut off here. One with
            // nothing after the header leaves echoed empty and leads to another attempt.
            if (n > 10) echoed.assign(buffer + 10, buffer + n);
        }
        ::close(udp);
    }
    ::close(control);
    return echoed;
}

// Matches a part of the message, so callers can leave out text that varies, such as a host name.
bool logged(const std::string &needle) {
    for (const auto &entry : QMSRecentLogEntries())
        if (entry.string("message").find(needle) != std::string::npos) return true;
    return false;
}

// Joins the running controller of the base fixture with a real editor, so a test can fill in
// fields, save, and start a connection from exactly what the editor produced.
class PostConnectPagesPeerTest : public controller_peer::ControllerPeerTest {
protected:
    // An editor of type Editor as the pane holds it, lent to a key window, for a new connection.
    template <class Editor>
    std::shared_ptr<Editor> makeEditor() {
        owner = std::make_shared<editortest::OwnerDouble>();
        pane = QMSConnectionViewController::make();
        pane->setRootContents(controller->connections());
        pane->setPrefsController(owner);
        auto editor = QMSConnectionWindowController::make<Editor>();
        editor->user = editortest::userInGroups({"users"});
        editor->connectionController = pane;
        host = Window::make({0, 0, 700, 700});
        // The editor's responses are only collected here, so each test stores the configuration
        // itself after checking them.
        host->setContentView(editor->embeddedEditorViewForHostWindow(host, [this](EditorResponse r) { responses.push_back(r); }));
        host->makeKeyAndOrderFront();
        editor->initWithConnection(nullptr);
        return editor;
    }
    void type(TextField &field, const std::string &text) {
        ASSERT_TRUE(appkit_test::replaceText(field, text));
        // Ending the edit commits the text to the field before the next field or button is used.
        host->endEditing();
    }
    // The SSH fields of editor for server, logging in with the user key.
    void fillSSH(QMSConnectionWindowController &editor, const testsupport::SSHServerFixture &server, const std::string &name) {
        type(*editor.nameField, name);
        type(*editor.sshServerField, "127.0.0.1");
        type(*editor.sshPortField, std::to_string(server.port()));
        type(*editor.sshUsernameField, server.userName());
        // The custom identity is switched on before its path is typed in.
        ASSERT_TRUE(appkit_test::click(*editor.useCustomIDBox));
        type(*editor.sshIdentityField, server.userKeyPath());
    }

    std::shared_ptr<editortest::OwnerDouble> owner;
    std::shared_ptr<QMSConnectionViewController> pane;
    std::shared_ptr<Window> host;
    std::vector<EditorResponse> responses;
};

TEST_F(PostConnectPagesPeerTest, ARemoteScriptSavedInTheEditorRunsOnTheServer) {
    // "GatewayPorts clientspecified" makes sshd honour the bind address that the client asks for
    // in a remote forward.
    testsupport::SSHServerFixture server({.extraConfigLines = {"AllowTcpForwarding yes", "GatewayPorts clientspecified"}});
    ASSERT_TRUE(server.start());
    startController(controller_peer::Runner::InProcess);
    auto editor = makeEditor<QMSRemoteForwardWindowController>();
    fillSSH(*editor, server, "Back");
    type(*editor->localAddressField, "127.0.0.1");
    type(*editor->localPortField, std::to_string(testsupport::freeTCPPort()));
    type(*editor->remoteHostField, "127.0.0.1");
    type(*editor->remoteHostPortField, std::to_string(testsupport::freeTCPPort()));
    // The process ID keeps the marker distinct from text that another run may have produced.
    const std::string marker = "tg-remote-script-" + std::to_string(::getpid());
    ASSERT_TRUE(appkit_test::click(*editor->remoteScriptEnabledCheckbox));
    // The server's shell replaces $(hostname), so the log check below stops at "from". Its
    // "stdout: " prefix tells the script's output apart from the script's own text.
    editor->remoteScriptTextView->insertText("echo " + marker + " from $(hostname)\n");
    ASSERT_TRUE(appkit_test::click(*editor->addButton));
    // Comparing the whole list also fails when the button answers twice.
    ASSERT_EQ(responses, std::vector<EditorResponse>{EditorResponseStore});

    record = addConnection("Back", ConnectionTypeRemoteForward, editor->configurationForSave());
    controller->startConnection(record);
    ASSERT_TRUE(waitForState(ConnectionStatusConnected, 30)) << recentLog();
    // Being connected does not mean that the script has finished, so its output gets a wait of its
    // own.
    EXPECT_TRUE(foundation::RunLoop::main().runUntil([&] { return logged("stdout: " + marker + " from"); }, 30)) << recentLog();
    EXPECT_TRUE(logged("Remote script started shell=sh"));
    editor->endEmbeddedPresentation();
}

TEST_F(PostConnectPagesPeerTest, UDPConsentGivenInTheEditorRelaysWithoutAskingAgain) {
    // The relay needs Python 3 on the server, and SetEnv gives sessions a PATH on which it can be
    // found.
    testsupport::SSHServerFixture server({.extraConfigLines = {"AllowTcpForwarding yes", "SetEnv PATH=/usr/local/bin:/usr/bin:/bin"}});
    ASSERT_TRUE(server.start());
    UDPEcho echo;
    startController(controller_peer::Runner::InProcess);
    int consentRequests = 0;
    // Registered before the editor exists, so a consent request is counted whether it comes while
    // editing, connecting or relaying.
    auto observer = foundation::NotificationCenter::defaultCenter().addObserver(
        QMSUDPRelayConsentRequestedNotification, nullptr, [&](const foundation::Notification &) { ++consentRequests; });

    auto editor = makeEditor<QMSProxyWindowController>();
    fillSSH(*editor, server, "Proxy");
    const std::uint16_t socksPort = testsupport::freeTCPPort();
    type(*editor->localAddressField, "127.0.0.1");
    type(*editor->localPortField, std::to_string(socksPort));
    // The reply to the consent alert must be in place before the click that raises it.
    scope.responder->clickButton("Enable UDP over SSH", "Enable");
    ASSERT_TRUE(appkit_test::click(*editor->socksUDPEnabledButton));
    ASSERT_TRUE(editor->socksUDPEnabledButton->isOn());
    ASSERT_TRUE(appkit_test::click(*editor->addButton));
    ASSERT_EQ(responses, std::vector<EditorResponse>{EditorResponseStore});

    record = addConnection("Proxy", ConnectionTypeSOCKSProxy, editor->configurationForSave());
    // Checks that the consent went through the saved configuration into the record, before the
    // connection depends on it.
    ASSERT_TRUE(record->socksUDPRelayEnabled());
    controller->startConnection(record);
    ASSERT_TRUE(waitForState(ConnectionStatusConnected, 30)) << recentLog();
    // The relay is ready once the server's Python 3 was found; until then an association fails.
    const Bytes payload{'t', 'g', '-', 'u', 'd', 'p', 0, 1, 2};
    // Kept outside the lambda so that the last result survives the wait. Each try opens a new
    // association, and if none succeeds within the limit this stays empty and the comparison below
    // fails.
    Bytes echoed;
    foundation::RunLoop::main().runUntil([&] {
        echoed = relayOnce(socksPort, echo.port(), payload);
        return !echoed.empty();
    }, 60);
    // The payload contains a zero byte, so equality also shows that binary data passes through
    // uncut.
    EXPECT_EQ(echoed, payload) << recentLog();
    // A request would have been raised (pending) before the association failed.
    EXPECT_FALSE(record->socksUDPConsentPending());
    EXPECT_EQ(consentRequests, 0);
    editor->endEmbeddedPresentation();
}

}  // namespace

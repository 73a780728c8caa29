// The HTTP CONNECT tunnel against real proxies on loopback: tinyproxy for the ordinary 200 and
// 407 answers, and a scripted python3 proxy for the misbehaving ones.

#include "tunnel/QMSLibSSH2Sockets.h"

#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/FileContents.h"
#include "support/PeerProcess.h"
#include "support/TempHome.h"
#include "support/TinyproxyFixture.h"
#include "tunnel/QMSLibSSH2Error.h"
#include "tunnel/QMSLibSSH2Handles.h"
#include "tunnel/TunnelTestSupport.h"

using tunnel::FileDescriptor;

namespace {

// Listens on a free port of its own choosing and writes it to <folder>/ready (whole, through a
// rename), accepts one client, stores the request header it sent in <folder>/request, then
// behaves as the scenario says. A port chosen by the test could be taken before the script binds it.
const char *kScriptedProxy = R"PY(
import os, socket, sys, time
scenario, folder = sys.argv[1], sys.argv[2]
server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.bind(("127.0.0.1", 0))
server.listen(1)
with open(folder + "/ready.tmp", "w") as f:
    f.write(str(server.getsockname()[1]))
os.rename(folder + "/ready.tmp", folder + "/ready")
while True:
    # Connections that send nothing (readiness probes) are skipped.
    client, _ = server.accept()
    request = b""
    while b"\r\n\r\n" not in request:
        chunk = client.recv(1)
        if not chunk:
            break
        request += chunk
    if request:
        break
    client.close()
open(folder + "/request", "wb").write(request)
if scenario == "malformed":
    client.sendall(b"garbage\r\n\r\n")
elif scenario == "huge":
    client.sendall(b"HTTP/1.1 200 OK\r\nX-Filler: " + b"a" * 40000 + b"\r\n\r\n")
elif scenario == "early-close":
    client.sendall(b"HTTP/1.1 200 Connection established\r\nX-Half: ")
elif scenario == "data-after":
    client.sendall(b"HTTP/1.0 200 Connection established\r\nVia: test\r\n\r\nSSH-2.0-Scripted\r\n")
elif scenario == "forbidden":
    client.sendall(b"HTTP/1.1 403 Forbidden\r\n\r\n")
elif scenario == "auth":
    client.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n")
elif scenario == "silent":
    time.sleep(30)
time.sleep(1)
client.close()
)PY";

// Runs kScriptedProxy for one scenario. The script serves a single client that sends a request and
// then ends, so a test needs a new object for each tunnel attempt. Members are destroyed in
// reverse order, so process_ goes before folder_, and the script's working folder outlives the
// object that runs it.
class ScriptedProxy {
public:
    // Returns true once the script has published its port. Callers have to assert the result,
    // because port_ stays 0 after a failure and connecting to that port proves nothing.
    bool start(const std::string &scenario) {
        std::string python = testsupport::requireProgram("python3", "python3");
        if (python.empty()) return false;
        std::string script = folder_.write("proxy.py", kScriptedProxy);
        if (!process_.launch(python, {script, scenario, folder_.path()})) return false;
        // A busy machine can take seconds to start python3; a script that failed ends at once.
        tunneltest::waitFor([&] { return access(folder_.file("ready").c_str(), F_OK) == 0 || !process_.isRunning(); }, 60);
        // The script writes ready.tmp and then renames it, so a ready file that exists already
        // holds the whole number. An empty text becomes port 0 and never reaches std::stoi, which
        // throws when there are no digits.
        const std::string ready = testsupport::readFile(folder_.file("ready"));
        port_ = ready.empty() ? 0 : std::uint16_t(std::stoi(ready));
        EXPECT_NE(port_, 0) << process_.output();
        return port_ != 0;
    }
    std::uint16_t port() const { return port_; }
    // The script stores the request before it answers, so after an opened tunnel the wait ends at
    // once. The bytes are the client's own, up to and including the blank line, which allows an
    // exact comparison.
    std::string request() const {
        tunneltest::waitFor([&] { return access(folder_.file("request").c_str(), F_OK) == 0; }, 5);
        return testsupport::readFile(folder_.file("request"));
    }

private:
    testsupport::TempFolder folder_{"tallowgate-proxy"};
    testsupport::PeerProcess process_;
    std::uint16_t port_ = 0;
};

// A failed connect becomes descriptor -1, which tests catch with ASSERT_TRUE(fd) before they use
// the socket.
FileDescriptor connectTo(std::uint16_t port) {
    auto fd = QMSLibSSH2SocketOperations("ctx=proxy").connectSocketToHost("127.0.0.1", port);
    return FileDescriptor(fd ? *fd : -1);
}

// Reads one byte per call, so it takes no more than count bytes off the socket. If the peer closes
// or recv fails, the text comes back short and the caller's comparison shows what did arrive.
std::string readSome(int fd, size_t count) {
    std::string out;
    char c;
    while (out.size() < count && ::recv(fd, &c, 1, 0) == 1) out.push_back(c);
    return out;
}

class HTTPProxyTunnelPeerTest : public testsupport::TempHomeTest {};

}  // namespace

TEST_F(HTTPProxyTunnelPeerTest, TinyproxyOpensATunnelToTheTarget) {
    tunneltest::EchoServer target;
    testsupport::TinyproxyFixture proxy;
    ASSERT_TRUE(proxy.start());
    FileDescriptor fd = connectTo(proxy.port());
    ASSERT_TRUE(fd);
    QMSLibSSH2SocketOperations ops("ctx=tinyproxy");
    // Empty credentials stand for a proxy without authentication. The descriptor stays with the
    // test, which goes on using the same socket as a plain byte stream to the target.
    auto tunnel = ops.establishHTTPProxyTunnelToHost(fd.get(), "127.0.0.1", target.port(), {});
    ASSERT_TRUE(tunnel) << tunnel.error().localizedDescription() << "\n" << proxy.log();
    // MSG_NOSIGNAL turns a connection closed by the proxy into a failed send; without it SIGPIPE
    // would end the whole test program.
    ASSERT_EQ(::send(fd.get(), "ping", 4, MSG_NOSIGNAL), 4);
    EXPECT_EQ(readSome(fd.get(), 4), "ping");
}

TEST_F(HTTPProxyTunnelPeerTest, TinyproxyWithBasicAuthentication) {
    tunneltest::EchoServer target;
    testsupport::TinyproxyOptions options;
    options.basicAuthUser = "user";
    options.basicAuthPassword = "pass";
    testsupport::TinyproxyFixture proxy(options);
    ASSERT_TRUE(proxy.start());
    struct Case {
        QMSHTTPProxyCredentials credentials;
        const char *expectedError;  // nullptr: the tunnel opens
    } cases[] = {
        {{}, QMSHTTPProxyCredentialsRejectedText},
        // tinyproxy answers wrong credentials with 401, which is not the credentials answer 407.
        {{true, "user", "wrong"}, QMSHTTPProxyTunnelFailedText},
        {{true, "user", "pass"}, nullptr},
    };
    for (const auto &c : cases) {
        // A refused CONNECT may leave its connection closed or half used, so the cases share the
        // proxy but not the socket.
        FileDescriptor fd = connectTo(proxy.port());
        ASSERT_TRUE(fd);
        auto tunnel = QMSLibSSH2SocketOperations("ctx=auth").establishHTTPProxyTunnelToHost(fd.get(), "127.0.0.1",
                                                                                           target.port(), c.credentials);
        if (!c.expectedError) {
            ASSERT_TRUE(tunnel) << tunnel.error().localizedDescription();
            ASSERT_EQ(::send(fd.get(), "pong", 4, MSG_NOSIGNAL), 4);
            EXPECT_EQ(readSome(fd.get(), 4), "pong");
        } else {
            ASSERT_FALSE(tunnel);
            // Both kinds of refusal carry code 1 in the same domain, so the text compared next is
            // what tells rejected credentials from a failed tunnel.
            EXPECT_TRUE(tunnel.error().is(QMSLibSSH2ErrorDomain, 1));
            EXPECT_EQ(tunnel.error().localizedDescription(), c.expectedError) << c.credentials.password.value_or("-");
        }
    }
}

// "huge" and "early-close" both start with a valid 200 status line, so they show that success
// depends on the complete header: one sends 40000 filler bytes, the other closes in the middle of
// a field. "auth" is the one case whose 407 has to give the credentials text, even though no
// credentials were sent.
TEST_F(HTTPProxyTunnelPeerTest, MisbehavingProxiesFailWithTheTunnelError) {
    struct Case {
        const char *scenario;
        const char *expectedError;
    } cases[] = {
        {"malformed", QMSHTTPProxyTunnelFailedText},
        {"huge", QMSHTTPProxyTunnelFailedText},
        {"early-close", QMSHTTPProxyTunnelFailedText},
        {"forbidden", QMSHTTPProxyTunnelFailedText},
        {"auth", QMSHTTPProxyCredentialsRejectedText},
    };
    for (const auto &c : cases) {
        ScriptedProxy proxy;
        ASSERT_TRUE(proxy.start(c.scenario));
        FileDescriptor fd = connectTo(proxy.port());
        ASSERT_TRUE(fd);
        // The name ssh.test is never looked up: the client passes it on in the CONNECT request and
        // the script merely records it.
        auto tunnel = QMSLibSSH2SocketOperations("ctx=scripted").establishHTTPProxyTunnelToHost(fd.get(), "ssh.test", 22, {});
        ASSERT_FALSE(tunnel) << c.scenario;
        EXPECT_TRUE(tunnel.error().is(QMSLibSSH2ErrorDomain, 1)) << c.scenario;
        EXPECT_EQ(tunnel.error().localizedDescription(), c.expectedError) << c.scenario;
    }
}

TEST_F(HTTPProxyTunnelPeerTest, BytesAfterTheHeaderAreLeftForTheSSHHandshake) {
    ScriptedProxy proxy;
    ASSERT_TRUE(proxy.start("data-after"));
    FileDescriptor fd = connectTo(proxy.port());
    ASSERT_TRUE(fd);
    QMSHTTPProxyCredentials credentials{true, "alice", "s3cret"};
    // An IPv6 target has colons of its own, so the request must put it in brackets to keep port
    // 2222 distinct.
    auto tunnel = QMSLibSSH2SocketOperations("ctx=after").establishHTTPProxyTunnelToHost(fd.get(), "2001:db8::7", 2222,
                                                                                        credentials);
    ASSERT_TRUE(tunnel) << tunnel.error().localizedDescription();
    // The script sends header and banner in one call, so both can arrive together. A tunnel that
    // read past the blank line would swallow the start of the banner. The count is 16 characters
    // plus CR and LF, 18 in all.
    EXPECT_EQ(readSome(fd.get(), 18), "SSH-2.0-Scripted\r\n");
    // The last field is the Base64 form of "alice:s3cret": 12 bytes become 16 characters, with no
    // padding.
    EXPECT_EQ(proxy.request(), "CONNECT [2001:db8::7]:2222 HTTP/1.1\r\nHost: [2001:db8::7]:2222\r\n"
                               "Proxy-Connection: Keep-Alive\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n");
}

TEST_F(HTTPProxyTunnelPeerTest, ASilentProxyIsLeftOnStop) {
    ScriptedProxy proxy;
    ASSERT_TRUE(proxy.start("silent"));
    FileDescriptor fd = connectTo(proxy.port());
    ASSERT_TRUE(fd);
    // Atomic because the stopper thread writes it while the tunnel call reads it through the stop
    // callback.
    std::atomic<bool> stop{false};
    QMSLibSSH2SocketOperations ops("ctx=silent", "", [&] { return stop.load(); });
    auto started = std::chrono::steady_clock::now();
    // The delay of 200 ms gives the tunnel time to start waiting for an answer. The flag is set
    // before the shutdown, so a wait woken by the closed socket already finds stop true.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // What the transport's stop does: set the flag and shut the socket down.
        stop = true;
        ::shutdown(fd.get(), SHUT_RDWR);
    });
    auto tunnel = ops.establishHTTPProxyTunnelToHost(fd.get(), "ssh.test", 22, {});
    // Joined before the first assertion, since a failing ASSERT returns from the test and
    // destroying a joinable std::thread ends the program.
    stopper.join();
    ASSERT_FALSE(tunnel);
    EXPECT_EQ(tunnel.error().localizedDescription(), QMSHTTPProxyTunnelFailedText);
    // Two seconds is far below the ten-second limit tested next, so passing shows that the stop
    // ended the wait and not the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST_F(HTTPProxyTunnelPeerTest, ASilentProxyTimesOutAfterTenSeconds) {
    ScriptedProxy proxy;
    // This scenario keeps the connection open for 30 seconds without a byte, so the client's own
    // limit has to run out first.
    ASSERT_TRUE(proxy.start("silent"));
    FileDescriptor fd = connectTo(proxy.port());
    ASSERT_TRUE(fd);
    auto started = std::chrono::steady_clock::now();
    auto tunnel = QMSLibSSH2SocketOperations("ctx=timeout").establishHTTPProxyTunnelToHost(fd.get(), "ssh.test", 22, {});
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(tunnel);
    EXPECT_EQ(tunnel.error().localizedDescription(), QMSHTTPProxyTunnelFailedText);
    // The lower bound leaves half a second for timer rounding, and the upper one leaves five
    // seconds for a busy machine.
    EXPECT_GE(elapsed, std::chrono::milliseconds(9500));
    EXPECT_LT(elapsed, std::chrono::seconds(15));
}

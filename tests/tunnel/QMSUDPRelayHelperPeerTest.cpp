// The relay helper as sshd would run it: the exec command through /bin/sh with the real python3,
// frames on its standard input, and real UDP peers on 127.0.0.1. Also the probe commands through
// /bin/sh against a PATH of stand-in interpreters.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/PeerProcess.h"
#include "../support/TempHome.h"
#include "platform/foundation/Process.h"
#include "tunnel/QMSUDPRelayProtocol.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A child run by "/bin/sh -c command" with piped standard streams; its output is collected.
class ShellChild {
public:
    ShellChild(const std::string &command, const std::string &path = {}) {
        process_.setExecutablePath("/bin/sh");
        process_.setArguments({"-c", command});
        if (!path.empty()) process_.setEnvironmentVariable("PATH", path);
        process_.setStandardInput(foundation::ProcessStream::pipe());
        process_.setStandardOutput(foundation::ProcessStream::pipe());
        process_.setStandardError(foundation::ProcessStream::pipe());
        process_.setCreatesProcessGroup(true);
        process_.setStandardOutputHandler([this](std::string_view chunk) {
            std::lock_guard lock(mutex_);
            output_.insert(output_.end(), chunk.begin(), chunk.end());
            changed_.notify_all();
        });
        auto launched = process_.launch();
        EXPECT_TRUE(launched.ok());
    }
    ~ShellChild() {
        if (process_.isRunning()) process_.kill();
        process_.waitUntilExit(5);
    }
    void write(const Bytes &data) {
        auto written = process_.writeStandardInput(std::string_view(reinterpret_cast<const char *>(data.data()), data.size()));
        EXPECT_TRUE(written.ok());
    }
    void closeInput() { process_.closeStandardInput(); }
    // Waits (real time) until at least n output bytes are there; returns them all.
    Bytes waitForOutput(size_t n, double seconds = 10) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return output_.size() >= n; });
        return output_;
    }
    // Removes and returns the first n collected bytes.
    Bytes take(size_t n) {
        std::lock_guard lock(mutex_);
        n = std::min(n, output_.size());
        Bytes head(output_.begin(), output_.begin() + static_cast<long>(n));
        output_.erase(output_.begin(), output_.begin() + static_cast<long>(n));
        return head;
    }
    // Waits for the next complete frame and returns its datagram (empty after the time-out).
    Bytes nextFrame(double seconds = 10) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        std::unique_lock lock(mutex_);
        for (;;) {
            auto frame = QMSUDPRelayNextFrame(output_);
            if (frame.status == QMSUDPRelayFrameStatus::Frame) {
                Bytes datagram(frame.datagram.begin(), frame.datagram.end());
                output_.erase(output_.begin(), output_.begin() + static_cast<long>(frame.frameSize));
                return datagram;
            }
            if (frame.status == QMSUDPRelayFrameStatus::Invalid) return {};
            if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return {};
        }
    }
    bool waitUntilExit(double seconds) { return process_.waitUntilExit(seconds); }
    int exitStatus() const { return process_.terminationStatus(); }
    std::string errorText() const { return process_.standardErrorText(); }

private:
    foundation::Process process_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Bytes output_;
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return in;
}

// A UDP socket on 127.0.0.1 that the test reads and writes itself.
struct UDPPeer {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    std::uint16_t port = 0;
    UDPPeer() {
        auto address = loopback(0);
        socklen_t length = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~UDPPeer() { ::close(fd); }
    // Receives one datagram within seconds; from receives the sender.
    Bytes receive(sockaddr_in &from, double seconds = 5) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return {};
        Bytes data(70000);
        socklen_t length = sizeof from;
        ssize_t n = ::recvfrom(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&from), &length);
        data.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return data;
    }
    void sendTo(const sockaddr_in &to, const Bytes &data) {
        ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }
};

Bytes datagramTo(std::uint16_t port, const Bytes &data) {
    auto to = loopback(port);
    return *QMSSOCKS5EncodeUDPDatagram(reinterpret_cast<sockaddr *>(&to), data);
}
Bytes frameOf(const Bytes &datagram) {
    Bytes out;
    QMSUDPRelayAppendFrame(out, datagram);
    return out;
}

class UDPRelayHelperPeerTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        testsupport::requireProgram("python3", "python3");
        auto source = QMSUDPRelayHelperSource();
        ASSERT_TRUE(source) << "udp_relay_helper.py is not among the staged resources";
        command_ = QMSUDPRelayHelperCommand("python3", *source);
    }
    // Starts the helper and checks its banner.
    std::unique_ptr<ShellChild> startHelper() {
        // The server's usual PATH, so "python3" is the Debian interpreter and not a slow shim.
        auto helper = std::make_unique<ShellChild>(command_, "/usr/local/bin:/usr/bin:/bin");
        auto banner = helper->waitForOutput(4, 30);
        EXPECT_EQ(QMSUDPRelayCheckBanner(banner), QMSUDPRelayBannerStatus::Ready) << helper->errorText();
        helper->take(4);
        return helper;
    }
    std::string command_;
};

// A DNS query for "example.org" type A, as a resolver would send it.
Bytes relayDNSQuery() {
    Bytes q{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'o', 'r', 'g', 0, 0, 1, 0, 1};
    return q;
}

TEST_F(UDPRelayHelperPeerTest, DNSQueryRoundTripsThroughAnEchoServer) {
    REQUIRE_PROGRAM(socat, "socat", "socat");
    const std::uint16_t port = testsupport::freeUDPPort();
    testsupport::PeerProcess echo;
    ASSERT_TRUE(echo.launch(socat, {"UDP4-RECVFROM:" + std::to_string(port) + ",bind=127.0.0.1,fork", "PIPE"}));
    auto helper = startHelper();

    // socat may not be listening yet: send until an answer comes back.
    Bytes answer;
    for (int attempt = 0; attempt < 20 && answer.empty(); ++attempt) {
        helper->write(frameOf(datagramTo(port, relayDNSQuery())));
        answer = helper->nextFrame(0.5);
    }
    ASSERT_FALSE(answer.empty()) << helper->errorText();
    auto header = QMSSOCKS5ParseUDPHeader(answer);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->addressType, QMSSOCKS5AddressIPv4);
    EXPECT_EQ(header->host, "127.0.0.1");
    EXPECT_EQ(header->port, port);
    EXPECT_EQ(Bytes(answer.begin() + static_cast<long>(header->headerLength), answer.end()), relayDNSQuery());
}

TEST_F(UDPRelayHelperPeerTest, AnswersOnlyFromPeersItSentToAndNamesAreResolved) {
    auto helper = startHelper();
    UDPPeer destination, stranger;

    // A name destination is looked up on the server.
    Bytes viaName = *QMSSOCKS5EncodeUDPDatagram("127.0.0.1", destination.port, bytes("by-name"));
    helper->write(frameOf(viaName));
    sockaddr_in helperAddress{};
    EXPECT_EQ(destination.receive(helperAddress), bytes("by-name")) << helper->errorText();

    // Datagrams the helper must skip: fragment, too short, unknown address type, missing port.
    Bytes fragment = datagramTo(destination.port, bytes("frag"));
    fragment[2] = 1;
    Bytes badType = datagramTo(destination.port, bytes("type"));
    badType[3] = 2;
    helper->write(frameOf(fragment));
    helper->write(frameOf(Bytes{0, 0, 0, 1, 127}));
    helper->write(frameOf(badType));
    helper->write(frameOf(Bytes{0, 0, 0, 1, 127, 0, 0, 1}));
    helper->write(frameOf(datagramTo(destination.port, bytes("after"))));
    sockaddr_in from{};
    EXPECT_EQ(destination.receive(from), bytes("after")) << "skipped datagrams must not stop the helper";

    // A stranger's datagram is dropped; the destination's answer comes back framed.
    stranger.sendTo(helperAddress, bytes("not-allowed"));
    usleep(200 * 1000);
    destination.sendTo(helperAddress, bytes("answer"));
    Bytes framed = helper->nextFrame();
    ASSERT_FALSE(framed.empty());
    auto header = QMSSOCKS5ParseUDPHeader(framed);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->port, destination.port);
    EXPECT_EQ(Bytes(framed.begin() + static_cast<long>(header->headerLength), framed.end()), bytes("answer"));

    // A frame split over several writes is reassembled.
    Bytes split = frameOf(datagramTo(destination.port, Bytes(3000, 'z')));
    helper->write(Bytes(split.begin(), split.begin() + 3));
    usleep(100 * 1000);
    helper->write(Bytes(split.begin() + 3, split.end()));
    EXPECT_EQ(destination.receive(from), Bytes(3000, 'z'));
}

TEST_F(UDPRelayHelperPeerTest, EndsNormallyAtEndOfInputAndWithStatus1OnAnOversizedFrame) {
    auto quiet = startHelper();
    quiet->closeInput();
    ASSERT_TRUE(quiet->waitUntilExit(10));
    EXPECT_EQ(quiet->exitStatus(), 0);

    auto oversized = startHelper();
    Bytes header{0, 1, 0x01, 0xD1};  // 66,001
    oversized->write(header);
    ASSERT_TRUE(oversized->waitUntilExit(10));
    EXPECT_EQ(oversized->exitStatus(), 1);
}

// The probe commands run by the server's shell, with stand-in interpreters on PATH.
class RemotePythonProbePeerTest : public testsupport::TempHomeTest {
protected:
    // Writes an executable stand-in named name into the PATH folder.
    void interpreter(const std::string &name, const std::string &body) {
        tempHome().writeFile("bin/" + name, "#!/bin/sh\n" + body + "\n", 0755);
    }
    std::string path() { return tempHome().root() + "/bin"; }
    // The Debian interpreter itself: a version-manager shim on PATH would not work under the
    // stand-in PATH.
    static std::string realPython3() {
        if (::access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
        return testsupport::requireProgram("python3", "python3");
    }

    // Runs the probe as the engine would, one command after the other.
    QMSRemotePythonProbe runProbe() {
        QMSRemotePythonProbe probe;
        std::vector<QMSSOCKS5LogLine> logs;
        for (;;) {
            ShellChild child(probe.currentCommand(), path());
            child.closeInput();
            EXPECT_TRUE(child.waitUntilExit(10));
            probe.commandStarted();
            probe.appendOutput(child.waitForOutput(1u << 20, 0.2));
            auto reason = probe.evaluateOutput(logs);
            if (!reason) break;
            bool next = probe.finishAttempt(*reason, false, logs);
            probe.advance(next);
            if (!next) break;
        }
        return probe;
    }
};

TEST_F(RemotePythonProbePeerTest, FallsBackToPythonWhenPython3IsMissing) {
    const std::string python3 = realPython3();
    ASSERT_FALSE(python3.empty());
    interpreter("python", "exec " + python3 + " \"$@\"");
    auto probe = runProbe();
    EXPECT_EQ(probe.capability(), PythonCapability::Available);
    EXPECT_EQ(probe.executable(), "python");
    EXPECT_EQ(probe.hostType(), "posix");
    EXPECT_EQ(probe.detectedVersion().rfind("3.", 0), 0u);
}

TEST_F(RemotePythonProbePeerTest, FindsTheWindowsLauncherThirdAfterABanner) {
    // "py -3" on Windows: answers only when asked for Python 3, and prints a banner first.
    interpreter("py", "[ \"$1\" = \"-3\" ] || exit 9\necho 'Microsoft Windows banner'\nprintf '3.12.1|nt\\r\\n'");
    auto probe = runProbe();
    EXPECT_EQ(probe.capability(), PythonCapability::Available);
    EXPECT_EQ(probe.executable(), "py -3");
    EXPECT_EQ(probe.hostType(), "windows");
    EXPECT_EQ(probe.detectedVersion(), "3.12.1");
}

TEST_F(RemotePythonProbePeerTest, OnlyPython2IsUnavailable) {
    for (const char *name : {"python3", "python", "py"}) interpreter(name, "printf '2.7.18|posix\\n'");
    auto probe = runProbe();
    EXPECT_EQ(probe.commandIndex(), 2u);
    EXPECT_EQ(probe.capability(), PythonCapability::Unavailable);
}

TEST_F(RemotePythonProbePeerTest, NoInterpreterAtAllIsUnavailable) {
    auto probe = runProbe();
    EXPECT_EQ(probe.capability(), PythonCapability::Unavailable);
    EXPECT_TRUE(probe.detectedVersion().empty());
}

TEST_F(RemotePythonProbePeerTest, TheRealPython3AnswersTheFirstCommand) {
    const std::string python3 = realPython3();
    ASSERT_FALSE(python3.empty());
    interpreter("python3", "exec " + python3 + " \"$@\"");
    auto probe = runProbe();
    EXPECT_EQ(probe.commandIndex(), 0u);
    EXPECT_EQ(probe.executable(), "python3");
}

}  // namespace

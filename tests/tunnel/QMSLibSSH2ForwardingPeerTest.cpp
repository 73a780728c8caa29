// The forwarding engine against a real OpenSSH server on loopback: local and remote forwards to
// TCP and Unix-socket targets, half-close, the pause switch, bounded buffers under a slow reader,
// many parallel clients, the remote script's output and exit status, and the end of a run whose
// server dies mid-transfer.

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "model/QMSLog.h"
#include "platform/foundation/RunLoop.h"
#include "support/LoopbackSocket.h"
#include "support/PeerProcess.h"
#include "support/SSHServerFixture.h"
#include "support/TempHome.h"
#include "tunnel/QMSLibSSH2Transport.h"
#include "tunnel/RunnerTreeTest.h"
#include "TunnelTestSupport.h"

namespace Key = ConnectionConfigKey;
using foundation::Dictionary;
using foundation::RunLoop;
using testsupport::SSHServerFixture;

namespace {

// The descriptors open now, each with what it refers to (the directory stream's own left out).
std::set<std::string> openDescriptors() {
    std::set<std::string> out;
    if (DIR *dir = ::opendir("/proc/self/fd")) {
        while (dirent *entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(dir)) continue;
            char target[256] = {};
            const std::string path = std::string("/proc/self/fd/") + entry->d_name;
            // A descriptor closed between the listing and this read (another thread's passing
            // one) is no longer open.
            if (::readlink(path.c_str(), target, sizeof target - 1) < 0) continue;
            out.insert(std::string(entry->d_name) + " -> " + target);
        }
        ::closedir(dir);
    }
    return out;
}

std::string randomBytes(std::size_t length, unsigned seed) {
    std::mt19937 generator(seed);
    std::string out(length, '\0');
    for (auto &c : out) c = char(generator());
    return out;
}

// The deterministic bytes a source server sends for a request of some length, made in chunks
// so that a long transfer needs no payload in memory.
class PayloadStream {
public:
    explicit PayloadStream(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    void fill(char *out, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i) {
            if (available_ == 0) {
                state_ ^= state_ >> 12;
                state_ ^= state_ << 25;
                state_ ^= state_ >> 27;
                word_ = state_ * 0x2545F4914F6CDD1Dull;
                available_ = 8;
            }
            out[i] = char(word_ & 0xFF);
            word_ >>= 8;
            --available_;
        }
    }

private:
    std::uint64_t state_;
    std::uint64_t word_ = 0;
    int available_ = 0;
};

// The whole payload a source server sends for a request of length bytes.
std::string sourcePayload(std::uint64_t length) {
    std::string out(std::size_t(length), '\0');
    PayloadStream(length).fill(out.data(), out.size());
    return out;
}

bool sendAll(int fd, const char *data, std::size_t length) { return testsupport::sendAllBytes(fd, data, length); }

std::string readToEnd(int fd, std::size_t limit = SIZE_MAX) {
    std::string out;
    char buffer[65536];
    while (out.size() < limit) {
        ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, limit - out.size()), 0);
        if (n <= 0) break;
        out.append(buffer, std::size_t(n));
    }
    return out;
}

void setReceiveTimeout(int fd, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A blocking client of 127.0.0.1:port; receiveBuffer (when not 0) is set before the connect, so
// the window the socket advertises is small from the start.
int connectTCP(std::uint16_t port, int receiveBuffer = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    setReceiveTimeout(fd, 30);
    return fd;
}

// Sends payload (then ends the sending side) while reading everything that comes back until the
// peer ends its side.
std::string roundTrip(int fd, const std::string &payload) {
    std::thread sender([&] {
        sendAll(fd, payload.data(), payload.size());
        ::shutdown(fd, SHUT_WR);
    });
    std::string received = readToEnd(fd);
    sender.join();
    return received;
}

// A TCP or Unix-socket server on loopback that serves every client on its own thread. Echo mode
// returns what a client sends and ends its side after the client ended its own; source mode reads
// an 8-byte big-endian length and sends that many bytes of sourcePayload, then closes.
class StreamServer {
public:
    enum Mode { Echo, Source };
    explicit StreamServer(Mode mode, std::string unixPath = {}) : mode_(mode), unixPath_(std::move(unixPath)) {
        if (unixPath_.empty()) {
            listener_ = tunneltest::loopbackListener(port_);
        } else {
            listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, unixPath_.c_str(), sizeof address.sun_path - 1);
            ::unlink(unixPath_.c_str());
            if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
                ::listen(listener_, 64) != 0)
                ADD_FAILURE() << "cannot listen on " << unixPath_;
        }
        ::listen(listener_, 128);
        thread_ = std::thread([this] {
            while (true) {
                int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) {
                    if (stopping_) break;
                    continue;
                }
                ++accepted_;
                std::lock_guard lock(mutex_);
                clients_.emplace_back([this, client] { serve(client); });
            }
        });
    }
    ~StreamServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        std::vector<std::thread> clients;
        {
            std::lock_guard lock(mutex_);
            clients.swap(clients_);
        }
        for (auto &t : clients) t.join();
        ::close(listener_);
        if (!unixPath_.empty()) ::unlink(unixPath_.c_str());
    }
    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    void serve(int client) {
        setReceiveTimeout(client, 60);
        if (mode_ == Echo) {
            char buffer[65536];
            for (ssize_t n; (n = ::recv(client, buffer, sizeof buffer, 0)) > 0;)
                if (!sendAll(client, buffer, std::size_t(n))) break;
            ::shutdown(client, SHUT_WR);
        } else {
            std::string header = readToEnd(client, 8);
            if (header.size() == 8) {
                std::uint64_t length = 0;
                for (unsigned char c : header) length = (length << 8) | c;
                PayloadStream stream(length);
                char chunk[65536];
                for (std::uint64_t left = length; left > 0;) {
                    const std::size_t n = std::size_t(std::min<std::uint64_t>(left, sizeof chunk));
                    stream.fill(chunk, n);
                    if (!sendAll(client, chunk, n)) break;
                    left -= n;
                }
            }
        }
        ::close(client);
    }

    Mode mode_;
    std::string unixPath_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::vector<std::thread> clients_;
    std::thread thread_;
};

std::string lengthHeader(std::uint64_t length) {
    std::string header(8, '\0');
    for (int i = 7; i >= 0; --i, length >>= 8) header[std::size_t(i)] = char(length & 0xFF);
    return header;
}

// Kills the sshd whose configuration lives in folder together with every session process it
// forked (these leave its process group), by their ids.
void killSSHServerTree(const std::string &folder) {
    for (pid_t pid : tunneltest::sshServerProcessTree(folder)) ::kill(pid, SIGKILL);
}

}  // namespace

class QMSLibSSH2ForwardingPeerTest : public tunneltest::RunnerTreeTest {
protected:
    void SetUp() override {
        RunnerTreeTest::SetUp();
        QMSLibSSH2Transport::install();
    }
    void TearDown() override {
        for (auto &t : transports) t->stopAndWait(true);
        transports.clear();
        RunnerTreeTest::TearDown();
    }

    static Dictionary endpoint(const SSHServerFixture &server) {
        return Dictionary{{Key::sshServer, "127.0.0.1"},
                          {Key::sshPort, std::to_string(server.port())},
                          {Key::sshUsername, server.userName()},
                          {Key::strictHostKeys, false},
                          {Key::useCustomIdentity, true},
                          {Key::sshIdentityFile, server.userKeyPath()}};
    }

    // Settings of a local forward on a free port to remoteHost:remotePort (or a Unix socket).
    Dictionary localForward(const SSHServerFixture &server, std::uint16_t targetPort, const std::string &socketPath = {}) {
        Dictionary d = endpoint(server);
        localPort = testsupport::freeTCPPort();
        d.set(Key::localBindAddress, "127.0.0.1");
        d.set(Key::localBindPort, std::to_string(localPort));
        d.set(Key::remoteHost, "127.0.0.1");
        d.set(Key::remotePort, std::to_string(targetPort));
        if (!socketPath.empty()) {
            d.set(Key::remoteTargetEndpointType, "unix");
            d.set(Key::remoteTargetSocketPath, socketPath);
        }
        return d;
    }

    // Settings of a remote forward on a free server port to localHost:localHostPort (or a socket).
    Dictionary remoteForward(const SSHServerFixture &server, std::uint16_t targetPort, const std::string &socketPath = {}) {
        Dictionary d = endpoint(server);
        remotePort = testsupport::freeTCPPort();
        d.set(Key::remoteBindAddress, "127.0.0.1");
        d.set(Key::remoteBindPort, std::to_string(remotePort));
        d.set(Key::localHost, "127.0.0.1");
        d.set(Key::localHostPort, std::to_string(targetPort));
        if (!socketPath.empty()) {
            d.set(Key::localTargetEndpointType, "unix");
            d.set(Key::localTargetSocketPath, socketPath);
        }
        return d;
    }

    // Starts a transport for a new record and waits until it reports connected.
    std::shared_ptr<QMSLibSSH2Transport> startTransport(ConnectionType type, Dictionary settings) {
        record = addRecord(type, std::move(settings));
        auto transport = QMSLibSSH2Transport::initWithConnection(record);
        transports.push_back(transport);
        transport->start();
        EXPECT_TRUE(RunLoop::main().runUntil([&] { return record->status() == ConnectionStatusConnected; }, 30))
            << (applied.empty() ? std::string("no status") : applied.back().data);
        return transport;
    }

    // One echo exchange of length random bytes through port; true when every byte came back.
    static bool echoes(std::uint16_t port, std::size_t length, unsigned seed) {
        int fd = connectTCP(port);
        if (fd < 0) return false;
        const std::string payload = randomBytes(length, seed);
        const std::string back = roundTrip(fd, payload);
        ::close(fd);
        return back == payload;
    }

    static SSHServerFixture makeServer() {
        return SSHServerFixture({.extraConfigLines = {"AllowStreamLocalForwarding yes", "AllowTcpForwarding yes",
                                                      "GatewayPorts clientspecified"}});
    }

    QMSConnection::Pointer record;
    std::vector<std::shared_ptr<QMSLibSSH2Transport>> transports;
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0;
};

TEST_F(QMSLibSSH2ForwardingPeerTest, LocalForwardServesAnHTTPServer) {
    SSHServerFixture server = makeServer();
    ASSERT_TRUE(server.start());
    testsupport::TempFolder site("tallowgate-http");
    const std::string body = randomBytes(300000, 7);
    site.write("blob.bin", body);
    const std::uint16_t httpPort = testsupport::freeTCPPort();
    testsupport::PeerProcess http;
    ASSERT_TRUE(http.launch("/usr/bin/python3", {"-m", "http.server", std::to_string(httpPort), "--bind", "127.0.0.1",
                                                 "--directory", site.path()}));
    ASSERT_TRUE(testsupport::waitForTCPPort(httpPort)) << http.output();

    auto transport = startTransport(ConnectionTypeLocalForward, localForward(server, httpPort));
    int fd = connectTCP(localPort);
    ASSERT_GE(fd, 0);
    const std::string request = "GET /blob.bin HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_TRUE(sendAll(fd, request.data(), request.size()));
    const std::string response = readToEnd(fd);
    ::close(fd);
    ASSERT_NE(response.find("200"), std::string::npos) << response.substr(0, 200);
    const auto headerEnd = response.find("\r\n\r\n");
    ASSERT_NE(headerEnd, std::string::npos);
    EXPECT_TRUE(response.substr(headerEnd + 4) == body);
    EXPECT_TRUE(tunneltest::waitFor([&] { return transport->closedChannels() == 1; }));
    EXPECT_EQ(transport->acceptedLocalClients(), 1u);
    EXPECT_EQ(transport->openedSSHChannels(), 1u);
    EXPECT_GE(transport->receivedPayloadBytes(), body.size());
    EXPECT_EQ(transport->sentPayloadBytes(), request.size());
}

// Each kind of forward carries an echo exchange both ways, and each side's end of stream
// reaches the other (the echo server answers the client's half-close with its own).
TEST_F(QMSLibSSH2ForwardingPeerTest, EveryForwardKindCarriesAHalfClosedEcho) {
    SSHServerFixture server = makeServer();
    ASSERT_TRUE(server.start());
    testsupport::TempFolder sockets("tallowgate-sock");
    struct Case {
        const char *name;
        bool remote;
        bool unixTarget;
    };
    for (const Case &c : {Case{"local tcp", false, false}, Case{"local unix", false, true},
                          Case{"remote tcp", true, false}, Case{"remote unix", true, true}}) {
        SCOPED_TRACE(c.name);
        const std::string path = c.unixTarget ? sockets.file(std::string(c.remote ? "r" : "l") + ".sock") : "";
        StreamServer echo(StreamServer::Echo, path);
        auto transport = c.remote ? startTransport(ConnectionTypeRemoteForward, remoteForward(server, echo.port(), path))
                                  : startTransport(ConnectionTypeLocalForward, localForward(server, echo.port(), path));
        const std::uint16_t port = c.remote ? remotePort : localPort;
        EXPECT_TRUE(echoes(port, 1 << 20, 11));
        EXPECT_TRUE(echoes(port, 1, 12));
        // The client's end of stream alone (nothing sent) also comes back as the end.
        int fd = connectTCP(port);
        ASSERT_GE(fd, 0);
        ::shutdown(fd, SHUT_WR);
        EXPECT_EQ(readToEnd(fd), "");
        ::close(fd);
        EXPECT_TRUE(tunneltest::waitFor([&] { return transport->closedChannels() == 3; }));
        EXPECT_EQ(transport->forwardBufferedByteCount(), 0u);
        if (c.remote) {
            EXPECT_EQ(transport->acceptedRemoteChannels(), 3u);
            EXPECT_EQ(transport->connectedLocalTargets(), 3u);
        } else {
            EXPECT_EQ(transport->openedSSHChannels(), 3u);
        }
        transport->stopAndWait(true);
    }
}

// Disconnecting is the user's doing: the forward ends without a warning in the log.
TEST_F(QMSLibSSH2ForwardingPeerTest, DisconnectingAForwardIsNoWarning) {
    SSHServerFixture server = makeServer();
    ASSERT_TRUE(server.start());
    StreamServer echo(StreamServer::Echo);
    for (const bool remote : {true, false}) {
        SCOPED_TRACE(remote ? "remote forward" : "local forward");
        auto transport = remote ? startTransport(ConnectionTypeRemoteForward, remoteForward(server, echo.port()))
                                : startTransport(ConnectionTypeLocalForward, localForward(server, echo.port()));
        EXPECT_TRUE(echoes(remote ? remotePort : localPort, 4096, 21));
        transport->stopAndWait(true);
        ASSERT_TRUE(tunneltest::waitFor([&] { return !transport->isRunning(); }));
        RunLoop::main().runUntil([] { return false; }, 0.2);
        const auto entries = QMSRecentLogEntries();
        auto stop = entries.end();
        for (auto it = entries.begin(); it != entries.end(); ++it)
            if (it->string("message").find("event=stop_requested") != std::string::npos) stop = it;
        ASSERT_NE(stop, entries.end());
        for (auto it = stop; it != entries.end(); ++it) {
            const std::string level = it->string("level");
            EXPECT_TRUE(level != "WARN" && level != "ERROR") << level << " " << it->string("message");
        }
    }
}

TEST_F(QMSLibSSH2ForwardingPeerTest, RemoteForwardToAClosedTargetClosesTheRemoteClient) {
    SSHServerFixture server = makeServer();
    ASSERT_TRUE(server.start());
    const std::uint16_t closedPort = testsupport::freeTCPPort();
    auto transport = startTransport(ConnectionTypeRemoteForward, remoteForward(server, closedPort));
    int fd = connectTCP(remotePort);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readToEnd(fd), "");
    ::close(fd);
    EXPECT_TRUE(tunneltest::waitFor([&] { return transport->closedChannels() == 1; }));
    EXPECT_EQ(transport->connectedLocalTargets(), 0u);
    EXPECT_EQ(record->status(), ConnectionStatusConnected);
}

// A remote port the server cannot listen on (taken already) ends the run with the listener error.
TEST_F(QMSLibSSH2ForwardingPeerTest, RefusedRemoteListenerEndsWithCode3) {
    SSHServerFixture server = makeServer();
    ASSERT_TRUE(server.start());
    tunneltest::EchoServer echo;
    Dictionary settings = remoteForward(server, echo.port());
    std::uint16_t taken = 0;
    const int occupant = tunneltest::loopbackListener(taken);
    ASSERT_GE(occupant, 0);
    ::listen(occupant, 4);
    settings.set(Key::remoteBindPort, std::to_string(taken));
    record = addRecord(ConnectionTypeRemoteForward, std::move(settings));
    auto transport = QMSLibSSH2Transport::initWithConnection(record);
    transports.push_back(transport);
    transport->start();
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return record->status() == ConnectionStatusError; }, 30));
    ASSERT_TRUE(tunneltest::waitFor([&] { return !transport->isRunning(); }));
    ::close(occupant);
    ASSERT_TRUE(transport->terminalError().has_value());
    EXPECT_EQ(transport->terminalError()->domain, QMSLibSSH2ErrorDomain);
    EXPECT_EQ(transport->terminalError()->code, LibSSH2ErrorListener);
}

TEST_F(QMSLibSSH2ForwardingPeerTest, PauseClosesStreamsAndRefusesNewOnesUntilResumed) {
    SSHServerFixture server = makeServer();
    ASSERT_TRUE(server.start());
    StreamServer echo(StreamServer::Echo);
    auto transport = startTransport(ConnectionTypeLocalForward, localForward(server, echo.port()));
    auto runner = runnerOf(record);
    ASSERT_TRUE(runner);

    int open = connectTCP(localPort);
    ASSERT_GE(open, 0);
    ASSERT_TRUE(sendAll(open, "ping", 4));
    EXPECT_EQ(readToEnd(open, 4), "ping");

    runner->setForwardingTrafficPaused(true);
    EXPECT_EQ(readToEnd(open), "");  // the running stream is closed
    ::close(open);
    int refused = connectTCP(localPort);
    ASSERT_GE(refused, 0);
    ::send(refused, "x", 1, MSG_NOSIGNAL);
    EXPECT_EQ(readToEnd(refused), "");
    ::close(refused);
    EXPECT_EQ(record->status(), ConnectionStatusConnected);

    runner->setForwardingTrafficPaused(false);
    EXPECT_TRUE(echoes(localPort, 100000, 3));
}

TEST_F(QMSLibSSH2ForwardingPeerTest, SlowReaderKeepsBuffersBounded) {
    SSHServerFixture server = makeServer();
    ASSERT_TRUE(server.start());
    StreamServer source(StreamServer::Source);
    auto transport = startTransport(ConnectionTypeLocalForward, localForward(server, source.port()));
    int fd = connectTCP(localPort, 4096);
    ASSERT_GE(fd, 0);
    const std::uint64_t length = 48ull << 20;
    ASSERT_TRUE(sendAll(fd, lengthHeader(length).data(), 8));

    // Nothing is read for a while: the engine's buffers must stop at one buffer's limit plus
    // one read.
    ASSERT_TRUE(tunneltest::waitFor([&] { return transport->forwardBufferedByteCount() > 0; }));
    std::uint64_t largest = 0;
    for (int i = 0; i < 100; ++i) {
        largest = std::max(largest, transport->forwardBufferedByteCount());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(largest, 0u);
    EXPECT_LE(largest, QMSForwardBufferLimit + QMSForwardReadSize);
    EXPECT_LT(transport->receivedPayloadBytes(), 16ull << 20);

    const std::string received = readToEnd(fd);
    ::close(fd);
    EXPECT_EQ(received.size(), length);
    EXPECT_TRUE(received == sourcePayload(length));
}

TEST_F(QMSLibSSH2ForwardingPeerTest, ManyParallelClientsGetTheirOwnBytesBack) {
    SSHServerFixture server = makeServer();
    ASSERT_TRUE(server.start());
    StreamServer echo(StreamServer::Echo);
    auto transport = startTransport(ConnectionTypeLocalForward, localForward(server, echo.port()));
    constexpr int kClients = 40;
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] {
            if (echoes(localPort, 200000 + std::size_t(i) * 1000, unsigned(100 + i))) ++good;
        });
    for (auto &t : clients) t.join();
    EXPECT_EQ(good.load(), kClients);
    EXPECT_EQ(transport->acceptedLocalClients(), std::uint64_t(kClients));
    EXPECT_TRUE(tunneltest::waitFor([&] { return transport->closedChannels() == std::uint64_t(kClients); }));
}

TEST_F(QMSLibSSH2ForwardingPeerTest, ServerKilledMidTransferEndsTheRunAndLeaksNothing) {
    SSHServerFixture server = makeServer();
    ASSERT_TRUE(server.start());
    StreamServer source(StreamServer::Source);
    const std::set<std::string> before = openDescriptors();
    auto transport = startTransport(ConnectionTypeLocalForward, localForward(server, source.port()));
    bool ended = false;
    transport->setTerminationHandler([&] { ended = true; });
    int fd = connectTCP(localPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, lengthHeader(1ull << 30).data(), 8));
    std::atomic<std::size_t> received{0};
    std::thread reader([&] {
        char buffer[65536];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received += std::size_t(n);
    });
    ASSERT_TRUE(tunneltest::waitFor([&] { return received.load() >= (1u << 20); }));

    killSSHServerTree(server.folder());
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return ended && !transport->isRunning(); }, 30));
    RunLoop::main().runUntil([&] { return record->status() != ConnectionStatusConnected; }, 5);
    ASSERT_FALSE(applied.empty());
    EXPECT_EQ(applied.back().status, ConnectionStatusError);
    EXPECT_EQ(applied.back().data, QMSTerminatedUnexpectedlyText);
    reader.join();  // the client sees the end
    EXPECT_LT(received.load(), std::size_t(1) << 30);
    ::close(fd);
    // Nothing the run opened is left (the killed server's own pipes are gone as well). The source
    // server's thread closes its side of the transfer once it notices the end, a moment later.
    auto leftOver = [&] {
        std::vector<std::string> extra;
        for (const std::string &fd : openDescriptors())
            if (!before.contains(fd)) extra.push_back(fd);
        return extra;
    };
    std::vector<std::string> extra;
    tunneltest::waitFor([&] { return (extra = leftOver()).empty(); }, 5);
    for (const std::string &fd : extra) ADD_FAILURE() << fd;
}

// A server that stops answering while TCP stays open (its processes stopped): keep-alives ask
// for replies every second, and after three unanswered intervals the run ends as a lost session.
TEST_F(QMSLibSSH2ForwardingPeerTest, SilentServerEndsTheRunAfterTheKeepAliveLimit) {
    SSHServerFixture server = makeServer();
    ASSERT_TRUE(server.start());
    StreamServer source(StreamServer::Source);
    Dictionary settings = localForward(server, source.port());
    settings.set(Key::sshServerAliveInterval, 1);
    settings.set(Key::sshServerAliveCountMax, 3);
    auto transport = startTransport(ConnectionTypeLocalForward, settings);
    ASSERT_EQ(record->status(), ConnectionStatusConnected);

    const auto stopped = tunneltest::sshServerProcessTree(server.folder());
    for (pid_t pid : stopped) ::kill(pid, SIGSTOP);
    const auto pausedAt = std::chrono::steady_clock::now();
    const bool ended = RunLoop::main().runUntil([&] { return record->status() == ConnectionStatusError; }, 15);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - pausedAt).count();
    for (pid_t pid : stopped) ::kill(pid, SIGCONT);
    ASSERT_TRUE(ended) << "still " << record->status();
    EXPECT_LT(took, 5.0);
    EXPECT_GE(took, 1.5);  // at most one reply can have come in the second before the stop
    EXPECT_EQ(applied.back().data, QMSTerminatedUnexpectedlyText);
    EXPECT_FALSE(tunneltest::loggedLines("event=ssh_server_silent").empty());
}

// The script's output lines (UTF-8 on standard output, Shift_JIS on standard error) are logged
// decoded, marker lines are not, and a non-zero exit status is logged after them.
TEST_F(QMSLibSSH2ForwardingPeerTest, RemoteScriptLogsItsOutputAndExitStatus) {
    SSHServerFixture server = makeServer();
    ASSERT_TRUE(server.start());
    StreamServer echo(StreamServer::Echo);
    Dictionary d = remoteForward(server, echo.port());
    const std::string marker = tunneltest::uniqueMarker("script-line");
    d.set(Key::remoteScriptEnabled, true);
    d.set(Key::remoteScriptText,
          "printf '" + marker + " utf8 \303\274ber gr\303\266\303\237e\\n'\n"
          "printf '" + marker +
              " sjis \\202\\261\\202\\361\\202\\311\\202\\277\\202\\315\\220\\242\\212\\105\\201\\101\\223\\372\\226"
              "\\173\\214\\352\\202\\314\\203\\145\\203\\114\\203\\130\\203\\147\\202\\360\\225\\134\\216\\246\\202"
              "\\265\\202\\304\\202\\242\\202\\334\\202\\267\\201\\102\\n' >&2\n"
              "printf '" + marker + " no line feed'\n"
              "exit 3\n");
    auto transport = startTransport(ConnectionTypeRemoteForward, d);
    ASSERT_TRUE(tunneltest::waitFor(
        [&] { return !tunneltest::loggedLines("Remote script failed (exit_status=3)").empty(); }, 20));
    // The failure is logged just before the script's phase goes back to idle.
    EXPECT_TRUE(tunneltest::waitFor([&] { return transport->remoteScriptPhase() == RemoteScriptPhaseIdle; }, 5));
    const auto lines = tunneltest::loggedLines(marker);
    std::string all;
    for (const auto &line : lines) all += line.message + "\n";
    EXPECT_NE(all.find("stdout: " + marker + " utf8 \303\274ber gr\303\266\303\237e"), std::string::npos) << all;
    EXPECT_NE(all.find("stderr: " + marker + " sjis こんにちは世界、日本語のテキストを表示しています。"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("stdout: " + marker + " no line feed"), std::string::npos) << all;
    EXPECT_TRUE(tunneltest::loggedLines("__TALLOWGATE_OUTPUT_ENCODING__").empty());
    EXPECT_FALSE(tunneltest::loggedLines("Remote script started shell=sh").empty());
    // The forward itself is unaffected.
    EXPECT_TRUE(echoes(remotePort, 1000, 5));
    EXPECT_EQ(record->status(), ConnectionStatusConnected);
}

TEST_F(QMSLibSSH2ForwardingPeerTest, RemoteScriptStopsAtTheFirstFailureUnlessTurnedOff) {
    SSHServerFixture server = makeServer();
    ASSERT_TRUE(server.start());
    StreamServer echo(StreamServer::Echo);
    for (bool stopOnError : {true, false}) {
        SCOPED_TRACE(stopOnError);
        const std::string marker = tunneltest::uniqueMarker("after-false");
        Dictionary d = remoteForward(server, echo.port());
        d.set(Key::remoteScriptEnabled, true);
        if (!stopOnError) d.set(Key::remoteScriptStopOnError, false);  // absent counts as on
        d.set(Key::remoteScriptText, "false\necho " + marker + "\n");
        auto transport = startTransport(ConnectionTypeRemoteForward, d);
        ASSERT_TRUE(tunneltest::waitFor([&] { return transport->remoteScriptPhase() == RemoteScriptPhaseIdle; }, 20));
        EXPECT_EQ(tunneltest::loggedLines(marker).size(), stopOnError ? 0u : 1u);
        transport->stopAndWait(true);
    }
}

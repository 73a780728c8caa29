// The SOCKS5 server of the in-process transport against real peers on loopback: curl through it
// to a local HTTP server (IPv4, IPv6, names resolved by the server), raw malformed handshakes, 50
// parallel clients spread over the session pool, a stalled channel open that recycles the
// primary's session, a DNS query to dnsmasq through the UDP relay, the warning for a listener
// reachable from other hosts, and the UDP consent revision at start and stop.

#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <sstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "model/QMSConnectionLifecycle.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "support/DnsmasqFixture.h"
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
using Bytes = std::vector<std::uint8_t>;

namespace {

std::string randomText(std::size_t length, unsigned seed) {
    std::mt19937 generator(seed);
    std::string out(length, '\0');
    for (auto &c : out) c = char('a' + generator() % 26);
    return out;
}

// Runs command through the shell; its standard output (standard error dropped) and exit status.
std::string runCommand(const std::string &command, int *status = nullptr) {
    std::string out;
    FILE *pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return out;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int rc = ::pclose(pipe);
    if (status) *status = rc;
    return out;
}

std::string curlThrough(const std::string &proxyOption, std::uint16_t socksPort, const std::string &url,
                        int *status = nullptr) {
    return runCommand("curl -s --noproxy '' --max-time 60 " + proxyOption + " 127.0.0.1:" + std::to_string(socksPort) +
                          " '" + url + "'",
                      status);
}

int connectSocket(std::uint16_t port) {
    int fd = testsupport::connectLoopbackTCP(port);
    if (fd < 0) return -1;
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

bool sendBytes(int fd, const Bytes &bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

// Reads exactly n bytes (fewer when the peer ends or the receive time-out passes).
Bytes readBytes(int fd, std::size_t n) {
    Bytes out;
    std::uint8_t buffer[4096];
    while (out.size() < n) {
        const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
        if (got <= 0) break;
        out.insert(out.end(), buffer, buffer + got);
    }
    return out;
}

// True when the peer ended the connection (no byte follows).
bool peerClosed(int fd) {
    std::uint8_t byte;
    return ::recv(fd, &byte, 1, 0) == 0;
}

Bytes connectRequest(std::uint8_t command, std::uint16_t port, std::uint8_t reserved = 0) {
    return {5, command, reserved, 1, 127, 0, 0, 1, std::uint8_t(port >> 8), std::uint8_t(port)};
}

Bytes reply(std::uint8_t code) { return {5, code, 0, 1, 0, 0, 0, 0, 0, 0}; }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A DNS query for name, type A, id.
Bytes dnsQuery(std::uint16_t id, const std::string &name) {
    Bytes out{std::uint8_t(id >> 8), std::uint8_t(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        out.push_back(std::uint8_t(dot - start));
        out.insert(out.end(), name.begin() + std::ptrdiff_t(start), name.begin() + std::ptrdiff_t(dot));
        start = dot + 1;
    }
    out.push_back(0);
    out.insert(out.end(), {0, 1, 0, 1});
    return out;
}

bool contains(const Bytes &haystack, const Bytes &needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

std::size_t countOf(const std::string &text, const std::string &marker) {
    std::size_t n = 0;
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) ++n;
    return n;
}

// A listener on 127.0.0.1 that never accepts and whose accept queue is full, so a further
// connect to it stays in progress (the kernel drops its SYNs).
class BlackholeListener {
public:
    BlackholeListener() {
        listener_ = tunneltest::loopbackListener(port_);
        ::listen(listener_, 0);
        for (int i = 0; i < 4; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(port_);
            ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
            fillers_.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ~BlackholeListener() {
        for (int fd : fillers_) ::close(fd);
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::vector<int> fillers_;
};

// Kills, by their ids, every session process that the sshd whose configuration lives in folder
// has forked; the listening sshd itself stays.
std::size_t killSSHSessionProcesses(const std::string &folder) {
    std::size_t servers = 0;
    const std::vector<pid_t> tree = tunneltest::sshServerProcessTree(folder, &servers);
    std::size_t killed = 0;
    for (std::size_t i = servers; i < tree.size(); ++i)
        if (::kill(tree[i], SIGKILL) == 0) ++killed;
    return killed;
}

}  // namespace

class QMSLibSSH2SOCKSPeerTest : public tunneltest::RunnerTreeTest {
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

    static SSHServerFixture makeServer() {
        return SSHServerFixture({.extraConfigLines = {"AllowTcpForwarding yes", "MaxSessions 64", "MaxStartups 64"}});
    }

    // Settings of a SOCKS proxy on a free port of bindAddress with sessions SSH sessions. The UDP
    // consent request is dismissed for the server, so no run waits for a prompt.
    Dictionary socksSettings(const SSHServerFixture &server, int sessions, const std::string &bindAddress = "127.0.0.1") {
        socksPort = testsupport::freeTCPPort();
        Dictionary settings{{Key::sshServer, "127.0.0.1"},
                            {Key::sshPort, std::to_string(server.port())},
                          {Key::sshUsername, server.userName()},
                          {Key::strictHostKeys, false},
                          {Key::useCustomIdentity, true},
                          {Key::sshIdentityFile, server.userKeyPath()},
                          {Key::localBindAddress, bindAddress},
                          {Key::localBindPort, std::to_string(socksPort)},
                          {Key::socksSessionCount, sessions}};
        auto probe = QMSConnection::initWithName("probe", ConnectionTypeSOCKSProxy, settings);
        settings.set(Key::socksUDPDismissedEndpoint, probe->socksUDPEndpoint());
        return settings;
    }

    // The same settings with the UDP relay allowed for the server (the stored consent).
    static Dictionary withUDPConsent(Dictionary settings) {
        auto probe = QMSConnection::initWithName("probe", ConnectionTypeSOCKSProxy, settings);
        settings.set(Key::socksUDPEnabled, true);
        settings.set(Key::socksUDPAuthorizedEndpoint, probe->socksUDPEndpoint());
        return settings;
    }

    std::shared_ptr<QMSLibSSH2Transport> startTransport(Dictionary settings) {
        record = addRecord(ConnectionTypeSOCKSProxy, std::move(settings));
        auto transport = QMSLibSSH2Transport::initWithConnection(record);
        transports.push_back(transport);
        transport->start();
        EXPECT_TRUE(RunLoop::main().runUntil([&] { return record->status() == ConnectionStatusConnected; }, 30))
            << (applied.empty() ? std::string("no status") : applied.back().data);
        return transport;
    }

    // A python3 HTTP server on [::] (both families) serving folder; its port.
    std::uint16_t startHTTPServer(const testsupport::TempFolder &folder) {
        const std::uint16_t port = testsupport::freeTCPPort();
        EXPECT_TRUE(http.launch("/usr/bin/python3", {"-m", "http.server", std::to_string(port), "--bind", "::",
                                                     "--directory", folder.path()}));
        EXPECT_TRUE(testsupport::waitForTCPPort(port)) << http.output();
        return port;
    }

    QMSConnection::Pointer record;
    std::vector<std::shared_ptr<QMSLibSSH2Transport>> transports;
    std::uint16_t socksPort = 0;
    testsupport::PeerProcess http;
};

TEST_F(QMSLibSSH2SOCKSPeerTest, CurlReachesAnHTTPServerByEveryAddressType) {
    SSHServerFixture server = makeServer();
    ASSERT_TRUE(server.start());
    testsupport::TempFolder site("tallowgate-http");
    const std::string body = randomText(200000, 3);
    site.write("page.txt", body);
    const std::uint16_t httpPort = startHTTPServer(site);
    auto transport = startTransport(socksSettings(server, 1));
    const std::string port = std::to_string(httpPort);

    struct Case {
        const char *option;
        std::string url;
    };
    for (const Case &c : {Case{"--socks5", "http://127.0.0.1:" + port + "/page.txt"},
                          Case{"--socks5", "http://[::1]:" + port + "/page.txt"},
                          Case{"--socks5-hostname", "http://localhost:" + port + "/page.txt"},
                          Case{"--socks5-hostname", "http://127.0.0.1:" + port + "/page.txt"}}) {
        SCOPED_TRACE(std::string(c.option) + " " + c.url);
        int status = -1;
        const std::string got = curlThrough(c.option, socksPort, c.url, &status);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(got == body) << got.size() << " bytes";
    }
    EXPECT_EQ(transport->socksConnectRequests(), 4u);
    // curl sends a literal address given to --socks5-hostname as an address, not as a name.
    EXPECT_EQ(transport->socksIPv4Requests(), 2u);
    EXPECT_EQ(transport->socksIPv6Requests(), 1u);
    EXPECT_EQ(transport->socksDomainRequests(), 1u);
    EXPECT_TRUE(tunneltest::waitFor([&] { return transport->closedChannels() == 4; }));
    EXPECT_EQ(transport->openedSSHChannels(), 4u);
    EXPECT_TRUE(transport->secondaryTransports().empty());
}

// Each row is one client: bytes sent, the bytes expected back, and whether the server closes
// the connection afterwards.
TEST_F(QMSLibSSH2SOCKSPeerTest, RawHandshakesGetTheirRepliesEndToEnd) {
    SSHServerFixture server = makeServer();
    ASSERT_TRUE(server.start());
    tunneltest::EchoServer echo;
    const std::uint16_t closedPort = testsupport::freeTCPPort();
    auto transport = startTransport(socksSettings(server, 1));
    const Bytes ok{5, 0};
    const Bytes greeting{5, 1, 0};

    struct Row {
        const char *name;
        Bytes sent;
        Bytes expected;
        bool closes;
    };
    const std::vector<Row> rows = {
        {"username/password only", {5, 1, 2}, {5, 0xFF}, true},
        {"version 4 greeting", {4, 1, 0}, {5, 0xFF}, true},
        {"BIND", concat({greeting, connectRequest(2, 80)}), concat({ok, reply(7)}), true},
        {"CONNECT with RSV 1", concat({greeting, connectRequest(1, 80, 1)}), concat({ok, reply(1)}), true},
        {"unknown address type", concat({greeting, {5, 1, 0, 9, 1, 2, 3, 4, 0, 80}}), concat({ok, reply(8)}), true},
        {"name not UTF-8", concat({greeting, {5, 1, 0, 3, 2, 0xC3, 0x28, 0, 80}}), concat({ok, reply(8)}), true},
        {"UDP ASSOCIATE without consent", concat({greeting, connectRequest(3, 0)}), concat({ok, reply(7)}), true},
        {"CONNECT to a closed port", concat({greeting, connectRequest(1, closedPort)}), concat({ok, reply(5)}), true},
        {"greeting, CONNECT and data in one packet", concat({greeting, connectRequest(1, echo.port()), {'h', 'i'}}),
         concat({ok, reply(0), {'h', 'i'}}), false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        int fd = connectSocket(socksPort);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendBytes(fd, row.sent));
        EXPECT_EQ(readBytes(fd, row.expected.size()), row.expected);
        if (row.closes) {
            EXPECT_TRUE(peerClosed(fd));
        }
        ::close(fd);
    }
    EXPECT_TRUE(tunneltest::waitFor([&] { return transport->closedChannels() == rows.size(); }));
    // The session still serves after every rejection.
    EXPECT_EQ(transport->socksConnectRequests(), 2u);
}

TEST_F(QMSLibSSH2SOCKSPeerTest, FiftyParallelClientsAreServedByThePool) {
    SSHServerFixture server = makeServer();
    ASSERT_TRUE(server.start());
    testsupport::TempFolder site("tallowgate-http");
    std::vector<std::string> bodies;
    for (int i = 0; i < 5; ++i) {
        bodies.push_back(randomText(100000 + std::size_t(i) * 7919, unsigned(i + 10)));
        site.write("f" + std::to_string(i) + ".txt", bodies.back());
    }
    const std::uint16_t httpPort = startHTTPServer(site);
    auto transport = startTransport(socksSettings(server, 4));
    ASSERT_TRUE(tunneltest::waitFor(
        [&] {
            auto workers = transport->secondaryTransports();
            return workers.size() == 3 && countOf(server.log(), "Accepted publickey") >= 4;
        },
        30))
        << server.log();

    std::atomic<int> correct{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 50; ++i) {
        clients.emplace_back([&, i] {
            const std::string got = curlThrough(
                "--socks5", socksPort, "http://127.0.0.1:" + std::to_string(httpPort) + "/f" + std::to_string(i % 5) + ".txt");
            if (got == bodies[std::size_t(i % 5)]) ++correct;
        });
    }
    for (auto &t : clients) t.join();
    EXPECT_EQ(correct.load(), 50);
    EXPECT_GE(countOf(server.log(), "Accepted publickey"), 4u) << server.log();
    std::uint64_t served = transport->socksConnectRequests();
    std::size_t busyWorkers = 0;
    for (const auto &worker : transport->secondaryTransports()) {
        served += worker->socksConnectRequests();
        if (worker->socksConnectRequests() > 0) ++busyWorkers;
        EXPECT_TRUE(worker->isSecondaryWorker());
    }
    EXPECT_EQ(served, 50u);
    EXPECT_GE(busyWorkers, 1u);
    EXPECT_GE(transport->totalReceivedPayloadBytes(), 50u * 100000u);
}

// A client that goes away while its CONNECT's channel open hangs on the server leaves an open the
// session must finish; when it is still pending 5 s later the session is recycled, and the
// primary keeps the listener as coordinator of a worker that serves the next client.
TEST_F(QMSLibSSH2SOCKSPeerTest, StalledChannelOpenRecyclesThePrimarySession) {
    SSHServerFixture server = makeServer();
    ASSERT_TRUE(server.start());
    BlackholeListener blackhole;
    tunneltest::EchoServer echo;
    auto transport = startTransport(socksSettings(server, 1));

    int fd = connectSocket(socksPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendBytes(fd, concat({{5, 1, 0}, connectRequest(1, blackhole.port())})));
    EXPECT_EQ(readBytes(fd, 2), (Bytes{5, 0}));
    ASSERT_TRUE(tunneltest::waitFor([&] { return transport->openedSSHChannels() == 0 && transport->socksConnectRequests() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(fd);

    ASSERT_TRUE(tunneltest::waitFor([&] { return transport->isSOCKSCoordinator(); }, 20));
    // Log lines reach the log a moment after the state they report.
    EXPECT_TRUE(tunneltest::waitFor(
        [] { return !tunneltest::loggedLines("reason=cancelled_channel_open_stalled").empty(); }, 5));
    EXPECT_TRUE(tunneltest::waitFor([] { return !tunneltest::loggedLines("event=socks_primary_isolated").empty(); }, 5));
    EXPECT_TRUE(transport->isRunning());
    ASSERT_TRUE(tunneltest::waitFor([&] { return transport->secondaryTransports().size() == 1; }, 10));

    // The worker takes the next client from the listener the primary kept.
    ASSERT_TRUE(tunneltest::waitFor(
        [&] {
            auto workers = transport->secondaryTransports();
            return !workers.empty() && !tunneltest::loggedLines("event=socks_worker_ready").empty();
        },
        20));
    int next = connectSocket(socksPort);
    ASSERT_GE(next, 0);
    ASSERT_TRUE(sendBytes(next, concat({{5, 1, 0}, connectRequest(1, echo.port()), {'o', 'k'}})));
    EXPECT_EQ(readBytes(next, 14), concat({{5, 0}, reply(0), {'o', 'k'}}));
    ::close(next);
    EXPECT_EQ(record->status(), ConnectionStatusConnected);

    // When the coordinator's last worker dies with its server side, the connection ends as
    // unexpectedly terminated (and so may reconnect) instead of staying "connected" without a
    // listener.
    // A worker recycled in the meantime (its UDP probe timed out on a busy machine) has a new
    // session process; the rounds go on until none is left.
    std::size_t killed = 0;
    for (int round = 0; round < 20 && record->status() != ConnectionStatusError; ++round) {
        killed += killSSHSessionProcesses(server.folder());
        RunLoop::main().runUntil([&] { return record->status() == ConnectionStatusError; }, 5);
    }
    EXPECT_GT(killed, 0u);
    ASSERT_EQ(record->status(), ConnectionStatusError);
    ASSERT_FALSE(applied.empty());
    EXPECT_EQ(applied.back().data, "SSH connection terminated unexpectedly.");
    EXPECT_FALSE(transport->isRunning());
}

// A DNS query over SOCKS5 UDP ASSOCIATE reaches dnsmasq through the relay helper that the
// transport starts on the server with the Python 3 its probe found.
TEST_F(QMSLibSSH2SOCKSPeerTest, DNSQueryTravelsThroughTheUDPRelay) {
    SSHServerFixture server(
        {.extraConfigLines = {"AllowTcpForwarding yes", "SetEnv PATH=/usr/local/bin:/usr/bin:/bin"}});
    ASSERT_TRUE(server.start());
    testsupport::DnsmasqFixture dns({.configLines = {"host-record=www.test,192.0.2.10"}});
    ASSERT_TRUE(dns.start());
    // The probe gives each interpreter 5 s to answer. The server's sessions run without the
    // account's shell start-up files (the fixture's own HOME), so python3 answers in a fraction of
    // that even on a busy machine; the probe ends by itself, and the wait below only bounds a
    // transport that never reaches a verdict.
    auto transport = startTransport(withUDPConsent(socksSettings(server, 1)));
    ASSERT_TRUE(tunneltest::waitFor([&] { return !transport->isUDPCapabilityProbePending(); }, 60));
    ASSERT_EQ(transport->udpPython3Capability(), std::int64_t(PythonCapability::Available))
        << [] {
               std::string lines;
               for (const auto &line : tunneltest::loggedLines("session=")) lines += line.message + "\n";
               return lines;
           }();
    // python3 answered its first command: no attempt of this session ran out of time.
    const std::string session = "libssh2 session=" + std::to_string(transport->diagnosticID()) + " ";
    for (const auto &line : tunneltest::loggedLines("result=probe_timeout"))
        EXPECT_EQ(line.message.find(session), std::string::npos) << line.message;

    int control = connectSocket(socksPort);
    ASSERT_GE(control, 0);
    ASSERT_TRUE(sendBytes(control, concat({{5, 1, 0}, connectRequest(3, 0)})));
    const Bytes answer = readBytes(control, 12);
    ASSERT_EQ(answer.size(), 12u);
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 2), (Bytes{5, 0}));
    EXPECT_EQ(Bytes(answer.begin() + 2, answer.begin() + 10), (Bytes{5, 0, 0, 1, 127, 0, 0, 1}));
    const std::uint16_t relayPort = std::uint16_t(answer[10] << 8 | answer[11]);

    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    relay.sin_port = htons(relayPort);
    const Bytes datagram = concat({{0, 0, 0, 1, 127, 0, 0, 1, std::uint8_t(dns.port() >> 8), std::uint8_t(dns.port())},
                                   dnsQuery(0x4242, "www.test")});
    Bytes response;
    for (int attempt = 0; attempt < 5 && response.empty(); ++attempt) {
        ::sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&relay), sizeof relay);
        pollfd p{udp, POLLIN, 0};
        if (::poll(&p, 1, 3000) == 1) {
            std::uint8_t buffer[2048];
            const ssize_t n = ::recv(udp, buffer, sizeof buffer, 0);
            if (n > 0) response.assign(buffer, buffer + n);
        }
    }
    ::close(udp);
    ::close(control);
    ASSERT_GE(response.size(), 22u) << dns.log();
    // The sender's address comes first (dnsmasq on 127.0.0.1), then the DNS answer.
    EXPECT_EQ(Bytes(response.begin(), response.begin() + 10),
              (Bytes{0, 0, 0, 1, 127, 0, 0, 1, std::uint8_t(dns.port() >> 8), std::uint8_t(dns.port())}));
    EXPECT_EQ(response[10], 0x42);
    EXPECT_EQ(response[11], 0x42);
    EXPECT_TRUE(contains(response, Bytes{192, 0, 2, 10}));
    EXPECT_FALSE(tunneltest::loggedLines("event=socks5_udp_associate_ready").empty());
    EXPECT_TRUE(tunneltest::waitFor([&] { return transport->closedChannels() == 1; }));
}

TEST_F(QMSLibSSH2SOCKSPeerTest, ListenerOnEveryAddressIsWarnedAbout) {
    SSHServerFixture server = makeServer();
    ASSERT_TRUE(server.start());
    for (const std::string address : {"127.0.0.1", "0.0.0.0"}) {
        SCOPED_TRACE(address);
        const std::size_t before = tunneltest::loggedLines("event=socks5_listener_not_loopback").size();
        auto transport = startTransport(socksSettings(server, 1, address));
        const std::size_t expected = address == "0.0.0.0" ? 1u : 0u;
        // The check runs right after the connected status was queued.
        tunneltest::waitFor(
            [&] { return tunneltest::loggedLines("event=socks5_listener_not_loopback").size() - before == expected; }, 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(tunneltest::loggedLines("event=socks5_listener_not_loopback").size() - before, expected);
        transport->stopAndWait(true);
    }
}

TEST_F(QMSLibSSH2SOCKSPeerTest, ConsentRevisionGoesUpAtStartAndStop) {
    SSHServerFixture server = makeServer();
    ASSERT_TRUE(server.start());
    record = addRecord(ConnectionTypeSOCKSProxy, socksSettings(server, 1));
    auto transport = QMSLibSSH2Transport::initWithConnection(record);
    transports.push_back(transport);
    const std::uint64_t initial = record->socksUDPConsentRevision();
    transport->start();
    const std::uint64_t afterStart = record->socksUDPConsentRevision();
    EXPECT_GT(afterStart, initial);
    transport->stopAndWait(true);
    EXPECT_GT(record->socksUDPConsentRevision(), afterStart);
}

TEST_F(QMSLibSSH2SOCKSPeerTest, AStartRepeatedAfterTheHostKeyPromptAsksForUDPConsentOnce) {
    SSHServerFixture server = makeServer();
    ASSERT_TRUE(server.start());
    // UDP turned on but never allowed for this server, and the server's key not yet trusted.
    Dictionary settings = socksSettings(server, 1);
    settings.erase(Key::socksUDPDismissedEndpoint);
    settings.set(Key::socksUDPEnabled, true);
    settings.set(Key::strictHostKeys, true);
    record = addRecord(ConnectionTypeSOCKSProxy, settings);
    int asked = 0;
    auto observer = foundation::NotificationCenter::defaultCenter().addObserver(
        QMSUDPRelayConsentRequestedNotification, record.get(), [&](const foundation::Notification &) {
            ++asked;
            // "Don't Allow", as the application's prompt answers it.
            record->setSocksUDPConsentDenied(true);
            record->setSocksUDPConsentPending(false);
        });
    auto lowStatus = [&] { return record->status() & ConnectionStatusStateMask; };

    QMSConnectionLifecycle::startConnection(record);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return lowStatus() == ConnectionStatusUnknownHostKey; }, 30));
    EXPECT_EQ(asked, 1);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !runnerOf(record)->isRunning(); }, 10));

    // The user trusts the key and the start is repeated, as the application does after its prompt.
    record->setStatus(ConnectionStatusIdle);
    record->setConfigForKey(Key::hostKeyFingerPrint, foundation::Value(applied.back().args));
    QMSConnectionLifecycle::continueCurrentStartWithNextStart(record);
    QMSConnectionLifecycle::startConnection(record);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return lowStatus() == ConnectionStatusConnected; }, 30))
        << (applied.empty() ? std::string("no status") : applied.back().data);
    EXPECT_EQ(asked, 1) << "the repeated start keeps the answer given before the prompt";
    EXPECT_TRUE(record->socksUDPConsentDenied());

    // The user's next start is a start of its own: it asks again.
    QMSConnectionLifecycle::stopConnectionSynchronous(record);
    record->setStatus(ConnectionStatusIdle);
    QMSConnectionLifecycle::startConnection(record);
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return asked == 2; }, 30));
    QMSConnectionLifecycle::stopConnectionSynchronous(record);
}

// Connections the interception must never cut on its own: while settings change quickly, while a
// client pauses its reading for longer than a minute, and only those whose client has gone.
// Each suite runs in a private network namespace of its own (InterceptionNamespaceFixture.h),
// side by side with the others.

#include "InterceptionNamespaceFixture.h"

#include <netinet/tcp.h>

#include <fstream>
#include <iterator>
#include <random>

#include "platform/netext/Broker.h"

namespace {

using namespace interception_test;

TEST(InterceptionQuickChangesPeerTest, InAPrivateNetworkNamespace) { runInPrivateNetworkNamespace("QuickChangesNamespacePeerTest.*"); }

TEST(InterceptionPausedClientPeerTest, InAPrivateNetworkNamespace) { runInPrivateNetworkNamespace("PausedClientNamespacePeerTest.*"); }

class ConnectionsNamespacePeerTest : public InterceptionNamespaceFixture {
protected:
    // Runs the main queue for seconds (the broker's and the owner's messages go on meanwhile).
    static void runFor(double seconds) { waitUntil([] { return false; }, seconds); }

    static std::string randomPayload(size_t size, unsigned seed) {
        std::string payload(size, '\0');
        std::mt19937 random(seed);
        for (auto &c : payload) c = char(random());
        return payload;
    }

    // This test program, as a rule names it.
    static std::string thisProgram() { return fs::canonical("/proc/self/exe").string(); }

    // A connection of this program to the Internet's port (blocking), -1 when it was not made.
    static int connectThere(int port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(std::uint16_t(port));
        ::inet_pton(AF_INET, kInternet, &to.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            ::close(fd);
            return -1;
        }
        timeval timeout{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        return fd;
    }

    // Reads up to size bytes of fd into out (all when size is 0: until its end); false on an error.
    static bool readFrom(int fd, std::string &out, size_t size = 0) {
        char buffer[65536];
        while (size == 0 || out.size() < size) {
            const size_t want = size == 0 ? sizeof buffer : std::min(sizeof buffer, size - out.size());
            const ssize_t n = ::recv(fd, buffer, want, 0);
            if (n == 0) return size == 0;
            if (n < 0) return false;
            out.append(buffer, size_t(n));
        }
        return true;
    }

    // The established TCP connections in this namespace from or to the Internet's port.
    static std::string connectionsOf(int port) {
        auto listed = foundation::runProcess(which("ss"), {"-Htn", "state", "established", "( sport = :" + std::to_string(port) +
                                                                                              " or dport = :" + std::to_string(port) + " )"},
                                             std::nullopt, 10);
        return listed ? listed->standardOutput : std::string("ss failed");
    }

    // A server over there on port that sends to each client without end.
    void startEndlessServer(int port) {
        REQUIRE_PROGRAM(python, "python3", "python3");
        startThere({python, "-u", "-c",
                    "import socket, threading\n"
                    "s = socket.socket()\n"
                    "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                    "s.bind(('198.18.0.2', " + std::to_string(port) + "))\n"
                    "s.listen()\n"
                    "print('ready', flush=True)\n"
                    "def serve(c):\n"
                    "    try:\n"
                    "        while True: c.sendall(b'x' * 65536)\n"
                    "    except OSError: c.close()\n"
                    "while True:\n"
                    "    c, a = s.accept()\n"
                    "    threading.Thread(target=serve, args=(c,), daemon=True).start()\n"},
                   "ready");
    }
};

class QuickChangesNamespacePeerTest : public ConnectionsNamespacePeerTest {};
class PausedClientNamespacePeerTest : public ConnectionsNamespacePeerTest {};

// Twenty changes half a second apart, rule toggles and DNS proxy switches mixed, while one
// download goes through the proxy and another directly; in the middle the extension holds a stop
// of its DNS provider unanswered for longer than the broker waits (it is stopped itself meanwhile).
// No change waits for the one before, no stop of the DNS provider ends the process that carries
// the transparent proxy, and both files come whole.
TEST_F(QuickChangesNamespacePeerTest, QuickChangesLeaveTheExtensionRunningAndBothDownloadsWhole) {
    const std::string payload = randomPayload(40 << 20, 11);
    www_ = fs::path(tempHome().writeFile("www/big.bin", payload)).parent_path();
    ASSERT_NO_FATAL_FAILURE(startWebServer(8080));
    ASSERT_NO_FATAL_FAILURE(startWebServer(8081));
    testsupport::MicrosocksFixture socks;
    ASSERT_TRUE(socks.start());

    Dictionary settings = settingsWithSOCKS("socks", socks.port());
    auto withSpare = [&](bool enabled) {
        Dictionary spare = rule("spare", "PROXY", "socks", "9999", curlPath());
        spare.set("enabled", enabled);
        Dictionary s = settings;
        s.set("rules", Array{Value(rule("viaProxy", "PROXY", "socks", "8080", curlPath())), Value(spare)});
        return s;
    };
    ASSERT_NO_FATAL_FAILURE(startTunnel(withSpare(true)));
    ASSERT_NO_FATAL_FAILURE(enableDNSProxy(true));
    const pid_t extension = helperAndExtension().second;
    ASSERT_GT(extension, 0);

    struct Download {
        std::shared_ptr<foundation::Process> curl;
        std::string out, errors;
    };
    std::vector<std::unique_ptr<Download>> downloads;
    for (int port : {8080, 8081}) {
        auto d = std::make_unique<Download>();
        d->out = tempHome().root() + "/download-" + std::to_string(port) + ".bin";
        d->curl = std::make_shared<foundation::Process>(
            which("curl"), std::vector<std::string>{"-sS", "--limit-rate", "400K", "-o", d->out,
                                                    "http://" + std::string(kInternet) + ":" + std::to_string(port) + "/big.bin"});
        d->curl->setStandardError(foundation::ProcessStream::pipe());
        d->curl->setStandardErrorHandler([raw = d.get()](std::string_view chunk) { raw->errors += chunk; });
        ASSERT_TRUE(d->curl->launch().ok());
        programs_.push_back(d->curl);
        downloads.push_back(std::move(d));
    }
    for (auto &d : downloads) ASSERT_TRUE(waitUntil([&] { return fs::exists(d->out) && fs::file_size(d->out) > 0; }, 15));
    ASSERT_EQ(decisionsFor(8080, curlPath()).at(0).string("action"), "PROXY");
    ASSERT_EQ(decisionsFor(8081, curlPath()).at(0).string("action"), "DIRECT");

    bool dns = true;
    auto change = [&](int i) {
        if (i % 3 != 2) {
            Dictionary configure{{"command", "configure"}, {"configuration", withSpare(i % 2 == 1)},
                                 {"proxyPasswords", Dictionary{}}, {"refreshEpoch", 2 + i}, {"refreshRevision", 1}};
            EXPECT_EQ(send(configure).boolean("applied"), true);
        }
        if (i % 3 != 0) {
            dns = !dns;
            enableDNSProxy(dns);
        }
    };
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NO_FATAL_FAILURE(change(i));
        runFor(0.5);
    }
    // The DNS provider is asked to stop while its extension cannot answer for longer than the
    // broker waits for the answer.
    if (!dns) {
        ASSERT_NO_FATAL_FAILURE(enableDNSProxy(true));
        runFor(2);
    }
    ::kill(extension, SIGSTOP);
    ASSERT_NO_FATAL_FAILURE(enableDNSProxy(false));
    runFor(9.5);
    ::kill(extension, SIGCONT);
    dns = false;
    for (int i = 10; i < 20; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NO_FATAL_FAILURE(change(i));
        runFor(0.5);
    }
    for (auto &d : downloads) EXPECT_TRUE(d->curl->isRunning()) << d->out << " ended before the changes did: it proves nothing";
    // Long enough for every stop of the changes to have run out its time.
    runFor(9);
    EXPECT_EQ(helperAndExtension().second, extension) << "the extension was ended";
    EXPECT_EQ(session_->status(), VPNStatus::Connected);
    for (auto &d : downloads) {
        SCOPED_TRACE(d->out);
        ASSERT_TRUE(d->curl->waitUntilExit(90));
        EXPECT_EQ(d->curl->terminationStatus(), 0) << d->errors;
        std::ifstream in(d->out, std::ios::binary);
        std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(got.size(), payload.size());
        EXPECT_TRUE(got == payload);
    }
    // The DNS provider starts again in the same extension.
    ASSERT_NO_FATAL_FAILURE(enableDNSProxy(true));
    std::string table;
    EXPECT_TRUE(waitUntil([&] {
        auto listed = foundation::runProcess(which("nft"), {"list", "table", "inet", "tallowgate"}, std::nullopt, 10);
        table = listed ? listed->standardOutput : std::string();
        return table.find("th dport 53") != std::string::npos;
    }, 15)) << table;
    EXPECT_EQ(helperAndExtension().second, extension);
}

// A client that reads nothing for far longer than a minute, its window closed all that time, and
// then reads on receives every byte, through the proxy and directly. (The kernel keeps such a
// connection open as long as the client answers the probes of its closed window: the pause needs
// only to outlast the bound that once cut it, a minute.)
TEST_F(PausedClientNamespacePeerTest, AClientThatPausesItsReadingGetsEveryByte) {
    const std::string payload = randomPayload(48 << 20, 5);
    www_ = fs::path(tempHome().writeFile("www/big.bin", payload)).parent_path();
    ASSERT_NO_FATAL_FAILURE(startWebServer(8080));
    ASSERT_NO_FATAL_FAILURE(startWebServer(8081));
    testsupport::MicrosocksFixture socks;
    ASSERT_TRUE(socks.start());
    Dictionary settings = settingsWithSOCKS("socks", socks.port());
    settings.set("rules", Array{Value(rule("viaProxy", "PROXY", "socks", "8080", thisProgram()))});
    ASSERT_NO_FATAL_FAILURE(startTunnel(settings));

    std::map<int, int> clients;
    std::map<int, std::string> received;
    for (int port : {8080, 8081}) {
        const int fd = connectThere(port);
        ASSERT_GE(fd, 0) << port;
        clients[port] = fd;
        const std::string request = "GET /big.bin HTTP/1.0\r\n\r\n";
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
        ASSERT_TRUE(readFrom(fd, received[port], 65536)) << port;
    }
    EXPECT_EQ(decisionsFor(8080, thisProgram()).at(0).string("action"), "PROXY");
    EXPECT_EQ(decisionsFor(8081, thisProgram()).at(0).string("action"), "DIRECT");
    runFor(90);
    for (auto [port, fd] : clients) {
        SCOPED_TRACE(port);
        EXPECT_TRUE(readFrom(fd, received[port])) << std::strerror(errno);
        ::close(fd);
        const std::string &response = received[port];
        const size_t body = response.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        EXPECT_EQ(response.size() - body - 4, payload.size());
        EXPECT_TRUE(response.compare(body + 4, std::string::npos, payload) == 0);
    }
}

// A client that goes without a word (its socket closed in repair mode: neither an end nor a reset
// leaves it) has its flow ended, through the proxy and directly, although the server over there
// keeps sending: the interception finds that the client's socket is gone.
TEST_F(PausedClientNamespacePeerTest, AFlowWhoseClientIsGoneEnds) {
    ASSERT_NO_FATAL_FAILURE(startEndlessServer(8082));
    ASSERT_NO_FATAL_FAILURE(startEndlessServer(8083));
    testsupport::MicrosocksFixture socks;
    ASSERT_TRUE(socks.start());
    Dictionary settings = settingsWithSOCKS("socks", socks.port());
    settings.set("rules", Array{Value(rule("viaProxy", "PROXY", "socks", "8082", thisProgram()))});
    ASSERT_NO_FATAL_FAILURE(startTunnel(settings));
    for (int port : {8082, 8083}) {
        SCOPED_TRACE(port);
        const int fd = connectThere(port);
        ASSERT_GE(fd, 0);
        std::string got;
        ASSERT_TRUE(readFrom(fd, got, 65536));
        EXPECT_FALSE(connectionsOf(port).empty());
        int one = 1;
        ASSERT_EQ(::setsockopt(fd, IPPROTO_TCP, TCP_REPAIR, &one, sizeof one), 0) << std::strerror(errno);
        ::close(fd);
        std::string left;
        EXPECT_TRUE(waitUntil([&] { return (left = connectionsOf(port)).empty(); }, 40)) << left;
    }
    EXPECT_EQ(decisionsFor(8082, thisProgram()).at(0).string("action"), "PROXY");
    EXPECT_EQ(decisionsFor(8083, thisProgram()).at(0).string("action"), "DIRECT");
}

}  // namespace

// How intercepted flows are decided and ended, against the real kernel: TEST(InterceptionRulesPeerTest,
// InAPrivateNetworkNamespace) runs the tests of InterceptionRulesNamespacePeerTest in a private
// network namespace (InterceptionNamespaceFixture.h).

#include "InterceptionNamespaceFixture.h"

#include <cerrno>

namespace {

using namespace interception_test;

TEST(InterceptionRulesPeerTest, InAPrivateNetworkNamespace) { runInPrivateNetworkNamespace("InterceptionRulesNamespacePeerTest.*"); }

class InterceptionRulesNamespacePeerTest : public InterceptionNamespaceFixture {
protected:
    static std::string selfPath() { return fs::canonical("/proc/self/exe").string(); }

    // A TCP connection from this process to the Internet's port (blocking), or -1.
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
        return fd;
    }
};

// A block rule refuses the connection with a reset (TPROXY has accepted it already: the program
// sees it refused, not an empty answer), and End Connection resets the program's connection, so
// it stops at once instead of reading on what is buffered on the way.
TEST_F(InterceptionRulesNamespacePeerTest, ADeniedConnectionAndOneTheUserEndsAreReset) {
    REQUIRE_PROGRAM(python, "python3", "python3");
    www_ = fs::path(tempHome().writeFile("www/hello.txt", "hello from the internet\n")).parent_path();
    ASSERT_NO_FATAL_FAILURE(startWebServer(8082));
    // A server that streams without end.
    startThere({python, "-u", "-c",
                "import socket, threading, time\n"
                "s = socket.socket()\n"
                "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                "s.bind(('198.18.0.2', 9000))\n"
                "s.listen(8)\n"
                "print('ready', flush=True)\n"
                "def serve(c):\n"
                "    try:\n"
                "        while True:\n"
                "            c.sendall(b'x' * 4096)\n"
                "            time.sleep(0.005)\n"
                "    except OSError:\n"
                "        pass\n"
                "while True:\n"
                "    c, _ = s.accept()\n"
                "    threading.Thread(target=serve, args=(c,), daemon=True).start()\n"},
               "ready");
    testsupport::MicrosocksFixture socks;
    ASSERT_TRUE(socks.start());
    Dictionary settings = settingsWithSOCKS("socks", socks.port());
    settings.set("rules", Array{Value(rule("blocked", "DENY", "", "8082", curlPath())),
                                Value(rule("stream", "PROXY", "socks", "9000", selfPath()))});
    ASSERT_FALSE(QMSProxyConfiguration::validate(Value(settings)));
    ASSERT_NO_FATAL_FAILURE(startTunnel(settings));

    auto blocked = curl(8082);
    ASSERT_TRUE(blocked.ok());
    EXPECT_EQ(blocked->exitStatus, 56) << blocked->standardError;  // curl's "Recv failure"
    EXPECT_NE(blocked->standardError.find("reset"), std::string::npos) << blocked->standardError;

    const int fd = connectThere(9000);
    ASSERT_GE(fd, 0);
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[65536];
    size_t received = 0;
    while (received < 256 * 1024) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        received += size_t(n);
    }
    auto connected = eventsFor("connected", 9000, selfPath());
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(send(Dictionary{{"command", "endFlow"}, {"flowID", connected[0].string("flowID")}}), (Dictionary{{"ok", true}}));
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {}
    EXPECT_EQ(n, -1) << "ended with an orderly end of stream instead of a reset";
    EXPECT_EQ(errno, ECONNRESET);
    ::close(fd);
}

// A proxy server on this machine under a PROXY rule for every program: its own connection for
// the client is decided DIRECT (it is the server the rule sends to), instead of coming back to
// it, hop after hop.
TEST_F(InterceptionRulesNamespacePeerTest, ALocalProxysOwnConnectionsGoDirectlyUnderARuleForEveryProgram) {
    www_ = fs::path(tempHome().writeFile("www/hello.txt", "hello from the internet\n")).parent_path();
    ASSERT_NO_FATAL_FAILURE(startWebServer(8080));
    testsupport::MicrosocksFixture socks;
    ASSERT_TRUE(socks.start());
    Dictionary settings = settingsWithSOCKS("socks", socks.port());
    settings.set("rules", Array{Value(Dictionary{{"id", "every"}, {"name", "every"}, {"enabled", true}, {"action", "PROXY"},
                                                 {"proxyID", "socks"}, {"applications", Array{}},
                                                 {"targetHosts", Array{Value(kInternet)}}, {"targetPorts", Array{Value("8080")}}})});
    ASSERT_FALSE(QMSProxyConfiguration::validate(Value(settings)));
    ASSERT_NO_FATAL_FAILURE(startTunnel(settings));

    curlThroughTheProxy(8080);
    auto d = decisionsFor(8080, fs::canonical(which("microsocks")).string());
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].string("action"), "DIRECT");
    EXPECT_EQ(d[0].string("rule"), "SYSTEM_DIRECT");
}

// A UDP flow that no rule sends to a proxy goes directly, and its answers come back from the
// address the datagrams went to.
TEST_F(InterceptionRulesNamespacePeerTest, UDPThatGoesDirectlyIsAnswered) {
    ASSERT_NO_FATAL_FAILURE(startUDPEcho(7777));
    testsupport::MicrosocksFixture socks;
    ASSERT_TRUE(socks.start());
    // A rule for another program makes the provider claim the flow; this one goes the default way.
    Dictionary settings = settingsWithSOCKS("socks", socks.port());
    settings.set("rules", Array{Value(rule("other", "PROXY", "socks", "7777", "/usr/bin/other", "UDP"))});
    ASSERT_FALSE(QMSProxyConfiguration::validate(Value(settings)));
    ASSERT_NO_FATAL_FAILURE(startTunnel(settings));
    EXPECT_EQ(pingOverUDP(7777), "echo:ping");
    auto d = decisionsFor(7777, selfPath());
    ASSERT_GE(d.size(), 1u);
    EXPECT_EQ(d[0].string("action"), "DIRECT");
}

// With the DNS proxy on ("Through proxy server") and a PROXY rule for dig alone, dig's lookups
// are decided by that rule and answered through the proxy; another program's lookup of the same
// name, from the same address and port a moment later, is its own and goes the default way.
TEST_F(InterceptionRulesNamespacePeerTest, LookupsAreDecidedByTheRulesOfTheProgramThatMadeThem) {
    REQUIRE_PROGRAM(dig, "dig", "dnsutils");
    REQUIRE_PROGRAM(dnsmasq, "dnsmasq", "dnsmasq-base");
    REQUIRE_PROGRAM(python, "python3", "python3");
    // Kept in the foreground without its debug mode, which would serve the proxy's kept-open TCP
    // connection in its one process and leave UDP queries waiting meanwhile.
    startThere({dnsmasq, "--keep-in-foreground", "--conf-file=/dev/null", "--port=53", "--listen-address=198.18.0.2", "--bind-interfaces",
                "--no-resolv", "--no-hosts", "--pid-file=", "--user=root", "--address=/intercept.test/198.18.0.77"},
               "");
    testsupport::MicrosocksFixture socks;
    ASSERT_TRUE(socks.start());
    const std::string digPath = fs::canonical(dig).string();
    // The executable python3 runs as (a launcher may stand in front of it).
    auto executable = foundation::runProcess(python, {"-c", "import os, sys; print(os.path.realpath(sys.executable))"}, std::nullopt, 20);
    ASSERT_TRUE(executable.ok());
    const std::string pythonPath = executable->standardOutput.substr(0, executable->standardOutput.find('\n'));
    Dictionary settings = settingsWithSOCKS("socks", socks.port());
    settings.set("dnsMode", "proxy");
    settings.set("dnsProxyID", "socks");
    settings.set("dnsServers", Array{Value(kInternet)});
    settings.set("rules", Array{Value(Dictionary{{"id", "viaDig"}, {"name", "viaDig"}, {"enabled", true}, {"action", "PROXY"},
                                                 {"proxyID", "socks"}, {"applications", Array{Value(digPath)}},
                                                 {"targetHosts", Array{}}, {"targetPorts", Array{}}})});
    ASSERT_FALSE(QMSProxyConfiguration::validate(Value(settings)));
    ASSERT_NO_FATAL_FAILURE(startTunnel(settings));
    ASSERT_NO_FATAL_FAILURE(enableDNSProxy(true));

    // The "dns" events of program's lookups of intercept.test.
    auto lookups = [&](const std::string &program) {
        std::vector<Dictionary> found;
        for (const Dictionary &d : events_)
            if (d.string("type") == "dns" && d.string("domain") == "intercept.test" && d.string("application") == program)
                found.push_back(d);
        return found;
    };
    auto fetch = [&] {
        Dictionary reply = send(Dictionary{{"command", "events"}}, 5);
        if (const Array *events = reply.array("events"))
            for (auto &e : *events)
                if (const Dictionary *d = e.asDictionary()) events_.push_back(*d);
    };
    const std::uint16_t sourcePort = testsupport::freeUDPPort();
    for (int i = 0; i < 3; ++i) {
        auto asked = foundation::runProcess(dig, {"@198.18.0.2", "-b", std::string(kLocal) + "#" + std::to_string(sourcePort), "+short",
                                                  "+time=3", "+tries=1", "intercept.test", "A"},
                                            std::nullopt, 20);
        ASSERT_TRUE(asked.ok());
        EXPECT_EQ(asked->standardOutput, "198.18.0.77\n") << asked->standardError;
    }
    ASSERT_TRUE(waitUntil([&] {
        fetch();
        return lookups(digPath).size() >= 3;
    }, 15)) << "no dns events of dig";
    for (const Dictionary &d : lookups(digPath)) {
        EXPECT_EQ(d.string("rule"), "viaDig");
        EXPECT_EQ(d.string("route"), "PROXY");
    }
    // python3 from the address and port dig used: a new program's lookup, decided as its own.
    auto asked = foundation::runProcess(python, {"-c",
                                                 "import socket, struct\n"
                                                 "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                                 "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                                 "s.bind(('" + std::string(kLocal) + "', " + std::to_string(sourcePort) + "))\n"
                                                 "q = struct.pack('>HHHHHH', 0x4242, 0x0100, 1, 0, 0, 0)\n"
                                                 "q += b'\\x09intercept\\x04test\\x00' + struct.pack('>HH', 1, 1)\n"
                                                 "s.settimeout(5)\n"
                                                 "s.sendto(q, ('198.18.0.2', 53))\n"
                                                 "a, _ = s.recvfrom(4096)\n"
                                                 "print(len(a) > 12 and a[:2] == q[:2])\n"},
                                        std::nullopt, 20);
    ASSERT_TRUE(asked.ok());
    EXPECT_EQ(asked->standardOutput, "True\n") << asked->standardError;
    // No rule sends python3's lookups anywhere: its flow goes directly, decided as python3's.
    auto d = decisionsFor(53, pythonPath);
    ASSERT_GE(d.size(), 1u);
    EXPECT_EQ(d.back().string("action"), "DIRECT");
    EXPECT_NE(d.back().string("rule"), "viaDig");
    EXPECT_TRUE(lookups(pythonPath).empty());
}

}  // namespace

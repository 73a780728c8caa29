// TEST(InterceptionPeerTest, InAPrivateNetworkNamespace) runs the tests of
// InterceptionNamespacePeerTest in a private network namespace (InterceptionNamespaceFixture.h):
// microsocks and danted listen on loopback, and curl, a UDP client and dig reach 198.18.0.2.

#include "InterceptionNamespaceFixture.h"

namespace {

using namespace interception_test;

TEST(InterceptionPeerTest, InAPrivateNetworkNamespace) {
    runInPrivateNetworkNamespace("InterceptionNamespacePeerTest.*");
}

class InterceptionNamespacePeerTest : public InterceptionNamespaceFixture {};

TEST_F(InterceptionNamespacePeerTest, TCPFlowsGoThroughTheProxyDirectlyOrNowhereByTheRules) {
    www_ = fs::path(tempHome().writeFile("www/hello.txt", "hello from the internet\n")).parent_path();
    ASSERT_NO_FATAL_FAILURE(startWebServer(8080));
    ASSERT_NO_FATAL_FAILURE(startWebServer(8081));
    ASSERT_NO_FATAL_FAILURE(startWebServer(8082));
    ASSERT_NO_FATAL_FAILURE(startWebServer(8083));
    testsupport::MicrosocksFixture socks;
    ASSERT_TRUE(socks.start());

    // Before the proxy runs nothing is diverted.
    auto plain = curl(8080);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->standardOutput, "hello from the internet\n");
    EXPECT_FALSE(interception::installed());

    Dictionary settings = QMSProxyConfiguration::emptyConfiguration();
    settings.set("proxies", Array{Value(Dictionary{{"id", "socks"}, {"name", "Microsocks"}, {"host", "127.0.0.1"},
                                                   {"port", int(socks.port())}, {"type", "SOCKS5"}})});
    settings.set("rules", Array{Value(rule("viaProxy", "PROXY", "socks", "8080", curlPath())),
                                Value(rule("straight", "DIRECT", "", "8081", curlPath())), Value(rule("blocked", "DENY", "", "8082", curlPath()))});
    ASSERT_FALSE(QMSProxyConfiguration::validate(Value(settings)));
    ASSERT_NO_FATAL_FAILURE(startTunnel(settings));
    EXPECT_TRUE(interception::installed());

    EXPECT_EQ(curlThroughTheProxy(8080).string("host"), kInternet);
    // The rule names curl's executable: microsocks' own connection to the same place, made for
    // curl, is another program's and goes the default way, directly.
    auto d = decisionsFor(8080, fs::canonical(which("microsocks")).string());
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].string("action"), "DIRECT");

    // Directly: 8081 by its rule for curl; 8083, which no rule names, whatever the program (its
    // connection begun before the program is known). Both decisions name curl.
    for (int port : {8081, 8083}) {
        SCOPED_TRACE(port);
        auto direct = curl(port);
        ASSERT_TRUE(direct.ok());
        EXPECT_EQ(direct->standardOutput, "hello from the internet\n") << direct->standardError;
        d = decisionsFor(port, curlPath());
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].string("action"), "DIRECT");
    }

    auto blocked = curl(8082);
    ASSERT_TRUE(blocked.ok());
    EXPECT_NE(blocked->exitStatus, 0);
    EXPECT_EQ(blocked->standardOutput, "");
    d = decisionsFor(8082, curlPath());
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].string("action"), "DENY");

    // Stopping the proxy removes the table and the routing rule; traffic flows as before.
    session_->stopVPNTunnel();
    ASSERT_TRUE(waitUntil([&] { return session_->status() == VPNStatus::Disconnected; }, 10));
    EXPECT_TRUE(waitUntil([&] { return !interception::installed() && routingRuleGone(); }, 5));
    auto after = curl(8082);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->standardOutput, "hello from the internet\n");
}

TEST_F(InterceptionNamespacePeerTest, UDPReachesTheEchoServerThroughDanted) {
    ASSERT_NO_FATAL_FAILURE(startUDPEcho(7777));
    testsupport::DantedFixture danted({.udp = true, .external = "tg0"});
    ASSERT_TRUE(danted.start());
    Dictionary settings = settingsWithSOCKS("danted", danted.port());
    settings.set("rules", Array{Value(rule("udp", "PROXY", "danted", "7777", fs::canonical("/proc/self/exe").string(), "UDP"))});
    ASSERT_FALSE(QMSProxyConfiguration::validate(Value(settings)));
    ASSERT_NO_FATAL_FAILURE(startTunnel(settings));
    EXPECT_EQ(pingOverUDP(7777), "echo:ping");
    auto d = decisionsFor(7777, fs::canonical("/proc/self/exe").string());
    ASSERT_GE(d.size(), 1u);
    EXPECT_EQ(d[0].string("action"), "PROXY");
    EXPECT_EQ(d[0].string("protocol"), "UDP");
}

TEST_F(InterceptionNamespacePeerTest, TheTableGoesWhenTheOwnerIsLost) {
    Dictionary settings = QMSProxyConfiguration::emptyConfiguration();
    settings.set("rules", Array{});
    ASSERT_NO_FATAL_FAILURE(startTunnel(settings));
    ASSERT_TRUE(interception::installed());
    // The owner stops answering without stopping anything: after the watchdog's time-out (30 s)
    // the extension lets the network go, the table first.
    owner_->stop();
    EXPECT_TRUE(waitUntil([&] { return !interception::installed(); }, 45));
}

}  // namespace

namespace {

TEST_F(InterceptionNamespacePeerTest, DigIsAnsweredThroughTheDNSProxyAndNothingIsLostWhenItStops) {
    REQUIRE_PROGRAM(dig, "dig", "dnsutils");
    REQUIRE_PROGRAM(dnsmasq, "dnsmasq", "dnsmasq-base");
    startThere({dnsmasq, "--no-daemon", "--conf-file=/dev/null", "--port=53", "--listen-address=198.18.0.2", "--bind-interfaces",
                "--no-resolv", "--no-hosts", "--pid-file=", "--user=root", "--address=/intercept.test/198.18.0.77"},
               "");
    auto ask = [&](const std::vector<std::string> &extra) {
        std::vector<std::string> args{"@198.18.0.2", "+short", "+time=3", "+tries=1", "intercept.test", "A"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = foundation::runProcess(dig, args, std::nullopt, 20);
        return r ? r->standardOutput : std::string();
    };
    ASSERT_TRUE(waitUntil([&] { return ask({}) == "198.18.0.77\n"; }, 10));


    // A rule that routes other names through a proxy makes the DNS provider needed; the name
    // asked here is answered directly, by the server dig addressed.
    Dictionary settings = QMSProxyConfiguration::emptyConfiguration();
    settings.set("proxies", Array{Value(Dictionary{{"id", "socks"}, {"name", "Socks"}, {"host", "127.0.0.1"},
                                                   {"port", int(testsupport::freeTCPPort())}, {"type", "SOCKS5"}})});
    settings.set("rules", Array{Value(Dictionary{{"id", "other"}, {"name", "other"}, {"enabled", true}, {"action", "PROXY"},
                                                 {"proxyID", "socks"}, {"applications", Array{}},
                                                 {"targetHosts", Array{Value("*.proxied.test")}}, {"targetPorts", Array{}}})});
    ASSERT_FALSE(QMSProxyConfiguration::validate(Value(settings)));
    ASSERT_NO_FATAL_FAILURE(startTunnel(settings));
    ASSERT_NO_FATAL_FAILURE(enableDNSProxy(true));

    // Once the DNS provider runs, the table sends it every DNS packet: its "dns" events tell.
    auto dnsEvents = [&] {
        int count = 0;
        Dictionary reply = send(Dictionary{{"command", "events"}}, 5);
        if (const Array *events = reply.array("events"))
            for (auto &e : *events)
                if (const Dictionary *d = e.asDictionary(); d && d->string("type") == "dns") {
                    ++count;
                    EXPECT_EQ(d->string("route"), "DIRECT");
                    EXPECT_EQ(d->string("domain"), "intercept.test");
                }
        return count;
    };
    int seen = 0;
    ASSERT_TRUE(waitUntil([&] {
        EXPECT_EQ(ask({}), "198.18.0.77\n");
        seen += dnsEvents();
        return seen > 0;
    }, 30));
    // Over TCP as well.
    EXPECT_EQ(ask({"+tcp"}), "198.18.0.77\n");

    // Switching the DNS proxy off takes the diversion away before the provider stops: every
    // query on the way is still answered.
    std::atomic<bool> asking{true};
    std::atomic<int> unanswered{0};
    std::thread asker([&] {
        while (asking)
            if (ask({}) != "198.18.0.77\n") ++unanswered;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_NO_FATAL_FAILURE(enableDNSProxy(false));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    asking = false;
    asker.join();
    EXPECT_EQ(unanswered.load(), 0);
    EXPECT_EQ(ask({}), "198.18.0.77\n");
}

}  // namespace

namespace {

// The extension's process id: the child of the helper that the broker started.
pid_t extensionProcess() {
    for (const auto &entry : fs::directory_iterator("/proc")) {
        std::error_code ec;
        std::string exe = fs::read_symlink(entry.path() / "exe", ec).string();
        if (!ec && fs::path(exe).filename() == "tallowgate-proxy-extension") return pid_t(std::stol(entry.path().filename().string()));
    }
    return 0;
}

TEST_F(InterceptionNamespacePeerTest, AKilledExtensionLeavesNothingAndTheHelperClearsLeftovers) {
    Dictionary settings = QMSProxyConfiguration::emptyConfiguration();
    settings.set("rules", Array{});
    ASSERT_NO_FATAL_FAILURE(startTunnel(settings));
    ASSERT_TRUE(interception::installed());
    pid_t extension = extensionProcess();
    ASSERT_GT(extension, 0);
    // No chance to clean up: the helper that started it does.
    ::kill(extension, SIGKILL);
    // The table goes first, then the rule.
    EXPECT_TRUE(waitUntil([&] { return !interception::installed() && routingRuleGone(); }, 10));

    // What a crashed helper left (a table and a rule) goes with "remove", and with it nothing else.
    ASSERT_NO_FATAL_FAILURE(sh({which("nft"), "add", "table", "inet", "tallowgate"}));
    ASSERT_NO_FATAL_FAILURE(sh({which("nft"), "add", "table", "inet", "neighbour"}));
    ASSERT_NO_FATAL_FAILURE(sh({which("ip"), "rule", "add", "fwmark", "0x74670002", "lookup", "29799", "priority", "29799"}));
    // The staged helper, beside the staged broker that the test prefix links to.
    std::string helper = (fs::canonical(prefix_ + "/libexec/tallowgate/" + netext::wire::kBrokerExecutableName).parent_path() /
                          kNetAdminExecutableName).string();
    auto removed = foundation::runProcess(helper, {"remove"}, std::nullopt, 20);
    ASSERT_TRUE(removed.ok());
    EXPECT_EQ(removed->exitStatus, 0) << removed->standardError;
    EXPECT_FALSE(interception::installed());
    EXPECT_TRUE(routingRuleGone());
    auto tables = foundation::runProcess(which("nft"), {"list", "tables"}, std::nullopt, 10);
    EXPECT_EQ(tables->standardOutput, "table inet neighbour\n");
    ASSERT_NO_FATAL_FAILURE(sh({which("nft"), "delete", "table", "inet", "neighbour"}));
}

}  // namespace

// TEST(InterceptionUnderChangePeerTest, InAPrivateNetworkNamespace) runs the tests of
// InterceptionUnderChangeNamespacePeerTest in a private network namespace of their own
// (InterceptionNamespaceFixture.h): the interception while its settings change and lookups come
// in bursts, what is left when its helper is killed, and destinations it must leave alone.

#include "InterceptionNamespaceFixture.h"

#include <net/if.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>

#include "platform/foundation/ProcessParent.h"
#include "platform/netext/Broker.h"
#include "support/DNSTestMessages.h"

namespace {

using namespace interception_test;

TEST(InterceptionUnderChangePeerTest, InAPrivateNetworkNamespace) {
    runInPrivateNetworkNamespace("InterceptionUnderChangeNamespacePeerTest.*");
}

class InterceptionUnderChangeNamespacePeerTest : public InterceptionNamespaceFixture {
protected:
    static size_t entriesOf(const std::string &folder) {
        std::error_code ec;
        size_t n = 0;
        for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
        return n;
    }

    static bool running(pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        size_t close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
    }

    void startDnsmasq() {
        REQUIRE_PROGRAM(dnsmasq, "dnsmasq", "dnsmasq-base");
        startThere({dnsmasq, "--no-daemon", "--conf-file=/dev/null", "--port=53", "--listen-address=198.18.0.2", "--bind-interfaces",
                    "--no-resolv", "--no-hosts", "--pid-file=", "--user=root", "--address=/intercept.test/198.18.0.77"},
                   "");
    }
};

// A download through a PROXY rule goes on, byte for byte, while rules are ticked and the DNS
// proxy is switched on and off: every change loads the table again, and not one of the
// download's packets may find the routing to the listeners missing meanwhile.
TEST_F(InterceptionUnderChangeNamespacePeerTest, ADownloadThroughTheProxyOutlivesRuleTogglesAndDNSSwitches) {
    std::string payload(12 << 20, '\0');
    std::mt19937 random(7);
    for (auto &c : payload) c = char(random());
    www_ = fs::path(tempHome().writeFile("www/big.bin", payload)).parent_path();
    ASSERT_NO_FATAL_FAILURE(startWebServer(8080));
    testsupport::MicrosocksFixture socks;
    ASSERT_TRUE(socks.start());

    Dictionary settings = settingsWithSOCKS("socks", socks.port());
    auto withSpare = [&](bool enabled) {
        Dictionary spare = rule("spare", "DIRECT", "", "9999", curlPath());
        spare.set("enabled", enabled);
        Dictionary s = settings;
        s.set("rules", Array{Value(rule("viaProxy", "PROXY", "socks", "8080", curlPath())), Value(spare)});
        return s;
    };
    ASSERT_FALSE(QMSProxyConfiguration::validate(Value(withSpare(true))));
    ASSERT_NO_FATAL_FAILURE(startTunnel(withSpare(true)));

    const std::string out = tempHome().root() + "/download.bin";
    auto curl = std::make_shared<foundation::Process>(
        which("curl"), std::vector<std::string>{"-sS", "--limit-rate", "400K", "-o", out, "http://" + std::string(kInternet) + ":8080/big.bin"});
    curl->setStandardError(foundation::ProcessStream::pipe());
    std::string curlErrors;
    curl->setStandardErrorHandler([&curlErrors](std::string_view chunk) { curlErrors += chunk; });
    ASSERT_TRUE(curl->launch().ok());
    programs_.push_back(curl);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(out) && fs::file_size(out) > 0; }, 15));

    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        Dictionary configure{{"command", "configure"}, {"configuration", withSpare(i % 2 == 1)},
                             {"proxyPasswords", Dictionary{}}, {"refreshEpoch", 2 + i}, {"refreshRevision", 1}};
        EXPECT_EQ(send(configure).boolean("applied"), true);
        ASSERT_NO_FATAL_FAILURE(enableDNSProxy(i % 2 == 0));
        // Each switch has taken effect: the DNS provider's diversion is in the table or gone.
        std::string table;
        EXPECT_TRUE(waitUntil([&] {
            auto listed = foundation::runProcess(which("nft"), {"list", "table", "inet", "tallowgate"}, std::nullopt, 10);
            table = listed ? listed->standardOutput : std::string();
            return (table.find("th dport 53") != std::string::npos) == (i % 2 == 0);
        }, 15)) << table;
    }
    EXPECT_TRUE(curl->isRunning()) << "the download ended before the changes did: it proves nothing";
    ASSERT_TRUE(curl->waitUntilExit(60));
    EXPECT_EQ(curl->terminationStatus(), 0) << curlErrors;
    std::ifstream in(out, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got.size(), payload.size());
    EXPECT_TRUE(got == payload);
}

// Thousands of lookups, each from a port of its own as resolvers ask, are all answered through
// the DNS proxy without a thread or a socket of the extension's staying behind for any of them.
TEST_F(InterceptionUnderChangeNamespacePeerTest, ABurstOfLookupsCostsNoThreadEachAndLeavesNothingOpen) {
    ASSERT_NO_FATAL_FAILURE(startDnsmasq());
    Dictionary settings = settingsWithSOCKS("socks", testsupport::freeTCPPort());
    settings.set("rules", Array{Value(Dictionary{{"id", "other"}, {"name", "other"}, {"enabled", true}, {"action", "PROXY"},
                                                 {"proxyID", "socks"}, {"applications", Array{}},
                                                 {"targetHosts", Array{Value("*.proxied.test")}}, {"targetPorts", Array{}}})});
    ASSERT_NO_FATAL_FAILURE(startTunnel(settings));
    ASSERT_NO_FATAL_FAILURE(enableDNSProxy(true));
    const pid_t extension = helperAndExtension().second;
    ASSERT_GT(extension, 0);
    const std::string proc = "/proc/" + std::to_string(extension);

    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(53);
    ::inet_pton(AF_INET, kInternet, &server.sin_addr);
    // One lookup from a new socket; whether it was answered with the name's address.
    std::uint16_t id = 0;
    auto lookUp = [&] {
        const foundation::Data query = testsupport::dnsQuery(++id, "intercept.test", testsupport::kDNSTypeA);
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        bool answered = false;
        for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
            ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr *>(&server), sizeof server);
            pollfd p{fd, POLLIN, 0};
            std::uint8_t answer[1500];
            if (::poll(&p, 1, 2000) == 1) {
                ssize_t n = ::recv(fd, answer, sizeof answer, 0);
                const std::uint8_t address[4] = {198, 18, 0, 77};
                answered = n > 12 && answer[0] == (id >> 8) && answer[1] == (id & 0xff) &&
                           std::search(answer, answer + n, address, address + 4) != answer + n;
            }
        }
        ::close(fd);
        return answered;
    };
    // The DNS provider answers before the burst begins.
    ASSERT_TRUE(waitUntil([&] { return lookUp(); }, 30));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const size_t idleThreads = entriesOf(proc + "/task"), idleDescriptors = entriesOf(proc + "/fd");

    size_t peakThreads = idleThreads, peakDescriptors = idleDescriptors, unanswered = 0;
    for (int i = 0; i < 3000; ++i) {
        if (!lookUp()) ++unanswered;
        if (i % 50 == 0) {
            peakThreads = std::max(peakThreads, entriesOf(proc + "/task"));
            peakDescriptors = std::max(peakDescriptors, entriesOf(proc + "/fd"));
        }
    }
    EXPECT_EQ(unanswered, 0u);
    // The shared workers of the provider's flows come and go with the load (a busy machine
    // keeps more of them a moment); a thread or a socket per lookup would be thousands.
    EXPECT_LE(peakThreads, idleThreads + 100);
    EXPECT_LE(peakDescriptors, idleDescriptors + 200);
    // Every answered lookup has ended: its sockets are gone well before an idle client's end.
    EXPECT_TRUE(waitUntil([&] { return entriesOf(proc + "/fd") <= idleDescriptors + 10; }, 10))
        << entriesOf(proc + "/fd") << " descriptors, " << idleDescriptors << " before";
}

// A helper that is killed takes its extension with it (it ends, its table first), and the lock
// of the network namespace is free once it has; an extension that could not remove its table
// (killed as well) leaves it to the broker, which removes it at once through the helper.
TEST_F(InterceptionUnderChangeNamespacePeerTest, AKilledHelperLeavesNoInterceptionAndNoLock) {
    Dictionary settings = QMSProxyConfiguration::emptyConfiguration();
    settings.set("rules", Array{});
    struct stat ns {};
    ASSERT_EQ(::stat("/proc/self/ns/net", &ns), 0);
    const std::string lockPath = "/run/tallowgate/interception-" + std::to_string(ns.st_ino) + ".lock";
    auto lockIsFree = [&] {
        int fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return true;
        bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return free;
    };

    ASSERT_NO_FATAL_FAILURE(startTunnel(settings));
    ASSERT_TRUE(interception::installed());
    auto [helper, extension] = helperAndExtension();
    ASSERT_GT(helper, 0);
    ASSERT_GT(extension, 0);
    EXPECT_FALSE(lockIsFree());
    ::kill(helper, SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return !running(extension); }, 10));
    EXPECT_TRUE(waitUntil([&] { return !interception::installed() && routingRuleGone(); }, 10));
    EXPECT_TRUE(waitUntil(lockIsFree, 10));
    ASSERT_TRUE(waitUntil([&] { return session_->status() == VPNStatus::Disconnected; }, 10));
    // Said as what it was: the helper was killed, and the extension went with it.
    auto why = session_->lastDisconnectError();
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(why->userInfo.string(kInterceptionReasonKey), interception_reason::kHelperSignal);
    EXPECT_EQ(why->userInfo.string(kInterceptionDetailKey), "9");

    // Once more; this time the extension is held still while its helper is killed, then killed
    // itself: nothing of it removes the table.
    ASSERT_NO_FATAL_FAILURE(startTunnel(settings));
    ASSERT_TRUE(interception::installed());
    std::tie(helper, extension) = helperAndExtension();
    ASSERT_GT(helper, 0);
    ASSERT_GT(extension, 0);
    ::kill(extension, SIGSTOP);
    ::kill(helper, SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return !running(helper); }, 10));
    ::kill(extension, SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return !interception::installed() && routingRuleGone(); }, 15));
    EXPECT_TRUE(waitUntil(lockIsFree, 10));
}

// IPv6 link-local destinations are reached on their own link only: they are never diverted,
// whatever the rules say, and a program reaches them as it would without the proxy.
TEST_F(InterceptionUnderChangeNamespacePeerTest, LinkLocalDestinationsAreLeftAlone) {
    ASSERT_NO_FATAL_FAILURE(sh({which("ip"), "-6", "addr", "add", "fe80::1/64", "dev", "tg0", "nodad"}));
    ASSERT_NO_FATAL_FAILURE(sh({nsenter_, "-t", holder_, "-n", which("ip"), "-6", "addr", "add", "fe80::2/64", "dev", "tg1", "nodad"}));
    www_ = fs::path(tempHome().writeFile("www/hello.txt", "hello from the internet\n")).parent_path();
    REQUIRE_PROGRAM(python, "python3", "python3");
    startThere({python, "-u", "-m", "http.server", "--bind", "::", "--directory", www_, "8090"}, "Serving");
    startThere({python, "-u", "-c",
                "import socket\n"
                "s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
                "s.bind(('::', 7778))\n"
                "print('ready', flush=True)\n"
                "while True:\n"
                "    d, a = s.recvfrom(65535)\n"
                "    s.sendto(b'echo:' + d, a)\n"},
               "ready");
    // A datagram to the link-local address over there, and its echo (a few tries).
    auto echo = [] {
        int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(7778);
        to.sin6_scope_id = ::if_nametoindex("tg0");
        ::inet_pton(AF_INET6, "fe80::2", &to.sin6_addr);
        std::string answer;
        for (int attempt = 0; attempt < 3 && answer.empty(); ++attempt) {
            ::sendto(fd, "ping", 4, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            pollfd p{fd, POLLIN, 0};
            char buf[64];
            if (::poll(&p, 1, 2000) == 1)
                if (ssize_t n = ::recv(fd, buf, sizeof buf, 0); n > 0) answer.assign(buf, size_t(n));
        }
        ::close(fd);
        return answer;
    };
    ASSERT_EQ(echo(), "echo:ping");
    testsupport::MicrosocksFixture socks;
    ASSERT_TRUE(socks.start());
    const std::vector<std::string> fetch{"-sS", "-g", "--max-time", "10", "http://[fe80::2%25tg0]:8090/hello.txt"};
    auto before = foundation::runProcess(which("curl"), fetch, std::nullopt, 20);
    ASSERT_TRUE(before.ok());
    ASSERT_EQ(before->standardOutput, "hello from the internet\n") << before->standardError;

    Dictionary settings = settingsWithSOCKS("socks", socks.port());
    Dictionary everything = rule("everything", "PROXY", "socks", "8090", curlPath());
    everything.set("targetHosts", Array{Value("*")});
    settings.set("rules", Array{Value(everything)});
    ASSERT_FALSE(QMSProxyConfiguration::validate(Value(settings)));
    ASSERT_NO_FATAL_FAILURE(startTunnel(settings));
    ASSERT_TRUE(interception::installed());
    auto during = foundation::runProcess(which("curl"), fetch, std::nullopt, 20);
    ASSERT_TRUE(during.ok());
    EXPECT_EQ(during->standardOutput, "hello from the internet\n") << during->standardError;
    EXPECT_EQ(echo(), "echo:ping");
    // The same server by its IPv4 address goes through the proxy by the rule; the flow to the
    // link-local address never reached the provider: it made no decision for it.
    EXPECT_EQ(curlThroughTheProxy(8090).string("host"), kInternet);
    for (const Dictionary &d : events_) EXPECT_EQ(d.string("host").find("fe80"), std::string::npos) << d.string("host");
}

}  // namespace

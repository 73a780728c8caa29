// End to end: the extension program under the broker; the application's side (this test)
// configures the running provider, carries a UDP exchange through the flow injector, danted's
// UDP ASSOCIATE and a socat echo, reads the flow's events and ends the flow with messages.
//
// Like the TCP end-to-end test it runs from a private prefix whose bin/tallowgate is this test
// executable, so the broker and the extension accept this process as the application and owner.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <poll.h>

#include "support/ExtensionProcessTest.h"
#include "ExtensionTestPeers.h"
#include "extension/QMSFlowEventQueue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/PropertyList.h"
#include "platform/netext/BrokerClient.h"
#include "platform/netext/InProcessHost.h"
#include "platform/netext/Managers.h"
#include "platform/netext/SystemExtension.h"
#include "platform/netext/Wire.h"
#include "platform/security/PeerIdentity.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyconfig/QMSProxyOwnerMonitor.h"
#include "support/SOCKSServerFixture.h"
#include "support/TempHome.h"

namespace {

using foundation::Array;
using foundation::Data;
using foundation::Dictionary;
using foundation::Error;
using foundation::Value;
using namespace netext;
namespace fs = std::filesystem;

class ProviderMessagesPeerTest : public testsupport::ExtensionProcessTest {
protected:
    // Polls "events" until an event of type arrives; answers every event seen.
    std::vector<Dictionary> eventsUntil(const std::string &type) {
        waitUntil([&] {
            Dictionary reply = send(Dictionary{{"command", "events"}});
            if (const Array *events = reply.array("events"))
                for (auto &e : *events) seen_.push_back(*e.asDictionary());
            for (auto &e : seen_)
                if (e.string("type") == type) return true;
            return false;
        }, 15);
        return seen_;
    }
    static const Dictionary *find(const std::vector<Dictionary> &events, const std::string &type) {
        for (auto &e : events)
            if (e.string("type") == type) return &e;
        return nullptr;
    }

    std::vector<Dictionary> seen_;
};

Dictionary settingsThrough(std::uint16_t dantedPort, bool paused = false) {
    Dictionary settings = QMSProxyConfiguration::emptyConfiguration();
    Dictionary proxy{{"id", "danted"}, {"name", "Danted"}, {"host", "127.0.0.1"}, {"port", int(dantedPort)}, {"type", "SOCKS5"}};
    if (paused) proxy.set("trafficPaused", true);
    settings.set("proxies", Array{Value(proxy)});
    settings.set("rules", Array{Value(Dictionary{{"id", "r1"}, {"name", "UDP app"}, {"enabled", true}, {"action", "PROXY"},
                                                 {"proxyID", "danted"}, {"applications", Array{Value("com.example.udp")}},
                                                 {"targetHosts", Array{Value("*")}}, {"targetPorts", Array{}}})});
    EXPECT_FALSE(QMSProxyConfiguration::validate(Value(settings)));
    return settings;
}

TEST_F(ProviderMessagesPeerTest, ConfigureEventsAndEndFlowReachTheRunningExtension) {
    REQUIRE_PROGRAM(socat, "socat", "socat");
    testsupport::DantedFixture danted({.udp = true});
    ASSERT_TRUE(danted.start());
    std::uint16_t echoPort = testsupport::freeUDPPort();
    startProgram(socat, {"UDP4-LISTEN:" + std::to_string(echoPort) + ",bind=127.0.0.1,fork,reuseaddr", "PIPE"}, "");

    // The tunnel starts with a document that sends the application nowhere; the push of the
    // application's configuration sends it through danted.
    Dictionary initial = settingsThrough(danted.port());
    initial.set("rules", Array{});
    ASSERT_NO_FATAL_FAILURE(startTunnel(initial));
    Dictionary configure{{"command", "configure"}, {"configuration", settingsThrough(danted.port())},
                         {"proxyPasswords", Dictionary{}}, {"refreshEpoch", 2}, {"refreshRevision", 1}};
    EXPECT_EQ(send(configure), (Dictionary{{"applied", true}, {"ok", true}}));
    Dictionary older = configure;
    older.set("refreshEpoch", 1);
    older.set("refreshRevision", 9);
    EXPECT_EQ(send(older), (Dictionary{{"ok", true}, {"stale", true}}));

    std::uint16_t listenPort = testsupport::freeUDPPort();
    startProgram(prefix_ + "/bin/tgflow",
                 {"udp", "--listen", "127.0.0.1:" + std::to_string(listenPort), "--to", "127.0.0.1:" + std::to_string(echoPort),
                  "--app", "com.example.udp"},
                 "listening");

    // The application's datagrams go through the flow injector, the provider and danted to
    // socat, and come back.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(listenPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    std::string answer;
    for (int i = 0; i < 10 && answer.empty(); ++i) {
        ASSERT_EQ(::send(fd, "hello udp", 9, 0), 9);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char buffer[64];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) answer.assign(buffer, size_t(n));
    }
    ::close(fd);
    EXPECT_EQ(answer, "hello udp") << danted.log();

    auto events = eventsUntil("connected");
    const Dictionary *connected = find(events, "connected");
    ASSERT_TRUE(connected) << danted.log();
    EXPECT_EQ(connected->string("protocol"), "UDP");
    EXPECT_EQ(connected->string("proxyID"), "danted");
    const std::string flowID = connected->string("flowID");

    // The flow is listed as active, and ending it by id closes it with an ordinary closed event.
    Dictionary reply = send(Dictionary{{"command", "events"}});
    bool listed = false;
    for (auto &f : *reply.array("activeFlows")) listed |= f.asDictionary()->string("flowID") == flowID;
    EXPECT_TRUE(listed);
    EXPECT_EQ(send(Dictionary{{"command", "endFlow"}, {"flowID", flowID}}), (Dictionary{{"ok", true}}));
    events = eventsUntil("closed");
    const Dictionary *closed = find(events, "closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->string("flowID"), flowID);
    EXPECT_GE(closed->integer("bytesUp"), 9);
    EXPECT_EQ(send(Dictionary{{"command", "endFlow"}, {"flowID", flowID}}), (Dictionary{{"ok", false}, {"reason", "not_found"}}));
    EXPECT_EQ(send(Dictionary{{"command", "launch"}}), (Dictionary{{"ok", false}}));

    session_->stopVPNTunnel();
    EXPECT_TRUE(waitUntil([&] { return session_->status() == VPNStatus::Disconnected; }, 10));
}

}  // namespace

// End to end: the extension program under the broker, the flow injector turning curl's
// connection into a flow, the provider relaying it through danted to a local HTTP server.
//
// The test runs from a private prefix whose programs are links to the staged ones, except
// bin/tallowgate, which is this test executable: so the broker and the extension take this
// process for the application and accept it as the owner.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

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
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyconfig/QMSProxyOwnerMonitor.h"
#include "support/SOCKSServerFixture.h"
#include "platform/security/PeerIdentity.h"
#include "support/TempHome.h"

namespace {

using foundation::Array;
using foundation::Data;
using foundation::Dictionary;
using foundation::Error;
using foundation::Value;
using namespace netext;
namespace fs = std::filesystem;

class ProxyExtensionPeerTest : public testsupport::ExtensionProcessTest {
protected:
    void SetUp() override {
        ExtensionProcessTest::SetUp();
        QMSTakePendingFlowEvents(SIZE_MAX);
    }
    // Events from the provider until one of type arrives for flowID.
    std::vector<Dictionary> eventsUntil(const std::string &type, std::string *flowID) {
        std::vector<Dictionary> all;
        waitUntil([&] {
            Dictionary reply = send(Dictionary{{"command", "events"}}, 5);
            if (const Array *events = reply.array("events"))
                for (auto &e : *events) all.push_back(*e.asDictionary());
            for (auto &e : all)
                if (e.string("type") == type && (flowID->empty() || e.string("flowID") == *flowID)) return true;
            return false;
        }, 15);
        if (flowID->empty() && !all.empty()) *flowID = all.front().string("flowID");
        std::vector<Dictionary> mine;
        for (auto &e : all)
            if (e.string("flowID") == *flowID) mine.push_back(e);
        return mine;
    }
};

std::vector<std::string> typesOf(const std::vector<Dictionary> &events) {
    std::vector<std::string> t;
    for (auto &e : events) t.push_back(e.string("type"));
    return t;
}

TEST_F(ProxyExtensionPeerTest, CurlThroughTheInjectorTheProviderAndDanted) {
    REQUIRE_PROGRAM(curl, "curl", "curl");
    REQUIRE_PROGRAM(python, "python3", "python3");
    testsupport::DantedFixture danted;
    ASSERT_TRUE(danted.start());

    // A local HTTP server with a body of 2 MB.
    std::string body;
    for (int i = 0; body.size() < 2000000; ++i) body += "line " + std::to_string(i) + " of the relayed body\n";
    std::string www = tempHome().writeFile("www/body.txt", body);
    std::uint16_t httpPort = testsupport::freeTCPPort();
    startProgram(python, {"-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", tempHome().root() + "/www",
                          std::to_string(httpPort)},
                 "Serving");

    // The system extension, the owner, and the tunnel.
    Dictionary settings = QMSProxyConfiguration::emptyConfiguration();
    settings.set("proxies", Array{Value(Dictionary{{"id", "danted"}, {"name", "Danted"}, {"host", "127.0.0.1"},
                                                   {"port", int(danted.port())}, {"type", "SOCKS5"}})});
    Array apps{Value("com.example.curl")}, hosts{Value("*")};
    settings.set("rules", Array{Value(Dictionary{{"id", "r1"}, {"name", "Curl"}, {"enabled", true}, {"action", "PROXY"},
                                                 {"proxyID", "danted"}, {"applications", apps}, {"targetHosts", hosts},
                                                 {"targetPorts", Array{}}})});
    ASSERT_FALSE(QMSProxyConfiguration::validate(Value(settings)));
    ASSERT_NO_FATAL_FAILURE(startTunnel(settings));
    auto session = session_;

    std::uint16_t port = testsupport::freeTCPPort();
    startProgram(prefix_ + "/bin/tgflow",
                 {"tcp", "--listen", "127.0.0.1:" + std::to_string(port), "--to", "127.0.0.1:" + std::to_string(httpPort),
                  "--app", "com.example.curl"},
                 "listening");

    // Plain HTTP: the body arrives intact.
    auto result = foundation::runProcess(curl, {"-sS", "--max-time", "20", "http://127.0.0.1:" + std::to_string(port) + "/body.txt"},
                                         std::nullopt, 30);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->exitStatus, 0) << result->standardError;
    EXPECT_TRUE(result->standardOutput == body) << "received " << result->standardOutput.size() << " bytes";
    std::string flowID;
    auto events = eventsUntil("closed", &flowID);
    ASSERT_EQ(typesOf(events), (std::vector<std::string>{"decision", "connected", "closed"}));
    EXPECT_EQ(events[0].string("action"), "PROXY");
    EXPECT_EQ(events[0].string("application"), "com.example.curl");
    EXPECT_EQ(events[1].string("proxy"), "Danted");
    EXPECT_GT(events[2].integer("bytesUp"), 50);
    EXPECT_GT(events[2].integer("bytesDown"), std::int64_t(body.size()));

    // TLS: curl's client hello names the server; the HTTP server cannot answer it, which ends the flow.
    (void)foundation::runProcess(curl, {"-sS", "-k", "--max-time", "10", "--resolve", "e2e.example:" + std::to_string(port) + ":127.0.0.1",
                                        "https://e2e.example:" + std::to_string(port) + "/"},
                                 std::nullopt, 20);
    flowID.clear();
    events = eventsUntil("closed", &flowID);
    ASSERT_EQ(typesOf(events), (std::vector<std::string>{"decision", "connected", "hostname", "closed"}));
    EXPECT_EQ(events[2].string("domain"), "e2e.example");

    session->stopVPNTunnel();
    EXPECT_TRUE(waitUntil([&] { return session->status() == VPNStatus::Disconnected; }, 10));
}

}  // namespace

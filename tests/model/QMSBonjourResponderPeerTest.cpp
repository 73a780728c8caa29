// A local forward's Bonjour service through the responder the program installs: announced by a
// real avahi-daemon (network namespace of its own, private system bus) while connected and
// withdrawn at the stop; without the daemon one line in the log, not a warning per connect.

#include "model/QMSBonjourResponder.h"

#include "ConnectionTestSupport.h"
#include "model/QMSConnectionLifecycle.h"
#include "model/QMSLog.h"
#include "platform/system/ComputerName.h"
#include "support/AvahiDaemonFixture.h"
#include "support/WaitFor.h"

using foundation::Dictionary;
using foundation::Value;
using testsupport::AvahiDaemonFixture;
using testsupport::BrowsedService;
namespace Key = ConnectionConfigKey;

namespace {

// Runs forwards against a private bus and, where a test starts it, a real daemon. SetUp starts
// only the bus, so that a test can also run without the daemon.
class QMSBonjourResponderPeerTest : public connectiontest::ConnectionTest {
protected:
    void SetUp() override {
        ConnectionTest::SetUp();
        // The base SetUp has already run at this point, which matters because TearDown runs for a
        // skipped test as well.
        if (!AvahiDaemonFixture::canRun()) GTEST_SKIP() << "network namespaces need root";
        ASSERT_TRUE(avahi.startBus());
        // The recording runner takes the place of a real one, so stopping a forward starts or ends
        // no ssh process. The base TearDown removes the factory.
        QMSConnectionRunner::setFactory([](const auto &) { return std::make_shared<connectiontest::RecordingRunner>(); });
    }
    void TearDown() override {
        // The responder goes first, while the run loop, the temp home and the bus it was used with
        // are still there.
        QMSBonjourResponder::uninstall();
        ConnectionTest::TearDown();
    }

    // The two ports differ on purpose: the announcement must carry the local 8443, not the remote
    // 443. The service is given as a bare name, so "https" is browsed as "_https._tcp".
    static QMSConnection::Pointer forward(const std::string &name, const std::string &service) {
        return QMSConnection::initWithName(name, ConnectionTypeLocalForward,
                                           Dictionary{{Key::localBindAddress, Value("127.0.0.1")},
                                                      {Key::localBindPort, Value("8443")},
                                                      {Key::remoteHost, Value("127.0.0.1")},
                                                      {Key::remotePort, Value("443")},
                                                      {Key::useBonjour, Value(true)},
                                                      {Key::bonjourServiceName, Value(service)}});
    }
    // Puts the level in front of the message, so one prefix check covers both, as with "INFO
    // Bonjour event=responder_unavailable".
    static std::vector<std::string> bonjourLines() {
        std::vector<std::string> lines;
        for (auto &entry : QMSRecentLogEntries()) {
            std::string message = entry["message"].stringValue();
            if (message.find("Bonjour") != std::string::npos) lines.push_back(entry["level"].stringValue() + " " + message);
        }
        return lines;
    }

    AvahiDaemonFixture avahi;
};

TEST_F(QMSBonjourResponderPeerTest, AConnectedForwardIsAnnouncedAndWithdrawnAtTheStop) {
    ASSERT_TRUE(avahi.startDaemon());
    ASSERT_TRUE(QMSBonjourResponder::install());
    auto web = forward("Intranet", "https");
    // The publishing step is called directly, without starting the connection, so the test depends
    // on no runner reporting a success.
    QMSConnectionLifecycle::publishBonjourService(web);
    EXPECT_TRUE(QMSConnectionLifecycle::isBonjourPublished(*web));
    EXPECT_TRUE(avahi.waitForService("_https._tcp", [](const BrowsedService &s) {
        return s.name == "Intranet" && s.port == 8443 && s.txt == std::vector<std::string>{"txtvers=1"};
    }));
    // The host name known to the program may follow the daemon's with a delay, so it is polled for
    // up to five seconds.
    EXPECT_TRUE(testsupport::waitFor([&] { return sys::ComputerName::localHostName() == avahi.hostName(); }, 5, 0.01));

    QMSConnectionLifecycle::stopConnection(web);
    EXPECT_TRUE(avahi.waitForNoService("_https._tcp", "Intranet"));
}

TEST_F(QMSBonjourResponderPeerTest, WithoutTheDaemonOneLineIsLoggedAndNoWarningPerConnect) {
    // Entries left by earlier tests would be counted among the lines below.
    QMSClearLogs();
    ASSERT_TRUE(QMSBonjourResponder::install());
    auto a = forward("Wiki", "http");
    auto b = forward("Files", "webdav");
    // Two rounds over two records make four publish and stop pairs, yet the log must end up with a
    // single line.
    for (int round = 0; round < 2; ++round)
        for (auto &record : {a, b}) {
            QMSConnectionLifecycle::publishBonjourService(record);
            QMSConnectionLifecycle::stopConnection(record);
        }
    // The client is made on its own thread: its line comes once it found no daemon.
    ASSERT_TRUE(testsupport::waitFor([] { return !bonjourLines().empty(); }, 10, 0.01));
    auto lines = bonjourLines();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind("INFO Bonjour event=responder_unavailable", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("avahi-daemon is not running"), std::string::npos) << lines[0];

    // Once the daemon starts, what is connected then is announced.
    QMSConnectionLifecycle::publishBonjourService(a);
    // The record was published while no daemon ran and isn't published again, so its announcement
    // has to come from the responder noticing the daemon's start.
    ASSERT_TRUE(avahi.startDaemon());
    EXPECT_TRUE(avahi.waitForService("_http._tcp", [](const BrowsedService &s) { return s.name == "Wiki"; }));
}

}  // namespace

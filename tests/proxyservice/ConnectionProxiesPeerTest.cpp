// An on-demand start end to end: a SOCKS connection of a real tree, run by the in-process SSH
// transport against a real sshd, is started through the model's start path when its derived proxy
// is asked for; the saved entry reports it ready and the owned stop ends it.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "SSHSOCKSConnectionSupport.h"
#include "model/QMSConnectionLifecycle.h"
#include "model/QMSConnections.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyservice/QMSProxyConnectionController.h"
#include "proxyservice/QMSProxyService.h"
#include "support/LoopbackSocket.h"
#include "support/SSHServerFixture.h"
#include "support/TempHome.h"
#include "tunnel/QMSConnectionProcess.h"
#include "tunnel/QMSLibSSH2Transport.h"

#include <filesystem>

namespace Key = ConnectionConfigKey;
using foundation::Array;
using foundation::Dictionary;
using foundation::RunLoop;
using foundation::Value;

using proxytest::LifecycleController;

namespace {

// The using-declarations open three protected members, so the test can set the running flag and
// read what the service counts as its own connections and engine sessions. Nothing is overridden:
// the behaviour under test is that of QMSProxyService.
class PeerService : public QMSProxyService {
public:
    using QMSProxyService::ownedAutoConnections_;
    using QMSProxyService::ownedConnectionGenerations_;
    using QMSProxyService::wantsRunning_;
};

class ConnectionProxiesPeerTest : public testsupport::TempHomeTest {
protected:
    // Settings, keychain and group container are replaced before the empty document is saved, and
    // the tree, transport and controller are in place before the service is made, so the service
    // never meets a half-built environment.
    void SetUp() override {
        TempHomeTest::SetUp();
        foundation::UserDefaults::resetForTesting();
        security::Keychain::setBackend(std::make_shared<security::MemoryKeychainStore>());
        std::filesystem::create_directories(foundation::paths::groupContainer(QMSProxyAppGroupIdentifier));
        ASSERT_TRUE(QMSProxyConfiguration::save(QMSProxyConfiguration::emptyConfiguration()));
        QMSLibSSH2Transport::installWithConnectionRunner();
        // Answers each host with the host itself as its one address, so endpoint protection needs
        // no name lookup here.
        QMSSetProxyEndpointResolver([](const std::string &host) { return std::vector<std::string>{host}; });
        tree_ = QMSConnections::init();
        tree_->loadConnections();
        // Status changes arrive as queued updates. This observer takes one per notification and
        // applies it to the connection, which is what the status waits below see; the update's
        // data is kept to explain a timeout.
        tree_->addStatusHasUpdateObserver([this] {
            auto connection = tree_->getHasStatusUpdateConnection();
            if (auto update = connection->dequeueStatusUpdate()) {
                connection->setStatusWithUpdate(*update);
                lastData_ = (*update)["data"].stringValue();
            }
        });
        controller_ = std::make_shared<LifecycleController>();
        controller_->root = tree_;
        QMSProxyConnectionController::install(controller_);
        service_ = std::make_shared<PeerService>();
    }
    // The connection is stopped first, while the transport and runner factories are still
    // installed. The service goes before the controller, and the process-wide hooks are then
    // cleared so that the next test starts without them. The record is null when the test ended
    // before adding its connection.
    void TearDown() override {
        if (record_) QMSConnectionLifecycle::stopConnectionSynchronous(record_);
        // The condition is never true, so the main loop turns for the full 0.05 seconds and work
        // already queued there can run while the fixture's objects still exist.
        RunLoop::main().runUntil([] { return false; }, 0.05);
        service_.reset();
        QMSProxyConnectionController::install(nullptr);
        QMSSetProxyEndpointResolver(nullptr);
        QMSConnectionProcess::setTransportFactory(nullptr);
        QMSConnectionRunner::setFactory(nullptr);
        QMSHostnameScriptRun::setFactory(nullptr);
        security::Keychain::setBackend(nullptr);
        foundation::UserDefaults::resetForTesting();
        TempHomeTest::TearDown();
    }

    // Returns a copy, or an empty dictionary when the document, the list or the id is missing.
    // Callers can then tell a missing entry from a stored 0 by passing -1 as the default.
    Dictionary storedProxy(const std::string &id) {
        Dictionary document = QMSProxyConfiguration::load().value_or(Dictionary());
        if (const Array *proxies = document.array("proxies"))
            for (const Value &p : *proxies)
                if (p.asDictionary() && p.asDictionary()->string("id") == id) return *p.asDictionary();
        return {};
    }

    QMSConnections::Pointer tree_;
    std::shared_ptr<LifecycleController> controller_;
    std::shared_ptr<PeerService> service_;
    QMSConnection::Pointer record_;
    std::string lastData_;
};

TEST_F(ConnectionProxiesPeerTest, OnDemandStartMakesTheProxyReadyAndTheOwnedStopEndsIt) {
    testsupport::SSHServerFixture server({.extraConfigLines = {"AllowTcpForwarding yes"}});
    ASSERT_TRUE(server.start());
    const std::uint16_t socksPort = testsupport::freeTCPPort();
    record_ = proxytest::addSSHSOCKSConnection(tree_, "Peer SOCKS", "PEER-1", server, socksPort);
    ASSERT_TRUE(record_);
    // A derived entry's id is the prefix "ssh-socks:" followed by the connection's UUID.
    const std::string id = "ssh-socks:PEER-1";

    service_->synchronizeConnectionProxies();
    ASSERT_EQ(storedProxy(id).integer("port"), socksPort);
    EXPECT_EQ(storedProxy(id).integer("ready", -1), 0);

    // Set directly because the test does not start the service itself.
    service_->wantsRunning_ = true;
    service_->startConnectionForProxyID(Value(id));
    ASSERT_EQ(controller_->starts, 1);
    EXPECT_EQ(service_->ownedAutoConnections_.string(id), "PEER-1");
    // The start request returns before the connection is up. The main loop has to turn for the
    // status updates to be delivered, for 30 seconds at most.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return record_->status() == ConnectionStatusConnected; }, 30))
        << lastData_;

    // The listener is the SOCKS server: a greeting without authentication is accepted.
    int fd = testsupport::connectLoopbackTCP(socksPort);
    ASSERT_GE(fd, 0);
    // Bounds the read, so a listener that accepts but stays silent fails the test after 10 seconds
    // instead of hanging it.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // SOCKS version 5, one method offered, method 0 (no authentication). The expected answer is 5,
    // 0: the same version and the chosen method.
    const unsigned char greeting[] = {5, 1, 0};
    ASSERT_EQ(::send(fd, greeting, sizeof greeting, MSG_NOSIGNAL), ssize_t(sizeof greeting));
    unsigned char answer[2] = {};
    // MSG_WAITALL keeps reading until both bytes are in, even if they arrive separately.
    EXPECT_EQ(::recv(fd, answer, sizeof answer, MSG_WAITALL), 2);
    EXPECT_EQ(answer[0], 5);
    EXPECT_EQ(answer[1], 0);
    ::close(fd);

    service_->synchronizeConnectionProxies();
    EXPECT_EQ(storedProxy(id).integer("ready", -1), 1);
    // The idle check adopts the engine session it started (auto-disconnect is off: nothing stops).
    service_->stopIdleAutoConnections();
    // 0 is the default for an id without a recorded session, so any other value shows that the
    // idle check has learned the generation.
    EXPECT_NE(service_->ownedConnectionGenerations_.integer(id, 0), 0);
    EXPECT_EQ(controller_->stops, 0);

    service_->stopOwnedAutoConnections();
    EXPECT_EQ(controller_->stops, 1);
    EXPECT_TRUE(service_->ownedAutoConnections_.empty());
    // The stop finishes later on the main loop. Any state other than connected or connecting
    // counts as ended.
    ASSERT_TRUE(RunLoop::main().runUntil(
        [&] { return record_->status() != ConnectionStatusConnected && record_->status() != ConnectionStatusConnecting; },
        30));
    EXPECT_LT(testsupport::connectLoopbackTCP(socksPort), 0) << "the listener is closed";
    service_->synchronizeConnectionProxies();
    EXPECT_EQ(storedProxy(id).integer("ready", -1), 0);
}

}  // namespace

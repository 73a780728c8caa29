#pragma once
// The fixture of the runner tests: a temp home, the in-memory keychain, the real runner installed
// as the records' engine, and a connection tree whose status updates are applied at once and
// recorded in order.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "model/QMSConnections.h"
#include "model/QMSConnectionLifecycle.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "support/TempHome.h"
#include "tunnel/QMSConnectionProcess.h"

namespace tunneltest {

// One status update as the tree applied it.
struct Applied {
    ConnectionStatus status;
    std::string data;
    std::string args;
    bool operator==(const Applied &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Applied &a) {
    return os << "{" << a.status << ", \"" << a.data << "\", \"" << a.args << "\"}";
}

class RunnerTreeTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        foundation::UserDefaults::resetForTesting();
        security::Keychain::setBackend(std::make_shared<security::MemoryKeychainStore>());
        QMSConnectionProcess::install();
        tree = QMSConnections::init();
        tree->loadConnections();
        tree->addStatusHasUpdateObserver([this] {
            auto connection = tree->getHasStatusUpdateConnection();
            auto update = connection->dequeueStatusUpdate();
            connection->setStatusWithUpdate(*update);
            applied.push_back({(*update)["status"].integerValue(), (*update)["data"].stringValue(),
                               (*update)["args"].stringValue()});
        });
    }
    void TearDown() override {
        foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
        QMSConnectionProcess::setScriptPathForTesting({});
        QMSConnectionProcess::setTransportFactory(nullptr);
        QMSConnectionRunner::setFactory(nullptr);
        QMSHostnameScriptRun::setFactory(nullptr);
        security::Keychain::setBackend(nullptr);
        foundation::UserDefaults::resetForTesting();
        TempHomeTest::TearDown();
    }

    // A new record of type in the tree (its container is made when missing).
    QMSConnection::Pointer addRecord(ConnectionType type, foundation::Dictionary config) {
        if (!tree->getContainerForConnectionType(type)) tree->addContainerForConnectionType(type);
        auto record = QMSConnection::initWithName("conn-" + std::to_string(++counter), type, std::move(config));
        EXPECT_TRUE(tree->addRootConnection(record).has_value());
        return record;
    }
    static std::shared_ptr<QMSConnectionProcess> runnerOf(const QMSConnection::Pointer &record) {
        return std::dynamic_pointer_cast<QMSConnectionProcess>(record->connectionProcess());
    }

    QMSConnections::Pointer tree;
    std::vector<Applied> applied;
    int counter = 0;
};

}  // namespace tunneltest

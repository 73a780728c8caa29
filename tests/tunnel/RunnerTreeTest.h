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

    // What saving an edit does: a record made from the stored settings with changes on top
    // replaces record under its name. The caller keeps the old record, as the editor does.
    QMSConnection::Pointer saveEdit(const QMSConnection::Pointer &record, const foundation::Dictionary &changes) {
        foundation::Dictionary config = record->connectionConfig();
        for (const auto &[key, value] : changes) config.set(key, value);
        auto edited = QMSConnection::initWithName(record->name(), record->type(), config);
        EXPECT_TRUE(tree->updateConnection(edited, record->name()).has_value());
        return edited;
    }

    static bool waitForState(const QMSConnection::Pointer &record, ConnectionStatus state, double timeout) {
        return foundation::RunLoop::main().runUntil(
            [&] { return (record->status() & ConnectionStatusStateMask) == state; }, timeout);
    }

    // Connects record, saves an edit while connected, disconnects the record that replaced it and
    // connects that one again: every status must reach the edited record as it happens.
    void connectEditDisconnectReconnect(const QMSConnection::Pointer &record, double connectTimeout = 30) {
        QMSConnectionLifecycle::startConnection(record);
        ASSERT_TRUE(waitForState(record, ConnectionStatusConnected, connectTimeout)) << appliedSummary();
        auto runner = record->connectionProcess();
        auto edited = saveEdit(record, {{ConnectionConfigKey::compressData, foundation::Value(true)}});
        EXPECT_EQ(edited->connectionProcess(), runner);

        applied.clear();
        QMSConnectionLifecycle::stopConnection(edited);
        // A polite stop of the OpenSSH runner goes through the script's signal trap and ssh's end,
        // which a machine busy with a parallel test run can take seconds over.
        EXPECT_TRUE(waitForState(edited, ConnectionStatusIdle, 20)) << appliedSummary();
        EXPECT_TRUE(foundation::RunLoop::main().runUntil([&] { return !runner->isRunning(); }, 10));
        ASSERT_FALSE(applied.empty());
        EXPECT_EQ(applied.back().status, ConnectionStatusIdle);

        applied.clear();
        QMSConnectionLifecycle::startConnection(edited);
        ASSERT_TRUE(waitForState(edited, ConnectionStatusConnected, connectTimeout)) << appliedSummary();
        EXPECT_EQ(applied.back().status, ConnectionStatusConnected);
        QMSConnectionLifecycle::stopConnectionSynchronous(edited);
        EXPECT_TRUE(waitForState(edited, ConnectionStatusIdle, 20)) << appliedSummary();
    }

    std::string appliedSummary() const {
        std::string text;
        for (const auto &a : applied) text += std::to_string(a.status) + " \"" + a.data + "\"\n";
        return text;
    }

    QMSConnections::Pointer tree;
    std::vector<Applied> applied;
    int counter = 0;
};

}  // namespace tunneltest

#pragma once
// Fixtures shared by the connection record tests: a temp home with an in-memory keychain, a
// stand-in for the connection tree's root and a runner that records what it was asked.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/QMSConnection.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "support/TempHome.h"

namespace connectiontest {

class ConnectionTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        foundation::UserDefaults::resetForTesting();
        security::Keychain::setBackend(std::make_shared<security::MemoryKeychainStore>());
        security::Keychain::clearFaults();
    }
    void TearDown() override {
        // Let asynchronous posts of this test run before the next one starts.
        foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
        security::Keychain::clearFaults();
        security::Keychain::setBackend(nullptr);
        QMSConnectionRunner::setFactory(nullptr);
        foundation::UserDefaults::resetForTesting();
        TempHomeTest::TearDown();
    }
};

// The root of a connection tree as the record sees it: it answers UUID lookups in every container.
class FakeTree : public QMSConnection {
public:
    static std::shared_ptr<FakeTree> make() {
        std::shared_ptr<FakeTree> tree(new FakeTree());
        tree->finishCreation(std::nullopt);
        return tree;
    }
    bool isConnectionTree() const override { return true; }
    Pointer findConnectionWithUUID(std::string_view uuid) const override {
        for (const auto &container : children()) {
            if (auto found = container->findConnectionWithUUID(uuid)) return found;
        }
        return nullptr;
    }
    // Puts record into the container of its type, creating the container.
    void add(const Pointer &record) {
        std::string containerName = "type-" + std::to_string(record->type());
        Pointer container = findConnectionWithName(containerName);
        if (!container) {
            container = QMSConnection::initWithName(containerName, ConnectionTypeContainer, foundation::Dictionary{});
            container->setParent(weak_from_this());
            auto roots = children();
            roots.push_back(container);
            setChildren(roots);
        }
        auto items = container->children();
        items.push_back(record);
        container->setChildren(items);
        record->setParent(container);
    }

private:
    FakeTree() : QMSConnection("root", ConnectionTypeContainer) {}
};

// Records the requests it gets.
class RecordingRunner : public QMSConnectionRunner {
public:
    void setConnection(const std::weak_ptr<QMSConnection> &connection) override { connection_ = connection; }
    std::shared_ptr<QMSConnection> connection() const override { return connection_.lock(); }
    void startConnection() override { calls.push_back("start"); }
    void stopConnection(bool wait) override { calls.push_back(wait ? "stop-wait" : "stop"); }
    void hardStopConnection() override { calls.push_back("hard-stop"); }
    bool isRunning() const override { return running; }
    void setForwardingTrafficPaused(bool paused) override { calls.push_back(paused ? "pause" : "resume"); }
    bool isForwardingTrafficPaused() const override { return false; }
    bool readsSSHConfigFile() const override { return readsConfigFile; }

    std::vector<std::string> calls;
    bool running = false;
    bool readsConfigFile = true;

private:
    std::weak_ptr<QMSConnection> connection_;
};

}  // namespace connectiontest

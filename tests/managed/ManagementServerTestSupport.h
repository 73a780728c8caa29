#pragma once
// Fixtures of the management-server tests: a temp home with an in-memory keychain, the Socket.IO
// fixture server with one account, the settings pointing at it, a connection tree and clients
// made the way the status-menu controller makes them.

#include <gtest/gtest.h>

#include <string>

#include "managed/QMSConnectionManagerClient.h"
#include "model/ConnectionTestSupport.h"
#include "model/QMSAppConfig.h"
#include "model/QMSConnections.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/RunLoop.h"
#include "support/SocketIOServerFixture.h"

namespace managedtest {

inline constexpr const char *kInstanceUUID = "7D3C1A52-9E4B-4F0A-8C21-5B6D7E8F9A01";
inline constexpr const char *kUser = "alice";
inline constexpr const char *kPassword = "pw-Quartz-7781";

class ManagementServerTest : public connectiontest::ConnectionTest {
protected:
    void SetUp() override {
        ConnectionTest::SetUp();
        ASSERT_TRUE(foundation::paths::createDirectories(foundation::paths::preferences()).ok());
        server.addAccount(kUser, kPassword);
        ASSERT_TRUE(server.start());
        tree = QMSConnections::init();
        config = std::make_shared<QMSAppConfig>();
        config->setConfigForKey("defaultManagedConnectionServer", server.url());
        config->setConfigForKey("instanceUUID", kInstanceUUID);
        config->setConfigForKey("managedInstanceName", "Test Mac");
    }
    void TearDown() override {
        client.reset();
        server.stop();
        ConnectionTest::TearDown();
    }

    // A client as the status-menu controller makes it: the tree, then the settings.
    std::shared_ptr<QMSConnectionManagerClient> makeClient() {
        auto made = QMSConnectionManagerClient::initWithConnections(tree);
        made->setAppConfig(config);
        return made;
    }
    // Generous limits: a loaded 2-core machine.
    static bool waitUntil(const std::function<bool()> &done) { return foundation::RunLoop::main().runUntil(done, 60); }
    void startAndWait(QMSConnectionManagerClient &c) {
        c.start();
        ASSERT_TRUE(waitUntil([&] { return c.isConnected(); })) << server.output();
    }
    static foundation::Dictionary credentials(const std::string &user = kUser, const std::string &password = kPassword) {
        return {{"username", user}, {"password", password}};
    }
    // Registers and waits until the client is registered or reports an error.
    void registerAndWait(QMSConnectionManagerClient &c, const foundation::Dictionary &with = credentials()) {
        c.registerClient(with);
        ASSERT_TRUE(waitUntil([&] { return c.isRegistered() || c.error(); }));
    }
    // The names of the events the server received from the from-th on, in order (connects and
    // disconnects left out).
    std::vector<std::string> commands(size_t from = 0) const {
        std::vector<std::string> names;
        const auto events = server.events();
        for (size_t i = from; i < events.size(); ++i) {
            const std::string name = events[i].string("event");
            if (name != "connect" && name != "disconnect") names.push_back(name);
        }
        return names;
    }
    // A managed connection in the tree's container "Managed".
    QMSConnection::Pointer addManaged(const std::string &name, const std::string &uuid, bool dirty,
                                      foundation::Dictionary extra = {}) {
        if (!container) {
            container = QMSConnection::initWithName("Managed", ConnectionTypeContainer, foundation::Dictionary{});
            container->setParent(tree);
            tree->setChildren({container});
        }
        extra.set("managedConnection", true);
        extra.set("UUID", uuid);
        extra.set("dirty", dirty);
        auto record = QMSConnection::initWithName(name, ConnectionTypeSSH, extra);
        auto items = container->children();
        items.push_back(record);
        container->setChildren(items);
        record->setParent(container);
        return record;
    }

    testsupport::SocketIOServerFixture server;
    QMSConnections::Pointer tree;
    QMSConnection::Pointer container;
    std::shared_ptr<QMSAppConfig> config;
    std::shared_ptr<QMSConnectionManagerClient> client;
};

}  // namespace managedtest

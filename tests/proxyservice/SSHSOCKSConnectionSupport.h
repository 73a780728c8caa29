#pragma once
// A SOCKS connection of a real tree to a test sshd, and a connection controller that starts and
// stops it as the status-menu controller does: for the suites whose proxy starts a connection
// on demand.

#include <cstdint>
#include <string>

#include "model/QMSConnectionLifecycle.h"
#include "model/QMSConnections.h"
#include "proxyservice/QMSProxyConnectionController.h"
#include "support/SSHServerFixture.h"

namespace proxytest {

// Starts and stops connections through the model's lifecycle, counting each.
class LifecycleController : public QMSProxyConnectionController {
public:
    QMSConnection::Pointer root;
    int starts = 0, stops = 0;
    QMSConnection::Pointer connections() const override { return root; }
    bool startConnectionForScripting(const QMSConnection::Pointer &connection, std::string *) override {
        ++starts;
        QMSConnectionLifecycle::startConnection(connection);
        return true;
    }
    void stopConnectionForScripting(const QMSConnection::Pointer &connection) override {
        ++stops;
        QMSConnectionLifecycle::stopConnection(connection);
    }
};

// A SOCKS connection (one session, key login, host key not checked, the UDP consent request
// dismissed) to server, listening on 127.0.0.1:socksPort, added at the root of tree; null when
// the tree refused it.
inline QMSConnection::Pointer addSSHSOCKSConnection(const QMSConnections::Pointer &tree, const std::string &name,
                                                    const std::string &uuid, const testsupport::SSHServerFixture &server,
                                                    std::uint16_t socksPort) {
    namespace Key = ConnectionConfigKey;
    using foundation::Value;
    foundation::Dictionary settings{{"UUID", Value(uuid)},
                                    {Key::sshServer, "127.0.0.1"},
                                    {Key::sshPort, std::to_string(server.port())},
                                    {Key::sshUsername, server.userName()},
                                    {Key::strictHostKeys, false},
                                    {Key::useCustomIdentity, true},
                                    {Key::sshIdentityFile, server.userKeyPath()},
                                    {Key::localBindAddress, "127.0.0.1"},
                                    {Key::localBindPort, std::to_string(socksPort)},
                                    {Key::socksSessionCount, 1}};
    {
        auto probe = QMSConnection::initWithName("probe", ConnectionTypeSOCKSProxy, settings);
        settings.set(Key::socksUDPDismissedEndpoint, probe->socksUDPEndpoint());
    }
    if (!tree->getContainerForConnectionType(ConnectionTypeSOCKSProxy))
        tree->addContainerForConnectionType(ConnectionTypeSOCKSProxy);
    auto record = QMSConnection::initWithName(name, ConnectionTypeSOCKSProxy, settings);
    return tree->addRootConnection(record).has_value() ? record : nullptr;
}

}  // namespace proxytest

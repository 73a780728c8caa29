#pragma once
// What the proxy service needs of the rest of the application to derive proxies from the
// connection tree and to start and stop their connections on demand. The application installs
// the real objects (the status-menu controller and the connections pane); until then there is no
// tree and no console is open.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/QMSConnection.h"

class QMSProxyConnectionController {
public:
    virtual ~QMSProxyConnectionController() = default;
    // The root of the connection tree, or nullptr.
    virtual QMSConnection::Pointer connections() const = 0;
    // Starts the connection as a script would; false with a message on failure.
    virtual bool startConnectionForScripting(const QMSConnection::Pointer &connection, std::string *message) = 0;
    // Stops the connection as a script would.
    virtual void stopConnectionForScripting(const QMSConnection::Pointer &connection) = 0;

    static void install(std::shared_ptr<QMSProxyConnectionController> controller);
    static std::shared_ptr<QMSProxyConnectionController> installed();
};

class QMSConsoleRegistry {
public:
    virtual ~QMSConsoleRegistry() = default;
    // Whether a console or an SFTP browser is open for the connection.
    virtual bool hasOpenConsoleOrSFTPForConnection(const QMSConnection::Pointer &connection) const = 0;

    static void install(std::shared_ptr<QMSConsoleRegistry> registry);
    static std::shared_ptr<QMSConsoleRegistry> installed();
    // The installed registry's answer; false when none is installed.
    static bool hasOpenConsoleOrSFTP(const QMSConnection::Pointer &connection);
};

// Resolves a host name for stream sockets in any family to numeric address texts (empty on
// failure). Runs on a background queue.
using QMSProxyEndpointResolver = std::function<std::vector<std::string>(const std::string &host)>;
// Installs the resolver of protected endpoints; nullptr restores getaddrinfo.
void QMSSetProxyEndpointResolver(QMSProxyEndpointResolver resolver);
// The addresses of host through the installed resolver: only IPv4/IPv6 texts, no duplicates, at most 16.
std::vector<std::string> QMSResolveProxyEndpointAddresses(const std::string &host);

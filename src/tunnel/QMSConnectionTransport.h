#pragma once
// The in-process SSH transport as the connection runner sees it. The libssh2 transport implements
// it; until it is installed (QMSConnectionProcess::setTransportFactory) every start runs the
// external OpenSSH runner. Tests install a double.

#include <cstdint>
#include <functional>
#include <memory>

#include "model/QMSConnection.h"

class QMSConnectionTransport {
public:
    // Makes the transport of one run for a connection.
    using Factory = std::function<std::shared_ptr<QMSConnectionTransport>(const QMSConnection::Pointer &)>;

    virtual ~QMSConnectionTransport() = default;

    // Called on the main thread when the run has ended (once per run).
    virtual void setTerminationHandler(std::function<void()> handler) = 0;
    // Starts the run; the transport queues the connection's statuses itself.
    virtual void start() = 0;
    // Stops the run; with wait it returns when the run has ended.
    virtual void stopAndWait(bool wait) = 0;
    // Hands the run to the record that replaced its connection (an edit saved while it runs):
    // from here on its statuses and settings are that record's.
    virtual void setConnection(const QMSConnection::Pointer &connection) = 0;

    // Payload bytes received and sent in this run.
    virtual std::uint64_t totalReceivedPayloadBytes() const = 0;
    virtual std::uint64_t totalSentPayloadBytes() const = 0;
    // SOCKS clients being served now.
    virtual std::int64_t totalActiveSOCKSClients() const = 0;
};

#pragma once
// The record of a managed connection: a connection whose settings a ticket server hands out and
// that stays in step with it by revision. Each record has its own communicator.

#include <memory>
#include <string>

#include "managed/QMSManagedConnectionCommunicator.h"
#include "model/QMSConnection.h"
#include "model/QMSManagedUpdating.h"

class QMSManagedConnection : public QMSConnection, public QMSManagedUpdating {
public:
    // The record as QMSConnection makes it, with a communicator for the config's
    // "managedConnectionServer" (none when absent); an invalid record starts with status 128.
    static std::shared_ptr<QMSManagedConnection> initWithName(const std::string &name, ConnectionType type,
                                                              const foundation::Dictionary &config);
    // Makes QMSConnection::makeRecord build managed records.
    static void installFactory();

    const std::shared_ptr<QMSManagedConnectionCommunicator> &communicator() const { return communicator_; }

    // True when one of the network keys differs from other's (numbers compared as decimal text,
    // a key missing on either side counts as a change).
    bool hasNetworkRelatedChange(const QMSConnection &other) const;
    // The config holds "invalid".
    bool isInvalid() const;
    // Queues the status event for this record having replaced old.
    void configUpdated(const QMSConnection &old) override;
    // One synchronisation with the server (see QMSManagedUpdating). A configuration handed to the
    // completion is ready to save: vetted and merged with this record's own settings.
    void updateConfiguration(Completion completion) override;

private:
    QMSManagedConnection(std::string name, ConnectionType type) : QMSConnection(std::move(name), type) {}
    std::shared_ptr<QMSManagedConnectionCommunicator> communicator_ = QMSManagedConnectionCommunicator::init();
};

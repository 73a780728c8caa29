#pragma once
// What an SFTP client must offer the in-process transport that carries it. The transport (made
// with QMSLibSSH2Transport::initSFTPWithConnection) holds the client weakly and calls it on the
// main thread: once when SFTP is up or could not start, and once when the run has ended. Each
// call names the transport it comes from, so a client that replaced its transport can tell a late
// call of the old one.

#include <optional>

#include "platform/foundation/Error.h"

class QMSLibSSH2Transport;

class QMSSFTPTransportClient {
public:
    virtual ~QMSSFTPTransportClient() = default;

    // SFTP is ready (no error) or could not be started (main thread, at most once per run).
    virtual void transportReady(const QMSLibSSH2Transport *transport, const std::optional<foundation::Error> &error) = 0;
    // The run carrying SFTP has ended, with its error if any (main thread, once per run).
    virtual void transportEnded(const QMSLibSSH2Transport *transport, const std::optional<foundation::Error> &error) = 0;
};

#pragma once
// Starting and stopping a connection from the record's side: the checks before a start, the start
// generation that lets a later stop or start void a start still being prepared, the preparation on
// a background queue (host preset check, optional hostname script, the ssh_config file), the
// hand-over to the runner, the three stops, and the Bonjour publication of a local forward.
//
// Class-level operations on a record; the per-record state they need (the hostname script run in
// progress and the Bonjour service) is kept here, beside the record. The outcome of a start
// arrives as status updates on the record.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "model/QMSConnection.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

// One run of a connection's hostname script (the tunnel layer provides it; see setFactory).
class QMSHostnameScriptRun {
public:
    // Output text or error; called once, on any thread.
    using Completion =
        std::function<void(const std::optional<std::string> &output, const std::optional<foundation::Error> &error)>;
    // A run of script for connection, not yet started.
    using Factory =
        std::function<std::shared_ptr<QMSHostnameScriptRun>(const std::string &script, const QMSConnection::Pointer &)>;

    virtual ~QMSHostnameScriptRun() = default;
    // Starts the script once.
    virtual void runWithCompletionHandler(Completion completion) = 0;
    // Stops the script; its completion still comes (with an error).
    virtual void cancel() = 0;

    // Installs what makes runs; nullptr removes it.
    static void setFactory(Factory factory);
    // A new run, or nullptr when no factory is installed.
    static std::shared_ptr<QMSHostnameScriptRun> make(const std::string &script, const QMSConnection::Pointer &connection);
};

class QMSConnectionLifecycle {
public:
    QMSConnectionLifecycle() = delete;

    // Requests a start (main thread). Host presets are never started; a start while connecting
    // or connected starts nothing.
    static void startConnection(const QMSConnection::Pointer &connection);
    // Stops without waiting; queues idle at once when the runner was not running. Answers true.
    static bool stopConnection(const QMSConnection::Pointer &connection);
    // Stops and waits until the runner has ended; queues nothing. Answers true.
    static bool stopConnectionSynchronous(const QMSConnection::Pointer &connection);
    // Stops without waiting only when the start generation still is generation; answers whether
    // it stopped.
    static bool stopConnectionForSleepAtGeneration(const QMSConnection::Pointer &connection, std::uint64_t generation);

    // The record's next start continues the current one (a start repeated once the user trusted
    // the server's host key or typed a password again): answers given for the current start,
    // such as the UDP consent, stay for it. A stop, or a start refused as already running,
    // forgets this.
    static void continueCurrentStartWithNextStart(const QMSConnection::Pointer &connection);
    // Whether the record's start in progress (its current start generation) continues an
    // earlier start.
    static bool startContinuesEarlierStart(const QMSConnection &connection);

    // A hostname script of the record is running.
    static bool isHostnameScriptRunning(const QMSConnection &connection);

    // ---- Bonjour (local forwards with "useBonjour") ---------------------------------------------

    // Republishes the service with the TXT fields and an optional subtype; nothing when fields is
    // nullopt.
    static void resetBonjourTXTData(const QMSConnection::Pointer &connection,
                                    const std::optional<std::map<std::string, foundation::Data>> &fields,
                                    const std::optional<std::string> &subType);
    // Publishes the prepared service, when there is one.
    static void publishBonjourService(const QMSConnection::Pointer &connection);
    // Withdraws it.
    static void stopBonjourService(const QMSConnection &connection);
    // The service is published.
    static bool isBonjourPublished(const QMSConnection &connection);
    // The encoded TXT record of the last reset (empty before).
    static foundation::Data bonjourTXTRecord(const QMSConnection &connection);
    // The service type the record publishes ("_%@._tcp"), or nullopt when it has no service.
    static std::optional<std::string> bonjourServiceType(const QMSConnection &connection);

    // Forgets the per-record state of records that no longer exist (done also on every access).
    static void purgeReleasedRecords();
};

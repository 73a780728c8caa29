/*
 * Takes a connection from a start request to a running engine and back, with most of the
 * preparation on a background queue. A start advances the record's startup generation and carries
 * that number through the host preset check, the optional hostname script and the writing of the
 * ssh_config file. After each slow step the number is compared again, so a stop or a newer start
 * silently ends the older one. Stops advance the same number before they cancel the script,
 * withdraw the Bonjour service and stop the runner. Extra state per record sits in a table keyed
 * by address and guarded by several locks.
 */
#include "model/QMSConnectionLifecycle.h"

#include <mutex>
#include <utility>
#include <unordered_map>

#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "model/QMSSSHConfig.h"
#include "platform/foundation/Format.h"
#include "platform/system/NetService.h"

using foundation::Data;
using foundation::DispatchQueue;
using foundation::Value;
namespace Key = ConnectionConfigKey;

// ---- Hostname script runs ---------------------------------------------------------------------

namespace {
std::mutex gScriptFactoryMutex;
QMSHostnameScriptRun::Factory gScriptFactory;
}  // namespace

void QMSHostnameScriptRun::setFactory(Factory factory) {
    std::lock_guard lock(gScriptFactoryMutex);
    gScriptFactory = std::move(factory);
}

std::shared_ptr<QMSHostnameScriptRun> QMSHostnameScriptRun::make(const std::string &script,
                                                                 const QMSConnection::Pointer &connection) {
    Factory factory;
    {
        std::lock_guard lock(gScriptFactoryMutex);
        // Copied under the lock and called after it is released, so a slow factory blocks nobody
        // and one that itself calls setFactory cannot deadlock.
        factory = gScriptFactory;
    }
    return factory ? factory(script, connection) : nullptr;
}

// ---- Per-record state -------------------------------------------------------------------------

namespace {

// State kept beside a record instead of inside it. Two locks share it: the record's recordLock for
// the start fields and bonjourMutex for the service. stopLocked takes bonjourMutex while
// recordLock is held, so keep that order.
struct LifecycleState {
    std::weak_ptr<const QMSConnection> owner;
    // Guarded by the record's recordLock.
    std::shared_ptr<QMSHostnameScriptRun> hostnameScriptRun;
    // Guarded by the record's recordLock: the next start continues the current one, and the
    // start generation that did.
    bool nextStartContinues = false;
    std::optional<std::uint64_t> continuingGeneration;
    // Guarded by bonjourMutex.
    std::mutex bonjourMutex;
    // True once it has been decided whether the record has a service, even when the answer was no;
    // bonjourService is then null and stays so until resetBonjourTXTData builds one.
    bool bonjourPrepared = false;
    std::shared_ptr<sys::NetService> bonjourService;
    // Holds the result of the last publish() and is cleared by a stop.
    bool bonjourPublished = false;
    // Written by resetBonjourTXTData alone; the default "txtvers" record made by
    // prepareBonjourLocked is not copied here.
    Data bonjourTXTRecord;
};

std::mutex gStatesMutex;
std::unordered_map<const QMSConnection *, std::shared_ptr<LifecycleState>> gStates;

// Finds or creates the state of a record. The shared pointer keeps the state alive for the caller
// after gStatesMutex is released, even if a sweep drops the table entry meanwhile.
std::shared_ptr<LifecycleState> stateFor(const QMSConnection &connection) {
    std::lock_guard lock(gStatesMutex);
    // Sweeping walks the whole table, so it happens only at sizes such as 256, 320 or 384. It must
    // come before the slot reference is taken, because erasing could remove that very entry.
    if (gStates.size() >= 256 && gStates.size() % 64 == 0)
        std::erase_if(gStates, [](const auto &entry) { return entry.second->owner.expired(); });
    auto &slot = gStates[&connection];
    // A record at the address of one that is gone gets fresh state.
    if (!slot || slot->owner.expired()) {
        slot = std::make_shared<LifecycleState>();
        // The record has to be owned by a shared_ptr. Otherwise this weak pointer is empty, counts
        // as expired, and the next call would replace the state and lose what was stored.
        slot->owner = connection.weak_from_this();
    }
    return slot;
}

std::string quoted(const std::string &text) { return foundation::QMSFormat("\"%@\"", text); }

const char *kHostPresetMissingText =
    "The selected host preset no longer exists. Edit this connection and choose another host or use custom SSH "
    "settings.";
const char *kInvalidHostnameText =
    "The specified SSH server hostname script did not return a valid hostname or IP address. The returned value "
    "was:\n\n %@";

// Prepares the Bonjour service of a local forward once (state's bonjourMutex held).
void prepareBonjourLocked(const QMSConnection &connection, LifecycleState &state) {
    if (state.bonjourPrepared) return;
    // Set before the checks, so a record that fails them is not examined again. The type, name and
    // port read below therefore stay as they were at the first call until resetBonjourTXTData
    // replaces the service.
    state.bonjourPrepared = true;
    if (connection.type() != ConnectionTypeLocalForward) return;
    if (!connection.storedConfigForKey(Key::useBonjour).boolValue()) return;
    // A stored service name of "http" gives the type "_http._tcp".
    const std::string type =
        foundation::QMSFormat("_%@._tcp", connection.storedConfigForKey(Key::bonjourServiceName).stringValue());
    auto service = std::make_shared<sys::NetService>(
        "", type, connection.name(), static_cast<int>(connection.storedConfigForKey(Key::localBindPort).integerValue()));
    service->setTXTRecordData(sys::NetService::dataFromTXTRecord({{"txtvers", Data{'1'}}}));
    state.bonjourService = std::move(service);
}

void startPreparedConnection(const std::weak_ptr<QMSConnection> &weak, std::uint64_t generation);

// Ends the script step: checks the output, then either queues an error status or stores the host
// and moves on to startPreparedConnection. It also serves as the failure path when no script run
// could be made.
void finishHostnameScript(const std::weak_ptr<QMSConnection> &weak, std::uint64_t generation,
                          const std::optional<std::string> &output, const std::optional<foundation::Error> &error) {
    QMSConnection::Pointer connection = weak.lock();
    if (!connection) return;
    {
        std::lock_guard lock(connection->recordLock());
        // A stop cancels the script, and the completion of that cancelled run still arrives here.
        // The stop has already advanced the generation, so the late result ends here and no error
        // is shown for it.
        if (connection->startupGeneration() != generation) return;
        stateFor(*connection)->hostnameScriptRun.reset();
    }
    // A completion with neither output nor error becomes empty text, which fails validation below.
    const std::string text = output.value_or("");
    std::optional<std::string> failure;
    if (error) {
        // An error from the run wins over any output. Without one, the text must be 1 to 255 bytes
        // long and pass as a host or an IP address; it is not trimmed here, so whatever the script
        // printed around the name is judged too.
        failure = error->localizedDescription();
    } else if (text.empty() || text.size() >= 256 ||
               !(QMSConnection::isValidHost(text) || QMSConnection::isValidIP(text))) {
        failure = foundation::QMSFormat(QMSLocalizedString(kInvalidHostnameText), text);
    }
    if (failure) {
        QMS_LOG_WARN("%@ hostname script validation failed error_domain=%@ error_code=%ld", connection->logContext(),
                     error ? error->domain : std::string("validation"), error ? error->code : 0L);
        connection->queueStatusUpdate(ConnectionStatusError, *failure);
        return;
    }
    // Compares with the stored server, so it has to run before the new name is written below. The
    // known-hosts file goes only when the server really changes and strictHostKeys is off; with
    // strict checking on, recorded keys are kept.
    if (text != connection->storedConfigForKey(Key::sshServer).stringValue() &&
        !connection->storedConfigForKey(Key::strictHostKeys).boolValue(true))
        QMSRemoveKnownHostFile(*connection);
    connection->setConfigForKey(Key::sshServer, Value(text));
    // The completion may come on any thread, so writing the file and starting the runner move back
    // to the background queue.
    DispatchQueue::global(foundation::QoS::UserInitiated).async([weak, generation] {
        startPreparedConnection(weak, generation);
    });
}

void prepareAndStartConnection(const std::weak_ptr<QMSConnection> &weak, std::uint64_t generation) {
    QMSConnection::Pointer connection = weak.lock();
    // The request may have been voided while this block waited in the queue.
    if (!connection || connection->startupGeneration() != generation) return;

    // A linked preset that no longer resolves stops the start here, before a script is run or a
    // file is written.
    if (!connection->storedConfigForKey(Key::hostProfileUUID).stringValue().empty() &&
        !connection->resolvedHostProfile()) {
        QMS_LOG_ERROR("%@ cannot start: linked host profile is unavailable", connection->logContext());
        connection->queueStatusUpdate(ConnectionStatusError, QMSLocalizedString(kHostPresetMissingText));
        return;
    }
    // Only the value 1 turns the script on; with any other value the stored server is used as it
    // is.
    if (connection->storedConfigForKey(Key::useScriptForHostname).integerValue() != 1) {
        startPreparedConnection(weak, generation);
        return;
    }

    const std::string script = connection->storedConfigForKey(Key::hostnameScriptFile).stringValue();
    std::shared_ptr<QMSHostnameScriptRun> run = QMSHostnameScriptRun::make(script, connection);
    if (!run) {
        // Goes through finishHostnameScript so that a missing factory is logged and shown like any
        // other script failure.
        finishHostnameScript(weak, generation, std::nullopt,
                             foundation::Error::posix(ENOSYS, "Hostname scripts are not available."));
        return;
    }
    {
        // The run is stored before it is started, so a very quick completion finds it and clears
        // it; stored afterwards, it would look as if it were still running. Checking the
        // generation under the same lock means a stop either prevents the run or finds it here to
        // cancel.
        std::lock_guard lock(connection->recordLock());
        if (connection->startupGeneration() != generation) return;
        stateFor(*connection)->hostnameScriptRun = run;
    }
    // Called without recordLock, since the completion takes that lock itself and may come before
    // this call returns.
    run->runWithCompletionHandler(
        [weak, generation](const std::optional<std::string> &output, const std::optional<foundation::Error> &error) {
            finishHostnameScript(weak, generation, output, error);
        });
}

void startPreparedConnection(const std::weak_ptr<QMSConnection> &weak, std::uint64_t generation) {
    QMSConnection::Pointer connection = weak.lock();
    if (!connection || connection->startupGeneration() != generation) return;

    auto written = QMSWriteSSHConfig(*connection);
    // The file is written without the lock, then the generation is checked and the runner started
    // under it. A stop thus comes either before the check, which ends this start, or after the
    // runner has started, which it then stops.
    std::lock_guard lock(connection->recordLock());
    if (connection->startupGeneration() != generation) return;
    auto runner = connection->connectionProcess();
    // A record without a runner is treated like one whose runner reads the file, so the refusal is
    // reported there too.
    if (!written.ok() && written.error().domain == QMSSSHConfigErrorDomain && (!runner || runner->readsSSHConfigFile())) {
        // A setting that would change the meaning of the file (or of the proxy command's shell
        // line) is never handed to ssh: the start fails instead of running a different command.
        // The in-process engine never reads the file, so for it the refusal is only a file not
        // written.
        connection->queueStatusUpdate(ConnectionStatusError, written.error().localizedDescription());
        return;
    }
    // Any other write failure has been logged; the runner starts anyway.
    if (runner) runner->startConnection();
}

// The common part of the stops: void the start in flight and stop the runner (recordLock held).
// Answers whether the runner was running.
bool stopLocked(const QMSConnection::Pointer &connection, bool wait) {
    // Callers advance the startup generation first. That is what makes the completion caused by
    // cancel() below, and any preparation still queued, find an outdated number and give up.
    std::shared_ptr<LifecycleState> state = stateFor(*connection);
    state->nextStartContinues = false;
    if (state->hostnameScriptRun) {
        state->hostnameScriptRun->cancel();
        state->hostnameScriptRun.reset();
    }
    QMSConnectionLifecycle::stopBonjourService(*connection);
    auto runner = connection->connectionProcess();
    // Read before the runner is told to stop, because the answer tells the caller whether the
    // runner had a run to end or idle must be queued by the caller.
    const bool running = runner && runner->isRunning();
    if (runner) {
        runner->stopConnection(wait);
        // Lifts a traffic pause so that it does not outlast the stopped run.
        runner->setForwardingTrafficPaused(false);
    }
    return running;
}

}  // namespace

// ---- Start and stop ---------------------------------------------------------------------------

void QMSConnectionLifecycle::startConnection(const QMSConnection::Pointer &connection) {
    if (!connection || connection->type() == ConnectionTypeHost) return;

    if (auto socketError = connection->forwardSocketConfigurationError()) {
        QMS_LOG_ERROR("%@ Unix socket forward configuration invalid", connection->logContext());
        connection->queueStatusUpdate(ConnectionStatusError, *socketError);
        return;
    }
    connection->setLastStartTime(foundation::Date::now());

    // Worked out for the log line only; it does not influence how the connection authenticates.
    std::string method = "password";
    if (connection->effectiveSSHConfigForKey(Key::useCustomIdentity).boolValue()) {
        method = "certificate";
    } else {
        QMSConnection::Pointer preset = connection->resolvedHostProfile();
        // With a preset, the password typed for the preset counts and the connection's own is not
        // looked at. An empty one counts as not typed.
        const auto typed = preset ? preset->runtimeSSHPassword() : connection->runtimeSSHPassword();
        if (typed && !typed->empty()) method = "password (manual)";
    }
    QMS_LOG_INFO("%@ start requested auth_method=%@", connection->logContext(), method);

    // Stays empty when the connection is already connecting or connected, and the request then
    // ends below without touching the run in progress.
    std::optional<std::uint64_t> generation;
    {
        std::lock_guard lock(connection->recordLock());
        const ConnectionStatus state = connection->status() & ConnectionStatusStateMask;
        std::shared_ptr<LifecycleState> lifecycle = stateFor(*connection);
        // Taken and cleared even if this start is refused, so the mark cannot leak into some
        // later, unrelated start.
        const bool continues = std::exchange(lifecycle->nextStartContinues, false);
        if (state != ConnectionStatusConnecting && state != ConnectionStatusConnected) {
            generation = connection->advanceStartupGeneration();
            // Set under the same lock as the check, so a second request arriving right after sees
            // connecting and starts nothing.
            connection->setStatus(ConnectionStatusConnecting);
            // Remembers the number rather than a flag, so it goes stale by itself. If start 5
            // continues an earlier one, 5 is kept; once a stop moves the generation to 6,
            // startContinuesEarlierStart answers false.
            lifecycle->continuingGeneration = continues ? generation : std::nullopt;
        }
    }
    if (!generation) return;
    connection->queueStatusUpdate(ConnectionStatusConnecting);
    std::weak_ptr<QMSConnection> weak = connection;
    DispatchQueue::global(foundation::QoS::UserInitiated).async([weak, g = *generation] {
        prepareAndStartConnection(weak, g);
    });
}

void QMSConnectionLifecycle::continueCurrentStartWithNextStart(const QMSConnection::Pointer &connection) {
    if (!connection) return;
    std::lock_guard lock(connection->recordLock());
    stateFor(*connection)->nextStartContinues = true;
}

bool QMSConnectionLifecycle::startContinuesEarlierStart(const QMSConnection &connection) {
    std::lock_guard lock(connection.recordLock());
    return stateFor(connection)->continuingGeneration == connection.startupGeneration();
}

bool QMSConnectionLifecycle::stopConnection(const QMSConnection::Pointer &connection) {
    if (!connection) return true;
    bool running = false;
    {
        std::lock_guard lock(connection->recordLock());
        connection->advanceStartupGeneration();
        running = stopLocked(connection, false);
    }
    // Without a running runner nobody else would report the end, for example when the stop came
    // during the hostname script.
    if (!running) connection->queueStatusUpdate(ConnectionStatusIdle, std::string());
    return true;
}

bool QMSConnectionLifecycle::stopConnectionSynchronous(const QMSConnection::Pointer &connection) {
    if (!connection) return true;
    std::lock_guard lock(connection->recordLock());
    connection->advanceStartupGeneration();
    stopLocked(connection, true);
    return true;
}

bool QMSConnectionLifecycle::stopConnectionForSleepAtGeneration(const QMSConnection::Pointer &connection,
                                                                 std::uint64_t generation) {
    if (!connection) return false;
    bool running = false;
    std::uint64_t stopped = 0;
    {
        std::lock_guard lock(connection->recordLock());
        // Checked and advanced under one lock, so a start made since the caller read its number is
        // left alone.
        if (connection->startupGeneration() != generation) return false;
        stopped = connection->advanceStartupGeneration();
        running = stopLocked(connection, false);
    }
    // The lock is free again, so a new start may have slipped in. If this stop moved the
    // generation from 7 to 8 and a start has made it 9, queuing idle would overwrite that start's
    // connecting status.
    if (!running && connection->startupGeneration() == stopped)
        connection->queueStatusUpdate(ConnectionStatusIdle, std::string());
    return true;
}

bool QMSConnectionLifecycle::isHostnameScriptRunning(const QMSConnection &connection) {
    std::lock_guard lock(connection.recordLock());
    return stateFor(connection)->hostnameScriptRun != nullptr;
}

// ---- Bonjour ----------------------------------------------------------------------------------

void QMSConnectionLifecycle::resetBonjourTXTData(const QMSConnection::Pointer &connection,
                                                 const std::optional<std::map<std::string, Data>> &fields,
                                                 const std::optional<std::string> &subType) {
    if (!connection || !fields) return;
    std::shared_ptr<LifecycleState> state = stateFor(*connection);
    std::lock_guard lock(state->bonjourMutex);
    // Keeps prepareBonjourLocked from replacing the service built here with the default one.
    state->bonjourPrepared = true;
    if (state->bonjourService) state->bonjourService->stop();
    state->bonjourService.reset();
    state->bonjourPublished = false;

    const bool hasSubType = subType && !subType->empty();
    QMS_LOG_DEBUG("%@ updating Bonjour service metadata (%lu fields, subtype=%@)", connection->logContext(),
                  static_cast<unsigned long>(fields->size()), std::string(hasSubType ? "present" : "none"));
    state->bonjourTXTRecord = sys::NetService::dataFromTXTRecord(*fields);
    std::string type =
        foundation::QMSFormat("_%@._tcp", connection->storedConfigForKey(Key::bonjourServiceName).stringValue());
    // Service name "http" with subtype "printer" gives "_http._tcp.,_printer".
    if (hasSubType) type += foundation::QMSFormat(".,_%@", *subType);
    auto service = std::make_shared<sys::NetService>(
        "", type, connection->name(),
        static_cast<int>(connection->storedConfigForKey(Key::localBindPort).integerValue()));
    service->setTXTRecordData(state->bonjourTXTRecord);
    state->bonjourPublished = service->publish();
    state->bonjourService = std::move(service);
}

void QMSConnectionLifecycle::publishBonjourService(const QMSConnection::Pointer &connection) {
    if (!connection) return;
    std::shared_ptr<LifecycleState> state = stateFor(*connection);
    std::lock_guard lock(state->bonjourMutex);
    prepareBonjourLocked(*connection, *state);
    if (!state->bonjourService) return;
    state->bonjourPublished = state->bonjourService->publish();
    if (!state->bonjourPublished)
        QMS_LOG_WARN("%@ Bonjour service not published type=%@", connection->logContext(),
                     quoted(state->bonjourService->info().type));
}

void QMSConnectionLifecycle::stopBonjourService(const QMSConnection &connection) {
    std::shared_ptr<LifecycleState> state = stateFor(connection);
    std::lock_guard lock(state->bonjourMutex);
    // The service object is kept, so publishBonjourService can publish it again without preparing
    // it anew.
    if (state->bonjourService) state->bonjourService->stop();
    state->bonjourPublished = false;
}

bool QMSConnectionLifecycle::isBonjourPublished(const QMSConnection &connection) {
    std::shared_ptr<LifecycleState> state = stateFor(connection);
    std::lock_guard lock(state->bonjourMutex);
    return state->bonjourPublished;
}

Data QMSConnectionLifecycle::bonjourTXTRecord(const QMSConnection &connection) {
    std::shared_ptr<LifecycleState> state = stateFor(connection);
    std::lock_guard lock(state->bonjourMutex);
    return state->bonjourTXTRecord;
}

std::optional<std::string> QMSConnectionLifecycle::bonjourServiceType(const QMSConnection &connection) {
    std::shared_ptr<LifecycleState> state = stateFor(connection);
    std::lock_guard lock(state->bonjourMutex);
    // Asking for the type may build the service, but does not publish it.
    prepareBonjourLocked(connection, *state);
    if (!state->bonjourService) return std::nullopt;
    return state->bonjourService->info().type;
}

void QMSConnectionLifecycle::purgeReleasedRecords() {
    std::lock_guard lock(gStatesMutex);
    std::erase_if(gStates, [](const auto &entry) { return entry.second->owner.expired(); });
}

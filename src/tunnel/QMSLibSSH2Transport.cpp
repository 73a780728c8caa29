#include "tunnel/QMSLibSSH2Transport.h"

#include "tunnel/QMSSessionActivity.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "model/QMSConnectionLifecycle.h"
#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "model/QMSScriptOutputLogger.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Format.h"
#include "tunnel/QMSConnectionProcess.h"
#include "tunnel/QMSFIDO2Signer.h"
#include "tunnel/QMSHostKeyVerification.h"
#include "tunnel/QMSLibSSH2Handles.h"
#include "tunnel/QMSLibSSH2Sockets.h"
#include "tunnel/QMSSOCKS5Log.h"

namespace Key = ConnectionConfigKey;
using foundation::Error;
using foundation::QMSFormat;
using foundation::Expected;

namespace {

// The transport runs of this process that have not ended yet.
struct RunCount {
    static std::mutex &mutex() {
        static std::mutex m;
        return m;
    }
    static std::condition_variable &ended() {
        static std::condition_variable c;
        return c;
    }
    // The runs by transport (diagnostic id): how many (a new run may begin before the last one's
    // worker block has returned) and what the transport is (its diagnostic context).
    static std::map<std::uint64_t, std::pair<int, std::string>> &runs() {
        static std::map<std::uint64_t, std::pair<int, std::string>> r;
        return r;
    }
    static int count() {
        int n = 0;
        for (const auto &[id, run] : runs()) n += run.first;
        return n;
    }
    static void begin(std::uint64_t id, std::string what) {
        std::lock_guard lock(mutex());
        auto &run = runs()[id];
        ++run.first;
        run.second = std::move(what);
    }
    static void end(std::uint64_t id) {
        std::lock_guard lock(mutex());
        auto it = runs().find(id);
        if (it != runs().end() && --it->second.first <= 0) runs().erase(it);
        if (runs().empty()) ended().notify_all();
    }
};

// libcrypto frees its locks and tables in an exit handler; a run still closing its session on a
// worker when the process exits would use them after that. libssh2 (and with it libcrypto) is
// initialised before this handler is registered, so the handler runs before libcrypto's: a
// process that started a transport waits, at most 5 s, for its runs before libcrypto goes.
// Statics are destroyed in the reverse order of their construction, exit handlers taking their
// place in that order: every static the handler touches is built before it is registered, so
// they are all still there when it runs.
void waitForRunsBeforeLibcryptoExits() {
    static foundation::OnceFlag once;
    foundation::dispatchOnce(once, [] {
        QMSInitializeLibSSH2();
        RunCount::mutex();
        RunCount::ended();
        RunCount::runs();
        // The runs' last lines (their ends) are written before the process is gone: the log's
        // own delayed writes no longer run at exit.
        std::atexit([] {
            QMSLibSSH2Transport::waitForRunsToEnd(5.0);
            QMSFlushLogsNow();
        });
    });
}

}  // namespace

namespace {

std::mutex gDiagnosticIDMutex;
std::uint64_t QMSLibSSH2NextDiagnosticID = 1;

std::uint64_t nextDiagnosticID() {
    std::lock_guard lock(gDiagnosticIDMutex);
    return QMSLibSSH2NextDiagnosticID++;
}

const char *modeName(TransportMode mode) {
    switch (mode) {
    case TransportModeLocalForward: return "local_forward";
    case TransportModeRemoteForward: return "remote_forward";
    case TransportModeSOCKSProxy: return "socks";
    case TransportModeSFTP: return "sftp";
    }
    return "local_forward";
}

// Closing steps may not stall on a peer that no longer answers.
void prepareSessionForClosing(LIBSSH2_SESSION *session) {
    libssh2_session_set_timeout(session, 1000);
    libssh2_session_set_blocking(session, 1);
}

}  // namespace

// ---- Creation -------------------------------------------------------------------------------------

QMSLibSSH2Transport::QMSLibSSH2Transport(const QMSConnection::Pointer &connection)
    : connection_(connection),
      connectionProcess_(connection ? connection->connectionProcess() : nullptr),
      workerQueue_(foundation::DispatchQueue::serial("app.tallowgate.libssh2")),
      mode_(connection ? modeForConnectionType(connection->type()) : TransportModeLocalForward),
      diagnosticID_(nextDiagnosticID()),
      prompter_(stopRequested_, false) {
    if (connection) prompter_.setConnectionLogPrefix(connection->logContext());
}

QMSLibSSH2Transport::~QMSLibSSH2Transport() = default;

std::shared_ptr<QMSLibSSH2Transport> QMSLibSSH2Transport::initWithConnection(const QMSConnection::Pointer &connection) {
    return std::shared_ptr<QMSLibSSH2Transport>(new QMSLibSSH2Transport(connection));
}

std::shared_ptr<QMSLibSSH2Transport> QMSLibSSH2Transport::initSFTPWithConnection(
    const QMSConnection::Pointer &connection, const std::weak_ptr<QMSSFTPTransportClient> &client) {
    auto transport = initWithConnection(connection);
    const_cast<TransportMode &>(transport->mode_) = TransportModeSFTP;
    transport->sftpClient_ = client;
    return transport;
}

void QMSLibSSH2Transport::install() {
    QMSConnectionProcess::setTransportFactory([](const QMSConnection::Pointer &connection) {
        return std::static_pointer_cast<QMSConnectionTransport>(initWithConnection(connection));
    });
}

std::optional<std::string> QMSLibSSH2Transport::trustedHostKeyFingerprintForHost(const QMSConnection &host) {
    auto uuid = host.storedConfigForKey(ConnectionConfigKey::UUID);
    return QMSHostKeyVerification::trustedHostKeyFingerprintForHost(host.type() == ConnectionTypeHost,
                                                                    uuid.isString() ? uuid.stringValue() : std::string());
}

void QMSLibSSH2Transport::installWithConnectionRunner() {
    QMSConnectionProcess::install();
    install();
}

TransportMode QMSLibSSH2Transport::modeForConnectionType(ConnectionType type) {
    switch (type) {
    case ConnectionTypeRemoteForward:
    case ConnectionTypeManagedRemoteForward: return TransportModeRemoteForward;
    case ConnectionTypeSOCKSProxy:
    case ConnectionTypeManagedSOCKSProxy: return TransportModeSOCKSProxy;
    default: return TransportModeLocalForward;
    }
}

Error QMSLibSSH2Transport::errorWithCode(long code, const std::string &message) {
    return QMSLibSSH2ErrorWithCode(code, message);
}

// ---- State ----------------------------------------------------------------------------------------

void QMSLibSSH2Transport::setTerminationHandler(std::function<void()> handler) {
    std::lock_guard lock(stateMutex_);
    terminationHandler_ = std::move(handler);
}

std::optional<Error> QMSLibSSH2Transport::terminalError() const {
    std::lock_guard lock(stateMutex_);
    return terminalError_;
}

void QMSLibSSH2Transport::setCurrentFIDO2Signer(std::shared_ptr<QMSFIDO2Signer> signer) {
    std::lock_guard lock(stateMutex_);
    currentFIDO2Signer_ = std::move(signer);
}

std::optional<Error> QMSLibSSH2Transport::currentFIDO2Error() const {
    std::lock_guard lock(stateMutex_);
    return currentFIDO2Error_;
}

void QMSLibSSH2Transport::setCurrentFIDO2Error(std::optional<Error> error) {
    std::lock_guard lock(stateMutex_);
    currentFIDO2Error_ = std::move(error);
}

int QMSLibSSH2Transport::sshSocket() const {
    std::lock_guard lock(descriptorMutex_);
    return sshSocket_;
}

int QMSLibSSH2Transport::listenerSocket() const {
    std::lock_guard lock(descriptorMutex_);
    return listenerSocket_;
}

void QMSLibSSH2Transport::setSSHSocket(int fd) {
    std::lock_guard lock(descriptorMutex_);
    sshSocket_ = fd;
    // A stop that came before the descriptor was known could not shut it down.
    if (fd >= 0 && stopRequested_.load()) ::shutdown(fd, SHUT_RDWR);
}

void QMSLibSSH2Transport::setListenerSocket(int fd) {
    std::lock_guard lock(descriptorMutex_);
    listenerSocket_ = fd;
    if (fd >= 0 && stopRequested_.load() && !secondaryWorker_) ::shutdown(fd, SHUT_RDWR);
}

std::uint64_t QMSLibSSH2Transport::totalReceivedPayloadBytes() const {
    std::vector<std::shared_ptr<QMSLibSSH2Transport>> secondaries;
    {
        std::lock_guard lock(stateMutex_);
        secondaries = secondaryTransports_;
    }
    std::uint64_t total = receivedPayloadBytes_.load();
    for (const auto &t : secondaries) total += t->receivedPayloadBytes_.load();
    return total;
}

std::uint64_t QMSLibSSH2Transport::totalSentPayloadBytes() const {
    std::vector<std::shared_ptr<QMSLibSSH2Transport>> secondaries;
    {
        std::lock_guard lock(stateMutex_);
        secondaries = secondaryTransports_;
    }
    std::uint64_t total = sentPayloadBytes_.load();
    for (const auto &t : secondaries) total += t->sentPayloadBytes_.load();
    return total;
}

std::int64_t QMSLibSSH2Transport::totalActiveSOCKSClients() const {
    std::vector<std::shared_ptr<QMSLibSSH2Transport>> secondaries;
    {
        std::lock_guard lock(stateMutex_);
        secondaries = secondaryTransports_;
    }
    std::uint64_t total = activeSOCKSClients_.load();
    for (const auto &t : secondaries) total += t->activeSOCKSClients_.load();
    return std::int64_t(total);
}

std::string QMSLibSSH2Transport::diagnosticContext() const {
    auto connection = this->connection();
    if (!connection) return QMSFormat("libssh2 session=%llu mode=%@", diagnosticID_, std::string(modeName(mode_)));
    auto text = [&](const char *key) { return QMSLibSSH2SettingText(connection->effectiveSSHConfigForKey(key)); };
    auto own = [&](const char *key) { return QMSLibSSH2SettingText(connection->storedConfigForKey(key)); };
    std::string port = text(Key::sshPort);
    if (port.empty()) port = "22";
    std::string fields = QMSFormat("ssh_endpoint=%@", text(Key::sshServer) + ":" + port);
    if (mode_ == TransportModeLocalForward || mode_ == TransportModeSOCKSProxy) {
        fields += QMSFormat(" bind_endpoint=%@", own(Key::localBindAddress) + ":" + own(Key::localBindPort));
        if (mode_ == TransportModeLocalForward) {
            std::string target = own(Key::remoteTargetEndpointType) == "unix"
                                     ? std::string("unix_socket")
                                     : own(Key::remoteHost) + ":" + own(Key::remotePort);
            fields += QMSFormat(" target_endpoint=%@", target);
        }
    } else if (mode_ == TransportModeRemoteForward) {
        fields += QMSFormat(" bind_endpoint=%@", own(Key::remoteBindAddress) + ":" + own(Key::remoteBindPort));
        std::string target = own(Key::localTargetEndpointType) == "unix"
                                 ? std::string("unix_socket")
                                 : own(Key::localHost) + ":" + own(Key::localHostPort);
        fields += QMSFormat(" target_endpoint=%@", target);
    }
    return QMSFormat("%@ libssh2 session=%llu mode=%@ %@", connection->logContext(), diagnosticID_,
                     std::string(modeName(mode_)), fields);
}

Error QMSLibSSH2Transport::sessionErrorForSession(LIBSSH2_SESSION *session, long code,
                                                  const std::string &fallback) const {
    if (session) {
        char *message = nullptr;
        int length = 0;
        libssh2_session_last_error(session, &message, &length, 0);
        if (message && length > 0) {
            auto connection = this->connection();
            QMS_LOG_WARN("%@ libssh2 operation failed: %@", connection ? connection->logContext() : std::string(),
                         std::string(message, std::size_t(length)));
        }
    }
    return QMSLibSSH2ErrorWithCode(code, QMSTextWithServerDisconnect(QMSLocalizedString(fallback), session));
}

std::string QMSTextWithServerDisconnect(const std::string &text, LIBSSH2_SESSION *session) {
    std::optional<std::string> words = tunnel::serverDisconnectDescription(session);
    if (!words) return text;
    return text + " " + QMSFormat(QMSLocalizedString(QMSServerDisconnectedText), *words);
}

// ---- Status reporting -----------------------------------------------------------------------------

QMSTransportStatusReport QMSLibSSH2Transport::statusForError(const Error &error) {
    const foundation::Value *uuidValue = error.userInfo.find(QMSLibSSH2JumpHostUUIDKey);
    const std::optional<std::string> uuid =
        uuidValue ? std::optional<std::string>(uuidValue->stringValue()) : std::nullopt;
    const std::string description = error.localizedDescription();
    if (error.domain != QMSLibSSH2ErrorDomain) return {ConnectionStatusError, description, std::nullopt};
    switch (error.code) {
    case LibSSH2ErrorAuthentication: return {ConnectionStatusAuthFailed, description, uuid};
    case QMSSSHUnknownHostKeyErrorCode:
    case QMSSSHChangedHostKeyErrorCode: {
        ConnectionStatus status =
            error.code == QMSSSHUnknownHostKeyErrorCode ? ConnectionStatusUnknownHostKey : ConnectionStatusHostKeyChanged;
        std::string args = uuid && !uuid->empty() ? QMSFormat("jump|%@|%@", *uuid, description) : description;
        return {status, std::string(), args};
    }
    case LibSSH2ErrorPrivateKey:
    case LibSSH2ErrorSecurityKey:
    case LibSSH2ErrorAuthenticationTimeout:
    case LibSSH2ErrorNoAuthenticationMethod:
    case LibSSH2ErrorInteractiveRejected:
        return {ConnectionStatusAuthFailed, description, QMSFormat("auth|%@", uuid.value_or(std::string()))};
    default: return {ConnectionStatusError, description, std::nullopt};
    }
}

void QMSLibSSH2Transport::reportError(const Error &error) {
    QMSTransportStatusReport report = statusForError(error);
    queueStatus(report.status, report.data, report.args);
}

void QMSLibSSH2Transport::queueStatus(ConnectionStatus status, std::optional<std::string> data,
                                      std::optional<std::string> args) {
    if (secondaryWorker_) return;
    // The record is looked up on the main thread, where edits replace records: a status sent just
    // before an edit was saved still reaches the record that now owns the run.
    std::shared_ptr<QMSLibSSH2Transport> self = shared_from_this();
    foundation::DispatchQueue::main().async([self, status, data = std::move(data), args = std::move(args)] {
        if (auto connection = self->connection()) connection->queueStatusUpdate(status, data, args);
    });
}

// ---- Start and stop -------------------------------------------------------------------------------

std::shared_ptr<QMSConnection> QMSLibSSH2Transport::connection() const {
    std::lock_guard lock(connectionMutex_);
    return connection_.lock();
}

void QMSLibSSH2Transport::setConnection(const QMSConnection::Pointer &connection) {
    {
        std::lock_guard lock(connectionMutex_);
        connection_ = connection;
    }
    if (connection) prompter_.setConnectionLogPrefix(connection->logContext());
    std::vector<std::shared_ptr<QMSLibSSH2Transport>> secondaries;
    {
        std::lock_guard lock(stateMutex_);
        secondaries = secondaryTransports_;
    }
    for (const auto &worker : secondaries) worker->setConnection(connection);
}

void QMSLibSSH2Transport::start() {
    if (running_.load()) return;
    // An SFTP transport serves one session: its ready answer is spent, so a second run could
    // never tell its client that SFTP is up. The client makes a new transport instead.
    if (mode_ == TransportModeSFTP && sftpRunStarted_.exchange(true)) return;
    auto connection = this->connection();
    if (!secondaryWorker_ && connection) {
        // A consent prompt of an earlier run is stale from here on. Its answer is kept when this
        // run only repeats the user's start (after the host-key prompt), so one start asks once.
        std::lock_guard lock(connection->recordLock());
        connection->incrementSocksUDPConsentRevision();
        connection->setSocksUDPConsentPending(false);
        if (!QMSConnectionLifecycle::startContinuesEarlierStart(*connection)) {
            connection->setSocksUDPConsentDenied(false);
            connection->setSocksUDPRuntimeAuthorizedEndpoint(std::nullopt);
        }
    }
    stopRequested_.store(false);
    {
        std::lock_guard lock(sftpMutex_);
        sftpCommandsFinished_ = false;
    }
    for (auto *counter : {&receivedPayloadBytes_, &sentPayloadBytes_, &acceptedLocalClients_, &acceptedRemoteChannels_,
                          &socksConnectRequests_, &rejectedSOCKSClients_, &queuedSOCKSConnectTimeouts_,
                          &socksChannelOpenTimeouts_, &openedSSHChannels_, &closedChannels_, &connectedLocalTargets_,
                          &socksIPv4Requests_, &socksIPv6Requests_, &socksDomainRequests_})
        counter->store(0);
    forwardingRestartNeeded_.store(false);
    socksCoordinator_.store(false);
    secondarySOCKSSessionsStarted_ = false;
    lastSOCKSPoolRecoveryAt_ = 0;
    if (!secondaryWorker_) {
        // A worker keeps the capability its primary gave it; a primary's run probes afresh.
        pythonProbe_ = QMSRemotePythonProbe();
        pythonProbe_.setLocalizedTexts(
            QMSLocalizedString("Remote Python detected."),
            QMSLocalizedString("Remote Python detection failed. Check Python availability in the SSH environment."));
        std::lock_guard lock(stateMutex_);
        udpPython3Capability_ = 0;
        remotePythonExecutable_.clear();
        remoteHostType_.clear();
    }
    running_.store(true);
    const std::string context = diagnosticContext();
    QMS_LOG_INFO("%@ event=start_requested", context);
    std::weak_ptr<QMSLibSSH2Transport> weak = weak_from_this();
    const std::uint64_t id = diagnosticID_;
    RunCount::begin(id, context);
    waitForRunsBeforeLibcryptoExits();
    // A host test's run keeps its transport until it ends: its owner lets go of the transport
    // as soon as it stops it, and a run that has not begun by then must still end the test and
    // log that it did.
    std::shared_ptr<QMSLibSSH2Transport> hostTest;
    {
        std::lock_guard lock(stateMutex_);
        if (hostTestCompletion_) hostTest = shared_from_this();
    }
    workerGroup_.async(workerQueue_, [weak, id, hostTest]() mutable {
        struct EndOfRun {
            std::uint64_t id;
            ~EndOfRun() { RunCount::end(id); }
        } endOfRun{id};
        if (auto self = weak.lock()) self->runTransport();
        // Let go of it on the main thread, never on the queue the transport owns.
        if (hostTest) foundation::DispatchQueue::main().async([keep = std::move(hostTest)] {});
    });
}

bool QMSLibSSH2Transport::waitForRunsToEnd(double seconds) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point begun = Clock::now();
    const Clock::time_point deadline = begun + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::unique_lock lock(RunCount::mutex());
    // In steps of a second: each step that passes with runs left names them in the log.
    while (RunCount::count() > 0) {
        const Clock::time_point step = std::min<Clock::time_point>(deadline, Clock::now() + std::chrono::seconds(1));
        if (RunCount::ended().wait_until(lock, step, [] { return RunCount::count() == 0; })) break;
        if (Clock::now() >= deadline) return false;
        std::string runs;
        for (const auto &[id, run] : RunCount::runs()) runs += (runs.empty() ? "" : "; ") + run.second;
        const int left = RunCount::count();
        const double waited = std::chrono::duration<double>(Clock::now() - begun).count();
        lock.unlock();
        QMS_LOG_INFO("libssh2 event=waiting_for_sessions_to_end sessions=%d waited_seconds=%.1f runs=[%@]", left, waited,
                     runs);
        lock.lock();
    }
    return true;
}

void QMSLibSSH2Transport::testHostWithCompletion(HostTestCompletion completion) {
    if (running_.load()) return;
    {
        std::lock_guard lock(stateMutex_);
        hostTestCompletion_ = std::move(completion);
    }
    start();
}

void QMSLibSSH2Transport::stopAndWait(bool wait) {
    if (!stopRequested_.load()) QMS_LOG_INFO("%@ event=stop_requested", diagnosticContext());
    stopRequested_.store(true);
    auto connection = this->connection();
    if (!secondaryWorker_ && connection) {
        std::lock_guard lock(connection->recordLock());
        connection->incrementSocksUDPConsentRevision();
        connection->setSocksUDPConsentPending(false);
    }
    std::vector<std::shared_ptr<QMSLibSSH2Transport>> secondaries;
    std::shared_ptr<QMSFIDO2Signer> signer;
    {
        std::lock_guard lock(stateMutex_);
        secondaries = secondaryTransports_;
        signer = currentFIDO2Signer_;
    }
    for (const auto &t : secondaries) t->stopAndWait(false);
    {
        std::lock_guard lock(sftpMutex_);
        sftpCondition_.notify_all();
    }
    prompter_.cancelCurrentRequest();
    if (signer) signer->cancel();
    {
        std::lock_guard lock(descriptorMutex_);
        if (listenerSocket_ >= 0 && !secondaryWorker_) ::shutdown(listenerSocket_, SHUT_RDWR);
        if (sshSocket_ >= 0) ::shutdown(sshSocket_, SHUT_RDWR);
    }
    if (wait && running_.load()) workerGroup_.wait(5.0);
}

// ---- The run --------------------------------------------------------------------------------------

void QMSLibSSH2Transport::runTransport() {
    bool hostTest;
    {
        std::lock_guard lock(stateMutex_);
        hostTest = static_cast<bool>(hostTestCompletion_);
    }
    auto connection = this->connection();

    if (!hostTest && !secondaryWorker_ && mode_ == TransportModeSOCKSProxy && connection &&
        !connection->socksUDPRelayEnabled()) {
        if (connection->requestSOCKSUDPRelayConsent()) {
            while (connection->socksUDPConsentPending() && !stopRequested_.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    std::optional<Error> error;
    if (QMSLibSSH2InitializationResult() != 0) {
        error = QMSLibSSH2LocalizedError(LibSSH2ErrorConnection, QMSLibSSH2InitFailedText);
        endRun(error);
        return;
    }
    if (!stopRequested_.load()) {
        Expected<void> connected = connectAndAuthenticate();
        if (!connected) {
            if (!isCancellation(connected.error())) error = connected.error();
            endRun(error);
            return;
        }
    } else {
        endRun(std::nullopt);
        return;
    }

    if (hostTest) {
        QMS_LOG_INFO("%@ event=host_test_authenticated", connection ? connection->logContext() : std::string());
        endRun(std::nullopt);
        return;
    }

    if (mode_ == TransportModeSFTP) {
        // A server may take its time starting the subsystem: a wait that ran into the session's
        // time-out for a single request goes on (libssh2 keeps the start's state between calls)
        // until a stop ends it, instead of reporting the subsystem as missing.
        auto waiting = [&] {
            const int last = libssh2_session_last_errno(session_);
            return last == LIBSSH2_ERROR_EAGAIN || last == LIBSSH2_ERROR_TIMEOUT;
        };
        // The session's calls block, and a blocking call that waits for the socket sends the
        // keep-alive libssh2 thinks due. With a packet half sent (a jump host's relay that had not
        // read the last one yet) libssh2 refuses it and the waiting call fails, leaving its packet
        // half sent for the next request to trip over. The SFTP loop sends its own keep-alives
        // between requests instead.
        libssh2_keepalive_config(session_, 1, 0);
        do {
            sftp_ = libssh2_sftp_init(session_);
        } while (!sftp_ && waiting() && waitForSFTPActivity());
        if (!sftp_) error = sessionErrorForSession(session_, LibSSH2ErrorConnection, QMSSFTPUnavailableText);
        notifySFTPReady(error);
        if (!error) runSFTPLoop();
        if (!error && sftpSessionFailure_) error = sftpSessionFailure_;
        endRun(error);
        return;
    }

    Expected<void> endpoint = openForwardingEndpoint();
    if (!endpoint) {
        endRun(endpoint.error());
        return;
    }
    if (stopRequested_.load()) {
        endRun(std::nullopt);
        return;
    }
    libssh2_session_set_blocking(session_, 0);
    QMSLibSSH2SocketOperations::setNonBlocking(sshSocket(), true);
    prepareRemoteScript();
    // The probe is pending before anyone can see the connection as connected, so an observer of
    // the status never takes "no probe pending" for "probe finished".
    const bool probesUDP = !secondaryWorker_ && mode_ == TransportModeSOCKSProxy && connection &&
                           connection->socksUDPRelayEnabled();
    if (probesUDP) udpCapabilityProbePending_.store(true);
    queueStatus(ConnectionStatusConnected, QMSLocalizedString(QMSConnectionSuccessfulText), std::nullopt);
    if (secondaryWorker_) QMS_LOG_INFO("%@ event=socks_worker_ready", diagnosticContext());
    if (!secondaryWorker_ && mode_ == TransportModeSOCKSProxy) {
        QMSSOCKS5WarnIfListenerExposed(diagnosticContext(), listenerSocket());
        // With a probe pending the pool starts once the probe has its answer, so the workers get
        // it too.
        if (!probesUDP) {
            QMS_LOG_INFO("%@ event=socks5_udp_disabled reason=%@", diagnosticContext(),
                         std::string("remote_script_not_authorized"));
            startSecondarySOCKSSessions();
        }
    }
    runForwardingLoop();
    if (enterSOCKSCoordinatorMode()) runSOCKSCoordinatorLoop(error);
    endRun(error);
}

void QMSLibSSH2Transport::endRun(std::optional<Error> error) {
    // A SOCKS coordinator gave up its own session but still serves through its workers.
    const bool connected = (mode_ == TransportModeRemoteForward ? remoteListener_ != nullptr : listenerSocket() >= 0) &&
                           (session_ != nullptr || socksCoordinator_.load());
    std::vector<std::shared_ptr<QMSLibSSH2Transport>> secondaries;
    {
        std::lock_guard lock(stateMutex_);
        secondaries = secondaryTransports_;
    }
    for (const auto &t : secondaries) t->stopAndWait(true);
    const bool hadSFTP = sftp_ != nullptr;
    // What the server (or a jump host on the way) said as it closed the connection, read before
    // cleanup frees the sessions.
    std::optional<std::string> serverWords = tunnel::serverDisconnectDescription(session_);
    for (auto it = intermediateSessions_.rbegin(); !serverWords && it != intermediateSessions_.rend(); ++it)
        serverWords = tunnel::serverDisconnectDescription(*it);
    cleanup();
    HostTestCompletion completion;
    std::function<void()> termination;
    {
        std::lock_guard lock(stateMutex_);
        terminalError_ = error;
        completion = std::move(hostTestCompletion_);
        hostTestCompletion_ = nullptr;
    }
    running_.store(false);
    const bool stopped = stopRequested_.load();
    auto connection = this->connection();
    const std::string logContext = connection ? connection->logContext() : std::string();

    if (completion) {
        const char *outcome = stopped ? "cancelled" : (error ? "failed" : "verified");
        QMS_LOG_INFO("%@ event=host_test_ended outcome=%@", logContext, std::string(outcome));
        std::optional<Error> result = error;
        if (stopped) result = Error::make(foundation::kCocoaErrorDomain, foundation::kUserCancelledError, "");
        foundation::DispatchQueue::main().async([completion = std::move(completion), result] { completion(result); });
        return;
    }
    if (mode_ == TransportModeSFTP) {
        const char *outcome = stopped ? "stopped" : (error ? (hadSFTP ? "session_failed" : "setup_failed") : "unexpected_end");
        QMS_LOG_INFO("%@ event=transport_ended outcome=%@ connected=%@", diagnosticContext(), std::string(outcome),
                     std::string(hadSFTP ? "yes" : "no"));
        if (error && !hadSFTP) notifySFTPReady(error);
        tellSFTPClient(&QMSSFTPTransportClient::transportEnded, error);
        return;
    }
    const char *outcome = stopped ? "stopped" : (error ? "setup_failed" : "unexpected_end");
    QMS_LOG_INFO("%@ event=transport_ended outcome=%@ connected=%@ local_clients=%llu remote_channels=%llu "
                 "socks_connects=%llu socks_clients_rejected=%llu socks_queued_connect_timeouts=%llu "
                 "socks_channel_open_timeouts=%llu direct_tcpip_channels_opened=%llu channels_closed=%llu "
                 "bytes_to_ssh=%llu bytes_from_ssh=%llu",
                 diagnosticContext(), std::string(outcome), std::string(connected ? "yes" : "no"),
                 acceptedLocalClients_.load(), acceptedRemoteChannels_.load(), socksConnectRequests_.load(),
                 rejectedSOCKSClients_.load(), queuedSOCKSConnectTimeouts_.load(), socksChannelOpenTimeouts_.load(),
                 openedSSHChannels_.load(), closedChannels_.load(), sentPayloadBytes_.load(),
                 receivedPayloadBytes_.load());
    {
        std::lock_guard lock(stateMutex_);
        termination = std::move(terminationHandler_);
        terminationHandler_ = nullptr;
    }
    if (termination) foundation::DispatchQueue::main().async(std::move(termination));
    if (stopped) queueStatus(ConnectionStatusIdle, std::string(), std::nullopt);
    else if (error) reportError(*error);
    else if (connected && serverWords) {
        QMS_LOG_WARN("%@ event=server_disconnected description=\"%@\"", diagnosticContext(), *serverWords);
        queueStatus(ConnectionStatusError, QMSFormat(QMSLocalizedString(QMSServerDisconnectedText), *serverWords),
                    std::nullopt);
    } else if (connected)
        queueStatus(ConnectionStatusError, QMSLocalizedString(QMSTerminatedUnexpectedlyText), std::nullopt);
}

void QMSLibSSH2Transport::cleanup() {
    finishSFTPCommands();
    if (session_) prepareSessionForClosing(session_);
    if (sftp_) {
        libssh2_sftp_shutdown(sftp_);
        sftp_ = nullptr;
    }
    releaseRemoteScript();
    releaseUDPCapabilityProbe();
    closeRemainingForwardChannels();
    if (remoteListener_) {
        libssh2_channel_forward_cancel(remoteListener_);
        remoteListener_ = nullptr;
    }
    int listener;
    {
        std::lock_guard lock(descriptorMutex_);
        listener = listenerSocket_;
        listenerSocket_ = -1;
    }
    if (listener >= 0) ::close(listener);
    if (session_) {
        libssh2_session_disconnect_ex(session_, SSH_DISCONNECT_BY_APPLICATION, "Tallowgate stopped the connection", "");
        tunnel::freeTrackedSession(session_);
        session_ = nullptr;
    }
    for (auto it = channelBridges_.rbegin(); it != channelBridges_.rend(); ++it) (*it)->stopAndWait();
    for (auto it = intermediateSessions_.rbegin(); it != intermediateSessions_.rend(); ++it) {
        prepareSessionForClosing(*it);
        libssh2_session_disconnect_ex(*it, SSH_DISCONNECT_BY_APPLICATION, "Tallowgate stopped the jump-host connection",
                                      "");
        tunnel::freeTrackedSession(*it);
    }
    intermediateSessions_.clear();
    channelBridges_.clear();
    std::vector<int> sockets;
    {
        std::lock_guard lock(descriptorMutex_);
        sockets.swap(transportSockets_);
        sshSocket_ = -1;
    }
    for (int fd : sockets)
        if (fd >= 0) ::close(fd);
}

// ---- SFTP hooks -----------------------------------------------------------------------------------

void QMSLibSSH2Transport::finishSFTPCommands() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(sftpMutex_);
        sftpCommandsFinished_ = true;
        dropped.swap(sftpCommands_);
    }
}

void QMSLibSSH2Transport::submitSFTPCommand(std::function<void()> command) {
    std::lock_guard lock(sftpMutex_);
    if (!stopRequested_.load() && !sftpCommandsFinished_ && command) sftpCommands_.push_back(std::move(command));
    // Woken in every case: a stop or a dropped block is news to an idle worker as well.
    sftpCondition_.notify_all();
}

void QMSLibSSH2Transport::notifySFTPReady(const std::optional<Error> &error) {
    if (sftpReadySent_.exchange(true)) return;
    tellSFTPClient(&QMSSFTPTransportClient::transportReady, error);
}

void QMSLibSSH2Transport::tellSFTPClient(SFTPClientCall call, const std::optional<Error> &error) {
    std::weak_ptr<QMSSFTPTransportClient> weakClient = sftpClient_;
    std::weak_ptr<QMSLibSSH2Transport> weakSelf = weak_from_this();
    foundation::DispatchQueue::main().async([weakClient, weakSelf, call, error] {
        // A transport gone by now is no client's current one: its news is stale.
        auto self = weakSelf.lock();
        if (auto client = weakClient.lock(); client && self) (client.get()->*call)(self.get(), error);
    });
}

void QMSLibSSH2Transport::abandonSFTPSession(const Error &error) {
    if (!sftpSessionFailure_) sftpSessionFailure_ = error;
}

bool QMSLibSSH2Transport::waitForSFTPActivity() {
    if (stopRequested_.load()) return false;
    pollfd p{};
    p.fd = sshSocket();
    // libssh2 is blocked in one direction at a time; polling for writing while it waits to read
    // would return at once on an idle socket and spin.
    const bool outbound =
        session_ && (libssh2_session_block_directions(session_) & LIBSSH2_SESSION_BLOCK_OUTBOUND);
    p.events = outbound ? POLLOUT : POLLIN;
    int rc = ::poll(&p, 1, 250);
    // A signal handled on this thread cuts the wait short, which is no reason to give up the
    // operation: the caller tries again and waits anew.
    if (rc < 0) return errno == EINTR;
    return !(p.revents & (POLLERR | POLLHUP | POLLNVAL));
}

void QMSLibSSH2Transport::runSFTPLoop() {
    // The keepalive's reference time: moved only by keepalives, so after a long block the next
    // idle pass sends one.
    double lastKeepAlive = foundation::uptime();
    while (!stopRequested_.load()) {
        std::function<void()> command;
        {
            std::unique_lock lock(sftpMutex_);
            if (sftpCommands_.empty() && !stopRequested_.load())
                sftpCondition_.wait_for(lock, std::chrono::seconds(1),
                                        [&] { return !sftpCommands_.empty() || stopRequested_.load(); });
            if (!sftpCommands_.empty()) {
                command = std::move(sftpCommands_.front());
                sftpCommands_.pop_front();
            }
        }
        // A block taken out as the stop came is released without running.
        if (stopRequested_.load()) return;
        if (command) {
            command();
            if (sftpSessionFailure_) return;
            continue;
        }
        if (foundation::uptime() - lastKeepAlive >= kSFTPKeepAliveCheckInterval) {
            int next = 0;
            // Keep-alives are off between these (see the SFTP start): on for this one only.
            libssh2_keepalive_config(session_, 1, unsigned(std::max(serverAliveInterval_, 1L)));
            int rc = tunnel::sendKeepAlive(session_, &next);
            libssh2_keepalive_config(session_, 1, 0);
            sftpKeepAliveAttempts_.fetch_add(1);
            if (rc != 0 && rc != LIBSSH2_ERROR_EAGAIN) return;  // the session is gone
            lastKeepAlive = foundation::uptime();
        }
    }
}

/*
 * Runs one SSH connection either through an in-process transport or through a bundled script
 * started as a child process, and reports the outcome to the connection record as queued status
 * updates. startConnection picks the engine from externalRunnerReason and the installed transport
 * factory. For the script, output chunks and the final termination both pass through the serial
 * output queue and then the main queue, so lines are handled in order and before the clean-up.
 * mutex_ guards the record, password, transport, process and prompt channel; a run sets either
 * transport_ or process_, and the stop methods and counters go by which one is set.
 */
#include "tunnel/QMSConnectionProcess.h"

#include <cstdlib>
#include <csignal>
#include <regex>
#include <thread>
#include <unistd.h>

#include "model/QMSConnectionLifecycle.h"
#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "model/QMSSSHConfig.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "tunnel/QMSGetScriptOutput.h"
#include "tunnel/QMSLibSSH2Authentication.h"
#include "tunnel/QMSLibSSH2Error.h"
#include "tunnel/QMSSSHIdentityFile.h"
#include "tunnel/QMSSecurityKeyPrompts.h"
#include "tunnel/QMSSystemSSHJumpHosts.h"

using foundation::DispatchQueue;
using foundation::Value;
namespace Key = ConnectionConfigKey;

namespace {

std::mutex gConfigMutex;
QMSConnectionTransport::Factory gTransportFactory;
std::string gScriptPathOverride;

const char *kJumpHostText = "Jump hosts require the in-process SSH transport. Disable incompatible connection options.";
const char *kRemoteScriptText = "Remote script cannot run in OpenSSH compatibility mode.";
const char *kRemoteScriptSecurityKeyText =
    "This connection signs in with a security key, which the installed libssh2 (older than 1.11) cannot use, so the "
    "OpenSSH client runs it.";
const char *kAdminPasswordText =
    "An administrative password for this computer is required for this connection. Please enter the password when "
    "starting the connection.";
const char *kUnknownErrorText = "An unknown error occurred.";
const char *kKilledText = "SSH process killed unexpectedly.";
const char *kExitedWithErrorText =
    "SSH process exited with error. Check the connection and server configuration parameters.";

const char *yesNo(bool value) { return value ? "yes" : "no"; }

bool isLocalForwardType(ConnectionType t) {
    return t == ConnectionTypeLocalForward || t == ConnectionTypeManagedLocalForward;
}
bool isRemoteForwardType(ConnectionType t) {
    return t == ConnectionTypeRemoteForward || t == ConnectionTypeManagedRemoteForward;
}
bool isSOCKSType(ConnectionType t) { return t == ConnectionTypeSOCKSProxy || t == ConnectionTypeManagedSOCKSProxy; }

// The line protocol of the script: kind, number, message (may hold "|"), argument.
const std::regex &linePattern() {
    // Greedy matching gives the message everything up to the last bar: STATE:4|a|b|c yields number
    // 4, message a|b and argument c. Both bars must be there, so STATE:4|a does not match. Being a
    // local static, the expression is compiled once, on first use.
    static const std::regex pattern("^(STATE|EXIT|PID|SPID|INFO):(\\d+)\\|(.*)\\|(.*)$",
                                    std::regex::ECMAScript | std::regex::icase);
    return pattern;
}

// strtoll clamps to the largest long long on overflow instead of failing, so a very long run of
// digits still gives a number; in an EXIT line that number lands in the default case.
long long parseNumber(const std::string &digits) { return std::strtoll(digits.c_str(), nullptr, 10); }

// A hostname script run over the tunnel layer's QMSGetScriptOutput.
class HostnameScriptRun : public QMSHostnameScriptRun {
public:
    HostnameScriptRun(const std::string &script, const QMSConnection::Pointer &connection) : output_(script) {
        // A weak reference, so a script still running does not keep the connection record alive;
        // once the record is gone the provider gives no name.
        std::weak_ptr<QMSConnection> weak = connection;
        output_.setConnectionNameProvider([weak]() -> std::optional<std::string> {
            if (auto c = weak.lock()) return c->name();
            return std::nullopt;
        });
    }
    void runWithCompletionHandler(Completion completion) override {
        output_.runWithCompletionHandler(std::move(completion));
    }
    void cancel() override { output_.cancel(); }

private:
    QMSGetScriptOutput output_;
};

}  // namespace

// ---- Creation and installation ----------------------------------------------------------------

QMSConnectionProcess::QMSConnectionProcess()
    : outputQueue_(DispatchQueue::serial("app.tallowgate.ssh-output", foundation::QoS::UserInitiated)) {}

QMSConnectionProcess::~QMSConnectionProcess() = default;

std::shared_ptr<QMSConnectionProcess> QMSConnectionProcess::initWithConnection(
    const std::shared_ptr<QMSConnection> &connection) {
    // startConnection calls shared_from_this, which needs an owning shared_ptr, so a runner has to
    // be held by one before it is started.
    std::shared_ptr<QMSConnectionProcess> runner(new QMSConnectionProcess());
    runner->setConnection(connection);
    return runner;
}

void QMSConnectionProcess::install() {
    QMSConnectionRunner::setFactory([](const std::shared_ptr<QMSConnection> &connection) {
        return std::static_pointer_cast<QMSConnectionRunner>(initWithConnection(connection));
    });
    QMSHostnameScriptRun::setFactory([](const std::string &script, const QMSConnection::Pointer &connection) {
        return std::static_pointer_cast<QMSHostnameScriptRun>(std::make_shared<HostnameScriptRun>(script, connection));
    });
}

void QMSConnectionProcess::setTransportFactory(QMSConnectionTransport::Factory factory) {
    std::lock_guard lock(gConfigMutex);
    gTransportFactory = std::move(factory);
}

// The inner block ends the lock before the bundle lookup. An empty override means the bundled
// script, so passing an empty path to setScriptPathForTesting undoes an earlier override.
std::string QMSConnectionProcess::scriptPath() {
    {
        std::lock_guard lock(gConfigMutex);
        if (!gScriptPathOverride.empty()) return gScriptPathOverride;
    }
    return foundation::Bundle::main().resourcePath() + "/ssh_manager.exp";
}

void QMSConnectionProcess::setScriptPathForTesting(std::string path) {
    std::lock_guard lock(gConfigMutex);
    gScriptPathOverride = std::move(path);
}

void QMSConnectionProcess::setConnection(const std::weak_ptr<QMSConnection> &connection) {
    // The transport is copied under the lock and called after it, so this call into the transport
    // does not hold mutex_.
    std::shared_ptr<QMSConnectionTransport> transport;
    {
        std::lock_guard lock(mutex_);
        connection_ = connection;
        transport = transport_;
    }
    // A run under way moves with the runner: its statuses go to the record that now owns it.
    if (auto record = connection.lock(); record && transport) transport->setConnection(record);
}

std::shared_ptr<QMSConnection> QMSConnectionProcess::connection() const {
    std::lock_guard lock(mutex_);
    return connection_.lock();
}

std::optional<std::string> QMSConnectionProcess::passwd() const {
    std::lock_guard lock(mutex_);
    return passwd_;
}

// Has to come before startConnection for a connection that needs administrator rights, because the
// start puts the value into the script's environment. A missing value stops the start, whereas an
// empty string counts as given.
void QMSConnectionProcess::setPasswd(std::optional<std::string> password) {
    std::lock_guard lock(mutex_);
    passwd_ = std::move(password);
}

// ---- Engine choice ----------------------------------------------------------------------------

QMSConnectionProcess::ExternalRunnerReason QMSConnectionProcess::externalRunnerReason(const QMSConnection &connection) {
    // The tests run in order and the first match wins, which matters because the reason selects
    // the text of udpNotCarriedText: a forward with both custom SSH options and a hostname script
    // gives CustomSSHOptions, not HostnameScript.
    const ConnectionType type = connection.type();
    const bool local = isLocalForwardType(type);
    const bool socks = isSOCKSType(type);
    if (!local && !socks && !isRemoteForwardType(type)) return ExternalRunnerReason::NotAForward;

    auto &defaults = foundation::UserDefaults::standard();
    // The general switch counts as on when unset. The local-forward switch matters only when the
    // general one is off: a local forward with it on then passes this test, while a SOCKS or
    // remote forward gives TransportOff.
    const bool enabled = defaults.boolean(QMSLibSSH2TransportEnabled, true) ||
                         (local && defaults.boolean(QMSLibSSH2LocalForwardEnabled, false));
    if (!enabled) return ExternalRunnerReason::TransportOff;

    const foundation::Dictionary own = connection.connectionConfig();
    if (own[Key::addSSHOptions].boolValue()) return ExternalRunnerReason::CustomSSHOptions;
    if (own[Key::useScriptForHostname].boolValue()) return ExternalRunnerReason::HostnameScript;
    if (socks && own[Key::autoConfigProxy].boolValue()) return ExternalRunnerReason::SystemProxy;
    if ((socks || local) && connection.needsAdministratorRights()) return ExternalRunnerReason::PrivilegedPort;
    if (own[Key::useBonjour].boolValue() && own[Key::bonjourServiceName].stringValue() == "home-sharing")
        return ExternalRunnerReason::HomeSharing;
    // An older libssh2 cannot sign with a security key; OpenSSH's client can (through libfido2).
    // Jump hosts still need the in-process transport, which then reports why it cannot sign.
    if (!QMSLibSSH2SupportsSecurityKeys() && usesSecurityKeyIdentity(connection) &&
        !(connection.jumpHostsEnabled() && !connection.effectiveJumpHostUUIDs().empty()) &&
        !QMSConnectionListsSystemSSHJumpHosts(connection))
        return ExternalRunnerReason::SecurityKey;
    return ExternalRunnerReason::None;
}

bool QMSConnectionProcess::shouldHandleConnection(const QMSConnection &connection) {
    return externalRunnerReason(connection) == ExternalRunnerReason::None;
}

std::string QMSConnectionProcess::udpNotCarriedText(ExternalRunnerReason reason) {
    // The switch has no default, so a compiler with switch warnings can point out a reason added
    // later that has no case here. None gives an empty string, as there is nothing to explain.
    switch (reason) {
    case ExternalRunnerReason::None: return {};
    case ExternalRunnerReason::CustomSSHOptions:
        return QMSLocalizedString("UDP over SSH is not carried while “Custom SSH options” is on, even with an empty box: the "
                                  "connection then runs through the OpenSSH client, which forwards TCP only.");
    case ExternalRunnerReason::HostnameScript:
        return QMSLocalizedString("UDP over SSH is not carried while “Server from script” is on: the connection then runs "
                                  "through the OpenSSH client, which forwards TCP only.");
    case ExternalRunnerReason::SystemProxy:
        return QMSLocalizedString("UDP over SSH is not carried while “Configure system proxy automatically” is on: the "
                                  "connection then runs through the OpenSSH client, which forwards TCP only.");
    case ExternalRunnerReason::PrivilegedPort:
        return QMSLocalizedString("UDP over SSH is not carried with a local port below 1024: the connection then runs "
                                  "through the OpenSSH client with administrator rights, which forwards TCP only.");
    case ExternalRunnerReason::SecurityKey:
        return QMSLocalizedString("UDP over SSH is not carried with a security key on this system: its libssh2 is older "
                                  "than 1.11 and cannot sign with one, so the connection runs through the OpenSSH client, "
                                  "which forwards TCP only.");
    case ExternalRunnerReason::NotAForward:
    case ExternalRunnerReason::TransportOff:
    case ExternalRunnerReason::HomeSharing:
        break;
    }
    return QMSLocalizedString("UDP over SSH is not carried while the built-in SSH transport is switched off: the "
                              "connection runs through the OpenSSH client, which forwards TCP only.");
}

bool QMSConnectionProcess::isSecurityKeyUnsupportedError(const foundation::Error &error) {
    return !QMSLibSSH2SupportsSecurityKeys() && error.domain == QMSLibSSH2ErrorDomain && error.code == LibSSH2ErrorSecurityKey;
}

bool QMSConnectionProcess::usesSecurityKeyIdentity(const QMSConnection &connection) {
    // One match is enough: the scan ends at the first identity file that uses a security key.
    // Tildes are expanded first, because file calls take them literally; expanding them is the
    // shell's work.
    for (const std::string &path : QMSConnectionIdentityFiles(connection, true))
        if (!path.empty() && QMSSSHIdentityUsesSecurityKey(foundation::paths::expandTilde(path))) return true;
    return false;
}

// Follows the same choice as startConnection, so the two must stay in step: only a connection that
// passes shouldHandleConnection, with a factory installed, avoids the script and its -c config
// file. A runner without a record answers true.
bool QMSConnectionProcess::readsSSHConfigFile() const {
    QMSConnection::Pointer conn = connection();
    if (!conn || !shouldHandleConnection(*conn)) return true;
    std::lock_guard lock(gConfigMutex);
    return !gTransportFactory;
}

// ---- Script command line ----------------------------------------------------------------------

std::vector<std::string> QMSConnectionProcess::scriptArguments(const QMSConnection::Pointer &connection) const {
    // Builds the script's options as pairs of flag and value, except --needs-sudo, which stands
    // alone; -t takes the numeric ConnectionType. This is not a pure read: it clears the stored
    // host key fingerprint, so a second call for the same start would lack -f.
    const foundation::Dictionary own = connection->connectionConfig();
    const std::string uuid = own.string(Key::UUID);
    const ConnectionType type = connection->type();
    std::vector<std::string> args = {"-c", QMSSSHConfigFilePath(uuid), "-i", uuid, "-t", std::to_string(type)};

    // The fingerprint is read from and cleared in the same record: the resolved host profile if
    // there is one, else the connection itself. Clearing it in the other record would leave it to
    // be used again at the next start.
    QMSConnection::Pointer holder = connection->resolvedHostProfile();
    if (!holder) holder = connection;
    if (const Value fingerprint = holder->storedConfigForKey(Key::hostKeyFingerPrint); !fingerprint.isNull()) {
        // A confirmed fingerprint is good for one start only.
        args.push_back("-f");
        args.push_back(fingerprint.stringValue());
        holder->setConfigForKey(Key::hostKeyFingerPrint, Value());
    }
    const std::int64_t port = own[Key::localBindPort].integerValue();
    // The bound is exclusive: port 1023 adds the flag and 1024 does not. Managed local forwards do
    // not get it, managed SOCKS proxies do.
    if ((type == ConnectionTypeLocalForward || isSOCKSType(type)) && port < 1024) args.push_back("--needs-sudo");
    if (isSOCKSType(type) && own[Key::autoConfigProxy].boolValue()) {
        std::string address = own[Key::localBindAddress].stringValue();
        // A star stands for listening on all interfaces and is no address a proxy setting can
        // point to, so it becomes localhost: star with port 1080 gives -p localhost:1080.
        if (address == "*") address = "localhost";
        args.push_back("-p");
        args.push_back(foundation::QMSFormat("%@:%@", address, own[Key::localBindPort]));
    }
    if (type == ConnectionTypeLocalForward && own[Key::useBonjour].boolValue() &&
        own[Key::bonjourServiceName].stringValue() == "home-sharing") {
        args.push_back("-m");
        args.push_back(own[Key::remoteHost].stringValue());
    }
    return args;
}

// Passwords go into the environment and not into scriptArguments, so they do not show in the
// argument list that process tools print.
foundation::Environment QMSConnectionProcess::scriptEnvironment(const QMSConnection::Pointer &connection) const {
    const std::string resources = foundation::Bundle::main().resourcePath();
    foundation::Environment env;
    env["SSH_PASSWD"] = connection->effectiveSSHConfigForKey(Key::sshPassword).stringValue();
    if (connection->needsAdministratorRights()) env["ADMIN_PASSWD"] = passwd().value_or("");
    // Set only for a stored value of exactly 1. The two parts are joined with a colon: name and
    // word give name:word.
    if (connection->storedConfigForKey(Key::httpProxyNeedsPassword).integerValue() == 1) {
        env["PROXY_UP"] = connection->storedConfigForKey(Key::httpProxyUsername).stringValue() + ":" +
                          connection->configForKey(Key::httpProxyPassword).stringValue();
    }
    env["WORKING_DIR"] = foundation::paths::applicationSupport();
    env["SCRIPT_PATH"] = resources;
    env["HOME"] = resources;
    env["TALLOWGATE_PARENT_PID"] = std::to_string(::getpid());
    return env;
}

// ---- Start ------------------------------------------------------------------------------------

void QMSConnectionProcess::startConnection() {
    QMSConnection::Pointer conn = connection();
    if (!conn) return;
    const std::string context = conn->logContext();
    {
        std::lock_guard lock(mutex_);
        // Either pointer being set means a run that is not cleaned up yet, even if its child has
        // already exited, since process_ is cleared only after the termination was handled. A
        // start refused here leaves the running session's generation and pause flag as they are.
        if (process_ || transport_) {
            QMS_LOG_ERROR("%@ cannot start: an SSH process is already allocated", context);
            return;
        }
    }
    ++trafficSessionGeneration_;
    forwardingTrafficPaused_.store(false);

    QMSConnectionTransport::Factory transportFactory;
    {
        std::lock_guard lock(gConfigMutex);
        transportFactory = gTransportFactory;
    }
    bool inProcess = shouldHandleConnection(*conn);
    if (inProcess && !transportFactory) {
        QMS_LOG_DEBUG("%@ in-process transport not available; using OpenSSH compatibility mode", context);
        inProcess = false;
    }

    // Tested after the fallback above, so a missing transport factory also ends here with an error
    // when the connection has jump hosts, instead of going on to the script.
    if (((conn->jumpHostsEnabled() && !conn->effectiveJumpHostUUIDs().empty()) || QMSConnectionListsSystemSSHJumpHosts(*conn)) &&
        !inProcess) {
        QMS_LOG_ERROR("%@ cannot start: jump hosts require the in-process SSH transport", context);
        conn->queueStatusUpdate(ConnectionStatusError, QMSLocalizedString(kJumpHostText));
        return;
    }

    if (inProcess) {
        QMS_LOG_INFO("%@ starting the in-process libssh2 transport", context);
        std::shared_ptr<QMSConnectionTransport> transport = transportFactory(conn);
        {
            std::lock_guard lock(mutex_);
            transport_ = transport;
        }
        // Set before start, so that a transport which ends at once has its false written last and
        // not overwritten.
        running_.store(true);
        // Weak captures keep the handler from closing a cycle: the runner owns the transport, and
        // the handler is handed to that transport.
        std::weak_ptr<QMSConnectionProcess> weakSelf = shared_from_this();
        std::weak_ptr<QMSConnectionTransport> weakTransport = transport;
        transport->setTerminationHandler([weakSelf, weakTransport] {
            auto self = weakSelf.lock();
            auto ended = weakTransport.lock();
            if (!self || !ended) return;
            std::lock_guard lock(self->mutex_);
            // A handler arriving after another transport has taken the place must not clear the
            // new run's state. The local ended still holds the old object, so the reset below does
            // not destroy the transport under mutex_: lock was declared later and is released
            // first.
            if (self->transport_ != ended) return;
            self->running_.store(false);
            self->forwardingTrafficPaused_.store(false);
            self->transport_.reset();
        });
        transport->start();
        return;
    }

    if (isSOCKSType(conn->type()) && conn->socksUDPRelayEnabled())
        QMS_LOG_WARN("%@ UDP over SSH is not carried, so UDP ASSOCIATE requests get no relay: %@", context,
                     udpNotCarriedText(externalRunnerReason(*conn)));

    // Ends the start before a process is made. When a security key is what led to the script, the
    // message adds that cause. Only the plain remote forward type is tested, not the managed one.
    if (conn->type() == ConnectionTypeRemoteForward && conn->storedConfigForKey(Key::remoteScriptEnabled).boolValue()) {
        std::string text = QMSLocalizedString(kRemoteScriptText);
        if (externalRunnerReason(*conn) == ExternalRunnerReason::SecurityKey)
            text += " " + QMSLocalizedString(kRemoteScriptSecurityKeyText);
        QMS_LOG_ERROR("%@ %@", context, text);
        conn->queueStatusUpdate(ConnectionStatusError, text);
        return;
    }
    if (conn->storedConfigForKey(Key::addSSHOptions).boolValue())
        QMS_LOG_INFO("%@ using OpenSSH compatibility mode because custom SSH options are configured; traffic "
                     "statistics are estimated",
                     context);

    auto task = std::make_shared<foundation::Process>();
    task->setExecutablePath(scriptPath());
    QMS_LOG_DEBUG("%@ preparing bundled SSH process", context);
    task->setArguments(scriptArguments(conn));
    foundation::Environment environment = scriptEnvironment(conn);
    std::shared_ptr<QMSSecurityKeyPromptChannel> promptChannel;
    if (usesSecurityKeyIdentity(*conn)) {
        // OpenSSH's touch and PIN questions come back to the user through the prompt helper.
        std::weak_ptr<QMSConnectionProcess> weakRunner = shared_from_this();
        std::string why;
        const std::string shown = foundation::QMSFormat("%@ · %@", conn->name(),
                                                        conn->effectiveSSHConfigForKey(Key::sshServer).stringValue());
        // The callback only posts the stop to the main queue, with a weak runner. A stop leads to
        // dropProcess, which waits for the channel's thread, so that thread must not be held up by
        // the stop itself.
        promptChannel = QMSSecurityKeyPromptChannel::open(context, shown, [weakRunner] {
            DispatchQueue::main().async([weakRunner] {
                if (auto runner = weakRunner.lock()) runner->stopConnection(false);
            });
        }, &why);
        // The channel's variables are added last and so replace any of the same name from
        // scriptEnvironment. Without a channel the start goes on, with the cause in the log.
        if (promptChannel)
            for (auto &[name, value] : promptChannel->environment()) environment[name] = value;
        else
            QMS_LOG_WARN("%@ security key prompts cannot reach the user: %@", context, why);
    }
    task->setEnvironment(environment);
    task->setStandardOutput(foundation::ProcessStream::pipe());
    // The script and what it runs outside ssh's own session share one group, so a stop reaches all.
    task->setCreatesProcessGroup(true);

    // Returns before process_ is set, so a new start after the password was entered is not refused
    // as already allocated. The task made above was not launched and goes away with this scope.
    if (conn->needsAdministratorRights() && !passwd()) {
        conn->queueStatusUpdate(ConnectionStatusError, QMSLocalizedString(kAdminPasswordText));
        return;
    }

    std::weak_ptr<QMSConnectionProcess> weakSelf = shared_from_this();
    std::weak_ptr<foundation::Process> weakTask = task;
    task->setStandardOutputHandler([weakSelf, weakTask](std::string_view chunk) {
        if (chunk.empty()) return;  // end of file
        // The view's bytes may be gone when the queued block runs, so the text is copied here and
        // moved into the block.
        std::string text(chunk);
        if (!foundation::text::isValidUTF8(text)) return;
        auto self = weakSelf.lock();
        if (!self) return;
        self->outputQueue_.async([weakSelf, weakTask, text = std::move(text)]() mutable {
            if (auto runner = weakSelf.lock()) runner->processOutputOnMain(std::move(text), weakTask);
        });
    });
    task->setTerminationHandler([weakSelf, weakTask](const foundation::ProcessExit &) {
        auto self = weakSelf.lock();
        if (!self) return;
        // Through the output queue first, so every earlier chunk is parsed before the end.
        self->outputQueue_.async([weakSelf, weakTask] {
            DispatchQueue::main().async([weakSelf, weakTask] {
                auto runner = weakSelf.lock();
                auto current = weakTask.lock();
                if (!runner || !current) return;
                {
                    // The comparison drops a callback that belongs to an earlier task, which would
                    // otherwise tear down the run that replaced it.
                    std::lock_guard lock(runner->mutex_);
                    if (runner->process_ != current) return;
                }
                if (auto c = runner->connection()) QMS_LOG_DEBUG("%@ SSH process termination callback received", c->logContext());
                runner->connectionTerminated();
            });
        });
    });

    {
        // Stored before the launch, because the output and termination blocks ignore a task that
        // is not process_: a child that writes or exits at once could otherwise lose its lines and
        // its clean-up.
        std::lock_guard lock(mutex_);
        process_ = task;
        promptChannel_ = std::move(promptChannel);
    }
    // Cleared for the new run: left over from an earlier stop, they would make a TERM from someone
    // else look like our own and be reported as idle.
    stopRequested_.store(false);
    stopKilled_.store(false);
    auto launched = task->launch();
    // A failed launch is cleaned up here and not through the termination handler, and with
    // process_ cleared the next start is not refused. running_ is left alone, as it is set only
    // after a good launch.
    if (!launched.ok()) {
        task->setStandardOutputHandler(nullptr);
        task->setTerminationHandler(nullptr);
        {
            std::lock_guard lock(mutex_);
            process_.reset();
            promptChannel_.reset();
        }
        const std::string description = launched.error().localizedDescription();
        conn->queueStatusUpdate(ConnectionStatusError,
                                description.empty() ? QMSLocalizedString(kUnknownErrorText) : description);
        return;
    }
    running_.store(true);
}

// ---- Output -----------------------------------------------------------------------------------

std::vector<std::string> QMSConnectionProcess::splitLines(std::string_view text) {
    // Each returned line keeps its line feed, which handleLine relies on when it cuts off the last
    // character. Text after the last line feed is not returned, so input without one gives an
    // empty list.
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            lines.emplace_back(text.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    return lines;
}

void QMSConnectionProcess::processDataLines(std::string_view text) {
    QMSConnection::Pointer conn = connection();
    if (!conn) return;
    for (const std::string &line : splitLines(text)) handleLine(conn, line);
}

void QMSConnectionProcess::processOutputOnMain(std::string text, std::weak_ptr<foundation::Process> task) {
    // The record is looked up on the main thread, where edits replace records: a line read just
    // before an edit was saved still reaches the record that now owns the run. The hop keeps the
    // order of the chunks, and the termination that follows them through the output queue.
    std::weak_ptr<QMSConnectionProcess> weakSelf = weak_from_this();
    DispatchQueue::main().async([weakSelf, task = std::move(task), text = std::move(text)] {
        auto runner = weakSelf.lock();
        auto current = task.lock();
        if (!runner || !current) return;
        {
            std::lock_guard lock(runner->mutex_);
            if (runner->process_ != current) return;
        }
        runner->processDataLines(text);
    });
}

void QMSConnectionProcess::handleLine(const QMSConnection::Pointer &conn, const std::string &rawLine) {
    // Counts on a line that ends in a line feed, as splitLines gives. The copy must outlive match,
    // because the match results point into it.
    const std::string line = rawLine.substr(0, rawLine.size() - 1);  // without its line feed
    std::smatch match;
    if (!std::regex_match(line, match, linePattern())) {
        // Only the length goes to the log, so text printed by the script or by ssh does not end up
        // there.
        QMS_LOG_DEBUG("%@ received unstructured SSH process output (%lu characters)", conn->logContext(),
                      static_cast<unsigned long>(foundation::text::utf16Length(line)));
        return;
    }
    const std::string kind = match[1].str();
    const std::string digits = match[2].str();
    const long long number = parseNumber(digits);
    const std::string message = match[3].str();
    const std::string argument = match[4].str();

    if (kind == "PID" || kind == "SPID") {
        conn->setStatusForKey(kind == "PID" ? ConnectionStatusKey::PID : ConnectionStatusKey::SPID, Value(digits));
        conn->queueStatusUpdate(ConnectionStatusConnecting);
    } else if (kind == "STATE") {
        QMS_LOG_DEBUG("%@ SSH process reported state %@", conn->logContext(),
                      QMSConnection::logNameForStatus(number & ConnectionStatusStateMask));
        // Just the Connected bit changes the record; other states are logged and dropped. The mask
        // above serves the logged name alone, while this test uses the whole number.
        if (number & ConnectionStatusConnected) conn->queueStatusUpdate(ConnectionStatusConnected, message);
    } else if (kind == "EXIT") {
        // An EXIT line only queues a status. The run itself stays until the termination block,
        // which comes later through the same queues, has done the clean-up.
        QMS_LOG_DEBUG("%@ SSH process reported exit code %ld", conn->logContext(), static_cast<long>(number));
        switch (number) {
        case 0:
        case 2:
        case 28:
            conn->queueStatusUpdate(ConnectionStatusIdle, message);
            break;
        case 3:
        case 16:
        case 19:
            conn->queueStatusUpdate(ConnectionStatusAuthFailed, message, argument);
            break;
        case 23:
            conn->queueStatusUpdate(ConnectionStatusUnknownHostKey, message, argument);
            break;
        case 26:
            conn->queueStatusUpdate(ConnectionStatusHostKeyChanged, message, argument);
            break;
        case 35:
            conn->queueStatusUpdate(ConnectionStatusError,
                                    message + foundation::QMSFormat("\r\n\r\nConnection UUID: %@", argument), argument);
            break;
        default:
            QMS_LOG_WARN("%@ SSH process exit code %ld mapped to a connection error", conn->logContext(),
                         static_cast<long>(number));
            conn->queueStatusUpdate(ConnectionStatusError, message);
            break;
        }
    } else if (kind == "INFO") {
        QMS_LOG_DEBUG("%@ SSH process reported info code %ld", conn->logContext(), static_cast<long>(number));
        if (number == 100) {
            conn->queueStatusUpdate(ConnectionStatusInfoReceived, message, argument);
        } else {
            conn->queueStatusUpdate(ConnectionStatusInfoReceived, message);
        }
    }
    // Any other spelling of a kind matches the pattern but means nothing.
}

// ---- Termination ------------------------------------------------------------------------------

void QMSConnectionProcess::dropProcess() {
    std::shared_ptr<QMSSecurityKeyPromptChannel> channel;
    {
        std::lock_guard lock(mutex_);
        process_.reset();
        channel = std::move(promptChannel_);
    }
    // Closed outside the lock: closing waits for the channel's thread, which may be stopping us.
    channel.reset();
}

void QMSConnectionProcess::connectionTerminated() {
    QMSConnection::Pointer conn = connection();
    const std::string context = conn ? conn->logContext() : std::string();
    std::shared_ptr<foundation::Process> task;
    {
        std::lock_guard lock(mutex_);
        task = process_;
    }
    QMS_LOG_INFO("%@ SSH process terminated (running=%@)", context, std::string(yesNo(task && task->isRunning())));
    // A second call finds process_ already cleared by dropProcess and returns here, so the end of
    // a run is reported once.
    if (!task) {
        QMS_LOG_WARN("%@ duplicate SSH process termination callback (pid=%d)", context, 0);
        return;
    }
    task->setStandardOutputHandler(nullptr);
    task->setTerminationHandler(nullptr);
    // The value is the signal number when the reason is an uncaught signal and the exit code
    // otherwise. That is why it is compared with SIGTERM and SIGKILL in one case and with 1 in the
    // other.
    const int status = task->terminationStatus();
    const bool bySignal = task->terminationReason() == foundation::ProcessTerminationReason::UncaughtSignal;
    QMS_LOG_INFO("%@ SSH process result: status=%d reason=%ld", context, status, bySignal ? 2L : 1L);
    if (conn) {
        const bool endedByOurStop =
            stopRequested_.load() && (status == SIGTERM || (status == SIGKILL && stopKilled_.load()));
        if (bySignal && endedByOurStop) {
            // Our own stop ended it before the script could report: its TERM, or the KILL it sent
            // when the script ignored that TERM. A stop, not a failure. A KILL from anyone else
            // is still reported as killed.
            conn->queueStatusUpdate(ConnectionStatusIdle, std::string());
        } else if (bySignal) {
            conn->queueStatusUpdate(ConnectionStatusError, QMSLocalizedString(kKilledText));
        } else if (status == 1) {
            // Only exit status 1 gets this general error; for 0 and other codes nothing is queued
            // here, and the status set by the script's own lines stands.
            conn->queueStatusUpdate(ConnectionStatusError, QMSLocalizedString(kExitedWithErrorText));
        }
    }
    running_.store(false);
    QMS_LOG_DEBUG("%@ finished processing SSH process output", context);
    if (conn && (conn->status() & (ConnectionStatusConnected | ConnectionStatusConnecting))) {
        QMS_LOG_ERROR("%@ SSH process exited while connection state remained active (pid=%d)", context,
                      static_cast<int>(conn->statusForKey(ConnectionStatusKey::PID).integerValue()));
    }
    QMS_LOG_DEBUG("%@ cleaning up SSH process resources", context);
    // The last step, because startConnection refuses a new run while process_ is set: the next run
    // begins only after this one's final status was queued.
    dropProcess();
}

// ---- Stop -------------------------------------------------------------------------------------

void QMSConnectionProcess::stopConnection(bool wait) {
    QMSConnection::Pointer conn = connection();
    const std::string context = conn ? conn->logContext() : std::string();
    // Both pointers are copied under the lock and used after it. The transport's termination
    // handler takes mutex_, so a waiting stop that held it could block the very handler that ends
    // the run.
    std::shared_ptr<QMSConnectionTransport> transport;
    std::shared_ptr<foundation::Process> task;
    {
        std::lock_guard lock(mutex_);
        transport = transport_;
        task = process_;
    }
    if (transport) {
        QMS_LOG_INFO("%@ stopping libssh2 transport (wait=%@)", context, std::string(yesNo(wait)));
        transport->stopAndWait(wait);
        return;
    }
    const Value recordedPid = conn ? conn->statusForKey(ConnectionStatusKey::PID) : Value();
    if (!task || !task->isRunning()) {
        QMS_LOG_DEBUG("%@ stop requested, but its SSH process is not running", context);
        return;
    }
    QMS_LOG_INFO("%@ stopping SSH process (pid=%d, wait=%@)", context, static_cast<int>(recordedPid.integerValue()),
                 std::string(yesNo(wait)));
    // Has to be set before the signal goes out, as connectionTerminated reads it to tell this TERM
    // from one sent by someone else.
    stopRequested_.store(true);
    task->signal(SIGTERM);
    // Polls every 10 ms for about 5 s, then sends KILL if the child is still running. Without wait
    // the method returns right after the TERM, and nothing here follows it up.
    if (wait) {
        const double began = foundation::uptime();
        while (task->isRunning() && foundation::uptime() - began < 5.0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (task->isRunning()) {
            // Marked before the KILL for the same reason: it makes connectionTerminated report
            // idle instead of killed unexpectedly.
            stopKilled_.store(true);
            task->kill();
        }
    }
    QMS_LOG_DEBUG("%@ stop signal sent", context);
}

// Does not hold up the caller, unlike stopConnection with wait: the TERM goes out now, and the
// KILL follows from a global queue 10 s later if the child still runs.
void QMSConnectionProcess::hardStopConnection() {
    QMSConnection::Pointer conn = connection();
    const std::string context = conn ? conn->logContext() : std::string();
    std::shared_ptr<QMSConnectionTransport> transport;
    std::shared_ptr<foundation::Process> task;
    {
        std::lock_guard lock(mutex_);
        transport = transport_;
        task = process_;
    }
    if (transport) {
        QMS_LOG_WARN("%@ force-stopping libssh2 transport", context);
        transport->stopAndWait(false);
        return;
    }
    if (!task || !task->isRunning()) return;
    QMS_LOG_WARN("%@ force-stopping SSH process (pid=%d)", context, static_cast<int>(task->pid()));
    // In POSIX a pid of 0 or below addresses process groups instead of one process, so such a
    // value is not signalled.
    if (task->pid() >= 1) {
        task->signal(SIGTERM);
        // Bound to this task object, so the late KILL is not sent to a later run, which has a
        // Process of its own. If the task is gone by then, nothing happens.
        std::weak_ptr<foundation::Process> weakTask = task;
        DispatchQueue::global(foundation::QoS::Utility).asyncAfter(10.0, [weakTask] {
            if (auto t = weakTask.lock(); t && t->isRunning()) t->kill();
        });
    }
    QMS_LOG_DEBUG("%@ stop signal sent", context);
}

// ---- Counters ---------------------------------------------------------------------------------

bool QMSConnectionProcess::usesPreciseTrafficCounters() const {
    // True only while a transport is held: a script run has none, and the answer turns false again
    // once the transport has ended.
    std::lock_guard lock(mutex_);
    return transport_ != nullptr;
}

std::uint64_t QMSConnectionProcess::receivedPayloadBytes() const {
    // Holding the lock during the call keeps the termination handler from resetting transport_
    // between the test and the use. After the run the value falls back to 0, so a caller that
    // needs the total has to read it earlier.
    std::lock_guard lock(mutex_);
    return transport_ ? transport_->totalReceivedPayloadBytes() : 0;
}

std::uint64_t QMSConnectionProcess::sentPayloadBytes() const {
    std::lock_guard lock(mutex_);
    return transport_ ? transport_->totalSentPayloadBytes() : 0;
}

std::int64_t QMSConnectionProcess::activeSOCKSClientCount() const {
    std::lock_guard lock(mutex_);
    // -1 says that the number is not known, as with a script run or no run at all, while 0 can
    // come only from a transport.
    return transport_ ? transport_->totalActiveSOCKSClients() : -1;
}

/*
 * Runs the application's scripting commands. The handler at the end turns each incoming command
 * into an object chosen by class name, and that object runs at once if the controller is available
 * or suspends the command and polls for it. The command's own performCommandWithController then
 * does the work, with shared helpers that collect, sort and look up connections. Failures are
 * recorded on the command as an error number and text, and an empty result is returned with them.
 */
#include "shell/QMSAppleScriptCommand.h"

#include <algorithm>
#include <cstdlib>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Text.h"

namespace {

// With a step of 0.05 s and a limit of 10 s, a command polls for the controller about 200 times at
// most before it gives up.
constexpr double kWaitStepSeconds = 0.05;
constexpr double kWaitLimitSeconds = 10.0;
constexpr double kExitDelaySeconds = 0.2;

int compareNames(std::string_view a, std::string_view b) { return foundation::text::localizedCaseInsensitiveCompare(a, b); }

// Decides whether names and tags match, while compareNames only decides the order of lists.
bool equalIgnoringCase(std::string_view a, std::string_view b) { return foundation::text::caseInsensitiveCompare(a, b) == 0; }

// Only these three types take part in tag groups. SSH, X11 and the managed types are left out even
// when they carry the tag, though they can still be addressed by name.
bool isGroupType(ConnectionType type) {
    return type == ConnectionTypeLocalForward || type == ConnectionTypeRemoteForward || type == ConnectionTypeSOCKSProxy;
}

std::string joined(const std::vector<std::string> &items, const std::string &separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

std::string statusWord(ConnectionStatus status) {
    // Only the low 16 bits select the word: 0x10004 is masked to 4 and gives "connected". The
    // remaining value must match a case exactly, so 6 (2 and 4 together) gives "unknown".
    switch (status & 0xFFFF) {
    case 1: return "disconnected";
    case 2: return "connecting";
    case 4: return "connected";
    case 8: return "error";
    case 16: return "authentication failed";
    case 32: return "unknown host key";
    case 64: return "host key changed";
    case 128: return "invalid";
    default: return "unknown";
    }
}

std::string groupNotFoundText(const std::string &tag) {
    return foundation::QMSFormat("No tagged connection group named \u2018%@\u2019 exists.", tag);
}

}  // namespace

// These words are part of the display name, which scripts receive from the list command and may
// pass back to connectionNamed. Changing one breaks scripts that use the old form.
std::string QMSAppleScriptConnectionType(ConnectionType type) {
    switch (type) {
    case ConnectionTypeLocalForward: return "Local Forward";
    case ConnectionTypeRemoteForward: return "Remote Forward";
    case ConnectionTypeSOCKSProxy: return "SOCKS Proxy";
    case ConnectionTypeSSH: return "SSH Connection";
    case ConnectionTypeX11: return "X11 Connection";
    case ConnectionTypeManaged: return "Managed Connection";
    case ConnectionTypeManagedLocalForward: return "Managed Local Forward";
    case ConnectionTypeManagedRemoteForward: return "Managed Remote Forward";
    case ConnectionTypeManagedSOCKSProxy: return "Managed SOCKS Proxy";
    default: return "Connection";
    }
}

std::string QMSAppleScriptDisplayName(const QMSConnection::Pointer &connection) {
    return foundation::QMSFormat("%@ (%@)", connection->name(), QMSAppleScriptConnectionType(connection->type()));
}

// Appends to into without clearing it. Containers are walked to any depth but not added
// themselves, a host node is skipped together with whatever is below it, and any other node is
// added without looking at its children.
void QMSCollectScriptableConnections(const QMSConnection::Pointer &node, std::vector<QMSConnection::Pointer> &into) {
    if (!node || node->type() == ConnectionTypeHost) return;
    if (node->type() == ConnectionTypeContainer) {
        for (const auto &child : node->children()) QMSCollectScriptableConnections(child, into);
        return;
    }
    into.push_back(node);
}

QMSAppleScriptCommand::QMSAppleScriptCommand(std::shared_ptr<sys::ScriptCommand> command,
                                             std::shared_ptr<QMSScriptingApplicationInterface> application)
    : command_(std::move(command)), application_(std::move(application)) {}

// With a controller present the command is answered directly. Otherwise it is suspended first, and
// the empty result returned here is not the answer: that follows through resumeExecution.
sys::ScriptResult QMSAppleScriptCommand::performDefaultImplementation() {
    if (auto controller = application_->scriptingController()) return performCommandWithController(*controller);
    command_->suspendExecution();
    waitForControllerSince(foundation::uptime());
    return {};
}

// Each round either resumes the suspended command once or schedules the next round. startTime is
// passed on unchanged, so the limit counts from the first wait and not from the latest round.
void QMSAppleScriptCommand::waitForControllerSince(double startTime) {
    // The block owns the command object, which nothing else may be holding once the handler has
    // returned. shared_from_this() needs an object already owned by a shared_ptr, as
    // QMSMakeScriptCommand creates it.
    foundation::DispatchQueue::main().asyncAfter(kWaitStepSeconds, [self = shared_from_this(), startTime] {
        // The controller is looked for before the time is checked, so one that appears just as the
        // limit is reached still runs the command.
        if (auto controller = self->application_->scriptingController()) {
            sys::ScriptResult result = self->performCommandWithController(*controller);
            self->command_->resumeExecution(std::move(result));
        } else if (foundation::uptime() - startTime >= kWaitLimitSeconds) {
            // The error has to be on the command before it is resumed, because resuming hands over
            // the outcome.
            self->failWithCode(ScriptCommandErrorNotReady, "Tallowgate did not finish starting in time.");
            self->command_->resumeExecution({});
        } else {
            self->waitForControllerSince(startTime);
        }
    });
}

// Gives the list, lookup and group commands one common order: by name, then by type word. For
// example, "web" as a Local Forward comes before "web" as an SSH Connection.
std::vector<QMSConnection::Pointer> QMSAppleScriptCommand::scriptableConnections(const QMSConnection::Pointer &root) {
    std::vector<QMSConnection::Pointer> connections;
    QMSCollectScriptableConnections(root, connections);
    // Name and type word are fetched once for each connection, so the comparisons during the sort
    // don't build them again.
    struct Keyed {
        QMSConnection::Pointer connection;
        std::string name, typeName;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(connections.size());
    for (auto &c : connections) keyed.push_back({c, c->name(), QMSAppleScriptConnectionType(c->type())});
    // Being stable, the sort leaves connections that tie on both name and type word in the order
    // of the tree.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed &a, const Keyed &b) {
        int order = compareNames(a.name, b.name);
        if (order != 0) return order < 0;
        return a.typeName < b.typeName;
    });
    connections.clear();
    for (auto &k : keyed) connections.push_back(std::move(k.connection));
    return connections;
}

// Returns the members in the sorted order, which is also the order in which the group commands
// start or stop them. The find keeps a connection that was collected twice from being listed
// twice. No error is set here for an empty group.
std::vector<QMSConnection::Pointer> QMSAppleScriptCommand::connectionsForTag(const std::string &tag,
                                                                           const QMSConnection::Pointer &root) {
    std::vector<QMSConnection::Pointer> members;
    for (const auto &connection : scriptableConnections(root)) {
        if (!isGroupType(connection->type())) continue;
        auto tags = connection->normalizedTags();
        if (std::any_of(tags.begin(), tags.end(), [&](const std::string &t) { return equalIgnoringCase(t, tag); }) &&
            std::find(members.begin(), members.end(), connection) == members.end())
            members.push_back(connection);
    }
    return members;
}

// Accepts the plain name or the display name, ignoring case. With "web" as both a Local Forward
// and an SSH Connection, "web" is ambiguous, while "web (ssh connection)" finds exactly one. Null
// means that the error is already set, so callers just return an empty result.
QMSConnection::Pointer QMSAppleScriptCommand::connectionNamed(const std::string &name, const QMSConnection::Pointer &root) {
    std::vector<QMSConnection::Pointer> candidates;
    for (const auto &connection : scriptableConnections(root))
        if (equalIgnoringCase(connection->name(), name) || equalIgnoringCase(QMSAppleScriptDisplayName(connection), name))
            candidates.push_back(connection);
    if (candidates.size() == 1) return candidates.front();
    if (candidates.empty()) {
        failWithCode(ScriptCommandErrorNotFound, foundation::QMSFormat("No connection named \u2018%@\u2019 exists.", name));
        return nullptr;
    }
    // The error lists display names because they include the type, so a script can use one of them
    // to pick between connections of the same name.
    std::vector<std::string> names;
    for (const auto &c : candidates) names.push_back(QMSAppleScriptDisplayName(c));
    failWithCode(ScriptCommandErrorAmbiguous,
                 foundation::QMSFormat("\u2018%@\u2019 is ambiguous. Use one of: %@.", name, joined(names, ", ")));
    return nullptr;
}

// A missing parameter, one that isn't text and one that is blank all end in the same error.
// Otherwise the trimmed text is returned, so " web " looks up "web".
std::optional<std::string> QMSAppleScriptCommand::requiredDirectParameter() {
    const foundation::Value &parameter = command_->directParameter();
    if (const std::string *text = parameter.asString()) {
        std::string trimmed = foundation::text::trim(*text, true);
        if (!trimmed.empty()) return trimmed;
    }
    failWithCode(ScriptCommandErrorMissingParameter, "This command requires a non-empty connection name or group tag.");
    return std::nullopt;
}

// An empty result always comes with an error already set, either for the parameter or for the
// unknown tag. A tag carried only by connections outside the group types counts as unknown too.
std::vector<QMSConnection::Pointer> QMSAppleScriptCommand::requiredGroupMembers(QMSScriptingControllerInterface &controller) {
    auto tag = requiredDirectParameter();
    if (!tag) return {};
    auto members = connectionsForTag(*tag, controller.scriptingRootConnection());
    if (members.empty()) failWithCode(ScriptCommandErrorNotFound, groupNotFoundText(*tag));
    return members;
}

// Only records the error on the command. It doesn't end the command, so the caller still has to
// return.
void QMSAppleScriptCommand::failWithCode(int number, const std::string &message) {
    command_->setScriptErrorNumber(number);
    command_->setScriptErrorString(message);
}

// The base does nothing and gives an empty result; the concrete commands override it.
sys::ScriptResult QMSAppleScriptCommand::performCommandWithController(QMSScriptingControllerInterface &) { return {}; }

sys::ScriptResult QMSListConnectionsScriptCommand::performCommandWithController(QMSScriptingControllerInterface &controller) {
    std::vector<std::string> names;
    for (const auto &c : scriptableConnections(controller.scriptingRootConnection())) names.push_back(QMSAppleScriptDisplayName(c));
    return names;
}

// Looks only at the types that requiredGroupMembers accepts, so that a listed tag is one the group
// commands can find members for.
sys::ScriptResult QMSListConnectionGroupsScriptCommand::performCommandWithController(QMSScriptingControllerInterface &controller) {
    std::vector<std::string> tags;
    for (const auto &connection : scriptableConnections(controller.scriptingRootConnection())) {
        if (!isGroupType(connection->type())) continue;
        // Tags that differ only in case count as one group, and the first spelling met is kept:
        // after "Work", a later "work" is dropped. Connections come sorted by name, so that order
        // decides the spelling.
        for (const auto &tag : connection->normalizedTags())
            if (std::none_of(tags.begin(), tags.end(), [&](const std::string &t) { return equalIgnoringCase(t, tag); }))
                tags.push_back(tag);
    }
    std::stable_sort(tags.begin(), tags.end(), [](const std::string &a, const std::string &b) {
        return compareNames(a, b) < 0;
    });
    return tags;
}

sys::ScriptResult QMSConnectConnectionScriptCommand::performCommandWithController(QMSScriptingControllerInterface &controller) {
    auto name = requiredDirectParameter();
    if (!name) return {};
    auto connection = connectionNamed(*name, controller.scriptingRootConnection());
    if (!connection) return {};
    std::string reason;
    // Success means only that the controller accepted the request, as the reply says. A script
    // learns from the status command whether the connection was actually made.
    if (!controller.startConnectionForScripting(connection, &reason)) {
        failWithCode(ScriptCommandErrorMissingParameter, reason.empty() ? "The connection could not be started." : reason);
        return {};
    }
    return foundation::QMSFormat("Connection request accepted: %@", QMSAppleScriptDisplayName(connection));
}

sys::ScriptResult QMSDisconnectConnectionScriptCommand::performCommandWithController(QMSScriptingControllerInterface &controller) {
    auto name = requiredDirectParameter();
    if (!name) return {};
    auto connection = connectionNamed(*name, controller.scriptingRootConnection());
    if (!connection) return {};
    // Called whatever the connection's status is, so the reply speaks of a request and not of a
    // finished disconnect.
    controller.stopConnectionForScripting(connection);
    return foundation::QMSFormat("Disconnect requested: %@", QMSAppleScriptDisplayName(connection));
}

sys::ScriptResult QMSGetConnectionStatusScriptCommand::performCommandWithController(QMSScriptingControllerInterface &controller) {
    auto name = requiredDirectParameter();
    if (!name) return {};
    auto connection = connectionNamed(*name, controller.scriptingRootConnection());
    if (!connection) return {};
    return statusWord(connection->status());
}

// Each member of a group gets one line saying what happened to it: a member that was already
// running (or not running, for a disconnect) is skipped with that reason, and a member that fails
// does not keep the later ones from being tried.
sys::ScriptResult QMSConnectGroupScriptCommand::performCommandWithController(QMSScriptingControllerInterface &controller) {
    auto members = requiredGroupMembers(controller);
    if (members.empty()) return {};
    std::vector<std::string> lines;
    for (const auto &member : members) {
        const std::string name = QMSAppleScriptDisplayName(member);
        // Read once, so that both tests below judge the same state.
        const ConnectionStatus status = member->status();
        std::string reason;
        // A member that is connected or connecting never reaches the controller. The others are
        // started, and a failure falls through to the skipped line with the controller's reason,
        // such as "Skipped: web (Local Forward) (already connected)" for the first case.
        if (status & ConnectionStatusConnected) reason = "already connected";
        else if (status & ConnectionStatusConnecting) reason = "already connecting";
        else if (controller.startConnectionForScripting(member, &reason)) {
            lines.push_back(foundation::QMSFormat("Started: %@", name));
            continue;
        } else if (reason.empty()) {
            reason = "unknown error";
        }
        lines.push_back(foundation::QMSFormat("Skipped: %@ (%@)", name, reason));
    }
    return lines;
}

sys::ScriptResult QMSDisconnectGroupScriptCommand::performCommandWithController(QMSScriptingControllerInterface &controller) {
    auto members = requiredGroupMembers(controller);
    if (members.empty()) return {};
    std::vector<std::string> lines;
    for (const auto &member : members) {
        // Has to be read before the stop, which may change the status; read afterwards, a stopped
        // member could be reported as not connected.
        const bool running = member->status() & (ConnectionStatusConnecting | ConnectionStatusConnected);
        // Also for a member that is not running: its pending reconnect is cancelled.
        controller.stopConnectionForScripting(member);
        const std::string name = QMSAppleScriptDisplayName(member);
        lines.push_back(running ? foundation::QMSFormat("Stopped: %@", name) : foundation::QMSFormat("Skipped: %@ (not connected)", name));
    }
    return lines;
}

sys::ScriptResult QMSShowApplicationScriptCommand::performCommandWithController(QMSScriptingControllerInterface &) {
    application_->showPrefsWindow();
    return std::string("Tallowgate is visible.");
}

sys::ScriptResult QMSHideApplicationScriptCommand::performCommandWithController(QMSScriptingControllerInterface &) {
    application_->hideApplication();
    return std::string("Tallowgate is hidden.");
}

sys::ScriptResult QMSExitApplicationScriptCommand::performCommandWithController(QMSScriptingControllerInterface &) {
    // The short delay lets the reply go back to the script before the application ends. The block
    // holds the application interface and not the command object, which may be gone by then.
    foundation::DispatchQueue::main().asyncAfter(kExitDelaySeconds, [application = application_] { application->terminateApplication(); });
    return std::string("Exit requested.");
}

// The preparation must not wait for the controller: it runs first, so it also takes effect while
// the application is still starting. The base then runs the command or waits as usual.
sys::ScriptResult QMSSilentStartApplicationScriptCommand::performDefaultImplementation() {
    application_->prepareForSilentStartup();
    return QMSAppleScriptCommand::performDefaultImplementation();
}

// Runs once the controller exists and hides the application, which also covers one that was
// already running with its window open.
sys::ScriptResult QMSSilentStartApplicationScriptCommand::performCommandWithController(QMSScriptingControllerInterface &) {
    application_->hideApplication();
    return std::string("Tallowgate is running without showing its window.");
}

std::shared_ptr<QMSAppleScriptCommand> QMSMakeScriptCommand(const std::shared_ptr<sys::ScriptCommand> &command,
                                                           const std::shared_ptr<QMSScriptingApplicationInterface> &application) {
    // The names must match exactly, including case. A new command class needs its own line here,
    // or the handler answers it as an unknown command.
    const std::string &name = command->className();
    if (name == "QMSListConnectionsScriptCommand") return std::make_shared<QMSListConnectionsScriptCommand>(command, application);
    if (name == "QMSListConnectionGroupsScriptCommand") return std::make_shared<QMSListConnectionGroupsScriptCommand>(command, application);
    if (name == "QMSConnectConnectionScriptCommand") return std::make_shared<QMSConnectConnectionScriptCommand>(command, application);
    if (name == "QMSDisconnectConnectionScriptCommand") return std::make_shared<QMSDisconnectConnectionScriptCommand>(command, application);
    if (name == "QMSGetConnectionStatusScriptCommand") return std::make_shared<QMSGetConnectionStatusScriptCommand>(command, application);
    if (name == "QMSConnectGroupScriptCommand") return std::make_shared<QMSConnectGroupScriptCommand>(command, application);
    if (name == "QMSDisconnectGroupScriptCommand") return std::make_shared<QMSDisconnectGroupScriptCommand>(command, application);
    if (name == "QMSShowApplicationScriptCommand") return std::make_shared<QMSShowApplicationScriptCommand>(command, application);
    if (name == "QMSHideApplicationScriptCommand") return std::make_shared<QMSHideApplicationScriptCommand>(command, application);
    if (name == "QMSExitApplicationScriptCommand") return std::make_shared<QMSExitApplicationScriptCommand>(command, application);
    if (name == "QMSSilentStartApplicationScriptCommand") return std::make_shared<QMSSilentStartApplicationScriptCommand>(command, application);
    return nullptr;
}

// The returned handler shares ownership of the application interface, so that stays valid as long
// as the handler exists. Each incoming command gets an object of its own, and no state is carried
// from one to the next.
sys::ScriptCommandHandler QMSScriptCommandHandler(std::shared_ptr<QMSScriptingApplicationInterface> application) {
    return [application = std::move(application)](const std::shared_ptr<sys::ScriptCommand> &command) -> sys::ScriptResult {
        auto object = QMSMakeScriptCommand(command, application);
        // No command object exists here to report through failWithCode, so the error is set on the
        // command directly.
        if (!object) {
            command->setScriptErrorNumber(sys::kScriptRequestErrorNumber);
            command->setScriptErrorString(sys::kScriptUnknownCommandMessage);
            return {};
        }
        // If the command was suspended, the object outlives this call through the pending block
        // that holds it.
        return object->performDefaultImplementation();
    };
}

#pragma once
// The application's scripting commands. The command endpoint hands each incoming command to
// QMSScriptCommandHandler, which makes the command object of its class and runs it on the main
// queue. A command that arrives before the launch set-up made the status-menu controller waits
// for it (50 ms steps, at most 10 s).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/QMSConnection.h"
#include "platform/system/ScriptCommand.h"

// Script error numbers.
enum ScriptCommandError : int {
    ScriptCommandErrorMissingParameter = 1700,
    ScriptCommandErrorNotFound = 1701,
    ScriptCommandErrorAmbiguous = 1702,
    ScriptCommandErrorNotReady = 1703,
};

// What the commands use of the status-menu controller.
class QMSScriptingControllerInterface {
public:
    virtual ~QMSScriptingControllerInterface() = default;
    // The root of the connection tree.
    virtual QMSConnection::Pointer scriptingRootConnection() const = 0;
    // True when the start request was accepted (also for a connection already running).
    virtual bool startConnectionForScripting(const QMSConnection::Pointer &connection, std::string *error) = 0;
    // Cancels a pending reconnect and stops the connection.
    virtual void stopConnectionForScripting(const QMSConnection::Pointer &connection) = 0;
};

// What the commands use of the application and its delegate. Main thread.
class QMSScriptingApplicationInterface {
public:
    virtual ~QMSScriptingApplicationInterface() = default;
    // The controller once the launch set-up made it; nullptr before.
    virtual std::shared_ptr<QMSScriptingControllerInterface> scriptingController() const = 0;
    virtual void showPrefsWindow() = 0;
    virtual void hideApplication() = 0;
    // The termination sequence without the quit confirmation.
    virtual void terminateApplication() = 0;
    virtual void prepareForSilentStartup() = 0;
};

// Type names used in display names (fixed English).
std::string QMSAppleScriptConnectionType(ConnectionType type);
// "<name> (<type name>)".
std::string QMSAppleScriptDisplayName(const QMSConnection::Pointer &connection);
// The connections reachable from root that scripts address: host presets are skipped with
// everything under them, containers are searched but not collected, every other node is
// collected without its children. Unsorted.
void QMSCollectScriptableConnections(const QMSConnection::Pointer &node, std::vector<QMSConnection::Pointer> &into);

class QMSAppleScriptCommand : public std::enable_shared_from_this<QMSAppleScriptCommand> {
public:
    QMSAppleScriptCommand(std::shared_ptr<sys::ScriptCommand> command, std::shared_ptr<QMSScriptingApplicationInterface> application);
    virtual ~QMSAppleScriptCommand() = default;

    // Runs the command now when the controller exists, else suspends it and waits.
    virtual sys::ScriptResult performDefaultImplementation();
    // One waiting step, 50 ms from now on the main queue.
    void waitForControllerSince(double startTime);
    // The scriptable connections sorted by name (localised, ignoring case), then by type name.
    static std::vector<QMSConnection::Pointer> scriptableConnections(const QMSConnection::Pointer &root);
    // The members of a tag group (forward types 1 to 3 only), in scriptable order.
    static std::vector<QMSConnection::Pointer> connectionsForTag(const std::string &tag, const QMSConnection::Pointer &root);
    // One connection by name or display name (ignoring case); nullptr after error 1701 or 1702.
    QMSConnection::Pointer connectionNamed(const std::string &name, const QMSConnection::Pointer &root);
    // The trimmed text parameter; nullopt after error 1700.
    std::optional<std::string> requiredDirectParameter();
    // The connections tagged with the direct parameter; an empty list after failing the command
    // (no parameter, or no connection carries that tag).
    std::vector<QMSConnection::Pointer> requiredGroupMembers(QMSScriptingControllerInterface &controller);
    void failWithCode(int number, const std::string &message);
    virtual sys::ScriptResult performCommandWithController(QMSScriptingControllerInterface &controller);

    const std::shared_ptr<sys::ScriptCommand> &command() const { return command_; }

protected:
    std::shared_ptr<sys::ScriptCommand> command_;
    std::shared_ptr<QMSScriptingApplicationInterface> application_;
};

#define QMS_SCRIPT_COMMAND(Name)                                                                   \
    class Name : public QMSAppleScriptCommand {                                                    \
    public:                                                                                        \
        using QMSAppleScriptCommand::QMSAppleScriptCommand;                                        \
        sys::ScriptResult performCommandWithController(QMSScriptingControllerInterface &controller) override; \
    };

QMS_SCRIPT_COMMAND(QMSListConnectionsScriptCommand)
QMS_SCRIPT_COMMAND(QMSListConnectionGroupsScriptCommand)
QMS_SCRIPT_COMMAND(QMSConnectConnectionScriptCommand)
QMS_SCRIPT_COMMAND(QMSDisconnectConnectionScriptCommand)
QMS_SCRIPT_COMMAND(QMSGetConnectionStatusScriptCommand)
QMS_SCRIPT_COMMAND(QMSConnectGroupScriptCommand)
QMS_SCRIPT_COMMAND(QMSDisconnectGroupScriptCommand)
QMS_SCRIPT_COMMAND(QMSShowApplicationScriptCommand)
QMS_SCRIPT_COMMAND(QMSHideApplicationScriptCommand)
QMS_SCRIPT_COMMAND(QMSExitApplicationScriptCommand)
#undef QMS_SCRIPT_COMMAND

class QMSSilentStartApplicationScriptCommand : public QMSAppleScriptCommand {
public:
    using QMSAppleScriptCommand::QMSAppleScriptCommand;
    // Prepares the silent start at once, even before the set-up, then runs as every command does.
    sys::ScriptResult performDefaultImplementation() override;
    sys::ScriptResult performCommandWithController(QMSScriptingControllerInterface &controller) override;
};

// The command object for the command's class (nullptr for a class this application lacks).
std::shared_ptr<QMSAppleScriptCommand> QMSMakeScriptCommand(const std::shared_ptr<sys::ScriptCommand> &command,
                                                           const std::shared_ptr<QMSScriptingApplicationInterface> &application);
// The endpoint's handler: runs each command through its class.
sys::ScriptCommandHandler QMSScriptCommandHandler(std::shared_ptr<QMSScriptingApplicationInterface> application);

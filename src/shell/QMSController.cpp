// Set-up, starting and stopping connections, and the reactions to their status updates.

#include "shell/QMSController.h"
#include "shell/QMSSystemProxyConfigurator.h"

#include "model/QMSConnectionLifecycle.h"
#include "model/QMSKeychain.h"
#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "model/QMSSSHConfig.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/PromptWindow.h"
#include "platform/foundation/DistributedNotificationCenter.h"
#include "platform/foundation/Format.h"
#include "shell/QMSAppDelegate.h"
#include "shell/QMSTXTRecordText.h"
#include "shell/QMSToast.h"
#include "tunnel/QMSFIDO2Signer.h"
#include "tunnel/QMSSSHAuthenticationRequest.h"
#include "tunnel/QMSSystemSSHJumpHosts.h"

using foundation::QMSFormat;

namespace {

// Keeps only the state part of a status word. Comparisons between states go through this, so flags
// outside the mask cannot make two equal states look different.
ConnectionStatus lowBits(ConnectionStatus status) { return status & ConnectionStatusStateMask; }

// Only these types get a password prompt of their own before a start or after a refused login. Any
// other type starts without one, or keeps the failure as an error.
bool isForwardingType(ConnectionType type) {
    switch (type) {
    case ConnectionTypeLocalForward:
    case ConnectionTypeRemoteForward:
    case ConnectionTypeSOCKSProxy:
    case ConnectionTypeManagedLocalForward:
    case ConnectionTypeManagedRemoteForward:
    case ConnectionTypeManagedSOCKSProxy:
        return true;
    default:
        return false;
    }
}

bool isConnectingOrConnected(const QMSConnection::Pointer &c) {
    ConnectionStatus s = lowBits(c->status());
    return s == ConnectionStatusConnecting || s == ConnectionStatusConnected;
}

// A missing key and an empty text give the same result, so callers need only test for empty.
std::string updateText(const StatusUpdate &update, const char *key) {
    const foundation::Value *value = update.find(key);
    return value ? value->stringValue() : std::string();
}

// An update without a status reads as 0, which updateForStatusChange hands to the sync handler,
// not to the connection handler.
ConnectionStatus updateStatus(const StatusUpdate &update) {
    const foundation::Value *value = update.find(StatusUpdateKey::status);
    return value ? value->integerValue() : 0;
}

bool startsWith(const std::string &text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// Ends a wait for a reconnect completely: the timer no longer fires, and the reconnecting flag is
// cleared too. The flag has to go with the timer, because toggleConnection reads it to decide
// whether a click cancels a wait or starts the connection.
void cancelReconnect(const QMSConnection::Pointer &c) {
    if (auto timer = c->reconnectTimer()) timer->invalidate();
    c->setReconnectTimer(nullptr);
    c->setReconnecting(false);
}

// A value that is not a string counts as no password, so the lookup treats it like an empty one
// and the user is asked.
std::string passwordText(const foundation::Value &value) { return value.isString() ? *value.asString() : std::string(); }

}  // namespace

// One serial queue for the whole process: the lookups run one after another and off the main
// thread, which stays free while stored passwords are read.
foundation::DispatchQueue QMSCredentialLookupQueue() {
    static foundation::DispatchQueue queue = foundation::DispatchQueue::serial("app.tallowgate.credential-lookup");
    return queue;
}

// ---- Set-up -------------------------------------------------------------------------------------

std::shared_ptr<QMSController> QMSController::initWithDelegate(const std::shared_ptr<QMSAppDelegate> &delegate) {
    std::shared_ptr<QMSController> controller(new QMSController());
    // Set-up is kept out of the constructor because it hands weak references to this object to its
    // observers, and those need an owning shared_ptr to exist first.
    controller->setUp(delegate);
    return controller;
}

// The order matters: the settings come first because the appearance and the client use them, the
// tree is loaded before its observers are added, and the icon controller gets its status item
// before its menu. The observers capture a weak reference, so the tokens kept here do not keep the
// controller alive.
void QMSController::setUp(const std::shared_ptr<QMSAppDelegate> &delegate) {
    appConfig_ = std::make_shared<QMSAppConfig>();
    auto weak = weakSelf();
    auto &centre = foundation::NotificationCenter::defaultCenter();
    auto *app = &appkit::Application::shared();
    observers_.push_back(centre.addObserver(appkit::kApplicationDidBecomeActiveNotification, app,
                                            [weak](const foundation::Notification &n) {
                                                if (auto self = weak.lock()) self->applicationDidBecomeActive(n);
                                            }));
    observers_.push_back(centre.addObserver(appkit::kApplicationWillTerminateNotification, app,
                                            [weak](const foundation::Notification &n) {
                                                if (auto self = weak.lock()) self->applicationWillTerminate(n);
                                            }));
    observers_.push_back(centre.addObserver(QMSSSHAuthenticationPromptNotification, nullptr,
                                            [weak](const foundation::Notification &n) {
                                                auto self = weak.lock();
                                                auto request = QMSSSHAuthenticationRequest::fromNotification(n);
                                                if (self && request) self->showSSHAuthenticationPrompt(request);
                                            }));
    observers_.push_back(centre.addObserver(QMSFIDO2TouchNotification, nullptr, [weak](const foundation::Notification &n) {
        auto self = weak.lock();
        if (!self || !n.object) return;
        // Only the signer posts this name, and it keeps itself alive while the post runs.
        auto *signer = const_cast<QMSFIDO2Signer *>(static_cast<const QMSFIDO2Signer *>(n.object));
        // Takes a share of the signer for the prompt, which may outlast the post. A signer that no
        // shared_ptr owns gives null here and no prompt is shown.
        if (auto shared = signer->weak_from_this().lock()) self->showFIDO2TouchPrompt(shared);
    }));

    QMSAppConfig::applyAppearancePreference(appConfig_->configForKey("appAppearance"));
    // A program that ended without putting the desktop's proxy back (killed, crashed) left it set
    // to a connection that no longer runs; another instance's that still runs stays.
    QMSSystemProxyConfigurator::restoreAfterEndedInstances();

    connections_ = QMSConnections::init();
    connections_->loadConnections();
    // Each call takes the one connection the tree names and handles a single queued update of it.
    statusObserverToken_ = connections_->addStatusHasUpdateObserver([weak] {
        auto self = weak.lock();
        if (!self) return;
        if (auto c = self->connections_->getHasStatusUpdateConnection()) self->updateForStatusChange(c);
    });
    configObserverToken_ = connections_->addConfigUpdatedObserver([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->buildMenu();
        // The check is needed because this observer is registered before the icon controller is
        // made further down.
        if (self->iconController_) self->iconController_->setMenuForConnections(*self->connections_);
    });

    appDelegate_ = delegate;
    buildMenu();

    iconController_ = std::make_shared<QMSMenuIconController>();
    if (delegate) iconController_->setStatusBarItem(delegate->statusItem());
    // Called by hand once, since the observers registered below report only later changes of the
    // theme.
    darkModeChanged();
    iconController_->setMenuForConnections(*connections_);

    observers_.push_back(foundation::DistributedNotificationCenter::defaultCenter().addObserver(
        "AppleInterfaceThemeChangedNotification", "", [weak](const foundation::DistributedNotification &) {
            if (auto self = weak.lock()) self->darkModeChanged();
        }));
    // On Linux the desktop's style reaches the application (Application::setSystemAppearance).
    observers_.push_back(foundation::NotificationCenter::defaultCenter().addObserver(
        appkit::kApplicationDidChangeSystemAppearanceNotification, nullptr, [weak](const foundation::Notification &) {
            if (auto self = weak.lock()) self->darkModeChanged();
        }));

    // The client is made even when managed connections are turned off. Nothing connects here:
    // start() is called later, in startServicesAndConnectionsConfiguredForLaunch, and only if the
    // setting is on then.
    connectionManager_ = QMSConnectionManager::initWithConnections(connections_);
    connectionManager_->setAppConfig(appConfig_);
    if (appConfig_->configForKey("enableManagedConnections").boolValue()) {
        QMS_LOG_DEBUG("Managed connections enabled!");
        connectionManager_->setReconnectOnDisconnect(true);
    }
    fileSleepWakeNotifications();
}

// Scripts and traffic panels go first, while the members are still intact. The tree is shared and
// may outlive the controller, so its two observers are taken off by their tokens; the null check
// covers a controller that was never set up.
QMSController::~QMSController() {
    cancelAllPostConnectScripts();
    releaseTrafficPanels();
    if (connections_) {
        connections_->removeStatusHasUpdateObserver(statusObserverToken_);
        connections_->removeConfigUpdatedObserver(configObserverToken_);
    }
}

void QMSController::applicationWillTerminate(const foundation::Notification &) { cancelAllPostConnectScripts(); }

void QMSController::applicationDidBecomeActive(const foundation::Notification &) {
    restoreAppWindowLevelsAfterExternalActivation();
}

std::shared_ptr<appkit::Menu> QMSController::statusMenu() const {
    auto delegate = appDelegate();
    return delegate ? delegate->menu() : nullptr;
}

// Gives the preferences window only when it is already loaded and on screen, otherwise null.
// Callers use null as a signal: showJumpHostConflictAlert then runs its alert application-modal
// instead of as a sheet, and the toast in statusTail is left out.
std::shared_ptr<appkit::Window> QMSController::visibleMainWindow() const {
    auto delegate = appDelegate();
    if (!delegate) return nullptr;
    auto prefs = delegate->prefsWindowController();
    if (!prefs || !prefs->isWindowLoaded()) return nullptr;
    auto window = prefs->window();
    return window && window->isVisible() ? window : nullptr;
}

// ---- Starting -----------------------------------------------------------------------------------

void QMSController::startServicesAndConnectionsConfiguredForLaunch() {
    // The flag is set before anything starts, so a second call does nothing, even one made while
    // the first is still going through the list.
    if (launchServicesStarted_) return;
    launchServicesStarted_ = true;
    if (appConfig_->configForKey("enableManagedConnections").boolValue() && connectionManager_) connectionManager_->start();
    auto launch = connections_->getStartOnLaunchConnections();
    QMS_LOG_INFO("Starting %lu connection(s) configured for launch", static_cast<unsigned long>(launch.size()));
    for (const auto &c : launch) startConnection(c);
}

// The caller passes which conflict it found. When automatic proxy configuration and another option
// both conflict, only the proxy text is shown, so the user may meet the second text at the next
// start.
void QMSController::showJumpHostConflictAlert(bool autoProxy) {
    auto alert = appkit::Alert::make();
    alert->setMessageText(QMSLocalizedString("Jump hosts cannot be combined with these SSH options"));
    alert->setInformativeText(
        autoProxy ? QMSLocalizedString("Turn off automatic system proxy configuration before using jump hosts.")
                  : QMSLocalizedString(
                        "Turn off custom SSH options, hostname scripts, and administrator mode before using jump hosts."));
    alert->addButtonWithTitle(QMSLocalizedString("OK"));
    if (auto window = visibleMainWindow())
        alert->beginSheetModal(window, nullptr);
    else
        alert->runModal();
}

// Entry point of each start made here: by click, script, launch, reconnect or answered prompt. It
// turns away conflicting options, collects who might still lack an SSH password, looks the stored
// passwords up off the main thread and goes on in continueStartAfterLookup. When nobody can lack
// one it goes straight to finishStartingConnection. Prompt answers come back here, so a start may
// pass through several times.
void QMSController::startConnection(const QMSConnection::Pointer &connection) {
    if (!connection) return;
    // The status does not change while a lookup runs, so the set of pending checks is what stops a
    // second click from starting the connection twice.
    if (isConnectingOrConnected(connection) || pendingCredentialChecks_.count(connection)) return;

    bool jumpHosts = connection->jumpHostsEnabled();
    std::vector<std::string> jumpUUIDs = jumpHosts ? connection->effectiveJumpHostUUIDs() : std::vector<std::string>{};
    // Jump hosts come either from the connection's own list or from the system's SSH
    // configuration. Both are held against the same options, but only the own list is checked for
    // missing passwords below.
    if ((jumpHosts && !jumpUUIDs.empty()) || QMSConnectionListsSystemSSHJumpHosts(*connection)) {
        // The setting counts only for a SOCKS proxy; left on in a connection of another type it is
        // no conflict.
        bool autoProxy = connection->type() == ConnectionTypeSOCKSProxy &&
                         connection->configForKey(ConnectionConfigKey::autoConfigProxy).boolValue();
        bool conflict = autoProxy || connection->configForKey(ConnectionConfigKey::addSSHOptions).boolValue() ||
                        connection->configForKey(ConnectionConfigKey::useScriptForHostname).boolValue() ||
                        connection->needsAdministratorRights();
        if (conflict) {
            showJumpHostConflictAlert(autoProxy);
            // A request to open the browser belongs to this start. Left in the set it would open
            // the browser after some later, unrelated start.
            pendingProxyBrowserConnections_.erase(connection);
            return;
        }
    }

    std::vector<QMSConnection::Pointer> jumpCandidates;
    if (jumpHosts) {
        auto root = connection->root();
        for (const auto &uuid : jumpUUIDs) {
            auto host = root ? root->findConnectionWithUUID(uuid) : nullptr;
            // A host needs a look only if it has no identity of its own and no password typed
            // earlier. A UUID that no longer leads to a host preset is passed over here.
            if (host && host->type() == ConnectionTypeHost &&
                !host->configForKey(ConnectionConfigKey::useCustomIdentity).boolValue() && !host->runtimeSSHPassword())
                jumpCandidates.push_back(host);
        }
    }
    // The profile is the host preset the connection is bound to, or the connection itself. A typed
    // password is stored there, so connections that resolve to the same preset find it too.
    QMSConnection::Pointer profile = connection->resolvedHostProfile();
    if (!profile) profile = connection;
    bool selfCandidate = isForwardingType(connection->type()) &&
                         !connection->effectiveSSHConfigForKey(ConnectionConfigKey::useCustomIdentity).boolValue() &&
                         !profile->runtimeSSHPassword();
    if (jumpCandidates.empty() && !selfCandidate) {
        finishStartingConnection(connection);
        return;
    }

    pendingCredentialChecks_.insert(connection);
    auto weak = weakSelf();
    // Everything the lookup needs is captured by value, and the controller only weakly, so it may
    // go away meanwhile. The decision is carried back to the main queue, where the pending set and
    // the prompts are used.
    QMSCredentialLookupQueue().async([weak, connection, profile, jumpCandidates, selfCandidate] {
        QMSConnection::Pointer jumpToPrompt;
        // Only the first jump host without a password is picked, because one pass asks one
        // question. With hosts A and B both lacking one, the first pass asks for A; the answer
        // restarts the connection, A is no longer a candidate, and the second pass asks for B.
        for (const auto &host : jumpCandidates)
            if (passwordText(host->configForKey(ConnectionConfigKey::sshPassword)).empty()) {
                jumpToPrompt = host;
                break;
            }
        // The connection's own password is asked for only when no jump host is waiting for one, so
        // the questions follow the route from the first hop to the server.
        bool promptSelf = !jumpToPrompt && selfCandidate &&
                          passwordText(connection->effectiveSSHConfigForKey(ConnectionConfigKey::sshPassword)).empty();
        foundation::DispatchQueue::main().async([weak, connection, profile, jumpToPrompt, promptSelf] {
            if (auto self = weak.lock()) self->continueStartAfterLookup(connection, profile, jumpToPrompt, promptSelf);
        });
    });
}

void QMSController::continueStartAfterLookup(const QMSConnection::Pointer &connection,
                                             const QMSConnection::Pointer &profile,
                                             const QMSConnection::Pointer &jumpHostToPrompt, bool promptSelf) {
    // Removing the entry also tests it: if it was taken out while the lookup ran, erase gives 0
    // and the start is dropped.
    if (!pendingCredentialChecks_.erase(connection)) return;
    // Checked again because the status may have changed between the first check and the end of the
    // lookup.
    if (isConnectingOrConnected(connection)) return;
    auto weak = weakSelf();
    if (jumpHostToPrompt) {
        promptForSSHPasswordForConnection(
            jumpHostToPrompt,
            [weak, connection, jumpHostToPrompt](const std::optional<std::string> &password) {
                auto self = weak.lock();
                if (!self) return;
                // No value means the prompt was cancelled, which differs from an empty text. The
                // connection is stopped and set to idle, and the browser request is dropped with
                // it.
                if (!password) {
                    self->pendingProxyBrowserConnections_.erase(connection);
                    QMSConnectionLifecycle::stopConnectionSynchronous(connection);
                    connection->setStatus(ConnectionStatusIdle);
                    return;
                }
                jumpHostToPrompt->setRuntimeSSHPassword(*password);
                QMS_LOG_INFO("%@ supplied a jump-host SSH password in memory", jumpHostToPrompt->logContext());
                // Goes back to the beginning instead of on to the end, so that the remaining jump
                // hosts and the connection itself get their turn.
                self->startConnection(connection);
            },
            false, connection);
    } else if (promptSelf) {
        promptForSSHPasswordForConnection(
            connection,
            [weak, connection, profile](const std::optional<std::string> &password) {
                auto self = weak.lock();
                if (!self) return;
                if (!password) {
                    self->pendingProxyBrowserConnections_.erase(connection);
                    return;
                }
                // Stored before the restart: the profile now has a password, so the next pass no
                // longer sees a candidate in it and does not ask again.
                profile->setRuntimeSSHPassword(*password);
                self->startConnection(connection);
            },
            false, connection);
    } else {
        finishStartingConnection(connection);
    }
}

// Last step before the lifecycle takes over. Without administrator rights the connection starts at
// once. With them, the saved administrator password is looked up first and the dialog is the
// fallback; after a failed authentication the lookup is skipped, so a saved password that was just
// refused is not offered again.
void QMSController::finishStartingConnection(const QMSConnection::Pointer &connection) {
    if (connection->needsAdministratorRights()) {
        if (!(connection->status() & ConnectionStatusAuthFailed)) {
            // A locked keyring is asked on the keychain's queue; the start goes on once it
            // answered, with the saved password or, without one, after asking for it.
            auto weak = weakSelf();
            QMSKeychain::whenAnswered(
                [] { return QMSKeychain::getPassword(QMSAdminPasswordDialogWindowController::kKeychainItemName, 0); },
                [weak, connection](std::optional<std::string> saved) {
                    auto self = weak.lock();
                    if (!self) return;
                    if (saved) {
                        connection->connectionProcess()->setPasswd(*saved);
                    } else if (!self->authenticateConnection(connection)) {
                        self->pendingProxyBrowserConnections_.erase(connection);
                        return;
                    }
                    QMSConnectionLifecycle::startConnection(connection);
                });
            // The start now belongs to the callback above; going on from here would start the
            // connection before the password is known.
            return;
        }
        if (!authenticateConnection(connection)) {
            pendingProxyBrowserConnections_.erase(connection);
            return;
        }
    }
    QMSConnectionLifecycle::startConnection(connection);
}

void QMSController::toggleConnection(appkit::Object *sender) { toggleConnection(connectionForItem(sender)); }

// The action behind a click: what it does depends on the current state, and states not listed are
// left alone.
void QMSController::toggleConnection(const QMSConnection::Pointer &connection) {
    if (!connection) return;
    switch (lowBits(connection->status())) {
    case ConnectionStatusIdle:
    case ConnectionStatusError:
    case ConnectionStatusAuthFailed:
        // An idle or failed connection that waits for its next attempt counts as switched on, so
        // the click ends the wait instead of starting it. The timer is stopped first, so it cannot
        // fire during the stop, and the queued idle update lets the windows and the menu follow.
        if (connection->isReconnecting()) {
            if (auto timer = connection->reconnectTimer()) timer->invalidate();
            QMSConnectionLifecycle::stopConnection(connection);
            connection->setReconnecting(false);
            connection->queueStatusUpdate(ConnectionStatusIdle, std::string());
        } else {
            startConnection(connection);
        }
        break;
    case ConnectionStatusConnecting:
    case ConnectionStatusConnected:
        pendingProxyBrowserConnections_.erase(connection);
        // Open questions go before the stop; an answer given afterwards would start the connection
        // the user has just ended.
        closePromptsOfConnection(connection);
        QMSConnectionLifecycle::stopConnection(connection);
        break;
    default:
        break;
    }
}

// Returns whether the request was accepted, not whether the connection is up: true also covers a
// connection already running and a start that still waits for a password. The error text is
// written only when the result is false, and error may be null.
bool QMSController::startConnectionForScripting(const QMSConnection::Pointer &connection, std::string *error) {
    if (!connection || connection->type() == ConnectionTypeHost || connection->type() == ConnectionTypeContainer) {
        if (error) *error = QMSLocalizedString("The selected item cannot be connected.");
        return false;
    }
    if (isConnectingOrConnected(connection)) return true;
    startConnection(connection);
    return true;
}

void QMSController::stopConnectionForScripting(const QMSConnection::Pointer &connection) {
    if (!connection) return;
    closePromptsOfConnection(connection);
    // Done whatever the state is, so a script's stop also ends a wait for a reconnect, for which
    // no process is running.
    cancelReconnect(connection);
    QMSConnectionLifecycle::stopConnection(connection);
}

// The variant for quitting: it works through the tree directly and puts the proxy settings back
// itself, where stopAllConnections leaves both to background work and later status updates.
void QMSController::fastStopAllConnections() {
    ++sleepTransitionRevision_;
    sleepReconnectSnapshot_.clear();
    sleepWakeRequested_ = false;
    pendingProxyBrowserConnections_.clear();
    connections_->fastStopActiveConnections();
    // The stops' idle statuses may never be handled before the program ends. A desktop that does
    // not answer holds the quit up a few seconds at most.
    QMSSystemProxyConfigurator::restoreUserSettings();
}

void QMSController::stopAllConnections() {
    ++sleepTransitionRevision_;
    sleepReconnectSnapshot_.clear();
    sleepWakeRequested_ = false;
    pendingProxyBrowserConnections_.clear();
    auto tree = connections_;
    // The tree belongs to the main thread; only the waiting for the runners leaves it.
    auto active = tree->findConnectionsWithStatus(ConnectionStatusConnecting | ConnectionStatusConnected);
    // Recorded on the main thread, before any of them is stopped. The same list is then captured
    // by value, so the background block never reads the tree.
    tree->setStoppedConnections(active);
    foundation::DispatchQueue::global(foundation::QoS::UserInitiated).async([active] {
        for (const auto &c : active) QMSConnectionLifecycle::stopConnectionSynchronous(c);
    });
}

// ---- Status reactions ---------------------------------------------------------------------------

void QMSController::updateForStatusChange(const QMSConnection::Pointer &connection) {
    // Takes at most one update from the connection's queue. State bits in it mean news about the
    // connection itself; without them it concerns the synchronisation of a managed configuration.
    // An empty queue is no error and ends the call.
    auto update = connection->dequeueStatusUpdate();
    if (!update) return;
    if (lowBits(updateStatus(*update)) != 0)
        handleConnectionStatusChange(connection, *update);
    else
        handleConnectionSyncStatusChange(connection, *update);
}

// Moves a connection from one state to the next: saves what the old state was, stores the new one,
// adjusts the system proxy, then picks one branch for the reaction. Most paths end in statusTail.
// A host key question and an SSH password prompt leave early, because the outcome is known only
// after the user answers.
void QMSController::handleConnectionStatusChange(const QMSConnection::Pointer &c, const StatusUpdate &u) {
    // Read before anything else: handleConnected and the reconnect scheduling change this flag,
    // and statusTail needs to know how it stood when the update arrived.
    const bool wasReconnecting = c->isReconnecting();
    const ConnectionStatus old = c->status();
    const ConnectionStatus oldLow = lowBits(old);
    const ConnectionStatus next = updateStatus(u);
    const ConnectionStatus newLow = lowBits(next);

    // A script started after connecting must not outlive the connection. Received information is
    // left out, since it comes while the connection stays up.
    if (next != ConnectionStatusInfoReceived && oldLow == ConnectionStatusConnected && newLow != ConnectionStatusConnected)
        cancelPostConnectScriptForConnection(c);
    std::optional<std::string> previousMessage;
    // Has to be read before setStatusWithUpdate replaces it; statusTail compares it with the new
    // message to avoid logging the same failure twice.
    if (old & ConnectionStatusError) previousMessage = c->statusForKey(ConnectionStatusKey::message).stringValue();

    // Information is not a state. It is compared as a whole value and handled before the status is
    // stored, so the connection keeps the status it has.
    if (next == ConnectionStatusInfoReceived) {
        handleInformation(c, u);
        statusTail(c, old, wasReconnecting, newLow, false, previousMessage);
        return;
    }
    if (newLow != oldLow) {
        std::string from = QMSConnection::logNameForStatus(oldLow), to = QMSConnection::logNameForStatus(newLow);
        if (newLow == ConnectionStatusError || newLow == ConnectionStatusAuthFailed)
            QMS_LOG_WARN("%@ state changed: %@ -> %@", c->logContext(), from, to);
        else
            QMS_LOG_INFO("%@ state changed: %@ -> %@", c->logContext(), from, to);
    }
    c->setStatusWithUpdate(u);
    // The system proxy is touched only on the step into or out of the connected state. A repeated
    // Connected update, such as one with new details, changes nothing there.
    if (newLow == ConnectionStatusConnected && oldLow != ConnectionStatusConnected)
        QMSSystemProxyConfigurator::connectionDidConnect(*c);
    else if (oldLow == ConnectionStatusConnected && newLow != ConnectionStatusConnected)
        QMSSystemProxyConfigurator::connectionDidDisconnect(*c);

    bool reconnect = false;
    // Tested before the error branch, so a question about a host key never schedules a reconnect,
    // even if the update carries the error bit as well. When both key flags are set, the key
    // counts as unknown, not as changed.
    if (next & (ConnectionStatusUnknownHostKey | ConnectionStatusHostKeyChanged)) {
        confirmHostKeyForUpdate(c, u, !(next & ConnectionStatusUnknownHostKey), old, wasReconnecting);
        // Only a failure that interrupts a running or starting connection leads to a reconnect. An
        // error that follows an error falls through, so one failure does not schedule two
        // attempts.
        return;
    } else if ((next & ConnectionStatusError) && (old & (ConnectionStatusConnecting | ConnectionStatusConnected))) {
        QMSConnectionLifecycle::stopBonjourService(*c);
        reconnect = true;
    } else if (next & ConnectionStatusAuthFailed) {
        // True means a password prompt has taken over and has already refreshed the menu and the
        // windows. On false the tail runs with the error status that the call has set.
        if (handleAuthenticationFailure(c, u)) return;
    } else if ((next & ConnectionStatusConnected) && !(old & ConnectionStatusConnected)) {
        handleConnected(c, wasReconnecting);
    } else if (newLow == oldLow || newLow == ConnectionStatusIdle || newLow == ConnectionStatusConnecting) {
        // A repeated state (every start reports Connecting again), a stop or a start needs nothing
        // beyond the common tail.
        QMS_LOG_DEBUG("%@ state transition: %@ -> %@", c->logContext(), QMSConnection::logNameForStatus(oldLow),
                      QMSConnection::logNameForStatus(newLow));
    } else {
        QMS_LOG_WARN("%@ unhandled state transition: %@ -> %@", c->logContext(), QMSConnection::logNameForStatus(oldLow),
                     QMSConnection::logNameForStatus(newLow));
    }
    statusTail(c, old, wasReconnecting, newLow, reconnect, previousMessage);
}

// Common end of a status change: logs, drops stale browser requests, schedules a reconnect,
// refreshes the menu and the windows, then tells the user. It works from the status the connection
// has now, which can differ from the update: a refused login arrives as AuthFailed but stands as
// an error by this point.
void QMSController::statusTail(const QMSConnection::Pointer &c, ConnectionStatus old, bool wasReconnecting,
                               ConnectionStatus newLow, bool reconnect,
                               const std::optional<std::string> &previousMessage) {
    const ConnectionStatus now = c->status();
    if (now & ConnectionStatusError) {
        std::string message = c->statusForKey(ConnectionStatusKey::message).stringValue();
        std::string shown = message.empty() ? QMSLocalizedString("An unknown error occurred.") : message;
        // Stays silent only when the previous status was an error with this very message. Two
        // timeouts in a row with equal texts give one log line; a new text gives a second one.
        if (!((old & ConnectionStatusError) && previousMessage && *previousMessage == message))
            QMS_LOG_ERROR("%@ connection failed: %@", c->logContext(), shown);
    }
    // The run is over without a connection, so the browser must not open later. Connecting is not
    // in the list: the request has to survive until handleConnected uses it.
    if (now & (ConnectionStatusIdle | ConnectionStatusError | ConnectionStatusAuthFailed | ConnectionStatusInvalid))
        pendingProxyBrowserConnections_.erase(c);
    if (reconnect) scheduleReconnectAsNeeded(c);
    updateMenuForStatus(c);
    connections_->setStatusUpdated(true);

    const ConnectionStatus nowLow = lowBits(now), oldLow = lowBits(old);
    // Both compare old and new state, so a repeated status shows no toast, and neither does a stop
    // during connecting, which never was connected.
    const bool success = nowLow == ConnectionStatusConnected && oldLow != ConnectionStatusConnected;
    const bool disconnected = nowLow == ConnectionStatusIdle && oldLow == ConnectionStatusConnected;
    if (success || disconnected) {
        std::string text = QMSFormat("%@: %@", c->name(),
                                     QMSLocalizedString(success ? QMS_LOCALIZABLE("Connection successful") : QMS_LOCALIZABLE("Secure Connection Disconnected")));
        ToastKind kind = success ? 3 : 0;
        auto weak = weakSelf();
        // Shown in a later turn of the main queue. The window is looked up only then, so one
        // closed in the meantime gets no toast.
        foundation::DispatchQueue::main().async([weak, text, kind] {
            auto self = weak.lock();
            if (!self) return;
            if (auto window = self->visibleMainWindow()) QMSToastShow(window, kind, text);
        });
    }
    // Failed retries are not announced. When a working connection drops, the flag was still false
    // as the update arrived and the user is told; if the retry fails too, it was true and this
    // returns. Success is announced in both cases.
    if (wasReconnecting && (newLow == ConnectionStatusError || newLow == ConnectionStatusAuthFailed)) return;
    // Gets the old status so that the notification can be worded from the change.
    if (notificationsEnabled()) sendStatusChangeNotification(c, old);
}

// Puts the question about a server's key to the user and returns without waiting for the answer,
// which arrives in hostKeyAnswered. The old status and the reconnecting flag travel along, so a
// refusal can finish the status change that began before the question.
void QMSController::confirmHostKeyForUpdate(const QMSConnection::Pointer &c, const StatusUpdate &u, bool replace,
                                           ConnectionStatus old, bool wasReconnecting) {
    c->setStatus(ConnectionStatusIdle);
    // The run has ended: while the prompt waits, the menu and the windows show the status that
    // the scripting commands report, not the connecting they showed before.
    updateMenuForStatus(c);
    connections_->setStatusUpdated(true);
    std::string key = updateText(u, StatusUpdateKey::args);
    QMSConnection::Pointer target = c->resolvedHostProfile();
    if (!target) target = c;
    bool jumpHost = false;
    if (startsWith(key, "jump|")) {
        // "jump|<UUID>|<fingerprint>"; with fewer parts the text is taken as it is.
        auto first = key.find('|');
        auto second = key.find('|', first + 1);
        if (second != std::string::npos) {
            // For "jump|U1|abc" the bars are at 4 and 7: the UUID is the 2 characters from 5,
            // "U1", and the fingerprint is the rest from 8, "abc". Anything after a third bar is
            // cut off.
            std::string uuid = key.substr(first + 1, second - first - 1);
            auto third = key.find('|', second + 1);
            std::string fingerprint = key.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1);
            auto root = c->root();
            auto host = root && !uuid.empty() ? root->findConnectionWithUUID(uuid) : nullptr;
            target = host ? host : c;
            // The host preset the connection is bound to is reported the same way, but it is
            // the connection's own server, not a hop before it.
            jumpHost = host != nullptr && host != c->resolvedHostProfile();
            key = fingerprint;
        }
    }
    // One prompt per connection: a newer question replaces one still open.
    closeHostKeyPrompt(c);
    auto weak = weakSelf();
    auto dialog = confirmHostKey(target, key, replace, jumpHost, [weak, c, target, key, replace, old, wasReconnecting](bool confirmed) {
        if (auto self = weak.lock()) self->hostKeyAnswered(c, target, key, replace, confirmed, old, wasReconnecting);
    });
    // Unless the responder answered it already.
    if (dialog && dialog->window()->isVisible()) hostKeyPrompts_[c] = dialog;
}

void QMSController::hostKeyAnswered(const QMSConnection::Pointer &c, const QMSConnection::Pointer &target, const std::string &key,
                                    bool replace, bool confirmed, ConnectionStatus old, bool wasReconnecting) {
    // Taken out first, because the start below may bring up another question for the same
    // connection, for instance about the next hop, and that one needs the place.
    hostKeyPrompts_.erase(c);
    if (confirmed) {
        // For a changed key the target's known-hosts file is removed before the new fingerprint is
        // stored. The target can be a jump host's preset, in which case the key is kept there and
        // not with the connection.
        if (replace) QMSRemoveKnownHostFile(*target);
        target->setConfigForKey(ConnectionConfigKey::hostKeyFingerPrint, key);
        QMSConnectionLifecycle::continueCurrentStartWithNextStart(c);
        startConnectionAfterRunnerEnded(c);
        return;
    }
    c->setStatus(ConnectionStatusError);
    c->setStatusForKey(ConnectionStatusKey::message,
                       replace ? QMSLocalizedString("The host key of the server changed and the new key was not confirmed.")
                               : QMSLocalizedString("The authenticity of the host key fingerprint was not confirmed."));
    // Refusing is final: the reconnect argument is false, since another attempt would only raise
    // the same question. Passing no previous message makes sure the failure is logged.
    statusTail(c, old, wasReconnecting, ConnectionStatusError, false, std::nullopt);
}

bool QMSController::closeHostKeyPrompt(const QMSConnection::Pointer &connection) {
    auto it = hostKeyPrompts_.find(connection);
    if (it == hostKeyPrompts_.end()) return false;
    // The local copy keeps the dialog alive after its entry is gone, so it can still be dismissed.
    auto dialog = it->second;
    // Erased before the window is dismissed, so whatever the dismissal sets off finds the map
    // without this entry. The argument may be a reference to the map's own key, as
    // closeConnectionPrompts passes it, and must not be read after this line.
    hostKeyPrompts_.erase(it);
    appkit::dismissPromptWindow(dialog->window().get());
    return true;
}

void QMSController::closePromptsOfConnection(const QMSConnection::Pointer &connection) {
    closeHostKeyPrompt(connection);
    if (auto it = sshPasswordPrompts_.find(connection); it != sshPasswordPrompts_.end()) {
        auto alert = it->second;
        // The same rule as for the host key prompt: the entry goes first, the alert lives on in
        // the local copy, and the connection argument is not used again.
        sshPasswordPrompts_.erase(it);
        appkit::dismissPromptWindow(alert->window().get());
    }
}

// Each pass removes the entry it was given, so both loops start again from begin() instead of
// stepping an iterator that the removal has made invalid.
void QMSController::closeConnectionPrompts() {
    while (!hostKeyPrompts_.empty()) closeHostKeyPrompt(hostKeyPrompts_.begin()->first);
    while (!sshPasswordPrompts_.empty()) closePromptsOfConnection(sshPasswordPrompts_.begin()->first);
}

// Turns a refused login into an error with a message and, where a password could help, asks for a
// new one. Returns true when the prompt has taken charge of what follows, false when the caller
// should finish the status change as a plain failure.
bool QMSController::handleAuthenticationFailure(const QMSConnection::Pointer &c, const StatusUpdate &u) {
    c->setStatus(ConnectionStatusError);
    std::string data = updateText(u, StatusUpdateKey::data);
    c->setStatusForKey(ConnectionStatusKey::message,
                       data.empty() ? QMSLocalizedString("Authentication with the SSH server failed. Please check the "
                                                         "password, SSH server configuration, or identity used.")
                                    : data);
    std::string args = updateText(u, StatusUpdateKey::args);
    // The arguments name the host that refused. With the prefix, as in "auth|U1", the UUID is what
    // follows the first 5 characters and no password is asked for; a bare "U1" allows the prompt.
    const bool fatal = startsWith(args, "auth|");
    std::string uuid = fatal ? args.substr(5) : args;
    QMSConnection::Pointer target = c->resolvedHostProfile();
    if (!target) target = c;
    // Without a UUID, or with one the tree does not know, the target stays the host preset or the
    // connection itself.
    if (!uuid.empty())
        if (auto root = c->root())
            if (auto found = root->findConnectionWithUUID(uuid)) target = found;
    if (fatal || !isForwardingType(c->type())) return false;
    // For the connection itself the effective setting counts, which may come from elsewhere than
    // its own entry; another target is asked for its own setting. With an identity in use, a new
    // password is no remedy, so no prompt follows.
    bool customIdentity = target == c ? c->effectiveSSHConfigForKey(ConnectionConfigKey::useCustomIdentity).boolValue()
                                      : target->configForKey(ConnectionConfigKey::useCustomIdentity).boolValue();
    if (customIdentity) return false;

    // A password was offered (typed before, or stored) and the server said no: the prompt says so.
    const bool refused = target->runtimeSSHPassword().has_value() ||
                         !target->configForKey(ConnectionConfigKey::sshPassword).stringValue().empty();
    // Forgets the refused password. Were it kept, startConnection would take the target as
    // supplied and send the same one again.
    target->setRuntimeSSHPassword(std::nullopt);
    // The row, the menu and scripts show the failure while the prompt waits (the prompt is modal).
    updateMenuForStatus(c);
    connections_->setStatusUpdated(true);
    auto weak = weakSelf();
    promptForSSHPasswordForConnection(
        target,
        [weak, c, target](const std::optional<std::string> &password) {
            auto self = weak.lock();
            if (!self) return;
            // Cancelling also ends a pending reconnect, so the question does not come back by
            // itself. The message is cleared with the status, and the queued idle update carries
            // the change to the windows. An empty answer starts nothing and leaves the error in
            // place.
            if (!password) {
                cancelReconnect(c);
                QMSConnectionLifecycle::stopConnectionSynchronous(c);
                c->setStatus(ConnectionStatusIdle);
                c->setStatusForKey(ConnectionStatusKey::message, foundation::Value());
                c->queueStatusUpdate(ConnectionStatusIdle, std::string());
            } else if (!password->empty()) {
                target->setRuntimeSSHPassword(*password);
                QMS_LOG_INFO("%@ received an SSH password in memory; it was not saved to Keychain", target->logContext());
                QMSConnectionLifecycle::continueCurrentStartWithNextStart(c);
                self->startConnectionAfterRunnerEnded(c);
            }
        },
        refused, c);
    return true;
}

void QMSController::startConnectionAfterRunnerEnded(const QMSConnection::Pointer &c, int checksLeft) {
    // The external runner reports a host key or a failed password from its output before its
    // process has ended; a start now would be refused and leave the connection connecting.
    auto runner = c->connectionProcess();
    // No runner at all counts as ended.
    if (!runner || !runner->isRunning()) {
        startConnection(c);
        return;
    }
    // The wait is bounded: each check that finds the process running uses up one and comes 0.1
    // seconds after the last. Starting with 3 there are three waits, about 0.3 seconds, before the
    // process is stopped by force and the connection started anyway.
    if (checksLeft <= 0) {
        runner->hardStopConnection();
        startConnection(c);
        return;
    }
    auto weak = weakSelf();
    foundation::DispatchQueue::main().asyncAfter(0.1, [weak, c, checksLeft] {
        if (auto self = weak.lock()) self->startConnectionAfterRunnerEnded(c, checksLeft - 1);
    });
}

// Runs once on the step into the connected state. The reconnecting flag is cleared here, which is
// why the caller passes the value it had before. The local service is published first, then come
// the user's action, the browser and the script.
void QMSController::handleConnected(const QMSConnection::Pointer &c, bool wasReconnecting) {
    cancelReconnect(c);
    auto type = c->type();
    // Remembers the socket at the target end of the forward: the remote side for a local forward,
    // the local side for a remote one.
    if (type == ConnectionTypeLocalForward &&
        c->configForKey(ConnectionConfigKey::remoteTargetEndpointType).stringValue() == "unix")
        QMSConnection::rememberSocketPath(c->configForKey(ConnectionConfigKey::remoteTargetSocketPath), type);
    else if (type == ConnectionTypeRemoteForward &&
             c->configForKey(ConnectionConfigKey::localTargetEndpointType).stringValue() == "unix")
        QMSConnection::rememberSocketPath(c->configForKey(ConnectionConfigKey::localTargetSocketPath), type);
    QMS_LOG_INFO("%@ connected; publishing configured local service if enabled", c->logContext());
    QMSConnectionLifecycle::publishBonjourService(c);

    const bool browserPending = pendingProxyBrowserConnections_.count(c) > 0;
    // After a reconnect the chosen action is repeated only if the user asked for that; a first
    // connection always gets past this test.
    if (!wasReconnecting || c->configForKey(ConnectionConfigKey::postConnectOpenOnReconnect).boolValue()) {
        // The browser block below opens the proxy browser itself, so the action is left out here
        // when it would do the same a second time.
        bool browserAction = type == ConnectionTypeSOCKSProxy && browserPending &&
                             c->configForKey(ConnectionConfigKey::postConnectAction).integerValue() == 3;
        if ((type == ConnectionTypeLocalForward || type == ConnectionTypeRemoteForward ||
             type == ConnectionTypeSOCKSProxy) && !browserAction)
            openPostConnectActionForConnection(c);
    }
    if (browserPending) {
        // Removed before the browser is opened, so one request opens it once. Unlike the action
        // above, this does not depend on whether it was a reconnect.
        pendingProxyBrowserConnections_.erase(c);
        openProxyBrowserForSOCKSConnectionURL(c, std::nullopt);
    }
    runPostConnectScriptForConnection(c, wasReconnecting);
}

// Handles data that begins with "home-sharing" and ignores any other. The service details received
// from the far end replace the TXT data of the locally published service.
void QMSController::handleInformation(const QMSConnection::Pointer &c, const StatusUpdate &u) {
    if (!startsWith(updateText(u, StatusUpdateKey::data), "home-sharing")) return;
    auto fields = dictionaryFromTXTRecord(QMSTXTRecordTextFromArguments(updateText(u, StatusUpdateKey::args)));
    std::map<std::string, foundation::Data> txt;
    for (const auto &[key, value] : fields) txt[key] = foundation::Data(value.begin(), value.end());
    // Stays without a value when the record has no such field, which is not the same as an empty
    // one.
    std::optional<std::string> subType;
    if (auto it = fields.find("hG"); it != fields.end()) subType = it->second;
    QMSConnectionLifecycle::resetBonjourTXTData(c, txt, subType);
}

std::map<std::string, std::string> QMSController::dictionaryFromTXTRecord(const std::string &text) {
    return QMSDictionaryFromTXTRecordText(text);
}

// Handles updates without state bits. The first matching flag decides, so an update with several
// gets one reaction. Whatever the branch, the menu and the windows are refreshed at the end.
void QMSController::handleConnectionSyncStatusChange(const QMSConnection::Pointer &c, const StatusUpdate &u) {
    const ConnectionStatus next = updateStatus(u);
    QMS_LOG_INFO("%@ sync event: %@", c->logContext(), QMSConnection::logNameForStatus(next));
    // A network change matters only to a running process. Without one the update falls through,
    // and if no other flag is set the connection ends up as SyncOK instead of being started.
    auto runnerRunning = [&] {
        auto runner = c->connectionProcess();
        return runner && runner->isRunning();
    };
    if (next & ConnectionStatusUpdatingConfig) {
        c->setStatusWithUpdate(u);
    } else if (next & ConnectionStatusSyncFailure) {
        c->setStatusWithUpdate(u);
        if (notificationsEnabled())
            sendManagedConnectionNotificationWithBody(QMSFormat(
                QMSLocalizedString(
                    "The configuration for \"%@\" could not be synchronized. Check the connection and try again."),
                c->name()));
    } else if ((next & ConnectionStatusNetworkConfigChanged) && runnerRunning()) {
        restartAfterNetworkChange(c);
    } else if (next & ConnectionStatusConfigInvalidated) {
        // Asked before the status becomes Invalid; afterwards the connection would no longer look
        // active and its process would not be stopped.
        if (isConnectingOrConnected(c)) QMSConnectionLifecycle::stopConnection(c);
        // A connection in error may wait for a reconnect: an invalid one must never start again.
        if (auto timer = c->reconnectTimer()) timer->invalidate();
        c->setStatus(ConnectionStatusInvalid);
        buildMenu();
        if (notificationsEnabled())
            sendManagedConnectionNotificationWithBody(
                QMSFormat(QMSLocalizedString("The managed configuration for \"%@\" is no longer valid. Review the "
                                             "connection or contact its administrator."),
                          c->name()));
    } else if (next & ConnectionStatusConfigRevalidated) {
        // Only makes the connection startable again; it is not started, even if it was running
        // when the configuration became invalid.
        c->setStatus(ConnectionStatusIdle);
        buildMenu();
        if (notificationsEnabled())
            sendManagedConnectionNotificationWithBody(
                QMSFormat(QMSLocalizedString("The managed configuration for \"%@\" is valid again."), c->name()));
    } else {
        c->setStatus(ConnectionStatusSyncOK);
    }
    updateMenuForStatus(c);
    connections_->setStatusUpdated(true);
}

void QMSController::restartAfterNetworkChange(const QMSConnection::Pointer &c) {
    auto weak = weakSelf();
    // The synchronous stop waits for the process, so it runs in the background. The start returns
    // to the main queue and goes through startConnection, with all its checks for missing
    // passwords.
    foundation::DispatchQueue::global(foundation::QoS::UserInitiated).async([weak, c] {
        QMSConnectionLifecycle::stopConnectionSynchronous(c);
        foundation::DispatchQueue::main().async([weak, c] {
            if (auto self = weak.lock()) self->startConnection(c);
        });
    });
}

// ---- Reconnects ---------------------------------------------------------------------------------

void QMSController::scheduleReconnectAsNeeded(const QMSConnection::Pointer &c) {
    // Without the setting a failed connection simply stays in error, and the reconnecting flag is
    // not set.
    if (!c->configForKey(ConnectionConfigKey::autoReconnect).boolValue()) return;
    const int interval = c->reconnectIntervalSeconds();
    auto weak = weakSelf();
    // The connection holds the timer and the timer holds this callback. A strong reference here
    // would close the circle and keep the connection alive after it left the tree.
    std::weak_ptr<QMSConnection> weakConnection = c;
    // Default mode only: a reconnect never fires while the status menu is being tracked.
    auto timer = foundation::Timer::scheduled(
        interval, false,
        [weak, weakConnection](foundation::Timer &) {
            auto self = weak.lock();
            auto connection = weakConnection.lock();
            if (self && connection) self->reconnectTimerExpired(connection);
        },
        {foundation::RunLoopMode::Default});
    // A reconnect still pending (a start while it waited failed again) is replaced, never left
    // to fire beside the new one.
    if (auto pending = c->reconnectTimer(); pending && pending != timer) pending->invalidate();
    // Stays set through the coming attempt, so a failure of it is recognised as a retry;
    // handleConnected clears it on success.
    c->setReconnecting(true);
    c->setReconnectTimer(timer);
    QMS_LOG_INFO("%@ reconnect scheduled in %d seconds", c->logContext(), interval);
}

void QMSController::reconnectTimerExpired(const QMSConnection::Pointer &c) {
    QMS_LOG_INFO("%@ reconnect timer expired; starting connection", c->logContext());
    auto runner = c->connectionProcess();
    if (runner && runner->isRunning()) {
        QMS_LOG_ERROR("%@ reconnect blocked because its process is still running; forcing process to stop",
                      c->logContext());
        // An old process may still hold what the new one needs, so it is stopped by force and a
        // full interval passes before the next attempt. If it is gone by then, that attempt starts
        // normally.
        runner->hardStopConnection();
        scheduleReconnectAsNeeded(c);
        return;
    }
    startConnection(c);
}

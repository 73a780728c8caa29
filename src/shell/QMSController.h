#pragma once
// The status-menu controller: one per process, made by the application delegate. It owns the
// connection tree, the application settings, the management-server client and the status-icon
// controller; it is the one path that starts and stops single connections, reacts to every
// status update of every connection (host-key and password prompts, reconnects, toasts, user
// notifications), keeps the connection section of the status menu in step, and asks the user
// for secrets (passwords, keyboard-interactive answers, security-key touches, the
// administrator password) and host-key decisions.
//
// Main thread only. Two hops leave it: the saved-password look-up on the credential queue and
// stopAllConnections' synchronous stops on a global queue; both come back to the main queue.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/QMSAppConfig.h"
#include "model/QMSConnection.h"
#include "model/QMSConnections.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/AttributedString.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/URL.h"
#include "platform/system/UserNotificationCenter.h"
#include "platform/system/Workspace.h"
#include "shell/QMSConfirmationDialogs.h"
#include "shell/QMSConnectionManager.h"
#include "shell/QMSMenuIconController.h"

class QMSAppDelegate;
class QMSFIDO2Signer;
class QMSSSHAuthenticationRequest;
class QMSPostConnectScriptRun;
class QMSPinButton;
class QMSTrafficMonitorView;

// User-defaults keys of an application update about to be installed.
inline constexpr const char *QMSPendingUpdateBuildVersion = "QMSPendingUpdateBuildVersion";
inline constexpr const char *QMSPendingUpdateDisplayVersion = "QMSPendingUpdateDisplayVersion";

// A connection to start again after wake, and the start generation it must still have.
struct SleepReconnectEntry {
    QMSConnection::Pointer connection;
    std::uint64_t generation = 0;
};

class QMSController : public appkit::Responder, public appkit::MenuDelegate, public appkit::WindowDelegate {
public:
    using PasswordCompletion = std::function<void(const std::optional<std::string> &)>;

    // Sets up the controller for delegate: settings, tree, status menu, icon, observers.
    static std::shared_ptr<QMSController> initWithDelegate(const std::shared_ptr<QMSAppDelegate> &delegate);
    ~QMSController() override;

    // ---- Fields ---------------------------------------------------------------------------------

    bool launchServicesStarted() const { return launchServicesStarted_; }
    void setLaunchServicesStarted(bool started) { launchServicesStarted_ = started; }
    bool sleepWakeRequested() const { return sleepWakeRequested_; }
    void setSleepWakeRequested(bool requested) { sleepWakeRequested_ = requested; }
    bool trafficPreviewMenuVisible() const { return trafficPreviewMenuVisible_; }
    void setTrafficPreviewMenuVisible(bool visible) { trafficPreviewMenuVisible_ = visible; }
    bool previewInteractive() const { return previewInteractive_; }
    void setPreviewInteractive(bool interactive) { previewInteractive_ = interactive; }
    const std::shared_ptr<QMSConnections> &connections() const { return connections_; }
    const std::shared_ptr<QMSConnectionManager> &connectionManager() const { return connectionManager_; }
    void setConnectionManager(std::shared_ptr<QMSConnectionManager> manager) { connectionManager_ = std::move(manager); }
    const std::shared_ptr<QMSAppConfig> &appConfig() const { return appConfig_; }
    // The delegate owns this controller (through its controller adapter), so only a weak reference
    // is kept here; empty once the delegate is gone.
    std::shared_ptr<QMSAppDelegate> appDelegate() const { return appDelegate_.lock(); }
    // The delegate's status menu; nullptr without a delegate or menu.
    std::shared_ptr<appkit::Menu> statusMenu() const;
    const std::shared_ptr<QMSMenuIconController> &iconController() const { return iconController_; }
    const std::vector<SleepReconnectEntry> &sleepReconnectSnapshot() const { return sleepReconnectSnapshot_; }
    void setSleepReconnectSnapshot(std::vector<SleepReconnectEntry> snapshot) { sleepReconnectSnapshot_ = std::move(snapshot); }
    std::uint64_t sleepTransitionRevision() const { return sleepTransitionRevision_; }
    void setSleepTransitionRevision(std::uint64_t revision) { sleepTransitionRevision_ = revision; }
    // Connections whose start waits for the saved-password look-up.
    const std::set<QMSConnection::Pointer> &pendingCredentialChecks() const { return pendingCredentialChecks_; }
    // SOCKS connections for which the proxy browser opens once they are connected.
    std::set<QMSConnection::Pointer> &pendingProxyBrowserConnections() { return pendingProxyBrowserConnections_; }
    const std::shared_ptr<foundation::Timer> &trafficPreviewPollTimer() const { return trafficPreviewPollTimer_; }
    // The dialog controllers made last.
    const std::shared_ptr<QMSConfirmationDialogWindowController> &confirmationDialog() const { return confirmationDialog_; }
    const std::shared_ptr<QMSAdminPasswordDialogWindowController> &passwordDialog() const { return passwordDialog_; }

    // ---- Starting and stopping ------------------------------------------------------------------

    // Once per process: starts the management client when enabled and every start-on-launch connection.
    void startServicesAndConnectionsConfiguredForLaunch();
    // The start request of every internal path (checks, password look-up and prompts, then finish).
    void startConnection(const QMSConnection::Pointer &connection);
    // Last step of a start: the administrator password when needed, then the model's start.
    void finishStartingConnection(const QMSConnection::Pointer &connection);
    // Action of the connection items: the sender's represented object is the connection.
    void toggleConnection(appkit::Object *sender);
    void toggleConnection(const QMSConnection::Pointer &connection);
    // Starts connection for a script, the proxy browser or the proxy service; false (and error set)
    // when it is no connection. True only means the request was accepted.
    bool startConnectionForScripting(const QMSConnection::Pointer &connection, std::string *error = nullptr);
    // Cancels a pending reconnect and stops connection (nothing for nullptr).
    void stopConnectionForScripting(const QMSConnection::Pointer &connection);
    // At quit: ends any sleep transition and stops every connection without waiting.
    void fastStopAllConnections();
    // Ends any sleep transition and stops every connection synchronously off the main thread.
    void stopAllConnections();
    void applicationWillTerminate(const foundation::Notification &notification);
    void applicationDidBecomeActive(const foundation::Notification &notification);

    // ---- Sleep and wake -------------------------------------------------------------------------

    // With "relaunchOnWake" on: opens a new sleep transition and stops every connecting or
    // connected connection, remembering those to start again after wake.
    void receiveSleepNote(const foundation::Notification &notification);
    // With "relaunchOnWake" on: restarts the remembered connections within 5 s of uptime.
    void receiveWakeNote(const foundation::Notification &notification);
    // Restarts the remembered connections whose runner has ended; retries the others every
    // 0.2 s until deadline (uptime). Does nothing once revision's transition has ended.
    void resumeSleepConnectionsForRevision(std::uint64_t revision, double deadline);

    // ---- Status reactions -----------------------------------------------------------------------

    // Applies connection's oldest queued update and reacts to it.
    void updateForStatusChange(const QMSConnection::Pointer &connection);
    void handleConnectionStatusChange(const QMSConnection::Pointer &connection, const StatusUpdate &update);
    void handleConnectionSyncStatusChange(const QMSConnection::Pointer &connection, const StatusUpdate &update);
    // Schedules a reconnect when the connection's "autoReconnect" is on.
    void scheduleReconnectAsNeeded(const QMSConnection::Pointer &connection);
    void reconnectTimerExpired(const QMSConnection::Pointer &connection);
    // Key=value pairs, each followed by one blank, "[space]" standing for a blank; an earlier
    // pair wins over a later one with the same key.
    static std::map<std::string, std::string> dictionaryFromTXTRecord(const std::string &text);

    // ---- Status menu ----------------------------------------------------------------------------

    void buildMenu();
    void updateMenuForStatus(const QMSConnection::Pointer &connection);
    // The first top-level item of the status menu representing connection, or nullptr.
    std::shared_ptr<appkit::MenuItem> getMenuForConnection(const QMSConnection::Pointer &connection) const;
    std::string menuName(const QMSConnection::Pointer &connection, ConnectionStatus status) const;
    appkit::AttributedString menuTitleForConnection(const QMSConnection::Pointer &connection) const;
    std::shared_ptr<appkit::MenuItem> newMenuForConnection(const QMSConnection::Pointer &connection);
    std::shared_ptr<appkit::MenuItem> menuForContainer(const QMSConnection::Pointer &container) const;
    bool includeConnectionInMenu(const QMSConnection::Pointer &connection) const;
    void refreshLocalizedContent();
    void darkModeChanged();
    // The connection an item stands for (its represented object), or nullptr.
    static QMSConnection::Pointer connectionForItem(const appkit::Object *item);

    // ---- Prompts --------------------------------------------------------------------------------

    void showSSHAuthenticationPrompt(const std::shared_ptr<QMSSSHAuthenticationRequest> &request);
    // Asks for the SSH password of connection (or host preset) in a prompt window of its own (no
    // modal run); completion gets the text on Connect and nullopt on Cancel (at once when the
    // modal responder answers). lastRefused: the server refused the password of the attempt
    // before, and the prompt says so. owner: the connection being started (default: connection),
    // which the prompt names and which has one prompt at a time: a newer one replaces it, and its
    // disconnect closes it unanswered.
    void promptForSSHPasswordForConnection(const QMSConnection::Pointer &connection, const PasswordCompletion &completion,
                                           bool lastRefused = false, const QMSConnection::Pointer &owner = nullptr);
    // The SSH password prompts open now, by the connection they were asked for.
    const std::map<QMSConnection::Pointer, std::shared_ptr<appkit::Alert>> &sshPasswordPrompts() const { return sshPasswordPrompts_; }
    // Closes the open prompts about connection (host key, SSH password) unanswered.
    void closePromptsOfConnection(const QMSConnection::Pointer &connection);
    void showFIDO2TouchPrompt(const std::shared_ptr<QMSFIDO2Signer> &signer);
    // Asks whether host's key (fingerprint key; replace: the host's key changed) is to be trusted,
    // in a prompt window of its own that stands beside any other prompt (no modal run):
    // completion(true) only for Continue, on the main thread (at once when the modal responder
    // answers). The question names the host, as a jump host of the route when jumpHost. Answers
    // the dialog.
    std::shared_ptr<QMSConfirmationDialogWindowController> confirmHostKey(const QMSConnection::Pointer &host, const std::string &key,
                                                                          bool replace, bool jumpHost,
                                                                          std::function<void(bool confirmed)> completion);
    // The host-key prompts open now, one per connection, by the connection they were asked for.
    const std::map<QMSConnection::Pointer, std::shared_ptr<QMSConfirmationDialogWindowController>> &hostKeyPrompts() const {
        return hostKeyPrompts_;
    }
    // Closes connection's open host-key prompt unanswered (its question went away); false when none.
    bool closeHostKeyPrompt(const QMSConnection::Pointer &connection);
    // Closes every open prompt about a connection unanswered (a quit).
    void closeConnectionPrompts();
    // True when the user gave the administrator password (handed to the runner).
    bool authenticateConnection(const QMSConnection::Pointer &connection);
    // The origin that centres an alert of size on the prompt's anchor, kept inside the visible frame.
    appkit::Point alertOrigin(const appkit::Size &size, const appkit::Window *alertWindow) const;
    // The alert shown for signer, or nullptr.
    std::shared_ptr<appkit::Alert> fido2AlertForSigner(const QMSFIDO2Signer *signer) const;

    // ---- User notifications ---------------------------------------------------------------------

    void sendStatusChangeNotification(const QMSConnection::Pointer &connection, ConnectionStatus oldStatus);
    void sendManagedConnectionNotificationWithBody(const std::string &body);
    void sendApplicationNotificationWithTitle(const std::string &title, const std::string &body);
    void recordPendingApplicationUpdateWithBuildVersion(const std::string &buildVersion, const std::string &displayVersion);
    void notifyIfPendingApplicationUpdateCompleted();
    // The centre notifications go to (the process's centre unless replaced).
    void setUserNotificationCenter(std::shared_ptr<sys::UserNotificationCenter> centre) { notificationCenter_ = std::move(centre); }
    // The running build's version (the bundle's "CFBundleVersion" unless replaced).
    void setBundleVersionProvider(std::function<std::string()> provider) { bundleVersion_ = std::move(provider); }

    // ---- Post-connect actions --------------------------------------------------------------------
    // The openers move themselves to the main thread when called elsewhere. A failure is logged
    // and told to the user; a connection's status never changes by them.

    // Web page (kind 1) or VNC viewer (kind 2) of a local forward.
    void openPostConnectActionForLocalForward(const QMSConnection::Pointer &connection);
    // Custom URL (kind 1) of a remote forward.
    void openPostConnectURLForRemoteForward(const QMSConnection::Pointer &connection);
    // Custom URL (kind 1) or proxy browser (kind 3) of a SOCKS proxy.
    void openPostConnectURLForSOCKSProxy(const QMSConnection::Pointer &connection);
    // Opens url in the connection's configured browser, else with the default handler; the
    // messages are logged when either fails. A configured browser that is gone opens nothing.
    void openPostConnectURL(const foundation::URL &url, const QMSConnection::Pointer &connection,
                            const std::string &defaultMessage, const std::string &selectedBrowserMessage);
    // Opens url with the default handler of its scheme (windows lowered first).
    void openURLWithDefaultHandler(const foundation::URL &url, const QMSConnection::Pointer &connection, const std::string &message);
    // Tells the user that url (shown without its user name and password) could not be opened for
    // connection and why: an error toast on the main window while it shows, else a notification.
    // Any thread.
    void reportPostConnectOpenFailure(const QMSConnection::Pointer &connection, const foundation::URL &url, const std::string &reason);
    // End of every open: logs a failure (message, then the error's description), activates a
    // started application, restores the window levels when nothing else will. Any thread.
    void finishOpeningExternalApplication(const std::optional<sys::Workspace::RunningApplication> &application,
                                          const std::optional<foundation::Error> &error, const std::string &logContext,
                                          const std::string &message);
    // Sets every window above the normal level to the normal level, remembering its level; does
    // nothing while a lowering is in force.
    void lowerAppWindowsForExternalActivation();
    // Gives every lowered window that still exists its level back (on the main thread).
    void restoreAppWindowLevelsAfterExternalActivation();
    // The windows lowered now, with the levels they had.
    const std::vector<std::pair<std::weak_ptr<appkit::Window>, int>> &externalActivationWindowLevels() const {
        return externalActivationWindowLevels_;
    }
    // The scripts running now, by connection UUID.
    const std::map<std::string, std::shared_ptr<QMSPostConnectScriptRun>> &postConnectScriptRuns() const {
        return postConnectScriptRuns_;
    }

    // ---- Proxy browser --------------------------------------------------------------------------
    // A browser window of its own profile whose only proxy is a SOCKS connection's local endpoint.

    // The request of the connections pane: opens now when connected, else once connected
    // (starting the connection when it is not on its way). Only SOCKS proxies that are neither
    // invalid nor updating their managed configuration.
    void openProxyBrowserForSOCKSConnection(const QMSConnection::Pointer &connection);
    // Starts the browser now, on url or "about:blank".
    void openProxyBrowserForSOCKSConnectionURL(const QMSConnection::Pointer &connection,
                                               const std::optional<foundation::URL> &url);
    // Logs message (already localized) and shows it as an error toast.
    void reportProxyBrowserError(const std::string &message, const QMSConnection::Pointer &connection);
    // The desktop IDs tried for the proxy browser, in order.
    static const std::vector<std::string> &proxyBrowserBundleIdentifiers();

    // ---- Menu traffic preview and pinned traffic panels -----------------------------------------

    // Delegate callbacks of the status menu (every other menu is ignored).
    void menuWillOpen(appkit::Menu &menu) override;
    void menuDidClose(appkit::Menu &menu) override;
    void willHighlightItem(appkit::Menu &menu, appkit::MenuItem *item) override;
    // The 0.06 s poll while the status menu is open.
    void pollHighlightedConnectionMenuItem();
    // End of the 0.8 s hover delay.
    void showTrafficPreviewForPendingItem();
    void dismissTrafficPreview();
    // Hands the screen over from the menu to the preview.
    void makePreviewInteractive();
    void pinButtonClicked(appkit::Object *sender);
    // Shows or moves the pinned panel of connection near frame (screen coordinates).
    void pinTrafficForConnection(const QMSConnection::Pointer &connection, const appkit::Rect &frame);
    appkit::Point pinnedTrafficOriginNearFrame(const appkit::Rect &frame, const appkit::Size &windowSize) const;
    // Forgets a pinned panel that closes.
    void windowWillClose(appkit::Window &window) override;
    // The key a pinned panel of connection is stored under.
    static std::string pinnedTrafficKeyForConnection(const QMSConnection::Pointer &connection);

    const std::shared_ptr<foundation::Timer> &trafficPreviewTimer() const { return trafficPreviewTimer_; }
    std::shared_ptr<appkit::MenuItem> pendingTrafficPreviewItem() const { return pendingTrafficPreviewItem_; }
    const std::shared_ptr<appkit::Panel> &trafficPreviewPanel() const { return trafficPreviewPanel_; }
    const std::shared_ptr<QMSTrafficMonitorView> &trafficPreviewView() const { return trafficPreviewView_; }
    const std::shared_ptr<QMSPinButton> &previewPinButton() const { return previewPinButton_; }
    const QMSConnection::Pointer &previewConnection() const { return previewConnection_; }
    appkit::Rect trafficPreviewMenuFrame() const { return trafficPreviewMenuFrame_; }
    bool hasTrafficPreviewMouseMonitor() const { return trafficPreviewMouseMonitor_.has_value(); }
    const std::map<std::string, std::shared_ptr<appkit::Panel>> &pinnedTrafficPanels() const { return pinnedTrafficPanels_; }
    const std::map<std::string, bool> &pinnedTrafficExpanded() const { return pinnedTrafficExpanded_; }

private:
    QMSController() = default;
    void setUp(const std::shared_ptr<QMSAppDelegate> &delegate);
    std::weak_ptr<QMSController> weakSelf() { return std::static_pointer_cast<QMSController>(shared_from_this()); }

    // Start helpers.
    void continueStartAfterLookup(const QMSConnection::Pointer &connection, const QMSConnection::Pointer &profile,
                                  const QMSConnection::Pointer &jumpHostToPrompt, bool promptSelf);
    void showJumpHostConflictAlert(bool autoProxy);
    std::shared_ptr<appkit::Window> visibleMainWindow() const;
    // Reaction helpers.
    // Shows the host-key prompt an update asks for; its answer restarts the connection or leaves
    // it in error (old, wasReconnecting: as the update found it).
    void confirmHostKeyForUpdate(const QMSConnection::Pointer &connection, const StatusUpdate &update, bool replace,
                                 ConnectionStatus old, bool wasReconnecting);
    void hostKeyAnswered(const QMSConnection::Pointer &connection, const QMSConnection::Pointer &target, const std::string &key,
                         bool replace, bool confirmed, ConnectionStatus old, bool wasReconnecting);
    bool handleAuthenticationFailure(const QMSConnection::Pointer &connection, const StatusUpdate &update);
    void handleConnected(const QMSConnection::Pointer &connection, bool wasReconnecting);
    void handleInformation(const QMSConnection::Pointer &connection, const StatusUpdate &update);
    void statusTail(const QMSConnection::Pointer &connection, ConnectionStatus oldStatus, bool wasReconnecting,
                    ConnectionStatus newLow, bool reconnect, const std::optional<std::string> &previousMessage);
    void restartAfterNetworkChange(const QMSConnection::Pointer &connection);
    // Starts connection once its runner has ended (checked every 0.1 s; forced after checksLeft checks).
    void startConnectionAfterRunnerEnded(const QMSConnection::Pointer &connection, int checksLeft = 50);
    // Post-connect script runs.
    void cancelPostConnectScriptForConnection(const QMSConnection::Pointer &connection);
    // The open action of a connection that just connected, by its type (local forward, remote
    // forward, SOCKS proxy).
    void openPostConnectActionForConnection(const QMSConnection::Pointer &connection);
    void runPostConnectScriptForConnection(const QMSConnection::Pointer &connection, bool reconnecting);
    // Cancels every running post-connect script and forgets them (termination, teardown).
    void cancelAllPostConnectScripts();
    // Observes the workspace's will-sleep and did-wake notifications.
    void fileSleepWakeNotifications();
    // Prompt helpers.
    std::shared_ptr<appkit::Window> promptAnchorWindow(const appkit::Window *alertWindow) const;
    void placeAlert(appkit::Alert &alert) const;
    // Drops the preview and every pinned panel, stopping their monitors (the controller ends).
    void releaseTrafficPanels();
    // The open status menu's screen rectangle by the four methods in turn, or the zero rectangle.
    appkit::Rect locateStatusMenuRect(appkit::Point mouse) const;
    // Notifications.
    bool notificationsEnabled() const;
    void deliverNotification(const std::string &title, const std::string &body);

    bool launchServicesStarted_ = false;
    bool sleepWakeRequested_ = false;
    bool trafficPreviewMenuVisible_ = false;
    bool previewInteractive_ = false;
    std::shared_ptr<QMSConnections> connections_;
    std::shared_ptr<QMSConnectionManager> connectionManager_;
    std::shared_ptr<QMSAppConfig> appConfig_;
    std::weak_ptr<QMSAppDelegate> appDelegate_;
    std::shared_ptr<QMSMenuIconController> iconController_;
    std::vector<SleepReconnectEntry> sleepReconnectSnapshot_;
    std::uint64_t sleepTransitionRevision_ = 0;
    std::set<QMSConnection::Pointer> pendingCredentialChecks_;
    std::set<QMSConnection::Pointer> pendingProxyBrowserConnections_;
    std::map<std::string, std::shared_ptr<QMSPostConnectScriptRun>> postConnectScriptRuns_;
    std::vector<std::pair<std::weak_ptr<appkit::Window>, int>> externalActivationWindowLevels_;
    std::map<const QMSFIDO2Signer *, std::pair<std::weak_ptr<QMSFIDO2Signer>, std::shared_ptr<appkit::Alert>>> activeFIDO2Alerts_;
    std::shared_ptr<foundation::Timer> trafficPreviewPollTimer_;
    std::shared_ptr<foundation::Timer> trafficPreviewTimer_;
    std::shared_ptr<appkit::MenuItem> pendingTrafficPreviewItem_;
    std::shared_ptr<appkit::Panel> trafficPreviewPanel_;
    std::shared_ptr<QMSTrafficMonitorView> trafficPreviewView_;
    std::optional<int> trafficPreviewMouseMonitor_;
    appkit::Rect trafficPreviewMenuFrame_;
    QMSConnection::Pointer previewConnection_;
    std::shared_ptr<QMSPinButton> previewPinButton_;
    std::map<std::string, std::shared_ptr<appkit::Panel>> pinnedTrafficPanels_;
    std::map<std::string, bool> pinnedTrafficExpanded_;
    std::shared_ptr<QMSConfirmationDialogWindowController> confirmationDialog_;
    std::map<QMSConnection::Pointer, std::shared_ptr<QMSConfirmationDialogWindowController>> hostKeyPrompts_;
    std::map<QMSConnection::Pointer, std::shared_ptr<appkit::Alert>> sshPasswordPrompts_;
    std::shared_ptr<QMSAdminPasswordDialogWindowController> passwordDialog_;

    std::shared_ptr<sys::UserNotificationCenter> notificationCenter_;
    std::function<std::string()> bundleVersion_;
    std::vector<foundation::ObserverToken> observers_;
    std::size_t statusObserverToken_ = 0, configObserverToken_ = 0;
};

// The serial queue "app.tallowgate.credential-lookup" on which saved SSH passwords are read.
foundation::DispatchQueue QMSCredentialLookupQueue();

// The screen rectangle of the menu drawn in window (its first view, breadth first, whose class
// name contains "MenuView"), or the zero rectangle.
appkit::Rect QMSMenuVisibleScreenRect(const appkit::Window *window);

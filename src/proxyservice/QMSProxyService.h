#pragma once
// QMSProxyService: the application's owner of the transparent proxy. One instance per process
// (sharedService), confined to the main thread. It holds the state every part of the proxy
// service shares, runs a one-second tick on the main queue, watches the network path, wake, the
// tunnel status and configuration changes, publishes the status line, reconciles the system's
// proxy managers with what it wants, activates the system extension and sets up the DNS proxy.
//

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Value.h"
#include "platform/netext/Managers.h"
#include "platform/netext/SystemExtension.h"
#include "platform/system/PathMonitor.h"
#include "proxyconfig/QMSProxyOwnerMonitor.h"

namespace sys {
class LogindSessionMonitor;
}

// The transparent proxy's and DNS proxy's provider bundle identifier.
inline constexpr const char *QMSProxyExtensionBundleIdentifier = "net.quillmoor.tallowgate.transparent-proxy";
// Posted on the main queue with the service as object whenever the published state changes.
inline constexpr const char *QMSProxyServiceDidChangeNotification = "QMSProxyServiceDidChangeNotification";
// Posted on the main thread with the service as object after every connection monitor update.
inline constexpr const char *QMSProxyFlowMonitorDidChangeNotification = "QMSProxyFlowMonitorDidChangeNotification";
// The service's error domain (codes 1 to 8).
inline constexpr const char *QMSProxyServiceErrorDomain = "QMSProxyService";
// Standard user-defaults key written at shutdown, read by restore.
inline constexpr const char *QMSProxyRestoreRunningAfterQuitKey = "QMSProxyRestoreRunningAfterQuit";

// Status texts (localization keys whose English text is the key).
inline constexpr const char *QMSProxyStatusStopped = "Transparent Proxy is stopped.";
inline constexpr const char *QMSProxyStatusStarting = "Transparent Proxy is starting.";
inline constexpr const char *QMSProxyStatusRunning = "Transparent Proxy is running.";
inline constexpr const char *QMSProxyStatusReinstalling = "Reinstalling the system extension...";
inline constexpr const char *QMSProxyStatusInitializing = "Initializing the system extension...";
inline constexpr const char *QMSProxyStatusInitialized = "System extension initialized. Transparent Proxy is stopped.";
inline constexpr const char *QMSProxyStatusReinstalled = "System extension reinstalled. Transparent Proxy is stopped.";
inline constexpr const char *QMSProxyStatusApproveRemoval = "Waiting for the removal of the system extension to be approved.";
inline constexpr const char *QMSProxyStatusApproveActivation = "Waiting for the system extension to be approved.";

// ProxyExtensionState.
enum QMSProxyExtensionState : long {
    QMSProxyExtensionStateUnknown = 0,
    QMSProxyExtensionStateNotInstalled = 1,
    QMSProxyExtensionStateInstalledDisabled = 2,
    QMSProxyExtensionStateEnabled = 3,
};

// An error of the service's domain with its localized message (code 7 carries no user info).
foundation::Error QMSProxyServiceError(long code, const std::string &englishMessage = {});

// An interception error (the broker's reason code and detail, platform/netext/NetworkTypes.h) in
// the user's language; any other error's own description.
std::string QMSProxyInterceptionText(const foundation::Error &error);

class QMSProxyService : public netext::SystemExtensionRequestDelegate, public std::enable_shared_from_this<QMSProxyService> {
public:
    using ErrorCompletion = std::function<void(std::optional<foundation::Error>)>;
    using ExtensionStateCompletion = std::function<void(long state, std::optional<foundation::Error>)>;
    using ManagerRef = std::shared_ptr<netext::TransparentProxyManager>;

    // The process's service, created (and started) on first call.
    static std::shared_ptr<QMSProxyService> sharedService();
    // Replaces the shared instance (tests); nullptr lets the next sharedService() create one.
    static void setSharedServiceForTesting(std::shared_ptr<QMSProxyService> service);
    // A new, started service.
    static std::shared_ptr<QMSProxyService> make();

    // Construct through make(), or construct and call init() once (subclasses in tests).
    QMSProxyService();
    ~QMSProxyService() override;
    QMSProxyService(const QMSProxyService &) = delete;
    QMSProxyService &operator=(const QMSProxyService &) = delete;
    // Starts the tick, the observers, the path monitor and schedules one reconcile pass.
    void init();

    // ---- Published state (main thread)
    // The localized text of statusLocalizationKey when set, else the plain status text.
    std::string statusText() const;
    // Whether the extension said IPv6 traffic escapes its interception; the status text says so.
    bool isIPv6NotIntercepted() const { return ipv6NotIntercepted_; }
    void setIPv6NotIntercepted(bool notIntercepted);
    // Whether the extension said it ran out of file descriptors lately; the status text says so.
    bool isOutOfDescriptors() const { return outOfDescriptors_; }
    void setOutOfDescriptors(bool outOfDescriptors);
    const std::optional<std::string> &statusLocalizationKey() const { return statusLocalizationKey_; }
    bool isRunning() const { return running_; }
    bool isReinitializing() const { return reinitializing_; }
    long extensionState() const { return extensionState_; }
    bool isCheckingExtensionState() const { return checkingExtensionState_; }
    bool extensionVersionMismatch() const { return extensionVersionMismatch_; }
    const std::optional<std::string> &installedExtensionVersion() const { return installedExtensionVersion_; }
    const std::optional<std::string> &installedExtensionBuild() const { return installedExtensionBuild_; }
    const std::optional<std::string> &bundledExtensionVersion() const { return bundledExtensionVersion_; }
    const std::optional<std::string> &bundledExtensionBuild() const { return bundledExtensionBuild_; }
    const foundation::Array &monitoredFlows() const { return monitoredFlows_; }
    ManagerRef manager() const { return manager_; }
    // Whether a reconcile pass runs, and when the last one began (system uptime; 0 before the first).
    bool isNetworkHealthCheckInProgress() const { return networkHealthCheckInProgress_; }
    double lastNetworkHealthCheck() const { return lastNetworkHealthCheck_; }

    // Why the proxy cannot intercept or last ended on its own, in the user's language: the last
    // unexpected end (until the proxy runs again), else why the machine's traffic would not be
    // intercepted (the helper not installed, not granted, no pkexec); empty when all is well.
    std::string proxyNotice() const;
    // Counts the unexpected ends seen (each is toasted once by the pane).
    unsigned long unexpectedStopCount() const { return unexpectedStopCount_; }
    // Asks the broker again whether the extension would intercept (off the main thread; the
    // answer to the newest question is published on the main queue). It is asked whenever
    // logind says the login session became active or inactive, so the notice follows the session
    // at once; a proxy that a Reinitialize refused for an inactive session stopped is started
    // again once the session allows interception.
    void refreshInterceptionState();
    // The broker's answer (any thread): why the extension would not intercept, nothing when it would.
    virtual std::optional<foundation::Error> currentInterceptionState() const;
    // From the tick: without a watch on logind, asks again every 15 s while an inactive session
    // is the reason.
    void refreshInterceptionStateWhileSessionRefuses();
    // Whether logind's Active property of this login session is followed.
    bool isWatchingLoginSession() const;
    // The bus where init() looks for logind: nothing (the default) starts no watch, "" is the
    // system bus (the application sets it at launch), else a bus address (tests).
    static void setLoginSessionBus(std::optional<std::string> address);
    // A Reinitialize failed with error; wasRunning: it had stopped the proxy.
    void noteReinitializeRefused(const foundation::Error &error, bool wasRunning);

    // Sets a plain status text (no key) and running, then announces it (asynchronously, main queue).
    void publishStatus(const std::string &text, bool running);
    // Sets the status key and running (the plain text stays), then announces it.
    void publishLocalizedStatus(const std::string &key, bool running);

    // ---- State, timers and status
    virtual void refreshStatus();
    void reconcileNetworkServices();
    bool canReconcileNetworkServices();
    void networkEnvironmentDidChange();
    void proxyStatusDidChange();
    void storeEnabled(bool enabled);
    // The first owned manager that is connecting, connected or reasserting, else the first owned one.
    static ManagerRef ownedManagerFromManagers(const std::vector<ManagerRef> &managers);
    // Whether manager's protocol is a tunnel provider protocol of our extension.
    static bool isOwnedManager(const ManagerRef &manager);
    // The path handler: records the path's signature, and a changed satisfied path is a network change.
    void networkPathDidUpdate(const sys::NetworkPath &path);
    // The signature of a path: status, "index:name" of each interface and the gateways, sorted, "|"-joined.
    static std::string networkPathSignature(const sys::NetworkPath &path);

    // ---- System extension
    virtual void refreshExtensionStateWithCompletion(ExtensionStateCompletion completion);
    virtual void initializeExtensionWithCompletion(ErrorCompletion completion);
    virtual void reinitializeExtensionWithCompletion(ErrorCompletion completion);
    void activateExtensionForReinitialize();
    void finishReinitialize(std::optional<foundation::Error> error);
    // The version and build of the extension inside the application (empty when unreadable).
    static std::pair<std::string, std::string> bundledExtensionVersionPair();

    // SystemExtensionRequestDelegate
    netext::SystemExtensionReplacementAction actionForReplacingExtension(netext::SystemExtensionRequest &request,
                                                                         const netext::SystemExtensionProperties &existing,
                                                                         const netext::SystemExtensionProperties &extension) override;
    void requestNeedsUserApproval(netext::SystemExtensionRequest &request) override;
    void foundProperties(netext::SystemExtensionRequest &request,
                         const std::vector<netext::SystemExtensionProperties> &properties) override;
    void didFinishWithResult(netext::SystemExtensionRequest &request, netext::SystemExtensionRequestResult result) override;
    void didFailWithError(netext::SystemExtensionRequest &request, const foundation::Error &error) override;

    // ---- Owner server and cleanup guardian
    // Makes sure the owner server listens and the cleanup guardian runs (under the service lock).
    std::optional<foundation::Error> ensureOwnerServer();
    std::shared_ptr<QMSProxyOwnerServer> ownerServer() const;
    // The guardian executable (the application's own by default; tests point it elsewhere).
    static void setGuardianExecutableForTesting(std::string path);

    // ---- DNS proxy
    // The signature of the DNS-relevant parts of a settings document.
    foundation::Dictionary dnsSignatureForConfiguration(const foundation::Dictionary &configuration) const;
    // Brings the system's DNS proxy in line with configuration; completion once, on the main thread.
    void configureDNSForConfiguration(const foundation::Dictionary &configuration, ErrorCompletion completion);

    // ---- Connection-derived proxies and on-demand connections (main thread)
    // Starts the connection behind an "autoConnect" proxy the extension routed traffic to.
    void startConnectionForProxyID(const foundation::Value &proxyID);
    // Notes the traffic of idle-disconnect proxies seen in one reply of flow events.
    void recordProxyTrafficEvents(const foundation::Array &events, const foundation::Dictionary &configuration);
    // Stops owned connections whose proxy was idle for its idle time.
    void stopIdleAutoConnections();
    // Stops every connection the service started (and still owns), and forgets them.
    void stopOwnedAutoConnections();
    // A copy of the proxy's byte totals {"down", "up"}; zeros for an unknown proxy.
    foundation::Dictionary trafficTotalsForProxyID(const std::string &proxyID) const;
    // Adds the growth of each monitor row's counters to its proxy's totals.
    void accumulateProxyTrafficTotals(const foundation::Array &rows);
    void accumulateProxyTrafficTotals(const std::vector<const foundation::Dictionary *> &rows);

    // ---- Start, stop and restore (main thread; each completion is called once, on the main thread)
    // Starts the proxy: nil once the tunnel start was issued (or there was nothing to do).
    virtual void startWithCompletion(ErrorCompletion completion);
    // Stops the proxy and sets the DNS proxy back.
    virtual void stopWithCompletion(ErrorCompletion completion);
    // Starts the proxy again when the last shutdown recorded it running; called once after launch.
    void restorePreviousRunningStateWithCompletion(ErrorCompletion completion);
    virtual void startManager();
    virtual void finishStart(std::optional<foundation::Error> error);

    // ---- Application shutdown
    // Takes the transparent proxy and the DNS proxy down before the application quits; the
    // completion runs once on the main queue, nil on success.
    void shutdownForApplicationTerminationWithCompletion(ErrorCompletion completion);
    bool isShuttingDown() const { return shuttingDown_; }

    // ---- Configuration push
    // Pushes the current configuration to the running extension when one is due and possible.
    virtual void refreshPendingConfiguration();
    virtual void proxyConfigurationDidChange(const foundation::Notification &notification);
    void finishConfigurationRefreshForRevision(std::uint64_t revision, bool success);

    // ---- Flow import, connection monitor and connection proxies
    // The one-second pull of the extension's flow events (main thread).
    virtual void importFlowEvents();
    // Folds one reply's events and active flows into the monitor rows and publishes them.
    void updateFlowMonitorWithEvents(const foundation::Array &events, const foundation::Array &activeFlows,
                                     const foundation::Dictionary &dnsNames);
    // Asks the extension to end one flow; completion (optional) once with nothing or an error 1-4.
    virtual void endMonitoredFlowWithID(const std::string &flowID, ErrorCompletion completion);
    virtual void synchronizeConnectionProxies();

protected:
    // One tick of flowEventTimer.
    void tick();
    // Starts following the login session's Active property (init()); without it the tick asks.
    void startLoginSessionWatch();
    // logind says the session is (no longer) the active one.
    void loginSessionActiveDidChange(bool active);
    void endHealthPass() { networkHealthCheckInProgress_ = false; }
    void waitForGuardianThenConfigureDNS(foundation::Dictionary configuration, ErrorCompletion completion,
                                         std::uint64_t revision);
    void setUpDNS(foundation::Dictionary configuration, ErrorCompletion completion);
    void applyDNS(foundation::Dictionary configuration, foundation::Dictionary signature, bool wanted, std::string address,
                  foundation::Dictionary addresses, ErrorCompletion completion);
    void saveDNSProtocol(foundation::Dictionary configuration, foundation::Dictionary signature, std::string address,
                         foundation::Dictionary addresses, ErrorCompletion completion);
    void changeDNSOperations(int delta);
    std::uint64_t dnsOperations();
    void handlePropertiesFailure(const foundation::Error &error);
    void postChange();
    // A tunnel status that is up or on its way up.
    static bool isActiveStatus(netext::VPNStatus s) {
        return s == netext::VPNStatus::Connecting || s == netext::VPNStatus::Connected ||
               s == netext::VPNStatus::Reasserting;
    }
    netext::VPNStatus statusOfManager() const {
        return manager_ ? manager_->connection()->status() : netext::VPNStatus::Invalid;
    }
    void applyProtectedEndpointResolution(const foundation::Array &specs, const foundation::Array &result);
    void saveConnectionProxyDocument(const foundation::Dictionary &document);
    void forgetOwnedProxy(const std::string &id);
    std::weak_ptr<QMSProxyService> weakSelf() { return weak_from_this(); }
    void waitForNetworkRecoveryBeforeStart(std::uint64_t revision, double deadline, ErrorCompletion completion);
    void attemptLaunchRestoreForRevision(std::uint64_t revision, double deadline, ErrorCompletion completion);
    // The first continuation check of every start step: nothing when the start may go on.
    // TakenOver: overtaken by a stop, then taken over by a later start that is still under way.
    enum class StartStep { Continue, Shutdown, Overtaken, TakenOver };
    StartStep startStepState(std::uint64_t intentRevision) const;
    void joinStartCompletion(ErrorCompletion completion);
    void attemptApplicationShutdown();
    void verifyApplicationShutdownWithError(std::optional<foundation::Error> error);
    void finishApplicationShutdown(std::optional<foundation::Error> error);

    // The service's own lock (dnsConfigurationOperations, ownerServer, networkCleanupGuardian).
    mutable std::recursive_mutex lock_;

    // Status
    std::string statusText_;
    std::optional<foundation::Error> interceptionUnavailable_;  // why the extension would not intercept
    double lastInterceptionRefresh_ = 0;                        // uptime of the last question
    bool resumeWhenInterceptionAllowed_ = false;                // stopped by a Reinitialize the session refused
    std::optional<foundation::Error> unexpectedStop_;           // the last unexpected end of the tunnel
    std::optional<foundation::Error> settledStop_;              // an end a later (re)initialize made moot: not said again
    unsigned long unexpectedStopCount_ = 0;
    std::optional<std::string> statusLocalizationKey_ = std::string(QMSProxyStatusStopped);
    bool running_ = false;
    bool ipv6NotIntercepted_ = false;
    bool outOfDescriptors_ = false;

    // Network health
    std::unique_ptr<sys::PathMonitor> networkMonitor_;
    std::shared_ptr<sys::LogindSessionMonitor> loginSessionMonitor_;  // the session's Active, from logind
    std::uint64_t interceptionQuestion_ = 0;                           // the newest broker question
    std::optional<std::string> networkPathSignature_;
    std::uint64_t networkRecoveryRevision_ = 0;
    bool networkHealthCheckInProgress_ = false;
    std::uint64_t networkHealthGeneration_ = 0;
    double lastNetworkHealthCheck_ = 0;

    // System extension
    long extensionState_ = QMSProxyExtensionStateUnknown;
    bool checkingExtensionState_ = false;
    bool extensionVersionMismatch_ = false;
    std::optional<std::string> installedExtensionVersion_, installedExtensionBuild_;
    std::optional<std::string> bundledExtensionVersion_, bundledExtensionBuild_;
    std::shared_ptr<netext::SystemExtensionRequest> activationRequest_, deactivationRequest_, propertiesRequest_;
    std::shared_ptr<foundation::Timer> propertiesTimeout_;
    ExtensionStateCompletion propertiesCompletion_;
    bool reinitializing_ = false;
    bool resumeAfterReinitialize_ = false;
    bool initializingMissingExtension_ = false;
    ErrorCompletion reinitializeCompletion_;

    // Start, stop and restore
    ManagerRef manager_;
    std::shared_ptr<QMSProxyOwnerServer> ownerServer_;                // under lock_
    std::shared_ptr<foundation::Process> networkCleanupGuardian_;     // under lock_
    bool networkCleanupGuardianReady_ = false;
    bool networkCleanupGuardianReported_ = false;  // the current guardian's first output arrived
    double lastGuardianLaunchUptime_ = 0;
    bool wantsRunning_ = false;
    bool stopping_ = false;
    bool startingManager_ = false;
    ErrorCompletion startCompletion_;
    std::uint64_t lifecycleIntentRevision_ = 0;
    std::uint64_t startIntentRevision_ = 0;  // lifecycleIntentRevision_ when the running start was accepted

    // Shutdown
    bool shuttingDown_ = false;
    ErrorCompletion shutdownCompletion_;
    double shutdownDeadline_ = 0;
    double shutdownWaitLoggedAt_ = 0;  // uptime of the last "still waiting" line of the shutdown
    std::uint64_t shutdownGeneration_ = 0;
    std::optional<foundation::Error> shutdownError_;
    bool shutdownRestoreRunning_ = false;
    bool shutdownRestoreStateCaptured_ = false;

    // Configuration push
    std::uint64_t configurationRefreshRevision_ = 0;
    std::uint64_t appliedConfigurationRevision_ = 0;
    std::uint64_t configurationRefreshFailures_ = 0;
    std::uint64_t configurationRefreshAttempt_ = 0;
    std::uint64_t configurationRefreshEpoch_ = 0;
    bool configurationRefreshInProgress_ = false;
    bool configurationSessionConnected_ = false;
    std::uint64_t dnsCredentialRevision_ = 0;

    // DNS proxy set-up
    std::optional<foundation::Dictionary> dnsSettingsSnapshot_;
    std::uint64_t dnsConfigurationOperations_ = 0;  // under lock_

    // Flow monitor and on-demand connections
    foundation::DispatchQueue flowEventQueue_;
    std::optional<foundation::TimerSource> flowEventTimer_;
    foundation::Array monitoredFlows_;
    foundation::Dictionary monitorRowsByID_, proxyTrafficTotalsByID_, lastTrafficByFlowID_, ownedAutoConnections_,
        ownedConnectionGenerations_, ownedConnectionStartTimes_, lastMatchedTraffic_, activeFlowProxies_;
    foundation::Array recentMonitorDNSAnswers_;
    std::optional<foundation::Dictionary> autoConnectRequests_, handledAutoConnectRequests_;
    std::uint64_t dnsCacheSeedOffset_ = 0;
    std::optional<double> flowEventsRequestSentAt_;  // uptime of the "events" request awaiting its reply
    std::uint64_t flowEventsRequestID_ = 0;
    foundation::Array protectedEndpointSpecs_;
    std::optional<double> protectedEndpointsResolvedAt_;
    bool protectedEndpointResolutionPending_ = false;
    std::optional<std::string> lastConnectionProxiesSaveError_;
    std::optional<foundation::Array> publishedLocalDNSBootstrapNames_;

    // Observers
    foundation::ObserverToken statusObserver_, configurationObserver_, wakeObserver_;
};

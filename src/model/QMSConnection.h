#pragma once
// The one record type of the connection model: a forward or proxy connection (local, remote,
// SOCKS, managed), a host preset (a reusable SSH server with credentials, type 10) or a container
// (the root container of one type, type 100). Every record has a type, a settings dictionary
// (ConnectionConfig), a shared status record with its queue, children (containers only), a weak
// parent and the runner that executes it.
//
// Records are always held by std::shared_ptr (make them with initWithName); parents are weak.
//
// Threads: records belong to the main thread, except that
// - the settings dictionary, name, children, parent and run-time password are guarded by a
//   short internal lock: readers get copies, writers store whole values, so worker threads (the
//   transport, start preparation) may read and write settings and never hold a reference into them;
// - the status record is safe to read and write from any thread; its recursive statusLock is held
//   by the main thread while an update is queued and announced;
// - the record lock (recordLock) guards the start generation and the UDP consent check-and-set.
// Lock order where several are held: recordLock, then statusLock, then the tree root's statusLock;
// the internal settings lock is a leaf and is never held while calling out.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/QMSConnectionRunner.h"
#include "model/QMSConnectionStatus.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Value.h"

// ---- Connection types ---------------------------------------------------------------------------

using ConnectionType = int;

inline constexpr ConnectionType ConnectionTypeLocalForward = 1;
inline constexpr ConnectionType ConnectionTypeRemoteForward = 2;
inline constexpr ConnectionType ConnectionTypeSOCKSProxy = 3;
inline constexpr ConnectionType ConnectionTypeSSH = 4;
inline constexpr ConnectionType ConnectionTypeX11 = 5;
// Only given when a record is created; mapped at once to 7, 8 or 9 by "managedType".
inline constexpr ConnectionType ConnectionTypeManaged = 6;
inline constexpr ConnectionType ConnectionTypeManagedLocalForward = 7;
inline constexpr ConnectionType ConnectionTypeManagedRemoteForward = 8;
inline constexpr ConnectionType ConnectionTypeManagedSOCKSProxy = 9;
inline constexpr ConnectionType ConnectionTypeHost = 10;
inline constexpr ConnectionType ConnectionTypeContainer = 100;

// ---- ConnectionConfig keys ----------------------------------------------------------------------
// A string-keyed dictionary of property-list values. Booleans are stored as numbers or booleans and
// read by their truth value; ports as decimal strings or numbers and read by their integer value.

namespace ConnectionConfigKey {
inline constexpr const char *quickAddCredentialsPrepared = "_quickAddCredentialsPrepared";
inline constexpr const char *addSSHOptions = "addSSHOptions";
inline constexpr const char *autoConfigProxy = "autoConfigProxy";
inline constexpr const char *autoReconnect = "autoReconnect";
inline constexpr const char *bindToDevice = "bindToDevice";
inline constexpr const char *bonjourServiceName = "bonjourServiceName";
// A list folder's colour ("#RRGGBB"); folders are built by the connections pane, never stored.
inline constexpr const char *color = "color";
inline constexpr const char *compressData = "compressData";
inline constexpr const char *customSSHOptions = "customSSHOptions";
inline constexpr const char *dirty = "dirty";
// A list folder's section type and identifier.
inline constexpr const char *folderConnectionType = "folderConnectionType";
inline constexpr const char *folderID = "folderID";
inline constexpr const char *folderLayoutV1 = "folderLayoutV1";
inline constexpr const char *folderSectionType = "folderSectionType";
inline constexpr const char *hostCompressionOverride = "hostCompressionOverride";
inline constexpr const char *hostIdentityOverride = "hostIdentityOverride";
inline constexpr const char *hostKeyFingerPrint = "hostKeyFingerPrint";
inline constexpr const char *hostLastTestResult = "hostLastTestResult";
inline constexpr const char *hostLastTestTime = "hostLastTestTime";
inline constexpr const char *hostnameScriptFile = "hostnameScriptFile";
inline constexpr const char *hostProfileName = "hostProfileName";
inline constexpr const char *hostProfileUUID = "hostProfileUUID";
inline constexpr const char *hostTrustReset = "hostTrustReset";
inline constexpr const char *httpProxyHost = "httpProxyHost";
inline constexpr const char *httpProxyNeedsPassword = "httpProxyNeedsPassword";
inline constexpr const char *httpProxyPassword = "httpProxyPassword";  // secret: keychain kind "httpProxy"
// Stored form only: the record holds its HTTP-proxy password emptied (see sshPasswordCleared).
inline constexpr const char *httpProxyPasswordCleared = "httpProxyPasswordCleared";
// In memory only: the keychain refused the HTTP-proxy password (see sshPasswordNotStored).
inline constexpr const char *httpProxyPasswordNotStored = "httpProxyPasswordNotStored";
inline constexpr const char *httpProxyPort = "httpProxyPort";
inline constexpr const char *httpProxyUsername = "httpProxyUsername";
inline constexpr const char *includeInMenu = "includeInMenu";
inline constexpr const char *invalid = "invalid";
inline constexpr const char *jumpHostOverridesPreset = "jumpHostOverridesPreset";
inline constexpr const char *jumpHostsEnabled = "jumpHostsEnabled";
inline constexpr const char *jumpHostUUIDs = "jumpHostUUIDs";
inline constexpr const char *localBindAddress = "localBindAddress";
inline constexpr const char *localBindPort = "localBindPort";
inline constexpr const char *localCommandEnabled = "localCommandEnabled";
inline constexpr const char *localCommandOnReconnect = "localCommandOnReconnect";
inline constexpr const char *localCommandScript = "localCommandScript";
inline constexpr const char *localCommandStopOnError = "localCommandStopOnError";
inline constexpr const char *localHost = "localHost";
inline constexpr const char *localHostPort = "localHostPort";
inline constexpr const char *localTargetEndpointType = "localTargetEndpointType";
inline constexpr const char *localTargetSocketPath = "localTargetSocketPath";
inline constexpr const char *managedConnection = "managedConnection";
inline constexpr const char *managedConnectionServer = "managedConnectionServer";
inline constexpr const char *managedType = "managedType";
inline constexpr const char *notes = "notes";
inline constexpr const char *postConnectAction = "postConnectAction";
inline constexpr const char *postConnectBrowserBundleID = "postConnectBrowserBundleID";
inline constexpr const char *postConnectOpenOnReconnect = "postConnectOpenOnReconnect";
inline constexpr const char *postConnectScheme = "postConnectScheme";
inline constexpr const char *postConnectURL = "postConnectURL";
inline constexpr const char *postConnectVNCAppBookmark = "postConnectVNCAppBookmark";
inline constexpr const char *postConnectVNCBundleID = "postConnectVNCBundleID";
inline constexpr const char *postConnectVNCUsername = "postConnectVNCUsername";
inline constexpr const char *reconnectInterval = "reconnectInterval";
inline constexpr const char *remoteBindAddress = "remoteBindAddress";
inline constexpr const char *remoteBindPort = "remoteBindPort";
inline constexpr const char *remoteHost = "remoteHost";
inline constexpr const char *remotePort = "remotePort";
inline constexpr const char *remoteScriptEnabled = "remoteScriptEnabled";
inline constexpr const char *remoteScriptOnReconnect = "remoteScriptOnReconnect";
inline constexpr const char *remoteScriptShell = "remoteScriptShell";
inline constexpr const char *remoteScriptStopOnError = "remoteScriptStopOnError";
inline constexpr const char *remoteScriptText = "remoteScriptText";
inline constexpr const char *remoteTargetEndpointType = "remoteTargetEndpointType";
inline constexpr const char *remoteTargetSocketPath = "remoteTargetSocketPath";
inline constexpr const char *revisionTime = "revisionTime";
inline constexpr const char *socksSessionCount = "socksSessionCount";
inline constexpr const char *socksUDPAuthorizedEndpoint = "socksUDPAuthorizedEndpoint";
inline constexpr const char *socksUDPDismissedEndpoint = "socksUDPDismissedEndpoint";
inline constexpr const char *socksUDPEnabled = "socksUDPEnabled";
inline constexpr const char *sshIdentityFile = "sshIdentityFile";
inline constexpr const char *sshIdentityFiles = "sshIdentityFiles";
inline constexpr const char *sshPassword = "sshPassword";  // secret: keychain kind "ssh"
// Stored form only (boolean): the record holds its SSH password emptied, so no keychain item of
// it is read, even one whose removal has not succeeded yet. A record made from settings with it
// holds "sshPassword" as "" instead.
inline constexpr const char *sshPasswordCleared = "sshPasswordCleared";
// In memory only (boolean): the keychain did not store the record's "sshPassword". The record
// holds the typed password in memory, answers it and never a keychain item (an older one may
// still be there), and its stored form marks the password cleared, so that after a launch no
// item is read for it until a password is stored again.
inline constexpr const char *sshPasswordNotStored = "sshPasswordNotStored";
inline constexpr const char *sshPort = "sshPort";
inline constexpr const char *sshServer = "sshServer";
inline constexpr const char *sshServerAliveCountMax = "sshServerAliveCountMax";
inline constexpr const char *sshServerAliveInterval = "sshServerAliveInterval";
inline constexpr const char *sshServerEnabled = "sshServerEnabled";
inline constexpr const char *sshUsername = "sshUsername";
inline constexpr const char *startOnLaunch = "startOnLaunch";
inline constexpr const char *strictHostKeys = "strictHostKeys";
inline constexpr const char *systemSSHJumpHosts = "systemSSHJumpHosts";
inline constexpr const char *systemSSHJumpInvalid = "systemSSHJumpInvalid";
inline constexpr const char *systemSSHSourceFile = "systemSSHSourceFile";
inline constexpr const char *systemSSHSourceLine = "systemSSHSourceLine";
inline constexpr const char *tags = "tags";
inline constexpr const char *ticketNumber = "ticketNumber";
inline constexpr const char *useBonjour = "useBonjour";
inline constexpr const char *useCustomIdentity = "useCustomIdentity";
inline constexpr const char *useHTTPProxy = "useHTTPProxy";
inline constexpr const char *useScriptForHostname = "useScriptForHostname";
inline constexpr const char *UUID = "UUID";
inline constexpr const char *vncPassword = "vncPassword";  // obsolete: removed when a record is created
}  // namespace ConnectionConfigKey

// Kinds of connection secrets in the keychain.
namespace ConnectionSecretKind {
inline constexpr const char *ssh = "ssh";
inline constexpr const char *httpProxy = "httpProxy";
inline constexpr const char *vnc = "vnc";
}  // namespace ConnectionSecretKind

// The password settings a record may hold emptied, each with the key that marks it so in the
// stored form (where the password itself never is).
struct QMSClearablePasswordKeys {
    const char *password;
    const char *cleared;
    const char *notStored;  // the in-memory mark of a password the keychain did not store
    const char *kind;       // its keychain kind
};
inline constexpr QMSClearablePasswordKeys QMSClearablePasswords[] = {
    {ConnectionConfigKey::sshPassword, ConnectionConfigKey::sshPasswordCleared, ConnectionConfigKey::sshPasswordNotStored,
     ConnectionSecretKind::ssh},
    {ConnectionConfigKey::httpProxyPassword, ConnectionConfigKey::httpProxyPasswordCleared,
     ConnectionConfigKey::httpProxyPasswordNotStored, ConnectionSecretKind::httpProxy},
};

// Keys of a UDP consent endpoint ({"host": text, "port": number, "user": text}).
namespace UDPEndpointKey {
inline constexpr const char *host = "host";
inline constexpr const char *port = "port";
inline constexpr const char *user = "user";
}  // namespace UDPEndpointKey

// Posted on the main thread when a connection asks the user to allow UDP over SSH; object the
// connection, user info "revision" (the consent revision of the request).
inline constexpr const char *QMSUDPRelayConsentRequestedNotification = "QMSUDPRelayConsentRequestedNotification";

// User-defaults keys of the remembered Unix socket paths.
inline constexpr const char *QMSRemoteSocketPathHistory = "QMSRemoteSocketPathHistory";
inline constexpr const char *QMSLocalSocketPathHistory = "QMSLocalSocketPathHistory";

class QMSConnection : public std::enable_shared_from_this<QMSConnection> {
public:
    using Pointer = std::shared_ptr<QMSConnection>;
    // Makes the managed-connection record (installed by the managed-connections layer).
    using RecordFactory =
        std::function<Pointer(const std::string &name, ConnectionType type, const foundation::Dictionary &config)>;

    // ---- Creation and identity ------------------------------------------------------------------

    // A bare record: no settings, status 1, a new runner bound to it.
    static Pointer initWithName(std::string name, ConnectionType type);
    // A record with a copy of config: a new "UUID" unless a container or present, "vncPassword" and
    // its keychain item removed, "<kind>PasswordCleared" turned into an emptied "<kind>Password"
    // (unless one is given), missing defaults added, type 6 mapped to 7, 8 or 9. A nullopt
    // config leaves the record bare.
    static Pointer initWithName(std::string name, ConnectionType type, std::optional<foundation::Dictionary> config);
    // Like initWithName with a config, but a managed-connection record when config's
    // "managedConnection" is true and a managed factory is installed.
    static Pointer makeRecord(const std::string &name, ConnectionType type, const foundation::Dictionary &config);
    // Installs the factory of managed-connection records; nullptr removes it.
    static void setManagedConnectionFactory(RecordFactory factory);

    virtual ~QMSConnection();
    QMSConnection(const QMSConnection &) = delete;
    QMSConnection &operator=(const QMSConnection &) = delete;

    // A new random UUID, upper case and hyphenated.
    static std::string generateConnectionUUID();
    // The defaults a record of type gets for every key its settings lack.
    static foundation::Dictionary defaultConfigForType(ConnectionType type);
    // True for the managed types 6 to 9.
    static bool isManagedConnectionType(ConnectionType type);

    // The display name (also the key under which the record is stored in its container).
    std::string name() const;
    void setName(std::string name);
    ConnectionType type() const { return type_.load(); }
    void setType(ConnectionType type) { type_.store(type); }
    // Type is 100.
    bool isContainer() const { return type() == ConnectionTypeContainer; }
    // "managedConnection" is true or the type is 6 to 9.
    bool isManaged() const;
    // The status has the bit 4 (connected) or 2 (connecting).
    bool isActive() const;

    // ---- Tree links (the tree operations themselves belong to QMSConnections) -------------------

    // The child records in stored order (empty when none).
    std::vector<Pointer> children() const;
    // True once a child list exists (containers).
    bool hasChildren() const;
    void setChildren(std::vector<Pointer> children);
    // The containing record, or nullptr.
    Pointer parent() const;
    void setParent(const std::weak_ptr<QMSConnection> &parent);
    // The top of the parent chain (this record when it has no parent).
    Pointer root() const;
    // True only for the connection tree's root.
    virtual bool isConnectionTree() const { return false; }

    // First direct child with exactly this name, or nullptr.
    Pointer findConnectionWithName(std::string_view name) const;
    // First direct child whose "UUID" equals uuid, or nullptr. The tree root searches every container.
    virtual Pointer findConnectionWithUUID(std::string_view uuid) const;
    // Direct children whose status shares any bit with mask.
    std::vector<Pointer> findConnectionsWithStatus(ConnectionStatus mask) const;

    // ---- Settings -------------------------------------------------------------------------------

    // True when the record has a settings dictionary.
    bool hasConnectionConfig() const;
    // A copy of the settings (empty for a bare record).
    foundation::Dictionary connectionConfig() const;
    // Replaces the settings; nullopt makes the record bare.
    void setConnectionConfig(std::optional<foundation::Dictionary> config);
    // Changes the settings in one step under the settings lock (nothing on a bare record). change
    // must not call back into this record.
    void updateConnectionConfig(const std::function<void(foundation::Dictionary &)> &change);

    // The value of key: for "sshPassword" and "httpProxyPassword" the keychain secret (empty
    // while the record holds that password emptied: the item may outlive the edit until its
    // removal succeeds, and is never read meanwhile), otherwise the stored value; null when absent
    // (a bare record logs "ERROR: No connection config set.").
    foundation::Value configForKey(std::string_view key) const;
    // The stored value of key without the keychain lookup (null when absent).
    foundation::Value storedConfigForKey(std::string_view key) const;
    // Stores value under key; a null value removes it. Nothing on a bare record.
    void setConfigForKey(std::string_view key, foundation::Value value);
    // The secret of kind ("ssh", "httpProxy") from the keychain, migrating an older-scheme item; "" when none.
    std::string keychainPasswordForKind(std::string_view kind) const;
    // The value of key after host-preset inheritance (null when absent).
    foundation::Value effectiveSSHConfigForKey(std::string_view key) const;
    // The seven keys a host preset supplies.
    static bool isPresetInheritedKey(std::string_view key);

    // A password typed in for this run only (never stored); nullopt when none.
    std::optional<std::string> runtimeSSHPassword() const;
    void setRuntimeSSHPassword(std::optional<std::string> password);

    // ---- Host presets and jump hosts ------------------------------------------------------------

    // The linked host preset (type 10 in the connection tree named by "hostProfileUUID"), or nullptr.
    Pointer resolvedHostProfile() const;
    // The preset's name, else the stored "hostProfileName", else nullopt.
    std::optional<std::string> hostProfileDisplayName() const;
    // The record's own jump-host settings take precedence over its preset's.
    bool overridesPresetJumpHosts() const;
    // The jump-host "UUID"s in connection order.
    std::vector<std::string> effectiveJumpHostUUIDs() const;
    // Whether jump hosts are on.
    bool jumpHostsEnabled() const;

    // ---- SOCKS settings and UDP consent ---------------------------------------------------------

    // SSH sessions a SOCKS proxy may use: for type 3 "socksSessionCount" when 1, 2, 4, 6 or 8, else 4; 1 otherwise.
    int socksSessionLimit() const;
    // The endpoint UDP consent is given for: effective server, port and user.
    foundation::Dictionary socksUDPEndpoint() const;
    // UDP relay is allowed for the current endpoint (type 3 only).
    bool socksUDPRelayEnabled() const;
    // Asks the user (once) to allow UDP over SSH. YES while a request is pending or was just raised;
    // NO when already allowed, denied or dismissed. Callable from any thread.
    bool requestSOCKSUDPRelayConsent();

    bool socksUDPConsentPending() const { return socksUDPConsentPending_.load(); }
    void setSocksUDPConsentPending(bool pending) { socksUDPConsentPending_.store(pending); }
    bool socksUDPConsentDenied() const { return socksUDPConsentDenied_.load(); }
    void setSocksUDPConsentDenied(bool denied) { socksUDPConsentDenied_.store(denied); }
    // Incremented by every consent request.
    std::uint64_t socksUDPConsentRevision() const { return socksUDPConsentRevision_.load(); }
    // Makes every consent request so far outdated (a transport's start and stop); returns the new
    // revision. Call with recordLock held.
    std::uint64_t incrementSocksUDPConsentRevision() { return ++socksUDPConsentRevision_; }
    // The endpoint allowed for this process's lifetime only (nullopt when none).
    std::optional<foundation::Dictionary> socksUDPRuntimeAuthorizedEndpoint() const;
    void setSocksUDPRuntimeAuthorizedEndpoint(std::optional<foundation::Dictionary> endpoint);

    // ---- Forwarding settings --------------------------------------------------------------------

    // Binding the local port needs administrator rights (ports below 1024, automatic proxy setup).
    bool needsAdministratorRights() const;
    // Always false: the administrator password is never taken from the keychain unasked.
    bool needsSavedAdministratorPasswd() const { return false; }
    // A local forward to a Unix socket on the server, or a remote forward to a local Unix socket.
    bool usesUnixSocketForwarding() const;
    // The user-visible error of an invalid Unix socket target, or nullopt.
    static std::optional<std::string> forwardSocketConfigurationErrorForType(ConnectionType type,
                                                                             const foundation::Dictionary &config);
    std::optional<std::string> forwardSocketConfigurationError() const;
    // The seven well-known socket paths offered in the editors.
    static const std::vector<std::string> &socketPathPresets();
    // Remembered socket paths (remote targets for type 1, local targets otherwise).
    static std::vector<std::string> socketPathHistoryForType(ConnectionType type);
    // Remembers a valid, non-preset path at the front of the history (no change when present).
    static void rememberSocketPath(const foundation::Value &path, ConnectionType type);
    // Removes path from the history.
    static void forgetSocketPath(const std::string &path, ConnectionType type);
    // "scheme://host:port" for http or https and ports 1 to 65535 ("*" or empty means 127.0.0.1).
    static std::optional<std::string> localForwardWebURLForAddress(std::string_view address, std::int64_t port,
                                                                  std::string_view scheme);

    // ---- Validation (whole text, letters case-insensitive) --------------------------------------

    static bool isValidPort(std::string_view text);
    static bool isValidIP(std::string_view text);
    static bool isValidHost(std::string_view text);

    // ---- Tags -----------------------------------------------------------------------------------

    // Trimmed, at most 40 characters each, case-insensitively distinct, at most 12; non-lists give none.
    static std::vector<std::string> normalizedTagsFromValue(const foundation::Value &value);
    std::vector<std::string> normalizedTags() const;

    // ---- Texts ----------------------------------------------------------------------------------

    // connection="<name>" type="<type log name>", the prefix of every log message about the record.
    std::string logContext() const;
    // The English name of a type used in logs ("Local Forward", "Group", "Unknown").
    static std::string logNameForType(ConnectionType type);
    // The localised type name ("Local Forward", "Remote Forward", "SOCKS Proxy", "Host", "Unknown").
    static std::string nameforType(ConnectionType type);
    // A one-line localised summary of what the record forwards (the argument is unused).
    std::string verboseDescription(bool unused = false) const;

    // ---- Status (the queue is applied on the main thread) ---------------------------------------

    // The status record (shared with a record that replaces this one).
    std::shared_ptr<QMSConnectionStatusRecord> connectionStatus() const;
    // Takes over another record's status record (used when an edit replaces a record).
    void setConnectionStatus(std::shared_ptr<QMSConnectionStatusRecord> record);
    // The lock of the status record.
    std::recursive_mutex &statusLock() const;

    // Queues one update; on another thread it hops to the main queue and returns at once. Nothing for containers.
    void queueStatusUpdate(ConnectionStatus status, std::optional<std::string> data = std::nullopt,
                           std::optional<std::string> args = std::nullopt);
    // Removes and returns the oldest update; logs an error and answers nullopt when there is none.
    std::optional<StatusUpdate> dequeueStatusUpdate();
    // Applies an update: its status, then its data as "message" (state) or "syncMessage" (sync event).
    void setStatusWithUpdate(const StatusUpdate &update);
    // Stores a status word (see QMSCombineConnectionStatus); posts
    // QMSConnectionStatusDidChangeNotification on the main queue when the state half changed.
    void setStatus(ConnectionStatus status);
    // The current status word.
    ConnectionStatus status() const;
    // One key of the status record; null when absent.
    foundation::Value statusForKey(std::string_view key) const;
    // Writes one key of the status record; null removes it.
    void setStatusForKey(std::string_view key, foundation::Value value);
    // The log name of an exact status value, "Unknown (<n>)" for anything else.
    static std::string logNameForStatus(ConnectionStatus status);
    // The status light of the state half of status.
    static QMSStatusImage imageForStatus(ConnectionStatus status);

    // Adds a listener told of every queued update (held weakly; added once).
    void addStatusListener(const std::shared_ptr<QMSConnectionStatusListener> &listener);
    // Removes a listener.
    void removeStatusListener(const QMSConnectionStatusListener *listener);

    // ---- Runner and run state -------------------------------------------------------------------

    // The runner, present for the life of the record.
    std::shared_ptr<QMSConnectionRunner> connectionProcess() const;
    // Stores a runner and binds it to this record.
    void setConnectionProcess(std::shared_ptr<QMSConnectionRunner> runner);

    // The lock on the record object: guards the start generation and the UDP consent request.
    std::recursive_mutex &recordLock() const { return recordMutex_; }
    // Incremented by every start and stop; background steps give up when it changed.
    std::uint64_t startupGeneration() const { return startupGeneration_.load(); }
    // Increments the generation and returns the new value (call with recordLock held).
    std::uint64_t advanceStartupGeneration() { return ++startupGeneration_; }
    // The current start generation.
    std::uint64_t operationGeneration() const { return startupGeneration(); }

    // Time of the last start request (nullopt before the first).
    std::optional<foundation::Date> lastStartTime() const;
    void setLastStartTime(std::optional<foundation::Date> date);
    // A reconnect is pending.
    bool isReconnecting() const { return reconnecting_.load(); }
    void setReconnecting(bool reconnecting) { reconnecting_.store(reconnecting); }
    // Seconds between reconnect attempts: the config reconnectInterval as a 32-bit integer, or 30
    // when it is absent or below 1 (a stored 0 or less is kept as it is, but never used).
    int reconnectIntervalSeconds() const;
    // The pending reconnect timer (a main run-loop timer in the default mode), or nullptr.
    std::shared_ptr<foundation::Timer> reconnectTimer() const;
    void setReconnectTimer(std::shared_ptr<foundation::Timer> timer);

protected:
    QMSConnection(std::string name, ConnectionType type);
    // Second step of creation, once the record is owned by a shared_ptr: binds a new runner and
    // applies config as initWithName describes. Subclasses' factories call it.
    void finishCreation(std::optional<foundation::Dictionary> config);

private:
    foundation::Dictionary defaultsAppliedConfig(foundation::Dictionary config, ConnectionType type) const;
    std::vector<std::shared_ptr<QMSConnectionStatusListener>> liveStatusListeners();

    mutable std::mutex fieldsMutex_;  // leaf lock: settings, name, links, password, runner, dates
    std::string name_;
    std::optional<foundation::Dictionary> config_;
    std::optional<std::vector<Pointer>> children_;
    std::weak_ptr<QMSConnection> parent_;
    std::optional<std::string> runtimeSSHPassword_;
    std::optional<foundation::Dictionary> socksUDPRuntimeAuthorizedEndpoint_;
    std::shared_ptr<QMSConnectionRunner> runner_;
    std::shared_ptr<QMSConnectionStatusRecord> status_;
    std::optional<foundation::Date> lastStartTime_;
    std::shared_ptr<foundation::Timer> reconnectTimer_;
    std::vector<std::weak_ptr<QMSConnectionStatusListener>> statusListeners_;

    std::atomic<ConnectionType> type_;
    mutable std::recursive_mutex recordMutex_;
    std::atomic<std::uint64_t> startupGeneration_{0};
    std::atomic<bool> reconnecting_{false};
    std::atomic<bool> socksUDPConsentPending_{false};
    std::atomic<bool> socksUDPConsentDenied_{false};
    std::atomic<std::uint64_t> socksUDPConsentRevision_{0};
};

#pragma once
// The root of the connection model: one container (type 100) per ConnectionType in use, the host
// presets' container always present, each holding the records of its type in name order. It
// loads the tree from the connections property list "net.quillmoor.connections.plist" in the
// preferences folder, saves and reloads it, keeps the containers' names in the interface language,
// finds records, stops them in bulk, lists the ones to start at launch and removes saved SSH
// credentials. It is also the hub of the status queue: every record in the tree is observed, and
// the status-menu controller learns of each queued update through statusHasUpdate.
//
// Main thread. statusUpdates is guarded by the root's statusLock.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/QMSConnection.h"
#include "model/QMSConnectionContainer.h"
#include "platform/foundation/Value.h"

// File name of the connections property list in the preferences folder.
inline constexpr const char *QMSConnectionsFileName = "net.quillmoor.connections.plist";

class QMSConnections : public QMSConnection, public QMSConnectionStatusListener {
public:
    using Pointer = std::shared_ptr<QMSConnections>;
    using Observer = std::function<void()>;

    // An empty root: no containers, no status updates, names in the current language.
    static Pointer init();
    ~QMSConnections() override;

    bool isConnectionTree() const override { return true; }

    // ---- File -----------------------------------------------------------------------------------

    // Full path of the connections property list (preferences folder at call time).
    static std::string connectionsFilePath();
    // Builds the tree from the file (creating the file and the support folder when missing). A
    // file that cannot be read as a property list is moved aside to "<file>.corrupt" (kept, logged)
    // and the tree starts empty. Entries of the wrong type (a record that is not a dictionary, a
    // "type", "config" or "children" of the wrong type) load as blank records and are logged;
    // the first save that changes the file keeps the original as "<file>.corrupt". Then carries
    // out the removals the records read call for and retries the remembered keychain removals
    // (retryRememberedKeychainRemovals). Answers true.
    bool loadConnections();
    // Writes connectionsToDictionary atomically; answers whether the write succeeded. After a
    // write it retries the remembered keychain removals and carries out the kept removals.
    bool saveConnections();
    // The file's top-level dictionary (also what a settings backup stores).
    foundation::Dictionary connectionsToDictionary() const;
    // Empties and loads the tree again; false (nothing changed) while any runner is running.
    bool reloadConnections();
    // Keeps removal (see QMSDeferredStoredItemRemoval) until the next successful saveConnections
    // or load, which carry out every kept removal that still holds for the tree then written or
    // read and drop the others; one that fails is kept for the next time.
    void keepStoredItemRemovalUntilSaved(QMSStoredItemRemoval removal);
    // How many removals wait for a save.
    std::size_t pendingStoredItemRemovalCount() const { return pendingRemovals_.size(); }
    // Tries again to delete the keychain items of removed connections that the keychain refused
    // before (see QMSPendingKeychainRemovals; every load and save does); those of a "UUID" a
    // record holds again are forgotten. Answers how many are still remembered.
    std::size_t retryRememberedKeychainRemovals();
    // Creates the application support folder; false after the fatal-error handler ran.
    bool initSupportDir();
    // Writes an empty list as the connections file; false after the fatal-error handler ran.
    bool initPrefsFile();
    // What happens when a folder or the file cannot be created (default: exit status 1). nullptr
    // restores the default.
    static void setFatalErrorHandler(std::function<void()> handler);

    // ---- Records --------------------------------------------------------------------------------

    // Adds record to the container of its type and observes it; its index, or nullopt without a
    // container (or for nullptr).
    std::optional<std::size_t> addRootConnection(const QMSConnection::Pointer &record);
    // Removes record (stopping it first when connecting or connected) with everything stored for
    // it; a root container is only taken out of the list. Its old index, or nullopt.
    std::optional<std::size_t> removeConnection(const QMSConnection::Pointer &record);
    // Replaces the record named name in the container of newRecord's type; old and new index.
    std::optional<std::pair<std::size_t, std::size_t>> updateConnection(const QMSConnection::Pointer &newRecord,
                                                                       const std::string &name);

    // The root containers (also children()).
    std::vector<QMSConnection::Pointer> rootContainers() const { return children(); }
    // Index of the first root container of type (by type or by its localised name); nullopt when none.
    std::optional<std::size_t> indexForConnectionTypeContainer(ConnectionType type) const;
    // That container, or nullptr.
    QMSConnection::Pointer getContainerForConnectionType(ConnectionType type) const;
    // Makes an empty container named for type at its sorted place; its index.
    std::size_t addContainerForConnectionType(ConnectionType type);
    // Sorts the root containers in container order.
    void sortRootContainers();
    // Renames the root containers to the current language and sorts them.
    void refreshLocalizedContainerNames();
    // The localised container names as last applied.
    const std::vector<std::pair<ConnectionType, std::string>> &containerNames() const { return containerNames_; }

    // The container of type has a direct child named name.
    bool checkDuplicateName(const std::string &name, ConnectionType type) const;
    // That child, or nullptr.
    QMSConnection::Pointer getConnectionByName(const std::string &name, ConnectionType type) const;
    // First direct child of any root container with that "UUID", or nullptr.
    QMSConnection::Pointer findConnectionWithUUID(std::string_view uuid) const override;
    // Direct children of all root containers whose status shares a bit with mask.
    std::vector<QMSConnection::Pointer> findConnectionsWithStatus(ConnectionStatus mask) const;
    // Some record is connecting or connected.
    bool hasActiveConnections() const;
    // Some root container is / is not managed.
    bool hasManagedConnections() const;
    bool hasUnManagedConnections() const;
    // Records whose "managedConnection" is true, in root order.
    std::vector<QMSConnection::Pointer> getManagedConnections() const;
    // Called with a record and the server's configuration to save for it, and once more with
    // (nullptr, nothing) when the round has ended.
    using ManagedUpdateCompletion =
        std::function<void(const QMSConnection::Pointer &record, std::optional<foundation::Dictionary> configuration)>;
    // Starts one update round: every record of every managed root container that implements
    // QMSManagedUpdating gets status 262144 ("Updating connection") queued and is asked to
    // synchronise. Each configuration a record answers goes to completion at once; after the
    // round's last answer (at once when there is no such record) completion gets (nullptr,
    // nothing). The round counts its own answers, so it ends whatever the status queue holds.
    void checkManagedConnectionsForUpdates(ManagedUpdateCompletion completion);
    // Records whose "startOnLaunch" is true, in root order then name order.
    std::vector<QMSConnection::Pointer> getStartOnLaunchConnections() const;
    // Every record of every root container, in root order.
    std::vector<QMSConnection::Pointer> allConnections() const;

    // ---- Stopping -------------------------------------------------------------------------------

    // For quitting: clears reconnects, stops without waiting whatever is active or running.
    void fastStopActiveConnections();
    // Stops every connecting or connected record synchronously and keeps them in stoppedConnections.
    void stopActiveConnections();
    // Before a restore: clears reconnects and stops every running record synchronously.
    void stopConnectionsForReplacement();
    // Its main-thread half: clears reconnect timers and returns the running records, which the
    // caller may then stop synchronously on another queue.
    std::vector<QMSConnection::Pointer> prepareConnectionsForReplacement();
    const std::vector<QMSConnection::Pointer> &stoppedConnections() const { return stoppedConnections_; }
    void setStoppedConnections(std::vector<QMSConnection::Pointer> connections);

    // Removes saved SSH passwords and identities from host presets, local and remote forwards and
    // SOCKS proxies, saves, then deletes their keychain items and ssh_config files. Answers true
    // only when everything was removed; a failed save restores the settings and answers false.
    // A record whose item the keychain refused to delete holds its SSH password emptied instead
    // (saved again), so the item is never read and its removal is tried with each save and load.
    bool removeSavedSSHAuthentication();

    // ---- Status queue hub -----------------------------------------------------------------------

    void registerForStatusUpdates(const QMSConnection::Pointer &record);
    void deregisterForStatusUpdates(const QMSConnection::Pointer &record);
    // Removes and answers the oldest connection with a queued update; nullptr when none.
    QMSConnection::Pointer getHasStatusUpdateConnection();
    // Connections with pending updates, oldest first (one entry per update).
    std::vector<QMSConnection::Pointer> statusUpdates() const;
    bool statusHasUpdate() const { return statusHasUpdate_; }
    // Set after every applied status change; observers are told on every set, also of an
    // unchanged value.
    bool statusUpdated() const { return statusUpdated_; }
    void setStatusUpdated(bool updated);
    // Tells observer after every setStatusUpdated while the returned token lives.
    [[nodiscard]] std::shared_ptr<void> observeStatusUpdated(Observer observer);
    // Observers told synchronously each time statusHasUpdate is set (once per queued update).
    std::size_t addStatusHasUpdateObserver(Observer observer);
    void removeStatusHasUpdateObserver(std::size_t token);

    // Set whenever the tree's content changed; observers are told each time it is set.
    bool configUpdated() const { return configUpdated_; }
    void setConfigUpdated(bool updated);
    std::size_t addConfigUpdatedObserver(Observer observer);
    void removeConfigUpdatedObserver(std::size_t token);

    void connectionDidQueueStatusUpdate(const std::shared_ptr<QMSConnection> &connection) override;

private:
    QMSConnections();
    std::shared_ptr<QMSConnectionStatusListener> listenerSelf();
    void loadFromDictionary(const foundation::Dictionary &top);
    void insertRootContainer(const QMSConnection::Pointer &container);
    bool moveAsideUnreadableFile(const std::string &path, const std::string &reason);
    // Keeps a copy of the file as it is under the next free ".corrupt" name; false when it could not.
    bool keepCopyOfDamagedFile(const std::string &path);
    void fatal();
    static void clearReconnect(const QMSConnection::Pointer &record);
    // Carries out the kept removals that hold for the tree as it is now, keeps those that fail
    // and drops the others.
    void carryOutPendingRemovals();

    std::vector<std::pair<ConnectionType, std::string>> containerNames_;
    std::deque<QMSConnection::Pointer> statusUpdates_;
    std::vector<QMSConnection::Pointer> stoppedConnections_;
    bool statusHasUpdate_ = false;
    bool statusUpdated_ = false;
    bool configUpdated_ = false;
    // Set when the file could not be read and could not be moved aside either: saving would
    // replace content we could not load, so saves are refused until a load succeeds.
    bool unreadableFileKept_ = false;
    // What was read when the file held entries that loaded as blank records; the first save that
    // would write something else keeps the file as it was ("<file>.corrupt") first.
    std::optional<foundation::Dictionary> damagedOriginal_;
    std::vector<QMSStoredItemRemoval> pendingRemovals_;
    std::size_t nextObserverToken_ = 1;
    std::map<std::size_t, Observer> statusObservers_;
    std::map<std::size_t, Observer> configObservers_;
    std::map<std::size_t, Observer> statusUpdatedObservers_;
};

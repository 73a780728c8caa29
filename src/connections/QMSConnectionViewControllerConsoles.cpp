// The consoles and SFTP browsers the pane opened (the proxy service asks about them before it
// stops an on-demand connection), the reusable editor controllers, the timer that asks managed
// connections for newer settings, and the lock shown on protected console items.

#include "connections/QMSConnectionViewController.h"
#include "model/QMSManagedUpdating.h"

#include "model/QMSLog.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/Window.h"
#include "shell/QMSAppDelegate.h"
#include "shell/QMSBundledSymbolIcon.h"

using namespace appkit;

namespace {

// Seconds, used by armUpdateTimer whenever the app config holds no number for the interval.
constexpr double kDefaultUpdateInterval = 300.0;

// An empty result means "no usable UUID" (null connection, missing key or a value that is not a
// string), so callers must test for empty before comparing two results.
std::string configUUID(const QMSConnection::Pointer &connection) {
    if (!connection) return {};
    auto value = connection->storedConfigForKey("UUID");
    return value.isString() ? *value.asString() : std::string();
}

}  // namespace

// --- Registry

void QMSConnectionViewController::closeAllConsoleWindows() {
    // Walks a copy, as do the two loops below, so that a close which changes the member cannot
    // invalidate the iteration.
    auto windows = consoleWindows;
    for (auto &console : windows)
        if (console) consoles->closeConsoleWindow(*console);
    auto embedded = embeddedConsolesByUUID;
    for (auto &[key, console] : embedded)
        if (console) consoles->closeEmbeddedConsole(*console);
    auto browsers = sftpWindows;
    for (auto &[key, browser] : browsers) {
        if (!browser) continue;
        // An embedded browser is closed through this controller, a windowed one through the
        // consoles object.
        if (consoles->isEmbeddedSFTP(*browser))
            closeEmbeddedSFTP(*browser);
        else
            consoles->closeSFTPWindow(*browser);
    }
}

// Finds the connection by the identity of the console object, not by its content. Returns null for
// a console that was never registered.
QMSConnection::Pointer QMSConnectionViewController::consoleSourceConnection(const Object &console) const {
    // An expired entry fails to lock and is skipped, so a new console that happens to reuse a dead
    // one's address cannot pick up the old connection.
    for (auto &[weakConsole, connection] : consoleSourceConnections)
        if (auto held = weakConsole.lock(); held && held.get() == &console) return connection;
    return nullptr;
}

void QMSConnectionViewController::setConsoleSourceConnection(const std::shared_ptr<Object> &console, const QMSConnection::Pointer &connection) {
    // Drops dead entries together with any earlier entry for this console, which keeps at most one
    // entry per live console. Passing a null connection therefore just removes the mapping.
    std::erase_if(consoleSourceConnections, [&](const auto &entry) {
        auto held = entry.first.lock();
        return !held || held == console;
    });
    if (console && connection) consoleSourceConnections.emplace_back(console, connection);
}

// A console counts when its connection is the same object, has the same UUID, or shares the host
// preset. If the connection asked about resolves to no preset UUID, only the first two tests can
// match.
bool QMSConnectionViewController::hasOpenConsoleOrSFTPForConnection(const QMSConnection::Pointer &connection) const {
    if (!connection) return false;
    const std::string uuid = configUUID(connection);
    const std::string presetUUID = configUUID(connection->resolvedHostProfile());
    auto matches = [&](const QMSConnection::Pointer &candidate) {
        if (!candidate) return false;
        if (candidate == connection) return true;
        // The check for empty keeps two connections without a UUID from being taken for the same
        // one.
        if (!uuid.empty() && configUUID(candidate) == uuid) return true;
        if (presetUUID.empty()) return false;
        // A candidate without a preset stands for itself (a console opened on the preset).
        auto candidatePreset = candidate->resolvedHostProfile();
        return configUUID(candidatePreset ? candidatePreset : candidate) == presetUUID;
    };
    // SFTP browsers get their connection from the consoles object; the two console loops below
    // rely on consoleSourceConnections, so an unregistered console yields null and never matches.
    for (auto &[key, browser] : sftpWindows)
        if (browser && matches(consoles->sftpConnection(*browser))) return true;
    for (auto &console : consoleWindows)
        if (console && matches(consoleSourceConnection(*console))) return true;
    for (auto &[key, console] : embeddedConsolesByUUID)
        if (console && matches(consoleSourceConnection(*console))) return true;
    return false;
}

// --- Editor controllers

void QMSConnectionViewController::resetConnectionWindowControllers() {
    editing->resetConnectionWindowControllers();
    editorControllersNeedReload = false;
}

// --- Managed update timer

void QMSConnectionViewController::armUpdateTimer() {
    // Set before the config is read, so a setting that was removed or is not a number brings back
    // 300 seconds instead of leaving the previous interval in force.
    updateInterval = kDefaultUpdateInterval;
    auto owner = prefsController();
    if (auto config = owner ? owner->appConfig() : nullptr) {
        auto value = config->configForKey("managedConnectionUpdateInterval");
        if (value.isInteger() || value.isReal()) updateInterval = value.doubleValue();
    }
    QMS_LOG_DEBUG("Update Interval is: %f seconds", updateInterval);
    // The timer's block holds the controller weakly, so a pending timer does not keep it alive.
    std::weak_ptr<QMSConnectionViewController> weakSelf = sharedAs<QMSConnectionViewController>();
    // Fires once; polling goes on only because the check arms a new timer when it ends or is put
    // off. In the default mode alone it does not fire while a menu is tracking or a modal panel
    // runs.
    auto timer = foundation::Timer::scheduled(
        updateInterval, false,
        [weakSelf](foundation::Timer &) {
            if (auto self = weakSelf.lock()) self->updateTimerExpired();
        },
        {foundation::RunLoopMode::Default});
    // The previous timer is stopped before it is replaced; otherwise arming twice would leave two
    // chains of checks running side by side.
    if (updateTimer) updateTimer->invalidate();
    updateTimer = timer;
}

void QMSConnectionViewController::updateTimerExpired() {
    QMS_LOG_DEBUG("Timer fired!");
    checkForUpdates();
}

void QMSConnectionViewController::checkForUpdates() {
    // Without managed connections no new timer is armed, so polling stops until armUpdateTimer is
    // called again.
    if (!rootContents_ || !rootContents_->hasManagedConnections()) {
        updateTimer.reset();
        return;
    }
    auto window = prefsWindow();
    // While an editor or a sheet is open the check is put off by a full interval, so that this
    // timer does not start rewriting settings under the user's edit.
    if (isDetailEditorActive() || (window && window->attachedSheet())) {
        armUpdateTimer();
        return;
    }
    std::weak_ptr<QMSConnectionViewController> weakSelf = sharedAs<QMSConnectionViewController>();
    checkManagedConnectionsForUpdates([weakSelf](const std::optional<foundation::Dictionary> &config) {
        if (auto self = weakSelf.lock()) self->managedUpdateDidArrive(config);
    });
}

// Turns the model's answer into one optional: a null record becomes nullopt, a record with a
// configuration passes that configuration on, and a record without one does not call the
// completion.
void QMSConnectionViewController::checkManagedConnectionsForUpdates(ManagedUpdateCompletion completion) {
    if (!rootContents_) {
        completion(std::nullopt);
        return;
    }
    rootContents_->checkManagedConnectionsForUpdates(
        [completion = std::move(completion)](const QMSConnection::Pointer &record, std::optional<foundation::Dictionary> configuration) {
            if (!record)
                completion(std::nullopt);
            else if (configuration)
                completion(*configuration);
        });
}

// Whatever the answer, the method ends by arming the timer again. Several answers from one check
// still leave a single timer, because each arming invalidates the one before.
void QMSConnectionViewController::managedUpdateDidArrive(const std::optional<foundation::Dictionary> &answer) {
    if (answer) {
        const foundation::Value *uuidValue = answer->find("UUID");
        if (!uuidValue || !uuidValue->isString()) {
            QMS_LOG_WARN("Managed update event=ignored reason=no_uuid");
        } else {
            const std::string uuid = *uuidValue->asString();
            QMS_LOG_DEBUG("%@ needs an update!", uuid);
            // Works on a copy because the answer is const, and sets the managed mark whatever the
            // answer says about it.
            auto config = *answer;
            config.set("managedConnection", true);
            // The current record also supplies the type and name for the save, so neither is taken
            // from the answer here.
            auto old = rootContents_ ? rootContents_->findConnectionWithUUID(uuid) : nullptr;
            if (!old) {
                // Saving it would add it back as a new connection: the user deleted it while the
                // check ran.
                QMS_LOG_INFO("Managed update event=dropped uuid=%@ reason=connection_removed", uuid);
            } else if (auto updated = editing->finishAddEditConnection(1, old->type(), old->name(), config)) {
                managedConfigurationDidUpdate(updated, old);
            }
        }
    }
    armUpdateTimer();
}

void QMSConnectionViewController::managedConfigurationDidUpdate(const QMSConnection::Pointer &newRecord,
                                                                const QMSConnection::Pointer &oldRecord) {
    // Records that do not implement QMSManagedUpdating are passed over, and so is a null new
    // record, since casting a null pointer gives null.
    if (auto *managed = dynamic_cast<QMSManagedUpdating *>(newRecord.get()); managed && oldRecord) managed->configUpdated(*oldRecord);
}

// --- Protected console items

bool QMSConnectionViewController::supportsConnectionContextMenu(const QMSConnection::Pointer &item) const {
    if (!item) return false;
    switch (item->type()) {
    case ConnectionTypeLocalForward:
    case ConnectionTypeRemoteForward:
    case ConnectionTypeSOCKSProxy:
    case ConnectionTypeHost: return true;
    default: return false;
    }
}

// Null when the application delegate is not a QMSAppDelegate; consolesProtected treats that as no
// protection.
std::shared_ptr<QMSAppLockInterface> QMSConnectionViewController::appLock() const {
    auto delegate = std::dynamic_pointer_cast<QMSAppDelegate>(Application::shared().delegate());
    return delegate ? delegate->appLock() : nullptr;
}

namespace {

// Consoles of protected connections ask for the master password: one exists (the store says so,
// not the lock's flag of its last change) and the setting is on.
bool consolesProtected(const std::shared_ptr<QMSAppLockInterface> &lock, const std::shared_ptr<QMSConnectionPaneOwner> &owner) {
    // Returning false for a null lock is what lets callers dereference the lock once this function
    // has returned true.
    if (!lock || !lock->hasMasterPassword()) return false;
    auto config = owner ? owner->appConfig() : nullptr;
    return config && config->configForKey("securityRequireConsoleAuthentication").boolValue();
}

}  // namespace

bool QMSConnectionViewController::requiresProtectedConsoleAuthenticationForConnection(const QMSConnection::Pointer &connection) const {
    auto lock = appLock();
    // The order matters: the lock is only asked after consolesProtected has shown that it is not
    // null.
    return consolesProtected(lock, prefsController()) && !lock->isConsoleOrSFTPUnlockedForConnection(connection);
}

void QMSConnectionViewController::authorizeConsoleOrSFTPForConnection(const QMSConnection::Pointer &connection, const std::string &reason,
                                                                      std::function<void(bool)> completion) {
    // With nothing to unlock, the completion runs before this method returns, so callers must be
    // ready for a synchronous answer.
    if (!requiresProtectedConsoleAuthenticationForConnection(connection)) {
        completion(true);
        return;
    }
    appLock()->authorizeConsoleOrSFTPForConnection(connection, prefsWindow(), reason, std::move(completion));
}

// Reads the item's plain title, so the title has to be set before this call.
void QMSConnectionViewController::decorateProtectedMenuItem(MenuItem &item, const QMSConnection::Pointer &connection) const {
    auto lock = appLock();
    if (!consolesProtected(lock, prefsController())) return;
    const std::string symbol = lock->isConsoleOrSFTPUnlockedForConnection(connection) ? "lock.open" : "lock";
    auto attachment = std::make_shared<TextAttachment>();
    attachment->image = QMSSymbolImage(symbol, kImageNameLockLockedTemplate);
    // The negative y lowers the 18-point icon 3 points below the text baseline, which lines it up
    // with the title.
    attachment->bounds = {0, -3, 18, 18};
    AttributedString title(item.title() + "  ");
    title.append(AttributedString::withAttachment(attachment));
    item.setAttributedTitle(title);
}

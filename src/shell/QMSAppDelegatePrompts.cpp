// The application delegate's prompts: the launch check of the transparent-proxy extension with
// its version prompt, the launch restore of the proxy, the UDP relay consent queue and the
// re-titling of menus after a language change.

#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/appkit/Alert.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/UserDefaults.h"
#include "shell/QMSAppDelegate.h"
#include "shell/QMSMainMenu.h"
#include "shell/QMSToast.h"

namespace {

constexpr ToastKind kErrorToast = 2, kSuccessToast = 3;

}  // namespace

std::string QMSCurrentAppVersionIdentifier() {
    auto bundle = foundation::Bundle::main();
    // Joins version and build, so 2.1 with build 40 gives "2.1/40". A new build alone changes the
    // text, and a dismissal stored for an earlier one no longer matches.
    return bundle.shortVersion() + "/" + bundle.version();
}

// ---- Launch check and version prompt --------------------------------------------------------

void QMSAppDelegate::checkProxyExtensionOnLaunch() {
    std::weak_ptr<bool> alive = alive_;
    proxyService()->refreshExtensionStateWithCompletion([this, alive](ProxyExtensionState, std::optional<foundation::Error> error) {
        if (!alive.lock()) return;
        // A failed check leaves launchProxyVersionCheckFinished_ as it was, so it opens the way to
        // neither the prompt nor the launch restore.
        if (error) {
            QMS_LOG_WARN("Could not check Transparent Proxy extension version (%@:%ld)", error->domain, static_cast<long long>(error->code));
            return;
        }
        // Must be set before the restore is tried, because restoreProxyAfterLaunchIfNeeded refuses
        // to run without it.
        launchProxyVersionCheckFinished_ = true;
        if (!proxyService()->extensionVersionMismatch()) {
            restoreProxyAfterLaunchIfNeeded();
            return;
        }
        // The prompt is skipped just when the stored text equals the running version's identifier.
        // An absent value, another type or another version lets it appear.
        auto dismissed = foundation::UserDefaults::standard().object(QMSProxyVersionPromptDismissedVersionKey);
        if (!dismissed || !dismissed->isString() || *dismissed->asString() != QMSCurrentAppVersionIdentifier()) {
            proxyVersionPromptPending_ = true;
            presentProxyVersionPromptIfNeeded();
        }
    });
}

void QMSAppDelegate::presentProxyVersionPromptIfNeeded() {
    // An early return here or below leaves the pending flag set, so the prompt is tried again when
    // the preferences window is shown or a sheet on it ends.
    if (!proxyVersionPromptPending_ || proxyVersionPromptShown_ || locked()) return;
    auto window = prefsWindowController_ ? prefsWindowController_->window() : nullptr;
    if (!window || window->attachedSheet()) return;
    // Remembered so that a window opened just for this prompt can be closed again after it.
    const bool wasVisible = window->isVisible();
    if (!wasVisible) showPrefsWindow();
    // Checked again because showPrefsWindow may have put up the unlock panel instead of the
    // window, or a sheet may have appeared meanwhile.
    if (!window->isVisible() || window->attachedSheet()) return;
    // Both flags change before the sheet opens. showPrefsWindow may have queued another attempt,
    // which now finds nothing pending and returns.
    proxyVersionPromptPending_ = false;
    proxyVersionPromptShown_ = true;

    auto service = proxyService();
    // An unknown or empty version is shown as a dash, giving for example "2.1 (build -)" when just
    // the build is unknown.
    auto orDash = [](const std::optional<std::string> &text) { return text && !text->empty() ? *text : std::string("-"); };
    auto alert = appkit::Alert::make();
    alert->setAlertStyle(appkit::AlertStyle::Warning);
    alert->setMessageText(QMSLocalizedString("Transparent Proxy extension version mismatch"));
    alert->setInformativeText(
        foundation::QMSFormat(QMSLocalizedString("Installed extension: %@ (build %@)"), orDash(service->installedExtensionVersion()),
                              orDash(service->installedExtensionBuild())) +
        "\n" +
        foundation::QMSFormat(QMSLocalizedString("Bundled extension: %@ (build %@)"), orDash(service->bundledExtensionVersion()),
                              orDash(service->bundledExtensionBuild())) +
        "\n" + QMSLocalizedString("Reinitialize to use the bundled version. Active proxy connections may briefly disconnect."));
    alert->addButtonWithTitle(QMSLocalizedString("Reinitialize"))->setKeyEquivalent("\r");
    alert->addButtonWithTitle(QMSLocalizedString("Later"));
    alert->setShowsSuppressionButton(true);
    alert->suppressionButton()->setTitle(QMSLocalizedString("Don't Remind Me Again for This Version"));
    alert->suppressionButton()->setState(appkit::ControlStateValue::Off);

    std::weak_ptr<bool> alive = alive_;
    // The window is held weakly, so a long reinitialization does not keep it alive; it is locked
    // again at each use.
    std::weak_ptr<appkit::Window> weakWindow = window;
    // The handler captures the alert itself because it reads the suppression checkbox after the
    // sheet has been answered.
    alert->beginSheetModal(window, [this, alive, alert, weakWindow, wasVisible](appkit::ModalResponse response) {
        if (!alive.lock()) return;
        auto window = weakWindow.lock();
        if (response == appkit::Response::AlertFirstButton) {
            prefsWindowController_->showProxyView();
            proxyService()->reinitializeExtensionWithCompletion([this, alive, weakWindow](std::optional<foundation::Error> error) {
                if (!alive.lock()) return;
                if (error) {
                    QMSToastShow(weakWindow.lock(), kErrorToast, error->localizedDescription());
                    return;
                }
                // A reinitialization without an error does not prove that the bundled version is
                // in use, so the state is read again and a remaining mismatch is reported as an
                // error.
                proxyService()->refreshExtensionStateWithCompletion(
                    [this, alive, weakWindow](ProxyExtensionState, std::optional<foundation::Error> error) {
                        if (!alive.lock()) return;
                        auto service = proxyService();
                        if (error)
                            QMSToastShow(weakWindow.lock(), kErrorToast, error->localizedDescription());
                        else if (service->extensionVersionMismatch())
                            QMSToastShow(weakWindow.lock(), kErrorToast,
                                         QMSLocalizedString("The system is still using a different Transparent Proxy extension "
                                                            "version. Restart the computer and reinitialize it again."));
                        else
                            QMSToastShow(weakWindow.lock(), kSuccessToast, service->statusText());
                    });
            });
            // Leaves the window open, even if the prompt opened it, because the proxy view and the
            // result messages appear there.
            return;
        }
        // The checkbox counts only together with Later; ticking it and choosing Reinitialize
        // stores nothing.
        if (response == appkit::Response::AlertSecondButton &&
            alert->suppressionButton()->state() == appkit::ControlStateValue::On)
            foundation::UserDefaults::standard().set(QMSProxyVersionPromptDismissedVersionKey,
                                                     foundation::Value(QMSCurrentAppVersionIdentifier()));
        if (!wasVisible && window) window->close();
    });
}

void QMSAppDelegate::proxyPromptSheetDidEnd() {
    std::weak_ptr<bool> alive = alive_;
    // Tried on a later pass of the main queue, not inside the notification, because the prompt
    // gives up while the window still has a sheet attached.
    foundation::DispatchQueue::main().async([this, alive] {
        if (alive.lock()) presentProxyVersionPromptIfNeeded();
    });
}

// ---- Launch restore -------------------------------------------------------------------------

void QMSAppDelegate::restoreProxyAfterLaunchIfNeeded() {
    auto service = proxyService();
    // Each condition must hold at the moment of the call. A blocked call leaves
    // launchProxyRestoreAttempted_ unset, so a later call can still do the restore, for instance
    // once the application is unlocked.
    if (launchProxyRestoreAttempted_ || !launchProxyVersionCheckFinished_ || locked() || !controller_ || terminationPending_ ||
        terminationCleanupComplete_ || service->isCheckingExtensionState() || service->extensionVersionMismatch())
        return;
    // Set before the asynchronous work starts, so a second call during the restore does nothing,
    // and a failed restore is not repeated through this method.
    launchProxyRestoreAttempted_ = true;
    std::weak_ptr<bool> alive = alive_;
    service->restorePreviousRunningStateWithCompletion([this, alive](std::optional<foundation::Error> error) {
        if (!alive.lock()) return;
        // The menu item is refreshed on success and failure alike, since either may have changed
        // the proxy's state.
        refreshProxyStatusMenuItem();
        if (!error) return;
        // Cancelling is the user's own decision: it is logged as information and no error message
        // appears.
        if (error->is(foundation::kCocoaErrorDomain, foundation::kUserCancelledError)) {
            QMS_LOG_INFO("Transparent Proxy event=launch_restore result=cancelled");
            return;
        }
        // The description tells which step or wait ended the restore (codes such as ETIMEDOUT are
        // shared by several); the start's errors carry no secrets.
        QMS_LOG_WARN("Transparent Proxy event=launch_restore result=error error_domain=%@ error_code=%ld error_description=\"%@\"",
                     error->domain, static_cast<long long>(error->code), error->localizedDescription());
        QMSToastShow(mainWindow(), kErrorToast, error->localizedDescription());
    });
}

// ---- UDP relay consent ----------------------------------------------------------------------

void QMSAppDelegate::udpRelayConsentRequested(const foundation::Notification &notification) {
    QMSConnection::Pointer connection;
    // Only connections post this name, with themselves as the object.
    if (notification.object)
        connection = std::const_pointer_cast<QMSConnection>(
            static_cast<const QMSConnection *>(notification.object)->weak_from_this().lock());
    if (connection && connection->socksUDPConsentPending()) {
        // A request may name the revision it was posted for. If the connection has moved on, say
        // from 3 to 4, the old request is dropped; a request without a revision is accepted.
        if (const auto *revision = notification.userInfo.find("revision");
            revision && revision->asInteger() && std::uint64_t(*revision->asInteger()) != connection->socksUDPConsentRevision())
            return;
        // One consent alert is open at a time. Later requests wait in order, and a connection
        // already in the queue is not added twice.
        if (udpConsentAlertActive_) {
            for (const auto &queued : udpConsentQueue_)
                if (queued == connection) return;
            udpConsentQueue_.push_back(connection);
            return;
        }
        if (!locked() && connection->isActive()) {
            showConsentAlert(connection);
            return;
        }
        // No question can be asked while locked or for an inactive connection, so the request is
        // refused, its pending mark is cleared and the queue moves on.
        connection->setSocksUDPConsentDenied(true);
        connection->setSocksUDPConsentPending(false);
        processNextUDPRelayConsent();
        return;
    }
    // The connection is gone or no longer waits for an answer. Unless an alert is open, the next
    // queued request gets its turn, so one outdated entry does not stall the rest.
    if (!udpConsentAlertActive_) processNextUDPRelayConsent();
}

void QMSAppDelegate::showConsentAlert(const QMSConnection::Pointer &connection) {
    // Set before the alert appears, because more requests can arrive while it is open and must
    // then be queued.
    udpConsentAlertActive_ = true;
    // Revision and endpoint are copied now, so answerConsent can tell whether the connection
    // changed while the question was on screen.
    const std::uint64_t revision = connection->socksUDPConsentRevision();
    const foundation::Dictionary endpoint = connection->socksUDPEndpoint();
    std::string name = connection->name();
    if (name.empty()) name = "SOCKS";

    auto alert = appkit::Alert::make();
    alert->setMessageText(foundation::QMSFormat(QMSLocalizedString("Allow UDP over SSH for “%@”?"), name));
    alert->setInformativeText(QMSLocalizedString(
        "Allow Tallowgate to detect Python 3 and run its built-in UDP relay script on this SSH server? This permission "
        "applies to this server and account only. TCP proxying does not require this permission."));
    // The refusal is the first button, which makes Allow the second. The handler below tests for
    // the second, so the order here and that test must change together.
    alert->addButtonWithTitle(QMSLocalizedString("Don't Allow"));
    alert->addButtonWithTitle(QMSLocalizedString("Allow"));
    alert->setShowsSuppressionButton(true);
    alert->suppressionButton()->setTitle(QMSLocalizedString("Don't ask again for this server and account"));

    appkit::Application::shared().activate(true);
    std::weak_ptr<bool> alive = alive_;
    auto handle = [this, alive, alert, connection, revision, endpoint](appkit::ModalResponse response) {
        if (!alive.lock()) return;
        answerConsent(connection, revision, endpoint, response == appkit::Response::AlertSecondButton,
                      alert->suppressionButton()->state() == appkit::ControlStateValue::On);
    };
    auto window = mainWindow();
    // A sheet needs a visible window without another sheet; otherwise the alert runs modally. The
    // sheet answers later and the modal alert before this method returns, but both go through the
    // same handler.
    if (window && window->isVisible() && !window->attachedSheet())
        alert->beginSheetModal(window, handle);
    else
        handle(alert->runModal());
}

void QMSAppDelegate::answerConsent(const QMSConnection::Pointer &connection, std::uint64_t revision,
                                   const foundation::Dictionary &endpoint, bool allow, bool remember) {
    // The answer belongs to an older request, so none of it is applied. The connection's pending
    // mark stays, as it now stands for the newer revision.
    if (connection->socksUDPConsentRevision() != revision) {
        udpConsentAlertActive_ = false;
        processNextUDPRelayConsent();
        return;
    }
    // Consent covers the endpoint that was shown. If the application was locked, the connection
    // stopped or the endpoint changed in the meantime, even Allow is treated as a refusal.
    const bool stillValid = !locked() && connection->isActive() && connection->socksUDPEndpoint() == endpoint;
    const bool granted = allow && stillValid;
    connection->setSocksUDPConsentDenied(!granted);
    // This grant lives on the connection object and is set whether or not the answer is to be
    // remembered; a refusal clears it.
    connection->setSocksUDPRuntimeAuthorizedEndpoint(granted ? std::optional<foundation::Dictionary>(endpoint) : std::nullopt);
    // A refusal can be remembered as well as a grant, but an answer that is no longer valid is not
    // written to the settings.
    if (stillValid && remember && controller_) {
        const foundation::Value uuid = connection->storedConfigForKey(ConnectionConfigKey::UUID);
        // The stored entry must be this very object. A connection that was removed, or replaced by
        // another under the same UUID, must not have its settings saved.
        if (uuid.isString() && controller_->findConnectionWithUUID(*uuid.asString()) == connection) {
            // A full copy from before the change, put back if saving fails so that memory and disk
            // agree. The runtime answer set above still applies.
            const foundation::Dictionary kept = connection->connectionConfig();
            connection->updateConnectionConfig([&](foundation::Dictionary &config) {
                config.set(ConnectionConfigKey::socksUDPEnabled, foundation::Value(granted));
                if (granted) {
                    config.set(ConnectionConfigKey::socksUDPAuthorizedEndpoint, foundation::Value(endpoint));
                    config.erase(ConnectionConfigKey::socksUDPDismissedEndpoint);
                } else {
                    config.set(ConnectionConfigKey::socksUDPDismissedEndpoint, foundation::Value(endpoint));
                }
            });
            if (!controller_->saveConnections()) {
                connection->setConnectionConfig(kept);
                QMSToastShow(mainWindow(), kErrorToast, QMSLocalizedString("Could not save settings."));
            }
        }
    }
    connection->setSocksUDPConsentPending(false);
    // Cleared before the queue moves on; otherwise the next request would find an alert marked as
    // open and be queued again.
    udpConsentAlertActive_ = false;
    processNextUDPRelayConsent();
}

void QMSAppDelegate::processNextUDPRelayConsent() {
    if (udpConsentQueue_.empty()) return;
    QMSConnection::Pointer next = udpConsentQueue_.front();
    udpConsentQueue_.pop_front();
    std::weak_ptr<bool> alive = alive_;
    // The closure holds the connection, so the bare pointer placed in the notification stays valid
    // during the call.
    foundation::DispatchQueue::main().async([this, alive, next] {
        if (!alive.lock()) return;
        foundation::Notification notification;
        notification.name = QMSUDPRelayConsentRequestedNotification;
        notification.object = next.get();
        // Goes through the normal entry point, so the pending mark, lock and activity are checked
        // afresh at this connection's turn. With B and C queued behind A, answering A brings up B;
        // if B no longer waits, C follows. Should another alert have opened meanwhile, the
        // connection is queued again.
        udpRelayConsentRequested(notification);
    });
}

// ---- Language -------------------------------------------------------------------------------

void QMSAppDelegate::languageDidChange() {
    if (prefsWindowController_) prefsWindowController_->refreshLocalizedContent();
    if (controller_) controller_->refreshLocalizedContent();
    refreshLocalizedMenuItems();
    if (appLock_) appLock_->refreshUnlockPanelLocalization();
}

void QMSAppDelegate::refreshLocalizedMenuItems() {
    refreshProxyStatusMenuItem();
    if (auto statusMenu = menu_.lock()) {
        auto self = sharedAs<appkit::Responder>();
        for (const auto &item : statusMenu->items()) {
            // Items aimed at other targets keep their titles, since this method knows just the
            // delegate's own actions.
            if (item->isSeparatorItem() || item->target() != self) continue;
            // Items are recognised by action name because their titles change with the language.
            // Both preferences actions get the same title.
            const std::string &action = item->action().name;
            if (action == "showPrefsWindow:" || action == "showGeneralPreferences:")
                item->setTitle(QMSLocalizedString("Preferences..."));
            else if (action == "quit:")
                item->setTitle(QMSLocalizedString("Quit"));
        }
    }
    if (auto mainMenu = appkit::Application::shared().mainMenu()) refreshLocalizedMenu(*mainMenu);
}

void QMSAppDelegate::refreshLocalizedMenu(appkit::Menu &menu) { QMSRefreshLocalizedMenu(menu); }

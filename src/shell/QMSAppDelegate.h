#pragma once
// The application delegate's status-menu side: the status item with its icon images, tool tip
// and update dot, and the entries it keeps at the top of the status menu (show or hide the main
// window, "Lock Now" with its Option alternate "Hide Window", and the transparent-proxy entry).
// It also runs the application's life: launch and set-up, showing the main window, quit and
// termination, the single-instance hand-off, the launch check and restore of the transparent
// proxy, the UDP relay consent and the re-titling of menus after a language change.
// Main thread only, except setUpdateReminderVisible, which hops to the main queue.

#include <functional>
#include <memory>
#include <deque>
#include <optional>
#include <string>

#include "platform/appkit/Application.h"
#include "platform/appkit/Geometry.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/View.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "shell/QMSAppControllerInterface.h"
#include "shell/QMSAppLockInterface.h"
#include "shell/QMSPrefsWindowControllerInterface.h"
#include "shell/QMSProxyServiceInterface.h"

// Standard user default: the application version identifier for which the user chose not to be
// reminded of a transparent-proxy extension version mismatch.
inline constexpr const char *QMSProxyVersionPromptDismissedVersionKey = "QMSProxyVersionPromptDismissedVersion";
// "<short version>/<build>" of the application, each empty when unknown.
std::string QMSCurrentAppVersionIdentifier();

// The red dot on the status button; clicks pass through it to the button.
class QMSStatusUpdateDotView : public appkit::View {
public:
    using appkit::View::View;
    std::shared_ptr<appkit::View> hitTest(appkit::Point) override { return nullptr; }
};

namespace sys {
class ScriptCommandServer;
}

class QMSAppDelegate : public appkit::Responder, public appkit::ApplicationDelegate, public appkit::MenuDelegate {
public:
    QMSAppDelegate();
    ~QMSAppDelegate() override;

    // ---- Collaborators (the application installs the real ones) -----------------------------
    void setProxyService(std::shared_ptr<QMSProxyServiceInterface> service) { proxyService_ = std::move(service); }
    std::shared_ptr<QMSProxyServiceInterface> proxyService() const;
    void setPrefsWindowController(std::shared_ptr<QMSPrefsWindowControllerInterface> prefs) { prefsWindowController_ = std::move(prefs); }
    std::shared_ptr<QMSPrefsWindowControllerInterface> prefsWindowController() const { return prefsWindowController_; }
    void setAppLock(std::shared_ptr<QMSAppLockInterface> lock) { appLock_ = std::move(lock); }
    std::shared_ptr<QMSAppLockInterface> appLock() const { return appLock_; }
    // Shows a modal alert for an error of a proxy action (tests replace it).
    void setErrorPresenter(std::function<void(const foundation::Error &)> presenter) { errorPresenter_ = std::move(presenter); }

    // ---- Menus ------------------------------------------------------------------------------
    // The status menu holding "Preferences..." and "Quit" with this delegate as target.
    std::shared_ptr<appkit::Menu> menu() const { return menu_.lock(); }
    void setMenu(const std::shared_ptr<appkit::Menu> &menu) { menu_ = menu; }
    // Builds the status menu ("Preferences..." and "Quit") with this delegate as target.
    std::shared_ptr<appkit::Menu> makeStatusMenu();
    // Builds the main menu (application, Edit, Window) with this delegate as the target of
    // "Preferences..." and "Quit Tallowgate", and makes it the application's main menu.
    std::shared_ptr<appkit::Menu> installMainMenu();

    // ---- Status item ------------------------------------------------------------------------
    void setupStatusItem();
    std::shared_ptr<appkit::StatusItem> statusItem() const { return statusItem_; }
    std::shared_ptr<QMSStatusUpdateDotView> updateReminderDot() const { return updateReminderDot_; }

    // ---- Update dot -------------------------------------------------------------------------
    void setUpdateReminderVisible(bool visible, const std::string &version);
    const std::optional<std::string> &updateReminderText() const { return updateReminderText_; }
    void updateReminderMenuTrackingChanged(const foundation::Notification &notification);
    void pollUpdateReminderHover();
    void hideUpdateReminderTip();
    void suppressUpdateReminderTipUntilMouseLeaves();
    void showUpdateReminderTipBelowButtonFrame(const appkit::Rect &buttonFrame);
    std::shared_ptr<appkit::Panel> updateReminderTipPanel() const { return updateReminderTipPanel_; }
    bool updateReminderHoverTimerRunning() const { return updateReminderHoverTimer_ && updateReminderHoverTimer_->isValid(); }
    static constexpr double kHoverPollInterval = 0.15, kHoverDelay = 0.5;
    // The tip panel's frame for a tip width below buttonFrame inside visibleFrame.
    static appkit::Rect updateReminderTipFrame(const appkit::Rect &buttonFrame, double width, const appkit::Rect &visibleFrame);

    // ---- Delegate entries -------------------------------------------------------------------
    void installProxyStatusMenuItem();
    void refreshProxyStatusMenuItem();
    void refreshStatusMenuState() { refreshProxyStatusMenuItem(); }
    void refreshProxyExtensionState();
    void menuWillOpen(appkit::Menu &menu) override;
    bool validateMenuItem(const appkit::MenuItem &item) const;
    void proxyStatusDidChange();
    void toggleProxyFromStatusMenu();

    std::shared_ptr<appkit::MenuItem> proxyStatusMenuItem() const { return proxyStatusMenuItem_; }
    std::shared_ptr<appkit::MenuItem> proxyNoticeMenuItem() const { return proxyNoticeMenuItem_; }
    std::shared_ptr<appkit::MenuItem> mainWindowStatusMenuItem() const { return mainWindowStatusMenuItem_; }
    std::shared_ptr<appkit::MenuItem> lockStatusMenuItem() const { return lockStatusMenuItem_; }
    std::shared_ptr<appkit::MenuItem> hideWindowStatusMenuItem() const { return hideWindowStatusMenuItem_; }
    bool proxyMenuActionPending() const { return proxyMenuActionPending_; }

    // ---- Launch ------------------------------------------------------------------------------
    using ControllerFactory = std::function<std::shared_ptr<QMSAppControllerInterface>(QMSAppDelegate &)>;
    using PrefsFactory = std::function<std::shared_ptr<QMSPrefsWindowControllerInterface>()>;
    // How set-up creates the status-menu controller (default: the stand-in without connections)
    // and the main window's controller (default: the stand-in window).
    void setControllerFactory(ControllerFactory factory) { controllerFactory_ = std::move(factory); }
    void setPrefsWindowControllerFactory(PrefsFactory factory) { prefsFactory_ = std::move(factory); }
    std::shared_ptr<QMSAppControllerInterface> controller() const { return controller_; }
    // The interface is loaded: the status item and the hand-off observer (guard owners only).
    void awakeFromNib();
    void applicationDidFinishLaunching() override;
    // Schedules set-up once, 150 ms or more from now, after logging was prepared off the main thread.
    void scheduleApplicationSetup();
    void setupApplication();
    void prepareForSilentStartup() { suppressPreferencesOnLaunch_ = true; }
    void showPrefsWindow();
    void showGeneralPreferences();
    bool applicationShouldHandleReopen(bool hasVisibleWindows) override;
    std::shared_ptr<appkit::Menu> applicationDockMenu() override;
    void handleInstanceHandoff();
    static constexpr double kSetupDelay = 0.15;
    bool applicationSetupScheduled() const { return applicationSetupScheduled_; }

    // ---- Quit --------------------------------------------------------------------------------
    // Confirms when connections are active, then asks the application to terminate.
    void quit();
    appkit::TerminateReply applicationShouldTerminate() override;
    bool terminationPending() const { return terminationPending_; }
    bool terminationCleanupComplete() const { return terminationCleanupComplete_; }

    // ---- Prompts -------------------------------------------------------------------------------
    void checkProxyExtensionOnLaunch();
    void presentProxyVersionPromptIfNeeded();
    void proxyPromptSheetDidEnd();
    void restoreProxyAfterLaunchIfNeeded();
    void udpRelayConsentRequested(const foundation::Notification &notification);
    void processNextUDPRelayConsent();
    void languageDidChange();
    void refreshLocalizedMenuItems();
    void refreshLocalizedMenu(appkit::Menu &menu);
    bool proxyVersionPromptPending() const { return proxyVersionPromptPending_; }
    bool proxyVersionPromptShown() const { return proxyVersionPromptShown_; }
    bool udpConsentAlertActive() const { return udpConsentAlertActive_; }
    size_t udpConsentQueueLength() const { return udpConsentQueue_.size(); }

private:
    bool locked() const { return appLock_ && appLock_->appLocked(); }
    bool masterPasswordConfigured() const { return appLock_ && appLock_->masterPasswordConfigured(); }
    // "Lock Now" is offered only on a master password whose item was read (one the keyring cannot
    // tell about could not be unlocked with).
    bool lockEntryEnabled() const { return appLock_ && appLock_->masterPasswordReadable() && !locked(); }
    bool mainWindowShown() const;
    std::shared_ptr<appkit::MenuItem> makeEntry(const char *actionName, std::function<void()> run);
    void presentError(const foundation::Error &error);

    // Fields in the order the delegate keeps them.
    std::shared_ptr<appkit::StatusItem> statusItem_;
    std::weak_ptr<appkit::Menu> menu_;
    std::shared_ptr<QMSStatusUpdateDotView> updateReminderDot_;
    std::shared_ptr<appkit::Panel> updateReminderTipPanel_;
    std::optional<std::string> updateReminderText_;
    std::shared_ptr<foundation::Timer> updateReminderHoverTimer_;
    double updateReminderHoverStart_ = 0;
    bool updateReminderMenuTracking_ = false;
    bool updateReminderSuppressUntilExit_ = false;
    std::shared_ptr<appkit::MenuItem> proxyStatusMenuItem_;
    // Below the proxy entry, disabled: why the proxy does not intercept (hidden when all is well).
    std::shared_ptr<appkit::MenuItem> proxyNoticeMenuItem_;
    std::shared_ptr<appkit::MenuItem> mainWindowStatusMenuItem_;
    std::shared_ptr<appkit::MenuItem> lockStatusMenuItem_;
    std::shared_ptr<appkit::MenuItem> hideWindowStatusMenuItem_;
    bool proxyMenuActionPending_ = false;
    bool applicationSetupScheduled_ = false;
    bool terminationPending_ = false;
    // The second of a quit's wait whose log line is due next.
    double nextQuitWaitLog_ = 0;
    bool terminationCleanupComplete_ = false;
    bool showPreferencesWhenReady_ = false;
    bool suppressPreferencesOnLaunch_ = false;
    bool showGeneralPreferencesWhenReady_ = false;
    std::shared_ptr<QMSAppControllerInterface> controller_;
    bool udpConsentAlertActive_ = false;
    bool proxyVersionPromptPending_ = false;
    bool proxyVersionPromptShown_ = false;
    bool launchProxyVersionCheckFinished_ = false;
    bool launchProxyRestoreAttempted_ = false;
    std::deque<QMSConnection::Pointer> udpConsentQueue_;

    void launchBlock();
    bool mainWindowVisible() const;
    std::shared_ptr<appkit::Window> mainWindow() const;
    void showConsentAlert(const QMSConnection::Pointer &connection);
    void answerConsent(const QMSConnection::Pointer &connection, std::uint64_t revision,
                       const foundation::Dictionary &endpoint, bool allow, bool remember);
    void finishTermination(std::optional<foundation::Error> error);
    // Waits (on the main queue) until every stopped connection has ended or deadline (uptime)
    // has passed, then flushLogsAndReply.
    void waitForStoppedConnections(double deadline, std::optional<foundation::Error> error);
    // Writes the log, then answers the termination request (error: the quit is refused).
    void flushLogsAndReply(std::optional<foundation::Error> error);

    std::shared_ptr<QMSProxyServiceInterface> proxyService_;
    std::shared_ptr<QMSPrefsWindowControllerInterface> prefsWindowController_;
    std::shared_ptr<QMSAppLockInterface> appLock_;
    std::function<void(const foundation::Error &)> errorPresenter_;
    std::shared_ptr<appkit::Menu> ownedStatusMenu_;
    ControllerFactory controllerFactory_;
    PrefsFactory prefsFactory_;
    foundation::ObserverToken proxyObserver_, beginTrackingObserver_, endTrackingObserver_;
    foundation::ObserverToken handoffObserver_, sheetObserver_, consentObserver_, languageObserver_;
    // The scripting command endpoint (QMSAppDelegateScripting.cpp): listens from launch-finished.
    std::shared_ptr<sys::ScriptCommandServer> scriptingEndpoint_;
    void startScriptingEndpoint();

public:
    // nullptr before launch-finished, or when the endpoint could not listen (another copy holds it).
    const std::shared_ptr<sys::ScriptCommandServer> &scriptingEndpoint() const { return scriptingEndpoint_; }

private:
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

#pragma once
// The application delegate's status-menu side: the status item with its icon images, tool tip
// and update dot, and the entries it keeps at the top of the status menu (show or hide the main
// window, "Lock Now" with its Option alternate "Hide Window", and the transparent-proxy entry).
// Main thread only, except setUpdateReminderVisible, which hops to the main queue.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/appkit/Application.h"
#include "platform/appkit/Geometry.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/View.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "shell/QMSAppLockInterface.h"
#include "shell/QMSPrefsWindowControllerInterface.h"
#include "shell/QMSProxyServiceInterface.h"

// The red dot on the status button; clicks pass through it to the button.
class QMSStatusUpdateDotView : public appkit::View {
public:
    using appkit::View::View;
    std::shared_ptr<appkit::View> hitTest(appkit::Point) override { return nullptr; }
};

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
    // Handlers of "Preferences..." and "Quit"; the launch code installs them.
    void setShowGeneralPreferencesHandler(std::function<void()> h) { showGeneralPreferences_ = std::move(h); }
    void setQuitHandler(std::function<void()> h) { quit_ = std::move(h); }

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
    // Called after each proxy state change (restoring the proxy after launch comes later).
    void setProxyStatusChangeFollowUp(std::function<void()> h) { proxyStatusFollowUp_ = std::move(h); }

    std::shared_ptr<appkit::MenuItem> proxyStatusMenuItem() const { return proxyStatusMenuItem_; }
    std::shared_ptr<appkit::MenuItem> mainWindowStatusMenuItem() const { return mainWindowStatusMenuItem_; }
    std::shared_ptr<appkit::MenuItem> lockStatusMenuItem() const { return lockStatusMenuItem_; }
    std::shared_ptr<appkit::MenuItem> hideWindowStatusMenuItem() const { return hideWindowStatusMenuItem_; }
    bool proxyMenuActionPending() const { return proxyMenuActionPending_; }

private:
    bool locked() const { return appLock_ && appLock_->appLocked(); }
    bool masterPasswordConfigured() const { return appLock_ && appLock_->masterPasswordConfigured(); }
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
    std::shared_ptr<appkit::MenuItem> mainWindowStatusMenuItem_;
    std::shared_ptr<appkit::MenuItem> lockStatusMenuItem_;
    std::shared_ptr<appkit::MenuItem> hideWindowStatusMenuItem_;
    bool proxyMenuActionPending_ = false;

    std::shared_ptr<QMSProxyServiceInterface> proxyService_;
    std::shared_ptr<QMSPrefsWindowControllerInterface> prefsWindowController_;
    std::shared_ptr<QMSAppLockInterface> appLock_;
    std::function<void(const foundation::Error &)> errorPresenter_;
    std::function<void()> showGeneralPreferences_, quit_, proxyStatusFollowUp_;
    std::shared_ptr<appkit::Menu> ownedStatusMenu_;
    foundation::ObserverToken proxyObserver_, beginTrackingObserver_, endTrackingObserver_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

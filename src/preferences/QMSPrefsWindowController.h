#pragma once
// The main window: a toolbar of six tabs, the selected tab's view in the content area, the Proxy
// tab's four sub-tabs, the saved frame and zoom state, the window's reaction to full-screen
// traffic panels, the texts after a language change, and the navigation operations through which
// menus, panes and the application delegate open a tab, sub-tab or sheet.
//
// Main thread only. Make it with make(), set the connection tree, the settings, the management
// client and the status-menu controller, then load the window (window()): the panes are created
// then and get what was handed in.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connections/QMSConnectionViewController.h"
#include "logviews/QMSLogViewController.h"
#include "logviews/QMSProxyRuleOpener.h"
#include "model/QMSAppConfig.h"
#include "model/QMSConnections.h"
#include "platform/appkit/SegmentedControl.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/Toolbar.h"
#include "platform/appkit/ViewController.h"
#include "platform/foundation/NotificationCenter.h"
#include "preferences/QMSGeneralViewController.h"
#include "preferences/QMSPrefsPages.h"
#include "preferences/QMSPrefsTab.h"
#include "proxypanes/QMSManualProxySectionHost.h"
#include "proxypanes/QMSProxyViewController.h"
#include "shell/QMSConnectionManager.h"
#include "shell/QMSController.h"
#include "shell/QMSPrefsWindowControllerInterface.h"

// 0 none, 1 the screen's full visible height (width and x kept), 2 the whole visible frame.
using PrefsZoomMode = long;

// User defaults of the window.
inline constexpr const char *QMSPrefsWindowFrameKey = "QMSPrefsWindowFrame";
inline constexpr const char *QMSPrefsWindowZoomModeKey = "QMSPrefsWindowZoomMode";
inline constexpr const char *QMSPrefsWindowLastDisplayUUIDKey = "QMSPrefsWindowLastDisplayUUID";

// The display UUID text of screen; none when it has none.
std::optional<std::string> QMSDisplayUUIDForScreen(const appkit::Screen &screen);

class QMSPrefsWindowController : public appkit::WindowController,
                                 public QMSPrefsWindowControllerInterface,
                                 public QMSConnectionPaneOwner,
                                 public QMSProxyRuleOpener,
                                 public QMSManualProxyPrefsCommands,
                                 public appkit::WindowDelegate,
                                 public appkit::ToolbarDelegate {
public:
    static std::shared_ptr<QMSPrefsWindowController> make();
    QMSPrefsWindowController() = default;
    ~QMSPrefsWindowController() override;

    // The pages other libraries build (set before the window loads).
    static void setPageFactories(QMSPrefsPageFactories factories);
    static const QMSPrefsPageFactories &pageFactories();

    // ---- Handed in before the window loads
    void setController(const std::shared_ptr<QMSController> &controller) { controller_ = controller; }
    void setConnectionList(QMSConnections::Pointer list) { connectionList_ = std::move(list); }
    void setAppConfig(std::shared_ptr<QMSAppConfig> config) { appConfig_ = std::move(config); }
    void setConnectionManager(std::shared_ptr<QMSConnectionManager> manager) { managementClient_ = std::move(manager); }
    const QMSConnections::Pointer &connectionList() const { return connectionList_; }
    const std::shared_ptr<QMSConnectionManager> &managementClient() const { return managementClient_; }

    // ---- What the shell asks of the main window
    std::shared_ptr<appkit::Window> window() override { return WindowController::window(); }
    bool isWindowLoaded() const override { return WindowController::isWindowLoaded(); }
    // Centres the window on the last used screen unless it is zoomed or its frame was restored,
    // shows it, then scrolls the shown log to its newest entry on the next main-queue turn.
    void showWindow() override;
    void showGeneralView() override;
    void showProxyView() override;
    void refreshLocalizedContent() override;
    bool presentPendingUpdateFromStatusMenu() override;
    std::shared_ptr<appkit::Screen> lastUsedScreen() override;
    void showMasterPasswordSetup() override;

    // ---- What the connections pane asks of its owner
    std::shared_ptr<QMSConnectionManagerInterface> connectionManager() override;
    std::shared_ptr<QMSController> controller() override { return controller_.lock(); }
    std::shared_ptr<QMSAppConfig> appConfig() override { return appConfig_; }

    // ---- Building
    void loadWindow() override;
    void awakeFromNib();
    void windowDidLoad() override;
    void refreshWindowSubtitle();

    // ---- Frame and zoom
    void moveWindowToLastUsedScreen();
    void restoreWindowState();
    void saveWindowState();
    void toggleZoomMode(PrefsZoomMode mode, appkit::Window &window);
    PrefsZoomMode zoomModeForCurrentEvent() const;
    void toggleScreenZoom();
    // The frame size the window needs for a content size of 920 x 715.
    appkit::Size minimumFrameSize() const;
    PrefsZoomMode zoomMode() const { return zoomMode_; }
    appkit::Rect frameBeforeZoom() const { return frameBeforeZoom_; }
    bool restoredWindowFrame() const { return restoredWindowFrame_; }

    // ---- Full-screen traffic panels
    void trafficWindowWillEnterFullScreen(appkit::Window *window);
    void trafficWindowDidExitFullScreen(appkit::Window *window);
    void schedulePrefsRestoreAfterTrafficFullscreen();
    void restorePrefsWindowIfBackOnNormalSpace();
    bool prefsHiddenForTrafficFullscreen() const { return prefsHiddenForTrafficFullscreen_; }
    static constexpr double kTrafficFullscreenRestoreDelay = 1.5;

    // ---- Tabs and sub-tabs
    // Switches to the tab of item (none: Connections); see the tab table.
    void setPrefsView(const appkit::ToolbarItem *item);
    void routingSubtabChanged();
    void showSelectedRoutingSubtab();
    std::shared_ptr<appkit::View> currentView() const { return currentView_.lock(); }
    // The tab now shown, if any.
    std::optional<PrefsTab> currentTab() const { return currentTab_; }

    // ---- Navigation
    void showProxyRulesView() override;
    void beginAddingProxyRule() override { beginAddingProxyRuleWithProxyID(std::nullopt); }
    void beginAddingProxyRuleWithProxyID(const std::optional<std::string> &proxyID) override;
    void toggleTransparentProxyWithCompletion(QMSProxyViewController::Completion completion) override;
    // The proxy servers pane's sheets and operations on this window, for the connections pane's
    // Proxy Servers section.
    void beginAddingProxyServer() override;
    void beginEditingProxyServerWithID(const std::string &proxyID) override;
    void testProxyServerWithID(const std::string &proxyID) override;
    void confirmRemovingProxyServerWithID(const std::string &proxyID) override;
    std::optional<std::string> duplicateProxyServerWithID(const std::string &proxyID) override;
    void beginProxyRule(const std::string &application, const std::string &targetHost, const std::string &targetPort,
                        const std::string &proxyReference) override;

    // ---- Window delegate
    void windowWillClose(appkit::Window &window) override;
    void windowDidMove(appkit::Window &window) override;
    void windowDidResize(appkit::Window &window) override;
    bool windowShouldZoom(appkit::Window &window, appkit::Rect toFrame) override;

    // ---- Toolbar delegate
    std::shared_ptr<appkit::ToolbarItem> itemForItemIdentifier(appkit::Toolbar &toolbar, const std::string &identifier,
                                                               bool willBeInserted) override;
    std::vector<std::string> defaultItemIdentifiers(appkit::Toolbar &toolbar) override;
    std::vector<std::string> selectableItemIdentifiers(appkit::Toolbar &toolbar) override;

    // ---- Panes (created when the window loads)
    static constexpr appkit::Size kSharedContentSize{920, 715};
    std::shared_ptr<QMSConnectionViewController> connectionViewController;
    std::shared_ptr<QMSGeneralViewController> generalViewController;
    std::shared_ptr<QMSLogViewController> logViewController, routingLogViewController;
    std::shared_ptr<QMSProxyViewController> proxyViewController;
    QMSPrefsPage dnsPage, rulesPage, automationPage, infoPage;
    std::shared_ptr<appkit::View> contentHostView, routingSectionView, routingSubtabContentView;
    std::shared_ptr<appkit::SegmentedControl> routingSubtabControl;
    std::shared_ptr<appkit::TextField> routingExperimentalLabel;

private:
    // The window, with the proxy servers pane's view loaded for a sheet or alert on it.
    std::shared_ptr<appkit::Window> windowForProxySheet();
    // Makes the item of identifier the toolbar's selected one and switches to it; false when the
    // toolbar has no such item.
    bool selectTab(PrefsTab tab);
    std::shared_ptr<appkit::View> viewForTab(PrefsTab tab);
    std::shared_ptr<appkit::View> routingSubtabView(int segment);
    void reloadRoutingSubtab(int segment);
    void buildRoutingSection();
    void placeProxyControlsInHeader();
    // Puts the "Experimental" label beside the sub-tab control while the row has room for it
    // before the Start, Stop and Initialize buttons, else under the control.
    void arrangeRoutingHeader();
    void refreshRoutingLabels();
    void applyToolbarItemLabels(appkit::ToolbarItem &item);
    void observeWindows();
    // Sets frame as the controller's own change (nothing is saved meanwhile).
    void applyZoomFrame(const appkit::Rect &frame);

    std::weak_ptr<QMSController> controller_;
    QMSConnections::Pointer connectionList_;
    std::shared_ptr<QMSAppConfig> appConfig_;
    std::shared_ptr<QMSConnectionManager> managementClient_;

    std::weak_ptr<appkit::View> currentView_, activeRoutingSubtabView_;
    std::optional<PrefsTab> currentTab_;
    bool proxyControlsPlaced_ = false;
    std::vector<std::shared_ptr<appkit::LayoutConstraint>> experimentalBesideConstraints_, experimentalUnderConstraints_;
    bool isApplyingInitialContentSize_ = false, isApplyingZoomFrame_ = false;
    PrefsZoomMode zoomMode_ = 0;
    appkit::Rect frameBeforeZoom_, zoomedFrame_;
    bool windowStateReady_ = false, restoredWindowFrame_ = false;
    std::set<appkit::Window *> fullscreenTrafficPanels_;
    bool prefsHiddenForTrafficFullscreen_ = false;
    std::vector<foundation::ObserverToken> observers_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

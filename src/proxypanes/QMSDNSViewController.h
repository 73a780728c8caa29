#pragma once
// The DNS pane: how names are resolved while the transparent proxy runs (automatically, through a
// proxy server with upstream DNS servers, or not at all), the names never resolved through the
// proxy (four exceptions and a host-pattern list), and the DNS cache viewer. The pane keeps no
// document: it fills its controls from the stored settings each time it shows, and Save writes
// the DNS keys into a freshly loaded document. Reset fills the controls with the defaults and
// stores nothing. Main thread only.
//
// The main window creates one pane with make(service) (the application's proxy service; by
// default the shared one), shows its view as the "DNS" sub-tab and calls reloadSettings
// whenever that sub-tab is selected.

#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/Button.h"
#include "platform/appkit/Constraint.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/SegmentedControl.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/ViewController.h"
#include "platform/foundation/NotificationCenter.h"
#include "proxypanes/QMSDNSCacheViewController.h"
#include "proxypanes/QMSDNSListText.h"
#include "proxypanes/QMSDNSPaneWidgets.h"
#include "proxypanes/QMSProxyUsage.h"
#include "shell/QMSAnchoredPopUpButton.h"
#include "shell/QMSPopoverMessages.h"

class QMSProxyService;

// The indices of the resolution modes in modePopup.
inline constexpr int QMSDNSModeAutomaticIndex = 0, QMSDNSModeProxyIndex = 1, QMSDNSModeNoneIndex = 2;

class QMSDNSViewController : public appkit::ViewController {
public:
    // A pane that follows service's flow monitor (nullptr: the shared proxy service).
    static std::shared_ptr<QMSDNSViewController> make(std::shared_ptr<QMSProxyService> service = nullptr);
    explicit QMSDNSViewController(std::shared_ptr<QMSProxyService> service);
    ~QMSDNSViewController() override;

    // Builds the controls, fills them and starts observing.
    void loadView() override;
    // Texts, stored settings, usage icons, and the cache when its section is selected.
    void viewWillAppear() override;

    // Fills every control from the stored settings (the defaults when the container is
    // unavailable), dropping unsaved edits and a pending reset.
    void reloadSettings();
    // Writes the controls into a freshly loaded document and saves it; the outcome shows on the
    // status line and as a toast.
    void saveSettings();
    // Fills the controls with the default settings without storing them.
    void restoreDefaults();
    // Enables the proxy-mode controls in mode proxy only (closing the upstream row otherwise).
    void modeChanged();
    // Shows or hides the upstream DNS row.
    void toggleAdvancedSettings();
    // Shows the exception settings (segment 0) or the DNS cache (segment 1).
    void sectionChanged();
    // Each opens its help popover (closing the other), or closes it when shown.
    void showUpstreamDNSHelp();
    void showSystemDNSHelp();
    // Sets every text in the interface language, keeping the pop-ups' selections.
    void refreshLocalizedContent();
    // Refreshes the usage icons of the user's own proxies when the states changed. The observer
    // brings the service's notification to the main thread.
    void flowMonitorDidChange();
    // Refreshes the icon of the SSH-linked proxy of the notification's connection.
    void connectionStatusDidChange(const foundation::Notification &note);

    bool isAdvancedExpanded() const { return advancedExpanded_; }
    bool isRestoringDefaults() const { return restoringDefaults_; }
    const QMSProxyUsageStates &usageStatesByProxyID() const { return usageStates_; }

    // ---- Controls (built by loadView)
    std::shared_ptr<appkit::TextField> titleLabel, modeLabel, proxyLabel, serverLabel, statusLabel;
    std::shared_ptr<QMSAnchoredPopUpButton> modePopup, proxyPopup;
    std::shared_ptr<appkit::TextField> serverField;
    std::shared_ptr<QMSPopoverButton> serverTipButton, systemDNSTipButton;
    std::shared_ptr<appkit::Button> systemDNSButton, advancedButton, saveButton;
    std::shared_ptr<QMSAnchoredPopUpButton> moreButton;
    std::shared_ptr<appkit::MenuItem> resetMenuItem;
    std::shared_ptr<appkit::SegmentedControl> sectionTabs;
    std::shared_ptr<appkit::View> sectionHost, exceptionView;
    std::shared_ptr<QMSDNSCacheViewController> cacheViewController;
    std::shared_ptr<appkit::TextField> listExclusionsLabel;
    std::shared_ptr<appkit::Button> localhostButton, computerNameButton, simpleHostnamesButton, localDomainsButton;
    std::shared_ptr<QMSAnchoredPopUpButton> listModeControl;
    std::shared_ptr<appkit::ScrollView> listScrollView;
    std::shared_ptr<QMSDNSListTextView> listTextView;
    std::shared_ptr<appkit::LayoutConstraint> collapsedTabsTopConstraint, expandedTabsTopConstraint;

private:
    std::weak_ptr<QMSDNSViewController> weakSelf() {
        return std::static_pointer_cast<QMSDNSViewController>(shared_from_this());
    }
    // An action named name that runs method on this pane while it lives.
    appkit::Action whenAlive(const char *name, void (QMSDNSViewController::*method)());
    void buildControls(appkit::View &root);
    void buildExceptionView();
    void activateLayout(appkit::View &root);
    void registerObservers();
    // Loaded, in a window, and neither it nor an ancestor hidden.
    bool isPaneVisible() const;
    // The four exception check boxes with their keys, in storing order.
    std::vector<std::pair<appkit::Button *, const char *>> exceptionButtons() const;
    void showStatus(const std::string &text, long toastKind);

    std::shared_ptr<QMSProxyService> service_;
    bool advancedExpanded_ = false;
    bool restoringDefaults_ = false;
    QMSProxyUsageStates usageStates_;
    std::vector<foundation::ObserverToken> observers_;
};

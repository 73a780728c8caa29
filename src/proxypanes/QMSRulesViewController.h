#pragma once
// The rules pane: a header (title, Add, Edit... and an actions pull-down), a message line, the
// rules table above and the "Active Proxy Connections" monitor below, with a draggable divider
// carrying two toggles that expand either table. Its view also builds the rule editor sheet and
// the default-rule sheet. Every text is re-applied when the interface language changes. Main
// thread only.
//
// The main window creates one controller (make, with the proxy service whose monitored flows it
// shows), loads its view and shows it as the "Rules" routing sub-tab.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/Button.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/LayoutGuide.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/ViewController.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/NotificationCenter.h"
#include "proxypanes/QMSRuleTableViews.h"
#include "proxypanes/QMSRuleWidgets.h"
#include "shell/QMSAnchoredPopUpButton.h"

class QMSProxyService;

// The drag type of the rules table's rows and of the rule editor's chosen proxies.
inline constexpr const char *QMSRuleRowPasteboardType = "net.quillmoor.tallowgate.rule-row";
inline constexpr const char *QMSProxyChoiceRowPasteboardType = "net.quillmoor.tallowgate.proxy-choice-row";

// Selects the first item of popup whose represented object (a string) is value; leaves the
// selection as it was when none is.
void QMSSelectPopupValue(appkit::PopUpButton &popup, const std::string &value);
// The display text of a rule action: "DENY" as it is, any other value looked up by itself.
std::string QMSRuleActionTitle(const std::string &action);

class QMSRulesViewController : public appkit::ViewController,
                               public appkit::TableViewDataSource,
                               public appkit::TableViewDelegate,
                               public appkit::MenuDelegate {
public:
    // Which tables are shown.
    enum MonitorLayout : long { BothTables = 0, RulesExpanded = 1, MonitorExpanded = 2 };
    static constexpr double kInitialMonitorHeight = 208;

    // A pane showing service's monitored flows (the shared service when null).
    static std::shared_ptr<QMSRulesViewController> make(std::shared_ptr<QMSProxyService> service = nullptr);
    explicit QMSRulesViewController(std::shared_ptr<QMSProxyService> service);
    ~QMSRulesViewController() override;

    // ---- Entry points
    // Builds the pane and both sheets, applies the texts, loads the rules, registers the
    // observers and sorts the monitor by status.
    void loadView() override;
    // Re-applies every text in the interface language (nothing before the view is loaded).
    void refreshLocalizedContent();
    // refreshLocalizedContent, then the monitor.
    void languageDidChange();

    // ---- Layout
    // Shows the tables monitorLayout names, with the toggles' states and tips.
    void updateMonitorLayout();
    void toggleExpandedMonitor();
    void toggleExpandedRules();
    long monitorLayout() const { return monitorLayout_; }
    double splitMonitorHeight() const { return splitMonitorHeight_; }
    // The divider's drag: back to both tables, then the monitor area grows by movement (points,
    // positive upwards) within its limits.
    void dividerDidDrag(double movement);
    // The width of every rules column but "enabled", in column order.
    std::vector<double> contentColumnWidths() const;
    const std::vector<double> &measuredColumnWidths() const { return measuredColumnWidths_; }
    // A column of either table was resized: new row heights when the content widths changed.
    void tableViewColumnDidResize(appkit::TableView &tableView);

    // ---- The document and the monitor (filled in as the rules table and monitor are built)
    void reloadConfiguration() {}
    void refreshFlowMonitor() {}
    void updateSelectionActions() {}
    void updateProxyButtonTitle() {}
    void updateProxyChoiceMenuHeight() {}
    void connectionStatusDidChange(const foundation::Notification &) {}
    void flowMonitorDidChange() {}

    // ---- Tables: one data source and delegate for the rules, monitor and proxy choice tables
    int numberOfRows(appkit::TableView &tableView) override;
    std::shared_ptr<appkit::View> viewFor(appkit::TableView &tableView, appkit::TableColumn *column, int row) override;
    std::shared_ptr<appkit::TableRowView> rowViewForRow(appkit::TableView &tableView, int row) override;
    void columnDidResize(appkit::TableView &tableView, appkit::TableColumn &, double) override {
        tableViewColumnDidResize(tableView);
    }

    // ---- The pane (built by loadView)
    std::shared_ptr<appkit::TextField> titleLabel, messageLabel, monitorTitle, monitorEmptyLabel;
    std::shared_ptr<appkit::Button> addButton, editButton;
    std::shared_ptr<QMSAnchoredPopUpButton> moreButton;
    std::shared_ptr<appkit::MenuItem> testRuleMenuItem, upMenuItem, downMenuItem, duplicateMenuItem, removeMenuItem,
        restoreDefaultsMenuItem, endMonitorConnectionItem;
    std::shared_ptr<QMSRuleTableView> table;
    std::shared_ptr<appkit::TableView> monitorTable;
    std::shared_ptr<appkit::ScrollView> rulesScrollView, monitorScrollView;
    std::shared_ptr<QMSRuleTableBorderView> rulesBorderView, monitorBorderView;
    std::shared_ptr<appkit::LayoutGuide> rulesAreaGuide, monitorAreaGuide;
    std::shared_ptr<QMSRuleDividerView> dividerView;
    std::shared_ptr<appkit::Button> expandMonitorButton, expandRulesButton;
    std::shared_ptr<appkit::LayoutConstraint> monitorHeightConstraint, rulesCollapsedHeightConstraint,
        rulesScrollFillConstraint, monitorScrollFillConstraint, rulesScrollHiddenHeightConstraint,
        monitorScrollHiddenHeightConstraint;

    // ---- The rule editor and default-rule sheets (built by loadView)
    std::shared_ptr<appkit::Panel> ruleEditor, defaultEditor;
    std::vector<std::shared_ptr<appkit::TextField>> formLabels, defaultFormLabels;
    std::shared_ptr<appkit::TextField> nameField, excludedApplicationsField, portField, notesField;
    std::shared_ptr<appkit::Button> enabledButton, chooseApplicationsButton, failoverButton, dnsCacheButton;
    std::shared_ptr<QMSRuleResizableTextInput> applicationsField, patternField;
    std::shared_ptr<QMSAnchoredPopUpButton> protocolPopup, actionPopup, dnsRoutePopup, defaultActionPopup, defaultProxyPopup;
    std::shared_ptr<QMSProxyChoicePopUpButton> proxyButton;
    std::shared_ptr<appkit::ScrollView> proxyChoicesScrollView;
    std::shared_ptr<QMSProxySelectionTableView> proxySelectionTable;
    std::vector<std::string> selectedProxyIDs;
    std::shared_ptr<appkit::TextField> failoverTimeoutLabel, failoverTimeoutField, editorMessageLabel, defaultMessageLabel;
    std::shared_ptr<appkit::Button> saveButton, cancelButton, defaultSaveButton, defaultCancelButton;

private:
    enum class PaneTable { Rules, Monitor, ProxyChoices, Other };
    PaneTable kindOf(const appkit::TableView &tableView) const;
    std::weak_ptr<QMSRulesViewController> weakSelf() {
        return std::static_pointer_cast<QMSRulesViewController>(shared_from_this());
    }
    std::weak_ptr<appkit::Responder> weakResponder() { return std::static_pointer_cast<appkit::Responder>(shared_from_this()); }
    void registerActions();
    void buildHeader(appkit::View &pane);
    void buildRulesTable(appkit::View &pane);
    void buildDivider(appkit::View &pane);
    void buildMonitorTable(appkit::View &pane);
    void activatePaneLayout(appkit::View &pane);
    void registerObservers();
    // The sheets (QMSRulesViewControllerSheets.cpp).
    void buildEditorControls();
    void buildRuleEditorSheet();
    void buildDefaultRuleSheet();
    void refreshSheetTexts();
    void updateEditorMessageWidth();

    std::shared_ptr<QMSProxyService> service_;
    long monitorLayout_ = BothTables;
    double splitMonitorHeight_ = kInitialMonitorHeight;
    std::vector<double> measuredColumnWidths_;
    std::vector<foundation::ObserverToken> observers_;
};

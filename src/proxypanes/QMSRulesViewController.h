#pragma once
// The rules pane: a header (title, Add, Edit... and an actions pull-down), a message line, the
// rules table above and the "Active Proxy Connections" monitor below, with a draggable divider
// carrying two toggles that expand either table. Its view also builds the rule editor sheet and
// the default-rule sheet; the actions menu opens the rule test sheet, built anew each time. Every
// text is re-applied when the interface language changes. Main thread only.
//
// The main window creates one controller (make, with the proxy service whose monitored flows it
// shows), loads its view and shows it as the "Rules" routing sub-tab.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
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
#include "platform/foundation/Value.h"
#include "proxypanes/QMSProxyUsage.h"
#include "proxypanes/QMSRuleEditorSupport.h"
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
// The selected item's represented object when it is a string.
std::optional<std::string> QMSSelectedPopupValue(const appkit::PopUpButton &popup);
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

    // ---- The document (QMSRulesViewControllerTable.cpp)
    // The pane's working copy of the stored document.
    foundation::Dictionary configuration;
    // Proxy id -> usage state, as last computed from the flow monitor.
    QMSProxyUsageStates usageStatesByProxyID;
    // configuration's rules (empty when absent).
    const foundation::Array &rules() const;
    // The six texts of a row ("name", "applications", "hosts", "ports", "action", "notes");
    // the row after the last rule is the default rule.
    std::map<std::string, std::string> displayValuesForRow(int row) const;
    // Whether the row's action is PROXY through a proxy that exists (it then shows an icon).
    bool ruleActionHasStatusForRow(int row) const;
    // Saves the rules and the default rule of the working copy over the stored document; on
    // success the pane adopts what was stored, on failure the message line shows why and the
    // stored document is reloaded.
    bool persist();
    // Texts, rules and the connection monitor as they are now (each time the pane is shown).
    void reloadForDisplay();
    void viewWillAppear() override;

    // ---- Rules table commands
    void toggleRuleEnabled(appkit::Object *sender);
    void removeRule();
    void duplicateSelectedRule();
    void restoreDefaultRules();
    void moveRuleUp() { moveRuleBy(-1); }
    void moveRuleDown() { moveRuleBy(1); }
    void moveRuleBy(int offset);

    // ---- Status icons
    void flowMonitorDidChange();
    void connectionStatusDidChange(const foundation::Notification &note);
    void refreshProxyStatusIcons();
    void refreshProxyRowsForIDs(const std::set<std::string> &ids);

    // ---- The connection monitor (QMSRulesViewControllerMonitor.cpp)
    // The rows shown, in display order (dictionaries as the proxy service keeps them).
    foundation::Array monitorFlows;
    // Flow ids whose end request has not been answered yet.
    std::set<std::string> endingMonitorFlowIDs;
    // Takes the service's rows, sorts them by the table's first sort descriptor (the status
    // column, longest first, when there is none), reloads the table keeping the selected flow
    // selected, and updates the title and the empty label.
    void refreshFlowMonitor();
    // The eight cell texts of a shown row by column identifier; empty for a row out of range.
    std::map<std::string, std::string> monitorValuesForRow(int row) const;
    // Asks the service to end the flow whose id is the sender's represented object; an answer
    // other than "no longer known" is shown in an alert on the pane's window.
    void endMonitoredConnection(appkit::Object *sender);
    void sortDescriptorsDidChange(appkit::TableView &tableView, const std::vector<appkit::SortDescriptor> &oldDescriptors) override;

    // ---- The rule test sheet (QMSRulesViewControllerSheets.cpp); all made anew at each opening
    std::shared_ptr<appkit::Panel> testRulePanel;
    std::shared_ptr<appkit::TextField> testApplicationField, testHostField, testPortField, testResultLabel;
    std::shared_ptr<QMSAnchoredPopUpButton> testProtocolPopup;
    // Builds the sheet with empty application and host, port 443 and TCP, and shows it on the
    // pane's window.
    void openRuleTest();
    // Checks the inputs and shows what the rule engine decides for them on the stored document.
    void runRuleTest();
    // Ends the sheet (code 0) and drops it.
    void closeRuleTest();

    // ---- The rule editor (QMSRulesViewControllerEditor.cpp)
    // Reloads the working copy from the store and everything derived from it; an open editor
    // keeps its form.
    void reloadConfiguration();
    void updateSelectionActions();
    void addRule();
    void beginAddingRuleInWindow(const std::shared_ptr<appkit::Window> &window);
    // The editor for a new rule on window, with proxyID chosen when a proxy has it.
    void beginAddingRuleWithProxyID(const std::optional<std::string> &proxyID, const std::shared_ptr<appkit::Window> &window);
    // The editor for a new rule from a log entry, placed first (after the Local Direct rule), with
    // the proxy chosen whose log reference is proxyReference when one has it.
    void beginRuleWithApplication(const std::string &application, const std::string &host, const std::string &port,
                                  const std::string &proxyReference = {});
    // The editor for the selected rule, or the default-rule sheet for the default row.
    void editSelectedRule();
    void loadRuleIntoEditorAtRow(int row);
    void actionChanged();
    // The proxy choice list: chosen proxies in order, then SSH-linked, then the others.
    std::vector<const foundation::Dictionary *> orderedProxyChoices() const;
    void refreshProxySelection();
    void updateProxyButtonTitle();
    void updateProxyChoiceMenuHeight();
    void toggleProxyChoice(int row);
    bool moveSelectedProxyBy(int offset);
    void failoverChanged();
    void chooseApplications();
    void saveRule();
    // Ends the default-rule sheet when sender is its Cancel button, else the rule editor.
    void cancelEditor(appkit::Object *sender);
    // -1 while adding; else the row the editor opened for. The editor saves over the rule with
    // editingRuleID, wherever it is by then.
    long editingRuleIndex = -1;
    std::string editingRuleID;
    bool insertNewRuleBeforeExisting = false;
    std::uint64_t applicationSelectionGeneration = 0;
    // The window the rule editor is shown on.
    std::weak_ptr<appkit::Window> editorHostWindow;

    // ---- The default-rule sheet
    void openDefaultEditor();
    void defaultActionChanged();
    void saveDefaultRule();

    // ---- Tables: one data source and delegate for the rules, monitor and proxy choice tables
    int numberOfRows(appkit::TableView &tableView) override;
    std::shared_ptr<appkit::View> viewFor(appkit::TableView &tableView, appkit::TableColumn *column, int row) override;
    std::shared_ptr<appkit::TableRowView> rowViewForRow(appkit::TableView &tableView, int row) override;
    void columnDidResize(appkit::TableView &tableView, appkit::TableColumn &, double) override {
        tableViewColumnDidResize(tableView);
    }
    double heightOfRow(appkit::TableView &tableView, int row) override;
    void selectionDidChange(appkit::TableView &tableView) override;
    std::optional<appkit::PasteboardItem> pasteboardWriterForRow(appkit::TableView &tableView, int row) override;
    unsigned validateDrop(appkit::TableView &tableView, appkit::DraggingInfo &info, int row, appkit::DropOperation op) override;
    bool acceptDrop(appkit::TableView &tableView, appkit::DraggingInfo &info, int row, appkit::DropOperation op) override;
    // The rules table's and the monitor's context menus follow the clicked row.
    void menuNeedsUpdate(appkit::Menu &menu) override;

    // ---- The pane (built by loadView)
    std::shared_ptr<appkit::TextField> titleLabel, messageLabel, monitorTitle, monitorEmptyLabel;
    // The key of the looked-up text messageLabel shows ("Proxy rules saved."), looked up again
    // on a language change; empty while it shows a text of its own (an error) or none.
    std::string messageKey;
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
    // Whether the pane or one of its sheets is on screen.
    bool isPaneVisible() const;
    // The pane's view is in a window and shown.
    bool isViewShown() const;
    std::shared_ptr<appkit::View> ruleCell(appkit::TableView &tableView, appkit::TableColumn &column, int row);
    std::shared_ptr<appkit::View> proxyChoiceCell(appkit::TableView &tableView, int row);
    std::shared_ptr<appkit::View> monitorCell(appkit::TableView &tableView, appkit::TableColumn &column, int row);
    // The monitor's context menu for the clicked row.
    void prepareMonitorMenu();
    // Stores list as the rules and persists.
    bool storeRules(foundation::Array list);
    // The drag source row when a drop of the table's own row type at gap would move it.
    std::optional<int> validatedDrag(appkit::TableView &tableView, appkit::DraggingInfo &info, int gap);
    void rebuildDefaultProxyPopup();
    // New images for the pop-up items of ids (linked proxies or the others), the proxy button
    // when its first proxy is among them, and their rows.
    void refreshIconsOfProxies(const std::set<std::string> &ids, bool linked);
    void showEditor(const std::shared_ptr<appkit::Window> &window);
    void endRuleEditor(long code);
    void applyApplicationScan(std::uint64_t generation, const std::vector<std::string> &identifiers);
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

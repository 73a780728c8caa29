#pragma once
// The log viewer page: the logging core's ring in a filtered, searchable, sortable table with the
// selected entry's details below. Two variants: all logs (the main window's Logs tab) and proxy/DNS
// entries only (the Proxy tab's Logs page). The page keeps no entries of its own beyond the
// ring's shared records and compares them by identity; while its window is visible it follows new
// entries, at most one rebuild per 0.12 s, moving rows instead of reloading when it can.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logviews/QMSLogEntryFields.h"
#include "logviews/QMSLogExport.h"
#include "logviews/QMSLogViews.h"
#include "logviews/QMSProxyRuleOpener.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextFieldVariants.h"
#include "platform/appkit/ViewController.h"
#include "platform/foundation/NotificationCenter.h"
#include "shell/QMSAnchoredPopUpButton.h"
#include "shell/QMSSharedWidgets.h"

// User defaults both pages share: follow the newest entry (on when absent), wrap the details (off).
inline constexpr const char *QMSLogAutoScrollDefaultsKey = "QMSLogAutoScroll";
inline constexpr const char *QMSLogWrapLinesDefaultsKey = "QMSLogWrapLines";

class QMSLogViewController : public appkit::ViewController,
                             public appkit::TableViewDataSource,
                             public appkit::TableViewDelegate,
                             public appkit::TextFieldDelegate {
public:
    // The all-logs page.
    static std::shared_ptr<QMSLogViewController> make();
    // The proxy/DNS page.
    static std::shared_ptr<QMSLogViewController> makeForProxyDNSLogs();
    QMSLogViewController();
    ~QMSLogViewController() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear() override;

    // Where "Create Rule from Log..." goes (the main window controller); none: the item does nothing.
    void setProxyRuleOpener(std::weak_ptr<QMSProxyRuleOpener> opener) { ruleOpener_ = std::move(opener); }

    // Called when the page's tab is shown: a rebuild.
    void refreshForDisplay() { reloadLogs(); }
    void refreshLocalizedContent();
    // Rebuilds the rows from the ring (cheap when nothing changed).
    void reloadLogs();
    void scrollToLatestEntry();
    void scrollToLatestEntryIfAutoScrollEnabled();
    void applyLineWrapping();
    void updateSelectedDetails();

    // The page's actions (also reachable by name through the responder chain).
    void clearLogs();
    void copyAllLogs();
    void copySelectedLog();
    void saveDisplayedLogs();
    void exportLogs();
    void revealLog();
    void showRelatedFlow();
    void createRuleFromSelectedLog();
    void filterChanged();
    void autoScrollChanged();
    void wrapLinesChanged();

    // Table data source and delegate.
    int numberOfRows(appkit::TableView &table) override;
    std::shared_ptr<appkit::View> viewFor(appkit::TableView &table, appkit::TableColumn *column, int row) override;
    std::shared_ptr<appkit::TableRowView> rowViewForRow(appkit::TableView &table, int row) override;
    void sortDescriptorsDidChange(appkit::TableView &table, const std::vector<appkit::SortDescriptor> &old) override;
    void selectionDidChange(appkit::TableView &table) override;
    // Search field.
    void controlTextDidChange(appkit::TextField &field) override;

    // The current filter controls as a filter.
    QMSLogFilter currentFilter() const;
    bool isProxyDNSOnly() const { return proxyDNSOnly_; }

    // The page's parts.
    std::shared_ptr<appkit::SearchField> searchField;
    std::shared_ptr<QMSAnchoredPopUpButton> categoryPopUp, levelPopUp;
    std::shared_ptr<appkit::Button> autoScrollCheckBox, wrapLinesCheckBox;
    std::shared_ptr<appkit::Button> clearButton, exportButton, revealButton;
    std::shared_ptr<appkit::TextField> countLabel;
    std::shared_ptr<QMSLogTableView> tableView;
    std::shared_ptr<QMSTableHoverScrollView> tableScrollView;
    std::shared_ptr<QMSLogTextView> detailTextView;
    std::shared_ptr<appkit::ScrollView> detailScrollView;
    std::shared_ptr<appkit::TextField> detailsTitleLabel, emptyLabel;
    std::shared_ptr<appkit::Button> relatedFlowButton;
    std::shared_ptr<appkit::Menu> pageMenu;
    std::shared_ptr<appkit::MenuItem> autoScrollMenuItem, wrapLinesMenuItem, selectedLogCopyMenuItem, createRuleMenuItem;

    // The rows in display order, and the entries passing the filters in ring order.
    const std::vector<LogEntryRef> &displayedEntries() const { return displayedEntries_; }
    const std::vector<LogEntryRef> &filteredEntries() const { return filteredEntries_; }
    const std::string &selectedFlowID() const { return selectedFlowID_; }
    bool isLogRefreshScheduled() const { return logRefreshScheduled_; }

private:
    void buildTopRow(appkit::View &root);
    // Places the filter pop-ups and check boxes in a row after the search field, each at least
    // its default width and as wide as its text in the current language.
    void layOutFilterRow();
    void buildPanel(appkit::View &root);
    std::shared_ptr<appkit::Button> iconButton(const std::string &symbol, const std::string &fallback, const char *action);
    void buildMenu();
    void logDidAppend();
    void registerPageActions();
    // The selected row's entry when the selection is a displayed row.
    LogEntryRef selectedEntry() const;
    void setPasteboardText(const std::string &text);
    // Asks for a destination (a sheet on the window, else modal) and exports what producer makes.
    void saveWithPanel(const std::string &defaultName, const std::vector<std::string> &types, QMSLogExportProducer producer);
    bool isWindowVisible() const;

    bool proxyDNSOnly_ = false;
    std::vector<LogEntryRef> displayedEntries_, filteredEntries_;
    std::vector<size_t> filteredPositions_;  // each filtered entry's index in the ring at the last rebuild
    bool everDisplayed_ = false;
    std::vector<appkit::SortDescriptor> displayedSortDescriptors_;
    std::optional<std::string> displayedFilterSignature_;
    std::string selectedFlowID_;
    LogEntryRef clearedThroughEntry_, lastSourceEntry_;
    size_t lastSourceCount_ = 0;
    bool logRefreshScheduled_ = false;
    std::weak_ptr<QMSProxyRuleOpener> ruleOpener_;
    foundation::ObserverToken logObserver_, languageObserver_;
};

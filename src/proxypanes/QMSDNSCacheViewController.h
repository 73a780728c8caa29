#pragma once
// The "DNS Cache" section of the DNS pane: a read-only, searchable, sortable table of the
// application's snapshot of the transparent proxy's DNS cache (QMSProxyConfiguration::
// dnsCacheEntries), a filter by the proxy an answer came through, Refresh, and Clear with a
// confirmation sheet. It has no timer and observes nothing: what it shows changes on
// reloadEntries, Refresh and a clear. Main thread only.
//
// The DNS pane creates it (make), embeds its view and calls reloadEntries when the section
// shows and refreshLocalizedContent when its own texts change.

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/appkit/Button.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextFieldVariants.h"
#include "platform/appkit/ViewController.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/Value.h"
#include "proxypanes/QMSDNSCacheViews.h"
#include "shell/QMSAnchoredPopUpButton.h"
#include "shell/QMSSharedWidgets.h"

// The largest TTL a DNS answer can carry (an unsigned 32-bit number); shown TTLs are clamped to it.
inline constexpr double QMSDNSMaximumTTL = 4294967295.0;

class QMSDNSCacheViewController : public appkit::ViewController,
                                  public appkit::TableViewDataSource,
                                  public appkit::TableViewDelegate,
                                  public appkit::TextFieldDelegate {
public:
    using Entries = std::vector<foundation::Dictionary>;
    // Rows: records of entries(), valid until the next reload or clear.
    using EntryRows = std::vector<const foundation::Dictionary *>;

    static std::shared_ptr<QMSDNSCacheViewController> make();
    QMSDNSCacheViewController();

    // Builds the view and fills it (reloadEntries).
    void loadView() override;
    // Reads the snapshot again: unexpired records newest first, the proxy filter (keeping the
    // chosen proxy while it still has records), the column widths, then filterChanged.
    void reloadEntries();
    // Rebuilds the shown rows from the search text, the proxy filter and the sort, keeping the
    // selected record (by its key), the empty text and the count.
    void filterChanged();
    // The text of a record's cell in the column identifier.
    std::string displayValueForItem(const foundation::Dictionary &entry, const std::string &identifier) const;
    // Fits each column to its title and the texts of every record, within the column's cap.
    void sizeColumnsForEntries();
    // Asks in a sheet, then empties the cache (a toast tells how it went).
    void clearEntries();
    // Re-applies every text of the view.
    void refreshLocalizedContent();

    // Every unexpired record, newest first.
    const Entries &entries() const { return entries_; }
    // The rows shown, after filter and sort.
    const EntryRows &visibleEntries() const { return visibleEntries_; }

    // ---- Delegates
    void controlTextDidChange(appkit::TextField &field) override { filterChanged(); }
    int numberOfRows(appkit::TableView &table) override { return int(visibleEntries_.size()); }
    void sortDescriptorsDidChange(appkit::TableView &table, const std::vector<appkit::SortDescriptor> &old) override;
    std::shared_ptr<appkit::TableRowView> rowViewForRow(appkit::TableView &table, int row) override;
    std::shared_ptr<appkit::View> viewFor(appkit::TableView &table, appkit::TableColumn *column, int row) override;

    // ---- Controls (built by loadView)
    std::shared_ptr<appkit::TableView> tableView;
    std::shared_ptr<appkit::SearchField> searchField;
    std::shared_ptr<QMSAnchoredPopUpButton> proxyFilter;
    std::shared_ptr<appkit::Button> refreshButton, clearButton;
    std::shared_ptr<appkit::TextField> countLabel, emptyLabel;
    std::shared_ptr<QMSDNSCachePanelView> panelView;
    std::shared_ptr<QMSDNSCachePanelBorderView> panelBorderView;
    std::shared_ptr<QMSTableHoverScrollView> scrollView;
    // Cached At and Expires At: short date, medium time, current locale and time zone.
    std::shared_ptr<foundation::DateFormatter> dateFormatter;

private:
    std::weak_ptr<QMSDNSCacheViewController> weakSelf() {
        return std::static_pointer_cast<QMSDNSCacheViewController>(shared_from_this());
    }
    // Puts "All Proxies" and one item per proxy id of entries_ into the filter, selecting the
    // item of selectedID ("All Proxies" when it has none).
    void rebuildProxyFilter(const std::optional<std::string> &selectedID);
    // The sort value of a record for a column key: numbers for the time columns, else the text.
    foundation::Value sortValue(const foundation::Dictionary &entry, const std::string &key) const;
    void showToast(long kind, const std::string &text);
    // The key of the selected row's record (copied), if any.
    std::optional<foundation::Value> selectedKey() const;
    // filterChanged with the selection to restore given.
    void applyFilter(const std::optional<foundation::Value> &restored);

    // The date text of a whole second, and the width of a cell text: a refresh lists mostly the
    // records it listed before, so their texts are formatted and measured once. Both are
    // forgotten when they grow large.
    const std::string &dateText(double secondsSince1970) const;
    double cellWidth(const std::string &text);

    Entries entries_;
    EntryRows visibleEntries_;
    mutable std::unordered_map<double, std::string> dateTexts_;
    std::unordered_map<std::string, double> cellWidths_;
};

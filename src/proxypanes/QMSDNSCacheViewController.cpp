/*
 * Shows the cached proxy DNS answers in a table that can be searched, filtered by proxy, sorted,
 * refreshed and cleared. reloadEntries takes a snapshot, keeps the unexpired records in entries_,
 * rebuilds the proxy menu, sizes the columns and calls applyFilter, which fills visibleEntries_
 * with sorted pointers into entries_. Cell texts, column widths and the sorting of text columns
 * share displayValueForItem. Because the rows are pointers, visibleEntries_ must be emptied or
 * rebuilt whenever entries_ changes, and a selection is carried over by the record's key, not its
 * row.
 */
#include "proxypanes/QMSDNSCacheViewController.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "model/QMSLocalization.h"
#include "model/QMSPluralStrings.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/Constraint.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/ControlMetrics.h"
#include "platform/appkit/Font.h"
#include "platform/appkit/TableHeaderView.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Format.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxypanes/QMSDNSCacheViews.h"
#include "proxypanes/QMSProxyFormWidgets.h"
#include "proxypanes/QMSProxyTableViews.h"
#include "shell/QMSSortedTableEntries.h"
#include "shell/QMSToast.h"

using namespace appkit;
using foundation::Array;
using foundation::QMSFormat;
using foundation::Dictionary;
using foundation::Value;

namespace {

// The identifier serves as column id, cell reuse id and sort key, and for columns without their
// own formatting also as the record's key, so renaming one affects all of these. The title is the
// untranslated text; cap limits the width that cells may ask for.
struct CacheColumnSpec {
    const char *identifier;
    const char *title;
    double width, cap;
    bool ascending;
};
constexpr CacheColumnSpec kCacheColumns[] = {
    {"proxyName", QMS_LOCALIZABLE("Proxy"), 95, 220, true},
    {"domain", QMS_LOCALIZABLE("Domain"), 135, 280, true},
    {"recordType", QMS_LOCALIZABLE("Record Type"), 82, 130, true},
    {"resolved", QMS_LOCALIZABLE("Result"), 150, 360, true},
    {"dnsTTL", QMS_LOCALIZABLE("DNS TTL"), 72, 110, true},
    {"cacheTTL", QMS_LOCALIZABLE("Cache TTL"), 80, 120, true},
    {"storedAt", QMS_LOCALIZABLE("Cached At"), 120, 200, false},
    {"expiresAt", QMS_LOCALIZABLE("Expires At"), 120, 200, false},
};
constexpr double kMinimumColumnWidth = 55;
// A cell's label sits this far inside its cell; a column is as wide as its text, the label's own
// padding and these insets.
constexpr double kCellInset = 8;
// Both sides count: two insets of 8 give 16, plus the label's padding twice. viewFor places the
// label with the same inset, so the two must change together.
constexpr double kCellPadding = 2 * kCellInset + 2 * ControlMetrics::LabelPadding;
constexpr double kCellFontSize = 11.5;
// Texts remembered at most (dates and cell widths, each): a few snapshots' worth.
constexpr size_t kTextCacheLimit = 16384;

constexpr const char *kAllProxies = QMS_LOCALIZABLE("All Proxies");
constexpr const char *kNoRecords =
    QMS_LOCALIZABLE("No cached proxy DNS records. Only valid DNS answers resolved through Transparent Proxy appear here.");
constexpr const char *kNoMatches = QMS_LOCALIZABLE("No matching DNS records.");
constexpr const char *kClearTitle = QMS_LOCALIZABLE("Clear DNS Cache");

// Returns a pointer into the constant table, or nullptr for a column it does not list; callers
// skip such columns.
const CacheColumnSpec *specFor(const std::string &identifier) {
    for (const CacheColumnSpec &spec : kCacheColumns)
        if (identifier == spec.identifier) return &spec;
    return nullptr;
}

// A record's number for key; absent, not a number or NaN count as 0.
double numberFor(const Dictionary &entry, const char *key) {
    const Value *v = entry.find(key);
    if (!v || !v->isNumber()) return 0;
    double d = v->doubleValue();
    // NaN compares false with everything, which would break the ordering that sorting by storedAt
    // relies on.
    return std::isnan(d) ? 0 : d;
}

// The extension writes TTLs as unsigned 32-bit numbers; anything outside shows at the nearest end.
double clampedTTL(double ttl) {
    // NaN is caught first and becomes 0. A negative or NaN value must not reach the conversion to
    // an unsigned integer in displayValueForItem, which is undefined for them.
    if (std::isnan(ttl) || ttl < 0) return 0;
    return std::min(ttl, QMSDNSMaximumTTL);
}

// The least of the numbers in originalTTLs (clamped), if any.
std::optional<double> leastTTL(const Dictionary &entry) {
    const Value *v = entry.find("originalTTLs");
    const Array *ttls = v ? v->asArray() : nullptr;
    if (!ttls) return std::nullopt;
    std::optional<double> least;
    // Starting from the maximum lets the first number win: for [300, 60] least becomes 300, then
    // 60. Elements that are not numbers are skipped, and a list without numbers leaves the result
    // empty.
    for (const Value &ttl : *ttls)
        if (ttl.isNumber()) least = std::min(least.value_or(QMSDNSMaximumTTL), clampedTTL(ttl.doubleValue()));
    return least;
}

// This is the whole span from storing to expiry, not the time left: stored at 1000 and expiring at
// 1300 gives 300 whatever the clock says.
double cacheLifetime(const Dictionary &entry) { return numberFor(entry, "expiresAt") - numberFor(entry, "storedAt"); }

// The id of the proxy an answer came through: the first element of its key, when a string.
const std::string *proxyIDOf(const Dictionary &entry) {
    const Value *key = entry.find("key");
    const Array *items = key ? key->asArray() : nullptr;
    return items && !items->empty() ? (*items)[0].asString() : nullptr;
}

// The title stays empty here; refreshLocalizedContent sets it, so that a change of language takes
// the same path as the first display.
std::shared_ptr<Button> pushButton(Action action) {
    auto button = Button::withTitle("", std::move(action));
    button->setBezelStyle(BezelStyle::Rounded);
    button->setTranslatesAutoresizingMaskIntoConstraints(false);
    return button;
}

}  // namespace

std::shared_ptr<QMSDNSCacheViewController> QMSDNSCacheViewController::make() {
    return std::make_shared<QMSDNSCacheViewController>();
}

QMSDNSCacheViewController::QMSDNSCacheViewController()
    : dateFormatter(std::make_shared<foundation::DateFormatter>(foundation::text::DateStyle::Short,
                                                                foundation::text::DateStyle::Medium)) {}

// Builds the views first, then the constraints, then the texts and the data. The last two steps
// use every control created above them, so new controls belong before them.
void QMSDNSCacheViewController::loadView() {
    auto root = View::make({0, 0, 872, 320});
    setView(root);
    auto weak = weakSelf();
    // Wraps a member function as a control's action. The controller owns the controls, so a strong
    // reference captured here would form a cycle and keep it alive; the weak one turns a late
    // action into a no-op.
    auto act = [weak](const char *name, void (QMSDNSCacheViewController::*method)()) {
        return Action(name, [weak, method](Object *) {
            if (auto self = weak.lock()) ((*self).*method)();
        });
    };

    searchField = SearchField::make({0, 0, 220, 22});
    searchField->setDelegate(weak);
    searchField->setTranslatesAutoresizingMaskIntoConstraints(false);
    proxyFilter = QMSAnchoredPopUpButton::regularSelectionPopUpButton();
    proxyFilter->setAction(act("filterChanged:", &QMSDNSCacheViewController::filterChanged));
    refreshButton = pushButton(act("reloadEntries:", &QMSDNSCacheViewController::reloadEntries));
    clearButton = pushButton(act("clearEntries:", &QMSDNSCacheViewController::clearEntries));

    tableView = std::make_shared<TableView>(Rect{0, 0, 870, 280});
    tableView->setRowHeight(28);
    tableView->setIntercellSpacing({0, 0});
    tableView->setUsesAlternatingRowBackgroundColors(true);
    tableView->setGridStyleMask(GridStyle::None);
    tableView->setAllowsColumnResizing(true);
    tableView->setColumnAutoresizingStyle(TableViewColumnAutoresizingStyle::None);
    tableView->setHeaderView(QMSDNSCacheTableHeaderView::make({0, 0, 870, 28}));
    for (const CacheColumnSpec &spec : kCacheColumns) {
        auto column = QMSProxyPaneTableColumn(spec.identifier, spec.width, kMinimumColumnWidth, ColumnResizing::User);
        // The sort key is the column's identifier, which is what sortValue later receives.
        column->setSortDescriptorPrototype(SortDescriptor{spec.identifier, spec.ascending});
        tableView->addTableColumn(column);
    }
    // Set before the delegate is attached: a sort callback at this point would lead to applyFilter
    // while countLabel and emptyLabel are still null.
    tableView->setSortDescriptors({SortDescriptor{"storedAt", false}});
    tableView->setDataSource(weak);
    tableView->setDelegate(weak);

    scrollView = QMSTableHoverScrollView::make({1, 1, 870, 280});
    scrollView->setBorderType(BorderType::NoBorder);
    scrollView->setDrawsBackground(false);
    scrollView->setDocumentView(tableView);
    scrollView->setTranslatesAutoresizingMaskIntoConstraints(false);
    panelView = std::make_shared<QMSDNSCachePanelView>(Rect{0, 0, 872, 282});
    panelView->setTranslatesAutoresizingMaskIntoConstraints(false);
    panelView->addSubview(scrollView);
    // The border is a view of its own with the panel's exact frame, while the scroll view is inset
    // by 1 on each side: 872 by 282 outside, 870 by 280 inside.
    panelBorderView = std::make_shared<QMSDNSCachePanelBorderView>(Rect{0, 0, 872, 282});
    panelBorderView->setTranslatesAutoresizingMaskIntoConstraints(false);

    countLabel = QMSProxyLabel("", false, 12);
    countLabel->setTextColor(Color::secondaryLabelColor());
    countLabel->setAlignment(TextAlignment::Right);
    emptyLabel = QMSProxyLabel("", false, 12);
    emptyLabel->setTextColor(Color::secondaryLabelColor());
    emptyLabel->setAlignment(TextAlignment::Center);
    emptyLabel->setMaximumNumberOfLines(2);
    emptyLabel->setLineBreakMode(LineBreakMode::ByWordWrapping);

    // The order is also the stacking order: the border lies above the panel, and the empty text
    // above both.
    for (const std::shared_ptr<View> &view : std::vector<std::shared_ptr<View>>{
             searchField, proxyFilter, refreshButton, clearButton, panelView, panelBorderView, countLabel, emptyLabel})
        root->addSubview(view);

    // The panel has no fixed height. It hangs 12 below the search field and ends 6 above the count
    // label, which sits at the bottom, so it takes whatever height remains.
    LayoutConstraint::activate({
        searchField->leadingAnchor().constraintEqualTo(root->leadingAnchor()),
        searchField->topAnchor().constraintEqualTo(root->topAnchor(), 4),
        searchField->widthAnchor().constraintGreaterThanOrEqualToConstant(220),
        proxyFilter->leadingAnchor().constraintEqualTo(searchField->trailingAnchor(), 10),
        proxyFilter->widthAnchor().constraintEqualToConstant(180),
        proxyFilter->centerYAnchor().constraintEqualTo(searchField->centerYAnchor()),
        clearButton->trailingAnchor().constraintEqualTo(root->trailingAnchor()),
        clearButton->centerYAnchor().constraintEqualTo(searchField->centerYAnchor()),
        refreshButton->trailingAnchor().constraintEqualTo(clearButton->leadingAnchor(), -8),
        refreshButton->centerYAnchor().constraintEqualTo(searchField->centerYAnchor()),
        panelView->leadingAnchor().constraintEqualTo(root->leadingAnchor()),
        panelView->trailingAnchor().constraintEqualTo(root->trailingAnchor()),
        panelView->topAnchor().constraintEqualTo(searchField->bottomAnchor(), 12),
        panelView->bottomAnchor().constraintEqualTo(countLabel->topAnchor(), -6),
        scrollView->leadingAnchor().constraintEqualTo(panelView->leadingAnchor(), 1),
        scrollView->trailingAnchor().constraintEqualTo(panelView->trailingAnchor(), -1),
        scrollView->topAnchor().constraintEqualTo(panelView->topAnchor(), 1),
        scrollView->bottomAnchor().constraintEqualTo(panelView->bottomAnchor(), -1),
        panelBorderView->leadingAnchor().constraintEqualTo(panelView->leadingAnchor()),
        panelBorderView->trailingAnchor().constraintEqualTo(panelView->trailingAnchor()),
        panelBorderView->topAnchor().constraintEqualTo(panelView->topAnchor()),
        panelBorderView->bottomAnchor().constraintEqualTo(panelView->bottomAnchor()),
        countLabel->trailingAnchor().constraintEqualTo(root->trailingAnchor()),
        countLabel->bottomAnchor().constraintEqualTo(root->bottomAnchor()),
        emptyLabel->centerXAnchor().constraintEqualTo(panelView->centerXAnchor()),
        emptyLabel->centerYAnchor().constraintEqualTo(panelView->centerYAnchor()),
        emptyLabel->widthAnchor().constraintLessThanOrEqualTo(panelView->widthAnchor(), -40),
    });
    // The titles have to exist before the columns are sized. This call works on an empty entries_;
    // reloadEntries then repeats the sizing and filtering with the records.
    refreshLocalizedContent();
    reloadEntries();
}

void QMSDNSCacheViewController::refreshLocalizedContent() {
    // The controls are created in loadView, so a language change before that has nothing to
    // update; loadView calls this method itself.
    if (!isViewLoaded()) return;
    searchField->setPlaceholderString(QMSLocalizedString("Search DNS records"));
    refreshButton->setTitle(QMSLocalizedString("Refresh"));
    clearButton->setTitle(QMSLocalizedString(kClearTitle));
    // Only the first item has a translated title; the others show proxy names or ids from the
    // records. On the first call from loadView the menu has not been filled by rebuildProxyFilter
    // yet, hence the test.
    if (auto all = proxyFilter->itemAtIndex(0)) all->setTitle(QMSLocalizedString(kAllProxies));
    proxyFilter->synchronizeTitleAndSelectedItem();
    for (const auto &column : tableView->tableColumns())
        if (const CacheColumnSpec *spec = specFor(column->identifier())) column->setTitle(QMSLocalizedString(spec->title));
    // Column widths include the titles just set, so sizing comes after them.
    sizeColumnsForEntries();
    // Writes the count and the empty text anew in the current language and reloads the rows.
    filterChanged();
}

void QMSDNSCacheViewController::reloadEntries() {
    if (!isViewLoaded()) return;
    // The menu is rebuilt below, so the choice is kept as a proxy id. The item for all proxies
    // carries no id, which leaves this empty.
    std::optional<std::string> selectedID;
    if (auto item = proxyFilter->selectedItem())
        if (const auto *id = std::any_cast<std::string>(&item->representedObject())) selectedID = *id;

    // The snapshot is this call's own copy: its records move into entries_, ordered newest first
    // by their storedAt, read once each.
    const double now = foundation::wallTime();
    Array snapshot = QMSProxyConfiguration::dnsCacheEntries();
    std::vector<std::pair<double, Dictionary *>> fresh;
    fresh.reserve(snapshot.size());
    for (Value &value : snapshot) {
        Dictionary *entry = value.asDictionary();
        const Value *expires = entry ? entry->find("expiresAt") : nullptr;
        // Only records that expire strictly after now are kept; one without a numeric expiry is
        // dropped. The pointers refer to elements of snapshot, which must not change its size
        // until they have been moved out.
        if (expires && expires->isNumber() && expires->doubleValue() > now) fresh.emplace_back(numberFor(*entry, "storedAt"), entry);
    }
    // Sorting pairs of a number and a pointer avoids moving whole records around; equal times keep
    // their order in the snapshot.
    std::stable_sort(fresh.begin(), fresh.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    Entries ordered;
    ordered.reserve(fresh.size());
    for (auto &[storedAt, entry] : fresh) ordered.push_back(std::move(*entry));
    // The rows point into the records about to be replaced: the selection is remembered first.
    const std::optional<Value> selected = selectedKey();
    // Assigning entries_ would leave these pointers dangling. While the list is empty, viewFor
    // returns nothing for a row the table still asks about.
    visibleEntries_.clear();
    entries_ = std::move(ordered);
    // The menu comes before applyFilter, which reads the chosen proxy from it.
    rebuildProxyFilter(selectedID);
    sizeColumnsForEntries();
    applyFilter(selected);

    // Once the current event is handled: back to the first column, keeping the vertical position.
    auto weak = weakSelf();
    foundation::DispatchQueue::main().async([weak] {
        auto self = weak.lock();
        if (!self || !self->isViewLoaded()) return;
        // The layout is brought up to date first, so that the visible rectangle reflects the new
        // column widths and row count.
        self->view()->layoutSubtreeIfNeeded();
        const Rect visible = self->scrollView->documentVisibleRect();
        self->scrollView->scrollToPoint({0, visible.minY()});
    });
}

// Rebuilds the menu from the proxies that occur in entries_, one item per id, and selects the
// previous id again. If no record of that proxy is left, the choice falls back to all proxies.
void QMSDNSCacheViewController::rebuildProxyFilter(const std::optional<std::string> &selectedID) {
    proxyFilter->removeAllItems();
    auto menu = proxyFilter->itemMenu();
    auto all = menu->addItemWithTitle(QMSLocalizedString(kAllProxies));
    std::map<std::string, std::string> titles;  // ordered by id
    for (const Dictionary &entry : entries_)
        if (const std::string *id = proxyIDOf(entry)) {
            const Value *name = entry.find("proxyName");
            // A record without a textual proxy name shows the id instead.
            titles[*id] = name && name->isString() ? *name->asString() : *id;
        }
    std::shared_ptr<MenuItem> selected = all;
    for (const auto &[id, title] : titles) {
        // Menu items directly: two proxies may share a name, which the pop-up's own adding merges.
        auto item = menu->addItemWithTitle(title);
        // The id travels with the item as a std::string; the any_cast in reloadEntries and
        // applyFilter must name that same type, or it yields nullptr and the filter is ignored.
        item->setRepresentedObject(id);
        if (selectedID && *selectedID == id) selected = item;
    }
    proxyFilter->selectItem(selected);
}

// Dates and TTLs are compared as numbers, because as text "100 s" would come before "20 s".
// Everything else sorts by the text on display.
Value QMSDNSCacheViewController::sortValue(const Dictionary &entry, const std::string &key) const {
    if (key == "storedAt" || key == "expiresAt") return Value(numberFor(entry, key.c_str()));
    if (key == "cacheTTL") return Value(cacheLifetime(entry));
    // A record without a TTL gets -1, so it sorts below a real TTL of 0.
    if (key == "dnsTTL") return Value(leastTTL(entry).value_or(-1));
    return Value(displayValueForItem(entry, key));
}

// Hands out the key as a value of its own instead of a pointer, since the caller may replace the
// records before using it. No selection, or a row beyond the current list, gives nothing.
std::optional<Value> QMSDNSCacheViewController::selectedKey() const {
    const int row = tableView->selectedRow();
    if (row < 0 || size_t(row) >= visibleEntries_.size()) return std::nullopt;
    const Value *key = visibleEntries_[size_t(row)]->find("key");
    return key ? std::optional<Value>(*key) : std::nullopt;
}

// The common way to filter again after a change of menu, sorting or language. The selection is
// read while visibleEntries_ still matches the table's rows.
void QMSDNSCacheViewController::filterChanged() {
    if (isViewLoaded()) applyFilter(selectedKey());
}

// Rebuilds the visible rows from entries_ in one pass: proxy, then search text, then sorting.
// restored is the key of the record to select afterwards; if it was filtered out, nothing is
// selected.
void QMSDNSCacheViewController::applyFilter(const std::optional<Value> &restored) {
    std::string proxyID;
    if (auto item = proxyFilter->selectedItem())
        if (const auto *id = std::any_cast<std::string>(&item->representedObject())) proxyID = *id;
    const std::string search = searchField->stringValue();
    auto matchesSearch = [&](const Dictionary &entry) {
        // One match in any of the three fields is enough; the record type, TTLs and dates are not
        // searched.
        for (const char *key : {"domain", "resolved", "proxyName"})
            if (foundation::text::containsCaseInsensitive(QMSString(entry, key), search)) return true;
        return false;
    };
    EntryRows kept;
    for (const Dictionary &entry : entries_) {
        if (!proxyID.empty()) {
            const std::string *id = proxyIDOf(entry);
            // A record without a proxy id shows up only under all proxies.
            if (!id || *id != proxyID) continue;
        }
        if (!search.empty() && !matchesSearch(entry)) continue;
        // The address of an element of entries_ is stored, so that vector must not grow or be
        // reassigned while the rows are in use.
        kept.push_back(&entry);
    }
    visibleEntries_ = QMSSortedTableEntries(kept, tableView->sortDescriptors(), [this](const Dictionary *entry, const std::string &key) {
        return sortValue(*entry, key);
    });

    // The text tells an empty cache from a filter that matches nothing; it is set even when
    // hidden.
    emptyLabel->setStringValue(QMSLocalizedString(entries_.empty() ? kNoRecords : kNoMatches));
    emptyLabel->setHidden(!visibleEntries_.empty());
    // The count goes in twice: once to choose the singular or plural form, once to fill the %lu
    // placeholder, which needs an unsigned long.
    countLabel->setStringValue(QMSFormat(QMSLocalizedPluralString("%lu entry", "%lu entries", static_cast<long long>(visibleEntries_.size())),
                                         static_cast<unsigned long>(visibleEntries_.size())));

    // The table has to know the new rows before one of them can be selected by index.
    tableView->reloadData();
    int reselect = -1;
    if (restored)
        for (size_t row = 0; row < visibleEntries_.size(); ++row)
            if (const Value *key = visibleEntries_[row]->find("key"); key && *key == *restored) {
                reselect = int(row);
                break;
            }
    // Without a match the old selection must go, as its row number would now point to some other
    // record.
    if (reselect >= 0) tableView->selectRowIndexes({reselect});
    else tableView->deselectAll();
    if (auto header = tableView->headerView()) header->setNeedsDisplay();
}

std::string QMSDNSCacheViewController::displayValueForItem(const Dictionary &entry, const std::string &identifier) const {
    if (identifier == "dnsTTL") {
        auto least = leastTTL(entry);
        // The conversion cuts off fractions, and it is defined because leastTTL has already
        // limited the value to the range from 0 to the maximum.
        return least ? QMSFormat("%llu s", static_cast<unsigned long long>(*least)) : "-";
    }
    if (identifier == "cacheTTL") {
        const double lifetime = cacheLifetime(entry);
        // The format rounds, so a lifetime of 299.6 shows as "300 s"; zero or negative lifetimes
        // show as a dash.
        return lifetime > 0 ? QMSFormat("%.0f s", clampedTTL(lifetime)) : "-";
    }
    if (identifier == "storedAt" || identifier == "expiresAt") return dateText(numberFor(entry, identifier.c_str()));
    return QMSString(entry, identifier);
}

// The reference points into the cache and may be invalid after the next call, which can empty it;
// displayValueForItem copies the text at once.
const std::string &QMSDNSCacheViewController::dateText(double secondsSince1970) const {
    // The short date and medium time styles show whole seconds at most.
    const double second = std::floor(secondsSince1970);
    // Emptying comes before the insertion, since doing it afterwards would destroy the entry about
    // to be returned. The same order holds in cellWidth.
    if (dateTexts_.size() > kTextCacheLimit) dateTexts_.clear();
    // 1000.2 and 1000.9 both look up 1000 and share one formatted text. NaN would never match
    // itself as a key, but numberFor has already turned it into 0.
    auto [it, added] = dateTexts_.try_emplace(second);
    if (added) it->second = dateFormatter->format(foundation::Date{second});
    return it->second;
}

// Widths are remembered by text alone, which works because every cell uses the same font and size;
// a column with its own font would need it in the key. A measured 70.2 is rounded up to 71 before
// the padding is added.
double QMSDNSCacheViewController::cellWidth(const std::string &text) {
    if (cellWidths_.size() > kTextCacheLimit) cellWidths_.clear();
    auto [it, added] = cellWidths_.try_emplace(text);
    if (added) it->second = std::ceil(TextMetrics::shared().lineWidth(text, Font::systemFont(kCellFontSize))) + kCellPadding;
    return it->second;
}

// Measures entries_ and not just the visible rows, so typing a search does not change the widths.
// Each call sets the widths anew, replacing those the user has dragged.
void QMSDNSCacheViewController::sizeColumnsForEntries() {
    if (!isViewLoaded()) return;
    auto &metrics = TextMetrics::shared();
    for (const auto &column : tableView->tableColumns()) {
        const CacheColumnSpec *spec = specFor(column->identifier());
        if (!spec) continue;
        auto header = column->headerCell();
        // Any column may become the sorted one: its title keeps room for the chevron.
        const double headerWidth = std::ceil(metrics.lineWidth(column->title(), header->font())) + QMSTableHeaderView::kSortedTitlePadding;
        double width = std::max(column->minWidth(), headerWidth);
        for (const Dictionary &entry : entries_) {
            // Once the cap is reached no further text can widen the column, so the remaining
            // records need not be measured.
            if (width >= spec->cap) break;
            width = std::max(width, std::min(cellWidth(displayValueForItem(entry, spec->identifier)), spec->cap));
        }
        // The cap limits what the cells ask, never the room of the column's own title.
        column->setWidth(std::max(std::min(width, spec->cap), headerWidth));
    }
}

void QMSDNSCacheViewController::sortDescriptorsDidChange(TableView &table, const std::vector<SortDescriptor> &) {
    if (&table == tableView.get()) filterChanged();
}

std::shared_ptr<TableRowView> QMSDNSCacheViewController::rowViewForRow(TableView &, int) {
    return std::make_shared<QMSDNSCacheRowView>();
}

std::shared_ptr<View> QMSDNSCacheViewController::viewFor(TableView &table, TableColumn *column, int row) {
    // The table may ask with a row from before a reload; returning nothing avoids reading past the
    // list.
    if (!column || row < 0 || size_t(row) >= visibleEntries_.size()) return nullptr;
    const std::string &identifier = column->identifier();
    auto cell = std::dynamic_pointer_cast<TableCellView>(table.makeViewWithIdentifier(identifier));
    // The label and its constraints are created once per cell. A reused cell still carries the
    // text of its former row, so the text is set below in both cases.
    if (!cell) {
        cell = std::make_shared<TableCellView>(Rect{0, 0, column->width(), 28});
        cell->setIdentifier(identifier);
        auto label = TextField::labelWithString("");
        label->setLineBreakMode(LineBreakMode::ByTruncatingTail);
        label->setTranslatesAutoresizingMaskIntoConstraints(false);
        cell->addSubview(label);
        cell->setTextField(label);
        LayoutConstraint::activate({label->leadingAnchor().constraintEqualTo(cell->leadingAnchor(), kCellInset),
                                    label->trailingAnchor().constraintEqualTo(cell->trailingAnchor(), -kCellInset),
                                    label->centerYAnchor().constraintEqualTo(cell->centerYAnchor())});
    }
    const std::string text = displayValueForItem(*visibleEntries_[size_t(row)], identifier);
    auto label = cell->textField();
    label->setStringValue(text);
    // The label cuts off long texts at the end, and the tool tip shows them whole.
    label->setToolTip(text);
    label->setTextColor(Color::labelColor());
    // This must stay the font that cellWidth measures with, or texts would be cut off in columns
    // sized for them.
    label->setFont(Font::systemFont(kCellFontSize));
    return cell;
}

void QMSDNSCacheViewController::showToast(long kind, const std::string &text) {
    // viewIfLoaded does not create the view just to show a message; without one the toast gets no
    // window.
    auto root = viewIfLoaded();
    QMSToastShow(root ? root->window() : nullptr, kind, text);
}

void QMSDNSCacheViewController::clearEntries() {
    auto alert = Alert::make();
    alert->setMessageText(QMSLocalizedString(kClearTitle));
    alert->setInformativeText(QMSLocalizedString("Clear all cached DNS records? New requests will query the proxy again."));
    // The response is matched by position: the first button added is the one that clears, so the
    // order of these two calls matters.
    alert->addButtonWithTitle(QMSLocalizedString("Clear"));
    alert->addButtonWithTitle(QMSLocalizedString("Cancel"));
    auto root = viewIfLoaded();
    auto weak = weakSelf();
    alert->beginSheetModal(root ? root->window() : nullptr, [weak](ModalResponse response) {
        auto self = weak.lock();
        if (!self || response != Response::AlertFirstButton) return;
        // Clearing happens only after confirmation, and only if the controller still exists when
        // the sheet closes.
        auto cleared = QMSProxyConfiguration::clearDNSCache();
        if (!cleared) {
            // After a failure the list is read again, so it shows what the cache holds now rather
            // than an assumed state.
            self->reloadEntries();
            self->showToast(QMSToastKindError, cleared.error().localizedDescription());
            return;
        }
        // Both lists are emptied before anything reads them, since the rows point into entries_.
        self->entries_.clear();
        self->visibleEntries_.clear();
        // No records means no proxies to offer, so the menu returns to its single item for all of
        // them.
        self->rebuildProxyFilter(std::nullopt);
        self->sizeColumnsForEntries();
        // With visibleEntries_ empty, selectedKey finds nothing, so the old selection is dropped
        // and the text for an empty cache appears.
        self->filterChanged();
        self->showToast(QMSToastKindSuccess, QMSLocalizedString("DNS cache cleared."));
    });
}

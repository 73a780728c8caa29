// The related-logs panel of the connection and proxy server details: its construction and its
// texts in a new language, the cells of its table, the details text and the actions of its menu
// (create a rule, copy, save, auto-scroll, line wrapping).

#include <algorithm>
#include <iterator>

#include "connections/QMSConnectionDetailViews.h"
#include "connections/QMSConnectionViewController.h"
#include "connections/QMSRelatedLogsViews.h"
#include "logviews/QMSLogEntryFields.h"
#include "logviews/QMSLogExport.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/SavePanel.h"
#include "platform/appkit/TableHeaderView.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"

using namespace appkit;

// Hands the panel table's questions to the pane, which answers them by the table it is asked
// about; actions sent to the delegate (Command-C) go to the pane too.
class QMSRelatedLogsTableSource : public Responder, public TableViewDataSource, public TableViewDelegate {
public:
    // The pane owns this object through relatedLogsTableSource, so a strong pointer back would
    // keep both alive for good. Each callback locks the pane and falls back to a neutral answer,
    // such as 0 rows or no view, once it is gone.
    explicit QMSRelatedLogsTableSource(std::weak_ptr<QMSConnectionViewController> pane) : pane_(std::move(pane)) {}
    int numberOfRows(TableView &table) override {
        auto pane = pane_.lock();
        return pane ? pane->numberOfRowsInTableView(table) : 0;
    }
    std::shared_ptr<View> viewFor(TableView &table, TableColumn *column, int row) override {
        auto pane = pane_.lock();
        return pane ? pane->tableViewViewForTableColumn(table, column, row) : nullptr;
    }
    std::shared_ptr<TableRowView> rowViewForRow(TableView &table, int row) override {
        auto pane = pane_.lock();
        return pane ? pane->tableViewRowViewForRow(table, row) : nullptr;
    }
    double heightOfRow(TableView &table, int row) override {
        auto pane = pane_.lock();
        return pane ? pane->tableViewHeightOfRow(table, row) : -1;
    }
    void selectionDidChange(TableView &table) override {
        if (auto pane = pane_.lock()) pane->tableViewSelectionDidChange(table);
    }
    void sortDescriptorsDidChange(TableView &table, const std::vector<SortDescriptor> &old) override {
        if (auto pane = pane_.lock()) pane->tableViewSortDescriptorsDidChange(table, old);
    }
    bool tryToPerform(const std::string &name, Object *sender) override {
        auto pane = pane_.lock();
        // False reports the action as not handled, which is also the answer when the pane no
        // longer exists.
        return pane && pane->tryToPerform(name, sender);
    }

private:
    std::weak_ptr<QMSConnectionViewController> pane_;
};

namespace {

constexpr const char *kAutoScrollKey = "QMSRelatedLogAutoScroll";
constexpr const char *kWrapLinesKey = "QMSRelatedLogWrapLines";
// Marks the wrap item so that updateRelatedLogWrappingMenuItems can find it whatever the language
// of its title.
constexpr const char *kWrapItemIdentifier = "related-log-wrap";
constexpr const char *kRowIdentifier = "QMSRelatedLogRow";

// A stored boolean; absent (or not a boolean or number) reads as YES.
bool storedFlag(const char *key) {
    auto value = foundation::UserDefaults::standard().object(key);
    if (!value || !(value->isBool() || value->isInteger() || value->isReal())) return true;
    return value->boolValue();
}

void putOnPasteboard(const std::string &text) {
    auto pasteboard = Pasteboard::general();
    // The pasteboard must be cleared before writing, which drops the previous contents in their
    // other formats as well.
    pasteboard->clearContents();
    pasteboard->setString(text);
}

ControlStateValue stateFor(bool on) { return on ? ControlStateValue::On : ControlStateValue::Off; }

// The identifier serves as column identifier, sort key, reuse key of the cells and the name that
// displayValue is asked for, so changing it affects all four.
struct ColumnEntry {
    const char *identifier, *title;
    double width, minimum;
};

// Titles are kept as lookup keys and translated when used, which lets
// refreshRelatedLogsLocalization start from them again. The widths add up to 100 + 62 + 148 + 280
// = 590 points, and with column autoresizing off they do not stretch to fill a wider panel.
const ColumnEntry kColumns[] = {{"time", QMS_LOCALIZABLE("Time"), 100, 55},
                                {"level", QMS_LOCALIZABLE("Level"), 62, 55},
                                {"event", QMS_LOCALIZABLE("Event"), 148, 55},
                                {"message", QMS_LOCALIZABLE("Message"), 280, 120}};

using ActionMethod = void (QMSConnectionViewController::*)(Object *);

// A null title makes a separator. An entry with a title but no method is still shown, but its
// action is not registered by registerRelatedLogActions.
struct MenuEntry {
    const char *title = nullptr;
    const char *action = nullptr;
    ActionMethod method = nullptr;
};

// The panel menu in order (an empty entry: a separator). The last item's action belongs to the
// detail area, and its title follows the panel: "Hide Logs" or "Show Logs".
const MenuEntry kMenuEntries[] = {
    {QMS_LOCALIZABLE("Create Rule from Log..."), QMSCreateRuleFromSelectedRelatedLogAction,
     &QMSConnectionViewController::createRuleFromSelectedRelatedLog},
    {},
    {QMS_LOCALIZABLE("Clear Logs"), "clearRelatedLogs:", &QMSConnectionViewController::clearRelatedLogs},
    {QMS_LOCALIZABLE("Save Logs..."), "saveRelatedLogs:", &QMSConnectionViewController::saveRelatedLogs},
    {},
    {QMS_LOCALIZABLE("Copy Selected Log"), QMSCopySelectedRelatedLogAction, &QMSConnectionViewController::copySelectedRelatedLog},
    {QMS_LOCALIZABLE("Copy Logs"), "copyRelatedLogs:", &QMSConnectionViewController::copyRelatedLogs},
    {},
    {QMS_LOCALIZABLE("Auto-scroll"), "setRelatedLogAutoScroll:", &QMSConnectionViewController::setRelatedLogAutoScroll},
    {QMS_LOCALIZABLE("Wrap lines"), "setRelatedLogWrapping:", &QMSConnectionViewController::setRelatedLogWrapping},
    {},
    {QMS_LOCALIZABLE("Hide Logs"), "toggleRelatedLogsVisibility:"},
};

}  // namespace

// The method pointer is copied into the closure, while the pane is captured as a plain this, so
// the registered actions are valid only while the pane lives. Separators and the visibility item
// have no method and are passed over.
void QMSConnectionViewController::registerRelatedLogActions() {
    for (const MenuEntry &entry : kMenuEntries)
        if (entry.method) registerAction(entry.action, [this, method = entry.method](Object *sender) { (this->*method)(sender); });
}

// --- Construction

std::shared_ptr<QMSRoundedPanelView> QMSConnectionViewController::makeManualProxyLogsPanel() {
    // The views are built from kColumns and kMenuEntries, tied together by constraints and then
    // noted in the pane's members. The caller gets the panel and with it the view tree.
    auto panel = std::make_shared<QMSRoundedPanelView>();
    panel->setIdentifier("relatedLogsPanel");
    // The source is made once and reused if the panel is built again.
    if (!relatedLogsTableSource) {
        relatedLogsTableSource = std::make_shared<QMSRelatedLogsTableSource>(sharedAs<QMSConnectionViewController>());
        // An action the source does not take can travel on to the pane along the responder chain.
        relatedLogsTableSource->setNextResponder(sharedAs<Responder>());
    }

    // 2. The table.
    auto tableScroll = QMSTableHoverScrollView::make({});
    tableScroll->setBorderType(BorderType::NoBorder);
    tableScroll->setDrawsBackground(false);
    auto table = QMSRelatedLogsTableView::make();
    table->setRowHeight(28);
    table->setIntercellSpacing({0, 0});
    table->setUsesAlternatingRowBackgroundColors(true);
    table->setGridStyleMask(GridStyle::None);
    table->setColumnAutoresizingStyle(TableViewColumnAutoresizingStyle::None);
    // The replacement header takes over the frame of the table's default header, so this must run
    // while that header is still in place.
    table->setHeaderView(std::make_shared<QMSRelatedLogsTableHeaderView>(table->headerView()->frame()));
    for (const ColumnEntry &entry : kColumns) {
        auto column = TableColumn::make(entry.identifier);
        column->setTitle(QMSLocalizedString(entry.title));
        column->setMinWidth(entry.minimum);
        column->setWidth(entry.width);
        // A click on the column header sorts by this key, ascending at first. The change comes
        // back through tableViewSortDescriptorsDidChange, which rebuilds the rows.
        column->setSortDescriptorPrototype(SortDescriptor{entry.identifier, true});
        auto cell = column->headerCell();
        cell->setFont(Font::systemFont(11.5));
        cell->setTextColor(Color::secondaryLabelColor());
        table->addTableColumn(column);
    }
    // One object answers in both roles, and the pane's member keeps it alive for as long as the
    // pane exists.
    table->setDataSource(std::static_pointer_cast<TableViewDataSource>(relatedLogsTableSource));
    table->setDelegate(std::static_pointer_cast<TableViewDelegate>(relatedLogsTableSource));
    tableScroll->setDocumentView(table);

    // 3, 4. Separator and caption.
    auto separator = std::make_shared<Box>();
    separator->setBoxType(BoxType::Separator);
    auto caption = TextField::labelWithString(QMSLocalizedString("Details"));
    caption->setFont(Font::systemFont(11, FontWeight::Semibold));
    caption->setTextColor(Color::secondaryLabelColor());

    // 5. The details text.
    auto detailsScroll = ScrollView::make();
    detailsScroll->setBorderType(BorderType::NoBorder);
    detailsScroll->setDrawsBackground(false);
    detailsScroll->setHasVerticalScroller(true);
    detailsScroll->setAutohidesScrollers(true);
    detailsScroll->setScrollerStyle(ScrollerStyle::Overlay);
    // If no scroller class is found under that name, the standard scrollers stay. The horizontal
    // one is set as well, for use when line wrapping is turned off.
    if (auto thin = scrollerClassNamed(QMSThinScrollerClassName)) {
        detailsScroll->setVerticalScroller(thin());
        detailsScroll->setHorizontalScroller(thin());
    }
    auto text = std::make_shared<QMSRelatedLogsTextView>(Rect{0, 0, 480, 100});
    text->setEditable(false);
    text->setSelectable(true);
    text->setRichText(false);
    text->setImportsGraphics(false);
    text->setVerticallyResizable(true);
    // The text starts out wrapped: its width follows the scroll view, and the container has
    // unlimited height so that long entries grow downwards. applyRelatedLogWrapping later changes
    // these same settings to match the stored choice.
    text->setHorizontallyResizable(false);
    text->setAutoresizingMask(Autoresizing::WidthSizable);
    text->setMinSize({0, 100});
    text->setMaxSize({TextView::kUnlimitedContainerSize, TextView::kUnlimitedContainerSize});
    text->setDrawsBackground(false);
    text->setTextColor(Color::labelColor());
    text->setFont(Font::monospacedSystemFont(11));
    text->setTextContainerInset({8, 4});
    text->setWidthTracksTextView(true);
    text->setContainerSize({detailsScroll->contentSize().width, TextView::kUnlimitedContainerSize});
    detailsScroll->setDocumentView(text);

    // 6. The menu, shared by the table and the text.
    auto menu = Menu::make();
    // With automatic enabling, the menu would work out the enabled state by itself on opening and
    // override what updateSelectedRelatedLog sets on the rule item.
    menu->setAutoenablesItems(false);
    const auto target = sharedAs<Responder>();
    std::shared_ptr<MenuItem> createRule;
    for (const MenuEntry &entry : kMenuEntries) {
        if (!entry.title) {
            menu->addItem(MenuItem::separator());
            continue;
        }
        auto item = QMSAddDetailMenuItem(*menu, QMSLocalizedString(entry.title), Action(entry.action), target);
        // Items are recognised by their method, so reordering kMenuEntries or changing titles does
        // not disturb this set-up. The rule item starts disabled because nothing is selected yet.
        if (entry.method == &QMSConnectionViewController::createRuleFromSelectedRelatedLog) {
            createRule = item;
            createRule->setEnabled(false);
        } else if (entry.method == &QMSConnectionViewController::setRelatedLogAutoScroll) {
            item->setState(stateFor(relatedLogAutoScrollEnabled()));
        } else if (entry.method == &QMSConnectionViewController::setRelatedLogWrapping) {
            // The check mark is not set here but by updateRelatedLogWrappingMenuItems, which looks
            // for this identifier.
            item->setIdentifier(kWrapItemIdentifier);
        }
    }
    // Both views hold the same menu object, so a state or title changed through one of them shows
    // in the other too.
    table->setMenu(menu);
    text->setMenu(menu);

    // 7, 8. The views and their constraints.
    auto border = std::make_shared<QMSRelatedLogsPanelBorderView>();
    // The border is added last and so lies above its siblings; the one-point insets below keep the
    // content off its line.
    QMSAddDetailSubviews(*panel, {tableScroll, separator, caption, detailsScroll, border});
    // The details area is fixed at 100 points and the table takes what is left. Insets, separator,
    // gaps and details use 1 + 1 + 6 + 3 + 100 + 1 = 112 points, so a panel 300 points high leaves
    // the table 188 less the caption's height.
    LayoutConstraint::activate({
        border->leadingAnchor().constraintEqualTo(panel->leadingAnchor()),
        border->trailingAnchor().constraintEqualTo(panel->trailingAnchor()),
        border->topAnchor().constraintEqualTo(panel->topAnchor()),
        border->bottomAnchor().constraintEqualTo(panel->bottomAnchor()),
        tableScroll->leadingAnchor().constraintEqualTo(panel->leadingAnchor(), 1),
        tableScroll->trailingAnchor().constraintEqualTo(panel->trailingAnchor(), -1),
        tableScroll->topAnchor().constraintEqualTo(panel->topAnchor(), 1),
        tableScroll->bottomAnchor().constraintEqualTo(separator->topAnchor()),
        separator->leadingAnchor().constraintEqualTo(panel->leadingAnchor(), 1),
        separator->trailingAnchor().constraintEqualTo(panel->trailingAnchor(), -1),
        separator->heightAnchor().constraintEqualToConstant(1),
        caption->leadingAnchor().constraintEqualTo(panel->leadingAnchor(), 10),
        caption->topAnchor().constraintEqualTo(separator->bottomAnchor(), 6),
        detailsScroll->leadingAnchor().constraintEqualTo(panel->leadingAnchor(), 1),
        detailsScroll->trailingAnchor().constraintEqualTo(panel->trailingAnchor(), -1),
        detailsScroll->topAnchor().constraintEqualTo(caption->bottomAnchor(), 3),
        detailsScroll->bottomAnchor().constraintEqualTo(panel->bottomAnchor(), -1),
        detailsScroll->heightAnchor().constraintEqualToConstant(100),
    });

    // 9.
    table->setAccessibilityLabel(QMSLocalizedString("Logs"));
    // These members do not own the views. The pane's other methods lock them first and do nothing,
    // or return a neutral value, when the view is gone.
    detailLogTableView = table;
    detailLogTextView = text;
    detailLogDetailsLabel = caption;
    createRelatedRuleMenuItem = createRule;
    return panel;
}

void QMSConnectionViewController::refreshRelatedLogsLocalization() {
    auto table = detailLogTableView.lock();
    if (!table) return;
    // Columns are matched by identifier, so their present order does not matter, and a column not
    // in kColumns keeps its title.
    for (auto &column : table->tableColumns()) {
        auto found = std::find_if(std::begin(kColumns), std::end(kColumns),
                                  [&](const ColumnEntry &entry) { return column->identifier() == entry.identifier; });
        if (found == std::end(kColumns)) continue;
        const std::string title = QMSLocalizedString(found->title);
        column->setTitle(title);
        // The cell keeps its own font and colour (the panel's header styling).
        column->headerCell()->setStringValue(title);
    }
    if (auto label = detailLogDetailsLabel.lock()) label->setStringValue(QMSLocalizedString("Details"));
    auto panel = relatedLogsPanel.lock();
    // A panel that does not exist counts as hidden, so both cases offer "Show Logs".
    const std::string visibilityTitle = QMSLocalizedString(!panel || panel->isHidden() ? "Show Logs" : "Hide Logs");
    if (auto menu = table->menu())
        for (auto &item : menu->items()) {
            const std::string &action = item->action().name;
            // This item is handled before the table lookup, which would put back its fixed "Hide
            // Logs" title even while the panel is hidden.
            if (action == "toggleRelatedLogsVisibility:") {
                item->setTitle(visibilityTitle);
                continue;
            }
            // The title is tested first because separators have a null action, and comparing a
            // string with a null pointer is undefined.
            for (const MenuEntry &entry : kMenuEntries)
                if (entry.title && action == entry.action) item->setTitle(QMSLocalizedString(entry.title));
        }
    // The same command also sits in a menu outside this panel, and both must show the same
    // wording.
    if (auto item = trafficVisibilityMenuItem.lock()) item->setTitle(visibilityTitle);
    if (auto header = table->headerView()) header->setNeedsDisplay();
}

// --- The table's data source and delegate

int QMSConnectionViewController::numberOfRowsInTableView(TableView &table) {
    // The table is recognised by address; any other table, or a call after the panel is gone, gets
    // 0 rows.
    return &table == detailLogTableView.lock().get() ? int(relatedLogs.entries().size()) : 0;
}

double QMSConnectionViewController::tableViewHeightOfRow(TableView &table, int) { return table.rowHeight(); }

void QMSConnectionViewController::tableViewSelectionDidChange(TableView &table) {
    if (&table == detailLogTableView.lock().get()) updateSelectedRelatedLog();
}

void QMSConnectionViewController::tableViewSortDescriptorsDidChange(TableView &table, const std::vector<SortDescriptor> &) {
    // The rebuild reads the new descriptors from the table itself and keeps the selected entry
    // selected at its new row.
    if (&table == detailLogTableView.lock().get()) reloadDetailLogs();
}

// Declared with the Proxy Servers rows, which share these two operations.
std::shared_ptr<TableRowView> QMSConnectionViewController::tableViewRowViewForRow(TableView &table, int row) {
    if (&table == detailLogTableView.lock().get()) {
        // A row view scrolled out of sight is reused when the table has one; otherwise a new one
        // is made and given the identifier under which it can be found again.
        auto rowView = std::dynamic_pointer_cast<QMSRelatedLogRowView>(table.makeViewWithIdentifier(kRowIdentifier, this));
        if (!rowView) {
            rowView = std::make_shared<QMSRelatedLogRowView>(Rect{});
            rowView->setIdentifier(kRowIdentifier);
        }
        return rowView;
    }
    if (manualProxyTable && &table == manualProxyTable.get()) return manualProxyRowViewForRow(row);
    return nullptr;
}

std::shared_ptr<View> QMSConnectionViewController::tableViewViewForTableColumn(TableView &table, TableColumn *column, int row) {
    if (manualProxyTable && &table == manualProxyTable.get()) return manualProxyCellForRow(column, row);
    if (&table != detailLogTableView.lock().get() || !column) return nullptr;
    const auto &entries = relatedLogs.entries();
    // The table may ask for a row that the list no longer has, so the index is checked before use.
    if (row < 0 || size_t(row) >= entries.size()) return nullptr;
    const std::string &identifier = column->identifier();
    // Cells are pooled per column. The label and its constraints are made once with the cell,
    // while the text and styling below are set on every call.
    auto cell = std::dynamic_pointer_cast<TableCellView>(table.makeViewWithIdentifier(identifier, this));
    if (!cell) {
        cell = std::make_shared<TableCellView>(Rect{0, 0, column->width(), table.rowHeight()});
        cell->setIdentifier(identifier);
        auto label = TextField::labelWithString("");
        label->setLineBreakMode(LineBreakMode::ByTruncatingTail);
        label->setTranslatesAutoresizingMaskIntoConstraints(false);
        cell->addSubview(label);
        cell->setTextField(label);
        LayoutConstraint::activate({label->leadingAnchor().constraintEqualTo(cell->leadingAnchor(), 8),
                                    label->trailingAnchor().constraintEqualTo(cell->trailingAnchor(), -8),
                                    label->centerYAnchor().constraintEqualTo(cell->centerYAnchor())});
    }
    auto label = cell->textField();
    const std::string value = relatedLogs.displayValue(*entries[size_t(row)], identifier);
    label->setStringValue(value);
    // The label cuts long values off at the end, so the tooltip carries the whole text.
    label->setToolTip(value);
    const bool level = identifier == "level";
    // Font and colour are set even for ordinary rows, since a reused cell keeps its last look. A
    // level cell that showed ERROR in red must go back to the secondary colour when it now shows
    // another level.
    label->setFont(level ? Font::monospacedSystemFont(11, FontWeight::Semibold) : Font::systemFont(11.5));
    Color color = identifier == "message" ? Color::labelColor() : Color::secondaryLabelColor();
    if (level && value == "ERROR") color = Color::systemRedColor();
    if (level && value == "WARN") color = Color::systemOrangeColor();
    label->setTextColor(color);
    return cell;
}

// --- Details and menu actions

LogEntryRef QMSConnectionViewController::selectedRelatedLogEntry() const {
    auto table = detailLogTableView.lock();
    const int row = table ? table->selectedRow() : -1;
    const auto &entries = relatedLogs.entries();
    // Gives null when there is no table, no selection, or a selected row beyond the list. The last
    // can happen after the entries have changed but before the table has caught up, so callers
    // must test the result.
    return row >= 0 && size_t(row) < entries.size() ? entries[size_t(row)] : nullptr;
}

void QMSConnectionViewController::updateSelectedRelatedLog() {
    LogEntryRef entry = selectedRelatedLogEntry();
    // The rule item is enabled only when the selected entry yields fields to build a rule from;
    // createRuleFromSelectedRelatedLog makes the same test again before acting.
    if (auto item = createRelatedRuleMenuItem.lock()) item->setEnabled(entry && !QMSRuleFieldsForEntry(*entry).empty());
    auto text = detailLogTextView.lock();
    if (!text) return;
    // With rows present but none selected the text is blank; the "No related logs." message is
    // kept for an empty list.
    if (entry) text->setString(QMSLogLine(*entry));
    else text->setString(relatedLogs.entries().empty() ? QMSLocalizedString("No related logs.") : std::string());
}

void QMSConnectionViewController::createRuleFromSelectedRelatedLog(Object *) {
    LogEntryRef entry = selectedRelatedLogEntry();
    if (!entry) return;
    RuleFields fields = QMSRuleFieldsForEntry(*entry);
    if (fields.empty()) return;
    auto owner = prefsController();
    // The chain tolerates a missing preferences controller as well as a missing opener; in either
    // case nothing happens.
    if (QMSProxyRuleOpener *opener = owner ? owner->proxyRuleOpener() : nullptr)
        opener->beginProxyRule(fields["application"], fields["host"], fields["port"], fields["proxyRef"]);
}

// The text covers all rows of the list in their current order, whatever is selected.
void QMSConnectionViewController::copyRelatedLogs(Object *) { putOnPasteboard(QMSLogText(relatedLogs.entries())); }

void QMSConnectionViewController::copySelectedRelatedLog(Object *) {
    // Without a selection the pasteboard is left untouched.
    if (LogEntryRef entry = selectedRelatedLogEntry()) putOnPasteboard(QMSLogLine(*entry));
}

void QMSConnectionViewController::saveRelatedLogs(Object *) {
    auto panel = SavePanel::savePanel();
    // The fixed locale keeps the file name the same under any user's regional settings, and the
    // zero-padded fields let names sort by time: 9:05:07 in the morning gives 090507.
    const std::string stamp = foundation::text::formatDate(foundation::Date::now(), "yyyyMMdd-HHmmss", "en_US_POSIX", "");
    panel->setNameFieldStringValue(foundation::QMSFormat("related-logs_%@.txt", stamp));
    panel->setAllowedContentTypes({"text/plain"});
    auto window = isViewLoaded() ? view()->window() : nullptr;
    // The pane may go away while the save sheet is open, so the closure does not hold it. It does
    // hold the panel, which it needs for the chosen URL.
    std::weak_ptr<QMSConnectionViewController> weakSelf = sharedAs<QMSConnectionViewController>();
    auto finish = [weakSelf, panel, window](ModalResponse response) {
        auto self = weakSelf.lock();
        if (!self || response != Response::OK || panel->URL().empty()) return;
        // The list is copied when the user confirms, so entries that arrived while the sheet was
        // open are included, and later appends or a Clear Logs cannot alter what is exported.
        std::vector<LogEntryRef> copy = self->relatedLogs.entries();
        QMSExportLogData(window, panel->URL(),
                         [copy](std::optional<foundation::Error> &) -> std::optional<std::string> { return QMSLogText(copy); });
    };
    // A sheet returns at once and calls finish later, whereas without a window the modal panel
    // blocks until it is answered. Both ways end in the same closure.
    if (window) panel->beginSheetModal(window, finish);
    else finish(panel->runModal());
}

// --- Auto-scroll and line wrapping

bool QMSConnectionViewController::relatedLogAutoScrollEnabled() const { return storedFlag(kAutoScrollKey); }

void QMSConnectionViewController::setRelatedLogAutoScroll(Object *sender) {
    // The new state comes from the stored value, not from the item's check mark, so the action
    // also works when the sender is not a menu item.
    const bool on = !relatedLogAutoScrollEnabled();
    foundation::UserDefaults::standard().set(kAutoScrollKey, foundation::Value(on));
    if (auto *item = dynamic_cast<MenuItem *>(sender)) item->setState(stateFor(on));
    // Turning it on jumps to the newest entry straight away; turning it off leaves the table where
    // it is.
    if (on) scrollDetailLogToBottom();
}

void QMSConnectionViewController::setRelatedLogWrapping(Object *) {
    auto stored = foundation::UserDefaults::standard().object(kWrapLinesKey);
    // An absent setting means wrapped, so the first use stores off, the second on, and so on in
    // turn.
    foundation::UserDefaults::standard().set(kWrapLinesKey, foundation::Value(stored ? !storedFlag(kWrapLinesKey) : false));
    applyRelatedLogWrapping();
}

// Brings scrollers, text container and frame in line with the stored setting, then updates the
// menu. It can be called repeatedly, and does nothing without a details text inside a scroll view.
void QMSConnectionViewController::applyRelatedLogWrapping() {
    auto text = detailLogTextView.lock();
    auto scroll = text ? text->enclosingScrollView() : nullptr;
    if (!scroll) return;
    const bool wrap = storedFlag(kWrapLinesKey);
    // The width is measured before the scrollers are changed below.
    const double contentWidth = scroll->contentSize().width;
    scroll->setHasHorizontalScroller(!wrap);
    if (auto horizontal = scroll->horizontalScroller()) horizontal->setHidden(wrap);
    scroll->setHasVerticalScroller(true);
    // Wrapped text hides its scrollers when they are not needed; unwrapped text keeps them in
    // view.
    scroll->setAutohidesScrollers(wrap);
    text->setHorizontallyResizable(!wrap);
    text->setWidthTracksTextView(wrap);
    // Unwrapped, the container is unlimited in width, so a line breaks only at its own line ends
    // and the view grows sideways to hold it. Wrapped, the container is as wide as the visible
    // area and follows the view.
    text->setContainerSize({wrap ? contentWidth : TextView::kUnlimitedContainerSize, TextView::kUnlimitedContainerSize});
    text->setMinSize({0, text->frame().height()});
    text->setMaxSize({TextView::kUnlimitedContainerSize, TextView::kUnlimitedContainerSize});
    if (wrap) {
        // After unwrapped use the view may be far wider than the visible area, say 2000 points in
        // a 480-point one. As the container follows the view, lines would still wrap at 2000, so
        // the frame is brought back to 480 with its origin and height kept.
        Rect frame = text->frame();
        text->setFrame({frame.origin, {contentWidth, frame.height()}});
    }
    // The size is computed last, since it depends on the container and limits set above.
    text->sizeToFitText();
    updateRelatedLogWrappingMenuItems();
}

void QMSConnectionViewController::updateRelatedLogWrappingMenuItems() {
    auto text = detailLogTextView.lock();
    // The menu is reached through the text view, but it is the one the table uses as well, so a
    // single pass updates both.
    auto menu = text ? text->menu() : nullptr;
    if (!menu) return;
    const bool wrap = storedFlag(kWrapLinesKey);
    for (auto &item : menu->items())
        if (item->identifier() == kWrapItemIdentifier) item->setState(stateFor(wrap));
}

// Building the rules pane, its three layouts with the divider drag, the column-width tracking,
// the tables' dispatch and the pane's texts.

#include "proxypanes/QMSRulesViewController.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string_view>

#include "model/QMSConnectionStatus.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/Constraint.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/TableHeaderView.h"
#include "platform/appkit/TextMetrics.h"
#include "proxypanes/QMSMonitorValues.h"
#include "proxypanes/QMSProxyFormWidgets.h"
#include "proxypanes/QMSProxyTableViews.h"
#include "proxyservice/QMSProxyService.h"
#include "shell/QMSBundledSymbolIcon.h"
#include "shell/QMSSharedWidgets.h"
#include "shell/QMSTableStyleViews.h"

using namespace appkit;

namespace {

// A table column: identifier, header text, width, minimum width, header alignment.
struct ColumnSpec {
    // Stable key, not shown to the user: contentColumnWidths() tests it, the monitor uses it as
    // its sort key, and the static_assert below compares it with the cell identifiers.
    const char *identifier;
    // A localization key. makeColumn does not apply it; refreshLocalizedContent() translates it
    // and sets it on the column with the same position.
    const char *title;
    // In points. The width is a starting value that title fitting and the user can change.
    double width, minWidth;
    TextAlignment alignment;
};

// Order matters twice: titles are assigned by index, and the last entry is the column that follows
// the table's width and gives up room to the others. A column added after "notes" would take over
// that role.
constexpr ColumnSpec kRuleColumns[] = {
    {"enabled", QMS_LOCALIZABLE("Enabled"), 72, 68, TextAlignment::Center},
    {"name", QMS_LOCALIZABLE("Name"), 110, 70, TextAlignment::Natural},
    {"applications", QMS_LOCALIZABLE("Applications"), 140, 90, TextAlignment::Natural},
    {"hosts", QMS_LOCALIZABLE("Target Hosts"), 140, 90, TextAlignment::Natural},
    {"ports", QMS_LOCALIZABLE("Target Ports"), 74, 55, TextAlignment::Center},
    {"action", QMS_LOCALIZABLE("Action"), 175, 90, TextAlignment::Natural},
    {"notes", QMS_LOCALIZABLE("Notes"), 135, 80, TextAlignment::Natural},
};

// The monitor's data columns, with the direction a first click on the header sorts in.
struct MonitorColumnSpec {
    ColumnSpec column;
    // Becomes the column's sort descriptor prototype: true for ascending, false for descending.
    bool ascending;
};
// These widths add up to 1091 points, and the spacer column adds 24. That is more than the 872
// points the table starts with, which is why the monitor has a horizontal scroller.
constexpr MonitorColumnSpec kMonitorColumns[] = {
    {{"application", QMS_LOCALIZABLE("Application"), 165, 68, TextAlignment::Natural}, true},
    {{"pid", QMS_LOCALIZABLE("PID"), 72, 58, TextAlignment::Right}, true},
    {{"target", QMS_LOCALIZABLE("Target"), 250, 68, TextAlignment::Natural}, true},
    {{"protocol", QMS_LOCALIZABLE("Protocol"), 64, 56, TextAlignment::Center}, true},
    {{"status", QMS_LOCALIZABLE("Time / Status"), 120, 68, TextAlignment::Natural}, false},
    {{"route", QMS_LOCALIZABLE("Rule / Proxy"), 240, 68, TextAlignment::Natural}, true},
    {{"sent", QMS_LOCALIZABLE("Sent"), 90, 68, TextAlignment::Natural}, false},
    {{"received", QMS_LOCALIZABLE("Received"), 90, 68, TextAlignment::Natural}, false},
};
// The cell texts come by kMonitorColumnIdentifiers: the table's columns are the same, in its order.
constexpr bool monitorColumnsFollowCellIdentifiers() {
    // Sizes are compared first so that the loop cannot index past the end of the shorter array.
    // The string_view in the loop makes the comparison go by characters instead of by pointer.
    if (std::size(kMonitorColumns) != std::size(kMonitorColumnIdentifiers)) return false;
    for (size_t i = 0; i < std::size(kMonitorColumns); ++i)
        if (std::string_view(kMonitorColumns[i].column.identifier) != kMonitorColumnIdentifiers[i]) return false;
    return true;
}
// Adding, removing or moving a column in one of the two arrays alone stops the build here, before
// cells could show up under the wrong header.
static_assert(monitorColumnsFollowCellIdentifiers());

// The rules context menu's texts by action (separators have none).
struct ActionTitle {
    // Must match the name given to registerAction, colon included. It is also how
    // refreshLocalizedContent() finds the menu item again.
    const char *action;
    const char *title;
};
// Serves both the building of the menu and its later translation. An action without an entry here
// gets no menu item at all, because the lookup in buildRulesTable() then adds nothing.
constexpr ActionTitle kRulesMenuTitles[] = {
    {"addRule:", QMS_LOCALIZABLE("Add Rule")},       {"editSelectedRule:", QMS_LOCALIZABLE("Edit...")},
    {"duplicateSelectedRule:", QMS_LOCALIZABLE("Duplicate")}, {"moveRuleUp:", QMS_LOCALIZABLE("Move Up")},
    {"moveRuleDown:", QMS_LOCALIZABLE("Move Down")}, {"removeRule:", QMS_LOCALIZABLE("Remove Rule")},
};

// The four tooltips are kept as keys and translated at each use, so a language change only has to
// set them again.
constexpr const char *kDividerToolTip = QMS_LOCALIZABLE("Drag to resize tables");
constexpr const char *kExpandMonitorToolTip = QMS_LOCALIZABLE("Expand connection monitor");
constexpr const char *kExpandRulesToolTip = QMS_LOCALIZABLE("Expand proxy rules");
constexpr const char *kShowBothToolTip = QMS_LOCALIZABLE("Show both tables");

// kHiddenScrollHeight is the height a hidden table's scroll view keeps while its area is collapsed
// to zero, so that the table is not squeezed to nothing.
constexpr double kMargin = 24, kToggleWidth = 26, kToggleHeight = 24, kHiddenScrollHeight = 32;

// The header font is set here because both title-fitting functions measure with it. The title
// itself comes later, from refreshLocalizedContent().
std::shared_ptr<TableColumn> makeColumn(const ColumnSpec &spec, unsigned resizing) {
    auto column = QMSProxyPaneTableColumn(spec.identifier, spec.width, spec.minWidth, resizing);
    column->setHeaderAlignment(spec.alignment);
    column->headerCell()->setFont(Font::systemFont(11, FontWeight::Medium));
    return column;
}

// A rule column too narrow for its title in the current language takes the room it needs from
// the last column (the notes, which follows the table's width) while that keeps its minimum.
void fitRuleColumnsToTheirTitles(const std::vector<std::shared_ptr<TableColumn>> &columns) {
    // back() on an empty vector is undefined, so this check has to come first.
    if (columns.empty()) return;
    const auto &last = columns.back();
    for (const auto &column : columns) {
        if (column == last) continue;
        // Rounded up, as a fraction of a point too little would already cut the title.
        const double needed = std::ceil(TextMetrics::shared().lineWidth(column->title(), column->headerCell()->font())) + QMSTableHeaderView::kTitlePadding;
        // Example: a title needing 90 in a 72-point column, with notes at 135 and a minimum of 80,
        // gives min(18, 55) = 18. If it needed 140, the result would be min(68, 55) = 55 and notes
        // would end at its minimum of 80.
        const double grow = std::min(needed - column->width(), last->width() - last->minWidth());
        // Covers a column that is already wide enough (negative) and a last column with nothing
        // left to give (zero). Columns are therefore never narrowed here.
        if (grow <= 0) continue;
        // The same amount moves from one column to the other, so the table's total width stays as
        // it was. Columns further left are served first when the room runs short.
        column->setWidth(column->width() + grow);
        last->setWidth(last->width() - grow);
    }
}

// A monitor column narrower than its title in the current language (with room for the sort
// chevron when the monitor is sorted by it) is widened to it; the monitor scrolls sideways.
void widenMonitorColumnsToTheirTitles(TableView &monitor) {
    // Empty when no sort order is set, which the chevron test below allows for before it calls
    // front().
    const auto &sorted = monitor.sortDescriptors();
    for (const auto &column : monitor.tableColumns()) {
        // Skips the spacer column, whose title is empty and whose width belongs to the
        // autoresizing.
        if (column->title().empty()) continue;
        // Just the first descriptor counts; a column that is a secondary sort key gets no extra
        // room.
        const bool chevron = !sorted.empty() && sorted.front().key == column->identifier();
        const double needed = std::ceil(TextMetrics::shared().lineWidth(column->title(), column->headerCell()->font())) +
                              (chevron ? QMSTableHeaderView::kSortedTitlePadding : QMSTableHeaderView::kTitlePadding);
        // Widens but never shrinks, so a width the user has dragged larger survives a language
        // change. Unlike in the rules table, no other column pays for the growth.
        if (needed > column->width()) column->setWidth(needed);
    }
}

// The settings both tables share: no spacing, grid lines, resizable columns in a fixed order, the
// last column taking up the slack, the pane's header, the controller as delegate and data source.
void configureTable(TableView &table, const std::shared_ptr<QMSRulesViewController> &controller) {
    table.setIntercellSpacing({0, 0});
    // The monitor's striping comes from rowViewForRow() instead, which marks the odd rows itself.
    table.setUsesAlternatingRowBackgroundColors(false);
    table.setAllowsColumnResizing(true);
    // Must stay off: refreshLocalizedContent() assigns titles by column position, so a moved
    // column would get another column's title.
    table.setAllowsColumnReordering(false);
    // Works together with the resizing masks: in both tables the last column is the one created
    // with the Autoresizing flag.
    table.setColumnAutoresizingStyle(TableViewColumnAutoresizingStyle::LastColumnOnly);
    table.setGridStyleMask(GridStyle::SolidVerticalLine | GridStyle::SolidHorizontalLine);
    table.setSelectionHighlightStyle(SelectionHighlightStyle::Regular);
    // One controller serves several tables, so its callbacks use kindOf() to tell which table is
    // asking.
    table.setDataSource(std::static_pointer_cast<TableViewDataSource>(controller));
    table.setDelegate(std::static_pointer_cast<TableViewDelegate>(controller));
}

// The constraints are returned inactive. The caller activates them once both views are in the same
// view tree.
std::vector<std::shared_ptr<LayoutConstraint>> pinnedEdges(View &view, View &to) {
    return {view.leadingAnchor().constraintEqualTo(to.leadingAnchor()), view.trailingAnchor().constraintEqualTo(to.trailingAnchor()),
            view.topAnchor().constraintEqualTo(to.topAnchor()), view.bottomAnchor().constraintEqualTo(to.bottomAnchor())};
}

}  // namespace

std::shared_ptr<QMSRulesViewController> QMSRulesViewController::make(std::shared_ptr<QMSProxyService> service) {
    // The object has to be owned by a shared_ptr, because the build methods call
    // shared_from_this(). A null service selects the shared one.
    return std::make_shared<QMSRulesViewController>(service ? std::move(service) : QMSProxyService::sharedService());
}

QMSRulesViewController::QMSRulesViewController(std::shared_ptr<QMSProxyService> service) : service_(std::move(service)) {
    // Registering needs no view, so it can happen here. shared_from_this() would not work yet in a
    // constructor, and the handlers therefore capture plain this.
    registerActions();
}

QMSRulesViewController::~QMSRulesViewController() = default;

// The names must equal those passed to Action(...) by the buttons and menus. Handlers capture a
// bare this and must not run after the controller is gone.
void QMSRulesViewController::registerActions() {
    registerAction("toggleExpandedMonitor:", [this](Object *) { toggleExpandedMonitor(); });
    registerAction("toggleExpandedRules:", [this](Object *) { toggleExpandedRules(); });
    // Commands that need nothing from their sender. Those that use the sender or a fixed argument
    // are registered one by one below.
    const std::pair<const char *, void (QMSRulesViewController::*)()> commands[] = {
        {"addRule:", &QMSRulesViewController::addRule},
        {"editSelectedRule:", &QMSRulesViewController::editSelectedRule},
        {"duplicateSelectedRule:", &QMSRulesViewController::duplicateSelectedRule},
        {"moveRuleUp:", &QMSRulesViewController::moveRuleUp},
        {"moveRuleDown:", &QMSRulesViewController::moveRuleDown},
        {"removeRule:", &QMSRulesViewController::removeRule},
        {"restoreDefaultRules:", &QMSRulesViewController::restoreDefaultRules},
        {"actionChanged:", &QMSRulesViewController::actionChanged},
        {"failoverChanged:", &QMSRulesViewController::failoverChanged},
        {"chooseApplications:", &QMSRulesViewController::chooseApplications},
        {"saveRule:", &QMSRulesViewController::saveRule},
        {"defaultActionChanged:", &QMSRulesViewController::defaultActionChanged},
        {"saveDefaultRule:", &QMSRulesViewController::saveDefaultRule},
        {"openRuleTest:", &QMSRulesViewController::openRuleTest},
        {"runRuleTest:", &QMSRulesViewController::runRuleTest},
        {"closeRuleTest:", &QMSRulesViewController::closeRuleTest},
    };
    // The capture "command = command" makes a real copy: a structured binding cannot be captured
    // by name before C++20, and a reference would dangle once this function returns.
    for (const auto &[name, command] : commands)
        registerAction(name, [this, command = command](Object *) { (this->*command)(); });
    registerAction("defaultProxyChanged:", [](Object *) {});
    registerAction("toggleRuleEnabled:", [this](Object *sender) { toggleRuleEnabled(sender); });
    registerAction("cancelEditor:", [this](Object *sender) { cancelEditor(sender); });
    // The sender's tag says which proxy choice is meant. The cast gives null for a missing sender
    // or one that is not a view, and the action is then ignored.
    registerAction("toggleProxyChoice:", [this](Object *sender) {
        if (auto *view = dynamic_cast<View *>(sender)) toggleProxyChoice(int(view->tag()));
    });
    // The argument is an offset in the list: -1 is one place up, 1 one place down.
    registerAction("moveSelectedProxyUp:", [this](Object *) { moveSelectedProxyBy(-1); });
    registerAction("moveSelectedProxyDown:", [this](Object *) { moveSelectedProxyBy(1); });
    registerAction("endMonitoredConnection:", [this](Object *sender) { endMonitoredConnection(sender); });
}

// The order is binding. The controls must exist before activatePaneLayout() adds and constrains
// them, updateMonitorLayout() switches constraints made by the builders, and
// refreshLocalizedContent() returns early unless the view is set and the table is built. Observers
// come after that, so a notification finds a complete pane.
void QMSRulesViewController::loadView() {
    // Starting size only. The 872-point widths used by the builders are this width less the margin
    // on both sides: 920 - 2 x 24.
    auto pane = View::make({0, 0, 920, 715});
    setView(pane);
    buildHeader(*pane);
    buildRulesTable(*pane);
    buildDivider(*pane);
    buildMonitorTable(*pane);
    activatePaneLayout(*pane);
    updateMonitorLayout();
    buildEditorControls();
    buildRuleEditorSheet();
    buildDefaultRuleSheet();
    refreshLocalizedContent();
    reloadConfiguration();
    registerObservers();
    // Same key and direction as the status column's prototype, so the pane opens as if that header
    // had been clicked once. It is set before the refresh so that the order is in place when the
    // flows are first listed.
    monitorTable->setSortDescriptors({SortDescriptor{"status", false}});
    refreshFlowMonitor();
}

void QMSRulesViewController::buildHeader(View &pane) {
    auto self = weakResponder();
    titleLabel = QMSRuleLabel(QMSLocalizedString("Proxy Rules"), true, 18);
    titleLabel->setAccessibilityRole("AXHeading");

    addButton = QMSProxyPushButton(QMSLocalizedString("Add"), "addRule:", self);
    addButton->setImage(QMSSymbolImage("plus", kImageNameAddTemplate));
    addButton->setImagePosition(ImagePosition::ImageLeft);
    editButton = QMSProxyPushButton(QMSLocalizedString("Edit..."), "editSelectedRule:", self);

    moreButton = std::make_shared<QMSAnchoredPopUpButton>(Rect{0, 0, 48, 32}, true);
    moreButton->setBordered(false);
    moreButton->setTranslatesAutoresizingMaskIntoConstraints(false);
    auto menu = Menu::make("");
    // The first item supplies the image on the button itself, as usual for a pull-down. It has no
    // title and no action; the commands start with the next item.
    auto face = menu->addItemWithTitle("");
    face->setImage(QMSSymbolImage("ellipsis.circle", kImageNameActionTemplate));
    testRuleMenuItem = menu->addItemWithTitle(QMSLocalizedString("Test Rule..."), Action("openRuleTest:"));
    menu->addItem(MenuItem::separator());
    upMenuItem = menu->addItemWithTitle(QMSLocalizedString("Move Up"), Action("moveRuleUp:"));
    downMenuItem = menu->addItemWithTitle(QMSLocalizedString("Move Down"), Action("moveRuleDown:"));
    duplicateMenuItem = menu->addItemWithTitle(QMSLocalizedString("Duplicate"), Action("duplicateSelectedRule:"), "d");
    duplicateMenuItem->setKeyEquivalentModifierMask(Modifier::Command);
    menu->addItem(MenuItem::separator());
    removeMenuItem = menu->addItemWithTitle(QMSLocalizedString("Remove Rule"), Action("removeRule:"));
    menu->addItem(MenuItem::separator());
    restoreDefaultsMenuItem = menu->addItemWithTitle(QMSLocalizedString("Restore Defaults"), Action("restoreDefaultRules:"));
    // Without a target here an item would not be sent to this controller directly. The face item
    // and the separators are left out on purpose, and a new command has to be added to this list
    // and to refreshLocalizedContent().
    for (auto &item : {testRuleMenuItem, upMenuItem, downMenuItem, duplicateMenuItem, removeMenuItem, restoreDefaultsMenuItem})
        item->setTarget(self);
    moreButton->setItemMenu(menu);

    // Starts empty. On a language change the text is looked up again from messageKey.
    messageLabel = QMSRuleLabel("", false, 12);
    messageLabel->setTextColor(Color::secondaryLabelColor());
    // Needed because the layout stops the label 8 points before the Add button, however long the
    // message is.
    messageLabel->setLineBreakMode(LineBreakMode::ByTruncatingTail);
    monitorTitle = QMSRuleLabel(QMSLocalizedString("Active Proxy Connections"), true, 13);
}

void QMSRulesViewController::buildRulesTable(View &pane) {
    auto self = weakResponder();
    // Valid only because make() created the controller in a shared_ptr and construction has
    // finished by now.
    auto controller = std::static_pointer_cast<QMSRulesViewController>(shared_from_this());
    table = std::make_shared<QMSRuleTableView>(Rect{0, 0, 872, 300});
    table->setRowHeight(34);
    configureTable(*table, controller);
    table->registerForDraggedTypes({QMSRuleRowPasteboardType});
    // The flag tells drags inside the application (true) from drags that leave it (false). Rules
    // can be moved within the application but cannot be dropped elsewhere.
    table->setDraggingSourceOperationMask(DragOperation::Move, true);
    table->setDraggingSourceOperationMask(DragOperation::None, false);
    table->setTarget(self);
    // Double-clicking a row takes the same path as the Edit button.
    table->setDoubleAction(Action("editSelectedRule:"));

    auto menu = Menu::make("");
    menu->setDelegate(std::static_pointer_cast<MenuDelegate>(controller));
    // With automatic enabling off, an item's enabled state is whatever the controller sets; the
    // menu would otherwise work it out by itself.
    menu->setAutoenablesItems(false);
    // Compares as std::string because two const char pointers would be compared by address. The
    // title set here is replaced when refreshLocalizedContent() runs.
    auto add = [&](const char *action) {
        for (const auto &entry : kRulesMenuTitles)
            if (std::string(entry.action) == action) menu->addItemWithTitle(QMSLocalizedString(entry.title), Action(action))->setTarget(self);
    };
    add("addRule:");
    add("editSelectedRule:");
    add("duplicateSelectedRule:");
    menu->addItem(MenuItem::separator());
    add("moveRuleUp:");
    add("moveRuleDown:");
    menu->addItem(MenuItem::separator());
    add("removeRule:");
    table->setMenu(menu);

    // Iterates by reference because the test for the last column compares addresses. With a copy
    // of the spec it would never be true, and no column would take up the slack.
    for (const ColumnSpec &spec : kRuleColumns) {
        // Only the last column ("notes") follows the table's width.
        const bool last = &spec == &kRuleColumns[std::size(kRuleColumns) - 1];
        // The other columns carry the User flag alone, so resizing the window leaves their widths
        // as they are.
        table->addTableColumn(makeColumn(spec, ColumnResizing::User | (last ? ColumnResizing::Autoresizing : 0)));
    }
    table->setHeaderView(QMSRuleTableHeaderView::make({0, 0, 872, 28}));
    // Baseline for tableViewColumnDidResize(). Without it, the first resize callback would find a
    // difference even if no width had changed.
    measuredColumnWidths_ = contentColumnWidths();

    rulesScrollView = QMSTableHoverScrollView::make({24, 75, 872, 300});
    rulesScrollView->setBorderType(BorderType::BezelBorder);
    rulesScrollView->setDocumentView(table);
    rulesScrollView->setTranslatesAutoresizingMaskIntoConstraints(false);
    // The guide stands for the rules area independently of the scroll view. Divider and monitor
    // are attached to it, so the area can collapse to zero while the hidden scroll view keeps a
    // height of its own.
    rulesAreaGuide = LayoutGuide::make();
    // This and the next constraint are alternatives: the scroll view either reaches the bottom of
    // its area or has the fixed hidden height. updateMonitorLayout() keeps one of them active at a
    // time.
    rulesScrollFillConstraint = rulesScrollView->bottomAnchor().constraintEqualTo(rulesAreaGuide->bottomAnchor());
    rulesScrollHiddenHeightConstraint = rulesScrollView->heightAnchor().constraintEqualToConstant(kHiddenScrollHeight);
    // A separate view over the scroll view. activatePaneLayout() pins it to the scroll view's
    // edges, so the frame given here is just a start.
    rulesBorderView = std::make_shared<QMSRuleTableBorderView>(rulesScrollView->frame());
    rulesBorderView->setScrollView(rulesScrollView);
    rulesBorderView->setTranslatesAutoresizingMaskIntoConstraints(false);
}

void QMSRulesViewController::buildDivider(View &) {
    dividerView = std::make_shared<QMSRuleDividerView>(Rect{24, 300, 872, 24});
    dividerView->setTranslatesAutoresizingMaskIntoConstraints(false);
    dividerView->setToolTip(QMSLocalizedString(kDividerToolTip));
    dividerView->setAccessibilityLabel(dividerView->toolTip());
    // The divider belongs to this controller and holds the callback. A strong pointer in the
    // callback would form a cycle and keep both alive.
    auto weak = weakSelf();
    dividerView->onDrag = [weak](double movement) {
        if (auto self = weak.lock()) self->dividerDidDrag(movement);
    };
    auto self = weakResponder();
    auto toggle = [&](const char *symbol, const char *action) {
        auto button = Button::withImage(QMSSymbolImage(symbol, kImageNameGoForwardTemplate), Action(action));
        // A click flips the button's state by itself. updateMonitorLayout() then sets the state
        // again from monitorLayout_, which is the value that counts.
        button->setButtonType(ButtonType::PushOnPushOff);
        button->setBezelStyle(BezelStyle::TexturedRounded);
        // With no title to read, the tooltip and accessibility label set in updateMonitorLayout()
        // are what names the button.
        button->setImagePosition(ImagePosition::ImageOnly);
        button->setTarget(self);
        button->setTranslatesAutoresizingMaskIntoConstraints(false);
        // A child of the divider, placed in its middle gap, so the toggles move with the band when
        // it is dragged.
        dividerView->addSubview(button);
        return button;
    };
    expandMonitorButton = toggle("chevron.up", "toggleExpandedMonitor:");
    expandRulesButton = toggle("chevron.down", "toggleExpandedRules:");
}

void QMSRulesViewController::buildMonitorTable(View &) {
    auto self = weakResponder();
    auto controller = std::static_pointer_cast<QMSRulesViewController>(shared_from_this());
    monitorTable = std::make_shared<TableView>(Rect{0, 0, 872, 180});
    monitorTable->setRowHeight(26);
    configureTable(*monitorTable, controller);
    for (const auto &spec : kMonitorColumns) {
        auto column = makeColumn(spec.column, ColumnResizing::User);
        // Gives the header its click sorting. The key equals the column identifier, which
        // widenMonitorColumnsToTheirTitles() relies on to find the sorted column.
        column->setSortDescriptorPrototype(SortDescriptor{spec.column.identifier, spec.ascending});
        monitorTable->addTableColumn(column);
    }
    // Takes whatever width the data columns leave, so those keep their sizes. It has no title and
    // no sort prototype, and it must stay last because refreshLocalizedContent() treats positions
    // past kMonitorColumns as untitled.
    monitorTable->addTableColumn(makeColumn({kMonitorSpacerColumn, "", 24, 24, TextAlignment::Natural}, ColumnResizing::Autoresizing));
    monitorTable->setHeaderView(QMSRuleTableHeaderView::make({0, 0, 872, 28}));

    auto menu = Menu::make("");
    menu->setDelegate(std::static_pointer_cast<MenuDelegate>(controller));
    menu->setAutoenablesItems(false);
    endMonitorConnectionItem = menu->addItemWithTitle(QMSLocalizedString("End Connection"), Action("endMonitoredConnection:"));
    endMonitorConnectionItem->setTarget(self);
    monitorTable->setMenu(menu);

    monitorScrollView = QMSTableHoverScrollView::make({24, 24, 872, 208});
    monitorScrollView->setHasHorizontalScroller(true);
    monitorScrollView->setBorderType(BorderType::BezelBorder);
    monitorScrollView->setDocumentView(monitorTable);
    monitorScrollView->setTranslatesAutoresizingMaskIntoConstraints(false);
    monitorAreaGuide = LayoutGuide::make();
    // The same pair of alternatives as for the rules table: fill the area, or keep the hidden
    // height.
    monitorScrollFillConstraint = monitorScrollView->bottomAnchor().constraintEqualTo(monitorAreaGuide->bottomAnchor());
    monitorScrollHiddenHeightConstraint = monitorScrollView->heightAnchor().constraintEqualToConstant(kHiddenScrollHeight);
    monitorBorderView = std::make_shared<QMSRuleTableBorderView>(monitorScrollView->frame());
    monitorBorderView->setScrollView(monitorScrollView);
    monitorBorderView->setTranslatesAutoresizingMaskIntoConstraints(false);

    // The height used when both tables show. It is kept while one table is expanded, so going back
    // restores the previous split.
    splitMonitorHeight_ = kInitialMonitorHeight;
    monitorHeightConstraint = monitorAreaGuide->heightAnchor().constraintEqualToConstant(splitMonitorHeight_);
    // Exactly one of the two area heights may be fixed at a time. The pane's height is given and
    // the areas are chained from top to bottom, so the other area takes the rest; fixing both
    // would conflict.
    rulesCollapsedHeightConstraint = rulesAreaGuide->heightAnchor().constraintEqualToConstant(0);
    monitorEmptyLabel = QMSRuleLabel(QMSLocalizedString("No active proxy connections"), false, 12);
    monitorEmptyLabel->setTextColor(Color::secondaryLabelColor());
}

void QMSRulesViewController::activatePaneLayout(View &pane) {
    // Later views draw above earlier ones: each border over its table, the empty label over the monitor.
    for (const std::shared_ptr<View> &view :
         std::vector<std::shared_ptr<View>>{titleLabel, rulesScrollView, rulesBorderView, addButton, editButton, moreButton, messageLabel,
                                            monitorTitle, dividerView, monitorScrollView, monitorBorderView, monitorEmptyLabel})
        pane.addSubview(view);
    // The guides must belong to the pane before constraints that use them are activated, just as
    // the views must already be subviews.
    LayoutGuide::addTo(pane, rulesAreaGuide);
    LayoutGuide::addTo(pane, monitorAreaGuide);

    // The header row is built from the right: more, edit, add, then the title with what remains.
    // From top to bottom the chain is title, 16, rules area, 24 for the divider, monitor title, 8,
    // monitor area, margin. The toggles reach 4 + 26 = 30 points from the centre, inside the
    // divider's 40-point half gap.
    std::vector<std::shared_ptr<LayoutConstraint>> constraints = {
        titleLabel->leadingAnchor().constraintEqualTo(pane.leadingAnchor(), kMargin),
        titleLabel->topAnchor().constraintEqualTo(pane.topAnchor(), kMargin),
        moreButton->widthAnchor().constraintEqualToConstant(48),
        moreButton->heightAnchor().constraintEqualToConstant(32),
        moreButton->trailingAnchor().constraintEqualTo(pane.trailingAnchor(), -kMargin),
        moreButton->centerYAnchor().constraintEqualTo(titleLabel->centerYAnchor()),
        editButton->trailingAnchor().constraintEqualTo(moreButton->leadingAnchor(), -8),
        editButton->centerYAnchor().constraintEqualTo(moreButton->centerYAnchor()),
        addButton->trailingAnchor().constraintEqualTo(editButton->leadingAnchor(), -8),
        addButton->centerYAnchor().constraintEqualTo(moreButton->centerYAnchor()),
        titleLabel->trailingAnchor().constraintLessThanOrEqualTo(addButton->leadingAnchor(), -16),

        messageLabel->leadingAnchor().constraintEqualTo(rulesAreaGuide->leadingAnchor()),
        messageLabel->topAnchor().constraintEqualTo(titleLabel->bottomAnchor()),
        messageLabel->trailingAnchor().constraintLessThanOrEqualTo(addButton->leadingAnchor(), -8),

        rulesAreaGuide->leadingAnchor().constraintEqualTo(pane.leadingAnchor(), kMargin),
        rulesAreaGuide->trailingAnchor().constraintEqualTo(pane.trailingAnchor(), -kMargin),
        rulesAreaGuide->topAnchor().constraintEqualTo(titleLabel->bottomAnchor(), 16),
        rulesAreaGuide->bottomAnchor().constraintEqualTo(monitorTitle->topAnchor(), -kMargin),
        rulesScrollView->leadingAnchor().constraintEqualTo(rulesAreaGuide->leadingAnchor()),
        rulesScrollView->trailingAnchor().constraintEqualTo(rulesAreaGuide->trailingAnchor()),
        rulesScrollView->topAnchor().constraintEqualTo(rulesAreaGuide->topAnchor()),

        dividerView->leadingAnchor().constraintEqualTo(rulesAreaGuide->leadingAnchor()),
        dividerView->trailingAnchor().constraintEqualTo(rulesAreaGuide->trailingAnchor()),
        dividerView->topAnchor().constraintEqualTo(rulesAreaGuide->bottomAnchor()),
        dividerView->bottomAnchor().constraintEqualTo(monitorTitle->topAnchor()),
        expandMonitorButton->widthAnchor().constraintEqualToConstant(kToggleWidth),
        expandMonitorButton->heightAnchor().constraintEqualToConstant(kToggleHeight),
        expandMonitorButton->centerYAnchor().constraintEqualTo(dividerView->centerYAnchor()),
        expandMonitorButton->trailingAnchor().constraintEqualTo(dividerView->centerXAnchor(), -4),
        expandRulesButton->widthAnchor().constraintEqualToConstant(kToggleWidth),
        expandRulesButton->heightAnchor().constraintEqualToConstant(kToggleHeight),
        expandRulesButton->centerYAnchor().constraintEqualTo(dividerView->centerYAnchor()),
        expandRulesButton->leadingAnchor().constraintEqualTo(dividerView->centerXAnchor(), 4),

        monitorTitle->leadingAnchor().constraintEqualTo(rulesAreaGuide->leadingAnchor()),
        monitorTitle->bottomAnchor().constraintEqualTo(monitorAreaGuide->topAnchor(), -8),
        monitorAreaGuide->leadingAnchor().constraintEqualTo(rulesAreaGuide->leadingAnchor()),
        monitorAreaGuide->trailingAnchor().constraintEqualTo(rulesAreaGuide->trailingAnchor()),
        monitorAreaGuide->bottomAnchor().constraintEqualTo(pane.bottomAnchor(), -kMargin),
        monitorScrollView->leadingAnchor().constraintEqualTo(monitorAreaGuide->leadingAnchor()),
        monitorScrollView->trailingAnchor().constraintEqualTo(monitorAreaGuide->trailingAnchor()),
        monitorScrollView->topAnchor().constraintEqualTo(monitorAreaGuide->topAnchor()),
        monitorEmptyLabel->centerXAnchor().constraintEqualTo(monitorScrollView->centerXAnchor()),
        monitorEmptyLabel->centerYAnchor().constraintEqualTo(monitorScrollView->centerYAnchor()),
    };
    for (auto &edge : pinnedEdges(*rulesBorderView, *rulesScrollView)) constraints.push_back(edge);
    for (auto &edge : pinnedEdges(*monitorBorderView, *monitorScrollView)) constraints.push_back(edge);
    // These three are the set for showing both tables. updateMonitorLayout() runs next in
    // loadView() and chooses again according to monitorLayout_.
    constraints.push_back(rulesScrollFillConstraint);
    constraints.push_back(monitorScrollFillConstraint);
    constraints.push_back(monitorHeightConstraint);
    LayoutConstraint::activate(constraints);
}

// Every call adds three more observers, so it must run once per controller; loadView() does that.
// The callbacks hold weak pointers, so the notification center does not keep the controller alive.
void QMSRulesViewController::registerObservers() {
    auto &center = foundation::NotificationCenter::defaultCenter();
    auto weak = weakSelf();
    // A null object accepts the notification from any sender.
    observers_.push_back(center.addObserver(QMSConnectionStatusDidChangeNotification, nullptr, [weak](const foundation::Notification &note) {
        if (auto self = weak.lock()) self->connectionStatusDidChange(note);
    }));
    observers_.push_back(center.addObserver(QMSLanguageDidChangeNotification, nullptr, [weak](const foundation::Notification &) {
        if (auto self = weak.lock()) self->languageDidChange();
    }));
    // Filtered by sender: changes reported by another service instance do not refresh this pane.
    observers_.push_back(center.addObserver(QMSProxyFlowMonitorDidChangeNotification, service_.get(), [weak](const foundation::Notification &) {
        if (auto self = weak.lock()) self->flowMonitorDidChange();
    }));
}

// ---- Layout

void QMSRulesViewController::updateMonitorLayout() {
    // Nothing to switch until buildMonitorTable() has made the constraints.
    if (!monitorHeightConstraint) return;
    // All six are released before a new set is activated. Otherwise sets that contradict each
    // other, such as a fill and a hidden height, would be active together for a moment.
    LayoutConstraint::deactivate({monitorHeightConstraint, rulesCollapsedHeightConstraint, rulesScrollFillConstraint,
                                  monitorScrollFillConstraint, rulesScrollHiddenHeightConstraint, monitorScrollHiddenHeightConstraint});
    const long layout = monitorLayout_;
    // Only the constraint goes to zero. splitMonitorHeight_ keeps its value for the return to both
    // tables.
    monitorHeightConstraint->setConstant(layout == RulesExpanded ? 0 : splitMonitorHeight_);
    switch (layout) {
    case RulesExpanded:
        // The monitor area is zero points high, so its scroll view switches to the fixed hidden
        // height instead of filling it.
        LayoutConstraint::activate({monitorHeightConstraint, rulesScrollFillConstraint, monitorScrollHiddenHeightConstraint});
        break;
    case MonitorExpanded:
        // The monitor's height constraint stays off here: with the rules area at zero, the monitor
        // area grows into the remaining height.
        LayoutConstraint::activate({rulesCollapsedHeightConstraint, rulesScrollHiddenHeightConstraint, monitorScrollFillConstraint});
        break;
    default:
        LayoutConstraint::activate({monitorHeightConstraint, rulesScrollFillConstraint, monitorScrollFillConstraint});
        break;
    }
    // A collapsed table must be hidden as well, since its scroll view is still 32 points high. The
    // rules table would otherwise cover the 24-point divider and the first 8 points of the monitor
    // title below it.
    const bool rulesShown = layout != MonitorExpanded, monitorShown = layout != RulesExpanded;
    for (View *view : {static_cast<View *>(rulesScrollView.get()), static_cast<View *>(rulesBorderView.get()),
                       static_cast<View *>(messageLabel.get())})
        view->setHidden(!rulesShown);
    monitorScrollView->setHidden(!monitorShown);
    monitorBorderView->setHidden(!monitorShown);
    // Needs both a visible monitor and an empty flow list.
    monitorEmptyLabel->setHidden(!monitorShown || !monitorFlows.empty());

    // A pressed toggle offers the way back, so its tooltip becomes "Show both tables" in place of
    // its own text.
    auto applyToggle = [](Button &button, bool on, const char *tip) {
        button.setOn(on);
        button.setToolTip(QMSLocalizedString(on ? kShowBothToolTip : tip));
        button.setAccessibilityLabel(button.toolTip());
    };
    // Both toggles are set on every pass, so pressing one releases the other.
    applyToggle(*expandMonitorButton, layout == MonitorExpanded, kExpandMonitorToolTip);
    applyToggle(*expandRulesButton, layout == RulesExpanded, kExpandRulesToolTip);
    // Set again here because a language change also ends in this method.
    dividerView->setToolTip(QMSLocalizedString(kDividerToolTip));
    dividerView->setAccessibilityLabel(dividerView->toolTip());
}

void QMSRulesViewController::toggleExpandedMonitor() {
    // Pressing this while the rules are expanded goes straight to the expanded monitor, without a
    // stop at both tables.
    monitorLayout_ = monitorLayout_ == MonitorExpanded ? BothTables : MonitorExpanded;
    updateMonitorLayout();
}

void QMSRulesViewController::toggleExpandedRules() {
    monitorLayout_ = monitorLayout_ == RulesExpanded ? BothTables : RulesExpanded;
    updateMonitorLayout();
}

// Movement is positive upwards, and dragging up makes the monitor taller. The rules area gives up
// the same height.
void QMSRulesViewController::dividerDidDrag(double movement) {
    auto pane = viewIfLoaded();
    if (!pane) return;
    // Dragging in an expanded layout first returns to both tables. The layout pass is required,
    // because the frames read below would otherwise still be those of the expanded layout.
    if (monitorLayout_ != BothTables) {
        monitorLayout_ = BothTables;
        updateMonitorLayout();
        pane->layoutSubtreeIfNeeded();
    }
    const double total = rulesAreaGuide->layoutFrame().height() + monitorAreaGuide->layoutFrame().height();
    // Without any height to share there is no sensible split, and the stored height stays
    // untouched.
    if (total <= 0) return;
    // Each table keeps at least 120 points, or half of the total if that is less. A total of 500
    // allows 120 to 380; a total of 200 gives 100 for both bounds, which fixes an even split. The
    // lower bound can thus never exceed the upper one.
    const double low = std::min(total / 2, 120.0), high = total - low;
    // Example with a total of 500: a height of 150 and a movement of -50 give 100, which is raised
    // to 120. The clamped value is stored, so overshoot does not build up and a drag back takes
    // effect at once.
    splitMonitorHeight_ = std::max(std::min(high, splitMonitorHeight_ + movement), low);
    monitorHeightConstraint->setConstant(splitMonitorHeight_);
    // Laid out immediately so that the band follows the pointer and the next drag event reads
    // current frames.
    pane->layoutSubtreeIfNeeded();
}

// Widths in column order, without "enabled", whose width is not taken to affect the row heights.
// The result is empty before the table is built.
std::vector<double> QMSRulesViewController::contentColumnWidths() const {
    std::vector<double> widths;
    if (!table) return widths;
    for (const auto &column : table->tableColumns())
        if (column->identifier() != "enabled") widths.push_back(column->width());
    return widths;
}

// Does not look at which table reported the change. A resize in the monitor leaves these widths
// equal and ends at the comparison.
void QMSRulesViewController::tableViewColumnDidResize(TableView &) {
    auto widths = contentColumnWidths();
    if (widths == measuredColumnWidths_) return;
    measuredColumnWidths_ = std::move(widths);
    // Wrapped cell texts take another height at another width.
    IndexSet rows;
    // Includes the default rule's row at the end, as numberOfRows() counts it.
    for (int row = 0; row < table->numberOfRows(); ++row) rows.insert(row);
    table->noteHeightOfRowsWithIndexesChanged(rows);
}

// ---- Tables
// One data source and delegate serves the three tables; the rules and proxy choice branches
// show no rows until the rules are loaded into them, the monitor's until it lists flows.

QMSRulesViewController::PaneTable QMSRulesViewController::kindOf(const TableView &tableView) const {
    // Compared by identity. A table that has not been created yet is a null pointer and cannot
    // match the address of a real one.
    if (&tableView == table.get()) return PaneTable::Rules;
    if (&tableView == monitorTable.get()) return PaneTable::Monitor;
    if (&tableView == proxySelectionTable.get()) return PaneTable::ProxyChoices;
    return PaneTable::Other;
}

int QMSRulesViewController::numberOfRows(TableView &tableView) {
    switch (kindOf(tableView)) {
    // One extra row at the end for the default rule: three rules give four rows, with row 3 as the
    // default. That row has no entry in rules(), so code that indexes the list by row must check
    // for it.
    case PaneTable::Rules: return int(rules().size()) + 1;
    case PaneTable::ProxyChoices: return int(orderedProxyChoices().size());
    case PaneTable::Monitor: return int(monitorFlows.size());
    case PaneTable::Other: return 0;
    }
    return 0;
}

// The rules and monitor branches dereference the column, so a call without one gets no view. The
// proxy choices build their cell from the row alone.
std::shared_ptr<View> QMSRulesViewController::viewFor(TableView &tableView, TableColumn *column, int row) {
    switch (kindOf(tableView)) {
    case PaneTable::Rules: return column ? ruleCell(tableView, *column, row) : nullptr;
    case PaneTable::ProxyChoices: return proxyChoiceCell(tableView, row);
    case PaneTable::Monitor: return column ? monitorCell(tableView, *column, row) : nullptr;
    case PaneTable::Other: return nullptr;
    }
    return nullptr;
}

std::shared_ptr<TableRowView> QMSRulesViewController::rowViewForRow(TableView &tableView, int row) {
    auto rowView = std::make_shared<QMSRuleTableRowView>();
    switch (kindOf(tableView)) {
    // The last row is the default rule, matching the extra row added in numberOfRows().
    case PaneTable::Rules: rowView->setDefaultRule(row == tableView.numberOfRows() - 1); break;
    case PaneTable::Monitor:
        rowView->setMonitorRow(true);
        // Marks rows 1, 3, 5 and so on, by position and not by flow, so the stripes stay even when
        // the list is sorted differently.
        rowView->setAlternateRow(row % 2 == 1);
        break;
    // The proxy choices get a plain row view, without the pane's own row styling.
    case PaneTable::ProxyChoices: return std::make_shared<TableRowView>();
    case PaneTable::Other: return nullptr;
    }
    return rowView;
}

// ---- Texts

void QMSRulesViewController::languageDidChange() {
    refreshLocalizedContent();
    refreshFlowMonitor();
}

void QMSRulesViewController::refreshLocalizedContent() {
    // Everything below uses controls created in loadView(), so without them the call does nothing.
    if (!isViewLoaded() || !table) return;
    titleLabel->setStringValue(QMSLocalizedString("Proxy Rules"));
    // The tables' names for screen readers: the headings above them.
    table->setAccessibilityLabel(QMSLocalizedString("Proxy Rules"));
    monitorTable->setAccessibilityLabel(QMSLocalizedString("Active Proxy Connections"));
    // The message is remembered by key so that it can be translated again. With an empty key the
    // label keeps its current text.
    if (!messageKey.empty()) messageLabel->setStringValue(QMSLocalizedString(messageKey));
    refreshSheetTexts();
    addButton->setTitle(QMSLocalizedString("Add"));
    editButton->setTitle(QMSLocalizedString("Edit..."));
    moreButton->setToolTip(QMSLocalizedString("Actions"));
    moreButton->setAccessibilityLabel(moreButton->toolTip());
    removeMenuItem->setTitle(QMSLocalizedString("Remove Rule"));
    duplicateMenuItem->setTitle(QMSLocalizedString("Duplicate"));
    upMenuItem->setTitle(QMSLocalizedString("Move Up"));
    downMenuItem->setTitle(QMSLocalizedString("Move Down"));
    restoreDefaultsMenuItem->setTitle(QMSLocalizedString("Restore Defaults"));
    testRuleMenuItem->setTitle(QMSLocalizedString("Test Rule..."));
    // Items are recognised by their action name, so they need no members of their own. Separators
    // match no entry and are skipped.
    if (auto menu = table->menu())
        for (const auto &item : menu->items())
            for (const auto &entry : kRulesMenuTitles)
                if (item->action().name == entry.action) item->setTitle(QMSLocalizedString(entry.title));
    // By position: the columns keep their order (reordering is off).
    const auto &ruleColumns = table->tableColumns();
    for (size_t i = 0; i < ruleColumns.size() && i < std::size(kRuleColumns); ++i) ruleColumns[i]->setTitle(QMSLocalizedString(kRuleColumns[i].title));
    // Must follow the loop above, since it measures the new titles. Room taken from the notes for
    // a longer language is not given back here.
    fitRuleColumnsToTheirTitles(ruleColumns);
    const auto &monitorColumns = monitorTable->tableColumns();
    // The table has one column more than kMonitorColumns; that spacer at the end gets an empty
    // title.
    for (size_t i = 0; i < monitorColumns.size(); ++i)
        monitorColumns[i]->setTitle(i < std::size(kMonitorColumns) ? QMSLocalizedString(kMonitorColumns[i].column.title) : std::string());
    widenMonitorColumnsToTheirTitles(*monitorTable);
    endMonitorConnectionItem->setTitle(QMSLocalizedString("End Connection"));
    // Cells are built by viewFor(), so a reload is what replaces texts made in the former
    // language.
    table->reloadData();
    monitorTable->reloadData();
    updateSelectionActions();
    // Called for its tooltips and accessibility labels; the arrangement of the tables stays as it
    // is.
    updateMonitorLayout();
}

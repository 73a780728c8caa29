/*
 * Shows the recent log entries as a filterable, sortable table with a details pane, for the whole
 * log or for the proxy and DNS entries alone. Notices of new entries, filter edits, sort changes
 * and language changes all end in reloadLogs, which brings the filtered and displayed lists up to
 * date and changes as few table rows as it can. The filtered list stays in ring order and the
 * displayed list follows the table's sort; selection, details, copying and scrolling work from
 * these two. Menu, buttons and check boxes reach their methods through named actions registered
 * when the view loads.
 */
#include "logviews/QMSLogViewController.h"

#include <algorithm>
#include <cmath>

#include <unistd.h>

#include <cerrno>
#include <map>

#include "model/QMSLocalization.h"
#include "model/QMSPluralStrings.h"
#include "model/QMSLog.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/SavePanel.h"
#include "platform/appkit/ControlMetrics.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/system/Workspace.h"
#include "shell/QMSBundledSymbolIcon.h"
#include "shell/QMSSortedTableEntries.h"
#include "shell/QMSToast.h"

using namespace appkit;
using foundation::Value;

namespace {

// The wait between the first notice of an appended entry and the reload it causes; notices that
// arrive during the wait share that reload.
constexpr double kCoalesceSeconds = 0.12;
// The height of the details text at the panel's bottom; buildPanel works upwards from it to place
// the title, the separator and the table.
constexpr double kDetailsHeight = 100;

// A view whose y grows downwards, so the page lays out from its top edge.
class FlippedView : public View {
public:
    using View::View;
    // The frames in buildTopRow and buildPanel are counted from the top, so the page would come
    // out upside down without this.
    bool isFlipped() const override { return true; }
};

// The bordered panel with the same top-down coordinates as the page, since its children are placed
// by their distance from its top.
class FlippedPanelView : public QMSLogPanelView {
public:
    using QMSLogPanelView::QMSLogPanelView;
    bool isFlipped() const override { return true; }
};

// One entry of the category menu. The word, not the translated title, is what the filter gets, so
// a language change doesn't alter the filter. Entries marked allLogsOnly are left out of the proxy
// and DNS page.
struct CategoryItem {
    const char *titleKey;
    const char *word;
    bool allLogsOnly;
};
// The order is the menu's order. The entry with the empty word must stay first, because
// showRelatedFlow selects index 0 to lift the category filter.
constexpr CategoryItem kCategoryItems[] = {
    {QMS_LOCALIZABLE("All Categories"), "", false},
    {QMS_LOCALIZABLE("Connections"), LogCategory::Connection, true},
    {QMS_LOCALIZABLE("Proxy"), LogCategory::Proxy, false},
    {QMS_LOCALIZABLE("DNS"), LogCategory::DNS, false},
    {QMS_LOCALIZABLE("Other"), LogCategory::Other, false},
};
// These words serve both as menu titles and as filter values, so they are not translated; only the
// "All Levels" item above them is.
constexpr const char *kLevels[] = {"DEBUG", "INFO", "WARN", "ERROR"};

// Reads the filter word that buildTopRow stored in the selected item. A missing menu, no selection
// or an object of another type gives "", which the filter takes as no restriction.
std::string itemWord(const std::shared_ptr<PopUpButton> &popUp) {
    auto item = popUp ? popUp->selectedItem() : nullptr;
    if (!item) return {};
    if (auto *word = std::any_cast<std::string>(&item->representedObject())) return *word;
    return {};
}

// The cells' font and how far their label is inset from each side of the column.
const Font &cellFont() {
    // Made once and shared, because viewFor asks for it for each cell it fills and the column
    // measuring uses the same font.
    static const Font font = Font::systemFont(11.5);
    return font;
}
constexpr double kCellInset = 8;

// Widens each column that is narrower than its title in the current language (with room for
// the sort chevron, every column sorts), and the category column to its widest category name:
// columns are made with widths for the English texts.
void widenColumnsToTheirTexts(TableView &table) {
    // Widths only grow here, so a column the user has made wider keeps its width, and going back
    // to a language with shorter titles doesn't shrink it.
    for (const auto &column : table.tableColumns()) {
        double needed = std::ceil(TextMetrics::shared().lineWidth(column->title(), column->headerCell()->font())) +
                        QMSTableHeaderView::kSortedTitlePadding;
        // The cell texts of this column come from a fixed set of translated names, so the widest
        // can be measured ahead. The label's own padding and the inset count twice, once for each
        // side; the inset alone adds 16.
        if (column->identifier() == "category")
            for (const char *category : {LogCategory::Connection, LogCategory::Proxy, LogCategory::DNS, LogCategory::Other})
                needed = std::max(needed, std::ceil(TextMetrics::shared().lineWidth(QMSLogCategoryDisplayName(category), cellFont())) +
                                              2 * ControlMetrics::LabelPadding + 2 * kCellInset);
        if (needed > column->width()) column->setWidth(needed);
    }
}

// A local time stamp for file names. The fixed POSIX locale keeps the digits and their order the
// same whatever language the user has set.
std::string nowStamp() {
    return foundation::text::formatDate(foundation::Date::now(), "yyyyMMdd-HHmmss", "en_US_POSIX", "");
}

}  // namespace

std::shared_ptr<QMSLogViewController> QMSLogViewController::make() { return std::make_shared<QMSLogViewController>(); }

// The flag must be set before the view loads: buildTopRow reads it to leave out a category and to
// hide the folder button, and currentFilter passes it to each match.
std::shared_ptr<QMSLogViewController> QMSLogViewController::makeForProxyDNSLogs() {
    auto page = make();
    page->proxyDNSOnly_ = true;
    return page;
}

QMSLogViewController::QMSLogViewController() = default;
QMSLogViewController::~QMSLogViewController() = default;

// ---- building the view ------------------------------------------------------------------------

void QMSLogViewController::loadView() {
    // The order of the steps below matters. The menu comes first because buildTopRow sets the
    // marks of two of its items and buildPanel attaches it to the table and the text view.
    // applyLineWrapping comes last because it needs the check box, the text view and the menu
    // item.
    auto root = std::make_shared<FlippedView>(Rect{0, 0, 920, 715});
    root->setAutoresizingMask(Autoresizing::WidthSizable | Autoresizing::HeightSizable);
    buildMenu();
    buildTopRow(*root);
    buildPanel(*root);
    setView(root);
    registerPageActions();
    applyLineWrapping();
}

// Makes a borderless toolbar button. The picture is looked up in three steps: a named image from
// the table below, then the bundled symbol, with the fallback name handed along for that second
// lookup. The action name must be one that registerPageActions registers.
std::shared_ptr<Button> QMSLogViewController::iconButton(const std::string &symbol, const std::string &fallback,
                                                         const char *action) {
    auto button = std::make_shared<Button>(Rect{0, 0, 32, 28});
    button->setBordered(false);
    button->setImagePosition(ImagePosition::ImageOnly);
    button->setImageScaling(ImageScaling::None);
    static const std::map<std::string, std::string> resources{
        {"trash", "log_toolbar_trash"}, {"square.and.arrow.up", "log_toolbar_export"}, {"folder", "log_toolbar_folder"}};
    std::shared_ptr<Image> image;
    // Image::named hands out a copy, so marking it a template leaves the catalogue's image alone.
    if (auto it = resources.find(symbol); it != resources.end()) image = Image::named(it->second);
    if (!image) image = QMSBundledSymbolIcon(symbol, fallback);
    // A template image is used as a mask and coloured by the toolkit, so one picture serves light
    // and dark appearance.
    if (image) image->setTemplate(true);
    button->setImage(image);
    button->setTarget(sharedAs<Responder>());
    button->setAction(Action(action));
    return button;
}

void QMSLogViewController::buildTopRow(View &root) {
    const double width = root.bounds().width();
    searchField = SearchField::make({16, 14, 185, 22});
    searchField->setDelegate(std::static_pointer_cast<TextFieldDelegate>(sharedAs<QMSLogViewController>()));
    root.addSubview(searchField);

    categoryPopUp = std::make_shared<QMSAnchoredPopUpButton>(Rect{209, 12, 125, 26}, false);
    for (const auto &item : kCategoryItems) {
        if (item.allLogsOnly && proxyDNSOnly_) continue;
        auto added = categoryPopUp->addItemWithTitle(QMSLocalizedString(item.titleKey));
        // Stored as std::string on purpose: itemWord casts to exactly that type, and a plain
        // character pointer would fail the cast and read as no filter.
        added->setRepresentedObject(std::string(item.word));
    }
    levelPopUp = std::make_shared<QMSAnchoredPopUpButton>(Rect{342, 12, 105, 26}, false);
    levelPopUp->addItemWithTitle(QMSLocalizedString("All Levels"))->setRepresentedObject(std::string());
    for (const char *level : kLevels) levelPopUp->addItemWithTitle(level)->setRepresentedObject(std::string(level));
    // Both menus send the same action, since currentFilter reads all the controls afresh whichever
    // one changed.
    for (const auto &popUp : {categoryPopUp, levelPopUp}) {
        popUp->setTarget(sharedAs<Responder>());
        popUp->setAction(Action("filterChanged:"));
        root.addSubview(popUp);
    }

    auto &defaults = foundation::UserDefaults::standard();
    autoScrollCheckBox = Button::checkbox(QMSLocalizedString("Auto-scroll"), Action("autoScrollChanged:"));
    autoScrollCheckBox->setFrame({459, 14, 95, 22});
    autoScrollCheckBox->setOn(defaults.boolean(QMSLogAutoScrollDefaultsKey, true));
    wrapLinesCheckBox = Button::checkbox(QMSLocalizedString("Wrap lines"), Action("wrapLinesChanged:"));
    wrapLinesCheckBox->setFrame({566, 14, 95, 22});
    wrapLinesCheckBox->setOn(defaults.boolean(QMSLogWrapLinesDefaultsKey, false));
    for (const auto &box : {autoScrollCheckBox, wrapLinesCheckBox}) {
        box->setTarget(sharedAs<Responder>());
        root.addSubview(box);
    }
    // The check boxes hold the state and the menu items only mirror it, so the marks are set from
    // the boxes once both exist.
    autoScrollMenuItem->setState(autoScrollCheckBox->isOn() ? ControlStateValue::On : ControlStateValue::Off);
    wrapLinesMenuItem->setState(wrapLinesCheckBox->isOn() ? ControlStateValue::On : ControlStateValue::Off);

    clearButton = iconButton("trash", "NSTrashFull", "clearLogs:");
    exportButton = iconButton("square.and.arrow.up", "NSShareTemplate", "exportLogs:");
    revealButton = iconButton("folder", kImageNameFolder, "revealLog:");
    revealButton->setHidden(proxyDNSOnly_);
    // Places the buttons from the right edge inwards, 32 wide with gaps of 6. At width 920 x
    // starts at 904, so the folder button lands at 872, export at 834 and clear at 796. When the
    // folder button is hidden it takes no slot, and export moves to 872 and clear to 834.
    double x = width - 16;
    for (const auto &button : {revealButton, exportButton, clearButton}) {
        if (button->isHidden()) continue;
        x -= 32;
        button->setFrame({x, 11, 32, 28});
        button->setAutoresizingMask(Autoresizing::MinXMargin);
        x -= 6;
    }
    root.addSubview(clearButton);
    root.addSubview(exportButton);
    root.addSubview(revealButton);

    countLabel = TextField::labelWithString("");
    countLabel->setFont(Font::systemFont(11));
    countLabel->setTextColor(Color::secondaryLabelColor());
    countLabel->setFrame({width - 16 - 200, root.bounds().height() - 8 - 16, 200, 16});
    countLabel->setAlignment(TextAlignment::Right);
    countLabel->setAutoresizingMask(Autoresizing::MinXMargin | Autoresizing::MaxYMargin);
    root.addSubview(countLabel);
}

void QMSLogViewController::buildPanel(View &root) {
    const double width = root.bounds().width() - 32;
    // The search field's top margin, its height and the gap below it: the panel starts at 48.
    const double top = 14 + 22 + 12;
    // Leaves room under the panel for a gap of 6, the count label of 16 and a margin of 8. With a
    // root height of 715 the panel is 637 high and ends at 685, and the count label starts at 691.
    const double height = root.bounds().height() - top - 6 - 16 - 8;
    auto panel = std::make_shared<FlippedPanelView>(Rect{16, top, width, height});
    panel->setAutoresizingMask(Autoresizing::WidthSizable | Autoresizing::HeightSizable);
    root.addSubview(panel);

    // Worked out from the bottom up, with 1 kept free for the border. For a height of 637 the
    // details start at 536, their title at 519 and the separator at 512, which leaves the table
    // 511 from y 1. When the panel is resized, the table takes up the change in height.
    const double detailsTop = height - 1 - kDetailsHeight;
    const double titleTop = detailsTop - 3 - 14;
    const double separatorTop = titleTop - 6 - 1;
    tableScrollView = QMSTableHoverScrollView::make({1, 1, width - 2, separatorTop - 1});
    tableScrollView->setBorderType(BorderType::NoBorder);
    tableScrollView->setDrawsBackground(false);
    tableScrollView->setAutoresizingMask(Autoresizing::WidthSizable | Autoresizing::HeightSizable);
    tableView = std::make_shared<QMSLogTableView>(Rect{0, 0, width - 2, separatorTop - 1});
    tableView->setRowHeight(28);
    tableView->setIntercellSpacing({0, 0});
    tableView->setUsesAlternatingRowBackgroundColors(true);
    tableView->setGridStyleMask(GridStyle::None);
    tableView->setColumnAutoresizingStyle(TableViewColumnAutoresizingStyle::None);
    tableView->setHeaderView(std::make_shared<QMSLogTableHeaderView>(tableView->headerView()->frame()));
    for (const auto &c : QMSLogColumns()) {
        auto column = TableColumn::make(c.identifier, c.width);
        column->setMinWidth(55);
        // The sort key is the column's identifier, because reloadLogs hands that key to
        // QMSLogSortValue; true makes ascending the column's first order.
        column->setSortDescriptorPrototype(SortDescriptor{c.identifier, true});
        tableView->addTableColumn(column);
    }
    auto self = sharedAs<QMSLogViewController>();
    tableView->setDataSource(std::static_pointer_cast<TableViewDataSource>(self));
    tableView->setDelegate(std::static_pointer_cast<TableViewDelegate>(self));
    // The table and the details text share one menu, so its commands act on the selected row and
    // not on where the click fell.
    tableView->setMenu(pageMenu);
    tableScrollView->setDocumentView(tableView);
    panel->addSubview(tableScrollView);

    auto separator = std::make_shared<QMSEmptyView>(Rect{1, separatorTop, width - 2, 1});
    separator->setFillColor(Color::separatorColor());
    separator->setAutoresizingMask(Autoresizing::WidthSizable | Autoresizing::MaxYMargin);
    panel->addSubview(separator);

    detailsTitleLabel = TextField::labelWithString(QMSLocalizedString("Details"));
    detailsTitleLabel->setFont(Font::systemFont(11, FontWeight::Semibold));
    detailsTitleLabel->setTextColor(Color::secondaryLabelColor());
    detailsTitleLabel->setFrame({10, titleTop, 200, 14});
    detailsTitleLabel->setAutoresizingMask(Autoresizing::MaxYMargin);
    panel->addSubview(detailsTitleLabel);
    relatedFlowButton = std::make_shared<Button>(Rect{width - 10 - 80, titleTop - 3, 80, 20});
    relatedFlowButton->setTitle(QMSLocalizedString("Show Flow"));
    relatedFlowButton->setBezelStyle(BezelStyle::Inline);
    // Stays hidden until updateSelectedDetails finds a flow field in the selected entry.
    relatedFlowButton->setHidden(true);
    relatedFlowButton->setTarget(sharedAs<Responder>());
    relatedFlowButton->setAction(Action("showRelatedFlow:"));
    relatedFlowButton->setAutoresizingMask(Autoresizing::MinXMargin | Autoresizing::MaxYMargin);
    panel->addSubview(relatedFlowButton);

    detailScrollView = ScrollView::make({1, detailsTop, width - 2, kDetailsHeight});
    detailScrollView->setHasVerticalScroller(true);
    detailScrollView->setAutohidesScrollers(true);
    detailScrollView->setScrollerStyle(ScrollerStyle::Overlay);
    detailScrollView->setBorderType(BorderType::NoBorder);
    detailScrollView->setDrawsBackground(false);
    detailScrollView->setAutoresizingMask(Autoresizing::WidthSizable | Autoresizing::MaxYMargin);
    // The thin scroller lives with the panes above; the toolkit finds it by name.
    if (auto thin = scrollerClassNamed(QMSThinScrollerClassName)) {
        detailScrollView->setVerticalScroller(thin());
        detailScrollView->setHorizontalScroller(thin());
    }
    detailTextView = std::make_shared<QMSLogTextView>(Rect{0, 0, width - 2, kDetailsHeight});
    // The text is replaced as a whole on each selection change, so it is selectable for copying
    // but not editable.
    detailTextView->setEditable(false);
    detailTextView->setSelectable(true);
    detailTextView->setRichText(false);
    detailTextView->setImportsGraphics(false);
    detailTextView->setVerticallyResizable(true);
    detailTextView->setDrawsBackground(false);
    detailTextView->setTextColor(Color::labelColor());
    detailTextView->setTextContainerInset({8, 4});
    detailTextView->setFont(Font::monospacedSystemFont(11));
    detailTextView->setAutoresizingMask(Autoresizing::WidthSizable);
    detailTextView->setMenu(pageMenu);
    detailScrollView->setDocumentView(detailTextView);
    panel->addSubview(detailScrollView);

    // Added after the table's scroll view so that it is drawn over the empty table. reloadLogs
    // chooses its text and shows it only when there are no rows.
    emptyLabel = TextField::labelWithString("");
    emptyLabel->setTextColor(Color::secondaryLabelColor());
    emptyLabel->setAlignment(TextAlignment::Center);
    emptyLabel->setHidden(true);
    Rect t = tableScrollView->frame();
    emptyLabel->setFrame({t.minX(), t.midY() - 10, t.width(), 20});
    emptyLabel->setAutoresizingMask(Autoresizing::WidthSizable | Autoresizing::MinYMargin | Autoresizing::MaxYMargin);
    panel->addSubview(emptyLabel);

    // Added last, so the outline is drawn on top of the table and the details.
    auto border = std::make_shared<QMSLogPanelBorderView>(panel->bounds());
    border->setAutoresizingMask(Autoresizing::WidthSizable | Autoresizing::HeightSizable);
    panel->addSubview(border);
}

// Builds the shared context menu. Items whose state, mark or enabling changes later are kept in
// members; the others are found again by action name when the language changes.
void QMSLogViewController::buildMenu() {
    pageMenu = Menu::make();
    createRuleMenuItem = pageMenu->addItemWithTitle(QMSLocalizedString("Create Rule from Log..."), Action(QMSCreateRuleFromSelectedLogAction));
    pageMenu->addItem(MenuItem::separator());
    pageMenu->addItemWithTitle(QMSLocalizedString("Clear Logs"), Action("clearLogs:"));
    pageMenu->addItemWithTitle(QMSLocalizedString("Save Logs..."), Action("saveDisplayedLogs:"));
    pageMenu->addItem(MenuItem::separator());
    selectedLogCopyMenuItem = pageMenu->addItemWithTitle(QMSLocalizedString("Copy Selected Log"), Action(QMSCopySelectedLogAction));
    pageMenu->addItemWithTitle(QMSLocalizedString("Copy All Logs"), Action("copyAllLogs:"));
    pageMenu->addItem(MenuItem::separator());
    autoScrollMenuItem = pageMenu->addItemWithTitle(QMSLocalizedString("Auto-scroll"), Action("toggleAutoScrollFromMenu:"));
    wrapLinesMenuItem = pageMenu->addItemWithTitle(QMSLocalizedString("Wrap lines"), Action("toggleWrapLinesFromMenu:"));
    // An explicit target sends each command to this page, whichever view has the focus.
    for (const auto &item : pageMenu->items())
        if (!item->isSeparatorItem()) item->setTarget(sharedAs<Responder>());
}

// Ties the action names used by the buttons and the menu to methods. The handlers belong to the
// page itself, so they hold it weakly; a strong reference would make the page keep itself alive.
void QMSLogViewController::registerPageActions() {
    std::weak_ptr<QMSLogViewController> weak = sharedAs<QMSLogViewController>();
    auto bind = [&](const char *name, void (QMSLogViewController::*method)()) {
        registerAction(name, [weak, method](Object *) {
            if (auto self = weak.lock()) ((*self).*method)();
        });
    };
    bind("clearLogs:", &QMSLogViewController::clearLogs);
    bind("copyAllLogs:", &QMSLogViewController::copyAllLogs);
    bind(QMSCopySelectedLogAction, &QMSLogViewController::copySelectedLog);
    bind("saveDisplayedLogs:", &QMSLogViewController::saveDisplayedLogs);
    bind("exportLogs:", &QMSLogViewController::exportLogs);
    bind("revealLog:", &QMSLogViewController::revealLog);
    bind("showRelatedFlow:", &QMSLogViewController::showRelatedFlow);
    bind(QMSCreateRuleFromSelectedLogAction, &QMSLogViewController::createRuleFromSelectedLog);
    bind("filterChanged:", &QMSLogViewController::filterChanged);
    bind("autoScrollChanged:", &QMSLogViewController::autoScrollChanged);
    bind("wrapLinesChanged:", &QMSLogViewController::wrapLinesChanged);
    // The menu command flips the check box first and then runs the box's own handler, which reads
    // the new state, saves it and updates the menu mark. The wrap command below works the same
    // way.
    registerAction("toggleAutoScrollFromMenu:", [weak](Object *) {
        if (auto self = weak.lock()) {
            self->autoScrollCheckBox->setOn(!self->autoScrollCheckBox->isOn());
            self->autoScrollChanged();
        }
    });
    registerAction("toggleWrapLinesFromMenu:", [weak](Object *) {
        if (auto self = weak.lock()) {
            self->wrapLinesCheckBox->setOn(!self->wrapLinesCheckBox->isOn());
            self->wrapLinesChanged();
        }
    });
}

void QMSLogViewController::viewDidLoad() {
    std::weak_ptr<QMSLogViewController> weak = sharedAs<QMSLogViewController>();
    auto &center = foundation::NotificationCenter::defaultCenter();
    // The observer holds the page weakly, so being registered with the notification centre doesn't
    // extend the page's life.
    logObserver_ = center.addObserver(QMSLogDidAppendNotification, nullptr, [weak](const foundation::Notification &) {
        if (auto self = weak.lock()) self->logDidAppend();
    });
    languageObserver_ = center.addObserver(QMSLanguageDidChangeNotification, nullptr, [weak](const foundation::Notification &) {
        if (auto self = weak.lock()) self->refreshLocalizedContent();
    });
    refreshLocalizedContent();
}

// Catches up after the page was hidden, since logDidAppend ignores entries while the window isn't
// visible. The refresh may already have reloaded if the window is visible; reloadLogs then returns
// early unless something new has arrived.
void QMSLogViewController::viewWillAppear() {
    refreshLocalizedContent();
    reloadLogs();
}

// Sets every translated text again and then lays out what depends on text widths. It is also run
// at load and before each appearance, so it must be harmless to repeat: it keeps the chosen
// filters, the search text and the check boxes.
void QMSLogViewController::refreshLocalizedContent() {
    if (!isViewLoaded()) return;
    searchField->setPlaceholderString(QMSLocalizedString("Search logs"));
    // Names for screen readers: a placeholder is no name, and the table has no caption.
    searchField->setAccessibilityLabel(QMSLocalizedString("Search logs"));
    tableView->setAccessibilityLabel(QMSLocalizedString("Logs"));
    // Counts only the items that were really added, so the skip rule must match the one in
    // buildTopRow. On the proxy and DNS page "Proxy" sits at index 1, not 2.
    int index = 0;
    for (const auto &item : kCategoryItems) {
        if (item.allLogsOnly && proxyDNSOnly_) continue;
        if (auto menuItem = categoryPopUp->itemAtIndex(index++)) menuItem->setTitle(QMSLocalizedString(item.titleKey));
    }
    for (const auto &c : QMSLogColumns())
        if (auto column = tableView->tableColumnWithIdentifier(c.identifier)) column->setTitle(QMSLocalizedString(c.titleKey));
    // Must follow the loop above, because it measures the titles just set.
    widenColumnsToTheirTexts(*tableView);
    detailsTitleLabel->setStringValue(QMSLocalizedString("Details"));
    relatedFlowButton->setTitle(QMSLocalizedString("Show Flow"));
    autoScrollCheckBox->setTitle(QMSLocalizedString("Auto-scroll"));
    autoScrollMenuItem->setTitle(QMSLocalizedString("Auto-scroll"));
    autoScrollMenuItem->setState(autoScrollCheckBox->isOn() ? ControlStateValue::On : ControlStateValue::Off);
    wrapLinesCheckBox->setTitle(QMSLocalizedString("Wrap lines"));
    wrapLinesMenuItem->setTitle(QMSLocalizedString("Wrap lines"));
    static const std::pair<const char *, const char *> menuTitles[] = {
        {QMSCreateRuleFromSelectedLogAction, QMS_LOCALIZABLE("Create Rule from Log...")},
        {"copyAllLogs:", QMS_LOCALIZABLE("Copy All Logs")},
        {QMSCopySelectedLogAction, QMS_LOCALIZABLE("Copy Selected Log")},
        {"saveDisplayedLogs:", QMS_LOCALIZABLE("Save Logs...")},
        {"clearLogs:", QMS_LOCALIZABLE("Clear Logs")}};
    // Matches by action name and not by position, so items can be moved in the menu without
    // touching this loop.
    for (const auto &item : pageMenu->items())
        for (const auto &[action, key] : menuTitles)
            if (item->action().name == action) item->setTitle(QMSLocalizedString(key));
    if (auto all = levelPopUp->itemAtIndex(0)) all->setTitle(QMSLocalizedString("All Levels"));
    clearButton->setToolTip(QMSLocalizedString("Clear Logs"));
    exportButton->setToolTip(QMSLocalizedString("Export Logs..."));
    revealButton->setToolTip(QMSLocalizedString("Show Log in File Manager"));
    // Runs after the menus and check boxes have their new titles, whose widths decide the
    // positions.
    layOutFilterRow();
    updateSelectedDetails();
    // Forgetting the signature makes the next reloadLogs rebuild in full instead of returning
    // early. That is needed because category names are translated, and with them the cell texts
    // and the sort values of that column.
    displayedFilterSignature_.reset();
    // Refills the visible cells even when the window is hidden and the reload below is left to
    // viewWillAppear.
    tableView->reloadData();
    if (isWindowVisible()) reloadLogs();
}

// Places the filter controls from left to right, each at least as wide as its minimum and wider
// when its translated title needs it. With the minimum widths the search field ends at 201, and
// the controls start at 209, 342, 459 and 566, the same places as in buildTopRow. A longer title
// pushes all later controls to the right.
void QMSLogViewController::layOutFilterRow() {
    struct Place {
        std::shared_ptr<Control> control;
        double minimumWidth, gap;
    };
    const Place row[] = {{categoryPopUp, 125, 8}, {levelPopUp, 105, 12}, {autoScrollCheckBox, 95, 12}, {wrapLinesCheckBox, 95, 0}};
    double x = searchField->frame().maxX() + 8;
    for (const auto &[control, minimumWidth, gap] : row) {
        Rect frame = control->frame();
        frame.origin.x = x;
        frame.size.width = std::max(minimumWidth, std::ceil(control->intrinsicContentSize().width));
        control->setFrame(frame);
        x = frame.maxX() + gap;
    }
}

// ---- rows ---------------------------------------------------------------------------------------

QMSLogFilter QMSLogViewController::currentFilter() const {
    // Collects the controls into one filter. The signature made from it leaves out proxyDNSOnly,
    // which is enough here because that flag is set before the view loads and then stays the same
    // for the page.
    QMSLogFilter filter;
    filter.proxyDNSOnly = proxyDNSOnly_;
    filter.category = itemWord(categoryPopUp);
    filter.level = itemWord(levelPopUp);
    filter.search = searchField ? searchField->stringValue() : std::string();
    return filter;
}

bool QMSLogViewController::isWindowVisible() const {
    // Asks for the view only if it is already loaded, so that a visibility check doesn't build the
    // page.
    auto root = viewIfLoaded();
    auto window = root ? root->window() : nullptr;
    return window && window->isVisible();
}

// Brings the lists and the table up to date in steps: fetch the new entries or the whole ring,
// return if nothing changed, note selection and scroll position, update the filtered list, derive
// the displayed list, apply the difference to the table, then restore selection and scrolling. The
// saved lists, counts and signature describe the last completed rebuild, and the next call depends
// on all of them agreeing.
void QMSLogViewController::reloadLogs() {
    if (!isViewLoaded()) return;
    const QMSLogFilter filter = currentFilter();
    const std::string signature = filter.signature();
    // False on the first call and after a reset of the signature, which is how clearLogs and a
    // language change force a full rebuild.
    const bool sameFilter = displayedFilterSignature_ && *displayedFilterSignature_ == signature;
    const auto &sort = tableView->sortDescriptors();
    // Under the same filter, only what the ring appended after the newest entry of the last
    // rebuild, while the ring still holds it; otherwise the whole ring. source[k] is the ring's
    // entry at index firstIndex + k.
    QMSLogEntryRefsTail tail;
    if (sameFilter && lastSourceEntry_) tail = QMSRecentLogEntryRefsAfter(lastSourceEntry_);
    const bool reused = tail.found;
    const std::vector<LogEntryRef> source = reused ? std::move(tail.entries) : QMSRecentLogEntryRefs();
    const size_t ringCount = reused ? tail.ringCount : source.size();
    // The ring index of the first fetched entry. With 1000 entries in the ring and a tail of 3 it
    // is 997; for the whole ring it is 0.
    const size_t firstIndex = ringCount - source.size();
    // An empty tail means that the last newest entry is still the newest. An empty ring gives
    // null.
    const LogEntryRef newest = !source.empty() ? source.back() : reused ? lastSourceEntry_ : nullptr;
    // The same count and the same newest entry mean the ring hasn't moved, so with filter and sort
    // also unchanged the rows shown are still right.
    if (sameFilter && ringCount == lastSourceCount_ && newest == lastSourceEntry_ && displayedSortDescriptors_ == sort)
        return;

    // What the user looks at, to keep it in place.
    LogEntryRef selected = selectedEntry();
    const bool autoScroll = autoScrollCheckBox->isOn();
    auto clip = tableScrollView->contentView();
    const Point origin = clip->bounds().origin;
    LogEntryRef anchor;
    double anchorOffset = 0;
    if (!autoScroll) {
        // With auto-scroll off, the row at the top edge becomes the anchor, together with how far
        // it is scrolled out. Scrolled to 290 with rows of 28, that is row 10, which starts at
        // 280, with an offset of 10.
        int row = tableView->rowAtPoint({0, origin.y + 1});
        if (row >= 0 && size_t(row) < displayedEntries_.size()) {
            anchor = displayedEntries_[size_t(row)];
            anchorOffset = origin.y - tableView->rectOfRow(row).minY();
        }
    }

    // The filtered list, updated in place while the filter is unchanged: the matches the ring
    // dropped leave its top, new matches join its bottom. Taking the lists instead of copying
    // them keeps a rebuild from touching every shared record.
    std::vector<LogEntryRef> filtered;
    std::vector<size_t> positions;  // each filtered entry's index in the ring, ascending
    size_t scanFrom = 0, droppedMatches = 0, keptMatches = 0;
    if (reused) {
        // The ring lost its oldest entries: those before the previous newest one's new index.
        const size_t lost = lastSourceCount_ - firstIndex;
        // Example: the ring held 1000 entries, is full and got 3 more, so firstIndex is 997 and
        // lost is 3. Matches at 1, 5 and 999 lose the first one, and the others move to 2 and 996.
        // All kept positions stay below 997, where the new entries start, so the list remains
        // ascending as lower_bound requires.
        filtered = std::move(filteredEntries_);
        positions = std::move(filteredPositions_);
        droppedMatches = size_t(std::lower_bound(positions.begin(), positions.end(), lost) - positions.begin());
        filtered.erase(filtered.begin(), filtered.begin() + long(droppedMatches));
        positions.erase(positions.begin(), positions.begin() + long(droppedMatches));
        for (size_t &position : positions) position -= lost;
        keptMatches = filtered.size();
    } else if (clearedThroughEntry_) {
        // A full scan starts just after the entry marked by clearLogs. If the ring no longer holds
        // that entry, all that is left is newer, so the scan starts at 0. The path above needs no
        // such check, because appended entries come after the mark.
        auto it = std::find(source.begin(), source.end(), clearedThroughEntry_);
        if (it != source.end()) scanFrom = size_t(it - source.begin()) + 1;
    }
    for (size_t k = scanFrom; k < source.size(); ++k)
        if (QMSLogEntryMatchesFilter(*source[k], filter)) {
            filtered.push_back(source[k]);
            positions.push_back(firstIndex + k);
        }

    // Compare with the rows shown: dropped at the top and added at the bottom, or anything else.
    const size_t oldCount = displayedEntries_.size();
    std::vector<LogEntryRef> display;
    // p is how many old rows leave the top and r how many stay. prefixMatch says that the old rows
    // from p on are exactly the first r new rows, so removing and inserting is enough. The
    // starting values mean that nothing is kept.
    size_t p = oldCount, r = 0;
    bool prefixMatch = false, unchanged = false;
    if (reused && sort.empty() && displayedSortDescriptors_.empty()) {
        // Rows in ring order are the filtered list itself: the same change, made in place.
        display = std::move(displayedEntries_);
        // Without a sort before and now, the displayed rows equal the filtered list, so the counts
        // found there apply here too. With 500 rows, 2 dropped and 5 added, p is 2, r is 498 and
        // the new list has 503 rows.
        display.erase(display.begin(), display.begin() + long(droppedMatches));
        display.insert(display.end(), filtered.begin() + long(keptMatches), filtered.end());
        if (oldCount > 0 && !display.empty()) {
            p = droppedMatches;
            r = oldCount - p;
            prefixMatch = p < oldCount;
        }
        unchanged = oldCount == display.size() && (display.empty() || (p == 0 && prefixMatch));
    } else {
        // Any sort, or a change of sort, builds the displayed list anew from the filtered one,
        // which itself stays in ring order.
        display = QMSSortedTableEntries(
            filtered, sort, [](const LogEntryRef &e, const std::string &key) { return QMSLogSortValue(*e, key); });
        const std::vector<LogEntryRef> &old = displayedEntries_;
        // Under another filter the values of p, r and prefixMatch stay as they are, which leads to
        // a full table reload below.
        if (sameFilter) {
            if (!old.empty() && !display.empty()) {
                // Finds the new first row among the old rows. If it isn't there, p equals the old
                // size and prefixMatch becomes false. A new entry sorted into the middle makes the
                // comparison fail, which also ends in a full reload. The size test must come
                // before std::equal, which reads r entries of the new list.
                p = size_t(std::find(old.begin(), old.end(), display.front()) - old.begin());
                r = old.size() - p;
                prefixMatch =
                    p < old.size() && r <= display.size() && std::equal(old.begin() + long(p), old.end(), display.begin());
            }
            unchanged = old.size() == display.size() && (display.empty() || (p == 0 && prefixMatch));
        }
    }
    const bool firstRebuild = !everDisplayed_;

    // The lists are stored before the table is touched, because the table asks numberOfRows and
    // viewFor for its contents while it updates, and both read displayedEntries_.
    displayedEntries_ = std::move(display);
    filteredEntries_ = std::move(filtered);
    filteredPositions_ = std::move(positions);
    displayedSortDescriptors_ = sort;
    displayedFilterSignature_ = signature;
    lastSourceCount_ = ringCount;
    lastSourceEntry_ = newest;
    everDisplayed_ = true;
    if (auto header = tableView->headerView()) header->setNeedsDisplay();

    // Nothing to do for the table: the rows shown are the same entries in the same order.
    if (unchanged) {
    } else if (prefixMatch) {
        tableView->beginUpdates();
        // Removed indexes refer to the old rows, inserted ones to the rows after the removal, so
        // the order matters. In the example of 500 rows, rows 0 and 1 go and rows 498 to 502 are
        // inserted.
        if (p > 0) {
            IndexSet removed;
            for (size_t k = 0; k < p; ++k) removed.insert(int(k));
            tableView->removeRows(removed);
        }
        if (displayedEntries_.size() != r) {
            IndexSet inserted;
            for (size_t k = r; k < displayedEntries_.size(); ++k) inserted.insert(int(k));
            tableView->insertRows(inserted);
        }
        tableView->endUpdates();
    } else {
        tableView->reloadData();
    }

    // Finds an entry's row by identity of the shared record, not by its text, so two entries with
    // equal text stay distinct. Gives -1 when the entry is no longer shown.
    auto rowOf = [&](const LogEntryRef &e) -> int {
        auto it = std::find(displayedEntries_.begin(), displayedEntries_.end(), e);
        return it == displayedEntries_.end() ? -1 : int(it - displayedEntries_.begin());
    };
    if (int row = selected ? rowOf(selected) : -1; row >= 0) {
        // The table moves its selection with removed rows; reselecting would redo the details.
        if (tableView->selectedRowIndexes() != IndexSet{row}) tableView->selectRowIndexes({row}, false);
    } else if (firstRebuild && autoScroll && !displayedEntries_.empty() && !filteredEntries_.empty()) {
        // On the first display the newest match is selected. It is the last of the filtered list,
        // wherever the sort has put its row.
        tableView->selectRowIndexes({rowOf(filteredEntries_.back())}, false);
    } else {
        // The selected entry was dropped or filtered out, or there was none. The details are
        // refreshed directly, so they are right even if the table had no selection to change.
        tableView->deselectAll();
        updateSelectedDetails();
    }

    // The text goes by the size of the ring, not of the filtered list, to tell an empty log from a
    // filter that lets nothing through.
    emptyLabel->setStringValue(QMSLocalizedString(ringCount == 0 ? "No logs available." : "No logs match current filters."));
    emptyLabel->setHidden(!displayedEntries_.empty());
    // The count is used twice: first to choose the singular or plural text, then to fill in its
    // number.
    countLabel->setStringValue(foundation::QMSFormat(
        QMSLocalizedPluralString("%lu entry", "%lu entries", static_cast<long long>(displayedEntries_.size())),
        static_cast<unsigned long>(displayedEntries_.size())));

    if (autoScroll) {
        if (!displayedEntries_.empty()) scrollToLatestEntry();
    } else {
        // Puts the anchor row back where it was on the screen. In the example above, if 3 rows
        // left the top, the anchor is now row 7 at 196 and the target is 206. If the anchor itself
        // is gone, the old scroll position is used.
        Point target = origin;
        if (int row = anchor ? rowOf(anchor) : -1; row >= 0) target.y = tableView->rectOfRow(row).minY() + anchorOffset;
        clip->scrollToPoint(target);
        // The clip view was moved directly, so the scrollers have to be told to match it.
        tableScrollView->reflectScrolledClipView(clip);
    }
}

// Limits how often the page reloads. The first notice starts the wait and later ones don't extend
// it, so a steady stream of entries still refreshes the page. Notices for a hidden window are
// dropped, as viewWillAppear reloads anyway.
void QMSLogViewController::logDidAppend() {
    if (!isWindowVisible() || logRefreshScheduled_) return;
    logRefreshScheduled_ = true;
    std::weak_ptr<QMSLogViewController> weak = sharedAs<QMSLogViewController>();
    foundation::DispatchQueue::main().asyncAfter(kCoalesceSeconds, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // Cleared before the reload, so that an entry appended from then on can schedule the next
        // one.
        self->logRefreshScheduled_ = false;
        // Checked again because the window may have been hidden during the wait.
        if (self->isWindowVisible()) self->reloadLogs();
    });
}

// The latest entry is the last one in ring order, not the bottom row: with the newest first, this
// scrolls to the top.
void QMSLogViewController::scrollToLatestEntry() {
    if (filteredEntries_.empty()) return;
    auto it = std::find(displayedEntries_.begin(), displayedEntries_.end(), filteredEntries_.back());
    if (it == displayedEntries_.end()) return;
    tableScrollView->scrollTable(tableView, int(it - displayedEntries_.begin()));
}

void QMSLogViewController::scrollToLatestEntryIfAutoScrollEnabled() {
    if (autoScrollCheckBox && autoScrollCheckBox->isOn()) scrollToLatestEntry();
}

// The range check matters while reloadLogs runs: it replaces displayedEntries_ before the table's
// rows and selection have followed, so a row number may briefly lie beyond the list.
LogEntryRef QMSLogViewController::selectedEntry() const {
    if (!tableView) return nullptr;
    int row = tableView->selectedRow();
    return row >= 0 && size_t(row) < displayedEntries_.size() ? displayedEntries_[size_t(row)] : nullptr;
}

// Makes the details text, the flow button and two menu items follow the selected row. It runs on
// selection changes, on a language refresh and when a rebuild loses the selection.
void QMSLogViewController::updateSelectedDetails() {
    if (!isViewLoaded()) return;
    LogEntryRef entry = selectedEntry();
    selectedLogCopyMenuItem->setEnabled(entry != nullptr);
    // Enabled only when the entry yields a complete set of rule fields, the same condition
    // createRuleFromSelectedLog tests before it opens a rule.
    createRuleMenuItem->setEnabled(entry && !QMSRuleFieldsForEntry(*entry).empty());
    if (!entry) {
        detailTextView->setString("");
        relatedFlowButton->setHidden(true);
        // Cleared together with hiding the button, so showRelatedFlow can't search for the flow of
        // an entry that is no longer selected.
        selectedFlowID_.clear();
        return;
    }
    detailTextView->setString(QMSLogLine(*entry));
    // For a message with "flow=42 app=x" this is "42"; without the field it is empty and the
    // button stays hidden.
    selectedFlowID_ = QMSLogField(entry->string("message"), "flow");
    relatedFlowButton->setHidden(selectedFlowID_.empty());
}

int QMSLogViewController::numberOfRows(TableView &) { return int(displayedEntries_.size()); }

// Fills one cell, reusing a finished one of the same column when the table has it. A reused cell
// still carries the text, font and colour of its former row, so all of these are set again on each
// call.
std::shared_ptr<View> QMSLogViewController::viewFor(TableView &table, TableColumn *column, int row) {
    if (!column || row < 0 || size_t(row) >= displayedEntries_.size()) return nullptr;
    const std::string &identifier = column->identifier();
    auto cell = std::dynamic_pointer_cast<TableCellView>(table.makeViewWithIdentifier(identifier, this));
    if (!cell) {
        cell = std::make_shared<TableCellView>(Rect{0, 0, column->width(), table.rowHeight()});
        cell->setIdentifier(identifier);
        auto label = TextField::labelWithString("");
        label->setLineBreakMode(LineBreakMode::ByTruncatingTail);
        // Centres a label of 16 in the row: with rows of 28 it starts at 6. The lower limit of 0
        // keeps a column narrower than both insets from giving a negative width.
        label->setFrame({kCellInset, (table.rowHeight() - 16) / 2, std::max(0.0, column->width() - 2 * kCellInset), 16});
        label->setAutoresizingMask(Autoresizing::WidthSizable);
        cell->addSubview(label);
        cell->setTextField(label);
    }
    const LogEntry &entry = *displayedEntries_[size_t(row)];
    std::string text = QMSLogDisplayValue(entry, identifier);
    auto label = cell->textField();
    label->setStringValue(text);
    // The label cuts long texts at the end, so the tooltip offers the full text.
    label->setToolTip(text);
    label->setFont(cellFont());
    label->setTextColor(Color::labelColor());
    if (identifier == "time" || identifier == "category") label->setTextColor(Color::secondaryLabelColor());
    if (identifier == "level") {
        label->setFont(Font::monospacedSystemFont(11, FontWeight::Semibold));
        // Compares the displayed text with the level words; anything but ERROR and WARN gets the
        // quiet colour.
        label->setTextColor(text == "ERROR"  ? Color::systemRedColor()
                            : text == "WARN" ? Color::systemOrangeColor()
                                             : Color::secondaryLabelColor());
    }
    return cell;
}

// Row views are reused under one identifier for all rows, and nothing in them is set from the
// row's entry.
std::shared_ptr<TableRowView> QMSLogViewController::rowViewForRow(TableView &table, int) {
    auto rowView = std::dynamic_pointer_cast<QMSLogRowView>(table.makeViewWithIdentifier("QMSLogRow", this));
    if (!rowView) {
        rowView = std::make_shared<QMSLogRowView>(Rect{});
        rowView->setIdentifier("QMSLogRow");
    }
    return rowView;
}

// The new order is read from the table in reloadLogs, which compares it with
// displayedSortDescriptors_ and so doesn't return early.
void QMSLogViewController::sortDescriptorsDidChange(TableView &table, const std::vector<SortDescriptor> &) {
    if (&table == tableView.get()) reloadLogs();
}

void QMSLogViewController::selectionDidChange(TableView &) { updateSelectedDetails(); }

// Runs on each edit of the search text. The signature contains that text, so a changed search
// leads to a full scan of the ring.
void QMSLogViewController::controlTextDidChange(TextField &) { reloadLogs(); }

// ---- actions ------------------------------------------------------------------------------------

void QMSLogViewController::filterChanged() { reloadLogs(); }

// Shows the entries that mention the selected flow, by searching for its identifier. Category and
// level go back to their first items, which mean no restriction, since entries of one flow can
// differ in both. The list is reloaded once, after all three controls are set.
void QMSLogViewController::showRelatedFlow() {
    if (selectedFlowID_.empty()) return;
    categoryPopUp->selectItemAtIndex(0);
    levelPopUp->selectItemAtIndex(0);
    searchField->setStringValue(selectedFlowID_);
    reloadLogs();
}

void QMSLogViewController::createRuleFromSelectedLog() {
    LogEntryRef entry = selectedEntry();
    if (!entry) return;
    RuleFields fields = QMSRuleFieldsForEntry(*entry);
    auto opener = ruleOpener_.lock();
    // Does nothing when the entry isn't a usable rule decision or when the opener, held weakly, no
    // longer exists.
    if (fields.empty() || !opener) return;
    // Looking up a missing key in the map yields "", so a decision without a proxy passes an empty
    // proxyRef.
    opener->beginProxyRule(fields["application"], fields["host"], fields["port"], fields["proxyRef"]);
}

// Saves the choice, mirrors it in the menu and, when switched on, jumps to the newest entry at
// once instead of waiting for the next one.
void QMSLogViewController::autoScrollChanged() {
    const bool on = autoScrollCheckBox->isOn();
    foundation::UserDefaults::standard().set(QMSLogAutoScrollDefaultsKey, Value(on));
    autoScrollMenuItem->setState(on ? ControlStateValue::On : ControlStateValue::Off);
    if (on) scrollToLatestEntry();
}

void QMSLogViewController::wrapLinesChanged() {
    foundation::UserDefaults::standard().set(QMSLogWrapLinesDefaultsKey, Value(wrapLinesCheckBox->isOn()));
    applyLineWrapping();
}

// Applies the wrap setting to the details text: wrapped, the text container follows the view's
// width; unwrapped, the container is unlimited and a horizontal scroller reaches the long lines.
void QMSLogViewController::applyLineWrapping() {
    if (!detailTextView) return;
    const bool wrap = wrapLinesCheckBox->isOn();
    detailScrollView->setHasHorizontalScroller(!wrap);
    detailTextView->setHorizontallyResizable(!wrap);
    detailTextView->setWidthTracksTextView(wrap);
    const double contentWidth = detailScrollView->contentSize().width;
    if (wrap) {
        detailTextView->setContainerSize({std::max(contentWidth, 400.0), TextView::kUnlimitedContainerSize});
        // The view may have grown as wide as its longest line while unwrapped, so its width is set
        // back to the visible width.
        Rect f = detailTextView->frame();
        detailTextView->setFrame({f.origin, {contentWidth, f.height()}});
    } else {
        detailTextView->setContainerSize({TextView::kUnlimitedContainerSize, TextView::kUnlimitedContainerSize});
    }
    wrapLinesMenuItem->setState(wrap ? ControlStateValue::On : ControlStateValue::Off);
}

// The full page empties the shared log. The proxy and DNS page leaves it alone and only hides, for
// itself, everything up to the newest entry of this moment.
void QMSLogViewController::clearLogs() {
    if (!proxyDNSOnly_) {
        QMSClearLogs();
        return;
    }
    auto source = QMSRecentLogEntryRefs();
    clearedThroughEntry_ = source.empty() ? nullptr : source.back();
    // The clear mark is looked at only in a full scan, and this reset forces one. Without it
    // reloadLogs would return early or keep the rows it already has.
    displayedFilterSignature_.reset();
    reloadLogs();
}

void QMSLogViewController::setPasteboardText(const std::string &text) {
    auto pasteboard = Pasteboard::general();
    // The old contents are cleared first, so no other form of an earlier copy stays beside the new
    // text.
    pasteboard->clearContents();
    pasteboard->setString(text);
}

void QMSLogViewController::copyAllLogs() {
    // The full page copies the whole ring, whatever the filter; the proxy and DNS page copies the
    // rows shown, in their displayed order.
    setPasteboardText(QMSLogText(proxyDNSOnly_ ? displayedEntries_ : QMSRecentLogEntryRefs()));
}

void QMSLogViewController::copySelectedLog() {
    if (LogEntryRef entry = selectedEntry()) setPasteboardText(QMSLogLine(*entry));
}

// Asks for a destination and hands the producer to QMSExportLogData. The panel is a sheet when the
// page has a window and a separate modal dialog otherwise; both end in the same finish step, which
// does nothing on cancel or without a chosen path.
void QMSLogViewController::saveWithPanel(const std::string &defaultName, const std::vector<std::string> &types,
                                         QMSLogExportProducer producer) {
    auto panel = SavePanel::savePanel();
    panel->setNameFieldStringValue(defaultName);
    panel->setAllowedContentTypes(types);
    auto window = viewIfLoaded() ? viewIfLoaded()->window() : nullptr;
    auto finish = [panel, window, producer](ModalResponse response) {
        if (response != Response::OK || panel->URL().empty()) return;
        QMSExportLogData(window, panel->URL(), producer);
    };
    if (window) panel->beginSheetModal(window, finish);
    else finish(panel->runModal());
}

void QMSLogViewController::saveDisplayedLogs() {
    // The copy is taken before the panel opens. The producer runs on a background queue while
    // reloadLogs may replace the list on the main thread, and entries arriving meanwhile don't get
    // into the file.
    std::vector<LogEntryRef> copy = displayedEntries_;
    saveWithPanel(foundation::QMSFormat("logs_%@.txt", nowStamp()), {"text/plain"},
                  [copy](std::optional<foundation::Error> &) -> std::optional<std::string> { return QMSLogText(copy); });
}

void QMSLogViewController::exportLogs() {
    // The content type of ".jsonl" where the desktop knows one; JSON itself otherwise.
    std::string jsonl = sys::Workspace::contentTypeForFileName("tallowgate.jsonl");
    // The generic binary type means that the desktop has no specific type for the extension.
    std::vector<std::string> types{jsonl == "application/octet-stream" ? std::string("application/json") : jsonl};
    // The full page exports the stored log data, read only once the user has confirmed, so the
    // filter plays no part. The proxy and DNS page exports a copy of its displayed rows as JSON
    // lines.
    if (!proxyDNSOnly_) {
        saveWithPanel(QMSLocalizedString("tallowgate.jsonl"), types,
                      [](std::optional<foundation::Error> &error) -> std::optional<std::string> {
                          foundation::Error failure;
                          auto data = QMSReadLogData(&failure);
                          if (!data) {
                              // Passing the read error on gives the user its own description
                              // instead of the general message for a missing result.
                              error = failure;
                              return std::nullopt;
                          }
                          return std::string(data->begin(), data->end());
                      });
        return;
    }
    std::vector<LogEntryRef> copy = displayedEntries_;
    saveWithPanel("tallowgate-proxy-dns.jsonl", types,
                  [copy](std::optional<foundation::Error> &) -> std::optional<std::string> { return QMSLogJSONLines(copy); });
}

void QMSLogViewController::revealLog() {
    std::weak_ptr<QMSLogViewController> weak = sharedAs<QMSLogViewController>();
    // Pending entries are flushed before the file is shown, so the user finds the latest ones in
    // it. The page is held weakly and may be gone by the time the flush completes.
    QMSFlushLogsWithCompletion([weak](const std::string &path, const std::optional<foundation::Error> &error) {
        auto self = weak.lock();
        if (!self) return;
        auto window = self->viewIfLoaded() ? self->viewIfLoaded()->window() : nullptr;
        if (error) {
            QMSToastShow(window, 2, error->localizedDescription());
            return;
        }
        std::weak_ptr<Window> weakWindow = window;
        // The file is checked off the main thread, so a slow disk doesn't block the interface; the
        // result then goes back to the main queue for the toast or the file manager.
        foundation::DispatchQueue::global(foundation::QoS::Utility).async([path, weakWindow] {
            std::optional<foundation::Error> unreachable;
            // errno is read right after the failed call, before another call can overwrite it.
            if (::access(path.c_str(), F_OK) != 0) unreachable = foundation::Error::posix(errno);
            foundation::DispatchQueue::main().async([path, weakWindow, unreachable] {
                if (unreachable) QMSToastShow(weakWindow.lock(), 2, unreachable->localizedDescription());
                else sys::Workspace::revealFiles({path});
            });
        });
    });
}

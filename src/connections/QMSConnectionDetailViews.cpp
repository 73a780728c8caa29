/*
 * Builds the labels, grids, menus and buttons of the detail panes as free functions that hold no
 * state of their own. The larger pieces rest on the smaller ones: grid titles and section headings
 * start as caption labels, and the quick share item is made by the general menu item function.
 * Callers put the pieces into a view, then activate the constraints they are handed. The
 * statistics note is filled by the same function that later refreshes it, so a new note and an
 * updated one follow the same rules. The choice to hide related logs is kept in the user defaults.
 */
#include "connections/QMSConnectionDetailViews.h"

#include <cmath>

#include "model/QMSLocalization.h"
#include "platform/foundation/UserDefaults.h"
#include "shell/QMSBundledSymbolIcon.h"
#include "tunnel/QMSConnectionProcess.h"

using namespace appkit;

std::shared_ptr<TextField> QMSDetailTitleLabel(const std::string &text, LineBreakMode mode) {
    auto label = TextField::labelWithString(text);
    label->setFont(Font::systemFont(20, FontWeight::Semibold));
    label->setLineBreakMode(mode);
    label->setMaximumNumberOfLines(1);
    // A long title gives way to the buttons beside it.
    label->setContentCompressionResistancePriority(LayoutPriority::DefaultLow, LayoutOrientation::Horizontal);
    if (mode == LineBreakMode::ByTruncatingMiddle) label->setToolTip(text);
    label->setIdentifier("detailTitle");
    // Lets assistive technology announce the title as a heading instead of plain text.
    label->setAccessibilityRole("AXHeading");
    return label;
}

std::shared_ptr<TextField> QMSDetailCaptionLabel(const std::string &text) {
    auto label = TextField::labelWithString(text);
    label->setFont(Font::systemFont(12));
    label->setTextColor(Color::secondaryLabelColor());
    return label;
}

std::shared_ptr<GridView> QMSDetailGrid(const std::vector<std::pair<std::string, std::string>> &rows) {
    auto grid = std::make_shared<GridView>();
    grid->setColumnSpacing(12);
    grid->setRowSpacing(10);
    grid->setXPlacement(GridCellPlacement::Fill);
    grid->setYPlacement(GridCellPlacement::Center);
    grid->setRowAlignment(GridRowAlignment::FirstBaseline);
    // Keeps the grid at the height its rows need; spare height in the pane goes elsewhere instead
    // of spreading the rows.
    grid->setContentHuggingPriority(LayoutPriority::Required, LayoutOrientation::Vertical);
    double titleWidth = 0;
    for (auto &[name, value] : rows) {
        auto titleLabel = QMSDetailCaptionLabel(name);
        titleLabel->setAlignment(TextAlignment::Right);
        // Tracks the widest title, rounded up so that a fraction is not cut off: widths 48.5 and
        // 61.2 give 62.
        titleWidth = std::max(titleWidth, std::ceil(titleLabel->fittingSize().width));
        auto valueLabel = TextField::wrappingLabelWithString(value);
        valueLabel->setFont(Font::systemFont(12));
        valueLabel->setTextColor(Color::secondaryLabelColor());
        valueLabel->setSelectable(true);
        // Zero means no limit, so a long value wraps over as many lines as it needs.
        valueLabel->setMaximumNumberOfLines(0);
        valueLabel->setLineBreakMode(LineBreakMode::ByWordWrapping);
        grid->addRow({titleLabel, valueLabel});
    }
    grid->setColumnWidth(0, titleWidth);
    // Overrides the grid's Fill placement for the titles, so they end next to their values while
    // the value column still fills its width.
    grid->setColumnXPlacement(0, GridCellPlacement::Trailing);
    return grid;
}

std::shared_ptr<TextField> QMSDetailSectionHeading(const std::string &text) {
    auto label = QMSDetailCaptionLabel(text);
    label->setFont(Font::systemFont(12, FontWeight::Semibold));
    return label;
}

std::shared_ptr<Menu> QMSDetailActionsMenu() {
    auto menu = Menu::make();
    // The panes set each item's enabled state themselves.
    menu->setAutoenablesItems(false);
    // A pull-down button shows the first item of its menu as its face, so this item has to stay
    // first and actions are appended after it.
    auto titleItem = MenuItem::make("");
    titleItem->setImage(QMSBundledSymbolIcon("ellipsis.circle", kImageNameActionTemplate));
    menu->addItem(titleItem);
    return menu;
}

std::shared_ptr<MenuItem> QMSAddDetailMenuItem(Menu &menu, const std::string &title, Action action,
                                               const std::shared_ptr<Responder> &target, const std::string &keyEquivalent) {
    auto item = menu.addItemWithTitle(title, std::move(action), keyEquivalent);
    item->setTarget(target);
    return item;
}

// The action is given by name alone, with no handler here, so target has to know it. The receiver
// must read the represented object as the exact type the caller put into the std::any.
std::shared_ptr<MenuItem> QMSAddDetailQuickShareItem(Menu &menu, std::any represented, const std::shared_ptr<Responder> &target) {
    auto item = QMSAddDetailMenuItem(menu, QMSLocalizedString("Copy One-Hour Share"), Action("contextQuickGenerateShare:"), target);
    item->setRepresentedObject(std::move(represented));
    return item;
}

void QMSAddDetailSubviews(View &area, const std::vector<std::shared_ptr<View>> &views) {
    for (auto &view : views) {
        // Otherwise the view's frame would be turned into constraints that conflict with the ones
        // the pane adds.
        view->setTranslatesAutoresizingMaskIntoConstraints(false);
        area.addSubview(view);
    }
}

// Returns the constraints without activating them; both buttons must already be inside area's view
// tree when the caller does. Laid out left to right in an area 600 wide, the Actions button spans
// 532 to 580 and Edit ends at 524. Edit keeps its natural size and sets the height at which both
// are centred.
std::vector<std::shared_ptr<LayoutConstraint>> QMSDetailEditAndActionsLayout(View &area, View &edit, View &actions) {
    return {
        edit.topAnchor().constraintEqualTo(area.topAnchor(), 22),
        edit.trailingAnchor().constraintEqualTo(actions.leadingAnchor(), -8),
        actions.widthAnchor().constraintEqualToConstant(48),
        actions.heightAnchor().constraintEqualToConstant(28),
        actions.centerYAnchor().constraintEqualTo(edit.centerYAnchor()),
        actions.trailingAnchor().constraintEqualTo(area.trailingAnchor(), -20),
    };
}

std::shared_ptr<QMSAnchoredPopUpButton> QMSDetailActionsButton(const std::shared_ptr<Menu> &menu) {
    auto button = std::make_shared<QMSAnchoredPopUpButton>(Rect{}, true);
    button->setBordered(false);
    button->setItemMenu(menu);
    // The button's face is an image without text, so its purpose is given in the tool tip and the
    // accessibility label.
    button->setToolTip(QMSLocalizedString("Actions"));
    button->setAccessibilityLabel(QMSLocalizedString("Actions"));
    button->setIdentifier("detailActionsButton");
    return button;
}

void QMSRefreshDetailStatisticsNote(TextField &note, const QMSConnection &connection) {
    // A run under way counts as it is carried; otherwise the engine the next start would choose.
    // A record saved while its in-process run goes on, then started again through the OpenSSH
    // client, changes at that start.
    auto runner = connection.connectionProcess();
    // The && binds before the ?:, so a process object that exists but is not running is passed
    // over and the saved settings decide.
    const bool precise = runner && runner->isRunning() ? runner->usesPreciseTrafficCounters()
                                                       : QMSConnectionProcess::shouldHandleConnection(connection);
    note.setStringValue(QMSLocalizedString(precise ? "Precise statistics" : "Estimated statistics"));
    note.setTextColor(precise ? Color::tertiaryLabelColor() : Color::systemOrangeColor());
    // Just a stored boolean or integer counts as the switch; a string such as "1" does not. Custom
    // options are named as the reason when the count is an estimate, so a precise run keeps the
    // payload text even with the switch on.
    auto custom = connection.configForKey("addSSHOptions");
    if (!precise && (custom.isBool() || custom.isInteger()) && custom.boolValue())
        note.setToolTip(QMSLocalizedString("This connection uses OpenSSH compatibility mode because custom SSH options are configured. "
                                           "Traffic includes SSH protocol overhead and may be less accurate."));
    else if (precise)
        note.setToolTip(QMSLocalizedString("Traffic shows forwarded payload bytes and excludes SSH protocol overhead."));
    else
        note.setToolTip(QMSLocalizedString("This connection uses OpenSSH compatibility mode. Traffic includes SSH protocol overhead and "
                                           "may be less accurate."));
}

std::shared_ptr<TextField> QMSDetailStatisticsNote(const QMSConnection &connection) {
    auto note = TextField::labelWithString("");
    note->setFont(Font::systemFont(10.5, FontWeight::Medium));
    note->setAlignment(TextAlignment::Right);
    QMSRefreshDetailStatisticsNote(*note, connection);
    note->setIdentifier("detailStatisticsNote");
    return note;
}

bool QMSRelatedLogsHidden() {
    auto value = foundation::UserDefaults::standard().object("QMSRelatedLogsHidden");
    // A missing value, or one that is not a boolean or number, reads as false, so the logs are
    // shown.
    return value && (value->isBool() || value->isInteger() || value->isReal()) && value->boolValue();
}

void QMSSetRelatedLogsHidden(bool hidden) { foundation::UserDefaults::standard().set("QMSRelatedLogsHidden", foundation::Value(hidden)); }

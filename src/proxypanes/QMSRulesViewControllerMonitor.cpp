// The connection monitor below the rules: the service's monitored flows sorted by the clicked
// column, their cells with colours and tips by status, and ending one connected flow from the
// row's context menu.

#include <any>

#include "model/QMSLocalization.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/Constraint.h"
#include "platform/appkit/TableHeaderView.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Format.h"
#include "proxyconfig/QMSProxySettings.h"
#include "proxypanes/QMSMonitorValues.h"
#include "proxypanes/QMSProxyFormWidgets.h"
#include "proxypanes/QMSRulesViewController.h"
#include "proxyservice/QMSProxyService.h"

using namespace appkit;
using foundation::Dictionary;

namespace {

// Wall time scaled by 1000, so 12.5 becomes 12500. Sorting and cell text both take their current
// time from here.
double nowMs() { return foundation::wallTime() * 1000.0; }

// Returns a reference into rows, so the result is only good while that array is left unchanged. A
// negative index, one past the end, or an entry that is not a dictionary yields the shared empty
// record, which is static so that the reference stays valid after the return.
const Dictionary &rowAt(const foundation::Array &rows, int index) {
    static const Dictionary none;
    const Dictionary *row = index >= 0 && size_t(index) < rows.size() ? rows[size_t(index)].asDictionary() : nullptr;
    return row ? *row : none;
}

// Builds a cell for one column when the table has none to reuse. The identifier set here is the
// one monitorCell later asks the table for, and it also picks the alignment.
std::shared_ptr<TableCellView> makeMonitorCellView(const std::string &identifier) {
    auto cell = std::make_shared<TableCellView>();
    cell->setIdentifier(identifier);
    auto label = QMSProxyLabel("", false, 11);
    label->setLineBreakMode(LineBreakMode::ByTruncatingMiddle);
    if (identifier == "sent" || identifier == "received" || identifier == "pid") label->setAlignment(TextAlignment::Right);
    else if (identifier == "protocol") label->setAlignment(TextAlignment::Center);
    cell->setTextField(label);
    cell->addSubview(label);
    LayoutConstraint::activate({
        label->leadingAnchor().constraintEqualTo(cell->leadingAnchor(), 8),
        label->trailingAnchor().constraintEqualTo(cell->trailingAnchor(), -8),
        label->centerYAnchor().constraintEqualTo(cell->centerYAnchor()),
    });
    return cell;
}

// The status column carries the strong colours and the other columns stay quieter: a failed flow
// is red under status and secondary elsewhere, while a connecting flow is orange under status and
// normal elsewhere. A closed flow is secondary in every column.
Color monitorTextColor(const std::string &status, bool statusColumn) {
    if (status == "closed") return Color::secondaryLabelColor();
    if (status == "failed") return statusColumn ? Color::systemRedColor() : Color::secondaryLabelColor();
    if (status == "connecting" && statusColumn) return Color::systemOrangeColor();
    return Color::labelColor();
}

}  // namespace

// Rebuilds the sorted rows from the service and carries the selection over by flow ID, because a
// row number means nothing once the order changes. Does nothing until the table exists.
void QMSRulesViewController::refreshFlowMonitor() {
    if (!monitorTable) return;
    const foundation::Array &flows = service_->monitoredFlows();

    // Must be read before monitorFlows is replaced below, since the selected index refers to the
    // old order.
    std::string rememberedID;
    if (const int selected = monitorTable->selectedRow(); selected >= 0 && size_t(selected) < monitorFlows.size())
        rememberedID = QMSString(rowAt(monitorFlows, selected), "flowID");

    unsigned long active = 0;
    for (const auto &row : flows)
        if (const Dictionary *record = row.asDictionary(); !record || QMSMonitorRowIsActive(*record)) ++active;
    monitorTitle->setStringValue(foundation::QMSFormat("%@ (%lu)", QMSLocalizedString("Active Proxy Connections"), active));
    monitorEmptyLabel->setStringValue(QMSLocalizedString("No active proxy connections"));
    // The placeholder shows only when there are no flows at all and the layout is not
    // RulesExpanded; finished flows still in the list keep it hidden.
    monitorEmptyLabel->setHidden(!flows.empty() || monitorLayout_ == RulesExpanded);

    // Without a sort descriptor the rows are ordered by status, descending.
    const auto &descriptors = monitorTable->sortDescriptors();
    const std::string key = descriptors.empty() ? std::string("status") : descriptors.front().key;
    const bool ascending = !descriptors.empty() && descriptors.front().ascending;
    // The new rows have to be in place before the reload, as monitorCell reads them from
    // monitorFlows.
    monitorFlows = QMSMonitorSortedRows(flows, key, ascending, nowMs());
    monitorTable->reloadData();

    // If the selected flow moved from row 2 to row 0, row 0 is selected; if it has gone, the
    // selection is cleared so that it does not land on another flow.
    if (!rememberedID.empty()) {
        int found = -1;
        for (size_t i = 0; i < monitorFlows.size() && found < 0; ++i)
            if (QMSString(rowAt(monitorFlows, int(i)), "flowID") == rememberedID) found = int(i);
        if (found >= 0) monitorTable->selectRowIndexes({found});
        else monitorTable->deselectAll();
    }
    if (auto header = monitorTable->headerView()) header->setNeedsDisplay(true);
}

std::map<std::string, std::string> QMSRulesViewController::monitorValuesForRow(int row) const {
    if (row < 0 || size_t(row) >= monitorFlows.size()) return {};
    return QMSMonitorCellValues(rowAt(monitorFlows, row), nowMs());
}

// The new descriptors are not used from the argument, because refreshFlowMonitor reads them from
// the table itself.
void QMSRulesViewController::sortDescriptorsDidChange(TableView &tableView, const std::vector<SortDescriptor> &) {
    if (kindOf(tableView) == PaneTable::Monitor) refreshFlowMonitor();
}

std::shared_ptr<View> QMSRulesViewController::monitorCell(TableView &tableView, TableColumn &column, int row) {
    const std::string &identifier = column.identifier();
    if (identifier == kMonitorSpacerColumn) return nullptr;
    auto cell = std::dynamic_pointer_cast<TableCellView>(tableView.makeViewWithIdentifier(identifier, this));
    if (!cell) cell = makeMonitorCellView(identifier);
    // For a row out of range this is the empty record, and the text below is left blank.
    const Dictionary &record = rowAt(monitorFlows, row);
    const bool inRange = row >= 0 && size_t(row) < monitorFlows.size();
    const std::string text = inRange ? QMSMonitorCellValue(record, identifier, nowMs()) : std::string();
    auto label = cell->textField();
    // A reused cell still holds the values of its former row, so text, tip and colour are all set
    // on each call.
    label->setStringValue(text);
    label->setToolTip(QMSMonitorToolTip(record, identifier, text));
    label->setTextColor(monitorTextColor(QMSString(record, "status"), identifier == "status"));
    return cell;
}

// ---- Ending a flow

void QMSRulesViewController::prepareMonitorMenu() {
    // A click outside the rows gives a negative index, which rowAt turns into the empty record, so
    // the item ends up disabled.
    const int clicked = monitorTable->clickedRow();
    const Dictionary &row = rowAt(monitorFlows, clicked);
    const std::string &id = QMSString(row, "flowID");
    if (QMSString(row, "status") != "connected" || id.empty()) {
        endMonitorConnectionItem->setEnabled(false);
        // Clearing the object makes endMonitoredConnection return early instead of acting on the
        // ID from an earlier click.
        endMonitorConnectionItem->setRepresentedObject(std::any());
        return;
    }
    // While a request for this flow is still outstanding the item stays disabled, so the menu does
    // not offer to end it twice.
    const bool pending = endingMonitorFlowIDs.count(id) > 0;
    endMonitorConnectionItem->setEnabled(!pending);
    endMonitorConnectionItem->setRepresentedObject(pending ? std::any() : std::any(id));
    if (!pending) monitorTable->selectRowIndexes({clicked});
}

// Works from the flow ID stored by prepareMonitorMenu, not from a row number, so a refresh while
// the menu is open cannot redirect it to another flow.
void QMSRulesViewController::endMonitoredConnection(Object *sender) {
    auto *item = dynamic_cast<MenuItem *>(sender);
    // The pointer form of any_cast gives null for an empty or differently typed object instead of
    // throwing.
    const auto *value = item ? std::any_cast<std::string>(&item->representedObject()) : nullptr;
    if (!value || value->empty()) return;
    const std::string id = *value;
    // Marked before the call, so that a completion run at once would still find the ID to erase.
    endingMonitorFlowIDs.insert(id);
    // The completion holds only a weak reference, so a pending request does not keep the
    // controller alive.
    auto weak = weakSelf();
    service_->endMonitoredFlowWithID(id, [weak, id](std::optional<foundation::Error> error) {
        auto self = weak.lock();
        if (!self) return;
        self->endingMonitorFlowIDs.erase(id);
        self->refreshFlowMonitor();
        // Code 2: the extension no longer knows the flow, which is what the user wanted.
        if (!error || error->code == 2) return;
        // Without a loaded view in a window there is nothing to attach the sheet to, and the error
        // is dropped.
        auto pane = self->viewIfLoaded();
        auto window = pane ? pane->window() : nullptr;
        if (!window) return;
        auto alert = Alert::make();
        alert->setMessageText(error->localizedDescription());
        alert->addButtonWithTitle(QMSLocalizedString("OK"));
        alert->beginSheetModal(window, [](ModalResponse) {});
    });
}

// The rules table: its rows (the rules, then the default rule), their texts, heights and cells,
// the commands that change the rule list (each saved at once), drag and drop of rules and of the
// editor's chosen proxies, the context menu, and the status icons that follow the flow monitor
// and the SSH connections behind linked proxies.

#include <algorithm>
#include <cmath>
#include <set>

#include "model/QMSConnection.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Identifiers.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxypanes/QMSProxyStatusImages.h"
#include "proxypanes/QMSRulesViewController.h"
#include "proxyservice/QMSProxyService.h"

using namespace appkit;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;
using foundation::QMSFormat;

namespace {

// A rule's action, "DIRECT" when absent.
std::string actionOf(const Dictionary &rule, const char *key = proxykeys::kAction) {
    // With kDefaultAction as the key and the whole configuration as the dictionary, the same
    // reading serves the default rule.
    const std::string &action = QMSString(rule, key);
    return action.empty() ? std::string(kProxyActionDirect) : action;
}

// Lives for the whole run, so a reference to it can stand in for a missing record.
const Dictionary &emptyDictionary() {
    static const Dictionary empty;
    return empty;
}

}  // namespace

// ---- The document

const Array &QMSRulesViewController::rules() const {
    // The result refers into configuration, or to this empty list, and stops being valid once the
    // rules are replaced. That is why the commands below copy it before they change anything.
    static const Array empty;
    const Array *list = configuration.array(proxykeys::kRules);
    return list ? *list : empty;
}

// The keys are the column identifiers, which heightOfRow and ruleCell use to find a column's text;
// a new text column needs an entry here. Any row outside the rule list, in practice the one after
// the last rule, is described as the default rule.
std::map<std::string, std::string> QMSRulesViewController::displayValuesForRow(int row) const {
    const Array &list = rules();
    const Array *proxiesList = configuration.array(proxykeys::kProxies);
    const Array noProxies;
    const Array &proxies = proxiesList ? *proxiesList : noProxies;
    const std::string any = QMSLocalizedString("Any");
    std::map<std::string, std::string> values;
    if (row < 0 || size_t(row) >= list.size()) {
        // The server is named only if the action is PROXY and the stored ID still belongs to a
        // proxy; otherwise the list of names stays empty.
        const std::string action = actionOf(configuration, proxykeys::kDefaultAction);
        std::vector<std::string> names;
        if (action == kProxyActionProxy)
            if (const auto *proxy = QMSProxyForID(proxies, QMSString(configuration, proxykeys::kDefaultProxyID)))
                if (auto name = QMSRuleProxyDisplayName(*proxy); !name.empty()) names.push_back(name);
        // The default rule's name is a fixed "Default" in every language; the rest is looked up.
        values = {{"name", "Default"}, {"applications", QMSLocalizedString("Any Application")}, {"hosts", any}, {"ports", any},
                  {"action", QMSRuleActionDescription(action, names)}, {"notes", ""}};
        return values;
    }
    // An entry that is not a dictionary is read as a rule without fields. It then shows DIRECT,
    // with "Any" for hosts, ports and name.
    const Dictionary *record = list[size_t(row)].asDictionary();
    const Dictionary &rule = record ? *record : emptyDictionary();

    // Three stored shapes are read in turn: a list of hosts, a kind of "any", and a single
    // pattern. The list wins when it is there, even if it is empty.
    std::string hosts;
    if (const Array *targetHosts = rule.array(proxykeys::kTargetHosts)) hosts = QMSRuleListText(*targetHosts);
    else if (QMSString(rule, proxykeys::kKind) == "any") hosts = "*";
    else hosts = QMSString(rule, proxykeys::kPattern);
    // An empty value and a lone "*" both mean no limit and are shown by the same word. A list such
    // as "*, example.com" keeps its text.
    if (hosts.empty() || hosts == "*") hosts = any;

    // The list of ports wins over the single port value; a rule with neither applies to each port.
    std::string ports;
    if (const Array *targetPorts = rule.array(proxykeys::kTargetPorts)) ports = QMSRuleListText(*targetPorts);
    else if (const Value *port = rule.find(proxykeys::kPort)) ports = QMSRuleLegacyPortText(*port);
    else ports = "*";
    if (ports.empty() || ports == "*") ports = any;

    const std::string action = actionOf(rule);
    std::vector<std::string> names;
    if (action == kProxyActionProxy) {
        // The rule's main server comes first and the fallbacks follow in their stored order. IDs
        // that no longer match a proxy, and proxies without a display name, are left out.
        if (const auto *proxy = QMSProxyForID(proxies, QMSString(rule, proxykeys::kProxyID)))
            if (auto name = QMSRuleProxyDisplayName(*proxy); !name.empty()) names.push_back(name);
        // Fallback IDs may stay in the rule while failover is off; they are then not shown.
        if (QMSBool(rule, proxykeys::kFailoverEnabled))
            if (const Array *fallbacks = rule.array(proxykeys::kFallbackProxyIDs))
                for (const auto &id : *fallbacks)
                    if (const auto *proxy = QMSProxyForID(proxies, QMSString(id)))
                        if (auto name = QMSRuleProxyDisplayName(*proxy); !name.empty()) names.push_back(name);
    }

    // A rule without a name goes by its hosts, so one for *.example.com is listed as
    // "*.example.com". This runs after hosts has been turned into its display form.
    std::string name = QMSString(rule, proxykeys::kName);
    if (name.empty()) name = hosts;
    // Both the ID and the stored name must match. A user who renames the built-in rule keeps that
    // name, and another rule called "Local Direct" is not translated.
    if (QMSString(rule, proxykeys::kID) == kLocalDirectRuleID && name == "Local Direct") name = QMSLocalizedString("Local Direct");

    std::string applications = QMSLocalizedString("Any Application");
    // One "*" anywhere in the list makes the rule apply to each application, so com.example.app
    // together with "*" is shown as "Any Application".
    if (const Array *apps = rule.array(proxykeys::kApplications);
        apps && !apps->empty() && std::none_of(apps->begin(), apps->end(), [](const Value &v) { return QMSString(v) == "*"; }))
        applications = QMSRuleListText(*apps);

    values = {{"name", name},       {"applications", applications},
              {"hosts", hosts},     {"ports", ports},
              {"action", QMSRuleActionDescription(action, names)}, {"notes", QMSString(rule, proxykeys::kNotes)}};
    return values;
}

// Looks at the main proxy only, not at fallbacks. A true result also means that the proxy list
// exists and that a rule row has a dictionary; ruleCell relies on this when it reads both without
// checking again.
bool QMSRulesViewController::ruleActionHasStatusForRow(int row) const {
    const Array &list = rules();
    const Dictionary *rule = row >= 0 && size_t(row) < list.size() ? list[size_t(row)].asDictionary() : nullptr;
    const bool defaultRow = row < 0 || size_t(row) >= list.size();
    // An entry that is not a dictionary has neither action nor proxy to show a light for.
    if (!defaultRow && !rule) return false;
    const std::string action = defaultRow ? actionOf(configuration, proxykeys::kDefaultAction) : actionOf(*rule);
    const std::string &id = defaultRow ? QMSString(configuration, proxykeys::kDefaultProxyID) : QMSString(*rule, proxykeys::kProxyID);
    const Array *proxies = configuration.array(proxykeys::kProxies);
    return action == kProxyActionProxy && proxies && QMSProxyForID(*proxies, id);
}

// Returns false when saving failed, and the commands then stop before they touch the table or the
// selection. Changes must already be in configuration when this is called.
bool QMSRulesViewController::persist() {
    // Only the rules and the default rule are this pane's: the rest of the stored document (the
    // proxies the service keeps in step with SSH connections, paused traffic, DNS settings) is
    // taken as it is stored now, so a working copy loaded earlier never writes it back stale.
    std::optional<Dictionary> stored = QMSProxyConfiguration::load();
    // If nothing can be loaded, the working copy is saved whole.
    Dictionary document = stored ? std::move(*stored) : configuration;
    // A key missing from the working copy is erased from the document too. Without that, the
    // default proxy removed by restoreDefaultRules would come back from the stored version.
    for (const char *key : {proxykeys::kRules, proxykeys::kDefaultAction, proxykeys::kDefaultProxyID}) {
        if (const Value *value = configuration.find(key)) document.set(key, *value);
        else document.erase(key);
    }
    auto saved = QMSProxyConfiguration::save(document);
    // The error text comes ready-made and has no key, so messageKey is cleared. The reload then
    // replaces the working copy that could not be saved.
    if (!saved.ok()) {
        messageKey.clear();
        if (messageLabel) messageLabel->setStringValue(saved.error().localizedDescription());
        reloadConfiguration();
        return false;
    }
    // Taken over only after the save succeeded. It also brings in the proxies and other settings
    // that were stored since the last load.
    configuration = std::move(document);
    // The key is kept along with the text, so the message can be looked up again in another
    // language.
    messageKey = QMS_LOCALIZABLE("Proxy rules saved.");
    if (messageLabel) messageLabel->setStringValue(QMSLocalizedString(messageKey));
    return true;
}

// Takes its own copy of the list, so callers can build it from rules() and move it in. Other
// fields to be stored with it, such as the default action, must be set in configuration before the
// call.
bool QMSRulesViewController::storeRules(Array list) {
    configuration.set(proxykeys::kRules, std::move(list));
    return persist();
}

void QMSRulesViewController::viewWillAppear() {
    ViewController::viewWillAppear();
    reloadForDisplay();
}

// Runs on each appearance, so changes stored while the pane was hidden show up.
void QMSRulesViewController::reloadForDisplay() {
    refreshLocalizedContent();
    reloadConfiguration();
    refreshFlowMonitor();
}

// ---- Rows

double QMSRulesViewController::heightOfRow(TableView &tableView, int row) {
    // This pane is the delegate of several tables, so each is told apart first. The 32 for the
    // server choices matches the row height set when that table is built.
    switch (kindOf(tableView)) {
    case PaneTable::Monitor: return 26;
    case PaneTable::ProxyChoices: return 32;
    case PaneTable::Other: return -1;
    case PaneTable::Rules: break;
    }
    // Worked out once per row and not once per column, since it walks the rule's lists and looks
    // up its proxies.
    const auto values = displayValuesForRow(row);
    const bool defaultRow = row >= int(rules().size());
    const bool hasStatus = ruleActionHasStatusForRow(row);
    auto &metrics = TextMetrics::shared();
    // The least height of a rule row; short texts do not make it smaller.
    double height = 34;
    for (const auto &column : tableView.tableColumns()) {
        const std::string &identifier = column->identifier();
        auto it = values.find(identifier);
        // Columns without text, such as the one with the checkbox, have no entry and do not count.
        if (it == values.end() || it->second.empty()) continue;
        const bool semibold = defaultRow && (identifier == "name" || identifier == "action");
        // Must match the font that ruleCell gives the same cell, or the row is measured for a
        // different text width than the one drawn.
        const Font font = Font::systemFont(12, semibold ? FontWeight::Semibold : FontWeight::Regular);
        // Only the action text indents its proxy names; the others measure as plain wrapped text.
        const AttributedString text = QMSRuleActionText(it->second, font, Color::labelColor(), identifier == "action" && hasStatus);
        // 16 points of the column are not available to the text. The lower limit of 1 keeps the
        // width positive in a very narrow column.
        const double measured = metrics.attributedHeight(text, font, std::max(column->width() - 16, 1.0));
        // The tallest column decides. A text measuring 44.2 gives 45 + 14 = 59, while one of 15
        // gives 29 and leaves the row at 34.
        height = std::max(height, std::ceil(measured) + 14);
    }
    return height;
}

// Cells are reused for other rows, so whatever depends on the row is set on each call, including
// values that switch something off. The row after the last rule is the default rule.
std::shared_ptr<View> QMSRulesViewController::ruleCell(TableView &tableView, TableColumn &column, int row) {
    const std::string &identifier = column.identifier();
    const Array &list = rules();
    const bool defaultRow = row >= int(list.size());
    const Dictionary *record = defaultRow ? nullptr : list[size_t(row)].asDictionary();
    // The default rule, and an entry that is not a dictionary, count as enabled.
    const bool enabled = record ? QMSRuleIsEnabled(*record) : true;

    if (identifier == "enabled") {
        // The action and target do not depend on the row, so they are set once, when the cell is
        // made.
        auto cell = std::dynamic_pointer_cast<QMSRuleEnabledCellView>(tableView.makeViewWithIdentifier(identifier, this));
        if (!cell) {
            cell = QMSRuleEnabledCellView::make(identifier);
            cell->checkbox->setAction(Action("toggleRuleEnabled:"));
            cell->checkbox->setTarget(weakResponder());
        }
        cell->checkbox->setToolTip(QMSLocalizedString("Enabled"));
        // The default rule can be neither switched off nor moved. Set in both directions, because
        // the cell may have served the default row before.
        cell->checkbox->setHidden(defaultRow);
        cell->dragHandle->setHidden(defaultRow);
        // toggleRuleEnabled reads the row back from this tag. After rows have moved, the table
        // must be reloaded or a checkbox would change another rule.
        cell->checkbox->setTag(row);
        cell->checkbox->setOn(enabled);
        return cell;
    }

    auto cell = std::dynamic_pointer_cast<TableCellView>(tableView.makeViewWithIdentifier(identifier, this));
    if (!cell) cell = QMSRuleTextCellView(identifier, identifier == "action", identifier == "ports");
    const auto values = displayValuesForRow(row);
    auto it = values.find(identifier);
    const std::string text = it == values.end() ? std::string() : it->second;
    auto label = cell->textField();
    const bool emphasised = defaultRow && (identifier == "name" || identifier == "action");
    label->setFont(Font::systemFont(12, emphasised ? FontWeight::Semibold : FontWeight::Regular));
    // A disabled rule is dimmed in each text column. In the default row the name and the action
    // stand out and the other columns are dimmed.
    const bool primary = defaultRow ? emphasised : enabled;
    label->setTextColor(primary ? Color::labelColor() : Color::secondaryLabelColor());
    label->setStringValue(text);
    label->setToolTip(text);
    if (identifier == "action") {
        std::shared_ptr<Image> image;
        // Guards the reads below: only with a true result are the record and the proxy list known
        // to exist.
        if (ruleActionHasStatusForRow(row)) {
            const std::string &id = defaultRow ? QMSString(configuration, proxykeys::kDefaultProxyID) : QMSString(*record, proxykeys::kProxyID);
            image = QMSProxyStatusImage(QMSProxyForID(*configuration.array(proxykeys::kProxies), id), &usageStatesByProxyID);
        }
        // Also set when there is no image, which clears the icon left from the cell's last use.
        cell->imageView()->setImage(image);
        cell->imageView()->setHidden(!image);
        // Comes last because it takes up the font and colour set above and replaces the plain
        // string. The text is indented exactly when an icon is shown.
        label->setAttributedStringValue(QMSRuleActionText(text, label->font(), label->textColor().value_or(Color::labelColor()), image != nullptr));
    }
    return cell;
}

// Returns no view for a row past the choices, which can happen if the list shrank since the table
// last counted it.
std::shared_ptr<View> QMSRulesViewController::proxyChoiceCell(TableView &tableView, int row) {
    const auto choices = orderedProxyChoices();
    if (row < 0 || size_t(row) >= choices.size()) return nullptr;
    const Dictionary &proxy = *choices[size_t(row)];
    auto cell = std::dynamic_pointer_cast<QMSProxyChoiceCellView>(tableView.makeViewWithIdentifier("proxyChoice", this));
    if (!cell) {
        cell = QMSProxyChoiceCellView::make("proxyChoice");
        cell->checkbox->setAction(Action("toggleProxyChoice:"));
        cell->checkbox->setTarget(weakResponder());
    }
    // orderedProxyChoices puts the chosen servers first, in their chosen order, so the position
    // alone tells. With two chosen out of five, rows 0 and 1 are ticked.
    const bool chosen = size_t(row) < selectedProxyIDs.size();
    // A source UUID ties the proxy to an SSH connection; connectionStatusDidChange matches on the
    // same field.
    const bool linked = !QMSString(proxy, proxykeys::kSourceUUID).empty();
    const std::string title = (linked ? "[SSH] " : "") + QMSRuleProxyDisplayName(proxy);
    cell->checkbox->setTag(row);
    cell->checkbox->setOn(chosen);
    cell->imageView()->setImage(QMSProxyStatusImage(&proxy, &usageStatesByProxyID));
    cell->textField()->setStringValue(title);
    cell->textField()->setToolTip(title);
    // Only chosen servers have an order worth changing. pasteboardWriterForRow sets the same limit
    // for dragging.
    cell->dragHandle->setHidden(!chosen);
    return cell;
}

// ---- Commands

void QMSRulesViewController::toggleRuleEnabled(Object *sender) {
    auto *checkbox = dynamic_cast<Button *>(sender);
    if (!checkbox) return;
    // The tag was set when the cell was filled, so it is checked against the current list, which
    // also keeps out the default row.
    const long row = checkbox->tag();
    Array list = rules();
    if (row < 0 || size_t(row) >= list.size()) return;
    const bool on = checkbox->isOn();
    // An entry that is not a dictionary is replaced by one that holds just the enabled flag.
    Dictionary rule = list[size_t(row)].asDictionary() ? *list[size_t(row)].asDictionary() : Dictionary();
    rule.set(proxykeys::kEnabled, on ? 1 : 0);
    list[size_t(row)] = rule;
    if (!storeRules(std::move(list))) return;
    table->reloadData();
    // The editor's own checkbox follows when it stands for the same rule, so the two do not
    // disagree.
    if (table->selectedRow() == row) enabledButton->setOn(on);
}

void QMSRulesViewController::removeRule() {
    // No selection gives a row below 0 and the default rule gives the size of the list; the check
    // below turns both away.
    const int row = table->selectedRow();
    Array list = rules();
    if (row < 0 || size_t(row) >= list.size()) return;
    list.erase(list.begin() + row);
    if (!storeRules(std::move(list))) return;
    table->reloadData();
    // The selected index now belongs to the rule that moved up. Dropping the selection keeps a
    // second Remove from deleting that one as well.
    table->deselectAll();
    updateSelectionActions();
}

void QMSRulesViewController::duplicateSelectedRule() {
    const int row = table->selectedRow();
    Array list = rules();
    if (row < 0 || size_t(row) >= list.size()) return;
    // Uses the name as displayed, so a rule without a name is copied under its hosts.
    const std::string base = displayValuesForRow(row)["name"];
    // Holds stored names only, the ones a new name could clash with.
    std::set<std::string> taken;
    for (const auto &entry : list)
        if (const auto *rule = entry.asDictionary())
            if (const Value *name = rule->find(proxykeys::kName); name && name->isString()) taken.insert(*name->asString());
    std::string candidate = QMSFormat(QMSLocalizedString("%@ Copy"), base);
    // Numbering starts at 2. If "Office Copy" is taken, "Office Copy 2" is tried next, and so on
    // to the first free name.
    for (int n = 2; taken.count(candidate); ++n) candidate = QMSFormat(QMSLocalizedString("%@ Copy %d"), base, n);
    Dictionary copy = list[size_t(row)].asDictionary() ? *list[size_t(row)].asDictionary() : Dictionary();
    // The copy needs its own ID. With the old one, a copy of the built-in rule would still count
    // as that rule and restoreDefaultRules would drop it.
    copy.set(proxykeys::kID, foundation::makeUUID());
    copy.set(proxykeys::kName, candidate);
    // Placed directly below the original, so the order of the other rules among themselves stays
    // the same.
    list.insert(list.begin() + row + 1, copy);
    if (!storeRules(std::move(list))) return;
    table->reloadData();
    table->selectRowIndexes({row + 1});
    table->scrollRowToVisible(row + 1);
}

// Puts a new built-in rule at the top and resets the default rule, but keeps the user's own rules
// in their order. Each old entry with the built-in ID is dropped, so repeating the command does
// not pile up copies.
void QMSRulesViewController::restoreDefaultRules() {
    Array list{QMSProxyConfiguration::defaultLocalDirectRule()};
    for (const auto &entry : rules()) {
        const auto *rule = entry.asDictionary();
        if (!rule || QMSString(*rule, proxykeys::kID) != kLocalDirectRuleID) list.push_back(entry);
    }
    // Set before storeRules so that a single save covers the rules and the default action. DIRECT
    // needs no server, hence the erased proxy ID.
    configuration.set(proxykeys::kDefaultAction, kProxyActionDirect);
    configuration.erase(proxykeys::kDefaultProxyID);
    if (!storeRules(std::move(list))) return;
    table->reloadData();
    table->selectRowIndexes({0});
}

// Swaps two rules, which for an offset of 1 or -1 is a move by one place. A larger offset would
// exchange the two and leave those between them where they are.
void QMSRulesViewController::moveRuleBy(int offset) {
    const int row = table->selectedRow(), target = row + offset;
    Array list = rules();
    const int count = int(list.size());
    // A target equal to count is the default row, which stays last. With three rules, row 2 cannot
    // go down because 3 is not below 3.
    if (row < 0 || row >= count || target < 0 || target >= count) return;
    std::swap(list[size_t(row)], list[size_t(target)]);
    if (!storeRules(std::move(list))) return;
    table->reloadData();
    table->selectRowIndexes({target});
}

// ---- Drag and drop

std::optional<PasteboardItem> QMSRulesViewController::pasteboardWriterForRow(TableView &tableView, int row) {
    const char *type = nullptr;
    int count = 0;
    switch (kindOf(tableView)) {
    case PaneTable::Rules:
        type = QMSRuleRowPasteboardType;
        count = int(rules().size());
        break;
    case PaneTable::ProxyChoices:
        type = QMSProxyChoiceRowPasteboardType;
        count = int(selectedProxyIDs.size());
        break;
    default: return std::nullopt;
    }
    // Refuses the default rule and servers that are not chosen, since both come after the counted
    // rows.
    if (row < 0 || row >= count) return std::nullopt;
    PasteboardItem item;
    // The drag carries just the row number, which means something only to the table it came from;
    // validatedDrag checks that.
    item.setPropertyList(Value(row), type);
    return item;
}

// Returns the row being dragged if dropping it at this gap would change anything. Gap n lies above
// row n, counted while the dragged row is still in place, so the gap after the last row equals
// count.
std::optional<int> QMSRulesViewController::validatedDrag(TableView &tableView, DraggingInfo &info, int gap) {
    const PaneTable kind = kindOf(tableView);
    if (kind != PaneTable::Rules && kind != PaneTable::ProxyChoices) return std::nullopt;
    const char *type = kind == PaneTable::Rules ? QMSRuleRowPasteboardType : QMSProxyChoiceRowPasteboardType;
    const int count = kind == PaneTable::Rules ? int(rules().size()) : int(selectedProxyIDs.size());
    auto source = info.source.lock();
    // The source must be this very table. A row number from another table would point at an
    // unrelated entry.
    if (!source || source.get() != static_cast<Object *>(&tableView) || !info.pasteboard) return std::nullopt;
    std::optional<Value> dragged = info.pasteboard->propertyListForType(type);
    if (!dragged || !dragged->isInteger()) return std::nullopt;
    const std::int64_t from = dragged->integerValue();
    // Checked again because the list can have changed since the drag began.
    if (from < 0 || from >= count) return std::nullopt;
    // The gaps on either side of the row leave it where it is. For row 2 of 5, gaps 2 and 3 are
    // refused, while 0, 1, 4 and 5 are accepted.
    if (gap < 0 || gap > count || gap == from || gap == from + 1) return std::nullopt;
    return int(from);
}

namespace {
// The gap a proposed drop means: above row, or after the row it is on (for the rules table at
// most after the last rule, so a drop on the default row lands last).
int dropGap(int row, DropOperation op, int count, bool clampToCount) {
    // With four rules the default row is row 4; a drop on it would give gap 5 and is held at 4.
    // The server list is not held back, so validatedDrag refuses a gap past its chosen rows.
    if (op != DropOperation::On) return row;
    return clampToCount ? std::min(row + 1, count) : row + 1;
}
}  // namespace

unsigned QMSRulesViewController::validateDrop(TableView &tableView, DraggingInfo &info, int row, DropOperation op) {
    const bool rulesTable = kindOf(tableView) == PaneTable::Rules;
    const int gap = dropGap(row, op, int(rules().size()), rulesTable);
    if (!validatedDrag(tableView, info, gap)) return DragOperation::None;
    // Shows the drop as a line between rows even when the pointer is on a row, so the user sees
    // the gap that acceptDrop will use.
    tableView.setDropRow(gap, DropOperation::Above);
    return DragOperation::Move;
}

// Works out and checks the gap again with the same steps as validateDrop, so a drop that is no
// longer possible changes nothing.
bool QMSRulesViewController::acceptDrop(TableView &tableView, DraggingInfo &info, int row, DropOperation op) {
    const bool rulesTable = kindOf(tableView) == PaneTable::Rules;
    const int gap = dropGap(row, op, int(rules().size()), rulesTable);
    std::optional<int> from = validatedDrag(tableView, info, gap);
    if (!from) return false;
    // Taking the row out moves later rows up by one. Row 1 dropped at gap 4 lands at index 3; row
    // 3 dropped at gap 1 lands at 1.
    const int to = gap > *from ? gap - 1 : gap;
    // Reordering servers changes only the editor's selectedProxyIDs; nothing is stored here,
    // unlike a move in the rules table.
    if (!rulesTable) {
        std::string id = selectedProxyIDs[size_t(*from)];
        selectedProxyIDs.erase(selectedProxyIDs.begin() + *from);
        selectedProxyIDs.insert(selectedProxyIDs.begin() + to, id);
        refreshProxySelection();
        proxySelectionTable->selectRowIndexes({to});
        return true;
    }
    Array list = rules();
    // Copied out before the erase, which would destroy the element.
    Value moved = list[size_t(*from)];
    list.erase(list.begin() + *from);
    list.insert(list.begin() + to, std::move(moved));
    if (!storeRules(std::move(list))) return false;
    table->reloadData();
    table->selectRowIndexes({to});
    return true;
}

// ---- Context menu

void QMSRulesViewController::menuNeedsUpdate(Menu &menu) {
    if (monitorTable && monitorTable->menu().get() == &menu) return prepareMonitorMenu();
    if (!table || table->menu().get() != &menu) return;
    const int clicked = table->clickedRow(), count = int(rules().size());
    const bool onRow = clicked >= 0 && clicked < table->numberOfRows();
    // The menu's commands work on the selected row and not on the clicked one, so the selection
    // has to follow the click first. A click below the rows clears it.
    if (onRow) table->selectRowIndexes({clicked});
    else table->deselectAll();
    const bool onRule = clicked >= 0 && clicked < count;
    // Items are recognised by their action names, so a renamed action must be changed here too.
    // For the default rule, of the items named here only editing stays visible.
    for (const auto &item : menu.items()) {
        const std::string &action = item->action().name;
        if (item->isSeparatorItem()) item->setHidden(!onRule);
        else if (action == "editSelectedRule:") item->setHidden(!onRow);
        else if (action == "duplicateSelectedRule:" || action == "removeRule:") item->setHidden(!onRule);
        else if (action == "moveRuleUp:") {
            item->setHidden(!onRule);
            // At the ends of the list the move items stay visible but disabled, in line with the
            // limits in moveRuleBy.
            item->setEnabled(clicked > 0);
        } else if (action == "moveRuleDown:") {
            item->setHidden(!onRule);
            item->setEnabled(clicked < count - 1);
        }
    }
}

// ---- Status icons

bool QMSRulesViewController::isViewShown() const { return QMSProxyPaneIsShown(*this); }

// The editor sheets count as well, because their pop-ups and server rows show status icons too.
bool QMSRulesViewController::isPaneVisible() const {
    if (!isViewLoaded()) return false;
    return isViewShown() || (ruleEditor && ruleEditor->isVisible()) || (defaultEditor && defaultEditor->isVisible());
}

// The icons are offered a refresh each time, since that method decides for itself whether anything
// changed. The monitor's own list is refreshed only while the pane is shown.
void QMSRulesViewController::flowMonitorDidChange() {
    refreshProxyStatusIcons();
    if (isViewShown()) refreshFlowMonitor();
}

void QMSRulesViewController::refreshProxyStatusIcons() {
    QMSProxyUsageStates states = QMSProxyUsageStatesFromFlows(service_->monitoredFlows());
    // The monitor can report changes that leave each server's state alone; no cell is reloaded
    // then.
    if (states == usageStatesByProxyID) return;
    // Stored before the visibility check, so cells made later, when the pane appears, use the
    // current states.
    const QMSProxyUsageStates old = std::exchange(usageStatesByProxyID, states);
    if (!isPaneVisible()) return;
    // Collects IDs that are new, changed or gone. From {A: 1, B: 1} to {A: 2, C: 1} that gives A,
    // C and B; B must be included so its old light is cleared.
    std::set<std::string> changed;
    for (const auto &[id, state] : states)
        if (auto it = old.find(id); it == old.end() || it->second != state) changed.insert(id);
    for (const auto &[id, state] : old)
        if (!states.count(id)) changed.insert(id);
    refreshIconsOfProxies(changed, false);
}

void QMSRulesViewController::refreshIconsOfProxies(const std::set<std::string> &ids, bool linked) {
    // Linked proxies take their light from their connection, the others from the flow monitor:
    // each refresh touches only its own kind in the pop-up.
    const Array *proxies = configuration.array(proxykeys::kProxies);
    if (proxies && defaultProxyPopup)
        for (const auto &item : defaultProxyPopup->itemArray()) {
            const auto *id = std::any_cast<std::string>(&item->representedObject());
            const Dictionary *proxy = id && ids.count(*id) ? QMSProxyForID(*proxies, *id) : nullptr;
            // With linked false this picks proxies without a source UUID, with linked true those
            // that have one.
            if (proxy && QMSString(*proxy, proxykeys::kSourceUUID).empty() != linked)
                item->setImage(QMSProxyStatusImage(proxy, &usageStatesByProxyID));
        }
    const auto choices = orderedProxyChoices();
    // The button stands for the first choice, so the others do not affect its icon.
    if (!choices.empty() && ids.count(QMSString(*choices.front(), proxykeys::kID))) updateProxyButtonTitle();
    refreshProxyRowsForIDs(ids);
}

void QMSRulesViewController::connectionStatusDidChange(const foundation::Notification &note) {
    // The cast is unchecked, so this handler may be registered only for notifications whose object
    // is a QMSConnection.
    const auto *connection = static_cast<const QMSConnection *>(note.object);
    if (!connection) return;
    const std::string uuid = QMSString(connection->configForKey("UUID"));
    if (uuid.empty() || !isPaneVisible()) return;
    const Array *proxies = configuration.array(proxykeys::kProxies);
    std::set<std::string> ids;
    // Several proxies can come from one connection, so each match is collected before a single
    // refresh.
    if (proxies)
        for (const auto &entry : *proxies)
            if (const auto *proxy = entry.asDictionary(); proxy && QMSString(*proxy, proxykeys::kSourceUUID) == uuid)
                if (const std::string &id = QMSString(*proxy, proxykeys::kID); !id.empty()) ids.insert(id);
    if (!ids.empty()) refreshIconsOfProxies(ids, true);
}

void QMSRulesViewController::refreshProxyRowsForIDs(const std::set<std::string> &ids) {
    if (ids.empty()) return;
    // Row numbers follow the order shown, with chosen servers first, so they are looked up afresh
    // and not remembered.
    IndexSet choiceRows;
    const auto choices = orderedProxyChoices();
    for (size_t row = 0; row < choices.size(); ++row)
        if (ids.count(QMSString(*choices[row], proxykeys::kID))) choiceRows.insert(int(row));
    if (!choiceRows.empty() && proxySelectionTable) proxySelectionTable->reloadDataForRows(choiceRows, {0});

    // Only a rule whose main proxy is affected is reloaded, because the icon in ruleCell shows
    // that proxy and not the fallbacks.
    IndexSet ruleRows;
    const Array &list = rules();
    for (size_t row = 0; row < list.size(); ++row)
        if (const auto *rule = list[row].asDictionary();
            rule && actionOf(*rule) == kProxyActionProxy && ids.count(QMSString(*rule, proxykeys::kProxyID)))
            ruleRows.insert(int(row));
    // The default rule's row number is the number of rules, as in ruleCell.
    if (actionOf(configuration, proxykeys::kDefaultAction) == kProxyActionProxy &&
        ids.count(QMSString(configuration, proxykeys::kDefaultProxyID)))
        ruleRows.insert(int(list.size()));
    if (ruleRows.empty() || !table) return;
    const auto &columns = table->tableColumns();
    // The action column is found by its identifier, so its position in the table does not matter.
    // Reloading that one column leaves the other cells of the row alone.
    for (size_t column = 0; column < columns.size(); ++column)
        if (columns[column]->identifier() == "action") {
            table->reloadDataForRows(ruleRows, {int(column)});
            return;
        }
}

// The rule editor and the default-rule sheet at work: reloading the working copy, opening the
// editor for a new, a logged or an existing rule, filling the form from a rule, the proxy
// choice list with its button, the application chooser, saving the form as a rule, and the
// default rule's action and proxy.

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include "model/QMSLocalization.h"
#include "platform/appkit/SavePanel.h"
#include "platform/appkit/Screen.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Identifiers.h"
#include "platform/foundation/Text.h"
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

// Looked up with QMSLocalizedString each time updateProxyButtonTitle builds the tool tip, so the
// note is not tied to the language in use at start.
constexpr const char *kLocalProxyNote =
    QMS_LOCALIZABLE("The connections this proxy server makes for its clients go directly: they never come back to this rule.");

// Whether a proxy's host is this computer: "localhost", a loopback address, or the computer's own
// name (which many systems map to 127.0.1.1), with or without its domain.
bool isLocalProxyHost(std::string host) {
    // Brackets go first because inet_pton accepts only a bare IPv6 address: "[::1]" becomes "::1".
    // Lowercasing and dropping one final dot then let "LocalHost." equal "localhost".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    host = foundation::text::lowercase(host);
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (host == "localhost") return true;
    // The array is zeroed and one byte is held back from gethostname, so the name stays terminated
    // even when it fills the space. When the call fails, the name test is skipped and only the
    // address tests below decide.
    char name[256] = {};
    if (!host.empty() && ::gethostname(name, sizeof name - 1) == 0) {
        const std::string own = foundation::text::lowercase(name);
        // Three ways to match, so a domain may be present on either side. With the own name
        // "desk.lan", the hosts "desk.lan" and "desk" match; with the own name "desk", the host
        // "desk.lan" matches by its first label. The empty check keeps a blank own name from
        // matching anything.
        if (!own.empty() && (host == own || host == own.substr(0, own.find('.')) || own == host.substr(0, host.find('.')))) return true;
    }
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

Array toArray(const std::vector<std::string> &items) { return Array(items.begin(), items.end()); }

// Looks for an item that is exactly "*". A pattern that merely contains a star, such as
// "*.example.com", does not count, so loadRuleIntoEditorAtRow still shows it as text.
bool containsStar(const Array &items) {
    return std::any_of(items.begin(), items.end(), [](const Value &v) { return QMSString(v) == "*"; });
}

// The leading integer of text, as a number field reads it (0 when there is none).
long leadingInteger(const std::string &text) {
    const std::string trimmed = foundation::text::trim(text);
    errno = 0;
    char *end = nullptr;
    const long value = std::strtol(trimmed.c_str(), &end, 10);
    return end == trimmed.c_str() || errno == ERANGE ? 0 : value;
}

}  // namespace

// ---- Reloading

void QMSRulesViewController::reloadConfiguration() {
    std::optional<Dictionary> stored = QMSProxyConfiguration::load();
    configuration = stored ? std::move(*stored) : QMSProxyConfiguration::emptyConfiguration();
    usageStatesByProxyID = QMSProxyUsageStatesFromFlows(service_->monitoredFlows());
    // The data may be loaded before the view exists; the controls used below are there only once
    // the table has been built.
    if (!table) return;
    table->reloadData();
    updateSelectionActions();
    rebuildDefaultProxyPopup();
    actionChanged();
    defaultActionChanged();
    refreshProxySelection();
}

// The row after the last rule is the default rule, which can be edited but not removed, duplicated
// or moved. With 3 rules, Edit accepts rows 0 to 3, Remove and Duplicate 0 to 2, Up 1 to 2 and
// Down 0 to 1. No selection is row -1, which fails every test.
void QMSRulesViewController::updateSelectionActions() {
    if (!table) return;
    const int row = table->selectedRow(), count = int(rules().size());
    editButton->setEnabled(row >= 0 && row <= count);
    moreButton->setEnabled(true);
    removeMenuItem->setEnabled(row >= 0 && row < count);
    duplicateMenuItem->setEnabled(row >= 0 && row < count);
    upMenuItem->setEnabled(row >= 1 && row < count);
    downMenuItem->setEnabled(row >= 0 && row < count - 1);
}

void QMSRulesViewController::selectionDidChange(TableView &tableView) {
    // This object is the delegate of three tables. Selections in the monitor or in the proxy
    // choice list must not touch the rule commands or the form.
    if (kindOf(tableView) != PaneTable::Rules) return;
    updateSelectionActions();
    loadRuleIntoEditorAtRow(table->selectedRow());
}

// ---- Opening the editor

void QMSRulesViewController::addRule() { beginAddingRuleInWindow(view()->window()); }

void QMSRulesViewController::beginAddingRuleInWindow(const std::shared_ptr<Window> &window) { beginAddingRuleWithProxyID(std::nullopt, window); }

// Resets the whole form, as the same sheet serves every opening and still holds the values of the
// last one. The text fields left empty for applications and hosts are saved as "*", and an empty
// port field as an empty list.
void QMSRulesViewController::beginAddingRuleWithProxyID(const std::optional<std::string> &proxyID, const std::shared_ptr<Window> &window) {
    // Asking for the view makes sure it is loaded: the form controls used from here on are built
    // by loadView, and another window may start a rule before the pane was ever shown.
    view();
    // A new number makes applyApplicationScan drop the result of a scan started for an earlier
    // form. That dropped result no longer enables the two buttons the scan had disabled, so they
    // are enabled here.
    ++applicationSelectionGeneration;
    chooseApplicationsButton->setEnabled(true);
    saveButton->setEnabled(true);
    editingRuleIndex = -1;
    editingRuleID.clear();
    insertNewRuleBeforeExisting = false;
    ruleEditor->setTitle(QMSLocalizedString("Add Rule"));
    editorMessageLabel->setStringValue("");

    QMSSelectPopupValue(*actionPopup, kProxyActionProxy);
    for (auto *field : {nameField.get(), excludedApplicationsField.get(), portField.get(), notesField.get()}) field->setStringValue("");
    applicationsField->setStringValue("");
    patternField->setStringValue("");
    QMSSelectPopupValue(*protocolPopup, "ANY");
    enabledButton->setOn(true);
    selectedProxyIDs.clear();
    const Array *proxies = configuration.array(proxykeys::kProxies);
    // An id that no stored proxy has is ignored, so the form opens without a proxy instead of with
    // a dangling reference.
    if (proxyID && proxies && QMSProxyForID(*proxies, *proxyID)) selectedProxyIDs.push_back(*proxyID);
    failoverButton->setOn(false);
    failoverTimeoutField->setStringValue("20");
    QMSSelectPopupValue(*dnsRoutePopup, kDNSRouteRuleProxy);
    dnsCacheButton->setOn(true);
    // Must follow the changes to selectedProxyIDs and the failover button, from which the button
    // title, the list and the enabled states are derived.
    refreshProxySelection();
    actionChanged();
    showEditor(window);
}

void QMSRulesViewController::beginRuleWithApplication(const std::string &application, const std::string &host, const std::string &port,
                                                      const std::string &proxyReference) {
    // Loading the view also loads the stored configuration, which the search for the proxy below
    // reads.
    view();
    // The log names the proxy that carried the flow by its reference: that proxy is chosen.
    std::optional<std::string> proxyID;
    if (const Array *proxies = configuration.array(proxykeys::kProxies); proxies && !proxyReference.empty())
        for (const Value &p : *proxies)
            if (const Dictionary *proxy = p.asDictionary();
                proxy && QMSProxyConfiguration::logReferenceForProxyID((*proxy)[proxykeys::kID]) == proxyReference) {
                proxyID = QMSString(*proxy, proxykeys::kID);
                break;
            }
    // The form is reset first and filled afterwards. In the opposite order the reset would clear
    // the logged values and set insertNewRuleBeforeExisting back to false.
    beginAddingRuleWithProxyID(proxyID, view()->window());
    insertNewRuleBeforeExisting = true;
    nameField->setStringValue(QMSFormat("%@ - %@", application, host));
    applicationsField->setStringValue(application);
    patternField->setStringValue(host);
    portField->setStringValue(port);
}

void QMSRulesViewController::editSelectedRule() {
    const int row = table->selectedRow(), count = int(rules().size());
    if (row < 0 || row > count) return;
    // The row equal to the number of rules is the default rule, which has a sheet of its own and
    // no entry in rules().
    if (row == count) {
        openDefaultEditor();
        return;
    }
    ++applicationSelectionGeneration;
    chooseApplicationsButton->setEnabled(true);
    saveButton->setEnabled(true);
    editingRuleIndex = row;
    const auto *rule = rules()[size_t(row)].asDictionary();
    // saveRule finds the rule again by this id, since the row number may be stale after a reload.
    // editingRuleIndex then only tells editing (0 or more) from adding (-1).
    editingRuleID = rule ? QMSString(*rule, proxykeys::kID) : std::string();
    loadRuleIntoEditorAtRow(row);
    // Takes the name from the field just filled, so the title gets the same fallbacks and
    // translation as the form; loading the rule has to come first.
    ruleEditor->setTitle(nameField->stringValue());
    editorMessageLabel->setStringValue("");
    showEditor(view()->window());
}

// Does nothing without a window. When the sheet is already attached to this window it stays up
// with its newly filled form, rather than being begun a second time.
void QMSRulesViewController::showEditor(const std::shared_ptr<Window> &window) {
    if (!window) return;
    editorHostWindow = window;
    if (ruleEditor->sheetParent() == window) return;
    window->beginSheet(ruleEditor);
}

// Ends the sheet through the window it is attached to, which may differ from the pane's own
// window. Code 1 means saved and 0 cancelled. An editor that is not attached as a sheet is simply
// ordered out.
void QMSRulesViewController::endRuleEditor(long code) {
    if (auto parent = ruleEditor->sheetParent()) parent->endSheet(ruleEditor, code);
    else ruleEditor->orderOut();
}

// ---- The form

void QMSRulesViewController::loadRuleIntoEditorAtRow(int row) {
    const Array &list = rules();
    if (row < 0 || size_t(row) >= list.size() || !nameField) return;
    // An entry that is not a dictionary is shown as an empty rule, so each field gets its
    // fallback. The static object keeps the reference valid for the whole function.
    static const Dictionary none;
    const Dictionary &rule = list[size_t(row)].asDictionary() ? *list[size_t(row)].asDictionary() : none;

    std::string name = rule.contains(proxykeys::kName) ? QMSString(rule, proxykeys::kName)
                       : rule.contains(proxykeys::kPattern) ? QMSString(rule, proxykeys::kPattern)
                                                            : QMSLocalizedString("Rule");
    // The built-in rule is stored under its English name and translated for display. Only that
    // exact name is translated, so a name the user gave the rule is shown unchanged; saveRule
    // makes the reverse change.
    if (QMSString(rule, proxykeys::kID) == kLocalDirectRuleID && name == "Local Direct") name = QMSLocalizedString("Local Direct");
    nameField->setStringValue(name);
    enabledButton->setOn(QMSRuleIsEnabled(rule));

    const Array *applications = rule.array(proxykeys::kApplications);
    // A list with "*" is shown as an empty field, and saveRule turns an empty field back into "*".
    applicationsField->setStringValue(applications && !containsStar(*applications) ? QMSRuleListText(*applications) : "");
    const Array *excluded = rule.array(proxykeys::kExcludedApplications);
    excludedApplicationsField->setStringValue(excluded ? QMSRuleListText(*excluded) : "");
    const std::string &protocol = QMSString(rule, proxykeys::kTransportProtocol);
    QMSSelectPopupValue(*protocolPopup, protocol.empty() ? "ANY" : protocol);

    std::string hosts;
    if (const Array *targetHosts = rule.array(proxykeys::kTargetHosts)) hosts = containsStar(*targetHosts) ? "" : QMSRuleListText(*targetHosts);
    else if (QMSString(rule, proxykeys::kKind) != "any") hosts = QMSString(rule, proxykeys::kPattern);
    patternField->setStringValue(hosts);

    std::string ports = "*";
    if (const Array *targetPorts = rule.array(proxykeys::kTargetPorts)) ports = QMSRuleListText(*targetPorts);
    else if (const Value *port = rule.find(proxykeys::kPort)) ports = QMSRuleLegacyPortText(*port);
    portField->setStringValue(ports);

    notesField->setStringValue(QMSString(rule, proxykeys::kNotes));
    QMSSelectPopupValue(*actionPopup, QMSString(rule, proxykeys::kAction));

    selectedProxyIDs.clear();
    // The order is the order of use: the primary proxy first, then the fallbacks. An id listed
    // twice keeps its first place, so primary A with fallbacks B, A, C gives A, B, C. saveRule
    // splits the list again at its first item.
    if (const std::string &primary = QMSString(rule, proxykeys::kProxyID); !primary.empty()) selectedProxyIDs.push_back(primary);
    if (const Array *fallbacks = rule.array(proxykeys::kFallbackProxyIDs))
        for (const auto &entry : *fallbacks)
            if (const std::string &id = QMSString(entry);
                !id.empty() && std::find(selectedProxyIDs.begin(), selectedProxyIDs.end(), id) == selectedProxyIDs.end())
                selectedProxyIDs.push_back(id);

    failoverButton->setOn(QMSBool(rule, proxykeys::kFailoverEnabled));
    const Value *timeout = rule.find(proxykeys::kFailoverTimeoutSeconds);
    failoverTimeoutField->setStringValue(timeout ? std::to_string(timeout->integerValue()) : "20");
    const std::string &route = QMSString(rule, proxykeys::kDNSRoute);
    QMSSelectPopupValue(*dnsRoutePopup, route.empty() ? kDNSRouteRuleProxy : route);
    // Stored as the number 0 (or a boolean false) when off; anything else reads as on.
    const Value *cache = rule.find(proxykeys::kDNSCacheEnabled);
    dnsCacheButton->setOn(!(cache && cache->isNumber() && cache->doubleValue() == 0));
    // Runs once the proxies and failover state are set. With fewer than two chosen proxies, the
    // actionChanged it calls switches a stored failover flag off in the form.
    refreshProxySelection();
    actionChanged();
}

// Derives the enabled states from the action and the number of chosen proxies. Failover needs a
// second proxy, so with fewer than two it is switched off and not just disabled. Changing the
// action away from PROXY only disables the controls: the choices stay and return when PROXY is
// picked again.
void QMSRulesViewController::actionChanged() {
    if (!actionPopup) return;
    const bool proxy = QMSSelectedPopupValue(*actionPopup) == std::optional<std::string>(kProxyActionProxy);
    const bool several = proxy && selectedProxyIDs.size() >= 2;
    if (selectedProxyIDs.size() < 2) failoverButton->setOn(false);
    proxyButton->setEnabled(proxy);
    dnsRoutePopup->setEnabled(proxy);
    dnsCacheButton->setEnabled(proxy);
    failoverButton->setEnabled(several);
    failoverTimeoutField->setEnabled(several && failoverButton->isOn());
}

// ---- Proxy choices

std::vector<const Dictionary *> QMSRulesViewController::orderedProxyChoices() const {
    std::vector<const Dictionary *> ordered;
    const Array *proxies = configuration.array(proxykeys::kProxies);
    if (!proxies) return ordered;
    for (const auto &id : selectedProxyIDs)
        if (const auto *proxy = QMSProxyForID(*proxies, id)) ordered.push_back(proxy);
    auto chosen = [&](const Dictionary &proxy) {
        return std::find(selectedProxyIDs.begin(), selectedProxyIDs.end(), QMSString(proxy, proxykeys::kID)) != selectedProxyIDs.end();
    };
    for (bool linked : {true, false})
        for (const auto &entry : *proxies)
            if (const auto *proxy = entry.asDictionary();
                proxy && !chosen(*proxy) && QMSString(*proxy, proxykeys::kSourceUUID).empty() != linked)
                ordered.push_back(proxy);
    return ordered;
}

void QMSRulesViewController::refreshProxySelection() {
    if (!proxySelectionTable) return;
    // Comes before the title, because it may switch failover off and the title shows the whole
    // chain only while failover is on.
    actionChanged();
    updateProxyButtonTitle();
    proxySelectionTable->reloadData();
    updateProxyChoiceMenuHeight();
}

void QMSRulesViewController::updateProxyButtonTitle() {
    // The pop-up's first item carries the button's title and image, so there is nothing to update
    // until it exists.
    if (!proxyButton || proxyButton->itemArray().empty()) return;
    const auto choices = orderedProxyChoices();
    // The chosen proxies that exist lead the list.
    const Array *proxies = configuration.array(proxykeys::kProxies);
    size_t chosen = 0;
    for (const auto &id : selectedProxyIDs)
        if (proxies && QMSProxyForID(*proxies, id)) ++chosen;
    // Without failover only the first proxy is used as the title. With A, B and C chosen, the
    // title is "A > B > C" with failover on and "A" with it off, and the note about a local server
    // then looks at A alone.
    if (!failoverButton->isOn()) chosen = std::min<size_t>(chosen, 1);
    std::string title;
    for (size_t i = 0; i < chosen; ++i)
        if (auto name = QMSRuleProxyDisplayName(*choices[i]); !name.empty()) title += (title.empty() ? "" : " > ") + name;
    auto item = proxyButton->itemArray().front();
    item->setTitle(title.empty() ? QMSLocalizedString("Proxy Server") : title);
    item->setImage(title.empty() ? nullptr : QMSProxyStatusImage(choices.front(), &usageStatesByProxyID));
    // A server on this computer is a program too: its own connections for its clients must not
    // come back to it through this rule, so they go directly. Say so where the server is chosen.
    bool local = false;
    for (size_t i = 0; i < chosen; ++i) local = local || isLocalProxyHost(QMSString(*choices[i], proxykeys::kHost));
    proxyButton->setToolTip(local ? title + "\n" + QMSLocalizedString(kLocalProxyNote) : title);
}

// Fits the list below the button, within both the window's content and the visible screen. Five
// proxies want 5 * 32 + 16 = 176 points; with 120 points free the scroll view gets 120 - 16 = 104
// and a scroller. At least one row's height is kept, even when there is no room or no proxy.
void QMSRulesViewController::updateProxyChoiceMenuHeight() {
    if (!proxySelectionTable) return;
    const double rows = double(std::max<size_t>(orderedProxyChoices().size(), 1)), rowHeight = 32;
    auto window = proxyButton->window();
    // The button may not be in a window yet, so the screen is sought from its window, then from
    // the editor sheet, then as the main screen.
    std::shared_ptr<Screen> screen = window ? window->screen() : nullptr;
    if (!screen && ruleEditor) screen = ruleEditor->screen();
    if (!screen) screen = Screen::mainScreen();
    double available = screen ? screen->visibleFrame().height() : 0;
    if (window) {
        const double buttonBottom = proxyButton->convertRectToScreen(proxyButton->bounds()).minY();
        const double contentBottom = window->convertRectToScreen(window->contentView()->frame()).minY();
        available = buttonBottom - std::max(contentBottom, screen ? screen->visibleFrame().minY() : contentBottom);
    }
    const double desired = rows * rowHeight + 16;
    const double height = std::min(desired, std::max(rowHeight, available - 16));
    // The table keeps its full height while the scroll view may be shorter; that difference is
    // what can be scrolled.
    proxySelectionTable->setFrameSize({390, desired});
    proxyChoicesScrollView->setFrameSize({390, height});
    proxyChoicesScrollView->setHasVerticalScroller(desired > height);
}

void QMSRulesViewController::toggleProxyChoice(int row) {
    const auto choices = orderedProxyChoices();
    if (row < 0 || size_t(row) >= choices.size()) return;
    // Copied out, because the choices are pointers and the id is needed while the selection
    // changes. A newly chosen proxy goes to the end as the last fallback; removing the first makes
    // the next one primary.
    const std::string id = QMSString(*choices[size_t(row)], proxykeys::kID);
    auto it = std::find(selectedProxyIDs.begin(), selectedProxyIDs.end(), id);
    if (it != selectedProxyIDs.end()) selectedProxyIDs.erase(it);
    else selectedProxyIDs.push_back(id);
    refreshProxySelection();
    proxySelectionTable->deselectAll();
}

// Swaps a chosen proxy with its neighbour and keeps it selected, so the command can be repeated.
// With A, B, C and row 1 selected, an offset of -1 gives B, A, C with row 0 selected. Returns
// false, changing nothing, without a selection, on a row past the chosen ones or at either end.
bool QMSRulesViewController::moveSelectedProxyBy(int offset) {
    const int row = proxySelectionTable->selectedRow(), target = row + offset, count = int(selectedProxyIDs.size());
    if (row < 0 || row >= count || target < 0 || target >= count) return false;
    std::swap(selectedProxyIDs[size_t(row)], selectedProxyIDs[size_t(target)]);
    refreshProxySelection();
    // The refresh reloads the table, so the selection is set afterwards and at the proxy's new
    // row.
    proxySelectionTable->selectRowIndexes({target});
    return true;
}

void QMSRulesViewController::failoverChanged() {
    // Updates the timeout field's state; the title then follows because the chain is shown only
    // with failover on. The list itself does not change.
    actionChanged();
    updateProxyButtonTitle();
}

// ---- The application chooser

void QMSRulesViewController::chooseApplications() {
    auto panel = OpenPanel::openPanel();
    panel->setCanChooseFiles(true);
    panel->setCanChooseDirectories(false);
    panel->setAllowsMultipleSelection(true);
    // Any file: a program is an executable file (or a desktop file that names one), whatever its name.
    panel->setAllowedFileTypes({});
    panel->setMessage(QMSLocalizedString("Choose the applications this rule applies to."));
    auto weak = weakSelf();
    // The panel is captured to read its files when it closes. The pane is held weakly, here and
    // through both queues, so a scan under way does not keep it alive.
    auto finish = [weak, panel](ModalResponse response) {
        auto self = weak.lock();
        if (!self || response != Response::OK) return;
        const std::vector<std::string> paths = panel->URLs();
        // Each confirmed choice takes a new number, so only the latest scan may change the form.
        // Saving is held back until its identifiers arrive, as they would otherwise be missing
        // from the rule.
        const std::uint64_t generation = ++self->applicationSelectionGeneration;
        self->chooseApplicationsButton->setEnabled(false);
        self->saveButton->setEnabled(false);
        // Reading identifiers from files can be slow and runs off the main thread. It works on
        // copied paths only; the result goes back to the main queue, where controls may be
        // touched.
        foundation::DispatchQueue::global(foundation::QoS::UserInitiated).async([weak, generation, paths] {
            auto identifiers = QMSApplicationIdentifiersAtPaths(paths);
            foundation::DispatchQueue::main().async([weak, generation, identifiers = std::move(identifiers)] {
                if (auto pane = weak.lock()) pane->applyApplicationScan(generation, identifiers);
            });
        });
    };
    if (ruleEditor->isSheet()) panel->beginSheetModal(ruleEditor, finish);
    else panel->begin(finish);
}

// Appends the identifiers found to what the field holds at this moment, including text typed
// during the scan. Duplicates keep their first place: "a, b" with b and c found gives "a, b, c". A
// result with an outdated number belongs to a form since closed or opened anew and is dropped
// whole.
void QMSRulesViewController::applyApplicationScan(std::uint64_t generation, const std::vector<std::string> &identifiers) {
    if (generation != applicationSelectionGeneration) return;
    chooseApplicationsButton->setEnabled(true);
    saveButton->setEnabled(true);
    std::vector<std::string> merged;
    for (const auto &item : QMSApplicationListItems(applicationsField->stringValue()))
        if (std::find(merged.begin(), merged.end(), item) == merged.end()) merged.push_back(item);
    for (const auto &item : identifiers)
        if (std::find(merged.begin(), merged.end(), item) == merged.end()) merged.push_back(item);
    std::string text;
    for (const auto &item : merged) text += (text.empty() ? "" : ", ") + item;
    applicationsField->setStringValue(text);
    if (merged.empty()) editorMessageLabel->setStringValue(QMSLocalizedString("No application identifier was found."));
}

// ---- Saving and cancelling

void QMSRulesViewController::saveRule() {
    const std::string name = foundation::text::trim(nameField->stringValue());
    auto applications = QMSRuleValues(applicationsField->stringValue());
    // An empty field and a lone "*" both mean every application and are stored the same way. The
    // result stays empty as an optional when the text could not be read, and the check below
    // refuses it.
    if (applications && (applications->empty() || *applications == std::vector<std::string>{"*"})) applications = {{"*"}};
    const auto excluded = QMSRuleValues(excludedApplicationsField->stringValue());
    auto hosts = QMSRuleValues(foundation::text::lowercase(patternField->stringValue()));
    if (hosts && (hosts->empty() || *hosts == std::vector<std::string>{"*"})) hosts = {{"*"}};
    const std::string portText = foundation::text::trim(portField->stringValue());
    auto ports = portText.empty() ? std::optional<std::vector<std::string>>(std::vector<std::string>{}) : QMSRuleValues(portText);
    // For ports, "any" is stored as an empty list, unlike applications and hosts, which use "*".
    if (ports && *ports == std::vector<std::string>{"*"}) ports->clear();
    const std::string action = QMSSelectedPopupValue(*actionPopup).value_or("");
    const std::optional<std::string> primary = selectedProxyIDs.empty() ? std::nullopt : std::optional(selectedProxyIDs.front());
    const long timeout = leadingInteger(failoverTimeoutField->stringValue());
    const bool proxy = action == kProxyActionProxy, failover = failoverButton->isOn();

    // Comes before the general check so that a failover mistake gets its own message. The range
    // includes both ends: 3 and 60 pass, while 2, 61 and unreadable text, read as 0, do not.
    if (proxy && failover && (selectedProxyIDs.size() < 2 || timeout < 3 || timeout > 60)) {
        editorMessageLabel->setStringValue(QMSLocalizedString("Select a backup proxy and a timeout from 3 to 60 seconds."));
        return;
    }
    if (name.empty() || !applications || applications->empty() || !excluded || !hosts || hosts->empty() || !ports ||
        (proxy && !primary)) {
        editorMessageLabel->setStringValue(QMSLocalizedString("Enter a valid rule and select a server for PROXY."));
        return;
    }

    // A copy, so configuration stays untouched until the new list is complete.
    Array list = rules();
    // An edited rule is saved over the rule with its id wherever that is now, or appended under
    // that id when it is gone (the working copy was reloaded while the editor was open).
    std::optional<size_t> place;
    std::string id = editingRuleIndex >= 0 ? editingRuleID : foundation::makeUUID();
    if (editingRuleIndex >= 0) {
        for (size_t i = 0; i < list.size(); ++i)
            if (const auto *rule = list[i].asDictionary(); rule && !id.empty() && QMSString(*rule, proxykeys::kID) == id) place = i;
        // A rule stored without an id gets one, so it can be told apart from now on.
        if (id.empty()) id = foundation::makeUUID();
    }

    // Built from nothing rather than from the old rule, so the older pattern, kind and port keys
    // give way to the lists. With an action other than PROXY, no proxy, failover or DNS keys are
    // stored.
    Dictionary record;
    record.set(proxykeys::kID, id);
    record.set(proxykeys::kName, id == kLocalDirectRuleID && name == QMSLocalizedString("Local Direct") ? std::string("Local Direct") : name);
    record.set(proxykeys::kEnabled, enabledButton->isOn() ? 1 : 0);
    record.set(proxykeys::kApplications, toArray(*applications));
    record.set(proxykeys::kTargetHosts, toArray(*hosts));
    record.set(proxykeys::kExcludedApplications, toArray(*excluded));
    record.set(proxykeys::kTransportProtocol, QMSSelectedPopupValue(*protocolPopup).value_or("ANY"));
    record.set(proxykeys::kTargetPorts, toArray(*ports));
    record.set(proxykeys::kAction, action);
    record.set(proxykeys::kNotes, foundation::text::trim(notesField->stringValue()));
    if (proxy) {
        record.set(proxykeys::kProxyID, *primary);
        record.set(proxykeys::kFallbackProxyIDs, toArray({selectedProxyIDs.begin() + 1, selectedProxyIDs.end()}));
        record.set(proxykeys::kFailoverEnabled, failover ? 1 : 0);
        // Reached with a value outside the range only while failover is off, as the check above
        // stops it otherwise. A field reading 90 is then stored as 20, so the stored timeout is
        // valid if failover is switched on later.
        record.set(proxykeys::kFailoverTimeoutSeconds, timeout >= 3 && timeout <= 60 ? timeout : 20L);
        record.set(proxykeys::kDNSRoute, QMSSelectedPopupValue(*dnsRoutePopup).value_or(kDNSRouteRuleProxy));
        record.set(proxykeys::kDNSCacheEnabled, dnsCacheButton->isOn() ? 1 : 0);
    }

    size_t index;
    if (place) {
        index = *place;
        list[index] = record;
    } else if (editingRuleIndex < 0 && insertNewRuleBeforeExisting) {
        const auto *first = list.empty() ? nullptr : list.front().asDictionary();
        // A rule made from a log entry goes ahead of the others but never ahead of the Local
        // Direct rule: index 1 when that rule leads the list, else 0.
        index = first && QMSString(*first, proxykeys::kID) == kLocalDirectRuleID ? 1 : 0;
        list.insert(list.begin() + long(index), record);
    } else {
        index = list.size();
        list.push_back(record);
    }
    configuration.set(proxykeys::kRules, std::move(list));
    // persist leaves the reason for a failure in the pane's message line. It is copied into the
    // sheet, which stays open with the form so the user can try again.
    if (!persist()) {
        editorMessageLabel->setStringValue(messageLabel->stringValue());
        return;
    }
    table->reloadData();
    table->selectRowIndexes({int(index)});
    ++applicationSelectionGeneration;
    endRuleEditor(1);
}

void QMSRulesViewController::cancelEditor(Object *sender) {
    if (sender && sender == defaultCancelButton.get()) {
        if (auto parent = defaultEditor->sheetParent()) parent->endSheet(defaultEditor, 0);
        else defaultEditor->orderOut();
        return;
    }
    // Retires a scan still running, so its result cannot reach the form after the sheet has
    // closed.
    ++applicationSelectionGeneration;
    endRuleEditor(0);
}

// ---- The default rule

void QMSRulesViewController::rebuildDefaultProxyPopup() {
    defaultProxyPopup->removeAllItems();
    const Array *proxies = configuration.array(proxykeys::kProxies);
    if (proxies)
        for (bool linked : {true, false})
            for (const auto &entry : *proxies) {
                const auto *proxy = entry.asDictionary();
                if (!proxy || QMSString(*proxy, proxykeys::kSourceUUID).empty() == linked) continue;
                auto item = defaultProxyPopup->addItemWithTitle((linked ? "[SSH] " : "") + QMSRuleProxyDisplayName(*proxy));
                item->setRepresentedObject(QMSString(*proxy, proxykeys::kID));
                item->setImage(QMSProxyStatusImage(proxy, &usageStatesByProxyID));
            }
    QMSSelectPopupValue(*defaultActionPopup, QMSString(configuration, proxykeys::kDefaultAction));
    QMSSelectPopupValue(*defaultProxyPopup, QMSString(configuration, proxykeys::kDefaultProxyID));
}

// Both pop-ups are set from configuration at each opening, so choices from an earlier, cancelled
// opening do not linger. defaultActionChanged follows because it reads the selected action.
void QMSRulesViewController::openDefaultEditor() {
    QMSSelectPopupValue(*defaultActionPopup, QMSString(configuration, proxykeys::kDefaultAction));
    QMSSelectPopupValue(*defaultProxyPopup, QMSString(configuration, proxykeys::kDefaultProxyID));
    defaultActionChanged();
    defaultMessageLabel->setStringValue("");
    if (auto window = view()->window(); window && defaultEditor->sheetParent() != window) window->beginSheet(defaultEditor);
}

void QMSRulesViewController::defaultActionChanged() {
    if (!defaultActionPopup) return;
    defaultProxyPopup->setEnabled(QMSSelectedPopupValue(*defaultActionPopup) == std::optional<std::string>(kProxyActionProxy));
}

void QMSRulesViewController::saveDefaultRule() {
    const std::string action = QMSSelectedPopupValue(*defaultActionPopup).value_or("");
    const std::optional<std::string> proxy = QMSSelectedPopupValue(*defaultProxyPopup);
    // The proxy pop-up has no selected id when no proxies are listed, so PROXY cannot be saved
    // then; DIRECT and DENY can.
    if (action == kProxyActionProxy && !proxy) {
        defaultMessageLabel->setStringValue(QMSLocalizedString("Add a proxy server first."));
        return;
    }
    configuration.set(proxykeys::kDefaultAction, action);
    // Kept for DIRECT and DENY too, for a later switch back to PROXY.
    if (proxy) configuration.set(proxykeys::kDefaultProxyID, *proxy);
    if (!persist()) {
        defaultMessageLabel->setStringValue(messageLabel->stringValue());
        return;
    }
    table->reloadData();
    if (auto parent = defaultEditor->sheetParent()) parent->endSheet(defaultEditor, 1);
    else defaultEditor->orderOut();
}

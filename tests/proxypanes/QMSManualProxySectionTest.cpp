// The Proxy Servers section: the list built from the document, the collapsed categories, the
// restored selection, usage states, the Start/Stop button, the context menu, traffic pause and
// the SOCKS rule.

#include <gtest/gtest.h>

#include "ManualProxySectionFixture.h"
#include "model/QMSLog.h"
#include "platform/foundation/Clock.h"

using namespace panetest;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

// Drives the section through the fixture's host and service and checks what reaches the table, the
// labels, the defaults and the saved document. A typical test stores a document, calls
// reloadManualProxySection to build the rows, then changes the host, service or defaults and calls
// the method that a click or a notification would reach. The outcome is read back from the host:
// visibleRows gives the list, calls the forwarded actions in order, selected and remembered the
// selection. In the row texts a plus marks an expanded category, and two spaces indent a proxy
// inside one. The host keeps its state between the steps of a test, so a step that checks the
// whole call log may have to clear it first.
std::vector<std::string> rows(std::initializer_list<const char *> ids) { return {ids.begin(), ids.end()}; }

}  // namespace

// --- Building the list

TEST_F(ManualProxySectionTest, CategoriesComeFirstAndUnknownAssignmentsListAtTheTopLevel) {
    // Each entry takes a different path: p1 and p3 go to real categories, p4 names one that the
    // organization lacks, and s1 is a linked server with a valid category. p2 has no entry at all.
    Dictionary assignments{{"p1", "B"}, {"p3", "A"}, {"p4", "gone"}, {"s1", "A"}};
    // An assignment to a deleted category is refused by the validator: another program left it.
    storeUnchecked({manual("p1"), manual("p2"), linked("s1", "U1"), manual("p3"), manual("p4")},
                   organization({category("A"), category("B"), category("E")}, assignments));
    section->reloadManualProxySection();
    // Categories keep their stored order, and E appears although nothing is assigned to it. p2,
    // without an assignment, and p4, with a dangling one, both fall through to the top level, in
    // document order after the last category.
    EXPECT_EQ(host->visibleRows(), rows({"A+", "  p3", "B+", "  p1", "E+", "p2", "p4"}));
    // The SSH-linked server is never listed, not even through its assignment.
    ASSERT_EQ(host->proxies.size(), 4u);
    // An empty category must still have its own entry in children, because at() throws for a
    // missing key.
    EXPECT_EQ(host->children.at("E").size(), 0u);
    EXPECT_TRUE(host->table->isExpandable(host->table->itemAtRow(host->rowOf("E"))));
    // The label counts listed proxies, not rows or stored servers: seven rows and five servers
    // here give 4.
    EXPECT_EQ(host->countLabel->stringValue(), "4");
    EXPECT_EQ(host->headerButton->title(), "Proxy Servers");
    EXPECT_EQ(host->headerButton->menu()->items()[1]->title(), "New Category");
    // Only the fact that a rebuild applies the title colours is fixed; how often it does so is
    // left open.
    EXPECT_GT(host->titleColorsApplied, 0);
}

TEST_F(ManualProxySectionTest, AnOrganizationOfTheWrongShapeReadsAsEmpty) {
    // The damage moves one level deeper with each case: first the whole value, then its two parts,
    // then the elements inside them. The last case also assigns p1 to a number instead of a
    // category id.
    const std::vector<std::pair<const char *, Value>> cases = {
        {"not a dictionary", Value("junk")},
        {"parts of the wrong type", Dictionary{{"categories", Dictionary{}}, {"assignments", Array{}}}},
        {"categories that are not dictionaries", Dictionary{{"categories", Array{Value("A"), Value(3)}}, {"assignments", Dictionary{{"p1", 5}}}}},
    };
    for (const auto &[what, value] : cases) {
        storeUnchecked({manual("p1"), manual("p2")}, value);
        section->reloadManualProxySection();
        // Damage to the organization may cost the grouping but never the servers, so both proxies
        // stay listed at the top level.
        EXPECT_EQ(host->visibleRows(), rows({"p1", "p2"})) << what;
        EXPECT_TRUE(host->categories.empty()) << what;
    }
}

// --- Collapsed categories

TEST_F(ManualProxySectionTest, CollapsedCategoriesAreReadFromTheDefaultsOnce) {
    auto &defaults = foundation::UserDefaults::standard();
    // The 7 is not a text and must be dropped by itself, without discarding the valid B beside it.
    defaults.set(QMSManualProxySection::kCollapsedCategoriesKey, Array{Value("B"), Value(7)});
    store({manual("p1"), manual("p2")}, organization({category("A"), category("B")}, {{"p1", "A"}, {"p2", "B"}}));
    section->reloadManualProxySection();
    // B has no plus and its proxy p2 is hidden, while A, which the defaults do not name, starts
    // expanded.
    EXPECT_EQ(host->visibleRows(), rows({"A+", "  p1", "B"}));
    EXPECT_EQ(host->collapsed, (std::set<std::string>{"B"}));

    // Later changes of the defaults are not read again: the set lives in memory.
    defaults.set(QMSManualProxySection::kCollapsedCategoriesKey, Array{Value("A")});
    section->reloadManualProxySection();
    // Reading the defaults again would have swapped the two, with A closed and B open.
    EXPECT_EQ(host->visibleRows(), rows({"A+", "  p1", "B"}));
}

TEST_F(ManualProxySectionTest, CollapsedDefaultsOfTheWrongTypeReadAsEmpty) {
    // The value names an existing category but is a bare text instead of an array, so B must not
    // start collapsed.
    foundation::UserDefaults::standard().set(QMSManualProxySection::kCollapsedCategoriesKey, Value("B"));
    store({manual("p1")}, organization({category("B")}, {{"p1", "B"}}));
    section->reloadManualProxySection();
    EXPECT_EQ(host->visibleRows(), rows({"B+", "  p1"}));
}

TEST_F(ManualProxySectionTest, SelectingAProxyInACollapsedCategoryExpandsAndStoresIt) {
    foundation::UserDefaults::standard().set(QMSManualProxySection::kCollapsedCategoriesKey, Array{Value("A"), Value("B")});
    // p2 is left unassigned, so it stays visible at the top level while both categories are
    // closed.
    store({manual("p1"), manual("p2")}, organization({category("A"), category("B")}, {{"p1", "A"}}));
    section->reloadManualProxySection();
    // With a connection selected, picking a proxy has to clear that selection, which the call list
    // below checks.
    host->connectionSelected = true;

    ASSERT_TRUE(section->selectManualProxyWithID("p1"));
    // The list was A, B, p2 before the call. Only the category that holds p1 opens; B stays
    // closed.
    EXPECT_EQ(host->visibleRows(), rows({"A+", "  p1", "B", "p2"}));
    EXPECT_EQ(host->table->selectedRow(), host->rowOf("p1"));
    // The row index is valid only after the expansion has inserted the row, so scrolling has to
    // come after it.
    EXPECT_EQ(host->table->lastScrolledRow(), host->rowOf("p1"));
    // Opening A is written back to the defaults at once, leaving only B in the stored array.
    EXPECT_EQ(foundation::UserDefaults::standard().object(QMSManualProxySection::kCollapsedCategoriesKey), Value(Array{Value("B")}));
    // The order is part of the check: the section is opened first, then the connection selection
    // is dropped, and the details come last.
    EXPECT_EQ(host->calls, (std::vector<std::string>{"expandProxyServersSection", "clearConnectionSelection", "showManualProxyDetails p1"}));
    EXPECT_EQ(host->remembered.back(), (std::pair<std::string, std::string>{"manualProxy", "p1"}));
    EXPECT_EQ(host->selected, "p1");

    // Already shown with no connection selected: the details are not shown again.
    host->calls.clear();
    ASSERT_TRUE(section->selectManualProxyWithID("p1"));
    // The section is still asked to expand, even though the selection itself does not change.
    EXPECT_EQ(host->calls, (std::vector<std::string>{"expandProxyServersSection"}));
    // An id that is not in the list is reported by the return value, so a caller can tell that
    // nothing was selected.
    EXPECT_FALSE(section->selectManualProxyWithID("missing"));
}

// --- Restoring the selection

TEST_F(ManualProxySectionTest, ARebuildRestoresTheSelectedProxy) {
    foundation::UserDefaults::standard().set(QMSManualProxySection::kCollapsedCategoriesKey, Array{Value("A")});
    store({manual("p1"), manual("p2")}, organization({category("A")}, {{"p1", "A"}}));

    // The rebuild takes the selection from the host, so it is set there before the reload and no
    // row is clicked.
    host->selected = "p2";
    section->reloadManualProxySection();
    EXPECT_EQ(host->table->selectedRow(), host->rowOf("p2"));
    EXPECT_EQ(host->calls.back(), "showManualProxyDetails p2");

    // Inside a collapsed category: details without a selected row.
    host->selected = "p1";
    // Unlike selectManualProxyWithID, a rebuild does not open the category to reach the proxy; the
    // user's collapsed state wins.
    section->reloadManualProxySection();
    EXPECT_EQ(host->table->selectedRow(), -1);
    EXPECT_EQ(host->calls.back(), "showManualProxyDetails p1");
    // Having no row to highlight is not the same as being deleted: the id has to survive, or the
    // details would lose their proxy.
    EXPECT_EQ(host->selected, "p1");
}

TEST_F(ManualProxySectionTest, ADeletedProxyEmptiesTheDetailsAndForgetsOnlyItsOwnRememberedItem) {
    auto &defaults = foundation::UserDefaults::standard();
    // The flag tells whether the remembered entry must be gone afterwards. That needs both the
    // kind and the id to match the deleted p9; another proxy, a connection with the same id and an
    // unreadable value must all be left alone.
    const std::vector<std::pair<Value, bool>> cases = {
        {Dictionary{{"kind", "manualProxy"}, {"id", "p9"}}, true},
        {Dictionary{{"kind", "manualProxy"}, {"id", "p1"}}, false},
        {Dictionary{{"kind", "connection"}, {"id", "p9"}}, false},
        {Value("not a dictionary"), false},
    };
    store({manual("p1")});
    for (const auto &[rememberedItem, removed] : cases) {
        defaults.set(QMSManualProxySection::kLastSelectedNavigationItemKey, rememberedItem);
        // Each reload clears the selection, so the missing p9 has to be selected again for every
        // case.
        host->selected = "p9";
        host->calls.clear();
        section->reloadManualProxySection();
        // The description of the remembered value goes into the failure message to tell the cases
        // apart.
        EXPECT_EQ(defaults.object(QMSManualProxySection::kLastSelectedNavigationItemKey).has_value(), !removed) << rememberedItem.description();
        EXPECT_FALSE(host->selected);
        EXPECT_EQ(host->calls.back(), "showEmptyConnectionDetails");
    }
}

// --- Usage states

TEST_F(ManualProxySectionTest, FlowChangesRedrawEveryRowOnlyWhenTheStatesChange) {
    store({manual("p1"), proxyWith("p2", "trafficPaused", true)});
    section->reloadManualProxySection();
    host->selected = "p1";
    // wallTime is multiplied by 1000 because seenAtMs holds milliseconds.
    double now = foundation::Clock::current().wallTime() * 1000;
    auto flow = [now](const std::string &id) { return Value(Dictionary{{"proxyID", id}, {"status", "connected"}, {"seenAtMs", now}}); };
    auto reloadsOfEveryRow = [&] {
        size_t n = 0;
        // Adds one for each update that reloads exactly rows 0 and 1. A reload of a single row is
        // not counted, so a partial redraw would fail the checks below.
        for (const auto &update : host->table->updateHistory())
            n += update.kind == appkit::TableUpdate::Kind::ReloadRows && update.indexes == appkit::IndexSet{0, 1};
        return n;
    };

    // No flows gives the same empty states as before the call, so nothing may be redrawn. The
    // marker text set next would be lost if the label were rewritten anyway.
    service->monitoredFlows_ = Array{};
    host->statusLabel->setStringValue("untouched");
    section->manualProxyFlowDidChange({});
    EXPECT_EQ(reloadsOfEveryRow(), 0u);
    EXPECT_EQ(host->statusLabel->stringValue(), "untouched");

    // Only the other proxy changes: every row is redrawn and the label rewritten.
    service->monitoredFlows_ = Array{flow("p2")};
    section->manualProxyFlowDidChange({});
    EXPECT_EQ(reloadsOfEveryRow(), 1u);
    // The label speaks for the selected p1, which has no flow, although the change that caused the
    // rewrite was in p2.
    EXPECT_EQ(host->statusLabel->stringValue(), "Not in use");
    // Proxies without a flow have no entry in the map, so p1 is absent instead of being stored
    // with an idle value.
    EXPECT_EQ(section->manualProxyUsageStates(), (std::map<std::string, int>{{"p2", ProxyUsageStateInUse}}));

    // The flow of p1 is added and that of p2 kept, so the only difference from the last call is in
    // the selected proxy.
    service->monitoredFlows_ = Array{flow("p2"), flow("p1")};
    section->manualProxyFlowDidChange({});
    EXPECT_EQ(host->statusLabel->stringValue(), "In use");

    // A paused proxy reads "Traffic paused" whatever its flows say.
    host->selected = "p2";
    // Dropping the flow of p1 changes the states, which is what triggers the rewrite. p2 itself
    // still has a connected flow, so the label would read as in use if the pause did not come
    // first.
    service->monitoredFlows_ = Array{flow("p2")};
    section->manualProxyFlowDidChange({});
    EXPECT_EQ(host->statusLabel->stringValue(), "Traffic paused");
}

TEST_F(ManualProxySectionTest, FlowChangesOffTheMainThreadComeBackToIt) {
    store({manual("p1")});
    section->reloadManualProxySection();
    service->monitoredFlows_ = Array{Dictionary{{"proxyID", "p1"}, {"status", "connected"}, {"seenAtMs", foundation::Clock::current().wallTime() * 1000}}};
    // The join guarantees that the call has returned before the next check. An empty map at that
    // point shows that the work was queued and not done on the calling thread.
    std::thread([this] { section->manualProxyFlowDidChange({}); }).join();
    EXPECT_TRUE(section->manualProxyUsageStates().empty());
    // Runs what was queued for the main thread; only then may the states change.
    drain();
    EXPECT_EQ(section->manualProxyUsageStates().size(), 1u);
}

// --- Start/Stop

TEST_F(ManualProxySectionTest, TheStartStopButtonFollowsTheService) {
    struct Case {
        const char *what;
        bool running, reinitializing, checking;
        // In the case names below, 3 goes with ready and 2 with not enabled.
        long state;
        bool mismatch;
        bool enabled;
    };
    // The rule behind the rows is that reinitializing disables the button in any state, and a
    // running proxy can otherwise always be stopped. Starting needs more: state 3, no check in
    // progress and no version mismatch. So a mismatch disables the button when stopped but not
    // when running.
    const std::vector<Case> cases = {
        {"stopped, ready", false, false, false, 3, false, true},
        {"stopped, not enabled", false, false, false, 2, false, false},
        {"stopped, checking", false, false, true, 3, false, false},
        {"stopped, mismatch", false, false, false, 3, true, false},
        {"running, not enabled", true, false, false, 2, false, true},
        {"running, checking", true, false, true, 3, false, true},
        {"running, mismatch", true, false, false, 3, true, true},
        {"reinitializing", false, true, false, 3, false, false},
        {"running, reinitializing", true, true, false, 3, false, false},
    };
    for (const auto &c : cases) {
        // All five inputs are set for each case, so nothing carries over from the one before.
        service->running_ = c.running;
        service->reinitializing_ = c.reinitializing;
        service->checkingExtensionState_ = c.checking;
        service->extensionState_ = c.state;
        service->extensionVersionMismatch_ = c.mismatch;
        section->manualProxyServiceDidChange({});
        auto &button = *host->toggleButton;
        EXPECT_EQ(button.isEnabled(), c.enabled) << c.what;
        // The text depends on running alone, even when the button is disabled: running while
        // reinitializing reads Stop on a button that cannot be pressed.
        EXPECT_EQ(button.toolTip(), c.running ? "Stop Transparent Proxy" : "Start Transparent Proxy") << c.what;
        EXPECT_EQ(button.accessibilityLabel(), button.toolTip()) << c.what;
        // Being disabled takes priority over the running state. Otherwise the tint is red for
        // stopping and green for starting.
        appkit::Color tint = !c.enabled ? appkit::Color::tertiaryLabelColor()
                             : c.running ? appkit::Color::sRGB(0.71, 0.14, 0.10)
                                         : appkit::Color::sRGB(0.13, 0.51, 0.29);
        EXPECT_EQ(button.contentTintColor(), tint) << c.what;
    }
}

TEST_F(ManualProxySectionTest, ASecondClickIsIgnoredWhileOneIsPending) {
    // State 3 makes a stopped service startable, so the button begins enabled and the first click
    // counts.
    service->extensionState_ = 3;
    section->updateManualProxyToggleButton();
    ASSERT_TRUE(host->toggleButton->isEnabled());
    section->toggleTransparentProxy(host->toggleButton.get());
    EXPECT_TRUE(host->pending);
    EXPECT_FALSE(host->toggleButton->isEnabled());
    // The method is called directly, past the disabled button, so it has to refuse by the pending
    // flag itself.
    section->toggleTransparentProxy(host->toggleButton.get());
    EXPECT_EQ(host->count("toggleTransparentProxyWithCompletion"), 1u);

    // The service changes before the completion runs, so the completion must read the new state
    // and not restore the look the button had before the click.
    service->running_ = true;
    // The host held this completion back, which is what kept the first request pending until now.
    host->toggleCompletion();
    EXPECT_FALSE(host->pending);
    EXPECT_TRUE(host->toggleButton->isEnabled());
    EXPECT_EQ(host->toggleButton->toolTip(), "Stop Transparent Proxy");
}

// --- Opening rows and the context menu

TEST_F(ManualProxySectionTest, ClickingAProxyRowSelectsItAndACategoryRowDoesNothing) {
    store({manual("p1"), manual("p2")}, organization({category("A")}, {{"p1", "A"}}));
    section->reloadManualProxySection();
    host->table->clickRow(host->rowOf("A"));
    section->openManualProxy(host->table.get());
    // A rebuild can log calls of its own, so the log need not be empty; what matters is that its
    // last entry is not the details of p1.
    EXPECT_TRUE(host->calls.empty() || host->calls.back() != "showManualProxyDetails p1");
    EXPECT_FALSE(host->selected);

    // p1 sits in A, which is expanded, so it has a row to click.
    host->table->clickRow(host->rowOf("p1"));
    section->openManualProxy(host->table.get());
    EXPECT_EQ(host->selected, "p1");
    EXPECT_EQ(host->table->selectedRow(), host->rowOf("p1"));
    EXPECT_EQ(host->calls.back(), "showManualProxyDetails p1");
    EXPECT_EQ(host->remembered.back(), (std::pair<std::string, std::string>{"manualProxy", "p1"}));

    // Not while an editor is open.
    host->editorActive = true;
    host->table->clickRow(host->rowOf("p2"));
    section->openManualProxy(nullptr);
    EXPECT_EQ(host->selected, "p1");
}

TEST_F(ManualProxySectionTest, AfterAClickTheArrowKeysOpenTheRowsTheyReach) {
    store({manual("p1"), manual("p2"), manual("p3")}, organization({}));
    section->reloadManualProxySection();
    // The table stores this action. A weak reference keeps the action from prolonging the life of
    // the section, and a call after its end does nothing.
    auto weak = std::weak_ptr<QMSManualProxySection>(section);
    host->table->setAction(appkit::Action("openManualProxy:", [weak](appkit::Object *sender) {
        if (auto s = weak.lock()) s->openManualProxy(sender);
    }));
    const appkit::Rect r = host->table->rectOfRow(host->rowOf("p1"));
    // Sends a click at the middle of the row, converted to window coordinates, instead of calling
    // the handler, so the table's own event handling is part of the test.
    appkit_test::clickAt(host->window, host->table->convertPointTo({r.midX(), r.midY()}, nullptr));
    ASSERT_EQ(host->selected, "p1");
    auto key = [&](const std::string &k, unsigned code) { appkit_test::pressKey(k, 0, host->window, code); };
    key(appkit::Key::DownArrow, appkit::KeyCode::DownArrow);
    // Each key press moves one row and opens it right away, with no further click. From p1, down,
    // down and up give p2, p3 and p2.
    EXPECT_EQ(host->selected, "p2");
    key(appkit::Key::DownArrow, appkit::KeyCode::DownArrow);
    EXPECT_EQ(host->selected, "p3");
    key(appkit::Key::UpArrow, appkit::KeyCode::UpArrow);
    EXPECT_EQ(host->selected, "p2");
    EXPECT_EQ(host->table->selectedRow(), host->rowOf("p2"));
    EXPECT_EQ(host->calls.back(), "showManualProxyDetails p2");
}

TEST_F(ManualProxySectionTest, TheContextMenuOfferCategoryAndProxyItems) {
    // p2 is paused and p1 is not, so the two menus must differ in their pause item.
    store({manual("p1"), proxyWith("p2", "trafficPaused", true)}, organization({category("A")}, {{"p1", "A"}}));
    section->reloadManualProxySection();

    auto categoryMenu = section->contextMenuForManualProxyAtRow(host->rowOf("A"));
    ASSERT_TRUE(categoryMenu);
    ASSERT_EQ(categoryMenu->items().size(), 3u);
    std::vector<std::string> actions;
    // Every item carries the id of the clicked category, even the one that adds a new category,
    // and all go to the host's target.
    for (const auto &item : categoryMenu->items()) {
        actions.push_back(item->action().name);
        EXPECT_EQ(std::any_cast<std::string>(item->representedObject()), "A");
        EXPECT_EQ(item->target(), host->target);
    }
    EXPECT_EQ(actions, (std::vector<std::string>{"addManualProxyCategory:", "renameManualProxyCategory:", "deleteManualProxyCategory:"}));

    auto proxyMenu = section->contextMenuForManualProxyAtRow(host->rowOf("p2"));
    ASSERT_TRUE(proxyMenu);
    // The row is selected first.
    EXPECT_EQ(host->selected, "p2");
    EXPECT_EQ(host->table->selectedRow(), host->rowOf("p2"));
    std::vector<std::string> titles;
    // Separators are written as a dash, so one comparison checks the grouping as well as the
    // order.
    for (const auto &item : proxyMenu->items()) titles.push_back(item->isSeparatorItem() ? "-" : item->title());
    EXPECT_EQ(titles, (std::vector<std::string>{"Add Rule", "-", "Test Connection", "Resume Proxy Traffic", "-", "Edit...", "Duplicate", "-",
                                                "Generate Share QR Code", "Copy One-Hour Share", "-", "New Category", "-", "Delete"}));
    EXPECT_EQ(proxyMenu->findItem("Copy One-Hour Share")->action().name, "contextQuickGenerateShare:");
    // The item carries the proxy id, so the action does not have to look up the selection again.
    EXPECT_EQ(std::any_cast<std::string>(proxyMenu->findItem("Copy One-Hour Share")->representedObject()), "p2");
    EXPECT_EQ(proxyMenu->findItem("Duplicate")->keyEquivalent(), "d");
    EXPECT_EQ(std::any_cast<std::string>(proxyMenu->findItem("Delete")->representedObject()), "p2");
    // Here the item carries nothing, unlike its counterpart in the category menu, which carries
    // the clicked category.
    EXPECT_FALSE(proxyMenu->findItem("New Category")->representedObject().has_value());
    EXPECT_TRUE(section->contextMenuForManualProxyAtRow(host->rowOf("p1"))->findItem("Temporarily Block Proxy Traffic"));

    // Row -1 and the first index past the end are the two nearest invalid rows; both yield no menu
    // instead of an out-of-range access.
    EXPECT_FALSE(section->contextMenuForManualProxyAtRow(-1));
    EXPECT_FALSE(section->contextMenuForManualProxyAtRow(host->table->numberOfRows()));
    host->editorActive = true;
    EXPECT_FALSE(section->contextMenuForManualProxyAtRow(host->rowOf("A")));
}

TEST_F(ManualProxySectionTest, MenuActionsForwardTheCarriedProxyID) {
    // A selection different from the carried p1 shows which of the two each action used.
    host->selected = "sel";
    section->addManualProxyServer(nullptr);
    section->addManualProxyRule(nullptr);
    section->showProxyRules(nullptr);
    section->addManualProxyRuleForSelectedServer(menuItem("p1").get());
    section->addManualProxyRuleForSelectedServer(menuItem("").get());
    section->testSelectedManualProxy(menuItem("p1").get());
    section->editSelectedManualProxy(menuItem("p1").get());
    section->editSelectedManualProxy(host->toggleButton.get());  // a details button: the selected proxy
    section->removeManualProxyFromMenu(menuItem("p1").get());
    EXPECT_EQ(host->calls, (std::vector<std::string>{"beginAddingProxyServer", "beginAddingProxyRule", "showProxyRulesView",
                                                     "beginAddingProxyRuleWithProxyID p1", "testProxyServerWithID p1",
                                                     "beginEditingProxyServerWithID p1", "beginEditingProxyServerWithID sel",
                                                     "confirmRemovingProxyServerWithID p1"}));
}

TEST_F(ManualProxySectionTest, DuplicatingSelectsTheNewProxy) {
    store({manual("p1"), manual("p2")});
    section->reloadManualProxySection();
    // The host has no result to give yet, so the failed copy must leave the selection empty.
    section->duplicateSelectedManualProxy(menuItem("p1").get());
    EXPECT_FALSE(host->selected);
    // p2 is already in the stored list, so once the host returns it the section can find its row.
    host->duplicateResult = "p2";
    section->duplicateSelectedManualProxy(menuItem("p1").get());
    EXPECT_EQ(host->selected, "p2");
    EXPECT_EQ(host->table->selectedRow(), host->rowOf("p2"));
    EXPECT_EQ(host->remembered.back(), (std::pair<std::string, std::string>{"manualProxy", "p2"}));
}

// --- Traffic pause

TEST_F(ManualProxySectionTest, PausingAndResumingSavesInFullAndLogs) {
    store({manual("p1"), linked("s1", "U1")});
    section->reloadManualProxySection();
    bool fullSave = false;
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        QMSProxyConfigurationDidChangeNotification, nullptr, [&](const foundation::Notification &note) {
            // Each notification overwrites the flag, so it describes the latest save. A
            // presentationOnly key marks a save that is not a full one.
            fullSave = !note.userInfo.contains("presentationOnly");
        });
    auto logged = [](const std::string &event) {
        size_t n = 0;
        // Each matching entry adds one. Comparing with 1 later catches a toggle that logs twice as
        // well as one that logs nothing.
        for (const auto &entry : QMSRecentLogEntries())
            n += entry.string("level") == "INFO" && entry.string("message").find("Transparent Proxy proxy_id=") != std::string::npos &&
                 entry.string("message").find("event=" + event) != std::string::npos;
        return n;
    };

    section->toggleManualProxyTrafficPause(menuItem("p1").get());
    EXPECT_TRUE(fullSave);
    // Index 0 is p1, since the linked s1 is left out of the host's list. The flag is read there,
    // so the list must have been refreshed after the save.
    EXPECT_TRUE(QMSBool(host->proxies.at(0), "trafficPaused"));
    EXPECT_EQ(logged("traffic_paused"), 1u);

    // The row's button carries the id as its identifier.
    auto button = std::make_shared<appkit::Button>(appkit::Rect{});
    button->setIdentifier("p1");
    section->toggleManualProxyTrafficPause(button.get());
    EXPECT_FALSE(QMSBool(host->proxies.at(0), "trafficPaused"));
    EXPECT_EQ(logged("traffic_resumed"), 1u);

    // An SSH-linked id is ignored.
    auto before = QMSProxyConfiguration::load();
    section->toggleManualProxyTrafficPause(menuItem("s1").get());
    EXPECT_EQ(QMSProxyConfiguration::load(), before);
}

TEST_F(ManualProxySectionTest, AFailedPauseShowsTheStoreMessage) {
    // A category the validator refuses: the full save fails.
    storeUnchecked({manual("p1")}, organization({Dictionary{{"id", "A"}, {"name", ""}}}));
    section->reloadManualProxySection();
    section->toggleManualProxyTrafficPause(menuItem("p1").get());
    EXPECT_EQ(toastText(), "Invalid proxy configuration.");
    // The list must keep the old value when the save fails, or the row would show a pause that was
    // never stored.
    EXPECT_FALSE(QMSBool(host->proxies.at(0), "trafficPaused"));
}

// --- SOCKS rule

TEST_F(ManualProxySectionTest, ARuleForASOCKSConnectionUsesItsLinkedProxy) {
    tree->addContainer(ConnectionTypeSOCKSProxy, {"U1", "U2"});
    // A container of another type, to be refused for its type.
    tree->addContainer(9, {"U9"});
    // U9 already has a linked proxy, so its refusal below cannot be put down to a missing one.
    store({linked("ssh-socks:U9", "U9")});
    auto sendFor = [&](const std::string &uuid) {
        auto item = appkit::MenuItem::make("Add Rule");
        // The menu item carries the tree's own object for the connection, not its id.
        item->setRepresentedObject(tree->find(uuid));
        section->addProxyRuleForSOCKSConnection(item.get());
    };
    sendFor("U9");
    EXPECT_TRUE(host->calls.empty());
    // The type is checked before the service is asked to synchronize, so a refused connection
    // costs no synchronize.
    EXPECT_EQ(service->count("synchronize"), 0u);

    // The linked proxy of U1 appears only with the synchronise.
    service->onSynchronize = [&] { store({linked("ssh-socks:U9", "U9"), linked("ssh-socks:U1", "U1")}); };
    sendFor("U1");
    EXPECT_EQ(host->calls, (std::vector<std::string>{"beginAddingProxyRuleWithProxyID ssh-socks:U1"}));
    EXPECT_EQ(service->count("synchronize"), 1u);

    // The application object is shared, so the count is compared with its value just before the
    // call.
    int beeps = appkit::Application::shared().beepCount();
    // U2 has the right type, but the synchronize stores no proxy for it. The result is a single
    // beep and no further call to the host.
    sendFor("U2");
    EXPECT_EQ(appkit::Application::shared().beepCount(), beeps + 1);
    EXPECT_EQ(host->calls.size(), 1u);
}

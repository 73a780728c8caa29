// The proxy servers table: display order, moves by command and by drag, the selection kept by id,
// and the icons that follow flows and connections.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "ProxyPaneFixture.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/foundation/Clock.h"

using namespace appkit;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace panetest {
namespace {

using Ids = std::vector<std::string>;

// Each case builds a connection tree and a proxies array, reloads the pane and compares row ids.
// Together the cases pin the order: linked proxies that the tree places, then the linked ones it
// does not place, then manual ones grouped by category, with the uncategorised last.
TEST_F(ProxyPaneTest, DisplayOrder) {
    struct Case {
        const char *what;
        // Kept as a function rather than run while the table is built, because the loop empties
        // the tree before each case and only then adds that case's containers.
        std::function<void()> buildTree;
        Array proxies;
        std::optional<Value> organization;  // stored unchecked
        Ids expected;
    };
    // The 7 and the bare string are there to be skipped. Flattened, the layout reads u3, u2, u1;
    // u4 is a child of the container but is missing from the layout, so it goes last among the
    // linked rows.
    Value folders = Array{Dictionary{{"kind", "folder"}, {"children", Array{"u3", 7, "u2"}}}, Value("not an entry"),
                          Dictionary{{"kind", "connection"}, {"id", "u1"}}};
    // In the duplicate case, "dup" and "l2" both name u2. The first record in the document takes
    // the tree's place for u2, right after l1, and l2 follows as an unplaced linked proxy. If the
    // last record won, the result would be l1, l2, dup.
    const std::vector<Case> cases = {
        {"folder layout first, the children it lacks appended",
         [&] { tree->addContainer(ConnectionTypeSOCKSProxy, {"u1", "u2", "u3", "u4"}, folders); },
         {linked("l1", "u1"), linked("l2", "u2"), linked("l3", "u3"), linked("l4", "u4"), manual("m1")},
         std::nullopt, {"l3", "l2", "l1", "l4", "m1"}},
        {"a managed SOCKS container counts; other containers do not",
         [&] {
             tree->addContainer(ConnectionTypeLocalForward, {"u1"});
             tree->addContainer(ConnectionTypeManagedSOCKSProxy, {"u2", "u1"});
         },
         {linked("l1", "u1"), linked("l2", "u2")}, std::nullopt, {"l2", "l1"}},
        {"a duplicate sourceUUID follows with the unplaced linked proxies",
         [&] { tree->addContainer(ConnectionTypeSOCKSProxy, {"u1", "u2"}); },
         {linked("dup", "u2"), linked("l1", "u1"), linked("l2", "u2")}, std::nullopt, {"l1", "dup", "l2"}},
        {"a deleted connection's proxy comes after the placed ones, in document order",
         [&] { tree->addContainer(ConnectionTypeSOCKSProxy, {"u2"}); },
         {linked("gone", "u9"), manual("m1"), linked("l2", "u2")}, std::nullopt, {"l2", "gone", "m1"}},
        {"categories in their order, a stale category with the uncategorised",
         [] {}, {manual("a"), manual("b"), manual("c"), manual("d")},
         Value(Dictionary{{"categories", Array{category("k2"), category("k1")}},
                          {"assignments", Dictionary{{"a", "gone"}, {"b", "k1"}, {"c", "k2"}}}}),
         {"c", "b", "a", "d"}},
        {"a folder layout that is not an array: the children's order",
         [&] { tree->addContainer(ConnectionTypeSOCKSProxy, {"u2", "u1"}, Value("odd")); },
         {linked("l1", "u1"), linked("l2", "u2")}, std::nullopt, {"l2", "l1"}},
        {"odd shapes: entries that are not dictionaries skipped, a string port shown",
         [] {}, {Value(4), Value("x"), Dictionary{{"id", "s"}, {"port", "8080"}, {"sourceUUID", 3}}, manual("m")},
         Value(Dictionary{{"categories", "none"}, {"assignments", Array{}}}), {"s", "m"}},
    };
    showPane();
    for (const Case &c : cases) {
        // Containers left from the previous case would place this case's proxies, since the same
        // connection ids recur.
        tree->root->setChildren({});
        c.buildTree();
        if (c.organization)
            storeUnchecked(c.proxies, *c.organization);
        else
            store(c.proxies);
        pane->reloadConfiguration();
        EXPECT_EQ(rowIDs(), c.expected) << c.what;
        EXPECT_EQ(pane->table->numberOfRows(), int(c.expected.size())) << c.what;
        // Builds a view for each cell, so that odd records, such as the one with a string port and
        // a numeric sourceUUID, are shown to produce cells and not just a row.
        for (int row = 0; row < pane->table->numberOfRows(); ++row)
            for (int column = 0; column < pane->table->numberOfColumns(); ++column)
                EXPECT_TRUE(pane->table->viewAtColumn(column, row, true)) << c.what;
    }
}

TEST_F(ProxyPaneTest, CellsShowTheRecord) {
    tree->addContainer(ConnectionTypeSOCKSProxy, {"u1"});
    store({linked("l1", "u1"), Dictionary{{"id", "h"}, {"type", "HTTPS"}, {"host", "h.example"}, {"port", 443},
                                          {"authEnabled", 1}, {"username", "ann"}, {"notes", "n"}},
           manual("m")});
    showPane();
    auto text = [&](int row, const char *column) {
        auto cell = std::dynamic_pointer_cast<TableCellView>(pane->table->viewAtColumn(pane->table->columnWithIdentifier(column), row, true));
        return cell ? cell->textField()->stringValue() : std::string("<none>");
    };
    EXPECT_EQ(text(0, "type"), "SOCKS5 (SSH)");
    // The HTTPS record has no name, and the fallback text does not follow its type: the name
    // column says SOCKS5 while the type column says HTTPS.
    EXPECT_EQ(text(1, "name"), "SOCKS5") << "an empty name, also for HTTPS";
    EXPECT_EQ(text(1, "type"), "HTTPS");
    EXPECT_EQ(text(1, "port"), "443");
    EXPECT_EQ(text(1, "authentication"), "ann");
    EXPECT_EQ(text(2, "authentication"), "-");
    auto nameCell = [&](int row) {
        return std::dynamic_pointer_cast<TableCellView>(pane->table->viewAtColumn(0, row, true));
    };
    EXPECT_EQ(nameCell(0)->imageView()->toolTip(), "") << "linked: no tool tip";
    EXPECT_EQ(nameCell(1)->imageView()->toolTip(), "HTTPS · Not in use");
    EXPECT_TRUE(nameCell(0)->textField()->font().isBold());
    EXPECT_FALSE(nameCell(2)->textField()->font().isBold());
    // The bold name and the row view's flag are two separate marks of a linked row, so both are
    // checked for row 0.
    auto rowView = std::dynamic_pointer_cast<QMSProxyTableRowView>(pane->table->rowViewAtRow(0, true));
    ASSERT_TRUE(rowView);
    EXPECT_TRUE(rowView->linkedSSH());
}

// The linked row can be edited but neither removed nor moved. Moves stay within the manual rows:
// row 1 is the first of them and cannot go up past the linked row, and row 2 is the last and
// cannot go down.
TEST_F(ProxyPaneTest, SelectionActionsFollowTheRow) {
    tree->addContainer(ConnectionTypeSOCKSProxy, {"u1"});
    store({linked("l1", "u1"), manual("a"), manual("b")});
    showPane();
    struct Case {
        int row;
        bool edit, remove, up, down;
    };
    // Row -1 stands for no selection, where all the actions must be off. It runs first, and the
    // later cases each replace the selection.
    for (const Case &c : {Case{-1, false, false, false, false}, Case{0, true, false, false, false}, Case{1, true, true, false, true},
                          Case{2, true, true, true, false}}) {
        if (c.row < 0)
            pane->table->deselectAll();
        else
            pane->table->selectRowIndexes({c.row});
        EXPECT_EQ(pane->editButton->isEnabled(), c.edit) << c.row;
        EXPECT_EQ(pane->moreButton->isEnabled(), c.edit) << c.row;
        EXPECT_EQ(pane->removeMenuItem->isEnabled(), c.remove) << c.row;
        EXPECT_EQ(pane->upMenuItem->isEnabled(), c.up) << c.row;
        EXPECT_EQ(pane->downMenuItem->isEnabled(), c.down) << c.row;
    }
}

// Drags rows within the table and checks four results together: the rows shown, the order stored,
// the notification and the category of the moved proxy. Refused drops must leave all of them
// untouched.
TEST_F(ProxyPaneTest, MovesAndDrops) {
    struct Case {
        const char *what;
        int from, proposed;
        DropOperation op;
        bool accepted;
        // The two orders differ because linked proxies are shown first but keep their slot in the
        // document. Dragging b to the end shows l1, a, c, b; the manual slots 0, 2 and 3 are
        // refilled with a, c, b around l1 in slot 1, which stores a, l1, c, b.
        Ids display, stored;
        std::optional<std::string> categoryOfMoved;
    };
    // Stored b, l1, a, c with b in category k; rows: l1 | b (k) | a | c.
    const Ids unchanged{"b", "l1", "a", "c"};
    // A proposed row with Above is a gap counted before the dragged row is taken out. For row 2,
    // gaps 2 and 3 both mean its present place, so neither is a move, while gap 4 puts it after
    // row 3.
    const std::vector<Case> cases = {
        {"just above itself", 2, 2, DropOperation::Above, false, {"l1", "b", "a", "c"}, unchanged, std::nullopt},
        {"just below itself", 2, 3, DropOperation::Above, false, {"l1", "b", "a", "c"}, unchanged, std::nullopt},
        {"on itself", 2, 2, DropOperation::On, false, {"l1", "b", "a", "c"}, unchanged, std::nullopt},
        {"into the linked block", 2, 0, DropOperation::Above, false, {"l1", "b", "a", "c"}, unchanged, std::nullopt},
        {"a linked row", 0, 3, DropOperation::Above, false, {"l1", "b", "a", "c"}, unchanged, std::nullopt},
        {"onto the last row: to the end, out of its category", 1, 3, DropOperation::On, true, {"l1", "a", "c", "b"},
         {"a", "l1", "c", "b"}, std::nullopt},
        {"above the category's row: into its category", 3, 1, DropOperation::Above, true, {"l1", "c", "b", "a"},
         {"c", "l1", "b", "a"}, "k"},
        {"below the last row", 2, 4, DropOperation::Above, true, {"l1", "b", "c", "a"}, {"b", "l1", "c", "a"}, std::nullopt},
    };
    tree->addContainer(ConnectionTypeSOCKSProxy, {"u1"});
    showPane();
    for (const Case &c : cases) {
        // Stored anew for each case, because an accepted drop rewrites both the order and the
        // category assignments.
        store({manual("b"), linked("l1", "u1"), manual("a"), manual("c")},
              Dictionary{{"categories", Array{category("k")}}, {"assignments", Dictionary{{"b", "k"}}}});
        ASSERT_EQ(rowIDs(), (Ids{"l1", "b", "a", "c"}));
        // With no selection beforehand, a selected row after the drop can only come from the move
        // itself.
        pane->table->deselectAll();
        std::optional<Dictionary> userInfo;
        // Registered after the setup has been stored, so a notification posted by that store is
        // not mistaken for one caused by the drag.
        auto token = foundation::NotificationCenter::defaultCenter().addObserver(
            QMSProxyConfigurationDidChangeNotification, nullptr, [&](const foundation::Notification &n) { userInfo = n.userInfo; });
        auto result = appkit_test::dragRow(*pane->table, c.from, c.proposed, c.op);
        EXPECT_EQ(result.accepted, c.accepted) << c.what;
        EXPECT_EQ(rowIDs(), c.display) << c.what;
        EXPECT_EQ(storedIDs(), c.stored) << c.what;
        if (!c.accepted) {
            EXPECT_FALSE(userInfo) << c.what;
            continue;
        }
        ASSERT_TRUE(userInfo) << c.what;
        // A reorder changes only how proxies are presented, and the notification has to carry this
        // flag so that observers can tell it from a change to the proxies themselves.
        const Value *presentation = userInfo->find(QMSProxyConfigurationPresentationOnlyKey);
        EXPECT_TRUE(presentation && presentation->boolValue()) << c.what;
        // The moved proxy is selected, and carries the category of the row it landed on.
        const std::string moved = c.display[size_t(std::max(0, pane->table->selectedRow()))];
        EXPECT_EQ(moved, rowIDs()[size_t(pane->table->selectedRow())]);
        // Indexes the string by the row the drag began on: 1 gives b, 2 gives a, 3 gives c. Row 0
        // is the linked proxy, whose drag is refused, so the question mark is never reached.
        EXPECT_EQ(moved, std::string(1, "?bac"[c.from])) << c.what;
        // Held in a local because the assignments and category below point into this document and
        // must not outlive it.
        auto stored = *QMSProxyConfiguration::load();
        const Dictionary &assignments = *stored.find("proxyOrganizationV1")->asDictionary()->find("assignments")->asDictionary();
        const Value *category = assignments.find(moved);
        // An uncategorised proxy has no entry in the assignments at all, which is why a missing
        // value is compared with nullopt.
        EXPECT_EQ(category ? std::optional<std::string>(category->stringValue()) : std::nullopt, c.categoryOfMoved) << c.what;
    }
}

// The commands act on the selected row, so the sequence works only if the selection follows the
// proxy. Down gives b, a, c with row 1 selected; the first Up restores a, b, c; the second finds a
// at the top and changes nothing.
TEST_F(ProxyPaneTest, MoveCommandsSaveAndSelectTheMovedProxy) {
    store({manual("a"), manual("b"), manual("c")});
    showPane();
    pane->table->selectRowIndexes({0});
    pane->moveServerDown();
    EXPECT_EQ(storedIDs(), (Ids{"b", "a", "c"}));
    EXPECT_EQ(pane->table->selectedRow(), 1);
    pane->moveServerUp();
    pane->moveServerUp();
    EXPECT_EQ(storedIDs(), (Ids{"a", "b", "c"}));
    EXPECT_EQ(pane->table->selectedRow(), 0);
    EXPECT_FALSE(pane->moveServerFromRow(0, 3)) << "out of range";
}

// A move is given as row numbers, which mean something only while the table matches the stored
// document. Here the document has three proxies and the table two rows, so the move is refused and
// the table is brought up to date instead.
TEST_F(ProxyPaneTest, AMoveAgainstAStaleTableReloadsAndIsRefused) {
    store({manual("a"), manual("b")});
    showPane();
    // Another thread stores a third proxy: the pane hears of it only when the main queue runs.
    std::thread writer([] {
        auto document = *QMSProxyConfiguration::load();
        document.set("proxies", Array{manual("a"), manual("b"), manual("c")});
        EXPECT_TRUE(QMSProxyConfiguration::save(document).ok());
    });
    // Joining makes sure the save is complete before the move is tried, while the main queue has
    // not yet run, so the table is still behind.
    writer.join();
    ASSERT_EQ(rowIDs(), (Ids{"a", "b"})) << "still the old rows";
    EXPECT_FALSE(pane->moveServerFromRow(0, 1));
    EXPECT_EQ(rowIDs(), (Ids{"a", "b", "c"})) << "reloaded";
    EXPECT_EQ(storedIDs(), (Ids{"a", "b", "c"})) << "nothing moved";
}

// The dragged item carries both a row number and a proxy id. After the save, row 0 holds l1 while
// the item still says a, and this mismatch has to stop the drop; going by the row number alone
// would pick the wrong proxy.
TEST_F(ProxyPaneTest, ALinkedProxySavedDuringADragMakesTheDropRefused) {
    tree->addContainer(ConnectionTypeSOCKSProxy, {"u1"});
    store({manual("a"), manual("b"), manual("c")});
    showPane();
    // The drag of row 0 (a) begins: its item is written now.
    auto item = pane->pasteboardWriterForRow(*pane->table, 0);
    ASSERT_TRUE(item);
    auto pasteboard = Pasteboard::withUniqueName();
    pasteboard->writeObjects({*item});
    // An SSH SOCKS connection comes up: its proxy is saved and shifts every row down by one.
    store({linked("l1", "u1"), manual("a"), manual("b"), manual("c")});
    ASSERT_EQ(rowIDs(), (Ids{"l1", "a", "b", "c"}));
    DraggingInfo info;
    info.pasteboard = pasteboard;
    // The source is the pane's own table and gap 4 is the end of the list, so neither the origin
    // nor the destination of the drag accounts for the refusal.
    info.source = pane->table;
    EXPECT_EQ(pane->validateDrop(*pane->table, info, 4, DropOperation::Above), DragOperation::None);
    // Accepting is tested apart from validating, since the document can change between the two
    // calls and the accept step has to check for itself.
    EXPECT_FALSE(pane->acceptDrop(*pane->table, info, 4, DropOperation::Above));
    EXPECT_EQ(storedIDs(), (Ids{"l1", "a", "b", "c"}));
}

// Each case departs in one respect from a valid drag, which would have the pane's table as source,
// row 0 and id a. The refusal can therefore be put down to that one difference.
TEST_F(ProxyPaneTest, DragsFromElsewhereOrWithBadValuesAreRefused) {
    store({manual("a"), manual("b"), manual("c")});
    showPane();
    auto other = std::make_shared<TableView>();
    struct Case {
        const char *what;
        std::shared_ptr<Object> source;
        // An empty optional means the type is not written to the pasteboard item at all, as
        // opposed to being written with a bad value.
        std::optional<Value> row, id;
    };
    const std::vector<Case> cases = {
        {"another table", other, Value(0), Value("a")},
        {"no source", nullptr, Value(0), Value("a")},
        {"a row that is not a number", pane->table, Value("0"), Value("a")},
        {"a row out of range", pane->table, Value(9), Value("a")},
        {"a negative row", pane->table, Value(-1), Value("a")},
        {"no id", pane->table, Value(0), std::nullopt},
    };
    for (const Case &c : cases) {
        PasteboardItem item;
        if (c.row) item.setPropertyList(*c.row, QMSProxyRowPasteboardType);
        if (c.id) item.setPropertyList(*c.id, QMSProxyRowIDPasteboardType);
        auto pasteboard = Pasteboard::withUniqueName();
        pasteboard->writeObjects({item});
        DraggingInfo info;
        info.pasteboard = pasteboard;
        info.source = c.source;
        // Gap 3 is the end of a three-row table, a place where a well-formed drag of row 0 could
        // land.
        EXPECT_EQ(pane->validateDrop(*pane->table, info, 3, DropOperation::Above), DragOperation::None) << c.what;
        EXPECT_FALSE(pane->acceptDrop(*pane->table, info, 3, DropOperation::Above)) << c.what;
    }
    EXPECT_EQ(storedIDs(), (Ids{"a", "b", "c"}));
}

// The selection has to be restored by id and not by index. Row 1 is b at first; once l1 is
// inserted at the top, index 1 would be a, and b is found at row 2.
TEST_F(ProxyPaneTest, TheSelectionSurvivesAReloadThatSavesInside) {
    tree->addContainer(ConnectionTypeSOCKSProxy, {"u1"});
    store({manual("a"), manual("b")});
    showPane();
    pane->table->selectRowIndexes({1});
    // The service saves the linked proxy while the pane reloads: the pane reloads within its reload.
    service->onSynchronize = [&] {
        // Cleared first so that the hook acts once. The save below makes the pane reload again,
        // and the inner reload would otherwise come back here and save without end.
        service->onSynchronize = nullptr;
        auto document = *QMSProxyConfiguration::load();
        document.set("proxies", Array{linked("l1", "u1"), manual("a"), manual("b")});
        ASSERT_TRUE(QMSProxyConfiguration::save(document).ok());
    };
    pane->reloadConfiguration();
    EXPECT_EQ(rowIDs(), (Ids{"l1", "a", "b"}));
    EXPECT_EQ(pane->table->selectedRow(), 2) << "still b";
}

// Flows decide the icon of manual proxies only. Both b and l1 get a connected flow, yet just row 2
// reloads, because a linked row takes its icon from its connection; a has no flow and keeps its
// state.
TEST_F(ProxyPaneTest, FlowChangesReloadOnlyChangedManualNameCells) {
    tree->addContainer(ConnectionTypeSOCKSProxy, {"u1"});
    store({linked("l1", "u1"), manual("a"), manual("b")});
    showPane();
    // The flows carry the time they were seen in milliseconds, so the clock's seconds are
    // multiplied by 1000 to make them current.
    double nowMs = foundation::Clock::current().wallTime() * 1000;
    // Drops the updates recorded while the pane was being shown, so that the counts below cover
    // the flow change alone.
    pane->table->clearUpdateHistory();
    service->setFlows(Array{Dictionary{{"proxyID", "b"}, {"status", "connected"}, {"seenAtMs", nowMs}},
                            Dictionary{{"proxyID", "l1"}, {"status", "connected"}, {"seenAtMs", nowMs}}});
    // An assertion and not an expectation, because the next lines read element 0 of the history.
    ASSERT_EQ(pane->table->updateHistory().size(), 1u);
    EXPECT_EQ(pane->table->updateHistory()[0].kind, TableUpdate::Kind::ReloadRows);
    EXPECT_EQ(pane->table->updateHistory()[0].indexes, (IndexSet{2}));
    EXPECT_EQ(QMSProxyUsageStateFor(pane->usageStatesByProxyID(), "b"), 2);
    // The same states again: nothing reloads.
    pane->table->clearUpdateHistory();
    service->setFlows(service->monitoredFlows());
    EXPECT_TRUE(pane->table->updateHistory().empty());
    // Hidden: the states are kept, no cell reloads.
    pane->view()->setHidden(true);
    // Removing the flows does change the state of b, so a visible pane would have a cell to
    // reload. The emptied state map shows that the change was still taken in while hidden.
    service->setFlows({});
    EXPECT_TRUE(pane->table->updateHistory().empty());
    EXPECT_TRUE(pane->usageStatesByProxyID().empty());
}

// The counterpart for linked rows: the status of connection u2 is matched to the proxy whose
// sourceUUID is u2, which is row 1. The other linked row and the manual one must not reload.
TEST_F(ProxyPaneTest, AConnectionStatusChangeReloadsOnlyItsLinkedRow) {
    tree->addContainer(ConnectionTypeSOCKSProxy, {"u1", "u2"});
    store({linked("l1", "u1"), linked("l2", "u2"), manual("a")});
    showPane();
    pane->table->clearUpdateHistory();
    tree->find("u2")->setStatus(ConnectionStatusConnected);
    // The pane handles the status change on the main queue, so the queue has to run before the
    // history is read.
    drain();
    ASSERT_EQ(pane->table->updateHistory().size(), 1u);
    EXPECT_EQ(pane->table->updateHistory()[0].indexes, (IndexSet{1}));
    auto cell = std::dynamic_pointer_cast<TableCellView>(pane->table->viewAtColumn(0, 1, true));
    EXPECT_EQ(cell->imageView()->image()->description(), kImageNameStatusAvailable);
}

// The language itself stays the same; only the notification is posted. The test covers one text of
// each kind of control, including tool tips, a column title and an accessibility label.
TEST_F(ProxyPaneTest, ALanguageChangeReappliesTheTexts) {
    store({manual("a")});
    showPane();
    // Holds functions that read the controls, not the texts themselves, so that each is read after
    // the notification and the same list serves for all controls.
    std::vector<std::pair<std::function<std::string()>, std::string>> texts = {
        {[&] { return pane->titleLabel->stringValue(); }, "Proxy Servers"},
        {[&] { return pane->startButton->title(); }, "Start Proxy"},
        {[&] { return pane->upMenuItem->title(); }, "Move Up"},
        {[&] { return pane->formLabels[2]->stringValue(); }, "Host / IP"},
        {[&] { return pane->table->tableColumns()[4]->title(); }, "Authentication"},
        {[&] { return pane->idleDisconnectUnitLabel->stringValue(); }, "seconds without matched traffic"},
        {[&] { return pane->moreButton->toolTip(); }, "Actions"},
        {[&] { return pane->passwordVisibilityButton->toolTip(); }, "Show input"},
        {[&] { return pane->passwordVisibilityButton->accessibilityLabel(); }, "Show input"},
    };
    // The texts are already right after the pane is shown, so each is overwritten first. Without
    // this the final comparison would pass even if the notification did nothing.
    pane->titleLabel->setStringValue("x");
    pane->startButton->setTitle("x");
    pane->upMenuItem->setTitle("x");
    pane->formLabels[2]->setStringValue("x");
    pane->table->tableColumns()[4]->setTitle("x");
    pane->idleDisconnectUnitLabel->setStringValue("x");
    pane->moreButton->setToolTip("x");
    pane->passwordVisibilityButton->setToolTip("x");
    pane->passwordVisibilityButton->setAccessibilityLabel("x");
    foundation::NotificationCenter::defaultCenter().post(QMSLanguageDidChangeNotification);
    for (auto &[read, expected] : texts) EXPECT_EQ(read(), expected);
}

}  // namespace
}  // namespace panetest

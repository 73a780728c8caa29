// The list's outline views (geometry and clicks on a real outline), the thin scroller's knob,
// hairlines, and the colour functions.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "ViewTestSupport.h"
#include "connections/QMSConnectionListViews.h"
#include "connections/QMSConnectionRowViews.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/TextField.h"

using namespace appkit;
using viewtest::connection;
using viewtest::expectRect;

namespace {

// A tree of records: root items and the children of containers.
class TreeSource : public OutlineViewDataSource {
public:
    // A null item stands for the tree's top, so these are the rows asked for first.
    std::vector<Item> roots;
    // Keys match on the wrapped object: an Item built anew from the same record finds the same
    // list.
    std::map<Item, std::vector<Item>> children;
    int numberOfChildren(OutlineView &, const Item &item) override { return int(list(item).size()); }
    Item child(OutlineView &, int index, const Item &item) override { return list(item)[size_t(index)]; }
    // Being a key decides this, not the length of the list, so a container with an empty list
    // could still be opened. The lookup uses count() because operator[] would add the key and turn
    // a leaf into a container.
    bool isItemExpandable(OutlineView &, const Item &item) override { return children.count(item) > 0; }

private:
    const std::vector<Item> &list(const Item &item) { return item ? children[item] : roots; }
};

// The outline starts with four rows: Group (0, closed), Folder (1, open), Member (2) and Leaf (3).
// Group and Folder are both containers, and only the folderID tells them apart, so each test can
// compare the two treatments side by side.
class ConnectionOutlineTest : public ::testing::Test {
protected:
    void SetUp() override {
        group = connection("Group", ConnectionTypeContainer);
        folder = connection("Folder", ConnectionTypeContainer, {{"folderID", "F1"}});
        leaf = connection("Leaf", ConnectionTypeSSH);
        member = connection("Member", ConnectionTypeLocalForward);
        source->roots = {Item(group), Item(folder), Item(leaf)};
        // No test names this child. It is there to make Group expandable and to push the rows
        // below it down by one when Group opens.
        source->children[Item(group)] = {Item(connection("In group", ConnectionTypeSSH))};
        source->children[Item(folder)] = {Item(member)};
        outline->addTableColumn(TableColumn::make("name", 300));
        outline->setDataSource(source);
        window = viewtest::windowWith(outline, {100, 100, 320, 200});
        // Click positions count on this size, such as y = 190 for the empty area below the last
        // row.
        outline->setFrame({0, 0, 320, 200});
        outline->reloadData();
        // Group is left closed so that a test can see whether a click opened it.
        outline->expandItem(Item(folder));
        // The handler only records the item. If Group opens during a test, the outline did it, not
        // the handler.
        outline->groupRowClickHandler = [this](const Item &item) { clicked.push_back(item); };
    }

    // A mouse-down at p (outline coordinates).
    Event mouseAt(Point p, int clickCount = 1) {
        // Events carry window coordinates, so the point is converted out of the outline here
        // (nullptr means the window) and the outline converts it back. The outline must therefore
        // be in its window already.
        return Event::mouse(EventType::LeftMouseDown, outline->convertPointTo(p, nullptr), window, clickCount);
    }

    // Declared first, so it is set up before the outline and the window and torn down after them.
    appkit_test::AppKitScope scope;
    std::shared_ptr<TreeSource> source = std::make_shared<TreeSource>();
    std::shared_ptr<QMSConnectionOutlineView> outline = QMSConnectionOutlineView::make({0, 0, 320, 200});
    std::shared_ptr<Window> window;
    QMSConnection::Pointer group, folder, leaf, member;
    std::vector<Item> clicked;
};

// Both conditions count: the type must be container and the folderID must be a string. Each false
// case breaks one condition and keeps the rest plausible.
TEST(QMSConnectionListItemsTest, FolderIsAContainerWithAStringFolderID) {
    EXPECT_TRUE(QMSIsConnectionFolder(connection("f", ConnectionTypeContainer, {{"folderID", "x"}}).get()));
    EXPECT_FALSE(QMSIsConnectionFolder(connection("c", ConnectionTypeContainer).get()));
    // The key is present but holds a number, so testing for presence alone would wrongly accept
    // it.
    EXPECT_FALSE(QMSIsConnectionFolder(connection("n", ConnectionTypeContainer, {{"folderID", 7}}).get()));
    EXPECT_FALSE(QMSIsConnectionFolder(connection("s", ConnectionTypeSSH, {{"folderID", "x"}}).get()));
    // The cast gives the null a type, which picks the overload for records; it has to answer false
    // without reading through the pointer.
    EXPECT_FALSE(QMSIsConnectionFolder(static_cast<const QMSConnection *>(nullptr)));
    // An Item can hold something other than a record, here a dictionary, so the Item overload has
    // to check the kind before it looks at the type.
    EXPECT_FALSE(QMSIsConnectionFolder(Item(std::make_shared<foundation::Dictionary>())));
}

// Each colour is asked for again after the appearance changes, because the functions choose the
// shade from the view at the time of the call.
TEST(QMSConnectionListItemsTest, ColoursFollowTheViewsAppearance) {
    auto view = View::make();
    view->setAppearance(Appearance::darkAqua());
    EXPECT_TRUE(QMSUsesDarkAppearance(view.get()));
    EXPECT_EQ(QMSConnectionGroupTitleColor(view.get()).resolved(), (ColorComponents{0.72, 0.72, 0.74, 1}));
    EXPECT_DOUBLE_EQ(QMSRoundedControlBorderColor(view.get()).whiteComponent(), 0.44);
    view->setAppearance(Appearance::aqua());
    EXPECT_FALSE(QMSUsesDarkAppearance(view.get()));
    // The light shade is 90/255, about 0.353, hence a comparison with a tolerance instead of an
    // exact one.
    EXPECT_NEAR(QMSConnectionGroupTitleColor(view.get()).resolved().red, 90.0 / 255.0, 1e-12);
    EXPECT_DOUBLE_EQ(QMSRoundedControlBorderColor(view.get()).whiteComponent(), 0.76);
    // No view: the border is the light grey even in a dark application.
    Appearance::setDefault(Appearance::darkAqua());
    EXPECT_TRUE(QMSUsesDarkAppearance(nullptr));
    EXPECT_DOUBLE_EQ(QMSRoundedControlBorderColor(nullptr).whiteComponent(), 0.76);
    // The default appearance is shared by the whole process, so it is put back for the tests that
    // run later.
    Appearance::setDefault(Appearance::aqua());
}

TEST(QMSConnectionListItemsTest, LayerStyleAndActionButtonTitle) {
    auto view = View::make({0, 0, 50, 20});
    QMSApplyRoundedControlLayerStyle(*view, Color::clear());
    EXPECT_TRUE(view->wantsLayer());
    EXPECT_EQ(view->layer().cornerRadius(), 6);
    EXPECT_EQ(view->layer().borderWidth(), 1);
    EXPECT_TRUE(view->layer().masksToBounds());
    // The border colour was picked for this view's appearance when the style was applied; the
    // layer holds that result.
    EXPECT_EQ(*view->layer().borderColor(), QMSRoundedControlBorderColor(view.get()));

    auto button = Button::withTitle("Connect All");
    // Set before the colouring call, since the attributed title must carry the button's own font
    // over along with the new colour.
    button->setFont(Font::systemFont(11));
    QMSSetActionButtonTitleColor(*button, Color::systemRedColor());
    ASSERT_TRUE(button->hasAttributedTitle());
    EXPECT_EQ(button->attributedTitle().string(), "Connect All");
    TextAttributes a = button->attributedTitle().attributesAt(0);
    EXPECT_EQ(*a.foregroundColor, Color::systemRedColor());
    EXPECT_EQ(a.font->pointSize(), 11);
}

// Expected places are given as offsets from the plain outline: 12 points for a folder, 8 for any
// other container, none for a leaf.
TEST_F(ConnectionOutlineTest, DisclosureTrianglesMoveRightForContainers) {
    // The qualified call skips the override and gives the plain outline's frame, so the test holds
    // whatever the base geometry is.
    auto base = [&](int row) { return outline->OutlineView::frameOfOutlineCellAtRow(row); };
    int groupRow = outline->rowForItem(Item(group)), folderRow = outline->rowForItem(Item(folder));
    EXPECT_EQ(outline->frameOfOutlineCellAtRow(folderRow).minX(), base(folderRow).minX() + 12);
    EXPECT_EQ(outline->frameOfOutlineCellAtRow(groupRow).minX(), base(groupRow).minX() + 8);
    int leafRow = outline->rowForItem(Item(leaf));
    EXPECT_EQ(outline->frameOfOutlineCellAtRow(leafRow), base(leafRow));
    // Row -1 has no item to inspect, so the override must hand it straight to the base class.
    EXPECT_EQ(outline->frameOfOutlineCellAtRow(-1), base(-1));
}

TEST_F(ConnectionOutlineTest, LeafCellsReclaimIndentationUpToFourteenPoints) {
    // Members one level in, 12.5 points an indentation: the cell starts 30 points in.
    outline->setIndentationPerLevel(12.5);
    int memberRow = outline->rowForItem(Item(member));
    Rect base = outline->OutlineView::frameOfCellAtColumn(0, memberRow);
    // The numbers below hold only for this starting point, so the test stops here if the base
    // geometry differs.
    ASSERT_DOUBLE_EQ(base.minX(), 30);
    Rect moved = outline->frameOfCellAtColumn(0, memberRow);
    // The full shift applies: 30 - 14 = 16.
    EXPECT_DOUBLE_EQ(moved.minX(), 16);
    // The width grows by the same 14 points, so the cell's right edge stays where it was.
    EXPECT_DOUBLE_EQ(moved.width(), base.width() + 14);
    // A container's title starts 6 points after the centre of its triangle, where its rows' guide
    // runs, and keeps its right end.
    int folderRow = outline->rowForItem(Item(folder));
    Rect folderBase = outline->OutlineView::frameOfCellAtColumn(0, folderRow);
    Rect folderCell = outline->frameOfCellAtColumn(0, folderRow);
    EXPECT_DOUBLE_EQ(folderCell.minX(), outline->frameOfOutlineCellAtRow(folderRow).midX() + 6);
    // Containers move right, the opposite way to leaves, to leave room for their shifted triangle.
    EXPECT_GT(folderCell.minX(), folderBase.minX());
    EXPECT_DOUBLE_EQ(folderCell.maxX(), folderBase.maxX());

    // A plain first column (the triangles in the second) whose cells start 6 points in moves 2.
    auto wide = QMSConnectionOutlineView::make({0, 0, 320, 200});
    wide->addTableColumn(TableColumn::make("tag", 40));
    wide->addTableColumn(TableColumn::make("name", 200));
    // With the triangles in the second column, the first one has no indentation to reclaim, only
    // its spacing.
    wide->setOutlineTableColumn(wide->tableColumns()[1]);
    wide->setIntercellSpacing({12, 2});
    wide->setDataSource(source);
    wide->reloadData();
    int leafRow = wide->rowForItem(Item(leaf));
    // The 6 points are half of the 12 points of horizontal spacing set above.
    ASSERT_DOUBLE_EQ(wide->OutlineView::frameOfCellAtColumn(0, leafRow).minX(), 6);
    // The shift is smaller than 14 here because the cell stops at 4: from 6 it can move only 2,
    // while from 30 it had room for all 14.
    EXPECT_DOUBLE_EQ(wide->frameOfCellAtColumn(0, leafRow).minX(), 4);
    // Other columns keep theirs.
    EXPECT_EQ(wide->frameOfCellAtColumn(1, leafRow), wide->OutlineView::frameOfCellAtColumn(1, leafRow));
}

// Group is a container without a folderID. A click on its row outside the triangle goes to
// groupRowClickHandler, and opening the row is left to that handler.
TEST_F(ConnectionOutlineTest, ClickBesideAContainersTriangleCallsTheHandlerAndSelectsNothing) {
    int groupRow = outline->rowForItem(Item(group));
    Rect row = outline->rectOfRow(groupRow);
    // Twenty points in from the right edge is well clear of the triangle at the left.
    outline->mouseDown(mouseAt({row.maxX() - 20, row.midY()}));
    // Stops the test if nothing was recorded, since the next line reads the first entry.
    ASSERT_EQ(clicked.size(), 1u);
    EXPECT_EQ(clicked[0], Item(group));
    EXPECT_EQ(outline->selectedRow(), -1);
    EXPECT_FALSE(outline->isItemExpanded(Item(group)));
    // A double click there is swallowed: no second call, no selection.
    outline->mouseDown(mouseAt({row.maxX() - 20, row.midY()}, 2));
    EXPECT_EQ(clicked.size(), 1u);
    EXPECT_EQ(outline->selectedRow(), -1);
}

TEST_F(ConnectionOutlineTest, TriangleAndFolderRowsBehaveAsAPlainOutline) {
    int groupRow = outline->rowForItem(Item(group));
    Rect triangle = outline->frameOfOutlineCellAtRow(groupRow);
    // The point comes from the overridden frame, so this also proves that clicks are matched
    // against the shifted triangle and not its plain place.
    outline->mouseDown(mouseAt({triangle.midX(), triangle.midY()}));
    EXPECT_TRUE(outline->isItemExpanded(Item(group)));
    EXPECT_TRUE(clicked.empty());
    // Looked up only now, because opening Group inserted its child and moved Folder from row 1 to
    // row 2.
    int folderRow = outline->rowForItem(Item(folder));
    Rect row = outline->rectOfRow(folderRow);
    // The same spot that calls the handler on Group's row makes an ordinary selection on a
    // folder's row.
    outline->mouseDown(mouseAt({row.maxX() - 20, row.midY()}));
    EXPECT_EQ(outline->selectedRow(), folderRow);
    EXPECT_TRUE(clicked.empty());
}

TEST_F(ConnectionOutlineTest, ContextMenuComesFromTheProviderWithoutSelecting) {
    auto menu = Menu::make("Leaf menu");
    Item asked;
    outline->contextMenuProvider = [&](const Item &item) {
        asked = item;
        return menu;
    };
    int leafRow = outline->rowForItem(Item(leaf));
    Rect row = outline->rectOfRow(leafRow);
    // The event is passed straight to menuForEvent, so a selection seen afterwards could only come
    // from that method.
    Event e = Event::mouse(EventType::RightMouseDown, outline->convertPointTo({row.midX(), row.midY()}, nullptr), window);
    EXPECT_EQ(outline->menuForEvent(e), menu);
    EXPECT_EQ(asked, Item(leaf));
    // The proxy table differs here: it selects the clicked row before it asks for the menu.
    EXPECT_EQ(outline->selectedRow(), -1);
    // Below the last row: no menu.
    Event below = Event::mouse(EventType::RightMouseDown, outline->convertPointTo({10, 190}, nullptr), window);
    EXPECT_EQ(outline->menuForEvent(below), nullptr);
    // With no provider set, the same event over the same row must give no menu instead of calling
    // an empty function.
    outline->contextMenuProvider = nullptr;
    EXPECT_EQ(outline->menuForEvent(e), nullptr);
}

// Cells with a title field and, for containers, an item-count label.
class CellDelegate : public OutlineViewDelegate {
public:
    // Every cell gets the count label, a leaf's too. That lets the test check that a leaf's label
    // is left alone even though it carries the same tag.
    std::shared_ptr<View> viewFor(OutlineView &, TableColumn *, const Item &item) override {
        auto cell = std::make_shared<TableCellView>(Rect{0, 0, 200, 22});
        auto title = TextField::labelWithString(item.as<QMSConnection>()->name());
        cell->addSubview(title);
        cell->setTextField(title);
        auto count = TextField::labelWithString("3");
        // The count label is found by this tag, so the number must stay the same as the one looked
        // up in the test and in the outline's recolouring.
        count->setTag(94273);
        cell->addSubview(count);
        return cell;
    }
};

TEST_F(ConnectionOutlineTest, AppearanceChangeRecoloursContainerTitlesAndCounts) {
    auto delegate = std::make_shared<CellDelegate>();
    outline->setDelegate(delegate);
    outline->reloadData();
    outline->expandItem(Item(folder));
    // Lays out the rows now, because the lookups below ask only for cells that already exist.
    outline->tile();
    auto field = [&](const QMSConnection::Pointer &c, bool count) {
        // The false argument means a missing cell is not created, so the test reads the cells on
        // show and not fresh ones that never saw the change.
        auto cell = std::dynamic_pointer_cast<TableCellView>(outline->viewAtColumn(0, outline->rowForItem(Item(c)), false));
        return count ? std::dynamic_pointer_cast<TextField>(cell->viewWithTag(94273)) : cell->textField();
    };
    ASSERT_TRUE(field(folder, false));
    // Read before the change, to compare with the leaf's colour afterwards.
    auto leafCount = field(leaf, true)->textColor();
    // Nothing is reloaded after this call, so the new colours must be set on the existing cells by
    // the appearance change itself.
    outline->setAppearance(Appearance::darkAqua());
    Color title = QMSConnectionGroupTitleColor(outline.get());
    EXPECT_EQ(*field(folder, false)->textColor(), title);
    EXPECT_EQ(*field(folder, true)->textColor(), title);
    // A plain group's title takes the label colour, while its count takes the group title colour,
    // as both of a folder's texts do.
    EXPECT_EQ(*field(group, false)->textColor(), Color::labelColor());
    EXPECT_EQ(*field(group, true)->textColor(), title);
    EXPECT_EQ(field(leaf, true)->textColor(), leafCount);  // leaves keep their colours
    EXPECT_EQ(*outline->backgroundColor(), Color::windowBackgroundColor());
}

// --- Proxy Servers table

class ProxyTableTest : public ::testing::Test {
protected:
    // Each call wraps a new object, so two items stay distinct even with equal contents.
    static Item dict(foundation::Dictionary d) { return Item(std::make_shared<foundation::Dictionary>(std::move(d))); }
    void SetUp() override {
        category = dict({{"kind", "category"}});
        proxy = dict({{"kind", "proxy"}, {"proxy", foundation::Dictionary{{"host", "h"}, {"port", 1080}}}});
        // This item and the next are near misses: one is no dictionary at all, the other is a
        // dictionary whose kind is a number. Neither may be taken for a category or a proxy.
        other = Item(connection("Not a dictionary", ConnectionTypeSSH));
        odd = dict({{"kind", 3}});
        source->roots = {category, other, odd};
        source->children[category] = {proxy};
        table->addTableColumn(TableColumn::make("name", 300));
        table->setIndentationPerLevel(12.5);
        table->setDataSource(source);
        window = viewtest::windowWith(table, {100, 100, 320, 200});
        table->setFrame({0, 0, 320, 200});
        table->reloadData();
        // The category starts open, so the rows are category 0, proxy 1, other 2 and odd 3, and
        // the first click on the category closes it.
        table->expandItem(category);
    }
    Event at(EventType type, Point p, int clickCount = 1) {
        return Event::mouse(type, table->convertPointTo(p, nullptr), window, clickCount);
    }

    appkit_test::AppKitScope scope;
    std::shared_ptr<TreeSource> source = std::make_shared<TreeSource>();
    std::shared_ptr<QMSManualProxyTableView> table = QMSManualProxyTableView::make({0, 0, 320, 200});
    std::shared_ptr<Window> window;
    Item category, proxy, other, odd;
};

// Categories get the 12 points of a folder's triangle, and proxies the 14 points of a leaf's cell
// (30 - 14 = 16).
TEST_F(ProxyTableTest, GeometryMovesOnlyCategoriesAndProxies) {
    int c = table->rowForItem(category), p = table->rowForItem(proxy);
    EXPECT_EQ(table->frameOfOutlineCellAtRow(c).minX(), table->OutlineView::frameOfOutlineCellAtRow(c).minX() + 12);
    EXPECT_DOUBLE_EQ(table->OutlineView::frameOfCellAtColumn(0, p).minX(), 30);
    EXPECT_DOUBLE_EQ(table->frameOfCellAtColumn(0, p).minX(), 16);
    // Items of other kinds keep the plain geometry.
    for (const Item &item : {other, odd}) {
        int r = table->rowForItem(item);
        EXPECT_EQ(table->frameOfOutlineCellAtRow(r), table->OutlineView::frameOfOutlineCellAtRow(r));
        EXPECT_EQ(table->frameOfCellAtColumn(0, r), table->OutlineView::frameOfCellAtColumn(0, r));
    }
}

// The state goes from open to closed, stays closed on the second click of a double click, then
// opens again. If the second click counted, a double click would end where it began.
TEST_F(ProxyTableTest, ClickOnACategoryRowTogglesItWithoutSelecting) {
    Rect row = table->rectOfRow(table->rowForItem(category));
    table->mouseDown(at(EventType::LeftMouseDown, {row.maxX() - 20, row.midY()}));
    EXPECT_FALSE(table->isItemExpanded(category));
    table->mouseDown(at(EventType::LeftMouseDown, {row.maxX() - 20, row.midY()}, 2));
    EXPECT_FALSE(table->isItemExpanded(category));
    table->mouseDown(at(EventType::LeftMouseDown, {row.maxX() - 20, row.midY()}));
    EXPECT_TRUE(table->isItemExpanded(category));
    EXPECT_EQ(table->selectedRow(), -1);
}

TEST_F(ProxyTableTest, RightClickSelectsTheProxyRowBeforeTheMenu) {
    auto menu = Menu::make("Proxy menu");
    // -2 is neither a row nor the -1 of an empty selection, so it shows if the provider was never
    // asked.
    int askedRow = -2;
    int selectedWhenAsked = -2;
    table->contextMenuProvider = [&](int row) {
        askedRow = row;
        // Read inside the provider to prove the order: the row must be selected before the menu is
        // built, not just by the time it is returned.
        selectedWhenAsked = table->selectedRow();
        return menu;
    };
    int p = table->rowForItem(proxy);
    Rect row = table->rectOfRow(p);
    EXPECT_EQ(table->menuForEvent(at(EventType::RightMouseDown, {row.midX(), row.midY()})), menu);
    EXPECT_EQ(askedRow, p);
    EXPECT_EQ(selectedWhenAsked, p);
    EXPECT_EQ(table->selectedRowIndexes(), (IndexSet{p}));
    EXPECT_EQ(table->menuForEvent(at(EventType::RightMouseDown, {10, 190})), nullptr);
}

// --- Thin scroller and hairlines

TEST(QMSThinScrollerTest, FivePixelKnobSitsOnThePixelGridAtTheKnobsRightEdge) {
    appkit_test::AppKitScope scope;
    viewtest::ScreenScale retina(2);
    // The width of 15.3 is off the pixel grid on purpose; the knob's right edge has to be rounded
    // down to a whole device pixel.
    auto scroller = std::make_shared<QMSThinScroller>(Rect{0, 0, 15.3, 100});
    scroller->setUsesFivePixelKnob(true);
    scroller->setKnobProportion(0.5);
    // Made after the scale is set to 2, since the scroller finds its device pixel size through its
    // window.
    auto window = viewtest::windowWith(scroller);
    auto ops = viewtest::fills(viewtest::record([&] { scroller->drawKnob(); }));
    ASSERT_EQ(ops.size(), 1u);
    // 5 device pixels = 2.5 points, ending at floor(15.3 * 2) / 2 = 15.
    expectRect(ops[0].path.shapeRect(), 12.5, 1, 2.5, 48);
    EXPECT_EQ(ops[0].path.shape(), BezierPath::Shape::RoundedRect);
    // Half of the 2.5 point width, which gives the knob fully round ends.
    EXPECT_DOUBLE_EQ(ops[0].path.cornerRadius(), 1.25);
    EXPECT_EQ(ops[0].state.fill, Color::tertiaryLabelColor().resolved(Appearance::aqua()));
    scroller->setHighlighted(true);
    ops = viewtest::fills(viewtest::record([&] { scroller->drawKnob(); }));
    EXPECT_EQ(ops[0].state.fill, Color::secondaryLabelColor().resolved(Appearance::aqua()));
}

TEST(QMSThinScrollerTest, PlainKnobIsACentredThirdAndEmptyKnobsDrawNothing) {
    auto scroller = std::make_shared<QMSThinScroller>(Rect{0, 0, 10, 100});
    scroller->setKnobProportion(0.5);
    auto ops = viewtest::fills(viewtest::record([&] { scroller->drawKnob(); }));
    ASSERT_EQ(ops.size(), 1u);
    // A third of 10 is rounded down to 3 and centred at (10 - 3) / 2 = 3.5. The length is half of
    // 100 less a point at both ends, 48.
    expectRect(ops[0].path.shapeRect(), 3.5, 1, 3, 48);
    // Horizontal: a third of the knob's height, inset a point at both ends.
    auto horizontal = std::make_shared<QMSThinScroller>(Rect{0, 0, 100, 9});
    horizontal->setKnobProportion(0.5);
    ops = viewtest::fills(viewtest::record([&] { horizontal->drawKnob(); }));
    ASSERT_EQ(ops.size(), 1u);
    expectRect(ops[0].path.shapeRect(), 1, 3, 48, 3);
    // A proportion of 1 means everything is in view, so there is nothing to scroll and no knob.
    scroller->setKnobProportion(1);
    EXPECT_TRUE(viewtest::record([&] { scroller->drawKnob(); }).empty());
    // drawRect clears what it covers, then draws the knob; the slot draws nothing.
    scroller->setKnobProportion(0.5);
    auto all = viewtest::record([&] { scroller->drawRect(scroller->bounds()); });
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].state.compositing, CompositingOperation::Clear);
    // The clearing mode must not carry over to the knob, which would then erase instead of paint.
    EXPECT_EQ(all[1].state.compositing, CompositingOperation::SourceOver);
    EXPECT_TRUE(scroller->isCompatibleWithOverlayScrollers());
    EXPECT_FALSE(scroller->isOpaque());
}

// One row is moved between windows of different scales, so the thickness has to be worked out at
// each drawing and not kept from an earlier one.
TEST(QMSHairlineTest, OneDevicePixelOfTheWindowsScale) {
    appkit_test::AppKitScope scope;
    auto row = std::make_shared<QMSConnectionGroupRowView>(Rect{0, 0, 200, 24});
    auto hairline = [&] {
        auto ops = viewtest::fills(viewtest::record([&] { row->drawBackgroundInRect(row->bounds()); }));
        // The background comes first and the hairline second. Any other number of fills gives -1,
        // which fails the comparison instead of reading past the end.
        return ops.size() == 2 ? ops[1].path.shapeRect().height() : -1.0;
    };
    EXPECT_EQ(hairline(), 1);  // no window
    {
        // The scale is set before the window is made and, being declared first, is undone only
        // after the window is gone.
        viewtest::ScreenScale retina(2);
        auto window = viewtest::windowWith(row);
        // One device pixel at scale 2 is 1 / 2 = 0.5 points.
        EXPECT_EQ(hairline(), 0.5);
        // Frees the row from this window so that the next block can put it into another.
        row->removeFromSuperview();
    }
    {
        viewtest::ScreenScale plain(1);
        auto window = viewtest::windowWith(row);
        EXPECT_EQ(hairline(), 1);
    }
}

TEST(QMSConnectionScrollViewTest, OverlayThinScrollerAndOutlineAsWideAsTheClip) {
    appkit_test::AppKitScope scope;
    auto scroll = QMSConnectionScrollView::make({0, 0, 300, 200});
    // Starts narrower than the 300 point scroll view, so the widths below can be reached only if
    // the scroll view widens the column.
    auto outline = QMSConnectionOutlineView::make({0, 0, 100, 200});
    outline->addTableColumn(TableColumn::make("name", 80));
    scroll->setDocumentView(outline);
    // Called by hand because no nib is loaded here; the document view is already in place, so its
    // column can be fitted.
    scroll->awakeFromNib();
    auto scroller = std::dynamic_pointer_cast<QMSThinScroller>(scroll->verticalScroller());
    ASSERT_TRUE(scroller);
    EXPECT_TRUE(scroller->usesFivePixelKnob());
    EXPECT_EQ(scroller->layer().zPosition(), 1);
    EXPECT_FALSE(scroll->hasHorizontalScroller());
    EXPECT_FALSE(scroll->drawsBackground());
    EXPECT_EQ(scroll->layer().cornerRadius(), 6);
    // The clip reaches the full 300 points: the scroller lies over the content and takes no width
    // from it.
    EXPECT_EQ(scroll->contentView()->frame().maxX(), 300);
    // The last column takes the clip's width (the table adds its intercell spacing to it).
    EXPECT_EQ(outline->tableColumns().back()->width(), scroll->contentView()->frame().width());
    EXPECT_GE(outline->frame().width(), scroll->contentView()->frame().width());
    // No layout call follows, so the clip and the last column must follow the new width, 300 to
    // 260, within setFrame itself.
    scroll->setFrame({0, 0, 260, 200});
    EXPECT_EQ(scroll->contentView()->frame().width(), 260);
    EXPECT_EQ(outline->tableColumns().back()->width(), 260);
}

TEST(QMSConnectionScrollBorderViewTest, PassesClicksAndRestylesOnAppearanceChange) {
    appkit_test::AppKitScope scope;
    auto under = Button::withTitle("Under");
    under->setFrame({10, 10, 100, 30});
    auto border = std::make_shared<QMSConnectionScrollBorderView>(Rect{0, 0, 400, 300});
    auto window = viewtest::windowWith(under);
    // Added last, so the border lies above the button and would catch the click if it took part in
    // hit testing.
    window->contentView()->addSubview(border);
    EXPECT_EQ(window->contentView()->hitTest({50, 20}), under);
    border->setAppearance(Appearance::darkAqua());
    // The literal dark shade is expected, so a border left over from the light style would show.
    EXPECT_EQ(*border->layer().borderColor(), Color::white(0.44, 1));
    EXPECT_EQ(border->layer().cornerRadius(), 6);
}

}  // namespace

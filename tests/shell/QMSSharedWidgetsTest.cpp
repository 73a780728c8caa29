/*
 * Checks small interface parts that share little but this file: a scroll view whose overlay
 * scrollers show when the pointer moves and hide when idle, a connection cell with two layouts,
 * two plainly drawn views, a pin button and two file panel delegates. The scroll tests use a
 * hand-driven clock, so idle times pass without waiting; pointer events carry timestamps of their
 * own, which limit how often the scrollers flash. Scroller classes and the image catalogue are
 * shared by the process, so changes to them must not outlast the object they are meant for.
 */
#include "shell/QMSSharedWidgets.h"
#include "shell/QMSThinScroller.h"

#include <gtest/gtest.h>

#include "model/QMSLog.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/WindowRenderer.h"
#include "platform/foundation/Clock.h"
#include "support/AppKitDriver.h"
#include "support/TempHome.h"

using namespace appkit;

namespace {

// Gives a row count and no contents, as the tests look only at row rectangles.
class Rows : public TableViewDataSource {
public:
    explicit Rows(int n) : n_(n) {}
    int numberOfRows(TableView &) override { return n_; }

private:
    int n_;
};

class HoverScrollTest : public ::testing::Test {
protected:
    void SetUp() override {
        window = Window::make({100, 100, 300, 300});
        window->setContentView(View::make({0, 0, 300, 300}));
        scroll = QMSTableHoverScrollView::make({0, 0, 200, 100});
        window->contentView()->addSubview(scroll);
    }
    // A table of rows in the scroll view whose clip shows exactly visibleRows rows.
    std::shared_ptr<TableView> makeTable(int rows, double visibleRows) {
        // The table is filled and tiled before its first row is measured, because the height of
        // the scroll view follows from it. An empty table has no row to measure, so 19 stands in:
        // five visible rows then make 95 points.
        rowsSource = std::make_shared<Rows>(rows);
        auto table = std::make_shared<TableView>(Rect{0, 0, 200, 100});
        table->setDataSource(rowsSource);
        scroll->setDocumentView(table);
        table->reloadData();
        table->tile();
        const double rowHeight = rows ? table->rectOfRow(0).height() : 19;
        scroll->setFrameSize({200, rowHeight * visibleRows});
        return table;
    }
    // A plain document of the given size in a 200 × 199.6 clip view.
    void setDocument(Size size) {
        // The clip gets its odd height by hand, so that documents of 200 and 200.6 points lie just
        // beyond it.
        scroll->setFrameSize({200, 199.6});
        scroll->contentView()->setFrame({0, 0, 200, 199.6});
        scroll->setDocumentView(View::make({{0, 0}, size}));
    }
    void advance(double seconds) {
        // Moving the clock runs nothing by itself; the single turn of the loop afterwards lets
        // whatever has come due run.
        clock->advance(seconds);
        appkit_test::pumpOnce();
    }
    Event moveAt(double timestamp) {
        Event e = Event::mouse(EventType::MouseMoved, {10, 10}, window);
        // The timestamp is independent of the manual clock, so a test can place moves milliseconds
        // apart without advancing anything.
        e.timestamp = timestamp;
        return e;
    }
    bool verticalShown() const { return !scroll->verticalScroller()->isHidden(); }

    appkit_test::AppKitScope scope;
    // Declared before the views, so the manual clock is still in force when they are destroyed.
    foundation::ManualClockScope clock;
    std::shared_ptr<Window> window;
    std::shared_ptr<QMSTableHoverScrollView> scroll;
    std::shared_ptr<Rows> rowsSource;
};

TEST_F(HoverScrollTest, StartsWithOverlayScrollersThatHideThemselves) {
    EXPECT_TRUE(scroll->hasVerticalScroller());
    EXPECT_TRUE(scroll->hasHorizontalScroller());
    EXPECT_TRUE(scroll->autohidesScrollers());
    EXPECT_EQ(scroll->scrollerStyle(), ScrollerStyle::Overlay);
}

TEST_F(HoverScrollTest, UsesTheThinScrollerClassWhenOneIsRegistered) {
    struct Thin : Scroller {
        using Scroller::Scroller;
    };
    // The class is looked up while a scroll view is being built, and the factory runs once for
    // each direction. The view from SetUp was built earlier and therefore has no Thin scroller.
    // The name is freed again right after the one construction that needs it.
    registerScrollerClass(QMSThinScrollerClassName, [] { return std::make_shared<Thin>(Rect{}); });
    auto thin = QMSTableHoverScrollView::make({0, 0, 100, 100});
    unregisterScrollerClass(QMSThinScrollerClassName);
    EXPECT_TRUE(std::dynamic_pointer_cast<Thin>(thin->verticalScroller()));
    EXPECT_TRUE(std::dynamic_pointer_cast<Thin>(thin->horizontalScroller()));
    EXPECT_NE(thin->verticalScroller(), thin->horizontalScroller());
    EXPECT_FALSE(std::dynamic_pointer_cast<Thin>(scroll->verticalScroller()));
}

TEST_F(HoverScrollTest, TheThinScrollerRegistersItselfUnderItsClassName) {
    unregisterScrollerClass(QMSThinScrollerClassName);
    // Building a scroll view puts the class back under its name, so the lookup below succeeds
    // although the name was just removed.
    auto thin = QMSTableHoverScrollView::make({0, 0, 100, 100});
    EXPECT_TRUE(std::dynamic_pointer_cast<QMSThinScroller>(thin->verticalScroller()));
    ASSERT_TRUE(scrollerClassNamed(QMSThinScrollerClassName));
    EXPECT_TRUE(std::dynamic_pointer_cast<QMSThinScroller>(scrollerClassNamed(QMSThinScrollerClassName)()));
}

TEST_F(HoverScrollTest, OnlyOverflowingDirectionsShowTheirScroller) {
    // The content is 0.4 points taller than the clip, which does not count as overflow. A height
    // of 200.6 is a full point over and does, as does a width of 400 in 200.
    setDocument({200, 200});
    scroll->mouseMoved(moveAt(1));
    EXPECT_FALSE(verticalShown());
    EXPECT_TRUE(scroll->horizontalScroller()->isHidden());
    setDocument({400, 200.6});
    scroll->mouseMoved(moveAt(2));
    EXPECT_TRUE(verticalShown());
    EXPECT_FALSE(scroll->horizontalScroller()->isHidden());
}

TEST_F(HoverScrollTest, PointerMovesFlashTheScrollersAtMostEveryFifteenHundredthsOfASecond) {
    setDocument({200, 600});
    scroll->mouseEntered(moveAt(10.0));
    EXPECT_EQ(scroll->flashScrollersCount(), 1);
    // These moves fall within 0.15 s of the flash at 10.0 and are ignored. They do not restart the
    // interval either, or the move at 10.15, only a thousandth after the last one, could not
    // flash.
    for (double t : {10.05, 10.10, 10.149}) scroll->mouseMoved(moveAt(t));
    EXPECT_EQ(scroll->flashScrollersCount(), 1);
    scroll->mouseMoved(moveAt(10.15));
    EXPECT_EQ(scroll->flashScrollersCount(), 2);
    scroll->mouseMoved(moveAt(10.2));
    EXPECT_EQ(scroll->flashScrollersCount(), 2);
    EXPECT_DOUBLE_EQ(scroll->lastScrollerFlashTime(), 10.15);
}

TEST_F(HoverScrollTest, ScrollersHideAfterTheIdleTimeUnlessAKnobIsHeld) {
    setDocument({200, 600});
    scroll->mouseMoved(moveAt(1));
    EXPECT_TRUE(verticalShown());
    // The idle time is 1.2 s: at 1.1 s the scroller still shows, and the next tenth hides it.
    advance(1.1);
    EXPECT_TRUE(verticalShown());
    advance(0.1);
    EXPECT_FALSE(verticalShown());

    // Holding the knob for 5 s keeps them; after the release they hide within 0.3 s.
    scroll->scrollWheel(Event::scroll({10, 10}, 0, -10, window));
    EXPECT_TRUE(verticalShown());
    scroll->verticalScroller()->setHighlighted(true);
    // Small steps turn the loop fifty times, so repeated idle checks get to run during the hold;
    // one jump of 5 s would turn it once.
    for (int i = 0; i < 50; ++i) advance(0.1);
    EXPECT_TRUE(verticalShown());
    scroll->verticalScroller()->setHighlighted(false);
    advance(0.3);
    EXPECT_FALSE(verticalShown());
}

// Hidden after the idle time, the scrollers stay hidden while the view is laid out again (a
// list's new rows, a window drawn) until the pointer moves over it.
TEST_F(HoverScrollTest, IdleScrollersStayHiddenThroughLayoutsUntilThePointerMoves) {
    setDocument({400, 600});
    scroll->tile();
    scroll->mouseMoved(moveAt(1));
    EXPECT_TRUE(verticalShown());
    advance(1.3);
    ASSERT_FALSE(verticalShown());
    // Tiling again must not bring back a scroller that idleness has hidden, although the document
    // still overflows both ways.
    scroll->tile();
    EXPECT_FALSE(verticalShown());
    EXPECT_TRUE(scroll->horizontalScroller()->isHidden());
    scroll->mouseMoved(moveAt(3));
    EXPECT_TRUE(verticalShown());
    EXPECT_FALSE(scroll->horizontalScroller()->isHidden());
}

TEST_F(HoverScrollTest, ScrollsATableRowIntoViewByTheLeastMovement) {
    auto table = makeTable(10, 5);
    auto clip = scroll->contentView();
    const double h = clip->bounds().height();
    struct Case {
        int row;
        double startTop, expectedTop;
    };
    const double row = table->rectOfRow(0).height();
    // Five of ten rows show. Counted in row heights, row 7 ends at 8, so the top goes to 8 - 5 =
    // 3, and row 9 gives 10 - 5 = 5. The two invalid rows start at 2, so that treating them as the
    // first or the last row would show as a move.
    const std::vector<Case> cases = {
        {3, 0, 0},                                                    // visible: nothing moves
        {7, 0, table->rectOfRow(7).maxY() - h},                       // below: bottom to the bottom edge
        {1, 4 * row, table->rectOfRow(1).minY()},                     // above: top to the top edge
        {9, 0, table->rectOfRow(9).maxY() - h},                       // last row: flush with the bottom
        {-1, 2 * row, 2 * row},                                       // out of range: ignored
        {10, 2 * row, 2 * row},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.row);
        // Each case sets its own start, so none depends on where the one before it ended.
        clip->scrollToPoint({0, c.startTop});
        scroll->scrollTable(table, c.row);
        EXPECT_DOUBLE_EQ(clip->bounds().minY(), c.expectedTop);
    }

    // All rows fit: the last row keeps the top at 0.
    auto small = makeTable(3, 5);
    scroll->scrollTableToLastRow(small);
    EXPECT_DOUBLE_EQ(scroll->contentView()->bounds().minY(), 0);

    // An empty table, or one in another scroll view, is left alone.
    auto empty = makeTable(0, 5);
    scroll->scrollTableToLastRow(empty);
    auto elsewhere = std::make_shared<TableView>(Rect{0, 0, 100, 100});
    scroll->scrollTable(elsewhere, 0);
}

// A table wider than the view (a log list's columns) has the overlay scroller along the bottom
// whenever the pointer moves over it: its last row, scrolled to, shows whole above the scroller,
// whether or not the scroller showed when the rows came.
TEST_F(HoverScrollTest, TheLastRowOfATableWiderThanTheViewShowsAboveTheScrollerAlongTheBottom) {
    for (bool hiddenWhenTheRowsCame : {true, false}) {
        SCOPED_TRACE(hiddenWhenTheRowsCame ? "scrollers hidden when the rows came" : "scrollers shown");
        auto table = makeTable(20, 5);
        auto column = TableColumn::make("wide");
        // The column is wider than the 200 point view, so the horizontal scroller is needed.
        column->setWidth(500);
        table->addTableColumn(column);
        table->tile();
        scroll->tile();
        ASSERT_FALSE(scroll->horizontalScroller()->isHidden());
        if (hiddenWhenTheRowsCame) {
            // 1.3 s is past the idle time of 1.2 s, so the scrollers may hide before the rows
            // arrive.
            advance(1.3);
            scroll->hideScrollersIfIdle();
            ASSERT_TRUE(scroll->horizontalScroller()->isHidden());
        }
        table->reloadData();
        // The scroll has to leave room for the scroller even while it is hidden, because a later
        // pointer move shows it without scrolling again.
        scroll->scrollTableToLastRow(table);
        scroll->tile();
        scroll->mouseMoved(moveAt(100));  // the pointer over the list shows the scroller
        ASSERT_FALSE(scroll->horizontalScroller()->isHidden());
        const Rect row = table->rectOfRow(19), visible = scroll->contentView()->bounds();
        // An overlay scroller covers the bottom of the clip, so the row must end above the visible
        // bottom less the scroller's height. Half a point is allowed for rounding.
        EXPECT_LE(row.maxY(), visible.maxY() - scroll->horizontalScroller()->frame().height() + 0.5)
            << "row " << row.minY() << "-" << row.maxY() << ", visible " << visible.minY() << "-" << visible.maxY();
    }
}

TEST_F(HoverScrollTest, ProgrammaticScrollsQueueOneDeferredHideCheck) {
    auto table = makeTable(40, 5);
    scroll->mouseMoved(moveAt(1));
    EXPECT_TRUE(verticalShown());
    scroll->scrollTable(table, 30);
    scroll->scrollTable(table, 35);
    // Two scrolls in a row leave one check waiting. The next turn of the loop runs it and clears
    // the flag, and a later scroll can queue another.
    EXPECT_TRUE(scroll->isHideAfterScrollQueued());
    EXPECT_TRUE(verticalShown());  // the user was active within 1.2 s
    appkit_test::pumpOnce();
    EXPECT_FALSE(scroll->isHideAfterScrollQueued());
    advance(1.3);
    // This shows the scrollers without counting as activity by the user, so the scroll that
    // follows finds the idle time already over.
    scroll->revealOverflowingScrollers();
    scroll->scrollTable(table, 2);  // no interaction for 1.2 s: hidden at once
    EXPECT_FALSE(verticalShown());
}

// With the subtitle, the name is tied to the top and the server to the bottom. Without it, the
// server is hidden and the name is centred by a constraint that the cell makes itself. The two
// sets are never left active together, as they would ask for conflicting positions.
TEST(ConnectionCellTest, TheSubtitleSwitchesBetweenTwoLayouts) {
    auto cell = std::make_shared<QMSConnectionCellView>(Rect{0, 0, 300, 40});
    cell->connectionName = TextField::labelWithString("Name");
    cell->serverName = TextField::labelWithString("server");
    cell->addSubview(cell->connectionName);
    cell->addSubview(cell->serverName);
    cell->connectionNameTopConstraint = cell->connectionName->topAnchor().constraintEqualTo(cell->topAnchor(), 4);
    cell->serverNameBottomConstraint = cell->serverName->bottomAnchor().constraintEqualTo(cell->bottomAnchor(), -4);
    LayoutConstraint::activate({cell->connectionNameTopConstraint, cell->serverNameBottomConstraint});

    cell->setShowsSubtitle(false);
    // Kept so that the end of the test can tell whether the same constraint is used again or a new
    // one was made.
    auto centre = cell->connectionNameCenterYConstraint;
    ASSERT_TRUE(centre);
    EXPECT_TRUE(centre->isActive());
    EXPECT_FALSE(cell->connectionNameTopConstraint->isActive());
    EXPECT_FALSE(cell->serverNameBottomConstraint->isActive());
    EXPECT_TRUE(cell->serverName->isHidden());

    cell->setShowsSubtitle(true);
    EXPECT_FALSE(centre->isActive());
    EXPECT_TRUE(cell->connectionNameTopConstraint->isActive());
    EXPECT_TRUE(cell->serverNameBottomConstraint->isActive());
    EXPECT_FALSE(cell->serverName->isHidden());

    cell->setShowsSubtitle(false);
    EXPECT_EQ(cell->connectionNameCenterYConstraint, centre);  // made once
    EXPECT_TRUE(centre->isActive());
    EXPECT_FALSE(cell->connectionNameTopConstraint->isActive());
}

TEST(SmallViewsTest, EmptyAndFilterBarViewsDrawFlatColours) {
    auto empty = std::make_shared<QMSEmptyView>(Rect{0, 0, 40, 20});
    EXPECT_FALSE(empty->isOpaque());
    // White is the fill used until another colour is set. The view does not claim to be opaque
    // even so.
    RecordingGraphicsContext white;
    drawViewHierarchy(*empty, white);
    EXPECT_NE(white.dump().find("fill rect {{0, 0}, {40, 20}} rgba(1, 1, 1, 1)"), std::string::npos) << white.dump();
    empty->setFillColor(Color::sRGB(1, 0, 0));
    RecordingGraphicsContext red;
    drawViewHierarchy(*empty, red);
    EXPECT_NE(red.dump().find("rgba(1, 0, 0, 1)"), std::string::npos) << red.dump();

    auto bar = std::make_shared<FilterBarView>(Rect{0, 0, 100, 30});
    EXPECT_FALSE(bar->mouseDownCanMoveWindow());
    EXPECT_FALSE(bar->isOpaque());
    RecordingGraphicsContext ctx;
    // This scope lasts to the end of the test, so both drawRect calls below record into the same
    // context.
    GraphicsContext::CurrentScope current(&ctx);
    bar->drawRect({0, 0, 100, 30});
    ASSERT_EQ(ctx.operations().size(), 2u) << ctx.dump();
    EXPECT_EQ(ctx.operations()[0].path.description(), "rect {{0, 1}, {100, 29}}");
    EXPECT_EQ(ctx.operations()[1].path.description(), "rect {{0, 0}, {100, 1}}");  // the line over the gradient
    // The earlier operations are removed, so the next count covers the second drawing alone.
    ctx.clear();
    bar->drawRect({10, 10, 20, 10});  // away from the line: the gradient only
    ASSERT_EQ(ctx.operations().size(), 1u);
    // The gradient follows the dirty rectangle in x but keeps its full height, from 1 to 30. Its
    // shades thus stay in place whichever part is redrawn. The line lies between y = 0 and 1,
    // outside the dirty part, and is skipped.
    EXPECT_EQ(ctx.operations()[0].path.description(), "rect {{10, 1}, {20, 29}}");
}

TEST(PinButtonTest, TheTintFollowsHoverAndPress) {
    appkit_test::AppKitScope scope;
    auto pin = QMSPinButton::make();
    EXPECT_EQ(pin->frame(), (Rect{0, 0, 18, 18}));
    EXPECT_EQ(pin->title(), "");
    EXPECT_FALSE(pin->isBordered());
    EXPECT_EQ(pin->imagePosition(), ImagePosition::ImageOnly);
    ASSERT_TRUE(pin->image());
    EXPECT_TRUE(pin->image()->isTemplate());
    EXPECT_EQ(pin->image()->symbolName(), "pin.fill");
    EXPECT_EQ(*pin->contentTintColor(), Color::secondaryLabelColor());
    pin->mouseEntered(Event::mouse(EventType::MouseEntered, {5, 5}));
    EXPECT_EQ(*pin->contentTintColor(), Color::labelColor());
    // The pointer is still over the button here, so being pressed takes precedence over hovering.
    pin->setHighlighted(true);
    EXPECT_EQ(*pin->contentTintColor(), Color::controlAccentColor());
    pin->setHighlighted(false);
    pin->mouseExited(Event::mouse(EventType::MouseExited, {50, 50}));
    EXPECT_EQ(*pin->contentTintColor(), Color::secondaryLabelColor());
    // Called twice on purpose: the old tracking area has to be replaced, as a second one would
    // deliver each enter and exit twice.
    pin->updateTrackingAreas();
    pin->updateTrackingAreas();
    ASSERT_EQ(pin->trackingAreas().size(), 1u);
    // With this option hovering works even when the window is not the key window.
    EXPECT_TRUE(pin->trackingAreas()[0].options & TrackingOption::ActiveAlways);

    // Without the symbol, the standard image stands in.
    ImageCatalog::shared().setSymbolsRestricted(true);
    auto fallback = QMSPinButton::make();
    // The catalogue is reset before the assertions, so a failing one cannot leave symbols
    // restricted for later tests. The button keeps the image it was built with.
    ImageCatalog::shared().reset();
    ASSERT_TRUE(fallback->image());
    EXPECT_EQ(fallback->image()->name(), kImageNameActionTemplate);
}

TEST(PanelDelegateTest, EveryFileIsAcceptedAndNavigationIsLogged) {
    testsupport::TempHome home;
    QMSSelectIdentityDelegate identity;
    QMSSelectHostnameScriptDelegate script;
    auto panel = SavePanel::savePanel();
    // The casts give both pointers the same base type, without which the list could not be deduced
    // for the loop.
    for (SavePanelDelegate *d : {static_cast<SavePanelDelegate *>(&identity), static_cast<SavePanelDelegate *>(&script)}) {
        EXPECT_TRUE(d->shouldEnableURL(*panel, "file:///home/u/.ssh/id_ed25519"));
        // A file without an extension must be selectable too, as keys and scripts often have none.
        EXPECT_TRUE(d->shouldEnableURL(*panel, "file:///home/u/script-without-extension"));
        EXPECT_FALSE(d->validateURL(*panel, "file:///anything"));
        EXPECT_EQ(d->userEnteredFilename(*panel, "name", true), "name");
        d->willExpand(*panel, true);
        d->didChangeToDirectoryURL(*panel, "file:///tmp");
        d->panelSelectionDidChange(*panel);
    }
    std::vector<std::string> messages;
    for (const auto &e : QMSRecentLogEntries()) messages.push_back(e.string("message"));
    auto has = [&](const std::string &m) { return std::find(messages.begin(), messages.end(), m) != messages.end(); };
    // The flag passed to willExpand is logged as a number, so true appears as 1.
    EXPECT_TRUE(has("Expanding: 1"));
    EXPECT_TRUE(has("didChangeDirectory..."));
    EXPECT_TRUE(has("Selection changed..."));
}

}  // namespace

// Hooks that custom views build on: row views drawn through their background and selection
// methods, scrollers through slot and knob, table header views and header cells, drag
// destinations on any view, tracking areas that hear the pointer enter and leave, attributed
// button titles, menu copies and snapshots at a backing scale.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/Button.h"
#include "platform/appkit/CairoGraphicsContext.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/DragDestination.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/TableHeaderView.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/WindowRenderer.h"
#include "support/AppKitDriver.h"
#include "support/GoldenImage.h"

using namespace appkit;

namespace {

// Shared by the tracing classes below and kept from one test to the next, so a test clears it
// before the drawing it wants to check.
std::vector<std::string> calls;

// Neither method calls the base class. The row then paints nothing of its own, and the list shows
// just which steps were asked for and in what order.
class TracingRow : public TableRowView {
public:
    using TableRowView::TableRowView;
    void drawBackgroundInRect(const Rect &) override { calls.push_back("background"); }
    void drawSelectionInRect(const Rect &) override { calls.push_back("selection"); }
};

class TracingScroller : public Scroller {
public:
    using Scroller::Scroller;
    // Notes the flag that was passed in, so the test sees whether the scroller's highlighted state
    // reaches the slot drawing.
    void drawKnobSlotInRect(const Rect &slot, bool highlight) override { calls.push_back(highlight ? "slot highlighted" : "slot"); }
    void drawKnob() override { calls.push_back("knob"); }
};

class TracingHeader : public TableHeaderView {
public:
    using TableHeaderView::TableHeaderView;
    // The size is cut to whole points to give a short, stable text such as "header 300x24".
    void drawRect(const Rect &dirty) override {
        calls.push_back("header " + std::to_string(int(dirty.width())) + "x" + std::to_string(int(dirty.height())));
    }
};

// Draws the window into a recording context (device space, as the snapshot does).
std::vector<DrawOperation> drawnOperations(Window &window) {
    RecordingGraphicsContext ctx;
    // Layout has to come first, since drawing uses the frames it sets. The operations are returned
    // by value and stay valid after the context is gone.
    window.layoutIfNeeded();
    drawWindow(window, ctx);
    return ctx.operations();
}

TEST(ViewHooksTest, RendererDrawsRowsThroughBackgroundAndSelection) {
    appkit_test::AppKitScope scope;
    calls.clear();
    auto window = Window::make({0, 0, 200, 100});
    window->setContentView(View::make({0, 0, 200, 100}));
    auto row = std::make_shared<TracingRow>(Rect{0, 0, 200, 20});
    window->contentView()->addSubview(row);
    // The operations themselves do not matter here. The drawing is done for the calls it leaves in
    // the list.
    drawnOperations(*window);
    // An unselected row is not asked for its selection at all, so an override need not check the
    // state itself.
    EXPECT_EQ(calls, (std::vector<std::string>{"background"}));
    calls.clear();
    row->setSelected(true);
    drawnOperations(*window);
    // The background comes first, otherwise it would cover the selection.
    EXPECT_EQ(calls, (std::vector<std::string>{"background", "selection"}));

    // The plain row keeps its look: background colour, then the selection colour.
    auto plain = std::make_shared<TableRowView>(Rect{0, 0, 200, 20});
    plain->setBackgroundColor(Color::systemRedColor());
    plain->setSelected(true);
    RecordingGraphicsContext ctx;
    {
        // drawRect paints into the current context, which the renderer would normally set. The
        // braces end that setting before the results are read.
        GraphicsContext::CurrentScope current(&ctx);
        plain->drawRect(plain->bounds());
    }
    ASSERT_EQ(ctx.operations().size(), 2u);
    // These colours depend on the appearance, so the expected value has to be resolved for the one
    // the drawing used.
    EXPECT_EQ(ctx.operations()[0].state.fill, Color::systemRedColor().resolved(Appearance::aqua()));
    EXPECT_EQ(ctx.operations()[1].state.fill, Color::selectedContentBackgroundColor().resolved(Appearance::aqua()));
    // The row stays selected. The style alone has to suppress the selection fill, which leaves the
    // background as the one operation.
    plain->setSelectionHighlightStyle(SelectionHighlightStyle::None);
    ctx.clear();
    {
        GraphicsContext::CurrentScope current(&ctx);
        plain->drawRect(plain->bounds());
    }
    EXPECT_EQ(ctx.operations().size(), 1u);
}

class NormalInteriorRow : public TableRowView {
public:
    using TableRowView::TableRowView;
    // Says that the content lies on a normal background even when the row is selected, as a row
    // with a pale selection of its own would.
    BackgroundStyle interiorBackgroundStyle() const override { return BackgroundStyle::Normal; }
};

TEST(ViewHooksTest, CellTextFollowsTheRowsInteriorStyle) {
    appkit_test::AppKitScope scope;
    auto window = Window::make({0, 0, 200, 100});
    window->setContentView(View::make({0, 0, 200, 100}));
    // Selects the row, puts a label in it and returns the colour the label was drawn in.
    // setSubviews replaces the row of the call before, so a single "web-1" is in the window at a
    // time.
    auto labelColor = [&](const std::shared_ptr<TableRowView> &row) {
        row->setSelected(true);
        auto label = TextField::labelWithString("web-1");
        label->setFrame({2, 2, 100, 16});
        row->addSubview(label);
        window->contentView()->setSubviews({row});
        for (auto &op : drawnOperations(*window))
            if (op.kind == DrawOperation::Kind::Text && op.text == "web-1") return op.style.color;
        return Color::clear();
    };
    // The label is never told about the selection. It turns white because it asks the row around
    // it for the interior style.
    EXPECT_EQ(labelColor(std::make_shared<TableRowView>(Rect{0, 0, 200, 20})), Color::whiteColor());
    EXPECT_NE(labelColor(std::make_shared<NormalInteriorRow>(Rect{0, 0, 200, 20})), Color::whiteColor());
}

TEST(ViewHooksTest, RendererDrawsScrollersThroughSlotAndKnob) {
    appkit_test::AppKitScope scope;
    calls.clear();
    auto window = Window::make({0, 0, 200, 100});
    window->setContentView(View::make({0, 0, 200, 100}));
    auto scroller = std::make_shared<TracingScroller>(Rect{185, 0, 15, 100});
    window->contentView()->addSubview(scroller);
    drawnOperations(*window);
    // The slot is drawn before the knob, which has to lie on top of it.
    EXPECT_EQ(calls, (std::vector<std::string>{"slot", "knob"}));
    calls.clear();
    scroller->setHighlighted(true);
    drawnOperations(*window);
    // The highlight reaches the slot as an argument. The knob method gets none and would have to
    // ask the scroller.
    EXPECT_EQ(calls, (std::vector<std::string>{"slot highlighted", "knob"}));

    // The plain knob: a rounded bar inside the knob rectangle, from the top.
    auto plain = std::make_shared<Scroller>(Rect{0, 0, 15, 100});
    plain->setKnobProportion(0.5);
    RecordingGraphicsContext ctx;
    {
        GraphicsContext::CurrentScope current(&ctx);
        plain->drawRect(plain->bounds());
    }
    // One operation, the knob: with no highlight the plain slot draws nothing.
    ASSERT_EQ(ctx.operations().size(), 1u);
    // Half of 100 points gives a knob rectangle 50 high. The bar keeps 3 points free on each side,
    // so it is 15 - 6 = 9 wide and 50 - 6 = 44 high, starting at 3,3.
    EXPECT_EQ(ctx.operations()[0].path.shapeRect(), (Rect{3, 3, 9, 44}));
    // A proportion of 1 means that everything is visible. There is nothing to scroll, so no knob
    // is drawn.
    plain->setKnobProportion(1);
    ctx.clear();
    {
        GraphicsContext::CurrentScope current(&ctx);
        plain->drawRect(plain->bounds());
    }
    EXPECT_TRUE(ctx.operations().empty());
}

// A table with two columns inside a scroll view that fills the window, so its header is laid out
// and drawn as in a real window. Only the second column sets a header alignment, which gives the
// tests something to tell the cells apart by.
class HeaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto a = TableColumn::make("a", 57);
        a->setTitle("Alpha");
        auto b = TableColumn::make("b", 97);
        b->setTitle("Beta");
        b->setHeaderAlignment(TextAlignment::Right);
        table->addTableColumn(a);
        table->addTableColumn(b);
        scroll->setDocumentView(table);
        window->setContentView(scroll);
    }
    // Declared first so that it is built before the window and the views and destroyed after them.
    appkit_test::AppKitScope scope;
    std::shared_ptr<Window> window = Window::make({0, 0, 300, 120});
    std::shared_ptr<ScrollView> scroll = ScrollView::make({0, 0, 300, 120});
    std::shared_ptr<TableView> table = std::make_shared<TableView>(Rect{0, 0, 300, 100});
};

TEST_F(HeaderTest, HeaderCellsFollowTheirColumnsUntilSet) {
    // The cell is fetched once and kept. The checks below show that this same object changes with
    // its column, so it must not hold a copy of the title.
    auto cell = table->tableColumns()[1]->headerCell();
    EXPECT_EQ(cell->stringValue(), "Beta");
    EXPECT_EQ(cell->alignment(), TextAlignment::Right);
    table->tableColumns()[1]->setTitle("Bêta");
    EXPECT_EQ(cell->stringValue(), "Bêta");
    // Once the cell has a value of its own, that value counts and no longer the column's title or
    // alignment.
    cell->setStringValue("B");
    cell->setAlignment(TextAlignment::Center);
    EXPECT_EQ(cell->stringValue(), "B");
    EXPECT_EQ(cell->alignment(), TextAlignment::Center);
    EXPECT_EQ(cell->titleRectForBounds({1, 2, 3, 4}), (Rect{1, 2, 3, 4}));

    auto header = table->headerView();
    ASSERT_TRUE(header);
    EXPECT_EQ(header->tableView(), table);
    // A fixed frame makes the rectangles below independent of the scroll view's layout.
    header->setFrame({0, 0, 300, 24});
    // A header rectangle is 3 points wider than its column: 57 gives 60 and 97 gives 100. The
    // second one therefore begins at 60.
    EXPECT_EQ(header->headerRectOfColumn(0), (Rect{0, 0, 60, 24}));
    EXPECT_EQ(header->headerRectOfColumn(1), (Rect{60, 0, 100, 24}));
    // An index past the last column gives an empty rectangle, not an error.
    EXPECT_TRUE(header->headerRectOfColumn(2).isEmpty());
    // x = 70 lies between 60 and 160, so the second column is hit.
    EXPECT_EQ(header->columnAtPoint({70, 5}), 1);
    // The same x, but y = 30 is below the 24-point header. No column is reported as -1.
    EXPECT_EQ(header->columnAtPoint({70, 30}), -1);
}

TEST_F(HeaderTest, RendererDrawsTheHeaderThroughItsView) {
    // The plain header draws each cell's string in the cell's font, colour and alignment.
    auto cell = table->tableColumns()[1]->headerCell();
    // The font and colour are set on the second cell alone and must turn up in that cell's text.
    cell->setFont(Font::boldSystemFont(12));
    cell->setTextColor(Color::systemRedColor());
    std::vector<DrawOperation> texts;
    for (auto &op : drawnOperations(*window))
        if (op.kind == DrawOperation::Kind::Text && !op.text.empty()) texts.push_back(op);
    // One text for each column, in column order, so index 1 is "Beta". The assert also guards the
    // indexing that follows.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[1].text, "Beta");
    EXPECT_EQ(texts[1].style.font, Font::boldSystemFont(12));
    EXPECT_EQ(texts[1].style.color, Color::systemRedColor());
    EXPECT_EQ(texts[1].style.alignment, TextAlignment::Right);

    // A subclass replaces the drawing.
    calls.clear();
    // The new header is made without a frame. The size it reports below comes from being placed
    // above the table: 300 wide like the scroll view and 24 high.
    table->setHeaderView(std::make_shared<TracingHeader>());
    drawnOperations(*window);
    EXPECT_EQ(calls, (std::vector<std::string>{"header 300x24"}));
    // Null removes the header for good: no default one comes back, and nothing is drawn in its
    // place.
    table->setHeaderView(nullptr);
    EXPECT_FALSE(table->hasHeaderView());
    calls.clear();
    drawnOperations(*window);
    EXPECT_TRUE(calls.empty());
}

// A drop destination that accepts strings, counting the calls.
class DropView : public View {
public:
    using View::View;
    std::vector<std::string> seen;
    // Given back by both entered and updated, so a test sets here what the view offers for the
    // whole drag.
    unsigned answer = DragOperation::Copy;
    // The result of the drop itself, separate from the answer given while the pointer moves.
    bool accept = true;
    // The comma first notes the call and then returns the answer.
    unsigned draggingEntered(DraggingInfo &) override { return seen.push_back("entered"), answer; }
    // Notes the x position as a whole number, which lets a test see in which coordinates the
    // location arrives.
    unsigned draggingUpdated(DraggingInfo &info) override {
        seen.push_back("updated " + std::to_string(int(info.draggingLocation.x)));
        return answer;
    }
    void draggingExited(DraggingInfo *) override { seen.push_back("exited"); }
    bool prepareForDragOperation(DraggingInfo &) override { return seen.push_back("prepare"), true; }
    bool performDragOperation(DraggingInfo &info) override {
        // A pasteboard without a string gives an empty text here, so the call is noted in that
        // case too.
        seen.push_back("perform " + info.pasteboard->stringForType().value_or(""));
        return accept;
    }
    void concludeDragOperation(DraggingInfo *) override { seen.push_back("conclude"); }
};

TEST(ViewHooksTest, DragDestinationsOnAnyView) {
    appkit_test::AppKitScope scope;
    auto view = std::make_shared<DropView>(Rect{10, 10, 100, 50});
    auto window = Window::make({0, 0, 200, 100});
    window->setContentView(View::make({0, 0, 200, 100}));
    window->contentView()->addSubview(view);
    // A pasteboard of its own keeps the test away from the general one.
    auto pb = Pasteboard::withUniqueName();
    pb->setString("dropped");

    // Not registered for strings: nothing happens.
    EXPECT_FALSE(appkit_test::dragOnto(*view, pb).performed);
    EXPECT_TRUE(view->seen.empty());

    view->registerForDraggedTypes({kPasteboardTypeString});
    // The point is in the view's coordinates. The view starts at x = 10, so the update reports 10
    // + 5 = 15 in the window.
    auto result = appkit_test::dragOnto(*view, pb, Point{5, 5});
    EXPECT_TRUE(result.performed);
    EXPECT_EQ(result.operation, DragOperation::Copy);
    // The location is given in window coordinates.
    EXPECT_EQ(view->seen, (std::vector<std::string>{"entered", "updated 15", "prepare", "perform dropped", "conclude"}));

    view->seen.clear();
    // Answering None while the pointer is over the view refuses the drop. The drag then ends with
    // exited, and neither prepare nor perform is called.
    view->answer = DragOperation::None;
    EXPECT_FALSE(appkit_test::dragOnto(*view, pb).performed);
    // No point was given, so the drag goes to the middle of the view: 10 + 100 / 2 = 60.
    EXPECT_EQ(view->seen, (std::vector<std::string>{"entered", "updated 60", "exited"}));

    // A source mask without the answered operation refuses too.
    view->seen.clear();
    view->answer = DragOperation::Move;
    // The view answers Move, but the source allows just Copy. The two have nothing in common, so
    // the result is None.
    EXPECT_EQ(appkit_test::dragOnto(*view, pb, std::nullopt, DragOperation::Copy).operation, DragOperation::None);
    view->unregisterDraggedTypes();
    EXPECT_TRUE(view->registeredDraggedTypes().empty());
}

class HoverView : public View {
public:
    using View::View;
    // Counters instead of flags, so a second enter without an exit in between would show.
    int entered = 0, exited = 0;
    void mouseEntered(const Event &) override { ++entered; }
    void mouseExited(const Event &) override { ++exited; }
};

TEST(ViewHooksTest, MouseMovedTellsTrackingAreaOwnersOfEnterAndExit) {
    appkit_test::AppKitScope scope;
    auto window = Window::make({0, 0, 300, 100});
    window->setContentView(View::make({0, 0, 300, 100}));
    auto keyOnly = std::make_shared<HoverView>(Rect{10, 10, 50, 50});
    auto always = std::make_shared<HoverView>(Rect{100, 10, 50, 50});
    window->contentView()->addSubview(keyOnly);
    window->contentView()->addSubview(always);
    // The rectangle is empty because InVisibleRect makes the area follow the visible part of the
    // view.
    keyOnly->addTrackingArea({{}, TrackingOption::MouseEnteredAndExited | TrackingOption::ActiveInKeyWindow | TrackingOption::InVisibleRect,
                              keyOnly, {}});
    // The area is given in the view's coordinates. With the view at 100,10 it covers x from 100 to
    // 110 and y from 10 to 20 in the window, a small corner of the view.
    always->addTrackingArea({{0, 0, 10, 10}, TrackingOption::MouseEnteredAndExited | TrackingOption::ActiveAlways, always, {}});

    // Not the key window: the key-window area hears nothing, the other one does.
    auto other = Window::make({400, 0, 100, 100});
    // Makes another window key, so the area bound to the key window is inactive while the mouse
    // moves in the first one.
    other->makeKeyAndOrderFront();
    appkit_test::hover(*keyOnly);
    EXPECT_EQ(keyOnly->entered, 0);
    // The point is 5,5 inside the view and within its area. ActiveAlways lets it count although
    // the window is not key.
    appkit_test::moveMouse(window, {105, 15});
    EXPECT_EQ(always->entered, 1);
    appkit_test::moveMouse(window, {106, 16});
    EXPECT_EQ(always->entered, 1);  // still inside: no second enter
    appkit_test::moveMouse(window, {125, 35});  // in the view, outside its 10-point area
    EXPECT_EQ(always->exited, 1);

    window->makeKeyAndOrderFront();
    // The same hover as before. What has changed is that the window is key, so the enter is now
    // reported.
    appkit_test::hover(*keyOnly);
    EXPECT_EQ(keyOnly->entered, 1);
    // This point lies outside both views, so the pointer has left the area.
    appkit_test::moveMouse(window, {250, 80});
    EXPECT_EQ(keyOnly->exited, 1);

    // Areas are set up when a view enters a window.
    class Installing : public View {
    public:
        using View::View;
        int updates = 0;
        void updateTrackingAreas() override { ++updates; }
    };
    auto installing = std::make_shared<Installing>(Rect{0, 0, 5, 5});
    // Making the view is not enough, as areas need a window to belong to.
    EXPECT_EQ(installing->updates, 0);
    window->contentView()->addSubview(installing);
    // Exactly one call on entering. A view that adds its areas in this method would otherwise have
    // them twice.
    EXPECT_EQ(installing->updates, 1);
}

// A hover look does not outlive the pointer's stay: a dialog that comes up under the pointer
// takes it from the window (the key-window area, inactive then, leaves all the same), and when
// the dialog closes the window compares its areas with where the pointer is now.
TEST(ViewHooksTest, ThePointerLeavingTheWindowForADialogEndsEveryHoverAndItsReturnStartsThemAnew) {
    appkit_test::AppKitScope scope;
    auto window = Window::make({0, 0, 300, 100});
    window->setContentView(View::make({0, 0, 300, 100}));
    auto plus = std::make_shared<HoverView>(Rect{10, 10, 30, 30});
    window->contentView()->addSubview(plus);
    // The owner is the view itself, so the enter and exit calls land in its own counters.
    plus->addTrackingArea({{}, TrackingOption::MouseEnteredAndExited | TrackingOption::ActiveInKeyWindow | TrackingOption::InVisibleRect, plus, {}});
    window->makeKeyAndOrderFront();
    appkit_test::hover(*plus);
    ASSERT_EQ(plus->entered, 1);

    // The dialog opens (the window is no longer key) and the pointer goes over to it.
    auto dialog = Window::make({50, 0, 200, 100});
    dialog->makeKeyAndOrderFront();
    // Sends the event through the application, as the platform would, always for the first window
    // and whether or not it is key.
    auto send = [&](EventType type, Point p) { Application::shared().sendEvent(Event::mouse(type, p, window, 0)); };
    // The window is no longer key at this point. The exit must be delivered all the same, or the
    // button would keep its hover look behind the dialog.
    send(EventType::MouseExited, {25, 25});
    EXPECT_EQ(plus->exited, 1) << "the hover ends when the pointer leaves the window";
    // A second exit finds no hover left to end.
    send(EventType::MouseExited, {25, 25});
    EXPECT_EQ(plus->exited, 1) << "once";

    // The dialog closes with the pointer where its Cancel was: the window is key again and the
    // pointer comes back away from the button, which stays plain until it is there again.
    dialog->orderOut();
    window->makeKeyAndOrderFront();
    // The button covers 10 to 40 in both directions, so 200,30 is clear of it. Being key again
    // must not bring the old hover back.
    send(EventType::MouseEntered, {200, 30});
    EXPECT_EQ(plus->entered, 1);
    // Now the pointer is really over the button, which makes this the second enter.
    appkit_test::moveMouse(window, {20, 20});
    EXPECT_EQ(plus->entered, 2);
    // Back straight onto the button: it shows its hover at once, before any move.
    send(EventType::MouseExited, {20, 20});
    // The enter event carries the position, and the areas are compared with it at once. No move is
    // sent in between.
    send(EventType::MouseEntered, {20, 20});
    // The counts run on from the start of the test: two hovers have ended and a third has begun.
    EXPECT_EQ(plus->exited, 2);
    EXPECT_EQ(plus->entered, 3);
}

TEST(ViewHooksTest, AttributedButtonTitlesDrawInTheirFontAndColour) {
    appkit_test::AppKitScope scope;
    auto window = Window::make({0, 0, 200, 60});
    window->setContentView(View::make({0, 0, 200, 60}));
    auto button = Button::withTitle("Connect");
    button->setFrame({10, 10, 120, 30});
    TextAttributes a;
    a.font = Font::boldSystemFont(15);
    a.foregroundColor = Color::systemGreenColor();
    // The string is the same as the plain title, so only the font and colour can show which of the
    // two was drawn.
    button->setAttributedTitle(AttributedString("Connect", a));
    window->contentView()->addSubview(button);
    std::vector<DrawOperation> texts;
    for (auto &op : drawnOperations(*window))
        if (op.kind == DrawOperation::Kind::Text && !op.text.empty()) texts.push_back(op);
    // One text: the attributed title takes the place of the plain one and is not drawn over it.
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].text, "Connect");
    EXPECT_EQ(texts[0].style.font, Font::boldSystemFont(15));
    EXPECT_EQ(texts[0].style.color, Color::systemGreenColor());
}

TEST(ViewHooksTest, MenuCopiesAreIndependent) {
    auto menu = Menu::make("Logs");
    // Held in a local for the whole test, so the pointer can be compared after the copy.
    auto target = std::make_shared<View>();
    auto first = menu->addItemWithTitle("Create Rule", Action("createRule:"), "r");
    first->setTarget(target);
    first->setTag(7);
    menu->addItem(MenuItem::separator());
    auto sub = Menu::make("More");
    sub->addItemWithTitle("Deep", Action("deep:"));
    menu->addItemWithTitle("More")->setSubmenu(sub);

    auto copy = menu->copy();
    ASSERT_EQ(copy->numberOfItems(), 3);
    // The copy has item objects of its own. Sharing them would let a change in one menu show up in
    // the other.
    EXPECT_NE(copy->itemAt(0), first);
    EXPECT_EQ(copy->itemAt(0)->title(), "Create Rule");
    EXPECT_EQ(copy->itemAt(0)->action().name, "createRule:");
    EXPECT_EQ(copy->itemAt(0)->keyEquivalent(), "r");
    EXPECT_EQ(copy->itemAt(0)->tag(), 7);
    // The target is the exception: both items point to the same object, so the copied item still
    // acts on the original receiver.
    EXPECT_EQ(copy->itemAt(0)->target(), target);
    EXPECT_TRUE(copy->itemAt(1)->isSeparatorItem());
    ASSERT_TRUE(copy->itemAt(2)->submenu());
    // Submenus are copied as well, down to their items, and not shared between the two menus.
    EXPECT_NE(copy->itemAt(2)->submenu(), sub);
    EXPECT_EQ(copy->itemAt(2)->submenu()->itemAt(0)->title(), "Deep");
    copy->removeItemAt(0);
    EXPECT_EQ(menu->numberOfItems(), 3);
    // The original item still belongs to its own menu. Copying must not hand it over to the new
    // one.
    EXPECT_EQ(first->menu(), menu);
}

// Clears its whole bounds, as an overlay scroller does before drawing its knob.
class ClearingView : public View {
public:
    using View::View;
    // Clear makes the pixels transparent instead of painting over them. What is then seen depends
    // on the surface being drawn into, which is the point of the test below.
    void drawRect(const Rect &dirty) override {
        auto *ctx = GraphicsContext::current();
        ctx->setCompositingOperation(CompositingOperation::Clear);
        ctx->fillRect(dirty);
    }
};

TEST(ViewHooksTest, ClearingInALayerBackedViewKeepsWhatLiesBelow) {
    appkit_test::AppKitScope scope;
    // Borderless, so no title bar takes up room and the window's points match the 60 by 40 pixels
    // of the context.
    auto window = Window::make({0, 0, 60, 40}, WindowStyle::Borderless);
    auto content = View::make({0, 0, 60, 40});
    content->layer().setBackgroundColor(Color::sRGB(1, 0, 0));
    window->setContentView(content);
    auto layered = std::make_shared<ClearingView>(Rect{0, 0, 20, 40});
    // The one difference between the two clearing views. With a layer the view draws into a
    // surface of its own, so clearing cannot reach the red content behind it.
    layered->setWantsLayer(true);
    auto plain = std::make_shared<ClearingView>(Rect{40, 0, 20, 40});
    content->addSubview(layered);
    content->addSubview(plain);
    CairoGraphicsContext ctx(60, 40);
    drawWindow(*window, ctx);
    // The pixel has its alpha in the top byte, followed by red, green and blue: this is opaque
    // red.
    EXPECT_EQ(ctx.pixel(10, 20), 0xffff0000u);  // the red below shows through the cleared layer
    // Shifting by 24 bits leaves the alpha alone. The colour of a fully transparent pixel does not
    // matter.
    EXPECT_EQ(ctx.pixel(50, 20) >> 24, 0u);     // without a layer the window itself is cleared
}

TEST(ViewHooksTest, SnapshotAtScaleHasScalePixelsPerPoint) {
    appkit_test::AppKitScope scope;
    // Without a title bar the picture is exactly the content, 120 by 40 points.
    auto window = Window::make({0, 0, 120, 40}, WindowStyle::Borderless);
    window->setContentView(View::make({0, 0, 120, 40}));
    std::string path = appkit_test::snapshotTempPath("appkit-scale-2.png");
    ASSERT_TRUE(snapshotAtScale(*window, 2, path));
    appkit_test::PngImage png(path);
    // Checked before the sizes, which mean something only if the file could be read.
    ASSERT_TRUE(png.ok());
    // The scale applies to both sides: 120 * 2 = 240 and 40 * 2 = 80.
    EXPECT_EQ(png.width(), 240);
    EXPECT_EQ(png.height(), 80);
    std::filesystem::remove(path);
}

}  // namespace

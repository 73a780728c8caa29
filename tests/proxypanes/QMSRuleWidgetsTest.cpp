// The rules pane's widgets on their own: the placeholder of the multi-line input, the input's
// grip (bounded by 78 points and the screen's visible frame), the divider's gap and drags, the
// tables' keys, the header's chevron, the row views' tints, the drag handle and the proxy choice
// button's menu.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/Application.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Screen.h"
#include "platform/appkit/WindowRenderer.h"
#include "proxypanes/QMSRuleTableViews.h"
#include "proxypanes/QMSRuleWidgets.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {

class RuleWidgetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        window = Window::make({100, 300, 500, 300});
        window->setContentView(View::make({0, 0, 500, 300}));
    }
    // Releases the window before the screens are reset, since a test may have placed it on a
    // screen it added. Without the reset that screen would still be there for the next test.
    void TearDown() override {
        window.reset();
        Screen::resetScreens();
    }
    // input placed at the content's top-left, 400 wide, laid out in the shown window.
    std::shared_ptr<QMSRuleResizableTextInput> showInput() {
        auto input = QMSRuleResizableTextInput::make();
        window->contentView()->addSubview(input);
        // Only the left edge, the top and the width are fixed. The height is left to the input's
        // own height constraint, which the grip changes, and with the top pinned the input can
        // only grow downward.
        LayoutConstraint::activate({input->leadingAnchor().constraintEqualTo(window->contentView()->leadingAnchor(), 20),
                                    input->topAnchor().constraintEqualTo(window->contentView()->topAnchor(), 20),
                                    input->widthAnchor().constraintEqualToConstant(400)});
        window->makeKeyAndOrderFront();
        window->contentView()->layoutSubtreeIfNeeded();
        return input;
    }

    appkit_test::AppKitScope scope;
    std::shared_ptr<Window> window;
};

TEST_F(RuleWidgetsTest, ThePlaceholderShowsWhileTheInputIsEmpty) {
    auto input = showInput();
    auto text = input->textView();
    auto label = text->placeholderLabel();
    EXPECT_TRUE(label->isHidden()) << "no hint";
    input->setPlaceholderString("com.example.*");
    EXPECT_FALSE(label->isHidden());
    EXPECT_EQ(label->stringValue(), "com.example.*");
    EXPECT_EQ(input->placeholderString(), "com.example.*");
    // The label starts 11 points from the left and ends 9 from the right, 20 in all, with 6 points
    // free above and below.
    EXPECT_EQ(label->frame(), (Rect{11, 6, text->frame().width() - 20, text->frame().height() - 12}));
    EXPECT_DOUBLE_EQ(label->textColor()->resolved(text->effectiveAppearance()).alpha, 1);
    // Clicks on the placeholder reach the text view.
    EXPECT_EQ(text->hitTest(text->convertPointTo({20, 10}, text->superview().get())), text);

    // Typed keys go to the window's first responder, so without this step they would not reach the
    // text view.
    ASSERT_TRUE(window->makeFirstResponder(text));
    appkit_test::typeText("a", window);
    EXPECT_EQ(input->stringValue(), "a");
    EXPECT_TRUE(label->isHidden());
    appkit_test::pressKey(Key::Delete, 0, window, KeyCode::Delete);
    EXPECT_EQ(input->stringValue(), "");
    EXPECT_FALSE(label->isHidden());

    // Text can also change without a key press, through the input or directly on its text view.
    // The label has to follow both ways.
    input->setStringValue("com.example.app");
    EXPECT_TRUE(label->isHidden());
    text->setString("");
    EXPECT_FALSE(label->isHidden());
    // The text is still empty here, so it is the empty hint alone that hides the label.
    input->setPlaceholderString("");
    EXPECT_TRUE(label->isHidden());
}

TEST_F(RuleWidgetsTest, TheGripGrowsTheInputAndTheWindowDownToTheVisibleFrame) {
    // A screen whose visible frame ends 100 points under the window.
    Screen::addScreen(std::make_shared<Screen>(Rect{2000, 0, 1200, 900}, Rect{2000, 200, 1200, 680}, 1.0, 7));
    // The conversion puts the content's lower edge at y 300, whatever height the title bar adds at
    // the top.
    window->setFrame(window->frameRectForContentRect({2100, 300, 500, 300}));
    auto input = showInput();
    const Rect before = window->frame();
    // The limits below rest on this value: from 300 down to the visible frame's edge at 200 there
    // are 100 points of room.
    ASSERT_DOUBLE_EQ(before.minY(), 300);
    // Worked out anew for each drag, because a drag moves the input's lower edge. In an input 400
    // wide the point is x 390, y 5, inside the grip's area of 24 by 10 points that starts at x
    // 376.
    auto grip = [&] {
        const Rect r = input->convertRectToScreen(input->bounds());
        return Point{r.maxX() - 10, r.minY() + 5};
    };
    EXPECT_EQ(input->cursorRects().empty(), true);
    // The input registers its cursor area only when asked to reset, so the list is empty before
    // this call.
    input->resetCursorRects();
    ASSERT_EQ(input->cursorRects().size(), 1u);
    EXPECT_EQ(input->cursorRects()[0].rect, (Rect{376, 0, 24, 10}));

    // Down by 40: both grow by 40.
    Point from = grip();
    // The positions are absolute, not steps to be added up: the drag ends 40 points under the
    // press, not 55. The height therefore goes from 78 to 118.
    appkit_test::dragMouse(window, from, {{from.x, from.y - 15}, {from.x, from.y - 40}});
    EXPECT_DOUBLE_EQ(input->heightConstraint()->constant(), 118);
    EXPECT_DOUBLE_EQ(window->frame().height(), before.height() + 40);
    EXPECT_DOUBLE_EQ(window->frame().minY(), before.minY() - 40);
    // The upper edge stays where it was, because the window's origin moves down by exactly what
    // its height gains.
    EXPECT_DOUBLE_EQ(window->frame().maxY(), before.maxY());
    // Far down: stops where the window reaches the bottom of the visible frame.
    from = grip();
    // After the first drag the window ends at y 260, so only 60 of the 500 points are available.
    // The input goes from 118 to 178 and the window is then 100 points taller than at the start.
    appkit_test::dragMouse(window, from, {{from.x, from.y - 500}});
    EXPECT_DOUBLE_EQ(window->frame().minY(), 200);
    EXPECT_DOUBLE_EQ(input->heightConstraint()->constant(), 178);
    EXPECT_DOUBLE_EQ(window->frame().height(), before.height() + 100);
    // Far up: never under 78 points, and the window gives back exactly what the input grew.
    from = grip();
    // The moves ask for heights of 148, then 177.8, then far less than the minimum. The fractional
    // step matters: if input and window rounded differently, the final frame would not equal the
    // first one exactly.
    appkit_test::dragMouse(window, from, {{from.x, from.y + 30}, {from.x, from.y + 0.2}, {from.x, from.y + 600}});
    EXPECT_DOUBLE_EQ(input->heightConstraint()->constant(), 78);
    EXPECT_EQ(window->frame(), before);

    // A drag that began elsewhere (no press on the grip) changes nothing, whatever the modifiers.
    input->mouseDragged(Event::mouse(EventType::LeftMouseDragged, {300, 10}, window, 1, Modifier::Command | Modifier::Option));
    EXPECT_DOUBLE_EQ(input->heightConstraint()->constant(), 78);
}

TEST_F(RuleWidgetsTest, TheDividerLetsClicksThroughItsGapAndReportsDragsUpwardPositive) {
    auto divider = std::make_shared<QMSRuleDividerView>(Rect{0, 100, 500, 24});
    auto toggle = Button::withTitle("^", Action("toggle:"));
    // Covers x 224 to 250. The divider's centre is at 250 and its gap reaches 40 points to either
    // side, from 210 to 290, so the gap holds a control and still has free room to click through.
    toggle->setFrame({224, 0, 26, 24});
    divider->addSubview(toggle);
    window->contentView()->addSubview(divider);
    window->makeKeyAndOrderFront();
    std::vector<double> moves;
    divider->onDrag = [&](double dy) { moves.push_back(dy); };

    auto root = window->contentView();
    EXPECT_EQ(root->hitTest({237, 112}), toggle);  // on the toggle
    // Just past the toggle's right edge at 250, yet inside the gap: the divider declines the point
    // and the view beneath gets it.
    EXPECT_EQ(root->hitTest({252, 112}), root);    // in the gap, beside the toggles
    EXPECT_EQ(root->hitTest({211, 112}), root);    // 39 points from the centre
    EXPECT_EQ(root->hitTest({209, 112}), divider);  // 41 points from the centre
    EXPECT_EQ(root->hitTest({480, 112}), divider);

    const Point start = window->convertPointToScreen({20, 112});
    // Each move is reported relative to the one before. The first goes up 30, the second ends 10
    // under the start, which is 40 lower than the first. The 20 points sideways and the Shift key
    // leave the reports unchanged.
    appkit_test::dragMouse(window, start, {{20 + start.x, start.y + 30}, {start.x, start.y - 10}}, Modifier::Shift);
    EXPECT_EQ(moves, (std::vector<double>{30, -40}));

    // A drag that started on another view never reaches the divider.
    moves.clear();
    // The press lands at y 50, under the divider, which covers 100 to 124. The first move then
    // crosses it at y 112, so being under the pointer is not enough to start a drag.
    const Point below = window->convertPointToScreen({20, 50});
    appkit_test::dragMouse(window, below, {{below.x, below.y + 62}, {below.x, below.y + 100}});
    // The same rule for an event given to the divider itself: without a press on it there is no
    // drag to continue.
    divider->mouseDragged(Event::mouse(EventType::LeftMouseDragged, {20, 112}, window));
    EXPECT_TRUE(moves.empty());

    divider->resetCursorRects();
    // Two areas and not one, because the cursor must not promise a drag over the gap from 210 to
    // 290, where clicks pass through.
    ASSERT_EQ(divider->cursorRects().size(), 2u);
    EXPECT_EQ(divider->cursorRects()[0].rect, (Rect{0, 0, 210, 24}));
    EXPECT_EQ(divider->cursorRects()[1].rect, (Rect{290, 0, 210, 24}));
}

// Records what reaches it: keys passed on by the table, and the actions it runs.
class KeyRecorder : public View {
public:
    using View::View;
    std::vector<std::string> keys;
    // Does not call the base class, so a key ends here and is counted once. The table is a subview
    // of the recorder, which makes the recorder next in line for keys the table does not use.
    void keyDown(const Event &e) override { keys.push_back(e.characters); }
};

// Three rows unless a test changes the count. The Command-D cases rely on the last one, row 2,
// being taken as the default rule.
struct RuleRows : TableViewDataSource {
    int count = 3;
    int numberOfRows(TableView &) override { return count; }
};

TEST_F(RuleWidgetsTest, CommandDDuplicatesOnlyAnOrdinarySelectedRule) {
    struct Case {
        const char *name;
        int selected;
        unsigned modifiers;
        const char *characters;
        bool targetHandles, duplicated;
    };
    // Caps Lock is tolerated and Shift is not, although both cases send a capital D, so the
    // modifiers decide and not the letter's case. In the last case the target has no such action,
    // and the table must then pass the key on instead of swallowing it.
    const Case cases[] = {
        {"Command-D on a rule", 0, Modifier::Command, "d", true, true},
        {"Command-D with Caps Lock", 1, Modifier::Command | Modifier::CapsLock, "D", true, true},
        {"Command-D on the default rule", 2, Modifier::Command, "d", true, false},
        {"Command-D without a selection", -1, Modifier::Command, "d", true, false},
        {"Command-Shift-D", 0, Modifier::Command | Modifier::Shift, "D", true, false},
        {"Command-Option-D", 0, Modifier::Command | Modifier::Option, "d", true, false},
        {"plain D", 0, 0, "d", true, false},
        {"nobody duplicates", 0, Modifier::Command, "d", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto recorder = std::make_shared<KeyRecorder>(Rect{0, 0, 400, 200});
        auto table = std::make_shared<QMSRuleTableView>(Rect{0, 0, 400, 200});
        auto rows = std::make_shared<RuleRows>();
        table->setDataSource(rows);
        table->reloadData();
        recorder->addSubview(table);
        auto target = std::make_shared<Responder>();
        int duplicates = 0;
        // The action is registered only when the case wants a target that handles it. The table
        // itself is set up the same way either way.
        if (c.targetHandles) target->registerAction("duplicateSelectedRule:", [&](Object *) { ++duplicates; });
        table->setTarget(target);
        // -1 stands for no selection, so the table is left as it was loaded.
        if (c.selected >= 0) table->selectRowIndexes({c.selected});
        table->keyDown(Event::key(EventType::KeyDown, c.characters, 2, c.modifiers, nullptr, c.characters));
        EXPECT_EQ(duplicates, c.duplicated ? 1 : 0);
        // Together with the check before it: a key either duplicates once and stops at the table,
        // or duplicates nothing and is passed on once. It never does both.
        EXPECT_EQ(recorder->keys.size(), c.duplicated ? 0u : 1u);
    }
}

// The editor as the proxy list's delegate: it may move the selected proxy or not.
struct ProxyListDelegate : Responder, TableViewDelegate {};

TEST_F(RuleWidgetsTest, OptionArrowsMoveTheSelectedProxyThroughTheDelegate) {
    auto table = std::make_shared<QMSProxySelectionTableView>(Rect{0, 0, 390, 96});
    auto rows = std::make_shared<RuleRows>();
    table->setDataSource(rows);
    table->reloadData();
    auto delegate = std::make_shared<ProxyListDelegate>();
    std::vector<std::string> moves;
    // The first chosen proxy cannot move up: the editor takes the key and moves nothing.
    delegate->registerAction("moveSelectedProxyUp:", [&](Object *) { moves.push_back("up"); });
    // One object is both the delegate and the responder that holds the action, so the table can
    // find out through its delegate whether anybody handles the move.
    table->setDelegate(std::static_pointer_cast<TableViewDelegate>(delegate));
    table->selectRowIndexes({0});
    // Arrow keys on a real keyboard carry the Function flag as well. The shortcut has to work with
    // it here, and the next event leaves it out.
    table->keyDown(Event::key(EventType::KeyDown, Key::UpArrow, KeyCode::UpArrow, Modifier::Option | Modifier::Function));
    EXPECT_EQ(moves, (std::vector<std::string>{"up"}));
    EXPECT_EQ(table->selectedRow(), 0);
    // Nobody moves down: the table's own handling moves the selection.
    table->keyDown(Event::key(EventType::KeyDown, Key::DownArrow, KeyCode::DownArrow, Modifier::Option));
    EXPECT_EQ(table->selectedRow(), 1);
    // Without Option the arrows only select.
    table->keyDown(Event::key(EventType::KeyDown, Key::UpArrow, KeyCode::UpArrow));
    // The action for moving up is registered, so the list would have grown to two entries if a
    // plain arrow had triggered it.
    EXPECT_EQ(moves.size(), 1u);
    EXPECT_EQ(table->selectedRow(), 0);
}

// The strokes of the header's drawing.
std::vector<DrawOperation> strokes(const RecordingGraphicsContext &ctx) {
    std::vector<DrawOperation> out;
    for (const auto &op : ctx.operations())
        if (op.kind == DrawOperation::Kind::Stroke) out.push_back(op);
    return out;
}

TEST_F(RuleWidgetsTest, TheHeaderDrawsAChevronOnTheSortedColumnOnly) {
    auto table = std::make_shared<QMSRuleTableView>(Rect{0, 0, 300, 100});
    for (const char *id : {"name", "status"}) {
        auto column = TableColumn::make(id, 150);
        column->setTitle(id);
        table->addTableColumn(column);
    }
    auto header = QMSRuleTableHeaderView::make({0, 0, 300, 28});
    table->setHeaderView(header);

    // The width of the title of "status".
    auto statusTitleWidth = [](const RecordingGraphicsContext &ctx) {
        for (const auto &op : ctx.operations())
            if (op.kind == DrawOperation::Kind::Text && op.text == "status") return op.rects.front().width();
        // Marks a title that was not drawn. If it were missing from both drawings the difference
        // below would be 0 and not 12, so the check would still fail.
        return -1.0;
    };
    // Has to be drawn before a sort is set: it shows that an unsorted header has no chevron and
    // gives the title width that the sorted drawings are compared with.
    RecordingGraphicsContext plain;
    drawViewHierarchy(*header, plain);
    EXPECT_TRUE(strokes(plain).empty());

    for (bool ascending : {true, false}) {
        table->setSortDescriptors({{"status", ascending}});
        RecordingGraphicsContext ctx;
        drawViewHierarchy(*header, ctx);
        auto chevrons = strokes(ctx);
        // Fatal, because the code below reads the first stroke. A count of one also shows that the
        // unsorted "name" column got no chevron.
        ASSERT_EQ(chevrons.size(), 1u) << ascending;
        const auto &points = chevrons[0].path.elements();
        ASSERT_EQ(points.size(), 3u);
        const Rect column = header->headerRectOfColumn(1);
        // The middle of the three points is the tip, 8 points in from the column's right edge. The
        // first and last points are the two ends.
        EXPECT_DOUBLE_EQ(points[1].point.x, column.maxX() - 8);
        // A title filling its room ends well before the chevron, not against it.
        double titleEnd = 0;
        for (const auto &op : ctx.operations())
            if (op.kind == DrawOperation::Kind::Text && op.text == "status") titleEnd = op.rects.front().maxX();
        EXPECT_GE(points[0].point.x - titleEnd, 5);
        // On the flipped header the tip points up (smaller y) for an ascending sort, down otherwise.
        ASSERT_TRUE(header->isFlipped());
        // Turns the sign for both directions. With the middle of the header at y 14, an ascending
        // sort has its tip at 12 and its ends at 16, and a descending one has its tip at 16 and
        // its ends at 12.
        const double up = ascending ? 1 : -1;
        EXPECT_DOUBLE_EQ(points[1].point.y, column.midY() - 2 * up);
        EXPECT_DOUBLE_EQ(points[0].point.y, column.midY() + 2 * up);
        EXPECT_DOUBLE_EQ(points[2].point.y, column.midY() + 2 * up);
        EXPECT_DOUBLE_EQ(chevrons[0].state.lineWidth, 1.5);
        // The sorted title gives up 12 more points for the chevron.
        EXPECT_DOUBLE_EQ(statusTitleWidth(plain) - statusTitleWidth(ctx), 12);
    }
}

TEST_F(RuleWidgetsTest, RowViewsTintMonitorAndDefaultRows) {
    // Returns the opacity of each fill in the order of painting, so the last entry belongs to the
    // layer on top.
    auto fills = [](QMSRuleTableRowView &row) {
        RecordingGraphicsContext ctx;
        drawViewHierarchy(row, ctx);
        std::vector<double> alphas;
        for (const auto &op : ctx.operations())
            if (op.kind == DrawOperation::Kind::Fill) alphas.push_back(op.state.fill.alpha);
        return alphas;
    };
    // Has all three states at once, to show that the tints are painted over one another and that
    // none replaces another.
    QMSRuleTableRowView monitor(Rect{0, 0, 300, 26});
    monitor.setMonitorRow(true);
    monitor.setAlternateRow(true);
    monitor.setSelected(true);
    const auto m = fills(monitor);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_NEAR(m[2], 0.2, 1e-9);
    QMSRuleTableRowView defaultRule(Rect{0, 0, 300, 34});
    defaultRule.setDefaultRule(true);
    defaultRule.setSelected(true);
    const auto d = fills(defaultRule);
    ASSERT_EQ(d.size(), 3u);
    // Slightly weaker than the 0.2 on the monitor row, so the two kinds of row are told apart even
    // when both are selected.
    EXPECT_NEAR(d[2], 0.18, 1e-9);
    // The row is selected, yet its cells are told that the background is normal. They keep their
    // ordinary text colours, which suits a tint this faint.
    EXPECT_EQ(defaultRule.interiorBackgroundStyle(), BackgroundStyle::Normal);
}

TEST_F(RuleWidgetsTest, TheDragHandleHandsThePressToItsTable) {
    auto table = std::make_shared<QMSRuleTableView>(Rect{0, 0, 300, 102});
    table->addTableColumn(TableColumn::make("enabled", 300));
    table->setRowHeight(34);
    // Without spacing, the three rows of 34 points fill the table's 102 exactly, and row 1 covers
    // y 34 to 68.
    table->setIntercellSpacing({0, 0});
    auto rows = std::make_shared<RuleRows>();
    table->setDataSource(rows);
    table->reloadData();
    auto scroll = ScrollView::make({0, 0, 300, 130});
    scroll->setDocumentView(table);
    window->contentView()->addSubview(scroll);
    // Lies at y 39 to 63, wholly inside row 1, so a press at its centre belongs to that row and no
    // other.
    auto handle = QMSRuleDragHandleView::make({10, table->rectOfRow(1).minY() + 5, 24, 24});
    table->addSubview(handle);
    window->makeKeyAndOrderFront();
    EXPECT_TRUE(handle->image());

    const Rect onScreen = handle->convertRectToScreen(handle->bounds());
    // No positions are given, so this is a press and a release in place. The press lands on the
    // handle, and the row gets selected only because the handle passes it on to the table.
    appkit_test::dragMouse(window, {onScreen.midX(), onScreen.midY()}, {});
    EXPECT_EQ(table->selectedRow(), 1);

    // Without a table around it, the handle is a plain image.
    auto alone = QMSRuleDragHandleView::make({400, 10, 24, 24});
    window->contentView()->addSubview(alone);
    const Rect aloneOnScreen = alone->convertRectToScreen(alone->bounds());
    // This handle sits at x 400, outside the scroll view, which is 300 wide. Pressing and dragging
    // it must leave the table's selection as it was.
    appkit_test::dragMouse(window, {aloneOnScreen.midX(), aloneOnScreen.midY()}, {{aloneOnScreen.midX(), aloneOnScreen.midY() - 20}});
    EXPECT_EQ(table->selectedRow(), 1);
}

TEST_F(RuleWidgetsTest, TheProxyButtonShowsItsChoiceListInTheOpenMenu) {
    auto button = QMSAnchoredPopUpButton::regularSelectionPopUpButton<QMSProxyChoicePopUpButton>();
    button->setFrame({20, 20, 390, 32});
    button->addItemWithTitle("Proxy Server");
    auto list = std::make_shared<TableView>(Rect{0, 0, 390, 64});
    auto rows = std::make_shared<RuleRows>();
    list->setDataSource(rows);
    list->reloadData();
    auto choices = ScrollView::make({0, 0, 390, 64});
    choices->setDocumentView(list);
    button->choiceView = choices;
    int prepared = 0;
    // Counts the calls, to show that the list is prepared once for one opening of the menu.
    button->prepareChoiceView = [&] { ++prepared; };
    window->contentView()->addSubview(button);
    window->makeKeyAndOrderFront();

    std::shared_ptr<View> shown;
    // Runs while the menu is open. The item's view has to be picked up here, because the button
    // has taken it off the item again by the time the click returns.
    scope.responder->onMenu = [&](Menu &menu) {
        shown = menu.itemAt(0)->view();
        // The list works while the menu is open.
        list->clickRow(2);
    };
    appkit_test::click(*button);
    EXPECT_EQ(prepared, 1);
    EXPECT_EQ(shown, choices);
    EXPECT_EQ(list->selectedRow(), 2);
    // After closing, the item no longer holds the list, so the button is back to an item with only
    // a title.
    EXPECT_EQ(button->itemAtIndex(0)->view(), nullptr);
    // Selecting a row in the list does not touch the button's title. Turning a choice into a title
    // is not done by the button itself.
    EXPECT_EQ(button->titleOfSelectedItem(), "Proxy Server");
}

}  // namespace

// Drags inside the application: a table row dragged over other views, dropped where the button
// comes up, cancelled with Escape; the image follows the pointer and the source hears the end.

#include <gtest/gtest.h>

#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/Bitmap.h"
#include "platform/appkit/DraggingSession.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/WindowRenderer.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {

// A cell's content: a black mark.
class Mark : public View {
public:
    using View::View;
    // Fills the whole bounds, so a pixel sampled at the middle of the mark's frame is black; with
    // no current graphics context nothing is drawn.
    void drawRect(const Rect &) override {
        if (auto *ctx = GraphicsContext::current()) {
            ctx->setFillColor(Color::black());
            ctx->fillRect(bounds());
        }
    }
};

// A row's cell, with a black mark 60 points in.
const Rect kMark{60, 3, 20, 8};

// One object serves as both data source and delegate, so a single log keeps the table's callbacks
// in the order they came. Tests read it from the end, because how many validate lines a drag
// leaves depends on how many moves it made.
struct Rows : TableViewDataSource, TableViewDelegate {
    std::vector<std::string> log;
    int numberOfRows(TableView &) override { return 6; }
    std::shared_ptr<View> viewFor(TableView &, TableColumn *, int) override {
        auto cell = std::make_shared<TableCellView>();
        cell->addSubview(std::make_shared<Mark>(kMark));
        return cell;
    }
    // The dragged row travels as its number in text under "test.row", the type the bin registers
    // for and both drop handlers read back.
    std::optional<PasteboardItem> pasteboardWriterForRow(TableView &, int row) override {
        PasteboardItem item;
        item.setString(std::to_string(row), "test.row");
        return item;
    }
    void draggingSessionWillBegin(TableView &, const IndexSet &rows) override { log.push_back("begin " + std::to_string(*rows.begin())); }
    void draggingSessionEnded(TableView &, unsigned operation) override { log.push_back("ended " + std::to_string(operation)); }
    // Answers Move for whatever place it is asked about, where the bin answers Copy, so the number
    // in the source's "ended" line tells which destination took the drag.
    unsigned validateDrop(TableView &, DraggingInfo &, int row, DropOperation op) override {
        log.push_back("validate " + std::to_string(row) + (op == DropOperation::On ? " on" : " above"));
        return DragOperation::Move;
    }
    // Logs the target row first and the dragged row second: "accept 4 0" is row 0 dropped on or
    // above row 4. A missing string shows as "?" instead of failing here.
    bool acceptDrop(TableView &, DraggingInfo &info, int row, DropOperation) override {
        log.push_back("accept " + std::to_string(row) + " " + info.pasteboard->stringForType("test.row").value_or("?"));
        return true;
    }
};

// A view that takes rows and tells what it heard.
class Bin : public View {
public:
    using View::View;
    std::vector<std::string> heard;
    unsigned draggingEntered(DraggingInfo &) override { heard.push_back("entered"); return DragOperation::Copy; }
    // Not logged, unlike its neighbours, so heard doesn't depend on how many moves are made inside
    // the bin.
    unsigned draggingUpdated(DraggingInfo &) override { return DragOperation::Copy; }
    void draggingExited(DraggingInfo *) override { heard.push_back("exited"); }
    bool performDragOperation(DraggingInfo &info) override {
        heard.push_back("perform " + info.pasteboard->stringForType("test.row").value_or("?"));
        return true;
    }
    void concludeDragOperation(DraggingInfo *) override { heard.push_back("conclude"); }
};

// A table (left, 200 x 200, rows from the top) and a bin (right) in a 400 x 200 window.
struct DragWindow {
    std::shared_ptr<Rows> rows = std::make_shared<Rows>();
    std::shared_ptr<TableView> table = std::make_shared<TableView>(Rect{0, 0, 200, 200});
    std::shared_ptr<Bin> bin = std::make_shared<Bin>(Rect{250, 50, 100, 100});
    std::shared_ptr<Window> window = Window::make({100, 100, 400, 200});
    // The bin alone is registered for the row type here; a test that wants the table to take rows
    // registers it itself. The header is removed so that rows start at the table's top edge, which
    // rowCentre relies on, and reloadData comes after the data source and delegate are set, since
    // the rows come from them.
    DragWindow() {
        table->addTableColumn(TableColumn::make("name", 180));
        table->setHeaderView(nullptr);
        table->setDataSource(rows);
        table->setDelegate(rows);
        auto scroll = ScrollView::make({0, 0, 200, 200});
        scroll->setDocumentView(table);
        bin->registerForDraggedTypes({"test.row"});
        auto content = View::make({0, 0, 400, 200});
        content->addSubview(scroll);
        content->addSubview(bin);
        window->setContentView(content);
        table->reloadData();
        window->makeKeyAndOrderFront();
    }
    // Row rectangles are measured down from the top, window points up from the bottom, so y is
    // flipped with the window's height of 200: a row centred at 30 in the table is pressed at 170
    // in the window. The x of 50 lies left of the black mark.
    Point rowCentre(int row) const { return {50, 200 - table->rectOfRow(row).midY()}; }
    void send(EventType type, Point p) { Application::shared().sendEvent(Event::mouse(type, p, window, 1)); }
};

// The first point is the bin's centre (250 + 50, 50 + 50). The second lies in the gap between the
// table's right edge at 200 and the bin's left edge at 250, so it hits neither.
const Point kInBin{300, 100}, kOutside{220, 100};

}  // namespace

TEST(DraggingSessionTest, ARowDraggedOverTheBinIsDroppedWhereTheButtonComesUp) {
    appkit_test::AppKitScope scope;
    DragWindow w;
    Point start = w.rowCentre(2);
    w.send(EventType::LeftMouseDown, start);
    w.send(EventType::LeftMouseDragged, {start.x + 2, start.y});
    EXPECT_FALSE(DraggingSession::current()) << "not past the slop yet";
    w.send(EventType::LeftMouseDragged, {start.x + 10, start.y});
    // Kept in a local so the session can still be asked for its state after current() has let go
    // of it.
    auto session = DraggingSession::current();
    ASSERT_TRUE(session);
    EXPECT_EQ(w.rows->log, std::vector<std::string>{"begin 2"});
    // Taken with the pointer at start.x + 10, so the shifts below are measured from there and not
    // from the press: with start.x at 50, moving to the bin shifts the image by 300 - 60 = 240.
    Rect image = session->draggedImageFrame();

    w.send(EventType::LeftMouseDragged, kInBin);
    EXPECT_EQ(session->destination(), w.bin);
    // The image moved with the pointer.
    EXPECT_DOUBLE_EQ(session->draggedImageFrame().minX() - image.minX(), kInBin.x - (start.x + 10));
    EXPECT_DOUBLE_EQ(session->draggedImageFrame().minY() - image.minY(), kInBin.y - start.y);
    w.send(EventType::LeftMouseDragged, kOutside);
    EXPECT_EQ(session->destination(), nullptr);
    w.send(EventType::LeftMouseDragged, kInBin);
    // A second move inside the bin must not count as another entry; the list below has one
    // "entered" for each time the pointer came in.
    w.send(EventType::LeftMouseDragged, {kInBin.x + 5, kInBin.y});
    w.send(EventType::LeftMouseUp, {kInBin.x + 5, kInBin.y});
    EXPECT_EQ(w.bin->heard, (std::vector<std::string>{"entered", "exited", "entered", "perform 2", "conclude"}));
    EXPECT_EQ(w.rows->log.back(), "ended " + std::to_string(DragOperation::Copy));
    EXPECT_FALSE(DraggingSession::current());
    EXPECT_FALSE(session->isActive());

    // Released where nothing takes it: the source hears none.
    w.send(EventType::LeftMouseDown, w.rowCentre(1));
    // One long move is enough both to pass the slop and to begin the session.
    w.send(EventType::LeftMouseDragged, kOutside);
    w.send(EventType::LeftMouseUp, kOutside);
    EXPECT_EQ(w.rows->log.back(), "ended 0");
}

TEST(DraggingSessionTest, EscapeCancelsAndRowsDropBetweenOrOnRowsOfATable) {
    appkit_test::AppKitScope scope;
    DragWindow w;
    w.send(EventType::LeftMouseDown, w.rowCentre(0));
    w.send(EventType::LeftMouseDragged, kInBin);
    ASSERT_TRUE(DraggingSession::current());
    appkit_test::pressEscape(w.window);
    EXPECT_FALSE(DraggingSession::current());
    // A cancel leaves the destination with "exited" and without "perform" or "conclude".
    EXPECT_EQ(w.bin->heard, (std::vector<std::string>{"entered", "exited"}));
    EXPECT_EQ(w.rows->log.back(), "ended 0");
    w.send(EventType::LeftMouseUp, kInBin);
    EXPECT_EQ(w.bin->heard.size(), 2u) << "the release after a cancel drops nothing";

    // The table itself takes rows: on the middle of row 4, or above row 4 near its top edge.
    w.table->registerForDraggedTypes({"test.row"});
    // Drops the first drag's lines, so the size check below counts this drag alone.
    w.rows->log.clear();
    Rect four = w.table->rectOfRow(4);
    w.send(EventType::LeftMouseDown, w.rowCentre(0));
    // One point below the row's top edge, flipped to window coordinates: close enough to the
    // boundary to mean "above" and not "on".
    w.send(EventType::LeftMouseDragged, {50, 200 - (four.minY() + 1)});
    EXPECT_EQ(w.rows->log.back(), "validate 4 above");
    w.send(EventType::LeftMouseDragged, w.rowCentre(4));
    w.send(EventType::LeftMouseUp, w.rowCentre(4));
    ASSERT_GE(w.rows->log.size(), 3u);
    // Second from the end, because the source hears "ended" right after the table accepted.
    EXPECT_EQ(w.rows->log[w.rows->log.size() - 2], "accept 4 0");
    EXPECT_EQ(w.rows->log.back(), "ended " + std::to_string(DragOperation::Move));
}

namespace {

// Each colour channel, cut from the packed value by shift and mask, must be below 80 of 255, so a
// slightly blended black still passes.
bool dark(std::uint32_t argb) { return ((argb >> 16) & 0xFF) < 0x50 && ((argb >> 8) & 0xFF) < 0x50 && (argb & 0xFF) < 0x50; }
// The accent colour (blue), drawn at full strength.
bool accent(std::uint32_t argb) { return ((argb >> 16) & 0xFF) < 0x50 && (argb & 0xFF) > 0xC0; }
// Blue is left out, so a pale tint counts as well as white. Since this needs strong red and accent
// needs weak red, no pixel can be both.
bool light(std::uint32_t argb) { return ((argb >> 16) & 0xFF) > 0xC0 && ((argb >> 8) & 0xFF) > 0xC0; }

}  // namespace

TEST(DraggingSessionTest, ATableDrawsTheDropOnTargetAsAnOutlineAndDropsBetweenRowsAsALine) {
    appkit_test::AppKitScope scope;
    DragWindow w;
    w.table->registerForDraggedTypes({"test.row"});
    const Rect four = w.table->rectOfRow(4);
    // Draws the table as it stands at the call, so each state needs a new render. A lambda that
    // returns a value can't use ASSERT, so after a failed render a 1 x 1 bitmap takes the result's
    // place.
    auto render = [&] {
        auto bitmap = renderViewToBitmap(*w.table);
        EXPECT_TRUE(bitmap);
        return bitmap ? *bitmap : *Bitmap::create(1, 1);
    };
    // The middle of the black mark in row 4: x is 60 + 10 = 70, y is the row's top plus 3 + 4 = 7.
    const int markX = int(kMark.midX()), markY = int(four.minY() + kMark.midY());
    // At 140 the pixel is right of the mark, which ends at 80, and inside the 180 wide column, so
    // just background and drop feedback can show there.
    const int plainX = 140, edgeY = int(four.minY());

    w.send(EventType::LeftMouseDown, w.rowCentre(0));
    w.send(EventType::LeftMouseDragged, w.rowCentre(4));
    ASSERT_TRUE(w.table->dropFeedback());
    EXPECT_EQ(w.table->dropFeedback()->operation, DropOperation::On);
    Bitmap on = render();
    EXPECT_TRUE(dark(on.pixel(markX, markY))) << "the target row's content shows: " << std::hex << on.pixel(markX, markY);
    EXPECT_TRUE(light(on.pixel(plainX, int(four.midY())))) << "a light tint, not a block: " << std::hex << on.pixel(plainX, int(four.midY()));
    EXPECT_TRUE(accent(on.pixel(plainX, int(four.minY()) + 2))) << "the outline: " << std::hex << on.pixel(plainX, int(four.minY()) + 2);
    // The row above the target stays free of the accent colour.
    EXPECT_FALSE(accent(on.pixel(plainX, int(w.table->rectOfRow(3).midY()))));

    // Near the top edge of row 4: a line on the boundary above it with a circle at its start,
    // the rows on either side untouched.
    w.send(EventType::LeftMouseDragged, {50, 200 - (four.minY() + 1)});
    ASSERT_TRUE(w.table->dropFeedback());
    EXPECT_EQ(w.table->dropFeedback()->operation, DropOperation::Above);
    Bitmap above = render();
    EXPECT_TRUE(accent(above.pixel(plainX, edgeY))) << std::hex << above.pixel(plainX, edgeY);
    // At x 2 the boundary crosses the ring of the circle, at x 5 its empty inside; the pair of
    // checks tells a ring from a filled dot.
    EXPECT_TRUE(accent(above.pixel(2, edgeY))) << "the circle's left side: " << std::hex << above.pixel(2, edgeY);
    EXPECT_FALSE(accent(above.pixel(5, edgeY))) << "the circle is open";
    EXPECT_TRUE(light(above.pixel(plainX, int(four.midY()))));
    EXPECT_TRUE(dark(above.pixel(markX, markY)));

    // Dropped: the feedback goes.
    w.send(EventType::LeftMouseUp, {50, 200 - (four.minY() + 1)});
    EXPECT_FALSE(w.table->dropFeedback());
    // Rendered afresh, since the earlier bitmaps keep the old picture.
    EXPECT_FALSE(accent(render().pixel(plainX, edgeY)));
}

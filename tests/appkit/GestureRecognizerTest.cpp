// Click gesture recognisers: a run of clicks of the required count over the view (or a view in
// it) sends the action once; other counts, other views and disabled recognisers send nothing.

#include <gtest/gtest.h>

#include "platform/appkit/GestureRecognizer.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/WindowRenderer.h"
#include "platform/appkit/Window.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {

TEST(GestureRecognizerTest, ADoubleClickRecognizerFiresOnTheSecondClickOverItsViewOrItsSubviews) {
    appkit_test::AppKitScope scope;
    auto window = Window::make({0, 0, 300, 200});
    auto content = View::make({0, 0, 300, 200});
    window->setContentView(content);
    auto chart = View::make({10, 10, 200, 100});
    auto label = TextField::labelWithString("inside");
    label->setFrame({5, 5, 80, 17});
    chart->addSubview(label);
    content->addSubview(chart);
    auto other = View::make({220, 10, 60, 60});
    content->addSubview(other);

    int fired = 0;
    Point where;
    // The target is empty because the closure does the work; the final 2 is the required click
    // count.
    auto recognizer = std::make_shared<ClickGestureRecognizer>(
        std::weak_ptr<Responder>(), Action("chartDoubleClicked:", [&](Object *sender) {
            ++fired;
            where = static_cast<GestureRecognizer *>(sender)->locationInView();
        }),
        2);
    addGestureRecognizer(*chart, recognizer);
    EXPECT_EQ(recognizer->view(), chart);

    // A null view converts to window coordinates, which clickAt expects.
    const Point inChart = chart->convertPointTo({50, 40}, nullptr);
    appkit_test::clickAt(window, inChart, 1);
    EXPECT_EQ(fired, 0) << "a single click is not the gesture";
    appkit_test::clickAt(window, inChart, 2);
    EXPECT_EQ(fired, 1);
    EXPECT_DOUBLE_EQ(where.x, 50);
    EXPECT_DOUBLE_EQ(where.y, 40);
    // The label sits at (5, 5) in the chart, so this click lands at (15, 13) there: the recogniser
    // on the parent still sees it.
    appkit_test::clickAt(window, label->convertPointTo({10, 8}, nullptr), 2);
    EXPECT_EQ(fired, 2) << "a double click on a view inside counts";
    appkit_test::clickAt(window, other->convertPointTo({10, 10}, nullptr), 2);
    EXPECT_EQ(fired, 2) << "elsewhere it does not";

    recognizer->setEnabled(false);
    appkit_test::clickAt(window, inChart, 2);
    EXPECT_EQ(fired, 2);
    // Enabled again before removal, so that the silence after the next double click can only come
    // from the removal.
    recognizer->setEnabled(true);
    removeGestureRecognizer(*chart, recognizer);
    // Removal also clears the recogniser's link back to its view.
    EXPECT_FALSE(recognizer->view());
    appkit_test::clickAt(window, inChart, 2);
    EXPECT_EQ(fired, 2);
}

TEST(GestureRecognizerTest, APanFollowsThePressedButtonToItsRelease) {
    appkit_test::AppKitScope scope;
    auto window = Window::make({0, 0, 300, 200});
    auto content = View::make({0, 0, 300, 200});
    window->setContentView(content);
    auto handle = View::make({10, 10, 100, 40});
    content->addSubview(handle);
    std::vector<std::pair<GestureRecognizer::State, Point>> seen;
    // Declared before it is assigned because the action captures it by reference and reads its
    // state; the action runs only once events arrive, when the pointer is set.
    std::shared_ptr<PanGestureRecognizer> pan;
    pan = std::make_shared<PanGestureRecognizer>(std::weak_ptr<Responder>(), Action("pan:", [&](Object *) {
                                                     seen.emplace_back(pan->state(), pan->translationInView(content.get()));
                                                 }));
    addGestureRecognizer(*handle, pan);

    // A click is no pan.
    appkit_test::clickAt(window, handle->convertPointTo({5, 5}, nullptr), 1);
    EXPECT_TRUE(seen.empty());

    const Point from = handle->convertPointTo({20, 20}, nullptr);
    // Offsets are taken from the press point. Three moves and the release make four action calls:
    // one Began, two Changed and one Ended.
    appkit_test::dragMouse(window, from, {{from.x + 3, from.y}, {from.x + 8, from.y + 6}, {from.x + 150, from.y - 5}});
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].first, GestureRecognizer::State::Began);
    EXPECT_EQ(seen[1].first, GestureRecognizer::State::Changed);
    EXPECT_EQ(seen[2].first, GestureRecognizer::State::Changed);
    EXPECT_EQ(seen[3].first, GestureRecognizer::State::Ended);
    // The translation is the total since the press, not the step since the last move, which would
    // be 5 here.
    EXPECT_DOUBLE_EQ(seen[1].second.x, 8);
    EXPECT_DOUBLE_EQ(seen[1].second.y, 6);
    // Followed beyond its view, to the release.
    EXPECT_DOUBLE_EQ(seen[2].second.x, 150);
    // The action saw Ended during the release; afterwards the recogniser is back at Possible,
    // ready for another drag.
    EXPECT_EQ(pan->state(), GestureRecognizer::State::Possible);
}

TEST(GestureRecognizerTest, PushedCursorsStackAndAViewRendersAlone) {
    // The cursor stack is shared by free functions, not owned by a view, so this test relies on
    // finding it empty and leaves it empty.
    EXPECT_EQ(pushedCursor(), std::nullopt);
    pushCursor(Cursor::OpenHand);
    pushCursor(Cursor::ClosedHand);
    EXPECT_EQ(pushedCursor(), Cursor::ClosedHand);
    popCursor();
    EXPECT_EQ(pushedCursor(), Cursor::OpenHand);
    popCursor();
    popCursor();  // an empty stack stays empty
    EXPECT_EQ(pushedCursor(), std::nullopt);

    appkit_test::AppKitScope scope;
    auto holder = View::make({0, 0, 200, 100});
    auto tile = View::make({50, 20, 40, 30});
    tile->setWantsLayer(true);
    tile->layer().setBackgroundColor(Color::sRGB(1, 0, 0));
    auto corner = View::make({0, 0, 10, 10});  // bottom-left in the tile's unflipped space
    corner->setWantsLayer(true);
    corner->layer().setBackgroundColor(Color::sRGB(0, 0, 1));
    tile->addSubview(corner);
    holder->addSubview(tile);
    // At scale 2 the 40 by 30 point tile becomes 80 by 60 pixels. Its position in the holder plays
    // no part: the bitmap starts at the tile's own corner.
    auto bitmap = renderViewToBitmap(*tile, 2);
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->width(), 80);
    EXPECT_EQ(bitmap->height(), 60);
    // Bitmap rows count from the top, while the tile's y grows upward. The 10 point corner view
    // therefore fills pixel columns 0 to 19 and rows 40 to 59, which holds (5, 55) but not (70,
    // 10).
    EXPECT_EQ(bitmap->pixel(70, 10), 0xFFFF0000u);  // top right: the tile
    EXPECT_EQ(bitmap->pixel(5, 55), 0xFF0000FFu);   // bottom left: the corner view
    // A view with zero width has no pixels to draw, so the result is empty, not a bitmap of size
    // zero.
    EXPECT_FALSE(renderViewToBitmap(*View::make({0, 0, 0, 10})));
}

}  // namespace

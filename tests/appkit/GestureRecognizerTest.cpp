// Click gesture recognisers: a run of clicks of the required count over the view (or a view in
// it) sends the action once; other counts, other views and disabled recognisers send nothing.

#include <gtest/gtest.h>

#include "platform/appkit/GestureRecognizer.h"
#include "platform/appkit/TextField.h"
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
    auto recognizer = std::make_shared<ClickGestureRecognizer>(
        std::weak_ptr<Responder>(), Action("chartDoubleClicked:", [&](Object *sender) {
            ++fired;
            where = static_cast<GestureRecognizer *>(sender)->locationInView();
        }),
        2);
    addGestureRecognizer(*chart, recognizer);
    EXPECT_EQ(recognizer->view(), chart);

    const Point inChart = chart->convertPointTo({50, 40}, nullptr);
    appkit_test::clickAt(window, inChart, 1);
    EXPECT_EQ(fired, 0) << "a single click is not the gesture";
    appkit_test::clickAt(window, inChart, 2);
    EXPECT_EQ(fired, 1);
    EXPECT_DOUBLE_EQ(where.x, 50);
    EXPECT_DOUBLE_EQ(where.y, 40);
    appkit_test::clickAt(window, label->convertPointTo({10, 8}, nullptr), 2);
    EXPECT_EQ(fired, 2) << "a double click on a view inside counts";
    appkit_test::clickAt(window, other->convertPointTo({10, 10}, nullptr), 2);
    EXPECT_EQ(fired, 2) << "elsewhere it does not";

    recognizer->setEnabled(false);
    appkit_test::clickAt(window, inChart, 2);
    EXPECT_EQ(fired, 2);
    recognizer->setEnabled(true);
    removeGestureRecognizer(*chart, recognizer);
    EXPECT_FALSE(recognizer->view());
    appkit_test::clickAt(window, inChart, 2);
    EXPECT_EQ(fired, 2);
}

}  // namespace

// Hooks that widgets above the toolkit build on: a field's text rectangles, a control's pressed
// state, layer shadows, scroller flashing and knob state, scroller classes by name, the size of a
// menu, and the rarer panel delegate calls.

#include <cmath>

#include <gtest/gtest.h>

#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/SavePanel.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/WindowRenderer.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {

// Keeps the last 20 points free (a marker button sits there) and narrows the editor further.
class MarkedField : public TextField {
public:
    using TextField::TextField;
    // The 20 points come off without a lower limit, so a field 15 points wide asks for a title
    // width of 15 - 20 = -5. The test of the squeezed field relies on this.
    Rect titleRectForBounds(const Rect &b) const override { return {b.minX(), b.minY(), b.width() - 20, b.height()}; }
    // The base call does the real placing of the editor. The list then keeps the frame that was
    // passed in, so its length tells how often the editor was placed through this method.
    void editWithFrame(FieldEditor &editor, const Rect &frame) override {
        TextField::editWithFrame(editor, frame);
        framesSeen.push_back(frame);
    }
    std::vector<Rect> framesSeen;
};

// Passes each change on to Control before noting it, so isHighlighted() keeps working and the list
// shows the changes in the order they came.
class ControlPressRecorder : public Control {
public:
    using Control::Control;
    void setHighlighted(bool highlighted) override {
        Control::setHighlighted(highlighted);
        seen.push_back(highlighted);
    }
    std::vector<bool> seen;
};

// The subclass narrows its title rectangle alone. The editor and the drawing must both pick that
// up, or the text would jump when editing starts. The fake metrics stay installed until the last
// line takes them out.
TEST(ToolkitHooksTest, TheFieldEditorAndTheDrawingUseTheFieldsTextRectangles) {
    appkit_test::AppKitScope scope;
    TextMetrics::install(std::make_shared<FakeTextMetrics>());
    auto window = Window::make({0, 0, 300, 100});
    window->setContentView(View::make({0, 0, 300, 100}));
    auto field = std::make_shared<MarkedField>(Rect{10, 10, 200, 22});
    field->setStringValue("text");
    window->contentView()->addSubview(field);
    window->makeKeyAndOrderFront();
    ASSERT_TRUE(appkit_test::focus(*field));
    // The editor's frame is in the field's own coordinates: the origin is 0,0 although the field
    // sits at 10,10, and the width is 200 - 20 = 180.
    EXPECT_EQ(field->currentEditor()->frame(), (Rect{0, 0, 180, 22}));
    // Taking focus must place the editor through the override exactly once.
    ASSERT_EQ(field->framesSeen.size(), 1u);
    // A field resized while it is edited places its editor anew.
    field->setFrame({10, 10, 260, 22});
    // The title rectangle is worked out again from the new bounds: 260 - 20 = 240.
    EXPECT_EQ(field->currentEditor()->frame(), (Rect{0, 0, 240, 22}));
    field->setFrame({10, 10, 200, 22});
    EXPECT_EQ(field->drawingRectForBounds(field->bounds()), (Rect{0, 0, 180, 22}));
    // Without an override the title rectangle is the bounds passed in, unchanged.
    EXPECT_EQ(TextField().titleRectForBounds({1, 2, 3, 4}), (Rect{1, 2, 3, 4}));

    // The text is drawn inside the drawing rectangle; a field without room draws no text.
    RecordingGraphicsContext ctx;
    drawViewHierarchy(*field, ctx);
    bool drewText = false;
    for (const auto &op : ctx.operations())
        if (op.kind == DrawOperation::Kind::Text && op.text == "text") {
            drewText = true;
            // The first rectangle is read on the next line, so an operation without one has to end
            // the test here.
            ASSERT_FALSE(op.rects.empty());
            EXPECT_LE(op.rects[0].maxX(), 180);
        }
    EXPECT_TRUE(drewText) << ctx.dump();
    // 15 points less the 20 reserved ones leave nothing to draw in.
    auto squeezed = std::make_shared<MarkedField>(Rect{0, 0, 15, 22});
    squeezed->setStringValue("hidden");
    RecordingGraphicsContext none;
    drawViewHierarchy(*squeezed, none);
    // The opening quote is part of the search, so a text operation with other words than "hidden"
    // would be found too.
    EXPECT_EQ(none.dump().find("text \""), std::string::npos) << none.dump();
    TextMetrics::install(nullptr);
}

TEST(ToolkitHooksTest, SecureFieldsDrawBulletsNeverTheirText) {
    auto field = SecureTextField::make({0, 0, 200, 22});
    // Eight letters, but nine bytes in UTF-8, as the ä takes two. The bullets expected below
    // number eight, one for each letter.
    field->setStringValue("pässword");
    RecordingGraphicsContext ctx;
    drawViewHierarchy(*field, ctx);
    EXPECT_EQ(ctx.dump().find("pässword"), std::string::npos);
    EXPECT_NE(ctx.dump().find("\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\""), std::string::npos) << ctx.dump();
}

TEST(ToolkitHooksTest, AControlIsHighlightedWhileTheMouseIsDownAndSubclassesHearIt) {
    // The control stands in no window and no mouse-up is sent, so the single mouseDown call must
    // both set the highlight and take it back before it returns.
    auto control = std::make_shared<ControlPressRecorder>(Rect{0, 0, 20, 20});
    EXPECT_FALSE(control->isHighlighted());
    control->mouseDown(Event::mouse(EventType::LeftMouseDown, {5, 5}));
    EXPECT_EQ(control->seen, (std::vector<bool>{true, false}));
    control->setHighlighted(true);
    EXPECT_TRUE(control->isHighlighted());
}

TEST(ToolkitHooksTest, LayerShadowsKeepColourOffsetRadiusAndPath) {
    auto view = View::make({0, 0, 50, 30});
    Layer &layer = view->layer();
    // Colour and path are optional values, empty until set. They may be dereferenced, as below,
    // only after that.
    EXPECT_FALSE(layer.shadowColor());
    EXPECT_FALSE(layer.shadowPath());
    layer.setShadowColor(Color::black());
    layer.setShadowOffset({0, -4});
    layer.setShadowRadius(12);
    layer.setShadowPath(Layer::ShadowPath{{0, 0, 50, 30}, 8, 8});
    EXPECT_EQ(*layer.shadowColor(), Color::black());
    EXPECT_EQ(layer.shadowOffset(), (Size{0, -4}));
    EXPECT_DOUBLE_EQ(layer.shadowRadius(), 12);
    EXPECT_EQ(*layer.shadowPath(), (Layer::ShadowPath{{0, 0, 50, 30}, 8, 8}));
}

TEST(ToolkitHooksTest, ScrollViewsFlashAndReflectTheirScrollers) {
    auto scroll = ScrollView::make({0, 0, 100, 100});
    scroll->setHasVerticalScroller(true);
    scroll->setDocumentView(View::make({0, 0, 100, 400}));
    // The count goes up with every flash request. Two requests in a row stay two and are not
    // merged.
    EXPECT_EQ(scroll->flashScrollersCount(), 0);
    scroll->flashScrollers();
    scroll->flashScrollers();
    EXPECT_EQ(scroll->flashScrollersCount(), 2);
    auto scroller = scroll->verticalScroller();
    ASSERT_TRUE(scroller);
    EXPECT_FALSE(scroller->isHighlighted());
    scroller->setHighlighted(true);
    EXPECT_TRUE(scroller->isHighlighted());

    // Scrolling moves the clip view's bounds. The reflect call that follows hands the clip view to
    // the scroll view, so that the scroller's knob can be checked against it.
    scroll->contentView()->scrollToPoint({0, 150});
    scroll->reflectScrolledClipView(scroll->contentView());
    // Read from the clip view rather than taken as 100, so the checks hold whatever room the
    // scroll view gives its content.
    const double visible = scroll->contentView()->bounds().height();
    EXPECT_DOUBLE_EQ(scroller->knobProportion(), visible / 400);
    // The value is the share of the distance that can be scrolled, not of the document's height.
    // With 100 points visible it would be 150 / (400 - 100) = 0.5, and the knob proportion 100 /
    // 400 = 0.25.
    EXPECT_DOUBLE_EQ(scroller->doubleValue(), 150 / (400 - visible));
}

TEST(ToolkitHooksTest, ScrollerClassesAreFoundByName) {
    struct Thin : Scroller {
        using Scroller::Scroller;
    };
    // An unknown name gives an empty factory, so callers can test the result before calling it.
    EXPECT_FALSE(scrollerClassNamed("ThinForTest"));
    registerScrollerClass("ThinForTest", [] { return std::make_shared<Thin>(Rect{}); });
    auto factory = scrollerClassNamed("ThinForTest");
    ASSERT_TRUE(factory);
    // The factory makes a new scroller on each call, so two scroll views would not share one.
    auto a = factory(), b = factory();
    EXPECT_NE(a, b);
    EXPECT_TRUE(std::dynamic_pointer_cast<Thin>(a));
    // The registration outlasts the objects made from it, so the test takes its name out again.
    unregisterScrollerClass("ThinForTest");
    EXPECT_FALSE(scrollerClassNamed("ThinForTest"));
}

TEST(ToolkitHooksTest, AMenusSizeFollowsItsTitles) {
    TextMetrics::install(std::make_shared<FakeTextMetrics>());
    auto menu = Menu::make();
    // An empty menu still has its margins of 5 points above and 5 below.
    EXPECT_EQ(menu->size(), (Size{0, 10}));
    menu->addItemWithTitle("One");
    menu->addItem(MenuItem::separator());
    menu->addItemWithTitle("Seventeen letters");
    auto hidden = menu->addItemWithTitle("A hidden item with a much longer title");
    // A hidden item adds neither height nor width, although its title is the longest here.
    hidden->setHidden(true);
    // 17 letters give 142.8 points, rounded up to 143, so the width is 22 + 143 + 1 + 12 = 178.
    // The height is 5 + 22 + 11 + 22 + 5 = 65, with 11 for the separator.
    const double titleWidth = 17 * 0.6 * 14;  // fake metrics, menu font of 14 points
    // The state column, the title and the trailing margin.
    EXPECT_EQ(menu->size(), (Size{22 + std::ceil(titleWidth) + 1 + 12, 5 + 22 + 11 + 22 + 5}));
    menu->setMinimumWidth(400);
    // The minimum wins because it is larger than the 178 points the titles need.
    EXPECT_DOUBLE_EQ(menu->size().width, 400);
    TextMetrics::install(nullptr);
}

TEST(ToolkitHooksTest, PanelDelegatesKeepTheEnteredNameByDefault) {
    // The base class is used directly, so these are the answers a delegate gives when it overrides
    // nothing.
    SavePanelDelegate delegate;
    auto panel = SavePanel::savePanel();
    EXPECT_EQ(delegate.userEnteredFilename(*panel, "notes.txt", true), "notes.txt");
    delegate.willExpand(*panel, true);  // optional: nothing happens
}

}  // namespace

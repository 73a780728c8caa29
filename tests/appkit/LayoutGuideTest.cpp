// Layout guides: solved like views from their anchors, never hit, never drawn; and the driver's
// mouse drag in screen coordinates, whose drags and release follow the view that took the press.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/LayoutGuide.h"
#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/WindowRenderer.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {

TEST(LayoutGuideTest, AGuideIsSolvedFromItsAnchorsAndPlacesViews) {
    appkit_test::AppKitScope scope;
    auto window = Window::make({100, 100, 400, 300});
    auto root = View::make({0, 0, 400, 300});
    window->setContentView(root);
    auto guide = LayoutGuide::make();
    auto label = View::make();
    label->setTranslatesAutoresizingMaskIntoConstraints(false);
    root->addSubview(label);
    LayoutGuide::addTo(*root, guide);
    // The guide lies below every view, so it never covers one.
    EXPECT_EQ(root->subviews().front(), guide);
    EXPECT_EQ(guide->owningView(), root);
    LayoutConstraint::activate({
        guide->leadingAnchor().constraintEqualTo(root->leadingAnchor(), 20),
        guide->trailingAnchor().constraintEqualTo(root->trailingAnchor(), -20),
        guide->topAnchor().constraintEqualTo(root->topAnchor(), 30),
        guide->heightAnchor().constraintEqualToConstant(100),
        label->leadingAnchor().constraintEqualTo(guide->leadingAnchor()),
        label->topAnchor().constraintEqualTo(guide->bottomAnchor(), 5),
        label->widthAnchor().constraintEqualTo(guide->widthAnchor()),
        label->heightAnchor().constraintEqualToConstant(10),
    });
    root->layoutSubtreeIfNeeded();
    // Root not flipped: y counts from the bottom.
    EXPECT_EQ(guide->layoutFrame(), (Rect{20, 170, 360, 100}));
    EXPECT_EQ(label->frame(), (Rect{20, 155, 360, 10}));
    EXPECT_EQ(root->hitTest({200, 200}), root);

    // Nothing of the guide is drawn (the plain views around it draw nothing either).
    RecordingGraphicsContext ctx;
    drawViewHierarchy(*root, ctx);
    for (const auto &op : ctx.operations()) EXPECT_EQ(op.kind, DrawOperation::Kind::Clip) << op.description();
}

// Records the mouse events it gets, in screen coordinates.
class PressRecorder : public View {
public:
    using View::View;
    struct Seen {
        EventType type;
        Point screen;
    };
    std::vector<Seen> seen;
    void mouseDown(const Event &e) override { note(e); }
    void mouseDragged(const Event &e) override { note(e); }
    void mouseUp(const Event &e) override { note(e); }

private:
    void note(const Event &e) { seen.push_back({e.type, window()->convertPointToScreen(e.locationInWindow)}); }
};

TEST(LayoutGuideTest, TheDriversScreenDragFollowsThePressedViewOutOfItsBounds) {
    appkit_test::AppKitScope scope;
    auto window = Window::make({100, 100, 400, 300});
    window->setContentView(View::make({0, 0, 400, 300}));
    auto band = std::make_shared<PressRecorder>(Rect{0, 100, 400, 24});
    auto other = std::make_shared<PressRecorder>(Rect{0, 0, 400, 100});
    window->contentView()->addSubview(band);
    window->contentView()->addSubview(other);
    window->makeKeyAndOrderFront();
    appkit_test::dragMouse(window, {300, 212}, {{300, 180}, {300, 150}});
    ASSERT_EQ(band->seen.size(), 4u);
    EXPECT_TRUE(other->seen.empty());
    EXPECT_EQ(band->seen[0].type, EventType::LeftMouseDown);
    EXPECT_EQ(band->seen[2].type, EventType::LeftMouseDragged);
    EXPECT_EQ(band->seen[2].screen, (Point{300, 150}));
    EXPECT_EQ(band->seen[3].type, EventType::LeftMouseUp);
    EXPECT_EQ(mouseLocation(), (Point{300, 150}));
}

}  // namespace

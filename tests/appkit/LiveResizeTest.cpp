// User resizes through the delegate's size rule, and the reduce-motion setting.

#include <gtest/gtest.h>

#include "platform/appkit/Accessibility.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/NotificationCenter.h"

using namespace appkit;

namespace {

// Keeps the window square and records the calls.
struct SquareDelegate : WindowDelegate {
    std::vector<std::string> calls;
    Size windowWillResize(Window &, Size toSize) override {
        calls.push_back("will");
        // The shorter side wins, so a request of 500 x 400 becomes 400 x 400 and 200 x 260 becomes
        // 200 x 200.
        double side = std::min(toSize.width, toSize.height);
        return {side, side};
    }
    void windowDidResize(Window &) override { calls.push_back("did"); }
    void windowDidMove(Window &) override { calls.push_back("move"); }
    // The flag is read inside the callback: a plain "end" means inLiveResize() is already false
    // when the delegate hears of the end.
    void windowDidEndLiveResize(Window &w) override { calls.push_back(w.inLiveResize() ? "end-in" : "end"); }
};

}  // namespace

TEST(LiveResizeTest, UserResizeAsksTheDelegateAndKeepsTheTopLeft) {
    auto window = Window::make({100, 100, 300, 300}, WindowStyle::Titled | WindowStyle::Resizable);
    auto delegate = std::make_shared<SquareDelegate>();
    window->setDelegate(delegate);
    const Rect before = window->frame();
    int ended = 0;
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        kWindowDidEndLiveResizeNotification, window.get(), [&](const foundation::Notification &) { ++ended; });

    // Two sizes within one live resize. y grows upward, so holding the top edge (maxY) while the
    // height changes shifts the origin, which is why each size brings a "move" as well as a "did".
    // The end comes once, after the last size.
    window->resizeByUser({{500, 400}, {200, 260}});
    EXPECT_EQ(window->frame().size, (Size{200, 200}));
    EXPECT_EQ(window->frame().minX(), before.minX());
    EXPECT_EQ(window->frame().maxY(), before.maxY());
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"will", "move", "did", "will", "move", "did", "end"}));
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(window->inLiveResize());

    // A programmatic frame change is not the user's: the size rule is not asked.
    delegate->calls.clear();
    window->setFrame({0, 0, 400, 250});
    // Had the delegate been asked, this would have come out as 250 x 250.
    EXPECT_EQ(window->frame().size, (Size{400, 250}));
    EXPECT_EQ(std::count(delegate->calls.begin(), delegate->calls.end(), "will"), 0);
}

TEST(LiveResizeTest, ReduceMotionReportsChangesOnly) {
    int changes = 0;
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        kAccessibilityDisplayOptionsDidChangeNotification, nullptr, [&](const foundation::Notification &) { ++changes; });
    EXPECT_FALSE(Accessibility::shouldReduceMotion());
    Accessibility::setShouldReduceMotion(true);
    // Setting the value it already has posts nothing: false to true and true to false count, true
    // to true does not, which makes 2.
    Accessibility::setShouldReduceMotion(true);
    EXPECT_TRUE(Accessibility::shouldReduceMotion());
    // The setting is static, so it goes back to the false that the first expectation relies on.
    Accessibility::setShouldReduceMotion(false);
    EXPECT_FALSE(Accessibility::shouldReduceMotion());
    EXPECT_EQ(changes, 2);
}

// A resizable window on screen keeps its frame when a larger pane is swapped into it (the pane
// gives way or is clipped, its rows inside the window), while a window not yet shown still takes
// its content's size; a saved frame comes back as saved, position included, on the work area.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/appkit/Screen.h"
#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/UserDefaults.h"
#include "support/AppKitDriver.h"
#include "support/ViewRecording.h"

using namespace appkit;

namespace {

// A view that wants a width (a long label, a wide field): it gives way at DefaultHigh.
class Wide : public View {
public:
    explicit Wide(double width) : View(Rect{0, 0, 10, 10}), width_(width) { setTranslatesAutoresizingMaskIntoConstraints(false); }
    Size intrinsicContentSize() const override { return {width_, 20}; }

private:
    double width_;
};

// A pane as the main window's tabs are: a wide row at the top, a 30-point row pinned to the
// bottom, both between 20-point margins, and (requiredWidth > 0) a row that must be that wide.
struct Pane {
    std::shared_ptr<View> view = View::make({0, 0, 100, 100});
    std::shared_ptr<Wide> top = std::make_shared<Wide>(900);
    std::shared_ptr<View> bottom = View::make();
    std::shared_ptr<View> fixed = View::make();
    explicit Pane(double requiredWidth = 0) {
        view->setTranslatesAutoresizingMaskIntoConstraints(false);
        bottom->setTranslatesAutoresizingMaskIntoConstraints(false);
        view->addSubview(top);
        view->addSubview(bottom);
        std::vector<std::shared_ptr<LayoutConstraint>> c = {
            top->leadingAnchor().constraintEqualTo(view->leadingAnchor(), 20),
            view->trailingAnchor().constraintEqualTo(top->trailingAnchor(), 20),
            top->topAnchor().constraintEqualTo(view->topAnchor(), 20),
            bottom->leadingAnchor().constraintEqualTo(view->leadingAnchor(), 20),
            view->trailingAnchor().constraintEqualTo(bottom->trailingAnchor(), 20),
            view->bottomAnchor().constraintEqualTo(bottom->bottomAnchor(), 20),
            bottom->heightAnchor().constraintEqualToConstant(30),
            bottom->topAnchor().constraintGreaterThanOrEqualTo(top->bottomAnchor(), 8),
        };
        if (requiredWidth > 0) {
            fixed->setTranslatesAutoresizingMaskIntoConstraints(false);
            view->addSubview(fixed);
            c.push_back(fixed->leadingAnchor().constraintEqualTo(view->leadingAnchor(), 20));
            c.push_back(fixed->topAnchor().constraintEqualTo(top->bottomAnchor(), 8));
            c.push_back(fixed->widthAnchor().constraintEqualToConstant(requiredWidth));
            c.push_back(fixed->heightAnchor().constraintEqualToConstant(10));
            c.push_back(view->trailingAnchor().constraintGreaterThanOrEqualTo(fixed->trailingAnchor(), 20));
        }
        LayoutConstraint::activate(c);
    }
    // Puts the pane in host, pinned to its four edges (as the main window swaps its tabs).
    void showIn(View &host) {
        host.addSubview(view);
        LayoutConstraint::activate({view->leadingAnchor().constraintEqualTo(host.leadingAnchor()),
                                    view->trailingAnchor().constraintEqualTo(host.trailingAnchor()),
                                    view->topAnchor().constraintEqualTo(host.topAnchor()),
                                    view->bottomAnchor().constraintEqualTo(host.bottomAnchor())});
    }
};

// One 1600 x 1000 screen with a 28-pixel panel at its bottom.
class WindowFrameKeepingTest : public ::testing::Test {
protected:
    void SetUp() override {
        viewtest::useOnlyScreen(std::make_shared<Screen>(Rect{0, 0, 1600, 1000}, visible, 1.0, 7, "Test"));
    }
    void TearDown() override { Screen::resetScreens(); }
    const Rect visible{0, 28, 1600, 972};
    appkit_test::AppKitScope scope;
};

std::shared_ptr<Window> hostWindow() {
    auto w = Window::make({300, 200, 500, 300}, WindowStyle::Standard);
    w->setContentView(View::make({0, 0, 500, 300}));
    return w;
}

}  // namespace

TEST_F(WindowFrameKeepingTest, AShownWindowKeepsItsFrameWhenALargerPaneIsSwappedIn) {
    std::vector<std::string> logged;
    setLogHandler([&](const std::string &line) { logged.push_back(line); });
    auto w = hostWindow();
    w->makeKeyAndOrderFront();
    const Rect frame = w->frame();
    auto host = w->contentView();

    // A pane that wants 940 points gives way: its wide row is compressed, its bottom row lies
    // inside the window.
    Pane wants;
    wants.showIn(*host);
    w->layoutIfNeeded();
    EXPECT_EQ(w->frame(), frame);
    EXPECT_EQ(host->frame().size, (Size{500, 300}));
    EXPECT_EQ(wants.top->frame().width(), 460);
    Rect bottom = wants.bottom->convertRectTo(wants.bottom->bounds(), nullptr);
    EXPECT_EQ(bottom, (Rect{20, 20, 460, 30})) << "the bottom row stays at the window's bottom";

    // A pane that must be 800 wide is clipped by the window, which keeps its frame; said once.
    wants.view->removeFromSuperview();
    Pane must(800);
    must.showIn(*host);
    w->layoutIfNeeded();
    w->layoutIfNeeded();
    EXPECT_EQ(w->frame(), frame);
    EXPECT_EQ(host->frame().size, (Size{500, 300}));
    EXPECT_EQ(must.fixed->frame().width(), 800);
    size_t clips = 0;
    for (auto &line : logged) clips += line.find("clips the rest") != std::string::npos;
    EXPECT_EQ(clips, 1u);

    // The user still resizes it, within its minimum, and the pane follows.
    must.view->removeFromSuperview();
    wants.showIn(*host);
    w->setFrame({frame.origin, {700, frame.height()}});
    w->layoutIfNeeded();
    EXPECT_EQ(w->frame().width(), 700);
    EXPECT_EQ(wants.top->frame().width(), 660);

    // A window not shown yet takes its content's size (sheets and dialogs size to their content):
    // here the wide row's 900 points and its margins.
    auto hidden = hostWindow();
    Pane other;
    other.showIn(*hidden->contentView());
    hidden->layoutIfNeeded();
    EXPECT_EQ(hidden->contentRectForFrameRect(hidden->frame()).width(), 940);
    setLogHandler(nullptr);
}

TEST_F(WindowFrameKeepingTest, ASavedFrameComesBackAsSavedOnTheWorkArea) {
    auto &defaults = foundation::UserDefaults::standard();
    defaults.remove("NSWindow Frame Kept");
    {
        auto w = hostWindow();
        EXPECT_FALSE(w->setFrameAutosaveName("Kept")) << "nothing saved yet";
        w->makeKeyAndOrderFront();
        // The user moves and resizes it.
        w->setFrame({130, 210, 640, 480});
        w->orderOut();
    }
    auto again = hostWindow();
    EXPECT_TRUE(again->setFrameAutosaveName("Kept"));
    EXPECT_EQ(again->frame(), (Rect{130, 210, 640, 480}));
    again->makeKeyAndOrderFront();
    Pane pane(300);
    pane.showIn(*again->contentView());
    again->layoutIfNeeded();
    EXPECT_EQ(again->frame(), (Rect{130, 210, 640, 480})) << "showing and laying out keep it";

    // A frame saved partly off the work area (below the panel, past the right edge) keeps its
    // size and comes back onto it.
    defaults.set("NSWindow Frame Kept", foundation::Value(std::string("1200 0 640 480")));
    auto moved = hostWindow();
    EXPECT_TRUE(moved->setFrameAutosaveName("Kept"));
    EXPECT_EQ(moved->frame(), (Rect{960, 28, 640, 480}));
    defaults.remove("NSWindow Frame Kept");
}

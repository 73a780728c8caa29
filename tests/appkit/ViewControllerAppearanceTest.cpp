// A view controller appears when its view enters a shown window (or the window holding it is
// shown) and disappears when the view leaves or the window hides or closes: each hook once, for
// content view controllers and for controllers whose views were placed in the tree by hand.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/ViewController.h"
#include "platform/appkit/Window.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {

using Trace = std::vector<std::string>;

// Records its hooks as "name will-appear", ... in a shared trace.
class TracingController : public ViewController {
public:
    // The trace is shared, not owned by one controller. Several controllers writing to the same
    // list is what lets a test check the order of hooks between them.
    TracingController(std::string name, std::shared_ptr<Trace> trace) : name_(std::move(name)), trace_(std::move(trace)) {}
    // Gives the controller a plain view made in code, so asking for view() needs no other
    // resource.
    void loadView() override { setView(View::make({0, 0, 100, 100})); }
    void viewWillAppear() override { note("will-appear"); }
    void viewDidAppear() override { note("did-appear"); }
    // Notes the hook first, then looks at the window while the hook is still running. Later would
    // be too late, since the view may have left by then.
    void viewWillDisappear() override {
        note("will-disappear");
        inWindowOnWillDisappear = view()->window() != nullptr;
    }
    void viewDidDisappear() override { note("did-disappear"); }
    // Stays false until the hook has run, so a true value proves both that the hook came and that
    // the view still had its window.
    bool inWindowOnWillDisappear = false;

private:
    void note(const char *hook) { trace_->push_back(name_ + " " + hook); }
    std::string name_;
    std::shared_ptr<Trace> trace_;
};

// The two hooks stand next to each other. Joined pairs therefore also state that one controller
// finishes appearing before the next begins.
Trace appeared(const std::string &name) { return {name + " will-appear", name + " did-appear"}; }
Trace disappeared(const std::string &name) { return {name + " will-disappear", name + " did-disappear"}; }
// The left side is taken by value and extended, so the traces passed in stay as they were and sums
// can be chained.
Trace operator+(Trace a, const Trace &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The trace is declared before the page because members are built in that order and the page's
// constructor takes the trace. The window holds the host but is not shown yet, so each test
// chooses when that happens.
struct AppearanceFixture {
    std::shared_ptr<Trace> trace = std::make_shared<Trace>();
    std::shared_ptr<Window> window = Window::make({0, 0, 400, 300});
    std::shared_ptr<View> host = View::make({0, 0, 400, 300});
    std::shared_ptr<TracingController> page = std::make_shared<TracingController>("page", trace);
    AppearanceFixture() { window->setContentView(host); }
    // Returns what was noted and leaves an empty list, so the next check sees only newer hooks.
    Trace take() { return std::exchange(*trace, {}); }
};

}  // namespace

TEST(ViewControllerAppearanceTest, PlacedViewFollowsItsTreeAndWindow) {
    // setUp brings the window and the view into the starting state, and its hooks are thrown away.
    // Only what act causes is compared with expected. The last member checks the state the
    // controller itself reports.
    struct Case {
        const char *name;
        std::function<void(AppearanceFixture &)> setUp, act;
        Trace expected;
        bool appearedAfter;
    };
    const std::vector<Case> cases{
        {"added to a shown window", [](AppearanceFixture &f) { f.window->orderFront(); },
         [](AppearanceFixture &f) { f.host->addSubview(f.page->view()); }, appeared("page"), true},
        {"added to a hidden window", [](AppearanceFixture &) {}, [](AppearanceFixture &f) { f.host->addSubview(f.page->view()); }, {}, false},
        {"hidden window shown with the view inside", [](AppearanceFixture &f) { f.host->addSubview(f.page->view()); },
         [](AppearanceFixture &f) { f.window->orderFront(); }, appeared("page"), true},
        {"removed from a shown window",
         [](AppearanceFixture &f) {
             // The window is shown before the view joins, so the page has already appeared when
             // act takes it out.
             f.window->orderFront();
             f.host->addSubview(f.page->view());
         },
         [](AppearanceFixture &f) { f.page->view()->removeFromSuperview(); }, disappeared("page"), false},
        {"window hidden with the view inside",
         [](AppearanceFixture &f) {
             // Here the view joins first and showing the window makes it appear. The page ends up
             // in the same state as in the case above.
             f.host->addSubview(f.page->view());
             f.window->orderFront();
         },
         [](AppearanceFixture &f) { f.window->orderOut(); }, disappeared("page"), false},
        {"window closed with the view inside",
         [](AppearanceFixture &f) {
             // Closing must give the same two hooks as hiding does in the case before.
             f.host->addSubview(f.page->view());
             f.window->orderFront();
         },
         [](AppearanceFixture &f) { f.window->close(); }, disappeared("page"), false},
        {"window shown again while already shown",
         [](AppearanceFixture &f) {
             // The window is already on screen when act brings it forward again, so the expected
             // trace is empty: being shown twice must not make the page appear twice.
             f.host->addSubview(f.page->view());
             f.window->orderFront();
         },
         [](AppearanceFixture &f) { f.window->makeKeyAndOrderFront(); }, {}, true},
        {"ancestor of the view added to a shown window", [](AppearanceFixture &f) { f.window->orderFront(); },
         [](AppearanceFixture &f) {
             // The page's view joins the wrapper while that is still in no window, which must
             // cause no hooks. They come when the wrapper enters the host, so the whole subtree
             // has to be looked at and not just the added view.
             auto wrapper = View::make({0, 0, 200, 200});
             wrapper->addSubview(f.page->view());
             f.host->addSubview(wrapper);
         },
         appeared("page"), true},
        {"moved inside the same shown window",
         [](AppearanceFixture &f) {
             f.window->orderFront();
             // The plain view is added first, so subviews().front() in act finds it and not the
             // page. A move counts as leaving and entering again, even though the window stays the
             // same.
             f.host->addSubview(View::make({0, 0, 50, 50}));
             f.host->addSubview(f.page->view());
         },
         [](AppearanceFixture &f) { f.host->subviews().front()->addSubview(f.page->view()); }, disappeared("page") + appeared("page"),
         true},
        {"content view replaced in a shown window",
         [](AppearanceFixture &f) {
             // The host leaves together with the page's view inside it. The page is not touched
             // directly, yet it must disappear.
             f.host->addSubview(f.page->view());
             f.window->orderFront();
         },
         [](AppearanceFixture &f) { f.window->setContentView(View::make({0, 0, 10, 10})); }, disappeared("page"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Scope and fixture are built anew for each case, so no window or trace carries over to
        // the next one.
        appkit_test::AppKitScope scope;
        AppearanceFixture f;
        c.setUp(f);
        // Drops the hooks caused by setUp.
        f.take();
        c.act(f);
        EXPECT_EQ(f.take(), c.expected);
        // The hooks and the reported state are checked apart, as one could be right while the
        // other is not.
        EXPECT_EQ(f.page->isAppeared(), c.appearedAfter);
    }
}

TEST(ViewControllerAppearanceTest, WillDisappearRunsWhileTheViewIsStillInTheWindow) {
    appkit_test::AppKitScope scope;
    AppearanceFixture f;
    f.window->orderFront();
    f.host->addSubview(f.page->view());
    // The hook has to run before the view is detached. A controller that still needs its window,
    // for example to give up focus, could not reach it afterwards.
    f.page->view()->removeFromSuperview();
    EXPECT_TRUE(f.page->inWindowOnWillDisappear);
}

TEST(ViewControllerAppearanceTest, ContentViewControllerAndPlacedChildrenAppearOnceEach) {
    appkit_test::AppKitScope scope;
    auto trace = std::make_shared<Trace>();
    auto window = Window::make({0, 0, 400, 300});
    auto content = std::make_shared<TracingController>("content", trace);
    auto child = std::make_shared<TracingController>("child", trace);
    auto grandchild = std::make_shared<TracingController>("grandchild", trace);
    auto offscreen = std::make_shared<TracingController>("offscreen", trace);
    // Being a child controller and having the view in the tree are two separate things, and a
    // controller here appears only when its view is placed. That is why the views are added by
    // hand further down.
    content->addChild(child);
    content->addChild(offscreen);  // a child whose view is not placed (an unselected tab)
    child->addChild(grandchild);
    content->view()->addSubview(child->view());
    child->view()->addSubview(grandchild->view());
    window->setContentViewController(content);
    EXPECT_TRUE(trace->empty()) << "nothing appears in a hidden window";

    window->makeKeyAndOrderFront();
    // Parents come before their children. The list is emptied in the same step, ready for the next
    // check.
    EXPECT_EQ(std::exchange(*trace, {}), appeared("content") + appeared("child") + appeared("grandchild"));
    EXPECT_FALSE(offscreen->isAppeared());

    // The unplaced child appears once its view joins the tree.
    content->view()->addSubview(offscreen->view());
    EXPECT_EQ(std::exchange(*trace, {}), appeared("offscreen"));

    // A nested page leaving takes its children along.
    child->view()->removeFromSuperview();
    EXPECT_EQ(std::exchange(*trace, {}), disappeared("child") + disappeared("grandchild"));
    // The grandchild's view never left the child's view, so putting the child back is enough to
    // make both appear again.
    content->view()->addSubview(child->view());
    EXPECT_EQ(std::exchange(*trace, {}), appeared("child") + appeared("grandchild"));

    window->orderOut();
    // The child's view was added again after the offscreen one, yet the child still comes first.
    // The order follows the addChild calls and not the order of the subviews.
    EXPECT_EQ(std::exchange(*trace, {}), disappeared("content") + disappeared("child") + disappeared("grandchild") +
                                             disappeared("offscreen"));

    // A new content view controller in a shown window: the old one goes, the new one comes, once.
    window->orderFront();
    // Showing the window again made all four controllers appear. Those hooks were checked before
    // and are dropped here.
    trace->clear();
    auto next = std::make_shared<TracingController>("next", trace);
    window->setContentViewController(next);
    // All the old controllers are gone before the new one begins to appear, so the two sets never
    // overlap.
    EXPECT_EQ(*trace, disappeared("content") + disappeared("child") + disappeared("grandchild") + disappeared("offscreen") +
                          appeared("next"));
}

TEST(ViewControllerAppearanceTest, ViewMovedBetweenWindows) {
    appkit_test::AppKitScope scope;
    AppearanceFixture f;
    auto other = Window::make({0, 0, 400, 300});
    auto otherHost = View::make({0, 0, 400, 300});
    other->setContentView(otherHost);
    f.window->orderFront();
    f.host->addSubview(f.page->view());
    f.take();

    // Into another shown window: leaves the first, enters the second.
    other->orderFront();
    // The view is not removed by hand first. Adding it elsewhere takes it out of its old parent,
    // and both windows' hooks must come from this one call.
    otherHost->addSubview(f.page->view());
    EXPECT_EQ(f.take(), disappeared("page") + appeared("page"));
    EXPECT_EQ(f.page->view()->window(), other);

    // Back into the hidden first window: gone until that window is shown.
    f.window->orderOut();
    // The other window is still shown, so leaving it gives the disappear hooks. The target is
    // hidden, so nothing appears yet.
    f.host->addSubview(f.page->view());
    EXPECT_EQ(f.take(), disappeared("page"));
    f.window->orderFront();
    EXPECT_EQ(f.take(), appeared("page"));
}

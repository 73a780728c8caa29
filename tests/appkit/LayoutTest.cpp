// The constraint solver and the layout pass: solver tables, window layouts (margins, centring,
// inequalities on resize, yielding priorities, unsatisfiable sets), stack views and fitting sizes.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/ConstraintSolver.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/LayoutEngine.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/NotificationCenter.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {

// Collects the toolkit's log lines while alive.
struct LogCapture {
    std::vector<std::string> lines;
    LogCapture() {
        setLogHandler([this](const std::string &line) { lines.push_back(line); });
    }
    ~LogCapture() { setLogHandler(nullptr); }
    bool contains(const std::string &text) const {
        for (auto &l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

// Fake text metrics for the duration of a test, so text sizes are simple arithmetic.
struct LayoutFakeMetricsScope {
    LayoutFakeMetricsScope() { TextMetrics::install(std::make_shared<FakeTextMetrics>()); }
    ~LayoutFakeMetricsScope() { TextMetrics::install(nullptr); }
};

std::shared_ptr<View> constrainedView(const std::string &identifier) {
    auto v = View::make();
    v->setIdentifier(identifier);
    v->setTranslatesAutoresizingMaskIntoConstraints(false);
    return v;
}

// A window with a plain content view of size.
std::shared_ptr<Window> windowOf(Size size) {
    auto w = Window::make({0, 0, size.width, size.height});
    w->setContentView(View::make());
    return w;
}

TEST(LayoutTest, ADocumentPinnedToItsClipViewFillsItsWidthAndKeepsItsScroll) {
    appkit_test::AppKitScope scope;
    auto window = Window::make({0, 0, 300, 200});
    auto content = View::make({0, 0, 300, 200});
    window->setContentView(content);
    auto scroll = ScrollView::make();
    scroll->setTranslatesAutoresizingMaskIntoConstraints(false);
    auto document = View::make();
    document->setFlipped(true);
    document->setTranslatesAutoresizingMaskIntoConstraints(false);
    scroll->setDocumentView(document);
    content->addSubview(scroll);
    auto clip = scroll->contentView();
    LayoutConstraint::activate({
        scroll->leadingAnchor().constraintEqualTo(content->leadingAnchor()),
        scroll->trailingAnchor().constraintEqualTo(content->trailingAnchor()),
        scroll->topAnchor().constraintEqualTo(content->topAnchor()),
        scroll->bottomAnchor().constraintEqualTo(content->bottomAnchor()),
        document->leadingAnchor().constraintEqualTo(clip->leadingAnchor()),
        document->topAnchor().constraintEqualTo(clip->topAnchor()),
        document->widthAnchor().constraintEqualTo(clip->widthAnchor()),
        document->heightAnchor().constraintEqualToConstant(900),
    });
    content->layoutSubtreeIfNeeded();
    EXPECT_EQ(clip->frame(), (Rect{0, 0, 300, 200}));
    EXPECT_EQ(document->frame(), (Rect{0, 0, 300, 900}));
    // Scrolled, the next pass leaves the document where it is.
    scroll->scrollToPoint({0, 400});
    content->setNeedsLayout();
    window->setFrame({0, 0, 320, 200});
    content->layoutSubtreeIfNeeded();
    EXPECT_EQ(clip->bounds().minY(), 400);
    EXPECT_EQ(document->frame(), (Rect{0, 0, 320, 900}));
}

}  // namespace

// --- The solver alone

TEST(ConstraintSolverTest, SolvesEqualitiesInequalitiesAndStrengths) {
    struct Case {
        const char *name;
        // Builds constraints on x and y; returns the expected {x, y}.
        std::function<std::pair<double, double>(ConstraintSolver &, int x, int y)> build;
    };
    using E = ConstraintSolver::Expression;
    std::vector<Case> cases = {
        {"two equalities",
         [](ConstraintSolver &s, int x, int y) {
             s.addConstraint(E().add(x, 1).add(y, 1).plus(-10), SolverRelation::Equal, Strength::Required);
             s.addConstraint(E().add(x, 1).add(y, -1).plus(-2), SolverRelation::Equal, Strength::Required);
             return std::pair{6.0, 4.0};
         }},
        {"inequality bounds a weak wish",
         [](ConstraintSolver &s, int x, int y) {
             s.addConstraint(E().add(x, 1).plus(-3), SolverRelation::GreaterOrEqual, Strength::Required);
             s.addConstraint(E().add(x, 1), SolverRelation::Equal, Strength::Weak);
             s.addConstraint(E().add(y, 1), SolverRelation::Equal, Strength::Weak);
             return std::pair{3.0, 0.0};
         }},
        {"strong beats medium beats weak",
         [](ConstraintSolver &s, int x, int y) {
             s.addConstraint(E().add(x, 1).plus(-10), SolverRelation::Equal, Strength::Weak);
             s.addConstraint(E().add(x, 1).plus(-20), SolverRelation::Equal, Strength::Medium);
             s.addConstraint(E().add(y, 1).plus(-20), SolverRelation::Equal, Strength::Medium);
             s.addConstraint(E().add(y, 1).plus(-30), SolverRelation::Equal, Strength::Strong);
             return std::pair{20.0, 30.0};
         }},
        {"less-or-equal caps",
         [](ConstraintSolver &s, int x, int y) {
             s.addConstraint(E().add(x, 1).add(y, 1).plus(-100), SolverRelation::LessOrEqual, Strength::Required);
             s.addConstraint(E().add(x, 1).plus(-80), SolverRelation::Equal, Strength::Strong);
             s.addConstraint(E().add(y, 1).plus(-80), SolverRelation::Equal, Strength::Medium);
             return std::pair{80.0, 20.0};
         }},
    };
    for (auto &c : cases) {
        ConstraintSolver s;
        int x = s.newVariable("x"), y = s.newVariable("y");
        auto [ex, ey] = c.build(s, x, y);
        EXPECT_NEAR(s.value(x), ex, 1e-6) << c.name;
        EXPECT_NEAR(s.value(y), ey, 1e-6) << c.name;
    }
}

TEST(ConstraintSolverTest, EditVariablesFollowSuggestionsWithinBounds) {
    ConstraintSolver s;
    using E = ConstraintSolver::Expression;
    int width = s.newVariable("width"), half = s.newVariable("half");
    s.addConstraint(E().add(half, 2).add(width, -1), SolverRelation::Equal, Strength::Required);
    s.addConstraint(E().add(width, 1).plus(-100), SolverRelation::GreaterOrEqual, Strength::Required);
    s.addEditVariable(width, Strength::Strong);
    for (auto [suggested, expected] : std::vector<std::pair<double, double>>{{300, 300}, {120, 120}, {40, 100}, {500, 500}}) {
        s.suggestValue(width, suggested);
        EXPECT_NEAR(s.value(width), expected, 1e-6) << suggested;
        EXPECT_NEAR(s.value(half), expected / 2, 1e-6) << suggested;
    }
}

TEST(ConstraintSolverTest, RefusedRequiredConstraintLeavesTheSolverConsistent) {
    ConstraintSolver s;
    using E = ConstraintSolver::Expression;
    int x = s.newVariable("x");
    auto atLeast = s.addConstraint(E().add(x, 1).plus(-10), SolverRelation::GreaterOrEqual, Strength::Required);
    ASSERT_TRUE(atLeast);
    std::vector<ConstraintSolver::ConstraintId> conflicts;
    auto atMost = s.addConstraint(E().add(x, 1).plus(-5), SolverRelation::LessOrEqual, Strength::Required, &conflicts);
    EXPECT_FALSE(atMost);
    EXPECT_EQ(conflicts, std::vector<ConstraintSolver::ConstraintId>{*atLeast});
    // The refused constraint left nothing behind: a strong wish below the bound stops at it.
    s.addConstraint(E().add(x, 1).plus(-7), SolverRelation::Equal, Strength::Strong);
    EXPECT_NEAR(s.value(x), 10, 1e-6);
    s.removeConstraint(*atLeast);
    EXPECT_NEAR(s.value(x), 7, 1e-6);

    // Two required equalities that disagree are refused the same way.
    auto eq = s.addConstraint(E().add(x, 1).plus(-3), SolverRelation::Equal, Strength::Required);
    ASSERT_TRUE(eq);
    conflicts.clear();
    EXPECT_FALSE(s.addConstraint(E().add(x, 1).plus(-4), SolverRelation::Equal, Strength::Required, &conflicts));
    EXPECT_EQ(conflicts, std::vector<ConstraintSolver::ConstraintId>{*eq});
    EXPECT_NEAR(s.value(x), 3, 1e-6);
}

// --- Window layouts

TEST(LayoutTest, RowOfThreeViewsWithFixedMargins) {
    appkit_test::AppKitScope scope;
    auto w = windowOf({360, 100});
    auto root = w->contentView();
    auto a = constrainedView("a"), b = constrainedView("b"), c = constrainedView("c");
    for (auto &v : {a, b, c}) root->addSubview(v);
    LayoutConstraint::activate({
        a->leadingAnchor().constraintEqualTo(root->leadingAnchor(), 20),
        b->leadingAnchor().constraintEqualTo(a->trailingAnchor(), 10),
        c->leadingAnchor().constraintEqualTo(b->trailingAnchor(), 10),
        root->trailingAnchor().constraintEqualTo(c->trailingAnchor(), 20),
        b->widthAnchor().constraintEqualTo(a->widthAnchor()),
        c->widthAnchor().constraintEqualTo(a->widthAnchor()),
        a->topAnchor().constraintEqualTo(root->topAnchor(), 10),
        b->topAnchor().constraintEqualTo(a->topAnchor()),
        c->topAnchor().constraintEqualTo(a->topAnchor()),
        a->heightAnchor().constraintEqualToConstant(30),
        b->heightAnchor().constraintEqualTo(a->heightAnchor()),
        c->bottomAnchor().constraintEqualTo(a->bottomAnchor()),
    });
    w->layoutIfNeeded();
    // The content view is not flipped: 10 from the top of 100 with height 30 is y = 60.
    EXPECT_EQ(a->frame(), (Rect{20, 60, 100, 30}));
    EXPECT_EQ(b->frame(), (Rect{130, 60, 100, 30}));
    EXPECT_EQ(c->frame(), (Rect{240, 60, 100, 30}));
    EXPECT_TRUE(w->layoutEngine().unsatisfiableReports().empty());

    // Wider window: the three share the growth.
    w->setContentSize({480, 100});
    w->layoutIfNeeded();
    EXPECT_EQ(a->frame(), (Rect{20, 60, 140, 30}));
    EXPECT_EQ(c->frame(), (Rect{320, 60, 140, 30}));
}

// A frame-change observer that switches constraints while the pass places the views (a row that
// wraps below its title when the window narrows) gets its new constraints solved by the same
// layoutIfNeeded, not by whichever pass comes next.
TEST(LayoutTest, ConstraintsSwitchedDuringThePassAreSolvedBeforeItEnds) {
    appkit_test::AppKitScope scope;
    auto w = windowOf({400, 100});
    auto root = w->contentView();
    // The row takes the window's width from its constraints, so the pass sets its frame.
    auto row = constrainedView("row"), title = constrainedView("title"), tail = constrainedView("tail");
    root->addSubview(row);
    row->addSubview(title);
    row->addSubview(tail);
    LayoutConstraint::activate({
        row->leadingAnchor().constraintEqualTo(root->leadingAnchor()),
        row->trailingAnchor().constraintEqualTo(root->trailingAnchor()),
        row->topAnchor().constraintEqualTo(root->topAnchor()),
        row->bottomAnchor().constraintEqualTo(root->bottomAnchor()),
        title->leadingAnchor().constraintEqualTo(row->leadingAnchor(), 10),
        title->topAnchor().constraintEqualTo(row->topAnchor(), 10),
        title->widthAnchor().constraintEqualToConstant(200),
        title->heightAnchor().constraintEqualToConstant(20),
        tail->widthAnchor().constraintEqualToConstant(150),
        tail->heightAnchor().constraintEqualToConstant(20),
    });
    const std::vector<std::shared_ptr<LayoutConstraint>> beside = {
        tail->leadingAnchor().constraintEqualTo(title->trailingAnchor(), 10), tail->topAnchor().constraintEqualTo(title->topAnchor())};
    const std::vector<std::shared_ptr<LayoutConstraint>> below = {
        tail->leadingAnchor().constraintEqualTo(title->leadingAnchor()), tail->topAnchor().constraintEqualTo(title->bottomAnchor(), 8)};
    LayoutConstraint::activate(beside);
    row->setPostsFrameChangedNotifications(true);
    auto observer = foundation::NotificationCenter::defaultCenter().addObserver(
        kViewFrameDidChangeNotification, row.get(), [&](const foundation::Notification &) {
            const bool narrow = row->frame().width() < 380;
            LayoutConstraint::deactivate(narrow ? beside : below);
            LayoutConstraint::activate(narrow ? below : beside);
        });
    w->layoutIfNeeded();
    EXPECT_EQ(tail->frame(), (Rect{220, 70, 150, 20}));

    w->setContentSize({300, 100});
    w->layoutIfNeeded();
    EXPECT_EQ(tail->frame(), (Rect{10, 42, 150, 20})) << "below the title in the same pass";
    w->setContentSize({400, 100});
    w->layoutIfNeeded();
    EXPECT_EQ(tail->frame(), (Rect{220, 70, 150, 20})) << "beside it again";
}

TEST(LayoutTest, CentringInAFlippedAndAnUnflippedSuperview) {
    appkit_test::AppKitScope scope;
    for (bool flipped : {false, true}) {
        auto w = windowOf({300, 200});
        auto root = w->contentView();
        auto box = View::make();
        box->setFlipped(flipped);
        box->setTranslatesAutoresizingMaskIntoConstraints(false);
        root->addSubview(box);
        auto v = constrainedView("centred");
        box->addSubview(v);
        LayoutConstraint::activate({
            box->leadingAnchor().constraintEqualTo(root->leadingAnchor()),
            box->trailingAnchor().constraintEqualTo(root->trailingAnchor()),
            box->topAnchor().constraintEqualTo(root->topAnchor(), 20),
            box->bottomAnchor().constraintEqualTo(root->bottomAnchor()),
            v->centerXAnchor().constraintEqualTo(box->centerXAnchor()),
            v->centerYAnchor().constraintEqualTo(box->centerYAnchor(), -10),
            v->widthAnchor().constraintEqualToConstant(100),
            v->heightAnchor().constraintEqualToConstant(40),
        });
        w->layoutIfNeeded();
        EXPECT_EQ(box->frame(), (Rect{0, 0, 300, 180})) << flipped;
        // 180 high: centre at 90, raised by 10 → top at 60 from the box's top.
        EXPECT_EQ(v->frame(), (Rect{100, flipped ? 60.0 : 80.0, 100, 40})) << flipped;
    }
}

TEST(LayoutTest, InequalityBecomesActiveWhenTheWindowShrinks) {
    appkit_test::AppKitScope scope;
    auto w = windowOf({400, 100});
    auto root = w->contentView();
    auto v = constrainedView("field");
    root->addSubview(v);
    auto preferred = v->widthAnchor().constraintEqualToConstant(300);
    preferred->setPriority(LayoutPriority::DefaultLow);
    LayoutConstraint::activate({
        v->leadingAnchor().constraintEqualTo(root->leadingAnchor(), 20),
        root->trailingAnchor().constraintGreaterThanOrEqualTo(v->trailingAnchor(), 20),
        v->topAnchor().constraintEqualTo(root->topAnchor()),
        v->heightAnchor().constraintEqualToConstant(20),
        preferred,
    });
    struct Step {
        double windowWidth, expectedWidth;
    };
    for (auto step : {Step{400, 300}, Step{250, 210}, Step{340, 300}, Step{100, 60}}) {
        w->setContentSize({step.windowWidth, 100});
        w->layoutIfNeeded();
        EXPECT_EQ(v->frame().width(), step.expectedWidth) << step.windowWidth;
        EXPECT_EQ(v->frame().minX(), 20) << step.windowWidth;
        EXPECT_EQ(root->frame().width(), step.windowWidth) << "a low priority does not resize the window";
    }
}

TEST(LayoutTest, LowerPriorityYieldsAndRequiredConstraintsResizeTheWindow) {
    appkit_test::AppKitScope scope;
    auto w = windowOf({300, 100});
    auto root = w->contentView();
    auto v = constrainedView("v");
    root->addSubview(v);
    auto high = v->widthAnchor().constraintEqualToConstant(100);
    high->setPriority(LayoutPriority::DefaultHigh);
    auto low = v->widthAnchor().constraintEqualToConstant(200);
    low->setPriority(LayoutPriority::DefaultLow);
    LayoutConstraint::activate({high, low, v->leadingAnchor().constraintEqualTo(root->leadingAnchor(), 10),
                                v->topAnchor().constraintEqualTo(root->topAnchor(), 10), v->heightAnchor().constraintEqualToConstant(10)});
    w->layoutIfNeeded();
    EXPECT_EQ(v->frame().width(), 100);
    high->setPriority(150);
    w->layoutIfNeeded();
    EXPECT_EQ(v->frame().width(), 200) << "the other constraint now wins";

    // A required trailing margin with a required width wider than the window grows the window.
    LayoutConstraint::activate({root->trailingAnchor().constraintEqualTo(v->trailingAnchor(), 10)});
    auto wide = v->widthAnchor().constraintEqualToConstant(500);
    wide->setActive(true);
    w->layoutIfNeeded();
    EXPECT_EQ(v->frame().width(), 500);
    EXPECT_EQ(root->frame().width(), 520);
    EXPECT_EQ(w->contentRectForFrameRect(w->frame()).width(), 520);
}

TEST(LayoutTest, UnsatisfiableConstraintsAreReportedWithTheViewsInvolved) {
    appkit_test::AppKitScope scope;
    LogCapture log;
    auto w = windowOf({300, 100});
    auto root = w->contentView();
    auto label = constrainedView("nameLabel"), field = constrainedView("nameField");
    root->addSubview(label);
    root->addSubview(field);
    auto first = label->widthAnchor().constraintEqualToConstant(100);
    auto clash = field->leadingAnchor().constraintEqualTo(label->trailingAnchor(), 8);
    auto fieldAt = field->leadingAnchor().constraintEqualTo(root->leadingAnchor(), 50);
    clash->setIdentifier("label-to-field");
    LayoutConstraint::activate({label->leadingAnchor().constraintEqualTo(root->leadingAnchor(), 10), first, fieldAt, clash,
                                label->topAnchor().constraintEqualTo(root->topAnchor()), field->topAnchor().constraintEqualTo(root->topAnchor()),
                                field->widthAnchor().constraintEqualToConstant(50)});
    w->layoutIfNeeded();
    ASSERT_EQ(w->layoutEngine().unsatisfiableReports().size(), 1u);
    const std::string &report = w->layoutEngine().unsatisfiableReports()[0];
    EXPECT_NE(report.find("label-to-field"), std::string::npos) << report;
    EXPECT_NE(report.find("nameLabel"), std::string::npos) << report;
    EXPECT_NE(report.find("nameField"), std::string::npos) << report;
    EXPECT_TRUE(log.contains("Unable to simultaneously satisfy constraints")) << "reported in the log";
    // The constraint met last is broken: a view's own constraints come after its superview's.
    EXPECT_NE(report.find("breaking nameLabel.width == 100"), std::string::npos) << report;
    // The rest still holds.
    EXPECT_EQ(label->frame().minX(), 10);
    EXPECT_EQ(field->frame().minX(), 50);
    EXPECT_EQ(label->frame().maxX(), 42);

    // Taking a conflicting constraint away lets the broken one hold.
    fieldAt->setActive(false);
    w->layoutIfNeeded();
    EXPECT_TRUE(w->layoutEngine().unsatisfiableReports().empty());
    EXPECT_EQ(label->frame().width(), 100);
    EXPECT_EQ(field->frame().minX(), 118);
}

TEST(LayoutTest, IntrinsicSizesHuggingAndCompressionResistance) {
    appkit_test::AppKitScope scope;
    LayoutFakeMetricsScope fake;
    auto w = windowOf({300, 100});
    auto root = w->contentView();
    auto name = TextField::labelWithString("Name:");  // 5 * 7.8 = 39, + 4
    auto value = TextField::labelWithString("A long value");
    for (auto &l : {name, value}) {
        l->setTranslatesAutoresizingMaskIntoConstraints(false);
        root->addSubview(l);
    }
    value->setContentHuggingPriority(200, LayoutOrientation::Horizontal);
    LayoutConstraint::activate({
        name->leadingAnchor().constraintEqualTo(root->leadingAnchor(), 10),
        value->leadingAnchor().constraintEqualTo(name->trailingAnchor(), 8),
        root->trailingAnchor().constraintEqualTo(value->trailingAnchor(), 10),
        name->topAnchor().constraintEqualTo(root->topAnchor(), 10),
        value->firstBaselineAnchor().constraintEqualTo(name->firstBaselineAnchor()),
    });
    w->layoutIfNeeded();
    EXPECT_EQ(name->frame().width(), 43) << "the label with the higher hugging keeps its size";
    EXPECT_EQ(value->frame().width(), 300 - 10 - 43 - 8 - 10);
    EXPECT_EQ(name->frame().height(), 16);  // 1.2 * 13 = 15.6, rounded up
    EXPECT_EQ(value->frame().minY(), name->frame().minY());

    // Too narrow: the value (compression 750) gives way before nothing else can.
    value->setContentCompressionResistancePriority(300, LayoutOrientation::Horizontal);
    w->setContentSize({150, 100});
    w->layoutIfNeeded();
    EXPECT_EQ(name->frame().width(), 43);
    EXPECT_EQ(value->frame().width(), 150 - 10 - 43 - 8 - 10);
    EXPECT_EQ(root->frame().width(), 150);
}

// A wrapping label that its constraints make narrower than its line wraps at the width it gets
// and takes the height of its lines, so the views below it move down; given room again it goes
// back to one line.
TEST(LayoutTest, AWrappingLabelNarrowerThanItsLineTakesTheHeightOfItsLines) {
    appkit_test::AppKitScope scope;
    LayoutFakeMetricsScope fake;
    auto w = Window::make({0, 0, 200, 200}, WindowStyle::Standard);
    w->setContentView(View::make());
    auto root = w->contentView();
    auto label = TextField::wrappingLabelWithString("one two three four five six seven");  // 33 * 7.8 + 4
    auto below = constrainedView("below");
    label->setTranslatesAutoresizingMaskIntoConstraints(false);
    root->addSubview(label);
    root->addSubview(below);
    LayoutConstraint::activate({
        label->leadingAnchor().constraintEqualTo(root->leadingAnchor(), 10),
        label->trailingAnchor().constraintEqualTo(root->trailingAnchor(), -10),
        label->topAnchor().constraintEqualTo(root->topAnchor(), 10),
        below->topAnchor().constraintEqualTo(label->bottomAnchor(), 4),
        below->leadingAnchor().constraintEqualTo(root->leadingAnchor()),
        below->widthAnchor().constraintEqualToConstant(20),
        below->heightAnchor().constraintEqualToConstant(20),
    });
    w->makeKeyAndOrderFront();
    w->layoutIfNeeded();
    const double lineHeight = TextField::labelWithString("x")->intrinsicContentSize().height;
    EXPECT_EQ(w->contentView()->frame().width(), 200) << "the window keeps its width";
    EXPECT_EQ(label->frame().width(), 180);
    EXPECT_GT(label->frame().height(), lineHeight) << "more than one line";
    EXPECT_EQ(200 - below->frame().maxY(), 10 + label->frame().height() + 4) << "below the label's last line";

    w->setContentSize({400, 200});
    w->layoutIfNeeded();
    EXPECT_EQ(label->frame().width(), 380);
    EXPECT_EQ(label->frame().height(), lineHeight) << "one line again";
}

// A wrapping label held only at its trailing edge (its leading edge may go no further than a
// margin) is as wide as its line where there is room, wraps at the width left where there is not,
// and widens back to one line when its window does.
TEST(LayoutTest, AWrappingLabelWithRoomOnOneSideWidensBackToOneLine) {
    appkit_test::AppKitScope scope;
    LayoutFakeMetricsScope fake;
    auto w = Window::make({0, 0, 200, 200}, WindowStyle::Standard | WindowStyle::Resizable);
    w->setContentView(View::make());
    auto root = w->contentView();
    auto label = TextField::wrappingLabelWithString("one two three four five six seven");  // 33 * 7.8 + 4
    label->setTranslatesAutoresizingMaskIntoConstraints(false);
    label->setContentCompressionResistancePriority(250, LayoutOrientation::Horizontal);
    root->addSubview(label);
    LayoutConstraint::activate({
        label->leadingAnchor().constraintGreaterThanOrEqualTo(root->leadingAnchor(), 10),
        label->trailingAnchor().constraintEqualTo(root->trailingAnchor(), -10),
        label->topAnchor().constraintEqualTo(root->topAnchor(), 10),
    });
    w->makeKeyAndOrderFront();
    const double lineHeight = TextField::labelWithString("x")->intrinsicContentSize().height;
    const double natural = label->intrinsicContentSize().width;
    struct Case {
        double windowWidth, labelWidth;
        bool oneLine;
    };
    for (const Case &c : {Case{200, 180, false}, Case{400, natural, true}, Case{200, 180, false}, Case{natural + 20, natural, true}}) {
        w->setContentSize({c.windowWidth, 200});
        w->layoutIfNeeded();
        SCOPED_TRACE("window " + std::to_string(c.windowWidth));
        EXPECT_EQ(label->frame().width(), c.labelWidth);
        if (c.oneLine)
            EXPECT_EQ(label->frame().height(), lineHeight);
        else
            EXPECT_GT(label->frame().height(), lineHeight);
    }
}

// --- Stack views

TEST(LayoutTest, StackViewArrangesSkipsHiddenViewsAndHonoursCustomSpacing) {
    appkit_test::AppKitScope scope;
    auto w = windowOf({400, 200});
    auto root = w->contentView();
    auto a = View::make(), b = View::make(), c = View::make();
    a->setIdentifier("a");
    b->setIdentifier("b");
    c->setIdentifier("c");
    auto stack = StackView::make({a, b, c});
    stack->setTranslatesAutoresizingMaskIntoConstraints(false);
    stack->setSpacing(8);
    stack->setEdgeInsets({5, 5, 5, 5});
    root->addSubview(stack);
    double heights[] = {20, 30, 40};
    int i = 0;
    for (auto &v : {a, b, c}) {
        EXPECT_FALSE(v->translatesAutoresizingMaskIntoConstraints()) << "arranged views are positioned by the stack";
        LayoutConstraint::activate({v->widthAnchor().constraintEqualToConstant(50), v->heightAnchor().constraintEqualToConstant(heights[i++])});
    }
    LayoutConstraint::activate({stack->leadingAnchor().constraintEqualTo(root->leadingAnchor(), 10),
                                stack->topAnchor().constraintEqualTo(root->topAnchor(), 10)});
    stack->setFlipped(true);  // easier reading of y below

    struct Case {
        const char *name;
        bool hideB;
        double customAfterA;  // < 0: none
        LayoutAttribute alignment;
        double ax, bx, cx, ay, cy, stackWidth, stackHeight;
    };
    std::vector<Case> cases = {
        {"all visible, centred", false, -1, LayoutAttribute::CenterY, 5, 63, 121, 15, 5, 176, 50},
        {"hidden view takes no space", true, -1, LayoutAttribute::CenterY, 5, -1, 63, 15, 5, 118, 50},
        {"custom spacing after a", true, 20, LayoutAttribute::CenterY, 5, -1, 75, 15, 5, 130, 50},
        {"top alignment", false, -1, LayoutAttribute::Top, 5, 63, 121, 5, 5, 176, 50},
        {"bottom alignment", false, 12, LayoutAttribute::Bottom, 5, 67, 125, 25, 5, 180, 50},
    };
    for (auto &k : cases) {
        b->setHidden(k.hideB);
        stack->setCustomSpacing(k.customAfterA >= 0 ? k.customAfterA : stack->spacing(), a);
        stack->setAlignment(k.alignment);
        w->layoutIfNeeded();
        EXPECT_EQ(a->frame().minX(), k.ax) << k.name;
        if (!k.hideB) {
            EXPECT_EQ(b->frame().minX(), k.bx) << k.name;
        }
        EXPECT_EQ(c->frame().minX(), k.cx) << k.name;
        EXPECT_EQ(a->frame().minY(), k.ay) << k.name;
        EXPECT_EQ(c->frame().minY(), k.cy) << k.name;
        EXPECT_EQ(stack->frame().size, (Size{k.stackWidth, k.stackHeight})) << k.name;
        EXPECT_EQ(stack->fittingSize(), (Size{k.stackWidth, k.stackHeight})) << k.name;
    }
}

TEST(LayoutTest, StackViewFillAndGravityDistributions) {
    appkit_test::AppKitScope scope;
    LayoutFakeMetricsScope fake;
    auto w = windowOf({300, 60});
    auto root = w->contentView();
    auto left = TextField::labelWithString("Left");   // 4 * 7.8 = 31.2 → 32, + 4
    auto right = TextField::labelWithString("Right");  // 39 + 4 = 43
    auto stack = std::make_shared<StackView>();
    stack->addView(left, StackViewGravity::Leading);
    stack->addView(right, StackViewGravity::Trailing);
    stack->setTranslatesAutoresizingMaskIntoConstraints(false);
    root->addSubview(stack);
    LayoutConstraint::activate({stack->leadingAnchor().constraintEqualTo(root->leadingAnchor()),
                                stack->trailingAnchor().constraintEqualTo(root->trailingAnchor()),
                                stack->topAnchor().constraintEqualTo(root->topAnchor())});
    w->layoutIfNeeded();
    EXPECT_EQ(left->frame().minX(), 0);
    EXPECT_EQ(left->frame().width(), 36);
    EXPECT_EQ(right->frame().maxX(), 300) << "the trailing gravity area ends at the stack's end";
    EXPECT_EQ(right->frame().width(), 43);

    // Fill: the view that hugs least takes the room.
    stack->setDistribution(StackViewDistribution::Fill);
    left->setContentHuggingPriority(200, LayoutOrientation::Horizontal);
    w->layoutIfNeeded();
    EXPECT_EQ(left->frame().width(), 300 - 8 - 43);
    EXPECT_EQ(right->frame().minX(), 300 - 43);

    // Fill equally: both the same width.
    stack->setDistribution(StackViewDistribution::FillEqually);
    w->layoutIfNeeded();
    EXPECT_EQ(left->frame().width(), 146);
    EXPECT_EQ(right->frame().width(), 146);
}

TEST(LayoutTest, VerticalStackFittingSizeFollowsItsLabels) {
    appkit_test::AppKitScope scope;
    LayoutFakeMetricsScope fake;
    auto stack = StackView::make({TextField::labelWithString("One"), TextField::labelWithString("Three"),
                                  TextField::labelWithString("Two")});
    stack->setOrientation(UserInterfaceLayoutOrientation::Vertical);
    stack->setAlignment(LayoutAttribute::Leading);
    stack->setSpacing(4);
    // Widest label "Three": 5 * 7.8 + 4 = 43; three lines of 16 plus two gaps of 4.
    EXPECT_EQ(stack->fittingSize(), (Size{43, 56}));
    stack->arrangedSubviews()[1]->setHidden(true);
    EXPECT_EQ(stack->fittingSize(), (Size{28, 36})) << "One: 3 * 7.8 = 23.4 → 24, + 4";
}

TEST(LayoutTest, AScrollViewSizedByConstraintsSizesItsClipViewAndAPinnedDocument) {
    appkit_test::AppKitScope scope;
    auto window = windowOf({400, 300});
    auto scroll = ScrollView::make();
    scroll->setTranslatesAutoresizingMaskIntoConstraints(false);
    scroll->setHasVerticalScroller(true);
    scroll->setScrollerStyle(ScrollerStyle::Overlay);
    auto document = std::make_shared<View>(Rect{});
    document->setTranslatesAutoresizingMaskIntoConstraints(false);
    scroll->setDocumentView(document);
    auto content = window->contentView();
    content->addSubview(scroll);
    auto clip = scroll->contentView();
    LayoutConstraint::activate({
        scroll->leadingAnchor().constraintEqualTo(content->leadingAnchor(), 20),
        scroll->trailingAnchor().constraintEqualTo(content->trailingAnchor(), -20),
        scroll->topAnchor().constraintEqualTo(content->topAnchor(), 20),
        scroll->bottomAnchor().constraintEqualTo(content->bottomAnchor(), -20),
        document->leadingAnchor().constraintEqualTo(clip->leadingAnchor()),
        document->topAnchor().constraintEqualTo(clip->topAnchor()),
        document->widthAnchor().constraintEqualTo(clip->widthAnchor()),
        document->heightAnchor().constraintEqualToConstant(500),
    });
    content->layoutSubtreeIfNeeded();
    EXPECT_EQ(scroll->frame().size, (Size{360, 260}));
    EXPECT_EQ(clip->frame().size, (Size{360, 260})) << "in the same pass that sized the scroll view";
    EXPECT_EQ(document->frame().size, (Size{360, 500}));
}

TEST(LayoutTest, RemovingAViewTakesTheConstraintsThatTieItToViewsThatStay) {
    auto root = View::make({0, 0, 200, 200});
    auto box = View::make({0, 0, 100, 100});
    auto inner = View::make({0, 0, 10, 10});
    auto stays = View::make({0, 0, 10, 10});
    root->addSubview(box);
    root->addSubview(stays);
    box->addSubview(inner);
    auto outside = inner->leadingAnchor().constraintEqualTo(stays->trailingAnchor(), 4);  // held by root
    auto toRoot = box->topAnchor().constraintEqualTo(root->topAnchor());                   // held by root
    auto within = inner->topAnchor().constraintEqualTo(box->topAnchor());                  // held by box
    auto unrelated = stays->topAnchor().constraintEqualTo(root->topAnchor());
    LayoutConstraint::activate({outside, toRoot, within, unrelated});
    box->removeFromSuperview();
    EXPECT_FALSE(outside->isActive());
    EXPECT_FALSE(toRoot->isActive());
    EXPECT_TRUE(within->isActive()) << "constraints inside the removed view stay with it";
    EXPECT_TRUE(unrelated->isActive());
    EXPECT_EQ(root->constraints().size(), 1u);
}

TEST(LayoutTest, RemovingADeepViewTakesConstraintsHeldByEveryAncestor) {
    auto top = View::make({0, 0, 300, 300});
    auto middle = View::make({0, 0, 200, 200});
    auto row = View::make({0, 0, 100, 30});
    auto cell = View::make({0, 0, 50, 30});
    auto label = View::make({0, 0, 40, 20});
    auto aside = View::make({0, 0, 10, 10});
    top->addSubview(middle);
    top->addSubview(aside);
    middle->addSubview(row);
    row->addSubview(cell);
    cell->addSubview(label);
    auto farAway = label->leadingAnchor().constraintEqualTo(aside->trailingAnchor());  // held by top
    auto nearBy = cell->topAnchor().constraintEqualTo(middle->topAnchor());            // held by middle
    auto inside = label->topAnchor().constraintEqualTo(cell->topAnchor());              // held by cell
    auto staying = aside->topAnchor().constraintEqualTo(middle->topAnchor());           // held by top
    LayoutConstraint::activate({farAway, nearBy, inside, staying});
    cell->removeFromSuperview();
    EXPECT_FALSE(farAway->isActive());
    EXPECT_FALSE(nearBy->isActive());
    EXPECT_TRUE(inside->isActive());
    EXPECT_TRUE(staying->isActive());
}

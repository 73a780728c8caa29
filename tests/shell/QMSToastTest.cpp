#include "shell/QMSToast.h"

#include <thread>

#include <gtest/gtest.h>

#include "PasswordSheetStandIn.h"
#include "ShellGolden.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/AnimationClock.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/appkit/ValueControls.h"
#include "platform/foundation/Clock.h"
#include "support/AppKitDriver.h"
#include "platform/appkit/ControlMetrics.h"

using namespace appkit;

namespace {

// Shows text as an error toast on window, laid out as it is drawn; the toast shown.
std::shared_ptr<QMSToastView> shownErrorToast(const std::shared_ptr<Window> &window, const std::string &text) {
    QMSToastShow(window, 2, text);
    window->layoutIfNeeded();
    return QMSCurrentToast(*window->contentView());
}

// A 480 x 270 window whose content holds a pane that fills it, as a pane sits in the main window.
struct PaneWindow {
    std::shared_ptr<Window> window;
    std::shared_ptr<View> content, pane;
};
PaneWindow paneWindow(bool flipped = false) {
    PaneWindow w;
    w.window = Window::make({100, 100, 480, 270});
    w.window->setContentView(View::make({0, 0, 480, 270}));
    w.content = w.window->contentView();
    w.content->setFlipped(flipped);
    w.pane = View::make({0, 0, 480, 270});
    w.pane->setFlipped(flipped);
    w.content->addSubview(w.pane);
    return w;
}

class ToastTest : public ::testing::Test {
protected:
    void SetUp() override {
        TextMetrics::install(std::make_shared<FakeTextMetrics>());
        window = makeWindow(480);
    }
    void TearDown() override { TextMetrics::install(nullptr); }

    static std::shared_ptr<Window> makeWindow(double width) {
        auto w = Window::make({100, 100, width, 270});
        w->setContentView(View::make({0, 0, width, 270}));
        return w;
    }
    // Moves the manual clock to seconds after the start and runs what fell due.
    void advanceTo(double seconds) {
        clock->advance(seconds - elapsed);
        elapsed = seconds;
        appkit_test::pumpOnce();
    }
    std::shared_ptr<QMSToastView> current() const { return QMSCurrentToast(*window->contentView()); }
    static std::shared_ptr<TextField> labelOf(const QMSToastView &toast) {
        for (const auto &v : toast.subviews())
            if (auto label = std::dynamic_pointer_cast<TextField>(v)) return label;
        return nullptr;
    }
    // Whether an active constraint with label's attribute relates it as given to the toast.
    static bool hasConstraint(const QMSToastView &toast, LayoutAttribute attribute, LayoutRelation relation) {
        auto label = labelOf(toast);
        for (const auto &c : label->constraintsInvolving())
            if (c->firstItem() == label && c->firstAttribute() == attribute && c->relation() == relation) return true;
        return false;
    }

    appkit_test::AppKitScope scope;
    foundation::ManualClockScope clock;
    double elapsed = 0;
    std::shared_ptr<Window> window;
};

TEST_F(ToastTest, AnErrorToastStaysFourSecondsThenFadesAndLeaves) {
    QMSToastShow(window, 2, std::string("Could not connect."));
    auto toast = current();
    ASSERT_TRUE(toast);
    EXPECT_EQ(toast->superview(), window->contentView());
    EXPECT_EQ(window->contentView()->subviews().back(), toast);
    EXPECT_EQ(toast->accessibilityLabel(), "Could not connect.");
    EXPECT_EQ(toast->accessibilityRole(), "AXNotification");
    EXPECT_EQ(toast->kind(), 2);
    EXPECT_DOUBLE_EQ(toast->layer().opacity(), 1);
    // It is drawn fading in over 0.16 s.
    EXPECT_DOUBLE_EQ(presentationAlpha(*toast), 0);
    advanceTo(0.08);
    EXPECT_GT(presentationAlpha(*toast), 0.1);
    EXPECT_LT(presentationAlpha(*toast), 0.9);
    advanceTo(0.16);
    EXPECT_DOUBLE_EQ(presentationAlpha(*toast), 1);

    advanceTo(3.99);
    EXPECT_EQ(current(), toast);
    EXPECT_DOUBLE_EQ(toast->layer().opacity(), 1);
    advanceTo(4.0);
    EXPECT_EQ(current(), toast);  // fading out
    EXPECT_DOUBLE_EQ(toast->layer().opacity(), 0);
    EXPECT_DOUBLE_EQ(presentationAlpha(*toast), 1);
    advanceTo(4.09);
    EXPECT_GT(presentationAlpha(*toast), 0.1);
    EXPECT_LT(presentationAlpha(*toast), 0.9);
    advanceTo(4.18);
    EXPECT_FALSE(current());
    EXPECT_FALSE(toast->superview());
}

TEST_F(ToastTest, AReplacementKeepsItsOwnFullTime) {
    QMSToastShow(window, 0, std::string("First"));
    auto first = current();
    advanceTo(1.0);
    QMSToastShow(window, 3, std::string("Second"));
    auto second = current();
    ASSERT_NE(first, second);
    EXPECT_FALSE(first->superview());  // removed at once

    advanceTo(2.8);  // the first toast's check (2.6 s) and fade end pass
    EXPECT_EQ(current(), second);
    EXPECT_DOUBLE_EQ(second->layer().opacity(), 1);
    advanceTo(3.59);
    EXPECT_DOUBLE_EQ(second->layer().opacity(), 1);
    advanceTo(3.61);
    EXPECT_DOUBLE_EQ(second->layer().opacity(), 0);
    advanceTo(3.8);
    EXPECT_FALSE(current());
    EXPECT_EQ(window->contentView()->subviews().size(), 0u);
    EXPECT_TRUE(window->contentView()->constraints().empty()) << "neither toast leaves its constraints behind";
}

TEST_F(ToastTest, EmptyOrAbsentTextsAndWindowsShowNothing) {
    QMSToastShow(window, 1, std::string("Careful"));
    auto shown = current();
    QMSToastShow(window, 2, std::string());
    QMSToastShow(window, 2, std::nullopt);
    QMSToastShow(nullptr, 2, std::string("Nowhere"));
    EXPECT_EQ(current(), shown);
    EXPECT_EQ(window->contentView()->subviews().size(), 1u);
}

TEST_F(ToastTest, KindsOutsideTheRangeLookLikeTheNearestAndStayTheShortTime) {
    struct Case {
        ToastKind kind;
        const char *symbol;
        Color color;
        double seconds;
    };
    const std::vector<Case> cases = {
        {-1, "info.circle.fill", Color::systemBlueColor(), 2.6},
        {0, "info.circle.fill", Color::systemBlueColor(), 2.6},
        {1, "exclamationmark.triangle.fill", Color::systemOrangeColor(), 2.6},
        {2, "xmark.circle.fill", Color::systemRedColor(), 4.0},
        {3, "checkmark.circle.fill", Color::systemGreenColor(), 2.6},
        {7, "checkmark.circle.fill", Color::systemGreenColor(), 2.6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(QMSToastSymbolName(c.kind), c.symbol);
        EXPECT_EQ(QMSToastColor(c.kind), c.color);
        EXPECT_DOUBLE_EQ(QMSToastDisplayTime(c.kind), c.seconds);
    }
    QMSToastShow(window, 7, std::string("Done"));
    auto toast = current();
    EXPECT_EQ(toast->kind(), 7);  // stored as given
    auto icon = std::dynamic_pointer_cast<ImageView>(toast->iconBackgroundView()->subviews().at(0));
    ASSERT_TRUE(icon && icon->image());
    EXPECT_EQ(icon->image()->symbolName(), "checkmark.circle.fill");
    EXPECT_EQ(*icon->contentTintColor(), Color::systemGreenColor());
}

TEST_F(ToastTest, OneLineLayoutOnlyWhenTheTextFitsAWideEnoughWindow) {
    QMSToastShow(window, 0, std::string("Saved"));
    EXPECT_TRUE(hasConstraint(*current(), LayoutAttribute::CenterY, LayoutRelation::Equal));
    EXPECT_TRUE(hasConstraint(*current(), LayoutAttribute::Top, LayoutRelation::GreaterThanOrEqual));

    QMSToastShow(window, 0, std::string("Saved\nagain"));
    EXPECT_FALSE(hasConstraint(*current(), LayoutAttribute::CenterY, LayoutRelation::Equal));
    EXPECT_TRUE(hasConstraint(*current(), LayoutAttribute::Top, LayoutRelation::Equal));

    // 104 points wide: the available width is not above 0, even for one character.
    auto narrow = makeWindow(104);
    QMSToastShow(narrow, 0, std::string("x"));
    auto toast = QMSCurrentToast(*narrow->contentView());
    EXPECT_TRUE(hasConstraint(*toast, LayoutAttribute::Top, LayoutRelation::Equal));
    EXPECT_TRUE(hasConstraint(*toast, LayoutAttribute::Bottom, LayoutRelation::Equal));
    // 112 points leave 8, enough for one 7.8-point character.
    auto wider = makeWindow(112);
    QMSToastShow(wider, 0, std::string("x"));
    EXPECT_TRUE(hasConstraint(*QMSCurrentToast(*wider->contentView()), LayoutAttribute::CenterY, LayoutRelation::Equal));

    // A text wider than the room (13 pt fake metrics: 7.8 points a character) wraps.
    QMSToastShow(window, 0, std::string(60, 'w'));
    EXPECT_TRUE(hasConstraint(*current(), LayoutAttribute::Top, LayoutRelation::Equal));
}

TEST_F(ToastTest, SitsAtTheTopCentreAndLetsClicksThrough) {
    int clicks = 0;
    auto button = Button::withTitle("Under", Action("under:", [&](Object *) { ++clicks; }));
    button->setFrame({140, 200, 200, 60});
    window->contentView()->addSubview(button);
    QMSToastShow(window, 0, std::string("Over the button"));
    window->layoutIfNeeded();
    auto toast = current();
    const Rect f = toast->frame();
    EXPECT_NEAR(f.maxY(), 270 - 18, 0.5);  // 18 points under the top of a y-up content view
    EXPECT_NEAR(f.midX(), 240, 0.5);
    EXPECT_LE(f.width(), 420);
    EXPECT_FALSE(toast->hitTest({f.midX(), f.midY()}));
    appkit_test::clickAt(window, {f.midX(), f.midY()});
    EXPECT_EQ(clicks, 1);
}

// A toast over a pane or dialog whose title sits where the toast would go moves down just clear
// of the title and the subtitle right under it (still centred); other labels, a heading beside
// it or a hidden one leave it at its place 18 points under the top.
TEST(ToastPlacementTest, ItLeavesTheTitleOfAPaneOrDialogInSight) {
    struct Label {
        Rect frame;  // from the content's top-left, y down
        bool heading = true, hidden = false;
    };
    struct Case {
        const char *what;
        bool flipped;
        std::vector<Label> labels;
        double top;  // the toast's top, from the content's top
    } cases[] = {
        {"a title under it", false, {{{40, 10, 300, 24}}}, 42},
        {"a title under it in a flipped view", true, {{{40, 10, 300, 24}}}, 42},
        {"a title just above its place", false, {{{100, 4, 280, 12}}}, 24},
        {"a second title under the place cleared of the first", false, {{{40, 10, 300, 24}}, {{200, 40, 200, 30}}}, 78},
        {"a title with its subtitle right under it", false, {{{40, 10, 300, 24}}, {{40, 36, 200, 16}, false}}, 60},
        {"a title with a label farther under it", false, {{{40, 10, 300, 24}}, {{40, 50, 200, 16}, false}}, 42},
        {"a title beside it", false, {{{4, 10, 40, 24}}}, 18},
        {"a plain label under it", false, {{{40, 10, 300, 24}, false}}, 18},
        {"a hidden title", false, {{{40, 10, 300, 24}, true, true}}, 18},
        {"a title farther down", false, {{{40, 120, 300, 24}}}, 18},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        appkit_test::AppKitScope scope;
        // The labels sit in a pane inside the content, as a pane's title does.
        auto [window, content, pane] = paneWindow(c.flipped);
        std::vector<Rect> titles;
        for (const auto &l : c.labels) {
            auto label = TextField::labelWithString("Local Forward");
            label->setFrame(c.flipped ? l.frame : Rect{l.frame.minX(), 270 - l.frame.maxY(), l.frame.width(), l.frame.height()});
            if (l.heading) label->setAccessibilityRole("AXHeading");
            label->setHidden(l.hidden);
            pane->addSubview(label);
            if (l.heading && !l.hidden) titles.push_back(content->convertRectFrom(label->bounds(), label.get()));
        }
        auto toast = shownErrorToast(window, "Could not save settings.");
        ASSERT_TRUE(toast);
        const Rect f = toast->frame();
        EXPECT_NEAR(c.flipped ? f.minY() : 270 - f.maxY(), c.top, 0.5);
        EXPECT_NEAR(f.midX(), 240, 0.5);
        if (c.top > 18) {
            for (const Rect &title : titles) EXPECT_FALSE(f.intersects(title)) << "the toast covers a title";
        }
    }
}

// A message shown over an alert (a refused password) leaves the alert's own message, which says
// what the panel asks, in sight.
TEST(ToastPlacementTest, ItLeavesAnAlertsMessageInSight) {
    appkit_test::AppKitScope scope;
    auto alert = Alert::make();
    alert->setMessageText("Set Master Password");
    alert->setInformativeText("Type the new password twice.");
    alert->addButtonWithTitle("Save");
    alert->addButtonWithTitle("Cancel");
    alert->layout();
    auto window = alert->window();
    auto content = window->contentView();
    auto toast = shownErrorToast(window, "Could not save the master password. Check the current password and Keychain access.");
    ASSERT_TRUE(toast);
    const Rect message = content->convertRectFrom(alert->messageLabel()->bounds(), alert->messageLabel().get());
    EXPECT_FALSE(toast->frame().intersects(message)) << "the toast covers the alert's message";
}

// A title gives way to what the user works with: where the toast lowered clear of a title would
// lie over a field or a button that its own place 18 points under the top leaves in sight (the
// first field of a password sheet, the buttons of rows right under a pane's title), it stays at
// its place; where its place hides controls too, or the lowered one hides none, it is lowered.
TEST(ToastPlacementTest, ATitleGivesWayToTheFieldsAndButtonsUnderIt) {
    enum Kind { Title, Field, Label, Button };
    struct Item {
        Kind kind;
        Rect frame;  // from the content's top-left, y down
    };
    struct Case {
        const char *what;
        std::vector<Item> items;
        double top;  // the toast's top, from the content's top
    } cases[] = {
        {"a field right under the title", {{Title, {40, 10, 300, 24}}, {Field, {40, 70, 340, 24}}}, 18},
        {"a row's button right under the title", {{Title, {40, 10, 300, 24}}, {Button, {200, 70, 80, 24}}}, 18},
        {"a field farther down", {{Title, {40, 10, 300, 24}}, {Field, {40, 140, 340, 24}}}, 42},
        {"only a label under the title", {{Title, {40, 10, 300, 24}}, {Label, {40, 70, 340, 18}}}, 42},
        {"a field beside the lowered toast", {{Title, {40, 10, 300, 24}}, {Field, {0, 70, 24, 24}}}, 42},
        {"a button at the place too", {{Title, {40, 10, 300, 24}}, {Button, {200, 20, 60, 20}}, {Field, {40, 70, 340, 24}}}, 42},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        appkit_test::AppKitScope scope;
        auto [window, content, pane] = paneWindow();
        std::vector<Rect> controls;
        for (const auto &item : c.items) {
            std::shared_ptr<View> view;
            switch (item.kind) {
            case Title:
                view = TextField::labelWithString("Set Master Password");
                view->setAccessibilityRole("AXHeading");
                break;
            case Field: view = TextField::make(Rect{}); break;
            case Label: view = TextField::labelWithString("New Master Password"); break;
            case Button: view = Button::withTitle("Test", Action()); break;
            }
            // Fields and buttons sit one level down, as in a dialog's accessory or a list's row.
            auto holder = View::make({0, 0, 480, 270});
            pane->addSubview(holder);
            view->setFrame({item.frame.minX(), 270 - item.frame.maxY(), item.frame.width(), item.frame.height()});
            holder->addSubview(view);
            if (item.kind == Field || item.kind == Button) controls.push_back(content->convertRectFrom(view->bounds(), view.get()));
        }
        auto toast = shownErrorToast(window, "Too short.");
        ASSERT_TRUE(toast);
        const Rect f = toast->frame();
        EXPECT_NEAR(270 - f.maxY(), c.top, 0.5);
        EXPECT_NEAR(f.midX(), 240, 0.5);
    }
}

// The master password sheet: the toast that refuses a short password leaves the field to type it
// again in sight, on the sheet that sets one and on the one that changes it.
TEST(ToastPlacementTest, ARefusedPasswordLeavesTheSheetsFieldsInSight) {
    for (bool change : {false, true}) {
        SCOPED_TRACE(change ? "change" : "set");
        appkit_test::AppKitScope scope;
        auto standIn = shelltest::passwordSheetStandIn(change);
        auto &alert = standIn.alert;
        auto &fields = standIn.fields;
        alert->layout();
        auto window = alert->window();
        auto content = window->contentView();
        auto toast = shownErrorToast(window, "Use at least 8 characters for the master password.");
        ASSERT_TRUE(toast);
        for (const auto &field : fields)
            EXPECT_FALSE(toast->frame().intersects(content->convertRectFrom(field->bounds(), field.get()))) << "the toast covers a field";
        EXPECT_NEAR(content->frame().height() - toast->frame().maxY(), 18, 0.5);
    }
}

TEST_F(ToastTest, CallsFromOtherThreadsLandOnTheMainThreadInOrder) {
    std::thread worker([&] {
        for (int i = 1; i <= 5; ++i) QMSToastShow(window, i % 4, "Message " + std::to_string(i));
    });
    worker.join();
    EXPECT_FALSE(current());
    std::vector<std::string> seen;
    // Each queued call replaces the previous toast; record them as they land.
    while (foundation::RunLoop::main().runOnce())
        if (auto t = current(); t && (seen.empty() || seen.back() != t->accessibilityLabel()))
            seen.push_back(t->accessibilityLabel());
    ASSERT_TRUE(current());
    EXPECT_EQ(current()->accessibilityLabel(), "Message 5");
    EXPECT_EQ(current()->kind(), 1);
    EXPECT_EQ(window->contentView()->subviews().size(), 1u);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
}

TEST_F(ToastTest, AppearanceChangesRecolourTheShownToast) {
    appkit_test::setDarkAppearance(false);
    QMSToastShow(window, 2, std::string("Failed"));
    auto toast = current();
    EXPECT_DOUBLE_EQ(toast->layer().shadowOpacity(), 0.16);
    EXPECT_EQ(toast->layer().shadowOffset(), (Size{0, -4}));
    EXPECT_DOUBLE_EQ(toast->layer().shadowRadius(), 12);
    EXPECT_DOUBLE_EQ(toast->layer().cornerRadius(), 8);
    EXPECT_DOUBLE_EQ(toast->layer().borderWidth(), 1.0 / std::max(1.0, window->backingScaleFactor()));
    EXPECT_EQ(*toast->iconBackgroundView()->layer().backgroundColor(), Color::systemRedColor().withAlphaComponent(0.11));
    appkit_test::setDarkAppearance(true);
    EXPECT_DOUBLE_EQ(toast->layer().shadowOpacity(), 0.38);
    EXPECT_EQ(*toast->iconBackgroundView()->layer().backgroundColor(), Color::systemRedColor().withAlphaComponent(0.20));
    EXPECT_EQ(*toast->layer().borderColor(), Color::separatorColor().withAlphaComponent(0.65));
    window->layoutIfNeeded();
    ASSERT_TRUE(toast->layer().shadowPath());
    EXPECT_EQ(toast->layer().shadowPath()->rect, toast->bounds());
    EXPECT_DOUBLE_EQ(toast->layer().shadowPath()->cornerWidth, 8);
    appkit_test::setDarkAppearance(false);
}

// Drawn with the real fonts, a toast of two or three lines shows every line whole.
TEST(ToastLayoutTest, AWrappedTextFitsItsToast) {
    appkit_test::AppKitScope scope;
    for (double width : {920.0, 480.0, 300.0}) {
        auto window = Window::make({100, 100, width, 400});
        window->setContentView(View::make({0, 0, width, 400}));
        QMSToastShow(window, 3, std::string("The timestamped backup and latest backup were uploaded."));
        window->layoutIfNeeded();
        auto toast = QMSCurrentToast(*window->contentView());
        ASSERT_TRUE(toast);
        std::shared_ptr<TextField> label;
        for (const auto &v : toast->subviews())
            if (auto l = std::dynamic_pointer_cast<TextField>(v)) label = l;
        ASSERT_TRUE(label);
        const double needed = TextMetrics::shared().wrappedHeight(label->stringValue(), label->font(),
                                                                  label->frame().width() - 2 * ControlMetrics::LabelPadding);
        EXPECT_GE(label->frame().height() + 0.5, needed) << "a window " << width << " points wide";
        EXPECT_LE(label->frame().maxX(), toast->bounds().width());
    }
}

TEST(ToastGoldenTest, AnErrorToastOverAWindow) {
    appkit_test::AppKitScope scope;
    auto window = Window::make({100, 100, 480, 200});
    window->setTitle("Connections");
    window->setContentView(View::make({0, 0, 480, 200}));
    auto label = TextField::labelWithString("Window content under the toast");
    label->setFrame({20, 20, 300, 20});
    window->contentView()->addSubview(label);
    foundation::ManualClockScope clock;
    QMSToastShow(window, 2, std::string("The SSH server refused the connection."));
    clock->advance(0.2);  // faded in
    shell_test::expectMatchesGolden(*window, "error-toast.png");
}

}  // namespace

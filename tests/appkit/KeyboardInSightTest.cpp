// The keyboard acts only where the user can see: what takes it or is typed into comes into sight
// through every scroll view around it, a click on what takes no keyboard does not leave it in a
// field scrolled away, a view that leaves the window takes the keyboard with it, and a dialog's
// buttons are reached with Tab and clicked with Space.

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/TextView.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {

// A document laid out from the top, as a form is.
class Page : public View {
public:
    using View::View;
    bool isFlipped() const override { return true; }
};

// A 400 x 300 window showing 200 points of an 800-point form: Name and a disabled User field at
// the top, a list of addresses in a scroll view of its own in the middle (100 points of 400, its
// last field at the bottom), and a Script field at the foot of the form.
struct Form {
    Form() {
        window = Window::make({100, 100, 400, 300}, WindowStyle::Titled);
        window->setContentView(std::make_shared<Page>(Rect{0, 0, 400, 300}));
        outer = ScrollView::make({0, 0, 400, 200});
        outer->setHasVerticalScroller(true);
        window->contentView()->addSubview(outer);
        auto page = std::make_shared<Page>(Rect{0, 0, 385, 800});
        outer->setDocumentView(page);
        name = TextField::textFieldWithString("Alpha");
        name->setFrame({20, 20, 200, 24});
        user = TextField::textFieldWithString("");
        user->setFrame({20, 60, 200, 24});
        user->setEnabled(false);
        inner = ScrollView::make({20, 300, 300, 100});
        inner->setHasVerticalScroller(true);
        auto list = std::make_shared<Page>(Rect{0, 0, 285, 400});
        inner->setDocumentView(list);
        address = TextField::textFieldWithString("10.0.0.1");
        address->setFrame({10, 360, 200, 24});
        list->addSubview(address);
        script = TextField::textFieldWithString("echo hi");
        script->setFrame({20, 740, 300, 24});
        for (auto &v : std::vector<std::shared_ptr<View>>{name, user, inner, script}) page->addSubview(v);
        window->makeKeyAndOrderFront();
    }
    // Whether all of view shows in the window (no scroll view cuts any of it off).
    static bool wholeInSight(const View &view) { return view.visibleRect() == view.bounds(); }
    double formScroll() const { return outer->contentView()->bounds().minY(); }

    std::shared_ptr<Window> window;
    std::shared_ptr<ScrollView> outer, inner;
    std::shared_ptr<TextField> name, user, address, script;
};

}  // namespace

TEST(KeyboardInSightTest, AFieldThatTakesTheKeyboardComesIntoSightThroughEveryScrollView) {
    appkit_test::AppKitScope scope;
    Form form;
    ASSERT_EQ(form.window->focusedView(), form.name);
    ASSERT_FALSE(Form::wholeInSight(*form.script));

    // Into the foot of the form, then Tab wraps round to Name at its top: the form follows.
    ASSERT_TRUE(appkit_test::focus(*form.script));
    EXPECT_TRUE(Form::wholeInSight(*form.script)) << "scrolled to " << form.formScroll();
    appkit_test::pressTab(false, form.window);
    ASSERT_EQ(form.window->focusedView(), form.name);
    EXPECT_TRUE(Form::wholeInSight(*form.name)) << "scrolled to " << form.formScroll();

    // A field inside a list inside the form: both scroll.
    ASSERT_TRUE(appkit_test::focus(*form.address));
    EXPECT_TRUE(Form::wholeInSight(*form.address)) << "form at " << form.formScroll() << ", list at "
                                                  << form.inner->contentView()->bounds().minY();
}

TEST(KeyboardInSightTest, TypingIntoAFieldScrolledAwayBringsItBackFirst) {
    appkit_test::AppKitScope scope;
    Form form;
    ASSERT_TRUE(appkit_test::focus(*form.name));
    form.outer->contentView()->scrollToPoint({0, 600});
    ASSERT_TRUE(form.name->visibleRect().isEmpty());
    appkit_test::typeText("Q", form.window);
    EXPECT_TRUE(Form::wholeInSight(*form.name)) << "the text typed into shows";
    EXPECT_EQ(form.name->stringValue(), "Q");
}

TEST(KeyboardInSightTest, AClickOnADisabledFieldTakesTheKeyboardFromAFieldOutOfSight) {
    appkit_test::AppKitScope scope;
    Form form;
    ASSERT_TRUE(appkit_test::focus(*form.script));
    form.outer->contentView()->scrollToPoint({0, 0});
    ASSERT_TRUE(form.script->visibleRect().isEmpty());
    const Rect user = form.user->convertRectTo(form.user->bounds(), nullptr);
    appkit_test::clickAt(form.window, {user.midX(), user.midY()});
    EXPECT_EQ(form.window->focusedView(), nullptr);
    appkit_test::typeText("bob", form.window);
    EXPECT_EQ(form.script->stringValue(), "echo hi") << "keys aimed at the disabled field change nothing unseen";
    EXPECT_EQ(form.user->stringValue(), "");

    // With the field that has the keyboard in sight, such a click leaves it there.
    ASSERT_TRUE(appkit_test::focus(*form.name));
    appkit_test::clickAt(form.window, {user.midX(), user.midY()});
    EXPECT_EQ(form.window->focusedView(), form.name);
}

TEST(KeyboardInSightTest, AViewThatLeavesTheWindowTakesTheKeyboardWithIt) {
    // An editor's page with the keyboard in its field goes back to its own window, never shown:
    // keys must not go on to that field, nor may it get the keyboard back after a sheet.
    appkit_test::AppKitScope scope;
    Form form;
    auto own = Window::make({0, 0, 400, 300});
    own->setContentView(View::make({0, 0, 400, 300}));
    ASSERT_TRUE(appkit_test::focus(*form.script));
    auto page = form.outer->documentView();
    page->removeFromSuperview();
    own->contentView()->addSubview(page);
    EXPECT_EQ(form.window->focusedView(), nullptr);
    EXPECT_EQ(form.window->firstResponder(), form.window);
    appkit_test::typeText("x", form.window);
    EXPECT_EQ(form.script->stringValue(), "echo hi");

    auto sheet = Window::make({0, 0, 200, 100}, WindowStyle::Titled);
    sheet->setContentView(View::make({0, 0, 200, 100}));
    ASSERT_TRUE(form.window->attachSheet(sheet, {}));
    form.window->endSheet(sheet, Response::OK);
    EXPECT_EQ(form.window->focusedView(), nullptr);
}

TEST(KeyboardInSightTest, ADialogsButtonsAreReachedWithTabAndClickedWithSpace) {
    // A sheet built of plain buttons (a confirmation with a check box): it opens with the
    // keyboard on its Return button, Tab goes round all three, Space clicks the one that has it.
    appkit_test::AppKitScope scope;
    auto main = Window::make({100, 100, 500, 400});
    main->setContentView(View::make({0, 0, 500, 400}));
    main->makeKeyAndOrderFront();
    auto sheet = Window::make({0, 0, 450, 180}, WindowStyle::Titled | WindowStyle::DocModalWindow);
    sheet->setContentView(View::make({0, 0, 450, 180}));
    auto message = TextField::wrappingLabelWithString("Delete \"Alpha\"?");
    message->setFrame({95, 88, 335, 76});
    auto again = Button::checkbox("Do not ask again");
    again->setFrame({95, 56, 335, 18});
    std::optional<ModalResponse> result;
    auto cancel = Button::withTitle("Cancel", Action("cancel:", [&](Object *) { main->endSheet(sheet, Response::Cancel); }));
    cancel->setFrame({238, 12, 90, 32});
    cancel->setKeyEquivalent(Key::Escape);
    auto ok = Button::withTitle("OK", Action("ok:", [&](Object *) { main->endSheet(sheet, Response::OK); }));
    ok->setFrame({340, 12, 90, 32});
    ok->setKeyEquivalent(Key::Return);
    for (auto &v : std::vector<std::shared_ptr<View>>{message, again, cancel, ok}) sheet->contentView()->addSubview(v);
    ASSERT_TRUE(main->beginSheet(sheet, [&](ModalResponse r) { result = r; }));
    ASSERT_EQ(Application::shared().keyWindow(), sheet);
    EXPECT_EQ(sheet->focusedView(), ok);

    std::vector<std::shared_ptr<View>> walk;
    for (int i = 0; i < 3; ++i) {
        appkit_test::pressTab(false, sheet);
        walk.push_back(sheet->focusedView());
    }
    EXPECT_EQ(walk, (std::vector<std::shared_ptr<View>>{again, cancel, ok}));
    appkit_test::pressTab(false, sheet);
    ASSERT_EQ(sheet->focusedView(), again);
    appkit_test::pressKey(" ", 0, sheet);
    EXPECT_TRUE(again->isOn());
    appkit_test::pressTab(false, sheet);
    ASSERT_EQ(sheet->focusedView(), cancel);
    appkit_test::pressKey(" ", 0, sheet);
    EXPECT_EQ(result, Response::Cancel);
}

// Looks that icon buttons and pull-downs build on: a pressed bezel, left-aligned image buttons, drawing beneath a button's
// standard look, a pull-down without its arrow cap or with its own bezel; table row-size and
// column-autoresizing styles; the arrow template images; recorded animation durations.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/appkit/AnimationContext.h"
#include "platform/appkit/CairoGraphicsContext.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/WindowRenderer.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {

std::vector<std::string> drawnLooks(View &view) {
    RecordingGraphicsContext ctx;
    drawViewHierarchy(view, ctx);
    std::vector<std::string> out;
    for (auto &op : ctx.operations())
        if (op.kind != DrawOperation::Kind::Clip) out.push_back(op.description());
    return out;
}

size_t indexOfPrefix(const std::vector<std::string> &ops, const std::string &prefix) {
    for (size_t i = 0; i < ops.size(); ++i)
        if (ops[i].rfind(prefix, 0) == 0) return i;
    return ops.size();
}

// Fills a red oval under its image, as an icon button's hover backdrop does.
class BackdropButton : public Button {
public:
    using Button::Button;
    void drawBeneathStandardLook(const Rect &dirty) override {
        auto *ctx = GraphicsContext::current();
        ctx->setFillColor(Color::sRGB(1, 0, 0, 1));
        ctx->fillOval(bounds().insetBy(2, 2));
    }
};

// Draws a green oval in place of the bezel.
class OvalBezelPullDown : public PopUpButton {
public:
    using PopUpButton::PopUpButton;
    bool drawBezelWithFrame(const Rect &frame) override {
        auto *ctx = GraphicsContext::current();
        ctx->setFillColor(Color::sRGB(0, 1, 0, 1));
        ctx->fillOval(frame.insetBy(1, 1));
        return true;
    }
};

TEST(ControlLooksTest, SubclassDrawsBeneathTheImageOfAButton) {
    appkit_test::AppKitScope scope;
    auto button = std::make_shared<BackdropButton>(Rect{0, 0, 26, 24});
    button->setBordered(false);
    button->setImagePosition(ImagePosition::ImageOnly);
    button->setImage(Image::named(kImageNameAddTemplate));
    auto ops = drawnLooks(*button);
    size_t oval = indexOfPrefix(ops, "fill oval {{2, 2}, {22, 20}} rgba(1, 0, 0, 1)");
    size_t image = indexOfPrefix(ops, "image NSAddTemplate");
    ASSERT_LT(oval, ops.size());
    ASSERT_LT(image, ops.size());
    EXPECT_LT(oval, image);
}

TEST(ControlLooksTest, LeftAlignedButtonStartsItsImageAndTitleAtTheLeadingEdge) {
    appkit_test::AppKitScope scope;
    auto button = Button::withTitle("Hosts");
    button->setFrame({0, 0, 200, 30});
    button->setBordered(false);
    button->setImage(Image::named(kImageNameAddTemplate));
    button->setImagePosition(ImagePosition::ImageLeading);
    auto centred = drawnLooks(*button);
    EXPECT_EQ(indexOfPrefix(centred, "image NSAddTemplate template {{0,"), centred.size());
    button->setAlignment(TextAlignment::Left);
    auto left = drawnLooks(*button);
    EXPECT_LT(indexOfPrefix(left, "image NSAddTemplate template {{0,"), left.size());
}

TEST(ControlLooksTest, PressedBezelShowsOnlyWhileHighlightedAndWhenTheButtonHighlights) {
    appkit_test::AppKitScope scope;
    auto button = Button::withTitle("OK");
    button->setFrame({0, 0, 80, 24});
    auto rest = drawnLooks(*button);
    button->setHighlighted(true);
    EXPECT_TRUE(button->showsPressedLook());
    auto pressed = drawnLooks(*button);
    EXPECT_NE(rest.front(), pressed.front());
    button->setHighlightsBy(CellStyleMask::None);
    EXPECT_FALSE(button->showsPressedLook());
    EXPECT_EQ(rest.front(), drawnLooks(*button).front());
}

// A help button is a round bezel with a question mark, not an empty square.
TEST(ControlLooksTest, HelpButtonIsARoundBezelWithAQuestionMark) {
    appkit_test::AppKitScope scope;
    auto help = Button::withTitle("");
    help->setBezelStyle(BezelStyle::HelpButton);
    help->setFrame({0, 0, 25, 25});
    auto ops = drawnLooks(*help);
    EXPECT_LT(indexOfPrefix(ops, "fill oval"), ops.size());
    EXPECT_EQ(indexOfPrefix(ops, "fill roundedRect"), ops.size());
    bool questionMark = false;
    for (auto &op : ops) questionMark = questionMark || (op.rfind("text", 0) == 0 && op.find("\"?\"") != std::string::npos);
    EXPECT_TRUE(questionMark) << testing::PrintToString(ops);

    // Every other style is one of its own: a square icon button stays one.
    auto square = Button::withTitle("");
    square->setBezelStyle(BezelStyle::ShadowlessSquare);
    square->setBordered(false);
    square->setFrame({0, 0, 25, 25});
    EXPECT_NE(square->bezelStyle(), BezelStyle::HelpButton);
    EXPECT_EQ(indexOfPrefix(drawnLooks(*square), "fill oval"), drawnLooks(*square).size());
    for (auto style : {BezelStyle::RoundRect, BezelStyle::TexturedRounded, BezelStyle::TexturedSquare, BezelStyle::ShadowlessSquare,
                       BezelStyle::RegularSquare})
        for (auto other : {BezelStyle::FlexiblePush, BezelStyle::Disclosure, BezelStyle::Circular, BezelStyle::HelpButton, BezelStyle::SmallSquare})
            EXPECT_NE(style, other);
}

// A button that takes the keyboard (the toolkit's own do not), optionally with a shape of its own.
class FocusableButton : public Button {
public:
    using Button::Button;
    bool acceptsFirstResponder() const override { return true; }
    BezierPath focusRingMask() const override { return ownShape ? BezierPath::oval(bounds().insetBy(3, 3)) : Button::focusRingMask(); }
    bool ownShape = false;
};

// The focus ring follows what the button draws: its bezel's rounded rectangle, a help button's
// circle, a borderless button's bounds, or the shape a subclass gives; only while it has the
// keyboard in the key window.
TEST(ControlLooksTest, AFocusedButtonsRingFollowsItsShape) {
    appkit_test::AppKitScope scope;
    auto window = Window::make({0, 0, 200, 100});
    window->setContentView(View::make({0, 0, 200, 100}));
    auto button = std::make_shared<FocusableButton>(Rect{10, 10, 80, 30});
    button->setTitle("Go");
    window->contentView()->addSubview(button);
    window->makeKeyAndOrderFront();
    auto ring = [&] {
        for (auto &op : drawnLooks(*button))
            if (op.rfind("stroke", 0) == 0 && op.find("width=4") != std::string::npos) return op.substr(0, op.find(" {"));
        return std::string("none");
    };
    window->makeFirstResponder(nullptr);
    EXPECT_EQ(ring(), "none") << "not focused";
    ASSERT_TRUE(window->makeFirstResponder(button));
    struct Case {
        BezelStyle style;
        bool bordered, ownShape;
        const char *shape;
    } cases[] = {{BezelStyle::Push, true, false, "stroke roundedRect"},
                 {BezelStyle::HelpButton, true, false, "stroke oval"},
                 {BezelStyle::Push, false, false, "stroke rect"},
                 {BezelStyle::Push, false, true, "stroke oval"}};
    for (const Case &c : cases) {
        button->setBezelStyle(c.style);
        button->setBordered(c.bordered);
        button->ownShape = c.ownShape;
        EXPECT_EQ(ring(), c.shape) << int(c.style) << " bordered " << c.bordered << " own " << c.ownShape;
    }
    button->setFocusRingType(FocusRingType::None);
    EXPECT_EQ(ring(), "none");
}

TEST(ControlLooksTest, PullDownWithoutArrowAndWithItsOwnBezel) {
    appkit_test::AppKitScope scope;
    auto plain = PopUpButton::make({0, 0, 40, 24}, true);
    plain->addItemWithTitle("");
    size_t withArrow = drawnLooks(*plain).size();
    plain->setArrowPosition(PopUpArrowPosition::NoArrow);
    auto noArrow = drawnLooks(*plain);
    // The arrow cap is a filled rounded rectangle and a stroked chevron.
    EXPECT_EQ(noArrow.size() + 2, withArrow);

    auto own = std::make_shared<OvalBezelPullDown>(Rect{0, 0, 40, 24}, true);
    own->addItemWithTitle("");
    own->setArrowPosition(PopUpArrowPosition::NoArrow);
    auto ops = drawnLooks(*own);
    EXPECT_LT(indexOfPrefix(ops, "fill oval {{1, 1}, {38, 22}} rgba(0, 1, 0, 1)"), ops.size());
    EXPECT_EQ(indexOfPrefix(ops, "fill roundedRect"), ops.size()) << "the standard bezel is replaced";
}

TEST(ControlLooksTest, TableStylesStartAtThePlatformDefaultsAndAreKept) {
    auto table = std::make_shared<TableView>(Rect{0, 0, 200, 100});
    EXPECT_EQ(table->rowSizeStyle(), TableViewRowSizeStyle::Default);
    EXPECT_EQ(table->columnAutoresizingStyle(), TableViewColumnAutoresizingStyle::Uniform);
    table->setRowSizeStyle(TableViewRowSizeStyle::Custom);
    table->setColumnAutoresizingStyle(TableViewColumnAutoresizingStyle::None);
    EXPECT_EQ(table->rowSizeStyle(), TableViewRowSizeStyle::Custom);
    EXPECT_EQ(table->columnAutoresizingStyle(), TableViewColumnAutoresizingStyle::None);
}

TEST(ControlLooksTest, ArrowTemplateImagesAreStandardTemplates) {
    appkit_test::AppKitScope scope;
    for (const char *name : {kImageNameGoForwardTemplate, kImageNameGoBackTemplate, kImageNameTouchBarGoDownTemplate}) {
        auto image = Image::named(name);
        ASSERT_TRUE(image) << name;
        EXPECT_TRUE(image->isTemplate()) << name;
    }
}

TEST(ControlLooksTest, AnimationGroupsRecordTheirDurationsInOrderOfEnding) {
    AnimationContext::clearRecordedDurations();
    AnimationContext::runAnimationGroup([](AnimationContext &outer) {
        outer.setDuration(0.18);
        AnimationContext::runAnimationGroup([](AnimationContext &inner) { inner.setDuration(0.09); });
    });
    AnimationContext::runAnimationGroup({});
    EXPECT_EQ(AnimationContext::recordedDurations(), (std::vector<double>{0.09, 0.18, 0.25}));
    AnimationContext::clearRecordedDurations();
    EXPECT_TRUE(AnimationContext::recordedDurations().empty());
}

}  // namespace

// A disabled field looks disabled on a white page too (an editor's page): its ground is grey,
// not the white of one that takes typing, and its text is faded.
TEST(ControlLooksTest, ADisabledFieldLooksDisabledOnAWhitePage) {
    appkit_test::AppKitScope scope;
    auto window = Window::make({0, 0, 300, 60});
    auto page = View::make({0, 0, 300, 60});
    window->setContentView(page);
    window->setBackgroundColor(Color::whiteColor());
    auto enabled = TextField::textFieldWithString("bob");
    auto disabled = TextField::textFieldWithString("bob");
    enabled->setFrame({10, 20, 130, 24});
    disabled->setFrame({160, 20, 130, 24});
    disabled->setEnabled(false);
    page->addSubview(enabled);
    page->addSubview(disabled);
    const Rect frame = window->frame();
    CairoGraphicsContext image(int(frame.width()), int(frame.height()));
    drawWindow(*window, image);
    const int top = int(frame.height() - window->contentRectForFrameRect(frame).height());
    // A point of the ground right of the text, and the darkest point of the text, of a field at x.
    auto grey = [](std::uint32_t pixel) { return int(pixel & 0xff); };
    auto ground = [&](int x) { return grey(image.pixel(x + 110, top + 60 - 32)); };
    auto ink = [&](int x) {
        int darkest = 255;
        for (int px = x + 2; px < x + 60; ++px)
            for (int py = top + 60 - 42; py < top + 60 - 22; ++py) darkest = std::min(darkest, grey(image.pixel(px, py)));
        return darkest;
    };
    EXPECT_GE(ground(10), 250) << "an enabled field is white";
    EXPECT_LE(ground(160), 240) << "a disabled field is grey";
    EXPECT_GT(ink(160), ink(10) + 60) << "its text is faded";
}

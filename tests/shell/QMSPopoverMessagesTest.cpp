/*
 * Checks a text field that carries a message marker at its right end, and a button that can be
 * drawn as a badge and opens a popover with a dismiss button. The field tests share one field in a
 * 400 by 120 window: a message set on the field goes to its marker, a click on the marker opens
 * the popover, and the tests then read the text and buttons shown. The button tests build their
 * own objects, one drawing into a recording context, the other clicking in a window. Text metrics,
 * image catalogue, language and bundle prefix are shared by the process, so tests that change them
 * reset them at the end.
 */
#include "shell/QMSPopoverMessages.h"

#include <gtest/gtest.h>

#include "model/QMSLocalization.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/appkit/WindowRenderer.h"
#include "platform/foundation/Bundle.h"
#include "support/AppKitDriver.h"
#include "support/TempHome.h"

using namespace appkit;

namespace {

class PopoverFieldTest : public ::testing::Test {
protected:
    // The fake metrics go in before any view exists, so text measured while the field is built
    // already comes from them.
    void SetUp() override {
        TextMetrics::install(std::make_shared<FakeTextMetrics>());
        window = Window::make({100, 100, 400, 120});
        window->setContentView(View::make({0, 0, 400, 120}));
        field = QMSPopoverTextField::make({20, 40, 300, 22});
        window->contentView()->addSubview(field);
        window->orderFront();
    }
    void TearDown() override { TextMetrics::install(nullptr); }
    std::shared_ptr<QMSPopoverTextFieldButton> marker() const { return field->popoverButton(); }

    // Members are destroyed in reverse order, so the scope outlives the window and the field
    // declared after it.
    appkit_test::AppKitScope scope;
    std::shared_ptr<Window> window;
    std::shared_ptr<QMSPopoverTextField> field;
};

TEST_F(PopoverFieldTest, TheMarkerSitsHiddenAtTheRightEndUntilAMessageIsSet) {
    ASSERT_TRUE(marker());
    EXPECT_TRUE(field->isButtonHidden());
    // The marker is 20 points square, 2 points from the right edge and centred in the height: 300
    // - 20 - 2 = 278 and (22 - 20) / 2 = 1.
    EXPECT_EQ(marker()->frame(), (Rect{278, 1, 20, 20}));
    // An odd remainder is rounded down: (31 - 20) / 2 = 5.5 gives y = 5, while x is 100 - 20 - 2 =
    // 78.
    EXPECT_EQ(QMSPopoverTextField::rectForBrowserFrame({0, 0, 100, 31}), (Rect{78, 5, 20, 20}));
    // The Tab key must go past the marker to the next field.
    EXPECT_FALSE(marker()->canBecomeKeyView());
    EXPECT_EQ(field->setupTextFieldCompletion().popoverButton(), marker());  // made once

    struct Case {
        PopoverMessageType type;
        const char *symbol;
    };
    // Types 0, 1 and 2 have symbols of their own; a type outside that range, even a negative one,
    // falls back to the info symbol but is still stored as given.
    for (const Case c : {Case{0, "exclamationmark.triangle"}, Case{1, "xmark.octagon"}, Case{2, "ellipsis.circle"},
                         Case{5, "info.circle"}, Case{-3, "info.circle"}}) {
        field->setButtonPopoverMessage(std::string("Check this"), c.type);
        EXPECT_FALSE(field->isButtonHidden());
        EXPECT_EQ(field->popoverType(), c.type);
        EXPECT_EQ(marker()->image()->symbolName(), c.symbol);
        EXPECT_EQ(marker()->imagePosition(), ImagePosition::ImageOnly);
    }
    // Without system symbols, the standard images stand in.
    ImageCatalog::shared().setSymbolsRestricted(true);
    // With no message the marker text becomes empty, yet the type still picks the image. The
    // restriction sits in the shared catalogue, so it is lifted again as soon as the image has
    // been read.
    field->setButtonPopoverMessage(std::nullopt, 1);
    EXPECT_EQ(marker()->image()->name(), kImageNameInvalidDataFreestandingTemplate);
    EXPECT_EQ(marker()->pmsg(), "");
    ImageCatalog::shared().reset();

    field->setButtonHidden(true);
    EXPECT_TRUE(field->isButtonHidden());
    // The marker follows the editable state of the field, so a field that cannot be edited has a
    // marker that cannot be clicked.
    field->setEditable(false);
    EXPECT_FALSE(marker()->isEnabled());
    field->setEditable(true);
    EXPECT_TRUE(marker()->isEnabled());
}

TEST_F(PopoverFieldTest, TheTextStopsTwentyPointsShortOfTheRightEdge) {
    // No message is set yet, so the 20 points are kept free even while the marker is hidden: 300 -
    // 20 = 280. Text therefore does not move when a marker appears.
    EXPECT_EQ(field->titleRectForBounds(field->bounds()), (Rect{0, 0, 280, 22}));
    EXPECT_EQ(field->drawingRectForBounds(field->bounds()), (Rect{0, 0, 280, 22}));
    // The field editor exists only while the field has the focus, and its frame must match the
    // narrowed text area.
    window->makeKeyWindow();
    ASSERT_TRUE(appkit_test::focus(*field));
    EXPECT_EQ(field->currentEditor()->frame(), (Rect{0, 0, 280, 22}));

    field->resetCursorRects();
    ASSERT_EQ(field->cursorRects().size(), 1u);  // the marker is hidden
    // The old rectangles are dropped first, so the next count covers a single pass. The visible
    // marker then adds an arrow cursor over its own frame, in place of the text cursor.
    field->discardCursorRects();
    field->setButtonPopoverMessage(std::string("Bad port"), 1);
    field->resetCursorRects();
    ASSERT_EQ(field->cursorRects().size(), 2u);
    EXPECT_EQ(field->cursorRects()[1], (CursorRect{marker()->frame(), Cursor::Arrow}));

    // Views added later stay under the marker.
    field->addSubview(View::make({0, 0, 10, 10}));
    // The last subview is drawn on top and is hit first, so the marker stays visible and
    // clickable.
    EXPECT_EQ(field->subviews().back(), marker());
}

TEST_F(PopoverFieldTest, TheMarkerOpensAndClosesThePopoverAndIgnoresNewMessagesWhileOpen) {
    field->setButtonPopoverMessage(std::string("The port must be between 1 and 65535."), 1);
    appkit_test::click(*marker());
    auto popover = marker()->popover();
    ASSERT_TRUE(popover && popover->isShown());
    // With this behaviour the popover does not close by itself on a click elsewhere, which is why
    // the outside click below closes 0 popovers.
    EXPECT_EQ(popover->behavior(), PopoverBehavior::ApplicationDefined);
    EXPECT_EQ(popover->preferredEdge(), RectEdge::MaxX);
    EXPECT_EQ(marker()->text()->stringValue(), "The port must be between 1 and 65535.");
    EXPECT_EQ(marker()->dismiss()->title(), "Dismiss");
    EXPECT_DOUBLE_EQ(marker()->content()->frame().width(), 270);
    // The 50 points around the text are 40 below it, where the dismiss button sits, and 10 above.
    // The button ends 10 points from the right edge: 270 - 10 = 260.
    EXPECT_DOUBLE_EQ(marker()->content()->frame().height(), marker()->text()->frame().height() + 50);
    EXPECT_EQ(marker()->text()->frame().origin, (Point{10, 40}));
    EXPECT_DOUBLE_EQ(marker()->dismiss()->frame().maxX(), 260);
    EXPECT_DOUBLE_EQ(marker()->dismiss()->frame().minY(), 10);

    // While the popover is open, both the message and the type are refused, so the type stays 1
    // and the text on screen still agrees with the marker.
    field->setButtonPopoverMessage(std::string("Another"), 0);
    EXPECT_EQ(marker()->pmsg(), "The port must be between 1 and 65535.");
    EXPECT_EQ(field->popoverType(), 1);
    EXPECT_EQ(appkit_test::clickOutsidePopovers(window), 0);
    EXPECT_TRUE(popover->isShown());

    appkit_test::click(*marker());  // a second click closes it
    EXPECT_FALSE(popover->isShown());
    appkit_test::click(*marker());
    ASSERT_TRUE(marker()->popover()->isShown());
    appkit_test::click(*marker()->dismiss());
    EXPECT_FALSE(marker()->popover()->isShown());
    field->setButtonPopoverMessage(std::string("Another"), 0);
    EXPECT_EQ(marker()->pmsg(), "Another");

    // Escape typed in the popover sends it away; the marker is closed again, so one click opens it.
    appkit_test::click(*marker());
    ASSERT_TRUE(marker()->popover()->isShown());
    // Escape goes to the key window, so the popover's own window has to be key before the key
    // press.
    marker()->popover()->window()->makeKeyWindow();
    appkit_test::pressEscape(marker()->popover()->window());
    EXPECT_FALSE(marker()->popover()->isShown());
    appkit_test::click(*marker());
    EXPECT_TRUE(marker()->popover()->isShown());
    appkit_test::closeAllPopovers();
}

TEST_F(PopoverFieldTest, AKnownMessageIsShownInTheLanguageOfTheMoment) {
    testsupport::TempHome home;
    home.writeFile("prefix/share/tallowgate/localization/en.json",
                   R"({"tables": {"Localizable": {"Enter a port.": "Enter a port.", "Dismiss": "Dismiss"}}})");
    home.writeFile("prefix/share/tallowgate/localization/de.json",
                   R"({"tables": {"Localizable": {"Enter a port.": "Port eingeben.", "Dismiss": "Schließen"}}})");
    // The prefix is set before the reset, so that tables read from now on come from the two files
    // just written.
    foundation::Bundle::setMainPrefix(home.root() + "/prefix");
    QMSResetLocalizationForTesting();
    QMSSetCurrentLanguage("en");
    field->setButtonPopoverMessage(std::string("Enter a port."), 0);
    // The marker remembers the key when the message is set and looks the text up when the popover
    // opens. A message set in English thus appears in German after the switch, without being set
    // again.
    EXPECT_EQ(marker()->pmsgLocalizationKey(), "Enter a port.");
    QMSSetCurrentLanguage("de");
    appkit_test::click(*marker());
    EXPECT_EQ(marker()->text()->stringValue(), "Port eingeben.");
    EXPECT_EQ(marker()->dismiss()->title(), "Schließen");
    appkit_test::click(*marker()->dismiss());
    // A message no table knows is shown as set.
    field->setButtonPopoverMessage(std::string("Unknown text"), 0);
    EXPECT_FALSE(marker()->pmsgLocalizationKey());
    appkit_test::click(*marker());
    EXPECT_EQ(marker()->text()->stringValue(), "Unknown text");
    QMSResetLocalizationForTesting();
    foundation::Bundle::setMainPrefix("");
}

TEST(PopoverButtonTest, ABadgeDrawsAWhiteTitleInAFilledCircle) {
    TextMetrics::install(std::make_shared<FakeTextMetrics>());
    auto badge = QMSPopoverButton::make({0, 0, 20, 16});
    badge->setTitle("3");
    EXPECT_TRUE(badge->isBordered());
    // A fill colour turns the button into a badge: the border goes and a redraw is requested.
    badge->setBadgeFillColor(Color::systemRedColor());
    EXPECT_FALSE(badge->isBordered());
    EXPECT_TRUE(badge->needsDisplay());
    RecordingGraphicsContext ctx;
    {
        // The context is current inside this block alone; what was drawn is read after it ends.
        GraphicsContext::CurrentScope current(&ctx);
        badge->drawRect(badge->bounds());
    }
    ASSERT_EQ(ctx.operations().size(), 2u) << ctx.dump();
    // The circle takes the height less one point at each side, 16 - 2 = 14, and is centred in the
    // width: (20 - 14) / 2 = 3.
    EXPECT_EQ(ctx.operations()[0].path.description(), "oval {{3, 1}, {14, 14}}");
    const auto &text = ctx.operations()[1];
    EXPECT_EQ(text.text, "3");
    EXPECT_EQ(text.style.color, Color::whiteColor());
    EXPECT_DOUBLE_EQ(text.rects[0].midX(), 10);
    EXPECT_DOUBLE_EQ(text.rects[0].midY(), 8);

    // Displaying the badge settles the pending redraw, so the flag checked below can come only
    // from removing the colour.
    badge->display();
    badge->setBadgeFillColor(std::nullopt);
    EXPECT_TRUE(badge->isBordered());
    EXPECT_TRUE(badge->needsDisplay());
    RecordingGraphicsContext plain;
    {
        GraphicsContext::CurrentScope current(&plain);
        badge->drawRect(badge->bounds());
    }
    // Without a fill colour drawRect adds nothing of its own, although the title is still set.
    EXPECT_TRUE(plain.operations().empty());
    TextMetrics::install(nullptr);
}

TEST(PopoverButtonTest, TheCompletionHandlerRunsOnceByTheDismissButton) {
    appkit_test::AppKitScope scope;
    auto window = Window::make({100, 100, 300, 100});
    window->setContentView(View::make({0, 0, 300, 100}));
    auto button = QMSPopoverButton::make({10, 10, 20, 16});
    window->contentView()->addSubview(button);
    window->orderFront();
    int runs = 0;
    button->setPopoverMessage("The connection failed.");
    button->setCompletionHandler([&] { ++runs; });
    button->setAssociatedObject(std::string("connection"));

    button->showPopover();
    ASSERT_TRUE(button->popover()->isShown());
    EXPECT_EQ(button->dismiss()->title(), "Clear");
    button->showPopover();  // toggles closed without the handler
    EXPECT_FALSE(button->popover()->isShown());
    EXPECT_EQ(runs, 0);

    // The dismiss title is taken up at the next opening; with none set it was "Clear".
    button->setPopoverDismissText(std::string("Close"));
    button->showPopover();
    EXPECT_EQ(button->dismiss()->title(), "Close");
    appkit_test::click(*button->dismiss());
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(button->popover()->isShown());
    // The handler is dropped once it has run, so the second dismissal leaves the count at 1. The
    // associated object is kept.
    EXPECT_FALSE(button->hasCompletionHandler());
    button->showPopover();
    appkit_test::click(*button->dismiss());
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(std::any_cast<std::string>(button->associatedObject()), "connection");
}

}  // namespace

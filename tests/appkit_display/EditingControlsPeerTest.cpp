// The editing controls on a real X server (Xvfb), operated with xdotool: typing and cutting in a
// text view, selecting and copying in a label, a stepper's arrow, a combo box's list window, a
// colour well's panel and the toolkit's own open panel.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/appkit/ColorPanel.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/FilePanelBrowser.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/TextFieldVariants.h"
#include "platform/appkit/TextView.h"
#include "platform/appkit/WindowRenderer.h"
#include "platform/appkit/ValueControls.h"
#include "platform/appkit/display/DisplayBackend.h"
#include "platform/foundation/RunLoop.h"
#include "DisplayTestSupport.h"
#include "support/AppKitDriver.h"
#include "support/PeerProcess.h"
#include "support/TempHome.h"
#include "support/XvfbDisplay.h"

using namespace appkit;
using testsupport::runCommandPumping;

namespace {

// Each test builds a window with a flipped content view, waits for its native id and then acts
// through real pointer and key events. Because those events arrive asynchronously, results are
// awaited with pumpUntil() before the next input that depends on them. Frames given to subviews of
// the content and click positions share the same top-down coordinates.
class EditingControlsPeerTest : public displaytest::DisplayFixture {
protected:
    void SetUp() override {
        DisplayFixture::SetUp();
        ASSERT_TRUE(connect());
    }
    // Clicks at (x, y) of the window's content, top-down.
    void clickIn(std::uint32_t id, double x, double y, const std::string &then = {}) {
        // Move, click and whatever then adds run as one xdotool command, in that order. Fractions
        // are cut off, so 62.5 becomes 62.
        xdotool("mousemove --window " + std::to_string(id) + " " + std::to_string(int(x)) + " " + std::to_string(int(y)) + " click 1 " + then);
    }
    std::shared_ptr<Window> window(const std::string &title, Rect content) { return displaytest::flippedContentWindow(title, content); }
};

}  // namespace

TEST_F(EditingControlsPeerTest, TypingIntoATextViewAndCuttingTheSelection) {
    auto w = window("Notes", {100, 300, 300, 160});
    auto scroll = TextView::scrollableTextView({10, 10, 280, 140});
    // The scroll view is what goes into the window, while the text view inside it takes focus and
    // holds the string.
    auto text = std::dynamic_pointer_cast<TextView>(scroll->documentView());
    w->contentView()->addSubview(scroll);
    auto id = show(w);
    ASSERT_NE(id, 0u);
    clickIn(id, 100, 40);
    // Keys typed before the text view is first responder would not reach it.
    ASSERT_TRUE(pumpUntil([&] { return w->firstResponder() == text; })) << "the click did not focus the text view";
    xdotool("type --delay 40 'first'");
    xdotool("key Return");
    xdotool("type --delay 40 'second'");
    // All the text must have arrived before the cut, because the selection made next depends on
    // where the insertion point is.
    ASSERT_TRUE(pumpUntil([&] { return text->string() == "first\nsecond"; })) << text->string();
    // Shift+Home selects from the insertion point back to the start of the line. That takes
    // "second" and leaves the line break, hence "first\n".
    xdotool("key shift+Home ctrl+x");
    EXPECT_TRUE(pumpUntil([&] { return text->string() == "first\n"; })) << text->string();
    EXPECT_EQ(Pasteboard::general()->stringForType(kPasteboardTypeString), "second");
}

// A selectable label (an alert's message, the Info page's lines): a drag over its text selects it,
// drawn as selected, and Ctrl+C copies it; a double click takes a word; a click on a link opens
// the link, a drag from one selects instead.
TEST_F(EditingControlsPeerTest, DraggingInASelectableLabelSelectsTextToCopy) {
    auto w = window("Labels", {100, 300, 400, 140});
    const std::string message = "The share password is wrong. Ask the person who shared the backup for it.";
    auto label = TextField::wrappingLabelWithString(message);
    label->setSelectable(true);
    label->setFrame({20, 20, 360, 40});
    w->contentView()->addSubview(label);
    const std::string site = "https://tallowgate.example";
    const std::string line = "Website: " + site;
    AttributedString value(line, {});
    TextAttributes link;
    link.link = site;
    // The link covers the address but not the 9 bytes of "Website: " before it, so the range is
    // start 9, length 26.
    value.addAttributes(link, {line.find(site), site.size()});
    auto info = TextField::labelWithAttributedString(value);
    info->setSelectable(true);
    info->setFrame({20, 90, 360, 20});
    w->contentView()->addSubview(info);
    std::vector<std::string> opened;
    // The opener records the address in a local list, so a click can be checked without starting a
    // browser.
    TextView::setLinkOpener([&](const std::string &url) { opened.push_back(url); });
    auto id = show(w);
    ASSERT_NE(id, 0u);

    // Where a byte of a label's text starts, in the content's top-down coordinates (its line's
    // upper part: the field's y grows upwards).
    auto whereIs = [&](TextField &field, size_t index) -> std::optional<Point> {
        // Searches the field from the top down in steps of 2, and from the left in steps of 0.5,
        // for the first point that maps to index. In a field 40 high, y runs 35, 33 and so on to
        // 1. The half point added to x moves off the boundary with the byte before. No match gives
        // nullopt.
        for (double y = field.frame().height() - 5; y > 0; y -= 2)
            for (double x = 0; x < field.frame().width(); x += 0.5)
                if (labelTextIndexAt(field, {x, y}) == index) return field.convertPointTo({x + 0.5, y}, w->contentView().get());
        return std::nullopt;
    };
    // The button goes down at from and up at to, with a stop halfway across so that there is
    // movement while it is held. From x 100 to 140 the pointer passes 120. One command keeps the
    // steps in order.
    auto drag = [&](Point from, Point to) {
        const std::string at = "mousemove --window " + std::to_string(id) + " ";
        xdotool(at + std::to_string(int(from.x)) + " " + std::to_string(int(from.y)) + " mousedown 1 " + at +
                std::to_string(int((from.x + to.x) / 2)) + " " + std::to_string(int(to.y)) + " " + at + std::to_string(int(to.x)) + " " +
                std::to_string(int(to.y)) + " mouseup 1");
    };
    auto copied = [&](const std::string &expected) {
        // Clearing first means text from an earlier copy cannot satisfy the wait.
        Pasteboard::general()->clearContents();
        xdotool("key ctrl+c");
        return pumpUntil([&] { return Pasteboard::general()->stringForType(kPasteboardTypeString) == expected; }, 5);
    };
    // Bluish pixels of the selection across the word's band.
    auto selectedPixels = [&](Point from, Point to) {
        // The process id in the file name keeps test processes running at the same time from
        // overwriting each other's capture.
        auto shot = displaytest::captureWindow(id, (std::filesystem::temp_directory_path() / ("tg-label-" + std::to_string(::getpid()) + ".png")).string());
        int count = 0;
        // Looks at 13 rows around the point and leaves out a pixel or so at each side, where
        // neighbouring letters may reach in. The shot's size also bounds both loops, so an empty
        // capture counts 0.
        for (int x = int(from.x) + 1; x < int(to.x) - 1 && x < shot.width; ++x)
            for (int y = int(from.y) - 6; y <= int(from.y) + 6 && y < shot.height; ++y) {
                const std::uint32_t p = shot.at(x, y);
                // White, black and grey have equal red and blue and are not counted. A light blue
                // such as 0xb3d7ff has 255 against 179, a difference of 76, and is.
                if (int(p & 0xff) > int((p >> 16) & 0xff) + 20) ++count;
            }
        return count;
    };

    // The space before "password" is the byte just after "share", so the two points enclose bytes
    // 4 to 9.
    const auto shareFrom = whereIs(*label, message.find("share")), shareTo = whereIs(*label, message.find(" password"));
    ASSERT_TRUE(shareFrom && shareTo);
    // A count of 0 before the drag shows that the pixels counted afterwards come from the
    // selection.
    EXPECT_EQ(selectedPixels(*shareFrom, *shareTo), 0);
    drag(*shareFrom, *shareTo);
    EXPECT_TRUE(copied("share")) << Pasteboard::general()->stringForType(kPasteboardTypeString).value_or("");
    EXPECT_GT(selectedPixels(*shareFrom, *shareTo), 20) << "the selection is not drawn";
    // Backwards, over the line's end onto the next line.
    const auto askFrom = whereIs(*label, message.find("Ask") + 3);
    ASSERT_TRUE(askFrom);
    // Starts after "Ask" at byte 32 and ends at byte 9, so the expected text is the 23 bytes "
    // password is wrong. Ask" in reading order, although the drag ran backwards.
    drag(*askFrom, *shareTo);
    EXPECT_TRUE(copied(message.substr(message.find(" password"), message.find("Ask") + 3 - message.find(" password"))))
        << Pasteboard::general()->stringForType(kPasteboardTypeString).value_or("");
    // Two bytes into "wrong" lies inside the word, so the double click has to find both ends
    // itself and leave out the full stop.
    const auto word = whereIs(*label, message.find("wrong") + 2);
    ASSERT_TRUE(word);
    xdotool("mousemove --window " + std::to_string(id) + " " + std::to_string(int(word->x)) + " " + std::to_string(int(word->y)) +
            " click --repeat 2 --delay 80 1");
    EXPECT_TRUE(copied("wrong")) << Pasteboard::general()->stringForType(kPasteboardTypeString).value_or("");

    // The link: a click opens it, a drag from it selects and opens nothing.
    const auto siteFrom = whereIs(*info, line.find(site) + 8), siteTo = whereIs(*info, line.find(site) + 17);
    ASSERT_TRUE(siteFrom && siteTo);
    // A condition that never holds makes this a plain wait of 0.6 seconds during which display
    // events are still handled.
    pumpUntil([] { return false; }, 0.6);  // no triple click with the double click before
    xdotool("mousemove --window " + std::to_string(id) + " " + std::to_string(int(siteFrom->x)) + " " + std::to_string(int(siteFrom->y)) +
            " click 1");
    EXPECT_TRUE(pumpUntil([&] { return opened.size() == 1; }, 5));
    pumpUntil([] { return false; }, 0.6);  // no double click with what follows
    drag(*siteFrom, *siteTo);
    EXPECT_TRUE(copied(site.substr(8, 9))) << Pasteboard::general()->stringForType(kPasteboardTypeString).value_or("");
    // Checked after the copy has succeeded, so the drag has been handled by then; a single entry
    // means it opened nothing.
    EXPECT_EQ(opened, std::vector<std::string>{site});
    // The opener refers to the local list opened, so it must be gone before the test returns.
    TextView::setLinkOpener(nullptr);
}

TEST_F(EditingControlsPeerTest, AStepperArrowStepsItsValue) {
    auto w = window("Stepper", {100, 300, 200, 80});
    // The frame covers y 28 to 52 with its middle at 40, so clicks at 32 and 48 fall in the upper
    // and lower halves. x 97 is about the middle of its width.
    auto stepper = Stepper::make({90, 28, 15, 24});
    stepper->setMaxValue(10);
    stepper->setDoubleValue(3);
    w->contentView()->addSubview(stepper);
    auto id = show(w);
    ASSERT_NE(id, 0u);
    clickIn(id, 97, 32);  // the upper arrow
    // The second click must wait for 4. Otherwise the value could still be the initial 3 when the
    // next check looks for 3, and that check would pass without a step.
    EXPECT_TRUE(pumpUntil([&] { return stepper->doubleValue() == 4; })) << stepper->doubleValue();
    clickIn(id, 97, 48);  // the lower arrow
    EXPECT_TRUE(pumpUntil([&] { return stepper->doubleValue() == 3; })) << stepper->doubleValue();
}

TEST_F(EditingControlsPeerTest, AComboBoxListOpensAsAWindowAndARowIsClicked) {
    auto w = window("Combo", {100, 400, 260, 80});
    auto combo = ComboBox::make({20, 28, 200, 24});
    combo->addItemsWithObjectValues({"alpha", "beta", "gamma"});
    w->contentView()->addSubview(combo);
    auto id = show(w);
    ASSERT_NE(id, 0u);
    // The box spans x 20 to 220, so 212 is 8 points from its right edge, and 40 is halfway down.
    clickIn(id, 212, 40);  // the arrow button
    ASSERT_TRUE(pumpUntil([&] { return combo->listWindow() != nullptr; }));
    auto list = combo->listWindow();
    // The combo box has already opened the list, so this waits with shown() instead of show(),
    // which would also make the list the key window.
    std::uint32_t listId = shown(list);
    ASSERT_NE(listId, 0u);
    // Rows are counted from the list's top, so 2.5 row heights is the middle of the third. With
    // rows 20 high that is 50, between 40 and 60.
    clickIn(listId, 30, int(2.5 * combo->itemHeight()));  // the third row
    EXPECT_TRUE(pumpUntil([&] { return combo->stringValue() == "gamma"; })) << combo->stringValue();
    // Checked without another wait: the list must already be closed when the new value is seen.
    EXPECT_FALSE(combo->isListShown());
}

TEST_F(EditingControlsPeerTest, AColourWellOpensThePanelWhoseSwatchIsClicked) {
    auto w = window("Wells", {100, 300, 200, 80});
    auto well = ColorWell::make({20, 28, 44, 24});
    // Starting from white means that the blue awaited below has to come from the swatch.
    well->setColor(Color::whiteColor());
    w->contentView()->addSubview(well);
    auto id = show(w);
    ASSERT_NE(id, 0u);
    clickIn(id, 40, 40);
    auto panel = ColorPanel::shared();
    // Both conditions matter: a visible panel that is not yet aimed at this well would send the
    // colour elsewhere.
    ASSERT_TRUE(pumpUntil([&] { return panel->isVisible() && panel->target() == well; }));
    std::uint32_t panelId = shown(panel);
    ASSERT_NE(panelId, 0u);
    Rect swatch = panel->swatchRect(5);  // blue
    clickIn(panelId, swatch.midX(), swatch.midY());
    EXPECT_TRUE(pumpUntil([&] { return well->color().resolved() == Color::systemBlueColor().resolved(); }));
    // The panel is shared and outlives this test, so it is detached from the well and hidden.
    panel->setTarget(nullptr);
    panel->orderOut();
}

TEST_F(EditingControlsPeerTest, TheOwnOpenPanelTakesATypedPath) {
    testsupport::TempHome home;
    std::string folder = home.root() + "/docs";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/keys.json") << "{}";
    scope.responder->deferKind(ModalKind::OpenPanel);
    auto panel = OpenPanel::openPanel();
    panel->setTitle("Open Keys");
    panel->setDirectoryURL(folder);
    // Stays empty until the panel's callback runs, which tells no answer yet apart from any real
    // response.
    std::optional<ModalResponse> response;
    panel->begin([&](ModalResponse r) { response = r; });
    // The name field is tested first because it can be null until the panel has built its
    // contents.
    ASSERT_TRUE(pumpUntil([&] { return panel->nameField() && panel->isVisible(); }));
    auto id = shown(panel);
    ASSERT_NE(id, 0u);
    // The folder holds one file, so a single row shows that its listing has been read.
    ASSERT_TRUE(pumpUntil([&] { return panel->browser()->rows().size() == 1; }));
    clickIn(id, 200, 55);  // the path field, under the folder row
    // Typing has to wait until the field is being edited, or the first letters could be lost.
    ASSERT_TRUE(pumpUntil([&] { return panel->nameField()->isBeingEdited(); }));
    xdotool("type --delay 30 'keys.json'");
    xdotool("key Return");
    ASSERT_TRUE(pumpUntil([&] { return response.has_value(); }));
    EXPECT_EQ(*response, Response::OK);
    // The name was typed without a folder, so the result also shows that it is resolved against
    // the directory set on the panel.
    EXPECT_EQ(panel->URLs(), (std::vector<std::string>{folder + "/keys.json"}));
}

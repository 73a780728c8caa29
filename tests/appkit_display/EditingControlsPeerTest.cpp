// The editing controls on a real X server (Xvfb), operated with xdotool: typing and cutting in a
// text view, a stepper's arrow, a combo box's list window, a colour well's panel and the
// toolkit's own open panel.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/appkit/ColorPanel.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/FilePanelBrowser.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/TextFieldVariants.h"
#include "platform/appkit/TextView.h"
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

class EditingControlsPeerTest : public displaytest::DisplayFixture {
protected:
    void SetUp() override {
        DisplayFixture::SetUp();
        ASSERT_TRUE(connect());
    }
    // Clicks at (x, y) of the window's content, top-down.
    void clickIn(std::uint32_t id, double x, double y, const std::string &then = {}) {
        xdotool("mousemove --window " + std::to_string(id) + " " + std::to_string(int(x)) + " " + std::to_string(int(y)) + " click 1 " + then);
    }
    std::shared_ptr<Window> window(const std::string &title, Rect content) { return displaytest::flippedContentWindow(title, content); }
};

}  // namespace

TEST_F(EditingControlsPeerTest, TypingIntoATextViewAndCuttingTheSelection) {
    auto w = window("Notes", {100, 300, 300, 160});
    auto scroll = TextView::scrollableTextView({10, 10, 280, 140});
    auto text = std::dynamic_pointer_cast<TextView>(scroll->documentView());
    w->contentView()->addSubview(scroll);
    auto id = show(w);
    ASSERT_NE(id, 0u);
    clickIn(id, 100, 40);
    ASSERT_TRUE(pumpUntil([&] { return w->firstResponder() == text; })) << "the click did not focus the text view";
    xdotool("type --delay 40 'first'");
    xdotool("key Return");
    xdotool("type --delay 40 'second'");
    ASSERT_TRUE(pumpUntil([&] { return text->string() == "first\nsecond"; })) << text->string();
    xdotool("key shift+Home ctrl+x");
    EXPECT_TRUE(pumpUntil([&] { return text->string() == "first\n"; })) << text->string();
    EXPECT_EQ(Pasteboard::general()->stringForType(kPasteboardTypeString), "second");
}

TEST_F(EditingControlsPeerTest, AStepperArrowStepsItsValue) {
    auto w = window("Stepper", {100, 300, 200, 80});
    auto stepper = Stepper::make({90, 28, 15, 24});
    stepper->setMaxValue(10);
    stepper->setDoubleValue(3);
    w->contentView()->addSubview(stepper);
    auto id = show(w);
    ASSERT_NE(id, 0u);
    clickIn(id, 97, 32);  // the upper arrow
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
    clickIn(id, 212, 40);  // the arrow button
    ASSERT_TRUE(pumpUntil([&] { return combo->listWindow() != nullptr; }));
    auto list = combo->listWindow();
    std::uint32_t listId = shown(list);
    ASSERT_NE(listId, 0u);
    clickIn(listId, 30, int(2.5 * combo->itemHeight()));  // the third row
    EXPECT_TRUE(pumpUntil([&] { return combo->stringValue() == "gamma"; })) << combo->stringValue();
    EXPECT_FALSE(combo->isListShown());
}

TEST_F(EditingControlsPeerTest, AColourWellOpensThePanelWhoseSwatchIsClicked) {
    auto w = window("Wells", {100, 300, 200, 80});
    auto well = ColorWell::make({20, 28, 44, 24});
    well->setColor(Color::whiteColor());
    w->contentView()->addSubview(well);
    auto id = show(w);
    ASSERT_NE(id, 0u);
    clickIn(id, 40, 40);
    auto panel = ColorPanel::shared();
    ASSERT_TRUE(pumpUntil([&] { return panel->isVisible() && panel->target() == well; }));
    std::uint32_t panelId = shown(panel);
    ASSERT_NE(panelId, 0u);
    Rect swatch = panel->swatchRect(5);  // blue
    clickIn(panelId, swatch.midX(), swatch.midY());
    EXPECT_TRUE(pumpUntil([&] { return well->color().resolved() == Color::systemBlueColor().resolved(); }));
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
    std::optional<ModalResponse> response;
    panel->begin([&](ModalResponse r) { response = r; });
    ASSERT_TRUE(pumpUntil([&] { return panel->nameField() && panel->isVisible(); }));
    auto id = shown(panel);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(pumpUntil([&] { return panel->browser()->rows().size() == 1; }));
    clickIn(id, 200, 55);  // the path field, under the folder row
    ASSERT_TRUE(pumpUntil([&] { return panel->nameField()->isBeingEdited(); }));
    xdotool("type --delay 30 'keys.json'");
    xdotool("key Return");
    ASSERT_TRUE(pumpUntil([&] { return response.has_value(); }));
    EXPECT_EQ(*response, Response::OK);
    EXPECT_EQ(panel->URLs(), (std::vector<std::string>{folder + "/keys.json"}));
}

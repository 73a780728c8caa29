/*
 * Operates pop-ups, segmented controls, value controls, file panels, menus, toolbars, typing
 * fields and animation groups from code and checks what they report. Actions and handlers write
 * into local vectors and counters, which are then compared with the exact values and order
 * expected. Where a test has to choose from a menu or answer a panel, it creates an AppKitScope,
 * whose scripted responder replies in the user's place. Results that arrive later, such as a
 * sheet's answer or an animation's completion, are awaited by pumping until a condition holds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "platform/appkit/AnimationContext.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/SegmentedControl.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/appkit/TextFieldVariants.h"
#include "platform/appkit/Toolbar.h"
#include "platform/appkit/ValueControls.h"
#include "support/AppKitDriver.h"
#include "support/PeerProcess.h"

using namespace appkit;

TEST(ControlsTest, PopUpSelectsByTagTitleAndRepresentedObjectWithoutSendingItsAction) {
    appkit_test::AppKitScope scope;
    std::vector<std::string> sent;
    // The action notes the title selected at the moment it is sent, so the vector shows both how
    // often it ran and that the selection had already changed by then.
    auto popUp = PopUpButton::withTitles({"Automatic", "Ethernet", "Wi-Fi"}, Action("bindDevice:", [&](Object *sender) {
                                             sent.push_back(static_cast<PopUpButton *>(sender)->titleOfSelectedItem());
                                         }));
    // The tag and the represented object go on different items, so each lookup below has exactly
    // one item it can find.
    popUp->itemAtIndex(1)->setTag(7);
    popUp->itemAtIndex(2)->setRepresentedObject(std::string("en1"));
    // The first item is selected as soon as the list is filled, with no call to select it.
    EXPECT_EQ(popUp->indexOfSelectedItem(), 0);
    EXPECT_EQ(popUp->title(), "Automatic");

    EXPECT_TRUE(popUp->selectItemWithTag(7));
    EXPECT_EQ(popUp->titleOfSelectedItem(), "Ethernet");
    EXPECT_EQ(popUp->itemAtIndex(1)->state(), ControlStateValue::On);
    EXPECT_TRUE(popUp->selectItemWithRepresentedObject("en1"));
    EXPECT_EQ(popUp->indexOfSelectedItem(), 2);
    EXPECT_EQ(popUp->itemAtIndex(1)->state(), ControlStateValue::Off) << "only the selected item is on";
    EXPECT_FALSE(popUp->selectItemWithTitle("Bluetooth"));
    EXPECT_EQ(popUp->indexOfSelectedItem(), 2) << "a failed lookup keeps the selection";
    EXPECT_TRUE(popUp->selectItemWithTitle("Automatic"));
    EXPECT_TRUE(sent.empty()) << "programmatic selection sends nothing";

    // Adding a title that exists moves it to the end; removing the selected item falls back to the first.
    popUp->addItemWithTitle("Ethernet");
    // The old Ethernet at index 1 is dropped and a new one appended, so titles stay unique. The
    // new item does not carry the tag 7 set above by this test.
    EXPECT_EQ(popUp->itemTitles(), (std::vector<std::string>{"Automatic", "Wi-Fi", "Ethernet"}));
    // Automatic is both item 0 and the selected item here. With it gone, Wi-Fi moves to index 0
    // and becomes the selection.
    popUp->removeItemAtIndex(0);
    EXPECT_EQ(popUp->titleOfSelectedItem(), "Wi-Fi");

    // This goes through the menu as a user's choice would, so unlike the select calls above it
    // sends the action.
    EXPECT_TRUE(appkit_test::choosePopUpItem(*popUp, *scope.responder, "Ethernet"));
    EXPECT_EQ(sent, (std::vector<std::string>{"Ethernet"}));
    EXPECT_EQ(popUp->title(), "Ethernet");
    EXPECT_FALSE(appkit_test::choosePopUpItem(*popUp, *scope.responder, "Nothing like it")) << "tracking cancelled";
    EXPECT_EQ(sent.size(), 1u);
    popUp->setEnabled(false);
    // Index 0 is a valid item, so the refusal comes from the control being disabled.
    EXPECT_FALSE(appkit_test::choosePopUpItem(*popUp, *scope.responder, 0));
    EXPECT_EQ(sent.size(), 1u);
}

TEST(ControlsTest, PullDownKeepsItsTitleAndItemsWithActionsRunTheirOwn) {
    appkit_test::AppKitScope scope;
    // The second argument makes this a pull-down, in which item 0 supplies the button's title and
    // is not a choice.
    auto pullDown = PopUpButton::make({}, true);
    pullDown->addItemsWithTitles({"Actions", "Duplicate", "Delete"});
    int popUpActions = 0, deleteActions = 0;
    long chosenTag = -1;
    pullDown->setAction("act:", [&](Object *s) {
        ++popUpActions;
        chosenTag = static_cast<PopUpButton *>(s)->selectedItem()->tag();
    });
    pullDown->itemAtIndex(1)->setTag(1);
    // Duplicate keeps no action of its own while Delete gets one, so the two choices below take
    // the two different routes.
    pullDown->itemAtIndex(2)->setAction(Action("delete:", [&](Object *) { ++deleteActions; }));
    // The title item is no row of the open menu (hidden while it tracks, shown again after).
    std::vector<bool> titleHidden;
    // The callback runs while the menu is open, the one time at which the hidden title row can be
    // observed.
    scope.responder->onMenu = [&](Menu &menu) { titleHidden.push_back(menu.itemAt(0)->isHidden()); };
    EXPECT_TRUE(appkit_test::choosePopUpItem(*pullDown, *scope.responder, 1));
    EXPECT_EQ(titleHidden, std::vector<bool>{true});
    EXPECT_FALSE(pullDown->itemAtIndex(0)->isHidden());
    // Duplicate has no action of its own, so the button's action ran, and it found the chosen item
    // through selectedItem.
    EXPECT_EQ(chosenTag, 1);
    // A pop-up would now show Duplicate; a pull-down goes on showing its title item.
    EXPECT_EQ(pullDown->title(), "Actions");
    EXPECT_TRUE(pullDown->chooseItemAt(2));
    EXPECT_EQ(deleteActions, 1);
    // The count is still 1 from the earlier choice of Duplicate.
    EXPECT_EQ(popUpActions, 1) << "an item with its own action does not send the button's";
}

TEST(ControlsTest, SegmentedControlTrackingModes) {
    // One run: the segments clicked in order, which of the three are selected at the end, and what
    // selectedSegment said inside each action.
    struct Case {
        SegmentSwitchTracking mode;
        std::vector<int> clicks;
        std::vector<bool> selectedAfter;
        std::vector<int> selectedDuringActions;
    };
    // In SelectOne the second click on 2 leaves it selected yet still sends the action. In
    // SelectAny that click turns 2 off, and selectedSegment then reports 0, which is still on. In
    // Momentary the segment is selected while its action runs and none is selected afterwards.
    const std::vector<Case> cases = {
        {SegmentSwitchTracking::SelectOne, {0, 2, 2}, {false, false, true}, {0, 2, 2}},
        {SegmentSwitchTracking::SelectAny, {0, 2, 2}, {true, false, false}, {0, 2, 0}},
        {SegmentSwitchTracking::Momentary, {0, 2}, {false, false, false}, {0, 2}},
    };
    for (auto &c : cases) {
        std::vector<int> during;
        auto control = SegmentedControl::withLabels({"Add", "Edit", "Remove"}, c.mode, Action("seg:", [&](Object *s) {
                                                        during.push_back(static_cast<SegmentedControl *>(s)->selectedSegment());
                                                    }));
        // Segment 1 is disabled before any clicks, which is why it is never selected in the table
        // above.
        control->setEnabled(false, 1);
        for (int i : c.clicks) control->clickSegment(i);
        EXPECT_FALSE(control->clickSegment(1)) << "a disabled segment ignores clicks";
        // Compared after the click on the disabled segment, so an action wrongly sent by that
        // click would show up as an extra entry.
        EXPECT_EQ(during, c.selectedDuringActions) << int(c.mode);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(control->isSelectedForSegment(i), c.selectedAfter[size_t(i)]) << int(c.mode) << " segment " << i;
    }
}

TEST(ControlsTest, ASegmentedControlSizesItselfForItsWidestSegment) {
    auto control = SegmentedControl::withLabels({"A", "Much longer label", "B"}, SegmentSwitchTracking::SelectOne);
    const Size size = control->intrinsicContentSize();
    EXPECT_GT(size.height, 0);
    // Equal segments, each holding the longest label with room to spare.
    auto label = TextField::labelWithString("Much longer label");
    // The widest label sets the width of all three segments, and at least 20 points of padding are
    // asked for in each. Summing the three label widths instead would fall short.
    EXPECT_GE(size.width, 3 * (label->intrinsicContentSize().width + 20));
    control->setWidth(400, 0);
    // Only segment 0 is given a width, but the segments are sized equally, so the widest one
    // counts three times: 3 * 400 = 1200.
    EXPECT_EQ(control->intrinsicContentSize().width, 1200);
    // With no segments there is nothing to measure, and the width is 0.
    EXPECT_EQ(SegmentedControl::make()->intrinsicContentSize().width, 0);
}

// Three segments in a frame too narrow for equal shares of the longest label: the long label gets
// its width and the others what is left, so no label is cut; the pointer finds them where drawn.
TEST(ControlsTest, ASegmentWhoseLabelOutgrowsAnEqualShareTakesItsWidth) {
    auto control = SegmentedControl::withLabels({"Автоматически", "Светлая", "Тёмная"}, SegmentSwitchTracking::SelectOne);
    const Font font = control->font();
    // The space a label needs is its measured width rounded up, plus the inset on both sides.
    const double longest = std::ceil(TextMetrics::shared().lineWidth("Автоматически", font)) + 2 * SegmentedControl::kSegmentLabelInset;
    // At 2.4 times the longest label an equal share is only 0.8 of what that label needs, while
    // about 1.4 times its width remains for the two short ones.
    const double width = std::floor(longest * 2.4);
    // Checks the setup before the result: if the long label fitted a third of the frame, the rest
    // of the test would prove nothing.
    ASSERT_GT(longest, width / 3) << "the case needs a label wider than an equal share";
    control->setFrame({0, 0, width, 24});
    const auto offsets = control->segmentOffsets(width, SegmentedControl::kSegmentLabelInset);
    // The offsets are segment edges, so three segments give four values, and segment i runs from
    // offsets[i] to offsets[i + 1].
    ASSERT_EQ(offsets.size(), 4u);
    EXPECT_GE(offsets[1] - offsets[0], longest);
    for (int i = 1; i < 3; ++i) {
        const double label = std::ceil(TextMetrics::shared().lineWidth(control->labelForSegment(i), font)) + 2 * SegmentedControl::kSegmentLabelInset;
        EXPECT_GE(offsets[size_t(i) + 1] - offsets[size_t(i)], label) << i;
    }
    // The last edge meets the frame's right side exactly: the widths are shared out anew with no
    // gap or overrun.
    EXPECT_DOUBLE_EQ(offsets[3], width);
    // A hit test that still divided the frame into thirds would answer 1 for this point.
    EXPECT_EQ(control->segmentAtPoint({width / 3 + 2, 5}), 0) << "beyond an equal share, still the first";
    EXPECT_EQ(control->segmentAtPoint({width - 1, 5}), 2);
}

TEST(ControlsTest, APressOnASegmentedControlClicksTheSegmentUnderThePointer) {
    appkit_test::AppKitScope scope;
    std::vector<int> chosen;
    auto control = SegmentedControl::withLabels({"One", "Two", "Three"}, SegmentSwitchTracking::SelectOne,
                                                Action("seg:", [&](Object *s) { chosen.push_back(static_cast<SegmentedControl *>(s)->selectedSegment()); }));
    // Three equal segments of 100 points start at window x 40, so their edges are at 140, 240 and
    // 340. The control spans y 20 to 50, and the presses at y 35 are halfway up.
    control->setFrame({40, 20, 300, 30});
    // Selected from code, which sends no action: the list of choices below starts with the first
    // press.
    control->setSelectedSegment(0);
    auto window = Window::make({0, 0, 400, 100});
    window->setContentView(View::make({0, 0, 400, 100}));
    window->contentView()->addSubview(control);
    window->makeKeyAndOrderFront();
    // Window points: x 40 + 250 lies in the last third; x 40 + 150 in the middle one.
    for (double x : {290.0, 190.0, 41.0}) {
        Application::shared().sendEvent(Event::mouse(EventType::LeftMouseDown, {x, 35}, window, 1));
        Application::shared().sendEvent(Event::mouse(EventType::LeftMouseUp, {x, 35}, window, 1));
    }
    EXPECT_EQ(chosen, (std::vector<int>{2, 1, 0}));
    // These points are in the control's own coordinates, where x runs from 0 to 300. The right
    // edge itself is outside, so 299.9 is still segment 2 and 300 gives -1.
    EXPECT_EQ(control->segmentAtPoint({299.9, 5}), 2);
    EXPECT_EQ(control->segmentAtPoint({300, 5}), -1);
    control->setEnabled(false, 1);
    Application::shared().sendEvent(Event::mouse(EventType::LeftMouseDown, {190, 35}, window, 1));
    // Segment 0 is still selected from the last press of the loop.
    EXPECT_EQ(control->selectedSegment(), 0) << "a disabled segment ignores the press";
}

TEST(ControlsTest, ValueControlsKeepTheirRanges) {
    appkit_test::AppKitScope scope;
    int actions = 0;
    auto stepper = Stepper::make();
    stepper->setMinValue(1);
    stepper->setMaxValue(3);
    stepper->setAction("step:", [&](Object *) { ++actions; });
    stepper->setIntegerValue(3);
    // 3 + 1 goes past the maximum, and since the stepper wraps by default it continues at the
    // minimum, 1.
    stepper->stepUp();
    EXPECT_EQ(stepper->integerValue(), 1) << "wraps";
    stepper->setValueWraps(false);
    // With wrapping off, 1 - 1 = 0 is held at the minimum.
    stepper->stepDown();
    EXPECT_EQ(stepper->integerValue(), 1);
    // A value set from code is held to the range as well: 10 becomes 3.
    stepper->setDoubleValue(10);
    EXPECT_EQ(stepper->integerValue(), 3);
    // One action for stepUp and one for stepDown, the latter even though the value stayed at 1.
    // Setting values from code added none.
    EXPECT_EQ(actions, 2);

    auto slider = Slider::make(0, 0, 10);
    // Six marks over 0 to 10 leave five gaps of 2, so the permitted values are 0, 2, 4, 6, 8 and
    // 10. 4.9 is 0.9 away from 4 and 1.1 away from 6, so it snaps to 4.
    slider->setNumberOfTickMarks(6);
    slider->setAllowsTickMarkValuesOnly(true);
    slider->setDoubleValue(4.9);
    EXPECT_DOUBLE_EQ(slider->doubleValue(), 4);

    auto picker = DatePicker::make();
    picker->setMinDate(foundation::Date{1000});
    // 5 is earlier than the minimum of 1000 and is raised to it.
    picker->setDateValue(foundation::Date{5});
    EXPECT_EQ(picker->dateValue(), foundation::Date{1000});

    auto progress = ProgressIndicator::make();
    // The indicator has not been started, so turning this off hides it at once; starting it shows
    // it again.
    progress->setDisplayedWhenStopped(false);
    EXPECT_FALSE(progress->isDisplayed());
    progress->startAnimation();
    EXPECT_TRUE(progress->isAnimating());
    EXPECT_TRUE(progress->isDisplayed());
    progress->setIndeterminate(false);
    // 150 is held at 100, the maximum the indicator has when none is set.
    progress->setDoubleValue(150);
    EXPECT_EQ(progress->doubleValue(), 100);
}

TEST(ControlsTest, SavePanelAnsweredWithAPathReturnsOKAndTheURL) {
    appkit_test::AppKitScope scope;
    auto panel = SavePanel::savePanel();
    panel->setNameFieldStringValue("Tallowgate-Script.applescript");
    panel->setAllowedContentTypes({ContentType::forFilenameExtension("applescript")});
    // No answer has been scripted yet. A cancelled panel must leave the URL empty even though a
    // name was filled in.
    EXPECT_EQ(panel->runModal(), Response::Cancel) << "the scripted responder cancels by default";
    EXPECT_EQ(panel->URL(), "");

    scope.responder->answerPanels({"/tmp/out/example"});
    EXPECT_EQ(panel->runModal(), Response::OK);
    // The answer has no extension, so the one from the allowed content type is appended.
    EXPECT_EQ(panel->URL(), "/tmp/out/example.applescript") << "an allowed extension is added";
    // The name field takes the last part of the final path, replacing the name set at the start.
    EXPECT_EQ(panel->nameFieldStringValue(), "example.applescript");
    // Two requests so far: the cancelled run and the answered one.
    ASSERT_EQ(scope.responder->panelsSeen().size(), 2u);
    EXPECT_EQ(scope.responder->seen().back().kind, ModalKind::SavePanel);

    // As a sheet the answer comes later, through the completion.
    auto window = Window::make({0, 0, 400, 300});
    window->makeKeyAndOrderFront();
    std::optional<ModalResponse> result;
    // No new answer is scripted, so the path given above still serves for this third showing.
    panel->beginSheetModal(window, [&](ModalResponse r) { result = r; });
    // The sheet is attached as soon as it begins, while the answer has yet to come.
    EXPECT_EQ(window->attachedSheet(), panel);
    ASSERT_TRUE(appkit_test::pump([&] { return result.has_value(); }));
    EXPECT_EQ(*result, Response::OK);
    EXPECT_EQ(window->attachedSheet(), nullptr);

    // Without any responder: Cancel, and the log says so.
    Application::shared().setModalResponder(nullptr);
    std::vector<std::string> logged;
    // The handler captures a local vector, so it has to be removed before the test returns.
    setLogHandler([&](const std::string &m) { logged.push_back(m); });
    EXPECT_EQ(panel->runModal(), Response::Cancel);
    setLogHandler(nullptr);
    // Exactly one message is wanted, so the missing responder is reported once and not at every
    // step of the run.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("save panel"), std::string::npos);
}

TEST(ControlsTest, OpenPanelRefusesAnswersTheUserCouldNotGive) {
    appkit_test::AppKitScope scope;
    std::vector<std::string> logged;
    setLogHandler([&](const std::string &m) { logged.push_back(m); });
    testsupport::TempFolder folder("tallowgate-open-panel");
    const std::filesystem::path dir = folder.path();
    // The temporary stream is destroyed at the end of this statement, which closes the file before
    // the panel looks at it.
    std::ofstream(dir / "id_ed25519") << "key";
    // The panel is left at its defaults, under which the cases expect one file to be accepted but
    // a folder or several files to be refused.
    auto panel = OpenPanel::openPanel();
    struct Case {
        std::vector<std::string> paths;
        ModalResponse expected;
    };
    const std::vector<Case> cases = {
        {{(dir / "id_ed25519").string()}, Response::OK},
        {{dir.string()}, Response::Cancel},                                                  // a folder
        {{(dir / "id_ed25519").string(), (dir / "id_ed25519").string()}, Response::Cancel},  // several
    };
    for (auto &c : cases) {
        scope.responder->answerPanels(c.paths);
        // A scripted answer that breaks the panel's settings is turned into Cancel, so a test
        // cannot pass with a choice the panel would not have offered.
        EXPECT_EQ(panel->runModal(), c.expected) << c.paths.front();
        // The first case leaves one URL behind, so the refused cases also show that an earlier
        // result is cleared.
        EXPECT_EQ(panel->URLs().size(), c.expected == Response::OK ? c.paths.size() : 0u);
    }
    // The same folder that was refused above is accepted once the settings permit it, so the
    // refusal came from the settings and not from the path.
    panel->setCanChooseDirectories(true);
    panel->setCanChooseFiles(false);
    scope.responder->answerPanels({dir.string()});
    EXPECT_EQ(panel->runModal(), Response::OK);
    setLogHandler(nullptr);
    // One message for each of the two refusals; the two accepted answers log nothing.
    EXPECT_EQ(logged.size(), 2u);
    std::filesystem::remove_all(dir);
}

TEST(ControlsTest, AMenuShowsTheKeyEquivalentWithItsModifiers) {
    // Command is shown as Ctrl and Option as Alt, in the order Ctrl, Alt, Shift, with a letter key
    // in upper case. Without a key the text is empty, even though a modifier is set.
    struct Case {
        const char *key;
        unsigned mask;
        const char *shown;
    } cases[] = {
        {"d", Modifier::Command | Modifier::Shift, "Ctrl+Shift+D"},
        {"n", Modifier::Command, "Ctrl+N"},
        {"w", Modifier::Command | Modifier::Option, "Ctrl+Alt+W"},
        {",", Modifier::Command, "Ctrl+,"},
        {"", Modifier::Command, ""},
    };
    for (const auto &c : cases) {
        auto item = MenuItem::make("Item", {}, c.key);
        item->setKeyEquivalentModifierMask(c.mask);
        EXPECT_EQ(item->keyEquivalentText(), c.shown) << c.key;
    }
}

TEST(ControlsTest, AlternateMenuItemReplacesItsPredecessorOnlyWithOptionHeld) {
    auto menu = Menu::make("Status");
    menu->addItemWithTitle("Lock Now");
    auto hide = menu->addItemWithTitle("Hide Window");
    // An alternate stands in for the item just before it, so Hide Window has to be added directly
    // after Lock Now.
    hide->setAlternate(true);
    hide->setKeyEquivalentModifierMask(Modifier::Option);
    menu->addItemWithTitle("Quit");
    auto titles = [](const std::vector<std::shared_ptr<MenuItem>> &items) {
        std::vector<std::string> out;
        for (auto &i : items) out.push_back(i->title());
        return out;
    };
    // Exactly one of the pair is visible at a time, so the list has two entries whichever
    // modifiers are held.
    EXPECT_EQ(titles(menu->visibleItems(0)), (std::vector<std::string>{"Lock Now", "Quit"}));
    EXPECT_EQ(titles(menu->visibleItems(Modifier::Option)), (std::vector<std::string>{"Hide Window", "Quit"}));
    // Extra modifiers do no harm as long as Option is among them; Command alone, below, does not
    // bring up the alternate.
    EXPECT_EQ(titles(menu->visibleItems(Modifier::Option | Modifier::Shift)), (std::vector<std::string>{"Hide Window", "Quit"}));
    EXPECT_EQ(titles(menu->visibleItems(Modifier::Command)), (std::vector<std::string>{"Lock Now", "Quit"}));

    // An attributed title with an inline image keeps the attachment.
    auto item = menu->itemAt(0);
    // The title starts with the image and text is appended to it; the append and the handover to
    // the item must both keep the attachment.
    AttributedString title = AttributedString::withAttachment(std::make_shared<TextAttachment>(TextAttachment{Image::blank({12, 12}), {}}));
    title.append(" Lock Now");
    item->setAttributedTitle(title);
    ASSERT_EQ(item->attributedTitle()->attachments().size(), 1u);
    EXPECT_EQ(item->attributedTitle()->attachments()[0]->image->size(), (Size{12, 12}));
}

TEST(ControlsTest, ToolbarValidationAsksTheTargetOrTheItemsValidator) {
    // Plays two parts: as the toolbar's delegate it makes the items, and as their target it says
    // which of them are enabled.
    struct Controller : Responder, ToolbarItemValidation, ToolbarDelegate {
        bool canDelete = false;
        // Everything but delete is approved, and delete follows the flag, so switching the flag
        // affects a single item.
        bool validateToolbarItem(ToolbarItem &item) override { return item.itemIdentifier() != "delete" || canDelete; }
        std::shared_ptr<ToolbarItem> itemForItemIdentifier(Toolbar &, const std::string &id, bool) override {
            auto item = ToolbarItem::make(id);
            item->setAction(Action(id + ":"));
            return item;
        }
        std::vector<std::string> defaultItemIdentifiers(Toolbar &) override { return {"add", "delete", "share"}; }
    };
    auto controller = std::make_shared<Controller>();
    auto toolbar = std::make_shared<Toolbar>("main");
    toolbar->setDelegate(controller);
    // The items come from the delegate, so it has to be set before this loop can give them a
    // target.
    for (auto &item : toolbar->items()) item->setTarget(controller);
    int validatorCalls = 0;
    // Returns false on the first call and true on the second. The target would approve share, so
    // finding it disabled after the first pass shows that the item's own validator takes
    // precedence.
    toolbar->itemWithIdentifier("share")->setValidator([&](ToolbarItem &) { return ++validatorCalls > 1; });
    toolbar->validateVisibleItems();
    EXPECT_TRUE(toolbar->itemWithIdentifier("add")->isEnabled());
    EXPECT_FALSE(toolbar->itemWithIdentifier("delete")->isEnabled());
    EXPECT_FALSE(toolbar->itemWithIdentifier("share")->isEnabled());
    controller->canDelete = true;
    // The flag is a plain field that tells nobody of a change, so the toolbar is asked to validate
    // again.
    toolbar->validateVisibleItems();
    EXPECT_TRUE(toolbar->itemWithIdentifier("delete")->isEnabled());
    EXPECT_TRUE(toolbar->itemWithIdentifier("share")->isEnabled());
}

TEST(ControlsTest, SearchTokenAndComboFieldsReactToTyping) {
    appkit_test::AppKitScope scope;
    auto window = Window::make({0, 0, 400, 200});
    window->setContentView(View::make({0, 0, 400, 200}));
    auto search = SearchField::make({10, 150, 200, 22});
    auto tokens = TokenField::make({10, 100, 200, 22});
    auto combo = ComboBox::make({10, 50, 200, 22});
    for (auto &v : std::vector<std::shared_ptr<View>>{search, tokens, combo}) window->contentView()->addSubview(v);
    // The fields are typed into through the window's events, so they are placed in a window that
    // is made key first.
    window->makeKeyAndOrderFront();

    std::vector<std::string> searches;
    search->setAction("filter:", [&](Object *s) { searches.push_back(static_cast<SearchField *>(s)->stringValue()); });
    appkit_test::typeText(*search, "ab");
    appkit_test::pressEscape(*search);
    // The search action is sent after each character, and Escape clears the text and sends it once
    // more with an empty string.
    EXPECT_EQ(searches, (std::vector<std::string>{"a", "ab", ""}));

    // Receives the proposed tokens and returns those to keep, here all but one word.
    struct Tags : TokenFieldDelegate {
        std::vector<std::string> shouldAddObjects(TokenField &, const std::vector<std::string> &t, int) override {
            std::vector<std::string> out;
            for (auto &s : t)
                if (s != "bad") out.push_back(s);
            return out;
        }
    };
    auto tags = std::make_shared<Tags>();
    tokens->setDelegate(tags);
    // The commas end the first two tokens. The last one, home, has no comma after it and is
    // completed by Tab, which leaves the field.
    appkit_test::typeText(*tokens, "work,bad,home");
    appkit_test::pressTab(*tokens);
    EXPECT_EQ(tokens->tokens(), (std::vector<std::string>{"work", "home"}));
    EXPECT_EQ(tokens->objectValue(), foundation::Value(foundation::Array{"work", "home"}));

    combo->addItemsWithObjectValues({"localhost", "127.0.0.1", "*"});
    combo->setCompletes(true);
    appkit_test::typeText(*combo, "lo");
    EXPECT_EQ(combo->stringValue(), "localhost");
    // Two characters were typed and the other seven of localhost were filled in. They are
    // selected, so that further typing replaces them: position 2, length 7.
    EXPECT_EQ(combo->currentEditor()->selectedRange(), (TextRange{2, 7}));
    // Deletes the seven selected characters. Completing again at this point would put them
    // straight back, and the user could never enter just lo.
    appkit_test::pressKey(Key::Delete);
    EXPECT_EQ(combo->stringValue(), "lo") << "deleting the completion does not complete again";
    int comboActions = 0;
    // Set only after the typing, so the count covers the choice from the list alone.
    combo->setAction("pick:", [&](Object *) { ++comboActions; });
    EXPECT_TRUE(combo->chooseItemAt(1));
    EXPECT_EQ(combo->stringValue(), "127.0.0.1");
    EXPECT_EQ(combo->indexOfSelectedItem(), 1);
    EXPECT_EQ(comboActions, 1);
}

TEST(ControlsTest, AnimationGroupAppliesAtOnceAndCompletesLater) {
    auto view = View::make({0, 0, 10, 10});
    bool completed = false;
    double duration = 0;
    AnimationContext::runAnimationGroup(
        [&](AnimationContext &context) {
            context.setDuration(0.4);
            context.setAllowsImplicitAnimation(true);
            // Inside the block the current context is the group's own, so the duration just set
            // can be read back through it.
            duration = AnimationContext::current().duration();
            view->animator().setAlphaValue(0);
        },
        [&] { completed = true; });
    // The animator stores the final value immediately, so code that reads the view after the group
    // sees the end state and not a step on the way.
    EXPECT_EQ(view->alphaValue(), 0);
    EXPECT_EQ(duration, 0.4);
    EXPECT_FALSE(completed) << "the completion never runs inside the call";
    // The completion is left for the event loop, so the test has to pump before it can see the
    // flag set.
    EXPECT_TRUE(appkit_test::pump([&] { return completed; }));
}

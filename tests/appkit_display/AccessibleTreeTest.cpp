// What the accessibility bus is given of the toolkit, read headlessly: roles, names and their
// sources, states, the shape of the tree, text offsets in characters.

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/appkit/Alert.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/SegmentedControl.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/TerminalView.h"
#include "platform/appkit/TextView.h"
#include "platform/appkit/Toolbar.h"
#include "platform/appkit/ValueControls.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/accessibility/AccessibleTree.h"
#include "platform/appkit/accessibility/AtSpiText.h"
#include "support/AppKitDriver.h"

using namespace appkit;
using namespace appkit::accessibility;

namespace {

// GoogleTest builds a fresh fixture for each test, so windows and focus set up by one test body
// are not carried over through its members. The helpers only build views; a test that reads
// Showing or focus must bring its window to the front itself.
class AccessibleTreeTest : public ::testing::Test {
protected:
    // The window is returned titled but not ordered front, which is enough for roles, names and
    // the tree's shape. Its content view is a plain View of the window's size, so the frames given
    // to add() are in a 400 by 300 space.
    std::shared_ptr<Window> window() {
        auto w = std::make_shared<Window>(Rect{100, 100, 400, 300}, WindowStyle::Titled);
        w->setTitle("Editor");
        w->setContentView(std::make_shared<View>(Rect{0, 0, 400, 300}));
        return w;
    }
    // T is deduced from the view passed in, so the caller gets its own type back and can go on
    // calling Button or TextField methods. The frame is set before the view joins its parent, so
    // it never sits in the tree with the wrong place.
    template <class T>
    std::shared_ptr<T> add(const std::shared_ptr<View> &parent, std::shared_ptr<T> view, Rect frame) {
        view->setFrame(frame);
        parent->addSubview(view);
        return view;
    }
    // Every node under node, depth first.
    void collect(const Node &node, std::vector<Node> &out) {
        // The starting node is not put in the list, and a child goes in before its own children.
        // Starting from nullptr walks the whole application, since the null node stands for it.
        for (auto &c : childrenOf(node)) {
            out.push_back(c);
            collect(c, out);
        }
    }
    // Held as a member so that the toolkit's test surroundings exist before the test body makes
    // its first view and last until the body has ended. The alert test also reaches its responder
    // through it.
    appkit_test::AppKitScope scope;
};

TEST_F(AccessibleTreeTest, EachControlHasTheRoleThatFitsIt) {
    auto w = window();
    auto c = w->contentView();
    // The pull-down and the heading are made ahead of the table because they need a second step or
    // are read again after the loop. The flag true makes a pull-down, which is a push button with
    // a menu rather than a combo box.
    auto pullDown = PopUpButton::make({}, true);
    auto heading = TextField::labelWithString("Local Forward");
    heading->setAccessibilityRole("AXHeading");
    // Each row pairs a control with the role it must report. The heading row is built as a label
    // like the one before it, so it shows that a role set by hand wins over the one the class
    // would give.
    struct Case {
        std::shared_ptr<View> view;
        std::uint32_t role;
    } cases[] = {
        {Button::withTitle("OK"), Role::PushButton},
        {Button::checkbox("Remember"), Role::CheckBox},
        {Button::radio("IPv4"), Role::RadioButton},
        {PopUpButton::withTitles({"SOCKS5", "HTTP"}), Role::ComboBox},
        {pullDown, Role::PushButton},
        {TextField::textFieldWithString("host"), Role::Text},
        {TextField::labelWithString("Host:"), Role::Label},
        {heading, Role::Heading},
        {std::make_shared<SecureTextField>(), Role::PasswordText},
        {Slider::make(1, 0, 2), Role::Slider},
        {std::make_shared<Stepper>(), Role::SpinButton},
        {std::make_shared<ProgressIndicator>(), Role::ProgressBar},
        {std::make_shared<TextView>(), Role::Text},
    };
    for (auto &k : cases) {
        c->addSubview(k.view);
        EXPECT_EQ(roleOf(k.view), k.role) << k.view->className();
        // The view was added to the content view, yet its parent must be the window: the plain
        // content view is passed over on the way up just as it is on the way down.
        EXPECT_EQ(parentOf(k.view), std::optional<Node>(w)) << k.view->className();
    }
    // This button is never put in a window, so its role has to come from the button type alone.
    auto toggle = Button::withTitle("Pin");
    toggle->setButtonType(ButtonType::PushOnPushOff);
    EXPECT_EQ(roleOf(toggle), Role::ToggleButton);
    EXPECT_TRUE(has(statesOf(pullDown), State::HasPopup));
    EXPECT_EQ(actionsOf(pullDown), std::vector<std::string>{"open menu"});
    EXPECT_EQ(roleOf(w), Role::Frame);
    // The null node is the root of the tree: it has the application's role, and
    // childrenOf(nullptr) lists the top windows.
    EXPECT_EQ(roleOf(nullptr), Role::Application);
}

TEST_F(AccessibleTreeTest, ANameComesFromTheLabelThenTheTitleThenTheDescribingLabelThenTheToolTip) {
    auto w = window();
    auto c = w->contentView();
    // The label must win over the title "+". The tool tip is the same text as the label, so it is
    // dropped from the description instead of being read a second time.
    auto labelled = add(c, Button::withTitle("+"), {10, 10, 30, 20});
    labelled->setAccessibilityLabel("New Connection");
    labelled->setToolTip("New Connection");
    EXPECT_EQ(nameOf(labelled), "New Connection");
    EXPECT_EQ(descriptionOf(labelled), "") << "a tool tip that repeats the name is not said twice";
    // With no label the title names the button, which leaves the tool tip free to be the
    // description.
    auto titled = add(c, Button::withTitle("Connect"), {50, 10, 80, 20});
    titled->setToolTip("Opens the tunnel");
    EXPECT_EQ(nameOf(titled), "Connect");
    EXPECT_EQ(descriptionOf(titled), "Opens the tunnel");

    // A field takes the label on its line, left of it; not one on another line.
    add(c, TextField::labelWithString("Port:"), {10, 250, 60, 20});
    // The field covers y 248 to 272 and starts at x 80; "Port:" covers y 250 to 270 and ends at x
    // 70, so the two share a line. "Far away:" sits at y 150 to 170, well off that line.
    auto port = add(c, TextField::textFieldWithString("22"), {80, 248, 80, 24});
    add(c, TextField::labelWithString("Far away:"), {10, 150, 60, 20});
    EXPECT_EQ(nameOf(port), "Port:");
    // Else the label just above it.
    add(c, TextField::labelWithString("Tags:"), {10, 120, 60, 16});
    // View coordinates grow upwards here: the field's top edge is 94 + 24 = 118 and "Tags:" starts
    // at 120, so the label is 2 above it. Nothing lies to the left of the field, so the search
    // falls through to this label.
    auto tags = add(c, TextField::textFieldWithString(""), {10, 94, 200, 24});
    tags->setAccessibilityHelp("Type a tag, then press Return");
    EXPECT_EQ(nameOf(tags), "Tags:");
    EXPECT_EQ(descriptionOf(tags), "Type a tag, then press Return");

    auto image = add(c, Button::withImage(nullptr), {300, 10, 20, 20});
    // The title is emptied so that neither a label nor a title is left and the tool tip has to
    // supply the name.
    image->setTitle("");
    image->setToolTip("Show Right Console");
    EXPECT_EQ(nameOf(image), "Show Right Console");
    // An icon button made without a title keeps "Button", which it never shows: its tool tip names it.
    auto icon = add(c, std::make_shared<Button>(Rect{}), {330, 10, 20, 20});
    icon->setImage(Image::blank({16, 16}));
    icon->setImagePosition(ImagePosition::ImageOnly);
    icon->setToolTip("Clear Logs");
    // Guards the premise of the next check: if the default title were empty, the tool tip would
    // win for the reason already tested above, and the image-only case would go untested.
    ASSERT_EQ(icon->title(), "Button");
    EXPECT_EQ(nameOf(icon), "Clear Logs");
}

TEST_F(AccessibleTreeTest, APasswordFieldGivesItsRoleButNeverItsContent) {
    auto w = window();
    add(w->contentView(), TextField::labelWithString("Password:"), {10, 250, 80, 20});
    auto secret = add(w->contentView(), std::make_shared<SecureTextField>(), {100, 248, 200, 24});
    secret->setStringValue("hunter2");
    EXPECT_EQ(roleOf(secret), Role::PasswordText);
    EXPECT_EQ(nameOf(secret), "Password:");
    // The field still offers the text interface, so a reader can tell it is a text entry, but the
    // string it hands out is empty even though a value is set.
    auto text = textOf(secret);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->text, "");
    // With the label and tool tip emptied, the name comes from further down the list of sources.
    // Whatever that yields, the field's value must not be part of it.
    secret->setAccessibilityLabel("");
    secret->setToolTip("");
    EXPECT_EQ(nameOf(secret).find("hunter2"), std::string::npos);
}

TEST_F(AccessibleTreeTest, PlainContainersAndHiddenViewsLeaveTheTreeAndEveryChildKnowsItsParent) {
    auto w = window();
    // Two plain views nested in the content view, to show that any depth of them collapses: the
    // button inside must come out as a direct child of the window.
    auto group = add(w->contentView(), std::make_shared<View>(), {0, 0, 400, 300});
    auto inner = add(group, std::make_shared<View>(), {0, 0, 400, 300});
    auto ok = add(inner, Button::withTitle("OK"), {10, 10, 80, 24});
    auto hidden = add(inner, Button::withTitle("Hidden"), {100, 10, 80, 24});
    hidden->setHidden(true);
    auto box = add(group, std::make_shared<Box>(), {0, 100, 200, 100});
    box->setTitle("Proxy");
    auto inBox = add(box, Button::checkbox("Use proxy"), {10, 10, 120, 20});
    // The window's list is flattened in depth-first order. OK comes first because inner was added
    // to group before the box; the hidden button is left out; the box keeps its own level because
    // it has a role and a title, so its checkbox is not lifted up to the window.
    auto children = childrenOf(w);
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[0], ok);
    EXPECT_EQ(children[1], box);
    EXPECT_EQ(childrenOf(box), std::vector<Node>{inBox});
    EXPECT_EQ(nameOf(box), "Proxy");

    // Checks both directions over the whole application: each node found going down must name a
    // parent whose own list contains it. A view skipped by childrenOf but returned by parentOf
    // would fail here.
    std::vector<Node> all;
    collect(nullptr, all);
    for (auto &n : all) {
        auto p = parentOf(n);
        // This must be an ASSERT, since the next line dereferences the optional.
        ASSERT_TRUE(p.has_value()) << n->className();
        auto siblings = childrenOf(*p);
        EXPECT_NE(std::find(siblings.begin(), siblings.end(), n), siblings.end()) << n->className();
    }
}

// Two controls on one place, one standing for the other (an icon over the pull-down whose menu it
// opens): the one underneath, of unknown role, is not read out, and the icon says it has a menu.
TEST_F(AccessibleTreeTest, AControlOfUnknownRoleLeavesTheTreeAndAMenuButtonSaysItHasAPopUp) {
    auto w = window();
    // Same frame and same label as the icon added below. Without the unknown role both would be
    // listed and the same words read out twice.
    auto pullDown = add(w->contentView(), std::make_shared<PopUpButton>(Rect{}, true), {10, 10, 30, 24});
    pullDown->setAccessibilityLabel("New Connection");
    pullDown->setAccessibilityRole("AXUnknown");
    auto icon = add(w->contentView(), Button::withTitle(""), {10, 10, 30, 24});
    icon->setAccessibilityLabel("New Connection");
    icon->setAccessibilityRole("AXMenuButton");
    EXPECT_EQ(childrenOf(w), std::vector<Node>{icon});
    EXPECT_EQ(roleOf(icon), Role::PushButton);
    // A StateSet holds one bit per state at the position of the State value, so the mask is built
    // by shifting 1 by that value.
    EXPECT_TRUE(statesOf(icon) & (StateSet(1) << State::HasPopup));
}

TEST_F(AccessibleTreeTest, AnAlertOnASheetIsAModalAlertUnderItsWindow) {
    auto w = window();
    w->makeKeyAndOrderFront();
    // Has to be set before the sheet begins. The alert is then left unanswered and its panel stays
    // up while the test reads it, which the ASSERT on isVisible confirms.
    scope.responder->deferKind(ModalKind::Alert);
    auto alert = std::make_shared<Alert>();
    alert->setMessageText("Remove the forward?");
    alert->addButtonWithTitle("Remove");
    alert->beginSheetModal(w, [](ModalResponse) {});
    auto panel = alert->window();
    ASSERT_TRUE(panel->isVisible());
    EXPECT_EQ(roleOf(panel), Role::Alert);
    EXPECT_EQ(nameOf(panel), "Remove the forward?");
    EXPECT_EQ(parentOf(panel), std::optional<Node>(w));
    EXPECT_TRUE(has(statesOf(panel), State::Modal));
    // The sheet must appear in exactly one place: under the window it is attached to, and not
    // among the application's children, so that parentOf and childrenOf agree.
    auto underWindow = childrenOf(w);
    EXPECT_NE(std::find(underWindow.begin(), underWindow.end(), Node(panel)), underWindow.end());
    auto app = childrenOf(nullptr);
    EXPECT_EQ(std::find(app.begin(), app.end(), Node(panel)), app.end()) << "a sheet is not a window of its own";
}

TEST_F(AccessibleTreeTest, AComboBoxHoldsItsListAndAnItemChosenThereSelectsIt) {
    auto w = window();
    add(w->contentView(), TextField::labelWithString("Type:"), {10, 250, 60, 20});
    // Counts how often the control's action is sent. The lambda holds it by reference, so it must
    // be declared before the combo box and outlive it in use.
    int sent = 0;
    auto combo = add(w->contentView(), PopUpButton::withTitles({"SOCKS5", "HTTP"}, Action("typeChanged:", [&](Object *) { ++sent; })),
                     {80, 248, 120, 24});
    EXPECT_EQ(roleOf(combo), Role::ComboBox);
    EXPECT_EQ(nameOf(combo), "Type:");
    // There are two levels here: the combo box has one child, the menu, and the menu holds the
    // items. The list can be read without the menu having been opened.
    auto children = childrenOf(combo);
    ASSERT_EQ(children.size(), 1u);
    auto list = children[0];
    EXPECT_EQ(roleOf(list), Role::Menu);
    EXPECT_EQ(parentOf(list), std::optional<Node>(combo));
    auto items = childrenOf(list);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(nameOf(items[0]), "SOCKS5");
    // Nothing was chosen yet, so the first title is the selected one.
    EXPECT_TRUE(has(statesOf(items[0]), State::Selected));
    EXPECT_FALSE(has(statesOf(items[1]), State::Selected));
    // Action 0 on an item does what a user's choice does: it changes the selection and sends the
    // combo's action once. The item nodes read earlier stay valid and report the new state.
    ASSERT_TRUE(performAction(items[1], 0));
    EXPECT_EQ(combo->titleOfSelectedItem(), "HTTP");
    EXPECT_EQ(sent, 1);
    EXPECT_TRUE(has(statesOf(items[1]), State::Selected));
}

TEST_F(AccessibleTreeTest, ATabViewIsAPageTabListWhoseSelectedTabHoldsItsControls) {
    auto w = window();
    auto tabs = add(w->contentView(), std::make_shared<TabView>(), {0, 0, 400, 300});
    std::vector<std::shared_ptr<Button>> buttons;
    for (const char *label : {"General", "Advanced"}) {
        auto item = std::make_shared<TabViewItem>(label);
        item->setLabel(label);
        // The page is a plain view, so it does not show up as a node; its checkbox hangs directly
        // under the tab, as the parent check at the end confirms.
        auto page = std::make_shared<View>(Rect{0, 0, 380, 260});
        buttons.push_back(add(page, Button::checkbox(std::string("Option of ") + label), {10, 10, 200, 20}));
        item->setView(page);
        tabs->addTabViewItem(item);
    }
    EXPECT_EQ(roleOf(tabs), Role::PageTabList);
    auto pages = childrenOf(tabs);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(roleOf(pages[0]), Role::PageTab);
    EXPECT_EQ(nameOf(pages[1]), "Advanced");
    EXPECT_EQ(parentOf(pages[1]), std::optional<Node>(tabs));
    // The first item added is selected without being asked for, so only its page has children at
    // this point.
    EXPECT_TRUE(has(statesOf(pages[0]), State::Selected));
    EXPECT_EQ(childrenOf(pages[0]), std::vector<Node>{buttons[0]});
    EXPECT_TRUE(childrenOf(pages[1]).empty()) << "an unselected tab shows nothing";
    // Selecting through the tab's action swaps which page is filled: the second tab now lists its
    // checkbox. The parent of that checkbox is read after the switch, once its page is the one
    // shown.
    ASSERT_TRUE(performAction(pages[1], 0));
    EXPECT_EQ(tabs->indexOfSelectedTabViewItem(), 1);
    EXPECT_EQ(childrenOf(pages[1]), std::vector<Node>{buttons[1]});
    EXPECT_EQ(parentOf(buttons[1]), std::optional<Node>(pages[1]));
}

TEST_F(AccessibleTreeTest, ASegmentedControlsSegmentsAreItsTabsOrButtons) {
    auto w = window();
    int sent = 0;
    // The tracking mode decides the roles. SelectOne keeps a choice, so the control is a tab list
    // with tabs; Momentary, further down, keeps none, so it is a tool bar with push buttons.
    auto tabs = add(w->contentView(),
                    SegmentedControl::withLabels({"Rules", "Servers"}, SegmentSwitchTracking::SelectOne, Action("pick:", [&](Object *) { ++sent; })),
                    {10, 10, 200, 24});
    // Setting the segment from code must not send the action: sent is expected to be 1 after the
    // later performAction, so that one call accounts for the whole count.
    tabs->setSelectedSegment(0);
    tabs->setToolTip("The proxy's rules", 0);
    EXPECT_EQ(roleOf(tabs), Role::PageTabList);
    auto segments = childrenOf(tabs);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(roleOf(segments[1]), Role::PageTab);
    EXPECT_EQ(nameOf(segments[1]), "Servers");
    EXPECT_EQ(descriptionOf(segments[0]), "The proxy's rules");
    EXPECT_EQ(parentOf(segments[1]), std::optional<Node>(tabs));
    EXPECT_TRUE(has(statesOf(segments[0]), State::Selected));
    ASSERT_TRUE(performAction(segments[1], 0));
    EXPECT_EQ(tabs->selectedSegment(), 1);
    EXPECT_EQ(sent, 1);
    // The segments are not views, so their nodes could easily be made anew at each read. They must
    // compare equal across reads and across a change of selection, or a client's reference would
    // go stale.
    EXPECT_EQ(childrenOf(tabs), segments) << "a segment keeps its accessible";
    auto buttons = add(w->contentView(), SegmentedControl::withLabels({"+", "-"}, SegmentSwitchTracking::Momentary), {10, 50, 60, 24});
    EXPECT_EQ(roleOf(buttons), Role::ToolBar);
    EXPECT_EQ(roleOf(childrenOf(buttons)[0]), Role::PushButton);
}

TEST_F(AccessibleTreeTest, StatesFollowTheControls) {
    auto w = window();
    // Needed here because Showing and Focused depend on the window being on screen, unlike Checked
    // or Enabled.
    w->makeKeyAndOrderFront();
    auto check = add(w->contentView(), Button::checkbox("Remember"), {10, 10, 100, 20});
    auto field = add(w->contentView(), TextField::textFieldWithString("a"), {10, 40, 100, 24});
    EXPECT_FALSE(has(statesOf(check), State::Checked));
    check->setOn(true);
    EXPECT_TRUE(has(statesOf(check), State::Checked));
    check->setEnabled(false);
    // Both states are tested together since a disabled control must lose the two of them, not just
    // one.
    EXPECT_FALSE(has(statesOf(check), State::Enabled) || has(statesOf(check), State::Sensitive));
    EXPECT_FALSE(performAction(check, 0)) << "a disabled control does nothing";
    EXPECT_TRUE(has(statesOf(field), State::Showing) && has(statesOf(field), State::Editable));
    ASSERT_TRUE(w->makeFirstResponder(field));
    EXPECT_TRUE(has(statesOf(field), State::Focused));
    // Editing in a field is done by a separate field editor that takes the key focus, so the
    // focused node has to be mapped back to the field the user sees.
    EXPECT_EQ(focusedNodeOf(w), Node(field)) << "the field, not its field editor";
    auto text = textOf(field);
    ASSERT_TRUE(text.has_value());
    // A field being edited must report a real caret position, so a negative value is ruled out.
    EXPECT_GE(text->caret, 0);
    field->setHidden(true);
    EXPECT_FALSE(has(statesOf(field), State::Visible));

    // A button that shows and hides a part of the window says which; other buttons say nothing.
    auto header = add(w->contentView(), Button::withTitle("My Hosts"), {10, 70, 100, 20});
    // The expanded setting has three cases: never set, true and false. Never set gives none of the
    // three states, which is why setting false below is not the same as leaving it alone.
    for (auto state : {State::Expandable, State::Expanded, State::Collapsed}) EXPECT_FALSE(has(statesOf(header), state));
    header->setAccessibilityExpanded(true);
    EXPECT_EQ(roleOf(header), Role::PushButton);
    EXPECT_TRUE(has(statesOf(header), State::Expandable) && has(statesOf(header), State::Expanded));
    EXPECT_FALSE(has(statesOf(header), State::Collapsed));
    header->setAccessibilityExpanded(false);
    EXPECT_TRUE(has(statesOf(header), State::Expandable) && has(statesOf(header), State::Collapsed));
    EXPECT_FALSE(has(statesOf(header), State::Expanded));
}

TEST(AtSpiTextTest, OffsetsCountCharactersAndSegmentsFollowWordsAndLines) {
    // There are 26 characters in 28 bytes, as ü and ß take two bytes each in UTF-8. Counting:
    // "Grüße " fills 0 to 6, "an " 6 to 9, "alle" and the break 9 to 14, "zweite " 14 to 21,
    // "Zeile" 21 to 26.
    const std::string text = "Grüße an alle\nzweite Zeile";
    EXPECT_EQ(characterCount(text), 26);
    EXPECT_EQ(textRange(text, 0, 5), "Grüße");
    // An end past the text is cut back to its length, so 100 acts as 26.
    EXPECT_EQ(textRange(text, 21, 100), "Zeile");
    EXPECT_EQ(codePointAt(text, 2), U'ü');
    // Segments are half-open character ranges. The field where picks the segment holding the
    // offset (0), the one after it (1) or the one before it (-1): offset 7 is the n of "an", so
    // the three word rows for it give 6 to 9, 9 to 14 and 0 to 6. Offset 26, the end of the text,
    // gives an empty range rather than a failure.
    struct Case {
        int offset;
        Granularity g;
        int where;
        std::pair<int, int> segment;
    } cases[] = {
        {0, Granularity::Character, 0, {0, 1}},
        {2, Granularity::Word, 0, {0, 6}},       // a word and the space after it
        {7, Granularity::Word, 0, {6, 9}},
        {7, Granularity::Word, 1, {9, 14}},      // "alle" and the line break
        {7, Granularity::Word, -1, {0, 6}},
        {3, Granularity::Line, 0, {0, 14}},
        {16, Granularity::Line, 0, {14, 26}},
        {16, Granularity::Line, -1, {0, 14}},
        {26, Granularity::Character, 0, {26, 26}},
    };
    for (auto &k : cases)
        EXPECT_EQ(segmentAt(text, k.offset, k.g, k.where), k.segment) << k.offset << " " << int(k.g) << " " << k.where;
}

TEST(AtSpiTextTest, AChangeIsWhatWasRemovedAndInsertedWhereTheTextsDiffer) {
    // The texts share "ssh.ex" at the front, 6 characters, and "mple.org" at the back, so what is
    // left between them is a single inserted "a" and nothing removed.
    auto typed = textChange("ssh.exmple.org", "ssh.example.org");
    EXPECT_EQ(typed.start, 6);
    EXPECT_EQ(typed.removedLength, 0);
    EXPECT_EQ(typed.inserted, "a");
    // In UTF-8 ö and ü start with the same byte, so a comparison by bytes would find the
    // difference in the middle of a character. The change must start at character 2 and carry
    // whole letters.
    auto replaced = textChange("Größe", "Grüße");
    EXPECT_EQ(replaced.start, 2);
    EXPECT_EQ(replaced.removed, "ö");
    EXPECT_EQ(replaced.inserted, "ü");
    EXPECT_EQ(replaced.insertedLength, 1);
    auto cleared = textChange("abc", "");
    EXPECT_EQ(cleared.removedLength, 3);
    EXPECT_EQ(cleared.insertedLength, 0);
}

// Bytes that are not UTF-8 (a stray continuation byte, a cut sequence) still give offsets that
// agree between counting, reading a character and finding a change.
TEST(AtSpiTextTest, OffsetsAgreeOnTextThatIsNotUTF8) {
    // The literal is split because a and b are hex digits and would otherwise be read as part of
    // the escape. The two stray bytes count as no character, so "a" is at offset 0 although it is
    // the third byte.
    const std::string stray = "\x80\x80" "ab";
    EXPECT_EQ(characterCount(stray), 2);
    EXPECT_EQ(codePointAt(stray, 0), U'a');
    EXPECT_EQ(codePointAt(stray, 1), U'b');
    auto typed = textChange(stray, stray + "c");
    // The start is 2, in the same counting as characterCount, not the byte position 4.
    EXPECT_EQ(typed.start, 2);
    EXPECT_EQ(typed.inserted, "c");
    // C3 opens a two-byte sequence but y does not continue it. The lone byte counts as one
    // character and does not swallow the y, giving 3 characters with y at offset 2.
    const std::string cut = "x\xC3" "y";
    EXPECT_EQ(characterCount(cut), 3);
    EXPECT_EQ(codePointAt(cut, 2), U'y');
    EXPECT_EQ(segmentAt(cut, 2, Granularity::Character), std::make_pair(2, 3));
}

}  // namespace

// A window whose content view is a control of its own (a console's terminal) lists it as its
// child, with the screen's text; the focus on it is the terminal's, not the window's.
TEST_F(AccessibleTreeTest, ATerminalThatFillsItsWindowIsTheWindowsChildWithItsText) {
    // Built by hand rather than with window(), because here the content view itself must be the
    // control. Unlike a plain View in that place, it stays in the tree.
    auto w = std::make_shared<Window>(Rect{100, 100, 400, 300}, WindowStyle::Titled);
    w->setTitle("alpha.example");
    auto terminal = std::make_shared<TerminalView>(Rect{0, 0, 400, 300});
    w->setContentView(terminal);
    w->makeKeyAndOrderFront();
    // The terminal takes CR LF to start a new line, while the text handed out joins the screen's
    // rows with a bare line feed and without the blank cells after "uptime". The search looks for
    // a part because the screen has more rows than were fed.
    terminal->feed("user@alpha:~$ uptime\r\n 12:00 up 3 days\r\n");
    auto children = childrenOf(w);
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0], Node(terminal));
    EXPECT_EQ(roleOf(terminal), Role::Terminal);
    EXPECT_EQ(parentOf(terminal), std::optional<Node>(w));
    auto text = textOf(terminal);
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->text.find("user@alpha:~$ uptime\n 12:00 up 3 days"), std::string::npos) << text->text;
    ASSERT_TRUE(w->makeFirstResponder(terminal));
    EXPECT_EQ(focusedNodeOf(w), Node(terminal));
}

// What an ancestor's bounds clip away entirely (a filter bar collapsed to no height) is not
// showing, though it stays in the tree; what is partly inside still shows.
TEST_F(AccessibleTreeTest, AControlClippedAwayByItsAncestorIsNotShowing) {
    auto w = window();
    w->makeKeyAndOrderFront();
    auto bar = add(w->contentView(), std::make_shared<View>(Rect{}), {10, 250, 300, 23});
    auto all = add<Button>(bar, Button::withTitle("All"), {0, 0, 60, 23});
    // A control outside the bar, to show that collapsing the bar affects what is inside it and
    // leaves its neighbours showing.
    auto below = add<Button>(w->contentView(), Button::withTitle("Connect"), {10, 200, 100, 28});
    EXPECT_TRUE(has(statesOf(all), State::Showing));
    // Only the bar's size changes; the button inside keeps its 60 by 23 frame. With height 0 there
    // is no overlap left, while at height 10 below a part of the button's 23 is inside again.
    bar->setFrameSize({300, 0});
    EXPECT_FALSE(has(statesOf(all), State::Showing));
    EXPECT_TRUE(has(statesOf(all), State::Visible)) << "hidden by clipping, not by its own flag";
    EXPECT_TRUE(has(statesOf(below), State::Showing));
    bar->setFrameSize({300, 10});
    EXPECT_TRUE(has(statesOf(all), State::Showing)) << "partly inside";
}

namespace {
// Supplies a toolbar of three items whose identifiers double as labels. Help is among the default
// items but not among the selectable ones, so the test has both kinds: two that stay marked and
// one plain button.
class PaneTabs : public ToolbarDelegate {
public:
    std::shared_ptr<ToolbarItem> itemForItemIdentifier(Toolbar &, const std::string &id, bool) override {
        auto item = ToolbarItem::make(id);
        item->setLabel(id);
        item->setImage(Image::blank({32, 32}));
        item->setAction(Action("tab", [](Object *) {}));
        return item;
    }
    std::vector<std::string> defaultItemIdentifiers(Toolbar &) override { return {"Proxy", "Connections", "Help"}; }
    std::vector<std::string> selectableItemIdentifiers(Toolbar &) override { return {"Proxy", "Connections"}; }
};
}  // namespace

// The items of a window's toolbar lie in its band under the title bar, left to right, and the
// ones that stay marked once clicked say which one is.
TEST_F(AccessibleTreeTest, ToolbarItemsHaveTheirPlaceInTheBandAndTheSelectedOneSaysSo) {
    auto w = window();
    // Kept in a local so that the delegate lives for the whole test, whatever hold the toolbar has
    // on it.
    auto tabs = std::make_shared<PaneTabs>();
    auto toolbar = std::make_shared<Toolbar>("Main");
    toolbar->setDelegate(tabs);
    w->setToolbar(toolbar);
    w->makeKeyAndOrderFront();
    toolbar->setSelectedItemIdentifier("Connections");
    EXPECT_EQ(roleOf(toolbar), Role::ToolBar);
    // The identifier "Main" given to the constructor is not meant for users and must not be read
    // out as a name; a label has to be set for that.
    EXPECT_EQ(nameOf(toolbar), "");
    toolbar->setAccessibilityLabel("Panes");
    EXPECT_EQ(nameOf(toolbar), "Panes");
    auto items = childrenOf(toolbar);
    ASSERT_EQ(items.size(), 3u);
    // Screen extents grow downwards, the opposite of the view frames used above, so a larger minY
    // means further down the screen.
    const Rect band = screenExtentsOf(toolbar), frame = screenExtentsOf(w);
    EXPECT_GT(band.size.height, 0);
    EXPECT_EQ(band.size.width, frame.size.width);
    EXPECT_GT(band.minY(), frame.minY()) << "under the title bar";
    // Moves along to the right edge of the item just checked, so the next one may leave a gap but
    // may not overlap it or come out of order.
    double left = band.minX();
    for (auto &item : items) {
        Rect r = screenExtentsOf(item);
        EXPECT_GT(r.size.width, 0) << nameOf(item);
        EXPECT_GE(r.minX(), left) << nameOf(item);
        EXPECT_GE(r.minY(), band.minY()) << nameOf(item);
        EXPECT_LE(r.maxY(), band.maxY()) << nameOf(item);
        left = r.maxX();
        EXPECT_TRUE(has(statesOf(item), State::Showing)) << nameOf(item);
    }
    EXPECT_TRUE(has(statesOf(items[0]), State::Selectable));
    EXPECT_FALSE(has(statesOf(items[0]), State::Selected));
    EXPECT_TRUE(has(statesOf(items[1]), State::Selected));
    EXPECT_FALSE(has(statesOf(items[2]), State::Selectable)) << "a plain button";
}

namespace {
// Data source and delegate in one: three rows, with a new cell per column and row holding text
// such as "time 0". The label is both added as a subview and set as the cell's text field; the
// first gives it a place in the view tree, the second tells the cell which field is its own.
class LogRows : public TableViewDataSource, public TableViewDelegate {
public:
    int numberOfRows(TableView &) override { return 3; }
    std::shared_ptr<View> viewFor(TableView &, TableColumn *column, int row) override {
        auto cell = std::make_shared<TableCellView>(Rect{0, 0, 100, 18});
        auto label = TextField::labelWithString(column->identifier() + " " + std::to_string(row));
        cell->addSubview(label);
        cell->setTextField(label);
        return cell;
    }
};
}  // namespace

// A table's column headers are its first children, named by their titles and placed where its
// header view draws them; the Table interface finds them by column.
TEST_F(AccessibleTreeTest, ATablesColumnHeadersComeBeforeItsRows) {
    auto w = window();
    auto scroll = add(w->contentView(), std::make_shared<ScrollView>(Rect{}), {10, 10, 380, 200});
    auto table = std::make_shared<TableView>(Rect{0, 0, 380, 200});
    for (auto [id, title] : {std::pair{"time", "Time"}, std::pair{"message", "Message"}}) {
        auto column = TableColumn::make(id, 150);
        column->setTitle(title);
        table->addTableColumn(column);
    }
    table->tableColumns()[1]->setHeaderToolTip("What happened");
    // One object plays both parts, and the local keeps it alive while the table is being read.
    auto rows = std::make_shared<LogRows>();
    table->setDataSource(rows);
    table->setDelegate(rows);
    scroll->setDocumentView(table);
    w->makeKeyAndOrderFront();
    // The rows and their frames are brought up to date here by hand, because the tree and the
    // screen extents are read straight afterwards.
    table->reloadData();
    table->layoutSubtreeIfNeeded();
    auto children = childrenOf(table);
    // Two headers and at least one row must be there before children[2] is used. The exact count
    // is left open.
    ASSERT_GE(children.size(), 3u);
    EXPECT_EQ(roleOf(children[0]), Role::TableColumnHeader);
    EXPECT_EQ(nameOf(children[0]), "Time");
    EXPECT_EQ(roleOf(children[1]), Role::TableColumnHeader);
    EXPECT_EQ(nameOf(children[1]), "Message");
    EXPECT_EQ(descriptionOf(children[1]), "What happened");
    EXPECT_EQ(roleOf(children[2]), Role::TableRow);
    EXPECT_EQ(parentOf(children[0]), std::optional<Node>(table));
    // Finding a header by column number must give the same node as walking the children, so a
    // client sees one object by either path.
    EXPECT_EQ(tableColumnHeader(table, 1), children[1]);
    EXPECT_EQ(tableRowOf(table, children[0]), -1) << "a header is no row";
    const Rect time = screenExtentsOf(children[0]), message = screenExtentsOf(children[1]);
    EXPECT_GT(time.size.width, 0);
    EXPECT_GT(time.size.height, 0);
    // The slack of 1 lets neighbouring headers share an edge without failing the check.
    EXPECT_GE(message.minX(), time.maxX() - 1) << "side by side";
    EXPECT_LT(time.maxY(), screenExtentsOf(children[2]).maxY()) << "above the rows";
    EXPECT_TRUE(has(statesOf(children[0]), State::Showing));
    // With the header gone the rows move up to the front of the children, so a row's index among
    // them is not its row number while headers are listed.
    table->setHasHeaderView(false);
    EXPECT_EQ(roleOf(childrenOf(table).front()), Role::TableRow) << "no header shown, none listed";
}

// The strip of windows joined as tabs is a page tab list under the shown window, its tabs named
// by their windows' titles and placed where the strip draws them; selecting or closing a tab
// acts on its window as the strip's click does.
TEST_F(AccessibleTreeTest, WindowTabsAreAPageTabListOfNamedTabsUnderTheShownWindow) {
    auto a = Window::make({100, 100, 400, 300}), b = Window::make({100, 100, 400, 300}), c = Window::make({100, 100, 400, 300});
    for (auto &[w, title] : {std::pair{a, "Prod"}, std::pair{b, "Staging"}, std::pair{c, "Local Shell"}}) {
        w->setTitle(title);
        // The first window is closed through its tab at the end of the test; this keeps the close
        // from also releasing it.
        w->setReleasedWhenClosed(false);
        w->setContentView(std::make_shared<View>(Rect{0, 0, 400, 300}));
    }
    a->makeKeyAndOrderFront();
    EXPECT_EQ(childrenOf(a).size(), 0u) << "a window alone has no strip";
    // Each window is added after the one before it, which gives the strip the order Prod, Staging,
    // Local Shell checked below.
    a->addTabbedWindow(b, WindowOrderingMode::Above);
    b->addTabbedWindow(c, WindowOrderingMode::Above);
    // Brings the middle tab to the front, so that the selected tab is neither the first nor the
    // last and a mix-up of order would be noticed.
    b->makeKeyAndOrderFront();

    auto top = childrenOf(nullptr);
    EXPECT_EQ(std::count(top.begin(), top.end(), Node(b)), 1);
    EXPECT_EQ(std::count(top.begin(), top.end(), Node(a)), 0) << "a tab not shown is no window of its own";
    auto children = childrenOf(b);
    ASSERT_FALSE(children.empty());
    // The strip is listed ahead of anything from the window's content, hence index 0.
    const Node strip = children[0];
    EXPECT_EQ(roleOf(strip), Role::PageTabList);
    EXPECT_EQ(parentOf(strip), std::optional<Node>(b));
    auto tabs = childrenOf(strip);
    ASSERT_EQ(tabs.size(), 3u);
    std::vector<std::string> names;
    const Rect band = screenExtentsOf(strip), frame = screenExtentsOf(b);
    EXPECT_EQ(band.size.width, frame.size.width);
    EXPECT_GT(band.minY(), frame.minY()) << "under the title bar";
    double left = band.minX();
    for (auto &tab : tabs) {
        names.push_back(nameOf(tab));
        EXPECT_EQ(roleOf(tab), Role::PageTab);
        EXPECT_EQ(parentOf(tab), std::optional<Node>(strip));
        // The name was pushed just above, so the size of names less one is the position of the tab
        // in hand.
        EXPECT_EQ(indexInParent(tab), int(names.size()) - 1);
        const Rect r = screenExtentsOf(tab);
        EXPECT_GE(r.minX(), left) << nameOf(tab);
        EXPECT_EQ(r.minY(), band.minY()) << nameOf(tab);
        EXPECT_EQ(r.size.height, band.size.height) << nameOf(tab);
        left = r.maxX();
        EXPECT_TRUE(has(statesOf(tab), State::Selectable));
        EXPECT_TRUE(has(statesOf(tab), State::Showing)) << nameOf(tab);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Prod", "Staging", "Local Shell"}));
    EXPECT_TRUE(has(statesOf(tabs[1]), State::Selected));
    EXPECT_FALSE(has(statesOf(tabs[0]), State::Selected));

    // The order matters because actions are performed by index: 0 selects the tab and 1 closes it.
    ASSERT_EQ(actionsOf(tabs[2]), (std::vector<std::string>{"select", "close"}));
    // Selecting swaps the windows: c is shown and b goes off screen. The tab nodes were read while
    // b was in front and still work afterwards, reporting the new selection.
    EXPECT_TRUE(performAction(tabs[2], 0));
    EXPECT_TRUE(c->isVisible());
    EXPECT_FALSE(b->isVisible());
    EXPECT_TRUE(has(statesOf(tabs[2]), State::Selected));
    EXPECT_EQ(parentOf(childrenOf(c)[0]), std::optional<Node>(c)) << "the strip moves with the shown tab";
    // Closes Prod, a tab that is not the shown one. The group shrinks to b and c, c stays the
    // window to ask, and its strip lists two tabs.
    EXPECT_TRUE(performAction(tabs[0], 1));
    EXPECT_EQ(c->tabbedWindows(), (std::vector<std::shared_ptr<Window>>{b, c}));
    EXPECT_EQ(childrenOf(childrenOf(c)[0]).size(), 2u);
}

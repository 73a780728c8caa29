// The grouped editor layout on the real editor windows: groups built once in tab order, the fixed
// row geometry of the three pages, the flowed number rows, compacting, the footer, and a golden
// snapshot of the grouped local-forward editor.

#include "EditorFixture.h"

#include <cmath>

#include "editing/QMSConnectionEditorWindow.h"
#include "editing/QMSEditorLayoutViews.h"
#include "platform/appkit/WindowRenderer.h"
#include "support/GoldenImage.h"

using namespace appkit;

namespace {

// The groups of a prepared editor, top to bottom.
std::vector<std::shared_ptr<View>> groupsOf(QMSConnectionWindowController &editor) {
    // Depends on the stack being the document view's first subview. If that view is of another
    // class the result is empty, so a comparison of titles fails instead of crashing.
    auto document = editor.groupedEditorScrollView->documentView();
    auto stack = std::dynamic_pointer_cast<StackView>(document->subviews().front());
    return stack ? stack->arrangedSubviews() : std::vector<std::shared_ptr<View>>{};
}

// The titles are read from the accessibility labels, so these tests also hold each group to being
// labelled for assistive use.
std::vector<std::string> groupTitles(QMSConnectionWindowController &editor) {
    std::vector<std::string> titles;
    for (auto &group : groupsOf(editor)) titles.push_back(group->accessibilityLabel());
    return titles;
}

// A fresh editor whose window is built but not yet re-laid out, and its three pages.
template <class Editor>
std::pair<std::shared_ptr<Editor>, std::vector<std::shared_ptr<View>>> unpreparedEditor() {
    // Asking for the window builds the controls and the tab pages, so it has to come before the
    // pages are read. The editor is not embedded, because grouping trims and shifts the pages, and
    // the fixed row centres checked below hold only before that. Tests lay out single pages
    // themselves.
    auto editor = QMSConnectionWindowController::make<Editor>();
    editor->user = editortest::userInGroups({"users"});
    editor->window();
    std::vector<std::shared_ptr<View>> pages;
    for (auto &item : editor->tabView->tabViewItems()) pages.push_back(item->view());
    return {editor, pages};
}

// Controls of different heights share a row by their vertical centre, so rows are compared by
// centre and not by lower edge.
double centreOf(const std::shared_ptr<View> &v) { return v->frame().midY(); }

using LocalLayoutTest = editortest::EditorFixture<QMSLocalForwardWindowController>;

// The fixture has already embedded the editor, so the explicit call here is the second
// preparation. It must keep the same scroll view and add no groups; a repeated build would double
// the titles.
TEST_F(LocalLayoutTest, PreparingTwiceLeavesOneSetOfGroupsInTabOrder) {
    ASSERT_TRUE(editor->groupedEditorLayoutPrepared);
    const auto scroll = editor->groupedEditorScrollView;
    const std::vector<std::string> titles = {"Connection", "Jump Hosts", "Options", "Advanced", "After Connect"};
    EXPECT_EQ(groupTitles(*editor), titles);
    editor->prepareGroupedEditorLayout();
    EXPECT_EQ(editor->groupedEditorScrollView, scroll);
    EXPECT_EQ(groupTitles(*editor), titles);
    // The tab view and the old footer are gone; Cancel, Save and Add sit on the bar, 64 wide.
    EXPECT_FALSE(editor->tabView->superview());
    EXPECT_TRUE(editor->addButton->isDescendantOf(*editor->footerBar));
    EXPECT_EQ(editor->footerBar->material(), VisualEffectMaterial::HeaderView);
    // Frames on the bar are settled only by layout, so this must precede the width and gap checks.
    host->contentView()->layoutSubtreeIfNeeded();
    EXPECT_EQ(editor->addButton->frame().width(), 64);
    EXPECT_EQ(editor->cancelButton->frame().maxX() + 12, editor->addButton->frame().minX());  // Save hidden: no gap for it
    EXPECT_EQ(editor->footerBar->frame().height(), 54);
    // The button's bounds are converted into the bar's coordinates, because its frame is relative
    // to its own superview, which need not be the bar itself. Its right edge lies 16 inside the
    // bar's.
    EXPECT_EQ(editor->footerBar->frame().maxX() - 16, editor->addButton->convertRectTo(editor->addButton->bounds(), editor->footerBar.get()).maxX());
    EXPECT_TRUE(std::dynamic_pointer_cast<QMSFlippedEditorDocumentView>(editor->groupedEditorScrollView->documentView()));
}

TEST(GroupedLayoutTest, EveryTypeGroupsItsPagesInTabOrder) {
    appkit_test::AppKitScope scope;
    auto host = Window::make({0, 0, 700, 560});
    // Jump Hosts goes in at index 1, then the Performance page at index 2.
    const std::vector<std::string> forward = {"Connection", "Jump Hosts", "Options", "Advanced", "After Connect"};
    const std::vector<std::string> proxy = {"Connection", "Jump Hosts", "Performance", "Options", "Advanced", "After Connect"};
    // One editor of each class, so both forward types are held to one list of titles and the SOCKS
    // type to the list with Performance in it.
    std::vector<std::shared_ptr<QMSConnectionWindowController>> editors = {
        QMSConnectionWindowController::make<QMSLocalForwardWindowController>(),
        QMSConnectionWindowController::make<QMSRemoteForwardWindowController>(),
        QMSConnectionWindowController::make<QMSProxyWindowController>()};
    for (auto &editor : editors) {
        editor->embeddedEditorViewForHostWindow(host, [](EditorResponse) {});
        EXPECT_EQ(groupTitles(*editor), editor->type == ConnectionTypeSOCKSProxy ? proxy : forward) << editor->type;
        // The editors take turns with one host window, so each presentation is ended before the
        // next begins.
        editor->endEmbeddedPresentation();
    }
    // The SOCKS editor first presented for a managed SOCKS proxy still gets every page.
    auto managedFirst = QMSConnectionWindowController::make<QMSProxyWindowController>();
    // Set before the editor is embedded, since that is when the groups are built. The checks after
    // it show that the Performance page does not depend on the plain SOCKS type and that
    // presenting leaves the type as it was set.
    managedFirst->type = ConnectionTypeManagedSOCKSProxy;
    managedFirst->embeddedEditorViewForHostWindow(host, [](EditorResponse) {});
    EXPECT_EQ(groupTitles(*managedFirst), proxy);
    EXPECT_EQ(managedFirst->type, ConnectionTypeManagedSOCKSProxy);
    managedFirst->endEmbeddedPresentation();
}

// Each page is fitted to the extent of its subviews when it is grouped. A page whose content has
// no height gives nothing to fit to, and must keep its own height instead of collapsing to the
// margins.
TEST(GroupedLayoutTest, PagesKeepTheirHeightWithoutContentAndOtherwiseShrinkToIt) {
    appkit_test::AppKitScope scope;
    auto editor = QMSConnectionWindowController::make<QMSLocalForwardWindowController>();
    // The tab view exists only once the window is built, and the extra pages must be in it before
    // the editor is embedded, because embedding turns the tab pages into groups.
    editor->window();
    // An empty page, and one whose only subview has no height.
    auto empty = View::make({0, 0, QMSEditorPageWidth, 123});
    auto flat = View::make({0, 0, QMSEditorPageWidth, 77});
    // There is a subview here, but its lower and upper edge are both 30, so the extent is zero and
    // the page stays 77 high.
    flat->addSubview(View::make({20, 30, 100, 0}));
    // The identifiers only have to differ from those of the editor's own tabs; the pages are
    // checked through the pointers kept here.
    for (auto &[id, page] : {std::pair{"7", empty}, std::pair{"8", flat}}) {
        auto item = std::make_shared<TabViewItem>(id);
        item->setView(page);
        editor->tabView->addTabViewItem(item);
    }
    auto host = Window::make({0, 0, 700, 560});
    host->setContentView(editor->embeddedEditorViewForHostWindow(host, [](EditorResponse) {}));
    host->contentView()->layoutSubtreeIfNeeded();
    EXPECT_EQ(empty->frame().height(), 123);
    EXPECT_EQ(flat->frame().height(), 77);
    // The options page ends 8 points below its highest view and starts 8 points above its lowest.
    std::shared_ptr<View> options;
    for (auto &item : editor->tabView->tabViewItems())
        if (item->label() == "Options") options = item->view();
    ASSERT_TRUE(options);
    // The start values lie far outside any page, so the first subview replaces both. The loop then
    // finds the lowest and highest edge among the page's direct subviews.
    double low = 1e9, high = -1e9;
    for (auto &v : options->subviews()) {
        low = std::min(low, v->frame().minY());
        high = std::max(high, v->frame().maxY());
    }
    EXPECT_EQ(low, 8);
    // The 16 is the margin of 8 at either end, and the sum is rounded up so that the page has a
    // whole height. A content height of 313.5 gives 329.5 and so a page of 330.
    EXPECT_EQ(options->frame().height(), std::ceil(high - low + 16));
    editor->endEmbeddedPresentation();
}

// Pins the absolute geometry of the first page. A row's controls are placed by the row's centre
// and by fixed columns, so a new row or a wider caption shows up here as a shifted number.
TEST(GroupedLayoutTest, ConnectionPageRowsAndColumns) {
    appkit_test::AppKitScope scope;
    auto [editor, pages] = unpreparedEditor<QMSLocalForwardWindowController>();
    auto page = pages[0];
    // The page number counts from 1 while the vector counts from 0, so pages[0] is laid out as
    // page 1, and the later tests pair pages[1] with 2 and pages[2] with 3.
    editor->layoutEditorContentView(*page, 1);
    // R is the right edge shared by the columns, 17 inside the page. Widths written as R minus x
    // end exactly there: a field from 164 that is R - 164 wide stops at R.
    const double R = page->frame().width() - 17;
    const std::vector<std::shared_ptr<View>> rows = {editor->nameField,         editor->presetHostPicker, editor->sshServerField,
                                                     editor->sshUsernameField,  editor->localAddressField, editor->remoteHostField,
                                                     editor->bindToDevice};
    // Rows step down by 32 from 372, so the centres run 372, 340, 308, 276, 244, 212 and 180. The
    // order of the vector is therefore the order of the rows on the page.
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(centreOf(rows[i]), 372 - 32 * double(i)) << i;
    struct Column {
        std::shared_ptr<View> view;
        double x, width;
    };
    // The target row's fields start past its kind pop-up, as wide as "Remote Unix Socket".
    const double target = editor->forwardEndpointRows.at(0).picker->frame().maxX() + 6;
    // Makes sure the pop-up really pushes the host field past the ordinary column at 164. The
    // field gives up width for it and still ends at 438, which is where the server field ends too,
    // being 274 wide from 164.
    EXPECT_GT(target, 164);
    const Column columns[] = {
        {editor->nameField, 164, R - 164},       {editor->presetHostPicker, 164, R - 164},  {editor->sshServerField, 164, 274},
        {editor->localAddressField, 164, 274},   {editor->remoteHostField, target, 438 - target}, {editor->sshPortField, 486, R - 486},
        {editor->localPortField, 486, R - 486},  {editor->remoteHostPortField, 486, R - 486}, {editor->sshUsernameField, 164, 134},
        {editor->sshPasswordField, 380, R - 380}, {editor->bindToDevice, 164, 195},
    };
    for (auto &c : columns) {
        SCOPED_TRACE(c.view->accessibilityLabel() + " at " + std::to_string(c.x));
        EXPECT_EQ(c.view->frame().minX(), c.x);
        EXPECT_EQ(c.view->frame().width(), c.width);
    }
    // The row's captions move with it: the port caption stays on the server's row.
    int serverCaptions = 0;
    for (auto &v : page->subviews()) {
        if (auto label = std::dynamic_pointer_cast<TextField>(v); label && label->stringValue() == "SSH Server:") {
            ++serverCaptions;
            EXPECT_EQ(centreOf(v), centreOf(editor->sshServerField));
        }
    }
    EXPECT_EQ(serverCaptions, 1);

    // The SOCKS editor has no target row: its bind device and proxy box follow the local address.
    auto [proxy, proxyPages] = unpreparedEditor<QMSProxyWindowController>();
    proxy->layoutEditorContentView(*proxyPages[0], 1);
    // Without a target row the bind device moves up one step to 212, the centre the remote host
    // has in the forward editor, and the proxy box takes 180.
    EXPECT_EQ(centreOf(proxy->bindToDevice), 372 - 32 * 5);
    EXPECT_EQ(centreOf(proxy->autoConfigProxy), 372 - 32 * 6);
}

// Pins the second page: seven check boxes at fixed centres, the identity row, the options text box
// and one row whose parts are placed one after another.
TEST(GroupedLayoutTest, OptionsPageCheckBoxesAndTheReconnectRow) {
    appkit_test::AppKitScope scope;
    auto [editor, pages] = unpreparedEditor<QMSLocalForwardWindowController>();
    auto page = pages[1];
    // An eighth check box keeps its place.
    auto extra = Button::checkbox("Extra");
    // Placed below the others, away from every centre the rule assigns, so that any move of it
    // would show in its frame.
    extra->setFrame({90, 20, 100, 18});
    page->addSubview(extra);
    // Scatter the first seven so the rule has something to do.
    auto boxes = QMSConnectionWindowController::checkboxesInContentView(*page);
    // The seven known boxes and the added one. The layout handles a fixed number of boxes, so a
    // new check box on this page has to be reflected here first.
    ASSERT_EQ(boxes.size(), 8u);
    editor->layoutEditorContentView(*page, 2);
    const double R = page->frame().width() - 17, W = page->frame().width();
    const std::vector<std::shared_ptr<Button>> seven = {editor->useCustomIDBox,   editor->compressDataBox,  editor->startOnLaunchBox,
                                                        editor->useCustomSSHOptionsBox, editor->includeInMenuBox, editor->autoReconnectBox,
                                                        editor->toggleEnableBonjour};
    // Rows are 28 apart within each block. The wider step from 224 to 116 makes room for the
    // options text box, which runs from 135 to 203 and so sits between the fourth and the fifth
    // check box.
    const double centres[] = {308, 280, 252, 224, 116, 88, 60};
    for (size_t i = 0; i < seven.size(); ++i) {
        EXPECT_EQ(centreOf(seven[i]), centres[i]) << seven[i]->title();
        EXPECT_EQ(seven[i]->frame().minX(), 27) << seven[i]->title();
    }
    EXPECT_EQ(extra->frame(), (Rect{90, 20, 100, 18}));
    EXPECT_EQ(editor->sshIdentityField->frame().minX(), 177);
    // From 177 this width ends at R - 92, which leaves 2 points before the button at R - 90.
    EXPECT_EQ(editor->sshIdentityField->frame().width(), R - 269);
    EXPECT_EQ(editor->selectIDButton->frame().minX(), R - 90);
    // The text view sits in a scroll view, and that is what gets positioned. From 44 with a width
    // of W - 61 it ends at W - 17, which is R.
    EXPECT_EQ(editor->customSSHOptions->enclosingScrollView()->frame(), (Rect{44, 135, W - 61, 68}));

    // The reconnect row flows: box, field 8 later (58 wide), stepper 2 later, unit 5 later.
    auto box = editor->autoReconnectBox;
    auto field = editor->autoReconnectTime;
    auto stepper = editor->autoReconnectStepper;
    EXPECT_EQ(box->frame().minX(), 27);
    // The box is cut to the width of its title, so the field follows the text directly. A longer
    // title pushes the whole row to the right, and so the positions below are relative to the
    // previous view.
    EXPECT_EQ(box->frame().width(), box->intrinsicContentSize().width);
    EXPECT_EQ(field->frame().minX(), box->frame().maxX() + 8);
    EXPECT_EQ(field->frame().width(), 58);
    EXPECT_EQ(field->alignment(), TextAlignment::Center);
    EXPECT_EQ(stepper->frame().minX(), field->frame().maxX() + 2);
    EXPECT_EQ(stepper->controlSize(), ControlSize::Small);
    EXPECT_EQ(stepper->frame().size, (Size{15, 22}));
    // The unit label is found by its text, and the assertion after the loop keeps the later
    // dereference valid if the wording changes.
    std::shared_ptr<View> unit;
    for (auto &v : page->subviews())
        if (auto label = std::dynamic_pointer_cast<TextField>(v); label && label->stringValue() == "seconds") unit = v;
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->frame().minX(), stepper->frame().maxX() + 5);
    for (auto &v : {std::shared_ptr<View>(box), std::shared_ptr<View>(field), std::shared_ptr<View>(stepper), unit})
        EXPECT_EQ(centreOf(v), 88);
}

// The heading of this page is found by rule, not by a member: the highest label that is not
// editable, not right-aligned and starts no further right than 20. The rows below it are then
// checked against fixed centres.
TEST(GroupedLayoutTest, AdvancedPageRowsAndTheTopLabelChoice) {
    appkit_test::AppKitScope scope;
    auto [editor, pages] = unpreparedEditor<QMSLocalForwardWindowController>();
    auto page = pages[2];
    // Decoys above the real top label: right-aligned, editable, or beyond x 20.
    std::shared_ptr<TextField> heading;
    for (auto &v : page->subviews())
        if (auto label = std::dynamic_pointer_cast<TextField>(v); label && label->stringValue() == "Advanced") heading = label;
    ASSERT_TRUE(heading);
    // Put at 20, the last position the rule admits, and lower than the three decoys, so that
    // height alone would pick one of them.
    heading->setFrameOrigin({20, 95});
    auto rightAligned = TextField::labelWithString("Right");
    rightAligned->setAlignment(TextAlignment::Right);
    rightAligned->setFrame({10, 380, 60, 17});
    auto editable = TextField::make({10, 360, 60, 22});
    auto farRight = TextField::labelWithString("Far");
    farRight->setFrame({21, 390, 60, 17});
    // Each decoy breaks just one condition: the first is right-aligned, the second editable, and
    // the third starts at 21, a single point too far. One that was wrongly chosen would leave its
    // place and be moved to 340.
    for (auto &v : {rightAligned, editable, farRight}) page->addSubview(v);
    editor->layoutEditorContentView(*page, 3);
    EXPECT_EQ(centreOf(heading), 340);
    EXPECT_EQ(rightAligned->frame().minY(), 380);
    EXPECT_EQ(editable->frame().minY(), 360);
    EXPECT_EQ(farRight->frame().minY(), 390);

    const double R = page->frame().width() - 17;
    // The rows continue the step of 32 below the heading at 340, from 308 down to 148.
    const std::pair<std::shared_ptr<View>, double> rows[] = {
        {editor->sshServerAliveInterval, 308}, {editor->sshServerAliveCountMax, 276}, {editor->useScriptBox, 244},
        {editor->useHTTPProxyBox, 212},        {editor->useHTTPPasswordBox, 180},     {editor->httpProxyUsernameField, 148}};
    for (auto &[view, y] : rows) EXPECT_EQ(centreOf(view), y);
    struct Column {
        std::shared_ptr<View> view;
        double x, width;
    };
    // The script field ends at R - 95, 5 before its button, and the proxy address at R - 84, 23
    // before the port, which leaves room for a caption. The box for the proxy password is indented
    // by 20, at 47 instead of 27, and the user name label lines up with it. That label ends at
    // 155, 6 before its field.
    const Column columns[] = {
        {editor->useScriptBox, 27, editor->useScriptBox->frame().width()},
        {editor->useHTTPPasswordBox, 47, editor->useHTTPPasswordBox->frame().width()},
        {editor->scriptField, 220, R - 315},          {editor->selectScriptButton, R - 90, 90},
        {editor->httpProxyAddressField, 220, R - 304}, {editor->httpProxyPortField, R - 61, 61},
        {editor->httpProxyUsernameField, 161, 134},   {editor->httpProxyPasswordField, 388, R - 388},
        {editor->httpProxyUsernameLabel, 47, 108},
    };
    for (auto &c : columns) {
        SCOPED_TRACE(std::to_string(c.x));
        EXPECT_EQ(c.view->frame().minX(), c.x);
        EXPECT_EQ(c.view->frame().width(), c.width);
    }
    // Keep-alive rows flow from 27: label, field, stepper, unit.
    EXPECT_EQ(editor->sshServerAliveInterval->frame().width(), 58);
    // Only the gap is checked, because the field's own position depends on the width of the label
    // in front of it.
    EXPECT_EQ(editor->aliveIntervalStepper->frame().minX(), editor->sshServerAliveInterval->frame().maxX() + 2);
    EXPECT_EQ(editor->aliveCountStepper->frame().minX(), editor->sshServerAliveCountMax->frame().maxX() + 2);
}

// Builds a row by hand to pin the flow by itself: the members are taken from left to right, start
// at the given x, and get a gap that depends on the pair of neighbours. The views are deliberately
// added in an order other than that of their x positions.
TEST(GroupedLayoutTest, FlowedRowGapsAndMovesOnlyDirectSubviews) {
    appkit_test::AppKitScope scope;
    auto page = View::make({0, 0, 400, 100});
    auto label = TextField::labelWithString("Every");
    label->setFrame({200, 40, 10, 17});
    auto number = TextField::make({100, 39, 30, 22});
    auto stepper = Stepper::make({150, 39, 19, 27});
    auto unit = TextField::labelWithString("minutes");
    unit->setFrame({300, 41, 10, 17});
    auto stray = TextField::labelWithString("elsewhere");
    // With its centre at 88.5 this label is far from the row, whose centres lie between 48.5 and
    // 52.5. Those small differences do not split the row, while this distance keeps the label out.
    stray->setFrame({5, 80, 40, 17});
    for (auto &v : std::vector<std::shared_ptr<View>>{label, number, stepper, unit, stray}) page->addSubview(v);
    // Sorted by x: number, stepper, label, unit.
    QMSConnectionWindowController::layoutInlineNumericRowContainingView(number.get(), *page, 10);
    EXPECT_EQ(number->frame().minX(), 10);
    // The number field is set to 58 wide, so it runs from 10 to 68 and the stepper starts at 70.
    // After a stepper the gap is 5, and between the two labels it is 8.
    EXPECT_EQ(stepper->frame().minX(), 10 + 58 + 2);
    EXPECT_EQ(label->frame().minX(), stepper->frame().maxX() + 5);
    EXPECT_EQ(unit->frame().minX(), label->frame().maxX() + 8);
    EXPECT_EQ(stray->frame().minX(), 5);
    // A view of another page is not flowed.
    auto other = View::make();
    auto foreign = TextField::make({3, 3, 30, 22});
    other->addSubview(foreign);
    // The page passed in is not the field's superview, so the call must do nothing. A start of 200
    // would make any move plain against the old x of 3.
    QMSConnectionWindowController::layoutInlineNumericRowContainingView(foreign.get(), *page, 200);
    EXPECT_EQ(foreign->frame().minX(), 3);
}

// Styling walks the whole tree and decides by the kind of control, so one example of each kind is
// put at a nested level.
TEST(GroupedLayoutTest, StylingSetsFontsAndControlSizesAtEveryDepth) {
    appkit_test::AppKitScope scope;
    auto root = View::make();
    auto inner = View::make();
    // The extra level shows that the walk does not stop at the root's direct subviews.
    root->addSubview(inner);
    auto field = TextField::make();
    auto label = TextField::labelWithString("Label");
    // A size that styling does not use, so the check below can tell a label left alone from one
    // that was restyled. Editable fields and buttons get 13, while plain labels keep their font.
    label->setFont(Font::systemFont(9));
    auto button = Button::checkbox("Box");
    auto stepper = Stepper::make();
    auto scroll = TextView::scrollableTextView();
    for (auto &v : std::vector<std::shared_ptr<View>>{field, label, button, stepper}) inner->addSubview(v);
    root->addSubview(scroll);
    QMSConnectionWindowController::styleEditorControlsInView(*root);
    EXPECT_EQ(field->font(), Font::systemFont(13));
    EXPECT_EQ(label->font(), Font::systemFont(9));
    EXPECT_EQ(button->font(), Font::systemFont(13));
    EXPECT_EQ(stepper->controlSize(), ControlSize::Small);
    EXPECT_EQ(stepper->focusRingType(), FocusRingType::None);
    // The text view is the scroll view's document view, so the walk has to get through the scroll
    // view to reach it. It gets a fixed-width font and an inset of its own instead of the size 13
    // system font.
    auto text = std::dynamic_pointer_cast<TextView>(scroll->documentView());
    EXPECT_EQ(text->font(), Font::monospacedSystemFont(12, FontWeight::Regular));
    EXPECT_EQ(text->textContainerInset(), (Size{6, 5}));
}

TEST_F(LocalLayoutTest, AnEditorLoadedForAnotherConnectionStartsAtTheTop) {
    // A first connection is loaded so that the second load below is a change from one connection
    // to another, not the first filling of the editor.
    editor->initWithConnection(addConnection("a", {}));
    auto scroll = editor->groupedEditorScrollView;
    ASSERT_TRUE(scroll);
    // The document needs its real height before it can be scrolled.
    host->contentView()->layoutSubtreeIfNeeded();
    scroll->contentView()->scrollToPoint({0, 300});
    scroll->reflectScrolledClipView(scroll->contentView());
    // Guards the premise: if the document had not moved, the final check would hold without the
    // editor doing anything.
    ASSERT_GT(scroll->documentVisibleRect().minY(), 0);
    editor->initWithConnection(addConnection("b", {}));
    // The return to the top is awaited on the run loop, for at most 5 seconds, so it may happen
    // after initWithConnection has returned.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return scroll->documentVisibleRect().minY() == 0; }, 5));
}

// A comparison of pixels for the grouped editor as a whole, which catches changes in drawing that
// the checks of single frames cannot see. Everything that varies between runs must be pinned
// before the picture is taken.
TEST_F(LocalLayoutTest, GroupedLocalForwardEditorLooksAsBefore) {
    editor->initWithConnection(nullptr);
    // The port placeholders are random; the picture needs fixed ones.
    editor->localPortField->setPlaceholderString("50001");
    editor->remoteHostPortField->setPlaceholderString("50002");
    // The window's size is part of the picture, so changing the width constant or this height
    // calls for a new golden image. Layout runs afterwards, so the views are drawn at their places
    // for this size.
    host->setFrame({0, 0, QMSEditorWindowWidth, 1340});
    host->contentView()->layoutSubtreeIfNeeded();
    appkit_test::expectWindowMatchesGolden(*host, std::string(EDITING_GOLDEN_DIR) + "/grouped-local-forward.png");
}

}  // namespace

// The tag-group pane over a real status-menu controller with fake runners: its sections and rows,
// its buttons connecting and disconnecting through the controller, the refresh of the status
// views, the colours of the action titles and the columns the rows line up in.

#include <gtest/gtest.h>

#include <cmath>

#include "connections/QMSConnectionViewController.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/appkit/Window.h"
#include "support/QMSControllerTestSupport.h"
#include "support/ControllerPaneSupport.h"
#include "ViewTestSupport.h"

using namespace appkit;
using controller_test::runnerOf;
using foundation::Array;
using foundation::Dictionary;

namespace {

// Exercises the group pane in process, without a display: each test tags connections in the
// fixture's tree, builds the pane on it, then presses buttons or changes statuses and reads the
// result back. Results come from two places: the texts found by walking the detail pane, and the
// pane's registries, which hold the buttons by section and the row views by connection UUID.
// Connections normally have to be added before the pane is shown, since its sections are built
// from the tree at that moment. The subclass lets a test pretend that an editor is open.
class GroupPane : public QMSConnectionViewController {
public:
    bool editorOpen = false;
    bool isDetailEditorActive() const override { return editorOpen; }
    const void *proxyServiceObject() const override { return this; }
};

// Every text of the views under view, depth first (labels' values, buttons' titles).
void collectTexts(const View &view, std::vector<std::string> &texts) {
    if (auto *label = dynamic_cast<const TextField *>(&view)) texts.push_back(label->stringValue());
    if (auto *button = dynamic_cast<const Button *>(&view)) texts.push_back(button->title());
    for (auto &sub : view.subviews()) collectTexts(*sub, texts);
}

// Resolving against the light appearance turns a dynamic colour into plain components that can be
// compared. A title with no foreground colour counts as clear, so it cannot match the opaque
// colours the tests expect.
ColorComponents titleColor(const Button &button) {
    return button.attributedTitle().attributesAt(0).foregroundColor.value_or(Color::clear()).resolved(Appearance::aqua());
}

class GroupPaneTest : public controller_test::ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        owner = std::make_shared<viewtest::ControllerOwner>(controller);
    }
    void TearDown() override {
        // The window is null in a test that never calls showGroups, such as the dark appearance
        // one. Window and pane are let go before the base fixture takes down its own state.
        if (window) window->close();
        pane.reset();
        ControllerTest::TearDown();
    }

    // The name doubles as the UUID, so the registries can be searched by name; names must
    // therefore differ within a test.
    QMSConnection::Pointer tagged(const std::string &name, ConnectionType type, Array tags) {
        return add(name, type, {{"UUID", name}, {"tags", tags}});
    }
    // The pane on the controller's tree in a light window, in group mode with the pane shown.
    void showGroups() {
        pane = QMSConnectionViewController::make<GroupPane>();
        pane->setPrefsController(owner);
        pane->setRootContents(tree);
        window = Window::make({0, 0, 1000, 700});
        window->setAppearance(Appearance::aqua());
        pane->setPrefsWindow(window);
        window->setContentView(pane->view());
        pane->setGroupMode(true);
        pane->showConnectionGroups();
        // Forces the frames to be computed now; the column test reads them straight after this
        // helper returns.
        pane->view()->layoutSubtreeIfNeeded();
    }
    std::vector<std::string> paneTexts() {
        std::vector<std::string> texts;
        // Only the detail container is walked, so texts elsewhere in the pane's view cannot be
        // mistaken for group content.
        collectTexts(*pane->detailContainer, texts);
        return texts;
    }
    // The group labels ("name (n)") in order.
    std::vector<std::string> sectionTitles() {
        std::vector<std::string> titles;
        // Labels are recognised by shape alone, a " (" somewhere and a closing ")" at the end, so
        // a connection named like "x (1)" would be counted as a section. The size check comes
        // first because back() on an empty string is undefined.
        for (auto &text : paneTexts())
            if (text.size() > 2 && text.back() == ')' && text.find(" (") != std::string::npos) titles.push_back(text);
        return titles;
    }
    // "Connect All" (connect) or "Disconnect All" of the group'th section.
    Button &groupButton(size_t group, bool connect) { return *pane->groupActionButtons.at(group * 2 + (connect ? 0 : 1)); }
    // A connection has one toggle for each section it appears in, and index picks among them in
    // section order. An unknown UUID or a missing row throws from at() instead of reading out of
    // range.
    Button &toggleOf(const std::string &uuid, size_t index = 0) { return *pane->groupToggleButtonsByUUID.at(uuid).at(index); }

    std::shared_ptr<viewtest::ControllerOwner> owner;
    std::shared_ptr<GroupPane> pane;
    std::shared_ptr<Window> window;
};

TEST_F(GroupPaneTest, SectionsFollowTheTagsAndUntaggedComesLast) {
    tagged("a", ConnectionTypeLocalForward, {"work", "zeta"});
    tagged("b", ConnectionTypeRemoteForward, {"Work"});
    tagged("c", ConnectionTypeSOCKSProxy, {"Alpha"});
    tagged("d", ConnectionTypeLocalForward, {});
    tagged("host", ConnectionTypeHost, {"Hosts"});
    showGroups();
    EXPECT_TRUE(pane->groupPaneVisible);
    // "work" and "Work" merge into one section of two, a and b, while a is counted again under
    // "zeta". The host gets no section even though it has a tag.
    EXPECT_EQ(sectionTitles(), (std::vector<std::string>{"Alpha (1)", "work (2)", "zeta (1)", "Untagged (1)"}));
    EXPECT_EQ(pane->groupStatusLabelsByUUID.at("a").size(), 2u) << "a row in each of its groups";
    // Four sections with two buttons each give eight; the untagged section has its own pair.
    EXPECT_EQ(pane->groupActionButtons.size(), 8u);
    EXPECT_FALSE(pane->groupStatusLabelsByUUID.count("host"));
    auto texts = paneTexts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Connection Groups"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Manage tagged connections together."), texts.end());

    // Another page of the detail pane tears the group pane and its registries down.
    pane->clearDetailContainer();
    EXPECT_FALSE(pane->groupPaneVisible);
    EXPECT_TRUE(pane->groupStatusLabelsByUUID.empty());
    EXPECT_TRUE(pane->groupActionButtons.empty());
}

TEST_F(GroupPaneTest, WithoutTaggableConnectionsThePaneSaysSoAndUntaggedOnesFormOneSection) {
    tagged("host", ConnectionTypeHost, {"x"});
    // Both connections here have tags, so it is their types that keep them out of the groups.
    tagged("managed", ConnectionTypeManagedSOCKSProxy, {"y"});
    showGroups();
    auto texts = paneTexts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "No connections are available for grouping."), texts.end());
    EXPECT_TRUE(sectionTitles().empty());
    EXPECT_TRUE(pane->groupActionButtons.empty());

    // These are added after the pane was built. It works on the same tree, so showing the groups
    // again is enough to pick them up.
    tagged("one", ConnectionTypeLocalForward, {});
    tagged("two", ConnectionTypeSOCKSProxy, {});
    pane->showConnectionGroups();
    EXPECT_EQ(sectionTitles(), (std::vector<std::string>{"Untagged (2)"}));
}

// Also run under LANG=C (see CMakeLists.txt): the C locale still orders letters case-insensitively.
TEST_F(GroupPaneTest, SectionsSortCaseInsensitively) {
    // The mix of cases tells the orders apart: comparing bytes would put "Charlie" and "Zulu"
    // ahead of "alpha" and "beta", since ASCII capitals come before small letters.
    tagged("a", ConnectionTypeLocalForward, {"beta", "Zulu", "alpha", "Charlie"});
    tagged("b", ConnectionTypeLocalForward, {});
    showGroups();
    EXPECT_EQ(sectionTitles(), (std::vector<std::string>{"alpha (1)", "beta (1)", "Charlie (1)", "Zulu (1)", "Untagged (1)"}));
    // The tag list has the same order but no "Untagged", which is a section title and not a tag.
    EXPECT_EQ(pane->allConnectionTags(), (std::vector<std::string>{"alpha", "beta", "Charlie", "Zulu"}));
}

TEST_F(GroupPaneTest, GroupButtonsConnectAndDisconnectThroughTheController) {
    auto shared = tagged("shared", ConnectionTypeLocalForward, {"one", "two"});
    auto only = tagged("only", ConnectionTypeLocalForward, {"two"});
    auto waiting = tagged("waiting", ConnectionTypeLocalForward, {"one"});
    auto blocked = tagged("blocked", ConnectionTypeLocalForward, {"one"});
    waiting->setReconnecting(true);
    // The status combines a state with a flag. An error state alone can be connected again, as the
    // colour test below shows, so it is the updating flag that disables the button here.
    blocked->connectionStatus()->setCurrentStatus(ConnectionStatusError | ConnectionStatusUpdatingConfig);
    showGroups();
    ASSERT_EQ(sectionTitles(), (std::vector<std::string>{"one (3)", "two (2)"}));

    // A pending reconnect is a "Disconnect"; a connection whose settings are rewritten offers nothing.
    EXPECT_EQ(toggleOf("waiting").title(), "Disconnect");
    EXPECT_TRUE(toggleOf("waiting").isEnabled());
    EXPECT_EQ(toggleOf("waiting").accessibilityLabel(), "Disconnect: waiting");
    EXPECT_EQ(toggleOf("blocked").title(), "Connect");
    EXPECT_FALSE(toggleOf("blocked").isEnabled());

    ASSERT_TRUE(groupButton(0, true).performClick());
    // The start is awaited by running the event loop, and the zero counts are checked only
    // afterwards. Of the three members of "one", just the idle one may start.
    EXPECT_TRUE(pump([&] { return runnerOf(shared).starts == 1; }));
    EXPECT_EQ(runnerOf(waiting).starts, 0) << "a pending reconnect is not a connect";
    EXPECT_EQ(runnerOf(blocked).starts, 0);
    // The mask strips the flag bits, so only the connection state is compared.
    EXPECT_EQ(shared->status() & ConnectionStatusStateMask, ConnectionStatusConnecting);
    // Both rows of the shared member follow at once.
    EXPECT_EQ(toggleOf("shared", 0).title(), "Disconnect");
    EXPECT_EQ(toggleOf("shared", 1).title(), "Disconnect");

    ASSERT_TRUE(groupButton(1, true).performClick());
    EXPECT_TRUE(pump([&] { return runnerOf(only).starts == 1; }));
    EXPECT_EQ(runnerOf(shared).starts, 1) << "the second group skips the member that is connecting";

    ASSERT_TRUE(groupButton(0, false).performClick());
    // Checked without pumping: the reconnect must already be cancelled when the click returns. The
    // shared member's return to idle, in contrast, is waited for.
    EXPECT_FALSE(waiting->isReconnecting()) << "its pending reconnect is cancelled";
    EXPECT_EQ(runnerOf(waiting).starts, 0);
    EXPECT_TRUE(pump([&] { return (shared->status() & ConnectionStatusStateMask) == ConnectionStatusIdle; }));
    EXPECT_EQ(only->status() & ConnectionStatusStateMask, ConnectionStatusConnecting) << "not in the group";

    // A row's own button toggles its connection.
    ASSERT_TRUE(toggleOf("only", 0).performClick());
    EXPECT_TRUE(pump([&] { return (only->status() & ConnectionStatusStateMask) == ConnectionStatusIdle; }));
}

TEST_F(GroupPaneTest, ButtonColoursAndStatusViewsFollowTheMembers) {
    auto a = tagged("a", ConnectionTypeLocalForward, {"both", "first"});
    auto b = tagged("b", ConnectionTypeLocalForward, {"both"});
    // With both members connected before the pane is built, "Connect All" has nothing left to
    // start and must begin disabled.
    for (auto &c : {a, b}) c->connectionStatus()->setCurrentStatus(ConnectionStatusConnected);
    showGroups();
    ASSERT_EQ(sectionTitles(), (std::vector<std::string>{"both (2)", "first (1)"}));

    const auto disabled = Color::disabledControlTextColor().resolved(Appearance::aqua());
    EXPECT_FALSE(groupButton(0, true).isEnabled());
    EXPECT_EQ(titleColor(groupButton(0, true)), disabled);
    EXPECT_TRUE(groupButton(0, false).isEnabled());
    EXPECT_EQ(titleColor(groupButton(0, false)), QMSConnectionActionTextColor(&groupButton(0, false), false).resolved(Appearance::aqua()));
    EXPECT_EQ(titleColor(toggleOf("a")), (ColorComponents{0.67, 0.12, 0.10, 1}));

    // One refresh updates the connection's text and light in both its sections.
    a->connectionStatus()->setCurrentStatus(ConnectionStatusError);
    // Reconnecting takes precedence over the error state in the text: the label reads "Waiting to
    // Retry" until the flag is cleared, and only then "Connection Error".
    a->setReconnecting(true);
    pane->updateGroupStatusViews();
    // Index 0 is the row under "both" and index 1 the row under "first".
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(pane->groupStatusLabelsByUUID.at("a").at(i)->stringValue(), "Waiting to Retry");
        EXPECT_EQ(pane->groupConnectionButtonsByUUID.at("a").at(i)->image()->name(), "NSStatusUnavailable");
    }
    a->setReconnecting(false);
    pane->updateGroupStatusViews();
    EXPECT_EQ(pane->groupStatusLabelsByUUID.at("a").at(1)->stringValue(), "Connection Error");
    // One connectable member is enough: b is still connected, but a is now in error.
    EXPECT_TRUE(groupButton(0, true).isEnabled());
    EXPECT_EQ(titleColor(groupButton(0, true)), (ColorComponents{0.1, 0.42, 0.23, 1}));
    EXPECT_EQ(titleColor(toggleOf("a", 1)), (ColorComponents{0.1, 0.42, 0.23, 1}));

    // Outside group mode nothing is touched.
    a->connectionStatus()->setCurrentStatus(ConnectionStatusConnected);
    pane->setGroupMode(false);
    pane->updateGroupStatusViews();
    // The status is connected by now, yet the label keeps its earlier text. Leaving group mode
    // does not empty the registries, so the lookup still succeeds.
    EXPECT_EQ(pane->groupStatusLabelsByUUID.at("a").at(0)->stringValue(), "Connection Error");
}

TEST_F(GroupPaneTest, DarkAppearanceLightensTheActionColours) {
    auto view = std::make_shared<View>(Rect{});
    // No pane is needed, as the colour is chosen from the appearance of the view passed in.
    view->setAppearance(Appearance::darkAqua());
    EXPECT_EQ(QMSConnectionActionTextColor(view.get(), true).resolved(Appearance::darkAqua()), (ColorComponents{0.4, 0.86, 0.58, 1}));
    EXPECT_EQ(QMSConnectionActionTextColor(view.get(), false).resolved(Appearance::darkAqua()), (ColorComponents{1.0, 0.43, 0.39, 1}));
}

TEST_F(GroupPaneTest, AnOpenEditorKeepsTheDetailPane) {
    tagged("a", ConnectionTypeLocalForward, {"x"});
    showGroups();
    auto editor = std::make_shared<View>(Rect{0, 0, 100, 100});
    // Clearing first empties the registries, so the checks at the end prove that nothing was
    // rebuilt. Group mode stays on, which leaves the open editor as the only thing holding the
    // pane back.
    pane->clearDetailContainer();
    pane->detailContainer->addSubview(editor);
    pane->editorOpen = true;
    pane->showConnectionGroups();
    EXPECT_EQ(editor->superview(), pane->detailContainer);
    EXPECT_FALSE(pane->groupPaneVisible);
    EXPECT_TRUE(pane->groupActionButtons.empty());
}

TEST_F(GroupPaneTest, RowsLineUpInColumnsUnderTheHeaderButtons) {
    tagged("a-connection-with-a-long-name", ConnectionTypeLocalForward, {"x"});
    tagged("b", ConnectionTypeLocalForward, {"x"});
    showGroups();
    auto &metrics = TextMetrics::shared();
    auto width = [&](const std::string &text, double size) { return std::ceil(metrics.lineWidth(text, Font::systemFont(size))); };
    Button &connectAll = groupButton(0, true), &disconnectAll = groupButton(0, false);
    // The first column fits the widest of its contents but is at least 64 wide. If "Disconnect"
    // measured 55.3, it would round up to 56 and, with 20 of padding, make the column 76.
    double columnA = std::max({64.0, width("Connect", 11) + 20, width("Disconnect", 11) + 20, std::ceil(connectAll.intrinsicContentSize().width)});
    double columnB = std::max(80.0, std::ceil(disconnectAll.intrinsicContentSize().width));
    // The second column allows for every status text listed, not just the ones showing, so its
    // width stays put when a status changes.
    for (const char *text : {"Connected", "Connecting...", "Authentication Failed", "Waiting to Retry", "Connection Error", "Disconnected", "Unavailable"})
        columnB = std::max(columnB, width(text, 11));

    // Header buttons and row views have different parents, so their midpoints are converted to
    // window coordinates, which a null target view stands for, before being compared.
    auto centreX = [](const View &v) { return v.convertPointTo({v.bounds().width() / 2, 0}, nullptr).x; };
    EXPECT_DOUBLE_EQ(connectAll.frame().width(), columnA);
    EXPECT_DOUBLE_EQ(disconnectAll.frame().width(), columnB);
    for (const char *uuid : {"a-connection-with-a-long-name", "b"}) {
        auto &toggle = toggleOf(uuid);
        auto &status = *pane->groupStatusLabelsByUUID.at(uuid).at(0);
        EXPECT_DOUBLE_EQ(toggle.frame().width(), columnA) << uuid;
        EXPECT_DOUBLE_EQ(status.frame().width(), columnB) << uuid;
        EXPECT_NEAR(centreX(toggle), centreX(connectAll), 0.5) << uuid;
        EXPECT_NEAR(centreX(status), centreX(disconnectAll), 0.5) << uuid;
        EXPECT_EQ(toggle.superview()->frame().height(), 36);
    }
}

}  // namespace

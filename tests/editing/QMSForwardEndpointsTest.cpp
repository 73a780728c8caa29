// The target row of the forward editors: the kind pop-up switching between host and port and a
// socket path, the path rule deciding submission, and the socket-path menu (presets, history,
// placement on the screen, picking and forgetting a path).

#include "EditorFixture.h"

#include "editing/QMSEditorLayoutViews.h"
#include "platform/appkit/Screen.h"
#include "platform/foundation/UserDefaults.h"

using namespace appkit;
namespace Keys = ConnectionConfigKey;

namespace {

// The tests run against either forward editor through one template: the local-forward editor edits
// a target on the remote side, the remote-forward editor one on the local side. Members of the
// dependent base must be reached through this->, since unqualified names are not looked up there.
template <class Editor>
class EndpointFixture : public editortest::EditorFixture<Editor> {
public:
    // The base fixture must run first because it provides the editor. The two path histories live
    // in the process-wide standard defaults, so they are cleared before the editor loads, or
    // entries left by an earlier test would show up in the menu. Passing null loads no existing
    // connection. The final assertion is what lets row() take the first element without a check.
    void SetUp() override {
        editortest::EditorFixture<Editor>::SetUp();
        foundation::UserDefaults::standard().remove(QMSRemoteSocketPathHistory);
        foundation::UserDefaults::standard().remove(QMSLocalSocketPathHistory);
        this->editor->initWithConnection(nullptr);
        ASSERT_EQ(this->editor->forwardEndpointRows.size(), 1u);
    }
    // Screens and defaults outlive the fixture, so both are put back here; otherwise the extra
    // screen added by the placement test would still exist for later tests.
    void TearDown() override {
        Screen::resetScreens();
        foundation::UserDefaults::standard().remove(QMSRemoteSocketPathHistory);
        foundation::UserDefaults::standard().remove(QMSLocalSocketPathHistory);
        editortest::EditorFixture<Editor>::TearDown();
    }
    // Returns a reference into the editor's vector, valid only while that vector is not rebuilt.
    // SetUp guarantees that it has one element.
    typename QMSConnectionWindowController::ForwardEndpointRow &row() { return this->editor->forwardEndpointRows.front(); }
    // Fills the fields a submission needs besides the target.
    void fillRequired() {
        // Once these three are set, the Add button depends on the target row alone, which is what
        // the submission checks rely on.
        this->type(*this->editor->nameField, "Sockets");
        this->type(*this->editor->sshServerField, "server.example.org");
        this->type(*this->editor->sshUsernameField, "alice");
    }
    // Types path into the socket field as an edit does (tabs and all).
    void typePath(const std::string &path) {
        // Setting the text is followed by a direct call of the change handler, after which the
        // config and the Add button reflect the new path. The text goes in whole, so characters
        // such as tabs reach the path rule unaltered.
        row().socket->setStringValue(path);
        this->editor->controlTextDidChange(*row().socket);
    }
    // The caption between host and port, and the row's own caption.
    std::shared_ptr<TextField> caption(bool portCaption) {
        // The labels are told apart by position only: a left edge at 440 or beyond marks the port
        // caption, anything further left the row's own. The result is null when no label matches,
        // so callers assert it before using it.
        for (auto &label : row().labels)
            if ((label->frame().minX() >= 440) == portCaption) return label;
        return nullptr;
    }
    // Goes through the pop-up and the scope's responder instead of writing the config, so the
    // editor's own reaction to a change of kind is part of what is tested.
    bool chooseKind(const std::string &title) { return appkit_test::choosePopUpItem(*row().picker, *this->scope.responder, title); }
};

using LocalEndpointTest = EndpointFixture<QMSLocalForwardWindowController>;
using RemoteEndpointTest = EndpointFixture<QMSRemoteForwardWindowController>;

TEST_F(LocalEndpointTest, SwitchingKindsSwapsHostAndPortForTheSocketField) {
    EXPECT_EQ(row().picker->itemTitles(), (std::vector<std::string>{"Remote TCP", "Remote Unix Socket"}));
    EXPECT_EQ(row().picker->indexOfSelectedItem(), 0);
    EXPECT_EQ(row().picker->accessibilityLabel(), "Remote endpoint");
    // TCP is shown as the default without being stored; the endpoint type enters the config only
    // once a kind is chosen.
    EXPECT_FALSE(editor->config.contains(Keys::remoteTargetEndpointType));
    ASSERT_TRUE(caption(true));
    ASSERT_TRUE(caption(false));
    EXPECT_TRUE(row().socket->isHidden());
    EXPECT_FALSE(editor->remoteHostField->isHidden());
    EXPECT_FALSE(caption(true)->isHidden());
    // The pop-up stands in for the row's own caption in both modes.
    EXPECT_TRUE(caption(false)->isHidden());
    // The pop-up is as wide as its longest kind ("Remote Unix Socket"); the fields start past it.
    EXPECT_GE(row().picker->frame().width(), row().picker->intrinsicContentSize().width);
    // The socket field and the host field share a left edge, and the socket field reaches the
    // right edge of the port field, so it covers exactly the span of the controls it replaces.
    EXPECT_EQ(row().socket->frame().minX(), row().picker->frame().maxX() + 6);
    EXPECT_EQ(editor->remoteHostField->frame().minX(), row().socket->frame().minX());
    EXPECT_EQ(row().socket->frame().maxX(), editor->remoteHostPortField->frame().maxX());

    // Filled before the switch so that the state of the Add button below can be put down to the
    // target and nothing else.
    fillRequired();
    ASSERT_TRUE(chooseKind("Remote Unix Socket"));
    EXPECT_EQ(editor->config.string(Keys::remoteTargetEndpointType), "unix");
    EXPECT_FALSE(row().socket->isHidden());
    EXPECT_EQ(row().socket->accessibilityLabel(), "Remote Socket Path");
    for (auto &hidden : std::vector<std::shared_ptr<View>>{editor->remoteHostField, editor->remoteHostPortField, caption(true)})
        EXPECT_TRUE(hidden->isHidden());
    EXPECT_FALSE(editor->addButton->isEnabled());  // an empty path
    typePath("/var/run/docker.sock");
    EXPECT_EQ(editor->config.string(Keys::remoteTargetSocketPath), "/var/run/docker.sock");
    EXPECT_TRUE(editor->addButton->isEnabled());  // no remote host needed in socket mode

    // Going back to TCP changes the type but keeps the stored socket path, so switching to and fro
    // loses nothing the user typed. The last switch checks that the field shows that path again.
    ASSERT_TRUE(chooseKind("Remote TCP"));
    EXPECT_EQ(editor->config.string(Keys::remoteTargetEndpointType), "tcp");
    EXPECT_EQ(editor->config.string(Keys::remoteTargetSocketPath), "/var/run/docker.sock");
    EXPECT_FALSE(editor->remoteHostField->isHidden());
    EXPECT_FALSE(editor->addButton->isEnabled());  // the remote host is required again
    ASSERT_TRUE(chooseKind("Remote Unix Socket"));
    EXPECT_EQ(row().socket->stringValue(), "/var/run/docker.sock");
}

// The mirror case: the same row writes the local target keys and hides the local address and port,
// proving that titles, keys and hidden fields follow the editor's type.
TEST_F(RemoteEndpointTest, ARemoteForwardEditsTheLocalTarget) {
    EXPECT_EQ(row().picker->itemTitles(), (std::vector<std::string>{"Local TCP", "Local Unix Socket"}));
    ASSERT_TRUE(chooseKind("Local Unix Socket"));
    typePath("/run/app.sock");
    EXPECT_EQ(editor->config.string(Keys::localTargetEndpointType), "unix");
    EXPECT_EQ(editor->config.string(Keys::localTargetSocketPath), "/run/app.sock");
    EXPECT_TRUE(editor->localAddressField->isHidden());
    EXPECT_TRUE(editor->localPortField->isHidden());
    EXPECT_EQ(row().socket->accessibilityLabel(), "Local Socket Path");
}

TEST_F(LocalEndpointTest, ThePathRuleDecidesSubmission) {
    fillRequired();
    ASSERT_TRUE(chooseKind("Remote Unix Socket"));
    // One byte for the slash, 49 times two for the accented letters and one for the final letter
    // make 100 bytes but only 51 characters. The limit counts bytes: this path is accepted, and
    // one more byte makes 101 and is refused, though a count of characters would let it through.
    std::string hundred = "/";
    for (int i = 0; i < 49; ++i) hundred += "\xc3\xa9";  // two bytes each
    hundred += "a";
    ASSERT_EQ(hundred.size(), 100u);
    const std::pair<std::string, bool> cases[] = {
        {hundred, true},       {hundred + "b", false},    {"/run/with space.sock", false}, {"/run/\"q\".sock", false},
        {"/run/'q'.sock", false}, {"/run/#.sock", false}, {"/run/a\tb.sock", false},       {"/run/a\\b.sock", false},
        {"run/relative.sock", false}, {"/run/ok.sock", true},
    };
    // The cases share one field in sequence, so the valid path at the end also shows that the
    // button recovers after a run of refused ones.
    for (auto &[path, accepted] : cases) {
        SCOPED_TRACE(path);
        typePath(path);
        EXPECT_EQ(editor->addButton->isEnabled(), accepted);
    }
    // Submitting anyway stores nothing, says why and puts the focus in the socket field.
    typePath("relative.sock");
    // Called directly because the disabled button would not submit. This checks that submission
    // applies the path rule itself and does not lean on the button's state.
    editor->addConnection(nullptr);
    EXPECT_TRUE(completions->responses.empty());
    EXPECT_NE(toastText().find("absolute Unix socket path"), std::string::npos) << toastText();
    EXPECT_TRUE(row().socket->currentEditor());
}

// The items of the socket-path menu as the user sees them: titles, or "view:" and the path.
std::vector<std::string> menuLines(const Menu &menu) {
    std::vector<std::string> lines;
    for (auto &item : menu.items()) {
        // The order matters: separators are sorted out first, then rows with a view, which are the
        // history entries. Only plain items get the disabled mark, so headings show as "(off)".
        if (item->isSeparatorItem()) lines.push_back("---");
        else if (item->view()) lines.push_back("view:" + item->title());
        else lines.push_back(item->title() + (item->isEnabled() ? "" : " (off)"));
    }
    return lines;
}

TEST_F(LocalEndpointTest, TheMenuListsPresetsThenTheHistory) {
    std::shared_ptr<Menu> seen;
    scope.responder->onMenu = [&](Menu &menu) { seen = menu.sharedAs<Menu>(); };
    ASSERT_TRUE(chooseKind("Remote Unix Socket"));
    // Choosing the kind uses the same responder and may have captured the pop-up's own menu.
    // Dropping it here means the assertion below can be met only by the socket field's menu.
    seen.reset();
    row().socket->performClick();
    ASSERT_TRUE(seen);
    std::vector<std::string> expected = {"Common socket paths (off)"};
    for (auto &preset : QMSConnection::socketPathPresets()) expected.push_back(preset);
    EXPECT_EQ(menuLines(*seen), expected);
    // The editor holds the menu only while it is open. The second handler below checks the other
    // half, that it is set during tracking.
    EXPECT_FALSE(editor->activeSocketPathMenu);

    // Two local paths and one remote path are remembered. The menu must show the local ones newest
    // first, so two before one, and leave out the remote-forward entry because each type has its
    // own history.
    QMSConnection::rememberSocketPath(std::string("/srv/one.sock"), ConnectionTypeLocalForward);
    QMSConnection::rememberSocketPath(std::string("/srv/two.sock"), ConnectionTypeLocalForward);
    QMSConnection::rememberSocketPath(std::string("/srv/other.sock"), ConnectionTypeRemoteForward);
    scope.responder->onMenu = [&](Menu &menu) {
        seen = menu.sharedAs<Menu>();
        EXPECT_EQ(editor->activeSocketPathMenu.get(), &menu);
    };
    row().socket->performClick();
    expected.insert(expected.end(), {"---", "Socket path history (off)", "view:/srv/two.sock", "view:/srv/one.sock"});
    EXPECT_EQ(menuLines(*seen), expected);
    auto rowView = seen->items().back()->view();
    // A history row is at least 400 wide and grows with a wider field. The remove button starts 32
    // from the row's right edge and is 26 wide, which leaves a margin of 6; in a row of 400 it
    // spans 368 to 394.
    EXPECT_EQ(rowView->frame().width(), std::max(400.0, row().socket->bounds().width()));
    EXPECT_GE(seen->minimumWidth(), row().socket->bounds().width());
    auto remove = std::dynamic_pointer_cast<Button>(rowView->subviews().back());
    ASSERT_TRUE(remove);
    EXPECT_EQ(remove->toolTip(), "Remove from history");
    EXPECT_EQ(remove->frame(), (Rect{rowView->frame().width() - 32, 0, 26, 25}));
    EXPECT_TRUE(remove->image());

    // A preset picked from the menu fills the field and the settings, and takes the focus.
    scope.responder->onMenu = nullptr;
    scope.responder->chooseMenuItems({"/run/podman/podman.sock"});
    row().socket->performClick();
    EXPECT_EQ(row().socket->stringValue(), "/run/podman/podman.sock");
    EXPECT_EQ(editor->config.string(Keys::remoteTargetSocketPath), "/run/podman/podman.sock");
    EXPECT_TRUE(row().socket->currentEditor());
}

// Covers the two buttons of a history row, which act while the menu is still tracking. The
// local-forward history is kept under the remote key, as its target is on the remote side, and
// that is why the hand-edited entry below is written there.
TEST_F(LocalEndpointTest, HistoryRowsPickAndForgetWhileTheMenuIsOpen) {
    QMSConnection::rememberSocketPath(std::string("/srv/keep.sock"), ConnectionTypeLocalForward);
    QMSConnection::rememberSocketPath(std::string("/srv/drop.sock"), ConnectionTypeLocalForward);
    ASSERT_TRUE(chooseKind("Remote Unix Socket"));
    // A typed path that is in no history: if forgetting an entry touched the field, this text
    // would change.
    typePath("/typed.sock");
    // Pressing a row's button inside the open menu: the menu closes at once.
    auto pressInMenu = [&](const std::string &path, bool removeButton) {
        scope.responder->deferMenus(true);
        // The path and the flag are captured by value because the handler runs later, from inside
        // the click. In a row's view, subview 0 is the button that picks the path and subview 1
        // the one that forgets it.
        scope.responder->onMenu = [&, path, removeButton](Menu &menu) {
            for (auto &item : menu.items())
                if (item->view() && item->title() == path)
                    std::static_pointer_cast<Button>(item->view()->subviews()[removeButton ? 1 : 0])->performClick();
        };
        row().socket->performClick();
        scope.responder->deferMenus(false);
        scope.responder->onMenu = nullptr;
    };
    pressInMenu("/srv/drop.sock", true);
    EXPECT_FALSE(editor->activeSocketPathMenu);
    EXPECT_EQ(QMSConnection::socketPathHistoryForType(ConnectionTypeLocalForward), std::vector<std::string>{"/srv/keep.sock"});
    EXPECT_EQ(row().socket->stringValue(), "/typed.sock");
    EXPECT_EQ(editor->config.string(Keys::remoteTargetSocketPath), "/typed.sock");

    // Unlike forgetting, picking replaces the typed text in the field and in the config together.
    pressInMenu("/srv/keep.sock", false);
    EXPECT_EQ(row().socket->stringValue(), "/srv/keep.sock");
    EXPECT_EQ(editor->config.string(Keys::remoteTargetSocketPath), "/srv/keep.sock");

    // A hand-edited bad entry, once picked, blocks submission like a typed one.
    foundation::UserDefaults::standard().set(QMSRemoteSocketPathHistory, foundation::Array{foundation::Value(std::string("/bad path.sock"))});
    // Without the required fields the Add button would be disabled anyway and the last check would
    // prove nothing about the path.
    fillRequired();
    pressInMenu("/bad path.sock", false);
    EXPECT_EQ(row().socket->stringValue(), "/bad path.sock");
    EXPECT_FALSE(editor->addButton->isEnabled());
}

TEST_F(LocalEndpointTest, TheMenuOpensAboveTheFieldNearTheScreensBottom) {
    ASSERT_TRUE(chooseKind("Remote Unix Socket"));
    // The visible area runs from y 40 to 675 on a screen 700 high, so the room below the field
    // must be measured from 40 and not from 0.
    Screen::addScreen(std::make_shared<Screen>(Rect{3000, 0, 900, 700}, Rect{3000, 40, 900, 635}, 1, 77));
    Point asked;
    Size menuSize;
    scope.responder->onMenu = [&](Menu &menu) {
        asked = menu.lastPopUpLocation();
        menuSize = menu.size();
    };
    // Computed afresh at each call, since the window moves between the two placements.
    auto fieldOnScreen = [&] { return row().socket->convertRectToScreen(row().socket->bounds()); };
    // High on the screen: below the field.
    host->setFrameOrigin({3100, 100});
    // The distance from the window's origin to the field's lower edge. Taking it from a wanted
    // height gives the origin that puts the field exactly there: first 450, later 60.
    const double fieldAboveOrigin = fieldOnScreen().minY() - 100;
    host->setFrameOrigin({3100, 450 - fieldAboveOrigin});
    row().socket->performClick();
    Rect field = fieldOnScreen();
    // Screen coordinates grow upwards and the menu hangs down from the point it is given, so 8
    // below the field's lower edge leaves a gap of 8; with the field at 450 the point lies at 442.
    EXPECT_EQ(asked, (Point{field.minX(), field.minY() - 8}));
    // With the field just above the screen's bottom: above it.
    host->setFrameOrigin({3100, 60 - fieldAboveOrigin});
    field = fieldOnScreen();
    // The premise of the second half: with the field at 60 only 20 points are left above the
    // visible bottom at 40, which must be less than the menu needs. The point is the menu's top,
    // so its full height is added to bring its lower edge 8 above the field.
    ASSERT_LT(field.minY() - 40, menuSize.height);
    row().socket->performClick();
    EXPECT_EQ(asked, (Point{field.minX(), field.maxY() + menuSize.height + 8}));
}

TEST_F(LocalEndpointTest, TheArrowAreaOpensTheMenuAndTheTextAreaEdits) {
    ASSERT_TRUE(chooseKind("Remote Unix Socket"));
    // The click points are computed from the field's bounds, so the layout has to be done before
    // they are read.
    host->contentView()->layoutSubtreeIfNeeded();
    int opened = 0;
    scope.responder->onMenu = [&](Menu &) { ++opened; };
    auto socket = row().socket;
    appkit_test::clickAt(host, socket->convertPointTo({socket->bounds().width() - 10, socket->bounds().midY()}, nullptr));
    EXPECT_EQ(opened, 1);
    // The same field clicked 20 points from its left edge, over the text. The count staying at 1
    // shows that no second menu opened, and the field editor shows that the click began editing.
    appkit_test::clickAt(host, socket->convertPointTo({20, socket->bounds().midY()}, nullptr));
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(socket->currentEditor());
}

}  // namespace

// Tags as the pane sees them: tag groups in list order, the status texts of group rows, batch
// eligibility and the batch action over a pane whose toggling acts as the status-menu
// controller's does (start from Idle, Error or Authentication Failed, else stop; a pending
// reconnect is only cancelled).

#include <gtest/gtest.h>

#include "connections/QMSConnectionViewController.h"
#include "platform/appkit/Menu.h"
#include "support/AppKitDriver.h"
#include "support/TempHome.h"
#include "ViewTestSupport.h"

using namespace appkit;
using foundation::Array;
using foundation::Dictionary;

namespace {

// Tests read what a batch did from the two recorders, the names in toggling order and the refresh
// count. A toggle changes the connection's status at once, so each later step of a test starts
// from the state the step before it left behind.
class TogglingPane : public QMSConnectionViewController {
public:
    std::vector<std::string> toggled;
    int groupRefreshes = 0;
    // The sender must be a MenuItem whose represented object holds a QMSConnection::Pointer, which
    // may be null. Any other sender is ignored, but a menu item holding another type would make
    // any_cast throw. The tests hand Buttons to the group actions, so the pane has to wrap each
    // connection in a menu item before it calls this.
    void toggleConnection(Object *sender) override {
        auto *item = dynamic_cast<MenuItem *>(sender);
        auto connection = item ? std::any_cast<QMSConnection::Pointer>(item->representedObject()) : nullptr;
        if (!connection) return;
        toggled.push_back(connection->name());
        // The mask strips flags such as ConnectionStatusUpdatingConfig, which would otherwise make
        // the comparisons below fail.
        auto state = connection->status() & ConnectionStatusStateMask;
        // The state is tested before the reconnect flag: a connected connection that also has the
        // flag is stopped, while an idle one with the flag only loses the flag and keeps its
        // status.
        if (state == ConnectionStatusConnecting || state == ConnectionStatusConnected)
            connection->connectionStatus()->setCurrentStatus(ConnectionStatusIdle);
        else if (connection->isReconnecting())
            connection->setReconnecting(false);
        else
            connection->connectionStatus()->setCurrentStatus(ConnectionStatusConnecting);
    }
    void updateGroupStatusViews() override { ++groupRefreshes; }
    const void *proxyServiceObject() const override { return this; }
};

// The UUID equals the name, so a layout entry such as {"id", "b"} and the identity test can refer
// to a connection by its name.
QMSConnection::Pointer tagged(const std::string &name, ConnectionType type, Array tags, ConnectionStatus status = ConnectionStatusIdle) {
    auto c = viewtest::connection(name, type, {{"UUID", name}, {"tags", tags}});
    c->connectionStatus()->setCurrentStatus(status);
    return c;
}

class TagsTest : public ::testing::Test {
protected:
    // Builds the whole tree before the pane gets it, and asks for the view only once the contents
    // are set. Each call makes a new pane, so a second load in the same test starts with empty
    // recorders.
    void load(std::vector<QMSConnection::Pointer> sections) {
        auto root = QMSConnections::init();
        for (auto &s : sections) s->setParent(root);
        root->setChildren(sections);
        pane = QMSConnectionViewController::make<TogglingPane>();
        pane->setRootContents(root);
        pane->view();
    }
    // Renders groups as "name[member,member] name[...]" in the order given, so one string
    // comparison covers group order, spelling and membership. No groups give an empty string.
    std::string describe(const std::vector<QMSConnectionViewController::TagGroup> &groups) {
        std::string out;
        for (auto &g : groups) {
            out += (out.empty() ? "" : " ") + g.name + "[";
            for (size_t i = 0; i < g.members.size(); ++i) out += (i ? "," : "") + g.members[i]->name();
            out += "]";
        }
        return out;
    }

    // Members are destroyed in reverse order, so the pane goes first, while the AppKit scope and
    // the temporary home still exist. Keep the pane declared last.
    testsupport::TempHome home;
    appkit_test::AppKitScope scope;
    std::shared_ptr<TogglingPane> pane;
};

TEST_F(TagsTest, GroupsFollowListOrderFirstSpellingsAndEndWithUntagged) {
    // "Work" and " work " are one tag once trimmed and compared without case. The group takes the
    // spelling met first in list order, and as the layout puts b ahead of a, that is b's "work".
    auto a = tagged("a", 1, {"Work", "beta"}), b = tagged("b", 1, {" work "}), c = tagged("c", 2, {}), d = tagged("d", 3, {"alpha"});
    auto host = tagged("h", 10, {"Hosts"}), managed = tagged("m", 9, {"Managed"});
    // b comes first in the local forwards' layout.
    Array layout{Dictionary{{"kind", "connection"}, {"id", "b"}}};
    load({viewtest::section("Local", 1, {a, b}, layout), viewtest::section("Remote", 2, {c}), viewtest::section("SOCKS", 3, {d}),
          viewtest::section("Hosts", 10, {host}), viewtest::section("Managed", 9, {managed})});
    // Groups are sorted by name, not by first appearance, which would put work first. Members keep
    // the list order, hence b before a, and the host and managed tags are missing altogether.
    EXPECT_EQ(describe(pane->connectionTagGroups()), "alpha[d] beta[a] work[b,a] Untagged[c]");
    EXPECT_EQ(pane->allConnectionTags(), (std::vector<std::string>{"alpha", "beta", "work"}));
    EXPECT_TRUE(pane->connectionTagGroups().back().untagged);
}

TEST_F(TagsTest, OnlyHostsAndManagedConnectionsGiveNoGroupsAndUntaggedOnesOneGroup) {
    load({viewtest::section("Hosts", 10, {tagged("h", 10, {"x"})}), viewtest::section("Managed", 9, {tagged("m", 9, {"y"})})});
    // Hosts and managed connections are left out entirely; they don't fall into an Untagged group
    // either.
    EXPECT_TRUE(pane->connectionTagGroups().empty());
    EXPECT_TRUE(pane->allConnectionTags().empty());
    load({viewtest::section("Local", 1, {tagged("a", 1, {}), tagged("b", 1, {})})});
    EXPECT_EQ(describe(pane->connectionTagGroups()), "Untagged[a,b]");
}

TEST_F(TagsTest, StatusTextsAndBatchEligibility) {
    // An empty root is enough here, because the methods under test judge the connection passed to
    // them, which is never placed in the pane's tree.
    load({});
    // A pending reconnect turns Idle and Error into "Waiting to Retry" and swaps eligibility from
    // connect to disconnect, but leaves Connected as it is. The updating flag keeps the text
    // "Connection Error" yet bars both actions, and the invalid flag bars both and changes the
    // text to "Unavailable".
    struct Case {
        ConnectionStatus status;
        bool reconnecting;
        std::string text;
        bool connect, disconnect;
    } cases[] = {
        {ConnectionStatusIdle, false, "Disconnected", true, false},
        {ConnectionStatusIdle, true, "Waiting to Retry", false, true},
        {ConnectionStatusConnecting, false, "Connecting...", false, true},
        {ConnectionStatusConnected, true, "Connected", false, true},
        {ConnectionStatusError, false, "Connection Error", true, false},
        {ConnectionStatusError, true, "Waiting to Retry", false, true},
        {ConnectionStatusAuthFailed, false, "Authentication Failed", true, false},
        {ConnectionStatusError | ConnectionStatusUpdatingConfig, false, "Connection Error", false, false},
        {ConnectionStatusIdle | ConnectionStatusInvalid, false, "Unavailable", false, false},
        {ConnectionStatusUnknownHostKey, false, "Unavailable", false, false},
    };
    for (auto &k : cases) {
        auto c = tagged("c", 1, {}, k.status);
        c->setReconnecting(k.reconnecting);
        EXPECT_EQ(pane->groupStatusTitleForConnection(c), k.text) << k.status << " " << k.reconnecting;
        EXPECT_EQ(pane->canBatchConnectConnection(c), k.connect) << k.status << " " << k.reconnecting;
        EXPECT_EQ(pane->canBatchDisconnectConnection(c), k.disconnect) << k.status << " " << k.reconnecting;
    }
    EXPECT_FALSE(pane->canBatchConnectConnection(nullptr));
    EXPECT_FALSE(pane->canBatchDisconnectConnection(nullptr));
}

TEST_F(TagsTest, BatchesToggleEachEligibleMemberOnceAndRefreshThePaneOnce) {
    // shared belongs to both groups, so what the first batch does to it decides whether the second
    // may touch it.
    auto shared = tagged("shared", 1, {"one", "two"}), only = tagged("only", 1, {"two"});
    auto waiting = tagged("waiting", 1, {"one"}), blocked = tagged("blocked", 1, {"one"}, ConnectionStatusError | ConnectionStatusUpdatingConfig);
    waiting->setReconnecting(true);
    load({viewtest::section("Local", 1, {shared, only, waiting, blocked})});
    auto groups = pane->connectionTagGroups();
    ASSERT_EQ(describe(groups), "one[shared,waiting,blocked] two[shared,only]");
    auto button = Button::withTitle("Connect All");
    button->setRepresentedObject(groups[0].members);
    pane->connectTagGroup(button.get());
    EXPECT_EQ(pane->toggled, (std::vector<std::string>{"shared"})) << "the pending reconnect and the blocked one are skipped";
    EXPECT_EQ(pane->groupRefreshes, 1);
    button->setRepresentedObject(groups[1].members);
    pane->connectTagGroup(button.get());
    EXPECT_EQ(pane->toggled, (std::vector<std::string>{"shared", "only"})) << "the shared member is connecting already";
    pane->toggled.clear();
    // shared is connecting by now and waiting still has its pending reconnect, so both can be
    // disconnected. blocked qualifies for neither direction because its configuration is being
    // updated.
    button->setRepresentedObject(groups[0].members);
    pane->disconnectTagGroup(button.get());
    EXPECT_EQ(pane->toggled, (std::vector<std::string>{"shared", "waiting"}));
    EXPECT_FALSE(waiting->isReconnecting()) << "its reconnect is cancelled";
    // The same connection twice in one batch is toggled once; an empty batch only refreshes.
    pane->toggled.clear();
    // False asks for a disconnect. only is still connecting from the second connect batch, so a
    // single toggle leaves it idle, which the row steps further down rely on; a second toggle
    // would start it again.
    pane->runBatchActionForConnections({only, only}, false);
    EXPECT_EQ(pane->toggled, (std::vector<std::string>{"only"}));
    int refreshes = pane->groupRefreshes;
    pane->runBatchActionForConnections({}, true);
    EXPECT_EQ(pane->groupRefreshes, refreshes + 1);

    // Row buttons: a sender without a connection is ignored; otherwise the row connects or
    // disconnects as the connection allows.
    pane->toggled.clear();
    auto row = Button::withTitle("Connect");
    pane->toggleConnectionFromGroup(row.get());
    // A represented object of the wrong type has to be filtered out before toggleConnection is
    // reached, since the any_cast there would throw.
    row->setRepresentedObject(std::string("not a connection"));
    pane->toggleConnectionFromGroup(row.get());
    EXPECT_TRUE(pane->toggled.empty());
    // The button keeps its title "Connect" through both clicks, so the direction comes from the
    // connection's state: idle to connecting, then back to idle.
    row->setRepresentedObject(only);
    pane->toggleConnectionFromGroup(row.get());
    EXPECT_EQ(only->status() & ConnectionStatusStateMask, ConnectionStatusConnecting);
    pane->toggleConnectionFromGroup(row.get());
    EXPECT_EQ(only->status() & ConnectionStatusStateMask, ConnectionStatusIdle);
    EXPECT_EQ(pane->toggled, (std::vector<std::string>{"only", "only"}));
}

TEST_F(TagsTest, IdentitiesAreUUIDsElseAddresses) {
    load({});
    // A missing UUID and an empty one are treated alike. Both connections stay alive during the
    // comparison, so their addresses, and with them their identities, must differ.
    auto a = viewtest::connection("a", 1, {}), b = viewtest::connection("b", 1, {{"UUID", ""}});
    EXPECT_EQ(pane->groupIdentityForConnection(tagged("x", 1, {})), "x");
    EXPECT_NE(pane->groupIdentityForConnection(a), pane->groupIdentityForConnection(b));
    EXPECT_FALSE(pane->groupIdentityForConnection(a).empty());
}

}  // namespace

namespace {

TEST_F(TagsTest, TheTagsFieldKeepsNormalisedTagsCountsThemAndCompletesKnownOnes) {
    load({viewtest::section("Local", 1, {tagged("a", 1, {})})});
    auto field = TokenField::make({0, 0, 300, 22});
    field->setTokenizingCharacters(",;\n");
    field->setDelegate(std::weak_ptr<TextFieldDelegate>(pane));
    auto label = TextField::labelWithString("Tags:");
    // The test plugs in the field and label itself instead of opening an editor; editorTagsChanged
    // rewrites the field's tokens and puts the count into the label.
    pane->editorTagField = field;
    pane->editorTagLabel = label;

    // No tags anywhere: no completions, none selected.
    int selected = 5;
    // selected starts at 5 so that the -1 shows it was really written.
    EXPECT_TRUE(pane->completionsForSubstring(*field, "", 0, &selected).empty());
    EXPECT_EQ(selected, -1);

    // "  Work " is trimmed, "work" is dropped as its duplicate, and Home stays second, which
    // leaves a count of 2.
    field->setTokens({"  Work ", "work", "Home"});
    pane->editorTagsChanged(field.get());
    EXPECT_EQ(field->tokens(), (std::vector<std::string>{"Work", "Home"}));
    EXPECT_EQ(pane->editorAcceptedTags, field->tokens());
    EXPECT_EQ(label->stringValue(), "Tags (2):");
    EXPECT_EQ(field->accessibilityLabel(), "Tags (2):");

    // One tag of 50 characters plus t0 to t11 makes 13. The long one is cut to 40 characters and
    // stays first, and t11 falls beyond the limit of 12.
    std::vector<std::string> many{std::string(50, 'x')};
    for (int i = 0; i < 12; ++i) many.push_back("t" + std::to_string(i));
    field->setTokens(many);
    pane->editorTagsChanged(field.get());
    ASSERT_EQ(field->tokens().size(), 12u) << "a thirteenth tag is dropped";
    EXPECT_EQ(field->tokens().front(), std::string(40, 'x'));
    EXPECT_EQ(label->stringValue(), "Tags (12):");

    // Tokens about to be added are normalised among themselves.
    EXPECT_EQ(pane->shouldAddObjects(*field, {" a ", "A", "", "b"}, 0), (std::vector<std::string>{"a", "b"}));

    // Completions: the known tags containing the typed text, the first selected.
    pane->rootContents()->children().front()->children().front()->setConfigForKey("tags", foundation::Value(Array{"Office", "home lab"}));
    // The match ignores case and may lie inside a tag, so "O" finds the o in "home lab" too.
    // Sorting ignores case as well; by character code "Office" would come first.
    EXPECT_EQ(pane->completionsForSubstring(*field, "O", 0, &selected), (std::vector<std::string>{"home lab", "Office"}));
    EXPECT_EQ(selected, 0);
    // Callers may pass null when they don't need the selected index.
    EXPECT_EQ(pane->completionsForSubstring(*field, "", 0, nullptr), (std::vector<std::string>{"home lab", "Office"})) << "nothing typed: every tag";
    EXPECT_TRUE(pane->completionsForSubstring(*field, "zz", 0, &selected).empty());
    EXPECT_EQ(selected, -1);
}

}  // namespace

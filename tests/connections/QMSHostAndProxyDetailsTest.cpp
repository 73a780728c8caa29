// The host preset details (the grid of its settings, the saved password through the keychain,
// the trusted host key from its known-hosts file, the jump-host chain) and the proxy server
// details (usage state, user, type, title and the Actions menu).

#include <gtest/gtest.h>

#include <cmath>

#include "connections/QMSConnectionDetailViews.h"
#include "model/QMSKeychain.h"
#include "platform/appkit/GridView.h"
#include "platform/appkit/Menu.h"
#include "platform/security/Keychain.h"
#include "tunnel/QMSHostKeyVerification.h"
#include "tunnel/QMSKnownHostsFile.h"
#include "tunnel/QMSLibSSH2Handles.h"
#include "DetailTestSupport.h"
#include "support/LocalizedLayoutCheck.h"
#include "support/ShippedLanguages.h"

using namespace appkit;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;
using namespace detailtest;

namespace {

// The file keychain of the temporary home, for the test's lifetime.
struct FileKeychainScope {
    // The backend is a process-wide setting. The destructor clears it again, otherwise later tests
    // would go on using this test's store.
    FileKeychainScope() { security::Keychain::setBackend(std::make_shared<security::FileKeychainStore>()); }
    ~FileKeychainScope() { security::Keychain::setBackend(nullptr); }
};

class HostDetailsTest : public DetailTest {
protected:
    // The value texts of the grid's rows, and whether the notes row shows.
    std::vector<std::string> values() const {
        // Hidden rows are skipped rather than returned as empty strings, so the list has seven
        // entries without notes and eight with them. The other rows keep their index: 0 address, 1
        // user, 2 password, 3 identity file, 4 jump hosts, 5 compression, 6 trusted key.
        std::vector<std::string> texts;
        auto grid = std::dynamic_pointer_cast<GridView>(findView("hostDetailsGrid"));
        if (!grid) return texts;
        // The value sits in column 1, and each visible row must have a text field there, because
        // the cast isn't checked.
        for (int r = 0; r < grid->numberOfRows(); ++r)
            if (!grid->isRowHidden(r)) texts.push_back(std::dynamic_pointer_cast<TextField>(grid->cellView(r, 1))->stringValue());
        return texts;
    }
    // As a member it is built after the DetailTest base and destroyed before it, so the store is
    // in place only while the base fixture exists.
    FileKeychainScope keychain;
};

TEST_F(HostDetailsTest, RowsFromTheHostsSettingsWithTheirDefaults) {
    // This jump host exists, while the "GONE" in the cases below is never added and must therefore
    // show as "Missing Host" instead of dropping out of the chain.
    add("jump-a", ConnectionTypeHost, {{"UUID", "JA"}});
    // Values of the wrong type fall back to the default, with one exception: a port stored as the
    // string "2200" is still read and gives ":2200". Custom identity switched on without a path
    // gives an empty text, not "No". Disabled jump hosts keep their chain and get "Off" in front.
    struct Case {
        const char *name;
        Dictionary config;
        std::vector<std::string> values;
    } cases[] = {
        {"nothing stored", {}, {":22", "", "Not saved", "No", "No jump hosts added.", "Off", "Not trusted yet"}},
        {"everything stored",
         {{"sshServer", "example.org"}, {"sshPort", 2222}, {"sshUsername", "bob"}, {"useCustomIdentity", true},
          {"sshIdentityFile", "/keys/id"}, {"compressData", true}, {"notes", "rack 4"}},
         {"example.org:2222", "bob", "Not saved", "/keys/id", "No jump hosts added.", "On", "Not trusted yet", "rack 4"}},
        {"identity on without a path", {{"sshServer", "a"}, {"useCustomIdentity", true}},
         {"a:22", "", "Not saved", "", "No jump hosts added.", "Off", "Not trusted yet"}},
        {"a deleted jump host", {{"jumpHostUUIDs", Array{"JA", "GONE"}}, {"jumpHostsEnabled", true}},
         {":22", "", "Not saved", "No", "jump-a \u2192 Missing Host", "Off", "Not trusted yet"}},
        {"jump hosts switched off", {{"jumpHostUUIDs", Array{"JA", "GONE"}}, {"jumpHostsEnabled", false}},
         {":22", "", "Not saved", "No", "Off \u00B7 jump-a \u2192 Missing Host", "Off", "Not trusted yet"}},
        {"wrong types", {{"sshServer", 5}, {"sshPort", "2200"}, {"sshUsername", Array{}}, {"useCustomIdentity", "yes"},
                         {"compressData", "on"}, {"notes", 7}},
         {":2200", "", "Not saved", "No", "No jump hosts added.", "Off", "Not trusted yet"}},
    };
    load();
    int i = 0;
    for (auto &k : cases) {
        auto config = k.config;
        // Each case gets its own UUID, H0 to H5, so nothing stored for one host can be picked up
        // by another. The index is read here and incremented on the next line.
        config.set("UUID", "H" + std::to_string(i));
        auto host = add("host" + std::to_string(i++), ConnectionTypeHost, config);
        pane->selectConnection(host);
        EXPECT_EQ(values(), k.values) << k.name;
        // The pane keeps only a weak reference to the shown connection, so it has to be locked for
        // the comparison.
        EXPECT_EQ(pane->detailConnection.lock(), host);
        EXPECT_TRUE(pane->detailEditButton.lock());
    }
}

// Only the keychain holds the password (the model never stores the raw setting).
TEST_F(HostDetailsTest, ASavedPasswordShowsAsSavedAndNeverItself) {
    auto host = add("server", ConnectionTypeHost, {{"UUID", "H1"}, {"sshServer", "example.org"}});
    // The password is filed under the host's UUID and the kind "ssh". It is stored before the host
    // is selected, because the row is filled in at selection.
    ASSERT_TRUE(QMSKeychain::setConnectionPassword("s3cret-pw", "H1", "ssh"));
    load();
    pane->selectConnection(host);
    EXPECT_EQ(values().at(2), "Saved in Keychain");
    // Searches the text fields on screen for the password itself, since a correct value in row 2
    // wouldn't rule out a leak in another field.
    EXPECT_FALSE(find([](View &v) {
        auto *field = dynamic_cast<TextField *>(&v);
        return field && field->stringValue().find("s3cret-pw") != std::string::npos;
    }));
    // The recent log entries are checked as well, as storing or showing the password must not
    // write it there.
    for (auto &e : QMSRecentLogEntries()) EXPECT_EQ(e.string("message").find("s3cret-pw"), std::string::npos);
}

TEST_F(HostDetailsTest, TheTrustedKeyComesFromTheKnownHostsFileAndEnablesResetTrust) {
    // Two hosts that differ only in the end of their UUID: the key is stored for the first, so the
    // second shows whether the lookup really goes by the full UUID.
    auto trusted = add("trusted", ConnectionTypeHost, {{"UUID", "AB12CD34-0000-4000-8000-000000000001"}});
    auto fresh = add("fresh", ConnectionTypeHost, {{"UUID", "AB12CD34-0000-4000-8000-000000000002"}});
    // An ed25519 key as the transport's known-hosts helpers store it.
    std::vector<unsigned char> blob = {0, 0, 0, 11, 's', 's', 'h', '-', 'e', 'd', '2', '5', '5', '1', '9', 0, 0, 0, 32};
    // Fills in the 32 bytes announced at the end of the header. The pattern is arbitrary and runs
    // from 1 to 31 * 7 + 1 = 218, so no value wraps around in an unsigned char.
    for (int i = 0; i < 32; ++i) blob.push_back(static_cast<unsigned char>(i * 7 + 1));
    // The library has to be initialized successfully before a session can be made.
    ASSERT_EQ(QMSLibSSH2InitializationResult(), 0);
    // The known-hosts object gets the raw session pointer, so the session is declared first and
    // thus destroyed last.
    auto session = tunnel::makeSession();
    QMSKnownHostsFile known(session.get());
    const std::string uuid = "AB12CD34-0000-4000-8000-000000000001";
    // The entry's name is derived from the host's UUID rather than its server address; this host
    // has no address at all.
    ASSERT_TRUE(known.add(QMSKnownHostsEntryName(uuid), blob.data(), blob.size(),
                          LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | LIBSSH2_KNOWNHOST_KEY_ED25519));
    // Adding changes only the list in memory. The pane reads the file at the host's own path, so
    // the list has to be written out before the host is selected.
    ASSERT_TRUE(known.write(QMSKnownHostsPathForUUID(uuid)));
    load();

    pane->selectConnection(trusted);
    // The expected text is computed from the same blob, so the test depends on the fingerprint
    // helper but not on a fixed digest.
    EXPECT_EQ(values().at(6), "SHA256:" + QMSHostKeyFingerprint(blob.data(), blob.size()));
    EXPECT_EQ(actionTitles(), (std::vector<std::string>{"", "Duplicate", "Reset Trust...", "Copy One-Hour Share", "", "Delete..."}));
    ASSERT_TRUE(actionItem("Reset Trust..."));
    // Enabled only because a key is on file; the host without one below has the same item
    // disabled.
    EXPECT_TRUE(actionItem("Reset Trust...")->isEnabled());
    actionItem("Reset Trust...")->performAction();
    actionItem("Duplicate")->performAction();
    actionItem("Delete...")->performAction();
    // Each menu action must arrive exactly once, and only at its own handler.
    EXPECT_EQ(editing->trustResets, 1);
    EXPECT_EQ(editing->duplicates, 1);
    EXPECT_EQ(editing->deletes, 1);
    EXPECT_EQ(actionItem("Duplicate")->keyEquivalent(), "d");

    pane->selectConnection(fresh);
    EXPECT_EQ(values().at(6), "Not trusted yet");
    // The item is looked up again after the selection changed, so this checks the menu of the new
    // host and not that of the trusted one.
    EXPECT_FALSE(actionItem("Reset Trust...")->isEnabled());
}

TEST_F(HostDetailsTest, TheTitleColumnIsAsWideAsTheWidestTitleAndTheNotesRowStartsAtTheTop) {
    auto host = add("server", ConnectionTypeHost, {{"UUID", "H1"}, {"notes", "first line of a long note that wraps in the pane"}});
    load();
    pane->selectConnection(host);
    // The frames compared below are valid only after a layout pass.
    window->layoutIfNeeded();
    auto grid = std::dynamic_pointer_cast<GridView>(findView("hostDetailsGrid"));
    ASSERT_TRUE(grid);
    double widest = 0;
    // The expected width is worked out from the titles themselves, rounded up to whole points, and
    // so holds for any font or language. Hidden rows are included.
    for (int r = 0; r < grid->numberOfRows(); ++r) widest = std::max(widest, std::ceil(grid->cellView(r, 0)->fittingSize().width));
    EXPECT_EQ(grid->columnWidth(0), widest);
    for (int r = 0; r < grid->numberOfRows(); ++r)
        EXPECT_EQ(grid->cellView(r, 0)->frame().maxX(), widest) << "titles end at the column's trailing edge, row " << r;
    // The notes are the last row, and this host has a note, so the row must be visible.
    const int notes = grid->numberOfRows() - 1;
    // The note may wrap over several lines while its caption takes one. Equal minY values show
    // that the two start level instead of being centred on each other.
    EXPECT_EQ(grid->cellView(notes, 0)->frame().minY(), grid->cellView(notes, 1)->frame().minY());
    EXPECT_FALSE(grid->isRowHidden(notes));
}

// --- Proxy server details

class ProxyDetailsTest : public DetailTest {
protected:
    // Stands in for the proxy servers section: it hands out the states a test sets and writes down
    // each action as "name:proxy ID".
    class Section : public QMSNoProxyServersSection {
    public:
        std::map<std::string, int> states;
        std::vector<std::string> calls;
        std::map<std::string, int> manualProxyUsageStates() const override { return states; }
        void editSelectedManualProxy(Object *sender) override { record("edit", sender); }
        void showProxyRules(Object *sender) override { record("rules", sender); }
        void duplicateSelectedManualProxy(Object *sender) override { record("duplicate", sender); }
        void removeManualProxyFromMenu(Object *sender) override { record("remove", sender); }
        // Menu items and buttons both carry the proxy ID as their represented object, but share no
        // accessor here, so both types are tried. The pointer form of any_cast gives null for an
        // empty or differently typed value, which is logged as "?" instead of throwing.
        void record(const std::string &what, Object *sender) {
            std::any held;
            if (auto *item = dynamic_cast<MenuItem *>(sender)) held = item->representedObject();
            if (auto *button = dynamic_cast<Button *>(sender)) held = button->representedObject();
            auto *id = std::any_cast<std::string>(&held);
            calls.push_back(what + ":" + (id ? *id : "?"));
        }
    };
    void loadWithSection() {
        load();
        // The fixture keeps its own pointer to the section, so a test can change the states and
        // read the calls after the pane has been given it.
        pane->proxyServers = section;
    }
    // The label is held weakly and exists only once proxy details are shown, so call
    // showManualProxyDetails first.
    std::string usageText() const { return pane->manualProxyStatusLabel.lock()->stringValue(); }
    std::shared_ptr<Section> section = std::make_shared<Section>();
};

TEST_F(ProxyDetailsTest, UsageStateTextFromTheSectionAndThePauseFlag) {
    loadWithSection();
    // A null pause value means the key is left out of the record, and no state means the section
    // doesn't list the proxy. A pause wins over any state, but only as a real boolean: the string
    // "yes" with state 2 still reads "In use". States 0 and 9 both fall back to "Not in use".
    struct Case {
        Value paused;
        std::optional<int> state;
        const char *text;
    } cases[] = {
        {Value(), std::nullopt, "Not in use"}, {Value(), 1, "Connecting..."},          {Value(), 2, "In use"},
        {Value(), 3, "Failed"},                {Value(), 0, "Not in use"},             {Value(), 9, "Not in use"},
        {Value(true), 2, "Traffic paused"},    {Value(true), std::nullopt, "Traffic paused"},
        {Value("yes"), 2, "In use"},
    };
    for (auto &k : cases) {
        // The section is shared by all the cases, so a state left from the previous one would hide
        // the case without a state.
        section->states.clear();
        if (k.state) section->states["P1"] = *k.state;
        Dictionary proxy{{"id", "P1"}, {"name", "office"}, {"host", "10.0.0.1"}};
        if (!k.paused.isNull()) proxy.set("trafficPaused", k.paused);
        pane->showManualProxyDetails(proxy);
        EXPECT_EQ(usageText(), k.text) << k.state.value_or(-1);
        // The label and the free function must agree, as both are given the same record and
        // states.
        EXPECT_EQ(QMSManualProxyUsageText(proxy, section->states), k.text);
    }
}

TEST_F(ProxyDetailsTest, UserTypeAndTitleWithTheirDefaults) {
    loadWithSection();
    // The title is the name, then the host when the name is missing or empty, then nothing. The
    // type is matched exactly: lowercase "https" shows as SOCKS5. A user shows only with
    // authentication switched on as a boolean and a name that isn't empty; otherwise a dash takes
    // its place.
    struct Case {
        Dictionary proxy;
        const char *title, *type, *user;
    } cases[] = {
        {{{"id", "P"}, {"name", "office"}, {"host", "h"}, {"type", "HTTPS"}, {"authEnabled", true}, {"username", "ann"}},
         "office", "HTTPS", "Username: ann"},
        {{{"id", "P"}, {"host", "10.0.0.1"}, {"type", "SOCKS5"}, {"authEnabled", false}, {"username", "ann"}}, "10.0.0.1", "SOCKS5",
         "Username: \u2014"},
        {{{"id", "P"}, {"name", ""}, {"host", "h"}, {"type", "https"}, {"authEnabled", true}, {"username", ""}}, "h", "SOCKS5",
         "Username: \u2014"},
        {{{"id", 5}, {"name", 7}, {"type", 3}, {"authEnabled", "yes"}, {"username", "x"}}, "", "SOCKS5", "Username: \u2014"},
    };
    for (auto &k : cases) {
        pane->showManualProxyDetails(k.proxy);
        auto title = std::dynamic_pointer_cast<TextField>(findView("detailTitle"));
        EXPECT_EQ(title->stringValue(), k.title);
        EXPECT_EQ(title->toolTip(), k.title);
        EXPECT_TRUE(findLabel(k.type)) << k.type;
        auto user = findLabel(k.user);
        ASSERT_TRUE(user) << k.user;
        // The label is limited to one line, so its tooltip carries the full text for names that
        // get cut.
        EXPECT_EQ(user->toolTip(), k.user);
        EXPECT_EQ(user->maximumNumberOfLines(), 1);
        // Showing a proxy server leaves no host connection as the pane's current one.
        EXPECT_EQ(pane->detailConnection.lock(), nullptr);
        // The related logs are looked up under the same fallback name that the title shows.
        EXPECT_EQ(pane->relatedLogs.proxyName(), k.title);
    }
}

TEST_F(ProxyDetailsTest, ButtonsAndActionsMenuCarryTheProxyID) {
    loadWithSection();
    std::vector<std::string> shares;
    // The share actions go through the pane's action registry, not the section, so they are
    // collected in a list of their own. The lambda copies the action pointer because the loop
    // variable is gone by the time it runs.
    for (const char *action : {"contextGenerateShare:", "contextQuickGenerateShare:"})
        pane->registerAction(action, [&shares, action](Object *sender) {
            auto *item = dynamic_cast<MenuItem *>(sender);
            auto *id = item ? std::any_cast<std::string>(&item->representedObject()) : nullptr;
            // The action name already ends in a colon, so appending the ID gives
            // "contextGenerateShare:P7".
            shares.push_back(std::string(action) + (id ? *id : "?"));
        });
    pane->showManualProxyDetails(Dictionary{{"id", "P7"}, {"name", std::string(400, 'n')}, {"host", "h"}, {"type", "HTTPS"}});
    EXPECT_EQ(actionTitles(), (std::vector<std::string>{"", "Duplicate", "Generate Share QR Code", "Copy One-Hour Share", "", "Delete"}));
    // These run before the buttons, which fixes the order expected below: duplicate and remove
    // from the menu, then edit and rules.
    for (auto *title : {"Duplicate", "Generate Share QR Code", "Copy One-Hour Share", "Delete"}) actionItem(title)->performAction();
    findLabel("Edit...");
    auto clickButton = [&](const std::string &title) {
        auto button = std::dynamic_pointer_cast<Button>(find([&](View &v) {
            auto *b = dynamic_cast<Button *>(&v);
            return b && b->title() == title;
        }));
        // A failed ASSERT returns only from this lambda, so the test goes on and the missing click
        // shows up again in the list of calls.
        ASSERT_TRUE(button) << title;
        button->performClick();
    };
    clickButton("Edit...");
    clickButton("Manage Rules");
    // The menu's "Delete" arrives as removeManualProxyFromMenu, recorded as "remove".
    EXPECT_EQ(section->calls, (std::vector<std::string>{"duplicate:P7", "remove:P7", "edit:P7", "rules:P7"}));
    EXPECT_EQ(shares, (std::vector<std::string>{"contextGenerateShare:P7", "contextQuickGenerateShare:P7"}));
    EXPECT_EQ(pane->relatedLogs.proxyReference().size(), 16u);

    // A long name is cut in the middle and never reaches the buttons.
    window->layoutIfNeeded();
    auto title = findView("detailTitle");
    auto rules = find([](View &v) {
        auto *b = dynamic_cast<Button *>(&v);
        return b && b->title() == "Manage Rules";
    });
    // The name has 400 characters, so without truncation it would run under the buttons. At least
    // 20 points must stay free in front of "Manage Rules".
    EXPECT_LE(title->frame().maxX(), rules->frame().minX() - 20);
    EXPECT_EQ(std::dynamic_pointer_cast<TextField>(title)->lineBreakMode(), LineBreakMode::ByTruncatingMiddle);
}

TEST_F(ProxyDetailsTest, IgnoredWhileAnEditorIsOpen) {
    loadWithSection();
    // Puts a known view in place first, so the test can see that the ignored call left it
    // untouched.
    pane->showEmptyConnectionDetails();
    editing->active = true;
    pane->showManualProxyDetails(Dictionary{{"id", "P1"}, {"name", "office"}});
    EXPECT_TRUE(findLabel("No Item Selected"));
    // The weak label is empty because no proxy details were ever built in this test.
    EXPECT_FALSE(pane->manualProxyStatusLabel.lock());
}

}  // namespace

// The host's details in every shipped language, at the main window's smallest width: each caption
// and value shows whole.
class HostDetailsTextsFitTest : public HostDetailsTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(HostDetailsTextsFitTest, EveryCaptionAndValueShowsWhole) {
    // Set before the pane is loaded, so its texts are created in this language, and kept until the
    // end of the test.
    testsupport::ShippedLanguage language(GetParam());
    load();
    // The width is fixed before the host is selected, so the grid is laid out in the narrow
    // window.
    window->setFrame({0, 0, 920, 640}, false);
    auto host = add("Demo", ConnectionTypeHost,
                    {{"sshServer", "127.0.0.1"}, {"sshUsername", "alice"}, {"compressData", true}, {"notes", "rack 4"}});
    pane->selectConnection(host);
    auto grid = findView("hostDetailsGrid");
    ASSERT_TRUE(grid);
    // Only the grid is checked, not the rest of the window.
    testsupport::expectPartsTextsFit(*window, GetParam(), {grid.get()});
}

// Runs the test once for each shipped language, so a caption that is too long fails under that
// language's own name.
INSTANTIATE_TEST_SUITE_P(Languages, HostDetailsTextsFitTest, testsupport::shippedLanguages(), testsupport::languageTestName);

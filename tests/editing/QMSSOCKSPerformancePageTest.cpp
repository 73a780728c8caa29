// The Performance page of the SOCKS proxy editor: the session count and UDP over SSH with its
// consent, which names the server, port and account the connection will store.

#include "EditorFixture.h"

#include <cmath>

#include "model/QMSUser.h"
#include "platform/appkit/TextMetrics.h"

using namespace appkit;
using editortest::EditorFixture;
using foundation::Dictionary;
using foundation::Value;

namespace {

// Each test loads a connection into the SOCKS editor with initWithConnection, works its controls,
// and compares the labels, the live config or configurationForSave() with what is expected.
// Consent is kept as a host, port and user dictionary beside the socksUDPEnabled flag, and the
// check box shows on only while that dictionary matches the endpoint the connection would use.
// Answers to the consent dialog are queued on scope.responder before the click that raises it.
// Settings that hand the connection to the OpenSSH client replace the tip, and several of them
// also disable the box.
const char *const kConsent = "Enable UDP over SSH";

class PerformanceTest : public EditorFixture<QMSProxyWindowController> {
protected:
    // Types into the real fields, so the editor's own change handling updates its config. An empty
    // port leaves the field empty instead of writing a default.
    void fill(const std::string &server, const std::string &port, const std::string &user) {
        type(*editor->nameField, "Proxy");
        type(*editor->sshServerField, server);
        type(*editor->sshPortField, port);
        type(*editor->sshUsernameField, user);
        type(*editor->sshPasswordField, "pw");
    }
    // The port is an integer here although the field and the presets hold it as text, so a
    // comparison with this dictionary also checks that the editor converted it.
    static Dictionary endpoint(const std::string &host, std::int64_t port, const std::string &user) {
        return Dictionary{{"host", host}, {"port", port}, {"user", user}};
    }
    Button &udp() { return *editor->socksUDPEnabledButton; }
};

// With an 11 point font a fake line is 13.2 high: one line gives ceil(13.2) + 2 = 16, and three
// give ceil(39.6) + 2 = 42. Rounding comes after the lines are summed, not per line.
TEST(SOCKSHelpTextHeightTest, IsTheWrappedHeightRoundedUpPlusTwo) {
    appkit_test::AppKitScope scope;
    TextMetrics::install(std::make_shared<FakeTextMetrics>());
    // Fake metrics: 0.6 em per character, 1.2 em per line.
    const Font font = Font::systemFont(11);
    EXPECT_EQ(QMSSOCKSHelpTextHeight("short", font, 535), std::ceil(11 * 1.2) + 2);
    // A character is 6.6 wide, so "aaaa" takes 26.4 of the 30 available while "aaaa bbbb" would
    // need 59.4. Each word therefore gets its own line.
    EXPECT_EQ(QMSSOCKSHelpTextHeight("aaaa bbbb cccc", font, 30), std::ceil(3 * 11 * 1.2) + 2);
    // The metrics are installed through a static call, so the fake has to be taken out before
    // other tests measure text.
    TextMetrics::install(nullptr);
}

TEST_F(PerformanceTest, OnlySOCKSProxiesHaveThePageAndANewOneShowsAutomaticWithUDPOff) {
    editor->initWithConnection(nullptr);
    ASSERT_TRUE(editor->socksSessionPicker);
    EXPECT_EQ(editor->socksSessionPicker->titleOfSelectedItem(), "Automatic");
    EXPECT_FALSE(udp().isOn());
    // Its empty local port stands for the suggested one, not for a port below 1024.
    EXPECT_TRUE(udp().isEnabled());
    EXPECT_NE(editor->socksUDPTipLabel->stringValue().find("Python 3"), std::string::npos);
    std::vector<std::string> titles;
    for (auto &item : editor->socksSessionPicker->itemArray()) titles.push_back(item->title());
    EXPECT_EQ(titles, (std::vector<std::string>{"Automatic", "1", "2", "4", "6", "8"}));
    // The picker is a member of the shared base controller, so the other kinds of editor have it
    // too, and it must stay null there.
    for (auto other : std::vector<std::shared_ptr<QMSConnectionWindowController>>{
             QMSConnectionWindowController::make<QMSLocalForwardWindowController>(),
             QMSConnectionWindowController::make<QMSRemoteForwardWindowController>()}) {
        // The view is built before the check, so that a null picker says something about the page
        // that was built.
        other->embeddedEditorViewForHostWindow(host, [](EditorResponse) {});
        EXPECT_FALSE(other->socksSessionPicker) << other->type;
        other->endEmbeddedPresentation();
    }
}

TEST_F(PerformanceTest, SessionCountsLoadAndStore) {
    // 3 and 5 are not among the offered counts, and the string "4" does not match although the
    // number 4 is offered. All of these show as "Automatic", as 0 does; 6 is the offered value
    // that shows as itself.
    for (const auto &[stored, shown] : std::vector<std::pair<Value, std::string>>{
             {Value(3), "Automatic"}, {Value(5), "Automatic"}, {Value(0), "Automatic"}, {Value("4"), "Automatic"}, {Value(6), "6"}}) {
        SCOPED_TRACE(shown);
        editor->initWithConnection(addConnection("P", {{"socksSessionCount", stored}}));
        EXPECT_EQ(editor->socksSessionPicker->titleOfSelectedItem(), shown);
        // An unknown count stays stored until the user picks one.
        EXPECT_EQ(editor->configurationForSave()["socksSessionCount"], stored);
    }
    // The editor still holds the last case, 6, so choosing "8" is a real change and replaces the
    // stored number.
    ASSERT_TRUE(appkit_test::choosePopUpItem(*editor->socksSessionPicker, *scope.responder, "8"));
    EXPECT_EQ(editor->configurationForSave()["socksSessionCount"], Value(8));
    // A language refresh re-titles the page and keeps the choice.
    editor->refreshLocalizedContent();
    EXPECT_EQ(editor->socksSessionPicker->titleOfSelectedItem(), "8");
    EXPECT_EQ(editor->socksSessionPicker->itemAtIndex(0)->title(), "Automatic");
    EXPECT_EQ(editor->socksUDPEnabledButton->title(), "Enable UDP over SSH");
    ASSERT_TRUE(appkit_test::choosePopUpItem(*editor->socksSessionPicker, *scope.responder, "Automatic"));
    // "Automatic" is written as an explicit 0; the key is not removed.
    EXPECT_EQ(editor->configurationForSave()["socksSessionCount"], Value(0));
}

TEST_F(PerformanceTest, EnableStoresTheEndpointAndCancelChangesNothing) {
    // An earlier dismissal of this same endpoint is stored first, so that the test can see Cancel
    // keep it and Enable remove it.
    editor->initWithConnection(addConnection("P", {{"socksUDPDismissedEndpoint", endpoint("ssh.example.org", 2222, "alice")}}));
    fill("ssh.example.org", "2222", "alice");
    // The copy is taken after the typing, which itself changes the config, so the comparison below
    // covers the click alone.
    const Dictionary before = editor->config;
    // The answer has to be queued first, because the click raises the dialog and the result is
    // read as soon as the click returns.
    scope.responder->clickButton(kConsent, "Cancel");
    appkit_test::click(udp());
    EXPECT_FALSE(udp().isOn());
    EXPECT_EQ(editor->config, before);
    ASSERT_EQ(scope.responder->seen().back().message, kConsent);
    EXPECT_FALSE(scope.responder->seen().back().asSheet);

    scope.responder->clickButton(kConsent, "Enable");
    appkit_test::click(udp());
    EXPECT_TRUE(udp().isOn());
    const Dictionary *authorized = editor->config.dictionary("socksUDPAuthorizedEndpoint");
    ASSERT_TRUE(authorized);
    // The port was typed as the text "2222" and must arrive as the integer 2222.
    EXPECT_EQ(*authorized, endpoint("ssh.example.org", 2222, "alice"));
    EXPECT_FALSE(editor->config.contains("socksUDPDismissedEndpoint"));
    EXPECT_EQ(editor->config["socksUDPEnabled"], Value(1));

    // Off removes the consent; on again asks again.
    const size_t asked = scope.responder->seen().size();
    appkit_test::click(udp());
    EXPECT_FALSE(editor->config.contains("socksUDPAuthorizedEndpoint"));
    // Turning it off stores 0 and keeps the key, whereas the authorized endpoint is removed
    // entirely.
    EXPECT_EQ(editor->config["socksUDPEnabled"], Value(0));
    appkit_test::click(udp());
    // Two clicks were made since the count was taken, yet it grows by one: turning the box off
    // asks nothing.
    EXPECT_EQ(scope.responder->seen().size(), asked + 1);
}

// With the desktop's proxy set by the connection, the OpenSSH client runs it and carries TCP only:
// the page says so in the tip's place, following the check box as it changes.
TEST_F(PerformanceTest, TheTipSaysUDPIsNotCarriedWhileTheDesktopProxyIsSet) {
    const std::string notCarried = "UDP over SSH is not carried while “Configure system proxy automatically” is on: the "
                                   "connection then runs through the OpenSSH client, which forwards TCP only.";
    editor->initWithConnection(addConnection("P", {{"autoConfigProxy", 1}}));
    EXPECT_EQ(editor->socksUDPTipLabel->stringValue(), notCarried);
    // A language refresh sets the labels again, and must choose the tip from the current setting,
    // not fall back to the Python one.
    editor->refreshLocalizedContent();
    EXPECT_EQ(editor->socksUDPTipLabel->stringValue(), notCarried);

    // Enabled by hand so that the click takes effect whatever state the editor gave the box in
    // this environment.
    editor->autoConfigProxy->setEnabled(true);
    // The box was loaded on from the stored 1, so this first click turns it off and the saved
    // value becomes 0.
    appkit_test::click(*editor->autoConfigProxy);
    EXPECT_EQ(editor->configurationForSave()["autoConfigProxy"], Value(0));
    EXPECT_NE(editor->socksUDPTipLabel->stringValue(), notCarried);
    EXPECT_NE(editor->socksUDPTipLabel->stringValue().find("Python 3"), std::string::npos);
    appkit_test::click(*editor->autoConfigProxy);
    EXPECT_EQ(editor->socksUDPTipLabel->stringValue(), notCarried);

    // "P" was left with the setting on; loading a connection without it must bring the usual tip
    // back.
    editor->initWithConnection(addConnection("Q", {}));
    EXPECT_NE(editor->socksUDPTipLabel->stringValue().find("Python 3"), std::string::npos);
}

// Every setting that hands the proxy to the OpenSSH client says so in the tip's place, and the
// consent cannot be given meanwhile; a consent stored before is kept for when it is turned off.
TEST_F(PerformanceTest, EveryReasonForTheOpenSSHClientIsNamedAndTheConsentIsOff) {
    // A process that may not bind ports below 1024 itself (not root, no CAP_NET_BIND_SERVICE).
    QMSUser::currentUser()->setPortBindingCheck([](long port) { return port >= 1024; });
    // The check sits on the shared current user and would outlast this test. A destructor puts the
    // real one back even when a failed ASSERT returns early.
    struct Restore {
        ~Restore() { QMSUser::currentUser()->setPortBindingCheck(&QMSUser::processMayBindPort); }
    } restore;
    const std::string tail = ": the connection then runs through the OpenSSH client, which forwards TCP only.";
    struct Case {
        const char *name;
        Dictionary settings;
        std::string tip;
    } cases[] = {
        {"custom options, empty box", {{"addSSHOptions", 1}, {"customSSHOptions", ""}},
         "UDP over SSH is not carried while “Custom SSH options” is on, even with an empty box" + tail},
        {"hostname script", {{"useScriptForHostname", 1}}, "UDP over SSH is not carried while “Server from script” is on" + tail},
        {"low port", {{"localBindPort", "80"}},
         "UDP over SSH is not carried with a local port below 1024: the connection then runs through the OpenSSH client "
         "with administrator rights, which forwards TCP only."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The case is const, so the consent keys are added to a copy.
        Dictionary settings = c.settings;
        settings.set("socksUDPEnabled", 1);
        // These connections store no server, user or SSH port, so their endpoint is an empty host
        // and user with port 22. The consent thus matches, and only the setting under test can be
        // what turns the box off.
        settings.set("socksUDPAuthorizedEndpoint", endpoint("", 22, ""));
        editor->initWithConnection(addConnection(c.name, settings));
        EXPECT_EQ(editor->socksUDPTipLabel->stringValue(), c.tip);
        EXPECT_FALSE(udp().isEnabled());
        EXPECT_FALSE(udp().isOn());
        // The box shows off, but saving must still write the stored 1, or opening and saving the
        // connection would lose the consent.
        EXPECT_EQ(editor->configurationForSave()["socksUDPEnabled"], Value(1));
    }

    // Turned on and off in the editor, the tip and the check box follow.
    editor->initWithConnection(addConnection("Edited", {}));
    // The last case left the box disabled, so this also checks that loading a plain connection
    // enables it again.
    ASSERT_TRUE(udp().isEnabled());
    editor->useCustomSSHOptionsBox->setEnabled(true);
    appkit_test::click(*editor->useCustomSSHOptionsBox);
    EXPECT_EQ(editor->configurationForSave()["addSSHOptions"], Value(1));
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(editor->socksUDPTipLabel->stringValue().rfind("UDP over SSH is not carried while “Custom SSH options”", 0), 0u);
    EXPECT_FALSE(udp().isEnabled());
    appkit_test::click(*editor->useCustomSSHOptionsBox);
    EXPECT_NE(editor->socksUDPTipLabel->stringValue().find("Python 3"), std::string::npos);
    EXPECT_TRUE(udp().isEnabled());
}

// The first consent matches the connection; each of the others differs from it in exactly one of
// port, host or user, so a comparison that ignored one field would fail here.
TEST_F(PerformanceTest, ConsentForAnotherServerPortOrUserLoadsOff) {
    struct Case {
        Dictionary consent;
        bool on;
    } cases[] = {
        {endpoint("ssh.example.org", 22, "alice"), true},
        {endpoint("other.example.org", 22, "alice"), false},
        {endpoint("ssh.example.org", 2200, "alice"), false},
        {endpoint("ssh.example.org", 22, "bob"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.consent.string("host") + " " + c.consent.string("user"));
        // The port field stays empty: consent is read against the port the connection stores.
        editor->initWithConnection(addConnection("P", {{"sshServer", "ssh.example.org"},
                                                       {"sshUsername", "alice"},
                                                       {"socksUDPEnabled", 1},
                                                       {"socksUDPAuthorizedEndpoint", c.consent}}));
        EXPECT_EQ(udp().isOn(), c.on);
    }
}

TEST_F(PerformanceTest, ConsentForTheLinkedPresetsServerShowsOnOnceThePresetIsShown) {
    // The preset stores its port as the text "22" while the consent holds the integer 22; the two
    // must still count as equal.
    auto preset = QMSConnection::initWithName("jump", ConnectionTypeHost,
                                              Dictionary{{"UUID", "PRESET-J"}, {"sshServer", "jump.example.org"},
                                                         {"sshPort", "22"}, {"sshUsername", "carol"}});
    auto linked = addConnection("P", {{"hostProfileUUID", "PRESET-J"},
                                      {"socksUDPEnabled", 1},
                                      {"socksUDPAuthorizedEndpoint", endpoint("jump.example.org", 22, "carol")}});
    // As the presenter does: load, then show the linked preset.
    editor->initWithConnection(linked);
    // The connection has no server of its own, so the box can match the consent only once the
    // preset supplies host, port and user.
    editor->applyHostProfile(preset);
    EXPECT_TRUE(udp().isOn());
    // Unlinked, the connection's own (empty) server is not the one consented to.
    editor->applyHostProfile(nullptr);
    EXPECT_FALSE(udp().isOn());
}

TEST_F(PerformanceTest, ConsentWithAnEmptyPortFieldHoldsForTheStoredConnection) {
    editor->initWithConnection(nullptr);
    fill("127.0.0.1", "", "alice");
    scope.responder->clickButton(kConsent, "Enable");
    appkit_test::click(udp());
    appkit_test::click(*editor->addButton);
    // Exactly one response is expected, so a second completion from the same click would fail too.
    ASSERT_EQ(completions->responses, std::vector<EditorResponse>{EditorResponseStore});
    // A connection is rebuilt from the saved configuration, so the checks below use the model's
    // own endpoint and consent logic instead of the editor's controls.
    auto stored = QMSConnection::initWithName("Proxy", ConnectionTypeSOCKSProxy, editor->configurationForSave());
    // Nothing was typed as port, so 22 is the default, and the consent given in the editor must
    // have been recorded with that same number.
    EXPECT_EQ(stored->socksUDPEndpoint()["port"].integerValue(), 22);
    EXPECT_TRUE(stored->socksUDPRelayEnabled());
}

}  // namespace

// The editors' field rules as the user meets them: text typed into a field of an editor lent to
// a window shows (or hides) the field's marker with its message, and an error marker keeps Add
// off.

#include <map>

#include "platform/system/DesktopProxySettings.h"
#include "EditorFixture.h"
#include "platform/appkit/WindowRenderer.h"
#include "platform/appkit/accessibility/AccessibleTree.h"

using namespace appkit;
using editortest::EditorFixture;
using editortest::userInGroups;
using foundation::Dictionary;

namespace {

// These numbers are compared with the first half of what marker() returns, the second half being
// the message. Only the error kind is expected to hold Add back.
constexpr PopoverMessageType kWarning = 0, kError = 1;

using LocalForwardRulesTest = EditorFixture<QMSLocalForwardWindowController>;
using RemoteForwardRulesTest = EditorFixture<QMSRemoteForwardWindowController>;
using ProxyRulesTest = EditorFixture<QMSProxyWindowController>;

// A port is 1 to 65535 written without a leading zero, so "65535" passes while "0", "080" and
// "65536" are refused. An empty remote port gets a warning, an empty SSH port nothing. The limit
// of 1024 concerns the local field alone: "80" passes in the other two.
TEST_F(LocalForwardRulesTest, PortRulesPerFieldAndUser) {
    struct Case {
        const char *field;  // "ssh", "local", "remote"
        std::string text;
        bool administrator;
        // No value means that the field must show no marker at all, which differs from a warning.
        std::optional<PopoverMessageType> marker;
        std::string messagePart;
    } cases[] = {
        {"remote", "0", false, kError, "\"0\" is not a valid port number"},
        {"remote", "080", false, kError, "\"080\" is not a valid port number"},
        {"remote", "65535", false, std::nullopt, ""},
        {"remote", "65536", false, kError, "\"65536\" is not a valid port number"},
        {"remote", "80", false, std::nullopt, ""},
        {"remote", "", false, kWarning, "chosen randomly"},
        {"ssh", "80", false, std::nullopt, ""},
        {"ssh", "", false, std::nullopt, ""},
        {"local", "80", true, kWarning, "requires administrative privileges. You will be prompted"},
        {"local", "80", false, kError, "does not have the administrative privileges"},
        {"local", "1024", false, std::nullopt, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.field) + " \"" + c.text + "\" admin=" + std::to_string(c.administrator));
        // The user is handed over when the editor is made, so every case builds a new editor
        // before loading an empty connection into it. Membership of "sudo" is what makes this user
        // an administrator.
        makeEditor(userInGroups(c.administrator ? std::vector<std::string>{"users", "sudo"} : std::vector<std::string>{"users"}));
        editor->initWithConnection(nullptr);
        auto &field = std::string(c.field) == "ssh" ? *editor->sshPortField
                      : std::string(c.field) == "local" ? *editor->localPortField
                                                         : *editor->remoteHostPortField;
        type(field, c.text);
        expectMarker(field, c.marker, c.messagePart);
        // A second look at the same marker: besides the part listed in the table, the message for
        // a low local port must name the current user in full. For "1024" no marker is expected,
        // so the name plays no part there.
        if (std::string(c.field) == "local") expectMarker(field, c.marker, QMSUser::currentUser()->fullName());
    }
}

// Root, or a process holding CAP_NET_BIND_SERVICE, binds a port below 1024 itself: no warning
// and no refusal, administrator or not.
TEST_F(LocalForwardRulesTest, APrivilegedProcessMayUseALowLocalPort) {
    for (bool administrator : {false, true}) {
        auto user = userInGroups(administrator ? std::vector<std::string>{"sudo"} : std::vector<std::string>{"users"});
        // The check says yes to whatever port it is asked about, so the result does not hang on
        // the rights of the process that runs the tests. It is set on the user before the editor
        // is made with that user.
        user->setPortBindingCheck([](long) { return true; });
        makeEditor(user);
        editor->initWithConnection(nullptr);
        type(*editor->localPortField, "80");
        expectMarker(*editor->localPortField, std::nullopt, "");
    }
}

TEST_F(LocalForwardRulesTest, AnErrorMarkerKeepsSubmissionOffUntilItIsMended) {
    editor->initWithConnection(nullptr);
    // A new connection starts with its required fields empty, so Add is off before anything is
    // typed. Name, SSH server, username and remote host are enough to turn it on; the ports are
    // left as they were.
    EXPECT_FALSE(editor->addButton->isEnabled());
    type(*editor->nameField, "Web");
    type(*editor->sshServerField, "ssh.example.org");
    type(*editor->sshUsernameField, "alice");
    type(*editor->remoteHostField, "10.0.0.5");
    EXPECT_TRUE(editor->addButton->isEnabled());
    type(*editor->localPortField, "80");  // a standard user
    EXPECT_FALSE(editor->addButton->isEnabled());
    type(*editor->localPortField, "8080");
    EXPECT_TRUE(editor->addButton->isEnabled());
    // Emptying a required field turns Add off again even though it had been filled, so the state
    // is worked out anew after each edit and not just once.
    type(*editor->remoteHostField, "");
    EXPECT_FALSE(editor->addButton->isEnabled());
}

TEST_F(LocalForwardRulesTest, AddressRules) {
    editor->initWithConnection(nullptr);
    // "*" is good for the local address, which names an interface to listen on, but not for the
    // remote host, which has to be one machine to connect to. Likewise an empty local address only
    // warns, because "localhost" stands in for it, while the empty hosts and username are errors.
    expectFieldCases({
        {editor->localAddressField, "*", std::nullopt, ""},
        {editor->localAddressField, "", kWarning, "\"localhost\" will be used for the default value"},
        {editor->localAddressField, "bad host!", kError, "an interface on this host"},
        {editor->localAddressField, "127.0.0.1", std::nullopt, ""},
        {editor->remoteHostField, "", kError, "The remote host host name or IP address"},
        {editor->remoteHostField, "*", kError, "\"*\" does not appear to be a valid IP or hostname. Please check"},
        {editor->remoteHostField, "db.internal", std::nullopt, ""},
        {editor->sshServerField, "", kError, "The remote SSH server host name or IP address is required"},
        {editor->sshServerField, "a_b", kError, "\"a_b\" does not appear"},
        {editor->sshServerField, "10.1.2.3", std::nullopt, ""},
        {editor->sshUsernameField, "", kError, "An SSH username must be supplied"},
    });
}

TEST_F(LocalForwardRulesTest, ATakenNameIsRefusedUnlessItIsTheEditedConnectionsOwn) {
    auto web = addConnection("Web", {});
    editor->initWithConnection(nullptr);
    type(*editor->nameField, "Web");
    auto shown = marker(*editor->nameField);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->first, kError);
    EXPECT_EQ(shown->second, "A local forward connection with the name \"Web\" already exists. Please select another name.");
    type(*editor->nameField, "Mail");
    EXPECT_FALSE(marker(*editor->nameField));

    // The same name typed into the editor of the connection that holds it is no clash. The detour
    // through "Renamed" makes "Web" a real change of text, so the rule is put to the test and not
    // just the loaded value.
    editor->initWithConnection(web);
    type(*editor->nameField, "Renamed");
    type(*editor->nameField, "Web");
    EXPECT_FALSE(marker(*editor->nameField));
    type(*editor->nameField, "");
    ASSERT_TRUE(marker(*editor->nameField));
    EXPECT_NE(marker(*editor->nameField)->second.find("\"Authentication Server\""), std::string::npos);
}

// A cleared or unreadable number never stays in the field: it is replaced at the end of editing,
// and the reconnect time is checked in the editor's config as well. With no stored connection the
// built-in default is used, 30 seconds for reconnecting and 5 for the alive count.
TEST_F(LocalForwardRulesTest, ClearedNumbersTakeTheStoredValueOrTheDefault) {
    editor->initWithConnection(nullptr);
    type(*editor->autoReconnectTime, "");
    EXPECT_EQ(editor->autoReconnectTime->stringValue(), "30");
    EXPECT_EQ(editor->config.integer(ConnectionConfigKey::reconnectInterval), 30);
    type(*editor->sshServerAliveCountMax, "x");
    EXPECT_EQ(editor->sshServerAliveCountMax->stringValue(), "5");

    auto stored = addConnection("Stored", Dictionary{{"reconnectInterval", 90}});
    editor->initWithConnection(stored);
    // Typing 45 changes the editor's working config but not the stored connection. Clearing the
    // field therefore gives 90, the stored value, and neither the 45 typed last nor the default of
    // 30.
    type(*editor->autoReconnectTime, "45");
    EXPECT_EQ(editor->config.integer(ConnectionConfigKey::reconnectInterval), 45);
    type(*editor->autoReconnectTime, "");
    EXPECT_EQ(editor->autoReconnectTime->stringValue(), "90");
    EXPECT_EQ(editor->config.integer(ConnectionConfigKey::reconnectInterval), 90);
}

TEST_F(LocalForwardRulesTest, TurningTheProxyOffClearsItsMarkersAndCredentials) {
    editor->initWithConnection(nullptr);
    appkit_test::click(*editor->useHTTPProxyBox);
    EXPECT_TRUE(editor->httpProxyAddressField->isEnabled());
    // Two different ways to earn a marker, an empty address and a port above 65535, so that
    // switching the proxy off has something to clear on both fields.
    type(*editor->httpProxyAddressField, "");
    type(*editor->httpProxyPortField, "99999");
    EXPECT_TRUE(marker(*editor->httpProxyAddressField));
    EXPECT_TRUE(marker(*editor->httpProxyPortField));
    appkit_test::click(*editor->useHTTPPasswordBox);
    EXPECT_TRUE(editor->httpProxyUsernameField->isEnabled());

    // The password box is still ticked at this point, yet the username field must go off too: it
    // needs the proxy box as well as its own.
    appkit_test::click(*editor->useHTTPProxyBox);
    EXPECT_FALSE(marker(*editor->httpProxyAddressField));
    EXPECT_FALSE(marker(*editor->httpProxyPortField));
    EXPECT_FALSE(editor->httpProxyAddressField->isEnabled());
    EXPECT_FALSE(editor->httpProxyUsernameField->isEnabled());
    // The fallback of -1 tells a 0 that was really written from a key that is missing.
    EXPECT_EQ(editor->config.integer(ConnectionConfigKey::useHTTPProxy, -1), 0);
}

// The captions of the HTTP-proxy fields ("Username:", "Password:" and the ":" before the port)
// fade with their fields: disabled and drawn as light as disabled text while the proxy (or its
// password) is off, dark again once it is on.
TEST_F(LocalForwardRulesTest, TheHTTPProxyCaptionsFadeWithTheirFields) {
    editor->initWithConnection(nullptr);
    auto page = editor->httpProxyUsernameField->superview();
    ASSERT_TRUE(page);
    // The labels on the row of field (same vertical centre), by their texts.
    auto captionsBeside = [&](const View &field) {
        // Labels are told from input fields by being neither editable nor bezeled. Frames can be
        // compared directly because the labels and the fields have the same superview, and a
        // difference under 4 points counts as the same row.
        std::map<std::string, std::shared_ptr<TextField>> found;
        for (const auto &v : page->subviews())
            if (auto label = std::dynamic_pointer_cast<TextField>(v); label && !label->isEditable() && !label->isBezeled() &&
                                                                       std::abs(label->frame().midY() - field.frame().midY()) < 4)
                found[label->stringValue()] = label;
        return found;
    };
    auto credentials = captionsBeside(*editor->httpProxyUsernameField);
    auto address = captionsBeside(*editor->httpProxyPortField);
    // Looking up a text that is not in the map yields a null pointer, so a caption that was
    // renamed or moved off its row stops the test at the next line and is not dereferenced later.
    const std::vector<std::shared_ptr<TextField>> captions{credentials["Username:"], credentials["Password:"], address[":"]};
    for (const auto &caption : captions) ASSERT_TRUE(caption);
    // The darkest luminance of a caption as drawn.
    auto darkest = [](TextField &caption) {
        // The search starts at 255, white, and keeps the smallest grey value. Without a bitmap it
        // stays at 255, which the check for dark captions rejects.
        auto drawn = renderViewToBitmap(caption);
        int least = 255;
        if (drawn)
            for (std::uint8_t g : drawn->grey8()) least = std::min(least, int(g));
        return least;
    };
    // The limits lie apart on purpose: black at a quarter strength over white comes to about 191,
    // well above 140, while full-strength text must fall below 100. A caption between the two
    // fails either way.
    auto expectFaded = [&](bool faded, const char *when) {
        for (const auto &caption : captions) {
            EXPECT_EQ(caption->isEnabled(), !faded) << caption->stringValue() << " " << when;
            // Disabled text is drawn at a quarter of the label colour; a thin ":" never quite black.
            if (faded)
                EXPECT_GT(darkest(*caption), 140) << caption->stringValue() << " " << when;
            else
                EXPECT_LT(darkest(*caption), 100) << caption->stringValue() << " " << when;
        }
    };
    ASSERT_FALSE(editor->useHTTPProxyBox->isOn());
    expectFaded(true, "with the proxy off");
    appkit_test::click(*editor->useHTTPProxyBox);
    appkit_test::click(*editor->useHTTPPasswordBox);
    ASSERT_TRUE(editor->httpProxyUsernameField->isEnabled());
    expectFaded(false, "with the proxy and its password on");
    // Only the proxy box is unticked here, the password box staying on, so this also shows that
    // the credentials' captions follow both boxes.
    appkit_test::click(*editor->useHTTPProxyBox);
    expectFaded(true, "with the proxy off again");
}

// A screen reader tells the SSH login's fields from the HTTP proxy's, which share their
// captions, and names the stepper beside the reconnect seconds.
TEST_F(LocalForwardRulesTest, FieldsThatShareACaptionHaveNamesThatTellThemApart) {
    editor->initWithConnection(nullptr);
    const std::string sshUser = accessibility::nameOf(editor->sshUsernameField), proxyUser = accessibility::nameOf(editor->httpProxyUsernameField);
    const std::string sshPassword = accessibility::nameOf(editor->sshPasswordField),
                      proxyPassword = accessibility::nameOf(editor->httpProxyPasswordField);
    EXPECT_EQ(proxyUser, "HTTP proxy username");
    EXPECT_EQ(proxyPassword, "HTTP proxy password");
    // Without this, an SSH field that had no name at all would pass the comparison with the
    // proxy's name below.
    EXPECT_FALSE(sshUser.empty());
    EXPECT_NE(sshUser, proxyUser);
    EXPECT_NE(sshPassword, proxyPassword);
    EXPECT_EQ(accessibility::nameOf(editor->autoReconnectStepper), "Seconds before reconnecting");
}

TEST_F(LocalForwardRulesTest, TheIdentityBoxWithoutAFileBlocksSubmission) {
    // The stored settings fill the required fields, so Add starts on and its later changes can be
    // put down to the identity box alone.
    auto stored = addConnection("Keys", Dictionary{{"sshServer", "h.example"}, {"sshUsername", "u"}, {"remoteHost", "db"}});
    editor->initWithConnection(stored);
    EXPECT_TRUE(editor->addButton->isEnabled());
    appkit_test::click(*editor->useCustomIDBox);
    EXPECT_EQ(editor->config.integer(ConnectionConfigKey::useCustomIdentity), 1);
    EXPECT_TRUE(editor->sshIdentityField->isEnabled());
    EXPECT_FALSE(editor->addButton->isEnabled());
    // Ticking the box checks the empty path at once, without any typing in the field. The text
    // sought is compared letter for letter, so it must be spelt just as the editor's message
    // spells it.
    ASSERT_TRUE(marker(*editor->sshIdentityField));
    EXPECT_NE(marker(*editor->sshIdentityField)->second.find("valid SSH identitfy file"), std::string::npos);
    type(*editor->sshIdentityField, "~/missing-key");
    EXPECT_NE(marker(*editor->sshIdentityField)->second.find("no longer exists"), std::string::npos);
    EXPECT_FALSE(editor->addButton->isEnabled());

    // Unticking the box is enough to lift the block, although the path typed before still names no
    // existing file.
    appkit_test::click(*editor->useCustomIDBox);
    EXPECT_FALSE(marker(*editor->sshIdentityField));
    EXPECT_TRUE(editor->addButton->isEnabled());
}

TEST_F(LocalForwardRulesTest, WithTheScriptOnAnEmptyServerGetsNoMarkerButStaysRequired) {
    editor->initWithConnection(nullptr);
    type(*editor->nameField, "Scripted");
    type(*editor->sshUsernameField, "u");
    type(*editor->remoteHostField, "db");
    appkit_test::click(*editor->useScriptBox);
    EXPECT_FALSE(editor->sshServerField->isEnabled());
    EXPECT_TRUE(editor->scriptField->isEnabled());
    // The field is disabled and cannot be typed into, so the end of editing is reported directly.
    // Add stays off without any marker to explain it, so a missing required value blocks
    // submission by itself.
    editor->fieldDidEndEditing(*editor->sshServerField);
    EXPECT_FALSE(marker(*editor->sshServerField));
    EXPECT_FALSE(editor->addButton->isEnabled());
}

TEST_F(RemoteForwardRulesTest, RemoteSideRulesAndTexts) {
    editor->initWithConnection(nullptr);
    // The cases run in order on one editor, and the last one for a field leaves its value behind.
    // The config checks below rely on "localhost", "*" and "8080" coming last for their fields.
    expectFieldCases({
        {editor->localAddressField, "", kError, "The local host host name or IP address to forward the connection to is required"},
        {editor->localAddressField, "*", kError, "\"*\" does not appear to be a valid IP or hostname. Please check"},
        {editor->localAddressField, "localhost", std::nullopt, ""},
        {editor->remoteHostField, "", kWarning, "only programs local to the SSH server will have access"},
        {editor->remoteHostField, "bad host!", kError, "an interface on the SSH server"},
        {editor->remoteHostField, "*", std::nullopt, ""},
        {editor->remoteHostPortField, "80", kWarning, "typically requires administrative (root) privileges"},
        {editor->remoteHostPortField, "8080", std::nullopt, ""},
        {editor->localPortField, "80", std::nullopt, ""},
        {editor->localPortField, "", kWarning, "chosen randomly"},
        {editor->localPortField, "0", kError, "is not a valid port number"},
    });
    // The keys the remote editor's fields edit.
    EXPECT_EQ(editor->config.string("localHost"), "localhost");
    EXPECT_EQ(editor->config.string("remoteBindAddress"), "*");
    EXPECT_EQ(editor->config.string("remoteBindPort"), "8080");
}

TEST_F(RemoteForwardRulesTest, TheUnusedHTTPProxyPortCarriesNoMarker) {
    editor->initWithConnection(nullptr);
    ASSERT_FALSE(editor->httpProxyPortField->isEnabled());
    ASSERT_TRUE(editor->httpProxyPortField->stringValue().empty());
    // Nothing is typed: the same call on the same empty port gives no marker while the proxy is
    // off and one after it is turned on, so the rule looks at the box and not just at the text.
    editor->fieldDidEndEditing(*editor->httpProxyPortField);
    EXPECT_FALSE(marker(*editor->httpProxyPortField));

    // Once the proxy is used, the empty port is the random default again and says so.
    appkit_test::click(*editor->useHTTPProxyBox);
    editor->fieldDidEndEditing(*editor->httpProxyPortField);
    ASSERT_TRUE(marker(*editor->httpProxyPortField));
    EXPECT_NE(marker(*editor->httpProxyPortField)->second.find("chosen randomly"), std::string::npos);
}

TEST_F(RemoteForwardRulesTest, NameErrorsUseTheRemoteTextsAndBeepWhenTheyAppear) {
    addConnection("Mail", {});
    editor->initWithConnection(nullptr);
    // The counter belongs to the shared application and may already have counted beeps, so only
    // the difference is tested. The beep comes when a marker appears, not when its message
    // changes: "Mail" adds one, the empty name none.
    const int beeps = Application::shared().beepCount();
    type(*editor->nameField, "Mail");
    ASSERT_TRUE(marker(*editor->nameField));
    EXPECT_EQ(marker(*editor->nameField)->second,
              "A remote forward connection with the name \"Mail\" already exists. Please select another name.");
    EXPECT_EQ(Application::shared().beepCount(), beeps + 1);
    type(*editor->nameField, "");
    EXPECT_NE(marker(*editor->nameField)->second.find("\"Mail Quillmoor\""), std::string::npos);
    EXPECT_EQ(Application::shared().beepCount(), beeps + 1);  // the marker was already shown
}

TEST_F(ProxyRulesTest, AutomaticProxyConfigurationNeedsDesktopProxySettingsNotAnAdministrator) {
    auto stored = addConnection("Socks", Dictionary{{"autoConfigProxy", 1}});

    // A standard user (the fixture's) may turn it on and off where the desktop has proxy settings.
    sys::DesktopProxySettings::setAvailableForTesting(true);
    makeEditor(userInGroups({"users"}));
    editor->initWithConnection(stored);
    EXPECT_TRUE(editor->autoConfigProxy->isEnabled());
    appkit_test::click(*editor->autoConfigProxy);
    EXPECT_EQ(editor->config.integer("autoConfigProxy", -1), 0);
    appkit_test::click(*editor->autoConfigHelp);
    const std::string help = editor->autoConfigHelp->popoverMessage();
    EXPECT_NE(help.find("the desktop's proxy settings"), std::string::npos) << help;
    EXPECT_EQ(help.find("administrative"), std::string::npos) << help;
    EXPECT_EQ(editor->autoConfigHelp->popoverDismissText(), "Close");

    // Without them the stored choice shows, the box is disabled and its help says why.
    sys::DesktopProxySettings::setAvailableForTesting(false);
    makeEditor(userInGroups({"admin"}));
    editor->initWithConnection(stored);
    // The box is on again because the click in the first half changed that editor's config only;
    // the stored connection still holds 1. Being in "admin" does not enable the box.
    EXPECT_TRUE(editor->autoConfigProxy->isOn());
    EXPECT_FALSE(editor->autoConfigProxy->isEnabled());
    editor->initWithConnection(nullptr);
    EXPECT_FALSE(editor->autoConfigProxy->isEnabled());
    appkit_test::click(*editor->autoConfigHelp);
    EXPECT_NE(editor->autoConfigHelp->popoverMessage().find("has no proxy settings that Tallowgate can change"),
              std::string::npos);
    sys::DesktopProxySettings::setAvailableForTesting(std::nullopt);
}

}  // namespace

namespace {

// The custom SSH options while their box is unticked: kept, but greyed, not editable and out of
// the Tab order; ticking the box makes them a field to type in again.
TEST_F(LocalForwardRulesTest, CustomSSHOptionsFollowTheirBox) {
    editor->initWithConnection(nullptr);
    // Appearance and behaviour are checked together, since the text view has to be switched by
    // hand in several ways: editing, Tab order, text colour and background.
    auto options = editor->customSSHOptions;
    auto box = editor->useCustomSSHOptionsBox;
    ASSERT_TRUE(options && box);
    ASSERT_FALSE(box->isOn());
    EXPECT_FALSE(options->isEditable());
    EXPECT_FALSE(options->canBecomeKeyView()) << "out of the Tab order";
    EXPECT_EQ(options->textColor(), Color::disabledControlTextColor());
    EXPECT_NE(options->backgroundColor(), Color::textBackgroundColor()) << "not drawn as a white field";
    // The handle is held weakly and may be absent, in which case there is nothing to hide. A
    // hidden ancestor counts as well as the handle's own flag.
    if (auto grip = editor->customOptionsResizeHandle.lock()) {
        EXPECT_TRUE(grip->isHiddenOrHasHiddenAncestor());
    }

    ASSERT_TRUE(appkit_test::click(*box));
    EXPECT_TRUE(options->isEditable());
    EXPECT_TRUE(options->canBecomeKeyView());
    EXPECT_EQ(options->backgroundColor(), Color::textBackgroundColor());
    EXPECT_EQ(editor->config.integer("addSSHOptions"), 1);

    // A second click must undo the first, and the config must hold an explicit 0.
    ASSERT_TRUE(appkit_test::click(*box));
    EXPECT_FALSE(options->isEditable());
    EXPECT_EQ(editor->config.integer("addSSHOptions"), 0);
}

}  // namespace

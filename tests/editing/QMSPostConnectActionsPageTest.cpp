// The After Connect page: the URL rules, the scheme pop-up and the generated URL, the checks
// before storing (order, messages, focus), the blocks' collapse and the action row's positions,
// and loading and saving every key.

#include "EditorFixture.h"

#include "platform/appkit/Menu.h"
#include "platform/appkit/TextView.h"
#include "platform/appkit/WindowRenderer.h"

using namespace appkit;
using editortest::EditorFixture;
using foundation::Dictionary;
using foundation::Value;

namespace {

const std::string kWebRule = "Use a complete HTTP or HTTPS URL without a username or password.";
const std::string kCustomRule = "Enter a complete URL, including its scheme.";

// A script of exactly bytes UTF-8 bytes, made mostly of three-byte characters.
std::string scriptOfBytes(size_t bytes) {
    std::string s;
    while (s.size() + 3 <= bytes) s += "\xE2\x82\xAC";  // the euro sign
    while (s.size() < bytes) s += "x";
    return s;
}

template <class Editor>
class PageTest : public EditorFixture<Editor> {
protected:
    using Base = EditorFixture<Editor>;
    // A new connection with the required fields and a password, so submitting asks nothing.
    void startNew() {
        Base::completions->responses.clear();
        Base::editor->initWithConnection(nullptr);
        Base::type(*Base::editor->nameField, "Web");
        Base::type(*Base::editor->sshServerField, "ssh.example.org");
        Base::type(*Base::editor->sshUsernameField, "alice");
        // The forward's required target: the local host of a remote forward, else the remote host.
        if (Base::editor->type == ConnectionTypeRemoteForward) Base::type(*Base::editor->localAddressField, "10.0.0.5");
        else if (Base::editor->remoteHostField) Base::type(*Base::editor->remoteHostField, "10.0.0.5");
        Base::type(*Base::editor->sshPasswordField, "pw");
    }
    void chooseAction(PostConnectActionKind tag) {
        auto &picker = *Base::editor->postConnectActionPicker;
        ASSERT_GE(picker.indexOfItemWithTag(tag), 0) << tag;
        ASSERT_TRUE(appkit_test::choosePopUpItem(picker, *Base::scope.responder, picker.indexOfItemWithTag(tag)));
    }
    void setScript(Button &enable, TextView &text, bool on, const std::string &script) {
        if (enable.isOn() != on) appkit_test::click(enable);
        text.selectAll();
        text.insertText(script);
    }
    // Submits; the refusal's toast text, or "" when the editor stored.
    std::string submit() {
        appkit_test::click(*Base::editor->addButton);
        if (!Base::completions->responses.empty()) return "";
        return Base::toastText();
    }
    // The view holding the keyboard focus (a text field's editor counts as the field).
    std::shared_ptr<View> focused() {
        if (auto field = appkit_test::focusedField(Base::host)) return field;
        return std::dynamic_pointer_cast<View>(Base::host->firstResponder());
    }
    // Frames of every direct subview of the page, and the page's height constraint.
    std::vector<Rect> pageFrames() {
        std::vector<Rect> frames;
        for (auto &v : Base::editor->postConnectTabViewItem->view()->subviews()) frames.push_back(v->frame());
        frames.push_back({0, 0, 0, Base::editor->postConnectContentHeightConstraint->constant()});
        return frames;
    }
};

using LocalPageTest = PageTest<QMSLocalForwardWindowController>;
using RemotePageTest = PageTest<QMSRemoteForwardWindowController>;
using ProxyPageTest = PageTest<QMSProxyWindowController>;

TEST(PostConnectURLRulesTest, WebAndCustomRules) {
    struct Case {
        const char *text;
        bool web, custom;
    } cases[] = {
        {"http://example.test/", true, true},
        {"  HTTPS://Example.test:8443/a%20b?q#f \n", true, true},
        {"HtTp://example.test", true, true},
        {"https://user@example.test/", false, true},
        {"https://user:secret@example.test/", false, true},
        {"http:///path-only", false, true},
        {"smb://server/share", false, true},
        {"vnc://127.0.0.1:5900", false, true},
        {"example.test/path", false, false},
        {"", false, false},
        {"http://exa mple.test/", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(QMSConnectionWindowController::isValidPostConnectURL(c.text), c.web);
        EXPECT_EQ(QMSConnectionWindowController::isValidCustomPostConnectURL(c.text), c.custom);
    }
}

TEST_F(LocalPageTest, TheSchemePopUpRewritesATypedWebURLAndLeavesOtherTextAlone) {
    editor->initWithConnection(nullptr);
    chooseAction(PostConnectActionOpenURL);
    auto &scheme = *editor->postConnectSchemePicker;
    // Typing an https URL makes the pop-up follow it.
    type(*editor->postConnectPreviewField, "https://Intranet.test:8443/a%20b?x=%2F#top");
    EXPECT_EQ(scheme.selectedItem()->tag(), 2);
    EXPECT_TRUE(editor->postConnectURLCustomized);
    // Back to HTTP rewrites only the scheme, escapes as typed.
    ASSERT_TRUE(appkit_test::choosePopUpItem(scheme, *scope.responder, "HTTP"));
    EXPECT_EQ(editor->postConnectPreviewField->stringValue(), "http://Intranet.test:8443/a%20b?x=%2F#top");
    // Other schemes, and text without one, stay as typed.
    for (const char *text : {"ftp://files.test/x%20y", "intranet.test/a%20b"}) {
        SCOPED_TRACE(text);
        type(*editor->postConnectPreviewField, text);
        ASSERT_TRUE(appkit_test::choosePopUpItem(scheme, *scope.responder, "HTTPS"));
        EXPECT_EQ(editor->postConnectPreviewField->stringValue(), text);
        ASSERT_TRUE(appkit_test::choosePopUpItem(scheme, *scope.responder, "HTTP"));
    }
}

TEST_F(LocalPageTest, TheGeneratedURLFollowsTheLocalAddressPortAndScheme) {
    editor->initWithConnection(nullptr);
    chooseAction(PostConnectActionOpenURL);
    type(*editor->localPortField, "8080");
    EXPECT_EQ(editor->postConnectPreviewField->stringValue(),
              QMSConnection::localForwardWebURLForAddress("localhost", 8080, "http").value_or("?"));
    ASSERT_TRUE(appkit_test::choosePopUpItem(*editor->postConnectSchemePicker, *scope.responder, "HTTPS"));
    EXPECT_EQ(editor->postConnectPreviewField->stringValue(),
              QMSConnection::localForwardWebURLForAddress("localhost", 8080, "https").value_or("?"));
    type(*editor->localAddressField, "127.0.0.2");
    EXPECT_EQ(editor->postConnectPreviewField->stringValue(), "https://127.0.0.2:8080");
    // No valid port: no URL, and saving "Open URL" is refused.
    editor->localPortField->setPlaceholderString("none");
    type(*editor->localPortField, "");
    EXPECT_EQ(editor->postConnectPreviewField->stringValue(), "");
    EXPECT_FALSE(editor->postConnectURLCustomized);
    Dictionary saved = editor->configurationForSave();
    EXPECT_FALSE(saved.contains("postConnectURL"));
    EXPECT_EQ(saved.string("postConnectScheme"), "https");
}

TEST_F(LocalPageTest, ChecksRunInOrderWithTheirMessagesAndFocus) {
    struct Case {
        PostConnectActionKind action;
        std::string url;
        bool scriptOn;
        std::string script;
        std::string message;  // "" when it stores
        std::string focus;    // the accessibility label of the focused control
    } cases[] = {
        {PostConnectActionOpenURL, "ftp://files.test/", true, "", kWebRule, "Local URL:"},
        {PostConnectActionOpenURL, "https://bob@web.test/", false, "", kWebRule, "Local URL:"},
        {PostConnectActionOpenURL, "https://web.test/", true, " \n\t", "Enter a local script before enabling it.", "Local script"},
        {PostConnectActionOpenVNC, "not a url", true, scriptOfBytes(4097), "Local script must be 4096 bytes or shorter.", "Local script"},
        {PostConnectActionNone, "not a url", true, scriptOfBytes(4096), "", ""},
        {PostConnectActionOpenVNC, "not a url", false, "", "", ""},
        {PostConnectActionOpenURL, "  https://web.test/status \n", false, "", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url + " / " + std::to_string(c.script.size()));
        startNew();
        chooseAction(c.action);
        type(*editor->postConnectPreviewField, c.url);
        setScript(*editor->localCommandEnabledCheckbox, *editor->localCommandTextView, c.scriptOn, c.script);
        EXPECT_EQ(submit(), c.message);
        if (!c.message.empty()) {
            EXPECT_TRUE(completions->responses.empty());
            ASSERT_TRUE(focused());
            EXPECT_EQ(focused()->accessibilityLabel(), c.focus);
        }
        makeEditor(editor->user);
    }
}

TEST_F(RemotePageTest, CustomURLsAndRemoteScriptChecks) {
    const std::string transport =
        "Remote scripts require the built-in SSH transport. Disable custom SSH options and hostname scripts.";
    struct Case {
        std::string url;
        bool localOn, remoteOn;
        std::string remote;
        const char *option;  // a key of config set to 1 before submitting, or nullptr
        std::string message;
    } cases[] = {
        {"intranet.test/status", false, false, "", nullptr, kCustomRule},
        {"smb://files.test/share", false, false, "", nullptr, ""},
        {"", false, false, "", nullptr, ""},
        {"", true, true, "", nullptr, "Enter a local script before enabling it."},
        {"", false, true, "\n  ", nullptr, "Enter a remote script before enabling it."},
        {"", false, true, scriptOfBytes(4097), nullptr, "Remote script must be 4096 bytes or shorter."},
        {"", false, true, "uptime", "addSSHOptions", transport},
        {"", false, true, "uptime", "useScriptForHostname", transport},
        {"", false, true, scriptOfBytes(4096), nullptr, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url + " / " + c.message);
        startNew();
        chooseAction(PostConnectActionOpenURL);
        type(*editor->postConnectPreviewField, c.url);
        setScript(*editor->localCommandEnabledCheckbox, *editor->localCommandTextView, c.localOn, "");
        setScript(*editor->remoteScriptEnabledCheckbox, *editor->remoteScriptTextView, c.remoteOn, c.remote);
        if (c.option) editor->config.set(c.option, 1);
        EXPECT_EQ(submit(), c.message);
        if (c.message == transport || c.message.find("remote script") != std::string::npos) {
            EXPECT_EQ(focused(), editor->remoteScriptTextView);
        }
        makeEditor(editor->user);
    }
}

TEST_F(ProxyPageTest, TheProxyBrowserTakesAnOptionalWebURL) {
    for (const auto &[url, message] : std::vector<std::pair<std::string, std::string>>{
             {"", ""}, {"https://u@web.test/", kWebRule}, {"smb://files.test/", kWebRule}, {"https://web.test/", ""}}) {
        SCOPED_TRACE(url);
        startNew();
        chooseAction(PostConnectActionOpenProxyBrowser);
        type(*editor->postConnectPreviewField, url);
        EXPECT_EQ(submit(), message);
        makeEditor(editor->user);
    }
}

TEST_F(RemotePageTest, CollapsingAndExpandingTheBlocksRestoresTheLayout) {
    editor->initWithConnection(nullptr);
    auto &local = *editor->localCommandEnabledCheckbox;
    auto &remote = *editor->remoteScriptEnabledCheckbox;
    ASSERT_FALSE(local.isOn());
    ASSERT_FALSE(remote.isOn());
    const auto collapsed = pageFrames();
    const double height = editor->postConnectContentHeightConstraint->constant();
    appkit_test::click(local);
    EXPECT_EQ(editor->postConnectContentHeightConstraint->constant(), height + 170);
    EXPECT_FALSE(editor->localCommandScrollView->isHidden());
    appkit_test::click(remote);
    EXPECT_EQ(editor->postConnectContentHeightConstraint->constant(), height + 340);
    EXPECT_FALSE(editor->remoteScriptShellPicker->isHidden());
    const auto expanded = pageFrames();
    // Repeated updates with unchanged boxes move nothing.
    editor->updateLocalCommandControls();
    editor->updateRemoteScriptControls();
    editor->updatePostConnectActionControls();
    EXPECT_EQ(pageFrames(), expanded);
    // Off and on again in another order gives the same frames.
    appkit_test::click(local);
    appkit_test::click(remote);
    EXPECT_EQ(pageFrames(), collapsed);
    appkit_test::click(remote);
    appkit_test::click(local);
    EXPECT_EQ(pageFrames(), expanded);
    EXPECT_TRUE(editor->remoteScriptTextView->isEditable());
    appkit_test::click(remote);
    EXPECT_FALSE(editor->remoteScriptTextView->isEditable());
    EXPECT_TRUE(editor->remoteScriptShellPicker->isHidden());
}

TEST_F(ProxyPageTest, TheActionRowTakesItsThreePositions) {
    editor->initWithConnection(nullptr);
    const Rect expanded = editor->postConnectActionPickerExpandedFrame;
    const double height = editor->postConnectExpandedHeight;
    struct Case {
        PostConnectActionKind action;
        double offset;
        bool browserShown, urlShown;
    } cases[] = {
        {PostConnectActionOpenURL, 0, true, true},
        {PostConnectActionOpenProxyBrowser, 80, false, true},
        {PostConnectActionNone, editor->postConnectCompactOffset, false, false},
    };
    EXPECT_GT(editor->postConnectCompactOffset, 80);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.action);
        chooseAction(c.action);
        EXPECT_EQ(editor->postConnectActionPicker->frame().minY(), expanded.minY() - c.offset);
        EXPECT_EQ(editor->postConnectContentHeightConstraint->constant(), height - c.offset);
        EXPECT_EQ(editor->postConnectBrowserPicker->isHidden(), !c.browserShown);
        EXPECT_EQ(editor->postConnectPreviewField->isHidden(), !c.urlShown);
        EXPECT_TRUE(editor->postConnectSchemePicker->isHidden());
        EXPECT_TRUE(editor->postConnectVNCPicker->isHidden());
    }
    // "Do nothing" leaves the action row 16 points above the Local Script title.
    EXPECT_EQ(editor->postConnectActionPicker->frame().minY() - editor->localCommandTitleLabel->frame().maxY(), 16);
    EXPECT_EQ(editor->postConnectHelpLabel->isHidden(), true);
    chooseAction(PostConnectActionOpenProxyBrowser);
    EXPECT_EQ(editor->postConnectHelpLabel->stringValue(),
              "Opens a separate Chrome, Edge or Chromium window through this SOCKS proxy. URL is optional.");
}

TEST_F(LocalPageTest, EveryKeyLoadsAndSavesBack) {
    Dictionary stored{{"sshServer", "h"},
                      {"sshUsername", "u"},
                      {"remoteHost", "db"},
                      {"postConnectAction", 2},
                      {"postConnectOpenOnReconnect", 1},
                      {"postConnectScheme", "HTTPS"},
                      {"postConnectURL", "https://web.test/"},
                      {"postConnectBrowserBundleID", "gone-browser.desktop"},
                      {"postConnectVNCBundleID", "gone-viewer.desktop"},
                      {"postConnectVNCUsername", " viewer \n"},
                      {"vncPassword", "legacy"},
                      {"localCommandEnabled", 1},
                      {"localCommandOnReconnect", 1},
                      {"localCommandScript", "echo up\n"},
                      {"remoteScriptEnabled", 1},
                      {"remoteScriptText", "kept"}};
    auto record = addConnection("Web", stored);
    editor->initWithConnection(record);
    EXPECT_EQ(editor->postConnectActionPicker->selectedItem()->tag(), PostConnectActionOpenVNC);
    EXPECT_EQ(editor->postConnectSchemePicker->selectedItem()->tag(), 2);
    EXPECT_TRUE(editor->postConnectURLCustomized);
    EXPECT_TRUE(editor->localCommandStopOnErrorCheckbox->isOn());  // missing reads as on
    EXPECT_EQ(editor->postConnectBrowserPicker->titleOfSelectedItem(), "Unavailable browser (gone-browser.desktop)");
    EXPECT_EQ(editor->postConnectVNCPicker->titleOfSelectedItem(), "Unavailable VNC app (gone-viewer.desktop)");
    EXPECT_FALSE(editor->remoteScriptEnabledCheckbox);

    Dictionary saved = editor->configurationForSave();
    const Dictionary expected{{"postConnectAction", 2},
                              {"postConnectOpenOnReconnect", 1},
                              {"postConnectScheme", "https"},
                              {"postConnectURL", "https://web.test/"},
                              {"postConnectBrowserBundleID", "gone-browser.desktop"},
                              {"postConnectVNCBundleID", "gone-viewer.desktop"},
                              {"postConnectVNCAppBookmark", ""},
                              {"postConnectVNCAppName", ""},
                              {"postConnectVNCUsername", "viewer"},
                              {"localCommandEnabled", 1},
                              {"localCommandOnReconnect", 1},
                              {"localCommandStopOnError", 1},
                              {"localCommandScript", "echo up\n"}};
    for (const auto &[key, value] : expected) EXPECT_EQ(saved[key], value) << key;
    EXPECT_FALSE(saved.contains("vncPassword"));
    // The remote keys of a local forward stay as stored.
    EXPECT_EQ(saved.integer("remoteScriptEnabled"), 1);
    EXPECT_EQ(saved.string("remoteScriptText"), "kept");

    // The script's text stays when the script is switched off.
    appkit_test::click(*editor->localCommandEnabledCheckbox);
    EXPECT_EQ(editor->configurationForSave().string("localCommandScript"), "echo up\n");
    EXPECT_EQ(editor->configurationForSave().integer("localCommandEnabled"), 0);
}

// A stored script of a switched-off block is greyed out with its editor; ticking "Run local
// script after connecting" shows it as live text, drawn dark like anything typed after it.
TEST_F(LocalPageTest, TickingTheScriptShowsItsStoredTextAsLiveText) {
    auto record = addConnection("Web", {{"sshServer", "h"}, {"sshUsername", "u"}, {"remoteHost", "db"},
                                        {"localCommandEnabled", 0}, {"localCommandScript", "echo connected"}});
    editor->initWithConnection(record);
    auto &text = *editor->localCommandTextView;
    ASSERT_EQ(text.string(), "echo connected");
    appkit_test::click(*editor->localCommandEnabledCheckbox);
    ASSERT_TRUE(editor->localCommandEnabledCheckbox->isOn());
    ASSERT_TRUE(text.isEditable());
    text.setSelectedRange({text.length(), 0});
    text.insertText(" now");
    for (const auto &run : text.textStorage().runs())
        EXPECT_EQ(run.attributes.foregroundColor.value_or(text.textColor().value_or(Color::textColor())), Color::labelColor())
            << text.string().substr(run.range.location, run.range.length);
    auto drawn = renderViewToBitmap(text);
    ASSERT_TRUE(drawn);
    int darkest = 255;
    for (std::uint8_t g : drawn->grey8()) darkest = std::min(darkest, int(g));
    EXPECT_LT(darkest, 60) << "the script is drawn grey";
}

// A restore switches the action off (kind 0) and keeps what it opens: choosing the action again
// brings back the stored URL and browser, which then save as they were.
TEST_F(LocalPageTest, AnActionSwitchedOffKeepsItsSettingsForTheUserToChooseAgain) {
    auto record = addConnection("Web", {{"sshServer", "h"},
                                        {"sshUsername", "u"},
                                        {"remoteHost", "db"},
                                        {"postConnectAction", 0},
                                        {"postConnectURL", "https://web.test/app"},
                                        {"postConnectBrowserBundleID", "gone-browser.desktop"}});
    editor->initWithConnection(record);
    EXPECT_EQ(editor->postConnectActionPicker->selectedItem()->tag(), PostConnectActionNone);
    // Saved while still off, nothing is lost.
    Dictionary off = editor->configurationForSave();
    EXPECT_EQ(off.integer("postConnectAction"), 0);
    EXPECT_EQ(off.string("postConnectURL"), "https://web.test/app");
    chooseAction(PostConnectActionOpenURL);
    EXPECT_EQ(editor->postConnectPreviewField->stringValue(), "https://web.test/app");
    Dictionary on = editor->configurationForSave();
    EXPECT_EQ(on.integer("postConnectAction"), PostConnectActionOpenURL);
    EXPECT_EQ(on.string("postConnectURL"), "https://web.test/app");
    EXPECT_EQ(on.string("postConnectBrowserBundleID"), "gone-browser.desktop");
}

TEST_F(RemotePageTest, TheRemoteBlockLoadsAndSavesItsKeys) {
    auto record = addConnection("Back", {{"remoteScriptEnabled", 1},
                                         {"remoteScriptOnReconnect", 1},
                                         {"remoteScriptStopOnError", 0},
                                         {"remoteScriptText", "uptime"},
                                         {"remoteScriptShell", "powershell"}});
    editor->initWithConnection(record);
    ASSERT_TRUE(editor->remoteScriptEnabledCheckbox);
    EXPECT_EQ(editor->remoteScriptShellPicker->titleOfSelectedItem(), "PowerShell");
    Dictionary saved = editor->configurationForSave();
    EXPECT_EQ(saved.integer("remoteScriptEnabled"), 1);
    EXPECT_EQ(saved.integer("remoteScriptOnReconnect"), 1);
    EXPECT_EQ(saved.integer("remoteScriptStopOnError"), 0);
    EXPECT_EQ(saved.string("remoteScriptText"), "uptime");
    EXPECT_EQ(saved.string("remoteScriptShell"), "powershell");
    // A new connection: POSIX sh, stop on error on.
    editor->initWithConnection(nullptr);
    saved = editor->configurationForSave();
    EXPECT_EQ(saved.string("remoteScriptShell"), "sh");
    EXPECT_EQ(saved.integer("remoteScriptStopOnError"), 1);
    EXPECT_FALSE(saved.contains("postConnectURL"));
    // The action menu of a remote forward.
    std::vector<std::string> titles;
    for (auto &item : editor->postConnectActionPicker->itemArray()) titles.push_back(item->title());
    EXPECT_EQ(titles, (std::vector<std::string>{"Do nothing", "Open URL"}));
}

TEST_F(LocalPageTest, TheLanguageRefreshKeepsTheChosenAction) {
    editor->initWithConnection(nullptr);
    chooseAction(PostConnectActionOpenVNC);
    editor->refreshLocalizedContent();
    EXPECT_EQ(editor->postConnectActionPicker->selectedItem()->tag(), PostConnectActionOpenVNC);
    EXPECT_EQ(editor->postConnectActionPicker->numberOfItems(), 3);
    EXPECT_EQ(editor->postConnectSectionTitleLabel->stringValue(), "After Connect");
    EXPECT_FALSE(editor->postConnectVNCPicker->isHidden());
}

}  // namespace

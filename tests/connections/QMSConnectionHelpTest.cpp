// The forwarding help pages (one web view, reused and reloaded after crashes, captions in the
// current language), the language-change refresh of the pane and the refresh after the tree was
// replaced. The web view is headless here: the tests play the page's part.

#include <regex>

#include <gtest/gtest.h>


#include "connections/QMSConnectionViewController.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/Menu.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/JSON.h"
#include "support/AppKitDriver.h"
#include "support/FileContents.h"
#include "support/TempHome.h"
#include "ViewTestSupport.h"

using namespace appkit;
using foundation::Dictionary;

namespace {

class HelpEditingDouble : public QMSNoConnectionEditing {
public:
    bool editorActive = false;
    int hostPickerRefreshes = 0, resets = 0, cancels = 0, hostEditorEnds = 0;
    Dictionary hostValues;
    std::vector<std::pair<QMSConnection::Pointer, std::optional<Dictionary>>> hostEditorsShown;
    bool isDetailEditorActive() const override { return editorActive; }
    void refreshActiveEditorHostPicker() override { ++hostPickerRefreshes; }
    void resetConnectionWindowControllers() override { ++resets; }
    void cancelActiveEditor() override { ++cancels; }
    void endHostEditor() override { ++hostEditorEnds; }
    Dictionary currentHostEditorValues() const override { return hostValues; }
    void presentHostEditorForHost(const QMSConnection::Pointer &host, const std::optional<Dictionary> &draft,
                                  const std::optional<std::string> &) override {
        hostEditorsShown.emplace_back(host, draft);
    }
};

class HelpPane : public QMSConnectionViewController {
public:
    std::vector<QMSConnection::Pointer> detailsShown;
    int groupPanes = 0;
    void showConnectionDetails(const QMSConnection::Pointer &item) override {
        detailsShown.push_back(item);
        QMSConnectionViewController::showConnectionDetails(item);
    }
    void showConnectionGroups() override {
        ++groupPanes;
        QMSConnectionViewController::showConnectionGroups();
    }
    const void *proxyServiceObject() const override { return this; }
};

using testsupport::readFile;

class HelpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Pages with both placeholders, and translations with markup.
        for (auto name : {"local-forward", "remote-forward", "socks-forward"})
            home.writeFile(std::string("prefix/share/tallowgate/help/") + name + ".html",
                           std::string("<p title=\"x\">") + name + " __LOCAL_LABEL__ / __REMOTE_LABEL__</p>");
        home.writeFile("prefix/share/tallowgate/localization/de.json",
                       R"({"tables": {"Localizable": {"Local": "Lokal <&>", "Remote": "Fern \"1\"", "Back": "Zurück",
                           "Show Logs": "Protokolle zeigen", "Hide Logs": "Protokolle ausblenden"}}})");
        foundation::Bundle::setMainPrefix(home.root() + "/prefix");
        QMSResetLocalizationForTesting();
        QMSSetCurrentLanguage("en");
    }
    void TearDown() override {
        pane.reset();
        QMSResetLocalizationForTesting();
        foundation::Bundle::setMainPrefix("");
    }
    void load(std::vector<QMSConnection::Pointer> sections = {}) {
        auto root = QMSConnections::init();
        for (auto &s : sections) s->setParent(root);
        root->setChildren(sections);
        pane = QMSConnectionViewController::make<HelpPane>();
        pane->editing = editing;
        pane->setRootContents(root);
        pane->view();
    }
    std::shared_ptr<WebView> webView() const { return pane->forwardingHelpWebView; }
    // The information button of a section header: a view sending "showForwardingHelp:" by name.
    void clickInfo(long tag, const std::string &label = {}) {
        auto button = Button::withTitle("");
        button->setTag(tag);
        button->setAccessibilityLabel(label);
        // Sent by name, as the section headers do.
        ASSERT_TRUE(pane->tryToPerform("showForwardingHelp:", button.get()));
    }
    std::shared_ptr<View> helpView(const std::string &identifier) const {
        for (auto &view : pane->detailContainer->subviews())
            if (view->identifier() == identifier && !view->isHidden()) return view;
        return nullptr;
    }
    void changeLanguage(const std::string &code) {
        QMSSetCurrentLanguage(code);
        foundation::NotificationCenter::defaultCenter().post(QMSLanguageDidChangeNotification);
    }

    testsupport::TempHome home;
    appkit_test::AppKitScope scope;
    foundation::ManualClockScope clock;
    std::shared_ptr<HelpEditingDouble> editing = std::make_shared<HelpEditingDouble>();
    std::shared_ptr<HelpPane> pane;
};

TEST_F(HelpTest, OneWebViewIsReusedAndLoadedOnlyForAnotherTypeOrAfterACrash) {
    load();
    clickInfo(ConnectionTypeLocalForward);
    ASSERT_TRUE(pane->forwardingHelpVisible);
    auto view = webView();
    ASSERT_TRUE(view);
    ASSERT_EQ(view->loads().size(), 1u);
    EXPECT_EQ(view->loads()[0].kind, WebView::Load::Kind::HTMLString);
    EXPECT_EQ(view->loads()[0].html, "<p title=\"x\">local-forward Local / Remote</p>");
    EXPECT_EQ(view->loads()[0].baseURL, "file://" + home.root() + "/prefix/share/tallowgate/help/");
    EXPECT_TRUE(view->isHidden());
    // Shown once the captions are applied after the load.
    view->simulateFinish();
    foundation::RunLoop::main().runUntil([&] { return !view->isHidden(); });
    EXPECT_FALSE(view->isHidden());
    EXPECT_EQ(view->evaluatedScripts().back(), QMSForwardingZoneLabelsScript());
    ASSERT_TRUE(helpView("forwardingHelpBack"));
    EXPECT_EQ(std::static_pointer_cast<Button>(helpView("forwardingHelpBack"))->title(), "Back");
    EXPECT_EQ(std::static_pointer_cast<TextField>(helpView("forwardingHelpUseCase"))->stringValue(), "Use case: reach an internal database");

    // The button of the page on screen does nothing.
    clickInfo(ConnectionTypeLocalForward);
    EXPECT_EQ(view->loads().size(), 1u);

    // SOCKS: the same web view, a new load.
    clickInfo(ConnectionTypeSOCKSProxy);
    EXPECT_EQ(webView(), view);
    ASSERT_EQ(view->loads().size(), 2u);
    EXPECT_NE(view->loads()[1].html.find("socks-forward"), std::string::npos);
    view->simulateFinish();
    // Away and back to SOCKS: shown at once, no load, captions applied again.
    pane->closeForwardingHelp(nullptr);
    EXPECT_FALSE(pane->forwardingHelpVisible);
    EXPECT_TRUE(view->isHidden());
    const size_t scripts = view->evaluatedScripts().size();
    clickInfo(ConnectionTypeSOCKSProxy);
    EXPECT_EQ(view->loads().size(), 2u);
    EXPECT_FALSE(view->isHidden());
    EXPECT_EQ(view->evaluatedScripts().size(), scripts + 1);

    // A late report of a superseded load changes nothing.
    auto stale = view->loads()[0].navigation;
    view->setHidden(true);
    pane->forwardingHelpDidFailNavigation(*view, stale);
    EXPECT_TRUE(view->isHidden());
    pane->forwardingHelpDidFailNavigation(*view, view->loads()[1].navigation);
    EXPECT_FALSE(view->isHidden());
}

TEST_F(HelpTest, CrashesReloadThePageOnScreenAtMostOncePerMinute) {
    load();
    clickInfo(ConnectionTypeRemoteForward);
    auto view = webView();
    view->simulateFinish();
    view->simulateContentProcessCrash();
    EXPECT_EQ(view->loads().size(), 2u);
    view->simulateFinish();
    (*clock).advance(30);
    view->simulateContentProcessCrash();
    EXPECT_EQ(view->loads().size(), 2u);
    EXPECT_TRUE(pane->forwardingHelpNeedsReload);
    // Shown again later: loaded afresh.
    pane->closeForwardingHelp(nullptr);
    clickInfo(ConnectionTypeRemoteForward);
    EXPECT_EQ(view->loads().size(), 3u);
    EXPECT_FALSE(pane->forwardingHelpNeedsReload);
    // A minute after the last automatic reload, a crash reloads again.
    view->simulateFinish();
    (*clock).advance(31);
    view->simulateContentProcessCrash();
    EXPECT_EQ(view->loads().size(), 4u);
    // A crash while the page is off screen waits for the page to be shown.
    view->simulateFinish();
    pane->closeForwardingHelp(nullptr);
    (*clock).advance(120);
    view->simulateContentProcessCrash();
    EXPECT_EQ(view->loads().size(), 4u);
    EXPECT_TRUE(pane->forwardingHelpNeedsReload);
    clickInfo(ConnectionTypeRemoteForward);
    EXPECT_EQ(view->loads().size(), 5u);
}

TEST_F(HelpTest, ButtonsFindTheirTypeAndMissingOrForeignPagesAreHandled) {
    load();
    // A legacy local-forwards container name stands for the local page.
    clickInfo(0, "Local Forwards");
    EXPECT_TRUE(pane->forwardingHelpVisible);
    EXPECT_EQ(pane->forwardingHelpType, ConnectionTypeLocalForward);
    pane->closeForwardingHelp(nullptr);
    // Neither a forwarding tag nor name: nothing.
    clickInfo(10, "Hosts");
    EXPECT_FALSE(pane->forwardingHelpVisible);
    // An editor in the detail area: nothing.
    editing->editorActive = true;
    clickInfo(ConnectionTypeRemoteForward);
    EXPECT_FALSE(pane->forwardingHelpVisible);
    editing->editorActive = false;

    // A page that is not UTF-8 loads as the file itself.
    home.writeFile("prefix/share/tallowgate/help/remote-forward.html", "<p>\xff\xfe __LOCAL_LABEL__</p>");
    clickInfo(ConnectionTypeRemoteForward);
    auto load = webView()->loads().back();
    EXPECT_EQ(load.kind, WebView::Load::Kind::FileURL);
    EXPECT_EQ(load.url, "file://" + home.root() + "/prefix/share/tallowgate/help/remote-forward.html");
    EXPECT_EQ(load.readAccessURL, "file://" + home.root() + "/prefix/share/tallowgate/help/");
    // A missing page: the click does nothing at all.
    pane->closeForwardingHelp(nullptr);
    std::remove((home.root() + "/prefix/share/tallowgate/help/socks-forward.html").c_str());
    clickInfo(ConnectionTypeSOCKSProxy);
    EXPECT_FALSE(pane->forwardingHelpVisible);
}

TEST_F(HelpTest, CaptionsWithMarkupAreEscapedInThePageAndInTheScript) {
    QMSSetCurrentLanguage("de");
    load();
    clickInfo(ConnectionTypeLocalForward);
    EXPECT_EQ(webView()->loads()[0].html, "<p title=\"x\">local-forward Lokal &lt;&amp;&gt; / Fern \"1\"</p>");
    const std::string script = QMSForwardingZoneLabelsScript();
    const std::string prefix = "window.setForwardingZoneLabels(", suffix = ");";
    ASSERT_EQ(script.rfind(prefix, 0), 0u);
    auto json = foundation::parseJSON(script.substr(prefix.size(), script.size() - prefix.size() - suffix.size()));
    ASSERT_TRUE(json && json->isDictionary());
    EXPECT_EQ(json->asDictionary()->string("local"), "Lokal <&>");
    EXPECT_EQ(json->asDictionary()->string("remote"), "Fern \"1\"");
    EXPECT_EQ(QMSHTMLEscapedText("a<b>&\"c\""), "a&lt;b&gt;&amp;\"c\"");
}

// The page lays out inside the window it is shown in: the illustration is a third as high as it
// is wide, and nothing asks the window to grow.
TEST_F(HelpTest, ThePageFitsTheWindowWithAnIllustrationAThirdAsHighAsWide) {
    auto a = viewtest::connection("a", ConnectionTypeLocalForward, {{"UUID", "A"}});
    load({viewtest::section("Local", 1, {a})});
    auto window = Window::make({0, 0, 900, 600});
    window->setContentView(pane->view());
    pane->selectConnection(a);
    window->layoutIfNeeded();
    const Rect before = window->frame();
    clickInfo(ConnectionTypeLocalForward);
    webView()->simulateFinish();
    window->layoutIfNeeded();
    EXPECT_EQ(window->frame(), before);
    const Rect illustration = webView()->frame();
    EXPECT_GT(illustration.width(), 300);
    EXPECT_NEAR(illustration.height(), illustration.width() / 3, 1);
    // The long texts wrap inside the page rather than widen it.
    const double pageWidth = pane->detailContainer->bounds().width();
    const double lineHeight = helpView("forwardingHelpUseCase")->frame().height();
    for (auto identifier : {"forwardingHelpDescription", "forwardingHelpPath", "forwardingHelpNote"}) {
        const Rect text = helpView(identifier)->frame();
        EXPECT_EQ(text.maxX(), pageWidth - 24) << identifier;
        EXPECT_GT(text.height(), lineHeight) << identifier;
    }
    const Rect note = helpView("forwardingHelpNote")->frame();
    EXPECT_GE(note.minY(), 20);  // the container is not flipped: its bottom is y = 0
}

TEST_F(HelpTest, BackReturnsToTheGroupsInGroupModeElseToTheDetails) {
    auto a = viewtest::connection("a", ConnectionTypeLocalForward, {{"UUID", "A"}});
    load({viewtest::section("Local", 1, {a})});
    pane->selectConnection(a);
    clickInfo(ConnectionTypeLocalForward);
    pane->detailsShown.clear();
    appkit_test::click(*std::static_pointer_cast<Button>(helpView("forwardingHelpBack")));
    ASSERT_EQ(pane->detailsShown.size(), 1u);
    EXPECT_EQ(pane->detailsShown[0], a);
    EXPECT_FALSE(pane->forwardingHelpVisible);

    pane->setGroupMode(true);
    clickInfo(ConnectionTypeLocalForward);
    const int groups = pane->groupPanes;
    pane->closeForwardingHelp(nullptr);
    EXPECT_EQ(pane->groupPanes, groups + 1);
}

TEST_F(HelpTest, ALanguageChangeReappliesTheCaptionsAndRelocalisesThePane) {
    auto a = viewtest::connection("a", ConnectionTypeLocalForward, {{"UUID", "A"}});
    load({viewtest::section("Local", 1, {a})});
    clickInfo(ConnectionTypeLocalForward);
    auto view = webView();
    view->simulateFinish();
    const size_t scripts = view->evaluatedScripts().size();
    changeLanguage("de");
    EXPECT_EQ(view->evaluatedScripts().size(), scripts + 1);
    EXPECT_NE(view->evaluatedScripts().back().find("Lokal <&>"), std::string::npos);
    EXPECT_EQ(editing->hostPickerRefreshes, 1);

    // The pane's refresh shows the help page again for its type, its Back in the new language.
    pane->refreshLocalizedContent();
    EXPECT_TRUE(pane->forwardingHelpVisible);
    EXPECT_EQ(pane->forwardingHelpType, ConnectionTypeLocalForward);
    EXPECT_EQ(std::static_pointer_cast<Button>(helpView("forwardingHelpBack"))->title(), "Zurück");
    EXPECT_EQ(webView(), view);
    EXPECT_EQ(view->loads().size(), 1u);
}

TEST_F(HelpTest, ALanguageChangeKeepsTheHostEditorsValuesAndVoidsItsTest) {
    auto host = viewtest::connection("h", ConnectionTypeHost, {{"UUID", "H"}});
    load({viewtest::section("Hosts", 10, {host})});
    pane->hostEditorActive = true;
    pane->editingHost = host;
    editing->hostValues = Dictionary{{"remoteHost", "unsaved.example"}};
    const auto generation = pane->hostTestGeneration;
    pane->refreshLocalizedContent();
    EXPECT_EQ(pane->hostTestGeneration, generation + 1);
    EXPECT_FALSE(pane->hostEditorActive);
    EXPECT_FALSE(pane->hostTestTransport);
    ASSERT_EQ(editing->hostEditorsShown.size(), 1u);
    EXPECT_EQ(editing->hostEditorsShown[0].first, host);
    ASSERT_TRUE(editing->hostEditorsShown[0].second);
    EXPECT_EQ(editing->hostEditorsShown[0].second->string("remoteHost"), "unsaved.example");
    // The editor controllers are not remade under an open host editor.
    EXPECT_EQ(editing->resets, 0);
}

TEST_F(HelpTest, ASelectedProxyServerKeepsItsDetailsAndTheLogsItemFollowsThePanel) {
    auto a = viewtest::connection("a", ConnectionTypeLocalForward, {{"UUID", "A"}});
    load({viewtest::section("Local", 1, {a})});
    pane->selectConnection(a);
    // A related-logs table with the items of its menu.
    auto table = std::make_shared<TableView>();
    for (auto id : {"time", "message"}) table->addTableColumn(TableColumn::make(id));
    auto menu = Menu::make();
    auto toggle = menu->addItemWithTitle("x", Action("toggleRelatedLogsVisibility:"));
    auto copy = menu->addItemWithTitle("x", Action("copyRelatedLogs:"));
    auto other = menu->addItemWithTitle("kept", Action("somethingElse:"));
    table->setMenu(menu);
    auto panel = std::make_shared<QMSRoundedPanelView>();
    pane->detailLogTableView = table;
    pane->relatedLogsPanel = panel;
    QMSSetCurrentLanguage("de");
    pane->refreshRelatedLogsLocalization();
    EXPECT_EQ(toggle->title(), "Protokolle ausblenden");
    EXPECT_EQ(copy->title(), "Copy Logs");
    EXPECT_EQ(other->title(), "kept");
    EXPECT_EQ(table->tableColumns()[0]->title(), "Time");
    panel->setHidden(true);
    pane->refreshRelatedLogsLocalization();
    EXPECT_EQ(toggle->title(), "Protokolle zeigen");

    // With a proxy server selected the detail pane stays as it is.
    pane->selectedManualProxyID = "proxy-1";
    pane->detailsShown.clear();
    pane->refreshLocalizedContent();
    EXPECT_TRUE(pane->detailsShown.empty());
    EXPECT_EQ(editing->resets, 1);
    pane->selectedManualProxyID.reset();
    pane->refreshLocalizedContent();
    ASSERT_EQ(pane->detailsShown.size(), 1u);
    EXPECT_EQ(pane->detailsShown[0], a);
}

TEST_F(HelpTest, AReloadDropsTheSelectionAndEditorsAndShowsTheNewTree) {
    auto a = viewtest::connection("a", ConnectionTypeLocalForward, {{"UUID", "A"}, {"tags", foundation::Array{"old"}}});
    load({viewtest::section("Local", 1, {a})});
    pane->setGroupMode(true);
    pane->selectConnection(a);
    pane->activeEditorController = Button::withTitle("editor");
    // The tree is replaced under the pane (a backup import).
    auto b = viewtest::connection("b", ConnectionTypeLocalForward, {{"UUID", "B"}, {"tags", foundation::Array{"new"}}});
    auto section = viewtest::section("Local", 1, {b});
    section->setParent(pane->rootContents());
    pane->rootContents()->setChildren({section});
    const int groups = pane->groupPanes;
    pane->refreshAfterConnectionsReload();
    EXPECT_EQ(editing->cancels, 1);
    EXPECT_FALSE(pane->activeEditorController);
    EXPECT_EQ(editing->hostEditorEnds, 1);
    EXPECT_EQ(editing->resets, 1);
    EXPECT_FALSE(pane->selectedConnection);
    EXPECT_FALSE(pane->detailConnection.lock());
    EXPECT_GT(pane->groupPanes, groups);
    auto tagGroups = pane->connectionTagGroups();
    ASSERT_EQ(tagGroups.size(), 1u);
    EXPECT_EQ(tagGroups[0].name, "new");
}

// The shipped pages: the placeholders stand in text content only and the caption function exists.
TEST(ForwardingHelpPagesTest, ShippedPagesCarryThePlaceholdersInTextAndTheCaptionFunction) {
    // The pages share their style and the caption function, next to them.
    const std::string script = readFile(std::string(CONNECTIONS_HELP_DIR) + "/forwarding-help.js");
    EXPECT_NE(script.find("window.setForwardingZoneLabels"), std::string::npos);
    EXPECT_FALSE(readFile(std::string(CONNECTIONS_HELP_DIR) + "/forwarding-help.css").empty());
    for (auto name : {"local-forward", "remote-forward", "socks-forward"}) {
        const std::string page = readFile(std::string(CONNECTIONS_HELP_DIR) + "/" + name + ".html");
        ASSERT_FALSE(page.empty()) << name;
        EXPECT_NE(page.find("<script src=\"forwarding-help.js\">"), std::string::npos) << name;
        EXPECT_NE(page.find("<link rel=\"stylesheet\" href=\"forwarding-help.css\">"), std::string::npos) << name;
        for (auto placeholder : {"__LOCAL_LABEL__", "__REMOTE_LABEL__", "__THIS_COMPUTER__", "__SSH_SERVER__"}) {
            auto at = page.find(placeholder);
            ASSERT_NE(at, std::string::npos) << name << placeholder;
            // Inside an element's text: the nearest bracket before it closes a tag.
            EXPECT_EQ(page[page.find_last_of("<>", at)], '>') << name << placeholder;
        }
        // The illustrations speak of the computer the application runs on, not of a Mac, and
        // carry no English word of their own: every text is a placeholder the pane fills.
        EXPECT_EQ(page.find("Mac"), std::string::npos) << name;
        std::regex text(R"(<text\b[^>]*>([^<]*)</text>)");
        for (auto it = std::sregex_iterator(page.begin(), page.end(), text); it != std::sregex_iterator(); ++it) {
            const std::string shown = (*it)[1];
            const bool placeholder = shown.size() > 4 && shown.starts_with("__") && shown.ends_with("__");
            EXPECT_TRUE(placeholder || shown == "SSH" || std::regex_search(shown, std::regex(R"(^[a-z0-9.]+:[0-9]+$)")))
                << name << ": " << shown;
        }
    }
    // The local forward shows the SSH server and, apart from it, the destination it reaches.
    const std::string local = readFile(std::string(CONNECTIONS_HELP_DIR) + "/local-forward.html");
    const auto server = local.find("__SSH_SERVER__"), destination = local.find("__DESTINATION__");
    ASSERT_NE(server, std::string::npos);
    ASSERT_NE(destination, std::string::npos);
    EXPECT_LT(server, local.find("ssh.example.com:22"));
    EXPECT_LT(local.find("ssh.example.com:22"), destination);
    EXPECT_LT(destination, local.find("10.20.0.15:5432"));
}

}  // namespace

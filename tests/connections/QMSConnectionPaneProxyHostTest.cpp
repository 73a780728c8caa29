// The connections pane with its real Proxy Servers section: the section installed in place of the
// stand-in, the actions the pane's controls and menus send by name, the main window's proxy
// commands reached through the pane's owner, and moves and collapsing through the pane's table.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "connections/QMSConnectionPaneProxyHost.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxypanes/QMSManualProxySection.h"
#include "support/AppKitDriver.h"
#include "support/TempHome.h"

using namespace appkit;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

// The main window controller as the pane's owner, recording the proxy commands.
class RecordingOwner : public QMSConnectionPaneOwner, public QMSManualProxyPrefsCommands {
public:
    std::vector<std::string> calls;
    std::function<void()> toggleCompletion;

    std::shared_ptr<QMSConnectionManagerInterface> connectionManager() override { return nullptr; }
    std::shared_ptr<QMSController> controller() override { return nullptr; }
    std::shared_ptr<QMSAppConfig> appConfig() override { return nullptr; }

    void beginAddingProxyServer() override { calls.push_back("beginAddingProxyServer"); }
    void beginEditingProxyServerWithID(const std::string &id) override { calls.push_back("edit " + id); }
    void testProxyServerWithID(const std::string &id) override { calls.push_back("test " + id); }
    void confirmRemovingProxyServerWithID(const std::string &id) override { calls.push_back("remove " + id); }
    std::optional<std::string> duplicateProxyServerWithID(const std::string &id) override {
        calls.push_back("duplicate " + id);
        return std::nullopt;
    }
    void toggleTransparentProxyWithCompletion(std::function<void()> completion) override {
        calls.push_back("toggle");
        toggleCompletion = std::move(completion);
    }
    void beginAddingProxyRuleWithProxyID(const std::optional<std::string> &id) override { calls.push_back("rule " + id.value_or("")); }
    void beginAddingProxyRule() override { calls.push_back("beginAddingProxyRule"); }
    void showProxyRulesView() override { calls.push_back("showProxyRulesView"); }
};

Value manual(const std::string &id) {
    return Dictionary{{"id", id}, {"name", id}, {"type", "SOCKS5"}, {"host", id + ".example"}, {"port", 1080}};
}

class PaneProxyHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        foundation::UserDefaults::resetForTesting();
        ASSERT_TRUE(foundation::paths::createDirectories(foundation::paths::preferences()).ok());
        std::ofstream(QMSConnections::connectionsFilePath()) << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict/></plist>
)";
        auto document = QMSProxyConfiguration::emptyConfiguration();
        document.set("proxies", Array{manual("p1"), manual("p2")});
        document.set("proxyOrganizationV1",
                     Dictionary{{"categories", Array{Dictionary{{"id", "C"}, {"name", "Work"}}}}, {"assignments", Dictionary{{"p1", "C"}}}});
        ASSERT_TRUE(QMSProxyConfiguration::save(document).ok());
        QMSInstallManualProxySections();

        auto root = QMSConnections::init();
        root->loadConnections();
        pane = QMSConnectionViewController::make();
        pane->setRootContents(root);
        pane->setPrefsController(owner);
        window = Window::make({0, 0, 900, 600});
        pane->setPrefsWindow(window);
        window->setContentView(pane->view());
        window->makeKeyAndOrderFront();
    }
    void TearDown() override {
        QMSConnectionViewController::setProxyServersFactory(nullptr);
        pane.reset();
        window.reset();
    }
    void drain() {
        for (int idle = 0; idle < 3;)
            idle = foundation::RunLoop::main().runOnce() ? 0 : idle + 1;
    }
    int rowOf(const std::string &id) const {
        auto &table = *pane->manualProxyTable;
        for (int r = 0; r < table.numberOfRows(); ++r) {
            auto row = table.itemAtRow(r).as<Dictionary>();
            for (const char *kind : {"category", "proxy"})
                if (const auto *inner = row->dictionary(kind); inner && inner->string("id") == id) return r;
        }
        return -1;
    }

    testsupport::TempHome home;
    appkit_test::AppKitScope scope;
    std::shared_ptr<RecordingOwner> owner = std::make_shared<RecordingOwner>();
    std::shared_ptr<QMSConnectionViewController> pane;
    std::shared_ptr<Window> window;
};

TEST_F(PaneProxyHostTest, ThePaneListsTheStoredProxyServersThroughTheRealSection) {
    ASSERT_TRUE(std::dynamic_pointer_cast<QMSManualProxySection>(pane->proxyServers));
    ASSERT_TRUE(pane->manualProxyTable);
    EXPECT_EQ(pane->manualProxies.size(), 2u);
    EXPECT_EQ(pane->manualProxyTable->numberOfRows(), 3);  // Work (expanded), p1, p2
    auto header = pane->groupHeaderButtons.at(QMSConnectionViewController::kProxyServersSection);
    auto count = std::dynamic_pointer_cast<TextField>(header->superview()->viewWithTag(QMSConnectionViewController::kSectionCountTag));
    ASSERT_TRUE(count);
    EXPECT_EQ(count->stringValue(), "2");

    // The list's click selects the proxy server (the pane's own field).
    pane->manualProxyTable->clickRow(rowOf("p2"));
    EXPECT_EQ(pane->selectedManualProxyID, "p2");
    // ... and the detail pane shows that proxy server.
    drain();
    auto usage = pane->manualProxyStatusLabel.lock();
    ASSERT_TRUE(usage) << "the proxy server's details are shown";
    EXPECT_EQ(usage->stringValue(), "Not in use");
}

TEST_F(PaneProxyHostTest, ControlsAndMenusReachTheOwnersCommandsByName) {
    auto toggle = pane->manualProxyToggleButton.lock();
    ASSERT_TRUE(toggle);
    // The stopped proxy's button is enabled only with an enabled extension; send its action.
    Application::shared().sendAction(toggle->action().name, pane.get(), toggle.get());
    EXPECT_EQ(owner->calls, std::vector<std::string>{"toggle"});
    EXPECT_TRUE(pane->manualProxyTogglePending);
    owner->toggleCompletion();
    EXPECT_FALSE(pane->manualProxyTogglePending);

    // The list's context menu comes from the section; its items go to the pane by name.
    auto menu = pane->manualProxyTable->contextMenuProvider(rowOf("p1"));
    ASSERT_TRUE(menu);
    EXPECT_EQ(pane->selectedManualProxyID, "p1");
    for (const char *title : {"Edit...", "Test Connection", "Add Rule", "Delete"}) {
        auto item = menu->findItem(title);
        ASSERT_TRUE(item) << title;
        EXPECT_EQ(item->target(), pane);
        Application::shared().sendAction(item->action().name, pane.get(), item.get());
    }
    EXPECT_EQ(owner->calls, (std::vector<std::string>{"toggle", "edit p1", "test p1", "rule p1", "remove p1"}));
    EXPECT_EQ(pane->manualProxyTable->contextMenuProvider(rowOf("C"))->items().size(), 3u);

    // The header menu's first item and the add menu's proxy items.
    auto header = pane->groupHeaderButtons.at(QMSConnectionViewController::kProxyServersSection);
    auto add = header->menu()->items().at(0);
    Application::shared().sendAction(add->action().name, pane.get(), add.get());
    Application::shared().sendAction("addManualProxyRule:", pane.get(), nullptr);
    EXPECT_EQ(owner->calls.back(), "beginAddingProxyRule");
    EXPECT_EQ(owner->calls.at(owner->calls.size() - 2), "beginAddingProxyServer");
}

TEST_F(PaneProxyHostTest, CollapsingIsRememberedAndAMoveIntoACategoryOpensIt) {
    auto &table = *pane->manualProxyTable;
    Item work = table.itemAtRow(rowOf("C"));
    table.collapseItem(work);
    EXPECT_EQ(foundation::UserDefaults::standard().object(QMSManualProxySection::kCollapsedCategoriesKey), Value(Array{Value("C")}));
    pane->reloadManualProxySection();
    EXPECT_EQ(table.numberOfRows(), 2);  // Work (collapsed), p2

    // Dragging p2 onto the collapsed category moves it there and opens the category for good.
    Item p2 = table.itemAtRow(rowOf("p2"));
    EXPECT_TRUE(table.dragItems({p2}, table.itemAtRow(rowOf("C")), -1).accepted);
    EXPECT_EQ(QMSProxyConfiguration::load()->dictionary("proxyOrganizationV1")->dictionary("assignments")->string("p2"), "C");
    EXPECT_EQ(foundation::UserDefaults::standard().object(QMSManualProxySection::kCollapsedCategoriesKey), Value(Array{}));
    EXPECT_EQ(table.numberOfRows(), 3);
    EXPECT_EQ(pane->selectedManualProxyID, "p2");
    EXPECT_EQ(table.selectedRow(), rowOf("p2"));
}

TEST_F(PaneProxyHostTest, AProxyServerAddedToAnEmptyPaneIsListedInPlaceOfThePlaceholder) {
    // A tree with nothing in it (not even the hosts section) and no proxy server: the placeholder
    // stands instead of the list.
    pane->rootContents()->setChildren({});
    pane->reloadIndependentConnectionGroupLists();
    ASSERT_TRUE(QMSProxyConfiguration::save(QMSProxyConfiguration::emptyConfiguration()).ok());
    drain();
    EXPECT_TRUE(pane->manualProxies.empty());
    EXPECT_FALSE(pane->emptyView->isHidden());
    EXPECT_TRUE(pane->scrollView->isHidden());

    // The first proxy server is stored (as the proxy server editor does): the list shows it.
    auto document = QMSProxyConfiguration::emptyConfiguration();
    document.set("proxies", Array{manual("first")});
    ASSERT_TRUE(QMSProxyConfiguration::save(document).ok());
    drain();
    EXPECT_TRUE(pane->emptyView->isHidden());
    EXPECT_FALSE(pane->scrollView->isHidden());
    EXPECT_EQ(pane->scrollView->documentView(), pane->groupListDocumentView);
    EXPECT_GE(rowOf("first"), 0);
    EXPECT_TRUE(pane->groupListSections.count(QMSConnectionViewController::kProxyServersSection));

    // Removing it brings the placeholder back.
    ASSERT_TRUE(QMSProxyConfiguration::save(QMSProxyConfiguration::emptyConfiguration()).ok());
    drain();
    EXPECT_FALSE(pane->emptyView->isHidden());
    EXPECT_TRUE(pane->scrollView->isHidden());
}

}  // namespace

// The rules pane on a real X display (Xvfb): the pane in a host window, a real drag of the
// divider (press, a move well past the 24-point band, release) through xdotool, and the rule
// editor sheet's Save button taking a real click, a rule typed into the editor and saved by a
// real click, and a connection typed into the rule test sheet and tested by a real click.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ProxyPaneDisplayFixture.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxypanes/QMSRulesViewController.h"

using namespace appkit;

namespace panetest {
namespace {

class RulesPaneDisplayPeerTest : public ProxyPaneDisplayTest {
protected:
    void TearDown() override {
        rules.reset();
        ProxyPaneDisplayTest::TearDown();
    }
    // Runs one xdotool step on window id at a point of the content (window coordinates, y up).
    bool xdotool(std::uint32_t id, const std::string &action, Point inWindow) {
        const double contentHeight = window->contentView()->frame().height();
        return testsupport::runCommandPumping("timeout 20 xdotool mousemove --window " + std::to_string(id) + " " +
                                              std::to_string(int(inWindow.x)) + " " + std::to_string(int(contentHeight - inWindow.y)) +
                                              (action.empty() ? "" : " " + action))
            .has_value();
    }
    // A new pane in the host window, laid out and shown on the display; the window's native id.
    std::uint32_t showPaneOnDisplay() {
        rules = QMSRulesViewController::make(service);
        auto view = rules->view();
        view->setFrame({0, 0, 920, 715});
        window->contentView()->addSubview(view);
        window->contentView()->layoutSubtreeIfNeeded();
        return showOnDisplay(window, "Proxy Rules");
    }
    // The native id of a sheet begun on the host window, once the display has it (0 if never).
    std::uint32_t sheetOnDisplay(const std::shared_ptr<Window> &sheet) {
        sheet->contentView()->layoutSubtreeIfNeeded();
        std::uint32_t id = 0;
        if (!pump([&] { return (id = backend->nativeWindow(*sheet)) != 0; })) return 0;
        backend->paintPending();
        return id;
    }
    std::shared_ptr<QMSRulesViewController> rules;
};

TEST_F(RulesPaneDisplayPeerTest, ARealDividerDragResizesTheMonitor) {
    std::uint32_t id = showPaneOnDisplay();
    ASSERT_NE(id, 0u);
    ASSERT_DOUBLE_EQ(rules->monitorAreaGuide->layoutFrame().height(), 208);

    const Rect divider = rules->dividerView->convertRectTo(rules->dividerView->bounds(), nullptr);
    const Point start{divider.minX() + 40, divider.midY()};
    ASSERT_TRUE(xdotool(id, "mousedown 1", start));
    // Up by 60 points in steps: the pointer leaves the band after the first.
    for (double dy : {20.0, 40.0, 60.0}) ASSERT_TRUE(xdotool(id, "", {start.x, start.y + dy}));
    ASSERT_TRUE(xdotool(id, "mouseup 1", {start.x, start.y + 60}));
    ASSERT_TRUE(pump([&] { return rules->splitMonitorHeight() == 268; })) << rules->splitMonitorHeight();
    window->contentView()->layoutSubtreeIfNeeded();
    EXPECT_DOUBLE_EQ(rules->monitorAreaGuide->layoutFrame().height(), 268);
    EXPECT_EQ(rules->monitorLayout(), 0);
}

TEST_F(RulesPaneDisplayPeerTest, TheRuleEditorSheetIsDrawnAndItsSaveButtonTakesAClick) {
    rules = QMSRulesViewController::make(service);
    rules->view();
    int saves = 0;
    rules->registerAction("saveRule:", [&](Object *) { ++saves; });
    rules->ruleEditor->contentView()->layoutSubtreeIfNeeded();
    std::uint32_t id = showOnDisplay(rules->ruleEditor, "Rule Editor");
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(clickOnDisplay(id, rules->saveButton, rules->saveButton->bounds()));
    ASSERT_TRUE(pump([&] { return saves == 1; }));
}

TEST_F(RulesPaneDisplayPeerTest, ARuleTypedIntoTheEditorIsStoredByARealClickOnSave) {
    auto document = QMSProxyConfiguration::emptyConfiguration();
    document.set("proxies", foundation::Array{manual("office")});
    ASSERT_TRUE(QMSProxyConfiguration::save(document).ok());
    ASSERT_NE(showPaneOnDisplay(), 0u);

    // A sheet is the user's until Save or Cancel ends it.
    scope.responder->deferKind(ModalKind::Sheet);
    rules->beginAddingRuleWithProxyID(std::string("office"), window);
    ASSERT_EQ(rules->ruleEditor->sheetParent(), window);
    const std::uint32_t sheet = sheetOnDisplay(rules->ruleEditor);
    ASSERT_NE(sheet, 0u);

    ASSERT_TRUE(clickOnDisplay(sheet, rules->nameField, rules->nameField->bounds()));
    ASSERT_TRUE(testsupport::runCommandPumping("timeout 20 xdotool sleep 0.3 type --delay 40 'Office web'"));
    auto hosts = rules->patternField->textView();
    ASSERT_TRUE(clickOnDisplay(sheet, hosts, hosts->visibleRect()));
    ASSERT_TRUE(testsupport::runCommandPumping("timeout 20 xdotool sleep 0.3 type --delay 40 'WWW.Example.COM'"));
    ASSERT_TRUE(pump([&] { return rules->patternField->stringValue() == "WWW.Example.COM"; })) << rules->patternField->stringValue();
    ASSERT_TRUE(clickOnDisplay(sheet, rules->saveButton, rules->saveButton->bounds()));

    ASSERT_TRUE(pump([&] { return !rules->ruleEditor->isSheet(); })) << rules->editorMessageLabel->stringValue();
    const auto stored = QMSProxyConfiguration::load();
    const auto &list = *stored->array("rules");
    const auto &saved = *list.back().asDictionary();
    EXPECT_EQ(saved.string("name"), "Office web");
    EXPECT_EQ(*saved.array("targetHosts"), (foundation::Array{"www.example.com"}));
    EXPECT_EQ(saved.string("proxyID"), "office");
    EXPECT_EQ(rules->table->selectedRow(), int(list.size()) - 1);
}

// A real click on a rule's row selects it; a real double click on a row opens the editor on it.
TEST_F(RulesPaneDisplayPeerTest, AClickSelectsARuleRowAndADoubleClickEditsIt) {
    auto document = QMSProxyConfiguration::emptyConfiguration();
    document.set("proxies", foundation::Array{manual("office")});
    auto rule = [](const char *id, const char *name) {
        return foundation::Dictionary{{"id", id},
                                      {"name", name},
                                      {"enabled", 1},
                                      {"applications", foundation::Array{"org.example.*"}},
                                      {"targetHosts", foundation::Array{std::string(id) + ".example"}},
                                      {"targetPorts", foundation::Array{"443"}},
                                      {"action", "PROXY"},
                                      {"proxyID", "office"}};
    };
    document.set("rules", foundation::Array{rule("one", "First"), rule("two", "Second"), rule("three", "Third")});
    const auto saved = QMSProxyConfiguration::save(document);
    ASSERT_TRUE(saved.ok()) << saved.error().localizedDescription();
    const std::uint32_t id = showPaneOnDisplay();
    ASSERT_NE(id, 0u);
    rules->table->selectRowIndexes({0});
    backend->paintPending();

    // Well inside the name column, clear of the check box in the first.
    auto rowPoint = [&](int row) {
        const Rect cell = rules->table->frameOfCellAtColumn(1, row);
        return rules->table->convertPointTo({cell.midX(), cell.midY()}, nullptr);
    };
    ASSERT_TRUE(xdotool(id, "click 1", rowPoint(2)));
    ASSERT_TRUE(pump([&] { return rules->table->selectedRow() == 2; })) << rules->table->selectedRow();
    EXPECT_FALSE(rules->ruleEditor->isSheet()) << "a single click edits nothing";

    scope.responder->deferKind(ModalKind::Sheet);
    ASSERT_TRUE(xdotool(id, "click --repeat 2 --delay 80 1", rowPoint(1)));
    ASSERT_TRUE(pump([&] { return rules->ruleEditor->isSheet(); })) << rules->table->selectedRow();
    EXPECT_EQ(rules->table->selectedRow(), 1);
    EXPECT_EQ(rules->nameField->stringValue(), "Second");
}

TEST_F(RulesPaneDisplayPeerTest, TheRuleTestSheetAnswersATypedConnection) {
    auto document = QMSProxyConfiguration::emptyConfiguration();
    document.set("proxies", foundation::Array{manual("office")});
    document.set("rules", foundation::Array{foundation::Dictionary{{"id", "w"},
                                                                   {"name", "Work"},
                                                                   {"enabled", 1},
                                                                   {"applications", foundation::Array{"org.example.*"}},
                                                                   {"targetHosts", foundation::Array{"*.work.example"}},
                                                                   {"targetPorts", foundation::Array{"8443"}},
                                                                   {"action", "PROXY"},
                                                                   {"proxyID", "office"}}});
    ASSERT_TRUE(QMSProxyConfiguration::save(document).ok());
    ASSERT_NE(showPaneOnDisplay(), 0u);

    scope.responder->deferKind(ModalKind::Sheet);
    // The menu itself is tracked by the display; its item sends the action.
    ASSERT_TRUE(rules->testRuleMenuItem->performAction());
    auto sheet = rules->testRulePanel;
    ASSERT_TRUE(sheet);
    ASSERT_EQ(sheet->sheetParent(), window);
    const std::uint32_t id = sheetOnDisplay(sheet);
    ASSERT_NE(id, 0u);

    auto type = [&](const std::shared_ptr<TextField> &field, const std::string &text) {
        // The click puts the caret where it lands; Ctrl-A then takes what the field holds.
        ASSERT_TRUE(clickOnDisplay(id, field, field->bounds()));
        ASSERT_TRUE(testsupport::runCommandPumping("timeout 20 xdotool sleep 0.3 key ctrl+a type --delay 40 '" + text + "'"));
        ASSERT_TRUE(pump([&] { return field->stringValue() == text; })) << field->stringValue();
    };
    type(rules->testApplicationField, "org.example.Tool");
    type(rules->testHostField, "git.work.example");
    type(rules->testPortField, "8443");
    auto testButton = std::find_if(sheet->contentView()->subviews().begin(), sheet->contentView()->subviews().end(), [](const auto &v) {
        auto button = std::dynamic_pointer_cast<Button>(v);
        return button && button->title() == "Test";
    });
    ASSERT_NE(testButton, sheet->contentView()->subviews().end());
    ASSERT_TRUE(clickOnDisplay(id, *testButton, (*testButton)->bounds()));
    ASSERT_TRUE(pump([&] { return !rules->testResultLabel->stringValue().empty(); }));
    EXPECT_EQ(rules->testResultLabel->stringValue(), "Matched rule: Work \u00B7 PROXY \u00B7 office");
}

}  // namespace
}  // namespace panetest

// The rule editor and default-rule sheets as built (defaults, keys, the error line and the
// timeout's formatter), the pop-up helpers, and the pane's texts on a language change: kept
// selections, untranslated "TCP", "UDP" and "DENY", retitled menus with their separators.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "RulesPaneFixture.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/appkit/WindowRenderer.h"
#include "platform/foundation/Bundle.h"
#include "support/GoldenImage.h"

using namespace appkit;

namespace panetest {
namespace {

// Reads the stored value of the selected item, not its title, so that checks hold in each
// language. The pointer form of any_cast gives null when the object is not a std::string, so that
// case and a pop-up without a selection both read "(none)" instead of throwing.
std::string selectedValue(const PopUpButton &popup) {
    auto item = popup.selectedItem();
    const auto *value = item ? std::any_cast<std::string>(&item->representedObject()) : nullptr;
    return value ? *value : std::string("(none)");
}

// Writes each separator as "---", so that a menu's order and the places of its separators can be
// compared as one list of texts. The language test below compares two such lists index by index.
std::vector<std::string> titles(const Menu &menu) {
    std::vector<std::string> out;
    for (const auto &item : menu.items()) out.push_back(item->isSeparatorItem() ? "---" : item->title());
    return out;
}

// Checks the sheets as they stand right after the pane is shown, before a rule is loaded. Titles
// and stored values are checked apart: the first protocol is titled "Any Protocol" but stands for
// "ANY", and the first DNS route stands for "ruleProxy".
TEST_F(RulesPaneTest, TheSheetsStartEmptyWithTheirItems) {
    showRulesPane();
    EXPECT_EQ(rules->ruleEditor->contentView()->frame().size, (Size{760, 672}));
    EXPECT_EQ(rules->defaultEditor->contentView()->frame().size, (Size{440, 190}));
    EXPECT_FALSE(rules->ruleEditor->isReleasedWhenClosed());
    // The window holds its first responder weakly, hence the lock() before the comparison with the
    // field.
    EXPECT_EQ(rules->ruleEditor->initialFirstResponder().lock(), rules->nameField);
    EXPECT_EQ(rules->defaultEditor->title(), "Default Rule");
    EXPECT_EQ(rules->failoverTimeoutField->stringValue(), "20");
    EXPECT_EQ(rules->nameField->stringValue(), "");
    EXPECT_EQ(rules->applicationsField->stringValue(), "");
    for (auto *check : {rules->enabledButton.get(), rules->failoverButton.get(), rules->dnsCacheButton.get()}) EXPECT_FALSE(check->isOn());
    EXPECT_TRUE(rules->selectedProxyIDs.empty());
    EXPECT_EQ(rules->portField->placeholderString(), "*, 80, 443, 8000-9000");
    EXPECT_NE(rules->patternField->placeholderString().find("%SimpleHostnames%"), std::string::npos);
    EXPECT_EQ(rules->applicationsField->textView()->accessibilityLabel(), "Applications");
    EXPECT_EQ(rules->patternField->textView()->accessibilityLabel(), "Target Hosts");

    EXPECT_EQ(titles(*rules->protocolPopup->itemMenu()), (std::vector<std::string>{"Any Protocol", "TCP", "UDP"}));
    EXPECT_EQ(titles(*rules->actionPopup->itemMenu()), (std::vector<std::string>{"DIRECT", "PROXY", "DENY"}));
    EXPECT_EQ(titles(*rules->dnsRoutePopup->itemMenu()), (std::vector<std::string>{"Through Current Rule Proxy", "Global DNS Settings"}));
    EXPECT_EQ(selectedValue(*rules->protocolPopup), "ANY");
    EXPECT_EQ(selectedValue(*rules->dnsRoutePopup), "ruleProxy");
    EXPECT_EQ(rules->defaultProxyPopup->numberOfItems(), 0);
    EXPECT_EQ(rules->proxyButton->choiceView, rules->proxyChoicesScrollView);
    EXPECT_EQ(rules->proxyChoicesScrollView->documentView(), rules->proxySelectionTable);

    // The order of formLabels matters, as other code reads it by index: the language test below
    // expects the "Name" caption at index 0.
    std::vector<std::string> captions;
    for (const auto &label : rules->formLabels) captions.push_back(label->stringValue());
    EXPECT_EQ(captions, (std::vector<std::string>{"Name", "Applications", "Exclude Apps", "Target Hosts", "Target Ports", "Protocol",
                                                  "Action", "Proxy Server", "DNS Resolution", "Notes"}));
}

TEST_F(RulesPaneTest, TheTimeoutTakesWholeSecondsFromThreeToSixty) {
    showRulesPane();
    auto formatter = rules->failoverTimeoutField->formatter();
    ASSERT_TRUE(formatter);
    // Both ends of the range are accepted: 3 and 60 pass, while 2 and 61 in the next line lie just
    // outside.
    for (const char *ok : {"3", "20", "60"}) EXPECT_TRUE(formatter->objectValueForString(ok, nullptr)) << ok;
    for (const char *refused : {"2", "61", "4.5", "x"}) EXPECT_FALSE(formatter->objectValueForString(refused, nullptr)) << refused;
    // No fraction can even be typed.
    EXPECT_FALSE(formatter->isPartialStringValid("4.", nullptr, nullptr));
}

// Records the actions by name in the order they arrive. The lambda takes "sent" by reference, so
// the list has to outlive the key presses, and takes "action" by value because the loop variable
// changes.
TEST_F(RulesPaneTest, ReturnSavesAndEscapeCancelsInBothSheets) {
    showRulesPane();
    std::vector<std::string> sent;
    for (const char *action : {"saveRule:", "saveDefaultRule:", "cancelEditor:"})
        rules->registerAction(action, [&sent, action](Object *) { sent.push_back(action); });
    // Each sheet is ordered out before the next one is shown, so a key press can only reach the
    // sheet under test.
    for (const auto &sheet : {rules->ruleEditor, rules->defaultEditor}) {
        sheet->makeKeyAndOrderFront();
        appkit_test::pressReturn(sheet);
        appkit_test::pressEscape(sheet);
        sheet->orderOut();
    }
    // Each sheet has a save action of its own, while both share "cancelEditor:", which therefore
    // appears twice.
    EXPECT_EQ(sent, (std::vector<std::string>{"saveRule:", "cancelEditor:", "saveDefaultRule:", "cancelEditor:"}));
}

TEST_F(RulesPaneTest, ALongEditorErrorWrapsToTwoLinesAboveSave) {
    showRulesPane();
    auto content = rules->ruleEditor->contentView();
    rules->editorMessageLabel->setStringValue(
        "The target hosts hold a pattern that is not a host name, an address, a range of addresses or a network, and the "
        "rule cannot be saved until it is corrected, so please look at every line again before you save the rule once more.");
    // A new text changes the label's height only through layout, so the frames are read after this
    // call.
    content->layoutSubtreeIfNeeded();
    const Rect label = rules->editorMessageLabel->frame(), save = rules->saveButton->frame();
    // The line height is rounded up to whole points. A label higher than one such line has
    // wrapped, and one no higher than two has kept to its limit in spite of the long text.
    const double line = std::ceil(TextMetrics::shared().lineHeight(rules->editorMessageLabel->font()));
    EXPECT_GT(label.height(), line);
    EXPECT_LE(label.height(), 2 * line);
    // The y axis points up: the label's lower edge lies 12 points above the upper edge of Save,
    // and its right edge ends at least 12 points left of the button.
    EXPECT_DOUBLE_EQ(label.minY(), save.maxY() + 12);
    EXPECT_LE(label.maxX(), save.minX() - 12);
}

TEST_F(RulesPaneTest, SelectPopupValueLeavesTheSelectionWhenNoItemHasTheValue) {
    showRulesPane();
    QMSSelectPopupValue(*rules->protocolPopup, "UDP");
    EXPECT_EQ(selectedValue(*rules->protocolPopup), "UDP");
    // "ICMP" belongs to no item of this pop-up, so the earlier choice of "UDP" has to survive the
    // call.
    QMSSelectPopupValue(*rules->protocolPopup, "ICMP");
    EXPECT_EQ(selectedValue(*rules->protocolPopup), "UDP");
    EXPECT_EQ(QMSRuleActionTitle("DENY"), "DENY");
    EXPECT_EQ(QMSRuleActionTitle("PROXY"), "PROXY");
}

// Adds a small German table in the temporary home and starts each test in English. The table is
// partial on purpose of the checks below: "DENY", "Edit...", "Duplicate" and "Move Down" have no
// entry, so they stay in English after a switch.
class RulesPaneLanguageTest : public RulesPaneTest {
protected:
    void SetUp() override {
        RulesPaneTest::SetUp();
        tempHome().writeFile("prefix/share/tallowgate/localization/de.json", R"json({"tables": {"Localizable": {
            "Any Protocol": "Jedes Protokoll", "Global DNS Settings": "Globale DNS-Einstellungen", "DIRECT": "DIREKT",
            "PROXY": "ÜBER PROXY", "Move Up": "Nach oben", "Remove Rule": "Regel entfernen", "Add Rule": "Regel hinzufügen",
            "Proxy Rules": "Proxy-Regeln", "Name": "Name (de)", "Target": "Ziel", "End Connection": "Verbindung beenden",
            "Default Rule": "Standardregel"}}})json");
        // The prefix is moved before the localization is reset, so that tables read after the
        // reset come from the temporary home.
        foundation::Bundle::setMainPrefix(tempHome().root() + "/prefix");
        QMSResetLocalizationForTesting();
        QMSSetCurrentLanguage("en");
    }
    // Undoes the process-wide language tables and prefix before the base class ends, in the
    // reverse order of SetUp, so that later tests do not meet the German table.
    void TearDown() override {
        QMSResetLocalizationForTesting();
        foundation::Bundle::setMainPrefix("");
        RulesPaneTest::TearDown();
    }
    // The language is set before the notification is posted, because the pane fetches its texts
    // when the notification reaches it. The layout pass then brings the frames up to date for
    // checks of heights.
    void switchTo(const char *code) {
        QMSSetCurrentLanguage(code);
        foundation::NotificationCenter::defaultCenter().post(QMSLanguageDidChangeNotification);
        layOut();
    }
};

TEST_F(RulesPaneLanguageTest, ASwitchRetitlesEverythingAndKeepsSelectionsAndTheSplit) {
    showRulesPane();
    // The values chosen for the protocol and the DNS route differ from the initial ones, so a
    // refresh that rebuilt the items and fell back to the first would be noticed.
    QMSSelectPopupValue(*rules->protocolPopup, "UDP");
    QMSSelectPopupValue(*rules->dnsRoutePopup, "globalProvider");
    QMSSelectPopupValue(*rules->actionPopup, "DENY");
    QMSSelectPopupValue(*rules->defaultActionPopup, "DIRECT");
    dragDivider(20);
    // Taken before the switch, as these lists are the reference for where the separators belong.
    const auto moreSeparators = titles(*rules->moreButton->itemMenu()), rulesSeparators = titles(*rules->table->menu());

    switchTo("de");
    EXPECT_EQ(selectedValue(*rules->protocolPopup), "UDP");
    // The value and the title are checked separately: "UDP" keeps both, while the DNS route below
    // keeps its value "globalProvider" under a German title.
    EXPECT_EQ(rules->protocolPopup->selectedItem()->title(), "UDP");
    EXPECT_EQ(selectedValue(*rules->dnsRoutePopup), "globalProvider");
    EXPECT_EQ(rules->dnsRoutePopup->selectedItem()->title(), "Globale DNS-Einstellungen");
    EXPECT_EQ(selectedValue(*rules->actionPopup), "DENY");
    EXPECT_EQ(rules->actionPopup->selectedItem()->title(), "DENY");
    EXPECT_EQ(titles(*rules->actionPopup->itemMenu()), (std::vector<std::string>{"DIREKT", "ÜBER PROXY", "DENY"}));
    EXPECT_EQ(rules->defaultActionPopup->selectedItem()->title(), "DIREKT");
    EXPECT_EQ(titles(*rules->protocolPopup->itemMenu()), (std::vector<std::string>{"Jedes Protokoll", "TCP", "UDP"}));
    EXPECT_EQ(rules->titleLabel->stringValue(), "Proxy-Regeln");
    EXPECT_EQ(rules->formLabels[0]->stringValue(), "Name (de)");
    EXPECT_EQ(rules->defaultEditor->title(), "Standardregel");
    EXPECT_EQ(rules->table->tableColumns()[1]->title(), "Name (de)");
    EXPECT_EQ(rules->monitorTable->tableColumns()[2]->title(), "Ziel");
    EXPECT_EQ(rules->endMonitorConnectionItem->title(), "Verbindung beenden");
    EXPECT_EQ(rules->portField->placeholderString(), "*, 80, 443, 8000-9000");

    // Both menus retitled; the separators stay where they were.
    const auto more = titles(*rules->moreButton->itemMenu()), menu = titles(*rules->table->menu());
    // The sizes are asserted first because the loops below index both lists with the same i.
    ASSERT_EQ(more.size(), moreSeparators.size());
    ASSERT_EQ(menu.size(), rulesSeparators.size());
    // Only whether an entry is a separator is compared, since the titles themselves are meant to
    // change.
    for (size_t i = 0; i < more.size(); ++i) EXPECT_EQ(more[i] == "---", moreSeparators[i] == "---") << i;
    for (size_t i = 0; i < menu.size(); ++i) EXPECT_EQ(menu[i] == "---", rulesSeparators[i] == "---") << i;
    EXPECT_EQ(rules->upMenuItem->title(), "Nach oben");
    EXPECT_EQ(menu, (std::vector<std::string>{"Regel hinzufügen", "Edit...", "Duplicate", "---", "Nach oben", "Move Down", "---",
                                              "Regel entfernen"}));

    // The dragged split and the layout are kept.
    EXPECT_EQ(rules->monitorLayout(), 0);
    // The initial 208 points plus the drag of 20 give 228, so the language switch has not reset
    // the split.
    EXPECT_DOUBLE_EQ(monitorAreaHeight(), 228);

    // With no protocol selected, the refresh selects "Any Protocol".
    rules->protocolPopup->removeAllItems();
    // The pop-up was emptied just before, so the refresh has to build the items again as well as
    // choose one.
    switchTo("en");
    EXPECT_EQ(selectedValue(*rules->protocolPopup), "ANY");
    EXPECT_EQ(rules->protocolPopup->selectedItem()->title(), "Any Protocol");
}

// Stands outside the pane fixture and builds just what the sheet needs. The temporary home is
// declared first and so destroyed last, after the pane and the service that may use it.
TEST(RulesPaneGoldenTest, TheRuleEditorSheetAsBuilt) {
    testsupport::TempHome home;
    netext::BrokerClient::setLaunchAllowed(false);
    appkit_test::AppKitScope scope;
    auto service = std::make_shared<PaneTestService>();
    auto pane = QMSRulesViewController::make(service);
    // Called for its effect alone: the view is built here, and the sheet is laid out and drawn
    // only afterwards.
    pane->view();
    pane->ruleEditor->contentView()->layoutSubtreeIfNeeded();
    appkit_test::expectWindowMatchesGolden(*pane->ruleEditor, std::string(PROXYPANES_GOLDEN_DIR) + "/rule-editor-sheet.png");
}

}  // namespace
}  // namespace panetest

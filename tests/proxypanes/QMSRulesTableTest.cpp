// The rules table: what each row shows (older and current rule forms, proxies with fallbacks,
// the default rule), row heights with the action's indented proxy names, the commands that change
// the list and save it at once, drags, the context menu, status icons that reload only what
// changed, and saves that keep what the proxy service stored meanwhile.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "RulesPaneFixture.h"
#include "model/QMSConnection.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/CairoGraphicsContext.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/appkit/TextTruncation.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/appkit/WindowRenderer.h"
#include "proxypanes/QMSRuleEditorSupport.h"
#include "support/FileContents.h"
#include "support/GoldenImage.h"

using namespace appkit;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace panetest {
namespace {

// Gives the rules table tests three proxies in a fixed order: office at index 0, home at 1 and the
// linked ssh1 at 2. Tests that change the stored proxies by index rely on this order.
class RulesTableTest : public RulesPaneTest {
protected:
    // Office, Home and a linked proxy.
    static Array proxies() { return {manual("office"), manual("home"), linked("ssh1", "UUID-1")}; }
    // Builds a rule that goes through a proxy. The fallbacks are written even when failover is
    // off, which lets a test show that they are then ignored, and the flag is stored as the number
    // 1 or 0.
    static Dictionary proxyRule(const std::string &id, const std::string &name, const std::string &proxy, Array fallbacks = {},
                                bool failover = false) {
        return rule(id, name,
                    {{"action", "PROXY"}, {"proxyID", proxy}, {"fallbackProxyIDs", std::move(fallbacks)}, {"failoverEnabled", failover ? 1 : 0}});
    }
    // Walks the table's rows rather than the stored rules, so the result ends with the default row
    // and shows what the pane holds, even where that differs from the stored list.
    std::vector<std::string> rowNames() {
        std::vector<std::string> names;
        for (int row = 0; row < rules->table->numberOfRows(); ++row) names.push_back(rules->displayValuesForRow(row)["name"]);
        return names;
    }
    // The ReloadRows updates of table since the last clear: rows and columns.
    static std::vector<std::pair<IndexSet, IndexSet>> rowReloads(TableView &table) {
        // Other kinds of update, such as changes of row height, are left out. Clear the table's
        // history before the step under test, or reloads from the set-up are counted too.
        std::vector<std::pair<IndexSet, IndexSet>> out;
        for (const auto &u : table.updateHistory())
            if (u.kind == TableUpdate::Kind::ReloadRows) out.emplace_back(u.indexes, u.columns);
        return out;
    }
};

// Puts one rule of each form in the working copy and compares the texts of every row, with the
// default rule as the last one. Seven rules therefore give eight rows.
TEST_F(RulesTableTest, DisplayValuesOfEachKindOfRow) {
    Array list{
        // The older form: kind, pattern and port.
        Dictionary{{"id", "old1"}, {"kind", "domain"}, {"pattern", "example.com"}, {"port", 443}, {"action", "DIRECT"}},
        Dictionary{{"id", "old2"}, {"name", "Everything"}, {"kind", "any"}, {"action", "DENY"}},
        rule("apps", "", {{"applications", Array{"org.a.desktop", "*"}}, {"targetHosts", Array{"a.example", "b.example"}},
                          {"targetPorts", Array{"80", "443"}}, {"notes", "n"}}),
        rule("listed", "Listed", {{"applications", Array{"org.a.desktop", "org.b.desktop"}}}),
        proxyRule("on", "Failover on", "office", {"home", "gone"}, true),
        proxyRule("off", "Failover off", "office", {"home"}, false),
        rule("missing", "Missing", {{"action", "PROXY"}, {"proxyID", "office"}}),
    };
    // Only the proxies and the default rule are stored, since the rules in the list are put
    // straight into the working copy later. The default goes through home, which the last expected
    // row shows.
    storeRules(proxies(), {}, "PROXY", "home");
    showRulesPane();
    // Missing proxies and older forms the validator would refuse: set in the working copy.
    list[6] = rule("missing", "Missing", {{"action", "PROXY"}, {"proxyID", "deleted"}});
    // Setting the working copy directly passes by the validator, and the table does not show the
    // new list until it is reloaded in the next step.
    rules->configuration.set("rules", list);
    rules->table->reloadData();
    ASSERT_EQ(rules->table->numberOfRows(), 8);

    struct Row {
        std::string name, applications, hosts, ports, action, notes;
        bool status;
    };
    // A rule without a name is named after its hosts, as in "a.example, b.example". A "*" among
    // the applications makes the whole list read "Any Application". With failover on, home is
    // listed under office but the unknown "gone" is dropped; with it off, only office remains. A
    // rule whose own proxy is unknown shows a bare "PROXY" and no status.
    const Row expected[] = {
        {"example.com", "Any Application", "example.com", "443", "DIRECT", "", false},
        {"Everything", "Any Application", "Any", "Any", "DENY", "", false},
        {"a.example, b.example", "Any Application", "a.example, b.example", "80, 443", "DIRECT", "n", false},
        {"Listed", "org.a.desktop, org.b.desktop", "Any", "Any", "DIRECT", "", false},
        {"Failover on", "Any Application", "Any", "Any", "PROXY:\noffice\nhome", "", true},
        {"Failover off", "Any Application", "Any", "Any", "PROXY:\noffice", "", true},
        {"Missing", "Any Application", "Any", "Any", "PROXY", "", false},
        {"Default", "Any Application", "Any", "Any", "PROXY:\nhome", "", true},
    };
    for (int row = 0; row < 8; ++row) {
        auto v = rules->displayValuesForRow(row);
        const Row &e = expected[row];
        EXPECT_EQ((std::vector<std::string>{v["name"], v["applications"], v["hosts"], v["ports"], v["action"], v["notes"]}),
                  (std::vector<std::string>{e.name, e.applications, e.hosts, e.ports, e.action, e.notes}))
            << "row " << row;
        // The status goes with a proxy that was found: both failover rows and the default row have
        // one, while DIRECT, DENY and the missing proxy have none.
        EXPECT_EQ(rules->ruleActionHasStatusForRow(row), e.status) << "row " << row;
    }
}

TEST_F(RulesTableTest, OddStoredRulesAreShownWithoutACrash) {
    showRulesPane();
    // Wrong types at each level: a rule that is a number, a text where a list belongs, a text as
    // the port and as the flag, a number inside the applications and a number in place of the
    // fallbacks.
    rules->configuration.set("rules", Array{Value(42), Dictionary{{"targetHosts", "not a list"}, {"port", "x"}, {"enabled", "no"}},
                                            Dictionary{{"applications", Array{Value(1)}}, {"fallbackProxyIDs", 3}, {"action", "PROXY"}}});
    rules->table->reloadData();
    // Each row goes through the three ways a rule is read: its display texts, the cells of all
    // columns and the editor. The default row, which has no stored rule of its own in the list, is
    // included.
    for (int row = 0; row < rules->table->numberOfRows(); ++row) {
        rules->displayValuesForRow(row);
        for (int column = 0; column < int(rules->table->tableColumns().size()); ++column) rules->table->viewAtColumn(column, row, true);
        rules->loadRuleIntoEditorAtRow(row);
    }
    // The number 42 offers neither a name nor hosts, so its name falls back to the text for no
    // hosts, "Any".
    EXPECT_EQ(rules->displayValuesForRow(0)["name"], "Any");
}

TEST_F(RulesTableTest, TheLocalDirectRuleShowsItsLocalisedName) {
    tempHome().writeFile("prefix/share/tallowgate/localization/de.json",
                         R"json({"tables": {"Localizable": {"Local Direct": "Lokal direkt", "%@ Copy": "%@ Kopie"}}})json");
    foundation::Bundle::setMainPrefix(tempHome().root() + "/prefix");
    QMSResetLocalizationForTesting();
    QMSSetCurrentLanguage("de");
    // The rule is stored under its English name; only the display translates it.
    storeRules({}, Array{QMSProxyConfiguration::defaultLocalDirectRule()});
    showRulesPane();
    EXPECT_EQ(rules->displayValuesForRow(0)["name"], "Lokal direkt");
    rules->table->selectRowIndexes({0});
    EXPECT_EQ(rules->nameField->stringValue(), "Lokal direkt");
    // The copy is named from the name on display, through the translated pattern "%@ Copy": "Lokal
    // direkt" becomes "Lokal direkt Kopie". The original keeps "Local Direct" in the store, so the
    // translation does not leak into it.
    rules->duplicateSelectedRule();
    EXPECT_EQ(storedRuleNames(), (std::vector<std::string>{"Local Direct", "Lokal direkt Kopie"}));
    // The language tables and the prefix are process-wide, so they are put back for the tests that
    // follow.
    QMSResetLocalizationForTesting();
    foundation::Bundle::setMainPrefix("");
}

// A language change while the pane shows: the save message follows the new language, while the
// default rule keeps its fixed name "Default"; the stored rules keep their names as they were.
TEST_F(RulesTableTest, TheSaveMessageAndTheDefaultRuleFollowALanguageChange) {
    // The table does hold a Russian word for "Default". The default rule's name staying in English
    // below is thus a choice of the pane and not the effect of a lacking translation.
    tempHome().writeFile("prefix/share/tallowgate/localization/ru.json",
                         R"json({"tables": {"Localizable": {"Proxy rules saved.": "Правила прокси сохранены.",
                                                             "Default": "По умолчанию", "Any": "Любой"}}})json");
    foundation::Bundle::setMainPrefix(tempHome().root() + "/prefix");
    QMSResetLocalizationForTesting();
    QMSSetCurrentLanguage("en");
    storeRules({}, Array{rule("a", "A"), rule("b", "B")});
    showRulesPane();
    // Reads the name from the cell itself, in column 1 of the last row. Checking
    // displayValuesForRow alone would miss a cell that was left with an older text.
    auto defaultNameShown = [&] {
        auto cell = std::dynamic_pointer_cast<TableCellView>(rules->table->viewAtColumn(1, rules->table->numberOfRows() - 1, true));
        return cell && cell->textField() ? cell->textField()->stringValue() : std::string();
    };
    EXPECT_EQ(defaultNameShown(), "Default");
    auto cell = std::dynamic_pointer_cast<QMSRuleEnabledCellView>(rules->table->viewAtColumn(0, 1, true));
    ASSERT_TRUE(cell);
    // The click saves the rules at once and so brings up the message whose translation is followed
    // below.
    appkit_test::click(*cell->checkbox);
    EXPECT_EQ(rules->messageLabel->stringValue(), "Proxy rules saved.");

    QMSSetCurrentLanguage("ru");
    foundation::NotificationCenter::defaultCenter().post(QMSLanguageDidChangeNotification, nullptr);
    drain();
    EXPECT_EQ(rules->messageLabel->stringValue(), "Правила прокси сохранены.");
    // Rules A and B take rows 0 and 1, so row 2 is the default rule.
    EXPECT_EQ(rules->displayValuesForRow(2)["name"], "Default");
    EXPECT_EQ(defaultNameShown(), "Default");
    EXPECT_EQ(storedRuleNames(), (std::vector<std::string>{"A", "B"}));
    auto stored = QMSProxyConfiguration::load();
    ASSERT_TRUE(stored);
    // Showing the default rule in another language must not write a name for it into the stored
    // configuration.
    EXPECT_EQ(stored->find("defaultName"), nullptr);

    QMSSetCurrentLanguage("en");
    foundation::NotificationCenter::defaultCenter().post(QMSLanguageDidChangeNotification, nullptr);
    drain();
    // Going back to English works only if the pane still knows which message it shows, as the
    // Russian text on the label is no key for a translation.
    EXPECT_EQ(rules->messageLabel->stringValue(), "Proxy rules saved.");
    EXPECT_EQ(defaultNameShown(), "Default");
    QMSResetLocalizationForTesting();
    foundation::Bundle::setMainPrefix("");
}

// The monitor's column titles are drawn whole in English, German and Russian ("Протокол" among
// them), also after a change of language: its columns are made with widths for English titles.
TEST_F(RulesTableTest, TheMonitorsColumnTitlesAreDrawnWholeInEachLanguage) {
    // Copies the real language files into the temporary home. This has to happen before the prefix
    // is moved below, because resourcePath() is asked where the originals are.
    for (const char *language : {"en", "de", "ru"})
        tempHome().writeFile(std::string("prefix/share/tallowgate/localization/") + language + ".json",
                             testsupport::readFile(foundation::Bundle::main().resourcePath() + "/localization/" + language + ".json"));
    foundation::Bundle::setMainPrefix(tempHome().root() + "/prefix");
    QMSResetLocalizationForTesting();
    QMSSetCurrentLanguage("en");
    storeRules({}, Array{rule("a", "A")});
    showRulesPane();
    for (const char *language : {"en", "de", "ru"}) {
        SCOPED_TRACE(language);
        QMSSetCurrentLanguage(language);
        foundation::NotificationCenter::defaultCenter().post(QMSLanguageDidChangeNotification, nullptr);
        drain();
        layOut();
        std::vector<std::string> titles;
        // Columns without a title are left out, as there is nothing of theirs to be cut off.
        for (auto &column : rules->monitorTable->tableColumns())
            if (!column->title().empty()) titles.push_back(column->title());
        // Guards the Russian round: if the language had not been loaded, the shorter English
        // titles could fit and the test would pass without having tried the long ones.
        if (std::string(language) == "ru") { EXPECT_NE(std::find(titles.begin(), titles.end(), "Протокол"), titles.end()); }
        prepareWindowForDrawing(*window);
        CairoGraphicsContext context(int(window->frame().width()), int(window->frame().height()));
        // The recorder is created before the drawing, so that it is in place when a text is cut
        // off.
        TextTruncationRecorder recorder;
        drawWindow(*window, context);
        // The window may cut other texts, such as long cell contents; only a text equal to one of
        // the monitor's column titles is a failure. The comparison is by text alone, so the same
        // words cut off elsewhere in the window count as well.
        for (const auto &cut : recorder.texts())
            EXPECT_EQ(std::count(titles.begin(), titles.end(), cut.text), 0) << "\"" << cut.text << "\" is drawn cut off in " << cut.width;
    }
    QMSResetLocalizationForTesting();
    foundation::Bundle::setMainPrefix("");
}

TEST_F(RulesTableTest, RowHeightsCountTheIndentOfTheProxyNames) {
    // Replaces the real font measures with fixed ones, so that the widths and heights below can be
    // worked out by hand and do not depend on the installed fonts.
    TextMetrics::install(std::make_shared<FakeTextMetrics>());
    // At 12 points a character is 7.2 wide and a line 14.4 high.
    storeRules(Array{Dictionary{{"id", "p"}, {"name", "Office North"}, {"type", "SOCKS5"}, {"host", "h"}, {"port", 1080}},
                     Dictionary{{"id", "q"}, {"name", "Home"}, {"type", "SOCKS5"}, {"host", "h"}, {"port", 1080}}},
               Array{proxyRule("r", "R", "p", {"q"}, true), rule("plain", "Plain")});
    showRulesPane();
    auto action = rules->table->tableColumnWithIdentifier("action");
    // "Office North" is 86.4 wide: it fits in 90 points, but not with the 20-point indent.
    action->setWidth(90 + 16);
    // Of the column's 106 points, 16 are not available to the text. The indent leaves 90 - 20 = 70
    // for a name, less than 86.4, so "Office North" breaks into two lines. Four lines of 14.4 make
    // 57.6, rounded up to 58, and 14 more give a row of 72 points.
    const double line = 12 * 1.2;
    EXPECT_DOUBLE_EQ(rules->heightOfRow(*rules->table, 0), std::ceil(4 * line) + 14) << "PROXY:, Office / North, Home";
    // Another 20 points make up for the indent: 126 - 16 - 20 = 90 holds the 86.4 of the name.
    // Three lines make 43.2, rounded up to 44, which gives a row of 58.
    action->setWidth(90 + 16 + 20);
    EXPECT_DOUBLE_EQ(rules->heightOfRow(*rules->table, 0), std::ceil(3 * line) + 14);
    // One line would come to 15 + 14 = 29 points, below the minimum of 34.
    EXPECT_DOUBLE_EQ(rules->heightOfRow(*rules->table, 1), 34) << "one line stays at the minimum";

    // The action text's indent starts after its first line break, and only with a status.
    auto text = QMSRuleActionText("PROXY:\nOffice", Font::systemFont(12), Color::labelColor(), true);
    EXPECT_FALSE(text.attributesAt(0).paragraphStyle->headIndent);
    // "PROXY:" and its line break take the indexes 0 to 6, so index 8 lies inside the name
    // "Office".
    EXPECT_EQ(text.attributesAt(8).paragraphStyle->firstLineHeadIndent, 20);
    EXPECT_EQ(QMSRuleActionText("PROXY:\nOffice", Font::systemFont(12), Color::labelColor(), false).attributesAt(8).paragraphStyle->headIndent, 0);
    // Nothing follows the line break here. Index 6 is the break itself, the last character, and it
    // must not be indented.
    EXPECT_EQ(QMSRuleActionText("PROXY:\n", Font::systemFont(12), Color::labelColor(), true).attributesAt(6).paragraphStyle->headIndent, 0);
    // Ends the use of the fixed measures, which are shared by everything that measures text in
    // this process.
    TextMetrics::install(nullptr);
}

TEST_F(RulesTableTest, CellsShowTheRuleAndItsStatus) {
    // Rule r is row 0, the disabled rule d is row 1 and the default rule is row 2.
    storeRules(proxies(), Array{proxyRule("r", "Work", "office"), rule("d", "Disabled", {{"enabled", 0}})});
    showRulesPane();
    auto enabled0 = std::dynamic_pointer_cast<QMSRuleEnabledCellView>(rules->table->viewAtColumn(0, 0, true));
    auto enabled2 = std::dynamic_pointer_cast<QMSRuleEnabledCellView>(rules->table->viewAtColumn(0, 2, true));
    ASSERT_TRUE(enabled0 && enabled2);
    EXPECT_TRUE(enabled0->checkbox->isOn());
    EXPECT_TRUE(enabled2->checkbox->isHidden()) << "the default rule has no checkbox";
    EXPECT_TRUE(enabled2->dragHandle->isHidden());
    const int actionColumn = rules->table->columnWithIdentifier("action");
    auto action = std::dynamic_pointer_cast<TableCellView>(rules->table->viewAtColumn(actionColumn, 0, true));
    ASSERT_TRUE(action);
    EXPECT_TRUE(action->imageView()->image());
    EXPECT_FALSE(action->imageView()->isHidden());
    // Index 8 falls within the proxy's name after "PROXY:" and the line break, so the names in the
    // cell carry the same 20-point indent that the row heights count.
    EXPECT_EQ(action->textField()->attributedStringValue().attributesAt(8).paragraphStyle->headIndent, 20);
    auto disabled = std::dynamic_pointer_cast<TableCellView>(rules->table->viewAtColumn(1, 1, true));
    // A disabled rule is recognisable by its name in the secondary colour, not only by its empty
    // checkbox.
    EXPECT_EQ(disabled->textField()->textColor(), Color::secondaryLabelColor());
    auto defaultName = std::dynamic_pointer_cast<TableCellView>(rules->table->viewAtColumn(1, 2, true));
    EXPECT_TRUE(defaultName->textField()->font().isBold());
}

TEST_F(RulesTableTest, TogglingARuleSavesItAndFollowsInTheEditor) {
    storeRules({}, Array{rule("a", "A"), rule("b", "B")});
    showRulesPane();
    // The selection loads rule B into the editor. Without it the editor's checkbox would have no
    // reason to follow the click in the table.
    rules->table->selectRowIndexes({1});
    auto cell = std::dynamic_pointer_cast<QMSRuleEnabledCellView>(rules->table->viewAtColumn(0, 1, true));
    ASSERT_TRUE(cell);
    EXPECT_TRUE(rules->enabledButton->isOn());
    appkit_test::click(*cell->checkbox);
    // The value is read from the store and not from the pane, which shows that the click alone
    // saved it. The -1 would show up if the value were not a number.
    EXPECT_EQ(storedRules()[1].asDictionary()->find("enabled")->integerValue(-1), 0);
    EXPECT_TRUE(storedRules()[1].asDictionary()->find("enabled")->isInteger()) << "stored as the number 0";
    // The click changes the rule behind the editor, so the editor's own checkbox must follow;
    // otherwise a later save from the editor could bring back the old state.
    EXPECT_FALSE(rules->enabledButton->isOn());
    EXPECT_EQ(rules->messageLabel->stringValue(), "Proxy rules saved.");
}

// Runs the list commands one after another on the same list, so each expected order builds on the
// one before it. Row numbers include the default rule, which comes after the last stored rule.
TEST_F(RulesTableTest, DuplicateRemoveMoveAndRestoreDefaults) {
    storeRules(proxies(), Array{rule("w", "Work"), rule("c1", "Work Copy"), rule("c2", "Work Copy 2")}, "PROXY", "office");
    showRulesPane();
    rules->table->selectRowIndexes({0});
    rules->duplicateSelectedRule();
    // "Work Copy" and "Work Copy 2" are taken, so the copy gets the next free number, 3. It goes
    // directly below its original and becomes the selected row.
    EXPECT_EQ(storedRuleNames(), (std::vector<std::string>{"Work", "Work Copy 3", "Work Copy", "Work Copy 2"}));
    EXPECT_EQ(rules->table->selectedRow(), 1);
    // The copy needs an id of its own, since both rules are now in the same list.
    EXPECT_NE(storedRules()[1].asDictionary()->string("id"), "w");

    rules->moveRuleBy(-1);
    EXPECT_EQ(storedRuleNames(), (std::vector<std::string>{"Work Copy 3", "Work", "Work Copy", "Work Copy 2"}));
    // The selection moves along with the rule, so a repeated command goes on moving the same one.
    EXPECT_EQ(rules->table->selectedRow(), 0);
    rules->moveRuleUp();  // the first rule stays
    rules->table->selectRowIndexes({3});
    rules->moveRuleDown();  // nothing moves below the default rule
    EXPECT_EQ(storedRuleNames(), (std::vector<std::string>{"Work Copy 3", "Work", "Work Copy", "Work Copy 2"}));
    // With four rules in rows 0 to 3, row 4 is the default rule. It can be neither removed nor
    // duplicated, so the store still holds four.
    rules->table->selectRowIndexes({4});
    rules->removeRule();  // the default rule cannot be removed
    rules->duplicateSelectedRule();
    EXPECT_EQ(storedRules().size(), 4u);
    rules->table->selectRowIndexes({2});
    rules->removeRule();
    EXPECT_EQ(storedRuleNames(), (std::vector<std::string>{"Work Copy 3", "Work", "Work Copy 2"}));
    // Removing a rule clears the selection instead of passing it to the next rule, so a second
    // remove cannot take a neighbour by accident.
    EXPECT_EQ(rules->table->selectedRow(), -1);

    // Two Local Direct rules: one fresh one at the top, the default back to DIRECT.
    Array withTwo = rules->rules();
    withTwo.push_back(QMSProxyConfiguration::defaultLocalDirectRule());
    auto second = QMSProxyConfiguration::defaultLocalDirectRule();
    second.set("name", "Renamed");
    // One Local Direct rule stands at the end under its usual name and another at index 1 under
    // the name "Renamed".
    withTwo.insert(withTwo.begin() + 1, second);
    rules->configuration.set("rules", withTwo);
    rules->restoreDefaultRules();
    // Both are replaced by a single fresh rule at the top, so the renamed one is recognised by
    // something other than its name. The user's own rules keep their order.
    EXPECT_EQ(storedRuleNames(), (std::vector<std::string>{"Local Direct", "Work Copy 3", "Work", "Work Copy 2"}));
    auto stored = QMSProxyConfiguration::load();
    EXPECT_EQ(stored->string("defaultAction"), "DIRECT");
    // The stored default was PROXY through office. Going back to DIRECT removes the proxy's id as
    // well, so that no unused reference stays behind.
    EXPECT_FALSE(stored->contains("defaultProxyID"));
    EXPECT_EQ(rules->table->selectedRow(), 0);
}

TEST_F(RulesTableTest, ARefusedSaveShowsTheValidatorsTextAndTheStoredRules) {
    storeRules(proxies(), Array{rule("a", "A"), rule("b", "B")});
    showRulesPane();
    // A rule through a proxy that is gone reached the working copy; the next save is refused.
    Array list = rules->rules();
    // No stored proxy has the id "deleted", which is what the validator objects to.
    list.push_back(rule("bad", "Bad", {{"action", "PROXY"}, {"proxyID", "deleted"}}));
    rules->configuration.set("rules", list);
    rules->table->reloadData();
    rules->table->selectRowIndexes({0});
    // The move itself is allowed; it serves to start a save of the whole list, the faulty rule
    // included.
    rules->moveRuleDown();
    EXPECT_EQ(rules->messageLabel->stringValue(), "Invalid proxy rule.");
    // Two rules and the default row: the refused save drops both the faulty rule and the move of
    // A, so the pane shows what is really stored.
    EXPECT_EQ(rules->table->numberOfRows(), 3) << "the stored rules again";
    EXPECT_EQ(rowNames(), (std::vector<std::string>{"A", "B", "Default"}));
    EXPECT_EQ(storedRuleNames(), (std::vector<std::string>{"A", "B"}));
}

TEST_F(RulesTableTest, ASaveKeepsWhatTheServiceStoredSinceThePaneLoaded) {
    storeRules(proxies(), Array{rule("a", "A")});
    showRulesPane();
    // The sidebar pauses a proxy and the service drops another, after the pane loaded.
    auto stored = *QMSProxyConfiguration::load();
    // Index 0 is office, which gets paused, and index 1 is home, which is erased. This leaves
    // office and ssh1 in the store, while the pane was loaded with all three.
    Array changed = *stored.array("proxies");
    Dictionary paused = *changed[0].asDictionary();
    paused.set("trafficPaused", 1);
    changed[0] = paused;
    changed.erase(changed.begin() + 1);
    stored.set("proxies", changed);
    ASSERT_TRUE(QMSProxyConfiguration::save(stored).ok());

    rules->table->selectRowIndexes({0});
    auto cell = std::dynamic_pointer_cast<QMSRuleEnabledCellView>(rules->table->viewAtColumn(0, 0, true));
    // A save that wrote the pane's whole copy would bring home back and lose the pause. Only the
    // rules may come from the pane, and the proxies have to come from the store.
    appkit_test::click(*cell->checkbox);
    auto after = *QMSProxyConfiguration::load();
    const Array &proxiesAfter = *after.array("proxies");
    ASSERT_EQ(proxiesAfter.size(), 2u) << "the deleted proxy stays deleted";
    EXPECT_TRUE(QMSBool(*proxiesAfter[0].asDictionary(), "trafficPaused")) << "the pause survives";
    EXPECT_FALSE(QMSBool(*storedRules()[0].asDictionary(), "enabled", true));
    // The pane's own copy is updated after the save, so that its next save does not start from the
    // old proxies.
    EXPECT_EQ(rules->configuration.array("proxies")->size(), 2u) << "the pane adopts what was stored";
}

// Row numbers of a target count the list as it is before the dragged rule is taken out. That is
// why a drop above row 3 leaves the rule of row 2 where it is.
TEST_F(RulesTableTest, DraggingRules) {
    storeRules({}, Array{rule("a", "A"), rule("b", "B"), rule("c", "C"), rule("d", "D")});
    showRulesPane();
    struct Case {
        int from, to;
        DropOperation op;
        bool accepted;
        std::vector<std::string> order;
    };
    const std::vector<std::string> same{"A", "B", "C", "D"};
    // The cases run on one table, each starting from the order the one before it left. The third
    // accepted drag, for example, moves C from row 0 to above row 2, which turns C, A, D, B into
    // A, C, D, B.
    const Case cases[] = {
        // Above row 2, onto row 2 and above row 3 leave the order as it is.
        {2, 2, DropOperation::Above, false, same},
        {2, 2, DropOperation::On, false, same},
        {2, 3, DropOperation::Above, false, same},
        {1, 4, DropOperation::On, true, {"A", "C", "D", "B"}},  // on the default row: last
        {0, 1, DropOperation::On, true, {"C", "A", "D", "B"}},  // on a row: after it
        {0, 2, DropOperation::Above, true, {"A", "C", "D", "B"}},
        {3, 0, DropOperation::Above, true, {"B", "A", "C", "D"}},
        {4, 0, DropOperation::Above, false, {"B", "A", "C", "D"}},  // the default row is not dragged
    };
    for (const auto &c : cases) {
        auto result = appkit_test::dragRow(*rules->table, c.from, c.to, c.op);
        EXPECT_EQ(result.accepted, c.accepted) << c.from << " -> " << c.to;
        EXPECT_EQ(storedRuleNames(), c.order) << c.from << " -> " << c.to;
    }
    // The last accepted drag brought B to the top, and the selection went with it.
    EXPECT_EQ(rules->table->selectedRow(), 0);

    // A drag from another table, and a pasteboard from elsewhere, are refused.
    auto other = std::make_shared<TableView>(Rect{0, 0, 100, 100});
    auto pasteboard = Pasteboard::withUniqueName();
    // The pasteboard has the right type and names a row that exists, so the refusals below can
    // only come from where the drag started: the first has no source table and the second another
    // one.
    pasteboard->setPropertyList(Value(1), QMSRuleRowPasteboardType);
    EXPECT_FALSE(rules->table->dropPasteboard(pasteboard, 0, DropOperation::Above).accepted);
    EXPECT_FALSE(rules->table->dropPasteboard(pasteboard, 0, DropOperation::Above, DragOperation::Every, other).accepted);
}

TEST_F(RulesTableTest, DraggingChosenProxies) {
    storeRules(proxies(), {});
    showRulesPane();
    // The list is set directly and then refreshed, as the table's rows have to match the chosen
    // ids before a drag can name them by row.
    rules->selectedProxyIDs = {"office", "home", "ssh1"};
    rules->refreshProxySelection();
    struct Case {
        int from, to;
        DropOperation op;
        bool accepted;
        std::vector<std::string> order;
    };
    // These cases build on each other too. Dropping ssh1 from row 2 onto row 0 places it after
    // home, not in its place, just as a drop on a rule does; dropping above row 3 puts the proxy
    // last.
    const Case cases[] = {
        {0, 1, DropOperation::Above, false, {"office", "home", "ssh1"}},
        {0, 2, DropOperation::Above, true, {"home", "office", "ssh1"}},
        {2, 0, DropOperation::On, true, {"home", "ssh1", "office"}},
        {1, 3, DropOperation::Above, true, {"home", "office", "ssh1"}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(appkit_test::dragRow(*rules->proxySelectionTable, c.from, c.to, c.op).accepted, c.accepted) << c.from << " -> " << c.to;
        EXPECT_EQ(rules->selectedProxyIDs, c.order) << c.from << " -> " << c.to;
    }
    // Unchosen rows are not dragged.
    rules->selectedProxyIDs = {"office"};
    rules->refreshProxySelection();
    EXPECT_FALSE(appkit_test::dragRow(*rules->proxySelectionTable, 1, 0).accepted);
    EXPECT_TRUE(storedRules().empty() || storedRules().size() == 1) << "nothing is saved";
}

TEST_F(RulesTableTest, TheContextMenuFollowsTheClickedRow) {
    storeRules({}, Array{rule("a", "A"), rule("b", "B")});
    showRulesPane();
    auto menu = rules->table->menu();
    struct Case {
        int row;
        int selected;
        std::vector<std::string> shown;
        bool upEnabled, downEnabled;
    };
    // Move Up is off for the first rule and Move Down for the last one. On the default row only
    // "Add Rule" and "Edit..." remain, and the separators are hidden along with the items they
    // divide.
    const Case cases[] = {
        {0, 0, {"Add Rule", "Edit...", "Duplicate", "---", "Move Up", "Move Down", "---", "Remove Rule"}, false, true},
        {1, 1, {"Add Rule", "Edit...", "Duplicate", "---", "Move Up", "Move Down", "---", "Remove Rule"}, true, false},
        {2, 2, {"Add Rule", "Edit..."}, false, false},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(appkit_test::rightClickRowAndPick(*rules->table, c.row, *scope.responder, "")) << c.row;
        std::vector<std::string> shown;
        for (const auto &item : menu->items())
            if (!item->isHidden()) shown.push_back(item->isSeparatorItem() ? "---" : item->title());
        EXPECT_EQ(shown, c.shown) << c.row;
        // A right click also selects its row, which is what makes the menu's commands act on the
        // clicked rule.
        EXPECT_EQ(rules->table->selectedRow(), c.selected) << c.row;
        // On the default row both move items are hidden, so their enabled state has no meaning and
        // is not compared.
        if (c.row < 2) {
            EXPECT_EQ(menu->itemWithTitle("Move Up")->isEnabled(), c.upEnabled) << c.row;
            EXPECT_EQ(menu->itemWithTitle("Move Down")->isEnabled(), c.downEnabled) << c.row;
        }
    }
    // Picking an item acts on the clicked row.
    scope.responder->deferKind(ModalKind::Sheet);
    ASSERT_TRUE(appkit_test::rightClickRowAndPick(*rules->table, 1, *scope.responder, "Duplicate"));
    EXPECT_EQ(storedRuleNames(), (std::vector<std::string>{"A", "B", "B Copy"}));
    // Row 1 was clicked before. The name "A" in the editor shows that the newly clicked row was
    // loaded first and not the rule used by the last command.
    ASSERT_TRUE(appkit_test::rightClickRowAndPick(*rules->table, 0, *scope.responder, "Edit..."));
    EXPECT_EQ(rules->ruleEditor->sheetParent(), window);
    EXPECT_EQ(rules->nameField->stringValue(), "A");
}

TEST_F(RulesTableTest, IconRefreshesReloadOnlyWhatChanged) {
    // Office is the proxy of row 0 and of the default rule in row 3. Home is the proxy of row 2,
    // and in row 0 only a fallback.
    storeRules(proxies(), Array{proxyRule("r1", "Office", "office", {"home"}, true), rule("d", "D"), proxyRule("r2", "Home", "home")},
               "PROXY", "office");
    showRulesPane();
    rules->selectedProxyIDs = {"home"};
    rules->refreshProxySelection();
    // Both histories are cleared after the refresh of the chosen proxies, whose own reloads would
    // otherwise be counted.
    rules->table->clearUpdateHistory();
    rules->proxySelectionTable->clearUpdateHistory();
    const int actionColumn = rules->table->columnWithIdentifier("action");
    auto flow = [](const std::string &proxy) {
        // The time is given in milliseconds, hence the factor of 1000 on the clock's seconds.
        return Dictionary{{"proxyID", proxy}, {"status", "connected"}, {"seenAtMs", foundation::wallTime() * 1000}};
    };

    // Office changes: rows 0 and the default row, the action column only; the list's row of office.
    service->setFlows(Array{flow("office")});
    drain();
    ASSERT_EQ(rules->usageStatesByProxyID.count("office"), 1u);
    EXPECT_EQ(rowReloads(*rules->table), (std::vector<std::pair<IndexSet, IndexSet>>{{{0, 3}, {actionColumn}}}));
    // The chosen home comes first in the list, which puts office in row 2. Its row is reloaded
    // there although it is not chosen.
    EXPECT_EQ(rowReloads(*rules->proxySelectionTable), (std::vector<std::pair<IndexSet, IndexSet>>{{{2}, {0}}})) << "home, ssh1, office";

    // The same states again: nothing.
    rules->table->clearUpdateHistory();
    // Flows arrive again, but the state of office is the same as before. The refresh goes by a
    // change of state, so the table must not reload a row.
    service->setFlows(Array{flow("office")});
    drain();
    EXPECT_TRUE(rules->table->updateHistory().empty());
}

TEST_F(RulesTableTest, AFallbackOnlyChangeReloadsNoRuleRow) {
    storeRules(proxies(), Array{proxyRule("r1", "Office", "office", {"home"}, true)});
    showRulesPane();
    rules->table->clearUpdateHistory();
    // Home is only a fallback of the rule. The icon in the rule's row stands for its first proxy,
    // so a change of home gives no reason to reload the row, while office does.
    rules->refreshProxyRowsForIDs({"home"});
    EXPECT_TRUE(rowReloads(*rules->table).empty());
    rules->refreshProxyRowsForIDs({"office"});
    EXPECT_EQ(rowReloads(*rules->table).size(), 1u);
}

TEST_F(RulesTableTest, AConnectionStatusChangeRefreshesOnlyItsLinkedProxies) {
    // Rule r1 uses ssh1, which is linked to the connection UUID-1. Rule r2 uses a proxy entered by
    // hand, with no connection behind it.
    storeRules(proxies(), Array{proxyRule("r1", "Linked", "ssh1"), proxyRule("r2", "Office", "office")});
    tree->addContainer(ConnectionTypeSOCKSProxy, {"UUID-1", "UUID-2"});
    showRulesPane();
    rules->table->clearUpdateHistory();
    // The connection is passed as the notification's object, as the pane needs it to tell which
    // proxies are concerned.
    auto post = [](const QMSConnection::Pointer &connection) {
        foundation::NotificationCenter::defaultCenter().post(QMSConnectionStatusDidChangeNotification, connection.get());
    };
    // UUID-2 exists in the tree but no proxy is linked to it, so its change must not reach the
    // table.
    post(tree->find("UUID-2"));
    EXPECT_TRUE(rowReloads(*rules->table).empty());
    post(tree->find("UUID-1"));
    EXPECT_EQ(rowReloads(*rules->table),
              (std::vector<std::pair<IndexSet, IndexSet>>{{{0}, {rules->table->columnWithIdentifier("action")}}}));
    // Hidden pane: nothing.
    rules->table->clearUpdateHistory();
    // The same notification reloaded row 0 a moment ago, so hiding the pane is the only
    // difference.
    rules->view()->setHidden(true);
    post(tree->find("UUID-1"));
    EXPECT_TRUE(rowReloads(*rules->table).empty());
}

// Compares the drawn window with a stored picture. The rules are chosen to show different looks
// together: several hosts, a proxy with a fallback, DENY with ports and notes, a disabled rule and
// a default rule that goes through a proxy.
TEST_F(RulesTableTest, GoldenThePaneWithFourRulesAndTheDefaultRow) {
    storeRules(proxies(),
               Array{rule("l", "Local", {{"targetHosts", Array{"localhost", "127.0.0.1", "::1"}}}),
                     proxyRule("w", "Work", "office", {"home"}, true),
                     rule("b", "Blocked", {{"action", "DENY"}, {"targetHosts", Array{"ads.example"}}, {"targetPorts", Array{"80", "443"}},
                                           {"notes", "No ads"}}),
                     rule("o", "Off", {{"enabled", 0}, {"applications", Array{"org.example.Tool.desktop"}}})},
               "PROXY", "home");
    showRulesPane();
    rules->table->selectRowIndexes({1});
    // The layout runs after the selection, so that the picture is taken with frames that are up to
    // date.
    layOut();
    expectWindowMatchesGolden("rules-pane.png");
}

}  // namespace
}  // namespace panetest

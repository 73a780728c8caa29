// The rule editor and the default-rule sheet: list fields, the form of a stored rule, the record
// a save stores and where, the failover switch and proxy button, the choice menu's height, the
// application chooser on a folder tree, and the default rule's action and proxy.

#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "RulesPaneFixture.h"
#include "platform/foundation/Identifiers.h"
#include "platform/appkit/Screen.h"
#include "proxypanes/QMSRuleEditorSupport.h"
#include "proxypanes/QMSRuleTableViews.h"
#include "support/FakeDesktopApplications.h"

using namespace appkit;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;
namespace fs = std::filesystem;

namespace panetest {
namespace {

using Items = std::optional<std::vector<std::string>>;

// No value and an empty list mean different things: blank text is a valid empty list, while an
// empty item refuses the whole field. Blank lines are skipped, but a comma or semicolon needs an
// item on both sides within its line, so "a;\nb" is refused although b follows on the next line.
// Case and duplicates are kept.
TEST(QMSRuleValuesTest, SplitsListFields) {
    const std::pair<const char *, Items> cases[] = {
        {"", std::vector<std::string>{}},
        {"  \n\t ", std::vector<std::string>{}},
        {"a", std::vector<std::string>{"a"}},
        {" a , b;c ", std::vector<std::string>{"a", "b", "c"}},
        {"a\n\n  \nb\r\nc;d", std::vector<std::string>{"a", "b", "c", "d"}},
        {"A, a, A", std::vector<std::string>{"A", "a", "A"}},
        {"a,,b", std::nullopt},
        {"a;\nb", std::nullopt},
        {",a", std::nullopt},
        {"a\n;b", std::nullopt},
        {"a, ", std::nullopt},
    };
    for (const auto &[text, expected] : cases) EXPECT_EQ(QMSRuleValues(text), expected) << '"' << text << '"';
}

// Only PROXY lists names after its title: DENY drops the name it is given, and PROXY without names
// has no colon.
TEST(QMSRuleActionDescriptionTest, TitleThenOneNamePerLine) {
    EXPECT_EQ(QMSRuleActionDescription("PROXY", {"Office", "Home"}), "PROXY:\nOffice\nHome");
    EXPECT_EQ(QMSRuleActionDescription("PROXY", {}), "PROXY");
    EXPECT_EQ(QMSRuleActionDescription("DENY", {"x"}), "DENY");
}

// Adds to the pane fixture a set of proxies, a helper that fills the editor and a reader for the
// newest stored rule. Tests open the editor as a sheet, work on its controls directly and then
// compare what the store holds.
class RuleEditorTest : public RulesPaneTest {
protected:
    void SetUp() override {
        RulesPaneTest::SetUp();
        // Sheets are deferred so that the editor stays open while a test fills it in; tests end it
        // by saving or with cancelEditor.
        scope.responder->deferKind(ModalKind::Sheet);
    }
    // The linked proxy stands third on purpose: lists that put linked proxies ahead of the others
    // then differ from the document order.
    static Array proxies() { return {manual("office"), manual("home"), linked("ssh1", "UUID-1"), manual("third")}; }
    // Opens the editor for a new rule and fills the form.
    void fill(const std::string &name, const std::string &apps, const std::string &hosts, const std::string &ports,
              const std::string &action = "DIRECT") {
        // addRule comes first, since it opens the editor with a fresh form and would replace text
        // entered earlier.
        rules->addRule();
        rules->nameField->setStringValue(name);
        rules->applicationsField->setStringValue(apps);
        rules->patternField->setStringValue(hosts);
        rules->portField->setStringValue(ports);
        QMSSelectPopupValue(*rules->actionPopup, action);
        // The test calls the action handler itself after setting the popup, so that the proxy
        // controls follow the chosen action.
        rules->actionChanged();
    }
    // Needs at least one stored rule, and the last one must be a dictionary. It returns a copy, so
    // the result does not depend on how long the array from storedRules() lives.
    Dictionary lastStored() { return *storedRules().back().asDictionary(); }
};

TEST_F(RuleEditorTest, AStoredRuleFillsTheForm) {
    storeRules(proxies(), Array{rule("r", "Work", {{"applications", Array{"org.a.desktop", "org.b.desktop"}},
                                                   {"excludedApplications", Array{"org.x.desktop"}},
                                                   {"targetHosts", Array{"a.example", "b.example"}},
                                                   {"targetPorts", Array{"443"}},
                                                   {"transportProtocol", "UDP"},
                                                   {"action", "PROXY"},
                                                   {"proxyID", "office"},
                                                   {"fallbackProxyIDs", Array{"home", "ssh1"}},
                                                   {"failoverEnabled", 1},
                                                   {"failoverTimeoutSeconds", 7},
                                                   {"dnsRoute", "globalProvider"},
                                                   {"dnsCacheEnabled", 0},
                                                   {"enabled", 0},
                                                   {"notes", "note"}})});
    showRulesPane();
    // The older form and odd values, set in the working copy.
    Array list = rules->rules();
    // With no name the pattern serves as the rule's name, and the numeric port becomes text. The
    // missing failover timeout shows as 20.
    list.push_back(Dictionary{{"id", "old"}, {"pattern", "legacy.example"}, {"port", 8080}, {"dnsCacheEnabled", false}});
    // With neither name nor pattern the form falls back to "Rule". A star among the applications
    // means every application, so the field stays empty even though x is listed beside it.
    list.push_back(Dictionary{{"id", "any"}, {"kind", "any"}, {"dnsCacheEnabled", 0.0}, {"applications", Array{"*", "x"}}});
    // The list above is a copy, so it has to be put back. Setting it on the working configuration
    // leaves the store alone, and these shapes reach the form without a save.
    rules->configuration.set("rules", list);

    rules->loadRuleIntoEditorAtRow(0);
    EXPECT_EQ(rules->nameField->stringValue(), "Work");
    EXPECT_EQ(rules->applicationsField->stringValue(), "org.a.desktop, org.b.desktop");
    EXPECT_EQ(rules->excludedApplicationsField->stringValue(), "org.x.desktop");
    EXPECT_EQ(rules->patternField->stringValue(), "a.example, b.example");
    EXPECT_EQ(rules->portField->stringValue(), "443");
    EXPECT_EQ(QMSSelectedPopupValue(*rules->protocolPopup), "UDP");
    // The primary proxy comes first and the fallbacks follow in their stored order; this one list
    // carries both fields of the record.
    EXPECT_EQ(rules->selectedProxyIDs, (std::vector<std::string>{"office", "home", "ssh1"}));
    EXPECT_TRUE(rules->failoverButton->isOn());
    // The timeout can be edited here because the stored rule has failover on.
    EXPECT_TRUE(rules->failoverTimeoutField->isEnabled());
    EXPECT_EQ(rules->failoverTimeoutField->stringValue(), "7");
    EXPECT_EQ(QMSSelectedPopupValue(*rules->dnsRoutePopup), "globalProvider");
    EXPECT_FALSE(rules->dnsCacheButton->isOn()) << "the number 0 is off";
    EXPECT_FALSE(rules->enabledButton->isOn());
    EXPECT_EQ(rules->notesField->stringValue(), "note");

    rules->loadRuleIntoEditorAtRow(1);
    EXPECT_EQ(rules->nameField->stringValue(), "legacy.example");
    EXPECT_EQ(rules->patternField->stringValue(), "legacy.example");
    EXPECT_EQ(rules->portField->stringValue(), "8080");
    EXPECT_FALSE(rules->dnsCacheButton->isOn()) << "a boolean false is off";
    EXPECT_TRUE(rules->enabledButton->isOn());
    EXPECT_EQ(rules->failoverTimeoutField->stringValue(), "20");

    rules->loadRuleIntoEditorAtRow(2);
    EXPECT_EQ(rules->nameField->stringValue(), "Rule");
    EXPECT_EQ(rules->patternField->stringValue(), "");
    // A rule without ports shows a star, whereas an empty host list shows as an empty field.
    EXPECT_EQ(rules->portField->stringValue(), "*");
    EXPECT_EQ(rules->applicationsField->stringValue(), "");
    EXPECT_FALSE(rules->dnsCacheButton->isOn()) << "a real 0 is off";
    EXPECT_TRUE(rules->selectedProxyIDs.empty());
}

// Each case fills a new form, saves it and checks the newest stored record: listed keys must have
// the given values, and keys named as absent must not exist at all.
TEST_F(RuleEditorTest, SavedRecords) {
    storeRules(proxies(), {});
    showRulesPane();
    struct Case {
        const char *what;
        std::function<void()> form;
        Dictionary expected;  // keys checked (missing: "absent")
        std::vector<std::string> absent;
    };
    // A DIRECT rule must not carry any of these keys, not even with an empty or zero value.
    const std::vector<std::string> proxyKeys{"proxyID", "fallbackProxyIDs", "failoverEnabled", "failoverTimeoutSeconds", "dnsRoute",
                                             "dnsCacheEnabled"};
    // The form lambdas capture by reference and run in the loop below, not while the table is
    // built. Empty application and host fields are stored as a star, but empty or star ports as an
    // empty list. Hosts are lower-cased and applications keep their case.
    const Case cases[] = {
        {"empty fields", [&] { fill("All", "", "", "") ; },
         Dictionary{{"applications", Array{"*"}}, {"targetHosts", Array{"*"}}, {"targetPorts", Array{}}, {"enabled", 1},
                    {"excludedApplications", Array{}}, {"transportProtocol", "ANY"}, {"notes", ""}},
         proxyKeys},
        {"star ports and lower-cased hosts", [&] { fill(" Mixed ", "Org.App.Desktop", "WWW.Example.COM; b.Example", "*"); },
         Dictionary{{"name", "Mixed"}, {"applications", Array{"Org.App.Desktop"}}, {"targetHosts", Array{"www.example.com", "b.example"}},
                    {"targetPorts", Array{}}},
         proxyKeys},
        {"proxy without failover and a timeout of 90",
         [&] {
             fill("P", "", "", "80, 443", "PROXY");
             rules->selectedProxyIDs = {"office", "home"};
             // The chosen ids are set directly here, so the controls that depend on them have to
             // be refreshed by hand.
             rules->refreshProxySelection();
             // With failover off, 90 is not refused: the record gets 20 instead. The same 90 with
             // failover on is refused in RefusedForms.
             rules->failoverTimeoutField->setStringValue("90");
             rules->dnsCacheButton->setOn(false);
         },
         Dictionary{{"proxyID", "office"}, {"fallbackProxyIDs", Array{"home"}}, {"failoverEnabled", 0}, {"failoverTimeoutSeconds", 20},
                    {"dnsRoute", "ruleProxy"}, {"dnsCacheEnabled", 0}, {"targetPorts", Array{"80", "443"}}},
         {}},
        {"proxy with failover",
         [&] {
             fill("F", "", "", "", "PROXY");
             // The order is reversed against the proxy list, so the record shows that the first
             // chosen proxy becomes proxyID, not the first one in the document.
             rules->selectedProxyIDs = {"home", "office"};
             rules->refreshProxySelection();
             rules->failoverButton->setOn(true);
             rules->failoverChanged();
             rules->failoverTimeoutField->setStringValue("5");
         },
         Dictionary{{"proxyID", "home"}, {"fallbackProxyIDs", Array{"office"}}, {"failoverEnabled", 1}, {"failoverTimeoutSeconds", 5},
                    {"dnsCacheEnabled", 1}},
         {}},
    };
    for (const auto &c : cases) {
        // The cases share one pane and the stored rules pile up. A new rule is appended, so the
        // last stored record belongs to the case just saved.
        c.form();
        rules->saveRule();
        // An empty message means the save was accepted. The test stops otherwise, because
        // lastStored() would then return the previous case's record, or read an empty list in the
        // first case.
        ASSERT_EQ(rules->editorMessageLabel->stringValue(), "") << c.what;
        Dictionary stored = lastStored();
        // A missing key is compared as an empty Value, so it fails with the key's name in the
        // message instead of dereferencing null.
        for (const auto &[key, value] : c.expected) EXPECT_EQ(stored.find(key) ? *stored.find(key) : Value(), value) << c.what << ": " << key;
        for (const auto &key : c.absent) EXPECT_FALSE(stored.contains(key)) << c.what << ": " << key;
        EXPECT_TRUE(foundation::isUUID(stored.string("id"))) << c.what;
        EXPECT_FALSE(rules->ruleEditor->isSheet()) << c.what << ": the sheet ended";
    }
}

TEST_F(RuleEditorTest, ASavedRuleReachesTheStoreAndTheService) {
    storeRules(proxies(), {});
    showRulesPane();
    // What the service hears (a full save is pushed to the running extension) and the rules
    // stored at that moment, which the push reads.
    std::vector<Array> pushedRules;
    auto observer = foundation::NotificationCenter::defaultCenter().addObserver(
        QMSProxyConfigurationDidChangeNotification, nullptr, [&](const foundation::Notification &note) {
            // Announcements that only concern the presentation are left out, so the count below is
            // that of full saves. Reading the store inside the handler shows that the rules are
            // written before the announcement goes out; pushedRules must outlive the observer.
            if (!note.userInfo.boolean(QMSProxyConfigurationPresentationOnlyKey)) pushedRules.push_back(storedRules());
        });
    // This opens the editor with PROXY and the given server already chosen, so name and host are
    // all that is left to fill in.
    rules->beginAddingRuleWithProxyID(std::string("home"), window);
    rules->nameField->setStringValue("Through home");
    rules->patternField->setStringValue("Intranet.Example");
    rules->saveRule();
    // Draining before the count lets an announcement that is still waiting be counted as well.
    drain();
    ASSERT_EQ(pushedRules.size(), 1u) << "one full save, announced to the service";
    ASSERT_EQ(pushedRules.back().size(), 1u);
    const Dictionary &pushed = *pushedRules.back().front().asDictionary();
    EXPECT_EQ(pushed.string("proxyID"), "home");
    // The host is already lower-cased in what the service reads, not just in what the pane shows
    // later.
    EXPECT_EQ(*pushed.array("targetHosts"), (Array{"intranet.example"}));
    EXPECT_EQ(rules->messageLabel->stringValue(), "Proxy rules saved.");
}

TEST_F(RuleEditorTest, RefusedForms) {
    storeRules(proxies(), {});
    showRulesPane();
    // Two messages separate the causes: failover problems have their own, and the other faults of
    // the form share the second one.
    const std::string failoverMessage = "Select a backup proxy and a timeout from 3 to 60 seconds.";
    const std::string ruleMessage = "Enter a valid rule and select a server for PROXY.";
    struct Case {
        const char *what;
        std::function<void()> form;
        std::string message;
    };
    const Case cases[] = {
        {"failover with a timeout of 90",
         [&] {
             fill("F", "", "", "", "PROXY");
             rules->selectedProxyIDs = {"home", "office"};
             rules->refreshProxySelection();
             rules->failoverButton->setOn(true);
             // The value lies outside 3 to 60 and failover is on, so the save is refused. Two
             // proxies are chosen, which leaves the timeout as the only fault.
             rules->failoverTimeoutField->setStringValue("90");
         },
         failoverMessage},
        {"no name", [&] { fill("  ", "", "", ""); }, ruleMessage},
        {"an empty host item", [&] { fill("N", "", "a.example,,b.example", ""); }, ruleMessage},
        {"an empty port item", [&] { fill("N", "", "", "80;"); }, ruleMessage},
        {"an empty excluded item",
         [&] {
             fill("N", "", "", "");
             rules->excludedApplicationsField->setStringValue(",x");
         },
         ruleMessage},
        {"PROXY without a proxy", [&] { fill("N", "", "", "", "PROXY"); }, ruleMessage},
    };
    for (const auto &c : cases) {
        c.form();
        rules->saveRule();
        EXPECT_EQ(rules->editorMessageLabel->stringValue(), c.message) << c.what;
        // No case may store anything, so one empty store serves as the check for all of them.
        EXPECT_TRUE(storedRules().empty()) << c.what;
        EXPECT_EQ(rules->ruleEditor->sheetParent(), window) << c.what << ": the sheet stays open";
        // The refused form is still open; cancelling ends the sheet so that the next case opens
        // its own.
        rules->cancelEditor(rules->cancelButton.get());
    }
    // The store refuses: its message in the editor and on the pane, the form kept.
    fill("Through a gone proxy", "", "", "", "PROXY");
    // An id is chosen, so the editor's own check passes, and only the store notices that no proxy
    // has this id. That gives the different message and shows it in both labels.
    rules->selectedProxyIDs = {"gone"};
    rules->saveRule();
    EXPECT_EQ(rules->editorMessageLabel->stringValue(), "Invalid proxy rule.");
    EXPECT_EQ(rules->messageLabel->stringValue(), "Invalid proxy rule.");
    EXPECT_EQ(rules->nameField->stringValue(), "Through a gone proxy");
    EXPECT_EQ(rules->ruleEditor->sheetParent(), window);
}

// A rule made from a proxied flow's log line has the proxy the line names (by its log reference)
// chosen, so it saves as it is; a reference no proxy has leaves the choice empty.
TEST_F(RuleEditorTest, ARuleFromALogLineChoosesTheProxyTheLineNames) {
    // Both proxies have the same type, host and port, so only the reference can tell them apart.
    Array proxies;
    for (const char *id : {"p1", "p2"})
        proxies.push_back(Value(Dictionary{{"id", id}, {"name", std::string("Proxy ") + id}, {"type", "SOCKS5"}, {"host", "127.0.0.1"}, {"port", 1081}}));
    storeRules(proxies, Array{QMSProxyConfiguration::defaultLocalDirectRule()});
    showRulesPane();
    // The line names the second proxy, so a fallback to the first one would show.
    rules->beginRuleWithApplication("/usr/bin/curl", "198.18.0.3", "80", QMSProxyConfiguration::logReferenceForProxyID(Value("p2")));
    EXPECT_EQ(rules->selectedProxyIDs, std::vector<std::string>{"p2"});
    rules->saveRule();
    EXPECT_EQ(rules->editorMessageLabel->stringValue(), "");
    // The store already holds Local Direct, and a rule made from a log line goes right after it,
    // hence index 1.
    ASSERT_EQ(storedRules().size(), 2u);
    EXPECT_EQ(storedRules()[1].asDictionary()->string("proxyID"), "p2");
    EXPECT_EQ(storedRules()[1].asDictionary()->string("action"), "PROXY");

    // No proxy has this reference. The form still opens, but a save would need a choice first.
    rules->beginRuleWithApplication("/usr/bin/curl", "198.18.0.4", "80", "00000000deadbeef");
    EXPECT_TRUE(rules->selectedProxyIDs.empty());
    rules->cancelEditor(rules->cancelButton.get());
}

// One pane goes through the steps in sequence, and each expected list builds on the one before.
// Row numbers below therefore refer to the order that the previous step left.
TEST_F(RuleEditorTest, WhereSavedRulesGo) {
    storeRules({}, Array{QMSProxyConfiguration::defaultLocalDirectRule(), rule("a", "A"), rule("b", "B")});
    showRulesPane();
    // Add: last.
    fill("Added", "", "", "");
    rules->saveRule();
    EXPECT_EQ(storedRuleNames(), (std::vector<std::string>{"Local Direct", "A", "B", "Added"}));
    // The new rule is also selected, at row 3 behind the three stored ones.
    EXPECT_EQ(rules->table->selectedRow(), 3);
    // From a log entry: right after Local Direct.
    rules->beginRuleWithApplication("org.app.desktop", "Host.Example", "443");
    EXPECT_EQ(rules->nameField->stringValue(), "org.app.desktop - Host.Example");
    // Only the popup is changed and the action handler is not called: saveRule reads the action
    // from the popup itself.
    QMSSelectPopupValue(*rules->actionPopup, "DENY");
    rules->saveRule();
    EXPECT_EQ(storedRuleNames(), (std::vector<std::string>{"Local Direct", "org.app.desktop - Host.Example", "A", "B", "Added"}));
    // The host is lower-cased in the record, while the name made from it keeps the spelling of the
    // log entry.
    EXPECT_EQ(storedRules()[1].asDictionary()->find("targetHosts")->asArray()->front(), Value("host.example"));
    // Edit: in place, under the same id; Local Direct keeps its stored name.
    rules->table->selectRowIndexes({2});
    rules->editSelectedRule();
    EXPECT_EQ(rules->ruleEditor->title(), "A");
    rules->nameField->setStringValue("A2");
    rules->saveRule();
    EXPECT_EQ(storedRuleNames(), (std::vector<std::string>{"Local Direct", "org.app.desktop - Host.Example", "A2", "B", "Added"}));
    EXPECT_EQ(storedRules()[2].asDictionary()->string("id"), "a");
    // Saving Local Direct without changes must leave its stored name as it was, whatever the form
    // displays for it.
    rules->table->selectRowIndexes({0});
    rules->editSelectedRule();
    rules->saveRule();
    EXPECT_EQ(storedRuleNames().front(), "Local Direct");

    // The edited rule moved meanwhile: saved over it where it is now; gone: appended under its id.
    rules->table->selectRowIndexes({3});
    rules->editSelectedRule();
    rules->nameField->setStringValue("B2");
    Array moved = rules->rules();
    // The list is Local Direct, the log entry's rule, A2, B, Added. The swap moves B from row 3 to
    // row 1 while its editor is open, so B2 at row 1 afterwards proves that the save finds the
    // rule by id and not by the row it was opened from.
    std::swap(moved[1], moved[3]);
    rules->configuration.set("rules", moved);
    rules->saveRule();
    EXPECT_EQ(storedRuleNames(), (std::vector<std::string>{"Local Direct", "B2", "A2", "org.app.desktop - Host.Example", "Added"}));
    rules->table->selectRowIndexes({4});
    rules->editSelectedRule();
    rules->nameField->setStringValue("Added again");
    Array without = rules->rules();
    // This drops the very rule being edited. The save then has nothing to replace and appends the
    // form as a rule, which brings the count back to 5: nothing is lost and nothing doubled.
    without.pop_back();
    rules->configuration.set("rules", without);
    rules->saveRule();
    EXPECT_EQ(storedRuleNames().back(), "Added again");
    EXPECT_EQ(storedRules().size(), 5u);
}

// A proxy server on this computer is a program whose own connections the interception sees:
// they go directly, and the editor says so where the server is chosen.
TEST_F(RuleEditorTest, ChoosingAProxyOnThisComputerSaysItsOwnConnectionsGoDirectly) {
    Array list = proxies();
    list.push_back(Value(Dictionary{{"id", "local"}, {"name", "local"}, {"type", "SOCKS5"}, {"host", "127.0.0.1"}, {"port", 1081}}));
    // The computer's own name (many systems map it to 127.0.1.1) is this computer as well.
    char own[256] = {};
    // The buffer starts zeroed and its last byte is withheld from the call, so the name stays
    // terminated even when it is cut to fit.
    ASSERT_EQ(::gethostname(own, sizeof own - 1), 0);
    list.push_back(Value(Dictionary{{"id", "named"}, {"name", "named"}, {"type", "SOCKS5"}, {"host", std::string(own)}, {"port", 1082}}));
    storeRules(list, {});
    showRulesPane();
    for (const char *id : {"local", "named"}) {
        rules->beginAddingRuleWithProxyID(std::string(id), window);
        // In these proxies name and id are the same text, so the id can stand for the first line
        // of the tooltip.
        EXPECT_EQ(rules->proxyButton->toolTip(), std::string(id) +
              "\nThe connections this proxy server makes for its clients go directly: they never come back to this rule.");
    }
    rules->beginAddingRuleWithProxyID(std::string("office"), window);
    // For a server elsewhere the tooltip is the bare name, without the note.
    EXPECT_EQ(rules->proxyButton->toolTip(), "office");
}

// Follows one editor through a chain of choices. Rows passed to toggleProxyChoice count in the
// current choice list, which is reordered after each change, so the same index can mean another
// proxy in the next step.
TEST_F(RuleEditorTest, FailoverFollowsTheChosenProxiesAndTheButtonTitle) {
    storeRules(proxies(), {});
    showRulesPane();
    rules->beginAddingRuleWithProxyID(std::string("office"), window);
    EXPECT_EQ(rules->selectedProxyIDs, (std::vector<std::string>{"office"}));
    // Failover needs a second proxy to switch to, so with one chosen the box is disabled.
    EXPECT_FALSE(rules->failoverButton->isEnabled());
    EXPECT_EQ(rules->proxyButton->itemArray().front()->title(), "office");
    // Choice list: chosen, then linked, then the rest in document order.
    std::vector<std::string> order;
    for (const auto *proxy : rules->orderedProxyChoices()) order.push_back(QMSString(*proxy, "id"));
    EXPECT_EQ(order, (std::vector<std::string>{"office", "ssh1", "home", "third"}));

    // Row 2 of the order checked above. Afterwards home moves up behind office, because chosen
    // proxies lead the list.
    rules->toggleProxyChoice(2);  // home
    EXPECT_EQ(rules->selectedProxyIDs, (std::vector<std::string>{"office", "home"}));
    EXPECT_TRUE(rules->failoverButton->isEnabled());
    // The timeout needs failover switched on, not merely possible.
    EXPECT_FALSE(rules->failoverTimeoutField->isEnabled());
    EXPECT_EQ(rules->proxyButton->itemArray().front()->title(), "office") << "without failover only the primary";
    rules->failoverButton->setOn(true);
    rules->failoverChanged();
    EXPECT_TRUE(rules->failoverTimeoutField->isEnabled());
    EXPECT_EQ(rules->proxyButton->itemArray().front()->title(), "office > home");
    EXPECT_EQ(rules->proxyButton->toolTip(), "office > home");
    // Row 1 is home, the second chosen proxy. Moving it up by one makes it the primary, which the
    // title shows at once.
    rules->proxySelectionTable->selectRowIndexes({1});
    EXPECT_TRUE(rules->moveSelectedProxyBy(-1));
    EXPECT_EQ(rules->proxyButton->itemArray().front()->title(), "home > office");
    // The selection went along with the moved proxy, so home is now at the top and cannot go
    // further; the call reports that with false.
    EXPECT_FALSE(rules->moveSelectedProxyBy(-1));
    // Row 0 is home after the move, so this removes the primary and leaves office alone.
    rules->toggleProxyChoice(0);
    EXPECT_FALSE(rules->failoverButton->isOn()) << "down to one: off";
    EXPECT_FALSE(rules->failoverButton->isEnabled());
    // The remaining proxy, office, is now at row 0. Removing it empties the choice, and the button
    // goes back to its general title without a tooltip.
    rules->toggleProxyChoice(0);
    EXPECT_EQ(rules->proxyButton->itemArray().front()->title(), "Proxy Server");
    EXPECT_EQ(rules->proxyButton->toolTip(), "");

    // DIRECT leaves only the rule's own controls.
    QMSSelectPopupValue(*rules->actionPopup, "DIRECT");
    // Switching to DIRECT disables the four proxy controls together, whatever was chosen before.
    rules->actionChanged();
    for (auto *control : std::vector<Control *>{rules->proxyButton.get(), rules->dnsRoutePopup.get(), rules->dnsCacheButton.get(),
                                                rules->failoverButton.get()})
        EXPECT_FALSE(control->isEnabled());
}

// In the open Proxy Server list a click on a server's name ticks it as a click on its box does,
// and Save stores it; another click on the name unticks it. The list is hosted in a window of its
// own, as the display hosts a menu's view, and clicked there as the pointer would.
TEST_F(RuleEditorTest, AClickOnAServersNameInTheOpenListTicksIt) {
    storeRules(proxies(), {});
    showRulesPane();
    fill("Through home", "", "intranet.example", "", "PROXY");
    ASSERT_TRUE(rules->selectedProxyIDs.empty());
    // The window is as wide as the choice list, 390, and serves only to give the list a place
    // where pointer events can reach it.
    auto host = Window::make({0, 0, 390, 200}, WindowStyle::Borderless);
    // The row is looked up by id for each click, because ticking a server moves it to the front of
    // the list.
    const auto rowOf = [&](const std::string &id) {
        const auto choices = rules->orderedProxyChoices();
        for (size_t row = 0; row < choices.size(); ++row)
            if (QMSString(*choices[row], "id") == id) return int(row);
        return -1;
    };
    const auto clickName = [&](const std::string &id) {
        // A cell of another type gives null here and stops this click with a failure that names
        // the server.
        auto cell = std::dynamic_pointer_cast<QMSProxyChoiceCellView>(rules->proxySelectionTable->viewAtColumn(0, rowOf(id), true));
        ASSERT_TRUE(cell) << id;
        auto name = cell->textField();
        ASSERT_TRUE(name && name->stringValue() == id);
        const Rect bounds = name->bounds();
        // The middle of the name field is converted to window coordinates, so the click lands on
        // the text and not on the check box beside it.
        appkit_test::clickAt(host, name->convertPointTo({bounds.midX(), bounds.midY()}, nullptr));
    };
    std::vector<std::vector<std::string>> chosen;
    const auto openAndClick = [&](const std::vector<std::string> &ids) {
        // The handler must be set before the button is clicked, because it runs while the menu is
        // open. It copies the ids and refers to the other locals.
        scope.responder->onMenu = [&, ids](Menu &menu) {
            ASSERT_TRUE(menu.itemAt(0) && menu.itemAt(0)->view() == rules->proxyChoicesScrollView);
            host->setContentView(rules->proxyChoicesScrollView);
            // Layout has to run before the clicks, since their positions are taken from the frames
            // of the cells.
            host->layoutIfNeeded();
            for (const auto &id : ids) {
                clickName(id);
                chosen.push_back(rules->selectedProxyIDs);
            }
            // Takes the list out of the helper window again, so that the window does not keep hold
            // of a view that belongs to the menu.
            host->setContentView(nullptr);
        };
        appkit_test::click(*rules->proxyButton);
        // The handler refers to locals of this test, so it must not stay behind on the responder.
        scope.responder->onMenu = nullptr;
    };

    // Three clicks give three snapshots: home is ticked, office joins it, and the second click on
    // office removes it again. Home stays chosen throughout, so one click does not disturb the
    // others.
    openAndClick({"home", "office", "office"});
    EXPECT_EQ(chosen, (std::vector<std::vector<std::string>>{{"home"}, {"home", "office"}, {"home"}}));
    rules->saveRule();
    ASSERT_EQ(storedRules().size(), 1u);
    EXPECT_EQ(lastStored().string("proxyID"), "home");
    // Either form is accepted: no fallback key at all or an empty list.
    EXPECT_FALSE(lastStored().array("fallbackProxyIDs") && !lastStored().array("fallbackProxyIDs")->empty());
}

TEST_F(RuleEditorTest, TheChoiceMenuFitsTheScreen) {
    Array many;
    for (int i = 0; i < 30; ++i) many.push_back(manual("p" + std::to_string(i)));
    storeRules(many, {});
    showRulesPane();
    rules->updateProxyChoiceMenuHeight();
    // Thirty rows of 32 plus 16 make a table 976 high. The table keeps its full height, and only
    // the scroll view around it is limited to the screen.
    EXPECT_EQ(rules->proxySelectionTable->frame().size, (Size{390, 30 * 32 + 16}));
    // Screen coordinates grow upwards, so minY is the lower edge of the button, where the space
    // for the menu begins.
    const double bottom = rules->proxyButton->convertRectToScreen(rules->proxyButton->bounds()).minY();
    auto editor = rules->proxyButton->window();
    ASSERT_TRUE(editor);
    // The menu may reach down to the bottom of the screen's visible area or of the editor's
    // content, whichever is higher.
    const double floor = std::max(editor->screen()->visibleFrame().minY(), editor->convertRectToScreen(editor->contentView()->frame()).minY());
    // The height is the space left below the button less 16, but at least 32, which is one row.
    EXPECT_DOUBLE_EQ(rules->proxyChoicesScrollView->frame().height(), std::max(32.0, bottom - floor - 16));
    EXPECT_TRUE(rules->proxyChoicesScrollView->hasVerticalScroller());

    storeRules({}, {});
    rules->reloadConfiguration();
    // With no proxies the height is still counted for one row: 32 plus 16 gives 48. Everything
    // fits, so no scroller is needed.
    EXPECT_EQ(rules->proxyChoicesScrollView->frame().size, (Size{390, 48})) << "one row high with no proxies";
    EXPECT_FALSE(rules->proxyChoicesScrollView->hasVerticalScroller());
}

// ---- The application chooser

class ApplicationChooserTest : public RuleEditorTest {
protected:
    std::string root() { return tempHome().root() + "/apps"; }
    // An executable file root()/bin/name; its path, links resolved.
    std::string program(const std::string &name) {
        fs::create_directories(root() + "/bin");
        const std::string path = root() + "/bin/" + name;
        std::ofstream(path) << "#!/bin/sh\n";
        // The execute bits make the file a program for the chooser. The stream above is a
        // temporary and has closed the file by the end of its statement.
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        // The temporary folder may itself lie behind a link, so tests must compare with this
        // resolved path and not with the one put together from root().
        return fs::canonical(path).string();
    }
    void bundle(const std::string &path, const std::string &identifier) {
        fs::create_directories(root() + "/" + path + "/Contents");
        // An empty identifier leaves a bundle folder with no Info.plist, which some tests then
        // write themselves.
        if (identifier.empty()) return;
        std::ofstream(root() + "/" + path + "/Contents/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>"
            << identifier << "</string></dict></plist>\n";
    }
};

TEST_F(ApplicationChooserTest, IdentifiersOfBundlesNestedBundlesAndDesktopEntries) {
    bundle("Main.app", "org.example.main");
    bundle("Main.app/Contents/Helpers/Helper.app", "org.example.helper");
    bundle("Main.app/Contents/XPCServices/Service.xpc", "org.example.service");
    bundle("Main.app/Contents/PlugIns/Share.appex", "org.example.share");
    bundle("Main.app/Contents/PlugIns/Again.appex", "org.example.main");  // a duplicate
    bundle("Main.app/Contents/.Hidden.app", "org.example.hidden");
    bundle("Bare.app", "");
    fs::create_directories(root() + "/Main.app/Contents/Loop");
    // A link inside the bundle points back at the bundle. A walk that followed it would not come
    // to an end.
    fs::create_directory_symlink(root() + "/Main.app", root() + "/Main.app/Contents/Loop/Back.app");
    std::ofstream(root() + "/Main.app/Contents/Info.txt") << "x";
    const std::string desktop = root() + "/org.example.Tool.desktop";
    std::ofstream(desktop) << "[Desktop Entry]\nType=Application\nName=Tool\nExec=true\n";
    // A malformed and a huge Info.plist give nothing and no crash.
    bundle("Broken.app", "");
    std::ofstream(root() + "/Broken.app/Contents/Info.plist") << "<plist><dict><key>";
    bundle("Huge.app", "");
    // 3 << 20 is 3145728, so this writes 3 MiB of blanks.
    std::ofstream(root() + "/Huge.app/Contents/Info.plist") << std::string(3 << 20, ' ');

    // Main.app must give its own identifier first and then those nested in it, without the
    // duplicate and the hidden bundle. The three bundles after the desktop entry give nothing, so
    // the entry's identifier ends the list.
    const auto ids = QMSApplicationIdentifiersAtPaths(
        {root() + "/Main.app", desktop, root() + "/Bare.app", root() + "/Broken.app", root() + "/Huge.app"});
    // Guards the iterator range below, which leaves out the first and last element and would be
    // invalid for an empty list.
    ASSERT_GE(ids.size(), 4u);
    EXPECT_EQ(ids.front(), "org.example.main");
    std::vector<std::string> nested(ids.begin() + 1, ids.end() - 1);
    std::sort(nested.begin(), nested.end());
    EXPECT_EQ(nested, (std::vector<std::string>{"org.example.helper", "org.example.service", "org.example.share"})) << "walk order varies";
    // A desktop entry is identified by its file name, not by the Name inside it.
    EXPECT_EQ(ids.back(), "org.example.Tool.desktop");
    // The team key is present but empty, and the whole dictionary is compared, so an additional
    // key would fail too. A bundle without an identifier gives an empty dictionary instead.
    EXPECT_EQ(QMSApplicationSigningInfo(root() + "/Main.app"), (Dictionary{{"identifier", "org.example.main"}, {"teamIdentifier", ""}}));
    EXPECT_TRUE(QMSApplicationSigningInfo(root() + "/Bare.app").empty());
}

// On Linux a program is an executable file of any name: the chooser offers every file (no
// ".app" filter) and names a program by its executable's path, links resolved, as flows name it.
TEST_F(ApplicationChooserTest, AnyExecutableFileIsAProgramNamedByItsPath) {
    const std::string resolved = program("tool"), alias = root() + "/bin/alias", notes = root() + "/notes.txt";
    fs::create_symlink(resolved, alias);
    // The file is written without execute permission, which is all that sets it apart from a
    // program here.
    std::ofstream(notes) << "not a program\n";
    EXPECT_EQ(QMSApplicationSigningInfo(root() + "/bin/tool").string("identifier"), resolved);
    EXPECT_EQ(QMSApplicationSigningInfo(alias).string("identifier"), resolved);
    EXPECT_TRUE(QMSApplicationSigningInfo(notes).empty());

    storeRules({}, {});
    showRulesPane();
    rules->addRule();
    std::optional<std::vector<std::string>> offeredTypes;
    // The handler only notes the panel's filter. It returns no answer of its own, so the reply
    // queued with answerPanels still decides.
    scope.responder->onRequest = [&](const appkit::ModalRequest &r) -> std::optional<appkit::ModalAnswer> {
        if (r.panel) offeredTypes = r.panel->allowedFileTypes();
        return std::nullopt;
    };
    scope.responder->answerPanels({alias});
    rules->chooseApplications();
    // The result arrives later through the event loop, so the test pumps until the field has it.
    // The alias was chosen, but the field must show the path it resolves to.
    ASSERT_TRUE(appkit_test::pump([&] { return rules->applicationsField->stringValue() == resolved; }, 10))
        << rules->applicationsField->stringValue();
    // The handler refers to offeredTypes, a local of this test, and has to be cleared before that
    // goes away.
    scope.responder->onRequest = nullptr;
    // First makes sure that a panel was seen at all; only then does an empty list mean that no
    // filter was set.
    ASSERT_TRUE(offeredTypes);
    EXPECT_TRUE(offeredTypes->empty()) << "the panel filters by name";
}

TEST_F(ApplicationChooserTest, TheChooserAddsTheIdentifiersToTheFormAndDropsAStaleScan) {
    const std::string main = program("main");
    storeRules({}, {});
    showRulesPane();
    rules->addRule();
    // Mixes separators, a star and the program about to be chosen. The star has to go once
    // applications are named, and the program must not be listed twice.
    rules->applicationsField->setStringValue("org.kept.desktop; *, " + main);
    scope.responder->answerPanels({main});
    rules->chooseApplications();
    // Save is disabled while a scan runs, so its return marks the end of the scan. It is also
    // enabled before the panel is answered, hence the extra wait for one seen panel.
    ASSERT_TRUE(appkit_test::pump([&] { return rules->saveButton->isEnabled() && rules->applicationsField->stringValue().find("kept") != std::string::npos && scope.responder->panelsSeen().size() == 1; }, 10));
    EXPECT_EQ(rules->applicationsField->stringValue(), "org.kept.desktop, " + main);
    EXPECT_TRUE(scope.responder->seen().back().asSheet);

    // Nothing found in an empty field: the hint.
    std::ofstream(root() + "/notes.txt") << "not a program\n";
    rules->applicationsField->setStringValue("");
    scope.responder->answerPanels({root() + "/notes.txt"});
    rules->chooseApplications();
    ASSERT_TRUE(appkit_test::pump([&] { return rules->editorMessageLabel->stringValue() == "No application identifier was found."; }, 10));

    // A scan that the editor's next opening superseded changes nothing: the editor reopens as
    // soon as the panel answered, before the main queue can take the scan's result.
    rules->editorMessageLabel->setStringValue("");
    scope.responder->answerPanels({main});
    // The number goes up when a scan begins and again marks the scan as outdated once the editor
    // reopens; a result that belongs to an older number is dropped.
    const std::uint64_t before = rules->applicationSelectionGeneration;
    rules->chooseApplications();
    ASSERT_TRUE(appkit_test::pump([&] { return rules->applicationSelectionGeneration == before + 1; }, 10));
    // The result may already have arrived by now, so the button is checked only while the field is
    // still empty.
    if (rules->applicationsField->stringValue().empty()) {
        EXPECT_FALSE(rules->saveButton->isEnabled()) << "disabled while the scan runs";
    }
    // Opening the editor again must enable Save at once, without waiting for the scan it leaves
    // behind.
    rules->addRule();
    EXPECT_TRUE(rules->saveButton->isEnabled());
    const std::uint64_t generation = rules->applicationSelectionGeneration;
    // The condition is never met, so this runs the loop for the whole 0.5 s and gives the outdated
    // result time to arrive and be ignored.
    appkit_test::pump([] { return false; }, 0.5);
    EXPECT_EQ(rules->applicationsField->stringValue(), "");
    EXPECT_EQ(rules->applicationSelectionGeneration, generation);
}

// ---- The default rule

TEST_F(RuleEditorTest, TheDefaultRuleSheet) {
    showRulesPane();
    // No proxies: PROXY is refused.
    rules->table->selectRowIndexes({int(rules->rules().size())});
    rules->editSelectedRule();
    EXPECT_EQ(rules->defaultEditor->sheetParent(), window);
    EXPECT_EQ(rules->defaultProxyPopup->numberOfItems(), 0);
    QMSSelectPopupValue(*rules->defaultActionPopup, "PROXY");
    rules->defaultActionChanged();
    // The popup follows the action alone and is enabled even though it has no items; the refusal
    // comes when saving.
    EXPECT_TRUE(rules->defaultProxyPopup->isEnabled());
    rules->saveDefaultRule();
    EXPECT_EQ(rules->defaultMessageLabel->stringValue(), "Add a proxy server first.");
    // The refused save left the stored action as it was.
    EXPECT_EQ(QMSProxyConfiguration::load()->string("defaultAction"), "DIRECT");
    rules->cancelEditor(rules->defaultCancelButton.get());
    EXPECT_FALSE(rules->defaultEditor->isSheet());

    // Linked proxies first; a dangling id stores the first item.
    storeRules({manual("office"), linked("ssh1", "UUID-1"), manual("home")}, {}, "DIRECT", "");
    auto document = *QMSProxyConfiguration::load();
    // No proxy has this id. The document is written straight to the user defaults to plant it
    // there, and synchronize must succeed before the pane reloads.
    document.set("defaultProxyID", "gone");
    auto &suite = foundation::UserDefaults::suite(QMSProxyAppGroupIdentifier);
    suite.set(QMSProxyConfigurationKey, document);
    ASSERT_TRUE(suite.synchronize().ok());
    rules->reloadConfiguration();
    std::vector<std::string> titles;
    for (const auto &item : rules->defaultProxyPopup->itemArray()) titles.push_back(item->title());
    // The linked proxy is moved ahead of office and gets its prefix, while the manual ones keep
    // the document order.
    EXPECT_EQ(titles, (std::vector<std::string>{"[SSH] ssh1", "office", "home"}));
    rules->openDefaultEditor();
    // The stored action is DIRECT, so the sheet opens with the proxy popup disabled.
    EXPECT_FALSE(rules->defaultProxyPopup->isEnabled());
    QMSSelectPopupValue(*rules->defaultActionPopup, "PROXY");
    rules->saveDefaultRule();
    // The planted id matched no item, so the popup stood on its first one, and saving replaces the
    // dangling id with ssh1.
    EXPECT_EQ(QMSProxyConfiguration::load()->string("defaultProxyID"), "ssh1");
    EXPECT_EQ(QMSProxyConfiguration::load()->string("defaultAction"), "PROXY");
    EXPECT_FALSE(rules->defaultEditor->isSheet());

    // DENY keeps the chosen proxy for a later switch back.
    rules->openDefaultEditor();
    // The proxy is changed in the same step as the action, so the stored home shows that DENY
    // saves the new choice and does not merely leave the old ssh1 in place.
    QMSSelectPopupValue(*rules->defaultProxyPopup, "home");
    QMSSelectPopupValue(*rules->defaultActionPopup, "DENY");
    rules->saveDefaultRule();
    EXPECT_EQ(QMSProxyConfiguration::load()->string("defaultAction"), "DENY");
    EXPECT_EQ(QMSProxyConfiguration::load()->string("defaultProxyID"), "home");
    // The table's last row is checked as well, since it has to show the new default action after
    // the save.
    EXPECT_EQ(rules->displayValuesForRow(int(rules->rules().size()))["action"], "DENY");
}

}  // namespace
}  // namespace panetest

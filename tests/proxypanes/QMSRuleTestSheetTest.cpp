// The rule test sheet: opened afresh from the actions menu, its input check, the one-line answer
// of the real rule engine on the stored document, and closing.

#include <gtest/gtest.h>

#include <string>

#include "RulesPaneFixture.h"
#include "platform/foundation/UserDefaults.h"
#include "proxyconfig/QMSProxyRuleEngine.h"

using namespace appkit;
using foundation::Array;
using foundation::Dictionary;

namespace panetest {
namespace {

// The input test compares the sheet's answer with this text as a whole, so any other answer counts
// as accepted input. A change of wording in the sheet has to be made here too, or the refused
// cases fail.
constexpr const char *kInputMessage = "Enter an application ID, host, and port from 1 to 65535.";

class RuleTestSheetTest : public RulesPaneTest {
protected:
    // Type and port are the same for every proxy because the result line shows only a name or a
    // host. The name may be empty, which makes the result line show the host instead.
    static foundation::Value proxy(const std::string &id, const std::string &name, const std::string &host) {
        return Dictionary{{"id", id}, {"name", name}, {"type", "SOCKS5"}, {"host", host}, {"port", 1080}};
    }
    // Opens the sheet through the actions menu, as the user does.
    void openSheet() {
        // Has to come before the menu choice: the sheet must still be up when the choice returns,
        // so that a test can fill it in and click its buttons.
        scope.responder->deferKind(ModalKind::Sheet);
        ASSERT_TRUE(appkit_test::choosePopUpItem(*rules->moreButton, *scope.responder, "Test Rule..."));
        ASSERT_TRUE(rules->testRulePanel);
    }
    // Fills the sheet, clicks Test and returns the result line.
    std::string test(const std::string &application, const std::string &host, const std::string &port, const std::string &protocol = "TCP") {
        // All four inputs are set on every call, so one open sheet can serve a whole table of
        // cases without values left from the case before.
        rules->testApplicationField->setStringValue(application);
        rules->testHostField->setStringValue(host);
        rules->testPortField->setStringValue(port);
        QMSSelectPopupValue(*rules->testProtocolPopup, protocol);
        // EXPECT and not ASSERT, because gtest's fatal checks work only in functions that return
        // void.
        EXPECT_TRUE(sheetButton("Test")->performClick());
        return rules->testResultLabel->stringValue();
    }
    // Looks only at the direct subviews of the content view and returns the first button with
    // exactly this title, or null when there is none.
    std::shared_ptr<Button> sheetButton(const std::string &title) const {
        for (const auto &view : rules->testRulePanel->contentView()->subviews())
            if (auto button = std::dynamic_pointer_cast<Button>(view); button && button->title() == title) return button;
        return nullptr;
    }
};

TEST_F(RuleTestSheetTest, OpensFreshOnThePaneWindowAndCloses) {
    showRulesPane();
    openSheet();
    // Keeps the first panel alive after the pane lets go of it. The closed panel can still be
    // asked about its state, and the second one cannot get the same address, which the comparison
    // after reopening depends on.
    auto first = rules->testRulePanel;
    EXPECT_EQ(first->sheetParent(), window);
    EXPECT_EQ(first->title(), "Test Rule");
    EXPECT_DOUBLE_EQ(first->contentView()->frame().width(), 480);
    EXPECT_DOUBLE_EQ(first->contentView()->frame().height(), 300);
    EXPECT_EQ(first->initialFirstResponder().lock(), rules->testApplicationField);
    EXPECT_EQ(rules->testApplicationField->stringValue(), "");
    EXPECT_EQ(rules->testHostField->stringValue(), "");
    EXPECT_EQ(rules->testPortField->stringValue(), "443");
    EXPECT_EQ(rules->testProtocolPopup->itemTitles(), (std::vector<std::string>{"TCP", "UDP"}));
    EXPECT_EQ(QMSSelectedPopupValue(*rules->testProtocolPopup), std::string("TCP"));
    EXPECT_EQ(rules->testResultLabel->stringValue(), "");
    EXPECT_EQ(rules->testResultLabel->maximumNumberOfLines(), 2);
    // The widths checked next come from layout, so it has to run before the frames are read.
    first->contentView()->layoutSubtreeIfNeeded();
    EXPECT_DOUBLE_EQ(rules->testApplicationField->frame().width(), 300);
    EXPECT_DOUBLE_EQ(rules->testProtocolPopup->frame().width(), 160);

    // Moves application, port and protocol away from their opening values, so that the checks
    // after the second opening can tell a fresh sheet from a reused one.
    test("org.example.App", "example.com", "80", "UDP");
    ASSERT_TRUE(sheetButton("Close")->performClick());
    EXPECT_FALSE(first->isSheet());
    EXPECT_EQ(rules->testRulePanel, nullptr);
    EXPECT_EQ(window->attachedSheet(), nullptr);

    // Nothing carries over to the next opening.
    openSheet();
    EXPECT_NE(rules->testRulePanel, first);
    EXPECT_EQ(rules->testApplicationField->stringValue(), "");
    EXPECT_EQ(rules->testPortField->stringValue(), "443");
    EXPECT_EQ(QMSSelectedPopupValue(*rules->testProtocolPopup), std::string("TCP"));
    EXPECT_EQ(rules->testResultLabel->stringValue(), "");
}

TEST_F(RuleTestSheetTest, RefusesIncompleteInputAndReadsPortsAsDecimal) {
    // With no rules stored, accepted input can only end at the default rule, which is why one
    // fixed answer fits all accepted cases.
    storeRules({}, {});
    showRulesPane();
    openSheet();
    struct Case {
        const char *application, *host, *port;
        bool refused;
    };
    // 0 and 65536 lie just outside the range and 65535 is its upper end. The long number ends in
    // 443 and does not fit in 64 bits, so a conversion that wraps or cuts digits would show.
    // Blanks around a port are dropped, but one inside it is refused, and an application or host
    // made only of white space counts as empty.
    const Case cases[] = {
        {"app", "host", "0", true},     {"app", "host", "65536", true}, {"app", "host", "-1", true},
        {"app", "host", "+443", true},  {"app", "host", "4 43", true},  {"app", "host", "", true},
        {"app", "host", "99999999999999999999443", true},               {"app", "host", "44a", true},
        {"", "host", "443", true},      {" \n", "host", "443", true},   {"app", "\t", "443", true},
        {"app", "host", " 443 ", false}, {"app", "host", "0443", false}, {"app", "host", "65535", false},
    };
    for (const auto &c : cases) {
        // Neighbouring cases often expect the same answer, so a click that wrote nothing would
        // pass on the old text if it were not cleared.
        rules->testResultLabel->setStringValue("");
        const std::string result = test(c.application, c.host, c.port);
        EXPECT_EQ(result == kInputMessage, c.refused) << c.application << "|" << c.host << "|" << c.port << ": " << result;
        if (!c.refused) {
            EXPECT_EQ(result, "Matched rule: Default Rule \u00B7 DIRECT") << c.port;
        }
    }
}

TEST_F(RuleTestSheetTest, ShowsTheEngineDecisionOnTheStoredDocument) {
    Array proxies{proxy("office", "Office", "office.example"), proxy("home", "Home", "home.example"), proxy("bare", "", "bare.example")};
    // Work has a fallback proxy and failover switched on, yet its expected answer names only
    // Office, the rule's first proxy.
    Array list{rule("w", "Work", {{"action", "PROXY"}, {"proxyID", "office"}, {"fallbackProxyIDs", Array{"home"}}, {"failoverEnabled", 1},
                                  {"targetHosts", Array{"*.work.example"}}}),
               rule("b", "Bare", {{"action", "PROXY"}, {"proxyID", "bare"}, {"targetHosts", Array{"bare.test"}}}),
               rule("d", "Blocked", {{"action", "DENY"}, {"targetHosts", Array{"ads.example"}}})};
    storeRules(proxies, list, "PROXY", "home");
    showRulesPane();
    // Taken after the pane is shown, so the comparison at the end covers only what opening the
    // sheet and running the tests might write.
    const auto stored = QMSProxyConfiguration::load();
    // The working copy differs; the stored document decides.
    rules->configuration.set("rules", Array{});
    openSheet();
    struct Case {
        const char *application, *host, *port, *protocol, *expected;
    };
    // The own application's identifier and UDP port 53 get answers that no stored rule gives,
    // although the default rule would send both through Home. The proxy of the Bare rule has an
    // empty name, so its host stands in the answer.
    const Case cases[] = {
        {"org.example.App", "www.example.org", "443", "TCP", "Matched rule: Default Rule \u00B7 PROXY \u00B7 Home"},
        {"org.example.App", "git.work.example", "22", "TCP", "Matched rule: Work \u00B7 PROXY \u00B7 Office"},
        {"org.example.App", "bare.test", "443", "TCP", "Matched rule: Bare \u00B7 PROXY \u00B7 bare.example"},
        {"org.example.App", "ads.example", "80", "TCP", "Matched rule: Blocked \u00B7 DENY"},
        {"org.example.App", "9.9.9.9", "53", "UDP", "Matched rule: DNS \u00B7 DNS"},
        {kOwnApplicationIdentifier, "www.example.org", "443", "TCP", "Matched rule: SYSTEM_DIRECT \u00B7 DIRECT"},
        // The host reaches the engine as data.
        {"org.example.App", "%@ ' OR 1=1; <b>", "443", "TCP", "Matched rule: Default Rule \u00B7 PROXY \u00B7 Home"},
    };
    for (const auto &c : cases) EXPECT_EQ(test(c.application, c.host, c.port, c.protocol), c.expected) << c.host;
    EXPECT_EQ(QMSProxyConfiguration::load(), stored);
    // The rules of the working copy were emptied above, so a count of 3 shows that this copy was
    // not saved over the stored document.
    EXPECT_EQ(storedRules().size(), 3u);
}

TEST_F(RuleTestSheetTest, ADefaultProxyThatIsGoneIsInvalid) {
    // As an older version may have left it: PROXY through a proxy that no longer exists.
    auto document = QMSProxyConfiguration::emptyConfiguration();
    document.set("defaultAction", "PROXY");
    document.set("defaultProxyID", "gone");
    // Written straight to the defaults suite, and before the pane is shown, so that the pane and
    // the sheet both start from this document.
    auto &suite = foundation::UserDefaults::suite(QMSProxyAppGroupIdentifier);
    suite.set(QMSProxyConfigurationKey, document);
    ASSERT_TRUE(suite.synchronize().ok());
    showRulesPane();
    openSheet();
    // The word INVALID takes the place of the action: the answer neither falls back to DIRECT nor
    // shows the missing identifier.
    EXPECT_EQ(test("org.example.App", "www.example.org", "443"), "Matched rule: Default Rule \u00B7 INVALID");
}

}  // namespace
}  // namespace panetest

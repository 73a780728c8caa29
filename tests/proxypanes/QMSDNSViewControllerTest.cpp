// The DNS pane: what it shows of the stored settings, what Save stores (the typed texts split,
// the DNS proxy id after a reset), the validator's refusals, the enabled states per mode, the
// upstream row and help popovers, the sections, the usage icons and the texts.

#include <gtest/gtest.h>


#include "DNSPaneFixture.h"
#include "model/QMSLocalization.h"
#include "support/ViewRecording.h"

using namespace appkit;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace panetest {
namespace {

// Order, repeats and empty texts are kept, so expected lists can be compared exactly:
// strings({""}) is a list of one empty text and differs from an empty Array.
Array strings(std::initializer_list<const char *> items) {
    Array array;
    for (const char *item : items) array.push_back(Value(item));
    return array;
}

class DNSPaneSaveTest : public DNSPaneTest {
protected:
    // A failed ASSERT_TRUE in a void helper leaves only the helper, so the calling test would run
    // on in the earlier mode.
    void selectMode(int index) { ASSERT_TRUE(dns->modePopup->chooseItemAt(index)); }
    std::string status() const { return dns->statusLabel->stringValue(); }
};

// Nothing is stored before the pane is shown, so each value below comes from the defaults and not
// from a document.
TEST_F(DNSPaneSaveTest, WithoutAStoredDocumentThePaneShowsTheDefaults) {
    showDNSPane();
    EXPECT_EQ(dns->modePopup->indexOfSelectedItem(), QMSDNSModeAutomaticIndex);
    EXPECT_EQ(dns->serverField->stringValue(), "1.1.1.1, 8.8.8.8");
    EXPECT_FALSE(dns->systemDNSButton->isOn());
    for (auto *box : {dns->localhostButton.get(), dns->computerNameButton.get(), dns->simpleHostnamesButton.get(),
                      dns->localDomainsButton.get()})
        EXPECT_TRUE(box->isOn());
    EXPECT_EQ(dns->listModeControl->indexOfSelectedItem(), 0);
    EXPECT_EQ(dns->listTextView->string(), "");
    EXPECT_EQ(dns->proxyPopup->numberOfItems(), 0);
    EXPECT_FALSE(dns->isAdvancedExpanded());
    // The field is filled with the default servers although it is hidden: while the advanced row
    // is collapsed its text is kept, and Save still reads it.
    EXPECT_TRUE(dns->serverField->isHidden());
    EXPECT_EQ(dns->sectionTabs->selectedSegment(), 0);
    EXPECT_TRUE(dns->cacheViewController->view()->isHidden());
    EXPECT_EQ(status(), "");
}

TEST_F(DNSPaneSaveTest, ReloadShowsTheStoredValuesAndMissingKeysAsTheirDefaults) {
    auto document = QMSProxyConfiguration::emptyConfiguration();
    // Erasing the keys makes the load meet missing values instead of the ones emptyConfiguration()
    // writes. The system DNS box must then come up off and the local domains box on.
    for (const char *key : {"dnsLocalhost", "dnsComputerName", "dnsSimpleHostnames", "dnsLocalDomains", "proxySystemDNSConnections"})
        document.erase(key);
    document.set("proxies", Array{manual("a"), linked("l1", "u1"), manual("b")});
    document.set("dnsMode", "proxy");
    document.set("dnsProxyID", "b");
    document.set("dnsServers", strings({"9.9.9.9", "2001:db8::53"}));
    document.set("dnsListMode", "include");
    document.set("dnsListPatterns", strings({"*.corp.example", "intranet"}));
    ASSERT_TRUE(QMSProxyConfiguration::save(document).ok());
    showDNSPane();
    EXPECT_EQ(dns->modePopup->indexOfSelectedItem(), QMSDNSModeProxyIndex);
    // The stored order is a, l1, b. The pop-up puts the linked server first with its prefix, so a
    // pop-up index can't be used as an index into the stored proxies.
    EXPECT_EQ(dns->proxyPopup->itemTitles(), (std::vector<std::string>{"[SSH] l1", "a", "b"}));
    EXPECT_EQ(dns->proxyPopup->indexOfSelectedItem(), 2);
    // Servers are joined with a comma and a blank, the patterns further down with line breaks.
    // Both forms must be ones that the splitters take apart again at Save.
    EXPECT_EQ(dns->serverField->stringValue(), "9.9.9.9, 2001:db8::53");
    EXPECT_FALSE(dns->systemDNSButton->isOn());
    EXPECT_TRUE(dns->localDomainsButton->isOn());
    EXPECT_EQ(dns->listModeControl->indexOfSelectedItem(), 1);
    EXPECT_EQ(dns->listTextView->string(), "*.corp.example\nintranet");
}

// Each case types servers and patterns in a mode and saves: stored lists, or the refusal.
TEST_F(DNSPaneSaveTest, SaveSplitsTheTypedTextsAndLeavesJudgingThemToTheValidator) {
    // The stored lists count only where refusal is nullptr; the refused rows leave them empty.
    struct Case {
        const char *name;
        int mode;
        const char *servers, *patterns;
        Array storedServers, storedPatterns;
        const char *refusal;  // nullptr: stored
    };
    const char *kServersRefused = "Enter 1 to 4 unique upstream DNS IP addresses.";
    const Case cases[] = {
        {"blanks around commas, a repeat", QMSDNSModeProxyIndex, " 9.9.9.9 ,8.8.4.4,  9.9.9.9 ", "",
         strings({"9.9.9.9", "8.8.4.4"}), {}, nullptr},
        {"one IPv6 address in two cases", QMSDNSModeProxyIndex, "2001:DB8::53, 2001:db8::53", "", strings({"2001:DB8::53"}), {}, nullptr},
        {"empty field, proxy mode", QMSDNSModeProxyIndex, "", "", {}, {}, kServersRefused},
        {"empty field, automatic", QMSDNSModeAutomaticIndex, "", "", strings({""}), {}, nullptr},
        {"empty field, do not resolve", QMSDNSModeNoneIndex, "", "", strings({""}), {}, nullptr},
        {"trailing comma", QMSDNSModeProxyIndex, "9.9.9.9, 8.8.4.4,", "", {}, {}, kServersRefused},
        {"five servers", QMSDNSModeProxyIndex, "1.1.1.1, 1.0.0.1, 8.8.8.8, 8.8.4.4, 9.9.9.9", "", {}, {}, kServersRefused},
        {"two servers apart by a blank", QMSDNSModeProxyIndex, "1.1.1.1 8.8.8.8", "", {}, {}, kServersRefused},
        {"patterns: case, dots, separators, blank lines, repeats", QMSDNSModeAutomaticIndex, "1.1.1.1",
         "Example.COM.\n\n*.Corp.Example..;intranet , foo\r\n  \nexample.com\nINTRANET", strings({"1.1.1.1"}),
         strings({"example.com", "*.corp.example", "intranet", "foo"}), nullptr},
        {"two names apart by a blank", QMSDNSModeAutomaticIndex, "1.1.1.1", "alpha.example beta.example", {}, {},
         "Invalid DNS list."},
    };
    storeDNS({manual("a")});
    showDNSPane();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case stores the document afresh and reloads the pane, so neither the lists saved by
        // an earlier case nor its typed texts reach the next one.
        storeDNS({manual("a")});
        dns->reloadSettings();
        // Taken after the store and before any control is touched, so a refused Save can be
        // checked against the whole document and not just the DNS keys.
        const Dictionary before = stored();
        selectMode(c.mode);
        dns->serverField->setStringValue(c.servers);
        dns->listTextView->setString(c.patterns);
        dns->saveSettings();
        // The kind is read through the toast below, so a missing toast has to end the test here.
        ASSERT_TRUE(toast());
        if (c.refusal) {
            EXPECT_EQ(status(), c.refusal);
            EXPECT_EQ(toast()->kind(), QMSToastKindError);
            EXPECT_EQ(stored(), before) << "nothing stored";
            EXPECT_EQ(dns->serverField->stringValue(), c.servers) << "the typed text stays";
            // The checks below need the expected lists, and front() needs a list that isn't empty,
            // which the refused rows don't have.
            continue;
        }
        EXPECT_EQ(status(), "DNS settings saved.");
        EXPECT_EQ(dns->statusLabel->toolTip(), "DNS settings saved.");
        EXPECT_EQ(toast()->kind(), QMSToastKindSuccess);
        const Dictionary saved = stored();
        EXPECT_EQ(*saved.find("dnsServers"), Value(c.storedServers));
        // The single dnsServer key repeats the first entry of the list and must change along with
        // it. For an empty field it is the empty text.
        EXPECT_EQ(*saved.find("dnsServer"), c.storedServers.front());
        EXPECT_EQ(*saved.find("dnsListPatterns"), Value(c.storedPatterns));
    }
}

// Three controls are changed and the others left alone. This shows that Save writes the whole set
// of DNS keys, not just the changed ones, while the proxies stay as they were.
TEST_F(DNSPaneSaveTest, SaveWritesTheFlagsAsNumbersAndKeepsOtherKeys) {
    auto document = QMSProxyConfiguration::emptyConfiguration();
    document.set("proxies", Array{manual("a")});
    document.set("rules", Array{});
    ASSERT_TRUE(QMSProxyConfiguration::save(document).ok());
    showDNSPane();
    dns->systemDNSButton->setOn(true);
    dns->computerNameButton->setOn(false);
    ASSERT_TRUE(dns->listModeControl->chooseItemAt(1));
    dns->saveSettings();
    const Dictionary saved = stored();
    EXPECT_EQ(*saved.find("proxySystemDNSConnections"), Value(1));
    // This box wasn't touched; its default state is written out as a number as well.
    EXPECT_EQ(*saved.find("dnsLocalhost"), Value(1));
    EXPECT_EQ(*saved.find("dnsComputerName"), Value(0));
    EXPECT_EQ(saved.string("dnsListMode"), "include");
    EXPECT_EQ(saved.string("dnsMode"), "automatic");
    EXPECT_EQ(saved.string("dnsProxyID"), "a") << "the selected proxy is stored in every mode";
    EXPECT_EQ(*saved.find("proxies"), *document.find("proxies"));
}

TEST_F(DNSPaneSaveTest, TheDNSProxyIdAfterResetAndWithoutProxies) {
    // Reset then Save in automatic mode removes the id.
    storeDNS({manual("a"), manual("b")}, {{"dnsMode", "proxy"}, {"dnsProxyID", "b"}, {"dnsServers", strings({"9.9.9.9"})}});
    showDNSPane();
    // Reset only fills the controls and marks the pane as restoring defaults. The mark changes
    // what the next Save does with the proxy id, so a Reset followed by Save differs from typing
    // the same defaults by hand.
    dns->restoreDefaults();
    EXPECT_EQ(status(), "DNS defaults loaded. Save to apply.");
    EXPECT_EQ(toast()->kind(), QMSToastKindInformation);
    EXPECT_EQ(stored().string("dnsMode"), "proxy") << "Reset stores nothing";
    EXPECT_EQ(dns->serverField->stringValue(), "1.1.1.1, 8.8.8.8");
    dns->saveSettings();
    EXPECT_EQ(status(), "DNS settings saved.");
    EXPECT_FALSE(stored().contains("dnsProxyID"));
    // A successful Save ends the reset, so a later one treats the proxy id in the usual way again.
    EXPECT_FALSE(dns->isRestoringDefaults());

    // Reset, then proxy mode: Save stores the first item.
    storeDNS({manual("a"), manual("b")}, {{"dnsProxyID", "b"}});
    dns->reloadSettings();
    // The reload has selected b. Reset must drop that selection, or the Save below would store b
    // instead of the first item, a.
    dns->restoreDefaults();
    selectMode(QMSDNSModeProxyIndex);
    dns->saveSettings();
    EXPECT_EQ(status(), "DNS settings saved.");
    EXPECT_EQ(stored().string("dnsProxyID"), "a");

    // No proxies: proxy mode is refused, and a retried Save still counts as after a reset.
    storeDNS({});
    dns->reloadSettings();
    dns->restoreDefaults();
    selectMode(QMSDNSModeProxyIndex);
    dns->saveSettings();
    EXPECT_EQ(status(), "Choose a proxy server for DNS.");
    // The refused Save must not use up the reset: the user can still pick another mode and save,
    // and the id is then handled as after a Reset.
    EXPECT_TRUE(dns->isRestoringDefaults());

    // No proxies, no reset: the stored id is kept.
    storeDNS({}, {{"dnsProxyID", "gone"}});
    // The refused Save above left the reset pending, so the expectation below counts on this
    // reload ending it. Otherwise a Save in automatic mode would remove the id, as in the first
    // part.
    dns->reloadSettings();
    dns->saveSettings();
    EXPECT_EQ(status(), "DNS settings saved.");
    EXPECT_EQ(stored().string("dnsProxyID"), "gone");
}

// A stored id that matches no proxy is replaced as soon as the pop-up has an item to select. With
// an empty pop-up, as at the end of the test above, the same id is kept.
TEST_F(DNSPaneSaveTest, ADanglingProxyIdShowsTheFirstItemWhichSaveStores) {
    storeDNS({linked("l1", "u1"), manual("a")}, {{"dnsProxyID", "gone"}});
    showDNSPane();
    EXPECT_EQ(dns->proxyPopup->indexOfSelectedItem(), 0);
    EXPECT_EQ(dns->proxyPopup->titleOfSelectedItem(), "[SSH] l1");
    dns->saveSettings();
    EXPECT_EQ(stored().string("dnsProxyID"), "l1");
}

TEST_F(DNSPaneSaveTest, AnUnavailableContainerAtSaveStoresNothing) {
    showDNSPane();
    // A successful Save sets the tool tip to the status text. The marker shows that this failure
    // changes the status text and leaves the tool tip alone.
    dns->statusLabel->setToolTip("earlier");
    // The container breaks only after the pane has loaded, so the failure is met by Save and not
    // by the first load.
    breakContainer();
    dns->saveSettings();
    EXPECT_EQ(status(), "The shared settings folder is unavailable. Check that ~/.local/share can be written.");
    EXPECT_EQ(dns->statusLabel->toolTip(), "earlier");
    ASSERT_TRUE(toast());
    EXPECT_EQ(toast()->kind(), QMSToastKindError);
    EXPECT_EQ(toast()->accessibilityLabel(), "The shared settings folder is unavailable. Check that ~/.local/share can be written.");
    // Reload falls back to the defaults.
    dns->serverField->setStringValue("x");
    // The "x" typed before makes the reload visible: a reload that gave up without settings would
    // leave it in the field.
    dns->reloadSettings();
    EXPECT_EQ(dns->serverField->stringValue(), "1.1.1.1, 8.8.8.8");
}

class DNSPaneControlsTest : public DNSPaneTest {};

TEST_F(DNSPaneControlsTest, OnlyProxyModeEnablesTheProxyControls) {
    storeDNS({manual("a")});
    showDNSPane();
    // The two labels are in the list because they are dimmed together with the controls they
    // describe.
    std::vector<Control *> proxyControls{dns->proxyPopup.get(), dns->serverField.get(), dns->systemDNSButton.get(),
                                         dns->advancedButton.get(), dns->proxyLabel.get(), dns->serverLabel.get()};
    std::vector<Control *> always{dns->localhostButton.get(), dns->computerNameButton.get(), dns->simpleHostnamesButton.get(),
                                  dns->localDomainsButton.get(), dns->listModeControl.get()};
    // Proxy mode comes between the other two, so the loop covers both entering and leaving it.
    for (int mode : {QMSDNSModeAutomaticIndex, QMSDNSModeProxyIndex, QMSDNSModeNoneIndex}) {
        ASSERT_TRUE(dns->modePopup->chooseItemAt(mode));
        // Comparing with the mode checks both directions: enabled in proxy mode and disabled in
        // the other two.
        for (Control *control : proxyControls) EXPECT_EQ(control->isEnabled(), mode == QMSDNSModeProxyIndex) << mode;
        for (Control *control : always) EXPECT_TRUE(control->isEnabled()) << mode;
        EXPECT_TRUE(dns->listTextView->isEditable());
    }
}

TEST_F(DNSPaneControlsTest, TheUpstreamRowAndItsHelp) {
    storeDNS({manual("a")}, {{"dnsMode", "proxy"}, {"dnsProxyID", "a"}});
    showDNSPane();
    // Read while the row is still collapsed; it is the position that the tabs must have left after
    // the click.
    const double collapsedTabsY = dns->sectionTabs->frame().minY();
    ASSERT_TRUE(dns->advancedButton->performClick());
    EXPECT_TRUE(dns->isAdvancedExpanded());
    EXPECT_FALSE(dns->serverField->isHidden());
    EXPECT_FALSE(dns->serverTipButton->isHidden());
    // Two constraints take turns in placing the top of the section tabs. Exactly one may be
    // active: with both the layout would conflict, with none the tabs would lose their vertical
    // position.
    EXPECT_TRUE(dns->expandedTabsTopConstraint->isActive());
    EXPECT_FALSE(dns->collapsedTabsTopConstraint->isActive());
    // Switching constraints doesn't move a frame by itself, so the layout has to run before the
    // new position is read.
    dns->view()->layoutSubtreeIfNeeded();
    EXPECT_NE(dns->sectionTabs->frame().minY(), collapsedTabsY) << "the tabs moved to make room";

    // One help popover at a time; a second click closes it.
    ASSERT_TRUE(dns->serverTipButton->performClick());
    ASSERT_TRUE(dns->serverTipButton->popover());
    EXPECT_TRUE(dns->serverTipButton->popover()->isShown());
    EXPECT_EQ(dns->serverTipButton->popoverMessage(),
              "DNS queries routed through the selected proxy use these servers on TCP port 53. Addresses are tried from left to right.");
    // Opening this help has to close the other one, which was left open on purpose.
    ASSERT_TRUE(dns->systemDNSTipButton->performClick());
    EXPECT_FALSE(dns->serverTipButton->popover()->isShown());
    EXPECT_TRUE(dns->systemDNSTipButton->popover()->isShown());
    ASSERT_TRUE(dns->systemDNSTipButton->performClick());
    EXPECT_FALSE(dns->systemDNSTipButton->popover()->isShown());

    // Leaving proxy mode collapses the row, which closes the upstream help.
    ASSERT_TRUE(dns->serverTipButton->performClick());
    ASSERT_TRUE(dns->modePopup->chooseItemAt(QMSDNSModeAutomaticIndex));
    EXPECT_FALSE(dns->isAdvancedExpanded());
    EXPECT_TRUE(dns->serverField->isHidden());
    EXPECT_FALSE(dns->serverTipButton->popover()->isShown());
    EXPECT_TRUE(dns->collapsedTabsTopConstraint->isActive());
    EXPECT_FALSE(dns->expandedTabsTopConstraint->isActive());
}

TEST_F(DNSPaneControlsTest, TheCacheSectionLoadsWhenShown) {
    showDNSPane();
    // The record is added while the exceptions section is selected. The entries stay empty until
    // the section is switched, which shows that the cache isn't read ahead of time.
    seedCache({record("p1", "Alpha", "a.example", 10)});
    EXPECT_TRUE(dns->cacheViewController->entries().empty());
    dns->sectionTabs->setSelectedSegment(1);
    // The test calls the handler itself after setting the segment from code; it swaps the two
    // views and loads the cache entries.
    dns->sectionChanged();
    EXPECT_TRUE(dns->exceptionView->isHidden());
    EXPECT_FALSE(dns->cacheViewController->view()->isHidden());
    EXPECT_EQ(dns->cacheViewController->entries().size(), 1u);
    // Shown again with the cache selected: reloaded.
    seedCache({record("p1", "Alpha", "a.example", 10), record("p1", "Alpha", "b.example", 20)});
    // The segment hasn't changed, so the rise from one entry to two can come only from the pane
    // appearing again.
    dns->viewWillAppear();
    EXPECT_EQ(dns->cacheViewController->entries().size(), 2u);
    dns->sectionTabs->setSelectedSegment(0);
    dns->sectionChanged();
    EXPECT_FALSE(dns->exceptionView->isHidden());
    EXPECT_TRUE(dns->cacheViewController->view()->isHidden());
}

TEST_F(DNSPaneControlsTest, UsageIconsChangeOnlyWhereTheirSourceChanged) {
    // The linked proxies l1 and l2 take their state from the connections u1 and u2 added here, the
    // manual proxy m from the reported flows.
    tree->addContainer(ConnectionTypeSOCKSProxy, {"u1", "u2"});
    storeDNS({manual("m"), linked("l1", "u1"), linked("l2", "u2")});
    showDNSPane();
    // The indices used below rest on this order: 0 is l1, 1 is l2 and 2 is m, although m is stored
    // first.
    ASSERT_EQ(dns->proxyPopup->itemTitles(), (std::vector<std::string>{"[SSH] l1", "[SSH] l2", "m"}));
    // Reads the image anew at each call, so the images kept in before can be compared with what
    // the items show after an event.
    auto image = [&](int index) { return dns->proxyPopup->itemAtIndex(index)->image(); };
    auto before = std::vector{image(0), image(1), image(2)};

    // A flow change: only the manual item's icon is replaced.
    const double nowMs = foundation::wallTime() * 1000;
    // A flow is reported for l1 as well. Its icon must stay, because a linked item follows its
    // connection and not the flows.
    service->setFlows(Array{Dictionary{{"proxyID", "m"}, {"status", "connected"}, {"seenAtMs", nowMs}},
                            Dictionary{{"proxyID", "l1"}, {"status", "connected"}, {"seenAtMs", nowMs}}});
    EXPECT_EQ(QMSProxyUsageStateFor(dns->usageStatesByProxyID(), "m"), ProxyUsageStateInUse);
    EXPECT_EQ(image(0), before[0]);
    EXPECT_EQ(image(1), before[1]);
    EXPECT_NE(image(2), before[2]);

    // A connection status change: only its linked item.
    before = {image(0), image(1), image(2)};
    // u2 belongs to l2, the item at index 1. The icons are read after drain(), whereas the flow
    // change above is checked without it.
    tree->find("u2")->setStatus(ConnectionStatusConnected);
    drain();
    EXPECT_EQ(image(0), before[0]);
    ASSERT_TRUE(image(1));
    EXPECT_NE(image(1), before[1]);
    EXPECT_EQ(image(1)->description(), kImageNameStatusAvailable);
    EXPECT_EQ(image(2), before[2]);

    // Hidden: the states are kept current, no icon changes.
    before = {image(0), image(1), image(2)};
    // Both kinds of source change while the view is hidden. The emptied state map shows that the
    // events were still handled, and the equal images that the items were left alone.
    dns->view()->setHidden(true);
    service->setFlows({});
    tree->find("u1")->setStatus(ConnectionStatusConnected);
    drain();
    EXPECT_TRUE(dns->usageStatesByProxyID().empty());
    EXPECT_EQ((std::vector{image(0), image(1), image(2)}), before);
}

TEST_F(DNSPaneControlsTest, ALanguageChangeKeepsThePopUpSelections) {
    storeDNS({manual("a")}, {{"dnsMode", "proxy"}, {"dnsProxyID", "a"}, {"dnsListMode", "include"}});
    showDNSPane();
    // The texts are spoiled by hand because the language itself stays the same: only a handler
    // that sets them all again can bring the expected ones back.
    dns->titleLabel->setStringValue("x");
    dns->sectionTabs->setLabel("x", 1);
    dns->modePopup->itemAtIndex(1)->setTitle("x");
    foundation::NotificationCenter::defaultCenter().post(QMSLanguageDidChangeNotification);
    EXPECT_EQ(dns->titleLabel->stringValue(), "Global DNS Settings");
    EXPECT_EQ(dns->sectionTabs->labelForSegment(1), "DNS Cache");
    EXPECT_EQ(dns->modePopup->itemTitles(),
              (std::vector<std::string>{"Automatic (system resolver)", "Through proxy server", "Do not resolve"}));
    // The spoiled item is the selected one, so giving it a new title must not lose the selection.
    EXPECT_EQ(dns->modePopup->indexOfSelectedItem(), QMSDNSModeProxyIndex);
    EXPECT_EQ(dns->listModeControl->titleOfSelectedItem(), "Proxy only listed hosts");
    EXPECT_EQ(dns->systemDNSTipButton->accessibilityLabel(), "Proxy the system's DNS connections");
    EXPECT_TRUE(dns->proxyPopup->isEnabled()) << "the mode's enabled states are applied again";
}

TEST(DNSListTextViewTest, ThePlaceholderShowsOnlyWhileTheTextIsEmpty) {
    // This test has no pane fixture, so it sets up the AppKit scope itself, before the first view
    // is made.
    appkit_test::AppKitScope scope;
    auto view = QMSDNSListTextView::make({0, 0, 490, 176});
    view->setTextContainerInset({8, 8});
    view->setEmptyPlaceholder("*.example.com; intranet");
    auto window = viewtest::windowWith(view, {0, 0, 500, 200});
    // Records one drawing pass and keeps only text operations with the placeholder's words, so any
    // other drawing doesn't count.
    auto placeholders = [&] {
        std::vector<DrawOperation> found;
        for (const auto &op : viewtest::record([&] { view->drawRect(view->bounds()); }))
            if (op.kind == DrawOperation::Kind::Text && op.text == "*.example.com; intranet") found.push_back(op);
        return found;
    };
    auto shown = placeholders();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].style.color, Color::placeholderTextColor());
    EXPECT_EQ(shown[0].style.font, Font::systemFont(12)) << "no font set: the system font of size 12";
    // The placeholder has to begin where typed text would, and that point takes in the inset set
    // above.
    EXPECT_EQ(shown[0].rects[0].origin, view->textOrigin());

    // Typed text hides it and marks the view for drawing; so does text set from code, both ways.
    view->setNeedsDisplay(false);
    ASSERT_TRUE(view->insertText("a"));
    EXPECT_TRUE(view->needsDisplay());
    EXPECT_TRUE(placeholders().empty());
    view->setNeedsDisplay(false);
    // Deletes the only character, so the view is empty again through editing rather than through
    // setString.
    ASSERT_TRUE(view->doCommand(TextCommand::DeleteBackward));
    EXPECT_TRUE(view->needsDisplay());
    EXPECT_EQ(placeholders().size(), 1u);
    view->setString("intranet");
    EXPECT_TRUE(placeholders().empty());
    view->setNeedsDisplay(false);
    view->setString("");
    EXPECT_TRUE(view->needsDisplay());
    EXPECT_EQ(placeholders().size(), 1u);
    view->setEmptyPlaceholder("");
    EXPECT_TRUE(placeholders().empty());
}

TEST(DNSSplittersTest, PiecesAreTrimmedAndPatternsNormalised) {
    // An empty text gives one empty piece, not an empty list. That is why saving an empty field
    // outside proxy mode stores {""}.
    EXPECT_EQ(QMSDNSServersFromText(""), strings({""}));
    // The trimmed pieces are "a", "", "A", "b" and "". "A" repeats "a" and the last empty piece
    // repeats the earlier one, which leaves "a", "" and "b".
    EXPECT_EQ(QMSDNSServersFromText(" a ,, A,b, "), strings({"a", "", "b"}));
    EXPECT_EQ(QMSDNSServersFromText("\t1.1.1.1\n"), strings({"1.1.1.1"}));
    // Unlike the servers, empty pattern pieces are dropped, so a blank list box stores no patterns
    // at all.
    EXPECT_EQ(QMSDNSPatternsFromText(""), Array{});
    // The first piece consists of dots only. It is empty once the trailing dots are gone, and the
    // emptiness check has to come after that step.
    EXPECT_EQ(QMSDNSPatternsFromText(" ...;,\n\n"), Array{});
    // Lower-casing covers letters beyond ASCII too. Without it, or without removing the dot, the
    // two names would count as different.
    EXPECT_EQ(QMSDNSPatternsFromText("ÄRGER.Example.;ärger.example"), strings({"ärger.example"}));
}

}  // namespace
}  // namespace panetest

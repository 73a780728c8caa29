// The DNS pane on a real X display (Xvfb): a host pattern typed with xdotool and a real click
// on Save store the pattern lower-cased; a click on the "DNS Cache" section shows the cache
// viewer, whose rows a click selects.

#include <gtest/gtest.h>

#include "ProxyPaneDisplayFixture.h"
#include "platform/foundation/Clock.h"
#include "proxypanes/QMSDNSViewController.h"

using namespace appkit;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace panetest {
namespace {

// Keeps the pane's controller in a member, so that it lives as long as the test clicks on its
// view, and releases it before the base fixture is torn down.
class DNSPaneDisplayPeerTest : public ProxyPaneDisplayTest {
protected:
    void TearDown() override {
        dns.reset();
        // Runs after the pane is released and before the base fixture goes away, so the order of
        // these three steps matters.
        drain();
        ProxyPaneDisplayTest::TearDown();
    }
    // The pane in the host window, shown on the display; the window's native id.
    std::uint32_t showDNSPaneOnDisplay() {
        dns = QMSDNSViewController::make(service);
        auto view = dns->view();
        view->setFrame({0, 0, 920, 715});
        window->contentView()->addSubview(view);
        // Lays the pane out before the window is shown, because the clicks are aimed using the
        // bounds of its controls.
        window->contentView()->layoutSubtreeIfNeeded();
        return showOnDisplay(window, "DNS");
    }
    std::shared_ptr<QMSDNSViewController> dns;
};

TEST_F(DNSPaneDisplayPeerTest, ATypedPatternIsSavedLowerCased) {
    store({manual("a")});
    std::uint32_t id = showDNSPaneOnDisplay();
    ASSERT_NE(id, 0u);

    ASSERT_TRUE(clickOnDisplay(id, dns->listScrollView, dns->listScrollView->bounds()));
    // xdotool types into whatever has the focus, so the test has to wait until the click has made
    // the list the first responder.
    ASSERT_TRUE(pump([&] { return window->firstResponder() == dns->listTextView; }));
    // Events are pumped while the command runs, so the window can take in the keys as they arrive.
    // The timeout keeps a stuck xdotool from blocking the test.
    ASSERT_TRUE(testsupport::runCommandPumping("timeout 15 xdotool type --delay 50 'Intranet.Example.'"));
    ASSERT_TRUE(pump([&] { return dns->listTextView->string() == "Intranet.Example."; })) << dns->listTextView->string();

    ASSERT_TRUE(clickOnDisplay(id, dns->saveButton, dns->saveButton->bounds()));
    // The status text signals that saving is done; loading earlier could read the old settings.
    ASSERT_TRUE(pump([&] { return dns->statusLabel->stringValue() == "DNS settings saved."; })) << dns->statusLabel->stringValue();
    auto saved = QMSProxyConfiguration::load();
    ASSERT_TRUE(saved);
    // The trailing dot is gone as well as the capitals.
    EXPECT_EQ(*saved->find("dnsListPatterns"), Value(Array{Value("intranet.example")}));
}

TEST_F(DNSPaneDisplayPeerTest, TheCacheSectionShowsItsRowsAndAClickSelectsOne) {
    const double now = foundation::wallTime();
    Array records;
    for (const char *domain : {"newer.example", "older.example"}) {
        // The list is empty only on the first pass, so newer.example was stored 10 seconds ago and
        // older.example 20. With 600 seconds to live, both are still current when the pane reads
        // them.
        const double storedAt = now - (records.empty() ? 10 : 20);
        records.push_back(Dictionary{{"key", Array{Value("p1"), Value(domain), Value("A")}}, {"proxyName", "Office"},
                                     {"domain", domain}, {"recordType", "A"}, {"resolved", "192.0.2.1"},
                                     {"originalTTLs", Array{Value(60)}}, {"storedAt", storedAt}, {"expiresAt", storedAt + 600}});
    }
    ASSERT_TRUE(QMSProxyConfiguration::saveDNSCacheEntries(records, QMSProxyConfiguration::dnsCacheGeneration()));
    std::uint32_t id = showDNSPaneOnDisplay();
    ASSERT_NE(id, 0u);

    auto tabs = dns->sectionTabs;
    // The tabs have two segments of equal width, so the right half is the cache section.
    const Rect cacheSegment{tabs->bounds().width() / 2, 0, tabs->bounds().width() / 2, tabs->bounds().height()};
    ASSERT_TRUE(clickOnDisplay(id, tabs, cacheSegment));
    auto cache = dns->cacheViewController;
    ASSERT_TRUE(pump([&] { return !cache->view()->isHidden() && cache->visibleEntries().size() == 2; }));
    EXPECT_TRUE(dns->exceptionView->isHidden());
    // The table has only just become visible, so it is laid out and painted before a row's
    // rectangle is used as a click target.
    window->contentView()->layoutSubtreeIfNeeded();
    backend->paintPending();

    ASSERT_TRUE(clickOnDisplay(id, cache->tableView, cache->tableView->rectOfRow(1)));
    ASSERT_TRUE(pump([&] { return cache->tableView->selectedRow() == 1; })) << cache->tableView->selectedRow();
    // Row 1 is the second row, which shows that the newer entry is listed first.
    EXPECT_EQ(cache->visibleEntries()[1]->string("domain"), "older.example");
}

}  // namespace
}  // namespace panetest

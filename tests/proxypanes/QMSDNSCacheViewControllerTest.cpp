// The DNS cache viewer: which records it lists and how, its filter, search, sort and kept
// selection, the column widths, and clearing the cache.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "DNSPaneFixture.h"

using namespace appkit;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace panetest {
namespace {

// Seeds the stored DNS cache, shows the viewer and checks what it lists. Stored records pass
// through a validity check into entries, then through the proxy filter, the search and the sort
// into visibleEntries, which the table, the count and the empty label reflect. A newly seeded
// cache reaches the viewer only when it is shown, reloaded or refreshed, so tests that seed twice
// reload in between. Clearing goes through a confirmation sheet and back to the store, and a toast
// reports the outcome.
class DNSCacheViewerTest : public DNSPaneTest {
protected:
    std::vector<std::string> shownDomains() const {
        std::vector<std::string> domains;
        for (const auto *entry : cache->visibleEntries()) domains.push_back(entry->string("domain"));
        return domains;
    }
    std::vector<std::string> filterTitles() const { return cache->proxyFilter->itemTitles(); }
    // Setting the text is followed by a direct call of the change handler, which stands in for
    // typing and makes the viewer filter again.
    void search(const std::string &text) {
        cache->searchField->setStringValue(text);
        cache->controlTextDidChange(*cache->searchField);
    }
    // Replaces the whole list of sort descriptors, so no earlier column remains as a second
    // criterion.
    void sortBy(const std::string &key, bool ascending) { cache->tableView->setSortDescriptors({SortDescriptor{key, ascending}}); }
};

using Domains = std::vector<std::string>;

TEST_F(DNSCacheViewerTest, AnEmptyCacheSaysWhereRecordsComeFrom) {
    showCache();
    EXPECT_TRUE(cache->visibleEntries().empty());
    EXPECT_FALSE(cache->emptyLabel->isHidden());
    EXPECT_EQ(cache->emptyLabel->stringValue(),
              "No cached proxy DNS records. Only valid DNS answers resolved through Transparent Proxy appear here.");
    EXPECT_EQ(cache->countLabel->stringValue(), "0 entries");
    EXPECT_EQ(filterTitles(), (std::vector<std::string>{"All Proxies"}));
}

TEST_F(DNSCacheViewerTest, ListsOnlyUnexpiredDictionariesNewestFirst) {
    Dictionary expired = record("p1", "Alpha", "expired.example", 1000);
    // One second in the past is enough for a record to be left out.
    expired.set("expiresAt", foundation::wallTime() - 1);
    Dictionary nan = record("p1", "Alpha", "nan.example", 5);
    // Comparisons with NaN are false, so a test that only asks whether the expiry has passed would
    // let this record through. It must not be listed.
    nan.set("expiresAt", std::numeric_limits<double>::quiet_NaN());
    // The older valid record is seeded before the newer one, so the expected order comes from
    // sorting and not from the store. The text and the number check that entries which are not
    // dictionaries are skipped.
    seedCache({record("p1", "Alpha", "old.example", 300), Value("not a record"), expired, nan,
               record("p1", "Alpha", "new.example", 10), Value(42)});
    showCache();
    EXPECT_EQ(shownDomains(), (Domains{"new.example", "old.example"}));
    EXPECT_TRUE(cache->emptyLabel->isHidden());
    EXPECT_EQ(cache->countLabel->stringValue(), "2 entries");
    EXPECT_EQ(cache->tableView->numberOfRows(), 2);
}

TEST_F(DNSCacheViewerTest, TheFilterHasOneItemPerProxyIdOrderedByIdAndTitledByName) {
    Dictionary keyless = record("p9", "Keyless", "keyless.example", 5);
    keyless.set("key", Value("not an array"));
    Dictionary numericKey = record("p9", "Numeric", "numeric.example", 6);
    // The proxy id is the first item of the key. Here that is a number, so the record belongs to
    // no proxy in the filter, even though p1 follows in second place.
    numericKey.set("key", Array{Value(7), Value("p1")});
    Dictionary unnamed = record("p4", "", "unnamed.example", 7);
    // Without a proxy name the filter item is titled with the id, p4.
    unnamed.erase("proxyName");
    seedCache({record("p2", "Alpha", "a.example", 10), record("p1", "Beta", "b.example", 20), record("p3", "Alpha", "c.example", 30),
               record("p5", "All Proxies", "d.example", 40), keyless, numericKey, unnamed});
    showCache();
    // After the fixed first item the order is p1 to p5, which puts Beta before Alpha. The two
    // Alphas are p2 and p3, and the last item is a proxy that happens to be named All Proxies.
    // Items therefore cannot be told apart by title.
    EXPECT_EQ(filterTitles(), (std::vector<std::string>{"All Proxies", "Beta", "Alpha", "Alpha", "p4", "All Proxies"}));
    EXPECT_EQ(cache->proxyFilter->indexOfSelectedItem(), 0);
    // Records without a usable key are listed only under All Proxies.
    EXPECT_EQ(shownDomains().size(), 7u);
    // Item 2 is p2. The record of p3, also named Alpha, must not show, so filtering goes by id.
    ASSERT_TRUE(cache->proxyFilter->chooseItemAt(2));
    EXPECT_EQ(shownDomains(), (Domains{"a.example"}));
    EXPECT_EQ(cache->emptyLabel->isHidden(), true);

    // The choice is kept over a refresh while its proxy still has records...
    cache->reloadEntries();
    EXPECT_EQ(cache->proxyFilter->indexOfSelectedItem(), 2);
    EXPECT_EQ(shownDomains(), (Domains{"a.example"}));
    // ...and falls back to All Proxies once they are gone.
    seedCache({record("p1", "Beta", "b.example", 20)});
    ASSERT_TRUE(cache->refreshButton->performClick());
    // Only p1 is left, so index 2 no longer exists and the choice cannot be kept by position.
    EXPECT_EQ(filterTitles(), (std::vector<std::string>{"All Proxies", "Beta"}));
    EXPECT_EQ(cache->proxyFilter->indexOfSelectedItem(), 0);
    EXPECT_EQ(shownDomains(), (Domains{"b.example"}));
}

TEST_F(DNSCacheViewerTest, SearchIsCaseInsensitiveOverDomainAnswerAndProxy) {
    seedCache({record("p1", "Office SOCKS", "mail.example", 10, {Value(60)}, "198.51.100.7"),
               record("p1", "Office SOCKS", "www.example", 20, {Value(60)}, "203.0.113.9"),
               record("p2", "Home", "WIKI.example", 30, {Value(60)}, "192.0.2.44")});
    showCache();
    search("100.7");
    EXPECT_EQ(shownDomains(), (Domains{"mail.example"})) << "the answer text alone matches";
    search("wiki");
    EXPECT_EQ(shownDomains(), (Domains{"WIKI.example"}));
    // Matches the proxy name in another case; both records of that proxy stay, newest first.
    search("office socks");
    EXPECT_EQ(shownDomains(), (Domains{"mail.example", "www.example"}));
    search("nothing like it");
    EXPECT_TRUE(shownDomains().empty());
    EXPECT_FALSE(cache->emptyLabel->isHidden());
    // An active search gets its own text, different from the one for a cache without records.
    EXPECT_EQ(cache->emptyLabel->stringValue(), "No matching DNS records.");
    EXPECT_EQ(cache->countLabel->stringValue(), "0 entries");
}

TEST_F(DNSCacheViewerTest, SortingPutsMissingTTLsFirstAndKeepsTiesNewestFirst) {
    // The lowest TTL of a record counts: t300 has 300, 60 and 120 and sorts as 60, still after t30
    // with 30. An empty list and a list with only text both count as missing.
    seedCache({record("p1", "A", "t300.example", 10, {Value(300), Value(60), Value(120)}),
               record("p1", "A", "none-new.example", 20, {}), record("p1", "A", "t30.example", 30, {Value(30)}),
               record("p1", "A", "none-old.example", 40, {Value("x")})});
    showCache();
    EXPECT_EQ(shownDomains(), (Domains{"t300.example", "none-new.example", "t30.example", "none-old.example"}))
        << "Cached At, newest first";
    sortBy("dnsTTL", true);
    EXPECT_EQ(shownDomains(), (Domains{"none-new.example", "none-old.example", "t30.example", "t300.example"}));
    // Descending order with equal names must not turn the ties around; newest first holds in
    // either direction.
    sortBy("proxyName", false);
    EXPECT_EQ(shownDomains(), (Domains{"t300.example", "none-new.example", "t30.example", "none-old.example"}))
        << "one proxy name: the newest-first order stays";
    sortBy("domain", true);
    EXPECT_EQ(shownDomains(), (Domains{"none-new.example", "none-old.example", "t30.example", "t300.example"}));
}

TEST_F(DNSCacheViewerTest, CellTextsClampWhatTheExtensionWrote) {
    showCache();
    struct Case {
        Array ttls;
        double lifetime;
        std::string dnsTTL, cacheTTL;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The lowest number wins and entries that are not numbers are skipped, so "sixty" and a
    // dictionary leave 90. Negative and NaN TTLs count as 0, and values too large stop at
    // 4294967295, the highest 32-bit unsigned number. A lifetime of zero, below zero or NaN shows
    // "-", while 0.4 is positive and shows as 0 s.
    const Case cases[] = {
        {{Value(300), Value(60), Value(120)}, 300, "60 s", "300 s"},
        {{}, 0, "-", "-"},
        {{Value("sixty"), Value(Dictionary{}), Value(90)}, -5, "90 s", "-"},
        {{Value(-30)}, 1e30, "0 s", "4294967295 s"},
        {{Value(1e300)}, nan, "4294967295 s", "-"},
        {{Value(nan), Value(15)}, 0.4, "0 s", "0 s"},
    };
    for (const Case &c : cases) {
        Dictionary entry = record("p1", "A", "x.example", 0, c.ttls);
        // A fixed storing time makes the lifetime the plain difference of both fields. The entry
        // is passed straight to the formatter and never listed, so it does not matter that it
        // expired long ago.
        entry.set("storedAt", 1000.0);
        entry.set("expiresAt", 1000.0 + c.lifetime);
        EXPECT_EQ(cache->displayValueForItem(entry, "dnsTTL"), c.dnsTTL) << Value(c.ttls).description();
        EXPECT_EQ(cache->displayValueForItem(entry, "cacheTTL"), c.cacheTTL) << c.lifetime;
    }
    // Fields of the wrong type are treated like absent ones: no TTLs, no lifetime, an empty
    // domain, and a storing time of 0 put through the date formatter.
    Dictionary sparse{{"originalTTLs", Value("not a list")}, {"domain", Value(7)}};
    EXPECT_EQ(cache->displayValueForItem(sparse, "dnsTTL"), "-");
    EXPECT_EQ(cache->displayValueForItem(sparse, "cacheTTL"), "-");
    EXPECT_EQ(cache->displayValueForItem(sparse, "domain"), "");
    EXPECT_EQ(cache->displayValueForItem(sparse, "storedAt"), cache->dateFormatter->format(foundation::Date{0}));
}

TEST_F(DNSCacheViewerTest, TheSelectionFollowsTheRecordKey) {
    seedCache({record("p1", "A", "one.example", 10), record("p1", "A", "two.example", 20), record("p1", "A", "three.example", 30)});
    showCache();
    cache->tableView->selectRowIndexes({1});
    ASSERT_EQ(cache->visibleEntries()[1]->string("domain"), "two.example");
    // A newer record arrives: two.example moves down a row and stays selected.
    Dictionary keylessNewest = record("p1", "A", "zero.example", 1);
    seedCache({keylessNewest, record("p1", "A", "one.example", 10), record("p1", "A", "two.example", 20),
               record("p1", "A", "three.example", 30)});
    cache->reloadEntries();
    // Row 1 now holds one.example, so a selection kept by index would have moved to another
    // record.
    EXPECT_EQ(cache->tableView->selectedRow(), 2);
    // Equal keys are whole keys: a record that differs only in the key's last item is another record.
    Dictionary other = record("p1", "A", "two.example", 20);
    Array key = *other.find("key")->asArray();
    // Only the last item changes; proxy, domain and the rest of the record stay equal to the one
    // selected before.
    key.back() = Value(foundation::Data{9});
    other.set("key", key);
    seedCache({record("p1", "A", "one.example", 10), other});
    cache->reloadEntries();
    EXPECT_EQ(cache->tableView->selectedRow(), -1);
    // A record without a key is never selected again.
    Dictionary keyless = record("p1", "A", "keyless.example", 5);
    keyless.erase("key");
    seedCache({keyless});
    cache->reloadEntries();
    // The row can be selected, but without a key there is nothing to find it by after the next
    // reload.
    cache->tableView->selectRowIndexes({0});
    cache->reloadEntries();
    EXPECT_EQ(cache->tableView->selectedRow(), -1);
}

TEST_F(DNSCacheViewerTest, ColumnsFitTheirTextsWithinTheirCaps) {
    // 400 wide letters take far more room than the largest cap, 360, so the domain and resolved
    // columns must be held back by their caps.
    const std::string longName(400, 'w');
    seedCache({record("p1", "P", longName + ".example", 10, {Value(5)}, "192.0.2.1, " + longName, "A")});
    showCache();
    struct Cap {
        const char *identifier;
        double cap;
    };
    for (const Cap &c : {Cap{"proxyName", 220}, Cap{"domain", 280}, Cap{"recordType", 130}, Cap{"resolved", 360},
                         Cap{"dnsTTL", 110}, Cap{"cacheTTL", 120}, Cap{"storedAt", 200}, Cap{"expiresAt", 200}}) {
        auto column = cache->tableView->tableColumnWithIdentifier(c.identifier);
        ASSERT_TRUE(column) << c.identifier;
        EXPECT_LE(column->width(), c.cap) << c.identifier;
        // 55 is the lower bound expected of each column, however short its texts are.
        EXPECT_GE(column->width(), 55) << c.identifier;
        if (std::string(c.identifier) == "domain" || std::string(c.identifier) == "resolved") {
            EXPECT_EQ(column->width(), c.cap) << c.identifier << " reaches its cap";
        }
    }
    // Short texts: the title decides ("Record Type" is wider than "A").
    auto type = cache->tableView->tableColumnWithIdentifier("recordType");
    // Strictly between the lower bound and the cap, so the width was measured from the title and
    // not set by either limit.
    EXPECT_LT(type->width(), 130);
    EXPECT_GT(type->width(), 55);
}

TEST_F(DNSCacheViewerTest, ClearAsksFirstAndEmptiesTheCache) {
    seedCache({record("p1", "Alpha", "a.example", 10), record("p2", "Beta", "b.example", 20)});
    showCache();
    // Cancel: nothing changes.
    cache->clearEntries();
    drain();
    // No button has been scripted for the sheet yet, so this first round ends without clearing.
    ASSERT_FALSE(scope.responder->seen().empty());
    EXPECT_EQ(scope.responder->seen().back().message, "Clear DNS Cache");
    EXPECT_TRUE(scope.responder->seen().back().asSheet);
    EXPECT_EQ(cache->entries().size(), 2u);
    // Both the viewer's copy and the stored snapshot are checked, as a cancelled clear must leave
    // each of them alone.
    EXPECT_EQ(QMSProxyConfiguration::dnsCacheEntries().size(), 2u);
    // Clear: the table, the filter and the snapshot are empty, and a toast says so.
    scope.responder->clickButton("Clear DNS Cache", "Clear");
    // This round goes through the button, while the first called clearEntries directly; both must
    // end in the same sheet.
    ASSERT_TRUE(cache->clearButton->performClick());
    drain();
    EXPECT_TRUE(cache->entries().empty());
    EXPECT_TRUE(cache->visibleEntries().empty());
    EXPECT_EQ(filterTitles(), (std::vector<std::string>{"All Proxies"}));
    EXPECT_TRUE(QMSProxyConfiguration::dnsCacheEntries().empty());
    ASSERT_TRUE(toast());
    EXPECT_EQ(toast()->accessibilityLabel(), "DNS cache cleared.");
    EXPECT_EQ(toast()->kind(), QMSToastKindSuccess);
}

TEST_F(DNSCacheViewerTest, AFailedClearShowsTheStoresErrorAndTheStoredRecords) {
    seedCache({record("p1", "Alpha", "a.example", 10)});
    showCache();
    // From here on the clear fails, yet the records seeded on the next line can still be read.
    breakContainer();
    seedCache({record("p1", "Alpha", "a.example", 10), record("p1", "Alpha", "b.example", 20)});
    scope.responder->clickButton("Clear DNS Cache", "Clear");
    cache->clearEntries();
    drain();
    // The viewer had loaded one record before the second seed. A count of 2 can therefore come
    // only from reading the store again after the failure, not from keeping the old list.
    EXPECT_EQ(cache->entries().size(), 2u) << "reloaded from the store";
    ASSERT_TRUE(toast());
    EXPECT_EQ(toast()->accessibilityLabel(), "The shared settings folder is unavailable. Check that ~/.local/share can be written.");
    EXPECT_EQ(toast()->kind(), QMSToastKindError);
}

TEST_F(DNSCacheViewerTest, CellsShowTheirTextAsToolTip) {
    seedCache({record("p1", "Alpha", "a.example", 10, {Value(42)})});
    showCache();
    auto column = cache->tableView->tableColumnWithIdentifier("dnsTTL");
    // Asks the viewer for the cell directly, as the table would for row 0, so the result does not
    // depend on which cells have been drawn.
    auto cell = std::dynamic_pointer_cast<TableCellView>(cache->viewFor(*cache->tableView, column.get(), 0));
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->textField()->stringValue(), "42 s");
    EXPECT_EQ(cell->textField()->toolTip(), "42 s");
    EXPECT_TRUE(std::dynamic_pointer_cast<QMSDNSCacheRowView>(cache->rowViewForRow(*cache->tableView, 0)));
}

}  // namespace
}  // namespace panetest

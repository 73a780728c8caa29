// The proxy servers pane's reload: reloadConfiguration (the display order recomputed from the
// document and the connection tree) plus the tile of the visible rows (every visible cell asks
// for the display order again), with 300 proxy servers (40 of them linked to SSH connections)
// and a tree of 500 connections.

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "ProxyPanesSampleWindow.h"
#include "model/QMSConnections.h"
#include "platform/foundation/Paths.h"
#include "platform/netext/BrokerClient.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxypanes/QMSProxyViewController.h"
#include "proxyservice/QMSProxyConnectionController.h"
#include "proxyservice/QMSProxyService.h"
#include "support/TempHome.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

// The library may call this function several times while it settles on an iteration count, so the
// whole set-up is repeated and the process-wide objects installed here are taken out again at the
// end.
void BM_ReloadAndTile(benchmark::State &state) {
    // Declared first and therefore destroyed last, after the tree, the document and the other
    // locals below.
    testsupport::TempHome home;
    netext::BrokerClient::setLaunchAllowed(false);
    std::filesystem::create_directories(foundation::paths::groupContainer(QMSProxyAppGroupIdentifier));
    QMSProxyService::setSharedServiceForTesting(std::make_shared<sample::QuietProxyService>());
    auto tree = std::make_shared<sample::SampleConnectionTree>();
    // Five sections of 100 connections; the SOCKS section's folder layout names every other one.
    std::vector<QMSConnection::Pointer> sections;
    Array proxies;
    // Section 0 holds the SOCKS connections and the other four hold local forwards. Ids combine
    // both indices, as in uuid-0-7.
    for (int s = 0; s < 5; ++s) {
        std::vector<QMSConnection::Pointer> children;
        Array layoutChildren;
        for (int i = 0; i < 100; ++i) {
            std::string uuid = "uuid-" + std::to_string(s) + "-" + std::to_string(i);
            children.push_back(QMSConnection::initWithName(uuid, s == 0 ? ConnectionTypeSOCKSProxy : ConnectionTypeLocalForward,
                                                           Dictionary{{"UUID", uuid}}));
            // Collects the 50 odd-numbered ids in every section, though only section 0 puts them
            // into its configuration.
            if (i % 2) layoutChildren.push_back(Value(uuid));
            // The first 40 SOCKS connections each get a proxy whose sourceUUID is the connection's
            // UUID. For i = 7 that is ssh-socks:uuid-0-7 on port 20007.
            if (s == 0 && i < 40)
                proxies.push_back(Dictionary{{"id", "ssh-socks:" + uuid}, {"name", "SSH " + uuid}, {"type", "SOCKS5"},
                                             {"host", "127.0.0.1"}, {"port", 20000 + i}, {"sourceUUID", uuid}});
        }
        Dictionary config;
        if (s == 0) config.set("folderLayoutV1", Array{Dictionary{{"kind", "folder"}, {"children", layoutChildren}}});
        auto section = QMSConnection::initWithName("Section", ConnectionTypeContainer, config);
        section->setChildren(children);
        sections.push_back(section);
    }
    tree->root->setChildren(sections);
    QMSProxyConnectionController::install(tree);
    Array categories;
    Dictionary assignments;
    for (int c = 0; c < 5; ++c) categories.push_back(Dictionary{{"id", "cat" + std::to_string(c)}, {"name", "Category " + std::to_string(c)}});
    // These 260 plain proxies and the 40 linked ones make the 300 rows checked after the loop;
    // change one count and the check must follow.
    for (int i = 0; i < 260; ++i) {
        std::string id = "proxy-" + std::to_string(i);
        proxies.push_back(Dictionary{{"id", id}, {"name", "Proxy " + std::to_string(i)}, {"type", i % 3 ? "SOCKS5" : "HTTPS"},
                                     {"host", "proxy" + std::to_string(i) + ".example"}, {"port", 1080 + i}, {"notes", "note"}});
        // Odd proxies get a category and even ones stay unassigned, 130 of each. Odd numbers still
        // reach all five categories: 1, 3, 5, 7 and 9 go to cat1, cat3, cat0, cat2 and cat4.
        if (i % 2) assignments.set(id, "cat" + std::to_string(i % 5));
    }
    auto document = QMSProxyConfiguration::emptyConfiguration();
    document.set("proxies", proxies);
    document.set("proxyOrganizationV1", Dictionary{{"categories", categories}, {"assignments", assignments}});
    // Saved before the pane is made, so that the pane has the 300 proxies to show.
    if (!QMSProxyConfiguration::save(document)) {
        state.SkipWithError("the document was not saved");
        return;
    }
    auto pane = QMSProxyViewController::make();
    // Called for its effect, not its result: the view is loaded before the scroll view and table
    // are used.
    pane->view();
    // The height limits how many rows are visible, and so how many cells ask for the order in each
    // tile. Another size would give figures that can't be compared.
    pane->tableScrollView->setFrame({24, 75, 872, 600});
    const bool orderOnly = state.range(0) == 1;
    for (auto _ : state) {
        // Both arguments share the set-up; this branch leaves out the reload and the tile so that
        // one computation of the order is timed alone.
        if (orderOnly) {
            benchmark::DoNotOptimize(pane->displayProxies().size());
            continue;
        }
        pane->reloadConfiguration();
        pane->table->tile();
        benchmark::DoNotOptimize(pane->table->numberOfRows());
    }
    // Tested after the timing so that it costs nothing in the loop. A wrong count turns the run
    // into an error instead of a figure for a smaller table.
    if (pane->table->numberOfRows() != 300) state.SkipWithError("not 300 rows");
    // The pane is let go while the tree and service it was made with are still installed; only
    // then are those replaced with null.
    pane.reset();
    QMSProxyConnectionController::install(nullptr);
    QMSProxyService::setSharedServiceForTesting(nullptr);
}
// Argument 0: the reload and tile (the target: under 16 ms); 1: one computation of the order alone.
BENCHMARK(BM_ReloadAndTile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

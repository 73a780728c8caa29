// The rules table's row heights after a column resize: 500 rules (every fifth a PROXY rule with
// two fallbacks and failover, so its action wraps onto indented lines) measured with the Pango
// metrics at the new widths. The target: under 50 ms.

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "ProxyPanesSampleWindow.h"
#include "platform/foundation/Paths.h"
#include "platform/netext/BrokerClient.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxypanes/QMSRulesViewController.h"
#include "proxyservice/QMSProxyService.h"
#include "support/TempHome.h"

using foundation::Array;
using foundation::Dictionary;

namespace {

void BM_RowHeightsAfterAColumnResize(benchmark::State &state) {
    testsupport::TempHome home;
    netext::BrokerClient::setLaunchAllowed(false);
    std::filesystem::create_directories(foundation::paths::groupContainer(QMSProxyAppGroupIdentifier));
    auto service = std::make_shared<sample::QuietProxyService>();
    QMSProxyService::setSharedServiceForTesting(service);
    Array proxies, rules;
    for (int i = 0; i < 3; ++i)
        proxies.push_back(Dictionary{{"id", "p" + std::to_string(i)}, {"name", "Proxy server number " + std::to_string(i)},
                                     {"type", "SOCKS5"}, {"host", "proxy.example"}, {"port", 1080 + i}});
    for (int i = 0; i < 500; ++i) {
        Dictionary rule{{"id", "r" + std::to_string(i)},
                        {"name", "Rule number " + std::to_string(i)},
                        {"enabled", 1},
                        {"applications", Array{"org.example.App" + std::to_string(i) + ".desktop", "org.example.Other.desktop"}},
                        {"targetHosts", Array{"host" + std::to_string(i) + ".example.com", "*.example.org", "10.0.0.0/8"}},
                        {"targetPorts", Array{"80", "443", "8000-9000"}},
                        {"action", i % 5 ? "DIRECT" : "PROXY"},
                        {"notes", i % 3 ? "" : "A note that is long enough to wrap in the notes column"}};
        if (i % 5 == 0) {
            rule.set("proxyID", "p0");
            rule.set("fallbackProxyIDs", Array{"p1", "p2"});
            rule.set("failoverEnabled", 1);
        }
        rules.push_back(rule);
    }
    auto document = QMSProxyConfiguration::emptyConfiguration();
    document.set("proxies", proxies);
    document.set("rules", rules);
    if (!QMSProxyConfiguration::save(document)) {
        state.SkipWithError("the document was not saved");
        return;
    }
    auto pane = QMSRulesViewController::make(service);
    pane->view();
    auto column = pane->table->tableColumnWithIdentifier("action");
    double width = column->width();
    for (auto _ : state) {
        // A new width each time, so no measurement is answered from a cache.
        width = width >= 300 ? 120 : width + 1;
        column->setWidth(width);
        benchmark::DoNotOptimize(pane->table->contentHeight());
    }
    if (pane->table->numberOfRows() != 501) state.SkipWithError("not 501 rows");
    pane.reset();
    QMSProxyService::setSharedServiceForTesting(nullptr);
}
BENCHMARK(BM_RowHeightsAfterAColumnResize)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

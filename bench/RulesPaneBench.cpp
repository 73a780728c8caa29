// The rules table's row heights after a column resize: 500 rules (every fifth a PROXY rule with
// two fallbacks and failover, so its action wraps onto indented lines) measured with the Pango
// metrics at the new widths. The target: under 50 ms.
// The connection monitor's refresh, which runs on the main thread every second: 500 rows (the
// service's cap) sorted by target in the natural order, the table reloaded in its window. The
// target: under 5 ms on one core.

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "ProxyPanesSampleWindow.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Clock.h"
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
    // Kept in a local because the same service is both installed as the shared one and handed to
    // the pane.
    auto service = std::make_shared<sample::QuietProxyService>();
    QMSProxyService::setSharedServiceForTesting(service);
    Array proxies, rules;
    for (int i = 0; i < 3; ++i)
        proxies.push_back(Dictionary{{"id", "p" + std::to_string(i)}, {"name", "Proxy server number " + std::to_string(i)},
                                     {"type", "SOCKS5"}, {"host", "proxy.example"}, {"port", 1080 + i}});
    // The remainders mix the rows: 100 rules (0, 5, up to 495) use PROXY, and 167 rules (0, 3, up
    // to 498) carry the long note, so row heights differ down the table.
    for (int i = 0; i < 500; ++i) {
        Dictionary rule{{"id", "r" + std::to_string(i)},
                        {"name", "Rule number " + std::to_string(i)},
                        {"enabled", 1},
                        {"applications", Array{"org.example.App" + std::to_string(i) + ".desktop", "org.example.Other.desktop"}},
                        {"targetHosts", Array{"host" + std::to_string(i) + ".example.com", "*.example.org", "10.0.0.0/8"}},
                        {"targetPorts", Array{"80", "443", "8000-9000"}},
                        {"action", i % 5 ? "DIRECT" : "PROXY"},
                        {"notes", i % 3 ? "" : "A note that is long enough to wrap in the notes column"}};
        // Same test as for the action above, so only PROXY rules get proxies. The ids p0, p1 and
        // p2 are the three made before this loop.
        if (i % 5 == 0) {
            rule.set("proxyID", "p0");
            rule.set("fallbackProxyIDs", Array{"p1", "p2"});
            rule.set("failoverEnabled", 1);
        }
        rules.push_back(rule);
    }
    auto document = QMSProxyConfiguration::emptyConfiguration();
    document.set("proxies", proxies);
    // Replaces the whole rules array, including whatever the empty configuration had in it, so the
    // document holds exactly 500 rules.
    document.set("rules", rules);
    if (!QMSProxyConfiguration::save(document)) {
        state.SkipWithError("the document was not saved");
        return;
    }
    auto pane = QMSRulesViewController::make(service);
    // Loads the view before the table and its column are looked up.
    pane->view();
    auto column = pane->table->tableColumnWithIdentifier("action");
    // The loop starts from the column's own width, adds 1 each time and drops back to 120 once it
    // has reached 300: 299 is followed by 300 and then 120.
    double width = column->width();
    for (auto _ : state) {
        // A new width each time, so no measurement is answered from a cache.
        width = width >= 300 ? 120 : width + 1;
        column->setWidth(width);
        // The total height depends on the height of every row, so asking for it brings the
        // measuring into the timed loop.
        benchmark::DoNotOptimize(pane->table->contentHeight());
    }
    // One more than the 500 rules saved, as the table shows a row beyond those in the document.
    if (pane->table->numberOfRows() != 501) state.SkipWithError("not 501 rows");
    // Lets go of the pane before the shared service is cleared.
    pane.reset();
    QMSProxyService::setSharedServiceForTesting(nullptr);
}
BENCHMARK(BM_RowHeightsAfterAColumnResize)->Unit(benchmark::kMillisecond);

// The service with rows set by the benchmark.
class MonitorRowsService : public sample::QuietProxyService {
public:
    using QMSProxyService::monitoredFlows_;
};

void BM_RefreshFlowMonitor500RowsByTarget(benchmark::State &state) {
    testsupport::TempHome home;
    netext::BrokerClient::setLaunchAllowed(false);
    std::filesystem::create_directories(foundation::paths::groupContainer(QMSProxyAppGroupIdentifier));
    auto service = std::make_shared<MonitorRowsService>();
    QMSProxyService::setSharedServiceForTesting(service);
    // Seconds are turned into milliseconds, the unit of the startedAtMs values below.
    const double now = foundation::wallTime() * 1000.0;
    // Picked by i % 5, so connected, listed twice, covers 200 of the 500 rows and each other
    // status 100. The order matters: places 3 and 4 are the ended flows that get a duration below.
    const char *statuses[] = {"connected", "connected", "connecting", "closed", "failed"};
    for (int i = 0; i < 500; ++i) {
        const std::string n = std::to_string(i);
        // Every fourth row has an IPv6 host and the others an IPv4 one, with i split over two
        // octets to stay in range: 301 becomes 10.0.1.45. The start times lie up to 96 seconds
        // back.
        Dictionary row{{"flowID", "F" + n},
                       {"status", statuses[i % 5]},
                       {"application", "org.example.App" + std::to_string(i % 23)},
                       {"applicationID", "org.example.App" + std::to_string(i % 23)},
                       {"applicationName", "App " + std::to_string(i % 23)},
                       {"pid", 1000 + i % 23},
                       {"host", i % 4 ? "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) : "2001:db8::" + n},
                       {"port", i % 3 ? 443 : 8080},
                       {"protocol", i % 7 ? "TCP" : "UDP"},
                       {"rule", i % 2 ? "Work" : ""},
                       {"proxy", "Office proxy"},
                       {"startedAtMs", now - 1000.0 * (i % 97)},
                       {"bytesUp", i * 1537},
                       {"bytesDown", i * 98311}};
        // Odd rows also have a name, with a capital S unless i divides by 3: Service1.example.com
        // but service3.example.com. Mixed case and numbers of different lengths give the natural
        // order real work.
        if (i % 2) row.set("dnsName", (i % 3 ? "Service" : "service") + n + ".example.com");
        // Only closed and failed rows have a duration, from 0 to 12 seconds.
        if (i % 5 >= 3) row.set("durationMs", 1000.0 * (i % 13));
        // Written straight into the service's own list, which the derived class makes public; no
        // flow has to pass through the service.
        service->monitoredFlows_.push_back(row);
    }
    auto pane = QMSRulesViewController::make(service);
    auto window = appkit::Window::make({100, 100, 960, 760});
    window->setContentView(appkit::View::make({0, 0, 960, 760}));
    auto view = pane->view();
    view->setFrame({0, 0, 920, 715});
    window->contentView()->addSubview(view);
    // Layout is done before the loop so that its first pass is not counted as part of a refresh.
    window->contentView()->layoutSubtreeIfNeeded();
    // Set before timing, so that each refresh has to put the rows in order by target, ascending.
    pane->monitorTable->setSortDescriptors({appkit::SortDescriptor{"target", true}});
    // The loop leaves the service's rows alone, so each pass refreshes from the same 500 and the
    // iterations can be compared.
    for (auto _ : state) {
        pane->refreshFlowMonitor();
        benchmark::DoNotOptimize(pane->monitorFlows.size());
    }
    // Guards the figure: fewer rows would make the refresh look faster than it is at the cap.
    if (pane->monitorTable->numberOfRows() != 500) state.SkipWithError("not 500 rows");
    pane.reset();
    QMSProxyService::setSharedServiceForTesting(nullptr);
}
BENCHMARK(BM_RefreshFlowMonitor500RowsByTarget)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The DNS cache viewer's reload with the snapshot's largest size, 2,000 records, measured with
// the Pango metrics: the records read and ordered, the proxy filter rebuilt, every column fitted
// to the records' texts, the rows filtered, sorted and reloaded. The target: under 100 ms, also
// for the first fill.

#include <cmath>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/appkit/TextMetrics.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Paths.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxypanes/QMSDNSCacheViewController.h"
#include "support/TempHome.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

// Records of five proxies: distinct names, a few record types and TTLs, answers of one to three
// addresses, stored one second apart.
Array sampleRecords(int count) {
    const char *types[] = {"A", "AAAA", "HTTPS", "CNAME"};
    const double now = foundation::wallTime();
    Array records;
    for (int i = 0; i < count; ++i) {
        const std::string proxy = "proxy-" + std::to_string(i % 5);
        const std::string domain = "host" + std::to_string(i) + ".service" + std::to_string(i % 37) + ".example.com";
        const std::string type = types[i % 4];
        std::string resolved = "198.51.100." + std::to_string(i % 250);
        for (int extra = 0; extra < i % 3; ++extra) resolved += ", 203.0.113." + std::to_string((i + extra) % 250);
        const double storedAt = now - i;
        records.push_back(Dictionary{{"key", Array{Value(proxy), Value(domain), Value(type), Value("IN"), Value(1), Value(0), Value("tcp"),
                                                   Value("10.0.0.1"), Value(foundation::Data{std::uint8_t(i), std::uint8_t(i >> 8)})}},
                                     {"proxyName", "Proxy " + std::to_string(i % 5)},
                                     {"domain", domain},
                                     {"recordType", type},
                                     {"resolved", resolved},
                                     {"originalTTLs", Array{Value(60 * (1 + i % 10)), Value(300)}},
                                     {"storedAt", storedAt},
                                     {"expiresAt", storedAt + 3600}});
    }
    return records;
}

void BM_ReloadEntries(benchmark::State &state) {
    testsupport::TempHome home;
    std::filesystem::create_directories(foundation::paths::groupContainer(QMSProxyAppGroupIdentifier));
    appkit::TextMetrics::install(nullptr);
    const int count = int(state.range(0));
    if (!QMSProxyConfiguration::saveDNSCacheEntries(sampleRecords(count), QMSProxyConfiguration::dnsCacheGeneration())) {
        state.SkipWithError("the snapshot was not stored");
        return;
    }
    const bool firstFill = state.range(1) == 1;
    auto viewer = QMSDNSCacheViewController::make();
    viewer->view()->setFrame({0, 0, 872, 320});
    for (auto _ : state) {
        if (firstFill) {
            // A new viewer: nothing formatted or measured yet (loadView ends with the reload).
            state.PauseTiming();
            viewer = QMSDNSCacheViewController::make();
            state.ResumeTiming();
            viewer->view();
        } else {
            viewer->reloadEntries();
        }
        benchmark::DoNotOptimize(viewer->visibleEntries().size());
    }
    if (viewer->visibleEntries().size() != size_t(count)) state.SkipWithError("not every record listed");
}
// Arguments: the records; 0 a Refresh of a viewer that listed them before, 1 a new viewer's first
// fill (every date formatted and every text measured).
BENCHMARK(BM_ReloadEntries)->Args({2000, 0})->Args({2000, 1})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

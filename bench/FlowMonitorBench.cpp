// The flow-event pull's two costs: the monitor update on the main thread (1,000 stored rows, 500
// active flows, 100 events, 2,000 DNS answers) and the reply work with a full 2,000-entry DNS
// cache merge and the name map built from it.

#include <string>

#include <benchmark/benchmark.h>

#include "platform/foundation/Clock.h"
#include "proxyservice/QMSProxyFlowImport.h"
#include "proxyservice/QMSProxyService.h"

using foundation::Array;
using foundation::Data;
using foundation::Dictionary;
using foundation::Value;

namespace {

std::string address(int n) { return "10." + std::to_string(n / 65536 % 256) + "." + std::to_string(n / 256 % 256) + "." + std::to_string(n % 256); }

// Seeds one service outside the timed loop, then applies the same batch to it on every pass, so
// later passes update existing state instead of growing it from nothing.
void BM_MonitorUpdate(benchmark::State &state) {
    auto service = std::make_shared<QMSProxyService>();
    const double now = foundation::wallTime() * 1000.0;
    Array setup;
    for (int i = 0; i < 2000; ++i)
        setup.push_back(Value(Dictionary{{"type", "dns"}, {"result", "NOERROR"}, {"application", "com.app" + std::to_string(i % 20)},
                                         {"domain", "d" + std::to_string(i) + ".test"}, {"resolved", "A:" + address(i)},
                                         {"timeMillis", now}}));
    for (int i = 0; i < 1000; ++i)
        setup.push_back(Value(Dictionary{{"type", "decision"}, {"flowID", "F" + std::to_string(i)}, {"action", "PROXY"},
                                         {"host", address(i)}, {"port", 443}, {"proxyID", "p" + std::to_string(i % 5)},
                                         {"application", "com.app" + std::to_string(i % 20)}, {"timeMillis", now}}));
    service->updateFlowMonitorWithEvents(setup, {}, {});
    Array active, events;
    for (int i = 0; i < 500; ++i)
        active.push_back(Value(Dictionary{{"flowID", "F" + std::to_string(i)}, {"bytesUp", i}, {"bytesDown", i * 2},
                                          {"lastTrafficAtMs", now}, {"status", "connected"}}));
    // These name F500 to F599, while the active list holds F0 to F499. The two sets never overlap,
    // yet both refer to flows seeded above.
    for (int i = 0; i < 100; ++i)
        events.push_back(Value(Dictionary{{"type", i % 2 ? "connected" : "hostname"}, {"flowID", "F" + std::to_string(500 + i)},
                                          {"domain", "tls" + std::to_string(i) + ".test"}}));
    for (auto _ : state) {
        service->updateFlowMonitorWithEvents(events, active, {});
        benchmark::DoNotOptimize(service->monitoredFlows().size());
    }
}
BENCHMARK(BM_MonitorUpdate)->Unit(benchmark::kMillisecond);

// Uses a fixed clock in seconds, passed to both calls, so the entries and their expiry are the
// same on every run.
void BM_ReplyMergeAndNames(benchmark::State &state) {
    const double now = 1.7e9;
    // Everything in the key follows from i, so equal i means an equal key. The cast keeps i modulo
    // 256 (1950 gives 158), but the domain still tells entries apart. A larger i is stored
    // earlier, and all of them expire 300 seconds after now, so none is stale.
    auto entry = [&](int i) {
        Array key{Value("p" + std::to_string(i % 5)), Value("d" + std::to_string(i) + ".test"), Value(1), Value(1),
                  Value(""), Value(""), Value(""), Value(""), Value(Data(30, std::uint8_t(i)))};
        return Value(Dictionary{{"key", key}, {"domain", "d" + std::to_string(i) + ".test"},
                                {"resolved", "A:" + address(i)}, {"response", Data(120, 1)},
                                {"storedAt", now - i}, {"expiresAt", now + 300}});
    };
    Array stored, learned;
    for (int i = 0; i < 2000; ++i) stored.push_back(entry(i));
    // Entries 1950 to 1999 repeat stored keys and 2000 to 2049 are new, so the merge meets both
    // duplicates and additions: 2,050 distinct keys from 2,100 entries.
    for (int i = 1950; i < 2050; ++i) learned.push_back(entry(i));
    for (auto _ : state) {
        // The result is not fed back into stored, so every pass merges the same input.
        Array kept = QMSMergeDNSCacheEntries(stored, learned, now);
        benchmark::DoNotOptimize(QMSDNSNamesFromSnapshot(kept, now).size());
    }
}
BENCHMARK(BM_ReplyMergeAndNames)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
